// LBA coherency table and request admission, host I/O dispatch with the
// read-modify-write decision, and the coherency threads with the time-out
// scan and the freeze finishing.
#pragma once

#include "qlm_blk_ftl.h"

// Ready lists of one coherency thread (its record's private_data).
typedef struct req_ready_list {
    qlm_list_head r_list;
    qlm_list_head w_list;
    qlm_spinlock_t r_list_lock;
    qlm_spinlock_t w_list_lock;
    xt_u32 r_list_cnt;
    xt_u32 w_list_cnt;
} req_ready_list;

typedef struct coh_thread_ctx {
    qlm_mul_drv *qlm_mdrv;
    xt_u32 tidx;
    xt_u32 numa_node;
} coh_thread_ctx;

// Receive times older than this are reported by the time-out scan (us).
#define QLM_COH_TIMEOUT_US 5000000ull

xt_u32 blk_ftl_check_trim_range(const blk_ftl_coh_entry *existing, const blk_ftl_coh_entry *entry);
xt_u32 qlm_update_coh_time(qlm_mul_drv *drive, blk_ftl_coh_entry *entry, xt_u32 bucket);
// Queues a view on the read or write ready list of the coherency thread
// serving the calling CPU and wakes it.
void blk_ftl_insert_bio_to_readylist(qlm_mul_drv *drive, blk_ftl_coh_bio *view, xt_u32 rw);
xt_u8 qlm_single_thread_detection(qlm_mul_drv *drive);
void rl_statistics(qlm_mul_drv *drive, xt_u32 print);
// The scheduler's state: command and bio totals, the ready lists, the host
// credit and the requests outstanding.
void blk_ftl_schedule_print(qlm_mul_drv *drive);
void blk_ftl_set_read_mode(qlm_mul_drv *drive);
// Last LBA admission locks for the view.
static inline xt_u64 coh_range_end(const blk_ftl_coh_bio *v)
{
    return (v->is_trim && v->source == 0) ? v->coh_bio_lba.trim_end_lba : v->coh_bio_lba.page_end_lba;
}

// Busy application queues of the drive (host read and stream-0 write queues
// with a non-zero depth); when exactly one is busy its depth goes to *depth.
xt_u8 qlm_num_app_thread_detection(qlm_mul_drv *drive, xt_u16 *depth);

// Priority of a coherency thread: from nice -20 it checks every 300 s whether
// the drive runs one heavy job while both GC threads sleep and then drops to
// -10; at -10 it returns to -20 as soon as that no longer holds. Answers the
// new nice value (`last_check`: time of the last check, us).
int coh_thread_nice(qlm_mul_drv *drive, int nice, xt_u64 *last_check, xt_u64 now);
#define QLM_COH_NICE_CHECK_US 300000000ull
// Whether the GC engines' write and read threads sleep (garbage collection:
// blk_ftl_coh_standins.cpp until it lands).
xt_u32 is_wr_thrd_sleeping(void *gc);
xt_u32 is_rd_thrd_sleeping(void *gc);

// Memory accounting of the host I/O (io_mem_table slots, while mem_table).
enum { QLM_MEM_BIO_BUF_LIST = 12, QLM_MEM_BIO_PAGES = 13 };
void blk_ftl_mem_count(qlm_mul_drv *drive, xt_u32 slot, xt_64 n);

// Read-to-compute: the completion context of such a read (the drive and the
// hot-read record of the super blocks it read, or none), its completion, the
// read hook and the LBA-to-PBA hook of the management interface.
struct mim_hot_read_rec;
typedef struct blk_ftl_r2c_ctx {
    qlm_mul_drv *drive;
    struct mim_hot_read_rec *hot;  // mem_id_mgr.h
} blk_ftl_r2c_ctx;
qlmError blk_ftl_r2c_cb_callback(void *context, xt_u32 index);
qlmError handle_blk_ftl_r2c_read(qlm_mul_drv *drive, void *context);
xt_u64 blk_ftl_xlat_lba2pba(void *input, xt_u32 lba);

// Build number of the block-FTL library (the device layer's is
// librvn_ka_version).
extern const xt_u32 qlm_bd_dev_lib_ka_version;
// Logs the block FTL's banner and warns when the device layer was built with
// another number; the driver calls it while it sets up a drive's block FTL.
void qlm_check_ka_versions(qlm_mul_drv *drive);
// The same for given build numbers.
void qlm_report_ka_versions(qlm_mul_drv *drive, xt_u32 blk_ftl_version, xt_u32 rvn_version);
