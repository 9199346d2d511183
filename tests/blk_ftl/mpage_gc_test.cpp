// Map-page garbage collection on a simulated drive taking host writes and
// trims through the driver's bio entry: the valid-unit bitmaps follow every
// write of the band, the GC worker empties sealed system blocks and gives
// them back so that the band stays within its blocks, and every map page
// and every LBA reads back what it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_test.h"
#include "l2p_tree.h"
#include "blk_ftl_throttle.h"
#include "gc.h"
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
#include "mpage_trim.h"
#include "qlm_assert.h"
#include "blk_ftl/sys_band_pad.h"
#include "platform/drive_process.h"
#include "simdrive/sim_cmd_inject.h"

namespace {

constexpr xt_u64 kLbas = 20480;

class MpageGc : public DriveProcess {
protected:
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
    void trim(xt_u64 lba, xt_u32 n, int want = 0)
    {
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, lba * 8, n * 4096, nullptr), want);
        for (xt_u64 i = lba; i < lba + n && i < kLbas; i++) model_[i] = -1;
    }
    // Writes LBAs [lba, lba + n) in runs of 64.
    void write_span(xt_u64 lba, xt_u32 n, int v)
    {
        std::vector<xt_u8> b(64 * 4096), one(4096);
        for (xt_u32 k = 0; k < n; k += 64) {
            const xt_u32 run = std::min<xt_u32>(64, n - k);
            for (xt_u32 i = 0; i < run; i++) {
                fill(one, lba + k + i, v);
                memcpy(&b[i * 4096], one.data(), 4096);
                model_[lba + k + i] = v;
            }
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, (lba + k) * 8, run * 4096, b.data()), 0);
        }
    }
    qlm_mpage *radix_page(xt_u64 lba) { return get_mpage(d(), 0, (xt_u32)(lba / 250 * 250), 0); }
    // Writes the dirty map pages out and waits for every map-page write.
    void flush_map()
    {
        ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
        ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    }
    // LBA `lba` written again, its map page flushed.
    void rewrite(xt_u64 lba, int v)
    {
        write(lba, v);
        flush_map();
    }
    // Map pages 2250, 2500 and 2750 written and trimmed whole by one trim:
    // the three stand on one trim-range page.
    void trim_three_pages()
    {
        write_span(2000, 3000, 5);
        ASSERT_NO_FATAL_FAILURE(flush_map());
        trim(2100, 1000);
    }
    // A page's dirty bit, read under its zone's lock (zone 0: radix_page's)
    // while the workers may be taking the page off its list.
    bool dirty(const qlm_mpage *p)
    {
        unsigned long f = 0;
        (void)map_radix_zone_lock(d(), 0, ZONE_LOCK, &f, nullptr);
        const bool on = p->header.is_dirty;
        (void)map_radix_zone_lock(d(), 0, ZONE_UNLOCK, &f, nullptr);
        return on;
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
    void fill_open_block() { ASSERT_EQ(pad_open_sys_block(d()), NO_ERROR) << gc_lines(); }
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
    // Once the band is quiet: each map page reads back from its stamped
    // location as it is in memory, its unit is valid (or holds the
    // trim-range page that stands for it: the page has no entry), and no
    // block keeps a valid unit that no page is stamped with.
    void check_band()
    {
        ASSERT_NO_FATAL_FAILURE(flush_map());
        wait_sys_stream_traffic_done(d());
        std::map<xt_u32, std::set<xt_u32>> located;
        for (qlm_mpage *p : pages()) {
            if (p->header.sbid == 0x3FFF) continue;
            const xt_u32 b = p->header.sbid, unit = p->header.offset;
            located[b].insert(unit);
            qlm_mpage copy;
            memcpy(&copy, p, sizeof copy);
            ASSERT_EQ(mpage_read_page_sync(d(), mpage_media_location(d(), p), p), NO_ERROR);
            EXPECT_EQ(memcmp(p->raw, copy.raw, sizeof copy.raw), 0);
            bool empty = true;
            for (xt_u8 c : copy.raw) empty = empty && c == 0xFF;
            EXPECT_TRUE(mpage_get_bit_map_status(d(), b, unit) == VALID_BIT || empty)
                << "page <" << p->header.zone_index << ", " << p->header.LBA_start << "> at " << b << "/" << unit;
        }
        for (xt_u32 b = 1; b < mim_mem_id_count(d()); b++) {
            if (t()->ps.param[b].stream != MIM_SYS_STREAM || t()->param_nps[b].sys_buf_idx == ~0u) continue;
            const xt_u32 units = 2 * (xt_u32)qlm_atomic_read(&t()->param_nps[b].append_point);
            EXPECT_LE(units - mpage_get_total_invalid(d(), b), located[b].size()) << "block " << b;
        }
    }
    // The GC's own lines of the log (what it chose and gave back) and the
    // errors.
    static std::string gc_lines()
    {
        const std::string log = qlm_os_console_take();
        std::string out, line;
        for (char ch : log) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            if (line.find("dealloc") != std::string::npos || line.find("gc candi") != std::string::npos ||
                line.find("Allocate block") != std::string::npos || line.find("mpage_gc") != std::string::npos ||
                line.find("assert") != std::string::npos || line.find("err") != std::string::npos)
                out += line + "\n";
            line.clear();
        }
        return out;
    }
    xt_u32 sys_blocks()
    {
        xt_u32 n = 0;
        // The stream under the lock its changes take: GC deallocates blocks meanwhile.
        for (xt_u32 b = 1; b < mim_mem_id_count(d()); b++) n += mim_param_get(d(), b).stream == MIM_SYS_STREAM;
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
            for (int w = 0; w < 120000 && (xt_u32)qlm_atomic_read(&m()->total_smid) >= m()->max_smid; w++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            peak = std::max(peak, sys_blocks());
            ASSERT_FALSE(qlm_drive_frozen(d())) << gc_lines();
        }
        EXPECT_LE(peak, m()->max_smid + 1) << "system blocks in use stay bounded";
        // From the round that brings the band to max_smid blocks on, one
        // block goes back a round. The band's count drops inside the
        // deallocation, before GC counts it: the last one may still be on
        // its way.
        const int want = rounds + 2 - (int)m()->max_smid;
        for (int w = 0; w < 120000 && qlm_atomic_read(&m()->gc_dealloc_cnt) - freed0 < want; w++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(qlm_atomic_read(&m()->gc_dealloc_cnt) - freed0, want) << gc_lines();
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
    run_rounds(3, 1);
    check_band();
    check_data();
    finish();
}

// The same on a radix map held to a seventh of its pages: the pages moved
// out of memory whose copy lies in a victim are read back and moved by the
// GC, so every moved-out page still names a valid unit of a block in use,
// and the data and trims read back.
TEST_F(MpageGc, RadixMapLargerThanItsPoolThroughGc)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    d()->mpage_resident_max = 12;
    run_rounds(4, 3);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    wait_sys_stream_traffic_done(d());
    xt_u32 out = 0;
    for (xt_u32 z = 0; z < d()->l2pmap_ctx->valid_zone_num; z++) {
        qlm_mpage **leaf = _get_rtree_root(d(), z);
        for (xt_u32 s = 0; s < ROUT_SLOTS - 6; s++) {
            unsigned long f = 0;
            (void)map_radix_zone_lock(d(), z, ZONE_LOCK, &f, nullptr);
            const qlm_mpage *held = leaf[s];
            (void)map_radix_zone_lock(d(), z, ZONE_UNLOCK, &f, nullptr);
            if (!l2p_slot_on_media(held)) continue;
            out++;
            const mentry at = l2p_slot_location(held);
            const xt_u32 b = rvn_pba2sbid(d()->rvn_devID, at.pba);
            const xt_u32 unit = 2 * sys_slot_of(d(), at.pba) + at.ep_idx;
            ASSERT_LT(b, mim_mem_id_count(d()));
            EXPECT_EQ(mim_param_get(d(), b).stream, (xt_u32)MIM_SYS_STREAM) << "page <" << z << ", " << s << "> in block " << b;
            EXPECT_EQ(mpage_get_bit_map_status(d(), b, unit), VALID_BIT) << "page <" << z << ", " << s << "> at " << b
                                                                         << "/" << unit;
        }
    }
    EXPECT_GT(out, 0u);
    EXPECT_GT(qlm_atomic64_read(&d()->l2pmap_ctx->evictions), 0);
    EXPECT_EQ(qlm_atomic64_read(&d()->l2pmap_ctx->page_in_fails), 0);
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
    run_rounds(2, 2);
    check_band();
    for (qlm_mpage *p : pages()) EXPECT_EQ(get_ref_cnt(d(), p), 0u);
    check_data();
    finish();
}

// Trims of every shape on a radix map: a part of one page, a run over two
// pages' edges, whole pages with unaligned edges, whole pages only. The
// pages wholly inside take the location of one trim-range page and read
// back from it without entries; the edge pages are written as map pages;
// every write is complete when the host's trim is answered, and the
// trimmed LBAs read back as zeros, their neighbours as written.
TEST_F(MpageGc, TrimsOfEveryShapeAreDurableWhenAnswered)
{
    struct Case {
        xt_u64 lba;
        xt_u32 n, covered, edges;
    };
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    for (const Case &c : {Case{1003, 5, 0, 1}, Case{240, 20, 0, 2}, Case{2100, 1000, 3, 2}, Case{3500, 750, 3, 0}}) {
        SCOPED_TRACE(c.lba);
        write_span(c.lba / 250 * 250, (c.lba + c.n + 249) / 250 * 250 - c.lba / 250 * 250, 7);
        ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
        ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
        const xt_64 smt0 = qlm_atomic64_read(&d()->mpage_wr_smt);
        trim(c.lba, c.n);
        // Answered: every write of the trim has completed.
        const xt_64 writes = qlm_atomic64_read(&d()->mpage_wr_smt) - smt0;
        EXPECT_EQ(qlm_atomic64_read(&d()->mpage_wr_cmpl), qlm_atomic64_read(&d()->mpage_wr_smt));
        EXPECT_EQ(writes, (xt_64)((c.covered ? 1 : 0) + c.edges));
        const xt_u64 first_whole = (c.lba + 249) / 250 * 250;
        for (xt_u32 k = 0; k < c.covered; k++) {
            qlm_mpage *p = radix_page(first_whole + 250 * k);
            ASSERT_NE(p, nullptr);
            EXPECT_FALSE(p->header.is_dirty);
            EXPECT_EQ(p->header.ua_trim, 1u);
            if (k) {
                qlm_mpage *p0 = radix_page(first_whole);
                EXPECT_EQ(p->header.sbid, p0->header.sbid) << "one trim-range page stands for all";
                EXPECT_EQ(p->header.offset, p0->header.offset);
            }
            qlm_mpage copy;
            memcpy(&copy, p, sizeof copy);
            memset(p->raw, 0x11, sizeof p->raw);
            ASSERT_EQ(mpage_read_page_sync(d(), mpage_media_location(d(), p), p), NO_ERROR);
            EXPECT_EQ(memcmp(p->raw, copy.raw, sizeof copy.raw), 0) << "read back without entries";
            EXPECT_EQ(p->header.valid_mentry, 0u);
            EXPECT_EQ(p->header.ua_trim, 1u);
        }
    }
    check_band();
    check_data();
    finish();
}

// Completion order of a trim's writes: a trim-range write or an edge write
// the drive fails is not taken as durable; the host's trim fails, its pages
// are written again as map pages and read back trimmed. A trim with nothing
// to write is answered at once.
TEST_F(MpageGc, FailedTrimWritesAreWrittenAgain)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_span(0, 2000, 3);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    // The trim-range page fails, then the first edge: both come back.
    for (xt_u32 fails : {1u, 2u}) {
        SCOPED_TRACE(fails);
        simdrive_inject_write_failures(qlmv_test_card(qlmv_drive_at(kIdx)), RVN_SYS_STREAM, fails);
        trim(fails * 600 + 10, 500, -5);
        EXPECT_FALSE(qlm_drive_frozen(d()));
        ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    }
    const xt_64 smt0 = qlm_atomic64_read(&d()->mpage_wr_smt);
    trim(5000, 3);   // no data there: nothing to write
    EXPECT_EQ(qlm_atomic64_read(&d()->mpage_wr_smt), smt0);
    check_band();
    check_data();
    finish();
}

// Extended pages of a flex map: counts are per page and bounded, a radix
// map has none, and an extended page a trim empties goes back to the pool
// once written.
TEST_F(MpageGc, ExtendedPageCountsAndRelease)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io(4);
    write(1, 1);   // splits group 0: an extended page for LBAs 0-249
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    qlm_mpage *ep = get_mpage(d(), 0, 0, 0);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(get_ref_cnt(d(), ep), 0u);
    for (xt_u32 i = 0; i < MPAGE_REF_CNT_MAX; i++) ASSERT_EQ(inc_ref_cnt(d(), ep), NO_ERROR);
    EXPECT_EQ(get_ref_cnt(d(), ep), MPAGE_REF_CNT_MAX) << "512 reads without a fault";
    xt_u32 released = 1;
    EXPECT_EQ(release_extended_mpage(d(), ep, 0, &released), NO_ERROR);
    EXPECT_EQ(released, 0u) << "a held page stays";
    for (xt_u32 i = 0; i < MPAGE_REF_CNT_MAX; i++) ASSERT_EQ(dec_ref_cnt(d(), ep, 0), NO_ERROR);
    EXPECT_EQ(get_ref_cnt(d(), ep), 0u);
    EXPECT_EQ(release_extended_mpage(d(), ep, 0, &released), NO_ERROR);
    EXPECT_EQ(released, 0u) << "a page with an entry stays";
    const xt_u64 free0 = get_free_mpage_num(d()->mpage_pool);
    trim(0, 4);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    for (int w = 0; w < 5000 && get_mpage(d(), 0, 0, 0); w++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qlm_mpage *left = get_mpage(d(), 0, 0, 0);
    EXPECT_EQ(left, nullptr) << "the emptied page went back: valid " << (left ? (int)left->header.valid_mentry : -1)
                             << " dirty " << (left ? (int)left->header.is_dirty : -1) << " refs "
                             << (left ? (int)get_ref_cnt(d(), left) : -1);
    EXPECT_EQ(get_free_mpage_num(d()->mpage_pool), free0 + 1);
    check_data();
    finish();
}

TEST_F(MpageGc, RadixMapKeepsNoCounts)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write(0, 1);   // a radix page is made by its first write
    qlm_mpage *p = radix_page(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(inc_ref_cnt(d(), p), NO_ERROR);
    EXPECT_EQ(get_ref_cnt(d(), p), 0u);
    EXPECT_EQ(dec_ref_cnt(d(), p, 0), NO_ERROR);
    EXPECT_EQ(_get_ref_cnt_idx(d(), p), 0u);
    finish();
}

// Holds both map-page workers asleep (the flush worker takes no list, the
// GC worker no victim) until `release`.
void hold_workers(mpage_mgr_t *m, qlm_mul_drv *d)
{
    qlm_atomic_set(&m->stop_thrd, 1);
    ASSERT_EQ(wait_mpage_flsh_and_mpage_gc_sleep(d), 1);
}
void release_workers(mpage_mgr_t *m, qlm_mul_drv *d)
{
    qlm_atomic_set(&m->stop_thrd, 0);
    mpage_gc_wake(d);
    mpage_wake_flush(d);
}

// A trim that covers a page waiting on its block's flush list takes it off
// as the flush worker would: the list counts it taken at once and done once
// the trim-range page is durable, so the list does not look as if it still
// held a page to write (the worker would pick it and find nothing).
TEST_F(MpageGc, TrimTakesACoveredPageOffItsBlockListAsTaken)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_span(0, 2000, 1);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    hold_workers(m(), d());
    if (HasFatalFailure()) return;
    write(760, 2);
    qlm_mpage *p = radix_page(760);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->header.is_dirty);
    const xt_u32 idx = p->header.index;
    ASSERT_LT(idx, d()->max_mpage_seq_gap);
    mpage_ll_t *l = &m()->flush[idx];
    // Pages not yet taken are the pages the list holds.
    auto untaken = [&] { return qlm_atomic64_read(&l->total_add) - qlm_atomic64_read(&l->total_pending); };
    auto linked = [&] {
        xt_64 n = 0;
        for (qlm_list_head *e = l->llh.next; e != &l->llh; e = e->next) n++;
        return n;
    };
    ASSERT_EQ(untaken(), linked());
    ASSERT_GE(linked(), 1);
    trim(700, 400);   // the page wholly, unaligned edges on both sides
    EXPECT_FALSE(p->header.is_dirty);
    EXPECT_EQ(untaken(), linked()) << "the covered page counts as taken";
    EXPECT_EQ(qlm_atomic64_read(&l->total_done), qlm_atomic64_read(&l->total_pending)) << "and done once durable";
    release_workers(m(), d());
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    check_band();
    check_data();
    finish();
}

// A trim that covers a page waiting on the start-up's list (where a failed
// write of the start leaves it) or on the GC's takes it off and counts it
// done on that list: the GC's counts stay even (its victim can still be
// given back) and the start-up's list is written out.
TEST_F(MpageGc, TrimCountsACoveredPageOnTheListItLeft)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_span(0, 2000, 1);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    for (const bool gc_list : {false, true}) {
        SCOPED_TRACE(gc_list ? "GC list" : "start-up list");
        const xt_u64 base = gc_list ? 1000 : 500;
        hold_workers(m(), d());
        if (HasFatalFailure()) return;
        qlm_mpage *p = radix_page(base);
        ASSERT_NE(p, nullptr);
        ASSERT_FALSE(p->header.is_dirty);
        mpage_ll_t *own = gc_list ? &m()->gc_flush : &m()->rebui_fls;
        if (gc_list) {
            ASSERT_EQ(_mpage_gc_add_flush_ll(d(), p, p->header.sbid, p->header.offset), NO_ERROR);
        } else {
            unsigned long zf = 0, f = 0;
            (void)map_radix_zone_lock(d(), 0, ZONE_LOCK, &zf, nullptr);
            linux_spin_lock_irqsave(&m()->ll_lock, &f);
            p->header.is_dirty = 1;
            p->header.index = d()->max_mpage_seq_gap & 0xFF;
            qlm_list_add(&p->tail.fls_list, &own->llh);
            qlm_atomic64_inc(&own->total_add);
            linux_spin_unlock_irqrestore(&m()->ll_lock, f);
            (void)map_radix_zone_lock(d(), 0, ZONE_UNLOCK, &zf, nullptr);
        }
        mpage_ll_t *other = gc_list ? &m()->rebui_fls : &m()->gc_flush;
        const xt_64 other_add = qlm_atomic64_read(&other->total_add), other_done = qlm_atomic64_read(&other->total_done);
        trim(base - 100, 450);   // the page wholly, unaligned edges on both sides
        EXPECT_FALSE(p->header.is_dirty);
        EXPECT_TRUE(qlm_list_empty(&own->llh));
        EXPECT_EQ(qlm_atomic64_read(&own->total_done), qlm_atomic64_read(&own->total_add));
        EXPECT_EQ(qlm_atomic64_read(&own->total_done), qlm_atomic64_read(&own->total_pending));
        EXPECT_EQ(qlm_atomic64_read(&other->total_add), other_add);
        EXPECT_EQ(qlm_atomic64_read(&other->total_done), other_done);
        if (gc_list) {
            EXPECT_EQ(qlm_atomic_read(&m()->gc_fls_credit), 0);
            mpage_gc_clean_up(d());   // the page's block was no victim
        }
        release_workers(m(), d());
    }
    EXPECT_TRUE(mpage_rebuild_list_written(m()));
    check_band();
    check_data();
    finish();
}

// The orderly stop ends the GC worker only once the pages on its own list
// are written (a failed GC write puts them back there), even with the band
// within its blocks and the flush worker ended.
TEST_F(MpageGc, StopEndsTheGcWorkerOnlyWithItsListWritten)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_span(0, 1000, 1);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    hold_workers(m(), d());
    if (HasFatalFailure()) return;
    ASSERT_LT((xt_u32)qlm_atomic_read(&m()->total_smid), m()->max_smid);
    qlm_mpage *p = radix_page(250);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(_mpage_gc_add_flush_ll(d(), p, p->header.sbid, p->header.offset), NO_ERROR);
    // The stop's state, the workers held: its drain is over.
    mpage_worker_ctx_t *fw = mpage_flush_worker(d());
    ASSERT_NE(fw, nullptr);
    auto at_stop = [&] {
        const xt_32 state = qlm_atomic_read(&fw->thread->state);
        qlm_atomic_set(&m()->is_gsd, 1);
        qlm_atomic_set(&fw->thread->state, QLM_THRD_STOPPED);
        const bool ends = mpage_gc_need_exit(d());
        qlm_atomic_set(&fw->thread->state, state);
        qlm_atomic_set(&m()->is_gsd, 0);
        return ends;
    };
    EXPECT_FALSE(at_stop()) << "a page waits on its list";
    release_workers(m(), d());
    for (int w = 0; w < 60000 && (dirty(p) || qlm_atomic_read(&m()->tot_gc_pend_wr)); w++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(dirty(p));
    hold_workers(m(), d());
    if (HasFatalFailure()) return;
    // The worker may have sent another write before it was held: the stop
    // waits for that one as well.
    for (int w = 0; w < 60000 && qlm_atomic_read(&m()->tot_gc_pend_wr); w++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(at_stop()) << "its list written; used " << qlm_atomic_read(&m()->total_smid) << " of "
                           << m()->max_smid << ", GC writes " << qlm_atomic_read(&m()->tot_gc_pend_wr)
                           << ", list empty " << qlm_list_empty(&m()->gc_flush.llh);
    mpage_gc_clean_up(d());   // the page's block was no victim
    release_workers(m(), d());
    check_band();
    check_data();
    finish();
}

// The stop's drain of the flush lists gives up, with its message, once no
// map page is written for its bound (the flush worker held here), instead
// of waiting for hours.
TEST_F(MpageGc, StopDrainWithoutProgressEndsAtItsBound)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    hold_workers(m(), d());
    if (HasFatalFailure()) return;
    write_span(0, 500, 1);   // dirty pages on the hot block's list
    ASSERT_GT(qlm_atomic_read(&m()->tot_pend_sbid), 0);
    m()->stop_idle_us = 2000000;
    (void)qlm_os_console_take();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mpage_stop(d()), ERROR_ASSERT);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 2.0);
    EXPECT_LT(secs, 60.0);
    EXPECT_NE(qlm_os_console_take().find("mpage stop timeout"), std::string::npos);
    // Let go, the drain that is left runs as the stop's.
    release_workers(m(), d());
    for (int w = 0; w < 60000 && qlm_atomic_read(&m()->tot_pend_sbid); w++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(qlm_atomic_read(&m()->tot_pend_sbid), 0);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    check_data();
    finish();
}

// The recount of the trim-range share of a system block's valid count:
// each trim-range page counts one for every map page that still stands on
// it, less the one its unit counts itself; it reads the block's written
// summaries and, while the block is open, its open summary; a page written
// since no longer stands on it.
TEST_F(MpageGc, TrimRangeValidCountIsRecountedFromTheSummaries)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    ASSERT_NO_FATAL_FAILURE(trim_three_pages());
    trim(3990, 520);    // pages 4000, 4250
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    const xt_u32 b = radix_page(2250)->header.sbid;
    ASSERT_EQ(radix_page(4000)->header.sbid, b) << "both in the open block";
    EXPECT_EQ(mpage_update_trim_range_valid_count(d(), 0), ERROR_INVALID_PARAM);
    auto recount = [&] {
        EXPECT_EQ(mpage_update_trim_range_valid_count(d(), b), NO_ERROR);
        return qlm_atomic64_read(&t()->param_nps[b].c_space);
    };
    EXPECT_EQ(recount(), (3 - 1) + (2 - 1)) << "from the open summary";
    const xt_u32 unit = radix_page(2500)->header.offset;
    ASSERT_NO_FATAL_FAILURE(rewrite(2500, 9));   // its page no longer stands on the trim page
    ASSERT_NE(radix_page(2500)->header.offset, unit);
    // The page's write left the unit: the two pages still on it keep it
    // valid.
    EXPECT_EQ(mpage_get_bit_map_status(d(), b, unit), VALID_BIT);
    EXPECT_EQ(recount(), (2 - 1) + (2 - 1));
    // Sealed: from the summaries written, the last one included.
    fill_open_block();
    ASSERT_NO_FATAL_FAILURE(rewrite(10, 1));
    ASSERT_NE(sys_open_block(d()), b);
    EXPECT_EQ(recount(), (2 - 1) + (2 - 1));
    // The last page to leave releases it.
    ASSERT_NO_FATAL_FAILURE(rewrite(2250, 9));
    EXPECT_EQ(mpage_get_bit_map_status(d(), b, unit), VALID_BIT) << "one page still stands on it";
    ASSERT_NO_FATAL_FAILURE(rewrite(2750, 9));
    EXPECT_EQ(mpage_get_bit_map_status(d(), b, unit), INVALID_BIT);
    EXPECT_EQ(recount(), 0 + (2 - 1));
    check_band();
    check_data();
    finish();
}

// After a stop and a start the map pages of a trim range still stand on
// its trim-range unit: the start counts them again, so the unit stays valid
// until the last of them has left it, not only until the first.
TEST_F(MpageGc, TrimRangeUnitStaysValidAfterAStartUntilItsLastPageLeaves)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    ASSERT_NO_FATAL_FAILURE(trim_three_pages());
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    const xt_u32 b = radix_page(2250)->header.sbid, unit = radix_page(2250)->header.offset;
    finish();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    if (HasFatalFailure()) return;
    std::vector<xt_u8> got(4096);
    for (xt_u64 lba : {2250, 2500, 2750}) {
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()), 0);
        qlm_mpage *p = radix_page(lba);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->header.sbid, b) << "page " << lba << " after the start";
        ASSERT_EQ(p->header.offset, unit) << "page " << lba << " after the start";
    }
    ASSERT_EQ(mpage_get_bit_map_status(d(), b, unit), VALID_BIT);
    const auto leave = [&](xt_u64 lba) {
        ASSERT_NO_FATAL_FAILURE(rewrite(lba, 9));
        ASSERT_NE(radix_page(lba)->header.offset, unit);
    };
    leave(2500);
    EXPECT_EQ(mpage_get_bit_map_status(d(), b, unit), VALID_BIT) << "two pages still stand on it";
    leave(2250);
    EXPECT_EQ(mpage_get_bit_map_status(d(), b, unit), VALID_BIT) << "one page still stands on it";
    leave(2750);
    EXPECT_EQ(mpage_get_bit_map_status(d(), b, unit), INVALID_BIT) << "the last page left it";
    check_band();
    check_data();
    finish();
}

// The GC's part of a capacity change: the map-page workers are held and
// quiet while the band's allowed blocks and the bitmap pool are sized for
// the target, the bitmaps check out, and the workers go on after; a page
// changed meanwhile waits for them.
TEST_F(MpageGc, CapacityChangeSizesTheBandWithTheWorkersHeld)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_span(0, 2000, 1);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    const xt_u64 slc = tpx_get_generic_slc_blk_size(d()->rvn_devID);
    ASSERT_GT(slc, 0u);
    struct Case {
        xt_u64 cap;
        xt_u32 max_smid;
    };
    for (const Case &c : {Case{500 * slc * 4, 11}, Case{kLbas, 3}}) {
        SCOPED_TRACE(c.cap);
        ASSERT_EQ(mpage_chg_cap_update_mpage_mgt(d(), c.cap, 0), NO_ERROR);
        EXPECT_EQ(m()->max_smid, c.max_smid);
        EXPECT_GE(m()->max_total_buffer, c.max_smid);
        EXPECT_EQ(m()->gc_flush.sbid, MPAGE_NO_SBID) << "no victim kept";
        write(100, 2);   // its page waits on its list while the workers are held
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(qlm_atomic_read(&mpage_flush_worker(d())->is_sleeping), 1);
        EXPECT_TRUE(dirty(radix_page(100)));
        mpage_chg_cap_gc_resume(d());
        EXPECT_EQ(mpage_force_gc_wakeup_and_sleep(d()), NO_ERROR);
        ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
        ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
        EXPECT_FALSE(radix_page(100)->header.is_dirty);
    }
    check_band();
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

// The diagnostic print of a system block's units: every written unit (twice
// the append point) once, the ones not valid and the valid ones as asked,
// then how many are not valid.
TEST_F(MpageGc, TheUnitPrintWalksEveryWrittenUnitOnce)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    for (xt_u64 lba = 0; lba < 2000; lba += 250) write(lba, 1);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    hold_workers(m(), d());
    unsigned long f = 0;
    const xt_u32 b = mim_peek_open_fifo(d(), MIM_SYS_STREAM, &f);
    const xt_u32 units = 2 * (xt_u32)qlm_atomic_read(&t()->param_nps[b].append_point);
    ASSERT_GT(units, 0u);
    qlm_os_console_capture(true);
    struct mode {
        xt_u32 arg;
        bool invalid_lines, valid_lines;
    };
    for (const mode &md : {mode{0, true, false}, mode{1, false, true}, mode{2, true, true}}) {
        SCOPED_TRACE("valid1_invalid0 " + std::to_string(md.arg));
        (void)qlm_os_console_take();
        const xt_u32 invalid = mpage_print_2k_status(d(), b, md.arg);
        const std::string log = qlm_os_console_take();
        const std::string sb = " sbid " + std::to_string(b) + ", offset ";
        size_t nv = 0, ni = 0;
        for (size_t at = log.find("valid" + sb); at != std::string::npos; at = log.find("valid" + sb, at + 1))
            (at >= 2 && log.compare(at - 2, 2, "in") == 0 ? ni : nv)++;
        EXPECT_EQ(ni, md.invalid_lines ? invalid : 0u);
        EXPECT_EQ(nv, md.valid_lines ? units - invalid : 0u);
        EXPECT_GT(units - invalid, 0u) << "the flushed map pages are valid units";
        char total[32];
        std::snprintf(total, sizeof total, "total invalid %x\n", invalid);
        EXPECT_NE(log.find(total), std::string::npos);
    }
    qlm_os_console_capture(false);
    release_workers(m(), d());
    finish();
}

// Waits until `cond` holds, at most `secs` seconds.
bool wait_until(const std::function<bool()> &cond, int secs = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

xt_u32 flush_passes(mpage_mgr_t *m) { return __atomic_load_n(&m->flush_count, __ATOMIC_RELAXED); }
xt_u64 throttle_wakeups(qlm_mul_drv *d) { return __atomic_load_n(&d->g_blk_ftl_throttle->wakeups, __ATOMIC_SEQ_CST); }

// A block handed back while its flush list still holds pages loses its
// opening number with its record. The list keeps its place in the flush
// order: a GC victim waiting for it (as the GC's deallocation waits, its
// lists noted first) sees it written, and the flush worker, once it has
// nothing it can take, sleeps (a pass about once a throttle tick at most,
// where it used to start its pass again at once for ever), and the stop
// ends with every map page written.
TEST_F(MpageGc, AListWhoseBlockWasHandedBackIsWrittenAndTheWorkerSleeps)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_span(0, 2000, 1);
    ASSERT_NO_FATAL_FAILURE(flush_map());
    hold_workers(m(), d());
    if (HasFatalFailure()) return;
    write_span(3000, 500, 2);   // pages on the hot block's list
    qlm_mpage *p = radix_page(3000);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->header.is_dirty);
    ASSERT_LT(p->header.index, d()->max_mpage_seq_gap);
    const xt_u32 b = m()->flush[p->header.index].sbid;
    const xt_u32 seq = t()->ps.param[b].open_sequence_number;
    ASSERT_NE(seq, 0u);
    gc_fls_mark marks[GC_FLS_MARKS];
    xt_u32 waiting = mpage_note_lists(d(), marks);
    ASSERT_GT(waiting, 0u);
    // The hand-back as the block manager does it: the hook for the block's
    // list, then the record's number cleared.
    mpage_fls_list_lower_seq(d(), b, seq);
    __atomic_store_n(&t()->ps.param[b].open_sequence_number, 0u, __ATOMIC_RELAXED);
    release_workers(m(), d());
    EXPECT_TRUE(wait_until([&] { return (waiting = mpage_lists_left(d(), marks, waiting)) == 0; }, 20))
        << "the victim still waits for " << waiting << " lists";
    EXPECT_FALSE(dirty(p));
    // Idle: nothing on the lists, no map-page write in flight.
    ASSERT_TRUE(wait_until([&] {
        unsigned long f = 0;
        bool empty = true;
        linux_spin_lock_irqsave(&m()->ll_lock, &f);
        for (xt_u32 i = 0; i < d()->max_mpage_seq_gap; i++) empty = empty && qlm_list_empty(&m()->flush[i].llh);
        linux_spin_unlock_irqrestore(&m()->ll_lock, f);
        return empty && qlm_atomic_read(&m()->tot_pend_wr) == 0;
    }));
    const xt_u32 p0 = flush_passes(m());
    const xt_u64 w0 = throttle_wakeups(d());
    ASSERT_TRUE(wait_until([&] { return throttle_wakeups(d()) >= w0 + 3; }));
    const xt_u32 passes = flush_passes(m()) - p0;
    const xt_u64 ticks = throttle_wakeups(d()) - w0;
    EXPECT_LE(passes, ticks + 8) << "flush passes over " << ticks << " throttle wake-ups of an idle drive";
    // The block is the host's open one in this rig: it takes its number back.
    __atomic_store_n(&t()->ps.param[b].open_sequence_number, seq, __ATOMIC_RELAXED);
    check_band();
    check_data();
    finish();
}

// A GC write into a cold block older than the host's open one takes a map
// page off the host block's list onto the cold block's (it is written
// before the cold block's cover range moves on). The host block's list
// counts the page taken as it leaves: the list does not look as if it
// still held a page to take (the worker, woken on that, would find none and
// start again at once), and counts it done once it is written.
TEST_F(MpageGc, APageMovedToAnOlderBlocksListCountsAsTakenOnTheListItLeft)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_span(0, 2000, 1);
    ASSERT_NO_FATAL_FAILURE(flush_map());
    hold_workers(m(), d());
    if (HasFatalFailure()) return;
    write(760, 2);
    qlm_mpage *p = radix_page(760);
    ASSERT_NE(p, nullptr);
    const xt_u32 idx = p->header.index;
    ASSERT_LT(idx, d()->max_mpage_seq_gap);
    mpage_ll_t *host = &m()->flush[idx];
    const xt_u32 hb = host->sbid, hseq = t()->ps.param[hb].open_sequence_number;
    ASSERT_NE(hseq, 0u);
    auto untaken = [&] { return qlm_atomic64_read(&host->total_add) - qlm_atomic64_read(&host->total_pending); };
    auto linked = [&] {
        xt_64 n = 0;
        for (qlm_list_head *e = host->llh.next; e != &host->llh; e = e->next) n++;
        return n;
    };
    // A free block stands for GC's cold block, opened before the host's.
    xt_u32 cold = 0;
    for (xt_u32 b = mim_mem_id_count(d()) - 1; b > 1 && !cold; b--) {
        const mim_param_t q = mim_param_get(d(), b);
        if (b != hb && q.state == MIM_INVALID_MEM_ID && q.stream != MIM_SYS_STREAM &&
            !t()->ps.param[b].open_sequence_number)
            cold = b;
    }
    ASSERT_NE(cold, 0u);
    mim_set_mem_id_stream(d(), cold, MIM_COLD_STREAM_START, MIM_OPEN_COLD_MEM_ID);
    __atomic_store_n(&t()->ps.param[cold].open_sequence_number, hseq, __ATOMIC_RELAXED);
    // GC's map update of LBA 760 into the cold block, under the page's zone
    // lock as the map takes it.
    unsigned long zf = 0;
    (void)map_radix_zone_lock(d(), 0, ZONE_LOCK, &zf, nullptr);
    const int rc = mpage_mark_dirty(d(), p, cold, nullptr);
    const xt_u32 moved_to = p->header.index;
    (void)map_radix_zone_lock(d(), 0, ZONE_UNLOCK, &zf, nullptr);
    EXPECT_EQ(rc, MPAGE_NEED_FORCED_FLUSH);
    ASSERT_NE(moved_to, idx) << "the page went to the cold block's list";
    EXPECT_EQ(untaken(), linked()) << "the page counts as taken on the list it left";
    release_workers(m(), d());
    ASSERT_NO_FATAL_FAILURE(flush_map());
    EXPECT_FALSE(dirty(p));
    EXPECT_EQ(untaken(), linked());
    EXPECT_EQ(qlm_atomic64_read(&host->total_done), qlm_atomic64_read(&host->total_add)) << "and done once written";
    // The cold block goes back as the block manager hands a block back.
    hold_workers(m(), d());
    if (HasFatalFailure()) return;
    mpage_fls_list_lower_seq(d(), cold, hseq);
    __atomic_store_n(&t()->ps.param[cold].open_sequence_number, 0u, __ATOMIC_RELAXED);
    mim_set_mem_id_stream(d(), cold, MIM_HOT_STREAM0, MIM_INVALID_MEM_ID);
    release_workers(m(), d());
    check_band();
    check_data();
    finish();
}

}  // namespace
