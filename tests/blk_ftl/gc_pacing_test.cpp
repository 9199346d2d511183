// GC pacing figures of a victim against worked values: the ceilings of a
// mostly released or mostly valid victim, the IOPS base of NAND type 3 by
// its space ratio, the budget unit by die count, the floor of the GC speed,
// and victims too small for the formulas (nothing divides by zero); the
// release-ratio history the throttle keeps its ceilings by.
#include <gtest/gtest.h>

#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "gc_pacing.h"

namespace {

constexpr xt_u64 kU = 1ull << 24;   // a victim of 4,096 units of 4,096

gc_pace_out figures(xt_u64 r, xt_u64 u, xt_u64 t, xt_u32 dies, xt_u32 nand, xt_u32 space_ok = 0, xt_u64 used = 0,
                    xt_u64 valid = 0, xt_u64 margin = 0)
{
    gc_pace_in in{};
    in.r = r;
    in.u = u;
    in.t = t;
    in.dies = dies;
    in.nand_type = nand;
    in.space_ok = space_ok;
    in.used = used;
    in.valid_lbas = valid;
    in.margin = margin;
    gc_pace_out o;
    gc_pace_figures(&in, &o);
    return o;
}

}  // namespace

TEST(GcPacing, WorkedValues)
{
    struct row {
        const char *what;
        xt_u64 r, u;
        xt_u32 dies, nand;
        xt_u64 hot, gc, upper, budget;
    };
    // Budget unit = (R >> 12) x X / (U >> 12); vpp = Xhi or Xlo x (V >> 12).
    const row rows[] = {
        // More than 80 % released: equal ceilings of (E / 2 / 125) x 10.
        {"huge free", kU * 9 / 10, kU, 32, 2, 24000, 24000, 9448928ull * ((kU / 10 + 1) >> 12) / 4096,
         ((kU * 9 / 10) >> 12) * 9448928ull / 4096},
        // More than 90 % valid: the same equal ceilings.
        {"huge valid", kU / 20, kU, 32, 2, 24000, 24000, 8589932ull * ((kU - kU / 20) >> 12) / 4096,
         ((kU / 20) >> 12) * 9448928ull / 4096},
        // Half released: E x R / (U x 250) and E x V / (U x 250) + 200.
        {"half, 32 dies", kU / 2, kU, 32, 2, 1200, 1400, 8589932ull * 2048 / 4096, 2048ull * 9448928 / 4096},
        // 64 dies take the lower budget unit unless mostly released.
        {"half, 64 dies", kU / 2, kU, 64, 2, 1200, 1400, 8589932ull * 2048 / 4096, 2048ull * 8589932 / 4096},
        {"huge free, 64 dies", kU * 9 / 10, kU, 64, 2, 24000, 24000, 9448928ull * ((kU / 10 + 1) >> 12) / 4096,
         ((kU * 9 / 10) >> 12) * 9448928ull / 4096},
        // Type 3 without the space query: E 340,000; ceilings 13,600.
        {"type 3 no query", kU * 9 / 10, kU, 32, 3, 13600, 13600, 8589932ull * ((kU / 10 + 1) >> 12) / 4096,
         ((kU * 9 / 10) >> 12) * 9448928ull / 4096},
        // A small valid share: the GC speed stays at its floor.
        {"floor", kU - 12 * 4096, kU, 32, 2, 24000, 24000, 0, 4084ull * 9448928 / 4096},
        // Neither: 70 % released.
        {"70 %", kU * 7 / 10, kU, 32, 2, 600000ull * (kU * 7 / 10) / (kU * 250),
         600000ull * (kU - kU * 7 / 10) / (kU * 250) + 200, 8589932ull * ((kU - kU * 7 / 10) >> 12) / 4096,
         ((kU * 7 / 10) >> 12) * 9448928ull / 4096},
    };
    for (const row &w : rows) {
        const gc_pace_out o = figures(w.r, w.u, 4096, w.dies, w.nand);
        EXPECT_EQ(o.hot_top_speed, w.hot) << w.what;
        EXPECT_EQ(o.gc_top_speed, w.gc) << w.what;
        EXPECT_EQ(o.gc_upper_speed, w.upper < GC_PACE_UPPER_FLOOR ? GC_PACE_UPPER_FLOOR : w.upper) << w.what;
        EXPECT_EQ(o.budget, w.budget) << w.what;
        EXPECT_EQ(o.min_hot_speed, ((w.budget * 80) >> 2) / 25) << w.what;
        EXPECT_EQ(o.max_hot_speed, ((w.budget * 95) >> 2) / 25) << w.what;
        EXPECT_EQ(o.invalid_pages_per_read, w.r * 64 / 4096) << w.what;
    }
}

TEST(GcPacing, Type3BaseFollowsTheSpaceRatio)
{
    const struct {
        xt_u64 m, e;
    } rows[] = {{261, 341200}, {310, 400000}, {311, 400000}, {211, 310600}, {260, 340000}, {210, 310000}, {0, 310000}};
    for (const auto &w : rows) EXPECT_EQ(gc_pace_e_type3(w.m), w.e) << "m " << w.m;
    // m = valid x 800 / ((used + margin) x 8): 261 from the query.
    const gc_pace_out o = figures(kU * 9 / 10, kU, 4096, 32, 3, 1, 1000, 2610, 0);
    EXPECT_EQ(o.e, 341200u);
    EXPECT_EQ(o.hot_top_speed, ((341200u >> 1) / 125) * 10);
    // A query that failed, or no used space, takes 340,000.
    EXPECT_EQ(figures(kU / 2, kU, 4096, 32, 3, 0, 1000, 2610, 0).e, 340000u);
    EXPECT_EQ(figures(kU / 2, kU, 4096, 32, 3, 1, 0, 2610, 0).e, 340000u);
}

TEST(GcPacing, VictimsTooSmallForTheFormulasDivideByNothing)
{
    const struct {
        xt_u64 r, u, t;
    } rows[] = {{0, 0, 0}, {100, 4095, 0}, {4095, 4095, 7}, {0, 1, 1}, {5, 0, 3}};
    for (const auto &w : rows) {
        const gc_pace_out o = figures(w.r, w.u, w.t, 64, 2);
        EXPECT_EQ(o.huge_free, 1u) << w.u;
        EXPECT_EQ(o.hot_top_speed, 24000u) << w.u;
        EXPECT_EQ(o.gc_upper_speed, GC_PACE_UPPER_FLOOR) << w.u;
        if (w.t == 0) {
            EXPECT_EQ(o.invalid_pages_per_read, 0u);
        }
    }
}

// The release-ratio history: stable only once it holds 20 samples and every
// one lies within 2 % of their average; each later sample replaces the
// oldest and the test runs again.
TEST(GcPacing, RatioHistoryIsStableWithinTwoPercentOfItsAverage)
{
    const struct {
        const char *what;
        std::vector<xt_u64> samples;   // oldest first
        int want;                      // the flag afterwards (7: left alone)
    } rows[] = {
        {"twenty equal", std::vector<xt_u64>(20, 500), 1},
        {"nineteen: not judged yet", std::vector<xt_u64>(19, 500), 7},
        {"one 3 % above", [] { std::vector<xt_u64> v(19, 500); v.push_back(515); return v; }(), 0},
        {"one 3 % below", [] { std::vector<xt_u64> v(19, 500); v.insert(v.begin() + 7, 485); return v; }(), 0},
        {"one 1 % above", [] { std::vector<xt_u64> v(19, 500); v.push_back(505); return v; }(), 1},
        {"the outlier replaced by a later sample",
         [] { std::vector<xt_u64> v{515}; v.insert(v.end(), 20, 500); return v; }(), 1},
        {"a new outlier after a stable history", [] { std::vector<xt_u64> v(25, 500); v.push_back(600); return v; }(),
         0},
    };
    for (const auto &w : rows) {
        blk_ftl_rig rig;
        qlm_atomic_set(&rig.d.pid_ctxt.gc_ratio_stable_flag, 7);
        for (xt_u64 r : w.samples) gc_record_ratio(&rig.d, r);
        EXPECT_EQ(qlm_atomic_read(&rig.d.pid_ctxt.gc_ratio_stable_flag), w.want) << w.what;
        EXPECT_EQ(rig.d.pid_ctxt.gc_ratio_cnt, w.samples.size() < 20 ? (xt_u32)w.samples.size() : 20u) << w.what;
    }
}
