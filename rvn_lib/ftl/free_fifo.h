// Free-queue reconciliation after a checkpoint load: the active-block list's
// free queues, the recycle FIFO and the superblock table are brought in line
// where an operation of two steps was cut between them; the start-up sanity
// check of the free queues.
#pragma once

#include "block.h"
#include "pf_protection.h"
#include "qlm_types.h"

// Free queues of the active-block list.
enum { FREE_Q_TLC = 0, FREE_Q_SLC = 1, FREE_Q_WL = 2, FREE_Q_COUNT = 3 };
#define BLK_LL_END 0xFFFF

// Removes the head of queue q: its slot index, or BLK_LL_END when the queue
// is empty or q is not a queue of the list (nothing changes then).
xt_u16 ll_pop(qlm_blk_ll *ll, xt_u16 q);
// 1 when a slot holding the superblock is in free queue 0, 1 or 2.
xt_u8 free_fifo_search(pf_protection_mgr *pmp, xt_u32 sblock);
void free_fifo_sync(pf_protection_mgr *pmp);
void checkpoint_cleanup(pf_protection_mgr *pmp);
void free_block_sanity_check(pf_protection_mgr *pmp);
// Background step: moves the head of the missing-free FIFO into its free
// queue when that queue has room; one superblock per call.
void check_missing_free_fifo(pf_protection_mgr *pmp);
// Capacity of free queue q.
xt_u32 free_fifo_capacity(const struct rvn_controller *ccp, xt_u32 q);
