// The superblock listing the block FTL rebuilds its table from, the free
// superblock count, the remaining capacity of a superblock and the map
// manager's entry points that answer without doing work.
#pragma once

#include "block.h"

struct map_mgr;

void get_free_sblock_num(struct map_mgr *mm);
// Superblocks from 2 up that are free, erased or not yet (the count the map
// manager keeps above its floor of three).
xt_u32 count_free_sblocks(const block_ctrl *bcp);
xt_u32 sblock_remaining_cap(xt_u8 dev_id, mentry entry);
qlmError rvn_get_stats(xt_u8 dev_id, xt_u32 mem_id, rvn_stats *stat);
qlmError get_stats(xt_u32 mem_id, rvn_stats *stat);
qlmError set_attributes(xt_u32 mem_id, rvn_attr *attr);
qlmError rvn_get_parity_sizes(xt_u8 dev_id, xt_u32 mem_id, xt_u32 *parity_sizes);
void rvn_del_all_data(xt_u8 dev_id, xt_u32 option);
xt_u32 bit_count(xt_u32 n);
xt_u32 parity_pba_check(struct map_mgr *mm, xt_u64 lspba);
xt_u32 end_of_group(struct map_mgr *mm, xt_u64 pba);
