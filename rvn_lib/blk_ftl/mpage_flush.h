// The flush worker and the flush writes: changed map pages go, oldest
// block's list first, two to a 4 KiB slot of the system band.
#pragma once

#include "blk_ftl_error_handling.h"
#include "l2p_tree.h"
#include "mpage.h"

// A routing slot that holds a page in memory (not nothing, not a media
// location).
static inline bool mpage_is_page_ptr(const void *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= 4096 && v != ~(uintptr_t)0 && (v & 1) == 0;
}

// Calls `f` for every resident map page of the zone, extended pages too;
// false when the zone has no routing leaf. The caller keeps the zone still.
template <class F>
bool mpage_walk_zone_pages(qlm_mul_drv *d, xt_u32 zone, F f)
{
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    if (!mpage_is_page_ptr(leaf)) return false;
    for (xt_u32 s = 0; s < ROUT_SLOTS - 6; s++)
        if (mpage_is_page_ptr(leaf[s])) f(leaf[s]);
    if (d->fmap_size == 1) return true;
    for (xt_u32 s = ROUT_SLOTS - 3; s < ROUT_SLOTS; s++) {
        auto **second = reinterpret_cast<qlm_mpage **>(leaf[s]);
        if (!mpage_is_page_ptr(second)) continue;
        for (xt_u32 k = 0; k < ROUT_SLOTS; k++)
            if (mpage_is_page_ptr(second[k])) f(second[k]);
    }
    return true;
}

// A page's zone, first LBA and kind, read without its zone lock (before
// taking it: the zone names the lock; or by a walk that takes the lock only
// for the entries). They never change while the page is in memory; the
// writers of the other fields of the same header words, under the zone
// lock, store them back unchanged. Whatever depends on them is checked
// again under the lock.
struct page_key {
    xt_u32 zone, first, kind;
};
page_key mpage_fixed_key(const qlm_mpage *p);

// Worker functions of the flush worker (start-up, one pass, wake condition).
qlmError mpage_flush_init(qlmError prev, void *ctx, xt_u32 index);
// Waits (after mpage_map_restored) until the flush worker's start-up has
// written the pages changed during the start: NO_ERROR once they are on
// media, ERROR_ASSERT when the drive froze first.
qlmError mpage_wait_rebuild_flushed(qlm_mul_drv *drive);
qlmError mpage_flush_thread(qlmError prev, void *ctx, xt_u32 index);
int mpage_flsh_thrd_slp_wakeup_cond_func(mpage_worker_ctx_t *w);
// The start has loaded the saved map (or given up): the flush worker counts
// the map-page bitmaps from it.
void mpage_map_restored(qlm_mul_drv *drive);

// Completion context of one map-page write. The device layer writes the
// written address into the third word.
typedef struct m_pg_flush_cb_cntx {
    qlm_mul_drv *drive;
    void *buff;
    xt_u64 map_entry;
    qlm_mpage *pmpage[2];
    xt_u32 old_sbid[2];
    xt_u32 old_offset[2];
    xt_u32 old_sumry_num[2];
    xt_u32 new_sbid[2];
    xt_u32 new_offset[2];
    xt_u32 size;          // map pages in the unit: 1 or 2
    xt_u32 flush_type;    // MPAGE_FLUSH_TYPE_E
    mpage_ll_t *pflush;
    l2p_update_ctx *update_ctx;   // the trim the write belongs to, or null
    blk_ftl_owed_cmd owed;        // on the stream's list while the drive owes the completion
} m_pg_flush_cb_cntx;
static_assert(offsetof(m_pg_flush_cb_cntx, map_entry) == 16);

// Pages per credit of the list the flush worker is about to write (its
// ll_region): from its backlog and the next lists', raised by the data GC's
// victims waiting for deallocation and by the slots taken.
void mpage_set_ll_region(qlm_mul_drv *drive, mpage_ll_t *ll);
// Takes the first page off a list (NULL when it is empty). A page whose
// list links do not hold is returned still linked (after the assert).
qlm_mpage *mpage_get_next_mpage(qlm_mul_drv *drive, mpage_ll_t *ll);
// The links of list node `pllh` (of page `mpage`, printed on failure): a
// node linked nowhere (both links null) or whose neighbours point back to
// it passes; otherwise the links are logged and the block FTL asserts.
qlmError mpage_ll_sanity_check(qlm_mul_drv *drive, qlm_list_head *pllh, struct qlm_mpage *mpage);
// Consistency check of one resident map page for the driver's debug
// commands: the page's tag; a page with a location (block 1 to 3001) lies
// in a system block whose bitmap holds its unit valid, counted in that
// block's total_valid_mpage; a recorded media copy lies in a system block.
// 0, or the assert after the page is logged.
qlmError mpage_general_check(qlm_mul_drv *drive, struct qlm_mpage *pmpage);
// A page taken off its list keeps its list node linked to itself until its
// header is stamped with its write's location. Its contents may then be
// newer than the copy an earlier write still in flight carries under the
// same stamp: that write's completion must not record the copy as the
// page's (the page could leave memory and its newer entries be lost).
// Under the page's zone lock.
bool mpage_taken_unstamped(const qlm_mpage *page);
// A taken page stamped for its write: no media copy is recorded until the
// write completes.
void mpage_mark_stamped(qlm_mpage *page);
// A read-ahead's marker is the address of its slot in this run's memory:
// the copy of a page about to be written (`pmpage`, taken under the page's
// zone lock, `flags` and `zts` as for radix_zone_lock) gets the entries the
// markers stand for, so that no marker reaches the media. (An extended flex
// group's primary entry is its extended entries' address and never a
// marker.) The page in memory keeps its markers. Returns 0.
qlmError qlm_prefetch_check(qlm_mul_drv *drive, struct qlm_mpage *pmpage, unsigned long *flags, xt_u64 *zts);
// One half of a map-page write, under the flush lock: under the page's zone
// lock (`flags`, `zts` as for radix_zone_lock), the page's header takes its
// new location (the open system block, 2 KiB unit `second` of the append
// point's slot, the system stream's summary number), its old one is kept in
// `cntx` for a refusal, and the page is copied into that half of the write
// buffer with its read-ahead markers resolved. 0, or the assert when no
// system block is open.
qlmError setup_mpage_flush(qlm_mul_drv *drive, qlm_mpage *pmpage, xt_u32 second, m_pg_flush_cb_cntx *cntx, xt_u32 type,
                           unsigned long *flags, xt_u64 *zts);
// Writes one 4 KiB unit: pages[0] and pages[1] (or a padding half), taken
// off `ll`. A write the drive refuses puts the pages back on their list.
// A write of a trim's edge pages names the trim (`uctx`), which counts its
// completion.
qlmError mpage_flush(qlm_mul_drv *drive, qlm_mpage *pages[2], mpage_ll_t *ll, xt_u32 type,
                     l2p_update_ctx *uctx = nullptr);
qlmError mpage_flush_cb(qlmError status, void *context, xt_u32 index);
// One half of a completed write (`second` 0 or 1) in block c->new_sbid:
// a map page's media copy, bitmap and list counts, or the padding half's
// unit marked invalid. 1 when the half holds its page's current copy.
xt_u32 mpage_flush_cb_helper(m_pg_flush_cb_cntx *c, xt_u32 second);
// Writes every map page of every zone (primary pages whose first LBA is
// below `capacity`, and every extended page) and waits for the writes: 0,
// ERROR_ASSERT, ERROR_DEVICE_GONE, or the drive's refusal. The pages stay
// on their lists as they are.
qlmError mpage_flush_all_mpage(qlm_mul_drv *drive, xt_u64 capacity);
// Ends the start-up rebuild phase: changed pages go on their blocks' lists
// from now on, and those queued during the rebuild are written and waited
// for. 0, or the first write's failure.
qlmError mpage_rebuild_flush_mpage(qlm_mul_drv *drive);
// A new manager's start: pages marked changed while there was none (a map
// rebuilt before map-page persistence started) are on no list; they join
// the start-up's list, which the flush worker writes when the rebuild
// phase ends.
void mpage_queue_unlisted_dirty(qlm_mul_drv *drive);
// Whether the start-up's list holds no page, waiting or being written.
bool mpage_rebuild_list_written(mpage_mgr_t *m);
// Map pages still marked dirty (every zone walked).
xt_u64 mpage_count_dirty(qlm_mul_drv *drive);
// True while a page of the map in memory is changed and not yet written
// (quiet: the start asks it).
bool mpage_any_dirty(qlm_mul_drv *drive);
