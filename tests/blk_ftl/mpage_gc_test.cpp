// Map-page garbage collection on a simulated drive taking host writes and
// trims through the driver's bio entry: the valid-unit bitmaps follow every
// write of the band, the GC worker empties sealed system blocks and gives
// them back so that the band stays within its blocks, and every map page
// and every LBA reads back what it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_test.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_ext.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_gc.h"
#include "mpage_pad.h"
#include "mpage_pool.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "qlm_assert.h"
#include "platform/drive_process.h"

namespace {

constexpr xt_u64 kLbas = 20480;

class MpageGc : public DriveProcess {
protected:
    qlmv_host_drive *hd() { return hd_.get(); }
    qlm_mul_drv *d() { return hd_->blk_ftl; }
    mpage_mgr_t *m() { return d()->mpage_mgr; }
    mim_mem_id_t *t() { return d()->gpmem_id; }
    void start_io(xt_u32 fmap = 1)
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), fmap), NO_ERROR);
        d()->mpage_persist = 1;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        ASSERT_NE(m(), nullptr);
        // Random single LBAs split most flex groups: room for an extended
        // page under each.
        if (fmap != 1) {
            ASSERT_EQ(extend_mpage_pool(d(), 100), NO_ERROR);
        }
        ASSERT_EQ(mpage_wait_init_done(d()), NO_ERROR);
    }
    void finish()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
    }
    // The host's last word on each LBA: a version (its bytes), or -1 trimmed.
    std::vector<int> model_ = std::vector<int>(kLbas, -1);
    static void fill(std::vector<xt_u8> &b, xt_u64 lba, int v)
    {
        for (size_t k = 0; k < b.size(); k += 8) {
            const xt_u64 w = (lba << 32) ^ ((xt_u64)v << 8) ^ k;
            memcpy(&b[k], &w, 8);
        }
    }
    void write(xt_u64 lba, int v)
    {
        std::vector<xt_u8> b(4096);
        fill(b, lba, v);
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, 4096, b.data()), 0);
        model_[lba] = v;
    }
    void trim(xt_u64 lba, xt_u32 n)
    {
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, lba * 8, n * 4096, nullptr), 0);
        for (xt_u64 i = lba; i < lba + n && i < kLbas; i++) model_[i] = -1;
    }
    void check_data()
    {
        constexpr xt_u32 kRun = 256;
        std::vector<xt_u8> got(kRun * 4096), want(4096);
        for (xt_u64 lba = 0; lba < kLbas; lba += kRun) {
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, kRun * 4096, got.data()), 0);
            for (xt_u32 k = 0; k < kRun; k++) {
                if (model_[lba + k] < 0) std::fill(want.begin(), want.end(), 0);
                else fill(want, lba + k, model_[lba + k]);
                ASSERT_EQ(memcmp(&got[k * 4096], want.data(), 4096), 0) << "lba " << lba + k;
            }
        }
    }
    // Pads the open system block to its end: the band fills at the pace of
    // many runs without waiting for them.
    void fill_open_block()
    {
        const xt_u32 b = sys_open_block(d());
        if (b == SYS_NO_BLOCK) return;
        for (;;) {
            linux_mutex_lock(&m()->fls_lock);
            if (sys_open_block(d()) != b) {
                linux_mutex_unlock(&m()->fls_lock);
                break;
            }
            const qlmError rc = flush_pad(d(), PAD_LOC_SUMRY);
            if (rc == NO_ERROR) (void)add_sumry_entry_4k(d(), PAD, nullptr, PAD, nullptr);
            linux_mutex_unlock(&m()->fls_lock);
            ASSERT_EQ(rc, NO_ERROR);
        }
    }
    // Every map page of the map, primary (or radix) and extended.
    std::vector<qlm_mpage *> pages()
    {
        std::vector<qlm_mpage *> out;
        auto real = [](const void *p) {
            const uintptr_t v = reinterpret_cast<uintptr_t>(p);
            return v >= 4096 && !(v & 1) && v != ~(uintptr_t)0;
        };
        for (xt_u32 z = 0; z < d()->l2pmap_ctx->valid_zone_num; z++) {
            qlm_mpage **leaf = _get_rtree_root(d(), z);
            for (xt_u32 s = 0; s < ROUT_SLOTS - 6; s++)
                if (real(leaf[s])) out.push_back(leaf[s]);
            if (d()->fmap_size == 1) continue;
            for (xt_u32 s = ROUT_SLOTS - 3; s < ROUT_SLOTS; s++) {
                auto **second = reinterpret_cast<qlm_mpage **>(leaf[s]);
                if (!real(second)) continue;
                for (xt_u32 k = 0; k < ROUT_SLOTS; k++)
                    if (real(second[k])) out.push_back(second[k]);
            }
        }
        return out;
    }
    // Once the band is quiet: each system block's valid units are exactly
    // the units its map pages are stamped with, and each page reads back
    // from there as it is in memory.
    void check_band()
    {
        ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
        ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
        wait_sys_stream_traffic_done(d());
        std::map<xt_u32, xt_u32> located;
        for (qlm_mpage *p : pages()) {
            if (p->header.sbid == 0x3FFF) continue;
            located[p->header.sbid]++;
            EXPECT_EQ(mpage_get_bit_map_status(d(), p->header.sbid, p->header.offset), (xt_u32)VALID_BIT)
                << "page <" << p->header.zone_index << ", " << p->header.LBA_start << "> at " << p->header.sbid << "/"
                << p->header.offset;
            qlm_mpage copy;
            memcpy(&copy, p, sizeof copy);
            ASSERT_EQ(mpage_read_page_sync(d(), mpage_media_location(d(), p), p), NO_ERROR);
            EXPECT_EQ(memcmp(p->raw, copy.raw, sizeof copy.raw), 0);
        }
        for (xt_u32 b = 1; b < mim_mem_id_count(d()); b++) {
            if (t()->ps.param[b].stream != MIM_SYS_STREAM || t()->param_nps[b].sys_buf_idx == ~0u) continue;
            const xt_u32 units = 2 * (xt_u32)qlm_atomic_read(&t()->param_nps[b].append_point);
            EXPECT_EQ(units - mpage_get_total_invalid(d(), b), located[b]) << "block " << b;
        }
    }
    xt_u32 sys_blocks()
    {
        xt_u32 n = 0;
        for (xt_u32 b = 1; b < mim_mem_id_count(d()); b++) n += t()->ps.param[b].stream == MIM_SYS_STREAM;
        return n;
    }
    // Sustained random writes and trims (single LBAs, runs inside a page,
    // runs over pages with unaligned edges) while the band fills `rounds`
    // blocks.
    void run_rounds(int rounds, xt_u32 seed)
    {
        std::mt19937 g(seed);
        xt_u32 peak = 0;
        const xt_32 freed0 = qlm_atomic_read(&m()->gc_dealloc_cnt);
        for (int r = 0; r < rounds && !HasFatalFailure(); r++) {
            for (int i = 0; i < 150; i++) write(g() % kLbas, r * 1000 + i);
            const xt_u64 a = g() % (kLbas - 2000);
            trim(a, 1 + g() % 7);
            trim(a + 100, 120 + g() % 100);
            trim(a + 700, 600 + g() % 500);
            ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
            fill_open_block();
            write(g() % kLbas, r * 1000 + 999);   // a write opens the next block
            ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
            // The GC catches up with the band within a bounded time.
            for (int w = 0; w < 30000 && (xt_u32)qlm_atomic_read(&m()->total_smid) >= m()->max_smid; w++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            peak = std::max(peak, sys_blocks());
            ASSERT_FALSE(qlm_drive_frozen(d())) << qlm_os_console_take();
        }
        EXPECT_LE(peak, m()->max_smid + 1) << "system blocks in use stay bounded";
        // From the round that brings the band to max_smid blocks on, one
        // block goes back a round.
        EXPECT_GE(qlm_atomic_read(&m()->gc_dealloc_cnt) - freed0, rounds + 2 - (int)m()->max_smid);
    }
};

// The band reaches a steady state: each round fills a system block, the
// GC moves the live pages out of the sealed block with the fewest and gives
// it back; the bitmaps match the pages, and the data and trims read back.
TEST_F(MpageGc, SystemBandStaysBoundedUnderWritesAndTrims)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    EXPECT_EQ(m()->max_smid, 3u);
    run_rounds(4, 1);
    check_band();
    check_data();
    finish();
}

// The same on a flex map: extended pages are created, split and merged by
// the writes and trims, moved by the GC, and released once empty; no
// reference is left behind.
TEST_F(MpageGc, FlexMapExtendedPagesThroughGc)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io(4);
    run_rounds(3, 2);
    check_band();
    for (qlm_mpage *p : pages()) EXPECT_EQ(get_ref_cnt(d(), p), 0u);
    check_data();
    finish();
}

// Long run: the band wraps many times over.
TEST_F(MpageGc, LongSustainedWritesAndTrims)
{
    if (!getenv("QLM_LONG_TESTS")) GTEST_SKIP() << "set QLM_LONG_TESTS to run";
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    run_rounds(40, 3);
    check_band();
    check_data();
    finish();
}

}  // namespace
