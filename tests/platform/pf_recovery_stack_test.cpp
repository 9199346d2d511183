// Power-fail recovery of the block FTL through the whole stack: host writes,
// overwrites and trims through the driver's bio entry, a power cut with no
// orderly stop, then a start of the image in a new driver process. Every
// write the drive acknowledged reads back, every trim it acknowledged reads
// as trimmed, and what the start did not find (never acknowledged) is
// never reported written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_test.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "os/os_control.h"
#include "early_l2p.h"
#include "b2n_manager.h"
#include "gc.h"
#include "l2p_fill.h"
#include "l2p_mpage.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_pad.h"
#include "mpage_summary.h"
#include "pf_protection.h"
#include "qlm_assert.h"
#include "platform/pf_cut_rig.h"
#include "platform/drive_process.h"
#include "scheduler.h"
#include "simdrive/sim_drive.h"

namespace {

class PfRecoveryStack : public PfCutRig {
protected:
    void campaign(bool trims, xt_u64 default_seed);
};

// Writes spread over the drive, overwrites and trims of some of them (the
// trim's journal page may still sit in the card's buffer), then a cut:
// after the start every acknowledged write and trim holds, the drive takes
// writes again, and an orderly stop and start keep all of it. On both card
// layouts (types 0 and 5).
TEST_F(PfRecoveryStack, AcknowledgedWritesAndTrimsSurviveACut)
{
    for (sim_card_model m : {SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL}) {
        model_ = m;
        SCOPED_TRACE(sim_card_model_name(model_));
        ASSERT_NO_FATAL_FAILURE(start_fresh());
        std::mt19937_64 g(5);
        for (xt_u32 i = 0; i < 300; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
        for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 8), 2), 0);
        ASSERT_EQ(trim(4096, 512), 0);
        ASSERT_EQ(write(4096 + 100, 4, 3), 0);   // written again after its trim
        cut_power();

        start_after_cut();
        EXPECT_EQ(check_all(), 0u);
        for (xt_u32 i = 0; i < 20; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 4, 4), 0);
        EXPECT_EQ(check_all(), 0u);
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        ASSERT_EQ(start_process(), NO_ERROR);
        EXPECT_EQ(ccp_->is_gsd, 1);
        start_host_io();
        EXPECT_EQ(check_all(), 0u) << "the orderly stop after a recovered start keeps the map";
        stop_process();
        if (HasFailure()) break;
    }
}

// Trims across starts: one before the first write of a run, writes after
// trims of the same LBAs, each run ended by a cut. The starts that follow
// neither bring back what a trim emptied (the open block's older entries
// are replayed again at every start) nor hide what was written after it.
TEST_F(PfRecoveryStack, TrimsAndTheWritesAfterThemHoldAcrossCuts)
{
    // True when the start came up out of data-loss mode with everything
    // acknowledged holding.
    const auto cut_and_start = [this] {
        cut_power();
        start_after_cut();
        if (HasFatalFailure()) return false;
        EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0) << "data-loss mode after the start";
        EXPECT_EQ(check_all(), 0u);
        return !HasFailure();
    };
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    ASSERT_EQ(write(3000, 64, 1), 0);
    ASSERT_EQ(write(6000, 64, 1), 0);
    ASSERT_TRUE(cut_and_start());
    ASSERT_EQ(trim(3010, 20), 0);   // before any write of this run
    ASSERT_EQ(write(3020, 4, 2), 0);
    ASSERT_TRUE(cut_and_start());
    ASSERT_EQ(write(6000, 8, 3), 0);
    ASSERT_EQ(trim(6004, 16), 0);
    ASSERT_TRUE(cut_and_start());
    ASSERT_EQ(write(6010, 2, 4), 0);
    ASSERT_EQ(write(3012, 2, 4), 0);
    EXPECT_TRUE(cut_and_start());
}

// Two cuts in a row: the writes of the start that recovered from the first
// cut come back after the second, beside those from before the first. On
// both card layouts (types 0 and 5).
TEST_F(PfRecoveryStack, WritesSurviveTwoCutsInARow)
{
    for (sim_card_model m : {SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL}) {
        model_ = m;
        SCOPED_TRACE(sim_card_model_name(model_));
        ASSERT_NO_FATAL_FAILURE(start_fresh());
        std::mt19937_64 g(7);
        for (xt_u32 i = 0; i < 200; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
        ASSERT_EQ(fm_meta_sealed_count(hd()->blk_ftl), 0u);
        cut_power();
        start_after_cut();
        EXPECT_EQ(early_l2p_disabled(hd()->blk_ftl), 1u) << "no sealed footer to restore the early-ack table from";
        EXPECT_EQ(check_all(), 0u);
        for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 8), 2), 0);
        cut_power();
        start_after_cut();
        EXPECT_EQ(check_all(), 0u);
        stop_process();
        if (HasFailure()) break;
    }
}

// Sealed blocks a power-loss start replays put their entries in map pages
// that are not written when the start ends: the start does not raise the
// cover ranges over those blocks (the run raises them as it writes the
// pages), so a cut soon after makes the next start replay them again, and
// every acknowledged write reads back.
TEST_F(PfRecoveryStack, BlocksReplayedByAStartAreReplayedAgainWhenTheNextCutComesFirst)
{
    for (sim_card_model m : {SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL}) {
        model_ = m;
        SCOPED_TRACE(sim_card_model_name(model_));
        ASSERT_NO_FATAL_FAILURE(start_fresh());
        std::mt19937_64 g(11);
        for (xt_u32 i = 0; fm_meta_sealed_count(hd()->blk_ftl) < 2 && i < 20000; i++)
            ASSERT_EQ(write(g() % (kLbas / 16) * 16, 16, 1 + i / 512), 0);
        ASSERT_GE(fm_meta_sealed_count(hd()->blk_ftl), 2u);
        cut_power();
        (void)qlm_os_console_take();
        start_after_cut();
        if (HasFatalFailure()) break;
        // The replay's entries are in pages on their blocks' flush lists,
        // not yet written (the start-up's own list was written before the
        // replay): the start leaves the cover ranges where it found them.
        const std::string first = qlm_os_console_take();
        EXPECT_NE(first.find("qlm_pf_replay_user_blocks, sealed sbid"), std::string::npos) << "no sealed block replayed";
        EXPECT_EQ(first.find("recover_scr_pf, end scr"), std::string::npos)
            << "the start raised a cover range over blocks whose entries are in unwritten map pages";
        // Trims and overwrites, whose map-page writes carry the cover ranges
        // to the system band, and no wait: the cut meets the start's pages
        // as the run left them.
        for (xt_u32 i = 0; i < 8; i++) ASSERT_EQ(trim(i * 2048 + 5, 1), 0);
        for (xt_u32 i = 0; i < 1000; i++) ASSERT_EQ(write(g() % 256, 1, 100 + i), 0);
        cut_power();
        start_after_cut();
        if (HasFatalFailure()) break;
        EXPECT_EQ(check_all(), 0u);
        stop_process();
        if (HasFailure()) break;
    }
}

// A block open at a cut goes on taking writes after the start and is sealed
// later: its map log holds what the start rebuilt of it as well, so its
// footer is whole, and the next cut's start replays it like any sealed block
// (the data of both starts reads back, no data-loss mode).
TEST_F(PfRecoveryStack, ABlockOpenAtACutIsSealedWholeLater)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::mt19937_64 g(11);
    for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
    ASSERT_EQ(fm_meta_sealed_count(hd()->blk_ftl), 0u);
    cut_power();
    start_after_cut();
    qlm_mul_drv *d = hd()->blk_ftl;
    for (xt_u32 i = 0; fm_meta_sealed_count(d) < 2 && i < 100000; i++)
        ASSERT_EQ(write((i * 64) % (kLbas - 64), 64, 2 + i / 1000), 0);
    ASSERT_GE(fm_meta_sealed_count(d), 2u);
    EXPECT_EQ(fm_meta_invalid_count(d), 0u) << "a footer that does not describe its block";
    cut_power();
    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}

// A cut after the map-page writer moved to a new system block but before
// the block table was saved again: the table the start loads knows that
// block as unnumbered. The start numbers it and gives it its unit bitmap,
// the map pages written into it count, and everything acknowledged reads
// back, after this start and after an orderly stop and start.
TEST_F(PfRecoveryStack, ASystemBlockOpenedAfterTheTableSaveComesBackNumbered)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlm_mul_drv *d = hd()->blk_ftl;
    std::mt19937_64 g(13);
    for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
    ASSERT_EQ(mpage_flush_all_mpage(d, d->l2pmap_ctx->virt_cap), NO_ERROR);
    const xt_u32 first = sys_open_block(d);
    ASSERT_NE(first, SYS_NO_BLOCK);
    ASSERT_EQ(mpage_pad_sys_block_to_end(d, first), NO_ERROR);
    for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 2), 0);
    ASSERT_EQ(mpage_flush_all_mpage(d, d->l2pmap_ctx->virt_cap), NO_ERROR);
    const xt_u32 second = sys_open_block(d);
    ASSERT_NE(second, SYS_NO_BLOCK);
    ASSERT_NE(second, first);
    cut_power();

    start_after_cut();
    d = hd()->blk_ftl;
    EXPECT_EQ(qlm_atomic_read(&d->delay_data_loss), 0) << "data-loss mode after the start";
    EXPECT_NE(d->gpmem_id->ps.param[second].open_sequence_number, 0u);
    EXPECT_NE(d->gpmem_id->param_nps[second].sys_buf_idx, ~0u) << "no unit bitmap";
    EXPECT_EQ(check_all(), 0u);
    for (xt_u32 i = 0; i < 50; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 4, 3), 0);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    EXPECT_EQ(check_all(), 0u) << "after an orderly stop and start";
}

// A cut leaves the open system block inside a summary section and the
// start goes on writing there: the section's summary, once written, also
// describes the slots written before the cut. The map page one of them
// holds (its trim) is found by the start after the next cut, which does not
// take the trimmed LBAs back from the user block.
TEST_F(PfRecoveryStack, ASummaryWrittenAfterACutDescribesTheSlotsBeforeIt)
{
    // An orderly stop first: the saved block table numbers the open system
    // block.
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    ASSERT_EQ(write(0, 16, 1), 0);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    // Writes of map pages other than the trimmed one (LBAs from 4096 on).
    xt_u32 v = 2;
    const auto write_other_pages = [&] {
        for (xt_u64 lba = 4096; lba < kLbas; lba += 256) ASSERT_EQ(write(lba, 1, v), 0);
        v++;
        ASSERT_EQ(mpage_force_flush_ost_mpages(hd()->blk_ftl), NO_ERROR);
    };
    const auto slot = [&] { return mpage_get_current_append_point(hd()->blk_ftl, 0); };
    // The trimmed page early in a section, with room behind it.
    for (xt_u32 i = 0; slot() % SUMRY_SECTION_SLOTS > 40 && i < 20; i++) write_other_pages();
    ASSERT_LE(slot() % SUMRY_SECTION_SLOTS, 40u);
    ASSERT_EQ(write(1000, 64, 1), 0);
    ASSERT_EQ(trim(1010, 20), 0);
    qlm_mul_drv *d = hd()->blk_ftl;
    ASSERT_EQ(mpage_force_flush_ost_mpages(d), NO_ERROR);
    qlm_mpage *page = nullptr;
    (void)single_lba_read(d, 1010, &page, nullptr, 0);
    ASSERT_NE(page, nullptr);
    ASSERT_LT(page->header.LBA_end, 4096u) << "the other writes stay off the trimmed page";
    const xt_u32 trimmed_slot = (xt_u32)page->header.offset / 2;
    // Pages after it, so that its slot is programmed, not only in the card's
    // buffer at the cut (the start would write that page again).
    write_other_pages();
    const xt_u32 at_cut = slot();
    ASSERT_GT(at_cut % SUMRY_SECTION_SLOTS, 0u);
    ASSERT_EQ(sys_section_of(at_cut), sys_section_of(trimmed_slot)) << at_cut << " " << trimmed_slot;
    cut_power();

    // The start goes on in that section: its padding to the next parity
    // group writes the section's summary, or the pages below do.
    start_after_cut();
    ASSERT_GE(slot(), at_cut);
    const xt_u32 past = (sys_section_of(trimmed_slot) + 1) * SUMRY_SECTION_SLOTS + 2;
    for (xt_u32 i = 0; slot() < past && i < 50; i++) write_other_pages();
    ASSERT_GE(slot(), past);
    cut_power();

    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}

// A cut while garbage collection's block is open: the chunks it moved out
// of a victim are in the map log the start rebuilds for that block, and the
// start replays them into the map like any other writes (it used to fail
// the start: the update took them for relocations it had no victim for).
// Every acknowledged write reads back, with the moved ones where GC put
// them, after this start and after an orderly stop and start.
TEST_F(PfRecoveryStack, ACutWhileTheGcBlockIsOpenComesBack)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlm_mul_drv *d = hd()->blk_ftl;
    std::mt19937_64 g(17);
    // The first half written once, the second half again and again until a
    // block is sealed: that block keeps the first half valid.
    for (xt_u64 lba = 0; lba < kLbas / 2; lba += 64) ASSERT_EQ(write(lba, 64, 1), 0);
    for (xt_u32 i = 0; fm_meta_sealed_count(d) < 1 && i < 100000; i++)
        ASSERT_EQ(write(kLbas / 2 + (i * 64) % (kLbas / 2), 64, 2 + i / 160), 0);
    ASSERT_GE(fm_meta_sealed_count(d), 1u);
    for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 32) * 16, 8, 1000 + i), 0);
    xt_u32 victim = SYS_NO_BLOCK;
    for (xt_u32 b = 2; b < mim_mem_id_count(d) && victim == SYS_NO_BLOCK; b++)
        if (mim_get_mem_id_state(d, b) == MIM_SEALED_MEM_ID && d->gpmem_id->ps.param[b].stream == MIM_HOT_STREAM0)
            victim = b;
    ASSERT_NE(victim, SYS_NO_BLOCK);
    const auto block_of = [&](xt_u64 lba) {
        mentry e{};
        e.data = single_lba_read(d, lba, nullptr, nullptr, 0);
        return e.data == MENTRY_NONE ? SYS_NO_BLOCK : l2p_sb_of(d, e.pba);
    };
    std::vector<xt_u64> in_victim;
    for (xt_u64 lba = 0; lba < kLbas; lba++)
        if (block_of(lba) == victim) in_victim.push_back(lba);
    ASSERT_FALSE(in_victim.empty());
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d, victim), NO_ERROR);
    for (int i = 0; i < 300000 && gc_pending_victims(d) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gc_pending_victims(d), 0u) << "the victim was not moved";
    // The moved chunks sit in the GC stream's block, still open.
    const xt_u32 cold = block_of(in_victim[0]);
    ASSERT_NE(cold, victim);
    ASSERT_LT(cold, mim_mem_id_count(d));
    EXPECT_EQ(d->gpmem_id->ps.param[cold].stream, (xt_u32)MIM_COLD_GC);
    EXPECT_EQ(qlm_atomic_read(&d->gpmem_id->param_nps[cold].seal), 0);
    cut_power();

    start_after_cut();
    if (HasFatalFailure()) return;
    d = hd()->blk_ftl;
    EXPECT_EQ(qlm_atomic_read(&d->delay_data_loss), 0) << "data-loss mode after the start";
    EXPECT_EQ(check_all(), 0u);
    for (xt_u32 i = 0; i < 50; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 4, 3000 + i), 0);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    EXPECT_EQ(check_all(), 0u) << "after an orderly stop and start";
}

// The host writes an LBA again after garbage collection read it and before
// GC wrote its copy. GC drops the copy at its map update, but the copy stays
// in the GC block's data. The block table was saved with the host's block
// open and numbered, and the GC block opened after it: at run time the
// host's block was renumbered above the GC block, and the start must keep
// it above (the stale copy must not come back over the host's write).
TEST_F(PfRecoveryStack, AGcCopyDroppedForAHostWriteStaysDroppedAfterACut)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlm_mul_drv *d = hd()->blk_ftl;
    for (xt_u64 lba = 0; lba < kLbas / 2; lba += 64) ASSERT_EQ(write(lba, 64, 1), 0);
    for (xt_u32 i = 0; fm_meta_sealed_count(d) < 1 && i < 100000; i++)
        ASSERT_EQ(write(kLbas / 2 + (i * 64) % (kLbas / 2), 64, 2 + i / 160), 0);
    ASSERT_GE(fm_meta_sealed_count(d), 1u);
    xt_u32 victim = SYS_NO_BLOCK;
    for (xt_u32 b = 2; b < mim_mem_id_count(d) && victim == SYS_NO_BLOCK; b++)
        if (mim_get_mem_id_state(d, b) == MIM_SEALED_MEM_ID && d->gpmem_id->ps.param[b].stream == MIM_HOT_STREAM0)
            victim = b;
    ASSERT_NE(victim, SYS_NO_BLOCK);
    // The table saved with the host's open block numbered.
    ASSERT_EQ(fm_flush_master_table(d, FM_NORMAL), NO_ERROR);
    ASSERT_EQ(fm_wait_flush_master_done(d), NO_ERROR);
    auto *gc = static_cast<gc_t *>(d->gc);
    ASSERT_NE(gc, nullptr);
    gc_hold(gc, 1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d, victim), NO_ERROR);
    const auto read_one = [&] {
        unsigned long f;
        linux_spin_lock_irqsave(&gc->lock, &f);
        xt_u64 lba = ~0ull;
        for (xt_u32 i = 0; gc->victim == victim && i < gc->nchunks && lba == ~0ull; i++)
            if (gc->chunks[i].state == GC_CH_READ) lba = gc->chunks[i].lba;
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return lba;
    };
    for (int i = 0; i < 300000 && read_one() == ~0ull; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const xt_u64 rewritten = read_one();
    ASSERT_LT(rewritten, kLbas) << "GC read nothing";
    ASSERT_EQ(write(rewritten, 1, 5000), 0);
    gc_hold(gc, 0);
    gc_thread_wake_up(d, gc, 0);
    for (int i = 0; i < 300000 && gc_pending_victims(d) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gc_pending_victims(d), 0u) << "the victim was not moved";
    cut_power();

    start_after_cut();
    if (HasFatalFailure()) return;
    EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0) << "data-loss mode after the start";
    EXPECT_EQ(check_all(), 0u) << "LBA " << rewritten << " written again after GC read it";
}

// Host writes the driver places on its relay once the hot stream has left
// `blk` (the write that takes the stream into its next block goes there, and
// every write after it): held in the placed hook, where the device layer has
// counted them placed in their blocks and the block FTL has not staged them
// yet, until released.
struct RelayHold {
    static std::mutex m;
    static std::condition_variable cv;
    static xt_u32 blk;
    static bool hold;
    static int held;
    static void placed(void *, qlmv_drive *, xt_u64, xt_u32, bool polled)
    {
        if (polled || rvn_get_act_blk(kIdx, 0) == blk) return;
        std::unique_lock<std::mutex> g(m);
        if (!hold) return;
        held++;
        cv.notify_all();
        cv.wait(g, [] { return !hold; });
    }
    static void release()
    {
        std::lock_guard<std::mutex> g(m);
        hold = false;
        cv.notify_all();
    }
};
std::mutex RelayHold::m;
std::condition_variable RelayHold::cv;
xt_u32 RelayHold::blk = 0;
bool RelayHold::hold = false;
int RelayHold::held = 0;

// The block open at a cut goes on filling after the start, its map log
// staged from what the start rebuilt (the device layer counts only what it
// places from then on). The write that takes the stream into the next block
// is placed there in part and staged later, from the driver's relay: the
// block's map log waits for it. Before, the rebuilt part made the staging
// look whole, the map log went out without the write (its staging came
// after and was dropped) and the block's collection went by it, freed the
// block and left the write's LBA reading EIO.
TEST_F(PfRecoveryStack, AWriteLeavingABlockReopenedAfterACutIsInItsMapLog)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlm_mul_drv *d = hd()->blk_ftl;
    constexpr xt_u64 kRebuilt = 2048;
    for (xt_u64 lba = 0; lba < kRebuilt; lba += 64) ASSERT_EQ(write(lba, 64, 1), 0);
    ASSERT_EQ(fm_meta_sealed_count(d), 0u);
    const xt_u32 blk = rvn_get_act_blk(kIdx, 0);
    cut_power();
    start_after_cut();
    if (HasFatalFailure()) return;
    d = hd()->blk_ftl;
    // Overwrites elsewhere until the block has little room left.
    xt_u32 version = 2;
    xt_u64 at = kRebuilt;
    const auto next_write = [&] {
        const int rc = write(at, 64, version++);
        at = at + 64 < kLbas ? at + 64 : kRebuilt;
        return rc;
    };
    ASSERT_EQ(next_write(), 0);
    ASSERT_EQ(rvn_get_act_blk(kIdx, 0), blk) << "the start did not go on filling the block open at the cut";
    while (rvn_get_act_blk(kIdx, 0) == blk && rvn_stream_units_left(kIdx, 0) > 512) ASSERT_EQ(next_write(), 0);
    ASSERT_EQ(rvn_get_act_blk(kIdx, 0), blk);
    static qlmv_test_hooks hooks{};
    hooks.placed = RelayHold::placed;
    RelayHold::blk = blk;
    RelayHold::held = 0;
    RelayHold::hold = true;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    struct unhook {
        ~unhook()
        {
            RelayHold::release();
            qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
        }
    } unhook_at_end;
    const xt_u64 sealed = fm_meta_sealed_count(d), waits = fm_meta_stage_wait_count(d),
                 late = fm_meta_late_staging_count(d);
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        // The held write is the last: it blocks until released.
        while (!failed) {
            {
                std::lock_guard<std::mutex> g(RelayHold::m);
                if (RelayHold::held) break;
            }
            if (next_write() != 0) failed = true;
        }
    });
    {
        std::unique_lock<std::mutex> g(RelayHold::m);
        EXPECT_TRUE(RelayHold::cv.wait_for(g, std::chrono::seconds(120), [] { return RelayHold::held > 0; }))
            << "no write left the block";
    }
    // The flusher comes to the block with the write held: it seals it, or
    // it waits for the write's staging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fm_meta_sealed_count(d) == sealed && fm_meta_stage_wait_count(d) == waits &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fm_meta_sealed_count(d), sealed) << "the block's map log written with a write into it not staged";
    EXPECT_GT(fm_meta_stage_wait_count(d), waits);
    RelayHold::release();
    writer.join();
    ASSERT_FALSE(failed) << "a write failed";
    for (int i = 0; i < 120000 && mim_get_mem_id_state(d, blk) != MIM_SEALED_MEM_ID; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(mim_get_mem_id_state(d, blk), MIM_SEALED_MEM_ID);
    EXPECT_EQ(fm_meta_late_staging_count(d), late) << "a write staged after its block's map log";
    EXPECT_EQ(fm_meta_invalid_count(d), 0u) << "a footer that does not describe its block";
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d, blk), NO_ERROR);
    for (int i = 0; i < 300000 && gc_pending_victims(d) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gc_pending_victims(d), 0u) << "the block was not moved";
    EXPECT_EQ(check_all(), 0u);
}

// The smart log's written units across a cut: the saved table holds them
// up to its save with the open hot block's written count then; what the
// host wrote into that block after the save comes back from its scan.
// Without it the start would report the units of the last save.
TEST_F(PfRecoveryStack, SmartLogWrittenUnitsSurviveACut)
{
    const auto units = [this] { return mim_blk_log_sum(hd()->blk_ftl, offsetof(qlm_percpu_blk_log, data_units_wr)); };
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlm_mul_drv *d = hd()->blk_ftl;
    ASSERT_EQ(write(0, 64, 1), 0);
    ASSERT_EQ(fm_flush_master_table(d, FM_NORMAL), NO_ERROR);
    ASSERT_EQ(fm_wait_flush_master_done(d), NO_ERROR);
    const xt_u64 saved = units();
    for (xt_u32 i = 0; i < 50; i++) ASSERT_EQ(write(1000 + i * 16, 8, 2), 0);
    const xt_u64 before = units();
    ASSERT_EQ(before, saved + 400 * 8) << "4 KiB written counts eight 512-byte units";
    cut_power();

    start_after_cut();
    if (HasFatalFailure()) return;
    EXPECT_EQ(units(), before);
    EXPECT_EQ(check_all(), 0u);
    // A second cut right after the start neither loses nor counts twice.
    ASSERT_EQ(write(5000, 16, 3), 0);
    cut_power();
    start_after_cut();
    if (HasFatalFailure()) return;
    EXPECT_EQ(units(), before + 16 * 8);
}

// A campaign of cuts: rounds of mixed host work (writes spread over the
// drive, overwrites of what was written, with `trims` trims of it, now and
// then a run long enough to seal blocks and set garbage collection going),
// each ended by a cut at a random point while the background threads
// (metadata flusher, map-page flush, GC) go on with what the work left
// them; every start comes up, leaves data-loss mode off with its space
// accounting agreeing with a recount from the map, and every acknowledged
// write and trim holds. QLM_PF_STACK_CUTS sets the number of
// cuts (a short run by default), QLM_PF_SEED the seed (else `default_seed`);
// the figures are printed at the end.
void PfRecoveryStack::campaign(bool trims, xt_u64 default_seed)
{
    const char *cuts_env = getenv("QLM_PF_STACK_CUTS");
    const char *seed_env = getenv("QLM_PF_SEED");
    const xt_u32 cuts = cuts_env ? (xt_u32)strtoul(cuts_env, nullptr, 10) : 6;
    const xt_u64 seed = seed_env ? strtoull(seed_env, nullptr, 10) : default_seed;
    // QLM_PF_STACK_STOPS=<percent>: that share of the rounds stops the drive
    // in order and starts it again after its work, checks it, and works on
    // before the cut.
    const char *stops_env = getenv("QLM_PF_STACK_STOPS");
    const xt_u32 stop_pct = stops_env ? std::min<xt_u32>((xt_u32)strtoul(stops_env, nullptr, 10), 100) : 0;
    std::mt19937_64 g(seed);
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    xt_u32 version = 1;
    size_t checked = 0, lost = 0, starts = 0, stops = 0;
    const auto work = [&](xt_u32 ops) {
        for (xt_u32 i = 0; i < ops; i++) {
            const xt_u32 pick = (xt_u32)(g() % 100);
            if (pick < 3) {
                // A long sequential run: blocks fill, footers are written, GC
                // finds victims among the overwritten ones.
                const xt_u64 at = g() % (kLbas / 2);
                for (xt_u32 k = 0; k < 40; k++) ASSERT_EQ(write(at + k * 64, 64, version), 0);
            } else if (pick < 15 && trims && !acked_.empty()) {
                const xt_u64 at = std::next(acked_.begin(), (long)(g() % acked_.size()))->first;
                const xt_u32 n = 1 + (xt_u32)(g() % 64);
                ASSERT_EQ(trim(at, (xt_u32)std::min<xt_u64>(n, kLbas - at)), 0);
            } else if (pick < 40 && !acked_.empty()) {
                const xt_u64 at = std::next(acked_.begin(), (long)(g() % acked_.size()))->first;
                ASSERT_EQ(write(at, (xt_u32)std::min<xt_u64>(1 + g() % 16, kLbas - at), version), 0);
            } else {
                const xt_u64 at = g() % kLbas;
                ASSERT_EQ(write(at, (xt_u32)std::min<xt_u64>(1 + g() % 32, kLbas - at), version), 0);
            }
            version++;
        }
    };
    for (xt_u32 round = 0; round < cuts; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        work(20 + (xt_u32)(g() % 300));
        if (HasFatalFailure()) return;
        // No draw without stops: the rounds of a seed stay as they were.
        if (stop_pct && g() % 100 < stop_pct) {
            qlmv_blk_ftl_stop(hd());
            close_in_order();
            const std::string stop_log = qlm_os_console_take();
            ASSERT_EQ(start_process(), NO_ERROR);
            EXPECT_EQ(ccp_->is_gsd, 1) << "the start after an orderly stop";
            start_host_io();
            if (HasFatalFailure()) return keep_logs(stop_log, qlm_os_console_take());
            stops++;
            const size_t bad = check_all();
            checked += acked_.size();
            lost += bad;
            if (bad) keep_logs(stop_log, qlm_os_console_take());
            ASSERT_EQ(bad, 0u) << "after an orderly stop and start";
            work(20 + (xt_u32)(g() % 300));
            if (HasFatalFailure()) return;
        }
        // The cut comes a random while after the last acknowledgement.
        std::this_thread::sleep_for(std::chrono::microseconds(g() % 20000));
        cut_power();
        const std::string work_log = qlm_os_console_take();
        device_start_after_cut();
        if (HasFatalFailure()) return keep_logs(work_log, qlm_os_console_take());
        hd()->space_recount = 1;
        start_host_io();
        starts++;
        if (HasFatalFailure()) return keep_logs(work_log, qlm_os_console_take());
        const bool loss_mode = qlm_atomic_read(&hd()->blk_ftl->delay_data_loss) != 0;
        const size_t bad = loss_mode ? 0 : check_all();
        const xt_u32 off = hd()->blk_ftl->space_recount_off;
        if (loss_mode || bad || off) keep_logs(work_log, qlm_os_console_take());
        ASSERT_FALSE(loss_mode) << "data-loss mode after the start";
        EXPECT_EQ(off, 0u) << "differences of the start's space accounting from the map (qlm_space_recount lines)";
        checked += acked_.size();
        lost += bad;
        ASSERT_EQ(bad, 0u);
        (void)qlm_os_console_take();
    }
    printf("whole-stack power-cut campaign: seed %llu, %s, %u cuts, %zu starts, %zu orderly stops, %zu LBA checks, "
           "%zu lost\n",
           (unsigned long long)seed, trims ? "with trims" : "no trims", cuts, starts, stops, checked, lost);
}

// A campaign of cuts with overwrites on a small card: each round overwrites
// the first tenth of the export in 64 KiB writes with small trims beside them
// (garbage collection runs, the export keeping most superblocks for itself),
// then a cut a random while after the last acknowledgement. Every start
// comes up with its space accounting agreeing with a recount from the map,
// every acknowledged write and trim holds, the drive takes every write, and the free superblocks after each start are printed with the
// figures at the end (for scripts/pf_campaign.sh --space to compare).
// QLM_PF_STACK_CUTS and QLM_PF_SEED as for the campaign above;
// QLM_PF_SPACE_WRITES sets the writes of a round.
TEST_F(PfRecoveryStack, CampaignOfCutsWithOverwritesKeepsTakingWrites)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);   // a run killed by a signal keeps its lines
    const char *cuts_env = getenv("QLM_PF_STACK_CUTS");
    const char *seed_env = getenv("QLM_PF_SEED");
    const char *writes_env = getenv("QLM_PF_SPACE_WRITES");
    const xt_u32 cuts = cuts_env ? (xt_u32)strtoul(cuts_env, nullptr, 10) : 3;
    const xt_u64 seed = seed_env ? strtoull(seed_env, nullptr, 10) : 53;
    const xt_u32 writes = writes_env ? (xt_u32)strtoul(writes_env, nullptr, 10) : 400;
    constexpr xt_u64 kSpan = 2048;   // the LBAs overwritten
    std::mt19937_64 g(seed);
    ASSERT_EQ(start_process(), NO_ERROR);
    rvn_room room{};
    (void)rvn_stream_room(kIdx, 0, 0, &room);
    // GC keeps a few superblocks free above what the export keeps.
    ASSERT_GT(room.free_sblocks, 12u);
    const xt_u32 keep = room.free_sblocks - 8;
    hd()->keep_free_sblocks = keep;
    start_host_io();
    xt_u32 version = 1;
    size_t checked = 0, lost = 0, starts = 0, acked_writes = 0, acked_trims = 0;
    xt_u32 first_free = 0, last_free = 0, lowest_free = ~0u;
    for (xt_u32 round = 0; round < cuts; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        for (xt_u32 i = 0; i < writes; i++) {
            ASSERT_EQ(write(g() % (kSpan / 16) * 16, 16, version++), 0) << "a write refused";
            acked_writes++;
            if (g() % 10 == 0) {
                const xt_u64 at = g() % kSpan;
                ASSERT_EQ(trim(at, (xt_u32)std::min<xt_u64>(1 + g() % 8, kSpan - at)), 0);
                acked_trims++;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(g() % 20000));
        cut_power();
        const std::string work_log = qlm_os_console_take();
        device_start_after_cut();
        if (HasFatalFailure()) return keep_logs(work_log, qlm_os_console_take());
        hd()->keep_free_sblocks = keep;
        hd()->space_recount = 1;
        start_host_io();
        starts++;
        if (HasFatalFailure()) return keep_logs(work_log, qlm_os_console_take());
        if (hd()->blk_ftl->space_recount_off) {
            ADD_FAILURE() << hd()->blk_ftl->space_recount_off
                          << " difference(s) of the start's space accounting from the map (its qlm_space_recount lines)";
            return keep_logs(work_log, qlm_os_console_take());
        }
        (void)rvn_stream_room(kIdx, 0, 0, &room);
        if (round == 0) first_free = room.free_sblocks;
        last_free = room.free_sblocks;
        lowest_free = std::min(lowest_free, room.free_sblocks);
        printf("start %zu: %u free superblocks (the export keeps %u)\n", starts, room.free_sblocks, keep);
        const bool loss_mode = qlm_atomic_read(&hd()->blk_ftl->delay_data_loss) != 0;
        const size_t bad = loss_mode ? 0 : check_all();
        if (loss_mode || bad) keep_logs(work_log, qlm_os_console_take());
        ASSERT_FALSE(loss_mode) << "data-loss mode after the start";
        checked += acked_.size();
        lost += bad;
        ASSERT_EQ(bad, 0u);
        (void)qlm_os_console_take();
    }
    printf("overwrite power-cut campaign: seed %llu, %u cuts, %zu starts, %zu acknowledged writes, %zu trims, "
           "%zu LBA checks, %zu lost, free superblocks at the first start %u, at the last %u, lowest %u\n",
           (unsigned long long)seed, cuts, starts, acked_writes, acked_trims, checked, lost, first_free, last_free,
           lowest_free);
}

// Blocks GC handed back before a cut: the device layer had them free in
// memory only, so the cut brings them back sealed with nothing valid in
// them. Rounds of overwrites of a small span with GC running, each until GC
// has handed back a block in it, then a cut: every start gives such blocks
// back (its accounting agrees with a recount from the map) and finds as
// many superblocks free as there were before the first cut (one fewer at
// most: a block the start opened).
TEST_F(PfRecoveryStack, BlocksGcHandedBackBeforeACutAreFreeAgainAfterIt)
{
    constexpr xt_u64 kSpan = 2048;
    ASSERT_EQ(start_process(), NO_ERROR);
    rvn_room room{};
    (void)rvn_stream_room(kIdx, 0, 0, &room);
    ASSERT_GT(room.free_sblocks, 12u);
    const xt_u32 keep = room.free_sblocks - 8;   // GC keeps a few free above it
    const auto start = [&] {
        hd()->keep_free_sblocks = keep;
        hd()->space_recount = 1;
        start_host_io();
    };
    start();
    std::mt19937_64 g(72);
    xt_u32 version = 1, first = 0;
    for (xt_u32 round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto *gc = static_cast<gc_t *>(hd()->blk_ftl->gc);
        ASSERT_NE(gc, nullptr);
        const xt_u32 freed = (xt_u32)qlm_atomic_read(&gc->dealloc_cnt);
        const auto handed_back = [&] { return (xt_u32)qlm_atomic_read(&gc->dealloc_cnt) != freed; };
        for (xt_u32 i = 0; !handed_back() && i < 20000; i++)
            ASSERT_EQ(write(g() % (kSpan / 16) * 16, 16, version++), 0);
        // On a loaded machine GC may still be moving its victim, or waiting
        // for the map pages its moves changed, when the writes end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!handed_back() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(handed_back()) << "GC handed back no block";
        (void)rvn_stream_room(kIdx, 0, 0, &room);
        if (round == 0) first = room.free_sblocks;
        cut_power();
        (void)qlm_os_console_take();
        device_start_after_cut();
        start();
        if (HasFatalFailure()) return;
        EXPECT_EQ(hd()->blk_ftl->space_recount_off, 0u) << "differences from the map (qlm_space_recount lines)";
        (void)rvn_stream_room(kIdx, 0, 0, &room);
        // The start may have opened a block the run before the cut had not.
        EXPECT_GE(room.free_sblocks + 1, first) << "superblocks free after the start, against before the first cut";
        EXPECT_EQ(check_all(), 0u);
        (void)qlm_os_console_take();
    }
}

TEST_F(PfRecoveryStack, CampaignOfCutsDuringWritesAndOverwrites) { campaign(false, 50); }

// Its default seed cuts while the system stream's open unit is still in the
// card's buffer a run after a start that gave that unit back.
TEST_F(PfRecoveryStack, CampaignOfCutsWithTrims) { campaign(true, 51); }

// The early-acknowledge table. Once blocks are sealed, their footers carry the table's LBAs (the first and the last six
// of the capacity) with their locations of the moment; after the next cut
// the table holds the newest location of each, the footer's or, for a
// block written again after the last footer, the open block's.
TEST_F(PfRecoveryStack, EarlyAckTableComesBackFromFootersAndOpenBlocks)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlm_mul_drv *d = hd()->blk_ftl;
    ASSERT_NE(d->gmap.early_l2p, nullptr);
    const early_l2p_entry *t = d->gmap.early_l2p->e;
    const xt_u64 cap = t[EARLY_L2P_EDGE].lba + 1;
    ASSERT_GT(cap, 2u * EARLY_L2P_EDGE);
    for (xt_u32 i = 0; i < EARLY_L2P_EDGE; i++) {
        EXPECT_EQ(t[i].lba, i);
        EXPECT_EQ(t[EARLY_L2P_EDGE + i].lba, cap - 1 - i);
    }
    for (xt_u32 i = 2 * EARLY_L2P_EDGE; i < EARLY_L2P_ENTRIES; i++) EXPECT_EQ(t[i].lba, ~0ull);
    xt_u64 loc = 0;
    EXPECT_EQ(early_l2p_lookup(d, 5, &loc), (xt_u32)EARLY_ACK_LBA);
    EXPECT_EQ(early_l2p_lookup(d, cap - 6, &loc), (xt_u32)EARLY_ACK_LBA);
    EXPECT_EQ(early_l2p_lookup(d, 6, &loc), (xt_u32)NOT_EARLY_ACK_LBA);
    EXPECT_EQ(early_l2p_lookup(d, cap - 7, &loc), (xt_u32)NOT_EARLY_ACK_LBA);

    ASSERT_EQ(write(0, 4, 1), 0);
    // Fill until blocks are sealed (overwrites when the exported range is
    // smaller than a block), LBAs 0 to 5 left alone.
    for (xt_u32 i = 0; fm_meta_sealed_count(d) < 2 && i < 100000; i++)
        ASSERT_EQ(write(16 + (i * 64) % (kLbas - 80), 64, 2 + i / 1000), 0);
    ASSERT_GE(fm_meta_sealed_count(d), 2u);
    // The newest sealed block's footer on media.
    xt_u32 newest = 0, seq = 0;
    for (xt_u32 b = 2; b < mim_mem_id_count(d); b++)
        if (d->gpmem_id->param_nps[b].footer_pba && mim_get_mem_id_state(d, b) == MIM_SEALED_MEM_ID &&
            d->gpmem_id->ps.param[b].open_sequence_number > seq) {
            newest = b;
            seq = d->gpmem_id->ps.param[b].open_sequence_number;
        }
    ASSERT_NE(newest, 0u);
    std::vector<xt_u8> page(4096);
    ASSERT_EQ(fm_read_sync(d, d->gpmem_id->param_nps[newest].footer_pba, page.data(), 1), NO_ERROR);
    qlm_footer_t f;
    memcpy(&f, page.data(), sizeof f);
    ASSERT_EQ(f.id, L2P_MEM_ID_FOOTER);
    EXPECT_EQ(pf_early_ack_footer_mismatch(d, &f), 0u);
    xt_u64 footer_loc[4];
    for (xt_u32 i = 0; i < 4; i++) {
        EXPECT_EQ(f.pf_early_pba[i].lba, i);
        footer_loc[i] = f.pf_early_pba[i].pba;
        EXPECT_EQ(footer_loc[i], single_lba_read(d, i, nullptr, nullptr, 0)) << i;
    }
    EXPECT_EQ(f.pf_early_pba[4].pba, ~0ull) << "never written";
    EXPECT_EQ(f.pf_early_pba[EARLY_L2P_EDGE].lba, cap - 1);
    for (xt_u32 i = 2 * EARLY_L2P_EDGE; i < EARLY_L2P_ENTRIES; i++) {
        const xt_u8 *raw = page.data() + 248 + 32 * i;
        EXPECT_TRUE(std::all_of(raw, raw + 32, [](xt_u8 c) { return c == 0xFF; })) << i;
    }
    qlm_footer_t old = f;
    old.pf_early_pba[EARLY_L2P_EDGE].lba = cap;   // a footer of another capacity
    EXPECT_EQ(pf_early_ack_footer_mismatch(d, &old), 1u);

    ASSERT_EQ(write(1, 1, 7), 0);   // after the last footer: only the open block knows
    const xt_u64 now1 = single_lba_read(d, 1, nullptr, nullptr, 0);
    ASSERT_NE(now1, footer_loc[1]);
    cut_power();
    (void)qlm_os_console_take();
    start_after_cut();
    d = hd()->blk_ftl;
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(early_l2p_disabled(d), 0u) << log;
    // The chunk's address (the map keeps flags beside it the map logs do not).
    const auto where = [](xt_u64 v) { return v & PBA_NONE; };
    for (xt_u32 i : {0u, 2u, 3u}) {
        ASSERT_EQ(early_l2p_lookup(d, i, &loc), (xt_u32)EARLY_ACK_LBA);
        EXPECT_EQ(loc, footer_loc[i]) << i;
    }
    EXPECT_EQ(early_l2p_lookup(d, 1, &loc), (xt_u32)EARLY_ACK_LBA);
    EXPECT_EQ(where(loc), where(now1)) << "the open block's location, newer than the footer's";
    EXPECT_EQ(early_l2p_lookup(d, 4, &loc), (xt_u32)EARLY_ACK_LBA);
    EXPECT_EQ(loc, ~0ull);
    EXPECT_NE(log.find("is valid and updated"), std::string::npos) << log;
    EXPECT_EQ(check_all(), 0u);
}

// After a restart the map pages of blocks never written are made only by
// their first write: a typical fill after an orderly stop and start leaves
// the last six blocks of the capacity without one. The footers still list
// them (without a location), so the start after a cut keeps early
// acknowledge on and gives the first six blocks the locations it holds.
TEST_F(PfRecoveryStack, EarlyAckSurvivesAFillAfterARestart)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    qlm_mul_drv *d = hd()->blk_ftl;
    const xt_u64 cap = d->gmap.early_l2p->e[EARLY_L2P_EDGE].lba + 1;
    qlm_mpage *page = nullptr;
    (void)single_lba_read(d, cap - 1, &page, nullptr, 0);
    ASSERT_EQ(page, nullptr) << "the last block's map page is made by its first write";
    const xt_u32 sealed0 = fm_meta_sealed_count(d);
    for (xt_u32 i = 0; fm_meta_sealed_count(d) < sealed0 + 2 && i < 100000; i++)
        ASSERT_EQ(write((i * 256) % (cap - 256), 256, 2 + i / (kLbas / 256)), 0);
    ASSERT_GE(fm_meta_sealed_count(d), sealed0 + 2);
    xt_u64 want[EARLY_L2P_EDGE];
    for (xt_u32 i = 0; i < EARLY_L2P_EDGE; i++) want[i] = single_lba_read(d, i, nullptr, nullptr, 0) & PBA_NONE;
    cut_power();
    (void)qlm_os_console_take();
    start_after_cut();
    d = hd()->blk_ftl;
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(early_l2p_disabled(d), 0u) << log;
    EXPECT_EQ(log.find("last footer is old"), std::string::npos);
    // The restore's line about footer entry `i`.
    const auto restore_line = [&log](xt_u32 i) {
        const std::string key = "recovery_early_l2p_by_footer, entry " + std::to_string(i) + ", lba: ";
        const size_t at = log.find(key);
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    };
    for (xt_u32 i = 0; i < EARLY_L2P_EDGE; i++) {
        xt_u64 loc = 0;
        ASSERT_EQ(early_l2p_lookup(d, i, &loc), (xt_u32)EARLY_ACK_LBA);
        // The footer's location, unless the block it names was emptied and
        // opened again since (the fill goes round the exported range).
        const std::string line = restore_line(i);
        if (line.find("reused") == std::string::npos && line.find("deallocated") == std::string::npos) {
            EXPECT_EQ(loc & PBA_NONE, want[i]) << "LBA " << i << ": " << line;
        }
        ASSERT_EQ(early_l2p_lookup(d, cap - 1 - i, &loc), (xt_u32)EARLY_ACK_LBA);
        EXPECT_EQ(loc, ~0ull) << "LBA " << cap - 1 - i << " was never written";
    }
    EXPECT_EQ(check_all(), 0u);
}

}  // namespace
