// Open-block scan of the start-up: the user blocks that were open when the
// drive stopped have no map log on flash, so the scan rebuilds each block's
// map log from its chunk headers (one b2n map-log buffer after another, in
// the layout the metadata flusher writes), keeps the block's footer counts,
// and tells the device layer how far the block's map log and data reach.
//
// Order of use on the rebuild thread:
//   open_blk_scan_init -> open_blk_scan_queue (each open user block, with
//   its stream and open sequence) -> determine_open_blk -> scan_open_user_blks
//   -> open_blk_scan_wait -> (replay: open_blk_scan_replay) -> open_blk_scan_free.
#pragma once

#include "blk_meta.h"
#include "hdr_abstr.h"

#define OBS_USER_STREAMS 3u
#define OBS_ML_UPDT 7u                  // map-log update records, one per stream
#define OBS_MAX_OPEN_PER_STREAM 8u      // open blocks the start-up queues per stream
#define OBS_MAX_BLOCKS (OBS_USER_STREAMS * OBS_MAX_OPEN_PER_STREAM)
#define B2N_MLOG_ENTRIES 4096u          // 64 KiB of map-log entries
#define B2N_MLOG_CLEN_BYTES 4096u
#define OBS_THREAD_POLLS 1800000u       // ms a scan waits for its read or parse thread
#define OBS_STOP_POLLS 60000u           // ms the free waits for a stream thread the start never joined

// One b2n map-log buffer: the entries of the runs that begin in its first
// unit and their CLEN bytes.
typedef struct qlm_b2n_mlog {
    mlog_entry *m_buf;
    xt_u8 *c_buf;
    xt_u32 sid;
    xt_u32 idx;         // unit where the buffer starts
    xt_u32 mlog_off;    // index of the last entry written (the count once handed over)
    xt_u32 clen_off;    // CLEN bytes written
} qlm_b2n_mlog;

// The map log rebuilt for one block, as handed over buffer by buffer: the
// block's map log and CLEN log in write order.
typedef struct obs_blk_log {
    mlog_entry *ml;
    xt_u32 ml_cnt, ml_cap;
    xt_u8 *cl;
    xt_u32 cl_cnt, cl_cap;
    xt_u32 buffers;     // buffers handed over
} obs_blk_log;

// Scan state of one open block.
typedef struct open_blk_scan_ctx {
    qlm_mul_drv *drive;
    xt_u32 sid;
    xt_u32 stream;
    xt_u32 seq;                 // open sequence number (replay order)
    xt_u32 b2n_combine;         // the current buffer continues into the next unit
    xt_u32 atomic_write_flag;   // bit 58 of the last chunk parsed
    xt_u32 pad_mlog_entry;      // a padded entry ended the current buffer's data
    xt_u32 last_aw;             // aw bit of the last chunk walked in the current unit
    qlm_atomic_t total_b2n;
    qlm_b2n_mlog *b2n_mlog;
    rb_mentry *rbmentry;        // 256 bytes: the current run's entry and lengths
    header_absrt_ctx hdr_absrt_ctx;
    header_parse_ctx hdr_parse_ctx;
    qlm_footer_t footer;        // the block's footer record: sizes and padding counts
    obs_blk_log log;
    qlmError result;
    xt_u32 from_fr_cache;       // restored from the fast-recovery cache, not scanned
} open_blk_scan_ctx;

typedef struct open_blk_scan_s {
    // Open blocks the start-up block table found, per stream, and the blocks
    // taken for the scan (in stream order, each stream's in sequence order).
    struct {
        xt_u32 sid, seq;
    } queued[OBS_ML_UPDT][OBS_MAX_OPEN_PER_STREAM];
    xt_u32 queued_cnt[OBS_ML_UPDT];
    open_blk_scan_ctx *ctx[OBS_MAX_BLOCKS];
    xt_u32 ctx_cnt;
    // One scan thread per user stream: its blocks one after another.
    qlm_blk_ftl_thread thrd[OBS_USER_STREAMS];
    open_blk_ml_update ml_updt[OBS_ML_UPDT];
} open_blk_scan_s;

qlmError open_blk_scan_init(qlm_mul_drv *drive);
// An open user block found by the start-up block table: ERROR_INVALID_PARAM
// for a stream that is not a user stream or a stream with eight queued.
qlmError open_blk_scan_queue(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid, xt_u32 seq);
qlmError determine_open_blk(qlm_mul_drv *drive);
qlmError scan_open_user_blks(qlm_mul_drv *drive);
// Joins the scan threads (at most `polls` ms each): 0 when every block was
// rebuilt, else the first failure.
qlmError open_blk_scan_wait(qlm_mul_drv *drive, xt_u32 polls);
// Every rebuilt (LBA, map entry) pair, one per logical block, padded entries
// left out, block by block in ascending open sequence: applying them in
// this order leaves the newest location of each LBA.
typedef void (*obs_replay_fn)(void *arg, xt_u32 sid, xt_u64 lba, mentry e);
qlmError open_blk_scan_replay(qlm_mul_drv *drive, obs_replay_fn fn, void *arg);
// The scan state of a block, or null.
open_blk_scan_ctx *open_blk_scan_find(qlm_mul_drv *drive, xt_u32 sid);
// Frees the scan (nothing without one); a stream thread still running is
// joined first.
void open_blk_scan_free(qlm_mul_drv *drive);
void dump_gsd_pf_variables(qlm_mul_drv *drive);

qlm_b2n_mlog *alloc_b2n_mlog(qlm_mul_drv *drive);
void free_b2n_mlog(qlm_mul_drv *drive, qlm_b2n_mlog *m);
// Appends a length to a run's record: at the position of its count, count + 1.
void add_clen(qlm_mul_drv *drive, rb_mentry *rbmentry, xt_u8 clen);
void mentry_print(qlm_mul_drv *drive, const mentry *e);

// The map-log rebuild of one unit (parse operation SCAN_AND_REBUILD).
qlmError parse_headr_abstrcn_buff(header_parse_ctx *p, const hdr_parse_unit *u);
