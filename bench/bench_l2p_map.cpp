// Cost of the logical-to-physical map per 4 KiB: an update and a lookup
// with its fill (ns per LBA), single-threaded and with several threads on
// different zones, and the memory the map holds per mapped 4 KiB (bytes).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "ftl/layout_fixture.h"
#include "l2p_fill.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mempool.h"

namespace {

// 16 zones of 65,536 LBAs on a device layer that knows a geometry.
constexpr xt_u64 CAP = 16ull * 65536;

struct bench_map {
    layout_test::drive dev{layout_test::type2(66, 64)};
    std::unique_ptr<qlm_ftl_mq_ctx> mq{new qlm_ftl_mq_ctx()};
    std::unique_ptr<qlm_thread_pool> pool{new qlm_thread_pool()};
    qlm_mul_drv d{};
    bench_map()
    {
        d.rvn_devID = dev.slot;
        d.ftl_mq_ctx = mq.get();
        d.priv_thrds = pool.get();
        d.fmap_size = 1;
        d.num_block = 64;
        d.user_lba_cnt = CAP;
        d.mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "BENCH");
        // The super-block table takes the map's per-block counts.
        if (mim_multidrive_init(&d) != NO_ERROR || mim_factory_init(&d) != NO_ERROR) std::abort();
        if (qlm_l2p_map_ctx_init(&d, CAP) != NO_ERROR || !l2p_map_init(&d, CAP)) std::abort();
    }
    ~bench_map()
    {
        l2p_map_release(&d);
        qlm_l2p_map_ctx_release(&d);
        mim_release_table(&d);
        qlm_mp_mgr_exit(d.mp_mgr, 0);
    }
};

bench_map &the_map()
{
    static bench_map *m = new bench_map();  // shared by the threads of a run
    return *m;
}

mentry entry_for(std::mt19937_64 &rng)
{
    mentry e{};
    e.pba = ((1 + rng() % 60) << 22) | ((rng() % 64) << 10) | (rng() & 0x3FF);
    e.comp_len = 1 + rng() % 254;
    return e;
}

// Updates of 8 LBAs at random places of this thread's zone.
void BM_MapUpdate(benchmark::State &state)
{
    bench_map &m = the_map();
    std::mt19937_64 rng(state.thread_index());
    const xt_u64 base = static_cast<xt_u64>(state.thread_index() % 16) * 65536;
    std::vector<mentry> e(8);
    for (auto _ : state) {
        for (auto &x : e) x = entry_for(rng);
        l2p_update_ctx u{};
        u.lba = base + rng() % (65536 - 8);
        u.llen = 8;
        u.all_mentry = e.data();
        while (u.llen) {
            if (l2p_map_update(&m.d, &u) != NO_ERROR) state.SkipWithError("update failed");
            u.lba += u.rlen, u.off += u.rlen, u.g_off += u.rlen, u.llen -= u.rlen, u.rlen = 0;
        }
    }
    state.SetItemsProcessed(state.iterations() * 8);
    state.counters["ns_per_4k"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 8), benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_MapUpdate)->Threads(1)->Threads(4)->UseRealTime();

// Lookups and fills of 8 LBAs at random places of this thread's zone.
void BM_MapLookup(benchmark::State &state)
{
    bench_map &m = the_map();
    std::mt19937_64 rng(100 + state.thread_index());
    const xt_u64 base = static_cast<xt_u64>(state.thread_index() % 16) * 65536;
    xt_u64 lbas = 0;
    for (auto _ : state) {
        l2p_lookup_ctx c{};
        c.lba = base + rng() % (65536 - 8);
        c.llen = 8;
        qlm_mpage *page = nullptr;
        if (l2p_map_lookup(&m.d, &c, &page, 0) != NO_ERROR || l2p_fill_lookup_ctx(&m.d, &c, page, nullptr, 0))
            state.SkipWithError("lookup failed");
        lbas += c.clen ? c.clen : 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(lbas));
    state.counters["ns_per_4k"] =
        benchmark::Counter(static_cast<double>(lbas), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MapLookup)->Threads(1)->Threads(4)->UseRealTime();

// Memory of the resident map per mapped 4 KiB: map pages (two to a 4 KiB
// page), routing leaves and the zone table.
void BM_MapMemoryPer4k(benchmark::State &state)
{
    bench_map &m = the_map();
    const qlm_l2pmap_ctx *x = m.d.l2pmap_ctx;
    const double held = static_cast<double>(x->tot_mpage_alloc * sizeof(qlm_mpage) +
                                            static_cast<xt_u64>(x->valid_zone_num) * 4096 +
                                            (x->num_radix_leave + 2ull) * 4096);
    const double bytes = held / static_cast<double>(x->virt_cap);
    for (auto _ : state) benchmark::DoNotOptimize(bytes);
    state.counters["bytes_per_4k"] = bytes;
}
BENCHMARK(BM_MapMemoryPer4k)->Iterations(1);

}  // namespace
