// The open-block scan on a drive that stopped with open user blocks whose
// map logs were never written: host writes go through the driver's bio
// entry, the drive closes (no map log exists yet), and at the next start the
// scan rebuilds each open block's map log from its chunk headers. Every
// acknowledged LBA is found where the map had it; blocks replay in sequence
// order, so the newer of two copies wins.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "blk_meta.h"
#include "open_blk_scan.h"
#include "platform/drive_process.h"
#include "qlm_drv_query.h"
#include "sblock_list.h"

namespace {

constexpr xt_u64 kLbas = 20480;
// A map entry's location: without its run count and the map's own run
// marker (bit 36).
constexpr xt_u64 kLow56 = ((1ULL << 56) - 1) & ~(1ULL << 36);

class OpenBlkScan : public DriveProcess {
protected:
    void stop_process() override
    {
        if (hd_ && hd_->blk_ftl) open_blk_scan_free(hd_->blk_ftl);
        DriveProcess::stop_process();
    }
    void start_host_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    // `n` blocks from `lba`: odd runs of 16 incompressible, even ones
    // compress (all incompressible with `raw`).
    void write(xt_u64 lba, xt_u32 n, xt_u64 seed, bool raw = false)
    {
        std::vector<xt_u8> b(n * 4096);
        std::mt19937_64 g(seed);
        for (xt_u32 k = 0; k < n; k++) {
            xt_u8 *p = &b[k * 4096];
            if (raw || (lba + k) / 16 % 2) {
                xt_u64 x = g() | 1;
                for (size_t i = 0; i < 4096; i += 8) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    memcpy(p + i, &x, 8);
                }
            } else {
                memset(p, (int)(seed + lba + k), 4096);
                memcpy(p, &seed, 8);
            }
        }
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, n * 4096, b.data()), 0) << lba;
    }
    std::map<xt_u64, xt_u64> mapped(xt_u64 first, xt_u64 count)
    {
        std::map<xt_u64, xt_u64> m;
        for (xt_u64 l = first; l < first + count; l++) {
            const xt_u64 e = qlm_l2pmap_query(kIdx, l);
            if (e != ~0ULL) m[l] = e & kLow56;
        }
        return m;
    }
    // The user blocks the device layer still has open, with stream and
    // sequence.
    std::vector<rvn_blk_tb> open_rows()
    {
        std::vector<rvn_blk_tb> rows(4096), open;
        xt_u32 n = 0;
        rvn_get_mid_list(kIdx, rows.data(), &n);
        for (xt_u32 i = 0; i < n; i++)
            if (rows[i].status == RVN_BLK_TB_OPEN && rows[i].stream <= 2) open.push_back(rows[i]);
        return open;
    }
    void close_without_map_log()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
    }
    // The start's scan of the open blocks, as the start-up runs it; the
    // replayed map.
    // `older` (when given) is the stream's block opened first: the saved
    // super-block table the start-up reads its open sequence from is not
    // kept yet, so the test hands the order over.
    std::map<xt_u64, xt_u64> scan_and_replay(size_t expect_blocks, xt_u32 older = ~0u)
    {
        std::map<xt_u64, xt_u64> out;
        EXPECT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        qlm_mul_drv *d = hd()->blk_ftl;
        EXPECT_EQ(open_blk_scan_init(d), NO_ERROR);
        const std::vector<rvn_blk_tb> rows = open_rows();
        EXPECT_EQ(rows.size(), expect_blocks);
        for (const rvn_blk_tb &r : rows)
            EXPECT_EQ(open_blk_scan_queue(d, r.stream, r.sblock, r.sblock == older ? 1 : 2), NO_ERROR);
        EXPECT_EQ(determine_open_blk(d), NO_ERROR);
        EXPECT_EQ(scan_open_user_blks(d), NO_ERROR);
        EXPECT_EQ(open_blk_scan_wait(d, OBS_THREAD_POLLS), NO_ERROR);
        EXPECT_EQ(qlm_atomic_read(&d->delay_data_loss), 0);
        EXPECT_EQ(open_blk_scan_replay(
                      d, [](void *arg, xt_u32, xt_u64 lba, mentry e) { (*static_cast<std::map<xt_u64, xt_u64> *>(arg))[lba] = e.data & kLow56; },
                      &out),
                  NO_ERROR);
        return out;
    }
};

// One open block of stream 0 with runs of compressible and incompressible
// data and rewrites: every acknowledged LBA is in the rebuilt map log at the
// location the map held; the block's counts and its map-log record for the
// device layer follow.
TEST_F(OpenBlkScan, OpenBlockMapLogRebuiltFromChunkHeaders)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    for (xt_u64 lba = 0; lba < 2048; lba += 16) write(lba, 16, 1);
    for (xt_u64 lba = 100; lba < 300; lba += 5) write(lba, 5, 2);   // rewrites, runs cut short
    write(5000, 1, 3);
    const std::map<xt_u64, xt_u64> before = mapped(0, 6000);
    ASSERT_EQ(before.size(), 2049u);
    close_without_map_log();

    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(ccp_->is_gsd, 1);
    const std::map<xt_u64, xt_u64> after = scan_and_replay(1);
    for (const auto &[lba, e] : before) {
        auto it = after.find(lba);
        ASSERT_NE(it, after.end()) << "LBA " << lba << " not in the rebuilt map log";
        EXPECT_EQ(it->second, e) << "LBA " << lba;
    }
    qlm_mul_drv *d = hd()->blk_ftl;
    open_blk_scan_ctx *S = d->obscan->ctx[0];
    EXPECT_EQ(S->stream, 0u);
    EXPECT_GT(S->log.ml_cnt, 0u);
    EXPECT_EQ(S->footer.mlog_sz, S->log.ml_cnt * 16);
    EXPECT_EQ(S->footer.clen_sz, S->log.cl_cnt);
    EXPECT_EQ(S->log.ml_cnt + S->log.cl_cnt - S->footer.padded - S->footer.eh_padded, S->footer.footer_total_lba)
        << "every chunk is an entry or a CLEN byte";
    EXPECT_GE(S->footer.footer_total_lba, 2049u + 200u);
    EXPECT_EQ(d->obscan->ml_updt[0].blk_id, S->sid);
    EXPECT_EQ(d->obscan->ml_updt[0].maplog_len, S->footer.mlog_sz);
    EXPECT_EQ(d->obscan->ml_updt[1].blk_id, 0xFFFFFFFFu) << "no open block on stream 1";
}

// Rewrites of the same LBAs fill stream 0's block and go on in a second
// one; with the metadata flusher stopped both stay open. Both are scanned, and replayed in
// sequence order the newer copy of every LBA wins.
TEST_F(OpenBlkScan, TwoOpenBlocksOfAStreamReplayNewestLast)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    // The full block's map log is never written: the drive stops first.
    fm_stop_meta_data_flush_thread(hd()->blk_ftl);
    xt_u64 round = 0;
    // Full blocks of stream 0 that wait for their map logs.
    auto full0 = [&] {
        rvn_room r{};
        (void)rvn_stream_room(kIdx, 0, 1, &r);
        return r.pending_ml;
    };
    xt_u32 first_block = 0;
    for (; round < 64 && full0() < 1; round++) {
        for (xt_u64 lba = 0; lba < 4096; lba += 256) write(lba, 256, 10 + round, true);
        if (round == 0) first_block = rvn_pba2sbid(kIdx, qlm_l2pmap_query(kIdx, 0) & 0xFFFFFFFFFULL);
    }
    ASSERT_EQ(full0(), 1u) << "stream 0 went on in a second block";
    for (xt_u64 lba = 0; lba < 4096; lba += 256) write(lba, 32, 999);
    const std::map<xt_u64, xt_u64> before = mapped(0, 4096);
    ASSERT_EQ(before.size(), 4096u);
    close_without_map_log();

    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_NE(first_block, 0u);
    const std::map<xt_u64, xt_u64> after = scan_and_replay(2, first_block);
    qlm_mul_drv *d = hd()->blk_ftl;
    ASSERT_EQ(d->obscan->ctx_cnt, 2u);
    EXPECT_EQ(d->obscan->ctx[0]->sid, first_block) << "the stream's blocks in sequence order";
    size_t in_newer = 0;
    for (const auto &[lba, e] : before) {
        auto it = after.find(lba);
        ASSERT_NE(it, after.end()) << lba;
        EXPECT_EQ(it->second, e) << "LBA " << lba << ": the newer copy wins";
        in_newer += rvn_pba2sbid(kIdx, e & 0xFFFFFFFFFULL) == d->obscan->ctx[1]->sid;
    }
    EXPECT_GT(in_newer, 0u) << "rewrites in the newer block";
    EXPECT_EQ(d->obscan->ml_updt[0].blk_id, d->obscan->ctx[1]->sid) << "the newest block continues the stream";
}

}  // namespace
