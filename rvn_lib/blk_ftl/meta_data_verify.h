// Metadata cross-checker: reads what the map points to and compares the LBA
// in the chunk's header with the LBA looked up. It never repairs, writes or
// changes the map; each inconsistency is logged with its location number
// and counted. It offers the single-LBA check (the vendor command
// "lbacheck"), the map scan over every LBA and the map-log check of every
// sealed user block (the driver's qlm_gsd_verify_invalid runs the last two);
// its state is created on first use and freed by the stop sequence.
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
    // The last disagreement the map scan or the map-log check found, for a
    // report: its LBA, block and location number.
    xt_u64 last_err_lba;
    xt_u32 last_err_blk;
    xt_u32 last_err_loc;
} mdata_vfy_t;

// Location numbers of the map scan and the map-log check.
enum mdata_vfy_loc {
    VFY_LOC_SCAN_ISSUE = 0,
    VFY_LOC_SINGLE_ISSUE = 1,
    VFY_LOC_SYS_SUMRY = 6,   // a summary slot of the system band without a summary
    VFY_LOC_SYS_KIND = 7,    // a slot's page kind not the one its summary names
    VFY_LOC_SCAN_MISMATCH = 8,
    VFY_LOC_SINGLE_MISMATCH = 9,
    VFY_LOC_FOOTER_PLACE = 20,
    VFY_LOC_META_READ = 21,
    VFY_LOC_ML_ISSUE = 27,
    VFY_LOC_ML_LBA = 29,
};

// Creates the state (ERROR_MALLOC when the pool has no room; NO_ERROR when
// it exists already). mdata_vfy_exit frees it.
qlmError mdata_vfy_init(qlm_mul_drv *drive);
void mdata_vfy_exit(qlm_mul_drv *drive);
// Zeroes the batch's records and buffers.
void mdata_vfy_init_buffer(qlm_mul_drv *drive);
// What location `loc` means, for a report: the check and what disagreed.
const char *mdata_vfy_loc_text(xt_u32 loc);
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
// The map's entry of one LBA as one chunk (nr_extra_lba 0); false when the
// LBA is not mapped.
bool mdata_vfy_map_entry(qlm_mul_drv *drive, xt_u64 lba, mentry *out);
// Map scan over every LBA of the drive: the chunk each mapped LBA names is
// read and the LBA in its header compared (errors in `err_found`).
void mdata_vfy_scan_l2p_table(qlm_mul_drv *drive);
// Map-log check of every sealed user block: the chunk each map-log entry
// names is read and the LBA in its header compared with the entry's. 0 when
// nothing disagreed, else ERROR_ASSERT.
qlmError mdate_vfy_maplog(qlm_mul_drv *drive);
// System-band check: in every system block a summary stands after each 125
// slots (a last summary at its end); with `debug` 1 each slot's page kind
// is compared with its summary entry, and with any `debug` the slots of the
// open block after its last summary are logged. Only sections already
// summarised are checked, so it may run while the band is written. Errors
// are counted in `err_found` (locations 6 and 7).
void mdata_vfy_sys_band(qlm_mul_drv *drive, xt_u32 debug);
void check_sumry_loctns(qlm_mul_drv *drive, xt_u32 blk, xt_u64 last, xt_u32 debug);
// Waits until the band's count of opened blocks stayed the same over four
// samples a minute apart (at least 4 minutes); ERROR_TIMEOUT after 31
// minutes, or at once on a frozen or removed drive.
qlmError wait_system_stream_idle(qlm_mul_drv *drive);
// The system-band check once the band is idle; nothing is checked (and
// that is logged) when it does not become idle.
void all_system_stream_scan(qlm_mul_drv *drive, xt_u32 debug);
// The map-log check of block `sbid`: the errors found in it.
xt_u32 mdata_vfy_maplog_block(qlm_mul_drv *drive, xt_u32 sbid);
