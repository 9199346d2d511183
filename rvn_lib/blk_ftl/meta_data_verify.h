// Metadata cross-checker: reads what the map points to and compares the LBA
// in the chunk's header with the LBA looked up. It never repairs, writes or
// changes the map; each inconsistency is logged with its location number
// and counted. Today it offers the single-LBA check (the vendor command
// "lbacheck"); its state is created on first use and freed by the stop
// sequence.
#pragma once

#include "qlm_blk_ftl.h"

#define MDATA_VFY_BATCH 128
#define MDATA_VFY_BUF_BYTES 4120   // one uncompressed chunk with its header

// One chunk read of a batch.
typedef struct mdata_vfy_lba_info_t {
    xt_u32 lba;       // low 32 bits of the LBA the chunk's header records
    xt_u32 l2p_lba;   // low 32 bits of the LBA looked up
    xt_u32 lba_loc;
    xt_u32 orignl_loc;
    xt_u64 lba_pba;   // the map entry read
    xt_u64 orig_pba;
} mdata_vfy_lba_info_t;

// One chunk read of a batch record. The read's request lives here: the
// device layer reads it until its submission returns, which may be after
// the read completed.
typedef struct mdata_vfy_cb_cntx_t {
    void *host_addr;           // the batch buffer
    xt_u32 index;              // the batch record
    void *token;               // the driver's page list of the buffer, until the read completes
    xt_u64 pba;                // the map entry read
    qlm_mul_drv *qlm_mdrv;
    struct mdata_vfy_t *g_mdata_vfy;
    blk_ftl_io_ctx io;
    blk_ftl_gc_rd_ctx rd;
} mdata_vfy_cb_cntx_t;

// The checker's state, one per drive (`g_mdata_vfy` of the drive context).
typedef struct mdata_vfy_t {
    qlm_atomic_t submit_and_receive;   // chunk reads in flight
    // Woken by every read completion: the check sleeps on it until its
    // reads are back.
    qlm_wait_queue_head_t reads_back;
    mdata_vfy_lba_info_t lba_info[MDATA_VFY_BATCH];
    void *buff[MDATA_VFY_BATCH];       // one read buffer per record
    mdata_vfy_cb_cntx_t cb_ctx[MDATA_VFY_BATCH];
    xt_u32 lba_info_index;             // next record of the batch (wraps)
    xt_u32 err_found;
    xt_u32 err_per_blk;
    xt_u32 print_cnt;
    qlm_mul_drv *qlm_mdrv;
} mdata_vfy_t;

// Creates the state (ERROR_MALLOC when the pool has no room; NO_ERROR when
// it exists already). mdata_vfy_exit frees it.
qlmError mdata_vfy_init(qlm_mul_drv *drive);
void mdata_vfy_exit(qlm_mul_drv *drive);
// Zeroes the batch's records and buffers.
void mdata_vfy_init_buffer(qlm_mul_drv *drive);
// Logs and counts one inconsistency found at `loc`.
void cross_check_tool_error(qlm_mul_drv *drive, xt_u32 loc);
// Reads the chunk at map entry `entry` into the batch's next record:
// NO_ERROR once the read was issued, else ERROR_ASSERT (counted).
qlmError mdata_vfy_reverse_lba(qlm_mul_drv *drive, xt_u64 entry, rvn_callback_t cb);
// Sleeps until every chunk read issued has completed (a frozen drive ends
// its reads through its stop).
void mdata_vfy_wait_reads_back(qlm_mul_drv *drive);
// Checks that the chunk the map names for `lba` records `lba`: 0 (the
// errors found are logged and counted in `err_found`). ERROR_MALLOC when the
// checker's state cannot be created.
int mdata_vfy_scan_single_lba(qlm_mul_drv *drive, xt_u64 lba);
