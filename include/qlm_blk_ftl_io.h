// What crosses between the block FTL's host I/O front end and the driver:
// the driver's request record as the library reads it, the coherency view of
// one request with its coherency entries and completion element, the front
// end's entry points the driver calls and the driver's send, merge, trim and
// completion steps the front end calls. Included by qlm_blk_ftl.h.
#pragma once

#include "osal.h"
#include "qlm.h"
#include "qlm_linux_funcs.h"
#include "qlm_thread_pool.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct qlm_mul_drv;
struct qlm_bio;
struct blk_ftl_coh_bio;

// Buckets of the coherency table; the bucket of LBA n is n & QLM_COH_MASK.
#define QLM_COH_BUCKETS 0x4000u
#define QLM_COH_MASK (QLM_COH_BUCKETS - 1)
// Most LBAs one admission locks (a trim beyond it is locked in its first
// part and resubmitted by the driver for the rest).
#define QLM_COH_MAX_LBA QLM_COH_BUCKETS
// Coherency entries the reserved area of a request record holds.
#define QLM_COH_RSVD_ENTRIES 512u
// Deferred completions one completion element can carry.
#define QLM_CB_RLIST 65u

typedef enum COH_ENTRY_STATE {
    COH_BLOCK = 0,
    COH_ACTIVE = 1,
    COH_INIT = 2,
    COH_ERR_STOP = 3,
    COH_ASSERT = 4,
    COH_MAX = 255,
} COH_ENTRY_STATE;

enum { COH_UNBLOCK = 0, COH_BLOCK_LBA = 1, COH_BLOCK_TRIM = 2, COH_BLOCK_BOTH = 3 };

// `qlm_set_time` time points of a request.
enum { QLM_TIME_COH_INSERT = 3, QLM_TIME_COH_ACTIVE = 4, QLM_TIME_CB = 7 };

// One LBA of an admitted request in its bucket (a bucket head is an entry
// with state COH_INIT and its own lock).
typedef struct blk_ftl_coh_entry {
    qlm_list_head list_vertical;    // in the bucket, oldest first
    qlm_list_head list_horizontal;  // in the owning request's entry list
    qlm_spinlock_t entry_mutex;     // bucket heads only
    struct blk_ftl_coh_bio *bio;
    xt_u64 lba;
    xt_u32 index;
    xt_u8 cur_state;                // COH_ENTRY_STATE
    xt_u8 rw;
    xt_u8 cleared;
    xt_u8 block_type;
} blk_ftl_coh_entry;

typedef struct lba_info {
    xt_u64 sect_start_lba;
    xt_u64 sect_end_lba;
    xt_u64 map_start_lba;
    xt_u64 map_end_lba;
    xt_u64 page_start_lba;
    xt_u64 page_end_lba;
    xt_u64 trim_end_lba;
    xt_u64 pad;
} lba_info;
static_assert(sizeof(lba_info) == 64);

// Bounce buffer of one 4 KiB LBA of an unaligned request: the host's bytes
// lie at [off, off + len) of page_buf; `data` non-zero when the edge of a
// trim holds bytes that must be kept (read-modify-write).
typedef struct bio_page_buf {
    void *page_buf;
    xt_u32 off;
    xt_u32 len;
    xt_u32 data;
} bio_page_buf;

typedef struct qlm_rlist {
    xt_u32 idx;
    xt_u32 rsvd;
    qlm_list_head list;
} qlm_rlist;

// One submitted host command's completion element.
// The device layer hands a write's callback context to its write
// completion as a write_cb_ctx: the context union comes first.
typedef struct blk_ftl_callback_elem {
    union {
        struct {
            qlm_atomic_t cmds_rcv;
            qlm_atomic_t cmds_sent;
            xt_u64 token[QLM_CB_RLIST];  // split tokens (top 16 bits 0x4B1D) of the reads
        } rd_ctx;
        struct {
            write_cb_ctx wcb;
            qlm_atomic_t ack_seq;        // callbacks of the write seen so far
            xt_u32 map_slot;             // a hot-stream write's slot in blk_meta_hot_map_begin's count
        } wr_ctx;
    };
    struct blk_ftl_coh_bio *coh_bio;
    struct qlm_mul_drv *qlm_mdrv;
    xt_u32 *token;
    rvn_callback_t cb;
    xt_u64 s_time;
    qlm_atomic_t idx;               // deferred completions queued so far
    qlm_spinlock_t wr_lock;
    xt_u16 error;                   // recorded completion status
    xt_u16 rmw_rd;
    xt_u32 exp_stream;
    xt_u32 est_size;
    qlm_rlist rlist[QLM_CB_RLIST];
    xt_u32 prev_blk;
    xt_u64 pf_data_move;            // non-zero: a write moving data after a power failure
    void *pf_cpy_buff;
    void *pf_lba_list;
    void *pf_param;
} blk_ftl_callback_elem;

#define QLM_SPLIT_TOKEN_TAG 0x4B1Dull

// The driver's record of one host bio (the head of its request record).
typedef struct qlm_request {
    void *req;                      // the host block request (qlm_bio)
    void *qlm_dev;                  // the block device
    qlm_atomic_t bvec_remain_count;
    xt_u32 bvec_tot_len;            // 4 KiB pages of the request
    xt_u32 error;
    xt_u32 kv_flag;
    xt_u32 req_type;                // QLM_REQ_TRIM for a trim
    xt_u32 direct_smt;              // non-zero: run in the caller
    xt_u64 start;
} qlm_request;
#define QLM_REQ_TRIM 2u

// The driver's block device of a drive, as admission reads it.
typedef struct qlm_bd_device {
    struct qlm_mul_drv *qlm_mdrv;
    xt_u32 qlm_bd_id;
    xt_u64 qlm_bd_lba_cnt;          // 512-byte sectors
    xt_u64 qlm_bd_lba_shift;        // first sector of the device in the drive
} qlm_bd_device;

// A request of a namespace as seen in namespace sectors and in device
// entries (the namespace translation fills both).
typedef struct namespace_io_t {
    xt_u64 s_sector;
    xt_u32 n_sector;
    union {
        xt_u32 entry_word;
        struct {
            xt_u32 s_entry : 24;
            xt_u32 n_entry : 8;
        };
    };
} namespace_io_t;
#define IO_ZONE_NUMBER_max 2u
enum __io_entry_id { IO_ENTRY_ID_start = 0, IO_ENTRY_ID_next = 1 };
typedef struct entry_io_t {
    xt_u32 offset_sector;
    xt_u32 number_sector;
} entry_io_t;
typedef struct device_io_t {
    union {
        xt_u64 entry_word;
        struct {
            xt_u64 entry_count : 8;
            xt_u64 entry_attribute : 8;
            xt_u64 entry_start : 24;
            xt_u64 entry_next : 24;
        };
    };
    entry_io_t entry_io[IO_ZONE_NUMBER_max];
} device_io_t;

// The coherency view of one host or internal request.
typedef struct blk_ftl_coh_bio {
    xt_u64 chk_bio;
    qlm_bd_device *qlm_bd;
    struct qlm_bio *bio;
    rvn_callback_t cb;
    qlm_request *cb_para;
    void *signle_bio_page;
    void **bio_pages;
    bio_page_buf *bio_buf_list;
    blk_ftl_coh_entry bvec_list;    // head of the request's entry list
    xt_u8 unaligned;
    xt_u8 signle_lba;
    xt_u8 rw;
    xt_u8 mem_unaligned;
    xt_u8 is_trim;
    xt_u8 ua_trim_flag;
    xt_u8 nvm;
    xt_u8 rmw_state;                // 0 none, 1 reads issued, 2 merge pending
    xt_u32 coh_bio_pnr;
    xt_u8 source;
    xt_u8 state;
    xt_u8 direct_handle;
    xt_u8 is_extra_bio;
    qlm_list_head readylist;
    qlm_atomic_t finished_cnt;
    xt_u32 qid;
    xt_u32 bvec_cnt;
    qlm_atomic_t ua_trim_write;
    lba_info coh_bio_lba;
    lba_info coh_bio_lba_more;
    namespace_io_t nspc_io;
    device_io_t dev_io;
    blk_ftl_coh_entry bvec_list_first;
    blk_ftl_callback_elem cb_elem;
    xt_u64 rcv_time;                // us
    // Internal requests.
    void *erh_cb_para;
    xt_u64 *err_handle_pba;
    xt_u64 internal_lba;
    void *internal_page;
    xt_u8 err_handle_size;
    // Read-modify-write.
    qlm_atomic_t rmw_remain_act_num;
    qlm_atomic_t rmw_sent;
    xt_u8 pre_read_rmw;
    xt_u8 rmw_page_idx;
    xt_u8 flex_rmw_bitmap;
    void *bio_pages_ua[2];
    bio_page_buf bio_buf_list_ua[2];
    xt_u64 req_id;
    void *smp_mem_ctx;
    xt_u16 key;
    xt_u8 prefetch_on;
    xt_u8 flex_unaligned;
    xt_u8 err_skip;
} blk_ftl_coh_bio;

// ---------------------------------------------------------------------------
// Entry points of the front end the driver calls.
// ---------------------------------------------------------------------------
void coh_bio_init(blk_ftl_coh_bio *view, struct qlm_bio *bio, qlm_request *req, rvn_callback_t cb, xt_u8 is_extra_bio);
void internal_coh_bio_init(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view, void *page, xt_u8 source, xt_u64 lba);
qlmError blk_ftl_coh_lock(qlm_bd_device *bd, blk_ftl_coh_bio *view, rvn_callback_t cb, qlm_request *req);
qlmError blk_ftl_coh_unlock(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
xt_u32 get_coh_thd_num(struct qlm_mul_drv *drive);
qlmError blk_ftl_coh_init(struct qlm_mul_drv *drive);
qlmError blk_ftl_cb_init(struct qlm_mul_drv *drive);
qlmError blk_ftl_cb_callback(qlmError status, void *elem, xt_u32 index);
qlmError blk_ftl_rmw_callback(qlmError status, void *elem, xt_u32 index);
qlmError handle_blk_ftl_read(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
qlmError handle_blk_ftl_write(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
xt_u32 qlm_check_coh_timeout(struct qlm_mul_drv *drive, xt_u32 elapsed_us);
// Background check (slot 7), created by the driver with the drive as argument.
int blk_ftl_bg_check(void *drive);
qlmError background_manager_init(struct qlm_mul_drv *drive);
void background_manager_exit(struct qlm_mul_drv *drive);
xt_u32 background_enable(struct qlm_mul_drv *drive);
void background_disable(struct qlm_mul_drv *drive);
xt_u32 background_start_to_poll(struct qlm_mul_drv *drive);

// ---------------------------------------------------------------------------
// Driver steps and services the front end calls.
// ---------------------------------------------------------------------------
qlmError blk_ftl_send_read(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
qlmError blk_ftl_send_write(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
qlmError handle_blk_ftl_rmw(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view, xt_u32 head, xt_u32 tail);
qlmError rmw_merge_and_write(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
qlmError handle_blk_ftl_trim(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
// 0 done, ERROR_ASSERT failed, anything else: defer to the relay.
qlmError blk_ftl_complete_hotio(blk_ftl_callback_elem *elem, xt_u32 index);
void blk_ftl_cb_dequeue(struct qlm_mul_drv *drive);
qlmError blk_ftl_cmpl_write(blk_ftl_callback_elem *elem);
void qlm_blk_ftl_complete_request(struct qlm_mul_drv *drive, qlm_request *req, xt_u32 error, xt_u64 start);
void qlm_kmem_page_free(struct qlm_mul_drv *drive, void *smp_mem_ctx);
xt_u32 qlm_get_bvec_cnt(blk_ftl_coh_bio *view, struct qlm_bio *bio);
int blk_ftl_init_bio_page_buf(struct qlm_bio *bio, blk_ftl_coh_bio *view, xt_u32 n);
void blk_ftl_coh_bio_init_bio_pages(blk_ftl_coh_bio *view, struct qlm_bio *bio, int rw);
void blk_ftl_copy_coh_buffer_to_bio_pages(blk_ftl_coh_bio *view, void **pages, xt_u32 n);
void free_bio_page_buf(bio_page_buf *bufs, xt_u32 n);
int coh_bio_can_mem_pa(struct qlm_mul_drv *drive, blk_ftl_coh_bio *view);
// The reserved area of the request record behind the view: room for the
// page-pointer array and QLM_COH_RSVD_ENTRIES entries.
void **coh_bio_rsvd_pages(blk_ftl_coh_bio *view);
blk_ftl_coh_entry *coh_bio_rsvd_entries(blk_ftl_coh_bio *view);
void qlm_set_time(qlm_request *req, xt_u32 kind);
// Drains up to the polling request's credit of one queue kind of the CPU
// (2 host reads, 1 host writes, 7, 3, 12, 8 the rest); answers the count.
xt_u32 blk_ftl_cmpl_cmds(struct qlm_mul_drv *drive, xt_u32 cpu, xt_u32 kind, xt_u32 polling_req);
void qlm_resubmit_bios(qlm_bd_device *bd);
// Pending host commands of CPU `cpu`'s read (low half) and write (high half) queue.
xt_u32 qlmv_cpu_pending(struct qlm_mul_drv *drive, xt_u32 cpu);
// The driver's queue object of CPU `cpu`'s host read (kind 2) or write (kind
// 1) queue; none without one.
void *qlmv_cpu_queue(struct qlm_mul_drv *drive, xt_u32 cpu, xt_u32 kind);
// 1 when queue `driver_qp` holds completions that no interrupt will deliver
// (they wait for polling); `cq_head` is the caller's last view of its head.
int qlmv_is_completion_queue_sleep(void *driver_qp, int kind, xt_u16 cq_head);
// Device layer: 1 when every NVMe queue of the drive is empty (no wait).
xt_u8 blk_ftl_wait_to_finish_outstanding_cmds_nowait(xt_u8 dev_id);
