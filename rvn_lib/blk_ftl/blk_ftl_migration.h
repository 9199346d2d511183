// Extended-map migration: on a flex map (4 or 8 LBAs a group) the LBAs
// written on their own live in extended entries, which cost map pages. The
// media error handler's thread, when it has no request, walks the zones'
// extended pages two at a time and rewrites every group that still holds
// data as one write of the whole group, so that the group's primary entry
// describes it again and its extended entries are let go. The rewrite goes
// through the coherency table with the collected entries as expected
// locations: a group the host (or GC) changed meanwhile is left alone, and
// a chunk that cannot be read is never rewritten from what its read gave.
// Paced against time (a step every 12 ms, faster while `migr_cnt` asks for
// it) and against the flex pool (it backs off while the pool stays short),
// and allowed only while map pages are scarce.
#pragma once

#include "blk_ftl_error_handling.h"

#define MIGR_GAP_US 12000u        // least time between steps unless migr_cnt asks for more
#define MIGR_WINDOW 9u            // steps of a pacing window (the first one takes one more)
#define MIGR_BACKOFF_PASSES 999u  // gate passes without steps after the flex pool stayed short
#define MIGR_SHORT_PASSES 9u      // passes the flex pool may be short before backing off

// 1 when migration is not allowed (the secure erase waits for it).
xt_u32 blk_ftl_is_migration_finished(qlm_mul_drv *drive);
// Moves the iterator to the next pair of extended pages: 1 when a pass over
// all zones ended (it starts again at zone 0).
xt_u32 blk_ftl_migration_update_iter(qlm_mul_drv *drive);
// `migration_on` of the handler, recomputed at every idle pass: off while
// stopped by the vendor command, during a secure erase or a capacity change,
// while the host only reads, without enough free superblocks, and while more
// than half of the map-page pool is free; never on a radix map.
void blk_ftl_migration_set_on(qlm_mul_drv *drive, blk_ftl_err_handle_s *eh);
// The gate after an idle wait: 1 when a step is to be taken now (`eh_state`
// is then EH_3_DATA_MIGRATION). `now_us` is the thread's clock.
xt_u32 blk_ftl_migration_gate(qlm_mul_drv *drive, blk_ftl_err_handle_s *eh, xt_u64 now_us);
// The pacing part of the gate alone (time mark, windows, back-off).
xt_u32 blk_ftl_migration_pace(qlm_mul_drv *drive, blk_ftl_err_handle_s *eh, xt_u64 now_us);
// Longest idle wait before the gate is due (us); 0: none is due, wait for a
// request only.
xt_u64 blk_ftl_migration_wait_us(qlm_mul_drv *drive, blk_ftl_err_handle_s *eh, xt_u64 now_us);
// Collection of one step: copies, under the zone lock, the entries of every
// group of the iterator's two extended pages that holds data into the
// location table (the LBAs into header list 0) and advances the iterator.
// The entries collected (a multiple of the group size).
xt_u64 blk_ftl_migration_collect(qlm_mul_drv *drive, blk_ftl_err_handle_s *eh);
// Reads every collected entry with data into its buffer slot (a zero page
// for the others); the reads counted in eh_read_submitted. ERROR_ASSERT or
// ERROR_DEVICE_GONE when a refusal asserted the drive.
qlmError blk_ftl_migration_submit_read(qlm_mul_drv *drive, blk_ftl_err_handle_s *eh);
// Rewrites every group whose LBAs still map where they were collected as
// one write of the group; a changed group sets `data_move`, a group with an
// unreadable chunk is left where it is (its LBA's reads fail). ERROR_ASSERT
// when a rewrite asserted.
qlmError blk_ftl_err_handle_migration_write_req(qlm_mul_drv *drive, blk_ftl_err_handle_s *eh);
// End of a step: its buffers freed, its tables reset.
void blk_ftl_migration_completion(blk_ftl_err_handle_s *eh);
