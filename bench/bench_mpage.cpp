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

#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "mpage.h"
#include "mpage_summary.h"
#include "os/os_control.h"
#include "pf_services.h"
#include "platform/driver_open.h"
#include "rvn_controller.h"
#include "simdrive/sim_card.h"
#include "teardown.h"

namespace {

constexpr int kIdx = 15;
constexpr const char *kNode = "/dev/qlmv15";
constexpr xt_u64 kLbas = 65536;   // 256 MiB: 263 map pages

struct Drive {
    qlmv_host_drive hd{};
    bool ok = false;
    explicit Drive(bool persist)
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_BENCH;
        qlm_os_console_capture(true, false);
        if (qlmv_attach(kIdx, &cfg) != NO_ERROR || qlmv_host_init(&hd, kIdx, nullptr) != NO_ERROR) return;
        if (open_as_driver(kNode, kIdx, &hd, false) != NO_ERROR) return;
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        for (xt_u32 m = 0; ccp && m < RVN_NUM_DEBUG_MODULES; m++) ccp->debug_level[m] = PL_ERR;
        if (qlmv_blk_ftl_start(&hd, 1) != NO_ERROR) return;
        hd.blk_ftl->mpage_persist = persist ? 1 : 0;
        if (qlmv_blk_io_start(&hd, kLbas) != NO_ERROR) return;
        (void)qlm_os_console_take();
        ok = true;
    }
    ~Drive()
    {
        qlmv_blk_ftl_stop(&hd);
        if (rvn_controller *ccp = rvn_get_ctrl(kIdx)) {
            gsd_sys_band_tail_pba(kIdx, 2ull << ccp->cf.sw_off_blk);
            rvnv_destroy_table(kIdx);
        }
        qlmv_host_fini(&hd);
        (void)qlmv_detach(kIdx);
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
