// Garbage collection of the block FTL: the engine's context as far as the
// components built so far read it. The engine itself (victims, threads,
// speed calculation) is still to come; a drive without it has no context
// (`gc` of the drive context is null) and runs no GC.
#pragma once

#include "qlm_blk_ftl.h"

typedef struct gc_t {
    volatile xt_u32 bg;                // idle GC running
    volatile xt_u32 purely_read;       // the host only reads
    volatile xt_u32 first_enter;       // set when GC starts; the throttle clears it
    volatile xt_u32 is_stop_triggered;
    volatile xt_u32 is_rd_thrd_sleeping;
    qlm_atomic64_t tot_ipage_bgt;      // invalid-page budgets published to GC
    qlm_atomic_t tot_ipage_bgt_cnt;
    xt_u32 deallocate_pending_cnt;     // super blocks waiting for deallocation
} gc_t;

// Services of the engine the throttle calls.
// 1 when free super blocks are below the idle-GC threshold and idle GC may run.
xt_u32 gc_check_background_gc(qlm_mul_drv *drive, gc_t *gc);
// Wakes both GC threads; `debug_loc` says why.
void gc_thread_wake_up(qlm_mul_drv *drive, gc_t *gc, xt_u32 debug_loc);
void gc_debug_print(qlm_mul_drv *drive, gc_t *gc);
void gc_credit_control_print(qlm_mul_drv *drive);
// GC write and read bandwidth (KiB/s) since the previous sample of `mode`.
void get_gc_perf(gc_t *gc, xt_u64 *cold_write_bandwidth, xt_u64 *cold_read_bandwidth, xt_u64 *time_output,
                 xt_u32 mode);
