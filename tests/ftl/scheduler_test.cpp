// The scheduler loop: credit quotas, the mid-offset list, the pass's timing
// report and sleep choice, the hold of a secure erase, the park protocol of
// the thread and the block FTL's control hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ftl_assert.h"
#include "sched_fixture.h"

namespace {

TEST(Scheduler, CreditQuotaPerPool)
{
    struct {
        xt_u32 stream;
        xt_u64 credit;
        xt_u32 pool0, pool1;
        bool logged;
    } cases[] = {
        {3, 0x40000, 16384, 16384, false},  // no pool: nothing changes, nothing logged
        {0, 0x200000, 16384, 16384, true},  // capped at 0x100000
        {0, 0x40000, 4096, 16384, true},
        {2, 0x8000, 16384, 512, true},
        {1, 0, 16384, 0, true},
    };
    for (auto &c : cases) {
        SchedDrive d;
        (void)d.log();
        rvn_set_max_credit(kDev, c.stream, c.credit);
        EXPECT_EQ(d.sch->max_credit[0], c.pool0) << c.stream << " " << c.credit;
        EXPECT_EQ(d.sch->max_credit[1], c.pool1) << c.stream << " " << c.credit;
        EXPECT_EQ(has(d.log(), "set ctrlmax throughput"), c.logged) << c.stream;
    }
}

TEST(Scheduler, MidOffsetList)
{
    SchedDrive d;
    struct {
        xt_u32 mid, len, stream, acc, result;
    } steps[] = {
        {0x1000001, 8, 1, 0, 0},   // new key on another stream: nothing taken
        {0x1000001, 8, 0, 0, 8},   // key 0x000001 taken with 8
        {0x0000001, 4, 0, 1, 8},   // same key (low 24 bits): old offset, 4 added
        {0x0000001, 4, 0, 0, 12},
        {2, 1, 0, 0, 1},
        {3, 1, 0, 0, 1},
        {4, 1, 0, 0, 1},
        {5, 1, 0, 0, 0},           // a fifth key finds no free entry
    };
    for (auto &s : steps) EXPECT_EQ(update_mid_offset(d.sch, s.mid, s.len, s.stream, s.acc), s.result) << s.mid;
    delete_mid_offset(d.sch, 3);
    delete_mid_offset(d.sch, 77);  // no entry: no change
    EXPECT_EQ(update_mid_offset(d.sch, 5, 6, 0, 0), 6u);
    EXPECT_EQ(update_mid_offset(d.sch, 1, 0, 0, 0), 12u);
}

TEST(Scheduler, PassReportsSchedulingDelaysAndPicksItsSleep)
{
    SchedDrive d;
    d.run_until(STS_RUN);
    (void)d.log();
    d.sch->cur_us = qlm_gettimeus() - 150000;
    EXPECT_EQ(scheduler_pass(d.ccp), (xt_u32)SCHED_IDLE_SLEEP_US);
    std::string log = d.log();
    EXPECT_TRUE(has(log, "background thread get cpu wait 150000 us"));
    EXPECT_FALSE(has(log, "background thread occupied"));
    EXPECT_EQ(logtime, (xt_u32)(d.sch->time_us / 1000));

    // A checkpoint in progress keeps the loop spinning fast.
    d.pfp.cp_wr_state = 1;
    EXPECT_EQ(scheduler_pass(d.ccp), (xt_u32)SCHED_BUSY_SLEEP_US);
    EXPECT_FALSE(has(d.log(), "get cpu wait"));
}

// During a secure erase the background machines are held in their idle
// states on every pass and the timed duties stand still.
TEST(Scheduler, SecureEraseHoldsTheBackgroundMachines)
{
    SchedDrive d;
    d.run_until(STS_RUN);
    const xt_u32 t1ms = d.sch->time_1ms;
    qlm_atomic_set(&d.sch->se_in_progress, 1);
    d.bcp->mf_init_state = 7;
    d.bcp->freeSystemState = 3;
    d.pfp.cp_wr_state = 0;
    qlm_os_clock_advance_us(1 << 20);
    scheduler_pass(d.ccp);
    EXPECT_EQ(d.bcp->mf_init_state, MF_BBD_IDLE);
    EXPECT_EQ(d.bcp->freeSystemState, FS_IDLE);
    EXPECT_EQ(d.sch->time_1ms, t1ms);
}

// The block FTL's end of a secure erase sends the machine back through
// STS_WAIT_FREE_READY and returns once it runs again.
TEST(Scheduler, EndOfSecureEraseReturnsOnceTheDriveRunsAgain)
{
    SchedDrive d;
    d.run_until(STS_RUN);
    blk_ftl_se_in_progress(kDev, 1);  // in STS_RUN: one look
    EXPECT_EQ(qlm_atomic_read(&d.sch->se_in_progress), 1);
    (void)d.log();

    std::atomic<bool> returned{false};
    std::thread ftl([&] {
        blk_ftl_se_in_progress(kDev, 0);
        returned = true;
    });
    while (sched_system_state(d.sch) == STS_RUN && !returned) std::this_thread::yield();
    std::vector<int> seen{sched_system_state(d.sch)};
    for (int i = 0; i < 2000 && !returned; i++) {
        scheduler_pass(d.ccp);
        d.poll();
        if (seen.back() != sched_system_state(d.sch)) seen.push_back(sched_system_state(d.sch));
        std::this_thread::yield();
    }
    ftl.join();
    EXPECT_EQ(seen, (std::vector<int>{STS_WAIT_FREE_READY, STS_WAIT_SYSTEM_READY, STS_RUN}));
    EXPECT_TRUE(has(d.log(), "blk_ftl_se_in_progress system_state: 11"));
}

TEST(Scheduler, StopOfInternalWrites)
{
    SchedDrive d;
    d.b2n.act_b2n_list[2].padding_wr_cnt = 5;
    (void)d.log();
    blk_ftl_stop_rvn_internal(kDev, 0);  // resuming does not wait for padding
    std::string log = d.log();
    size_t lines = 0;
    for (size_t p = 0; (p = log.find("has outstanding padding_wr_cnt", p)) != std::string::npos; p++) lines++;
    EXPECT_EQ(lines, 7u);
    EXPECT_TRUE(has(log, "stream 2 has outstanding padding_wr_cnt 5"));
    EXPECT_TRUE(has(log, "set stop_rvn_internal 0"));
    EXPECT_EQ(d.sch->stop_rvn_internal, 0);
    for (auto &c : d.b2n.act_b2n_list) EXPECT_EQ(c.se_stop, 0);

    d.b2n.act_b2n_list[2].padding_wr_cnt = 0;
    blk_ftl_stop_rvn_internal(kDev, 1);
    for (int st = 0; st < 7; st++) EXPECT_EQ(d.b2n.act_b2n_list[st].se_stop, 1) << st;
    EXPECT_EQ(d.sch->stop_rvn_internal, 1);
    log = d.log();
    EXPECT_TRUE(has(log, "All outstanding commands are finished"));
    EXPECT_TRUE(has(log, "set stop_rvn_internal 1"));
}

TEST(Scheduler, SmallHooks)
{
    SchedDrive d;
    rvn_set_blk_err_hdl_ready(kDev, 1);
    EXPECT_EQ(rvn_get_blk_err_hdl_ready(kDev), 1);
    d.sch->temp_throttl.status = 1;
    EXPECT_EQ(blk_ftl_thermal_on(kDev), 1);
    xt_u32 len = 77;
    EXPECT_EQ(RVNV_GetRVNCmdStatus(kDev, 3, &len), NO_ERROR);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(blk_ftl_wait_to_finish_outstanding_cmds_nowait(kDev), 1);
    d.sch->system_task_state = STS_RUN;
    rvn_security_reset_scheduler_state(kDev);
    EXPECT_EQ(sched_system_state(d.sch), STS_WAIT_FREE_READY);
    ccp_checker_dummy(kDev, 1);  // intact canary: nothing happens
    // Unknown drives answer the neutral values.
    EXPECT_EQ(rvn_get_blk_err_hdl_ready(30), 0);
    EXPECT_EQ(blk_ftl_thermal_on(30), 0);
}

bool wait_state(rvn_scheduler *s, xt_u8 st)
{
    for (int i = 0; i < 5000 && sched_system_state(s) != st; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sched_system_state(s) == st;
}

// A thread parked by the driver's assert handling resumes on a "to normal"
// action and ends itself on any other.
TEST(Scheduler, ParkedThreadResumesOrEnds)
{
    struct {
        xt_32 action;
        bool ends;
    } cases[] = {{QLM_FREEZE_TO_NORMAL, false}, {QLM_RDONLY_TO_NORMAL, false}, {QLM_FREEZE_TO_RDONLY, true}};
    for (auto &c : cases) {
        SchedDrive d;
        qlm_os_clock_use_real();  // the thread's one-tick waits need a moving clock
        d.ccp->comp_only = 1;     // the reduced machine: the loop itself is under test
        qlm_blk_ftl_thread *t = &d.sch->scheduler_thread;
        linux_init_completion(&t->parked);
        ASSERT_NE(qlm_thread_create(&t->thread, thread_cmd_scheduler, d.ccp, "rvn_md_sched7"), nullptr);
        t->pid = (qlm_pid_t)linux_get_thread_pid(t->thread);
        ASSERT_TRUE(wait_state(d.sch, STS_RUN));
        qlm_atomic_set(&d.ccp->assert_handle_action, c.action);
        qlm_atomic_set(&t->state, QLM_THRD_PARKING);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Parked: a shutdown request is not taken up.
        system_shutdown(d.sch);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sched_system_state(d.sch), STS_RUN) << c.action;
        linux_complete(&t->parked);
        if (c.ends) {
            for (int i = 0; i < 5000 && qlm_atomic_read(&t->state) != QLM_THRD_STOPPED; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_STOPPED);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(sched_system_state(d.sch), STS_RUN);
        } else {
            EXPECT_TRUE(wait_state(d.sch, STS_SHUTDOWN_END)) << c.action;
            EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_RUNNING);
            signal_scheduler_thread(d.sch, THREAD_STOP);
        }
        linux_kthread_stop(t->thread);
        t->thread = nullptr;
        EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_STOPPED);
    }
}

// A drive frozen on its way up by an assert from a thread that is none of
// its own: the loop's exit runs the shutdown wait once, and that is no stuck
// shutdown, so the once-only report stays for one.
TEST(Scheduler, ExitOfADriveFrozenBeforeItRanIsNoShutdownTimeOut)
{
    SchedDrive d;
    qlm_os_clock_use_real();
    ASSERT_GT(qlm_gettimeus(), GSD_READY_TIMEOUT_US) << "a clock read as a shutdown begun at 0 would time out";
    qlm_atomic_set(&d.ccp->thrd_init_cnt, 0);  // held before the drive runs
    qlm_blk_ftl_thread *t = &d.sch->scheduler_thread;
    linux_init_completion(&t->parked);
    qlm_atomic_set(&d.ccp->assert_handle_action, QLM_FREEZE_TO_NORMAL);
    linux_complete(&t->parked);  // the driver's assert handling lets the thread go on
    ASSERT_NE(qlm_thread_create(&t->thread, thread_cmd_scheduler, d.ccp, "rvn_md_sched7"), nullptr);
    t->pid = (qlm_pid_t)linux_get_thread_pid(t->thread);
    ASSERT_TRUE(wait_state(d.sch, STS_WAIT_RESET_INIT));
    FTL_ASSERT(d.ccp);
    for (int i = 0; i < 5000 && qlm_atomic_read(&t->state) != QLM_THRD_STOPPED; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_STOPPED);
    const std::string log = d.log();
    EXPECT_TRUE(has(log, "exit scheduler thread"));
    EXPECT_FALSE(has(log, "wait for ready timeout"));
    linux_kthread_stop(t->thread);
    t->thread = nullptr;
}

// While a table snapshot runs the loop passes without running the steps.
TEST(Scheduler, SnapshotPausesThePasses)
{
    SchedDrive d;
    qlm_os_clock_use_real();
    d.ccp->comp_only = 1;
    __atomic_store_n(&d.sch->snapshot_table_on, 1, __ATOMIC_RELEASE);
    qlm_blk_ftl_thread *t = &d.sch->scheduler_thread;
    ASSERT_NE(qlm_thread_create(&t->thread, thread_cmd_scheduler, d.ccp, "rvn_md_sched7"), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sched_system_state(d.sch), STS_POWER_ON);
    __atomic_store_n(&d.sch->snapshot_table_on, 0, __ATOMIC_RELEASE);
    EXPECT_TRUE(wait_state(d.sch, STS_RUN));
    signal_scheduler_thread(d.sch, THREAD_STOP);
    linux_kthread_stop(t->thread);
    t->thread = nullptr;
}

}  // namespace
