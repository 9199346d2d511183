// Threads: creation with a name, stop requests and joins, ending the calling
// thread, placement (affinity applied; nice and real-time recorded) and the
// CPU topology the libraries see.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "os_internal.h"
#include "qlm_linux_funcs.h"

// Runs driver threads as pthreads, each described by a task that its own thread finds through a
// thread-local pointer. Creation registers the task, starts the thread and waits until it reports
// itself; the thread then runs its body, or is held first, and records its result.
// linux_kthread_stop raises the stop flag, wakes the thread wherever it waits, joins it and frees
// the task, so a created task lives until it is stopped. Host threads get a task of their own on
// first use. Placement calls end in one affinity routine, while nice and real-time are only
// stored.
struct qlm_task {
    pthread_t th{};
    // Written by the thread itself before it sets started, so it is valid once qlm_thread_create
    // returns.
    int tid = 0;
    bool created = false;  // false: a host thread adopted on first use
    char name[32] = {};
    qlm_thread_fn fn = nullptr;
    void *arg = nullptr;
    // Atomic because the running body polls it without taking mu.
    std::atomic<bool> stop{false};
    // Guards started, held, exited, result and waiting_on.
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool started = false;
    bool held = false;  // waits before its body until released or stopped
    bool exited = false;
    int result = 0;
    // The queue the task is inside wait_event on, null outside one; a stop request wakes it.
    os_waitq *waiting_on = nullptr;
    std::atomic<int> nice{0};
    std::atomic<bool> realtime{false};
    // Deadline of the wait of the virtual clock the task is inside
    // (os_clock_sleep), QLM_OS_NO_CLOCK_SLEEP outside one.
    std::atomic<xt_64> clock_deadline{QLM_OS_NO_CLOCK_SLEEP};
};

namespace {

// Null on a host thread until os_current_task adopts it; code that reads it directly adopts
// nothing.
thread_local qlm_task *t_current = nullptr;
// Adopted tasks die with their host thread.
thread_local std::unique_ptr<qlm_task> t_adopted;

// Every created task not yet stopped; keeps them reachable and lets a stop
// refuse a handle it does not know.
std::mutex g_tasks_mu;
std::set<qlm_task *> g_tasks;

std::atomic<bool> g_cpu_pinning{false};

// Name prefix of the threads held at creation; empty holds none.
std::mutex g_hold_mu;
std::string g_hold_prefix;

bool hold_at_creation(const char *name)
{
    std::lock_guard<std::mutex> g(g_hold_mu);
    // Matches only the start of the name: the prefix "io" holds "io_worker" but not "aio".
    return !g_hold_prefix.empty() && std::strncmp(name, g_hold_prefix.c_str(), g_hold_prefix.size()) == 0;
}

int host_tid() { return static_cast<int>(syscall(SYS_gettid)); }

void mark_exited(qlm_task *t, int result)
{
    pthread_mutex_lock(&t->mu);
    t->result = result;
    t->exited = true;
    pthread_cond_broadcast(&t->cv);
    pthread_mutex_unlock(&t->mu);
}

void *trampoline(void *p)
{
    qlm_task *t = static_cast<qlm_task *>(p);
    // Set before the body runs, so that os_current_task finds this task instead of adopting the
    // thread as a host thread.
    t_current = t;
    // Host thread names hold 15 characters.
    char short_name[16];
    // A longer name would be refused by the host call, so it is cut; the task keeps its longer
    // form for linux_get_task_name.
    std::memcpy(short_name, t->name, 15);
    short_name[15] = '\0';
    pthread_setname_np(pthread_self(), short_name);
    pthread_mutex_lock(&t->mu);
    t->tid = host_tid();
    t->started = true;
    // Sent before any hold, so the creator returns even when the body is still held back.
    pthread_cond_broadcast(&t->cv);
    while (t->held && !t->stop.load()) pthread_cond_wait(&t->cv, &t->mu);
    // Depends on held, not on stop: a thread both released and stopped still runs its body, which
    // has to notice the stop itself.
    const bool run = !t->held;
    pthread_mutex_unlock(&t->mu);
    // Stopped before it was released: the body never runs.
    int r = run ? t->fn(t->arg) : -EINTR;
    mark_exited(t, r);
    return nullptr;
}

// Compares the pointer only and never reads through it, so an unknown handle can be asked about.
bool known_task(qlm_task *t)
{
    std::lock_guard<std::mutex> g(g_tasks_mu);
    return g_tasks.count(t) != 0;
}

unsigned int possible_cpus()
{
    // Computed once and kept between 1 and QLM_MAX_CPUS; being at least 1 it can serve as a
    // divisor in qlm_get_cpuid.
    static const unsigned int n = [] {
        long c = sysconf(_SC_NPROCESSORS_CONF);
        if (c < 1) c = 1;
        if (c > QLM_MAX_CPUS) c = QLM_MAX_CPUS;
        return static_cast<unsigned int>(c);
    }();
    return n;
}

int apply_affinity(qlm_task *t, const qlm_cpumask_t *mask)
{
    if (!mask) return -EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    for (unsigned int c = 0; c < possible_cpus(); c++) {
        // CPU 70 is bit 6 of word 1. Bits at or above the possible CPU count are ignored.
        if (mask->bits[c / 64] & (1ULL << (c % 64))) {
            CPU_SET(c, &set);
            any = true;
        }
    }
    // A mask that names no possible CPU is refused before the kernel is asked.
    if (!any) return -EINVAL;
    // Thread id 0 makes the kernel act on the calling thread.
    int tid = t ? t->tid : 0;
    // An adopted host thread can be placed only from that thread itself.
    if (t && !t->created && t != os_current_task()) return -EINVAL;
    return sched_setaffinity(tid, sizeof set, &set) == 0 ? 0 : -errno;
}

}  // namespace

// --- internals -------------------------------------------------------------------

struct qlm_task *os_current_task(void)
{
    if (t_current) return t_current;
    t_adopted = std::make_unique<qlm_task>();
    t_adopted->tid = host_tid();
    t_adopted->th = pthread_self();
    // An adopted thread is already running, so nobody has to wait for its start.
    t_adopted->started = true;
    pthread_getname_np(pthread_self(), t_adopted->name, sizeof t_adopted->name);
    t_current = t_adopted.get();
    return t_current;
}

void os_task_set_waiting(struct qlm_task *t, os_waitq *q)
{
    // Holding mu here makes a thread leaving its wait queue stay until a stop request that is just
    // waking that queue has finished with it.
    pthread_mutex_lock(&t->mu);
    t->waiting_on = q;
    pthread_mutex_unlock(&t->mu);
}

bool os_task_stop_requested(struct qlm_task *t) { return t && t->stop.load(); }

void os_task_note_clock_sleep(struct qlm_task *t, xt_64 deadline_ns) { t->clock_deadline.store(deadline_ns); }

bool qlm_os_task_clock_asleep(const struct qlm_task *t)
{
    if (!t) return false;
    const xt_64 d = t->clock_deadline.load();
    // A task whose deadline has passed counts as awake even if it has not yet left the wait.
    return d != QLM_OS_NO_CLOCK_SLEEP && os_now_ns() < d;
}

bool os_current_is_created_task(void) { return t_current && t_current->created; }

// Needs a current task. The result is recorded first because pthread_exit never returns to the
// trampoline, which does it for a body that returns.
void os_task_exit_current(int result)
{
    mark_exited(t_current, result);
    pthread_exit(nullptr);
}

// --- creation and stop -----------------------------------------------------------

struct qlm_task *qlm_thread_create(struct qlm_task **slot, qlm_thread_fn fn, void *arg, const char *name)
{
    if (slot) *slot = nullptr;
    if (!fn) return nullptr;
    qlm_task *t = new qlm_task;
    t->created = true;
    t->fn = fn;
    t->arg = arg;
    // Cuts the name to 31 characters and a terminator.
    std::snprintf(t->name, sizeof t->name, "%s", name ? name : "qlm_thread");
    t->held = hold_at_creation(t->name);
    {
        std::lock_guard<std::mutex> g(g_tasks_mu);
        // Registered before the thread exists, so that the body's own handle is already known when
        // it starts.
        g_tasks.insert(t);
    }
    // The handle is in the caller's record before the body can look for it.
    if (slot) *slot = t;
    if (pthread_create(&t->th, nullptr, trampoline, t) != 0) {
        // Failure takes back both the caller's handle and the registration before the task is
        // freed.
        if (slot) *slot = nullptr;
        std::lock_guard<std::mutex> g(g_tasks_mu);
        g_tasks.erase(t);
        delete t;
        return nullptr;
    }
    pthread_mutex_lock(&t->mu);
    while (!t->started) pthread_cond_wait(&t->cv, &t->mu);
    pthread_mutex_unlock(&t->mu);
    // The body may already have finished, but the task stays valid until linux_kthread_stop frees
    // it.
    return t;
}

struct qlm_task *qlm_thread_create_on_node(struct qlm_task **slot, qlm_thread_fn fn, void *arg, int node,
                                           const char *name)
{
    // One memory node on this host: every node is node 0.
    (void)node;
    return qlm_thread_create(slot, fn, arg, name);
}

int linux_kthread_stop(struct qlm_task *t)
{
    // A second stop after the first has returned also ends here, since the handle was removed from
    // the set.
    if (!t || !known_task(t)) return -EINVAL;
    // A thread joining itself would never return.
    if (t == t_current) return -EDEADLK;
    // Stored before mu is taken: a held thread either sees the flag in its test or is already
    // asleep and gets the broadcast.
    t->stop.store(true);
    pthread_mutex_lock(&t->mu);
    pthread_cond_broadcast(&t->cv);  // a held thread ends at once
    // Takes the queue's mutex while holding the task's, so no code may lock a task's mu while
    // holding a queue's.
    if (t->waiting_on) os_waitq_wake(t->waiting_on);
    pthread_mutex_unlock(&t->mu);
    os_clock_kick();
    // Waits as long as the body runs; a body that never checks for a stop keeps the caller here.
    pthread_join(t->th, nullptr);
    // Needs no lock: after the join nothing writes the result any more.
    int r = t->result;
    {
        std::lock_guard<std::mutex> g(g_tasks_mu);
        g_tasks.erase(t);
    }
    delete t;
    return r;
}

int linux_kthread_should_stop(void) { return t_current && t_current->stop.load() ? 1 : 0; }

struct qlm_task *linux_get_current(void) { return os_current_task(); }

int linux_get_thread_pid(struct qlm_task *t) { return t ? t->tid : os_current_task()->tid; }

namespace {
// The process id, asked of the kernel once per process (every bio asks for
// it); a forked child asks again.
std::atomic<int> g_pid{0};
// Runs in a forked child, which would otherwise inherit the parent's cached id.
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
}  // namespace

int linux_get_single_job_pid(void)
{
    // The static makes the fork handler register once, however many threads call this.
    static const bool hooked = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    (void)hooked;
    int pid = g_pid.load(std::memory_order_relaxed);
    if (!pid) {
        pid = static_cast<int>(getpid());
        // Threads racing here store the same value, so relaxed order is enough.
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The string lives inside the task and is gone once the task is freed.
const char *linux_get_task_name(struct qlm_task *t) { return (t ? t : os_current_task())->name; }

void qlmvdriver_do_exit(int pid)
{
    (void)pid;  // always the calling thread
    if (!os_current_is_created_task())
        os_fatal(QLM_OS_FATAL_BAD_EXIT, QLM_NO_DRIVE, "qlmvdriver_do_exit called outside a driver thread");
    os_task_exit_current(0);
}

// --- held threads ----------------------------------------------------------------

void qlm_os_hold_threads(const char *name_prefix)
{
    std::lock_guard<std::mutex> g(g_hold_mu);
    // Affects only threads created from now on; a null prefix holds none.
    g_hold_prefix = name_prefix ? name_prefix : "";
}

void qlm_os_release_held_threads(void)
{
    {
        std::lock_guard<std::mutex> g(g_hold_mu);
        // Cleared first, so that names checked from here on are no longer held.
        g_hold_prefix.clear();
    }
    std::lock_guard<std::mutex> g(g_tasks_mu);
    for (qlm_task *t : g_tasks) {
        // A task's mu is taken inside g_tasks_mu here; taking them the other way round elsewhere
        // could deadlock.
        pthread_mutex_lock(&t->mu);
        if (t->held) {
            t->held = false;
            pthread_cond_broadcast(&t->cv);
        }
        pthread_mutex_unlock(&t->mu);
    }
}

// --- placement -------------------------------------------------------------------

int qlm_set_realtime_thread(struct qlm_task *t)
{
    if (!t) return -EINVAL;
    t->realtime.store(true);
    return 0;
}

int qlm_set_user_nice(struct qlm_task *t, int nice)
{
    if (!t || nice < -20 || nice > 19) return -EINVAL;
    t->nice.store(nice);
    return 0;
}

int qlm_task_nice(struct qlm_task *t) { return (t ? t : os_current_task())->nice.load(); }
int qlm_task_is_realtime(struct qlm_task *t) { return (t ? t : os_current_task())->realtime.load() ? 1 : 0; }

int linux_set_cpus_allowed_ptr(struct qlm_task *t, const qlm_cpumask_t *mask) { return apply_affinity(t, mask); }
int qlm_set_thd_cpu_group_mask(struct qlm_task *t, const qlm_cpumask_t *mask) { return apply_affinity(t, mask); }

int qlm_bind_thread_to_cpu(struct qlm_task *t, int cpu)
{
    if (cpu < 0 || static_cast<unsigned int>(cpu) >= possible_cpus()) return -EINVAL;
    qlm_cpumask_t m = {};
    // CPU 70 sets bit 6 of word 1; the range check above keeps the index valid.
    m.bits[cpu / 64] = 1ULL << (cpu % 64);
    return apply_affinity(t, &m);
}

int qlm_set_cpus_node(struct qlm_task *t, int node)
{
    if (node != 0) return -EINVAL;
    return apply_affinity(t, linux_cpu_online_mask());
}

int qlm_cpu_pin_enable(void) { return g_cpu_pinning.load() ? 1 : 0; }
void qlm_os_set_cpu_pinning(bool on) { g_cpu_pinning.store(on); }

// --- topology --------------------------------------------------------------------

unsigned int qlm_nr_cpu_ids(void) { return possible_cpus(); }

const qlm_cpumask_t *linux_cpu_online_mask(void)
{
    // Built once from the online count by setting the lowest bits, so 6 online CPUs give 0x3f;
    // CPUs that come or go later are not seen.
    static const qlm_cpumask_t mask = [] {
        qlm_cpumask_t m = {};
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        unsigned int n = online < 1 ? 1 : static_cast<unsigned int>(online);
        if (n > possible_cpus()) n = possible_cpus();
        for (unsigned int c = 0; c < n; c++) m.bits[c / 64] |= 1ULL << (c % 64);
        return m;
    }();
    return &mask;
}

unsigned int linux_num_online_cpus(void)
{
    const qlm_cpumask_t *m = linux_cpu_online_mask();
    unsigned int n = 0;
    for (xt_u64 w : m->bits) n += static_cast<unsigned int>(__builtin_popcountll(w));
    return n;
}

// Start with -1 and feed each result back until it equals the possible CPU count. With CPUs 1 and
// 3 set out of 4, the walk gives 1, 3, 4.
int qlm_cpumask_next(int cpu, const qlm_cpumask_t *mask)
{
    int nr = static_cast<int>(possible_cpus());
    if (!mask) return nr;
    for (int c = cpu < -1 ? 0 : cpu + 1; c < nr; c++)
        if (mask->bits[c / 64] & (1ULL << (c % 64))) return c;
    return nr;
}

int linux_cpu_to_node(int cpu)
{
    (void)cpu;
    return 0;
}

int qlm_get_cpuid(void)
{
    int c = sched_getcpu();
    if (c < 0) return 0;
    // The host's number can exceed the capped CPU count, so it is folded into range.
    return c % static_cast<int>(possible_cpus());
}

int linux_get_cpu_brand(void)
{
#if defined(__x86_64__) || defined(__i386__)
    // Gives 0 for Intel and 1 for any other x86 processor.
    return __builtin_cpu_is("intel") ? 0 : 1;
#else
    return -1;
#endif
}
