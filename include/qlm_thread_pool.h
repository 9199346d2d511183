// Records of the drive's private threads, shared by the driver, the block FTL
// (which owns the pool) and the device layer (which enters its own threads in
// the pool and parks them on an assert).
#pragma once

#include "osal.h"
#include "qlm_linux_funcs.h"
#include "qlm_types.h"

typedef struct qlm_task *qlm_thread_t;
typedef xt_u32 qlm_pid_t;

// One private thread. `state` takes the QLM_THRD_ values.
typedef struct qlm_blk_ftl_thread {
    qlm_thread_t thread;
    qlm_pid_t pid;
    qlm_atomic_t state;
    qlm_wait_queue_head_t wait;
    qlm_completion_t parked;    // released to let a parked thread go on
    qlm_completion_t asserted;  // released to let an asserting thread end
    qlm_completion_t exited;    // released by the thread when it ends
    xt_u8 stopped;
    xt_u8 inited;               // 1 once the creator has filled the record
    xt_u8 cgroup_step;
    void *private_data;
} qlm_blk_ftl_thread;

// A record is looked up by pid by any thread that asserts (it finds its own)
// while a creator fills the record in: its creator stores the pid and the
// filled mark whole, the mark with release (the lookup reads it first).
static inline void qlm_thread_rec_set_pid(qlm_blk_ftl_thread *t, qlm_pid_t pid)
{
    __atomic_store_n(&t->pid, pid, __ATOMIC_RELAXED);
}
static inline void qlm_thread_rec_set_inited(qlm_blk_ftl_thread *t) { __atomic_store_n(&t->inited, (xt_u8)1, __ATOMIC_RELEASE); }

typedef enum qlm_private_thread_slot {
    QLM_PRIV_THREAD_SLOT_META_DATA = 0,
    QLM_PRIV_THREAD_SLOT_GC_WRITE = 1,
    QLM_PRIV_THREAD_SLOT_GC_READ = 2,
    QLM_PRIV_THREAD_SLOT_WL = 3,
    QLM_PRIV_THREAD_SLOT_BLK_FTL_ERR_HANDLE = 4,
    QLM_PRIV_THREAD_SLOT_BLK_FTL_READ_DISTB = 5,
    QLM_PRIV_THREAD_SLOT_BLK_FTL_CB = 6,
    QLM_PRIV_THREAD_SLOT_BLK_FTL_BG = 7,
    QLM_PRIV_THREAD_SLOT_POLLING = 8,
    QLM_PRIV_THREAD_SLOT_BLK_FTL_THROTTLE = 9,
    QLM_PRIV_THREAD_SLOT_ASSERT = 10,
    QLM_PRIV_THREAD_SLOT_G_MAP1 = 11,
    QLM_PRIV_THREAD_SLOT_GSD_PF = 12,
    QLM_PRIV_THREAD_SLOT_SUB_CPY = 13,
    QLM_PRIV_THREAD_SLOT_B2N_PARSER = 14,
    QLM_PRIV_THREAD_SLOT_B2N_READ = 15,
    QLM_PRIV_THREAD_SLOT_SUMRY_PARSER = 16,
    QLM_PRIV_THREAD_SLOT_SUMRY_READ = 17,
    QLM_PRIV_THREAD_SLOT_HDR_ABS = 18,
    QLM_PRIV_THREAD_SLOT_HDR_VFY = 19,
    QLM_PRIV_THREAD_SLOT_MT_FLUSH = 20,
    QLM_PRIV_THREAD_SLOT_PREFETCH = 21,
    QLM_PRIV_THREAD_SLOT_DEFER_SMT = 22,
    QLM_PRIV_THREAD_SLOT_TOTAL = 23,
} qlm_private_thread_slot;

// Pointer slots of the device layer's own threads in `c_thread_array`.
enum {
    QLM_RVN_THREAD_SLOT_SCHED = 0,
    QLM_RVN_THREAD_SLOT_B2N = 1,
    QLM_RVN_THREAD_SLOT_ERR_HDL = 2,
};

// The drive's pool of private threads.
typedef struct qlm_thread_pool {
    qlm_blk_ftl_thread thread_array[QLM_PRIV_THREAD_SLOT_TOTAL];
    // Records owned elsewhere; the first three are the device layer's
    // scheduler (`rvn_thread`), buffer-to-NAND and error-handling threads.
    qlm_blk_ftl_thread *c_thread_array[QLM_PRIV_THREAD_SLOT_TOTAL];
    qlm_blk_ftl_thread **blk_ftl_coh_thread;
    qlm_blk_ftl_thread **mpage_threads;
    qlm_blk_ftl_thread **bg_polling_threads;
    qlm_blk_ftl_thread **mpage_load_threads;
    xt_u32 coh_thd_cnt;
    xt_u32 mpage_thd_cnt;
    xt_u32 bg_poll_thd_cnt;
    xt_u32 mpage_load_thd_cnt;
    qlm_blk_ftl_thread read_scrub_scan_l2p_thread;
    qlm_blk_ftl_thread pf_add_disk_thrd;
} qlm_thread_pool;

// Device-layer services around the pool. get_rvn_thread: the driver hands the
// device layer its assert thread and the pool, and gets the scheduler's
// thread record back (null for an unopened drive). is_private_thrd: 1 with the
// pid's `asserted` completion when pid is a live private thread of the pool
// (a slot record, a coherency, map-page or polling thread).
qlm_blk_ftl_thread *get_rvn_thread(xt_u8 dev_id, void *qlm_mdrv, qlm_blk_ftl_thread *assert_thread,
                                   qlm_thread_pool *pool);
int is_private_thrd(qlm_thread_pool *pool, qlm_pid_t pid, qlm_completion_t **asserted);
