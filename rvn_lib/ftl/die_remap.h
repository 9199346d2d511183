// Per-superblock channel and die permutations, the bad-plane reorder that
// follows a new die permutation, and the block table of the fast-cycle test
// mode.
#pragma once

#include "block.h"

// Channel maps of every superblock row and, on NAND types 1, 2, 3 and 5, die maps.
void rand_map(block_ctrl *bcp);
// New die permutation of one superblock (identity for superblocks 0 and 1).
void create_die_remap(block_ctrl *bcp, xt_u16 sblock);
// Moves the superblock's bad-plane nibbles along its die permutation.
void fblock_remap(block_ctrl *bcp, xt_u16 sblock);
// Fills fast_cycle_remap for the zone in fast_cycle_mode: 0 filled, 1 mode off
// or zone above 9.
xt_u8 init_fast_cycle_remap_pool(block_ctrl *bcp);
// 1 when block is one of the first 40 blocks of the fast-cycle table.
xt_u8 is_fast_cycle_block(const block_ctrl *bcp, xt_u16 block);
// Hands the die-blocks of a retired superblock back to the reserve lists:
// fully bad ones to the die's bad end, the others as donors with their bad
// planes; total_badpl drops by the planes handed back. ERROR_ASSERT when a
// reserve list is full (total_badpl is then left as it was).
qlmError skip_detach_gbb(block_ctrl *bcp, xt_u32 sblock);
