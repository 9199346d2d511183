// Services of the block manager that the boot load calls, declared here
// until their component lands.
#pragma once

#include "qlm.h"
#include "qlm_types.h"

struct block_ctrl;

// Sequence ids for the active-block slots of streams 0-5 that have none,
// above the largest one found; the block manager's seq_num follows them.
void scan_act_blk_seq(struct block_ctrl *bcp);
