// Helpers shared by the start-up and recovery steps, the map-page walk and
// the diagnostic dump thread.
#include "recovery_util.h"

#include <cstdint>
#include <cstring>

#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_ext.h"
#include "mpage_gc.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"

namespace {

// Gives start-up and recovery their worker-thread start and stop, comparisons between map entries,
// and a walk over the map pages. The walk goes zone by zone through the routing leaves; a page in
// memory goes to qlm_scan_mpages_op and one moved out to scan_moved_out, both steered by the same
// operation bits. A worker's record ties its starter to its stopper: start_worker fills it,
// wait_thread_stop polls its state, and join_worker then gives up the handle. The dump thread uses
// such a record too, but is stopped by its own path and holds back until its creator has set a
// done flag.
constexpr xt_u32 kMetaGen = 3000;

// A slot of a routing leaf names a page when it holds an address: not 0, not
// a small marker value, not all ones (or all ones less one).
bool page_slot(const void *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= 4096 && v < UINTPTR_MAX - 1;
}

void print_page(qlm_mul_drv *drive, const qlm_mpage *page)
{
    xt_u64 w[4];
    memcpy(w, &page->header, sizeof w);
    rvn_log(drive->rvn_devID, BLK_MAP, PL_ERR, "mpage %p: header 0x%llx 0x%llx 0x%llx 0x%llx\n",
            static_cast<const void *>(page), (unsigned long long)w[0], (unsigned long long)w[1],
            (unsigned long long)w[2], (unsigned long long)w[3]);
}

void count_page(qlm_mul_drv *drive, xt_u32 sb)
{
    // The bound protects the index into param_nps; a block number outside it is dropped without a
    // message. The count only goes up here, so a caller that wants a fresh one clears it before
    // the walk.
    if (drive->gpmem_id && sb < MIM_MAX_MEM_ID)
        qlm_atomic_inc(&drive->gpmem_id->param_nps[sb].sys_real_move_num);
}

}  // namespace

// Nothing here asks the worker to end: the caller must already have set whatever the worker's own
// wait condition tests.
qlmError wait_thread_stop(qlm_mul_drv *drive, qlm_blk_ftl_thread *t, xt_u32 polls)
{
    if (!t) {
        rvn_log(drive->rvn_devID, BLK_SYS, PL_WNT, "%s, thread not exist\n", __func__);
        return NO_ERROR;
    }
    if (!t->inited) {
        rvn_log(drive->rvn_devID, BLK_SYS, PL_WNT, "%s, thread not init yet, pid: %d\n", __func__, t->pid);
        return NO_ERROR;
    }
    // The state is read before the poll count is checked, so with `polls` 0 a worker that has
    // already stopped still gives NO_ERROR and a running one times out at once.
    for (xt_u32 n = 0; qlm_atomic_read(&t->state) != QLM_THRD_STOPPED; n++) {
        if (n >= polls) {
            rvn_log(drive->rvn_devID, BLK_SYS, PL_ERR, "%s: wait thread exit timeout, pid: %d, state: %d\n", __func__,
                    t->pid, qlm_atomic_read(&t->state));
            qlm_hw_hang_do_detection(drive);
            return ERROR_TIMEOUT;
        }
        // Repeated at each poll, because a worker that was not yet asleep at an earlier wake would
        // otherwise go on sleeping.
        linux_wake_up(&t->wait);
        qlm_msleep(1);
    }
    return NO_ERROR;
}

qlmError join_worker(qlm_mul_drv *drive, qlm_blk_ftl_thread *t, xt_u32 polls)
{
    const qlmError rc = wait_thread_stop(drive, t, polls);
    // The handle is given up only after a good wait. kthread_stop blocks until the thread function
    // returns, so calling it after a timeout could hang the caller too; the handle then stays in
    // the record.
    if (rc == NO_ERROR && t && t->thread) {
        (void)linux_kthread_stop(t->thread);
        t->thread = nullptr;
    }
    return rc;
}

qlmError start_worker(qlm_blk_ftl_thread *t, qlm_thread_fn fn, void *arg, const char *name)
{
    linux_init_completion(&t->parked);
    linux_init_completion(&t->asserted);
    linux_init_completion(&t->exited);
    // The completions and the running state are set before the thread exists, since it may run at
    // once. Set afterwards, they could overwrite a state the worker had already stored.
    qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
    if (!qlm_thread_create(&t->thread, fn, arg, name)) {
        qlm_atomic_set(&t->state, QLM_THRD_NONE);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    qlm_thread_rec_set_pid(t, static_cast<qlm_pid_t>(linux_get_thread_pid(t->thread)));
    // Comes last, because wait_thread_stop takes a record without this mark as having nothing to
    // wait for; handle and pid are in place by now.
    qlm_thread_rec_set_inited(t);
    return NO_ERROR;
}

void pf_debug_print(qlm_mul_drv *drive)
{
    rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, pf_state: %d\n", __func__, drive->pf_state);
}

void rcvy_set_delay_data_loss(qlm_mul_drv *drive, const char *why)
{
    // The exchange lets just the first caller through to the log, so the reason printed is that of
    // the first loss and later ones leave the flag as it is.
    if (qlm_atomic_cmpxchg(&drive->delay_data_loss, 0, 1) == 0)
        rvn_log(drive->rvn_devID, BLK_PF, PL_ERR, "%s: data lost at start-up (%s), the drive comes up in data-loss mode\n",
                __func__, why);
}

xt_u32 rcvy_block_count(qlm_mul_drv *drive) { return drive->gpmem_id ? mim_mem_id_count(drive) : 0; }

qlmError rcvy_add_scan_space(qlm_mul_drv *drive, xt_u32 worker, const xt_u32 *valid, const xt_u64 *vspace, xt_u32 n)
{
    mim_mem_id_t *t = drive->gpmem_id;
    // The counters are chosen by worker number, not by the CPU the code runs on: with 8 CPUs
    // online, worker 10 adds to those of CPU 2.
    const unsigned cpus = linux_num_online_cpus() ? linux_num_online_cpus() : 1;
    for (xt_u32 b = 0; t && b < n && b < mim_mem_id_count(drive); b++) {
        if (!valid[b] && !vspace[b]) continue;
        // Blocks before this one have already been added when the error is returned, so repeating
        // the call with the same arrays would count them twice.
        if (!t->percpu_stat[b]) return ERROR_INVALID_PARAM;
        auto *p = static_cast<mim_percpu_param *>(linux_per_cpu_ptr_to_buf(t->percpu_stat[b], (int)(worker % cpus)));
        p->scan_l2p_valid_lba += valid[b];
        p->v_space += vspace[b];
    }
    return NO_ERROR;
}

xt_u32 is_equal_mentry(mentry a, mentry b)
{
    // The map keeps its run marks in the type bit: not part of the chunk.
    a.type = b.type = 0;
    // Keeps bits 0 to 55, so entries that differ only in the top byte compare equal. Both entries
    // are passed by value, and clearing their type bit leaves the caller's untouched.
    constexpr xt_u64 kLow56 = (1ull << 56) - 1;
    return (a.data & kLow56) == (b.data & kLow56) ? 1 : 0;
}

xt_u32 newest_open_hot(qlm_mul_drv *d)
{
    const auto *o = static_cast<const open_blk_scan_s *>(d->obscan);
    // MIM_NONE marks that nothing has been found yet, which lets the first hot context in even
    // when its sequence is 0. After that only a larger sequence replaces it, so the first of two
    // equal ones stays.
    xt_u32 best = MIM_NONE, seq = 0;
    for (xt_u32 k = 0; o && k < o->ctx_cnt; k++)
        if (o->ctx[k]->stream == 0 && (best == MIM_NONE || o->ctx[k]->seq > seq)) {
            best = o->ctx[k]->sid;
            seq = o->ctx[k]->seq;
        }
    return best != MIM_NONE ? best : get_open_sblock(d, MIM_HOT_STREAM0);
}

void pf_take_page_copy(qlm_mpage *page, const qlm_mpage *copy)
{
    std::memcpy(page->raw, copy->raw, sizeof page->raw);
    mpage_header &dst = page->header;
    const mpage_header &src = copy->header;
    // The header is taken field by field because sbid and offset must go on naming the loaded
    // page's own place; the walk marks units by them. The dirty mark is not taken either, so a
    // caller that needs the result written marks the page itself.
    dst.valid_mentry = src.valid_mentry;
    dst.ua_trim = src.ua_trim;
    dst.ua_ep = src.ua_ep;
    dst.ua_ccp = src.ua_ccp;
    dst.ua_seq = src.ua_seq;
    dst.ua_pba_page = src.ua_pba_page;
    dst.ua_pba_lun = src.ua_pba_lun;
    dst.ua_pba_ce = src.ua_pba_ce;
    dst.ua_pba_ch = src.ua_pba_ch;
    dst.ua_pba_plane = src.ua_pba_plane;
    dst.ua_pba_off = src.ua_pba_off;
}

xt_u32 pf_loc_newer(qlm_mul_drv *drive, mentry a, mentry b)
{
    const xt_u8 dev = drive->rvn_devID;
    const mim_mem_id_t *t = drive->gpmem_id;
    if (!t) return 0;
    const xt_u64 pa = a.pba & PBA_NONE, pb = b.pba & PBA_NONE;
    const xt_u32 ba = rvn_pba2sbid(dev, pa), bb = rvn_pba2sbid(dev, pb);
    const xt_u32 n = mim_mem_id_count(drive);
    // Must come before the table is indexed below. A result of 0 means "not known to be newer",
    // not "older": with the entries swapped the answer can be 0 as well.
    if (ba >= n || bb >= n) return 0;
    if (ba != bb) {
        // Blocks are not taken in the order of their numbers: their opening
        // order tells which write came later. A block without a number
        // (never opened since the table was saved) tells nothing.
        const xt_u32 sa = t->ps.param[ba].open_sequence_number, sb = t->ps.param[bb].open_sequence_number;
        // Opening numbers 7 against 5 give 1, while 7 against 0 gives 0, because a missing number
        // cannot be ranked.
        return sa && sb && sa > sb ? 1 : 0;
    }
    const xt_8 c = rvn_compare_pba(dev, pa, pb);
    if (c) return c > 0 ? 1 : 0;
    // Chunks of one unit lie in it in the order they were written.
    if (a.ep_idx != b.ep_idx) return a.ep_idx > b.ep_idx ? 1 : 0;
    // Reached for the same unit and the same half: offset 3 against 1 gives 1, and two entries for
    // the same place give 0.
    return a.ccp_off > b.ccp_off ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Map-page walk.
// ---------------------------------------------------------------------------
qlmError qlm_scan_mpages_op(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 op, xt_u32 sbid)
{
    const xt_u8 dev = drive->rvn_devID;
    const xt_u32 psb = page->header.sbid;
    if (psb == 0) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s err line %d\n", __func__, __LINE__);
        print_page(drive, page);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    if (op & SCAN_MP_MARK_VALID) {
        // A page without a place on media has no unit to mark or count. It leaves here, so the
        // checks further down are not run on it in a walk with this bit.
        if (psb == MPAGE_NO_MEDIA_SBID)
            return NO_ERROR;
        const qlmError rc = mpage_mark_page_unit(drive, psb, (xt_u32)page->header.offset);
        if (rc != NO_ERROR)
            return rc;
        // Counting is nested under marking so that a page is counted once when both bits are set,
        // and not at all when its unit could not be marked.
        if (op & SCAN_MP_COUNT)
            count_page(drive, psb);
    } else if (op & SCAN_MP_COUNT) {
        if (psb == MPAGE_NO_MEDIA_SBID)
            return NO_ERROR;
        count_page(drive, psb);
    }
    if ((op & SCAN_MP_NOT_DIRTY) && page->header.is_dirty) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, mpage still dirty\n", __func__);
        print_page(drive, page);
        debug_print_all_mpage_list(drive);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    if ((op & SCAN_MP_NOT_IN_BLK) && psb == sbid) {
        rvn_log(dev, BLK_MAP, PL_ERR, "mp_sbid %d, sbid %d\n", psb, sbid);
        print_page(drive, page);
        qlm_msleep(1);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    // With fmap_size other than 1, primary pages are exempt from the entry count and the reference
    // check below.
    const bool primary_flex = drive->fmap_size != 1 && is_primary_mpage(page);
    if (op & SCAN_MP_VFY_VALID) {
        if (primary_flex)
            return NO_ERROR;
        xt_u32 n = 0;
        for (xt_u32 i = 0; i < L2P_RADIX_ENTRIES; i++)
            n += page->map_entry[i].pba != PBA_NONE;
        // A wrong count is only logged with the page's header; unlike the other checks it does not
        // assert, and the remaining bits are still handled.
        if (n != page->header.valid_mentry) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s, valid_mentry mismatch: <%d, %d>\n", __func__, n,
                    (xt_u32)page->header.valid_mentry);
            print_page(drive, page);
        }
    }
    if ((op & SCAN_MP_NO_REF) && !primary_flex) {
        const xt_u32 refs = get_ref_cnt(drive, page) & 0xFFFFu;
        if (refs) {
            rvn_log(dev, BLK_MAP, PL_ACT, "%s, ref_cnt: %d\n", __func__, refs);
            print_page(drive, page);
            return QLM_BLK_ASSERT(drive, kMetaGen);
        }
    }
    if (op & SCAN_MP_MARK_DIRTY)
        (void)mpage_mark_dirty(drive, page, psb, nullptr);
    // Release stays the last step, so that nothing reads the page after it has been given up.
    if ((op & SCAN_MP_REL_EXT) && !is_primary_mpage(page))
        (void)release_extended_mpage(drive, page, 0, nullptr);
    return NO_ERROR;
}

namespace {

// A radix page moved out of memory: its media location stands for it in
// the bitmap, the count and the block check; a page to be written again is
// read back first.
qlmError scan_moved_out(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u32 zone, xt_u32 s, xt_u32 op, xt_u32 sbid)
{
    qlm_mpage *held = leaf[s];
    if (op & (SCAN_MP_MARK_DIRTY | SCAN_MP_REL_EXT)) {
        const qlmError rc = mpage_page_in_slot(drive, zone, s, held);
        if (rc != NO_ERROR) return rc;
        // The slot is read again because the page-in changes what it holds; `held` is the old
        // moved-out value and must not be used as a page.
        qlm_mpage *p = leaf[s];
        return page_slot(p) && !l2p_slot_on_media(p) ? qlm_scan_mpages_op(drive, p, op, sbid) : NO_ERROR;
    }
    // From here on only the location is known. The dirty, entry-count and reference bits need the
    // page itself and have no effect on one that stays moved out.
    const mentry at = l2p_slot_location(held);
    const xt_u32 psb = rvn_pba2sbid(drive->rvn_devID, at.pba);
    if (op & SCAN_MP_MARK_VALID) {
        // A system slot holds two map pages, so the unit index is twice the slot plus the half:
        // slot 5, half 1 gives 11.
        const qlmError rc = mpage_mark_page_unit(drive, psb, 2 * sys_slot_of(drive, at.pba) + at.ep_idx);
        if (rc != NO_ERROR) return rc;
    }
    if (op & SCAN_MP_COUNT) count_page(drive, psb);
    if ((op & SCAN_MP_NOT_IN_BLK) && psb == sbid) {
        rvn_log(drive->rvn_devID, BLK_MAP, PL_ERR, "mp_sbid %d, sbid %d (moved out)\n", psb, sbid);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    return NO_ERROR;
}

}  // namespace

qlmError qlm_scan_mpages(qlm_mul_drv *drive, xt_u32 op, xt_u32 sbid)
{
    const xt_u8 dev = drive->rvn_devID;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, start, op: %d, sbid: %d\n", __func__, op, sbid);
    const xt_u32 zones = drive->l2pmap_ctx ? drive->l2pmap_ctx->valid_zone_num : 0;
    xt_u64 yield = qlm_gettimeus();
    auto maybe_yield = [&] {
        // Gives up the CPU after more than 100000 us, a tenth of a second, since a walk over many
        // zones would otherwise hold it throughout.
        if (qlm_gettimeus() - yield > 100000) {
            qlm_schedule();
            yield = qlm_gettimeus();
        }
    };
    for (xt_u32 z = 0; z < zones; z++) {
        qlm_mpage **leaf = _get_rtree_root(drive, z);
        if (!leaf) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s, NULL routing leaf, zone: %d\n", __func__, z);
            return QLM_BLK_ASSERT(drive, kMetaGen);
        }
        for (xt_u32 s = 0; s < SCAN_MP_PRIMARY_SLOTS; s++) {
            maybe_yield();
            // Tested first, because a moved-out slot holds a location and must not be followed as
            // a pointer. The result for a page is dropped in both branches: the walk goes on, and
            // its final NO_ERROR means that it reached the end.
            if (l2p_slot_on_media(leaf[s]))
                (void)scan_moved_out(drive, leaf, z, s, op, sbid);
            else if (page_slot(leaf[s]))
                (void)qlm_scan_mpages_op(drive, leaf[s], op, sbid);
        }
        if (drive->fmap_size == 1)
            continue;
        // The top three slots of a leaf point to tables of extended pages rather than to pages,
        // hence the cast and the second loop. An unused slot is skipped before its table is read.
        for (xt_u32 s = ROUT_SLOTS - 1; s >= ROUT_SLOTS - 3; s--) {
            maybe_yield();
            auto **ext = reinterpret_cast<qlm_mpage **>(leaf[s]);
            if (!page_slot(ext))
                continue;
            for (xt_u32 k = 0; k < ROUT_SLOTS; k++)
                if (page_slot(ext[k]))
                    (void)qlm_scan_mpages_op(drive, ext[k], op, sbid);
        }
        // Zones 0, 10, 20 and so on add a short sleep. With fmap_size 1 the loop has already moved
        // on and relies on maybe_yield alone.
        if (z % 10 == 0) {
            qlm_usleep(10);
            maybe_yield();
        }
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, end, op: %d, sbid: %d\n", __func__, op, sbid);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Dump thread.
// ---------------------------------------------------------------------------
namespace {

int dump_wait_thread_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    // The stop is tested ahead of the flag, so a stop request ends the wait whether or not the
    // flag is armed.
    if (linux_kthread_should_stop())
        return 1;
    // The first look only arms the flag: the thread sleeps until woken.
    // Read whole by whoever waits for the thread to sleep.
    if (!qlm_sync_fetch(&d->dump_thrd_to_sleep)) {
        qlm_sync_set_32bit(&d->dump_thrd_to_sleep, 1);
        return 0;
    }
    return 1;
}

// Set by the creator once the thread has started.
int dump_init_done(void *arg)
{
    return qlm_sync_fetch(&static_cast<qlm_mul_drv *>(arg)->dump_thrd_init_done) || linux_kthread_should_stop();
}

int dump_gsd_pf_thrd(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    qlm_blk_ftl_thread *t = &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_GSD_PF];
    // Holds the thread until its creator has finished filling the record. The wait is one tick at
    // a time, so a missed wake costs little, and a stop request ends it as well.
    while (!dump_init_done(d))
        (void)qlm_thread_wait_event_timeout(&d->dump_gsd_pf_thrd_wait, dump_init_done, d, 1);
    // The limit is 180000 seconds in ticks, which is 50 hours.
    if (!linux_kthread_should_stop())
        (void)qlm_thread_wait_event_timeout(&t->wait, dump_wait_thread_cond, d, 180000L * (long)linux_get_hz());
    if (linux_kthread_should_stop()) {
        // Said before the state, which the stopper waits for.
        rvn_log(d->rvn_devID, BLK_SCHD, PL_ACT, "%s: Quit dump thread\n", __func__);
        qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
        return 0;
    }
    // Without a stop request the thread simply ends, unless the drive is frozen or parking was
    // asked for; then it parks first.
    if (!qlm_drive_frozen(d) && qlm_atomic_read(&t->state) != QLM_THRD_PARKING)
        return 0;
    (void)qlm_kthread_park(d, t);
    return 0;
}

}  // namespace

qlmError create_dump_vrbl_thrd(qlm_mul_drv *drive)
{
    qlm_blk_ftl_thread *t = &drive->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_GSD_PF];
    // Both queues must be ready before the thread starts, as it may sleep on them at once.
    linux_init_waitqueue_head(&drive->dump_gsd_pf_thrd_wait);
    linux_init_waitqueue_head(&t->wait);
    // Cleared for every start: a 1 left from an earlier run would make dump_wait_thread_cond end
    // the wait at its first look.
    qlm_sync_set_32bit(&drive->dump_thrd_to_sleep, 0);
    t->stopped = 0;
    if (start_worker(t, dump_gsd_pf_thrd, drive, "blk_ftl_dump_gsd_pf_thrd") != NO_ERROR)
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    // The flag is set before the wake; the other way round the thread would wake, find it unset
    // and go back to waiting.
    qlm_sync_set_32bit(&drive->dump_thrd_init_done, 1);
    linux_wake_up(&drive->dump_gsd_pf_thrd_wait);
    return NO_ERROR;
}

void exit_dump_vrbl_thrd(qlm_mul_drv *drive)
{
    qlm_blk_ftl_thread *t = &drive->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_GSD_PF];
    // Covers a thread that was never started and a second call, since the handle is cleared below.
    if (!t->thread)
        return;
    // The stop wakes the queue the thread sleeps on. A wake before the stop
    // is asked would let the thread take it as its call and end quietly.
    (void)linux_kthread_stop(t->thread);
    t->thread = nullptr;
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    // Reset so that the next thread waits for its own creator rather than trusting this run's
    // flag.
    qlm_sync_set_32bit(&drive->dump_thrd_init_done, 0);
}
