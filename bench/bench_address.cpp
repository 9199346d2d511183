// Cost of the address arithmetic on the I/O paths: compose, translate both
// ways, advance by data units, next write unit, program-order compare and
// chunk resolution of a run.
#include <benchmark/benchmark.h>

#include "../tests/ftl/layout_fixture.h"
#include "die_remap.h"
#include "mentry_run.h"

using namespace layout_test;

namespace {

// A formatted drive with permutations, a parity swap and a few bad planes.
struct bench_drive {
    drive d;
    explicit bench_drive(const qlm_board_nand_type &cf) : d(cf)
    {
        rand_map(d.b());
        // The values cycle through 0 to 30, so superblock 5 gets 5, while 31 and 62 get 0. Entries
        // 0 and 1 are left as the fixture set them.
        for (xt_u32 s = 2; s < cf.num_blk; s++)
            d.b()->block_manager.remapParityList[0][s] = (xt_u16)(s % 31);
        d.die(5, 3).bad_bitmap = 0x2;
        d.die(5, 40).bad_bitmap = 0x1;
        d.bind(5);
        d.set_formatted(1);
    }
};

// Argument 0 selects the type 0 board and any other value type 5, so Arg(0)->Arg(1) runs a
// benchmark on both layouts.
qlm_board_nand_type geometry(int i) { return i == 0 ? type0() : type5(); }

void BM_Compose(benchmark::State &st)
{
    bench_drive b(geometry((int)st.range(0)));
    xt_u32 i = 0;
    for (auto _ : st) {
        // Separate bit fields of the counter vary the arguments: i = 453 gives 5, 1, 1, 1, 1, 1.
        // The last two reuse the lowest bits, so the pattern repeats every 4096 rounds.
        benchmark::DoNotOptimize(addr_compose_ua(b.d.g(), i & 63, (i >> 6) & 1, (i >> 7) & 1, (i >> 8) & 15, i & 3, i & 3));
        i++;
    }
}
BENCHMARK(BM_Compose)->Arg(0)->Arg(1);

void BM_SoftwareToHardware(benchmark::State &st)
{
    bench_drive b(geometry((int)st.range(0)));
    const xt_u64 first = get_first_pba(b.d.b(), 5);
    xt_u64 p = first;
    for (auto _ : st) {
        benchmark::DoNotOptimize(remap_xlat(b.d.b(), p));
        // The mask applies to the whole address, not to its distance from first, and keeps p at
        // most 0x3FFF above first.
        p = first + ((p + 0x11) & 0x3FFF);
    }
}
BENCHMARK(BM_SoftwareToHardware)->Arg(0)->Arg(1);

void BM_HardwareToSoftware(benchmark::State &st)
{
    bench_drive b(geometry((int)st.range(0)));
    // Translated once outside the loop, so the timing covers only the way back, on an address the
    // forward translation produced.
    const xt_u64 hw = remap_xlat(b.d.b(), get_first_pba(b.d.b(), 5) + 0x230);
    for (auto _ : st)
        benchmark::DoNotOptimize(hw2sw_pba(b.d.b(), hw));
}
BENCHMARK(BM_HardwareToSoftware)->Arg(0)->Arg(1);

void BM_PbaShift(benchmark::State &st)
{
    bench_drive b(geometry((int)st.range(0)));
    const xt_u64 first = get_first_pba(b.d.b(), 5);
    const xt_u32 total = b.d.param(5).total_aval_len;
    xt_u32 n = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(pba_shift(b.d.b(), first, n));
        // The modulo keeps the distance below the superblock's length, which must not be zero.
        // With a total of 2000, n runs 0, 977, 1954, 931.
        n = (n + 977) % total;
    }
}
BENCHMARK(BM_PbaShift)->Arg(0)->Arg(1);

void BM_PbaToOffset(benchmark::State &st)
{
    bench_drive b(geometry((int)st.range(0)));
    const xt_u64 p = pba_shift(b.d.b(), get_first_pba(b.d.b(), 5), 12345);
    for (auto _ : st)
        benchmark::DoNotOptimize(pba2offset(b.d.b(), p));
}
BENCHMARK(BM_PbaToOffset)->Arg(0)->Arg(1);

void BM_NextWriteUnit(benchmark::State &st)
{
    bench_drive b(geometry((int)st.range(0)));
    const xt_u64 first = blk_pba2b2n(b.d.b(), get_first_pba(b.d.b(), 5));
    xt_u64 wu = first;
    for (auto _ : st) {
        wu = get_next_b2n_pba(b.d.b(), wu, 0, 0);
        // Leaving superblock 5 restarts the walk, so every timed step begins inside it.
        if (addr_sblock(b.d.g(), wu) != 5)
            wu = first;
        benchmark::DoNotOptimize(wu);
    }
}
BENCHMARK(BM_NextWriteUnit)->Arg(0)->Arg(1);

void BM_ComparePba(benchmark::State &st)
{
    bench_drive b(geometry((int)st.range(0)));
    // Both addresses derive from the same start, 700 data units apart.
    const xt_u64 a = pba_shift(b.d.b(), get_first_pba(b.d.b(), 5), 1000);
    const xt_u64 c = pba_shift(b.d.b(), get_first_pba(b.d.b(), 5), 1700);
    for (auto _ : st)
        benchmark::DoNotOptimize(blk_compare_pba(b.d.b(), a, c));
}
BENCHMARK(BM_ComparePba)->Arg(0)->Arg(1);

// Resolves chunk 8 of a run of compressed chunks (multi-pass type 5 layout).
void BM_ChunkOfRun(benchmark::State &st)
{
    bench_drive b(type5());
    // The 8 extra bytes make room for the len entries filled below. The buffer must outlive pos,
    // which points into it.
    std::vector<xt_u8> buf(sizeof(rb_mentry) + 8, 0);
    rb_mentry *run = reinterpret_cast<rb_mentry *>(buf.data());
    run->entry.pba = get_first_pba(b.d.b(), 5);
    run->entry.comp_len = 130;
    run->entry.nr_extra_lba = 8;
    // Lengths run from 90 to 230 and still fit a byte; from i = 9 on they would wrap.
    for (int i = 0; i < 8; i++)
        run->len[i] = (xt_u8)(90 + 20 * i);
    blk_ftl_pos_ctx pos{};
    pos.map_entry = run;
    pos.off = 8;
    pos.io_mode.comp_stream = 1;
    for (auto _ : st) {
        qlmError s = NO_ERROR;
        benchmark::DoNotOptimize(blk_get_pba(b.d.b(), &pos, &s));
    }
}
BENCHMARK(BM_ChunkOfRun);

} // namespace
