// Map-page persistence on a simulated drive taking 4 KiB random writes at
// the driver's bio entry: the host writes with and without it (the CPU time
// per write shows what the dirty marking and credits add), and the flush of
// every changed map page into the system band (map pages flushed per second,
// and the share of the write bandwidth the band takes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench_drive.h"
#include "mpage.h"
#include "mpage_summary.h"

namespace {

constexpr int kIdx = 15;
constexpr const char *kNode = "/dev/qlmv15";
constexpr xt_u64 kLbas = 65536;   // 256 MiB: 263 map pages

struct Drive {
    qlmv_host_drive hd{};
    bool ok = false;
    explicit Drive(bool persist)
    {
        if (!bench_drive_up(&hd, kIdx, kNode, kLbas, persist)) return;
        (void)qlm_os_console_take();
        ok = true;
    }
    ~Drive()
    {
        bench_drive_down(&hd, kIdx);
        (void)qlm_os_console_take();
    }
};

bool random_writes(Drive &d, std::mt19937_64 &g, int n)
{
    std::vector<xt_u8> b(4096);
    for (int i = 0; i < n; i++) {
        for (size_t k = 0; k < b.size(); k += 8) {
            const xt_u64 v = g();
            memcpy(&b[k], &v, 8);
        }
        if (qlmv_blk_rw(&d.hd, QLM_BIO_WRITE, (g() % kLbas) * 8, 4096, b.data())) return false;
    }
    return true;
}

// 4 KiB random host writes; state.range(0) switches persistence on.
void BM_HostWrite4K(benchmark::State &state)
{
    Drive d(state.range(0) != 0);
    if (!d.ok) {
        state.SkipWithError("drive did not start");
        return;
    }
    std::mt19937_64 g(1);
    for (auto _ : state)
        if (!random_writes(d, g, 1)) {
            state.SkipWithError("write failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostWrite4K)->Arg(0)->Arg(1)->Iterations(20000)->UseRealTime();

// The flush of every map page 20,000 random writes changed, at the orderly
// stop: map pages per second and the system band's share of the bytes
// written.
void BM_FlushChangedMapPages(benchmark::State &state)
{
    double pages = 0, secs = 0, band = 0, host = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Drive d(true);
        std::mt19937_64 g(2);
        if (!d.ok || !random_writes(d, g, 20000)) {
            state.SkipWithError("drive did not take the writes");
            break;
        }
        const xt_u64 before = (xt_u64)qlm_atomic64_read(&d.hd.blk_ftl->mpage_wr_cmpl);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        (void)mpage_stop(d.hd.blk_ftl);
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        const xt_u64 units = (xt_u64)qlm_atomic64_read(&d.hd.blk_ftl->mpage_wr_cmpl) - before;
        pages += 2.0 * (double)units;
        band += (double)units * SYS_SLOT_BYTES;
        host += 20000.0 * 4096;
        state.ResumeTiming();
    }
    state.counters["mpages_per_s"] = secs > 0 ? pages / secs : 0;
    state.counters["band_share"] = band + host > 0 ? band / (band + host) : 0;
}
BENCHMARK(BM_FlushChangedMapPages)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
