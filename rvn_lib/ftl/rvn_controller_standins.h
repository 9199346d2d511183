// Stand-ins for the parts of the controller build whose components are built
// by later work: the block manager's tables, the flash manager, and the
// bodies of the drive's threads.
#pragma once

#include "qlm_thread_pool.h"

struct rvn_controller;

// The block manager (`block_ctrl` and its tables) of the drive; 0 or -12.
int rvn_block_manager_build(rvn_controller *ccp);
void rvn_block_manager_release(rvn_controller *ccp);

// Body shared by the thread stand-ins: wakes the creator, then parks until
// the thread is asked to stop.
int rvn_park_until_stopped(qlm_blk_ftl_thread *rec);
