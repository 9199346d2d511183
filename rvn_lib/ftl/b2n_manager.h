// Buffer-to-NAND manager: the thread "tpx_b2n_mgr%d" that programs each
// stream's buffered data into its open superblock, the per-stream state
// machines it steps, the active blocks of the streams, the map-log streams
// and the program and flush commands.
#pragma once

#include "fifo.h"
#include "osal.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct block_ctrl;
struct rvn_app_cmd_new;

struct rvn_controller;
struct qlm_active_blk;

#define B2N_NUM_STREAMS 8
#define B2N_MLOG_REBUILD_STREAMS 3
#define B2N_RING 8
#define B2N_NO_WID 0xFFFF
#define B2N_ML_FIFO_SIZE 8
// A 4 KiB unit on NAND.
#define B2N_UNIT_BYTES 4120u
// Programs a data stream may have in flight before the hold-back rule looks
// at the booked space, and that space (800 units) in bytes.
#define B2N_HOLD_OTD 128
#define B2N_HOLD_BYTES 3296000ull
#define B2N_HOLD_UNITS 800

// Stream states.
enum {
    B2N_IDLE = 0,        // block init
    B2N_CHECK = 1,
    B2N_SUBMIT = 2,
    B2N_ML_PADDING = 4,
    B2N_NEVER = 6,
    B2N_SHUTDOWN = 7,
    B2N_WAIT_ML = 8,
    B2N_STOPPED = 9,
    B2N_STANDBY = 10,
};

// Buffer-to-NAND state of one stream.
typedef struct b2n_cmd_ctx {
    qlm_atomic64_t s_app_cmd;  // 4 KiB units written on a data stream
    xt_u64 padding_pba;        // map-log padding complete at this PBA
    qlm_atomic_t ml_flag;      // last map-log write of the block seen
    qlm_atomic_t supd_mpl_cnt; // filled blocks whose last map-log write has not completed
    xt_u16 active_wid;         // ring index, B2N_NO_WID before the first block
    xt_u16 ml_blkid;           // superblock of the current ring entry
    xt_u16 block_idx[B2N_RING];        // active-block slots, 0xFFFF empty
    xt_u16 block_act_flag[B2N_RING];
    xt_u16 qid;                // buffer-to-NAND queue
    xt_u16 padding_flg;
    xt_u16 padding_prg_cnt;
    xt_u16 status;
    xt_u32 padding_wr_cnt;
    xt_u8 b2n_susp_prev;       // low nibble b2n_susp, high nibble b2n_prev_stats
    xt_u8 b2n_start;           // the next unit begins a parity group
    xt_u16 err_blkid;
    xt_u8 smt_start;
    xt_u64 smt_start_time;
    xt_u8 se_stop;
    // Unit the driver's submit hook accepted but the card refused: its
    // retry is not announced again (0: none; superblock 0 holds no data
    // stream unit).
    xt_u64 announced_pba;
    // The last part of the stream the card placed since the thread started,
    // and the last data unit whose program completed (0: none yet): the
    // card places and programs a stream in program order. Kept for the
    // system stream only; stored and loaded whole (b2n_placed,
    // b2n_prog_done).
    xt_u64 placed_pba;
    xt_u64 prog_done_pba;
} b2n_cmd_ctx;

// A stream's status is stepped by the buffer-to-NAND thread and read (or
// parked) by others: the room check of the writers, the park of a stop or
// secure erase. It is loaded and stored whole, here.
static inline xt_u16 b2n_status(const b2n_cmd_ctx *c) { return __atomic_load_n(&c->status, __ATOMIC_ACQUIRE); }
static inline void b2n_set_status(b2n_cmd_ctx *c, xt_u16 st) { __atomic_store_n(&c->status, st, __ATOMIC_RELEASE); }

// The padding left on a stream (programs, 4 KiB writes) and the stop mark of
// a secure erase: the stop of internal writes sets the mark and polls the
// counts down to zero from a management thread while the buffer-to-NAND
// thread steps them. Each is loaded and stored whole, here.
static inline xt_u16 b2n_pad_prg(const b2n_cmd_ctx *c) { return __atomic_load_n(&c->padding_prg_cnt, __ATOMIC_ACQUIRE); }
static inline void b2n_set_pad_prg(b2n_cmd_ctx *c, xt_u16 v) { __atomic_store_n(&c->padding_prg_cnt, v, __ATOMIC_RELEASE); }
static inline xt_u32 b2n_pad_wr(const b2n_cmd_ctx *c) { return __atomic_load_n(&c->padding_wr_cnt, __ATOMIC_ACQUIRE); }
static inline void b2n_set_pad_wr(b2n_cmd_ctx *c, xt_u32 v) { __atomic_store_n(&c->padding_wr_cnt, v, __ATOMIC_RELEASE); }
static inline xt_u64 b2n_placed(const b2n_cmd_ctx *c) { return __atomic_load_n(&c->placed_pba, __ATOMIC_ACQUIRE); }
static inline xt_u64 b2n_prog_done(const b2n_cmd_ctx *c) { return __atomic_load_n(&c->prog_done_pba, __ATOMIC_ACQUIRE); }
static inline xt_u8 b2n_se_stop(const b2n_cmd_ctx *c) { return __atomic_load_n(&c->se_stop, __ATOMIC_ACQUIRE); }
static inline void b2n_set_se_stop(b2n_cmd_ctx *c, xt_u8 v) { __atomic_store_n(&c->se_stop, v, __ATOMIC_RELEASE); }

typedef struct b2n_secure_erase_ctx {
    xt_u64 st_pba;
    xt_u64 end_pba;
    xt_u32 padding_len;
} b2n_secure_erase_ctx;

// A superblock a data stream (0-2) switched away from while units it had
// booked there were still unfilled: the card fills and programs those only
// as more of the stream's data arrives.
typedef struct b2n_left_blk {
    xt_u16 slot;        // active-block slot, 0xFFFF: none
    xt_u16 blk_id;
    xt_u32 outstanding; // its programs outstanding at the last look
    xt_u64 last_pba;    // the last unit the stream posted in it
    xt_u64 placed;      // its completed data bytes at the last look
    xt_u64 since_us;    // when either last changed
} b2n_left_blk;

// Left blocks a data stream can have waiting at once: no more than the map
// logs it may have pending (the stream waits for them beyond that), with
// room to spare.
#define B2N_LEFT_BLKS 8

// A data stream's left blocks, oldest first.
typedef struct b2n_left_blks {
    xt_u32 n;
    b2n_left_blk blk[B2N_LEFT_BLKS];
} b2n_left_blks;

typedef struct b2n_manager_s {
    struct rvn_controller *ccp;
    FIFO active_blk_Fifo[B2N_NUM_STREAMS];
    FIFO_TYPE active_blk_FifoArray[B2N_NUM_STREAMS][B2N_ML_FIFO_SIZE];
    b2n_cmd_ctx act_b2n_list[B2N_NUM_STREAMS];
    qlm_atomic_t total_act_wid;
    qlm_wait_queue_head_t thread_wait_queue;
    qlm_wait_queue_head_t buf2nand_thread_wait;  // start handshake with the creator
    // Woken by every completed program of the system stream (prog_done_pba).
    qlm_wait_queue_head_t sys_prog_wait;
    qlm_spinlock_t wid_list_mutex;
    qlm_blk_ftl_thread buf2nand_mgr_thread;
    xt_u32 parity_b2n_flag[B2N_NUM_STREAMS];
    qlm_atomic_t pf_malog_cal_ready[B2N_NUM_STREAMS];
    open_blk_ml_update ml_update[B2N_NUM_STREAMS];
    b2n_secure_erase_ctx b2n_se_ctx[B2N_NUM_STREAMS];
    xt_u8 pf_b2n_wait[B2N_MLOG_REBUILD_STREAMS];
    xt_u64 entry_point_time[B2N_NUM_STREAMS];
    xt_u64 entry_case0_time[B2N_NUM_STREAMS];
    xt_u64 entry_case1_time[B2N_NUM_STREAMS];
    xt_u64 entry_case2_time[B2N_NUM_STREAMS];
    xt_u64 entry_case3_time[B2N_NUM_STREAMS];
    xt_u64 b2n_submit_time[B2N_NUM_STREAMS];
    xt_u64 b2n_exit_time[B2N_NUM_STREAMS];
    xt_u64 time_us;
    xt_u64 cur_us;
    xt_u32 padding_flag;       // bit n: stream n pads its map-log block (read and changed whole)
    xt_u16 b2n_step[B2N_NUM_STREAMS];
    xt_u8 se_padding_fail[B2N_NUM_STREAMS];
    xt_u32 se_pad_passes[B2N_NUM_STREAMS];  // passes without an accepted drain padding
    xt_u8 max_otd_mplog_blk[B2N_NUM_STREAMS];
    qlm_atomic_t act_maplog_blk;  // 0xFFFF none
    xt_u16 next_maplog_blk;       // 0xFFFF none
    xt_u8 pre_w_flag;
    xt_u8 die_rd_wd;
    xt_u32 pre_w_cnt;
    xt_u64 prev_w_cmpl;
    xt_u64 pre_cktime_us;
    xt_u32 mlog_rebuild_blk[B2N_NUM_STREAMS];
    // Work seen since the thread last looked; the thread sleeps while it is
    // clear and nothing it can do has changed.
    qlm_atomic_t kick;
    // Streams (bit n) another thread has taken over: a pass leaves them
    // alone, so the state that thread gives them stays until it hands them
    // back.
    qlm_atomic_t parked_streams;
    // Passes begun plus passes ended: odd while the thread is inside one.
    qlm_atomic_t pass_seq;
    // Bytes stream 0 may still take before the thread has more to do for
    // it: set at the end of each pass while the stream holds its programs
    // booked far enough ahead, 0 otherwise; each stream-0 write takes its
    // share, and only a write that finds too little left wakes the thread.
    qlm_atomic64_t s0_slack;
    // A stream that stops after a switch would keep its left blocks' last
    // units, and so their map logs and seals, waiting for good: once a block
    // has seen no progress for a while those units are padded. Every block
    // the stream left is kept until then, not only the last one: a stream
    // that leaves blocks in quick succession and then stops has more than
    // one waiting, and its map-log stream takes them in the order they were
    // left.
    b2n_left_blks left_blk[3];
} b2n_manager_s;

void b2n_waitque_init(b2n_manager_s *b2n);
// Body of the thread "tpx_b2n_mgr%d"; data = the drive's controller.
int buf2nand_cmd_manager(void *data);
void init_b2n_manager(b2n_manager_s *b2n);
// Wakes the thread: a program completed, a write arrived, a block changed.
void b2n_wake(b2n_manager_s *b2n);
// A part of the system stream was placed at `pba` (its completion).
void b2n_sys_note_placed(b2n_manager_s *b2n, xt_u64 pba);
// A stream-0 write of `lbas` blocks taken: wakes the thread unless the
// stream's programs booked ahead leave room for it (s0_slack).
void b2n_wake_for_s0_write(b2n_manager_s *b2n, xt_u32 lbas);

// Write-stall check, once per pass of the thread with the pass's time_us:
// while the drive runs, writes outstanding at two checks a window of 2^20 us
// apart with no write completed in between lower the card's reads per die
// to 1 (die_rd_wd); the first pass in the next window of 2^16 us sets them
// back to 3.
void read_blk_wr_checker(b2n_manager_s *b2n);

// One pass over the streams; 1 when any stream made progress.
xt_u8 b2n_submit_task(b2n_manager_s *b2n);
void b2n_blk_init(b2n_manager_s *b2n, xt_u16 stream);
// Whether the stream's open block keeps its buffered units back from their
// program for now: spare_b2n_check is the buffer-to-NAND thread's own (it
// leaves its step marks), b2n_spare_held the same answer for any other
// thread.
xt_u8 spare_b2n_check(b2n_manager_s *b2n, xt_u16 stream);
xt_u8 b2n_spare_held(b2n_manager_s *b2n, xt_u16 stream);
void suspend_b2n(b2n_manager_s *b2n);
// Program-suspend toggle of the map-log streams, at the init of a map-log
// block and at the end of its padding: the drive's high-priority read mode
// stays on while map-log blocks are open (count in the multi-queue
// context's susp_padding_flag), and goes back to what it was before the
// first one opened (ccp->hp_rd_history). Nothing while the block FTL's
// throttle marks a host that only writes (susp_pure_write).
void susp_toggle_start(b2n_manager_s *b2n, xt_u16 stream);
void susp_toggle_finish(b2n_manager_s *b2n, xt_u16 stream);
// Fills a program (buffer-to-NAND) command slot for the unit at `pba`:
// the NVMe part (program planes `bd_pl`, page kind, parity mode) and the
// control part (stream, active-block slot `blk_idx`, `n` units). The unit
// index in the slot's series is the caller's.
void b2n_fill_program_cmd(struct block_ctrl *bcp, struct rvn_app_cmd_new *slot, xt_u16 fid, xt_u64 pba, xt_u8 bd_pl,
                          xt_u8 kind, xt_u16 stream, xt_u8 parity_mode, xt_u16 blk_idx, xt_u32 n);
// Takes the streams of `mask` (bit n = stream n) away from the thread and
// puts them in state `st`. Returns once no pass that could still step them
// is running: from then on the thread neither changes their state nor posts
// a program or flush for them, until b2n_release_streams.
void b2n_park_streams(b2n_manager_s *b2n, xt_u32 mask, xt_u16 st);
// Hands parked streams back to the thread in state `st`.
void b2n_release_streams(b2n_manager_s *b2n, xt_u32 mask, xt_u16 st);

// Queue predicates.
xt_u8 is_rwcmdq_empty(b2n_manager_s *b2n, xt_u16 stream, xt_u16 op_code);
xt_u8 all_nvmeq_empty(b2n_manager_s *b2n);
xt_u8 cmp_b2nq_empty(b2n_manager_s *b2n, xt_u8 stream);
xt_u8 all_cmp_b2nq_empty(b2n_manager_s *b2n);
xt_u8 cmp_wrq_empty(b2n_manager_s *b2n, xt_u8 stream);

// Active blocks, spare checks and block switch.
struct qlm_active_blk *get_act_blk(b2n_manager_s *b2n, xt_u8 stream, xt_u16 blk_id, xt_u8 act_flag);
xt_u32 rvn_get_act_blk(xt_u8 drive, xt_u16 stream);
xt_u16 get_lst_open_blk_id(b2n_manager_s *b2n, xt_u8 stream, xt_u8 indx_flag);
xt_u8 empty_open_fifo(b2n_manager_s *b2n, xt_u16 stream);
xt_u8 act_blk_full(b2n_manager_s *b2n, xt_u16 stream);
xt_u8 last_meta_log_pg(b2n_manager_s *b2n, xt_u8 stream);
xt_u8 spare_check(b2n_manager_s *b2n, xt_u8 stream);
xt_u8 blk_switch_check(b2n_manager_s *b2n, xt_u16 stream);
void check_ml_padding(b2n_manager_s *b2n, xt_u8 stream);
void update_padding_size(b2n_manager_s *b2n, xt_u8 stream, xt_u16 blk_id, xt_u64 padding_len, xt_u32 hd_off);

// Map-log streams and counting.
xt_u8 is_mlog_stream(b2n_manager_s *b2n, xt_u32 stream);
void inc_app_wr_num(b2n_manager_s *b2n, xt_u8 stream, xt_u16 len);
void inc_ml_cnt(b2n_manager_s *b2n, xt_u8 stream, xt_u16 len);
qlmError last_ml_write(b2n_manager_s *b2n, xt_u8 stream);
// Whether map-log stream `stream` takes no more of the map log of the block
// in slot `a`: its last map-log write came (the stream pads the block behind
// it, and only that padding still finds room), or the block was sealed or
// its slot closed. A unit written after that would never be programmed.
xt_u8 ml_blk_closed(b2n_manager_s *b2n, xt_u8 stream, const struct qlm_active_blk *a);
xt_u8 maplog_update_ready(b2n_manager_s *b2n, xt_u8 stream);
// Index of the write unit that holds pba within its superblock.
xt_u32 rvn_cur_valid_b2n(xt_u8 drive, xt_u64 pba);
void pf_data_movement_update_stream(xt_u32 drive, xt_u32 first_stream);
void pf_maplog_update(xt_u32 drive, void *rec);
// Sequence ids for the active-block slots of streams 0-5 that have none,
// above the largest one found; the block manager's seq_num follows them.
void scan_act_blk_seq(block_ctrl *bcp);
void print_act_blk(b2n_manager_s *b2n);
// One slot of the active-block list as one row of the listing.
void act_sblock_print_line(struct rvn_controller *ccp, void *log_file, xt_u32 index, const struct qlm_active_blk *a);
// Parity mode of the unit at pba (1 start of a parity group, 2 inside it, 3
// its parity unit), kept across calls in the superblock's parity_start_flag.
xt_u8 parity_mode_check(const struct block_ctrl *bcp, struct BLOCK_PARAM *bp, xt_u64 pba);

// Program and flush commands.
qlmError buf2nand_submit(b2n_manager_s *b2n, xt_u16 stream);
xt_u8 data_stream_flush(b2n_manager_s *b2n, xt_u8 stream, xt_u64 ppba, xt_u64 fpba);
xt_u8 padding_append(b2n_manager_s *b2n, xt_u8 stream, xt_u8 abort_b2n);
// Program kind of a page (0 one page, 2 two pages, 1 or 255 three pages on
// NAND type 5) and the good 4 KiB units of a die page under a bad-plane mask.
xt_u8 b2n_page_kind(const struct block_ctrl *bcp, xt_u32 page, xt_u8 stream);
xt_u32 b2n_good_units(const struct block_ctrl *bcp, xt_u8 mask);
