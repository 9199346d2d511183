// Stand-ins for the components the scheduler drives until they are built
// (declared in scheduler_standins.h). Each keeps to its contract as far as
// the scheduler relies on it and does no more: every queue is empty and no
// stream needs padding.
#include "scheduler_standins.h"

#include "b2n_manager.h"
#include "block.h"
#include "flashmanager.h"
#include "pf_protection.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "writer.h"


// --- Write streams and buffer-to-NAND --------------------------------------

// --- NAND block management -------------------------------------------------
void total_retired_blk(block_ctrl *) {}
qlmError rvn_start_checkpoint(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp && ccp->pfp_mgr ? start_checkpoint(ccp->pfp_mgr) : ERROR_DEVICE_NOT_READY;
}
void rvn_maintain_log(xt_u8) {}

