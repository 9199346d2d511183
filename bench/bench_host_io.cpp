// 4 KiB random writes and reads at the driver's bio entry, in process, on a
// simulated drive running the block FTL: admission through the coherency
// table, the map, the device layer, the card model and the completion
// delivery. items_per_second is the IOPS; 1 and 4 jobs (threads), each
// waiting for its own request. The data is what fio writes with
// --buffer_compress_percentage=50 (each 512-byte chunk half random, half
// zeros, new random bytes for every block), and the region is written whole
// before anything is read, so bench/bench_host_io.sh sets these figures
// beside zram and the export on the same data. cpu_us is the CPU time of the
// whole process (the stack's threads and the card model) per 4 KiB, sleeps_k
// and preempt_k its threads' voluntary and forced context switches per 1,000
// I/Os; p50_us, p99_us and max_us the first job's request latencies.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_drive.h"

// Under callgrind the counts cover the benchmarks alone: they start once the
// drive is up and preconditioned and are written out before it goes down.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_COUNTS_START() CALLGRIND_ZERO_STATS
#define BENCH_COUNTS_END() CALLGRIND_DUMP_STATS_AT("benchmarks")
#else
#define BENCH_COUNTS_START() ((void)0)
#define BENCH_COUNTS_END() ((void)0)
#endif


namespace {

constexpr int kIdx = 14;
constexpr const char *kNode = "/dev/qlmv14";
// The region the benchmark writes and reads: small enough that the writes of
// a run fit the card without garbage collection.
constexpr xt_u64 kLbas = 16384;
// Distinct blocks each job cycles through (fio refills its buffer for every
// block; a pool this size keeps the card from seeing the same block twice
// in a row at no cost per write).
constexpr size_t kPoolBlocks = 256;
// NAND memory the writes of a whole run take (the region written once, the
// write cases' 100,000 writes, about 2.9 KiB of plane pages each).
constexpr xt_u32 kNandReserveMib = 384;

// A fio-like block of 4 KiB: every 512-byte chunk half random, half zeros.
void fill_block(std::mt19937_64 &g, xt_u8 *b)
{
    for (size_t c = 0; c < 4096; c += 512) {
        for (size_t i = 0; i < 256; i += 8) {
            const xt_u64 w = g();
            memcpy(b + c + i, &w, 8);
        }
        memset(b + c + 256, 0, 256);
    }
}

struct Drive {
    qlmv_host_drive hd{};
    bool ok = false;
    Drive()
    {
        // The simulated NAND takes the memory of every write of the run
        // (each program stores new pages; nothing is erased) at the start:
        // a first touch of a page faults, tens of microseconds on some
        // virtual machines, which is the stand-in's cost, not the stack's.
        if (!bench_drive_up(&hd, kIdx, kNode, kLbas, false, false, 0, SIM_CARD_T0_BENCH, nullptr, 0, kNandReserveMib))
            return;
        // Preconditioned: the reads find data everywhere.
        std::mt19937_64 g(99);
        std::vector<xt_u8> b(256 * 4096);
        for (xt_u64 l = 0; l < kLbas; l += 256) {
            for (size_t i = 0; i < 256; i++) fill_block(g, b.data() + i * 4096);
            if (qlmv_blk_rw(&hd, QLM_BIO_WRITE, l * 8, (xt_u32)b.size(), b.data())) return;
        }
        (void)qlm_os_console_take();
        ok = true;
    }
};

Drive *g_drive = nullptr;

double process_cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Times any thread of the process went to sleep (a wait for a lock, a
// completion or work), and was put off the CPU for another.
void process_switches(double *sleeps, double *preempted)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    *sleeps = (double)u.ru_nvcsw;
    *preempted = (double)u.ru_nivcsw;
}

void run(benchmark::State &state, xt_u16 op)
{
    if (!g_drive || !g_drive->ok) {
        state.SkipWithError("the drive did not come up");
        return;
    }
    std::mt19937_64 g(state.thread_index() + 1);
    std::vector<xt_u8> pool(kPoolBlocks * 4096);
    if (op == QLM_BIO_WRITE)
        for (size_t i = 0; i < kPoolBlocks; i++) fill_block(g, pool.data() + i * 4096);
    size_t k = 0;
    // CPU of the whole process (every thread of the stack and the card) per
    // 4 KiB, taken by the first job over the run of all of them.
    const double cpu0 = state.thread_index() == 0 ? process_cpu_us() : 0;
    double sleeps0 = 0, preempted0 = 0;
    if (state.thread_index() == 0) process_switches(&sleeps0, &preempted0);
    std::vector<float> lat_us;
    lat_us.reserve(1 << 16);
    for (auto _ : state) {
        xt_u8 *b = pool.data() + (k++ % kPoolBlocks) * 4096;
        const auto t0 = std::chrono::steady_clock::now();
        if (qlmv_blk_rw(&g_drive->hd, op, (g() % kLbas) * 8, 4096, b)) {
            state.SkipWithError("a bio failed");
            break;
        }
        if (lat_us.size() < lat_us.capacity())
            lat_us.push_back(std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations());
    // The first job's latencies: the median, the 99th percentile and the
    // longest (us), which tell a wait for another thread or a timer from
    // work done on the submitter.
    if (state.thread_index() == 0 && !lat_us.empty()) {
        std::sort(lat_us.begin(), lat_us.end());
        state.counters["p50_us"] = lat_us[lat_us.size() / 2];
        state.counters["p99_us"] = lat_us[lat_us.size() * 99 / 100];
        state.counters["max_us"] = lat_us.back();
    }
    if (state.thread_index() == 0 && state.iterations()) {
        const double ios = (double)(state.iterations() * (xt_u64)state.threads());
        state.counters["cpu_us"] = (process_cpu_us() - cpu0) / ios;
        // Per 1,000 I/Os, the whole process: sleeps tell lock and hand-off
        // waits, and change less with other load than IOPS do.
        double sleeps = 0, preempted = 0;
        process_switches(&sleeps, &preempted);
        state.counters["sleeps_k"] = (sleeps - sleeps0) * 1000 / ios;
        state.counters["preempt_k"] = (preempted - preempted0) * 1000 / ios;
    }
}

void BM_RandWrite4k(benchmark::State &s) { run(s, QLM_BIO_WRITE); }
void BM_RandRead4k(benchmark::State &s) { run(s, QLM_BIO_READ); }

// Writes are bounded per run: without garbage collection every write takes
// new space on the card.
BENCHMARK(BM_RandWrite4k)->Threads(1)->Threads(4)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RandRead4k)->Threads(1)->Threads(4)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Built before any benchmark starts its threads: the threads of a
    // multi-thread case would otherwise race to build it.
    g_drive = new Drive();   // lives to the end of the benchmarks
    BENCH_COUNTS_START();
    benchmark::RunSpecifiedBenchmarks();
    BENCH_COUNTS_END();
    benchmark::Shutdown();
    // The drive's threads end before the program's own teardown frees what
    // they use.
    bench_drive_down(&g_drive->hd, kIdx);
    return 0;
}
