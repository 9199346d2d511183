// First format of a card without a checkpoint: a polled state machine that
// the scheduler steps once per pass. It scans the factory bad planes, builds
// the reserve-block remap (the superblocks with the most bad planes become
// per-die donor blocks), erases the system superblocks 0 and 1, starts the
// free system and writes the first checkpoint.
#pragma once

#include "block.h"

// mf_init_state values.
enum {
    MF_BBD_IDLE = 0,
    MF_BBD_INIT = 1,
    MF_BBD_READ_MARKER = 2,
    MF_BBD_CHECK_MARKER = 3,
    MF_BBD_MODE_TRANS = 4,
    MF_BBD_READ_OTP = 5,
    MF_BBD_CHECK_OTP = 6,
    MF_BBD_COMP = 7,
    MF_BBD_REMAP = 8,
    MF_CARD_IS_FORMATED = 9,
    MF_WAIT_SINGLE_ERASE = 10,
    MF_WAIT_BLK0_ERASE = 11,
    MF_START_FREE_SYS = 12,
    MF_FREE_BLOCK = 13,
    MF_FIRST_CP = 14,
    MF_FINISHED = 15,
    MF_STATE_COUNT = 16,
};

// Reserve-list entry statuses.
enum { RB_UNUSED = 0, RB_DONOR = 1, RB_BAD_BLOCK = 2, RB_GROWN_DEFECT = 3, RB_SYSTEM = 4 };
#define RSV_LIST_ENTRIES 256u
// Donor tail after the remap table is built (the donors lie above it).
#define RSV_DONOR_TAIL_BUILT 255u
// Superblocks at most taken out of use as donors.
#define MF_MAX_DONOR_SBLOCKS 256u

void set_mf_state(block_ctrl *bcp, xt_u8 st);
xt_u8 get_mf_state(block_ctrl *bcp);
// One step of the first format.
void mf_init_task(block_ctrl *bcp);

// Builds the remap row and the reserve lists from the factory bad planes;
// ERROR_ASSERT when a reserve list overflows.
qlmError create_remap_table(block_ctrl *bcp);
// Appends one die-block to a die's reserve list: at the bad end (bad_flag
// non-zero, RB_BAD_BLOCK) or the donor end (RB_DONOR).
qlmError update_rsvblk_list(block_ctrl *bcp, xt_u32 block, xt_u32 entity, xt_u8 skip_map, xt_u8 bad_flag);
// Re-indexes the bad-plane bytes by logical superblock and die.
void remap_bad_bitmap(block_ctrl *bcp);
// Recounts total_badpl and mf_real_bbd from the present tables.
void rescan_mfbb_cnt(block_ctrl *bcp);
void print_rblock_list(block_ctrl *bcp);
// 1 when the scans of a first format must be skipped (a clean start of a
// card whose checkpoint was written or loaded).
xt_u8 mf_skip_scan(const block_ctrl *bcp);
