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
// Stands in for the rebuild of the map logs a power failure cut (power-fail
// recovery): none is rebuilt, the blocks are scanned as open blocks.
qlmError rebuild_partial_maplogs(qlm_mul_drv *, rvn_blk_tb *) { return NO_ERROR; }
// Stands in for the early-acknowledge table (power-fail recovery).
void alloc_early_l2p(qlm_mul_drv *, xt_u64) {}
