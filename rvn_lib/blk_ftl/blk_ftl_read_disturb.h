// Read-disturb relocator: the device layer reports a page range of a user
// superblock that reads have disturbed; the thread "blk_ftl_read_disturb"
// (private slot 5) walks the range page by page, reads the chunk headers of
// the page, reads every chunk the map still points at and rewrites it
// through the coherency table, one read and one rewrite in flight at a
// time and at least 2 ms a page. Pages of the host stream's open block wait
// until the stream has left it. A chunk that cannot be read is not
// rewritten (its LBA keeps its place, the drive enters data-loss mode).
#pragma once

#include "blk_ftl_error_handling.h"
#include "qlm_blk_ftl.h"

#define RD_PAGE_CHUNKS 1536u   // chunk headers a page's header read returns at most

typedef enum blk_ftl_read_distb_state {
    RD_0_IDLE = 0,
    RD_1_SUBMIT_READ = 1,
    RD_2_SUBMIT_WRITE = 2,
    RD_3_COMPLETION = 3,
} blk_ftl_read_distb_state;

typedef struct blk_ftl_read_distb_element_s {
    qlm_list_head rd_req_head;
    xt_u32 blk;
    xt_u64 start_pba;
    xt_u64 end_pba;
    xt_u64 curr_pba;        // page being relocated
    xt_u64 seq_number;      // the block's open sequence when queued
    xt_u64 reg_ts_us;       // queued, and again at every page read
    xt_32 stream;
} blk_ftl_read_distb_element_t;

typedef struct blk_ftl_read_distb_s {
    qlm_list_head rd_list_head;
    qlm_atomic_t per_ccp_rd, per_ccp_wr;   // chunk reads and rewrites in flight (0 or 1)
    blk_ftl_owed_list owed;                // the chunk reads the device layer owes
    qlm_atomic_t rd_read_submitted, rd_read_received;
    qlm_atomic_t rd_reverse_lba_submitted, rd_reverse_lba_received;
    qlm_atomic_t rd_write_submitted, rd_write_received;
    qlm_atomic_t rd_req;                   // requests queued or in service
    qlm_atomic64_t mem_alloc, mem_free;
    xt_u32 no_read_submitted;
    xt_u32 hdr_failed;
    xt_u32 hdr_blk;                        // the block of the header read in flight
    void **rd_buff;                        // RD_PAGE_CHUNKS: the block read for chunk j
    mentry *lba_read_loc;                  // RD_PAGE_CHUNKS: where chunk j lies
    struct chunk_record *rd_lba_info;      // RD_PAGE_CHUNKS: the page's chunk headers
    xt_u8 *chunk_ok;                       // RD_PAGE_CHUNKS: 1 read, 2 failed
    xt_u8 *grp_buf;                        // EH_GROUP_MAX pages: a flex group's members read through the map
    qlm_atomic_t grp_failed;               // such a read failed
    volatile xt_u32 rd_state;
    blk_ftl_read_distb_element_t *read_distb_req;
    qlm_mul_drv *qlm_mdrv;
    xt_u64 request_added, request_done;
    qlm_spinlock_t lock;                   // the request list
    volatile xt_u32 rd_exit;
    qlm_atomic64_t moved, lost_lbas;       // for the record
} blk_ftl_read_distb_t;

// Set-up at drive start: the context, the callback, the thread.
qlmError blk_ftl_read_distb_init(qlm_mul_drv *drive);
// The device layer's read-disturb callback: 0 queued (or a repeat of the
// request in service), 3 during a secure erase or capacity change, 130
// without memory.
qlmError blk_ftl_read_distb_insert_req(qlmError errCode, void *context, xt_u32 idx);
// 0 for a repeat of the request in service, else 1.
xt_u32 read_distb_sanity_check(qlm_mul_drv *drive, read_distb_info *info);
void blk_ftl_read_distb_exit(qlm_mul_drv *drive);
// 1 when nothing is queued or in service.
xt_u32 blk_ftl_is_read_disturb_handle_finished(qlm_mul_drv *drive);
blk_ftl_read_distb_t *blk_ftl_read_distb_of(qlm_mul_drv *drive);
