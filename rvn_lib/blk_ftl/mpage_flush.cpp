// The flush worker's pass and the map-page writes of the system band.
#include "mpage_flush.h"

#include <cstring>
#include <vector>

#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage_ext.h"
#include "mpage_fls.h"
#include "mpage_gc.h"
#include "mpage_pad.h"
#include "mpage_read.h"
#include "qlm_prefetch.h"
#include "mpage_summary.h"
#include "gc.h"
#include "mpage_trim.h"
#include "qlm_blk_ftl_io.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_ID = 3007;
constexpr xt_u64 FLUSH_SLEEP_LIMIT_US = 9000000;  // sleeps between refused tries, in all
constexpr xt_u32 FLUSH_STEP_REBUILD_US = 10;
constexpr xt_u32 FLUSH_STEP_US = 1;
constexpr xt_u32 CREDITS_PER_PASS = 10;
constexpr xt_u32 GSD_PAGES_PER_PASS = 256;
constexpr xt_u32 REGION_FEW_SEALED = 60;
constexpr xt_u32 REGION_MIN = 15;
constexpr xt_u32 REGION_MAX = 150;
constexpr xt_u32 REGION_BACKLOG_STEP = 100;
constexpr xt_u32 REGION_BACKLOG_LIMIT = 1500;
constexpr xt_u32 ALL_FLUSH_POLLS = 6002;
constexpr xt_u32 ALL_FLUSH_POLL_US = 10000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
xt_u32 nlists(qlm_mul_drv *d) { return d->max_mpage_seq_gap; }
bool has_to_take(mpage_ll_t *l) { return qlm_atomic64_read(&l->total_add) != qlm_atomic64_read(&l->total_pending); }

}  // namespace

// Read before the zone lock is taken: benign by design (mpage_flush.h),
// suppressed by this name in the ThreadSanitizer suppressions.
page_key mpage_fixed_key(const qlm_mpage *p)
{
    return {(xt_u32)p->header.zone_index, (xt_u32)p->header.LBA_start, (xt_u32)p->header.header_type};
}

namespace {

void zlock(qlm_mul_drv *d, qlm_mpage *p, unsigned long *f) { (void)map_radix_zone_lock(d, mpage_fixed_key(p).zone, ZONE_LOCK, f, nullptr); }
void zunlock(qlm_mul_drv *d, qlm_mpage *p, unsigned long *f) { (void)map_radix_zone_lock(d, p->header.zone_index, ZONE_UNLOCK, f, nullptr); }

bool page_ptr(const void *p) { return mpage_is_page_ptr(p); }

// Pages left on the start-up's list once the rebuild phase is over (queued
// there while the map was restored, or put back by a failed write): no
// block's list holds them, so the flush worker writes them itself.
bool rebuild_left(mpage_mgr_t *m)
{
    if (!mpage_rebuild_ended(m)) return false;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const bool left = !qlm_list_empty(&m->rebui_fls.llh);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return left;
}

// Writes up to `budget` pages of the start-up's list, two per unit.
qlmError write_rebuild_list(qlm_mul_drv *d, mpage_mgr_t *m, xt_u32 budget)
{
    qlmError rc = NO_ERROR;
    for (xt_u32 n = 0; rc == NO_ERROR && n < budget; n += 2) {
        qlm_mpage *pair[2] = {mpage_get_next_mpage(d, &m->rebui_fls), nullptr};
        if (!pair[0]) break;
        pair[1] = mpage_get_next_mpage(d, &m->rebui_fls);
        rc = mpage_flush(d, pair, &m->rebui_fls, MPAGE_FLUSH);
    }
    return rc;
}

// Whether a pass writes without waiting for the host's credits.
bool free_run(qlm_mul_drv *d, mpage_mgr_t *m)
{
    // A forced list keeps the worker writing without credits only for a
    // block off the hot stream: the hot stream's lists follow its writes.
    // The lists are read under ll_lock: a capacity change replaces them
    // under it while the worker sleeps (and checks this).
    bool forced_cold = false;
    unsigned long f;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(d) && !forced_cold; i++)
        forced_cold = __atomic_load_n(&m->force_flush[i], __ATOMIC_RELAXED) && m->flush[i].sbid && d->gpmem_id &&
                      mim_param_get(d, m->flush[i].sbid).stream != MIM_HOT_STREAM0;
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    // A GC victim that waits for its lists is handed back only once they
    // are written: the worker does not wait for the host's credits then.
    return qlm_atomic_read(&m->is_gsd) || forced_cold || qlm_atomic_read(&m->dealloc_wait) ||
           mpage_flush_everything(m) || qlm_atomic_read(&m->is_idle_traffic) ||
           qlm_atomic_read(&m->tot_pend_sbid) >= m->mpage_stop_throt;
}

// What a pass could do on the flush lists: take a page from a list the
// flush order reaches (a list without a sequence number only in the stop
// and the whole flushes), or free a list whose writes are all done (its
// block sealed or handed back, or any in the stop). A list whose pages are
// all being written is no work: its last completion leaves it for the next
// look.
struct list_work {
    bool take = false, free = false;
};

list_work lists_work(qlm_mul_drv *d, mpage_mgr_t *m)
{
    list_work w;
    const bool gsd = qlm_atomic_read(&m->is_gsd) != 0;
    const bool any_seq = gsd || mpage_flush_everything(m);
    // A page marked dirty takes a free slot under ll_lock, and a capacity
    // change replaces the lists under it (the check runs while the workers
    // are held for it): the check reads the slots and their number under it.
    unsigned long f;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const xt_u32 n = nlists(d);
    for (xt_u32 i = 0; i < n && !w.take; i++) {
        mpage_ll_t *l = &m->flush[i];
        if (!l->sbid) continue;
        if (!qlm_list_empty(&l->llh)) w.take = w.take || any_seq || mpage_ll_seq(d, l) != 0;
        else if (qlm_atomic64_read(&l->total_add) == qlm_atomic64_read(&l->total_done))
            w.free = w.free || gsd || l->open_sequence_number ||
                     (d->gpmem_id && l->sbid < mim_mem_id_count(d) &&
                      qlm_atomic_read(&d->gpmem_id->param_nps[l->sbid].seal) == SEAL_DONE);
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return w;
}

// Whether the flush worker has work (and may do it): exactly what its pass
// acts on, so that a pass that would find nothing to do lets it sleep.
bool flush_work(qlm_mul_drv *d, mpage_mgr_t *m)
{
    const bool gsd = qlm_atomic_read(&m->is_gsd) != 0;
    const list_work lw = lists_work(d, m);
    bool work = (lw.take && (free_run(d, m) || qlm_atomic_read(&m->fls_credit) > 0)) || lw.free || rebuild_left(m);
    // The stop ends the worker once every list is freed.
    if (gsd) work = work || (!qlm_atomic_read(&m->tot_pend_sbid) && mpage_rebuild_list_written(m));
    return (work && !qlm_atomic_read(&m->stop_thrd) && (!qlm_se_running(d) || gsd)) || mpage_page_in_queued(d);
}

// Puts a page whose write did not happen back on its list, dirty, with its
// previous location.
void requeue(qlm_mul_drv *d, m_pg_flush_cb_cntx *c, xt_u32 h)
{
    mpage_mgr_t *m = d->mpage_mgr;
    qlm_mpage *p = c->pmpage[h];
    mpage_ll_t *l = c->pflush;
    unsigned long zf = 0, f = 0;
    zlock(d, p, &zf);
    if (p->header.sbid == (c->new_sbid[h] & 0x3FFF) && p->header.offset == (c->new_offset[h] & 0x3FFFFFF)) {
        p->header.sbid = c->old_sbid[h] & 0x3FFF;
        p->header.offset = c->old_offset[h] & 0x3FFFFFF;
        p->header.sumry_num = c->old_sumry_num[h] & 0xFFFF;
    }
    // A page written from no list of the manager's (the flush of the whole
    // map) was never taken off one: it only gets its location back.
    const bool own_list = l && ((l >= m->flush && l < m->flush + nlists(d)) || l == &m->gc_flush || l == &m->rebui_fls);
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    if (!own_list) {
        if (l) qlm_atomic64_inc(&l->total_done);
    } else if (!p->header.is_dirty) {
        p->header.is_dirty = 1;
        // The GC's and the start-up's lists are named by the index past the
        // flush lists.
        p->header.index = (l == &m->gc_flush || l == &m->rebui_fls ? nlists(d) : (xt_u32)(l - m->flush)) & 0xFF;
        qlm_list_add(&p->tail.fls_list, &l->llh);
        qlm_atomic64_dec(&l->total_pending);
    } else {
        // Changed again meanwhile: its newer queueing writes it.
        qlm_atomic64_inc(&l->total_done);
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    // The write's reference on an extended page goes with it.
    (void)dec_ref_cnt(d, p, 2);
    zunlock(d, p, &zf);
    // Past the rebuild, nothing else tells the flush worker of a page back
    // on the start-up's list.
    if (l == &m->rebui_fls && mpage_rebuild_ended(m)) mpage_wake_flush(d);
}

// Submits one map-page write. A write the drive refuses waits for room:
// the completions owed are polled (each frees a command), and the writer
// sleeps a step only when the poll found none, for at most 9 s of steps.
qlmError flush_submit(qlm_mul_drv *d, blk_ftl_io_ctx *io)
{
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 step = mpage_rebuild_ended(m) ? FLUSH_STEP_US : FLUSH_STEP_REBUILD_US;
    xt_u64 slept = 0;
    for (;;) {
        if (qlm_drive_frozen(d)) return ERROR_ASSERT;
        if (sr(d)) return ERROR_DEVICE_GONE;
        const qlmError st = rvn_submit_write(io);
        if (st == NO_ERROR || st == ERROR_ASSERT) return st;
        if (!_poll_sys_cmd(d)) {
            qlm_usleep(step);
            slept += step;
            qlm_atomic_add((xt_32)step, &m->tot_usec_fls_del);
        }
        if (slept > FLUSH_SLEEP_LIMIT_US) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s error status %d\n", "mpage_flush", (int)st);
            return st;
        }
        mpage_set_flush_state(d, MP_ISSUE_FLUSH_PENDING);
    }
}


// Whether list `l` holds no page; its pages join it under ll_lock.
bool ll_empty(mpage_mgr_t *m, mpage_ll_t *l)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const bool e = qlm_list_empty(&l->llh);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return e;
}

// The list to write: the oldest forced one that holds pages, else the
// oldest, or the second oldest when every page of the oldest is already
// being written.
xt_u32 choose_list(qlm_mul_drv *d, mpage_mgr_t *m)
{
    const xt_u32 n = nlists(d);
    xt_u32 first = 0xFFFFFFFFu, second = 0xFFFFFFFFu, idx = 0xFFFFFFFFu;
    for (xt_u32 k = 0; k < n; k++) {
        mp_get_nxt_oldest_idx_from_given_idx(d, idx, &idx);
        if (idx >= n) break;
        if (__atomic_load_n(&m->force_flush[idx], __ATOMIC_RELAXED) && !ll_empty(m, &m->flush[idx])) return idx;
        if (first >= n) first = idx;
        else if (second >= n && idx != first) second = idx;
    }
    if (first < n && !has_to_take(&m->flush[first]) && second < n) return second;
    return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// The worker.
// ---------------------------------------------------------------------------

namespace {

bool restore_over(qlm_mul_drv *d)
{
    return !qlm_atomic_read(&d->map_restoring) || qlm_drive_frozen(d) || linux_kthread_should_stop();
}

int restore_over_cond(void *arg) { return restore_over(static_cast<qlm_mul_drv *>(arg)) ? 1 : 0; }

}  // namespace

void mpage_map_restored(qlm_mul_drv *drive)
{
    qlm_atomic_set(&drive->map_restoring, 0);
    if (drive->mpage_mgr) linux_wake_up_interruptible(&drive->mpage_mgr->init_wait);
}

qlmError mpage_flush_init(qlmError, void *ctx, xt_u32)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(ctx);
    // The bitmaps count from the map once the start has loaded it (a start
    // after an orderly stop reads the saved pages in while this thread is
    // already up); pages go to their blocks' lists from then on.
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    while (!restore_over(d))
        (void)qlm_thread_wait_event_timeout(&m->init_wait, restore_over_cond, d, (long)linux_get_hz());
    if (qlm_drive_frozen(d) || linux_kthread_should_stop()) {
        qlm_atomic_set(&m->rebuild_flushed, 2);
        linux_wake_up_interruptible(&m->init_wait);
        return ERROR_ASSERT;
    }
    (void)mpage_rebuild_bitmap_and_free_space(d);
    // Pages changed since the manager started (the open blocks' scan, host
    // writes of a start the worker was slow to follow) waited on the
    // start-up's list: no block's list will ever take them, they are
    // written now.
    qlmError rc = mpage_rebuild_flush_mpage(d);
    qlm_atomic_set(&m->rebuild_flushed, rc == NO_ERROR ? 1 : 2);
    linux_wake_up_interruptible(&m->init_wait);
    if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return ERROR_ASSERT;
    // The page-ins a loader queued before the worker ran.
    rc = mpage_process_page_in(w->qlm_mdrv);
    return rc == ERROR_DEVICE_GONE ? ERROR_ASSERT : rc;
}

namespace {

constexpr xt_u32 REBUILD_FLUSH_WAIT_S = 300;

int rebuild_flushed_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    return qlm_atomic_read(&d->mpage_mgr->rebuild_flushed) || qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr) ||
           qlm_atomic_read(&d->surprising_remove);
}

}  // namespace

qlmError mpage_wait_rebuild_flushed(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    // A worker that never gets there leaves the start as it was (the pages
    // are written when it does), after a while.
    for (xt_u32 s = 0; s < REBUILD_FLUSH_WAIT_S && !rebuild_flushed_cond(drive); s++)
        (void)qlm_thread_wait_event_timeout(&m->init_wait, rebuild_flushed_cond, drive, (long)linux_get_hz());
    if (!rebuild_flushed_cond(drive)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, the start-up's pages not written after %u s\n",
                "mpage_wait_rebuild_flushed", REBUILD_FLUSH_WAIT_S);
        return NO_ERROR;
    }
    return qlm_atomic_read(&m->rebuild_flushed) == 1 && !qlm_drive_frozen(drive) ? NO_ERROR : ERROR_ASSERT;
}

int mpage_flsh_thrd_slp_wakeup_cond_func(mpage_worker_ctx_t *w)
{
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    if (flush_work(d, m)) {
        qlm_atomic_set(&w->need_wake_up, 1);
        qlm_atomic_set(&w->is_sleeping, 0);
    } else {
        qlm_atomic_set(&w->need_wake_up, 0);
        qlm_atomic_set(&w->is_sleeping, 1);
    }
    return qlm_atomic_read(&w->need_wake_up) || qlm_drive_frozen(d) || linux_kthread_should_stop() || sr(d) ||
           qlm_atomic_read(&w->thread->state) == QLM_THRD_PARKING;
}

void mpage_set_ll_region(qlm_mul_drv *d, mpage_ll_t *l)
{
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 u = m->block_unit;
    if (get_tot_seal_blk(d) < u) {
        l->ll_region = REGION_FEW_SEALED;
        return;
    }
    // The backlog of the lists a credit's pages are spread over: the chosen
    // one and those after it in flush order (as many as slots are taken
    // when more than a block unit is, else a block unit).
    const xt_u32 p = (xt_u32)qlm_atomic_read(&m->tot_pend_sbid), g = nlists(d);
    const xt_u32 k = p > u ? p : u;
    xt_u32 dv = u - 4;
    if (p > u && p < g && g - p < dv) dv = g - p;
    if (p > u && p >= g)
        rvn_log(dev_of(d), BLK_MAP, PL_WNT, "%s: %d: max_seq_gap %u check_sbid %u\n", "mpage_set_ll_region", __LINE__,
                g, p);
    auto backlog_of = [](mpage_ll_t *x) {
        const xt_64 n = qlm_atomic64_read(&x->total_add) - qlm_atomic64_read(&x->total_pending);
        return n > 0 ? (xt_u64)n : 0;
    };
    xt_u64 w = backlog_of(l);
    std::vector<mpage_ll_t *> next;
    xt_u32 idx = (xt_u32)(l - m->flush);
    for (xt_u32 n = 1; n < k; n++) {
        mp_get_nxt_oldest_idx_from_given_idx(d, idx, &idx);
        if (idx >= g) mp_get_nxt_oldest_idx_from_given_idx(d, 0xFFFFFFFFu, &idx);
        if (idx >= g) break;
        w += backlog_of(&m->flush[idx]);
        if (qlm_atomic_read(&m->to_print))
            rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s: %u-th tot number %u\n", "mpage_set_ll_region", n,
                    (xt_u32)backlog_of(&m->flush[idx]));
        if (next.size() + 1 < u) next.push_back(&m->flush[idx]);
    }
    qlm_atomic_set(&m->to_print, 0);
    xt_u32 r = (xt_u32)(w / (m->tot_region ? m->tot_region : 1) / (dv ? dv : 1) + 1);
    if (r < REGION_MIN) r = REGION_MIN;
    if (l->ll_region < r) l->ll_region = r;
    for (mpage_ll_t *x : next)
        if (x != l) x->ll_region = r;
    // Victims of the data GC waiting for their deallocation wait for the
    // map pages that still name them: the region grows with that backlog,
    // up to its ceiling; pressure then raises it step by step.
    const auto *gc = static_cast<const gc_t *>(d->gc);
    const xt_u32 backlog = gc ? __atomic_load_n(&gc->deallocate_pending_cnt, __ATOMIC_RELAXED) : 0;
    if (backlog == 2) l->ll_region = l->ll_region < REGION_BACKLOG_LIMIT ? l->ll_region + REGION_BACKLOG_STEP : REGION_MAX;
    else if (backlog > 2) l->ll_region = REGION_MAX;
    if (l->ll_region > REGION_MAX) l->ll_region = REGION_MAX;
    const xt_32 sp = (xt_32)p, su = (xt_32)u;
    xt_u32 v = l->ll_region;
    if (sp > su) v = v * 12 / 10;
    if (sp > 5 * su / 4) v = v * 12 / 10;
    if (sp > 3 * su / 2) v = v * 3 / 2;
    if (sp > 7 * su / 4) v = v * 13 / 8;
    if (sp >= 2 * su) v = v * 3 / 2;
    l->ll_region = v;
}

qlmError mpage_flush_thread(qlmError, void *ctx, xt_u32)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(ctx);
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    const bool gsd = qlm_atomic_read(&m->is_gsd) != 0;
    if (mpage_page_in_queued(d)) {
        const qlmError prc = mpage_process_page_in(d);
        if (prc == ERROR_ASSERT || prc == ERROR_DEVICE_GONE) return ERROR_ASSERT;
    }
    if (gsd && !qlm_atomic_read(&m->tot_pend_sbid) && mpage_rebuild_list_written(m))
        return static_cast<qlmError>(GSD_EXIT);
    __atomic_fetch_add(&m->flush_count, 1u, __ATOMIC_RELAXED);
    qlmError rc = mpage_remove_sbid(d);
    if (rc == ERROR_ASSERT) return rc;
    if (rebuild_left(m) && write_rebuild_list(d, m, GSD_PAGES_PER_PASS) == ERROR_ASSERT) return ERROR_ASSERT;
    if (gsd && !qlm_atomic_read(&m->tot_pend_sbid) && mpage_rebuild_list_written(m))
        return static_cast<qlmError>(GSD_EXIT);
    mpage_process_credit(d);
    mpage_update_force_flush(d);
    mpage_set_flush_state(d, MP_GET_FLS_LL);
    const xt_u32 idx = choose_list(d, m);
    if (idx >= nlists(d) || !flush_work(d, m)) {
        // Nothing to write now: the worker sleeps until a page it can take
        // appears (a page marked dirty, a credit, the throttle's idle tick,
        // a GC victim's wait, the stop's wake-ups while its lists drain).
        mpage_set_flush_state(d, MP_SLEEPING);
        rc = mpage_thread_sleep_and_wakeup(w);
        mpage_set_flush_state(d, MP_WAKEUP);
        return rc == static_cast<qlmError>(FM_NEED_EXIT_THREAD) ? static_cast<qlmError>(GSD_EXIT) : rc;
    }
    mpage_ll_t *l = &m->flush[idx];
    m->pflush = l;
    m->flush_index = idx;
    mpage_set_ll_region(d, l);
    const bool free = free_run(d, m);
    if (qlm_atomic_read(&m->dealloc_wait)) qlm_atomic_set(&m->dealloc_wait, 0);
    const xt_u32 budget = free ? GSD_PAGES_PER_PASS : CREDITS_PER_PASS * l->ll_region;
    xt_u32 done = 0, spent = 0;
    mpage_set_flush_state(d, MP_FLUSHING_LOOP);
    while (done < budget && (free || qlm_atomic_read(&m->fls_credit) > 0)) {
        qlm_mpage *pages[2] = {mpage_get_next_mpage(d, l), nullptr};
        if (!pages[0]) break;
        pages[1] = mpage_get_next_mpage(d, l);
        mpage_set_flush_state(d, MP_ISSUE_FLUSH);
        rc = mpage_flush(d, pages, l, MPAGE_FLUSH);
        if (rc != NO_ERROR) break;
        const xt_u32 n = pages[1] ? 2 : 1;
        for (xt_u32 k = 0; k < n; k++) {
            done++;
            // One credit pays for ll_region pages of the list.
            if (!free && done % l->ll_region == 0 && spent < CREDITS_PER_PASS &&
                qlm_atomic_read(&m->fls_credit) > 0) {
                qlm_atomic_dec(&m->fls_credit);
                qlm_atomic_inc(&m->tot_crd_done);
                spent++;
            }
        }
        qlm_atomic_add((xt_32)n, &m->tot_mpage_done_per_sec);
        qlm_atomic_add((xt_32)n, mpage_ll_seq(d, l) && d->gpmem_id && mim_param_get(d, l->sbid).stream == 0
                                     ? &m->tot_mpage_done_ps_hot
                                     : &m->tot_mpage_done_ps_cold);
    }
    // Paced writing leaves the host a moment between passes unless the
    // lists pile up.
    if (!gsd && !free && (xt_u32)qlm_atomic_read(&m->tot_pend_sbid) + 4 < nlists(d)) qlm_msleep(2);
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? ERROR_ASSERT : NO_ERROR;
}

// ---------------------------------------------------------------------------
// Taking pages and writing them.
// ---------------------------------------------------------------------------

namespace {

bool ll_links_hold(const qlm_list_head *n)
{
    if (!n || (!n->prev && !n->next)) return true;
    return (!n->prev || n->prev->next == n) && (!n->next || n->next->prev == n);
}

}  // namespace

qlmError mpage_ll_sanity_check(qlm_mul_drv *drive, qlm_list_head *pllh, qlm_mpage *mpage)
{
    if (ll_links_hold(pllh)) return NO_ERROR;
    qlm_list_head *prev = pllh->prev, *next = pllh->next;
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s prev %llx prev->next %llx next %llx next->prev %llx, pllh: %p\n",
            "mpage_ll_sanity_check", (unsigned long long)(uintptr_t)prev,
            (unsigned long long)(uintptr_t)(prev ? prev->next : nullptr), (unsigned long long)(uintptr_t)next,
            (unsigned long long)(uintptr_t)(next ? next->prev : nullptr), (void *)pllh);
    if (mpage)
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s mpage %p: <%d, %d, %d>\n", "mpage_ll_sanity_check", (void *)mpage,
                (int)mpage->header.zone_index, (int)mpage->header.LBA_start, (int)mpage->header.header_type);
    return QLM_BLK_ASSERT(drive, ASSERT_ID);
}

qlmError mpage_general_check(qlm_mul_drv *drive, qlm_mpage *pmpage)
{
    qlmError rc = mpage_sanity_check_mpage(drive, pmpage, 0);
    if (rc != NO_ERROR || !pmpage) return rc;
    const xt_u8 dev = dev_of(drive);
    unsigned long zf = 0;
    zlock(drive, pmpage, &zf);
    const xt_u32 sbid = pmpage->header.sbid;
    const xt_u32 unit = pmpage->header.offset;
    const xt_u64 od0 = pmpage->tail.od_pba[0], od1 = pmpage->tail.od_pba[1];
    const page_key key = mpage_fixed_key(pmpage);
    zunlock(drive, pmpage, &zf);
    auto print_page = [&] {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s mpage %p: <%d, %d, %d> sbid %d offset %x od_pba <%llx, %llx>\n",
                "mpage_general_check", (void *)pmpage, (int)key.zone, (int)key.first, (int)key.kind, (int)sbid, unit,
                (unsigned long long)od0, (unsigned long long)od1);
    };
    const bool have_tbl = drive->gpmem_id != nullptr;
    if (sbid <= SYS_MAX_SBID) {
        const xt_u32 stat = mpage_get_bit_map_status(drive, sbid, unit);
        const xt_u32 stream = have_tbl && sbid < mim_mem_id_count(drive) ? mim_param_get(drive, sbid).stream : ~0u;
        if (stat != VALID_BIT || stream != MIM_SYS_STREAM) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s err stat %d stream %d\n", "mpage_general_check", (int)stat, (int)stream);
            print_page();
            return QLM_BLK_ASSERT(drive, ASSERT_ID);
        }
        drive->gpmem_id->param_nps[sbid].total_valid_mpage++;
    }
    if (od0 == 0 && od1 != 0 && od1 != MENTRY_NONE) {
        mentry e{};
        e.data = od1;
        const xt_u32 b = rvn_pba2sbid(dev, e.pba);
        const xt_u32 stream = have_tbl && b < mim_mem_id_count(drive) ? mim_param_get(drive, b).stream : ~0u;
        if (stream != MIM_SYS_STREAM) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s err blk %d not system blk\n", "mpage_general_check", (int)b);
            print_page();
            return QLM_BLK_ASSERT(drive, ASSERT_ID);
        }
    }
    return NO_ERROR;
}

qlm_mpage *mpage_get_next_mpage(qlm_mul_drv *drive, mpage_ll_t *ll)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    for (;;) {
        unsigned long f = 0, zf = 0;
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        if (qlm_list_empty(&ll->llh)) {
            if (m->pflush == ll) m->pflush = nullptr;
            linux_spin_unlock_irqrestore(&m->ll_lock, f);
            return nullptr;
        }
        qlm_mpage *p = qlm_list_entry(ll->llh.next, qlm_mpage, tail.fls_list);
        const page_key k = mpage_fixed_key(p);
        const xt_u32 zone = k.zone, first = k.first, kind = k.kind;
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        // The zone lock comes before ll_lock: the first page is checked again
        // under both.
        (void)map_radix_zone_lock(drive, zone, ZONE_LOCK, &zf, nullptr);
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        const bool same = !qlm_list_empty(&ll->llh) &&
                          qlm_list_entry(ll->llh.next, qlm_mpage, tail.fls_list) == p &&
                          p->header.zone_index == zone && p->header.LBA_start == first &&
                          p->header.header_type == kind;
        bool links_hold = true;
        if (same) {
            p->header.is_dirty = 0;
            qlm_atomic64_inc(&ll->total_pending);
            // Links that do not hold are not followed: the page goes out
            // still linked, and the drive asserts once the locks are given
            // back.
            links_hold = ll_links_hold(&p->tail.fls_list);
            if (links_hold) {
                qlm_list_del_init(&p->tail.fls_list);
                p->header.index = nlists(drive) & 0xFF;
            }
        }
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        // A write in flight holds an extended page until its completion.
        if (same) (void)inc_ref_cnt(drive, p);
        (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK, &zf, nullptr);
        if (!links_hold) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s fail 0, mpage: %p\n", "mpage_get_next_mpage", (void *)p);
            if (mpage_ll_sanity_check(drive, &p->tail.fls_list, p) == NO_ERROR) (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        }
        if (same) return p;
    }
}

bool mpage_taken_unstamped(const qlm_mpage *page)
{
    return page->tail.fls_list.next == &page->tail.fls_list;
}

void mpage_mark_stamped(qlm_mpage *page)
{
    if (!mpage_taken_unstamped(page)) return;
    page->tail.od_pba[0] = 0;
    page->tail.od_pba[1] = MENTRY_NONE;
}

qlmError qlm_prefetch_check(qlm_mul_drv *drive, qlm_mpage *pmpage, unsigned long *flags, xt_u64 *zts)
{
    (void)flags;
    (void)zts;
    if (!pmpage->header.mprefetch) return NO_ERROR;
    if (drive->fmap_size == 1 || !is_primary_mpage(pmpage)) {
        for (mentry &e : pmpage->map_entry) e = *prefetch_host2entry(&e);
        return NO_ERROR;
    }
    const xt_u32 groups = drive->l2pmap_ctx ? drive->l2pmap_ctx->num_entry_mpage : 0;
    for (xt_u32 i = 0; i < groups; i++) {
        auto *pe = static_cast<xt_u8 *>(flex_get_pentry(drive, pmpage, i, 1));
        if (!pe || pe[sizeof(mentry) + 1] == 0) continue;
        mentry e;
        memcpy(&e, pe, sizeof(e));
        e = *prefetch_host2entry(&e);
        memcpy(pe, &e, sizeof(e));
    }
    return NO_ERROR;
}

qlmError setup_mpage_flush(qlm_mul_drv *drive, qlm_mpage *pmpage, xt_u32 second, m_pg_flush_cb_cntx *cntx, xt_u32 type,
                           unsigned long *flags, xt_u64 *zts)
{
    sys_stream_ctx_t *s = drive->sys_stream;
    auto *buf = static_cast<xt_u8 *>(cntx->buff);
    const xt_u32 h = second ? 1 : 0;
    const xt_u32 b = sys_open_block(drive);
    if (!pmpage || b == SYS_NO_BLOCK || b == 0) return QLM_BLK_ASSERT(drive, ASSERT_ID);
    const xt_u32 slot = mpage_get_current_append_point(drive, 0);
    (void)type;
    (void)map_radix_zone_lock(drive, mpage_fixed_key(pmpage).zone, ZONE_LOCK, flags, zts);
    cntx->pmpage[h] = pmpage;
    cntx->old_sbid[h] = pmpage->header.sbid;
    cntx->old_offset[h] = pmpage->header.offset;
    cntx->old_sumry_num[h] = pmpage->header.sumry_num;
    cntx->new_sbid[h] = b;
    cntx->new_offset[h] = (2 * slot + h) & 0x3FFFFFF;
    pmpage->header.sumry_num = s->sumry_num & 0xFFFF;
    pmpage->header.offset = cntx->new_offset[h];
    pmpage->header.sbid = b & 0x3FFF;
    mpage_mark_stamped(pmpage);
    auto *copy = reinterpret_cast<qlm_mpage *>(buf + h * SYS_UNIT_BYTES);
    memcpy(copy, pmpage, SYS_UNIT_BYTES);
    (void)qlm_prefetch_check(drive, copy, flags, zts);
    (void)map_radix_zone_lock(drive, pmpage->header.zone_index, ZONE_UNLOCK, flags, zts);
    // The list link is no part of the page on media.
    memset(buf + h * SYS_UNIT_BYTES + offsetof(qlm_mpage, tail), 0, sizeof(qlm_mpage::tail));
    return NO_ERROR;
}

namespace {

// A map-page write the frozen drive never called back: what its completion
// would have freed. Its pages stay as they are (the map that holds them is
// freed on its own).
void take_back_flush(qlm_mul_drv *d, blk_ftl_owed_cmd *o)
{
    auto *c = qlm_list_entry(o, m_pg_flush_cb_cntx, owed);
    l2p_update_ctx *u = c->update_ctx;
    qlm_vfree(c->buff);
    qlm_mfree(c);
    if (u) mpage_trim_part_taken_back(d, u);
}

}  // namespace

qlmError mpage_flush(qlm_mul_drv *drive, qlm_mpage *pages[2], mpage_ll_t *ll, xt_u32 type, l2p_update_ctx *uctx)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    sys_stream_ctx_t *s = drive->sys_stream;
    if (qlm_drive_frozen(drive)) return ERROR_ASSERT;
    if (sr(drive)) return ERROR_DEVICE_GONE;
    // The open system block first: opening one writes and may assert, and a
    // private thread that asserts ends where it stands, so nothing of this
    // write is held yet then but the flush lock, which it leaves as it ends.
    linux_mutex_lock(&m->fls_lock);
    qlm_assert_hold_lock(&m->fls_lock);
    qlmError rc = sys_open_block(drive) == SYS_NO_BLOCK ? mpage_flush_dummy(drive, nullptr, 1) : NO_ERROR;
    const xt_u32 b = sys_open_block(drive);
    if (rc == NO_ERROR && (b == SYS_NO_BLOCK || b == 0)) rc = QLM_BLK_ASSERT(drive, ASSERT_ID);
    auto *c = static_cast<m_pg_flush_cb_cntx *>(qlm_malloc(sizeof(m_pg_flush_cb_cntx)));
    auto *buf = static_cast<xt_u8 *>(qlm_valloc(SYS_SLOT_BYTES));
    if (!c || !buf) {
        qlm_mfree(c);
        if (buf) qlm_vfree(buf);
        qlm_assert_hold_lock(nullptr);
        linux_mutex_unlock(&m->fls_lock);
        return rc != NO_ERROR ? rc : QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    memset(c, 0, sizeof(*c));
    memset(buf, 0, SYS_SLOT_BYTES);
    c->drive = drive;
    c->buff = buf;
    c->pflush = ll;
    c->update_ctx = uctx;
    c->flush_type = type;
    c->size = pages[1] ? 2 : 1;
    const xt_u32 slot = rc == NO_ERROR ? mpage_get_current_append_point(drive, 0) : 0;
    for (xt_u32 h = 0; h < c->size && rc == NO_ERROR; h++) {
        unsigned long zf = 0;
        rc = setup_mpage_flush(drive, pages[h], h, c, type, &zf, nullptr);
    }
    if (rc == NO_ERROR && c->size == 1) {
        auto *pad = reinterpret_cast<magic_headers *>(buf + SYS_UNIT_BYTES);
        pad->magic_header = PAD_HEADER_MAGIC;
        (void)set_sumry_num_in_header(drive, pad, s->sumry_num);
        pad->sbid = b & 0x3FF;
        pad->offset = (2 * slot + 1) & 0x3FFFFFFF;
        c->new_sbid[1] = b;
        c->new_offset[1] = 2 * slot + 1;
    }
    const xt_u32 t0 = c->size && is_primary_mpage(reinterpret_cast<qlm_mpage *>(buf)) ? FLX_MPAGE : RDX_MPAGE;
    const xt_u32 t1 = c->size == 1                                                          ? PAD
                      : is_primary_mpage(reinterpret_cast<qlm_mpage *>(buf + SYS_UNIT_BYTES)) ? FLX_MPAGE
                                                                                              : RDX_MPAGE;
    // The summary entries are made after the submission, when the buffer
    // belongs to the drive and the completion may already have let the
    // pages go (a clean page may leave memory): they come from copies of
    // the headers.
    qlm_mpage heads[2];
    memcpy(&heads[0].header, buf, sizeof(mpage_header));
    memcpy(&heads[1].header, buf + SYS_UNIT_BYTES, sizeof(mpage_header));
    blk_ftl_io_ctx *io = rc == NO_ERROR ? make_general_sys_write_cntx(drive, buf, mpage_flush_cb, c) : nullptr;
    if (rc == NO_ERROR && !io) rc = QLM_BLK_ASSERT(drive, ASSERT_ID);
    if (rc == NO_ERROR) {
        mpage_inc_pend_wr(drive, type);
        sys_write_owed(drive, &c->owed, take_back_flush);
        rc = flush_submit(drive, io);
        qlm_mfree(io);
        if (rc != NO_ERROR) {
            sys_write_owed_end(drive, &c->owed);
            mpage_dec_pend_wr(drive, type);
            if (rc != ERROR_ASSERT && rc != ERROR_DEVICE_GONE) qlm_hw_hang_do_detection(drive);
        }
    }
    if (rc != NO_ERROR) {
        // Nothing reached the drive: the pages go back on their list with
        // their previous locations.
        for (xt_u32 h = 0; h < 2; h++)
            if (pages[h]) {
                if (!c->pmpage[h]) c->pmpage[h] = pages[h];
                if (!c->new_sbid[h]) c->new_sbid[h] = ~0u;
                requeue(drive, c, h);
            }
        qlm_assert_hold_lock(nullptr);
        linux_mutex_unlock(&m->fls_lock);
        qlm_vfree(buf);
        qlm_mfree(c);
        return rc;
    }
    mpage_set_flush_state(drive, MP_ISSUE_FLUSH_PENDING);
    inc_append_point(drive);
    rc = add_sumry_entry_4k(drive, t0, &heads[0], t1, pages[1] ? &heads[1] : nullptr);
    qlm_assert_hold_lock(nullptr);
    linux_mutex_unlock(&m->fls_lock);
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? rc : NO_ERROR;
}

// The bookkeeping of one half of a completed map-page write in block
// c->new_sbid (the block written): 1 when the half holds its page's
// current copy.
xt_u32 mpage_flush_cb_helper(m_pg_flush_cb_cntx *c, xt_u32 second)
{
    qlm_mul_drv *d = c->drive;
    mpage_mgr_t *m = d->mpage_mgr;
    const xt_u32 h = second ? 1 : 0;
    const xt_u32 b = c->new_sbid[h];
    if (h >= c->size) {
        // The padding half holds no page.
        (void)mpage_update_bit_in_bit_map(d, b, c->new_offset[1], INVALID_BIT);
        return 0;
    }
    const xt_u64 pba = c->map_entry & PBA_NONE;
    mpage_ll_t *l = c->pflush;
    qlm_mpage *p = c->pmpage[h];
    unsigned long zf = 0;
    zlock(d, p, &zf);
    // A page written again since (its header stamped with a newer
    // slot) keeps that stamp: this unit then holds a superseded copy
    // from the start, and only the newest write's completion records
    // the media copy; so does a page taken off its list again and
    // not yet stamped. A page whose location is recorded has no
    // write in flight and may be moved out of memory.
    const bool cur = p->header.sbid == (c->new_sbid[h] & 0x3FFF) &&
                     p->header.offset == (c->new_offset[h] & 0x3FFFFFF);
    if (cur) p->header.sbid = b & 0x3FFF;
    if (cur && !p->header.is_dirty && !mpage_taken_unstamped(p)) {
        mentry e{};
        e.pba = pba;
        e.ep_idx = h;
        p->tail.od_pba[0] = 0;
        p->tail.od_pba[1] = e.data;
    }
    p->header.wr_cb_done = 1;
    if (p->header.need_wr_update && c->flush_type != MPAGE_GC_FORCED_FLUSH) mpage_cleanup_need_wr_update(d, p);
    zunlock(d, p, &zf);
    (void)mpage_update_bit_in_bit_map(d, b, c->new_offset[h], cur ? VALID_BIT : INVALID_BIT);
    (void)mpage_mark_invalid_bit_map(c, h);
    if (l && c->flush_type != MPAGE_GC_FORCED_FLUSH) {
        // The done count last: a whole-map flush frees its list as
        // soon as the count reaches the pages it sent.
        qlm_atomic64_inc(&l->tot_don_mp);
        const xt_64 done = qlm_atomic64_add_return(1, &l->total_done);
        // A block's list whose last write this was can be freed: the worker
        // looks (it sleeps while its lists' writes are in flight).
        if (l >= m->flush && l < m->flush + nlists(d) && done == qlm_atomic64_read(&l->total_add))
            mpage_wake_flush(d);
    }
    qlm_atomic_inc(&m->tot_mpage_done);
    return cur ? 1 : 0;
}

qlmError mpage_flush_cb(qlmError status, void *context, xt_u32)
{
    auto *c = static_cast<m_pg_flush_cb_cntx *>(context);
    qlm_mul_drv *d = c->drive;
    mpage_mgr_t *m = d->mpage_mgr;
    qlmError rc = NO_ERROR;
    sys_write_owed_end(d, &c->owed);
    if (!m) {
        qlm_vfree(c->buff);
        qlm_mfree(c);
        return NO_ERROR;
    }
    const xt_u8 dev = dev_of(d);
    const xt_u64 pba = c->map_entry & PBA_NONE;
    const xt_u32 b = rvn_pba2sbid(dev, pba);
    if (status == ERROR_WRITE_CMPL_GONE) {
        // The drive is gone: nothing is recorded.
    } else if (status != NO_ERROR) {
        // The unit is not on media: its pages keep their previous locations
        // and are written again.
        rvn_log(dev, BLK_MAP, PL_ERR, "%s status %d pba %llx, sbid %d offset %x\n", "mpage_flush_cb", (int)status,
                (unsigned long long)pba, (int)c->new_sbid[0], c->new_offset[0]);
        (void)is_sblock_changed(d, c->map_entry);
        mpage_mark_slot_invalid(d, c->map_entry);
        for (xt_u32 h = 0; h < c->size; h++) requeue(d, c, h);
    } else {
        (void)is_sblock_changed(d, c->map_entry);
        const xt_u64 expect = rvn_get_sys_pba(dev, c->new_sbid[0], c->new_offset[0] / 2) & PBA_NONE;
        if (b == 0 || b > SYS_MAX_SBID || !d->gpmem_id || mim_param_get(d, b).stream != MIM_SYS_STREAM) {
            rvn_log(dev, BLK_MAP, PL_ERR, " err pba %x, sblk %d\n", (xt_u32)pba, (int)b);
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        } else if (pba != expect) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s err pba %llx %llx, sbid %d %d, offset %x\n", "mpage_flush_cb",
                    (unsigned long long)pba, (unsigned long long)expect, (int)b, (int)c->new_sbid[0],
                    c->new_offset[0]);
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        } else if (check_sumry_location(d, pba, 3, 0)) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s: this mpage is in a summary location\n", "mpage_flush_cb");
            rc = QLM_BLK_ASSERT(d, ASSERT_ID);
        }
        // From here on the halves name the block written (the same block
        // unless a check above failed).
        c->new_sbid[0] = c->new_sbid[1] = b;
        xt_u32 current = 0;
        for (xt_u32 h = 0; h < 2; h++)
            if (rc == NO_ERROR || h >= c->size) current += mpage_flush_cb_helper(c, h);
        if (d->gpmem_id && b < mim_mem_id_count(d))
            qlm_atomic_add((xt_32)current, &d->gpmem_id->param_nps[b].sys_real_move_num);
        for (xt_u32 h = 0; h < c->size; h++) {
            qlm_mpage *p = c->pmpage[h];
            if (d->fmap_size == 1 || is_primary_mpage(p)) continue;
            // The write's reference goes; an extended page left without an
            // entry, a holder and a list goes back to the pool.
            unsigned long zf = 0;
            const xt_u32 zone = mpage_fixed_key(p).zone;
            (void)map_radix_zone_lock(d, zone, ZONE_LOCK, &zf, nullptr);
            (void)dec_ref_cnt(d, p, 4);
            if (!p->header.is_dirty && !p->header.valid_mentry) (void)release_extended_mpage(d, p, 0, nullptr);
            (void)map_radix_zone_lock(d, zone, ZONE_UNLOCK, &zf, nullptr);
        }
    }
    if (c->flush_type == MPAGE_GC_FLUSH || c->flush_type == MPAGE_GC_FORCED_FLUSH)
        qlm_atomic_sub((xt_32)c->size, &m->gc_fls_credit);
    if (d->gpmem_id && b < mim_mem_id_count(d)) qlm_atomic_inc(&d->gpmem_id->param_nps[b].commited_wr_count);
    mpage_dec_pend_wr(d, c->flush_type);
    if (c->update_ctx) mpage_trim_range_fls_cb_cleanup(d, c->update_ctx, status == NO_ERROR);
    if ((c->flush_type == MPAGE_GC_FLUSH || c->flush_type == MPAGE_GC_FORCED_FLUSH) &&
        !qlm_atomic_read(&m->tot_gc_pend_wr))
        mpage_gc_wake(d);
    qlm_vfree(c->buff);
    qlm_mfree(c);
    (void)rc;
    return NO_ERROR;
}

xt_u64 mpage_count_dirty(qlm_mul_drv *drive)
{
    const qlm_l2pmap_ctx *c = drive->l2pmap_ctx;
    xt_u64 dirty = 0;
    if (!c || !drive->gmap.pl2p_orvel) return 0;
    for (xt_u32 z = 0; z < c->valid_zone_num; z++)
        (void)mpage_walk_zone_pages(drive, z, [&](qlm_mpage *p) { dirty += p->header.is_dirty ? 1 : 0; });
    if (dirty) rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %llu map pages still dirty\n", "mpage_count_dirty",
                       (unsigned long long)dirty);
    return dirty;
}

bool mpage_any_dirty(qlm_mul_drv *drive)
{
    const qlm_l2pmap_ctx *c = drive->l2pmap_ctx;
    if (!c || !drive->gmap.pl2p_orvel) return false;
    bool dirty = false;
    for (xt_u32 z = 0; z < c->valid_zone_num && !dirty; z++) {
        unsigned long zf = 0;
        (void)map_radix_zone_lock(drive, z, ZONE_LOCK, &zf, nullptr);
        (void)mpage_walk_zone_pages(drive, z, [&](qlm_mpage *p) { dirty = dirty || p->header.is_dirty; });
        (void)map_radix_zone_lock(drive, z, ZONE_UNLOCK, &zf, nullptr);
    }
    return dirty;
}

void mpage_queue_unlisted_dirty(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const qlm_l2pmap_ctx *c = drive->l2pmap_ctx;
    if (!m || !c || !drive->gmap.pl2p_orvel) return;
    xt_u64 n = 0;
    for (xt_u32 z = 0; z < c->valid_zone_num; z++) {
        unsigned long zf = 0, f = 0;
        (void)map_radix_zone_lock(drive, z, ZONE_LOCK, &zf, nullptr);
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        (void)mpage_walk_zone_pages(drive, z, [&](qlm_mpage *p) {
            if (!p->header.is_dirty) return;
            // Extended pages first, as the rebuild queues them.
            if (is_primary_mpage(p)) qlm_list_add_tail(&p->tail.fls_list, &m->rebui_fls.llh);
            else qlm_list_add(&p->tail.fls_list, &m->rebui_fls.llh);
            p->header.index = nlists(drive) & 0xFF;
            n++;
        });
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        (void)map_radix_zone_lock(drive, z, ZONE_UNLOCK, &zf, nullptr);
    }
    if (n) rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s: %llu map pages changed before the manager started\n",
                   "mpage_queue_unlisted_dirty", (unsigned long long)n);
}

bool mpage_rebuild_list_written(mpage_mgr_t *m)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const bool written = qlm_list_empty(&m->rebui_fls.llh) &&
                         qlm_atomic64_read(&m->rebui_fls.total_pending) == qlm_atomic64_read(&m->rebui_fls.total_done);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return written;
}

qlmError mpage_flush_all_mpage(qlm_mul_drv *drive, xt_u64 capacity)
{
    const xt_u8 dev = dev_of(drive);
    const qlm_l2pmap_ctx *ctx = drive->l2pmap_ctx;
    if (!drive->mpage_mgr || !ctx) return NO_ERROR;
    // Counts only: no page is taken off its list and none changes its dirty
    // state. The completions count on it: a call that gives up before they
    // all came leaves it to them.
    auto *all = static_cast<mpage_ll_t *>(qlm_malloc(sizeof(mpage_ll_t)));
    if (!all) return ERROR_MALLOC;
    mpage_ll_init(all);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s lba per zone %d lba_per_drive %x total_lba %llx\n", "mpage_flush_all_mpage",
            (int)ctx->lba_per_zone, (xt_u32)drive->gmap.lba_per_drive, (unsigned long long)capacity);
    const xt_u64 t0 = qlm_gettimeus();
    qlmError rc = NO_ERROR;
    for (xt_u32 z = 0; z < ctx->valid_zone_num && rc == NO_ERROR; z++) {
        qlm_mpage **leaf = _get_rtree_root(drive, z);
        if (!page_ptr(leaf)) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s, NULL routing leaf, zone: %d\n", "mpage_flush_all_mpage", (int)z);
            rc = QLM_BLK_ASSERT(drive, ASSERT_ID);
            break;
        }
        std::vector<qlm_mpage *> zone_pages;
        for (xt_u32 sl = 0; sl < ROUT_SLOTS - 6; sl++)
            if (page_ptr(leaf[sl]) && get_start_lba_inzone(drive, z) + mpage_fixed_key(leaf[sl]).first < capacity)
                zone_pages.push_back(leaf[sl]);
        for (xt_u32 sl = ROUT_SLOTS - 1; drive->fmap_size != 1 && sl >= ROUT_SLOTS - 3; sl--) {
            auto **second = reinterpret_cast<qlm_mpage **>(leaf[sl]);
            if (!page_ptr(second)) continue;
            for (xt_u32 k = 0; k < ROUT_SLOTS; k++)
                if (page_ptr(second[k])) {
                    (void)inc_ref_cnt(drive, second[k]);
                    zone_pages.push_back(second[k]);
                }
        }
        // Pairs never span two zones: an odd page goes alone.
        for (size_t i = 0; i < zone_pages.size() && rc == NO_ERROR; i += 2) {
            qlm_mpage *pair[2] = {zone_pages[i], i + 1 < zone_pages.size() ? zone_pages[i + 1] : nullptr};
            qlm_atomic64_add(pair[1] ? 2 : 1, &all->total_pending);
            qlm_atomic64_add(pair[1] ? 2 : 1, &all->total_add);
            rc = mpage_flush(drive, pair, all, MPAGE_FLUSH);
            if (rc == ERROR_ASSERT) {
                rvn_log(dev, BLK_MAP, PL_ERR, "%s err line %d status %d\n", "mpage_flush_all_mpage", 1, (int)rc);
            }
        }
    }
    // Every write is in when its completion counted it.
    xt_u32 polls = 0;
    while (qlm_atomic64_read(&all->total_done) != qlm_atomic64_read(&all->total_pending)) {
        if (sr(drive)) return ERROR_DEVICE_GONE;
        if (qlm_drive_frozen(drive)) return ERROR_ASSERT;
        if (++polls > ALL_FLUSH_POLLS) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s err line %d total: %d %d\n", "mpage_flush_all_mpage", 2,
                    (int)qlm_atomic64_read(&all->total_done), (int)qlm_atomic64_read(&all->total_pending));
            return ERROR_ASSERT;
        }
        qlm_usleep(ALL_FLUSH_POLL_US);
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, total flush msec %d, tot mpage sub %llx\n", "mpage_flush_all_mpage",
            (int)((qlm_gettimeus() - t0) / 1000), (unsigned long long)qlm_atomic64_read(&all->total_pending));
    qlm_mfree(all);
    return rc;
}

qlmError mpage_rebuild_flush_mpage(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    const xt_u8 dev = dev_of(drive);
    // From here on changed pages go on their blocks' lists; those changed
    // during the rebuild wait on rebui_fls (counted here, once: their
    // queueing does not count them).
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    xt_u64 n = 0;
    if (!mpage_rebuild_ended(m)) {
        for (qlm_list_head *e = m->rebui_fls.llh.next; e != &m->rebui_fls.llh; e = e->next) n++;
        qlm_atomic64_add((xt_64)n, &m->rebui_fls.total_add);
    }
    __atomic_store_n(&m->mpage_rebuild_done, 1u, __ATOMIC_RELEASE);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    linux_wake_up_interruptible(&m->init_wait);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s total to flush %lld, tot lba %lld\n", "mpage_rebuild_flush_mpage", (long long)n,
            (long long)drive->user_lba_cnt);
    const xt_u64 t0 = qlm_gettimeus();
    const qlmError rc = write_rebuild_list(drive, m, ~0u);
    const qlmError wr = mpage_wait_all_wr_done(drive);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s total mpage flushed %lld total time mpage flush done %lld\n",
            "mpage_rebuild_flush_mpage", (long long)qlm_atomic64_read(&m->rebui_fls.total_done),
            (long long)(qlm_gettimeus() - t0));
    return rc != NO_ERROR ? rc : wr;
}
