// Garbage collection of the block FTL: the engine of one drive with its read
// thread (victim picking, gathering of the victim's valid chunks, raw reads)
// and its write thread (raw writes to the cold stream, the compare-and-update
// of the map, deallocation of emptied victims), their states, sleep and
// wake-up, and the stop.
#pragma once

#include "blk_meta.h"
#include "qlm_blk_ftl.h"

enum GC_STATE_E {
    GC_0_INIT = 0,
    GC_1_IDLE = 1,
    GC_2_SELECT_MEM_ID_ALGORITHM = 2,
    GC_5_GATHER_COLD_DATA = 3,
    GC_6_MOVE_DATA = 4,
    GC_7_EXIT_BACKGROUND_LOOP = 5,
    GC_99_EXIT_START = 6,
    GC_99_EXIT_DONE = 7,
};

#define GC_CANDIDATE_FIFO 16u
#define GC_DEALLOC_FIFO 3002u
#define GC_SLOTS 512u            // chunk buffers of the engine
#define GC_SLOT_BYTES 4128u      // one chunk (at most 4,120 bytes), 8-byte aligned
#define GC_RD_INFLIGHT 64u       // chunk reads in flight at most
#define GC_WR_CMDS 8u            // write commands in flight at most
#define GC_WR_CHUNKS 68u         // chunks of one write command
#define GC_NONE 0xFFFFFFFFu

// A victim's chunk on its way: its LBA, where it was (the map entry the
// gather found) and where it went.
enum { GC_CH_NEW = 0, GC_CH_READING, GC_CH_READ, GC_CH_WRITING, GC_CH_DONE, GC_CH_DROPPED };
typedef struct gc_chunk {
    xt_u64 lba;
    mentry old;
    mentry nw;
    xt_u32 slot;                 // buffer slot while read or written
    volatile xt_u32 state;       // GC_CH_*
    xt_u8 dev;                   // the drive's index (for the order of positions)
} gc_chunk;

// One part of a victim's metadata (its map log or its CLEN log) read front
// to back, a 4 KiB unit at a time.
typedef struct gc_meta_stream {
    xt_u64 base;                 // location of the part's first unit
    xt_u32 bytes;                // size of the part
    xt_u32 pos;                  // bytes taken
    xt_u32 unit;                 // unit in the buffer (GC_NONE: none)
    xt_u32 failed;               // a read of it failed
    xt_u32 status;               // result of the last take (qlmError)
    const xt_u8 *buf;            // the unit held
} gc_meta_stream;

// One read of a victim's metadata: `length` units (one) at `pba` into
// buffer `cur_buf_idx` (0 the map log's, 1 the CLEN log's).
typedef struct gc_read_mlog_clen_ctx {
    xt_u32 length;
    xt_u32 cur_buf_idx;
    xt_u32 is_read_mlog;
    xt_u64 pba;
} gc_read_mlog_clen_ctx;

// A map-page flush list a victim waits for: its slot (the map-page GC's list
// past the flush lists), the block it was of and the pages queued on it when
// the victim's moves were all applied.
typedef struct gc_fls_mark {
    xt_u32 slot;
    xt_u32 sbid;
    xt_64 add;
} gc_fls_mark;
#define GC_FLS_MARKS 257u

// The first 24 bytes of every chunk on flash: its compression header and
// the header of its logical block.
typedef struct ccp_header {
    xt_u64 signature : 24;       // 0x434D50
    xt_u64 comp_size_4B : 12;    // compressed size in 4-byte units
    xt_u64 compressible : 1;
    xt_u64 pad_size_4B : 3;
    xt_u64 ccp_crc : 24;
} ccp_header;
typedef struct lp_header {
    xt_u64 lba;                  // the logical block (low 40 bits) and the writer's tag
    xt_u64 crc_cp;
} lp_header;
static_assert(sizeof(ccp_header) == 8 && sizeof(lp_header) == 16);

struct gc_t;
// One raw read of one chunk. Owned by the engine; the completion context
// fills it until the callback has run.
typedef struct gc_rd_req {
    blk_ftl_io_ctx io;
    blk_ftl_gc_rd_ctx rd;
    xt_u64 run;                  // the chunk's map entry as a run of one
    void *token;
    struct gc_t *gc;
    xt_u32 chunk;
    volatile xt_u32 busy;
} gc_rd_req;

// One write of up to 68 chunks on the cold stream: the device layer's
// context first (it fills each chunk's new entry into pba[]).
typedef struct gc_wr_cmd {
    blk_ftl_gc_wr_ctx wctx;
    blk_ftl_io_ctx io;
    lba_ctx lctx;
    qlm_lba_list list;
    xt_u8 lens[GC_WR_CHUNKS];
    xt_u32 chunk[GC_WR_CHUNKS];
    xt_u32 n;
    void *token;
    struct gc_t *gc;
    volatile xt_u32 state;       // 0 free, 1 submitted, 2 completed
    volatile xt_32 status;
} gc_wr_cmd;

// Per super block record of the engine.
typedef struct gc_param_t {
    xt_u32 move_pending;         // write commands that took the block as source
    xt_u32 move_done;            // of those, completed and applied to the map
    xt_u32 done_gather;          // every valid chunk of the block is gathered
    xt_u32 total_valid;          // chunks the gather found
    xt_u32 moved;                // chunks the map now points at their new copy
    xt_u32 dropped;              // chunks the host rewrote or trimmed meanwhile
    xt_u32 read_failed;          // chunks whose read failed: the block is kept
    xt_u32 prog_err;             // taken as a block that failed a program
    xt_u32 by_walk;              // gathered from the map, not its map log
    // Given back sealed with data no read gave back, at this opening of the
    // block: the picker leaves it alone until it is released in full.
    xt_u32 kept_unreadable;
    xt_u64 kept_seq;
} gc_param_t;

typedef struct gc_t {
    // Read by the throttle.
    volatile xt_u32 bg;                // idle GC running
    volatile xt_u32 purely_read;       // the host only reads
    volatile xt_u32 first_enter;       // set when GC starts; the throttle clears it
    volatile xt_u32 is_stop_triggered;
    xt_u32 stop_wait_s;                // the stop's wait for an engine without progress; 0: the default
    volatile xt_u32 is_rd_thrd_sleeping;
    qlm_atomic64_t tot_ipage_bgt;      // invalid-page budgets published to GC
    qlm_atomic_t tot_ipage_bgt_cnt;
    xt_u32 deallocate_pending_cnt;     // super blocks waiting for deallocation

    qlm_mul_drv *drive;
    volatile xt_u32 is_wr_thrd_sleeping;
    volatile xt_u32 rd_thrd_state;     // GC_STATE_E
    volatile xt_u32 wr_thrd_state;
    volatile xt_u32 is_read_fail;      // a read hit a media error: GC holds until restart
    qlm_atomic64_t lost_lbas;          // victims' chunks no read gave back: left in place, reported lost
    volatile xt_u32 is_gc_init_done;   // 0, 1 done, 2 abandoned (freeze), 3 failed
    volatile xt_u32 gc_rd_need_wake_up;
    volatile xt_u32 gc_wr_need_wake_up;
    // Vendor break point: while set the write thread writes nothing (set by
    // a vendor command's thread: gc_hold, gc_held).
    xt_u32 vu_gc_stop_here;
    volatile xt_u32 nothing_to_pick;   // the last search found no victim
    qlm_wait_queue_head_t gc_thread_wait;
    qlm_spinlock_t lock;               // the FIFOs, the chunk states, slots and commands
    xt_u32 current_candidate;          // victim taken last
    xt_u32 idle_gc_threshold;
    xt_u32 gc_distribution_check;      // set by the driver; nothing reads it
    qlm_atomic_t vu_is_gc_triggered;   // a deallocation happened
    // The candidate, deallocation-pending and free chunk-buffer FIFOs.
    struct gc_fifos *q;
    gc_param_t *param;                 // GC_DEALLOC_FIFO records

    // The victim being moved: its chunks in physical order.
    xt_u32 victim;
    // Counts every change of `victim` (under lock where it is taken back):
    // the write thread, which looks at the chunks it took outside the lock,
    // finds the victim given back and the list reused meanwhile by it.
    xt_u32 victim_gen;
    xt_u32 gathering;                  // taken from the candidates, its chunks being gathered (under lock)
    gc_chunk *chunks;
    xt_u32 nchunks;
    xt_u32 chunk_cap;
    xt_u32 next_read;                  // first chunk not yet read
    xt_u32 next_write;                 // first chunk not yet written
    xt_u32 reads_inflight;
    // Bytes of the victim that no valid chunk holds, and how much of them
    // the throttle has been told (in step with the victim's reads).
    xt_u64 victim_invalid;
    xt_u64 victim_invalid_told;
    xt_u8 *slot_buf;                   // GC_SLOTS x GC_SLOT_BYTES
    gc_rd_req rd[GC_RD_INFLIGHT];
    xt_u32 assigned_rd;                // read request given its chunk and buffer, to be issued
    gc_wr_cmd wr[GC_WR_CMDS];
    xt_u32 gather_index;               // write command being filled (write side)
    xt_u32 wr_sent;                    // commands the last gc_move_data submitted
    // Bytes read, read valid and written since the statistics were reset.
    xt_u32 read_lba_len, read_valid_lba_len, write_lba_len;

    qlm_atomic64_t total_read_lba;
    qlm_atomic64_t total_write_lba;
    qlm_atomic64_t map_runs;           // map updates of the moves (one a run)
    xt_u64 last_total_read_lba, last_total_write_lba, prev_time_perf[2];
    xt_u64 last_read_mode[2], last_write_mode[2];

    // One 4 KiB unit of the victim's map log and one of its CLEN log, read
    // in turn while its validity is worked out.
    xt_u8 *meta_buf;
    gc_meta_stream ml, cl;             // the victim's map log and CLEN log as they are read
    xt_u8 local_len_list[256];         // the lengths of the run being parsed
    xt_u32 padded_entries;             // padding met in the victim's map log
    // Victims whose validity came from their own map log, and those whose
    // footer said it does not describe the block (found by a walk of the map).
    qlm_atomic64_t victims_by_mlog;
    qlm_atomic64_t victims_by_walk;
    // Woken whenever a victim is deallocated or the engine holds or stops:
    // host writes that wait for room sleep here (gc_wait_for_room).
    qlm_wait_queue_head_t room_wait;
    // Host writes waiting there now: the moves then go out without the
    // throttle's GC credit, which only host writes earn.
    xt_u32 room_waiters;
    qlm_atomic_t dealloc_cnt;          // victims deallocated
    // The host's share of the victim's reclaim while the drive is short of
    // room (bytes, may go negative): every chunk the engine moves or finds
    // stale earns the victim's invalid space over its chunks, up to a cap,
    // and a paced host write spends what it may take (gc_pace_host_write).
    xt_64 host_share;
    xt_u64 share_per_chunk;
    // How far below nothing the share may go while no moves are on their
    // way (the next victim gathered, the last one given back): a quarter of
    // the last victim's consumed space (bytes). What the host borrowed so
    // is its debt: while moves are on their way a paced write goes while
    // the share is above `host_floor` (0 without a debt; the share a
    // borrowing write left, at most), which rises by half of every earning,
    // so the host repays at half the moves' pace.
    xt_64 host_advance;
    xt_64 host_floor;
    xt_u32 victim_gain;                // the victim's released share before its moves (of 1024)
    xt_u32 free_reserve;               // free super blocks the engine counts as taken
    volatile xt_u32 lowest_free;       // fewest free super blocks the engine has seen (all of the card's)
    void *wl;                          // the wear leveller (wl_t), kept by the drive's GC engine
    // The head of the deallocation FIFO once its moves are applied: the
    // flush lists that held changed map pages then, which must be written
    // before the victim goes back (GC_NONE: none noted). The read side's own.
    xt_u32 fls_wait_blk;
    xt_u32 fls_wait_n;
    gc_fls_mark fls_wait[GC_FLS_MARKS];

    // What tells the drive's GC engine and the wear leveller's apart.
    xt_u32 stream;                     // the stream it writes to: 1 cold, 2 wear levelling
    xt_u32 rd_slot, wr_slot;           // the thread slots its completions wake
    // The wear leveller's move, a GC_STATE_E (its own engine only).
    volatile xt_u32 wl_thrd_state;
    // Wear levelling is triggered (the drive's engine only): set by the
    // trigger checks and the error handler, cleared by the wear leveller.
    volatile xt_u32 wl_program_erase_high_candidate_mem_id;
} gc_t;

static inline void gc_hold(gc_t *gc, xt_u32 on) { __atomic_store_n(&gc->vu_gc_stop_here, on, __ATOMIC_RELAXED); }
static inline xt_u32 gc_held(const gc_t *gc) { return __atomic_load_n(&gc->vu_gc_stop_here, __ATOMIC_RELAXED); }

// The drive's GC engine (nullptr before it is built).
gc_t *gc_get_table(qlm_mul_drv *drive);

// Engine life: the context (at the block FTL's start), the threads "qlm_gc_write%d"
// (slot 1) and "qlm_gc_read%d" (slot 2), the stop at shutdown and the
// release of the context.
qlmError gc_multi_drive_init(qlm_mul_drv *drive);
qlmError gc_start(qlm_mul_drv *drive);
qlmError gc_stop_gc_thread(qlm_mul_drv *drive);
void gc_free_engines(qlm_mul_drv *drive);
// Victims taken and not yet deallocated (queued, being moved, or waiting for
// their deallocation).
xt_u32 gc_pending_victims(qlm_mul_drv *drive);
// 1 when both GC threads sleep.
xt_u32 gc_is_sleep(qlm_mul_drv *drive);
// The same for the wear leveller's engine (1 when the drive has none).
int wgc_is_sleep(qlm_mul_drv *drive);
// 1 when both threads of both engines that write the cold streams sleep.
xt_u32 gc_cold_stream_is_sleep(qlm_mul_drv *drive);

// Trigger levels from the card's free-block FIFO size; the free count the
// engine compares them with.
void qlm_init_gc_trigger(qlm_mul_drv *drive);
xt_u32 gc_free_count(qlm_mul_drv *drive);
// Free super blocks kept out of use (a drive made smaller for tests): the
// engine's free count leaves them out, so its levels apply to the rest.
void gc_set_free_reserve(qlm_mul_drv *drive, xt_u32 n);

// The wear leveller's engine: the same victim handling as the drive's,
// writing to `stream`, whose completions wake thread slot `slot`, run by the
// caller's thread one pass at a time. Freed only with nothing in flight
// (gc_engine_in_flight 0).
gc_t *gc_engine_new(qlm_mul_drv *drive, xt_u32 stream, xt_u32 slot);
// The engine's buffers and FIFOs (is_gc_init_done 1, or 3 and ERROR_MALLOC).
qlmError gc_init(qlm_mul_drv *drive, gc_t *gc);
void gc_engine_free(gc_t *gc);
xt_u32 gc_engine_in_flight(gc_t *gc);
// One pass of such an engine: deallocations of emptied victims, the
// victim's reads, the map update of completed writes, new writes. Answers
// GC_PASS_DONE when nothing is left (no victim, candidate or pending
// deallocation, nothing in flight), GC_PASS_WAIT while it waits for a
// completion (which wakes its slot), GC_PASS_RETRY when the device refused
// for the moment or a deallocation waits for host reads: look again soon.
// A stop request (`is_stop_triggered`) finishes the victim under way and
// gives back the queued ones. ERROR_ASSERT in `*rc` when the device layer
// failed the drive.
enum { GC_PASS_DONE = 0, GC_PASS_WAIT = 1, GC_PASS_RETRY = 2 };
xt_u32 gc_engine_pass(qlm_mul_drv *drive, gc_t *gc, qlmError *rc);
// An engine held by a read that failed, asked to stop: once nothing of its
// victim is in flight the victim, with what was not moved, is sealed again
// (taken again after the next start) and 1 is answered; 0 while commands are
// in flight or when the engine is not held.
xt_u32 gc_engine_drop_held_victim(qlm_mul_drv *drive, gc_t *gc);
// Such an engine asked to stop gives its victim up instead of finishing it:
// completed writes still reach the map, nothing more is read or written (a
// write the device failed is not written again), and once nothing is in
// flight the victim is sealed again with what was not moved (freed as usual
// when everything was) and the queued blocks are given back. Answers as
// gc_engine_pass: GC_PASS_DONE once nothing is left.
xt_u32 gc_engine_give_up(qlm_mul_drv *drive, gc_t *gc, qlmError *rc);
// Starts a thread of the drive in private slot `slot`, named by `name_fmt`
// with the drive number, and waits (on the engine's thread queue) until it runs.
qlmError gc_start_thread(qlm_mul_drv *drive, gc_t *gc, xt_u32 slot, qlm_thread_fn fn, const char *name_fmt);
// Queues `blk` on the engine's candidate FIFO (ERROR_DRIVER_RESOURCE_NOT_AVAILABLE
// when it is full, ERROR_INVALID_PARAM when the engine has it already).
qlmError gc_insert_candidate_blk(qlm_mul_drv *drive, gc_t *gc, xt_u32 blk);
// The head of the engine's candidate FIFO, GC_NONE when it is empty.
xt_u32 gc_candidate_head(gc_t *gc);

// The GC read thread's states (the drive's own engine).
// Idle: frees the victims whose moves are done, then sets the next state or
// sleeps until woken.
void gc_read_idle(qlm_mul_drv *drive, gc_t *gc);
// Picks the next victim into the candidate FIFO (0 always).
qlmError gc_blk_picking_algorithm(qlm_mul_drv *drive);
// One pass of gathering the victim's valid data (1 when a read was refused).
qlmError gc_gather_cold_data(qlm_mul_drv *drive, gc_t *gc);
// Hands back the gathered victims whose moves are applied and that nobody
// reads; ERROR_ASSERT when the device layer failed the drive.
qlmError gc_background_deallocate(qlm_mul_drv *drive, gc_t *gc);
// Hands a victim whose data is all gone back to the device layer, the wear
// leveller having looked at it first: 1 when handed back, 0 when not,
// ERROR_ASSERT when the device layer failed the drive.
int gc_deallocate_max_free_blk(qlm_mul_drv *drive, xt_u32 blk);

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

// The write side. gc_move_data writes the read chunks out (NO_ERROR, 1 when
// the device or the throttle refused for the moment); gc_write_idle is one
// pass of the write thread's idle state (completed writes reach the map,
// the moves go out, else it sleeps). gc_check_write_pending: a read chunk
// waits at the head of the victim's chunks.
qlmError gc_move_data(qlm_mul_drv *drive, gc_t *gc);
void gc_write_idle(qlm_mul_drv *drive, gc_t *gc);
int gc_check_write_pending(gc_t *gc);
// A free write command as the one to fill (GC_WRITE_FULL: none).
qlmError gc_get_new_wr_buffer(qlm_mul_drv *drive, gc_t *gc);
// 1 when a write of `size` bytes may go now (its size is then spent from
// the throttle's GC credit), 0 while the credit is not positive.
xt_u32 gc_w_throttle(qlm_mul_drv *drive, gc_t *gc, xt_u32 size, gc_wr_cmd *pw);
// Completion of a GC write command (its map update follows on the write
// thread, by runs: gc_dce_update).
qlmError gc_write_callback(qlmError status, void *context, xt_u32 index);
// The GC engine's threads sleep until woken.
qlmError gc_write_thread_sleep_and_wakeup(qlm_mul_drv *drive);
qlmError gc_read_thread_sleep_and_wakeup(qlm_mul_drv *drive);
// The engine's stop: completed writes reach the map; once nothing is in
// flight the victim is given back sealed with what was not moved (freed
// when everything was) and the queued blocks are given back. NO_ERROR once
// nothing is left, 1 while commands are in flight or deallocations wait.
qlmError gc_stop(qlm_mul_drv *drive, gc_t *gc, xt_u32 stream);

// The victim's metadata (read thread). gc_init_source_blk takes the next
// candidate as the victim and gathers its valid chunks (gc_init_buffers
// first resets what the previous victim left); NO_ERROR without a candidate.
qlmError gc_init_source_blk(qlm_mul_drv *drive, gc_t *gc);
void gc_init_buffers(qlm_mul_drv *drive, gc_t *gc);
// One read of the map log or CLEN log, and its completion (idx: 1 the map
// log's, 0 the CLEN log's): a failed read holds the engine.
qlmError gc_read_mlog_clen(qlm_mul_drv *drive, gc_t *gc, gc_read_mlog_clen_ctx *req);
qlmError gc_read_mlog_clen_callback(qlmError status, void *context, xt_u32 idx);
// Read the unit of the map log (CLEN log) starting at `base` that the parse
// needs next.
qlmError gc_read_mlog_helper(qlm_mul_drv *drive, gc_t *gc, xt_u64 base);
qlmError gc_read_clen_helper(qlm_mul_drv *drive, gc_t *gc, xt_u64 base);
// The parse of one map-log entry (`read_idx` its index in the log): its
// lengths taken from the CLEN log, then its run checked against the map
// (gc_parse_mlog, with the lengths in local_len_list). GC_PADDING_LBA for
// padding (gc_handle_padding), ERROR_ASSERT for a log that contradicts
// itself or the map.
qlmError gc_parse_mlog_wrapper(qlm_mul_drv *drive, gc_t *gc, const mlog_entry *entry, xt_u32 read_idx,
                               xt_u32 nr_extra_lba);
qlmError gc_parse_mlog(qlm_mul_drv *drive, gc_t *gc, const mlog_entry *entry, xt_u32 read_idx, xt_u8 total_len);
// The lengths of the run of map-log entry `aux_idx`, its first chunk and
// its `extra` followers, taken from the CLEN log into local_len_list: the
// number of CLEN units the copy finished (0 or 1 here, a run being shorter
// than a unit), GC_NONE when they could not be taken (the reason in
// gc->cl.status: ERROR_FOOTER_CORRUPTED past the log's end, else the read's).
xt_u32 gc_parse_get_mentry_clen(qlm_mul_drv *drive, gc_t *gc, xt_u32 extra, xt_u32 aux_idx);
// The CLEN unit a stream holds: its number of lengths and, with `more`, the
// lengths five to a line.
void print_clen_buf(qlm_mul_drv *drive, const gc_meta_stream *clen_buf, xt_u8 more);
qlmError gc_handle_padding(qlm_mul_drv *drive, gc_t *gc, xt_u32 read_idx);
// Order of gathered chunks (gc_chunk) by their place on flash, and the
// exchange of two records of `size` bytes.
int gc_sort_cmp(const void *a, const void *b);
void gc_swap_function(void *a, void *b, int size);
void mentry2rb_mentry(xt_u64 map_entry, rb_mentry *out);
void print_mlogentry(qlm_mul_drv *drive, const mlog_entry *e);

// The victim's reads (read thread). gc_read_assign_buf gives the next
// chunk a buffer and a read request and issues its read: NO_ERROR,
// GC_NO_READ_READY when no chunk is left to read, GC_WRITE_FULL when no
// buffer or request is free, 1 when the device refused for the moment.
qlmError gc_read_assign_buf(qlm_mul_drv *drive, gc_t *gc);
// Submits the read so assigned (results as above).
qlmError gc_issue_read(qlm_mul_drv *drive, gc_t *gc);
// Completion of a chunk read: the chunk is kept when it is the one the map
// named, else left where it is (and reported lost).
qlmError gc_read_callback(qlmError status, void *context, xt_u32 index);
// A free read request (GC_NONE: none) and a free chunk buffer (nullptr:
// none), and a buffer given back; under gc->lock.
xt_u32 get_gc_free_read(qlm_mul_drv *drive, gc_t *gc);
void *gc_get_static_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 *index);
void gc_free_static_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 index, xt_u32 debug_loc);
// 1 when the read side may read no further ahead: every chunk buffer holds
// a chunk not yet written, or every read request is in flight.
int gc_is_max_gather_pending(qlm_mul_drv *drive, gc_t *gc);
// Takes the driver's completions of GC reads (is_read) or writes once.
void _poll_gc_cmd(qlm_mul_drv *drive, xt_u32 is_read);
void print_ccp_header(qlm_mul_drv *drive, const ccp_header *h);
void print_lp_header(qlm_mul_drv *drive, const lp_header *h);

// The map update of one run of a completed GC write: chunks `pos` to
// `pos + len - 1` of the command `cc`, consecutive LBAs from `lba` placed
// back to back in one super block. Each LBA takes its new location only
// while it still maps into the victim `gc_candi`.
qlmError gc_dce_update(qlm_mul_drv *drive, blk_ftl_gc_wr_ctx *cc, xt_u32 pos, xt_u32 len, xt_u64 lba);
// Map-log entries a GC write's runs need: one, and one more for each run
// that crosses a map page (two for a zone end past a short last page).
xt_u16 gc_mlog_split(qlm_mul_drv *drive, const qlm_lba_list *list);

// Whether two chunk ranges on flash share any part: input 1 from
// `input1_start` up to (not including) `input1_end`, input 2 the run
// `input2` with its range. Single chunks overlap only at the same position;
// ranges that only touch, or lie in different super blocks, do not. `lba`
// and `debug` only feed the messages of a debug pass.
xt_u8 is_mentry_range_overlap(qlm_mul_drv *drive, mentry input1_start, mentry input1_end, rb_mentry *input2,
                              mentry input2_start, mentry input2_end, xt_u64 lba, xt_u32 debug);
// The same test on two runs, each range computed from its entry and lengths.
xt_u8 is_mentry_overlap(qlm_mul_drv *drive, rb_mentry *input1, rb_mentry *input2, xt_u64 lba, xt_u32 debug);

// Host writes that find no room: 1 while the engine can still free a super
// block (it runs, holds no read failure, and has a victim on its way or a
// sealed block with released space to take, or a full host block with
// released space waits for its seal).
xt_u32 gc_can_reclaim(qlm_mul_drv *drive);
// 1 while the engine runs and has a victim on its way or a sealed block with
// released space to take.
xt_u32 gc_has_victim(qlm_mul_drv *drive);
// What the engine's next reclaim gives back, in 1024ths of its block: the
// share the victim on its way released before its moves (or the first
// candidate's, or the best sealed block's), 0 when it has none or is not
// running. A victim that releases little more than its own map log's share
// only moves its data into the next block.
xt_u32 gc_reclaim_gain(qlm_mul_drv *drive);
// The least gain a host write short of room waits for (or is paced by).
#define GC_MIN_GAIN 64u
// Sleeps until a victim is deallocated, the engine can no longer reclaim, or
// `timeout_us` passes; 1 when a deallocation happened meanwhile.
xt_u32 gc_wait_for_room(qlm_mul_drv *drive, xt_u64 timeout_us);
// Paces a host write of `bytes` against the victim on its way while the
// drive is short of room: spends the host's share of what the moves
// reclaim. With the share spent (at its floor: 0, or the debt not yet
// repaid) it waits (at most `timeout_us`) for the moves to earn more; the
// moves go out without the throttle's GC credit meanwhile. While no moves
// are on their way (a victim being gathered or given back) the write
// borrows from the share, down to the engine's advance, instead of waiting
// for moves that cannot come yet; past the advance it waits as above.
// Without a victim to reclaim nothing holds the write. 0 when the wait
// ended without the engine earning enough (its moves are held): the write
// goes on.
xt_u32 gc_pace_host_write(qlm_mul_drv *drive, xt_u64 bytes, xt_u64 timeout_us);
// Most the host's share holds (bytes): a paced host may run this far ahead
// of the moves.
#define GC_HOST_SHARE_CAP (256ll * 4120)

// The space figures of super block `blk` that victim selection and GC
// pacing share, in bytes: consumed space U (the table's, else what its
// footer recorded at the seal, else what was counted while it was written),
// released space R (at most U), logical blocks written T (likewise) and
// logical blocks released I.
typedef struct gc_blk_space {
    xt_u64 u, r, t, i;
} gc_blk_space;
gc_blk_space gc_block_space(qlm_mul_drv *drive, xt_u32 blk);

// Victim selection: the sealed user block with the highest share of released
// space (NONE when no block qualifies) and its hand-over to the engine.
xt_u32 gc_find_max_free_blk(qlm_mul_drv *drive);
// The lowest such block (GC_NONE: none); unless `ignore_seq`, only one
// opened no later than just after the cold stream's open block (whose
// sequence number goes to `s_open`, 0 without one).
xt_u32 gc_find_first_valid_candidate(qlm_mul_drv *drive, xt_u64 *s_open, xt_u32 ignore_seq);
// Debug entry of the privileged vendor path: queues `blk` as a victim. Only a
// user block that holds data and is not already a victim is taken
// (ERROR_INVALID_PARAM otherwise, ERROR_CANDIDATE_FULL when the FIFO is full).
qlmError blk_ftl_inject_gc_candidate(qlm_mul_drv *drive, xt_u32 blk);

// Debug prints (none changes state): a map entry, a run, a map-log entry, a
// read request of the engine, the engine's map-log and CLEN units, a write
// command's LBA list (asserts when it is malformed) and the command, a
// block's GC record, a victim's deallocation figures.
void print_mentry(qlm_mul_drv *drive, mentry e);
void print_rb_mentry(qlm_mul_drv *drive, const rb_mentry *r);
void gc_print_read(qlm_mul_drv *drive, gc_t *gc, xt_u32 read_idx);
void blk_ftl_gc_print_mlog_loc(void *drive, xt_u32 buf_idx, xt_u32 entry_idx);
void blk_ftl_gc_print_clen_loc(void *drive, xt_u32 buf_idx, xt_u32 byte_idx);
void gc_print_lba_list(qlm_mul_drv *drive, const qlm_lba_list *list);
void gc_write_t_print(qlm_mul_drv *drive, const gc_wr_cmd *pw);
void gc_param_print(qlm_mul_drv *drive, xt_u32 blk);
void gc_deallocate_print(qlm_mul_drv *drive, gc_t *gc, xt_u32 blk);

// The driver's map check after a move: 1 (and an assert) when an LBA still
// maps into super block `blk`, 0 when none does.
xt_u32 gc_verify_l2p(qlm_mul_drv *drive, xt_u32 blk);

// Idle-GC threshold: set by the driver; raised to the card's free-block
// FIFO size + 18 once the start-up is done (not in fast-cycle mode).
void gc_set_idle_gc_threshold(qlm_mul_drv *drive, xt_u32 val);
void gc_update_idle_gc_threshold(qlm_mul_drv *drive);
void enable_gc_distribution_check(qlm_mul_drv *drive, xt_u32 val);
// Releases both GC threads from their init state at the end of the start.
qlmError gc_rebuild_mem_id_picking(qlm_mul_drv *drive);
GC_STATE_E get_blk_ftl_gc_write_stage(qlm_mul_drv *drive);
GC_STATE_E get_blk_ftl_gc_read_stage(qlm_mul_drv *drive);
// The driver's hold of the lock of write command `idx` (one lock guards all).
void gc_lock_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 idx, xt_u32 debug_loc, unsigned long *flags);
void gc_unlock_buffer(qlm_mul_drv *drive, gc_t *gc, xt_u32 idx, xt_u32 debug_loc, unsigned long *flags);
// Debug hook of the driver: 50 wakes the error handler, 1 logs the host's
// write count once it reaches 100.
qlmError gc_fake_write_prepare(qlm_mul_drv *drive, int flag);

// Statistics: bytes read, read valid and written since the last reset; the
// outstanding work; the GC and wear-levelling bandwidth into the driver's
// monitor record.
void gc_reset_statistics(qlm_mul_drv *drive, gc_t *gc);
void gc_perf_debug(qlm_mul_drv *drive);
void gc_perf_iops(qlm_mul_drv *drive);
void gc_ftl_perf_update(qlm_mul_drv *drive, ftl_moniter_t *mon);
