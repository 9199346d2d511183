// The drive's memory module: 96 slab size classes with an outstanding-object
// counter each, and a per-CPU pool of 16 KiB pages.
#pragma once

#include "osal.h"
#include "qlm_types.h"
#include "rvn_api.h"

#define MAX_KMEM_CACH_INDEX 96
#define KMEM_NAME_LEN 32
#define RVN_KMEM_PAGE_ORDER 2
#define RVN_KMEM_PAGES_PER_CPU 256
// Largest request that has a class index at all (1 MiB).
#define KMEM_MAX_INDEXED_SIZE (1u << 20)
#define KMEM_NO_INDEX 0xFFFFFFFFu

typedef struct mem_module_s {
    xt_u32 less_than_4kb_shift;  // 6: a class below 4 KiB spans 64 bytes
    xt_u32 more_than_4kb_shift;  // 12: a class from 4 KiB on spans 4 KiB
    struct qlm_kmem_cache *mcache[MAX_KMEM_CACH_INDEX];
    char **ppname;               // cache names "qlmv%d_kmem%d"
    qlm_atomic64_t *ost_cnt;     // objects of each class handed out
    xt_u32 is_init_done;         // 1 once all 96 caches exist
    qlm_atomic64_t req_add;
    qlm_atomic64_t req_done;
    qlm_atomic64_t req_pend;
} mem_module_t;

typedef struct kmem_page {
    xt_u32 cpuid;  // CPU whose stack owns the record
    void *page;    // 2^order x 4 KiB, zeroed
} kmem_page;

typedef struct kmem_page_core {
    xt_u32 cpuid;
    qlm_atomic_t top;  // records from top on are free, those below handed out
    struct kmem_page_mgr *mgr;
    kmem_page **pages;
    // The buffers of all the core's records, one after the other: one zeroed
    // allocation instead of one per record, so that a new pool costs no
    // clearing and no memory until its pages are used.
    xt_u8 *buffers;
} kmem_page_core;

typedef struct kmem_page_mgr {
    xt_u32 kmem_page_order;
    xt_u32 page_num;       // pages per CPU
    kmem_page_core *core;  // per-CPU
} kmem_page_mgr;
static_assert(sizeof(kmem_page_mgr) == 16);

// Size classes.
xt_u32 _kmem_malloc_get_size_based_on_index(xt_u32 index);
xt_u32 _kmem_malloc_get_index(xt_u32 size);
xt_u32 count_bit(xt_u32 number);

void init_memory_module(xt_u8 dev_id);
void destroy_memory_module(mem_module_t *pkmem_mgr_in, xt_u8 dev_id);
xt_u32 kmem_is_ready(xt_u8 dev_id);
void kmem_prealloc_buffer(xt_u8 dev_id);

// kmem_malloc and kmem_mfree: rvn_api.h.
void *kmem_malloc_no_irqs_disable(xt_u8 dev_id, int size);
// A buffer aligned to 4 KiB with `size` usable bytes.
void *kmem_valloc(xt_u8 dev_id, xt_u32 size);
int kmem_free(void *ptr, xt_u8 devid);
void dec_cache_cnt(xt_u8 dev_id, xt_u32 size);
xt_u32 kmem_mfree_check(xt_u8 dev_id, void *ptr);
xt_u32 kmem_free_check(xt_u8 dev_id, void *ptr);
// Objects of a class currently handed out (0 for an unknown drive or class).
xt_64 kmem_ost_cnt(xt_u8 dev_id, xt_u32 index);

void request_add_debug_update(xt_u8 dev_id);
void request_done_debug_update(xt_u8 dev_id);

qlmError kmem_page_mgr_init(xt_u8 dev_id, xt_u32 order, xt_u32 page_num);
qlmError kmem_page_mgr_exit(xt_u8 dev_id);
kmem_page *kmem_page_get(xt_u8 dev_id);
void kmem_page_put(xt_u8 dev_id, kmem_page *data);

kmem_page_core *qlm_get_cpu_ptr_kmem_page_core(kmem_page_core *core);
void qlm_put_cpu_ptr_kmem_page_core(kmem_page_core *core);
kmem_page_core *qlm_per_cpu_ptr_kmem_page_core(kmem_page_core *core, xt_u32 cpuid);
