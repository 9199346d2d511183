// Release of the driver's fast-recovery cache.
#include "fast_recovery.h"

#include "gen_mem_pool.h"
#include "mem_id_mgr.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"
#include "mempool.h"

namespace {

// Releases memory described by cache pages and carries open-block snapshots back into the drive's
// state. A cache page is read as 64-bit words holding pointers, page orders and counts;
// general_free picks the routine by the index stored beside the page, and that routine frees what
// the words lead to, innermost first. The page itself is left to the caller. At start-up
// search_fr_cache finds a block's snapshot and recover_blk_meta_by_fr_cache copies it out, which
// has to happen before drop_all_fr_cache clears the entries.
constexpr xt_u8 kNoDrive = 255;

xt_u64 word(const void *page, xt_u32 k) { return static_cast<const xt_u64 *>(page)[k]; }
void *ptr(xt_u64 w) { return reinterpret_cast<void *>(static_cast<uintptr_t>(w)); }
// Both 0 and all ones stand for "no pointer" in a cache page.
bool valid(xt_u64 w) { return w != 0 && w != ~0ull; }
// A page order read from a cache page; an order beyond the pools' largest
// frees nothing (it cannot describe a block of ours).
bool order_ok(xt_u64 o) { return o <= 10; }
// Does nothing when either the pointer or the order is unusable, so callers can pass words
// straight from a page.
void free_pages(xt_u64 w, xt_u64 order)
{
    if (valid(w) && order_ok(order)) qlm_free_pages(ptr(w), (unsigned)order);
}

// For pages that lead to no further memory. It still returns 0, which tells the caller to free the
// page itself.
xt_u64 well_format_free(void *) { return 0; }

// A routing leaf: the first `slots` entries that hold the first half of a
// map-page pair (4 KiB aligned) free the pair's page; a second half is freed
// through its first.
void free_routing_leaf(xt_u64 leaf, xt_u64 slots, xt_u64 order)
{
    if (!order_ok(order)) return;
    const auto *e = static_cast<const xt_u64 *>(ptr(leaf));
    // The slot count comes from the cache page, so it is also capped by what the leaf can hold: an
    // order-0 leaf of 4 KiB has 512 entries of 8 bytes.
    const xt_u64 cap = (QLM_PAGE_SIZE << order) / 8;
    for (xt_u64 s = 0; s < slots && s < cap; s++)
        if (valid(e[s]) && e[s] % QLM_PAGE_SIZE == 0) free_pages(e[s], 0);
    // The leaf goes last because its entries are read from it in the loop.
    free_pages(leaf, order);
}

// Walks three levels: the root table, pages of leaf pointers, and the routing leaves with their
// map pages. Word 0 is the root, 3 its order, 4 the total of leaves, 5 the leaves per pointer
// page, 6 the slots per leaf, 7 the leaf order and 8 the root slots in use.
xt_u64 free_l2p_v1(void *page)
{
    const xt_u64 root = word(page, 0);
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "force free function begin, l2p_ptr = %p, version = 1\n", ptr(root));
    if (valid(root)) {
        const auto *r = static_cast<const xt_u64 *>(ptr(root));
        xt_u64 remaining = (xt_u32)word(page, 4);
        // With an unusable root order this is 0: the walk is skipped, and the final free_pages
        // refuses the same order, so nothing is released.
        const xt_u64 per = word(page, 5), slots = word(page, 6), leaf_order = word(page, 7);
        // The root table is one block of pages: its slots end with it.
        const xt_u64 root_slots = order_ok(word(page, 3)) ? (QLM_PAGE_SIZE << word(page, 3)) / 8 : 0;
        const xt_u64 used = word(page, 8) < root_slots ? word(page, 8) : root_slots;
        for (xt_u64 i = 0; i < used; i++) {
            // With 1000 leaves and 512 per page, the first root slot covers 512, the second 488
            // and later ones none.
            const xt_u64 n = per < remaining ? per : remaining;
            // Counted down before the empty-slot test, so a missing pointer page still uses up its
            // share and the last page's count stays right.
            remaining = remaining > per ? remaining - per : 0;
            if (!valid(r[i])) continue;
            const auto *leaves = static_cast<const xt_u64 *>(ptr(r[i]));
            // Pointer pages are single pages, so the index must also stay within FR_PAGE_WORDS,
            // whatever the count says.
            for (xt_u64 j = 0; j < n && j < FR_PAGE_WORDS; j++)
                if (valid(leaves[j])) free_routing_leaf(leaves[j], slots, leaf_order);
            free_pages(r[i], 0);
        }
        free_pages(root, word(page, 3));
    }
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "force free function end, l2p_ptr = %p, version = 1\n", ptr(root));
    return 0;
}

// Words 0 and 1 are two tables of buffer pointers sharing one table order (16), buffer order (17)
// and buffer count (18). Each table's buffers are freed before the table that lists them; a
// missing table does not stop the other from being freed.
void free_mlog_tables(void *page)
{
    const xt_u64 tbl_order = word(page, 16), buf_order = (xt_u32)word(page, 17), bufs = word(page, 18);
    for (xt_u32 k = 0; k < 2; k++) {
        const xt_u64 t = word(page, k);
        if (!valid(t) || !order_ok(tbl_order)) continue;
        const auto *b = static_cast<const xt_u64 *>(ptr(t));
        const xt_u64 slots = (QLM_PAGE_SIZE << tbl_order) / 8;
        for (xt_u64 i = 0; i < bufs && i < slots; i++) free_pages(b[i], buf_order);
        free_pages(t, tbl_order);
    }
}

xt_u64 free_mlog_v1(void *page)
{
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "force free function begin, mlog = [%p, %p], version = 1\n", ptr(word(page, 0)),
            ptr(word(page, 1)));
    free_mlog_tables(page);
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "force free function end, mlog = [%p, %p], version = 1\n", ptr(word(page, 0)),
            ptr(word(page, 1)));
    return 0;
}

// Same layout as version 1, plus a qlm_gen_mm pointer in word 30, which is deleted after the
// tables.
xt_u64 free_mlog_v2(void *page)
{
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "force free function begin, mlog = [%p, %p], gen_mm = %p, version = 2\n",
            ptr(word(page, 0)), ptr(word(page, 1)), ptr(word(page, 30)));
    free_mlog_tables(page);
    if (valid(word(page, 30))) del_gen_mem(static_cast<qlm_gen_mm *>(ptr(word(page, 30))));
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "force free function end, mlog = [%p, %p], gen_mm = %p, version = 2\n",
            ptr(word(page, 0)), ptr(word(page, 1)), ptr(word(page, 30)));
    return 0;
}

xt_u64 free_mpage_fls_list_v1(void *page)
{
    if (valid(word(page, 0))) qlm_kfree(ptr(word(page, 0)));
    return 0;
}

xt_u64 free_bitmap_v1(void *page)
{
    // The counts' place depends on k: for k = 2 the rows are in word 10 and the columns in word
    // 11. If they would fall outside the page, the table alone is freed.
    const xt_u64 table = word(page, 0), k = word(page, 1);
    // The selector's two counts must lie inside the page.
    if (valid(table) && 3 + 4 * k < FR_PAGE_WORDS) {
        const xt_u64 rows = word(page, (xt_u32)(2 + 4 * k)), cols = word(page, (xt_u32)(3 + 4 * k));
        auto *const *row = static_cast<void *const *>(ptr(table));
        for (xt_u64 r = 0; r < rows; r++) {
            if (!valid(reinterpret_cast<uintptr_t>(row[r]))) continue;
            auto *const *e = static_cast<void *const *>(row[r]);
            // Elements, then their row, then the table: each level holds the only pointers used to
            // reach the one below.
            for (xt_u64 c = 0; c < cols; c++)
                if (valid(reinterpret_cast<uintptr_t>(e[c]))) qlm_kfree(e[c]);
            qlm_kfree(row[r]);
        }
    }
    if (valid(table)) qlm_kfree(ptr(table));
    return 0;
}

xt_u64 free_mempool_v1(void *page)
{
    auto *fr = static_cast<qlm_mp_fr_page *>(page);
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "%s: free memory pool, <%d, %p>\n", "free_mempool_v1", (int)fr->max_order,
            static_cast<void *>(fr->pg_heads));
    // This loop only logs the orders; qlm_mp_fr_release below does the freeing. The second bound
    // keeps an oversized max_order from running the log on.
    for (xt_u32 o = 0; fr->pg_heads && o <= fr->max_order && o <= QLM_MP_MAX_ORDER; o++)
        rvn_log(kNoDrive, BLK_MAP, PL_ACT, "%s: free list order: %d\n", "free_mempool_v1", (int)o);
    qlm_mp_fr_release(fr);
    return 0;
}

xt_u64 free_drvq_v1(void *page)
{
    for (xt_u32 k = 0; k < FR_DRVQ_WORDS; k++)
        if (word(page, k)) qlm_mfree(ptr(word(page, k)));
    return 0;
}

typedef xt_u64 (*fr_free_fn)(void *page);
// The position in this array is the func_index stored in the cache, so the order must not change:
// version 2 of the mlog routine sits at 5, apart from version 1 at 2. New routines belong at the
// end, with FR_FREE_FUNCS raised.
const fr_free_fn kFree[FR_FREE_FUNCS] = {well_format_free, free_l2p_v1,    free_mlog_v1,    free_mpage_fls_list_v1,
                                         free_bitmap_v1,   free_mlog_v2,   free_mempool_v1, free_drvq_v1};

}  // namespace

// Returns 1 only for an index outside the table, which is checked even before a null page; a null
// page is a successful no-op.
xt_u64 general_free(void *page, xt_u64 func_index)
{
    rvn_log(kNoDrive, BLK_MAP, PL_ACT, "fast_recovery: %s, ptr: %p, func_index: %d, size: %d\n", "general_free", page,
            (int)func_index, (int)FR_FREE_FUNCS);
    if (func_index >= FR_FREE_FUNCS) {
        rvn_log(kNoDrive, BLK_MAP, PL_ERR, "%s, free index out of boundary\n", "general_free");
        return 1;
    }
    if (!page) {
        rvn_log(kNoDrive, BLK_MAP, PL_ACT, "%s, pass in a NULL ptr\n", "general_free");
        return 0;
    }
    return kFree[func_index](page);
}

// ---------------------------------------------------------------------------
// Start-up's use of the cache.
// ---------------------------------------------------------------------------
namespace {

constexpr xt_u32 kMetaGen = 3000;   // assert id

// The caller must have checked that the entry's pointer is set.
const xt_u64 *snapshot(const qlvv_bd_data *c, xt_u32 idx)
{
    return static_cast<const xt_u64 *>(c->cache[idx].ptr);
}

}  // namespace

// Compares the low 32 bits of the block number kept in each open-block snapshot. Returns the
// entry's index, or 0 when there is no cache or no match, so 0 must not be used as an open-block
// entry.
xt_u32 search_fr_cache(const qlvv_bd_data *cache, xt_u32 sbid)
{
    if (!cache)
        return 0;
    for (xt_u32 i = FR_OPEN_BLK_FIRST; i <= FR_OPEN_BLK_LAST; i++)
        if (cache->cache[i].ptr && (xt_u32)snapshot(cache, i)[FR_W_SBID] == sbid)
            return i;
    return 0;
}

bool fr_cache_has_map(const qlm_mul_drv *drive)
{
    return drive->fr_cache && drive->fr_cache->cache[FR_MAP_ENTRY].ptr;
}

// Copies one snapshot to three places, each only if it exists: the scan context's footer, the
// stream's map-log update and the block's run-time counters. An index outside the open-block
// entries, or an empty entry, is an assert and changes nothing.
qlmError recover_blk_meta_by_fr_cache(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 idx)
{
    const xt_u8 dev = drive->rvn_devID;
    if (idx < FR_OPEN_BLK_FIRST || idx > FR_OPEN_BLK_LAST || !drive->fr_cache || !drive->fr_cache->cache[idx].ptr) {
        rvn_log(kNoDrive, BLK_MAP, PL_ERR, "fast_recovery, fr_idx = %d\n", idx);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    const xt_u64 *w = snapshot(drive->fr_cache, idx);
    // Open-block entries lie in stream order, so the distance from the first one is the stream
    // number.
    const xt_u32 stream = idx - FR_OPEN_BLK_FIRST;
    rvn_log(dev, BLK_MAP, PL_ACT, "%s, for block: %d, stream: %d\n", __func__, sbid, stream);
    for (xt_u32 k = 0; k <= FR_W_C_SPACE; k++)
        rvn_log(dev, BLK_MAP, PL_LOG, "fr_cache[%d]: 0x%llx\n", k, (unsigned long long)w[k]);
    // The block's footer record: sizes and counts as the snapshot kept them.
    open_blk_scan_ctx *S = open_blk_scan_find(drive, sbid);
    if (S) {
        S->footer.mlog_sz = (xt_u32)w[FR_W_MLOG_SZ];
        S->footer.clen_sz = (xt_u32)w[FR_W_CLEN_SZ];
        S->footer.mlog_b2n_cnt = (xt_u32)w[FR_W_MLOG_B2N_CNT];
        S->footer.total_b2n = (xt_u32)w[FR_W_TOTAL_B2N];
        S->footer.padded = (xt_u32)w[FR_W_PADDED];
        S->footer.eh_padded = (xt_u32)w[FR_W_EH_PADDED];
    }
    if (drive->obscan) {
        open_blk_ml_update *m = &drive->obscan->ml_updt[stream];
        *m = {sbid, (xt_u32)w[FR_W_MLOG_SZ], (xt_u32)w[FR_W_CLEN_SZ]};
        pf_maplog_update_stream(dev, m, stream);
    }
    if (drive->gpmem_id && sbid < MIM_MAX_MEM_ID) {
        mim_param_not_power_safe_t *nps = &drive->gpmem_id->param_nps[sbid];
        qlm_atomic_set(&nps->buf_idx, (xt_32)w[FR_W_BUF_IDX]);
        qlm_atomic64_set(&nps->c_space, (xt_64)w[FR_W_C_SPACE]);
        qlm_atomic_set(&nps->blk_total_lba, (xt_32)w[FR_W_TOTAL_LBA]);
        // The reset must come before the add, or it would wipe the totals just taken from the
        // snapshot.
        mim_reset_block_data(drive, sbid);
        mim_add_block_data(drive, sbid, (xt_u32)w[FR_W_TOTAL_LBA], w[FR_W_C_SPACE]);
    }
    return NO_ERROR;
}

// Empties the cache except for the two FR_KEEP entries. Without a cache the loop does not run and
// the result is still NO_ERROR.
qlmError drop_all_fr_cache(qlm_mul_drv *drive)
{
    qlvv_bd_data *c = drive->fr_cache;
    rvn_log(drive->rvn_devID, BLK_SYS, PL_ACT, "%s, start\n", __func__);
    for (xt_u32 i = 0; c && i < QLVV_BD_DATA_ENTRIES; i++) {
        if (i == FR_KEEP_A || i == FR_KEEP_B || !c->cache[i].ptr)
            continue;
        rvn_log(drive->rvn_devID, BLK_SYS, PL_ACT, "%s, free %d\n", __func__, i);
        // general_free reads its words from the page, so the page can only be released afterwards,
        // and is released only when a routine ran.
        if (general_free(c->cache[i].ptr, c->cache[i].free_func_index) == 0)
            qlm_free_pages(c->cache[i].ptr, 0);
        // Clearing the pointer makes a second call skip the entry, and search_fr_cache no longer
        // finds a snapshot there.
        c->cache[i].ptr = nullptr;
    }
    rvn_log(drive->rvn_devID, BLK_SYS, PL_ACT, "%s, exit\n", __func__);
    return NO_ERROR;
}

// Logs which of the three open-block snapshots were present, then drops the cache. The log has to
// come first because the drop clears the pointers it tests.
qlmError fr_cache_back_to_pf(qlm_mul_drv *drive)
{
    for (xt_u32 s = 0; s < 3; s++) {
        const bool present = drive->fr_cache && drive->fr_cache->cache[FR_OPEN_BLK_FIRST + s].ptr;
        rvn_log(drive->rvn_devID, BLK_SYS, PL_ACT, "%s, stream: %d, mm_freed: %d\n", __func__, s, present ? 1 : 0);
    }
    return drop_all_fr_cache(drive);
}
