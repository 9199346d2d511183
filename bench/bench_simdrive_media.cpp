// Cost of the simulated NAND: programming and reading 4 KiB units (one die
// page of 16 units per program), in memory and on a sparse backing image.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "simdrive/sim_drive.h"

namespace {

// Times programming and reading of simulated NAND, with the drive held in memory or backed by an
// image file. The drive wrapper opens a drive and cleans up after it, the media holder adds
// borrowed geometry and NAND handles plus a die page of fill bytes, and the cursor picks the next
// page to program. The program loop writes one die page an iteration, while the read loop fills a
// working set untimed and then fetches one 4 KiB unit an iteration.
struct bench_drive {
    sim_drive *d = nullptr;
    std::string path;
    explicit bench_drive(bool on_file) {
        sim_drive_config cfg;
        sim_drive_default_config(&cfg);
        cfg.model = SIM_CARD_T0_BENCH;
        if (on_file) {
            char buf[] = "/tmp/bench_simdrive_XXXXXX";
            int fd = mkstemp(buf);
            close(fd);
            // Only the unique name is wanted: the empty file goes away, so the open finds nothing
            // at that path.
            unlink(buf);
            // buf ends with this block, but the open below still reads the name through cfg. A
            // non-empty path also tells the destructor to remove the image.
            path = buf;
            cfg.image_path = path.c_str();
        }
        if (sim_drive_open(&cfg, &d) != NO_ERROR) d = nullptr;
    }
    ~bench_drive() {
        sim_drive_close(d);
        if (!path.empty()) unlink(path.c_str());
    }
};

// Walks die pages in program order: every die at one page, then the next page;
// after the last page of a block the block is erased and programmed again.
struct cursor {
    xt_u32 die = 0, page = 0, block = 2;
    // Dies turn fastest, then pages, then blocks; past the last block it wraps to block 2, where
    // it began.
    void next(const sim_geometry *g) {
        if (++die < g->num_dies) return;
        die = 0;
        if (++page < g->num_pg) return;
        page = 0;
        if (++block >= g->num_blk) block = 2;
    }
};

// The drive, its geometry and one die page of data, shared by both benchmarks.
struct bench_media {
    bench_drive b;
    // g and n are borrowed from the drive in b and must not outlive it. A failed open leaves both
    // null, which the benchmarks test through n.
    const sim_geometry *g = nullptr;
    sim_nand *n = nullptr;
    std::vector<xt_u8> data;
    xt_u8 all = 0;       // every plane
    xt_u32 units = 0;    // 4 KiB units of a die page

    bench_media(bool on_file, xt_u8 fill) : b(on_file) {
        if (!b.d) return;
        g = sim_drive_geometry(b.d);
        n = sim_drive_nand(b.d);
        data.assign(static_cast<size_t>(g->num_planes) * g->plane_page_bytes, fill);
        // One bit per plane: 4 planes give (1 << 4) - 1 = 0x0F. The cast leaves room for eight
        // planes.
        all = static_cast<xt_u8>((1u << g->num_planes) - 1);
        units = g->num_planes * g->units_per_plane;
    }
};

void program_units(benchmark::State &state, bool on_file) {
    bench_media m(on_file, 0x5A);
    if (!m.n) {
        state.SkipWithError("drive open failed");
        return;
    }
    const sim_geometry *g = m.g;
    sim_nand *n = m.n;
    std::vector<xt_u8> &data = m.data;
    const xt_u8 all = m.all;
    const xt_u32 units = m.units;
    cursor c;
    for (auto _ : state) {
        sim_nand_loc loc{c.die, c.block, c.page};
        sim_nand_status st;
        qlmError e = sim_nand_program(n, &loc, all, data.data(), 0, 0, &st);
        // The cursor has wrapped onto a block programmed earlier. It stands at die 0, page 0 then,
        // so the block is erased on every die at once, off the clock, and the program is retried.
        if (e == ERROR_DOUBLE_PROG) {
            state.PauseTiming();
            for (xt_u32 die = 0; die < g->num_dies; ++die) sim_nand_erase(n, die, c.block, all, 0, &st);
            state.ResumeTiming();
            e = sim_nand_program(n, &loc, all, data.data(), 0, 0, &st);
        }
        if (e != NO_ERROR) {
            state.SkipWithError("program failed");
            break;
        }
        c.next(g);
    }
    // An iteration programs a whole die page, so items and bytes are scaled by its units to give
    // figures per 4 KiB.
    state.SetItemsProcessed(state.iterations() * units);
    state.SetBytesProcessed(state.iterations() * units * 4096LL);
    state.counters["units_4k_per_op"] = units;
}

void read_units(benchmark::State &state, bool on_file) {
    bench_media m(on_file, 0xA5);
    if (!m.n) {
        state.SkipWithError("drive open failed");
        return;
    }
    const sim_geometry *g = m.g;
    sim_nand *n = m.n;
    std::vector<xt_u8> &data = m.data;
    const xt_u8 all = m.all;
    const xt_u32 slots = m.units;
    // A working set of 256 programmed die pages.
    constexpr xt_u32 kPages = 256;
    cursor c;
    std::vector<sim_nand_loc> locs;
    for (xt_u32 i = 0; i < kPages; ++i) {
        sim_nand_loc loc{c.die, c.block, c.page};
        sim_nand_status st;
        sim_nand_program(n, &loc, all, data.data(), 0, 0, &st);
        locs.push_back(loc);
        c.next(g);
    }
    std::vector<xt_u8> out(SIM_UNIT_BYTES);
    xt_u64 i = 0;
    for (auto _ : state) {
        sim_nand_status st;
        const sim_nand_loc &loc = locs[i % kPages];
        // Page and unit advance together. With 16 units, reads 17 and 273 both take page 17, unit
        // 1, so 256 distinct units are read in turn.
        if (sim_nand_read(n, &loc, static_cast<xt_u32>(i % slots), 1, 0, out.data(), &st) != NO_ERROR) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 4096LL);
}

void BM_ProgramDiePage_Memory(benchmark::State &s) { program_units(s, false); }
void BM_ProgramDiePage_Image(benchmark::State &s) { program_units(s, true); }
void BM_Read4K_Memory(benchmark::State &s) { read_units(s, false); }
void BM_Read4K_Image(benchmark::State &s) { read_units(s, true); }

BENCHMARK(BM_ProgramDiePage_Memory);
BENCHMARK(BM_ProgramDiePage_Image);
BENCHMARK(BM_Read4K_Memory);
BENCHMARK(BM_Read4K_Image);

}  // namespace
