// A map larger than its memory on a simulated drive taking 4 KiB random
// reads at the driver's bio entry: host read IOPS with a warm map (every
// page in memory) and a cold one (the drive keeps a sixteenth of its map
// pages; a read whose page is out of memory reads it back first), and the
// latency a page-in adds to a read (mean and 99th percentile of the reads
// that needed one, against the warm reads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench_drive.h"
#include "l2p_map.h"
#include "mpage.h"
#include "mpage_fls.h"

namespace {

constexpr int kIdx = 14;
constexpr const char *kNode = "/dev/qlmv14";
constexpr xt_u64 kLbas = 262144;       // 1 GiB: 1,049 map pages
constexpr xt_u32 kFillLbas = 32;       // 128 KiB writes fill the drive
constexpr int kReads = 20000;

struct Drive {
    qlmv_host_drive hd{};
    bool ok = false;
    Drive()
    {
        if (!bench_drive_up(&hd, kIdx, kNode, kLbas, true)) return;
        std::vector<xt_u8> b(4096 * kFillLbas);
        std::mt19937_64 g(3);
        for (size_t k = 0; k < b.size(); k += 8) {
            const xt_u64 v = g() & 0x00FF00FF00FF00FFull;  // about half compressible
            memcpy(&b[k], &v, 8);
        }
        for (xt_u64 lba = 0; lba < kLbas; lba += kFillLbas)
            if (qlmv_blk_rw(&hd, QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data())) return;
        // Every page clean: a cold map can move any of them out.
        if (mpage_force_flush_ost_mpages(hd.blk_ftl) != NO_ERROR) return;
        (void)qlm_os_console_take();
        ok = true;
    }
    ~Drive()
    {
        bench_drive_down(&hd, kIdx);
        (void)qlm_os_console_take();
    }
    qlm_l2pmap_ctx *map() { return hd.blk_ftl->l2pmap_ctx; }
};

double mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double p99(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
}

// Random 4 KiB reads over the whole drive; state.range(0) 1 keeps a
// sixteenth of the map in memory (cold), 0 all of it (warm).
void BM_HostRead4KMap(benchmark::State &state)
{
    const bool cold = state.range(0) != 0;
    double iops = 0, hit_us = 0, miss_us = 0, miss_p99 = 0, misses = 0, resident = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Drive d;
        if (!d.ok) {
            state.SkipWithError("drive did not come up");
            return;
        }
        qlm_mul_drv *drv = d.hd.blk_ftl;
        const xt_u64 pages = (kLbas + L2P_RADIX_ENTRIES - 1) / L2P_RADIX_ENTRIES;
        drv->mpage_resident_max = cold ? pages / 16 : 0;
        std::vector<xt_u8> buf(4096);
        std::vector<double> hit, miss;
        std::mt19937_64 g(5);
        // A cold map starts at its limit: the first reads move pages out.
        if (cold)
            for (int i = 0; i < 2000; i++) (void)qlmv_blk_rw(&d.hd, QLM_BIO_READ, (g() % kLbas) * 8, 4096, buf.data());
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; i++) {
            const xt_64 before = qlm_atomic64_read(&d.map()->page_ins);
            const auto a = std::chrono::steady_clock::now();
            if (qlmv_blk_rw(&d.hd, QLM_BIO_READ, (g() % kLbas) * 8, 4096, buf.data())) {
                state.SkipWithError("read failed");
                return;
            }
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
            (qlm_atomic64_read(&d.map()->page_ins) != before ? miss : hit).push_back(us);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        iops = kReads / secs;
        hit_us = mean(hit);
        miss_us = mean(miss);
        miss_p99 = p99(miss);
        misses = static_cast<double>(miss.size());
        resident = static_cast<double>(qlm_atomic64_read(&d.map()->resident));
        state.ResumeTiming();
    }
    state.counters["read_iops"] = iops;
    state.counters["read_us"] = hit_us;
    state.counters["pagein_read_us"] = miss_us;
    state.counters["pagein_read_p99_us"] = miss_p99;
    state.counters["pageins"] = misses;
    state.counters["resident_pages"] = resident;
}
BENCHMARK(BM_HostRead4KMap)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
