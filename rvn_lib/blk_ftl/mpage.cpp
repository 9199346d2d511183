// The map-page manager: parameters, set-up, workers, orderly stop and
// teardown.
#include "mpage.h"

#include <cstdio>
#include <cstring>

#include "blk_ftl_throttle.h"
#include "gc.h"
#include "mem_id_mgr.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_gc.h"
#include "mpage_pad.h"
#include "mpage_summary.h"
#include "qlm_assert.h"
#include "rvn_controller.h"

namespace {

// Assertion code shared by the generic worker thread, mpage_start and the dirty-page check at the
// end of mpage_stop.
constexpr xt_u32 ASSERT_ID = 3007;
constexpr xt_u32 STARTUP_ROUNDS_MS = 3600000;
// Rounds of the request wait in mpage_stop. Each round sleeps at least 1 ms, so 3,000,000 rounds
// come to 50 minutes or more before the stop gives up.
constexpr xt_u32 STOP_REQ_ROUNDS = 3000000;
// Used divided by 1000: 10000001 / 1000 gives 10000 polls for each worker in mpage_stop.
constexpr xt_u32 GC_STOP_ROUNDS = 10000001;
constexpr xt_u32 MPAGE_PER_4MSEC = 780;
constexpr xt_u64 YIELD_US = 100000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
bool sr(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }

// Moves with every map page written and every list the stop's drain
// empties (a write that fails and is queued again moves nothing).
xt_u64 drain_progress(mpage_mgr_t *m)
{
    // Only a change of this sum matters, not its size, as mpage_stop compares it for inequality.
    // The list count sits in the upper 32 bits so that opposite moves do not cancel out: one page
    // written adds 1, while one list emptied takes away 2^32.
    return (xt_u64)qlm_atomic_read(&m->tot_mpage_done) + ((xt_u64)qlm_atomic_read(&m->tot_pend_sbid) << 32) +
           (xt_u64)qlm_atomic64_read(&m->rebui_fls.total_done);
}

void count_mem(qlm_mul_drv *d, xt_u32 tag, xt_32 n)
{
    // Counting is off unless both tables exist, and a tag outside the table is dropped instead of
    // written past its end. The counts are atomic because workers and callers may allocate at the
    // same time.
    if (d->mem_table && d->mpage_mem_table && tag < MPAGE_MEM_TABLE_SIZE) qlm_atomic_add(n, &d->mpage_mem_table[tag]);
}
// Allocation sites of the accounting table.
enum { MEM_MGR = 1, MEM_FORCE = 2, MEM_FLUSH = 3, MEM_PPM = 4, MEM_DUMMY = 5, MEM_WORKERS = 6, MEM_THREADS = 7 };

// The count goes up only when the allocation succeeded, so a failed call leaves the table
// balanced. The block must be released with zfree under the same tag, or the check at the end of
// the teardown finds two tags off by one.
void *zalloc(qlm_mul_drv *d, size_t n, xt_u32 tag)
{
    void *p = qlm_malloc(n);
    if (p) {
        memset(p, 0, n);
        count_mem(d, tag, 1);
    }
    return p;
}
void zfree(qlm_mul_drv *d, void *p, xt_u32 tag)
{
    // Null is accepted and not counted, which lets the error paths and the teardown pass pointers
    // that were never allocated.
    if (!p) return;
    qlm_mfree(p);
    count_mem(d, tag, -1);
}

bool parking(qlm_blk_ftl_thread *t) { return qlm_atomic_read(&t->state) == QLM_THRD_PARKING; }

// Wake-up condition of workers that have no cond of their own. Besides an explicit wake-up it is
// true for a freeze, a removal, a stop or a park request, so that a sleeping worker gets up to
// handle them.
int default_cond(mpage_worker_ctx_t *w)
{
    qlm_mul_drv *d = w->qlm_mdrv;
    return qlm_atomic_read(&w->need_wake_up) || qlm_drive_frozen(d) || sr(d) || linux_kthread_should_stop() ||
           parking(w->thread);
}

// Adapter for the wait calls, which pass an untyped argument. A cond set on the worker replaces
// default_cond entirely, so such a function has to cover stop, freeze and park by itself.
int wait_cond(void *arg)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(arg);
    return w->cond ? w->cond(w) : default_cond(w);
}

// ---- Workers ---------------------------------------------------------------

// Start-up of the page-in, lookup/update and read workers: they wait until
// the manager is initialised (or the stop begins).
int init_reached(void *arg)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(arg);
    qlm_mul_drv *d = w->qlm_mdrv;
    mpage_mgr_t *m = d->mpage_mgr;
    // The is_gsd test is what lets a stop release workers whose manager never came up: mpage_stop
    // sets the flag and then wakes init_wait. The remaining tests keep a frozen, removed or
    // parking drive from holding the worker here for the whole timeout.
    return __atomic_load_n(&m->init_state, __ATOMIC_ACQUIRE) >= MP_INIT_DONE || qlm_atomic_read(&m->is_gsd) ||
           qlm_drive_frozen(d) || sr(d) || linux_kthread_should_stop() || parking(w->thread);
}

qlmError mpage_startup(qlmError, void *ctx, xt_u32)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(ctx);
    // The limit is 3,600,000 ms times 1000, that is 3.6e9 microseconds or one hour. Running out of
    // time is logged and starts hang detection, but the function still returns NO_ERROR, so the
    // worker goes on to its main function.
    if (!qlm_thread_wait_event_timeout_us(&w->qlm_mdrv->mpage_mgr->init_wait, init_reached, w,
                                          (xt_u64)STARTUP_ROUNDS_MS * 1000)) {
        rvn_log(dev_of(w->qlm_mdrv), BLK_PF, PL_ERR, "%s, timeout\n", "mpage_startup");
        qlm_hw_hang_do_detection(w->qlm_mdrv);
    }
    return NO_ERROR;
}

// Main functions of the page-in, lookup/update and read workers: they end
// once the manager is up.
qlmError mpage_stub_main(qlmError, void *ctx, xt_u32)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(ctx);
    rvn_log(dev_of(w->qlm_mdrv), BLK_MAP, PL_LOG, "exit %s\n", w->thrd_name);
    // This code makes mpage_generic_thread leave its loop after the first round, and the thread
    // then marks itself stopped.
    return static_cast<qlmError>(GSD_EXIT);
}

// Body shared by all map-page workers. After the start-up function it loops: a short wait, the
// stop, freeze and park checks, then one call of the main function. The loop ends on a stop
// request, on ERROR_ASSERT or on GSD_EXIT, and the exit state is published last for worker_stopped
// and mpage_stop.
int mpage_generic_thread(void *arg)
{
    auto *w = static_cast<mpage_worker_ctx_t *>(arg);
    qlm_mul_drv *d = w->qlm_mdrv;
    qlm_blk_ftl_thread *rec = w->thread;
    mpage_mgr_t *m = d->mpage_mgr;
    // The creator waits for the record to be filled before it goes on.
    while (qlm_atomic_read(&rec->state) == QLM_THRD_NONE && !linux_kthread_should_stop()) qlm_usleep(10);
    // The worker's index doubles as the CPU number, so page-in worker 0 goes to CPU 0, worker 1 to
    // CPU 1 and so on. The result is ignored: a worker that cannot be bound still runs.
    if (w->is_thrd_attached_to_cpu) (void)qlm_bind_thread_to_cpu(nullptr, (int)w->worker_id);
    qlmError rc = NO_ERROR;
    if (w->startup_func) rc = w->startup_func(NO_ERROR, w->startup_cntx, 0);
    // A worker without a main context must not enter the loop. If the assert call yields
    // ERROR_ASSERT, the loop is skipped and the thread goes straight to its exit marks.
    if (rc != ERROR_ASSERT && !w->main_cntx) rc = QLM_BLK_ASSERT(d, ASSERT_ID);
    xt_u64 last_yield = qlm_gettimeus();
    while (rc != ERROR_ASSERT && !linux_kthread_should_stop()) {
        // fls_state belongs to the manager and not to the worker, so it shows what the last worker
        // to write it was doing: MP_GENERIC1 for waiting, MP_GENERIC2 for past the wait. The wait
        // is bounded and its result ignored, so the main function also gets its turn without a
        // wake-up.
        qlm_atomic_set(&m->fls_state, MP_GENERIC1);
        (void)qlm_thread_wait_event_timeout(&rec->wait, wait_cond, w, 1);
        qlm_atomic_set(&m->fls_state, MP_GENERIC2);
        // A stop request also ends the wait, so it is tested again before the park check and the
        // main function.
        if (linux_kthread_should_stop()) break;
        if (qlm_drive_frozen(d) || parking(rec)) {
            // Ends the thread unless the driver resumes the drive.
            (void)qlm_kthread_park(d, rec);
            continue;
        }
        // While stop_thrd is set the thread stays alive and keeps looping, but its main function
        // is not called.
        if (qlm_atomic_read(&m->stop_thrd)) continue;
        // The result of one round is handed to the next as its first argument. Errors other than
        // ERROR_ASSERT and GSD_EXIT do not end the thread; the main function sees them on its next
        // call.
        rc = w->main_func(rc, w->main_cntx, 0);
        if (rc == ERROR_ASSERT || rc == static_cast<qlmError>(GSD_EXIT)) break;
        // Gives up the CPU once more than 100 ms have passed since the last yield, so that a
        // worker whose wait keeps returning at once does not hog its core.
        if (qlm_gettimeus() - last_yield > YIELD_US) {
            qlm_schedule();
            last_yield = qlm_gettimeus();
        }
    }
    rvn_log(dev_of(d), BLK_SCHD, PL_ACT, "%s: Exit mpage thread index %d, name %s\n", "mpage_generic_thread",
            (int)w->worker_id, w->thrd_name);
    // Both states are written before the completion fires, so a waiter woken by it already reads
    // QLM_THRD_STOPPED. complete_all is used because worker_stopped may wait more than once, and
    // later waits must return at once as well.
    qlm_atomic_set(&w->worker_state, WORKER_DONE);
    qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
    linux_complete_all(&rec->exited);
    return rc;
}

// Starts the thread for one prepared worker. The record must already be allocated by mpage_init,
// and name, functions and cond must be set, because the new thread reads them. ERROR_ASSERT can
// mean that no thread was made or that one was made and is to park; rec->thread tells them apart
// for the teardown.
qlmError mpage_init_thread(qlm_mul_drv *d, xt_u32 id, xt_u32 attached)
{
    mpage_mgr_t *m = d->mpage_mgr;
    mpage_worker_ctx_t *w = &m->thread_ctx[id];
    qlm_blk_ftl_thread *rec = w->thread;
    w->worker_id = id;
    w->is_thrd_attached_to_cpu = attached;
    w->qlm_mdrv = d;
    qlm_atomic_set(&w->worker_state, WORKER_INIT);
    // Wait queues and completions are set up before the thread exists, since the thread, a waker
    // or a stopper may touch them as soon as it does.
    linux_init_waitqueue_head(&w->thread_wait);
    linux_init_waitqueue_head(&rec->wait);
    linux_init_completion(&rec->parked);
    linux_init_completion(&rec->asserted);
    linux_init_completion(&rec->exited);
    if (qlm_drive_frozen(d)) {
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, freezed, do not go on to create thread %s\n", "mpage_init_thread",
                w->thrd_name);
        return ERROR_ASSERT;
    }
    if (!qlm_thread_create(&rec->thread, mpage_generic_thread, w, w->thrd_name)) return ERROR_MALLOC;
    // The thread spins in QLM_THRD_NONE until the state changes below. Pid, stopped and inited are
    // filled in first, so it never runs its start-up function with a half-filled record.
    qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    rec->stopped = 0;
    __atomic_store_n(&rec->inited, 1, __ATOMIC_RELEASE);
    // This store lets the new thread go on from its first loop.
    qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    // The drive may have frozen between the check above and the creation. The state is then moved
    // to QLM_THRD_PARKING and the parked completion is signalled, so the thread takes the park
    // path in its loop while the caller sees a failed start.
    if (qlm_drive_frozen(d)) {
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, freezed, park thread %s\n", "mpage_init_thread", w->thrd_name);
        qlm_atomic_set(&rec->state, QLM_THRD_PARKING);
        linux_complete(&rec->parked);
        return ERROR_ASSERT;
    }
    return NO_ERROR;
}

// Both contexts are the worker itself, which is what mpage_startup and the main functions cast
// their argument back to. The cond field is left alone: it is null from the zeroed array, which
// selects default_cond, until the caller sets another one before creating the thread.
void prepare_worker(qlm_mul_drv *d, xt_u32 id, const char *name, rvn_callback_t startup, rvn_callback_t main)
{
    mpage_worker_ctx_t *w = &d->mpage_mgr->thread_ctx[id];
    memset(w->thrd_name, 0, sizeof w->thrd_name);
    snprintf(w->thrd_name, sizeof w->thrd_name, "%s", name);
    w->startup_func = startup;
    w->startup_cntx = w;
    w->main_func = main;
    w->main_cntx = w;
}

// Waits, bounded, until a worker's thread has ended, or until the drive is
// frozen: a frozen drive's workers park (or asserted) and end only in the
// stop sequence's clean-up, which comes after this wait.
bool worker_stopped(qlm_mul_drv *d, mpage_worker_ctx_t *w, xt_u32 polls)
{
    qlm_blk_ftl_thread *rec = w->thread;
    // Each poll waits on the exit completion for one timeout unit, so polls bounds the whole wait.
    // A worker without a record, or whose thread was never created, counts as stopped. On a frozen
    // drive the loop ends early and the result is whatever the state says at that moment.
    for (xt_u32 i = 0; rec && rec->inited && i < polls && !qlm_drive_frozen(d); i++) {
        if (qlm_atomic_read(&rec->state) == QLM_THRD_STOPPED) return true;
        (void)linux_wait_for_completion_timeout(&rec->exited, 1);
    }
    return !rec || !rec->inited || qlm_atomic_read(&rec->state) == QLM_THRD_STOPPED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters.
// ---------------------------------------------------------------------------

const qlm_board_nand_type *mpage_card(qlm_mul_drv *drive)
{
    // The pointer leads into the controller's own structure, so it must not be freed. It is null
    // when the drive has no controller, and callers have to handle that.
    rvn_controller *ccp = rvn_get_ctrl(dev_of(drive));
    return ccp ? &ccp->cf : nullptr;
}

// Gives the unit from which mpage_params_of derives the flush thresholds: 8 in fast cycle mode,
// otherwise 16, or 0 when the ratio comes out as zero.
xt_u8 cal_block_unit(qlm_mul_drv *drive, xt_u64 capacity)
{
    if (drive->fast_cycle_mode) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s cap %lld lba per drive %d ret %d\n", "cal_block_unit",
                (long long)capacity, (int)drive->gmap.lba_per_drive, 8);
        return 8;
    }
    // A master record without a capacity yet counts the capacity itself.
    const xt_u64 per = drive->gmap.lba_per_drive ? drive->gmap.lba_per_drive : capacity;
    // Rounded-up ratio of capacity to drive size, then capped at 1. With 100 blocks per drive, a
    // capacity of 40 gives (40 + 99) / 100 = 1 and so 16; 250 gives 3, is cut to 1 and gives 16
    // too; 0 gives 0. The test on per avoids a division by zero when neither size is known.
    xt_u8 ratio = per ? (xt_u8)((capacity + per - 1) / per) : 0;
    if (ratio > 1) ratio = 1;
    return (xt_u8)(ratio * 16);
}

// Derives the thresholds from the block unit. For 16 they are: flush and GC trigger 17, stop
// throttle 35, max_seq_gap 36, max_mpage_seq_gap 37; for 8 they are 9, 19, 20 and 21. The triggers
// thus stay below the throttle point, and max_mpage_seq_gap, which is also the number of flush
// lists, stays one above max_seq_gap.
mpage_params mpage_params_of(xt_u8 bu)
{
    mpage_params p{};
    p.block_unit = bu;
    p.mpage_flush_trigger = (xt_u8)(bu + 1);
    p.mpage_gc_on_flush_trigger = (xt_u8)(bu + 1);
    p.max_mpage_seq_gap = (xt_u8)(2 * bu + 5);
    p.mpage_stop_throt = (xt_u8)(2 * bu + 3);
    p.max_seq_gap = 2u * bu + 4;
    return p;
}

xt_u32 mpage_pg_in_workers(xt_u32 cpus)
{
    // Beyond four CPUs, four are left without a page-in worker: 4 CPUs give 4 workers, 5 give 1
    // and 12 give 8, before the cap at MPAGE_MAX_PG_IN_THRD.
    const xt_u32 n = cpus <= 4 ? cpus : cpus - 4;
    return n > MPAGE_MAX_PG_IN_THRD ? MPAGE_MAX_PG_IN_THRD : n;
}

// ---------------------------------------------------------------------------
// Set-up.
// ---------------------------------------------------------------------------

qlmError mpage_init(qlm_mul_drv *drive)
{
    // Builds the manager and its worker records but starts no thread; mpage_start does that. An
    // error returns at once and undoes nothing: each buffer is stored in the manager or the pool
    // as soon as it is allocated, where mpage_gsd_free_all_memory finds it.
    const xt_u8 dev = dev_of(drive);
    qlm_atomic64_set(&drive->mpage_smt, 0);
    qlm_atomic64_set(&drive->mpage_cmpl, 0);
    qlm_atomic64_set(&drive->mpage_wr_smt, 0);
    qlm_atomic64_set(&drive->mpage_wr_cmpl, 0);
    // The accounting table comes first and bypasses zalloc, because zalloc counts into it;
    // otherwise the manager's own allocation would be missing. A table that is already there is
    // kept with its counts.
    if (!drive->mpage_mem_table) {
        drive->mpage_mem_table = static_cast<qlm_atomic_t *>(qlm_malloc(MPAGE_MEM_TABLE_SIZE * sizeof(qlm_atomic_t)));
        if (!drive->mpage_mem_table) return ERROR_MALLOC;
        memset(drive->mpage_mem_table, 0, MPAGE_MEM_TABLE_SIZE * sizeof(qlm_atomic_t));
    }
    auto *m = static_cast<mpage_mgr_t *>(zalloc(drive, sizeof(mpage_mgr_t), MEM_MGR));
    if (!m) return ERROR_MALLOC;
    // Published before the rest is set up, because the helpers called below receive only the
    // drive.
    drive->mpage_mgr = m;
    qlm_atomic_set(&m->gc_print_lev, 5);
    qlm_atomic_set(&m->mp_print_lev, 5);
    m->stop_idle_us = MPAGE_STOP_IDLE_US;
    m->init_state = MP_INIT_START;
    linux_init_waitqueue_head(&m->init_wait);
    m->tot_par_thrd = mpage_pg_in_workers(linux_num_online_cpus());
    // The four extra workers are flush, GC, lookup/update and read; mpage_start gives them the
    // indexes right after the page-in workers.
    m->total_thrd = m->tot_par_thrd + 4;
    m->smt_ivl = 40;

    // The user capacity wins; without it the map's virtual capacity is used, and with neither the
    // capacity is 0.
    const xt_u64 cap = drive->user_lba_cnt ? drive->user_lba_cnt
                                           : (drive->l2pmap_ctx ? drive->l2pmap_ctx->virt_cap : 0);
    const mpage_params p = mpage_params_of(cal_block_unit(drive, cap));
    m->block_unit = p.block_unit;
    m->mpage_flush_trigger = p.mpage_flush_trigger;
    m->mpage_gc_on_flush_trigger = p.mpage_gc_on_flush_trigger;
    m->mpage_stop_throt = p.mpage_stop_throt;
    m->max_seq_gap = p.max_seq_gap;
    drive->max_mpage_seq_gap = p.max_mpage_seq_gap;
    m->full_speed_flush_size_per_sec = MPAGE_FULL_SPEED_FLUSH;
    const qlm_board_nand_type *cf = mpage_card(drive);
    const xt_u64 blocks = drive->fast_cycle_mode ? 57 : (xt_u64)drive->num_block + 2;
    // The cast keeps the product in 64 bits. The division comes first, so the result is a multiple
    // of 2048: a card_capacity of 2048 and 510 blocks give 2048 * 2^20 / 512 = 4194304, times
    // 2048. The divisor cannot be zero, as it is 57 or at least 2. Without card data the size is
    // 0.
    m->max_mpage_size_per_blk = cf ? ((xt_u64)cf->card_capacity * (1ull << 20) / blocks) * 2048 : 0;
    rvn_log(dev, BLK_MAP, PL_ACT,
            "%s, cpcty: %lu, block_unit: %d, flush_trigger = [%d, %d], flush list num = %d, max mpage size pblk = %lu, "
            "max flush sec pblk = %lu total threads %d\n",
            "mpage_init", (unsigned long)cap, (int)m->block_unit, (int)m->mpage_flush_trigger,
            (int)m->mpage_gc_on_flush_trigger, (int)drive->max_mpage_seq_gap,
            (unsigned long)m->max_mpage_size_per_blk,
            (unsigned long)(m->max_mpage_size_per_blk / m->full_speed_flush_size_per_sec), (int)m->tot_par_thrd);

    // Flush lists and force flags are parallel arrays with one entry per step of the sequence gap,
    // so both need the same length. resize_lists replaces them together for that reason.
    const xt_u32 lists = drive->max_mpage_seq_gap;
    m->force_flush = static_cast<xt_u32 *>(zalloc(drive, lists * sizeof(xt_u32), MEM_FORCE));
    rvn_log(dev, BLK_MAP, PL_LOG, "fast_recovery: allocate memory for mpage flush linked list.\n");
    m->flush = static_cast<mpage_ll_t *>(zalloc(drive, lists * sizeof(mpage_ll_t), MEM_FLUSH));
    if (!m->force_flush || !m->flush) return ERROR_MALLOC;
    for (xt_u32 i = 0; i < lists; i++) mpage_ll_init(&m->flush[i]);
    mpage_ll_init(&m->gc_flush);
    mpage_ll_init(&m->rebui_fls);
    __linux_spin_lock_init(&m->ll_lock);
    __linux_mutex_init(&m->fls_lock);
    __linux_spin_lock_init(&m->pg_in_lock);
    const qlmError rc = sys_stream_init(drive);
    if (rc != NO_ERROR) return rc;
    m->ppmpage_lookup = static_cast<void **>(zalloc(drive, m->tot_par_thrd * sizeof(void *) + 8, MEM_PPM));
    m->ppmpage_update = static_cast<void **>(zalloc(drive, m->tot_par_thrd * sizeof(void *) + 8, MEM_PPM));
    if (!m->ppmpage_lookup || !m->ppmpage_update) return ERROR_MALLOC;

    // System blocks already in use (a table loaded at start-up) count; their
    // bitmaps start all invalid until the start-up rebuild marks what the
    // loaded map still points at.
    mim_mem_id_t *t = drive->gpmem_id;
    mpage_ll_init(&m->gc_sumry);
    m->gc_flush.sbid = MPAGE_NO_SBID;
    m->gc_sumry.sbid = MPAGE_NO_SBID;
    __linux_spin_lock_init(&m->gc_bm_lock);
    __linux_spin_lock_init(&m->gc_buff_lock);
    for (xt_u32 b = 0; t && b < mim_mem_id_count(drive); b++) {
        // Every block starts without a bitmap buffer, marked by ~0u. Only system blocks with an
        // open sequence number go on from here; for them the committed count is set to the append
        // point, so that nothing written before the start looks as if it were still in flight.
        t->param_nps[b].sys_buf_idx = ~0u;
        if (t->ps.param[b].stream != MIM_SYS_STREAM || !t->ps.param[b].open_sequence_number) continue;
        qlm_atomic_inc(&m->total_smid);
        qlm_atomic_set(&t->param_nps[b].commited_wr_count, qlm_atomic_read(&t->param_nps[b].append_point));
    }
    if (mpage_gc_init_para_update(drive, cap, 1) != NO_ERROR) return ERROR_MALLOC;
    for (xt_u32 b = 0; t && b < mim_mem_id_count(drive); b++) {
        if (t->ps.param[b].stream != MIM_SYS_STREAM || !t->ps.param[b].open_sequence_number) continue;
        // Second pass over the same system blocks, run once the GC parameters are set: each one
        // gets its buffer index, and both space counters start from zero.
        t->param_nps[b].sys_buf_idx = mpage_gc_get_buff(drive, 0xFF, 1);
        qlm_atomic64_set(&t->param_nps[b].r_space, 0);
        qlm_atomic64_set(&t->param_nps[b].c_space, 0);
    }
    // mpage_wait_init_done needs this state as well as gc_init_done. The flag is set only after
    // dr_buff is allocated and filled, so a waiter is not let through between the two.
    m->init_state = MP_INIT_BIT_MAP_DONE;
    m->dr_buff = qlm_valloc(SYS_SLOT_BYTES);
    if (!m->dr_buff) return ERROR_MALLOC;
    // dr_buff comes from qlm_valloc and not from zalloc, so it is counted by hand here and again
    // when it is freed.
    count_mem(drive, MEM_DUMMY, 1);
    memset(m->dr_buff, 0x5B, SYS_SLOT_BYTES);
    m->gc_init_done = 1;

    m->thread_ctx = static_cast<mpage_worker_ctx_t *>(zalloc(drive, m->total_thrd * sizeof(mpage_worker_ctx_t),
                                                             MEM_WORKERS));
    qlm_thread_pool *pool = drive->priv_thrds;
    if (!m->thread_ctx || !pool) return ERROR_MALLOC;
    pool->mpage_threads = static_cast<qlm_blk_ftl_thread **>(
        zalloc(drive, m->total_thrd * sizeof(qlm_blk_ftl_thread *), MEM_THREADS));
    if (!pool->mpage_threads) return ERROR_MALLOC;
    for (xt_u32 i = 0; i < m->total_thrd; i++) {
        auto *rec = static_cast<qlm_blk_ftl_thread *>(zalloc(drive, sizeof(qlm_blk_ftl_thread), MEM_THREADS));
        if (!rec) return ERROR_MALLOC;
        // The worker context and the thread pool share one record. The teardown clears both
        // pointers when it frees the record.
        m->thread_ctx[i].thread = rec;
        pool->mpage_threads[i] = rec;
        // The count moves with each record, so after a failed allocation it still equals the
        // number of records in the pool.
        pool->mpage_thd_cnt = i + 1;
    }
    m->total_thrd = pool->mpage_thd_cnt;

    qlm_atomic_set(&m->mpg_fls_trig, m->mpage_flush_trigger);
    // Type 1 cards count each page three times; for the others 128 pages are taken off when there
    // are more than that. A num_pg of 384 gives 1152 for type 1 and 256 otherwise, while 128 stays
    // 128. Without card data the count is 0.
    const xt_u32 pages = cf ? (cf->nand_type == 1 ? cf->num_pg * 3 : (cf->num_pg > 128 ? cf->num_pg - 128 : cf->num_pg))
                            : 0;
    m->tot_usr_page = m->tot_region = pages;
    // With one page per region, the region count equals the page count set above.
    m->page_per_regi = 1;
    m->mpage_per_4msec = MPAGE_PER_4MSEC;
    __linux_spin_lock_init(&m->crd_lock);
    return NO_ERROR;
}

// Brings the manager up: set-up, queueing of dirty pages, resuming the open system block, then the
// workers in index order. Every step depends on rc, so the first failure skips what follows.
// Workers already started are not stopped here; that is left to the stop and the teardown.
qlmError mpage_start(qlm_mul_drv *drive)
{
    const char *fn = "mpage_start";
    qlmError rc = mpage_init(drive);
    mpage_mgr_t *m = drive->mpage_mgr;
    // Lists taken over from the fast-recovery cache hold their pages already.
    if (rc == NO_ERROR && !drive->fast_recovery_enabled) mpage_queue_unlisted_dirty(drive);
    // A system block the start found open goes on at its append point; the
    // flush worker may write as soon as it runs, so this comes first.
    if (rc == NO_ERROR) rc = mpage_resume_open_sys_block(drive);
    if (rc == NO_ERROR) {
        const xt_u32 t = m->tot_par_thrd;
        char name[MPAGE_NAME_LEN];
        // The page-in workers take indexes 0 to t - 1 and are the only ones started with the
        // attached flag, so each is bound to the CPU of its index.
        for (xt_u32 i = 0; i < t && rc == NO_ERROR; i++) {
            snprintf(name, sizeof name, "mp_pg_in_w_%u", i);
            prepare_worker(drive, i, name, mpage_startup, mpage_stub_main);
            rc = mpage_init_thread(drive, i, 1);
        }
        // The indexes are set before the flush and GC workers start and even if a page-in worker
        // failed, because mpage_flush_worker and mpage_debug_print find the contexts through them.
        m->flush_thrd_index = t;
        m->gc_thrd_index = t + 1;
        m->dist_lookup_update_thrd_index = t + 2;
        m->rd_thrd_index = t + 3;
        if (rc == NO_ERROR) {
            snprintf(name, sizeof name, "mp_flush%d_%u", (int)dev_of(drive), t);
            prepare_worker(drive, t, name, mpage_flush_init, mpage_flush_thread);
            // cond must be in place before the thread is created, since wait_cond reads it in the
            // thread's first round.
            m->thread_ctx[t].cond = mpage_flsh_thrd_slp_wakeup_cond_func;
            rc = mpage_init_thread(drive, t, 0);
        }
        if (rc == NO_ERROR) {
            snprintf(name, sizeof name, "mp_gc_thrd%d_%u", (int)dev_of(drive), t + 1);
            prepare_worker(drive, t + 1, name, mpage_gc_startup, mpage_gc_thread);
            m->thread_ctx[t + 1].cond = mpage_gc_thrd_slp_wakeup_cond_func;
            rc = mpage_init_thread(drive, t + 1, 0);
        }
        if (rc == NO_ERROR) {
            snprintf(name, sizeof name, "mp_dist_lookup_update_thrd%u", t + 2);
            prepare_worker(drive, t + 2, name, mpage_startup, mpage_stub_main);
            rc = mpage_init_thread(drive, t + 2, 0);
        }
        if (rc == NO_ERROR) {
            snprintf(name, sizeof name, "mp_rd_thrd%u", t + 3);
            prepare_worker(drive, t + 3, name, mpage_startup, mpage_stub_main);
            rc = mpage_init_thread(drive, t + 3, 0);
        }
        if (m->rd_thrd_index >= t + 4) (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s init threads done, return qlmErrror 0x%x\n", fn, (unsigned)rc);
    // The throttle is told last and only on success, so its tick does not work on a manager that
    // is partly set up.
    if (rc == NO_ERROR) blk_ftl_throttle_mpage_up(drive, true);
    return rc;
}

qlmError mpage_wait_init_done(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    // At most 1,000,001 polls of 10 ms, which is about 2.8 hours. Running out, or having no
    // manager at all, ends in hang detection and still returns NO_ERROR, so the result does not
    // tell a caller that the set-up finished.
    for (xt_u32 i = 0; m && i < 1000001; i++) {
        if (__atomic_load_n(&m->init_state, __ATOMIC_ACQUIRE) != MP_INIT_START && m->gc_init_done) return NO_ERROR;
        qlm_msleep(10);
    }
    rvn_log(dev_of(drive), BLK_PF, PL_ACT, "%s, line: %d\n", "mpage_wait_init_done", __LINE__);
    qlm_hw_hang_do_detection(drive);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Resize.
// ---------------------------------------------------------------------------

namespace {

// Moves the waiting pages to list arrays sized for the new capacity and switches the thresholds
// with them. Both arrays are built beside the old ones and swapped in under ll_lock; a failure
// before the swap leaves the old lists in use. Called through mpage_init_para_update, which holds
// off the throttle.
qlmError resize_lists(qlm_mul_drv *drive, xt_u64 target_cap, xt_u32 is_shrink)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const xt_u8 dev = dev_of(drive);
    if (!m || !m->flush) return ERROR_INVALID_PARAM;
    // The flush worker must not hold a list while the lists move.
    mpage_worker_ctx_t *fw = mpage_flush_worker(drive);
    // This wait has no time limit. It relies on mpage_thread_sleep_and_wakeup setting is_sleeping,
    // and it also ends once the worker has stopped or the drive is frozen.
    while (fw && !qlm_atomic_read(&fw->is_sleeping) && qlm_atomic_read(&fw->thread->state) != QLM_THRD_STOPPED &&
           !qlm_drive_frozen(drive))
        qlm_usleep(100);
    // A shrink has to start with everything flushed. The check comes before any allocation or
    // move, so refusing here changes nothing.
    if (is_shrink && mpage_is_all_flush_done(drive) != NO_ERROR) return ERROR_UNKNOWN;
    const mpage_params p = mpage_params_of(cal_block_unit(drive, target_cap));
    const xt_u32 old_n = drive->max_mpage_seq_gap, n = p.max_mpage_seq_gap;
    // The new lists are complete before anything old is let go.
    auto *ff = static_cast<xt_u32 *>(zalloc(drive, n * sizeof(xt_u32), MEM_FORCE));
    auto *fl = static_cast<mpage_ll_t *>(zalloc(drive, n * sizeof(mpage_ll_t), MEM_FLUSH));
    if (!ff || !fl) {
        zfree(drive, ff, MEM_FORCE);
        zfree(drive, fl, MEM_FLUSH);
        return ERROR_MALLOC;
    }
    for (xt_u32 i = 0; i < n; i++) {
        mpage_ll_init(&fl[i]);
        rvn_log(dev, BLK_MAP, PL_LOG, "index = %d\n", (int)i);
    }
    const xt_u32 limit = mim_mem_id_count(drive);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    xt_u32 next = 0;
    qlmError rc = NO_ERROR;
    for (xt_u32 i = 0; i < old_n && rc == NO_ERROR; i++) {
        mpage_ll_t *o = &m->flush[i];
        if (!o->sbid) continue;
        // With at least as many lists as before, a list keeps its index. With fewer, the lists in
        // use are packed from 0: going from 37 to 21, used lists 3, 20 and 30 become 0, 1 and 2.
        // An index kept as it was could lie beyond the new array.
        const xt_u32 to = p.max_mpage_seq_gap >= old_n ? i : next;
        if (o->sbid >= limit || to >= n) {
            rc = ERROR_ASSERT;
            break;
        }
        // On a shrink a list with pages added but not yet done must not move, so the counters are
        // compared again here, now under the lock.
        if (is_shrink && qlm_atomic64_read(&o->total_add) != qlm_atomic64_read(&o->total_done)) {
            rc = ERROR_ASSERT;
            break;
        }
        next = to + 1;
        rvn_log(dev, BLK_MAP, PL_LOG, "found ots flsh list sbid %d\n", (int)o->sbid);
        mpage_ll_t *nl = &fl[to];
        // Copies the block id and the counters in one go. The copied list head still points into
        // the old list, so it has to be reset before pages are linked to it.
        memcpy(static_cast<void *>(nl), o, sizeof(*nl));
        QLM_INIT_LIST_HEAD(&nl->llh);
        ff[to] = m->force_flush[i];
        while (!qlm_list_empty(&o->llh)) {
            qlm_list_head *e = o->llh.next;
            // Taking from the front and adding at the tail keeps the pages in order. Each page
            // stores the number of its list in header.index, so the index is rewritten with the
            // move; otherwise it would name the wrong list after packing.
            qlm_list_del_init(e);
            qlm_list_add_tail(e, &nl->llh);
            qlm_list_entry(e, qlm_mpage, tail.fls_list)->header.index = to & 0xFF;
        }
    }
    if (rc != NO_ERROR) {
        // Nothing has moved but the pages of the lists before: put back.
        for (xt_u32 i = 0; i < n; i++) {
            // The block id pairs a new list with the old one its pages came from. They go back in
            // the same order and get their old index again. The old counters need no repair, since
            // the move only copied them.
            if (!fl[i].sbid) continue;
            for (xt_u32 j = 0; j < old_n; j++)
                if (m->flush[j].sbid == fl[i].sbid)
                    while (!qlm_list_empty(&fl[i].llh)) {
                        qlm_list_head *e = fl[i].llh.next;
                        qlm_list_del_init(e);
                        qlm_list_add_tail(e, &m->flush[j].llh);
                        qlm_list_entry(e, qlm_mpage, tail.fls_list)->header.index = j & 0xFF;
                    }
        }
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        zfree(drive, ff, MEM_FORCE);
        zfree(drive, fl, MEM_FLUSH);
        rvn_log(dev, BLK_MAP, PL_ERR, "%s list of blk %d cannot move\n", "mpage_init_para_update", (int)next);
        return QLM_BLK_ASSERT(drive, 1000);
    }
    mpage_ll_t *old_fl = m->flush;
    xt_u32 *old_ff = m->force_flush;
    m->flush = fl;
    m->force_flush = ff;
    // pflush may point into the array that is freed below, so it is cleared together with the
    // swap.
    m->pflush = nullptr;
    m->block_unit = p.block_unit;
    m->mpage_flush_trigger = p.mpage_flush_trigger;
    qlm_atomic_set(&m->mpg_fls_trig, p.mpage_flush_trigger);
    m->mpage_gc_on_flush_trigger = p.mpage_gc_on_flush_trigger;
    // The list count changes under the same lock as the arrays. debug_print_all_mpage_list reads
    // it under ll_lock and so never pairs the new count with the old array.
    drive->max_mpage_seq_gap = n;
    m->mpage_stop_throt = p.mpage_stop_throt;
    m->max_seq_gap = p.max_seq_gap;
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    // The old arrays are freed only after the swap is visible and the lock is released.
    zfree(drive, old_fl, MEM_FLUSH);
    zfree(drive, old_ff, MEM_FORCE);
    rvn_log(dev, BLK_MAP, PL_ACT,
            "%s, cpcty: %lu, block_unit: %d, flush_trigger = [%d, %d], flush list num = %d, max mpage size pblk = %lu, "
            "max flush sec pblk = %lu\n",
            "mpage_init_para_update", (unsigned long)target_cap, (int)m->block_unit, (int)m->mpage_flush_trigger,
            (int)m->mpage_gc_on_flush_trigger, (int)n, (unsigned long)m->max_mpage_size_per_blk,
            (unsigned long)(m->max_mpage_size_per_blk / m->full_speed_flush_size_per_sec));
    return NO_ERROR;
}

}  // namespace

qlmError mpage_init_para_update(qlm_mul_drv *drive, xt_u64 target_cap, xt_u32 is_shrink)
{
    // The throttle's per-tick pass reads the lists that move here.
    blk_ftl_throttle_mpage_up(drive, false);
    const qlmError rc = resize_lists(drive, target_cap, is_shrink);
    // The throttle comes back even if the resize failed, since the old lists are then still in
    // place. Without a manager it stays off.
    blk_ftl_throttle_mpage_up(drive, drive->mpage_mgr != nullptr);
    return rc;
}

// ---------------------------------------------------------------------------
// Sleep and wake-up.
// ---------------------------------------------------------------------------

qlmError mpage_thread_sleep_and_wakeup(mpage_worker_ctx_t *w)
{
    // Puts a worker to sleep until its condition holds, and returns FM_NEED_EXIT_THREAD if the
    // thread is to end. While is_sleeping is 1, resize_lists takes it that the worker holds no
    // list, so a caller must not keep one across this call.
    qlm_mul_drv *d = w->qlm_mdrv;
    qlm_blk_ftl_thread *rec = w->thread;
    qlm_atomic_set(&w->is_sleeping, 1);
    if (linux_kthread_should_stop()) {
        qlm_atomic_set(&w->is_sleeping, 0);
        return static_cast<qlmError>(FM_NEED_EXIT_THREAD);
    }
    (void)qlm_thread_wait_event_interruptible(&rec->wait, wait_cond, w);
    if (qlm_drive_frozen(d) || parking(rec)) {
        // Ends the thread unless the driver resumes the drive.
        (void)qlm_kthread_park(d, rec);
    }
    // The flag is cleared after the wait, not before it, so a wake-up sent just ahead of the sleep
    // is not lost. Several wake-ups before this point merge into one, so the worker should look
    // for all its work after returning. is_sleeping drops last.
    qlm_atomic_set(&w->need_wake_up, 0);
    qlm_atomic_set(&w->is_sleeping, 0);
    return linux_kthread_should_stop() ? static_cast<qlmError>(FM_NEED_EXIT_THREAD) : NO_ERROR;
}

void mpage_thread_wake_up(mpage_worker_ctx_t *w)
{
    // Null is accepted because mpage_flush_worker returns it when no flush worker runs; the
    // wake-up is then simply dropped.
    if (!w || !w->qlm_mdrv || !w->qlm_mdrv->mpage_mgr || !w->thread) return;
    // The flag is set before the wake-up, because the sleeper tests its condition again when woken
    // and would go back to sleep without it.
    qlm_atomic_set(&w->need_wake_up, 1);
    linux_wake_up_interruptible(&w->thread->wait);
}

mpage_worker_ctx_t *mpage_flush_worker(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    // The index is checked against total_thrd so that a manager with no matching context yields
    // null and not a pointer past the array.
    if (!m || !m->thread_ctx || m->flush_thrd_index >= m->total_thrd) return nullptr;
    mpage_worker_ctx_t *w = &m->thread_ctx[m->flush_thrd_index];
    return mpage_worker_running(w) ? w : nullptr;
}

void mpage_wake_flush(qlm_mul_drv *drive) { mpage_thread_wake_up(mpage_flush_worker(drive)); }

qlmError time_out_check(qlm_mul_drv *drive, xt_u32 *pcounter, xt_u32 rounds)
{
    // The old value is tested, so rounds + 1 calls pass: with rounds at 3, the first four calls
    // return NO_ERROR and the fifth returns ERROR_ASSERT. The caller owns the counter, starts it
    // at 0 and does its own sleeping between calls.
    const xt_u32 prev = (*pcounter)++;
    if (prev <= rounds) return NO_ERROR;
    mpage_mgr_t *m = drive->mpage_mgr;
    // The print level is set to PL_ERR for about 10 ms and then put back to 5, before hang
    // detection runs.
    if (m) qlm_atomic_set(&m->mp_print_lev, PL_ERR);
    qlm_msleep(10);
    if (m) qlm_atomic_set(&m->mp_print_lev, 5);
    qlm_msleep(1);
    qlm_hw_hang_do_detection(drive);
    return ERROR_ASSERT;
}

// ---------------------------------------------------------------------------
// Orderly stop and teardown.
// ---------------------------------------------------------------------------

qlmError mpage_stop(qlm_mul_drv *drive)
{
    // Stops in a fixed order: host requests end, the flush lists drain, the workers end,
    // outstanding writes finish, the open block is padded, and last the map is checked for dirty
    // pages. Memory and records stay until mpage_gsd_free_all_memory. ERROR_ASSERT from a wait
    // leaves the later steps undone.
    const xt_u8 dev = dev_of(drive);
    xt_u32 cnt = 0;
    while (qlm_atomic_read(&drive->outstanding_req) && !sr(drive) && !qlm_drive_frozen(drive)) {
        if (time_out_check(drive, &cnt, STOP_REQ_ROUNDS) == ERROR_ASSERT) return ERROR_ASSERT;
        qlm_msleep(1);
    }
    mpage_mgr_t *m = drive->mpage_mgr;
    if (qlm_drive_frozen(drive) || !m || !m->thread_ctx) return NO_ERROR;
    // A second call finds the flag set and returns NO_ERROR at once, without waiting for the first
    // one to finish.
    if (qlm_atomic_read(&m->is_gsd)) return NO_ERROR;
    qlm_atomic_set(&m->is_gsd, 1);
    const xt_u64 t0 = qlm_gettimeus();
    qlm_atomic64_set(&m->gsd_start_time, qlm_se_running(drive) ? 0 : (xt_64)t0);
    // Wakes the workers still held in mpage_startup. is_gsd is already set, so init_reached lets
    // them go.
    linux_wake_up_interruptible(&m->init_wait);
    // Flush drain: every list is written out, credits or not, the start-up's
    // too (a stop soon after a start can find pages still waiting there).
    // The drain may take long on a large map, but not without progress: it
    // gives up once no map page was written and no list emptied for
    // `stop_idle_us`.
    mpage_worker_ctx_t *fw = mpage_flush_worker(drive);
    // The flush worker may be null from here on; the wake-up, the log and the loop condition all
    // allow for that. On a removed drive the drain goes on only while this worker can still run,
    // and a freeze ends it at once.
    xt_u64 seen = drain_progress(m), last = qlm_gettimeus();
    while ((qlm_atomic_read(&m->tot_pend_sbid) || !mpage_rebuild_list_written(m)) && !qlm_drive_frozen(drive) &&
           !(sr(drive) && (!fw || qlm_atomic_read(&fw->thread->state) == QLM_THRD_STOPPED))) {
        const xt_u64 now = qlm_gettimeus(), p = drain_progress(m);
        if (p != seen) {
            seen = p;
            // Any change restarts the idle clock, so stop_idle_us limits the time without progress
            // and not the length of the drain.
            last = now;
        } else if (now - last > m->stop_idle_us) {
            qlm_hw_hang_do_detection(drive);
            rvn_log(dev, BLK_MAP, PL_ERR, "%s, mpage stop timeout. <%d, %d, %d>\n", "mpage_stop",
                    (int)drive->fast_recovery_enabled, (int)qlm_atomic_read(&m->fls_credit),
                    fw ? (int)qlm_atomic_read(&fw->thread->state) : -1);
            mpage_debug_print(drive, 1415926);
            return ERROR_ASSERT;
        }
        // Repeated in every round, about once per millisecond, so a worker that went back to sleep
        // with lists still pending is woken again.
        qlm_atomic_set(&m->fls_credit, 0);
        mpage_thread_wake_up(fw);
        qlm_usleep(1000);
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "mpage flush exit time: %llu\n", (unsigned long long)(qlm_gettimeus() - t0));
    // The workers end: the GC worker first, as its stop is bounded.
    const xt_u64 t1 = qlm_gettimeus();
    // Runs in index order: page-in, flush, GC, lookup/update, read. The flush worker is ended only
    // after the drain above, which needs it to write the lists.
    for (xt_u32 i = 0; i < m->total_thrd; i++) {
        mpage_worker_ctx_t *w = &m->thread_ctx[i];
        if (!mpage_worker_running(w)) continue;
        mpage_thread_wake_up(w);
        // A worker that misses its 10000 polls only causes a warning and a print of the lists; the
        // loop goes on to the next one. The teardown later joins the thread.
        if (!worker_stopped(drive, w, GC_STOP_ROUNDS / 1000) && !qlm_drive_frozen(drive)) {
            rvn_log(dev, BLK_MAP, PL_ERR, "Warning: mpage_gc_stop take too much time\n");
            debug_print_all_mpage_list(drive);
        }
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "gc mpage flush Total_time = %llu\n", (unsigned long long)(qlm_gettimeus() - t1));
    // The result is held back so that the system stream's traffic is waited for as well, even
    // after a failed wait.
    const qlmError rc = mpage_wait_all_wr_done(drive);
    wait_sys_stream_traffic_done(drive);
    if (rc == ERROR_ASSERT) return rc;
    // Every slot of the band written so far must be programmed when the
    // drive closes: its scan of the open system block at the next start
    // takes an erased slot behind the append point for lost data. The open
    // section is closed with its summary, and the block padded to the end
    // of its parity group.
    if (!qlm_se_running(drive) && !sr(drive) && !qlm_drive_frozen(drive)) mpage_pad_for_stop(drive);
    if (!qlm_se_running(drive) && !sr(drive) && !qlm_drive_frozen(drive) && !drive->read_mode &&
        !drive->fast_recovery_enabled) {
        // Only a stop that could write everything is held to a clean map, where one remaining
        // dirty page asserts. Read mode, fast recovery, a running erase, removal and freeze can
        // leave dirty pages behind, so the check is switched off for them.
        m->enable_verify_mpage_flush = 1;
        if (mpage_count_dirty(drive) != 0) return QLM_BLK_ASSERT(drive, ASSERT_ID);
    } else {
        m->enable_verify_mpage_flush = 0;
    }
    return NO_ERROR;
}

void mpage_gsd_free_all_memory(qlm_mul_drv *drive)
{
    // Releases all that mpage_init allocated and clears the drive's pointer. The order matters:
    // throttle off, flush finished, threads joined, then records, lists and manager, and the
    // accounting table last. Without a manager it does nothing.
    mpage_mgr_t *m = drive->mpage_mgr;
    const xt_u8 dev = dev_of(drive);
    if (!m) return;
    // The throttle's tick reads the flush lists, so it has to let go of them before they are
    // freed.
    blk_ftl_throttle_mpage_up(drive, false);
    (void)mpage_wait_flush_done(drive);
    // No record is freed while its thread may still run: every worker is
    // asked to stop and joined first (a frozen drive's have ended by their
    // park).
    qlm_thread_pool *pool = drive->priv_thrds;
    for (xt_u32 i = 0; m->thread_ctx && i < m->total_thrd; i++) {
        mpage_worker_ctx_t *w = &m->thread_ctx[i];
        qlm_blk_ftl_thread *rec = w->thread;
        if (!rec) continue;
        if (rec->thread) {
            // A parked worker may be waiting for this completion, so it is released before the
            // stop call, which waits for the thread to end.
            if (qlm_atomic_read(&rec->state) == QLM_THRD_PARKING) linux_complete(&rec->parked);
            linux_wake_up_interruptible(&rec->wait);
            (void)linux_kthread_stop(rec->thread);
            rec->thread = nullptr;
        }
        // The pool's entry is cleared before the record is freed, so the pool does not keep a
        // pointer to freed memory.
        if (pool && pool->mpage_threads) pool->mpage_threads[i] = nullptr;
        zfree(drive, rec, MEM_THREADS);
        w->thread = nullptr;
    }
    if (pool) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s free threads %d..%d\n", "mpage_gsd_free_all_memory", 0,
                (int)m->total_thrd - 1);
        pool->mpage_thd_cnt = 0;
        zfree(drive, pool->mpage_threads, MEM_THREADS);
        pool->mpage_threads = nullptr;
    }
    // These two calls get only the drive and so run while mpage_mgr is still set.
    sys_stream_free(drive);
    mpage_gc_free_pool(drive);
    linux_mutex_destroy(&m->fls_lock);
    zfree(drive, m->thread_ctx, MEM_WORKERS);
    zfree(drive, m->ppmpage_lookup, MEM_PPM);
    zfree(drive, m->ppmpage_update, MEM_PPM);
    zfree(drive, m->force_flush, MEM_FORCE);
    if (m->dr_buff) {
        qlm_vfree(m->dr_buff);
        count_mem(drive, MEM_DUMMY, -1);
    }
    // Pages still queued (a frozen drive's) are left as they are: the map
    // that holds them is freed on its own.
    zfree(drive, m->flush, MEM_FLUSH);
    zfree(drive, m, MEM_MGR);
    drive->mpage_mgr = nullptr;
    // Comes after the manager's own zfree, so each tag should be back at 0. A count above 0 means
    // a block still allocated under that tag; one below 0 means more frees than allocations there.
    if (drive->mpage_mem_table) {
        for (xt_u32 i = 0; i < MPAGE_MEM_TABLE_SIZE; i++)
            if (qlm_atomic_read(&drive->mpage_mem_table[i]))
                rvn_log(dev, BLK_MAP, PL_ERR, "mem table counter check in mpage, tag: %d, count: %d\n", (int)i,
                        (int)qlm_atomic_read(&drive->mpage_mem_table[i]));
        qlm_mfree(drive->mpage_mem_table);
        drive->mpage_mem_table = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Debug printers.
// ---------------------------------------------------------------------------

void mpage_print_thread(qlm_mul_drv *drive, mpage_worker_ctx_t *w)
{
    if (!w || !w->thread) return;
    rvn_log(dev_of(drive), BLK_PERF, PL_ACT,
            "thrd name: %s, id %d, is_attached cpu %d state %d, need wake up %d, is_sleeping %d flag_dev_freeze %d, "
            "stopped %d, state %d\n",
            w->thrd_name, (int)w->worker_id, (int)w->is_thrd_attached_to_cpu, (int)qlm_atomic_read(&w->worker_state),
            (int)qlm_atomic_read(&w->need_wake_up), (int)qlm_atomic_read(&w->is_sleeping),
            qlm_drive_frozen(drive), (int)w->thread->stopped, (int)qlm_atomic_read(&w->thread->state));
}

void debug_print_all_mpage_list(qlm_mul_drv *drive)
{
    mpage_mgr_t *m = drive->mpage_mgr;
    const xt_u8 dev = dev_of(drive);
    const char *fn = "debug_print_all_mpage_list";
    if (!m || !m->flush) return;
    // The lists change under ll_lock while the drive runs (this print comes
    // from an assert beside the host's writes): each is read under it and
    // printed after.
    for (xt_u32 i = 0;; i++) {
        unsigned long f = 0;
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        // The bound is read again under the lock on every turn, since a resize can change the
        // number of lists between two of them.
        if (i >= drive->max_mpage_seq_gap) {
            linux_spin_unlock_irqrestore(&m->ll_lock, f);
            break;
        }
        mpage_ll_t *l = &m->flush[i];
        const xt_u32 sbid = l->sbid;
        const int add = (int)qlm_atomic64_read(&l->total_add), pend = (int)qlm_atomic64_read(&l->total_pending),
                  done = (int)qlm_atomic64_read(&l->total_done);
        const int empty = qlm_list_empty(&l->llh);
        // A block id of 0 marks an unused list, which has no block to take a sequence number from;
        // such lists are skipped in the print.
        const int seq = sbid ? (int)mpage_ll_seq(drive, l) : 0;
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        if (!sbid) continue;
        rvn_log(dev, BLK_MAP, PL_LOG, "%s, fl[%d] sid = %d, [%d, %d, %d], is_list_empty = %d, open_seq = %d\n", fn,
                (int)i, (int)sbid, add, pend, done, empty, seq);
    }
    if (m->pflush)
        rvn_log(dev, BLK_MAP, PL_LOG, "%s, pflush->sid = %d, [%d, %d, %d]\n", fn, (int)m->pflush->sbid,
                (int)qlm_atomic64_read(&m->pflush->total_add), (int)qlm_atomic64_read(&m->pflush->total_pending),
                (int)qlm_atomic64_read(&m->pflush->total_done));
    else
        rvn_log(dev, BLK_MAP, PL_LOG, "%s, pflush is null.\n", fn);
    rvn_log(dev, BLK_MAP, PL_LOG, "mpage_tot: [%d, %d, %d], [%d, %d]\n", (int)qlm_atomic_read(&m->tot_pend_sbid),
            (int)qlm_atomic_read(&m->tot_pend_rd), (int)qlm_atomic_read(&m->tot_pend_wr), 0,
            (int)qlm_atomic_read(&m->tot_gc_pend_wr));
}

void mpage_debug_print(qlm_mul_drv *drive, xt_u32 debug_loc)
{
    mpage_mgr_t *m = drive ? drive->mpage_mgr : nullptr;
    // The exchange lets one printer in at a time; a second caller returns at once and does not
    // wait, so its location is not printed.
    if (!m || !drive->l2pmap_ctx || qlm_atomic_cmpxchg(&m->is_printing, 0, 1) != 0) return;
    // Locations 331 and 629 print their summary line at PL_LOG, the others at PL_ACT.
    const xt_u32 lvl = debug_loc == 331 || debug_loc == 629 ? PL_LOG : PL_ACT;
    rvn_log(dev_of(drive), BLK_PERF, lvl,
            "%s loc %d, is_gsd %d, se %d, supr remov %d assert %d chg_cap: %d fls_credit %d, is_idle_traff %d, "
            "is_init_done %d, stop_thrd: %d, mpage_stop_throt: %d, root: %p tot_pend_sbid: %d, gc_cold_stream_is_sleep: "
            "%d, mpage_mgr: %p\n",
            "mpage_debug_print", (int)debug_loc, (int)qlm_atomic_read(&m->is_gsd), (int)qlm_se_running(drive),
            (int)qlm_atomic_read(&drive->surprising_remove), qlm_drive_frozen(drive), 0,
            (int)qlm_atomic_read(&m->fls_credit), (int)qlm_atomic_read(&m->is_idle_traffic), (int)m->init_state,
            (int)qlm_atomic_read(&m->stop_thrd), (int)m->mpage_stop_throt, static_cast<void *>(drive->gmap.pl2p_orvel),
            (int)qlm_atomic_read(&m->tot_pend_sbid), (int)gc_cold_stream_is_sleep(drive), static_cast<void *>(m));
    debug_print_all_mpage_list(drive);
    if (m->thread_ctx) {
        // The indexes are checked against total_thrd first, so a print during a partial start does
        // not read past the worker array.
        if (m->flush_thrd_index < m->total_thrd) mpage_print_thread(drive, &m->thread_ctx[m->flush_thrd_index]);
        if (m->gc_thrd_index < m->total_thrd) mpage_print_thread(drive, &m->thread_ctx[m->gc_thrd_index]);
    }
    // Reopens the printer. A return added between the exchange and this line would block all later
    // prints.
    qlm_atomic_set(&m->is_printing, 0);
}
