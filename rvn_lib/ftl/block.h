// Block manager records of the device layer: the superblock table, the
// bad-plane bytes, the remap and permutation tables, the skip maps and the
// page tables that the address layout reads on every I/O path.
//
// BLOCK_PARAM and the tail of BLOCK_MANAGER from openBlockFifo on are written
// into every checkpoint image byte for byte, so their layout is a stored format:
// packed, little endian, checked below.
#pragma once

#include "b2n_stat.h"
#include "fifo.h"
#include "qlm_types.h"
#include "rvn_api.h"

// Spin locks of the block manager.
#include "osal.h"

struct rvn_controller;

// Block status byte of a superblock (and of an active-block slot).
enum {
    BS_FREE_BLOCK = 0,
    BS_FREE_BLOCK_ERASED = 1,
    BS_ACTIVE_BLOCK = 2,
    BS_OPEN_BLOCK = 3,
    BS_SEALED_BLOCK = 4,
    BS_SEALED_BLOCK_TO_BE = 5,
    BS_PF_SEALED_USER_BLOCK = 6,
    BS_DEALLOCATED_BLOCK = 7,
    BS_RECYCLING_BLOCK = 8,
    BS_WL_COLD_BLOCK = 9,
    BS_RECYCLED_BLOCK = 10,
    BS_FAST_RECYCLING_BLOCK = 11,
    BS_FAST_RECYCLE_BLOCK = 12,
    BS_SLOW_RECYCLE_BLOCK = 13,
    BS_WL_HOT_CANDIDATE = 14,
    BS_WL_COLD_CANDIDATE = 15,
    BS_WAIT_SEAL_BLOCK = 16,
    BS_WL_HOT_BLOCK = 17,
    BS_SYSTEM_BLOCK = 18,
    BS_GROWN_DEFECT = 19,
    BS_INVALID_BLOCK = 20,
    BS_DATA_LOSS_BLOCK = 21,
    BS_PF_SEALED_USER_BLOCK_TEMP = 22,
};

// The system stream: programmed page by page, every page its own unit.
#define RVN_SYS_STREAM 6
#define RVN_NO_STREAM 0xFF
// Die positions of one parity group; the last one holds the parity.
#define RVN_PARITY_GROUP_DIES 32
#define RVN_PARITY_DIE 31
// Bytes a 4 KiB unit holds on NAND (two halves of 2,060 bytes).
#define RVN_UNIT_BYTES 4120
#define RVN_HALF_UNIT_BYTES 2060
// Superblocks of the fast-cycle test mode.
#define RVN_FAST_CYCLE_BLOCKS 55
#define RVN_FAST_CYCLE_HW2SW_LEN 548

#pragma pack(push, 1)

// Bad-plane byte of one die position of one superblock.
typedef union PHYBLOCK {
    struct {
        xt_u8 bad_bitmap : 4; // planes not used: factory bad and folded grown bad
        xt_u8 gbb_bitmap : 4; // grown bad planes not yet folded in
    };
    xt_u8 byte;
} PHYBLOCK;
static_assert(sizeof(PHYBLOCK) == 1);

// One superblock of the superblock table.
typedef struct BLOCK_PARAM {
    xt_u32 freeSpace;
    xt_u32 rsvd0;              // the block FTL's id of the superblock (0xFFFFFF none)
    xt_u32 total_append_len;   // 32-bit atomic
    xt_u32 total_cp_sz;
    xt_u32 total_ucp_sz;
    xt_u64 ml_PBA;
    xt_u64 append_PBA;
    xt_u64 lst_val_PBA;
    xt_u32 total_padding_len;
    xt_u32 total_aval_len;     // usable 4 KiB units
    xt_u32 seq_id;
    xt_u16 hotCount;
    xt_u16 rhc;
    xt_u8 l2p_ch_map[16];      // logical channel -> physical channel
    xt_u8 p2l_ch_map[16];
    xt_u8 status;              // BS_*; see sblock_status
    xt_u8 wl_tag;
    xt_u8 stream;              // RVN_NO_STREAM when unbound
    xt_u8 wid;
    xt_u8 erased_by_se;
    xt_u8 parity_start_flag;
    xt_u8 slc_erase;
    xt_u8 is_mlog_stream;
    xt_u64 l2p_die_map;        // nibble d = physical die of logical die d; 0 = none yet
    xt_u8 free_fifo_type;
    xt_u8 alloc_time;
    xt_u8 early_blk_switch_flag;
    xt_u8 er_time;
} BLOCK_PARAM;
static_assert(sizeof(BLOCK_PARAM) == 112);
static_assert(offsetof(BLOCK_PARAM, ml_PBA) == 20);
static_assert(offsetof(BLOCK_PARAM, lst_val_PBA) == 36);
static_assert(offsetof(BLOCK_PARAM, total_aval_len) == 48);
static_assert(offsetof(BLOCK_PARAM, hotCount) == 56);
static_assert(offsetof(BLOCK_PARAM, l2p_ch_map) == 60);
static_assert(offsetof(BLOCK_PARAM, p2l_ch_map) == 76);
static_assert(offsetof(BLOCK_PARAM, status) == 92);
static_assert(offsetof(BLOCK_PARAM, erased_by_se) == 96);
static_assert(offsetof(BLOCK_PARAM, l2p_die_map) == 100);
static_assert(offsetof(BLOCK_PARAM, er_time) == 111);

// A superblock's status is read without a lock by threads that count or pick
// superblocks (the shutdown's wait for the recycler, the pickers) while its
// owner changes it: it is loaded and stored whole, relaxed, here.
static inline xt_u8 sblock_status(const BLOCK_PARAM *bp) { return __atomic_load_n(&bp->status, __ATOMIC_RELAXED); }
static inline void sblock_set_status(BLOCK_PARAM *bp, xt_u8 st) { __atomic_store_n(&bp->status, st, __ATOMIC_RELAXED); }
// Its free space, set by GC's deallocation and the free system's erase while
// the checkpoint copies the table live: stored whole.
static inline void sblock_set_free_space(BLOCK_PARAM *bp, xt_u32 v) { __atomic_store_n(&bp->freeSpace, v, __ATOMIC_RELAXED); }
static inline xt_u32 sblock_free_space(const BLOCK_PARAM *bp) { return __atomic_load_n(&bp->freeSpace, __ATOMIC_RELAXED); }

// Reserve-list entry: blockID bits 0-11, status bits 12-15, then the bad planes.
typedef struct RESERVE_BLOCK_STRUCT {
    xt_u16 blockID : 12;
    xt_u16 status : 4;
    xt_u8 bad_bitmap;
} RESERVE_BLOCK_STRUCT;
static_assert(sizeof(RESERVE_BLOCK_STRUCT) == 3);

typedef struct HASH_BLK_ENTRY {
    xt_u16 pec : 14;
    xt_u16 blk_status : 2;
    xt_u16 poh : 15;
    xt_u16 inject_flag : 1;
    xt_u8 crc;
} HASH_BLK_ENTRY;
static_assert(sizeof(HASH_BLK_ENTRY) == 5);

// Rings of 32-bit values (fifo.h); m_array is meaningless on media and
// re-pointed after a checkpoint load.
static_assert(sizeof(FIFO) == 24);

// Saved position of one NAND log file.
typedef struct nand_log_update_param {
    xt_u32 nand_log_cur_pba;
    xt_u32 nand_log_cur_wr_blk;
    xt_u32 nand_log_cur_erase_blk;
} nand_log_update_param;
static_assert(sizeof(nand_log_update_param) == 12);

typedef struct life_cnt_info {
    xt_u32 totalLifeCount;
    xt_u32 lifeACount;
} life_cnt_info;
static_assert(sizeof(life_cnt_info) == 8);

typedef struct vu_err_inj_ele_ps_t {
    xt_u64 hw_pba;
    xt_u64 mask;
    xt_u16 errtype;
    xt_u16 errmode;
} vu_err_inj_ele_ps_t;
static_assert(sizeof(vu_err_inj_ele_ps_t) == 20);

// One slot of the active-block list: an open superblock.
typedef struct qlm_active_blk {
    xt_u64 cmpl_data_len;
    xt_u64 num_app_sub;
    xt_u64 num_app_cmpl;
    xt_u64 num_wr_app_cmpl;
    xt_u64 num_wr_cmpl;
    xt_u64 cp_cpl_sz;          // compressed bytes completed
    xt_u64 ucp_cpl_sz;         // uncompressed 4 KiB units completed
    xt_u64 s_ucp_sz;
    xt_u64 append_PBA;
    xt_u64 ml_app_PBA;
    xt_u64 total_sblk_sz;
    xt_u64 booked_sz;
    xt_u64 s_cp_sz;
    xt_u64 lst_val_PBA;
    xt_u32 sys_band_b2n_padding_num;
    xt_u32 rsvd_align0;
    xt_u64 size_spare_padding; // padding bytes counted with the compressed data
    qlm_atomic_t bf2nand_outstanding;
    xt_u32 b2n_cnt;
    xt_u16 blk_id;
    xt_u8 padding_flg;
    xt_u8 ml_cmpl;
    xt_u8 stream;
    xt_u8 SLC;
    xt_u8 status;
    xt_u8 empty_act_blk;
    xt_u8 erase_retention;
    xt_u8 rsvd1[7];
    xt_u8 se_status;
    xt_u8 rd_distb_in;
    xt_u8 eh_dr_gc;
    xt_u8 pf_ml_flush;
    qlm_atomic_t prog_error;
    xt_u32 pf_stream;
    xt_u32 rsvd_align1;
    xt_u64 lst_val_PBA_temp;
    xt_u64 se_append_PBA;
    xt_u64 append_PBA_temp;
    xt_u32 is_across_user_region;
    xt_u32 seq_id;
} qlm_active_blk;

// A completion count of a slot (cmpl_data_len to ucp_cpl_sz), which the
// completion thread adds to atomically while other threads read it.
static inline xt_u64 slot_count(const xt_u64 *c) { return __atomic_load_n(c, __ATOMIC_RELAXED); }
static_assert(sizeof(qlm_active_blk) == 200);
static_assert(offsetof(qlm_active_blk, size_spare_padding) == 120);
static_assert(offsetof(qlm_active_blk, blk_id) == 136);
static_assert(offsetof(qlm_active_blk, status) == 142);
static_assert(offsetof(qlm_active_blk, se_status) == 152);
static_assert(offsetof(qlm_active_blk, lst_val_PBA_temp) == 168);
static_assert(offsetof(qlm_active_blk, seq_id) == 196);

#define RVN_ACT_BLK_SLOTS 30
#define RVN_ACT_BLK_QUEUES 8

typedef struct qlm_blk_elem {
    xt_u16 next;
    xt_u16 elem;
} qlm_blk_elem;

typedef struct qlm_blk_que {
    xt_u16 head;
    xt_u16 tail;
    xt_u16 cnt;
    xt_u16 group_cnt;
} qlm_blk_que;

// The holders of the FIFO lock change `cnt` with blk_que_set_count; a thread
// without the lock reads it here: perhaps stale, never torn.
static inline xt_u16 blk_que_count(const qlm_blk_que *qu) { return __atomic_load_n(&qu->cnt, __ATOMIC_RELAXED); }
static inline void blk_que_set_count(qlm_blk_que *qu, xt_u16 n) { __atomic_store_n(&qu->cnt, n, __ATOMIC_RELAXED); }

typedef struct qlm_blk_ll {
    qlm_blk_que *que;
    qlm_blk_elem *l_elems;
    xt_u16 l_wqnum;
    xt_u16 l_size;
} qlm_blk_ll;
static_assert(sizeof(qlm_blk_ll) == 20);

// The active-block list. Its lock word is kept in place so that the saved
// record keeps its size; the lock itself is meaningless on media.
typedef struct qlm_blk_fifo {
    qlm_active_blk blk_list[RVN_ACT_BLK_SLOTS];
    qlm_blk_elem blk_elem[RVN_ACT_BLK_SLOTS];
    qlm_blk_que blk_que[RVN_ACT_BLK_QUEUES];
    qlm_blk_ll blk_ll;
    xt_u32 blk_fifo_lock;
} qlm_blk_fifo;
static_assert(sizeof(qlm_blk_fifo) == 6208);
static_assert(offsetof(qlm_blk_fifo, blk_elem) == 6000);
static_assert(offsetof(qlm_blk_fifo, blk_que) == 6120);
static_assert(offsetof(qlm_blk_fifo, blk_ll) == 6184);

// The superblock table and the block manager's saved state. Everything from
// openBlockFifo on goes into the checkpoint image as it lies in memory.
typedef struct BLOCK_MANAGER {
    BLOCK_PARAM *blockTable;
    RESERVE_BLOCK_STRUCT **rsvBlockList;    // row of 256 per die position
    HASH_BLK_ENTRY *hash_blk_table;
    PHYBLOCK **fblock;                      // [superblock][physical die position]
    xt_u32 **fblock_rdcnt;
    xt_u8 **fblock_rdcnt_bak;
    xt_u16 *rsvBad_tail;
    xt_u16 *rsvDonor_tail;
    xt_u16 **remapBlockList;                // row 0: hardware block of superblock s
    xt_u16 **remapParityList;               // [group][s]: die swapped with the parity die, 0xFFFF none
    xt_u64 padding0[64];
    xt_u32 padding1[64];

    FIFO openBlockFifo[8];
    FIFO_TYPE openBlockFifoArray[8][16];
    FIFO recycleBlockFifo;
    FIFO_TYPE recycleBlockFifoArray[276];
    FIFO recoveryBlockFifo;
    FIFO_TYPE recoveryBlockFifoArray[20];
    FIFO fast_rcl_fifo;
    FIFO_TYPE fast_rcl_fifo_arr[256];
    FIFO fast_rcl_fifo_bb_pba;
    FIFO_TYPE fast_rcl_fifo_bb_pba_arr[256];
    FIFO slow_rcl_fifo;
    FIFO_TYPE slow_rcl_fifo_arr[256];
    FIFO freeWLBlockFifo;
    FIFO_TYPE freeWLBlockFifoArray[2];
    FIFO HotMidFifo;
    FIFO_TYPE HotMidFifoArray[20];
    qlm_blk_fifo blk_fifo;
    xt_u32 padding2[392];
    xt_u64 parityBitmap;
    xt_u64 log_rd_op_num[2];
    xt_u64 log_rd_data_len[2];
    xt_u64 log_wr_op_num[2];
    xt_u64 log_wr_data_len[2];
    xt_u64 totalHotCount;
    xt_u32 raid_recover_cnt;
    xt_u32 double_raid_err_cnt;
    xt_u32 busy_time;
    xt_u32 power_on_hours;
    xt_u32 active_writesession;
    xt_u32 power_fail_count;
    xt_u32 power_safe;
    xt_u32 invalid_checkpoint;
    xt_u32 read_scrub_block;
    xt_u32 read_scrub_b2n_idx;
    xt_u32 read_scrub_page;
    xt_u32 read_scrub_offset;
    xt_u32 power_save_count;
    xt_u32 pcie_crc_count;
    xt_u32 pll_unlocked_count;
    qlm_atomic_t read_timeout_cnt;
    qlm_atomic_t erase_timeout_cnt;
    qlm_atomic_t prog_timeout_cnt;
    qlm_atomic_t err_log_entry_cnt;
    xt_u8 capacitor_broken;
    xt_u8 media_error;
    xt_u8 pfail_dataloss;
    xt_u8 avail_spare_less;
    xt_u32 raid_recover_total_cnt;
    xt_u32 lba_mismatch_cnt;
    xt_u32 lba_mismatch_fifo[20];
    xt_u32 reserved[35];
    xt_u32 wl_blk;
    xt_u32 wl_hot_backup;
    xt_u32 wl_cold_backup;
    xt_u32 wl_cold_count;
    xt_u32 wl_hot_count;
    xt_u32 data_loss_flag;
    nand_log_update_param update_parm[2];
    xt_u32 numOfSuperBlock;
    xt_u32 curVirginBlock;
    xt_u32 total_badpl;
    xt_u64 read_retry_cnt[32];
    xt_u32 temperature_hist[8];
    xt_u32 multistream_mode;
    xt_u64 temp_warning_cnt;
    xt_u64 temp_critical_cnt;
    xt_u8 user_blk_pf_rec[3];
    xt_u8 pf_data_movement_cnt;
    xt_u8 pf_data_movement;
    xt_u8 pf_data_movement_stream;
    xt_u64 tatal_data_on_card;
    xt_u64 log_read_data_all;
    xt_u64 log_write_data_all;
    qlm_atomic_t program_err_cnt;
    qlm_atomic_t erase_err_cnt;
    qlm_atomic_t soft_read_recover_cnt;
    xt_u32 data_loss_counter;
    xt_u64 timestamp_of_data_loss[10];
    xt_u32 mf_total_bbd;
    xt_u32 mf_real_bbd;
    xt_u32 wl_peh_switched;
    life_cnt_info lifeCountInfoInNOR;
    life_cnt_info lifeCountInfo;
    xt_u64 totalHotCountWithoutInject;
    xt_u64 sys_band_tail_pba;
    xt_u32 fast_gsd_recovery;
    xt_u32 version_id;
    xt_u16 pf_cnt;
    xt_u16 gsd_cnt;
    life_cnt_info lifeCountInfo0n1MaxInNOR;
    life_cnt_info lifeCountInfo0n1Max;
    xt_u32 temp_event_count;
    xt_u16 blk0HotCountWithoutInject;
    xt_u16 blk1HotCountWithoutInject;
    qlm_atomic_t non_media_crc_err_cnt;
    qlm_atomic_t compression_path_err_cnt;
    xt_u32 prog_error_blk_cnt[7];
    xt_u32 vu_inj_err_cnt;
    vu_err_inj_ele_ps_t vu_inj_err_array[64];
    xt_u32 secure_erase_time;
    xt_u32 se_fd_wr_incomplete;
    xt_u32 padding3[394];
} BLOCK_MANAGER;

#define BLOCK_MANAGER_CP_START offsetof(BLOCK_MANAGER, openBlockFifo)
#define BLOCK_MANAGER_CP_BYTES (sizeof(BLOCK_MANAGER) - BLOCK_MANAGER_CP_START)
#define BM_CP_OFF(f) (offsetof(BLOCK_MANAGER, f) - BLOCK_MANAGER_CP_START)
static_assert(sizeof(BLOCK_MANAGER) == 17706);

static_assert(BLOCK_MANAGER_CP_START == 848);
static_assert(BLOCK_MANAGER_CP_BYTES == 16858);
static_assert(BM_CP_OFF(recycleBlockFifo) == 704);
static_assert(BM_CP_OFF(recoveryBlockFifo) == 1832);
static_assert(BM_CP_OFF(fast_rcl_fifo) == 1936);
static_assert(BM_CP_OFF(fast_rcl_fifo_bb_pba) == 2984);
static_assert(BM_CP_OFF(slow_rcl_fifo) == 4032);
static_assert(BM_CP_OFF(freeWLBlockFifo) == 5080);
static_assert(BM_CP_OFF(HotMidFifo) == 5112);
static_assert(BM_CP_OFF(blk_fifo) == 5216);
static_assert(BM_CP_OFF(padding2) == 11424);
static_assert(BM_CP_OFF(parityBitmap) == 12992);
static_assert(BM_CP_OFF(totalHotCount) == 13064);
static_assert(BM_CP_OFF(read_scrub_block) == 13104);
static_assert(BM_CP_OFF(read_timeout_cnt) == 13132);
static_assert(BM_CP_OFF(capacitor_broken) == 13148);
static_assert(BM_CP_OFF(lba_mismatch_fifo) == 13160);
static_assert(BM_CP_OFF(wl_blk) == 13380);
static_assert(BM_CP_OFF(update_parm) == 13404);
static_assert(BM_CP_OFF(numOfSuperBlock) == 13428);
static_assert(BM_CP_OFF(total_badpl) == 13436);
static_assert(BM_CP_OFF(read_retry_cnt) == 13440);
static_assert(BM_CP_OFF(multistream_mode) == 13728);
static_assert(BM_CP_OFF(user_blk_pf_rec) == 13748);
static_assert(BM_CP_OFF(tatal_data_on_card) == 13754);
static_assert(BM_CP_OFF(program_err_cnt) == 13778);
static_assert(BM_CP_OFF(timestamp_of_data_loss) == 13794);
static_assert(BM_CP_OFF(mf_total_bbd) == 13874);
static_assert(BM_CP_OFF(lifeCountInfoInNOR) == 13886);
static_assert(BM_CP_OFF(totalHotCountWithoutInject) == 13902);
static_assert(BM_CP_OFF(sys_band_tail_pba) == 13910);
static_assert(BM_CP_OFF(pf_cnt) == 13926);
static_assert(BM_CP_OFF(temp_event_count) == 13946);
static_assert(BM_CP_OFF(non_media_crc_err_cnt) == 13954);
static_assert(BM_CP_OFF(prog_error_blk_cnt) == 13962);
static_assert(BM_CP_OFF(vu_inj_err_array) == 13994);
static_assert(BM_CP_OFF(secure_erase_time) == 15274);
static_assert(BM_CP_OFF(padding3) == 15282);

// Page record of the multi-level NAND types (2, 3, 5), one per page.
typedef struct PAGE_PROPERTY_B17 {
    xt_u8 page_type;
    xt_u8 next_prog_page_type;
    xt_u16 snapread_ppage;
    xt_u16 next_prog_page;      // first page of the next program unit
    xt_u16 wl;
    xt_u16 vt1_ppage;
} PAGE_PROPERTY_B17;
static_assert(sizeof(PAGE_PROPERTY_B17) == 10);

// Boot-page map entry of NAND type 2.
typedef struct PAGE_MAP_B17 {
    xt_u8 need_padding;
    xt_u8 reverved;
    xt_u16 hardware_page;
} PAGE_MAP_B17;
static_assert(sizeof(PAGE_MAP_B17) == 4);

#pragma pack(pop)

// Address geometry read on every I/O path: the card's descriptor and the
// values derived from it once per controller build.
typedef struct blk_geom {
    const qlm_board_nand_type *cf;
    xt_u32 number_of_4k_per_plane;
    xt_u32 number_of_die;            // num_ce x num_lun
    xt_u32 num_blk_phy_entrity;      // physical die positions
    xt_u32 num_blk_entrity;          // software die positions (twice the physical on type 5)
    xt_u64 blk_phy_entrity_mask;
    xt_u64 blk_entrity_mask;
    xt_u32 blk_all_bad_flags;
    xt_u32 parity_map_group_bits;
    xt_u32 groups;                   // parity groups per page row
    xt_u32 slots_per_group;          // 32 << sw_off_ch
    xt_u32 die_width;                // slots one die gives a group
    xt_u32 base_w;                   // bits below the die base of a page
    xt_u32 num_ch_total;             // num_sw_gr x num_sw_ch
} blk_geom;

// Skip-map geometry: G group records per superblock, each the map followed by
// valid_b2n and valid_off.
#define RVN_SKIP_MAPS 64

// Cursors and buffers of a factory bad-block scan (first format and the
// vendor scans). The buffers come from the driver's pool while alloc_flag is
// 1 (read and written with atomic operations: the housekeeping reads it).
struct rvn_cmpl_ctx;
typedef struct bbd_context {
    xt_u64 block;          // superblock cursor of the marker scan
    xt_u32 bbd_group;      // die-group cursor within the superblock
    xt_u32 entity;         // die cursor: next die of the group / die of the OTP read
    xt_u32 plane;          // plane at which the reads of a group resume
    xt_u32 *rbuf;          // read buffer, BBD_RBUF_BYTES
    xt_u64 *bbd_otp;       // OTP result list: [0] count, then hardware PBAs
    xt_u64 *bbd_marker;    // marker result list, same layout
    struct rvn_cmpl_ctx *cmpl_ctx;  // one completion record per marker read of a group
    xt_u32 bbd_cnt;        // bad planes found by the running scan (counts past the list)
    xt_u32 alloc_flag;
    // 1 while a bad-block scan report of the running drive owns the scan:
    // its reads and its list take the raw hardware address (raw_xlat),
    // since the drive's own traffic goes on through the remap.
    xt_u32 report;
} bbd_context;
#define BBD_RBUF_BYTES 0x6000u
#define BBD_LIST_BYTES 0x8000u
#define BBD_LIST_MAX 4095u
#define BBD_CMPL_CTX_BYTES 0x6000u

// Read-scrub pacing (not checkpointed): one scrub step per `freq` ticks of
// 1,024 us while `credit` is set; a walk that ends before `total_time` ticks
// waits for the window to close.
// Records of the scrub-read test mode, handed to the host as they lie.
#pragma pack(push, 1)
typedef struct VU_RS_RC {
    xt_u16 mem_id;        // low 16 bits of the die base PBA of the last counted read
    xt_u16 page;
    xt_u32 entity : 8;    // physical die position
    xt_u32 read_cnt : 24; // completed scrub reads
} VU_RS_RC;
typedef struct VU_RS_INFO {
    xt_u16 mid;  // superblock
    xt_u16 page;
} VU_RS_INFO;
typedef struct VU_RS_ITEM_INFO {
    xt_u64 mid;     // PBA of the position's write unit (its die base)
    xt_u32 offset;  // unit position added to it
    xt_u64 hw_pba;  // hardware form of mid + offset
} VU_RS_ITEM_INFO;
typedef struct _read_scrub_time_info {
    xt_u64 once_time;  // window, s
    xt_u64 full_time;  // once_time x pages x 16
} _read_scrub_time_info;
#pragma pack(pop)
static_assert(sizeof(VU_RS_RC) == 8, "read-count record");
static_assert(sizeof(VU_RS_INFO) == 4, "info record");
static_assert(sizeof(VU_RS_ITEM_INFO) == 20, "position record");
static_assert(sizeof(_read_scrub_time_info) == 16, "scrub times");

typedef struct READ_SCRUB {
    xt_u64 total_time;
    xt_u32 read_scrub_len;  // sizes the buffer, in 16 KiB
    xt_u32 freq;
    xt_u32 rech_ms;   // ticks elapsed in the current window
    xt_u32 last_ms;   // tick of the previous pacing step
    xt_u32 credit;
    xt_u32 start;     // 0 until the first step has set the pace
    xt_u32 *buf;      // scrub reads land here; from the driver's sized pool
    // Test mode: a read count for every page of every die, in 4 KiB pages.
    xt_u32 vu_enable;
    VU_RS_RC **vu_scrub_read_count;
    VU_RS_INFO **vu_scrub_info;
    xt_u32 nr_4k_pages_rc;
    xt_u32 nr_4k_pages_rs;
    xt_u32 vu_cur_scrub_info_pos;
    xt_u32 vu_last_mid;     // die base and unit of the last completed scrub read
    xt_u32 vu_last_offset;
} READ_SCRUB;

// Active-block list queues.
enum { ERASE_FIFO = 0, SLC_ERASE_FIFO = 1, WL_FIFO = 2, PENDING_IDX_FIFO = 7 };
// Open queues: the superblocks stream 0, 1, 2 or 6 is to continue.
enum { OPEN_HOT_BLK_FIFO = 3, OPEN_GC_BLK_FIFO = 4, OPEN_WL_BLK_FIFO = 5, OPEN_SYS_BLK_FIFO = 6 };
#define OPEN_BLK_FIFO_BASE 3
#define MAX_BLOCK_FIFO_NUM 8
// End of a slot link and an empty queue head; also "no superblock" in the
// 16-bit marks of the free system.
#define BLK_FIFO_NONE 0xFFFF
// Entries of the FIFO of free superblocks missing from the free queues.
#define RVN_MISSING_FREE_FIFO_ENTRIES 276

struct blk_erase_cmd;

// Host totals of the block FTL (4 KiB data units and commands), folded in
// from its per-CPU counters before every health page.
typedef struct blk_host_rw_log {
    xt_u64 data_units_rd;
    xt_u64 data_units_wr;
    xt_u64 host_read_cmds;
    xt_u64 host_write_cmds;
} blk_host_rw_log;

// One page of the NAND qualification map: pointers, or eight 512-byte entries.
struct qual_map;

// Per-drive block manager in memory (never saved as a whole).
typedef struct block_ctrl {
    struct rvn_controller *ccp;
    blk_geom geo;                    // geo.cf is the controller's descriptor
    // Hardware block of superblock s in the fast-cycle test mode (low 16 bits).
    xt_32 fast_cycle_remap[RVN_FAST_CYCLE_BLOCKS];
    qlm_spinlock_t card_capacity_mutex;  // guards card_capacity
    qlm_spinlock_t fblock_mutex;         // guards the bad-plane bytes

    xt_u8 mf_init_state;
    xt_u8 freeSystemState;
    qlm_atomic_t erase_pending_count;
    xt_u8 qual_err_cnt_flag;          // 2: a read status carries two 8-bit error counts
    xt_u32 se_state;                  // secure_erase_sm of the superblock being erased
    xt_u16 free_sblock_se;            // superblock the secure erase works on
    xt_u16 se_free_erase_die;         // its next die index
    qlm_atomic_t read_scrub_outstanding_cmd;
    alignas(8) BLOCK_MANAGER block_manager;   // keeps its 64-bit fields aligned in memory
    xt_u32 card_capacity;
    xt_u16 free_sblock;
    xt_u16 slc_erase;
    xt_u16 free_erase_die;
    xt_u16 sblock1_free_erase_die;   // next erase step of the backup superblock (data pass, map pass)
    // Stream change of a block after power-fail data movement.
    xt_u64 pf_padding_sz;             // spare padding bytes of the moved block
    xt_u64 pf_data_movement_ppba;     // parity PBA of the stream-0 flush
    xt_u8 pf_data_movement_padding;   // a stream change is padding
    xt_u8 pf_data_movement_discard;   // the flush PBA lies in another block, to be discarded
    xt_u16 pf_data_movement_discard_block;
    xt_u16 cp_eof_block[3];
    xt_u16 cp_eor_block;
    xt_u32 dr_eer_cnt_threshold;

    // Skip maps: array k holds the superblocks s with s mod 2^parity_map_group_bits = k.
    xt_u16 *blk_off2pba_map[RVN_SKIP_MAPS];
    xt_u16 *blk_pba2off_map[RVN_SKIP_MAPS];
    xt_u16 *hw2sw_blk_list;          // hardware block -> superblock, 0xFFFF unused
    xt_u32 hw2sw_blk_list_len;

    // Read counts per online CPU: [cpu][superblock x num_blk_entrity + die].
    xt_u32 **fblock_rdcnt;
    xt_u32 num_rdcnt_cpus;
    // Read-scrub move bitmap of each superblock.
    xt_u8 **read_scrub_data_move;
    // Per superblock, whether the card still keeps the data of a superblock
    // without valid data (sblk_release_state), memory only: a start finds
    // every superblock kept, and the next checkpoint releases the garbage.
    xt_u8 *sblk_release;

    // Page tables of NAND types 2, 3 and 5 and the plane offset maps.
    PAGE_PROPERTY_B17 *page_property_B17;
    PAGE_MAP_B17 *page_map;
    xt_u8 B17_owl_wl67[36];
    xt_u8 B17_owl_wl68[48];
    xt_u8 B17_owl_lp_wl67[36];
    xt_u8 B17_owl_lp_wl68[36];
    xt_u8 B17_owl_lp_wl4[24];
    xt_u32 pl_pba_off_map[16][17];   // [bad-plane mask][unit] -> index among good units; [16] count
    xt_u32 pl_off_pba_map[16][17];   // [bad-plane mask][k] -> k-th good unit; [16] count
    // The last stream-0 programs and what their completions reported.
    b2n_stat_ring b2n_stat;

    // Millisecond times of the last partial-programming messages (written, not written).
    xt_u64 parity_log_ms[2];

    // Every table allocation, handed back at teardown.
    void *table_mem[56];
    xt_u32 table_cnt;

    // Factory bad-block scan and the register 0x101000 saved while the
    // scrambler is off for it.
    bbd_context bctx;
    xt_u32 p1_reg;

    // State of the read scrub, the free system and wear levelling that the
    // scheduler's housekeeping and state machine read.
    READ_SCRUB read_scrub;
    xt_u32 pcie_rx_correct_cnt;
    xt_u32 pcie_rx_uncorrect_cnt;
    xt_u32 wl_target_endurance;    // program/erase cycles (set by vendor commands: read and written whole)
    xt_u32 vu_available_spare_flag; // set: the available spare reads vu_available_spare_val
    xt_u32 vu_available_spare_val;
    blk_host_rw_log blk_host_io_log;
    // NAND qualification map (null while off); cleared before its pages go.
    struct qual_map *qual_err_cnt_table;
    xt_u32 total_free_data_blk;    // free data superblocks at the last count
    xt_u32 copy_wl_block_index1;   // hot superblock handed to the free system, 0 none

    // Guards the queue links and counts of the active-block list (blk_que,
    // blk_elem) and the status of a slot while it moves between queues; the
    // word of the same name in the saved list is unused. Every change takes
    // it whole; the read path's look at a slot's commit length (each read's
    // snap-read check) takes it shared, so readers do not queue behind one
    // another.
    qlm_rwlock_t blk_fifo_lock;

    // Wear levelling (not checkpointed). blk_ftl_trigger_wl is the request
    // word shared with the block FTL (DISABLE_RVN_WL_RECYCLE ...).
    qlm_atomic_t blk_ftl_trigger_wl;
    qlm_atomic_t is_wl_target_padding;
    xt_u32 stop_wl;
    xt_u32 trigger_wl_early;
    xt_u32 aveHotCount;
    xt_u32 wl_default_threshold;   // distance of the thresholds from the average PE
    xt_u32 wl_default_gap;
    xt_u32 wl_threshold_max;
    xt_u32 wl_threshold_min;
    xt_u32 max_hot_hc;
    xt_u32 sb_max_hot_hc;
    xt_u32 min_cold_hc;
    xt_u32 sb_min_cold_hc;
    xt_u32 max_cold_rhc;
    xt_u32 sb_max_cold_rhc;
    xt_u32 min_hot_rhc;
    xt_u32 sb_min_hot_rhc;
    xt_u32 min_hot_hc;
    xt_u32 sb_min_hot_hc;
    xt_u32 wl_block_index1;        // the hot superblock, 0 none
    xt_u32 wl_block_index2;        // the cold superblock, 0 none
    xt_u32 copy_wl_block_index2;
    xt_u32 wl_trigger_type;
    xt_u8 wl_hot_status;
    xt_u8 wl_cold_status;
    xt_u8 wl_type;

    // Free system: the post-erase bad-plane check and the never-used flag.
    FIFO missingfreeBlockFifo;
    FIFO_TYPE missingfreeBlockFifoArray[RVN_MISSING_FREE_FIFO_ENTRIES];
    xt_u8 skip_check_entity;
    xt_u8 skip_issued_cnt;
    xt_u8 skip_finished_cnt;
    xt_u8 skip_bad_flag;
    xt_u8 virgin_block_flag;
    xt_u8 erase_refused;           // an erase of the last erase_block call was refused
    xt_u32 fifo_full_log_ms;       // logtime of the last "fifo full" message

    // Allocation, closing and counting.
    // Slots of the active-block list a closer has claimed (bit i: slot i),
    // under blk_fifo_lock: the scheduler pass and the block FTL's list query
    // both close, and a finished slot must be closed once.
    xt_u32 closing_slots;
    xt_u8 deallocate_blk_cnt;      // stream-6 deallocations since the last checkpoint request
    xt_u8 open_blk_cnt[7];
    qlm_atomic_t pending_prg_err_blk_cnt;
    xt_u64 read_retry_cnt_prev[32]; // read_retry_cnt at the last statistics
    xt_u32 seq_num;                // next sequence id of an opened superblock
    xt_u32 last_cp_cnt;            // checkpoint completion count the allocator waits past
    xt_u16 total_free_blk;
    xt_u16 total_retired_blk;

    // Null: erases go to the flash command engine (fm_submit_erase), which
    // also owns the slot check. Set: a submitter that stands in for the
    // engine on a drive without one, and keeps its own slots.
    xt_u8 (*erase_submit)(struct rvn_controller *ccp, const struct blk_erase_cmd *cmd);
} block_ctrl;

// Derives the layout geometry from the descriptor. Returns ERROR_INVALID_PARAM
// for a descriptor the layout cannot serve (unknown NAND type, more than 16
// dies, die positions not a whole number of parity groups, more than 64 skip
// maps).
qlmError blk_geom_init(blk_geom *geo, const qlm_board_nand_type *cf);

// Bytes of one skip-map array (one of 2^parity_map_group_bits) of one table.
size_t blk_skip_map_bytes(const blk_geom *geo);

// Fills the plane offset maps (NAND types 2, 3 and 5; zero otherwise).
void blk_init_pl_maps(block_ctrl *bcp);

// Allocation callback of the block manager's tables: returns zeroed memory
// that lives as long as the controller, or null.
// Bytes of one superblock's read-scrub move bitmap.
// Counters and lone flags of the block manager read and written from several
// threads (reporters, the SMART reads, the checkpoint's live copy). They sit
// at any offset of the saved record: an aligned one is read and written as
// one atomic word, an unaligned one byte by byte with atomic byte accesses
// (the live copy reads it the same way), so that no access is torn by the
// compiler; two reporters counting an unaligned counter at the same instant
// may lose one count, which a statistic can afford.
static inline xt_32 bm_count_read(const void *c)
{
    if (reinterpret_cast<uintptr_t>(c) % sizeof(xt_32) == 0)
        return __atomic_load_n(static_cast<const xt_32 *>(c), __ATOMIC_RELAXED);
    xt_u8 b[sizeof(xt_32)];
    for (size_t i = 0; i < sizeof b; i++)
        b[i] = __atomic_load_n(static_cast<const xt_u8 *>(c) + i, __ATOMIC_RELAXED);
    xt_32 v;
    __builtin_memcpy(&v, b, sizeof v);
    return v;
}
static inline void bm_count_set(void *c, xt_32 v)
{
    if (reinterpret_cast<uintptr_t>(c) % sizeof(xt_32) == 0) {
        __atomic_store_n(static_cast<xt_32 *>(c), v, __ATOMIC_RELAXED);
        return;
    }
    xt_u8 b[sizeof(xt_32)];
    __builtin_memcpy(b, &v, sizeof v);
    for (size_t i = 0; i < sizeof b; i++)
        __atomic_store_n(static_cast<xt_u8 *>(c) + i, b[i], __ATOMIC_RELAXED);
}
static inline void bm_count_add(void *c, xt_32 n)
{
    if (reinterpret_cast<uintptr_t>(c) % sizeof(xt_32) == 0)
        __atomic_fetch_add(static_cast<xt_32 *>(c), n, __ATOMIC_RELAXED);
    else
        bm_count_set(c, bm_count_read(c) + n);
}

static inline size_t blk_scrub_move_bytes(const blk_geom *g)
{
    const size_t k = g->cf->nand_type == 1 ? 3 : 1;
    return (k * (g->cf->num_pg + 2) * (g->num_blk_entrity / 32 + 2) * 4) / 32;
}

typedef void *(*blk_table_alloc_fn)(void *ctx, size_t bytes);
typedef void (*blk_table_free_fn)(void *ctx, void *ptr);

// Allocates, after blk_geom_init, every table the address layout reads (the
// superblock table, bad-plane bytes, read counts, reserve, remap and parity
// lists, the hash block table, the skip maps, the reverse block list and the
// page tables), builds the plane offset maps.
// fast_cycle sizes the reverse block list for the fast-cycle test mode.
// Returns 0, or -12 when an allocation fails (the tables are then unusable).
xt_32 blk_alloc_tables(block_ctrl *bcp, blk_table_alloc_fn alloc, void *ctx, bool fast_cycle);
// Hands every table back and clears the table pointers.
void blk_free_tables(block_ctrl *bcp, blk_table_free_fn release, void *ctx);

// The controller build's block-manager step: geometry, tables and page tables
// of the drive's block_ctrl (bcp->ccp set, and for NAND types 2, 3 and 5 the
// controller registered under its drive index and holding bcp). 0, -12, or
// ERROR_INVALID_PARAM for a geometry the layout cannot serve or a block
// manager its drive index does not reach.
xt_32 alloc_block_manager_contex(block_ctrl *bcp);
// Its counterpart: every table of the block manager, the per-CPU read counts
// among them, goes back to the driver's pool.
void free_block_manager_contex(block_ctrl *bcp);
// Builds the drive's block_ctrl and hands it to the controller; 0, -12, or
// ERROR_INVALID_PARAM for a descriptor the layout cannot serve.
int rvn_block_manager_build(struct rvn_controller *ccp);
void rvn_block_manager_release(struct rvn_controller *ccp);
// Start-time initialisation; NO_ERROR, or ERROR_ASSERT from the NOR bad-block load.
qlmError init_block_manager(block_ctrl *bcp);
