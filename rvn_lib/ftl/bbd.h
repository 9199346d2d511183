// Factory bad-block tables kept in the card's SPI NOR flash, loaded into the
// bad-plane bytes `fblock` at every start of the block manager, and the two
// checksums of the block layer.
//
// The NOR area is written by the factory tool and only read here. Each part
// (meta page, footer, extended list) is stored three times; a copy is used
// only when its CRC-32 matches, otherwise the copies are voted word by word.
#pragma once

#include "block.h"

// List end marker ("####") and the value of an erased NOR word.
#define NOR_BBD_END_MARKER 0x23232323u
#define NOR_ERASED_WORD 0xFFFFFFFFu

// Meta page: three copies 0x1000 apart from the area base.
#define NOR_META_COPY_STRIDE 0x1000u
#define NOR_META_SUPER_BBD_OFF 0x080u  // bad-superblock list
#define NOR_META_SUPER_BBD_MAX 63u
#define NOR_META_BBD_OFF 0x180u        // grown-bad list
#define NOR_META_BBD_MAX 896u
#define NOR_META_CRC_OFF 0xF80u
// Footer: copies at base + 0xF000, 0xE000, 0xD000.
#define NOR_FOOTER_COPY1_OFF 0xF000u
#define NOR_FOOTER_COPY_STRIDE 0x1000u
#define NOR_FOOTER_GBB_CNT_OFF 0x008u
#define NOR_FOOTER_EXTM_OFF 0x010u
#define NOR_FOOTER_CRC_BYTES 24u
#define NOR_FOOTER_CRC_OFF 0xF80u
// Extended list: copies 0x10000 apart from `extm`.
#define NOR_EXT_COPY_STRIDE 0x10000u
#define NOR_EXT_BBD_MAX 16352u
#define NOR_EXT_CRC_OFF 0xFF80u
// A footer whose grown-bad count is above this has an extended list.
#define NOR_GBB_CNT_META_MAX 895u

// Copy-selection results.
enum { NO_VALID_COPY = 0, VALID_COPY_1 = 1, VALID_COPY_2 = 2, VALID_COPY_3 = 3 };
enum {
    NO_VALID_COPY_FOOTER = 0,
    VALID_COPY_1_FOOTER = 1,
    VALID_COPY_2_FOOTER = 2,
    VALID_COPY_3_FOOTER = 3,
    ERASED_FOOTER = 4,
};
enum { NO_VALID_COPY_EXT = 0, VALID_COPY_1_EXT = 1, VALID_COPY_2_EXT = 2, VALID_COPY_3_EXT = 3 };

// Result of the single-copy checks and of nor_footer_read when read-only NOR
// access could not be had or a read failed: the load must not go on as if
// the area held no bad blocks.
#define NOR_ACCESS_FAILED 0xFF

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial all ones, final
// inversion); 0 for len 0. crc_32bit_continue extends a running value.
xt_u32 crc_32bit(const void *message, xt_u32 len);
xt_u32 crc_32bit_continue(xt_u32 crc, const void *message, xt_u32 len);
// 8-bit check of the hash block table over len bytes; 0 for len 0.
xt_u8 crc32b(const void *message, xt_u8 len);

// Sets the bad-plane bit that one NOR bad-plane entry names (channel bits 0-7,
// chip enable 8-11, plane 12-15, LUN 16-19, superblock 20-31); entries
// outside the geometry are ignored.
void add_bbd(block_ctrl *bcp, xt_u32 block);
// Marks every plane of every die of superblock `block` bad.
void add_super_bbd(block_ctrl *bcp, xt_u32 block);

// Loads one meta-page copy whose CRC matched. NO_ERROR, or
// ERROR_DRIVER_RESOURCE_NOT_AVAILABLE when the NOR could not be read.
qlmError nor_bbd_read(block_ctrl *bcp, xt_u32 super_bbd_addr, xt_u32 bbd_addr);
// Reads gbb_cnt at gbb_cnt_addr and extm 8 bytes on: 1 when gbb_cnt is above
// 895, 0 when not, NOR_ACCESS_FAILED.
xt_u8 nor_footer_read(block_ctrl *bcp, xt_u32 gbb_cnt_addr, xt_u32 *extm);
// Loads one extended-list copy whose CRC matched.
qlmError nor_bbd_ext_read(block_ctrl *bcp, xt_u32 bbd_addr);
// 1 when the copy's stored CRC matches its entries, 0 when not,
// NOR_ACCESS_FAILED.
xt_u8 nor_bbd_crc_check_single_copy(block_ctrl *bcp, xt_u32 super_bbd_addr, xt_u32 bbd_addr, xt_u32 crc_addr);
xt_u8 nor_bbd_crc_check_single_copy_footer(block_ctrl *bcp, xt_u32 footer_addr, xt_u32 crc_addr);
xt_u8 nor_bbd_crc_check_single_copy_ext(block_ctrl *bcp, xt_u32 bbd_addr, xt_u32 crc_addr);

// Loads the factory bad planes of the NOR area at the controller's
// sn_start_addr into `fblock` (bad_bitmap only). NO_ERROR (an erased area
// means no bad blocks), ERROR_ASSERT when the footer vote fails (the FTL
// assert has run), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE when the NOR cannot
// be opened or read.
qlmError nor_bbd_load(block_ctrl *bcp);

// Sets bits of one bad-plane byte without losing a concurrent update of the
// same byte; answers the byte as it was.
static inline xt_u8 fblock_or(PHYBLOCK *pb, xt_u8 bits)
{
    return __atomic_fetch_or(&pb->byte, bits, __ATOMIC_SEQ_CST);
}
static inline xt_u8 fblock_set_bad(PHYBLOCK *pb, xt_u8 planes) { return fblock_or(pb, (xt_u8)(planes & 0xF)); }
static inline xt_u8 fblock_set_gbb(PHYBLOCK *pb, xt_u8 planes) { return fblock_or(pb, (xt_u8)((planes & 0xF) << 4)); }
// Replaces the factory nibble of a byte, keeping a concurrent grown-bad update.
static inline void fblock_store_bad(PHYBLOCK *pb, xt_u8 planes)
{
    xt_u8 old = __atomic_load_n(&pb->byte, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(&pb->byte, &old, (xt_u8)((old & 0xF0) | (planes & 0xF)), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}
static inline void fblock_clear(PHYBLOCK *pb, xt_u8 bits) { __atomic_fetch_and(&pb->byte, (xt_u8)~bits, __ATOMIC_SEQ_CST); }
// The byte as it stands: completions mark grown-bad planes while reads and
// program setups look at the same byte.
static inline xt_u8 fblock_load(const PHYBLOCK *pb) { return __atomic_load_n(&pb->byte, __ATOMIC_ACQUIRE); }
