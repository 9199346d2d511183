// The layer's clock: real monotonic time, or a virtual clock that tests move
// by hand. Sleeps and tick time-outs follow whichever is in force.
#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "os_internal.h"
#include "qlm_linux_funcs.h"

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<bool> g_sleeps_advance{false};
std::atomic<xt_64> g_virtual_ns{0};
// How far the clock runs ahead of real monotonic time in real time
// (qlm_os_clock_skip_us): never taken back, so the clock never goes back.
std::atomic<xt_64> g_skip_ns{0};
// Threads inside a timed wait of the virtual clock at this moment.
std::atomic<int> g_sleepers{0};

// Sleepers of the layer's clock wait here; kicked when virtual time moves and
// on stop requests (interruptible sleeps).
pthread_mutex_t g_clock_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_clock_cv = PTHREAD_COND_INITIALIZER;

// In virtual time a waiter cannot block until its deadline (nothing tells the
// host when virtual time gets there), so it waits in slices of real time.
constexpr xt_64 kVirtualSliceNs = 500 * 1000;
// A real-time wait, once the clock has been skipped, waits in slices of this.
constexpr xt_64 kSkippedSliceNs = 10 * 1000 * 1000;

xt_64 real_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<xt_64>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

timespec to_timespec(xt_64 ns)
{
    timespec ts;
    ts.tv_sec = ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    return ts;
}

xt_64 sat_add(xt_64 a, xt_64 b)
{
    xt_64 r;
    if (__builtin_add_overflow(a, b, &r)) return QLM_OS_FOREVER_NS;
    return r;
}

// Sleeps until `deadline_ns` of the layer's clock; with `interruptible` a
// stop request of the calling task ends it early. Answers the ns left.
xt_64 sleep_until(xt_64 deadline_ns, bool interruptible)
{
    if (g_virtual.load() && g_sleeps_advance.load()) {
        xt_64 now = os_now_ns();
        if (deadline_ns > now) qlm_os_clock_advance_us(static_cast<xt_u64>(deadline_ns - now + 999) / 1000);
        return 0;
    }
    struct qlm_task *self = interruptible ? os_current_task() : nullptr;
    os_clock_sleep asleep(deadline_ns);
    pthread_mutex_lock(&g_clock_mu);
    xt_64 now;
    while ((now = os_now_ns()) < deadline_ns) {
        if (self && os_task_stop_requested(self)) break;
        os_cond_wait_until(&g_clock_cv, &g_clock_mu, deadline_ns);
    }
    pthread_mutex_unlock(&g_clock_mu);
    return now < deadline_ns ? deadline_ns - now : 0;
}

}  // namespace

int qlm_os_clock_sleepers(void) { return g_sleepers.load(); }

bool os_sleeps_advance(void) { return g_virtual.load() && g_sleeps_advance.load(); }

xt_64 os_now_ns(void) { return g_virtual.load() ? g_virtual_ns.load() : sat_add(real_now_ns(), g_skip_ns.load()); }

xt_64 os_deadline_after_ticks(unsigned long ticks)
{
    constexpr xt_64 ns_per_tick = static_cast<xt_64>(QLM_TICK_US) * 1000;
    const xt_64 now = os_now_ns();
    if (ticks == 0) return now;
    if (ticks >= static_cast<unsigned long>(INT64_MAX / ns_per_tick)) return QLM_OS_FOREVER_NS;
    // Ends on the ticks-th tick boundary after now.
    return sat_add(now - now % ns_per_tick, static_cast<xt_64>(ticks) * ns_per_tick);
}

unsigned long os_ticks_left(xt_64 deadline_ns)
{
    constexpr xt_64 ns_per_tick = static_cast<xt_64>(QLM_TICK_US) * 1000;
    if (deadline_ns == QLM_OS_FOREVER_NS) return LONG_MAX;
    xt_64 left = deadline_ns - os_now_ns();
    if (left <= 0) return 1;
    unsigned long t = static_cast<unsigned long>((left + ns_per_tick - 1) / ns_per_tick);
    return t ? t : 1;
}

os_clock_sleep::os_clock_sleep(xt_64 deadline_ns) : task_(g_virtual.load() ? os_current_task() : nullptr)
{
    if (!task_) return;
    os_task_note_clock_sleep(task_, deadline_ns);
    g_sleepers.fetch_add(1);
}

os_clock_sleep::~os_clock_sleep()
{
    if (!task_) return;
    g_sleepers.fetch_sub(1);
    os_task_note_clock_sleep(task_, QLM_OS_NO_CLOCK_SLEEP);
}

void os_cond_wait_until(pthread_cond_t *cv, pthread_mutex_t *mu, xt_64 deadline_ns)
{
    if (g_virtual.load()) {
        // The caller is counted among the sleepers for its whole wait
        // (os_clock_sleep), not only inside this slice.
        timespec ts = to_timespec(real_now_ns() + kVirtualSliceNs);
        pthread_cond_clockwait(cv, mu, CLOCK_MONOTONIC, &ts);
        return;
    }
    if (deadline_ns == QLM_OS_FOREVER_NS) {
        pthread_cond_wait(cv, mu);
        return;
    }
    // The host waits by real time: a skipped clock's deadline comes that
    // much sooner. Once the clock has been skipped, a later skip may pass the
    // deadline too: the caller re-checks the clock every slice.
    const xt_64 skip = g_skip_ns.load();
    xt_64 until = deadline_ns - skip;
    if (skip) until = std::min(until, real_now_ns() + kSkippedSliceNs);
    timespec ts = to_timespec(until);
    pthread_cond_clockwait(cv, mu, CLOCK_MONOTONIC, &ts);
}

void os_clock_kick(void)
{
    pthread_mutex_lock(&g_clock_mu);
    pthread_cond_broadcast(&g_clock_cv);
    pthread_mutex_unlock(&g_clock_mu);
}

// --- control -------------------------------------------------------------------

void qlm_os_clock_use_real(void)
{
    g_virtual.store(false);
    g_sleeps_advance.store(false);
    os_clock_kick();
}

void qlm_os_clock_use_virtual(xt_u64 start_us, bool sleeps_advance)
{
    g_virtual_ns.store(static_cast<xt_64>(start_us) * 1000);
    g_sleeps_advance.store(sleeps_advance);
    g_virtual.store(true);
    os_clock_kick();
}

void qlm_os_clock_advance_us(xt_u64 us)
{
    xt_64 add = us > static_cast<xt_u64>(INT64_MAX / 1000) ? INT64_MAX : static_cast<xt_64>(us) * 1000;
    xt_64 cur = g_virtual_ns.load();
    while (!g_virtual_ns.compare_exchange_weak(cur, sat_add(cur, add))) {
    }
    os_clock_kick();
}

void qlm_os_clock_skip_us(xt_u64 us)
{
    if (g_virtual.load()) {
        qlm_os_clock_advance_us(us);
        return;
    }
    const xt_64 add = us > static_cast<xt_u64>(INT64_MAX / 1000) ? INT64_MAX : static_cast<xt_64>(us) * 1000;
    xt_64 cur = g_skip_ns.load();
    while (!g_skip_ns.compare_exchange_weak(cur, sat_add(cur, add))) {
    }
    // Sleepers of the clock wake and look at the moved clock; a waiter on a
    // queue of its own does at the end of its slice.
    os_clock_kick();
}

bool qlm_os_clock_is_virtual(void) { return g_virtual.load(); }

// --- services ------------------------------------------------------------------

linux_ktime_t linux_ktime_get(void) { return os_now_ns(); }
unsigned long linux_get_hz(void) { return HZ; }
xt_u64 qlm_gettimeus(void) { return static_cast<xt_u64>(os_now_ns()) / 1000; }

void qlm_usleep(xt_u64 us) { sleep_until(sat_add(os_now_ns(), static_cast<xt_64>(us > INT64_MAX / 1000 ? INT64_MAX / 1000 : us) * 1000), false); }

xt_u64 qlm_usleep_interruptible(xt_u64 us)
{
    xt_64 left = sleep_until(sat_add(os_now_ns(), static_cast<xt_64>(us > INT64_MAX / 1000 ? INT64_MAX / 1000 : us) * 1000), true);
    return static_cast<xt_u64>(left + 999) / 1000;
}

void qlm_msleep(xt_u32 ms) { qlm_usleep(static_cast<xt_u64>(ms) * 1000); }

namespace {
// The calling thread's last act on the card was a command submission, and
// the end (real monotonic ns) of a pacing gap handed to the card for the
// thread's next command (0: none).
thread_local bool t_card_submitted = false;
thread_local xt_64 t_card_gap_end_ns = 0;
}  // namespace

void qlm_os_card_submitted(bool taken) { t_card_submitted = taken; }

xt_64 qlm_os_card_gap_take(void)
{
    const xt_64 end = t_card_gap_end_ns;
    t_card_gap_end_ns = 0;
    return end;
}

void qlm_udelay(xt_u64 us)
{
    const bool paces_card = t_card_submitted;
    t_card_submitted = false;
    if (g_virtual.load()) {
        // A busy wait in virtual time is a sleep: spinning would never see
        // the clock move in the test's own thread.
        qlm_usleep(us);
        return;
    }
    // A short gap right after a command to the card paces the card: the
    // card takes the thread's next command no earlier than the gap's end,
    // and the thread, which the host could not put to sleep for so short a
    // time, goes on instead of spinning.
    if (paces_card && us <= QLM_OS_CARD_GAP_MAX_US) {
        t_card_gap_end_ns = real_now_ns() + static_cast<xt_64>(us) * 1000;
        return;
    }
    xt_64 end = real_now_ns() + static_cast<xt_64>(us) * 1000;
    while (real_now_ns() < end) {
    }
}

void qlm_schedule(void) { sched_yield(); }

void qlm_do_gettimeofday(qlm_timeval *tv)
{
    if (!tv) return;
    timeval t;
    gettimeofday(&t, nullptr);
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_usec;
}

void linux_get_ts_and_tz(xt_u64 *ts_ns, xt_32 *tz_minutes)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts_ns) *ts_ns = static_cast<xt_u64>(ts.tv_sec) * 1000000000ULL + static_cast<xt_u64>(ts.tv_nsec);
    if (tz_minutes) {
        tm local;
        time_t secs = ts.tv_sec;
        localtime_r(&secs, &local);
        *tz_minutes = static_cast<xt_32>(local.tm_gmtoff / 60);
    }
}
