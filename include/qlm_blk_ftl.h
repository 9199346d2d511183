// What crosses between the block FTL (qlm_bd_dev_lib) and the driver: the
// block FTL's drive context `qlm_mul_drv`, which the driver allocates and each
// block-FTL manager fills with its own part, the library's entry points the
// driver calls, and the driver services the library calls (implemented by
// the driver stand-in in platform/driver).
#pragma once

#include "osal.h"
#include "qlm_linux_funcs.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"
#include "rvn_api.h"
#include "qlm_blk_ftl_io.h"

struct qlm_mp_mgr;
struct mpage_pool_mgr_s;
struct qlm_l2pmap_ctx;
struct qlm_gen_mm;
struct mim_mem_id_t;
struct master_map_t;
struct mpage_mgr_t;
struct sys_stream_ctx_t;

// One partition of the space-accounting ioctls.
typedef struct qlm_pt_entry {
    xt_u64 cap;
    xt_u64 sec_start;
    xt_u64 sec_end;
    xt_u64 phy_cap;
    xt_64 free_space;
    xt_u64 valid_sec;
    xt_64 user_size;
} qlm_pt_entry;
#define QLM_MAX_PARTITIONS 128

// Global map context of the drive: the zone table's first level and the
// master record's drive capacity.
typedef struct qlm_gmap {
    void **pl2p_orvel;       // first level of the zone table
    xt_u64 lba_per_drive;    // capacity of the master record, in LBAs
    xt_u32 pers_state;       // persisted start-up state of the master record
    xt_u32 master_mem_id;    // super block of the current master-table area
    struct master_map_t *pmaster;  // the master record (its seal-pending queues)
    qlm_atomic_t total_wr_cmd_pending;  // map-page writes submitted and not completed
    // Command limits of GC's reads and writes, published by the throttle.
    xt_u32 fm_max_read_cmd_pending;
    xt_u32 max_write_cmd_pending;
    // Master-table flush requests to the flush thread (slot 20).
    struct {
        xt_u32 init_done;
        qlm_atomic_t mt_flush_req;
        qlm_atomic_t mt_flush_done;
    } mt_flush;
    // Start-up and the system tables log. `pmaster` heads the system-tables
    // image of one page unit of superblock 0 (its first 120 bytes are the
    // live master record); `mt_stage` is the copy being written.
    void *mt_stage;
    struct rebuild_t *rebuild;       // from state 1 to rebuild done
    xt_u32 gmap_init;                // 1 from state 1 to the map layer's stop
    // The stop's routing save and its TAIL are on media: only then does the
    // master record the stop stores say "orderly stop".
    xt_u32 stop_map_saved;
    xt_u32 is_rebuild_done;
    xt_u32 cur_l2p_memid;
    qlm_mutex_t gwr_cmd_lock;        // appends to superblock 0: append point and address together
    qlm_mutex_t master_table_mutex;  // whole master-table flushes
    qlm_wait_queue_head_t mt_wait;   // woken by superblock-0 write and erase completions
    // Superblock-0 completions between the count their waiter reads and
    // their wake-up of mt_wait: the drive is not freed under one.
    qlm_atomic_t mt_cb_running;
    qlm_wait_queue_head_t rebuild_wait;  // woken when the rebuild thread ends
    xt_u8 waits_ready;               // both wait queues set up (once per drive)
    // Map-layer reads and wear-levelling writes outstanding, each under its
    // own lock (the ordinary writes count in total_wr_cmd_pending).
    qlm_spinlock_t rd_cmd_lock;
    qlm_spinlock_t wl_wr_cmd_lock;
    xt_u32 total_rd_cmd_pending;
    xt_u32 total_wl_wr_cmd_pending;
    // Per super block, a 4 KiB buffer for the block's footer record.
    void **popen_footer;
    qlm_atomic_t footer_submt_rcvd;
    struct early_l2p_t *early_l2p;   // the early-acknowledge table
    // Superblock-0 append contexts in flight (each freed by its last report;
    // those a power cut left without reports are freed with the record).
    void *mt_wr_inflight[8];
} qlm_gmap;

// Speed accounting shared by the throttle and garbage collection (same unit
// as the credits).
typedef struct qlm_comp_ctx {
    qlm_atomic64_t hot_consum_speed;
    qlm_atomic64_t gc_consum_speed;
    xt_u64 hot_top_speed;         // host credit of one tick at most
    xt_u64 gc_top_speed;
    qlm_atomic64_t hot_accu_speed;
    qlm_atomic64_t gc_accu_speed;
    qlm_atomic_t gc_rd_cnt;
    qlm_atomic_t gc_wr_cnt;
} qlm_comp_ctx;

// One second of host requests as the feedback tuning classifies them.
typedef struct qlm_io_pattern {
    xt_u32 write_percent;
    xt_u16 xfer_size;             // 1 + the size class carrying > 95 %, 0: none
    xt_u8 qdepth;
    xt_u8 job_cnt;
    xt_u64 tot_rd_pcnt;
    xt_u64 tot_wr_pcnt;
    xt_u64 rd_pcnt[8];
    xt_u64 wr_pcnt[8];
} qlm_io_pattern;

// Host and GC write bandwidth of one steady second, KiB per second.
typedef struct qlm_pid_perf_data {
    xt_u64 hot_write_bw;
    xt_u64 gc_write_bw;
} qlm_pid_perf_data;

#define QLM_IO_PATTERN_HIST 20
#define QLM_GC_RATIO_HIST 20
#define QLM_PERF_HIST 128
// The throttle's feedback tuning of the host bandwidth target.
typedef struct qlm_pid_ctrl_ctxt {
    xt_u32 th_tune_enable;
    qlm_atomic_t gc_ratio_stable_flag;  // kept by GC's speed calculation
    qlm_atomic_t io_pat_stable_flag;
    xt_u32 gc_ratio_hd_idx;
    xt_u32 gc_ratio_cnt;
    xt_u64 gc_ratio[QLM_GC_RATIO_HIST];
    xt_u32 io_pattern_hd_idx;
    xt_u32 io_pattern_cnt;
    xt_u64 tot_rd_accu_pcnt;
    xt_u64 tot_wr_accu_pcnt;
    xt_u64 rd_accu_pcnt[8];
    xt_u64 wr_accu_pcnt[8];
    qlm_io_pattern io_pattern[QLM_IO_PATTERN_HIST];
    qlm_atomic64_t pid_assumption_number;  // tuned host bandwidth, KiB/s
    volatile xt_u32 in_pid;
    xt_u32 quick_tune;
    xt_u32 perf_hist_hd_idx;
    xt_u32 perf_hist_cnt;
    qlm_pid_perf_data perf_hist[QLM_PERF_HIST];
} qlm_pid_ctrl_ctxt;

// What a failed start of the block FTL calls for.
enum qlm_start_fault_kind {
    QLM_START_FAULT_INTERNAL = 0,   // an internal check failed
    QLM_START_FAULT_STORED = 1,     // a stored table of the block FTL does not load
    QLM_START_FAULT_MEMORY = 2,     // the host has too little memory free for the map
};

// The block FTL's context of one drive. Allocated zeroed by the driver before
// the block FTL starts on the drive and freed after its stop.
typedef struct qlm_mul_drv {
    xt_u8 rvn_devID;                 // drive index of the device layer
    qlm_ftl_mq_ctx *ftl_mq_ctx;      // the driver's multi-queue context
    // The drive's pool of private threads: the pool the driver keeps for the
    // drive and registered with the device layer.
    qlm_thread_pool *priv_thrds;

    // Assert and freeze.
    volatile xt_u32 flag_dev_freeze; // set once, by compare-and-exchange
    qlm_atomic_t surprising_remove;
    qlm_atomic_t probe_sr;           // removal during probe
    qlm_atomic_t device_state;       // qlm_device_state
    qlm_atomic_t assert_handle_action;  // QLM_ASSERT_HANDLE_ACTION, written by the driver
    qlm_atomic_t assert_handled;     // asserts the assert thread has handled
    qlm_atomic_t priv_thrds_released; // 1 once the stop's clean-up lets parked threads go

    // Memory pools.
    struct qlm_mp_mgr *mp_mgr;
    struct mpage_pool_mgr_s *mpage_pool;
    xt_u32 mpage_pool_ratio;
    xt_u32 ml_th;                    // 1 while a generic pool runs low
    xt_u64 ml_th_log_us;             // last low-pool message (rate limit)

    // Map.
    xt_u32 fmap_size;                // LBAs per map entry: 1 radix, 4 flex
    xt_u32 pba_bytes;
    struct qlm_l2pmap_ctx *l2pmap_ctx;
    qlm_gmap gmap;
    xt_u64 user_lba_cnt;             // capacity seen by the host; 0: the master record's
    xt_u32 atomic_write;
    xt_u32 assert_debug;             // test hook: introduce_assert freezes the drive when set
    xt_u32 fast_cycle_mode;
    xt_u32 no_mpage_init;            // 1: radix map pages are made by their first update
    xt_u64 mpage_resident_max;       // radix map pages kept in memory (0: the whole map)
    xt_u32 max_mpage_seq_gap;
    xt_u32 fast_recovery_enabled;
    xt_u32 num_block;                // super blocks of the drive
    xt_u32 pf;                       // power-fail recovery running
    xt_u32 pf_state;
    xt_u32 is_fr_pf;                 // power-fail path taken over a fast-recovery stop
    xt_u32 enable_cross_check;
    xt_u32 disaster_recovery;        // the drive is in disaster-recovery mode
    xt_u32 exp_dev_cr;               // user capacity in percent of the logical one (0: none)
    xt_u32 version;                  // master-table version a format starts from
    xt_u64 drive_size_in_nsec;       // logical capacity in 512-byte sectors (driver's)
    // Start-up recovery: a start-up or recovery read ended with a media
    // error (the start ends in data-loss mode); the open-block scan of this
    // start; the scan's header-read, parse and map-log hand-over times (us)
    // and counts; the diagnostic dump thread's flags.
    qlm_atomic_t delay_data_loss;
    struct open_blk_scan_s *obscan;
    // The scan of the sealed system blocks' summaries while it runs (null
    // outside it).
    struct sealed_sys_strm_ctx_t *sealed_sys_strm_ctx;
    xt_u32 sealed_sys_strm_dumpers;  // state dumps looking at the scan's context: it is freed once none is
    // Map-log scanners whose free found reads in flight on a drive that is
    // gone: the stop frees them (free_left_maplog_scanners).
    struct ml_scanner_private_s *ml_left;
    // The driver's fast-recovery cache of this start, or null (the driver
    // stand-in never keeps one).
    struct qlvv_bd_data *fr_cache;
    qlm_atomic64_t gsd_acc_time, gsd_total_num;
    qlm_atomic64_t gsd_acc_time_parse, gsd_total_num_parse;
    qlm_atomic64_t gsd_acc_time_map_log_cpy, gsd_total_num_map_log_cpy;
    qlm_wait_queue_head_t dump_gsd_pf_thrd_wait;
    volatile xt_u32 dump_thrd_init_done;
    volatile xt_u32 dump_thrd_to_sleep;
    volatile xt_u32 mpage_load_thread_state;
    xt_u64 mpage_loaded;             // map pages read in by the last start-up load
    xt_u64 mpage_load_failed;        // saved map pages that load could not read
    xt_u64 route_load_failed;        // saved routing pages (ROUTE, TAIL) the last restore could not read
    xt_u64 valid_lbas_counted;       // mapped LBAs the last space count found
    xt_u64 rebuild_lost_lbas;        // LBAs the last rebuild from the blocks could not read
    // Why this start's map did not come up, in words (qlm_note_start_fault);
    // empty while nothing failed.
    char start_fault[192];
    xt_u32 start_fault_taken;
    xt_u32 start_fault_kind;         // qlm_start_fault_kind of the note
    xt_u32 pt_ref_cnt;
    qlm_pt_entry pt_entry[QLM_MAX_PARTITIONS];
    // Bytes of user data the map holds.
    qlm_atomic64_t user_used;
    // Garbage-collection progress per super block (num_block + 3).
    qlm_atomic_t *nr_update_ccp;
    // Extended map pages taken for relocations.
    qlm_atomic_t migr_cnt;
    // Per CPU mentry: the hot stream's last append position written from
    // that CPU (0: none). Allocated with the map context.
    void *ua_trim_ap;
    // Hot-stream writes from before the card may place them (their
    // submission) to the end of their map update, counted in the slot of
    // the phase they began in (`hot_map_phase` & 1). A trim moves the phase
    // on and waits for the slot it left to empty before it stamps its map
    // pages with the newest append position it took before: a write counted
    // there may lie at or before that position, its placement reported or
    // not. `hot_map_turn`: a trim moving the phase (one at a time);
    // `hot_map_waiting`: trims waiting for their turn or for a slot, asleep
    // on `hot_map_wait` (woken by the write that empties a slot and by the
    // trim that gives up the turn); `hot_map_waits`: trims that found
    // writes to wait for.
    qlm_atomic_t hot_map_phase;
    qlm_atomic_t hot_mapping[2];
    qlm_atomic_t hot_map_turn;
    qlm_atomic_t hot_map_waiting;
    qlm_atomic_t hot_map_waits;
    qlm_wait_queue_head_t hot_map_wait;
    // Last print times (ms of the device layer's clock) of the rate-limited
    // map messages.
    xt_u32 map_log_ms[3];
    // Map-page persistence: its manager and the system-stream state (built
    // by mpage_start, freed by mpage_gsd_free_all_memory), the end-of-block
    // mutex and the block-switch lock of the system band, the map-page
    // reads and writes submitted and completed, and its allocation counters.
    struct mpage_mgr_t *mpage_mgr;
    struct sys_stream_ctx_t *sys_stream;
    qlm_mutex_t end_of_blk;
    qlm_spinlock_t blk_switch;
    // Woken when the system stream's writes in flight drop to none, and at
    // a freeze (wait_sys_stream_traffic_done). The drive's, not the
    // stream's: the completion that ends the last write wakes it after the
    // count dropped, when the waiter may already have gone on to free the
    // stream. Set up once per drive, by the first mpage_start.
    qlm_wait_queue_head_t sys_traffic_wait;
    xt_u32 sys_traffic_wait_ready;
    qlm_atomic64_t mpage_smt, mpage_cmpl, mpage_wr_smt, mpage_wr_cmpl;
    qlm_atomic_t *mpage_mem_table;
    xt_u32 mpage_persist;            // 1 (the driver's default): host I/O starts map-page persistence
    qlm_atomic_t map_restoring;      // the start is loading the saved map: map-page bitmaps wait for it
    // User-block metadata: the staging of the open blocks' map logs, their
    // footer records and the metadata flusher's queue (blk_meta.h).
    struct blk_meta_ctx *bmeta;
    xt_u32 gc_on;                    // 1: host I/O starts garbage collection
    // A test's switch: a start after a power loss recounts the space from
    // the map once it has settled (qlm_space_recount) and keeps the count
    // of differences it found in `space_recount_off`.
    xt_u32 space_recount;
    xt_u32 space_recount_off;

    // Super-block manager.
    struct mim_mem_id_t *gpmem_id;   // the super-block table
    xt_u32 default_mem_id_size;      // configured size of a user super block
    xt_u32 pages_per_blk;            // configured pages per block
    xt_u32 pending_fmap_size;        // map size a secure erase formats to (0: none)
    xt_u32 se_in_progress;           // a secure erase is running
    xt_u32 open_cold_blk;
    xt_u32 open_wl_blk;
    xt_u32 assert_pt;                // test hook: 2 asserts the table build
    xt_u32 crrash_loc;
    // Media error handler: its context, the records of the device layer's
    // error and map-page error callbacks, and of its seal-user-block and
    // is-block-sealed hooks.
    void *g_blk_ftl_err_handle;
    error_info_ctx err_cntx;
    mpage_error_info_ctx mpage_err_cntx;
    error_info_ctx *handle_sealed_blk_cntx;
    error_info_ctx *is_sealed_blk_cntx;
    // Read-disturb relocator: its context and the record of its callback.
    void *g_blk_ftl_read_distb;
    read_distb_info read_distb_cntx;
    // Garbage collection and wear levelling contexts (their component's).
    void *gc;
    void *wl;
    struct mdata_vfy_t *g_mdata_vfy;  // the metadata cross-checker's state (its component's)
    qlm_spinlock_t wl_gc_spin_lock;  // wl_gc_ready_flag
    xt_u32 wl_gc_ready_flag;
    // Host I/O front end: the coherency table and its threads, the
    // completion relay, the polling manager and the driver's settings of
    // the admission (qlm_blk_ftl_io.h).
    blk_ftl_coh_entry *g_coh_table;
    xt_u64 *coh_time;                // receive time (us) of the oldest request per bucket
    xt_u64 *coh_lba_chk;             // time last reported as timed out per bucket
    void *tot_read_bio;              // per-CPU counters
    void *tot_write_bio;
    void *tot_rec_cmd;
    // Per-CPU 64-bit counts the driver keeps of the device commands it
    // submits (reads, writes), of the LBAs it read without data and of its
    // commands in flight; the scheduler print sums them.
    void *tot_smt_rd_cmd;
    void *tot_smt_wr_cmd;
    void *tot_invalid_rd;
    void *dce_ost;
    qlm_atomic_t outstanding_req;
    xt_u64 num_req_sc;
    xt_u32 same_thrd_req;
    xt_u32 last_pid;
    xt_u32 single_job_metric;
    xt_u8 cpu_mode;
    xt_u8 low_cpu;
    xt_u8 flex_oos;
    xt_u8 io_trace;
    xt_u8 timeout_b2n_print;
    xt_u8 read_mode;
    xt_u8 io_pa_mem;
    xt_u32 coh_thd_num;
    xt_u32 thd_per_numa;
    qlm_atomic64_t command_cnt;
    volatile xt_u32 flag_coh_thread_init;
    xt_u32 coh_check_idx;
    xt_u64 coh_check_time;
    qlm_list_head blk_ftl_cb_queue;
    qlm_spinlock_t blk_ftl_cb_mutex;
    qlm_atomic_t blk_ftl_cb_queue_number;
    qlm_wait_queue_head_t blk_ftl_cb_thread_wait;
    struct qlm_background_mgr_t *background_mgr;
    handle dev_handle;               // the driver's handle of the drive
    // Memory accounting of the host I/O (arrays of the requests) while
    // mem_table is set.
    xt_u8 mem_table;
    qlm_atomic64_t io_mem_table[16];
    qlm_bd_device *qlm_bd0;
    // Firmware image download: the mode the driver sets (0 unsigned images,
    // else signed) and the single-flight permit (1 while no download runs).
    xt_u32 rsa_mode;
    qlm_atomic_t nvme_fw_download;

    // Host and GC write throttle (its thread is private slot 9). The card's
    // geometry descriptor is read when the throttle starts.
    struct blk_ftl_throttle_s *g_blk_ftl_throttle;
    qlm_wait_queue_head_t blk_ftl_throttle_thread_wait;
    // Woken after every tick: host writes waiting for credit sleep here.
    qlm_wait_queue_head_t blk_ftl_credit_wait;
    volatile xt_u32 blk_ftl_throttle_is_on;
    xt_u32 no_bg_gc;
    qlm_board_nand_type card_info;
    // Inputs from GC's speed calculation, and the GC credit the throttle sets
    // (stored plainly, spent with atomic subtractions by GC's writes).
    xt_u64 gc_upper_speed;
    xt_u64 invalid_page_budget_per_4ms;
    xt_u64 min_hot_speed;
    xt_u64 max_hot_speed;
    xt_u64 perf_freespace;
    xt_u64 perf_validpages;
    xt_u64 temp_gc_upper_speed;
    xt_u64 invalid_pages_per_read;   // released space x 64 per logical block of the victim
    qlm_atomic64_t invalid_pages;    // reclaimed by GC in the current period
    xt_u64 curr_invalid_page_budget;
    qlm_atomic64_t gc_credit;
    xt_u32 gc_credit_set;
    xt_64 gc_prev_credit;
    xt_u32 gc_start_trigger;
    xt_u32 gc_stop_trigger;
    xt_u32 gc_stop_trigger_prev;
    xt_u32 act_mode;
    xt_u32 chg_cap_in_prog;
    xt_u32 bringup_limit;            // 0 none, 1 host limited in bring-up, 2 lifted
    xt_u32 rd_scrub_done;
    qlm_comp_ctx comp_ctx;
    qlm_pid_ctrl_ctxt pid_ctxt;
    // Housekeeping of the throttle thread.
    xt_u32 ro_set_background;        // setting the block device read-only must be retried
    xt_u32 out_of_space;
    xt_u32 oos_stop;
    xt_u64 oos_buf_size;
    xt_u32 qlm_capacity_increase_flag;
    xt_u32 qlm_capacity_add_counter;
    xt_u32 flush_smart_interval_sec;
    xt_u32 flush_smart_check_count;
    qlm_atomic_t stop_io_enter_cnt;  // request stops begun and ended
    qlm_atomic_t stop_io_exit_cnt;
    qlm_atomic64_t outstanding_size;
    qlm_atomic_t ost_dsm_req;
    qlm_atomic_t ref_cnt_ioctl;
    xt_u32 single_job_pin;

    // Management interface (qlm_nvme_ioctl, qlm_space_ioctl). The partition
    // table's and the extent queries' locks are mutexes: their walks are as
    // long as the caller asks and may sleep.
    qlm_mutex_t pt_admin_lock;
    qlm_mutex_t ext_physical_lock;
    xt_u64 hb_time_us;               // last heartbeat (0: none yet)
    xt_u32 space_log_ms[2];          // last rate-limited space messages
    xt_u8 goldimg_dev;
    xt_u8 comp_only;
    xt_u8 rab;
    xt_u16 pci_vender_id;
    char sn[32];
    char opn[32];
    char firmware_rev[9];
    xt_u32 qlm_bd_bmap;              // bit n: namespace n + 1 exists
    // Namespaces and parallel units (made by their managers' init, freed by
    // their exit).
    struct qlm_namespace_mgr_t *namespace_mgr;
    qlm_pu_res_manager *pu_res_mgr;
    xt_u16 overts[9];                // over-temperature thresholds a Set Features replaced
    // Error-information ring the driver appends to (64-byte entries).
    xt_u8 nvme_elp[16][64];
    xt_u32 nvme_elp_wptr;
    qlm_spinlock_t nvme_elp_lock;
    qlm_atomic_t nvme_reg_put;       // register-script upload permit (1 free)
    void *nvme_reg_mem;              // results of the last upload (128 KiB)
    xt_u64 target_user_lba_cnt;      // capacity being changed to, 0 otherwise
    xt_u32 provision_capacity;       // applied after the next secure erase (GB)

    // Vendor debug commands: the driver's gate (0 closes the whole command
    // set; the block FTL never writes it) and the debug fields the commands
    // set for the threads that read them (none persisted).
    qlm_atomic_t enable_vu_flag;
    qlm_atomic_t key_bg_tasks_enabled;
    xt_u32 vu_mlog_udelay;           // us
    xt_u32 vu_clen_udelay;           // us
    xt_u32 vu_dce_pending_ms;
    volatile xt_u32 vu_mpage_flush_stop_here;
    struct {
        xt_u16 set_flag;
        xt_u16 trig_flag;
        xt_u32 disable_prefetch;
    } prefetch_control;
    // Switches of the wear leveller, the error handler and GC's map-log
    // parse, kept here for those threads to read.
    struct {
        volatile xt_u32 vu_wl_stop_here;   // 0 run, 1 stop requested, 2 stopped
        xt_u32 vu_tot_wl_done_cnt;
        xt_u32 vu_lower_cold_seq_thrd;
        qlm_atomic_t vu_is_wl_triggered;
        qlm_atomic_t vu_disable_wl_fifosize_check;
        qlm_atomic_t vu_stop_eh_write;
        qlm_atomic_t vu_stop_migration;
        xt_u32 vu_force_mlog_lba_valid;
    } vu_dbg;
} qlm_mul_drv;

// Whether a secure erase is running: the erase sets and clears the mark
// while the drive's threads look at it, read whole.
static inline xt_u32 qlm_se_running(const qlm_mul_drv *d) { return __atomic_load_n(&d->se_in_progress, __ATOMIC_SEQ_CST); }

// The card's free-block FIFO size, from which GC's, the throttle's and the
// error handler's free-block levels derive. Read whole: a running drive's
// levels may be moved (the tests of a drive short of free blocks do).
static inline xt_u32 qlm_free_fifo_size(const qlm_mul_drv *d)
{
    return __atomic_load_n(&d->card_info.free_block_fifo_size, __ATOMIC_RELAXED);
}

// Driver readiness values of `ftl_ctx.device_ready` that the block FTL sets.
#define QLM_FTL_DEVICE_FROZEN 2

// ---------------------------------------------------------------------------
// Entry points of the block FTL the driver calls.
// ---------------------------------------------------------------------------
// Body of the assert thread (slot 10), created by the driver with the drive
// context as argument.
int qlm_assert_thread(void *drive);
// The stop sequence of the block FTL of a drive.
void qlm_exit_all_threads(qlm_mul_drv *drive);
qlmError qlm_blk_assert(qlm_mul_drv *drive, xt_u64 condition);
// Why the block FTL's start failed, in words (its kind in start_fault_kind):
// "" when nothing was noted.
const char *qlm_start_fault(const qlm_mul_drv *drive);
// The drive's page-order pool, made at drive initialisation (orders 0 to
// max_order, at most 9) from the driver's fast-recovery cache page when it
// holds one, and released at the stop (kept for the cache when fr_enabled).
struct qlm_mp_fr_page;
struct qlm_mp_mgr *qlm_mp_mgr_init(xt_u8 max_order, struct qlm_mp_fr_page *fr_cache, const char *sn);
void qlm_mp_mgr_exit(struct qlm_mp_mgr *mgr, xt_u32 fr_enabled);
// The super-block table: its build, its factory format, and its release
// alone (without the stop sequence, for a drive whose table was formatted
// without the components that sequence ends).
qlmError mim_multidrive_init(qlm_mul_drv *drive);
qlmError mim_factory_init(qlm_mul_drv *drive);
void mim_release_table(qlm_mul_drv *drive);
// The host and GC write throttle of a drive: its state and thread
// "blk_ftl_throttle" (slot 9), started while the driver initialises the
// block FTL and ended by the stop sequence (ERROR_MALLOC without memory,
// ERROR_DRIVER_RESOURCE_NOT_AVAILABLE when the thread cannot start). A
// non-zero `val` keeps the throttle from starting idle GC. The debug dump
// logs the throttle's state.
qlmError blk_ftl_throttle_init(qlm_mul_drv *drive);
void blk_ftl_no_bg_gc(qlm_mul_drv *drive, xt_u32 val);
void blk_ftl_throttle_debug(qlm_mul_drv *drive);
// Brings the drive's block FTL from a ready device layer to running: after
// its table and map are built, the device layer learns what the start-up
// found of the open blocks and, after a power loss, gets control back.
int fm_start_rebuild(qlm_mul_drv *drive);
// Sleeps until the rebuild thread of fm_start_rebuild has ended: NO_ERROR
// once the drive runs normally, ERROR_ASSERT when the start-up stopped
// (frozen drive, an assert) or `timeout_ms` ran out.
qlmError fm_wait_rebuild_done(qlm_mul_drv *drive, xt_u32 timeout_ms);
// The orderly stop of the map layer: the master table with the stop's state,
// then the map and the start-up records are released. A second call does
// nothing.
void fm_stop_flat_map(qlm_mul_drv *drive);
// Host memory (bytes) a start of the drive needs.
xt_u64 cal_min_probe_mem(qlm_mul_drv *drive);
// A secure erase restarts the block FTL in place. The engines the driver
// runs beside it (GC, read-ahead, metadata flusher, map-page persistence)
// stop first, so that nothing of theirs is written while the blocks are
// erased; the restart lets go of the map layer, the map and the table and
// starts the block FTL again, its engines with it: NO_ERROR once it runs.
void qlm_bd_stop_engines(qlm_mul_drv *drive);
qlmError qlm_bd_restart_empty(qlm_mul_drv *drive);

// ---------------------------------------------------------------------------
// Driver services the block FTL calls.
// ---------------------------------------------------------------------------
// Told of the first assert of a drive (unless it came during probe).
void qlmv_assert_probecnt(void *driver_handle);
// Prints the driver's view of the coherency table of the drive.
void print_coh(qlm_mul_drv *drive);
// Services the super-block manager's format and stop call.
xt_u32 get_sector_size(qlm_mul_drv *drive);       // host sector size of the drive
qlmError blk_ftl_init_maplog(qlm_mul_drv *drive); // map-log buffers of the user streams
void qlm_mlog_release(qlm_mul_drv *drive, xt_u32 stream);
void blk_ftl_mt_flush_init(qlm_mul_drv *drive);   // master-table flush thread: started before the rebuild thread
void blk_ftl_mt_flush_exit(qlm_mul_drv *drive);   // master-table flush thread
// The atomic-write group size the driver is configured with; the map layer
// hands it to the device layer whenever the map context is made.
xt_u8 get_atomic_wr(qlm_mul_drv *drive);
void qlm_prefetch_exit(qlm_mul_drv *drive);
// At an orderly stop, after the last master-table copy: hands the map and
// the memory that goes with it to the driver's fast-recovery cache.
void prepare_fast_recovery_cache(qlm_mul_drv *drive);
void free_fast_recovery(qlm_mul_drv *drive);
// The block-FTL configuration of the drive (its logical capacity), and the
// drive's size: `how` 1 at a format, 2 when the system tables were loaded;
// non-zero when it cannot be computed.
void set_blk_ftl_config_params(qlm_mul_drv *drive);
int update_drive_size(qlm_mul_drv *drive, xt_u32 how);
// Writes `len` units at `data` (or, with `footer`, the one footer unit) into
// user block `sid` behind what the block's map-log stream (data stream
// `stream` + 3) wrote so far, in submission order, one command a unit; the
// footer is the block's last map-log write. `cb` runs once for every unit
// with `ctx` and the unit's index in the call; before the first unit's call
// the unit's location is stored in the first word of `ctx`. Refusals for the
// moment (the stream has not taken the block yet, full queues) are offered
// again; ERROR_ASSERT on a frozen drive, ERROR_DEVICE_GONE after a removal,
// ERROR_TIMEOUT when the stream never took the units. Units not taken when
// it fails do not call back.
qlmError blk_ftl_send_meta(qlm_mul_drv *drive, xt_u32 sid, xt_u32 stream, const void *data, xt_u32 len,
                           xt_u32 footer, rvn_callback_t cb, void *ctx);
// Asks the driver's drive state machine for `state` (qlm_device_state);
// the drive's read_mode follows it.
void qlm_mdrv_state_machine(qlm_mul_drv *drive, xt_u32 state);
// Called when the device layer never completes a deallocation.
void qlm_hw_hang_do_detection(qlm_mul_drv *drive);
// The driver's range check of a read request's LBA field before the request
// goes to the device layer: ERROR_INVALID_PARAM (logged) when `lba` lies
// beyond every LBA the drive has (its capacity, or the one it is being
// changed to when that is larger), else NO_ERROR. Metadata and system reads
// carry LBA 0 and pass; so does every request of a drive without a capacity
// yet.
qlmError qlm_check_lba_oor(qlm_mul_drv *drive, xt_u64 lba);
// Pins the calling thread, the metadata flusher of drive `dev`, to one CPU
// of its own: the online CPUs taken in turn by drive index, so that the
// flushers of several drives do not share one. 0, or the placement's
// failure. The flusher asks for it only while CPU pinning is on.
int qlm_pin_fm_flush_thrd_to_one_cpu(xt_u8 dev);
// The throttle's driver services: sets the drive's block device read-only
// (`ro` 1) and answers non-zero on success (`fetch` 1: a retry); refreshes
// the host monitor `ftl_moniter` of the multi-queue context; answers the
// size of the flex map's page pool; the host write and read bandwidth (KiB/s)
// since the previous call.
int qlm_set_and_fetch_bd_ro(qlm_mul_drv *drive, int ro, int fetch);
void qlm_mdrv_ftl_perf_update(qlm_mul_drv *drive);
xt_u64 qlm_flex_pool_size(qlm_mul_drv *drive);
void get_host_bandwidth(qlm_mul_drv *drive, xt_u64 *write_kbs, xt_u64 *read_kbs);
// The driver's run of the metadata cross-checker over the whole drive: the
// map-log check of every sealed user block and, with `flag` 1, the map scan
// too. The errors found (0: nothing disagreed); a negative errno when the
// checker cannot run.
int qlm_gsd_verify_invalid(qlm_mul_drv *drive, const char *caller, xt_u32 flag);
// Non-zero when location `loc` was written after location `ref` (mode 2:
// two append positions of blocks with the same open sequence).
xt_u32 qlm_newer(qlm_mul_drv *drive, xt_u64 loc, xt_u64 ref, xt_u32 mode);
// Returns once no superblock-0 completion is between the count its waiter
// reads and its wake-up: the drive can then be freed.
void fm_wait_master_completions(qlm_mul_drv *drive);
// The opening number of super block `sb` (0: none, or a block never opened
// since the table was saved).
xt_u32 mim_open_seq_of_block(qlm_mul_drv *drive, xt_u32 sb);
// Counts `n` more (or fewer) host reads in flight on the super block that
// holds map entry `loc`: garbage collection does not hand back a block
// while reads of it are in flight.
void mim_count_host_read(qlm_mul_drv *drive, xt_u64 loc, xt_32 n);
// Compare-and-update of a relocated run (`u`: lba, llen, the run's new
// chunks in `mentry`, the source super block in `gc_candidate`): each LBA
// takes its new chunk only while its entry still lies in the source; the
// others keep theirs and the new copy counts as released space. `bytes` and
// `b2n` describe the run's write unit; `stream` is 1 or 2 (or a padded
// stream with LBA all ones, which maps nothing).
struct l2p_update_ctx;
qlmError qlm_dce_update(qlm_mul_drv *drive, struct l2p_update_ctx *u, xt_u32 bytes, xt_u64 b2n, xt_u32 stream,
                        xt_u32 rsvd0, xt_u32 rsvd1);

// The driver's block request, as far as the block FTL reads it.
typedef struct qlm_bio {
    xt_u64 bi_sector;      // start, 512-byte sectors
    xt_u32 bi_size;        // bytes
    xt_u16 bi_vcnt;        // data segments
    xt_u16 op;             // QLM_BIO_READ, QLM_BIO_WRITE or QLM_BIO_DISCARD
    void **pages;          // bi_vcnt pages of 4 KiB
} qlm_bio;
enum { QLM_BIO_READ = 0, QLM_BIO_WRITE = 1, QLM_BIO_DISCARD = 2 };
xt_u64 linux_get_bio_bi_sector(const qlm_bio *bio);
xt_u32 linux_get_bio_bi_size(const qlm_bio *bio);
xt_u16 linux_get_bio_bi_vcnt(const qlm_bio *bio);
int qlm_is_write_request(const qlm_bio *bio);
int qlm_is_discard_request(const qlm_bio *bio);

// The part of the inclusive LBA range that whole units of `unit` LBAs cover:
// its first and its last LBA, all ones when no whole unit lies inside.
xt_u64 get_trim_range_start_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 unit);
xt_u64 get_trim_range_end_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 unit);
// The trim journal's end of a trim request (`coh_bio` its coherency
// record): what makes it durable is written (err 0) or could not be.
void qlm_trim_flush_done(qlm_mul_drv *drive, void *coh_bio, int err);
// Partition of an LBA: 1 with *pt set when one holds it, else 0.
int __check_pt_update(qlm_mul_drv *drive, xt_u64 lba, qlm_pt_entry **pt);
