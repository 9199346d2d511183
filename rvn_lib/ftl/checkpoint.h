// Checkpoint image: the byte layout of one image of the block tables, the
// software version word every header carries, and the snapshot and load
// between the live tables and an image.
//
// The image is a stored format read back by later builds: every size and
// offset below is fixed, little endian, and checked at compile time.
#pragma once

#include <cstddef>

#include "block.h"
#include "pf_protection.h"
#include "qlm_types.h"

#pragma pack(push, 1)
typedef struct BOOT_PAGE_V123 {
    char name[16];          // "#Quill*" and nine zero bytes
    xt_u32 cp_struct_ver;   // 123
    xt_u32 cp_version;      // checkpoint number, 0 first after a format
    xt_u32 sw_version;      // version word of the writer
    xt_u32 resvd0;
    xt_u32 resvd1;
    xt_u32 resvd2;
} BOOT_PAGE_V123;
#pragma pack(pop)
static_assert(sizeof(BOOT_PAGE_V123) == 40);
static_assert(offsetof(BOOT_PAGE_V123, cp_struct_ver) == 16);
static_assert(offsetof(BOOT_PAGE_V123, cp_version) == 20);
static_assert(offsetof(BOOT_PAGE_V123, sw_version) == 24);
static_assert(offsetof(BOOT_PAGE_V123, resvd2) == 36);

#define CP_STRUCT_VER 123u
#define CP_NAME "#Quill*"
#define CP_HEADER_BYTES 40u
#define CP_MARKER "@Mere!"
#define CP_MARKER_BYTES 7u
#define CP_CRC_BYTES 4u
#define CP_BLOCK_PARAM_BYTES 112u
#define CP_RESERVE_PER_DIE_BYTES 768u         // 256 RESERVE_BLOCK_STRUCT of 3 bytes
#define CP_HASH_TABLE_BYTES 327680u            // 65,536 HASH_BLK_ENTRY of 5 bytes
#define CP_BM_SLICE_BYTES 16858u
#define CP_HASH_ENTRIES 65536u
#define CP_RESERVE_PER_DIE 256u
static_assert(sizeof(BLOCK_PARAM) == CP_BLOCK_PARAM_BYTES);
static_assert(CP_RESERVE_PER_DIE * sizeof(RESERVE_BLOCK_STRUCT) == CP_RESERVE_PER_DIE_BYTES);
static_assert(CP_HASH_ENTRIES * sizeof(HASH_BLK_ENTRY) == CP_HASH_TABLE_BYTES);
static_assert(BLOCK_MANAGER_CP_BYTES == CP_BM_SLICE_BYTES);

// The eleven parts of an image after its header, in stored order.
enum {
    CP_T_SBLOCK = 0,   // superblock table
    CP_T_RESERVE,      // reserve (donor) lists, die after die
    CP_T_HASH,         // hash block table
    CP_T_BADPLANE,     // bad-plane bytes, superblock-major
    CP_T_RDCNT,        // read counts, superblock-major
    CP_T_BAD_TAIL,
    CP_T_DONOR_TAIL,
    CP_T_REMAP,        // remap list (row 0)
    CP_T_PARITY_REMAP, // parity remap list (row 0)
    CP_T_BM_SLICE,     // BLOCK_MANAGER from openBlockFifo to its end
    CP_T_MARKER,
    CP_T_COUNT
};

// Offsets and sizes (bytes) of the parts of an image for one geometry.
typedef struct cp_image_layout {
    xt_u32 off[CP_T_COUNT];
    xt_u32 size[CP_T_COUNT];
    xt_u32 valid_size;   // header through the marker
} cp_image_layout;

// Layout for a NAND type, number of superblocks and die positions.
void cp_layout_of(cp_image_layout *lay, xt_u8 nand_type, xt_u32 num_blk, xt_u32 num_blk_entrity);

// Software version word.
#define SVN_BIT_MASK 0xffffu
#define SVN_FOUR_PART_OFFSET 44500u
#define SW_VERSION_UNKNOWN 0xFFFFFFFFu
// 1 when the word is in the four-part form.
bool sw_version_is_four_part(xt_u32 word);
// Revision offset of a word whose major/minor value V is 35.
xt_u32 get_svn_version_offset(xt_u32 word);
// The 16-bit revision plus the revision offset of the word's form.
xt_u32 sw_version_effective_revision(xt_u32 word);
xt_u32 fast_gsd_check_sw_version(xt_u32 word);
void print_sw_version(struct rvn_controller *ccp, xt_u32 word);

// Image access in chunks.
xt_u8 *get_bpage_buff(pf_protection_mgr *pmp, xt_u32 offset);
// flag 1 copies size bytes from mem into the image at offset, 0 the other way.
// Returns NO_ERROR, or ERROR_INVALID_PARAM for a copy past the image end.
qlmError bp_mem_cpy(pf_protection_mgr *pmp, void *mem, xt_u32 offset, xt_u32 size, xt_u8 flag);

// flag 1 saves the tables into the image, 0 loads them.
qlmError block_manager_contex_copy_save(pf_protection_mgr *pmp, xt_u8 flag);
qlmError cp_snapshot(pf_protection_mgr *pmp, BOOT_PAGE_V123 *header);
// Next boot-load state: BT_LOAD_DONE, BT_LOAD_CRC32_MISMATCH,
// BT_LOAD_MULTISTREAM_MISMATCH, BT_LOAD_VERSION_MISMATCH or
// BT_LOAD_VERSION_INCOMPATIBLE.
// CP_LOAD_TABLES_DAMAGED (nothing taken) when the tables behind a sound
// header do not hold.
xt_u32 cp_load(pf_protection_mgr *pmp);
#define CP_LOAD_TABLES_DAMAGED 0x100u
// The header CRC covers only the header: every count, cursor and index the
// image's tables hold is checked against the geometry before anything is
// taken from them. Null when they hold, else what is wrong.
const char *cp_image_tables_fault(pf_protection_mgr *pmp);
void save_log_data(xt_u8 dev_id);
void map_switch_wr_ver_id(xt_u8 dev_id, xt_u32 version_id);
void set_cp_ver(pf_protection_mgr *pmp, xt_u32 version);
void print_blk_add_size(pf_protection_mgr *pmp);

// Power-cycle marker register: written 0x88 after every load.
#define CP_REG_POWER_CYCLE 0x5018u
#define CP_POWER_CYCLE_MARK 0x88u
// Crash points of the writer.
#define CRASH_CP_WRITE 1280
#define CRASH_CP_WRITE_FIRST_PAGE 1296
#define CRASH_CP_WRITE_LAST_PAGE 1312
#define CRASH_CP_ERASE 1328
