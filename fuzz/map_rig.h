// The drive of the fuzz targets of the map alone: a device-layer controller
// that knows a small type-2 geometry (super blocks, chunk positions) but has
// no card and no threads, and on it a block-FTL context with its super-block
// table and a map of kCap LBAs (a radix map, or a flex map with its
// map-page pool). The controller is made once per program; a map is made
// and released for each input. Include from one source file per program.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "ftl/layout_fixture.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "mpage_pool.h"
#include "os/os_control.h"
#include "qlm_assert.h"
#include "qlm_blk_ftl.h"

namespace map_rig {

constexpr xt_u32 kBlocks = 64;

// The controller every input's map lives on.
inline layout_test::drive &controller()
{
    static layout_test::drive *dev = [] {
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
        auto *v = new layout_test::drive(layout_test::type2(66, kBlocks));
        // Super blocks laid out for chunk positions (0 is the system's).
        for (xt_u32 s = 1; s < kBlocks; s++) v->bind(s);
        return v;
    }();
    return *dev;
}

struct map {
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    qlm_mul_drv d{};
    std::vector<qlm_atomic_t> gc_progress = std::vector<qlm_atomic_t>(kBlocks + 3);
    bool ok = false;

    map(xt_u64 cap, xt_u32 fmap_size)
    {
        layout_test::drive &dev = controller();
        dev.clear_assert();
        d.rvn_devID = dev.slot;
        d.ftl_mq_ctx = &hd->mq;
        d.priv_thrds = &hd->pool;
        hd->blk_ftl = &d;
        hd->index = dev.slot;
        qlm_atomic_set(&hd->mq.rvn_init_done, 1);
        d.fmap_size = fmap_size;
        d.num_block = kBlocks;
        d.user_lba_cnt = cap;
        d.nr_update_ccp = gc_progress.data();
        d.mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN");
        ok = mim_multidrive_init(&d) == NO_ERROR && mim_factory_init(&d) == NO_ERROR &&
             qlm_l2p_map_ctx_init(&d, cap) == NO_ERROR && l2p_map_init(&d, cap) != nullptr &&
             (fmap_size == 1 || alloc_mpage_pool(&d, 100) == NO_ERROR);
    }
    ~map()
    {
        l2p_map_release(&d);
        if (d.mpage_pool) (void)free_mpage_pool(&d);
        qlm_l2p_map_ctx_release(&d);
        mim_release_table(&d);
        qlm_mp_mgr_exit(d.mp_mgr, 0);
        hd->blk_ftl = nullptr;
        controller().clear_assert();
    }
    bool frozen() { return qlm_drive_frozen(&d) || controller().asserted(); }
    mentry at(xt_u64 lba)
    {
        mentry e;
        e.data = single_lba_read(&d, lba, nullptr, nullptr, 0);
        return e;
    }
    // Software PBA of unit `unit` of page `page` of channel `ch` in super
    // block `sb`.
    static xt_u64 pba(xt_u32 sb, xt_u32 page = 0, xt_u32 ch = 0, xt_u32 unit = 0)
    {
        return (static_cast<xt_u64>(sb) << 22) | (page << 10) | (ch << 4) | unit;
    }
    // A host write of the chunks `e` from `lba` on, as the driver's loop
    // applies it.
    qlmError write(xt_u64 lba, std::vector<mentry> e)
    {
        l2p_update_ctx u{};
        u.lba = lba;
        u.llen = static_cast<xt_u32>(e.size());
        u.all_mentry = e.data();
        return loop(&u);
    }
    // A trim of `n` LBAs from `lba`.
    qlmError trim(xt_u64 lba, xt_u64 n)
    {
        l2p_update_ctx u{};
        u.lba = lba;
        u.llen = static_cast<xt_u32>(n);
        u.is_discard = 1;
        for (auto &t : u.tlbas) t = ~0ull;
        return loop(&u);
    }
    qlmError loop(l2p_update_ctx *up)
    {
        l2p_update_ctx &u = *up;
        while (u.llen) {
            const qlmError rc = l2p_map_update(&d, &u);
            if (rc != NO_ERROR) return rc;
            u.lba += u.rlen;
            u.off += u.rlen;
            u.g_off += u.rlen;
            u.llen -= u.rlen;
            u.rlen = 0;
        }
        return NO_ERROR;
    }
};

}  // namespace map_rig
