// Cost of the simulated card's command model per 4 KiB: writes into a stream
// buffer (stream 0 compressed, stream 3 uncompressed) including their share of
// placement, programs and parity, and single-chunk reads from NAND; beside
// them LZ4 itself on the same data, the yardstick of the card's cost (a
// compressed write should cost at most twice the compression, a read at
// most 1.5 times the decode). On a heavily loaded 8-core machine (load
// average about 40), the best of six runs each: write 3,064 ns against
// 1,850 ns for the compression (1.66x; the chunk's CRC-32C runs in three
// lanes, about 0.4 us less a write), read 1,027 ns against 759 ns for the
// decode (1.35x); the decode varies most with the load. Earlier callgrind
// counts: about 22,700 instructions per write against 13,700 (1.66x). A
// read is counted whole
// (card_read, against lz4_decode: the inclusive cost of each over its calls,
// e.g. valgrind --tool=callgrind bench_simdrive_cmd
// --benchmark_filter='Read4K|Decode4K' --benchmark_min_time=0.5 and
// callgrind_annotate --tree=caller): 5,009 instructions against 3,381
// (1.48x; 5,144, 1.52x, before the plane walks were cut).
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <vector>

#include "simdrive/sim_cmd.h"

namespace {

struct Card {
    sim_drive *media = nullptr;
    simdrive_cmd *drv = nullptr;
    const qlm_board_nand_type *desc = nullptr;
    xt_u16 cid = 0;
    xt_u32 block = 2, page = 0;
    // Blocks 2 up to this one (exclusive) are written in turn, each erased
    // before it is written again.
    xt_u32 end_block = 64;
    std::vector<qlm_nvme_cmpl> cq = std::vector<qlm_nvme_cmpl>(4096);

    Card()
    {
        sim_drive_config cfg;
        sim_drive_default_config(&cfg);
        cfg.image_path = nullptr;
        cfg.model = SIM_CARD_T0_SMALL;
        sim_drive_open(&cfg, &media);
        simdrive_cmd_open(media, &drv);
        desc = sim_drive_descriptor(media);
    }
    ~Card()
    {
        simdrive_cmd_close(drv);
        sim_drive_close(media);
    }
    xt_u64 hw(xt_u32 blk, xt_u32 pg, xt_u32 die, xt_u32 plane = 0, xt_u32 unit = 0)
    {
        sim_hw_addr a{blk, pg, 0, die / 16, die % 16, plane, unit};
        return sim_hw_encode(desc, &a);
    }
    void drain()
    {
        while (simdrive_take_cmpls(drv, cq.data(), (xt_u32)cq.size()) > 0) {
        }
    }
    // Posts the next parity group of a stream, erasing blocks as they are
    // reused.
    void post_group(xt_u8 stream)
    {
        if (page == 0) {
            for (xt_u32 die = 0; die < 32; die++) {
                rvn_nvme_rw_command c{};
                c.opcode = qlm_cmd_erase;
                c.command_id = cid++;
                c.slba.erase.pba = hw(block, 0, die);
                simdrive_submit(drv, 3, &c, nullptr);
            }
        }
        for (xt_u32 die = 0; die < 32; die++) {
            rvn_nvme_rw_command c{};
            c.opcode = qlm_cmd_buf2nand;
            c.command_id = cid++;
            c.extctr.b2n.stream = stream;
            c.slba.b2n.pba = hw(block, page, die);
            c.slba.b2n.parity_mode = die == 0 ? 1 : die == 31 ? 3 : 2;
            simdrive_submit(drv, 10, &c, nullptr);
        }
        if (++page == 64) {
            page = 0;
            block = block + 1 < end_block ? block + 1 : 2;
        }
    }
};

std::vector<xt_u8> host_block(unsigned seed)
{
    // Half random, half zero: compresses to about half.
    std::vector<xt_u8> b(4096, 0);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < 2048; i++)
        b[i] = (xt_u8)rng();
    return b;
}

void write_loop(benchmark::State &state, xt_u8 stream)
{
    // A card in use: two blocks written over and over, so that the cost is
    // that of the card's model and not of the host memory first touched
    // by a fresh card.
    Card card;
    card.end_block = 4;
    std::vector<xt_u8> data = host_block(1);
    simdrive_sg sg{data.data(), 4096};
    simdrive_io io{&sg, 1, nullptr, nullptr, 0};
    rvn_nvme_rw_command c{};
    c.opcode = qlm_cmd_write;
    c.extctr.extctr_wr.stream = stream;
    c.extctr.extctr_wr.byps_comp = stream != 0;
    simdrive_cmd_stats st{};
    xt_u64 n = 0;
    auto write_one = [&] {
        simdrive_cmd_get_stats(card.drv, stream, &st);
        if (st.posted_units < 2)
            card.post_group(stream);
        c.command_id = card.cid++;
        simdrive_submit(card.drv, 20, &c, &io);
        if ((++n & 63) == 0)
            card.drain();
    };
    // Untimed: both blocks written once.
    while (card.block != 3)
        write_one();
    while (card.block != 2)
        write_one();
    n = 0;
    for (auto _ : state)
        write_one();
    state.SetItemsProcessed((int64_t)n);
    state.SetBytesProcessed((int64_t)n * 4096);
}

void BM_Write4K_Stream0Compressed(benchmark::State &state) { write_loop(state, 0); }
void BM_Write4K_Stream3Uncompressed(benchmark::State &state) { write_loop(state, 3); }

// One read on the card, its completion record taken: the unit callgrind
// counts (its inclusive cost over its calls) against lz4_decode.
__attribute__((noinline)) xt_u32 card_read(simdrive_cmd *drv, const rvn_nvme_rw_command &c, const simdrive_io &io)
{
    qlm_nvme_cmpl done{};
    simdrive_submit(drv, 16, &c, &io);
    simdrive_take_cmpls(drv, &done, 1);
    return done.result;
}

__attribute__((noinline)) int lz4_decode(const char *packed, int len, char *out)
{
    return LZ4_decompress_safe(packed, out, len, 4096);
}

void BM_Read4K_Decompressed(benchmark::State &state)
{
    Card card;
    // Fill one group and flush it to NAND, remembering the placements.
    std::vector<std::vector<xt_u8>> blocks;
    for (int i = 0; i < 64; i++)
        blocks.push_back(host_block(10 + i));
    card.post_group(0);
    std::vector<qlm_nvme_cmpl> placed;
    for (auto &b : blocks) {
        simdrive_sg sg{b.data(), 4096};
        simdrive_io io{&sg, 1, nullptr, nullptr, 0};
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_write;
        c.command_id = card.cid++;
        simdrive_submit(card.drv, 20, &c, &io);
    }
    rvn_nvme_rw_command f{};
    f.opcode = qlm_cmd_flush;
    f.extctr.flush.ppba = (xt_u32)card.hw(2, 0, 31);
    simdrive_submit(card.drv, 0, &f, nullptr);
    xt_u32 n;
    while ((n = simdrive_take_cmpls(card.drv, card.cq.data(), (xt_u32)card.cq.size())) > 0)
        for (xt_u32 i = 0; i < n; i++)
            if (card.cq[i].opcode == qlm_cmd_dcewrite)
                placed.push_back(card.cq[i]);
    std::vector<xt_u8> out(4096);
    simdrive_sg sg{out.data(), 4096};
    simdrive_io io{&sg, 1, nullptr, nullptr, 0};
    size_t k = 0;
    for (auto _ : state) {
        const qlm_nvme_cmpl &p = placed[k++ % placed.size()];
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_read;
        c.command_id = card.cid++;
        c.slba.slba_rd.pba = (xt_u64)p.result | ((xt_u64)(p.ext_result & 0xFF) << 32);
        c.slba.slba_rd.epa = (p.ext_result >> 30) & 1;
        c.extctr.extctr_rd.offset = (p.ext_result >> 20) & 0x3FF;
        c.reftag = 1;
        benchmark::DoNotOptimize(card_read(card.drv, c, io));
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}

void BM_Lz4Compress4K(benchmark::State &state)
{
    std::vector<xt_u8> data = host_block(1);
    std::vector<char> out(LZ4_compressBound(4096));
    for (auto _ : state) {
        int n = LZ4_compress_default((const char *)data.data(), out.data(), 4096, (int)out.size());
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}

// The 64 blocks the read benchmark reads, decoded in the same turn: the
// same data, and as many of them in the caches.
void BM_Lz4Decode4K(benchmark::State &state)
{
    std::vector<std::vector<char>> packed;
    std::vector<int> lens;
    for (int i = 0; i < 64; i++) {
        std::vector<xt_u8> data = host_block(10 + i);
        packed.emplace_back(LZ4_compressBound(4096));
        lens.push_back(LZ4_compress_default((const char *)data.data(), packed.back().data(), 4096,
                                            (int)packed.back().size()));
    }
    std::vector<char> out(4096);
    size_t k = 0;
    for (auto _ : state) {
        const size_t i = k++ % packed.size();
        int r = lz4_decode(packed[i].data(), lens[i], out.data());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}

BENCHMARK(BM_Lz4Compress4K);
BENCHMARK(BM_Lz4Decode4K);
BENCHMARK(BM_Write4K_Stream0Compressed);
BENCHMARK(BM_Write4K_Stream3Uncompressed);
BENCHMARK(BM_Read4K_Decompressed);

}  // namespace
