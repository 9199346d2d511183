// Flush lists and credits: every changed map page waits on the list of the
// user super block whose write changed it; user writes earn flush credits,
// the flush worker spends them, and a 4 ms tick paces the flushing and
// decides whether idle time may be used. Lock order: a page's zone lock, then
// ll_lock.
#pragma once

#include "gc.h"
#include "mpage.h"

// Declared with the map updates that call them (l2p_mpage.h):
// mpage_mark_dirty queues a changed page (the caller holds the page's zone
// lock) and answers 0 queued now, CMD_PENDING already queued,
// MPAGE_NEED_FORCED_FLUSH moved to an older block's list, or ERROR_ASSERT /
// ERROR_DEVICE_GONE; mpage_upd_fls_credit earns the credits of a user write
// that landed at `pba`; inc_ref_cnt keeps an extended page alive.
// The 4 ms pacing tick of the host write throttle.
void mpage_perf_main(qlm_mul_drv *drive, xt_u32 idle_hot);

void mp_get_nxt_oldest_idx_from_given_idx(qlm_mul_drv *drive, xt_u32 given_index, xt_u32 *r_index);
qlmError mpage_remove_sbid(qlm_mul_drv *drive);
int mpage_clean_up_mpage_ll_t(qlm_mul_drv *drive, mpage_ll_t *ll);
void mpage_process_credit(qlm_mul_drv *drive);
void mpage_upd_crd_per_intval(qlm_mul_drv *drive);
xt_u32 mpage_get_tot_cold_pend_blk(qlm_mul_drv *drive);
xt_u32 get_tot_seal_blk(qlm_mul_drv *drive);
qlmError mpage_is_all_flush_done(qlm_mul_drv *drive);
void mpage_inc_pend_wr(qlm_mul_drv *drive, xt_u32 type);
void mpage_dec_pend_wr(qlm_mul_drv *drive, xt_u32 type);
void mpage_set_flush_state(qlm_mul_drv *drive, xt_u32 state);
qlmError mpage_wait_flush_done(qlm_mul_drv *drive);
qlmError mpage_wait_all_wr_done(qlm_mul_drv *drive);
void mpage_update_force_flush(qlm_mul_drv *drive);
// Whether any list is marked to be flushed whole (read from any thread).
bool mpage_any_forced(qlm_mul_drv *drive);
// Writes every queued page out, whatever the credits, and waits for the
// writes: 0, ERROR_ASSERT after its bound, ERROR_DEVICE_GONE.
qlmError mpage_force_flush_ost_mpages(qlm_mul_drv *drive);
void mpage_cleanup_need_wr_update(qlm_mul_drv *drive, qlm_mpage *page);
void mpage_crd_ctrl_print(qlm_mul_drv *drive, xt_u32 print);
void mpage_perf_clean(qlm_mul_drv *drive);
// The open sequence of a list's block (the list's own when it has one).
xt_u32 mpage_ll_seq(qlm_mul_drv *drive, const mpage_ll_t *ll);
// Empties a list whose pages the stop or a resize drops without writing.
void mpage_ll_init(mpage_ll_t *ll);
// Notes in `marks` (room for GC_FLS_MARKS) every flush list that holds map
// pages not yet written, the map-page GC's list included: the count noted.
xt_u32 mpage_note_lists(qlm_mul_drv *drive, gc_fls_mark *marks);
// Keeps in `marks` the noted lists whose pages are not all written yet (a
// list is through once its slot went to another block or was emptied, or
// once as many of its pages were written as it held when noted), asks for
// those to be written now and wakes the flush worker: the count kept.
xt_u32 mpage_lists_left(qlm_mul_drv *drive, gc_fls_mark *marks, xt_u32 n);
