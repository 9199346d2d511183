// The media error handler on a running drive, driven by the events the
// simulated drive produces: a read that fails on the card (the device layer
// rebuilds it from parity and reports the read error), a chunk that no
// rebuild recovers, an early switch of the host stream's open block, a
// program error; and the stream padding with its filler units.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "blk_ftl/gc_rig.h"
#include "blk_ftl/media_fault.h"
#include "blk_ftl_error_handling.h"
#include "blk_ftl_pad.h"
#include "blk_ftl_read_disturb.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_test.h"
#include "ftl/write_stack.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "platform/drive_process.h"
#include "qlm_blk_ftl.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_nand.h"
#include "scheduler_hooks.h"
#include "read.h"
#include "drive_service.h"

namespace {

constexpr xt_u64 kLbas = 8192;

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }
// The rig's bound: a rebuild of an unreadable chunk under host writes takes
// minutes on a loaded machine under ThreadSanitizer.
bool wait_for(const std::function<bool()> &cond, int secs = kGcRigWaitSecs) { return gc_rig_wait(cond, secs); }
std::vector<xt_u8> host_block(xt_u64 lba, xt_u32 gen) { return block_of(lba * 7919 + gen, lba % 3 == 0); }

class Eh : public DriveProcess {
protected:
    void start_host_io()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd_.get(), 1), NO_ERROR);
        hd_->blk_ftl->gc_on = 0;
        ASSERT_EQ(qlmv_blk_io_start(hd_.get(), kLbas), NO_ERROR);
        d_ = hd_->blk_ftl;
        eh_ = blk_ftl_err_handle_of(d_);
        ASSERT_NE(eh_, nullptr);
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
    int read(xt_u64 lba, std::vector<xt_u8> *out)
    {
        out->assign(4096, 0xEE);
        return qlmv_blk_rw(hd_.get(), QLM_BIO_READ, lba * 8, 4096, out->data());
    }
    mentry entry_of(xt_u64 lba) { return rig_map_entry(d_, lba); }
    sim_nand *nand() { return rig_nand(kIdx); }
    sim_nand_loc loc_of(xt_u64 pba) { return rig_nand_loc(kIdx, ccp_, pba); }
    void fail_reads(xt_u64 pba, bool all_dies, sim_fault_kind kind = SIM_FAULT_READ)
    {
        rig_fail_reads(kIdx, ccp_, pba, all_dies, kind);
    }
    // Host data in a sealed superblock: LBAs 0 to `lbas` - 1 written, then
    // the block sealed. The block.
    xt_u32 sealed_host_data(xt_u64 lbas = 1024)
    {
        for (xt_u64 l = 0; l < lbas; l += 32) EXPECT_EQ(write(l, 32, 1), 0);
        return gc_rig_seal_host_block(d_, ccp_, 4096, [this](xt_u64 l, xt_u32 n) { return write(l, n, 9); });
    }
    // The LBAs whose chunks lie in the die page of `pba`.
    std::vector<xt_u64> lbas_on_page(xt_u64 pba)
    {
        const sim_nand_loc at = loc_of(pba);
        std::vector<xt_u64> out;
        for (const auto &[lba, g] : gen_) {
            const mentry e = entry_of(lba);
            if (!mentry_has_data(e)) continue;
            const sim_nand_loc l = loc_of(e.pba);
            if (l.die == at.die && l.block == at.block && l.page == at.page) out.push_back(lba);
        }
        return out;
    }
    // The requests queued so far, read under the queue's lock.
    xt_u32 eh_added()
    {
        unsigned long f = 0;
        linux_spin_lock_irqsave(&eh_->lock, &f);
        const xt_u32 n = eh_->request_added;
        linux_spin_unlock_irqrestore(&eh_->lock, f);
        return n;
    }
    static xt_u64 rd_added(blk_ftl_read_distb_t *rd)
    {
        unsigned long f = 0;
        linux_spin_lock_irqsave(&rd->lock, &f);
        const xt_u64 n = rd->request_added;
        linux_spin_unlock_irqrestore(&rd->lock, f);
        return n;
    }
    // The read-disturb threshold (both bounds) and the count's interval,
    // changed while the drive's reads count: written whole, as the drive
    // reads them.
    void set_read_disturb_bound(xt_u32 v, bool fast_check = true)
    {
        __atomic_store_n(&ccp_->read_disturb_lower_bound, v, __ATOMIC_RELAXED);
        __atomic_store_n(&ccp_->read_disturb_higher_bound, v, __ATOMIC_RELAXED);
        if (fast_check) __atomic_store_n(&ccp_->performance_provision, 1, __ATOMIC_RELAXED);
    }
    bool eh_done(xt_u32 n)
    {
        return __atomic_load_n(&eh_->request_done, __ATOMIC_ACQUIRE) >= n && blk_ftl_is_error_handle_finished(d_);
    }
    // Waits for `cond` under host writes (LBAs from 6000 on).
    bool under_load(const std::function<bool()> &cond)
    {
        xt_u64 lba = 6000;
        return wait_for([&] {
            if (cond()) return true;
            if (write(lba, 8, 3) == 0) lba = lba + 8 < 6400 ? lba + 8 : 6000;
            return cond();
        });
    }
    // Waits for the handler under host writes: its rewrites are placed as
    // the host stream fills its units.
    bool eh_done_under_load(xt_u32 n)
    {
        return under_load([&] { return eh_done(n); });
    }
    // A read error reported, and the handler held after it has read the
    // unit's chunks into its buffers (the vendor hold before its rewrites).
    // The LBA whose read failed, or a fatal failure.
    xt_u64 hold_while_serving()
    {
        const xt_u32 blk = sealed_host_data();
        EXPECT_NE(blk, GC_NONE);
        const xt_u64 victim = 100;
        const mentry e = entry_of(victim);
        EXPECT_EQ(rvn_pba2sbid(kIdx, e.pba), blk);
        fail_reads(e.pba, false);
        qlm_atomic_set(&d_->vu_dbg.vu_stop_eh_write, 1);
        std::vector<xt_u8> got;
        EXPECT_EQ(read(victim, &got), 0);
        EXPECT_TRUE(wait_for([&] {
            return __atomic_load_n(&eh_->eh_state, __ATOMIC_ACQUIRE) == EH_2_SUBMIT_WRITE &&
                   qlm_atomic_read(&eh_->eh_read_received) > 0;
        })) << tail();
        return victim;
    }
    // A read-disturb report of host data, and the relocator at work on it
    // (its moves take at least 2 ms a page); false when it never started. A
    // report that does not come, or whose range the relocator finishes (or
    // drops) before the test looks, is made again on a block written afresh.
    bool relocator_busy()
    {
        blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d_);
        if (!rd) return false;
        for (int attempt = 0; attempt < 4; attempt++) {
            const xt_u32 blk = sealed_host_data(3072);
            if (blk == GC_NONE) return false;
            const xt_u64 victim = 100;
            const sim_nand_loc at = loc_of(entry_of(victim).pba);
            // A low threshold, checked every 16 reads; reads of one page in a
            // row count as one: they take turns with reads of another die.
            set_read_disturb_bound(1);
            xt_u64 other = victim;
            for (const auto &[l, g] : gen_)
                if (loc_of(entry_of(l).pba).die != at.die) other = l;
            const xt_u64 added = rd_added(rd);
            std::vector<xt_u8> got;
            for (int i = 0; i < 8192 && rd_added(rd) == added; i++)
                if (read(i % 2 ? other : victim, &got) != 0) return false;
            set_read_disturb_bound(0xFFFFFFFFu, false);
            if (rd_added(rd) == added) continue;
            if (wait_for([&] {
                    return __atomic_load_n(&rd->rd_state, __ATOMIC_ACQUIRE) != RD_0_IDLE ||
                           blk_ftl_is_read_disturb_handle_finished(d_);
                }) &&
                !blk_ftl_is_read_disturb_handle_finished(d_))
                return true;
        }
        return false;
    }
    // Every LBA written reads back its last write.
    void every_lba_reads_back()
    {
        std::vector<xt_u8> got;
        for (const auto &[l, g] : gen_) {
            ASSERT_EQ(read(l, &got), 0) << "lba " << l;
            ASSERT_EQ(got, host_block(l, g)) << "lba " << l;
        }
    }
    std::string tail()
    {
        std::string log = qlm_os_console_take();
        return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
    }

    qlm_mul_drv *d_ = nullptr;
    blk_ftl_err_handle_s *eh_ = nullptr;
    std::map<xt_u64, xt_u32> gen_;
};

}  // namespace

// A read that fails on the card is rebuilt from its group's parity; the
// device layer reports the read error and the handler rewrites every chunk
// of the reported units that the map still points at: afterwards no LBA of
// the failing die page maps there, and every LBA reads back its last write
// with the fault still in place.
TEST_F(Eh, ReadErrorMovesTheUnitsDataAndEveryLbaReadsBack)
{
    start_host_io();
    const xt_u32 blk = sealed_host_data();
    ASSERT_NE(blk, GC_NONE);
    const xt_u64 victim = 100;
    const mentry e = entry_of(victim);
    ASSERT_EQ(rvn_pba2sbid(kIdx, e.pba), blk);
    const std::vector<xt_u64> on_page = lbas_on_page(e.pba);
    ASSERT_GE(on_page.size(), 1u);
    fail_reads(e.pba, false);
    (void)qlm_os_console_take();
    std::vector<xt_u8> got;
    ASSERT_EQ(read(victim, &got), 0);
    EXPECT_EQ(got, host_block(victim, gen_[victim]));
    ASSERT_TRUE(eh_done_under_load(1)) << tail();
    const std::string log = tail();
    EXPECT_TRUE(has(log, "eh request_done: 1")) << log;
    const sim_nand_loc bad = loc_of(e.pba);
    for (xt_u64 l : on_page) {
        const sim_nand_loc now = loc_of(entry_of(l).pba);
        EXPECT_FALSE(now.die == bad.die && now.block == bad.block && now.page == bad.page)
            << "lba " << l << " still on the failing page";
    }
    for (const auto &[l, g] : gen_) {
        ASSERT_EQ(read(l, &got), 0) << "lba " << l;
        ASSERT_EQ(got, host_block(l, g)) << "lba " << l;
    }
    EXPECT_EQ(qlm_atomic64_read(&eh_->lost_lbas), 0);
    sim_nand_fault_clear(nand());
}

// A chunk that no rebuild recovers (its data is damaged behind an intact
// header, and a second die of its parity group fails too): the handler does
// not rewrite it from what its read returned, nor anything of the unit whose
// headers it cannot read. Their LBAs keep their places and their host reads
// fail, the drive enters data-loss mode; every other LBA reads back its last
// write, never other bytes.
TEST_F(Eh, UnreadableChunkIsNeverRewrittenAndItsReadFails)
{
    start_host_io();
    const xt_u32 blk = sealed_host_data();
    ASSERT_NE(blk, GC_NONE);
    const xt_u64 victim = 100;
    const mentry e = entry_of(victim);
    ASSERT_EQ(rvn_pba2sbid(kIdx, e.pba), blk);
    // The next die of the group, same page.
    const sim_nand_loc a = loc_of(e.pba);
    xt_u64 other = 0;
    for (const auto &[l, g] : gen_) {
        const mentry x = entry_of(l);
        if (!mentry_has_data(x) || rvn_pba2sbid(kIdx, x.pba) != blk) continue;
        const sim_nand_loc b = loc_of(x.pba);
        if (b.block == a.block && b.page == a.page && b.die != a.die) {
            other = x.pba;
            break;
        }
    }
    ASSERT_NE(other, 0u);
    fail_reads(e.pba, false, SIM_FAULT_READ_DATA);
    fail_reads(other, false);
    (void)qlm_os_console_take();
    std::vector<xt_u8> got;
    EXPECT_NE(read(victim, &got), 0) << "no rebuild recovers the chunk";
    ASSERT_TRUE(eh_done_under_load(1)) << tail();
    const std::string log = tail();
    EXPECT_GE(qlm_atomic64_read(&eh_->lost_lbas), 1) << log;
    EXPECT_EQ(qlm_atomic64_read(&eh_->lost_units), 1) << log;
    EXPECT_TRUE(has(log, "unreadable in blk")) << log;
    EXPECT_EQ(entry_of(victim).data, e.data) << "the unreadable LBA keeps its place";
    EXPECT_TRUE(rvn_is_data_loss_mode(kIdx));
    // What lies on the damaged pages stays there (each read of it fails
    // after the device's retries: only the victim's is tried again);
    // everything else reads back its last write.
    const sim_nand_loc b = loc_of(other);
    size_t kept = 0;
    for (const auto &[l, g] : gen_) {
        const sim_nand_loc now = loc_of(entry_of(l).pba);
        if (now.block == a.block && now.page == a.page && (now.die == a.die || now.die == b.die)) {
            kept++;
            continue;
        }
        ASSERT_EQ(read(l, &got), 0) << "lba " << l;
        ASSERT_EQ(got, host_block(l, g)) << "lba " << l;
    }
    EXPECT_GE(kept, 2u);
    const int failed = read(victim, &got);
    EXPECT_NE(failed, 0) << "the lost LBA's read fails, never returns other bytes";
    sim_nand_fault_clear(nand());
}

// The device layer switches the host stream's open block early: the handler
// pads the stream with hot filler pages (LBA all ones, no LBA mapped) until
// the stream has left the block; every LBA reads back.
TEST_F(Eh, EarlySwitchPadsTheHostStreamUntilItLeavesTheBlock)
{
    start_host_io();
    for (xt_u64 l = 0; l < 256; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 blk = rvn_get_act_blk(kIdx, 0);
    ASSERT_NE(blk, 0xFFFFu);
    (void)qlm_os_console_take();
    rvn_set_early_switch_block(kIdx, 0, blk);
    ASSERT_TRUE(wait_for([&] { return eh_done(1); })) << tail();
    const std::string log = tail();
    EXPECT_TRUE(has(log, "early_switch_blk")) << log;
    EXPECT_TRUE(has(log, "block switched after")) << log;
    EXPECT_FALSE(has(log, "can't early switch")) << log;
    EXPECT_NE(rvn_get_act_blk(kIdx, 0), blk);
    std::vector<xt_u8> got;
    for (const auto &[l, g] : gen_) {
        ASSERT_EQ(read(l, &got), 0) << "lba " << l;
        ASSERT_EQ(got, host_block(l, g)) << "lba " << l;
    }
    // The stream takes host data again.
    ASSERT_EQ(write(300, 8, 2), 0);
    ASSERT_EQ(read(300, &got), 0);
    EXPECT_EQ(got, host_block(300, 2));
}

// An open block erased too long ago: the device layer's retention scan
// reports it, and the handler pads the host stream in fast rounds until it
// has left the block, while the host goes on writing; every LBA reads back
// its last write.
TEST_F(Eh, EraseRetentionMovesTheHostStreamOffTheBlock)
{
    start_host_io();
    for (xt_u64 l = 0; l < 256; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    const xt_u32 blk = rvn_get_act_blk(kIdx, 0);
    ASSERT_NE(blk, 0xFFFFu);
    (void)qlm_os_console_take();
    // The device layer scans for retention once the block FTL is up (its
    // start-up will say so).
    rvn_set_blk_ftl_ready(kIdx, 1);
    BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
    ASSERT_EQ(sblock_status(&bm.blockTable[blk]), BS_ACTIVE_BLOCK);
    // Both read by the scheduler's retention scan as it runs.
    qlm_sync_set_32bit(&bm.power_on_hours, (xt_u32)(5 * 2592000000000ULL >> 20) + 1);
    ASSERT_GE(poh_to_month(ccp_->scheduler), 5);
    __atomic_store_n(&bm.blockTable[blk].er_time, 1, __ATOMIC_RELAXED);
    ASSERT_TRUE(under_load([&] { return eh_done(1) && rvn_get_act_blk(kIdx, 0) != blk; })) << tail();
    const std::string log = tail();
    EXPECT_TRUE(has(log, "early_switch_blk")) << log;
    EXPECT_TRUE(has(log, "erase_retention 1")) << log;
    EXPECT_TRUE(has(log, "block switched after")) << log;
    std::vector<xt_u8> got;
    for (const auto &[l, g] : gen_) {
        ASSERT_EQ(read(l, &got), 0) << "lba " << l;
        ASSERT_EQ(got, host_block(l, g)) << "lba " << l;
    }
}

// A program that fails on the card under host writes: the handler hears of
// the write error, pads what the stripe misses and moves nothing, and the
// host stream leaves the block; every acknowledged write reads back.
TEST_F(Eh, ProgramErrorPadsAndMovesNothing)
{
    start_host_io();
    for (xt_u64 l = 0; l < 256; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    qlm_active_blk *a = get_act_blk(ccp_->b2n_mgr, 0, 0, 1);
    ASSERT_NE(a, nullptr);
    const xt_u32 blk = a->blk_id;
    const sim_nand_loc at = loc_of(a->append_PBA);
    sim_fault f{};
    f.kind = SIM_FAULT_PROGRAM;
    f.die = SIM_ANY;
    f.block = at.block;
    f.page = SIM_ANY;
    f.plane_mask = 0x1;
    f.hits = 1;
    ASSERT_EQ(sim_nand_fault_add(nand(), &f, nullptr), NO_ERROR);
    (void)qlm_os_console_take();
    for (xt_u64 l = 256; l < 2048 && eh_added() == 0; l += 32) ASSERT_EQ(write(l, 32, 1), 0);
    ASSERT_TRUE(under_load([&] { return eh_added() >= 1 && eh_done(eh_added()) && rvn_get_act_blk(kIdx, 0) != blk; }))
        << tail();
    const std::string log = tail();
    EXPECT_FALSE(has(log, "eh write total")) << log;
    std::vector<xt_u8> got;
    for (const auto &[l, g] : gen_) {
        ASSERT_EQ(read(l, &got), 0) << "lba " << l;
        ASSERT_EQ(got, host_block(l, g)) << "lba " << l;
    }
}

// Cold padding: each filler unit is taken by the drive as an uncompressed
// chunk (signature, 1,030 four-byte units) whose LBA word holds no LBA and
// the padded stream's number at bit 50.
TEST_F(Eh, ColdFillerUnitsAreTakenAsUncompressedChunks)
{
    start_host_io();
    ASSERT_EQ(blk_ftl_pad_cold_by_size(d_, 1, 0, 64), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&eh_->eh_padded_write_length), 64);
    const xt_u32 blk = rvn_get_act_blk(kIdx, 1);
    ASSERT_NE(blk, 0xFFFFu);
    std::vector<xt_u8> list(6 * 4096, 0xFF);
    struct done_t {
        std::mutex m;
        std::condition_variable cv;
        bool called = false;
    } done;
    const mentry lead = rvn_get_b2n_pba(kIdx, 0, blk, 0);
    ASSERT_EQ(blk_ftl_direct_read(kIdx, list.data(), lead.pba, 1, RAID_HEADER, 0,
                                  [](qlmError, void *c, xt_u32) -> qlmError {
                                      auto *x = static_cast<done_t *>(c);
                                      std::lock_guard<std::mutex> g(x->m);
                                      x->called = true;
                                      x->cv.notify_all();
                                      return NO_ERROR;
                                  },
                                  CP_BLK_FTL_DIRECT_READ, &done),
              0u);
    {
        std::unique_lock<std::mutex> g(done.m);
        ASSERT_TRUE(done.cv.wait_for(g, std::chrono::seconds(20), [&] { return done.called; }));
    }
    xt_u32 n = 0;
    for (xt_u32 k = 0; k < 6 * 4096 / 16; k++) {
        xt_u64 hdr, lp;
        memcpy(&hdr, &list[k * 16], 8);
        memcpy(&lp, &list[k * 16 + 8], 8);
        if ((hdr & 0xFFFFFF) != SIM_CHUNK_SIGNATURE) break;
        EXPECT_EQ(hdr, EH_COLD_FILLER_HDR);
        EXPECT_EQ(sim_chunk_stored_bytes(hdr), SIM_CHUNK_RAW_BYTES);
        EXPECT_EQ(lp & QLM_NO_LBA, QLM_NO_LBA);
        EXPECT_EQ((lp >> EH_FILLER_STREAM_SHIFT) & 0x1FF, 1u);
        n++;
    }
    EXPECT_GE(n, 1u) << "the unit holds filler chunks";
}

// Reads that pass the drive's read-disturb count: the device layer reports
// the disturbed page range and the relocator rewrites, page by page, every
// chunk of it the map still points at, while the host writes elsewhere;
// afterwards nothing of the range is mapped there and every LBA reads back
// its last write.
TEST_F(Eh, ReadDisturbRelocatesTheDisturbedPages)
{
    start_host_io();
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d_);
    ASSERT_NE(rd, nullptr);
    const xt_u32 blk = sealed_host_data();
    ASSERT_NE(blk, GC_NONE);
    const xt_u64 victim = 100;
    const mentry e = entry_of(victim);
    ASSERT_EQ(rvn_pba2sbid(kIdx, e.pba), blk);
    const sim_nand_loc at = loc_of(e.pba);
    (void)blk;
    // A low threshold, checked every 16 reads.
    set_read_disturb_bound(1);
    (void)qlm_os_console_take();
    std::vector<xt_u8> got;
    // Reads of one page in a row count as one sequential read: they take
    // turns with reads of another die.
    xt_u64 other = victim;
    for (const auto &[l, g] : gen_)
        if (loc_of(entry_of(l).pba).die != at.die) other = l;
    ASSERT_NE(other, victim);
    for (int i = 0; i < 8192 && rd_added(rd) == 0; i++) ASSERT_EQ(read(i % 2 ? other : victim, &got), 0);
    ASSERT_GE(rd_added(rd), 1u) << tail();
    set_read_disturb_bound(0xFFFFFFFFu, false);
    // The range the device layer reported: one die's pages of the block.
    const std::string log = qlm_os_console_take();
    const size_t k = log.find("start pba ");
    ASSERT_NE(k, std::string::npos) << log;
    const sim_nand_loc first = loc_of(std::stoull(log.substr(k + 10), nullptr, 16));
    const size_t k2 = log.find("end pba ", k);
    ASSERT_NE(k2, std::string::npos) << log;
    const sim_nand_loc last = loc_of(std::stoull(log.substr(k2 + 8), nullptr, 16));
    auto in_range = [&](xt_u64 lba) {
        const mentry x = entry_of(lba);
        if (!mentry_has_data(x)) return false;
        const sim_nand_loc l = loc_of(x.pba);
        return l.die == first.die && l.block == first.block && l.page >= first.page && l.page <= last.page;
    };
    std::vector<xt_u64> disturbed;
    for (const auto &[l, g] : gen_)
        if (in_range(l)) disturbed.push_back(l);
    ASSERT_TRUE(under_load([&] { return blk_ftl_is_read_disturb_handle_finished(d_) != 0; })) << tail();
    EXPECT_EQ(qlm_atomic64_read(&rd->moved), (xt_64)disturbed.size());
    EXPECT_EQ(qlm_atomic64_read(&rd->lost_lbas), 0);
    for (xt_u64 l : disturbed) EXPECT_FALSE(in_range(l)) << "lba " << l << " still in the disturbed range";
    for (const auto &[l, g] : gen_) {
        ASSERT_EQ(read(l, &got), 0) << "lba " << l;
        ASSERT_EQ(got, host_block(l, g)) << "lba " << l;
    }
}

// What the error callback answers: no block, a secure erase or a capacity
// change refuse (128); a parity group of more than 96 units is served as 96;
// a report that repeats the request just served is taken (0) but not queued
// again. The is-block-sealed hook answers 22 only for a sealed block.
TEST_F(Eh, ReportsAreCheckedBeforeTheyAreQueued)
{
    start_host_io();
    const xt_u32 free_blk = 20;
    ASSERT_EQ(d_->gpmem_id->ps.param[free_blk].state, (xt_u32)MIM_INVALID_MEM_ID);
    error_info_ctx e{};
    e.qlm_mdrv = d_;
    e.sb_id = 0xFFFFFFFFu;
    e.err_type = EH_ERR_READ;
    e.parity_gp_sz = 200;
    EXPECT_EQ(blk_ftl_err_handle_insert_req(NO_ERROR, &e, 0), ERROR_CODE);
    e.sb_id = free_blk;
    // Marks the throttle and the heartbeat read as they run.
    __atomic_store_n(&d_->se_in_progress, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(blk_ftl_err_handle_insert_req(NO_ERROR, &e, 0), ERROR_CODE);
    __atomic_store_n(&d_->se_in_progress, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&d_->chg_cap_in_prog, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(blk_ftl_err_handle_insert_req(NO_ERROR, &e, 0), ERROR_CODE);
    __atomic_store_n(&d_->chg_cap_in_prog, 0, __ATOMIC_SEQ_CST);
    EXPECT_EQ(eh_added(), 0u);
    (void)qlm_os_console_take();
    EXPECT_EQ(blk_ftl_err_handle_insert_req(NO_ERROR, &e, 0), NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return eh_done(1); })) << tail();
    std::string log = tail();
    EXPECT_TRUE(has(log, "len: 96 200")) << log;
    EXPECT_TRUE(has(log, "Request dropped blk: 0x14")) << log;
    // The same report again: the request just served.
    EXPECT_EQ(blk_ftl_err_handle_insert_req(NO_ERROR, &e, 0), NO_ERROR);
    EXPECT_EQ(eh_added(), 1u);
    EXPECT_TRUE(has(qlm_os_console_take(), "Received repeated error handle"));
    // Another kind of report of the same unit is a request of its own.
    e.err_type = EH_ERR_WRITE;
    EXPECT_EQ(blk_ftl_err_handle_insert_req(NO_ERROR, &e, 0), NO_ERROR);
    EXPECT_EQ(eh_added(), 2u);

    error_info_ctx q{};
    q.qlm_mdrv = d_;
    q.sb_id = free_blk;
    EXPECT_EQ(blk_ftl_is_blk_sealed(NO_ERROR, &q, 0), NO_ERROR);
    gc_rig_mark_sealed(d_, free_blk, 4096);
    EXPECT_EQ(blk_ftl_is_blk_sealed(NO_ERROR, &q, 0), BLK_IS_SEALED);
    mim_set_mem_id_stream(d_, free_blk, MIM_KEEP, MIM_INVALID_MEM_ID);
}

// The handler's stop while it serves a request (held with the unit's chunks
// read into its buffers): the thread ends, the rewrites it had issued call
// back before the context is freed (the sanitizer watches the buffers), and
// every LBA still reads back its last write.
TEST_F(Eh, StopWhileServingARequestFreesNothingUnderItsCommands)
{
    start_host_io();
    hold_while_serving();
    if (HasFatalFailure()) return;
    (void)qlm_os_console_take();
    blk_ftl_error_handle_exit(d_);
    const std::string log = tail();
    EXPECT_EQ(blk_ftl_err_handle_of(d_), nullptr) << log;
    EXPECT_TRUE(has(log, "eh ends")) << log;
    EXPECT_FALSE(has(log, "context kept")) << log;
    every_lba_reads_back();
    sim_nand_fault_clear(nand());
}

// A freeze while the handler serves a request: the thread parks, the block
// FTL's stop ends it and frees its context without waiting on commands the
// frozen drive will not answer, and the stop returns.
TEST_F(Eh, FreezeWhileServingARequestLetsTheStopEnd)
{
    start_host_io();
    hold_while_serving();
    if (HasFatalFailure()) return;
    (void)qlm_os_console_take();
    EXPECT_EQ(qlm_blk_assert(d_, 0), ERROR_ASSERT);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic_read(&d_->assert_handled) > 0; })) << tail();
    qlmv_blk_ftl_stop(hd_.get());
    const std::string log = tail();
    EXPECT_EQ(hd_->blk_ftl, nullptr) << log;
    EXPECT_TRUE(has(log, "eh ends")) << log;
    sim_nand_fault_clear(nand());
}

// The relocator's stop while it moves a disturbed range: the thread ends, the
// context is freed only once its reads and rewrites have called back, and
// every LBA still reads back its last write (moved or not).
TEST_F(Eh, RelocatorStopWhileMovingFreesNothingUnderItsCommands)
{
    start_host_io();
    ASSERT_TRUE(relocator_busy()) << tail();
    (void)qlm_os_console_take();
    blk_ftl_read_distb_exit(d_);
    const std::string log = tail();
    EXPECT_EQ(blk_ftl_read_distb_of(d_), nullptr) << log;
    EXPECT_TRUE(has(log, "blk_ftl_read_distb_exit ends")) << log;
    EXPECT_FALSE(has(log, "context kept")) << log;
    every_lba_reads_back();
}

// A freeze while the relocator moves a disturbed range: the block FTL's stop
// ends the thread and frees its context (the sanitizer sees no leak), and
// returns, also when a chunk read was in flight at the freeze: the frozen
// drive drops that read's completion, so it never calls back.
TEST_F(Eh, RelocatorFreezeWhileMovingLetsTheStopEnd)
{
    start_host_io();
    ASSERT_TRUE(relocator_busy()) << tail();
    (void)qlm_os_console_take();
    EXPECT_EQ(qlm_blk_assert(d_, 0), ERROR_ASSERT);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic_read(&d_->assert_handled) > 0; })) << tail();
    qlmv_blk_ftl_stop(hd_.get());
    const std::string log = tail();
    EXPECT_EQ(hd_->blk_ftl, nullptr) << log;
    EXPECT_TRUE(has(log, "blk_ftl_read_distb_exit ends")) << log;
}

// The card swallows the first chunk read of the relocator's thread once
// armed: that read stays in flight, as one the card held at a freeze.
struct SwallowedChunkRead {
    static inline std::atomic<blk_ftl_read_distb_t *> rd{nullptr};
    static inline std::atomic<qlm_pid_t> pid{0};
    static inline std::atomic<int> swallowed{0};
    static void submit(void *, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *cmd, qlmv_submit_answer *a)
    {
        blk_ftl_read_distb_t *r = rd.load();
        // A chunk read is counted before it is submitted; a header read is not.
        if (!r || cmd->opcode != qlm_cmd_read || (qlm_pid_t)linux_get_thread_pid(nullptr) != pid.load() ||
            !qlm_atomic_read(&r->per_ccp_rd))
            return;
        int none = 0;
        if (swallowed.compare_exchange_strong(none, 1)) a->action = QLMV_SUBMIT_ACCEPT;
    }
};

// A freeze while a chunk read of the relocator is held by the card: the
// block FTL's stop takes that read back from the frozen drive with the
// context (the sanitizer sees nothing left of it) and returns.
TEST_F(Eh, RelocatorFreezeWithAReadHeldTakesTheReadBack)
{
    start_host_io();
    static qlmv_test_hooks hooks{};
    hooks.submit = SwallowedChunkRead::submit;
    SwallowedChunkRead::swallowed = 0;
    SwallowedChunkRead::pid = d_->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_BLK_FTL_READ_DISTB].pid;
    SwallowedChunkRead::rd = blk_ftl_read_distb_of(d_);
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    ASSERT_TRUE(relocator_busy()) << tail();
    ASSERT_TRUE(wait_for([&] { return SwallowedChunkRead::swallowed.load() != 0; })) << tail();
    SwallowedChunkRead::rd = nullptr;
    (void)qlm_os_console_take();
    EXPECT_EQ(qlm_blk_assert(d_, 0), ERROR_ASSERT);
    ASSERT_TRUE(wait_for([&] { return qlm_atomic_read(&d_->assert_handled) > 0; })) << tail();
    qlmv_blk_ftl_stop(hd_.get());
    const std::string log = tail();
    EXPECT_EQ(hd_->blk_ftl, nullptr) << log;
    EXPECT_TRUE(has(log, "blk_ftl_read_distb_exit ends")) << log;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
}
