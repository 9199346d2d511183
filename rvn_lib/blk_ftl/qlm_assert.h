// Assert and freeze of the block FTL, the private-thread protocol (park,
// resume, surprise-removal wait) and the stop sequence of the drive's
// private threads.
#pragma once

#include "qlm_blk_ftl.h"

// Assert site with an id: during a surprise removal only logged (and
// ERROR_DEVICE_GONE), otherwise the assert of qlm_blk_assert.
qlmError qlm_blk_assert_at(qlm_mul_drv *drive, xt_u32 id, const char *func, int line);
#define QLM_BLK_ASSERT(drive, id) qlm_blk_assert_at((drive), (id), __func__, __LINE__)

// Notes why the block FTL's start failed, in words a user can act on (which
// stored structure did not load, with its counts). The first note stays;
// an assert notes its site when nothing more telling was noted first.
void qlm_note_start_fault(qlm_mul_drv *drive, qlm_start_fault_kind kind, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// qlm_start_fault (the note read back): qlm_blk_ftl.h.

// A lock the calling private thread holds across work that may assert
// (nullptr: none). A private thread that asserts ends where it stands; it
// leaves this lock first, so that the stop's teardown finds it free. One
// lock a thread; the holder clears it before it unlocks.
void qlm_assert_hold_lock(qlm_mutex_t *m);

// 1 once the drive is frozen.
static inline int qlm_drive_frozen(const qlm_mul_drv *drive)
{
    return qlm_sync_fetch(const_cast<volatile xt_u32 *>(&drive->flag_dev_freeze)) != 0;
}

// Park step of a private thread's loop: when the drive is frozen or the
// record is QLM_THRD_PARKING, waits until the record's `parked` is completed
// (or the thread is told to stop); resumes (QLM_THRD_RUNNING, answer 0) when
// the driver's action is QLM_FREEZE_TO_NORMAL or QLM_RDONLY_TO_NORMAL, and
// otherwise ends the thread. Answers 0 at once when there is nothing to do.
int qlm_kthread_park(qlm_mul_drv *drive, qlm_blk_ftl_thread *t);
// Ends the calling private thread with the record's state QLM_THRD_STOPPED.
[[noreturn]] void qlm_kthread_end(qlm_blk_ftl_thread *t);

// Surprise removal.
xt_u32 qlm_kthread_in_sr(qlm_atomic_t *sr_flag, qlm_blk_ftl_thread *t, xt_u32 freeze);
xt_u32 wait_int_req_thrds_in_sr(qlm_mul_drv *drive, xt_u8 debug);
void wake_up_int_req_thrds(qlm_mul_drv *drive);

// Steps of the stop sequence.
// Sleeps until the record has ended (its thread completes `exited` on its
// way out) or is no longer in use.
void wait_record_stopped(qlm_blk_ftl_thread *t);
void blk_ftl_cleanup_priv_thrd(qlm_mul_drv *drive);
void wait_all_thrds_stop(qlm_mul_drv *drive);
void wait_for_load_mpage_stop(qlm_mul_drv *drive);
void wake_up_threads(qlm_mul_drv *drive);
void resource_release(qlm_mul_drv *drive, xt_u32 after_assert);

// Stops of other block-FTL components called by the stop sequence and the
// assert (each answers what its component answers).
void blk_ftl_read_distb_exit(qlm_mul_drv *drive);
void blk_ftl_error_handle_exit(qlm_mul_drv *drive);
void blk_ftl_throttle_exit(qlm_mul_drv *drive);
void mdata_vfy_exit(qlm_mul_drv *drive);
qlmError mim_stop_mem_id_mgr(qlm_mul_drv *drive);
void blk_ftl_finish_reqs_in_freeze(qlm_mul_drv *drive);
void blk_ftl_cb_free(qlm_mul_drv *drive);
void blk_ftl_coh_free(qlm_mul_drv *drive);
void qlm_pu_free(qlm_mul_drv *drive);
void mpage_debug_print(qlm_mul_drv *drive, xt_u32 location);
void rvn_snapshot_tables(xt_u8 dev_id);
