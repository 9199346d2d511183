// Control of the host side of the operating-system layer, for tests and the
// program that plays the driver. The kernel libraries never include this.
#pragma once

#include <cstddef>
#include <string>

#include "qlm_types.h"

struct qlm_task;

// --- Clock -------------------------------------------------------------------
// Real time is the default. In virtual time, qlm_gettimeus, linux_ktime_get,
// the sleeps and every tick time-out follow a clock that only
// qlm_os_clock_advance_us moves. With `sleeps_advance` a sleep or busy delay
// moves the clock by its own length and returns at once (for code that
// sleeps in the test's own thread); otherwise it waits until another thread
// advances the clock far enough.
void qlm_os_clock_use_real(void);
void qlm_os_clock_use_virtual(xt_u64 start_us, bool sleeps_advance = false);
void qlm_os_clock_advance_us(xt_u64 us);
bool qlm_os_clock_is_virtual(void);
// Moves the clock ahead by `us` at once, in real time too (in virtual time
// it is qlm_os_clock_advance_us): from then on every reading and deadline of
// real time is that much ahead of the host's monotonic clock, as after a host
// that stood still that long. Never taken back (the clock does not go back).
void qlm_os_clock_skip_us(xt_u64 us);
// Threads inside a wait of the virtual clock at this moment, each counted
// from when it has taken its deadline until the wait returns (across the
// slices of real time it waits in and the re-checks between them): a waiter
// counted here has taken its deadline, so advancing now moves it.
int qlm_os_clock_sleepers(void);
// Whether task `t` waits for the virtual clock: it is inside such a wait
// whose deadline the clock has not reached yet (only its event, or moving
// the clock, ends it). False again once the clock has reached the deadline,
// before the thread has even woken.
bool qlm_os_task_clock_asleep(const struct qlm_task *t);

// --- Card pacing -------------------------------------------------------------
// A busy delay of at most QLM_OS_CARD_GAP_MAX_US (real time) that a thread
// asks for right after it submitted a command to the card is a gap the card
// keeps: qlm_udelay records its end and returns, and the driver hands the end
// to the card with the thread's next command (qlm_os_card_gap_take: real
// monotonic ns, 0 for none; taking clears it). The driver tells after each
// submission whether the card took the command (qlm_os_card_submitted); any
// other delay still waits.
constexpr xt_u64 QLM_OS_CARD_GAP_MAX_US = 50;
void qlm_os_card_submitted(bool taken);
xt_64 qlm_os_card_gap_take(void);

// --- Blocking ----------------------------------------------------------------
// A thread may name a function that runs each time it is about to block in a
// completion or event wait (on that thread, before it sleeps; null `fn` ends
// it). A driver whose submitter hands out its own completions uses it to have
// what the card owes that thread handed out by someone else while it sleeps,
// as a task's plugged I/O is sent before it sleeps.
typedef void (*qlm_os_block_hook)(void *arg);
void qlm_os_set_block_hook(qlm_os_block_hook fn, void *arg);

// --- Console -----------------------------------------------------------------
// While capturing, every console line is kept (and also printed when `echo`).
void qlm_os_console_capture(bool on, bool echo = false);
// Everything captured since the last take; clears it.
std::string qlm_os_console_take(void);
// Runs `fn(arg)` once, on the thread that prints it, after the first console
// line holding `marker` (no lock of the console held: `fn` may block or end
// the thread). A null `fn` or `marker` takes a hook not yet run back.
void qlm_os_console_on_line(const char *marker, void (*fn)(void *), void *arg);
// Sends the console to the kernel log file `path` (created 0600 when
// missing, appended to, a symbolic link refused) in place of standard error:
// each line is stamped "[seconds.micro] " with the layer's clock. Errors
// (printer lines of level 0 or with an error code) and fatal stops still
// reach standard error; with `echo` every line does. Null goes back to
// standard error. 0 or a negative errno. A thread of the layer writes the
// lines to the file shortly after they are printed, in order; a change of
// file, a fatal stop and the end of the process (exit or quick_exit) write
// what is left first.
int qlm_os_console_to_file(const char *path, bool echo = false);
// The size at which the kernel log file is rotated: renamed to PATH.1 (the
// one before is dropped) and begun again. Default and 0: 64 MiB.
void qlm_os_console_file_cap(xt_u64 bytes);

// --- Fatal stops -------------------------------------------------------------
enum qlm_os_fatal_kind { QLM_OS_FATAL_BUG = 0, QLM_OS_FATAL_PANIC = 1, QLM_OS_FATAL_BAD_EXIT = 2 };
// Called on BUG and panic with the message already printed. The default
// aborts the process. A handler that returns ends the calling thread when it
// is one created through qlm_thread_create, and aborts otherwise; a test may
// also throw from it to unwind its own thread.
typedef void (*qlm_os_fatal_handler)(qlm_os_fatal_kind kind, xt_u32 drive, const char *message);
// Installs `h` (null = the default) and answers the previous handler.
qlm_os_fatal_handler qlm_os_set_fatal_handler(qlm_os_fatal_handler h);

// --- Host log files ----------------------------------------------------------
// Directory for the numbered host log files; created 0700 when missing. A
// path that is not a directory, is a symbolic link or cannot be written is
// refused. Closes any open log file. 0 or a negative errno.
int qlm_os_set_log_dir(const char *path);
// File name (inside the log directory) of log type `type`; null when the
// type is out of range.
const char *qlm_os_log_file_name(int type);

// --- Memory ------------------------------------------------------------------
// After `skip` more successful allocations, the next `count` allocations of
// every allocation service answer null. With `this_thread_only` only
// allocations of the calling thread count and fail.
void qlm_os_inject_alloc_failure(xt_u32 skip, xt_u32 count, bool this_thread_only = false);
void qlm_os_clear_alloc_failure(void);
// Free memory that qlm_get_freeram reports; 0 = the host's.
void qlm_os_set_freeram(xt_u64 bytes);

// --- Lock order --------------------------------------------------------------
// Watches one array of spin locks (`n` locks, `stride` bytes apart from
// `first`) that every thread must take in ascending order: taking one of them
// while the same thread holds one at the same or a higher place counts as an
// order fault and prints both places. ThreadSanitizer's deadlock detector
// cannot follow a thread that holds more than 64 locks at once, as a wide
// request on the coherency table does; this check has no such limit. Null
// `first` ends the watch. The count of faults since the watch began:
void qlm_os_watch_lock_order(const void *first, size_t stride, size_t n);
xt_u64 qlm_os_lock_order_faults(void);

// --- Context -----------------------------------------------------------------
// The completion path brackets its delivery with these, so that code running
// inside sees linux_irq_count() and linux_irqs_disabled() non-zero.
void qlm_os_irq_enter(void);
void qlm_os_irq_exit(void);

// --- Held threads ------------------------------------------------------------
// Threads created while a prefix is set, whose name starts with it, wait
// before their body runs, as a created but not yet woken kernel thread does.
// A stop request on a held thread ends it without running its body (the stop
// answers -EINTR). Setting a prefix replaces the previous one; null or ""
// holds nothing new.
void qlm_os_hold_threads(const char *name_prefix);
// Clears the prefix and lets every held thread run its body.
void qlm_os_release_held_threads(void);

// --- Privilege ---------------------------------------------------------------
// What qlm_capable answers for every capability: 1 held, 0 not held, -1 (the
// default) the process's own (held when it runs as root).
void qlm_os_set_capable(int held);

// --- The caller of an ioctl ---------------------------------------------------
// A driver serving an ioctl for another process (the FUSE export) names its
// caller for the calling thread: the user copies of the libraries then read
// and write that process's memory (the ioctl's record from the server's copy
// of it, every other address in the caller itself), and qlm_capable answers
// the caller's CAP_SYS_ADMIN. Null ends it.
typedef struct qlm_os_user_ctx {
    int pid;                 // the calling thread
    unsigned long arg;       // the caller's address of the ioctl's record
    void *rec;               // the server's copy of the record (in and out)
    unsigned long rec_len;
    int cap_sys_admin;       // 1 when the caller holds CAP_SYS_ADMIN
    // The caller's memory, opened while its request waits for the answer
    // (qlm_os_user_ctx_open): copies outside the record reach the memory of
    // the process that asked, never whatever process its pid names later
    // (one that ended, or a program it executed, gets nothing). -1: none,
    // such copies fail.
    int mem_fd;
} qlm_os_user_ctx;
void qlm_os_set_user_ctx(const qlm_os_user_ctx *ctx);
// Fills `ctx` for a request of thread `pid` (record `arg`, the server's copy
// `rec` of `rec_len` bytes): its CAP_SYS_ADMIN and its memory. Ended with
// qlm_os_user_ctx_close.
void qlm_os_user_ctx_open(qlm_os_user_ctx *ctx, int pid, unsigned long arg, void *rec, unsigned long rec_len);
void qlm_os_user_ctx_close(qlm_os_user_ctx *ctx);
// Whether thread `pid` holds CAP_SYS_ADMIN in its effective set (its
// /proc status); 0 when it cannot be told.
int qlm_os_pid_cap_sys_admin(int pid);

// --- Placement ---------------------------------------------------------------
// What qlm_cpu_pin_enable answers (off by default).
void qlm_os_set_cpu_pinning(bool on);
