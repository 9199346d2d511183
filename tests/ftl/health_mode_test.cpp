// Device health modes: the flag tests, the modes asked of the driver's drive
// state machine with their checkpoint, the LBA-mismatch log and the system
// status report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "health_mode.h"
#include "mode_fixture.h"

using namespace layout_test;

namespace {

// The states asked for, in call order. The list is at file scope because the callback ignores its
// context pointer, so it outlives a test and SetUp must empty it.
std::vector<int> g_states;
void record_state(void *, qlm_device_state st) { g_states.push_back(st); }

class HealthMode : public ModeDrive<PL_LOG> {
protected:
    void SetUp() override
    {
        ModeDrive::SetUp();
        g_states.clear();
    }
};

TEST_F(HealthMode, FlagTests)
{
    // Four inputs, then the three expected answers. Any of capacitor, power-fail loss, low spare
    // or MEDIA_ERROR_RO gives read-only, while data loss follows from each of the three media
    // errors or from pfail_dataloss, not from the capacitor or the spare.
    struct {
        xt_u8 media, cap, pfail, spare;
        xt_u32 ro, rwlock, loss;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},
        {MEDIA_ERROR_RO, 0, 0, 0, 1, 0, 1},
        {MEDIA_ERROR_RW_LOCK, 0, 0, 0, 0, 1, 1},  // read/write lock is not read-only
        {MEDIA_ERROR_HOT_IO, 0, 0, 0, 0, 0, 1},
        {0, 1, 0, 0, 1, 0, 0},
        {0, 0, 1, 0, 1, 0, 1},
        {0, 0, 0, 1, 1, 0, 0},
    };
    for (auto c : cases) {
        bm().media_error = c.media;
        bm().capacitor_broken = c.cap;
        bm().pfail_dataloss = c.pfail;
        bm().avail_spare_less = c.spare;
        log();
        EXPECT_EQ(rvn_is_nonassert_readonly(dev), c.ro) << (int)c.media << (int)c.cap << (int)c.pfail << (int)c.spare;
        EXPECT_EQ(rvn_is_nonassert_rwlock(dev), c.rwlock);
        EXPECT_EQ(rvn_is_nonassert_data_loss(dev), c.loss);
        const std::string out = log();
        if (c.ro) {
            char want[64];
            // The message prints the capacitor before the media error, unlike the table's columns:
            // the row {0, 1, 0, 0} must log <1, 0, 0, 0>.
            snprintf(want, sizeof want, "rvn_is_nonassert_readonly, <%d, %d, %d, %d>", c.cap, c.media, c.pfail,
                     c.spare);
            EXPECT_NE(out.find(want), std::string::npos) << out;
        }
    }
    // Clearing the read-only signals leaves a broken capacitor in force.
    bm().capacitor_broken = 1;
    bm().media_error = MEDIA_ERROR_RO;
    rvn_set_data_loss_mode(dev);
    EXPECT_EQ(rvn_is_data_loss_mode(dev), 1);
    rvn_clear_read_only_signal(dev);
    EXPECT_EQ(rvn_is_data_loss_mode(dev), 0);
    EXPECT_EQ(bm().media_error, 0);
    EXPECT_EQ(rvn_is_nonassert_readonly(dev), 1u);
    // A drive index without a controller reads as healthy.
    EXPECT_EQ(rvn_is_nonassert_readonly(3), 0u);
    EXPECT_EQ(rvn_is_data_loss_mode(3), 0);
}

TEST_F(HealthMode, ModesAskTheDriverAndTakeACheckpoint)
{
    // No callback registered: the warning, no state, no checkpoint.
    rvn_enter_rwlock_mode(dev);
    rvn_enter_non_data_loss_readonly_mode(dev);
    EXPECT_NE(log().find("Warning!!! No qlm_mdrv_state_machine function"), std::string::npos);
    EXPECT_EQ(cps(), 0);

    d.ccp->qlm_mdrv_state_machine = record_state;
    rvn_enter_readonly_mode(dev);
    rvn_enter_rwlock_mode(dev);
    rvn_enter_non_data_loss_readonly_mode(dev);
    // Read-only asks for state 3, the read/write lock for 4 and read-only without data loss for 2.
    // Each call also adds one checkpoint, hence the count of 3.
    EXPECT_EQ(g_states, (std::vector<int>{3, 4, 2}));
    EXPECT_EQ(cps(), 3);
    const std::string out = log();
    EXPECT_NE(out.find("read only start checkpoint after data loss flag set"), std::string::npos);
    EXPECT_NE(out.find("start checkpoint after read only flag set"), std::string::npos);

    // The data-loss mode rules: no read-only switch without data loss.
    rvn_set_data_loss_mode(dev);
    rvn_enter_non_data_loss_readonly_mode(dev);
    // With the data-loss flag set the call is dropped whole: neither a fourth state nor a fourth
    // checkpoint.
    EXPECT_EQ(g_states.size(), 3u);
    EXPECT_EQ(cps(), 3);

    // The reset clears the data-loss records and requests a checkpoint.
    bm().data_loss_counter = 4;
    bm().pfail_dataloss = 1;
    bm().timestamp_of_data_loss[9] = 77;
    // The loss is recorded in both the block manager and the power-fail manager, and the reset has
    // to clear both.
    pfp.data_loss = 1;
    EXPECT_EQ(rvn_reset_data_loss_mode(dev), 0u);
    EXPECT_EQ(+bm().data_loss_flag, 0u);
    EXPECT_EQ(+bm().data_loss_counter, 0u);
    EXPECT_EQ(bm().pfail_dataloss, 0);
    EXPECT_EQ(+bm().timestamp_of_data_loss[9], 0u);
    EXPECT_EQ(pfp.data_loss, 0);
    EXPECT_EQ(cps(), 4);
    d.ccp->qlm_mdrv_state_machine = nullptr;
}

// The waits return nothing to check: the test passes by getting past them, and a wait that missed
// its end condition would hang here.
TEST_F(HealthMode, CheckpointWaitEndsWhenWrittenOrFrozen)
{
    rvn_wait_checkpoint_write_done(dev);  // nothing requested
    EXPECT_EQ(rvn_start_checkpoint(dev), NO_ERROR);
    EXPECT_NE(log().find("return status from start_checkpoint: 0"), std::string::npos);
    // The freeze must be set before the second wait, because the checkpoint requested above is
    // what that wait would otherwise stay on.
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 1);
    rvn_wait_checkpoint_write_done(dev);  // a frozen drive never writes it
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 0);
}

TEST_F(HealthMode, LbaMismatchLog)
{
    rvn_update_lbamismatch_log(dev, 7);
    // An LBA already in the log is not recorded again, so the count stays at 1.
    rvn_update_lbamismatch_log(dev, 7);
    EXPECT_EQ(+bm().lba_mismatch_cnt, 1u);
    // LBA 7 holds the first entry, so 100 to 118 fill the other 19. The loop ends only because
    // each new LBA raises the count.
    for (xt_u32 lba = 100; bm().lba_mismatch_cnt < LBA_MISMATCH_LOG_LEN; lba++) rvn_update_lbamismatch_log(dev, lba);
    log();
    // A full log drops the newcomer and keeps its oldest entries: entry 0 is still 7 afterwards.
    rvn_update_lbamismatch_log(dev, 5000);
    EXPECT_NE(log().find("Warning, LBA mismatch FIFO overflow , 20 !!"), std::string::npos);
    EXPECT_EQ(+bm().lba_mismatch_cnt, 20u);
    EXPECT_EQ(+bm().lba_mismatch_fifo[0], 7u);
    // A count restored from outside beyond the log's length stores nothing.
    bm().lba_mismatch_cnt = 1000;
    rvn_update_lbamismatch_log(dev, 6000);
    EXPECT_EQ(+bm().lba_mismatch_cnt, 1000u);
}

TEST_F(HealthMode, StatusReportListsSuperblocksInUse)
{
    // Every superblock starts as free, so only the two given another status below may appear in
    // the report.
    for (xt_u32 s = 0; s < d.cf.num_blk; s++) d.param(s).status = BS_FREE_BLOCK;
    d.param(0).status = BS_SYSTEM_BLOCK;
    d.param(4).status = BS_SEALED_BLOCK;
    d.param(4).hotCount = 12;
    d.b()->total_retired_blk = 2;
    pfp.cp_version = 9;
    log();
    rvn_maintain_log(dev);
    const std::string out = log();
    EXPECT_NE(out.find("<===================system status:==============>"), std::string::npos);
    EXPECT_NE(out.find("total retired block num 2, checkpoint # 9"), std::string::npos);
    EXPECT_NE(out.find("BLOCK[0<-"), std::string::npos);
    // The sealed superblock prints its status as the number 4, and HC carries the hotCount of 12
    // set above.
    EXPECT_NE(out.find("BLOCK[4<-4] status 4 HC 12"), std::string::npos);
    EXPECT_EQ(out.find("BLOCK[1<-"), std::string::npos) << "a virgin superblock is not listed";
    EXPECT_EQ(out.find("BLOCK[5<-"), std::string::npos);
}

}  // namespace
