// Cost of the logical-to-physical map per 4 KiB: an update and a lookup
// with its fill (ns per LBA), single-threaded and with several threads on
// different zones, and the memory the map holds per mapped 4 KiB (bytes of
// the process's resident set, against the nominal 2,048 bytes per 250 LBAs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>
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
    xt_u64 rss_before_map = 0;
    // `lazy`: pages made by their first update, as the driver has them.
    explicit bench_map(xt_u64 cap = CAP, bool lazy = false)
    {
        d.rvn_devID = dev.slot;
        d.ftl_mq_ctx = mq.get();
        d.priv_thrds = pool.get();
        d.fmap_size = 1;
        d.num_block = 64;
        d.user_lba_cnt = cap;
        d.no_mpage_init = lazy ? 1 : 0;
        d.mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "BENCH");
        // The super-block table takes the map's per-block counts.
        if (mim_multidrive_init(&d) != NO_ERROR || mim_factory_init(&d) != NO_ERROR) std::abort();
        rss_before_map = rss_bytes();
        if (qlm_l2p_map_ctx_init(&d, cap) != NO_ERROR || !l2p_map_init(&d, cap)) std::abort();
    }
    // The process's resident set, in bytes.
    static xt_u64 rss_bytes()
    {
        unsigned long long size = 0, resident = 0;
        FILE *f = std::fopen("/proc/self/statm", "r");
        if (!f) return 0;
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
        return resident * static_cast<xt_u64>(sysconf(_SC_PAGESIZE));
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

// Memory of the map per mapped 4 KiB, from the process's resident set: a
// map of 64 zones (16 GiB) built as the driver builds it (pages made by
// their first update), with state.range(0) percent of its LBAs mapped;
// the resident set the map takes at start, and per mapped 4 KiB against
// the nominal 2,048 / 250 bytes.
void BM_MapMemoryPer4k(benchmark::State &state)
{
    constexpr xt_u64 cap = 64ull * 65536;
    const xt_u64 mapped = cap * static_cast<xt_u64>(state.range(0)) / 100;
    double at_start = 0, per4k = 0;
    for (auto _ : state) {
        bench_map m(cap, true);
        at_start = static_cast<double>(bench_map::rss_bytes() - m.rss_before_map);
        std::mt19937_64 rng(9);
        std::vector<mentry> e(8);
        for (xt_u64 lba = 0; lba < mapped; lba += 8) {
            for (auto &x : e) x = entry_for(rng);
            l2p_update_ctx u{};
            u.lba = lba;
            u.llen = static_cast<xt_u32>(mapped - lba < 8 ? mapped - lba : 8);
            u.all_mentry = e.data();
            while (u.llen) {
                if (l2p_map_update(&m.d, &u) != NO_ERROR) state.SkipWithError("update failed");
                u.lba += u.rlen, u.off += u.rlen, u.g_off += u.rlen, u.llen -= u.rlen, u.rlen = 0;
            }
        }
        per4k = static_cast<double>(bench_map::rss_bytes() - m.rss_before_map) / static_cast<double>(mapped);
    }
    const double nominal = static_cast<double>(sizeof(qlm_mpage)) / L2P_RADIX_ENTRIES;
    state.counters["rss_at_start_bytes"] = at_start;
    state.counters["rss_bytes_per_4k"] = per4k;
    state.counters["nominal_bytes_per_4k"] = nominal;
    state.counters["rss_over_nominal"] = per4k / nominal;
}
BENCHMARK(BM_MapMemoryPer4k)->Arg(100)->Arg(25)->Iterations(1)->UseRealTime();

// The map of a 192 GiB export at start, as the driver builds it: the time
// its building takes and the resident set it adds.
void BM_MapAtStart192G(benchmark::State &state)
{
    constexpr xt_u64 cap = 192ull << 18;
    double rss = 0, ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bench_map m(cap, true);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        rss = static_cast<double>(bench_map::rss_bytes() - m.rss_before_map);
    }
    state.counters["rss_at_start_bytes"] = rss;
    state.counters["build_ms"] = ms;
}
BENCHMARK(BM_MapAtStart192G)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
