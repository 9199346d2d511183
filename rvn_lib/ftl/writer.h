// Write manager of the device layer (write streams).
#pragma once

#include "osal.h"
#include "qlm_types.h"

struct rvn_controller;

typedef struct write_mgr {
    struct rvn_controller *ccp;
    qlm_spinlock_t write_session_mutex;
    qlm_mutex_t sys_pail_session_mutex;  // held by every power-fail and checkpoint direct write
    qlm_mutex_t coherency_table_mutex;
    void *parityPage[16];
} write_mgr;

// Read scrub restarts from the beginning of the drive.
void rvn_reset_read_scrub(xt_u8 dev_id);
// Clears the power-fail data-movement flags; superblocks sealed after a power
// failure become deallocated.
void rvn_data_copy_flag_clean(xt_u8 dev_id);
