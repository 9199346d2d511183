// Stand-ins for the controller, block-manager and NAND-log services of
// checkpoint_standins.h.
#include "checkpoint_standins.h"

#include "block.h"
#include "rvn_controller.h"

void next_cp_block(block_ctrl *) {}

void print_capacity(block_ctrl *) {}

void nand_log_update_info(rvn_controller *) {}
