// Records of the device-layer interface: what the driver, the block FTL and
// the card exchange with librvn. Every record with a fixed size is checked.
#pragma once

#include "osal.h"
#include "qlm.h"
#include "qlm_types.h"

#pragma pack(push, 1)

// The card's geometry descriptor (feature 10 of the card). All address
// arithmetic reads it; no address layout is fixed in the code. sw_off_/hw_off_
// fields are bit positions, sw_mask_/hw_mask_ value masks applied after the
// shift, except hw_mask_of and hw_mask_lp which apply in place.
typedef struct qlm_board_nand_type {
    xt_u32 num_blk;            // blocks per plane (superblock rows)
    xt_u32 num_slc_pg;         // pages of a block written in SLC mode
    xt_u32 num_pg;             // pages per block
    xt_u8 num_2pl_die;         // software dies per physical die (2 on type 5)
    xt_u8 num_lun;
    xt_u8 num_ce;
    xt_u8 num_ch;
    xt_u8 num_hw_pt;
    xt_u8 num_hw_pl;           // planes per physical die
    xt_u8 num_of;              // 4 KiB units per plane page
    xt_u8 num_sw_gr;           // channel groups
    xt_u8 num_sw_ch;           // channels per group
    xt_u8 num_sw_pl;           // planes per software die
    xt_u8 rsvd0[2];
    xt_u64 sw_off_hi;
    xt_u64 sw_off_blk;
    xt_u64 sw_off_pg;
    xt_u64 sw_off_lu;
    xt_u64 sw_off_remap_die;
    xt_u64 sw_off_ce;
    xt_u64 sw_off_gr;
    xt_u64 sw_off_ch;
    xt_u64 sw_off_pl;
    xt_u64 hw_off_blkh;
    xt_u64 hw_off_blk;
    xt_u64 hw_off_pg;
    xt_u64 hw_off_lu;
    xt_u64 hw_off_ce;
    xt_u64 hw_off_ch;
    xt_u64 hw_off_pt;
    xt_u64 hw_off_pl;
    xt_u64 sw_mask_blk;
    xt_u64 sw_mask_pg;
    xt_u64 sw_mask_remap_die;
    xt_u64 sw_mask_lu;
    xt_u64 sw_mask_ce;
    xt_u64 sw_mask_gr;
    xt_u64 sw_mask_ch;
    xt_u64 sw_mask_pl;
    xt_u64 sw_mask_plrmap;
    xt_u64 sw_mask_pt;
    xt_u64 hw_mask_blk;
    xt_u64 hw_mask_pg;
    xt_u64 hw_mask_lu;
    xt_u64 hw_mask_ce;
    xt_u64 hw_mask_ch;
    xt_u64 hw_mask_lp;
    xt_u64 hw_mask_pt;
    xt_u64 hw_mask_pl;
    xt_u64 hw_mask_of;
    xt_u8 nand_type;           // 0 L06B, 1 BiCS3, 2 B17A, 3 N28, 5 B47R
    xt_u8 nand_name[32];
    xt_u8 board_type;
    xt_u8 board_rev;
    xt_u8 rsvd1;
    xt_u32 card_capacity;      // user capacity in GB
    xt_u8 die_remap;
    xt_u8 rsvd2[3];
    xt_u32 page_data_unit;     // 4 KiB units of one die page, a power of two
    xt_u32 blk0_page_data_unit;
    xt_u32 free_block_fifo_size;
    xt_u32 b17_logic_page_num;
    xt_u32 image_rev;
    xt_u8 b17_mlc_prog_susp;
    xt_u8 lba_chk_4B;
    xt_u8 multi_sec_nor_dump;
    xt_u8 nor_mapping;
    xt_u8 seq_read_eh;
    xt_u8 lba_mismatch_chk_with_mask;
    xt_u8 arc_enable;
    xt_u8 rsvd3;
} qlm_board_nand_type;

#pragma pack(pop)

static_assert(sizeof(qlm_board_nand_type) == 384);
static_assert(offsetof(qlm_board_nand_type, sw_off_hi) == 24);
static_assert(offsetof(qlm_board_nand_type, hw_off_pl) == 152);
static_assert(offsetof(qlm_board_nand_type, hw_mask_of) == 304);
static_assert(offsetof(qlm_board_nand_type, nand_type) == 312);
static_assert(offsetof(qlm_board_nand_type, card_capacity) == 348);
static_assert(offsetof(qlm_board_nand_type, page_data_unit) == 356);
static_assert(offsetof(qlm_board_nand_type, b17_mlc_prog_susp) == 376);

// Feature number of the geometry descriptor in qlm_get_card_feature.
#define QLM_CARD_FEATURE_NAND_TYPE 10

// ---------------------------------------------------------------------------
// Library build number and banner.
// ---------------------------------------------------------------------------

// Build number of the device-layer library; one release gives both kernel
// libraries the same number.
extern const xt_u32 librvn_ka_version;
// The library banner "%s version = %u [CK-%u.%u.%u]" (name, build number,
// kernel release the library is built for) into buf, at most buf_size bytes.
void print_lib_version(char *buf, xt_u32 buf_size, const char *lib_name, xt_u32 lib_version);

// ---------------------------------------------------------------------------
// Drive open: the driver's parameter block and open-time context.
// ---------------------------------------------------------------------------

// Memory-pool callbacks of the driver; the first argument is always the block
// FTL's drive context (`qlm_mdrv`). Allocation results are null on no memory.
typedef void *(*rvn_mp_alloc_mem_fn)(void *mdrv, xt_u64 size);
typedef void *(*rvn_mp_alloc_pages_fn)(void *mdrv, xt_u32 order);
typedef void *(*rvn_mp_size_get_fn)(void *mdrv, xt_u64 size);
typedef void *(*rvn_mp_pages_get_fn)(void *mdrv, xt_u32 order);
typedef void (*rvn_mp_mem_put_fn)(void *mdrv, void *ptr);
typedef void (*rvn_mp_mem_put_order_fn)(void *mdrv, void *ptr, xt_u32 order);

// A buffer-to-NAND hook of the driver (drive context `qlm_mdrv`, pba, size,
// index, stream, flag): the submission hook answers non-zero when there is no
// room yet; the completion hook is told of every program completion.
typedef qlmError (*blk_b2n_cb_t)(void *drive, xt_u64 pba, xt_u32 size, xt_u32 index, xt_u8 stream,
                                 xt_u64 flag);

typedef struct nor_sw_config_t {
    xt_u32 hdr;
    xt_u32 version;
    xt_u32 capacity;
    xt_u32 p_capacity;
    xt_u32 sector_size;
    xt_u32 atomic_write;
    xt_u32 act_mode;
    xt_u32 gds_flag;
    xt_u32 sum;
} nor_sw_config_t;
static_assert(sizeof(nor_sw_config_t) == 36);

// Parameter block the driver hands to the device open (natural alignment).
typedef struct bd_param_t {
    xt_u32 intf_ver;
    xt_u32 goldimg;
    xt_u32 fast_cycle_mode;
    xt_u32 marked_bad_num;
    xt_u32 marked_bad[100];
    xt_u32 marked_bad_block_num;
    xt_u32 marked_bad_block[6];
    xt_u8 opn[32];             // orderable part number text
    xt_u8 sn[32];
    xt_u8 firmware_rev[9];
    xt_u8 multi_stream_mode;   // 1 = interleaved map logs
    xt_u8 dev_id;
    xt_u8 heapid1;
    xt_u64 heapsz1;
    xt_u8 heapid2;
    xt_u64 heapsz2;
    xt_u8 clean;
    xt_u8 comp_only;
    xt_u8 fm;
    xt_u8 nor_dump;
    xt_u32 sn_start_addr;      // NOR address of the bad-block area
    blk_b2n_cb_t rvn_b2n_smt;
    blk_b2n_cb_t rvn_b2n_cmpl;
    xt_u8 debug_mode;
    xt_u8 cpu_mode;
    xt_u32 pe_preload;
    xt_u16 pf_crash_point;
    xt_u32 assert_at_probe;
    xt_u32 is_vmd;
    xt_u32 vmd_index;
    xt_u32 vmd_devId;
    xt_u32 tot_msix;
    xt_u32 rsa_mode;
    rvn_mp_alloc_mem_fn rvn_mp_alloc_mem;
    rvn_mp_alloc_pages_fn rvn_mp_alloc_pages;
    rvn_mp_size_get_fn rvn_mp_size_get;
    rvn_mp_pages_get_fn rvn_mp_pages_get;
    rvn_mp_mem_put_fn rvn_mp_mem_put;
    rvn_mp_mem_put_order_fn rvn_mp_mem_put_order;
    nor_sw_config_t sw_config;
} bd_param_t;
static_assert(sizeof(bd_param_t) == 696);
static_assert(offsetof(bd_param_t, opn) == 444);
static_assert(offsetof(bd_param_t, heapsz1) == 520);
static_assert(offsetof(bd_param_t, sn_start_addr) == 548);
static_assert(offsetof(bd_param_t, rvn_mp_alloc_mem) == 608);
static_assert(offsetof(bd_param_t, sw_config) == 656);

// Ring layout of the drive's I/O queues, chosen by the driver. `tot_ioq` is
// the number of hardware queues (entries of `drvg_ctx`).
typedef struct qlm_ioq_config {
    xt_u8 isolation;
    xt_u8 num_stream;           // write-queue groups
    xt_u8 rdq_per_unit;         // host read queues (R)
    xt_u8 wrq_per_stream;       // stream-0 write queues per group (W)
    xt_u8 is_vmd;
    xt_u8 tot_msix;
    xt_u8 vmd_devId;
    xt_u8 rsvd0;
    xt_u16 tot_ioq;
    xt_u16 num_cpu;
    xt_u16 tot_active_queue;
    xt_u16 rsvd1;
    xt_u32 rsvd2;
} qlm_ioq_config;
#define QLM_MQ_CPU_MASKS 123

// The driver's multi-queue context of one drive, shared by the driver, the
// block FTL and the device layer. Fields are added by the components that use
// them; the device layer's open fills `fm_ctx` and `rvn_init_done`.
// Host latency statistics that the block FTL and the driver fill and the
// latency log pages copy: read buckets then write buckets in each table.
// The control word names its top five bits: which statistics the block FTL
// and the driver have filled (valid; read and write buckets; flex read and
// write buckets); bits 0-26 are the statistics control, bit 0 set meaning
// the statistics are enabled.
typedef struct io_latency_management_t {
    union {
        xt_u32 latency_control;
        struct {
            xt_u32 latency_ctrl : 27;
            xt_u32 flex_lat_info_write : 1;
            xt_u32 flex_lat_info_read : 1;
            xt_u32 lat_info_write : 1;
            xt_u32 lat_info_read : 1;
            xt_u32 lat_info_valid : 1;
        };
    };
    xt_u16 version_major;
    xt_u16 version_minor;
    xt_u16 rsvd[4];
    void *latency_stats;         // 2 x 388 bytes
    void *flex_latency_stats;    // 2 x 96 bytes
} io_latency_management_t;

// What the block FTL's statistics monitor last measured (filled by the
// block FTL, printed by the device layer's statistics line).
typedef struct ftl_moniter_t {
    xt_u32 erase_sampling_flag;  // seconds since the last program/erase statistics
    xt_u32 max_erase_count;
    xt_u32 average_erase_count;
    xt_u64 host_write_bandwidth;
    xt_u64 host_write_latency;
    xt_u64 host_read_bandwidth;
    xt_u64 host_read_latency;
    xt_u64 total_write_bandwidth;
    xt_u64 wl_write_bandwidth;
    xt_u64 gc_write_bandwidth;
    xt_u64 gc_read_bandwidth;
    xt_u64 total_wl_logicbs;
    xt_u64 total_gc_logicbs;
    xt_u32 seu_sampling_flag;
    xt_u32 seu_crc_error;
    xt_u32 in_flight_write_reqs;
} ftl_moniter_t;

// The block FTL's parallel-unit resources: the device layer fills the
// parameters and the per-channel die queues (at most 16 channels of 16 dies),
// the block FTL's resource manager the rest.
#define QLM_PU_MAX_CHAN 16
#define QLM_PU_MAX_DIE 16
#define QLM_PU_MAX_UNITS 4
#define QLM_PU_DIE_BITMAP 1024
typedef struct qlm_die_usage {
    xt_u32 die_idx[QLM_PU_MAX_DIE];
    queue_elem_t die_elem[QLM_PU_MAX_DIE];
    com_queue_t die_que[2];
    com_linklist_t die_ll;
} qlm_die_usage;

#pragma pack(push, 1)
// Throughputs of a parallel unit, MB/s (also stored on media).
typedef struct qlm_pu_thrpt {
    xt_u32 grt_wr_thrpt;
    xt_u32 grt_rd_thrpt;
    xt_u32 peak_wr_thrpt;
    xt_u32 peak_rd_thrpt;
} qlm_pu_thrpt;
// The persisted allocation, kept in the super-block table: the owning unit of
// every die (0xFF free) and each unit's throughputs and capacity.
typedef struct persis_pu_res {
    xt_u64 active_pu;
    xt_u8 die_bm[QLM_PU_DIE_BITMAP];
    qlm_pu_thrpt pu_thrpt[QLM_PU_MAX_UNITS];
    xt_u64 capacity[QLM_PU_MAX_UNITS];
} persis_pu_res;
#pragma pack(pop)
static_assert(sizeof(qlm_pu_thrpt) == 16);
static_assert(offsetof(persis_pu_res, die_bm) == 8);
static_assert(offsetof(persis_pu_res, pu_thrpt) == 1032);
static_assert(offsetof(persis_pu_res, capacity) == 1096);
static_assert(sizeof(persis_pu_res) == 1128);

// One parallel unit, also the request the driver fills (capacity and
// throughputs); the lists belong to the unit.
typedef struct qlm_pu_res {
    xt_u32 free;              // 1 while the slot holds no unit
    xt_u32 num_die;
    xt_u32 num_chan;
    xt_u32 *die_list;
    xt_u32 *chan_list;
    xt_u32 puid;
    xt_u64 capacity;          // sectors
    qlm_pu_thrpt pu_thrpt;
} qlm_pu_res;

typedef struct qlm_pu_res_manager {
    xt_u32 active_pu;
    xt_u32 tot_chan;
    xt_u32 tot_die;
    xt_u32 num_prog_plane;
    xt_u32 num_read_plane;
    xt_u32 max_prog_plane;
    xt_u32 die_wr_thrpt;      // bytes per microsecond
    xt_u32 peak_wr_die_thrpt;
    xt_u32 die_rd_thrpt;
    xt_u32 prog_lat;          // us
    xt_u32 sense_lat;         // us
    xt_u32 peak_wr;
    xt_u32 peak_rd;
    xt_u32 reserved;
    xt_u64 die_cap;           // sectors
    xt_u64 user_cap;
    xt_u64 free_cap;
    qlm_die_usage die_usage[QLM_PU_MAX_CHAN];
    qlm_pu_res pu_res[QLM_PU_MAX_UNITS];
    // Held across the master-table write of an allocation, which sleeps.
    qlm_mutex_t pu_res_mgr_lock;
    persis_pu_res persis_res;
} qlm_pu_res_manager;

#define QLM_MQ_SIZE_CLASSES 8
typedef struct qlm_ftl_mq_ctx {
    void *blk_ftl_ctx;           // the block FTL's drive context (`qlm_mdrv`)
    void *fm_ctx;                // the drive's rvn_controller
    qlm_atomic_t rvn_init_done;  // 1 once the controller build has begun
    qlm_irq_time irq_time;       // interrupt-off accounting of the irq wrappers
    // Command engine: the driver's context of each hardware queue (with its
    // command table), `ioq_config.tot_ioq` entries, and the ring layout.
    struct qlm_drvq_ctx *drvg_ctx;
    qlm_ioq_config ioq_config;
    // Read path: per CPU, the offset of that CPU's host read queue from
    // queue 16 (null: every CPU reads on queue 16); non-zero `debug_read`
    // logs every hot read.
    const xt_u16 *cpu2rdqid_map;
    xt_u8 debug_read;
    // Per-CPU queue masks and the surprise-removal request of the drive close.
    qlm_cpumask_t *wr_cpu_mask[QLM_MQ_CPU_MASKS];
    qlm_cpumask_t *rd_cpu_mask[QLM_MQ_CPU_MASKS];
    qlm_atomic_t vir_surprise_remove;  // set to make the drive go the surprise-removal way
    // Block FTL: the driver's readiness of the drive (2 once the block FTL
    // froze it) and the driver's own handle of the drive.
    struct {
        qlm_atomic_t device_ready;
    } ftl_ctx;
    void *driver_handle;
    io_latency_management_t latency_mgt;
    // Set while a high-priority-read change from outside the buffer-to-NAND
    // path is in progress; the block FTL's throttle reads it.
    qlm_atomic_t susp_throttle_flag;
    // Program-suspend toggle of the buffer-to-NAND thread: map-log blocks
    // open now (high-priority reads stay on while it is non-zero), and 1
    // while the block FTL's throttle has seen a host that only writes (the
    // toggle then leaves the setting alone).
    qlm_atomic_t susp_padding_flag;
    qlm_atomic_t susp_pure_write;
    ftl_moniter_t ftl_moniter;
    // Host write pacing: the block FTL's throttle sets `credit` (bytes the
    // host may still write in the current 4-ms tick) and `credit_recharged`
    // on every tick; the driver's host write path spends it.
    qlm_atomic64_t credit;
    volatile xt_u32 credit_recharged;
    // Traffic flags the throttle sets once a second for the write path.
    qlm_atomic_t mix_traffic_no_toggle;
    qlm_atomic_t four_kb_workaround;
    xt_u32 state_remove;          // the drive is being removed
    // Host requests per size class (4K, 8K, 16K, 32K, 64K, 128K, 256K,
    // other), one per-CPU 64-bit counter each (null: not counted), and the
    // throttle's last samples of them.
    void *prd_pcnt[QLM_MQ_SIZE_CLASSES];
    void *pwr_pcnt[QLM_MQ_SIZE_CLASSES];
    xt_u64 four_kb_rd_cnt;
    xt_u64 four_kb_wr_cnt;
    xt_u64 rd_pcnt;
    xt_u64 wr_pcnt;
    // Test override of the FPGA temperature (vendor command): while
    // `vu_feat_flag` is set the drive's sensor read answers `vu_feat_val`
    // (1/1024 degree Celsius) instead of the card's register.
    xt_u32 vu_feat_flag;
    xt_u32 vu_feat_val;
} qlm_ftl_mq_ctx;

// Context the driver passes with an open; the driver may pass none.
typedef struct ftl_global_ctx {
    qlm_ftl_mq_ctx *ftl_mq_ctx;
    bd_param_t *bd_param;
} ftl_global_ctx;

// ---- Map entries and chunk positions -------------------------------------

#pragma pack(push, 1)

// Map entry: where the chunk (header and compressed data) of one logical
// block begins. The header lies at byte ep_idx x 2060 + ccp_off x 4 of the
// 4,120-byte unit that pba names.
typedef union mentry {
    struct {
        xt_u64 pba : 36;
        xt_u64 type : 1;         // left as it is; the device layer never sets it
        xt_u64 ep_idx : 1;       // header in the second 2,060-byte half
        xt_u64 ccp_off : 10;     // header offset in the half, 4-byte units
        xt_u64 comp_len : 8;     // 16-byte units; 255 = stored uncompressed (4,120 bytes)
        xt_u64 nr_extra_lba : 8; // further chunks of the same run
    };
    xt_u64 data;
} mentry;
static_assert(sizeof(mentry) == 8);

// A map entry followed by the compressed length of each further chunk of its
// run: len[i] belongs to chunk i + 1 (nr_extra_lba bytes in all).
typedef struct rb_mentry {
    mentry entry;
    xt_u8 len[];
} rb_mentry;

// How the block FTL asks the device layer for the address of chunk `off` of a run.
typedef struct blk_ftl_pos_ctx {
    xt_u32 rvn_devID;
    xt_u32 off;          // chunk index within the run
    xt_u64 b2n_pba;      // write-unit address of the result, set by rvn_get_pba
    rb_mentry *map_entry;
    struct {
        xt_u16 comp_stream;
        xt_u16 slc_mode;
        xt_u16 comp_io;
        xt_u16 rsvd;
    } io_mode;
    xt_u8 rsvd1[32];
} blk_ftl_pos_ctx;
static_assert(sizeof(blk_ftl_pos_ctx) == 64);
static_assert(offsetof(blk_ftl_pos_ctx, map_entry) == 16);
static_assert(offsetof(blk_ftl_pos_ctx, io_mode) == 24);

#pragma pack(pop)

// ---- Address helpers of the device layer ---------------------------------
// Every function takes the drive index first and finds the drive's block
// manager through the device table; a drive without one gives the value
// named per function (mostly no address: all 36 bits set).

xt_u32 rvn_pba2sbid(xt_u8 drive, xt_u64 pba);
xt_u32 rvn_get_super_block_of_pba(xt_u32 drive, xt_u64 pba);
xt_u32 rvn_decompose_ua_blk(xt_u32 drive, xt_u64 pba);
xt_u32 rvn_decompose_ua_page(xt_u8 drive, xt_u64 pba);
xt_u32 rvn_decompose_ua_lun(xt_u8 drive, xt_u64 pba);
xt_u32 rvn_decompose_ua_ce(xt_u8 drive, xt_u64 pba);
xt_u32 rvn_decompose_ua_ch(xt_u8 drive, xt_u64 pba);
xt_u32 rvn_decompose_ua_plane(xt_u8 drive, xt_u64 pba);
xt_u32 rvn_decompose_ua_off(xt_u8 drive, xt_u64 pba);
// Field form to software PBA (superblock 0).
xt_u64 rvn_compose_ua_pba(xt_u8 drive, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 ch, xt_u32 plane, xt_u32 off);
// Software to hardware PBA.
xt_u64 rvn_remapXlat(xt_u8 drive, xt_u64 pba);
// Software to hardware PBA; all 64 bits set for a superblock beyond the superblock count.
xt_u64 swpba_conv_hwpba(xt_u8 drive, xt_u64 pba);
// pba_type 0: software to hardware; 1: hardware to software; other types 0.
xt_u64 rvn_convert_pba(xt_u32 drive, xt_u32 pba_type, xt_u64 pba);
// The PBA offset data units further in its superblock.
xt_u64 rvn_pba_shift(xt_u8 drive, xt_u64 pba, xt_u32 offset);
// Seven words: channel, chip enable, LUN, plane, superblock, page, unit.
void get_pba_layout(xt_u32 drive, xt_u64 pba, xt_u32 *buf);
xt_u64 combine_pba(xt_u8 drive, xt_u32 ch, xt_u32 ce, xt_u32 lun, xt_u32 plane, xt_u32 blk, xt_u32 page,
                   xt_u32 offset);
xt_u8 b47r_bd_pl_mask_conversion(xt_u8 drive, xt_u64 pba, xt_u8 mask);
xt_u8 b47r_add_plane_mask(xt_u8 drive, xt_u64 pba, xt_u8 mask);

// Page and block types of the vendor queries.
xt_u32 get_page_type(xt_u32 drive, xt_u32 page, xt_u32 *buf);
xt_u32 get_block_type(xt_u32 drive, xt_u32 block);
xt_u64 bpage_pba_2_physical_pba(xt_u32 drive, xt_u64 pba);

// Program order: write-unit address, write unit by number, PBA order
// (-1 programmed before, 0 equal, 1 after).
xt_u64 rvn_pba2b2n(xt_u8 drive, xt_u64 pba);
mentry rvn_get_b2n_pba(xt_u8 drive, xt_u32 b2n_off, xt_u64 sblock, xt_u32 all_data_flag);
// Write units (one die's page each, over the dies with a good plane; the
// parity die of each group only with user_data_flag 1) of a superblock that
// lie before its append point (also for a user superblock a power failure
// sealed); every unit once the superblock is sealed.
xt_u32 rvn_num_valid_b2n(xt_u8 drive, xt_u32 sblock, xt_u32 user_data_flag);
xt_8 rvn_compare_pba(xt_u32 drive, xt_u64 pba1, xt_u64 pba2);
xt_8 rvn_compare_pba_ua(xt_u32 drive, xt_u64 pba1, xt_u64 pba2);

// Map-entry runs.
qlmError rvn_extend_flex_mentry(xt_u8 drive, xt_u64 entry, xt_u8 size, xt_u8 *clens, xt_u64 *ret_mentries);
void rvn_get_pba_range(xt_u32 drive, rb_mentry *entry, mentry *start, mentry *end);
int seq_pba_checker(xt_u32 drive, mentry *entries, xt_u8 cnt);
void sblock2rvn_pba(xt_u8 drive, xt_u64 sblock, mentry *entry);
// Diagnostic self-check of seq_pba_checker on generated entries.
void seq_pba_test(xt_u32 drive);

// Chunk addresses: the drive is pos_ctx->rvn_devID.
mentry rvn_get_pba(blk_ftl_pos_ctx *pos_ctx, qlmError *status);
mentry _rvn_get_pba(xt_u16 index, xt_u16 ep_idx, xt_u16 ccp_off, xt_u8 num, xt_u8 slc_mode, xt_u8 comp_stream,
                    xt_u64 pba, xt_u8 *cmp_len, xt_u16 off, qlmError *status);
mentry rvn_get_next_pba(blk_ftl_pos_ctx *pos_ctx, xt_u8 *same_b2n, qlmError *status);

// Superblock queries of the block FTL.
xt_u32 isParityWritten(xt_u32 index, xt_u64 pba);
xt_u64 blk_ftl_get_append_point(xt_u32 index, xt_u32 block);
xt_u64 blk_ftl_get_last_val_pba(xt_u32 index, xt_u32 block);
void blk_ftl_get_sblock_pg_num(xt_u8 index, xt_u32 *blk_num, xt_u32 *pg_num);
// Retired super blocks as last counted (0 without a drive).
xt_u16 blk_ftl_total_retired_blk(xt_u8 index);
// Page data size of super block 0 in 4 KiB units (0 without a drive).
xt_u32 rvn_get_blk0_page_data_unit(xt_u8 index);
// Deallocates a super block; with stat_ck a block still in use answers
// CMD_PENDING, a block number out of range ERROR_INVALID_MID.
qlmError rvn_dealloc_blk(xt_u8 rvn_devID, xt_u32 blk_id, xt_u32 stat_ck);
xt_u64 fm_get_mirror_pba(xt_u8 index, xt_u64 pba);

// ---------------------------------------------------------------------------
// Read and write requests of the block FTL (read path section).
// ---------------------------------------------------------------------------

// Streams of the device-layer interface.
enum {
    HOT_STREAM0 = 0,
    COLD_STREAM0 = 1,
    WL_HOT_STREAM = 2,
    HOT_META_STREAM = 3,
    COLD_META_STREAM = 4,
    WL_META_STREAM = 5,
    SYS_MP_STREAM = 6,
    SYS_PAIL = 7,
};

// Validity record of a garbage-collection read: one byte per chunk of the
// victim's run, non-zero = still valid.
typedef struct blk_ftl_gc_rd_ctx {
    xt_u8 bitmap[256];
    xt_u8 total_valid_lba;
} blk_ftl_gc_rd_ctx;

// Where the read command being built starts: the header of its first chunk
// lies at byte ep_idx x 2,060 + header_off of the 4,120-byte unit at pba.
typedef struct rd_cmd_ctx {
    xt_u64 pba;             // software PBA
    xt_u64 lp_bitmap;
    xt_u32 *token_addr;
    xt_u32 rsvd;
    xt_64 init_time;        // ns of the kernel clock, with perf_profiling
    xt_u16 header_off;      // bytes within the codeword
    xt_16 ecc_num;          // 2,060-byte codewords read from the header's
    xt_u8 ep_idx;
    xt_u8 lba_num;          // chunks of the command
} rd_cmd_ctx;

struct lba_ctx;

// Request the block FTL hands to rvn_submit_read and rvn_submit_write. It
// belongs to the caller until the request's callback has run; the device
// layer writes only the output fields, and `mentry` is valid only until the
// submission returns.
typedef struct blk_ftl_io_ctx {
    xt_u64 lba;
    xt_u32 stream;
    xt_u32 qid;
    xt_u32 len;             // 4 KiB logical blocks (chunks)
    xt_u32 read_idx;        // low byte handed back as the callback's value
    xt_u32 pf_stream;
    xt_u32 prll_mpg_load;
    xt_u16 nvm;
    xt_u16 last;
    xt_u16 pd_flag;
    xt_u16 sid;
    void *host_addr;        // reads: the driver's data token
    struct lba_ctx *lbactx;
    rvn_callback_t cb;
    void *context;
    blk_ftl_pos_ctx pos_ctx;
    blk_ftl_gc_rd_ctx *gc_rd_ctx;
    xt_u32 padding;
    xt_u8 no_cmd_split;
    xt_u8 skip_rr_gbb;
    xt_u16 rsvd;
    xt_u32 log_prnt_cnt;
    xt_u32 pf_open_str6_read;
    xt_u32 err_rd;
    xt_u16 stream_map;      // out: stream recorded in the command slots
    xt_u8 *cmp_len;         // out: the run's compressed lengths
    xt_u32 accumulate_lba_cnt;
    union mentry *mentry;   // out: the first chunk resolved
    struct rd_cmd_ctx rd_cmd_ctx;
    xt_u8 scheme;           // 0 all chunks wanted, 2 chosen by bitmap
    xt_u8 *bitmap;
    xt_u8 b2n_parse;
    xt_u8 rsvd_tail[127];
} blk_ftl_io_ctx;
static_assert(sizeof(rd_cmd_ctx) == 48);
static_assert(sizeof(blk_ftl_io_ctx) == 384);
static_assert(offsetof(blk_ftl_io_ctx, pos_ctx) == 72);
static_assert(offsetof(blk_ftl_io_ctx, rd_cmd_ctx) == 192);

// Submission of a block-FTL read (one run of one buffer-to-NAND unit) and of
// a stream write; the request's callback runs once per read and, for a
// compressed stream-0 write, once in the buffer and once placed.
qlmError rvn_submit_read(blk_ftl_io_ctx *io);
qlmError rvn_submit_write(blk_ftl_io_ctx *io);
// A direct read of `length` units at `pba` (36 bits) into `rbuf` in read
// mode `raid_mode` (RAID_HEADER: the write unit's chunk records); `cb` runs
// once with `context`. 0 when submitted, 1 when the device layer refused it.
xt_u32 blk_ftl_direct_read(xt_u8 dev_id, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode, xt_u16 buf_id,
                           rvn_callback_t cb, xt_u32 cp, void *context);

// ---- Writes ---------------------------------------------------------------

// LBAs of up to 68 units of a write as runs: lba bits 0-47 (all of bits 0-39
// set: a run without a valid LBA), nr_seg_lba bits 48-63 (LBAs in the run).
typedef union qlm_lba_arr {
    struct {
        xt_u64 lba : 48;
        xt_u64 nr_seg_lba : 16;
    };
    xt_u64 val;
} qlm_lba_arr;
static_assert(sizeof(qlm_lba_arr) == 8);
#define QLM_LBA_LIST_MAX 68
#define QLM_NO_LBA 0xFFFFFFFFFFULL

typedef struct qlm_lba_list {
    xt_u32 nr_seg;          // runs in use
    xt_u32 nr_lba;          // LBAs in all runs
    qlm_lba_arr lba_arr[QLM_LBA_LIST_MAX];
} qlm_lba_list;
static_assert(sizeof(qlm_lba_list) == 8 + 8 * QLM_LBA_LIST_MAX);

// Where the LBAs of a write come from.
typedef struct lba_ctx {
    xt_u64 single_lba;      // non-zero low 32 bits allow the one-unit shortcut
    qlm_lba_list *lba_list;
    xt_u32 start_index;     // LBAs of the list before this write's first unit
    xt_u32 aes_bvalue;
} lba_ctx;

// Cursor over a qlm_lba_list; zeroed with its list set it stands before the
// first LBA.
typedef struct lba_list_ctx {
    xt_u64 lba;             // the LBA produced last
    xt_u32 nr_seg_proc;     // index of the current run
    xt_u32 nr_lba_proc;     // LBAs produced so far
    xt_u32 nr_seg_lba_proc; // LBAs produced from the current run
    qlm_lba_list *lba_list;
} lba_list_ctx;

// Context of a host write (stream 0), shared with the block FTL, which
// embeds it at the start of its own host-write context. The write completion
// fills the map entries and the write-unit sums.
typedef struct write_cb_ctx {
    xt_u64 each_pba[QLM_LBA_LIST_MAX]; // map entry of part i
    xt_u64 lba;
    xt_u64 fpba_b2n;        // write-unit address of part 0
    xt_u64 spba_b2n;        // write-unit address of the first part in the next superblock
    xt_u64 pba_second;      // run entry of the parts in the next superblock
    xt_u32 num_lba;
    xt_u16 stream;
    xt_u16 mlog_split;
    qlm_atomic_t buf_ack;   // 1: every part is in the drive's buffer
    xt_u32 rsvd;
    qlm_atomic_t dce_ack;   // 1: every part is placed
    xt_u32 flba_num;        // parts in the first superblock
    xt_u32 slba_num;        // parts in the second superblock
    xt_u32 fclen_b2n;       // stored bytes of the parts in the first write unit
    xt_u32 sclen_b2n;       // stored bytes of the parts in the second write unit
    qlm_atomic_t ready_free;
    xt_u64 pba;             // run entry of part 0, followed by len: an rb_mentry
    xt_u8 len[QLM_LBA_LIST_MAX];   // compressed length of part i at i - 1
} write_cb_ctx;
static_assert(offsetof(write_cb_ctx, lba) == 544);
static_assert(offsetof(write_cb_ctx, buf_ack) == 584);
static_assert(offsetof(write_cb_ctx, pba) == 616);
static_assert(offsetof(write_cb_ctx, len) == 624);

// The block FTL's garbage-collection write context (streams 1 and 2): its
// map entries first, like write_cb_ctx.
typedef struct blk_ftl_gc_wr_ctx {
    xt_u64 pba[QLM_LBA_LIST_MAX];
    xt_u32 fclen_b2n[QLM_LBA_LIST_MAX];
    qlm_lba_list *lba_list;
    xt_u8 *len_list;        // compressed length of each unit, 16-byte units (255: uncompressed)
    xt_u32 gc_candi;
    xt_u16 stream;
    xt_u16 mlog_split;
    void *candi_blk;
    void *ctx;
    void *token;
    void *qlm_mdrv;
    xt_u64 mentry;
    xt_u8 len[64];
} blk_ftl_gc_wr_ctx;
static_assert(offsetof(blk_ftl_gc_wr_ctx, fclen_b2n) == 544);
static_assert(offsetof(blk_ftl_gc_wr_ctx, lba_list) == 816);

// Map-log record of an open block that the block FTL hands back after a
// power failure.
typedef struct open_blk_ml_update {
    xt_u32 blk_id;          // 0xFFFF none
    xt_u32 maplog_len;      // bytes of map log rebuilt, 16 per entry
    xt_u32 cmpl_data_len;
} open_blk_ml_update;
static_assert(sizeof(open_blk_ml_update) == 12);
// Power-fail services of the block FTL's start-up: the map-log record of a
// user stream's open block (blk_id 0xFFFF: none), after which the stream
// programs again; whether the last start found a power loss; the hand-back
// that erases and re-arms the backup superblock (returns once done); the end
// of the power-loss report.
void pf_maplog_update_stream(xt_u32 drive, open_blk_ml_update *rec, xt_u32 stream);
xt_u8 rvn_report_pf(xt_u8 dev);
// On a frozen drive: waits (at most a second) until no completion handler
// that passed the freeze check is still running; true once none is (false
// when the device layer is not frozen). After that a frozen drive calls no
// command back, so what its commands would have written into may be freed.
bool rvn_wait_cmpl_dispatch_idle(xt_u8 dev);
void set_bt_ld_state(xt_u8 dev);
// Records the block FTL's system-band tail page, written at an orderly stop;
// the next start takes a stop with a saved tail as orderly.
void gsd_sys_band_tail_pba(xt_u8 dev, xt_u64 pba);
// The system-band tail the block FTL reported last (0: none since it came up).
xt_u64 rvn_sys_band_tail_pba(xt_u8 dev);
// The block FTL attached (1) or leaving (0): the device layer's one-unit
// read path and its sweeps over the blocks run only while it is attached.
void rvn_set_blk_ftl_ready(xt_u8 dev, xt_u8 mode);
void rvn_pf_flag_clean(xt_u8 dev);
// The system-stream unit a power cut left only in the card's buffer, read
// back into memory at the power-loss start and not written: the count of
// its 4 KiB pages (0: none), the buffer (the device layer's, valid until
// the drive closes) and where its first page was to be programmed.
xt_u32 rvn_pf_mpage_buf(xt_u8 dev, const void **buf, xt_u64 *sw_pba);
// Device-layer services of the block FTL's start-up: the card size once the
// device layer has come up (4 KiB units; 0 before); a system page of
// superblock 0 (`len` its page unit; `cp_or_journal` 1 writes one copy, 0 the
// copy and its mirror); the erase of the block holding `pba`; a direct read
// of `length` 4 KiB units (0 when accepted); the block list of the used super
// blocks (`length` rows).
xt_u32 rvn_get_card_size(xt_u8 rvn_devID);
qlmError blk_ftl_cp_wr_fcmd_submit(xt_u8 dev_id, void *buf, xt_u64 pba, xt_u32 len, xt_u8 cp_or_journal,
                                   xt_u8 bypass_pcie, xt_u16 ssid, rvn_callback_t cb, void *context);
qlmError blk_ftl_erase_single_block(xt_u8 dev_id, xt_u64 pba, rvn_callback_t cb, void *context);
xt_u32 blk_ftl_direct_read(xt_u8 dev_id, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode, xt_u16 buf_id,
                           rvn_callback_t cb, xt_u32 cp, void *context);
// ---- Room of a host data stream ------------------------------------------

// Why a data stream cannot place more: its open superblocks wait for their
// map logs, or the free superblocks are down to the floor the system keeps.
enum { RVN_ROOM_OK = 0, RVN_ROOM_MAP_LOG = 1, RVN_ROOM_FREE_FLOOR = 2 };
typedef struct rvn_room {
    xt_u64 cur_units;        // 4,120-byte units the open superblock still takes
    xt_u32 free_sblocks;     // free superblocks
    xt_u32 pending_ml;       // full blocks of the stream whose last map-log write is owed
    xt_u32 max_pending_ml;   // the stream waits when this many are owed
    xt_u8 why;               // RVN_ROOM_*
} rvn_room;
// Whether data stream `stream` (0 to 2) of the drive can still place `units`
// more 4,120-byte units without waiting for a superblock that will not come:
// 1 when it can; 0 when not, with the reason in `out` (may be null).
xt_u8 rvn_stream_room(xt_u8 dev_id, xt_u8 stream, xt_u64 units, rvn_room *out);
// The units stream `stream`'s open block still takes (rvn_room's cur_units)
// without the count of free superblocks: a write that fits needs no more.
xt_u64 rvn_stream_units_left(xt_u8 dev_id, xt_u8 stream);

// Where a user superblock stands with its map log, as the block FTL's
// metadata flusher asks before it writes one: whether the block was handed
// to its map-log stream, the programs of its data still outstanding, the
// logical blocks the write completions placed in it, where its map log
// starts and its open sequence. The device layer counts a write's logical
// blocks as placed only once the whole command has completed, and a
// block's programs can all end while a command with parts in it has not
// (its other parts wait for the stream's next block): the last count tells
// of those parts, and the placed count holds every completed part only
// while it is 0.
typedef struct rvn_ml_state {
    xt_u8 in_map_log;        // 1: handed to its map-log stream (stream 3 to 5)
    xt_u8 data_stream;       // 0 to 2
    xt_u8 prog_err;          // 1 after an early switch for a program error
    xt_u8 ml_closed;         // 1: its last map-log write came; it takes no more
    xt_u32 programs_outstanding;
    xt_u64 lbas_placed;      // logical blocks the completions placed in the block
    xt_u64 ml_app_pba;       // where its map log starts (0 until the switch)
    xt_u32 seq_id;
    xt_u64 parts_unaccounted; // parts the completions placed in it whose command has not completed
    xt_u64 bytes_booked;     // bytes of the units handed to the card for it
    xt_u64 bytes_told;       // of those, the bytes of the parts told of and of the padding
} rvn_ml_state;
// 1 with `out` filled when `sblock` holds a slot of the active-block list;
// 0 otherwise (a closed slot that still names it does not hold it).
xt_u8 rvn_ml_blk_state(xt_u8 dev_id, xt_u32 sblock, rvn_ml_state *out);
// A part's completion can reach the device layer after every program of its
// block has (each completion queue is handed out apart): neither count above
// has it yet. A mark of the data writes taken once a block's programs have
// all completed, and seen ended for the block's data stream, tells that
// every write the card took for the block before it has completed, and the
// counts read after that hold all the block took.
typedef struct rvn_wr_mark {
    xt_u64 gen[3];           // per data stream
} rvn_wr_mark;
void rvn_data_writes_mark(xt_u8 dev_id, rvn_wr_mark *out);
// 1 once every write that could go to a block of data stream `data_stream`
// and went to the card before `mark` was taken has completed (during a
// power-fail data movement, the writes of every data stream); 0 while not.
// A stream that waits for its blocks' map logs places nothing more, and
// when it goes on only once one is written its writes that wait with it
// would wait for the block's map log: they cannot be waited for, and one of
// them that placed parts in the block before the stream stopped, not yet
// told of, cannot be told from them. When only the writes of streams that
// wait for their map logs have not ended: 2 when one of them goes on only
// once a map log is written, else 3 (they go on at their next pass and can
// be waited for); the block may then hold parts of writes its counts do not
// show (`bytes_told` short of `bytes_booked` says so). 1 when there is no
// such drive.
xt_u8 rvn_data_writes_ended(xt_u8 dev_id, xt_u8 data_stream, const rvn_wr_mark *mark);
// The superblock whose metadata the map-log stream of data stream
// `data_stream` (0 to 2) takes next: the one it has open while that one's
// last map-log write has not come, else the oldest one the data stream left
// (the map-log stream takes them in the order they were left, and opens one
// only once its metadata is sent); 0 for none.
xt_u32 rvn_ml_next_blk(xt_u8 dev_id, xt_u8 data_stream);

// ---- Superblock listing and statistics -----------------------------------

// One superblock that holds data, as the block FTL's table rebuild reads it.
typedef struct rvn_blk_tb {
    xt_u32 mid;
    xt_u32 appendpoint;     // not written by the listing
    xt_u32 sblock;
    xt_u32 avail_space;     // 4 KiB units still free; all ones: sealed after a power failure
    xt_u64 last_4k_pba;     // software PBA of the last unit with data; 0 none
    xt_u32 num_padded_4K;
    xt_u32 capacity;        // usable 4 KiB units
    xt_u8 status;           // RVN_BLK_TB_OPEN, _SEALED or _PF_MLOG
    xt_u8 stream;
    xt_u32 seq_id;
    xt_u8 prog_err;         // 1 after an early block switch
    xt_u64 ml_PBA;
    xt_u64 ml_avail_size;
} rvn_blk_tb;
enum { RVN_BLK_TB_OPEN = 0, RVN_BLK_TB_SEALED = 1, RVN_BLK_TB_PF_MLOG = 2 };
// Fills one row per superblock that holds data (rows must hold
// numOfSuperBlock - 2 rows) and sets *length.
void rvn_get_mid_list(xt_u8 dev_id, rvn_blk_tb *rows, xt_u32 *length);

typedef struct rvn_stats {
    xt_u32 length;
    xt_u32 available_length;
    xt_u8 streamID;
    xt_u8 seal_flag;
} rvn_stats;

typedef struct rvn_attr {
    xt_u8 streamID;
} rvn_attr;

// ---------------------------------------------------------------------------
// Services of the device layer for the block FTL and the driver.
// ---------------------------------------------------------------------------
// Message routing: console, then the NAND log (drive 255 = no drive).
void rvn_log(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Freezes the device layer of the drive (nothing without a controller).
void freeze_rvn(xt_u8 dev_id);
// 1 when the device layer has asserted towards the block FTL.
xt_32 assert_from_rvn(xt_u8 dev_id);
// Stops the drive's NAND log (the block FTL passes 0).
void qlm_nand_log_exit(xt_u8 dev_id, xt_u8 from_assert_exit);
// The drive's memory module (null: no memory; null pointers are ignored).
void *kmem_malloc(xt_u8 dev_id, int size);
void kmem_mfree(void *ptr, xt_u8 devid);
// Counts `size` bytes of the drive's read cache as given back (a released
// split read token's buffers).
void dec_cache_cnt(xt_u8 dev_id, xt_u32 size);
// Logs the drive's buffer-to-NAND timing statistics (nothing without them).
void rvn_dump_b2n_time_stat(xt_u8 dev);
// The library-wide millisecond clock of the device layer.
extern volatile xt_u32 logtime;

// ---- Superblock queries and settings --------------------------------------
// Single facts of one superblock; a drive index without block manager, or a
// superblock or die beyond the table, reads 0 and changes nothing.
xt_u32 get_super_block_of_pba(xt_u8 dev_id, xt_u64 pba);
xt_u32 get_block_entity_of_pba(xt_u8 dev_id, xt_u64 pba);
xt_u8 get_status_of_block(xt_u8 dev_id, xt_u32 sblock);
// qlm_data_type of a superblock status; DT_COUNT above 22.
xt_u32 block_status2_data_type(xt_u32 status);
xt_u16 get_erase_count_of_block(xt_u8 dev_id, xt_u32 sblock);
xt_u16 rvn_get_block_hotcnt(xt_u8 dev_id, xt_u32 sblock);
// hotCount keeps the low 16 bits; totalHotCount grows by the whole count.
qlmError set_erase_count_of_block(xt_u8 dev_id, xt_u32 sblock, xt_u32 count);
xt_u32 get_read_count_of_block(xt_u8 dev_id, xt_u32 die, xt_u32 sblock);
qlmError set_read_count_of_block(xt_u8 dev_id, xt_u32 die, xt_u32 sblock, xt_u32 count);
xt_u32 get_read_disturb_threshold_of_block(xt_u8 dev_id, xt_u32 sblock);
xt_u32 tpx_get_blk_size(xt_u8 dev_id, xt_u32 sblock);
void tpx_set_blk_size(xt_u8 dev_id, xt_u32 sblock, xt_u32 len);
// Lets the superblock's stream program again after a map-page error.
void tpx_set_blk_size_done(xt_u8 dev_id, xt_u32 sblock);
// 4 KiB units of an SLC superblock.
xt_u32 tpx_get_generic_slc_blk_size(xt_u8 dev_id);
// Software PBA of the off-th data unit of a system superblock.
xt_u64 rvn_get_sys_pba(xt_u32 dev_id, xt_u64 sblock, xt_u32 off);
xt_u32 add_and_return_ele_num(xt_u8 dev_id, xt_u32 count);
xt_u32 get_reg_board_type(void);
// Life counters: type 0 from the block manager, others from the driver.
qlmError vu_get_life_cnt_info(xt_u8 dev_id, xt_u32 type, xt_u32 *w0, xt_u32 *w1, xt_u32 *w2, xt_u32 *w3);
// Erase-retention test: 0 restores the power-on counter, others advance it.
void rvn_trigger_fast_er(xt_u8 dev_id, xt_u32 value);
void rvn_monitor_fast_er(xt_u8 dev_id);
void check_recycler_fifo(void);

// ---- Host counters -------------------------------------------------------
// The block FTL's host counters: one per-CPU u64 counter each (the driver's
// per-CPU allocation), 512-byte sectors for the data units.
typedef struct qlm_percpu_blk_log {
    xt_u64 *data_units_rd;
    xt_u64 *data_units_wr;
    xt_u64 *host_read_cmds;
    xt_u64 *host_write_cmds;
} qlm_percpu_blk_log;
// Host totals of the block FTL folded into the block controller.
void rvn_set_blk_smart_log(xt_u8 dev, void *io_smart_log, const qlm_percpu_blk_log *percpu_log);

// ---- Health modes --------------------------------------------------------
// Values of the block manager's media_error flag.
typedef enum MediaErrFlag { MEDIA_ERROR_RO = 1, MEDIA_ERROR_HOT_IO = 2, MEDIA_ERROR_RW_LOCK = 3 } MediaErrFlag;
// Flags of the block manager, saved with every checkpoint. A drive index
// without controller or block manager reads as healthy and ignores changes.
xt_u8 rvn_is_data_loss_mode(xt_u8 dev_id);
void rvn_set_data_loss_mode(xt_u8 dev_id);
// Clears the data-loss mode and its records, then requests a checkpoint; 0.
xt_u32 rvn_reset_data_loss_mode(xt_u8 dev_id);
void rvn_set_media_err(xt_u8 dev_id, xt_u8 value);
// 1 while a factory bad-block scan holds its buffers.
xt_u8 rvn_is_bbd_checking(xt_u8 dev_id);
// Requests a checkpoint and answers the request's status.
qlmError rvn_start_checkpoint(xt_u8 dev_id);
// Sleeps until no checkpoint is requested or being written, or the drive froze.
void rvn_wait_checkpoint_write_done(xt_u8 dev_id);
// 1 when the drive must go read-only without an assert.
xt_u32 rvn_is_nonassert_readonly(xt_u8 dev_id);
xt_u32 rvn_is_nonassert_rwlock(xt_u8 dev_id);
xt_u32 rvn_is_nonassert_data_loss(xt_u8 dev_id);
// Blocks the last power-loss start closed as data loss (0 after an orderly
// stop, or once the data-loss mode was reset).
xt_u32 rvn_pf_lost_blocks(xt_u8 dev_id);
// Clears the read-only signals (not capacitor_broken).
void rvn_clear_read_only_signal(xt_u8 dev_id);
// Ask the driver for drive state 3, 4 or 2 and take a checkpoint.
void rvn_enter_readonly_mode(xt_u8 dev_id);
void rvn_enter_rwlock_mode(xt_u8 dev_id);
void rvn_enter_non_data_loss_readonly_mode(xt_u8 dev_id);
// Device settings and statistics the block FTL's throttle switches and reads
// by the host traffic it sees.
// Reads outstanding per die, up to 15; a larger value is refused.
qlmError rvn_set_num_read_per_die(xt_u8 dev_id, xt_u32 val);
void rvn_set_irq_coal(xt_u8 dev_id, xt_u32 val);
void rvn_set_hp_rd(xt_u8 dev_id, xt_u32 val, xt_u8 b2n);
xt_u8 read_hp_rd_value(xt_u8 dev_id);
// 1 when at least 5 pages were erased per 1,000 read commands since the last call.
xt_u8 erase_page_monitor(xt_u8 dev_id);
xt_u32 rvn_get_die_cnt(xt_u8 dev_id);
void rvn_set_erase_num(xt_u8 devId, xt_u32 num);
xt_u32 rvn_blk_pe_min_max_avg(xt_u8 dev_id, xt_u32 *min_pe, xt_u32 *max_pe, xt_u32 *avg_pe);
xt_u32 get_nvme_queue_write_reqs_num(xt_u8 dev_id);
// Upsets reported by the FPGA's configuration monitor: 1 when a record start
// was seen in the characters read, else 0.
int seu_crc_error_update(handle h, xt_u32 *seu_crc_error);
// Asynchronous read of super block `mid` and the status of its command.
xt_u32 rvn_readmem_async(xt_u8 dev_id, xt_u32 mid, void *buf, xt_u32 offset, xt_u32 length, rvn_callback_t cb,
                         void *context);
qlmError RVNV_GetRVNCmdStatus(xt_u8 dev_id, xt_u16 cid, xt_u32 *ret_len);
// Adds an LBA that failed the device's LBA check to the mismatch log.
void rvn_update_lbamismatch_log(xt_u8 dev_id, xt_u32 lba);
// Media errors: the block FTL's callbacks, their records and the sealed block
// table (error-handling section).
// ---------------------------------------------------------------------------

// Kind of an error reported to the block FTL. Inside the registry 6 to 8
// count as EH_DR_GC.
typedef enum eh_err_type_e {
    EH_NO_ERROR = 0,
    EH_ERR_READ = 1,
    EH_ERR_WRITE = 2,
    EH_ERR_ERASE = 3,
    EH_EARLY_SWITCH = 4,
    EH_DR_GC = 5,
    EH_DR_GC_PF = 6,
    EH_ERASE_RETENTION = 7,
    EH_ERASE_RETENTION_SE = 8,
} eh_err_type_e;

// Record of the error and seal-user-block callbacks. The block FTL owns the
// registered record; the device layer fills a fresh copy for each call, which
// is valid only during the call.
typedef struct error_info_ctx {
    void *qlm_mdrv;
    xt_u32 sb_id;
    xt_u32 offset;          // write unit of the group start within the superblock
    xt_u32 remain_len;      // units from the group start to the append point; 0 outside
    xt_u32 parity_gp_sz;    // write units of the group (times pages programmed together)
    xt_u32 step;
    xt_u32 num_page;
    xt_u32 end_offset;
    xt_u32 stream;
    eh_err_type_e err_type;
    xt_u32 pe_count;        // written into the registered record, 0 in the copy
    xt_u32 erase_retention; // 1 erase retention, 2 during a secure erase
} error_info_ctx;

typedef struct mpage_error_info_ctx {
    void *qlm_mdrv;
    xt_u32 sb_id;
} mpage_error_info_ctx;

typedef struct read_distb_info {
    void *qlm_mdrv;
    xt_u32 sb_id;
    xt_u64 start_pba;
    xt_u64 end_pba;
    xt_u32 num_page;
    xt_u32 stream;
} read_distb_info;

// Registration, once per drive by the block FTL; each replaces the earlier one.
void rvn_reg_err_handler_cb(xt_u8 rvn_devID, rvn_callback_t cb, error_info_ctx *err_ctx);
void rvn_reg_err_handle_seal_user_blk(xt_u8 rvn_devID, rvn_callback_t cb, error_info_ctx *err_ctx);
void rvn_reg_is_blk_sealed(xt_u8 rvn_devID, rvn_callback_t cb, error_info_ctx *err_ctx);
void rvn_reg_mpage_err_handler_cb(xt_u8 rvn_devID, rvn_callback_t cb, mpage_error_info_ctx *err_ctx);
void rvn_reg_read_distb_cb(xt_u8 rvn_devID, rvn_callback_t cb, read_distb_info *read_distb_ctx);
// Slot 0 (submission) or 1 (completion); any other index is ignored.
void rvn_reg_b2n_cb(xt_u8 rvn_devID, blk_b2n_cb_t cb, xt_u32 ind);
void rvn_read_distb_init_ready(xt_u8 rvn_devID);

// Early close of a stream's open superblock, and its resumption after a power loss.
// 1 when the switch was asked for (or was pending already); 0 when the block
// is not the stream's open one or holds no data yet (it is left alone).
xt_u8 rvn_set_early_switch_block(xt_u8 rvn_devID, xt_u8 stream, xt_u32 sblock);
void rvn_pf_open_block_early_switch(xt_u32 dev_id);
// 4 KiB units still free in a map-page superblock that failed a program.
xt_u32 rvn_get_cur_aval_len_from_block(xt_u8 rvn_devID, xt_u32 sblock);

// Sealed block table of map-page superblocks to move for data retention.
void sbt_push(xt_u32 dev_id, xt_u32 blk, xt_u32 pe);
void sbt_pop(xt_u32 dev_id, xt_u32 blk);
// The listed, sealed superblock with the largest stored PE count; all ones
// when none.
xt_u32 sbt_peek(xt_u32 dev_id);
xt_32 blk_is_in_sbt(xt_u32 dev_id, xt_u32 blk);
xt_u32 is_sbt_sealed_blk_empty(xt_u32 dev_id);
xt_u32 is_sbt_blk_sealed(xt_u32 dev_id, xt_u32 blk);
void vu_open_usr_blk_dr(xt_u32 dev_id, xt_u32 is_enable);
void vu_sealed_urs_blk_dr(xt_u32 dev_id, xt_u32 is_enable);
void vu_open_sys_blk_dr(xt_u32 dev_id, xt_u32 is_enable);
void vu_sealed_sys_blk_dr(xt_u32 dev_id, xt_u32 is_enable);
// cur_b2n_pba one page further; all ones past the last page.
xt_u64 read_dis_next_b2n_pba(xt_u8 rvn_devID, xt_u32 blk_id, xt_u64 cur_b2n_pba);

// Parity strip of a PBA for the vendor debug commands: its usable members
// (at most 32 written) and its parity member; 0 / all ones for a PBA outside
// the card.
xt_u32 get_rrb_strip_pba_list(xt_u8 deviceId, xt_u64 pba, xt_u64 *pba_list);
xt_u64 get_rrb_xor_pba(xt_u8 deviceId, xt_u64 pba);
