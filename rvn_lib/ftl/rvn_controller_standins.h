// Stand-ins for the parts of the controller build whose components are built
// by later work: the flash manager, and the
// bodies of the drive's threads.
#pragma once

#include "qlm_thread_pool.h"

struct rvn_controller;

void rvn_flash_manager_release(rvn_controller *ccp);

// Entries of the flash manager's background read-retry queue.
int rvn_bg_read_retry_count(rvn_controller *ccp);
// Prints the superblock table.
void print_sblock(rvn_controller *ccp);

// Body shared by the thread stand-ins: wakes the creator, then parks until
// the thread is asked to stop.
int rvn_park_until_stopped(qlm_blk_ftl_thread *rec);
