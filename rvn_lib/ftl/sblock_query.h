// Superblock queries and settings: single facts of one superblock that the
// block FTL, the driver and the other subsystems read and change, the counts
// of free and retired superblocks, the card capacity and the erase-retention
// test trigger. The block FTL's entry points are declared in rvn_api.h.
#pragma once

#include "block.h"
#include "rvn_api.h"

// Counts the free (status 0, 1, 7, 10, 13) and retired (19) superblocks from
// 2 up into total_free_blk and total_retired_blk.
void total_retired_blk(block_ctrl *bcp);
// Sum of the bad ends of every die's reserve list.
xt_u32 get_bad_block_num(block_ctrl *bcp);
// Computes and logs the usable card capacity (card_capacity, 4 KiB units).
void print_capacity(block_ctrl *bcp);
// The capacity figure print_capacity logs: units x 4 / 10^6 x 128 / 125.
xt_u64 capacity_gbytes(xt_u64 units_4k);
