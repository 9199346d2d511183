// Lookup fill and physical runs.
#include "l2p_fill.h"

#include "l2p_tree.h"
#include "qlm_assert.h"

namespace {

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// Asks the device layer where chunk `k` of the run lies, k > 0.
mentry chunk_of_run(qlm_mul_drv *d, rb_mentry *run, xt_u32 k, xt_u8 *same, qlmError *st)
{
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = d->rvn_devID;
    pos.off = k;
    pos.map_entry = run;
    pos.io_mode.comp_stream = 1;
    pos.io_mode.comp_io = 1;
    return rvn_get_next_pba(&pos, same, st);
}

}  // namespace

namespace {

// Offers `count` markers of consecutive ring slots from `entry` to a run of
// markers: they join when the first is the slot after the run's last one.
int join_markers(rb_mentry *run, mentry entry, xt_u32 count)
{
    const bool run_marker = prefetch_is_marker(run->entry);
    xt_u32 n = run->entry.nr_extra_lba;
    if (!run_marker) return 1;
    const xt_u32 next = (prefetch_entry2mgm(run->entry)->idx + n + 1) % QLM_PREFETCH_SLOTS;
    if (prefetch_entry2mgm(entry)->idx != next) return 1;
    for (xt_u32 j = 0; j < count; j++) run->len[n++] = 0;
    run->entry.nr_extra_lba = n;
    return 0;
}

}  // namespace

int qlm_update_rb_mentry_flat(qlm_mul_drv *drive, rb_mentry *run, mentry entry, xt_u32, xt_u32, mentry *)
{
    if (run->entry.pba == 0) {
        // A marker starts a run of markers as it is.
        run->entry = entry;
        if (!prefetch_is_marker(entry)) run->entry.nr_extra_lba = 0;
        return 0;
    }
    // Markers and locations never share a run.
    if (prefetch_is_marker(entry)) return join_markers(run, entry, 1);
    if (prefetch_is_marker(run->entry)) return 1;
    if (!mentry_has_data(entry)) return 1;
    const xt_u32 n = run->entry.nr_extra_lba;
    run->len[n] = static_cast<xt_u8>(entry.comp_len);
    run->entry.nr_extra_lba = n + 1;
    xt_u8 same = 0;
    qlmError st = NO_ERROR;
    const mentry at = chunk_of_run(drive, run, n + 1, &same, &st);
    if (st == NO_ERROR && same && at.pba == entry.pba && at.ep_idx == entry.ep_idx && at.ccp_off == entry.ccp_off)
        return 0;
    run->entry.nr_extra_lba = n;
    return 1;
}

namespace {

// The zone of a lookup's first LBA and that LBA inside it.
struct lookup_zone {
    xt_u32 zone;
    xt_u64 zlba;
};
lookup_zone zone_of(qlm_mul_drv *d, xt_u64 lba)
{
    const xt_u32 zone = get_radix_zone(d, lba);
    return {zone, lba - get_start_lba_inzone(d, zone)};
}

}  // namespace

qlmError flat_fill_lookup_ctx(qlm_mul_drv *drive, l2p_lookup_ctx *ctx, qlm_mpage *page, void *prefetch, xt_u32)
{
    auto *pf = static_cast<prefetch_t *>(prefetch);
    const auto [zone, zlba] = zone_of(drive, ctx->lba);
    fill_lookup_ctx fill{zone, static_cast<xt_u32>(zlba), ctx};
    // A read-ahead puts its markers in: whole. Other lookups share the lock.
    const xt_u32 lock = pf ? ZONE_LOCK : ZONE_LOCK_SHARED, unlock = pf ? ZONE_UNLOCK : ZONE_UNLOCK_SHARED;
    unsigned long f;
    (void)map_radix_zone_lock(drive, zone, lock, &f, nullptr);
    // A clean page may have moved out of memory since the lookup, and been
    // read back elsewhere: the slot, read under the lock, names the page.
    qlm_mpage **slot = drive->mpage_resident_max ? rout_slot_of(drive, _get_rtree_root(drive, zone), zlba) : nullptr;
    if (slot && *slot != page) {
        const uintptr_t v = reinterpret_cast<uintptr_t>(*slot);
        if (v < 4096 || v == ~uintptr_t(0) || (v & 1)) {
            ctx->invalid = 2;
            (void)map_radix_zone_lock(drive, zone, unlock, &f, nullptr);
            return NO_ERROR;
        }
        page = *slot;
    }
    qlmError rc = NO_ERROR;
    mpage_header &h = page->header;
    auto *run = reinterpret_cast<rb_mentry *>(&ctx->mentry);
    if (zlba < h.LBA_start || zlba > h.LBA_end) {
        ctx->invalid = 2;
    } else if (h.status == PAGING) {
        ctx->mentry.data = 0;
        const xt_u64 inpage = h.LBA_end - zlba + 1;
        ctx->clen = static_cast<xt_u32>(ctx->llen < inpage ? ctx->llen : inpage);
    } else if (h.header_type == L2P_HDR_PRIMARY) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d: inmem_mpage corrupted, header type value %u\n",
                "flat_fill_lookup_ctx", __LINE__, (unsigned)h.header_type);
        rc = ERROR_ASSERT;
    } else if (h.header_type == 1) {
        ctx->off = 0;
        xt_u32 n = 0, b = 0;
        for (xt_u64 i = zlba;; i++) {
            prefetch_mgm *slot = pf ? &pf->pre_mgm[pf->head % QLM_PREFETCH_SLOTS] : nullptr;
            auto *e = static_cast<mentry *>(qlm_mpage_lookup(drive, i, page, nullptr));
            if (!e) {
                if (!n) ctx->invalid = 1;
                break;
            }
            mentry ent = *e, size = *e;
            prefetch_mgm *hot = nullptr;
            if (prefetch_is_marker(ent)) {
                prefetch_mgm *ms = prefetch_entry2mgm(ent);
                if (pf) {
                    // An earlier read-ahead fetched the LBA already.
                    if (!n) {
                        ctx->mentry = ent;
                        ctx->clen = ctx->rlen = 1;
                    }
                    break;
                }
                size.data = ms->pba;
                if (ctx->hot_read) {
                    hot = ms;
                    qlm_atomic_inc(&ms->hot_hit);
                } else {
                    ent = size;
                }
            }
            // A run is one NAND read: at most 64 chunks and 32,960 bytes from
            // its first chunk's header on.
            const xt_u32 nb = (b ? b : size.ccp_off * 4u) + chunk_bytes(size.comp_len);
            if ((n && (nb > L2P_MAX_RUN_BYTES || n + 1 > L2P_MAX_RUN_LBAS)) ||
                qlm_update_rb_mentry_flat(drive, run, ent, h.header_type, ctx->off, nullptr)) {
                if (hot) qlm_atomic_dec(&hot->hot_hit);
                break;
            }
            b = nb;
            if (!hot && ent.pba == PBA_NONE) {
                ctx->clen++;
                ctx->invalid = 1;
                break;
            }
            if (!hot && ent.pba == PBA_NONE_M1) {
                ctx->clen++;
                ctx->invalid = 3;
                break;
            }
            ctx->clen++;
            ctx->rlen++;
            ctx->plen[n] = static_cast<xt_u8>(ent.comp_len);
            n++;
            if (pf) {
                flat_prefetch_set(page, slot, &fill, i);
                pf->head = (pf->head + 1) % QLM_PREFETCH_SLOTS;
            }
            if (n == ctx->llen || i == h.LBA_end) break;
        }
    }
    (void)map_radix_zone_lock(drive, zone, unlock, &f, nullptr);
    return rc;
}

namespace {

// Absolute LBA of a zone LBA of the fill's zone.
xt_u64 abs_lba(const fill_lookup_ctx *fill, xt_u64 zone_lba)
{
    return fill->lookup_ctx->lba - fill->lba_inzone + zone_lba;
}

}  // namespace

void flat_prefetch_set(qlm_mpage *page, prefetch_mgm *slot, fill_lookup_ctx *fill, xt_u64 zone_lba)
{
    const mpage_header &h = page->header;
    if (zone_lba < h.LBA_start || zone_lba > h.LBA_end) return;
    mentry &e = page->map_entry[zone_lba - h.LBA_start];
    slot->pba = e.data;
    slot->lba = abs_lba(fill, zone_lba);
    qlm_atomic_set(&slot->on, 1);
    e = prefetch_mgm2entry(slot);
    page->header.mprefetch = 1;
}

namespace {

// Primary entries of a map unit of 4 lie 12 bytes apart, off the natural
// alignment of their 8-byte entry: they are read by copy.
struct group_view {
    mentry e;
    xt_u8 bitmap;
    xt_u8 clen[7];
};

group_view read_group(qlm_mul_drv *d, const void *pe)
{
    group_view g{};
    qlm_memcpy(&g, pe, 8 + d->fmap_size);
    return g;
}

bool is_extended(const group_view &g) { return g.clen[0] == 0; }

xt_u32 group_len(const group_view &g, xt_u32 j) { return j ? g.clen[j - 1] : static_cast<xt_u32>(g.e.comp_len); }

mentry no_entry()
{
    mentry e;
    e.data = MENTRY_NONE;
    return e;
}

// Chunk j of a run group, from its primary entry and lengths.
mentry group_chunk(qlm_mul_drv *d, const group_view &g, xt_u32 j)
{
    mentry e = g.e;
    if (j) {
        xt_u8 buf[sizeof(rb_mentry) + 8];
        auto *run = reinterpret_cast<rb_mentry *>(buf);
        run->entry = g.e;
        run->entry.nr_extra_lba = j;
        for (xt_u32 i = 0; i < j; i++) run->len[i] = g.clen[i];
        e.data = get_pba_from_map_entry(d, run, j);
        e.comp_len = group_len(g, j);
    }
    e.nr_extra_lba = 0;
    return e;
}

// The group of primary entry `pe` of zone `zone` as the map stands for it:
// read under the zone's lock, with the entry a read-ahead's marker saved in
// its slot in place of the marker (the read-ahead puts its markers in and
// takes them out under that lock; the slot holds the group's entry only
// while the marker stands).
group_view real_group(qlm_mul_drv *d, xt_u32 zone, const void *pe)
{
    unsigned long f;
    (void)map_radix_zone_lock(d, zone, ZONE_LOCK_SHARED, &f, nullptr);
    group_view g = read_group(d, pe);
    if (!is_extended(g) && prefetch_is_marker(g.e)) g.e.data = prefetch_entry2mgm(g.e)->pba;
    (void)map_radix_zone_lock(d, zone, ZONE_UNLOCK_SHARED, &f, nullptr);
    return g;
}

// The page of the zone's routing tree that holds `lba` (logged as from `fn`
// when there is none), with the zone, the zone LBA and the zone's leaf.
struct zone_page {
    xt_u32 zone;
    xt_u64 zlba;
    qlm_mpage **leaf;
    qlm_mpage *p;
};
zone_page find_zone_page(qlm_mul_drv *drive, xt_u64 lba, const char *fn)
{
    zone_page z{};
    z.zone = get_radix_zone(drive, lba);
    z.zlba = lba - get_start_lba_inzone(drive, z.zone);
    z.leaf = _get_rtree_root(drive, z.zone);
    z.p = rout_tree_lookup(drive, z.leaf, z.zlba, nullptr, nullptr);
    if (!z.p) rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s, NULL mpage, <%d, %d, %d>\n", fn, (int)z.zone, (int)z.zlba, 0);
    return z;
}

}  // namespace

int qlm_update_rb_mentry(qlm_mul_drv *drive, rb_mentry *run, mentry entry, xt_u32 *count, const void *group,
                         mentry *, xt_u32 pos)
{
    if (prefetch_is_marker(entry)) {
        // The group's LBAs from `pos` on, in consecutive ring slots.
        if (run->entry.pba == 0) {
            run->entry = entry;
            for (xt_u32 j = 1; j < *count; j++) run->len[j - 1] = 0;
            run->entry.nr_extra_lba = *count - 1;
            return 0;
        }
        if (join_markers(run, entry, *count)) {
            *count = 0;
            return 1;
        }
        return 0;
    }
    if (prefetch_is_marker(run->entry) && run->entry.pba != 0) {
        *count = 0;
        return 1;
    }
    xt_u32 taken;
    if (run->entry.pba == 0) {
        run->entry = entry;
        run->entry.nr_extra_lba = 0;
        taken = 1;
    } else if (qlm_update_rb_mentry_flat(drive, run, entry, L2P_HDR_PRIMARY, 0, nullptr)) {
        *count = 0;
        return 1;
    } else {
        taken = 1;
    }
    if (!group || !mentry_has_data(entry)) {
        *count = taken;
        return 0;
    }
    // The group's following chunks lie right after: only the unit can end
    // the run.
    const group_view g = read_group(drive, group);
    for (; taken < *count; taken++) {
        const xt_u32 n = run->entry.nr_extra_lba;
        run->len[n] = static_cast<xt_u8>(group_len(g, pos + taken));
        run->entry.nr_extra_lba = n + 1;
        xt_u8 same = 0;
        qlmError st = NO_ERROR;
        (void)chunk_of_run(drive, run, n + 1, &same, &st);
        if (st != NO_ERROR || !same) {
            run->entry.nr_extra_lba = n;
            *count = taken;
            return 1;
        }
    }
    return 0;
}

namespace {

// Slot j after `s` in the ring.
prefetch_mgm *slot_after(prefetch_mgm *s, xt_u32 j)
{
    while (j--) s = prefetch_next_mgm(s);
    return s;
}

// A hot read of a group whose primary entry is a marker: the slots of the
// group's LBAs from position k on, as many as fetched exactly those LBAs
// (a fetch that began inside the group, or ended in it, left the others to
// other fetches), each counted in hot_hit. 0 when the LBA's own slot is not
// one of them.
xt_u32 hot_group(qlm_mul_drv *d, mentry marker, xt_u64 lba, xt_u32 k, xt_u32 want, prefetch_mgm **first)
{
    prefetch_mgm *s = slot_after(prefetch_entry2mgm(marker), k);
    *first = s;
    xt_u32 n = 0;
    for (; n < want; n++, s = prefetch_next_mgm(s))
        if (!qlm_atomic_read(&s->on) || s->lba != lba + n) break;
    s = *first;
    for (xt_u32 j = 0; j < n; j++, s = prefetch_next_mgm(s)) qlm_atomic_inc(&s->hot_hit);
    (void)d;
    return n;
}

void hot_release(prefetch_mgm *s, xt_u32 from, xt_u32 to)
{
    s = slot_after(s, from);
    for (xt_u32 j = from; j < to; j++, s = prefetch_next_mgm(s)) qlm_atomic_dec(&s->hot_hit);
}

}  // namespace

void l2p_prefetch_set(qlm_mul_drv *drive, qlm_mpage *page, prefetch_mgm *slot, fill_lookup_ctx *fill, xt_u64 zone_lba,
                      xt_u32 count, xt_u32 *ring_idx)
{
    const xt_u32 u = drive->fmap_size;
    for (xt_u32 j = 0; j < count && slot; j++) {
        const xt_u64 zl = zone_lba + j;
        slot->lba = abs_lba(fill, zl);
        qlm_atomic_set(&slot->on, 1);
        void *pe = zl % u == 0 ? qlm_mpage_lookup(drive, zl, page, nullptr) : nullptr;
        // An extended group's primary entry holds its extended entries'
        // address: it is never replaced.
        if (pe && !is_extended(read_group(drive, pe))) {
            mentry real;
            qlm_memcpy(&real, pe, sizeof(real));
            slot->pba = real.data;
            const mentry m = prefetch_mgm2entry(slot);
            qlm_memcpy(pe, &m, sizeof(m));
            page->header.mprefetch = 1;
        }
        *ring_idx = (*ring_idx + 1) % QLM_PREFETCH_SLOTS;
        slot = prefetch_next_mgm(slot);
    }
}

qlmError flex_fill_lookup_ctx(qlm_mul_drv *drive, l2p_lookup_ctx *ctx, qlm_mpage *page, void *prefetch, xt_u32)
{
    auto *pf = static_cast<prefetch_t *>(prefetch);
    const auto [zone, zlba] = zone_of(drive, ctx->lba);
    fill_lookup_ctx fill{zone, static_cast<xt_u32>(zlba), ctx};
    const xt_u32 u = drive->fmap_size;
    qlm_mpage **leaf = _get_rtree_root(drive, zone);
    // A read-ahead puts its markers in: whole. Other lookups share the lock.
    const xt_u32 lock = pf ? ZONE_LOCK : ZONE_LOCK_SHARED, unlock = pf ? ZONE_UNLOCK : ZONE_UNLOCK_SHARED;
    unsigned long f;
    (void)map_radix_zone_lock(drive, zone, lock, &f, nullptr);
    qlmError rc = NO_ERROR;
    const mpage_header &h = page->header;
    auto *run = reinterpret_cast<rb_mentry *>(&ctx->mentry);
    if (zlba < h.LBA_start || zlba > h.LBA_end) {
        ctx->invalid = 2;
    } else if (h.header_type == 3) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s inmem_mpage corrupted header type value %u\n",
                "flex_fill_lookup_ctx", (unsigned)h.header_type);
        rc = ERROR_ASSERT;
    } else {
        ctx->off = 0;
        xt_u32 p = 0, n = 0, b = 0;
        while (p < ctx->llen) {
            const xt_u64 i = zlba + p;
            const void *pe = qlm_mpage_lookup(drive, i, page, nullptr);
            if (!pe) {
                if (!n) ctx->invalid = 1;
                break;
            }
            group_view g = read_group(drive, pe);
            const xt_u32 k = static_cast<xt_u32>(i % u);
            prefetch_mgm *hot = nullptr;
            xt_u32 count = 1, bytes = 0;
            mentry entry = no_entry();
            const void *grp = nullptr;
            if (!is_extended(g) && prefetch_is_marker(g.e)) {
                if (pf) {
                    // An earlier read-ahead fetched the group already.
                    if (!n) {
                        ctx->mentry = g.e;
                        ctx->clen = ctx->rlen = u - k;
                    }
                    break;
                }
                const mentry marker = g.e;
                g.e.data = prefetch_entry2mgm(marker)->pba;  // the saved entry stands in
                if (ctx->hot_read) {
                    xt_u32 want = 0;
                    while (k + want < u && ((g.bitmap >> (k + want)) & 1) && p + want < ctx->llen) want++;
                    count = hot_group(drive, marker, ctx->lba + p, k, want, &hot);
                    if (!count) {
                        hot = nullptr;
                        count = 1;
                    } else {
                        entry = prefetch_mgm2entry(hot);
                    }
                }
            }
            if (hot) {
                // Served from the read-ahead's buffers: no bytes to bound.
            } else if (is_extended(g)) {
                ctx->flex_extend = 1;
                auto *base = reinterpret_cast<mentry *>(static_cast<uintptr_t>(g.e.data));
                const mentry *e = flex_get_extend_mentry(drive, i, base, leaf);
                if (!e) {
                    rc = ERROR_ASSERT;
                    break;
                }
                entry = *e;
                if (mentry_has_data(entry)) bytes = chunk_bytes(entry.comp_len);
            } else if (((g.bitmap >> k) & 1) && mentry_has_data(g.e)) {
                count = 0;
                while (k + count < u && ((g.bitmap >> (k + count)) & 1) && p + count < ctx->llen) count++;
                entry = group_chunk(drive, g, k);
                for (xt_u32 j = 0; j < count; j++) bytes += chunk_bytes(group_len(g, k + j));
                grp = &g;
            }
            // A run is one NAND read: at most 64 chunks and 32,960 bytes from
            // its first chunk's header on.
            const xt_u32 nb = hot ? b : (b ? b : entry.ccp_off * 4u) + bytes;
            if (n && (nb > L2P_MAX_RUN_BYTES || n + count > L2P_MAX_RUN_LBAS)) {
                if (hot) hot_release(hot, 0, count);
                break;
            }
            const xt_u32 offered = count;
            const int refused = qlm_update_rb_mentry(drive, run, entry, &count, grp, nullptr, k);
            if (hot && count < offered) hot_release(hot, count, offered);
            if (refused && count == 0) break;
            if (!hot && !mentry_has_data(entry)) {
                ctx->invalid = entry.pba == PBA_NONE_M1 ? 3 : 1;
                ctx->clen += count;
                break;
            }
            b = nb;
            ctx->clen += count;
            ctx->rlen += count;
            n += count;
            if (hot) {
                for (xt_u32 j = 0; j < count; j++) ctx->plen[n - count + j] = 0;
            } else {
                ctx->plen[n - 1] = static_cast<xt_u8>(group_len(g, k + count - 1));
                if (is_extended(g)) ctx->plen[n - 1] = static_cast<xt_u8>(entry.comp_len);
            }
            if (pf) {
                xt_u32 idx = pf->head;
                l2p_prefetch_set(drive, page, &pf->pre_mgm[idx], &fill, i, count, &idx);
                pf->head = idx;
            }
            if (refused) break;
            p += count;
            if (zlba + p > h.LBA_end) break;
        }
    }
    (void)map_radix_zone_lock(drive, zone, unlock, &f, nullptr);
    return rc;
}

qlmError l2p_fill_lookup_ctx(qlm_mul_drv *drive, l2p_lookup_ctx *ctx, qlm_mpage *page, void *prefetch, xt_u32 debug)
{
    if (!page) {
        // No page yet: every LBA up to the end of the page's range is
        // unmapped.
        const auto [zone, zlba] = zone_of(drive, ctx->lba);
        const xt_u32 per = l2p_lba_per_mpage(drive->l2pmap_ctx, drive->fmap_size);
        xt_u64 end = (zlba / per + 1) * per;
        const xt_u64 zone_end = get_zone_lba_num(drive, zone);
        if (end > zone_end) end = zone_end;
        const xt_u64 n = end > zlba ? end - zlba : 1;
        ctx->mentry.data = MENTRY_NONE;
        ctx->rlen = 0;
        ctx->clen = static_cast<xt_u32>(n < ctx->llen ? n : ctx->llen);
        ctx->invalid = 1;
        return NO_ERROR;
    }
    if (drive->fmap_size != 1) return flex_fill_lookup_ctx(drive, ctx, page, prefetch, debug);
    return flat_fill_lookup_ctx(drive, ctx, page, prefetch, debug);
}

namespace {

// The caller holds the zone's lock (shared): a page's header and group
// records change under it whole (see real_group).
xt_u64 flex_single_lba_read(qlm_mul_drv *drive, xt_u64 lba, xt_u32 zone, xt_u64 zlba, qlm_mpage *p, qlm_mpage **page,
                            xt_u32 len_only)
{
    if (!is_primary_mpage(p)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, is not a primary mpaga. LBA: 0x%llx, zone: %d, zone_lba: 0x%llx\n",
                "single_lba_read", (unsigned long long)lba, (int)zone, (unsigned long long)zlba);
        return MENTRY_NONE;
    }
    const void *pe = qlm_mpage_lookup(drive, zlba, p, nullptr);
    if (!pe) return MENTRY_NONE;
    group_view g = read_group(drive, pe);
    if (!is_extended(g) && prefetch_is_marker(g.e)) g.e.data = prefetch_entry2mgm(g.e)->pba;
    const mentry *e = nullptr;
    mentry ext{};
    if (is_extended(g)) {
        qlm_mpage **leaf = _get_rtree_root(drive, zone);
        auto *base = reinterpret_cast<mentry *>(static_cast<uintptr_t>(g.e.data));
        e = flex_get_extend_mentry(drive, zlba, base, leaf);
        if (e) ext = *e;
        if (e && page) *page = flex_get_extend_map(drive, zlba, leaf);
    }
    if (g.e.data == MENTRY_NONE) return MENTRY_NONE;
    if (g.e.data == 0) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, flex mentry is 0, lba: 0x%llx\n", "single_lba_read",
                (unsigned long long)lba);
        return MENTRY_NONE;
    }
    const xt_u32 k = static_cast<xt_u32>(zlba % drive->fmap_size);
    mentry v;
    if (is_extended(g)) {
        if (!e) return MENTRY_NONE;
        v = ext;
    } else if (!((g.bitmap >> k) & 1)) {
        return MENTRY_NONE;
    } else {
        v = group_chunk(drive, g, k);
    }
    if (!len_only || !mentry_has_data(v)) return v.data;
    mentry only{};
    only.comp_len = v.comp_len;
    return only.data;
}

}  // namespace

xt_u64 single_lba_read(qlm_mul_drv *drive, xt_u64 lba, qlm_mpage **page, rb_mentry *, xt_u32 len_only)
{
    const xt_u32 zone = get_radix_zone(drive, lba);
    const xt_u64 zlba = lba - get_start_lba_inzone(drive, zone);
    if (drive->fmap_size == 1) {
        // A radix page may be out of memory or not made yet: the entry is
        // read under the zone lock, and only from a page in memory (the
        // callers are diagnostics that cannot wait for a read).
        unsigned long f;
        (void)map_radix_zone_lock(drive, zone, ZONE_LOCK_SHARED, &f, nullptr);
        qlm_mpage **slot = rout_slot_of(drive, _get_rtree_root(drive, zone), zlba);
        const uintptr_t v = slot ? reinterpret_cast<uintptr_t>(*slot) : 0;
        qlm_mpage *p = v >= 4096 && v != ~uintptr_t(0) && !(v & 1) ? *slot : nullptr;
        mentry *e = p ? static_cast<mentry *>(qlm_mpage_lookup(drive, zlba, p, nullptr)) : nullptr;
        mentry got;
        // A read-ahead's marker stands for the entry its slot saved.
        got.data = e ? prefetch_host2entry(e)->data : MENTRY_NONE;
        (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK_SHARED, &f, nullptr);
        if (page) *page = p;
        if (!len_only || !e) return got.data;
        mentry only{};
        only.comp_len = got.comp_len;
        return only.data;
    }
    // The page's header is read under the zone lock too: an update marks the
    // page dirty in the same header word.
    unsigned long f;
    (void)map_radix_zone_lock(drive, zone, ZONE_LOCK_SHARED, &f, nullptr);
    qlm_mpage *p = rout_tree_lookup(drive, _get_rtree_root(drive, zone), zlba, nullptr, nullptr);
    if (page) *page = p;
    const xt_u64 v = p ? flex_single_lba_read(drive, lba, zone, zlba, p, page, len_only) : MENTRY_NONE;
    (void)map_radix_zone_lock(drive, zone, ZONE_UNLOCK_SHARED, &f, nullptr);
    if (!p)
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, NULL mpage, <%d, %d, %d>\n", "single_lba_read", (int)zone,
                (int)zlba, 0);
    return v;
}

xt_u64 get_pba_from_map_entry(qlm_mul_drv *drive, rb_mentry *run, xt_u32 k)
{
    if (!k) return run->entry.data;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = drive->rvn_devID;
    pos.off = k;
    pos.map_entry = run;
    pos.io_mode.comp_stream = 1;
    qlmError st = NO_ERROR;
    const mentry e = rvn_get_pba(&pos, &st);
    return st == NO_ERROR ? e.data : MENTRY_NONE;
}

qlmError flex_lba_info(qlm_mul_drv *drive, xt_u64 lba, const char *fn, flex_lba_where *w)
{
    constexpr xt_u64 NONE40 = (1ull << 40) - 1, PBA36 = (1ull << 36) - 1;
    const zone_page z = find_zone_page(drive, lba, fn);
    const xt_u32 zone = z.zone;
    const xt_u64 zlba = z.zlba;
    qlm_mpage *p = z.p;
    if (!p) return ERROR_UNKNOWN;
    if (!is_primary_mpage(p)) {
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s, is not a primary mpaga. LBA: 0x%llx, zone: %d, zone_lba: 0x%llx\n", fn,
                (unsigned long long)lba, (int)zone, (unsigned long long)zlba);
        return ERROR_UNKNOWN;
    }
    const xt_u32 u = drive->fmap_size;
    const void *pe = flex_get_pentry(drive, p, static_cast<xt_u32>((zlba - p->header.LBA_start) / u), 1);
    if (!pe) return ERROR_UNKNOWN;
    const group_view g = real_group(drive, zone, pe);
    w->off = static_cast<xt_u32>(lba % u);
    w->leading = g.e.data;
    w->bitmap = (g.bitmap >> w->off) & 1;
    w->pba = NONE40;
    // A group that was never written (or holds no address) has no extended
    // entries to follow, whatever its length bytes read.
    const bool none = g.e.data == 0 || g.e.data == MENTRY_NONE;
    if (none || !is_extended(g)) {
        w->location = 0;
        if (w->bitmap && !none && (g.e.pba & PBA36) != PBA36)
            w->pba = (w->off ? group_chunk(drive, g, w->off).data : g.e.data) & PBA36;
        return NO_ERROR;
    }
    w->location = 1;
    auto *base = reinterpret_cast<mentry *>(static_cast<uintptr_t>(g.e.data));
    const mentry *e = flex_get_extend_mentry(drive, zlba, base, z.leaf);
    if (e) w->pba = e->data & PBA36;
    return NO_ERROR;
}

xt_u8 get_len_from_map_entry(qlm_mul_drv *, rb_mentry *run, xt_u32 k)
{
    return k ? run->len[k - 1] : static_cast<xt_u8>(run->entry.comp_len);
}

namespace {

void log_header(xt_u8 dev, const char *fn, const qlm_mpage *p)
{
    const mpage_header &h = p->header;
    rvn_log(dev, BLK_MAP, PL_ACT,
            "%s: header: magic_num=%llxh zone_idx=%xh lba_s=%xh lba_e=%xh valid_entry=%u header_type=%u status=%u "
            "sbid=%u\n",
            fn, (unsigned long long)h.MAGIC_NUM, (unsigned)h.zone_index, (unsigned)h.LBA_start, (unsigned)h.LBA_end,
            (unsigned)h.valid_mentry, (unsigned)h.header_type, (unsigned)h.status, (unsigned)h.sbid);
}

}  // namespace

xt_u32 debug_query_l2p(qlm_mul_drv *drive, xt_u64 lba)
{
    const xt_u8 dev = dev_of(drive);
    const char *fn = "debug_query_l2p";
    rvn_log(dev, BLK_MAP, PL_ACT, "%s qlmmdrv %p, lba: 0x%llx\n", fn, static_cast<void *>(drive),
            (unsigned long long)lba);
    if (!drive->l2pmap_ctx || l2p_map_general_check(drive, lba) != NO_ERROR) return 0;
    const zone_page z = find_zone_page(drive, lba, fn);
    const xt_u32 zone = z.zone;
    const xt_u64 zlba = z.zlba;
    qlm_mpage **leaf = z.leaf;
    qlm_mpage *p = z.p;
    if (!p) return 0;
    if (drive->fmap_size == 1) {
        const mentry *e = static_cast<mentry *>(qlm_mpage_lookup(drive, zlba, p, nullptr));
        if (!e) return 0;
        e = prefetch_host2entry(const_cast<mentry *>(e));
        const xt_u32 sb = rvn_pba2sbid(dev, e->pba);
        rvn_log(dev, BLK_MAP, PL_ACT,
                "%s lba=%llxh sw_pba=%llxh hw_pba %llxh ccp_off=%xh epidx=%xh type=%x comp_len=%xh extra_nr_lba=%u "
                "content=%llx mpage=%p lba-range=%xh <-> %xh, sbid: %d\n",
                fn, (unsigned long long)lba, (unsigned long long)e->pba,
                (unsigned long long)swpba_conv_hwpba(dev, e->pba), (unsigned)e->ccp_off, (unsigned)e->ep_idx,
                (unsigned)e->type, (unsigned)e->comp_len, (unsigned)e->nr_extra_lba, (unsigned long long)e->data,
                static_cast<void *>(p), (unsigned)p->header.LBA_start, (unsigned)p->header.LBA_end, (int)sb);
        rvn_log(dev, BLK_MAP, PL_ACT, "%s lba: 0x%llx, mentry: 0x%llx, <0x%llx, %d, %d>, sbid: %d, comp_len: %d\n", fn,
                (unsigned long long)lba, (unsigned long long)e->data, (unsigned long long)e->pba, (int)e->ep_idx,
                (int)e->ccp_off, (int)sb, (int)e->comp_len);
        log_header(dev, fn, p);
        return 0;
    }
    if (!is_primary_mpage(p)) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, is not a primary mpaga. LBA: 0x%llx, zone: %d, zone_lba: 0x%llx\n", fn,
                (unsigned long long)lba, (int)zone, (unsigned long long)zlba);
        return 0;
    }
    const void *pe = qlm_mpage_lookup(drive, zlba, p, nullptr);
    if (!pe) return 0;
    const group_view g = real_group(drive, zone, pe);
    const xt_u32 u = drive->fmap_size;
    const xt_u32 k = static_cast<xt_u32>(zlba % u);
    const xt_u32 idx = static_cast<xt_u32>((zlba - p->header.LBA_start) / u);
    const mpage_header &h = p->header;
    if (g.e.data == 0 || g.e.data == MENTRY_NONE) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s, invalid PBA: 0x%llx, <%d, %d, %d>, pri_mpage: <%d, %d, %d>\n", fn,
                (unsigned long long)g.e.data, (int)zone, (int)zlba, (int)idx, (int)h.zone_index, (int)h.LBA_start,
                (int)h.header_type);
        return 0;
    }
    if (is_extended(g)) {
        auto *base = reinterpret_cast<mentry *>(static_cast<uintptr_t>(g.e.data));
        const mentry *e = flex_get_extend_mentry(drive, zlba, base, leaf);
        if (!e) return 0;
        const xt_u32 sb = mentry_has_data(*e) ? rvn_pba2sbid(dev, e->pba) : 0;
        rvn_log(dev, BLK_MAP, PL_ACT,
                "%s lba=0x%llx on an extended mentry: <%p, %p>, sw_pba=%llxh comp_len=%xh flex index: %d, offset: %d, "
                "bitmap: 0x%x, sbid: %d\n",
                fn, (unsigned long long)lba, pe, static_cast<const void *>(e), (unsigned long long)e->pba,
                (unsigned)e->comp_len, (int)idx, (int)k, (unsigned)g.bitmap, (int)sb);
        if (mentry_has_data(*e)) {
            log_header(dev, fn, flex_get_extend_map(drive, zlba, leaf));
            rvn_log(dev, BLK_MAP, PL_ACT, "sbid: %d\n", (int)sb);
        }
        return 0;
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "on a primary mentry, target index: %d, bitmap: 0x%x, pri_mpage: <%d, %d, %d>\n",
            (int)k, (unsigned)g.bitmap, (int)h.zone_index, (int)h.LBA_start, (int)h.header_type);
    for (xt_u32 j = 0; j <= k; j++) {
        const mentry c = group_chunk(drive, g, j);
        rvn_log(dev, BLK_MAP, PL_ACT, "index: %d, mentry: 0x%llx, clen: %d, ext: 0x%llx, sbid: %d\n", (int)j,
                (unsigned long long)c.data, (int)group_len(g, j), (unsigned long long)c.pba,
                (int)rvn_pba2sbid(dev, c.pba));
        if (j == k)
            rvn_log(dev, BLK_MAP, PL_ACT, "%s lba=0x%llx sw_pba=%llxh comp_len=%xh\n", fn, (unsigned long long)lba,
                    (unsigned long long)c.pba, (unsigned)c.comp_len);
    }
    return 0;
}
