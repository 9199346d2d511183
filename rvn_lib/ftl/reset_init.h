// Reset-init step of the scheduler: the dies' reset at power-on, kept in the
// flash manager.
#pragma once

#include "flashmanager.h"

enum {
    RESET_INIT_IDLE = 0,
    RESET_INIT_REQUESTED = 1,
    RESET_INIT_WAIT_DIES = 2,
    RESET_INIT_DONE = 3,
};

// A reset the dies have not answered after this long stops the system, us.
#define RESET_INIT_TIMEOUT_US 10000000ULL

// One step: a request completes at once; a wait for the dies' completions
// gives up with a fatal stop after RESET_INIT_TIMEOUT_US.
void reset_init_task(flash_mgr_t *fmp);
xt_u8 get_reset_init_state(flash_mgr_t *fmp);
void set_reset_init_state(flash_mgr_t *fmp, xt_u8 state);
// Collects the drive's NVMe completions into qlm_nvme_status; answers cq_len.
xt_u32 rev_reset(flash_mgr_t *fmp);
