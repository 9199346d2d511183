// Completion-queue polling and the background check.
#include "blk_ftl_bg.h"

#include <cstdio>
#include <cstring>

#include "blk_ftl_coh.h"
#include "blk_ftl_throttle.h"
#include "qlm_assert.h"

namespace {

// Collects finished commands from the completion queues in two ways: a polling thread per online
// CPU, and a slower background check that sweeps the drive once per period.
// background_manager_init builds the manager and one context per CPU and tries to start the
// threads; if one cannot start, a control flag stays off and the background check refreshes the
// pending counts and judges the need for polling itself. Submitters can prod the thread of their
// own CPU through background_start_to_poll. Flags and counts are shared through atomics rather
// than a lock, and the threads must be stopped before their contexts are freed.
xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
qlm_background_mgr_t *mgr_of(qlm_mul_drv *d) { return d->background_mgr; }
// The flags, the counters and each CPU's pending counts are shared by the
// polling threads, the background check and the submitters: read and written
// whole, without a lock (a count may be a step behind, never torn).
xt_u32 flags_of(const qlm_background_mgr_t *m) { return __atomic_load_n(&m->control_flag, __ATOMIC_ACQUIRE); }
// True when at least one bit of f is set, not necessarily all of them.
bool flag(const qlm_background_mgr_t *m, xt_u32 f) { return (flags_of(m) & f) != 0; }
void count(xt_u64 *c, xt_u64 n) { __atomic_fetch_add(c, n, __ATOMIC_RELAXED); }
xt_u64 read_count(const xt_u64 *c) { return __atomic_load_n(c, __ATOMIC_RELAXED); }
// rd and wr are parts of io_count, so one load of the whole word gives both from the same refresh.
io_count_t pending_of(const qlm_cq_polling_context_t *c)
{
    io_count_t v;
    v.io_count = __atomic_load_n(&c->pending.io_count, __ATOMIC_RELAXED);
    return v;
}
// Atomic or/and change only the bits in f, so two threads changing different flags cannot undo
// each other.
void set_flag(qlm_background_mgr_t *m, xt_u32 f, bool on)
{
    if (on) __atomic_fetch_or(&m->control_flag, f, __ATOMIC_SEQ_CST);
    else __atomic_fetch_and(&m->control_flag, ~f, __ATOMIC_SEQ_CST);
}
qlm_irq_time *irq_time_of(qlm_mul_drv *d) { return d->ftl_mq_ctx ? &d->ftl_mq_ctx->irq_time : nullptr; }
// CPUs the bitmaps cover (one 64-bit word each); CPUs beyond are left to
// the background check's sweep.
constexpr xt_u32 kBitmapCpus = 64;

void refresh(qlm_cq_polling_context_t *c) { (void)background_update_pending_count(c); }
// The top byte of control_flag holds the log severity and the lower 24 bits hold the flags.
xt_u32 severity(const qlm_background_mgr_t *m) { return flags_of(m) >> 24; }

struct poll_wait_arg {
    qlm_cq_polling_context_t *c;
};

// Wake condition of a polling thread. Stop, freeze and park requests count as work so that the
// thread leaves its wait and reaches the checks for them. If no marker is set, the pending count
// is taken anew, which also updates the stored count and the highs.
int poll_has_work(void *arg)
{
    qlm_cq_polling_context_t *c = static_cast<poll_wait_arg *>(arg)->c;
    if (linux_kthread_should_stop() || qlm_drive_frozen(c->drive) ||
        qlm_atomic_read(&c->rec->state) == QLM_THRD_PARKING || qlm_sync_fetch(&c->to_poll) ||
        qlm_sync_fetch(&c->be_polling))
        return 1;
    return background_update_pending_count(c) != 0;
}

// Each pass waits for work, honours stop and park, applies a requested statistics reset, reaps
// reads and writes for this CPU, and then decides whether to come straight back. The manager is
// looked up once at the start, so it must stay allocated until the thread has ended.
int background_cpu_polling(void *arg)
{
    auto *c = static_cast<qlm_cq_polling_context_t *>(arg);
    qlm_mul_drv *d = c->drive;
    qlm_background_mgr_t *m = mgr_of(d);
    // Keeps create_polling_thread from starting a second thread on this context; cleared again on
    // the way out.
    c->thread_valid = 1;
    poll_wait_arg wa{c};
    while (!linux_kthread_should_stop()) {
        // While the drive is quiet nothing comes to poll until the host's
        // next request, which wakes the pollers: they check once a second.
        const long hz = (long)linux_get_hz();
        (void)qlm_thread_wait_event_timeout(&c->rec->wait, poll_has_work, &wa, blk_ftl_throttle_idle(d) ? hz : hz / 10);
        // Tested again after the wait, since a stop request is one of the things that ends it.
        if (linux_kthread_should_stop()) break;
        (void)qlm_kthread_park(d, c->rec);
        // The wait returns at once while commands are pending, so without this sleep a disabled
        // poller would spin.
        if (!flag(m, QLM_BG_ENABLE) || !flag(m, QLM_BG_CPU_POLLING_THREAD)) {
            (void)qlm_usleep_interruptible(m->sleeps_us[QLM_SLEEP_MAX]);
            continue;
        }
        // background_statistics_reset only raises this request; the thread clears its own fields
        // here. The request is dropped last, and clearing one_time lets the first poll be logged
        // again.
        if (qlm_sync_fetch(&c->stats_reset)) {
            qlm_sync_set_32bit(&c->be_polling, 0);
            qlm_sync_set_32bit(&c->to_poll, 0);
            c->one_time = 0;
            qlm_sync_set_32bit(&c->pending.io_count, 0);
            qlm_sync_set_32bit(&c->pending_max.io_count, 0);
            qlm_sync_set_32bit(&c->stats_reset, 0);
        }
        io_count_t pend;
        // Counted again because the value seen by the wait condition may be old after a park.
        pend.io_count = background_update_pending_count(c);
        // The earlier interrupt state is remembered so that interrupts are turned back on only if
        // they were on before.
        const bool was_on = !linux_irqs_disabled();
        if (was_on) linux_local_irq_disable(irq_time_of(d), qlm_gettimeus());
        // Kind 2 goes with reads and kind 1 with writes, as in is_cq_polling_required. A side with
        // nothing pending is skipped and adds 0 to the total.
        xt_u32 rd = 0, wr = 0;
        if (pend.rd) rd = blk_ftl_cmpl_cmds(d, c->cpu_id, 2, QLM_POLL_CREDIT_READ);
        if (pend.wr) wr = blk_ftl_cmpl_cmds(d, c->cpu_id, 1, QLM_POLL_CREDIT_WRITE);
        if (was_on) linux_local_irq_enable(irq_time_of(d));
        count(&m->polled_count, rd + wr);
        if (!c->one_time) {
            rvn_log(dev_of(d), BLK_SCHD, PL_LOG,
                    "%s(cpu=%02d, qidR=%02d, qidW=%02d): polling(cpu=%02d, context=%p) - polling_credit(R|W)=0x%08X, "
                    "polled_io_count(R|W)=0x%08X, \n",
                    "background_cpu_polling", (int)c->cpu_id, 0, 0, (int)c->cpu_id, (void *)c,
                    QLM_POLL_CREDIT_READ | QLM_POLL_CREDIT_WRITE << 16, rd | wr << 16);
            c->one_time = 1;
        }
        // Must come before the recount. Work announced before this store is found by the recount,
        // and work announced after it leaves to_poll set for the next wait; clearing it later
        // could lose a request.
        qlm_sync_set_32bit(&c->to_poll, 0);
        if (background_update_pending_count(c)) {
            // Commands remain, so be_polling makes the next wait return at once, and the short
            // sleep sets the pace between passes.
            qlm_sync_set_32bit(&c->be_polling, 1);
            (void)qlm_usleep_interruptible(m->sleeps_us[QLM_SLEEP_MIN]);
        } else {
            qlm_sync_set_32bit(&c->be_polling, 0);
        }
    }
    // State and thread_valid are updated before exited is completed, so whoever waits on exited
    // finds both already settled.
    qlm_atomic_set(&c->rec->state, QLM_THRD_STOPPED);
    c->thread_valid = 0;
    linux_complete_all(&c->rec->exited);
    rvn_log(dev_of(d), BLK_SCHD, PL_LOG, "%s(cpu=%02d): exit - cpu_ctx=%p\n", "background_cpu_polling", (int)c->cpu_id,
            (void *)c);
    return 0;
}

// Returns 0 only when the thread was created and bound to its CPU. A failed bind also gives a
// nonzero status, but by then the thread is running and still has to be stopped.
int create_polling_thread(qlm_mul_drv *d, qlm_cq_polling_context_t *c)
{
    if (!c || c->thread_valid) return 1;
    qlm_blk_ftl_thread *rec = c->rec;
    char name[32];
    snprintf(name, sizeof name, "bg_cpu=%02u_poll", (unsigned)c->cpu_id);
    // The new thread may use the wait queue, the completions and the state immediately, so they
    // are prepared before it is created.
    linux_init_waitqueue_head(&rec->wait);
    linux_init_completion(&rec->parked);
    linux_init_completion(&rec->asserted);
    linux_init_completion(&rec->exited);
    qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    if (!qlm_thread_create_on_node(&rec->thread, background_cpu_polling, c, 0, name)) return 1;
    qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    qlm_thread_rec_set_inited(rec);
    const int st = qlm_bind_thread_to_cpu(rec->thread, (int)c->cpu_id);
    rvn_log(dev_of(d), BLK_SCHD, PL_LOG, "%s(cpu=%02d, thread_id=%d): status=%d, state=%d - cpu_ctx=%p, thread=%p, \n",
            "background_polling_thread_create", (int)c->cpu_id, (int)rec->pid, st, (int)qlm_atomic_read(&rec->state),
            (void *)c, (void *)rec->thread);
    return st;
}

int bg_sleep_cond(void *) { return linux_kthread_should_stop(); }

}  // namespace

// Fails only when the manager or one of the two arrays cannot be allocated. If a context or thread
// cannot be made, it still returns NO_ERROR with the CPU polling flag off.
qlmError background_manager_init(qlm_mul_drv *d)
{
    auto *m = static_cast<qlm_background_mgr_t *>(qlm_malloc(sizeof(qlm_background_mgr_t)));
    if (!m) return ERROR_MALLOC;
    memset(static_cast<void *>(m), 0, sizeof(*m));
    m->drv_data = d;
    m->sleeps_us[QLM_SLEEP_CUR] = QLM_BG_PERIOD_US;
    m->sleeps_us[QLM_SLEEP_MAX] = QLM_BG_PERIOD_US;
    m->sleeps_us[QLM_SLEEP_AVG] = QLM_BG_PERIOD_US / 10;
    m->sleeps_us[QLM_SLEEP_MIN] = 1000;
    const xt_u32 cpus = linux_num_online_cpus();
    m->online_cpu_num = (xt_u16)cpus;
    m->timestamp_polling = qlm_gettimeus();
    // The rows are the low, average, high and maximum pairs of read and write credits, in the
    // order background_manager_print shows them.
    const xt_u16 credits[4][2] = {{8, 4}, {16, 8}, {64, 32}, {QLM_POLL_CREDIT_READ, QLM_POLL_CREDIT_WRITE}};
    for (int k = 0; k < 4; k++) {
        m->polling_credits[k].rd = credits[k][0];
        m->polling_credits[k].wr = credits[k][1];
    }
    m->cq_polling_context =
        static_cast<qlm_cq_polling_context_t **>(qlm_malloc(cpus * sizeof(qlm_cq_polling_context_t *)));
    qlm_thread_pool *p = d->priv_thrds;
    p->bg_polling_threads = static_cast<qlm_blk_ftl_thread **>(qlm_malloc(cpus * sizeof(qlm_blk_ftl_thread *)));
    // Nothing has been attached to the drive yet except the pool's array pointer, so that pointer
    // is cleared along with the release.
    if (!m->cq_polling_context || !p->bg_polling_threads) {
        qlm_mfree(m->cq_polling_context);
        qlm_mfree(p->bg_polling_threads);
        p->bg_polling_threads = nullptr;
        qlm_mfree(m);
        return ERROR_MALLOC;
    }
    // Other functions walk these arrays and skip null slots, so unfilled slots must read as null.
    memset(m->cq_polling_context, 0, cpus * sizeof(qlm_cq_polling_context_t *));
    memset(p->bg_polling_threads, 0, cpus * sizeof(qlm_blk_ftl_thread *));
    // Has to precede thread creation, because each polling thread fetches the manager from the
    // drive as its first step.
    d->background_mgr = m;
    bool all = true;
    const qlm_cpumask_t *online = linux_cpu_online_mask();
    xt_u32 i = 0;
    // i numbers the slots while cpu is the CPU id, and the two can differ: with CPUs 0, 2 and 3
    // online, slots 0, 1 and 2 hold them. Testing i against cpus keeps the loop inside the arrays
    // even if more CPUs have come online since the count.
    for (int cpu = qlm_cpumask_next(-1, online); i < cpus && cpu < (int)qlm_nr_cpu_ids();
         cpu = qlm_cpumask_next(cpu, online), i++) {
        auto *c = static_cast<qlm_cq_polling_context_t *>(qlm_malloc(sizeof(qlm_cq_polling_context_t)));
        auto *rec = static_cast<qlm_blk_ftl_thread *>(qlm_malloc(sizeof(qlm_blk_ftl_thread)));
        // Contexts built so far stay in place and are released by background_manager_exit.
        if (!c || !rec) {
            qlm_mfree(c);
            qlm_mfree(rec);
            all = false;
            break;
        }
        memset(static_cast<void *>(c), 0, sizeof(*c));
        memset(static_cast<void *>(rec), 0, sizeof(*rec));
        c->drive = d;
        c->cpu_id = (xt_u32)cpu;
        c->rec = rec;
        c->polling_threshold_read = QLM_POLL_THRESHOLD;
        c->polling_threshold_write = QLM_POLL_THRESHOLD;
        // Turns on the tracking of the highest pending counts in background_update_pending_count.
        c->profiling = 1;
        m->cq_polling_context[i] = c;
        p->bg_polling_threads[i] = rec;
        // Raised before the thread is started, so the stop and exit loops cover this slot even if
        // its thread fails.
        p->bg_poll_thd_cnt = i + 1;
        // After the first failure no further threads are started, but contexts are still built so
        // that the background check can count pending commands for the remaining CPUs.
        if (all && create_polling_thread(d, c) != 0) all = false;
    }
    // Threads already running idle until they see both this flag and the enable flag. When all is
    // false they stay idle.
    set_flag(m, QLM_BG_CPU_POLLING_THREAD, all);
    set_flag(m, QLM_BG_CONTEXT_VALID | QLM_BG_PRINTABLE | QLM_BG_DCE_IRQ, true);
    // The severity byte is emptied first because the following or can only add bits. The flags
    // below it are kept.
    __atomic_fetch_and(&m->control_flag, 0x00FFFFFFu, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&m->control_flag, (xt_u32)PL_ACT << 24, __ATOMIC_SEQ_CST);
    rvn_log(dev_of(d), BLK_SCHD, PL_LOG, "%s: mgr %zu bytes, cpu context %zu bytes, HZ %lu\n", __func__,
            sizeof(qlm_background_mgr_t), sizeof(qlm_cq_polling_context_t), linux_get_hz());
    return NO_ERROR;
}

void background_stop_pollers(qlm_mul_drv *d)
{
    qlm_background_mgr_t *m = mgr_of(d);
    if (!m) return;
    qlm_thread_pool *p = d->priv_thrds;
    for (xt_u32 i = 0; i < p->bg_poll_thd_cnt; i++) {
        qlm_cq_polling_context_t *c = m->cq_polling_context[i];
        // A frozen drive's polling threads have parked and ended: the stop
        // only reaps their handles.
        if (c && c->rec->thread) {
            (void)linux_kthread_stop(c->rec->thread);
            // Clearing the handle makes a repeated call skip this thread, which is needed because
            // background_manager_exit calls this function too.
            c->rec->thread = nullptr;
        }
    }
}

void background_manager_exit(qlm_mul_drv *d)
{
    qlm_background_mgr_t *m = mgr_of(d);
    if (!m) return;
    qlm_thread_pool *p = d->priv_thrds;
    // The threads use both the contexts and the manager, so they must have ended before anything
    // below is freed.
    background_stop_pollers(d);
    for (xt_u32 i = 0; i < p->bg_poll_thd_cnt; i++) {
        qlm_cq_polling_context_t *c = m->cq_polling_context[i];
        if (!c) continue;
        qlm_mfree(c->rec);
        qlm_mfree(c);
    }
    m->control_flag = 0;
    qlm_mfree(p->bg_polling_threads);
    p->bg_polling_threads = nullptr;
    p->bg_poll_thd_cnt = 0;
    qlm_mfree(m->cq_polling_context);
    rvn_log(dev_of(d), BLK_SCHD, PL_ACT, "%s(cpu=%02d): exit - control_flag=0x%X, \n", __func__, qlm_get_cpuid(), 0u);
    // Detached before the memory is freed, so later lookups through the drive find null.
    d->background_mgr = nullptr;
    qlm_mfree(m);
}

// Returns 1 when polling was switched on, and 0 without a manager or before its contexts are
// marked valid. The state is printed in either case, as the print function copes with a missing
// manager.
xt_u32 background_enable(qlm_mul_drv *d)
{
    qlm_background_mgr_t *m = mgr_of(d);
    xt_u32 on = 0;
    if (m && flag(m, QLM_BG_CONTEXT_VALID)) {
        set_flag(m, QLM_BG_ENABLE, true);
        on = 1;
    }
    background_manager_print(d, __func__);
    return on;
}

// The work is shared out: the background check zeroes the manager's counters when it sees the
// flag, and each polling thread clears its own figures. Polling is off while the requests are
// handed out and is enabled on return, whatever it was before.
void background_statistics_reset(qlm_mul_drv *d)
{
    qlm_background_mgr_t *m = mgr_of(d);
    if (!m) return;
    set_flag(m, QLM_BG_STATS_RESET, true);
    set_flag(m, QLM_BG_ENABLE, false);
    for (xt_u32 i = 0; i < d->priv_thrds->bg_poll_thd_cnt; i++)
        if (m->cq_polling_context[i]) qlm_sync_set_32bit(&m->cq_polling_context[i]->stats_reset, 1);
    rvn_log(dev_of(d), BLK_SCHD, severity(m), "%s(cpu=%02d): stats_reset - control_flag=0x%08X, \n", __func__,
            qlm_get_cpuid(), flags_of(m));
    set_flag(m, QLM_BG_ENABLE, true);
}

void background_manager_print(qlm_mul_drv *d, const char *name)
{
    qlm_background_mgr_t *m = d ? mgr_of(d) : nullptr;
    if (!m) {
        // 255 stands in for the device number, since the drive itself may be null here.
        rvn_log(255, BLK_SCHD, PL_WNT, "%s(cpu=%02d): invalid parameters - drv_data=%p \n", name, qlm_get_cpuid(),
                static_cast<void *>(d));
        return;
    }
    if (!flag(m, QLM_BG_PRINTABLE)) return;
    const xt_u8 dev = dev_of(d);
    // The flag word is read once so that all bits printed below belong to the same moment.
    const xt_u32 f = flags_of(m), sv = f >> 24;
    rvn_log(dev, BLK_SCHD, PL_ACT, "%s(cpu=%02d): , qlm_background_mgr_t - control=0x%08X \n", name, qlm_get_cpuid(),
            f);
    rvn_log(dev, BLK_SCHD, sv,
            "    - control_flag=0x%08X, background_enable=0x%X, bg_context_valid=0x%X, is_tasklet_schedulable=0x%X, "
            "is_polling_required=0x%X, printable=0x%X, print_severity=0x%X, \n",
            f, f & 1, f >> 1 & 1, f >> 2 & 1, f >> 3 & 1, f >> 5 & 1, sv);
    rvn_log(dev, BLK_SCHD, sv,
            "    - max_sleep_time=%d(us), avg_sleep_time=%d(us), min_sleep_time=%d(us), current_sleep_time=%d(us), \n",
            (int)m->sleeps_us[QLM_SLEEP_MAX], (int)m->sleeps_us[QLM_SLEEP_AVG], (int)m->sleeps_us[QLM_SLEEP_MIN],
            (int)qlm_sync_fetch(&m->sleeps_us[QLM_SLEEP_CUR]));
    rvn_log(dev, BLK_SCHD, sv, "    - wakeup_count=0x%X, polling_count=0x%X, polled_count=0x%X, \n",
            (unsigned)read_count(&m->wakeup_count), (unsigned)read_count(&m->polling_count),
            (unsigned)read_count(&m->polled_count));
    rvn_log(dev, BLK_SCHD, sv, "    - timestamp_polling=0x%X, \n", (unsigned)read_count(&m->timestamp_polling));
    const io_count_t *c = m->polling_credits;
    rvn_log(dev, BLK_SCHD, sv,
            "    - polling_credit_low_read=0x%X, polling_credit_low_write=0x%X, polling_credit_average_read=0x%X, "
            "polling_credit_average_write=0x%X, polling_credit_high_read=0x%X, polling_credit_high_write=0x%X, "
            "polling_credit_max_read=0x%X, polling_credit_max_write=0x%X, \n",
            c[0].rd, c[0].wr, c[1].rd, c[1].wr, c[2].rd, c[2].wr, c[3].rd, c[3].wr);
}

// A null result can mean a rejected argument, which is logged, or a slot that was never filled,
// which is not.
qlm_cq_polling_context_t *background_get_cpu_context(qlm_background_mgr_t *m, xt_u16 cpu)
{
    if (!m || cpu >= m->online_cpu_num || !m->cq_polling_context) {
        rvn_log(255, BLK_SCHD, PL_WNT, "%s(cpu=%02d): invalid parameters - bg_mgr=%p, cpu_id=%02d \n", __func__,
                qlm_get_cpuid(), static_cast<void *>(m), (int)cpu);
        return nullptr;
    }
    return m->cq_polling_context[cpu];
}

// Takes the CPU's current count from qlmv_cpu_pending, publishes it in pending and returns it.
// With profiling on, it also raises the stored read and write highs.
xt_u32 background_update_pending_count(qlm_cq_polling_context_t *c)
{
    // Refreshed by the CPU's polling thread, the background check and the
    // submitters: the highs are raised by compare-and-swap so none is lost.
    io_count_t now;
    now.io_count = qlmv_cpu_pending(c->drive, c->cpu_id);
    qlm_sync_set_32bit(&c->pending.io_count, now.io_count);
    if (!c->profiling) return now.io_count;
    io_count_t max;
    max.io_count = qlm_sync_fetch(&c->pending_max.io_count);
    io_count_t high;
    do {
        // A failed exchange reloads max, so this test and the new highs are worked out again from
        // the fresh value. With a maximum of 5 reads and 2 writes and a count of 3 and 4, the new
        // high is 5 and 4.
        if (now.rd <= max.rd && now.wr <= max.wr) return now.io_count;
        high.rd = now.rd > max.rd ? now.rd : max.rd;
        high.wr = now.wr > max.wr ? now.wr : max.wr;
    } while (!__atomic_compare_exchange_n(&c->pending_max.io_count, &max.io_count, high.io_count, false,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    // After a successful exchange max still holds the replaced value, so this tells which side
    // grew: 2 for writes, 4 for reads, 6 for both.
    const int which = (now.wr > max.wr ? 2 : 0) | (now.rd > max.rd ? 4 : 0);
    rvn_log(dev_of(c->drive), BLK_SCHD, PL_LOG,
            "%s(cpu=%02d, qidR=%02d, qidW=%02d): pending_max=0x%X - read(max=%04d, count=%04d), write(max=%04d, "
            "count=%04d), count(max=0x%08X, io=0x%08X), count_value=0x%016llX, \n",
            __func__, (int)c->cpu_id, 0, 0, which, (int)high.rd, (int)now.rd, (int)high.wr, (int)now.wr, high.io_count,
            now.io_count, (unsigned long long)high.io_count << 32 | now.io_count);
    return now.io_count;
}

// Returns 1 if a queue with pending commands is reported asleep, or if the CPU is marked in the
// last bitmaps and its reads or writes have reached their threshold. Otherwise it returns 0.
xt_u64 is_cq_polling_required(qlm_mul_drv *d, xt_u32 cpu, qlm_cq_polling_context_t *c)
{
    if (!c) {
        rvn_log(dev_of(d), BLK_SCHD, PL_WNT, "%s(cpu=%02d): invalid parameter - cq_polling_ctx=%p, \n", __func__,
                (int)cpu, static_cast<void *>(c));
        return 0;
    }
    qlm_background_mgr_t *m = mgr_of(d);
    io_count_t pend;
    pend.io_count = background_update_pending_count(c);
    xt_u32 sleep = 0;
    if (pend.wr) sleep |= qlmv_is_completion_queue_sleep(qlmv_cpu_queue(d, cpu, 1), 1, c->cq_head_write) ? 1 : 0;
    if (pend.rd) sleep |= qlmv_is_completion_queue_sleep(qlmv_cpu_queue(d, cpu, 2), 2, c->cq_head_read) ? 1 : 0;
    xt_u64 req = sleep;
    // The range test also protects the shift below, as shifting a 64-bit value by 64 or more is
    // undefined.
    if (!req && m && cpu < kBitmapCpus) {
        const xt_u64 bits = (xt_u64)qlm_atomic64_read(&m->polling_cpu_bitmap_readq) |
                            (xt_u64)qlm_atomic64_read(&m->polling_cpu_bitmap_writeq);
        if ((bits >> cpu & 1) && (pend.rd >= c->polling_threshold_read || pend.wr >= c->polling_threshold_write))
            req = 1;
    }
    if (req)
        rvn_log(dev_of(d), BLK_SCHD, PL_DBG_2,
                "%s(cpu=%02d): is_required=0x%X - cq_polling_ctx=%p, qid_read=0x%X, qid_write=0x%X, is_sleep=0x%X, "
                "is_cqe_pending=0x%X, qdepth_read=0x%X, qdepth_write=0x%X, \n",
                __func__, (int)cpu, (unsigned)req, static_cast<void *>(c), 0u, 0u, sleep, pend.io_count,
                (unsigned)pend.rd, (unsigned)pend.wr);
    return req;
}

// Returns 1 in every case. Init sets the flag, so the interrupt is only requested here once the
// flag has been cleared.
xt_u32 backgrond_set_dce_process(qlm_mul_drv *d)
{
    qlm_background_mgr_t *m = mgr_of(d);
    if (!m || flag(m, QLM_BG_DCE_IRQ)) return 1;
    (void)qlmv_set_dce_irq(d->dev_handle, 1);
    set_flag(m, QLM_BG_DCE_IRQ, true);
    if (flag(m, QLM_BG_DEBUGGING))
        rvn_log(dev_of(d), BLK_SCHD, severity(m),
                "%s(cpu=%02d): reg=0x%08X - Enabled DCE Irq dce_irq=%d, control_flag=0x%08X, \n", __func__,
                qlm_get_cpuid(), 0u, 1, flags_of(m));
    return 1;
}

// Only clears the flag and does not wait: a pass already under way runs to its end, and the
// threads stay alive.
void background_disable(qlm_mul_drv *d)
{
    if (qlm_background_mgr_t *m = mgr_of(d)) set_flag(m, QLM_BG_ENABLE, false);
}

// A woken thread tests poll_has_work again and goes back to waiting if there is nothing to do. A
// null drive or missing manager is accepted.
void background_wake_pollers(qlm_mul_drv *d)
{
    qlm_background_mgr_t *m = d ? mgr_of(d) : nullptr;
    for (xt_u32 i = 0; m && m->cq_polling_context && i < d->priv_thrds->bg_poll_thd_cnt; i++)
        if (qlm_cq_polling_context_t *c = m->cq_polling_context[i]) linux_wake_up_interruptible(&c->rec->wait);
}

// Returns the pending count of the calling CPU, or 0 if it has no context. The slot is searched by
// cpu_id because slot numbers need not match CPU ids.
xt_u32 background_start_to_poll(qlm_mul_drv *d)
{
    qlm_background_mgr_t *m = mgr_of(d);
    if (!m) return 0;
    const int cpu = qlm_get_cpuid();
    for (xt_u32 i = 0; i < d->priv_thrds->bg_poll_thd_cnt; i++) {
        qlm_cq_polling_context_t *c = m->cq_polling_context[i];
        if (!c || c->cpu_id != (xt_u32)cpu) continue;
        const xt_u32 pend = background_update_pending_count(c);
        if (pend) {
            // Set before the wake-up so that the thread finds its condition true when it tests it.
            qlm_sync_set_32bit(&c->to_poll, 1);
            linux_wake_up_interruptible(&c->rec->wait);
        }
        return pend;
    }
    return 0;
}

// Marks the CPUs with pending reads and writes and adds up the totals. With 3 reads and 1 write on
// CPU 2 and 2 reads on CPU 5, the read bitmap is 0x24, the write bitmap 0x4 and the sum 0x50001.
// The results are stored in the manager for the other functions; rd and wr may be null.
xt_u32 build_polling_cpu_bitmap(qlm_mul_drv *d, xt_u64 *rd, xt_u64 *wr)
{
    qlm_background_mgr_t *m = mgr_of(d);
    xt_u64 br = 0, bw = 0;
    xt_u32 reads = 0, writes = 0;
    for (xt_u32 i = 0; m && i < d->priv_thrds->bg_poll_thd_cnt; i++) {
        qlm_cq_polling_context_t *c = m->cq_polling_context[i];
        if (!c) continue;
        // Without the polling threads the stored counts could be old, so they are refreshed here.
        if (!flag(m, QLM_BG_CPU_POLLING_THREAD)) refresh(c);
        const io_count_t pend = pending_of(c);
        // CPUs beyond the bitmaps still count towards the totals.
        if (c->cpu_id < kBitmapCpus) {
            if (pend.rd) br |= 1ull << c->cpu_id;
            if (pend.wr) bw |= 1ull << c->cpu_id;
        }
        reads += pend.rd;
        writes += pend.wr;
    }
    const xt_u32 sum = reads << 16 | (writes & 0xFFFF);
    if (m) {
        qlm_atomic64_set(&m->polling_cpu_bitmap_readq, (xt_64)br);
        qlm_atomic64_set(&m->polling_cpu_bitmap_writeq, (xt_64)bw);
        qlm_atomic_set(&m->expected_cqe_num, (xt_32)sum);
    }
    if (rd) *rd = br;
    if (wr) *wr = bw;
    return sum;
}

// Searches round-robin from the CPU after the given one, which is itself tried last. With bits 2
// and 5 set, 2 leads to 5, and 5 wraps round to 2. 0xFFFF means that no CPU is marked.
xt_u32 get_next_polling_cpu_id(qlm_mul_drv *d, xt_u32 cpu)
{
    qlm_background_mgr_t *m = mgr_of(d);
    if (!m) return 0xFFFF;
    const xt_u64 bits = (xt_u64)qlm_atomic64_read(&m->polling_cpu_bitmap_readq) |
                        (xt_u64)qlm_atomic64_read(&m->polling_cpu_bitmap_writeq);
    if (!bits) return 0xFFFF;
    for (xt_u32 k = 1; k <= kBitmapCpus; k++) {
        const xt_u32 c = (cpu + k) % kBitmapCpus;
        if (bits >> c & 1) return c;
    }
    return 0xFFFF;
}

// Main loop of the background check. The completion timeout check runs on each pass that is not
// stopping, even with polling disabled; the sweep, the resubmission and the choice of sleep value
// need an enabled manager and a ready device.
int blk_ftl_bg_check(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    qlm_blk_ftl_thread *rec = &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_BLK_FTL_BG];
    background_manager_print(d, "blk_ftl_bg_check");
    while (!linux_kthread_should_stop()) {
        (void)qlm_kthread_park(d, rec);
        // Looked up on each pass because the manager can be missing; the loop then carries on with
        // the timeout check alone.
        qlm_background_mgr_t *m = mgr_of(d);
        if (m) {
            count(&m->wakeup_count, 1);
            // Keeps the recorded sleep value within its maximum. The wait below is timed by
            // QLM_BG_PERIOD_US itself.
            if (qlm_sync_fetch(&m->sleeps_us[QLM_SLEEP_CUR]) > m->sleeps_us[QLM_SLEEP_MAX])
                qlm_sync_set_32bit(&m->sleeps_us[QLM_SLEEP_CUR], m->sleeps_us[QLM_SLEEP_MAX]);
        }
        // Sleeps on the record's queue: a stop or a park wakes it at once.
        (void)qlm_thread_wait_event_timeout(&rec->wait, bg_sleep_cond, nullptr,
                                            (long)(linux_get_hz() * QLM_BG_PERIOD_US / 1000000));
        if (linux_kthread_should_stop()) break;
        (void)qlm_check_coh_timeout(d, QLM_BG_PERIOD_US);
        if (!m || !flag(m, QLM_BG_ENABLE)) {
            if (m) qlm_sync_set_32bit(&m->sleeps_us[QLM_SLEEP_CUR], m->sleeps_us[QLM_SLEEP_MAX]);
            continue;
        }
        // The counters are zeroed before the request is cleared. Setting the bitmaps to -1 marks
        // every covered CPU as pending until build_polling_cpu_bitmap replaces them just below.
        if (flag(m, QLM_BG_STATS_RESET)) {
            __atomic_store_n(&m->wakeup_count, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&m->polling_count, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&m->polled_count, 0, __ATOMIC_RELAXED);
            set_flag(m, QLM_BG_STATS_RESET, false);
            qlm_atomic64_set(&m->polling_cpu_bitmap_readq, -1);
            qlm_atomic64_set(&m->polling_cpu_bitmap_writeq, -1);
            __atomic_store_n(&m->timestamp_polling, qlm_gettimeus(), __ATOMIC_RELAXED);
        }
        xt_u64 br = 0, bw = 0;
        const xt_u32 cqe = build_polling_cpu_bitmap(d, &br, &bw);
        if (flag(m, QLM_BG_DEBUGGING))
            rvn_log(dev_of(d), BLK_SCHD, severity(m),
                    "%s(cpu=%02d): sleeping_time=%d, bitmap_readq=0x%016X, bitmap_writeq=0x%016X, active_io_count=%d, "
                    "expect_cqe_count=0x%08X, bio_empty=0x%X, \n",
                    "blk_ftl_bg_check", qlm_get_cpuid(), (int)(qlm_gettimeus() - read_count(&m->timestamp_polling)),
                    (unsigned)br, (unsigned)bw, (int)qlm_atomic_read(&d->outstanding_req), cqe,
                    qlm_atomic_read(&d->outstanding_req) == 0 ? 1u : 0u);
        // The queues of a removed or unready device are not touched, and the rest of the pass,
        // including the resubmission, is skipped.
        if (qlm_atomic_read(&d->surprising_remove) ||
            qlm_atomic_read(&d->device_state) == QLM_DEVICE_STATE_NOT_READY)
            continue;
        // The first two sweeps run with local interrupts off and the last two after the earlier
        // state is restored, so a sweep moved across the enable would run under different
        // conditions.
        const bool was_on = !linux_irqs_disabled();
        if (was_on) linux_local_irq_disable(irq_time_of(d), qlm_gettimeus());
        count(&m->polled_count, blk_ftl_cmpl_cmds(d, 0, 7, QLM_POLL_SWEEP_CREDIT));
        count(&m->polled_count, blk_ftl_cmpl_cmds(d, 0, 3, QLM_POLL_SWEEP_CREDIT));
        if (was_on) linux_local_irq_enable(irq_time_of(d));
        count(&m->polled_count, blk_ftl_cmpl_cmds(d, 0, 12, QLM_POLL_SWEEP_CREDIT));
        count(&m->polled_count, blk_ftl_cmpl_cmds(d, 0, 8, QLM_POLL_SWEEP_CREDIT));
        // Marks the end of the sweep; the debug line of the next pass measures its sleeping time
        // from here.
        __atomic_store_n(&m->timestamp_polling, qlm_gettimeus(), __ATOMIC_RELAXED);
        count(&m->polling_count, 1);
        if (flag(m, QLM_BG_PROFILING))
            rvn_log(dev_of(d), BLK_SCHD, severity(m),
                    "%s(cpu=%02d): control_flag=0x%08X - wakeup=0x%llX, polling_count=0x%llX, current_sleep_time=%d, "
                    "pending=0x%X, cqe_count=0x%X, \n",
                    "blk_ftl_bg_check", qlm_get_cpuid(), flags_of(m), (unsigned long long)read_count(&m->wakeup_count),
                    (unsigned long long)read_count(&m->polling_count),
                    (int)qlm_sync_fetch(&m->sleeps_us[QLM_SLEEP_CUR]), (unsigned)qlm_atomic_read(&d->outstanding_req),
                    (unsigned)qlm_atomic_read(&m->expected_cqe_num));
        // Without per-CPU polling threads the check itself judges whether
        // any CPU's completions need polling.
        set_flag(m, QLM_BG_POLLING_REQUIRED, false);
        if (!flag(m, QLM_BG_CPU_POLLING_THREAD))
            for (xt_u32 i = 0; i < d->priv_thrds->bg_poll_thd_cnt; i++) {
                qlm_cq_polling_context_t *c = m->cq_polling_context[i];
                if (c && is_cq_polling_required(d, c->cpu_id, c)) set_flag(m, QLM_BG_POLLING_REQUIRED, true);
            }
        if (d->qlm_bd0) qlm_resubmit_bios(d->qlm_bd0);
        // Records the minimum sleep value when some CPU needs polling and the average one
        // otherwise.
        qlm_sync_set_32bit(&m->sleeps_us[QLM_SLEEP_CUR],
                           m->sleeps_us[flag(m, QLM_BG_POLLING_REQUIRED) ? QLM_SLEEP_MIN : QLM_SLEEP_AVG]);
        (void)backgrond_set_dce_process(d);
    }
    // As in the polling threads, the state is final before exited is completed.
    qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
    linux_complete_all(&rec->exited);
    rvn_log(dev_of(d), BLK_SCHD, PL_ACT, "%s: Complete block FTL bg check thread\n", "blk_ftl_bg_check");
    return 0;
}
