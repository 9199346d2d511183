// What an idle drive costs: a simulated t0-bench drive brought up through the
// driver's entry points to host I/O (the block FTL and all its threads
// running, as under an export), a few host writes and reads so that the
// paths have been used, then left alone. Over the measured seconds the CPU
// of the whole process (scheduler's count of every thread) is reported as
// "core_pct" (percent of one core; an idle drive should stay under 0.5 %),
// and the threads that used the most are printed with their share.
// Argument: seconds of idling measured. BM_IdleAfterSequentialWrites does
// the same after 512 MiB of sequential 1 MiB writes (the map pages they
// dirty are flushed while the drive idles).
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_drive.h"
#include "driver/qlmv_host.h"

namespace {

constexpr int kIdx = 14;
constexpr const char *kNode = "/dev/qlmv14";
constexpr xt_u64 kLbas = 1u << 18;  // 1 GiB exported

struct thread_cpu {
    std::string name;
    double s = 0;
};

// CPU seconds of every thread of this process, by thread id, from the
// scheduler's own count.
std::map<int, thread_cpu> threads_cpu()
{
    std::map<int, thread_cpu> out;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (const dirent *e = readdir(dir)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        char path[96];
        thread_cpu t;
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
        if (FILE *f = std::fopen(path, "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) t.s = (double)ns / 1e9;
            std::fclose(f);
        }
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        if (FILE *f = std::fopen(path, "r")) {
            char name[64] = "";
            if (std::fgets(name, sizeof name, f)) name[std::strcspn(name, "\n")] = 0;
            t.name = name;
            std::fclose(f);
        }
        out[tid] = t;
    }
    closedir(dir);
    return out;
}

bool host_io(qlmv_host_drive *hd)
{
    std::vector<xt_u8> buf(4096);
    for (xt_u64 i = 0; i < 256; i++) {
        std::memset(buf.data(), (int)i, buf.size());
        if (qlmv_blk_rw(hd, QLM_BIO_WRITE, i * 8, (xt_u32)buf.size(), buf.data()) != 0) return false;
    }
    for (xt_u64 i = 0; i < 256; i++)
        if (qlmv_blk_rw(hd, QLM_BIO_READ, i * 8, (xt_u32)buf.size(), buf.data()) != 0) return false;
    return true;
}

bool sequential_writes(qlmv_host_drive *hd)
{
    std::vector<xt_u8> buf(1 << 20);
    for (xt_u64 mib = 0; mib < 512; mib++) {
        for (size_t i = 0; i < buf.size(); i += 64) buf[i] = (xt_u8)(i * 7 + mib);
        if (qlmv_blk_rw(hd, QLM_BIO_WRITE, mib * 2048, (xt_u32)buf.size(), buf.data()) != 0) return false;
    }
    return true;
}

void idle(benchmark::State &state, bool (*io)(qlmv_host_drive *), const char *what)
{
    auto hd = std::make_unique<qlmv_host_drive>();
    if (!bench_drive_up(hd.get(), kIdx, kNode, kLbas) || !io(hd.get())) {
        state.SkipWithError("the drive did not come up");
        bench_drive_down(hd.get(), kIdx);
        return;
    }
    // The writes' background work (placement, map flushes) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int secs = (int)state.range(0);
    double pct = 0;
    std::vector<std::pair<double, std::string>> top;
    for (auto _ : state) {
        const auto c0 = threads_cpu();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(secs));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto c1 = threads_cpu();
        double sum = 0;
        std::map<std::string, double> by_name;
        for (const auto &[tid, t] : c1) {
            const auto it = c0.find(tid);
            const double used = t.s - (it == c0.end() ? 0 : it->second.s);
            sum += used;
            by_name[t.name] += used;
        }
        pct = 100.0 * sum / wall;
        top.clear();
        for (const auto &[name, s] : by_name) top.emplace_back(100.0 * s / wall, name);
        std::sort(top.rbegin(), top.rend());
    }
    bench_drive_down(hd.get(), kIdx);
    state.counters["core_pct"] = pct;
    std::printf("idle open drive%s over %d s: %.3f %% of one core; threads (by name, %% of one core):", what, secs,
                pct);
    for (size_t i = 0; i < top.size() && i < 16 && top[i].first >= 0.005; i++)
        std::printf(" %s %.3f", top[i].second.c_str(), top[i].first);
    std::printf("\n");
}
void BM_IdleOpenDrive(benchmark::State &state) { idle(state, host_io, ""); }
void BM_IdleAfterSequentialWrites(benchmark::State &state)
{
    idle(state, sequential_writes, " after 512 MiB of sequential writes");
}
BENCHMARK(BM_IdleOpenDrive)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleAfterSequentialWrites)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
