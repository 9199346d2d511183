// The start after a power cut against the amount of data written: a 1 GiB
// drive on an image file has state.range(0) MiB written (half of it
// overwritten again with state.range(1) 1), its power is cut with no stop
// (the card's capacitor saves its buffers) and it is started again from its
// image. Reported: the device layer's open (the boot load with the copy
// back of the saved buffers and the open-block scan) and the block FTL's
// power-fail start (system-band scan, open user blocks rebuilt from their
// chunk headers, the map replayed and the space recounted). The start must come back after a power loss,
// out of data-loss mode, with the last write reading back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_drive.h"

namespace {

constexpr int kIdx = 15;
constexpr const char *kNode = "/dev/qlmv15";
constexpr xt_u64 kLbas = 262144;   // 1 GiB
constexpr xt_u32 kRunLbas = 32;    // 128 KiB writes

using steady = std::chrono::steady_clock;

void BM_PowerFailStart(benchmark::State &state)
{
    const xt_u64 written = static_cast<xt_u64>(state.range(0)) * 256;   // LBAs
    const bool overwrite = state.range(1) != 0;
    char dir[] = "/tmp/qlm_bench_pf_start_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string image = std::string(dir) + "/drive.img";
    std::vector<xt_u8> b(4096 * kRunLbas);
    std::mt19937_64 g(9);
    auto refill = [&] {
        for (size_t k = 0; k < b.size(); k += 8) {
            const xt_u64 v = g() & 0x00FF00FF00FF00FFull;   // about half compressible
            memcpy(&b[k], &v, 8);
        }
    };
    double open_ms = 0, start_ms = 0;
    for (auto _ : state) {
        std::remove(image.c_str());
        qlmv_host_drive hd{};
        if (!bench_drive_up(&hd, kIdx, kNode, kLbas, true, false, 0, SIM_CARD_T0_BENCH, image.c_str())) {
            state.SkipWithError("the drive did not come up");
            break;
        }
        bool ok = true;
        xt_u64 last = 0;
        for (xt_u64 lba = 0; ok && lba < written; lba += kRunLbas) {
            refill();
            ok = qlmv_blk_rw(&hd, QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()) == 0;
            last = lba;
        }
        for (xt_u64 lba = 0; ok && overwrite && lba < written / 2; lba += kRunLbas * 2) {
            refill();
            ok = qlmv_blk_rw(&hd, QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()) == 0;
            last = lba;
        }
        if (!ok) {
            state.SkipWithError("a write failed");
            break;
        }
        bench_drive_cut(&hd, kIdx);
        qlmv_host_drive again{};
        const steady::time_point t0 = steady::now();
        if (!bench_drive_up(&again, kIdx, kNode, kLbas, true, false, 0, SIM_CARD_T0_BENCH, image.c_str())) {
            state.SkipWithError("the drive did not come back");
            break;
        }
        const double up_ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
        start_ms = again.blk_start_us / 1000.0;
        open_ms = up_ms - start_ms;
        std::vector<xt_u8> got(b.size());
        const rvn_controller *ccp = rvn_get_ctrl(kIdx);
        if (!ccp || ccp->is_gsd)
            state.SkipWithError("the start did not take the power-loss path");
        else if (qlm_atomic_read(&again.blk_ftl->delay_data_loss))
            state.SkipWithError("the start ended in data-loss mode");
        else if (written && (qlmv_blk_rw(&again, QLM_BIO_READ, last * 8, (xt_u32)got.size(), got.data()) || got != b))
            state.SkipWithError("the last write did not read back");
        bench_drive_down(&again, kIdx);
        (void)qlm_os_console_take();
        state.SetIterationTime((open_ms + start_ms) / 1000.0);
    }
    std::remove(image.c_str());
    rmdir(dir);
    state.counters["open_ms"] = open_ms;
    state.counters["start_ms"] = start_ms;
}

}  // namespace

BENCHMARK(BM_PowerFailStart)
    ->ArgNames({"MiB", "overwritten"})
    ->Args({0, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
