// Submit-to-callback cost of block-FTL reads on the simulated card: one
// request at a time through rvn_submit_read, the driver stand-in, the card's
// read of NAND (decompression included) and the completion thread, until the
// request's callback has run.
//  - Hot: one compressed block of stream 0 once the block FTL is ready.
//  - Single: the same block through the single path (block FTL not ready).
//  - Single8: eight chunks as one command (the caller forbids splitting).
//  - Grouped8: the same eight chunks as a group of one child.
//  - Grouped64: 64 chunks over two die pages, a group of two children.
#include <benchmark/benchmark.h>

#include "../tests/ftl/read_drive.h"

namespace {

struct Bench : ReadDrive {
    std::vector<Placed> chunks;   // 3 closing one die page, 61 on the next
    std::vector<Placed> eight;    // 8 on a die page of their own
    void *tok64 = nullptr;
    void *tok8 = nullptr;
    void *tok1 = nullptr;
};

Bench &bench()
{
    static Bench *b = [] {
        auto *x = new Bench();
        if (!x->open(12))
            std::abort();
        // Only errors reach the console while the clock runs.
        for (xt_u32 m = 0; m < RVN_NUM_DEBUG_MODULES; m++)
            x->ccp->debug_level[m] = PL_ERR;
        const xt_u32 sb = 7;
        x->readable(sb);
        const xt_u64 a = x->die_page(sb, 2, 6);
        const xt_u32 space = x->good_slots(a) * RVN_UNIT_BYTES;
        x->chunks = x->place(a, space - 3 * RVN_UNIT_BYTES - 16, {100, 101, 102}, true, false);
        xt_u16 h = 0;
        const xt_u64 b = next_header_pba(x->bcp, x->slot_pba(a, 0), 0, 0, space - 16, space, 100, &h) &
                         ~((1ULL << x->bcp->geo.base_w) - 1);
        std::vector<xt_u64> lbas;
        for (int i = 0; i < 61; i++)
            lbas.push_back(103 + i);
        auto more = x->place(b, 0, lbas, true);
        x->chunks.insert(x->chunks.end(), more.begin(), more.end());
        x->eight = x->place(x->die_page(sb, 3, 9), 0, {200, 201, 202, 203, 204, 205, 206, 207}, true);
        x->tok64 = x->token(64);
        x->tok8 = x->token(8);
        x->tok1 = x->token(1);
        return x;
    }();
    return *b;
}

std::atomic<xt_u32> g_done{0};
std::atomic<xt_u32> g_bad{0};

qlmError done_cb(qlmError status, void *, xt_u32)
{
    if (status != NO_ERROR)
        g_bad++;
    g_done.fetch_add(1, std::memory_order_release);
    return NO_ERROR;
}

void run_reads(benchmark::State &state, const std::vector<Placed> &c, xt_u32 len, void *tok, xt_u8 ready,
               xt_u8 no_split)
{
    Bench &b = bench();
    b.ccp->blk_ftl_ready = ready;
    std::vector<xt_u8> run = ReadDrive::run_of(c, 0, len);
    xt_u32 want = g_done.load();
    for (auto _ : state) {
        blk_ftl_io_ctx io = b.request(run, c[0].lba, len, 0, true, tok, nullptr);
        io.cb = done_cb;
        io.no_cmd_split = no_split;
        if (rvn_submit_read(&io) != NO_ERROR) {
            state.SkipWithError("the read was not issued");
            break;
        }
        want++;
        while (g_done.load(std::memory_order_acquire) != want)
            std::this_thread::yield();
    }
    if (g_bad.load())
        state.SkipWithError("a read completed with an error");
    state.SetItemsProcessed(state.iterations() * len);
}

void BM_Hot(benchmark::State &s) { run_reads(s, bench().eight, 1, bench().tok1, 1, 0); }
void BM_Single(benchmark::State &s) { run_reads(s, bench().eight, 1, bench().tok1, 0, 0); }
void BM_Single8(benchmark::State &s) { run_reads(s, bench().eight, 8, bench().tok8, 0, 1); }
void BM_Grouped8(benchmark::State &s) { run_reads(s, bench().eight, 8, bench().tok8, 0, 0); }
void BM_Grouped64(benchmark::State &s) { run_reads(s, bench().chunks, 64, bench().tok64, 0, 0); }

BENCHMARK(BM_Hot)->UseRealTime();
BENCHMARK(BM_Single)->UseRealTime();
BENCHMARK(BM_Single8)->UseRealTime();
BENCHMARK(BM_Grouped8)->UseRealTime();
BENCHMARK(BM_Grouped64)->UseRealTime();

}  // namespace
