// Waits, completions, threads, the clock and the interrupt-state model of the
// OS layer.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_test_util.h"

namespace {

struct Waiter {
    qlm_completion_t done_c;
    unsigned long ticks = 0;
    unsigned long answer = 99;
    std::atomic<xt_u64> start_us{0};  // virtual time when the wait began
    xt_u64 returned_at_us = 0;
    std::atomic<bool> returned{false};
};

int wait_completion_body(void *p)
{
    Waiter *w = static_cast<Waiter *>(p);
    w->start_us.store(qlm_gettimeus());
    w->answer = linux_wait_for_completion_timeout(&w->done_c, w->ticks);
    w->returned_at_us = qlm_gettimeus();
    w->returned.store(true);
    return 0;
}

// Virtual start times on and between tick boundaries.
constexpr xt_u64 kTickUs = QLM_TICK_US;
constexpr xt_u64 kOnTick = 64 * kTickUs;

TEST_F(OsTest, CompletionTimeoutFollowsVirtualClock)
{
    qlm_os_clock_use_virtual(kOnTick);
    Waiter w;
    linux_init_completion(&w.done_c);
    w.ticks = 2;
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, wait_completion_body, &w, "cwait"), nullptr);
    ASSERT_TRUE(Eventually([&] { return qlm_os_clock_sleepers() > 0; })) << "the waiter sleeps";
    qlm_os_clock_advance_us(2 * kTickUs - 1000);
    usleep(3000);
    EXPECT_FALSE(w.returned.load()) << "no time-out before 2 ticks of virtual time";
    xt_u64 added = AdvanceUntil([&] { return w.returned.load(); }, 100);
    EXPECT_TRUE(w.returned.load());
    EXPECT_EQ(w.answer, 0u) << "time-out answers 0";
    EXPECT_GE(w.returned_at_us, kOnTick + 2 * kTickUs) << "waited 2 ticks";
    EXPECT_LE(w.returned_at_us, kOnTick + 2 * kTickUs + 1000);
    EXPECT_LE(added, 2u);
    EXPECT_EQ(linux_kthread_stop(t), 0);
}

TEST_F(OsTest, TickTimeoutsEndOnTickBoundaries)
{
    // Begun part-way into a tick, one tick ends at the next boundary, as a
    // kernel jiffy does; so a thread that waits one tick at a time wakes
    // once per tick however long its work between the waits took.
    qlm_os_clock_use_virtual(kOnTick + kTickUs / 2);
    Waiter w;
    linux_init_completion(&w.done_c);
    w.ticks = 1;
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, wait_completion_body, &w, "cwait"), nullptr);
    ASSERT_TRUE(Eventually([&] { return qlm_os_clock_sleepers() > 0; })) << "the waiter sleeps";
    AdvanceUntil([&] { return w.returned.load(); }, 100);
    EXPECT_GE(w.returned_at_us, kOnTick + kTickUs);
    EXPECT_LT(w.returned_at_us, kOnTick + kTickUs + 1000) << "not a whole tick after the start";
    EXPECT_EQ(linux_kthread_stop(t), 0);
    EXPECT_EQ(linux_get_hz(), 1000000u / kTickUs) << "whole ticks in one second";
}

TEST_F(OsTest, CompletionWakesWaiterWithTicksLeft)
{
    qlm_os_clock_use_virtual(kOnTick);
    Waiter w;
    linux_init_completion(&w.done_c);
    w.ticks = 50;
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, wait_completion_body, &w, "cwait"), nullptr);
    ASSERT_TRUE(Eventually([&] { return qlm_os_clock_sleepers() > 0; })) << "the waiter sleeps";
    qlm_os_clock_advance_us(20 * kTickUs);
    const xt_u64 spent_ticks = 20;
    linux_complete(&w.done_c);
    ASSERT_TRUE(Eventually([&] { return w.returned.load(); }));
    EXPECT_EQ(w.answer, 50u - spent_ticks) << "ticks left";
    EXPECT_EQ(linux_kthread_stop(t), 0);

    // Completed before the wait: at once, non-zero; each complete is consumed once.
    linux_complete(&w.done_c);
    EXPECT_EQ(linux_wait_for_completion_timeout(&w.done_c, 5), 5u);
    EXPECT_EQ(linux_try_wait_for_completion(&w.done_c), 0);
    linux_complete_all(&w.done_c);
    EXPECT_NE(linux_wait_for_completion_timeout(&w.done_c, 0), 0u);
    EXPECT_NE(linux_wait_for_completion_timeout(&w.done_c, 0), 0u);
    linux_reinit_completion(&w.done_c);
    EXPECT_EQ(linux_wait_for_completion_timeout(&w.done_c, 0), 0u);
}

TEST_F(OsTest, ZeroFilledObjectsNeedNoInit)
{
    qlm_completion_t c;
    qlm_spinlock_t s;
    qlm_wait_queue_head_t q;
    std::memset(&c, 0, sizeof c);
    std::memset(&s, 0, sizeof s);
    std::memset(&q, 0, sizeof q);
    EXPECT_EQ(linux_completion_done(&c), 0);
    linux_complete(&c);
    EXPECT_NE(linux_wait_for_completion_timeout(&c, 1), 0u);
    unsigned long f;
    linux_spin_lock_irqsave(&s, &f);
    linux_spin_unlock_irqrestore(&s, f);
    linux_wake_up_interruptible(&q);
}

struct EventCtx {
    qlm_wait_queue_head_t wq;
    std::atomic<int> flag{0};
    long ticks = 0;
    xt_u64 us = 0;  // non-zero: the wait in microseconds, this long
    long answer = -1;
    std::atomic<bool> began{false};
    xt_u64 start_us = 0;
    std::atomic<bool> returned{false};
    EventCtx() { linux_init_waitqueue_head(&wq); }
};

int flag_cond(void *p) { return static_cast<EventCtx *>(p)->flag.load(); }

int wait_event_body(void *p)
{
    EventCtx *e = static_cast<EventCtx *>(p);
    e->start_us = qlm_gettimeus();
    e->began.store(true);
    e->answer = e->us ? qlm_thread_wait_event_timeout_us(&e->wq, flag_cond, e, e->us)
                      : qlm_thread_wait_event_timeout(&e->wq, flag_cond, e, e->ticks);
    e->returned.store(true);
    return 0;
}

// Starts a thread that waits as `e` says; answers it once it waits.
qlm_task *start_waiter(EventCtx &e)
{
    e.began.store(false);
    e.returned.store(false);
    qlm_task *t = nullptr;
    EXPECT_NE(qlm_thread_create(&t, wait_event_body, &e, "evwait"), nullptr);
    EXPECT_TRUE(Eventually([&] { return e.began.load(); }));
    return t;
}

TEST_F(OsTest, WaitEventTimesOutWhileConditionFalse)
{
    qlm_os_clock_use_virtual(0);
    EventCtx e;
    e.ticks = 6;
    qlm_task *t = start_waiter(e);
    // Wake-ups without the condition do not end the wait.
    for (int i = 0; i < 3; i++) linux_wake_up_interruptible(&e.wq);
    qlm_os_clock_advance_us(6 * kTickUs - 1000);
    usleep(3000);
    EXPECT_FALSE(e.returned.load());
    xt_u64 added = AdvanceUntil([&] { return e.returned.load(); }, 200);
    EXPECT_EQ(e.answer, 0);
    EXPECT_GE(qlm_gettimeus(), 6 * kTickUs) << "no time-out before 6 ticks";
    EXPECT_LE(added, 1u);
    linux_kthread_stop(t);
}

TEST_F(OsTest, WaitEventReturnsOnceConditionHolds)
{
    qlm_os_clock_use_virtual(0);
    EventCtx e;
    e.ticks = 100;
    qlm_task *t = start_waiter(e);
    qlm_os_clock_advance_us(30 * kTickUs);
    const long spent_ticks = 30;
    e.flag.store(1);
    linux_wake_up_interruptible(&e.wq);
    ASSERT_TRUE(Eventually([&] { return e.returned.load(); }));
    EXPECT_EQ(e.answer, 100 - spent_ticks);
    linux_kthread_stop(t);

    // Already true: answers at once even with no time left.
    EXPECT_GE(qlm_thread_wait_event_timeout(&e.wq, flag_cond, &e, 0), 1);
    EXPECT_EQ(qlm_thread_wait_event_interruptible(&e.wq, flag_cond, &e), 0);
}

// The microsecond form: a wake-up with the condition true ends it before its
// time; without one it lasts its time; a virtual clock that sleeps move is
// moved by it, as by a sleep.
TEST_F(OsTest, WaitEventInMicrosecondsEndsOnConditionOrTime)
{
    qlm_os_clock_use_virtual(0);
    EventCtx e;
    e.us = 150;
    qlm_task *t = start_waiter(e);
    qlm_os_clock_advance_us(100);
    linux_wake_up_interruptible(&e.wq);
    usleep(3000);
    EXPECT_FALSE(e.returned.load()) << "a wake-up without the condition does not end it";
    e.flag.store(1);
    linux_wake_up_interruptible(&e.wq);
    ASSERT_TRUE(Eventually([&] { return e.returned.load(); }));
    EXPECT_EQ(e.answer, 1);
    EXPECT_EQ(qlm_gettimeus(), 100u);
    linux_kthread_stop(t);

    e.flag.store(0);
    t = start_waiter(e);
    qlm_os_clock_advance_us(149);
    usleep(3000);
    EXPECT_FALSE(e.returned.load());
    qlm_os_clock_advance_us(1);
    ASSERT_TRUE(Eventually([&] { return e.returned.load(); }));
    EXPECT_EQ(e.answer, 0);
    linux_kthread_stop(t);

    qlm_os_clock_use_virtual(1000, true);
    EXPECT_EQ(qlm_thread_wait_event_timeout_us(&e.wq, flag_cond, &e, 150), 0);
    EXPECT_EQ(qlm_gettimeus(), 1150u);
    e.flag.store(1);
    EXPECT_EQ(qlm_thread_wait_event_timeout_us(&e.wq, flag_cond, &e, 150), 1);
    EXPECT_EQ(qlm_gettimeus(), 1150u) << "a condition already true does not wait";
}

// A waiter of the virtual clock counts among its sleepers for the whole of
// its wait, also while it re-checks its condition between two slices of real
// time: a test that moves the clock once it sees the thread counted must not
// miss it there (under load the thread spends most of its time between
// slices), and no longer once the wait has returned. Its task is seen asleep
// until the clock reaches its deadline.
struct RecheckCtx {
    qlm_wait_queue_head_t wq;
    std::atomic<int> checks{0};
    std::atomic<int> uncounted{0};
    std::atomic<bool> returned{false};
    RecheckCtx() { linux_init_waitqueue_head(&wq); }
};

int recheck_cond(void *p)
{
    auto *r = static_cast<RecheckCtx *>(p);
    // The first check comes before the wait takes its deadline.
    if (r->checks++ > 0 && qlm_os_clock_sleepers() < 1) r->uncounted++;
    return 0;
}

int recheck_body(void *p)
{
    auto *r = static_cast<RecheckCtx *>(p);
    (void)qlm_thread_wait_event_timeout_us(&r->wq, recheck_cond, r, 1000);
    r->returned.store(true);
    return 0;
}

TEST_F(OsTest, VirtualWaiterIsSeenAsleepForItsWholeWait)
{
    qlm_os_clock_use_virtual(0);
    RecheckCtx r;
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, recheck_body, &r, "recheck"), nullptr);
    ASSERT_TRUE(Eventually([&] { return r.checks.load() >= 6; })) << "the waiter re-checks slice by slice";
    EXPECT_EQ(qlm_os_clock_sleepers(), 1);
    EXPECT_TRUE(qlm_os_task_clock_asleep(t)) << "it waits for a time the clock has not reached";
    EXPECT_FALSE(qlm_os_task_clock_asleep(linux_get_current())) << "the test's own thread does not wait";
    qlm_os_clock_advance_us(999);
    EXPECT_TRUE(qlm_os_task_clock_asleep(t));
    qlm_os_clock_advance_us(1);
    EXPECT_FALSE(qlm_os_task_clock_asleep(t)) << "the clock has reached its deadline";
    ASSERT_TRUE(Eventually([&] { return r.returned.load(); }));
    EXPECT_EQ(r.uncounted.load(), 0) << "counted at every re-check of its wait";
    EXPECT_EQ(qlm_os_clock_sleepers(), 0) << "not once the wait has returned";
    linux_kthread_stop(t);
}

struct StopCtx {
    qlm_wait_queue_head_t wq;
    std::atomic<int> loops{0};
    std::atomic<bool> after_exit{false};
};

int stop_cond(void *) { return linux_kthread_should_stop(); }

int loop_until_stopped(void *p)
{
    StopCtx *s = static_cast<StopCtx *>(p);
    while (!linux_kthread_should_stop()) {
        s->loops++;
        qlm_thread_wait_event_interruptible(&s->wq, stop_cond, nullptr);
    }
    return 42;
}

int exits_midway(void *p)
{
    qlmvdriver_do_exit(linux_get_thread_pid(nullptr));
    static_cast<StopCtx *>(p)->after_exit.store(true);
    return 7;
}

TEST_F(OsTest, ThreadStopWakesWaiterAndReturnsResult)
{
    StopCtx s;
    linux_init_waitqueue_head(&s.wq);
    qlm_task *t = nullptr;
    qlm_task *got = qlm_thread_create(&t, loop_until_stopped, &s, "qlm_stopper");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(t, got) << "handle stored in the caller's slot";
    EXPECT_GT(linux_get_thread_pid(t), 0) << "pid readable right after creation";
    EXPECT_NE(linux_get_thread_pid(t), linux_get_thread_pid(nullptr));
    EXPECT_STREQ(linux_get_task_name(t), "qlm_stopper");
    ASSERT_TRUE(Eventually([&] { return s.loops.load() > 0; }));
    EXPECT_EQ(linux_kthread_stop(t), 42);
    EXPECT_EQ(linux_kthread_should_stop(), 0) << "a foreign thread is never told to stop";
}

TEST_F(OsTest, DriverExitEndsCallingThread)
{
    StopCtx s;
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, exits_midway, &s, "exiter"), nullptr);
    EXPECT_EQ(linux_kthread_stop(t), 0);
    EXPECT_FALSE(s.after_exit.load());
}

int sleeps_long(void *)
{
    xt_u64 left = qlm_usleep_interruptible(60ULL * 1000 * 1000);
    return left > 0 ? 1 : 0;
}

TEST_F(OsTest, StopCutsInterruptibleSleepShort)
{
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, sleeps_long, nullptr, "sleeper"), nullptr);
    EXPECT_EQ(linux_kthread_stop(t), 1);
}

int counts_a_run(void *p)
{
    static_cast<std::atomic<int> *>(p)->fetch_add(1);
    return 5;
}

// Threads named with the held prefix wait before their body: a stop ends one
// without running it, a release lets the others run; other names never wait.
TEST_F(OsTest, HeldThreadsWaitUntilReleasedOrStopped)
{
    std::atomic<int> runs{0};
    qlm_os_hold_threads("held_");
    qlm_task *stopped = nullptr, *released = nullptr, *other = nullptr;
    ASSERT_NE(qlm_thread_create(&stopped, counts_a_run, &runs, "held_a"), nullptr);
    ASSERT_NE(qlm_thread_create(&released, counts_a_run, &runs, "held_b"), nullptr);
    ASSERT_NE(qlm_thread_create(&other, counts_a_run, &runs, "free_c"), nullptr);
    EXPECT_GT(linux_get_thread_pid(stopped), 0) << "a held thread exists";
    EXPECT_EQ(linux_kthread_stop(other), 5);
    EXPECT_EQ(linux_kthread_stop(stopped), -EINTR);
    EXPECT_EQ(runs.load(), 1);
    qlm_os_release_held_threads();
    EXPECT_EQ(linux_kthread_stop(released), 5);
    EXPECT_EQ(runs.load(), 2);
    // After the release new threads run at once.
    qlm_task *later = nullptr;
    ASSERT_NE(qlm_thread_create(&later, counts_a_run, &runs, "held_d"), nullptr);
    ASSERT_TRUE(Eventually([&] { return runs.load() == 3; }));
    EXPECT_EQ(linux_kthread_stop(later), 5);
}

TEST_F(OsTest, ThreadServicesRefuseBadInput)
{
    qlm_task *t = reinterpret_cast<qlm_task *>(0x1);
    EXPECT_EQ(qlm_thread_create(&t, nullptr, nullptr, "x"), nullptr);
    EXPECT_EQ(t, nullptr) << "slot cleared when no thread was made";
    EXPECT_EQ(linux_kthread_stop(nullptr), -EINVAL);
    int not_a_task = 0;
    EXPECT_EQ(linux_kthread_stop(reinterpret_cast<qlm_task *>(&not_a_task)), -EINVAL);
    EXPECT_EQ(linux_kthread_stop(linux_get_current()), -EINVAL) << "an adopted thread cannot be stopped";
    EXPECT_EQ(qlm_set_user_nice(nullptr, 0), -EINVAL);
    EXPECT_EQ(qlm_set_user_nice(linux_get_current(), 20), -EINVAL);
    EXPECT_EQ(qlm_bind_thread_to_cpu(nullptr, -1), -EINVAL);
    qlm_cpumask_t empty = {};
    EXPECT_EQ(linux_set_cpus_allowed_ptr(nullptr, &empty), -EINVAL);
    EXPECT_EQ(qlm_thread_wait_event_interruptible(nullptr, stop_cond, nullptr), -EINVAL);
    EXPECT_EQ(qlm_thread_wait_event_timeout(nullptr, stop_cond, nullptr, 5), 0);
}

int record_placement(void *p)
{
    int *cpu = static_cast<int *>(p);
    while (!linux_kthread_should_stop()) {
        __atomic_store_n(cpu, qlm_get_cpuid(), __ATOMIC_RELAXED);
        qlm_usleep(100);
    }
    return 0;
}

TEST_F(OsTest, PlacementAffinityAppliedNiceAndRealtimeRecorded)
{
    int cpu = -1;
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, record_placement, &cpu, "placed"), nullptr);
    EXPECT_EQ(qlm_set_user_nice(t, -20), 0);
    EXPECT_EQ(qlm_task_nice(t), -20);
    EXPECT_EQ(qlm_task_is_realtime(t), 0);
    EXPECT_EQ(qlm_set_realtime_thread(t), 0);
    EXPECT_EQ(qlm_task_is_realtime(t), 1);
    EXPECT_EQ(qlm_bind_thread_to_cpu(t, 0), 0);
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&cpu, __ATOMIC_RELAXED) == 0; }));
    linux_kthread_stop(t);

    const qlm_cpumask_t *online = linux_cpu_online_mask();
    unsigned int n = 0;
    for (int c = qlm_cpumask_next(-1, online); c < static_cast<int>(qlm_nr_cpu_ids()); c = qlm_cpumask_next(c, online)) n++;
    EXPECT_EQ(n, linux_num_online_cpus());
    EXPECT_GE(n, 1u);
}

TEST_F(OsTest, VirtualClockDrivesTimeServices)
{
    qlm_os_clock_use_virtual(5000);
    EXPECT_EQ(qlm_gettimeus(), 5000u);
    EXPECT_EQ(linux_ktime_to_us(linux_ktime_get()), 5000);
    qlm_os_clock_advance_us(1500);
    EXPECT_EQ(qlm_gettimeus(), 6500u);
    EXPECT_EQ(linux_ktime_to_ns(linux_ktime_get()), 6500000);
    EXPECT_EQ(linux_get_hz(), static_cast<unsigned long>(HZ));

    // Sleeps move the clock themselves in this mode.
    qlm_os_clock_use_virtual(0, true);
    qlm_usleep(2500);
    qlm_msleep(3);
    qlm_udelay(10);
    EXPECT_EQ(qlm_gettimeus(), 5510u);

    qlm_os_clock_use_real();
    xt_u64 a = qlm_gettimeus();
    qlm_udelay(200);
    EXPECT_GE(qlm_gettimeus() - a, 200u);
}

// A short delay right after a command to the card is a gap the card keeps:
// the thread goes on, the driver takes the gap's end for the thread's next
// command. Any other delay waits in the thread.
TEST_F(OsTest, ShortDelayAfterACardCommandGoesToTheCard)
{
    qlm_os_clock_use_real();
    EXPECT_EQ(qlm_os_card_gap_take(), 0);
    qlm_os_card_submitted(true);
    const xt_64 before = linux_ktime_get();
    qlm_udelay(QLM_OS_CARD_GAP_MAX_US);
    const xt_64 end = qlm_os_card_gap_take();
    EXPECT_GE(end, before + (xt_64)QLM_OS_CARD_GAP_MAX_US * 1000);
    EXPECT_LE(end, linux_ktime_get() + (xt_64)QLM_OS_CARD_GAP_MAX_US * 1000);
    EXPECT_EQ(qlm_os_card_gap_take(), 0);

    // Only the first delay after the command: the next one waits.
    xt_u64 a = qlm_gettimeus();
    qlm_udelay(20);
    EXPECT_GE(qlm_gettimeus() - a, 20u);
    EXPECT_EQ(qlm_os_card_gap_take(), 0);
    // A delay longer than the card's gaps waits too.
    qlm_os_card_submitted(true);
    a = qlm_gettimeus();
    qlm_udelay(QLM_OS_CARD_GAP_MAX_US + 1);
    EXPECT_GE(qlm_gettimeus() - a, QLM_OS_CARD_GAP_MAX_US + 1);
    EXPECT_EQ(qlm_os_card_gap_take(), 0);
    // Another thread's submission is not this thread's.
    std::thread([] { qlm_os_card_submitted(true); }).join();
    a = qlm_gettimeus();
    qlm_udelay(20);
    EXPECT_GE(qlm_gettimeus() - a, 20u);
}

TEST_F(OsTest, SpinLockSavesAndRestoresInterruptState)
{
    qlm_spinlock_t a, b;
    __linux_spin_lock_init(&a);
    __linux_spin_lock_init(&b);
    EXPECT_EQ(linux_irqs_disabled(), 0);
    unsigned long fa, fb;
    linux_spin_lock_irqsave(&a, &fa);
    EXPECT_NE(linux_irqs_disabled(), 0);
    linux_spin_lock_irqsave(&b, &fb);
    linux_spin_unlock_irqrestore(&b, fb);
    EXPECT_NE(linux_irqs_disabled(), 0) << "inner unlock restores the outer state";
    linux_spin_unlock_irqrestore(&a, fa);
    EXPECT_EQ(linux_irqs_disabled(), 0);

    qlm_os_clock_use_virtual(0);
    xt_u64 ts;
    linux_spin_lock_irqsave_ts(&a, &fa, &ts);
    qlm_os_clock_advance_us(7);
    linux_spin_unlock_irqrestore_ts(&a, fa, ts);
    EXPECT_EQ(linux_spin_lock_max_hold_ns(&a), 7000u);

    EXPECT_EQ(linux_irq_count(), 0);
    qlm_os_irq_enter();
    EXPECT_NE(linux_irq_count(), 0);
    EXPECT_NE(linux_irqs_disabled(), 0);
    qlm_os_irq_exit();
    EXPECT_EQ(linux_irq_count(), 0);

    qlm_irq_time it = {};
    const xt_u64 start = qlm_gettimeus();
    linux_local_irq_disable(&it, start);
    EXPECT_NE(linux_irqs_disabled(), 0);
    qlm_os_clock_advance_us(40);
    qlm_irq_time_sum sum;
    linux_irq_time_read(&it, &sum);
    EXPECT_EQ(sum.off_since_us, start);
    linux_local_irq_enable(&it);
    EXPECT_EQ(linux_irqs_disabled(), 0);
    linux_irq_time_read(&it, &sum);
    EXPECT_EQ(sum.total_off_us, 40u);
    EXPECT_EQ(sum.off_count, 1u);
    EXPECT_EQ(sum.off_since_us, 0u);
}

// The reader-writer lock from all-zero storage: both forms save and restore
// the interrupt state; readers share it (a second gets in while the first
// holds it); a writer is alone. The counts change without atomics under the
// lock, so a second holder beside a writer shows as a lost count here and as
// a race under ThreadSanitizer.
TEST_F(OsTest, ReaderWriterLockSharesReadersAndKeepsAWriterAlone)
{
    qlm_rwlock_t l;
    std::memset(&l, 0, sizeof l);
    unsigned long fr, fw;
    EXPECT_EQ(linux_irqs_disabled(), 0);
    linux_read_lock_irqsave(&l, &fr);
    EXPECT_NE(linux_irqs_disabled(), 0);
    auto second = std::async(std::launch::async, [&] {
        unsigned long f;
        linux_read_lock_irqsave(&l, &f);
        linux_read_unlock_irqrestore(&l, f);
    });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    linux_read_unlock_irqrestore(&l, fr);
    EXPECT_EQ(linux_irqs_disabled(), 0);
    linux_write_lock_irqsave(&l, &fw);
    EXPECT_NE(linux_irqs_disabled(), 0);
    linux_write_unlock_irqrestore(&l, fw);
    EXPECT_EQ(linux_irqs_disabled(), 0);

    linux_rwlock_init(&l);
    constexpr int kWriters = 3, kReaders = 3, kRounds = 20000;
    long whole = 0;  // changed by writers only
    int inside = 0;  // writers inside
    std::atomic<int> readers{0}, clashes{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; w++)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                unsigned long f;
                linux_write_lock_irqsave(&l, &f);
                if (++inside != 1 || readers.load() != 0) clashes++;
                whole++;
                inside--;
                linux_write_unlock_irqrestore(&l, f);
            }
        });
    for (int r = 0; r < kReaders; r++)
        ts.emplace_back([&] {
            long seen = 0;
            for (int i = 0; i < kRounds; i++) {
                unsigned long f;
                linux_read_lock_irqsave(&l, &f);
                readers++;
                if (inside != 0 || whole < seen) clashes++;
                seen = whole;
                readers--;
                linux_read_unlock_irqrestore(&l, f);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(whole, (long)kWriters * kRounds);
    EXPECT_EQ(clashes.load(), 0);
}

// Each thread plays a CPU: off periods of two threads that overlap on the
// drive's one record are both accounted, each from its own start.
TEST_F(OsTest, InterruptOffTimeOfOverlappingThreadsIsAccountedForEach)
{
    qlm_os_clock_use_virtual(1000);
    qlm_irq_time it = {};
    std::binary_semaphore off(0), go(0);
    linux_local_irq_disable(&it, qlm_gettimeus());
    qlm_os_clock_advance_us(10);
    std::thread other([&] {
        linux_local_irq_disable(&it, qlm_gettimeus());
        off.release();
        go.acquire();
        linux_local_irq_enable(&it);
    });
    off.acquire();
    qlm_os_clock_advance_us(20);
    linux_local_irq_enable(&it);
    go.release();
    other.join();
    qlm_irq_time_sum sum;
    linux_irq_time_read(&it, &sum);
    EXPECT_EQ(sum.off_count, 2u);
    EXPECT_EQ(sum.total_off_us, 30u + 20u);
    EXPECT_EQ(sum.max_off_us, 30u);
    EXPECT_EQ(sum.off_since_us, 0u);
}

// The periods count per CPU: each in the slot of the CPU it began on, the
// counted words of two slots never on one cache line (whatever the record's
// alignment), and a period ended on another record than it began on counts
// in the record it ends on.
TEST_F(OsTest, InterruptOffTimeCountsInTheSlotOfItsCpu)
{
    qlm_os_clock_use_virtual(1000);
    qlm_irq_time it = {};
    linux_local_irq_disable(&it, qlm_gettimeus());
    qlm_os_clock_advance_us(5);
    linux_local_irq_enable(&it);
    xt_u64 counted = 0;
    for (const qlm_irq_time_slot &s : it.cpu) counted += s.off_count;
    EXPECT_EQ(counted, 1u);
    // A whole cache line between the counted words of one slot and the next.
    for (unsigned i = 0; i + 1 < QLM_IRQ_TIME_SLOTS; i++) {
        const auto a = reinterpret_cast<std::uintptr_t>(&it.cpu[i].off_since_us);
        const auto b = reinterpret_cast<std::uintptr_t>(&it.cpu[i + 1].off_since_us);
        EXPECT_GE(b - a, 4 * sizeof(xt_u64) + 64u) << "slot " << i;
    }

    qlm_irq_time other = {};
    linux_local_irq_disable(&it, qlm_gettimeus());
    qlm_os_clock_advance_us(7);
    linux_local_irq_enable(&other);
    qlm_irq_time_sum a, b;
    linux_irq_time_read(&it, &a);
    linux_irq_time_read(&other, &b);
    EXPECT_EQ(a.total_off_us, 5u);
    EXPECT_EQ(a.off_count, 2u);
    EXPECT_EQ(b.total_off_us, 7u);
    EXPECT_EQ(b.max_off_us, 7u);
}

// Dozens of locks of one array held at once, as a wide request holds the
// coherency table's buckets: ascending is no fault, nor is a run that wraps
// round (its low part first); a lower or the same place taken while a higher
// one is held is one; locks outside the array and other threads' locks are
// not counted against it.
TEST_F(OsTest, LockOrderWatchCountsDescendingTakesOfOneArray)
{
    struct bucket {
        qlm_spinlock_t lock;
        int payload;
    };
    // Under ThreadSanitizer's deadlock detector: fewer than 64 held at once.
    constexpr size_t N = 40;
    std::vector<bucket> t(N), u(N);
    for (bucket &b : t) __linux_spin_lock_init(&b.lock);
    for (bucket &b : u) __linux_spin_lock_init(&b.lock);
    qlm_spinlock_t other;
    __linux_spin_lock_init(&other);
    qlm_os_console_capture(true);
    qlm_os_watch_lock_order(&t[0].lock, sizeof(bucket), N);
    std::vector<unsigned long> f(N);
    auto take = [&](size_t i) { linux_spin_lock_irqsave(&t[i].lock, &f[i]); };
    auto give = [&](size_t i) { linux_spin_unlock_irqrestore(&t[i].lock, f[i]); };

    for (size_t i = 0; i < N; i++) take(i);
    unsigned long fo;
    linux_spin_lock_irqsave(&other, &fo);
    linux_spin_unlock_irqrestore(&other, fo);
    for (size_t i = N; i-- > 0;) give(i);
    // The wrapping run of a range past the end: the low part, then the high.
    for (size_t i : {0, 1, 2, 37, 38, 39}) take(i);
    for (size_t i : {39, 38, 37, 2, 1, 0}) give(i);
    EXPECT_EQ(qlm_os_lock_order_faults(), 0u);
    // Another thread's locks are its own.
    take(30);
    std::thread([&] {
        unsigned long fl;
        linux_spin_lock_irqsave(&t[10].lock, &fl);
        linux_spin_unlock_irqrestore(&t[10].lock, fl);
    }).join();
    give(30);
    EXPECT_EQ(qlm_os_lock_order_faults(), 0u);

    // A fresh array for the faults, whose locks were never held together
    // (the deadlock detector would see the inversion too).
    qlm_os_watch_lock_order(&u[0].lock, sizeof(bucket), N);
    auto utake = [&](size_t i) { linux_spin_lock_irqsave(&u[i].lock, &f[i]); };
    auto ugive = [&](size_t i) { linux_spin_unlock_irqrestore(&u[i].lock, f[i]); };
    utake(5);
    utake(3);
    EXPECT_EQ(qlm_os_lock_order_faults(), 1u);
    utake(4);  // still below 5
    EXPECT_EQ(qlm_os_lock_order_faults(), 2u);
    ugive(3);
    ugive(5);
    ugive(4);
    utake(7);  // all given back: a fresh start
    ugive(7);
    EXPECT_EQ(qlm_os_lock_order_faults(), 2u);
    EXPECT_NE(qlm_os_console_take().find("lock order: lock 3 taken while lock 5 is held"), std::string::npos);

    qlm_os_watch_lock_order(nullptr, 0, 0);
    utake(5);
    utake(3);
    ugive(3);
    ugive(5);
    EXPECT_EQ(qlm_os_lock_order_faults(), 2u) << "no watch, no count";
    qlm_os_console_capture(false);
}

TEST_F(OsTest, MutexTryLockAndExclusion)
{
    qlm_mutex_t m;
    __linux_mutex_init(&m);
    EXPECT_EQ(linux_mutex_trylock(&m), 1);
    EXPECT_EQ(linux_mutex_trylock(&m), 0);
    linux_mutex_unlock(&m);
    linux_mutex_lock(&m);
    linux_mutex_unlock(&m);
    linux_mutex_destroy(&m);
}

std::atomic<int> g_fatal_kind{-1};
std::atomic<xt_u32> g_fatal_drive{0};
void record_fatal(qlm_os_fatal_kind kind, xt_u32 drive, const char *) { g_fatal_kind = kind, g_fatal_drive = drive; }

int hits_bug(void *p)
{
    linux_bug_on(p != nullptr);
    return 0;
}
int panics(void *)
{
    qlm_panic(3, "TODO: handle NVMe command eor\n");
}

TEST_F(OsTest, FatalStopsReachReplaceableHandler)
{
    g_fatal_kind = -1;
    qlm_os_console_capture(true);
    qlm_os_set_fatal_handler(record_fatal);
    qlm_task *t = nullptr;

    // A false condition is no stop.
    ASSERT_NE(qlm_thread_create(&t, hits_bug, nullptr, "nobug"), nullptr);
    EXPECT_EQ(linux_kthread_stop(t), 0);
    EXPECT_EQ(g_fatal_kind.load(), -1);

    ASSERT_NE(qlm_thread_create(&t, hits_bug, &t, "bug"), nullptr);
    EXPECT_NE(linux_kthread_stop(t), 0) << "the stopped thread does not run on";
    EXPECT_EQ(g_fatal_kind.load(), QLM_OS_FATAL_BUG);
    EXPECT_NE(qlm_os_console_take().find("kernel BUG at"), std::string::npos);

    ASSERT_NE(qlm_thread_create(&t, panics, nullptr, "panic"), nullptr);
    linux_kthread_stop(t);
    EXPECT_EQ(g_fatal_kind.load(), QLM_OS_FATAL_PANIC);
    EXPECT_EQ(g_fatal_drive.load(), 3u);
    EXPECT_NE(qlm_os_console_take().find("drive 3: TODO: handle NVMe command eor"), std::string::npos);
}


// A skip moves the clock of real time ahead for good, and a timed wait begun
// before it ends by the moved clock: a wait of 60 s returns timed out within
// the test's real-time bound, 60 s on by the layer's clock. (Last of the
// file: the skip is never taken back in this process.)
TEST_F(OsTest, SkippingRealTimeEndsTheWaitsItPasses)
{
    qlm_os_clock_use_real();
    const xt_u64 a = qlm_gettimeus();
    qlm_os_clock_skip_us(1000000);
    EXPECT_GE(qlm_gettimeus() - a, 1000000u);
    EXPECT_FALSE(qlm_os_clock_is_virtual());
    Waiter w;
    linux_init_completion(&w.done_c);
    w.ticks = 60 * linux_get_hz();
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, wait_completion_body, &w, "cwait"), nullptr);
    ASSERT_TRUE(Eventually([&] { return w.start_us.load() != 0; }));
    // The waiter may not have taken its deadline yet when the clock first
    // moves: a later skip passes that one.
    EXPECT_TRUE(Eventually([&] {
        if (w.returned.load()) return true;
        qlm_os_clock_skip_us(61000000);
        return false;
    }, 20000)) << "the wait waited for real time";
    ASSERT_TRUE(w.returned.load());
    EXPECT_EQ(w.answer, 0u) << "timed out";
    EXPECT_GE(w.returned_at_us - w.start_us.load(), 60000000u);
    EXPECT_EQ(linux_kthread_stop(t), 0);
}

}  // namespace
