// The block FTL's write throttle.
// BM_IdleThrottleThread: the CPU its thread costs on an idle drive: on a
// drive context of its own (no card), measured as the thread's CPU time (the
// scheduler's count) over the first 5 s after its start (the first second
// ticks every 4 ms; from then on the quiet drive's thread wakes once a second
// and does the second's ticks at once). Reported as the counter "core_pct"
// (percent of one core); an idle drive should stay under 0.5 %. The whole
// idle drive with host I/O running: bench/bench_idle.
// BM_IdleTickFloor: the same for a platform thread that only sleeps 4 ms at a
// time.
// BM_FullDriveOverwrite: sustained 4 KiB random overwrites on a full
// simulated t0-bench drive with garbage collection and the throttle on, at
// the driver's bio entry: per second the host write IOPS, the p50/p99/p99.9
// and longest write latency (ms, the throttle's credit wait included), the
// free superblocks and the writes refused; counters for the whole run.
// Argument: seconds of overwriting after the fill.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench_drive.h"
#include "blk_ftl/gc_rig.h"
#include "blk_ftl_throttle.h"
#include "driver/qlmv_host.h"
#include "qlm_assert.h"

namespace {

// CPU time (s) of thread `tid` of this process, from the scheduler's own
// count (nanoseconds); -1 when it cannot be read.
double thread_cpu_s(int tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    unsigned long long ns = 0;
    const int n = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return n == 1 ? ns / 1e9 : -1;
}

// Percent of a core thread `tid` used over 5 s of wall time.
double idle_pct(int tid)
{
    const double c0 = thread_cpu_s(tid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double c1 = thread_cpu_s(tid);
    return c0 < 0 || c1 < 0 ? -1 : 100.0 * (c1 - c0) / wall;
}

void BM_IdleThrottleThread(benchmark::State &state)
{
    auto hd = std::make_unique<qlmv_host_drive>();
    auto d = std::make_unique<qlm_mul_drv>();
    d->rvn_devID = 31;
    d->ftl_mq_ctx = &hd->mq;
    d->priv_thrds = &hd->pool;
    d->flush_smart_interval_sec = 1000000;
    if (blk_ftl_throttle_init(d.get()) != NO_ERROR) {
        state.SkipWithError("throttle did not start");
        return;
    }
    const int tid = (int)hd->pool.thread_array[QLM_PRIV_THREAD_SLOT_BLK_FTL_THROTTLE].pid;
    double pct = 0;
    for (auto _ : state) pct = idle_pct(tid);
    blk_ftl_throttle_exit(d.get());
    state.counters["core_pct"] = pct;
    state.counters["ticks"] = d->flush_smart_check_count;
}
BENCHMARK(BM_IdleThrottleThread)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor under it: a platform thread that only sleeps 4 ms at a time.
int sleeper(void *)
{
    while (!linux_kthread_should_stop()) (void)qlm_usleep_interruptible(THROTTLE_SLEEP_US);
    return 0;
}

void BM_IdleTickFloor(benchmark::State &state)
{
    qlm_task *t = nullptr;
    (void)qlm_thread_create(&t, sleeper, nullptr, "tick_floor");
    double pct = 0;
    for (auto _ : state) pct = idle_pct(linux_get_thread_pid(t));
    (void)linux_kthread_stop(t);
    state.counters["core_pct"] = pct;
}
BENCHMARK(BM_IdleTickFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kIdx = 13;
constexpr const char *kNode = "/dev/qlmv13";
constexpr int kWriters = 4;
// The host's and GC's superblocks move on every 2 MiB, so that this card's
// 248-MiB superblocks fill and recycle in a benchmark's time; the export
// then fills most of what the free superblocks above GC's levels hold.
constexpr xt_u64 kSwitchUnits = 512;

// Write latencies of one second, in microseconds.
struct second_stats {
    std::vector<xt_u32> lat_us;
    xt_u64 refused = 0;
    xt_u32 free_sblocks = 0;
    xt_64 tick_credit = 0;   // the throttle's host credit of a tick (bytes)
    xt_64 borrowed = 0;      // host credit owed to later periods (bytes)
};

double pct_ms(std::vector<xt_u32> &v, double p)
{
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, (size_t)(p / 100.0 * (double)v.size()));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k] / 1000.0;
}

void BM_FullDriveOverwrite(benchmark::State &state)
{
    const int secs = (int)state.range(0);
    const xt_u64 lbas = (xt_u64)state.range(1);
    qlmv_host_drive hd{};
    if (!bench_drive_up(&hd, kIdx, kNode, lbas, false, true, 0, SIM_CARD_T0_SMALL)) {
        state.SkipWithError("drive did not come up");
        return;
    }
    qlm_mul_drv *d = hd.blk_ftl;
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop) {
            gc_rig_switch_blocks(ccp->b2n_mgr, kSwitchUnits);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Full: every LBA written once, with data the card does not compress.
    const xt_u32 free_before = gc_free_count(d);
    std::mt19937_64 rnd(11);
    std::vector<xt_u8> fill(64 * 4096);
    for (size_t i = 0; i < fill.size(); i += 8) {
        const xt_u64 v = rnd();
        std::memcpy(&fill[i], &v, 8);
    }
    for (xt_u64 l = 0; l < lbas; l += 64)
        if (qlmv_blk_rw(&hd, QLM_BIO_WRITE, l * 8, (xt_u32)fill.size(), fill.data())) {
            state.SkipWithError("the fill was refused");
            stop = true;
            mover.join();
            bench_drive_down(&hd, kIdx);
            return;
        }
    std::printf("free superblocks: %u before the fill, %u after it; GC levels %u-%u\n", free_before,
                gc_free_count(d), d->gc_start_trigger, d->gc_stop_trigger);

    std::vector<second_stats> per_sec((size_t)secs + 1);
    std::mutex m;
    std::atomic<bool> done{false};
    xt_u32 min_free = ~0u;
    xt_u64 all_writes = 0, all_refused = 0;
    std::vector<xt_u32> all_lat;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto writer = [&](int w) {
            std::mt19937_64 g((xt_u64)w * 7919 + 1);
            std::vector<xt_u8> b(4096);
            for (size_t i = 0; i < b.size(); i += 8) {
                const xt_u64 v = g();
                std::memcpy(&b[i], &v, 8);
            }
            std::vector<std::pair<xt_u32, xt_u32>> mine;  // (second, latency us); refused: latency ~0u
            for (xt_u64 n = 0; !done; n++) {
                // A fresh head each write: the rest stays incompressible.
                const xt_u64 v = g();
                std::memcpy(&b[0], &v, 8);
                const auto a = std::chrono::steady_clock::now();
                const int rc = qlmv_blk_rw(&hd, QLM_BIO_WRITE, (g() % lbas) * 8, 4096, b.data());
                const auto z = std::chrono::steady_clock::now();
                const auto sec = std::chrono::duration_cast<std::chrono::seconds>(a - t0).count();
                if (sec >= secs) break;
                mine.emplace_back((xt_u32)sec,
                                  rc ? ~0u : (xt_u32)std::chrono::duration_cast<std::chrono::microseconds>(z - a).count());
            }
            std::lock_guard<std::mutex> g2(m);
            for (auto &e : mine) {
                if (e.second == ~0u)
                    per_sec[e.first].refused++;
                else
                    per_sec[e.first].lat_us.push_back(e.second);
            }
        };
        std::vector<std::thread> ws;
        for (int w = 0; w < kWriters; w++) ws.emplace_back(writer, w);
        // The free superblocks, sampled once a second.
        for (int s = 0; s < secs; s++) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
            const xt_u32 f = gc_free_count(d);
            per_sec[(size_t)s].free_sblocks = f;
            // The throttle thread's own figures, read as they stand.
            if (const blk_ftl_throttle_t *t = d->g_blk_ftl_throttle) {
                per_sec[(size_t)s].tick_credit = __atomic_load_n(&t->hot_throttle_speed, __ATOMIC_RELAXED);
                per_sec[(size_t)s].borrowed = __atomic_load_n(&t->borrow_credit, __ATOMIC_RELAXED);
            }
            min_free = std::min(min_free, f);
        }
        done = true;
        for (auto &t : ws) t.join();
    }
    stop = true;
    mover.join();
    std::printf("%4s %8s %8s %8s %8s %9s %5s %7s %12s %10s\n", "sec", "iops", "p50_ms", "p99_ms", "p99.9_ms", "max_ms",
                "free", "refused", "tick_cred_kb", "borrow_mb");
    for (int s = 0; s < secs; s++) {
        second_stats &st = per_sec[(size_t)s];
        const double mx = st.lat_us.empty() ? 0 : *std::max_element(st.lat_us.begin(), st.lat_us.end()) / 1000.0;
        std::printf("%4d %8zu %8.3f %8.3f %8.3f %9.3f %5u %7llu %12lld %10lld\n", s, st.lat_us.size(),
                    pct_ms(st.lat_us, 50), pct_ms(st.lat_us, 99), pct_ms(st.lat_us, 99.9), mx, st.free_sblocks,
                    (unsigned long long)st.refused, (long long)(st.tick_credit / 1024), (long long)(st.borrowed >> 20));
        all_writes += st.lat_us.size();
        all_refused += st.refused;
        all_lat.insert(all_lat.end(), st.lat_us.begin(), st.lat_us.end());
    }
    std::fflush(stdout);
    state.counters["iops"] = secs ? (double)all_writes / secs : 0;
    state.counters["p99_ms"] = pct_ms(all_lat, 99);
    state.counters["p99_9_ms"] = pct_ms(all_lat, 99.9);
    state.counters["max_ms"] = all_lat.empty() ? 0 : *std::max_element(all_lat.begin(), all_lat.end()) / 1000.0;
    state.counters["refused"] = (double)all_refused;
    state.counters["credit_waits_cut"] = qlm_atomic_read(&hd.credit_waits_cut);
    state.counters["min_free_sblocks"] = min_free == ~0u ? 0 : min_free;
    state.counters["overwrites_x_capacity"] = (double)all_writes / (double)lbas;
    bench_drive_down(&hd, kIdx);
}
BENCHMARK(BM_FullDriveOverwrite)->Args({60, 16384})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
