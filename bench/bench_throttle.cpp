// CPU the block FTL's throttle thread costs on an idle drive: its 4-ms tick
// on a drive context of its own (no card), measured as the process's CPU
// time over real seconds of idling. Reported as the counter "core_pct"
// (percent of one core); an idle drive should stay under 0.5 %.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include <sys/resource.h>

#include "blk_ftl_throttle.h"
#include "driver/qlmv_host.h"
#include "qlm_assert.h"

namespace {

double process_cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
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
    double pct = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_s();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pct = 100.0 * (process_cpu_s() - c0) / wall;
    }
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
    for (auto _ : state) {
        const double c0 = process_cpu_s();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pct = 100.0 * (process_cpu_s() - c0) / wall;
    }
    (void)linux_kthread_stop(t);
    state.counters["core_pct"] = pct;
}
BENCHMARK(BM_IdleTickFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
