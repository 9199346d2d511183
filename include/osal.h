// Operating-system abstraction of the kernel libraries: the kernel wrappers
// (names beginning with linux_), the lock, wait and list types they operate
// on, the atomic helpers and the few kernel library routines the C library
// has no equal for. The libraries reach threads, time and memory only through
// these; the implementation lives in platform/os.
//
// Every type here is safe to use from zero-filled memory: a zeroed lock is an
// unlocked lock, a zeroed completion is not done, a zeroed wait queue has no
// waiters. The init functions exist for the callers that expect them and
// reset an object to exactly that state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qlm_types.h"

// The operating-system tick: 16,384 us (2^14 us, the scheduler's 16-ms tick),
// counted on the layer's monotonic clock from 0, so tick boundaries fall on
// the same grid as the scheduler's own tick counters. Every tick time-out of
// the wrappers counts in these and ends on a tick boundary: n ticks end at
// the n-th boundary from now, as kernel jiffies do. HZ is the number of
// whole ticks in one second (61 ticks = 999,424 us). The host's own headers
// may define a different value for user programs; this one wins.
#define QLM_TICK_US 16384
#ifdef HZ
#undef HZ
#endif
#define HZ 61

// ---------------------------------------------------------------------------
// Atomics. qlm_atomic_t comes from qlm_types.h; all helpers are sequentially
// consistent, as the kernel's value-returning atomics are.
// ---------------------------------------------------------------------------
typedef struct {
    volatile xt_64 counter;
} qlm_atomic64_t;

#define QLM_ATOMIC_INIT(v) {(v)}

static inline xt_32 qlm_atomic_read(const qlm_atomic_t *a) { return __atomic_load_n(&a->counter, __ATOMIC_SEQ_CST); }
static inline void qlm_atomic_set(qlm_atomic_t *a, xt_32 v) { __atomic_store_n(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline xt_32 qlm_atomic_add_return(xt_32 v, qlm_atomic_t *a) { return __atomic_add_fetch(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline xt_32 qlm_atomic_sub_return(xt_32 v, qlm_atomic_t *a) { return __atomic_sub_fetch(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline void qlm_atomic_add(xt_32 v, qlm_atomic_t *a) { (void)qlm_atomic_add_return(v, a); }
static inline void qlm_atomic_sub(xt_32 v, qlm_atomic_t *a) { (void)qlm_atomic_sub_return(v, a); }
static inline void qlm_atomic_inc(qlm_atomic_t *a) { qlm_atomic_add(1, a); }
static inline void qlm_atomic_dec(qlm_atomic_t *a) { qlm_atomic_sub(1, a); }
static inline xt_32 qlm_atomic_inc_return(qlm_atomic_t *a) { return qlm_atomic_add_return(1, a); }
static inline xt_32 qlm_atomic_dec_return(qlm_atomic_t *a) { return qlm_atomic_sub_return(1, a); }
static inline int qlm_atomic_dec_and_test(qlm_atomic_t *a) { return qlm_atomic_dec_return(a) == 0; }
static inline void qlm_atomic_or(xt_32 v, qlm_atomic_t *a) { (void)__atomic_fetch_or(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline void qlm_atomic_and(xt_32 v, qlm_atomic_t *a) { (void)__atomic_fetch_and(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline xt_32 qlm_atomic_xchg(qlm_atomic_t *a, xt_32 v) { return __atomic_exchange_n(&a->counter, v, __ATOMIC_SEQ_CST); }
// Returns the value found; the store happened when it equals `old`.
static inline xt_32 qlm_atomic_cmpxchg(qlm_atomic_t *a, xt_32 old, xt_32 v)
{
    __atomic_compare_exchange_n(&a->counter, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

static inline xt_64 qlm_atomic64_read(const qlm_atomic64_t *a) { return __atomic_load_n(&a->counter, __ATOMIC_SEQ_CST); }
static inline void qlm_atomic64_set(qlm_atomic64_t *a, xt_64 v) { __atomic_store_n(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline xt_64 qlm_atomic64_add_return(xt_64 v, qlm_atomic64_t *a) { return __atomic_add_fetch(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline xt_64 qlm_atomic64_sub_return(xt_64 v, qlm_atomic64_t *a) { return __atomic_sub_fetch(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline void qlm_atomic64_add(xt_64 v, qlm_atomic64_t *a) { (void)qlm_atomic64_add_return(v, a); }
static inline void qlm_atomic64_sub(xt_64 v, qlm_atomic64_t *a) { (void)qlm_atomic64_sub_return(v, a); }
static inline void qlm_atomic64_inc(qlm_atomic64_t *a) { qlm_atomic64_add(1, a); }
static inline void qlm_atomic64_dec(qlm_atomic64_t *a) { qlm_atomic64_sub(1, a); }
static inline xt_64 qlm_atomic64_xchg(qlm_atomic64_t *a, xt_64 v) { return __atomic_exchange_n(&a->counter, v, __ATOMIC_SEQ_CST); }
static inline xt_64 qlm_atomic64_cmpxchg(qlm_atomic64_t *a, xt_64 old, xt_64 v)
{
    __atomic_compare_exchange_n(&a->counter, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

// Plain 32-bit words shared between threads without a lock.
static inline xt_u32 qlm_sync_fetch(volatile xt_u32 *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline void qlm_sync_set_32bit(volatile xt_u32 *p, xt_u32 v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
// Compare-and-exchange of a 32-bit word; returns the value found (stored when
// it equals `old`).
static inline xt_u32 linux_cmpxchg_u32(volatile xt_u32 *p, xt_u32 old, xt_u32 v)
{
    __atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
static inline void qlm_smp_mb(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------------------
// Locks. The storage is opaque so the libraries never see the host's thread
// library; the sizes cover the host's primitives (checked where implemented).
// ---------------------------------------------------------------------------
typedef struct qlm_spinlock {
    alignas(8) unsigned char opaque[48];
} qlm_spinlock_t;

typedef struct qlm_mutex {
    alignas(8) unsigned char opaque[48];
} qlm_mutex_t;

// Spin lock that saves the calling context's interrupt state in *flags and
// marks interrupts off while held; unlock restores the saved state.
void __linux_spin_lock_init(qlm_spinlock_t *lock);
void linux_spin_lock_irqsave(qlm_spinlock_t *lock, unsigned long *flags);
void linux_spin_unlock_irqrestore(qlm_spinlock_t *lock, unsigned long flags);
// Timed forms: *ts receives the acquisition time (ns of the monotonic clock)
// beside the flags; the unlock takes both back and accounts the hold time.
void linux_spin_lock_irqsave_ts(qlm_spinlock_t *lock, unsigned long *flags, xt_u64 *ts);
void linux_spin_unlock_irqrestore_ts(qlm_spinlock_t *lock, unsigned long flags, xt_u64 ts);
// The driver's own spin lock calls: the same lock, interrupt state saved.
void qlm_spin_lock(qlm_spinlock_t *lock, unsigned long *flags);
void qlm_spin_unlock(qlm_spinlock_t *lock, unsigned long flags);
// Longest hold (ns) seen by the timed unlock of this lock since its init.
xt_u64 linux_spin_lock_max_hold_ns(const qlm_spinlock_t *lock);

// Reader-writer lock: shared (read) holders run side by side, a write
// holder is alone; a waiting writer bars new readers, so readers never starve
// it. Waiters spin a little before they sleep. All-zero storage is an
// unlocked lock. Both forms save and mark the interrupt state as the spin
// lock does. Not recursive: a holder never takes it again.
typedef struct qlm_rwlock {
    alignas(8) unsigned char opaque[8];
} qlm_rwlock_t;

void linux_rwlock_init(qlm_rwlock_t *lock);
void linux_read_lock_irqsave(qlm_rwlock_t *lock, unsigned long *flags);
void linux_read_unlock_irqrestore(qlm_rwlock_t *lock, unsigned long flags);
void linux_write_lock_irqsave(qlm_rwlock_t *lock, unsigned long *flags);
void linux_write_unlock_irqrestore(qlm_rwlock_t *lock, unsigned long flags);

void __linux_mutex_init(qlm_mutex_t *m);
void linux_mutex_lock(qlm_mutex_t *m);
// 1 when taken, 0 when held elsewhere (kernel meaning).
int linux_mutex_trylock(qlm_mutex_t *m);
void linux_mutex_unlock(qlm_mutex_t *m);
void linux_mutex_destroy(qlm_mutex_t *m);

// ---------------------------------------------------------------------------
// Doubly linked list heads (intrusive, circular; an empty head points to
// itself).
// ---------------------------------------------------------------------------
typedef struct qlm_list_head {
    struct qlm_list_head *next, *prev;
} qlm_list_head;

static inline void QLM_INIT_LIST_HEAD(qlm_list_head *h) { h->next = h; h->prev = h; }
static inline int qlm_list_empty(const qlm_list_head *h) { return h->next == h; }
static inline void qlm_list_insert_(qlm_list_head *n, qlm_list_head *prev, qlm_list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
static inline void qlm_list_add(qlm_list_head *n, qlm_list_head *h) { qlm_list_insert_(n, h, h->next); }
static inline void qlm_list_add_tail(qlm_list_head *n, qlm_list_head *h) { qlm_list_insert_(n, h->prev, h); }
// Unlinks and leaves the node pointing to itself, so a second del is harmless.
static inline void qlm_list_del_init(qlm_list_head *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    QLM_INIT_LIST_HEAD(n);
}
static inline void qlm_list_del(qlm_list_head *n) { qlm_list_del_init(n); }
#define qlm_list_entry(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))
#define qlm_list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
#define qlm_list_for_each_safe(pos, n, head) \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)

// ---------------------------------------------------------------------------
// Completions and wait queues.
// ---------------------------------------------------------------------------
typedef struct qlm_completion {
    alignas(8) unsigned char opaque[112];
} qlm_completion_t;

typedef struct qlm_wait_queue_head {
    alignas(8) unsigned char opaque[112];
} qlm_wait_queue_head_t;

void linux_init_completion(qlm_completion_t *c);
void linux_reinit_completion(qlm_completion_t *c);
void linux_complete(qlm_completion_t *c);
void linux_complete_all(qlm_completion_t *c);
void linux_wait_for_completion(qlm_completion_t *c);
// 0 on time-out, otherwise the ticks left (at least 1) once completed.
unsigned long linux_wait_for_completion_timeout(qlm_completion_t *c, unsigned long ticks);
// 1 and one completion consumed when done, 0 when not.
int linux_try_wait_for_completion(qlm_completion_t *c);
int linux_completion_done(qlm_completion_t *c);
// Only for a completion no thread waits on any more.
void linux_destroy_completion(qlm_completion_t *c);

void linux_init_waitqueue_head(qlm_wait_queue_head_t *wq);
void linux_wake_up_interruptible(qlm_wait_queue_head_t *wq);
void linux_wake_up(qlm_wait_queue_head_t *wq);
void linux_destroy_waitqueue_head(qlm_wait_queue_head_t *wq);

// ---------------------------------------------------------------------------
// Threads and context.
// ---------------------------------------------------------------------------
struct qlm_task;  // a thread known to the abstraction (created or adopted)

struct qlm_task *linux_get_current(void);
// Host thread id of `t` (the calling thread for null).
int linux_get_thread_pid(struct qlm_task *t);
// Identifies the job (process) the calling thread serves.
int linux_get_single_job_pid(void);
// Asks `t` to end, wakes it and returns its result once it has ended. The
// handle is released: it must not be used afterwards. Null answers -22.
int linux_kthread_stop(struct qlm_task *t);
int linux_kthread_should_stop(void);
const char *linux_get_task_name(struct qlm_task *t);

// Interrupt context and local interrupt state of the calling thread.
int linux_irq_count(void);
int linux_irqs_disabled(void);

// Accounting of how long local interrupts stay off (microseconds), kept per
// CPU: the off periods of every CPU go into the slot of the CPU the period
// began on (CPU number modulo the slot count), so that CPUs turning
// interrupts off and on at once do not fight for one cache line. Slots lie
// two cache lines apart, so that their counted words never share a line
// whatever the alignment of the record that holds them.
#define QLM_IRQ_TIME_SLOTS 16
typedef struct qlm_irq_time_slot {
    xt_u64 off_since_us;  // when the slot's latest off period began; 0 = none
    xt_u64 total_off_us;
    xt_u64 max_off_us;
    xt_u64 off_count;
    xt_u64 pad[12];
} qlm_irq_time_slot;
typedef struct qlm_irq_time {
    qlm_irq_time_slot cpu[QLM_IRQ_TIME_SLOTS];
} qlm_irq_time;
// The record summed over its slots: total and count added, the longest
// period, the earliest start of a period still open (0: none).
typedef struct qlm_irq_time_sum {
    xt_u64 off_since_us;
    xt_u64 total_off_us;
    xt_u64 max_off_us;
    xt_u64 off_count;
} qlm_irq_time_sum;
// Turn local interrupts off; `now_us` stamps the start of the off period.
void linux_local_irq_disable(qlm_irq_time *t, xt_u64 now_us);
void linux_local_irq_enable(qlm_irq_time *t);
void linux_irq_time_read(const qlm_irq_time *t, qlm_irq_time_sum *out);

// ---------------------------------------------------------------------------
// Time.
// ---------------------------------------------------------------------------
typedef xt_64 linux_ktime_t;  // ns of the monotonic clock
linux_ktime_t linux_ktime_get(void);
static inline xt_64 linux_ktime_to_us(linux_ktime_t t) { return t / 1000; }
static inline xt_64 linux_ktime_to_ns(linux_ktime_t t) { return t; }
// Ticks of one second.
unsigned long linux_get_hz(void);
// Wall-clock time for log stamps: ns since the epoch, and the local time
// zone's offset from UTC in minutes (east positive).
void linux_get_ts_and_tz(xt_u64 *ts_ns, xt_32 *tz_minutes);

// ---------------------------------------------------------------------------
// Memory. A null result means no memory.
// ---------------------------------------------------------------------------
extern const xt_u32 linux_gfp_kernel_mask;
extern const xt_u32 linux_gfp_noio_mask;
extern const xt_u32 linux_gfp_atomic_mask;

void *linux_kmalloc(size_t size, xt_u32 gfp);
void *linux_kzalloc_node(size_t size, xt_u32 gfp, int node);
void *linux_vzalloc_node(size_t size, int node);
void linux_kfree(const void *p);
void linux_vfree(const void *p);

struct qlm_kmem_cache;
struct qlm_kmem_cache *linux_kmem_cache_create_wrapper(const char *name, size_t size);
void *linux_kmem_cache_alloc_wrapper(struct qlm_kmem_cache *cache);
// Frees an object of a cache and answers the cache's object size (0 for null).
size_t linux_kmem_cache_free_wrapper(void *obj);
void linux_kmem_cache_destroy(struct qlm_kmem_cache *cache);

// Copies to and from a caller's buffer; answer the bytes NOT copied.
unsigned long linux_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long linux_copy_from_user(void *to, const void *from, unsigned long n);

// ---------------------------------------------------------------------------
// Per-CPU data: one zeroed copy per possible CPU. The get_cpu forms give this
// CPU's copy with preemption off (no other thread uses this CPU's copies)
// until linux_put_cpu_ptr.
// ---------------------------------------------------------------------------
void *linux_alloc_percpu(size_t size, size_t align);
void linux_free_percpu(void *pcp);
xt_64 *linux_get_cpu_ptr_to_xt_64(void *pcp);
void *linux_get_cpu_ptr_to_die_busy(void *pcp);
void linux_put_cpu_ptr(void *pcp);
xt_64 *linux_per_cpu_ptr_to_xt_64(void *pcp, int cpu);
// Per-CPU 64-bit counts: this CPU's copy added to, one CPU's copy read or
// set. A sum runs on another CPU while an owner adds, so every access is
// atomic (relaxed: a sum may miss an addition in flight, never tear one).
void linux_this_cpu_add_xt_64(void *pcp, xt_64 n);
xt_64 linux_per_cpu_read_xt_64(void *pcp, int cpu);
void linux_per_cpu_set_xt_64(void *pcp, int cpu, xt_64 v);
void *linux_per_cpu_ptr_to_buf(void *pcp, int cpu);
void *linux_per_cpu_ptr_to_die_busy(void *pcp, int cpu);

typedef struct qlm_cpumask {
    xt_u64 bits[4];
} qlm_cpumask_t;
#define QLM_MAX_CPUS 256
const qlm_cpumask_t *linux_cpu_online_mask(void);
unsigned int linux_num_online_cpus(void);
int linux_cpu_to_node(int cpu);
// Restrict `t` (the calling thread for null) to the CPUs of `mask`; 0 or a
// negative errno.
int linux_set_cpus_allowed_ptr(struct qlm_task *t, const qlm_cpumask_t *mask);
// 0 for one processor maker, 1 for the other, -1 unknown.
int linux_get_cpu_brand(void);

// ---------------------------------------------------------------------------
// Fatal stops and small helpers.
// ---------------------------------------------------------------------------
[[noreturn]] void linux_bug_at(const char *file, int line);
#define linux_bug() linux_bug_at(__FILE__, __LINE__)
#define linux_bug_on(cond)                      \
    do {                                        \
        if (cond) linux_bug_at(__FILE__, __LINE__); \
    } while (0)
unsigned long linux_int_sqrt(unsigned long x);

// Installs (on 1) or removes (on 0) the handling of host signal `sig` for
// the calling thread's interruptible waits; 0 or a negative errno.
int linux_kernel_sigaction(int sig, int install);

// ---------------------------------------------------------------------------
// Kernel library routines (kernel meaning).
// ---------------------------------------------------------------------------
// Base 0 takes the base from the prefix ("0x" 16, "0" 8, else 10). The whole
// text must be the number (one trailing newline allowed); 0 or -EINVAL /
// -ERANGE.
int kstrtou8(const char *s, unsigned int base, xt_u8 *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
// Like vsnprintf but answers the characters actually written (never more than
// size - 1; 0 for size 0).
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Heap sort (not stable); `swap_fn` may be null for a bytewise swap.
void sort(void *base, size_t num, size_t size, int (*cmp_fn)(const void *, const void *),
          void (*swap_fn)(void *, void *, int));
