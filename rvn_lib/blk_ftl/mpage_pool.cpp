// Map-page pool of a drive.
#include "mpage_pool.h"

#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "qlm_assert.h"

namespace {

// Raised when a page cannot be had, either because the pool could not be filled or because its
// free list has run dry. ASSERT_POOL below covers a missing pool and counts that do not add up.
constexpr xt_u32 ASSERT_EMPTY = 1001;
constexpr xt_u32 ASSERT_UNALIGNED = 1002;
constexpr xt_u32 ASSERT_POOL = 3000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// Without a map context the capacity is 0, so the sizing rule gives a pool of 0 pages rather than
// failing.
xt_u64 virt_cap(const qlm_mul_drv *d) { return d->l2pmap_ctx ? d->l2pmap_ctx->virt_cap : 0; }

// The sizing rule: r % of the map's radix pages, plus a fifth, even.
xt_u32 mpage_count(xt_u64 cap, xt_u32 ratio)
{
    // Multiplied in 64 bits before the division by 100, which rounds down. For 100 radix pages and
    // a ratio of 7 this gives 7, the added fifth is 140 / 100 = 1, and the result is 8. With a
    // ratio of 3 the fifth rounds to 0, and 3 is raised to 4.
    xt_u32 n = static_cast<xt_u32>(static_cast<xt_u64>(ratio) * (cap / L2P_RADIX_ENTRIES) / 100);
    n = n + static_cast<xt_u32>(static_cast<xt_u64>(n) * 20 / 100);
    // Pages are added in pairs and the callers compare the pool's total with this number exactly,
    // so an odd count could never be met.
    return (n + 1) & ~1u;
}

mpage_pool_lnode *new_node()
{
    auto *n = static_cast<mpage_pool_lnode *>(qlm_malloc(sizeof(mpage_pool_lnode)));
    if (n) QLM_INIT_LIST_HEAD(&n->list);
    return n;
}

// Two map pages of the pool's slab on the free list.
qlmError add_two_2k_mpage(qlm_mul_drv *d, mpage_pool_mgr *p)
{
    // Each allocation is tried only if the one before it succeeded, so a null b stands for a
    // failure at any of the four steps. All four are done before list_lock is taken, and the pool
    // is untouched until both pages and both nodes exist.
    void *first = mpage_slab_get(p->slab), *second = first ? mpage_slab_get(p->slab) : nullptr;
    mpage_pool_lnode *a = second ? new_node() : nullptr, *b = a ? new_node() : nullptr;
    if (!b) {
        // On this path first, second and a may each be null, and b always is. Putting back a null
        // page does nothing.
        mpage_slab_put(p->slab, first);
        mpage_slab_put(p->slab, second);
        qlm_mfree(a);
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, mpage allocate failed\n", "_add_two_2k_mpage");
        const qlmError rc = QLM_BLK_ASSERT(d, ASSERT_EMPTY);
        // The assert may itself return NO_ERROR. The caller must still learn that no pages were
        // added, or it would go on counting pairs that do not exist.
        return rc == NO_ERROR ? ERROR_MALLOC : rc;
    }
    a->ptr = first;
    b->ptr = second;
    unsigned long f;
    linux_spin_lock_irqsave(&p->list_lock, &f);
    qlm_list_add_tail(&a->list, &p->free_list);
    qlm_list_add_tail(&b->list, &p->free_list);
    p->free_mpage_cnt += 2;
    p->mpage_num += 2;
    linux_spin_unlock_irqrestore(&p->list_lock, f);
    return NO_ERROR;
}

// Stops at the first failure. Pairs added before it stay in the pool and are counted in mpage_num,
// so the pool remains consistent but smaller than asked for.
qlmError add_pairs(qlm_mul_drv *d, mpage_pool_mgr *p, xt_u32 pairs)
{
    for (xt_u32 i = 0; i < pairs; i++) {
        const qlmError rc = add_two_2k_mpage(d, p);
        if (rc != NO_ERROR) {
            rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, status: %d, i: %d\n", "alloc_mpage_pool", rc, (int)i);
            return rc;
        }
    }
    return NO_ERROR;
}

qlmError no_pool(qlm_mul_drv *d, const char *fn)
{
    rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, mpage pool is NULL now!\n", fn);
    return QLM_BLK_ASSERT(d, ASSERT_POOL);
}

// Wraps from the largest value to 1, not 0, so a counter of 0 means that the event has never
// happened.
void bump(xt_u64 *counter) { *counter = *counter == ~0ull ? 1 : *counter + 1; }

}  // namespace

// ---------------------------------------------------------------------------
// Slabs.
// ---------------------------------------------------------------------------

namespace {

constexpr size_t SLAB_BYTES = static_cast<size_t>(QLM_PAGE_SIZE) << MPAGE_SLAB_ORDER;

// The caller holds the slab's lock. Returned pages are reused, last one first, before a new one is
// carved. Null means that both sources are empty, and in_use is then left alone.
void *pop_free(mpage_slab *s)
{
    void *p = s->free;
    if (p) s->free = *static_cast<void **>(p);
    else if (s->carve && s->carve < s->carve_end) {
        p = s->carve;
        s->carve += QLM_MPAGE_BYTES;
    }
    if (p) s->in_use++;
    return p;
}

}  // namespace

mpage_slab *mpage_slab_create(void)
{
    auto *s = static_cast<mpage_slab *>(qlm_malloc(sizeof(mpage_slab)));
    if (s) __linux_spin_lock_init(&s->lock);
    return s;
}

void mpage_slab_destroy(mpage_slab *s)
{
    if (!s) return;
    for (void *b = s->blocks; b;) {
        // The link lives in the block's own first word, so it has to be read before the block is
        // freed.
        void *next = *static_cast<void **>(b);
        qlm_free_pages(b, MPAGE_SLAB_ORDER);
        b = next;
    }
    qlm_mfree(s);
}

// Tries the free list and the carving block under the lock, and takes a new block only when both
// are empty. The lock is dropped around the block allocation and taken again to link the block in,
// so the slab may have changed in between.
void *mpage_slab_get(mpage_slab *s)
{
    unsigned long f;
    linux_spin_lock_irqsave(&s->lock, &f);
    void *p = pop_free(s);
    linux_spin_unlock_irqrestore(&s->lock, f);
    if (p) return p;
    // A new block is taken without the lock; a racing taker's block stays
    // for later pages.
    auto *b = static_cast<char *>(qlm_alloc_pages(MPAGE_SLAB_ORDER, linux_gfp_noio_mask));
    if (!b) return nullptr;
    linux_spin_lock_irqsave(&s->lock, &f);
    *reinterpret_cast<void **>(b) = s->blocks;
    s->blocks = b;
    s->nblocks++;
    // The rest of the block it replaces as the carving block goes on the
    // free list, so no page is lost.
    while (s->carve && s->carve < s->carve_end) {
        *reinterpret_cast<void **>(s->carve) = s->free;
        s->free = s->carve;
        s->carve += QLM_MPAGE_BYTES;
    }
    // The first 2 KiB of the block hold its link and are never handed out. A 1 MiB block at
    // 0x100000 is carved from 0x100800 up to 0x200000, which makes 511 pages, each aligned to 2
    // KiB as flex_release_mpage requires.
    s->carve = b + QLM_MPAGE_BYTES;
    s->carve_end = b + SLAB_BYTES;
    // Cannot come back empty, since the block just added has unused pages and the lock has been
    // held since.
    p = pop_free(s);
    linux_spin_unlock_irqrestore(&s->lock, f);
    return p;
}

// The link overwrites the page's first word, so the caller must be done with the contents. The
// page must have come from this same slab, because its memory is freed with the slab's blocks.
void mpage_slab_put(mpage_slab *s, void *page)
{
    if (!page) return;
    unsigned long f;
    linux_spin_lock_irqsave(&s->lock, &f);
    *static_cast<void **>(page) = s->free;
    s->free = page;
    s->in_use--;
    linux_spin_unlock_irqrestore(&s->lock, f);
}

// Counts pages taken from the slab, which includes those waiting on a pool's free list. It is
// therefore not the number of pages the map is using.
xt_u64 mpage_slab_in_use(mpage_slab *s)
{
    if (!s) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&s->lock, &f);
    const xt_u64 n = s->in_use;
    linux_spin_unlock_irqrestore(&s->lock, f);
    return n;
}

// Whole blocks, including link space and pages not yet carved: a single page handed out already
// counts as 1 MiB. The figure does not fall when pages are put back.
xt_u64 mpage_slab_bytes(mpage_slab *s)
{
    if (!s) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&s->lock, &f);
    const xt_u64 n = s->nblocks * SLAB_BYTES;
    linux_spin_unlock_irqrestore(&s->lock, f);
    return n;
}

// ---------------------------------------------------------------------------
// The extended pages' pool.
// ---------------------------------------------------------------------------

xt_u32 calculate_mpage_num(mpage_pool_mgr *pool, xt_u32 ratio)
{
    return pool && pool->qlm_mdrv ? mpage_count(virt_cap(pool->qlm_mdrv), ratio) : 0;
}

// Builds the pool for the drive's current capacity. The ratio is recorded on the drive only once
// the pool holds exactly the computed number of pages.
qlmError alloc_mpage_pool(qlm_mul_drv *drive, xt_u32 ratio)
{
    const xt_u8 dev = dev_of(drive);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, start, cap: 0x%llx, ratio: %d\n", "alloc_mpage_pool",
            (unsigned long long)virt_cap(drive), (int)ratio);
    auto *p = static_cast<mpage_pool_mgr *>(qlm_malloc(sizeof(mpage_pool_mgr)));
    if (!p) return ERROR_MALLOC;
    p->qlm_mdrv = drive;
    p->slab = mpage_slab_create();
    if (!p->slab) {
        qlm_mfree(p);
        return ERROR_MALLOC;
    }
    QLM_INIT_LIST_HEAD(&p->free_list);
    QLM_INIT_LIST_HEAD(&p->free_node_list);
    __linux_spin_lock_init(&p->list_lock);
    // Attached before it is filled, so that after a failure further down free_mpage_pool still
    // finds the pool through the drive and can release the pages it did get.
    drive->mpage_pool = p;
    const xt_u32 n = mpage_count(virt_cap(drive), ratio);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, 2k mpage num: %ld\n", "alloc_mpage_pool", (long)n);
    const qlmError rc = add_pairs(drive, p, n / 2);
    if (rc != NO_ERROR) return rc;
    if (p->mpage_num != n) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, <%d, %d>\n", "alloc_mpage_pool", (int)p->mpage_num, (int)n);
        return QLM_BLK_ASSERT(drive, ASSERT_POOL);
    }
    drive->mpage_pool_ratio = ratio;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s end\n", "alloc_mpage_pool");
    return NO_ERROR;
}

qlmError extend_mpage_pool(qlm_mul_drv *drive, xt_u32 new_ratio)
{
    mpage_pool_mgr *p = drive->mpage_pool;
    if (!p) return no_pool(drive, "extend_mpage_pool");
    const xt_u32 n = mpage_count(virt_cap(drive), new_ratio);
    const xt_u8 dev = dev_of(drive);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, ratio: %d => %d, mpage_num: %d => %d\n", "extend_mpage_pool",
            (int)drive->mpage_pool_ratio, (int)new_ratio, (int)p->mpage_num, (int)n);
    // Growing only: a smaller target is an assert here, and shrink_mpage_pool is the way down. An
    // equal target adds nothing but still records the new ratio.
    if (n < p->mpage_num) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, new_mpage_num is smaller, <%d, %d>\n", "extend_mpage_pool",
                (int)p->mpage_num, (int)n);
        return QLM_BLK_ASSERT(drive, ASSERT_POOL);
    }
    // Both numbers are even, so the halving is exact: going from 120 to 240 pages adds 60 pairs.
    const qlmError rc = add_pairs(drive, p, static_cast<xt_u32>((n - p->mpage_num) / 2));
    if (rc != NO_ERROR) return rc;
    if (p->mpage_num != n) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, <%d, %d>\n", "extend_mpage_pool", (int)p->mpage_num, (int)n);
        return QLM_BLK_ASSERT(drive, ASSERT_POOL);
    }
    drive->mpage_pool_ratio = new_ratio;
    // The start sizes the pool from the super-block table: a pool widened
    // and then forgotten could not hold the extended pages the map saved.
    if (drive->gpmem_id) drive->gpmem_id->ps.flex_map_ratio = new_ratio;
    return NO_ERROR;
}

qlmError shrink_mpage_pool(qlm_mul_drv *drive, xt_u32 new_ratio)
{
    mpage_pool_mgr *p = drive->mpage_pool;
    if (!p) return no_pool(drive, "shrink_mpage_pool");
    const xt_u32 n = mpage_count(virt_cap(drive), new_ratio);
    const xt_u8 dev = dev_of(drive);
    qlm_list_head gone;
    QLM_INIT_LIST_HEAD(&gone);
    unsigned long f;
    linux_spin_lock_irqsave(&p->list_lock, &f);
    // The counts are read and the pages removed under one hold of the lock, so no page can be
    // handed out between the check and the removal.
    const xt_u64 was = p->mpage_num, in_use = p->mpage_num - p->free_mpage_cnt;
    // With 120 pages, 50 in use and a target of 60, the 60 pages to remove are covered by the 70
    // free ones and 10 stay free. With 61 in use the target is refused. Since in_use is at most n,
    // the loop never asks for more nodes than are free.
    const bool fits = n <= p->mpage_num && in_use <= n;
    for (xt_u64 i = 0; fits && i < was - n; i++) {
        mpage_pool_lnode *node = qlm_list_entry(p->free_list.next, mpage_pool_lnode, list);
        qlm_list_del(&node->list);
        // Collected on a private list, so that the pages and nodes are released after list_lock is
        // dropped.
        qlm_list_add_tail(&node->list, &gone);
        p->free_mpage_cnt--;
        p->mpage_num--;
    }
    linux_spin_unlock_irqrestore(&p->list_lock, f);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, ratio: %d => %d, mpage_num: %d => %d, in use: %d\n", "shrink_mpage_pool",
            (int)drive->mpage_pool_ratio, (int)new_ratio, (int)was, (int)n, (int)in_use);
    if (!fits) return ERROR_INVALID_PARAM;
    qlm_list_head *pos, *nx;
    qlm_list_for_each_safe(pos, nx, &gone)
    {
        mpage_pool_lnode *node = qlm_list_entry(pos, mpage_pool_lnode, list);
        qlm_list_del(pos);
        // The page returns to the slab, not to the system, and a later extension can take it again
        // without a new block.
        mpage_slab_put(p->slab, node->ptr);
        qlm_mfree(node);
    }
    drive->mpage_pool_ratio = new_ratio;
    if (drive->gpmem_id) drive->gpmem_id->ps.flex_map_ratio = new_ratio;
    return NO_ERROR;
}

// Takes the page at the head of the free list. Its node is not freed but parked on free_node_list,
// so that giving a page back needs no allocation and cannot fail for lack of memory. The page is
// not cleared.
void *flex_alloc_mpage(qlm_mul_drv *drive)
{
    mpage_pool_mgr *p = drive->mpage_pool;
    if (!p) {
        (void)no_pool(drive, "flex_alloc_mpage");
        return nullptr;
    }
    unsigned long f;
    linux_spin_lock_irqsave(&p->list_lock, &f);
    if (qlm_list_empty(&p->free_list) || !p->free_mpage_cnt) {
        // Copied while the lock is held, for the log line written after it is dropped.
        const int left = static_cast<int>(p->free_mpage_cnt), total = static_cast<int>(p->mpage_num);
        linux_spin_unlock_irqrestore(&p->list_lock, f);
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, no remaining mpage in pool, %d, %d\n", "flex_alloc_mpage", left,
                total);
        (void)QLM_BLK_ASSERT(drive, ASSERT_EMPTY);
        return nullptr;
    }
    mpage_pool_lnode *n = qlm_list_entry(p->free_list.next, mpage_pool_lnode, list);
    void *page = n->ptr;
    n->ptr = nullptr;
    qlm_list_del(&n->list);
    qlm_list_add_tail(&n->list, &p->free_node_list);
    p->free_mpage_cnt--;
    bump(&p->debug_alloc_counter);
    linux_spin_unlock_irqrestore(&p->list_lock, f);
    return page;
}

qlmError flex_release_mpage(qlm_mul_drv *drive, void *page)
{
    mpage_pool_mgr *p = drive->mpage_pool;
    if (!p) return no_pool(drive, "flex_release_mpage");
    const xt_u8 dev = dev_of(drive);
    // Pages start on 2 KiB boundaries, so an address ending in 0x000 or 0x800 passes and one
    // ending in 0x400 does not. Only the alignment is checked, not which slab the page came from.
    if (reinterpret_cast<uintptr_t>(page) % QLM_MPAGE_BYTES) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, the pointer is not 2k aligned: %p\n", "flex_release_mpage", page);
        return QLM_BLK_ASSERT(drive, ASSERT_UNALIGNED);
    }
    unsigned long f;
    linux_spin_lock_irqsave(&p->list_lock, &f);
    if (qlm_list_empty(&p->free_node_list)) {
        linux_spin_unlock_irqrestore(&p->list_lock, f);
        // No page of the pool is out: the page is not taken, and the caller
        // is told so.
        const qlmError rc = no_pool(drive, "flex_release_mpage");
        return rc == NO_ERROR ? ERROR_ASSERT : rc;
    }
    // Any spare node will do; it need not be the one that carried this page before. The page joins
    // the tail of the list, so the pages that have been free longest go out first.
    mpage_pool_lnode *n = qlm_list_entry(p->free_node_list.next, mpage_pool_lnode, list);
    qlm_list_del(&n->list);
    n->ptr = page;
    qlm_list_add_tail(&n->list, &p->free_list);
    bump(&p->debug_release_counter);
    p->free_mpage_cnt++;
    // Evaluated under the lock but reported after it. The page is already on the free list by
    // then, even when the assert's error is returned.
    const bool exceeded = p->free_mpage_cnt > p->mpage_num;
    linux_spin_unlock_irqrestore(&p->list_lock, f);
    if (exceeded) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, free mpage number exceeded!\n", "flex_release_mpage");
        return QLM_BLK_ASSERT(drive, ASSERT_POOL);
    }
    return NO_ERROR;
}

// Does nothing for a drive without a pool, so it can be called again. The lists are walked without
// list_lock and the pool itself is freed, so no other thread may still be using it.
qlmError free_mpage_pool(qlm_mul_drv *drive)
{
    mpage_pool_mgr *p = drive->mpage_pool;
    if (!p) return NO_ERROR;
    const xt_u8 dev = dev_of(drive);
    qlmError rc = NO_ERROR;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, start, 2k mpage num: %ld, free mpage cnt: %ld\n", "free_mpage_pool",
            (long)p->mpage_num, (long)p->free_mpage_cnt);
    if (p->free_mpage_cnt != p->mpage_num) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, free mpage cnt does not match\n", "free_mpage_pool");
        rc = QLM_BLK_ASSERT(drive, ASSERT_POOL);
    }
    // The pages go with the slab; pages still out are not freed (they are
    // lost with the assert above), so the slab stays with them.
    const bool all_back = p->free_mpage_cnt == p->mpage_num;
    // all_back had to be settled before this loop, which counts free_mpage_cnt down to 0.
    qlm_list_head *pos, *nx;
    qlm_list_for_each_safe(pos, nx, &p->free_list)
    {
        mpage_pool_lnode *n = qlm_list_entry(pos, mpage_pool_lnode, list);
        qlm_list_del(pos);
        p->free_mpage_cnt--;
        qlm_mfree(n);
    }
    if (all_back) mpage_slab_destroy(p->slab);
    qlm_list_for_each_safe(pos, nx, &p->free_node_list)
    {
        qlm_list_del(pos);
        qlm_mfree(qlm_list_entry(pos, mpage_pool_lnode, list));
    }
    // One was subtracted per node, so a remainder means that the list and its count disagreed: a
    // count of 120 over 119 nodes leaves 1.
    if (p->free_mpage_cnt) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, counter is wrong: %d\n", "free_mpage_pool", (int)p->free_mpage_cnt);
        rc = QLM_BLK_ASSERT(drive, ASSERT_POOL);
    }
    qlm_mfree(p);
    drive->mpage_pool = nullptr;
    return rc;
}

// A snapshot: the number may have changed by the time the caller looks at it.
xt_u32 get_free_mpage_num(mpage_pool_mgr *pool)
{
    if (!pool) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&pool->list_lock, &f);
    const xt_u32 n = static_cast<xt_u32>(pool->free_mpage_cnt);
    linux_spin_unlock_irqrestore(&pool->list_lock, f);
    return n;
}

// Taking both under one lock keeps total minus free equal to the pages in use; two separate reads
// could straddle an extension or a release.
void get_mpage_pool_counts(mpage_pool_mgr *pool, xt_u64 *total, xt_u64 *free_cnt)
{
    *total = *free_cnt = 0;
    if (!pool) return;
    unsigned long f;
    linux_spin_lock_irqsave(&pool->list_lock, &f);
    *total = pool->mpage_num;
    *free_cnt = pool->free_mpage_cnt;
    linux_spin_unlock_irqrestore(&pool->list_lock, f);
}

qlmError print_mpage_pool_status(qlm_mul_drv *drive)
{
    // With an fmap_size of 1 nothing is logged. For other maps a missing pool is only noted,
    // without an assert.
    if (drive->fmap_size == 1) return NO_ERROR;
    mpage_pool_mgr *p = drive->mpage_pool;
    if (!p) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, mpage pool is NULL\n", "print_mpage_pool_status");
        return NO_ERROR;
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, mpage total: %d, free: %d, total_debug: <%lld, %lld>, ratio: %d, cap: %lld\n",
            "print_mpage_pool_status", (int)p->mpage_num, (int)get_free_mpage_num(p),
            (long long)p->debug_alloc_counter, (long long)p->debug_release_counter, (int)drive->mpage_pool_ratio,
            (long long)virt_cap(drive));
    return NO_ERROR;
}

// Adds a spare node without touching the page counts. Its page pointer is cleared first, so any
// page it carried must already have another owner.
void _put_mpage_pool_node(mpage_pool_mgr *pool, mpage_pool_lnode *node)
{
    node->ptr = nullptr;
    unsigned long f;
    linux_spin_lock_irqsave(&pool->list_lock, &f);
    qlm_list_add_tail(&node->list, &pool->free_node_list);
    linux_spin_unlock_irqrestore(&pool->list_lock, f);
}
