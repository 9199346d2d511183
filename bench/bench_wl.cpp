// Wear levelling over a long run on a simulated t0-small drive: a cold region
// (the first quarter of the exported LBAs) is written once, the rest is
// overwritten at random in runs of 16 blocks while the streams switch
// superblocks early, so that superblocks are erased over and over.
// Nothing is injected: the erase counts are the device layer's own, with a
// threshold of 2 around the average and a sequence window of 16 opens.
// Two setups (the second argument):
//  0: blocks that compress well (seven bytes in eight are zero), the host
//     and GC streams switched after 128 units. The whole cold region fits
//     in one superblock, the wear-levelling stream's block (65,536 units)
//     never fills, and most superblocks end sealed and empty without GC
//     ever needing them: unlike a drive exported near its size.
//  1: blocks that do not compress and every stream, the wear-levelling one
//     too, switched after 256 units, as on a card of 1 MiB superblocks: the
//     cold region spans 8 of them, the hot one 24, of about 58 the host can
//     use, so GC runs all the time as on a full drive.
// Counters at the end of the run (its length in seconds is the first
// argument): the least, average and most worn superblock as the device layer
// counts them, the spread and how far the least worn lies below the average;
// the same over the superblocks the wear leveller can act on (user_*:
// without the system band's, the erased ones kept for it and the ones it
// holds, which never take user data); the same without the superblocks a
// data stream holds, open or left for its later data, that took no data yet
// (lev_*: an idle stream's block, GC's when every victim is wholly
// overwritten, keeps its count for the whole run, and nothing can level a
// block that holds nothing; idle_open counts them); the wear leveller's
// moves, whether every LBA read back its last write, how many blocks'
// map logs waited for writes with parts in them to complete, and how many
// went out with an invalid footer.
// What the trigger promises is narrower than any of those spreads: when a
// superblock worn above the device layer's average is collected, the least
// worn sealed user superblock is moved if it lies below that average less
// the threshold. Free, open and held superblocks are not its to move, and
// the average is the device layer's (over every superblock from 2 up,
// rounded down). sealed_* and below_line_* give that figure at the end;
// samples, below_samples, worst_below and longest_below_s sample it every
// 100 ms of the overwrites; below_moving counts the samples below the line
// taken while a move was under way (the trigger waits for it to end), and
// below_being_moved those whose least worn block was the move's own;
// with the leveller idle, below_recent, below_unsealed and below_holdoff
// count the ones the trigger refused for their reason (data newer than half
// the sequence window, metadata not yet written, the hold-off running).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "bench_drive.h"
#include "blk_ftl/gc_rig.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "blk_ftl_wl.h"
#include "blk_meta.h"
#include "mem_id_mgr.h"
#include "wear_level.h"

namespace {

constexpr int kIdx = 15;
constexpr const char *kNode = "/dev/qlmv15";
constexpr xt_u64 kLbas = 8192;   // 32 MiB exported
constexpr xt_u64 kCold = kLbas / 4, kRun = 16;
constexpr xt_u32 kThreshold = 2;

std::vector<xt_u8> content(xt_u64 lba, xt_u32 gen, bool incompressible)
{
    std::vector<xt_u8> b(4096);
    if (!incompressible) {
        for (size_t i = 0; i < b.size(); i += 8) b[i] = (xt_u8)(i * 31 + gen * 7 + lba);
        return b;
    }
    xt_u64 x = lba * 0x9E3779B97F4A7C15ull ^ ((xt_u64)gen << 40 | 1);
    for (size_t i = 0; i < b.size(); i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const xt_u64 v = x * 0x2545F4914F6CDD1Dull;
        memcpy(&b[i], &v, 8);
    }
    return b;
}

void BM_WlHotColdRegions(benchmark::State &state)
{
    qlmv_host_drive hd{};
    if (!bench_drive_up(&hd, kIdx, kNode, kLbas, false, true, 0, SIM_CARD_T0_SMALL)) {
        state.SkipWithError("drive did not come up");
        return;
    }
    qlm_mul_drv *d = hd.blk_ftl;
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    const bool small_blocks = state.range(1) != 0;
    const xt_u64 switch_units = small_blocks ? 256 : 128;
    set_wl_default_threshold(kIdx, kThreshold);
    set_wl_default_seq(d, 16);
    // With BENCH_WL_LOG naming a file, the wear leveller's lines and the
    // device layer's trigger lines of the run are kept there (with
    // BENCH_WL_LOG_ALL set, every line the console takes).
    const char *log_path = std::getenv("BENCH_WL_LOG");
    const bool log_all = std::getenv("BENCH_WL_LOG_ALL") != nullptr;
    std::ofstream wl_log;
    if (log_path) {
        wl_log.open(log_path);
        ccp->debug_level[BLK_GC] = PL_ACT;
        ccp->debug_level[RVN_BLK] = PL_ACT;
        if (log_all) ccp->debug_level[BLK_MAP] = PL_ACT;
    }
    const auto keep_wl_lines = [&] {
        if (!log_path) return;
        std::istringstream in(qlm_os_console_take());
        for (std::string line; std::getline(in, line);)
            if (log_all || line.find("wl") != std::string::npos) wl_log << line << std::endl;
    };
    std::map<xt_u64, xt_u32> gen;
    const auto write = [&](xt_u64 lba, xt_u32 n, xt_u32 g) {
        std::vector<xt_u8> b;
        for (xt_u32 i = 0; i < n; i++) {
            auto x = content(lba + i, g, small_blocks);
            b.insert(b.end(), x.begin(), x.end());
            gen[lba + i] = g;
        }
        return qlmv_blk_rw(&hd, QLM_BIO_WRITE, lba * 8, n * 4096, b.data());
    };
    xt_u32 mn = 0, mx = 0, avg = 0, sealed_min = 0xFFFFFFFF, sealed_min_blk = 0;
    xt_u32 below_line_sealed = 0, below_line_other = 0;
    gc_rig_wear user, lev;
    xt_u32 idle_open = 0;
    bool all_read = true;
    // What the trigger acts on: when a superblock worn above the average is
    // collected, the least worn sealed user superblock is moved once it lies
    // below the average less the threshold (average and threshold as the
    // device layer takes them). Sampled every 100 ms of the overwrites: how
    // often a sealed one lay below that line, how far, and for how long in
    // one stretch.
    xt_u32 samples = 0, below_samples = 0, worst_below = 0, below_moving = 0, below_being_moved = 0;
    xt_u32 below_recent = 0, below_unsealed = 0, below_holdoff = 0;
    double longest_below_s = 0;
    for (auto _ : state) {
        std::atomic<bool> running{true}, overwriting{false};
        std::thread churn([&] {
            auto next_sample = std::chrono::steady_clock::now();
            std::chrono::steady_clock::time_point below_since{};
            bool below = false;
            while (running) {
                gc_rig_switch_blocks(ccp->b2n_mgr, switch_units, small_blocks);
                keep_wl_lines();
                const auto now = std::chrono::steady_clock::now();
                if (overwriting && now >= next_sample) {
                    next_sample = now + std::chrono::milliseconds(100);
                    xt_u32 smn, smx, savg, lpe = 0xFFFFFFFF, lblk = 0;
                    rvn_blk_pe_min_max_avg(kIdx, &smn, &smx, &savg);
                    rvn_get_lowest_pe_blk(kIdx, &lpe, &lblk);
                    const xt_u32 line = savg < kThreshold ? 0 : savg - kThreshold;
                    samples++;
                    if (lpe != 0xFFFFFFFF && lpe < line) {
                        below_samples++;
                        // A move under way (the wear leveller past idle): the
                        // trigger waits for it to end; the block below may be
                        // the one it is moving off.
                        const wl_t *w = wl_of_drive(d);
                        if (w && qlm_atomic_read(&w->state) > WL_1_IDLE) below_moving++;
                        if (lblk < mim_mem_id_count(d) &&
                            (d->gpmem_id->ps.param[lblk].state == MIM_WL_CANDIDATE_MEM_ID ||
                             (w && w->wl_cold_candidate == lblk)))
                            below_being_moved++;
                        // Why an idle leveller leaves it: the trigger takes
                        // only data older than half the sequence window, only
                        // a block whose metadata is written, and answers 0
                        // while its hold-off after a fruitless search runs.
                        if (w && qlm_atomic_read(&w->state) <= WL_1_IDLE && lblk < mim_mem_id_count(d)) {
                            const xt_u32 cur = d->gpmem_id->ps.current_open_mem_id_sequence_number + 1;
                            if (cur - d->gpmem_id->ps.param[lblk].open_sequence_number <= w->default_seq_threshold / 2)
                                below_recent++;
                            if (qlm_atomic_read(&d->gpmem_id->param_nps[lblk].seal) != SEAL_DONE) below_unsealed++;
                            if (w->recent_seq_cnt != 0xFFFFFFFFu) below_holdoff++;
                        }
                        worst_below = savg - lpe > worst_below ? savg - lpe : worst_below;
                        if (!below) below_since = now;
                        below = true;
                        const double s = std::chrono::duration<double>(now - below_since).count();
                        longest_below_s = s > longest_below_s ? s : longest_below_s;
                    } else {
                        below = false;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        int rc = 0;
        for (xt_u64 l = 0; l < kLbas && !rc; l += 64) rc = write(l, 64, 1);
        std::mt19937_64 g(48);
        xt_u32 n = 2;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(state.range(0));
        overwriting = true;
        while (!rc && std::chrono::steady_clock::now() < end)
            rc = write(kCold + g() % ((kLbas - kCold) / kRun) * kRun, kRun, n++);
        running = false;
        churn.join();
        if (rc) state.SkipWithError("a host write failed");
        rvn_blk_pe_min_max_avg(kIdx, &mn, &mx, &avg);
        rvn_get_lowest_pe_blk(kIdx, &sealed_min, &sealed_min_blk);
        fprintf(stderr, "device figures: min %u avg %u max %u; least worn sealed user sb %u pe %u\n", mn, avg, mx,
                sealed_min_blk, sealed_min);
        const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
        // The superblocks below the device layer's lower line at the end, by
        // device status and stream: the sealed user ones are the trigger's;
        // free, open or held ones are not its to move.
        const xt_u32 line = avg < kThreshold ? 0 : avg - kThreshold;
        for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++) {
            const BLOCK_PARAM &bp = bm.blockTable[b];
            const xt_u32 pe = __atomic_load_n(&bp.hotCount, __ATOMIC_RELAXED);
            if (pe >= line) continue;
            const bool sealed_user = sblock_status(&bp) == BS_SEALED_BLOCK && bp.stream <= 2;
            (sealed_user ? below_line_sealed : below_line_other)++;
            fprintf(stderr, "below the line (avg %u - %u): sb %u pe %u status %u stream %u idle open %d\n", avg, kThreshold,
                    b, pe, (unsigned)sblock_status(&bp), (unsigned)bp.stream, (int)gc_rig_idle_open(ccp, b));
        }
        user = gc_rig_user_wear(ccp);
        const auto fresh_open = [&](xt_u32 b) { return gc_rig_idle_open(ccp, b); };
        lev = gc_rig_user_wear(ccp, fresh_open);
        for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++) idle_open += fresh_open(b);
        // Where the wear went: every superblock's count, device status and
        // stream, its state in the block FTL's table and the LBAs the map
        // places in it (cold ones first).
        std::vector<xt_u32> cold_in(bm.numOfSuperBlock), hot_in(bm.numOfSuperBlock);
        for (xt_u64 l = 0; l < kLbas; l++) {
            l2p_lookup_ctx c{};
            c.lba = l;
            c.llen = 1;
            qlm_mpage *page = nullptr;
            if (l2p_map_lookup(d, &c, &page, 0) != NO_ERROR || l2p_fill_lookup_ctx(d, &c, page, nullptr, 0) != NO_ERROR ||
                c.invalid || !mentry_has_data(c.mentry))
                continue;
            const xt_u32 sb = rvn_pba2sbid(kIdx, c.mentry.pba);
            if (sb < bm.numOfSuperBlock) (l < kCold ? cold_in : hot_in)[sb]++;
        }
        for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++)
            fprintf(stderr, "sb %u pe %u status %u stream %u mim %u lbas %u+%u%s", b,
                    (unsigned)bm.blockTable[b].hotCount, (unsigned)bm.blockTable[b].status,
                    (unsigned)bm.blockTable[b].stream,
                    b < mim_mem_id_count(d) ? (unsigned)d->gpmem_id->ps.param[b].state : 0u, cold_in[b], hot_in[b],
                    b % 4 == 1 ? "\n" : " | ");
        fprintf(stderr, "\n");
        // Every superblock the device layer still holds active: where its
        // map log stands and whether the block FTL queued it for its seal.
        for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++) {
            rvn_ml_state st{};
            if (sblock_status(&bm.blockTable[b]) != BS_ACTIVE_BLOCK || !rvn_ml_blk_state(kIdx, b, &st)) continue;
            fprintf(stderr,
                    "active sb %u: data stream %u in map log %u closed %u programs %u placed %llu seal pending %u"
                    " (open on streams 0-2: %u %u %u)\n",
                    b, st.data_stream, st.in_map_log, st.ml_closed, st.programs_outstanding,
                    (unsigned long long)st.lbas_placed, blk_meta_seal_pending(d, b), get_open_sblock(d, 0),
                    get_open_sblock(d, 1), get_open_sblock(d, 2));
        }
        std::vector<xt_u8> b(4096);
        xt_u32 bad = 0;
        for (const auto &[lba, g2] : gen) {
            const int rrc = qlmv_blk_rw(&hd, QLM_BIO_READ, lba * 8, 4096, b.data());
            if (!rrc && b == content(lba, g2, small_blocks)) continue;
            all_read = false;
            if (bad++ < 64) {
                // Where the map places it now, and that superblock's state.
                l2p_lookup_ctx c{};
                c.lba = lba;
                c.llen = 1;
                qlm_mpage *page = nullptr;
                const bool found = l2p_map_lookup(d, &c, &page, 0) == NO_ERROR &&
                                   l2p_fill_lookup_ctx(d, &c, page, nullptr, 0) == NO_ERROR;
                const xt_u32 sb = found ? rvn_pba2sbid(kIdx, c.mentry.pba) : 0;
                fprintf(stderr,
                        "lba %llu (generation %u) read back %s: map %s entry %llxh pba %llxh ep %u off %u clen %u sb %u"
                        " (pe %u status %u stream %u mim %u seq %u)\n",
                        (unsigned long long)lba, g2, rrc ? "failed" : "other data", found ? (c.invalid ? "invalid" : "valid") : "-",
                        (unsigned long long)c.mentry.data, (unsigned long long)c.mentry.pba, (unsigned)c.mentry.ep_idx,
                        (unsigned)c.mentry.ccp_off, (unsigned)c.mentry.comp_len, sb,
                        sb < bm.numOfSuperBlock ? (unsigned)bm.blockTable[sb].hotCount : 0u,
                        sb < bm.numOfSuperBlock ? (unsigned)bm.blockTable[sb].status : 0u,
                        sb < bm.numOfSuperBlock ? (unsigned)bm.blockTable[sb].stream : 0u,
                        sb < mim_mem_id_count(d) ? (unsigned)d->gpmem_id->ps.param[sb].state : 0u,
                        sb < mim_mem_id_count(d) ? (unsigned)d->gpmem_id->ps.param[sb].open_sequence_number : 0u);
                // What came back instead: zeros, or another cold LBA's first
                // generation (a chunk written at the wrong place).
                bool zeros = true;
                for (xt_u8 x : b) zeros &= x == 0;
                long other = -1;
                for (xt_u64 o = 0; !rrc && !zeros && o < kLbas && other < 0; o++)
                    for (xt_u32 og = 1; og <= 1 && other < 0; og++)
                        if (b == content(o, og, small_blocks)) other = (long)o;
                fprintf(stderr, "  read %s%s %ld; first bytes %02x%02x%02x%02x%02x%02x%02x%02x\n", zeros ? "zeros" : "data",
                        other >= 0 ? " of lba" : " of no cold lba", other, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
            }
        }
        if (bad) fprintf(stderr, "%u LBAs did not read back their last write\n", bad);
    }
    state.counters["pe_min"] = mn;
    state.counters["pe_avg"] = avg;
    state.counters["pe_max"] = mx;
    state.counters["spread"] = mx - mn;
    state.counters["below_avg"] = (double)avg - (double)mn;
    state.counters["user_pe_min"] = user.min;
    state.counters["user_pe_avg"] = user.avg;
    state.counters["user_pe_max"] = user.max;
    state.counters["user_below_avg"] = (double)user.avg - (double)user.min;
    state.counters["lev_pe_min"] = lev.min;
    state.counters["lev_pe_avg"] = lev.avg;
    state.counters["lev_pe_max"] = lev.max;
    state.counters["idle_open"] = idle_open;
    state.counters["threshold"] = kThreshold;
    state.counters["sealed_pe_min"] = sealed_min;
    state.counters["sealed_below_avg"] = (double)avg - (double)sealed_min;
    state.counters["below_line_sealed"] = below_line_sealed;
    state.counters["below_line_other"] = below_line_other;
    state.counters["samples"] = samples;
    state.counters["below_samples"] = below_samples;
    state.counters["worst_below"] = worst_below;
    state.counters["below_moving"] = below_moving;
    state.counters["below_being_moved"] = below_being_moved;
    state.counters["below_recent"] = below_recent;
    state.counters["below_unsealed"] = below_unsealed;
    state.counters["below_holdoff"] = below_holdoff;
    state.counters["longest_below_s"] = longest_below_s;
    state.counters["wl_moves"] = d->vu_dbg.vu_tot_wl_done_cnt;
    state.counters["all_read_back"] = all_read ? 1 : 0;
    // Blocks whose map log waited for writes with parts in them to complete.
    state.counters["ml_write_waits"] = (double)fm_meta_write_wait_count(d);
    // Blocks whose map log went out with an invalid footer (GC takes their
    // validity from the map).
    state.counters["ml_invalid_footers"] = (double)fm_meta_invalid_count(d);
    if (wl_t *w = wl_of_drive(d)) {
        state.counters["wl_state"] = qlm_atomic_read(&w->state);
        state.counters["wl_hot"] = qlm_atomic_read(&w->wl_hot_candidate);
    }
    state.counters["wl_dev_status"] = rvn_get_wl_status(kIdx);
    bench_drive_down(&hd, kIdx);
}

}  // namespace

BENCHMARK(BM_WlHotColdRegions)->Args({60, 0})->Args({300, 0})->Args({60, 1})->Args({120, 1})->Args({300, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
