// The replay of the user blocks after a power cut against what the loaded
// map pages already hold, through the whole stack: garbage collection moves
// host data into a cold block that is still open at the cut, the host then
// rewrites some of it into a hot block opened after the cold one, and that
// hot block is sealed with every map page written (its stream's cover range
// past it, so the start does not replay it). The start replays the open
// cold block: its moves are older than what the map pages hold and must not
// bring the moved (stale) data back. The cold block's opening number never
// reached the saved table: the sealed hot blocks' footers name it as open,
// so the start numbers it below them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blk_ftl/gc_rig.h"
#include "blk_ftl/media_fault.h"
#include "gc.h"
#include "master_table.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_summary.h"
#include "platform/pf_cut_rig.h"

namespace {

class PfReplayOrder : public PfCutRig {
protected:
    void start_with_gc()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        hd()->blk_ftl->gc_on = 1;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    qlm_mul_drv *d() { return hd()->blk_ftl; }
    xt_u32 seal_host(xt_u64 filler)
    {
        return gc_rig_seal_host_block(d(), ccp_, filler, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); });
    }
    xt_u32 block_of(xt_u64 lba)
    {
        const mentry e = rig_map_entry(d(), lba);
        return mentry_has_data(e) ? rvn_pba2sbid(kIdx, e.pba) : GC_NONE;
    }
    xt_u32 seq_of(xt_u32 blk) { return __atomic_load_n(&d()->gpmem_id->ps.param[blk].open_sequence_number, __ATOMIC_RELAXED); }
    // Every flush list written out and taken off its pages (open blocks'
    // lists too): the pages are clean again.
    void write_all_lists()
    {
        mpage_mgr_t *m = d()->mpage_mgr;
        ASSERT_TRUE(gc_rig_wait([&] {
            bool done = true;
            unsigned long f = 0;
            linux_spin_lock_irqsave(&m->ll_lock, &f);
            for (xt_u32 i = 0; i < d()->max_mpage_seq_gap; i++) {
                mpage_ll_t &l = m->flush[i];
                if (!l.sbid) continue;
                if (qlm_list_empty(&l.llh) && qlm_atomic64_read(&l.total_add) == qlm_atomic64_read(&l.total_done))
                    continue;
                done = false;
                __atomic_store_n(&m->force_flush[i], 1, __ATOMIC_RELAXED);
            }
            linux_spin_unlock_irqrestore(&m->ll_lock, f);
            mpage_wake_flush(d());
            return done;
        })) << lists();
    }
    // The hot stream's cover range past `blk` (the flush lists of sealed
    // blocks written out).
    void cover_hot(xt_u32 blk)
    {
        ASSERT_EQ(mpage_flush_all_mpage(d(), d()->l2pmap_ctx->virt_cap), NO_ERROR);
        // The hot stream's lists are written while the host is idle; a
        // write every few seconds gives the flush worker the pass that takes
        // a written list off and moves the cover range.
        int k = 0;
        ASSERT_TRUE(gc_rig_wait([&] {
            force_sealed_lists();
            if (++k % 3000 == 0 && write(kLbas - 1, 1, 9) != 0) return false;
            return get_scr_by_stream(d(), 0) >= seq_of(blk);
        })) << "hot cover range " << get_scr_by_stream(d(), 0) << ", block seq " << seq_of(blk) << "\n" << lists();
    }
    // The flush lists' blocks and counts, read under the lists' lock (the
    // flush worker keeps a list's other fields its own).
    struct list_slot {
        xt_u32 sbid, seq;
        xt_64 add, done;
    };
    std::vector<std::pair<xt_u32, list_slot>> list_slots()
    {
        mpage_mgr_t *m = d()->mpage_mgr;
        std::vector<std::pair<xt_u32, list_slot>> out;
        unsigned long f = 0;
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        for (xt_u32 i = 0; i < d()->max_mpage_seq_gap; i++) {
            const mpage_ll_t &l = m->flush[i];
            if (l.sbid)
                out.emplace_back(i, list_slot{l.sbid, mpage_ll_seq(d(), &l), qlm_atomic64_read(&l.total_add),
                                              qlm_atomic64_read(&l.total_done)});
        }
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        return out;
    }
    std::string lists()
    {
        std::string o;
        for (const auto &[i, l] : list_slots()) {
            o += "list " + std::to_string(i) + " sbid " + std::to_string(l.sbid) + " seq " + std::to_string(l.seq) +
                 " add " + std::to_string(l.add) + " done " + std::to_string(l.done) + "\n";
            if (l.sbid < mim_mem_id_count(d()))
                o += "  state " + std::to_string(mim_get_mem_id_state(d(), l.sbid)) + " stream " +
                     std::to_string(mim_param_get(d(), l.sbid).stream) + " seal " +
                     std::to_string(qlm_atomic_read(&d()->gpmem_id->param_nps[l.sbid].seal)) + "\n";
        }
        return o;
    }
    // The map-page flush lists of sealed blocks are written out now (as
    // when the newest block is far ahead of them), so that their streams'
    // cover ranges pass them.
    void force_sealed_lists()
    {
        mpage_mgr_t *m = d()->mpage_mgr;
        for (const auto &[i, l] : list_slots())
            if (l.sbid < mim_mem_id_count(d()) && mim_get_mem_id_state(d(), l.sbid) == MIM_SEALED_MEM_ID)
                __atomic_store_n(&m->force_flush[i], 1, __ATOMIC_RELAXED);
        mpage_wake_flush(d());
    }
    // LBAs 0..`lbas` written and their host block sealed as `victim`, its
    // map pages written first (the host stream's cover range past it), as
    // GC finds a victim that has been sealed a while; GC has no cold block
    // open yet.
    void sealed_victim(xt_u64 lbas, xt_u64 filler, xt_u32 *victim, gc_t **gc)
    {
        start_with_gc();
        for (xt_u64 l = 0; l < lbas; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        *victim = seal_host(filler);
        ASSERT_NE(*victim, GC_NONE);
        cover_hot(*victim);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(get_open_sblock(d(), MIM_COLD_GC), MIM_NONE) << "GC opens its block with its first write";
        *gc = static_cast<gc_t *>(d()->gc);
        ASSERT_NE(*gc, nullptr);
    }
    // The LBAs of GC's chunks in `state` (GC_CH_*) and, in `next_write`,
    // the first chunk not yet written, read together under GC's lock.
    std::vector<xt_u64> gc_chunk_lbas(gc_t *gc, xt_u32 state, xt_u32 *next_write = nullptr)
    {
        std::vector<xt_u64> out;
        unsigned long f;
        linux_spin_lock_irqsave(&gc->lock, &f);
        for (xt_u32 i = 0; i < gc->nchunks; i++)
            if (gc->chunks[i].state == state) out.push_back(gc->chunks[i].lba);
        if (next_write) *next_write = gc->next_write;
        linux_spin_unlock_irqrestore(&gc->lock, f);
        return out;
    }
    // GC woken to finish moving the victim of LBAs 0..`lbas`; `cold` the
    // cold-stream block holding its first LBA the host has not rewritten
    // since (neither in `rewritten` nor in the host block `hot`).
    void moved_into_cold(gc_t *gc, xt_u64 lbas, const std::vector<xt_u64> &rewritten, xt_u32 hot, xt_u32 *cold)
    {
        gc_thread_wake_up(d(), gc, 0);
        ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0; })) << "the victim was not moved";
        xt_u64 moved = 0;
        while (moved < lbas && (std::count(rewritten.begin(), rewritten.end(), moved) || block_of(moved) == hot))
            moved++;
        *cold = block_of(moved);
        ASSERT_NE(*cold, GC_NONE);
        ASSERT_EQ(mim_param_get(d(), *cold).stream, (xt_u32)COLD_STREAM0);
    }
    xt_u32 move_switch_and_cut(xt_u32 switches, bool rewrite_moved);
    void cold_block_opens_after_a_rewrite(bool save_table);
};

TEST_F(PfReplayOrder, AnOlderGcMoveInAnOpenColdBlockDoesNotUndoANewerHostWrite)
{
    constexpr xt_u64 kMoved = 512, kFiller = 16384;
    start_with_gc();
    for (xt_u64 l = 0; l < kMoved; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host(kFiller);
    ASSERT_NE(victim, GC_NONE);
    ASSERT_EQ(block_of(0), victim);
    // The victim's map pages are written before it is freed (a freed
    // block's flush list would hold the hot stream's cover range back).
    cover_hot(victim);
    ASSERT_FALSE(HasFatalFailure());

    // The victim's data moves into the cold stream's open block.
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; }));
    const xt_u32 cold = block_of(0);
    ASSERT_NE(cold, GC_NONE);
    ASSERT_EQ(mim_param_get(d(), cold).stream, (xt_u32)COLD_STREAM0);
    // The cold stream's open block, numbered at run time: the hot footers
    // sealed from now on name it.
    ASSERT_EQ(get_open_sblock(d(), MIM_COLD_GC), cold);
    ASSERT_NE(seq_of(cold), 0u);
    // The pages the moves changed are written and clean: the rewrites below
    // queue them again on their own block's list.
    write_all_lists();

    // The hot block open now was opened before the cold one: it is sealed
    // so that the rewrites land in a hot block opened after it.
    const xt_u32 older_hot = seal_host(kFiller);
    ASSERT_NE(older_hot, GC_NONE);
    cover_hot(older_hot);
    ASSERT_FALSE(HasFatalFailure());
    for (xt_u64 l = 0; l < kMoved; l += 64) ASSERT_EQ(write(l, 8, 2), 0);
    const xt_u32 hot = block_of(0);
    ASSERT_NE(hot, GC_NONE);
    ASSERT_GT(seq_of(hot), seq_of(cold));
    ASSERT_EQ(seal_host(kFiller), hot);

    // Every map page written: the hot stream's cover range passes the
    // rewrites' block, while the cold block, still open, stays outside its
    // own.
    cover_hot(hot);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_LT(get_scr_by_stream(d(), 1), seq_of(cold));
    ASSERT_NE(qlm_atomic_read(&d()->gpmem_id->param_nps[cold].seal), SEAL_DONE) << "the cold block is still open";
    cut_power();

    (void)qlm_os_console_take();
    start_after_cut();
    const std::string log = qlm_os_console_take();
    ASSERT_NE(log.find("open sbid: " + std::to_string(cold) + ", stream: 1"), std::string::npos)
        << "the start replays the open cold block\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}

// The same moves in a cold block sealed before the cut whose cover range
// the newest summary on the system band does not reach yet, while it does
// reach the hot block of the rewrites and of a trim of moved LBAs: the
// start replays the sealed cold block (its opening number kept in its
// footer) against map pages that already hold the rewrites and the trim. A
// move older than the map's entry, or than the trim, is skipped.
TEST_F(PfReplayOrder, AnOlderGcMoveInASealedColdBlockDoesNotUndoANewerWriteOrTrim)
{
    constexpr xt_u64 kMoved = 512, kSecond = 1024, kFiller = 16384;
    start_with_gc();
    for (xt_u64 l = 0; l < kMoved; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host(kFiller);
    ASSERT_NE(victim, GC_NONE);
    cover_hot(victim);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; }));
    const xt_u32 cold = block_of(0);
    ASSERT_NE(cold, GC_NONE);
    write_all_lists();
    ASSERT_FALSE(HasFatalFailure());

    // A hot block opened before the cold one, holding data for a second
    // move; then the rewrites in a hot block opened after the cold one.
    for (xt_u64 l = kSecond; l < kSecond + 2048; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 second_victim = seal_host(kFiller);
    ASSERT_NE(second_victim, GC_NONE);
    cover_hot(second_victim);
    ASSERT_FALSE(HasFatalFailure());
    for (xt_u64 l = 0; l < kMoved; l += 64) ASSERT_EQ(write(l, 8, 2), 0);
    ASSERT_EQ(trim(300, 4), 0);   // moved LBAs trimmed after the move
    const xt_u32 hot = block_of(0);
    ASSERT_GT(seq_of(hot), seq_of(cold));
    ASSERT_EQ(seal_host(kFiller), hot);
    cover_hot(hot);
    ASSERT_FALSE(HasFatalFailure());
    // Enough map pages written for a section of the system band to end
    // with a summary that records these cover ranges (125 slots of two
    // pages; the map has a few pages).
    for (int i = 0; i < 128; i++) ASSERT_EQ(mpage_flush_all_mpage(d(), d()->l2pmap_ctx->virt_cap), NO_ERROR);
    ASSERT_LT(get_scr_by_stream(d(), 1), seq_of(cold));

    // The cold stream moves on at the next move: the cold block is padded
    // and sealed with its map log and footer.
    qlm_active_blk *a = get_act_blk(ccp_->b2n_mgr, COLD_STREAM0, 0, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->blk_id, cold);
    __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);
    b2n_wake(ccp_->b2n_mgr);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), second_victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(kSecond) != second_victim; }));
    ASSERT_NE(rvn_get_act_blk(kIdx, COLD_STREAM0), cold) << "the cold stream moved on";
    ASSERT_TRUE(gc_rig_wait([&] { return gc_rig_sealed_by_flusher(d(), ccp_, cold); }));
    write_all_lists();
    ASSERT_FALSE(HasFatalFailure());
    cut_power();

    (void)qlm_os_console_take();
    start_after_cut();
    const std::string log = qlm_os_console_take();
    ASSERT_NE(log.find("sealed sbid: " + std::to_string(cold) + ", stream: 1"), std::string::npos)
        << "the start replays the sealed cold block\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_EQ(log.find("sealed sbid: " + std::to_string(hot) + ","), std::string::npos)
        << "the rewrites' block is inside its cover range";
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}

// A trim in a hot block the saved table does not number (opened after the
// save), then garbage collection opens its block, which renumbers the hot
// block above it at run time, then a cut. The start numbers both afresh,
// the GC block first: it may get the very number the trim recorded for the
// hot block. The trim still names the hot block: what it emptied stays
// empty, and what was written after it holds.
TEST_F(PfReplayOrder, ATrimKeepsItsHotBlockWhenTheStartGivesItsNumberToTheGcBlock)
{
    constexpr xt_u64 kVictim = 512, kTrimmed = 9000, kFiller = 16384;
    start_with_gc();
    for (xt_u64 l = 0; l < kVictim; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host(kFiller);
    ASSERT_NE(victim, GC_NONE);
    ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR);
    ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR);
    const xt_u32 saved = __atomic_load_n(&d()->gpmem_id->ps.current_open_mem_id_sequence_number, __ATOMIC_RELAXED);
    // The host stream moves on to a block numbered after the save.
    ASSERT_NE(gc_rig_move_on(ccp_, kFiller, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); }), GC_NONE);
    ASSERT_EQ(write(kTrimmed, 64, 2), 0);
    const xt_u32 hot = block_of(kTrimmed);
    ASSERT_NE(hot, GC_NONE);
    ASSERT_GT(seq_of(hot), saved);
    ASSERT_EQ(trim(kTrimmed, 48), 0);
    const xt_u32 at_trim = seq_of(hot);
    ASSERT_EQ(write(kTrimmed + 60, 2, 3), 0);   // written again after the trim

    ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; }));
    const xt_u32 cold = block_of(0);
    ASSERT_NE(cold, GC_NONE);
    ASSERT_EQ(mim_param_get(d(), cold).stream, (xt_u32)COLD_STREAM0);
    ASSERT_GT(seq_of(cold), at_trim);
    ASSERT_GT(seq_of(hot), seq_of(cold)) << "the hot block is renumbered above the GC block";
    cut_power();

    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
    // A second cut: the hot block is replayed again, against map pages the
    // first start wrote. They name the trim's block by its number of that
    // start (the number the trim recorded is now the GC block's).
    ASSERT_EQ(write(kTrimmed + 62, 1, 4), 0);
    cut_power();
    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}


// A trim in a hot block the saved table numbers, then garbage collection
// opens its block, which raises the hot block's number at run time; the hot
// stream moves on, the table is saved with the raised number, and the cut
// comes before the hot block's map pages are all written. The trim's stamp
// names the hot block by the number it had at the trim, which no block
// bears at the start: it still means that block (its opening number lies at
// or below it), so what the trim emptied stays empty, what was written after
// it holds, and a second start keeps both.
TEST_F(PfReplayOrder, ATrimInAHotBlockRaisedAfterItKeepsItsBlockAcrossCuts)
{
    constexpr xt_u64 kVictim = 512, kTrimmed = 9000, kFiller = 16384;
    start_with_gc();
    for (xt_u64 l = 0; l < kVictim; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host(kFiller);
    ASSERT_NE(victim, GC_NONE);
    ASSERT_EQ(write(kTrimmed, 64, 2), 0);
    const xt_u32 hot = block_of(kTrimmed);
    ASSERT_NE(hot, GC_NONE);
    ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR);
    ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR);
    ASSERT_EQ(trim(kTrimmed, 48), 0);
    const xt_u32 at_trim = seq_of(hot);
    ASSERT_EQ(write(kTrimmed + 60, 2, 3), 0);   // written again after the trim

    ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; }));
    ASSERT_GT(seq_of(hot), at_trim) << "the hot block is raised above the GC block";
    ASSERT_NE(gc_rig_move_on(ccp_, kFiller, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); }), GC_NONE);
    ASSERT_EQ(block_of(kTrimmed + 60), hot);
    ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR);
    ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR);
    cut_power();

    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
    ASSERT_EQ(write(kTrimmed + 62, 1, 4), 0);
    cut_power();
    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}

// A trim in a hot block, then garbage collection opens its block, which
// raises the hot block; GC moves a second victim; the hot block is sealed
// under the raised number, garbage collection takes it as its victim and
// frees it, and the table is saved without it. The freed block is not
// erased yet and its map pages are not all written: the start replays it
// from its footer, whose number is the raised one. The trim's stamp names
// the block by a number between its opening number and that one: what the
// trim emptied stays empty. The same with a cut and a start before the
// second victim (that start renames the trim's block in the map pages to
// the number the block has then, and the second victim's move raises it
// again).
TEST_F(PfReplayOrder, ATrimInARaisedHotBlockHoldsOnceGcHasFreedThatBlock)
{
    constexpr xt_u64 kVictim = 512, kSecond = 1024, kTrimmed = 9000, kFiller = 16384;
    for (const bool cut_between : {false, true}) {
        SCOPED_TRACE(cut_between ? "a cut and a start before the second victim" : "one run");
        acked_.clear();
        std::remove(image_.c_str());
        start_with_gc();
        for (xt_u64 l = 0; l < kVictim; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        const xt_u32 victim = seal_host(kFiller);
        ASSERT_NE(victim, GC_NONE);
        for (xt_u64 l = kSecond; l < kSecond + kVictim; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        const xt_u32 second_victim = seal_host(kFiller);
        ASSERT_NE(second_victim, GC_NONE);
        ASSERT_EQ(write(kTrimmed, 64, 2), 0);
        const xt_u32 hot = block_of(kTrimmed);
        ASSERT_NE(hot, GC_NONE);
        ASSERT_EQ(trim(kTrimmed, 48), 0);
        const xt_u32 at_trim = seq_of(hot);
        ASSERT_EQ(write(kTrimmed + 60, 2, 3), 0);   // written again after the trim

        ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
        ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; }));
        ASSERT_GT(seq_of(hot), at_trim) << "the hot block is raised above the GC block";
        if (cut_between) {
            cut_power();
            start_after_cut();
            EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
            EXPECT_EQ(check_all(), 0u) << "after the first start";
            hd()->blk_ftl->gc_on = 1;
            ASSERT_EQ(block_of(kTrimmed + 60), hot);
        }
        // GC's next victim: after a start its check takes a new number for
        // the cold stream's next block (the one it kept is gone), which
        // raises the hot block again.
        const xt_u32 before = seq_of(hot);
        ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), second_victim), NO_ERROR);
        ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(kSecond) != second_victim; }));
        if (cut_between) {
            ASSERT_GT(seq_of(hot), before) << "the hot block is raised after the start";
        }

        // The hot block sealed under its raised number, then taken by GC and
        // freed; the table saved after.
        ASSERT_EQ(seal_host(kFiller), hot);
        const xt_u32 sealed_as = seq_of(hot);
        ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), hot), NO_ERROR);
        ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && seq_of(hot) == 0; }))
            << "the hot block is freed";
        ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR);
        ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR);
        cut_power();

        (void)qlm_os_console_take();
        start_after_cut();
        const std::string log = qlm_os_console_take();
        ASSERT_NE(log.find("sealed sbid: " + std::to_string(hot) + ", stream: 0, seq: " + std::to_string(sealed_as)),
                  std::string::npos)
            << "the start replays the freed hot block\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
        EXPECT_EQ(check_all(), 0u);
        if (HasFailure()) break;
        stop_process();
    }
}

// A block open at the cut whose chunks are all single blocks has a map log
// without CLEN bytes: its replay installs them all the same.
TEST_F(PfReplayOrder, AnOpenBlockOfSingleBlockWritesOnlyIsReplayed)
{
    start_with_gc();
    for (xt_u64 l = 0; l < 64; l++) ASSERT_EQ(write(l * 3, 1, 2), 0);
    cut_power();
    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}

// A hot block opened after the table's save, raised at run time above the
// GC block opened while it is open; a trim in it, then writes of LBAs of
// the trimmed map page after the trim; the hot stream moves on and the cut
// comes while that block's map log is still pending, so the start numbers
// it itself. The trim's stamp carries the run's raised number, which the
// start never saw: the writes after the trim still read, and so does what
// the trim emptied (zeros). The same with a trim in the hot block open at
// the cut as well, whose number the start never saw either: that trim is
// taken for the open block, not for the one before it (whose trim lay at a
// later page), and what it emptied stays empty.
TEST_F(PfReplayOrder, WritesAfterATrimInARaisedHotBlockWithAPendingMapLogHoldAfterACut)
{
    constexpr xt_u64 kVictim = 512, kTrimmed = 9000, kBulk = 12288, kNext = 15000, kFiller = 16384;
    for (const bool trim_in_next : {false, true}) {
        SCOPED_TRACE(trim_in_next ? "a trim in the next hot block too" : "a trim in the pending block");
        acked_.clear();
        std::remove(image_.c_str());
        start_with_gc();
        for (xt_u64 l = 0; l < kVictim; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        const xt_u32 victim = seal_host(kFiller);
        ASSERT_NE(victim, GC_NONE);
        ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR);
        ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR);
        ASSERT_NE(gc_rig_move_on(ccp_, kFiller, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); }), GC_NONE);
        ASSERT_EQ(write(kTrimmed, 64, 2), 0);
        const xt_u32 hot = block_of(kTrimmed);
        ASSERT_NE(hot, GC_NONE);
        const xt_u32 opened = seq_of(hot);

        ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
        ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; }));
        const xt_u32 cold = block_of(0);
        ASSERT_NE(cold, GC_NONE);
        ASSERT_GT(seq_of(hot), opened) << "the hot block is raised above the GC block";
        // The trim comes some pages into the block.
        for (xt_u64 l = kBulk; l < kBulk + 2048; l += 64) ASSERT_EQ(write(l, 64, 4), 0);
        ASSERT_EQ(block_of(kBulk + 2047), hot);
        ASSERT_EQ(trim(kTrimmed, 32), 0);
        for (xt_u64 l = kTrimmed + 8; l < kTrimmed + 64; l += 8) ASSERT_EQ(write(l, 4, 3), 0);
        ASSERT_EQ(block_of(kTrimmed + 8), hot);

        // The host stream leaves the block; its map log never reaches media.
        fm_meta_test_cut(d(), FM_META_MLOG, 0);
        ASSERT_EQ(gc_rig_move_on(ccp_, kFiller, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); }), hot);
        ASSERT_TRUE(gc_rig_wait([&] { return fm_meta_test_cut_done(d()) != 0; }));
        ASSERT_EQ(fm_meta_test_cut_done(d()), hot);
        for (xt_u64 l = 0; l < 64; l += 16) ASSERT_EQ(write(kFiller + 1024 + l, 16, 900), 0);
        const xt_u32 next = get_open_sblock(d(), MIM_HOT_STREAM0);
        ASSERT_NE(next, hot);
        if (trim_in_next) {
            ASSERT_EQ(write(kNext, 64, 5), 0);
            ASSERT_EQ(block_of(kNext), next);
            ASSERT_EQ(trim(kNext, 32), 0);
            ASSERT_EQ(write(kNext + 40, 8, 6), 0);
        }
        const xt_u32 raised = seq_of(hot), next_seq = seq_of(next);
        cut_power();

        (void)qlm_os_console_take();
        start_after_cut();
        const std::string log = qlm_os_console_take();
        EXPECT_NE(log.find("start rebuild partial maplog for block: " + std::to_string(hot)), std::string::npos);
        EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
        EXPECT_EQ(check_all(), 0u) << "hot block " << hot << " opened " << opened << ", raised " << raised
                                   << ", next hot block " << next << " numbered " << next_seq << ", GC block " << cold
                                   << "\n"
                                   << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        cut_power();
        if (HasFailure()) break;
    }
}

// A trim in the hot block open at the cut, a block opened after the table's
// save, while the block before it is sealed with its map log still pending
// (the start rebuilds that block's footer under a number it derives): the
// trim's stamp names the open block by a number no footer holds. The trim
// was answered, so what it emptied reads empty after the start and what was
// written after it reads back. The same when GC opens its block between that
// trim and a second one in the same block (which raises the block's number
// between them).
TEST_F(PfReplayOrder, AnAnsweredTrimInTheBlockOpenAtTheCutHoldsBesideAPendingMapLog)
{
    constexpr xt_u64 kVictim = 512, kPending = 8000, kFirst = 9000, kSecond = 9600, kFiller = 16384;
    for (const bool gc_between : {false, true}) {
        SCOPED_TRACE(gc_between ? "GC opens its block between two trims" : "one trim");
        acked_.clear();
        std::remove(image_.c_str());
        start_with_gc();
        for (xt_u64 l = 0; l < kVictim; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        const xt_u32 victim = seal_host(kFiller);
        ASSERT_NE(victim, GC_NONE);
        ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR);
        ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR);
        // The hot stream moves on twice after the save; the first of the two
        // blocks never has its map log written.
        ASSERT_NE(seal_host(kFiller), GC_NONE);
        ASSERT_EQ(write(kPending, 64, 2), 0);
        const xt_u32 pending = block_of(kPending);
        ASSERT_NE(pending, GC_NONE);
        fm_meta_test_cut(d(), FM_META_MLOG, 0);
        ASSERT_EQ(gc_rig_move_on(ccp_, kFiller, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); }), pending);
        ASSERT_TRUE(gc_rig_wait([&] { return fm_meta_test_cut_done(d()) != 0; }));
        ASSERT_EQ(fm_meta_test_cut_done(d()), pending);

        ASSERT_EQ(write(kFirst, 64, 3), 0);
        const xt_u32 open = block_of(kFirst);
        ASSERT_NE(open, pending);
        ASSERT_EQ(trim(kFirst, 32), 0);
        ASSERT_EQ(write(kFirst + 40, 8, 4), 0);
        const xt_u32 at_trim = seq_of(open);
        if (gc_between) {
            ASSERT_EQ(write(kSecond, 64, 5), 0);
            ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
            ASSERT_TRUE(gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; }));
            ASSERT_GT(seq_of(open), at_trim) << "the open hot block is raised above the GC block";
            ASSERT_EQ(trim(kSecond, 32), 0);
            ASSERT_EQ(write(kSecond + 40, 8, 6), 0);
            ASSERT_EQ(block_of(kSecond + 40), open);
        }
        ASSERT_EQ(get_open_sblock(d(), MIM_HOT_STREAM0), open);
        const xt_u32 raised = seq_of(open);
        cut_power();

        (void)qlm_os_console_take();
        start_after_cut();
        const std::string log = qlm_os_console_take();
        EXPECT_NE(log.find("start rebuild partial maplog for block: " + std::to_string(pending)), std::string::npos);
        EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
        EXPECT_EQ(check_all(), 0u) << "block " << pending << " pending, open block " << open << " trimmed at number "
                                   << at_trim << ", numbered " << raised << " at the cut\n"
                                   << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        cut_power();
        if (HasFailure()) break;
    }
}

// One GC move into the cold stream's block, `switches` host block switches
// after it (each block taking LBAs the move carried when `rewrite_moved`,
// others when not), then a cut while the last host block's map log is
// being written, with the cold block still open: the start rebuilds that
// block's footer. The host block whose map log was cut, or GC_NONE.
xt_u32 PfReplayOrder::move_switch_and_cut(xt_u32 switches, bool rewrite_moved)
{
    constexpr xt_u64 kVictim = 512, kFiller = 16384;
    start_with_gc();
    for (xt_u64 l = 0; l < kVictim; l += 32)
        if (write(l, 32, 1)) return GC_NONE;
    const xt_u32 victim = seal_host(kFiller);
    if (victim == GC_NONE || blk_ftl_inject_gc_candidate(d(), victim) != NO_ERROR) return GC_NONE;
    if (!gc_rig_wait([&] { return gc_pending_victims(d()) == 0 && block_of(0) != victim; })) return GC_NONE;
    const xt_u32 cold = block_of(0);
    for (xt_u32 i = 0; i < switches; i++) {
        const xt_u64 at = rewrite_moved ? (i * 64) % kVictim : kVictim + i * 8;
        if (write(at, 8, 2 + i)) return GC_NONE;
        if (i + 1 < switches && seal_host(kFiller) == GC_NONE) return GC_NONE;
    }
    // The next block the flusher writes stops before its map log.
    fm_meta_test_cut(d(), FM_META_MLOG, 0);
    const xt_u32 pending = gc_rig_move_on(ccp_, kFiller, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); });
    if (pending == GC_NONE || !gc_rig_wait([&] { return fm_meta_test_cut_done(d()) != 0; }) ||
        fm_meta_test_cut_done(d()) != pending)
        return GC_NONE;
    // The host stream's next block takes data.
    for (xt_u64 l = 0; l < 256; l += 16)
        if (write(kFiller + 1024 + l, 16, 900)) return GC_NONE;
    if (get_open_sblock(d(), MIM_COLD_GC) != cold) return GC_NONE;
    cut_power();
    return pending;
}

// One GC move, a few host block switches after it, then a cut while the
// last host block's map log is being written: the start rebuilds that
// block's footer. The number it gives the block is the block FTL's (which
// counts the GC block's opening and the hot block raised above it), so the
// open blocks' numbering that follows never meets a number twice; the
// drive starts, every acknowledged write reads, and it starts again after
// a second cut.
TEST_F(PfReplayOrder, AFooterRebuiltAfterAGcMoveTakesTheBlockFtlsNumber)
{
    // Many switches (the sealed blocks' replay order) in the long form.
    std::vector<xt_u32> runs{4};
    if (std::getenv("QLM_LONG_TESTS")) runs.push_back(45);
    for (const xt_u32 switches : runs) {
        SCOPED_TRACE("host switches after the move: " + std::to_string(switches));
        acked_.clear();
        std::remove(image_.c_str());
        const xt_u32 pending = move_switch_and_cut(switches, false);
        ASSERT_NE(pending, GC_NONE);
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE("start " + std::to_string(round + 1));
            (void)qlm_os_console_take();
            start_after_cut();
            const std::string log = qlm_os_console_take();
            ASSERT_EQ(log.find("assign_seq, interval"), std::string::npos)
                << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
            if (round == 0) {
                EXPECT_NE(log.find("start rebuild partial maplog for block: " + std::to_string(pending)),
                          std::string::npos);
            }
            EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
            EXPECT_EQ(check_all(), 0u);
            ASSERT_EQ(write(16384 + 300 + round, 1, 10 + round), 0);
            cut_power();
        }
        if (HasFailure()) break;
    }
}

// The host rewrites LBAs GC moved into the cold stream's block in each of
// the host blocks that follow, while the cold block stays open; cut with
// the last host block's map log pending. The start numbers the cold block
// before the host blocks sealed after its opening: none of its (older)
// copies comes back over the rewrites.
TEST_F(PfReplayOrder, AnOpenGcBlockIsNumberedBeforeTheHostBlocksSealedAfterItsOpening)
{
    const xt_u32 pending = move_switch_and_cut(8, true);
    ASSERT_NE(pending, GC_NONE);
    (void)qlm_os_console_take();
    start_after_cut();
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("start rebuild partial maplog for block: " + std::to_string(pending)), std::string::npos);
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
    // The start's log counts the moved copies the rewrites made stale.
    const std::string key = "relocations dropped as stale: ";
    const size_t at = log.find(key);
    ASSERT_NE(at, std::string::npos) << "the replay's decisions are logged";
    EXPECT_GE(std::stoull(log.substr(at + key.size())), 64u);
}

// GC reads a victim's chunks and holds them; the host then rewrites some of
// the LBAs it read and trims others, and its stream leaves the block they
// went to; then GC writes its copies into a cold block it opens now, which
// is numbered after the host's block. The run-time update drops every such
// copy, but the cold block's chunk headers still name them. After a cut no
// dropped copy comes back: the rewrites read their new version, the trims
// read zeros.
TEST_F(PfReplayOrder, AGcCopyReadBeforeAHostRewriteOrTrimStaysDroppedAfterACut)
{
    constexpr xt_u64 kVictim = 1024, kFiller = 16384;
    constexpr xt_u32 kEach = 64;
    xt_u32 victim = GC_NONE;
    gc_t *gc = nullptr;
    sealed_victim(kVictim, kFiller, &victim, &gc);
    ASSERT_FALSE(HasFatalFailure());
    gc_hold(gc, 1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
    // The LBAs GC has read and holds, nothing written yet.
    std::vector<xt_u64> held;
    ASSERT_TRUE(gc_rig_wait([&] {
        held.clear();
        if (__atomic_load_n(&gc->victim, __ATOMIC_ACQUIRE) != victim) return false;
        xt_u32 written = 0;
        held = gc_chunk_lbas(gc, GC_CH_READ, &written);
        return written == 0 && held.size() >= 2 * kEach;
    })) << "GC read " << held.size() << " chunks";
    std::vector<xt_u64> rewritten(held.begin(), held.begin() + kEach), trimmed(held.begin() + kEach,
                                                                               held.begin() + 2 * kEach);
    for (const xt_u64 l : rewritten) ASSERT_EQ(write(l, 1, 2), 0);
    for (const xt_u64 l : trimmed) ASSERT_EQ(trim(l, 1), 0);
    const xt_u32 hot = block_of(rewritten[0]);
    ASSERT_NE(hot, victim);
    ASSERT_EQ(seal_host(kFiller), hot);
    gc_hold(gc, 0);
    xt_u32 cold = GC_NONE;
    moved_into_cold(gc, kVictim, std::vector<xt_u64>(held.begin(), held.begin() + 2 * kEach), hot, &cold);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(seq_of(cold), seq_of(hot)) << "the cold block opened after the host's block";
    ASSERT_NE(qlm_atomic_read(&d()->gpmem_id->param_nps[cold].seal), SEAL_DONE) << "the cold block is still open";
    ASSERT_EQ(check_all(), 0u) << "before the cut";
    cut_power();

    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u);
}

// The completion records of GC's writes into the cold stream held back
// from the driver while armed (the device has placed them): the chunks
// they carry passed GC's check against the map, the cold block they open
// has no number yet.
struct ColdWriteHold {
    rvn_controller *ccp = nullptr;
    qlm_ftl_mq_ctx *target_ctx = nullptr;
    std::mutex m;
    bool armed = true;
    std::vector<qlm_nvme_cmpl> recs;

    static int take(void *ctx, void *cmpl)
    {
        auto *h = static_cast<ColdWriteHold *>(ctx);
        const auto *r = static_cast<const qlm_nvme_cmpl *>(cmpl);
        {
            std::lock_guard<std::mutex> g(h->m);
            if (h->armed && gc_rig_cold_write(h->ccp, r)) {
                h->recs.push_back(*r);
                return 0;
            }
        }
        return rvn_cmpl_driver_cb(h->target_ctx, cmpl);
    }
    size_t held()
    {
        std::lock_guard<std::mutex> g(m);
        return recs.size();
    }
    // In their order.
    void release()
    {
        std::vector<qlm_nvme_cmpl> rs;
        {
            std::lock_guard<std::mutex> g(m);
            armed = false;
            rs.swap(recs);
        }
        for (qlm_nvme_cmpl &r : rs) gc_rig_deliver(target_ctx, &r);
    }
};

// GC checks chunks against the map and sends them to a cold block it opens
// with them; their writes have not completed, so the block has no number
// yet. The host rewrites some of those LBAs and its stream leaves the block
// they went to (sealed, its map pages written); only then do GC's writes
// complete and the cold block open. The run-time update drops the stale
// copies, but the cold block's chunk headers still name them. Then a cut,
// after the saved table has recorded the cold block's number when
// `save_table`: the start replays the open cold block against the map, and
// none of the stale copies comes back.
void PfReplayOrder::cold_block_opens_after_a_rewrite(bool save_table)
{
    constexpr xt_u64 kVictim = 1024, kFiller = 16384;
    constexpr size_t kRewritten = 16;
    xt_u32 victim = GC_NONE;
    gc_t *gc = nullptr;
    sealed_victim(kVictim, kFiller, &victim, &gc);
    ASSERT_FALSE(HasFatalFailure());
    ColdWriteHold hold;
    hold.ccp = ccp_;
    hold.target_ctx = &hd()->mq;
    std::optional<gc_rig_cmpl_target> target;
    target.emplace(qlmv_drive_at(kIdx), ColdWriteHold::take, &hold, &hd()->mq);
    struct release_hold {
        ColdWriteHold *hold;
        ~release_hold() { hold->release(); }
    } release{&hold};
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d(), victim), NO_ERROR);
    // The LBAs GC has checked and sent to the cold stream.
    std::vector<xt_u64> sent;
    // A host write now and then earns GC the throttle's credit for its
    // writes (an idle host gives it only once the throttle sees it idle).
    int polls = 0;
    ASSERT_TRUE(gc_rig_wait([&] {
        if (++polls % 500 == 0 && write(kLbas - 2, 1, 9) != 0) return false;
        sent.clear();
        if (__atomic_load_n(&gc->victim, __ATOMIC_ACQUIRE) != victim) return false;
        sent = gc_chunk_lbas(gc, GC_CH_WRITING);
        // How many GC sends before it waits for its first completions
        // varies: one the device has answered is enough.
        return !sent.empty() && hold.held() > 0;
    })) << "GC sent " << sent.size() << " chunks, " << hold.held() << " completions held";
    ASSERT_EQ(get_open_sblock(d(), MIM_COLD_GC), MIM_NONE) << "the cold block opens at its first completion";
    const std::vector<xt_u64> rewritten(sent.begin(), sent.begin() + std::min(sent.size(), kRewritten));
    for (const xt_u64 l : rewritten) ASSERT_EQ(write(l, 1, 2), 0);
    const xt_u32 hot = block_of(rewritten[0]);
    ASSERT_NE(hot, victim);
    ASSERT_EQ(seal_host(kFiller), hot);
    cover_hot(hot);
    ASSERT_FALSE(HasFatalFailure());
    hold.release();
    target.reset();
    xt_u32 cold = GC_NONE;
    moved_into_cold(gc, kVictim, rewritten, hot, &cold);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(qlm_atomic_read(&d()->gpmem_id->param_nps[cold].seal), SEAL_DONE) << "the cold block is still open";
    ASSERT_EQ(check_all(), 0u) << "before the cut";
    if (save_table) {
        ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR);
        ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR);
    }
    const xt_u32 cold_seq = seq_of(cold), hot_seq = seq_of(hot);
    cut_power();

    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0);
    EXPECT_EQ(check_all(), 0u) << "cold block " << cold << " number " << cold_seq << ", host block " << hot
                               << " number " << hot_seq;
}

TEST_F(PfReplayOrder, AGcCopyCheckedBeforeItsColdBlockOpensDoesNotUndoAHostRewrite)
{
    cold_block_opens_after_a_rewrite(true);
}

// The same with the cut before the saved table records the cold block's
// number: the hot block's footer names no GC block (the cold block opened
// after its seal), only the number GC had taken for it.
TEST_F(PfReplayOrder, AGcCopyCheckedBeforeItsColdBlockOpensStaysStaleWhenTheCutComesBeforeTheTableSave)
{
    cold_block_opens_after_a_rewrite(false);
}

// The start's recount of the blocks' space through the driver's map walk,
// after the replay: after writes, overwrites and trims and a cut, each
// user block's written less invalidated LBAs are the LBAs the map points
// into it, and its consumed less released bytes the space their chunks
// take; sealed blocks and the blocks open at the cut (whose replay
// installed chunks and dropped stale ones) alike. Garbage collection
// chooses its victims by these figures.
TEST_F(PfReplayOrder, BlockCountsAfterACutMatchTheMap)
{
    start_with_gc();
    std::mt19937_64 g(17);
    for (xt_u32 i = 0; i < 300; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
    ASSERT_NE(seal_host(kLbas - 256), GC_NONE);
    // Overwrites within the hot block open at the cut leave stale chunks
    // in it.
    for (xt_u32 i = 0; i < 200; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 8), 2), 0);
    for (xt_u32 i = 0; i < 50; i++) ASSERT_EQ(write(g() % 64 * 16, 4, 3), 0);
    ASSERT_EQ(trim(4000, 300), 0);
    ASSERT_EQ(trim(9001, 3), 0);
    cut_power();
    start_after_cut();
    ASSERT_EQ(check_all(), 0u);

    const xt_u32 n = mim_mem_id_count(d());
    std::vector<xt_u64> lbas(n, 0), bytes(n, 0);
    for (xt_u64 l = 0; l < kLbas; l++) {
        const mentry e = rig_map_entry(d(), l);
        const xt_u32 b = block_of(l);
        if (b >= n) continue;
        lbas[b]++;
        bytes[b] += chunk_release_len(e.comp_len);
    }
    xt_u32 sealed = 0, open = 0;
    for (xt_u32 b = 2; b < n; b++) {
        const mim_param_t p = mim_param_get(d(), b);
        if (p.state == MIM_INVALID_MEM_ID || p.stream > 2) continue;
        const auto sum = [&](size_t member, size_t size) { return mim_percpu_sum(d(), b, member, size); };
        const xt_u64 written = sum(offsetof(mim_percpu_param, total_lba_per), 4);
        const xt_u64 invalid = sum(offsetof(mim_percpu_param, invalid_lba_per), 4);
        const xt_u64 consumed = sum(offsetof(mim_percpu_param, c_space_per), 8);
        const xt_u64 released = sum(offsetof(mim_percpu_param, r_space_per), 8);
        EXPECT_EQ(written - invalid, lbas[b]) << "block " << b;
        EXPECT_EQ(consumed - released, bytes[b]) << "block " << b;
        const bool is_sealed = qlm_atomic_read(&d()->gpmem_id->param_nps[b].seal) == SEAL_DONE;
        if (is_sealed) {
            sealed += lbas[b] != 0;
            EXPECT_EQ(consumed, (xt_u64)qlm_atomic64_read(&d()->gpmem_id->param_nps[b].c_space)) << "block " << b;
        } else if (lbas[b]) {
            open++;
            EXPECT_GT(invalid, 0u) << "open block " << b << " holds overwritten chunks";
        }
    }
    EXPECT_GE(sealed, 1u) << "data in a sealed block";
    EXPECT_GE(open, 1u) << "data in a block open at the cut";
}

}  // namespace
