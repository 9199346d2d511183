// Internals shared by the files of the operating-system layer.
#pragma once

#include <pthread.h>

#include <atomic>

#include "osal.h"
#include "os_control.h"

#define QLM_OS_FOREVER_NS INT64_MAX

// Monotonic now of the layer's clock (real or virtual), in ns.
xt_64 os_now_ns(void);
// Deadline `ticks` scheduler ticks from now; huge counts mean never.
xt_64 os_deadline_after_ticks(unsigned long ticks);
// Ticks left until `deadline_ns`, rounded up, at least 1.
unsigned long os_ticks_left(xt_64 deadline_ns);
// One bounded wait of `cv` (with `mu` held) towards `deadline_ns` of the
// layer's clock. It may return early (wake-up, spurious, or a slice of
// virtual time); callers re-check their predicate and the deadline.
void os_cond_wait_until(pthread_cond_t *cv, pthread_mutex_t *mu, xt_64 deadline_ns);
// A thread inside a wait that has taken its deadline, for the whole of the
// wait: in virtual time it counts among the clock's sleepers
// (qlm_os_clock_sleepers) from construction to destruction, across the
// slices and the re-checks between them, so that a test that sees it
// counted may move the clock on; and its task shows the deadline
// (qlm_os_task_clock_asleep).
class os_clock_sleep {
public:
    explicit os_clock_sleep(xt_64 deadline_ns);
    ~os_clock_sleep();
    os_clock_sleep(const os_clock_sleep &) = delete;
    os_clock_sleep &operator=(const os_clock_sleep &) = delete;

private:
    struct qlm_task *task_;   // null: not counted (real time)
};
// Wakes every sleeper of the layer's clock (time moved or a stop request).
void os_clock_kick(void);
// True while a virtual clock is moved by the sleeps themselves.
bool os_sleeps_advance(void);

// Wait queue storage behind qlm_wait_queue_head_t.
struct os_waitq {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    xt_u64 gen;  // bumped by every wake-up under mu
};
os_waitq *os_waitq_of(qlm_wait_queue_head_t *wq);
void os_waitq_wake(os_waitq *q);

// The calling thread's task, adopting a thread the layer did not create.
struct qlm_task *os_current_task(void);
// Records which wait queue the calling task sleeps on, so a stop request can
// wake it (null when it stops waiting).
void os_task_set_waiting(struct qlm_task *t, os_waitq *q);
// The deadline of the wait of the virtual clock the task is in, or
// QLM_OS_NO_CLOCK_SLEEP when it is in none.
constexpr xt_64 QLM_OS_NO_CLOCK_SLEEP = -1;
void os_task_note_clock_sleep(struct qlm_task *t, xt_64 deadline_ns);
bool os_task_stop_requested(struct qlm_task *t);
// True when the calling thread was created by qlm_thread_create.
bool os_current_is_created_task(void);
// Ends the calling created task with `result` (does not return).
[[noreturn]] void os_task_exit_current(int result);

// True when this allocation must fail (failure injection).
bool os_alloc_should_fail(void);

// Prints one console line (already formatted, newline added when missing).
void os_console_write(const char *text, size_t len);
// The same; with `terminal` the line also reaches standard error while the
// console goes to a kernel log file (errors, fatal stops).
void os_console_write_at(const char *text, size_t len, bool terminal);
// Prints `message`, then runs the fatal handler; never returns.
[[noreturn]] void os_fatal(qlm_os_fatal_kind kind, xt_u32 drive, const char *message);

// Calling thread's interrupt state.
extern thread_local int os_t_irq_depth;
extern thread_local int os_t_irqs_off;

// 1 and the capability of the ioctl caller the calling thread serves, 0 when
// it serves none (os_mem.cpp).
int qlm_os_user_capable(int *held);
