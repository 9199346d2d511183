// Services of the power-fail write path, the block manager and the later
// phases of the boot load that the boot load calls, declared here until
// their components land.
#pragma once

#include "qlm.h"
#include "qlm_types.h"

struct pf_protection_mgr;
struct block_ctrl;

// Sequence ids for the active-block slots of streams 0-5 that have none,
// above the largest one found; the block manager's seq_num follows them.
void scan_act_blk_seq(struct block_ctrl *bcp);
// Position, among the good 4 KiB positions of its die, of the unit
// commit_len data units after start.
xt_u8 pf_delta_length(const struct block_ctrl *bcp, xt_u64 start, xt_u32 commit_len);
// Rebuilds the skip maps of a superblock and binds it to `stream` with its
// usable size.
void pf_create_skip_maps(struct block_ctrl *bcp, xt_u32 sblock, xt_u8 stream);


// The open-block scan (42 on).
void bt_pf_scan(struct pf_protection_mgr *pmp);
