// Buffer-to-NAND manager: the thread "tpx_b2n_mgr%d" that programs each
// stream's buffered data into its open superblock.
#pragma once

#include "osal.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"

struct rvn_controller;

#define B2N_NUM_STREAMS 8
#define B2N_MLOG_REBUILD_STREAMS 3

typedef struct b2n_manager_s {
    struct rvn_controller *ccp;
    qlm_wait_queue_head_t buf2nand_thread_wait;  // start handshake with the creator
    qlm_spinlock_t wid_list_mutex;
    qlm_blk_ftl_thread buf2nand_mgr_thread;
    qlm_atomic_t pf_malog_cal_ready[B2N_NUM_STREAMS];
    xt_u32 mlog_rebuild_blk[B2N_MLOG_REBUILD_STREAMS];  // streams 0 to 2
    qlm_wait_queue_head_t thread_wait_queue;
    qlm_atomic_t act_maplog_blk;  // 0xFFFF none
} b2n_manager_s;

void b2n_waitque_init(b2n_manager_s *b2n);
// Body of the thread "tpx_b2n_mgr%d"; data = the drive's controller.
int buf2nand_cmd_manager(void *data);
