// The read-ahead's markers in the map, seen by the readers of single map
// entries: a drive read one LBA at a time has the read-ahead's markers in
// place of the entries it fetched, and whatever reads an LBA's entry
// meanwhile (the early-acknowledge entries of a footer written when a block
// is sealed, the driver's map query, the debug translation of an LBA) gets
// the entry the marker stands for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blk_ftl/blk_stack_rig.h"
#include "blk_meta.h"
#include "early_l2p.h"
#include "l2p_fill.h"
#include "l2p_mpage.h"
#include "l2p_tree.h"
#include "mpage_flush.h"
#include "mem_id_mgr.h"
#include "qlm_drv_query.h"
#include "qlm_assert.h"
#include "qlm_prefetch.h"

namespace {

class ReadAheadMap : public BlkStackRig, public ::testing::WithParamInterface<xt_u32> {
protected:
    // Whether a read-ahead marker stands in the map for `lba`'s entry (on a
    // flex map, for its group's).
    bool marked(xt_u64 lba)
    {
        qlm_mul_drv *d = drv();
        const xt_u32 zone = get_radix_zone(d, lba);
        const xt_u64 zlba = lba - get_start_lba_inzone(d, zone);
        qlm_mpage *p = rout_tree_lookup(d, _get_rtree_root(d, zone), zlba, nullptr, nullptr);
        if (!p) return false;
        unsigned long f;
        (void)map_radix_zone_lock(d, zone, ZONE_LOCK, &f, nullptr);
        const auto *e = static_cast<const xt_u8 *>(qlm_mpage_lookup(d, zlba - zlba % d->fmap_size, p, nullptr));
        mentry m{};
        if (e) memcpy(&m, e, sizeof m);
        // A flex group's extended entries' address is no marker.
        const bool extended = d->fmap_size != 1 && e && e[9] == 0;
        (void)map_radix_zone_lock(d, zone, ZONE_UNLOCK, &f, nullptr);
        return e && !extended && prefetch_is_marker(m);
    }
    // The footer of the newest sealed block, as it is on the media.
    void newest_footer(qlm_footer_t *out)
    {
        qlm_mul_drv *d = drv();
        xt_u32 newest = 0, seq = 0;
        for (xt_u32 b = 2; b < mim_mem_id_count(d); b++)
            if (d->gpmem_id->param_nps[b].footer_pba && mim_get_mem_id_state(d, b) == MIM_SEALED_MEM_ID &&
                d->gpmem_id->ps.param[b].open_sequence_number > seq) {
                newest = b;
                seq = d->gpmem_id->ps.param[b].open_sequence_number;
            }
        ASSERT_NE(newest, 0u);
        std::vector<xt_u8> page(4096);
        ASSERT_EQ(fm_read_sync(d, d->gpmem_id->param_nps[newest].footer_pba, page.data(), 1), NO_ERROR);
        memcpy(out, page.data(), sizeof *out);
        ASSERT_EQ(out->id, L2P_MEM_ID_FOOTER);
    }
};

// Map unit 1 (radix map) and 4 (flex map): sequential one-LBA reads put
// markers in place of the entries of the LBAs after them, the first ones of
// the drive among them. The map query and the debug translation read the
// real entries through them, and a block sealed while they stand gets a
// footer whose early-acknowledge entries name the real locations (a flex
// map's read of a group's later chunk through a marker made a location of
// the marker's address, and the device layer asserted; a radix map's
// footer named the marker).
TEST_P(ReadAheadMap, EntryReadsAndFootersSeeThroughTheMarkers)
{
    const xt_u32 unit = GetParam();
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), unit), NO_ERROR);
    drv()->gc_on = 0;
    ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    ASSERT_EQ(drv()->fmap_size, unit);
    load(1, 0, 1);
    constexpr xt_u64 kRead = 64;
    std::vector<xt_u64> before(kRead);
    for (xt_u64 l = 0; l < kRead; l++) {
        before[l] = single_lba_read(drv(), l, nullptr, nullptr, 0);
        mentry e;
        e.data = before[l];
        ASSERT_TRUE(mentry_has_data(e)) << l;
    }
    for (xt_u64 l = 0; l < kRead; l++) ASSERT_TRUE(reads_back(l)) << l;
    ASSERT_TRUE(marked(EARLY_L2P_EDGE - 1)) << "the read-ahead left no marker at the early-acknowledge LBAs";
    {
        // The copy of the page a map-page write takes gets the real entries;
        // the page in memory keeps its markers.
        qlm_mul_drv *d = drv();
        qlm_mpage *p = rout_tree_lookup(d, _get_rtree_root(d, 0), 0, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        qlm_mpage copy;
        unsigned long f;
        (void)map_radix_zone_lock(d, 0, ZONE_LOCK, &f, nullptr);
        memcpy(&copy, p, sizeof copy);
        EXPECT_EQ(qlm_prefetch_check(d, &copy, &f, nullptr), NO_ERROR);
        (void)map_radix_zone_lock(d, 0, ZONE_UNLOCK, &f, nullptr);
        for (xt_u64 l = 0; l < kRead && l <= p->header.LBA_end; l += unit) {
            const auto *e = static_cast<const xt_u8 *>(qlm_mpage_lookup(d, l, &copy, nullptr));
            ASSERT_NE(e, nullptr) << l;
            mentry m{};
            memcpy(&m, e, sizeof m);
            EXPECT_FALSE(prefetch_is_marker(m)) << "lba " << l << " left a marker in the written copy";
            if (unit == 1) {
                EXPECT_EQ(m.data, before[l]) << "lba " << l;
            }
        }
        EXPECT_TRUE(marked(EARLY_L2P_EDGE - 1)) << "the page in memory lost its marker";
    }
    for (xt_u64 l = 0; l < kRead; l++) {
        EXPECT_EQ(qlm_l2pmap_query(kIdx, l), before[l]) << "lba " << l << " through a marker";
        // The debug translation and the debug log of one LBA.
        flex_lba_where w{};
        if (unit != 1) {
            ASSERT_EQ(flex_lba_info(drv(), l, "test", &w), NO_ERROR) << l;
            EXPECT_EQ(w.pba, before[l] & ((1ull << 36) - 1)) << "lba " << l << " translated through a marker";
        }
        (void)debug_query_l2p(drv(), l);
    }
    ASSERT_FALSE(qlm_drive_frozen(drv()));

    append_until_sealed(fm_meta_sealed_count(drv()) + 1);
    ASSERT_FALSE(qlm_drive_frozen(drv()));
    ASSERT_TRUE(marked(EARLY_L2P_EDGE - 1)) << "the marker went before the seal";
    qlm_footer_t f;
    newest_footer(&f);
    if (HasFatalFailure()) return;
    for (xt_u32 i = 0; i < EARLY_L2P_EDGE; i++) {
        EXPECT_EQ(f.pf_early_pba[i].lba, i);
        EXPECT_EQ(f.pf_early_pba[i].pba, before[i]) << "early-acknowledge entry " << i;
    }
    for (xt_u64 l = 0; l < kRead; l++) ASSERT_TRUE(reads_back(l)) << l;
}

INSTANTIATE_TEST_SUITE_P(MapUnits, ReadAheadMap, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<xt_u32> &i) { return "Unit" + std::to_string(i.param); });

}  // namespace
