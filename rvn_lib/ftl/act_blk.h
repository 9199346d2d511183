// The active-block list: 30 slots of open superblocks linked into eight
// queues (three free queues, four open queues, the unused slots), the hand-out
// of a superblock to a write stream, and the closing and deallocation of
// finished superblocks.
//
// Every queue operation runs under the block controller's blk_fifo_lock. A
// slot's fields are written outside the lock by the thread that owns it: the
// allocator while it opens the slot, the buffer-to-NAND manager while it is
// active, the closer once it is finished.
#pragma once

#include "block.h"

// Crash test points of the hand-out (armed through the controller's crash_loc).
#define CRASH_GET_SBLOCK_POP_OPEN 1792          // a slot taken from an open queue
#define CRASH_GET_SBLOCK_UPDATE_ACT_BLK 1793    // the continued slot refreshed
#define CRASH_GET_SBLOCK_POP_FREE 1794          // a slot taken from a free queue
#define CRASH_GET_SBLOCK_SKIP_MAP 1795          // skip maps built, sizes cleared
#define CRASH_GET_SBLOCK_SET_BLOCK_STATUS 1796  // the fresh superblock opened

// Builds the empty list (format) or re-binds a loaded one (after a checkpoint load).
void init_blk_fifo(block_ctrl *bcp);
void reload_blk_fifo(block_ctrl *bcp);

// Queue links; the caller holds blk_fifo_lock. Pop answers BLK_FIFO_NONE for
// an empty queue.
void blk_que_append(qlm_blk_fifo *bf, xt_u16 q, xt_u16 slot);
xt_u16 blk_que_pop(qlm_blk_fifo *bf, xt_u16 q);
// The same append, taking blk_fifo_lock itself.
void blk_que_append_locked(block_ctrl *bcp, xt_u16 q, xt_u16 slot);
// Slots other than `keep` that still name superblock blk_id stop naming it
// and go back to the unused slots (unlinked first from any other queue), so
// that a superblock handed a new slot leaves none behind; the caller holds
// blk_fifo_lock.
void blk_slots_forget(qlm_blk_fifo *bf, xt_u16 keep, xt_u16 blk_id);
// Number of slots whose status is st.
xt_u32 blk_slot_count(const block_ctrl *bcp, xt_u8 st);

// Puts an erased superblock into free queue fifo_id (0, 1 or 2) on an unused slot.
void push_erase_sblock(block_ctrl *bcp, xt_u32 fifo_id, xt_u16 blk_id);
// Hands a superblock to stream 0, 1, 2 or 6: the slot index, BLK_FIFO_NONE when none.
xt_u16 get_sblock(block_ctrl *bcp, xt_u8 stream);
// Opens superblock blk_id in slot id for stream.
void set_block_status(block_ctrl *bcp, xt_u16 id, xt_u16 blk_id, xt_u8 stream);
// Refreshes a continued slot from the superblock's committed length.
void update_act_blk(block_ctrl *bcp, xt_u16 idx);
// Detaches a slot from the buffer-to-NAND manager's per-stream lists.
void release_act_blk(block_ctrl *bcp, xt_u16 id);
// First address at or after sw_pba in its superblock that can hold data; all
// ones when there is none.
xt_u64 valid_data_pba(block_ctrl *bcp, xt_u64 sw_pba);
// Block-FTL interface: slots (and their superblocks) sealed after a power
// failure become active again once the block FTL's rebuild is done.
void rvn_reset_sealed_user_block_status(xt_u8 dev_id);

// Closes every finished slot whose programs have all completed.
void close_sealed_sblock(block_ctrl *bcp);
// Marks superblock blk_id deallocated (a recycle candidate). With stat_flag
// only finished superblocks are taken and CMD_PENDING asks the caller to
// repeat the request; ERROR_INVALID_MID for a superblock outside the table.
qlmError deallocate_blk(block_ctrl *bcp, xt_u32 blk_id, xt_u8 stat_flag);
