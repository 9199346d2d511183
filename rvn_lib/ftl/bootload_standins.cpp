// Stand-ins for bootload_standins.h: without the read path every ring read
// finds an erased page (a blank card), and no padding can be written.
#include "bootload_standins.h"

#include "bbd_scan.h"
#include "log.h"
#include "pf_protection.h"
#include "rvn_controller.h"

xt_u32 direct_read_b17(flash_mgr *, void *, xt_u64 pba, xt_u32, xt_u32, xt_u16, rvn_callback_t, xt_u32, void *context)
{
    if (rvn_cmpl_ctx *c = static_cast<rvn_cmpl_ctx *>(context)) {
        c->sw_pba = pba;
        c->cmd_id = 0;
        c->cmpl_status.val = (1u << 29) | 0x3;
    }
    return 0;
}

qlmError pf_direct_write_submit(pf_protection_mgr *pmp, xt_u64 pba, xt_u8, rvn_callback_t)
{
    rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ERR, "padding of pba %llx not written: no power-fail write path\n",
            (unsigned long long)pba);
    return ERROR_INVALID_PARAM;
}
