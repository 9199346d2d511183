// The driver's run of the block FTL's metadata cross-checker: the checks in
// turn, with a summary line naming the last disagreement found.
#include <cerrno>

#include "meta_data_verify.h"
#include "qlm_blk_ftl.h"

int qlm_gsd_verify_invalid(qlm_mul_drv *drive, const char *caller, xt_u32 flag)
{
    if (!drive || !drive->l2pmap_ctx) return -EINVAL;
    if (mdata_vfy_init(drive) != NO_ERROR) return -ENOMEM;
    mdata_vfy_t *v = drive->g_mdata_vfy;
    const char *who = caller ? caller : "";
    rvn_log(drive->rvn_devID, BLK_SYS, PL_ACT, "%s: cross check for %s, map scan: %d\n", "qlm_gsd_verify_invalid", who,
            (int)flag);
    v->last_err_lba = ~0ull;
    v->last_err_blk = ~0u;
    v->last_err_loc = ~0u;
    xt_u32 errors = 0;
    if (flag) {
        mdata_vfy_scan_l2p_table(drive);
        errors += v->err_found;
    }
    (void)mdate_vfy_maplog(drive);
    errors += v->err_found;
    // Only the sections the band has summarised are read: the check needs
    // no idle band, and a start or stop is not held for minutes.
    mdata_vfy_sys_band(drive, 1);
    errors += v->err_found;
    if (errors)
        rvn_log(drive->rvn_devID, BLK_SYS, PL_ERR,
                "%s: cross check for %s found %u errors, the last: lba 0x%llx, block %u, loc %u\n",
                "qlm_gsd_verify_invalid", who, errors, (unsigned long long)v->last_err_lba, v->last_err_blk,
                v->last_err_loc);
    else
        rvn_log(drive->rvn_devID, BLK_SYS, PL_ACT, "%s: cross check for %s found no error\n", "qlm_gsd_verify_invalid",
                who);
    return (int)errors;
}
