// End of the power-loss start: erase of the backup superblock, the rebuild
// of the user streams' open-block queues, the data-loss report and the end
// states of the boot load (73 to 78).
#pragma once

#include "block.h"
#include "pf_protection.h"
#include "qlm_types.h"

void bt_pf_erase_backup_blk(pf_protection_mgr *pmp);   // 73
void bt_pf_erase_backup_waiting(pf_protection_mgr *pmp);  // 74
void bt_pf_cleanup_blkfifo(pf_protection_mgr *pmp);    // 75
void bt_pf_background_handle(pf_protection_mgr *pmp);  // 76

// Links superblock `sblock` into open queue `fifo_id` on an idle slot (status
// 6); the slot index, or BLK_FIFO_NONE (after an assert) when no slot is idle
// or the queue is not an open queue.
xt_u16 push_open_sblock(block_ctrl *bcp, xt_u32 fifo_id, xt_u16 sblock);
// Sorts cnt sequence numbers into ascending order.
void seq_num_sort(xt_u32 *seq, xt_u32 cnt);
