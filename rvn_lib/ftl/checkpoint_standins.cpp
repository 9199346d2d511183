// Stand-ins for the controller, block-manager and NAND-log services of
// checkpoint_standins.h.
#include "checkpoint_standins.h"

#include "block.h"
#include "rvn_controller.h"

void print_capacity(block_ctrl *) {}

void nand_log_update_info(rvn_controller *) {}
