// The block FTL's system tables in superblock 0: the master record and the
// power-safe part of the super-block table, kept as an append-only log of
// whole copies in two areas (each copy written at its place and at its
// mirror), the search for the newest copy at start-up, its repair and load,
// and the flush of a new copy with a start-up state.
#pragma once

#include "mem_id_mgr.h"
#include "qlm_blk_ftl.h"

// Bytes of the super-block table image in a copy: the full form (NAND type 1)
// is the table's power-safe part; the compact form keeps blocks 0 to 1,501 and
// the tail of the table, then `open_mid_size` a second time.
#define MT_FULL_GMIM_BYTES MIM_PSAFE_BYTES
#define MT_COMPACT_GMIM_BYTES 39308u
#define MT_COMPACT_HEAD_BYTES 35968u     // the full form's bytes 0 .. 35,967
#define MT_FULL_TAIL_OFF 59968u          // the full form's bytes 59,968 .. 63,303 follow them
#define MT_COMPACT_OPEN_MID_OFF 39304u
#define MT_COMPACT_PARAMS 1502u          // super blocks whose record the compact form holds

#pragma pack(push, 1)
// One stored copy, at the start of its page unit (the rest of the unit is
// written as zero and never read).
typedef struct system_tables_t {
    master_map_t master;
    xt_32 dump;
    xt_u32 rsvd;
    xt_u8 gmim[MT_FULL_GMIM_BYTES];
} system_tables_t;
#pragma pack(pop)
static_assert(offsetof(system_tables_t, dump) == 120);
static_assert(offsetof(system_tables_t, gmim) == 128);
static_assert(sizeof(system_tables_t) == 128 + 63304);
static_assert(MT_COMPACT_HEAD_BYTES == offsetof(mim_mem_id_psafe_t, param) + MT_COMPACT_PARAMS * sizeof(mim_param_t));
static_assert(MT_FULL_TAIL_OFF == offsetof(mim_mem_id_psafe_t, current_open_mem_id_sequence_number));
static_assert(MT_COMPACT_OPEN_MID_OFF == MT_COMPACT_HEAD_BYTES + (MIM_PSAFE_BYTES - MT_FULL_TAIL_OFF));
static_assert(MT_COMPACT_GMIM_BYTES == MT_COMPACT_OPEN_MID_OFF + 4);

// Values of the persisted start-up state (`state` of the master record).
enum CRASH_LOCATION_T {
    FM_0_FACTORY_INIT = 0,
    FM_0_INIT = 1,
    FM_1_REBUILD_SYSTEM_TABLE = 2,
    FM_8_PU_ALLOCATION = 8,
    FM_9_PU_DEALLOCATION = 9,
    FM_7_REBUILD_DONE = 11,
    FM_FLUSH_MASTER_GSD_STATE = 12,
    FM_GSD = 13,
    FM_PF = 14,
    FM_NORMAL = 15,
    FM_ALLOCATE_MEM_ID = 16,
    FM_GC_GATHER_COLD_DATA = 37,
    FM_GC_DEALLOCATE_DONE = 39,
    FM_SET_SECURE_ERASE = 45,
    FM_FLUSH_MASTER_FR_STATE = 49,
    FM_FLUSH_MASTER_FR_STATE_EXT = 50,
    FM_DISASTER_RECOVERY = 51,
};

// How an append writes its page unit.
enum SBLK_0_WRITE_TYPE_S { WRITE_WITH_MIRROR = 0, WRITE_ORIGINAL_ONLY = 1, WRITE_MIRROR_ONLY = 2 };

// Placement of the two areas in superblock 0, in 4 KiB units.
typedef struct mt_geom {
    xt_u32 unit;        // U: units of one copy (the page unit of superblock 0)
    xt_u32 row;         // R: units of one page across the block's parallel parts
    xt_u32 pages;       // P
    xt_u32 area;        // A = R x P
    xt_u32 sw_off_pg;
    xt_u32 sw_off_remap_die;
    xt_u32 page_data_unit;
    xt_u8 nand_type;
} mt_geom;

// Geometry of the drive's card (false when the card descriptor says nothing
// usable: no page unit, or a row that does not hold one).
bool mt_geometry(const qlm_board_nand_type *cf, mt_geom *g);
// Bytes of one page unit, the size of the drive's system-tables image.
xt_u32 mt_image_bytes(const qlm_mul_drv *drive);
// The two base addresses by NAND type and capacity: false when the card has
// no placement (the bases are left as they are).
bool mt_area_bases(xt_u8 nand_type, xt_u32 capacity_gb, xt_u64 base[2]);

// Stored form of the super-block table: read_flag 0 builds the stored image
// `dst` from the in-memory power-safe part `src`, read_flag 1 the reverse.
void copy_master_table(xt_u8 nand_type, void *dst, const void *src, int read_flag);

// Checks one copy read from media (`len` bytes) and, when it holds, expands
// it: the master record and the power-safe table. False with the reason in
// `why` for a copy that must not be loaded (no master id, a table that is
// not a super-block table or whose counts do not fit).
bool mt_parse_copy(const void *buf, size_t len, xt_u8 nand_type, master_map_t *master, mim_mem_id_psafe_t *table,
                   char *why, size_t why_len);

// ---------------------------------------------------------------------------
// Operations on the drive (every one takes the drive context first).
// ---------------------------------------------------------------------------
qlmError fm_init_system_mem_id(qlm_mul_drv *drive);
qlmError fm_append_super_blk0(qlm_mul_drv *drive, xt_u32 debug_loc, xt_u32 mem_id, void *host_addr,
                              xt_u32 append_size, rvn_callback_t cb, void *ctx, xt_u32 type);
qlmError fm_flush_master_table(qlm_mul_drv *drive, xt_u32 state);
qlmError fm_wait_flush_master_done(qlm_mul_drv *drive);
// Frees the superblock-0 append contexts a frozen drive left without their
// reports (a power cut during a start); nothing on a running drive.
void fm_free_unreported_appends(qlm_mul_drv *drive);
qlmError fm_seal_system_mem_id(qlm_mul_drv *drive, xt_u32 mem_id);
qlmError fm_allocate_system_mem_id(qlm_mul_drv *drive, xt_u32 type);
qlmError fm_erase_in_super_blk0(qlm_mul_drv *drive, xt_u32 mem_id);
// Reads one copy of the page unit at `offset` of the area with base `base`
// (is_mirror: the mirror place) into `buf`; answers the read's status
// (NO_ERROR, ERROR_ERASED_PAGE, a read error, or ERROR_ASSERT for a refused
// or misplaced read).
qlmError fm_read_single_copy_sblk0(qlm_mul_drv *drive, xt_u64 base, xt_u32 offset, void *buf, xt_u32 is_mirror);
qlmError fm_linear_search_latest_master_mem_id(qlm_mul_drv *drive, xt_u32 *latest_mem_id, xt_u32 *erasepage_flag);
// Prime address of the copy at unit `offset` of area `mem_id` (0 or 1);
// all ones when the drive keeps no system tables there.
xt_u64 fm_mt_copy_pba(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 offset);
// The first erased page unit of an area (the area size when it is full);
// STATUS_SEARCH_NOT_FOUND when no written unit was met.
qlmError fm_binary_search_first_erased_page(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 *found);
// Reads, repairs and loads the copy at *poffset of the area: the live master
// record and the super-block table's power-safe part; *pstate the copy's
// stored state; *poffset moves behind the copy. ERROR_CODE when no valid copy
// can be taken (after an assert where the media says so).
qlmError fm_linear_search_first_valid_page(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 *poffset, xt_u32 *pstate);
void qlm_blk_log_save(qlm_mul_drv *drive);
