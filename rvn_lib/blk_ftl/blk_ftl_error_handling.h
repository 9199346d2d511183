// Media error handler of the block FTL: the device layer reports a read
// error, a program error, an early switch or an erase-retention event on a
// user superblock; the handler's thread "blk_ftl_error_handle" (private slot
// 4) pads the stream's open stripe, re-reads the chunk headers of the
// affected write units, reads every chunk the map still points at and
// rewrites it through the coherency table, so that a host write to the same
// LBA always wins. A chunk that cannot be read is never rewritten: its LBA
// keeps its mapping, the host's read of it fails, and the drive is put in
// data-loss mode. Also the device layer's seal-user-block, is-block-sealed
// and map-page-block error hooks.
#pragma once

#include "qlm_blk_ftl.h"

#define EH_POOL_SIZE 10240u
#define EH_MAX_UNITS 96u          // write units of one request
#define EH_UNIT_CHUNKS 1536u      // chunk headers a unit's header read returns at most
#define EH_SLOTS (EH_MAX_UNITS * EH_UNIT_CHUNKS)
#define EH_GROUP_MAX 8u           // blocks of one rewrite: a flex map's largest group

typedef enum blk_ftl_error_handle_state {
    EH_0_IDLE = 0,
    EH_1_SUBMIT_READ = 1,
    EH_2_SUBMIT_WRITE = 2,
    EH_3_DATA_MIGRATION = 3,
    EH_COMPLETION = 4,
    EH_RESET = 5,
} blk_ftl_error_handle_state;

// One queued request, from the fixed pool.
typedef struct blk_ftl_err_handle_element_s {
    qlm_list_head eh_req_head;
    xt_u32 blk;
    xt_u32 offset;                  // first write unit of the affected range
    xt_u32 length;                  // units to move, at most EH_MAX_UNITS
    xt_u32 remaining_4ks_in_stripe; // units the stream's open stripe still misses
    xt_u32 index;                   // in the pool
    xt_u64 seq_number;              // the block's open sequence when queued
    eh_err_type_e err_type;         // an early switch is a write error with early_switch set
    xt_u16 stream;
    xt_u16 early_switch;
    xt_u32 pe_count;                // erase count of the block when queued
    xt_u32 erase_retention;         // 0 none; 1 and 2 choose the padding pace
} blk_ftl_err_handle_element_t;

// A device-layer command of the error handler or the relocator (header
// read, chunk read, filler write) that is still owed a completion. A frozen
// drive's device layer drops completions, so such a command never calls
// back: the owner's stop on a frozen drive takes it back, `take_back` then
// releasing what its callback would have.
typedef struct blk_ftl_owed_cmd {
    qlm_list_head link;
    void (*take_back)(qlm_mul_drv *drive, struct blk_ftl_owed_cmd *cmd);
} blk_ftl_owed_cmd;

typedef struct blk_ftl_owed_list {
    qlm_spinlock_t lock;
    qlm_list_head head;
} blk_ftl_owed_list;

void blk_ftl_owed_init(blk_ftl_owed_list *l);
// Before the submission (the callback may run before it returns).
void blk_ftl_owed_add(blk_ftl_owed_list *l, blk_ftl_owed_cmd *c);
// In the callback, or after a refused submission.
void blk_ftl_owed_del(blk_ftl_owed_list *l, blk_ftl_owed_cmd *c);
// The owner's stop on a frozen drive (its thread ended): every command still
// owed is taken back. Their count.
xt_u32 blk_ftl_owed_take_back(qlm_mul_drv *drive, blk_ftl_owed_list *l);

// Per-chunk state of the request in service.
enum { EH_CH_NONE = 0, EH_CH_READING, EH_CH_READ, EH_CH_FAILED };

typedef struct blk_ftl_err_handle_s {
    qlm_list_head eh_list_head;
    qlm_atomic_t eh_read_submitted, eh_read_received;
    qlm_atomic_t eh_write_submitted, eh_write_received;
    qlm_atomic_t eh_reverse_lba_submitted, eh_reverse_lba_received;
    qlm_atomic_t eh_padded_write_length;
    qlm_atomic_t in_flight;              // commands issued that have not called back
    blk_ftl_owed_list owed;              // those of them the device layer owes
    struct eh_free_fifo *eh_element_fifo;  // EH_POOL_SIZE free pool indices
    blk_ftl_err_handle_element_t *eh_pool;
    struct chunk_record *lba_array;      // EH_MAX_UNITS lists of EH_UNIT_CHUNKS headers
    void **eh_buff;                      // EH_SLOTS: the 4 KiB block read for (unit, chunk)
    mentry *lba_read_loc;                // EH_SLOTS: where the chunk was read from
    xt_u8 *chunk_state;                  // EH_SLOTS: EH_CH_*
    qlm_atomic_t eh_read_req, eh_write_req;
    volatile xt_u32 eh_state;
    blk_ftl_err_handle_element_t *curr_err_handle_req;
    qlm_mul_drv *qlm_mdrv;
    xt_u32 request_added, request_serving, request_done;
    qlm_atomic64_t memory_allocated;
    void *padding_buf;                   // the hot filler page
    xt_u8 *padding_cold;                 // the cold filler unit
    qlm_atomic_t is_sleep;
    xt_u32 is_secure_erase;
    qlm_spinlock_t lock;                 // the request list, the free FIFO and the pool
    volatile xt_u32 eh_exit;
    // LBAs, and write units whose headers, the handler found unreadable
    // (never rewritten), for the record.
    qlm_atomic64_t lost_lbas;
    qlm_atomic64_t lost_units;
    xt_u8 hdr_failed[EH_MAX_UNITS];      // the unit's header read failed
    xt_u32 fifo_log_ms;                  // last "fifo full" message
    // The write phase's boundary step on a flex map: a group the range
    // begins (0) or ends (1) inside is read through the map into its
    // buffer and rewritten whole.
    xt_u8 *bnd_buf[2];                   // EH_GROUP_MAX pages each
    qlm_atomic_t bnd_received, bnd_failed;
    // Extended-map migration (blk_ftl_migration.h), run by the same thread
    // when it has no request: the step in service, the iterator over the
    // zones' extended pages and the pacing. Only the thread changes them.
    xt_u64 migr_lba_cnt;                 // entries the step collected (whole groups)
    xt_u32 is_migration;                 // a step is in service
    xt_u32 migr_radix_zone;
    xt_u32 migr_ext_rout_leaf;           // 0 to 2: routing-leaf slot 511 minus this
    xt_u32 migr_iter_mpage;              // first of the two second-layer slots of the next step
    xt_u32 migration_on;
    xt_u8 data_move;                     // a group of the step changed under it
    xt_u8 migr_stop;                     // backing off
    xt_u32 migr_stop_check_cnt;
    xt_u32 migr_stop_mpage_cnt;
    xt_u32 migr_tries;                   // read submissions of the step
    xt_u64 migr_cnt_tot;                 // steps taken
    xt_u64 migr_time_mark;               // us of the last gate pass that could step
    qlm_atomic64_t migr_memory_allocated;
    blk_ftl_err_handle_element_t eh_migration_req;  // in service during a step
} blk_ftl_err_handle_s;

// Set-up at drive start: the context, the hooks registered with the device
// layer, the thread; 0, or ERROR_MALLOC / ERROR_DRIVER_RESOURCE_NOT_AVAILABLE.
qlmError blk_ftl_err_handle_init(qlm_mul_drv *drive);
// The device layer's error callback: 0 queued (or a duplicate), 128 for no
// block or during a secure erase or capacity change, 130 when the pool is
// used up, 4100 while the drive is removed.
qlmError blk_ftl_err_handle_insert_req(qlmError errCode, void *context, xt_u32 idx);
// 1 when the report repeats the request in service or one queued.
xt_u32 repeat_error_check(qlm_mul_drv *drive, error_info_ctx *ctx);
qlmError blk_ftl_err_handle_sealed_user_blk(qlmError errCode, void *context, xt_u32 idx);
// BLK_IS_SEALED for a sealed block of the table, else NO_ERROR.
qlmError blk_ftl_is_blk_sealed(qlmError errCode, void *context, xt_u32 idx);
void rvn_reg_dr_functions(qlm_mul_drv *drive);
qlmError blk_ftl_mpage_err_reigster(qlmError errCode, void *context, xt_u32 idx);
void blk_ftl_mpage_err_handle_main(qlm_mul_drv *drive, xt_u32 blk);
// Stops the thread and frees the context (a second call does nothing; on a
// frozen drive the thread parks and ends in the stop sequence first).
void blk_ftl_error_handle_exit(qlm_mul_drv *drive);
// The drive's release, once it has ended every command of the drive: the
// handler stops as in blk_ftl_error_handle_exit, and a frozen drive's
// context kept for commands the device layer never answered is freed (none
// of them can call back any more).
void blk_ftl_error_handle_release(qlm_mul_drv *drive);
// 1 when nothing is queued or in service.
xt_u32 blk_ftl_is_error_handle_finished(qlm_mul_drv *drive);
// Ends one command of the handler's (after its own counts): the count the
// stop waits on drops and whoever waits for the handler's commands wakes.
// The stop may free the context as soon as the count drops: nothing of it is
// touched after.
void blk_ftl_eh_cmd_done(blk_ftl_err_handle_s *eh);
// Sleeps until `got` reaches `want`, the drive froze or the thread is asked
// to stop, at most `max_us` (0: no limit); true when reached.
bool blk_ftl_eh_wait_for(qlm_mul_drv *drive, qlm_atomic_t *got, xt_u32 want, xt_u64 max_us);
xt_u32 check_free_blk(qlm_mul_drv *drive);
blk_ftl_err_handle_s *blk_ftl_err_handle_of(qlm_mul_drv *drive);

// Locations of the chunks a header list names (at most `max`), from the
// unit's lead in locs[0]: locs[j] for every record j, its compressed length
// its own. NO_ERROR, or the device layer's answer for a position it refuses.
qlmError blk_ftl_chunk_locations(xt_u8 dev, const struct chunk_record *h, xt_u32 max, mentry *locs);
// The stream's open block: the table's, else (a host stream whose blocks the
// table learns only at their seal) the device layer's active block; all
// ones for none.
xt_u32 blk_ftl_stream_open_block(qlm_mul_drv *drive, xt_u32 stream);

// Internal reads and rewrites of one LBA, shared by the error handler and
// the read-disturb relocator. `done` runs once per issued command, on the
// completion path, with the caller's `owner` and `tag`.
typedef void (*blk_ftl_int_io_done)(void *owner, xt_u32 tag, qlmError status);
// The handler's own completions (owner the context, tag the slot): a read
// marks its slot read or failed, both count what was received.
void blk_ftl_eh_read_done(void *owner, xt_u32 slot, qlmError status);
void blk_ftl_eh_write_done(void *owner, xt_u32 slot, qlmError status);
// 1 when the map still points LBA `lba` at the chunk at `at` (its entry in
// *now when given).
bool blk_ftl_maps_to(qlm_mul_drv *drive, xt_u64 lba, mentry at, mentry *now);
// Reads the 4 KiB block of `lba` from its chunk `m` in block `blk` into
// `buf`; refusals for room are retried (counted in *tries, over the caller's
// whole request). ERROR_ASSERT or ERROR_DEVICE_GONE for a refusal that asserts.
// The command is on `owed` until it calls back.
qlmError blk_ftl_int_read(qlm_mul_drv *drive, xt_u32 blk, xt_u64 lba, mentry m, void *buf, blk_ftl_int_io_done done,
                          void *owner, xt_u32 tag, xt_u32 *tries, blk_ftl_owed_list *owed);
// Rewrites `lba` from `page` through the coherency table, planned from its
// chunk at `from`: 3 when the map moved on (nothing written, `done` not
// called), else the table's answer. `balance` (or null) counts the bytes
// taken until the rewrite ends.
qlmError blk_ftl_int_rewrite(qlm_mul_drv *drive, xt_u64 lba, mentry from, void *page, blk_ftl_int_io_done done,
                             void *owner, xt_u32 tag, qlm_atomic64_t *balance);
// The same for `n` (at most EH_GROUP_MAX) consecutive LBAs from `lba`, as one
// write: pages[k] is written to lba + k when the map still points it at
// from[k] (all ones for an LBA without data). The pages stay the caller's
// until `done` runs; 3 when any LBA moved on (nothing written).
qlmError blk_ftl_int_rewrite_group(qlm_mul_drv *drive, xt_u64 lba, const mentry *from, void *const *pages, xt_u32 n,
                                   blk_ftl_int_io_done done, void *owner, xt_u32 tag, qlm_atomic64_t *balance);
