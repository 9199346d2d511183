// Map-page persistence on a simulated drive taking host writes through the
// driver's bio entry: the manager's parameters, the flush lists the changed
// pages gather on, their write to the system band in stamped slots with the
// summary entries of every unit, the orderly stop that leaves no page dirty,
// and a system write the drive fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "blk_ftl_throttle.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_test.h"
#include "drive_service.h"
#include "gc.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_fls.h"
#include "mpage_gc.h"
#include "mpage_flush.h"
#include "mpage_pad.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "qlm_assert.h"
#include "os/os_control.h"
#include "platform/drive_process.h"
#include "simdrive/sim_cmd_inject.h"

namespace {

constexpr xt_u64 kLbas = 20480;

TEST(MpageParams, NormalAndFastCycle)
{
    struct Row {
        xt_u8 bu, trig, lists, stop, gap;
    };
    for (const Row &r : {Row{16, 17, 37, 35, 36}, Row{8, 9, 21, 19, 20}}) {
        const mpage_params p = mpage_params_of(r.bu);
        EXPECT_EQ(p.block_unit, r.bu);
        EXPECT_EQ(p.mpage_flush_trigger, r.trig);
        EXPECT_EQ(p.mpage_gc_on_flush_trigger, r.trig);
        EXPECT_EQ(p.max_mpage_seq_gap, r.lists);
        EXPECT_EQ(p.mpage_stop_throt, r.stop);
        EXPECT_EQ(p.max_seq_gap, r.gap);
    }
    qlm_mul_drv d{};
    d.gmap.lba_per_drive = 1000;
    for (xt_u64 cap : {1ull, 999ull, 1000ull, 2000ull, 255000ull}) EXPECT_EQ(cal_block_unit(&d, cap), 16) << cap;
    EXPECT_EQ(cal_block_unit(&d, 0), 0);
    d.fast_cycle_mode = 1;
    EXPECT_EQ(cal_block_unit(&d, 2000), 8);
    EXPECT_EQ(mpage_pg_in_workers(2), 2u);
    EXPECT_EQ(mpage_pg_in_workers(8), 4u);
    EXPECT_EQ(mpage_pg_in_workers(40), 16u);
}

TEST(MpageRecords, SummaryLayout)
{
    qlm_mpage_sumry_t s{};
    s.hdr.magic_header = SUMRY_HEADER_MAGIC;
    s.hdr.sumry_num = 0x3FFF;
    s.hdr.sbid = 0x3FF;
    s.hdr.offset = 0x3FFFFFFF;
    xt_u64 w0 = 0;
    memcpy(&w0, &s, 8);
    EXPECT_EQ(w0 & 0xFFFFFFFFFFull, SUMRY_HEADER_MAGIC);
    EXPECT_EQ((w0 >> 40) & 0x3FFF, 0x3FFFu);
    EXPECT_EQ(w0 >> 54, 0x3FFu);
    xt_u32 w3 = 0;
    memcpy(&w3, reinterpret_cast<xt_u8 *>(&s) + 12, 4);
    EXPECT_EQ(w3 >> 2, 0x3FFFFFFFu);
    m_pg_sumry e{};
    e.type = FLX_MPAGE;
    e.zone_index = 0xABCDE;
    e.LBA_start = 0x123456;
    e.size = 249;
    EXPECT_EQ(e.data, 9ull | (0xABCDEull << 4) | (0x123456ull << 24) | (249ull << 48));
    // Slots 125, 251, 377 hold summaries; unit i of section n is 252n + i.
    EXPECT_TRUE(sys_is_sumry_slot(125));
    EXPECT_TRUE(sys_is_sumry_slot(251));
    EXPECT_FALSE(sys_is_sumry_slot(126));
    EXPECT_EQ(sys_sumry_unit(2, 7), 511u);
}

// Pages per credit of the list the flush worker writes: the backlog of it
// and of the lists after it in flush order, spread over the credits; the
// data GC's victims waiting for deallocation raise it (two: by 100, more:
// to the ceiling of 150), and slots taken beyond a block unit multiply it.
TEST(MpageRegion, BacklogsAndTheGcDeallocationsSetPagesPerCredit)
{
    qlm_mul_drv d{};
    d.max_mpage_seq_gap = 37;
    std::unique_ptr<mpage_mgr_t> m(new mpage_mgr_t());
    std::vector<mpage_ll_t> lists(37);
    m->flush = lists.data();
    m->block_unit = 16;
    m->tot_region = 1;
    gc_t gc{};
    d.gc = &gc;
    d.mpage_mgr = m.get();
    for (xt_u32 i = 0; i < 16; i++) {
        lists[i].sbid = 10 + i;
        lists[i].open_sequence_number = 100 + i;  // sealed, oldest first
    }
    struct Row {
        xt_u32 follower_pages, backlog, before, pend, want, follower_want;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 15, 15},       {0, 1, 0, 0, 15, 15},       {0, 2, 0, 0, 115, 15},
        {0, 2, 60, 0, 150, 15},     {0, 3, 0, 0, 150, 15},      {0, 0, 400, 0, 150, 15},
        {60, 0, 0, 0, 76, 76},      {60, 2, 0, 0, 150, 76},     {0, 3, 0, 17, 180, 15},
        {0, 0, 0, 32, 75, 15},
    };
    for (const Row &r : rows) {
        for (xt_u32 i = 1; i < 16; i++) qlm_atomic64_set(&lists[i].total_add, r.follower_pages);
        lists[0].ll_region = r.before;
        gc.deallocate_pending_cnt = r.backlog;
        qlm_atomic_set(&m->tot_pend_sbid, (xt_32)r.pend);
        mpage_set_ll_region(&d, &lists[0]);
        EXPECT_EQ(lists[0].ll_region, r.want) << r.follower_pages << " " << r.backlog << " " << r.before << " " << r.pend;
        EXPECT_EQ(lists[1].ll_region, r.follower_want) << r.follower_pages;
    }
    // Fewer sealed blocks than a block unit: 60.
    lists[15].sbid = 0;
    mpage_set_ll_region(&d, &lists[0]);
    EXPECT_EQ(lists[0].ll_region, 60u);
}

class MpageDrive : public DriveProcess {
protected:
    qlm_mul_drv *d() { return hd_->blk_ftl; }
    void start_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        d()->mpage_persist = 1;
        ASSERT_EQ(qlmv_blk_io_start(hd(), lbas_), NO_ERROR);
        ASSERT_NE(d()->mpage_mgr, nullptr);
    }
    void write_random(int n, xt_u32 seed)
    {
        std::mt19937_64 g(seed);
        std::vector<xt_u8> b(4096);
        for (int i = 0; i < n; i++) {
            for (size_t k = 0; k < b.size(); k += 8) {
                const xt_u64 v = g();
                memcpy(&b[k], &v, 8);
            }
            const xt_u64 lba = g() % lbas_;
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, 4096, b.data()), 0);
        }
    }
    // Every map page of the (radix) map; the pages no write made yet are
    // made here.
    std::vector<qlm_mpage *> pages()
    {
        std::vector<qlm_mpage *> out;
        const xt_u32 per_zone = (d()->l2pmap_ctx->lba_per_zone + L2P_RADIX_ENTRIES - 1) / L2P_RADIX_ENTRIES;
        for (xt_u32 z = 0; z < d()->l2pmap_ctx->valid_zone_num; z++) {
            qlm_mpage **leaf = _get_rtree_root(d(), z);
            for (xt_u32 s = 0; s < ROUT_SLOTS - 6; s++) {
                if (s < per_zone && leaf[s] == reinterpret_cast<qlm_mpage *>(~uintptr_t(0))) {
                    qlm_mpage *p = qlm_mpage_alloc(d(), z, s * L2P_RADIX_ENTRIES, nullptr);
                    unsigned long f = 0;
                    (void)map_radix_zone_lock(d(), z, ZONE_LOCK, &f, nullptr);
                    if (leaf[s] == reinterpret_cast<qlm_mpage *>(~uintptr_t(0))) leaf[s] = p;
                    else p = nullptr;
                    (void)map_radix_zone_lock(d(), z, ZONE_UNLOCK, &f, nullptr);
                    if (!p) continue;
                }
                const uintptr_t v = reinterpret_cast<uintptr_t>(leaf[s]);
                if (v >= 4096 && !(v & 1) && v != ~(uintptr_t)0) out.push_back(leaf[s]);
            }
        }
        return out;
    }
    xt_u64 added()
    {
        xt_u64 n = 0;
        for (xt_u32 i = 0; i < d()->max_mpage_seq_gap; i++) n += qlm_atomic64_read(&d()->mpage_mgr->flush[i].total_add);
        return n;
    }
    void finish()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
    }
    // One 4 KiB slot of the system band read back raw through the system
    // stream's read queue.
    std::vector<xt_u8> read_slot(xt_u32 block, xt_u32 slot)
    {
        std::vector<xt_u8> page(SYS_SLOT_BYTES, 0xEE);
        void *p = page.data();
        qlmv_drive *drv = qlmv_drive_at(kIdx);
        void *tok = qlmv_token_create(drv, &p, 1);
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            int calls = 0;
            qlmError st = NO_ERROR;
            static qlmError cb(qlmError s, void *c, xt_u32)
            {
                auto *r = static_cast<Done *>(c);
                std::lock_guard<std::mutex> g(r->m);
                r->calls++;
                r->st = s;
                r->cv.notify_all();
                return NO_ERROR;
            }
        } done;
        mentry e{};
        e.pba = rvn_get_sys_pba(kIdx, block, slot) & PBA_NONE;
        e.comp_len = 255;
        blk_ftl_io_ctx *io = make_general_sys_read_cntx(d(), tok, Done::cb, &done, e.data);
        EXPECT_NE(io, nullptr);
        qlmError st = ERROR_WS_IS_FULL;
        for (int i = 0; io && i < 10000 && st != NO_ERROR && st != ERROR_ASSERT; i++) {
            st = rvn_submit_read(io);
            if (st != NO_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(st, NO_ERROR);
        {
            std::unique_lock<std::mutex> g(done.m);
            EXPECT_TRUE(done.cv.wait_for(g, std::chrono::seconds(30), [&] { return done.calls > 0; }));
            EXPECT_EQ(done.st, NO_ERROR);
        }
        qlm_mfree(io);
        (void)qlmv_token_free(drv, tok);
        return page;
    }
    void fill_system_block_and_go_on();
    xt_u64 lbas_ = kLbas;
};

xt_u64 tag_of(const xt_u8 *half)
{
    xt_u64 w = 0;
    memcpy(&w, half, 8);
    return w & 0xFFFFFFFFFFull;
}

// Host writes gather their changed pages on the list of the block written;
// the orderly stop writes every list out into stamped slots of the system
// band, leaves no page dirty, and the open summary holds one entry per unit,
// each naming the page stamped with that unit.
TEST_F(MpageDrive, HostWritesReachTheSystemBandWithTheirSummaryEntries)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(300, 1);
    mpage_mgr_t *m = d()->mpage_mgr;
    EXPECT_GE(qlm_atomic_read(&m->tot_pend_sbid), 1);
    EXPECT_GT(added(), 0u);
    xt_u32 dirty = 0;
    for (qlm_mpage *p : pages()) dirty += p->header.is_dirty;
    EXPECT_GT(dirty, 0u);

    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    EXPECT_EQ(mpage_count_dirty(d()), 0u);
    EXPECT_EQ(qlm_atomic_read(&m->tot_pend_sbid), 0);
    EXPECT_EQ(qlm_atomic_read(&m->tot_pend_wr), 0);
    // Every page written has a slot of the open system block; the summary
    // entry of its unit names it. The stop closed the section the pages
    // went to (its summary is on media) and padded the block on.
    const xt_u32 b = sys_open_block(d());
    ASSERT_NE(b, SYS_NO_BLOCK);
    EXPECT_EQ(d()->gpmem_id->ps.param[b].stream, MIM_SYS_STREAM);
    sys_stream_ctx_t *s = d()->sys_stream;
    const xt_u32 entries = (xt_u32)qlm_atomic_read(&s->sumry_entries);
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].append_point);
    EXPECT_EQ(entries, 2 * (ap % SUMRY_SECTION_SLOTS));
    auto summary_of = [&](xt_u32 n) {
        qlm_mpage_sumry_t sum{};
        const xt_u32 slot = SUMRY_SECTION_SLOTS * n + SUMRY_DATA_SLOTS;
        if (slot < ap) {
            const std::vector<xt_u8> raw = read_slot(b, slot);
            memcpy(&sum, raw.data(), sizeof sum);
            EXPECT_EQ(sum.hdr.magic_header, SUMRY_HEADER_MAGIC);
        } else {
            memcpy(&sum, s->orgnl_sumry_buff, sizeof sum);
        }
        return sum;
    };
    EXPECT_EQ(summary_of(0).entry[0].type, PAD) << "the dummy page that opened the block";
    xt_u32 written = 0;
    for (qlm_mpage *p : pages()) {
        if (p->header.sbid == 0x3FFF) continue;
        written++;
        EXPECT_EQ(p->header.sbid, b);
        const xt_u32 unit = p->header.offset;
        ASSERT_LT(unit, 2 * ap);
        EXPECT_FALSE(sys_is_sumry_slot(unit / 2));
        const xt_u32 n = unit / 2 / SUMRY_SECTION_SLOTS;
        const m_pg_sumry e = summary_of(n).entry[unit - 2 * SUMRY_SECTION_SLOTS * n];
        EXPECT_EQ(e.type, RDX_MPAGE);
        EXPECT_EQ(e.zone_index, p->header.zone_index);
        EXPECT_EQ(e.LBA_start, p->header.LBA_start);
        EXPECT_EQ(e.size, (p->header.LBA_end - p->header.LBA_start) % 2048);
        // The written location is the page's own.
        mentry od{};
        od.data = p->tail.od_pba[1];
        EXPECT_EQ(od.pba, rvn_get_sys_pba(kIdx, b, unit / 2) & PBA_NONE);
        EXPECT_EQ(od.ep_idx, unit & 1);
    }
    EXPECT_EQ(written, dirty);
    finish();
}

// A map-page write the drive fails is not taken as durable: its pages stay
// dirty on their list with their previous location and are written again.
TEST_F(MpageDrive, FailedSystemWriteIsWrittenAgain)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(100, 2);
    // The dummy page that opens the block, then the first map-page unit,
    // are placed but reported failed.
    simdrive_inject_write_failures(qlmv_test_card(qlmv_drive_at(kIdx)), RVN_SYS_STREAM, 2);
    (void)qlm_os_console_take();
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("mpage_flush_cb status 141"), std::string::npos) << log;
    EXPECT_EQ(mpage_count_dirty(d()), 0u);
    const xt_u32 b = sys_open_block(d());
    ASSERT_NE(b, SYS_NO_BLOCK);
    // Units 0-1 (dummy) and 2-3 (failed) hold no page any more.
    for (qlm_mpage *p : pages()) {
        if (p->header.sbid == 0x3FFF) continue;
        EXPECT_GE(p->header.offset, 4u);
    }
    finish();
}

}  // namespace


// The system band read back raw: every data slot holds what its summary
// entries say (a map page's zone and range, or padding), stamped with its
// own unit and block; the summary page sits in slot 125 and describes units
// 0 to 249; the section still open matches the summary buffer.
TEST_F(MpageDrive, SystemBandReadBackRawMatchesEverySummaryEntry)
{
    lbas_ = 4 * kLbas;   // over 250 map pages: more than one section
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(3000, 5);
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    const xt_u32 b = sys_open_block(d());
    ASSERT_NE(b, SYS_NO_BLOCK);
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].append_point);
    ASSERT_GT(ap, SUMRY_SECTION_SLOTS) << "at least one summary page";
    std::vector<std::vector<xt_u8>> slots;
    for (xt_u32 k = 0; k < ap; k++) slots.push_back(read_slot(b, k));
    xt_u32 pages_seen = 0;
    for (xt_u32 n = 0; n <= (ap - 1) / SUMRY_SECTION_SLOTS; n++) {
        const xt_u32 sum_slot = SUMRY_SECTION_SLOTS * n + SUMRY_DATA_SLOTS;
        const bool closed = sum_slot < ap;
        qlm_mpage_sumry_t sum{};
        if (closed) {
            memcpy(&sum, slots[sum_slot].data(), sizeof sum);
            EXPECT_EQ(sum.hdr.magic_header, SUMRY_HEADER_MAGIC) << "slot " << sum_slot;
            EXPECT_EQ(sum.hdr.sumry_num, n);
            EXPECT_EQ(sum.hdr.sbid, b & 0x3FF);
            EXPECT_EQ(sum.hdr.offset, sum_slot);
            EXPECT_EQ(sum.hdr.sequence_number, d()->gpmem_id->ps.param[b].open_sequence_number);
        } else {
            memcpy(&sum, d()->sys_stream->orgnl_sumry_buff, sizeof sum);
        }
        const xt_u32 last = closed ? SUMRY_DATA_SLOTS : ap - SUMRY_SECTION_SLOTS * n;
        for (xt_u32 k = 0; k < last; k++) {
            const xt_u32 slot = SUMRY_SECTION_SLOTS * n + k;
            for (xt_u32 h = 0; h < 2; h++) {
                const xt_u8 *half = slots[slot].data() + h * SYS_UNIT_BYTES;
                const m_pg_sumry &e = sum.entry[2 * k + h];
                const xt_u32 unit = 2 * slot + h;
                if (tag_of(half) == MPAGE_HEADER_MAGIC) {
                    mpage_header hdr;
                    memcpy(&hdr, half, sizeof hdr);
                    EXPECT_EQ(e.type, RDX_MPAGE) << "unit " << unit;
                    EXPECT_EQ(e.zone_index, hdr.zone_index) << "unit " << unit;
                    EXPECT_EQ(e.LBA_start, hdr.LBA_start) << "unit " << unit;
                    EXPECT_EQ(e.size, (hdr.LBA_end - hdr.LBA_start) % 2048) << "unit " << unit;
                    EXPECT_EQ(hdr.sbid, b);
                    EXPECT_EQ(hdr.offset, unit);
                    EXPECT_EQ(hdr.sumry_num, n);
                    pages_seen++;
                } else {
                    EXPECT_EQ(tag_of(half), PAD_HEADER_MAGIC) << "unit " << unit;
                    EXPECT_EQ(e.type, PAD) << "unit " << unit;
                }
            }
        }
        for (xt_u32 i = 2 * last; closed && i < SUMRY_ENTRIES; i++) EXPECT_EQ(sum.entry[i].type, 0u);
    }
    EXPECT_GT(pages_seen, 2 * SUMRY_DATA_SLOTS - 10);
    finish();
}

// Credits: user writes earn one a committed page while enough lists wait
// (none without that pressure), and the flush worker spends one every
// ll_region pages of the list it writes, oldest block first.
TEST_F(MpageDrive, UserWritesEarnCreditsThatFlushesSpend)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    mpage_mgr_t *m = d()->mpage_mgr;
    mim_mem_id_t *t = d()->gpmem_id;
    auto pba_at = [&](xt_u32 blk, xt_u32 page) {
        const xt_u64 p = combine_pba(kIdx, 0, 0, 0, 0, blk, page, 0);
        EXPECT_EQ(rvn_pba2sbid(kIdx, p), blk);
        EXPECT_EQ(blk_get_rvn_page(kIdx, p), page);
        return p;
    };
    // Without pressure: nothing earned, the committed count follows.
    mpage_upd_fls_credit(d(), pba_at(40, 5));
    EXPECT_EQ(qlm_atomic_read(&m->fls_credit), 0);
    EXPECT_EQ(qlm_atomic_read(&t->param_nps[40].commited_wr_count), 5);

    // Twenty blocks' lists: 70 pages on the oldest, one on each other.
    std::vector<qlm_mpage *> ps = pages();
    ASSERT_GE(ps.size(), 89u);
    constexpr xt_u32 kFirst = 10, kBlocks = 20, kOldest = 70;
    for (xt_u32 i = 0; i < kBlocks; i++) t->ps.param[kFirst + i].open_sequence_number = 1000 + i;
    for (xt_u32 i = 0; i < kOldest + kBlocks - 1; i++) {
        qlm_mpage *p = ps[i];
        const xt_u32 sb = i < kOldest ? kFirst : kFirst + (i - kOldest) + 1;
        unsigned long f = 0;
        (void)map_radix_zone_lock(d(), p->header.zone_index, ZONE_LOCK, &f, nullptr);
        xt_u64 lf = f;
        EXPECT_EQ(mpage_mark_dirty(d(), p, sb, &lf), NO_ERROR);
        (void)map_radix_zone_lock(d(), p->header.zone_index, ZONE_UNLOCK, &f, nullptr);
    }
    EXPECT_EQ(qlm_atomic_read(&m->tot_pend_sbid), (xt_32)kBlocks);
    EXPECT_EQ(m->flush[0].sbid, kFirst) << "the first block takes the lowest slot";
    EXPECT_EQ(qlm_atomic64_read(&m->flush[0].total_add), (xt_64)kOldest);
    EXPECT_EQ(qlm_atomic_read(&m->fls_credit), 0) << "no credit: the lists wait";
    EXPECT_EQ(qlm_atomic64_read(&m->flush[0].total_pending), 0);

    // A user block advancing from committed page 40 to 47 under pressure
    // earns 7; a write behind the append point earns nothing.
    qlm_atomic_set(&t->param_nps[41].append_point, 40);
    qlm_atomic_set(&t->param_nps[41].commited_wr_count, 40);
    mpage_upd_fls_credit(d(), pba_at(41, 39));
    EXPECT_EQ(qlm_atomic_read(&m->fls_credit), 0);
    mpage_upd_fls_credit(d(), pba_at(41, 47));
    EXPECT_EQ(qlm_atomic_read(&t->param_nps[41].commited_wr_count), 47);
    EXPECT_EQ(qlm_atomic_read(&m->tot_crd_add), 7);

    // The flush worker writes every list, oldest first, paying one credit
    // for the first 60 pages of the oldest list.
    const auto t0 = std::chrono::steady_clock::now();
    auto all_done = [&] {
        for (xt_u32 i = 0; i < kBlocks; i++)
            if (qlm_atomic64_read(&m->flush[i].total_done) != qlm_atomic64_read(&m->flush[i].total_add)) return false;
        return true;
    };
    while (!all_done() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(all_done());
    EXPECT_EQ(m->flush[0].ll_region, 60u);
    EXPECT_EQ(qlm_atomic_read(&m->tot_crd_done), 1);
    EXPECT_EQ(qlm_atomic_read(&m->fls_credit), 6);
    const xt_u32 b = sys_open_block(d());
    for (xt_u32 i = 0; i < kOldest + kBlocks - 1; i++) {
        EXPECT_FALSE(ps[i]->header.is_dirty);
        EXPECT_EQ(ps[i]->header.sbid, b);
    }
    // The oldest block's pages were written first.
    for (xt_u32 i = 0; i < kOldest; i++) EXPECT_LT(ps[i]->header.offset, 2 * (kOldest / 2 + 1) + 2) << i;
    finish();
}

// The completion of an older write of a page written again since (both
// in flight at once) leaves the page's newer stamp alone and records no
// location: only the newest write's completion says where the page is.
TEST_F(MpageDrive, OlderWriteCompletionRecordsNoLocation)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(50, 21);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    qlm_mpage *p = nullptr;
    for (qlm_mpage *q : pages())
        if (q->header.sbid != 0x3FFF && q->header.offset / 2 > 2 && mpage_evictable(d(), q)) p = q;
    ASSERT_NE(p, nullptr);
    const xt_u32 b = p->header.sbid, off = p->header.offset;
    const xt_u64 at = p->tail.od_pba[1];
    xt_u32 older = off / 2 - 1;
    while (sys_is_sumry_slot(older)) older--;
    auto *c = static_cast<m_pg_flush_cb_cntx *>(qlm_malloc(sizeof(m_pg_flush_cb_cntx)));
    c->drive = d();
    c->buff = qlm_valloc(SYS_SLOT_BYTES);
    c->map_entry = rvn_get_sys_pba(kIdx, b, older) & PBA_NONE;
    c->pmpage[0] = p;
    c->new_sbid[0] = c->new_sbid[1] = b;
    c->new_offset[0] = 2 * older;
    c->new_offset[1] = 2 * older + 1;
    c->size = 1;
    c->flush_type = MPAGE_FLUSH;
    c->pflush = nullptr;
    c->update_ctx = nullptr;
    mpage_inc_pend_wr(d(), MPAGE_FLUSH);
    // Listed on the stream as every write the drive takes (its completion
    // takes it off; a frozen drive's stop would take it back).
    sys_write_owed(d(), &c->owed, [](qlm_mul_drv *, blk_ftl_owed_cmd *o) {
        auto *w = qlm_list_entry(o, m_pg_flush_cb_cntx, owed);
        qlm_vfree(w->buff);
        qlm_mfree(w);
    });
    EXPECT_EQ(mpage_flush_cb(NO_ERROR, c, 0), NO_ERROR);
    EXPECT_EQ(p->header.sbid, b);
    EXPECT_EQ(p->header.offset, off);
    EXPECT_EQ(p->tail.od_pba[1], at);
    EXPECT_TRUE(mpage_evictable(d(), p));
    EXPECT_FALSE(qlm_drive_frozen(d()));
    finish();
}

// A drive that freezes while its map pages wait: the workers park and end,
// the stop sequence frees the manager only once they have, and nothing of
// it is touched afterwards.
TEST_F(MpageDrive, FrozenDriveStopsItsWorkersBeforeTheManagerIsFreed)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(100, 6);
    ASSERT_GT(qlm_atomic_read(&d()->mpage_mgr->tot_pend_sbid), 0);
    EXPECT_EQ(qlm_blk_assert(d(), 0), ERROR_ASSERT);
    ASSERT_TRUE(qlm_drive_frozen(d()));
    EXPECT_EQ(mpage_stop(d()), NO_ERROR) << "a frozen drive's stop writes nothing";
    qlmv_blk_ftl_stop(hd());
    EXPECT_EQ(hd()->blk_ftl, nullptr);
    stop_process();
}

// Resizing the flush lists: a shrink while pages wait is refused and changes
// nothing; fewer lists (fast-cycle parameters) take the waiting lists
// compacted, with their pages; the lists written afterwards leave nothing
// dirty.
TEST_F(MpageDrive, ResizeMovesWaitingListsOrRefusesAShrink)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    mpage_mgr_t *m = d()->mpage_mgr;
    std::vector<qlm_mpage *> ps = pages();
    ASSERT_GE(ps.size(), 6u);
    // Lists of blocks 10, 11 and 12 in slots 0, 1 and 2.
    std::vector<xt_u32> sb = {10, 11, 12, 12, 10, 10};
    for (size_t i = 0; i < sb.size(); i++) {
        unsigned long f = 0;
        (void)map_radix_zone_lock(d(), ps[i]->header.zone_index, ZONE_LOCK, &f, nullptr);
        xt_u64 lf = f;
        EXPECT_EQ(mpage_mark_dirty(d(), ps[i], sb[i], &lf), NO_ERROR);
        (void)map_radix_zone_lock(d(), ps[i]->header.zone_index, ZONE_UNLOCK, &f, nullptr);
    }
    ASSERT_EQ(m->flush[1].sbid, 11u);
    mpage_ll_t *before = m->flush;
    EXPECT_EQ(mpage_init_para_update(d(), kLbas, 1), ERROR_UNKNOWN);
    EXPECT_EQ(m->flush, before);
    EXPECT_EQ(d()->max_mpage_seq_gap, 37u);

    // Growing (the same count here) keeps every list at its index; the
    // fast-cycle parameters give 21 lists.
    EXPECT_EQ(mpage_init_para_update(d(), kLbas, 0), NO_ERROR);
    EXPECT_EQ(m->flush[2].sbid, 12u);
    // The throttle's tick reads the mode meanwhile: it is held across.
    blk_ftl_throttle_hold(d(), true);
    d()->fast_cycle_mode = 1;
    const qlmError rc = mpage_init_para_update(d(), kLbas, 0);
    d()->fast_cycle_mode = 0;
    blk_ftl_throttle_hold(d(), false);
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_EQ(d()->max_mpage_seq_gap, 21u);
    EXPECT_EQ(qlm_atomic_read(&m->mpg_fls_trig), 9);
    EXPECT_EQ(m->mpage_stop_throt, 19u);
    EXPECT_EQ(m->max_seq_gap, 20u);
    EXPECT_EQ(m->flush[0].sbid, 10u);
    EXPECT_EQ(qlm_atomic64_read(&m->flush[0].total_add), 3);
    xt_u32 on0 = 0;
    for (qlm_list_head *e = m->flush[0].llh.next; e != &m->flush[0].llh; e = e->next) on0++;
    EXPECT_EQ(on0, 3u);
    for (size_t i = 0; i < sb.size(); i++) {
        EXPECT_TRUE(ps[i]->header.is_dirty);
        EXPECT_EQ(m->flush[ps[i]->header.index].sbid, sb[i]);
    }
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    EXPECT_EQ(mpage_count_dirty(d()), 0u);
    finish();
}

// A forced flush of every waiting page while the drive runs: the lists of
// the blocks host writes changed are written out without credits, and the
// drive takes host writes again afterwards.
TEST_F(MpageDrive, ForcedFlushWritesEveryWaitingPageWhileRunning)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(200, 7);
    mpage_mgr_t *m = d()->mpage_mgr;
    ASSERT_GT(added(), 0u);
    EXPECT_EQ(qlm_atomic_read(&m->fls_credit), 0);
    EXPECT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&m->force_fls_ost), 0);
    EXPECT_EQ(mpage_count_dirty(d()), 0u);
    EXPECT_EQ(mpage_is_all_flush_done(d()), NO_ERROR);
    write_random(50, 8);
    EXPECT_GT(added(), 0u);
    finish();
}

// The debug commands' check of one page: on a drive whose map pages are all
// written, every resident page passes and each written page counts once in
// its system block's valid pages; a page whose unit the bitmap holds
// invalid, or whose recorded media copy names a user block, asserts the
// drive and names what is wrong.
TEST_F(MpageDrive, PageCheckCountsWrittenPagesAndFindsAPlantedInconsistency)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(200, 31);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    ASSERT_EQ(mpage_count_dirty(d()), 0u);
    for (xt_u32 b = 0; b < mim_mem_id_count(d()); b++) d()->gpmem_id->param_nps[b].total_valid_mpage = 0;
    std::vector<qlm_mpage *> written;
    for (qlm_mpage *p : pages()) {
        EXPECT_EQ(mpage_general_check(d(), p), NO_ERROR);
        if (p->header.sbid <= SYS_MAX_SBID) written.push_back(p);
    }
    ASSERT_FALSE(qlm_drive_frozen(d()));
    ASSERT_GT(written.size(), 1u);
    std::map<xt_u32, xt_u32> per_block;
    for (qlm_mpage *p : written) per_block[p->header.sbid]++;
    for (auto [b, n] : per_block) EXPECT_EQ(d()->gpmem_id->param_nps[b].total_valid_mpage, n) << "block " << b;

    mentry user{};
    sblock2rvn_pba(kIdx, get_open_sblock(d(), MIM_HOT_STREAM0), &user);
    struct row {
        const char *what, *said;
        std::function<void(qlm_mpage *)> plant, undo;
    };
    qlm_mpage *p = written[0];
    const xt_u64 od = p->tail.od_pba[1];
    const row rows[] = {
        {"its unit invalid in the bitmap", "mpage_general_check err stat 1 stream 6",
         [&](qlm_mpage *q) { (void)mpage_update_bit_in_bit_map(d(), q->header.sbid, q->header.offset, INVALID_BIT); },
         [&](qlm_mpage *q) { (void)mpage_update_bit_in_bit_map(d(), q->header.sbid, q->header.offset, VALID_BIT); }},
        {"its media copy in a user block", "not system blk", [&](qlm_mpage *q) { q->tail.od_pba[1] = user.data; },
         [&](qlm_mpage *q) { q->tail.od_pba[1] = od; }},
    };
    qlm_os_console_capture(true);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        r.plant(p);
        (void)qlm_os_console_take();
        EXPECT_EQ(mpage_general_check(d(), p), ERROR_ASSERT);
        const std::string log = qlm_os_console_take();
        EXPECT_NE(log.find(r.said), std::string::npos) << log.substr(0, 2000);
        r.undo(p);
    }
    qlm_os_console_capture(false);
    EXPECT_TRUE(qlm_drive_frozen(d()));
    EXPECT_EQ(mpage_stop(d()), NO_ERROR);
    qlmv_blk_ftl_stop(hd());
    stop_process();
}

// A drive whose map pages reached the system band closes in order and comes
// back running: the scan of the system stream's open block at the next start
// finds every slot up to the close written, with no data loss.
TEST_F(MpageDrive, OrderlyCloseWithMapPagesWrittenComesBackRunning)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(300, 9);
    finish();
    (void)qlm_os_console_take();
    ASSERT_EQ(start_process(), NO_ERROR);
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(log.find("should have data, but read erase page"), std::string::npos) << log;
    EXPECT_EQ(ccp_->is_gsd, 1);
    EXPECT_EQ(ccp_->blk_ctrl->block_manager.data_loss_flag, 0);
    EXPECT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
    start_io();
    write_random(100, 10);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR) << "the reopened block takes map pages";
    EXPECT_FALSE(qlm_drive_frozen(d()));
    finish();
}

// Map pages read back from their stamped locations: a page whose entries
// were lost from memory comes back bit for bit, from either half of its
// unit, synchronously or through the page-in queue; a location that holds
// another page, or an unwritten one, installs nothing and says so.
TEST_F(MpageDrive, MapPagesReadBackFromTheirStampedLocations)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(400, 11);
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    std::vector<qlm_mpage *> written;
    for (qlm_mpage *p : pages())
        if (p->header.sbid != 0x3FFF) written.push_back(p);
    ASSERT_GE(written.size(), 8u);
    bool halves[2] = {false, false};
    // What a page read back must bring: its range, its location and every
    // entry (the run-time flags are its own).
    auto same = [](const qlm_mpage *a, const qlm_mpage *b) {
        return memcmp(a, b, 16) == 0 && a->header.sbid == b->header.sbid && a->header.offset == b->header.offset &&
               a->header.sumry_num == b->header.sumry_num && memcmp(a->raw, b->raw, sizeof a->raw) == 0;
    };
    auto lose = [](qlm_mpage *p) {
        qlm_mpage copy;
        memcpy(&copy, p, sizeof copy);
        memset(p->map_entry, 0, sizeof p->map_entry);
        p->header.valid_mentry = 0;
        return copy;
    };
    for (size_t i = 0; i < 4; i++) {
        qlm_mpage *p = written[i];
        const mentry at = mpage_media_location(d(), p);
        ASSERT_NE(at.data, MENTRY_NONE);
        halves[at.ep_idx] = true;
        const qlm_mpage before = lose(p);
        ASSERT_EQ(mpage_read_page_sync(d(), at, p), NO_ERROR);
        EXPECT_TRUE(same(p, &before)) << i;
        EXPECT_EQ(p->tail.od_pba[1], at.data);
    }

    // The queue: every page comes back once the wait returns.
    std::vector<qlm_mpage> before;
    for (size_t i = 4; i < written.size(); i++) before.push_back(lose(written[i]));
    for (size_t i = 4; i < written.size(); i++) {
        halves[mpage_media_location(d(), written[i]).ep_idx] = true;
        ASSERT_EQ(page_in_mpage(d(), mpage_media_location(d(), written[i]), written[i]), NO_ERROR);
    }
    EXPECT_TRUE(halves[0] && halves[1]) << "pages from both halves of their units";
    EXPECT_EQ(mpage_wait_page_in_done(d()), NO_ERROR);
    for (size_t i = 4; i < written.size(); i++) {
        EXPECT_TRUE(same(written[i], &before[i - 4])) << i;
        EXPECT_EQ(written[i]->header.is_pg_in_pending, 0u);
    }

    // Another page's location, and a slot never written: nothing installed.
    qlm_mpage *p = written[0];
    const qlm_mpage keep = lose(p);
    qlm_mpage lost;
    memcpy(&lost, p, sizeof lost);
    EXPECT_EQ(mpage_read_page_sync(d(), mpage_media_location(d(), written[1]), p), ERROR_READ_ERROR);
    EXPECT_EQ(memcmp(p, &lost, sizeof lost), 0);
    const xt_u32 b = sys_open_block(d());
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].append_point);
    mentry unwritten{};
    unwritten.pba = rvn_get_sys_pba(kIdx, b, ap + 40) & PBA_NONE;
    EXPECT_EQ(mpage_read_page_sync(d(), unwritten, p), ERROR_READ_ERROR);
    EXPECT_EQ(page_in_mpage(d(), unwritten, p), NO_ERROR);
    EXPECT_EQ(mpage_wait_page_in_done(d()), ERROR_READ_ERROR) << "the start-up learns the page did not load";
    EXPECT_EQ(memcmp(p, &lost, sizeof lost), 0);
    EXPECT_FALSE(qlm_drive_frozen(d()));
    ASSERT_EQ(mpage_read_page_sync(d(), mpage_media_location(d(), p), p), NO_ERROR);
    EXPECT_TRUE(same(p, &keep));
    finish();
}

// A system block filled to its end (on a card with bad planes in its
// system blocks, and on a type-5 card, too): its last slot holds the "LASUM" summary,
// the map pages that follow go to the next block the drive opens, and the
// drive closes in order and comes back running.
void MpageDrive::fill_system_block_and_go_on()
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(50, 12);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    mpage_mgr_t *m = d()->mpage_mgr;
    const xt_u32 b = sys_open_block(d());
    ASSERT_NE(b, SYS_NO_BLOCK);
    const xt_u32 size = (xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].size);
    ASSERT_GT(size, 200u);
    // Padding up to a few slots before the end, then map pages over it.
    while ((xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].append_point) + 6 < size) {
        linux_mutex_lock(&m->fls_lock);
        ASSERT_EQ(flush_pad(d(), PAD_LOC_SUMRY), NO_ERROR);
        ASSERT_EQ(add_sumry_entry_4k(d(), PAD, nullptr, PAD, nullptr), NO_ERROR);
        linux_mutex_unlock(&m->fls_lock);
    }
    (void)qlm_os_console_take();
    write_random(300, 13);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    const std::string log = qlm_os_console_take();
    EXPECT_FALSE(qlm_drive_frozen(d())) << log;
    const xt_u32 nb = sys_open_block(d());
    ASSERT_NE(nb, SYS_NO_BLOCK);
    EXPECT_NE(nb, b) << "the next block took the writes";
    EXPECT_EQ(d()->gpmem_id->ps.param[b].state, MIM_SEALED_MEM_ID);
    const std::vector<xt_u8> last = read_slot(b, size - 1);
    EXPECT_EQ(tag_of(last.data()), LST_SUMRY_HEADER_MAGIC);
    xt_u32 in_new = 0;
    for (qlm_mpage *p : pages()) in_new += p->header.sbid == nb;
    EXPECT_GT(in_new, 0u);
    EXPECT_EQ(mpage_count_dirty(d()), 0u);
    finish();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(ccp_->blk_ctrl->block_manager.data_loss_flag, 0);
    EXPECT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
    start_io();
    write_random(100, 14);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    EXPECT_FALSE(qlm_drive_frozen(d()));
    finish();
}

// A system block reopened by the next run, at the append point the last
// one closed it with: its map pages go on in stamped slots up to and over
// the block's end without a refused write.
TEST_F(MpageDrive, SystemBlockEndReachedAfterARestart)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(50, 15);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    mpage_mgr_t *m = d()->mpage_mgr;
    const xt_u32 b = sys_open_block(d());
    ASSERT_NE(b, SYS_NO_BLOCK);
    const xt_u32 size = (xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].size);
    while ((xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].append_point) + 1200 < size) {
        linux_mutex_lock(&m->fls_lock);
        ASSERT_EQ(flush_pad(d(), PAD_LOC_SUMRY), NO_ERROR);
        ASSERT_EQ(add_sumry_entry_4k(d(), PAD, nullptr, PAD, nullptr), NO_ERROR);
        linux_mutex_unlock(&m->fls_lock);
    }
    finish();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(ccp_->blk_ctrl->block_manager.data_loss_flag, 0);
    start_io();
    write_random(50, 16);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    m = d()->mpage_mgr;
    ASSERT_EQ(sys_open_block(d()), b) << "the block of the last run is reopened";
    while ((xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].append_point) + 6 < size) {
        linux_mutex_lock(&m->fls_lock);
        ASSERT_EQ(flush_pad(d(), PAD_LOC_SUMRY), NO_ERROR);
        ASSERT_EQ(add_sumry_entry_4k(d(), PAD, nullptr, PAD, nullptr), NO_ERROR);
        linux_mutex_unlock(&m->fls_lock);
    }
    (void)qlm_os_console_take();
    write_random(300, 17);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    const std::string log = qlm_os_console_take();
    EXPECT_FALSE(qlm_drive_frozen(d())) << log;
    EXPECT_EQ(log.find("error status"), std::string::npos) << log;
    EXPECT_EQ(tag_of(read_slot(b, size - 1).data()), LST_SUMRY_HEADER_MAGIC) << "the block's end was reached";
    EXPECT_NE(sys_open_block(d()), b);
    finish();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(ccp_->blk_ctrl->block_manager.data_loss_flag, 0);
}

TEST_F(MpageDrive, SystemBlockEndHoldsTheLastSummaryAndWritesGoOn) { fill_system_block_and_go_on(); }

TEST_F(MpageDrive, SystemBlockEndWithBadPlanes)
{
    factory_bad_.push_back(sim_bad_plane{3, 1, 2, 0});
    factory_bad_.push_back(sim_bad_plane{5, 0, 3, 0});
    fill_system_block_and_go_on();
}

TEST_F(MpageDrive, SystemBlockEndOnTypeFiveCard)
{
    model_ = SIM_CARD_T5_SMALL;
    fill_system_block_and_go_on();
}

// Queueing a page for a caller that passes no zone lock (a replay at
// start), with every flush list taken and the drive frozen meanwhile: the
// queueing gives up without taking the zone lock it never released.
TEST_F(MpageDrive, QueueingWithoutTheZoneLockLeavesTheLockAlone)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    mpage_mgr_t *m = d()->mpage_mgr;
    std::vector<qlm_mpage *> ps = pages();
    const xt_u32 n = d()->max_mpage_seq_gap;
    ASSERT_GT(ps.size(), (size_t)n);
    // Every slot is taken by a block of its own; the flush worker may not
    // free any (their blocks are not sealed).
    qlm_atomic_set(&m->stop_thrd, 1);
    for (xt_u32 i = 0; i < n; i++) {
        unsigned long f = 0;
        (void)map_radix_zone_lock(d(), ps[i]->header.zone_index, ZONE_LOCK, &f, nullptr);
        xt_u64 lf = f;
        EXPECT_EQ(mpage_mark_dirty(d(), ps[i], 10 + i, &lf), NO_ERROR);
        (void)map_radix_zone_lock(d(), ps[i]->header.zone_index, ZONE_UNLOCK, &f, nullptr);
    }
    ASSERT_EQ(qlm_atomic_read(&m->tot_pend_sbid), (xt_32)n);
    EXPECT_EQ(qlm_blk_assert(d(), 0), ERROR_ASSERT);
    qlm_mpage *p = ps[n];
    EXPECT_EQ(mpage_mark_dirty(d(), p, 10 + n, nullptr), ERROR_ASSERT);
    // Another thread takes the page's zone lock at once.
    std::atomic<bool> took{false};
    std::thread t([&] {
        unsigned long f = 0;
        (void)map_radix_zone_lock(d(), p->header.zone_index, ZONE_LOCK, &f, nullptr);
        took = true;
        (void)map_radix_zone_lock(d(), p->header.zone_index, ZONE_UNLOCK, &f, nullptr);
    });
    for (int i = 0; i < 20000 && !took; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(took.load()) << "the zone lock was left taken";
    if (!took) {
        unsigned long f = 0;
        (void)map_radix_zone_lock(d(), p->header.zone_index, ZONE_UNLOCK, &f, nullptr);
    }
    t.join();
    qlmv_blk_ftl_stop(hd());
    stop_process();
}

// The flush of the whole map: every page is written, two of one zone to a
// unit, and reads back from its new location; pages waiting on their lists
// stay there, dirty.
TEST_F(MpageDrive, FlushOfTheWholeMapWritesEveryPage)
{
    lbas_ = 3 * kLbas;   // several zones
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(100, 19);
    std::vector<qlm_mpage *> ps = pages();
    xt_u32 dirty = 0;
    for (qlm_mpage *p : ps) dirty += p->header.is_dirty;
    ASSERT_GT(dirty, 0u);
    qlm_atomic_set(&d()->mpage_mgr->stop_thrd, 1);   // the lists wait
    ASSERT_EQ(mpage_flush_all_mpage(d(), lbas_), NO_ERROR);
    xt_u32 still = 0;
    xt_u32 unwritten = 0;
    for (qlm_mpage *p : ps) {
        still += p->header.is_dirty;
        if (get_start_lba_inzone(d(), p->header.zone_index) + p->header.LBA_start < lbas_)
            unwritten += p->header.sbid == 0x3FFF;
    }
    EXPECT_EQ(unwritten, 0u) << "every page has a location";
    EXPECT_EQ(still, dirty);
    // Two pages sharing a unit belong to one zone.
    std::map<xt_u64, xt_u32> zone_of_unit;
    for (qlm_mpage *p : ps) {
        const xt_u64 unit = ((xt_u64)p->header.sbid << 32) | (p->header.offset / 2);
        const xt_u32 zone = p->header.zone_index;
        auto [it, fresh] = zone_of_unit.emplace(unit, zone);
        if (!fresh) {
            EXPECT_EQ(it->second, zone);
        }
    }
    for (size_t i = 0; i < ps.size(); i += 37) {
        qlm_mpage copy;
        memcpy(&copy, ps[i], sizeof copy);
        // A page on its list is not read over; one past the capacity has no
        // location.
        if (ps[i]->header.is_dirty || ps[i]->header.sbid == 0x3FFF) continue;
        memset(ps[i]->map_entry, 0, sizeof ps[i]->map_entry);
        ASSERT_EQ(mpage_read_page_sync(d(), mpage_media_location(d(), ps[i]), ps[i]), NO_ERROR);
        EXPECT_EQ(memcmp(ps[i]->raw, copy.raw, sizeof copy.raw), 0) << i;
    }
    qlm_atomic_set(&d()->mpage_mgr->stop_thrd, 0);
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    EXPECT_EQ(mpage_count_dirty(d()), 0u);
    finish();
}

// Data retention: an open system block the drive listed for refresh that
// does not move gets two dummy pages a second from the map-page GC worker
// (one when it moved by a single slot), each marked "PADED" with all-ones
// location and filler 0x5B; a block not listed gets none.
TEST_F(MpageDrive, DataRetentionMovesAStalledOpenSystemBlock)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_random(50, 20);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    mpage_mgr_t *m = d()->mpage_mgr;
    const xt_u32 b = sys_open_block(d());
    ASSERT_NE(b, SYS_NO_BLOCK);
    auto ap = [&] { return (xt_u32)qlm_atomic_read(&d()->gpmem_id->param_nps[b].append_point); };
    // A second of the throttle's ticks, while its own are held (the wake-up
    // keeps its count and its last sight of the block as the tick's own).
    auto second = [&] {
        blk_ftl_throttle_hold(d(), true);
        for (int i = 0; i < 250; i++) mpage_data_retention_wakeup(d());
        blk_ftl_throttle_hold(d(), false);
    };
    auto settle = [&](xt_u32 want) {
        for (int i = 0; i < 20000 && (ap() < want || qlm_atomic_read(&m->tot_dum_fls)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const xt_u32 a0 = ap();
    second();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ap(), a0) << "a block the drive did not list is left alone";

    sbt_push(kIdx, b, 0);
    ASSERT_TRUE(blk_is_in_sbt(kIdx, b));
    second();   // first sight of the block: two
    settle(a0 + 2);
    EXPECT_EQ(ap(), a0 + 2);
    second();   // it did not move since: two more
    settle(a0 + 4);
    EXPECT_EQ(ap(), a0 + 4);
    const std::vector<xt_u8> dummy = read_slot(b, a0 + 3);
    for (xt_u32 h = 0; h < 2; h++) {
        sys_padding_page hp;
        memcpy(&hp, dummy.data() + h * SYS_UNIT_BYTES, sizeof hp);
        EXPECT_EQ(hp.header.magic_header, PAD_HEADER_MAGIC);
        EXPECT_EQ(hp.header.sbid, 0x3FFu);
        EXPECT_EQ(hp.header.offset, 0x3FFFFFFFu);
        EXPECT_EQ(hp.pad_loc, (xt_u32)PAD_LOC_DUMMY);
        EXPECT_EQ(hp.header.sequence_number, 0x5B5B5B5Bu);
        EXPECT_EQ(dummy[h * SYS_UNIT_BYTES + 100], 0x5B);
    }
    // A slot written meanwhile: one dummy page.
    linux_mutex_lock(&m->fls_lock);
    ASSERT_EQ(flush_pad(d(), PAD_LOC_SUMRY), NO_ERROR);
    ASSERT_EQ(add_sumry_entry_4k(d(), PAD, nullptr, PAD, nullptr), NO_ERROR);
    linux_mutex_unlock(&m->fls_lock);
    const xt_u32 a1 = ap();
    ASSERT_EQ(a1, a0 + 5);
    second();
    settle(a1 + 1);
    EXPECT_EQ(ap(), a1 + 1);
    sbt_pop(kIdx, b);
    finish();
}

// Pages changed while the start-up rebuild runs wait on the rebuild list;
// the rebuild flush writes them all and hands the lists over.
TEST_F(MpageDrive, RebuildFlushWritesThePagesChangedDuringTheRebuild)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    mpage_mgr_t *m = d()->mpage_mgr;
    __atomic_store_n(&m->mpage_rebuild_done, 0u, __ATOMIC_RELEASE);
    write_random(100, 22);
    EXPECT_EQ(added(), 0u) << "no block's list takes them";
    xt_u32 dirty = 0;
    for (qlm_mpage *p : pages()) dirty += p->header.is_dirty;
    ASSERT_GT(dirty, 0u);
    ASSERT_EQ(mpage_rebuild_flush_mpage(d()), NO_ERROR);
    EXPECT_TRUE(mpage_rebuild_ended(m));
    EXPECT_EQ(qlm_atomic64_read(&m->rebui_fls.total_done), (xt_64)dirty);
    for (qlm_mpage *p : pages()) EXPECT_FALSE(p->header.is_dirty);
    write_random(20, 23);
    EXPECT_GT(added(), 0u);
    finish();
}

// Pages still waiting on the start-up's list when the rebuild phase ends
// without its flush (the flush worker's start after an orderly stop, which
// a loaded machine can delay past the first host writes) belong to no
// block's list: the flush worker writes them while the drive runs, and an
// orderly stop that comes first writes them before it ends, leaving no
// page dirty.
TEST_F(MpageDrive, PagesLeftOnTheStartUpListAreWritten)
{
    for (const bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "stop at once" : "while running");
        ASSERT_EQ(start_process(), NO_ERROR);
        start_io();
        mpage_mgr_t *m = d()->mpage_mgr;
        __atomic_store_n(&m->mpage_rebuild_done, 0u, __ATOMIC_RELEASE);
        write_random(100, stop_first ? 25 : 24);
        xt_u32 dirty = 0;
        for (qlm_mpage *p : pages()) dirty += p->header.is_dirty;
        ASSERT_GT(dirty, 0u);
        EXPECT_EQ(added(), 0u) << "no block's list takes them";
        __atomic_store_n(&m->mpage_rebuild_done, 1u, __ATOMIC_RELEASE);
        if (!stop_first) {
            mpage_wake_flush(d());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!mpage_rebuild_list_written(m) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(mpage_rebuild_list_written(m)) << "the flush worker took the waiting pages";
        }
        ASSERT_EQ(mpage_stop(d()), NO_ERROR);
        EXPECT_EQ(mpage_count_dirty(d()), 0u);
        EXPECT_FALSE(qlm_drive_frozen(d()));
        finish();
    }
}

// A map rebuilt before map-page persistence started (a disaster recovery
// rebuilds it with no manager) has pages marked changed on no list: the
// manager's start queues them, and they are written, the orderly stop
// finding none dirty.
TEST_F(MpageDrive, PagesChangedBeforeTheManagerStartedAreWritten)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    d()->mpage_persist = 0;
    ASSERT_EQ(qlmv_blk_io_start(hd(), lbas_), NO_ERROR);
    ASSERT_EQ(d()->mpage_mgr, nullptr);
    write_random(100, 26);
    std::vector<qlm_mpage *> changed;
    for (qlm_mpage *p : pages())
        if (p->header.is_dirty) changed.push_back(p);
    ASSERT_FALSE(changed.empty());
    d()->mpage_persist = 1;
    ASSERT_EQ(mpage_start(d()), NO_ERROR);
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    EXPECT_EQ(mpage_count_dirty(d()), 0u);
    for (qlm_mpage *p : changed) EXPECT_NE(p->header.sbid, 0x3FFFu) << "every changed page has a location";
    finish();
}
