// The system state machine stepped pass by pass: bring-up of a blank and of a
// formatted drive, boot failure, the orderly shutdown, shutdown requests that
// arrive during bring-up, the free-pool test and the compression-only machine.
#include <gtest/gtest.h>

#include "ftl_assert.h"
#include "sched_fixture.h"

namespace {

using States = std::vector<int>;

void clear_freeze(rvn_controller *ccp)
{
    qlm_atomic_set(&ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&ccp->signle_to_blk, 0);
    qlm_atomic_set(&ccp->scheduler->device_ready, CSP_NOT_READY);
}

// Formats the blank card (which writes the first checkpoint), starts the
// drive's machines again as a new start would, and runs until the boot load
// has loaded that checkpoint and the power-fail handling is due. That
// handling (a later phase of the boot load) is left where it stands.
States restart_up_to_power_fail_handling(SchedDrive &d)
{
    d.run_until(STS_RUN);
    d.run_until(STS_RUN, 2000);  // the first checkpoint reaches the card
    d.restart();
    return d.run_until(STS_WAIT_PF_REC);
}

TEST(SystemState, BlankDriveIsFormattedAndRuns)
{
    SchedDrive d;
    const States seen = d.run_until(STS_RUN);
    EXPECT_EQ(seen, (States{STS_POWER_ON, STS_WAIT_RESET_INIT, STS_DETECT, STS_WAIT_BPAGE_LOAD, STS_MF_INIT,
                            STS_WAIT_MF_BBD, STS_RUN}));
    EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_READY);
    EXPECT_EQ(d.bcp->mf_init_state, MF_FINISHED);
    EXPECT_EQ(d.ccp->init_ready, 1);
    EXPECT_EQ(d.pfp.version_id, 3u);  // detection sets 4, the first format 3
    // The free system filled both free queues with superblocks erased on the
    // card, and the first checkpoint is on the card.
    const qlm_blk_que *q = d.bcp->block_manager.blk_fifo.blk_que;
    EXPECT_EQ(q[SLC_ERASE_FIFO].cnt, 2);
    EXPECT_EQ(q[ERASE_FIFO].cnt, 4);
    const qlm_blk_fifo &f = d.bcp->block_manager.blk_fifo;
    for (xt_u16 s = q[ERASE_FIFO].head; s != BLK_FIFO_NONE; s = f.blk_elem[s].next)
        EXPECT_EQ((int)d.table[f.blk_list[s].blk_id].status, BS_FREE_BLOCK_ERASED);
    EXPECT_GE(qlm_atomic_read(&d.pfp.finish_cnt), 1);
    EXPECT_EQ(qlm_atomic_read(&d.ccp->nand_log_print.init_done), 1);
    const std::string log = d.log();
    EXPECT_TRUE(has(log, "System is ready after recovery..!"));
    EXPECT_TRUE(has(log, "librvn.ka version = 55510 [CK-4.18.0]"));
    EXPECT_TRUE(has(log, "Nand_log_init_done bit set!"));
    EXPECT_TRUE(has(log, "offsetof(block_ctrl, block_manager) = "));
}

TEST(SystemState, FormattedDriveComesUpThroughThePowerLossStates)
{
    SchedDrive d;
    // Until the block FTL attaches, the drive waits in STS_WAIT_SYSTEM_READY.
    d.ccp->qlm_mdrv = nullptr;
    States seen = restart_up_to_power_fail_handling(d);
    d.pfp.bt_page_load_state = BT_PF_DONE;
    States more = d.run_until(STS_RUN, 2000);
    seen.insert(seen.end(), more.begin() + 1, more.end());
    EXPECT_EQ(seen, (States{STS_POWER_ON, STS_WAIT_RESET_INIT, STS_DETECT, STS_WAIT_BPAGE_LOAD, STS_PF_REC,
                            STS_WAIT_PF_REC, STS_WAIT_FREE_READY, STS_WAIT_SYSTEM_READY}));
    EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_NOT_READY);
    d.ccp->qlm_mdrv = &d;
    seen = d.run_until(STS_RUN);
    EXPECT_EQ(seen.back(), STS_RUN);
    EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_READY);
    const std::string log = d.log();
    EXPECT_TRUE(has(log, "Power loss handler is done!"));
    EXPECT_TRUE(has(log, "start first check point after reboot!"));
}

TEST(SystemState, FailedBootLoadEndsTheMachine)
{
    for (xt_u32 bt : {(xt_u32)BT_LOAD_VERSION_MISMATCH, (xt_u32)BT_PF_ERROR}) {
        SchedDrive d;
        d.run_until(STS_WAIT_BPAGE_LOAD);
        d.pfp.bt_page_load_state = bt;
        scheduler_pass(d.ccp);
        EXPECT_EQ(d.sch->system_task_state, STS_SHUTDOWN_END) << bt;
        EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_FAILURE) << bt;
        EXPECT_TRUE(has(d.log(), "Set rvn device_ready to fll, bt_ld_state " + std::to_string(bt))) << bt;
    }
}

TEST(SystemState, OrderlyShutdownWritesTheFinalCheckpoint)
{
    SchedDrive d;
    d.run_until(STS_RUN);
    const int checkpoints = qlm_atomic_read(&d.pfp.finish_cnt);
    EXPECT_EQ(system_shutdown(d.sch), 1u);
    const States seen = d.run_until(STS_SHUTDOWN_END);
    // No stream needs padding: the machine goes straight to STS_SHUTDOWN.
    EXPECT_EQ(seen, (States{STS_RUN, STS_SHUTDOWN_SEAL_PRE_STREAM, STS_SHUTDOWN, STS_SHUTDOWN_JNL_FLUSH,
                            STS_WAIT_SHUTDOWN, STS_SHUTDOWN_END}));
    EXPECT_EQ(qlm_atomic_read(&d.pfp.finish_cnt), checkpoints + 1);
    EXPECT_EQ(d.pfp.gsd_cp_wr, 0);
    EXPECT_EQ(d.sch->system_shutdown, 0);
    EXPECT_GE(d.sch->shutdown_time, kClockStartUs);
    EXPECT_TRUE(has(d.log(), "System ready to shutdown!"));
}

TEST(SystemState, ShutdownRequestIsTakenOnlyBeforeTheFinalStates)
{
    struct {
        xt_u8 state;
        xt_u32 taken;
    } cases[] = {{STS_POWER_ON, 1},          {STS_RUN, 1}, {STS_SHUTDOWN_SEAL_FLUSH_STREAM, 1},
                 {STS_SHUTDOWN, 0},          {STS_WAIT_SHUTDOWN, 0}, {STS_SHUTDOWN_END, 0}};
    SchedDrive d;
    for (auto &c : cases) {
        d.sch->system_task_state = c.state;
        d.sch->system_shutdown = 0;
        EXPECT_EQ(system_shutdown(d.sch), c.taken) << int(c.state);
        EXPECT_EQ(d.sch->system_shutdown, c.taken) << int(c.state);
    }
}

// A request during bring-up ends it in STS_SHUTDOWN, except in a step whose
// own transition happens: that transition wins and the request stays pending.
TEST(SystemState, ShutdownRequestDuringBringUp)
{
    SchedDrive d;
    d.sch->system_shutdown = 1;
    d.sch->system_task_state = STS_MF_INIT;
    system_tasks(d.sch);
    EXPECT_EQ(d.sch->system_task_state, STS_WAIT_MF_BBD);  // the format is started anyway
    EXPECT_EQ(d.bcp->mf_init_state, MF_BBD_INIT);
    system_tasks(d.sch);  // the format has not finished: the request ends the bring-up
    EXPECT_EQ(d.sch->system_task_state, STS_SHUTDOWN);

    SchedDrive e;
    restart_up_to_power_fail_handling(e);
    e.sch->system_shutdown = 1;
    e.pfp.bt_page_load_state = BT_PF_DONE;
    system_tasks(e.sch);
    EXPECT_EQ(e.sch->system_task_state, STS_WAIT_FREE_READY);
    EXPECT_EQ(e.sch->system_shutdown, 1);
    const States seen = e.run_until(STS_SHUTDOWN_END);
    EXPECT_EQ(seen, (States{STS_WAIT_FREE_READY, STS_WAIT_SYSTEM_READY, STS_RUN, STS_SHUTDOWN_SEAL_PRE_STREAM,
                            STS_SHUTDOWN, STS_SHUTDOWN_JNL_FLUSH, STS_WAIT_SHUTDOWN, STS_SHUTDOWN_END}));
}

TEST(SystemState, StatesNoTransitionEntersPanic)
{
    SchedDrive d;
    for (xt_u8 st : {(xt_u8)STS_REFORMAT, (xt_u8)STS_WAIT_SHUTDOWN_JNL_FLUSH, (xt_u8)(STS_SHUTDOWN_END + 1)}) {
        clear_freeze(d.ccp);
        d.sch->system_task_state = st;
        system_tasks(d.sch);
        EXPECT_TRUE(has(d.log(), "FTL panic at function")) << int(st);
        EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 1) << int(st);
        EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_FREEZE) << int(st);
    }
    // The mutex was released: a shutdown request still gets through.
    d.sch->system_task_state = STS_RUN;
    EXPECT_EQ(system_shutdown(d.sch), 1u);
}

TEST(SystemState, FreePoolTest)
{
    struct {
        free_pool_view v;
        bool ready;
        const char *what;
    } cases[] = {
        // total, wl, erase, recycle, virgin, superblocks, fifo size, fast cycle, data loss
        {{6, 0, 0, 0, 16, 16, 4, 0, 0}, false, "6 free <= 6: all must be in the erase queues"},
        {{6, 0, 0, 0, 16, 16, 4, 0, 1}, true, "data loss lets the drive go on"},
        {{6, 0, 6, 0, 16, 16, 4, 0, 0}, true, "erase queues full"},
        {{8, 2, 5, 0, 16, 16, 4, 0, 0}, false, "the WL queue does not count"},
        {{8, 2, 6, 0, 16, 16, 4, 0, 0}, true, "the WL queue does not count, full"},
        {{10, 0, 6, 3, 16, 16, 4, 0, 0}, false, "recycle FIFO short of 4 and no virgin superblock"},
        {{10, 0, 6, 4, 16, 16, 4, 0, 0}, true, "recycle FIFO holds 4"},
        {{10, 0, 6, 0, 15, 16, 4, 0, 0}, true, "virgin superblocks remain"},
        {{10, 0, 5, 0, 15, 16, 4, 0, 0}, false, "erase queues short of 6"},
        {{20, 0, 6, 3, 16, 16, 8, 5, 0}, false, "fast cycle: 6 and 4, recycle short"},
        {{20, 0, 6, 4, 16, 16, 8, 5, 0}, true, "fast cycle: 6 and 4"},
    };
    for (auto &c : cases) EXPECT_EQ(free_pool_ready(&c.v), c.ready) << c.what;
}

TEST(SystemState, CompressionOnlyMachine)
{
    struct {
        bool request;
        bool removed;
        States path;
        bool surprise_log;
    } cases[] = {
        {false, false, {STS_POWER_ON, STS_RUN}, false},
        {true, false, {STS_POWER_ON, STS_SHUTDOWN, STS_SHUTDOWN_END}, false},
    };
    for (auto &c : cases) {
        SchedDrive d;
        d.ccp->comp_only = 1;
        d.sch->system_shutdown = c.request;
        EXPECT_EQ(d.run_until(c.request ? STS_SHUTDOWN_END : STS_RUN), c.path);
    }
    struct {
        bool removed;
        States path;
    } from_run[] = {{false, {STS_RUN, STS_SHUTDOWN, STS_SHUTDOWN_END}}, {true, {STS_RUN, STS_SHUTDOWN_END}}};
    for (auto &c : from_run) {
        SchedDrive d;
        d.ccp->comp_only = 1;
        d.run_until(STS_RUN);
        qlm_atomic_set(&d.ccp->surprising_remove, c.removed);
        EXPECT_EQ(system_shutdown(d.sch), 1u);
        EXPECT_EQ(d.run_until(STS_SHUTDOWN_END), c.path);
        EXPECT_EQ(has(d.log(), "9653 surprise remove status"), c.removed);
    }
}

// A shutdown whose writers stay busy for 180 s reports once for the whole
// library and freezes the drive.
TEST(SystemState, ShutdownThatNeverBecomesReadyIsReportedOnce)
{
    SchedDrive d;
    d.run_until(STS_RUN);
    d.b2n.act_b2n_list[4].status = 1;  // a map-log stream still busy
    system_shutdown(d.sch);
    scheduler_pass(d.ccp);
    ASSERT_EQ(d.sch->system_task_state, STS_SHUTDOWN_SEAL_PRE_STREAM);
    qlm_os_clock_advance_us(GSD_READY_TIMEOUT_US - 1000);
    scheduler_pass(d.ccp);
    EXPECT_FALSE(has(d.log(), "wait for ready timeout"));
    qlm_os_clock_advance_us(2000);
    scheduler_pass(d.ccp);
    EXPECT_EQ(d.sch->system_task_state, STS_SHUTDOWN_SEAL_PRE_STREAM);
    std::string log = d.log();
    EXPECT_TRUE(has(log, "Shutdown st 12, wait for ready timeout!"));
    EXPECT_TRUE(has(log, "FTL assert error at function"));
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 1);

    clear_freeze(d.ccp);
    qlm_os_clock_advance_us(GSD_READY_TIMEOUT_US);
    scheduler_pass(d.ccp);
    EXPECT_FALSE(has(d.log(), "wait for ready timeout"));
    d.b2n.act_b2n_list[4].status = B2N_SHUTDOWN;
    EXPECT_EQ(d.run_until(STS_SHUTDOWN_END).back(), STS_SHUTDOWN_END);
}

TEST(SystemState, LibraryBanner)
{
    char buf[64];
    print_lib_version(buf, sizeof(buf), "librvn.ka", 7);
    EXPECT_STREQ(buf, "librvn.ka version = 7 [CK-4.18.0]");
    char small[10];
    print_lib_version(small, sizeof(small), "librvn.ka", 7);
    EXPECT_STREQ(small, "librvn.ka");
}

}  // namespace
