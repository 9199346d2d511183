// The driver's run of the block FTL's metadata cross-checker: the checks in
// turn, with a summary line naming the last disagreement found.
#include <cerrno>
#include <cstdio>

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
    // Each check's own count, so that the summary says what was checked and
    // where the disagreements are.
    xt_u32 scan = 0;
    if (flag) {
        mdata_vfy_scan_l2p_table(drive);
        scan = v->err_found;
    }
    (void)mdate_vfy_maplog(drive);
    const xt_u32 maplogs = v->err_found;
    // Only the sections the band has summarised are read: the check needs
    // no idle band, and a start or stop is not held for minutes.
    mdata_vfy_sys_band(drive, 1);
    const xt_u32 band = v->err_found;
    const xt_u32 errors = scan + maplogs + band;
    char scanned[24] = "not run";
    if (flag) snprintf(scanned, sizeof scanned, "%u", scan);
    if (errors)
        rvn_log(drive->rvn_devID, BLK_SYS, PL_ERR,
                "%s: cross check for %s found %u errors (map scan: %s, map logs: %u, system band: %u), the last: "
                "lba 0x%llx, block %u, loc %u (%s)\n",
                "qlm_gsd_verify_invalid", who, errors, scanned, maplogs, band, (unsigned long long)v->last_err_lba,
                v->last_err_blk, v->last_err_loc, mdata_vfy_loc_text(v->last_err_loc));
    else
        rvn_log(drive->rvn_devID, BLK_SYS, PL_ACT,
                "%s: cross check for %s found no error (map scan: %s, map logs: 0, system band: 0)\n",
                "qlm_gsd_verify_invalid", who, scanned);
    return (int)errors;
}
