// Garbage collection on a running drive: host data written through the
// driver's bio entry into a superblock that is then sealed (the block FTL's
// metadata flusher writes its map log and footer), the victim's valid
// chunks moved raw to the cold stream with the map pointing at them, the
// host's rewrites during a move kept, the victim deallocated, and the orderly
// stop of a full drive with nothing to reclaim.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "blk_ftl/gc_rig.h"
#include "blk_ftl/media_fault.h"
#include "blk_ftl_bg.h"
#include "blk_ftl_pad.h"
#include "blk_ftl_throttle.h"
#include "blk_ftl_wl.h"
#include "blk_meta.h"
#include "driver/qlmv_device.h"
#include "flashmanager.h"
#include "os/os_control.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"
#include "ftl/write_stack.h"
#include "gc.h"
#include "gc_pacing.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_gc.h"
#include "platform/drive_process.h"
#include "qlm_assert.h"
#include "qlm_blk_ftl.h"

namespace {

constexpr xt_u64 kLbas = 8192;   // 32 MiB exported

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

bool wait_for(const std::function<bool()> &cond, int secs = kGcRigWaitSecs) { return gc_rig_wait(cond, secs); }

// A block's contents as the host writes them: incompressible, or (every
// third LBA) compressible, so chunks of both sizes are moved.
std::vector<xt_u8> host_block(xt_u64 lba, xt_u32 gen) { return block_of(lba * 7919 + gen, lba % 3 == 0); }

class Gc : public DriveProcess {
protected:
    // Ends a test's hold of the throttle's ticks (only the test sets the GC
    // credit meanwhile) and its mark of the throttle as on.
    struct ThrottleMark {
        qlm_mul_drv *d;
        ~ThrottleMark()
        {
            __atomic_store_n(&d->blk_ftl_throttle_is_on, 0u, __ATOMIC_RELAXED);
            blk_ftl_throttle_hold(d, false);
        }
    };
    // GC has `victim` in hand with every chunk read and none written.
    bool all_read_none_written(xt_u32 victim)
    {
        if (__atomic_load_n(&gc_->victim, __ATOMIC_ACQUIRE) != victim) return false;
        unsigned long f;
        linux_spin_lock_irqsave(&gc_->lock, &f);
        const bool r = gc_->next_read >= gc_->nchunks && !gc_->reads_inflight && gc_->next_write == 0 &&
                       gc_->nchunks && gc_->chunks[0].state == GC_CH_READ;
        linux_spin_unlock_irqrestore(&gc_->lock, f);
        return r;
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
    mentry entry_of(xt_u64 lba) { return rig_map_entry(d_, lba); }
    // Whether the map page of `lba` holds changes not yet written (its
    // dirty mark changes under the flush lists' lock).
    bool map_page_dirty(xt_u64 lba)
    {
        l2p_lookup_ctx c{};
        c.lba = lba;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        EXPECT_EQ(l2p_map_lookup(d_, &c, &page, 0), NO_ERROR);
        if (!page) return true;
        mpage_mgr_t *m = d_->mpage_mgr;
        unsigned long f = 0;
        linux_spin_lock_irqsave(&m->ll_lock, &f);
        const bool dirty = page->header.is_dirty;
        linux_spin_unlock_irqrestore(&m->ll_lock, f);
        return dirty;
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
            EXPECT_TRUE(done.cv.wait_for(g, std::chrono::seconds(kGcRigWaitSecs), [&] { return done.n > 0; }));
            EXPECT_EQ(done.st, NO_ERROR);
        }
        xt_u32 cnt = 0;
        (void)qlm_split_token_release(d_->dev_handle, tok, &cnt);
        buf.resize(bytes);
        return buf;
    }

    xt_u32 seal_host_block(xt_u64 filler_lba)
    {
        return gc_rig_seal_host_block(d_, ccp_, filler_lba, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); });
    }
    // Moves the host stream on from its open superblock and waits until the
    // metadata flusher has written its map log and footer and the block is
    // sealed: the block, or GC_NONE.
    xt_u32 seal_by_flusher(xt_u64 filler)
    {
        return gc_rig_seal_by_flusher(d_, ccp_, filler, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); });
    }
    std::map<xt_u64, mentry> in_block(xt_u32 blk)
    {
        std::map<xt_u64, mentry> out;
        for (xt_u64 l = 0; l < kLbas; l++) {
            const mentry e = entry_of(l);
            if (sb_of(e) == blk) out[l] = e;
        }
        return out;
    }
    void mark_sealed(xt_u32 blk, xt_u64 consumed, xt_u32 stream = 0) { gc_rig_mark_sealed(d_, blk, consumed, stream); }
    // Under the lock of the state's word, which the drive's threads read.
    void set_state(xt_u32 blk, xt_u32 state) { mim_set_mem_id_stream(d_, blk, MIM_KEEP, state); }
    bool victim_done(xt_u32 blk)
    {
        (void)blk;
        return gc_pending_victims(d_) == 0;
    }

    // A GC write into the cold block whose completions are held until the
    // block's programs have ended; whole: none of its parts come before.
    void move_with_held_write(bool whole);
    // The same, whole, while the GC stream waits for its blocks' map logs.
    void held_write_while_stream_waits_for_map_logs();

    std::string dump()
    {
        gc_debug_print(d_, gc_);
        std::string log = qlm_os_console_take();
        return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
    }

    // Stops the drive the orderly way from a thread of its own: whether the
    // stop ended in a minute. If not, `unblock` lets it end so that the
    // test can. The drive's parts are closed after it.
    bool orderly_stop_ends(const std::function<void()> &unblock)
    {
        (void)qlm_os_console_take();
        std::atomic<bool> stopped{false};
        std::thread stop([&] {
            qlmv_blk_ftl_stop(hd_.get());
            stopped = true;
        });
        const bool ended = wait_for([&] { return stopped.load(); }, 60);
        if (!ended) {
            unblock();
            gc_thread_wake_up(d_, gc_, 0);
        }
        stop.join();
        const std::string log = qlm_os_console_take();
        EXPECT_TRUE(has(log, "gc and wl are stopped")) << log;
        close_in_order();
        return ended;
    }

    qlm_mul_drv *d_ = nullptr;
    gc_t *gc_ = nullptr;
    std::map<xt_u64, xt_u32> gen_;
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

// The driver's map check after a move walks the whole map: it finds nothing
// left in a victim GC freed, and an LBA still in a block stops the drive.
TEST_F(Gc, MapCheckFindsNoLbaInAFreedVictimAndStopsOnOneLeft)
{
    start_host_io();
    for (xt_u64 l = 0; l < 512; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    ASSERT_EQ(sb_of(entry_of(0)), victim);
    const xt_32 freed = qlm_atomic_read(&gc_->dealloc_cnt);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic_read(&gc_->dealloc_cnt) != freed; })) << dump();
    (void)qlm_os_console_take();
    EXPECT_EQ(gc_verify_l2p(d_, victim), 0u);
    EXPECT_FALSE(qlm_drive_frozen(d_));
    // LBA 0 moved to the cold stream's block, which still holds it.
    const xt_u32 dest = sb_of(entry_of(0));
    ASSERT_NE(dest, victim);
    ASSERT_NE(dest, GC_NONE);
    EXPECT_EQ(gc_verify_l2p(d_, dest), 1u);
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "lba 0h still points to blk")) << log;
    EXPECT_TRUE(qlm_drive_frozen(d_));
}


// A victim GC gave back keeps its pages on the card until the device layer
// erases it for reuse, which may be much later: once a checkpoint that holds
// it as garbage is written, the card is told to drop its data (the image
// does not grow with what GC freed). Nothing the host reads lies there.
TEST_F(Gc, AFreedVictimsDataIsGivenBackToTheCardOnceACheckpointHoldsIt)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    for (xt_u64 l = 0; l < 1024; l += 64) ASSERT_EQ(write(l, 16, 2), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    const xt_32 freed = qlm_atomic_read(&gc_->dealloc_cnt);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic_read(&gc_->dealloc_cnt) != freed; })) << dump();
    ASSERT_EQ(rvn_start_checkpoint(kIdx), NO_ERROR);
    rvn_wait_checkpoint_write_done(kIdx);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    block_ctrl *bcp = ccp->blk_ctrl;
    ASSERT_EQ(sblock_status(&bcp->block_manager.blockTable[victim]), BS_DEALLOCATED_BLOCK)
        << "the victim waits for its erase";
    // Every good plane of the victim's blocks, on every die, is released.
    sim_drive *media = qlmv_media(qlmv_drive_at(kIdx));
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 planes = sim_drive_geometry(media)->num_planes;
    int checked = 0;
    for (xt_u32 die = 0; die < ccp->sw_cfg.number_of_die; die++) {
        const xt_u64 sw = ((xt_u64)victim << cf->sw_off_blk) + ((xt_u64)die << cf->sw_off_ce);
        const xt_u32 ent = (xt_u32)((sw >> cf->sw_off_ch) & bcp->geo.blk_phy_entrity_mask);
        const xt_u8 bad = bcp->block_manager.fblock[victim][ent].bad_bitmap;
        sim_hw_addr a{};
        ASSERT_EQ(sim_hw_decode(cf, remap_xlat(bcp, sw) & 0xFFFFFFFFFFULL, &a), NO_ERROR);
        const xt_u32 pdie = sim_die_index(sim_drive_geometry(media), a.ch, a.ce, a.lun);
        for (xt_u32 p = 0; p < planes; p++) {
            if (bad & (1u << p)) continue;
            sim_block_info bi{};
            ASSERT_EQ(sim_nand_block_info(sim_drive_nand(media), pdie, p, a.block, &bi), NO_ERROR);
            if (bi.next_page == 0) continue;   // nothing programmed there
            EXPECT_EQ(bi.released, 1) << "die " << die << " plane " << p;
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
    for (xt_u64 l = 0; l < 1024; l += 32) EXPECT_EQ(read(l), host_block(l, gen_[l])) << "lba " << l;
}

// A victim goes back to the device only once the map pages its moves
// changed are written: the device may erase it and hand it out again at
// once, and a map page on the media that still names the victim's old
// locations would then name another block's data after a cut. At the moment
// the victim is deallocated no map page of a moved LBA is still dirty (the
// host is idle meanwhile, so nothing else changes them).
TEST_F(Gc, AVictimIsDeallocatedOnlyOnceTheMapPagesItsMovesChangedAreWritten)
{
    start_host_io();
    constexpr xt_u64 kMoved = 1024;
    for (xt_u64 l = 0; l < kMoved; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    ASSERT_EQ(sb_of(entry_of(0)), victim);
    const xt_32 freed = qlm_atomic_read(&gc_->dealloc_cnt);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic_read(&gc_->dealloc_cnt) != freed; })) << dump();
    ASSERT_NE(d_->mpage_mgr, nullptr);
    xt_u32 dirty = 0;
    for (xt_u64 l = 0; l < kMoved; l++)
        if (map_page_dirty(l) && dirty++ < 5) ADD_FAILURE() << "the map page of LBA " << l << " is not written";
    EXPECT_EQ(dirty, 0u);
    for (xt_u64 l = 0; l < kMoved; l += 7) {
        ASSERT_NE(sb_of(entry_of(l)), victim) << l;
        ASSERT_EQ(read(l), host_block(l, gen_[l])) << l;
    }
}

// A victim sealed by the metadata flusher: its valid chunks come from its own
// footer, map log and CLEN log, checked against the map. Runs rewritten
// inside the block itself (two entries of one LBA in its map log), elsewhere,
// or trimmed are stale; exactly the chunks the map points at in the victim
// are moved, and the host reads its last data.
TEST_F(Gc, ValidityComesFromTheVictimsMapLog)
{
    start_host_io();
    for (xt_u64 l = 0; l < 2048; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    // Rewrites into the same block: runs shifted against the first ones.
    for (xt_u64 l = 8; l < 2048; l += 128) ASSERT_EQ(write(l, 40, 2), 0);
    ASSERT_EQ(qlmv_blk_rw(hd_.get(), QLM_BIO_DISCARD, 1000 * 8, 64 * 4096, nullptr), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    ASSERT_NE(fm_get_footer(d_, victim), nullptr);
    ASSERT_EQ(fm_get_footer(d_, victim)->id, L2P_MEM_ID_FOOTER);
    // Rewritten elsewhere after the seal.
    for (xt_u64 l = 512; l < 768; l += 32) ASSERT_EQ(write(l, 32, 3), 0);
    const std::map<xt_u64, mentry> valid = in_block(victim);
    ASSERT_GT(valid.size(), 1000u);
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(qlm_atomic64_read(&gc_->victims_by_mlog), 1) << log;
    EXPECT_EQ(qlm_atomic64_read(&gc_->victims_by_walk), 0) << log;
    const std::string counts = "valid " + std::to_string(valid.size()) + " moved " + std::to_string(valid.size());
    EXPECT_TRUE(has(log, counts.c_str())) << counts << "\n" << log;
    EXPECT_TRUE(has(log, "Deallocate block")) << log;
    for (xt_u64 l = 0; l < 4096; l++) {
        ASSERT_NE(sb_of(entry_of(l)), victim) << l;
        if (l >= 1000 && l < 1064) {
            ASSERT_FALSE(mentry_has_data(entry_of(l))) << l;
        } else if (gen_.count(l)) {
            ASSERT_EQ(read(l), host_block(l, gen_[l])) << l;
        }
    }
}

// The pacing of a victim sealed by the metadata flusher (whose consumed
// space and count are in its footer, not the table) comes from its real
// space: released R and valid U - R published, a budget and host ceilings
// that let the host write; and the throttle is told, as the victim's reads go
// on, the space that no valid chunk holds (not the bytes moved). GC's first
// victims do not restart the throttle's period either.
TEST_F(Gc, PacingTakesTheVictimsSpaceAndTellsTheThrottleItsInvalidSpace)
{
    start_host_io();
    // Period ends would clear what GC tells: the throttle is the test's. Its
    // state goes as the drive's stop lets it go, after the completion
    // pollers that ask it whether it naps.
    background_stop_pollers(d_);
    blk_ftl_throttle_exit(d_);
    EXPECT_EQ(gc_->first_enter, 1u) << "the throttle's first period starts with GC";
    for (xt_u64 l = 0; l < 2048; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    ASSERT_EQ(qlm_atomic64_read(&d_->gpmem_id->param_nps[victim].c_space), 0) << "the footer holds the space";
    // A third of it rewritten elsewhere.
    for (xt_u64 l = 0; l < 2048; l += 96) ASSERT_EQ(write(l, 32, 2), 0);
    const std::map<xt_u64, mentry> valid = in_block(victim);
    xt_u64 valid_bytes = 0;
    for (const auto &[lba, e] : valid) valid_bytes += chunk_release_len(e.comp_len);
    const gc_blk_space sp = gc_block_space(d_, victim);
    ASSERT_GT(sp.u, valid_bytes);
    ASSERT_GT(sp.r, 0u);
    EXPECT_EQ(sp.t, (xt_u64)fm_get_footer(d_, victim)->footer_total_lba);
    gc_->first_enter = 0;   // as the throttle leaves it after its first period
    qlm_atomic64_set(&d_->invalid_pages, 0);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    EXPECT_EQ(d_->perf_freespace, sp.r);
    EXPECT_EQ(d_->perf_validpages, sp.u - sp.r);
    EXPECT_GT(d_->invalid_page_budget_per_4ms, 0u);
    EXPECT_GT(d_->max_hot_speed, 0u);
    EXPECT_GT(d_->comp_ctx.hot_top_speed, 0u);
    EXPECT_EQ(d_->gc_credit_set, 1u);
    EXPECT_EQ((xt_u64)qlm_atomic64_read(&d_->invalid_pages), sp.u - valid_bytes);
    EXPECT_EQ(gc_->first_enter, 0u) << "a victim pick is no restart of the throttle";
}

// A block the device sealed before the metadata flusher came to it (its map
// log written by another, its slot closed) leaves the flush queue: the
// flusher neither writes a second map log into it nor waits on it ahead of
// every later block, whose map logs go on being written.
TEST_F(Gc, ABlockSealedBeforeItsTurnLeavesTheFlushQueue)
{
    start_host_io();
    for (xt_u64 l = 0; l < 512; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 first = seal_by_flusher(4096);
    ASSERT_NE(first, GC_NONE) << dump();
    (void)qlm_os_console_take();
    ASSERT_EQ(fm_queue_flush_mlog(d_, first), NO_ERROR);
    for (xt_u64 l = 512; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 second = seal_by_flusher(4096);
    ASSERT_NE(second, GC_NONE) << dump();
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "is not an open block of the device any more")) << log;
    EXPECT_EQ(fm_meta_sealed_count(d_), 2u) << log;
}

// A block queued for its map log while its stream still writes to it waits
// for the stream to leave it without holding up the blocks other streams
// leave. GC stages its completed writes slot by slot, so a write placed in
// a block before the stream's open one can be staged after it, and the open
// block is queued then; with GC idle it may stay open for good, and the
// host stream's blocks queued behind it waited for their map logs until the
// host stream could take no more (its writes hung).
TEST_F(Gc, AQueuedBlockItsStreamStillWritesToHoldsUpNoOtherBlock)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    // The GC stream's open block, with the moved chunks, is queued as the
    // slot-by-slot staging queues it.
    const xt_u32 gc_open = rvn_get_act_blk(kIdx, 1);
    rvn_ml_state st{};
    ASSERT_TRUE(gc_open != 0 && rvn_ml_blk_state(kIdx, gc_open, &st)) << gc_open;
    ASSERT_EQ(st.in_map_log, 0u) << "the GC stream still writes to block " << gc_open;
    ASSERT_GT(st.lbas_placed, 0u);
    ASSERT_EQ(fm_queue_flush_mlog(d_, gc_open), NO_ERROR);
    for (xt_u64 l = 0; l < 512; l += 32) ASSERT_EQ(write(l, 32, 3), 0);
    const xt_u32 host = seal_by_flusher(4096);
    EXPECT_NE(host, GC_NONE) << "the host stream's block waited behind GC's open one\n" << dump();
    ASSERT_TRUE(rvn_ml_blk_state(kIdx, gc_open, &st));
    EXPECT_EQ(st.in_map_log, 0u) << "GC's open block is left as it is";
    EXPECT_NE(mim_get_mem_id_state(d_, gc_open), (xt_u32)MIM_SEALED_MEM_ID);
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << "lba " << lba;
}

// Holds back completion records of a GC write (stream 1) and hands every
// other record to the device layer as the driver would; `release` hands the
// held ones over in turn. By default the record of the last part of the
// first GC write of more than one part it sees; `whole`: every record of a
// GC write none of whose parts came yet (after `skip` such writes), so that
// nothing of it reaches the block's counts.
struct GcWriteHold {
    rvn_controller *ccp = nullptr;
    qlm_ftl_mq_ctx *target_ctx = nullptr;
    bool whole = false;
    int skip = 0;
    std::mutex m;
    std::condition_variable cv;
    bool armed = true, held = false;
    std::vector<qlm_nvme_cmpl> recs;

    bool pick(const qlm_nvme_cmpl *r)
    {
        const rvn_app_cmd_new *slot = gc_rig_cold_write(ccp, r);
        if (!slot) return false;
        if (!whole) return slot->app_ctrl.length > 1 && r->idx + 1u == slot->app_ctrl.length;
        // The records of one command come on one queue, one after another.
        if (qlm_atomic_read(const_cast<qlm_atomic_t *>(&slot->app_ctrl.write.commitLength)) != 0) return false;
        return skip-- <= 0;
    }
    static int take(void *ctx, void *cmpl)
    {
        auto *h = static_cast<GcWriteHold *>(ctx);
        const auto *r = static_cast<const qlm_nvme_cmpl *>(cmpl);
        {
            std::lock_guard<std::mutex> g(h->m);
            const bool same = h->held && h->whole && r->sq_id == h->recs[0].sq_id &&
                              r->command_id == h->recs[0].command_id;
            if (same || (h->armed && h->pick(r))) {
                h->recs.push_back(*r);
                h->armed = false;
                h->held = true;
                h->cv.notify_all();
                return 0;
            }
        }
        return rvn_cmpl_driver_cb(h->target_ctx, cmpl);
    }
    // The superblock the first held part was placed in.
    xt_u32 block()
    {
        std::lock_guard<std::mutex> g(m);
        const block_ctrl *bcp = ccp->blk_ctrl;
        const qlm_nvme_cmpl &rec = recs.at(0);
        const xt_u64 hw = (xt_u64)rec.result | ((xt_u64)(rec.ext_result & 0xFF) << 32);
        return addr_sblock(&bcp->geo, hw2sw_pba(bcp, hw) & RVN_PBA_MASK);
    }
    void release()
    {
        std::vector<qlm_nvme_cmpl> rs;
        {
            std::lock_guard<std::mutex> g(m);
            if (!held) return;
            held = false;
            rs.swap(recs);
        }
        for (qlm_nvme_cmpl &r : rs) gc_rig_deliver(target_ctx, &r);
    }
};

// A GC write with parts programmed into the cold block while its command
// had not completed, its completions held back (on a drive, its last parts
// waiting for the stream's next block, or its parts' completions handed out
// after the block's last program completion): the device layer counts a
// write as placed only when the whole command has completed, so the block's
// programs had ended with its staging equal to what was placed. The
// metadata flusher waits for the write before it writes the block's map
// log: the footer counts every chunk the map places in the block, and when
// the block is collected in turn every chunk leaves it and reads back.
// Before, the flusher wrote the map log without the write's chunks, and the
// block's own collection went by it, left them behind and freed the block
// under them. `whole`: no part of the write reaches the device layer, so
// the block's own counts show nothing of it.
void Gc::move_with_held_write(bool whole)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    qlmv_drive *drive = qlmv_drive_at(kIdx);
    GcWriteHold hold;
    hold.ccp = ccp_;
    hold.target_ctx = &hd_->mq;
    hold.whole = whole;
    // Not the block's first write: a left block is padded only once it
    // holds placed data.
    hold.skip = whole ? 2 : 0;
    const gc_rig_cmpl_target target(drive, GcWriteHold::take, &hold, &hd_->mq);
    // Let go of the held records before the driver's own target is back.
    struct release_hold {
        GcWriteHold *hold;
        ~release_hold() { hold->release(); }
    } release{&hold};
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    {
        std::unique_lock<std::mutex> g(hold.m);
        ASSERT_TRUE(hold.cv.wait_for(g, std::chrono::seconds(kGcRigWaitSecs), [&] { return hold.held; })) << dump();
    }
    const xt_u32 cold = hold.block();
    ASSERT_NE(cold, victim);
    // The GC stream leaves the block: the rest of the move fills what it
    // booked there (or the stopped stream's padding does).
    const xt_u64 waits = fm_meta_write_wait_count(d_);
    ASSERT_TRUE(wait_for([&] {
        if (rvn_get_act_blk(kIdx, 1) != cold) return true;
        gc_rig_switch_stream(ccp_->b2n_mgr, 1, 0);
        return false;
    })) << dump();
    rvn_ml_state st{};
    ASSERT_TRUE(wait_for([&] {
        return gc_rig_sealed_by_flusher(d_, ccp_, cold) ||
               (rvn_ml_blk_state(kIdx, cold, &st) && st.in_map_log && !st.programs_outstanding);
    })) << dump();
    if (!whole && !gc_rig_sealed_by_flusher(d_, ccp_, cold)) {
        EXPECT_GT(st.parts_unaccounted, 0u) << "the held write's other parts are not counted as placed";
    }
    // The flusher comes to the block with the write still held: it seals
    // the block, or it waits for the write.
    ASSERT_TRUE(wait_for([&] {
        return gc_rig_sealed_by_flusher(d_, ccp_, cold) || fm_meta_write_wait_count(d_) > waits;
    })) << dump();
    EXPECT_FALSE(gc_rig_sealed_by_flusher(d_, ccp_, cold)) << "sealed while a write into it had not completed";
    hold.release();
    ASSERT_TRUE(wait_for([&] { return victim_done(victim) && gc_rig_sealed_by_flusher(d_, ccp_, cold); })) << dump();
    const std::map<xt_u64, mentry> in_cold = in_block(cold);
    ASSERT_GT(in_cold.size(), 0u);
    const qlm_footer_t *f = fm_get_footer(d_, cold);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(f->footer_total_lba, in_cold.size()) << "the map log names every chunk the map places there";
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, cold), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return victim_done(cold); })) << dump();
    for (const auto &[lba, e] : in_cold) ASSERT_NE(sb_of(entry_of(lba)), cold) << "lba " << lba << " left behind";
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << "lba " << lba;
}

TEST_F(Gc, AMoverWriteCompletingAfterItsBlocksProgramsIsInTheBlocksMapLog) { move_with_held_write(false); }

TEST_F(Gc, AMoverWriteNoneOfWhosePartsCameBeforeItsBlocksProgramsEndedIsInTheBlocksMapLog)
{
    move_with_held_write(true);
}

// Sees the completion records of the drive before the device layer does.
// The records of the engine's writes (their completion callback tells them
// from the padding's) are held back and handed over one at a time by `step`:
// the engine has at most GC_WR_CMDS writes of GC_WR_CHUNKS chunks out and
// sends its next one only once one of them has completed, so the move goes
// on only as fast as the test lets it. The third write the engine completes
// is kept whole (none of its parts reaches the device layer) until
// `release_held`, and the block its first part went to is the cold block.
// Once the device layer counts data placed in the block `step` works on (the
// cold block, then after `next_block` the one the stream goes on to), `step`
// asks the stream to leave it and holds the records back: otherwise the
// engine goes on placing data in the units the stream posted while the
// switch is pending, and can place both victims in the cold block before the
// stream leaves it. A stream that has posted its most programs ahead takes
// the switch only once data has filled some of them: while it holds them,
// `step` hands one more record over (the write the engine sends next fills
// them), or, none being queued, pads the block (as the error handling does;
// padding placed in the cold block is in none of its stagings, and the
// flusher would wait out its time for it). The stream has left a block once
// it is handed to its map-log stream (it names the block as its own until it
// has opened the next one). The cold block is done with once nothing the
// stream posted there waits for data (its writes in flight filled it, or the
// padding of a stopped stream did, whose flush completion is seen here).
struct GcHeldWriteSwitch {
    qlm_mul_drv *d = nullptr;
    rvn_controller *ccp = nullptr;
    qlm_ftl_mq_ctx *target_ctx = nullptr;
    std::mutex m;
    bool holding = true, held = false, asked = false, on_next = false;
    std::atomic<bool> flushed{false};
    xt_u32 cold = GC_NONE, left = GC_NONE;
    // The commands handed over before the held one.
    std::vector<std::pair<xt_u16, xt_u16>> before;
    std::pair<xt_u16, xt_u16> held_cmd{};
    std::deque<qlm_nvme_cmpl> queued;
    std::vector<qlm_nvme_cmpl> held_recs;

    static int take(void *ctx, void *cmpl)
    {
        auto *h = static_cast<GcHeldWriteSwitch *>(ctx);
        const auto *r = static_cast<const qlm_nvme_cmpl *>(cmpl);
        const xt_u8 op = r->opcode & 0xFF;
        if (op == qlm_cmd_flush) {
            const rvn_app_cmd_new *slot = fm_app_cmd(h->ccp, r->sq_id, r->command_id);
            std::lock_guard<std::mutex> g(h->m);
            if (slot && slot->app_ctrl.stream == 1 && h->asked && !h->on_next) h->flushed = true;
        }
        const rvn_app_cmd_new *slot = gc_rig_cold_write(h->ccp, r);
        if (slot && slot->app_ctrl.cb == gc_write_callback) {
            std::lock_guard<std::mutex> g(h->m);
            if (h->held && std::make_pair(r->sq_id, r->command_id) == h->held_cmd) {
                h->held_recs.push_back(*r);
                return 0;
            }
            if (h->holding) {
                h->queued.push_back(*r);
                return 0;
            }
        }
        return rvn_cmpl_driver_cb(h->target_ctx, cmpl);
    }
    void deliver(qlm_nvme_cmpl r) { gc_rig_deliver(target_ctx, &r); }
    // One step, from the test's thread: true once the stream has left the
    // block (the cold one: and nothing it posted there waits for data).
    bool step()
    {
        {
            std::lock_guard<std::mutex> g(m);
            if (!asked) return hand_over_one();
            const bool held_back = b2n_spare_held(ccp->b2n_mgr, 1);
            rvn_ml_state st{};
            const bool known = rvn_ml_blk_state(ccp->rvn_devID, left, &st);
            if (known && st.in_map_log) return on_next || flushed || !st.programs_outstanding;
            if (!known) return gc_rig_sealed_by_flusher(d, ccp, left);
            if (!held_back) {
                // It takes the switch on the buffer-to-NAND thread's next pass.
                b2n_wake(ccp->b2n_mgr);
                return false;
            }
            if (hand_over_next()) return false;
        }
        // Outside the lock: the padding waits for its completions, which
        // pass through `take`.
        (void)blk_ftl_pad_cold_by_size(d, 1, left, 4);
        return false;
    }
    // `step` goes on with the block the stream took after the cold one.
    void next_block()
    {
        std::lock_guard<std::mutex> g(m);
        on_next = true;
        asked = false;
    }
    // Before the switch is asked: one queued record handed over (or kept,
    // the held write's), or the switch asked once the block holds placed
    // data. Under the lock.
    bool hand_over_one()
    {
        const xt_u32 open = rvn_get_act_blk(ccp->rvn_devID, 1);
        const xt_u32 want = on_next ? (open != cold ? open : GC_NONE) : held ? cold : GC_NONE;
        // A block the device layer counts empty would be left with nothing
        // placed in it, and never padded.
        if (want != GC_NONE && want && open == want && !gc_rig_idle_open(ccp, want)) {
            asked = true;
            left = want;
            gc_rig_switch_stream(ccp->b2n_mgr, 1, 0, want);
            return false;
        }
        if (held) {
            (void)hand_over_next();
            return false;
        }
        if (queued.empty()) return false;
        const qlm_nvme_cmpl r = queued.front();
        queued.pop_front();
        const std::pair<xt_u16, xt_u16> cmd{r.sq_id, r.command_id};
        const rvn_app_cmd_new *slot = fm_app_cmd(ccp, r.sq_id, r.command_id);
        // The records of one command come one after another; a command none
        // of whose parts was handed over yet is held when two came before.
        const bool fresh = std::find(before.begin(), before.end(), cmd) == before.end() && slot &&
                           qlm_atomic_read(const_cast<qlm_atomic_t *>(&slot->app_ctrl.write.commitLength)) == 0;
        if (fresh && before.size() >= 2) {
            held = true;
            held_cmd = cmd;
            held_recs.push_back(r);
            const block_ctrl *bcp = ccp->blk_ctrl;
            const xt_u64 hw = (xt_u64)r.result | ((xt_u64)(r.ext_result & 0xFF) << 32);
            cold = addr_sblock(&bcp->geo, hw2sw_pba(bcp, hw) & RVN_PBA_MASK);
            return false;
        }
        if (fresh) before.push_back(cmd);
        deliver(r);
        return false;
    }
    // One queued record handed over, or kept if the held write's: false
    // when none is queued. Under the lock.
    bool hand_over_next()
    {
        if (queued.empty()) return false;
        const qlm_nvme_cmpl r = queued.front();
        queued.pop_front();
        if (held && std::make_pair(r.sq_id, r.command_id) == held_cmd)
            held_recs.push_back(r);
        else
            deliver(r);
        return true;
    }
    // Hands the queued records over, in turn, and the later ones as they
    // come (but the held write's).
    void release_rest()
    {
        // Under the lock, so that a record that comes meanwhile is not
        // handed over before the queued ones.
        std::lock_guard<std::mutex> g(m);
        holding = false;
        for (const qlm_nvme_cmpl &r : queued) {
            if (held && std::make_pair(r.sq_id, r.command_id) == held_cmd)
                held_recs.push_back(r);
            else
                deliver(r);
        }
        queued.clear();
    }
    void release_held()
    {
        std::lock_guard<std::mutex> g(m);
        held = false;
        for (const qlm_nvme_cmpl &r : held_recs) deliver(r);
        held_recs.clear();
    }
};

// The same write held whole while the GC stream waits for its blocks' map
// logs: it left the cold block and then the next one before the cold block's
// map log was written (here it may have two such blocks out, as the
// wear-levelling stream may), and places nothing more until one is written.
// The metadata flusher cannot wait for the stream's writes then (a write
// waiting with the stream would wait for that very map log), and the held
// write, placed in the cold block but not told of, is in none of the
// block's counts: the map log cannot be known whole, and its footer says so
// (garbage collection takes the block's validity from the map). When the
// block is collected in turn every chunk leaves it and reads back. Before,
// the footer counted the block whole without the write's chunks, and the
// block's own collection left them behind.
void Gc::held_write_while_stream_waits_for_map_logs()
{
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    // A second victim keeps the GC stream writing once it has left the cold
    // block: the block it goes on to takes data, and is left in turn.
    for (xt_u64 l = 1024; l < 2048; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim2 = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    ASSERT_NE(victim2, GC_NONE) << dump();
    GcHeldWriteSwitch sw;
    sw.d = d_;
    sw.ccp = ccp_;
    sw.target_ctx = &hd_->mq;
    const gc_rig_cmpl_target target(qlmv_drive_at(kIdx), GcHeldWriteSwitch::take, &sw, &hd_->mq);
    // Held records are let go before the driver's own target is back.
    struct release_all {
        GcHeldWriteSwitch *sw;
        ~release_all()
        {
            sw->release_rest();
            sw->release_held();
        }
    } release{&sw};
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim2), NO_ERROR);
    // The GC stream leaves the cold block with the write held, then the
    // next one once it took data, while the flusher waits for the write:
    // the switch that leaves the stream waiting logs its next status.
    ASSERT_TRUE(wait_for([&] { return sw.step(); })) << dump();
    const xt_u32 cold = sw.cold;
    ASSERT_NE(cold, victim);
    ASSERT_NE(cold, victim2);
    sw.next_block();
    ASSERT_TRUE(wait_for([&] { return sw.step(); })) << dump();
    std::string log;
    const auto waits_for_map_logs = [&] {
        log += qlm_os_console_take();
        for (size_t at = 0; (at = log.find("stream 1, prgEr", at)) != std::string::npos; at++) {
            const size_t end = log.find('\n', at);
            if (log.substr(at, end - at).find("next status " + std::to_string(B2N_WAIT_ML)) != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_for([&] { return waits_for_map_logs() || gc_rig_sealed_by_flusher(d_, ccp_, cold); })) << dump();
    ASSERT_TRUE(waits_for_map_logs()) << "the GC stream never came to wait for its map logs with the write held\n"
                                      << log << dump();
    sw.release_rest();
    // The flusher writes the cold block's map log with the write still held.
    ASSERT_TRUE(wait_for([&] { return gc_rig_sealed_by_flusher(d_, ccp_, cold); })) << dump();
    sw.release_held();
    ASSERT_TRUE(wait_for([&] { return victim_done(victim2); })) << dump();
    const std::map<xt_u64, mentry> in_cold = in_block(cold);
    EXPECT_GT(in_cold.size(), 0u);
    const qlm_footer_t *f = fm_get_footer(d_, cold);
    ASSERT_NE(f, nullptr);
    if (f->id == L2P_MEM_ID_FOOTER) {
        EXPECT_GE(f->footer_total_lba, in_cold.size()) << "a whole footer names every chunk the map places there";
    }
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, cold), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return victim_done(cold); })) << dump();
    xt_u32 left = 0, wrong = 0;
    for (const auto &[lba, e] : in_cold)
        if (sb_of(entry_of(lba)) == cold && ++left <= 4) ADD_FAILURE() << "lba " << lba << " left behind";
    for (const auto &[lba, g] : gen_)
        if (read(lba) != host_block(lba, g) && ++wrong <= 4) ADD_FAILURE() << "lba " << lba << " reads wrong";
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(Gc, AMoverWriteNotToldOfWhileItsStreamWaitsForMapLogsLeavesItsBlockWhenItIsCollected)
{
    start_host_io();
    // The GC stream may have two blocks waiting for their map logs, as the
    // wear-levelling stream may: leaving a second one makes it wait.
    ccp_->b2n_mgr->max_otd_mplog_blk[1] = 2;
    held_write_while_stream_waits_for_map_logs();
}

// A write the flusher gave up waiting for (its block's map log was written
// with an invalid footer) completes later and stages its run for the
// written block: the run can be in no map log and is dropped, counted.
// Before, it started a staging that was never written, made the written
// block its stream's open block again and took the stream's current block
// for one it had left.
TEST_F(Gc, ARunStagedForABlockWhoseMapLogIsWrittenIsDropped)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 sealed = seal_by_flusher(4096);
    ASSERT_NE(sealed, GC_NONE) << dump();
    for (xt_u64 l = 1024; l < 1280; l += 32) ASSERT_EQ(write(l, 32, 2), 0);
    const xt_u32 open = get_open_sblock(d_, 0);
    ASSERT_NE(open, 0u);
    ASSERT_NE(open, sealed);
    const std::map<xt_u64, mentry> in_sealed = in_block(sealed);
    ASSERT_FALSE(in_sealed.empty());
    const auto &[lba, e] = *in_sealed.begin();
    const xt_u8 clen = (xt_u8)e.comp_len;
    const xt_u64 late = fm_meta_late_staging_count(d_);
    EXPECT_EQ(blk_meta_stage_run(d_, 0, sealed, lba, e, &clen, 1), NO_ERROR);
    EXPECT_EQ(fm_meta_late_staging_count(d_), late + 1);
    EXPECT_EQ(get_open_sblock(d_, 0), open) << "the written block is its stream's open block again";
    EXPECT_EQ(blk_meta_seal_pending(d_, open), 0u) << "the stream's current block taken for left";
    // The stream goes on as before.
    EXPECT_NE(seal_by_flusher(6144), GC_NONE) << dump();
    for (const auto &[l, g] : gen_) ASSERT_EQ(read(l), host_block(l, g)) << "lba " << l;
}

// A victim whose footer does not read is left as it is: nothing is moved
// (no garbage taken for data, no data dropped), it stays sealed with all it
// holds, and GC holds until the drive restarts.
TEST_F(Gc, AVictimWhoseFooterDoesNotReadKeepsItsData)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    const std::map<xt_u64, mentry> before = in_block(victim);
    ASSERT_GT(before.size(), 500u);
    // The footer's page on every die fails: the footer does not read and no
    // rebuild gives it back (the parity of its group fails too). The rest
    // of the block reads: a fault on the whole block makes every read of
    // it, the device layer's own sweeps included, a cascade of failing
    // rebuild reads that outlasts the test on a loaded machine.
    const xt_u64 footer = __atomic_load_n(&d_->gpmem_id->param_nps[victim].footer_pba, __ATOMIC_RELAXED);
    ASSERT_NE(footer, 0u);
    sim_hw_addr at{};
    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(qlmv_media(qlmv_drive_at(kIdx))),
                            remap_xlat(ccp_->blk_ctrl, footer & PBA_NONE), &at),
              NO_ERROR);
    sim_fault f{};
    f.kind = SIM_FAULT_READ;
    f.die = SIM_ANY;
    f.block = at.block;
    f.page = at.page;
    f.clear_step = SIM_STEP_NEVER;
    xt_u32 id = 0;
    sim_nand *nand = sim_drive_nand(qlmv_media(qlmv_drive_at(kIdx)));
    ASSERT_EQ(sim_nand_fault_add(nand, &f, &id), NO_ERROR);
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&gc_->is_read_fail, __ATOMIC_RELAXED) && gc_pending_victims(d_) == 0; })) << dump();
    (void)sim_nand_fault_remove(nand, id);
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "read footer with media error")) << log;
    EXPECT_FALSE(has(log, "Deallocate block")) << log;
    EXPECT_EQ(qlm_atomic64_read(&gc_->total_write_lba), 0);
    // The device layer's own sweeps read the failing block too and may hand
    // it to the error handler (program-error state): either way it keeps
    // all it holds.
    const xt_u32 state = mim_get_mem_id_state(d_, victim);
    EXPECT_TRUE(state == MIM_SEALED_MEM_ID || state == MIM_PROG_ERR_MEM_ID) << state;
    EXPECT_EQ(gc_can_reclaim(d_), 0u) << "a held engine frees nothing: writes are not kept waiting";
    for (const auto &[lba, e] : before) {
        ASSERT_EQ(entry_of(lba).data, e.data) << lba;
        ASSERT_EQ(read(lba), host_block(lba, gen_[lba])) << lba;
    }
}

// A chunk of a victim that no read gives back: its data is damaged behind an
// intact header and a second die of its parity group fails too, so no
// rebuild recovers it (a media error). GC moves nothing of it: the LBA is
// reported lost (data-loss mode), keeps its place and its host read fails,
// never returning other bytes; the victim is never freed under it, and the
// engine holds until the next start. The media error locks the drive's reads
// and writes (lifted here the administrator's way, to read the rest back).
TEST_F(Gc, AVictimsUnreadableChunkIsReportedLostAndNeverMoved)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    const std::map<xt_u64, mentry> before = in_block(victim);
    ASSERT_GT(before.size(), 500u);
    sim_drive *m = qlmv_media(qlmv_drive_at(kIdx));
    auto loc_of = [&](xt_u64 pba) {
        sim_hw_addr at{};
        EXPECT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(ccp_->blk_ctrl, pba & PBA_NONE), &at), NO_ERROR);
        return sim_nand_loc{sim_die_index(sim_drive_geometry(m), at.ch, at.ce, at.lun), at.block, at.page};
    };
    const xt_u64 lost = 100;
    const sim_nand_loc a = loc_of(before.at(lost).pba);
    sim_nand_loc b{};
    bool found = false;
    for (const auto &[l, e] : before) {
        const sim_nand_loc x = loc_of(e.pba);
        if (x.block == a.block && x.page == a.page && x.die != a.die) {
            b = x;
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found);
    sim_nand *nand = sim_drive_nand(m);
    for (const auto &[at, kind] : {std::pair{a, SIM_FAULT_READ_DATA}, std::pair{b, SIM_FAULT_READ}}) {
        sim_fault f{};
        f.kind = kind;
        f.die = at.die;
        f.block = at.block;
        f.page = at.page;
        f.clear_step = SIM_STEP_NEVER;
        ASSERT_EQ(sim_nand_fault_add(nand, &f, nullptr), NO_ERROR);
    }
    (void)qlm_os_console_take();
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    // The read completion counts the lost chunk before it logs it: the log
    // is gathered until the line is there too.
    std::string log;
    ASSERT_TRUE(wait_for([&] {
        log += qlm_os_console_take();
        return __atomic_load_n(&gc_->is_read_fail, __ATOMIC_RELAXED) && qlm_atomic64_read(&gc_->lost_lbas) > 0 &&
               has(log, "chunk not moved: data loss");
    })) << dump() << log;
    log += qlm_os_console_take();
    EXPECT_TRUE(has(log, "chunk not moved: data loss")) << log;
    EXPECT_FALSE(has(log, "Deallocate block")) << log;
    EXPECT_TRUE(rvn_is_data_loss_mode(kIdx));
    EXPECT_EQ(gc_can_reclaim(d_), 0u) << "a held engine frees nothing";
    EXPECT_EQ(entry_of(lost).data, before.at(lost).data) << "the unreadable LBA keeps its place";
    // A media error of a GC read puts the drive into the read/write lock of
    // data loss: the host reads nothing, the lost LBA included.
    EXPECT_EQ(rvn_is_nonassert_rwlock(kIdx), 1u);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic_read(&hd_->mdrv_state) == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS; }))
        << dump();
    std::vector<xt_u8> got(4096, 0xEE);
    EXPECT_NE(qlmv_blk_rw(hd_.get(), QLM_BIO_READ, lost * 8, 4096, got.data()), 0) << "the lost LBA's read fails";
    EXPECT_NE(qlmv_blk_rw(hd_.get(), QLM_BIO_READ, (lost + 1) * 8, 4096, got.data()), 0) << "the lock holds reads";
    sim_nand_fault_clear(nand);
    // The administrator's way out, once no read of the held engine can fail
    // any more.
    ASSERT_TRUE(wait_for([&] { return gc_engine_in_flight(gc_) == 0; })) << dump();
    rvn_reset_data_loss_mode(kIdx);
    rvn_clear_read_only_signal(kIdx);
    qlm_mdrv_state_machine(d_, QLM_DEVICE_STATE_RUNNING);
    // Nothing of the victim was lost by the move: every other LBA reads back
    // its last write, from the victim or from its new copy.
    for (const auto &[lba, e] : before) {
        if (lba == lost) continue;
        ASSERT_EQ(read(lba), host_block(lba, gen_[lba])) << lba;
    }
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
    gc_hold(gc_, 1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    // Both read, nothing written yet. The chunk list is the engine's once
    // its victim is published (acquire), and its states change under its lock.
    xt_u32 next_write = ~0u;
    auto read_done = [&](xt_u64 lba) {
        for (xt_u32 i = 0; i < gc_->nchunks; i++)
            if (gc_->chunks[i].lba == lba) return gc_->chunks[i].state == GC_CH_READ;
        return false;
    };
    auto both_read = [&] {
        if (__atomic_load_n(&gc_->victim, __ATOMIC_ACQUIRE) != victim) return false;
        unsigned long f;
        linux_spin_lock_irqsave(&gc_->lock, &f);
        const bool done = read_done(kRewritten) && read_done(kTrimmed);
        next_write = gc_->next_write;
        linux_spin_unlock_irqrestore(&gc_->lock, f);
        return done;
    };
    ASSERT_TRUE(wait_for(both_read)) << dump();
    ASSERT_EQ(next_write, 0u);
    ASSERT_EQ(write(kRewritten, 1, 5), 0);
    ASSERT_EQ(qlmv_blk_rw(hd_.get(), QLM_BIO_DISCARD, kTrimmed * 8, 4096, nullptr), 0);
    const mentry host_copy = entry_of(kRewritten);
    ASSERT_NE(sb_of(host_copy), victim);
    (void)qlm_os_console_take();
    gc_hold(gc_, 0);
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

// Holds back the completion record of the first read the card completes
// once armed, and hands every other record on as the driver would.
struct ReadHold {
    qlm_ftl_mq_ctx *target_ctx = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool armed = true, held = false;
    qlm_nvme_cmpl rec{};
    static int take(void *ctx, void *cmpl)
    {
        auto *h = static_cast<ReadHold *>(ctx);
        const auto *r = static_cast<const qlm_nvme_cmpl *>(cmpl);
        {
            std::lock_guard<std::mutex> g(h->m);
            if (h->armed && (r->opcode & 0xFF) == qlm_cmd_read) {
                h->rec = *r;
                h->armed = false;
                h->held = true;
                h->cv.notify_all();
                return 0;
            }
        }
        return rvn_cmpl_driver_cb(h->target_ctx, cmpl);
    }
    bool wait_held()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(kGcRigWaitSecs), [&] { return held; });
    }
    void release()
    {
        qlm_nvme_cmpl r{};
        {
            std::lock_guard<std::mutex> g(m);
            if (!held) return;
            held = false;
            r = rec;
        }
        gc_rig_deliver(target_ctx, &r);
    }
};

// A host read counts on its block from its lookup until it has ended: GC
// moves the block's data meanwhile but does not hand the block back (the
// device could erase it and program another block's data there before the
// read reaches the card). Once the read has ended the victim goes.
TEST_F(Gc, AVictimWithAHostReadInFlightIsNotDeallocated)
{
    start_host_io();
    for (xt_u64 l = 0; l < 512; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    constexpr xt_u64 kRead = 77;
    ASSERT_EQ(sb_of(entry_of(kRead)), victim);
    ReadHold hold;
    hold.target_ctx = &hd_->mq;
    std::vector<xt_u8> got(4096, 0xEE);
    std::atomic<bool> read_done{false};
    std::thread reader;
    {
        const gc_rig_cmpl_target target(qlmv_drive_at(kIdx), ReadHold::take, &hold, &hd_->mq);
        struct release_hold {
            ReadHold *hold;
            ~release_hold() { hold->release(); }
        } release{&hold};
        reader = std::thread([&] {
            EXPECT_EQ(qlmv_blk_rw(hd_.get(), QLM_BIO_READ, kRead * 8, 4096, got.data()), 0);
            read_done = true;
        });
        ASSERT_TRUE(hold.wait_held());
        EXPECT_FALSE(read_done) << "the held read is the host's";
        EXPECT_GT(mim_hot_read_pending(d_, victim), 0) << "the read in flight counts on its block";
        const xt_32 freed = qlm_atomic_read(&gc_->dealloc_cnt);
        ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
        // Moved and its map pages written: only the read holds it.
        ASSERT_TRUE(wait_for([&] {
            return qlm_atomic_read(&gc_->dealloc_cnt) != freed ||
                   (sb_of(entry_of(kRead)) != victim &&
                    __atomic_load_n(&gc_->deallocate_pending_cnt, __ATOMIC_RELAXED) != 0 && !map_page_dirty(kRead));
        })) << dump();
        EXPECT_EQ(qlm_atomic_read(&gc_->dealloc_cnt), freed) << "the victim went back with a read of it in flight";
        EXPECT_EQ(__atomic_load_n(&gc_->deallocate_pending_cnt, __ATOMIC_RELAXED), 1u);
    }
    reader.join();
    EXPECT_EQ(got, host_block(kRead, gen_[kRead]));
    EXPECT_EQ(mim_hot_read_pending(d_, victim), 0);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    EXPECT_EQ(read(kRead), host_block(kRead, gen_[kRead]));
}

// GC's writes spend the throttle's GC credit: while it is not positive no
// move is written (a credit cut to zero stops them), each write takes its
// size off it, and the moves go on once the credit is there again. The
// throttle's ticks are held so that only the test sets the credit; the
// throttle is marked on as it would be.
TEST_F(Gc, WritesWaitForTheGcCreditAndSpendIt)
{
    start_host_io();
    for (xt_u64 l = 0; l < 128; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    blk_ftl_throttle_hold(d_, true);
    ThrottleMark mark{d_};
    __atomic_store_n(&d_->blk_ftl_throttle_is_on, 1u, __ATOMIC_RELAXED);
    qlm_atomic64_set(&d_->gc_credit, 0);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return sb_of(entry_of(0)) != victim || all_read_none_written(victim); })) << dump();
    ASSERT_EQ(sb_of(entry_of(0)), victim) << "a move was written without GC credit";
    EXPECT_EQ(pace_get(d_->gc_credit_set), 1u) << "the victim's speed calculation turns credit control on";
    // One byte of credit lets one write go, which takes its size.
    qlm_atomic64_set(&d_->gc_credit, 1);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic64_read(&d_->gc_credit) <= 0; })) << dump();
    EXPECT_LT(qlm_atomic64_read(&d_->gc_credit), 0) << "the write spent its size";
    // Plenty: the victim is emptied, its moves paid for.
    constexpr xt_64 kPlenty = 64ll << 20;
    qlm_atomic64_set(&d_->gc_credit, kPlenty);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    for (xt_u64 l = 0; l < 128; l++) ASSERT_NE(sb_of(entry_of(l)), victim) << l;
    EXPECT_GT(kPlenty - qlm_atomic64_read(&d_->gc_credit), 128ll * 1024) << "the moves spent the credit";
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << lba;
}

// The GC credit paces the moves against the host's writes; a host write that
// waits for room writes nothing that would earn GC its credit, so while one
// waits the moves go on without it (else each waits for the other until the
// throttle sees the drive idle).
TEST_F(Gc, MovesGoOnWithoutCreditWhileAHostWriteWaitsForRoom)
{
    start_host_io();
    for (xt_u64 l = 0; l < 128; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    blk_ftl_throttle_hold(d_, true);
    ThrottleMark mark{d_};
    __atomic_store_n(&d_->blk_ftl_throttle_is_on, 1u, __ATOMIC_RELAXED);
    qlm_atomic64_set(&d_->gc_credit, 0);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return sb_of(entry_of(0)) != victim || all_read_none_written(victim); })) << dump();
    ASSERT_EQ(sb_of(entry_of(0)), victim) << "a move was written without GC credit";
    // A host write waits for room as the driver's admission does: in steps,
    // until the victim is freed.
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load()) (void)gc_wait_for_room(d_, 100000);
    });
    const bool done = wait_for([&] { return victim_done(victim); });
    stop.store(true);
    host.join();
    ASSERT_TRUE(done) << "the moves waited for credit the waiting host cannot earn\n" << dump();
    for (xt_u64 l = 0; l < 128; l++) ASSERT_NE(sb_of(entry_of(l)), victim) << l;
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << lba;
}

// A host write short of room takes its share of what the moves reclaim:
// with no victim to pace against it goes at once and spends its size; with
// the share spent and the moves held for GC credit it waits, the moves go
// out without credit meanwhile, and it goes on as they go (not by its
// time-out). The moves earn the victim's released space, up to a cap.
TEST_F(Gc, APacedHostWriteTakesTheMovesShareOfTheReclaim)
{
    start_host_io();
    constexpr xt_u64 kWrite = 4120;
    constexpr xt_u64 kLong = 600ull * 1000 * 1000;   // longer than any wait here
    __atomic_store_n(&gc_->host_share, (xt_64)0, __ATOMIC_SEQ_CST);
    ASSERT_EQ(gc_has_victim(d_), 0u);
    EXPECT_EQ(gc_pace_host_write(d_, kWrite, kLong), 1u) << "nothing to pace against";
    EXPECT_EQ(__atomic_load_n(&gc_->host_share, __ATOMIC_SEQ_CST), -(xt_64)kWrite);

    for (xt_u64 l = 0; l < 128; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    blk_ftl_throttle_hold(d_, true);
    ThrottleMark mark{d_};
    __atomic_store_n(&d_->blk_ftl_throttle_is_on, 1u, __ATOMIC_RELAXED);
    qlm_atomic64_set(&d_->gc_credit, 0);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return sb_of(entry_of(0)) != victim || all_read_none_written(victim); })) << dump();
    ASSERT_EQ(sb_of(entry_of(0)), victim) << "a move was written without GC credit";
    ASSERT_LE(__atomic_load_n(&gc_->host_share, __ATOMIC_SEQ_CST), 0) << "nothing was moved to earn a share";
    // The host writes on, paced, as a host short of room does.
    std::atomic<bool> stop{false};
    std::atomic<int> went{0}, timed_out{0};
    std::thread host([&] {
        while (!stop.load()) (gc_pace_host_write(d_, kWrite, kLong) ? went : timed_out)++;
    });
    const bool moved = wait_for([&] { return victim_done(victim); });
    // Earned by the moves (the victim had released space), and no more
    // than the cap.
    EXPECT_GT(gc_->share_per_chunk, 0u);
    EXPECT_LE(__atomic_load_n(&gc_->host_share, __ATOMIC_SEQ_CST), GC_HOST_SHARE_CAP);
    // A write still waiting is let go.
    stop.store(true);
    __atomic_store_n(&gc_->host_share, GC_HOST_SHARE_CAP, __ATOMIC_SEQ_CST);
    linux_wake_up_interruptible(&gc_->room_wait);
    host.join();
    ASSERT_TRUE(moved) << "the moves waited for credit while paced host writes waited for them\n" << dump();
    EXPECT_GT(went.load(), 0);
    EXPECT_EQ(timed_out.load(), 0);
    for (xt_u64 l = 0; l < 128; l++) ASSERT_NE(sb_of(entry_of(l)), victim) << l;
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << lba;
}

// Between victims (the next one gathered, the last one given back) no move
// can earn a paced host write its share: the write borrows from the share
// instead of waiting, down to the advance (a quarter of the last victim's
// consumed space), and past it waits as before.
TEST_F(Gc, APacedHostWriteBorrowsWhileNoMovesAreOnTheirWay)
{
    start_host_io();
    constexpr xt_u64 kWrite = 64 * 4120;
    constexpr xt_u64 kWait = 2000000;   // far longer than a write that borrows takes
    for (xt_u64 l = 0; l < 128; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 first = seal_host_block(4096);
    ASSERT_NE(first, GC_NONE);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, first), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return victim_done(first); })) << dump();
    const xt_64 advance = __atomic_load_n(&gc_->host_advance, __ATOMIC_RELAXED);
    ASSERT_GE(advance, (xt_64)(4 * kWrite)) << "the collected victim sets the advance";
    // A sealed block worth collecting (all it holds written again), not
    // taken (the drive has room): the host would wait for it, and nothing
    // moves.
    for (xt_u64 l = 0; l < 128; l += 32) ASSERT_EQ(write(l, 32, 2), 0);
    const xt_u32 next = seal_host_block(4096);
    ASSERT_NE(next, GC_NONE);
    for (xt_u64 l = 0; l < 128; l += 32) ASSERT_EQ(write(l, 32, 3), 0);
    for (xt_u64 l = 4096; l < 4096 + 256; l += 32) ASSERT_EQ(write(l, 32, 3), 0);
    // Its consumed space as what it held (the rig marks the whole block).
    mark_sealed(next, gc_block_space(d_, next).r * 2);
    ASSERT_GE(gc_reclaim_gain(d_), GC_MIN_GAIN);
    ASSERT_EQ(__atomic_load_n(&gc_->victim, __ATOMIC_ACQUIRE), GC_NONE);
    __atomic_store_n(&gc_->host_share, (xt_64)0, __ATOMIC_SEQ_CST);
    xt_u64 went = 0;
    while (__atomic_load_n(&gc_->host_share, __ATOMIC_SEQ_CST) > -advance) {
        ASSERT_EQ(gc_pace_host_write(d_, kWrite, kWait), 1u) << "a borrowing write waited, after " << went;
        ASSERT_LE(++went, (xt_u64)advance / kWrite + 1);
    }
    // Past the advance the write waits for moves (none come: its wait ends).
    EXPECT_EQ(gc_pace_host_write(d_, kWrite, 1000), 0u);
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << lba;
}

// Host writes that went unpaid (nothing to pace against, or their wait ran
// out) leave a debt. Once moves are on their way the host repays it at
// half their pace and writes on; it does not wait for the whole debt,
// which a victim that releases less than that repays only when it is given
// back. (The moves go out only while a host write waits: no GC credit.)
TEST_F(Gc, APacedHostWriteInDebtGoesOnAsTheMovesEarn)
{
    start_host_io();
    constexpr xt_u64 kWrite = 64 * 4120;
    constexpr xt_u64 kLong = 600ull * 1000 * 1000;   // longer than any wait here
    constexpr xt_u64 kChunks = 128 + 256;            // the victim's data and the rig's fillers, at most
    ASSERT_EQ(gc_has_victim(d_), 0u);
    __atomic_store_n(&gc_->host_share, (xt_64)0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gc_->host_floor, (xt_64)0, __ATOMIC_SEQ_CST);
    // A debt of four times what the victim below releases.
    const xt_u64 debt = 4 * kChunks * 4120;
    for (xt_u64 b = 0; b < debt; b += kWrite) ASSERT_EQ(gc_pace_host_write(d_, kWrite, kLong), 1u);
    for (xt_u64 l = 0; l < 128; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    // Half of its consumed space released at most.
    mark_sealed(victim, 2 * kChunks * 4120);
    blk_ftl_throttle_hold(d_, true);
    ThrottleMark mark{d_};
    __atomic_store_n(&d_->blk_ftl_throttle_is_on, 1u, __ATOMIC_RELAXED);
    qlm_atomic64_set(&d_->gc_credit, 0);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return sb_of(entry_of(0)) != victim || all_read_none_written(victim); })) << dump();
    ASSERT_EQ(sb_of(entry_of(0)), victim) << "a move was written without GC credit";
    ASSERT_GT(gc_->share_per_chunk, 0u);
    const xt_32 freed = qlm_atomic_read(&gc_->dealloc_cnt);
    xt_u32 rc = 0;
    xt_32 freed_then = 0;
    std::thread host([&] {
        rc = gc_pace_host_write(d_, kWrite, kLong);
        freed_then = qlm_atomic_read(&gc_->dealloc_cnt);
    });
    host.join();
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(freed_then, freed) << "the write waited for the whole victim to repay the debt";
    // The rest of the moves, paid for.
    qlm_atomic64_set(&d_->gc_credit, 64ll << 20);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << lba;
}

// The debug entry takes only user blocks that are not victims already.
TEST_F(Gc, InjectedCandidatesAreChecked)
{
    start_host_io();
    gc_hold(gc_, 1);
    const xt_u32 limit = d_->num_block + 2;
    for (xt_u32 b : {0u, 1u, limit, limit + 5, 0xFFFFFFFFu})
        EXPECT_EQ(blk_ftl_inject_gc_candidate(d_, b), ERROR_INVALID_PARAM) << b;
    EXPECT_EQ(gc_pending_victims(d_), 0u);
}

// The cold streams count as asleep once both threads of GC's engine and the
// wear leveller's engine sleep, and the map-page debug print says so.
TEST_F(Gc, ColdStreamsCountAsAsleepOnceBothEnginesSleep)
{
    start_host_io();
    ASSERT_NE(wl_of_drive(d_), nullptr);
    ASSERT_TRUE(wait_for([&] { return gc_cold_stream_is_sleep(d_) != 0 && gc_is_sleep(d_) && wgc_is_sleep(d_); }));
    // The threads wake now and then to look for work: the print is taken
    // again until it falls in a quiet moment.
    std::string log;
    EXPECT_TRUE(wait_for([&] {
        (void)qlm_os_console_take();
        mpage_debug_print(d_, 0);
        log = qlm_os_console_take();
        return has(log, "gc_cold_stream_is_sleep: 1,");
    })) << log;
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
        set_state(r.blk, r.state);
        qlm_atomic_set(&t->param_nps[r.blk].seal, (xt_32)r.seal);
        mim_add_released_space(d_, r.blk, r.released);
    }
    // The lowest block the picker may take, whatever it released.
    EXPECT_EQ(gc_find_first_valid_candidate(d_, nullptr, 1), 20u);
    EXPECT_EQ(gc_find_max_free_blk(d_), 21u);
    set_state(21, MIM_GC_CANDIDATE_MEM_ID);
    EXPECT_EQ(gc_find_max_free_blk(d_), 20u);
    set_state(20, MIM_GC_DEALLOC_PENDING_MEM_ID);
    EXPECT_EQ(gc_find_max_free_blk(d_), GC_NONE) << "nothing left worth taking";
    EXPECT_EQ(gc_find_first_valid_candidate(d_, nullptr, 1), 22u) << "taken blocks are passed over";
    for (const row &r : rows) set_state(r.blk, MIM_INVALID_MEM_ID);
}

// What GC's next reclaim gives back, against the least a host write at the
// floor waits for: a sealed block that released little more than its map
// log's share is a victim (GC would move it) but not worth waiting for (its
// data would only fill the next cold block); one that released a good share
// is.
TEST_F(Gc, AHostAtTheFloorWaitsOnlyForAVictimThatGivesBackAGoodShare)
{
    start_host_io();
    ASSERT_EQ(gc_reclaim_gain(d_), 0u) << "nothing sealed";
    struct row {
        xt_u32 blk;
        xt_u64 used, released;
        bool worth;   // with the rows before it
    };
    const row rows[] = {
        {20, 1000000, 1000, false},    // about its map log's share
        {21, 1000000, 50000, false},   // 5 %
        {22, 1000000, 300000, true},   // 30 %
    };
    for (const row &r : rows) {
        mark_sealed(r.blk, r.used, 0);
        set_state(r.blk, MIM_SEALED_MEM_ID);
        qlm_atomic_set(&d_->gpmem_id->param_nps[r.blk].seal, (xt_32)SEAL_DONE);
        mim_add_released_space(d_, r.blk, r.released);
        EXPECT_EQ(gc_has_victim(d_), 1u) << r.blk;
        EXPECT_EQ(gc_reclaim_gain(d_) >= GC_MIN_GAIN, r.worth) << r.blk << ": gain " << gc_reclaim_gain(d_);
    }
    for (const row &r : rows) set_state(r.blk, MIM_INVALID_MEM_ID);
}

// The orderly stop of a drive whose free superblocks are at or below the
// level where GC keeps collecting, with nothing to reclaim (no sealed block
// has released space): GC gives up collecting and the stop ends.
TEST_F(Gc, OrderlyStopEndsOnAFullDriveWithNothingToReclaim)
{
    start_host_io();
    for (xt_u64 l = 0; l < 256; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    // Every free superblock counts as below both levels.
    // Levels GC and the throttle read as they run: stored whole.
    __atomic_store_n(&d_->card_info.free_block_fifo_size, 200, __ATOMIC_RELAXED);
    qlm_sync_set_32bit(&d_->gc_stop_trigger, 250);
    qlm_sync_set_32bit(&d_->gc_stop_trigger_prev, 250);
    gc_thread_wake_up(d_, gc_, 0);
    ASSERT_LE(gc_free_count(d_), qlm_free_fifo_size(d_) + 4);
    EXPECT_TRUE(orderly_stop_ends([&] {
        // The level goes back.
        __atomic_store_n(&d_->card_info.free_block_fifo_size, 0, __ATOMIC_RELAXED);
    })) << "the stop waited for space nothing could reclaim";
}

// The orderly stop of a drive whose GC engine is held at its break point
// (the vendor command's) with a victim half moved: the stop lets the engine
// write again, it finishes the victim and the stop ends. Before, the held
// write thread never wrote, the victim never settled and the stop retried
// every second for ever.
TEST_F(Gc, OrderlyStopEndsWhileTheEngineIsHeldAtItsBreakPoint)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_by_flusher(4096);
    ASSERT_NE(victim, GC_NONE) << dump();
    gc_hold(gc_, 1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic64_read(&gc_->total_read_lba) > 0; })) << dump();
    EXPECT_TRUE(orderly_stop_ends([&] { gc_hold(gc_, 0); })) << "the stop waited for a held engine";
}

// Random overwrites of ten times the exported capacity, the host's
// superblocks moved on every 2 MiB (so that this card's 248 MiB superblocks
// fill and recycle in a test's time) and sealed by the metadata flusher:
// garbage collection keeps free superblocks above the floor the write path
// keeps, no write is refused, and every LBA reads back its last data.
TEST_F(Gc, RandomOverwritesKeepFreeSuperblocksAboveTheFloor)
{
    constexpr xt_u64 kExport = 8192, kRun = 16, kSwitchUnits = 512;
    start_host_io(kExport);
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    const xt_u32 start_free = gc_free_count(d_);
    std::atomic<xt_u32> min_free{start_free};
    std::atomic<bool> running{true};
    std::thread watch([&] {
        while (running) {
            min_free = std::min(min_free.load(), gc_free_count(d_));
            gc_rig_switch_blocks(b2n, kSwitchUnits);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::mt19937_64 g(47);
    xt_u32 gen = 2;
    int rc = 0;
    xt_u64 done = 0;
    for (xt_u64 l = 0; l < kExport && !rc; l += 64) rc = write(l, 64, 1);
    for (; done < 10 * kExport && !rc; done += kRun, gen++) rc = write(g() % (kExport / kRun) * kRun, kRun, gen);
    running = false;
    watch.join();
    ASSERT_EQ(rc, 0) << "after " << done << " LBAs" << dump();
    for (xt_u64 l = 0; l < kExport; l++) ASSERT_EQ(read(l), host_block(l, gen_[l])) << "lba " << l;
    EXPECT_GT(min_free.load(), 3u) << "free superblocks went down to the floor";
    // Whether the free count went below GC's trigger first depends on how
    // soon GC takes the blocks the overwrites empty: only that it freed
    // superblocks is checked (on a loaded machine the victims it took may
    // still be on their way to the free queue when the writes end).
    EXPECT_TRUE(wait_for([&] { return qlm_atomic_read(&gc_->dealloc_cnt) > 0; }))
        << "from " << start_free << " free superblocks";
    EXPECT_EQ(qlm_atomic_read(&gc_->vu_is_gc_triggered), 1) << "superblocks were freed" << dump();
    // The flusher sealed every victim with a footer that describes it: its
    // validity came from its own map log.
    EXPECT_GT(qlm_atomic64_read(&gc_->victims_by_mlog), 0);
    EXPECT_EQ(qlm_atomic64_read(&gc_->victims_by_walk), 0);
    printf("free superblocks: %u at the start, %u at least; %lld chunks moved; victims %lld by their map log, %lld "
           "by the map\n",
           start_free, min_free.load(), (long long)qlm_atomic64_read(&gc_->total_write_lba),
           (long long)qlm_atomic64_read(&gc_->victims_by_mlog), (long long)qlm_atomic64_read(&gc_->victims_by_walk));
}

// The host moves its stream on to the next superblock and then writes no
// more: the units the stream had booked in the block it left are padded and
// programmed all the same, so the metadata flusher writes that block's map
// log and footer and the block is sealed (GC could take it), without waiting
// for more host data that may never come.
TEST_F(Gc, ABlockLeftByAStreamThatStopsIsSealed)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
    ASSERT_NE(a, nullptr);
    const xt_u16 blk = a->blk_id;
    __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);   // asks the stream to move on
    b2n_wake(b2n);
    for (xt_u64 l = 2048; l < 4096 && rvn_get_act_blk(kIdx, 0) == blk; l += 4) ASSERT_EQ(write(l, 4, 1), 0);
    ASSERT_NE(rvn_get_act_blk(kIdx, 0), blk);
    EXPECT_TRUE(wait_for([&] { return gc_rig_sealed_by_flusher(d_, ccp_, blk); }, 120))
        << "programs outstanding " << qlm_atomic_read(&a->bf2nand_outstanding) << "\n"
        << dump();
    for (xt_u64 l = 0; l < 1024; l++) ASSERT_EQ(read(l), host_block(l, gen_[l])) << l;
}


// The host moves its stream on twice in quick succession, the second time
// before any data reached the block it moved to (as a stream whose block is
// switched while it has posted units but no data: GC gone idle under the
// rigs' switches), and then writes no more. The first block, holding data,
// is padded and sealed all the same; the empty one is not padded (nothing
// would ever ask for its map log): it waits for the stream's later data.
// Before, the device layer kept only the last block left, skipped it as
// empty, and never padded the first, whose map log never came.
TEST_F(Gc, BlocksLeftInQuickSuccessionByAStreamThatStopsAreAllSealed)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    const auto placed = [&](xt_u16 blk) {
        rvn_ml_state st{};
        return rvn_ml_blk_state(kIdx, blk, &st) ? st.lbas_placed : 0;
    };
    // The read-disturb mark asks the stream to move on; data written until
    // it has.
    xt_u64 l = 2048;
    const auto move_on = [&](qlm_active_blk *a) {
        const xt_u16 blk = a->blk_id;
        __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);
        b2n_wake(b2n);
        for (; l < kLbas && rvn_get_act_blk(kIdx, 0) == blk; l += 4)
            if (write(l, 4, 1)) return false;
        return rvn_get_act_blk(kIdx, 0) != blk;
    };
    qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(move_on(a));
    // The next block is asked to move on at once, while the stream still
    // posts units in it: once it has posted enough ahead it looks at the
    // mark only as data come, so on a slow pass the block takes data first
    // and the next one is tried.
    xt_u16 first = 0, second = 0;
    for (int tries = 0; tries < 20 && !second; tries++) {
        qlm_active_blk *b = get_act_blk(b2n, 0, 0, 1);
        ASSERT_NE(b, nullptr);
        const xt_u16 blk = b->blk_id;
        __atomic_store_n(&b->rd_distb_in, 1, __ATOMIC_RELEASE);
        b2n_wake(b2n);
        if (wait_for([&] { return rvn_get_act_blk(kIdx, 0) != blk; }, 2) && !placed(blk)) {
            first = a->blk_id;
            second = blk;
        } else {
            if (rvn_get_act_blk(kIdx, 0) == blk) {
                ASSERT_TRUE(move_on(b));
            }
            a = b;
        }
    }
    ASSERT_NE(second, 0) << "no block was left before data reached it\n" << dump();
    EXPECT_TRUE(wait_for([&] { return gc_rig_sealed_by_flusher(d_, ccp_, first); }, 120))
        << "blk " << first << " programs outstanding " << qlm_atomic_read(&a->bf2nand_outstanding) << "\n"
        << dump();
    EXPECT_FALSE(gc_rig_sealed_by_flusher(d_, ccp_, second));
    EXPECT_EQ(placed(second), 0u) << "nothing padded the empty block";
    for (const auto &[lba, g] : gen_) ASSERT_EQ(read(lba), host_block(lba, g)) << lba;
}

// A GC write tells the device layer how many map-log entries its runs need:
// one, and one more for every run that crosses a map page (250 blocks of the
// radix map) or the end of a zone.
TEST_F(Gc, AWriteCountsAMapLogEntryMoreForEachRunCrossingAMapPage)
{
    start_host_io();
    ASSERT_EQ(d_->fmap_size, 1u);
    const xt_u32 zone = d_->l2pmap_ctx->lba_per_zone;
    ASSERT_GT(zone, 500u);
    struct row {
        std::vector<std::pair<xt_u64, xt_u32>> segs;
        xt_u16 want;
    };
    const row rows[] = {
        {{{249, 3}}, 2},                      // starts one block before a page boundary
        {{{249, 1}}, 1},                      // a single block never crosses
        {{{0, 68}}, 1},                       // inside one page
        {{{182, 68}}, 1},                     // ends exactly at the boundary
        {{{183, 68}}, 2},                     // one block past it
        {{{249, 2}, {499, 2}, {600, 5}}, 3},  // two of three runs cross
        {{{(xt_u64)zone - 1, 3}}, 2},         // a zone end with a full last page
    };
    for (const row &r : rows) {
        qlm_lba_list l{};
        for (const auto &[a, c] : r.segs) {
            l.lba_arr[l.nr_seg].lba = a;
            l.lba_arr[l.nr_seg].nr_seg_lba = c;
            l.nr_seg++;
            l.nr_lba += c;
        }
        EXPECT_EQ(gc_mlog_split(d_, &l), r.want) << r.segs[0].first << "+" << r.segs[0].second;
    }
}

// The moves reach the map by runs: the chunks of consecutive LBAs written
// in one GC command are one map update, not one each, and every LBA maps
// to its new copy and reads back its data.
TEST_F(Gc, MovesReachTheMapByRuns)
{
    start_host_io();
    for (xt_u64 l = 0; l < 224; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    const std::map<xt_u64, mentry> valid = in_block(victim);
    ASSERT_GE(valid.size(), 224u);
    ASSERT_LE(valid.size(), (size_t)GC_SLOTS) << "all of it read before the first write";
    // Held until every chunk is read: the writes then take full commands.
    gc_hold(gc_, 1);
    const xt_64 read0 = qlm_atomic64_read(&gc_->total_read_lba);
    const xt_64 runs0 = qlm_atomic64_read(&gc_->map_runs), moved0 = qlm_atomic64_read(&gc_->total_write_lba);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic64_read(&gc_->total_read_lba) - read0 >= (xt_64)valid.size(); }))
        << dump();
    gc_hold(gc_, 0);
    gc_thread_wake_up(d_, gc_, 0);
    ASSERT_TRUE(wait_for([&] { return victim_done(victim); })) << dump();
    const xt_64 moved = qlm_atomic64_read(&gc_->total_write_lba) - moved0;
    const xt_64 runs = qlm_atomic64_read(&gc_->map_runs) - runs0;
    EXPECT_EQ(moved, (xt_64)valid.size());
    // 68 chunks a command; a run also ends where the LBAs or the cold
    // block do.
    EXPECT_LE(runs, moved / 68 + 8) << "moved " << moved;
    for (const auto &[lba, e] : valid) {
        ASSERT_NE(sb_of(entry_of(lba)), victim) << lba;
        ASSERT_EQ(entry_of(lba).comp_len, e.comp_len) << lba;
        EXPECT_EQ(read(lba), host_block(lba, gen_[lba])) << lba;
    }
}

// The orderly stop of a drive whose GC victim waits to be handed back for
// map pages that are not written while it waits (the map-page flush worker
// held here): the stop's wait for the engine gives up once it has made no
// progress for its bound, says so, and goes on; the stop's map drain then
// writes every changed page. Before, the stop retried every second for ever.
TEST_F(Gc, OrderlyStopGoesOnWithoutAnEngineThatMakesNoProgress)
{
    start_host_io();
    for (xt_u64 l = 0; l < 1024; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 victim = seal_host_block(4096);
    ASSERT_NE(victim, GC_NONE);
    mpage_mgr_t *m = d_->mpage_mgr;
    ASSERT_NE(m, nullptr);
    qlm_atomic_set(&m->stop_thrd, 1);
    ASSERT_EQ(wait_mpage_flsh_and_mpage_gc_sleep(d_), 1);
    ASSERT_EQ(blk_ftl_inject_gc_candidate(d_, victim), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&gc_->deallocate_pending_cnt, __ATOMIC_RELAXED) > 0; }))
        << dump();
    gc_->stop_wait_s = 2;
    (void)qlm_os_console_take();
    std::thread stop([&] { qlmv_blk_ftl_stop(hd_.get()); });
    // Once the stop is past the engine, the map-page workers are let go.
    const bool went_on = wait_for([&] { return qlm_atomic_read(&m->is_gsd) != 0; }, 60);
    qlm_atomic_set(&m->stop_thrd, 0);
    mpage_wake_flush(d_);
    stop.join();
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(went_on) << "the stop waited for an engine without progress";
    EXPECT_TRUE(has(log, "gc made no progress for 2 s")) << log;
    EXPECT_FALSE(has(log, "mpage stop timeout")) << log;
    EXPECT_FALSE(has(log, "_do_freeze")) << "the drive froze: " << log;
    close_in_order();
}
