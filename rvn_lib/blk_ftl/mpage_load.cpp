// Map-page loading at start-up (see mpage_load.h).
#include "mpage_load.h"

#include <cstdio>
#include <cstring>

#include "blk_meta.h"
#include "data_mover.h"
#include "flex_pf_recovery.h"
#include "fifo.h"
#include "flat_map.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "l2p_tree.h"
#include "mpage_pool.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

// Upper bound on parallel loaders; load_all_mpages starts fewer when fewer CPUs are online.
constexpr xt_u32 MAX_LOADERS = 4;
// Zones are dealt out to the loaders in groups of this size, so each loader's first zone is a
// multiple of 512.
constexpr xt_u32 ZONES_PER_GROUP = 512;
constexpr xt_u64 LOAD_SPAN_LBAS = 1ull << 20;   // zones this many LBAs apart are visited in turn
constexpr xt_u64 YIELD_US = 100000;

// 255 stands in for the device number when there is no drive, so logging never dereferences null.
xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }

// Both zero and all ones count as "never written", so callers need not know which of the two an
// empty slot holds.
bool no_location(xt_u64 v) { return v == 0 || v == ~0ull; }

// Rejects null, other values inside the first 4 KiB, and all ones. A slot tagged as a media
// location can still pass, which is why reset_non_cover_zone tests l2p_slot_on_media as well
// before it reads the page header.
bool real_addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) > 4095 && reinterpret_cast<uintptr_t>(p) != ~uintptr_t(0);
}

xt_u32 per_page(qlm_mul_drv *d) { return l2p_lba_per_mpage(d->l2pmap_ctx, d->fmap_size); }

// Body of one loader thread: reads the pages of its zone range, waits for the reads to be
// accounted for, then reports its end. Results of load_mpage are dropped here because each failure
// is already kept in the context's err, which load_all_mpages reads after the thread has ended.
int loader_main(void *arg)
{
    auto *c = static_cast<rcovry_mpage_load_ctx *>(arg);
    qlm_mul_drv *d = c->qlm_mdrv;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s first_zone: %d last_zone: %d radix_leaf: %d\n", "load_mpages_per_thrd",
            (int)c->fst_zone_per_thrd, (int)c->lst_zone_per_thrd, (int)c->iter_radix_leaf);
    qlm_atomic_set(&c->submsn, 0);
    qlm_atomic_set(&c->cmpltn, 0);
    qlm_atomic_set(&c->mpg_load_thrd_state, 1);
    // Keeps the division below from dividing by zero and the stride at 1 or more; with a zone size
    // outside this range the loader reads nothing.
    if (m->lba_per_zone && m->lba_per_zone <= LOAD_SPAN_LBAS) {
        // With 65536 LBAs a zone the stride is 16: the loader reads page i of zones 0, 16, 32 and
        // so on, then of zones 1, 17, 33, before it goes on to page i + 1.
        const xt_u32 stride = (xt_u32)(LOAD_SPAN_LBAS / m->lba_per_zone);
        xt_u64 last_yield = qlm_gettimeus();
        // Extended pages exist only in flex maps.
        const bool flex = d->fmap_size == 4 || d->fmap_size == 8;
        // Pass 0 loads primary pages, pass 1 extended ones; the second pass needs a flex map and a
        // caller that did not ask to leave extended pages out.
        for (xt_u32 ext = 0; ext < (c->no_ext_load || !flex ? 1u : 2u); ext++) {
            const xt_u32 pages = ext ? m->lba_per_zone / L2P_RADIX_ENTRIES : m->lba_per_zone / per_page(d);
            // The bound is inclusive because the page count was rounded down: 1000 LBAs at 300 a
            // page give 3, and index 3 covers the last 100. When the division is exact, load_mpage
            // turns the extra index away.
            for (xt_u32 i = 0; i <= pages && !qlm_drive_frozen(d); i++)
                for (xt_u32 k = 0; k < stride; k++) {
                    for (xt_u32 z = c->fst_zone_per_thrd + k; z < c->lst_zone_per_thrd; z += stride)
                        (void)load_mpage(c, z, i, ext);
                    // The clock is looked at after each sweep over the zones, so a long load gives
                    // up the CPU about every 100 ms instead of holding it throughout.
                    if (qlm_gettimeus() - last_yield > YIELD_US) {
                        qlm_schedule();
                        last_yield = qlm_gettimeus();
                    }
                }
        }
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, thrd_id: %d, all commands sent, <%d, %d>\n", "load_mpages_per_thrd",
            (int)c->thrd_id, (int)qlm_atomic_read(&c->submsn), (int)qlm_atomic_read(&c->cmpltn));
    while (qlm_atomic_read(&c->cmpltn) != qlm_atomic_read(&c->submsn) && !qlm_drive_frozen(d)) qlm_msleep(1);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "Exit %s\n", "load_mpages_per_thrd");
    // The stopped state and the completion come after the last read is accounted for:
    // load_all_mpages frees this record and the context once it has seen the thread end.
    qlm_atomic_set(&c->mpage_rebuild_wrkr_thrd->state, QLM_THRD_STOPPED);
    qlm_atomic_set(&c->mpg_load_thrd_state, 2);
    linux_complete_all(&c->mpage_rebuild_wrkr_thrd->exited);
    return 0;
}

}  // namespace

// Reads one saved page into `page` and waits for it. The caller has already put the page in its
// slot and raised submsn, and undoes the count when this returns an error.
qlmError load_mpage_read(rcovry_mpage_load_ctx *ctx, xt_u32 zone, xt_u32 idx, void *page, xt_u64 location)
{
    qlm_mul_drv *d = ctx->qlm_mdrv;
    mentry at{};
    at.data = location;
    const qlmError rc = mpage_read_page_sync(d, at, static_cast<qlm_mpage *>(page), ctx);
    if (rc != NO_ERROR) {
        // A page that does not read leaves the map incomplete: the load
        // fails rather than serve that part of the map empty.
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: map page %u of zone %u at 0x%llx does not read (%d)\n",
                "load_mpage_read", idx, zone, (unsigned long long)location, (int)rc);
        // Only media read errors are counted here; other failures reach the caller through the
        // return code alone. The add is atomic because all loaders share the drive's counter.
        if (rc == ERROR_READ_ERROR) __atomic_fetch_add(&d->mpage_load_failed, (xt_u64)1, __ATOMIC_RELAXED);
        return rc;
    }
    return NO_ERROR;
}

// Turns one routing slot from a saved location into a page in memory. The location must be taken
// out of the slot before the page pointer overwrites it, as the slot is where this function gets
// it from. Every failure also sets ctx->err, since loader_main ignores the return value.
qlmError load_mpage(rcovry_mpage_load_ctx *ctx, xt_u32 zone, xt_u32 idx, xt_u32 ext)
{
    qlm_mul_drv *d = ctx->qlm_mdrv;
    qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u32 l = ext ? L2P_RADIX_ENTRIES : per_page(d);
    // The page count is rounded up so a partly filled last page is loaded; an index past it is no
    // error, because the loader's loop runs one too far on exact sizes.
    if (idx >= (m->lba_per_zone + l - 1) / l) return NO_ERROR;
    qlm_mpage **leaf = _get_rtree_root(d, zone);
    if (!real_addr(leaf)) {
        qlm_atomic_set(&ctx->err, 1);
        return ERROR_ASSERT;
    }
    // A primary page sits in the leaf at its own index, while an extended page's slot is looked up
    // by the first zone LBA it covers.
    qlm_mpage **slot = ext ? get_rout_slot_ptr(d, zone, (xt_u64)idx * L2P_RADIX_ENTRIES) : &leaf[idx];
    if (!slot) {
        qlm_atomic_set(&ctx->err, 1);
        return ERROR_ASSERT;
    }
    const bool radix = d->fmap_size == 1;
    // A radix slot marks its saved location; a radix page never saved is
    // made by its first write.
    const xt_u64 loc = radix ? (l2p_slot_on_media(*slot) ? l2p_slot_location(*slot).data : 0)
                             : reinterpret_cast<uintptr_t>(*slot);
    // Extended and radix pages without a location get no page here. A flex primary page goes on,
    // so that its slot ends up with a page even when nothing was ever saved for it.
    if ((ext || radix) && no_location(loc)) {
        if (radix) *slot = nullptr;
        return NO_ERROR;
    }
    qlm_mpage *page = nullptr;
    if (!ext) {
        page = qlm_mpage_alloc(d, zone, idx * l, &ctx->psys_page);
        m->tot_mpage_alloc++;
        *slot = page;
        // A flex primary page that was never saved stays as the allocator made it; there is
        // nothing to read.
        if (no_location(loc)) return NO_ERROR;
    } else {
        page = static_cast<qlm_mpage *>(flex_alloc_mpage(d));
        if (!page) {
            qlm_atomic_set(&ctx->err, 1);
            return ERROR_ASSERT;
        }
        init_ext_mpage(d, page, zone, idx * L2P_RADIX_ENTRIES);
        *slot = page;
    }
    // The slot already names a page whose content has not been read, so leaving here must set err,
    // or the load would report an incomplete map as good.
    if (qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr) || qlm_atomic_read(&d->surprising_remove)) {
        qlm_atomic_set(&ctx->err, 1);
        return qlm_drive_frozen(d) ? ERROR_ASSERT : ERROR_DEVICE_GONE;
    }
    // Counted before the read starts so that completions cannot run ahead of submissions.
    // loader_main waits for the two counts to be equal, hence a failed read is taken off again
    // below.
    qlm_atomic_inc(&ctx->submsn);
    const qlmError rc = load_mpage_read(ctx, zone, idx, page, loc);
    if (rc != NO_ERROR) {
        qlm_atomic_dec(&ctx->submsn);
        qlm_atomic_set(&ctx->err, 1);
    }
    return rc;
}

// Splits the zones among the loaders, runs them and waits for all of them before returning.
// Without a CPU count, thread pool or map it returns NO_ERROR with nothing loaded. A failure while
// starting one loader stops further starts, but those already running are still waited for.
qlmError load_all_mpages(qlm_mul_drv *d, xt_u32 no_ext_load)
{
    qlm_thread_pool *pool = d->priv_thrds;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u32 cpus = linux_num_online_cpus();
    const xt_u32 n = cpus < MAX_LOADERS ? cpus : MAX_LOADERS;
    if (!n || !pool || !m) return NO_ERROR;
    const xt_u32 zones = m->valid_zone_num;
    const xt_u32 groups = zones / ZONES_PER_GROUP;
    auto *ctx = static_cast<rcovry_mpage_load_ctx *>(qlm_malloc(n * sizeof(rcovry_mpage_load_ctx)));
    auto **recs = static_cast<qlm_blk_ftl_thread **>(qlm_malloc(n * sizeof(qlm_blk_ftl_thread *)));
    if (!ctx || !recs) {
        qlm_mfree(ctx);
        qlm_mfree(recs);
        return QLM_BLK_ASSERT(d, 1001);
    }
    // The loaders never clear err themselves, so it has to start at zero here.
    std::memset(ctx, 0, n * sizeof(*ctx));
    std::memset(recs, 0, n * sizeof(*recs));
    __atomic_store_n(&d->mpage_load_thread_state, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&d->mpage_loaded, (xt_u64)0, __ATOMIC_RELAXED);
    __atomic_store_n(&d->mpage_load_failed, (xt_u64)0, __ATOMIC_RELAXED);
    pool->mpage_load_threads = recs;
    pool->mpage_load_thd_cnt = 0;
    qlmError rc = NO_ERROR;
    xt_u32 next = 0;
    for (xt_u32 i = 0; i < n && rc == NO_ERROR; i++) {
        // The first groups % n loaders take one group more. 5000 zones and 4 loaders give 9 whole
        // groups, split 3, 2, 2, 2, with first zones 0, 1536, 2560 and 3584.
        const xt_u32 g = groups / n + (i < groups % n ? 1 : 0);
        rcovry_mpage_load_ctx &c = ctx[i];
        c.thrd_id = i;
        c.fst_zone_per_thrd = next;
        next += g * ZONES_PER_GROUP;
        // The last loader runs to the true end and so picks up the zones beyond the last whole
        // group: up to 5000 rather than 4608 in that example. Below 512 zones it takes them all
        // and the others get empty ranges.
        c.lst_zone_per_thrd = i + 1 == n ? zones : next;
        c.iter_radix_leaf = c.fst_zone_per_thrd / ZONES_PER_GROUP;
        c.no_ext_load = no_ext_load;
        c.qlm_mdrv = d;
        auto *rec = static_cast<qlm_blk_ftl_thread *>(qlm_malloc(sizeof(qlm_blk_ftl_thread)));
        if (!rec) {
            rc = QLM_BLK_ASSERT(d, 1001);
            break;
        }
        std::memset(rec, 0, sizeof(*rec));
        // The record must be complete before the thread is created, because loader_main sets its
        // state and signals `exited`.
        linux_init_waitqueue_head(&rec->wait);
        linux_init_completion(&rec->parked);
        linux_init_completion(&rec->asserted);
        linux_init_completion(&rec->exited);
        qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
        qlm_thread_rec_set_inited(rec);
        c.mpage_rebuild_wrkr_thrd = rec;
        recs[i] = rec;
        // Counted before the thread exists, so the clean-up below also frees the record of a
        // thread that could not be created.
        pool->mpage_load_thd_cnt = i + 1;
        char name[32];
        std::snprintf(name, sizeof name, "mpage_load_thrd_%u", i);
        if (!qlm_thread_create(&rec->thread, loader_main, &c, name)) {
            // No thread will ever report the end of this record, so it is marked stopped here for
            // the wait below.
            qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
            rc = QLM_BLK_ASSERT(d, 1001);
            break;
        }
        qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    }
    // Every loader that started ends its range before the records go.
    for (xt_u32 i = 0; i < pool->mpage_load_thd_cnt; i++) {
        qlm_blk_ftl_thread *rec = recs[i];
        wait_record_stopped(rec);
        if (rec->thread) (void)linux_kthread_stop(rec->thread);
        // Any loader's failure becomes ERROR_ASSERT, whatever its cause; that pages failed to read
        // can still be told from mpage_load_failed.
        if (qlm_atomic_read(&ctx[i].err)) rc = ERROR_ASSERT;
        __atomic_fetch_add(&d->mpage_loaded, (xt_u64)qlm_atomic_read(&ctx[i].cmpltn), __ATOMIC_RELAXED);
    }
    for (xt_u32 i = 0; i < pool->mpage_load_thd_cnt; i++) qlm_mfree(recs[i]);
    // The pool lets go of the table before the table is freed.
    pool->mpage_load_threads = nullptr;
    pool->mpage_load_thd_cnt = 0;
    qlm_mfree(recs);
    qlm_mfree(ctx);
    __atomic_store_n(&d->mpage_load_thread_state, 0, __ATOMIC_RELEASE);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "All mapge loading is done\n");
    return rc;
}

// Empties the extended routing leaves of zones [first, end), saved locations and page pointers
// alike, without freeing any page they name. A zone without a routing leaf ends the whole run,
// leaving the later zones untouched.
void reset_ext_rout_leaf(qlm_mul_drv *d, xt_u32 first, xt_u32 end)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, reset: [%d, %d)\n", "reset_ext_rout_leaf", (int)first, (int)end);
    for (xt_u32 z = first; z < end; z++) {
        qlm_mpage **leaf = _get_rtree_root(d, z);
        if (!real_addr(leaf)) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, NULL routing leaf, zone: %d\n", "reset_ext_rout_leaf", (int)z);
            (void)QLM_BLK_ASSERT(d, 3000);
            return;
        }
        for (xt_u32 t = 0; t < 3; t++) {
            // The last three slots of a zone's leaf point to its extended routing leaves; one that
            // is absent is passed over.
            auto **ext = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - t]);
            if (real_addr(ext)) std::memset(ext, 0, ROUT_SLOTS * sizeof(*ext));
        }
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, reset: [%d, %d) done\n", "reset_ext_rout_leaf", (int)first, (int)end);
}

// Power-fail variant of the load. Primary pages come first, and for flex maps the buffered unit,
// the reset scan and the extended pages follow in that order, each step working on what the one
// before left in memory.
qlmError pf_all_load_mpages(qlm_mul_drv *d)
{
    const bool flex = d->fmap_size == 4 || d->fmap_size == 8;
    if (flex) rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, load all primary mpages starts\n", "pf_all_load_mpages");
    qlmError rc = load_all_mpages(d, 1);
    if (!flex) {
        // The LBAs the replay rebuilds are remembered for it.
        if (rc == NO_ERROR) {
            const qlmError reset = qlm_scan_l2p(d, RESET_NON_COVER_RANGE, nullptr);
            if (reset != NO_ERROR) rc = reset;
        }
        return rc;
    }
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, load all primary mpages done, status: %d\n", "pf_all_load_mpages", (int)rc);
    // What only the card's buffer held goes over the pages loaded before
    // they are reconciled.
    if (rc == NO_ERROR) rc = flex_pf_take_buffered_unit(d);
    if (rc == NO_ERROR) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, reset primary mpages starts\n", "pf_all_load_mpages");
        rc = qlm_scan_l2p(d, RESET_NON_COVER_RANGE, nullptr);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, reset primary mpages done, status: %d\n", "pf_all_load_mpages", (int)rc);
    }
    if (rc != NO_ERROR) {
        // After a failure the extended slots may still hold saved locations instead of pages, so
        // they are cleared, and the buffered unit is dropped as it will not be requeued.
        if (d->l2pmap_ctx) reset_ext_rout_leaf(d, 0, d->l2pmap_ctx->valid_zone_num);
        flex_pf_drop_buffered_unit(d);
        return rc;
    }
    // The extended pages come in zone by zone, each reconciled with its
    // zone's primary pages: a split group links to them again.
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, recover extended mpages starts\n", "pf_all_load_mpages");
    rc = qlm_scan_l2p(d, FLEX_SYS_PF_RECOVERY, nullptr);
    rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, recover extended mpages done\n", "pf_all_load_mpages");
    // The pages that took the buffer's copies are written again.
    const qlmError requeued = flex_pf_requeue_buffered_unit(d, rc == NO_ERROR);
    // The requeue runs even when the recovery failed and is told so; the recovery's error takes
    // precedence over its own.
    return rc != NO_ERROR ? rc : requeued;
}

// ---------------------------------------------------------------------------
// What the power-fail load lets go of.
// ---------------------------------------------------------------------------

namespace {

constexpr xt_u32 USER_STREAMS = 3;

// Hangs off the drive's rebuild state from pf_reset_init to pf_reset_free. While there is none,
// marking does nothing and the queries answer false.
struct pf_reset_set {
    xt_u8 *replayed;      // per block: 1 when the replay reads its map log
    xt_u32 blocks;
    xt_u64 **zone_bits;   // per zone: a bit per LBA let go, made on first use
    xt_u32 zones;
    xt_u32 lba_per_zone;
};

pf_reset_set *reset_set(qlm_mul_drv *d)
{
    return d && d->gmap.rebuild ? static_cast<pf_reset_set *>(d->gmap.rebuild->pf_reset) : nullptr;
}

bool has_data(mentry e) { return e.data != MENTRY_NONE && mentry_has_data(e); }

bool names_replayed(qlm_mul_drv *d, mentry e) { return has_data(e) && pf_block_replayed(d, rvn_pba2sbid(dev_of(d), e.pba)); }

// Clears the marks of zone LBAs [first, end), cut off at the zone size. LBA 130 is bit 2 of word
// 2. A zone without a bitmap has no marks to clear.
void unmark_range(qlm_mul_drv *d, xt_u32 zone, xt_u64 first, xt_u64 end)
{
    pf_reset_set *s = reset_set(d);
    if (!s || zone >= s->zones || !s->zone_bits[zone]) return;
    for (xt_u64 zl = first; zl < end && zl < s->lba_per_zone; zl++) s->zone_bits[zone][zl / 64] &= ~(1ull << (zl % 64));
}

// A flex primary entry's fields (entries of a map unit of 4 lie 12 bytes
// apart: copied, never used in place).
mentry pentry_get(const void *pe)
{
    mentry e;
    std::memcpy(&e, pe, sizeof e);
    return e;
}

// One loaded primary page: the LBAs whose entries name a replayed block
// are remembered. The entries stay: the flush worker runs while the replay
// does, and a page written before the replay restored an emptied entry
// would lose an acknowledged write to the next power cut.
void reset_page(qlm_mul_drv *d, qlm_mpage *p)
{
    const xt_u32 zone = (xt_u32)p->header.zone_index;
    const xt_u32 f = d->fmap_size;
    const xt_u32 lbas = get_zone_lba_num(d, zone);
    // LBA_end is inclusive, so a page with its end before its start would make the unsigned span
    // below wrap to a huge count.
    if (p->header.LBA_end < p->header.LBA_start) return;
    const xt_u32 span = (xt_u32)(p->header.LBA_end - p->header.LBA_start + 1);
    if (f == 1) {
        for (xt_u32 i = 0; i < span && i < L2P_RADIX_ENTRIES; i++)
            if (names_replayed(d, p->map_entry[i])) pf_mark_reset(d, zone, p->header.LBA_start + i);
        return;
    }
    const xt_u32 groups = f == 4 ? 166u : 125u;
    for (xt_u32 j = 0; j < span / f && j < groups; j++) {
        // A group reaching past the zone's LBAs ends the walk: with 10 LBAs, units of 4 and a page
        // starting at 0, groups 0 and 1 are looked at and group 2, ending at 12, is not.
        if ((xt_u64)p->header.LBA_start + (xt_u64)(j + 1) * f > lbas) break;
        auto *pe = static_cast<xt_u8 *>(flex_get_pentry(d, p, j, 1));
        // A link (first length byte 0) names an extended entry in memory:
        // the extended pages' own recovery deals with it.
        if (!pe || pe[9] == 0 || !names_replayed(d, pentry_get(pe))) continue;
        // Bit k of byte 8 says whether the entry covers LBA k of its group: 0x05 marks the first
        // and third LBA only.
        for (xt_u32 k = 0; k < f; k++)
            if ((pe[8] >> k) & 1) pf_mark_reset(d, zone, p->header.LBA_start + (xt_u64)j * f + k);
    }
}

}  // namespace

// Builds the set of replayed blocks that the marking functions consult, so it has to run before
// them. Without rebuild state, block table or map it succeeds and leaves no set.
qlmError pf_reset_init(qlm_mul_drv *d)
{
    rebuild_t *r = d ? d->gmap.rebuild : nullptr;
    mim_mem_id_t *t = d ? d->gpmem_id : nullptr;
    if (!r || !t || !d->l2pmap_ctx) return NO_ERROR;
    // A set left by an earlier call is released first, so calling this again does not leak it.
    pf_reset_free(d);
    auto *s = static_cast<pf_reset_set *>(qlm_malloc(sizeof(pf_reset_set)));
    if (!s) return QLM_BLK_ASSERT(d, 1001);
    std::memset(s, 0, sizeof *s);
    s->blocks = mim_mem_id_count(d);
    s->zones = d->l2pmap_ctx->valid_zone_num;
    s->lba_per_zone = (xt_u32)d->l2pmap_ctx->lba_per_zone;
    s->replayed = static_cast<xt_u8 *>(qlm_malloc(s->blocks + 1));
    s->zone_bits = static_cast<xt_u64 **>(qlm_malloc((s->zones + 1) * sizeof(xt_u64 *)));
    if (!s->replayed || !s->zone_bits) {
        qlm_mfree(s->replayed);
        qlm_mfree(s->zone_bits);
        qlm_mfree(s);
        return QLM_BLK_ASSERT(d, 1001);
    }
    std::memset(s->replayed, 0, s->blocks + 1);
    std::memset(s->zone_bits, 0, (s->zones + 1) * sizeof(xt_u64 *));
    // The blocks the power-fail replay reads: sealed user blocks outside
    // their stream's cover range, and the open user blocks scanned.
    xt_u32 n = 0;
    for (xt_u32 k = 0; k < r->seal_fifo.m_cnt; k++) {
        const xt_u32 b = r->seal_fifo.m_array[fifo_index(&r->seal_fifo, k)];
        // The bounds test comes first because the block number indexes the parameter table right
        // after it.
        if (b < s->blocks && t->ps.param[b].stream < USER_STREAMS && !is_scr_block(d, b)) {
            s->replayed[b] = 1;
            n++;
        }
    }
    const auto *o = static_cast<const open_blk_scan_s *>(d->obscan);
    for (xt_u32 k = 0; o && k < o->ctx_cnt; k++) {
        const open_blk_scan_ctx *c = o->ctx[k];
        if (c->result == NO_ERROR && c->sid < s->blocks && !is_scr_block(d, c->sid)) {
            s->replayed[c->sid] = 1;
            n++;
        }
    }
    // Attached only once filled, so reset_set never hands out a half-built set.
    r->pf_reset = s;
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, blocks replayed: %d\n", "pf_reset_init", (int)n);
    return NO_ERROR;
}

// Does nothing without a set, so it can be called repeatedly. The per-zone bitmaps came from
// qlm_valloc and go back through qlm_vfree, the rest through qlm_mfree, and the pointer is cleared
// last.
void pf_reset_free(qlm_mul_drv *d)
{
    pf_reset_set *s = reset_set(d);
    if (!s) return;
    for (xt_u32 z = 0; z < s->zones; z++) qlm_vfree(s->zone_bits[z]);
    qlm_mfree(s->zone_bits);
    qlm_mfree(s->replayed);
    qlm_mfree(s);
    d->gmap.rebuild->pf_reset = nullptr;
}

bool pf_block_set(qlm_mul_drv *d) { return reset_set(d) != nullptr; }

bool pf_block_replayed(qlm_mul_drv *d, xt_u32 sid)
{
    const pf_reset_set *s = reset_set(d);
    return s && sid < s->blocks && s->replayed[sid];
}

void pf_mark_reset(qlm_mul_drv *d, xt_u32 zone, xt_u64 zl)
{
    pf_reset_set *s = reset_set(d);
    if (!s || zone >= s->zones || zl >= s->lba_per_zone) return;
    if (!s->zone_bits[zone]) {
        // Rounded up to whole 64-bit words: 100 LBAs need 2 words, 16 bytes.
        const size_t bytes = ((size_t)s->lba_per_zone + 63) / 64 * sizeof(xt_u64);
        s->zone_bits[zone] = static_cast<xt_u64 *>(qlm_valloc(bytes));
        // Without room the LBA is not remembered: the replay would then
        // take a write of it older than its page's trim for one the trim
        // removed. The start cannot be sure of the map.
        if (!s->zone_bits[zone]) {
            rcvy_set_delay_data_loss(d, "no memory for the replay's marks");
            return;
        }
        std::memset(s->zone_bits[zone], 0, bytes);
    }
    s->zone_bits[zone][zl / 64] |= 1ull << (zl % 64);
}

// Tells whether a drive-wide LBA was marked. With 1000 LBAs a zone, LBA 2130 is zone 2, zone LBA
// 130, so word 2, bit 2. A zone never marked has no bitmap and answers false.
bool pf_lba_reset(qlm_mul_drv *d, xt_u64 lba)
{
    const pf_reset_set *s = reset_set(d);
    if (!s || !s->lba_per_zone) return false;
    const xt_u64 zone = lba / s->lba_per_zone, zl = lba % s->lba_per_zone;
    return zone < s->zones && s->zone_bits[zone] && ((s->zone_bits[zone][zl / 64] >> (zl % 64)) & 1);
}

// Marks the LBAs of one zone from its loaded primary pages. The set is checked before the leaf, so
// a missing leaf is an error only while a set exists.
qlmError reset_non_cover_zone(qlm_mul_drv *d, xt_u32 zone, qlm_mpage **leaf)
{
    if (!reset_set(d)) return NO_ERROR;
    if (!real_addr(leaf)) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, NULL routing leaf, zone: %d\n", "reset_non_cover_zone", (int)zone);
        return QLM_BLK_ASSERT(d, 3000);
    }
    const xt_u32 per = per_page(d);
    const xt_u32 lbas = get_zone_lba_num(d, zone);
    const xt_u32 pages = per ? (lbas + per - 1) / per : 0;
    for (xt_u32 i = 0; i < pages && i < ROUTE_PRIMARY_SLOTS; i++) {
        qlm_mpage *p = leaf[i];
        // The order matters: the header may be read only after the slot has proved to be a page in
        // memory and not a media location.
        if (!real_addr(p) || l2p_slot_on_media(p) || p->header.zone_index != zone) continue;
        if (d->fmap_size != 1 && !is_primary_mpage(p)) continue;
        reset_page(d, p);
    }
    return NO_ERROR;
}

void pf_reset_non_cover_page(qlm_mul_drv *d, qlm_mpage *p)
{
    if (!reset_set(d) || !real_addr(p) || p->header.LBA_end < p->header.LBA_start) return;
    // Old marks of the page's whole range go first, so that afterwards they reflect its present
    // entries alone. The end is widened to 64 bits before the 1 is added, so it cannot wrap.
    unmark_range(d, (xt_u32)p->header.zone_index, p->header.LBA_start, (xt_u64)p->header.LBA_end + 1);
    // An extended page of a flex map only loses its marks; reset_page understands radix and
    // primary layouts.
    if (d->fmap_size == 1 || is_primary_mpage(p)) reset_page(d, p);
}
