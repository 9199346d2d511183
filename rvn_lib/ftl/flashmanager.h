// The flash manager: per-drive state of the command engine (read-retry pool,
// registered block-FTL callbacks, stream command templates, flush state) and
// the operations on the driver-built hardware queues: command slots and their
// credits, the stream-to-queue map, the completion dispatcher with its status
// decoding, and completion polling with the queue-status queries.
#pragma once

#include "fifo.h"
#include "osal.h"
#include "qlm.h"
#include "qlm_types.h"
#include "rvn_api.h"
#include "rvn_controller.h"

struct block_ctrl;
struct error_info_ctx;
struct mpage_error_info_ctx;
struct read_distb_info;
struct vu_error_inject_t;

#define FM_RD_RETRY_POOL_SIZE 32768
#define FM_BG_NVME_CMD_SIZE 1280
#define FM_NVME_COH_ENTRIES 256
#define FM_NVME_CPL_ENTRIES 2048
#define FM_DIE_BUSY_ENTRIES 256
#define FM_FLUSH_STREAMS 7
#define FM_FLUSH_BUF_SIZE 4096
// Read-retry threshold step after initialisation.
#define FM_RS_RETRY_VT_THD_DEFAULT 9

// Deferred work run in softirq context in the kernel; here a function and its
// argument that the read-retry path schedules.
typedef struct fm_tasklet {
    void (*func)(unsigned long data);
    unsigned long data;
} fm_tasklet;

typedef struct NVME_RW_COHERENT_STRUCT {
    xt_u16 status;
    xt_u16 waiting_read_fid;
    xt_u32 pba_buff;
} NVME_RW_COHERENT_STRUCT;

typedef struct QLM_NVME_CMD_RESULT {
    xt_u16 nid;
    xt_u16 qid;
    xt_u16 op_code;
    xt_u32 result;
    xt_u16 fids[8];
    xt_u16 nr_fcmd;
    void *comb_token;
    xt_u32 ext_result;
    xt_u64 latency;
} QLM_NVME_CMD_RESULT;

typedef struct NVME_COMPLETION_QUEUE_STRUCT {
    QLM_NVME_CMD_RESULT entries[FM_NVME_CPL_ENTRIES];
    xt_u16 head_ptr;
    xt_u16 tail_ptr;
} NVME_COMPLETION_QUEUE_STRUCT;

typedef struct QLM_CHECK_NVME_STATUS {
    xt_u32 status;
    xt_u32 cq_len;
    QLM_NVME_CMD_RESULT entries[FM_NVME_CPL_ENTRIES];
} QLM_CHECK_NVME_STATUS;

// Per-stream flush and padding state of streams 0-6.
typedef struct FLASH_FLUSH_STREAM {
    xt_u32 *flush_buf_addr;     // zero-filled 4 KiB source of padding writes
    qlm_atomic_t flush_cmd_cnt[FM_FLUSH_STREAMS];
    xt_u64 b2n_fpba[FM_FLUSH_STREAMS];
    xt_u8 flush_pending[FM_FLUSH_STREAMS];
    xt_u8 padding_start[FM_FLUSH_STREAMS];
    xt_u16 flush_blk_id[FM_FLUSH_STREAMS];   // 0xFFFF: none
    xt_u8 padding_refused[FM_FLUSH_STREAMS]; // the stop's padding was not taken: offered again
    xt_u8 se_padding_status[FM_FLUSH_STREAMS];
    xt_u8 se_padding_finished[FM_FLUSH_STREAMS];
} FLASH_FLUSH_STREAM;

// A stream's flush command is on its way (set by the buffer-to-NAND thread,
// cleared by its completion, tested by the scheduler's passes and the stop).
static inline bool fm_flush_pending(const FLASH_FLUSH_STREAM *fs, xt_u32 s)
{
    return __atomic_load_n(&fs->flush_pending[s], __ATOMIC_ACQUIRE) != 0;
}
static inline void fm_set_flush_pending(FLASH_FLUSH_STREAM *fs, xt_u32 s, xt_u8 on)
{
    __atomic_store_n(&fs->flush_pending[s], on, __ATOMIC_RELEASE);
}
// A stream is being padded to its parity group's end (set and cleared by
// the stop, the secure erase and the padding writes, tested by the write
// completions).
static inline bool fm_padding_started(const FLASH_FLUSH_STREAM *fs, xt_u32 s)
{
    return __atomic_load_n(&fs->padding_start[s], __ATOMIC_ACQUIRE) != 0;
}
static inline void fm_set_padding_start(FLASH_FLUSH_STREAM *fs, xt_u32 s, xt_u8 on)
{
    __atomic_store_n(&fs->padding_start[s], on, __ATOMIC_RELEASE);
}

// The data writes of each data stream (0 to 2) on their way to the card,
// counted by the generation they went out in. The card places a write's
// parts only after it took the command, and a part's completion may reach
// the device layer long after the programs of its unit (each completion
// queue is handed out apart): a waiter that closes a stream's open
// generation and sees it end knows that every write of the stream the card
// could have placed before it asked has completed, whichever block its
// parts went to.
typedef struct fm_data_writes {
    qlm_spinlock_t lock;         // one closer at a time
    xt_u64 open_gen[3];          // the generation new writes join
    xt_u64 ended_below[3];       // every generation below it has ended
    xt_32 in_flight[3][2];       // writes of generation g in [g & 1]
} fm_data_writes;

typedef struct flash_mgr {
    rvn_controller *ccp;
    qlm_spinlock_t nvme_submit_mutex;
    qlm_spinlock_t cmpl_lock;
    // Guards bg_rd_retry, bg_rd_retry_free and rd_retry_ctx_pool.
    qlm_spinlock_t bg_rd_retry_lock;
    xt_u64 fm_start_time;
    xt_u64 rst_start_time;
    xt_u64 rst_now_time;
    xt_u64 log_act_cmpl[2];
    xt_u64 log_time_us[2];
    xt_u64 log_act_cmpl_detail[4];
    xt_u64 log_snap_rd_count;
    xt_u64 log_normal_rd_count;
    xt_u64 erase_time;          // us
    xt_u32 disable_fm;
    xt_u32 nvme_rq_tail;
    xt_u32 nvme_rq_tail_submited;
    xt_u32 empty_die;
    xt_u16 resume_die;
    xt_u16 rq_group_flag;
    xt_u8 buf2nand_phase;
    xt_u8 resume_ws;
    xt_u8 cur_ws_hot;
    xt_u8 cur_ws_cold;
    xt_u8 cur_cold_stream_wire;
    xt_u8 wq_group_flag;
    xt_u8 last_write_ent;
    xt_u8 reset_init_state;
    xt_u8 pause_write;
    xt_u8 proc_q_erase;
    xt_u8 erase_timeout_flag;
    xt_u8 ltrace_id;
    xt_u8 wl_ltrace_id;
    xt_u8 die_busy[FM_DIE_BUSY_ENTRIES];
    void *prd_buff;             // 64 KiB of 0x02
    rvn_callback_t blk_ftl_err_cb;
    rvn_callback_t blk_ftl_err_seal_user_blk;
    rvn_callback_t blk_ftl_is_blk_sealed;
    rvn_callback_t blk_ftl_mpage_err_cb;
    rvn_callback_t blk_ftl_read_distb_cb;
    struct error_info_ctx *err_ctx;
    struct error_info_ctx *seal_user_blk_err_ctx;
    struct error_info_ctx *is_blk_sealed_ctx;
    struct read_distb_info *read_distb_ctx;
    struct mpage_error_info_ctx *mpage_err_ctx;
    blk_b2n_cb_t blk_b2n_cb[2]; // 0 submission hook, 1 completion hook
    qlm_atomic_t rebuild_retry_cnt;
    FIFO bg_nvme_cmd;
    FIFO_TYPE bg_nvme_cmd_array[FM_BG_NVME_CMD_SIZE];
    FIFO bg_rd_retry;
    FIFO_TYPE bg_rd_retry_array[FM_RD_RETRY_POOL_SIZE];
    FIFO bg_rd_retry_free;
    FIFO_TYPE bg_rd_retry_free_array[FM_RD_RETRY_POOL_SIZE];
    read_retry_context rd_retry_ctx_pool[FM_RD_RETRY_POOL_SIZE];
    fm_tasklet retry_tasklet;
    struct vu_error_inject_t *vu_err_inject_info;
    NVME_RW_COHERENT_STRUCT nvme_coh_table[FM_NVME_COH_ENTRIES];
    FLASH_FLUSH_STREAM flush_stream;
    NVME_COMPLETION_QUEUE_STRUCT nvme_cpl_queue;
    QLM_CHECK_NVME_STATUS qlm_nvme_status;
    void *dummy_page;
    rvn_nvme_rw_command cmd_rd[QLM_NUM_STREAMS];
    rvn_nvme_rw_command cmd_wr[QLM_NUM_STREAMS];
    rvn_nvme_rw_command cmd_spec[QLM_NUM_STREAMS];
    xt_u16 keyid;
    xt_u8 read_retry_debug;
    xt_u8 vu_rs_retry_vt_thd;   // read-retry threshold step
    // ms (qlm_gettimeus / 1000) of the last print of each idle-test message
    // kind; kept per drive so that one drive's messages do not mute another's.
    xt_u32 idle_print_ms[4];
    fm_data_writes data_writes;
} flash_mgr_t;

// ---------------------------------------------------------------------------
// Initialisation and command slots.
// ---------------------------------------------------------------------------

#define FM_PRD_BUFF_SIZE (64 * 1024)
#define FM_PRD_BUFF_FILL 0x02

// Controller build step: the zeroed flash manager with its 64 KiB `prd_buff`,
// the driver's buffer-to-NAND hooks and its spin locks; 0 or -12.
int rvn_controller_init_flash_manager(rvn_controller *ccp);
// Frees what the build and the initialisation allocated; the controller's
// flash manager is null afterwards.
void rvn_flash_manager_release(rvn_controller *ccp);
// Entries of the background read-retry queue.
int rvn_bg_read_retry_count(rvn_controller *ccp);

// Builds the flash manager's initial state for a run of the scheduler thread;
// ERROR_MALLOC when the flush buffer cannot be had.
qlmError init_flash_manager(flash_mgr_t *fmp);
void init_busy_die(flash_mgr_t *fmp);
void init_flash_cmd_que(flash_mgr_t *fmp);
void init_nvme_que(flash_mgr_t *fmp);
void init_coh_table(flash_mgr_t *fmp);
void init_cmd_preset(flash_mgr_t *fmp);
void init_wr_cmd(rvn_nvme_rw_command *cmds, xt_u8 stream);
void init_rd_cmd(rvn_nvme_rw_command *cmds, xt_u8 stream);

// The command table of hardware queue `qid`, or null when the drive has no
// such queue.
qlm_app_queue *fm_app_queue(rvn_controller *ccp, xt_u32 qid);
// The counts of a queue that the holders of its q_lock change and other
// threads read without it (progress probes, statistics): perhaps stale, never
// torn.
template <typename T>
static inline T fm_count(const T *c)
{
    return __atomic_load_n(c, __ATOMIC_RELAXED);
}
template <typename T>
static inline void fm_count_add(T *c, int d)
{
    __atomic_store_n(c, (T)(*c + d), __ATOMIC_RELAXED);
}
// Slot `fid` of queue `qid`, or null.
rvn_app_cmd_new *fm_app_cmd(rvn_controller *ccp, xt_u32 qid, xt_u32 fid);
// Whether the drive's queues have stopped completing commands. A submitter
// the device has no room for offers its command again while commands
// complete (a loaded host slows the device down, and that is no failure of
// the drive's), and gives up once none has completed for `limit_us` since
// the watch began or last saw one.
struct fm_cmpl_watch {
    xt_u64 seen;       // commands completed on every queue, as last read
    xt_u64 since_us;   // when that count last changed (or the watch began)
};
void fm_cmpl_watch_begin(rvn_controller *ccp, fm_cmpl_watch *w);
bool fm_cmpl_stalled(rvn_controller *ccp, fm_cmpl_watch *w, xt_u64 limit_us);

// The free list of a queue (the list head selected by `l_wqnum`).
static inline com_queue_t *fm_free_list(qlm_app_queue *q)
{
    return &q->appq_que[q->appq_ll.l_wqnum & 1];
}

// Takes a free slot of queue `hctx_id`: its index (0-1279), or 0xFFFF when the
// queue has none (after the assert sequence) or does not exist. The slot comes
// zeroed with `qid`, `cid`, `cmd_status` and `acmd_seq_num` set.
xt_u16 get_app_cmd_id_new(flash_mgr_t *fmp, xt_u16 hctx_id);
// Returns slot `fid` of queue `hctx_id` to the tail of the free list. A
// release of a slot that is not taken is refused with the assert sequence and
// leaves the table unchanged.
void release_app_cmd_id_new(flash_mgr_t *fmp, xt_u16 hctx_id, xt_u16 fid);

// Counts a write of data stream `stream` (0 to 2) in the stream's open
// generation before it goes to the card; answers what its slot keeps
// (`data_gen`) for its release to end it.
xt_u8 fm_data_write_begin(flash_mgr_t *fmp, xt_u8 stream);
// Ends a data write counted by fm_data_write_begin (its slot's `data_gen`).
void fm_data_write_end(flash_mgr_t *fmp, xt_u8 data_gen);
// A mark of the writes of data stream `stream` counted so far:
// fm_data_writes_ended tells when all of them have ended.
xt_u64 fm_data_writes_mark(flash_mgr_t *fmp, xt_u8 stream);
// Whether every write of `stream` counted before `mark` was taken has
// ended; closes the stream's open generation when the mark is in it.
bool fm_data_writes_ended(flash_mgr_t *fmp, xt_u8 stream, xt_u64 mark);

// Credit of a queue: reserves `n` on `acmd_otd` unless that lifts it above
// `limit` (QLM_APPQ_CREDIT, or QLM_APPQ_GROUP_CREDIT for grouped reads);
// ERROR_WS_IS_FULL leaves the count as it was.
qlmError fm_credit_reserve(qlm_app_queue *q, xt_u32 n, xt_u32 limit);
void fm_credit_return(qlm_app_queue *q, xt_u32 n);

// The three driver submission paths and whether the queue's
// `app_submit_lock` is held around the call.
typedef int (*fm_submit_fn)(handle h, struct rvn_nvme_rw_command *cmd, int wait, int async);
typedef struct fm_submit_path {
    fm_submit_fn submit;
    xt_u8 submit_lock;          // hold app_submit_lock around the call
    xt_u8 stamp_to_hw;          // stamp timestamp_toHW before the call
} fm_submit_path;
extern const fm_submit_path FM_SUBMIT_READ;       // reads, no lock
extern const fm_submit_path FM_SUBMIT_DATA_WRITE; // 0x01 writes with data
// A write interface's single submission (streams 0 and 3-7): it has no other
// parts to keep together, so it takes no lock (the driver orders its own
// queue); the card compresses the data inside the submission, and a lock
// would make every writer of the queue wait for the one in front.
extern const fm_submit_path FM_SUBMIT_ONE_WRITE;
extern const fm_submit_path FM_SUBMIT_NAND;       // programs, flushes, erases

// Hands filled slot `fid` of queue `qid` to the driver. `reserved` is the
// credit the caller reserved before taking the slot: it is given back whether
// or not the driver takes the command. A refused command has its slot
// released here, so a refusal never leaks a slot or a credit; the result is
// then ERROR_DRIVER_RESOURCE_NOT_AVAILABLE and no completion will follow.
qlmError fm_submit_app_cmd(flash_mgr_t *fmp, xt_u16 qid, xt_u16 fid, const fm_submit_path *path,
                           xt_u32 reserved);

// Queue of a stream: read queue, write queue (is_b2n 0) or buffer-to-NAND
// queue, with the number of consecutive queues from it through qid_num.
xt_u32 get_rd_qid(struct b2n_manager_s *b2n, xt_u32 stream, xt_u32 *qid_num);
xt_u32 get_wr_qid(struct b2n_manager_s *b2n, xt_u32 stream, xt_u32 is_b2n, xt_u32 *qid_num);
// The same, found from the controller.
xt_u32 fm_rd_qid(rvn_controller *ccp, xt_u32 stream, xt_u32 *qid_num);
xt_u32 fm_wr_qid(rvn_controller *ccp, xt_u32 stream, xt_u32 is_b2n, xt_u32 *qid_num);

// ---------------------------------------------------------------------------
// Completion dispatch and status decoding.
// ---------------------------------------------------------------------------

// The driver's entry for every completion entry: `ctx` is the drive's
// qlm_ftl_mq_ctx (its second pointer, `fm_ctx`, the controller), `cmpl_ctx`
// the qlm_nvme_cmpl naming the slot by `sq_id` and `command_id`.
int rvn_cmpl_driver_cb(void *ctx, void *cmpl_ctx);
qlmError find_errcode_mq_new(rvn_controller *ccp, rvn_app_cmd_new *app_cmd, qlm_nvme_cmpl *cmpl,
                             xt_u64 pba);
void is_crc_eor_or_erased_page(rvn_controller *ccp, xt_u32 result, void *cb_ctx);
xt_u32 app_cmd_cmpl_check_new(flash_mgr_t *fmp, rvn_app_cmd_new *app_cmd, xt_u8 op_code,
                              xt_u16 cmpl_len);
void update_non_media_crc_err_cnts(flash_mgr_t *fmp, xt_u32 result, xt_u32 ext_result);
void nand_reset_all(flash_mgr_t *fmp);
void qual_read_err_check(flash_mgr_t *fmp, xt_u64 pba0, xt_u32 read_status, xt_u8 retry_level);
qlmError ec_read_back_cmd(flash_mgr_t *fmp, xt_u16 fid, xt_u16 ssid);

// ---------------------------------------------------------------------------
// Completion polling and queue status.
// ---------------------------------------------------------------------------

xt_u8 all_nvme_queue_is_empty(flash_mgr_t *fmp);
int cmpl_cmds_poll_new(xt_u8 dev_id, xt_u16 qid, qlm_cq_process_ctrl_t *ctrl);
xt_u8 direct_write_finished(flash_mgr_t *fmp);
xt_u8 direct_read_finished_new(flash_mgr_t *fmp);
// Processes, in the calling thread, every completion the drive's queues
// hold now (the driver's completion processing of all its queues); answers
// how many. Nothing on a surprise-removed drive.
int fm_poll_posted(rvn_controller *ccp);
xt_u8 is_chkpt_q_full(flash_mgr_t *fmp);

// ---------------------------------------------------------------------------
// Services of other components used here, and the completion handlers the
// dispatcher routes to.
// ---------------------------------------------------------------------------

// Direct writes of the power-fail protection manager still outstanding.
xt_32 pf_direct_write_outstanding(rvn_controller *ccp);

qlmError write_cmpl_new1(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u64 rcv);
qlmError direct_write_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl);
qlmError direct_write_b2n_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl);
qlmError read_nvme_cmpl(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag);
qlmError erase_nvme_cmpl(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag);
qlmError buf2nand_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 inject_flag);
qlmError flush_cmd_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl);
void read_retry_task_new(flash_mgr_t *fmp);
