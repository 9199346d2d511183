// Flex map update: one update request applied to the groups of one primary
// page. A group of map-unit LBAs is unmapped, one run of consecutive chunks
// described by its primary entry, or extended into one entry per LBA in the
// extended pages; writes and trims move groups between the three states and
// release the chunks they replace.
#include "l2p_flex.h"

#include "l2p_fill.h"
#include "l2p_tree.h"
#include "mpage_pool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_ID = 3000;
constexpr xt_u32 LOW_POOL_PAGES = 32;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

bool real_addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) > 4095 && reinterpret_cast<uintptr_t>(p) != ~uintptr_t(0);
}

// Primary entries of a map unit of 4 lie 12 bytes apart, off the natural
// alignment of their 8-byte entry: they are read and written by copy.
mentry p_get(const void *pe)
{
    mentry e;
    qlm_memcpy(&e, pe, sizeof(e));
    return e;
}
void p_set(void *pe, mentry e) { qlm_memcpy(pe, &e, sizeof(e)); }
xt_u8 &p_bitmap(void *pe) { return static_cast<xt_u8 *>(pe)[8]; }
xt_u8 *p_clen(void *pe) { return static_cast<xt_u8 *>(pe) + 9; }

enum gstate { G_UNMAPPED, G_RUN, G_EXT };

gstate state_of(void *pe)
{
    if (p_clen(pe)[0] == 0) return G_EXT;
    return mentry_has_data(p_get(pe)) ? G_RUN : G_UNMAPPED;
}

// Length of chunk j of a run group (16-byte units).
xt_u32 chunk_len(void *pe, xt_u32 j) { return j ? p_clen(pe)[j - 1] : static_cast<xt_u32>(p_get(pe).comp_len); }

// Extended and radix pages are 2 KiB halves of 4 KiB pages: an entry's page
// is its address rounded down.
qlm_mpage *page_of(const mentry *e)
{
    return reinterpret_cast<qlm_mpage *>(reinterpret_cast<uintptr_t>(e) & ~uintptr_t(sizeof(qlm_mpage) - 1));
}

mentry none()
{
    mentry e;
    e.data = MENTRY_NONE;
    return e;
}

struct flex_upd {
    qlm_mul_drv *d;
    l2p_update_ctx *ctx;
    qlm_mpage *page;
    qlm_mpage **leaf;
    xt_u64 zstart;  // absolute first LBA of the zone
    xt_u32 zone;
    xt_u32 u;       // map unit
    xt_u8 full;     // bitmap of a whole group
    bool trim;
    bool reloc;
    xt_u32 ri;      // next release record
    xt_u32 written;
    xt_u64 trimmed;
    bool found;
    qlmError rc;
};

void record(flex_upd &f, xt_u32 sid, xt_u32 len)
{
    if (f.trim) return;
    if (f.ri >= L2P_RCTX_NUM) {
        rvn_log(dev_of(f.d), BLK_MAP, PL_ERR, "%s %d rctx update wrong idx %d\n", "upd_map_and_meta", __LINE__,
                (int)f.ri);
        return;
    }
    release_ctx r{};
    r.sid = sid;
    r.len = len;
    f.ctx->rctx[f.ri++] = r;
}

void dirty(flex_upd &f, qlm_mpage *p) { (void)add_mpage_to_dirty(f.d, f.ctx, p); }

// New entry of request LBA k (all ones for a trim), from the request's
// entry list when it has one, else computed from its run.
bool flex_sub_mentry(flex_upd &f, xt_u32 k, mentry *out)
{
    l2p_update_ctx *c = f.ctx;
    if (f.trim) {
        *out = none();
        return true;
    }
    if (c->all_mentry) {
        *out = c->all_mentry[c->g_off + k];
    } else {
        blk_ftl_pos_ctx pos{};
        pos.rvn_devID = f.d->rvn_devID;
        pos.off = c->off + k;
        pos.io_mode.comp_stream = 1;
        pos.io_mode.comp_io = 1;
        pos.map_entry = c->mentry;
        qlmError st = NO_ERROR;
        const mentry e = c->mentry ? rvn_get_pba(&pos, &st) : none();
        if (!c->mentry || st != NO_ERROR) {
            f.rc = c->mentry ? st : ERROR_INVALID_PARAM;
            return false;
        }
        *out = e;
        if (pos.off) out->comp_len = c->mentry->len[pos.off - 1];
    }
    out->nr_extra_lba = 0;
    return true;
}

void check_new(flex_upd &f, mentry nw)
{
    if (f.trim) return;
    if (nw.data == 0 || (nw.ccp_off >= 516 && nw.ccp_off <= 1022)) {
        rvn_log(dev_of(f.d), BLK_MAP, PL_ERR, "%s %d new content 0\n", "upd_map_and_meta", __LINE__);
        qlm_dump_stack();
    }
}

// A relocated chunk that must not replace the entry: counted invalid where
// it was written and given back.
void drop_new(flex_upd &f, mentry nw, bool record_it)
{
    const xt_u32 nsb = l2p_sb_of(f.d, nw.pba);
    l2p_count_invalid(f.d, nsb, 1);
    qlm_atomic64_sub(chunk_release_len(nw.comp_len), &f.d->user_used);
    if (record_it) record(f, nsb, chunk_release_len(nw.comp_len));
    else record(f, L2P_NO_SID, 0);
}

// Releases an old chunk of sb with compressed length c.
void release_old(flex_upd &f, xt_u32 sb, xt_u32 c)
{
    l2p_count_invalid(f.d, sb, 1);
    f.found = true;
    if (f.trim) {
        l2p_count_released(f.d, sb, chunk_release_len(c));
        if (f.d->pt_ref_cnt) _fsb_discard(f.d, f.ctx, chunk_release_len(c));
        f.trimmed += chunk_used_len(c);
    } else {
        record(f, sb, chunk_release_len(c));
        qlm_atomic64_sub(chunk_used_len(c), &f.d->user_used);
    }
}

mentry *ext_entry(flex_upd &f, void *pe, xt_u64 zl)
{
    auto *base = reinterpret_cast<mentry *>(static_cast<uintptr_t>(p_get(pe).data));
    mentry *e = flex_get_extend_mentry(f.d, zl, base, f.leaf);
    if (!e) {
        rvn_log(dev_of(f.d), BLK_MAP, PL_ERR, "%s, 0x%llx\n", "flex_get_extend_mentry", (unsigned long long)zl);
        f.rc = QLM_BLK_ASSERT(f.d, ASSERT_ID);
    }
    return e;
}

void lower_valid(flex_upd &f, qlm_mpage *ep, xt_u64 zl, bool merge)
{
    if (ep->header.valid_mentry == 0) {
        if (merge)
            rvn_log(dev_of(f.d), BLK_SYS, PL_ERR, "%s %d mpage %p 0 number lba %lx %d\n", "flex_consecu", __LINE__,
                    static_cast<void *>(ep), (unsigned long)zl, 0);
        else
            rvn_log(dev_of(f.d), BLK_SYS, PL_ERR, "%s mpage %p 0 number\n", "upd_map_and_meta",
                    static_cast<void *>(ep));
        if (!merge) (void)QLM_BLK_ASSERT(f.d, ASSERT_ID);
        return;
    }
    ep->header.valid_mentry = ep->header.valid_mentry - 1;
}

// Merge test of the group of zone LBA zl: 1 when its extended entries all
// hold data and form one run (or, for a trim, when none holds data), else 0.
// The entries and their values are handed back for the merge.
xt_u8 flex_consecu(flex_upd &f, void *pe, xt_u64 zl, mentry **e, mentry *v)
{
    const xt_u64 g0 = zl - zl % f.u;
    xt_u32 with_data = 0;
    for (xt_u32 j = 0; j < f.u; j++) {
        e[j] = ext_entry(f, pe, g0 + j);
        if (!e[j]) return 0;
        v[j] = *e[j];
        with_data += mentry_has_data(v[j]) ? 1 : 0;
    }
    if (f.trim) return with_data == 0 ? 1 : 0;
    return with_data == f.u && seq_pba_checker(f.d->rvn_devID, v, static_cast<xt_u8>(f.u)) ? 1 : 0;
}

// After an extended update: a group whose chunks lie one after another again
// becomes a run, a group left without data becomes unmapped.
void merge_group(flex_upd &f, void *pe, xt_u64 zl)
{
    const xt_u64 g0 = zl - zl % f.u;
    mentry *e[8];
    mentry v[8];
    if (!flex_consecu(f, pe, zl, e, v)) return;
    if (!f.trim) {
        p_set(pe, v[0]);
        p_bitmap(pe) = f.full;
        for (xt_u32 j = 1; j < f.u; j++) p_clen(pe)[j - 1] = static_cast<xt_u8>(v[j].comp_len);
        for (xt_u32 j = 0; j < f.u; j++) {
            e[j]->data = MENTRY_NONE;
            dirty(f, page_of(e[j]));
            lower_valid(f, page_of(e[j]), g0 + j, true);
        }
        rvn_log(dev_of(f.d), BLK_MAP, PL_LOG, "%s, primary mpage merged\n", "flex_mpage_update");
    } else {
        p_set(pe, none());
        p_bitmap(pe) = 0;
        p_clen(pe)[0] = 255;
    }
    dirty(f, f.page);
}

// Update of the extended entry of zone LBA zl with the new entry nw.
void upd_extended(flex_upd &f, void *pe, xt_u64 zl, mentry nw)
{
    mentry *e = ext_entry(f, pe, zl);
    if (!e) return;
    qlm_mpage *ep = page_of(e);
    const mentry old = *e;
    const bool had = mentry_has_data(old);
    if (f.reloc && (!had || l2p_sb_of(f.d, old.pba) != f.ctx->gc_candidate)) {
        // Rewritten or trimmed by the host after the relocation read it.
        drop_new(f, nw, had);
        return;
    }
    if (f.trim && state_of(pe) == G_EXT) {
        // The group's present byte says the block is gone: the primary page
        // a trim writes at once then holds the trim of the block, whose
        // extended page may reach media only later (the power-fail start
        // drops an older extended entry the byte no longer names).
        const xt_u8 b = p_bitmap(pe) & static_cast<xt_u8>(~(1u << (zl % f.u)));
        if (b != p_bitmap(pe)) {
            p_bitmap(pe) = b;
            dirty(f, f.page);
        }
    }
    if (had) {
        release_old(f, l2p_sb_of(f.d, old.pba), old.comp_len);
        if (f.trim) lower_valid(f, ep, zl, false);
    } else if (f.trim) {
        return;
    } else {
        record(f, L2P_NO_SID, 0);
        if (ep->header.valid_mentry >= L2P_RADIX_ENTRIES) {
            rvn_log(dev_of(f.d), BLK_SYS, PL_ERR, "%s mpage %p %lx oonumber\n", "upd_map_and_meta",
                    static_cast<void *>(ep), (unsigned long)zl);
            (void)QLM_BLK_ASSERT(f.d, ASSERT_ID);
        } else {
            ep->header.valid_mentry = ep->header.valid_mentry + 1;
        }
    }
    check_new(f, nw);
    *e = nw;
    f.written++;
    dirty(f, ep);
    rvn_log(dev_of(f.d), BLK_MAP, PL_LOG, "%s, mpage added 0, <%d, %d>, <%d>, index: %d, trim cnt: %d, trim off: %d\n",
            "flex_mpage_update", (int)ep->header.zone_index, (int)ep->header.LBA_start, (int)ep->header.header_type,
            (int)(zl % L2P_RADIX_ENTRIES), 0, 0);
    if (state_of(pe) != G_EXT) {
        if (f.trim)
            rvn_log(dev_of(f.d), BLK_MAP, PL_ACT, "%s trim got regroup primary entry %p content %lx\n",
                    "upd_map_and_meta", pe, (unsigned long)p_get(pe).data);
        else
            rvn_log(dev_of(f.d), BLK_MAP, PL_ERR, "%s primary entry %p content %lx\n", "upd_map_and_meta", pe,
                    (unsigned long)p_get(pe).data);
        return;
    }
    if (!f.trim) {
        const xt_u8 b = p_bitmap(pe) | static_cast<xt_u8>(1u << (zl % f.u));
        if (b != p_bitmap(pe)) {
            p_bitmap(pe) = b;
            dirty(f, f.page);
        }
    }
    merge_group(f, pe, zl);
}

// The extended page of zone LBA zl, taken from the pool when missing.
qlm_mpage *ensure_ext_page(flex_upd &f, xt_u64 zl)
{
    auto **second = reinterpret_cast<qlm_mpage **>(f.leaf[ROUT_SLOTS - 1 - zl / ROUT_EXT_LBAS]);
    if (!real_addr(second)) {
        rvn_log(dev_of(f.d), BLK_MAP, PL_ERR, "%s, zone_lba: 0x%llx, ext_routing: %p\n", "flex_get_extend_map",
                (unsigned long long)zl, static_cast<void *>(second));
        f.rc = QLM_BLK_ASSERT(f.d, ASSERT_ID);
        return nullptr;
    }
    qlm_mpage *&slot = second[(zl / L2P_RADIX_ENTRIES) % ROUT_SLOTS];
    if (real_addr(slot)) return slot;
    auto *p = static_cast<qlm_mpage *>(flex_alloc_mpage(f.d));
    if (!p) {
        f.rc = ERROR_ASSERT;  // the pool has asserted
        return nullptr;
    }
    init_ext_mpage(f.d, p, f.zone, static_cast<xt_u32>(zl / L2P_RADIX_ENTRIES * L2P_RADIX_ENTRIES));
    slot = p;
    if (f.reloc) qlm_atomic_inc(&f.d->migr_cnt);
    const xt_u32 left = get_free_mpage_num(f.d->mpage_pool);
    if (left < LOW_POOL_PAGES) {
        const mentry n0 = f.ctx->all_mentry ? f.ctx->all_mentry[f.ctx->g_off]
                          : f.ctx->mentry   ? f.ctx->mentry->entry
                                            : none();
        rvn_log(dev_of(f.d), BLK_PF, PL_WNT,
                "%s, mpage remain: %d, lba: 0x%llx, len: %d, off: %d, pba: 0x%llx, extra: %d oos %d\n",
                "flex_mpage_update", (int)left, (unsigned long long)f.ctx->lba, (int)f.ctx->llen, (int)f.ctx->off,
                (unsigned long long)n0.pba, (int)n0.nr_extra_lba, 0);
    }
    return p;
}

// Moves a group from the unmapped or run state to the extended state.
bool split(flex_upd &f, void *pe, xt_u64 zl)
{
    const xt_u64 g0 = zl - zl % f.u;
    qlm_mpage *first = ensure_ext_page(f, g0);
    if (!first || !ensure_ext_page(f, g0 + f.u - 1)) return false;
    mentry *base = &first->map_entry[g0 % L2P_RADIX_ENTRIES];
    const mentry p = p_get(pe);
    const xt_u8 bm = p_bitmap(pe);
    xt_u8 buf[sizeof(rb_mentry) + 8];
    auto *run = reinterpret_cast<rb_mentry *>(buf);
    run->entry = p;
    run->entry.nr_extra_lba = f.u - 1;  // the walk covers the group's chunks
    for (xt_u32 i = 0; i + 1 < f.u; i++) run->len[i] = p_clen(pe)[i];
    mentry chunk = p;
    if (mentry_has_data(chunk) && chunk.nr_extra_lba == 0) chunk.nr_extra_lba = f.u - 1;
    for (xt_u32 j = 0; j < f.u; j++) {
        mentry *e = flex_get_extend_mentry(f.d, g0 + j, base, f.leaf);
        if (!e) {
            f.rc = ERROR_ASSERT;
            return false;
        }
        qlm_mpage *ep = page_of(e);
        if ((bm >> j) & 1 && mentry_has_data(chunk)) {
            *e = chunk;
            if (ep->header.valid_mentry >= L2P_RADIX_ENTRIES)
                rvn_log(dev_of(f.d), BLK_SYS, PL_ERR, "%s %d mpage %p %lx exceed number\n", "flex_mpage_update",
                        __LINE__, static_cast<void *>(ep), (unsigned long)(g0 + j));
            else
                ep->header.valid_mentry = ep->header.valid_mentry + 1;
        } else {
            e->data = MENTRY_NONE;
        }
        dirty(f, ep);
        if (j + 1 < f.u && mentry_has_data(chunk)) {
            const xt_u8 left = chunk.nr_extra_lba ? static_cast<xt_u8>(chunk.nr_extra_lba - 1) : 0;
            chunk.data = get_pba_from_map_entry(f.d, run, j + 1);
            chunk.comp_len = p_clen(pe)[j];
            chunk.nr_extra_lba = left;
        }
    }
    mentry addr;
    addr.data = static_cast<xt_u64>(reinterpret_cast<uintptr_t>(base));
    p_set(pe, addr);
    p_clen(pe)[0] = 0;
    dirty(f, f.page);
    return true;
}

// Update of a group's primary entry for `size` LBAs from request LBA k at
// group position pos: a whole group (size = map unit), or a partial trim.
void upd_primary(flex_upd &f, void *pe, xt_u32 k, xt_u32 pos, xt_u32 size)
{
    const bool whole = size == f.u;
    mentry nw[8];
    for (xt_u32 i = 0; i < size; i++)
        if (!flex_sub_mentry(f, k + i, &nw[i])) return;
    const mentry p = p_get(pe);
    const bool had = state_of(pe) == G_RUN;
    const xt_u8 bm = had ? p_bitmap(pe) : 0;
    if (f.reloc) {
        const bool moved_away = had && l2p_sb_of(f.d, p.pba) != f.ctx->gc_candidate;
        if (!had || moved_away) {
            if (moved_away)
                rvn_log(dev_of(f.d), BLK_MAP, PL_ACT,
                        "%s gc skip candidate %d new %d gc open %d size %d skip type %d pba %lx bitmap %x\n",
                        "upd_map_and_meta", (int)f.ctx->gc_candidate, (int)l2p_sb_of(f.d, nw[0].pba), 0, (int)size,
                        1, (unsigned long)p.pba, (unsigned)bm);
            else
                rvn_log(dev_of(f.d), BLK_SYS, PL_ACT, "%s skip update add %d invalid to blk %d pba %lx lba %lx\n",
                        "upd_map_and_meta", (int)size, (int)l2p_sb_of(f.d, nw[0].pba), (unsigned long)nw[0].pba,
                        (unsigned long)(f.ctx->lba + k));
            for (xt_u32 i = 0; i < size; i++) drop_new(f, nw[i], moved_away);
            return;
        }
    }
    const xt_u32 sb = had ? l2p_sb_of(f.d, p.pba) : L2P_NO_SID;
    // A relocation moves only the LBAs that still hold data in the group;
    // the copies of the others are dropped.
    const xt_u8 keep = f.reloc ? bm : f.full;
    for (xt_u32 i = 0; i < size; i++) {
        const xt_u32 j = pos + i;
        if (had && ((bm >> j) & 1)) release_old(f, sb, chunk_len(pe, j));
        else if (f.reloc && whole && !((keep >> j) & 1)) drop_new(f, nw[i], true);
        else record(f, L2P_NO_SID, 0);
    }
    if (f.trim && !whole) {
        xt_u8 b = bm;
        for (xt_u32 i = 0; i < size; i++) b &= static_cast<xt_u8>(~(1u << (pos + i)));
        p_bitmap(pe) = b;
        rvn_log(dev_of(f.d), BLK_MAP, PL_LOG, "%s, set bitmap, mpage: <%d, %d, %d>, bitmap: 0x%x\n",
                "upd_map_and_meta", (int)f.page->header.zone_index, (int)f.page->header.LBA_start,
                (int)f.page->header.header_type, (unsigned)b);
        if (!b) {
            p_set(pe, none());
            p_clen(pe)[0] = 255;
        }
    } else if (f.trim) {
        p_set(pe, none());
        p_bitmap(pe) = 0;
        p_clen(pe)[0] = 255;
    } else {
        check_new(f, nw[0]);
        p_set(pe, nw[0]);
        p_bitmap(pe) = keep;
        for (xt_u32 i = 1; i < f.u; i++) p_clen(pe)[i - 1] = static_cast<xt_u8>(nw[i].comp_len);
        f.written += f.u;
    }
    dirty(f, f.page);
}

// The update of one entry for request LBA k: the extended entry of that LBA
// (size 1) when `extended`, else the group's primary entry for `size` LBAs
// from group position pos. False when the new entry could not be formed.
bool upd_map_and_meta(flex_upd &f, void *pe, bool extended, xt_u32 k, xt_u32 pos, xt_u32 size)
{
    if (!extended) {
        upd_primary(f, pe, k, pos, size);
        return true;
    }
    mentry nw;
    if (!flex_sub_mentry(f, k, &nw)) return false;
    upd_extended(f, pe, f.ctx->lba - f.zstart + k, nw);
    return true;
}

// LBAs [k, k + n) of one group, one at a time, each by the group's state at
// that moment (a merge can end the extended state in the middle).
void apply_lbas(flex_upd &f, void *pe, xt_u32 k, xt_u32 n)
{
    const xt_u64 zl0 = f.ctx->lba - f.zstart + k;
    for (xt_u32 i = 0; i < n && f.rc < ERROR_CODE; i++) {
        const xt_u64 zl = zl0 + i;
        const gstate st = state_of(pe);
        if (st == G_EXT) {
            if (!upd_map_and_meta(f, pe, true, k + i, 0, 1)) return;
            continue;
        }
        if (f.trim) {
            if (st == G_RUN) {
                rvn_log(dev_of(f.d), BLK_SYS, PL_LOG, "%s trim on primary size %d cnt %d off %d tot %d\n",
                        "flex_mpage_update", (int)(n - i), (int)(n - i), (int)(zl % f.u), (int)f.ctx->llen);
                (void)upd_map_and_meta(f, pe, false, k + i, static_cast<xt_u32>(zl % f.u), n - i);
            }
            return;
        }
        if (f.reloc && (st == G_UNMAPPED || l2p_sb_of(f.d, p_get(pe).pba) != f.ctx->gc_candidate)) {
            if (st == G_RUN)
                rvn_log(dev_of(f.d), BLK_SYS, PL_ACT,
                        "%s skip gc split update on primary lba %lx len %d gc_candi %d %d legacy %lx\n",
                        "flex_mpage_update", (unsigned long)(f.ctx->lba + k + i), (int)(n - i),
                        (int)f.ctx->gc_candidate, (int)l2p_sb_of(f.d, p_get(pe).pba), (unsigned long)p_get(pe).data);
            for (xt_u32 r = i; r < n; r++) {
                mentry nw;
                if (!flex_sub_mentry(f, k + r, &nw)) return;
                drop_new(f, nw, st == G_RUN);
            }
            return;
        }
        if (!split(f, pe, zl)) return;
        i--;  // the same LBA again, now on its extended entry
    }
}

// A group whose primary entry the read-ahead replaced by a marker: the saved
// entry goes back before the group is changed, and the slots of the group's
// LBAs are let go (for writes, trims and relocations alike: a trim that kept
// the marker would have its data come back with the read-ahead's put-back).
// Only slots that fetched an LBA of this group are let go; the slots that
// follow may belong to another fetch.
void resolve_primary(flex_upd &f, void *pe, xt_u64 zl)
{
    if (p_clen(pe)[0] == 0 || !prefetch_is_marker(p_get(pe))) return;
    prefetch_mgm *slot = prefetch_entry2mgm(p_get(pe));
    const xt_u64 g0 = f.zstart + zl - zl % f.u;
    mentry real;
    real.data = slot->pba;
    p_set(pe, real);
    rvn_log(dev_of(f.d), BLK_SYS, PL_LOG, "%s write replace prefetch in l2p %p real %lx\n", "flex_mpage_update",
            static_cast<void *>(slot), (unsigned long)real.data);
    for (xt_u32 j = 0; j < f.u; j++, slot = prefetch_next_mgm(slot))
        if (slot->lba >= g0 && slot->lba < g0 + f.u) qlm_atomic_set(&slot->on, 0);
}

// The read-ahead's put-back over the groups of one primary page: slot i
// belongs to LBA lba + i; a group's primary entry takes back the entry its
// lead's slot saved when the marker of that slot is still there.
void flex_put_back(flex_upd &f, xt_u32 n)
{
    l2p_update_ctx *c = f.ctx;
    auto *slot = reinterpret_cast<prefetch_mgm *>(c->mentry);
    const xt_u32 cnt = c->prefetch_cnt < n ? c->prefetch_cnt : n;
    for (xt_u32 i = 0; i < cnt && slot; i++) {
        const xt_u64 zl = c->lba - f.zstart + i;
        void *pe = flex_get_pentry(f.d, f.page, static_cast<xt_u32>((zl - f.page->header.LBA_start) / f.u), 1);
        if (pe && qlm_atomic_read(&slot->on)) {
            const mentry p = p_get(pe);
            if (p_clen(pe)[0] != 0 && zl % f.u == 0 && prefetch_is_marker(p) && prefetch_entry2mgm(p) == slot) {
                mentry real;
                real.data = slot->pba;
                p_set(pe, real);
            }
            qlm_atomic_set(&slot->on, 0);
        }
        rvn_log(dev_of(f.d), BLK_SYS, PL_LOG, "%s prefetch in l2p %lx real %lx mgm %p cnt %d\n", "flex_mpage_update",
                (unsigned long)(pe ? p_get(pe).data : 0), (unsigned long)slot->pba, static_cast<void *>(slot),
                (int)c->prefetch_cnt);
        if (slot->idx >= QLM_PREFETCH_SLOTS - 1) break;
        slot = prefetch_next_mgm(slot);
    }
}

// A host write or trim of a whole extended group: every extended entry with
// data is released and the primary entry takes the group back.
void whole_over_extended(flex_upd &f, void *pe, xt_u32 k)
{
    const xt_u64 zl0 = f.ctx->lba - f.zstart + k;
    const xt_u32 zone = get_radix_zone(f.d, f.zstart + zl0);
    const xt_u32 zone_req = get_radix_zone(f.d, f.ctx->lba);
    if (zone != zone_req || zone != f.page->header.zone_index) {
        rvn_log(dev_of(f.d), BLK_MAP, PL_ERR, "%s, zone mismatch, <%d, %d>\n", "flex_mpage_update", (int)zone,
                (int)zone_req);
        f.rc = QLM_BLK_ASSERT(f.d, ASSERT_ID);
        if (f.rc != ERROR_DEVICE_GONE) f.rc = ERROR_ASSERT;
        return;
    }
    mentry nw[8];
    for (xt_u32 j = 0; j < f.u; j++)
        if (!flex_sub_mentry(f, k + j, &nw[j])) return;
    for (xt_u32 j = 0; j < f.u; j++) {
        mentry *e = ext_entry(f, pe, zl0 + j);
        if (!e) return;
        if (!mentry_has_data(*e)) {
            record(f, L2P_NO_SID, 0);
            continue;
        }
        release_old(f, l2p_sb_of(f.d, e->pba), e->comp_len);
        qlm_mpage *ep = page_of(e);
        lower_valid(f, ep, zl0 + j, false);
        e->data = MENTRY_NONE;
        dirty(f, ep);
    }
    if (f.trim) {
        p_set(pe, none());
        p_bitmap(pe) = 0;
        p_clen(pe)[0] = 255;
    } else {
        check_new(f, nw[0]);
        p_set(pe, nw[0]);
        p_bitmap(pe) = f.full;
        for (xt_u32 i = 1; i < f.u; i++) p_clen(pe)[i - 1] = static_cast<xt_u8>(nw[i].comp_len);
        f.written += f.u;
    }
    dirty(f, f.page);
}

// Whether the new chunks of the whole group from request LBA k form one run
// (each where the one before ends): only then can the primary entry hold
// them.
bool whole_is_run(flex_upd &f, xt_u32 k)
{
    mentry nw[8];
    for (xt_u32 j = 0; j < f.u; j++)
        if (!flex_sub_mentry(f, k + j, &nw[j])) return true;   // the update reports it
    return seq_pba_checker(f.d->rvn_devID, nw, static_cast<xt_u8>(f.u)) != 0;
}

}  // namespace

qlmError flex_mpage_update(qlm_mul_drv *drive, xt_u64 lba_start, qlm_mpage *page, l2p_update_ctx *ctx,
                           xt_u64 lba_start_zone, qlm_mpage **leaf)
{
    qlm_l2pmap_ctx *m = drive->l2pmap_ctx;
    mpage_header &h = page->header;
    const char *fn = "flex_mpage_update";
    const xt_u64 first = lba_start_zone + h.LBA_start, last_pg = lba_start_zone + h.LBA_end;
    if (ctx->lba < first || ctx->lba > last_pg) return mpage_wrong_page(drive, fn, ctx, page, first, last_pg);
    if (h.MAGIC_NUM != MPAGE_HEADER_MAGIC)
        rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s %d 1 error header magic expect %llx, got %llx\n", fn, __LINE__,
                (unsigned long long)MPAGE_HEADER_MAGIC, (unsigned long long)h.MAGIC_NUM);
    if (!real_addr(leaf)) return QLM_BLK_ASSERT(drive, ASSERT_ID);
    (void)lba_start;

    flex_upd f{};
    f.d = drive;
    f.ctx = ctx;
    f.page = page;
    f.leaf = leaf;
    f.zstart = lba_start_zone;
    f.zone = h.zone_index;
    f.u = drive->fmap_size;
    f.full = static_cast<xt_u8>((1u << f.u) - 1);
    f.trim = ctx->is_discard != 0;
    f.reloc = !f.trim && ctx->stream != HOT_STREAM0;
    f.ri = ctx->off;
    f.rc = NO_ERROR;

    xt_u64 last = last_pg < m->virt_cap - 1 ? last_pg : m->virt_cap - 1;
    if (ctx->lba + ctx->llen - 1 < last) last = ctx->lba + ctx->llen - 1;
    const xt_u32 n = static_cast<xt_u32>(last - ctx->lba + 1);
    if (ctx->prefetch_cnt) {
        flex_put_back(f, n);
        return NO_ERROR;
    }
    // Every chunk the update brings counts as stored before the update
    // decides where it goes: a relocated copy it drops is taken back.
    for (xt_u32 k = 0; !f.trim && k < n; k++) {
        mentry nw;
        if (!flex_sub_mentry(f, k, &nw)) return f.rc;
        l2p_count_written(drive, nw, ctx->stream == HOT_STREAM0);
    }
    for (xt_u32 k = 0; k < n && f.rc < ERROR_CODE;) {
        const xt_u64 zl = ctx->lba - lba_start_zone + k;
        const xt_u32 pos = static_cast<xt_u32>(zl % f.u);
        void *pe = flex_get_pentry(drive, page, static_cast<xt_u32>((zl - h.LBA_start) / f.u), 1);
        if (!pe) return QLM_BLK_ASSERT(drive, ASSERT_ID);
        resolve_primary(f, pe, zl);
        if (pos == 0 && n - k >= f.u) {
            const gstate st = state_of(pe);
            if (!f.trim && !whole_is_run(f, k)) {
                // The group's chunks do not follow one another (the write
                // crossed into the stream's next block): no run can describe
                // them, each LBA keeps its own entry.
                apply_lbas(f, pe, k, f.u);
            } else if (st == G_EXT && !f.reloc) whole_over_extended(f, pe, k);
            else if (st == G_EXT) {
                rvn_log(dev_of(drive), BLK_SYS, PL_LOG, "%s gc align update on extended lba %lx len %d\n", fn,
                        (unsigned long)(ctx->lba + k), (int)f.u);
                apply_lbas(f, pe, k, f.u);
            } else {
                if (f.trim)
                    rvn_log(dev_of(drive), BLK_SYS, PL_LOG, "%s trim on primary size %d cnt %d off %d tot %d\n", fn,
                            (int)f.u, 0, 0, (int)ctx->llen);
                (void)upd_map_and_meta(f, pe, false, k, 0, f.u);
            }
            k += f.u;
            continue;
        }
        const xt_u32 step = f.u - pos < n - k ? f.u - pos : n - k;
        apply_lbas(f, pe, k, step);
        k += step;
    }
    if (f.trim) {
        qlm_atomic64_sub(static_cast<xt_64>(f.trimmed), &drive->user_used);
        if (f.rc < ERROR_CODE && !f.found) return TRIM_SKIP_MPAGE;
    } else if (ctx->stream == COLD_STREAM0 && f.written && drive->nr_update_ccp &&
               ctx->gc_candidate <= drive->num_block + 2) {
        qlm_atomic_add(static_cast<xt_32>(f.written), &drive->nr_update_ccp[ctx->gc_candidate]);
    }
    return f.rc;
}

// Nothing to do: a flex page needs no block-level pass of its own.
void flex_blockz() {}
