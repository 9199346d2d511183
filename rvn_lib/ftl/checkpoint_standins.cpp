// Stand-ins for the controller, block-manager and NAND-log services of
// checkpoint_standins.h.
#include "checkpoint_standins.h"

#include "block.h"
#include "osal.h"
#include "rvn_controller.h"

// The totals go to CPU 0; the sums stay what the image holds.
void copy_log_data(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    const BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    const unsigned cpus = linux_num_online_cpus();
    for (unsigned c = 0; c < cpus; c++) {
        if (ccp->log_write_data_all) ccp->log_write_data_all[c] = c ? 0 : bm->log_write_data_all;
        if (ccp->log_read_data_all) ccp->log_read_data_all[c] = c ? 0 : bm->log_read_data_all;
    }
}

void next_cp_block(block_ctrl *) {}

void print_capacity(block_ctrl *) {}

void nand_log_update_info(rvn_controller *) {}
