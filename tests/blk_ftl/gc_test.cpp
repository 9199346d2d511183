// Garbage collection on a running drive: host data written through the
// driver's bio entry into a superblock that is then sealed (the test writes
// its map log, as the block FTL's metadata flusher will), the victim's valid
// chunks moved raw to the cold stream with the map pointing at them, the
// host's rewrites during a move kept, the victim deallocated, and the orderly
// stop of a full drive with nothing to reclaim.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "act_blk.h"
#include "b2n_manager.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "ftl/write_stack.h"
#include "gc.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "platform/drive_process.h"
#include "qlm_blk_ftl.h"

namespace {

constexpr xt_u64 kLbas = 8192;   // 32 MiB exported

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

bool wait_for(const std::function<bool()> &cond, int secs = 30)
{
    for (int i = 0; i < secs * 1000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

// A block's contents as the host writes them: incompressible, or (every
// third LBA) compressible, so chunks of both sizes are moved.
std::vector<xt_u8> host_block(xt_u64 lba, xt_u32 gen) { return block_of(lba * 7919 + gen, lba % 3 == 0); }

class Gc : public DriveProcess {
protected:
    void stop_process() override
    {
        stop_sealer();
        if (hd_ && hd_->blk_ftl) qlmv_blk_ftl_stop(hd_.get());
        DriveProcess::stop_process();
    }
    void start_host_io(xt_u64 lbas = kLbas)
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd_.get(), 1), NO_ERROR);
        hd_->blk_ftl->gc_on = 1;
        ASSERT_EQ(qlmv_blk_io_start(hd_.get(), lbas), NO_ERROR);
        d_ = hd_->blk_ftl;
        gc_ = static_cast<gc_t *>(d_->gc);
        ASSERT_NE(gc_, nullptr);
    }
    int write(xt_u64 lba, xt_u32 n, xt_u32 gen)
    {
        std::vector<xt_u8> b;
        for (xt_u32 i = 0; i < n; i++) {
            auto x = host_block(lba + i, gen);
            b.insert(b.end(), x.begin(), x.end());
            gen_[lba + i] = gen;
        }
        return qlmv_blk_rw(hd_.get(), QLM_BIO_WRITE, lba * 8, n * 4096, b.data());
    }
    std::vector<xt_u8> read(xt_u64 lba)
    {
        std::vector<xt_u8> b(4096, 0xEE);
        EXPECT_EQ(qlmv_blk_rw(hd_.get(), QLM_BIO_READ, lba * 8, 4096, b.data()), 0);
        return b;
    }
    mentry entry_of(xt_u64 lba)
    {
        l2p_lookup_ctx c{};
        c.lba = lba;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        EXPECT_EQ(l2p_map_lookup(d_, &c, &page, 0), NO_ERROR);
        EXPECT_EQ(l2p_fill_lookup_ctx(d_, &c, page, nullptr, 0), NO_ERROR);
        mentry e = c.mentry;
        if (c.invalid) e.data = MENTRY_NONE;
        return e;
    }
    xt_u32 sb_of(mentry e) { return mentry_has_data(e) ? rvn_pba2sbid(kIdx, e.pba) : GC_NONE; }

    // One chunk raw, header and all, through the device's raw read.
    std::vector<xt_u8> raw_chunk(mentry e)
    {
        struct done_t {
            std::mutex m;
            std::condition_variable cv;
            int n = 0;
            qlmError st = NO_ERROR;
        } done;
        const xt_u32 bytes = chunk_bytes(e.comp_len);
        std::vector<xt_u8> buf(bytes + 64, 0xCC);
        void *list[2] = {buf.data(), buf.data() + bytes};
        blk_ftl_io_ctx io{};
        blk_ftl_gc_rd_ctx rd{};
        rd.bitmap[0] = 1;
        mentry run = e;
        run.nr_extra_lba = 0;
        EXPECT_EQ(qlm_user_set_pagelist(d_->dev_handle, list, &io.host_addr, 1, 2, 0), 0);
        void *tok = io.host_addr;
        io.stream = COLD_STREAM0;
        io.qid = QLM_HWQ_INTERNAL_READ;
        io.len = 1;
        io.gc_rd_ctx = &rd;
        io.pos_ctx.rvn_devID = kIdx;
        io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&run);
        io.pos_ctx.io_mode.comp_stream = 1;
        io.context = &done;
        io.cb = [](qlmError st, void *ctx, xt_u32) -> qlmError {
            auto *x = static_cast<done_t *>(ctx);
            std::lock_guard<std::mutex> g(x->m);
            x->st = st;
            x->n++;
            x->cv.notify_all();
            return NO_ERROR;
        };
        EXPECT_EQ(rvn_submit_read(&io), NO_ERROR);
        {
            std::unique_lock<std::mutex> g(done.m);
            EXPECT_TRUE(done.cv.wait_for(g, std::chrono::seconds(20), [&] { return done.n > 0; }));
            EXPECT_EQ(done.st, NO_ERROR);
        }
        xt_u32 cnt = 0;
        (void)qlm_split_token_release(d_->dev_handle, tok, &cnt);
        buf.resize(bytes);
        return buf;
    }

    // The host stream's open superblock, filled on with more host data, is
    // made to move on (the read-disturb mark asks for the switch), every unit
    // it booked is programmed, and its map log is written: the device layer
    // seals it. The block FTL's table learns it as its seal path will.
    xt_u32 seal_host_block(xt_u64 filler_lba)
    {
        b2n_manager_s *b2n = ccp_->b2n_mgr;
        qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
        EXPECT_NE(a, nullptr);
        if (!a) return GC_NONE;
        const xt_u16 blk = a->blk_id;
        a->rd_distb_in = 1;
        b2n_wake(b2n);
        xt_u64 lba = filler_lba;
        for (int i = 0; i < 400 && rvn_get_act_blk(kIdx, 0) == blk; i++, lba = filler_lba + (lba + 4 - filler_lba) % 256)
            EXPECT_EQ(write(lba, 4, 9), 0);
        EXPECT_NE(rvn_get_act_blk(kIdx, 0), (xt_u32)blk);
        for (int i = 0; i < 400 && qlm_atomic_read(&a->bf2nand_outstanding); i++, lba = filler_lba + (lba + 16 - filler_lba) % 256)
            EXPECT_EQ(write(lba, 16, 9), 0);
        EXPECT_TRUE(wait_for([&] { return qlm_atomic_read(&a->bf2nand_outstanding) == 0; }));
        Issuer who;
        std::vector<xt_u8> mlog(2 * 4096, 0x5A);
        WriteCtx mctx;
        mctx.who = &who;
        EXPECT_EQ(submit_map_log(kIdx, blk, mlog, &mctx), NO_ERROR);
        EXPECT_TRUE(who.wait_for(1));
        const BLOCK_PARAM &bp = ccp_->blk_ctrl->block_manager.blockTable[blk];
        EXPECT_TRUE(wait_for([&] { return bp.status == BS_SEALED_BLOCK; })) << "superblock " << blk;
        mark_sealed(blk, (xt_u64)bp.total_aval_len * 4096);
        return blk;
    }
    void mark_sealed(xt_u32 blk, xt_u64 consumed, xt_u32 stream = 0)
    {
        mim_mem_id_t *t = d_->gpmem_id;
        t->ps.param[blk].state = MIM_SEALED_MEM_ID;
        t->ps.param[blk].stream = stream;
        qlm_atomic_set(&t->param_nps[blk].seal, SEAL_DONE);
        qlm_atomic_set(&t->param_nps[blk].size, 1);
        qlm_atomic64_set(&t->param_nps[blk].c_space, (xt_64)consumed);
    }
    // Stands in for the block FTL's metadata flusher: a superblock handed to
    // its map-log stream gets its map log once all its data is programmed,
    // and the table learns it sealed.
    void sealer_loop()
    {
        b2n_manager_s *b2n = ccp_->b2n_mgr;
        BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
        while (!sealer_stop_) {
            bool any = false;
            // Superblocks of this card hold 248 MiB: the streams move on
            // after a few MiB, so that a test fills and recycles many.
            for (xt_u8 st = 0; st <= 1 && switch_units_; st++) {
                qlm_active_blk *a = get_act_blk(b2n, st, 0, 1);
                if (a && a->stream == st && a->booked_sz >= switch_units_ && !a->rd_distb_in) {
                    a->rd_distb_in = 1;
                    b2n_wake(b2n);
                }
            }
            for (xt_u32 m = 3; m <= 4 && !sealer_stop_; m++) {
                FIFO &f = b2n->active_blk_Fifo[m];
                if (!f.m_cnt) continue;
                qlm_active_blk &a = bm.blk_fifo.blk_list[f.m_array[f.m_from]];
                const xt_u16 blk = a.blk_id;
                if (a.stream != m || qlm_atomic_read(&a.bf2nand_outstanding)) continue;
                Issuer who;
                std::vector<xt_u8> mlog(2 * 4096, 0x5A);
                WriteCtx mctx;
                mctx.who = &who;
                blk_ftl_io_ctx ml = write_request(kIdx, m, 2, mlog.data(), &mctx);
                ml.sid = blk;
                ml.last = 1;
                qlmError r = submit_write(ml);
                if (r != NO_ERROR || !who.wait_for(1)) continue;
                const BLOCK_PARAM &bp = bm.blockTable[blk];
                if (!wait_for([&] { return bp.status == BS_SEALED_BLOCK || sealer_stop_; }, 20)) continue;
                mark_sealed(blk, (a.booked_sz ? a.booked_sz : bp.total_aval_len) * 4096ull, m - 3);
                sealed_++;
                any = true;
            }
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void start_sealer() { sealer_ = std::thread([this] { sealer_loop(); }); }
    void stop_sealer()
    {
        sealer_stop_ = true;
        if (sealer_.joinable()) sealer_.join();
    }
    bool victim_done(xt_u32 blk)
    {
        (void)blk;
        return gc_pending_victims(d_) == 0;
    }

    std::string dump()
    {
        gc_debug_print(d_, gc_);
        std::string log = qlm_os_console_take();
        return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
    }

    qlm_mul_drv *d_ = nullptr;
    gc_t *gc_ = nullptr;
    std::map<xt_u64, xt_u32> gen_;
    std::thread sealer_;
    std::atomic<bool> sealer_stop_{false};
    std::atomic<int> sealed_{0};
    xt_u64 switch_units_ = 0;
};

}  // namespace

// Every chunk the map points at inside a sealed superblock is moved raw to
// the cold stream: the same header and data (only the writer tag of its LBA
// word differs), the map points at the new copy, the host reads the same
// data, and the emptied superblock is deallocated.
TEST_F(Gc, MovesEveryValidChunkUnchangedAndFreesTheVictim)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    // Half of them rewritten: their first copies are stale in the victim.
    for (xt_u64 l = 0; l < 1024; l += 64) ASSERT_EQ(write(l, 16, 2), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    std::map<xt_u64, std::vector<xt_u8>> before;
    for (xt_u64 l = 0; l < kLbas; l++) {
        const mentry e = entry_of(l);
        if (sb_of(e) == victim) before[l] = raw_chunk(e);
    }
    ASSERT_GT(before.size(), 100u);
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    for (const auto &[lba, raw] : before) {
        const mentry e = entry_of(lba);
        ASSERT_NE(sb_of(e), victim) << "lba " << lba;
        EXPECT_EQ(e.comp_len, (xt_u32)raw.size() == 4120 ? 255u : raw.size() / 16) << "lba " << lba;
        std::vector<xt_u8> now = raw_chunk(e);
        ASSERT_EQ(now.size(), raw.size()) << "lba " << lba;
        // Bits 50-57 of the LBA word carry the writer's tag.
        std::vector<xt_u8> was = raw;
        for (std::vector<xt_u8> *v : {&now, &was}) {
            (*v)[14] &= 0x03;
            (*v)[15] &= 0xF8;
        }
        ASSERT_EQ(now, was) << "lba " << lba;
        EXPECT_EQ(read(lba), host_block(lba, gen_[lba])) << "lba " << lba;
    }
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "Deallocate block")) << log;
    EXPECT_EQ(gc_->param[victim].read_failed, 0u);
}


// The host rewrites one LBA and trims another after GC has read them and
// before it writes them: the compare-and-update keeps the host's data and
// the trim, the victim still empties and is freed.
TEST_F(Gc, HostRewriteBetweenTheReadAndTheMapUpdateWins)
{
    start_host_io();
    for (xt_u64 l = 0; l < 512; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    constexpr xt_u64 kRewritten = 100, kTrimmed = 201;
    ASSERT_EQ(sb_of(entry_of(kRewritten)), victim);
    ASSERT_EQ(sb_of(entry_of(kTrimmed)), victim);
    gc_->vu_gc_stop_here = 1;
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    // Both read, nothing written yet.
    auto read_done = [&](xt_u64 lba) {
        for (xt_u32 i = 0; i < gc_->nchunks; i++)
            if (gc_->chunks[i].lba == lba) return gc_->chunks[i].state == GC_CH_READ;
        return false;
    };
    ASSERT_TRUE(wait_for([&] { return gc_->victim == victim && read_done(kRewritten) && read_done(kTrimmed); }))
        << dump();
    ASSERT_EQ(gc_->next_write, 0u);
    ASSERT_EQ(write(kRewritten, 1, 5), 0);
    ASSERT_EQ(qlmv_blk_rw(hd_.get(), QLM_BIO_DISCARD, kTrimmed * 8, 4096, nullptr), 0);
    const mentry host_copy = entry_of(kRewritten);
    ASSERT_NE(sb_of(host_copy), victim);
    (void)qlm_os_console_take();
    gc_->vu_gc_stop_here = 0;
    gc_thread_wake_up(d_, gc_, 0);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "dropped 2")) << log;
    EXPECT_EQ(entry_of(kRewritten).data, host_copy.data) << "the host's copy stays mapped";
    EXPECT_EQ(read(kRewritten), host_block(kRewritten, 5));
    EXPECT_FALSE(mentry_has_data(entry_of(kTrimmed))) << "the trim stays";
    EXPECT_EQ(read(kTrimmed), std::vector<xt_u8>(4096, 0));
    for (xt_u64 l = 0; l < 512; l++) {
        if (l == kRewritten || l == kTrimmed) continue;
        ASSERT_NE(sb_of(entry_of(l)), victim) << l;
        ASSERT_EQ(read(l), host_block(l, gen_[l])) << l;
    }
}

// The debug entry takes only user blocks that are not victims already.
TEST_F(Gc, InjectedCandidatesAreChecked)
{
    start_host_io();
    gc_->vu_gc_stop_here = 1;
    const xt_u32 limit = d_->num_block + 2;
    for (xt_u32 b : {0u, 1u, limit, limit + 5, 0xFFFFFFFFu})
        EXPECT_EQ(blk_ftl_inject_gc_candidate(d_, b), ERROR_INVALID_PARAM) << b;
    EXPECT_EQ(gc_pending_victims(d_), 0u);
}

// The picker takes the sealed user block with the highest share of released
// space; blocks of other states or streams, unsealed ones, and ones that
// consumed nothing (no ratio to divide by) are passed over.
TEST_F(Gc, PickerTakesTheMostReleasedSealedBlock)
{
    start_host_io();
    mim_mem_id_t *t = d_->gpmem_id;
    struct row {
        xt_u32 blk, state, stream, seal;
        xt_u64 used, released;
    };
    const row rows[] = {
        {20, MIM_SEALED_MEM_ID, 0, SEAL_DONE, 1000000, 300000},   // 30 %
        {21, MIM_SEALED_MEM_ID, 1, SEAL_DONE, 1000000, 600000},   // 60 %: the one
        {22, MIM_SEALED_MEM_ID, 0, SEAL_DONE, 0, 0},              // consumed nothing
        {23, MIM_OPEN_HOT_MEM_ID, 0, SEAL_DONE, 1000000, 900000}, // not sealed
        {24, MIM_SEALED_MEM_ID, 6, SEAL_DONE, 1000000, 900000},   // system stream
        {25, MIM_SEALED_MEM_ID, 0, OPEN_MID, 1000000, 900000},    // seal not done
    };
    for (const row &r : rows) {
        mark_sealed(r.blk, r.used, r.stream);
        t->ps.param[r.blk].state = r.state;
        qlm_atomic_set(&t->param_nps[r.blk].seal, (xt_32)r.seal);
        mim_add_released_space(d_, r.blk, r.released);
    }
    EXPECT_EQ(gc_find_max_free_blk(d_), 21u);
    t->ps.param[21].state = MIM_GC_CANDIDATE_MEM_ID;
    EXPECT_EQ(gc_find_max_free_blk(d_), 20u);
    t->ps.param[20].state = MIM_GC_DEALLOC_PENDING_MEM_ID;
    EXPECT_EQ(gc_find_max_free_blk(d_), GC_NONE) << "nothing left worth taking";
    for (const row &r : rows) t->ps.param[r.blk].state = MIM_INVALID_MEM_ID;
}
