// Read scrub: one raw 4 KiB read of a user superblock per step, paced so that
// a walk over every superblock and unit index of one page fits a window of
// 120 s (80 s on NAND type 5). The read completion judges each scrub read
// and asks for a data move when the page has grown weak; this component only
// paces, walks, issues and counts.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"

struct block_ctrl;
struct VU_RS_ITEM_INFO;
struct _read_scrub_time_info;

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
// Completion of a scrub read (context = its command slot).
qlmError read_scrub_callback(qlmError status, void *context, xt_u32 dev_id);
// Frees the scrub buffer and the test-mode tables; the drive's close calls it.
void read_scrub_release(struct block_ctrl *bcp);
// Starts the walk again at superblock 0, unit 0.
void rvn_reset_read_scrub(xt_u8 dev_id);
void enable_fast_read_scrub_mode(xt_u8 dev_id, xt_u8 enable);

// Test mode. Page and record of a PBA's record in a table of item_size
// records per (superblock, page, die position).
void get_read_scrub_buff(struct block_ctrl *bcp, xt_u64 sw_pba, xt_u32 *buff_idx, xt_u32 *buff_off,
                         xt_u32 item_size);
// The unit the walk would read next in one superblock (READ_SCRUB_NO_READ
// when none) and the unit position added to it.
void get_next_read_scrub_pba(struct block_ctrl *bcp, xt_u32 block, xt_u64 *pba, xt_u32 *offset);
// On (not 0): the read-count and info tables are set up and counted; off
// waits until no scrub read is in flight and frees them.
qlmError rvn_vu_set_scrub_read_mode(xt_u8 dev_id, xt_u32 scrub_test_mode);
// Page buf_id of the read-count table; page 0 comes behind two words (records
// per superblock, records counted), 4,104 bytes in all.
qlmError vu_get_scrub_rc_table(xt_u8 dev_id, xt_u32 buf_id, xt_u64 *data_buf, xt_u32 *total_nr_pages);
qlmError vu_get_scrub_cur_info(xt_u8 dev_id, struct VU_RS_ITEM_INFO *rs_info);
qlmError vu_get_scrub_next_info(xt_u8 dev_id, xt_u32 block, struct VU_RS_ITEM_INFO *rs_info);
void get_read_scrub_time(xt_u8 dev_id, struct _read_scrub_time_info *read_scrub_time_in);
// Completed scrub reads of the PBA's page and die; 0xFFFFFFFF with the test mode off.
xt_u32 get_read_scrub_status(xt_u8 dev_id, xt_u64 sw_pba);
