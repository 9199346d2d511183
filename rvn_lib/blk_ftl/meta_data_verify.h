// Metadata cross-checker: reads what the map points to and compares the LBA
// in the chunk's header with the LBA looked up. It never repairs, writes or
// changes the map; each inconsistency is logged with its location number
// and counted. It offers the single-LBA check (the vendor command
// "lbacheck"), the map scan over every LBA and the map-log check of every
// sealed user block (the driver's qlm_gsd_verify_invalid runs the last two);
// its state is created on first use and freed by the stop sequence.
#pragma once

#include "blk_meta.h"
#include "maplog_scanner.h"
#include "qlm_blk_ftl.h"

struct header_absrt_ctx;
struct header_parse_ctx;
struct hdr_parse_unit;
struct l2p_lookup_ctx;
struct qlm_mpage;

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

// Chunks of one atomic-write group found by the block data check, checked
// against the map together once the group ends.
#define LBA_VFY_GROUP_MAX 64
typedef struct mdata_vfy_lba_group {
    mentry scan_mentry[LBA_VFY_GROUP_MAX];   // where each chunk was found
    xt_u64 lp_lba[LBA_VFY_GROUP_MAX];        // each chunk's LBA word
    xt_u32 num;
} mdata_vfy_lba_group;

// The block data check of one block: its header read and parse pair.
typedef struct usr_data_verify_ctx {
    xt_u32 sid;
    struct header_absrt_ctx *hdr_absrt_ctx;
    struct header_parse_ctx *hdr_parse_ctx;
} usr_data_verify_ctx;

// The metadata of one sealed block as the map-log check read it: one array
// per kind, each of whole 4 KiB pages, 0xFF where a page did not read.
typedef struct mlog_vfy_mm {
    mlog_entry *mlog;
    xt_u8 *clen;
    mlog_cl_offset *offset;
} mlog_vfy_mm;

// The map-log check's context: one block at a time, reset between blocks.
typedef struct maplog_vfy_ctx {
    qlm_atomic_t footer_read_smt;   // metadata reads in flight
    qlm_atomic_t raw_read_smt;
    xt_u32 sid;
    xt_u32 mlog_4k, clen_4k, offset_4k;   // pages of the map log, CLEN and offset table
    qlm_footer_t *footer;                 // the block's footer page, null when it did not read
    mentry mlog_start, clen_start, offset_start;
    mlog_vfy_mm vfy_mm;
    xt_u32 mlog_ap, clen_ap, offset_ap;   // pages stored per array
    qlm_atomic_t ost_raw_read_cnt;        // chunk reads in flight
    // Woken by every read completion; a completion counts its read back
    // and wakes under the lock, so taking it is its last touch.
    qlm_wait_queue_head_t wq;
    qlm_spinlock_t cb_lock;
} maplog_vfy_ctx;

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
    // Present while the block data check or the map-log check runs.
    mdata_vfy_lba_group *lba_vfy_group;
    usr_data_verify_ctx *usr_data_vfy_ctx;
    maplog_vfy_ctx *ml_vfy_ctx;
} mdata_vfy_t;

// Location numbers of the map scan and the map-log check.
enum mdata_vfy_loc {
    VFY_LOC_SCAN_ISSUE = 0,
    VFY_LOC_SINGLE_ISSUE = 1,
    VFY_LOC_BLK_NO_BUF = 2,
    VFY_LOC_BLK_EXTRA = 3,
    VFY_LOC_BLK_OUTSIDE = 4,
    VFY_LOC_BLK_NR_EXTRA = 5,
    VFY_LOC_SYS_SUMRY = 6,   // a summary slot of the system band without a summary
    VFY_LOC_SYS_KIND = 7,    // a slot's page kind not the one its summary names
    VFY_LOC_SCAN_MISMATCH = 8,
    VFY_LOC_SINGLE_MISMATCH = 9,
    VFY_LOC_BLK_UNMAPPED = 11,
    VFY_LOC_BLK_TRIM = 12,
    VFY_LOC_BLK_NEWER = 13,
    VFY_LOC_FOOTER_PLACE = 20,
    VFY_LOC_META_READ = 21,
    VFY_LOC_ML_OFFSET = 25,
    VFY_LOC_ML_ISSUE = 27,
    VFY_LOC_ML_READ = 28,
    VFY_LOC_ML_LBA = 29,
    VFY_LOC_SEQ_NO_PBA = 30,
    VFY_LOC_SEQ_BOTH = 31,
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
// Reads the band's page at `loc` into `page` and runs `cb(status, page, 0)`
// once it is back: the read's result.
qlmError issue_systm_strm_read(qlm_mul_drv *drive, xt_u64 loc, void *page, rvn_callback_t cb);
// Waits until the band's count of opened blocks stayed the same over four
// samples a minute apart (at least 4 minutes); ERROR_TIMEOUT after 31
// minutes, or at once on a frozen or removed drive.
qlmError wait_system_stream_idle(qlm_mul_drv *drive);
// The system-band check once the band is idle; nothing is checked (and
// that is logged) when it does not become idle.
void all_system_stream_scan(qlm_mul_drv *drive, xt_u32 debug);
// The map-log check of block `sbid` (init_maplog_vfy_ctx, read_all_meta,
// verify_maplog): the errors found in it.
xt_u32 mdata_vfy_maplog_block(qlm_mul_drv *drive, xt_u32 sbid);

// Steps of the map-log check. The context is the state's `ml_vfy_ctx`.
// init_maplog_vfy_ctx reads block `blk`'s footer and places its map log,
// CLEN and offset table (ERROR_ASSERT when the footer does not read or is
// not a footer: the block is then not checked); read_all_meta reads them
// page by page; verify_maplog walks the offset table and reads the chunk
// of every block each map-log entry names.
qlmError init_maplog_vfy_ctx(qlm_mul_drv *drive, xt_u32 blk);
void read_all_meta(qlm_mul_drv *drive);
void verify_maplog(qlm_mul_drv *drive);
void reset_maplog_vfy_ctx(maplog_vfy_ctx *ctx);
// Reads one metadata page of kind `type` (FOOTER, MLOG, CLEN, OFFSET) at
// `loc` into the context and waits for it: the submission's result.
qlmError meta_data_read_sync(qlm_mul_drv *drive, xt_u32 blk, mentry loc, meta_type type);
// Reads the chunk of every block of map-log run `e` (the first block's
// CLEN byte at `clen`) and compares the LBA in each header with the run's.
void vfy_single_mlog(qlm_mul_drv *drive, const mlog_entry *e, xt_u32 clen);
// Issues the one-block read of a map-log check chunk read context
// (`lp_hdr_vfy_ctx`): NO_ERROR once issued, else ERROR_ASSERT.
qlmError issue_raw_data_read(qlm_mul_drv *drive, rvn_callback_t cb, void *ctx);
// The context's array, stored page count and its increment for a kind
// (none, all ones and ERROR_ASSERT for another kind).
void *get_vfy_mm(maplog_vfy_ctx *ctx, meta_type type);
xt_u32 get_vfy_mm_4k(maplog_vfy_ctx *ctx, meta_type type);
qlmError inc_vfy_mm_4k(maplog_vfy_ctx *ctx, meta_type type);

// Block data check: the chunk headers of every valid user block against
// the map (errors in `err_found`, which it does not reset).
void mdata_vfy_scan_all_valid_mem_ids(qlm_mul_drv *drive);
// One block: 0, or ERROR_TIMEOUT when its read or parse thread did not stop.
qlmError usr_data_blk_vfy(qlm_mul_drv *drive, xt_u32 blk);
// The parse step of one write unit of the block being checked.
qlmError parse_and_vfy_buff(struct header_parse_ctx *p, const struct hdr_parse_unit *u);
// Looks every member of `group` up in the map and checks it.
void do_lba_vfy(qlm_mul_drv *drive, mdata_vfy_lba_group *group);
// A chunk found at `scanned` against the map's lookup of its LBA.
void parse_and_vfy_buff_check(qlm_mul_drv *drive, mentry scanned, const struct l2p_lookup_ctx *lookup,
                              struct qlm_mpage *page);
// A chunk newer than the map's location is accepted only in the sealed
// block with the smallest open sequence number: 1 when accepted.
xt_u32 move_to_smaller_seq(qlm_mul_drv *drive, mentry map, mentry scanned);
void reset_lba_vfy_group(mdata_vfy_lba_group *group);
qlmError add_lba_vfy_group(mdata_vfy_lba_group *group, mentry e, xt_u64 lp_lba);
// Non-zero when the unaligned trim map page `page` records is newer than
// the chunk at `e`.
xt_u32 qlm_newer_trim(qlm_mul_drv *drive, const struct qlm_mpage *page, mentry e);
// Debug entries the checker keeps for its callers: they do nothing.
void dump_mdata_variables(qlm_mul_drv *drive);
void mdata_get_reverse_lba_from_mem_id_offset(qlm_mul_drv *drive, const char *text);
