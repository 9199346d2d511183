// Map-page persistence: the per-drive map-page manager (its parameters, its
// flush lists and credits, its memory) and its worker threads, their sleep
// and wake-up, the orderly stop that leaves no map page dirty and the
// teardown.
#pragma once

#include "l2p_mpage.h"

#define MPAGE_NAME_LEN 32
#define MPAGE_MAX_PG_IN_THRD 16u
#define MPAGE_MEM_TABLE_SIZE 1024u
#define MPAGE_NO_SBID 0xFFFFFFFFu
#define MPAGE_FULL_SPEED_FLUSH 524288000ull   // bytes a second
#define MPAGE_CREDIT_CAP 1500
#define MPAGE_NEED_FORCED_FLUSH 19
#define GSD_EXIT 12
#define FM_NEED_EXIT_THREAD 7

enum MPAGE_INIT_STATE_S {
    MP_INIT_START = 0,
    MP_INIT_BIT_MAP_DONE = 1,
    MP_INIT_VALID_BIT_MAP = 2,
    MP_INIT_DONE = 3,
};

enum MPAGE_GC_STATE_S {
    MP_GC_DEALLOC_MAX_FREE = 0,
    MP_GC_FIND_MAX_FREE_SBID = 1,
    MP_GC_RD_ALL_SUMRY = 2,
    MP_GC_RD_VALID_DATA = 3,
    MP_GC_REMOVE_FROM_MPAGE_FLUSH_LL = 4,
    MP_GC_ADD_FLUSH_LL = 5,
    MP_GC_CLEAN_UP_MPAGE_LL = 6,
    MP_GC_WRITE_CHUNK = 7,
    MP_GC_LL_IS_EMPTY = 8,
};

enum MPAGE_WORKER_STATE_S { WORKER_INIT = 0, WORKER_IDLE = 1, WORKER_DONE = 2 };

enum MPAGE_FLS_STATE_E {
    MP_REMOVE_SBID = 0,
    MP_GET_FLS_LL = 1,
    MP_GET_PFLS = 2,
    MP_SLEEPING = 3,
    MP_WAKEUP = 4,
    MP_FLUSHING_LOOP = 5,
    MP_THROTTLE_SLEEP = 6,
    MP_THROTTLE_SLEEP2 = 7,
    MP_ISSUE_FLUSH = 8,
    MP_ISSUE_FLUSH_PENDING = 9,
    MP_GENERIC1 = 10,
    MP_GENERIC2 = 11,
    MP_FLS_DUMMY = 12,
    MP_WAIT_MP_GC_DONE = 13,
    MP_WAIT_MP_DONE = 14,
};

enum MPAGE_FLUSH_TYPE_E {
    MPAGE_FLUSH = 0,
    MPAGE_GC_FLUSH = 1,
    MPAGE_GC_FORCED_FLUSH = 2,
    MPAGE_TRIM_RANGE_FLUSH = 3,
};

// One flush list: the changed map pages of one user super block.
typedef struct mpage_ll_t {
    xt_u32 sbid;                  // 0: slot free
    xt_u32 offset;
    xt_u32 open_sequence_number;  // 0: the block's own
    qlm_atomic64_t total_add;     // pages queued
    qlm_atomic64_t total_pending; // pages taken for writing
    qlm_atomic64_t total_done;    // pages written or gone otherwise
    qlm_atomic64_t tot_don_trim;
    qlm_atomic64_t tot_don_mp_gc;
    qlm_atomic64_t tot_don_mp;
    xt_u32 ll_region;             // pages a credit pays for; 0: not yet set
    qlm_list_head llh;
} mpage_ll_t;

// The parameters of a capacity.
typedef struct mpage_params {
    xt_u8 block_unit;
    xt_u8 mpage_flush_trigger;
    xt_u8 mpage_gc_on_flush_trigger;
    xt_u8 max_mpage_seq_gap;      // flush lists
    xt_u8 mpage_stop_throt;
    xt_u32 max_seq_gap;
} mpage_params;

typedef struct s_ll_node {
    struct s_ll_node *pnext;
} s_ll_node;

// The page-in queue: requests queued, reads submitted, pages installed and
// reads that installed nothing.
typedef struct mpage_sll_t {
    qlm_atomic64_t total_add;
    qlm_atomic64_t total_pending;
    qlm_atomic64_t total_done;
    qlm_atomic64_t total_failed;
    s_ll_node *pcsllh;   // tail of a circular list (its pnext is the head); null when empty
} mpage_sll_t;

struct mpage_worker_ctx_t;
typedef int (*mpage_wake_cond_fn)(struct mpage_worker_ctx_t *w);

typedef struct mpage_worker_ctx_t {
    char thrd_name[MPAGE_NAME_LEN];
    qlm_mul_drv *qlm_mdrv;
    xt_u32 worker_id;
    xt_u32 is_thrd_attached_to_cpu;
    qlm_atomic_t worker_state;
    qlm_blk_ftl_thread *thread;
    qlm_wait_queue_head_t thread_wait;
    qlm_atomic_t need_wake_up;
    qlm_atomic_t is_sleeping;
    rvn_callback_t main_func;
    void *main_cntx;
    rvn_callback_t startup_func;
    void *startup_cntx;
    mpage_wake_cond_fn cond;
} mpage_worker_ctx_t;

typedef struct mpage_mgr_t {
    // Flush trigger, workers and stop control.
    qlm_atomic_t mpg_fls_trig;
    xt_u32 flush_thrd_index, dist_lookup_update_thrd_index, rd_thrd_index, gc_thrd_index;
    mpage_worker_ctx_t *thread_ctx;
    xt_u32 total_thrd;
    qlm_atomic_t stop_thrd;
    qlm_atomic_t force_fls_ost;
    qlm_atomic_t to_print;
    xt_u32 tot_par_thrd;
    xt_u32 enable_dump_stack;
    qlm_atomic_t fls_state;
    xt_u32 enable_verify_mpage_flush;
    qlm_mutex_t fls_lock;          // map-page writes, from stamping to the summary entries
    qlm_atomic_t is_gsd;
    qlm_atomic_t is_printing;
    // Flush lists.
    mpage_ll_t *pflush;
    mpage_ll_t *prev_pflush;
    xt_u32 flush_index;
    xt_u32 flush_count;
    qlm_atomic_t is_idle_traffic;
    qlm_atomic64_t active_wr_usec;
    // Lifecycle and pending counts.
    xt_u32 init_state;             // MPAGE_INIT_STATE_S
    qlm_wait_queue_head_t init_wait;  // start-up helpers wait here for init_state
    qlm_atomic_t tot_pend_sbid;
    qlm_atomic_t tot_pend_rd;
    qlm_atomic_t tot_pend_wr;
    qlm_atomic64_t smt_time;
    xt_u64 smt_ivl;
    qlm_spinlock_t ll_lock;        // every flush list, the slot array, pflush
    mpage_ll_t *flush;             // drive->max_mpage_seq_gap lists
    xt_u32 *force_flush;
    qlm_atomic_t dealloc_wait;     // a GC victim waits for forced lists: they are written without credits
    qlm_atomic_t enable_sumry_print;
    // Map-page GC: the victim and the pages waiting to leave it (gc_flush),
    // the victim's summaries read and waiting (gc_sumry), its next summary
    // and the first unit that summary describes.
    xt_u32 gc_state;               // MPAGE_GC_STATE_S, a record of the step
    qlm_spinlock_t gc_bm_lock;     // every valid-unit bitmap and the block counters changed with it
    mpage_ll_t gc_flush;
    mpage_ll_t gc_sumry;
    xt_u32 start_offset;
    xt_u64 start_gc_time;
    xt_u32 gc_rd_all_sumry_issued;
    xt_u32 gc_exit_done;
    // System blocks ended so far, and 1 + that count when the GC last found
    // nothing to collect (0: it has not): it sleeps while they match.
    qlm_atomic_t gc_seal_seq;
    qlm_atomic_t gc_no_victim;
    qlm_atomic_t gc_dealloc_cnt;   // system blocks the GC gave back
    // The bitmap buffers: `max_total_buffer` of `words_per_buff` 64-bit
    // words (one bit a 2 KiB unit of a system block, 1 invalid), their
    // free indices a stack under gc_buff_lock.
    qlm_spinlock_t gc_buff_lock;
    xt_u32 words_per_buff;
    xt_u64 **pppbuff;
    xt_u32 *free_buf_idx;
    xt_u32 free_buf_cnt;
    xt_u32 max_total_buffer;
    qlm_atomic_t gc_fls_credit;
    qlm_atomic_t tot_gc_pend_wr;
    qlm_atomic_t total_smid;
    xt_u32 max_smid;  // changed by a capacity change while the workers read it: whole
    xt_u32 gc_init_done;
    qlm_atomic_t tot_pend_gc_rd;
    xt_u64 mgc_throttle_time;
    xt_u64 mgc_proc_time;
    xt_u64 mgc_sche_time;
    qlm_spinlock_t pg_in_lock;     // page_in_ll's list
    mpage_sll_t page_in_ll;
    qlm_wait_queue_head_t pg_in_wait;  // page-in completions wake the waits
    void **ppmpage_lookup;
    void **ppmpage_update;
    // Flush credits.
    qlm_spinlock_t crd_lock;       // user blocks' append point and committed count
    xt_u32 tot_region;
    xt_u32 page_per_regi;
    qlm_atomic_t fls_credit;
    xt_u32 mpage_per_4msec;
    qlm_atomic_t tot_mpage_done_per_sec;
    xt_u32 tot_usr_page;
    qlm_atomic_t en_update_crd;
    qlm_atomic_t system_wr_cnt;
    qlm_atomic_t tot_mpage_done_ps_hot;
    qlm_atomic_t tot_mpage_done_ps_cold;
    qlm_atomic_t tot_mpage_add;
    qlm_atomic_t mpage_add_intv;
    qlm_atomic_t tot_mpage_done;
    qlm_atomic_t tot_gc_mpage_add;
    qlm_atomic_t tot_gc_mpage_done;
    qlm_atomic_t tot_crd_add;
    qlm_atomic_t tot_crd_done;
    qlm_atomic_t four_ms_cnt;
    qlm_atomic_t tot_usec_fls_del;
    // Trim-range journal.
    qlm_atomic_t is_trim_rebuild;
    qlm_atomic_t trim_cnt;
    qlm_atomic_t trim_per_sec;
    // While the trim-range share of a block's valid count is recounted: the
    // GC worker keeps still, and its summary reads are counted, not queued.
    qlm_atomic_t is_valid_trim_range_count;
    qlm_atomic_t last_dirty_sbid;  // the user block whose list last took a page
    // Rebuild and statistics.
    mpage_ll_t rebui_fls;
    xt_u32 mpage_rebuild_done;
    qlm_atomic_t rebuild_flushed;  // 1 once the flush worker's start-up wrote rebui_fls
    qlm_atomic_t gc_print_lev;
    qlm_atomic_t mp_print_lev;
    xt_u64 mpage_per_drive;
    // Parameters.
    xt_u8 block_unit;
    xt_u8 mpage_flush_trigger;
    xt_u8 mpage_gc_on_flush_trigger;
    xt_u8 mpage_stop_throt;
    xt_u32 max_seq_gap;
    xt_u64 max_mpage_size_per_blk;
    xt_u64 full_speed_flush_size_per_sec;
    qlm_atomic64_t gsd_start_time;
    // The orderly stop's drain gives up after this long without progress
    // (MPAGE_STOP_IDLE_US; tests shorten it).
    xt_u64 stop_idle_us;
    // The 4 KiB dummy page (filled with 0x5B).
    void *dr_buff;
    // Data retention of the open system block: the block and append point
    // last seen, the ticks counted, the dummy writes still to make, and
    // the vendor switch that asks for 200 of them a request.
    xt_u32 dr_open_blk;
    xt_u32 dr_prev_append_point;
    xt_u32 dr_four_ms_cnt;
    qlm_atomic_t tot_dum_fls;
    qlm_atomic_t vu_gc_padding;
    // Set while the map is above its resident limit with no clean page to
    // move out: the flush worker then writes every list, as for a forced
    // flush of all pages.
    qlm_atomic_t mem_short;
    // Trim-range units that more than one map page stands on, with the
    // count of those pages (mpage_gc.cpp; under gc_bm_lock). A unit stays
    // valid until the last of its pages leaves it.
    void *trim_stands;
    // While the start-up rebuild walks the map: the units it has marked for
    // a page so far (mpage_gc.cpp; under gc_bm_lock), so that a second page
    // on one unit counts as standing on it too.
    void *rebuild_marked;
} mpage_mgr_t;

#define MPAGE_STOP_IDLE_US 60000000ull

// Whether every list is to be written now, whatever the credits and the
// lists' sequences.
static inline bool mpage_flush_everything(mpage_mgr_t *m)
{
    return qlm_atomic_read(&m->force_fls_ost) || qlm_atomic_read(&m->mem_short);
}

// Whether the rebuild phase has ended (set once by the flush worker or the
// start, read by the completions, the workers and the host's writes).
static inline bool mpage_rebuild_ended(const mpage_mgr_t *m)
{
    return __atomic_load_n(&m->mpage_rebuild_done, __ATOMIC_ACQUIRE) != 0;
}

// Whether a worker's thread runs: its record is published, once filled, by
// the thread that started it, and completions look it up to wake it.
static inline bool mpage_worker_running(const mpage_worker_ctx_t *w)
{
    return w->thread && __atomic_load_n(&w->thread->inited, __ATOMIC_ACQUIRE);
}

// ---------------------------------------------------------------------------
// Parameters.
// ---------------------------------------------------------------------------
// Block unit of a logical capacity (4 KiB blocks) against the master
// record's capacity: 16, 0 for a capacity of 0, 8 in fast-cycle mode.
xt_u8 cal_block_unit(qlm_mul_drv *drive, xt_u64 capacity);
// The parameters a block unit gives.
mpage_params mpage_params_of(xt_u8 block_unit);
// The card's configuration (null without a device layer).
const qlm_board_nand_type *mpage_card(qlm_mul_drv *drive);
// Page-in workers for a count of online CPUs.
xt_u32 mpage_pg_in_workers(xt_u32 online_cpus);

// ---------------------------------------------------------------------------
// Lifecycle.
// ---------------------------------------------------------------------------
// Builds the manager and starts its workers (called once the map context is
// built); ERROR_ASSERT when the drive froze before a worker was created.
qlmError mpage_start(qlm_mul_drv *drive);
qlmError mpage_init(qlm_mul_drv *drive);
// Orderly stop: every flush list written out, the workers ended; no page is
// left dirty. 0, or ERROR_ASSERT when a drain timed out.
qlmError mpage_stop(qlm_mul_drv *drive);
void mpage_gsd_free_all_memory(qlm_mul_drv *drive);
qlmError mpage_wait_init_done(qlm_mul_drv *drive);
// Resizes the flush lists for a new capacity (4 KiB blocks): ERROR_UNKNOWN,
// nothing changed, when shrinking while a list still holds unwritten pages;
// ERROR_MALLOC, nothing changed, when the new lists cannot be had.
qlmError mpage_init_para_update(qlm_mul_drv *drive, xt_u64 target_cap, xt_u32 is_shrink);

// ---------------------------------------------------------------------------
// Workers.
// ---------------------------------------------------------------------------
// The sleep of the flush and GC main functions when they have nothing to do:
// 0 after a wake-up, FM_NEED_EXIT_THREAD when asked to stop.
qlmError mpage_thread_sleep_and_wakeup(mpage_worker_ctx_t *w);
void mpage_thread_wake_up(mpage_worker_ctx_t *w);
// Wakes the flush worker (nothing while the drive has no manager).
void mpage_wake_flush(qlm_mul_drv *drive);
mpage_worker_ctx_t *mpage_flush_worker(qlm_mul_drv *drive);
// One round of a bounded wait: ERROR_ASSERT (after the hang detection) once
// the counter passed `rounds`.
qlmError time_out_check(qlm_mul_drv *drive, xt_u32 *pcounter, xt_u32 rounds);

// Debug printers.
void mpage_debug_print(qlm_mul_drv *drive, xt_u32 debug_loc);
void mpage_print_thread(qlm_mul_drv *drive, mpage_worker_ctx_t *w);
void debug_print_all_mpage_list(qlm_mul_drv *drive);
