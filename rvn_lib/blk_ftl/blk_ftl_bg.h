// Completion-queue polling manager and the background check: one polling
// thread per online CPU drains that CPU's host completion queues while
// commands are pending; the background check (slot 7) wakes every 100 ms to
// sweep the other queue kinds, report stuck requests and resubmit held bios.
#pragma once

#include "qlm_blk_ftl.h"

typedef union io_count_t {
    struct {
        xt_u16 rd;
        xt_u16 wr;
    };
    xt_u32 io_count;
} io_count_t;

enum {
    QLM_BG_ENABLE = 1u << 0,
    QLM_BG_CONTEXT_VALID = 1u << 1,
    QLM_BG_POLLING_REQUIRED = 1u << 3,
    QLM_BG_PRINTABLE = 1u << 5,
    QLM_BG_CPU_POLLING_THREAD = 1u << 6,
    QLM_BG_DCE_IRQ = 1u << 7,
    QLM_BG_PROFILING = 1u << 8,
    QLM_BG_DEBUGGING = 1u << 9,
    QLM_BG_STATS_RESET = 1u << 10,
};
enum { QLM_SLEEP_CUR = 0, QLM_SLEEP_MAX = 1, QLM_SLEEP_AVG = 2, QLM_SLEEP_MIN = 3 };
#define QLM_BG_PERIOD_US 100000u
#define QLM_POLL_CREDIT_READ 256u
#define QLM_POLL_CREDIT_WRITE 128u
#define QLM_POLL_SWEEP_CREDIT 0xFFFFu

#define QLM_POLL_THRESHOLD 7u

// Per-CPU polling context.
typedef struct qlm_cq_polling_context_t {
    qlm_mul_drv *drive;
    xt_u32 cpu_id;
    xt_u32 thread_valid;
    volatile xt_u32 to_poll;
    volatile xt_u32 be_polling;
    xt_u32 one_time;
    xt_u32 stats_reset;
    xt_u32 profiling;
    io_count_t pending;
    io_count_t pending_max;
    xt_u16 polling_threshold_read;
    xt_u16 polling_threshold_write;
    xt_u16 cq_head_read;
    xt_u16 cq_head_write;
    qlm_blk_ftl_thread *rec;
} qlm_cq_polling_context_t;

typedef struct qlm_background_mgr_t {
    volatile xt_u32 control_flag;
    qlm_mul_drv *drv_data;
    xt_u32 sleeps_us[4];
    xt_u16 online_cpu_num;
    qlm_atomic_t expected_cqe_num;
    xt_u64 wakeup_count;
    xt_u64 polling_count;
    xt_u64 polled_count;
    xt_u64 timestamp_polling;
    io_count_t polling_credits[4];
    qlm_atomic64_t polling_cpu_bitmap_readq;
    qlm_atomic64_t polling_cpu_bitmap_writeq;
    qlm_cq_polling_context_t **cq_polling_context;
} qlm_background_mgr_t;

// Next CPU after `cpu` (wrapping) whose bit is set in either bitmap;
// 0xFFFF when none.
xt_u32 get_next_polling_cpu_id(qlm_mul_drv *drive, xt_u32 cpu);
xt_u32 build_polling_cpu_bitmap(qlm_mul_drv *drive, xt_u64 *rd, xt_u64 *wr);
// The context of a CPU below online_cpu_num (none, logged, otherwise).
qlm_cq_polling_context_t *background_get_cpu_context(qlm_background_mgr_t *mgr, xt_u16 cpu);
// Refreshes the CPU's pending reads and writes; answers them (reads low).
xt_u32 background_update_pending_count(qlm_cq_polling_context_t *ctx);
// 1 when the CPU's completions need polling: a queue with entries waiting
// that no interrupt will deliver, or pending counts at the thresholds of a
// CPU in the polling bitmaps.
xt_u64 is_cq_polling_required(qlm_mul_drv *drive, xt_u32 cpu, qlm_cq_polling_context_t *ctx);
// Keeps the drive's completion interrupt on; answers 1.
xt_u32 backgrond_set_dce_process(qlm_mul_drv *drive);
void background_statistics_reset(qlm_mul_drv *drive);
// Wakes every CPU's polling thread (they sleep a second at a time while the
// throttle sleeps through a quiet drive's ticks).
void background_wake_pollers(qlm_mul_drv *drive);
// Ends the polling threads (which ask the throttle whether it naps); the
// manager they use stays until background_manager_exit, so that the throttle
// can still wake them until it ends in between.
void background_stop_pollers(qlm_mul_drv *drive);
void background_manager_print(qlm_mul_drv *drive, const char *name);
