// The power-fail replay of one map-log buffer into a radix map: each run's
// chunks follow one another from the run's entry and its CLEN bytes, a run
// that crosses the end of the drive stops at its last LBA, padding maps
// nothing, a chunk of no length or whose header offset lies past its half (a
// damaged map log) is never installed, and
// a buffer whose runs are longer than the map allows or whose lengths run
// out asserts.
#include "pf_recovery.h"

#include <string>

#include "blk_ftl/l2p_fixture.h"
#include "flex_pf_replay.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u64 CAP = 20000;
constexpr xt_u32 SB = 5;

class PfReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
        open_host_block(r, ctx);
    }
    void TearDown() override { qlm_os_console_capture(false); }

    // The block the runs were written to: an open host block, and the
    // replay's context for it.
    static void open_host_block(l2p_rig &rig, usr_recvr_ctx &c)
    {
        mim_mem_id_t *t = rig.d->gpmem_id;
        t->ps.param[SB].stream = 0;
        t->ps.param[SB].open_sequence_number = 40;
        usr_recvr_ctx_init(&c, rig.d, 40, 0);
    }

    l2p_rig r{CAP};
    usr_recvr_ctx ctx{};
    std::vector<mlog_entry> ml;
    std::vector<xt_u8> cl;

    // A run of 1 + lens.size() chunks from `lba`, written from page `pg`.
    std::vector<mentry> add_run(xt_u64 lba, xt_u32 pg, const std::vector<xt_u8> &lens)
    {
        const mentry first = l2p_rig::entry(l2p_rig::pba(SB, pg), 3);
        mentry e = first;
        e.nr_extra_lba = static_cast<xt_u8>(lens.size());
        ml.push_back({lba, e.data});
        cl.insert(cl.end(), lens.begin(), lens.end());
        return r.chunks(first, lens);
    }
    qlmError replay()
    {
        qlm_b2n_mlog b{};
        b.m_buf = ml.data();
        b.c_buf = cl.data();
        b.sid = SB;
        b.mlog_off = static_cast<xt_u32>(ml.size());
        b.clen_off = static_cast<xt_u32>(cl.size());
        return update_l2p_map(&ctx, &b);
    }
};

TEST_F(PfReplay, RunsAreInstalledChunkByChunkAndStopAtTheDrivesEnd)
{
    const auto a = add_run(100, 1, {2, 4, 5});
    // Padding between runs takes no lengths; a run the drive padded (its
    // LBA all ones) takes its lengths and maps nothing.
    ml.push_back({MLOG_PAD_LBA, MLOG_PAD_MAP_ENTRY});
    {
        mentry p = l2p_rig::entry(l2p_rig::pba(SB, 2), 3);
        p.nr_extra_lba = 2;
        ml.push_back({0xFFFFFFFFFFull, p.data});
        cl.insert(cl.end(), {7, 7});
    }
    const auto b = add_run(CAP - 2, 3, {6, 6, 6, 6});
    ASSERT_EQ(replay(), NO_ERROR) << qlm_os_console_take();
    EXPECT_FALSE(qlm_drive_frozen(r.d));
    for (xt_u32 i = 0; i < a.size(); i++) EXPECT_TRUE(is_equal_mentry(r.at(100 + i), a[i])) << i;
    EXPECT_TRUE(is_equal_mentry(r.at(CAP - 2), b[0]));
    EXPECT_TRUE(is_equal_mentry(r.at(CAP - 1), b[1]));
    EXPECT_EQ(ctx.applied, a.size() + 2);
    // Replayed again, nothing changes: each entry is the map's already.
    ctx.applied = ctx.skipped = 0;
    ASSERT_EQ(replay(), NO_ERROR);
    EXPECT_EQ(ctx.applied, 0u);
    EXPECT_EQ(ctx.skipped, a.size() + 2);
}

TEST_F(PfReplay, OversizedRunsAndMissingLengthsAssert)
{
    struct kase {
        const char *what;
        xt_u32 extra;       // chunks after the first
        xt_u32 lens_short;  // CLEN bytes missing from the buffer
        qlmError rc;
    } cases[] = {
        {"64 extra chunks fit a radix map", 64, 0, NO_ERROR},
        {"65 extra chunks do not", 65, 0, ERROR_ASSERT},
        {"lengths that run out", 4, 1, ERROR_ASSERT},
    };
    for (const kase &k : cases) {
        l2p_rig rr{CAP};
        usr_recvr_ctx c;
        open_host_block(rr, c);
        mentry e = l2p_rig::entry(l2p_rig::pba(SB, 1), 1);
        e.nr_extra_lba = static_cast<xt_u8>(k.extra);
        mlog_entry m{1000, e.data};
        std::vector<xt_u8> lens(k.extra - k.lens_short, 1);
        qlm_b2n_mlog b{};
        b.m_buf = &m;
        b.c_buf = lens.data();
        b.mlog_off = 1;
        b.clen_off = static_cast<xt_u32>(lens.size());
        EXPECT_EQ(update_l2p_map(&c, &b), k.rc) << k.what;
        EXPECT_EQ(qlm_drive_frozen(rr.d), k.rc != NO_ERROR) << k.what;
        if (k.rc == NO_ERROR) {
            EXPECT_EQ(c.applied, k.extra + 1) << k.what;
        }
    }
    // No buffer at all.
    EXPECT_EQ(update_l2p_map(&ctx, nullptr), ERROR_ASSERT);
    EXPECT_NE(qlm_os_console_take().find("mlog is NULL"), std::string::npos);
}

// A stored chunk is at least one 16-byte unit long: a map log whose entry or
// CLEN byte gives a length of 0 names no chunk, and every chunk of the run
// after it lies where the lengths no longer tell. None of them is installed
// (their LBAs keep what the map held and read back as before) and the start
// goes on in data-loss mode, on a radix map as on a flex map.
TEST_F(PfReplay, ChunksOfNoLengthAreNotInstalledAndCountAsLost)
{
    struct kase {
        const char *what;
        xt_u32 unit;          // map unit
        xt_u8 first;          // the run's first length (its entry's)
        std::vector<xt_u8> lens;
        std::vector<bool> installed;
    } cases[] = {
        {"a zero CLEN byte", 1, 3, {2, 0, 4}, {true, true, false, false}},
        {"a zero first length", 1, 0, {2}, {false, false}},
        {"a zero CLEN byte in a flex group", 8, 12, {12, 0, 12, 12, 12, 12, 12},
         {true, true, false, false, false, false, false, false}},
        {"a flex group of a zero first length", 8, 0, {12, 12, 12, 12, 12, 12, 12},
         {false, false, false, false, false, false, false, false}},
    };
    for (const kase &k : cases) {
        l2p_rig rr{CAP, k.unit};
        usr_recvr_ctx c;
        open_host_block(rr, c);
        const xt_u64 lba = 16;
        // What the map held before: an older block's chunks.
        rr.d->gpmem_id->ps.param[SB + 1].open_sequence_number = 30;
        const auto old = rr.chunks(l2p_rig::entry(l2p_rig::pba(SB + 1, 1), 9), std::vector<xt_u8>(k.lens.size(), 9));
        ASSERT_EQ(rr.write(lba, old), NO_ERROR) << k.what;
        mentry e = l2p_rig::entry(l2p_rig::pba(SB, 1), k.first);
        e.nr_extra_lba = static_cast<xt_u8>(k.lens.size());
        mlog_entry m{lba, e.data};
        std::vector<xt_u8> lens = k.lens;
        qlm_b2n_mlog b{};
        b.m_buf = &m;
        b.c_buf = lens.data();
        b.mlog_off = 1;
        b.clen_off = static_cast<xt_u32>(lens.size());
        ASSERT_EQ(update_l2p_map(&c, &b), NO_ERROR) << k.what;
        if (k.unit != 1) {
            ASSERT_EQ(flex_issue_pending_update(rr.d, &c.grp), NO_ERROR) << k.what;
        }
        EXPECT_FALSE(qlm_drive_frozen(rr.d)) << k.what;
        EXPECT_EQ(qlm_atomic_read(&rr.d->delay_data_loss), 1) << k.what;
        for (xt_u32 i = 0; i < k.installed.size(); i++) {
            const mentry got = rr.at(lba + i);
            EXPECT_NE(got.comp_len, 0u) << k.what << ", LBA " << lba + i;
            if (k.installed[i]) {
                EXPECT_EQ(got.pba >> 22, SB) << k.what << ", LBA " << lba + i;
            } else {
                EXPECT_TRUE(is_equal_mentry(got, old[i])) << k.what << ", LBA " << lba + i;
            }
        }
    }
    // The walk of a sealed block's map log gives its entries one by one: an
    // entry that names no chunk (no length, or a header offset past the
    // 2,060-byte half it lies in) is not installed and counts as lost.
    struct one {
        const char *what;
        xt_u8 len;
        xt_u32 ccp_off;
        bool installed;
    } const ones[] = {
        {"no length", 0, 0, false},
        {"a header offset just past its half", 3, 516, false},
        {"the largest header offset past its half", 3, 1022, false},
        {"the last header offset of its half", 3, 515, true},
    };
    for (const one &k : ones)
        for (const xt_u32 unit : {1u, 8u}) {
            l2p_rig rr{CAP, unit};
            rr.d->gpmem_id->ps.param[SB + 1].open_sequence_number = 30;
            const auto old = rr.chunks(l2p_rig::entry(l2p_rig::pba(SB + 1, 1), 9), {});
            ASSERT_EQ(rr.write(24, old), NO_ERROR);
            rr.d->gpmem_id->ps.param[SB].open_sequence_number = 40;
            mentry e = l2p_rig::entry(l2p_rig::pba(SB, 2), k.len);
            e.ccp_off = k.ccp_off;
            // Answered 1 when installed.
            EXPECT_EQ(qlm_pf_do_update(rr.d, 24, e, 40, 0), k.installed ? static_cast<qlmError>(1) : NO_ERROR)
                << k.what << ", unit " << unit;
            EXPECT_EQ(is_equal_mentry(rr.at(24), k.installed ? e : old[0]), true) << k.what << ", unit " << unit;
            EXPECT_EQ(qlm_atomic_read(&rr.d->delay_data_loss), k.installed ? 0 : 1) << k.what << ", unit " << unit;
        }
}

}  // namespace
