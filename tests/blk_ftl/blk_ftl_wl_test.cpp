// The wear leveller on a running drive: when GC frees a block worn above
// the average while a sealed block of old data lies far below it, the wear
// leveller's own engine moves that block's data into the wear-levelling
// stream, the little-worn block is freed, and every LBA reads back; data
// written just now is not taken for cold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blk_ftl/gc_rig.h"
#include "blk_ftl_wl.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "ftl/write_stack.h"
#include "gc.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "platform/drive_process.h"
#include "wear_level.h"

namespace {

constexpr xt_u64 kLbas = 8192;

class Wl : public DriveProcess {
protected:
    void start_host_io()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd_.get(), 1), NO_ERROR);
        hd_->blk_ftl->gc_on = 1;
        ASSERT_EQ(qlmv_blk_io_start(hd_.get(), kLbas), NO_ERROR);
        d_ = hd_->blk_ftl;
        gc_ = static_cast<gc_t *>(d_->gc);
        ASSERT_NE(gc_, nullptr);
        ASSERT_NE(gc_->wl, nullptr);
    }
    int write(xt_u64 lba, xt_u32 n, xt_u32 gen)
    {
        std::vector<xt_u8> b;
        for (xt_u32 i = 0; i < n; i++) {
            auto x = block_of((lba + i) * 7919 + gen, (lba + i) % 3 == 0);
            b.insert(b.end(), x.begin(), x.end());
            gen_[lba + i] = gen;
        }
        return qlmv_blk_rw(hd_.get(), QLM_BIO_WRITE, lba * 8, n * 4096, b.data());
    }
    bool reads_back(xt_u64 lba)
    {
        std::vector<xt_u8> b(4096, 0xEE);
        return qlmv_blk_rw(hd_.get(), QLM_BIO_READ, lba * 8, 4096, b.data()) == 0 &&
               b == block_of(lba * 7919 + gen_[lba], lba % 3 == 0);
    }
    // The host stream's open block, moved on and sealed by the flusher.
    xt_u32 seal(xt_u64 filler)
    {
        return gc_rig_seal_by_flusher(d_, ccp_, filler, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); });
    }
    // Old data in one sealed block (`cold_`), more sealed blocks (the wear
    // leveller leaves a drive with six blocks or fewer in use alone), and a
    // sealed block with half of it rewritten (`victim_`) that is worn above
    // the average.
    void cold_and_worn_blocks()
    {
        for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        cold_ = seal(4096);
        ASSERT_NE(cold_, GC_NONE) << dump();
        for (xt_u64 k = 0; k < 7; k++) {
            for (xt_u64 l = 1024 + 128 * k; l < 1024 + 128 * (k + 1); l += 32) ASSERT_EQ(write(l, 32, 1), 0);
            ASSERT_NE(seal(4400 + 300 * k), GC_NONE) << dump();
        }
        for (xt_u64 l = 2048; l < 3072; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        victim_ = seal(5000);
        ASSERT_NE(victim_, GC_NONE) << dump();
        for (xt_u64 l = 2048; l < 2560; l += 32) ASSERT_EQ(write(l, 32, 2), 0);
        wear(cold_, victim_);
    }
    wl_t *wl() { return static_cast<wl_t *>(gc_->wl); }
    // The super block the map places `lba` in.
    xt_u32 sb_of(xt_u64 lba)
    {
        l2p_lookup_ctx c{};
        c.lba = lba;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        if (l2p_map_lookup(d_, &c, &page, 0) != NO_ERROR || l2p_fill_lookup_ctx(d_, &c, page, nullptr, 0) != NO_ERROR ||
            c.invalid)
            return GC_NONE;
        return rvn_pba2sbid(kIdx, c.mentry.pba);
    }
    // Every block worn 10 times, `cold` never, `worn` 11 times (above the
    // average, below its ceiling): a spread of 2 either side is allowed.
    void wear(xt_u32 cold, xt_u32 worn)
    {
        BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
        for (xt_u32 s = 0; s < bm.numOfSuperBlock; s++) bm.blockTable[s].hotCount = 10;
        bm.blockTable[cold].hotCount = 0;
        bm.blockTable[worn].hotCount = 11;
        set_wl_default_threshold(kIdx, 2);
    }
    std::string dump()
    {
        gc_debug_print(d_, gc_);
        if (gc_->wl) gc_debug_print(d_, wl()->gc);
        std::string log = qlm_os_console_take();
        return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
    }

    qlm_mul_drv *d_ = nullptr;
    gc_t *gc_ = nullptr;
    xt_u32 cold_ = GC_NONE, victim_ = GC_NONE;
    std::map<xt_u64, xt_u32> gen_;
};

}  // namespace

TEST_F(Wl, ColdDataOfALittleWornBlockMovesToTheWearLevellingStream)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 cold = cold_, victim = victim_;
    // Blocks a few sequence numbers apart count as old here.
    d_->vu_dbg.vu_lower_cold_seq_thrd = 1;
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] {
        return d_->vu_dbg.vu_tot_wl_done_cnt == 1 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    })) << dump();
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("wl is triggered by PE_TOO_LOW"), std::string::npos) << log;
    EXPECT_NE(d_->gpmem_id->ps.param[cold].state, (xt_u32)MIM_SEALED_MEM_ID) << "the cold block is freed";
    EXPECT_EQ(wl()->wl_cold_candidate, WL_NONE);
    EXPECT_EQ(gc_->wl_program_erase_high_candidate_mem_id, 0u) << "the trigger is over";
    EXPECT_EQ(qlm_atomic_read(&d_->vu_dbg.vu_is_wl_triggered), 1);
    // The cold data went to the wear-levelling stream, not GC's cold stream.
    const xt_u32 dest = sb_of(0);
    ASSERT_NE(dest, GC_NONE);
    EXPECT_NE(dest, cold);
    EXPECT_EQ(d_->gpmem_id->ps.param[dest].stream, (xt_u32)MIM_WL_HOT_STREAM);
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// Without the relaxation the window is half the drive's blocks: a cold block
// written a few blocks ago is left where it is.
TEST_F(Wl, RecentDataIsNotTakenForCold)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 cold = cold_, victim = victim_;
    ASSERT_GT(wl()->default_seq_threshold, 8u);
    const xt_u32 freed = (xt_u32)qlm_atomic_read(&gc_->dealloc_cnt);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] {
        return (xt_u32)qlm_atomic_read(&gc_->dealloc_cnt) > freed && gc_pending_victims(d_) == 0;
    })) << dump();
    EXPECT_EQ(d_->vu_dbg.vu_tot_wl_done_cnt, 0u);
    EXPECT_EQ(d_->gpmem_id->ps.param[cold].state, (xt_u32)MIM_SEALED_MEM_ID);
    EXPECT_EQ(wl()->wl_cold_candidate, WL_NONE);
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}
