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
void blk_ftl_set_read_mode(qlm_mul_drv *drive);
// Last LBA admission locks for the view.
static inline xt_u64 coh_range_end(const blk_ftl_coh_bio *v)
{
    return (v->is_trim && v->source == 0) ? v->coh_bio_lba.trim_end_lba : v->coh_bio_lba.page_end_lba;
}
