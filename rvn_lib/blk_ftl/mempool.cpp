// Page-order memory pool of a drive.
#include "mempool.h"

namespace {

// Allocates one head per order from 0 to max_order inclusive, so a max_order of 9 gives ten heads.
// release_heads must later get the same max_order, because the array does not record its own
// length.
qlm_mp_pages_head *new_heads(xt_u8 max_order)
{
    auto *h = static_cast<qlm_mp_pages_head *>(qlm_malloc((max_order + 1u) * sizeof(qlm_mp_pages_head)));
    if (!h) return nullptr;
    for (xt_u32 o = 0; o <= max_order; o++) {
        QLM_INIT_LIST_HEAD(&h[o].usedlist);
        QLM_INIT_LIST_HEAD(&h[o].freelist);
        __linux_spin_lock_init(&h[o].lock);
    }
    return h;
}

// Takes no lock, so nothing else may be using the list. The safe iterator is needed because each
// record is freed inside the loop; `order` must be the one its pages were allocated with.
void free_list(qlm_list_head *l, xt_u32 order)
{
    qlm_list_head *pos, *n;
    qlm_list_for_each_safe(pos, n, l)
    {
        qlm_mp_pages *rec = qlm_list_entry(pos, qlm_mp_pages, list);
        qlm_list_del(pos);
        qlm_free_pages(rec->pgs, order);
        qlm_mfree(rec);
    }
}

// Frees every block and record of every order and the array.
void release_heads(qlm_mp_pages_head *h, xt_u8 max_order)
{
    // Blocks still on a used list are freed too, so every pointer handed out from this pool is
    // dead afterwards.
    for (xt_u32 o = 0; o <= max_order; o++) {
        free_list(&h[o].usedlist, o);
        free_list(&h[o].freelist, o);
    }
    qlm_mfree(h);
}

// A block of `order` with its record, from the free list or the kernel.
qlm_mp_pages *take_block(qlm_mp_mgr *mgr, xt_u32 order)
{
    if (!mgr || order > mgr->max_order) return nullptr;
    qlm_mp_pages_head *head = &mgr->pg_heads[order];
    unsigned long flags;
    linux_spin_lock_irqsave(&head->lock, &flags);
    qlm_mp_pages *rec;
    if (qlm_list_empty(&head->freelist)) {
        // The kernel allocation runs without the lock: two allocators may
        // both create a block, and both are kept.
        linux_spin_unlock_irqrestore(&head->lock, flags);
        rec = static_cast<qlm_mp_pages *>(qlm_malloc(sizeof(qlm_mp_pages)));
        void *pgs = qlm_alloc_pages(order, linux_gfp_noio_mask);
        // Either allocation may fail alone; whichever succeeded is given back before returning.
        if (!rec || !pgs) {
            if (pgs) qlm_free_pages(pgs, order);
            qlm_mfree(rec);
            return nullptr;
        }
        rec->pgs = pgs;
        rec->pg_head = head;
        QLM_INIT_LIST_HEAD(&rec->list);
        // The lock is retaken so that both branches reach the used-list insertion holding it.
        linux_spin_lock_irqsave(&head->lock, &flags);
    } else {
        // Reuse is oldest first: puts append at the tail and this takes from the head.
        rec = qlm_list_entry(head->freelist.next, qlm_mp_pages, list);
        qlm_list_del(&rec->list);
    }
    qlm_list_add_tail(&rec->list, &head->usedlist);
    linux_spin_unlock_irqrestore(&head->lock, flags);
    return rec;
}

void to_freelist(qlm_mp_pages *rec)
{
    // The record points at its head, not at a manager, so a put needs no manager and still works
    // after another manager adopts the same head array.
    qlm_mp_pages_head *head = rec->pg_head;
    unsigned long flags;
    linux_spin_lock_irqsave(&head->lock, &flags);
    qlm_list_del(&rec->list);
    qlm_list_add_tail(&rec->list, &head->freelist);
    linux_spin_unlock_irqrestore(&head->lock, flags);
}

}  // namespace

// For example, 4096 gives order 0, 4097 gives order 1 and 8193 gives order 2.
xt_u32 size2order(xt_u32 size)
{
    linux_bug_on(size > (QLM_MP_PAGE_SIZE << QLM_MP_MAX_ORDER));
    xt_u32 order = 0;
    while ((QLM_MP_PAGE_SIZE << order) < size) order++;
    return order;
}

// The block has no record pointer in front of it, so it goes back through qlm_mp_mem_put_order or
// qlm_mp_pages_reset, not qlm_mp_mem_put.
void *qlm_mp_alloc_pages(qlm_mp_mgr *mgr, xt_u32 order)
{
    qlm_mp_pages *rec = take_block(mgr, order);
    return rec ? rec->pgs : nullptr;
}

void *qlm_mp_alloc_mem(qlm_mp_mgr *mgr, xt_u32 size) { return qlm_mp_alloc_pages(mgr, size2order(size)); }

void *qlm_mp_size_get(qlm_mp_mgr *mgr, xt_u32 size)
{
    // One extra page makes room for the record pointer while keeping the buffer page-aligned. The
    // sum is 64-bit so that a size near 4 GiB cannot wrap past the check; the largest size
    // accepted is 2 MiB less 4096.
    const xt_u64 whole = static_cast<xt_u64>(size) + QLM_MP_PAGE_SIZE;
    linux_bug_on(whole > (QLM_MP_PAGE_SIZE << QLM_MP_MAX_ORDER));
    qlm_mp_pages *rec = take_block(mgr, size2order(static_cast<xt_u32>(whole)));
    if (!rec) return nullptr;
    char *buf = static_cast<char *>(rec->pgs) + QLM_MP_PAGE_SIZE;
    reinterpret_cast<qlm_mp_pages **>(buf)[-1] = rec;
    return buf;
}

// The extra page pushes the request up one order: order 1 asks for 8192 + 4096 = 12288 bytes and
// takes an order 2 block. The pool's max_order must therefore be at least order + 1, and order 9
// hits the bug check.
void *qlm_mp_pages_get(qlm_mp_mgr *mgr, xt_u32 order) { return qlm_mp_size_get(mgr, QLM_MP_PAGE_SIZE << order); }

void qlm_mp_mem_put(void *buf)
{
    if (!buf) {
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ERR, "%s, a NULL pointer\n", "qlm_mp_mem_put");
        return;
    }
    to_freelist(reinterpret_cast<qlm_mp_pages **>(buf)[-1]);
}

// Searches the used list linearly under the lock. A block that is not on that order's list changes
// nothing.
void qlm_mp_mem_put_order(qlm_mp_mgr *mgr, void *block, xt_u32 order)
{
    if (!mgr || !block || order > mgr->max_order) return;
    qlm_mp_pages_head *head = &mgr->pg_heads[order];
    unsigned long flags;
    linux_spin_lock_irqsave(&head->lock, &flags);
    qlm_list_head *pos;
    qlm_list_for_each(pos, &head->usedlist)
    {
        qlm_mp_pages *rec = qlm_list_entry(pos, qlm_mp_pages, list);
        if (rec->pgs == block) {
            qlm_list_del(pos);
            qlm_list_add_tail(pos, &head->freelist);
            // Stopping here is required: `pos` now sits on the free list, and walking on from it
            // would never meet the used list's head.
            break;
        }
    }
    linux_spin_unlock_irqrestore(&head->lock, flags);
}

// Invalidates every outstanding block at once, since the next allocations may hand the same pages
// out again.
void qlm_mp_pages_reset(qlm_mp_mgr *mgr)
{
    if (!mgr) return;
    for (xt_u32 o = 0; o <= mgr->max_order; o++) {
        qlm_mp_pages_head *head = &mgr->pg_heads[o];
        unsigned long flags;
        linux_spin_lock_irqsave(&head->lock, &flags);
        while (!qlm_list_empty(&head->usedlist)) {
            qlm_list_head *n = head->usedlist.next;
            qlm_list_del(n);
            qlm_list_add_tail(n, &head->freelist);
        }
        linux_spin_unlock_irqrestore(&head->lock, flags);
    }
}

qlm_mp_mgr *qlm_mp_mgr_init(xt_u8 max_order, qlm_mp_fr_page *fr_cache, const char *sn)
{
    if (max_order > QLM_MP_MAX_ORDER) return nullptr;
    auto *mgr = static_cast<qlm_mp_mgr *>(qlm_malloc(sizeof(qlm_mp_mgr)));
    if (!mgr) return nullptr;
    mgr->max_order = max_order;
    const char *fn = "qlm_mp_mgr_init";
    // The cached array is adopted only when the orders match, because its length follows from
    // max_order. Its lists are taken over as they stand, so blocks on a used list stay there until
    // put or reset.
    if (fr_cache && fr_cache->pg_heads && fr_cache->max_order == max_order) {
        mgr->pg_heads = fr_cache->pg_heads;
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s, sn %s: use fr pg_heades: %p, <%d, %d>, pg_heads: %p\n", fn, sn,
                static_cast<void *>(fr_cache), fr_cache->max_order, max_order, static_cast<void *>(mgr->pg_heads));
        return mgr;
    }
    if (fr_cache && fr_cache->pg_heads) {
        release_heads(fr_cache->pg_heads, fr_cache->max_order);
        // Cleared so that a later qlm_mp_fr_release finds nothing to free.
        fr_cache->pg_heads = nullptr;
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s, sn %s: fr_cache order change, <%d, %d>\n", fn, sn,
                fr_cache->max_order, max_order);
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s, sn %s: fr_cache order change, allocate new lists\n", fn, sn);
    } else {
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s, sn %s: no fr_cache for pg_heades, allocate a new one, max_order: %d\n",
                fn, sn, max_order);
    }
    mgr->pg_heads = new_heads(max_order);
    if (!mgr->pg_heads) {
        qlm_mfree(mgr);
        return nullptr;
    }
    return mgr;
}

void qlm_mp_fr_release(qlm_mp_fr_page *fr)
{
    if (!fr || !fr->pg_heads) return;
    // The order is capped so that the walk stays within ten heads, the most a pool is created
    // with.
    release_heads(fr->pg_heads, fr->max_order > QLM_MP_MAX_ORDER ? QLM_MP_MAX_ORDER : fr->max_order);
    fr->pg_heads = nullptr;
}

void qlm_mp_mgr_exit(qlm_mp_mgr *mgr, xt_u32 fr_enabled)
{
    if (!mgr) return;
    if (fr_enabled)
        rvn_log(QLM_NO_DRIVE, BLK_MAP, PL_ACT, "%s, fast recovery enabled, skip release list array\n",
                "qlm_mp_mgr_exit");
    else
        release_heads(mgr->pg_heads, mgr->max_order);
    // The manager goes in both cases. With fast recovery the heads and blocks live on, reachable
    // only through a copy of pg_heads taken beforehand.
    qlm_mfree(mgr);
}
