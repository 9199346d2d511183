// Flex extended map recovery after a power failure.
#include "flex_pf_recovery.h"

#include <cstdint>

#include "l2p_fill.h"
#include "l2p_tree.h"
#include "mpage_ext.h"
#include "mpage_pool.h"
#include "mpage_read.h"
#include "mpage_summary.h"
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

template <typename F>
void for_each_ext_page(qlm_mpage **leaf, F fn)
{
    for (xt_u32 s = ROUT_SLOTS - 1; s >= ROUT_SLOTS - 3; s--) {
        auto **second = reinterpret_cast<qlm_mpage **>(leaf[s]);
        if (!page_addr(second))
            continue;
        for (xt_u32 k = 0; k < ROUT_SLOTS; k++)
            if (page_addr(second[k]))
                fn(second[k]);
    }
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

}  // namespace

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
    if (!is_primary_mpage(page)) {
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
            p_set(pe, none());
            p_bitmap(pe) = 0;
            for (xt_u32 k = 0; k + 1 < f; k++)
                p_clen(pe)[k] = 0xFF;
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
            xt_u8 bm = 0;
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
    qlmError first_err = NO_ERROR;
    for (xt_u32 lba = 0; lba < lbas; lba += L2P_RADIX_ENTRIES) {
        const qlmError rc = load_ext_mpages_zone(drive, zone, leaf, lba);
        if (rc != NO_ERROR && first_err == NO_ERROR) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, mpage <%d, %d>, load_ctx <%d, %d>\n", __func__, zone, lba, rc, 0);
            first_err = rc;
        }
    }
    if (first_err != NO_ERROR) {
        rvn_log(dev, BLK_PF, PL_ERR, "%s, err found at zone: %d\n", __func__, zone);
        return first_err == ERROR_DEVICE_GONE ? first_err : QLM_BLK_ASSERT(drive, kMetaGen);
    }
    // Extended entries outside the cover range are replayed from map logs.
    qlmError rc = NO_ERROR;
    for_each_ext_page(leaf, [&](qlm_mpage *p) {
        for (xt_u32 i = 0; i < L2P_RADIX_ENTRIES && rc == NO_ERROR; i++) {
            const mentry e = p->map_entry[i];
            if (has_loc(e) && !is_scr_block(drive, rvn_pba2sbid(dev, e.pba)))
                rc = set_extended_mentry(drive, p, &p->map_entry[i], MENTRY_NONE);
        }
    });
    if (rc != NO_ERROR)
        return rc;
    rc = for_each_group(drive, zone, leaf, __func__, [&](qlm_mpage *p, xt_u32 j) {
        return recovery_ext_mpages_entry(drive, leaf, p, j);
    });
    if (rc != NO_ERROR)
        return rc;
    for_each_ext_page(leaf, [&](qlm_mpage *p) { (void)release_extended_mpage(drive, p, REL_EXT_KEEP_BITMAP, nullptr); });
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
    // A trim inside a linked group leaves its block's present bit set (only
    // writes change the byte there): a present block the byte lacks is the
    // mismatch.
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
