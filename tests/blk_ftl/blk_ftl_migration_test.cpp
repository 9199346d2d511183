// Extended-map migration: its pacing and iterator on their own, and on a
// running flex-map drive (map unit 4, through the driver's entry points)
// with groups split into extended entries across the drive: the migration
// rewrites them whole until no extended entry holds data, every LBA reading
// back what the host last wrote, with host writes landing in a step's groups
// between its reads and its writes, and with an orderly stop in the middle
// of a step.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "blk_ftl/gc_rig.h"
#include "blk_ftl/media_fault.h"
#include "error_handling.h"
#include "blk_ftl_error_handling.h"
#include "blk_ftl_migration.h"
#include "blk_ftl_read_disturb.h"
#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "l2p_tree.h"
#include "mpage_flush.h"
#include "mpage_pool.h"
#include "driver/qlmv_test.h"
#include "platform/flex_drive.h"

namespace {

// ---- pacing and iterator on a context of their own ---------------------------

struct Bare {
    std::unique_ptr<qlm_mul_drv> d = std::make_unique<qlm_mul_drv>();
    std::unique_ptr<blk_ftl_err_handle_s> eh = std::make_unique<blk_ftl_err_handle_s>();
    std::unique_ptr<qlm_l2pmap_ctx> map = std::make_unique<qlm_l2pmap_ctx>();
    std::unique_ptr<qlm_ftl_mq_ctx> mq = std::make_unique<qlm_ftl_mq_ctx>();
    Bare()
    {
        d->g_blk_ftl_err_handle = eh.get();
        d->l2pmap_ctx = map.get();
        d->ftl_mq_ctx = mq.get();
        d->fmap_size = 4;
        map->valid_zone_num = 2;
    }
};

// Passes of the gate's pacing, each 1 us after the one before: the passes
// that took a step ('s') and those that did not ('.').
std::string pace(Bare &b, xt_u32 passes, xt_u64 *now)
{
    std::string out;
    for (xt_u32 i = 0; i < passes; i++) out += blk_ftl_migration_pace(b.d.get(), b.eh.get(), ++*now) ? 's' : '.';
    return out;
}

TEST(MigrationPace, StepsComeInWindowsAndAShortFlexPoolBacksThemOff)
{
    Bare b;
    xt_u64 now = 0;
    // Without a request for steps (migr_cnt 0), one step per 12 ms.
    EXPECT_EQ(pace(b, 3, &now), "...");
    now = MIGR_GAP_US;
    EXPECT_EQ(pace(b, 1, &now), "s");
    EXPECT_EQ(qlm_atomic_read(&b.d->migr_cnt), 2);
    EXPECT_EQ(b.eh->migr_cnt_tot, 1u);
    // Each step asks for the next: 10 steps in the first window, then 9 a
    // window, with one pass between windows.
    EXPECT_EQ(pace(b, 30, &now), "sssssssss.sssssssss.sssssssss.");
    // A flex pool short at ten passes in a row when a window ends: the
    // window-end pass and 999 more take no step.
    Bare c;
    c.d->flex_oos = 1;
    qlm_atomic_set(&c.d->migr_cnt, 1);
    now = 0;
    EXPECT_EQ(pace(c, 11, &now), "ssssssssss.");
    EXPECT_EQ(c.eh->migr_stop, 1);
    const std::string off = pace(c, 999, &now);
    EXPECT_EQ(off, std::string(999, '.'));
    EXPECT_EQ(c.eh->migr_stop, 0);
    c.d->flex_oos = 0;
    EXPECT_EQ(pace(c, 2, &now), "ss");
}

TEST(MigrationPace, GateNeedsAFlexMapMigrationOnAndAReadyDrive)
{
    struct Case {
        const char *what;
        xt_u32 fmap, on, ready, se;
        xt_u32 step;
    } cases[] = {
        {"flex map, allowed, ready", 4, 1, 1, 0, 1},
        {"radix map", 1, 1, 1, 0, 0},
        {"not allowed", 8, 0, 1, 0, 0},
        {"drive not ready", 4, 1, 0, 0, 0},
        {"secure erase", 4, 1, 1, 1, 0},
    };
    for (const Case &k : cases) {
        Bare b;
        b.d->fmap_size = k.fmap;
        b.eh->migration_on = k.on;
        b.d->se_in_progress = k.se;
        qlm_atomic_set(&b.mq->ftl_ctx.device_ready, (int)k.ready);
        qlm_atomic_set(&b.d->migr_cnt, 1);
        EXPECT_EQ(blk_ftl_migration_gate(b.d.get(), b.eh.get(), 1), k.step) << k.what;
        EXPECT_EQ(b.eh->eh_state, k.step ? (xt_u32)EH_3_DATA_MIGRATION : (xt_u32)EH_0_IDLE) << k.what;
    }
}

TEST(MigrationPace, IteratorWalksTwoPagesAStepAndWrapsAfterTheLastZone)
{
    struct Case {
        xt_u32 zone, leaf, slot;
        xt_u32 zone2, leaf2, slot2, wrapped;
    } cases[] = {
        {0, 0, 0, 0, 0, 2, 0},
        {0, 0, 510, 0, 1, 0, 0},
        {0, 2, 510, 1, 0, 0, 0},
        {1, 2, 510, 0, 0, 0, 1},  // the last slot of the last leaf of the last zone
    };
    for (const Case &k : cases) {
        Bare b;
        b.eh->migr_radix_zone = k.zone;
        b.eh->migr_ext_rout_leaf = k.leaf;
        b.eh->migr_iter_mpage = k.slot;
        EXPECT_EQ(blk_ftl_migration_update_iter(b.d.get()), k.wrapped);
        EXPECT_EQ(b.eh->migr_radix_zone, k.zone2);
        EXPECT_EQ(b.eh->migr_ext_rout_leaf, k.leaf2);
        EXPECT_EQ(b.eh->migr_iter_mpage, k.slot2);
    }
}

// ---- on a running flex-map drive ---------------------------------------------

constexpr xt_u64 kSplitPages = 30;

class Migration : public FlexDrive {
protected:
    qlm_mul_drv *d() { return hd()->blk_ftl; }
    blk_ftl_err_handle_s *eh() { return blk_ftl_err_handle_of(d()); }

    // Whole groups everywhere, then one LBA of a group in each of the first
    // kSplitPages extended pages written on its own (every fifth group
    // trimmed first: one member with data, three without), and a group
    // across two extended pages.
    void split_across_the_drive()
    {
        write_all();
        for (xt_u64 p = 0; p < kSplitPages; p++) {
            const xt_u64 lba = p * 250 + 5;
            if (p % 5 == 0) trim(lba / 4 * 4, 4);
            write(lba, 1);
        }
        write(249, 2);
    }
    // Extended entries with data, counted under each zone's lock.
    xt_u64 extended_with_data()
    {
        xt_u64 n = 0;
        for (xt_u32 z = 0; z < d()->l2pmap_ctx->valid_zone_num; z++) {
            unsigned long f = 0;
            (void)map_radix_zone_lock(d(), z, ZONE_LOCK, &f, nullptr);
            qlm_mpage **leaf = _get_rtree_root(d(), z);
            for (xt_u32 s = ROUT_SLOTS - 3; mpage_is_page_ptr(leaf) && s < ROUT_SLOTS; s++) {
                auto **second = reinterpret_cast<qlm_mpage **>(leaf[s]);
                for (xt_u32 k = 0; mpage_is_page_ptr(second) && k < ROUT_SLOTS; k++) {
                    if (!mpage_is_page_ptr(second[k])) continue;
                    for (const mentry &e : second[k]->map_entry) n += mentry_has_data(e) ? 1 : 0;
                }
            }
            (void)map_radix_zone_lock(d(), z, ZONE_UNLOCK, &f, nullptr);
        }
        return n;
    }
    bool in_extended(xt_u64 lba)
    {
        flex_lba_where w{};
        return flex_lba_info(d(), lba, "test", &w) == NO_ERROR && w.location == 1;
    }
    // Migration runs only while map pages are scarce, and stops as soon as
    // it has given back enough of them: the test holds half of the pool,
    // so that the pool stays scarce (not short) until every group is whole.
    void hold_half_the_pool()
    {
        mpage_pool_mgr *p = d()->mpage_pool;
        ASSERT_NE(p, nullptr);
        const xt_u64 hold = (p->mpage_num + 1) / 2;
        ASSERT_GT(p->free_mpage_cnt, hold + p->mpage_num * 20 / 120)
            << "free " << p->free_mpage_cnt << " of " << p->mpage_num;
        while (held_.size() < hold) {
            void *page = flex_alloc_mpage(d());
            ASSERT_NE(page, nullptr);
            held_.push_back(page);
        }
    }
    void give_back_the_pool()
    {
        for (void *page : held_) EXPECT_EQ(flex_release_mpage(d(), page), NO_ERROR);
        held_.clear();
    }
    std::vector<void *> held_;
    void TearDown() override
    {
        if (hd() && d()) give_back_the_pool();
        FlexDrive::TearDown();
    }
    // Split groups, a scarce pool, and a migration step that has read its
    // groups held before its writes (the vendor hold of the handler's
    // writes).
    void hold_a_step_before_its_writes()
    {
        (void)start();
        widen_pool();
        split_across_the_drive();
        hold_half_the_pool();
        qlm_atomic_set(&d()->vu_dbg.vu_stop_eh_write, 1);
        ASSERT_TRUE(held_before_writes()) << tail();
    }
    bool held_before_writes()
    {
        return gc_rig_wait([&] {
            return __atomic_load_n(&eh()->is_migration, __ATOMIC_ACQUIRE) &&
                   __atomic_load_n(&eh()->eh_state, __ATOMIC_ACQUIRE) == EH_2_SUBMIT_WRITE;
        }, 120);
    }
    bool step_done()
    {
        return gc_rig_wait([&] {
            return !__atomic_load_n(&eh()->is_migration, __ATOMIC_ACQUIRE) && blk_ftl_is_error_handle_finished(d());
        }, 60);
    }
    bool all_migrated() { return gc_rig_wait([&] { return extended_with_data() == 0; }, 300); }
    std::string state()
    {
        return "on " + std::to_string(eh()->migration_on) + " steps " + std::to_string(__atomic_load_n(&eh()->migr_cnt_tot, __ATOMIC_RELAXED)) +
               " migr_cnt " + std::to_string(qlm_atomic_read(&d()->migr_cnt)) + " zone " +
               std::to_string(eh()->migr_radix_zone) + " leaf " + std::to_string(eh()->migr_ext_rout_leaf) +
               " slot " + std::to_string(eh()->migr_iter_mpage) + " free blk " + std::to_string(check_free_blk(d())) +
               " pool " + std::to_string(d()->mpage_pool->free_mpage_cnt) + "/" +
               std::to_string(d()->mpage_pool->mpage_num) + " data_move " + std::to_string(eh()->data_move) + "\n";
    }
    // The handler's and the map's lines of the log, and its asserts.
    std::string tail()
    {
        std::string log = qlm_os_console_take(), out;
        for (size_t at = 0; at < log.size();) {
            const size_t nl = log.find('\n', at);
            const std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
            if (line.find("BLK_ERH") != std::string::npos || line.find("assert") != std::string::npos ||
                line.find("BLK_MAP][0]") != std::string::npos)
                out += line;
            at = nl == std::string::npos ? log.size() : nl + 1;
        }
        return out.size() > 12000 ? out.substr(out.size() - 12000) : out;
    }
};

// The migration rewrites every split group whole: afterwards no extended
// entry holds data, the groups are runs again, every LBA reads back its
// last write (a trimmed member as zeros), and once the flush has let the
// empty pages go the pool is no longer scarce and migration stops.
TEST_F(Migration, EmptiesTheExtendedPagesAndEveryLbaReadsBack)
{
    (void)start();
    widen_pool();
    split_across_the_drive();
    reads_back("before the migration");
    ASSERT_TRUE(in_extended(255));
    ASSERT_TRUE(in_extended(250));
    EXPECT_EQ(blk_ftl_is_migration_finished(d()), 1u) << "the pool is more than half free";
    hold_half_the_pool();
    ASSERT_TRUE(all_migrated()) << extended_with_data() << " left, " << state() << tail();
    EXPECT_FALSE(in_extended(255));
    EXPECT_FALSE(in_extended(250));
    EXPECT_GT(__atomic_load_n(&eh()->migr_cnt_tot, __ATOMIC_RELAXED), 0u);
    EXPECT_EQ(qlm_atomic64_read(&eh()->lost_lbas), 0);
    reads_back("after the migration");
    give_back_the_pool();
    EXPECT_TRUE(gc_rig_wait([&] { return blk_ftl_is_migration_finished(d()) == 1; }, 120)) << state();
    stop();
}

// A host write to a group the step has read but not yet written: the step
// leaves that group alone and marks that data moved under it; the host's
// data wins, and the group is migrated by a later pass.
TEST_F(Migration, AGroupTheHostChangedAfterTheReadIsNotWrittenBack)
{
    ASSERT_NO_FATAL_FAILURE(hold_a_step_before_its_writes());
    ASSERT_GE(eh()->migr_lba_cnt, 4u);
    xt_u64 target = ~0ull;
    for (xt_u32 k = 0; k < 4 && target == ~0ull; k++)
        if (mentry_has_data(eh()->lba_read_loc[k])) target = eh()->lba_array[k].lp & QLM_NO_LBA;
    ASSERT_NE(target, ~0ull);
    write(target, 1);
    // No further step after this one: its mark stays to be seen.
    qlm_atomic_set(&d()->vu_dbg.vu_stop_migration, 1);
    qlm_atomic_set(&d()->vu_dbg.vu_stop_eh_write, 0);
    ASSERT_TRUE(step_done());
    EXPECT_EQ(eh()->data_move, 1);
    reads_back("after the step");
    qlm_atomic_set(&d()->vu_dbg.vu_stop_migration, 0);
    ASSERT_TRUE(all_migrated()) << extended_with_data() << " left, " << state() << tail();
    reads_back("after the migration");
    give_back_the_pool();
    stop();
}

// An orderly stop while a step holds its reads: nothing is lost across the
// stop and start, and the migration goes on to the end after the start.
TEST_F(Migration, AStopInTheMiddleOfAStepLosesNothing)
{
    ASSERT_NO_FATAL_FAILURE(hold_a_step_before_its_writes());
    give_back_the_pool();
    stop();
    (void)start();
    reads_back("after the start");
    hold_half_the_pool();
    ASSERT_TRUE(all_migrated()) << extended_with_data() << " left, " << state() << tail();
    reads_back("after the migration");
    give_back_the_pool();
    stop();
}

// A chunk of a split group that no rebuild recovers (its page fails on
// every die):
// the migration never rewrites it from what its read returned. The LBA keeps
// its place and its host read fails, the drive enters data-loss mode, the
// group stays split, and every other group is migrated and reads back.
TEST_F(Migration, AChunkThatCannotBeReadIsNeverRewritten)
{
    // Relocations would split groups into the pool the test keeps scarce.
    gc_on = 0;
    (void)start();
    widen_pool();
    split_across_the_drive();
    // The victim alone in its group (the other three trimmed), between
    // whole groups on the media: the other split chunks lie elsewhere.
    const xt_u64 victim = kSplitPages * 250 + 5;
    trim(victim / 4 * 4, 4);
    for (xt_u64 lba = kLbas / 2; lba < kLbas * 3 / 4; lba += kBio) write(lba, kBio);
    write(victim, 1);
    // Its block sealed (a read of an open stripe waits for its parity).
    const xt_u32 blk = gc_rig_seal_by_flusher(d(), ccp_, kLbas * 3 / 4, [this](xt_u64 l, xt_u32 n) {
        write(l, n);
        return HasFatalFailure() ? 1 : 0;
    });
    ASSERT_TRUE(in_extended(victim));
    const mentry e = rig_map_entry(d(), victim);
    ASSERT_EQ(rvn_pba2sbid(kIdx, e.pba), blk);
    const sim_nand_loc a = rig_nand_loc(kIdx, ccp_, e.pba);
    std::vector<mentry> where(kLbas);
    for (xt_u64 l = 0; l < kLbas; l++) where[l] = rig_map_entry(d(), l);
    // The device layer's read-error reports are not taken meanwhile: the
    // handler's own move of the units around an error (tested with it) would
    // split the groups it moves; what is tested here is the migration alone.
    rvn_reg_err_handler_cb(kIdx, nullptr, nullptr);
    rig_fail_reads(kIdx, ccp_, e.pba, true);
    // What lies on the damaged page of every die, and the extended entries
    // with data of the groups that hold it (they stay split).
    std::set<xt_u64> bad;
    xt_u64 stay = 0;
    for (xt_u64 l = 0; l < kLbas; l++) {
        if (!mentry_has_data(where[l])) continue;
        const sim_nand_loc n = rig_nand_loc(kIdx, ccp_, where[l].pba);
        if (rvn_pba2sbid(kIdx, where[l].pba) == blk && n.block == a.block && n.page == a.page) bad.insert(l);
    }
    for (xt_u64 g = 0; g < kLbas; g += 4) {
        bool hit = false;
        for (xt_u64 l = g; l < g + 4; l++) hit |= bad.count(l) && in_extended(l);
        for (xt_u64 l = g; hit && l < g + 4; l++) stay += mentry_has_data(where[l]) ? 1 : 0;
    }
    (void)qlm_os_console_take();
    hold_half_the_pool();
    ASSERT_TRUE(gc_rig_wait([&] { return qlm_atomic64_read(&eh()->lost_lbas) > 0 && extended_with_data() <= stay; },
                            150))
        << extended_with_data() << " left, " << stay << " to stay, " << state() << tail();
    EXPECT_EQ(extended_with_data(), stay);
    EXPECT_EQ(rig_map_entry(d(), victim).data, e.data) << "the unreadable LBA keeps its place";
    EXPECT_TRUE(in_extended(victim));
    EXPECT_TRUE(rvn_is_data_loss_mode(kIdx));
    std::vector<xt_u8> got(kLba), want(kLba);
    EXPECT_NE(qlmv_blk_rw(hd(), QLM_BIO_READ, victim * 8, kLba, got.data()), 0) << "never other bytes";
    for (xt_u64 l = 0; l < kLbas; l++) {
        if (bad.count(l)) continue;
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, l * 8, kLba, got.data()), 0) << "lba " << l;
        fill(want.data(), l, ver[l]);
        ASSERT_EQ(got, want) << "lba " << l;
    }
    sim_nand_fault_clear(rig_nand(kIdx));
    rvn_reg_err_handler_cb(kIdx, blk_ftl_err_handle_insert_req, &d()->err_cntx);
    give_back_the_pool();
    stop();
}

// The card swallows the first read the error handler's thread submits once
// armed: that read stays in flight, as a read the card held at a power cut.
struct SwallowedRead {
    static inline std::atomic<qlm_pid_t> eh_pid{0};
    static inline std::atomic<int> swallowed{0};
    static void submit(void *, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *cmd, qlmv_submit_answer *a)
    {
        const qlm_pid_t pid = eh_pid.load();
        if (!pid || cmd->opcode != qlm_cmd_read || (qlm_pid_t)linux_get_thread_pid(nullptr) != pid) return;
        int none = 0;
        if (swallowed.compare_exchange_strong(none, 1)) a->action = QLMV_SUBMIT_ACCEPT;
    }
};

// A cut while a migration step has a read in flight that the card never
// answers: the block FTL's stop takes that read back from the frozen drive
// and frees the handler's context (the sanitizer sees nothing left), and
// after the start every LBA reads back what the host last wrote.
TEST_F(Migration, ACutWhileAStepReadsLeavesNothingBehind)
{
    gc_on = 0;
    (void)start();
    widen_pool();
    split_across_the_drive();
    static qlmv_test_hooks hooks{};
    hooks.submit = SwallowedRead::submit;
    SwallowedRead::swallowed = 0;
    SwallowedRead::eh_pid = d()->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_BLK_FTL_ERR_HANDLE].pid;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    hold_half_the_pool();
    ASSERT_TRUE(gc_rig_wait([&] {
        return SwallowedRead::swallowed.load() && __atomic_load_n(&eh()->is_migration, __ATOMIC_ACQUIRE) &&
               __atomic_load_n(&eh()->eh_state, __ATOMIC_ACQUIRE) == EH_1_SUBMIT_READ;
    }, 120)) << state() << tail();
    SwallowedRead::eh_pid = 0;
    (void)qlm_os_console_take();
    give_back_the_pool();
    cut_power();
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("eh ends"), std::string::npos) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_EQ(log.find("context kept"), std::string::npos);
    (void)start();
    reads_back("after the cut");
    stop();
}

// A read error on a flex map: the handler moves the data of the reported
// units, and a group whose members all lie in them moves as one write of the
// group, so that it stays one entry of the map (rewritten LBA by LBA it would
// be split into extended entries, which cost map pages). So does a group the
// range begins or ends inside: its members outside the range are read
// through the map. Every LBA reads back its last write.
TEST_F(Migration, ReadErrorMovesAWholeGroupAsOneWrite)
{
    gc_on = 0;
    (void)start();
    widen_pool();
    // Data over more than one parity group of the block, the failure in a
    // later one: the reported range begins and ends inside groups.
    for (xt_u64 lba = 0; lba < kLbas; lba += kBio) write(lba, kBio);
    for (xt_u64 lba = 0; lba < kLbas * 3 / 4; lba += kBio) write(lba, kBio);
    const xt_u32 blk = gc_rig_seal_by_flusher(d(), ccp_, kLbas * 7 / 8, [this](xt_u64 l, xt_u32 n) {
        write(l, n);
        return HasFatalFailure() ? 1 : 0;
    });
    std::map<xt_u64, xt_u32> unit_at;
    for (xt_u32 u = 0; u < 256; u++) unit_at[rvn_pba2b2n(kIdx, rvn_get_b2n_pba(kIdx, u, blk, 0).pba)] = u;
    std::vector<mentry> where(kLbas);
    for (xt_u64 l = 0; l < where.size(); l++) where[l] = rig_map_entry(d(), l);
    xt_u64 victim = 1000;
    for (xt_u64 l = 0; l < kLbas * 3 / 4; l++) {
        const auto u = unit_at.find(rvn_pba2b2n(kIdx, where[l].pba));
        if (rvn_pba2sbid(kIdx, where[l].pba) == blk && u != unit_at.end() && u->second == 40) victim = l;
    }
    const mentry e = rig_map_entry(d(), victim);
    ASSERT_EQ(rvn_pba2sbid(kIdx, e.pba), blk);
    ASSERT_FALSE(in_extended(victim));
    const sim_nand_loc bad = rig_nand_loc(kIdx, ccp_, e.pba);
    const auto on_bad_page = [&](xt_u64 l) {
        const mentry m = rig_map_entry(d(), l);
        if (!mentry_has_data(m)) return false;
        const sim_nand_loc x = rig_nand_loc(kIdx, ccp_, m.pba);
        return x.die == bad.die && x.block == bad.block && x.page == bad.page;
    };
    // The groups whose every member lies on the failing die page.
    std::vector<xt_u64> groups;
    for (xt_u64 g = 0; g < kLbas * 3 / 4; g += 4) {
        bool all = true;
        for (xt_u64 l = g; l < g + 4 && all; l++) all = on_bad_page(l);
        if (all) groups.push_back(g);
    }
    ASSERT_FALSE(groups.empty());
    rig_fail_reads(kIdx, ccp_, e.pba, false);
    const xt_u32 done = __atomic_load_n(&eh()->request_done, __ATOMIC_ACQUIRE);
    (void)qlm_os_console_take();
    std::vector<xt_u8> got(kLba), want(kLba);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, victim * 8, kLba, got.data()), 0);
    fill(want.data(), victim, ver[victim]);
    EXPECT_EQ(got, want);
    // The rewrites are placed as the host stream fills its units.
    xt_u64 lba = kLbas * 7 / 8;
    ASSERT_TRUE(gc_rig_wait([&] {
        if (__atomic_load_n(&eh()->request_done, __ATOMIC_ACQUIRE) > done && blk_ftl_is_error_handle_finished(d()))
            return true;
        write(lba, 8);
        lba = lba + 8 < kLbas * 7 / 8 + 400 ? lba + 8 : kLbas * 7 / 8;
        return false;
    }, 120)) << tail();
    for (xt_u64 g : groups)
        for (xt_u64 l = g; l < g + 4; l++) {
            EXPECT_FALSE(on_bad_page(l)) << "lba " << l << " still on the failing page";
            EXPECT_FALSE(in_extended(l)) << "lba " << l << ": its group was split";
        }
    // The groups with members both in the reported units and outside them.
    const blk_ftl_err_handle_element_t *r = eh()->curr_err_handle_req;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->blk, blk);
    std::set<xt_u64> units;
    for (xt_u32 i = 0; i < r->length; i++) units.insert(rvn_pba2b2n(kIdx, rvn_get_b2n_pba(kIdx, r->offset + i, blk, 0).pba));
    const auto in_range = [&](xt_u64 l) {
        return mentry_has_data(where[l]) && rvn_pba2sbid(kIdx, where[l].pba) == blk &&
               units.count(rvn_pba2b2n(kIdx, where[l].pba));
    };
    xt_u32 across = 0;
    for (xt_u64 g = 0; g < where.size(); g += 4) {
        xt_u32 in = 0;
        for (xt_u64 l = g; l < g + 4; l++) in += in_range(l) ? 1 : 0;
        if (!in) continue;
        across += in < 4 ? 1 : 0;
        for (xt_u64 l = g; l < g + 4; l++) EXPECT_FALSE(in_extended(l)) << "lba " << l << ": its group was split";
    }
    EXPECT_GT(across, 0u) << "no group across an end of the range";
    EXPECT_EQ(qlm_atomic64_read(&eh()->lost_lbas), 0);
    sim_nand_fault_clear(rig_nand(kIdx));
    reads_back("after the move");
    stop();
}

// A read-disturb report on a flex map: the relocator rewrites each group
// that holds a disturbed chunk as one write of the group (members on the
// page from their buffers, the others read through the map), so no group it
// moves is split into extended entries; every LBA reads back its last write.
TEST_F(Migration, RelocatorMovesWholeGroups)
{
    gc_on = 0;
    (void)start();
    widen_pool();
    for (xt_u64 lba = 0; lba < kLbas / 4; lba += kBio) write(lba, kBio);
    const xt_u32 blk = gc_rig_seal_by_flusher(d(), ccp_, kLbas / 2, [this](xt_u64 l, xt_u32 n) {
        write(l, n);
        return HasFatalFailure() ? 1 : 0;
    });
    ASSERT_NE(blk, GC_NONE);
    std::vector<mentry> where(kLbas / 4);
    for (xt_u64 l = 0; l < where.size(); l++) where[l] = rig_map_entry(d(), l);
    const xt_u64 victim = 1001;
    ASSERT_EQ(rvn_pba2sbid(kIdx, where[victim].pba), blk);
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d());
    ASSERT_NE(rd, nullptr);
    // The device layer's report for the victim's page (host reads through
    // the driver's read-ahead do not reach one page often enough to be
    // counted).
    const xt_u64 added = rd->request_added, done = rd->request_done;
    reg_read_distb_info(ccp_->flash_mgr, where[victim].pba);
    ASSERT_GT(rd->request_added, added);
    ASSERT_TRUE(gc_rig_wait([&] {
        return __atomic_load_n(&rd->request_done, __ATOMIC_ACQUIRE) >= done + (rd->request_added - added) &&
               blk_ftl_is_read_disturb_handle_finished(d());
    }, 120)) << tail();
    xt_u32 moved_groups = 0;
    for (xt_u64 g = 0; g < where.size(); g += 4) {
        bool moved = false;
        for (xt_u64 l = g; l < g + 4; l++) moved |= mentry_has_data(where[l]) && rig_map_entry(d(), l).data != where[l].data;
        if (!moved) continue;
        moved_groups++;
        for (xt_u64 l = g; l < g + 4; l++) EXPECT_FALSE(in_extended(l)) << "lba " << l << ": its group was split";
    }
    EXPECT_GT(moved_groups, 0u);
    EXPECT_EQ(qlm_atomic64_read(&rd->lost_lbas), 0);
    reads_back("after the relocation");
    stop();
}

}  // namespace
