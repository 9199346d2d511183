// The wear leveller on a running drive: when GC frees a block worn above
// the average while a sealed block of old data lies far below it, the wear
// leveller's own engine moves that block's data into the wear-levelling
// stream, the little-worn block is freed, and every LBA reads back; data
// written just now is not taken for cold.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "address.h"
#include "blk_ftl/gc_rig.h"
#include "blk_ftl_pad.h"
#include "blk_ftl_wl.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "error_handling.h"
#include "flashmanager.h"
#include "ftl/write_stack.h"
#include "gc.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "os/os_control.h"
#include "platform/drive_process.h"
#include "driver/qlmv_test.h"
#include "driver/qlmv_mgmt.h"
#include "driver/qlmv_vu.h"
#include "qlm_vu_ioctl.h"
#include "scheduler_hooks.h"
#include "simdrive/sim_cmd_inject.h"
#include "vendor_blk.h"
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
    // The host stream's sealed blocks, by number.
    std::vector<xt_u32> sealed_host_blocks()
    {
        std::vector<xt_u32> v;
        for (xt_u32 b = 2; b < mim_mem_id_count(d_); b++)
            if (state_of(b) == (xt_u32)MIM_SEALED_MEM_ID && stream_of(b) == 0) v.push_back(b);
        return v;
    }
    // Two moves, the stream leaving its block (`used`) in the second: the
    // block it takes next (`fresh`) holds nothing once the move is done.
    void fresh_wl_block(xt_u32 *used, xt_u32 *fresh);
    // The drive's threads run meanwhile: a block's state and stream are read
    // under the table's state lock, the vendor switches and the move count
    // whole.
    xt_u32 state_of(xt_u32 b) { return mim_get_mem_id_state(d_, b); }
    xt_u32 stream_of(xt_u32 b) { return (xt_u32)mim_param_get(d_, b).stream; }
    xt_u32 moves() { return qlm_sync_fetch(&d_->vu_dbg.vu_tot_wl_done_cnt); }
    // The third move, triggered by a collection of `worn`, of `cold`'s LBAs
    // (none of them lost): once it has ended each lies in `used` (the
    // programs the stream had posted in the block it left) or in `fresh`,
    // the stream's open block.
    void third_move_lands_in(xt_u32 cold, xt_u32 worn, xt_u32 used, xt_u32 fresh)
    {
        std::vector<xt_u64> lbas;
        for (const auto &[l, g] : gen_)
            if (sb_of(l) == cold) lbas.push_back(l);
        ASSERT_FALSE(lbas.empty());
        ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, worn), NO_ERROR);
        ASSERT_TRUE(gc_rig_wait([&] {
            return moves() == 3 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
        })) << wl_stream_state() << dump();
        for (xt_u64 l : lbas) {
            const xt_u32 b = sb_of(l);
            ASSERT_TRUE(b == used || b == fresh) << l << " in " << b;
        }
        EXPECT_EQ(rvn_get_act_blk(kIdx, WL_HOT_STREAM), fresh) << wl_stream_state();
    }
    void relax_cold_window(xt_u32 on) { qlm_sync_set_32bit(&d_->vu_dbg.vu_lower_cold_seq_thrd, on); }
    void hold_move(xt_u32 v) { qlm_sync_set_32bit(&d_->vu_dbg.vu_wl_stop_here, v); }
    xt_u32 move_hold() { return qlm_sync_fetch(&d_->vu_dbg.vu_wl_stop_here); }
    mentry entry_of(xt_u64 lba)
    {
        l2p_lookup_ctx c{};
        c.lba = lba;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        if (l2p_map_lookup(d_, &c, &page, 0) != NO_ERROR || l2p_fill_lookup_ctx(d_, &c, page, nullptr, 0) != NO_ERROR ||
            c.invalid)
            c.mentry.data = MENTRY_NONE;
        return c.mentry;
    }
    // The super block the map places `lba` in.
    xt_u32 sb_of(xt_u64 lba)
    {
        const mentry e = entry_of(lba);
        return mentry_has_data(e) ? rvn_pba2sbid(kIdx, e.pba) : GC_NONE;
    }
    // Every block worn 10 times, `cold` `cold_pe` times, `worn` `worn_pe`
    // times (by default above the average, below its ceiling): a spread of 2
    // either side is allowed. Superblocks 0 and 1 are left to the checkpoint
    // writer, which counts their erases meanwhile (the wear figures count
    // blocks from 2 up); the others are stored whole, as the erases of the
    // drive's free system count them up meanwhile.
    void wear(xt_u32 cold, xt_u32 worn, xt_u16 cold_pe = 0, xt_u16 worn_pe = 11)
    {
        BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
        const auto set = [&](xt_u32 s, xt_u16 pe) { __atomic_store_n(&bm.blockTable[s].hotCount, pe, __ATOMIC_RELAXED); };
        for (xt_u32 s = 2; s < bm.numOfSuperBlock; s++) set(s, 10);
        set(cold, cold_pe);
        set(worn, worn_pe);
        set_wl_default_threshold(kIdx, 2);
    }
    // Each user block worn less than `below`: its erase count, the device
    // layer's status, the block FTL's state, stream, seal and opening number,
    // and the active-block slot that holds it (booked units, programs
    // outstanding, data placed); then each data stream's left block.
    std::string lagging(xt_u32 below)
    {
        BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
        mim_mem_id_t *t = d_->gpmem_id;
        const qlm_blk_fifo &q = bm.blk_fifo;
        std::string s;
        char line[320];
        for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++) {
            const xt_u32 pe = __atomic_load_n(&bm.blockTable[b].hotCount, __ATOMIC_RELAXED);
            if (pe >= below || sblock_status(&bm.blockTable[b]) == BS_GROWN_DEFECT) continue;
            const mim_param_t p = mim_param_get(d_, b);
            snprintf(line, sizeof line,
                     "blk %u pe %u bs %u (stream %u) mim %u stream %u seal %d seq %u (cur %u) c_space %lld", b, pe,
                     sblock_status(&bm.blockTable[b]), __atomic_load_n(&bm.blockTable[b].stream, __ATOMIC_RELAXED),
                     state_of(b), (xt_u32)p.stream,
                     qlm_atomic_read(&t->param_nps[b].seal), p.open_sequence_number,
                     __atomic_load_n(&t->ps.current_open_mem_id_sequence_number, __ATOMIC_RELAXED),
                     (long long)qlm_atomic64_read(&t->param_nps[b].c_space));
            s += line;
            for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
                const qlm_active_blk &a = q.blk_list[i];
                if (__atomic_load_n(&a.blk_id, __ATOMIC_RELAXED) != b) continue;
                snprintf(line, sizeof line,
                         "; slot %u status %u stream %u booked %llu total %llu outstanding %d placed %llu "
                         "ml_cmpl %u padding %u",
                         i, __atomic_load_n(&a.status, __ATOMIC_RELAXED),
                         __atomic_load_n(&a.stream, __ATOMIC_RELAXED),
                         (unsigned long long)__atomic_load_n(&a.booked_sz, __ATOMIC_RELAXED),
                         (unsigned long long)a.total_sblk_sz, qlm_atomic_read(&a.bf2nand_outstanding),
                         (unsigned long long)slot_count(&a.num_wr_app_cmpl),
                         __atomic_load_n(&a.ml_cmpl, __ATOMIC_RELAXED),
                         __atomic_load_n(&a.padding_flg, __ATOMIC_RELAXED));
                s += line;
            }
            s += "\n";
        }
        for (xt_u32 st = 0; st < 3; st++) {
            snprintf(line, sizeof line, "stream %u active blk %d, left blocks", st, (int)rvn_get_act_blk(kIdx, (xt_u8)st));
            s += line;
            // The buffer-to-NAND thread changes the list meanwhile: a
            // glimpse.
            const b2n_left_blks &q = ccp_->b2n_mgr->left_blk[st];
            const xt_u32 n = __atomic_load_n(&q.n, __ATOMIC_RELAXED);
            for (xt_u32 k = 0; k < n && k < B2N_LEFT_BLKS; k++) {
                snprintf(line, sizeof line, " %u", __atomic_load_n(&q.blk[k].blk_id, __ATOMIC_RELAXED));
                s += line;
            }
            s += "\n";
        }
        return s;
    }
    // What the wear-levelling stream's writes wait on: the device layer's
    // WL status and free queue, the switched mark, the stream's machine, its
    // block and room, the map logs it waits for, and the queues its next
    // block comes from.
    std::string wl_stream_state()
    {
        const BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
        const qlm_blk_fifo &q = bm.blk_fifo;
        const b2n_cmd_ctx *c = &ccp_->b2n_mgr->act_b2n_list[WL_HOT_STREAM];
        char line[512];
        snprintf(line, sizeof line,
                 "wl status %u wl fifo empty %u (%u) switched %u; stream 2 b2n status %u wid %u blk %d units left %llu "
                 "pending map logs %d (max %d); queues open-wl %u wl %u erase %u; move in flight %u\n",
                 rvn_get_wl_status(kIdx), wl_free_fifo_is_empty(kIdx), rvn_wl_fifo_size(kIdx), rvn_wl_is_switched(kIdx),
                 b2n_status(c), __atomic_load_n(&c->active_wid, __ATOMIC_RELAXED),
                 (int)rvn_get_act_blk(kIdx, WL_HOT_STREAM),
                 (unsigned long long)rvn_stream_units_left(kIdx, WL_HOT_STREAM), qlm_atomic_read(&c->supd_mpl_cnt),
                 ccp_->b2n_mgr->max_otd_mplog_blk[WL_HOT_STREAM], blk_que_count(&q.blk_que[OPEN_WL_BLK_FIFO]),
                 blk_que_count(&q.blk_que[WL_FIFO]), blk_que_count(&q.blk_que[ERASE_FIFO]),
                 gc_engine_in_flight(wl()->gc));
        // The map-log stream of the wear-levelling stream: its machine, the
        // block it has open and the one the metadata flusher asked for.
        const b2n_cmd_ctx *ml = &ccp_->b2n_mgr->act_b2n_list[WL_HOT_STREAM + 3];
        std::string s = line;
        snprintf(line, sizeof line, "stream 5 b2n status %u blk %u act map-log blk %d next map-log blk %u\n",
                 b2n_status(ml), __atomic_load_n(&ml->ml_blkid, __ATOMIC_RELAXED),
                 qlm_atomic_read(&ccp_->b2n_mgr->act_maplog_blk),
                 __atomic_load_n(&ccp_->b2n_mgr->next_maplog_blk, __ATOMIC_RELAXED));
        s += line + lagging(13);
        // The log's lines of the stream's blocks and the WL hand-out.
        const std::string log = qlm_os_console_take();
        std::vector<std::string> keep;
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string l = log.substr(at, end - at);
            at = end + 1;
            for (const char *k : {"stream 2", "wl ", "WL", "sblock", "stream2", "peh", "empty fifo", "BLK_MAP",
                                  "map log", "meta data", "Resume", "stream 5"})
                if (l.find(k) != std::string::npos) {
                    keep.push_back(l.substr(0, 300));
                    break;
                }
        }
        for (size_t i = keep.size() > 150 ? keep.size() - 150 : 0; i < keep.size(); i++) s += keep[i] + "\n";
        return s;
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
    relax_cold_window(1);
    // The vendor hold keeps the move from starting until it is let go.
    hold_move(1);
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return move_hold() == 2; })) << dump();
    EXPECT_EQ((xt_u32)qlm_atomic_read(&wl()->state), (xt_u32)WL_3_GC_HOT_DATA);
    EXPECT_EQ(state_of(cold), (xt_u32)MIM_WL_CANDIDATE_MEM_ID);
    hold_move(0);
    ASSERT_TRUE(gc_rig_wait([&] {
        return moves() == 1 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    })) << dump();
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("wl is triggered by PE_TOO_LOW"), std::string::npos) << log;
    EXPECT_NE(state_of(cold), (xt_u32)MIM_SEALED_MEM_ID) << "the cold block is freed";
    EXPECT_NE(ccp_->blk_ctrl->block_manager.blockTable[cold].status, BS_SEALED_BLOCK) << "and the device may reuse it";
    EXPECT_EQ(wl()->wl_cold_candidate, WL_NONE);
    EXPECT_EQ(gc_->wl_program_erase_high_candidate_mem_id, 0u) << "the trigger is over";
    EXPECT_EQ(qlm_atomic_read(&d_->vu_dbg.vu_is_wl_triggered), 1);
    // The cold data went to the wear-levelling stream, not GC's cold stream.
    const xt_u32 dest = sb_of(0);
    ASSERT_NE(dest, GC_NONE);
    EXPECT_NE(dest, cold);
    EXPECT_EQ(stream_of(dest), (xt_u32)MIM_WL_HOT_STREAM);
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// A cold block all of whose data the host wrote again holds nothing to
// move, but it goes back to the device only once the map pages of those
// writes are on the media: the device may erase it and hand it out at once,
// and a map page on the media that still names the block's old locations
// would name another block's data after a cut. At the moment the block is
// freed no map page of its LBAs is dirty (the host is idle meanwhile).
TEST_F(Wl, AColdBlockWrittenOverWholeIsFreedOnlyOnceItsLbasMapPagesAreWritten)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 cold = cold_, victim = victim_;
    std::vector<xt_u64> lbas;
    for (const auto &[l, g] : gen_)
        if (sb_of(l) == cold) lbas.push_back(l);
    ASSERT_FALSE(lbas.empty());
    relax_cold_window(1);
    // The move is held once the cold block is chosen; the host then writes
    // all of it again, and the block is looked at once the hold is let go.
    hold_move(1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return move_hold() == 2; })) << dump();
    for (xt_u64 l : lbas) ASSERT_EQ(write(l, 1, 3), 0);
    hold_move(0);
    const auto freed = [&] {
        const xt_u32 s = state_of(cold);
        return s != (xt_u32)MIM_SEALED_MEM_ID && s != (xt_u32)MIM_WL_CANDIDATE_MEM_ID &&
               s != (xt_u32)MIM_GC_DEALLOC_PENDING_MEM_ID;
    };
    ASSERT_TRUE(gc_rig_wait(freed)) << "the cold block is not freed, state " << state_of(cold) << dump();
    mpage_mgr_t *m = d_->mpage_mgr;
    ASSERT_NE(m, nullptr);
    xt_u32 dirty = 0;
    for (xt_u64 l : lbas) {
        l2p_lookup_ctx c{};
        c.lba = l;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        ASSERT_EQ(l2p_map_lookup(d_, &c, &page, 0), NO_ERROR);
        ASSERT_NE(page, nullptr);
        // A page's dirty mark changes under the flush lists' lock.
        unsigned long f = 0;
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        const bool is_dirty = page->header.is_dirty;
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        if (is_dirty && dirty++ < 5) ADD_FAILURE() << "the map page of LBA " << l << " is not written";
    }
    EXPECT_EQ(dirty, 0u);
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// Sees the completion records of the drive before the device layer does.
// The records of the move's writes (its engine's, on the wear-levelling
// stream) are held back and handed over one at a time by `step`: the engine
// has at most GC_WR_CMDS writes of GC_WR_CHUNKS chunks out and sends its
// next one only once one of them has completed. Once the device layer counts
// data placed in the block the move's first write went to (one write has
// completed), `step` asks the stream to leave that block and hands nothing
// more of the move over: what the engine sent by then is less than the cold
// block's data, and the rest waits. A stream that has posted its most
// programs ahead takes the switch only once data has filled some of them:
// `step` pads the block meanwhile (as the error handling does), not with
// the move's records, each of which would let the engine place more of its
// data in the block the stream is leaving. The stream has left once the
// block is handed to its map-log stream (it names the block as its own
// until it has opened the next one); the rest of the move is let go once
// nothing the stream posted there waits for data (its writes in flight
// filled it, or the padding of a stopped stream did, whose flush completion
// is seen here).
struct WlSwitchAfterFirstWrite {
    qlm_mul_drv *d = nullptr;
    rvn_controller *ccp = nullptr;
    qlm_ftl_mq_ctx *target_ctx = nullptr;
    std::mutex m;
    xt_u32 first = GC_NONE;
    bool asked = false;
    std::atomic<bool> flushed{false};
    bool holding = true;
    std::deque<qlm_nvme_cmpl> held;

    static int take(void *ctx, void *cmpl)
    {
        auto *h = static_cast<WlSwitchAfterFirstWrite *>(ctx);
        const auto *r = static_cast<const qlm_nvme_cmpl *>(cmpl);
        const xt_u8 op = r->opcode & 0xFF;
        if (op == qlm_cmd_write || op == qlm_cmd_flush) {
            const rvn_app_cmd_new *slot = fm_app_cmd(h->ccp, r->sq_id, r->command_id);
            if (slot && slot->app_ctrl.stream == WL_HOT_STREAM) {
                std::lock_guard<std::mutex> g(h->m);
                if (op == qlm_cmd_flush && h->asked) h->flushed = true;
                // The padding's own writes pass.
                if (op == qlm_cmd_write && slot->rw.opcode == qlm_cmd_write &&
                    slot->app_ctrl.cb == gc_write_callback && h->holding) {
                    h->held.push_back(*r);
                    return 0;
                }
            }
        }
        return rvn_cmpl_driver_cb(h->target_ctx, cmpl);
    }
    void deliver(qlm_nvme_cmpl r) { gc_rig_deliver(target_ctx, &r); }
    // One step of the move, from the test's thread: true once the stream has
    // left the first block and nothing it posted there waits for data.
    bool step()
    {
        {
            std::lock_guard<std::mutex> g(m);
            if (!asked) return hand_over_one();
            // The hold first: one seen before the switch pads once more at
            // most.
            const bool held_back = b2n_spare_held(ccp->b2n_mgr, WL_HOT_STREAM);
            rvn_ml_state st{};
            const bool known = rvn_ml_blk_state(ccp->rvn_devID, first, &st);
            if (!known || st.in_map_log) return flushed || !known || !st.programs_outstanding;
            if (!held_back) {
                // It takes the switch on the buffer-to-NAND thread's next pass.
                b2n_wake(ccp->b2n_mgr);
                return false;
            }
        }
        // Outside the lock: the padding waits for its completions, which
        // pass through `take`.
        (void)blk_ftl_pad_cold_by_size(d, WL_HOT_STREAM, first, 64);
        return false;
    }
    // Before the switch is asked: one held record handed over, or the
    // switch asked once the first block holds data. Under the lock.
    bool hand_over_one()
    {
        const xt_u8 dev = ccp->rvn_devID;
        // A block the device layer counts empty is left for the stream's
        // later data: a switch there would show nothing.
        if (first != GC_NONE && rvn_get_act_blk(dev, WL_HOT_STREAM) == first && !gc_rig_idle_open(ccp, first)) {
            asked = true;
            gc_rig_switch_stream(ccp->b2n_mgr, WL_HOT_STREAM, 0, first);
            return false;
        }
        if (held.empty()) return false;
        const qlm_nvme_cmpl r = held.front();
        held.pop_front();
        if (first == GC_NONE && r.status == 0) {
            const block_ctrl *bcp = ccp->blk_ctrl;
            const xt_u64 hw = (xt_u64)r.result | ((xt_u64)(r.ext_result & 0xFF) << 32);
            first = addr_sblock(&bcp->geo, hw2sw_pba(bcp, hw) & RVN_PBA_MASK);
        }
        deliver(r);
        return false;
    }
    // Hands every held record over, in turn, and the later ones as they come.
    void release()
    {
        // Under the lock, so that a record that comes meanwhile is not
        // handed over before the held ones.
        std::lock_guard<std::mutex> g(m);
        holding = false;
        for (const qlm_nvme_cmpl &r : held) deliver(r);
        held.clear();
    }
};

// The wear-levelling stream leaves its block in the middle of a move (as a
// small block that fills would): the rest of the cold block's data goes to
// the block the stream takes next, the move ends with the cold block freed,
// and every LBA reads back. The switch is asked for once the move's first
// write has completed, and the move's later writes are let go only once the
// stream has left the block.
TEST_F(Wl, AMoveGoesOnWhenTheStreamLeavesItsBlock)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 cold = cold_;
    relax_cold_window(1);
    qlmv_drive *drive = qlmv_drive_at(kIdx);
    WlSwitchAfterFirstWrite sw;
    sw.d = d_;
    sw.ccp = ccp_;
    sw.target_ctx = &hd_->mq;
    const gc_rig_cmpl_target target(drive, WlSwitchAfterFirstWrite::take, &sw, &hd_->mq);
    // Held records are let go before the driver's own target is back.
    struct release_held {
        WlSwitchAfterFirstWrite *sw;
        ~release_held() { sw->release(); }
    } release{&sw};
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim_), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] { return sw.step(); })) << wl_stream_state() << dump();
    const xt_u32 first = sw.first;
    sw.release();
    ASSERT_TRUE(gc_rig_wait([&] {
        return moves() == 1 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    })) << wl_stream_state() << dump();
    ASSERT_NE(first, GC_NONE);
    EXPECT_NE(first, cold);
    EXPECT_NE(state_of(cold), (xt_u32)MIM_SEALED_MEM_ID) << "the cold block is freed";
    std::map<xt_u32, int> dest;
    for (xt_u64 l = 0; l < 1024; l++) dest[sb_of(l)]++;
    std::string spread;
    for (const auto &[b, n] : dest) spread += " " + std::to_string(b) + ":" + std::to_string(n);
    EXPECT_GE(dest.size(), 2u) << "the cold data spans the blocks the stream took:" << spread;
    EXPECT_EQ(dest.count(first), 1u) << "the first write's block keeps its data:" << spread;
    for (const auto &[b, n] : dest) EXPECT_EQ(stream_of(b), (xt_u32)MIM_WL_HOT_STREAM) << b;
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// GC frees a block worn above the ceiling (the average plus the threshold)
// while no block lies below the floor: the wear leveller is triggered by
// that block's wear, which the device layer sees only while the block is
// still sealed, i.e. before it is handed back. The freed block is kept as
// the wear leveller's hot block: recycled for the wear-levelling stream, it
// takes the moved data, and every LBA reads back.
TEST_F(Wl, BlockFreedAboveTheCeilingBecomesTheHotBlock)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 victim = victim_;
    wear(cold_, victim, 10, 13);
    relax_cold_window(1);
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] {
        return moves() == 1 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    })) << dump();
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("wl is triggered by PE_TOO_HIGH"), std::string::npos) << log;
    EXPECT_EQ(gc_->wl_program_erase_high_candidate_mem_id, 0u) << "the trigger is over";
    EXPECT_EQ(stream_of(victim), (xt_u32)MIM_WL_HOT_STREAM) << "the worn block took the move";
    EXPECT_EQ(ccp_->blk_ctrl->block_manager.blockTable[victim].hotCount, 14u) << "erased once more for it";
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// A stop while the wear leveller's writes are in flight: the stop waits for
// the move under way to finish (its commands complete into the engine's
// buffers, which stay until then), the thread ends, nothing of the engine
// is left in flight, and every LBA reads back.
TEST_F(Wl, StopDuringAMoveWaitsForItsWrites)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 cold = cold_;
    relax_cold_window(1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim_), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] {
        return gc_engine_in_flight(wl()->gc) > 0 || moves() > 0;
    })) << dump();
    wl_stop_wl_thread(d_);
    EXPECT_EQ((xt_u32)qlm_atomic_read(&wl()->state), (xt_u32)WL_7_EXIT_DONE);
    EXPECT_EQ(gc_engine_in_flight(wl()->gc), 0u);
    EXPECT_NE(state_of(cold), (xt_u32)MIM_WL_CANDIDATE_MEM_ID) << "the cold block is settled";
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// The block FTL takes the wear-levelling stream's block for open while the
// stream has none (as after a switch that came between the trigger and the
// preparation, which then clears the switched mark): the preparation asks
// the device layer for nothing, and no switched mark tells the move that its
// writes have no block. The move asks for an ordinary free block, ends, and
// every LBA reads back. Before, its writes waited for good (the stop with
// them).
TEST_F(Wl, AMoveWhoseStreamHasNoBlockAndNoSwitchedMarkGetsOne)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 cold = cold_;
    relax_cold_window(1);
    ASSERT_EQ(rvn_stream_units_left(kIdx, WL_HOT_STREAM), 0u) << "no block of the stream yet";
    ASSERT_EQ(rvn_wl_is_switched(kIdx), 0u);
    mim_mem_id_t *t = d_->gpmem_id;
    const xt_u32 fake = 30;
    ASSERT_EQ(state_of(fake), (xt_u32)MIM_INVALID_MEM_ID);
    mim_set_mem_id_stream(d_, fake, MIM_WL_HOT_STREAM, MIM_OPEN_WL_MEM_ID);
    {
        unsigned long f = 0;
        mim_state_spin_lock(d_, 0, &f);
        __atomic_store_n(&t->ps.param[fake].open_sequence_number, t->ps.current_open_mem_id_sequence_number,
                         __ATOMIC_RELAXED);
        mim_state_spin_unlock(d_, 0, f);
    }
    unsigned long f = 0;
    ASSERT_EQ(mim_push_open_fifo(d_, MIM_WL_HOT_STREAM, fake, &f), NO_ERROR);
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim_), NO_ERROR);
    const bool moved = gc_rig_wait([&] {
        return moves() == 1 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    }, 60);
    // A move that waited is let go, so that the test ends.
    if (!moved) rvn_set_wl_status(kIdx, RVN_WL_GET_PROG_ERR_HOT);
    const std::string log = dump();
    ASSERT_TRUE(gc_rig_wait([&] { return (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE; }));
    (void)mim_pull_open_fifo(d_, MIM_WL_HOT_STREAM, &f);
    mim_state_spin_lock(d_, 0, &f);
    qlm_memset(&t->ps.param[fake], 0, sizeof t->ps.param[fake]);
    mim_state_spin_unlock(d_, 0, f);
    ASSERT_TRUE(moved) << log;
    EXPECT_NE(log.find("wl is triggered open fifo blk 30"), std::string::npos) << log;
    EXPECT_NE(state_of(cold), (xt_u32)MIM_SEALED_MEM_ID) << "the cold block is freed";
    EXPECT_EQ(stream_of(sb_of(0)), (xt_u32)MIM_WL_HOT_STREAM);
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// A stop while the drive fails every write of the move (each failed write
// would be written again, for ever): the stop ends the move where it stands
// instead of finishing it. The thread ends once the commands in flight have
// called back, the cold block keeps its data, sealed again, and every LBA
// reads back. Before, the stop waited for good while the thread went round
// the move at a full core (its waits ended at once on the stop request).
TEST_F(Wl, StopEndsAMoveWhoseWritesTheDriveKeepsFailing)
{
    start_host_io();
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    const xt_u32 cold = cold_;
    relax_cold_window(1);
    simdrive_cmd *card = qlmv_test_card(qlmv_drive_at(kIdx));
    simdrive_inject_write_failures(card, WL_HOT_STREAM, 1u << 30);
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim_), NO_ERROR);
    std::string log;
    const bool failing = gc_rig_wait([&] {
        log += qlm_os_console_take();
        return log.find("write failed") != std::string::npos;
    });
    if (!failing) simdrive_inject_write_failures(card, WL_HOT_STREAM, 0);
    ASSERT_TRUE(failing) << dump();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        wl_stop_wl_thread(d_);
        stopped = true;
    });
    const bool ended = gc_rig_wait([&] { return stopped.load(); }, 60);
    // Let a stop that did not end finish the move, so that the test ends.
    simdrive_inject_write_failures(card, WL_HOT_STREAM, 0);
    stopper.join();
    ASSERT_TRUE(ended) << "the stop waited on the failing move";
    EXPECT_EQ((xt_u32)qlm_atomic_read(&wl()->state), (xt_u32)WL_7_EXIT_DONE);
    EXPECT_EQ(gc_engine_in_flight(wl()->gc), 0u);
    EXPECT_EQ(moves(), 0u);
    EXPECT_EQ(state_of(cold), (xt_u32)MIM_SEALED_MEM_ID) << "the cold block keeps its data";
    EXPECT_EQ(sb_of(0), cold);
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
    EXPECT_EQ(moves(), 0u);
    EXPECT_EQ(state_of(cold), (xt_u32)MIM_SEALED_MEM_ID);
    EXPECT_EQ(wl()->wl_cold_candidate, WL_NONE);
    for (const auto &[lba, g] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}

// The read scrub finds a sealed user block whose data no longer holds well:
// the block is marked as failed and the wear leveller, with no hot block,
// empties it into the wear-levelling stream under host writes. The device
// layer's count of such blocks goes back to 0, the trigger is over and every
// LBA reads back its last write.
TEST_F(Wl, BlockWithFailingDataIsEmptiedUnderHostWrites)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 bad = seal(4096);
    ASSERT_NE(bad, GC_NONE) << dump();
    rvn_set_blk_ftl_ready(kIdx, 1);
    ASSERT_EQ(rvn_get_prog_err_cnt(kIdx), 0u);
    const mentry at = entry_of(0);
    ASSERT_EQ(rvn_pba2sbid(kIdx, at.pba), bad);
    (void)qlm_os_console_take();
    check_read_err_cnt_new(ccp_->blk_ctrl, at.pba, 9, EHDM_DR_GC);
    EXPECT_EQ(state_of(bad), (xt_u32)MIM_PROG_ERR_MEM_ID);
    xt_u64 lba = 6000;
    ASSERT_TRUE(gc_rig_wait([&] {
        if (write(lba, 8, 3) == 0) lba = lba + 8 < 6400 ? lba + 8 : 6000;
        return moves() == 1 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    })) << dump();
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("wl pick eh block"), std::string::npos) << log;
    EXPECT_EQ(rvn_get_prog_err_cnt(kIdx), 0u);
    EXPECT_EQ(gc_->wl_program_erase_high_candidate_mem_id, 0u);
    EXPECT_NE(state_of(bad), (xt_u32)MIM_PROG_ERR_MEM_ID) << "the block is freed";
    EXPECT_EQ(stream_of(sb_of(0)), (xt_u32)MIM_WL_HOT_STREAM);
    for (const auto &[l, g] : gen_) ASSERT_TRUE(reads_back(l)) << l;
}

// The setup of the fresh-block cases. After the first move more host blocks
// are sealed (a drive with six blocks or fewer in use is left alone), with a
// second little-worn block and a worn one among them. The second move starts
// with the stream's block marked to switch: the stream leaves it once data
// has completed some of the programs it had posted there, and the data that
// follows goes to its other programs there, so the block it takes next holds
// nothing. The stream programs a row of its block at a time, and the move's
// data may end before the row it had posted last is full: the stream is then
// padded with filler, a few units at a time, until it has left the block.
void Wl::fresh_wl_block(xt_u32 *used_out, xt_u32 *fresh_out)
{
    cold_and_worn_blocks();
    if (HasFatalFailure()) return;
    relax_cold_window(1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim_), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] {
        return moves() == 1 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    })) << dump();
    const xt_u32 used = rvn_get_act_blk(kIdx, WL_HOT_STREAM);
    ASSERT_EQ(used, sb_of(0)) << wl_stream_state();
    for (xt_u64 k = 0; k < 4; k++) {
        for (xt_u64 l = 3200 + 128 * k; l < 3200 + 128 * (k + 1); l += 32) ASSERT_EQ(write(l, 32, 1), 0);
        ASSERT_NE(seal(6600 + 300 * k), GC_NONE) << dump();
    }
    const std::vector<xt_u32> sealed = sealed_host_blocks();
    ASSERT_GE(sealed.size(), 4u);
    wear(sealed[0], sealed[1]);
    gc_rig_switch_stream(ccp_->b2n_mgr, WL_HOT_STREAM, 0, used);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, sealed[1]), NO_ERROR);
    ASSERT_TRUE(gc_rig_wait([&] {
        return moves() == 2 && (xt_u32)qlm_atomic_read(&wl()->state) == WL_1_IDLE;
    })) << wl_stream_state() << dump();
    // Filler takes a block the device layer hands out for it (the stream
    // gets its next one only so, or from a prepared hot block).
    const auto left = [&] { return rvn_get_act_blk(kIdx, WL_HOT_STREAM) != used; };
    rvn_set_wl_target_padding(kIdx, 1);
    for (int round = 0; round < 64 && !left(); round++) {
        // The stream either leaves now or holds its posted programs until
        // more data comes.
        if (!gc_rig_wait([&] { return left() || b2n_spare_held(ccp_->b2n_mgr, WL_HOT_STREAM); })) break;
        if (left()) break;
        if (blk_ftl_pad_cold_by_size(d_, WL_HOT_STREAM, used, 16) != NO_ERROR) break;
    }
    const bool gone = gc_rig_wait(left);
    rvn_set_wl_target_padding(kIdx, 0);
    ASSERT_TRUE(gone) << wl_stream_state();
    const xt_u32 fresh = rvn_get_act_blk(kIdx, WL_HOT_STREAM);
    ASSERT_NE(fresh, used) << wl_stream_state();
    ASSERT_GE(fresh, 2u) << wl_stream_state();
    ASSERT_TRUE(gc_rig_idle_open(ccp_, fresh)) << wl_stream_state();
    ASSERT_EQ(state_of(fresh), (xt_u32)MIM_INVALID_MEM_ID);
    *used_out = used;
    *fresh_out = fresh;
}

// The wear-levelling stream has left its block in a move and holds a fresh
// one (see fresh_wl_block). A cold-block search with a program error pending
// then does not switch that fresh block early (left empty, it would wait for
// a map log that nothing writes, and the search with it until a stop): the
// search returns, the block stays the stream's own, no early switch is asked
// of it, and the next move goes to the stream (the programs still posted in
// the block it left, then the fresh one). Before, the search waited for good.
TEST_F(Wl, AFreshBlockOfTheStreamIsNotSwitchedForProgramErrors)
{
    start_host_io();
    xt_u32 used = GC_NONE, fresh = GC_NONE;
    fresh_wl_block(&used, &fresh);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(gc_rig_wait([&] { return rvn_get_blk_err_hdl_ready(kIdx) != 0; }));

    // A little-worn block to find and a worn one, a program error counted,
    // the fresh block named hot (as the trigger names the stream's open
    // block), and the search on a thread this test bounds.
    const std::vector<xt_u32> sealed = sealed_host_blocks();
    ASSERT_GE(sealed.size(), 2u);
    const xt_u32 cold = sealed.front(), worn = sealed.back();
    wear(cold, worn);
    rvn_inc_prog_err_cnt(kIdx);
    qlm_atomic_set(&wl()->wl_hot_candidate, (xt_32)fresh);
    std::atomic<bool> done{false};
    xt_u32 got = WL_NONE;
    std::thread search([&] {
        got = wl_search_candidate(d_, 1);
        done = true;
    });
    const bool returned = gc_rig_wait([&] { return done.load(); }, 60);
    // A search that waits is let go by the stop, so that the test ends.
    if (!returned) wl_stop_wl_thread(d_);
    search.join();
    rvn_dec_prog_err_cnt(kIdx);
    qlm_atomic_set(&wl()->wl_hot_candidate, -1);
    ASSERT_TRUE(returned) << "the search waited on the fresh block\n" << wl_stream_state();
    EXPECT_EQ(rvn_get_act_blk(kIdx, WL_HOT_STREAM), fresh) << wl_stream_state();
    const qlm_active_blk *a = get_act_blk(ccp_->b2n_mgr, WL_HOT_STREAM, 0, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qlm_atomic_read(&a->prog_error), 0) << "no early switch asked of the fresh block";
    ASSERT_EQ(got, cold) << dump();
    ASSERT_EQ(state_of(cold), (xt_u32)MIM_WL_CANDIDATE_MEM_ID);

    // The block the search chose is let go (as a search whose move does not
    // follow leaves it), and the next move's trigger finds it again: the
    // move goes into the fresh block.
    ASSERT_EQ(mim_set_mem_id_state(d_, cold, MIM_SEALED_MEM_ID), NO_ERROR);
    // The programs the stream had posted in the block it left take data
    // first, the fresh block the rest.
    third_move_lands_in(cold, worn, used, fresh);
    if (HasFatalFailure()) return;
    for (const auto &[l, g] : gen_) ASSERT_TRUE(reads_back(l)) << l;
}

// The operator's early switch of the wear-levelling stream's fresh block
// (see fresh_wl_block): the device layer leaves the block alone and the
// command says so, as it does for a block that is not the stream's open one
// any more (the block the stream left). The stream keeps its block, and the
// next move's data goes into it. Before, the block was marked and left at
// once with nothing in it, and the stream stopped at that switch: it waited
// for the map logs of two blocks, one of them never to be written, with no
// block to write to.
TEST_F(Wl, TheEarlySwitchCommandLeavesAFreshBlockAndItsStreamWriting)
{
    start_host_io();
    xt_u32 used = GC_NONE, fresh = GC_NONE;
    fresh_wl_block(&used, &fresh);
    if (HasFatalFailure()) return;
    qlm_os_set_capable(1);
    struct drop_capability {
        ~drop_capability() { qlm_os_set_capable(-1); }
    } drop;
    qlmv_vu_gate(hd_.get(), 1);
    const auto earlyswitch = [&](xt_u32 blk) {
        qlm_vu_ioctl_rec r{};
        r.param.func_id = 133;
        snprintf(reinterpret_cast<char *>(r.param.cmdline_buf), sizeof r.param.cmdline_buf, "%x %u",
                 (unsigned)WL_HOT_STREAM, blk);
        EXPECT_EQ(qlmv_blk_ioctl(hd_.get(), IOCTL_VU_CMD, reinterpret_cast<unsigned long>(&r)), 0);
        return r.status;
    };
    (void)qlm_os_console_take();
    EXPECT_EQ(earlyswitch(fresh), ERROR_UNKNOWN);
    EXPECT_EQ(earlyswitch(used), ERROR_UNKNOWN);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("holds no data yet, not switched"), std::string::npos) << log;
    EXPECT_NE(log.find("can't get act blk frm sb " + std::to_string(used)), std::string::npos) << log;
    EXPECT_NE(log.find("no early switch on stream 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("set early switch"), std::string::npos) << log;
    const qlm_active_blk *a = get_act_blk(ccp_->b2n_mgr, WL_HOT_STREAM, 0, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qlm_atomic_read(&a->prog_error), 0) << "the fresh block is not marked";

    // The next move: its data goes to the stream, which stays on the fresh
    // block with room left.
    const std::vector<xt_u32> sealed = sealed_host_blocks();
    ASSERT_GE(sealed.size(), 2u);
    const xt_u32 cold = sealed.front(), worn = sealed.back();
    wear(cold, worn);
    third_move_lands_in(cold, worn, used, fresh);
    if (HasFatalFailure()) return;
    EXPECT_NE(b2n_status(&ccp_->b2n_mgr->act_b2n_list[WL_HOT_STREAM]), (xt_u16)B2N_WAIT_ML) << wl_stream_state();
    EXPECT_GT(rvn_stream_units_left(kIdx, WL_HOT_STREAM), 0u) << wl_stream_state();
    for (const auto &[l, g] : gen_) ASSERT_TRUE(reads_back(l)) << l;
}

// The cold-block search on a quiet drive whose table is set up by hand: the
// current sequence is 1001, every block worn about 10 times (the average the
// search finds) and a hot block named.
// Only blocks at or below the average and older than the window qualify;
// the lowest PE count wins, the lower id on a tie; a block already marked
// for wear levelling is taken at once.
TEST_F(Wl, SearchTakesTheLeastWornBlockOlderThanTheWindow)
{
    start_host_io();
    struct blk {
        xt_u32 seq, pe, state;
    };
    struct search_case {
        const char *name;
        xt_u32 window;   // T
        xt_u8 mode;
        xt_u32 relaxed;  // vu_lower_cold_seq_thrd
        std::vector<blk> blocks;
        int want;        // index into blocks, -1 for none
    };
    const xt_u32 S = MIM_SEALED_MEM_ID, W = MIM_WL_CANDIDATE_MEM_ID;
    const std::vector<search_case> cases = {
        {"window T: 1001 - 55 = 946", 55, 1, 0, {{940, 3, S}, {950, 1, S}, {900, 3, S}}, 0},
        {"window T / 2 in mode 0", 55, 0, 0, {{940, 3, S}, {950, 1, S}, {980, 0, S}}, 1},
        {"relaxed window 4 in mode 1", 55, 1, 1, {{996, 2, S}, {998, 0, S}}, 0},
        {"relaxed window 2 in mode 0", 55, 0, 1, {{996, 2, S}, {998, 0, S}}, 1},
        {"above the average is skipped", 55, 1, 0, {{100, 11, S}, {200, 9, S}}, 1},
        {"nothing old enough", 55, 1, 0, {{990, 0, S}, {960, 0, S}}, -1},
        {"a marked block is taken first", 55, 1, 0, {{100, 0, S}, {999, 10, W}}, 1},
        {"lowest PE, then lowest id", 20, 1, 0, {{500, 5, S}, {10, 4, S}, {700, 4, S}}, 1},
    };
    wl_t *w = wl();
    mim_mem_id_t *t = d_->gpmem_id;
    BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
    // Blocks no stream uses on a fresh drive.
    const xt_u32 first = 30;
    for (xt_u32 b = first; b < first + 3; b++) ASSERT_EQ(state_of(b), (xt_u32)MIM_INVALID_MEM_ID) << b;
    // The map-page flush reads the current sequence meanwhile.
    xt_u32 *cur = &t->ps.current_open_mem_id_sequence_number;
    const xt_u32 saved_cur = __atomic_exchange_n(cur, 1000u, __ATOMIC_RELAXED);
    // The device layer's recorded average is stale on purpose: the search
    // takes the drive's own.
    ccp_->blk_ctrl->aveHotCount = 1;
    qlm_atomic_set(&w->wl_hot_candidate, 40);
    for (const search_case &c : cases) {
        for (xt_u32 s = 0; s < bm.numOfSuperBlock; s++) bm.blockTable[s].hotCount = 10;
        set_wl_default_seq(d_, c.window);
        relax_cold_window(c.relaxed);
        for (size_t k = 0; k < c.blocks.size(); k++) {
            const xt_u32 b = first + (xt_u32)k;
            mim_set_mem_id_stream(d_, b, 0, c.blocks[k].state);
            __atomic_store_n(&t->ps.param[b].open_sequence_number, c.blocks[k].seq, __ATOMIC_RELAXED);
            qlm_atomic_set(&t->param_nps[b].seal, SEAL_DONE);
            bm.blockTable[b].hotCount = c.blocks[k].pe;
        }
        const xt_u32 got = wl_search_candidate(d_, c.mode);
        const xt_u32 want = c.want < 0 ? WL_NONE : first + (xt_u32)c.want;
        EXPECT_EQ(got, want) << c.name;
        if (want != WL_NONE) {
            EXPECT_EQ(state_of(want), (xt_u32)MIM_WL_CANDIDATE_MEM_ID) << c.name;
        }
        for (size_t k = 0; k < c.blocks.size(); k++) {
            const xt_u32 b = first + (xt_u32)k;
            unsigned long f = 0;
            mim_state_spin_lock(d_, 0, &f);
            qlm_memset(&t->ps.param[b], 0, sizeof t->ps.param[b]);
            mim_state_spin_unlock(d_, 0, f);
            qlm_atomic_set(&t->param_nps[b].seal, 0);
        }
    }
    // A drive with six blocks in use or fewer has nothing cold.
    EXPECT_EQ(wl_pick_candidate_based_on_sequence(d_), 0u);
    qlm_atomic_set(&w->wl_hot_candidate, -1);
    relax_cold_window(0);
    __atomic_store_n(cur, saved_cur, __ATOMIC_RELAXED);
}

// The wear-levelling stream's last block stays at the head of its open
// queue until the next block takes data. Sealed, it is open no more: the
// trigger check asks the device layer instead of answering from it, and the
// cold-block search is not bounded by its opening number, so a little-worn
// block opened after it is found. Still open, it answers the trigger and
// bounds the search (the table is set up by hand on a quiet drive: current
// sequence 1001, average PE count 10, a hot block named for the search).
TEST_F(Wl, ASealedBlockAtTheHeadOfTheWearLevellingQueueIsOpenNoMore)
{
    start_host_io();
    wl_t *w = wl();
    mim_mem_id_t *t = d_->gpmem_id;
    BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
    const xt_u32 head = 30, cold = 31, freed = 32;
    for (xt_u32 b = head; b <= freed; b++) ASSERT_EQ(state_of(b), (xt_u32)MIM_INVALID_MEM_ID) << b;
    ASSERT_EQ(get_open_sblock(d_, MIM_WL_HOT_STREAM), (xt_u32)MIM_NONE);
    ASSERT_EQ(rvn_wl_is_switched(kIdx), 0u);
    // The map-page flush reads the current sequence meanwhile.
    xt_u32 *cur = &t->ps.current_open_mem_id_sequence_number;
    const xt_u32 saved_cur = __atomic_load_n(cur, __ATOMIC_RELAXED);
    const struct {
        const char *name;
        bool sealed;
        xt_u32 found;      // the search's answer
        xt_u32 triggered;  // the trigger check's answer for a block at no more than the average
    } cases[] = {
        {"sealed head", true, cold, 0},
        {"open head", false, WL_NONE, 1},
    };
    for (const auto &c : cases) {
        __atomic_store_n(cur, 1000u, __ATOMIC_RELAXED);
        set_wl_default_seq(d_, 55);
        mim_set_mem_id_stream(d_, head, MIM_WL_HOT_STREAM, c.sealed ? MIM_SEALED_MEM_ID : MIM_OPEN_WL_MEM_ID);
        __atomic_store_n(&t->ps.param[head].open_sequence_number, 800u, __ATOMIC_RELAXED);
        qlm_atomic_set(&t->param_nps[head].seal, c.sealed ? SEAL_DONE : 0);
        bm.blockTable[head].hotCount = 12;
        mim_set_mem_id_stream(d_, cold, 0, MIM_SEALED_MEM_ID);
        __atomic_store_n(&t->ps.param[cold].open_sequence_number, 900u, __ATOMIC_RELAXED);
        qlm_atomic_set(&t->param_nps[cold].seal, SEAL_DONE);
        bm.blockTable[cold].hotCount = 0;
        bm.blockTable[freed].hotCount = 0;
        unsigned long f = 0;
        ASSERT_EQ(mim_push_open_fifo(d_, MIM_WL_HOT_STREAM, head, &f), NO_ERROR);
        ccp_->blk_ctrl->aveHotCount = 10;
        qlm_atomic_set(&w->wl_hot_candidate, 40);
        EXPECT_EQ(wl_search_candidate(d_, 1), c.found) << c.name;
        qlm_atomic_set(&w->wl_hot_candidate, -1);
        EXPECT_EQ(is_wl_triggered(d_, freed), c.triggered) << c.name;
        EXPECT_EQ(qlm_atomic_read(&w->wl_hot_candidate), c.triggered ? (int)head : -1) << c.name;
        (void)mim_pull_open_fifo(d_, MIM_WL_HOT_STREAM, &f);
        qlm_atomic_set(&w->wl_hot_candidate, -1);
        for (xt_u32 b : {head, cold}) {
            mim_state_spin_lock(d_, 0, &f);
            qlm_memset(&t->ps.param[b], 0, sizeof t->ps.param[b]);
            mim_state_spin_unlock(d_, 0, f);
            qlm_atomic_set(&t->param_nps[b].seal, 0);
        }
    }
    __atomic_store_n(cur, saved_cur, __ATOMIC_RELAXED);
}

// After a search that found nothing the trigger check holds off T / 4
// freed blocks without asking the device layer; the one after raises the
// level that lets the search take a backup block.
TEST_F(Wl, TriggerHoldsOffAfterAFruitlessSearch)
{
    start_host_io();
    wl_t *w = wl();
    set_wl_default_seq(d_, 8);
    w->recent_seq_cnt = 0;
    const xt_u32 blk = 30;
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(is_wl_triggered(d_, blk), 0u) << k;
        EXPECT_EQ(w->cold_chk_level, 0u) << k;
    }
    (void)is_wl_triggered(d_, blk);
    EXPECT_EQ(w->cold_chk_level, 4u);
    EXPECT_EQ(w->recent_seq_cnt, WL_NONE);
}

// A hot and a cold region: the cold region is written once, the hot one
// overwritten at random while the streams' blocks are switched early so that
// superblocks are erased over and over in a test's time. The blocks that took
// the cold data are made little worn (the rest as if worn three times): the
// wear leveller, triggered as GC frees worn blocks, moves every one of them
// onto worn blocks of its stream under the host's writes, and the freed
// blocks rejoin the hot pool, so the least worn block catches up: it comes
// within the threshold of the average of the blocks the wear leveller acts
// on (the system band's blocks, the erased ones kept for it and the one it
// writes, which no user data reaches, are not among them, nor a block a
// data stream holds that took no data yet: GC's stream, idle while every
// victim is wholly overwritten, keeps its open block, and the blocks the
// switches left before any data reached them, for the rest of the run; nor
// the data streams' open blocks, which it cannot move: the wear-levelling
// stream's, the moves' destination, which no move can empty while it takes
// them, and GC's, which keeps its count while it waits with a little data
// for victims that are not wholly overwritten).
// Before, a stream that left a block with data and then empty ones in quick
// succession and stopped (GC's) left the first unprogrammed and unsealed for
// good: the device layer kept only the last block left, an empty one, which
// it does not pad. That block and the stream's later ones kept their low
// counts, and the least worn stayed 3 or 4 while the average passed 16.
TEST_F(Wl, ColdRegionMovesOffLittleWornBlocksUnderHotOverwrites)
{
    constexpr xt_u64 kCold = 2048, kRun = 16, kSwitchUnits = 128;
    constexpr xt_u32 kThreshold = 1, kWorn = 3;
    start_host_io();
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    // The cold region in blocks of its own (sealed by the flusher before
    // the early switches start), then the hot region.
    for (xt_u64 part = 0; part < kCold; part += kCold / 3) {
        for (xt_u64 l = part; l < std::min(part + kCold / 3, kCold); l += 64) ASSERT_EQ(write(l, 64, 1), 0);
        ASSERT_NE(seal(kCold + part), GC_NONE) << dump();
    }
    std::atomic<bool> running{true};
    std::thread churn([&] {
        while (running) {
            gc_rig_switch_blocks(b2n, kSwitchUnits);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int rc = 0;
    for (xt_u64 l = kCold; l < kLbas && !rc; l += 64) rc = write(l, 64, 1);
    std::set<xt_u32> cold;
    for (xt_u64 l = 0; l < kCold; l++) cold.insert(sb_of(l));
    BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
    // The drive's threads read the erase counts meanwhile (and the free
    // system counts erases): stored whole.
    for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++)
        __atomic_store_n(&bm.blockTable[b].hotCount, (xt_u16)(cold.count(b) ? 0 : kWorn), __ATOMIC_RELAXED);
    __atomic_store_n(&ccp_->blk_ctrl->aveHotCount, 0u, __ATOMIC_RELAXED);
    set_wl_default_threshold(kIdx, kThreshold);
    // A short sequence window: a block a dozen opens old is cold.
    set_wl_default_seq(d_, 16);
    const auto cold_moved = [&] {
        for (xt_u64 l = 0; l < kCold; l += 64)
            if (cold.count(sb_of(l))) return false;
        return true;
    };
    const auto least_worn = [&] {
        xt_u32 mn = 0, mx = 0, avg = 0;
        rvn_blk_pe_min_max_avg(kIdx, &mn, &mx, &avg);
        return mn;
    };
    std::mt19937_64 g(48);
    xt_u32 gen = 2;
    // Levelling takes 12 s alone on two cores and up to three minutes and
    // more on two overloaded ones: the wait stops on the event, bounded
    // inside the test binary's time-out.
    constexpr int kLevelWaitSecs = 240;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kLevelWaitSecs);
    // A move counts once its engine has freed the cold block, a little after
    // the map points away from it: the count is waited for too.
    const auto moves_counted = [&] {
        return moves() >= (xt_u32)cold.size();
    };
    // The least worn block the wear leveller can act on within the threshold
    // of their average.
    const auto idle_open = [&](xt_u32 b) { return gc_rig_idle_open(ccp_, b); };
    // A data stream's open block is beyond the wear leveller's reach (it
    // moves sealed blocks) and keeps its count while the host's blocks cycle
    // on: the wear-levelling stream's own takes the moved cold data and the
    // next moves until it fills (far beyond a test's data), and GC's, once
    // it took a little data, stays open while every victim is wholly
    // overwritten (the early switches take a block only past
    // kSwitchUnits). The host's, switched early, is left out with them.
    const auto open_data_blk = [&](xt_u32 b) {
        if (sblock_status(&bm.blockTable[b]) != BS_ACTIVE_BLOCK) return false;
        for (xt_u8 st = 0; st <= WL_HOT_STREAM; st++)
            if (b == rvn_get_act_blk(kIdx, st)) return true;
        return false;
    };
    const auto beyond_reach = [&](xt_u32 b) { return idle_open(b) || open_data_blk(b); };
    const auto level = [&] {
        const gc_rig_wear w = gc_rig_user_wear(ccp_, beyond_reach);
        return w.min + kThreshold >= w.avg;
    };
    while (!rc && !(cold_moved() && least_worn() > 0 && moves_counted() && level()) &&
           std::chrono::steady_clock::now() < until)
        for (int k = 0; k < 64 && !rc; k++, gen++)
            rc = write(kCold + g() % ((kLbas - kCold) / kRun) * kRun, kRun, gen);
    running = false;
    churn.join();
    ASSERT_EQ(rc, 0) << dump();
    xt_u32 mn = 0, mx = 0, avg = 0;
    rvn_blk_pe_min_max_avg(kIdx, &mn, &mx, &avg);
    const gc_rig_wear w = gc_rig_user_wear(ccp_, beyond_reach);
    std::string idle;
    for (xt_u32 b = 2; b < bm.numOfSuperBlock; b++)
        if (idle_open(b)) idle += " " + std::to_string(b) + " (pe " + std::to_string(bm.blockTable[b].hotCount) + ")";
    const xt_u32 dest = rvn_get_act_blk(kIdx, WL_HOT_STREAM), gc_blk = rvn_get_act_blk(kIdx, 1);
    const auto pe_of = [&](xt_u32 b) { return b < bm.numOfSuperBlock ? (int)bm.blockTable[b].hotCount : -1; };
    printf("%zu cold blocks, wear-levelling moves %u, erase counts: min %u avg %u max %u (user blocks %u %u %u); "
           "held with no data:%s; wear-levelling block %d (pe %d); GC's block %d (pe %d)\n",
           cold.size(), moves(), mn, avg, mx, w.min, w.avg, w.max, idle.empty() ? " none" : idle.c_str(), (int)dest,
           pe_of(dest), (int)gc_blk, pe_of(gc_blk));
    ASSERT_TRUE(cold_moved()) << dump();
    EXPECT_GE(moves(), (xt_u32)cold.size());
    for (xt_u64 l = 0; l < kCold; l += 64)
        EXPECT_EQ(stream_of(sb_of(l)), (xt_u32)MIM_WL_HOT_STREAM) << l;
    EXPECT_GT(mn, 0u) << "every little-worn block was erased again";
    EXPECT_GE(w.min + kThreshold, w.avg) << "the least worn block within the threshold of the average:\n"
                                         << lagging(w.avg - kThreshold) << dump();
    for (const auto &[lba, gn] : gen_) ASSERT_TRUE(reads_back(lba)) << lba;
}
