// Stand-in for the power-fail services of the block FTL (declared in
// pf_services_standins.h): the orderly-stop report, which the driver's own
// program makes while no block FTL runs.
#include "pf_services_standins.h"

#include "block.h"
#include "log.h"
#include "rvn_controller.h"

void gsd_sys_band_tail_pba(xt_u8 dev, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    ccp->blk_ctrl->block_manager.sys_band_tail_pba = pba;
    rvn_log(dev, RVN_PF, PL_ACT, "%s: sys_band_tail_pba %llxh\n", __func__, (unsigned long long)pba);
}
