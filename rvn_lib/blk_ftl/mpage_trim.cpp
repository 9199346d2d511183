// The trim-range journal.
#include "mpage_trim.h"

#include <cstring>

#include "blk_meta.h"
#include "mem_id_mgr.h"
#include "mpage_ext.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_gc.h"
#include "mpage_pad.h"
#include "mpage_read.h"
#include "pf_recovery.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_ID = 3007;
constexpr xt_u32 ASSERT_FMT = 3000;
constexpr xt_u32 NO_IDX = 0xFFFFFFFFu;
constexpr xt_u32 FLEX_PRIMARY_SPAN = 664;
constexpr xt_u32 FLUSH_SUBMIT_TRIES = 900000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
xt_u32 nlists(qlm_mul_drv *d) { return d->max_mpage_seq_gap; }
bool flex(const qlm_mul_drv *d) { return d->fmap_size != 1; }
void zlock(qlm_mul_drv *d, xt_u32 zone, unsigned long *f) { (void)radix_zone_lock(d, zone, f, nullptr, 0); }
void zunlock(qlm_mul_drv *d, xt_u32 zone, unsigned long *f) { (void)radix_zone_unlock(d, zone, f, nullptr, 0); }

// What a trim keeps from its flush to its end (the update context's
// `ppmpage`): the covered pages, and its writes still to complete (one
// more while the flush is still submitting, so that the last completion,
// or the flush itself, ends it exactly once).
struct trim_job {
    trim_range_t *rec;
    xt_u32 n, cap;
    qlm_atomic_t parts;
    qlm_atomic_t failed;
    mpage_ll_t own;        // edge pages that wait on no list
    qlm_trim_mpage page;   // the trim-range page as written
    ua_stamp ua;           // its order among the hot stream's writes, for all its pages
};

trim_job *job_of(l2p_update_ctx *u) { return static_cast<trim_job *>(u->ppmpage); }

// The completion context of the write that holds the trim-range page.
struct trim_wr_ctx {
    qlm_mul_drv *drive;
    void *buff;
    xt_u64 map_entry;
    l2p_update_ctx *uctx;
    xt_u32 sbid, unit;
    blk_ftl_owed_cmd owed;  // on the stream's list while the drive owes the completion
};
static_assert(offsetof(trim_wr_ctx, map_entry) == 16);

// The user block on whose list a trim's page waits to be written as a map
// page: the hot stream's open block, else the block whose list last took a
// page (MIM_NONE: none yet).
xt_u32 home_sbid(qlm_mul_drv *d)
{
    const xt_u32 hot = get_open_sblock(d, MIM_HOT_STREAM0);
    if (hot != MIM_NONE) return hot;
    const xt_u32 last = d->mpage_mgr ? (xt_u32)qlm_atomic_read(&d->mpage_mgr->last_dirty_sbid) : 0;
    return last ? last : MIM_NONE;
}

qlm_mpage *page_of(qlm_mul_drv *d, const trim_range_t &r) { return get_mpage(d, r.zone, r.lba_start, r.header_type == L2P_HDR_PRIMARY); }

void part_done(qlm_mul_drv *d, l2p_update_ctx *u)
{
    qlm_atomic_inc(&u->tot_mp_fls_done);
    if (qlm_atomic_dec_and_test(&job_of(u)->parts)) mpage_trim_done_cleanup(d, u);
}

// The trim-range write the frozen drive never called back: what its
// completion would have freed.
void take_back_trim_write(qlm_mul_drv *d, blk_ftl_owed_cmd *o)
{
    auto *c = qlm_list_entry(o, trim_wr_ctx, owed);
    l2p_update_ctx *u = c->uctx;
    qlm_vfree(c->buff);
    qlm_mfree(c);
    mpage_trim_part_taken_back(d, u);
}

// The list a dirty page waits on (its index), or NO_IDX; the caller holds
// ll_lock.
xt_u32 list_of(qlm_mul_drv *d, const qlm_mpage *p) { return p->header.is_dirty && p->header.index < nlists(d) ? p->header.index : NO_IDX; }

// The manager's own list that a dirty page past the flush lists waits on:
// the GC's and the start-up's carry the same index, so the page's chain
// tells them apart (null: on neither). The caller holds ll_lock.
mpage_ll_t *own_list_of(mpage_mgr_t *m, qlm_mpage *p)
{
    for (qlm_list_head *e = p->tail.fls_list.next; e != &p->tail.fls_list; e = e->next) {
        if (e == &m->gc_flush.llh) return &m->gc_flush;
        if (e == &m->rebui_fls.llh) return &m->rebui_fls;
    }
    return nullptr;
}

// A page the trim takes off the GC's or the start-up's list is taken and
// done there at once: that list's counts, not another's, say so (the GC
// gives its victim back once its list's added and done pages match, the
// stop ends once the start-up's taken and done pages do). The caller holds
// ll_lock.
void own_list_done(mpage_mgr_t *m, mpage_ll_t *l)
{
    qlm_atomic64_inc(&l->total_pending);
    qlm_atomic64_inc(&l->total_done);
    if (l == &m->gc_flush) qlm_atomic_dec(&m->gc_fls_credit);
}

}  // namespace

qlmError mpage_remove_mpage_from_linked_list(qlm_mul_drv *drive, qlm_mpage *mpage, xt_u32 *list_idx)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    qlmError rc = NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const xt_u32 idx = list_of(drive, mpage);
    mpage_ll_t *own = idx == NO_IDX && mpage->header.is_dirty && mpage->header.index == nlists(drive) &&
                              mpage_rebuild_ended(m)
                          ? own_list_of(m, mpage)
                          : nullptr;
    if (idx != NO_IDX || own) {
        rc = mpage_ll_sanity_check(drive, &mpage->tail.fls_list, mpage);
        if (rc != NO_ERROR) {
            linux_spin_unlock_irqrestore(&m->ll_lock, f);
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s fail 0\n", "mpage_remove_mpage_from_linked_list");
            if (list_idx) *list_idx = NO_IDX;
            return rc;
        }
        qlm_list_del_init(&mpage->tail.fls_list);
        mpage->header.is_dirty = 0;
        if (own) own_list_done(m, own);
        else qlm_atomic64_inc(&m->flush[idx].total_pending);
    }
    if (list_idx) *list_idx = idx;
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return rc;
}

trim_range_t *mpage_get_trim_range_ptr(qlm_mul_drv *drive, l2p_update_ctx *ctx, xt_u32 idx)
{
    trim_job *j = job_of(ctx);
    if (j && idx < j->n) return &j->rec[idx];
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, trim: <0x%llx, %d>, idx: %d, num: %d\n", "mpage_get_trim_range_ptr",
            (unsigned long long)ctx->lba, (int)ctx->llen, (int)idx, j ? (int)j->n : 0);
    (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
    return nullptr;
}

namespace {

// One covered page of the walk.
qlmError scan_trim_range_mpage_op(qlm_mul_drv *d, xt_u32 zone, xt_u32 lba_start, xt_u32 primary, xt_u32 op, void *ctx,
                 xt_u32 gc_sbid, xt_u32 gc_unit)
{
    mpage_mgr_t *m = d->mpage_mgr;
    if (op == TRIM_SCAN_PF) {
        // No page is in memory yet and the start runs alone: the routing
        // slot takes the location (the band is applied oldest first).
        const mentry at = *static_cast<const mentry *>(ctx);
        return flex(d) ? flex_tr_update_mpage_pba_pf(d, zone, lba_start, primary, at)
                       : flat_tr_update_mpage_pba_pf(d, zone, lba_start, at);
    }
    if (op == TRIM_SCAN_GC || op == TRIM_SCAN_COUNT) {
        // A page moved out of memory that stands on the trim page comes back
        // to be moved with the others (or counted).
        const qlmError in = mpage_page_in_at(d, zone, lba_start, gc_sbid, gc_unit);
        if (in != NO_ERROR) return in == ERROR_ASSERT || in == ERROR_DEVICE_GONE ? in : QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    unsigned long zf = 0;
    zlock(d, zone, &zf);
    qlm_mpage *p = get_mpage(d, zone, lba_start, primary);
    if (!p) {
        zunlock(d, zone, &zf);
        return NO_ERROR;
    }
    if (op == TRIM_SCAN_COUNT) {
        if (p->header.sbid == gc_sbid && p->header.offset == gc_unit) (*static_cast<xt_u32 *>(ctx))++;
        zunlock(d, zone, &zf);
        return NO_ERROR;
    }
    const bool ext = flex(d) && !is_primary_mpage(p);
    if (op == TRIM_SCAN_GC) {
        const bool here = p->header.sbid == gc_sbid && p->header.offset == gc_unit;
        if (here && ext && inc_ref_cnt(d, p) != NO_ERROR) {
            zunlock(d, zone, &zf);
            return ERROR_ASSERT;
        }
        zunlock(d, zone, &zf);
        return here ? _mpage_gc_add_flush_ll(d, p, gc_sbid, gc_unit) : NO_ERROR;
    }
    auto *u = static_cast<l2p_update_ctx *>(ctx);
    trim_job *j = job_of(u);
    qlmError rc = NO_ERROR;
    if (ext && inc_ref_cnt(d, p) != NO_ERROR) rc = ERROR_ASSERT;
    else rc = mpage_trim_add_mpage(d, u, p);
    if (rc == NO_ERROR && m && p->header.is_dirty) {
        // The trim-range page persists it: it leaves its list taken, as the
        // flush worker takes a page (the list holds no page to write for
        // it), and done only once that page is durable.
        if (p->header.need_wr_update) mpage_cleanup_need_wr_update(d, p);
        xt_u32 idx = NO_IDX;
        rc = mpage_remove_mpage_from_linked_list(d, p, &idx);
        j->rec[j->n - 1].list_idx = idx;
    }
    zunlock(d, zone, &zf);
    return rc;
}

// Covered pages whose trim-range write did not happen get their previous
// location back and wait to be written as map pages.
void pages_back(qlm_mul_drv *d, l2p_update_ctx *u, xt_u32 sbid, xt_u32 unit)
{
    trim_job *j = job_of(u);
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 hot = home_sbid(d);
    for (xt_u32 i = 0; i < j->n; i++) {
        trim_range_t *rp = mpage_get_trim_range_ptr(d, u, i);
        if (!rp) break;
        trim_range_t &r = *rp;
        unsigned long zf = 0;
        zlock(d, r.zone, &zf);
        qlm_mpage *p = page_of(d, r);
        if (p && p->header.sbid == (sbid & 0x3FFF) && p->header.offset == unit) {
            p->header.sbid = r.prev_sbid;
            p->header.offset = r.prev_offset;
        }
        if (p && !p->header.is_dirty) {
            if (r.list_idx != NO_IDX) {
                unsigned long f = 0;
                linux_spin_lock_irqsave(&m->ll_lock, &f);
                p->header.is_dirty = 1;
                p->header.index = r.list_idx & 0xFF;
                qlm_list_add(&p->tail.fls_list, &m->flush[r.list_idx].llh);
                qlm_atomic64_dec(&m->flush[r.list_idx].total_pending);
                linux_spin_unlock_irqrestore(&m->ll_lock, f);
                r.list_idx = NO_IDX;
            } else if (hot != MIM_NONE) {
                xt_u64 lf = zf;
                (void)mpage_mark_dirty(d, p, hot, &lf);
                zf = (unsigned long)lf;
            }
        }
        zunlock(d, r.zone, &zf);
    }
}

// Writes the trim-range page (first half; a padding half after it) and
// stamps every covered page with its location.
qlmError write_trim_page(qlm_mul_drv *d, l2p_update_ctx *u)
{
    mpage_mgr_t *m = d->mpage_mgr;
    sys_stream_ctx_t *s = d->sys_stream;
    trim_job *j = job_of(u);
    auto *c = static_cast<trim_wr_ctx *>(qlm_malloc(sizeof(trim_wr_ctx)));
    auto *buf = static_cast<xt_u8 *>(qlm_valloc(SYS_SLOT_BYTES));
    if (!c || !buf) {
        qlm_mfree(c);
        if (buf) qlm_vfree(buf);
        return QLM_BLK_ASSERT(d, ASSERT_ID);
    }
    memset(c, 0, sizeof(*c));
    memset(buf, 0, SYS_SLOT_BYTES);
    linux_mutex_lock(&m->fls_lock);
    qlmError rc = sys_open_block(d) == SYS_NO_BLOCK ? mpage_flush_dummy(d, nullptr, 1) : NO_ERROR;
    const xt_u32 b = sys_open_block(d);
    if (rc == NO_ERROR && (b == SYS_NO_BLOCK || b == 0)) rc = QLM_BLK_ASSERT(d, ASSERT_ID);
    const xt_u32 slot = rc == NO_ERROR ? mpage_get_current_append_point(d, 0) : 0;
    const xt_u32 unit = 2 * slot;
    if (rc == NO_ERROR) {
        qlm_trim_mpage &tp = j->page;
        tp.header.sbid = b & 0x3FFF;
        tp.header.offset = unit & 0x3FFFFFF;
        tp.header.sumry_num = s->sumry_num & 0xFFFF;
        memcpy(buf, &tp, sizeof tp);
        auto *pad = reinterpret_cast<magic_headers *>(buf + SYS_UNIT_BYTES);
        pad->magic_header = PAD_HEADER_MAGIC;
        (void)set_sumry_num_in_header(d, pad, s->sumry_num);
        pad->sbid = b & 0x3FF;
        pad->offset = (unit + 1) & 0x3FFFFFFF;
        for (xt_u32 i = 0; i < j->n; i++) {
            trim_range_t *rp = mpage_get_trim_range_ptr(d, u, i);
        if (!rp) break;
        trim_range_t &r = *rp;
            unsigned long zf = 0;
            zlock(d, r.zone, &zf);
            qlm_mpage *p = page_of(d, r);
            if (p) {
                r.prev_sbid = p->header.sbid;
                r.prev_offset = p->header.offset;
                p->header.sbid = b & 0x3FFF;
                p->header.offset = unit & 0x3FFFFFF;
                p->header.sumry_num = s->sumry_num & 0xFFFF;
                mpage_put_ua_stamp(&p->header, j->ua);
                mpage_mark_stamped(p);
            }
            zunlock(d, r.zone, &zf);
        }
        c->drive = d;
        c->buff = buf;
        c->uctx = u;
        c->sbid = b;
        c->unit = unit;
    }
    blk_ftl_io_ctx *io = rc == NO_ERROR ? make_general_sys_write_cntx(d, buf, mpage_trim_range_fls_cb, c) : nullptr;
    if (rc == NO_ERROR && !io) rc = QLM_BLK_ASSERT(d, ASSERT_ID);
    if (rc == NO_ERROR) {
        mpage_inc_pend_wr(d, MPAGE_TRIM_RANGE_FLUSH);
        qlm_atomic_inc(&j->parts);
        sys_write_owed(d, &c->owed, take_back_trim_write);
        rc = sys_submit_write(d, io, FLUSH_SUBMIT_TRIES, "mpage_trim_range_flush");
        qlm_mfree(io);
        if (rc != NO_ERROR) {
            sys_write_owed_end(d, &c->owed);
            qlm_atomic_dec(&j->parts);
            mpage_dec_pend_wr(d, MPAGE_TRIM_RANGE_FLUSH);
        }
    }
    if (rc != NO_ERROR) {
        linux_mutex_unlock(&m->fls_lock);
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, submit trim range flush fail, status: %d\n", "mpage_trim_range_flush",
                (int)rc);
        if (b != SYS_NO_BLOCK) pages_back(d, u, b, unit);
        qlm_vfree(buf);
        qlm_mfree(c);
        return rc;
    }
    inc_append_point(d);
    // The completion may have freed the buffer: the entries come from the
    // job's copy of the page.
    rc = add_sumry_entry_4k(d, TRIM_RANGE, &j->page, PAD, &j->page);
    linux_mutex_unlock(&m->fls_lock);
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? rc : NO_ERROR;
}

// Takes an edge page off the list it waits on (queueing it on the hot
// block's list first when it waits on none) and writes it alone, counted
// by the trim.
qlmError write_edge(qlm_mul_drv *d, l2p_update_ctx *u, qlm_mpage *p)
{
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 zone = p->header.zone_index;
    unsigned long zf = 0;
    zlock(d, zone, &zf);
    mpage_put_ua_stamp(&p->header, job_of(u)->ua);
    if (!p->header.is_dirty) {
        const xt_u32 hot = home_sbid(d);
        xt_u64 lf = zf;
        if (hot != MIM_NONE) (void)mpage_mark_dirty(d, p, hot, &lf);
        zf = (unsigned long)lf;
    }
    mpage_ll_t *ll = nullptr;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const xt_u32 idx = list_of(d, p);
    if (p->header.is_dirty) {
        mpage_ll_t *own = idx == NO_IDX ? own_list_of(m, p) : nullptr;
        ll = idx != NO_IDX ? &m->flush[idx] : own ? own : mpage_rebuild_ended(m) ? &m->gc_flush : &m->rebui_fls;
        qlm_list_del_init(&p->tail.fls_list);
        p->header.is_dirty = 0;
        qlm_atomic64_inc(&ll->total_pending);
        // Written as the trim's map page, not as the GC's.
        if (ll == &m->gc_flush) qlm_atomic_dec(&m->gc_fls_credit);
        p->header.index = nlists(d) & 0xFF;
    } else {
        // No user block has a list yet (no host write this run): the page
        // is written from the trim's own count.
        ll = &job_of(u)->own;
        qlm_atomic64_inc(&ll->total_add);
        qlm_atomic64_inc(&ll->total_pending);
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    zunlock(d, zone, &zf);
    (void)inc_ref_cnt(d, p);
    qlm_atomic_inc(&job_of(u)->parts);
    qlm_mpage *pair[2] = {p, nullptr};
    const qlmError rc = mpage_flush(d, pair, ll, MPAGE_FLUSH, u);
    if (rc != NO_ERROR) {
        // Put back on its list by the refusal; this part never comes.
        qlm_atomic_dec(&job_of(u)->parts);
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, submit mpage flush fail, status: %d\n", "mpage_trim_range_flush",
                (int)rc);
    }
    return rc;
}

// A flex map's primary page that a trim writes at once: the extended pages
// of its LBAs with changes not on media yet are written before it (a link
// on media whose extended entries are older loses its group to the next
// power-fail start, and the group's older data with it).
qlmError write_ext_of_primary(qlm_mul_drv *d, l2p_update_ctx *u, qlm_mpage *p)
{
    const xt_u32 zone = p->header.zone_index;
    const xt_u32 last = p->header.LBA_end;
    for (xt_u32 s = p->header.LBA_start / L2P_RADIX_ENTRIES * L2P_RADIX_ENTRIES; s <= last; s += L2P_RADIX_ENTRIES) {
        unsigned long zf = 0;
        zlock(d, zone, &zf);
        qlm_mpage *e = get_mpage(d, zone, s, 0);
        bool take = e && e->header.is_dirty;
        // The trim's own edge pages went already.
        for (xt_u32 i = 0; take && i < u->dirty_mpage_num; i++) take = u->dirty_mpages[i] != e;
        if (take) (void)inc_ref_cnt(d, e);
        zunlock(d, zone, &zf);
        if (!take) continue;
        const qlmError rc = write_edge(d, u, e);
        zlock(d, zone, &zf);
        (void)dec_ref_cnt(d, e, 5);
        zunlock(d, zone, &zf);
        if (rc != NO_ERROR) return rc;
    }
    return NO_ERROR;
}

}  // namespace

void mpage_trim_done_cleanup(qlm_mul_drv *d, l2p_update_ctx *u)
{
    trim_job *j = job_of(u);
    const bool failed = j && qlm_atomic_read(&j->failed);
    for (xt_u32 i = 0; j && i < j->n; i++) {
        const trim_range_t *rp = mpage_get_trim_range_ptr(d, u, i);
        if (!rp) break;
        const trim_range_t &r = *rp;
        if (!flex(d) || r.header_type == L2P_HDR_PRIMARY) continue;
        unsigned long zf = 0;
        zlock(d, r.zone, &zf);
        qlm_mpage *p = page_of(d, r);
        if (p) {
            (void)dec_ref_cnt(d, p, 6);
            // Emptied by the trim: back to the pool.
            if (!p->header.is_dirty && !p->header.valid_mentry) (void)release_extended_mpage(d, p, 0, nullptr);
        }
        zunlock(d, r.zone, &zf);
    }
    // The edge pages' references of the map update.
    for (xt_u32 i = 0; flex(d) && i < u->dirty_mpage_num; i++) {
        qlm_mpage *p = u->dirty_mpages[i];
        if (!p || is_primary_mpage(p)) continue;
        unsigned long zf = 0;
        const xt_u32 zone = p->header.zone_index;
        zlock(d, zone, &zf);
        (void)dec_ref_cnt(d, p, 5);
        if (!p->header.is_dirty && !p->header.valid_mentry) (void)release_extended_mpage(d, p, 0, nullptr);
        zunlock(d, zone, &zf);
    }
    if (d->mpage_mgr) {
        if (qlm_atomic_dec_return(&d->mpage_mgr->trim_cnt) < 0) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s pctx %p lba %llx, len %d, cnt %d,\n", "mpage_trim_done_cleanup",
                    static_cast<void *>(u), (unsigned long long)u->lba, (int)u->llen,
                    (int)qlm_atomic_read(&d->mpage_mgr->trim_cnt));
            qlm_atomic_set(&d->mpage_mgr->trim_cnt, 0);
        }
        qlm_atomic_add((xt_32)u->tot_mp_fls_pend, &d->mpage_mgr->trim_per_sec);
    }
    rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s trim flush done ack lba %llx len %d%s\n", "mpage_trim_done_cleanup",
            (unsigned long long)u->lba, (int)u->llen, failed ? " failed" : "");
    void *coh = u->coh_bio;
    if (j) {
        qlm_mfree(j->rec);
        qlm_mfree(j);
    }
    qlm_mfree(u);
    qlm_trim_flush_done(d, coh, failed ? -1 : 0);
}

qlmError mpage_trim_add_mpage(qlm_mul_drv *d, l2p_update_ctx *u, const qlm_mpage *p)
{
    trim_job *j = job_of(u);
    if (j->n == j->cap) {
        const xt_u32 cap = j->cap ? 2 * j->cap : 64;
        auto *r = static_cast<trim_range_t *>(qlm_malloc(cap * sizeof(trim_range_t)));
        if (!r) return QLM_BLK_ASSERT(d, ASSERT_ID);
        if (j->n) memcpy(r, j->rec, j->n * sizeof(trim_range_t));
        qlm_mfree(j->rec);
        j->rec = r;
        j->cap = cap;
    }
    trim_range_t &r = j->rec[j->n++];
    r.zone = p->header.zone_index;
    r.lba_start = p->header.LBA_start;
    r.header_type = p->header.header_type;
    r.prev_sbid = p->header.sbid;
    r.prev_offset = p->header.offset;
    r.list_idx = NO_IDX;
    return NO_ERROR;
}

qlm_trim_mpage *setup_trim_range_mpage(qlm_mul_drv *d, l2p_update_ctx *u)
{
    trim_job *j = job_of(u);
    if (!j || !j->n) {
        rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s, NO need to flush trim range\n", "setup_trim_range_mpage");
        return nullptr;
    }
    // A radix page names the whole pages it stands for; a flex one the
    // request's own range.
    xt_u64 first = u->lba, len = u->llen;
    if (!flex(d)) {
        first = u->tlbas[0];
        len = u->tlbas[1] - u->tlbas[0] + 1;
    }
    qlm_trim_mpage &tp = j->page;
    memset(&tp, 0, sizeof tp);
    tp.header.MAGIC_NUM = MPG_TRIM_HDR_MAGIC;
    tp.entry[0].type = TRIM_RANGE;
    tp.entry[0].content = first;
    tp.entry[1].type = 0;
    tp.entry[1].content = len;
    mpage_put_ua_stamp(&tp.header, job_of(u)->ua);
    rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s, need to flush trim range, <0x%llx, 0x%llx>\n", "setup_trim_range_mpage",
            (unsigned long long)first, (unsigned long long)len);
    return &tp;
}

qlmError mpage_trim_range_fls_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<trim_wr_ctx *>(context);
    qlm_mul_drv *d = c->drive;
    l2p_update_ctx *u = c->uctx;
    trim_job *j = job_of(u);
    sys_write_owed_end(d, &c->owed);
    if (!d->mpage_mgr) {
        qlm_vfree(c->buff);
        qlm_mfree(c);
        return NO_ERROR;
    }
    const xt_u32 b = rvn_pba2sbid(dev_of(d), c->map_entry & PBA_NONE);
    if (status == ERROR_WRITE_CMPL_GONE) {
        qlm_atomic_set(&j->failed, 1);
    } else if (status != NO_ERROR || b != c->sbid) {
        // Not on media: the covered pages are written as map pages instead.
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s status %d pba %llx, sbid %d unit %x\n", "mpage_trim_range_fls_cb",
                (int)status, (unsigned long long)c->map_entry, (int)c->sbid, c->unit);
        (void)is_sblock_changed(d, c->map_entry);
        mpage_mark_slot_invalid(d, c->map_entry);
        pages_back(d, u, c->sbid, c->unit);
        qlm_atomic_set(&j->failed, 1);
    } else {
        (void)is_sblock_changed(d, c->map_entry);
        mpage_mgr_t *m = d->mpage_mgr;
        xt_u32 stands_for = 0;
        for (xt_u32 i = 0; i < j->n; i++) {
            trim_range_t *rp = mpage_get_trim_range_ptr(d, u, i);
        if (!rp) break;
        trim_range_t &r = *rp;
            unsigned long zf = 0;
            zlock(d, r.zone, &zf);
            qlm_mpage *p = page_of(d, r);
            const bool here = p && p->header.sbid == (b & 0x3FFF) && p->header.offset == c->unit;
            // Taken off a list again and not yet stamped: a newer copy is on
            // its way, and this one is not recorded as the page's.
            if (here && !p->header.is_dirty && !mpage_taken_unstamped(p)) {
                mentry e{};
                e.pba = c->map_entry & PBA_NONE;
                e.ep_idx = 0;
                p->tail.od_pba[0] = 0;
                p->tail.od_pba[1] = e.data;
            }
            zunlock(d, r.zone, &zf);
            if (here) stands_for++;
            (void)mpage_release_unit(d, r.prev_sbid, r.prev_offset);
            if (r.list_idx != NO_IDX) {
                qlm_atomic64_inc(&m->flush[r.list_idx].total_done);
                qlm_atomic64_inc(&m->flush[r.list_idx].tot_don_trim);
            }
        }
        // The unit stays valid while a map page stands on it, until the
        // last one leaves; the GC reads every trim-range entry whatever its
        // bit says.
        unsigned long bf = 0;
        linux_spin_lock_irqsave(&m->gc_bm_lock, &bf);
        mpage_trim_unit_stands(d, b, c->unit, stands_for);
        linux_spin_unlock_irqrestore(&m->gc_bm_lock, bf);
        (void)mpage_update_bit_in_bit_map(d, b, c->unit, stands_for ? VALID_BIT : INVALID_BIT);
        (void)mpage_update_bit_in_bit_map(d, b, c->unit + 1, INVALID_BIT);
        if (d->gpmem_id && b < mim_mem_id_count(d))
            qlm_atomic_add((xt_32)stands_for, &d->gpmem_id->param_nps[b].sys_real_move_num);
    }
    if (d->gpmem_id && b < mim_mem_id_count(d)) qlm_atomic_inc(&d->gpmem_id->param_nps[b].commited_wr_count);
    mpage_dec_pend_wr(d, MPAGE_TRIM_RANGE_FLUSH);
    qlm_vfree(c->buff);
    qlm_mfree(c);
    part_done(d, u);
    return NO_ERROR;
}

void mpage_trim_range_fls_cb_cleanup(qlm_mul_drv *drive, l2p_update_ctx *ctx, bool ok)
{
    if (!ok) qlm_atomic_set(&job_of(ctx)->failed, 1);
    part_done(drive, ctx);
}

void mpage_trim_part_taken_back(qlm_mul_drv *, l2p_update_ctx *ctx)
{
    trim_job *j = job_of(ctx);
    if (!qlm_atomic_dec_and_test(&j->parts)) return;
    qlm_mfree(j->rec);
    qlm_mfree(j);
    qlm_mfree(ctx);
}

mentry compose_ua_trim_pba(qlm_mul_drv *drive, const mpage_header *h)
{
    mentry e{};
    e.pba = rvn_compose_ua_pba(dev_of(drive), (xt_u32)h->ua_pba_page, (xt_u32)h->ua_pba_lun, (xt_u32)h->ua_pba_ce,
                               (xt_u32)h->ua_pba_ch, (xt_u32)h->ua_pba_plane, (xt_u32)h->ua_pba_off);
    e.ep_idx = h->ua_ep;
    e.ccp_off = h->ua_ccp;
    return e;
}

namespace {

ua_stamp take_ua_stamp(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    ua_stamp s{};
    mentry ap = get_hot_append_mentry(drive);
    const xt_u32 hot = get_open_sblock(drive, MIM_HOT_STREAM0);
    // The position names the block it lies in: the stream's open block may
    // be a newer one no host write has reached yet, and the writes placed
    // there after the trim must not count as before it.
    const xt_u32 ua_blk = ap.data != ~0ull ? rvn_pba2sbid(dev, ap.pba) : hot;
    const bool known = ua_blk != MIM_NONE && ua_blk < mim_mem_id_count(drive) && drive->gpmem_id;
    s.blk = known ? ua_blk : MIM_NONE;
    s.seq = known ? drive->gpmem_id->ps.param[ua_blk].open_sequence_number & 0xFFFFFF : 0;
    // No host write placed since the start: the hot block holds only what
    // was placed before it, up to its last valid unit (the start padded the
    // rest, the run writes after it), and the trim follows all of it. A
    // position left unset would keep a stale one that puts the run's later
    // writes before the trim.
    const xt_u64 hot_last = hot != MIM_NONE && drive->gpmem_id
                                ? __atomic_load_n(&drive->gpmem_id->param_nps[hot].footer_pba, __ATOMIC_RELAXED)
                                : 0;
    if (ap.data == ~0ull && hot_last) {
        ap.data = 0;
        ap.pba = hot_last & PBA_NONE;
        ap.ep_idx = 1;
        ap.ccp_off = 0x3FF;
    }
    s.have_pos = ap.data != ~0ull;
    if (s.have_pos) {
        s.ep = ap.ep_idx & 1;
        s.ccp = ap.ccp_off & 0x3FF;
        s.page = rvn_decompose_ua_page(dev, ap.pba) & 0xFFF;
        s.lun = rvn_decompose_ua_lun(dev, ap.pba) & 0x3;
        s.ce = rvn_decompose_ua_ce(dev, ap.pba) & 0x3;
        s.ch = rvn_decompose_ua_ch(dev, ap.pba) & 0xF;
        s.plane = rvn_decompose_ua_plane(dev, ap.pba) & 0x3;
        s.off = rvn_decompose_ua_off(dev, ap.pba) & 0x3;
    }
    return s;
}

}  // namespace

void mpage_put_ua_stamp(void *header, const ua_stamp &s)
{
    auto *h = static_cast<mpage_header *>(header);
    h->ua_seq = s.seq;
    h->ua_trim = 1;
    if (s.have_pos) {
        h->ua_ep = s.ep;
        h->ua_ccp = s.ccp;
        h->ua_pba_page = s.page;
        h->ua_pba_lun = s.lun;
        h->ua_pba_ce = s.ce;
        h->ua_pba_ch = s.ch;
        h->ua_pba_plane = s.plane;
        h->ua_pba_off = s.off;
    }
}

ua_stamp mpage_take_trim_stamp(qlm_mul_drv *drive)
{
    // Taken before the wait: every write noted in it is counted by then
    // and is in the map once the wait ends, so the pages the trim writes
    // after it hold each write the stamp puts before the trim. A write
    // noted later lies after the stamp.
    const ua_stamp s = take_ua_stamp(drive);
    blk_meta_wait_hot_mapped(drive);
    return s;
}

void mpage_setup_ua_trim(qlm_mul_drv *drive, void *header, xt_u32 is_lock)
{
    auto *h = static_cast<mpage_header *>(header);
    unsigned long zf = 0;
    if (is_lock) zlock(drive, h->zone_index, &zf);
    mpage_put_ua_stamp(h, take_ua_stamp(drive));
    if (is_lock) zunlock(drive, h->zone_index, &zf);
}

qlmError scan_trim_range_mpage(qlm_mul_drv *drive, xt_u64 start_lba, xt_u64 len, xt_u32 op, void *ctx,
                               xt_u32 gc_sbid, xt_u32 gc_unit)
{
    const qlm_l2pmap_ctx *mc = drive->l2pmap_ctx;
    if (!mc || !len) return NO_ERROR;
    xt_u64 cap = mc->virt_cap;
    if (start_lba >= cap) return NO_ERROR;
    xt_u64 end = start_lba + len - 1;
    if (end >= cap) end = cap - 1;
    xt_u64 t[4];
    (void)split_to_trim_range(drive, start_lba, end, t);
    const xt_u32 z = mc->lba_per_zone;
    auto walk = [&](xt_u64 a, xt_u64 b, xt_u32 step, xt_u32 primary) -> qlmError {
        if (a == ~0ull || b == ~0ull) return NO_ERROR;
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, lba range: <0x%llx, 0x%llx>, %s range: <0x%llx, 0x%llx>, op: %d\n",
                "scan_trim_range_mpage", (unsigned long long)start_lba, (unsigned long long)end,
                primary ? "primary" : "extended", (unsigned long long)a, (unsigned long long)b, (int)op);
        for (xt_u64 lba = a; lba <= b;) {
            const xt_u32 zone = (xt_u32)(lba / z), in = (xt_u32)(lba % z);
            if (zone >= mc->valid_zone_num) break;
            const qlmError rc = scan_trim_range_mpage_op(drive, zone, in, primary, op, ctx, gc_sbid, gc_unit);
            if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
            lba += step;
            // A page never straddles zones: the next zone starts afresh.
            if (lba / z != zone && lba % z) lba = (lba / z) * z;
        }
        return NO_ERROR;
    };
    if (!flex(drive)) return walk(t[0], t[1], L2P_RADIX_ENTRIES, 0);
    const qlmError rc = walk(t[0], t[1], FLEX_PRIMARY_SPAN, 1);
    if (rc != NO_ERROR) return rc;
    return walk(t[2], t[3], L2P_RADIX_ENTRIES, 0);
}

qlmError mpage_trim_range_flush(qlm_mul_drv *drive, l2p_update_ctx *ctx)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, trim command, lba: 0x%llx, len: 0x%x\n", "mpage_trim_range_flush",
            (unsigned long long)ctx->lba, ctx->llen);
    trim_job *j = job_of(ctx);
    qlmError rc = NO_ERROR;
    if (!m || qlm_drive_frozen(drive) || sr(drive)) {
        qlm_atomic_set(&j->failed, m ? 1 : 0);
        if (!m) {
            for (xt_u32 i = 0; i < ctx->dirty_mpage_num; i++)
                if (ctx->dirty_mpages[i]) ctx->dirty_mpages[i]->header.is_dirty = 1;
        }
    } else {
        j->ua = mpage_take_trim_stamp(drive);
        // The stamp names its block by the number the block has now, which
        // GC or wear levelling may raise before the block's footer is
        // written: the trim is answered only once a table on media holds
        // the block at that number, so that a start after a cut finds the
        // block the trim lay in.
        if (j->ua.blk != MIM_NONE) rc = mim_keep_sequence_saved(drive, j->ua.blk, j->ua.seq);
        if (rc == NO_ERROR) rc = scan_trim_range_mpage(drive, ctx->lba, ctx->llen, TRIM_SCAN_COLLECT, ctx, 0, 0);
        if (rc == NO_ERROR && setup_trim_range_mpage(drive, ctx)) rc = write_trim_page(drive, ctx);
        ctx->tot_mp_fls_pend = (ctx->dirty_mpage_num + 1) / 2 + (j->n ? 1 : 0);
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, dirty_mpage_num: %d, tot_pend: %d\n", "mpage_trim_range_flush",
                (int)ctx->dirty_mpage_num, (int)ctx->tot_mp_fls_pend);
        // Extended pages first, then each primary page after the extended
        // pages its links name.
        for (xt_u32 pass = 0; pass < 2; pass++)
            for (xt_u32 i = 0; i < ctx->dirty_mpage_num && rc == NO_ERROR; i++) {
                qlm_mpage *p = ctx->dirty_mpages[i];
                const bool primary = p && flex(drive) && is_primary_mpage(p);
                if (!p || primary != (pass == 1)) continue;
                if (primary) rc = write_ext_of_primary(drive, ctx, p);
                if (rc == NO_ERROR) rc = write_edge(drive, ctx, p);
            }
        if (rc != NO_ERROR) {
            // Parts already submitted end the trim when they complete; the
            // host learns it failed.
            qlm_atomic_set(&j->failed, 1);
            if (rc != ERROR_DEVICE_GONE) (void)QLM_BLK_ASSERT(drive, ASSERT_FMT);
        }
    }
    return rc;
}

qlmError mpage_trim_flush(qlm_mul_drv *drive, l2p_update_ctx *ctx)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    auto *j = static_cast<trim_job *>(qlm_malloc(sizeof(trim_job)));
    if (!j) {
        if (m && drive->l2pmap_ctx) qlm_atomic_dec(&drive->l2pmap_ctx->trims_open);
        ctx->ppmpage = nullptr;
        mpage_trim_done_cleanup(drive, ctx);
        return ERROR_MALLOC;
    }
    memset(static_cast<void *>(j), 0, sizeof(*j));
    mpage_ll_init(&j->own);
    ctx->ppmpage = j;
    qlm_atomic_set(&j->parts, 1);
    qlm_atomic_set(&ctx->tot_mp_fls_done, 0);
    if (m) qlm_atomic_inc(&m->trim_cnt);
    const qlmError rc = mpage_trim_range_flush(drive, ctx);
    // Every page the trim changed is stamped or dirty now: pages may move
    // out again.
    if (m && drive->l2pmap_ctx) qlm_atomic_dec(&drive->l2pmap_ctx->trims_open);
    if (qlm_atomic_dec_and_test(&j->parts)) mpage_trim_done_cleanup(drive, ctx);
    return rc;
}

bool mpage_trim_page_covers(const qlm_trim_mpage *tp, xt_u64 lba)
{
    const xt_u64 first = tp->entry[0].content, len = tp->entry[1].content;
    return tp->entry[0].type == TRIM_RANGE && lba >= first && lba - first < len;
}

bool mpage_trim_page_marked(const qlm_trim_mpage *tp) { return tp->header.ua_trim != 0; }

qlmError mpage_trim_rd_cb_setup(qlm_mul_drv *drive, qlm_mpage *target, const qlm_trim_mpage *tp, mentry read_at)
{
    const xt_u64 first = tp->entry[0].content, len = tp->entry[1].content;
    const xt_u64 lba = get_start_lba_inzone(drive, target->header.zone_index) + target->header.LBA_start;
    if (!mpage_trim_page_covers(tp, lba)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, mpage: <%d, %d, %d> not in trim <0x%llx, 0x%llx>\n",
                "mpage_trim_rd_cb_setup", (int)target->header.zone_index, (int)target->header.LBA_start,
                (int)target->header.header_type, (unsigned long long)first, (unsigned long long)len);
        return ERROR_READ_ERROR;
    }
    if (!mpage_trim_page_marked(tp)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, trim page without ua_trim\n", "mpage_trim_rd_cb_setup");
        return ERROR_READ_ERROR;
    }
    unsigned long zf = 0;
    const xt_u32 zone = target->header.zone_index;
    zlock(drive, zone, &zf);
    if (target->header.is_dirty) {
        zunlock(drive, zone, &zf);
        return ERROR_READ_ERROR;
    }
    memset(target->raw, 0xFF, sizeof target->raw);
    mpage_header &h = target->header;
    h.sbid = rvn_pba2sbid(dev_of(drive), read_at.pba) & 0x3FFF;
    h.offset = (2 * sys_slot_of(drive, read_at.pba) + read_at.ep_idx) & 0x3FFFFFF;
    h.valid_mentry = 0;
    h.ua_ccp = tp->header.ua_ccp;
    h.ua_ep = tp->header.ua_ep;
    h.ua_pba_ce = tp->header.ua_pba_ce;
    h.ua_pba_ch = tp->header.ua_pba_ch;
    h.ua_pba_lun = tp->header.ua_pba_lun;
    h.ua_pba_off = tp->header.ua_pba_off;
    h.ua_pba_page = tp->header.ua_pba_page;
    h.ua_pba_plane = tp->header.ua_pba_plane;
    h.ua_seq = tp->header.ua_seq;
    h.ua_trim = 1;
    h.is_pg_in_pending = 0;
    h.wr_cb_done = 0;
    h.need_wr_update = 0;
    target->tail.od_pba[0] = 0;
    target->tail.od_pba[1] = read_at.data;
    zunlock(drive, zone, &zf);
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, mpage: <%d, %d, %d>, sbid: %d, offset: %d\n", "mpage_trim_rd_cb_setup",
            (int)zone, (int)h.LBA_start, (int)h.header_type, (int)h.sbid, (int)h.offset);
    return NO_ERROR;
}

void mpage_update_valid_trim_range(qlm_mul_drv *drive, const qlm_mpage_sumry_t *psum)
{
    mim_mem_id_t *t = drive->gpmem_id;
    const xt_u32 sbid = psum->mem.sbid, start = psum->mem.start_two_kb_offset;
    if (!t || sbid >= mim_mem_id_count(drive)) return;
    mim_param_not_power_safe_t &nps = t->param_nps[sbid];
    const xt_u32 two_kb = 2 * (xt_u32)qlm_atomic_read(&nps.size);
    // The block's last summary describes only the units from its section's
    // start up to itself (none when it follows the previous one at once).
    xt_u32 n = SUMRY_ENTRIES;
    if (psum->mem.two_kb_offset + 2 == two_kb) n = psum->mem.two_kb_offset > start ? psum->mem.two_kb_offset - start : 0;
    if (n > SUMRY_ENTRIES) n = SUMRY_ENTRIES;
    for (xt_u32 i = 0; i + 1 < n; i++) {
        if (psum->entry[i].type != TRIM_RANGE) continue;
        const qlmError rc = mpage_trim_range_lookup_and_update(drive, sbid, i, psum);
        i++;   // the length entry
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return;
    }
}

qlmError mpage_trim_range_lookup_and_update(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 idx, const qlm_mpage_sumry_t *psum)
{
    mim_mem_id_t *t = drive->gpmem_id;
    if (!t || sbid >= mim_mem_id_count(drive) || idx + 1 >= SUMRY_ENTRIES) return ERROR_INVALID_PARAM;
    m_pg_trim_sumry e0{}, e1{};
    e0.data = psum->entry[idx].data;
    e1.data = psum->entry[idx + 1].data;
    const xt_u32 unit = psum->mem.start_two_kb_offset + idx;
    xt_u32 stands = 0;
    const qlmError rc = scan_trim_range_mpage(drive, e0.content, e1.content, TRIM_SCAN_COUNT, &stands, sbid, unit);
    if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
    // The unit itself counts once while valid: it counts as many valid
    // units as map pages stand on it.
    xt_64 add = (xt_64)stands;
    if (stands && mpage_get_bit_map_status(drive, sbid, unit) == VALID_BIT) add--;
    qlm_atomic64_add(add, &t->param_nps[sbid].c_space);
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s sbid %d unit %x <0x%llx, %llu> stands for %d\n",
            "mpage_trim_range_lookup_and_update", (int)sbid, unit, (unsigned long long)e0.content,
            (unsigned long long)e1.content, (int)stands);
    return NO_ERROR;
}

qlmError mpage_update_trim_range_valid_count(qlm_mul_drv *drive, xt_u32 sbid)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    mim_mem_id_t *t = drive->gpmem_id;
    if (!m || !t || sbid == 0 || sbid >= mim_mem_id_count(drive) || t->ps.param[sbid].stream != MIM_SYS_STREAM ||
        !qlm_atomic_read(&t->param_nps[sbid].size))
        return ERROR_INVALID_PARAM;
    if (qlm_atomic_read(&m->is_gsd) || qlm_atomic_xchg(&m->is_valid_trim_range_count, 1))
        return ERROR_DEVICE_NOT_READY;
    // The GC worker keeps still while its summary reader serves the count.
    qlmError rc = mpage_gc_wait_sleep(drive) == 1 ? NO_ERROR : ERROR_DEVICE_NOT_READY;
    mpage_gc_wait_sumry_reads(drive);
    mim_param_not_power_safe_t &nps = t->param_nps[sbid];
    qlm_atomic64_set(&nps.c_space, 0);
    if (rc == NO_ERROR) rc = mpage_gc_rd_all_valid_sumry(drive, sbid);
    mpage_gc_wait_sumry_reads(drive);
    for (qlm_mpage_sumry_t *psum; (psum = mpage_gc_take_sumry(drive)) != nullptr;) {
        if (rc == NO_ERROR) mpage_update_valid_trim_range(drive, psum);
        qlm_vfree(psum);
    }
    // An open block's current section is described by the open summary.
    if (rc == NO_ERROR && t->ps.param[sbid].state < MIM_SEALED_MEM_ID) {
        linux_mutex_lock(&m->fls_lock);
        sys_stream_ctx_t *s = drive->sys_stream;
        if (s && s->orgnl_sumry_buff && sys_open_block(drive) == sbid) {
            auto *open = static_cast<qlm_mpage_sumry_t *>(qlm_valloc(sizeof(qlm_mpage_sumry_t)));
            if (open) {
                memcpy(open, s->orgnl_sumry_buff, sizeof *open);
                const xt_u32 w = 2 * (xt_u32)qlm_atomic_read(&nps.append_point);
                const xt_u32 section = 2 * SUMRY_SECTION_SLOTS;
                open->mem.sbid = sbid;
                // The current section starts at the last section boundary
                // the append point reached (a boundary reached is a summary
                // written).
                open->mem.start_two_kb_offset = w / section * section;
                open->mem.two_kb_offset = ~0u;   // not the block's last
                linux_mutex_unlock(&m->fls_lock);
                mpage_update_valid_trim_range(drive, open);
                qlm_vfree(open);
            } else {
                linux_mutex_unlock(&m->fls_lock);
            }
        } else {
            linux_mutex_unlock(&m->fls_lock);
        }
    }
    qlm_atomic_set(&m->is_valid_trim_range_count, 0);
    mpage_gc_clean_up(drive);
    mpage_gc_wake(drive);
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE || rc == NO_ERROR ? rc : ERROR_DEVICE_NOT_READY;
}

qlmError mpage_trim_gc_lookup_and_add(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 idx, qlm_mpage_sumry_t *psum)
{
    if (idx + 1 >= SUMRY_ENTRIES) return NO_ERROR;
    m_pg_trim_sumry e0{}, e1{};
    e0.data = psum->entry[idx].data;
    e1.data = psum->entry[idx + 1].data;
    const xt_u32 unit = psum->mem.start_two_kb_offset + idx;
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, find trim range: <0x%llx, %d>\n", "mpage_trim_gc_lookup_and_add",
            (unsigned long long)e0.content, (int)e1.content);
    const qlmError rc = scan_trim_range_mpage(drive, e0.content, e1.content, TRIM_SCAN_GC, nullptr, sbid, unit);
    if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
    // Every page that stood on it is on its way elsewhere.
    if (mpage_update_bit_in_bit_map(drive, sbid, unit, INVALID_BIT) != NO_ERROR) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s\n", "mpage_trim_gc_lookup_and_add");
        return ERROR_ASSERT;
    }
    return NO_ERROR;
}

namespace {

// The page of the map that holds `lba` (a flex map's primary page), and in
// `first` the drive LBA the page starts at and in `end` the one after it.
qlm_mpage *page_holding(qlm_mul_drv *d, xt_u64 lba, xt_u64 *first, xt_u64 *end)
{
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    if (!m || !m->lba_per_zone || lba >= m->virt_cap) return nullptr;
    const xt_u32 zone = (xt_u32)(lba / m->lba_per_zone);
    const xt_u64 zstart = (xt_u64)zone * m->lba_per_zone;
    const xt_u32 pp = l2p_lba_per_mpage(m, d->fmap_size);
    *first = zstart + (lba - zstart) / pp * pp;
    *end = *first + pp;
    const xt_u64 zend = zstart + get_zone_lba_num(d, zone);
    if (*end > zend) *end = zend;
    return get_mpage(d, zone, (xt_u32)(*first - zstart), 1);
}

}  // namespace

qlm_mpage *mpage_get_first_mpage_and_tot_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 size, xt_u32 *pret_len)
{
    const char *fn = "mpage_get_first_mpage_and_tot_lba";
    rvn_log(dev_of(drive), BLK_MAP, PL_DBG_0, "%s start: lba %llx, len %d\n", fn, (unsigned long long)lba, (int)size);
    xt_u64 first = 0, end = 0;
    qlm_mpage *p = page_holding(drive, lba, &first, &end);
    const xt_u64 n = end > lba ? end - lba : 0;
    *pret_len = (xt_u32)(n < size ? n : size);
    rvn_log(dev_of(drive), BLK_MAP, PL_DBG_0, "%s start lba %llx, mpage lba %llx len %d\n", fn,
            (unsigned long long)lba, (unsigned long long)first, (int)*pret_len);
    return p;
}

qlm_mpage *mpage_get_last_mpage_and_tot_lba(qlm_mul_drv *drive, xt_u64 lba, xt_u32 size, xt_u32 *pret_len)
{
    const char *fn = "mpage_get_last_mpage_and_tot_lba";
    const xt_u64 last = size ? lba + size - 1 : lba;
    rvn_log(dev_of(drive), BLK_MAP, PL_DBG_0, "%s start: lba %llx, len %d last lba %llx\n", fn,
            (unsigned long long)lba, (int)size, (unsigned long long)last);
    xt_u64 first = 0, end = 0;
    qlm_mpage *p = page_holding(drive, last, &first, &end);
    const xt_u64 from = first > lba ? first : lba;
    *pret_len = size ? (xt_u32)(last - from + 1) : 0;
    rvn_log(dev_of(drive), BLK_MAP, PL_DBG_0, "%s start lba %llx, mpage lba %llx len %d\n", fn,
            (unsigned long long)last, (unsigned long long)first, (int)*pret_len);
    return p;
}
