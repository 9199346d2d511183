// The per-drive root object of the device layer, the device table that finds
// it by drive index, and the software configuration derived from the card.
#pragma once

#include "osal.h"
#include "qlm_linux_funcs.h"
#include "qlm_types.h"
#include "qlm_thread_pool.h"
#include "rvn_api.h"

// Managers reached from the controller; each is defined by its own component.
struct rvn_scheduler_s;
struct block_ctrl;
struct flash_mgr;
struct write_mgr;
struct b2n_manager_s;
struct map_mgr;
struct free_sys_mgr;
struct recycle_mgr;
struct lru_mgr;
struct pf_protection_mgr;
struct raid_rebuild_mgr;
struct ec_mgr;
struct err_hdl_manager_s;
struct diag_manager;
struct comp_mgr;
struct r2c_mgr;
struct mem_module_s;
struct kmem_page_mgr;
struct nand_log;

#define RVN_NUM_DEBUG_MODULES 50
#define RVN_DEV_NAME_LEN 256
#define RVN_NUM_STREAMS 7
#define RVN_NUM_WORK_DATA 4
#define RVN_DIE_BUSY_ENTRIES 256

// Software configuration of one drive, derived at controller build from the
// NAND type and capacity of the geometry descriptor.
typedef struct CONFIG_TABLE {
    xt_u32 number_of_4k_per_plane;
    xt_u32 number_of_die;         // lun x ce
    xt_u32 number_of_die_bits;
    xt_u64 die_mask;
    xt_u32 num_lg_pg;
    xt_u32 num_blk_entrity;       // software die positions of a superblock
    xt_u32 num_blk_phy_entrity;   // physical die positions of a superblock
    xt_u64 blk_entrity_mask;
    xt_u64 blk_phy_entrity_mask;
    xt_u32 blk_all_bad_flags;
    xt_u32 boot_page_size;        // bytes
    xt_u32 boot_page_num;
    xt_u8 boot_page_die_num;
    xt_u8 bbd_group;
    xt_u16 log_slow_die_num;
    const xt_u32 *log_slow_table; // start PBAs of the slow NAND-log blocks
    xt_u16 log_fast_die_num;
    const xt_u32 *log_fast_table; // start PBAs of the fast NAND-log blocks
    xt_u32 pf_data_pba_num;
    xt_u32 pf_data_scan_num;
    xt_u32 parity_map_group_bits;
    xt_u32 nand_log_each_buf_size; // bytes; 0 where the drive keeps no NAND log
} CONFIG_TABLE;

// Continuation buffer of one drive's NAND-log sink: fragments of one line from
// one thread are joined here before they become one record.
#define RVN_CONT_BUF_SIZE 992
typedef struct cont_s {
    char buf[RVN_CONT_BUF_SIZE];
    char textbuf[RVN_CONT_BUF_SIZE];
    xt_32 len;               // bytes held in buf; 0 = nothing pending
    xt_32 cons;
    qlm_thread_t owner;      // thread whose fragments buf holds
    xt_u64 ts_nsec;          // us when the continuation started
    xt_u8 module;
    xt_u8 severity;
    xt_u32 flags;
    xt_u8 flushed : 1;
} cont_t;

// Print state of the drive's NAND log. `logbuf_lock` guards `cont` (both
// buffers) and every append to the log's buffer.
typedef struct nand_log_print_s {
    struct nand_log *log;
    qlm_thread_t log_thread;
    xt_u8 stopped;
    qlm_wait_queue_head_t log_wait;
    qlm_spinlock_t logbuf_lock;
    qlm_atomic_t init_done;      // 1 while records are taken
    qlm_atomic_t should_stop;
    qlm_atomic_t thread_exited;  // 1 once the log has been shut down
    // Page writes and erases of the log whose completion has not ended: the
    // shutdown frees the log's files only once none is left (cbs_idle).
    qlm_atomic_t cbs_in_flight;
    qlm_wait_queue_head_t cbs_idle;
    // A log shut down while some of those were still owed: its files stay
    // (a late completion still marks them) until qlm_nand_log_release.
    struct nand_log *kept;
    cont_t cont;
} nand_log_print_t;

typedef struct ba_work_data {
    qlm_atomic64_t credit;
    qlm_atomic_t state_remove;
    xt_u32 perf_prof;
} ba_work_data;

// The driver's callback that registers the scheduler thread with its pool.
typedef void (*rvn_thread_register)(xt_u8 *dev_id, qlm_blk_ftl_thread *thread, void *ccp);
// The driver's drive state-machine callback.
typedef void (*qlm_mdrv_state_machine_fn)(void *mdrv, qlm_device_state state);

typedef struct rvn_controller {
    struct rvn_scheduler_s *scheduler;
    qlm_ftl_mq_ctx *ftl_mq_ctx;
    struct block_ctrl *blk_ctrl;
    struct flash_mgr *flash_mgr;
    struct write_mgr *write_mgr;
    struct b2n_manager_s *b2n_mgr;
    xt_u32 adaptive_read;
    xt_u8 atomic_write;
    xt_u8 rvn_devID;
    xt_u8 report_pf;
    xt_u8 read_distb_init_ready;
    xt_u32 read_disturb_lower_bound;
    xt_u32 read_disturb_higher_bound;
    bd_param_t param;
    qlm_board_nand_type cf;
    xt_u32 die_last_rd_pba[16];
    handle dev_handle;
    xt_u32 *die_busy;                 // per-CPU: 256 counters per CPU
    qlm_atomic64_t num_check_bar;
    qlm_atomic64_t num_check_bar_100;
    struct map_mgr *map_mgr;
    struct free_sys_mgr *fsys_mgr;
    struct recycle_mgr *rcl_mgr;
    struct lru_mgr *lru_mgr;
    struct pf_protection_mgr *pfp_mgr;
    struct raid_rebuild_mgr *rrb_mgr;
    struct ec_mgr *ec_mgr;
    struct err_hdl_manager_s *err_hdl_mgr;
    struct diag_manager *diag_mgr;
    struct comp_mgr *comp_mgr;
    void *handler_chk;
    void *dev_chk;
    void *qlm_mdrv;                   // first argument of every pool callback
    qlm_blk_ftl_thread *assert_thread;
    qlm_thread_pool *priv_thrds;
    qlm_mdrv_state_machine_fn qlm_mdrv_state_machine;
    qlm_spinlock_t cmpl_lock;
    CONFIG_TABLE sw_cfg;
    ba_work_data wk_data[RVN_NUM_WORK_DATA];
    xt_u32 crash_loc;
    qlm_atomic_t assert_handle_action;
    qlm_atomic_t flag_dev_freeze;
    qlm_atomic_t cmpl_in_dispatch;  // completions between the freeze check and their handler's end
    qlm_atomic_t signle_to_blk;
    qlm_spinlock_t rd_debug_lock;
    xt_u64 rd_debug_idx;
    void *rd_debug_table;
    xt_u32 numa_id;
    xt_u32 wl_start_thrd;
    xt_u32 erase_group;
    xt_u32 card_form_factor;
    xt_u8 state;                      // 1 once the controller is built
    xt_u8 reset_init_state;
    xt_u8 snapshot_table_on;
    xt_u8 read_scrub_freq;
    xt_u8 aerospike_mode;
    xt_u8 erase_point0;
    xt_u8 erase_point1;
    char dev_name[RVN_DEV_NAME_LEN];
    xt_u8 debug_level[RVN_NUM_DEBUG_MODULES];
    nand_log_print_t nand_log_print;
    struct r2c_mgr *pr2c_mgr;
    qlm_mutex_t dce_mutex;
    xt_u32 dce_active;
    xt_u64 io_ticks_us;
    xt_u64 io_ticks_start_time;
    xt_u8 goldimg;
    xt_u8 comp_only;
    qlm_atomic_t surprising_remove;
    qlm_atomic_t probe_sr;
    xt_u8 fm;
    struct mem_module_s *pkmem_mgr;
    xt_u32 image_saddr;
    xt_u8 nor_dump;
    xt_u8 clean;
    xt_u32 sn_start_addr;
    xt_u32 extm;
    qlm_atomic_t token_cnt;
    xt_u32 maplog_sub_cnt[RVN_NUM_STREAMS];
    xt_u32 maplog_cmpl_cnt[RVN_NUM_STREAMS];
    xt_u32 board_type;
    xt_u16 pf_crash_point;
    xt_u8 is_gsd;
    xt_u8 blk_ftl_ready;
    xt_u8 debug_mode;
    xt_u32 pe_preload;
    qlm_atomic_t assert_pt;
    qlm_atomic_t flush_cp;
    struct kmem_page_mgr *kmem_page_mgr;
    xt_u8 perf_profiling;
    xt_u8 sblk1_erase_state;
    xt_u8 fast_read_scrub;
    xt_u8 nor_cannt_close;
    xt_u64 *read_die_dist;            // one entry per block entity
    xt_u64 *read_die_dist_prev;
    xt_u64 *read_die_dist_accum;
    xt_u64 *die_provision;
    xt_u8 performance_provision;
    xt_u8 disable_hw_flush;
    xt_u32 open_fifo_empty[RVN_NUM_STREAMS];
    xt_u8 init_ready;
    // Why this start did not bring the drive up: the first stored structure
    // found unusable, or the first internal check that failed before the
    // drive ran (rvn_note_start_fault). Empty while nothing failed.
    char start_fault[192];
    xt_u32 start_fault_taken;
    rvn_mp_alloc_mem_fn rvn_mp_alloc_mem;
    rvn_mp_alloc_pages_fn rvn_mp_alloc_pages;
    rvn_mp_size_get_fn rvn_mp_size_get;
    rvn_mp_pages_get_fn rvn_mp_pages_get;
    rvn_mp_mem_put_fn rvn_mp_mem_put;
    rvn_mp_mem_put_order_fn rvn_mp_mem_put_order;
    xt_u64 *log_read_data_all;        // per-CPU, 4 KiB units
    xt_u64 *log_write_data_all;       // per-CPU, bytes
    qlm_atomic_t read_cnt;
    qlm_atomic_t thrd_init_cnt;       // started buffer-to-NAND and error-handling threads
    xt_u8 fr_flag;
    xt_u8 pcie_crc_error_inject_flag;
    xt_u8 hp_rd_history;
    xt_u8 pf_upgrade_incompatible;
    xt_u64 *rd_cmd_num;               // per-CPU
    xt_u64 *erase_page_num;           // per-CPU
    xt_u64 total_rd_cmd;
    xt_u64 total_erase_page;
    xt_u32 poh_store;
} rvn_controller;

// Managers that hold nothing but their controller yet.
typedef struct map_mgr {
    struct rvn_controller *ccp;
} map_mgr;
// Write accounting of the erasure-code and compression managers.
typedef struct ec_mgr {
    struct rvn_controller *ccp;
    xt_u32 write_cnt;
    xt_u64 write_sectors;
    xt_u64 write_ticks_us;
    xt_u32 act_session_num;
} ec_mgr;
typedef struct comp_mgr {
    struct rvn_controller *ccp;
    xt_u32 write_cnt;
    xt_u64 write_sectors;
    xt_u64 write_ticks_us;
    xt_u32 act_session_num;
} comp_mgr;
typedef struct r2c_mgr {
    struct rvn_controller *ccp;
} r2c_mgr;

// The device table: one controller per drive index, null for a free slot.
extern rvn_controller *g_rvn_ctrl[QLM_MAX_DRIVES];

// The controller of an opened drive, or null (also for an index above 31).
rvn_controller *rvn_get_ctrl(xt_u32 dev_id);
// Fills or empties a slot of the device table: other threads (the driver's
// completion thread, the log sinks) look drives up while one opens or closes.
static inline void rvn_ctrl_slot_set(rvn_controller **slot, rvn_controller *ccp)
{
    __atomic_store_n(slot, ccp, __ATOMIC_RELEASE);
}

// The scheduler, published by the controller's build once it is set up (its
// locks and wait queues): the threads that look at a drive while it opens
// (a freeze, a surprise removal, the readiness poll) take it through here.
static inline struct rvn_scheduler_s *ctrl_scheduler(const rvn_controller *ccp)
{
    return __atomic_load_n(&ccp->scheduler, __ATOMIC_ACQUIRE);
}

// The controller is built (state 1): set last by the build, read by the
// close of every drive and by threads that wait for an open to finish.
static inline xt_u8 ctrl_built(const rvn_controller *ccp)
{
    return __atomic_load_n(&ccp->state, __ATOMIC_ACQUIRE);
}

// The block FTL is attached (1) or not (0): the driver sets it while the
// device layer's threads (scheduler sweeps, reads, error handling) test it
// before they look at the block FTL's side, which is built by then.
static inline xt_u8 ctrl_blk_ftl_ready(const rvn_controller *ccp)
{
    return __atomic_load_n(&ccp->blk_ftl_ready, __ATOMIC_ACQUIRE);
}

// The block FTL's read-disturb bookkeeping is built (set once by the driver's
// start while the completions and the read paths test it).
static inline bool ctrl_read_distb_ready(const rvn_controller *ccp)
{
    return __atomic_load_n(&ccp->read_distb_init_ready, __ATOMIC_ACQUIRE) != 0;
}

// Allocates the controller through the driver's pools, fills it from the
// parameter block and builds it into *slot. 0, or the failing step's result
// with the slot left empty and everything it started stopped and released.
int get_rvn_controller(rvn_controller **slot, handle dev_handle, xt_u8 rvn_devID, xt_u32 nid,
                       bd_param_t *param, qlm_ftl_mq_ctx *ftl_mq_ctx, rvn_thread_register cb,
                       xt_u8 *dev_id_out);
// Full build and compression-only build; -22 for a null controller.
int rvn_controller_init(rvn_controller *ccp);
int rvn_controller_comp_init(rvn_controller *ccp);
// Power mode from characters 7 to 9 of the part number (8 to 9 when 7 is
// '0'): 2 for a value up to 20, else 1 (also without a parameter block).
// 0, or 1 when those characters are not a number.
int rvn_get_power_mode(rvn_controller *ccp, const bd_param_t *param, xt_u8 *mode);
void rvn_identify_board_nand_type(rvn_controller *ccp);
void rvn_init_configuration_table(rvn_controller *ccp);

// Manager steps of the build, in build order; 0 or -12.
int rvn_controller_init_block_ctrl(rvn_controller *ccp);
int rvn_controller_init_map_manager(rvn_controller *ccp);
int rvn_controller_init_flash_manager(rvn_controller *ccp);
int rvn_controller_init_write_manager(rvn_controller *ccp);
int rvn_controller_init_recycle_manager(rvn_controller *ccp);
int rvn_controller_init_raid_rebuild_manager(rvn_controller *ccp);
int rvn_controller_init_pf_protection_manager(rvn_controller *ccp);
int rvn_controller_init_diag_manager(rvn_controller *ccp);
int rvn_controller_init_ec_manager(rvn_controller *ccp);
int rvn_controller_init_comp_mgr(rvn_controller *ccp);
int rvn_controller_init_r2c_mgr(rvn_controller *ccp);
int rvn_controller_init_scheduler(rvn_controller *ccp);
int rvn_controller_init_buf2nand_manager_thread(rvn_controller *ccp);
int rvn_controller_init_err_hdl_manager_thread(rvn_controller *ccp);

// Boot step of the system state machine: block manager, free system,
// recycler and thermal start, board version. ERROR_ASSERT from the block
// manager is returned at once; otherwise the block manager's result.
qlmError init_all(struct rvn_scheduler_s *sch);
// Sends the reset command to every die and channel of the drive in *slot.
void sub_reset(rvn_controller **slot);

#define REG_BOARD_TYPE 0x10005C
#define REG_BOARD_VERSION 0x100018

// Stops the threads a build started and releases everything it allocated;
// leaves the controller record itself for the caller to release.
void rvn_controller_unbuild(rvn_controller *ccp);

// Zeroed allocation through the driver's first pool callback (null on no
// memory) and its release.
void *rvn_ctrl_zalloc(rvn_controller *ccp, xt_u64 size);
void rvn_ctrl_free(rvn_controller *ccp, void *ptr);
