// The recycle-block record of the free system that the checkpoint snapshot
// calls (defined in free.cpp).
#pragma once

#include "qlm_types.h"
#include "system_state.h"

struct block_ctrl;
struct rvn_controller;

// Records the recycle block a power-unsafe checkpoint refers to.
void next_cp_block(struct block_ctrl *bcp);
