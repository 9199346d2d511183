// Routing inside a zone and the zone table.
#include "l2p_tree.h"

#include "qlm_assert.h"

namespace {

// Builds, walks and frees the routing from a zone number and a zone-relative LBA to a map page. A
// two-level table holds one leaf pointer per zone, and the leaf's 512 slots hold the map pages; a
// flex map gives up the last three slots to second-layer pages that lead to its extended pages.
// The table is built top down and freed bottom up, because each level holds the only pointers used
// here to free the one below. Lookups take no lock themselves. An empty slot is all ones or a
// value below 4,096, so fresh memory filled with 0xFF or zeros already reads as empty.
constexpr xt_u32 ASSERT_ID = 3000;
constexpr xt_u64 SLOW_WORK_US = 10000;
constexpr xt_u64 TOO_SLOW_US = 22000000;
constexpr xt_u32 RATE_MS = 10000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// A flex map has one primary entry per group of 4 or 8 LBAs; other sizes use plain radix pages and
// get no second layer.
bool is_flex(const qlm_mul_drv *d) { return d->fmap_size == 4 || d->fmap_size == 8; }

xt_u32 lba_per_mpage(const qlm_mul_drv *d) { return l2p_lba_per_mpage(d->l2pmap_ctx, d->fmap_size); }

// Rejects both forms of an empty slot. An odd media location passes, so code that reads through
// the pointer must test the low bit first, as rout_tree_lookup does.
bool real_addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) > 4095 && reinterpret_cast<uintptr_t>(p) != ~uintptr_t(0);
}

// At most one print per 10 s of the device layer's clock per message.
bool rate_ok(qlm_mul_drv *d, xt_u32 which)
{
    const xt_u32 now = logtime;
    if (d->map_log_ms[which] && now - d->map_log_ms[which] < RATE_MS) return false;
    // Zero marks a message that has not been printed yet, so a clock reading of 0 is stored as 1.
    // After a print at 1,000 ms, a call at 5,000 is refused and one at 11,000 prints again.
    d->map_log_ms[which] = now ? now : 1;
    return true;
}

qlmError fatal(qlm_mul_drv *d)
{
    const qlmError rc = QLM_BLK_ASSERT(d, ASSERT_ID);
    // A device that is gone keeps its own code so the caller can tell it from a failed check;
    // other results become ERROR_ASSERT.
    return rc == ERROR_DEVICE_GONE ? rc : ERROR_ASSERT;
}

void *zone_page(qlm_mul_drv *) { return qlm_alloc_pages_node(0, 0, linux_gfp_noio_mask); }

}  // namespace

void *alloc_page_with_retry(qlm_mul_drv *drive, xt_u32 order)
{
    // The attempts follow each other without a pause. After the tenth failure the drive asserts
    // and the caller gets null, which it must still handle.
    for (int i = 0; i < ROUT_ALLOC_TRIES; i++)
        if (void *p = qlm_alloc_pages_atomic(order)) return p;
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: routing leaf alloc failed, order: %d\n", "alloc_page_with_retry",
            (int)order);
    (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    return nullptr;
}

// Makes one zone's leaf, without map pages. *slot is written only on success, so after a failure
// it keeps its earlier value.
qlmError radix_rout_tree_init(qlm_mul_drv *drive, qlm_mpage ***slot, xt_u32 num_lba)
{
    if (num_lba > L2P_MAX_LBA_PER_ZONE) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, num_lba: %d\n", "radix_rout_tree_init", (int)num_lba);
        return fatal(drive);
    }
    auto **leaf = static_cast<qlm_mpage **>(alloc_page_with_retry(drive, 0));
    if (!leaf) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "first layer page failed\n");
        qlm_udelay(20);
        return ERROR_ASSERT;
    }
    // One page is 512 pointers of 8 bytes, and all ones in each marks it empty.
    qlm_memset(leaf, 0xFF, QLM_PAGE_SIZE);
    if (is_flex(drive)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, allocate extended map\n", "radix_rout_tree_init");
        // Second-layer pages go into slots 511, 510 and 509 in that order, so primary pages of a
        // flex zone have to stay below slot 509.
        for (xt_u32 t = 0; t < 3; t++) {
            void *second = alloc_page_with_retry(drive, 0);
            if (!second) {
                rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "second layer page failed, order\n");
                // Undoes the t pages already placed: a failure at t = 2 frees those in slots 511
                // and 510, then the leaf.
                for (xt_u32 k = 0; k < t; k++) qlm_free_pages(leaf[ROUT_SLOTS - 1 - k], 0);
                qlm_free_pages(leaf, 0);
                qlm_udelay(20);
                return ERROR_ASSERT;
            }
            qlm_memset(second, 0, QLM_PAGE_SIZE);
            leaf[ROUT_SLOTS - 1 - t] = static_cast<qlm_mpage *>(second);
        }
    }
    *slot = leaf;
    return NO_ERROR;
}

void print_routing_tree(qlm_mul_drv *drive)
{
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s %d: Rout-tree %u is not rb-tree\n", "print_routing_tree", __LINE__,
            (unsigned)RADIX_ROUTING);
}

// Frees the routing pages only. Map pages must be released beforehand, since their addresses are
// lost with the leaf. An empty leaf counts as success.
qlmError radix_rout_tree_free(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u32 num_lba)
{
    if (num_lba > L2P_MAX_LBA_PER_ZONE) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, num_lba: %d\n", "radix_rout_tree_free", (int)num_lba);
        return fatal(drive);
    }
    if (!real_addr(leaf)) return NO_ERROR;
    if (is_flex(drive)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s, free extended map\n", "radix_rout_tree_free");
        for (xt_u32 t = 0; t < 3; t++) {
            qlm_mpage *second = leaf[ROUT_SLOTS - 1 - t];
            if (!real_addr(second)) {
                rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, extended routing leave is empty, i: %d\n",
                        "radix_rout_tree_free", (int)t);
                (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
                // An empty second-layer slot asserts but does not stop the loop, so the other
                // pages and the leaf are still freed.
                continue;
            }
            qlm_free_pages(second, 0);
        }
    }
    qlm_free_pages(leaf, 0);
    return NO_ERROR;
}

xt_u32 mpage_index_in_zone(qlm_mul_drv *drive, xt_u64 lba_in_zone, xt_u32 *rem)
{
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    if (!is_type_radix(m->mpage_type)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d: mpage type is wrong %u!\n", "mpage_index_in_zone", __LINE__,
                m->mpage_type);
        if (rem) *rem = 0;
        // All ones is above any slot number, so the range checks in rout_tree_lookup and
        // rout_slot_of turn it into null.
        return ~0u;
    }
    const xt_u32 p = lba_per_mpage(drive);
    // With 250 LBAs per page, zone LBA 1,003 gives index 4 and remainder 3.
    if (rem) *rem = static_cast<xt_u32>(lba_in_zone % p);
    return static_cast<xt_u32>(lba_in_zone / p);
}

// Null means no leaf, an index past the leaf or an empty slot. A result with its low bit set is a
// media location and must not be dereferenced.
qlm_mpage *rout_tree_lookup(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u64 lba_in_zone, qlm_mpage ***slot,
                            xt_u64 *first_lba)
{
    const xt_u32 idx = mpage_index_in_zone(drive, lba_in_zone, nullptr);
    const xt_u32 p = lba_per_mpage(drive);
    if (!real_addr(leaf)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_WNT, "%s root null lba %lx index %d lba_per_mpage %xh\n", "rout_tree_lookup",
                (unsigned long)lba_in_zone, (int)idx, p);
        return nullptr;
    }
    if (idx >= ROUT_SLOTS) return nullptr;
    // Both outputs are set before the slot is examined, so a caller that gets null for an empty
    // slot still learns where the page belongs. Without a leaf or with an index out of range they
    // stay untouched. first_lba is relative to the zone.
    if (first_lba) *first_lba = static_cast<xt_u64>(idx) * p;
    if (slot) *slot = &leaf[idx];
    qlm_mpage *page = leaf[idx];
    if (!real_addr(page)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_WNT, "%s mpage null lba %lx index %d lba_per_mpage %xh\n",
                "rout_tree_lookup", (unsigned long)lba_in_zone, (int)idx, p);
        return nullptr;
    }
    // An odd slot value is a media location, not a page to read.
    if (reinterpret_cast<uintptr_t>(page) & 1) return page;
    // A wrong magic number is only logged; the page is still returned.
    if (page->header.MAGIC_NUM != MPAGE_HEADER_MAGIC)
        rvn_log(dev_of(drive), BLK_MAP, PL_WNT, "%s lba %lx index %d lba_per_mpage %xh lba_start %lxh\n",
                "rout_tree_lookup", (unsigned long)lba_in_zone, (int)idx, p, (unsigned long)page->header.LBA_start);
    return page;
}

// Counts how many LBAs of the inclusive range lba_start to target_lba one page can serve, so that
// a longer request can be cut at page borders. The LBAs are absolute, and start_lba_inz is the
// first LBA of the zone. Zero means failure, so a caller that loops must not treat it as progress.
xt_u32 get_num_lba_in_mpage(qlm_mul_drv *drive, qlm_mpage **, xt_u64 lba_start, xt_u64 target_lba, qlm_mpage *,
                            xt_u64 first_lba_mpage, xt_u64 start_lba_inz)
{
    const qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    // The entry count follows from the 2,000-byte entry area: 166 entries of 12 bytes, 125 of 16,
    // or 250 of 8. A different count in the map context would make the page borders below wrong.
    const xt_u32 want = drive->fmap_size == 4 ? 166 : drive->fmap_size == 8 ? 125 : L2P_RADIX_ENTRIES;
    const char *fn = "get_num_lba_in_mpage";
    if (m->num_entry_mpage != want) {
        // A frozen drive returns zero without logging or asserting.
        if (qlm_drive_frozen(drive)) return 0;
        if (rate_ok(drive, 0))
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d: map ctx is corrupted num_entry_mpage %u\n", fn, __LINE__,
                    m->num_entry_mpage);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return 0;
    }
    const xt_u32 p = lba_per_mpage(drive);
    const xt_u32 tot = static_cast<xt_u32>(target_lba - lba_start + 1);
    if (lba_start < first_lba_mpage || lba_start > first_lba_mpage + p) {
        if (rate_ok(drive, 1))
            rvn_log(dev_of(drive), BLK_MAP, PL_ERR,
                    "%s 1 %d: Get wrong mpage! request lba: %llxh <-> %llxh, first lba in mpage %llxh, tot lba %u\n",
                    fn, __LINE__, (unsigned long long)lba_start, (unsigned long long)target_lba,
                    (unsigned long long)first_lba_mpage, tot);
        return 0;
    }
    // The last usable LBA is the smallest of three ends: zone, virtual capacity and page. The
    // capacity matters where a zone reaches past the end of the drive.
    xt_u64 last = start_lba_inz + m->lba_per_zone - 1;
    if (m->virt_cap - 1 < last) last = m->virt_cap - 1;
    const xt_u64 last_inp = first_lba_mpage + p - 1;
    if (last_inp < last) last = last_inp;
    // For a page of 250 LBAs from 500, a request 700 to 800 ends at 749 and gives 50. A start of
    // 750 passes the check above, but the inner test makes it 0 instead of letting the unsigned
    // subtraction wrap.
    const xt_u64 n = last < target_lba ? (last >= lba_start ? last - lba_start + 1 : 0) : target_lba - lba_start + 1;
    if (!n && rate_ok(drive, 2))
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR,
                "%s 2 %d: Get wrong mpage! request lba: %llxh <-> %llxh, start_lba_inz %llxh, lba_per_zone %d, "
                "last_lba_inz %llxh, tot_lba %u, first lba in mpage %llxh, last_lba_inp %llxh\n",
                fn, __LINE__, (unsigned long long)lba_start, (unsigned long long)target_lba,
                (unsigned long long)start_lba_inz, (int)m->lba_per_zone,
                (unsigned long long)(start_lba_inz + m->lba_per_zone - 1), tot,
                (unsigned long long)first_lba_mpage, (unsigned long long)last_inp);
    return static_cast<xt_u32>(n);
}

// Returns the slot's address without looking at its content, so an empty slot or a media location
// is also a valid result.
qlm_mpage **rout_slot_of(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u64 lba_in_zone)
{
    if (!real_addr(leaf)) return nullptr;
    const xt_u32 idx = mpage_index_in_zone(drive, lba_in_zone, nullptr);
    return idx < ROUT_SLOTS ? &leaf[idx] : nullptr;
}

// Finds the second-layer slot of an extended page. It applies to flex maps only, and lba_start is
// zone-relative, a multiple of 250 and below 384,000, the reach of the three second-layer pages.
qlm_mpage **get_rout_slot_ptr(qlm_mul_drv *drive, xt_u32 zone, xt_u64 lba_start)
{
    if (lba_start % L2P_RADIX_ENTRIES) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, not an extended mpage, <%d, %d>\n", "get_rout_slot_ptr",
                (int)zone, (int)lba_start);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return nullptr;
    }
    qlm_mpage **leaf = _get_rtree_root(drive, zone);
    if (!real_addr(leaf)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, mpage slot: <%d, %d>\n", "get_rout_slot_ptr", (int)zone,
                (int)lba_start);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return nullptr;
    }
    // For lba_start 128,250 the quotient is 1, which selects leaf slot 510; 128,250 / 250 = 513,
    // and modulo 512 that is slot 1 of the second-layer page.
    auto **second = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - lba_start / ROUT_EXT_LBAS]);
    return &second[(lba_start / L2P_RADIX_ENTRIES) % ROUT_SLOTS];
}

// Builds or frees the leaves of a run of zones. It returns nothing, so a leaf that could not be
// built shows only as a zone slot still at its earlier value.
void radix_routing_tree_mem_magr_zone_range(qlm_mul_drv *drive, void **table, xt_u32 op, xt_u32 start_zone,
                                            xt_u32 zone_num, xt_u32 no_mpage_init)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    const xt_u8 dev = dev_of(drive);
    const char *fn = "radix_routing_tree_mem_magr_zone_range";
    // Freeing waits while the page-load thread state is 1; a frozen drive ends the wait early.
    if (op == _ROUT_FREE) {
        while (qlm_sync_fetch(&drive->mpage_load_thread_state) == 1 && !qlm_drive_frozen(drive)) qlm_usleep(10);
        rvn_log(dev, BLK_MAP, PL_ACT, "%s Do free now, map_ctx->tot_mpage_alloc is %llx\n", fn,
                (unsigned long long)m->tot_mpage_alloc);
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "%s qlm_mdrv: %p, map_ctx: %p no_mpage_init %d\n", fn, static_cast<void *>(drive),
            static_cast<void *>(m), (int)no_mpage_init);
    const xt_u64 t0 = qlm_gettimeus();
    xt_u64 burst = t0;
    for (xt_u32 k = start_zone; k < start_zone + zone_num; k++) {
        // Zone L2P_ZONES_PER_PAGE + 3 is found in table page 1, slot 3.
        auto *second = static_cast<qlm_mpage ***>(table[k / L2P_ZONES_PER_PAGE]);
        qlm_mpage ***slot = &second[k % L2P_ZONES_PER_PAGE];
        if (op == _ROUT_INIT) {
            // With no_mpage_init set, the zone gets an empty leaf and no map pages.
            if (radix_rout_tree_init(drive, slot, m->lba_per_zone) == NO_ERROR && !no_mpage_init)
                raidx_mpage_init(drive, *slot, k, &m->sys_page);
        } else {
            if (real_addr(*slot)) {
                // Map pages go first because they are reached through the leaf. The slot is then
                // set to all ones, so a later pass over the zone finds nothing to free.
                if (m->tot_mpage_alloc) radix_mpage_free(drive, *slot);
                (void)radix_rout_tree_free(drive, *slot, m->lba_per_zone);
            }
            *slot = reinterpret_cast<qlm_mpage **>(~uintptr_t(0));
        }
        // After more than 10 ms of work the loop sleeps for 1 ms, so that a large map does not
        // hold the CPU throughout.
        if (qlm_gettimeus() - burst > SLOW_WORK_US) {
            qlm_msleep(1);
            burst = qlm_gettimeus();
        }
    }
    if (qlm_gettimeus() - t0 > TOO_SLOW_US)
        rvn_log(dev, BLK_MAP, PL_ACT, "%s spent more than 22 seconds,too much time spent!!!\n", fn);
    if (op == _ROUT_INIT)
        rvn_log(dev, BLK_MAP, PL_ACT, "%s %d: MAP init: rout-tree for %u radix zone. Total radix mpage: %llx\n", fn,
                __LINE__, m->valid_zone_num, (unsigned long long)m->tot_mpage_alloc);
    else
        rvn_log(dev, BLK_MAP, PL_ACT, "%s %d: MAP free: rout-tree for %u radix zone. Total radix mpage: %llx\n", fn,
                __LINE__, m->valid_zone_num, (unsigned long long)m->tot_mpage_free);
}

void **l2p_tree_alloc(qlm_mul_drv *drive, xt_u64)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    // Order 1 gives two contiguous pages for the top level; the release must pass the same order.
    auto **first = static_cast<void **>(qlm_alloc_pages_node(1, 0, linux_gfp_noio_mask));
    if (!first) {
        rvn_log(dev_of(drive), BLK_SYS, PL_WNT, "%s %d: Memory allocation failure\n", "l2p_tree_alloc", __LINE__);
        return nullptr;
    }
    for (xt_u32 i = 0; i < m->num_radix_leave; i++) {
        first[i] = zone_page(drive);
        if (!first[i]) {
            for (xt_u32 k = 0; k < i; k++) qlm_free_pages(first[k], 0);
            qlm_free_pages(first, 1);
            rvn_log(dev_of(drive), BLK_SYS, PL_WNT, "%s %d: Memory allocation failure\n", "l2p_tree_alloc", __LINE__);
            return nullptr;
        }
        // Zone slots start as empty, which is what a zone keeps if its leaf allocation fails.
        qlm_memset(first[i], 0xFF, QLM_PAGE_SIZE);
    }
    drive->gmap.pl2p_orvel = first;
    radix_routing_tree_mem_magr_zone_range(drive, first, _ROUT_INIT, 0, m->valid_zone_num, drive->no_mpage_init);
    // Set once the pass over the zones has ended; l2p_tree_release clears it before it frees
    // anything.
    m->init_done = 1;
    return first;
}

void l2p_tree_release(qlm_mul_drv *drive)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    if (!m) return;
    m->init_done = 0;
    void **first = drive->gmap.pl2p_orvel;
    if (!first) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s %d: tree root is null!\n", "l2p_tree_release", __LINE__);
        return;
    }
    // Leaves are freed before the table pages that point to them, and the top level last. Clearing
    // the root afterwards makes a second call stop at the null check above.
    radix_routing_tree_mem_magr_zone_range(drive, first, _ROUT_FREE, 0, m->valid_zone_num, 0);
    for (xt_u32 i = 0; i < m->num_radix_leave; i++)
        if (first[i]) qlm_free_pages(first[i], 0);
    qlm_free_pages(first, 1);
    drive->gmap.pl2p_orvel = nullptr;
}
