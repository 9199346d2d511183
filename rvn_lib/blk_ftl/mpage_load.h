// Loading of every map page at start-up: each zone's routing leaf names, slot
// by slot, where the zone's map pages lie in the system band; up to four
// loader threads "mpage_load_thrd_%u" give every slot a page in memory and
// read into it the page whose location the slot holds.
#pragma once

#include "qlm_blk_ftl.h"

// Context of one loader thread.
typedef struct rcovry_mpage_load_ctx {
    xt_u32 thrd_id;
    xt_u32 iter_radix_leaf;      // first zone / 512
    xt_u32 fst_zone_per_thrd;    // zones [first, last)
    xt_u32 lst_zone_per_thrd;
    xt_u32 no_ext_load;          // 1: primary pages only
    qlm_atomic_t mpg_load_thrd_state;   // 0 created, 1 running, 2 done
    qlm_atomic_t submsn;         // map-page reads issued
    qlm_atomic_t cmpltn;         // and completed
    qlm_atomic_t err;            // 1 after a failed load
    qlm_mul_drv *qlm_mdrv;
    qlm_blk_ftl_thread *mpage_rebuild_wrkr_thrd;
    void *psys_page;             // spare half page of the map-page allocator
} rcovry_mpage_load_ctx;

// Loads every map page of every zone (primary pages only with no_ext_load):
// NO_ERROR, or ERROR_ASSERT when a loader could not load a page.
qlmError load_all_mpages(qlm_mul_drv *drive, xt_u32 no_ext_load);
// One primary (ext 0) or extended (ext 1) map page of a zone.
qlmError load_mpage(rcovry_mpage_load_ctx *ctx, xt_u32 zone, xt_u32 idx, xt_u32 ext);
// Reads the map page at `location` of the system band into `page`; the
// read's completion counts `cmpltn` of the context.
qlmError load_mpage_read(rcovry_mpage_load_ctx *ctx, xt_u32 zone, xt_u32 idx, void *page, xt_u64 location);
// Loading after a power failure: primary pages only (the extended pages of
// a flex map are recovered from the primary ones); a failed flex load leaves
// every extended leaf empty.
qlmError pf_all_load_mpages(qlm_mul_drv *drive);
// Empties the extended leaves of zones [first, end).
void reset_ext_rout_leaf(qlm_mul_drv *drive, xt_u32 first, xt_u32 end);

// The power-fail start: the LBAs whose loaded entries name a location in a
// user block the replay reads again (a block outside its stream's cover
// range, sealed or open), and the present blocks of split groups, are
// remembered, so that the replay can tell them from LBAs a trim emptied
// (a write older than its page's trim is skipped only for the latter). The
// entries stay as loaded: the flush worker runs while the replay does, and
// a page written with an entry emptied before the replay restored it would
// lose an acknowledged write to the next power cut.
//
// pf_reset_init takes the set of replayed blocks from the start-up record's
// sealed blocks and the open-block scan (both done before the load); until
// it runs, and after pf_reset_free, nothing is remembered.
qlmError pf_reset_init(qlm_mul_drv *drive);
void pf_reset_free(qlm_mul_drv *drive);
// Whether the start made the set.
bool pf_block_set(qlm_mul_drv *drive);
// Whether the replay reads the block's map log again (false without a set).
bool pf_block_replayed(qlm_mul_drv *drive, xt_u32 sid);
// Remembers zone-relative LBA `zl`. A zone is marked by one worker at a
// time.
void pf_mark_reset(qlm_mul_drv *drive, xt_u32 zone, xt_u64 zl);
// Whether LBA `lba` was remembered.
bool pf_lba_reset(qlm_mul_drv *drive, xt_u64 lba);
// `RESET_NON_COVER_RANGE` for one zone: every entry of the zone's loaded
// primary pages that names a replayed block is remembered (for a flex
// group held as one chunk, its present blocks). 0, or ERROR_ASSERT.
qlmError reset_non_cover_zone(qlm_mul_drv *drive, xt_u32 zone, struct qlm_mpage **leaf);
// The same for one primary page whose contents were just replaced (a newer
// copy the card's buffer held, or a trim): the page's earlier marks go.
void pf_reset_non_cover_page(qlm_mul_drv *drive, struct qlm_mpage *page);
