// Stand-ins for the services of components that are not built yet (error
// injection, read retry, the get-feature query, NAND qualification): each is
// the smallest body that lets the command engine run.
#include "block.h"
#include "flashmanager.h"
#include "log.h"
#include "scheduler.h"

// --- error injection ---------------------------------------------------------

void vu_error_injection_check_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 *inject_flag) {}

void init_uv_err_injection(flash_mgr_t *fmp) {}

// --- services of other components -------------------------------------------

void print_read_nvme_new(xt_u8 devId, const char *title, rvn_app_cmd_new *app_io, xt_u32 result, xt_u32 ext_result)
{
    rvn_log(devId, RVN_FLASHM, PL_ACT, "%s", title);
}

