/*
 * Stores a drive's vendor command gate and device state in atomic fields, doing nothing for a
 * missing drive, host record or FTL.
 */
#include "qlmv_vu.h"

#include "qlm_blk_ftl.h"

void qlmv_vu_gate(qlmv_host_drive *hd, int open)
{
    if (hd && hd->blk_ftl) qlm_atomic_set(&hd->blk_ftl->enable_vu_flag, open ? 1 : 0);
}

void qlm_mdrv_state_machine(qlm_mul_drv *drive, xt_u32 state)
{
    if (!drive) return;
    qlmv_host_drive *hd = qlmv_host_of(drive->rvn_devID);
    qlm_atomic_set(&drive->device_state, (int)state);
    // Read by the throttle's tick while the state changes.
    __atomic_store_n(&drive->read_mode, (xt_u8)(state == QLM_DEVICE_STATE_RUNNING ? 0 : 1), __ATOMIC_RELAXED);
    // The host record mirrors the state when the lookup finds one.
    if (hd) qlm_atomic_set(&hd->mdrv_state, (int)state);
}
