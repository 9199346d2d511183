// Garbage collection on a simulated t0-bench drive: one sealed victim of a
// given share of valid data is emptied while the host writes 4 KiB blocks at
// random, after the same host load ran for 3 s with GC idle.
// Counters: the GC's move rate (MiB/s), host write IOPS while GC runs and
// while it is idle, the chunks moved and the victim's write amplification
// 1 / (1 - u) for the valid share u it was given, beside the greedy-GC
// model's steady-state figure (1 + p) / 2p for the drive's spare factor p
// (physical over exported capacity, less one). The measured steady-state
// figure of a uniform random load needs many victims, which needs the block
// FTL's seal path to record sealed blocks in its table.
//
// BM_GcUniformRandom measures that steady state: on a t0-small card of which
// the host may fill six superblocks (the rest kept free), uniformly random
// 4 KiB blocks of data that does not compress are written over the whole
// exported capacity several times. Counters: the write amplification of the
// passes after the first (host and GC chunks written over host chunks)
// beside the greedy model's for the same spare factor, the spare factor
// (the chunks the user superblocks the data circulates in hold, measured,
// over the exported blocks, less one) with those superblocks and the chunks
// one holds, host write IOPS on the empty drive and during the last pass
// (GC running), superblocks GC freed, the fewest free superblocks, the
// image file's bytes on disk per live byte after the passes, and the host
// writes' times behind GC from the second pass on: the 50th, 99th and
// 99.9th percentile and the longest (ms), and the writes over 100 ms and
// over 1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bench_drive.h"
#include "blk_ftl/gc_rig.h"
#include "pf_protection.h"
#include "sblock_list.h"

namespace {

constexpr int kIdx = 14;
constexpr const char *kNode = "/dev/qlmv14";
constexpr xt_u64 kLbas = 65536;     // 256 MiB exported
constexpr xt_u64 kVictimLbas = 8192;  // 32 MiB written into the victim

int host_write(qlmv_host_drive *hd, xt_u64 lba, xt_u32 n, xt_u8 fill)
{
    std::vector<xt_u8> b(n * 4096);
    for (size_t i = 0; i < b.size(); i += 8) b[i] = (xt_u8)(i * 31 + fill + lba);
    return qlmv_blk_rw(hd, QLM_BIO_WRITE, lba * 8, n * 4096, b.data());
}

// 4 KiB random writes outside the victim's LBAs for `ms`; their count.
xt_u64 host_load(qlmv_host_drive *hd, int ms, std::atomic<bool> *stop = nullptr)
{
    std::mt19937_64 g(ms);
    xt_u64 n = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !(stop && *stop)) {
        if (host_write(hd, kVictimLbas + g() % (kLbas - kVictimLbas), 1, (xt_u8)n)) break;
        n++;
    }
    return n;
}

// Spare factor of a user pool of `blocks` superblocks of `per_block`
// chunks each that holds `logical` 4 KiB blocks: physical over logical,
// less one (no pool: 0).
double greedy_spare_factor(double blocks, double per_block, double logical)
{
    return logical > 0 && blocks * per_block > 0 ? blocks * per_block / logical - 1 : 0;
}

// The greedy-GC model's steady-state write amplification of a uniform
// random load for spare factor p, (1 + p) / 2p: an approximation for small
// spare factors; no load writes less than once, and without spare no GC
// frees anything (0: no figure).
double greedy_wa(double p) { return p > 0 ? std::max(1.0, (1 + p) / (2 * p)) : 0; }

// The superblocks the host's data circulates in: those the drive had free
// when it came up less the fewest it had free since (the host's blocks and
// GC's, open or sealed, at the drive's fullest; the map's few count too, so
// the figure leans high).
double circulating_sblocks(xt_u32 free_at_start, xt_u32 fewest_free)
{
    return free_at_start > fewest_free ? free_at_start - fewest_free : 0;
}

void BM_GcVictim(benchmark::State &state)
{
    const int valid_pct = (int)state.range(0);
    qlmv_host_drive hd{};
    if (!bench_drive_up(&hd, kIdx, kNode, kLbas, false, true)) {
        state.SkipWithError("drive did not come up");
        return;
    }
    qlm_mul_drv *d = hd.blk_ftl;
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    auto *gc = static_cast<gc_t *>(d->gc);
    double moved_mib_s = 0, iops_gc = 0, iops_idle = 0, wa = 0, model = 0, moved_chunks = 0;
    for (auto _ : state) {
        for (xt_u64 l = 0; l < kVictimLbas; l += 64) (void)host_write(&hd, l, 64, 1);
        iops_idle = host_load(&hd, 3000) / 3.0;
        // Every (100 / (100 - valid))-th run of 16 rewritten: its first copy is stale.
        const xt_u64 stale_every = valid_pct >= 100 ? 0 : 100 / (100 - valid_pct);
        for (xt_u64 r = 0; stale_every && r < kVictimLbas / 16; r++)
            if (r % stale_every == 0) (void)host_write(&hd, r * 16, 16, 2);
        const xt_u32 victim = gc_rig_seal_host_block(d, ccp, kLbas - 256,
                                                     [&](xt_u64 l, xt_u32 n) { return host_write(&hd, l, n, 3); });
        if (victim == GC_NONE) {
            state.SkipWithError("no sealed victim");
            break;
        }
        const xt_u64 moved0 = (xt_u64)qlm_atomic64_read(&gc->total_write_lba);
        std::atomic<bool> done{false};
        xt_u64 host_n = 0;
        std::thread host([&] { host_n = host_load(&hd, 60000, &done); });
        const auto t0 = std::chrono::steady_clock::now();
        (void)blk_ftl_inject_gc_candidate(d, victim);
        gc_rig_wait([&] { return gc_pending_victims(d) == 0; }, 600);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
        host.join();
        const xt_u64 moved = (xt_u64)qlm_atomic64_read(&gc->total_write_lba) - moved0;
        moved_mib_s = moved * 4096.0 / (1 << 20) / secs;
        iops_gc = host_n / secs;
        moved_chunks = (double)moved;
        const double u = valid_pct / 100.0;
        wa = u < 1 ? 1 / (1 - u) : 0;
        const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
        const double physical = (double)(bm.numOfSuperBlock - 2) * bm.blockTable[victim].total_aval_len;
        model = greedy_wa(greedy_spare_factor(1, physical, kLbas));
    }
    state.counters["gc_moved_MiB_s"] = moved_mib_s;
    state.counters["host_iops_gc"] = iops_gc;
    state.counters["host_iops_idle"] = iops_idle;
    state.counters["moved_chunks"] = moved_chunks;
    state.counters["wa_victim"] = wa;
    state.counters["wa_greedy_model"] = model;
    bench_drive_down(&hd, kIdx);
}
void BM_GcUniformRandom(benchmark::State &state)
{
    constexpr int kRandIdx = 15;
    constexpr xt_u64 kExport = 163840;   // 640 MiB exported
    constexpr xt_u32 kHostBlocks = 6;      // new data's share of the card, with its open block
    const int passes = (int)state.range(0);
    qlmv_host_drive hd{};
    // A t0-small card has 62 free superblocks when new; new data may open
    // new ones down to the kept count plus the two left for GC and the two
    // the driver leaves to overwrites of stored data (which may take them).
    constexpr xt_u32 kNewFree = 62, kGcSpare = 2, kOverwriteReserve = 2;
    // GC cycles the load over every superblock of the card (15 GiB): the
    // card lives in a sparse image file, in /tmp or in BENCH_GC_IMAGE_DIR
    // (a memory file system there leaves out the host disk's own stalls:
    // the holes punched for released superblocks hold up the image's writes).
    const char *dir = getenv("BENCH_GC_IMAGE_DIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/bench_gc_XXXXXX";
    std::vector<char> image_path(path.begin(), path.end());
    image_path.push_back('\0');
    char *image = image_path.data();
    const int fd = mkstemp(image);
    if (fd < 0) {
        state.SkipWithError("no image file");
        return;
    }
    close(fd);
    unlink(image);
    const bool up = bench_drive_up(&hd, kRandIdx, "/dev/qlmv15", kExport, false, true,
                                   kNewFree - kGcSpare - kOverwriteReserve - kHostBlocks + 1, SIM_CARD_T0_SMALL,
                                   image);
    if (!up) {
        state.SkipWithError("drive did not come up");
        unlink(image);
        return;
    }
    qlm_mul_drv *d = hd.blk_ftl;
    auto *gc = static_cast<gc_t *>(d->gc);
    rvn_controller *ccp = rvn_get_ctrl(kRandIdx);
    const xt_u32 free_at_start = count_free_sblocks(ccp->blk_ctrl);
    double wa = 0, model = 0, spare = 0, iops_empty = 0, iops_gc = 0, blocks = 0, chunks_per_block = 0;
    double image_per_live = 0;
    double p50_ms = 0, p99_ms = 0, p999_ms = 0, max_ms = 0, stalls_100ms = 0, stalls_1s = 0;
    for (auto _ : state) {
        std::mt19937_64 g(47);
        std::vector<xt_u8> b(4096);
        int rc = 0;
        auto write_one = [&](xt_u64 lba, xt_u64 n) {
            for (size_t i = 0; i < b.size(); i += 8) {
                const xt_u64 v = g();
                memcpy(&b[i], &v, 8);
            }
            memcpy(&b[0], &n, 8);
            return qlmv_blk_rw(&hd, QLM_BIO_WRITE, lba * 8, 4096, b.data());
        };
        xt_u64 host = 0, gc0 = 0, host0 = 0;
        // Each write's time from the second pass on, while GC reclaims.
        std::vector<float> lat_ms;
        lat_ms.reserve((size_t)kExport * (passes > 1 ? passes - 1 : 0));
        for (int p = 0; p < passes && !rc; p++) {
            if (p == 1) {
                gc0 = (xt_u64)qlm_atomic64_read(&gc->total_write_lba);
                host0 = host;
            }
            const auto t0 = std::chrono::steady_clock::now();
            for (xt_u64 k = 0; k < kExport && !rc; k++, host++) {
                const auto w0 = std::chrono::steady_clock::now();
                rc = write_one(g() % kExport, host);
                if (p > 0)
                    lat_ms.push_back(
                        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - w0).count());
                // The empty drive: the first tenth of the first pass.
                if (p == 0 && k + 1 == kExport / 10)
                    iops_empty = k / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            if (p == passes - 1)
                iops_gc = kExport / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        if (rc) {
            state.SkipWithError("a host write failed");
            break;
        }
        // A host write that waits behind reclamation: the median, the 99th
        // and 99.9th percentile, the longest and how many took over 100 ms
        // and over 1 s.
        for (float ms : lat_ms) {
            stalls_100ms += ms > 100.0f;
            stalls_1s += ms > 1000.0f;
        }
        if (!lat_ms.empty()) {
            std::sort(lat_ms.begin(), lat_ms.end());
            p50_ms = lat_ms[lat_ms.size() / 2];
            p99_ms = lat_ms[lat_ms.size() * 99 / 100];
            p999_ms = lat_ms[lat_ms.size() * 999 / 1000];
            max_ms = lat_ms.back();
        }
        const xt_u64 moved_all = (xt_u64)qlm_atomic64_read(&gc->total_write_lba);
        const xt_u64 moved = moved_all - gc0;
        wa = host > host0 ? (double)(host - host0 + moved) / (double)(host - host0) : 0;
        const double pool = circulating_sblocks(free_at_start, gc->lowest_free);
        // What a user superblock holds, measured: every chunk written
        // (host and GC) over the superblocks filled with them (those GC gave
        // back and those still holding data; the open ones count whole, so
        // the figure leans low).
        const double filled = (double)qlm_atomic_read(&gc->dealloc_cnt) + pool;
        const double per_block = filled > 0 ? (double)(host + moved_all) / filled : 0;
        spare = greedy_spare_factor(pool, per_block, kExport);
        model = greedy_wa(spare);
        blocks = pool;
        chunks_per_block = per_block;
        // The image's disk use after the overwrites, over the live data
        // (every exported block written, none of it compressible): erased
        // superblocks are holes, and so are those GC freed once a checkpoint
        // holds them as garbage (those freed since the last one are not yet).
        (void)sim_drive_sync(qlmv_media(qlmv_drive_at(kRandIdx)));
        struct stat st {};
        if (stat(image, &st) == 0) image_per_live = (double)st.st_blocks * 512 / ((double)kExport * 4096);
    }
    state.counters["wa_measured"] = wa;
    state.counters["wa_greedy_model"] = model;
    state.counters["spare_factor"] = spare;
    state.counters["user_sblocks"] = blocks;
    state.counters["chunks_per_sblock"] = chunks_per_block;
    state.counters["host_iops_empty"] = iops_empty;
    state.counters["host_iops_gc"] = iops_gc;
    state.counters["sblocks_freed"] = (double)qlm_atomic_read(&gc->dealloc_cnt);
    state.counters["fewest_free"] = (double)gc->lowest_free;
    state.counters["image_bytes_per_live_byte"] = image_per_live;
    state.counters["write_p50_ms"] = p50_ms;
    state.counters["write_p99_ms"] = p99_ms;
    state.counters["write_p999_ms"] = p999_ms;
    state.counters["write_max_ms"] = max_ms;
    state.counters["writes_over_100ms"] = stalls_100ms;
    state.counters["writes_over_1s"] = stalls_1s;
    bench_drive_down(&hd, kRandIdx);
    unlink(image);
}
// The image file's disk use after full overwrites of a drive whose live
// data fills most of the superblocks the host may use: a t0-small card
// exporting 16 superblocks' worth (3968 MiB) of data that does not compress,
// written once in order and then over in random 64 KiB pieces (`passes` in
// all) with GC collecting within 20 superblocks. Superblocks GC gave back
// hold no live data; once a checkpoint holds them as garbage the card is
// told to drop their pages, so the image follows the flash that holds data
// (sealed and open superblocks) instead of everything ever programmed.
// Counters: image bytes on disk per live byte once two checkpoints have
// followed the last write, and right after it; the superblocks holding data
// and their whole size per live byte (what the image may not go below); the
// superblocks GC freed; the host's write rate (MiB/s).
void BM_ImageAfterOverwrite(benchmark::State &state)
{
    constexpr int kImgIdx = 13;
    constexpr xt_u32 kSbUnits = 63488;          // 4 KiB units of a t0-small superblock
    constexpr xt_u64 kExport = 16ull * kSbUnits;  // LBAs
    constexpr xt_u32 kPiece = 16;               // LBAs a write
    constexpr xt_u32 kNewFree = 62, kGcSpare = 2, kHostBlocks = 20;
    const int passes = (int)state.range(0);
    char image[] = "/tmp/bench_image_XXXXXX";
    const int fd = mkstemp(image);
    if (fd < 0) {
        state.SkipWithError("no image file");
        return;
    }
    close(fd);
    unlink(image);
    qlmv_host_drive hd{};
    if (!bench_drive_up(&hd, kImgIdx, "/dev/qlmv13", kExport, false, true, kNewFree - kGcSpare - kHostBlocks + 1,
                        SIM_CARD_T0_SMALL, image)) {
        state.SkipWithError("drive did not come up");
        unlink(image);
        return;
    }
    auto *gc = static_cast<gc_t *>(hd.blk_ftl->gc);
    rvn_controller *ccp = rvn_get_ctrl(kImgIdx);
    auto disk_per_live = [&] {
        (void)sim_drive_sync(qlmv_media(qlmv_drive_at(kImgIdx)));
        struct stat st {};
        return stat(image, &st) == 0 ? (double)st.st_blocks * 512 / ((double)kExport * 4096) : 0.0;
    };
    double at_rest = 0, before_cp = 0, mib_s = 0, holding = 0;
    for (auto _ : state) {
        std::mt19937_64 g(77);
        std::vector<xt_u8> b(kPiece * 4096);
        int rc = 0;
        const auto t0 = std::chrono::steady_clock::now();
        xt_u64 written = 0;
        for (int p = 0; p < passes && !rc; p++) {
            // The first pass writes every piece once, in order; the others at random.
            for (xt_u64 k = 0; k < kExport / kPiece && !rc; k++, written++) {
                for (size_t i = 0; i < b.size(); i += 8) {
                    const xt_u64 v = g();
                    memcpy(&b[i], &v, 8);
                }
                const xt_u64 piece = p == 0 ? k : g() % (kExport / kPiece);
                rc = qlmv_blk_rw(&hd, QLM_BIO_WRITE, piece * kPiece * 8, kPiece * 4096, b.data());
            }
        }
        if (rc) {
            state.SkipWithError("a host write failed");
            break;
        }
        mib_s = (double)written * kPiece * 4096 / (1 << 20) /
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        before_cp = disk_per_live();
        // Two checkpoints written after the last write: the superblocks GC
        // gave back by then are garbage in a checkpoint on the flash.
        const xt_32 cps = qlm_atomic_read(&ccp->pfp_mgr->finish_cnt);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (qlm_atomic_read(&ccp->pfp_mgr->finish_cnt) < cps + 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        at_rest = disk_per_live();
        const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
        holding = 0;
        for (xt_u32 s = 2; s < bm.numOfSuperBlock; s++) {
            const xt_u8 st = bm.blockTable[s].status;
            holding += st == BS_ACTIVE_BLOCK || st == BS_SEALED_BLOCK || st == BS_PF_SEALED_USER_BLOCK;
        }
    }
    state.counters["image_bytes_per_live_byte"] = at_rest;
    state.counters["image_bytes_per_live_byte_last_write"] = before_cp;
    state.counters["sblocks_with_data"] = holding;
    state.counters["sblocks_with_data_bytes_per_live_byte"] = holding * kSbUnits / (double)kExport;
    state.counters["sblocks_freed"] = (double)qlm_atomic_read(&gc->dealloc_cnt);
    state.counters["host_write_MiB_s"] = mib_s;
    bench_drive_down(&hd, kImgIdx);
    unlink(image);
}
BENCHMARK(BM_ImageAfterOverwrite)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_GcUniformRandom)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_GcVictim)->Arg(50)->Arg(75)->Arg(90)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
