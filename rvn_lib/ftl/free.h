// The free system: turns superblocks without valid data (never used, emptied
// by the recycler, the wear-levelling hot block) into erased superblocks in
// the free queues of the active-block list, erasing them die index by die
// index, and sets the write-throttle level from the spare superblocks.
//
// It has no thread: free_system is one step of the scheduler's pass, and the
// erase completions only count erase_pending_count down.
#pragma once

#include "block.h"

struct rvn_scheduler_s;

enum {
    FS_IDLE = 0,
    FS_BEGIN = 1,
    FS_GET_BLOCK = 2,
    FS_ERASE_BLOCK = 3,
    FS_ERASE_BLOCK_WAITING = 4,
    FS_SKIPMAP_BLOCK_CHECKING = 5,
    FS_ERASE_BLOCK_COMPLETE = 6,
};

// Which free queue needs a superblock.
enum { FREE_BLK_FIFO_FULL = 0, FREE_SLC_BLK_SPARE = 1, FREE_NM_BLK_SPARE = 2, FREE_WL_BLK_SPARE = 3 };

// Erase commands go to hardware queue 3 with this length field.
#define RVN_ERASE_QID 3
#define RVN_ERASE_LENGTH 7
#define RVN_ERASE_OPCODE 0xF0

// One erase command as the flash command engine puts it into a slot of
// hardware queue 3: opcode 0xF0, `bd_pl_mask` in the extended control word,
// the hardware address and the SLC bit in the address word, length 7, the
// caller's purpose `cp` and the software address in the control part.
typedef struct blk_erase_cmd {
    xt_u64 sw_pba;
    xt_u64 hw_pba;       // 40 bits
    xt_u8 bd_pl_mask;    // bad planes of the die
    xt_u8 slc;
    xt_u8 cp;            // 0 counts in erase_pending_count
    xt_u16 length;
} blk_erase_cmd;

// Result of handing an erase to the flash command engine.
enum { ERASE_SUBMITTED = 0, ERASE_NO_SLOT = 1, ERASE_REFUSED = 2 };
// Takes a command slot of queue 3, fills it from cmd and submits it under the
// queue's app_submit_lock. ERASE_NO_SLOT: no slot was free; ERASE_REFUSED:
// the driver refused the command and its slot has been released.
typedef xt_u8 (*blk_erase_submit_fn)(struct rvn_controller *ccp, const blk_erase_cmd *cmd);
// The flash command engine's erase submission.
xt_u8 fm_submit_erase(struct rvn_controller *ccp, const blk_erase_cmd *cmd);
// 1 when hardware queue 3 has a free command slot.
xt_u8 fm_erase_slot_free(struct rvn_controller *ccp);

void init_free_system(block_ctrl *bcp);
void start_free_system(block_ctrl *bcp);
void free_system(block_ctrl *bcp);
xt_u8 should_run_free(block_ctrl *bcp);
xt_u8 get_free_system_state(block_ctrl *bcp);
void set_free_system_state(block_ctrl *bcp, xt_u8 st);
xt_u8 get_blk_fifos_status(block_ctrl *bcp);
xt_u8 free_blks_full(block_ctrl *bcp);

// Erases die index `die` of superblock sblock on every die group and channel;
// answers the commands submitted. cp 0 counts them in erase_pending_count;
// cp 1 (checkpoint ring) does not and, on a card of two dies per channel,
// erases only half of the die groups. Whether an erase was refused is left
// in bcp->erase_refused for the drive's own erasers (free system, secure
// erase, format, checkpoint, start), which run one at a time.
xt_u32 erase_block(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode);
// The same for an eraser outside the drive's threads (a vendor command): the
// refusal goes to *refused only, so that it never overwrites the mark the
// free system is about to read for its own erase.
xt_u32 erase_block_to(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode, xt_u8 *refused);
// As erase_block, on the block entities from `ent_lo` up to (not including)
// `ent_hi` of the die only.
xt_u32 erase_block_entities(block_ctrl *bcp, xt_u16 sblock, xt_u16 die, xt_u16 cp, xt_u8 slc_mode, xt_u32 ent_lo,
                            xt_u32 ent_hi);
xt_u8 slc_mode_erase(block_ctrl *bcp, xt_u16 sblock);
void push_erase_block_to_freefifo(block_ctrl *bcp);
void update_write_throttle(struct rvn_scheduler_s *sch);
// Records the end-of-recycle and end-of-free marks with the checkpoint snapshot.
void next_cp_block(block_ctrl *bcp);
void update_eof_blk(block_ctrl *bcp);

// Superblocks without valid data keep their pages programmed until the free
// system erases them for reuse, which may be long after (never-used
// superblocks go first). Once a checkpoint that holds such a superblock as
// garbage is on the flash, no start reads its data again, and the card is
// told so (qlmv_release_block): it may give the room back before the erase.
// sblk_note_garbage runs with the checkpoint's snapshot of the table,
// sblk_release_garbage when that checkpoint is written; an erase of a
// superblock clears its state.
enum sblk_release_state { SBLK_KEPT = 0, SBLK_GARBAGE_NOTED = 1, SBLK_RELEASED = 2 };
void sblk_note_garbage(block_ctrl *bcp);
// Superblocks released by this call.
xt_u32 sblk_release_garbage(block_ctrl *bcp);

// Free-queue capacity of queue q (0, 1 or 2).
xt_u32 free_fifo_limit(const block_ctrl *bcp, xt_u32 q);

