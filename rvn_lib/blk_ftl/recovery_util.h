// Helpers shared by the start-up and recovery steps: the join of a worker
// thread, the user-stream test, the walk over every map page in memory, and
// the diagnostic dump thread the driver may start during start-up.
#pragma once

#include "qlm_blk_ftl.h"

struct qlm_mpage;

// Waits (1 ms a poll, at most `polls`) for a worker to reach
// QLM_THRD_STOPPED: 0 (also for a missing or never filled record), or
// ERROR_TIMEOUT after the driver's hang detection.
qlmError wait_thread_stop(qlm_mul_drv *drive, qlm_blk_ftl_thread *t, xt_u32 polls);
// wait_thread_stop, then the ended thread's handle is released; the record
// keeps its state. The result of the wait.
qlmError join_worker(qlm_mul_drv *drive, qlm_blk_ftl_thread *t, xt_u32 polls);
// Starts `fn(arg)` as a worker in record `t` (state QLM_THRD_RUNNING, inited):
// 0 or ERROR_DRIVER_RESOURCE_NOT_AVAILABLE.
qlmError start_worker(qlm_blk_ftl_thread *t, qlm_thread_fn fn, void *arg, const char *name);
// Ends a worker's body: its last act.
static inline int worker_stopped(qlm_blk_ftl_thread *t)
{
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    return 0;
}

static inline bool is_user_stream(xt_u32 stream) { return stream <= 2; }
void pf_debug_print(qlm_mul_drv *drive);

// Marks a start-up or recovery read that ended with a media error: the
// start-up ends in data-loss mode. `why` is logged.
void rcvy_set_delay_data_loss(qlm_mul_drv *drive, const char *why);

// Two map entries name the same chunk: address, half, offset and
// compressed length agree (the run length and the map's run mark in the
// type bit are not compared).
xt_u32 is_equal_mentry(union mentry a, union mentry b);
// 1 when the chunk at `a` was written after the one at `b`: in a block
// opened later, or later in the same block. 0 when either lies outside the
// block table or a block has no opening number.
xt_u32 pf_loc_newer(qlm_mul_drv *drive, union mentry a, union mentry b);
// Takes a map page's copy held in the card's buffer at a cut over the
// loaded page: its entries, valid count and unaligned-trim position (the
// page keeps its own location and list state). Under the zone's lock.
void pf_take_page_copy(struct qlm_mpage *page, const struct qlm_mpage *copy);
// The newest open hot block the power-fail start found (its list takes the
// pages the start changes), or else the hot stream's open block.
xt_u32 newest_open_hot(qlm_mul_drv *drive);

// Operation of the driver's parallel map walk (qlm_scan_l2p) that counts,
// for every block, the mapped LBAs in it (`scan_l2p_valid_lba`) and the
// space they hold (`v_space`) into the blocks' per-CPU counters, and the
// user data they hold into the drive's `user_used`.
#define COUNT_SPACE 1u
// The block slots of the table (0 without one).
xt_u32 rcvy_block_count(qlm_mul_drv *drive);
// Adds a walker's counts of `n` blocks to the per-CPU `scan_l2p_valid_lba`
// and `v_space` of CPU `worker` modulo the online CPUs. ERROR_INVALID_PARAM
// when a block with counts has no per-CPU counters.
qlmError rcvy_add_scan_space(qlm_mul_drv *drive, xt_u32 worker, const xt_u32 *valid, const xt_u64 *vspace, xt_u32 n);

// Operation bits of the map-page walk.
enum {
    SCAN_MP_MARK_VALID = 0x1,
    SCAN_MP_COUNT = 0x2,
    SCAN_MP_NOT_DIRTY = 0x4,
    SCAN_MP_NOT_IN_BLK = 0x8,
    SCAN_MP_VFY_VALID = 0x10,
    SCAN_MP_NO_REF = 0x20,
    SCAN_MP_MARK_DIRTY = 0x40,
    SCAN_MP_REL_EXT = 0x80,
};
#define SCAN_MP_PRIMARY_SLOTS 506u
#define MPAGE_NO_MEDIA_SBID 0x3FFFu
qlmError qlm_scan_mpages(qlm_mul_drv *drive, xt_u32 op, xt_u32 sbid);
qlmError qlm_scan_mpages_op(qlm_mul_drv *drive, struct qlm_mpage *page, xt_u32 op, xt_u32 sbid);
// The walk's map-page services: the valid-unit bitmap (mpage_gc.h), the
// reference counts and release of extended pages (mpage_ext.h).

// The diagnostic dump thread "blk_ftl_dump_gsd_pf_thrd" (private slot 12):
// started and stopped by the driver, off unless the driver starts it.
qlmError create_dump_vrbl_thrd(qlm_mul_drv *drive);
void exit_dump_vrbl_thrd(qlm_mul_drv *drive);
