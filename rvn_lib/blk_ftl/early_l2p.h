// The early-acknowledge table: the newest known location of the first six
// and the last six logical blocks of the capacity. Every footer the metadata
// flusher writes carries a copy; after a power failure the newest sealed
// footer restores the table and the open-block scan brings it up to date, so
// those blocks can be answered before the whole map is back. Any doubt about
// the copy's freshness switches early acknowledge off for that start.
#pragma once

#include "blk_meta.h"
#include "qlm_blk_ftl.h"

#define EARLY_L2P_ENTRIES FOOTER_EARLY_ENTRIES
#define EARLY_L2P_EDGE 6u       // blocks kept at each end of the capacity
#define EARLY_ACK_LBA 0
#define NOT_EARLY_ACK_LBA 1

typedef struct early_l2p_t {
    early_l2p_entry e[EARLY_L2P_ENTRIES];
    qlm_spinlock_t early_l2p_lock;
    // 1 once this start cannot trust the table; never cleared during a start.
    xt_u32 disable_pf_early_ack;
} early_l2p_t;

// Allocates the table for `capacity` 4 KiB blocks (entries 0-5: LBAs 0-5,
// 6-11: capacity-1 down to capacity-6, 12-15 unused), every location none.
void alloc_early_l2p(qlm_mul_drv *drive, xt_u64 capacity);
void free_early_l2p(qlm_mul_drv *drive);
// EARLY_ACK_LBA and the entry's location when one entry holds `lba`, else
// NOT_EARLY_ACK_LBA (also without a table).
xt_u32 early_l2p_lookup(qlm_mul_drv *drive, xt_u64 lba, xt_u64 *pba);
// Fills a footer's 16 entries from the map. An entry whose map page is not
// in memory is written unused: the restore then finds the LBA list changed
// and does not trust the copy.
void update_footer_early_l2p(qlm_mul_drv *drive, early_l2p_entry *footer);
// 1 when a footer's LBAs differ from the table's.
xt_u32 pf_early_ack_footer_mismatch(qlm_mul_drv *drive, const qlm_footer_t *footer);
// Restores the table from the newest of the sealed user blocks' footers
// (`sids`, `n` of them, in queue order); disables early acknowledge when
// there is none or its LBA list is not the table's.
qlmError recovery_early_l2p_by_footer(qlm_mul_drv *drive, const xt_u32 *sids, xt_u32 n);
// One (LBA, location) of an open block's rebuilt map log: taken when the
// LBA is in `table` and the location is newer than the one it holds.
qlmError update_early_l2p_helper(qlm_mul_drv *drive, xt_u64 lba, mentry e, early_l2p_entry *table);
// One (LBA, location) of an open block's rebuilt map log (`arg` the drive):
// an early-acknowledge LBA takes it under the table's lock when it is newer.
void update_early_l2p(void *arg, xt_u32 sid, xt_u64 lba, mentry e);
// Feeds the open-block scan's rebuilt map logs into the table (nothing
// while early acknowledge is off).
qlmError update_early_l2p_from_open_blocks(qlm_mul_drv *drive);
// Switches early acknowledge off for this start, saying why.
void early_l2p_disable(qlm_mul_drv *drive, const char *why);
xt_u32 early_l2p_disabled(qlm_mul_drv *drive);
// 1 when location `e` lies at or before its stream's secure-erase point.
xt_u32 is_before_or_equal_se_pt(qlm_mul_drv *drive, mentry e);
