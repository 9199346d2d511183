// The orderly stop's routing save on a running drive with map-page
// persistence, through the driver's entry points: the stop writes every
// zone's routing leaves as ROUTE pages and a TAIL page into the system band,
// and the restore reads back, from the TAIL the master record names, every
// slot as it was (each map page's media location); a TAIL location that
// holds no TAIL is refused and restores nothing, and so is a save whose
// ROUTE pages no longer read (a map missing their pages is never served as
// whole).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "blk_meta.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_host.h"
#include "fm_save.h"
#include "l2p_map.h"
#include "l2p_tree.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "mpage_summary.h"
#include "qlm_assert.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_test.h"
#include "os/os_control.h"
#include "platform/drive_process.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr xt_u64 kLbas = 1u << 20;   // 4 GiB: several zones

using slot_key = std::tuple<xt_u32, xt_u32, xt_u32>;   // zone, leaf, slot

class FmSave : public DriveProcess {
protected:
    qlm_mul_drv *d() { return hd_->blk_ftl; }
    void start_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        d()->mpage_persist = 1;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        ASSERT_NE(d()->mpage_mgr, nullptr);
    }
    void write_spread(int n, xt_u32 seed)
    {
        std::mt19937_64 g(seed);
        std::vector<xt_u8> b(4096);
        for (int i = 0; i < n; i++) {
            for (size_t k = 0; k < b.size(); k += 8) {
                const xt_u64 v = g();
                memcpy(&b[k], &v, 8);
            }
            const xt_u64 lba = g() % kLbas;
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, 4096, b.data()), 0);
        }
    }
    // The slots a save must give back: every primary slot that names a map
    // page, as the media location of the page.
    std::map<slot_key, xt_u64> live_slots()
    {
        std::map<slot_key, xt_u64> out;
        for (xt_u32 z = 0; z < d()->l2pmap_ctx->valid_zone_num; z++) {
            auto **leaf = reinterpret_cast<void **>(_get_rtree_root(d(), z));
            for (xt_u32 s = 0; s < ROUTE_PRIMARY_SLOTS; s++) {
                const xt_u64 v = fm_route_slot_value(leaf[s]);
                if (v != 0 && v != ~0ull) out[{z, 0, s}] = v;
            }
        }
        return out;
    }
    xt_u64 master_tail()
    {
        const master_map_t *m = d()->gmap.pmaster;
        return m ? ((xt_u64)m->tail_pba_high_4B << 32 | m->tail_pba_low_4B) : 0;
    }
    static void collect(fm_route_sink *sink, xt_u32 zone, xt_u32 loc, xt_u32 slot, xt_u64 value)
    {
        (*static_cast<std::map<slot_key, xt_u64> *>(sink->arg))[{zone, loc, slot}] = value;
    }
};

TEST_F(FmSave, OrderlyStopSavesTheRoutingLeavesAndTheRestoreReadsThemBack)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_spread(600, 21);
    (void)qlm_os_console_take();
    // The save steps of the orderly stop, with the map still in memory (the
    // stop lets it go once the master table is stored).
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    ASSERT_EQ(flush_routing_leaves(d(), 0), NO_ERROR);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("fast_recovery: disabled, flush routing leaves."), std::string::npos) << log;
    const xt_u64 tail = master_tail();
    ASSERT_NE(tail, 0u) << "the TAIL location reached the master record";
    const std::map<slot_key, xt_u64> want = live_slots();
    ASSERT_GT(want.size(), 50u);
    for (const auto &[k, v] : want) {
        mentry e;
        e.data = v;
        ASSERT_NE(e.pba, PBA_NONE) << "every page was written before the save";
    }

    routing_tail t{};
    ASSERT_EQ(fm_read_tail(d(), tail, &t), NO_ERROR);
    EXPECT_EQ(t.tail_ver, TAIL_VERSION);
    EXPECT_GE(t.sblkidx, 1u);
    EXPECT_LE(t.sblkidx, 4u);
    EXPECT_NE(t.start_scan_pba & PBA_NONE, PBA_NONE);
    EXPECT_EQ(t.hot_scr, d()->sys_stream->hot_scr);
    // Two ROUTE pages a zone, as written and as read.
    EXPECT_EQ((xt_u32)qlm_atomic_read(&d()->sys_stream->debug_rout_leaf_cnt), 2 * d()->l2pmap_ctx->valid_zone_num);
    qlm_atomic_set(&d()->sys_stream->debug_rout_leaf_cnt, 0);
    t.tail_pba = tail;
    std::map<slot_key, xt_u64> got;
    fm_route_sink sink{collect, &got};
    ASSERT_EQ(recover_routing_leaves(d(), &t, &sink), NO_ERROR);
    EXPECT_EQ((xt_u32)qlm_atomic_read(&d()->sys_stream->debug_rout_leaf_cnt), 2 * d()->l2pmap_ctx->valid_zone_num);
    EXPECT_EQ(got, want);

    // A location that holds a ROUTE page, not the TAIL: refused, nothing
    // stored into the leaves.
    const std::map<slot_key, xt_u64> before = live_slots();
    fm_restore_info info{};
    EXPECT_EQ(scan_and_update_routing_leaves(d(), t.start_scan_pba & PBA_NONE, &info), ERROR_FOOTER_CORRUPTED);
    EXPECT_EQ(live_slots(), before);
    EXPECT_EQ(fm_tail_location(d()), tail) << "no recorded tail in the open system block: the master record's";

    // The block of the ROUTE pages stops reading.
    sim_fault f{};
    f.kind = SIM_FAULT_READ;
    f.die = SIM_ANY;
    f.block = rvn_pba2sbid(kIdx, t.start_scan_pba & PBA_NONE);
    f.page = SIM_ANY;
    f.clear_step = SIM_STEP_NEVER;
    xt_u32 id = 0;
    ASSERT_EQ(sim_nand_fault_add(sim_drive_nand(qlmv_media(qlmv_drive_at(kIdx))), &f, &id), NO_ERROR);
    std::map<slot_key, xt_u64> partial;
    fm_route_sink sink2{collect, &partial};
    // Two ROUTE pages are enough (each failed read goes through every read
    // retry and rebuild): the walk ends where the tail says.
    routing_tail two = t;
    two.tail_pba = rvn_get_sys_pba(kIdx, f.block, sys_slot_of(d(), t.start_scan_pba) + 2) & PBA_NONE;
    // Failed by the reads' media errors, or by their time-out while the
    // read retries and rebuilds go on.
    const qlmError rc = recover_routing_leaves(d(), &two, &sink2);
    EXPECT_TRUE(rc == ERROR_MEDIA_ERROR || rc == ERROR_TIMEOUT) << rc;
    (void)sim_nand_fault_remove(sim_drive_nand(qlmv_media(qlmv_drive_at(kIdx))), id);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

// The save writes its ROUTE pages and then the TAIL into system blocks: a
// tail whose walk would not end at the TAIL (its start after the TAIL in
// the same block, the TAIL in a block before the last, a start but no
// block) or that names a block outside the drive or the system band is
// refused before anything is read, and the drive runs on. Such a walk read
// the unwritten rest of the open system block, every page through the read
// retries and rebuilds, for many minutes, or froze the drive.
TEST_F(FmSave, ATailWhoseWalkDoesNotEndAtTheTailIsRefused)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_spread(100, 3);
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    ASSERT_EQ(flush_routing_leaves(d(), 0), NO_ERROR);
    const xt_u64 tail = master_tail();
    routing_tail t{};
    ASSERT_EQ(fm_read_tail(d(), tail, &t), NO_ERROR);
    t.tail_pba = tail;
    ASSERT_EQ(t.sblkidx, 1u) << "a small save fits its block";
    const xt_u32 b = t.sblocks[0];
    const xt_u32 tail_slot = sys_slot_of(d(), tail);

    struct Case {
        const char *what;
        routing_tail tail;
    };
    std::vector<Case> cases;
    routing_tail after = t;
    after.start_scan_pba = rvn_get_sys_pba(kIdx, b, tail_slot + 16) & PBA_NONE;
    cases.push_back({"start after the TAIL", after});
    routing_tail at = t;
    at.start_scan_pba = tail;
    cases.push_back({"start at the TAIL", at});
    routing_tail other_last = t;
    other_last.sblocks[1] = b + 1;
    other_last.sblkidx = 2;
    cases.push_back({"TAIL in a block before the last", other_last});
    routing_tail none = t;
    none.sblkidx = 0;
    cases.push_back({"a start but no block", none});
    // A first block beyond the drive's, the walk's start in it.
    const qlm_board_nand_type &cf = rvn_get_ctrl(kIdx)->cf;
    const xt_u32 beyond = cf.num_blk + 5;
    ASSERT_LE(beyond, cf.sw_mask_blk);
    routing_tail outside = t;
    outside.start_scan_pba = (t.start_scan_pba & PBA_NONE & ~(cf.sw_mask_blk << cf.sw_off_blk)) |
                             (xt_u64)beyond << cf.sw_off_blk;
    ASSERT_EQ(rvn_pba2sbid(kIdx, outside.start_scan_pba), beyond);
    outside.sblocks[0] = beyond;
    outside.sblocks[1] = b;
    outside.sblkidx = 2;
    cases.push_back({"a block outside the drive", outside});
    // A block of the drive that is not in the system band (one never
    // opened: the device layer refuses its reads), the walk's start in it.
    xt_u32 unused = 0;
    for (xt_u32 s = 2; s < cf.num_blk && !unused; s++) {
        const mim_param_t p = mim_param_get(d(), s);
        if (p.stream != MIM_SYS_STREAM && !p.open_sequence_number) unused = s;
    }
    ASSERT_NE(unused, 0u);
    routing_tail user = t;
    user.start_scan_pba = rvn_get_sys_pba(kIdx, unused, 0) & PBA_NONE;
    user.sblocks[0] = unused;
    user.sblocks[1] = b;
    user.sblkidx = 2;
    cases.push_back({"a block outside the system band", user});
    for (const Case &c : cases) {
        (void)qlm_os_console_take();
        std::map<slot_key, xt_u64> got;
        fm_route_sink sink{collect, &got};
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(recover_routing_leaves(d(), &c.tail, &sink), ERROR_FOOTER_CORRUPTED) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
        EXPECT_FALSE(qlm_drive_frozen(d())) << c.what;
        EXPECT_NE(qlm_os_console_take().find("does not end at the TAIL"), std::string::npos) << c.what;
    }
    // The tail as saved still gives the whole save.
    std::map<slot_key, xt_u64> got;
    fm_route_sink sink{collect, &got};
    EXPECT_EQ(recover_routing_leaves(d(), &t, &sink), NO_ERROR);
    EXPECT_FALSE(got.empty());
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

// Reads the card takes and never answers while `swallow` is set.
std::atomic<bool> swallow{false};
std::atomic<int> swallowed{0};
void swallow_reads(void *, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *cmd, qlmv_submit_answer *a)
{
    if (!swallow.load() || cmd->opcode != 0x02) return;
    swallowed++;
    a->action = QLMV_SUBMIT_ACCEPT;
    a->rc = 0;
}

// A system read the device layer took but never answers gives the caller a
// time-out after a bound, said in the log, instead of holding it for ever (a
// start that reads the system band would hang).
TEST_F(FmSave, ASystemReadNeverAnsweredFailsWithATimeOut)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    write_spread(50, 5);
    ASSERT_EQ(mpage_stop(d()), NO_ERROR);
    ASSERT_EQ(flush_routing_leaves(d(), 0), NO_ERROR);
    const xt_u64 tail = master_tail();
    ASSERT_NE(tail, 0u);
    std::vector<xt_u8> page(4096, 0x5A);
    ASSERT_EQ(fm_read_sys_sync(d(), tail, page.data()), NO_ERROR) << "it reads while the card answers";

    static qlmv_test_hooks hooks{};
    hooks.submit = swallow_reads;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    swallow = true;
    (void)qlm_os_console_take();
    std::vector<xt_u8> keep(4096, 0xA5);
    // A clock skipped once has its waits re-check it slice by slice, the
    // read's first wait too.
    qlm_os_clock_skip_us(1);
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> returned{false};
    // The drive's bounds on what the card never answers (the read's, and
    // the stop's for the commands still out) are its own time: the clock
    // moves on as on a host that stood still, rather than the test waiting
    // them out in real time.
    const auto clock_ahead = [&](const std::atomic<bool> &until_done) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!until_done && std::chrono::steady_clock::now() < bound) {
            if (swallowed.load() > 0) qlm_os_clock_skip_us(100000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    qlmError rc = NO_ERROR;
    std::thread reader([&] {
#if defined(__SANITIZE_ADDRESS__)
        // The state of a read given up waits for a completion this card
        // will never post.
        __lsan::ScopedDisabler kept_for_the_completion;
#endif
        rc = fm_read_sys_sync(d(), tail, keep.data());
        returned = true;
    });
    clock_ahead(returned);
    // A read that would not give up is ended by the freeze.
    if (!returned) freeze_rvn(kIdx);
    reader.join();
    EXPECT_EQ(rc, ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
    EXPECT_GE(swallowed.load(), 1);
    EXPECT_EQ(keep, std::vector<xt_u8>(4096, 0xA5)) << "the page of a read given up is left alone";
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("device layer not answering"), std::string::npos) << log;
    EXPECT_NE(log.find("did not complete"), std::string::npos) << log;
    // The commands the card swallowed never end: the drive goes as after a
    // cut.
    freeze_rvn(kIdx);
    (void)qlm_blk_assert_at(d(), 3000, "swallowed_read", __LINE__);
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
    swallow = false;
    std::atomic<bool> stopped{false};
    std::thread ahead([&] { clock_ahead(stopped); });
    stop_process();
    stopped = true;
    ahead.join();
}

}  // namespace
