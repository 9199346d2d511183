// Stand-ins for bootload_standins.h: no padding can be written until the
// power-fail write path exists.
#include "bootload_standins.h"

#include "bbd_scan.h"
#include "log.h"
#include "pf_protection.h"
#include "rvn_controller.h"

qlmError pf_direct_write_submit(pf_protection_mgr *pmp, xt_u64 pba, xt_u8, rvn_callback_t)
{
    rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ERR, "padding of pba %llx not written: no power-fail write path\n",
            (unsigned long long)pba);
    return ERROR_INVALID_PARAM;
}
