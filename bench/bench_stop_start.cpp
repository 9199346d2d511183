// The block FTL's orderly stop and its next start against the amount of
// mapped data: a 1 GiB drive on an image file has state.range(0) MiB
// written, is stopped in order (the map written out and the routing
// saved) and started again from its image. Reported: the stop's and the
// start's time, the map pages the stop wrote and the start read in.
// state.range(1) 1 starts with the map held to a sixteenth of its pages:
// the start then reads none of it in (pages come back on demand).
// The stop writes no map log for a block still open: the start rebuilds
// each open user block from its chunk headers (open_blocks: those the stop
// left). On the bench card a superblock takes 1 GiB, so everything written
// stays in its open block; state.range(2) 1 runs on a card of 248-MiB
// superblocks, where most of it is in blocks sealed with their map logs.
#include <benchmark/benchmark.h>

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
constexpr xt_u64 kLbas = 262144;   // 1 GiB: 1,049 map pages
constexpr xt_u32 kRunLbas = 32;    // 128 KiB writes

void BM_StopStart(benchmark::State &state)
{
    const xt_u64 written = static_cast<xt_u64>(state.range(0)) * 256;   // LBAs
    const xt_u64 resident = state.range(1) ? (kLbas / 250 + 1) / 16 : 0;
    const sim_card_model card = state.range(2) ? SIM_CARD_T0_SMALL : SIM_CARD_T0_BENCH;
    char dir[] = "/tmp/qlm_bench_stop_start_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string image = std::string(dir) + "/drive.img";
    std::vector<xt_u8> b(4096 * kRunLbas);
    std::mt19937_64 g(9);
    for (size_t k = 0; k < b.size(); k += 8) {
        const xt_u64 v = g() & 0x00FF00FF00FF00FFull;   // about half compressible
        memcpy(&b[k], &v, 8);
    }
    double stop_ms = 0, start_ms = 0, saved = 0, loaded = 0, open_blocks = 0;
    for (auto _ : state) {
        std::remove(image.c_str());
        qlmv_host_drive hd{};
        if (!bench_drive_up(&hd, kIdx, kNode, kLbas, true, false, 0, card, image.c_str())) {
            state.SkipWithError("the drive did not come up");
            break;
        }
        for (xt_u64 lba = 0; lba < written; lba += kRunLbas)
            if (qlmv_blk_rw(&hd, QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data())) {
                state.SkipWithError("a write failed");
                break;
            }
        bench_drive_down(&hd, kIdx);
        stop_ms = hd.blk_stop_us / 1000.0;
        saved = (double)hd.blk_mpage_writes_saved;
        qlmv_host_drive again{};
        if (!bench_drive_up(&again, kIdx, kNode, kLbas, true, false, 0, card, image.c_str(), resident)) {
            state.SkipWithError("the drive did not come back");
            break;
        }
        start_ms = again.blk_start_us / 1000.0;
        loaded = (double)again.blk_mpages_loaded;
        // The open user blocks the start scanned (open again after it).
        std::vector<rvn_blk_tb> rows(4096);
        xt_u32 n = 0;
        rvn_get_mid_list(kIdx, rows.data(), &n);
        open_blocks = 0;
        for (xt_u32 i = 0; i < n; i++) open_blocks += rows[i].status == RVN_BLK_TB_OPEN && rows[i].stream <= 2;
        std::vector<xt_u8> got(b.size());
        if (written && (qlmv_blk_rw(&again, QLM_BIO_READ, 0, (xt_u32)got.size(), got.data()) || got != b))
            state.SkipWithError("what was written did not read back");
        bench_drive_down(&again, kIdx);
        (void)qlm_os_console_take();
        state.SetIterationTime((stop_ms + start_ms) / 1000.0);
    }
    std::remove(image.c_str());
    rmdir(dir);
    state.counters["stop_ms"] = stop_ms;
    state.counters["start_ms"] = start_ms;
    state.counters["mpages_saved"] = saved;
    state.counters["mpages_loaded"] = loaded;
    state.counters["open_blocks"] = open_blocks;
}

}  // namespace

BENCHMARK(BM_StopStart)
    ->ArgNames({"MiB", "cold", "small_sblocks"})
    ->Args({0, 0, 0})
    ->Args({64, 0, 0})
    ->Args({256, 0, 0})
    ->Args({1024, 0, 0})
    ->Args({1024, 1, 0})
    ->Args({1024, 0, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
