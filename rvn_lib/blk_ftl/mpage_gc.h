// Map-page garbage collection: a valid-unit bitmap per system super block
// (one bit a 2 KiB unit, 0 valid, 1 invalid) with its released and consumed
// counters, and the GC worker that empties a sealed system block by
// rewriting the map pages whose current copy still lies in it, then hands
// the block back. Every writer of the band marks its units at completion:
// a map page's unit stays valid until a newer copy of the page is written,
// every other unit (summary, padding, dummy, routing leaf) is invalid at
// once. Lock order: a page's zone lock, ll_lock, gc_bm_lock.
#pragma once

#include "mpage.h"
#include "mpage_summary.h"

enum BIT_STATUS_S { VALID_BIT = 0, INVALID_BIT = 1 };

#define MPAGE_GC_MAX_PAIRS 10241u
#define MPAGE_GC_MAX_RD 10

struct m_pg_flush_cb_cntx;

// The 64-bit word of system block `sbid`'s valid-unit bitmap that holds the
// bit of 2 KiB unit `offset`, or null when the block has no bitmap buffer.
xt_u64 *mpage_get_8_byte_buffer(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset);
// Bitmap. The locked forms take gc_bm_lock; the no-lock forms are for
// callers that hold it. Marking: block 0x3FFF (no location) is a no-op;
// ERROR_ASSERT for block 0, a block or unit out of range, or a block in use
// without a bitmap. Invalid adds 1 to r_space when the unit was valid;
// valid adds 1 to c_space when it was invalid (or always, once the manager
// is up).
qlmError mpage_update_bit_in_bit_map(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset, xt_u32 value);
qlmError mpage_update_bit_in_bit_map_no_lock(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset, xt_u32 value);
// VALID_BIT or INVALID_BIT; ERROR_ASSERT (read as not valid) when out of range.
xt_u32 mpage_get_bit_map_status(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset);
xt_u32 mpage_get_bit_map_status_no_lock(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset);
// Diagnostics: the written units of system block `sbid` (twice its append
// point) on the drive's log, the units not valid unless `valid1_invalid0`
// is 1, the valid ones when it is not 0, then their total not valid (also
// the result). mpage_print_all_2k_status prints the units not valid of
// every system block.
xt_u32 mpage_print_2k_status(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 valid1_invalid0);
void mpage_print_all_2k_status(qlm_mul_drv *drive);
// Both units of a slot the drive wrote at `written_address` are invalid
// (summary, padding, dummy and routing pages, and failed map-page writes).
void mpage_mark_slot_invalid(qlm_mul_drv *drive, xt_u64 written_address);
// The map-page write completion's release of the older copy of the page
// written in half `index` (the previous location, or the new one when the
// previous is newer).
qlmError mpage_mark_invalid_bit_map(struct m_pg_flush_cb_cntx *c, xt_u32 index);
// Releases one unit that held a copy of a map page: the block's move count
// goes down by one and the unit is invalid.
qlmError mpage_release_unit(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset);
// Invalid units among the written ones of a block (diagnostic).
xt_u32 mpage_get_total_invalid(qlm_mul_drv *drive, xt_u32 sbid);

// Buffer pool. Sizes the pool for a capacity in 4 KiB blocks (max_smid and
// the buffers); `init_flag` 1 builds it, 0 resizes only when max_smid
// changes. A buffer is handed out filled with `set_val` (0xFF at start-up:
// every unit invalid until the rebuild marks the live ones; 0x00 for a block
// opened at run time: every unit valid until written).
qlmError mpage_gc_init_para_update(qlm_mul_drv *drive, xt_u64 target_cap, xt_u32 init_flag);
// Builds the pool of `mpage_update` (the manager) for its max_smid: the
// buffer table and its free indexes, keeping every buffer already handed
// out (a resize) and adding zeroed ones up to the larger of max_smid and the
// system blocks in use, plus a spare. 0 or ERROR_MALLOC (nothing changed).
qlmError init_bitmap(qlm_mul_drv *drive, mpage_mgr_t *mpage_update);
xt_u32 mpage_gc_get_buff(qlm_mul_drv *drive, xt_u8 set_val, xt_u32 init_stage);
void mpage_gc_free_buff(qlm_mul_drv *drive, xt_u32 index);
void mpage_gc_free_pool(qlm_mul_drv *drive);
// `pages` map pages stand on the trim-range unit `unit` of block `sbid`: it
// stays valid until the last of them leaves it. The caller holds
// gc_bm_lock. (Counted when the trim-range page is written, and again by
// the start's walk over the map, `mpage_mark_page_unit`.)
void mpage_trim_unit_stands(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 unit, xt_u32 pages);
// The start-up rebuild's mark of the unit a map page's copy lies in: valid,
// and a unit another page marked before counts one more page standing on
// it (a trim-range unit).
qlmError mpage_mark_page_unit(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 offset);
// The super-block manager's deallocation of a system block: its bitmap goes
// back, it no longer counts, and the GC forgets it when it was the victim.
void mpage_gc_release_sys_blk(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 sys_buf_idx);
// A system block the band opened (registration under blk_switch): its
// bitmap. A block reopened at `first_slot` of an earlier run keeps the
// bitmap it has; without one, the slots before `first_slot` hold nothing
// this run's map points at.
void mpage_gc_open_sys_blk(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 first_slot);
// A system block the start found open that the loaded block table did not
// count as in use (opened after the table was last saved): it joins the
// blocks whose unit bitmaps the start-up rebuild fills.
void mpage_gc_adopt_sys_blk(qlm_mul_drv *drive, xt_u32 sbid);

// The GC worker.
qlmError mpage_gc_startup(qlmError prev, void *ctx, xt_u32 index);
qlmError mpage_gc_thread(qlmError prev, void *ctx, xt_u32 index);
int mpage_gc_thrd_slp_wakeup_cond_func(mpage_worker_ctx_t *w);
// Whether the worker ends now: the stop's time bound, a drive gone or
// frozen, no flush worker, a secure erase during the stop, or the stop
// with the flush worker ended, the GC's own list written and the band
// within its blocks (or nothing to collect).
bool mpage_gc_need_exit(qlm_mul_drv *drive);
void mpage_gc_wake(qlm_mul_drv *drive);
void mpage_gc_set_state(qlm_mul_drv *drive, xt_u32 state);
// The sealed system block with the fewest map pages to move (lowest id on
// a tie), or all ones.
xt_u32 mpage_gc_get_blk_with_less_mov_num(qlm_mul_drv *drive);
qlmError mpage_read_sumry_cb(qlmError status, void *context, xt_u32 index);
// Puts a page found in the victim `sbid` at unit `offset` on the GC flush
// list (the caller's reference on an extended page is dropped).
qlmError _mpage_gc_add_flush_ll(qlm_mul_drv *drive, qlm_mpage *mpage, xt_u32 sbid, xt_u32 offset);
qlmError mpage_gc_process_sumry(qlm_mul_drv *drive, qlm_mpage_sumry_t *psum, xt_u32 sbid);
// Forgets the victim and the GC lists.
void mpage_gc_clean_up(qlm_mul_drv *drive);
void mpage_gsd_gc_cleanup(qlm_mul_drv *drive);
// Waits until no GC write is in flight; 0.
qlmError mpage_gc_wait_flush_done(qlm_mul_drv *drive);
// Waits until the manager's worker `idx` sleeps (a worker that is not
// running counts as asleep), looking every millisecond: 1 asleep, 0 when the
// drive froze or was removed meanwhile, -1 when it did not come to rest
// within the time-out (a suspected hang is reported).
int wait_mpage_sleep(qlm_mul_drv *drive, xt_u32 idx);
// Waits until the map-page GC worker, then the flush worker sleep (a worker
// that is not running counts as asleep): 1 asleep, 0 when the drive froze or
// was removed meanwhile, -1 when a worker did not come to rest in time.
int wait_mpage_flsh_and_mpage_gc_sleep(qlm_mul_drv *drive);
// Runs the GC until it has no victim left to finish (the caller keeps the
// worker asleep meanwhile).
qlmError mpage_wait_full_gc_done(qlm_mul_drv *drive);
// Issues the reads of every written summary of block `sbid` through the
// GC's summary reader (its summary list and position start over; the
// caller keeps the worker still). 0, ERROR_INVALID_PARAM, or ERROR_ASSERT /
// ERROR_DEVICE_GONE.
qlmError mpage_gc_rd_all_valid_sumry(qlm_mul_drv *drive, xt_u32 sbid);
// Waits until the GC's summary reads have completed.
void mpage_gc_wait_sumry_reads(qlm_mul_drv *drive);
// The first summary waiting on the GC's list, taken off it (null: none);
// the caller frees it (qlm_vfree).
qlm_mpage_sumry_t *mpage_gc_take_sumry(qlm_mul_drv *drive);
// Wakes the GC worker and waits until it sleeps: 1, 0 when the drive froze
// or was removed meanwhile, -1 when it did not come to rest in time.
int mpage_gc_wait_sleep(qlm_mul_drv *drive);

// Capacity change. Wakes the GC worker and waits until it sleeps again (its
// work done): 0, or ERROR_ASSERT when it did not come to rest in time.
qlmError mpage_force_gc_wakeup_and_sleep(qlm_mul_drv *drive);
// Every map page below `target_cap` (and the drive's logical capacity) that
// has a location names a block with a bitmap: 0, else ERROR_ASSERT (logged).
qlmError mpage_verify_bit_map_after_cap_chg(qlm_mul_drv *drive, xt_u64 target_cap);
// The capacity change of the manager to `target_cap` 4 KiB blocks. A shrink
// first writes out every queued page, collects the band below a lower bound
// than the target's, finishes the GC's victim and lets the pages cut off
// forget their copies. Then, in both directions, the
// map-page workers are held (until mpage_chg_cap_gc_resume) and quiet, the GC
// forgets its victim, the flush lists, the band's allowed blocks and the
// bitmap pool are sized for the target and the bitmaps checked. 0 or the
// first failure.
qlmError mpage_chg_cap_update_mpage_mgt(qlm_mul_drv *drive, xt_u64 target_cap, xt_u32 is_shrink);
// The map pages from the new end of a shrink to `target_cap` on give up
// their copies: the unit is released and the page has no location.
qlmError mpage_cleanup_shrink_area_of_last_zone(qlm_mul_drv *drive, xt_u64 target_cap);
// Lets the map-page workers go again once the capacity change resumes I/O.
void mpage_chg_cap_gc_resume(qlm_mul_drv *drive);

// Start-up: bitmaps and counters of the system blocks from the map as it is
// loaded (live pages valid, unwritten tails valid). Always 0.
qlmError mpage_rebuild_bitmap_and_free_space(qlm_mul_drv *drive);
