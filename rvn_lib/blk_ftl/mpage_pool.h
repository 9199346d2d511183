// Map-page pool of a drive: 2 KiB map pages of its own slab, sized once
// for the map's capacity and a ratio (the share of the map expected to need
// extended pages, in percent), handed out and taken back under one lock.
#pragma once

#include "qlm_blk_ftl.h"

#define QLM_MPAGE_BYTES 2048u

typedef struct mpage_pool_lnode_s {
    qlm_list_head list;
    void *ptr;  // a 2 KiB map page: one half of a 4 KiB page
} mpage_pool_lnode;

struct mpage_slab_s;
typedef struct mpage_pool_mgr_s {
    qlm_mul_drv *qlm_mdrv;
    struct mpage_slab_s *slab;  // the pages
    xt_u64 cap;
    xt_u64 mpage_num;       // map pages owned (always even)
    xt_u64 free_mpage_cnt;  // map pages on free_list
    qlm_list_head free_list;       // nodes carrying a free page
    qlm_list_head free_node_list;  // spare nodes, one per page handed out
    qlm_spinlock_t list_lock;      // guards both lists and the counts
    xt_u64 debug_release_counter;
    xt_u64 debug_alloc_counter;
} mpage_pool_mgr;

// Page-aligned slabs the map's 2 KiB pages are cut from: blocks of 1 MiB
// whose first 2 KiB link the blocks, so a map page costs its 2 KiB (a 4 KiB
// page of its own would cost twice that) and memory is taken only as pages
// are needed. Pages come back to the slab, blocks only with the slab.
typedef struct mpage_slab_s {
    qlm_spinlock_t lock;  // every field below
    void *blocks;         // the newest block; each block's first word links the next
    void *free;           // freed pages, linked through their first word
    char *carve;          // next page never handed out of the newest block
    char *carve_end;
    xt_u64 nblocks;
    xt_u64 in_use;        // pages handed out
} mpage_slab;
#define MPAGE_SLAB_ORDER 8  // 1 MiB blocks

mpage_slab *mpage_slab_create(void);
// Frees every block; pages still out are gone with them.
void mpage_slab_destroy(mpage_slab *slab);
// A 2 KiB page (contents undefined), or null when no block can be had.
void *mpage_slab_get(mpage_slab *slab);
void mpage_slab_put(mpage_slab *slab, void *page);
xt_u64 mpage_slab_in_use(mpage_slab *slab);
// Bytes of the blocks the slab holds.
xt_u64 mpage_slab_bytes(mpage_slab *slab);

xt_u32 calculate_mpage_num(mpage_pool_mgr *pool, xt_u32 ratio);
qlmError alloc_mpage_pool(qlm_mul_drv *drive, xt_u32 ratio);
qlmError extend_mpage_pool(qlm_mul_drv *drive, xt_u32 new_ratio);
// Brings the pool down to `new_ratio`, its free pages going back to the
// slab, when the pages in use fit (ERROR_INVALID_PARAM, nothing changed,
// when they do not); the super-block table keeps the new ratio.
qlmError shrink_mpage_pool(qlm_mul_drv *drive, xt_u32 new_ratio);
// Null when the pool is empty or missing (after the assert).
void *flex_alloc_mpage(qlm_mul_drv *drive);
qlmError flex_release_mpage(qlm_mul_drv *drive, void *page);
qlmError free_mpage_pool(qlm_mul_drv *drive);
xt_u32 get_free_mpage_num(mpage_pool_mgr *pool);
// Pages owned and pages free, read together under the pool's lock (any
// thread; both 0 without a pool).
void get_mpage_pool_counts(mpage_pool_mgr *pool, xt_u64 *total, xt_u64 *free_cnt);
qlmError print_mpage_pool_status(qlm_mul_drv *drive);
void _put_mpage_pool_node(mpage_pool_mgr *pool, mpage_pool_lnode *node);
