// Flush lists, flush credits and the pacing tick.
#include "mpage_fls.h"

#include <cstring>
#include <initializer_list>

#include "drive_service.h"
#include "mem_id_mgr.h"
#include "mpage_gc.h"
#include "mpage_summary.h"
#include "qlm_assert.h"

namespace {

// This id goes into each QLM_BLK_ASSERT raised by the functions here, so the message logged just
// before an assert is what tells the places apart.
constexpr xt_u32 ASSERT_ID = 3007;
// With the 100 microsecond delay below, one throttle wait lasts about ten seconds before
// mpage_mark_dirty gives up with an assert.
constexpr xt_u32 THROT_DELAYS = 100001;
constexpr xt_u32 THROT_DELAY_US = 100;
// At 100 microseconds a poll, this bounds the wait for outstanding map-page writes at no less than
// 128 seconds.
constexpr xt_u32 WAIT_FLUSH_POLLS = 1280000;
// Ticks of mpage_perf_main that make up one round of its slower work. Its counter is named for
// four milliseconds, and 250 such ticks are one second.
constexpr xt_u32 TICKS_PER_SEC = 250;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
mim_mem_id_t *tbl(qlm_mul_drv *d) { return d->gpmem_id; }
// Block numbers come from list slots and from address conversion, so they are tested here before
// they index the table's arrays. A drive without a table has no valid block.
bool valid_blk(qlm_mul_drv *d, xt_u32 b) { return tbl(d) && b < mim_mem_id_count(d); }
// The stream shares its word with the state a block's owner changes: read
// under the table's state lock.
xt_u32 stream_of(qlm_mul_drv *d, xt_u32 b) { return valid_blk(d, b) ? (xt_u32)mim_param_get(d, b).stream : 0; }
bool is_hot(qlm_mul_drv *d, xt_u32 b) { return stream_of(d, b) == MIM_HOT_STREAM0; }
// The number of flush slots in use. The value doubles as an index just past them, which stands for
// the rebuild list in a page's header and for the GC list in list_at.
xt_u32 nlists(qlm_mul_drv *d) { return d->max_mpage_seq_gap; }
// total_add counts pages queued on a list and total_pending those taken off it, so a difference
// means pages still wait to be taken.
bool has_to_take(mpage_ll_t *l) { return qlm_atomic64_read(&l->total_add) != qlm_atomic64_read(&l->total_pending); }
// An empty list is not enough: its pages may be taken but still being written. With 5 added, 5
// taken and 3 done the list is empty yet not complete. A freshly initialised list, 0 added and 0
// done, counts as complete.
bool complete(mpage_ll_t *l)
{
    return qlm_list_empty(&l->llh) && qlm_atomic64_read(&l->total_add) == qlm_atomic64_read(&l->total_done);
}
void log_lvl(qlm_mul_drv *d, xt_u32 lvl, const char *fmt, xt_u32 a, xt_u32 b, xt_u32 c)
{
    rvn_log(dev_of(d), BLK_MAP, lvl, fmt, a, b, c);
}

// The caller's zone lock: released for the throttle wait and taken again.
// A caller that passes no flags (the replays at start, alone on the map)
// keeps its locks as they are.
void zone_lock(qlm_mul_drv *d, qlm_mpage *p, xt_u32 op, xt_u64 *lock_flags)
{
    // Without flags there is no lock state to give back or restore, so both the unlock and the
    // later lock become no-ops and stay balanced.
    if (!lock_flags) return;
    unsigned long f = (unsigned long)*lock_flags;
    (void)map_radix_zone_lock(d, p->header.zone_index, op, &f, nullptr);
    if (lock_flags) *lock_flags = f;
}

// Rebuild-time queueing: pages go on rebui_fls until the rebuild flush.
int mark_dirty_rebuild(qlm_mul_drv *d, mpage_mgr_t *m, qlm_mpage *p)
{
    // A page already queued stays where it is, since adding its list node a second time would
    // corrupt the list.
    if (p->header.is_dirty) return NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    // Extended pages go in at the head and primary pages at the tail, so on this list every
    // extended page stands ahead of every primary one, whatever order they were changed in.
    if (is_primary_mpage(p)) qlm_list_add_tail(&p->tail.fls_list, &m->rebui_fls.llh);
    else qlm_list_add(&p->tail.fls_list, &m->rebui_fls.llh);
    p->header.is_dirty = 1;
    // The index just past the flush slots marks the page as being on none of them, so a later
    // mpage_mark_dirty does not try to move it between flush lists. The header keeps 8 bits, so
    // the slot count has to stay below 256 for this value to be told from a real slot.
    p->header.index = nlists(d) & 0xFF;
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return NO_ERROR;
}

}  // namespace

// Zeroing also clears the block number, and a zero there is what marks a slot as free. The list
// head needs its own step because an empty list points to itself rather than to null. Any page
// still linked would be lost, so the list must be empty or new.
void mpage_ll_init(mpage_ll_t *ll)
{
    memset(static_cast<void *>(ll), 0, sizeof(*ll));
    QLM_INIT_LIST_HEAD(&ll->llh);
}

// The number kept on the list wins over the one in the block table, because a block handed back no
// longer has its old number there. An answer of 0 means the block has no opening number or lies
// outside the table.
xt_u32 mpage_ll_seq(qlm_mul_drv *drive, const mpage_ll_t *ll)
{
    // A handed-back block's number is kept on its list under the list lock
    // while the worker reads it outside.
    if (const xt_u32 kept = __atomic_load_n(&ll->open_sequence_number, __ATOMIC_RELAXED)) return kept;
    // The block's opening raises its number whole while the flush reads it.
    return valid_blk(drive, ll->sbid)
               ? __atomic_load_n(&tbl(drive)->ps.param[ll->sbid].open_sequence_number, __ATOMIC_RELAXED)
               : 0;
}

// ---------------------------------------------------------------------------
// Queueing a changed page.
// ---------------------------------------------------------------------------

int mpage_mark_dirty(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 sbid, xt_u64 *lock_flags)
{
    // Queues the page on the list of block sbid, taking a free slot if the block has none. The
    // answer is NO_ERROR when the page was queued or already was, and MPAGE_NEED_FORCED_FLUSH when
    // it was moved to an older block's list. The loop starts over whenever ll_lock was dropped,
    // because slots and page state may have changed meanwhile.
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) {
        // Persistence not running: the page is only marked changed.
        if (page) page->header.is_dirty = 1;
        return NO_ERROR;
    }
    // The magic number is checked before anything else in the header is trusted, since the list
    // node and index below would otherwise be read from memory that is not a map page.
    if (!page || page->header.MAGIC_NUM != MPAGE_HEADER_MAGIC) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s err\n", "mpage_mark_dirty");
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    // Until the rebuild has ended the block number plays no part: all changed pages gather on one
    // list.
    if (!mpage_rebuild_ended(m)) return mark_dirty_rebuild(drive, m, page);
    const xt_u32 n = nlists(drive);
    bool counted = false, ref = false, unlocked = false;
    int result = NO_ERROR;
    for (xt_u32 round = 0;; round++) {
        unsigned long f = 0;
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        // The slot count serves as "not found", so the tests below compare found with n.
        xt_u32 found = n;
        for (xt_u32 i = 0; i < n; i++)
            if (m->flush[i].sbid == sbid) {
                found = i;
                break;
            }
        if (found == n && !counted) {
            counted = true;
            // The count is raised before a slot is taken, so it reserves one. With 8 slots the
            // eighth block gets 8 and goes on, while a ninth gets 9, gives it back and waits.
            // mpage_remove_sbid lowers the count when it frees a slot.
            if ((xt_u32)qlm_atomic_inc_return(&m->tot_pend_sbid) > n) {
                // Every slot is taken: wait, without the locks, until the flush
                // worker frees one.
                qlm_atomic_dec(&m->tot_pend_sbid);
                counted = false;
                linux_spin_unlock_irqrestore(&m->ll_lock, f);
                // The reference keeps an extended page from being released while the zone lock is
                // dropped. It is taken once for all rounds of waiting, and primary pages need none
                // because they have no count.
                if (!ref && !is_primary_mpage(page) && drive->fmap_size != 1) ref = inc_ref_cnt(drive, page) == NO_ERROR;
                if (!unlocked) {
                    // The caller's change is in the page already: without
                    // the zone lock, a page not yet dirty must not pass for
                    // clean (moved out of memory, or a write in flight
                    // recorded as its copy). It counts as taken off a list
                    // until it is queued.
                    if (lock_flags && !page->header.is_dirty) QLM_INIT_LIST_HEAD(&page->tail.fls_list);
                    zone_lock(drive, page, ZONE_UNLOCK, lock_flags);
                    unlocked = true;
                }
                rvn_log(dev_of(drive), BLK_MAP, PL_WNT, "mpage flush too slow total %d\n",
                        (int)qlm_atomic_read(&m->tot_pend_sbid));
                // The lists are dumped in the first round only, so that a long wait does not flood
                // the log.
                if (round == 0) mpage_debug_print(drive, 1000);
                xt_u32 k = 0;
                // The wait ends once a count is free, on is_gsd, on a frozen drive or when the
                // delays run out. The increment stands last, so k exceeds THROT_DELAYS only when
                // the delays themselves ran out, which the test below relies on.
                while ((xt_u32)qlm_atomic_read(&m->tot_pend_sbid) >= n && !qlm_atomic_read(&m->is_gsd) &&
                       !qlm_drive_frozen(drive) && k++ < THROT_DELAYS) {
                    mpage_wake_flush(drive);
                    qlm_udelay(THROT_DELAY_US);
                }
                if (k > THROT_DELAYS || qlm_drive_frozen(drive)) {
                    // The caller expects to hold its zone lock on return, on failure too, so it is
                    // taken again before the reference is dropped and the assert is answered.
                    zone_lock(drive, page, ZONE_LOCK, lock_flags);
                    if (ref) (void)dec_ref_cnt(drive, page, 3);
                    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s\n", "mpage_ins_flsh_table_throt");
                    return QLM_BLK_ASSERT(drive, ASSERT_ID);
                }
                continue;
            }
        }
        if (unlocked) {
            // The caller's zone lock comes before ll_lock.
            linux_spin_unlock_irqrestore(&m->ll_lock, f);
            // Taking the zone lock with ll_lock held would reverse the lock order and could
            // deadlock. So ll_lock is dropped first and the whole lookup runs again with both held
            // in the right order.
            zone_lock(drive, page, ZONE_LOCK, lock_flags);
            unlocked = false;
            // The reference can go only now: from here the zone lock protects the page again.
            if (ref) (void)dec_ref_cnt(drive, page, 3);
            ref = false;
            continue;
        }
        bool moving = false;
        // A dirty page is already on a list or taken from one for writing, and its index names
        // that list. It is normally left there, and only the move below gives it a new one.
        if (page->header.is_dirty) {
            const xt_u32 idx = page->header.index;
            // An index equal to n is legal, as it names a list outside the flush slots. Anything
            // above it cannot have been stored by the code here.
            if (idx > n) {
                linux_spin_unlock_irqrestore(&m->ll_lock, f);
                rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d: mpage header index %u range %u\n", "mpage_mark_dirty",
                        __LINE__, idx, n);
                if (counted) qlm_atomic_dec(&m->tot_pend_sbid);
                return QLM_BLK_ASSERT(drive, ASSERT_ID);
            }
            result = CMD_PENDING;
            if (idx < n) {
                mpage_ll_t *l = &m->flush[idx];
                // The block's opening raises its number whole while this reads it.
                const xt_u32 seq = valid_blk(drive, sbid)
                                       ? __atomic_load_n(&tbl(drive)->ps.param[sbid].open_sequence_number, __ATOMIC_RELAXED)
                                       : 0;
                // The move needs a hot list, a target that is not hot, no earlier move still open,
                // and a target opened no later than the hot block. With the hot block at sequence
                // 50, a target at 47 takes the page, while one at 53 leaves it where it is.
                if (l->sbid && l->sbid != sbid && is_hot(drive, l->sbid) && !is_hot(drive, sbid) &&
                    !page->header.need_wr_update && seq && seq <= mpage_ll_seq(drive, l)) {
                    // A GC write into an older block: the page goes to that
                    // block's list so that it is written before the block's
                    // cover range moves on. The hot list still counts it,
                    // as taken (it holds no page to take for it) and done
                    // once its write completes.
                    page->header.need_wr_update = 1;
                    // mpage_cleanup_need_wr_update uses this slot to credit the old list with the
                    // finished write. Until then the old list is not complete and its slot cannot
                    // be freed, so the index stays valid.
                    page->header.old_idx = idx & 0xFF;
                    qlm_list_del_init(&page->tail.fls_list);
                    // The page left the list without being taken by the flush, so total_pending is
                    // raised here by hand. With 5 added and 2 taken it becomes 3, matching the 2
                    // pages that are still linked. Without it has_to_take would stay true for
                    // ever.
                    qlm_atomic64_inc(&l->total_pending);
                    moving = true;
                    result = MPAGE_NEED_FORCED_FLUSH;
                }
            }
            // The page stays on its list and needs no slot, so a count reserved above is given
            // back. CMD_PENDING tells the caller that the page was queued before.
            if (!moving) {
                linux_spin_unlock_irqrestore(&m->ll_lock, f);
                if (counted) qlm_atomic_dec(&m->tot_pend_sbid);
                return result;
            }
        }
        if (found == n) {
            for (xt_u32 i = 0; i < n; i++)
                if (m->flush[i].sbid == 0) {
                    found = i;
                    break;
                }
            // A free slot must also have an empty list. Pages left on it would otherwise be
            // counted and written as belonging to the new block.
            if (found == n || !qlm_list_empty(&m->flush[found].llh)) {
                linux_spin_unlock_irqrestore(&m->ll_lock, f);
                rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s no free slot for blk %d\n", "mpage_mark_dirty", (int)sbid);
                return QLM_BLK_ASSERT(drive, ASSERT_ID);
            }
            m->flush[found].sbid = sbid;
        }
        mpage_ll_t *l = &m->flush[found];
        page->header.is_dirty = 1;
        // Raised under the same lock as the linking, so that complete() cannot see the page on the
        // list without its count, or the count without the page.
        qlm_atomic64_inc(&l->total_add);
        // A moved page goes to the head, ahead of those already queued, because its block is
        // older. Other pages keep the order in which they were changed.
        if (moving) qlm_list_add(&page->tail.fls_list, &l->llh);
        else qlm_list_add_tail(&page->tail.fls_list, &l->llh);
        page->header.index = found & 0xFF;
        qlm_atomic_set(&m->last_dirty_sbid, (xt_32)sbid);
        qlm_atomic_inc(&m->tot_mpage_add);
        qlm_atomic_inc(&m->mpage_add_intv);
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        break;
    }
    if (is_hot(drive, sbid)) qlm_atomic64_set(&m->active_wr_usec, (xt_64)qlm_gettimeus());
    // From the trigger on, slots are getting scarce: the worker is woken if it has credit to
    // spend, and mpage_upd_fls_credit may now hand out more.
    if (qlm_atomic_read(&m->tot_pend_sbid) >= qlm_atomic_read(&m->mpg_fls_trig)) {
        if (qlm_atomic_read(&m->fls_credit)) mpage_wake_flush(drive);
        qlm_atomic_set(&m->en_update_crd, 1);
    }
    return result == MPAGE_NEED_FORCED_FLUSH ? MPAGE_NEED_FORCED_FLUSH : NO_ERROR;
}

// ---------------------------------------------------------------------------
// Credits.
// ---------------------------------------------------------------------------

void mpage_upd_fls_credit(qlm_mul_drv *drive, xt_u64 pba)
{
    // Turns the progress of host or GC writes in a block into flush credits, one for every
    // page_per_regi pages appended. Pages that do not fill a whole credit stay uncommitted and
    // count in a later call.
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !tbl(drive)) return;
    const xt_u8 dev = dev_of(drive);
    const xt_u32 page = blk_get_rvn_page(dev, pba & PBA_NONE);
    const xt_u32 b = rvn_pba2sbid(dev, pba & PBA_NONE);
    if (!valid_blk(drive, b)) return;
    mim_param_not_power_safe_t &nps = tbl(drive)->param_nps[b];
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->crd_lock, &f);
    // The append point only moves forward. A call for the same or a lower page, as when calls
    // arrive out of order, earns nothing, and crd_lock keeps two callers from both passing this
    // test with the same page.
    if (page <= (xt_u32)qlm_atomic_read(&nps.append_point)) {
        linux_spin_unlock_irqrestore(&m->crd_lock, f);
        return;
    }
    qlm_atomic_set(&nps.append_point, (xt_32)page);
    const xt_u32 ap = page, cw = (xt_u32)qlm_atomic_read(&nps.commited_wr_count);
    bool wake = false;
    if (qlm_atomic_read(&m->tot_pend_sbid) >= qlm_atomic_read(&m->mpg_fls_trig) && !qlm_atomic_read(&m->is_gsd) &&
        mpage_rebuild_ended(m) && qlm_atomic_read(&m->en_update_crd)) {
        xt_u32 gain = ap - cw;
        // The subtraction is unsigned, so a committed count above the append point would wrap to a
        // huge gain. It is set to zero instead, and the committed count then stays as it was.
        if (cw > ap) {
            rvn_log(dev, BLK_MAP, PL_WNT, "incorrect append %x, commit %x\n", ap, cw);
            gain = 0;
        }
        // A page_per_regi of 0 would divide by zero, so it is treated as 1, giving one credit a
        // page.
        const xt_u32 per = m->page_per_regi ? m->page_per_regi : 1;
        const xt_u32 credits = gain / per;
        qlm_atomic_add((xt_32)credits, &m->fls_credit);
        qlm_atomic_add((xt_32)credits, &m->tot_crd_add);
        const xt_u32 llr = m->pflush ? m->pflush->ll_region : 0;
        if (credits > 5)
            rvn_log(dev, BLK_MAP, PL_LOG,
                    "mp add cred big %d, tot cred %d tot_crd_pg %d, ll_region %d append %d commi %d blk %d, tot done "
                    "%d\n",
                    (int)credits, (int)qlm_atomic_read(&m->fls_credit), (int)qlm_atomic_read(&m->tot_crd_add),
                    (int)llr, (int)ap, (int)cw, (int)b, (int)qlm_atomic_read(&m->tot_crd_done));
        // Only pages turned into credits are committed. With append 100, committed 20 and 32 pages
        // a credit, the gain of 80 yields 2 credits and commits 84, so the other 16 pages count
        // next time.
        qlm_atomic_set(&nps.commited_wr_count, (xt_32)(cw + credits * per));
        if (gain >= per)
            rvn_log(dev, BLK_MAP, PL_LOG, "mp add cred %d, tot cred %d tot_crd_pg %d, append %d commi %d blk %d\n",
                    (int)credits, (int)qlm_atomic_read(&m->fls_credit), (int)qlm_atomic_read(&m->tot_crd_add), (int)ap,
                    (int)cw, (int)b);
        wake = qlm_atomic_read(&m->fls_credit) != 0;
    } else {
        // While no credit is being given, the committed count follows the append point. Writes
        // from this time therefore do not turn into a burst of credits once the trigger is
        // reached.
        qlm_atomic_set(&nps.commited_wr_count, (xt_32)ap);
        if (qlm_atomic_read(&m->fls_credit) > MPAGE_CREDIT_CAP) qlm_atomic_set(&m->fls_credit, MPAGE_CREDIT_CAP);
    }
    linux_spin_unlock_irqrestore(&m->crd_lock, f);
    // The wake-up comes after crd_lock is released, and only for a sleeping worker, so the write
    // path does not do it for each credit.
    mpage_worker_ctx_t *w = mpage_flush_worker(drive);
    if (wake && w && qlm_atomic_read(&w->is_sleeping)) mpage_thread_wake_up(w);
}

void mpage_process_credit(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const bool forced = mpage_any_forced(drive);
    // At or above the trigger, or with a forced list, credits stay and may grow.
    if (qlm_atomic_read(&m->tot_pend_sbid) >= qlm_atomic_read(&m->mpg_fls_trig) || forced) {
        qlm_atomic_set(&m->en_update_crd, 1);
        return;
    }
    const xt_u32 cold = mpage_get_tot_cold_pend_blk(drive);
    // Below the trigger, credits are dropped when no cold block has pages to take, or when they
    // exceed the cap. With cold pages waiting and credit within the cap they are kept, so that
    // those pages can still be written.
    if ((cold && qlm_atomic_read(&m->fls_credit) > MPAGE_CREDIT_CAP) || !cold) qlm_atomic_set(&m->fls_credit, 0);
}

void mpage_upd_crd_per_intval(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const bool forced = mpage_any_forced(drive);
    // Below the trigger without a forced list there is nothing to pace, so only the interval's
    // count of added pages starts over.
    if (qlm_atomic_read(&m->tot_pend_sbid) < qlm_atomic_read(&m->mpg_fls_trig) && !forced) {
        qlm_atomic_set(&m->mpage_add_intv, 0);
        return;
    }
    log_lvl(drive, PL_LOG, "mp update fls_cred %d tot done %d, pend blk %d\n", (xt_u32)qlm_atomic_read(&m->fls_credit),
            (xt_u32)qlm_atomic_read(&m->tot_mpage_done), (xt_u32)qlm_atomic_read(&m->tot_pend_sbid));
    mpage_worker_ctx_t *w = mpage_flush_worker(drive);
    if (w && qlm_atomic_read(&w->is_sleeping) && qlm_atomic_read(&m->fls_credit)) mpage_thread_wake_up(w);
    qlm_atomic_set(&m->en_update_crd, 1);
    qlm_atomic_set(&m->mpage_add_intv, 0);
}

void mpage_perf_clean(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return;
    // The tick counter is among these, so clearing it also starts the next round of
    // mpage_perf_main at 1.
    for (qlm_atomic_t *a : {&m->tot_mpage_add, &m->mpage_add_intv, &m->tot_mpage_done, &m->tot_gc_mpage_add,
                            &m->tot_gc_mpage_done, &m->tot_usec_fls_del, &m->four_ms_cnt, &m->trim_per_sec})
        qlm_atomic_set(a, 0);
}

// Printed by the throttle's tick while the flush worker moves on: the list
// it names and that list's region are the worker's own and may print stale
// (benign by design, suppressed by this name for ThreadSanitizer).
void mpage_crd_ctrl_print(qlm_mul_drv *drive, xt_u32 print)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const bool forced = mpage_any_forced(drive);
    // Any one of these makes the line uninteresting: idle traffic, few pending blocks or credits
    // switched off. An explicit request, a forced list or a running trim prints it all the same.
    const bool quiet = qlm_atomic_read(&m->is_idle_traffic) ||
                       qlm_atomic_read(&m->tot_pend_sbid) < qlm_atomic_read(&m->mpg_fls_trig) ||
                       !qlm_atomic_read(&m->en_update_crd);
    if (!print && quiet && !forced && !qlm_atomic_read(&m->trim_cnt)) return;
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "am_cred %d m ad %d g ad %d c ad %d pen b %d ll_reg %d mp per sec %d\n",
            (int)qlm_atomic_read(&m->fls_credit), (int)qlm_atomic_read(&m->tot_mpage_add),
            (int)qlm_atomic_read(&m->tot_gc_mpage_add), (int)qlm_atomic_read(&m->tot_crd_add),
            (int)qlm_atomic_read(&m->tot_pend_sbid), m->pflush ? (int)m->pflush->ll_region : 0,
            (int)qlm_atomic_read(&m->tot_mpage_done_per_sec));
}

void mpage_perf_main(qlm_mul_drv *drive, xt_u32 idle_hot)
{
    mpage_mgr_t *m = drive ? drive->mpage_mgr : nullptr;
    // The tick can come before the map manager or its lists exist, or while the drive is being
    // erased or removed, and must then leave them alone.
    if (!m || !m->flush || qlm_se_running(drive) || qlm_atomic_read(&drive->surprising_remove)) return;
    const xt_u32 t = (xt_u32)qlm_atomic_inc_return(&m->four_ms_cnt);
    // Most ticks end here, and every third one refreshes the credit state. Only a multiple of 250
    // goes on to the idle check, the report and the resets.
    if (t % TICKS_PER_SEC) {
        if (t % 3 == 0) mpage_upd_crd_per_intval(drive);
        return;
    }
    // The lists change under ll_lock as pages are marked and taken.
    bool pending = false;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(drive) && !pending; i++)
        pending = m->flush[i].sbid && !qlm_list_empty(&m->flush[i].llh);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    // Idle traffic needs pages waiting on a list, no trim, the caller's word that hot writes are
    // idle, no erase and no stop request. The worker is woken to use the quiet time.
    const bool idle = pending && !qlm_atomic_read(&m->trim_cnt) && idle_hot && !qlm_se_running(drive) &&
                      !qlm_atomic_read(&m->stop_thrd);
    qlm_atomic_set(&m->is_idle_traffic, idle ? 1 : 0);
    if (idle) mpage_wake_flush(drive);
    // Printed before the resets below, which clear the very counters it shows.
    mpage_crd_ctrl_print(drive, 0);
    if (t % 3 == 0) mpage_upd_crd_per_intval(drive);
    mpage_perf_clean(drive);
    qlm_atomic_set(&m->tot_mpage_done_per_sec, 0);
    qlm_atomic_set(&m->tot_mpage_done_ps_hot, 0);
    qlm_atomic_set(&m->tot_mpage_done_ps_cold, 0);
}

// ---------------------------------------------------------------------------
// Flush order and freeing slots.
// ---------------------------------------------------------------------------

void mp_get_nxt_oldest_idx_from_given_idx(qlm_mul_drv *drive, xt_u32 given, xt_u32 *r_index)
{
    // Finds the list with the lowest sequence number that is not below that of the given slot,
    // skipping free slots and empty lists. When none qualifies *r_index is 0xFFFFFFFF, which the
    // caller must test before using it as a slot.
    mpage_mgr_t *m = drive->mpage_mgr;
    // During is_gsd or a flush of everything, lists without a number must be written too, so they
    // compete as sequence 0. Otherwise they are passed over.
    const bool any_seq = qlm_atomic_read(&m->is_gsd) || mpage_flush_everything(m);
    xt_u32 best = 0xFFFFFFFFu, best_seq = 0xFFFFFFFFu, unnumbered = 0;
    // A page marked dirty takes a free slot and joins its list under
    // ll_lock, and a capacity change replaces the lists under it: the walk
    // reads the slots, their lists and their number under it too.
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const xt_u32 n = nlists(drive);
    // A given value outside the slots sets no lower bound, so the search starts from the oldest
    // list of all.
    const xt_u32 lower = given < n ? mpage_ll_seq(drive, &m->flush[given]) : 0;
    for (xt_u32 i = 0; i < n; i++) {
        mpage_ll_t *l = &m->flush[i];
        if (i == given || !l->sbid || qlm_list_empty(&l->llh)) continue;
        const xt_u32 s = mpage_ll_seq(drive, l);
        if (s == 0) {
            if (!unnumbered) unnumbered = l->sbid;
            if (!any_seq) continue;
        }
        // On equal sequences the higher slot comes first.
        if (s >= lower && (s < best_seq || (s == best_seq && best != 0xFFFFFFFFu && i >= best))) {
            best = i;
            best_seq = s;
        }
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    if (unnumbered && qlm_atomic_read(&m->force_fls_ost))
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s blk %d has no sequence number and ost happened\n",
                "mp_get_nxt_oldest_idx_from_given_idx", (int)unnumbered);
    *r_index = best;
}

void mpage_fls_list_lower_seq(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 seq)
{
    // A block handed back while its flush list still holds pages loses its
    // opening number with its record: the list keeps it (the lower one, if
    // it has one already), so that the flush order still reaches it and
    // its pages are written before the cover range passes the block.
    mpage_mgr_t *m = drive->mpage_mgr;
    // A sequence of 0 means the block had no number, and storing it would look the same as keeping
    // none.
    if (!m || !m->flush || !seq) return;
    bool found = false;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(drive); i++) {
        mpage_ll_t *l = &m->flush[i];
        // No early exit after a match: each slot that carries this block gets the number.
        if (l->sbid != mem_id) continue;
        if (!l->open_sequence_number || seq < l->open_sequence_number)
            __atomic_store_n(&l->open_sequence_number, seq, __ATOMIC_RELAXED);
        found = true;
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    // The worker writes what the list still holds, or frees it.
    if (found) mpage_wake_flush(drive);
}

int mpage_clean_up_mpage_ll_t(qlm_mul_drv *drive, mpage_ll_t *ll)
{
    const xt_u32 b = ll->sbid;
    if (valid_blk(drive, b)) {
        const xt_u32 st = tbl(drive)->ps.param[b].state;
        // Answer 1 is not an error: a block of these streams that is not yet past its open states
        // keeps its list while pages are on it.
        if (!is_hot(drive, b) && stream_of(drive, b) <= MIM_WL_HOT_STREAM && st <= MIM_OPEN_WL_MEM_ID &&
            !qlm_list_empty(&ll->llh))
            return 1;
    }
    if (!qlm_list_empty(&ll->llh)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s blk %d list not empty\n", "mpage_clean_up_mpage_ll_t", (int)b);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    // This frees the slot for the next block, so ll_lock has to be held, as mpage_remove_sbid
    // does.
    mpage_ll_init(ll);
    return NO_ERROR;
}

qlmError mpage_remove_sbid(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    mpage_set_flush_state(drive, MP_REMOVE_SBID);
    // One entry for each of streams 0 to 2: the lowest sequence seen among its lists, and whether
    // the cover range may move past it.
    struct {
        xt_u32 seq = 0;
        bool has = false, advance = false;
    } grp[3];
    const bool gsd = qlm_atomic_read(&m->is_gsd) != 0;
    qlmError rc = NO_ERROR;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(drive) && rc == NO_ERROR; i++) {
        mpage_ll_t *l = &m->flush[i];
        if (!l->sbid) continue;
        const xt_u32 b = l->sbid;
        const xt_u32 s = mpage_ll_seq(drive, l);
        const xt_u32 str = stream_of(drive, b);
        // This runs for unfinished lists too, and a lower number clears advance. If sequence 12 is
        // written and sealed but a later slot holds 9 still unfinished, the entry becomes 9
        // without advance, and the cover range does not pass pages that are not yet on flash.
        if (str <= 2 && (!grp[str].has || (s && s < grp[str].seq))) {
            grp[str].has = true;
            grp[str].seq = s;
            grp[str].advance = false;
        }
        const bool sealed = valid_blk(drive, b) && qlm_atomic_read(&tbl(drive)->param_nps[b].seal) == SEAL_DONE;
        // The lowest sequence has to be recorded before this test, or an unfinished older list
        // would not hold the cover range back.
        if (!complete(l)) continue;
        // A list whose block was handed back (it keeps the block's number)
        // goes once written, as a sealed block's does.
        if (!sealed && !gsd && !l->open_sequence_number) {
            // An open block's list may be complete for the moment but will get more pages, so it
            // keeps its slot. Only the forced mark and the worker's current list are cleared.
            __atomic_store_n(&m->force_flush[i], 0, __ATOMIC_RELAXED);
            if (m->pflush == l) m->pflush = nullptr;
            continue;
        }
        // Only the oldest list of a stream lets the range advance, and only when its block is
        // fully sealed, not merely handed back or complete.
        if (sealed && str <= 2 && tbl(drive)->ps.param[b].state == MIM_SEALED_MEM_ID && s == grp[str].seq)
            grp[str].advance = true;
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG,
                "%s, sbid: %d, stream: %d, seq: %d, <%d, %d>, pen blk %d, hot_idle %u credit_done %u credit_pn %u\n",
                "mpage_remove_sbid", (int)b, (int)str, (int)s, (int)qlm_atomic64_read(&l->total_add),
                (int)qlm_atomic64_read(&l->total_done), (int)qlm_atomic_read(&m->tot_pend_sbid),
                (unsigned)qlm_atomic_read(&m->is_idle_traffic), (unsigned)qlm_atomic_read(&m->tot_crd_done),
                (unsigned)qlm_atomic_read(&m->fls_credit));
        __atomic_store_n(&m->force_flush[i], 0, __ATOMIC_RELAXED);
        // The log line above must come first, since this wipes the block number and the counts it
        // prints.
        const int r = mpage_clean_up_mpage_ll_t(drive, l);
        if (r == NO_ERROR) {
            qlm_atomic_set(&m->tot_crd_done, 0);
            qlm_atomic_set(&m->tot_crd_add, 0);
            qlm_atomic_dec(&m->tot_pend_sbid);
            // The worker's current list must not go on pointing to a slot that now belongs to no
            // block and may be given to another.
            if (m->pflush == l) m->pflush = nullptr;
        } else if (r != 1) {
            rc = static_cast<qlmError>(r);
        }
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    // The cover range is moved after ll_lock is released, from the numbers saved in grp, because
    // the freed lists no longer hold them.
    for (xt_u32 s = 0; s < 3; s++)
        if (grp[s].advance) (void)update_sys_cover_range(drive, s, grp[s].seq, 0);
    return rc;
}

void mpage_update_force_flush(qlm_mul_drv *drive)
{
    // Marks a list whose block has fallen far behind the newest opened one, so that it is written
    // before the gap reaches its limit. One list is marked per call, and later calls find the
    // others.
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!mpage_rebuild_ended(m) || !tbl(drive)) return;
    const xt_u32 newest = __atomic_load_n(&tbl(drive)->ps.current_open_mem_id_sequence_number, __ATOMIC_RELAXED);
    // A page marked dirty takes a free slot under ll_lock meanwhile.
    unsigned long f;
    bool set = false;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(drive) && !set; i++) {
        mpage_ll_t *l = &m->flush[i];
        if (!l->sbid || l->sbid == 0xFFFFFFFFu || !valid_blk(drive, l->sbid)) continue;
        const xt_u32 s = mpage_ll_seq(drive, l);
        // With a max_seq_gap of 32 the margin of 6 leaves 26. At newest 100, a block at 73 is 27
        // behind and is forced, while one at 74 is not. Testing s below newest first keeps the
        // unsigned difference from wrapping.
        if (s && s < newest && newest - s > m->max_seq_gap - 6 &&
            tbl(drive)->ps.param[l->sbid].state > MIM_SEAL_PENDING_MEM_ID) {
            __atomic_store_n(&m->force_flush[i], 1, __ATOMIC_RELAXED);
            set = true;
        }
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    if (set) mpage_wake_flush(drive);
}

bool mpage_any_forced(qlm_mul_drv *drive)
{
    // Read by the throttle's credit step and the flush worker's checks while
    // the worker sets and clears the marks.
    const mpage_mgr_t *m = drive->mpage_mgr;
    for (xt_u32 i = 0; i < nlists(drive); i++)
        if (__atomic_load_n(&m->force_flush[i], __ATOMIC_RELAXED)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Counts and waits.
// ---------------------------------------------------------------------------

xt_u32 mpage_get_tot_cold_pend_blk(qlm_mul_drv *drive)
{
    // Counts blocks that are not hot and still have pages to take. Lists whose pages are all taken
    // but not yet written do not count, as they need no more credit.
    mpage_mgr_t *m = drive->mpage_mgr;
    xt_u32 n = 0;
    // A changed page takes a free list under ll_lock meanwhile.
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(drive); i++) {
        mpage_ll_t *l = &m->flush[i];
        if (l->sbid && !is_hot(drive, l->sbid) && has_to_take(l)) n++;
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return n;
}

xt_u32 get_tot_seal_blk(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    xt_u32 n = 0;
    // A changed page takes a free list under ll_lock meanwhile; the blocks'
    // states are read under the table's state lock.
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(drive); i++) {
        mpage_ll_t *l = &m->flush[i];
        if (!l->sbid) continue;
        // A kept number means the block was handed back, so its present table state says nothing
        // about this list. It counts as sealed without a look at the table.
        if (l->open_sequence_number ||
            (valid_blk(drive, l->sbid) && mim_param_get(drive, l->sbid).state > MIM_SEAL_PENDING_MEM_ID))
            n++;
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return n;
}

qlmError mpage_is_all_flush_done(qlm_mul_drv *drive)
{
    // ERROR_UNKNOWN here only means "not yet", and the first unfinished list is logged. The
    // map-page GC's own list is not looked at.
    mpage_mgr_t *m = drive->mpage_mgr;
    // The lists change under ll_lock (the flush worker takes their pages).
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < nlists(drive); i++) {
        mpage_ll_t *l = &m->flush[i];
        // Free slots pass, as their counts are both 0. A forced mark holds the answer back even on
        // a complete list, until mpage_remove_sbid clears it.
        if (!__atomic_load_n(&m->force_flush[i], __ATOMIC_RELAXED) && complete(l)) continue;
        const xt_u32 b = l->sbid;
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG,
                "%s: idx %d, usr blk %d, strm %d st %d ad %d, pen %d don %d,ll_empty %d, seq: %d frc fls %d\n",
                "mpage_is_all_flush_done", (int)i, (int)b, (int)stream_of(drive, b),
                valid_blk(drive, b) ? (int)tbl(drive)->ps.param[b].state : 0, (int)qlm_atomic64_read(&l->total_add),
                (int)qlm_atomic64_read(&l->total_pending), (int)qlm_atomic64_read(&l->total_done),
                qlm_list_empty(&l->llh), (int)mpage_ll_seq(drive, l), (int)m->force_flush[i]);
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        return ERROR_UNKNOWN;
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return NO_ERROR;
}

void mpage_inc_pend_wr(qlm_mul_drv *drive, xt_u32 type)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    // Submissions are counted for every type, while the outstanding count is split between flush
    // and GC. Each call needs one mpage_dec_pend_wr with a type of the same group, or a wait on
    // that count would not end.
    qlm_atomic64_inc(&drive->mpage_wr_smt);
    if (type == MPAGE_FLUSH || type == MPAGE_TRIM_RANGE_FLUSH) qlm_atomic_inc(&m->tot_pend_wr);
    else if (type == MPAGE_GC_FLUSH || type == MPAGE_GC_FORCED_FLUSH) qlm_atomic_inc(&m->tot_gc_pend_wr);
    else (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
}

void mpage_dec_pend_wr(qlm_mul_drv *drive, xt_u32 type)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    qlm_atomic64_inc(&drive->mpage_wr_cmpl);
    if (type == MPAGE_FLUSH || type == MPAGE_TRIM_RANGE_FLUSH) qlm_atomic_dec(&m->tot_pend_wr);
    else if (type == MPAGE_GC_FLUSH || type == MPAGE_GC_FORCED_FLUSH) qlm_atomic_dec(&m->tot_gc_pend_wr);
    else (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
}

void mpage_set_flush_state(qlm_mul_drv *drive, xt_u32 state)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    qlm_atomic_set(&m->fls_state, (xt_32)state);
    rvn_log(dev_of(drive), BLK_MAP, (xt_u32)qlm_atomic_read(&m->mp_print_lev), "%s %d\n", "mpage_set_flush_state",
            (int)state);
}

qlmError mpage_wait_flush_done(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    // Without a manager there are no map-page writes to wait for.
    if (!m) return NO_ERROR;
    mpage_set_flush_state(drive, MP_WAIT_MP_DONE);
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, Wait for mpage flush done.\n", "mpage_wait_flush_done");
    xt_u32 i = 0;
    while (qlm_atomic_read(&m->tot_pend_wr) && !qlm_drive_frozen(drive) && i++ < WAIT_FLUSH_POLLS) qlm_usleep(100);
    // The count passes the limit only when the polls run out. A frozen drive ends the loop earlier
    // and does not start hang detection. The answer is NO_ERROR in each case, so it does not by
    // itself prove that the writes finished.
    if (i > WAIT_FLUSH_POLLS) {
        rvn_log(dev_of(drive), BLK_PF, PL_ERR, "pend wr %d\n", (int)qlm_atomic_read(&m->tot_pend_wr));
        rvn_log(dev_of(drive), BLK_PF, PL_ERR, "%s, line: %d\n", "mpage_wait_flush_done", __LINE__);
        qlm_hw_hang_do_detection(drive);
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, Finish wait for mpage flush.\n", "mpage_wait_flush_done");
    return NO_ERROR;
}

qlmError mpage_wait_all_wr_done(qlm_mul_drv *drive)
{
    // Flush writes are waited for first, then those of the map-page GC. Only the first answer is
    // passed on.
    const qlmError rc = mpage_wait_flush_done(drive);
    (void)mpage_gc_wait_flush_done(drive);
    return rc;
}

void mpage_cleanup_need_wr_update(qlm_mul_drv *drive, qlm_mpage *page)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    page->header.need_wr_update = 0;
    const xt_u32 idx = page->header.old_idx;
    // The finished write also settles the list the page was moved away from in mpage_mark_dirty,
    // whose total_add still includes it. An index equal to the slot count stands for the map-page
    // GC's list, and a higher one asserts.
    if (idx < nlists(drive)) {
        qlm_atomic64_inc(&m->flush[idx].total_done);
        qlm_atomic64_inc(&m->flush[idx].tot_don_mp);
    } else if (idx == nlists(drive)) {
        qlm_atomic64_inc(&m->gc_flush.total_done);
    } else {
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
}

qlmError mpage_force_flush_ost_mpages(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m) return NO_ERROR;
    // Set for the whole wait and cleared at the single exit below, so each way out of the loop
    // must use break and not return.
    qlm_atomic_set(&m->force_fls_ost, 1);
    xt_u32 rounds = 100;
    // Upper estimate of the work: every pending block is taken to need its full share of map
    // pages. The 64-bit cast keeps the product from overflowing.
    const xt_u64 need = (xt_u64)qlm_atomic_read(&m->tot_pend_sbid) * m->max_mpage_size_per_blk;
    // Five rounds of 200 milliseconds make one second, so the limit follows the time needed at
    // full speed. A need of 40000 at 1000 a second gives 200 rounds. A speed of 0 keeps the
    // default and avoids the division.
    if (m->full_speed_flush_size_per_sec && need >= m->full_speed_flush_size_per_sec)
        rounds = (xt_u32)(5 * (need / m->full_speed_flush_size_per_sec));
    xt_u32 cnt = 0;
    qlmError rc = NO_ERROR;
    for (;;) {
        mpage_wake_flush(drive);
        // Lists without open work may still have GC writes on their way, so the outstanding writes
        // are waited for before success is answered.
        if (mpage_is_all_flush_done(drive) == NO_ERROR) {
            rc = mpage_wait_all_wr_done(drive);
            break;
        }
        if (time_out_check(drive, &cnt, rounds) == ERROR_ASSERT) {
            mpage_debug_print(drive, 2);
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s wait pending mpage flush tiomeuttot pend sbid %d\n",
                    "mpage_force_flush_ost_mpages", (int)qlm_atomic_read(&m->tot_pend_sbid));
            rc = ERROR_ASSERT;
            break;
        }
        if (qlm_atomic_read(&drive->surprising_remove)) {
            rc = ERROR_DEVICE_GONE;
            break;
        }
        if (qlm_drive_frozen(drive)) {
            rc = ERROR_ASSERT;
            break;
        }
        qlm_usleep(200000);
    }
    qlm_atomic_set(&m->force_fls_ost, 0);
    return rc;
}

// ---------------------------------------------------------------------------
// What a GC victim waits for before it goes back.
// ---------------------------------------------------------------------------

namespace {

// The list of slot `slot`: a flush list, or the map-page GC's past them.
mpage_ll_t *list_at(qlm_mul_drv *drive, xt_u32 slot)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    return slot < nlists(drive) ? &m->flush[slot] : &m->gc_flush;
}

}  // namespace

xt_u32 mpage_note_lists(qlm_mul_drv *drive, gc_fls_mark *marks)
{
    // Records how many pages each unfinished list had been given at this moment, for
    // mpage_lists_left to compare with later. The caller's array must have room for GC_FLS_MARKS
    // entries.
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !m->flush || !marks) return 0;
    const xt_u32 n = nlists(drive);
    xt_u32 k = 0;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    // The range includes n itself, which list_at maps to the map-page GC's list. That list is not
    // tied to a slot's block number, so the test for a free slot leaves it out.
    for (xt_u32 i = 0; i <= n && k < GC_FLS_MARKS; i++) {
        mpage_ll_t *l = list_at(drive, i);
        if ((i < n && !l->sbid) || complete(l)) continue;
        marks[k++] = gc_fls_mark{i, l->sbid, qlm_atomic64_read(&l->total_add)};
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    return k;
}

xt_u32 mpage_lists_left(qlm_mul_drv *drive, gc_fls_mark *marks, xt_u32 n)
{
    // Keeps the marks whose pages are not all written yet, moves them to the front of the array
    // and answers how many remain. The caller passes that number as n next time.
    mpage_mgr_t *m = drive->mpage_mgr;
    if (!m || !m->flush || !marks) return 0;
    const xt_u32 lists = nlists(drive);
    xt_u32 kept = 0;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < n; i++) {
        const gc_fls_mark &k = marks[i];
        // The slot count may have shrunk since the mark was made, and a slot beyond it no longer
        // exists.
        if (k.slot > lists) continue;
        mpage_ll_t *l = list_at(drive, k.slot);
        // A different block number means the slot was freed, which needs a complete list, so the
        // noted pages are done. Pages added later do not matter: a mark made at 40 added is
        // dropped once 40 are done, even if the list has grown to 60.
        if (l->sbid != k.sbid || complete(l) || qlm_atomic64_read(&l->total_done) >= k.add) continue;
        // Only flush slots have a forced mark, so the GC list is left out.
        if (k.slot < lists) __atomic_store_n(&m->force_flush[k.slot], 1, __ATOMIC_RELAXED);
        // kept never exceeds i, so compacting in place does not overwrite a mark that is still to
        // be checked.
        marks[kept++] = k;
    }
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    if (kept) {
        qlm_atomic_set(&m->dealloc_wait, 1);
        mpage_wake_flush(drive);
    }
    return kept;
}
