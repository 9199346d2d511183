// Buffer-to-NAND manager: the thread "tpx_b2n_mgr%d" that programs each
// stream's buffered data into its open superblock.
#pragma once

#include "osal.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"

struct rvn_controller;

#define B2N_NUM_STREAMS 8
#define B2N_MLOG_REBUILD_STREAMS 3

// Buffer-to-NAND context of one stream.
enum { B2N_IDLE = 0, B2N_SHUTDOWN = 7 };
typedef struct b2n_cmd_ctx {
    xt_u8 status;              // B2N_IDLE .. B2N_SHUTDOWN
    xt_u16 active_wid;         // 0xFFFF: no active write slot
    xt_u16 block_idx[8];       // active-block slots of the stream, 0xFFFF none
    xt_u8 block_act_flag[8];
    xt_u8 b2n_susp_prev;       // low nibble b2n_susp, high nibble b2n_prev_stats
    xt_u16 padding_prg_cnt;    // padding programs outstanding
    xt_u32 padding_wr_cnt;     // padding writes outstanding
    xt_u8 se_stop;             // stops the stream's secure-erase padding
} b2n_cmd_ctx;

typedef struct b2n_manager_s {
    struct rvn_controller *ccp;
    qlm_wait_queue_head_t buf2nand_thread_wait;  // start handshake with the creator
    qlm_spinlock_t wid_list_mutex;
    qlm_blk_ftl_thread buf2nand_mgr_thread;
    qlm_atomic_t pf_malog_cal_ready[B2N_NUM_STREAMS];
    xt_u32 mlog_rebuild_blk[B2N_MLOG_REBUILD_STREAMS];  // streams 0 to 2
    qlm_wait_queue_head_t thread_wait_queue;
    qlm_atomic_t act_maplog_blk;  // 0xFFFF none
    b2n_cmd_ctx act_b2n_list[B2N_NUM_STREAMS];
} b2n_manager_s;

void b2n_waitque_init(b2n_manager_s *b2n);
// Body of the thread "tpx_b2n_mgr%d"; data = the drive's controller.
int buf2nand_cmd_manager(void *data);
