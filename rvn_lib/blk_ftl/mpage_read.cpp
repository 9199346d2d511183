// Map-page reads and page-in.
#include "mpage_read.h"

#include <cstring>

#include "flashmanager.h"
#include "l2p_tree.h"
#include "mpage_fls.h"
#include "mem_id_mgr.h"
#include "mpage_load.h"
#include "mpage_gc.h"
#include "mpage_trim.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_FMT = 3000;
constexpr xt_u32 ASSERT_PAGE = 1003;
constexpr xt_u32 ASSERT_SUBMIT = 2002;
constexpr xt_u32 READ_RETRY_US = 10;            // a refused read is offered again this much later
constexpr xt_u64 READ_STALL_US = 10000000;      // how long the device may complete nothing meanwhile
constexpr xt_u64 READ_WAIT_US = 60000000;      // what a loaded drive takes for one read at most
constexpr xt_u32 FLEX_EXT_SPAN = 128000;       // LBAs under one second-layer slot
constexpr xt_u64 SCHE_US = 100000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
qlmError assert_rc(qlm_mul_drv *d) { return sr(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT; }

bool page_ptr(const void *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= 4096 && v != ~(uintptr_t)0;
}

void zlock(qlm_mul_drv *d, xt_u32 zone, unsigned long *f) { (void)radix_zone_lock(d, zone, f, nullptr, 0); }
void zunlock(qlm_mul_drv *d, xt_u32 zone, unsigned long *f) { (void)radix_zone_unlock(d, zone, f, nullptr, 0); }

}  // namespace

// A synchronous reader's end of one read: the reader and the completion
// each hold a reference; the last to let go frees it, so a reader that
// stops waiting on a frozen drive leaves nothing the completion still uses.
struct mpage_rd_waiter {
    qlm_completion_t done;
    qlmError st;
    qlm_atomic_t refs;
    // A start-up loader's count of the pages it loaded: taken (exchanged
    // for null) by the completion that counts the page, or by the reader
    // that stops waiting, whichever comes first; the loader's context may
    // be gone once the reader returned.
    qlm_atomic_t *loaded;
};

namespace {

void waiter_put(mpage_rd_waiter *w)
{
    if (qlm_atomic_dec_and_test(&w->refs)) {
        linux_destroy_completion(&w->done);
        qlm_mfree(w);
    }
}

}  // namespace

void mpage_rd_cntx_finish(qlm_mul_drv *d, m_pg_rd_cb_cntx_t *c, qlmError st)
{
    mpage_mgr_t *m = d->mpage_mgr;
    if (c->page_in_type == MPAGE_READ && !c->waiter && m)
        qlm_atomic64_inc(st == NO_ERROR ? &m->page_in_ll.total_done : &m->page_in_ll.total_failed);
    if (c->waiter) {
        c->waiter->st = st;
        linux_complete(&c->waiter->done);
        waiter_put(c->waiter);
    }
    if (c->buff) qlm_vfree(c->buff);
    qlm_mfree(c);
    if (m) {
        qlm_atomic_dec(&m->tot_pend_rd);
        linux_wake_up_interruptible(&m->pg_in_wait);
    }
}

namespace {

void finish_read(qlm_mul_drv *d, m_pg_rd_cb_cntx_t *c, qlmError st) { mpage_rd_cntx_finish(d, c, st); }

xt_u64 tag_of(const void *half) { return *static_cast<const xt_u64 *>(half) & 0xFFFFFFFFFFull; }

// Installs the page read back over `target`: 0, or ERROR_READ_ERROR when
// the unit holds another page or the target changed meanwhile.
qlmError install(qlm_mul_drv *d, m_pg_rd_cb_cntx_t *c, const xt_u8 *half)
{
    auto *target = static_cast<qlm_mpage *>(c->pmpage);
    const xt_u8 dev = dev_of(d);
    qlm_mpage got;
    memcpy(&got, half, sizeof got);
    const mpage_header &h = got.header;
    const xt_u32 b = rvn_pba2sbid(dev, c->input_pba.pba);
    if (mpage_read_back_check(&got, target, b) != NO_ERROR) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s magic %llx %llx, zone %d %d, lba %x %x, ep_idx %d pba %llx\n",
                "page_in_mpage_cb", (unsigned long long)h.MAGIC_NUM, (unsigned long long)target->header.MAGIC_NUM,
                (int)h.zone_index, (int)target->header.zone_index, (xt_u32)h.LBA_start,
                (xt_u32)target->header.LBA_start, (int)c->input_pba.ep_idx, (unsigned long long)c->input_pba.pba);
        return ERROR_READ_ERROR;
    }
    got.header.is_pg_in_pending = 0;
    got.header.is_dirty = 0;
    got.header.wr_cb_done = 0;
    got.header.need_wr_update = 0;
    got.header.sbid = b & 0x3FFF;
    got.tail.od_pba[0] = 0;
    got.tail.od_pba[1] = c->input_pba.data;
    if (!is_primary_mpage(&got)) mpage_rebuild_valid_mentry(d, &got);
    unsigned long f = 0;
    zlock(d, target->header.zone_index, &f);
    // A page changed since its read was asked for holds newer entries than
    // the media copy, and a dirty one is linked on its flush list: neither
    // is overwritten.
    const bool changed = target->header.is_dirty;
    if (!changed) memcpy(target, &got, sizeof got);
    zunlock(d, target->header.zone_index, &f);
    if (changed) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, page <%d, %x> changed while its read was in flight\n", "page_in_mpage_cb",
                (int)h.zone_index, (xt_u32)h.LBA_start);
        return ERROR_READ_ERROR;
    }
    return NO_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding pages.
// ---------------------------------------------------------------------------

qlm_mpage *get_mpage(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, xt_u32 primary)
{
    const qlm_l2pmap_ctx *ctx = drive->l2pmap_ctx;
    const xt_u8 dev = dev_of(drive);
    if (!ctx || zone >= ctx->valid_zone_num) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, <%d, %d, %d>\n", "get_mpage", (int)zone, (int)lba_start, (int)primary);
        (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
        return nullptr;
    }
    qlm_mpage **leaf = _get_rtree_root(drive, zone);
    if (!page_ptr(leaf)) return nullptr;
    if (drive->fmap_size == 1) {
        // A page moved out of memory is not one the caller can hold.
        qlm_mpage *p = leaf[lba_start / L2P_RADIX_ENTRIES];
        return page_ptr(p) && !l2p_slot_on_media(p) ? p : nullptr;
    }
    qlm_mpage *p = nullptr;
    if (primary) {
        const xt_u32 span = l2p_lba_per_mpage(ctx, drive->fmap_size);
        p = span && lba_start % span == 0 ? leaf[lba_start / span] : nullptr;
        if (!page_ptr(p) || !is_primary_mpage(p)) {
            rvn_log(dev, BLK_MAP, PL_ACT, "%s, not a primary mpage, <%d, 0x%llx>\n", "get_mpage", (int)zone,
                    (unsigned long long)lba_start);
            (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
            return nullptr;
        }
    } else {
        if (lba_start % L2P_RADIX_ENTRIES) {
            rvn_log(dev, BLK_MAP, PL_ACT, "%s, is not an extended mpage. <%d, 0x%llx>\n", "get_mpage", (int)zone,
                    (unsigned long long)lba_start);
            (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
            return nullptr;
        }
        auto **second = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - lba_start / FLEX_EXT_SPAN]);
        if (!page_ptr(second)) return nullptr;
        p = second[(lba_start / L2P_RADIX_ENTRIES) % ROUT_SLOTS];
        if (!page_ptr(p)) return nullptr;
        if (is_primary_mpage(p)) {
            rvn_log(dev, BLK_MAP, PL_ACT, "%s, is not an extended mpage. <%d, 0x%llx>\n", "get_mpage", (int)zone,
                    (unsigned long long)lba_start);
            (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
            return nullptr;
        }
    }
    if (p->header.LBA_start != lba_start) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, header not match, <%d, 0x%llx>\n", "get_mpage", (int)zone,
                (unsigned long long)lba_start);
        (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
        return nullptr;
    }
    if (p->header.zone_index != zone) {
        rvn_log(dev, BLK_MAP, PL_ACT, "zone %d %d\n", (int)p->header.zone_index, (int)zone);
        (void)QLM_BLK_ASSERT(drive, ASSERT_PAGE);
    }
    return p;
}

mentry mpage_media_location(qlm_mul_drv *drive, const qlm_mpage *page)
{
    mentry e{};
    e.data = MENTRY_NONE;
    const xt_u32 b = page->header.sbid;
    if (b == 0 || b == 0x3FFF || b > SYS_MAX_SBID) return e;
    e.data = 0;
    e.pba = rvn_get_sys_pba(dev_of(drive), b, (xt_u32)(page->header.offset / 2)) & PBA_NONE;
    e.ep_idx = page->header.offset & 1;
    return e;
}

// ---------------------------------------------------------------------------
// Reads.
// ---------------------------------------------------------------------------

m_pg_rd_cb_cntx_t *mpage_rd_cntx_setup(qlm_mul_drv *drive, mentry pba, void *pmpage, xt_u32 type)
{
    if (type == MPAGE_READ && mpage_sanity_check_mpage(drive, static_cast<qlm_mpage *>(pmpage), 0) != NO_ERROR)
        return nullptr;
    auto *c = static_cast<m_pg_rd_cb_cntx_t *>(qlm_malloc(sizeof(m_pg_rd_cb_cntx_t)));
    if (!c) return nullptr;
    memset(c, 0, sizeof(*c));
    c->qlm_mdrv = drive;
    c->pmpage = pmpage;
    c->input_pba = pba;
    c->map_entry = pba;
    c->page_in_type = type;
    return c;
}

qlmError mpage_read(qlm_mul_drv *drive, mentry pba, void *pmpage[2], xt_u32 type)
{
    const xt_u8 dev = dev_of(drive);
    mpage_mgr_t *m = drive->mpage_mgr;
    auto *c = static_cast<m_pg_rd_cb_cntx_t *>(pmpage[1]);
    if (!c || (type != MPAGE_READ && type != MPAGE_READ_SUMRY)) return QLM_BLK_ASSERT(drive, ASSERT_SUBMIT);
    const bool sumry = type == MPAGE_READ_SUMRY;
    c->buff = qlm_valloc(SYS_SLOT_BYTES);
    if (!c->buff) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s cntx->buff: 0x%x input_pba: 0x%x page_in_type: %d qlm_mdrv: %p, map_entry: 0x%x\n",
                "mpage_read", 0u, (xt_u32)pba.data, (int)type, static_cast<void *>(drive), (xt_u32)c->map_entry.data);
        finish_read(drive, c, ERROR_MALLOC);
        return QLM_BLK_ASSERT(drive, 1001);
    }
    memset(c->buff, 0, SYS_SLOT_BYTES);
    mentry at{};
    at.pba = pba.pba;
    blk_ftl_io_ctx *io =
        make_general_sys_read_cntx(drive, c->buff,
                                   sumry ? mpage_read_sumry_cb : c->rcvry_ctx ? submit_mpage_reads_cb : page_in_mpage_cb,
                                   c, at.data);
    if (!io) {
        finish_read(drive, c, ERROR_MALLOC);
        return QLM_BLK_ASSERT(drive, 1001);
    }
    if (m) qlm_atomic_inc(&m->tot_pend_rd);
    if (m && sumry) qlm_atomic_inc(&m->tot_pend_gc_rd);
    qlm_atomic64_inc(&drive->mpage_smt);
    c->s_time = qlm_gettimeus();
    // A read the device has no room for is offered again as long as the
    // device completes commands (however slowly a loaded host runs it); it
    // fails once the device has completed nothing for READ_STALL_US.
    rvn_controller *ccp = rvn_get_ctrl(dev);
    fm_cmpl_watch room{};
    fm_cmpl_watch_begin(ccp, &room);
    qlmError st = ERROR_WS_IS_FULL;
    for (;;) {
        if (qlm_drive_frozen(drive)) {
            st = ERROR_ASSERT;
            break;
        }
        st = rvn_submit_read(io);
        if (st == NO_ERROR || st == ERROR_ASSERT || st == ERROR_INVALID_PARAM) break;
        if (fm_cmpl_stalled(ccp, &room, READ_STALL_US)) break;
        qlm_usleep(READ_RETRY_US);
    }
    qlm_mfree(io);
    if (st == NO_ERROR) return NO_ERROR;
    if (m && sumry) qlm_atomic_dec(&m->tot_pend_gc_rd);
    rvn_log(dev, BLK_MAP, PL_ERR, "%s assert err: %d\n", "mpage_read", (int)st);
    finish_read(drive, c, st == ERROR_ASSERT || st == ERROR_INVALID_PARAM ? ERROR_ASSERT : ERROR_TIMEOUT);
    if (st == ERROR_ASSERT || st == ERROR_INVALID_PARAM) {
        (void)QLM_BLK_ASSERT(drive, ASSERT_SUBMIT);
        return assert_rc(drive);
    }
    // The read was never taken: the page-in fails rather than leave the
    // page as if it had been loaded.
    qlm_hw_hang_do_detection(drive);
    return ERROR_TIMEOUT;
}

namespace {

// What a completed map-page read gives its page: the half the location
// names installed over the page, or the page emptied for a trim range; 0,
// or ERROR_READ_ERROR when the read failed or holds another page.
qlmError read_back(qlm_mul_drv *d, m_pg_rd_cb_cntx_t *c, qlmError status, const char *fn)
{
    qlm_atomic64_inc(&d->mpage_cmpl);
    if (status != NO_ERROR) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s status %d pba %llx\n", fn, (int)status,
                (unsigned long long)c->input_pba.pba);
        return ERROR_READ_ERROR;
    }
    const xt_u8 *half = static_cast<const xt_u8 *>(c->buff) + c->input_pba.ep_idx * SYS_UNIT_BYTES;
    // A trim-range page stands for the map pages of its range: they come
    // back without entries.
    return tag_of(half) == MPG_TRIM_HDR_MAGIC
               ? mpage_trim_rd_cb_setup(d, static_cast<qlm_mpage *>(c->pmpage),
                                        reinterpret_cast<const qlm_trim_mpage *>(half), c->input_pba)
               : install(d, c, half);
}

}  // namespace

qlmError submit_mpage_reads_cb(qlmError errCode, void *context, xt_u32)
{
    auto *c = static_cast<m_pg_rd_cb_cntx_t *>(context);
    qlm_mul_drv *d = c->qlm_mdrv;
    const qlmError st = read_back(d, c, errCode, "submit_mpage_reads_cb");
    // A page installed counts for its loader, unless the loader's reader
    // has stopped waiting for it (see mpage_rd_waiter).
    qlm_atomic_t *loaded = c->waiter ? __atomic_exchange_n(&c->waiter->loaded, nullptr, __ATOMIC_ACQ_REL) : nullptr;
    if (st == NO_ERROR && loaded) qlm_atomic_inc(loaded);
    finish_read(d, c, st);
    return NO_ERROR;
}

qlmError page_in_mpage_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<m_pg_rd_cb_cntx_t *>(context);
    qlm_mul_drv *d = c->qlm_mdrv;
    const xt_u64 t0 = qlm_gettimeus();
    const qlmError st = read_back(d, c, status, "page_in_mpage_cb");
    if (st != NO_ERROR && !c->waiter) {
        // The queued page-ins are the start-up's: its wait reports the page
        // that did not load.
        auto *p = static_cast<qlm_mpage *>(c->pmpage);
        unsigned long f = 0;
        zlock(d, p->header.zone_index, &f);
        p->header.is_pg_in_pending = 0;
        zunlock(d, p->header.zone_index, &f);
    }
    finish_read(d, c, st);
    const xt_u64 dt = qlm_gettimeus() - t0;
    if (dt > 1000) rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s %d: latency is long %llu us\n", "page_in_mpage_cb", 1, (unsigned long long)dt);
    return NO_ERROR;
}

qlmError mpage_read_page_sync(qlm_mul_drv *drive, mentry location, qlm_mpage *page, void *rcvry_ctx)
{
    if (!page || location.data == MENTRY_NONE) return ERROR_INVALID_PARAM;
    if (qlm_drive_frozen(drive)) return ERROR_ASSERT;
    if (sr(drive)) return ERROR_DEVICE_GONE;
    auto *w = static_cast<mpage_rd_waiter *>(qlm_malloc(sizeof(mpage_rd_waiter)));
    m_pg_rd_cb_cntx_t *c = w ? mpage_rd_cntx_setup(drive, location, page, MPAGE_READ) : nullptr;
    if (!c) {
        qlm_mfree(w);
        return ERROR_MALLOC;
    }
    memset(w, 0, sizeof(*w));
    linux_init_completion(&w->done);
    w->st = ERROR_READ_ERROR;
    qlm_atomic_set(&w->refs, 2);
    c->waiter = w;
    c->rcvry_ctx = rcvry_ctx;
    if (rcvry_ctx) w->loaded = &static_cast<rcovry_mpage_load_ctx *>(rcvry_ctx)->cmpltn;
    void *args[2] = {page, c};
    const qlmError rc = mpage_read(drive, location, args, MPAGE_READ);
    if (rc != NO_ERROR) {
        waiter_put(w);   // the completion's reference went with the context
        return rc;
    }
    // Completions arrive without polling; a frozen drive's commands are
    // ended by its freeze finishing, but the reader need not wait for that.
    const xt_u64 t0 = qlm_gettimeus();
    qlmError st = ERROR_TIMEOUT;
    bool answered = false;
    for (;;) {
        if (linux_wait_for_completion_timeout(&w->done, HZ / 4)) {
            st = w->st;
            answered = true;
            break;
        }
        if (qlm_drive_frozen(drive)) {
            st = ERROR_ASSERT;
            // A frozen device layer drops its completions: once none that
            // passed its freeze check is still running, a read not answered
            // by then never will be, and its context is the reader's to free
            // (nothing else owns it).
            if (rvn_wait_cmpl_dispatch_idle(dev_of(drive)) && !linux_completion_done(&w->done))
                mpage_rd_cntx_finish(drive, c, ERROR_ASSERT);
            break;
        }
        if (sr(drive)) {
            st = ERROR_DEVICE_GONE;
            break;
        }
        if (qlm_gettimeus() - t0 > READ_WAIT_US) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, line: %d\n", "mpage_read_page_sync", 1);
            qlm_hw_hang_do_detection(drive);
            break;
        }
    }
    // A loader's completion that took its count before the reader gave up
    // is past the page's install and about to end: the reader waits for it,
    // so that the count is not touched after the loader is gone.
    if (!answered && rcvry_ctx && !__atomic_exchange_n(&w->loaded, nullptr, __ATOMIC_ACQ_REL))
        linux_wait_for_completion(&w->done);
    waiter_put(w);
    return st;
}

// ---------------------------------------------------------------------------
// Page-in on demand and moving clean pages out.
// ---------------------------------------------------------------------------

qlmError mpage_page_in_slot(qlm_mul_drv *drive, xt_u32 zone, xt_u32 idx, qlm_mpage *held)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    const mentry at = l2p_slot_location(held);
    mpage_make_room(drive, 1);
    qlm_mpage *page = qlm_mpage_alloc(drive, zone, idx * l2p_lba_per_mpage(m, drive->fmap_size), nullptr);
    const qlmError rc = drive->mpage_mgr ? mpage_read_page_sync(drive, at, page) : ERROR_READ_ERROR;
    if (rc != NO_ERROR) {
        qlm_atomic64_inc(&m->page_in_fails);
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, page <%d, %x> not read from %llx ep %d: %d\n",
                "mpage_page_in_slot", (int)zone, (xt_u32)page->header.LBA_start, (unsigned long long)at.pba,
                (int)at.ep_idx, (int)rc);
        qlm_mpage_free(drive, page);
        return rc;
    }
    qlm_mpage **leaf = _get_rtree_root(drive, zone);
    unsigned long f = 0;
    zlock(drive, zone, &f);
    // Another reader may have installed the page meanwhile (and it may even
    // have changed and moved out again): only the slot as read is replaced.
    const bool same = leaf[idx] == held;
    if (same) leaf[idx] = page;
    zunlock(drive, zone, &f);
    if (same) qlm_atomic64_inc(&m->page_ins);
    else qlm_mpage_free(drive, page);
    return NO_ERROR;
}

qlmError mpage_page_in_at(qlm_mul_drv *drive, xt_u32 zone, xt_u32 lba_start, xt_u32 sbid, xt_u32 unit)
{
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    if (drive->fmap_size != 1 || !m || zone >= m->valid_zone_num) return NO_ERROR;
    qlm_mpage **leaf = _get_rtree_root(drive, zone);
    const xt_u32 idx = lba_start / L2P_RADIX_ENTRIES;
    if (!page_ptr(leaf) || idx >= ROUT_SLOTS) return NO_ERROR;
    mentry want{};
    want.pba = rvn_get_sys_pba(dev_of(drive), sbid, unit / 2) & PBA_NONE;
    want.ep_idx = unit & 1;
    for (;;) {
        unsigned long f = 0;
        zlock(drive, zone, &f);
        qlm_mpage *held = leaf[idx];
        zunlock(drive, zone, &f);
        if (!l2p_slot_on_media(held) || l2p_slot_location(held).data != want.data) return NO_ERROR;
        const qlmError rc = mpage_page_in_slot(drive, zone, idx, held);
        if (rc != NO_ERROR) return rc;
    }
}

bool mpage_evictable(qlm_mul_drv *drive, const qlm_mpage *page)
{
    const mpage_header &h = page->header;
    if (h.MAGIC_NUM != MPAGE_HEADER_MAGIC || h.header_type != L2P_HDR_RADIX || h.is_dirty || h.is_pg_in_pending ||
        h.status != READY || page->tail.od_pba[0] != 0)
        return false;
    // A page whose copy lies in the map-page GC's victim stays until the GC
    // has moved it.
    const mpage_mgr_t *mgr = drive->mpage_mgr;
    if (mgr && h.sbid == __atomic_load_n(&mgr->gc_flush.sbid, __ATOMIC_RELAXED)) return false;
    // A trim's update changes pages under their zone lock before the
    // journal stamps them: read under the same lock, an open trim is seen.
    if (qlm_atomic_read(&drive->l2pmap_ctx->trims_open)) return false;
    const mentry at = mpage_media_location(drive, page);
    if (at.data == MENTRY_NONE || page->tail.od_pba[1] != at.data) return false;
    // A read-ahead's marker lives only here (the media copy has the entry
    // it stands for); the mark itself stays set once its markers are gone.
    return !(h.mprefetch && mpage_holds_marker(drive, page));
}

bool mpage_holds_marker(qlm_mul_drv *drive, const qlm_mpage *page)
{
    // A flex map's primary page holds a record per group (12 or 16 bytes:
    // the entry, the present blocks, the lengths); a marker stands in for
    // a group's chunk, never for a link (its first length 0).
    if (drive->fmap_size != 1 && is_primary_mpage(page)) {
        const xt_u32 groups = drive->fmap_size == 4 ? 166u : 125u;
        auto *p = const_cast<qlm_mpage *>(page);
        for (xt_u32 i = 0; i < groups; i++) {
            const auto *pe = static_cast<const xt_u8 *>(flex_get_pentry(drive, p, i, 1));
            if (!pe) break;
            mentry e;
            std::memcpy(&e, pe, sizeof e);
            if (pe[9] != 0 && prefetch_is_marker(e)) return true;
        }
        return false;
    }
    for (const mentry &e : page->map_entry)
        if (prefetch_is_marker(e)) return true;
    return false;
}

namespace {

// Slots a walk of the eviction hand looks at before it gives up: the walk
// runs in the allocating thread.
constexpr xt_u32 EVICT_LOOK_SLOTS = 8192;

}  // namespace

void mpage_make_room(qlm_mul_drv *drive, xt_u32 coming)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    mpage_mgr_t *mgr = drive->mpage_mgr;
    const xt_u64 max = drive->mpage_resident_max;
    if (!max || !m || !mgr || drive->fmap_size != 1 || qlm_atomic_read(&m->trims_open)) return;
    const xt_64 over = qlm_atomic64_read(&m->resident) + coming - static_cast<xt_64>(max);
    if (over <= 0) {
        qlm_atomic_set(&mgr->mem_short, 0);
        return;
    }
    // While the flush worker is still cleaning pages, a lookup (which needs
    // no room) walks only now and then.
    if (!coming && qlm_atomic_read(&mgr->mem_short) && (qlm_atomic_inc_return(&m->room_calls) & 63) != 0) return;
    if (qlm_atomic_cmpxchg(&m->evicting, 0, 1) != 0) return;
    // A batch beyond the limit spares the next allocations a walk.
    const xt_u64 want = static_cast<xt_u64>(over) + max / 16;
    const xt_u32 per = l2p_lba_per_mpage(m, drive->fmap_size);
    const xt_u32 slots = (m->lba_per_zone + per - 1) / per;
    xt_u64 moved = 0;
    for (xt_u32 looked = 0; looked < EVICT_LOOK_SLOTS && moved < want; looked++) {
        const xt_u32 zone = m->evict_zone < m->valid_zone_num ? m->evict_zone : 0;
        const xt_u32 idx = m->evict_slot < slots ? m->evict_slot : 0;
        m->evict_slot = idx + 1;
        m->evict_zone = zone;
        if (m->evict_slot >= slots) {
            m->evict_slot = 0;
            m->evict_zone = zone + 1;
        }
        qlm_mpage **leaf = _get_rtree_root(drive, zone);
        if (!page_ptr(leaf)) continue;
        qlm_mpage *victim = nullptr;
        unsigned long f = 0;
        zlock(drive, zone, &f);
        qlm_mpage *p = leaf[idx];
        if (page_ptr(p) && !l2p_slot_on_media(p) && mpage_evictable(drive, p)) {
            mentry at;
            at.data = p->tail.od_pba[1];
            leaf[idx] = l2p_location_slot(at);
            victim = p;
        }
        zunlock(drive, zone, &f);
        if (!victim) continue;
        qlm_mpage_free(drive, victim);
        moved++;
    }
    qlm_atomic64_add(static_cast<xt_64>(moved), &m->evictions);
    qlm_atomic_set(&m->evicting, 0);
    if (moved >= static_cast<xt_u64>(over)) {
        qlm_atomic_set(&mgr->mem_short, 0);
    } else {
        qlm_atomic_set(&mgr->mem_short, 1);
        mpage_wake_flush(drive);
    }
}

// ---------------------------------------------------------------------------
// The page-in queue.
// ---------------------------------------------------------------------------

qlmError page_in_mpage(qlm_mul_drv *drive, mentry pba, qlm_mpage *page)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !page) return ERROR_INVALID_PARAM;
    unsigned long f = 0;
    zlock(drive, page->header.zone_index, &f);
    const bool pending = page->header.is_pg_in_pending;
    if (!pending) page->header.is_pg_in_pending = 1;
    zunlock(drive, page->header.zone_index, &f);
    if (pending) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, page <%d, %x> already has a page-in pending\n", "page_in_mpage",
                (int)page->header.zone_index, (xt_u32)page->header.LBA_start);
        (void)QLM_BLK_ASSERT(drive, 1000);
        return assert_rc(drive);
    }
    m_pg_rd_cb_cntx_t *c = mpage_rd_cntx_setup(drive, pba, page, MPAGE_READ);
    if (!c) return assert_rc(drive);
    unsigned long lf = 0;
    linux_spin_lock_irqsave(&m->pg_in_lock, &lf);
    s_ll_node *n = &c->cntx_pend_ll;
    mpage_sll_t *q = &m->page_in_ll;
    if (!q->pcsllh) {
        n->pnext = n;
    } else {
        n->pnext = q->pcsllh->pnext;
        q->pcsllh->pnext = n;
    }
    q->pcsllh = n;
    qlm_atomic64_inc(&q->total_add);
    linux_spin_unlock_irqrestore(&m->pg_in_lock, lf);
    mpage_wake_flush(drive);
    return NO_ERROR;
}

bool mpage_page_in_queued(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    return m && __atomic_load_n(&m->page_in_ll.pcsllh, __ATOMIC_ACQUIRE) != nullptr;
}

qlmError mpage_process_page_in(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    xt_u64 ts = qlm_gettimeus();
    for (;;) {
        qlm_timeout_sche(&ts);
        if (qlm_drive_frozen(drive) || sr(drive)) return NO_ERROR;
        unsigned long lf = 0;
        linux_spin_lock_irqsave(&m->pg_in_lock, &lf);
        mpage_sll_t *q = &m->page_in_ll;
        s_ll_node *head = q->pcsllh ? q->pcsllh->pnext : nullptr;
        if (head) {
            if (head == q->pcsllh) q->pcsllh = nullptr;
            else q->pcsllh->pnext = head->pnext;
            head->pnext = nullptr;
        }
        linux_spin_unlock_irqrestore(&m->pg_in_lock, lf);
        if (!head) return NO_ERROR;
        auto *c = reinterpret_cast<m_pg_rd_cb_cntx_t *>(reinterpret_cast<xt_u8 *>(head) -
                                                        offsetof(m_pg_rd_cb_cntx_t, cntx_pend_ll));
        qlm_atomic64_inc(&q->total_pending);
        void *args[2] = {c->pmpage, c};
        const qlmError rc = mpage_read(drive, c->input_pba, args, MPAGE_READ);
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
    }
}

qlmError mpage_wait_read_done(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    struct Arg {
        qlm_mul_drv *d;
    } a{drive};
    auto cond = [](void *p) -> int {
        qlm_mul_drv *d = static_cast<Arg *>(p)->d;
        return !qlm_atomic_read(&d->mpage_mgr->tot_pend_rd) || qlm_drive_frozen(d);
    };
    if (!qlm_thread_wait_event_timeout_us(&m->pg_in_wait, cond, &a, READ_WAIT_US)) {
        mpage_debug_print(drive, 38925);
        rvn_log(dev_of(drive), BLK_PF, PL_ACT, "%s, line: %d\n", "mpage_wait_read_done", 1);
        qlm_hw_hang_do_detection(drive);
        return ERROR_ASSERT;
    }
    return qlm_drive_frozen(drive) ? ERROR_ASSERT : NO_ERROR;
}

qlmError mpage_wait_page_in_done(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    // Whatever the flush worker has not taken yet is submitted here.
    qlmError rc = mpage_process_page_in(drive);
    if (rc != NO_ERROR) return rc;
    struct Arg {
        qlm_mul_drv *d;
    } a{drive};
    auto cond = [](void *p) -> int {
        qlm_mul_drv *d = static_cast<Arg *>(p)->d;
        mpage_sll_t *q = &d->mpage_mgr->page_in_ll;
        return qlm_atomic64_read(&q->total_done) + qlm_atomic64_read(&q->total_failed) ==
                   qlm_atomic64_read(&q->total_add) ||
               qlm_drive_frozen(d);
    };
    if (!qlm_thread_wait_event_timeout_us(&m->pg_in_wait, cond, &a, READ_WAIT_US)) {
        rvn_log(dev_of(drive), BLK_PF, PL_ERR, "%s, timeout\n", "mpage_wait_page_in_done");
        qlm_hw_hang_do_detection(drive);
        return ERROR_ASSERT;
    }
    rc = mpage_wait_read_done(drive);
    if (rc != NO_ERROR) return rc;
    return qlm_atomic64_read(&m->page_in_ll.total_failed) ? ERROR_READ_ERROR : NO_ERROR;
}

// ---------------------------------------------------------------------------
// Page helpers.
// ---------------------------------------------------------------------------

qlmError mpage_read_back_check(const qlm_mpage *got, const qlm_mpage *target, xt_u32 block)
{
    const mpage_header &h = got->header;
    if (h.MAGIC_NUM != target->header.MAGIC_NUM || h.zone_index != target->header.zone_index ||
        h.LBA_start != target->header.LBA_start || h.sbid == 0 || block == 0)
        return ERROR_READ_ERROR;
    return NO_ERROR;
}

void mpage_rebuild_valid_mentry(qlm_mul_drv *, qlm_mpage *page)
{
    if (is_primary_mpage(page)) return;
    xt_u32 n = 0;
    for (xt_u32 i = 0; i < L2P_RADIX_ENTRIES; i++)
        if (page->map_entry[i].pba != PBA_NONE) n++;
    page->header.valid_mentry = n & 0xFF;
    page->header.disable_valid_mentry = 0;
}

void mpage_cleanup(qlm_mul_drv *, qlm_mpage *page)
{
    page->tail.od_pba[0] = 0;
    page->header.is_pg_in_pending = 0;
    page->header.is_dirty = 0;
    page->header.wr_cb_done = 0;
    page->header.need_wr_update = 0;
}

qlmError mpage_sanity_check_mpage(qlm_mul_drv *drive, qlm_mpage *page, xt_u32)
{
    if (!page || page->header.MAGIC_NUM == MPAGE_HEADER_MAGIC) return NO_ERROR;
    const mpage_mgr_t *m = drive->mpage_mgr;
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "error header magic expect %llx, got %llx expect index %d, got %d\n",
            (unsigned long long)MPAGE_HEADER_MAGIC, (unsigned long long)page->header.MAGIC_NUM,
            m ? (int)m->flush_index : -1, (int)page->header.index);
    (void)QLM_BLK_ASSERT(drive, ASSERT_PAGE);
    return assert_rc(drive);
}

void qlm_timeout_sche(xt_u64 *start_time)
{
    const xt_u64 now = qlm_gettimeus();
    if (now > *start_time && now - *start_time > SCHE_US) {
        qlm_schedule();
        *start_time = now;
    }
}
