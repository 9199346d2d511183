// Page-order memory pool of a drive: power-of-two blocks of 4 KiB pages kept
// on a used and a free list per order. A block taken from the kernel is
// never given back while the drive runs; a put makes it the next allocation
// of its order.
#pragma once

#include "qlm_blk_ftl.h"

#define QLM_MP_MAX_ORDER 9
#define QLM_MP_PAGE_SIZE 4096u

typedef struct qlm_mp_pages_head {
    qlm_list_head usedlist;  // records handed out
    qlm_list_head freelist;  // records ready for reuse
    qlm_spinlock_t lock;
} qlm_mp_pages_head;

// One block: 2^order contiguous pages.
typedef struct qlm_mp_pages {
    qlm_list_head list;
    void *pgs;
    qlm_mp_pages_head *pg_head;
} qlm_mp_pages;

typedef struct qlm_mp_mgr {
    qlm_mp_pages_head *pg_heads;  // max_order + 1 heads, indexed by order
    xt_u8 max_order;
} qlm_mp_mgr;

// Fast-recovery form of the pool as the driver's cache keeps it: byte 0 the
// maximum order, the word at byte 8 the `pg_heads` array.
typedef struct qlm_mp_fr_page {
    xt_u8 max_order;
    xt_u8 rsvd[7];
    qlm_mp_pages_head *pg_heads;
} qlm_mp_fr_page;
static_assert(offsetof(qlm_mp_fr_page, pg_heads) == 8);

// Frees every block and record of a cached pool and its heads (a cache page
// that is not reused).
void qlm_mp_fr_release(qlm_mp_fr_page *fr);

// Smallest order whose block holds `size` bytes (0 for 0); a size above
// 2 MiB is a bug check.
xt_u32 size2order(xt_u32 size);
void *qlm_mp_alloc_pages(qlm_mp_mgr *mgr, xt_u32 order);
void *qlm_mp_alloc_mem(qlm_mp_mgr *mgr, xt_u32 size);
// A buffer of at least `size` bytes on a 4 KiB boundary that carries its
// record in the 8 bytes before it; freed with qlm_mp_mem_put.
void *qlm_mp_size_get(qlm_mp_mgr *mgr, xt_u32 size);
void *qlm_mp_pages_get(qlm_mp_mgr *mgr, xt_u32 order);
void qlm_mp_mem_put(void *buf);
void qlm_mp_mem_put_order(qlm_mp_mgr *mgr, void *block, xt_u32 order);
void qlm_mp_pages_reset(qlm_mp_mgr *mgr);
// qlm_mp_mgr_init and qlm_mp_mgr_exit (called by the driver): qlm_blk_ftl.h.
