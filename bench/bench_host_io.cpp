// 4 KiB random writes and reads at the driver's bio entry, in process, on a
// simulated drive running the block FTL: admission through the coherency
// table, the map, the device layer, the card model and the completion relay.
// items_per_second is the IOPS; 1 and 8 jobs (threads), each waiting for its
// own request. bench/bench_host_io.sh sets it beside zram and the export.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_drive.h"


namespace {

constexpr int kIdx = 14;
constexpr const char *kNode = "/dev/qlmv14";
// The region the benchmark writes and reads: small enough that the writes of
// a run fit the card without garbage collection.
constexpr xt_u64 kLbas = 4096;

struct Drive {
    qlmv_host_drive hd{};
    bool ok = false;
    Drive()
    {
        if (!bench_drive_up(&hd, kIdx, kNode, kLbas)) return;
        // The reads find data everywhere.
        std::vector<xt_u8> b(256 * 4096, 0);
        for (size_t i = 0; i < b.size(); i += 64) b[i] = (xt_u8)(i >> 12);
        for (xt_u64 l = 0; l < kLbas; l += 256)
            if (qlmv_blk_rw(&hd, QLM_BIO_WRITE, l * 8, (xt_u32)b.size(), b.data())) return;
        (void)qlm_os_console_take();
        ok = true;
    }
};

Drive *g_drive = nullptr;

// The drive's threads must end before the program's own teardown frees what
// they use: stopped once the benchmarks have run.
void close_drive()
{
    bench_drive_down(&g_drive->hd, kIdx);
}

Drive &drive()
{
    if (!g_drive) g_drive = new Drive();   // lives to the end of the benchmarks
    return *g_drive;
}

void run(benchmark::State &state, xt_u16 op)
{
    Drive &d = drive();
    if (!d.ok) {
        state.SkipWithError("the drive did not come up");
        return;
    }
    std::mt19937_64 g(state.thread_index() + 1);
    std::vector<xt_u8> b(4096);
    for (size_t i = 0; i < b.size(); i += 64) b[i] = (xt_u8)(state.thread_index() + i);
    for (auto _ : state) {
        if (qlmv_blk_rw(&d.hd, op, (g() % kLbas) * 8, 4096, b.data())) {
            state.SkipWithError("a bio failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RandWrite4k(benchmark::State &s) { run(s, QLM_BIO_WRITE); }
void BM_RandRead4k(benchmark::State &s) { run(s, QLM_BIO_READ); }

// Writes are bounded per run: without garbage collection every write takes
// new space on the card.
BENCHMARK(BM_RandWrite4k)->Threads(1)->Threads(8)->Iterations(500)->UseRealTime();
BENCHMARK(BM_RandRead4k)->Threads(1)->Threads(8)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_drive) close_drive();
    return 0;
}
