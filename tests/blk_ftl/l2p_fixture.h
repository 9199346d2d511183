// A radix map on the rig's drive: the page-order pool, the map context and
// the zone table, and helpers that write and look up runs as the driver
// does.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "l2p_fill.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "mpage_pool.h"

struct l2p_rig {
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    std::vector<qlm_atomic_t> gc_progress;

    // A radix map (map unit 1) or a flex map (4) with its map-page pool, on
    // the rig's card unless another geometry is given.
    explicit l2p_rig(xt_u64 cap, xt_u32 fmap_size = 1, const qlm_board_nand_type &card = layout_test::type2(66, 64))
        : rig(fmap_size, card)
    {
        d->fmap_size = fmap_size;
        d->num_block = 64;
        d->user_lba_cnt = cap;
        gc_progress.resize(d->num_block + 3);
        d->nr_update_ccp = gc_progress.data();
        d->mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN");
        // The super-block table holds the map's per-block counters.
        EXPECT_EQ(mim_multidrive_init(d), NO_ERROR);
        EXPECT_EQ(mim_factory_init(d), NO_ERROR);
        EXPECT_EQ(qlm_l2p_map_ctx_init(d, cap), NO_ERROR);
        EXPECT_NE(l2p_map_init(d, cap), nullptr);
        if (fmap_size != 1) {
            EXPECT_EQ(alloc_mpage_pool(d, 100), NO_ERROR);
        }
    }
    ~l2p_rig()
    {
        l2p_map_release(d);
        if (d->mpage_pool) (void)free_mpage_pool(d);
        qlm_l2p_map_ctx_release(d);
        mim_release_table(d);
        qlm_mp_mgr_exit(d->mp_mgr, 0);
    }
    qlm_l2pmap_ctx *map() { return d->l2pmap_ctx; }
    // The map's counts of super block sb over every CPU: LBAs no longer
    // mapped there, bytes released in it.
    xt_64 invalid(xt_u32 sb) { return (xt_64)mim_percpu_sum(d, sb, offsetof(mim_percpu_param, invalid_lba_per), 4); }
    xt_64 released(xt_u32 sb) { return (xt_64)mim_percpu_sum(d, sb, offsetof(mim_percpu_param, r_space_per), 8); }

    // Software PBA of unit `unit` of page `page` of channel `ch` in super
    // block `sb` (NAND type 2 geometry).
    static xt_u64 pba(xt_u32 sb, xt_u32 page = 0, xt_u32 ch = 0, xt_u32 unit = 0)
    {
        return (static_cast<xt_u64>(sb) << 22) | (page << 10) | (ch << 4) | unit;
    }
    static mentry entry(xt_u64 p, xt_u32 comp_len, xt_u32 ccp_off = 0)
    {
        mentry e{};
        e.pba = p;
        e.comp_len = comp_len;
        e.ccp_off = ccp_off;
        return e;
    }
    // The entries of a run of chunks written one after the other from
    // `first`, each of `len` (16-byte units), as the write completion makes
    // them.
    std::vector<mentry> chunks(mentry first, const std::vector<xt_u8> &len)
    {
        std::vector<xt_u8> buf(sizeof(rb_mentry) + 80);
        auto *run = reinterpret_cast<rb_mentry *>(buf.data());
        run->entry = first;
        run->entry.nr_extra_lba = static_cast<xt_u8>(len.size());
        for (size_t i = 0; i < len.size(); i++) run->len[i] = len[i];
        std::vector<mentry> out{first};
        for (xt_u32 k = 1; k <= len.size(); k++) {
            mentry e;
            e.data = get_pba_from_map_entry(d, run, k);
            e.comp_len = len[k - 1];
            out.push_back(e);
        }
        return out;
    }
    // Applies a write of `e.size()` LBAs from `lba` (stream, candidate) as
    // the driver's loop does; the release records of every call in `rel`.
    qlmError write(xt_u64 lba, std::vector<mentry> e, xt_u32 stream = 0, xt_u32 gc_cand = 0,
                   std::vector<release_ctx> *rel = nullptr, xt_u32 *calls = nullptr)
    {
        l2p_update_ctx u{};
        u.lba = lba;
        u.llen = static_cast<xt_u32>(e.size());
        u.all_mentry = e.data();
        u.stream = stream;
        u.gc_candidate = gc_cand;
        return loop(&u, rel, calls, e.data());
    }
    qlmError trim(xt_u64 lba, xt_u32 n, xt_u32 *calls = nullptr)
    {
        l2p_update_ctx u{};
        u.lba = lba;
        u.llen = n;
        u.is_discard = 1;
        for (auto &t : u.tlbas) t = ~0ull;
        return loop(&u, nullptr, calls, nullptr);
    }
    qlmError loop(l2p_update_ctx *u, std::vector<release_ctx> *rel, xt_u32 *calls, mentry *all)
    {
        while (u->llen) {
            // A relocation's entries are computed from its run; here they
            // are given one per LBA, so each call gets its own run start.
            std::vector<xt_u8> rb(sizeof(rb_mentry) + 80);
            auto *run = reinterpret_cast<rb_mentry *>(rb.data());
            if (all) {
                run->entry = all[u->g_off];
                u->mentry = u->stream ? run : nullptr;
                if (u->stream) {
                    run->entry.nr_extra_lba = 0;
                    u->off = 0;
                }
            }
            const qlmError rc = l2p_map_update(d, u);
            if (rc != NO_ERROR) return rc;
            if (rel)
                for (xt_u32 i = 0; i < u->rlen && !u->is_discard; i++) rel->push_back(u->rctx[u->off + i]);
            if (calls) ++*calls;
            u->lba += u->rlen;
            u->off += u->rlen;
            u->g_off += u->rlen;
            u->llen -= u->rlen;
            u->rlen = 0;
            if (u->stream) u->off = 0;
        }
        return NO_ERROR;
    }
    // One lookup and fill from `lba` for `n` LBAs (a hot read, or a read-
    // ahead into `ring`).
    l2p_lookup_ctx lookup(xt_u64 lba, xt_u32 n, qlmError *rc = nullptr, bool hot = false, prefetch_t *ring = nullptr)
    {
        l2p_lookup_ctx c{};
        c.lba = lba;
        c.llen = n;
        c.hot_read = hot ? 1 : 0;
        qlm_mpage *page = nullptr;
        qlmError r = l2p_map_lookup(d, &c, &page, 0);
        if (r == NO_ERROR) r = l2p_fill_lookup_ctx(d, &c, page, ring, 0);
        if (rc) *rc = r;
        return c;
    }
    // The read-ahead's put-back of `n` LBAs from `lba` fetched into the ring
    // slots from `slot` on, as the driver's loop does it.
    qlmError put_back(prefetch_t *ring, xt_u64 lba, xt_u32 n, xt_u32 slot, xt_u32 *dirty = nullptr)
    {
        l2p_update_ctx u{};
        u.lba = lba;
        u.llen = n;
        u.prefetch_cnt = static_cast<xt_u16>(n);
        u.mgm_idx = static_cast<xt_u16>(slot);
        u.mentry = reinterpret_cast<rb_mentry *>(&ring->pre_mgm[slot]);
        while (u.llen) {
            const qlmError rc = l2p_map_update(d, &u);
            if (rc != NO_ERROR) return rc;
            if (dirty) *dirty += u.dirty_mpage_num;
            u.lba += u.rlen;
            u.llen -= u.rlen;
            u.mgm_idx = static_cast<xt_u16>(u.mgm_idx + u.rlen);
            u.prefetch_cnt = static_cast<xt_u16>(u.prefetch_cnt - u.rlen);
            u.mentry = reinterpret_cast<rb_mentry *>(&ring->pre_mgm[u.mgm_idx]);
            u.rlen = 0;
        }
        return NO_ERROR;
    }
    mentry at(xt_u64 lba)
    {
        mentry e;
        e.data = single_lba_read(d, lba, nullptr, nullptr, 0);
        return e;
    }
};

// The driver's prefetch ring, its slots only.
struct pf_ring {
    std::vector<prefetch_mgm> slots = std::vector<prefetch_mgm>(QLM_PREFETCH_SLOTS);
    prefetch_t ring{};
    pf_ring()
    {
        std::memset(static_cast<void *>(slots.data()), 0, slots.size() * sizeof(prefetch_mgm));
        for (xt_u32 i = 0; i < QLM_PREFETCH_SLOTS; i++) {
            slots[i].prefetch = &ring;
            slots[i].idx = i;
        }
        ring.pre_mgm = slots.data();
    }
    prefetch_mgm &operator[](xt_u32 i) { return slots[i]; }
    xt_32 on(xt_u32 i) { return qlm_atomic_read(&slots[i].on); }
    xt_32 hot(xt_u32 i) { return qlm_atomic_read(&slots[i].hot_hit); }
};
