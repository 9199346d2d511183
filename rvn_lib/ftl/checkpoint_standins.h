// Services of the controller, the block manager and the NAND log that the
// checkpoint load and snapshot call, declared here until their components
// land; the bodies in checkpoint_standins.cpp are the smallest that let a
// snapshot and a load run.
#pragma once

#include "qlm_types.h"
#include "system_state.h"

struct block_ctrl;
struct rvn_controller;

// Records the recycle block a power-unsafe checkpoint refers to.
void next_cp_block(struct block_ctrl *bcp);
// Logs the capacity figures of the loaded tables.
void print_capacity(struct block_ctrl *bcp);
// Restores the NAND-log write positions from the loaded tables.
void nand_log_update_info(struct rvn_controller *ccp);
