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

// Copy back of the saved groups (states 22 to 30), built with the copy back.
void bt_pf_parse_data_header(struct pf_protection_mgr *pmp);
