// Bad planes after the first format: grown bad planes reported by failed
// reads, programs and erases (gbb_bitmap), their fold into the used-plane map
// (bad_bitmap), the queries of the vendor commands, the retirement checks of
// the free system and the hash block table that records why and when each
// plane went bad.
#pragma once

#include "block.h"

// Reasons of the NAND qualification pages; a hash entry keeps status - 6.
enum nand_qual_st {
    ST_HOT = 0,
    ST_CLD = 1,
    ST_SYS = 2,
    ST_GAC = 3,
    ST_ERS = 4,
    ST_VIR = 5,
    ST_FMB_BAD = 6,
    ST_EPV_BAD = 7,
    ST_PPV_BAD = 8,
    ST_RPV_BAD = 9,
};
#define HASH_BLK_SLOTS 65536u
#define HASH_BLK_EMPTY_POH 0x7FFF
// op_code of qual_set_gbb_status used by the factory scans.
#define QUAL_OP_FACTORY 0xFF

// ---- Hash block table ----------------------------------------------------

// Writes the empty record into every slot (full reset of the block manager).
void hash_blk_init_empty(block_ctrl *bcp);
// Key of plane `plane` of the die of pba (pba remapped to its physical
// superblock and die first).
xt_u32 hash_blk_key(const block_ctrl *bcp, xt_u64 pba, xt_u32 plane);
// Key of plane `plane` of physical die position `die` of hardware block `block`.
xt_u32 hash_blk_key_phys(const block_ctrl *bcp, xt_u32 block, xt_u32 die, xt_u32 plane);
// Stores an entry (status is the 2-bit reason, nand_qual_st - 6); a plane
// already recorded keeps its first record; a full table drops the entry.
void hash_blk_store(block_ctrl *bcp, xt_u32 key, xt_u8 status, xt_u16 poh, xt_u16 pec, xt_u8 inject_flag);
void hash_blk_store_uti(block_ctrl *bcp, xt_u32 key, xt_u8 status, xt_u16 poh, xt_u16 pec, xt_u8 inject_flag,
                        xt_u32 slot);
HASH_BLK_ENTRY *hash_blk_retrieve(block_ctrl *bcp, xt_u32 key);
// Records the planes of bad_pl_map (bit n = plane n) of the PBA's die with the
// reason of op_code (0x02 read, 0x01 / 0xF5 program, 0xF0 erase, other:
// factory marked).
void qual_set_gbb_status(block_ctrl *bcp, xt_u64 pba, xt_u8 op_code, xt_u8 bad_pl_map, xt_u8 inject_flag);
void reset_hash_blk(block_ctrl *bcp);
xt_u32 obtain_bad_blk_num(block_ctrl *bcp, xt_u32 status);
// Removes the bad planes that a test command injected.
void clear_injected_bb(block_ctrl *bcp);
// Test command: re-marks a recorded key as an injected read failure and
// applies it as a NOR bad-plane entry. ERROR_UNKNOWN for a key without entry.
qlmError mark_bb(xt_u8 dev_id, xt_u32 key);

// ---- Grown bad planes ----------------------------------------------------

// 1 when bad_pl_map names a plane of the PBA's die that is neither factory
// nor grown bad yet.
xt_u32 is_new_gbb(block_ctrl *bcp, xt_u64 pba, xt_u8 bad_pl_map);
// Records grown bad planes; requests a checkpoint once the boot load has
// finished.
void set_gbb_bitmap(block_ctrl *bcp, xt_u64 pba, xt_u8 bad_pl_map, xt_u8 force_chkpt);
// Folds a plane map into bad_bitmap and counts the new planes in total_badpl.
void update_Badmap(block_ctrl *bcp, xt_u64 pba, xt_u8 bp_bit_map);

// ---- Vendor queries (drive index first) -----------------------------------

// Marks the plane of pba grown bad (type 1) or bad (type 0); answers pba.
// *status: ERROR_UNKNOWN out of range, ERROR_INVALID_PARAM for another type.
xt_u64 vu_mark_bb(xt_u8 dev_id, xt_u64 pba, xt_u32 type, qlmError *status);
// 0 good, 1 factory bad (or out of range: *status ERROR_UNKNOWN), 2 grown bad.
xt_u8 check_pba_is_bb(xt_u8 dev_id, xt_u64 pba, qlmError *status);
xt_u8 get_data_type_of_user_data(xt_u8 dev_id, xt_u64 pba, qlmError *status);
// Lists the factory bad planes of the PBA's superblock: element 0 the count,
// then at most GBB_SBLOCK_TABLE_MAX plane PBAs (the caller's 4,096 bytes).
#define GBB_SBLOCK_TABLE_MAX 511u
xt_u32 get_bad_block_of_sblock(xt_u8 dev_id, xt_u64 pba, xt_u64 *table);
// Bad planes above which a superblock is retired.
xt_u32 get_retired_bb_threshold_of_sblock(xt_u8 dev_id);
xt_u32 retired_bb_threshold(const block_ctrl *bcp);

// ---- Retirement checks of the free system after an erase -----------------

xt_u8 skip_remap_check(block_ctrl *bcp, xt_u32 blk);
xt_u8 skip_switch_bad_paritystripe(block_ctrl *bcp, xt_u32 free_sblock);
void skip_issue_remap_erase(block_ctrl *bcp, xt_u32 sblock);

// Replaces the physical block of the PBA's superblock by a donor of its
// die: the donor's PBA (block and die), or ERROR_ASSERT after the assert when
// the die's bad list is full or it has no donor left.
xt_u64 add_gbb(block_ctrl *bcp, xt_u64 pba);

// Number of planes below num_hw_pl set in a plane map.
xt_u32 count_planes(const block_ctrl *bcp, xt_u8 map);
