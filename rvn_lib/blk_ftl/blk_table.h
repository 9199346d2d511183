// Start-up block table: at every start the device layer's list of used super
// blocks becomes the block FTL's run-time super-block table. Sealed blocks
// get their footer (user) or last summary page (system) read back, which
// restores their open sequence numbers and counters; open user blocks that
// hold data are queued for the open-block scan.
#pragma once

#include "qlm_blk_ftl.h"

// Called once per start by the system-tables step, after the tables are
// loaded and before the map context is built. 0, or ERROR_ASSERT when the
// sequence recovery of the power-fail path fails.
qlmError fm_rebuild_gmem_id_table(qlm_mul_drv *drive);
qlmError prepare_open_block(qlm_mul_drv *drive, xt_u32 sblock);
qlmError prepare_sealed_block(qlm_mul_drv *drive, xt_u32 sblock);
// Submits the read of a sealed block's last page into its footer record.
qlmError rebuild_footer(qlm_mul_drv *drive, xt_u32 sbid);
// Submits the read of one 4 KiB unit of a block of `stream` at `pba`.
qlmError read_footer(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 stream, mentry *pba, void *buff, rvn_callback_t cb,
                     void *cb_param);
void reset_blk_stream(qlm_mul_drv *drive);
// Power-fail path: the sequence numbers of open user blocks the last saved
// table did not hold, from the footers read (ERROR_ASSERT when that fails).
qlmError fm_recover_open_seq(qlm_mul_drv *drive, const rvn_blk_tb *rows, xt_u32 nrows);
// Ends the open-block scan: a user stream the scan reported nothing for is
// told it has no map log, so its block programs again.
void wait_for_open_user_data_scanng(qlm_mul_drv *drive);
// Moves the open user blocks the table queued to the open-block scan.
qlmError fm_queue_open_blocks_for_scan(qlm_mul_drv *drive);
