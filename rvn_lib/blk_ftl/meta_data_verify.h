// The metadata cross-checker: read-only checks of what the block FTL
// persisted against the data on flash and the map in memory. The map scan
// reads the chunk each mapped LBA points at and compares the LBA in its
// header; the map-log check reads the chunk of every entry of every sealed
// user block's map log and compares the same. Every disagreement is logged
// with its location number, LBA and block, and counted; nothing is written
// and the map is never changed.
#pragma once

#include "qlm_blk_ftl.h"

#define MDATA_VFY_BATCH 128u
#define MDATA_VFY_BUF_BYTES 4120u   // one chunk as stored, header first

typedef xt_u32 lba_t;

// One chunk read of a map-scan batch.
typedef struct mdata_vfy_lba_info_t {
    lba_t lba;       // low 32 bits of the LBA found in the chunk's header
    lba_t l2p_lba;   // low 32 bits of the LBA looked up
    xt_u32 lba_loc;
    xt_u32 orignl_loc;
    xt_u64 lba_pba;  // the map entry read
    xt_u64 orig_pba;
} mdata_vfy_lba_info_t;

typedef struct mdata_vfy_t {
    qlm_atomic_t submit_and_receive;            // chunk reads in flight
    mdata_vfy_lba_info_t lba_info[MDATA_VFY_BATCH];
    void *buff[MDATA_VFY_BATCH];                // MDATA_VFY_BUF_BYTES each
    xt_u32 lba_info_index;                      // next record of the batch
    xt_u32 err_found;                           // errors since the last reset
    xt_u32 err_per_blk;                         // errors of the block being checked
    xt_u32 print_cnt;
    xt_u64 last_err_lba;                        // the last disagreement found (for a report)
    xt_u32 last_err_blk;
    xt_u32 last_err_loc;
    qlm_mul_drv *qlm_mdrv;
    qlm_wait_queue_head_t reads_wait;           // woken by each completed read
} mdata_vfy_t;

// Error locations (the number in "cross check tool hit error at loc %d").
enum mdata_vfy_loc {
    VFY_LOC_SCAN_ISSUE = 0,
    VFY_LOC_SINGLE_ISSUE = 1,
    VFY_LOC_SCAN_MISMATCH = 8,
    VFY_LOC_SINGLE_MISMATCH = 9,
    VFY_LOC_BATCH_FULL = 14,
    VFY_LOC_NO_ADDRESS = 15,
    VFY_LOC_READ_REFUSED = 16,
    VFY_LOC_READ_RETRIES = 17,
    VFY_LOC_NO_HEADER = 18,
    VFY_LOC_HEADER_LBA = 19,
    VFY_LOC_FOOTER_PLACE = 20,
    VFY_LOC_META_READ = 21,
    VFY_LOC_ML_ISSUE = 27,
    VFY_LOC_ML_READ_FAIL = 28,
    VFY_LOC_ML_LBA = 29,
};

// The map's entry of one LBA as one chunk (nr_extra_lba 0); false when the
// LBA is not mapped.
bool mdata_vfy_map_entry(qlm_mul_drv *drive, xt_u64 lba, mentry *out);
// Creates the drive's checker state (nothing when it exists): 0, or
// ERROR_MALLOC without memory.
qlmError mdata_vfy_init(qlm_mul_drv *drive);
// Frees it; nothing when there is none.
void mdata_vfy_exit(qlm_mul_drv *drive);
void mdata_vfy_init_buffer(qlm_mul_drv *drive);
// Logs and counts one error at `loc`.
void cross_check_tool_error(qlm_mul_drv *drive, xt_u32 loc);
// Reads the chunk of map entry `e` into the batch's next buffer; the
// completion records the LBA of its header. 0 when issued, else ERROR_ASSERT.
qlmError mdata_vfy_reverse_lba(qlm_mul_drv *drive, xt_u64 e, rvn_callback_t cb);
// Map scan over every LBA of the drive.
void mdata_vfy_scan_l2p_table(qlm_mul_drv *drive);
// The same for one LBA (an unmapped LBA counts as a read not issued); 0.
qlmError mdata_vfy_scan_single_lba(qlm_mul_drv *drive, xt_u64 lba);
// Map-log check of every sealed user block: 0 when nothing disagreed, else
// ERROR_ASSERT.
qlmError mdate_vfy_maplog(qlm_mul_drv *drive);
// The block's part of the map-log check: errors found in block `sbid`.
xt_u32 mdata_vfy_maplog_block(qlm_mul_drv *drive, xt_u32 sbid);
