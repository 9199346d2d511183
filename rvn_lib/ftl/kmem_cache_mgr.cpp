// Memory module of one drive: size classes over slab caches with a counter of
// outstanding objects each, and a per-CPU stack of 16 KiB pages.
#include "kmem_cache_mgr.h"

#include <cstdio>
#include <cstring>

#include "ftl_assert.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

namespace {

// Classes 0 to 94 are counted on free; class 95 is served but never counted
// down.
constexpr xt_u32 KMEM_LAST_COUNTED = 94;
constexpr xt_u32 KMEM_LAST_CLASS = MAX_KMEM_CACH_INDEX - 1;
// Creation retries of one cache before the drive is frozen.
constexpr int KMEM_CREATE_RETRIES = 1000;
constexpr xt_u32 KMEM_VALLOC_ALIGN = 4096;
// With a 10 us sleep after each miss, kmem_page_get keeps trying for at least about 100 seconds.
constexpr xt_u32 PAGE_GET_ATTEMPTS = 10000001;

mem_module_t *module_of(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->pkmem_mgr : nullptr;
}

// Turns the size reported by the free back into a class. This works because each class size maps
// to its own index: 128 gives 2, 4032 gives 63 and 4096 gives 64. Size 0 or a missing module
// changes no counter.
void count_down(mem_module_t *m, size_t size)
{
    if (!m || size == 0) return;
    xt_u32 idx = _kmem_malloc_get_index((xt_u32)size);
    if (idx <= KMEM_LAST_COUNTED) qlm_atomic64_dec(&m->ost_cnt[idx]);
}

// Runs an allocation with interrupts enabled, as the slab needs, and restores
// a disabled state afterwards.
template <typename F>
void *with_irqs_enabled(xt_u8 dev_id, F alloc)
{
    if (!linux_irqs_disabled()) return alloc();
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    qlm_irq_time spare{};
    // Without a queue context there is no shared record for the interrupt times, so a local one
    // takes its place.
    qlm_irq_time *t = ccp && ccp->ftl_mq_ctx ? &ccp->ftl_mq_ctx->irq_time : &spare;
    linux_local_irq_enable(t);
    void *p = alloc();
    // Interrupts are turned off again only if the allocation left them on, so they are not
    // disabled twice.
    if (!linux_irqs_disabled()) linux_local_irq_disable(t, qlm_gettimeus());
    return p;
}

// Counts only an object that was really handed out. The index is not checked here: callers must
// keep it within the table.
void *serve(mem_module_t *m, xt_u32 idx)
{
    void *p = linux_kmem_cache_alloc_wrapper(m->mcache[idx]);
    if (p) qlm_atomic64_inc(&m->ost_cnt[idx]);
    return p;
}

}  // namespace

// Class 0 holds 32 bytes, classes 1 to 63 hold 64 to 4032 in steps of 64, and classes 64 to 95
// hold 4 KiB to 128 KiB in steps of 4 KiB.
xt_u32 _kmem_malloc_get_size_based_on_index(xt_u32 index)
{
    if (index == 0) return 32;
    if (index < 64) return index << 6;
    return (index - 63) << 12;
}

// Rounds up to the smallest class that fits: 33 gives 1 (64 bytes), 4033 gives 64 (4096 bytes),
// 4097 gives 65 (8192 bytes). Sizes above 128 KiB still get an index, up to 319 for 1 MiB, that
// lies outside the table, so callers must check it before use.
xt_u32 _kmem_malloc_get_index(xt_u32 size)
{
    if (size <= 32) return 0;
    if (size < 4096) return (size + 63) >> 6;
    if (size <= KMEM_MAX_INDEXED_SIZE) return ((size + 4095) >> 12) + 63;
    return KMEM_NO_INDEX;
}

// Gives the position of the highest set bit, not the number of set bits: 8 gives 4, and 0 gives 0.
xt_u32 count_bit(xt_u32 number)
{
    xt_u32 n = 0;
    while (number) {
        n++;
        number >>= 1;
    }
    return n;
}

void init_memory_module(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    mem_module_t *m = static_cast<mem_module_t *>(linux_kmalloc(sizeof(mem_module_t), linux_gfp_noio_mask));
    if (!m) {
        rvn_log(dev_id, RVN_SYS, PL_ERR, "%s: no memory for the memory module\n", __func__);
        return;
    }
    __atomic_store_n(&ccp->pkmem_mgr, m, __ATOMIC_RELEASE);
    rvn_log(dev_id, RVN_SYS, PL_ACT, "%s new ccp->pkmem_mgr %p MAX_KMEM_CACH_INDEX %d\n", __func__, (void *)m,
            MAX_KMEM_CACH_INDEX);
    memset(m, 0, sizeof(*m));
    m->less_than_4kb_shift = 6;
    m->more_than_4kb_shift = 12;
    rvn_log(dev_id, RVN_SYS, PL_ACT, "less_than_4kb_shift %d more_than_4kb_shift %d\n", m->less_than_4kb_shift,
            m->more_than_4kb_shift);
    m->ppname = static_cast<char **>(linux_kzalloc_node(MAX_KMEM_CACH_INDEX * sizeof(char *), linux_gfp_kernel_mask, 0));
    m->ost_cnt = static_cast<qlm_atomic64_t *>(
        linux_kzalloc_node(MAX_KMEM_CACH_INDEX * sizeof(qlm_atomic64_t), linux_gfp_kernel_mask, 0));
    if (!m->ppname || !m->ost_cnt) {
        // The module stays not ready: every allocation from it is refused.
        rvn_log(dev_id, RVN_SYS, PL_ERR, "%s: no memory for the class tables\n", __func__);
        return;
    }
    for (xt_u32 k = 0; k < MAX_KMEM_CACH_INDEX; k++) {
        const xt_u32 size = _kmem_malloc_get_size_based_on_index(k);
        int retry = 0;
        for (;;) {
            char *name = static_cast<char *>(linux_kzalloc_node(KMEM_NAME_LEN, linux_gfp_kernel_mask, 0));
            if (name) snprintf(name, KMEM_NAME_LEN, "qlmv%d_kmem%d", dev_id, k);
            // A retry replaces the name of the failed attempt, so the old one is released first.
            // On the first pass the entry is still null from the zeroed table.
            linux_kfree(m->ppname[k]);
            m->ppname[k] = name;
            // Without a name the cache entry stays null, so a failed name allocation goes through
            // the same retry as a failed cache.
            if (name) m->mcache[k] = linux_kmem_cache_create_wrapper(name, size);
            if (m->mcache[k]) break;
            rvn_log(dev_id, RVN_SYS, PL_WNT, "%d %s %p size=%xh allocate flled\n", k, name ? name : "",
                    (void *)name, size);
            if (++retry > KMEM_CREATE_RETRIES) {
                // The drive is frozen; leave the module not ready so that no
                // allocation is ever served from a missing cache.
                FTL_ASSERT(ccp);
                return;
            }
        }
        qlm_atomic64_set(&m->ost_cnt[k], 0);
        rvn_log(dev_id, RVN_SYS, PL_LOG, "%s size=%xh ptr=%p\n", m->ppname[k], size, (void *)m->mcache[k]);
    }
    // Set only after every cache exists, and before the warm-up below: that one allocates through
    // kmem_malloc, which would freeze the drive on a module that is not ready.
    m->is_init_done = 1;
    kmem_prealloc_buffer(dev_id);
    rvn_log(dev_id, RVN_SYS, PL_ACT, "%s done\n", __func__);
}

// Warms up the 128-byte class. All 500 objects are held at once before the first is freed, so the
// slab has to grow to that many; the second round takes them again. The pointer array itself needs
// 4000 bytes and comes from class 63.
void kmem_prealloc_buffer(xt_u8 dev_id)
{
    constexpr int N = 500;
    void **arr = static_cast<void **>(kmem_malloc(dev_id, N * (int)sizeof(void *)));
    if (!arr) return;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < N; i++) arr[i] = kmem_malloc(dev_id, 128);
        // Failed allocations need no test here, as kmem_mfree ignores null.
        for (int i = 0; i < N; i++) kmem_mfree(arr[i], dev_id);
    }
    kmem_mfree(arr, dev_id);
}

xt_u32 kmem_is_ready(xt_u8 dev_id)
{
    mem_module_t *m = module_of(dev_id);
    return m ? m->is_init_done : 0;
}

// Serves a request by its class and returns null when it cannot. Up to 124 KiB it is served
// silently, and up to 128 KiB with a log entry and a stack dump. Up to 1 MiB it is logged and
// refused, and beyond that the assertion is raised as well. A call before the module is ready also
// raises it.
void *kmem_malloc_no_irqs_disable(xt_u8 dev_id, int size)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    mem_module_t *m = ccp ? ccp->pkmem_mgr : nullptr;
    if (!m || !m->is_init_done) {
        if (ccp) FTL_ASSERT(ccp);
        return nullptr;
    }
    // A negative size turns into a huge unsigned one and ends up as KMEM_NO_INDEX.
    const xt_u32 idx = _kmem_malloc_get_index((xt_u32)size);
    if (idx <= KMEM_LAST_COUNTED) return serve(m, idx);
    rvn_log(dev_id, RVN_SYS, PL_ERR, "eor2 alloc size %d\n", size);
    qlm_dump_stack();
    if (idx == KMEM_LAST_CLASS) return serve(m, idx);
    if (idx == KMEM_NO_INDEX) {
        rvn_log(dev_id, RVN_SYS, PL_ACT, "eor3 alloc size %d\n", size);
        qlm_dump_stack();
        FTL_ASSERT(ccp);
        qlm_udelay(10000);
        rvn_log(dev_id, RVN_SYS, PL_ERR, "debug alloc size %d %p\n", size, nullptr);
        qlm_dump_stack();
    }
    // Above 128 KiB no class can hold the request: never hand out less.
    return nullptr;
}

void *kmem_malloc(xt_u8 dev_id, int size)
{
    return with_irqs_enabled(dev_id, [&] { return kmem_malloc_no_irqs_disable(dev_id, size); });
}

void kmem_mfree(void *ptr, xt_u8 devid)
{
    if (!ptr) return;
    // The free reports the object's size, which selects the counter. If the module is gone, the
    // object is still freed and only the counting is skipped.
    count_down(module_of(devid), linux_kmem_cache_free_wrapper(ptr));
}

// Takes an object one alignment step larger than asked and returns the next 4 KiB boundary inside
// it. The largest size served is 124 KiB, as the extra 4 KiB then fills the 128 KiB class. The
// buffer must go back through kmem_free, not kmem_mfree, because it does not start where the
// object does.
void *kmem_valloc(xt_u8 dev_id, xt_u32 size)
{
    return with_irqs_enabled(dev_id, [&]() -> void * {
        rvn_controller *ccp = rvn_get_ctrl(dev_id);
        mem_module_t *m = ccp ? ccp->pkmem_mgr : nullptr;
        if (!m || !m->is_init_done) {
            if (ccp) FTL_ASSERT(ccp);
            return nullptr;
        }
        // Added in 64 bits so that a size near 4 GiB cannot wrap round to a small one.
        const xt_u64 need = (xt_u64)size + KMEM_VALLOC_ALIGN;
        if (need > KMEM_MAX_INDEXED_SIZE) {
            rvn_log(dev_id, RVN_SYS, PL_ACT, "eor2 alloc size %d\n", (int)size);
            qlm_dump_stack();
            FTL_ASSERT(ccp);
            return nullptr;
        }
        const xt_u32 idx = _kmem_malloc_get_index((xt_u32)need);
        if (idx > KMEM_LAST_COUNTED) {
            rvn_log(dev_id, RVN_SYS, PL_ERR, "eor1 alloc size %d\n", (int)size);
            qlm_dump_stack();
            if (idx != KMEM_LAST_CLASS) return nullptr;
        }
        xt_u8 *a = static_cast<xt_u8 *>(serve(m, idx));
        if (!a) return nullptr;
        // Moves up even when the object is already aligned, which leaves room below the buffer:
        // 0x10000 and 0x10040 both give 0x11000. The shift is at most 4096 bytes, so the requested
        // size still fits behind it.
        uintptr_t b = ((uintptr_t)a + KMEM_VALLOC_ALIGN) & ~(uintptr_t)(KMEM_VALLOC_ALIGN - 1);
        linux_bug_on(b - (uintptr_t)a < sizeof(xt_u64));
        // The object's own address sits in the word just below the buffer.
        reinterpret_cast<xt_u64 *>(b)[-1] = (xt_u64)(uintptr_t)a;
        return reinterpret_cast<void *>(b);
    });
}

// Counterpart of kmem_valloc only: it reads the object's address from the word below the buffer,
// which a kmem_malloc pointer does not have. Returns -1 for null, else 0.
int kmem_free(void *ptr, xt_u8 devid)
{
    if (!ptr) return -1;
    qlmvdriver_kmem_verify_ptr(ptr, devid);
    void *obj = reinterpret_cast<void *>((uintptr_t) reinterpret_cast<xt_u64 *>(ptr)[-1]);
    count_down(module_of(devid), linux_kmem_cache_free_wrapper(obj));
    return 0;
}

// Lowers the counter of the class without freeing anything.
void dec_cache_cnt(xt_u8 dev_id, xt_u32 size) { count_down(module_of(dev_id), size); }

// Returns 1 for a null pointer and 0 for any other; the drive index serves only the log.
xt_u32 kmem_mfree_check(xt_u8 dev_id, void *ptr)
{
    if (!ptr) {
        qlm_dump_stack();
        rvn_log(dev_id, RVN_SYS, PL_ACT, "eor pointer is invalid %p\n", ptr);
        return 1;
    }
    // Every buffer of the module came from a class of the table: a class
    // index above 95 cannot be served, so no served buffer fails this check.
    return 0;
}

xt_u32 kmem_free_check(xt_u8 dev_id, void *ptr)
{
    if (!ptr) {
        qlm_dump_stack();
        rvn_log(dev_id, RVN_SYS, PL_ACT, "%s eor pointer is invalid %p\n", __func__, ptr);
        return 1;
    }
    return 0;
}

xt_64 kmem_ost_cnt(xt_u8 dev_id, xt_u32 index)
{
    mem_module_t *m = module_of(dev_id);
    if (!m || !m->ost_cnt || index >= MAX_KMEM_CACH_INDEX) return 0;
    return qlm_atomic64_read(&m->ost_cnt[index]);
}

// Each added request raises the total and the pending count; request_done_debug_update lowers the
// pending one again. destroy_memory_module warns if it is not back at 0.
void request_add_debug_update(xt_u8 dev_id)
{
    mem_module_t *m = module_of(dev_id);
    if (!m) return;
    qlm_atomic64_inc(&m->req_add);
    qlm_atomic64_inc(&m->req_pend);
}

void request_done_debug_update(xt_u8 dev_id)
{
    mem_module_t *m = module_of(dev_id);
    if (!m) return;
    qlm_atomic64_inc(&m->req_done);
    qlm_atomic64_dec(&m->req_pend);
}

// Also copes with a module whose setup stopped half way: missing tables and caches are skipped.
// The page pool must be closed first, because its manager record is an object of class 0 and would
// keep that cache from being destroyed.
void destroy_memory_module(mem_module_t *m, xt_u8 dev_id)
{
    if (!m) return;
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    const xt_32 probe_sr = ccp ? qlm_atomic_read(&ccp->probe_sr) : 0;
    rvn_log(dev_id, RVN_SYS, PL_ACT, "%s dev_id %d enter\n", __func__, dev_id);
    if (qlm_atomic64_read(&m->req_pend) != 0)
        rvn_log(dev_id, RVN_SYS, PL_ACT, "%s WARNING req add %lld req pend %lld req done %lld\n", __func__,
                (long long)qlm_atomic64_read(&m->req_add), (long long)qlm_atomic64_read(&m->req_pend),
                (long long)qlm_atomic64_read(&m->req_done));
    for (xt_u32 k = 0; k < MAX_KMEM_CACH_INDEX; k++) {
        const xt_64 ost = m->ost_cnt ? qlm_atomic64_read(&m->ost_cnt[k]) : 0;
        rvn_log(dev_id, RVN_SYS, PL_ACT, "%s kmem destroy %u %p ost %u probe_sr %u\n", __func__, k,
                (void *)m->mcache[k], (unsigned)ost, (unsigned)probe_sr);
        if (m->ppname) linux_kfree(m->ppname[k]);
        if (!m->mcache[k]) continue;
        // A counted cache is never destroyed under objects still handed out;
        // the count of the largest class only rises and tells nothing.
        if (ost != 0 && (probe_sr || k <= KMEM_LAST_COUNTED)) {
            rvn_log(dev_id, RVN_SYS, PL_ACT, "%s keep for cache %u\n", __func__, k);
            continue;
        }
        if (probe_sr) rvn_log(dev_id, RVN_SYS, PL_ACT, "%s for cache %u\n", __func__, k);
        linux_kmem_cache_destroy(m->mcache[k]);
        m->mcache[k] = nullptr;
    }
    linux_kfree(m->ost_cnt);
    linux_kfree(m->ppname);
    // Cleared before the memory is freed, so that later lookups find no module instead of a stale
    // one. A controller that points to another module is left alone.
    if (ccp && ccp->pkmem_mgr == m) ccp->pkmem_mgr = nullptr;
    linux_kfree(m);
    rvn_log(dev_id, RVN_SYS, PL_ACT, "%s dev_id %d done\n", __func__, dev_id);
}

// ---------------------------------------------------------------------------
// Page pool
// ---------------------------------------------------------------------------
kmem_page_core *qlm_get_cpu_ptr_kmem_page_core(kmem_page_core *core)
{
    return static_cast<kmem_page_core *>(linux_get_cpu_ptr_to_die_busy(core));
}

void qlm_put_cpu_ptr_kmem_page_core(kmem_page_core *core) { linux_put_cpu_ptr(core); }

// Reaches the stack of a given CPU from any CPU, as setup, teardown and kmem_page_put need.
kmem_page_core *qlm_per_cpu_ptr_kmem_page_core(kmem_page_core *core, xt_u32 cpuid)
{
    return static_cast<kmem_page_core *>(linux_per_cpu_ptr_to_buf(core, (int)cpuid));
}

namespace {

// Frees the records of a core from `from` on (the free ones) and its array.
// The buffers go only when every record is back: a record still handed out
// keeps its buffer.
void free_kmem_core(kmem_page_core *c, xt_u32 from, xt_u32 page_num, xt_u32 order)
{
    // Makes a second call harmless: a core that failed its setup has already cleaned up after
    // itself when kmem_page_mgr_init releases it again.
    if (!c->pages) return;
    for (xt_u32 i = from; i < page_num; i++) {
        kmem_page *p = c->pages[i];
        if (!p) continue;
        linux_kfree(p);
    }
    if (from == 0) linux_vfree(c->buffers);
    c->buffers = nullptr;
    linux_kfree(c->pages);
    c->pages = nullptr;
}

// Fills one CPU's stack with memory of that CPU's node. On failure it releases what it had built,
// so the core is either complete or empty.
bool kmem_page_core_init(xt_u8 dev_id, kmem_page_mgr *mgr, xt_u32 cpu)
{
    kmem_page_core *c = qlm_per_cpu_ptr_kmem_page_core(mgr->core, cpu);
    const int node = linux_cpu_to_node((int)cpu);
    c->cpuid = cpu;
    c->mgr = mgr;
    qlm_atomic_set(&c->top, 0);
    c->pages = static_cast<kmem_page **>(
        linux_kzalloc_node(mgr->page_num * sizeof(kmem_page *), linux_gfp_kernel_mask, node));
    // Order 2 gives 16 KiB per page, so 256 pages take 4 MiB for each CPU.
    const size_t page_bytes = (size_t)QLM_PAGE_SIZE << mgr->kmem_page_order;
    c->buffers = c->pages ? static_cast<xt_u8 *>(linux_vzalloc_node(page_bytes * mgr->page_num, node)) : nullptr;
    bool ok = c->buffers != nullptr;
    for (xt_u32 i = 0; ok && i < mgr->page_num; i++) {
        kmem_page *p = static_cast<kmem_page *>(linux_kzalloc_node(sizeof(kmem_page), linux_gfp_kernel_mask, node));
        if (p) {
            p->cpuid = cpu;
            p->page = c->buffers + page_bytes * i;
        }
        c->pages[i] = p;
        ok = p != nullptr;
    }
    if (!ok) free_kmem_core(c, 0, mgr->page_num, mgr->kmem_page_order);
    rvn_log(dev_id, RVN_SYS, PL_LOG, "%s: init kmem_page core:%p on cpu:%d\n", __func__, (void *)c, cpu);
    return ok;
}

}  // namespace

qlmError kmem_page_mgr_init(xt_u8 dev_id, xt_u32 order, xt_u32 page_num)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return ERROR_MALLOC;
    // This memory is not cleared, so every field is set by hand below.
    kmem_page_mgr *mgr = static_cast<kmem_page_mgr *>(kmem_malloc(dev_id, sizeof(kmem_page_mgr)));
    if (!mgr) return ERROR_MALLOC;
    mgr->kmem_page_order = order;
    mgr->page_num = page_num;
    mgr->core = static_cast<kmem_page_core *>(linux_alloc_percpu(sizeof(kmem_page_core), alignof(kmem_page_core)));
    bool ok = mgr->core != nullptr;
    const xt_u32 cpus = linux_num_online_cpus();
    xt_u32 done = 0;
    // The counter also steps past a core that failed: if core 2 fails, it ends at 3 and the
    // release below covers cores 0 to 2.
    for (; ok && done < cpus; done++) ok = kmem_page_core_init(dev_id, mgr, done);
    if (!ok) {
        // Release every core that was filled, not only the failing one.
        for (xt_u32 cpu = 0; mgr->core && cpu < done; cpu++)
            free_kmem_core(qlm_per_cpu_ptr_kmem_page_core(mgr->core, cpu), 0, page_num, order);
        if (mgr->core) linux_free_percpu(mgr->core);
        kmem_mfree(mgr, dev_id);
        return ERROR_MALLOC;
    }
    // Published once its cores are filled: the open's watchers and the
    // page users on other threads find it whole or not at all.
    __atomic_store_n(&ccp->kmem_page_mgr, mgr, __ATOMIC_RELEASE);
    return NO_ERROR;
}

qlmError kmem_page_mgr_exit(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    kmem_page_mgr *mgr = ccp ? ccp->kmem_page_mgr : nullptr;
    if (!mgr) return NO_ERROR;
    const xt_u32 cpus = linux_num_online_cpus();
    for (xt_u32 cpu = 0; cpu < cpus; cpu++) {
        kmem_page_core *c = qlm_per_cpu_ptr_kmem_page_core(mgr->core, cpu);
        // Records below top are still with their users and are left alone. With top at 0
        // everything is back, and the buffers go too.
        free_kmem_core(c, (xt_u32)qlm_atomic_read(&c->top), mgr->page_num, mgr->kmem_page_order);
    }
    linux_free_percpu(mgr->core);
    ccp->kmem_page_mgr = nullptr;
    kmem_mfree(mgr, dev_id);
    return NO_ERROR;
}

// Takes a page from the current CPU's stack. If that is empty it sleeps and tries again, so the
// caller must be able to sleep and must expect null in the end. A reused page keeps its old
// content, since neither get nor put clears it.
kmem_page *kmem_page_get(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    kmem_page_mgr *mgr = ccp ? ccp->kmem_page_mgr : nullptr;
    if (!mgr) return nullptr;
    for (xt_u32 attempt = 0; attempt < PAGE_GET_ATTEMPTS; attempt++) {
        kmem_page_core *c = qlm_get_cpu_ptr_kmem_page_core(mgr->core);
        const xt_32 top = qlm_atomic_read(&c->top);
        // An empty stack has top equal to page_num. The cast also turns a negative top into a
        // value out of range.
        if ((xt_u32)top < mgr->page_num) {
            kmem_page *p = c->pages[top];
            qlm_atomic_inc(&c->top);
            qlm_put_cpu_ptr_kmem_page_core(mgr->core);
            return p;
        }
        // Given back before the sleep. The next attempt picks the CPU anew and may find free pages
        // on another one.
        qlm_put_cpu_ptr_kmem_page_core(mgr->core);
        const bool irqs_off = linux_irqs_disabled() != 0;
        qlm_irq_time spare{};
        qlm_irq_time *t = ccp->ftl_mq_ctx ? &ccp->ftl_mq_ctx->irq_time : &spare;
        if (irqs_off) linux_local_irq_enable(t);
        qlm_usleep(10);
        if (irqs_off) linux_local_irq_disable(t, qlm_gettimeus());
    }
    return nullptr;
}

void kmem_page_put(xt_u8 dev_id, kmem_page *data)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    kmem_page_mgr *mgr = ccp ? ccp->kmem_page_mgr : nullptr;
    // The index selects a per-CPU area, so a record with an impossible CPU is dropped.
    if (!mgr || !data || data->cpuid >= linux_num_online_cpus()) return;
    kmem_page_core *c = qlm_per_cpu_ptr_kmem_page_core(mgr->core, data->cpuid);
    // The owner's stack may be taken from concurrently: claim the slot by a
    // compare-and-exchange so that two puts never store into the same one.
    for (;;) {
        xt_32 top = qlm_atomic_read(&c->top);
        // Nothing is handed out at 0, so a surplus put is dropped instead of writing below the
        // array.
        if (top <= 0) return;
        if (qlm_atomic_cmpxchg(&c->top, top, top - 1) == top) {
            // Records may come back in any order. With A from slot 0 and B from slot 1 handed out,
            // putting A first stores it in slot 1 and B then goes to slot 0.
            c->pages[top - 1] = data;
            return;
        }
    }
}
