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
// Re-adds the injected errors saved with the block state.
void restore_vu_injected_errors(xt_u32 dev_id);

// Diagnostic snapshot of the drive (driver counters, polling profile, pending
// application queues) taken when a power-fail step times out.
void rvn_snapshot_tables_pf(xt_u8 dev_id);

// Copy back of the power-fail backup area (states 16 to 31).
void bt_pf_data_check(struct pf_protection_mgr *pmp);
