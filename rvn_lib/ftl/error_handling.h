// Error-handling manager of the device layer and its thread
// "tpx_err_hdl_mgr_thrd".
#pragma once

#include "osal.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"

struct rvn_controller;

// Sealed-block table.
typedef struct sealed_blk_table {
    qlm_spinlock_t lock;
} sealed_blk_table;

typedef struct err_hdl_manager_s {
    struct rvn_controller *ccp;
    qlm_blk_ftl_thread rvn_err_hdl_mgr_thread;
    qlm_wait_queue_head_t err_hdl_thread_wait;  // start handshake with the creator
    sealed_blk_table sbt;
} err_hdl_manager_s;

// Body of the thread "tpx_err_hdl_mgr_thrd"; data = the drive's controller.
int err_hdl_manager_thread_main(void *data);
