// Fuzz target of the map-log scanner: the metadata a sealed user block ends
// with, read back from flash. The input's first 4 KiB is the footer as read,
// every further 4 KiB the next metadata unit from the block's first one on
// (what the input leaves out reads as erased, all ones). The scanner is
// built over it, walks the map log expanded into one entry per LBA and the
// offset table, and is freed: a refusal says why (an error), a walk stays
// on its ground and ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "blk_meta.h"
#include "fuzz_seed.h"
#include "layout_fixture.h"
#include "maplog_scanner.h"
#include "mem_id_mgr.h"
#include "mempool.h"

namespace {

constexpr xt_u32 kSb = 5;
constexpr xt_u32 kUnits = 64;           // metadata units the input may lay out
constexpr xt_u32 kSteps = 1u << 16;     // walk steps before a walk counts as done

// The drive of the scanner: a laid-out card, its super-block table and pool.
struct rig {
    layout_test::drive dev{layout_test::type2(66, 64)};
    qlm_mul_drv d{};
    xt_u64 first = 0;
    std::map<xt_u64, xt_u32> index;      // metadata unit -> its place in the input
    xt_u64 footer = 0;
    rig()
    {
        for (xt_u32 s = 1; s < 64; s++) dev.bind(s);
        d.rvn_devID = dev.slot;
        d.fmap_size = 1;
        d.num_block = 64;
        d.mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN");
        if (mim_multidrive_init(&d) != NO_ERROR || mim_factory_init(&d) != NO_ERROR) std::abort();
        // The block's metadata from page 10 on, unit after unit; the footer
        // after kUnits of them.
        first = ((xt_u64)kSb << 22) | (10u << 10);
        xt_u64 at = first;
        for (xt_u32 k = 0; k <= kUnits; k++) {
            if (k && fm_meta_unit_after(&d, first, k, &at) != NO_ERROR) std::abort();
            index[at & PBA_NONE] = k;
        }
        footer = at & PBA_NONE;
        mentry f{};
        f.pba = footer;
        d.gpmem_id->param_nps[kSb].footer_pba = f.data;
    }
};

rig &the_rig()
{
    static rig *r = new rig();
    return *r;
}

const uint8_t *in_data;
size_t in_size;

// Unit k of the input: k 0 the footer (at the footer's place), then the
// block's metadata units from its first.
qlmError read_unit(qlm_mul_drv *, mentry unit, void *buf, rvn_callback_t cb, void *ctx)
{
    rig &r = the_rig();
    memset(buf, 0xFF, BLK_META_UNIT);
    size_t k = SIZE_MAX;
    if ((unit.pba & PBA_NONE) == r.footer) {
        k = 0;
    } else {
        const auto it = r.index.find(unit.pba & PBA_NONE);
        if (it != r.index.end() && it->second < kUnits) k = it->second + 1;
    }
    const size_t at = k == SIZE_MAX ? in_size : k * BLK_META_UNIT;
    if (at < in_size) memcpy(buf, in_data + at, in_size - at < BLK_META_UNIT ? in_size - at : BLK_META_UNIT);
    (void)cb(NO_ERROR, ctx, 0);
    return NO_ERROR;
}

// A footer over a map log of 40 runs of 0 to 7 following blocks, their CLEN
// bytes and an offset table of 100 write units, laid out as the flusher does.
std::vector<xt_u8> seed()
{
    rig &r = the_rig();
    std::vector<mlog_entry> ml;
    std::vector<xt_u8> cl;
    mentry loc{};
    loc.pba = ((xt_u64)6 << 22);
    loc.comp_len = 10;
    for (xt_u32 i = 0; i < 40; i++) {
        mentry e = loc;
        e.nr_extra_lba = i % 8;
        ml.push_back({100ull * i, e.data});
        for (xt_u32 k = 0; k < i % 8; k++) cl.push_back((xt_u8)(5 + k % 7));
        loc.pba = (loc.pba + 1) & PBA_NONE;
    }
    std::vector<mlog_cl_offset> off;
    for (xt_u32 u = 0; u < 100; u++) off.push_back({u % 40 * (xt_u32)sizeof(mlog_entry), 0});
    qlm_footer_page fp{};
    memset(&fp, 0, sizeof fp);
    fp.f.id = L2P_MEM_ID_FOOTER;
    fp.f.mlog_sz = (xt_u32)(ml.size() * sizeof(mlog_entry));
    fp.f.clen_sz = (xt_u32)cl.size();
    fp.f.total_b2n = (xt_u32)off.size();
    mentry start{};
    start.pba = r.first;
    fp.f.mlog_start = start.data;
    std::vector<xt_u8> s(reinterpret_cast<const xt_u8 *>(&fp), reinterpret_cast<const xt_u8 *>(&fp) + sizeof fp);
    auto region = [&](const void *p, size_t bytes) {
        const size_t units = (bytes + BLK_META_UNIT - 1) / BLK_META_UNIT;
        const size_t at = s.size();
        s.resize(at + units * BLK_META_UNIT, 0xFF);
        memcpy(&s[at], p, bytes);
    };
    region(ml.data(), fp.f.mlog_sz);
    region(cl.data(), cl.size());
    region(off.data(), off.size() * sizeof(mlog_cl_offset));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a sound block end) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    (void)the_rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rig &r = the_rig();
    in_data = data;
    in_size = size;
    qlmError err = NO_ERROR;
    maplog_scanner *s = alloc_maplog_scanner(&r.d, kSb, &err, read_unit);
    if (!s) {
        if (err == NO_ERROR) std::abort();   // a refusal says why
        return 0;
    }
    xt_u32 end = 0;
    for (xt_u32 i = 0; i < kSteps && !end; i++) {
        ml_scan_ret got{};
        if (s->get_cur_mlog_entry(s, &got) != NO_ERROR || s->move_next(s, &end) != NO_ERROR) break;
    }
    end = 0;
    for (xt_u32 i = 0; i < kSteps && !end; i++) {
        ml_offset_ret o{};
        if (s->get_cur_mc_offset(s, &o) != NO_ERROR || s->move_next_mc_offset(s, &end) != NO_ERROR) break;
    }
    qlm_footer_page fp;
    (void)s->copy_footer(s, &fp);
    if (free_maplog_scanner(s) != NO_ERROR) std::abort();
    return 0;
}
