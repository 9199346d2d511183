// Flex extended map recovery after a power failure.
#include "flex_pf_recovery.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "flat_map.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_tree.h"
#include "mpage_ext.h"
#include "mpage_load.h"
#include "mpage_pool.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "mpage_trim.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u32 kMetaGen = 3000;   // assert id

bool page_addr(const void *p)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= 4096 && v < UINTPTR_MAX - 1;
}

// Primary entries of a map unit of 4 lie 12 bytes apart: copied, never used
// in place.
mentry p_get(const void *pe)
{
    mentry e;
    qlm_memcpy(&e, pe, sizeof e);
    return e;
}
void p_set(void *pe, mentry e) { qlm_memcpy(pe, &e, sizeof e); }
xt_u8 &p_bitmap(void *pe) { return static_cast<xt_u8 *>(pe)[8]; }
xt_u8 *p_clen(void *pe) { return static_cast<xt_u8 *>(pe) + 9; }
bool is_link(void *pe) { return p_clen(pe)[0] == 0; }

mentry none()
{
    mentry e;
    e.data = MENTRY_NONE;
    return e;
}
bool has_loc(mentry e) { return e.pba != PBA_NONE && e.pba != PBA_NONE_M1; }
// The same chunk (location and length), or both without a location: run
// counts and the map's markers do not matter.
bool same_entry(mentry a, mentry b)
{
    if (!has_loc(a) || !has_loc(b))
        return has_loc(a) == has_loc(b);
    return a.pba == b.pba && a.ep_idx == b.ep_idx && a.ccp_off == b.ccp_off && a.comp_len == b.comp_len;
}

// The slot of extended page `zl / 250` in the zone's extended leaves, or
// null when the leaf has none.
qlm_mpage **ext_slot(qlm_mpage **leaf, xt_u64 zl)
{
    auto **second = reinterpret_cast<qlm_mpage **>(leaf[ROUT_SLOTS - 1 - zl / ROUT_EXT_LBAS]);
    return page_addr(second) ? &second[(zl / L2P_RADIX_ENTRIES) % ROUT_SLOTS] : nullptr;
}

mentry *ext_entry(qlm_mpage **leaf, xt_u64 zl)
{
    qlm_mpage **slot = ext_slot(leaf, zl);
    return slot && page_addr(*slot) ? &(*slot)->map_entry[zl % L2P_RADIX_ENTRIES] : nullptr;
}

qlm_mpage *page_of(const mentry *e)
{
    return reinterpret_cast<qlm_mpage *>(reinterpret_cast<uintptr_t>(e) & ~uintptr_t(sizeof(qlm_mpage) - 1));
}

void print_header(qlm_mul_drv *d, const qlm_mpage *p)
{
    rvn_log(d->rvn_devID, BLK_MAP, PL_ERR, "mpage %p: zone %d, lba <%d, %d>, valid %d, type %d, sbid %d\n",
            static_cast<const void *>(p), (int)p->header.zone_index, (int)p->header.LBA_start, (int)p->header.LBA_end,
            (int)p->header.valid_mentry, (int)p->header.header_type, (int)p->header.sbid);
}

// Calls fn(primary page, group index) for every group of the zone's loaded
// primary pages, the drive's partial last group among them; the first failure (logged for `who`) ends the walk.
template <typename F>
qlmError for_each_group(qlm_mul_drv *drive, xt_u32 zone, qlm_mpage **leaf, const char *who, F fn)
{
    const xt_u8 dev = drive->rvn_devID;
    const xt_u32 f = drive->fmap_size;
    const xt_u32 lbas = get_zone_lba_num(drive, zone);
    const xt_u32 per_page = f == 4 ? 166u : 125u;
    for (xt_u32 s = 0; s < SCAN_MP_PRIMARY_SLOTS; s++) {
        qlm_mpage *p = leaf[s];
        if (!page_addr(p) || p->header.zone_index != zone)
            continue;
        const xt_u32 span = (xt_u32)(p->header.LBA_end - p->header.LBA_start + 1);
        if (p->header.LBA_end < p->header.LBA_start || span < f)
            continue;
        for (xt_u32 j = 0; j < span / f; j++) {
            // The zone's last page may reach past its last LBA; a drive whose
            // capacity is no multiple of the map unit ends in a partial group,
            // held in extended entries like any split group.
            if ((xt_u64)p->header.LBA_start + (xt_u64)j * f >= lbas)
                break;
            if (j >= per_page) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s, zone: %d, i: %d, j: %d\n", who, zone, s, j);
                print_header(drive, p);
                break;
            }
            const qlmError rc = fn(p, j);
            if (rc != NO_ERROR) {
                rvn_log(dev, BLK_MAP, PL_ERR, "%s, j: %d\n", who, j);
                print_header(drive, p);
                return rc;
            }
        }
    }
    return NO_ERROR;
}


// Whether the group's primary entry still names block `zl` as present when
// its primary page was written after the extended page (at `ext_at`) that
// holds the block's entry: a trim writes the primary page at once and
// clears the block's present bit of a linked group (or empties the group),
// the extended page follows later. A chunk is left to the reconciling.
bool named_by_primary(qlm_mul_drv *d, qlm_mpage **leaf, xt_u64 zl, mentry ext_at)
{
    const xt_u32 f = d->fmap_size;
    const xt_u32 per = l2p_lba_per_mpage(d->l2pmap_ctx, f);
    const xt_u64 i = zl / per;
    qlm_mpage *pp = i < ROUT_SLOTS - 3 ? leaf[i] : nullptr;
    if (!page_addr(pp) || !is_primary_mpage(pp) || zl < pp->header.LBA_start)
        return true;
    const mentry pm = mpage_media_location(d, pp);
    if (!has_loc(pm) || (has_loc(ext_at) && !qlm_newer(d, pm.data, ext_at.data, 0)))
        return true;
    const xt_u64 off = zl - pp->header.LBA_start;
    void *pe = flex_get_pentry(d, pp, (xt_u32)(off / f), 1);
    if (!pe)
        return true;
    if (is_link(pe))
        return (p_bitmap(pe) >> (off % f)) & 1;
    return has_loc(p_get(pe));
}

// What the card's buffer held for a flex map (see flex_pf_take_buffered_unit).
struct buffered_op {
    enum kind_t { EXT_COPY, EXT_TRIM } kind;
    xt_u32 zone;
    xt_u32 lba_start;         // zone-relative first LBA of the extended page
    mentry at;                // where the buffer's copy would have gone
    std::vector<xt_u8> page;  // EXT_COPY: the page as the buffer held it
};
struct requeue_rec {
    xt_u32 zone, lba_start, primary;
    xt_u32 sbid, offset;      // the location the page loaded from
    xt_u64 od;
};
struct buffered_unit {
    std::vector<buffered_op> ops;   // in the unit's order
    std::mutex lock;                // the walk's workers add to pages
    std::vector<requeue_rec> pages;
};

buffered_unit *buffered(qlm_mul_drv *d)
{
    return d->gmap.rebuild ? static_cast<buffered_unit *>(d->gmap.rebuild->pf_buffered) : nullptr;
}

xt_u64 tag40(const void *p)
{
    xt_u64 w = 0;
    std::memcpy(&w, p, sizeof w);
    return w & 0xFFFFFFFFFFull;
}

// Remembers where a page loaded from, once, before it takes a copy.
void remember(buffered_unit *b, const qlm_mpage *p, bool primary)
{
    std::lock_guard<std::mutex> g(b->lock);
    for (const requeue_rec &r : b->pages)
        if (r.zone == p->header.zone_index && r.lba_start == p->header.LBA_start && r.primary == (primary ? 1u : 0u))
            return;
    b->pages.push_back({(xt_u32)p->header.zone_index, (xt_u32)p->header.LBA_start, primary ? 1u : 0u,
                        (xt_u32)p->header.sbid, (xt_u32)p->header.offset, p->tail.od_pba[1]});
}

// Whether the buffer's unit gave the page something: it is written again.
bool touched(qlm_mul_drv *d, const qlm_mpage *p, bool primary)
{
    buffered_unit *b = buffered(d);
    if (!b) return false;
    std::lock_guard<std::mutex> g(b->lock);
    for (const requeue_rec &r : b->pages)
        if (r.zone == p->header.zone_index && r.lba_start == p->header.LBA_start && r.primary == (primary ? 1u : 0u))
            return true;
    return false;
}

// The page names the buffer's location as its own while the zone is
// reconciled: newer than every copy on media.
void stamp(qlm_mul_drv *d, qlm_mpage *p, mentry at)
{
    p->header.sbid = rvn_pba2sbid(d->rvn_devID, at.pba) & 0x3FFF;
    p->header.offset = (2 * sys_slot_of(d, at.pba) + at.ep_idx) & 0x3FFFFFF;
}

// The buffer's copies and trims of the zone's extended page at `lba_start`,
// over the page just loaded, in the unit's order; the primary pages they
// touch are written again too.
qlmError apply_buffered_ext(qlm_mul_drv *d, xt_u32 zone, qlm_mpage **leaf, xt_u32 lba_start)
{
    buffered_unit *b = buffered(d);
    if (!b) return NO_ERROR;
    const xt_u32 per = l2p_lba_per_mpage(d->l2pmap_ctx, d->fmap_size);
    for (buffered_op &op : b->ops) {
        if (op.zone != zone || op.lba_start != lba_start) continue;
        qlm_mpage **slot = ext_slot(leaf, op.lba_start);
        if (!slot || !page_addr(*slot)) continue;
        qlm_mpage *p = *slot;
        remember(b, p, false);
        if (op.kind == buffered_op::EXT_COPY) {
            const auto *src = reinterpret_cast<const qlm_mpage *>(op.page.data());
            std::memcpy(p->raw, src->raw, sizeof p->raw);
            mpage_rebuild_valid_mentry(d, p);
        } else {
            std::memset(p->raw, 0xFF, sizeof p->raw);
            p->header.valid_mentry = 0;
        }
        stamp(d, p, op.at);
        // The primary pages of the extended page's LBAs.
        for (xt_u32 zl = op.lba_start / per * per; zl < op.lba_start + L2P_RADIX_ENTRIES; zl += per) {
            const xt_u32 i = zl / per;
            if (i < ROUT_SLOTS - 3 && page_addr(leaf[i]) && is_primary_mpage(leaf[i])) remember(b, leaf[i], true);
        }
    }
    return NO_ERROR;
}

}  // namespace

bool flex_pf_awaits_replay(const void *pe)
{
    const auto *b = static_cast<const xt_u8 *>(pe);
    mentry e;
    qlm_memcpy(&e, pe, sizeof e);
    return b[9] == FLEX_PF_AWAIT_REPLAY && !has_loc(e);
}

qlmError flex_pf_settle_groups(qlm_mul_drv *drive)
{
    if (!drive->l2pmap_ctx || drive->fmap_size == 1)
        return NO_ERROR;
    const xt_u32 f = drive->fmap_size;
    const xt_u32 owner = newest_open_hot(drive);
    xt_u32 settled = 0;
    for (xt_u32 z = 0; z < drive->l2pmap_ctx->valid_zone_num; z++) {
        qlm_mpage **leaf = _get_rtree_root(drive, z);
        if (!page_addr(leaf))
            return QLM_BLK_ASSERT(drive, kMetaGen);
        unsigned long zf = 0;
        (void)map_radix_zone_lock(drive, z, ZONE_LOCK, &zf, nullptr);
        int st = NO_ERROR;
        const qlmError rc = for_each_group(drive, z, leaf, __func__, [&](qlm_mpage *p, xt_u32 j) {
            void *pe = flex_get_pentry(drive, p, j, 1);
            if (!pe)
                return NO_ERROR;
            const xt_u8 was = p_bitmap(pe);
            const xt_u64 l0 = (xt_u64)p->header.LBA_start + (xt_u64)j * f;
            if (flex_pf_awaits_replay(pe)) {
                p_bitmap(pe) = 0;
                p_clen(pe)[0] = 0xFF;
            } else if (is_link(pe)) {
                xt_u8 mask = 0;
                for (xt_u32 k = 0; k < f; k++) {
                    const mentry *e = ext_entry(leaf, l0 + k);
                    if (e && has_loc(*e))
                        mask |= (xt_u8)(1u << k);
                }
                p_bitmap(pe) = was & mask;
                if (!mask) {
                    p_set(pe, none());
                    for (xt_u32 k = 0; k + 1 < f; k++)
                        p_clen(pe)[k] = 0xFF;
                }
                if (!mask || p_bitmap(pe) != was)
                    settled++;
                if (mask && p_bitmap(pe) == was)
                    return NO_ERROR;
            } else {
                return NO_ERROR;
            }
            rvn_log(drive->rvn_devID, BLK_PF, PL_LOG, "%s, zone: %d, lba: 0x%llx, bitmap: <0x%x, 0x%x>\n", __func__,
                    (int)z, (unsigned long long)l0, (unsigned)was, (unsigned)p_bitmap(pe));
            if (owner != MIM_NONE && st == NO_ERROR)
                st = mpage_mark_dirty(drive, p, owner, nullptr);
            return NO_ERROR;
        });
        (void)map_radix_zone_lock(drive, z, ZONE_UNLOCK, &zf, nullptr);
        if (rc != NO_ERROR)
            return rc;
        if (st == ERROR_ASSERT || st == ERROR_DEVICE_GONE)
            return ERROR_ASSERT;
    }
    rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, groups settled: %d\n", __func__, (int)settled);
    return NO_ERROR;
}

qlmError set_extended_mentry(qlm_mul_drv *drive, qlm_mpage *page, mentry *entry, xt_u64 value)
{
    if (page_of(entry) != page) {
        rvn_log(drive->rvn_devID, BLK_MAP, PL_ERR, "%s, <%p, %p>\n", __func__, static_cast<void *>(page),
                static_cast<void *>(entry));
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    mentry nv;
    nv.data = value;
    const bool had = has_loc(*entry), gets = has_loc(nv);
    if (!had && gets) {
        if (page->header.valid_mentry >= L2P_RADIX_ENTRIES) {
            rvn_log(drive->rvn_devID, BLK_MAP, PL_ERR, "%s, valid_mentry exceed limit\n", __func__);
            print_header(drive, page);
            return QLM_BLK_ASSERT(drive, kMetaGen);
        }
        page->header.valid_mentry = page->header.valid_mentry + 1;
    } else if (had && !gets) {
        if (page->header.valid_mentry == 0) {
            rvn_log(drive->rvn_devID, BLK_MAP, PL_ERR, "%s, valid_mentry is zero\n", __func__);
            print_header(drive, page);
            return QLM_BLK_ASSERT(drive, kMetaGen);
        }
        page->header.valid_mentry = page->header.valid_mentry - 1;
    }
    entry->data = value;
    return NO_ERROR;
}

qlmError recovery_ext_mpages_entry(qlm_mul_drv *drive, qlm_mpage **leaf, qlm_mpage *page, xt_u32 idx)
{
    const xt_u8 dev = drive->rvn_devID;
    const xt_u32 f = drive->fmap_size;
    // A group holds at most eight blocks (seven compressed lengths).
    if (!is_primary_mpage(page) || f < 1 || f > 8) {
        print_header(drive, page);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    void *pe = flex_get_pentry(drive, page, idx, 1);
    if (!pe) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, idx: %d\n", __func__, idx);
        print_header(drive, page);
        return ERROR_ASSERT;
    }
    const xt_u64 l0 = (xt_u64)page->header.LBA_start + (xt_u64)idx * f;
    const mentry p0 = p_get(pe);
    const xt_u8 b0 = p_bitmap(pe);
    xt_u8 c0[7];
    for (xt_u32 k = 0; k + 1 < f; k++) c0[k] = p_clen(pe)[k];
    const bool was_chunk = !is_link(pe) && has_loc(p0);
    // A group an earlier start left waiting for its replay names its
    // blocks as a link does.
    const bool was_link = is_link(pe) || flex_pf_awaits_replay(pe);
    // A linked group's present byte is as new as its primary page: a block
    // it names was not trimmed since (a trim clears its bit and writes the
    // page), whatever its extended page, perhaps older, still holds. The
    // replay may bring such a block back even when older than the page's
    // trim.
    if (was_link)
        for (xt_u32 k = 0; k < f; k++)
            if ((b0 >> k) & 1)
                pf_mark_reset(drive, (xt_u32)page->header.zone_index, l0 + k);
    // The group's chunks lie one after the other; a block without data
    // keeps its place in the walk.
    mentry x[8];
    for (xt_u32 k = 0; k < f; k++) x[k] = none();
    if (was_chunk) {
        alignas(8) xt_u8 raw[sizeof(rb_mentry) + 8] = {};
        auto *run = reinterpret_cast<rb_mentry *>(raw);
        run->entry = p0;
        run->entry.nr_extra_lba = f - 1;
        for (xt_u32 k = 0; k + 1 < f; k++) run->len[k] = p_clen(pe)[k];
        for (xt_u32 k = 0; k < f; k++) {
            if (!((b0 >> k) & 1))
                continue;
            x[k].data = k ? get_pba_from_map_entry(drive, run, k) : p0.data;
            x[k].comp_len = k ? p_clen(pe)[k - 1] : p0.comp_len;
            x[k].nr_extra_lba = 0;
            x[k].type = 0;
        }
    }
    mentry *e[8];
    for (xt_u32 k = 0; k < f; k++) {
        e[k] = ext_entry(leaf, l0 + k);
        if (!e[k]) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, mpage: <%d, %d>, idx: %d, i: %d\n", __func__,
                    (int)page->header.zone_index, (int)page->header.LBA_start, idx, k);
            return QLM_BLK_ASSERT(drive, kMetaGen);
        }
    }
    auto any_loc = [&] {
        for (xt_u32 k = 0; k < f; k++)
            if (has_loc(*e[k]))
                return true;
        return false;
    };
    qlmError rc = NO_ERROR;
    auto set = [&](xt_u32 k, xt_u64 v) {
        if (rc == NO_ERROR)
            rc = set_extended_mentry(drive, page_of(e[k]), e[k], v);
    };
    if (any_loc()) {
        mentry link;
        link.data = static_cast<xt_u64>(reinterpret_cast<uintptr_t>(e[0]));
        p_set(pe, link);
        p_clen(pe)[0] = 0;
        if (was_chunk) {
            // The primary page's copy wins where the extended page has none,
            // was never written, or was written before the primary page.
            const mentry m = mpage_media_location(drive, page);
            for (xt_u32 k = 0; k < f && has_loc(m); k++) {
                const mentry em = mpage_media_location(drive, page_of(e[k]));
                if (!has_loc(*e[k]) || !has_loc(em) || qlm_newer(drive, m.data, em.data, 0))
                    set(k, x[k].data);
            }
        }
    }
    if (was_chunk && b0 != (xt_u8)((1u << f) - 1)) {
        bool same = true;
        for (xt_u32 k = 0; k < f; k++)
            same = same && same_entry(*e[k], x[k]);
        if (same) {
            p_set(pe, p0);
            p_bitmap(pe) = b0;
            for (xt_u32 k = 0; k + 1 < f; k++) p_clen(pe)[k] = c0[k];
            for (xt_u32 k = 0; k < f; k++)
                set(k, MENTRY_NONE);
        }
    }
    if (rc != NO_ERROR)
        return rc;
    if (is_link(pe)) {
        xt_u32 n = 0;
        mentry v[8];
        for (xt_u32 k = 0; k < f; k++) {
            v[k] = *e[k];
            n += has_loc(v[k]);
        }
        if (n == 0) {
            // None of its extended entries came back (the extended page is
            // older than the primary page): the replay brings its blocks
            // back. Until then the group holds no location but keeps the
            // blocks its byte names, so that the page, written before the
            // replay is done (the flush worker runs meanwhile), still names
            // them to the start after a second cut.
            p_set(pe, none());
            for (xt_u32 k = 0; k + 1 < f; k++)
                p_clen(pe)[k] = 0xFF;
            p_bitmap(pe) = was_link && pf_block_set(drive) ? b0 : 0;
            if (p_bitmap(pe))
                p_clen(pe)[0] = FLEX_PF_AWAIT_REPLAY;
        } else if (n == f && seq_pba_checker(dev, v, (xt_u8)f)) {
            mentry c = v[0];
            c.nr_extra_lba = 0;
            p_set(pe, c);
            p_bitmap(pe) = (xt_u8)((1u << f) - 1);
            for (xt_u32 k = 0; k + 1 < f; k++) {
                if (v[k + 1].comp_len == 0) {
                    rvn_log(dev, BLK_MAP, PL_ERR, "%s, zero length, lba 0x%llx\n", __func__,
                            (unsigned long long)(l0 + k + 1));
                    return QLM_BLK_ASSERT(drive, kMetaGen);
                }
                p_clen(pe)[k] = (xt_u8)v[k + 1].comp_len;
            }
            for (xt_u32 k = 0; k < f; k++)
                set(k, MENTRY_NONE);
        } else {
            // A link keeps the blocks its loaded byte names: those whose
            // extended page is older come back with the replay, and a page
            // written before that must not lose them.
            xt_u8 bm = was_link ? b0 : 0;
            for (xt_u32 k = 0; k < f; k++)
                bm |= has_loc(v[k]) ? (xt_u8)(1u << k) : 0;
            p_bitmap(pe) = bm;
        }
    }
    mentry fin = p_get(pe);
    if (!is_link(pe) && fin.pba == PBA_NONE_M1)
        p_set(pe, none());
    return rc;
}

qlmError load_ext_mpages_zone(qlm_mul_drv *drive, xt_u32 zone, qlm_mpage **leaf, xt_u32 first_lba)
{
    const xt_u8 dev = drive->rvn_devID;
    qlm_mpage **slot = ext_slot(leaf, first_lba);
    if (!slot) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, no rout slot: %d, 0x%llx\n", __func__, zone, (unsigned long long)first_lba);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    if (qlm_drive_frozen(drive) || qlm_atomic_read(&drive->probe_sr)) {
        const bool gone = !qlm_drive_frozen(drive);
        *slot = reinterpret_cast<qlm_mpage *>(~uintptr_t(0));
        return gone ? ERROR_DEVICE_GONE : ERROR_ASSERT;
    }
    auto *page = static_cast<qlm_mpage *>(flex_alloc_mpage(drive));
    if (!page) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, ext mpage alloc fail, zone: %d\n", __func__, zone);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    init_ext_mpage(drive, page, zone, first_lba);
    mentry loc;
    loc.data = static_cast<xt_u64>(reinterpret_cast<uintptr_t>(*slot));
    *slot = page;
    if (loc.data == 0 || loc.data == MENTRY_NONE)
        return NO_ERROR;
    const qlmError rc = mpage_read_page_sync(drive, loc, page);
    if (rc == ERROR_READ_ERROR) {
        // The page stays empty: the blocks it held are lost.
        rcvy_set_delay_data_loss(drive, "extended map page read");
        return NO_ERROR;
    }
    return rc;
}

qlmError recovery_ext_mpages_zone(qlm_mul_drv *drive, xt_u32 zone, qlm_mpage **leaf)
{
    const xt_u8 dev = drive->rvn_devID;
    const xt_u32 lbas = get_zone_lba_num(drive, zone);
    const xt_u32 pages = (lbas + L2P_RADIX_ENTRIES - 1) / L2P_RADIX_ENTRIES;
    // The zone's extended pages come in one by one, in LBA order, as the
    // groups reconciled reach them, and each goes back to the pool as soon
    // as every group that can use it is done (the pool holds the pages that
    // stay, not one for every 250 LBAs of the zone). An unloaded slot still
    // holds its media location: nothing looks at it before its load.
    xt_u32 loaded = 0, settled = 0;
    qlmError first_err = NO_ERROR;
    // Loads the pages through `last`: the buffer's copies and trims go over
    // each, and an extended entry older than a trim its group's primary
    // page records goes. Entries naming a block the replay reads again stay
    // (the replay puts newer ones over them): emptied here, a page written
    // before the replay restored them would lose them to the next power cut.
    auto load_through = [&](xt_u32 last) -> qlmError {
        while (loaded <= last && loaded < pages) {
            const xt_u32 lba = loaded++ * L2P_RADIX_ENTRIES;
            qlmError rc = load_ext_mpages_zone(drive, zone, leaf, lba);
            if (rc != NO_ERROR) {
                if (first_err == NO_ERROR) {
                    rvn_log(dev, BLK_PF, PL_ERR, "%s, mpage <%d, %d>, load_ctx <%d, %d>\n",
                            "recovery_ext_mpages_zone", zone, lba, rc, 0);
                    first_err = rc;
                }
                continue;
            }
            if (first_err != NO_ERROR)
                continue;
            rc = apply_buffered_ext(drive, zone, leaf, lba);
            if (rc != NO_ERROR)
                return rc;
            qlm_mpage **slot = ext_slot(leaf, lba);
            qlm_mpage *p = slot ? *slot : nullptr;
            if (!page_addr(p))
                continue;
            const mentry at = mpage_media_location(drive, p);
            for (xt_u32 i = 0; i < L2P_RADIX_ENTRIES && rc == NO_ERROR; i++)
                if (has_loc(p->map_entry[i]) && !named_by_primary(drive, leaf, (xt_u64)lba + i, at))
                    rc = set_extended_mentry(drive, p, &p->map_entry[i], MENTRY_NONE);
            if (rc != NO_ERROR)
                return rc;
        }
        return NO_ERROR;
    };
    // Offers the pages before `below` back to the pool. A page goes only
    // once its successor is in (a group across the two keeps it) and when
    // the buffer's unit gave it nothing (such a page is written again even
    // when empty, its older copy on media must not come back: its write
    // lets it go).
    auto settle_below = [&](xt_u32 below) {
        for (; settled < below && (settled + 1 < loaded || loaded == pages); settled++) {
            qlm_mpage **slot = ext_slot(leaf, (xt_u64)settled * L2P_RADIX_ENTRIES);
            qlm_mpage *p = slot ? *slot : nullptr;
            if (page_addr(p) && !touched(drive, p, false))
                (void)release_extended_mpage(drive, p, REL_EXT_KEEP_BITMAP, nullptr);
        }
    };
    const xt_u32 f = drive->fmap_size;
    qlmError rc = for_each_group(drive, zone, leaf, __func__, [&](qlm_mpage *p, xt_u32 j) {
        const xt_u64 l0 = (xt_u64)p->header.LBA_start + (xt_u64)j * f;
        settle_below((xt_u32)(l0 / L2P_RADIX_ENTRIES));
        const xt_u64 last = l0 + f - 1 < lbas ? l0 + f - 1 : lbas - 1;
        const qlmError lrc = load_through((xt_u32)(last / L2P_RADIX_ENTRIES));
        if (lrc != NO_ERROR || first_err != NO_ERROR)
            return lrc != NO_ERROR ? lrc : first_err;
        return recovery_ext_mpages_entry(drive, leaf, p, j);
    });
    // The pages after the last group (and those of a zone without one).
    if (rc == NO_ERROR)
        rc = load_through(pages - 1);
    // A zone ended early leaves no media location in a slot of its
    // extended leaves: what the start does next takes a slot for a page.
    auto drop_unloaded = [&] {
        for (; loaded < pages; loaded++)
            if (qlm_mpage **slot = ext_slot(leaf, (xt_u64)loaded * L2P_RADIX_ENTRIES))
                *slot = reinterpret_cast<qlm_mpage *>(~uintptr_t(0));
    };
    if (first_err != NO_ERROR) {
        // The remaining pages are still tried.
        (void)load_through(pages - 1);
        drop_unloaded();
        rvn_log(dev, BLK_PF, PL_ERR, "%s, err found at zone: %d\n", __func__, zone);
        return first_err == ERROR_DEVICE_GONE ? first_err : QLM_BLK_ASSERT(drive, kMetaGen);
    }
    if (rc != NO_ERROR) {
        drop_unloaded();
        return rc;
    }
    settle_below(pages);
    return NO_ERROR;
}

qlmError relink_ext_mpage(qlm_mul_drv *drive, qlm_mpage **leaf, qlm_mpage *page, xt_u32 idx, xt_u32 *link_cnt)
{
    const xt_u8 dev = drive->rvn_devID;
    if (!page_addr(page)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, mpage NULL\n", __func__);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    const xt_u32 f = drive->fmap_size;
    const xt_u32 zone = (xt_u32)page->header.zone_index;
    const xt_u64 e0 = (xt_u64)idx * f + page->header.LBA_start;
    void *pe = flex_get_pentry(drive, page, idx, 1);
    if (!pe)
        return QLM_BLK_ASSERT(drive, kMetaGen);
    // A linked group's entry word is an address of the run that saved it:
    // meaningless now, whatever the extended entries say below.
    const bool was_link = is_link(pe);
    if (flex_pf_awaits_replay(pe)) {
        p_bitmap(pe) = 0;
        p_clen(pe)[0] = 0xFF;
    }
    if (was_link) {
        p_set(pe, none());
        for (xt_u32 k = 0; k + 1 < f; k++) p_clen(pe)[k] = 0xFF;
    }
    xt_u8 mask = 0;
    for (xt_u32 k = 0; k < f; k++) {
        const mentry *e = ext_entry(leaf, e0 + k);
        if (!e || e->pba == PBA_NONE)
            continue;
        mask |= (xt_u8)(1u << k);
        rvn_log(dev, BLK_MAP, PL_LOG, "%s, need link, mpage: <%d, %d>, idx: %d, pba: 0x%llx\n", __func__, (int)zone,
                (int)page->header.LBA_start, (int)idx, (unsigned long long)e->pba);
    }
    if (!mask) {
        if (!was_link || !p_bitmap(pe))
            return NO_ERROR;
        // The group was held in extended entries that no longer hold it.
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, bitmap mismatch: <0x%x, 0x%x>, idx: %d\n", __func__, 0u,
                (unsigned)p_bitmap(pe), (int)idx);
        print_header(drive, page);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    if (link_cnt)
        (*link_cnt)++;
    // The group's first and last blocks may lie in two extended pages; a
    // page none of its blocks uses may never have been made.
    const xt_u64 ends[2] = {e0, e0 + f - 1};
    for (const xt_u64 zl : ends) {
        qlm_mpage **slot = ext_slot(leaf, zl);
        if (!slot) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s, no extended leaf, zone: %d, lba: 0x%llx\n", __func__, (int)zone,
                    (unsigned long long)zl);
            return QLM_BLK_ASSERT(drive, kMetaGen);
        }
        if (page_addr(*slot))
            continue;
        auto *np = static_cast<qlm_mpage *>(flex_alloc_mpage(drive));
        if (!np)
            return QLM_BLK_ASSERT(drive, kMetaGen);
        init_ext_mpage(drive, np, zone, (xt_u32)(zl / L2P_RADIX_ENTRIES * L2P_RADIX_ENTRIES));
        *slot = np;
        rvn_log(dev, BLK_MAP, PL_LOG, "%s, new_mpage: %p\n", __func__, static_cast<void *>(np));
    }
    mentry link;
    link.data = static_cast<xt_u64>(reinterpret_cast<uintptr_t>(ext_entry(leaf, e0)));
    p_set(pe, link);
    for (xt_u32 k = 0; k + 1 < f; k++) p_clen(pe)[k] = 0;
    // A trim inside a linked group clears its block's present bit with the
    // entry: a present block the byte lacks is the mismatch.
    if (mask & (xt_u8)~p_bitmap(pe)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "%s, bitmap mismatch: <0x%x, 0x%x>, idx: %d\n", __func__, (unsigned)mask,
                (unsigned)p_bitmap(pe), (int)idx);
        print_header(drive, page);
        return QLM_BLK_ASSERT(drive, kMetaGen);
    }
    return NO_ERROR;
}

qlmError flex_gsd_relink_all(qlm_mul_drv *drive)
{
    if (!drive->l2pmap_ctx || drive->fmap_size == 1)
        return NO_ERROR;
    xt_u32 links = 0;
    for (xt_u32 z = 0; z < drive->l2pmap_ctx->valid_zone_num; z++) {
        qlm_mpage **leaf = _get_rtree_root(drive, z);
        if (!leaf)
            return QLM_BLK_ASSERT(drive, kMetaGen);
        const qlmError rc = for_each_group(drive, z, leaf, "relink_ext_mpage", [&](qlm_mpage *p, xt_u32 j) {
            return relink_ext_mpage(drive, leaf, p, j, &links);
        });
        if (rc != NO_ERROR)
            return rc;
    }
    rvn_log(drive->rvn_devID, BLK_MAP, PL_ACT, "%s, link_cnt: %d\n", __func__, (int)links);
    return NO_ERROR;
}

qlmError flex_pf_take_buffered_unit(qlm_mul_drv *d)
{
    const xt_u8 dev = d->rvn_devID;
    const void *buf = nullptr;
    xt_u64 pba = 0;
    const xt_u32 n = rvn_pf_mpage_buf(dev, &buf, &pba);
    if (!n || !d->l2pmap_ctx || !pf_block_set(d)) return NO_ERROR;
    flex_pf_drop_buffered_unit(d);
    auto *b = new (std::nothrow) buffered_unit;
    if (!b) return QLM_BLK_ASSERT(d, 1001);
    d->gmap.rebuild->pf_buffered = b;
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    const xt_u32 sbid = rvn_pba2sbid(dev, pba & PBA_NONE), slot0 = sys_slot_of(d, pba & PBA_NONE);
    const xt_u32 per = l2p_lba_per_mpage(m, d->fmap_size);
    rvn_log(dev, BLK_PF, PL_ACT, "%s, sbid: %d, slot: %d, slots: %d\n", "flex_pf_take_buffered_unit", (int)sbid,
            (int)slot0, (int)n);
    xt_u32 primary = 0, extended = 0, trims = 0;
    for (xt_u32 i = 0; i < n; i++)
        for (xt_u32 h = 0; h < 2; h++) {
            const xt_u8 *half = static_cast<const xt_u8 *>(buf) + (xt_u64)i * SYS_SLOT_BYTES + h * SYS_UNIT_BYTES;
            const xt_u64 t = tag40(half);
            mentry at{};
            at.pba = rvn_get_sys_pba(dev, sbid, slot0 + i) & PBA_NONE;
            at.ep_idx = h;
            if (t == MPG_TRIM_HDR_MAGIC) {
                // Every page the trim covers whole loses its entries, as
                // its read-back from the trim page would.
                const auto *tp = reinterpret_cast<const qlm_trim_mpage *>(half);
                trims++;
                const xt_u64 first = tp->entry[0].content, len = tp->entry[1].content;
                const xt_u64 end = first + len > m->virt_cap ? m->virt_cap : first + len;
                for (xt_u64 lba = first; lba < end;) {
                    const xt_u32 zone = (xt_u32)(lba / m->lba_per_zone);
                    const xt_u64 zs = (xt_u64)zone * m->lba_per_zone, zn = get_zone_lba_num(d, zone);
                    // Extended pages (250 LBAs) whole in the range.
                    for (xt_u64 e = (lba - zs + L2P_RADIX_ENTRIES - 1) / L2P_RADIX_ENTRIES * L2P_RADIX_ENTRIES;
                         zs + e < end && e < zn; e += L2P_RADIX_ENTRIES) {
                        const xt_u64 ee = e + L2P_RADIX_ENTRIES < zn ? e + L2P_RADIX_ENTRIES : zn;
                        if (zs + ee <= end) b->ops.push_back({buffered_op::EXT_TRIM, zone, (xt_u32)e, at, {}});
                    }
                    // Primary pages whole in the range.
                    for (xt_u64 ps = (lba - zs) / per * per; zs + ps < end && ps < zn; ps += per) {
                        const xt_u64 pe = ps + per < zn ? ps + per : zn;
                        if (zs + ps < first || zs + pe > end) continue;
                        qlm_mpage *p = get_mpage(d, zone, (xt_u32)ps, 1);
                        if (!p || !page_addr(p)) continue;
                        remember(b, p, true);
                        if (mpage_trim_rd_cb_setup(d, p, tp, at) != NO_ERROR) continue;
                    }
                    lba = zs + zn;
                }
                continue;
            }
            if (t != MPAGE_HEADER_MAGIC) continue;
            const auto *mp = reinterpret_cast<const qlm_mpage *>(half);
            const xt_u32 zone = (xt_u32)mp->header.zone_index;
            if (zone >= m->valid_zone_num) continue;
            if (!is_primary_mpage(mp)) {
                buffered_op op{buffered_op::EXT_COPY, zone, (xt_u32)mp->header.LBA_start, at, {}};
                op.page.assign(half, half + sizeof(qlm_mpage));
                b->ops.push_back(std::move(op));
                extended++;
                continue;
            }
            qlm_mpage *p = get_mpage(d, zone, (xt_u32)mp->header.LBA_start, 1);
            if (!p || !page_addr(p) || p->header.LBA_start != mp->header.LBA_start) continue;
            remember(b, p, true);
            primary++;
            unsigned long zf = 0;
            (void)map_radix_zone_lock(d, zone, ZONE_LOCK, &zf, nullptr);
            pf_take_page_copy(p, mp);
            stamp(d, p, at);
            (void)map_radix_zone_lock(d, zone, ZONE_UNLOCK, &zf, nullptr);
        }
    rvn_log(dev, BLK_PF, PL_ACT, "%s, primary: %d, extended: %d, trims: %d\n", "flex_pf_take_buffered_unit",
            (int)primary, (int)extended, (int)trims);
    return NO_ERROR;
}

qlmError flex_pf_requeue_buffered_unit(qlm_mul_drv *d, bool ok)
{
    buffered_unit *b = buffered(d);
    if (!b) return NO_ERROR;
    qlmError rc = NO_ERROR;
    const xt_u32 owner = newest_open_hot(d);
    for (const requeue_rec &r : b->pages) {
        if (!ok) break;
        // An extended page the reconciling let go has nothing to write: the
        // primary pages of its LBAs are written instead.
        qlm_mpage *p = get_mpage(d, r.zone, r.lba_start, r.primary);
        if (!p || !page_addr(p)) continue;
        unsigned long zf = 0;
        (void)map_radix_zone_lock(d, r.zone, ZONE_LOCK, &zf, nullptr);
        p->header.sbid = r.sbid & 0x3FFF;
        p->header.offset = r.offset & 0x3FFFFFF;
        if (!p->header.is_dirty) {
            p->tail.od_pba[0] = 0;
            p->tail.od_pba[1] = r.od;
        }
        int st = NO_ERROR;
        if (owner != MIM_NONE) st = mpage_mark_dirty(d, p, owner, nullptr);
        (void)map_radix_zone_lock(d, r.zone, ZONE_UNLOCK, &zf, nullptr);
        if (st == ERROR_ASSERT || st == ERROR_DEVICE_GONE) rc = ERROR_ASSERT;
    }
    rvn_log(d->rvn_devID, BLK_PF, PL_ACT, "%s, pages: %d, status: %d\n", "flex_pf_requeue_buffered_unit",
            (int)b->pages.size(), (int)rc);
    flex_pf_drop_buffered_unit(d);
    return rc;
}

void flex_pf_drop_buffered_unit(qlm_mul_drv *d)
{
    buffered_unit *b = buffered(d);
    if (!b) return;
    delete b;
    d->gmap.rebuild->pf_buffered = nullptr;
}
