// The driver's parallel walk over every map entry for the block FTL's data
// mover. Four workers take the walk's pieces (a range of LBAs of a radix
// map for a GC move, one primary page of a flex map for a migration) from a
// shared counter; each entry goes to the mover's per-entry function of the
// operation. The power-fail start's reconciling of a flex map's extended
// pages takes a whole zone per piece.
//
// The walk runs while the mover's own writes change the map (nothing else
// does: the mover runs before host I/O starts). A group or LBA is visited
// once; a write of the mover changes only entries the walk has passed.
#include <atomic>
#include <thread>
#include <vector>

#include "data_mover.h"
#include "l2p_fill.h"
#include "flex_pf_recovery.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "l2p_tree.h"
#include "meta_data_verify.h"
#include "mpage_read.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u32 kWorkers = 4;
constexpr xt_u64 kFlatPiece = 4096;   // LBAs of a radix map's piece
constexpr xt_u32 kPrimarySlots = ROUT_SLOTS - 3;   // a routing leaf's map-page slots; the rest lead to extended leaves

bool stopping(qlm_mul_drv *d)
{
    return qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr) || qlm_atomic_read(&d->surprising_remove);
}

bool real_page(const void *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= 4096 && v < UINTPTR_MAX - 1 && !l2p_slot_on_media(p);
}

struct walk {
    qlm_mul_drv *d;
    xt_u32 op;
    disaster_recovery_mgr *mgr;
    std::atomic<xt_u64> next{0};
    xt_u64 pieces = 0;
    std::atomic<int> first_err{NO_ERROR};
    void fail(qlmError rc)
    {
        int none = NO_ERROR;
        (void)first_err.compare_exchange_strong(none, (int)rc);
    }
};

void flat_piece(walk &w, xt_u64 piece)
{
    const xt_u64 cap = w.d->l2pmap_ctx->virt_cap;
    const xt_u64 end = (piece + 1) * kFlatPiece < cap ? (piece + 1) * kFlatPiece : cap;
    for (xt_u64 lba = piece * kFlatPiece; lba < end && w.first_err.load() == NO_ERROR; lba++) {
        mentry e;
        if (!mdata_vfy_map_entry(w.d, lba, &e)) continue;
        const qlmError rc = dst_rcvy_gc_move_flat(w.mgr, lba, e);
        if (rc != NO_ERROR) w.fail(rc);
    }
}

// One primary page of a flex map: each group to the migration.
void flex_piece(walk &w, xt_u64 piece)
{
    qlm_mul_drv *d = w.d;
    const xt_u32 zone = (xt_u32)(piece / SCAN_MP_PRIMARY_SLOTS), s = (xt_u32)(piece % SCAN_MP_PRIMARY_SLOTS);
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    if (!leaf) return;
    if (l2p_slot_on_media(leaf[s]) && mpage_page_in_slot(d, zone, s, leaf[s]) != NO_ERROR) {
        w.fail(ERROR_ASSERT);
        return;
    }
    qlm_mpage *page = leaf[s];
    if (!real_page(page) || !is_primary_mpage(page)) return;
    const xt_u32 groups = (xt_u32)((page->header.LBA_end - page->header.LBA_start + 1) / d->fmap_size);
    for (xt_u32 idx = 0; idx < groups && w.first_err.load() == NO_ERROR; idx++) {
        const qlmError rc = dst_rcvy_migration_move(w.mgr, leaf, page, idx);
        if (rc != NO_ERROR) w.fail(rc);
    }
}

// One zone of a flex map after a power failure: its extended pages loaded
// and reconciled with the primary pages already in memory.
void flex_pf_zone(walk &w, xt_u64 zone)
{
    qlm_mpage **leaf = _get_rtree_root(w.d, (xt_u32)zone);
    const qlmError rc = leaf ? recovery_ext_mpages_zone(w.d, (xt_u32)zone, leaf) : QLM_BLK_ASSERT(w.d, 3000);
    if (rc != NO_ERROR) w.fail(rc);
}

// ---------------------------------------------------------------------------
// COUNT_SPACE: each block's valid LBAs and the space they hold, counted
// from the map pages that exist (a radix page never written is skipped, a
// flex group without a present block too), so the count grows with the
// data mapped, not with the capacity.
// ---------------------------------------------------------------------------

struct space_tally {
    std::vector<xt_u32> valid;
    std::vector<xt_u64> vspace;
    xt_u64 used = 0;
};

void count_lba(qlm_mul_drv *d, xt_u64 lba, space_tally &t)
{
    mentry e;
    e.data = single_lba_read(d, lba, nullptr, nullptr, 0);
    if (e.data == MENTRY_NONE || (e.pba & PBA_NONE) == PBA_NONE || !mentry_has_data(e)) return;
    const xt_u32 sb = l2p_sb_of(d, e.pba);
    if (sb >= t.valid.size()) return;
    t.valid[sb]++;
    t.vspace[sb] += chunk_release_len(e.comp_len);
    t.used += chunk_used_len(e.comp_len);
}

// One primary slot of a zone: its LBAs, when it holds a page (in memory or
// on the media; a page on the media is read in by the lookups).
void count_slot(qlm_mul_drv *d, xt_u64 piece, space_tally &t)
{
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u32 zone = (xt_u32)(piece / kPrimarySlots), s = (xt_u32)(piece % kPrimarySlots);
    const xt_u32 per = l2p_lba_per_mpage(m, d->fmap_size), in_zone = get_zone_lba_num(d, zone);
    if (!per || (xt_u64)s * per >= in_zone) return;
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    if (!leaf) return;
    qlm_mpage *page = leaf[s];
    if (!real_page(page) && !l2p_slot_on_media(page)) return;
    const xt_u64 first = get_start_lba_inzone(d, zone) + (xt_u64)s * per;
    const xt_u32 n = in_zone - s * per < per ? in_zone - s * per : per;
    const bool groups = d->fmap_size != 1 && real_page(page) && is_primary_mpage(page);
    for (xt_u32 i = 0; i < n; i++) {
        if (groups && i % d->fmap_size == 0 &&
            static_cast<const flex_mentry4 *>(flex_get_pentry(d, page, i / d->fmap_size, 1))->bitmap == 0) {
            i += d->fmap_size - 1;
            continue;
        }
        count_lba(d, first + i, t);
    }
}

qlmError count_space(qlm_mul_drv *d)
{
    const xt_u32 nblk = rcvy_block_count(d);
    if (!nblk) return ERROR_INVALID_PARAM;
    const xt_u64 pieces = (xt_u64)d->l2pmap_ctx->valid_zone_num * kPrimarySlots;
    std::atomic<xt_u64> next{0};
    std::vector<space_tally> tally(kWorkers);
    std::vector<std::thread> workers;
    for (xt_u32 i = 0; i < kWorkers; i++) {
        tally[i].valid.assign(nblk, 0);
        tally[i].vspace.assign(nblk, 0);
        workers.emplace_back([d, pieces, &next, &t = tally[i]] {
            for (xt_u64 p = next.fetch_add(1); p < pieces && !stopping(d); p = next.fetch_add(1)) count_slot(d, p, t);
        });
    }
    for (std::thread &t : workers) t.join();
    if (stopping(d)) return ERROR_DEVICE_GONE;
    // Each worker's figures go to a CPU's copy of the blocks' counters.
    for (xt_u32 i = 0; i < kWorkers; i++) {
        if (rcvy_add_scan_space(d, i, tally[i].valid.data(), tally[i].vspace.data(), nblk) != NO_ERROR)
            return ERROR_INVALID_PARAM;
        qlm_atomic64_add((xt_64)tally[i].used, &d->user_used);
    }
    return NO_ERROR;
}

}  // namespace

qlmError qlm_scan_l2p(qlm_mul_drv *d, xt_u32 op, disaster_recovery_mgr *mgr)
{
    if (op == COUNT_SPACE) return d && d->l2pmap_ctx ? count_space(d) : ERROR_INVALID_PARAM;
    const bool mover = op == DST_GC_MOVE_DATA || op == DST_MIGR_MOVE_DATA;
    if (!d || !d->l2pmap_ctx || (mover && !mgr) || (!mover && op != FLEX_SYS_PF_RECOVERY)) return ERROR_INVALID_PARAM;
    const bool flex = d->fmap_size != 1;
    // GC moves walk a radix map, migrations and extended-page recovery a
    // flex map.
    if ((op == DST_GC_MOVE_DATA) == flex) return NO_ERROR;
    walk w;
    w.d = d;
    w.op = op;
    w.mgr = mgr;
    w.pieces = op == FLEX_SYS_PF_RECOVERY ? (xt_u64)d->l2pmap_ctx->valid_zone_num
               : flex                     ? (xt_u64)d->l2pmap_ctx->valid_zone_num * SCAN_MP_PRIMARY_SLOTS
                                          : (d->l2pmap_ctx->virt_cap + kFlatPiece - 1) / kFlatPiece;
    std::vector<std::thread> workers;
    for (xt_u32 i = 0; i < kWorkers; i++)
        workers.emplace_back([&w, flex] {
            for (xt_u64 p = w.next.fetch_add(1); p < w.pieces && w.first_err.load() == NO_ERROR && !stopping(w.d);
                 p = w.next.fetch_add(1)) {
                if (w.op == FLEX_SYS_PF_RECOVERY) flex_pf_zone(w, p);
                else if (flex) flex_piece(w, p);
                else flat_piece(w, p);
            }
        });
    for (std::thread &t : workers) t.join();
    if (stopping(d)) return ERROR_DEVICE_GONE;
    return (qlmError)w.first_err.load();
}
