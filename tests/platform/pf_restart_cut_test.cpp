// Power cuts after orderly restarts, through the driver's entry points.
// Every start, whichever way the drive went down, leaves the card armed
// for the next cut and out of its power-fail recover mode (in which a cut
// saves nothing) before host writes come; so writes taken after an orderly
// restart survive a cut like any others. A stop that could not save where
// the map pages lie (a read-only drive's) leaves a drive that comes up
// again with every acknowledged write, rebuilt as after a power loss. On
// both card layouts (types 0 and 5).
#include "platform/pf_cut_rig.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "qlm_blk_ftl.h"
#include "simdrive/sim_regs.h"

namespace {

void read_only(qlm_mul_drv *d) { qlm_mdrv_state_machine(d, QLM_DEVICE_STATE_READONLY); }
// Data-loss mode: reads and writes locked, recorded by a checkpoint.
void data_loss(qlm_mul_drv *)
{
    rvn_set_media_err(kIdx, MEDIA_ERROR_RW_LOCK);
    rvn_set_data_loss_mode(kIdx);
    rvn_enter_rwlock_mode(kIdx);
    rvn_start_checkpoint(kIdx);
    rvn_wait_checkpoint_write_done(kIdx);
}

// How the drive goes down before a start.
struct StartKind {
    const char *name;
    bool cut;                        // the drive goes down by a power cut, else in order
    void (*before)(qlm_mul_drv *);   // puts the drive in the state it goes down in
    bool disaster;                   // the start runs disaster recovery
    bool data_back;                  // the host reads its data after the start
};

class PfRestartCut : public PfCutRig, public ::testing::WithParamInterface<sim_card_model> {
protected:
    PfRestartCut() { model_ = GetParam(); }
    static sim_regs *regs() { return sim_drive_regs(qlmv_media(qlmv_drive_at(kIdx))); }
    // What the card does at a cut now: save its buffers (backup entries
    // armed, recover mode off).
    static ::testing::AssertionResult saves_at_a_cut()
    {
        sim_regs *r = regs();
        const bool armed = sim_regs_backup_entry(r, 0, nullptr);
        const bool recover = sim_regs_recover_mode(r);
        if (armed && !recover) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (armed ? "" : "backup entries not armed; ")
                                             << (recover ? "in power-fail recover mode" : "");
    }
    void start(bool disaster = false)
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), fmap_), NO_ERROR);
        hd()->blk_ftl->disaster_recovery = disaster ? 1 : 0;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    // A power cut, with what the card saved.
    void cut_power(sim_pf_report *rep)
    {
        ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), rep), NO_ERROR);
        freeze_rvn(kIdx);
        (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "cut_power", __LINE__);
        stop_process();
    }
    using PfCutRig::cut_power;
    void stop_in_order()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
    }
    // A new drive, then one start after each of `kinds` in turn: after
    // each the card saves at a cut before any host write is taken, and
    // (where the host may read) every acknowledged write reads back.
    void walk(std::initializer_list<StartKind> kinds)
    {
        std::remove(image_.c_str());
        start();
        EXPECT_TRUE(saves_at_a_cut()) << "a new drive";
        xt_u32 version = 1;
        write_run(0, 512, version);
        bool writable = true;   // a drive in data-loss mode takes no host I/O
        for (const StartKind &k : kinds) {
            SCOPED_TRACE(k.name);
            if (writable) write_run(version * 1024 % (kLbas - 1024), 768, version + 1);
            version++;
            if (k.before) k.before(hd()->blk_ftl);
            if (k.cut)
                cut_power();
            else
                stop_in_order();
            start(k.disaster);
            EXPECT_TRUE(saves_at_a_cut());
            if (k.data_back) {
                EXPECT_EQ(check_all(), 0u);
            }
            writable = k.data_back;
            if (HasFailure()) break;
        }
        stop_in_order();
    }
    void writes_after_restart_survive_a_cut(xt_u32 fmap)
    {
        fmap_ = fmap;
        start();
        write_run(0, 1024, 1);
        stop_in_order();
        start();
        EXPECT_TRUE(saves_at_a_cut()) << "after an orderly stop";
        EXPECT_EQ(check_all(), 0u);
        write_run(512, 3072, 2);
        sim_pf_report rep{};
        cut_power(&rep);
        EXPECT_TRUE(rep.dumped) << "the card saved nothing at the cut";
        start_after_cut();
        EXPECT_EQ(check_all(), 0u) << "after the cut";
        stop_in_order();
    }
    // n LBAs from `lba` in bios of 32 LBAs (a bio holds a lock for each of
    // its LBAs; ThreadSanitizer follows at most 64 held at once).
    void write_run(xt_u64 lba, xt_u32 n, xt_u32 version)
    {
        for (xt_u32 i = 0; i < n; i += 32) ASSERT_EQ(write(lba + i, std::min(32u, n - i), version), 0) << lba + i;
    }
};

// Write, stop in order, start, write a few thousand LBAs, cut: the start
// after the cut finds what the card saved and every acknowledged write
// reads back, on both map kinds.
TEST_P(PfRestartCut, WritesAfterAnOrderlyRestartSurviveACutRadixMap) { writes_after_restart_survive_a_cut(1); }
TEST_P(PfRestartCut, WritesAfterAnOrderlyRestartSurviveACutFlexMap) { writes_after_restart_survive_a_cut(4); }

// The starts after stops in order, plain and read-only.
TEST_P(PfRestartCut, StartsAfterStopsInOrderLeaveTheCardSavingAtACut)
{
    walk({
        {"an orderly stop", false, nullptr, false, true},
        {"a read-only stop", false, read_only, false, true},
    });
}

TEST_P(PfRestartCut, AStartAfterAPowerLossLeavesTheCardSavingAtACut)
{
    walk({{"a power loss", true, nullptr, false, true}});
}

TEST_P(PfRestartCut, DisasterRecoveryStartsLeaveTheCardSavingAtACut)
{
    walk({
        {"disaster recovery after an orderly stop", false, nullptr, true, true},
        {"disaster recovery after a power loss", true, nullptr, true, true},
    });
}

TEST_P(PfRestartCut, DataLossStartsLeaveTheCardSavingAtACut)
{
    walk({
        {"a stop in data-loss mode", false, data_loss, false, false},
        {"a power loss in data-loss mode", true, nullptr, false, false},
    });
}

// A drive stopped in order in a state other than running saves no map at
// its stop (nothing is written outside the system band): the next start
// rebuilds it as after a power loss rather than loading the routing save
// of the orderly stop before, and every acknowledged write reads back; the
// start after that comes up in order again.
TEST_P(PfRestartCut, AStopThatSavedNoMapStartsWithEveryWrite)
{
    const xt_u32 states[] = {QLM_DEVICE_STATE_READONLY, QLM_DEVICE_STATE_READONLY_BY_DATALOSS,
                             QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS};
    for (xt_u32 state : states) {
        SCOPED_TRACE("device state " + std::to_string(state));
        acked_.clear();
        std::remove(image_.c_str());
        start();
        write_run(0, 1024, 1);
        stop_in_order();   // a routing save of version 1
        start();
        write_run(256, 512, 2);
        qlm_mdrv_state_machine(hd()->blk_ftl, state);
        stop_in_order();
        start();
        EXPECT_TRUE(saves_at_a_cut());
        const bool readable = state != QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS;
        if (readable) {
            EXPECT_EQ(check_all(), 0u) << "after the stop that saved no map";
        }
        qlm_mdrv_state_machine(hd()->blk_ftl, QLM_DEVICE_STATE_RUNNING);
        write_run(640, 256, 3);
        stop_in_order();
        start();
        EXPECT_EQ(ccp_->report_pf, 0) << "an orderly stop that saved its map";
        EXPECT_EQ(check_all(), 0u) << "after an orderly stop in the running state";
        stop_in_order();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, PfRestartCut, ::testing::Values(SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL),
                         [](const ::testing::TestParamInfo<sim_card_model> &i) {
                             return std::string(i.param == SIM_CARD_T0_SMALL ? "Type0" : "Type5");
                         });

}  // namespace
