// The start after a power failure takes the locations of the map pages the
// system band lists only for pages on the drive: a page whose first LBA lies
// beyond the drive's LBAs (one a summary still lists from a larger drive, or
// a damaged entry) is passed over, without a freeze; while a change to a
// larger capacity is pending, the pages below the new capacity are kept.
#include <gtest/gtest.h>

#include "blk_ftl/l2p_fixture.h"
#include "l2p_tree.h"
#include "pf_recovery.h"
#include "qlm_assert.h"

namespace {

TEST(PfMpageRange, PagesBeyondTheDrivesLbasAreNotTaken)
{
    constexpr xt_u32 kPerPage = 250;   // LBAs of a radix map page
    struct row {
        const char *what;
        xt_u32 zone_off;    // zones after the drive's last zone
        xt_u32 page_off;    // pages after the last page holding the drive's last LBA
        xt_u32 target_pages; // pending capacity: pages beyond the current one (0: none)
        bool taken;
    };
    const row rows[] = {
        {"the page holding the last LBA", 0, 0, 0, true},
        {"the first page beyond the last LBA", 0, 1, 0, false},
        {"a zone beyond the drive's zones", 1, 0, 0, false},
        {"beyond the current capacity, below a pending larger one", 0, 1, 2, true},
        {"beyond a pending larger capacity too", 0, 3, 2, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Capacity ends a few pages into a zone, so pages beyond it lie in
        // the zone too.
        l2p_rig probe(4096);
        const xt_u32 lpz = probe.map()->lba_per_zone;
        ASSERT_GE(lpz, 8 * kPerPage);
        const xt_u64 cap = (xt_u64)lpz + 2 * kPerPage + 17;
        l2p_rig rig(cap);
        qlm_mul_drv *d = rig.d;
        if (r.target_pages) d->target_user_lba_cnt = cap + (xt_u64)r.target_pages * kPerPage;
        const xt_u32 last_zone = (xt_u32)((cap - 1) / lpz);
        const xt_u32 zone = last_zone + r.zone_off;
        const xt_u32 page = (xt_u32)((cap - 1) % lpz) / kPerPage + r.page_off;
        const xt_u32 lba_start = page * kPerPage;
        const mentry at = l2p_rig::entry(l2p_rig::pba(9, 3), CLEN_UNCOMPRESSED);
        qlm_mpage **root = zone < rig.map()->valid_zone_num ? _get_rtree_root(d, zone) : nullptr;
        qlm_mpage *before = root ? root[page] : nullptr;
        EXPECT_EQ(out_of_range_mpage(d, zone, lba_start), r.taken ? 0u : 1u);
        EXPECT_EQ(update_radix_mpage_pba(d, zone, lba_start, at), NO_ERROR);
        EXPECT_FALSE(qlm_drive_frozen(d));
        if (root) {
            EXPECT_EQ(root[page] != before, r.taken);
        }
    }
}

}  // namespace
