// The power-fail replay of a flex map, group by group: the blocks of one
// group that a map log names in a row, each chunk right after the one
// before, are decided together and, when every one of them is to be
// applied, installed as one run. The group stays whole in its primary entry
// (installed block by block it would be split into extended entries first
// and merged back after, needing extended pages the pool may not have).
// Any other block is decided and installed alone.
#pragma once

#include "qlm_blk_ftl.h"

// The group pending in one replay (one block at a time).
typedef struct flex_pf_group {
    xt_u64 pend_lba;      // first LBA of the pending group; all ones when none
    xt_u32 pend_cnt;      // blocks collected from it on
    mentry pend[8];
    xt_u32 seq, stream;   // the block the entries come from
    xt_u64 applied, skipped;
} flex_pf_group;

// An empty group for the entries of the block of open sequence `seq` on
// `stream` (the counts start at 0).
void flex_pf_group_init(flex_pf_group *group, xt_u32 seq, xt_u32 stream);
// One (LBA, entry) of the block, in its map log's order. 0, or the
// update's failure.
qlmError flex_pf_update_l2p(qlm_mul_drv *drive, flex_pf_group *group, xt_u64 lba, mentry e);
// Decides and installs the pending blocks one by one and empties the group
// (at the end of a block, or when the next entry does not continue it).
qlmError flex_issue_pending_update(qlm_mul_drv *drive, flex_pf_group *group);
