// Cost of the memory module's allocations and of the message routing on the
// hot paths of the block FTL.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "kmem_cache_mgr.h"
#include "log.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"

namespace {

constexpr xt_u8 DEV = 0;

// One drive with a memory module and a running NAND log, built once.
rvn_controller *bench_drive()
{
    static rvn_controller *ccp = [] {
        auto *c = static_cast<rvn_controller *>(calloc(1, sizeof(rvn_controller)));
        c->rvn_devID = DEV;
        c->sw_cfg.nand_log_each_buf_size = 65536;
        memset(c->debug_level, PL_ACT, sizeof(c->debug_level));
        g_rvn_ctrl[DEV] = c;
        qlm_nand_log_init(DEV);
        qlm_atomic_set(&c->nand_log_print.init_done, 1);
        init_memory_module(DEV);
        kmem_page_mgr_init(DEV, RVN_KMEM_PAGE_ORDER, 16);
        return c;
    }();
    return ccp;
}

void BM_KmemMallocFree(benchmark::State &state)
{
    bench_drive();
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        void *p = kmem_malloc(DEV, size);
        benchmark::DoNotOptimize(p);
        kmem_mfree(p, DEV);
    }
}
BENCHMARK(BM_KmemMallocFree)->Arg(64)->Arg(4096)->Arg(65536);

void BM_KmemVallocFree(benchmark::State &state)
{
    bench_drive();
    for (auto _ : state) {
        void *p = kmem_valloc(DEV, 4096);
        benchmark::DoNotOptimize(p);
        kmem_free(p, DEV);
    }
}
BENCHMARK(BM_KmemVallocFree);

void BM_PageGetPut(benchmark::State &state)
{
    bench_drive();
    for (auto _ : state) {
        kmem_page *p = kmem_page_get(DEV);
        benchmark::DoNotOptimize(p);
        kmem_page_put(DEV, p);
    }
}
BENCHMARK(BM_PageGetPut);

// A debug message below the drive's level: what every hot-path message costs
// in normal running.
void BM_MessageFiltered(benchmark::State &state)
{
    bench_drive();
    for (auto _ : state) rvn_log(DEV, RVN_READ, PL_DBG_1, "%s: lba %u\n", "bench", 42u);
}
BENCHMARK(BM_MessageFiltered);

void BM_MessageToNandLog(benchmark::State &state)
{
    bench_drive();
    for (auto _ : state) qlm_dbgmsg(DEV, RVN_READ, PL_ERR, "%s: lba %u\n", "bench", 42u);
}
BENCHMARK(BM_MessageToNandLog);

}  // namespace
