// The orderly stop's routing save and its restore: the map's routing leaves
// (which map page of which zone lies where) go to the system band as ROUTE
// pages, followed by a TAIL page holding the routing tail, and the next start
// after an orderly stop reads them back so that the map pages load without a
// scan of the band.
//
// Ownership: the routing tail (`rtail` of the system-stream state) lives from
// the start of a save or restore to its end; every ROUTE and TAIL buffer
// belongs to its write or read until the completion frees it.
#include "fm_save.h"

#include <cstring>

#include "l2p_map.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_gc.h"
#include "mpage_pad.h"
#include "mpage_summary.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 kMpageAssert = 3007;
constexpr xt_u32 kSubmitAssert = 2002;
constexpr xt_u32 kOpenSysAssert = 3000;
constexpr xt_u32 kTagAssert = 2005;
constexpr xt_u32 kWalkAssert = 3014;
constexpr xt_u32 kReadTries = 1000000;
constexpr xt_u64 kReadWaitUs = 10000000;   // 100,000 polls of 100 us
constexpr xt_u32 kReadWaits = 3;           // a system read given up after FM_SYS_READ_GIVE_UP_US
static_assert(kReadWaitUs * kReadWaits == FM_SYS_READ_GIVE_UP_US);
constexpr xt_u64 kZoneYieldUs = 10000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
bool flex(const qlm_mul_drv *d) { return d->fmap_size != 1; }
bool no_page(xt_u64 v) { return v <= ROUTE_NO_PAGE_MAX || v == ~0ull; }
// A system read that failed on the media (not for want of the drive).
bool lost_to_media(qlmError st)
{
    return st == ERROR_MEDIA_ERROR || st == ERROR_READ_ERROR || st == ERROR_CRC || st == ERROR_ERASED_PAGE;
}
xt_u64 pba36(xt_u64 v) { return v & PBA_NONE; }

// The routing tail and what its completions share.
struct rtail_mem {
    routing_tail t;
    qlm_spinlock_t lock;      // sblocks, sblkidx, start_scan_pba
    qlm_atomic_t tag_errors;  // ROUTE or TAIL pages whose tags did not hold after writing
    xt_u32 overflow;          // ROUTE or TAIL pages entered a fifth system block
    qlm_atomic_t tail_done;
};

rtail_mem *rt(qlm_mul_drv *d) { return static_cast<rtail_mem *>(d->sys_stream->rtail); }

rtail_mem *new_rtail(qlm_mul_drv *d)
{
    auto *r = static_cast<rtail_mem *>(qlm_malloc(sizeof(rtail_mem)));
    if (!r) return nullptr;
    memset(r, 0, sizeof(*r));
    __linux_spin_lock_init(&r->lock);
    r->t.start_scan_pba = PBA_NONE;
    d->sys_stream->rtail = r;
    return r;
}

void free_rtail(qlm_mul_drv *d)
{
    qlm_mfree(d->sys_stream->rtail);
    d->sys_stream->rtail = nullptr;
}

// Records the system block a ROUTE or TAIL page landed in; a fifth block is
// not recorded (the restore reads four) and makes the save fail.
void note_sblock(qlm_mul_drv *d, rtail_mem *r, xt_u64 loc, bool first_route)
{
    const xt_u32 b = rvn_pba2sbid(dev_of(d), pba36(loc));
    unsigned long f;
    linux_spin_lock_irqsave(&r->lock, &f);
    if (first_route && pba36(r->t.start_scan_pba) == PBA_NONE) r->t.start_scan_pba = pba36(loc);
    if (!r->t.sblkidx || r->t.sblocks[r->t.sblkidx - 1] != b) {
        if (r->t.sblkidx < 4)
            r->t.sblocks[r->t.sblkidx++] = b;
        else
            r->overflow = 1;
    }
    linux_spin_unlock_irqrestore(&r->lock, f);
}

// ---------------------------------------------------------------------------
// Save
// ---------------------------------------------------------------------------

qlmError issue_flush_write_cb(qlmError status, void *context, xt_u32)
{
    auto *ctx = static_cast<rcovry_cb_cntx *>(context);
    qlm_mul_drv *d = ctx->drive;
    sys_stream_ctx_t *s = d->sys_stream;
    qlmError rc = NO_ERROR;
    if (status != ERROR_WRITE_CMPL_GONE) {
        (void)is_sblock_changed(d, ctx->map_entry);
        // Read back only by the next start, before the map-page GC runs.
        mpage_mark_slot_invalid(d, ctx->map_entry);
        rtail_mem *r = rt(d);
        const auto *pg = static_cast<const route_page *>(ctx->buff);
        if (blk_meta_tag40(&pg->half[0]) != ROUTE_HEADER_MAGIC || blk_meta_tag40(&pg->half[1]) != ROUTE_HEADER_MAGIC ||
            status != NO_ERROR) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, header mismatch <0x%x, 0x%x> status %d\n", "issue_flush_write_cb",
                    (xt_u32)blk_meta_tag40(&pg->half[0]), (xt_u32)blk_meta_tag40(&pg->half[1]), (int)status);
            if (r) qlm_atomic_inc(&r->tag_errors);
            rc = QLM_BLK_ASSERT(d, kMpageAssert);
        } else {
            qlm_atomic_inc(&s->debug_rout_leaf_cnt);
            if (r) note_sblock(d, r, ctx->map_entry, true);
        }
        const xt_u32 b = rvn_pba2sbid(dev_of(d), pba36(ctx->map_entry));
        if (d->gpmem_id && b < mim_mem_id_count(d)) qlm_atomic_inc(&d->gpmem_id->param_nps[b].commited_wr_count);
    }
    sys_write_slot_end(d, ctx);
    return rc;
}

// Writes one page of the band into its next slot and adds its two summary
// entries of `type`, all under fls_lock; `fill` completes the page with the
// slot's summary number first. The page and its context belong to the
// completion once the write is taken.
template <typename Fill>
qlmError write_band_page(qlm_mul_drv *d, void *page, rvn_callback_t cb, xt_u32 type, const char *fn, Fill fill)
{
    sys_stream_ctx_t *s = d->sys_stream;
    mpage_mgr_t *m = d->mpage_mgr;
    auto *ctx = static_cast<rcovry_cb_cntx *>(qlm_malloc(sizeof(rcovry_cb_cntx)));
    if (!ctx) {
        qlm_vfree(page);
        return QLM_BLK_ASSERT(d, kSubmitAssert);
    }
    memset(ctx, 0, sizeof(*ctx));
    linux_mutex_lock(&m->fls_lock);
    // A run that wrote no map page has no open system block yet: a dummy
    // page opens one, as for a map-page flush.
    qlmError st = sys_open_block(d) == SYS_NO_BLOCK ? mpage_flush_dummy(d, nullptr, 1) : NO_ERROR;
    if (st == NO_ERROR) {
        fill(s->sumry_num);
        ctx->drive = d;
        ctx->buff = page;
        ctx->offset = mpage_get_current_append_point(d, 0);
        st = sys_write_slot(d, page, cb, ctx, true, fn);
    }
    if (st == NO_ERROR) {
        st = add_sumry_entry_4k(d, type, nullptr, type, nullptr);
        linux_mutex_unlock(&m->fls_lock);
        return st;
    }
    linux_mutex_unlock(&m->fls_lock);
    qlm_vfree(page);
    qlm_mfree(ctx);
    rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s assert err: %d\n", fn, (int)st);
    if (st == ERROR_DEVICE_GONE || sr(d)) return ERROR_DEVICE_GONE;
    (void)QLM_BLK_ASSERT(d, kSubmitAssert);
    return ERROR_ASSERT;
}

qlmError issue_rout_leaf_flush(qlm_mul_drv *d, route_page *page)
{
    return write_band_page(d, page, issue_flush_write_cb, ROUTE, "issue_rout_leaf_flush", [&](xt_u32 num) {
        for (route_half &h : page->half) (void)set_sumry_num_in_header(d, &h.hdr, num);
    });
}

route_page *new_route_page()
{
    auto *p = static_cast<route_page *>(qlm_valloc(sizeof(route_page)));
    if (p) memset(p, 0xFF, sizeof(*p));
    return p;
}

void set_half(route_half *h, xt_u32 zone, xt_u32 loc, xt_u32 first, xt_u32 n)
{
    h->hdr.magic_header = ROUTE_HEADER_MAGIC;
    h->hdr.zone_index = zone & 0xFFFFF;
    h->hdr.offset = (first * 8) & 0xFFFF;
    h->hdr.num_of_valid_bytes = (n * 8) & 0xFFF;
    h->hdr.loc = loc & 0x7;
}

}  // namespace

xt_u64 fm_route_slot_value(const void *slot)
{
    const xt_u64 v = reinterpret_cast<uintptr_t>(slot);
    if (no_page(v)) return v;
    if (l2p_slot_on_media(slot)) return l2p_slot_location(slot).data;
    const auto *p = static_cast<const qlm_mpage *>(slot);
    return p->tail.od_pba[1];
}

qlmError copy_rout_leaf_pba(qlm_mul_drv *drive, xt_u32 zone, xt_u32 loc, void *const *slots, xt_u32 nslots)
{
    const xt_u8 dev = dev_of(drive);
    route_page *pg[ROUTE_PAGES_PER_LEAF] = {new_route_page(), new_route_page()};
    if (!pg[0] || !pg[1]) {
        qlm_vfree(pg[0]);
        qlm_vfree(pg[1]);
        return QLM_BLK_ASSERT(drive, kSubmitAssert);
    }
    // Halves in order: 252, 252, the rest, none.
    route_half *half[4] = {&pg[0]->half[0], &pg[0]->half[1], &pg[1]->half[0], &pg[1]->half[1]};
    const xt_u32 n2 = nslots - 2 * ROUTE_ENTRIES_PER_HALF;
    set_half(half[0], zone, loc, 0, ROUTE_ENTRIES_PER_HALF);
    set_half(half[1], zone, loc, ROUTE_ENTRIES_PER_HALF, ROUTE_ENTRIES_PER_HALF);
    set_half(half[2], zone, loc, 2 * ROUTE_ENTRIES_PER_HALF, n2);
    set_half(half[3], zone, loc, nslots, 0);
    for (xt_u32 i = 0; i < nslots; i++) {
        const xt_u64 v = reinterpret_cast<uintptr_t>(slots[i]);
        if (!no_page(v) && !l2p_slot_on_media(slots[i])) {
            const auto *p = static_cast<const qlm_mpage *>(slots[i]);
            const xt_u64 linked = p->tail.od_pba[0];
            if (linked != 0 && linked != ~0ull) {
                // A page still linked for flushing has no media copy to name.
                const mentry e{.data = p->tail.od_pba[1]};
                rvn_log(dev, BLK_MAP, PL_ERR, "in_mem mpage: %llx %llx, ep idx %d ccp_offset %d\n",
                        (unsigned long long)linked, (unsigned long long)e.data, (int)e.ep_idx, (int)e.ccp_off);
                qlm_vfree(pg[0]);
                qlm_vfree(pg[1]);
                (void)QLM_BLK_ASSERT(drive, kMpageAssert);
                return ERROR_ASSERT;
            }
        }
        half[i / ROUTE_ENTRIES_PER_HALF]->entry[i % ROUTE_ENTRIES_PER_HALF] = fm_route_slot_value(slots[i]);
    }
    qlmError rc = issue_rout_leaf_flush(drive, pg[0]);
    if (rc != NO_ERROR) {
        qlm_vfree(pg[1]);
        return rc;
    }
    return issue_rout_leaf_flush(drive, pg[1]);
}

namespace {

// The leaf `loc` (0 primary, 1 to 3 extended) of `zone` that the save
// writes, or nullptr: every zone's primary leaf, and on a flex map each
// extended leaf the primary one holds.
void **saved_leaf(qlm_mul_drv *drive, xt_u32 zone, xt_u32 loc)
{
    auto **leaf = reinterpret_cast<void **>(_get_rtree_root(drive, zone));
    if (!leaf || !loc) return leaf;
    if (!flex(drive) || loc > ROUTE_EXT_LEAVES) return nullptr;
    auto **ext = static_cast<void **>(leaf[ROUTE_LEAF_SLOTS - loc]);
    return no_page(reinterpret_cast<uintptr_t>(ext)) ? nullptr : ext;
}

// The ROUTE pages a save of the map as it is in memory writes.
xt_u64 route_pages_saved(qlm_mul_drv *drive)
{
    xt_u64 n = 0;
    for (xt_u32 z = 0; z < drive->l2pmap_ctx->valid_zone_num; z++)
        for (xt_u32 loc = 0; loc <= ROUTE_EXT_LEAVES; loc++)
            if (saved_leaf(drive, z, loc)) n += ROUTE_PAGES_PER_LEAF;
    return n;
}

}  // namespace

qlmError flush_routing_leaves_zone(qlm_mul_drv *drive, xt_u32 zone)
{
    auto **leaf = saved_leaf(drive, zone, 0);
    if (!leaf) return NO_ERROR;
    qlmError rc = copy_rout_leaf_pba(drive, zone, 0, leaf, ROUTE_PRIMARY_SLOTS);
    xt_u64 t0 = qlm_gettimeus();
    for (xt_u32 loc = 1; flex(drive) && loc <= ROUTE_EXT_LEAVES && rc == NO_ERROR; loc++) {
        if (qlm_gettimeus() - t0 > kZoneYieldUs) {
            qlm_usleep(10);
            t0 = qlm_gettimeus();
        }
        auto **ext = saved_leaf(drive, zone, loc);
        if (ext) rc = copy_rout_leaf_pba(drive, zone, loc, ext, ROUTE_LEAF_SLOTS);
    }
    return rc;
}

namespace {

qlmError flush_tail_cb(qlmError status, void *context, xt_u32)
{
    auto *ctx = static_cast<rcovry_cb_cntx *>(context);
    qlm_mul_drv *d = ctx->drive;
    const xt_u8 dev = dev_of(d);
    rtail_mem *r = rt(d);
    qlmError rc = NO_ERROR;
    if (status != ERROR_WRITE_CMPL_GONE && r) {
        if (is_sblock_changed(d, ctx->map_entry)) note_sblock(d, r, ctx->map_entry, false);
        mpage_mark_slot_invalid(d, ctx->map_entry);
        const auto *pg = static_cast<const tail_page *>(ctx->buff);
        if (status != NO_ERROR || blk_meta_tag40(pg) != TAIL_HEADER_MAGIC ||
            (pg->tag2 & 0xFFFFFFFFFFULL) != TAIL_HEADER_MAGIC) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s, header mismatch <0x%x, 0x%x>\n", "flush_tail_cb",
                    (xt_u32)blk_meta_tag40(pg), (xt_u32)(pg->tag2 & 0xFFFFFFFFFFULL));
            qlm_atomic_inc(&r->tag_errors);
            rc = QLM_BLK_ASSERT(d, kMpageAssert);
        } else {
            const xt_u64 loc = pba36(ctx->map_entry);
            rvn_log(dev, BLK_MAP, PL_ACT, "%s pba: 0x%x, sbid: %d, ver: %d, enable_cross_check: %d\n", "flush_tail_cb",
                    (xt_u32)loc, (int)rvn_pba2sbid(dev, loc), (int)pg->tail.tail_ver, (int)pg->tail.enable_cross_check);
            r->t.tail_pba = loc;
            gsd_sys_band_tail_pba(dev, loc);
            rvn_log(dev, RVN_PF, PL_ACT, "%s: sys_band_tail_pba content %llxh, pba %llxh\n", "flush_tail_cb",
                    (unsigned long long)loc, (unsigned long long)ctx->map_entry);
            if (master_map_t *mm = d->gmap.pmaster) {
                mm->tail_pba_low_4B = (xt_u32)loc;
                mm->tail_pba_high_4B = (xt_u32)(loc >> 32);
            }
            qlm_atomic_set(&r->tail_done, 1);
        }
    }
    sys_write_slot_end(d, ctx);
    return rc;
}

qlmError flush_tail(qlm_mul_drv *d, rtail_mem *r, xt_u32 enable_cross_check)
{
    sys_stream_ctx_t *s = d->sys_stream;
    auto *pg = static_cast<tail_page *>(qlm_valloc(sizeof(tail_page)));
    if (!pg) return QLM_BLK_ASSERT(d, kSubmitAssert);
    memset(pg, 0, sizeof(*pg));
    return write_band_page(d, pg, flush_tail_cb, TAIL, "flush_routing_leaves", [&](xt_u32 num) {
        pg->hdr.magic_header = TAIL_HEADER_MAGIC;
        (void)set_sumry_num_in_header(d, &pg->hdr, num);
        pg->tag2 = TAIL_HEADER_MAGIC;
        r->t.hot_scr = s->hot_scr;
        r->t.gc_scr = s->gc_scr;
        r->t.wl_scr = s->wl_scr;
        r->t.tail_ver = TAIL_VERSION;
        r->t.enable_cross_check = enable_cross_check;
        unsigned long f;
        linux_spin_lock_irqsave(&r->lock, &f);
        pg->tail = r->t;
        linux_spin_unlock_irqrestore(&r->lock, f);
    });
}

}  // namespace

qlmError flush_routing_leaves(qlm_mul_drv *drive, xt_u32 enable_cross_check)
{
    const xt_u8 dev = dev_of(drive);
    sys_stream_ctx_t *s = drive->sys_stream;
    if (sr(drive) || drive->read_mode || !s || !drive->mpage_mgr || !drive->l2pmap_ctx) return ERROR_DEVICE_NOT_READY;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s start\n", "flush_routing_leaves");
    qlm_atomic_set(&s->debug_rout_leaf_cnt, 0);
    rtail_mem *r = new_rtail(drive);
    if (!r) return QLM_BLK_ASSERT(drive, kSubmitAssert);
    qlmError rc = NO_ERROR;
    if (drive->fast_recovery_enabled == 1) {
        rvn_log(dev, BLK_MAP, PL_ACT, "fast_recovery: enabled, skip flush routing leaves.\n");
    } else {
        rvn_log(dev, BLK_MAP, PL_ACT, "fast_recovery: disabled, flush routing leaves.\n");
        const xt_u32 zones = drive->l2pmap_ctx->valid_zone_num;
        for (xt_u32 z = 0; z < zones && rc == NO_ERROR; z++) {
            if (z % 10000 == 0) rvn_log(dev, BLK_MAP, PL_ACT, "zone_idx: %d\n", (int)z);
            rc = flush_routing_leaves_zone(drive, z);
        }
    }
    wait_sys_stream_traffic_done(drive);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, routing leaves flush done, total flushed: %d\n", "flush_routing_leaves",
            (int)qlm_atomic_read(&s->debug_rout_leaf_cnt));
    if (rc == NO_ERROR) {
        pad_till_sumry_boundary(drive);
        wait_sys_stream_traffic_done(drive);
        if (qlm_atomic_read(&s->sumry_entries) != 0) {
            rvn_log(dev, BLK_MAP, PL_ERR, "before tail flush, sumry_entries = %d\n",
                    (int)qlm_atomic_read(&s->sumry_entries));
            rc = QLM_BLK_ASSERT(drive, kMpageAssert);
        }
    }
    if (rc == NO_ERROR) rc = flush_tail(drive, r, enable_cross_check);
    wait_sys_stream_traffic_done(drive);
    if (rc == NO_ERROR) pad_till_next_parity_group(drive);
    // The save holds only when every page landed as written, the TAIL among
    // them, within the four system blocks the restore reads.
    if (rc == NO_ERROR && (qlm_atomic_read(&r->tag_errors) || !qlm_atomic_read(&r->tail_done))) rc = ERROR_ASSERT;
    if (rc == NO_ERROR && r->overflow) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: the routing save spans more than four system blocks\n",
                "flush_routing_leaves");
        rc = ERROR_ASSERT;
    }
    if (rc == NO_ERROR) drive->gmap.stop_map_saved = 1;
    free_rtail(drive);
    return rc;
}

// ---------------------------------------------------------------------------
// Restore
// ---------------------------------------------------------------------------

namespace {

struct rd_ctx {
    qlm_mul_drv *drive;
    void *page;
    xt_u64 map_entry;
    fm_route_sink *sink;
    qlm_atomic_t *done;
    qlm_atomic_t *failed;
    qlm_wait_queue_head_t *wq;
    qlm_spinlock_t *lock;
};

qlmError read_radix_leaves_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<rd_ctx *>(context);
    qlm_mul_drv *d = c->drive;
    if (status != NO_ERROR) {
        // A ROUTE page that does not read may have named map pages: the
        // restore fails rather than leave them unknown.
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: read of 0x%llx failed %d\n", "read_radix_leaves_cb",
                (unsigned long long)c->map_entry, (int)status);
        qlm_atomic_inc(c->failed);
        if (lost_to_media(status)) __atomic_fetch_add(&d->route_load_failed, (xt_u64)1, __ATOMIC_RELAXED);
    } else {
        const auto *pg = static_cast<const route_page *>(c->page);
        const char *why = nullptr;
        unsigned long f;
        linux_spin_lock_irqsave(c->lock, &f);
        if (blk_meta_tag40(&pg->half[0]) == ROUTE_HEADER_MAGIC) qlm_atomic_inc(&d->sys_stream->debug_rout_leaf_cnt);
        const qlmError st = fm_parse_route_page(pg, c->sink, &why);
        linux_spin_unlock_irqrestore(c->lock, f);
        if (st != NO_ERROR) {
            // Its slots are unknown: the restore fails as for a page that
            // does not read.
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s: ROUTE page at 0x%llx is damaged: %s\n", "read_radix_leaves_cb",
                    (unsigned long long)c->map_entry, why);
            qlm_atomic_inc(c->failed);
            __atomic_fetch_add(&d->route_load_failed, (xt_u64)1, __ATOMIC_RELAXED);
        }
    }
    qlm_vfree(c->page);
    // The count and the wake-up under the lock: the waiter takes it before
    // its counters and queue go out of scope.
    unsigned long f;
    linux_spin_lock_irqsave(c->lock, &f);
    qlm_atomic_inc(c->done);
    linux_wake_up(c->wq);
    linux_spin_unlock_irqrestore(c->lock, f);
    qlm_mfree(c);
    return NO_ERROR;
}

// A synchronous read's state outlives its waiter when the device layer
// answers after the waiter gave up: the waiter and the completion each hold
// a reference, and the card writes into `buf`, never into the caller's page.
struct sync_rd {
    qlm_atomic_t done;
    qlm_atomic_t refs;
    volatile qlmError st;
    qlm_wait_queue_head_t wq;
    qlm_mul_drv *d;
    void *buf;
};

void put_sync_rd(sync_rd *r)
{
    if (!qlm_atomic_dec_and_test(&r->refs)) return;
    qlm_vfree(r->buf);
    qlm_mfree(r);
}

qlmError read_tail_cb(qlmError status, void *context, xt_u32)
{
    auto *r = static_cast<sync_rd *>(context);
    r->st = status;
    qlm_atomic_set(&r->done, 1);
    linux_wake_up(&r->wq);
    put_sync_rd(r);
    return NO_ERROR;
}

struct count_wait {
    qlm_atomic_t *done;
    xt_u32 want;
    qlm_mul_drv *d;
};
int counted(void *arg)
{
    auto *w = static_cast<count_wait *>(arg);
    return (xt_u32)qlm_atomic_read(w->done) >= w->want || qlm_drive_frozen(w->d);
}
int sync_done(void *arg)
{
    auto *r = static_cast<sync_rd *>(arg);
    return qlm_atomic_read(&r->done) || qlm_drive_frozen(r->d);
}

}  // namespace

qlmError submit_sys_read(qlm_mul_drv *d, void *page, xt_u64 loc, rvn_callback_t cb, void *ctx, xt_u64 retry_us)
{
    mentry e{};
    e.pba = pba36(loc);
    e.comp_len = CLEN_UNCOMPRESSED;
    blk_ftl_io_ctx *io = make_general_sys_read_cntx(d, page, cb, ctx, e.data);
    if (!io) return ERROR_MALLOC;
    qlmError st = ERROR_DEVICE_NOT_READY;
    const qlmError range = qlm_check_lba_oor(d, io->lba);
    for (xt_u32 i = 0; i < kReadTries; i++) {
        if (qlm_drive_frozen(d)) {
            st = ERROR_ASSERT;
            break;
        }
        st = range != NO_ERROR ? range : rvn_submit_read(io);
        if (st == NO_ERROR || st == ERROR_INVALID_PARAM || st == ERROR_ASSERT) break;
        qlm_usleep(retry_us);
    }
    qlm_mfree(io);
    if (st != NO_ERROR) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s assert err: %d\n", "scan_and_update_routing_leaves", (int)st);
        if (st == ERROR_INVALID_PARAM || st == ERROR_ASSERT || qlm_drive_frozen(d))
            (void)QLM_BLK_ASSERT(d, kSubmitAssert);
    }
    return st;
}

qlmError fm_check_tail_page(const tail_page *pg, routing_tail *out, const char **why)
{
    const char *bad = nullptr;
    if (blk_meta_tag40(pg) != TAIL_HEADER_MAGIC || (pg->tag2 & 0xFFFFFFFFFFULL) != TAIL_HEADER_MAGIC)
        bad = "tail magic header does not match";
    else if (pg->tail.sblkidx > 4)
        bad = "more than four system blocks";
    if (why) *why = bad;
    if (bad) return ERROR_FOOTER_CORRUPTED;
    *out = pg->tail;
    return NO_ERROR;
}

qlmError fm_parse_route_page(const route_page *pg, fm_route_sink *sink, const char **why)
{
    if (why) *why = nullptr;
    if (blk_meta_tag40(&pg->half[0]) != ROUTE_HEADER_MAGIC) return NO_ERROR;
    const char *bad = nullptr;
    for (const route_half &h : pg->half) {
        const xt_u32 off = (xt_u32)h.hdr.offset, len = (xt_u32)h.hdr.num_of_valid_bytes;
        if (blk_meta_tag40(&h) != ROUTE_HEADER_MAGIC)
            bad = "half without its tag";
        else if (h.hdr.zone_index != pg->half[0].hdr.zone_index || h.hdr.loc != pg->half[0].hdr.loc ||
                 h.hdr.loc > ROUTE_EXT_LEAVES)
            bad = "halves of different leaves";
        else if (off % 8 || len % 8 || len / 8 > ROUTE_ENTRIES_PER_HALF || off / 8 + len / 8 > ROUTE_LEAF_SLOTS)
            bad = "entries outside the leaf";
        if (bad) break;
    }
    if (bad) {
        if (why) *why = bad;
        return ERROR_FOOTER_CORRUPTED;
    }
    for (const route_half &h : pg->half) recover_mpage_pba(&h, sink);
    return NO_ERROR;
}

void recover_mpage_pba(const route_half *h, fm_route_sink *sink)
{
    const xt_u32 first = (xt_u32)h->hdr.offset / 8, n = (xt_u32)h->hdr.num_of_valid_bytes / 8;
    for (xt_u32 i = 0; i < n; i++) {
        const xt_u64 v = h->entry[i];
        if (v == 0 || v == ~0ull) continue;
        sink->fn(sink, (xt_u32)h->hdr.zone_index, (xt_u32)h->hdr.loc, first + i, v);
    }
}

xt_u64 get_open_sys_blk_last_pba(qlm_mul_drv *drive, xt_u32 sid, xt_u32 last_valid)
{
    const char *fn = "get_open_sys_blk_last_pba";
    const xt_u8 dev = dev_of(drive);
    mim_mem_id_t *t = drive->gpmem_id;
    if (!t || sid >= mim_mem_id_count(drive)) return PBA_NONE;
    if (t->ps.param[sid].stream != MIM_SYS_STREAM) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, sid: %d, stream: %d\n", fn, (int)sid, (int)t->ps.param[sid].stream);
        (void)QLM_BLK_ASSERT(drive, kOpenSysAssert);
        return PBA_NONE;
    }
    const xt_32 seal = qlm_atomic_read(&t->param_nps[sid].seal);
    if (seal != 0) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, sid: %d, seal: %d\n", fn, (int)sid, (int)seal);
        (void)QLM_BLK_ASSERT(drive, kOpenSysAssert);
        return PBA_NONE;
    }
    // The append point is the device layer's: the first slot it has not
    // programmed.
    const xt_u32 size = (xt_u32)qlm_atomic_read(&t->param_nps[sid].size);
    const xt_u64 ap = blk_ftl_get_append_point(dev, sid) & PBA_NONE;
    xt_u32 n = 0;
    while (n < size && rvn_compare_pba(dev, rvn_get_sys_pba(dev, sid, n) & PBA_NONE, ap) < 0) n++;
    if (last_valid && n) n--;
    return rvn_get_sys_pba(dev, sid, n) & PBA_NONE;
}

qlmError fm_read_sys_sync(qlm_mul_drv *drive, xt_u64 loc, void *page)
{
    auto *r = static_cast<sync_rd *>(qlm_malloc(sizeof(sync_rd)));
    void *buf = qlm_valloc(SYS_SLOT_BYTES);
    if (!r || !buf) {
        qlm_mfree(r);
        qlm_vfree(buf);
        return ERROR_MALLOC;
    }
    memset(r, 0, sizeof(*r));
    linux_init_waitqueue_head(&r->wq);
    r->d = drive;
    r->buf = buf;
    qlm_atomic_set(&r->refs, 2);
    const qlmError st = submit_sys_read(drive, buf, loc, read_tail_cb, r, 10);
    if (st != NO_ERROR) {
        // Nothing was queued: no completion will drop its reference.
        qlm_atomic_set(&r->refs, 1);
        put_sync_rd(r);
        return st;
    }
    // A read the device layer took but never answers must not hold the
    // caller (a start would hang): after the hang check it is given up.
    qlmError rc = NO_ERROR;
    for (xt_u32 w = 0;; w++) {
        if (qlm_thread_wait_event_timeout_us(&r->wq, sync_done, r, kReadWaitUs) && qlm_atomic_read(&r->done)) {
            rc = r->st;
            if (rc == NO_ERROR) memcpy(page, buf, SYS_SLOT_BYTES);
            break;
        }
        if (qlm_drive_frozen(drive)) {
            rc = ERROR_ASSERT;
            break;
        }
        if (w == 0) qlm_hw_hang_do_detection(drive);
        if (w + 1 >= kReadWaits) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: system read at 0x%llx did not complete in %llu us\n",
                    "fm_read_sys_sync", (unsigned long long)pba36(loc),
                    (unsigned long long)(kReadWaitUs * kReadWaits));
            rc = ERROR_TIMEOUT;
            break;
        }
    }
    put_sync_rd(r);
    return rc;
}

qlmError fm_read_tail(qlm_mul_drv *drive, xt_u64 tail_pba, routing_tail *out)
{
    const xt_u8 dev = dev_of(drive);
    auto *pg = static_cast<tail_page *>(qlm_valloc(sizeof(tail_page)));
    if (!pg) return ERROR_MALLOC;
    memset(pg, 0, sizeof(*pg));
    qlmError st = fm_read_sys_sync(drive, tail_pba, pg);
    if (st == NO_ERROR) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, read tail pba: 0x%llx, ver: %d\n", "read_tail_cb",
                (unsigned long long)tail_pba, (int)pg->tail.tail_ver);
        const char *why = nullptr;
        st = fm_check_tail_page(pg, out, &why);
        if (st != NO_ERROR) rvn_log(dev, BLK_MAP, PL_ERR, "Tail at 0x%llx is damaged: %s\n", (unsigned long long)tail_pba, why);
    } else {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: tail at 0x%llx does not read: %d\n", "fm_read_tail",
                (unsigned long long)tail_pba, (int)st);
    }
    qlm_vfree(pg);
    return st;
}

qlmError recover_routing_leaves(qlm_mul_drv *drive, const routing_tail *t, fm_route_sink *sink)
{
    const xt_u8 dev = dev_of(drive);
    sys_stream_ctx_t *s = drive->sys_stream;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s start_pba: 0x%x sblkidx: %d sblocks[0]: %d sblocks[1]: %d sblocks[2]: %d "
                                  "sblocks[3]: %d\n",
            "recover_routing_leaves", (xt_u32)t->start_scan_pba, (int)t->sblkidx, (int)t->sblocks[0],
            (int)t->sblocks[1], (int)t->sblocks[2], (int)t->sblocks[3]);
    if (t->sblkidx > 4) return ERROR_FOOTER_CORRUPTED;
    // The save wrote its ROUTE pages and then the TAIL: in the last block
    // the tail names, or in the block the band went on to (a TAIL page is
    // built before its own block is noted). A walk that would not end at the
    // TAIL reads pages the save never wrote (the rest of the open system
    // block, each through every read retry and rebuild) and describes no
    // save.
    if (pba36(t->start_scan_pba) != PBA_NONE) {
        const char *bad = t->sblkidx ? nullptr : "no block";
        const xt_u32 tb = rvn_pba2sbid(dev, pba36(t->tail_pba));
        for (xt_u32 i = 0; !bad && i < t->sblkidx; i++) {
            if (t->sblocks[i] >= drive->card_info.num_blk)
                bad = "a block outside the drive";
            else if (mim_param_get(drive, t->sblocks[i]).stream != MIM_SYS_STREAM)
                bad = "a block outside the system band";
            else if (t->sblocks[i] == tb && i + 1 < t->sblkidx)
                bad = "the TAIL is in a block before the last";
        }
        if (!bad && t->sblocks[0] == tb && rvn_pba2sbid(dev, pba36(t->start_scan_pba)) == tb &&
            sys_slot_of(drive, t->start_scan_pba) >= sys_slot_of(drive, t->tail_pba))
            bad = "the walk starts after the TAIL";
        if (bad) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s: the walk does not end at the TAIL (0x%llx): %s\n",
                    "recover_routing_leaves", (unsigned long long)pba36(t->tail_pba), bad);
            return ERROR_FOOTER_CORRUPTED;
        }
    }
    qlm_atomic_t done, failed;
    qlm_atomic_set(&done, 0);
    qlm_atomic_set(&failed, 0);
    qlm_wait_queue_head_t wq;
    linux_init_waitqueue_head(&wq);
    qlm_spinlock_t lock;
    __linux_spin_lock_init(&lock);
    xt_u32 issued = 0;
    qlmError rc = NO_ERROR;
    const xt_u32 slots = tpx_get_generic_slc_blk_size(dev);
    for (xt_u32 i = 0; i < t->sblkidx && rc == NO_ERROR; i++) {
        const xt_u32 b = t->sblocks[i];
        xt_u32 k = 0;
        if (i == 0) {
            if (pba36(t->start_scan_pba) == PBA_NONE) break;   // no ROUTE page was written
            if (rvn_pba2sbid(dev, pba36(t->start_scan_pba)) != b) {
                rvn_log(dev, BLK_MAP, PL_ERR, "%s sbid: %d rtail->sblocks[%d]: %d\n", "recover_routing_leaves",
                        (int)rvn_pba2sbid(dev, pba36(t->start_scan_pba)), (int)i, (int)b);
                rc = ERROR_FOOTER_CORRUPTED;
                break;
            }
            k = sys_slot_of(drive, t->start_scan_pba);
        } else {
            rvn_log(dev, BLK_MAP, PL_LOG, "%s rtail->sblocks[%d]: %d pba: 0x%x\n", "recover_routing_leaves", (int)i,
                    (int)b, (xt_u32)rvn_get_sys_pba(dev, b, 0));
        }
        for (; k < slots && rc == NO_ERROR; k++) {
            const xt_u64 loc = pba36(rvn_get_sys_pba(dev, b, k));
            if (loc == pba36(t->tail_pba) || loc == PBA_NONE) break;
            if (rvn_pba2sbid(dev, loc) != b) break;
            if (qlm_drive_frozen(drive)) {
                rc = ERROR_ASSERT;
                break;
            }
            auto *c = static_cast<rd_ctx *>(qlm_malloc(sizeof(rd_ctx)));
            void *page = qlm_valloc(sizeof(route_page));
            if (!c || !page) {
                qlm_mfree(c);
                if (page) qlm_vfree(page);
                rc = ERROR_MALLOC;
                break;
            }
            memset(page, 0xFF, sizeof(route_page));
            *c = rd_ctx{drive, page, loc, sink, &done, &failed, &wq, &lock};
            qlm_atomic_inc(&s->rleaves_submsn_cnt);
            const qlmError st = submit_sys_read(drive, page, loc, read_radix_leaves_cb, c, 1);
            if (st != NO_ERROR) {
                qlm_atomic_dec(&s->rleaves_submsn_cnt);
                qlm_vfree(page);
                qlm_mfree(c);
                rc = st;
                break;
            }
            issued++;
        }
        rvn_log(dev, BLK_MAP, PL_LOG, "%s blk_idx: %d\n", "recover_routing_leaves", (int)i);
    }
    // Every read issued calls back into `sink` and these counters: wait for
    // all of them, whatever happened.
    count_wait w{&done, issued, drive};
    if (!qlm_thread_wait_event_timeout_us(&wq, counted, &w, kReadWaitUs)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s submsn_cnt: %d cmpltn_cnt: %d\n", "scan_and_update_routing_leaves",
                (int)issued, (int)qlm_atomic_read(&done));
        qlm_hw_hang_do_detection(drive);
        while (!qlm_thread_wait_event_timeout_us(&wq, counted, &w, kReadWaitUs)) {
        }
        if (rc == NO_ERROR) rc = ERROR_TIMEOUT;
    }
    // The completion that counted last lets go of the lock (and the queue).
    unsigned long f;
    linux_spin_lock_irqsave(&lock, &f);
    linux_spin_unlock_irqrestore(&lock, f);
    qlm_atomic_add((xt_32)qlm_atomic_read(&done), &s->rleaves_cmpltn_cnt);
    if (rc == NO_ERROR && qlm_atomic_read(&failed)) rc = ERROR_MEDIA_ERROR;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, routing leaves loading done, total: %d\n", "scan_and_update_routing_leaves",
            (int)qlm_atomic_read(&s->debug_rout_leaf_cnt));
    return rc;
}

namespace {

// Stores a restored slot into the zone's live routing leaf.
void store_into_leaf(fm_route_sink *sink, xt_u32 zone, xt_u32 loc, xt_u32 slot, xt_u64 value)
{
    qlm_mul_drv *d = static_cast<qlm_mul_drv *>(sink->arg);
    if (!d->l2pmap_ctx || zone >= d->l2pmap_ctx->valid_zone_num || loc > ROUTE_EXT_LEAVES) return;
    auto **leaf = reinterpret_cast<void **>(_get_rtree_root(d, zone));
    if (!leaf) return;
    if (loc) {
        if (!flex(d)) return;
        leaf = static_cast<void **>(leaf[ROUTE_LEAF_SLOTS - loc]);
        if (no_page(reinterpret_cast<uintptr_t>(leaf))) return;
    } else if (slot >= ROUTE_PRIMARY_SLOTS) {
        return;
    }
    // A radix slot holds a page, nothing, or the marked location of a page
    // read back on demand.
    if (!flex(d)) {
        mentry at;
        at.data = value;
        leaf[slot] = no_page(value) ? nullptr : l2p_location_slot(at);
        return;
    }
    leaf[slot] = reinterpret_cast<void *>(static_cast<uintptr_t>(value));
}

}  // namespace

xt_u64 fm_tail_location(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    const master_map_t *m = drive->gmap.pmaster;
    const xt_u64 master = m ? ((xt_u64)m->tail_pba_high_4B << 32 | m->tail_pba_low_4B) : 0;
    unsigned long f = 0;
    mim_mem_id_t *t = drive->gpmem_id;
    if (t && !mim_is_open_fifo_empty(drive, MIM_SYS_STREAM, &f)) {
        const xt_u32 b = mim_peek_open_fifo(drive, MIM_SYS_STREAM, &f);
        const xt_u64 at = b < mim_mem_id_count(drive) ? t->param_nps[b].footer_pba : 0;
        // The start-up's block table records the tail it found in the open
        // system block; a block without one leaves the master record's.
        if (at) {
            rvn_log(dev, BLK_MAP, PL_ACT, "%s sbid: %d tail_pba: 0x%llxh\n", "scan_and_update_routing_leaves", (int)b,
                    (unsigned long long)at);
            rvn_log(dev, BLK_MAP, PL_ACT, "%s, master table tail_pba: 0x%llxh\n", "scan_and_update_routing_leaves",
                    (unsigned long long)master);
            return at;
        }
    }
    rvn_log(dev, BLK_MAP, PL_ACT,
            "STREAM_ID_SYS fifo is empty, all system blocks are sealed. Use tail_pba from master table. 0x%llxh\n",
            (unsigned long long)master);
    return master;
}

void recover_scr_gsd(qlm_mul_drv *drive, const routing_tail *t)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    if (!s || !t) return;
    // The cover ranges the map pages hold.
    s->hot_scr = t->hot_scr;
    s->gc_scr = t->gc_scr;
    s->wl_scr = t->wl_scr;
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, <%d, %d, %d>\n", "recover_scr_gsd", (int)t->hot_scr, (int)t->gc_scr,
            (int)t->wl_scr);
}

qlmError scan_and_update_routing_leaves(qlm_mul_drv *drive, xt_u64 tail_pba, fm_restore_info *info)
{
    const xt_u8 dev = dev_of(drive);
    sys_stream_ctx_t *s = drive->sys_stream;
    if (!s || !drive->l2pmap_ctx) return ERROR_DEVICE_NOT_READY;
    if (mpage_wait_init_done(drive) != NO_ERROR) return ERROR_ASSERT;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s\n", "scan_and_update_routing_leaves");
    const xt_u64 t0 = qlm_gettimeus();
    qlm_atomic_set(&s->rleaves_read_done, 0);
    qlm_atomic_set(&s->debug_rout_leaf_cnt, 0);
    __atomic_store_n(&drive->route_load_failed, (xt_u64)0, __ATOMIC_RELAXED);
    routing_tail t{};
    qlmError rc = fm_read_tail(drive, tail_pba, &t);
    if (rc != NO_ERROR) {
        // A TAIL that does not read or is no TAIL leaves every map page's
        // place unknown, as ROUTE pages that do not read do.
        if (lost_to_media(rc) || rc == ERROR_FOOTER_CORRUPTED)
            __atomic_store_n(&drive->route_load_failed, (xt_u64)1, __ATOMIC_RELAXED);
        return rc;
    }
    t.tail_pba = tail_pba;
    recover_scr_gsd(drive, &t);
    if (info) {
        info->tail = t;
        info->enable_cross_check = t.enable_cross_check;
        info->prev_tail_ver = t.tail_ver;
        info->rebuild_sys_real_move_num = t.tail_ver == 0 ? 1 : 0;
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, enable_cross_check: %d\n", "read_tail_cb", (int)t.enable_cross_check);
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, rebuild_sys_move_num: %d\n", "read_tail_cb",
                (int)info->rebuild_sys_real_move_num);
    }
    qlm_atomic_set(&s->rleaves_submsn_cnt, 0);
    qlm_atomic_set(&s->rleaves_cmpltn_cnt, 0);
    fm_route_sink sink{store_into_leaf, drive};
    rc = recover_routing_leaves(drive, &t, &sink);
    // A walk the TAIL does not describe is a damaged TAIL.
    if (rc == ERROR_FOOTER_CORRUPTED && !__atomic_load_n(&drive->route_load_failed, __ATOMIC_RELAXED))
        __atomic_store_n(&drive->route_load_failed, (xt_u64)1, __ATOMIC_RELAXED);
    if (rc != NO_ERROR) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: the routing leaves could not be read (%d): the map is not whole\n",
                "scan_and_update_routing_leaves", (int)rc);
        return rc;
    }
    // A ROUTE page damaged past its tag reads as no ROUTE page (as the
    // padding and summaries among them): a save that wrote ROUTE pages (one
    // with fast recovery writes none) wrote them for every leaf the map
    // holds, so the walk must have given them all.
    const xt_u64 want = pba36(t.start_scan_pba) == PBA_NONE ? 0 : route_pages_saved(drive);
    const xt_u64 got = (xt_u64)qlm_atomic_read(&s->debug_rout_leaf_cnt);
    if (got < want) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: %llu of the %llu ROUTE pages saved were found: the map is not whole\n",
                "scan_and_update_routing_leaves", (unsigned long long)got, (unsigned long long)want);
        __atomic_store_n(&drive->route_load_failed, want - got, __ATOMIC_RELAXED);
        return ERROR_FOOTER_CORRUPTED;
    }
    qlm_atomic_set(&s->rleaves_read_done, 1);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s Total_time: %llu\n", "scan_and_update_routing_leaves",
            (unsigned long long)(qlm_gettimeus() - t0));
    return NO_ERROR;
}
