// The data mover: valid user data read into one of 32 move slots and
// written again as host writes on the hot stream. The driver's parallel map
// walk (qlm_scan_l2p) hands every map entry to a per-entry function of its
// user, which books a slot and reads the entry's data into it; a
// write-submission thread writes every slot whose reads have all completed;
// the driver completes the write (blk_ftl_cmpl_write: the new locations are
// in the map) before the slot is free again. One engine lives for one move
// run.
//
// A slot whose data did not read is never written, and a write that failed
// is counted: the run's user keeps the source of either.
#pragma once

#include "qlm_blk_ftl.h"
#include "qlm_blk_ftl_io.h"

#define DM_SLOTS 32u
#define DM_SLOT_LBAS 65u
// How long a booking or an idle write thread with reads pending may wait
// (us) before the engine gives up on the card.
#define DM_WAIT_US 30000000ull

// Map-walk operations of the driver's qlm_scan_l2p.
#define RESET_NON_COVER_RANGE 2u
#define FLEX_SYS_PF_RECOVERY 5u
#define DST_GC_MOVE_DATA 6u
#define DST_MIGR_MOVE_DATA 7u

enum dst_gc_slot_state { SLOT_FREE = 0, SLOT_BOOKED = 1, SLOT_READ_PEND = 2, SLOT_WRITE_PEND = 3 };

struct data_move_mgr;
struct disaster_recovery_mgr;

typedef struct data_move_slot {
    xt_u32 idx;
    void *buff[DM_SLOT_LBAS + 1];      // the page list: one page per LBA, the last repeated
    void *token;                        // the driver's token for the page list
    xt_u32 state;                       // dst_gc_slot_state, under slot_lock
    xt_u64 lba;
    xt_u32 len;
    xt_u64 pbas[DM_SLOT_LBAS];
    xt_u32 is_seq;
    xt_u64 zero_mask;                   // LBAs written as zeros (no data of their own)
    struct data_move_mgr *dm;
    qlm_atomic_t ost_cmd;               // reads in flight
    qlm_atomic_t read_err;              // a read of this move failed
    void *buff_pool[DM_SLOT_LBAS];      // 4 KiB pages owned for the engine's life
    blk_ftl_io_ctx rd_io[DM_SLOT_LBAS];
    xt_u8 rd_run[DM_SLOT_LBAS][sizeof(mentry) + DM_SLOT_LBAS];
    // The write: its callback record (starts with the device layer's write
    // context), its request and its one-segment LBA list.
    blk_ftl_callback_elem wr_elem;
    blk_ftl_io_ctx wr_io;
    lba_ctx wr_lctx;
    qlm_lba_list wr_list;
} data_move_slot;

typedef struct data_move_mgr {
    qlm_mul_drv *drive;
    struct disaster_recovery_mgr *dst_rcvy_mgr;
    data_move_slot slots[DM_SLOTS];
    qlm_spinlock_t slot_lock;
    qlm_wait_queue_head_t slot_wait;    // a slot became free
    qlm_wait_queue_head_t write_wait;   // a slot's reads completed, or the scan ended
    qlm_wait_queue_head_t done_wait;    // the write thread ended
    qlm_blk_ftl_thread thrd;
    qlm_atomic_t read_submit_done;
    qlm_atomic_t data_move_done;
    qlm_atomic_t free_slot_cnt;
    qlm_atomic64_t move_4k_cnt;
    qlm_atomic_t read_fail_cnt;         // moves not written because a read failed
    qlm_atomic_t write_fail_cnt;        // moves whose write failed
    qlm_atomic_t failed;                // the engine gave up (card gone, hang)
    xt_u64 debug_time[3];               // us: scan, wait for the writes, whole run
    xt_u32 debug_cnt[2];                // reads submitted, writes submitted
    xt_u8 is_dst_gc_blk[3002];          // 1: the block is being emptied
} data_move_mgr;

data_move_mgr *init_data_move_mgr(struct disaster_recovery_mgr *mgr, qlm_mul_drv *drive);
void free_data_move_mgr(data_move_mgr *dm);
// Index of a booked slot, or all ones (the drive stops, or no slot came
// free in time).
xt_u32 book_dm_slot(data_move_mgr *dm);
// Gives a booked slot back unused.
void unbook_dm_slot(data_move_mgr *dm, xt_u32 idx);
// Reads `count` LBAs from `lba` into slot `idx`: entries[i] is LBA i's map
// entry (all ones: no data, its page stays zeroed); with `is_seq` the
// entries are one run whose compressed lengths are `clens` (count - 1 of
// them) and go in one read. Bit i of `zero_mask`: LBA i has no data of its
// own (a trimmed LBA of a run) and is written as zeros. 0 or ERROR_ASSERT.
qlmError submit_user_data_read(data_move_mgr *dm, xt_u32 idx, xt_u64 lba, xt_u32 count, const xt_u64 *entries,
                               xt_u32 is_seq, const xt_u8 *clens, xt_u64 zero_mask);
int submit_write_thrd(void *arg);
qlmError submit_user_data_write(data_move_mgr *dm, data_move_slot *slot);
qlmError dm_read_cb(qlmError status, void *slot, xt_u32 idx);
qlmError dm_write_cb(qlmError status, void *elem, xt_u32 idx);
void dump_dm_mgr(data_move_mgr *dm);
// One move run: the engine's write thread, the driver's walk with `op`,
// then the wait until every slot is free again. 0, or ERROR_DEVICE_GONE /
// ERROR_ASSERT when the engine gave up.
qlmError dm_run(data_move_mgr *dm, xt_u32 op);

// The driver's parallel walk over every map entry (implemented by the
// driver): calls the per-entry function of `op` and returns when every
// call returned. 0, or the first failure a call answered.
qlmError qlm_scan_l2p(qlm_mul_drv *drive, xt_u32 op, struct disaster_recovery_mgr *mgr);

// Per-entry functions of the walk (disaster_recovery.cpp): the GC move of
// a radix map's entry, and the migration of a flex map's group `idx` of
// primary page `page` (`leaf`: the zone's routing).
qlmError dst_rcvy_gc_move_flat(struct disaster_recovery_mgr *mgr, xt_u64 lba, mentry entry);
qlmError dst_rcvy_migration_move(struct disaster_recovery_mgr *mgr, struct qlm_mpage **leaf, struct qlm_mpage *page,
                                 xt_u32 idx);
// The GC move of group `idx` of a flex map's primary page `page`: the
// whole group, when any of its blocks' data is in a block being emptied.
qlmError dst_rcvy_gc_move_flex(struct disaster_recovery_mgr *mgr, struct qlm_mpage **leaf, struct qlm_mpage *page,
                               xt_u32 idx);
