// Cost of 4 KiB host writes through the device layer on the simulated card,
// which answers at once (no NAND latency): a compressed write of one block on
// stream 0 through rvn_submit_write, the driver stand-in, the card's
// compression and placement, the buffer-to-NAND thread's programs and the
// completion thread, until the write's placement callback has run.
//  - Submit4k: the submission call alone (the wait for the callbacks is not
//    timed), one writer.
//  - Write4k: submission to placement callback; 1 and 4 writers, each
//    waiting for its own write. bytes_per_second is the device layer's
//    sustained write throughput, the real time per iteration of one writer
//    the time of one 4 KiB write.
//  - CardChunk4k: what the card model spends of that on compressing the
//    block into its chunk (LZ4), so that the stack's own share is the
//    difference.
// Writes take new space on the card (no garbage collection, no map logs):
// the iteration counts keep a run inside the first superblock of stream 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/qlmv_device.h"
#include "flashmanager.h"
#include "os/os_control.h"
#include "platform/driver_open.h"
#include "rvn_controller.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "writer.h"

namespace {

constexpr int kIdx = 15;
constexpr const char *kNode = "/dev/qlmv15";

struct Drive {
    qlmv_host_drive hd{};
    rvn_controller *ccp = nullptr;
    bool ok = false;
    Drive()
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
        if (qlmv_attach(kIdx, &cfg) != NO_ERROR || qlmv_host_init(&hd, kIdx, nullptr) != NO_ERROR) return;
        if (open_as_driver(kNode, kIdx, &hd, false) != NO_ERROR) return;
        ccp = rvn_get_ctrl(kIdx);
        if (!ccp) return;
        // Only errors reach the console while the clock runs.
        for (xt_u32 m = 0; m < RVN_NUM_DEBUG_MODULES; m++) ccp->debug_level[m] = PL_ERR;
        (void)qlm_os_console_take();
        ok = true;
    }
};

Drive &drive()
{
    static Drive *d = new Drive();   // lives to the end of the program
    return *d;
}

// One writer's write: its context as the block FTL lays it out (map entries
// first) and the count of callbacks it got.
struct Writer {
    write_cb_ctx ctx{};
    std::atomic<xt_u32> calls{0};
    std::atomic<xt_u32> bad{0};
    std::vector<xt_u8> data;
    qlm_lba_list list{};
    lba_ctx lc{};
};

qlmError writer_cb(qlmError status, void *ctx, xt_u32)
{
    // The context starts with the write's map entries; the writer holds it
    // as its first member.
    Writer *w = reinterpret_cast<Writer *>(ctx);
    if (status != NO_ERROR) w->bad++;
    w->calls.fetch_add(1, std::memory_order_release);
    return NO_ERROR;
}

// A block that LZ4 shrinks to about a quarter, different for each LBA.
void fill(std::vector<xt_u8> &b, xt_u64 lba)
{
    b.assign(4096, 0);
    xt_u64 x = lba * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < b.size(); i++) {
        if (i % 4 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        b[i] = (i % 16 < 4) ? (xt_u8)(x >> (8 * (i % 4))) : (xt_u8)(i / 16);
    }
}

// Submits one write of `lba` (taking its turn while the stream has no room)
// and, with `wait`, waits for both of its callbacks. False on a refusal.
bool write_one(Drive &d, Writer &w, xt_u64 lba, bool wait)
{
    // Each write starts with a clean context (its placement marks it).
    std::memset(static_cast<void *>(&w.ctx), 0, sizeof w.ctx);
    w.calls.store(0, std::memory_order_relaxed);
    w.list.nr_seg = 1;
    w.list.nr_lba = 1;
    w.list.lba_arr[0].lba = lba;
    w.list.lba_arr[0].nr_seg_lba = 1;
    w.lc.lba_list = &w.list;
    blk_ftl_io_ctx io{};
    io.stream = 0;
    xt_u32 n = 0;
    io.qid = fm_wr_qid(d.ccp, 0, 0, &n);
    io.len = 1;
    io.host_addr = w.data.data();
    io.cb = writer_cb;
    io.context = &w;
    io.lbactx = &w.lc;
    io.pos_ctx.rvn_devID = kIdx;
    io.pos_ctx.io_mode.comp_stream = 1;
    io.pos_ctx.io_mode.comp_io = 1;
    for (;;) {
        const qlmError r = rvn_submit_write(&io);
        if (r == NO_ERROR) break;
        if (r != ERROR_WS_IS_FULL && r != ERROR_WS_UNMATCH) return false;
        std::this_thread::yield();
    }
    if (wait)
        while (w.calls.load(std::memory_order_acquire) < 2) std::this_thread::yield();
    return true;
}

void BM_Write4k(benchmark::State &state)
{
    Drive &d = drive();
    if (!d.ok) {
        state.SkipWithError("the drive did not come up");
        return;
    }
    static std::atomic<xt_u64> next_lba{0};
    Writer w;
    fill(w.data, (xt_u64)state.thread_index());
    for (auto _ : state) {
        if (!write_one(d, w, next_lba.fetch_add(1), true)) {
            state.SkipWithError("a write was refused");
            break;
        }
    }
    if (w.bad.load()) state.SkipWithError("a write completed with an error");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 4096);
}

void BM_Submit4k(benchmark::State &state)
{
    Drive &d = drive();
    if (!d.ok) {
        state.SkipWithError("the drive did not come up");
        return;
    }
    static xt_u64 lba = 1ull << 30;
    Writer w;
    fill(w.data, 7);
    for (auto _ : state) {
        if (!write_one(d, w, lba++, false)) {
            state.SkipWithError("a write was refused");
            break;
        }
        state.PauseTiming();
        while (w.calls.load(std::memory_order_acquire) < 2) std::this_thread::yield();
        state.ResumeTiming();
    }
    if (w.bad.load()) state.SkipWithError("a write completed with an error");
    state.SetItemsProcessed(state.iterations());
}

void BM_CardChunk4k(benchmark::State &state)
{
    std::vector<std::vector<xt_u8>> blocks(64);
    for (size_t i = 0; i < blocks.size(); i++) fill(blocks[i], i);
    std::vector<xt_u8> raw(SIM_CHUNK_RAW_BYTES);
    xt_u64 lba = 0;
    for (auto _ : state) {
        xt_u32 clen = 0;
        benchmark::DoNotOptimize(sim_chunk_build(blocks[lba % blocks.size()].data(), lba, true, raw.data(), &clen));
        lba++;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 4096);
}

// Bounded runs: every write takes new space on the card.
BENCHMARK(BM_Submit4k)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_Write4k)->Threads(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_Write4k)->Threads(4)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_CardChunk4k);

}  // namespace
