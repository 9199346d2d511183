// Power-fail protection manager: checkpoint writer, boot load and the
// power-fail backup area.
#pragma once

#include "bbd_scan.h"
#include "qlm_types.h"
#include "rvn_api.h"

struct rvn_controller;

#define PF_MPAGE_BUF_SIZE (64 * 1024)
// The checkpoint image is addressed in chunks of this many bytes.
#define BPAGE_CHUNK_BYTES (128u * 1024u)
// Largest buffer of one chunk allocation (bytes).
#define BPAGE_CHUNK_ALLOC_MAX (4u * 1024u * 1024u)
#define BPAGE_BUF_BACKUP_BYTES (32u * 1024u)
// Completion records of the boot load's and the locator's reads.
#define PF_CMPL_CTX_NUM 256
#define PF_ALL_ONES32 0xFFFFFFFFull
#define CP_NO_ACTIVE_DIE 0xFFFF

enum { BT_IDLE = 0, BT_START = 1, BT_DONE = 2 };

// Power-fail backup area: superblock 1, 64 register pairs of backup
// addresses, the first 62 for data units and the last two for the backup map.
#define PF_BACKUP_SBLOCK 1
#define PF_BACKUP_ENTRIES 64
#define PF_BACKUP_DATA_ENTRIES 62
#define PF_BACKUP_REG_BASE 0x101200u   // pair i: low word + 8 i, high word + 4
// Stream of the direct writes (hardware queues 5 and 6).
#define PF_DIRECT_STREAM 7

// One entry of the backup map the card writes at a power loss: the first
// 1,024 bytes of the map page hold 64 of them, little-endian.
typedef struct pf_rsvd_meta {
    xt_u64 orig_pba_hw : 40;     // where the unit was to be programmed; 0 = empty entry
    xt_u64 rsvd : 16;
    xt_u64 bd_pl_mask : 4;
    xt_u64 pe_cnt : 4;
    xt_u64 flush_pba_hw : 40;    // where the card saved it in the backup superblock
    xt_u64 stream_id : 3;
    xt_u64 rsvd1 : 1;
    xt_u64 abort_raid_cmd : 3;   // 3: parity of a parity group
    xt_u64 abort_flush : 1;
    xt_u64 rsvd2 : 16;
} pf_rsvd_meta;
static_assert(sizeof(pf_rsvd_meta) == 16);
#define PF_MAP_PAGE_ENTRIES 64
// The NOR copy of the backup map: 12-byte entries ended by this word, in one
// of 16 rotating 4 KiB sub-sectors from PF_NOR_MAP_SECTOR.
#define PF_NOR_MAP_END 0xBABEBABEu
#define PF_NOR_MAP_SECTOR 0x7FE0u
#define PF_NOR_MAP_SLOTS 16
#define PF_NOR_ENTRY_BYTES 12
#define PF_NOR_MAP_READ_MAX 768

// Assert test points of the boot load.
#define ASSERT_LOC_PAGE_LOAD_1 4097
#define ASSERT_LOC_PAGE_LOAD_2 4098

// Checkpoint writer states; the writer uses four of them.
enum {
    CP_WR_IDLE = 0,
    CP_WR_INIT = 1,
    CP_WR_BPAGE_UPDATE = 13,
    CP_WR_BPAGE_CMPL = 14,
    CP_WR_SBLK_RELEASE = 15,
};

// Boot-load states (bt_page_load_state).
enum {
    BT_CTX_INIT = 0,
    BT_LOAD_IDLE = 1,
    BT_LOAD_SCREEN = 2,
    BT_LOAD_SCREEN_STATUS_SET = 3,
    BT_LOAD_SCAN = 4,
    BT_LOAD_LOADING = 5,
    BT_LOAD_PADDING = 6,
    BT_LOAD_SCREEN_CHECKPOINT = 7,
    BT_LOAD_FIRST_CHECKPOINT = 8,
    BT_LOAD_READ = 9,
    BT_LOAD_WAIT = 10,
    BT_LOAD_ANALYZE = 11,
    BT_LOAD_DONE = 12,
    BT_LOAD_ERR_CHECK = 13,
    BT_LOAD_PADDING_WAIT = 14,
    BT_LOAD_PADDING_DONE = 15,
    BT_PF_DATA_CHECK = 16,
    BT_PF_DATA_CHECK_ERROR_RETRY = 17,
    BT_PF_PARSE_DATA_PBA = 18,
    BT_PF_RSVD_HP_READ = 19,
    BT_PF_RSVD_HP_READ_WAIT = 20,
    BT_PF_PARSE_NOR_MAPPING = 21,
    BT_PF_PARSE_DATA_HEADER = 22,
    BT_PF_PARSE_DATA_HEADER_ERR_CHECK = 23,
    BT_PF_PARSE_DATA_MID = 24,
    BT_PF_CPBACK_DATA_CHECK = 25,
    BT_PF_CPBACK_DATA_VERIFY = 26,
    BT_PF_PROG_CHECK = 27,
    BT_PF_DATA_READ = 28,
    BT_PF_DATA_READ_ERR_CHECK = 29,
    BT_PF_VERIFY_DATA_COPYBACK = 30,
    BT_PF_DATA_COPYBACK_COMPLETION = 31,
    BT_LOAD_LOG_PAGE_SCREEN = 32,
    BT_LOAD_LOG_PAGE_SCREEN_STATUS_SET = 33,
    BT_LOAD_LOG_PAGE_SCAN = 34,
    BT_LOAD_LOG_PAGE_SCAN_WAIT = 35,
    BT_LOAD_LOG_PAGE_SCAN_DONE = 36,
    BT_LOAD_CRC32_MISMATCH = 37,
    BT_LOAD_MULTISTREAM_MISMATCH = 38,
    BT_LOAD_VERSION_MISMATCH = 39,
    BT_LOAD_VERSION_INCOMPATIBLE = 40,
    BT_PF_HANDLE = 41,
    BT_PF_SCAN = 42,
    BT_PF_SCAN_READ = 43,
    BT_PF_READMID = 44,
    BT_PF_SKIP_BLOCK = 45,
    BT_PF_READPAGE_1 = 46,
    BT_PF_READPAGE_2 = 47,
    BT_PF_READPAGE_WAIT = 48,
    BT_PF_ERASEPAGE_CHECK = 49,
    BT_PF_ERASEPAGE_VERIFY = 50,
    BT_PF_READ_STREAM_BEFORE_PADDING = 51,
    BT_PF_READ_STREAM_BEFORE_PADDING_WAIT = 52,
    BT_PF_PADDING = 53,
    BT_PF_SCAN_END_NO_PADDING = 54,
    BT_PF_SCAN_END = 55,
    BT_PF_FIND_LAST_4K = 56,
    BT_PF_FIND_LAST_4K_WAIT = 57,
    BT_PF_READ_TAIL = 58,
    BT_PF_READ_TAIL_WAIT = 59,
    BT_PF_SCAN_LAST_4K = 60,
    BT_PF_SCAN_LAST_4K_WAIT = 61,
    BT_PF_SCAN_LAST_4K_WAIT_UP_FOOTER = 62,
    BT_PF_MAPLOG_PADDING = 63,
    BT_PF_MAPLOG_PADDING_WAIT = 64,
    BT_PF_SCAN_FIRST_MAPLOG_4K = 65,
    BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT = 66,
    BT_PF_PARITY_CHECK = 67,
    BT_PF_PARITY_REBUILD_CHECK = 68,
    BT_PF_PARITY_REBUILD = 69,
    BT_PF_PARITY_READ = 70,
    BT_PF_PARITY_WRITE = 71,
    BT_PF_PARITY_RECOVER_DONE = 72,
    BT_PF_ERASE_BACKUP_BLK = 73,
    BT_PF_ERASE_BACKUP_WAITING = 74,
    BT_PF_CLEANUP_BLKFIFO = 75,
    BT_PF_BACKGROUND_HANDLE = 76,
    BT_PF_DONE = 77,
    BT_PF_ERROR = 78,
    BT_STATE_COUNT = 79,
};

// One saved group of the backup area (a write unit of up to three pages the
// card saved at a power loss) as the copy back parses it.
#define PF_RSVD_PAGES 3
#define PF_VERIFY_READS 16
typedef struct pf_rsvd_hd {
    xt_u64 pf_scan_hw_pba[PF_RSVD_PAGES]; // where each page was saved in the backup superblock
    xt_u64 pf_hd_sig[2];         // signature bits of the first chunk header
    xt_u64 pf_cb_hw_pba;         // where the unit belongs (hardware PBA)
    xt_u32 header_cnt;           // chunk headers of the unit (map-log and system streams)
    xt_u32 header_num[PF_RSVD_PAGES];    // chunk headers per page
    xt_u32 header_ck_cnt[PF_RSVD_PAGES]; // chunks verified per page
    xt_u32 ccp_eff_off[PF_RSVD_PAGES];   // bytes of whole chunks of a page whose chunk stream is cut
    xt_u8 ccp_err_pg[PF_RSVD_PAGES];     // the page's chunk stream is cut
    xt_u8 ccp_err_flag;
    xt_u8 bd_pl_mask;
    xt_u8 pe_cnt;
    xt_u8 stream;
    xt_u8 abort_raid_cmd[PF_RSVD_PAGES]; // 3: parity of a parity group
    xt_u8 abort_flush[PF_RSVD_PAGES];
    xt_u8 err_id[PF_RSVD_PAGES];
    xt_u8 data_type;
    xt_u8 share_page;            // pages of the unit beyond the first
    xt_u8 is_invalid;            // nothing is written back
    xt_u8 part_mpage;            // partial map-page unit of the system stream: loaded, not written
    xt_u8 copybk_done;           // written back, or programmed before the loss
    xt_u8 verify_err;            // chunks from verify_err_idx on were never committed
    xt_u8 verify_err_idx;
} pf_rsvd_hd;

typedef struct pf_protection_mgr {
    // --- boot-load work area: zeroed when the system is up (everything up to
    // bpage_found is no longer needed once the boot load has finished) ---
    qlm_atomic_t bpage_write;    // completions still due from the image's page writes
    qlm_atomic_t direct_write;   // outstanding power-fail direct writes
    xt_u32 scan_sblock;
    xt_u32 scan_idx_block;       // slot of the active-block list under scan
    xt_u32 scan_idx_wl_block;
    xt_u32 scan_idx_stream;
    xt_u32 fid[256];
    rvn_cmpl_ctx cmpl_ctx[PF_CMPL_CTX_NUM];
    xt_u8 scan_find_nextmid;
    xt_u8 bpage_load_phase;
    // --- kept ---
    xt_u8 bpage_found;
    xt_u8 mfb_step;              // clean start: 1 requested, 2 tables loaded, 3 done
    xt_u64 bpage_pba;            // ring position of the next page (writer) / slot examined (boot load)
    xt_u64 last_bpage_pba;       // first page of the image being written / lower bound of the search
    xt_u32 cp_struct_ver;        // 123 once a snapshot or load has run
    xt_u32 cp_version;           // number of the next checkpoint
    xt_u32 sw_version;           // version word of the loaded image
    xt_u32 cp_wr_state;          // checkpoint writer, CP_WR_IDLE idle
    xt_u32 bt_page_load_state;   // boot-load machine
    xt_u8 *buf;                  // image byte the next page write starts at
    xt_u32 buf_offset;
    xt_u8 **bpage_arr;           // image chunks of BPAGE_CHUNK_BYTES used bytes each
    xt_u8 *bpage;                // chunk 0 (the header)
    xt_u32 bpage_chunks;         // entries of bpage_arr
    xt_u64 cp_last_data_pba;     // newest slot with a readable header in the head die
    xt_u64 cp_first_erase_pba;   // first erased slot of the head die
    xt_u32 cp_error_copy;        // newer images skipped as unreadable in both copies
    xt_u16 cp_active_die;        // die of the ring head, CP_NO_ACTIVE_DIE none
    xt_u8 cp_prime_read;         // 1 primary copy, 0 mirror copy
    xt_u8 die_status[4];
    xt_u8 padding_page;
    xt_u8 padding_rw_flag;
    xt_u8 bt_status;
    xt_u64 bt_start_time;        // us
    qlm_atomic_t cp_failed;      // page writes of the current image that failed in the device
    xt_u8 cp_failed_images;      // images in a row not written whole (reset by a whole one)
    xt_u32 se_check_point_write_done;
    xt_u32 wl_block;
    struct rvn_controller *ccp;
    void *buf_backup;
    void *pf_mapge_buf;          // PF_MPAGE_BUF_SIZE bytes
    qlm_atomic_t checkpoint_cnt; // pending checkpoint requests
    qlm_atomic_t finish_cnt;     // checkpoints completely written
    xt_u64 cp_wait_start;        // us, start of the completion wait
    xt_u64 credit_log_ms;        // last message of a full system-page queue
    xt_u8 life_meter_update_state;
    xt_u8 fast_gsd_recovery_skip;
    xt_u8 gsd_as_pf;
    xt_u8 gsd_cp_wr;
    xt_u8 suspend_cp_dump;
    xt_u8 sblock1_erase_failure;
    xt_u8 data_loss;
    xt_u8 data_loss_type;
    // Blocks this power-loss start closed as data loss (their data did not
    // read back to the end the scan found); cleared with the data-loss mode.
    xt_u32 lost_blocks;
    xt_u8 free_blk_sanity_check;
    xt_u8 parity_rb_done;        // 1 once the diagnosis manager ended a software rebuild
    xt_u32 version_id;           // running version id
    xt_u32 *seq_id;              // one per superblock, all bits set = none
    // First failure (qlmError) among the power-fail direct writes since the
    // waiter set it to NO_ERROR: a later success must not hide it.
    qlm_atomic_t cmpl_status;
    // --- power-fail decision, NAND-log locate and the open-block scan ---
    xt_u8 pf_scan_blk_type;      // PF_SCAN_FREE_BLK ... PF_SCAN_SEALED_BLK
    xt_u8 wl_active_block;
    xt_u8 slc;                   // the scanned block is programmed in SLC mode
    xt_u8 read_retry_cnt;
    xt_u8 pf_is_wl_block;        // the scanned free block is from the wear-levelling queue
    xt_u64 pf_scan_pba;          // software PBA under scan
    xt_u64 commit_len;           // 4 KiB units committed in the block being closed
    xt_u32 footer_verify[6];
    xt_u32 push_open_block;
    xt_u8 log_slow_fast_flag;    // LOG_FILE_SLOW or LOG_FILE_FAST being located
    xt_u16 log_die_ind;          // next entry of the file's ring to screen
    xt_u16 log_block_ind;        // ring index of the active log block
    xt_u16 log_die_table_size;   // entries of log_pba_table
    const xt_u32 *log_pba_table; // start PBAs of the file's ring blocks
    xt_u64 log_slow_fast_pba[2]; // start PBA of each file's active log block
    xt_u64 log_pba;              // log page being read
    xt_u8 log_die_status[256];   // screen result per ring entry (DIE_FULL/PARTLY/EMPTY)
    // --- power-fail backup area and padding ---
    xt_u64 pf_flush_pba_HW[PF_BACKUP_ENTRIES]; // software PBA armed per entry, PF_ALL_ONES32 unarmed
    xt_u64 maplog_padding_pba;   // next position of the power-loss padding
    xt_u16 padding_gp;           // cleared when the padding crosses into another superblock
    // --- open-block scan, tail search, map-log scan and parity check ---
    xt_u64 scan_sblock_prog_size_cp;  // committed bytes found at selection
    xt_u32 scan_act_blk;         // next active-block slot of phase A (0..30)
    xt_u32 scan_open_blk;        // open-queue cursor of phase B (0..3)
    xt_u32 scan_offset;          // page-row length of the coarse scan
    xt_u32 pf_parity_rb_page_num;
    xt_u32 pf_parity_rebuild_offset;
    xt_u8 end_of_block;
    xt_u8 pf_scan_last_pba;      // the read in flight is the block's last unit
    xt_u8 rd_err_cnt_on_stripe;
    xt_u8 find_erase_page;
    xt_u8 pf_parity_rebuild_dp;
    xt_u8 skip_padding;
    xt_u8 empty_block;
    xt_u8 maplog_scanned;
    xt_u8 maplog_scanned_first_4K;
    xt_u8 last_4K_scan_end;
    xt_u8 find_footer;
    xt_u8 gp_id;
    xt_u8 skip_parity_rebuild;
    xt_u8 gsd_slc_scan_start;
    xt_u8 read_error_found;
    xt_u8 read_error_found_footer_up;
    xt_u8 pf_parity_open;
    xt_u64 lst_val_PBA;
    xt_u64 maplog_append_pba;
    xt_u64 pf_last_4k_scan_pba;
    xt_u64 prev_pba;
    xt_u64 gsd_scan_len;
    xt_u64 pf_parity_pba;
    // --- copy back of the backup area ---
    pf_rsvd_meta pf_copyback_meta[PF_BACKUP_ENTRIES]; // accepted backup-map entries, in map order
    xt_u32 pf_copyback_cnt;      // entries in pf_copyback_meta
    xt_u32 pf_copyback_curr;     // entry being copied back
    xt_u32 map_entry_cnt;        // readable data entries of the backup area
    xt_u8 pf_data_pba_num;       // data entries of this backup (configured less bad dies)
    xt_u8 rsvd_data_error_retry; // a re-read of the backup area is pending
    xt_u8 rsvd_data_error_retry_cnt;
    xt_u8 gsd_skip_scan;         // orderly stop, empty backup area, system-band tail saved
    xt_u8 pf_mpage_cnt;          // valid map-page chunks of a partial system-stream unit
    xt_u8 pf_data_movement_cnt;  // blocks whose stream change after data movement is still due
    xt_u32 preserved_sysband;    // system superblock whose first page sits in the backup area
    xt_u64 pf_mpage_sw_pba;      // where the partial system-stream unit was to be programmed
    pf_rsvd_hd pf_rsvd_data[PF_BACKUP_ENTRIES]; // saved groups, pf_copyback_cnt of them after grouping
    tpx_dir_io_ctx read_verify_ctx[PF_VERIFY_READS]; // verify reads of the current group
} pf_protection_mgr;

// The boot-load state: the scheduler thread's machine changes it, other
// threads (the buffer-to-NAND thread, the driver's start) read it.
static inline xt_u32 pf_load_state(const pf_protection_mgr *pmp)
{
    return __atomic_load_n(&pmp->bt_page_load_state, __ATOMIC_ACQUIRE);
}
static inline void pf_set_load_state(pf_protection_mgr *pmp, xt_u32 st)
{
    __atomic_store_n(&pmp->bt_page_load_state, st, __ATOMIC_RELEASE);
}

// The checkpoint writer's state: the scheduler thread steps it, other
// threads wait for it to come back to idle.
static inline xt_u32 cp_wr_state_of(const pf_protection_mgr *pmp)
{
    return __atomic_load_n(&pmp->cp_wr_state, __ATOMIC_ACQUIRE);
}
static inline void cp_wr_set_state(pf_protection_mgr *pmp, xt_u32 st)
{
    __atomic_store_n(&pmp->cp_wr_state, st, __ATOMIC_RELEASE);
}

// Kind of the block under the open-block scan.
enum { PF_SCAN_FREE_BLK = 0, PF_SCAN_ACTIVE_BLK = 5, PF_SCAN_OPEN_BLK = 6, PF_SCAN_SEALED_BLK = 9 };

// Data-loss causes recorded by set_data_loss_blk (data_loss_type).
enum {
    PREV_DATA_LOSS_MODE = 0,
    RSVD_PBA_READ_ERROR = 1,
    MAP_PAGE_MISSING = 2,
    MAP_NOR_OPEN = 3,
    MAP_NOR_DATA_LOSS = 4,
    ERROR_DURING_READMID = 5,
    ERROR_DURING_SCAN_READ = 6,
    ERROR_DURING_ERASEPAGE_VERIFY = 7,
    ERROR_DURING_PARITY_READ = 8,
    ERROR_DURING_LAST_4K_WAIT = 9,
    ERROR_DURING_LAST_4K_WAIT_UP_FOOTER = 10,
    ERROR_DURING_FIRST_MAPLOG_4K_WAIT = 11,
    ERROR_DURING_PARITY_REBUILD = 12,
    ERROR_ALL_DATA_LOSS_TYPE = 13,
};

// Requests a checkpoint; the writer takes it on a later scheduler pass.
qlmError start_checkpoint(pf_protection_mgr *pfp);
// Non-zero once a checkpoint has been written and none is pending; the reset
// makes a caller see only the next one.
xt_u32 return_se_check_point_flag(xt_u8 dev_id);
void reset_se_check_point_flag(xt_u8 dev_id);
struct block_ctrl;

// --- Device registers ---
// Power-fail recover mode (the card's own flush held off) on and off.
void set_pf_recover_mode(pf_protection_mgr *pmp);
void quit_pf_recover_mode(pf_protection_mgr *pmp);
// Erase modes: `credit` dies erased together, or one die at a time.
void set_multi_die_erase_credit(pf_protection_mgr *pmp, xt_u32 credit);
void set_multi_die_erase_mode(pf_protection_mgr *pmp);
void set_single_die_erase_mode(pf_protection_mgr *pmp);
// Copies the card's feature bits into the geometry descriptor.
void check_device_feature(pf_protection_mgr *pmp);
void set_ldpc_iteration(pf_protection_mgr *pmp);

// --- Backup area ---
// Arms the backup addresses: data entries on the first good dies of
// superblock 1, the two map entries on the next two, the rest unarmed.
void set_pf_backup_pba(pf_protection_mgr *pmp);
// Block entity of the first backup map entry `set_pf_backup_pba` arms: every
// data entry lies on an entity below it. The entity count when none is left
// for it.
xt_u32 pf_backup_first_map_entity(pf_protection_mgr *pmp);
// First die at or after cur_die of superblock blk_id that is all good
// (bd_pl_flag 0) or has a bad plane (otherwise); the die count when none.
xt_u64 get_next_sp_die(pf_protection_mgr *pmp, xt_u32 blk_id, xt_u32 cur_die, xt_u32 bd_pl_flag);

// --- Direct writes ---
// Completion of every direct write: a failure kept in cmpl_status (the
// first one), then one less outstanding. `ctrl` is the controller.
qlmError direct_wr_cmpl_cb(qlmError errCode, void *ctrl, xt_u32 idx);
// Programs the page of one die at pba (and the pages programmed with it)
// from addr: the first len good units carry data, the rest padding. Returns
// the data units issued, 0 when nothing was written (all planes bad),
// ERROR_ACT_IS_FULL when the direct-write queues are full. A command the
// queues refuse is not counted as outstanding and leaves a failure in
// cmpl_status. lba_list, mid and pe_cnt0 are not used.
xt_u32 pf_direct_write_submit(pf_protection_mgr *pmp, xt_u32 *addr, xt_u32 *lba_list, xt_u32 mid, xt_u64 pba,
                              xt_u32 len, xt_u8 bd_pl_mask0, xt_u32 pe_cnt0, xt_u8 hw_pba_flag, xt_u8 slc,
                              void *context, rvn_callback_t callback);
// Pads the rest of pba's page row in its parity group (not the parity die)
// and moves maplog_padding_pba past it; the padding units issued.
xt_u32 pf_padding_submit(pf_protection_mgr *pmp, xt_u64 pba);
// A page-in request: raw unit images written as they are at one address.
typedef struct dir_io_ctx {
    xt_u64 pba;                  // software PBA, or hardware PBA with hw_pba_flag
    void *context;
    xt_u32 *host_add;            // first unit image; RAID_PAGEINOUT images lie 8 KiB apart
    rvn_callback_t callback;
    xt_u32 len;
    xt_u8 bd_pl_mask;            // used with a hardware PBA only
    xt_u8 parity_mode;
    xt_u8 hw_pba_flag;
    xt_u8 slc;
    xt_u8 pagein_only;           // the page-in program alone, without the parity write
    xt_u8 stream;
} dir_io_ctx;
// Submits the program command(s) of a page-in request on the stream's
// program queue (RAID_PAGEINOUT: the page-in, then unless pagein_only its
// parity write), then its unit images on the stream's write queue; the
// images the driver accepted (0 when the die has no good plane or nothing
// could be submitted). Every command counts in direct_write. Used by the
// copy back and by the parity rebuild of the open-block scan.
xt_u32 pf_pagein_submit(pf_protection_mgr *pmp, dir_io_ctx *wr_ctx);
// The program-command half of pf_pagein_submit.
void pf_pagein_b2n_submit(pf_protection_mgr *pmp, dir_io_ctx *wr_ctx);

// --- Copy back of the backup area (boot-load states 16 to 31) ---
#define CRASH_PF_RSVD_COPYBACK 2560
void bt_pf_data_check(pf_protection_mgr *pmp);
void bt_pf_data_check_error_retry(pf_protection_mgr *pmp);
void bt_pf_parse_data_pba(pf_protection_mgr *pmp);
void bt_pf_rsvd_hp_read(pf_protection_mgr *pmp);
void bt_pf_rsvd_hp_read_wait(pf_protection_mgr *pmp);
void bt_pf_parse_nor_mapping(pf_protection_mgr *pmp);
void bt_pf_parse_data_header(pf_protection_mgr *pmp);
void bt_pf_parse_data_header_err_check(pf_protection_mgr *pmp);
void bt_pf_parse_data_mid(pf_protection_mgr *pmp);
void bt_pf_cpback_data_check(pf_protection_mgr *pmp);
void bt_pf_cpback_data_verify(pf_protection_mgr *pmp);
void bt_pf_prog_check(pf_protection_mgr *pmp);
void bt_pf_data_read(pf_protection_mgr *pmp);
void bt_pf_data_read_err_check(pf_protection_mgr *pmp);
void bt_pf_verify_data_copyback(pf_protection_mgr *pmp);
void bt_pf_data_copyback_completion(pf_protection_mgr *pmp);
// Groups the first pf_copyback_cnt entries of pf_copyback_meta into the saved
// units of pf_rsvd_data (pages of one unit saved apart are matched) and sets
// pf_copyback_cnt to the number of groups.
void pf_cb_header(pf_protection_mgr *pmp);
// Reads, checks and verifies the chunk headers and reads the saved data of
// group pf_copyback_curr into bpage.
void header_data_read(pf_protection_mgr *pmp);
void check_ccp_error(pf_protection_mgr *pmp);
void copyback_data_verify(pf_protection_mgr *pmp);
void pf_cb_data_read(pf_protection_mgr *pmp);
// Marks the end of a cut chunk stream in the read data so that no later walk
// of the unit's headers goes past it.
void dump_ccp_header(pf_protection_mgr *pmp);
// Chunk headers from buf on: total in *cnt, the valid ones before the first
// invalid one in *vld_cnt; the valid ones after it are the result.
xt_u8 get_header_cnt(pf_protection_mgr *pmp, const xt_u64 *buf, xt_u32 *cnt, xt_u32 *vld_cnt);
// Bit 0: group id holds every chunk header a full unit of its stream has.
xt_u8 b2n_is_full_hd(pf_protection_mgr *pmp, xt_u32 id, xt_u32 *hd_cnt, xt_u32 *vld_cnt);
// Reads the NOR copy of the backup map into pf_copyback_meta. *nor_data_loss:
// 0 good, 1 entry count differs from map_entry_cnt, 2 no end marker. 1 when
// the NOR flash cannot be opened, else 0.
xt_u8 rsvd_mapping_read_nor(pf_protection_mgr *pmp, xt_u8 *nor_data_loss);

// --- Offsets inside open superblocks ---
// Data 4 KiB units from start to pba in the same superblock, bad planes and
// parity positions skipped; 0 (after the assert sequence) when pba lies
// before start.
xt_u32 pf_pba_offset(struct block_ctrl *bcp, xt_u64 start, xt_u64 pba, xt_u8 stream);
xt_u64 pba_offset_in_4K(xt_u8 devId, xt_u64 start_pba, xt_u64 offset_pba, xt_u16 stream);
// Last usable PBA of the superblock of active-block slot scan_idx_block.
xt_u64 pf_get_last_pba(struct block_ctrl *bcp, xt_u16 scan_idx_block);
// Parity groups left to pad from append_PBA (at most 60 pages on NAND type 5,
// 180 on the others).
xt_u16 pf_cal_padding_group(xt_u64 append_PBA, struct block_ctrl *bcp);
// Padding (4 KiB units) that completes the parity group in which the
// committed data of active-block slot sblock_id ends; its remainder through
// head_offset. The flush units it causes count in flush_cmd_cnt[stream].
xt_u32 pf_cal_parity_padding_size(struct block_ctrl *bcp, xt_u32 sblock_id, xt_u32 *head_offset, xt_u8 stream);
struct b2n_manager_s;
// Programs the stream's buffered units from the append point of active-block
// slot blk_idx up to (not including) the parity die of its group. A program
// the queue refuses ends the run with the append point before it.
void pf_padding_buf2nand_submit(struct b2n_manager_s *b2n, xt_u16 stream, xt_u16 blk_idx);
// Pages to step back from pba's page to cover page_gap earlier program passes.
xt_u32 prev_prog_page(pf_protection_mgr *pmp, xt_u32 page_gap, xt_u64 pba);
