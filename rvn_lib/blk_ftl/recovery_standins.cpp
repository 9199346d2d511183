// Stand-ins for the steps of other components that the start-up machine and
// the map layer's stop call, until those components land. Each does what a
// drive needs of a component that keeps nothing on media yet.
#include "flat_map.h"
#include "mpage_load.h"

namespace {
xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }

// The device layer holds each user stream's reopened block until the block
// FTL says what the open-block scan found of its map log; without that scan
// each is reported without one, so the stream programs again.
void report_open_blocks_without_map_log(qlm_mul_drv *d)
{
    for (xt_u32 s = 0; s < 3; s++) {
        open_blk_ml_update none{0xFFFF, 0, 0};
        pf_maplog_update_stream(dev_of(d), &none, s);
    }
}
}  // namespace

// Stands in for the end of the open-block scan as the start-up block table
// sees it: no open block is queued for the scan yet, so the device layer
// learns that the open blocks carry no map log and programs them again.
void wait_for_open_user_data_scanng(qlm_mul_drv *d) { report_open_blocks_without_map_log(d); }
// Stands in for the restore of the routing leaves after an orderly stop
// (orderly-stop save and restore): no leaf names a page's location, so the
// load gives every slot an empty page and the map starts empty.
qlmError scan_and_update_routing_leaves(qlm_mul_drv *d)
{
    rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: routing leaves are not restored yet, the map starts empty\n",
            "scan_and_update_routing_leaves");
    return load_all_mpages(d, 0);
}
// Stands in for the save of the routing leaves and the tail page at the
// orderly stop (orderly-stop save and restore).
void flush_routing_leaves(qlm_mul_drv *) {}
// Stands in for the rebuild of the run-time super-block table from the
// device layer's block list (start-up block table): the loaded table is
// taken as it was stored. The system band's blocks have no run-time records
// then, so map-page persistence, which writes into the reopened system
// block, stays off for this start.
qlmError fm_rebuild_gmem_id_table(qlm_mul_drv *d)
{
    if (d->mpage_persist)
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: the system band's blocks are not rebuilt yet, map pages are not "
                "written on this start\n", "fm_rebuild_gmem_id_table");
    d->mpage_persist = 0;
    return NO_ERROR;
}
// Stands in for the power-fail recovery of state 14 (power-fail recovery):
// no map page is found in the system band, so the load gives every slot an
// empty page and the map starts empty; the device layer learns that the open
// blocks carry no map log, gets control back (backup superblock erased and
// re-armed) and stops reporting the power loss.
qlmError pf_recovery_state14(qlm_mul_drv *d)
{
    rvn_log(dev_of(d), BLK_PF, PL_WNT, "%s: the map is not rebuilt after a power loss yet, the map starts empty\n",
            "pf_recovery_state14");
    const qlmError rc = pf_all_load_mpages(d);
    if (rc != NO_ERROR) return rc;
    report_open_blocks_without_map_log(d);
    set_bt_ld_state(dev_of(d));
    rvn_pf_flag_clean(dev_of(d));
    return NO_ERROR;
}
// Stands in for disaster recovery.
qlmError disaster_recover(qlm_mul_drv *) { return NO_ERROR; }
// Stands in for the early-acknowledge table (power-fail recovery).
void alloc_early_l2p(qlm_mul_drv *, xt_u64) {}
// Stands in for the rebuild of the map-page GC bitmap and free space (map
// page persistence).
void mpage_rebuild_bitmap_and_free_space(qlm_mul_drv *) {}
