// Read scrub: one raw 4 KiB read of a user superblock per step, paced so that
// a walk over every superblock and unit index of one page fits a window of
// 120 s (80 s on NAND type 5). The read completion judges each scrub read
// and asks for a data move when the page has grown weak; this component only
// paces, walks, issues and counts.
#pragma once

#include "qlm_types.h"

struct block_ctrl;

// Walk answer of a step without a read.
#define READ_SCRUB_NO_READ 0xFFFFFFFFFULL
// Read-buffer length factors above this do not fit the scrub buffer.
#define READ_SCRUB_MAX_LEN 255

// Sets the pace and (re)allocates the scrub buffer.
void reset_read_scrub(struct block_ctrl *bcp);
// One scrub step of the scheduler's housekeeping.
void read_scrub(struct block_ctrl *bcp);
// Moves the walk on; the unit PBA to read, or READ_SCRUB_NO_READ.
xt_u64 advance_read_scrub(struct block_ctrl *bcp);
// Completion of a scrub read (context = the drive's block manager).
qlmError read_scrub_callback(qlmError status, void *context, xt_u32 dev_id);
// Frees the scrub buffer; the drive's close calls it.
void read_scrub_release(struct block_ctrl *bcp);
// Starts the walk again at superblock 0, unit 0.
void rvn_reset_read_scrub(xt_u8 dev_id);
void enable_fast_read_scrub_mode(xt_u8 dev_id, xt_u8 enable);

// Write units (one die's page each, over the dies with a good plane; the
// parity die of each group only with user_data_flag 1) of a superblock that
// lie before its append point; every unit once the superblock is sealed.
xt_u32 rvn_num_valid_b2n(xt_u8 drive, xt_u32 sblock, xt_u32 user_data_flag);
