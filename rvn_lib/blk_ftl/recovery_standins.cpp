// Stand-in for the block FTL's start-up rebuild, until its start-up and
// recovery land. The map and the super-block table live in memory only
// (built when the driver starts host I/O), so a start has no map log to
// rebuild: each user stream's open block is reported without one, so the
// device layer programs the reopened blocks again, and after a power loss
// control goes straight back to the device layer (backup superblock erased
// and re-armed) and the power-loss report is cleared.
#include "qlm_blk_ftl.h"

int fm_start_rebuild(qlm_mul_drv *drive)
{
    if (!drive)
        return 1;
    const xt_u8 dev = drive->rvn_devID;
    for (xt_u32 s = 0; s < 3; s++) {
        open_blk_ml_update none{0xFFFF, 0, 0};
        pf_maplog_update_stream(dev, &none, s);
    }
    if (rvn_report_pf(dev)) {
        set_bt_ld_state(dev);
        rvn_pf_flag_clean(dev);
    }
    return 0;
}
