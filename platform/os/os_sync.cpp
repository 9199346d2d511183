// Locks, completions, wait queues and the interrupt-state model. Every
// object lives in the caller's opaque storage; all-zero storage is a valid
// unlocked / not-done / empty object (the host's static initialisers are
// all-zero, checked below).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "os_internal.h"
#include "os_shared_lock.h"
#include "qlm_linux_funcs.h"

// Spin locks and mutexes are pthread mutexes, reader-writer locks sit on os_shared_lock, and
// completions and wait queues pair a mutex with a condition variable. Interrupts are only
// modelled: a per-thread depth and off flag, which the irqsave calls save before locking, set once
// the lock is held and put back after the unlock. Spin locks inside a watched array are also
// checked for ascending order before each is taken. Both kinds of blocking wait turn their timeout
// into an absolute deadline and run the thread's block hook before sleeping; wait queues add a
// generation count so that no wake-up is lost.
thread_local int os_t_irq_depth = 0;
// A flag, not a nesting count: a second disable changes nothing and one enable ends the off state.
thread_local int os_t_irqs_off = 0;

namespace {

struct os_spin {
    pthread_mutex_t mu;
    // Raised only by linux_spin_unlock_irqrestore_ts; holds that end in the plain unlock are not
    // measured.
    std::atomic<xt_u64> max_hold_ns;
};

struct os_completion {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    // Otherwise the number of completions not yet taken; each successful wait takes one.
    unsigned int done;  // UINT_MAX once completed for all
};

// The accessors below cast the caller's opaque bytes to these types, so a larger object would
// write past the caller's record.
static_assert(sizeof(os_spin) <= sizeof(qlm_spinlock_t));
static_assert(sizeof(os_shared_lock) <= sizeof(qlm_rwlock_t) && alignof(os_shared_lock) <= alignof(qlm_rwlock_t));
static_assert(sizeof(pthread_mutex_t) <= sizeof(qlm_mutex_t));
static_assert(sizeof(os_completion) <= sizeof(qlm_completion_t));
static_assert(sizeof(os_waitq) <= sizeof(qlm_wait_queue_head_t));

bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// Zero-filled records must be usable without their init call.
[[maybe_unused]] const bool g_zero_init_ok = [] {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    return all_zero(&m, sizeof m) && all_zero(&c, sizeof c);
}();

// The watched lock array and the places of it the calling thread holds, in
// the order taken (ascending unless a fault was counted).
std::atomic<uintptr_t> g_order_first{0};
// Exclusive end: the first address after the last watched lock.
std::atomic<uintptr_t> g_order_end{0};
// Bytes from one lock to the next; starts at 1 so that order_place can never divide by zero.
std::atomic<size_t> g_order_stride{1};
std::atomic<xt_u64> g_order_faults{0};
thread_local std::vector<size_t> t_order_held;
// Set while the held list may be out of order, so its last entry need not be its greatest.
thread_local bool t_order_unsorted = false;

// The place of `lock` in the watched array; false when it is not in it.
bool order_place(const qlm_spinlock_t *lock, size_t *idx)
{
    // Acquire pairs with the release store in qlm_os_watch_lock_order: a non-zero start comes with
    // the end and stride stored before it.
    const uintptr_t first = g_order_first.load(std::memory_order_acquire);
    const uintptr_t a = reinterpret_cast<uintptr_t>(lock);
    if (!first || a < first || a >= g_order_end.load(std::memory_order_relaxed)) return false;
    const size_t stride = g_order_stride.load(std::memory_order_relaxed);
    // An address inside the array but not at the start of an element is no watched lock. With a
    // start of 1000 and a stride of 64, 1128 is place 2 and 1130 is refused.
    if ((a - first) % stride) return false;
    *idx = (a - first) / stride;
    return true;
}

// Runs before the mutex is locked, so a wrong order is reported even when the lock call then
// blocks for good.
void order_taken(const qlm_spinlock_t *lock)
{
    size_t i;
    if (!order_place(lock, &i)) return;
    std::vector<size_t> &held = t_order_held;
    if (!held.empty()) {
        // After a fault the last entry can hide a greater one. Holding 2 and 5 and taking 3 leaves
        // 2, 5, 3; taking 4 next must be compared with 5, not with 3.
        const size_t top = t_order_unsorted ? *std::max_element(held.begin(), held.end()) : held.back();
        // Equality counts as a fault too: the thread already holds this very lock.
        if (i <= top) {
            g_order_faults.fetch_add(1, std::memory_order_relaxed);
            t_order_unsorted = true;
            char line[128];
            // Two 20-digit numbers and the text stay under 128 bytes, so n is the full length and
            // never a truncated one.
            const int n = snprintf(line, sizeof line, "lock order: lock %zu taken while lock %zu is held\n", i, top);
            os_console_write_at(line, (size_t)n, true);
        }
    }
    // Recorded even after a fault, so that the matching release finds its entry.
    held.push_back(i);
}

void order_released(const qlm_spinlock_t *lock)
{
    size_t i;
    if (!order_place(lock, &i)) return;
    std::vector<size_t> &held = t_order_held;
    // Searched from the newest entry, as locks are mostly let go in reverse order, but any order
    // works. A lock taken before the watch began is not found and nothing changes.
    for (size_t k = held.size(); k-- > 0;) {
        if (held[k] != i) continue;
        held.erase(held.begin() + (std::ptrdiff_t)k);
        break;
    }
    // The flag stays up until the list is empty; until then the slower search for the maximum
    // gives the right answer for any order.
    if (held.empty()) t_order_unsorted = false;
}

os_spin *spin_of(qlm_spinlock_t *l) { return reinterpret_cast<os_spin *>(l->opaque); }
const os_spin *spin_of(const qlm_spinlock_t *l) { return reinterpret_cast<const os_spin *>(l->opaque); }
os_shared_lock *rw_of(qlm_rwlock_t *l) { return reinterpret_cast<os_shared_lock *>(l->opaque); }
pthread_mutex_t *mutex_of(qlm_mutex_t *m) { return reinterpret_cast<pthread_mutex_t *>(m->opaque); }
os_completion *completion_of(qlm_completion_t *c) { return reinterpret_cast<os_completion *>(c->opaque); }

}  // namespace

os_waitq *os_waitq_of(qlm_wait_queue_head_t *wq) { return reinterpret_cast<os_waitq *>(wq->opaque); }

// --- interrupt state -------------------------------------------------------------

int linux_irq_count(void) { return os_t_irq_depth > 0; }
// A thread inside a modelled interrupt counts as having interrupts off, whatever its flag says.
int linux_irqs_disabled(void) { return os_t_irqs_off || os_t_irq_depth > 0; }

void qlm_os_irq_enter(void) { os_t_irq_depth++; }
void qlm_os_irq_exit(void)
{
    // An exit without an enter leaves the depth at zero, so a later enter still counts.
    if (os_t_irq_depth > 0) os_t_irq_depth--;
}

// The start of the calling thread's off period and the slot it counts in:
// each thread plays a CPU, and its period goes to the slot of the CPU it
// began on (a thread that migrates meanwhile still closes its own period).
thread_local xt_u64 os_t_irq_off_since = 0;
thread_local qlm_irq_time_slot *os_t_irq_slot = nullptr;

static_assert(sizeof(qlm_irq_time_slot) == 128, "slots two cache lines apart");

// now_us must come from the same clock as qlm_gettimeus, which the enable subtracts it from.
void linux_local_irq_disable(qlm_irq_time *t, xt_u64 now_us)
{
    // An inner disable keeps the start of the outer period. Under a held irqsave lock the flag is
    // already set, so no period is opened either.
    if (os_t_irqs_off) return;
    os_t_irqs_off = 1;
    if (t) {
        // CPUs beyond the slot count wrap round and share a slot, which is one reason the fields
        // are updated atomically.
        qlm_irq_time_slot *s = &t->cpu[static_cast<unsigned>(qlm_get_cpuid()) % QLM_IRQ_TIME_SLOTS];
        os_t_irq_slot = s;
        // Zero means that no period is open, so a start at time 0 is stored as 1.
        os_t_irq_off_since = now_us ? now_us : 1;
        __atomic_store_n(&s->off_since_us, os_t_irq_off_since, __ATOMIC_RELAXED);
        __atomic_fetch_add(&s->off_count, 1, __ATOMIC_RELAXED);
    }
}

void linux_local_irq_enable(qlm_irq_time *t)
{
    // Zero when the period was opened without a record; the enable then only clears the flag.
    const xt_u64 since = os_t_irq_off_since;
    qlm_irq_time_slot *s = os_t_irq_slot;
    if (t && since) {
        // A period begun on another record counts in this one, as it always
        // did: in the slot of the CPU it ends on.
        const auto at = reinterpret_cast<std::uintptr_t>(s), first = reinterpret_cast<std::uintptr_t>(t->cpu);
        if (at < first || at >= first + sizeof t->cpu)
            s = &t->cpu[static_cast<unsigned>(qlm_get_cpuid()) % QLM_IRQ_TIME_SLOTS];
        xt_u64 now = qlm_gettimeus();
        // A clock that stepped back counts as no time instead of wrapping to a huge value.
        xt_u64 spent = now > since ? now - since : 0;
        __atomic_fetch_add(&s->total_off_us, spent, __ATOMIC_RELAXED);
        xt_u64 mx = __atomic_load_n(&s->max_off_us, __ATOMIC_RELAXED);
        // A failed exchange reloads mx. If spent is 9 and another thread has just stored 12, the
        // loop ends and 12 stays.
        while (spent > mx && !__atomic_compare_exchange_n(&s->max_off_us, &mx, spent, true, __ATOMIC_RELAXED,
                                                          __ATOMIC_RELAXED)) {
        }
        __atomic_store_n(&s->off_since_us, 0, __ATOMIC_RELAXED);
    }
    // Cleared with or without a record, so the next disable starts afresh.
    os_t_irq_off_since = 0;
    os_t_irq_slot = nullptr;
    os_t_irqs_off = 0;
}

// Adds up the slots without stopping writers, so the sums are no single snapshot. An open period
// is already in off_count but enters total_off_us only when it ends.
void linux_irq_time_read(const qlm_irq_time *t, qlm_irq_time_sum *out)
{
    if (!out) return;
    *out = qlm_irq_time_sum{};
    if (!t) return;
    for (const qlm_irq_time_slot &s : t->cpu) {
        const xt_u64 since = __atomic_load_n(&s.off_since_us, __ATOMIC_RELAXED);
        // Keeps the earliest open period: slots with 0, 700 and 500 give 500, and all zeros give
        // 0.
        if (since && (!out->off_since_us || since < out->off_since_us)) out->off_since_us = since;
        out->total_off_us += __atomic_load_n(&s.total_off_us, __ATOMIC_RELAXED);
        out->off_count += __atomic_load_n(&s.off_count, __ATOMIC_RELAXED);
        const xt_u64 mx = __atomic_load_n(&s.max_off_us, __ATOMIC_RELAXED);
        if (mx > out->max_off_us) out->max_off_us = mx;
    }
}

// --- spin locks ------------------------------------------------------------------

void __linux_spin_lock_init(qlm_spinlock_t *lock)
{
    // Also resets the longest hold; the storage must not be a lock in use.
    std::memset(lock, 0, sizeof *lock);
    pthread_mutex_init(&spin_of(lock)->mu, nullptr);
}

// The interrupt state an irqsave lock hands its caller: saved before the
// lock is taken, marked off while held, put back at the unlock.
static unsigned long irqs_save() { return static_cast<unsigned long>(os_t_irqs_off); }
// flags is written only once the lock is held, so a thread still waiting for an exclusive lock
// cannot overwrite the state its holder saved in the same variable.
static void irqs_mark_off(unsigned long saved, unsigned long *flags)
{
    os_t_irqs_off = 1;
    if (flags) *flags = saved;
}
// Nested locks unwind in reverse: the outer saves 0, the inner saves 1, the inner unlock keeps the
// state off and the outer one turns it on again.
static void irqs_restore(unsigned long flags) { os_t_irqs_off = flags ? 1 : 0; }

void linux_spin_lock_irqsave(qlm_spinlock_t *lock, unsigned long *flags)
{
    const unsigned long saved = irqs_save();
    order_taken(lock);
    pthread_mutex_lock(&spin_of(lock)->mu);
    irqs_mark_off(saved, flags);
}

// Must run on the thread that took the lock: the mutex, the held list and the interrupt flag all
// belong to it.
void linux_spin_unlock_irqrestore(qlm_spinlock_t *lock, unsigned long flags)
{
    order_released(lock);
    pthread_mutex_unlock(&spin_of(lock)->mu);
    irqs_restore(flags);
}

void linux_spin_lock_irqsave_ts(qlm_spinlock_t *lock, unsigned long *flags, xt_u64 *ts)
{
    linux_spin_lock_irqsave(lock, flags);
    // Read after the lock is won, so the time spent waiting for it is not counted as hold time.
    if (ts) *ts = static_cast<xt_u64>(linux_ktime_get());
}

// ts must be the value the matching lock call gave: a zero would make the whole clock reading
// count as the hold.
void linux_spin_unlock_irqrestore_ts(qlm_spinlock_t *lock, unsigned long flags, xt_u64 ts)
{
    xt_u64 now = static_cast<xt_u64>(linux_ktime_get());
    xt_u64 held = now > ts ? now - ts : 0;
    std::atomic<xt_u64> &mx = spin_of(lock)->max_hold_ns;
    xt_u64 cur = mx.load();
    while (held > cur && !mx.compare_exchange_weak(cur, held)) {
    }
    linux_spin_unlock_irqrestore(lock, flags);
}

xt_u64 linux_spin_lock_max_hold_ns(const qlm_spinlock_t *lock) { return spin_of(lock)->max_hold_ns.load(); }

void qlm_spin_lock(qlm_spinlock_t *lock, unsigned long *flags) { linux_spin_lock_irqsave(lock, flags); }
void qlm_spin_unlock(qlm_spinlock_t *lock, unsigned long flags) { linux_spin_unlock_irqrestore(lock, flags); }

// --- reader-writer locks ----------------------------------------------------------

void linux_rwlock_init(qlm_rwlock_t *lock) { std::memset(lock, 0, sizeof *lock); }

// A thread must not take the same lock for reading twice: a writer arriving in between waits for
// the first hold to end, while the second read waits for that writer.
void linux_read_lock_irqsave(qlm_rwlock_t *lock, unsigned long *flags)
{
    const unsigned long saved = irqs_save();
    rw_of(lock)->lock_shared();
    irqs_mark_off(saved, flags);
}

void linux_read_unlock_irqrestore(qlm_rwlock_t *lock, unsigned long flags)
{
    rw_of(lock)->unlock_shared();
    irqs_restore(flags);
}

void linux_write_lock_irqsave(qlm_rwlock_t *lock, unsigned long *flags)
{
    const unsigned long saved = irqs_save();
    rw_of(lock)->lock();
    irqs_mark_off(saved, flags);
}

void linux_write_unlock_irqrestore(qlm_rwlock_t *lock, unsigned long flags)
{
    rw_of(lock)->unlock();
    irqs_restore(flags);
}

// Call it while no thread holds a watched lock, since places already on the held lists are not
// cleared here.
void qlm_os_watch_lock_order(const void *first, size_t stride, size_t n)
{
    // Matching is switched off before the other fields change. A null or zero argument then leaves
    // it off, with the old fault count still readable.
    g_order_first.store(0, std::memory_order_release);
    if (!first || !stride || !n) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(first);
    g_order_faults.store(0, std::memory_order_relaxed);
    g_order_stride.store(stride, std::memory_order_relaxed);
    g_order_end.store(a + stride * n, std::memory_order_relaxed);
    // Stored last, which makes the new end and stride visible together with it. A start of 1000
    // with stride 64 and 4 locks ends at 1256.
    g_order_first.store(a, std::memory_order_release);
}

xt_u64 qlm_os_lock_order_faults(void) { return g_order_faults.load(std::memory_order_relaxed); }

// --- mutexes ---------------------------------------------------------------------

void __linux_mutex_init(qlm_mutex_t *m)
{
    std::memset(m, 0, sizeof *m);
    pthread_mutex_init(mutex_of(m), nullptr);
}
void linux_mutex_lock(qlm_mutex_t *m) { pthread_mutex_lock(mutex_of(m)); }
// Turns the pthread convention round: 1 means the lock was taken, 0 that it was not.
int linux_mutex_trylock(qlm_mutex_t *m) { return pthread_mutex_trylock(mutex_of(m)) == 0 ? 1 : 0; }
void linux_mutex_unlock(qlm_mutex_t *m) { pthread_mutex_unlock(mutex_of(m)); }
void linux_mutex_destroy(qlm_mutex_t *m)
{
    pthread_mutex_destroy(mutex_of(m));
    // Leaves all-zero storage, which is a valid unlocked mutex again.
    std::memset(m, 0, sizeof *m);
}

// --- blocking hook ---------------------------------------------------------------

namespace {
thread_local qlm_os_block_hook t_block_hook = nullptr;
thread_local void *t_block_arg = nullptr;

// Called with no completion or queue mutex held, so the hook may itself complete or wake the
// object about to be waited on.
void before_block()
{
    if (t_block_hook) t_block_hook(t_block_arg);
}
}  // namespace

void qlm_os_set_block_hook(qlm_os_block_hook fn, void *arg)
{
    t_block_hook = fn;
    t_block_arg = fn ? arg : nullptr;
}

// --- completions -----------------------------------------------------------------

void linux_init_completion(qlm_completion_t *c)
{
    std::memset(c, 0, sizeof *c);
    os_completion *oc = completion_of(c);
    pthread_mutex_init(&oc->mu, nullptr);
    pthread_cond_init(&oc->cv, nullptr);
}

// Resets only the count, also after a complete-all; mutex and condition variable stay as they are,
// so threads using them are not disturbed.
void linux_reinit_completion(qlm_completion_t *c)
{
    os_completion *oc = completion_of(c);
    pthread_mutex_lock(&oc->mu);
    oc->done = 0;
    pthread_mutex_unlock(&oc->mu);
}

void linux_complete(qlm_completion_t *c)
{
    os_completion *oc = completion_of(c);
    pthread_mutex_lock(&oc->mu);
    // UINT_MAX is the lasting mark of complete-all; adding one would wrap it to 0 and undo it.
    if (oc->done != UINT_MAX) oc->done++;
    // Wakes every waiter, but a single completion lets one through; the others find the count at 0
    // again and go back to sleep.
    pthread_cond_broadcast(&oc->cv);
    pthread_mutex_unlock(&oc->mu);
}

void linux_complete_all(qlm_completion_t *c)
{
    os_completion *oc = completion_of(c);
    pthread_mutex_lock(&oc->mu);
    oc->done = UINT_MAX;
    pthread_cond_broadcast(&oc->cv);
    pthread_mutex_unlock(&oc->mu);
}

static unsigned long completion_wait(qlm_completion_t *c, xt_64 deadline_ns)
{
    os_completion *oc = completion_of(c);
    before_block();
    os_clock_sleep asleep(deadline_ns);
    pthread_mutex_lock(&oc->mu);
    while (oc->done == 0 && os_now_ns() < deadline_ns) os_cond_wait_until(&oc->cv, &oc->mu, deadline_ns);
    unsigned long answer = 0;
    // Tested apart from the deadline, so a completion that arrives just as time runs out still
    // counts. With a count of 2, this waiter leaves 1 for the next.
    if (oc->done) {
        if (oc->done != UINT_MAX) oc->done--;
        answer = os_ticks_left(deadline_ns);
    }
    pthread_mutex_unlock(&oc->mu);
    return answer;
}

void linux_wait_for_completion(qlm_completion_t *c) { (void)completion_wait(c, QLM_OS_FOREVER_NS); }

unsigned long linux_wait_for_completion_timeout(qlm_completion_t *c, unsigned long ticks)
{
    // The deadline is fixed once, so early wake-ups do not lengthen the wait.
    return completion_wait(c, os_deadline_after_ticks(ticks));
}

int linux_try_wait_for_completion(qlm_completion_t *c)
{
    os_completion *oc = completion_of(c);
    pthread_mutex_lock(&oc->mu);
    int got = oc->done != 0;
    if (got && oc->done != UINT_MAX) oc->done--;
    pthread_mutex_unlock(&oc->mu);
    return got;
}

// Only looks and takes no completion; the answer may be out of date as soon as the mutex is
// released.
int linux_completion_done(qlm_completion_t *c)
{
    os_completion *oc = completion_of(c);
    pthread_mutex_lock(&oc->mu);
    int d = oc->done != 0;
    pthread_mutex_unlock(&oc->mu);
    return d;
}

// No thread may still be waiting on or completing the object.
void linux_destroy_completion(qlm_completion_t *c)
{
    os_completion *oc = completion_of(c);
    pthread_cond_destroy(&oc->cv);
    pthread_mutex_destroy(&oc->mu);
    std::memset(c, 0, sizeof *c);
}

// --- wait queues -----------------------------------------------------------------

void linux_init_waitqueue_head(qlm_wait_queue_head_t *wq)
{
    std::memset(wq, 0, sizeof *wq);
    os_waitq *q = os_waitq_of(wq);
    pthread_mutex_init(&q->mu, nullptr);
    pthread_cond_init(&q->cv, nullptr);
}

// Bumping the generation under the mutex reaches waiters that are between their condition check
// and their sleep; the broadcast reaches those already asleep.
void os_waitq_wake(os_waitq *q)
{
    pthread_mutex_lock(&q->mu);
    q->gen++;
    pthread_cond_broadcast(&q->cv);
    pthread_mutex_unlock(&q->mu);
}

void linux_wake_up_interruptible(qlm_wait_queue_head_t *wq)
{
    if (wq) os_waitq_wake(os_waitq_of(wq));
}
void linux_wake_up(qlm_wait_queue_head_t *wq) { linux_wake_up_interruptible(wq); }

void linux_destroy_waitqueue_head(qlm_wait_queue_head_t *wq)
{
    os_waitq *q = os_waitq_of(wq);
    pthread_cond_destroy(&q->cv);
    pthread_mutex_destroy(&q->mu);
    std::memset(wq, 0, sizeof *wq);
}

// The condition is evaluated without the queue's lock (it may take the
// caller's own locks); the generation read before it closes the window in
// which a wake-up could be missed.
static bool wait_event(qlm_wait_queue_head_t *wq, qlm_wait_cond_fn cond, void *arg, xt_64 deadline_ns)
{
    os_waitq *q = os_waitq_of(wq);
    struct qlm_task *self = os_current_task();
    // Lets linux_kthread_stop find and wake this queue. A stop does not end the wait by itself:
    // the condition has to test for it.
    os_task_set_waiting(self, q);
    os_clock_sleep asleep(deadline_ns);
    bool met = false;
    for (;;) {
        pthread_mutex_lock(&q->mu);
        // If 7 is read here and a waker makes it 8 after the condition failed, the sleep loop
        // below sees the difference and does not sleep.
        xt_u64 gen = q->gen;
        pthread_mutex_unlock(&q->mu);
        // Checked before the deadline, so the condition gets one evaluation with a zero timeout
        // and a last one after time has run out.
        if (cond(arg)) {
            met = true;
            break;
        }
        if (os_now_ns() >= deadline_ns) break;
        before_block();
        pthread_mutex_lock(&q->mu);
        while (q->gen == gen && os_now_ns() < deadline_ns) {
            os_cond_wait_until(&q->cv, &q->mu, deadline_ns);
            if (qlm_os_clock_is_virtual()) break;  // re-check the condition every slice
        }
        pthread_mutex_unlock(&q->mu);
    }
    // Must come before returning, as the caller may then destroy the queue.
    os_task_set_waiting(self, nullptr);
    return met;
}

// Returns 0 for valid arguments only after the condition held; there is no result for an
// interrupted wait.
int qlm_thread_wait_event_interruptible(qlm_wait_queue_head_t *wq, qlm_wait_cond_fn cond, void *arg)
{
    if (!wq || !cond) return -EINVAL;
    wait_event(wq, cond, arg, QLM_OS_FOREVER_NS);
    return 0;
}

int qlm_thread_wait_event_timeout_us(qlm_wait_queue_head_t *wq, qlm_wait_cond_fn cond, void *arg, xt_u64 us)
{
    if (!wq || !cond) return 0;
    if (cond(arg)) return 1;
    // A virtual clock that sleeps move is moved by this wait as by a sleep:
    // nothing else would make the time pass.
    if (os_sleeps_advance()) {
        // Sleeps the full time even if the condition comes true meanwhile, then checks it once.
        qlm_usleep(us);
        return cond(arg) ? 1 : 0;
    }
    const xt_64 now = os_now_ns();
    // Both steps saturate instead of overflowing. At 5000000 ns, a wait of 250 us spans 250000 and
    // ends at 5250000.
    const xt_64 span = us > static_cast<xt_u64>(INT64_MAX / 1000) ? INT64_MAX : static_cast<xt_64>(us) * 1000;
    const xt_64 deadline = span > INT64_MAX - now ? QLM_OS_FOREVER_NS : now + span;
    return wait_event(wq, cond, arg, deadline) ? 1 : 0;
}

long qlm_thread_wait_event_timeout(qlm_wait_queue_head_t *wq, qlm_wait_cond_fn cond, void *arg, long ticks)
{
    if (!wq || !cond) return 0;
    // A negative tick count is treated as 0, which still evaluates the condition once.
    xt_64 deadline = os_deadline_after_ticks(ticks < 0 ? 0 : static_cast<unsigned long>(ticks));
    if (!wait_event(wq, cond, arg, deadline)) return 0;
    return static_cast<long>(os_ticks_left(deadline));
}
