// Memory services: heap and page allocations (all zero-filled), slab caches,
// per-CPU areas, user copies, and allocation-failure injection for tests.
#include <sys/sysinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_control.h"
#include "os_internal.h"
#include "qlm_linux_funcs.h"

const xt_u32 linux_gfp_kernel_mask = 0xCC0;
const xt_u32 linux_gfp_noio_mask = 0xC00;
const xt_u32 linux_gfp_atomic_mask = 0x820;

namespace {

// Failure injection: `skip` successes still to grant, then `fail` failures.
std::atomic<xt_u32> g_fail_skip{0};
std::atomic<xt_u32> g_fail_count{0};
std::atomic<bool> g_fail_this_thread{false};
std::atomic<pthread_t> g_fail_thread{};
std::atomic<xt_u64> g_freeram_override{0};

constexpr unsigned int kMaxPageOrder = 10;

void *zalloc(size_t size)
{
    if (os_alloc_should_fail()) return nullptr;
    return std::calloc(1, size ? size : 1);
}

void *zalloc_aligned(size_t align, size_t size)
{
    if (os_alloc_should_fail()) return nullptr;
    size_t rounded = (size + align - 1) / align * align;
    void *p = std::aligned_alloc(align, rounded ? rounded : align);
    if (p) std::memset(p, 0, rounded ? rounded : align);
    return p;
}

}  // namespace

bool os_alloc_should_fail(void)
{
    if (g_fail_count.load() == 0) return false;
    if (g_fail_this_thread.load() && !pthread_equal(g_fail_thread.load(), pthread_self())) return false;
    xt_u32 skip = g_fail_skip.load();
    while (skip > 0) {
        if (g_fail_skip.compare_exchange_weak(skip, skip - 1)) return false;
    }
    xt_u32 n = g_fail_count.load();
    while (n > 0) {
        if (g_fail_count.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

void qlm_os_inject_alloc_failure(xt_u32 skip, xt_u32 count, bool this_thread_only)
{
    g_fail_count.store(0);
    g_fail_thread.store(pthread_self());
    g_fail_this_thread.store(this_thread_only);
    g_fail_skip.store(skip);
    g_fail_count.store(count);
}

void qlm_os_clear_alloc_failure(void)
{
    g_fail_count.store(0);
    g_fail_skip.store(0);
}

void qlm_os_set_freeram(xt_u64 bytes) { g_freeram_override.store(bytes); }

// --- kernel allocations ----------------------------------------------------------

void *linux_kmalloc(size_t size, xt_u32 gfp)
{
    (void)gfp;
    return zalloc(size);
}
void *linux_kzalloc_node(size_t size, xt_u32 gfp, int node)
{
    (void)gfp;
    (void)node;
    return zalloc(size);
}
void *linux_vzalloc_node(size_t size, int node)
{
    (void)node;
    return zalloc(size);
}
void linux_kfree(const void *p) { std::free(const_cast<void *>(p)); }
void linux_vfree(const void *p) { std::free(const_cast<void *>(p)); }

// --- driver allocations ----------------------------------------------------------

void *qlm_malloc(size_t size) { return zalloc(size); }
void *qlm_malloc_atomic(size_t size) { return zalloc(size); }
void qlm_mfree(void *p) { std::free(p); }
void qlm_kfree(void *p) { std::free(p); }
void *qlm_valloc(size_t size) { return zalloc_aligned(QLM_PAGE_SIZE, size); }
void *qlm_vmalloc(size_t size) { return zalloc(size); }
void qlm_vfree(void *p) { std::free(p); }
void qlm_free(void *p) { std::free(p); }

void *qlm_alloc_pages(unsigned int order, xt_u32 gfp)
{
    (void)gfp;
    if (order > kMaxPageOrder) return nullptr;
    return zalloc_aligned(QLM_PAGE_SIZE, static_cast<size_t>(QLM_PAGE_SIZE) << order);
}
void *qlm_alloc_pages_node(unsigned int order, int node, xt_u32 gfp)
{
    (void)node;
    return qlm_alloc_pages(order, gfp);
}
void *qlm_alloc_pages_atomic(unsigned int order) { return qlm_alloc_pages(order, linux_gfp_atomic_mask); }
void qlm_free_pages(void *addr, unsigned int order)
{
    (void)order;
    std::free(addr);
}

xt_u64 qlm_get_freeram(void)
{
    xt_u64 o = g_freeram_override.load();
    if (o) return o;
    // Memory a process can still take: the kernel's estimate, which counts
    // the page cache it would give back (the free pages alone leave out
    // what a busy host keeps cached).
    if (FILE *f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        unsigned long long kb = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        std::fclose(f);
        if (found) return static_cast<xt_u64>(kb) * 1024;
    }
    struct sysinfo si;
    if (sysinfo(&si) != 0) return 0;
    return static_cast<xt_u64>(si.freeram) * si.mem_unit;
}

int qlmvdriver_kmem_verify_ptr(const void *ptr, xt_u32 drive)
{
    (void)drive;
    return ptr ? 0 : -EINVAL;
}

// --- slab caches -----------------------------------------------------------------

struct qlm_kmem_cache {
    char name[32];
    size_t size;
    std::atomic<long> live{0};
};

namespace {
// Each object is preceded by its cache, so a free needs only the object.
struct alignas(16) slab_hdr {
    qlm_kmem_cache *cache;
    xt_u64 magic;
};
constexpr xt_u64 kSlabMagic = 0x51534C4142u;
}  // namespace

struct qlm_kmem_cache *linux_kmem_cache_create_wrapper(const char *name, size_t size)
{
    if (size == 0 || os_alloc_should_fail()) return nullptr;
    qlm_kmem_cache *c = new qlm_kmem_cache;
    std::snprintf(c->name, sizeof c->name, "%s", name ? name : "");
    c->size = size;
    return c;
}

void *linux_kmem_cache_alloc_wrapper(struct qlm_kmem_cache *cache)
{
    if (!cache) return nullptr;
    slab_hdr *h = static_cast<slab_hdr *>(zalloc(sizeof(slab_hdr) + cache->size));
    if (!h) return nullptr;
    h->cache = cache;
    h->magic = kSlabMagic;
    cache->live++;
    return h + 1;
}

size_t linux_kmem_cache_free_wrapper(void *obj)
{
    if (!obj) return 0;
    slab_hdr *h = static_cast<slab_hdr *>(obj) - 1;
    if (h->magic != kSlabMagic) {
        qlm_printk("kmem_cache_free: object %p does not belong to a cache\n", obj);
        return 0;
    }
    qlm_kmem_cache *c = h->cache;
    h->magic = 0;
    c->live--;
    std::free(h);
    return c->size;
}

void linux_kmem_cache_destroy(struct qlm_kmem_cache *cache)
{
    if (!cache) return;
    if (cache->live.load() != 0) {
        // Objects still point at the cache: keep it rather than leave them
        // dangling.
        qlm_printk("kmem_cache_destroy %s: %ld objects remaining\n", cache->name, cache->live.load());
        return;
    }
    delete cache;
}

// --- per-CPU areas ---------------------------------------------------------------

namespace {
struct percpu_area {
    size_t stride;
    unsigned char *base;
};
// "Preemption off": while a thread holds a CPU's slot no other thread uses
// that CPU's copies. Host threads migrate and share CPUs, so a thread whose
// own CPU's slot is taken borrows another free slot instead of waiting: two
// threads that merely ran on the same CPU must not wait on each other (one
// may hold a lock the other needs). It waits only when every slot is taken.
pthread_mutex_t g_cpu_slot[QLM_MAX_CPUS];
[[maybe_unused]] const bool g_cpu_slot_init = [] {
    for (auto &m : g_cpu_slot) pthread_mutex_init(&m, nullptr);
    return true;
}();
thread_local int t_held_cpu = -1;
thread_local int t_held_depth = 0;

int take_cpu_slot()
{
    int n = static_cast<int>(qlm_nr_cpu_ids());
    int own = qlm_get_cpuid();
    for (int i = 0; i < n; i++) {
        int c = (own + i) % n;
        if (pthread_mutex_trylock(&g_cpu_slot[c]) == 0) return c;
    }
    pthread_mutex_lock(&g_cpu_slot[own]);
    return own;
}

void *percpu_ptr(void *pcp, int cpu)
{
    if (!pcp || cpu < 0 || static_cast<unsigned int>(cpu) >= qlm_nr_cpu_ids()) return nullptr;
    percpu_area *a = static_cast<percpu_area *>(pcp);
    return a->base + a->stride * static_cast<size_t>(cpu);
}

void *get_cpu_ptr(void *pcp)
{
    if (!pcp) return nullptr;
    if (t_held_depth == 0) t_held_cpu = take_cpu_slot();
    t_held_depth++;
    return percpu_ptr(pcp, t_held_cpu);
}
}  // namespace

void *linux_alloc_percpu(size_t size, size_t align)
{
    if (size == 0) return nullptr;
    if (align < 8) align = 8;
    if (align & (align - 1)) return nullptr;
    // One block: the area record, then one copy per CPU at `stride`. Each
    // copy starts a cache line of its own: threads on different CPUs that
    // add to their own copies of a count would otherwise fight for one line.
    constexpr size_t kLine = 64;
    const size_t line = align > kLine ? align : kLine;
    size_t stride = (size + line - 1) / line * line;
    size_t head = (sizeof(percpu_area) + line - 1) / line * line;
    unsigned char *block = static_cast<unsigned char *>(zalloc_aligned(line, head + stride * qlm_nr_cpu_ids()));
    if (!block) return nullptr;
    percpu_area *a = reinterpret_cast<percpu_area *>(block);
    a->stride = stride;
    a->base = block + head;
    return a;
}

void linux_free_percpu(void *pcp) { std::free(pcp); }

xt_64 *linux_get_cpu_ptr_to_xt_64(void *pcp) { return static_cast<xt_64 *>(get_cpu_ptr(pcp)); }
void *linux_get_cpu_ptr_to_die_busy(void *pcp) { return get_cpu_ptr(pcp); }

void linux_put_cpu_ptr(void *pcp)
{
    (void)pcp;
    if (t_held_depth == 0) return;
    if (--t_held_depth == 0) {
        pthread_mutex_unlock(&g_cpu_slot[t_held_cpu]);
        t_held_cpu = -1;
    }
}

xt_64 *linux_per_cpu_ptr_to_xt_64(void *pcp, int cpu) { return static_cast<xt_64 *>(percpu_ptr(pcp, cpu)); }

// An atomic add needs no CPU slot: it goes to the copy of the CPU the
// thread runs on (of the slot it holds, if it holds one), whoever else adds
// to that copy meanwhile. A count is changed either with these adds or
// through get/put, never both.
void linux_this_cpu_add_xt_64(void *pcp, xt_64 n)
{
    xt_64 *p = static_cast<xt_64 *>(percpu_ptr(pcp, t_held_depth ? t_held_cpu : qlm_get_cpuid()));
    if (p) __atomic_fetch_add(p, n, __ATOMIC_RELAXED);
}

xt_64 linux_per_cpu_read_xt_64(void *pcp, int cpu)
{
    const xt_64 *p = linux_per_cpu_ptr_to_xt_64(pcp, cpu);
    return p ? __atomic_load_n(p, __ATOMIC_RELAXED) : 0;
}

void linux_per_cpu_set_xt_64(void *pcp, int cpu, xt_64 v)
{
    xt_64 *p = linux_per_cpu_ptr_to_xt_64(pcp, cpu);
    if (p) __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
void *linux_per_cpu_ptr_to_buf(void *pcp, int cpu) { return percpu_ptr(pcp, cpu); }
void *linux_per_cpu_ptr_to_die_busy(void *pcp, int cpu) { return percpu_ptr(pcp, cpu); }

// --- user copies and strings -----------------------------------------------------

namespace {

thread_local const qlm_os_user_ctx *t_user = nullptr;

// The part of the caller's range [a, a + n) that lies in the ioctl's record:
// its offset there, or -1 when the range is not wholly inside.
long in_record(const qlm_os_user_ctx *u, unsigned long a, unsigned long n)
{
    if (a < u->arg || n > u->rec_len || a - u->arg > u->rec_len - n) return -1;
    return (long)(a - u->arg);
}

// Copies between this process and the caller's memory (the one opened for
// its request, not whatever its pid names now); answers the bytes not copied
// (all of them when the caller's range cannot be reached).
unsigned long remote(const qlm_os_user_ctx *u, void *local, unsigned long addr, unsigned long n, bool write)
{
    if (u->mem_fd < 0 || addr > (unsigned long)INT64_MAX - n) return n;
    unsigned long done = 0;
    while (done < n) {
        char *p = static_cast<char *>(local) + done;
        const off_t at = (off_t)(addr + done);
        const ssize_t k = write ? pwrite(u->mem_fd, p, n - done, at) : pread(u->mem_fd, p, n - done, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        done += (unsigned long)k;
    }
    return n - done;
}

}  // namespace

void qlm_os_set_user_ctx(const qlm_os_user_ctx *ctx) { t_user = ctx; }

void qlm_os_user_ctx_open(qlm_os_user_ctx *ctx, int pid, unsigned long arg, void *rec, unsigned long rec_len)
{
    *ctx = qlm_os_user_ctx{};
    ctx->pid = pid;
    ctx->arg = arg;
    ctx->rec = rec;
    ctx->rec_len = rec_len;
    ctx->cap_sys_admin = qlm_os_pid_cap_sys_admin(pid);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/mem", pid);
    ctx->mem_fd = pid > 0 ? open(path, O_RDWR | O_CLOEXEC) : -1;
}

void qlm_os_user_ctx_close(qlm_os_user_ctx *ctx)
{
    if (ctx->mem_fd >= 0) close(ctx->mem_fd);
    ctx->mem_fd = -1;
}

int qlm_os_pid_cap_sys_admin(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = std::fopen(path, "re");
    if (!f) return 0;
    char line[256];
    unsigned long long eff = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "CapEff: %llx", &eff) == 1) {
            found = true;
            break;
        }
    std::fclose(f);
    return found && ((eff >> 21) & 1) ? 1 : 0;
}

int qlm_os_user_capable(int *held)
{
    if (!t_user) return 0;
    *held = t_user->cap_sys_admin;
    return 1;
}

unsigned long linux_copy_to_user(void *to, const void *from, unsigned long n)
{
    if (n == 0) return 0;
    if (!to || !from) return n;
    if (const qlm_os_user_ctx *u = t_user) {
        const long off = in_record(u, reinterpret_cast<unsigned long>(to), n);
        if (off >= 0) {
            std::memmove(static_cast<char *>(u->rec) + off, from, n);
            return 0;
        }
        return remote(u, const_cast<void *>(from), reinterpret_cast<unsigned long>(to), n, true);
    }
    std::memmove(to, from, n);
    return 0;
}
unsigned long linux_copy_from_user(void *to, const void *from, unsigned long n)
{
    if (n == 0) return 0;
    if (!to || !from) return n;
    if (const qlm_os_user_ctx *u = t_user) {
        const long off = in_record(u, reinterpret_cast<unsigned long>(from), n);
        if (off >= 0) {
            std::memmove(to, static_cast<const char *>(u->rec) + off, n);
            return 0;
        }
        return remote(u, to, reinterpret_cast<unsigned long>(from), n, false);
    }
    std::memmove(to, from, n);
    return 0;
}
unsigned long qlm_copy_to_user(void *to, const void *from, unsigned long n) { return linux_copy_to_user(to, from, n); }
unsigned long qlm_copy_from_user(void *to, const void *from, unsigned long n) { return linux_copy_from_user(to, from, n); }

void *qlm_memset(void *dst, int c, size_t n) { return n ? std::memset(dst, c, n) : dst; }
void *qlm_memcpy(void *dst, const void *src, size_t n) { return n ? std::memmove(dst, src, n) : dst; }
char *qlm_strcpy(char *dst, const char *src) { return std::strcpy(dst, src); }
char *qlm_strncat(char *dst, const char *src, size_t n) { return std::strncat(dst, src, n); }
int qlm_strcmp(const char *a, const char *b) { return std::strcmp(a, b); }
