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
