// Assert and freeze of the block FTL, the private-thread protocol and the stop
// sequence of the drive's private threads.
#include "qlm_assert.h"

#include <cstdarg>
#include <cstdio>

#include "ftl_assert.h"
#include "maplog_scanner.h"
#include "mpage.h"
#include "mpage_summary.h"

namespace {

// A parked or asserted thread waits in one-second waits, sleeping this long
// between them.
constexpr xt_u64 PARK_SLEEP_US = 1000;
// The assert thread's check for the device layer's initialisation.
constexpr xt_u64 INIT_POLL_US = 1000;
constexpr xt_u64 SR_POLL_US = 1000;
// Slots 0 to 5 run internal requests.
constexpr xt_u32 INT_REQ_SLOTS = 6;

const char *const ASSERT_FN = "qlm_blk_assert";

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

qlm_thread_pool *pool_of(qlm_mul_drv *d) { return d->priv_thrds; }

qlm_blk_ftl_thread *assert_record(qlm_mul_drv *d)
{
    qlm_thread_pool *p = pool_of(d);
    return p ? &p->thread_array[QLM_PRIV_THREAD_SLOT_ASSERT] : nullptr;
}

bool live(const qlm_blk_ftl_thread *t) { return t && t->inited && qlm_atomic_read(&t->state) != QLM_THRD_STOPPED; }

enum rec_kind { REC_SLOT, REC_PTR, REC_COH, REC_MPAGE, REC_POLL };

// Every record the parking, the wake-up and the clean-up walk: the slot
// records (without the assert thread), the pointer slots from `first_ptr`
// on, and the coherency, map-page and polling threads.
template <typename F>
void for_each_record(qlm_thread_pool *p, xt_u32 first_ptr, F f)
{
    if (!p) return;
    for (xt_u32 i = 0; i < QLM_PRIV_THREAD_SLOT_TOTAL; i++)
        if (i != QLM_PRIV_THREAD_SLOT_ASSERT) f(&p->thread_array[i], i, REC_SLOT);
    for (xt_u32 i = first_ptr; i < QLM_PRIV_THREAD_SLOT_TOTAL; i++) f(p->c_thread_array[i], i, REC_PTR);
    for (xt_u32 i = 0; p->blk_ftl_coh_thread && i < p->coh_thd_cnt; i++) f(p->blk_ftl_coh_thread[i], i, REC_COH);
    for (xt_u32 i = 0; p->mpage_threads && i < p->mpage_thd_cnt; i++) f(p->mpage_threads[i], i, REC_MPAGE);
    for (xt_u32 i = 0; p->bg_polling_threads && i < p->bg_poll_thd_cnt; i++)
        f(p->bg_polling_threads[i], i, REC_POLL);
}

// The calling thread's record when it is a live private thread.
qlm_blk_ftl_thread *find_self(qlm_mul_drv *d)
{
    qlm_completion_t *asserted = nullptr;
    const qlm_pid_t pid = static_cast<qlm_pid_t>(linux_get_thread_pid(nullptr));
    if (!is_private_thrd(pool_of(d), pid, &asserted)) return nullptr;
    return qlm_list_entry(asserted, qlm_blk_ftl_thread, asserted);
}

bool parkable_caller(qlm_mul_drv *d, qlm_blk_ftl_thread *self)
{
    return self && self != assert_record(d) && !linux_irq_count() && !linux_irqs_disabled();
}

thread_local qlm_mutex_t *t_held_lock = nullptr;

// A private thread that asserted waits until the assert handling lets it go
// and ends.
[[noreturn]] void park_asserted(qlm_mul_drv *d, qlm_blk_ftl_thread *self, bool wake_assert_thread)
{
    const xt_u8 dev = dev_of(d);
    if (qlm_mutex_t *held = t_held_lock) {
        t_held_lock = nullptr;
        linux_mutex_unlock(held);
    }
    const qlm_pid_t pid = static_cast<qlm_pid_t>(linux_get_thread_pid(nullptr));
    rvn_log(dev, BLK_SYS, PL_ACT,
            "%s: BLK FTL private thread (pid: %d) assert. Wake up assert handling thread and Waiting for completion %p\n",
            ASSERT_FN, (int)pid, static_cast<void *>(&self->asserted));
    rvn_log(dev, BLK_SYS, PL_ACT, "%s: comp %p\n", "_do_freeze", static_cast<void *>(&self->asserted));
    rvn_log(dev, BLK_SYS, PL_ACT, "%s: get thread %p\n", "_do_freeze", static_cast<void *>(self));
    qlm_atomic_set(&self->state, QLM_THRD_ASSERTED);
    rvn_log(dev, BLK_SYS, PL_ACT, "%s: Set thread %u [%u] to asserted\n", "_do_freeze", pid,
            (unsigned)qlm_atomic_read(&self->state));
    if (wake_assert_thread && assert_record(d)) linux_wake_up_interruptible(&assert_record(d)->wait);
    while (!linux_wait_for_completion_timeout(&self->asserted, linux_get_hz())) qlm_usleep(PARK_SLEEP_US);
    rvn_log(dev, BLK_SYS, PL_ACT, "%s: Complete asserted thread %u [%u] to asserted\n", "_do_freeze", pid,
            (unsigned)qlm_atomic_read(&self->state));
    qlm_kthread_end(self);
}

// Asks one record to park.
void park_one(qlm_mul_drv *d, qlm_blk_ftl_thread *t, xt_u32 idx)
{
    if (!live(t)) return;
    xt_32 st = qlm_atomic_read(&t->state);
    if ((st == QLM_THRD_RUNNING || st == QLM_THRD_IDLE) && qlm_atomic_cmpxchg(&t->state, st, QLM_THRD_PARKING) == st) {
        const bool probe = qlm_atomic_read(&d->probe_sr) != 0;
        rvn_log(dev_of(d), BLK_SYS, probe ? PL_LOG : PL_ACT, "%s: thread %u to parking [asserted] %u\n", "_park_threads",
                idx, (unsigned)qlm_atomic_read(&t->state));
        // A thread asleep on its queue looks at its state only when woken.
        linux_wake_up_interruptible(&t->wait);
    }
}

void park_threads(qlm_mul_drv *d)
{
    for_each_record(pool_of(d), 0, [d](qlm_blk_ftl_thread *t, xt_u32 i, rec_kind k) {
        if (k == REC_MPAGE) rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s: mpage_threads index %d", "_park_threads", (int)i);
        park_one(d, t, i);
    });
}

}  // namespace

void qlm_assert_hold_lock(qlm_mutex_t *m) { t_held_lock = m; }

void wait_record_stopped(qlm_blk_ftl_thread *t)
{
    while (t && t->inited && qlm_atomic_read(&t->state) != QLM_THRD_STOPPED)
        (void)linux_wait_for_completion_timeout(&t->exited, 1);
}

namespace {

void stop_components(qlm_mul_drv *d)
{
    blk_ftl_read_distb_exit(d);
    blk_ftl_error_handle_exit(d);
    blk_ftl_throttle_exit(d);
    mdata_vfy_exit(d);
}

void finish_and_free(qlm_mul_drv *d)
{
    blk_ftl_finish_reqs_in_freeze(d);
    blk_ftl_cb_free(d);
    blk_ftl_coh_free(d);
    qlm_nand_log_exit(dev_of(d), 0);
}

void freeze_flow(qlm_mul_drv *d, xt_u32 after_assert)
{
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s: remove blk_ftl in freeze case\n", "qlm_exit_all_threads");
    // The assert thread completes `exited` once it has handled the assert.
    qlm_blk_ftl_thread *at = assert_record(d);
    while (!qlm_atomic_read(&d->assert_handled)) {
        if (at) (void)linux_wait_for_completion_timeout(&at->exited, 1);
        else qlm_schedule();
    }
    wake_up_threads(d);
    blk_ftl_cleanup_priv_thrd(d);
    wait_all_thrds_stop(d);
    resource_release(d, after_assert);
    qlm_pu_free(d);
}

int assert_wait_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    return qlm_drive_frozen(d) || assert_from_rvn(dev_of(d)) || qlm_atomic_read(&d->probe_sr) ||
           linux_kthread_should_stop();
}

}  // namespace

qlmError qlm_blk_assert(qlm_mul_drv *drive, xt_u64 condition)
{
    if (condition) return NO_ERROR;
    if (!drive) return ERROR_ASSERT;
    const xt_u8 dev = dev_of(drive);
    const bool probe = qlm_atomic_read(&drive->probe_sr) != 0;
    if (probe) {
        rvn_log(dev, BLK_SYS, PL_ACT, "%s: Hit probe_sr in block FTL layer!\n", ASSERT_FN);
    } else {
        rvn_log(dev, BLK_SYS, PL_ACT, "%s: Hit assert in block FTL layer!\n", ASSERT_FN);
        qlm_dump_stack();
    }
    const qlm_pid_t pid = static_cast<qlm_pid_t>(linux_get_thread_pid(nullptr));
    if (linux_cmpxchg_u32(&drive->flag_dev_freeze, 0, 1) == 0) {
        qlm_ftl_mq_ctx *mq = drive->ftl_mq_ctx;
        if (!probe && mq) qlmv_assert_probecnt(mq->driver_handle);
        if (mq) qlm_atomic_set(&mq->ftl_ctx.device_ready, QLM_FTL_DEVICE_FROZEN);
        rvn_log(dev, BLK_SYS, PL_ACT, "%s: set freeze!\n", ASSERT_FN);
        mpage_debug_print(drive, 38923);
        if (!assert_from_rvn(dev)) {
            qlm_nand_log_exit(dev, 0);
            freeze_rvn(dev);
        }
        // A start waiting for the rebuild learns at once that it will not end;
        // so does a wait for the system stream's writes.
        linux_wake_up(&drive->gmap.rebuild_wait);
        sys_stream_wake_waiters(drive);
        qlm_blk_ftl_thread *self = find_self(drive);
        if (parkable_caller(drive, self)) park_asserted(drive, self, true);
        rvn_log(dev, BLK_SYS, PL_ACT, "%s: Assert hanppened on private thread pid=%u irqs_disabled=%u\n", ASSERT_FN,
                pid, (unsigned)linux_irqs_disabled());
        if (assert_record(drive)) linux_wake_up_interruptible(&assert_record(drive)->wait);
        return ERROR_ASSERT;
    }
    rvn_log(dev, BLK_SYS, PL_ACT, "%s: freezed already!\n", ASSERT_FN);
    qlm_blk_ftl_thread *self = find_self(drive);
    if (parkable_caller(drive, self)) park_asserted(drive, self, false);
    rvn_log(dev, BLK_SYS, PL_ACT, "%s: Try to freeze an application thread, cur_pid %u, irqs_disabled=%u\n",
            "freeze_private_thread", pid, (unsigned)linux_irqs_disabled());
    return ERROR_ASSERT;
}

void qlm_note_start_fault(qlm_mul_drv *drive, qlm_start_fault_kind kind, const char *fmt, ...)
{
    if (!drive) return;
    va_list ap;
    va_start(ap, fmt);
    const bool first = rvn_note_once(&drive->start_fault_taken, drive->start_fault, sizeof drive->start_fault,
                                     &drive->start_fault_kind, kind, fmt, ap);
    va_end(ap);
    if (first) rvn_log(dev_of(drive), BLK_SYS, PL_ERR, "the block FTL's start failed: %s\n", drive->start_fault);
}

const char *qlm_start_fault(const qlm_mul_drv *drive)
{
    return drive ? rvn_note_read(&drive->start_fault_taken, drive->start_fault) : "";
}

qlmError qlm_blk_assert_at(qlm_mul_drv *drive, xt_u32 id, const char *func, int line)
{
    if (drive && qlm_atomic_read(&drive->surprising_remove)) {
        rvn_log(dev_of(drive), BLK_SYS, PL_ACT, "SR_ASSRT with id %u at function %s line %d\n", id, func, line);
        return ERROR_DEVICE_GONE;
    }
    // An assert before the start is done ends the start: the note says where.
    if (drive && !qlm_drive_frozen(drive) && !__atomic_load_n(&drive->gmap.is_rebuild_done, __ATOMIC_ACQUIRE))
        qlm_note_start_fault(drive, QLM_START_FAULT_INTERNAL, "an internal check failed (%s, line %d)", func, line);
    return qlm_blk_assert(drive, 0);
}

int qlm_assert_thread(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    qlm_blk_ftl_thread *self = assert_record(d);
    const xt_u8 dev = dev_of(d);
    qlm_atomic_set(&self->state, QLM_THRD_CREATED);
    bool stop = false;
    while (!stop && !(d->ftl_mq_ctx && qlm_atomic_read(&d->ftl_mq_ctx->rvn_init_done))) {
        if (linux_kthread_should_stop()) stop = true;
        else qlm_usleep_interruptible(INIT_POLL_US);
    }
    if (!stop) {
        qlm_atomic_set(&self->state, QLM_THRD_RUNNING);
        (void)qlm_thread_wait_event_interruptible(&self->wait, assert_wait_cond, d);
        if (!linux_kthread_should_stop() || qlm_drive_frozen(d) || assert_from_rvn(dev)) {
            if (d->ftl_mq_ctx) qlm_atomic_set(&d->ftl_mq_ctx->ftl_ctx.device_ready, QLM_FTL_DEVICE_FROZEN);
            qlm_sync_set_32bit(&d->flag_dev_freeze, 1);
            sys_stream_wake_waiters(d);
            if (!qlm_atomic_read(&d->probe_sr)) rvn_snapshot_tables(dev);
            park_threads(d);
            blk_ftl_finish_reqs_in_freeze(d);
            rvn_log(dev, BLK_SYS, PL_ACT, "%s: Finish linux request queue\n", "qlm_assert_thread");
            qlm_atomic_set(&self->state, QLM_THRD_IDLE);
            rvn_log(dev, BLK_SYS, PL_ACT, "%s: device freezed, %d, assert done\n", "qlm_assert_thread",
                    (int)qlm_sync_fetch(&d->flag_dev_freeze));
        }
    }
    qlm_atomic_set(&self->state, QLM_THRD_STOPPED);
    rvn_log(dev, BLK_SYS, PL_ACT, "%s: Finish qlm_assert thread\n", "qlm_assert_thread");
    qlm_atomic_inc(&d->assert_handled);
    linux_complete_all(&self->exited);
    return 0;
}

void qlm_kthread_end(qlm_blk_ftl_thread *t)
{
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    linux_complete_all(&t->exited);
    qlmvdriver_do_exit(static_cast<int>(t->pid));
}

int qlm_kthread_park(qlm_mul_drv *drive, qlm_blk_ftl_thread *t)
{
    if (!qlm_drive_frozen(drive) && qlm_atomic_read(&t->state) != QLM_THRD_PARKING) return 0;
    // A thread the freeze did not ask to park (no assert handling ran for
    // this freeze, or it asked before the thread was running) asks itself,
    // so that the stop's clean-up and the driver's resume find it parked.
    // Its state is written before it looks whether the clean-up has walked
    // the threads, and the clean-up marks that before it walks: either the
    // clean-up completes `parked` or the thread sees the mark.
    const xt_32 st = qlm_atomic_read(&t->state);
    if (st == QLM_THRD_RUNNING || st == QLM_THRD_IDLE) (void)qlm_atomic_cmpxchg(&t->state, st, QLM_THRD_PARKING);
    while (!qlm_atomic_read(&drive->priv_thrds_released) &&
           !linux_wait_for_completion_timeout(&t->parked, linux_get_hz()))
        if (linux_kthread_should_stop()) break;
    // After the clean-up nothing resumes: the drive is being stopped.
    if (qlm_atomic_read(&drive->priv_thrds_released)) qlm_kthread_end(t);
    const xt_32 action = qlm_atomic_read(&drive->assert_handle_action);
    if (action == QLM_FREEZE_TO_NORMAL || action == QLM_RDONLY_TO_NORMAL) {
        qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
        return 0;
    }
    qlm_kthread_end(t);
}

xt_u32 qlm_kthread_in_sr(qlm_atomic_t *sr_flag, qlm_blk_ftl_thread *t, xt_u32 freeze)
{
    if (!qlm_atomic_read(sr_flag)) return 0;
    qlm_atomic_set(&t->state, QLM_THRD_SR);
    if (!freeze) return 0;
    while (qlm_atomic_read(sr_flag)) {
        if (linux_kthread_should_stop()) return 1;
        qlm_usleep_interruptible(SR_POLL_US);
    }
    return 0;
}

namespace {

// The internal-request threads: slots 0 to 5, pointer slot 0 and the
// coherency threads, numbered in that order.
template <typename F>
void for_each_int_req(qlm_thread_pool *p, F f)
{
    if (!p) return;
    for (xt_u32 i = 0; i < INT_REQ_SLOTS; i++) f(&p->thread_array[i], i);
    f(p->c_thread_array[QLM_RVN_THREAD_SLOT_SCHED], INT_REQ_SLOTS);
    for (xt_u32 i = 0; p->blk_ftl_coh_thread && i < p->coh_thd_cnt; i++)
        f(p->blk_ftl_coh_thread[i], INT_REQ_SLOTS + 1 + i);
}

}  // namespace

xt_u32 wait_int_req_thrds_in_sr(qlm_mul_drv *drive, xt_u8 debug)
{
    xt_u32 all = 1;
    for_each_int_req(pool_of(drive), [&](qlm_blk_ftl_thread *t, xt_u32 idx) {
        if (!t || !t->inited) return;
        const xt_32 st = qlm_atomic_read(&t->state);
        if (st == QLM_THRD_SR || st == QLM_THRD_STOPPED) return;
        all = 0;
        if (debug)
            rvn_log(dev_of(drive), BLK_SYS, PL_ACT,
                    "Waiting for thread idx %d in surprising remove state timeout! current state %d\n", (int)idx,
                    (int)st);
    });
    return all;
}

void wake_up_int_req_thrds(qlm_mul_drv *drive)
{
    for_each_int_req(pool_of(drive), [](qlm_blk_ftl_thread *t, xt_u32) {
        if (live(t)) linux_wake_up_interruptible(&t->wait);
    });
}

void wake_up_threads(qlm_mul_drv *drive)
{
    for_each_record(pool_of(drive), 1, [](qlm_blk_ftl_thread *t, xt_u32, rec_kind) {
        if (live(t)) linux_wake_up_interruptible(&t->wait);
    });
    // The map-page workers of a start that has not ended wait there for
    // the manager's start-up (a freeze ends that wait).
    if (drive->mpage_mgr) linux_wake_up_interruptible(&drive->mpage_mgr->init_wait);
}

void blk_ftl_cleanup_priv_thrd(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    // A thread that parks after the walk below lets itself go.
    qlm_atomic_set(&drive->priv_thrds_released, 1);
    for_each_record(pool_of(drive), 0, [&](qlm_blk_ftl_thread *t, xt_u32 i, rec_kind) {
        rvn_log(dev, BLK_SYS, PL_ACT, "%s:%d, i = %d\n", "blk_ftl_cleanup_priv_thrd", __LINE__, (int)i);
        if (!t) return;
        const xt_32 st = qlm_atomic_read(&t->state);
        switch (st) {
        case QLM_THRD_NONE:
        case QLM_THRD_CREATED:
            return;
        case QLM_THRD_PARKING:
            linux_complete_all(&t->parked);
            linux_complete_all(&t->asserted);
            linux_wake_up_interruptible(&t->wait);
            rvn_log(dev, BLK_SYS, PL_ACT, "%s: Complete a parked thread pid=%u\n", "blk_ftl_cleanup_priv_thrd", t->pid);
            return;
        case QLM_THRD_ASSERTED:
            linux_complete_all(&t->asserted);
            rvn_log(dev, BLK_SYS, PL_ACT, "%s: Complete an asserted thread pid=%u\n", "blk_ftl_cleanup_priv_thrd",
                    t->pid);
            return;
        case QLM_THRD_STOPPED:
            rvn_log(dev, BLK_SYS, PL_ACT, "%s: Thread %u is already stopped\n", "blk_ftl_cleanup_priv_thrd", t->pid);
            return;
        default:
            rvn_log(dev, BLK_SYS, PL_WNT, "%s: HOLE: thread id %u, state %u\n", "blk_ftl_cleanup_priv_thrd", t->pid,
                    (unsigned)st);
        }
    });
}

void wait_all_thrds_stop(qlm_mul_drv *drive)
{
    qlm_thread_pool *p = pool_of(drive);
    for_each_record(p, 1, [&](qlm_blk_ftl_thread *t, xt_u32 i, rec_kind) {
        rvn_log(dev_of(drive), BLK_SYS, PL_ACT, "%s:%d, i = %d\n", "wait_all_thrds_stop", __LINE__, (int)i);
        wait_record_stopped(t);
    });
    for (xt_u32 i = 0; p && p->mpage_load_threads && i < p->mpage_load_thd_cnt; i++)
        wait_record_stopped(p->mpage_load_threads[i]);
}

void wait_for_load_mpage_stop(qlm_mul_drv *drive)
{
    qlm_thread_pool *p = pool_of(drive);
    if (!p || !p->mpage_load_threads || !p->mpage_load_thd_cnt) return;
    const xt_u64 t0 = qlm_gettimeus();
    rvn_log(dev_of(drive), BLK_MAP, PL_WNT, "%s mpage_load_threads not stopped!\n", "wait_for_load_mpage_stop");
    for (xt_u32 i = 0; i < p->mpage_load_thd_cnt; i++) wait_record_stopped(p->mpage_load_threads[i]);
    rvn_log(dev_of(drive), BLK_MAP, PL_WNT, "%s mpage_load_threads already stopped! Total_time: %llu\n",
            "wait_for_load_mpage_stop", (unsigned long long)(qlm_gettimeus() - t0));
}

void resource_release(qlm_mul_drv *drive, xt_u32 after_assert)
{
    if (!after_assert) {
        stop_components(drive);
        (void)mim_stop_mem_id_mgr(drive);
    }
    finish_and_free(drive);
}

namespace {

void exit_all_threads(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    qlm_blk_ftl_thread *at = assert_record(drive);
    if (qlm_atomic_read(&drive->probe_sr)) {
        const xt_32 ast = at ? qlm_atomic_read(&at->state) : QLM_THRD_NONE;
        rvn_log(dev, BLK_SYS, PL_ACT, "%s, exit at probe_sr flow, assert thread state: %u\n", "qlm_exit_all_threads",
                (unsigned)ast);
        if (ast != QLM_THRD_NONE && ast != QLM_THRD_CREATED) {
            if (qlm_drive_frozen(drive)) {
                park_threads(drive);
                freeze_flow(drive, 0);
            } else {
                if (at) linux_wake_up_interruptible(&at->wait);
                freeze_flow(drive, 1);
            }
            return;
        }
    } else if (qlm_drive_frozen(drive)) {
        freeze_flow(drive, 0);
        return;
    } else if (qlm_atomic_read(&drive->device_state) == QLM_DEVICE_STATE_READONLY_BY_DATALOSS &&
               !rvn_is_nonassert_readonly(dev) && assert_from_rvn(dev)) {
        // Read-only for the device layer's assert, which the assert thread
        // has still to handle: the freeze flow waits for it. With no assert
        // on its way (the block FTL put the drive there itself) nothing
        // would end that wait, and the threads still run: the normal flow
        // stops them.
        freeze_flow(drive, 0);
        return;
    }
    rvn_log(dev, BLK_SYS, PL_ACT, "%s, exit at normal flow\n", "qlm_exit_all_threads");
    stop_components(drive);
    const qlmError mim = mim_stop_mem_id_mgr(drive);
    if (mim == ERROR_ASSERT || (qlm_drive_frozen(drive) && !qlm_atomic_read(&drive->probe_sr))) {
        rvn_log(dev, BLK_SYS, PL_ACT, "%s, assert during exit\n", "qlm_exit_all_threads");
        freeze_flow(drive, 1);
        return;
    }
    finish_and_free(drive);
    qlm_pu_free(drive);
}

}  // namespace

void qlm_exit_all_threads(qlm_mul_drv *drive)
{
    if (!drive) return;
    exit_all_threads(drive);
    // The threads that scan sealed blocks have ended: the scanners they
    // left to the drive with reads in flight go now that those reads have
    // ended or a frozen drive drops them.
    (void)free_left_maplog_scanners(drive);
}
