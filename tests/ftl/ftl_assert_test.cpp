// The FTL assert and freeze, the driver's release of a frozen drive, the
// thread registration, the removal flags and the test points.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "b2n_manager.h"
#include "error_handling.h"
#include "fake_driver_services.h"
#include "ftl_assert.h"
#include "ftl_fixture.h"
#include "log.h"
#include "scheduler.h"

namespace {

// Tests what an FTL assert does to a drive and how the driver undoes it. An assert marks the
// device frozen, stops the scheduler and raises a signal that assert_from_rvn reports. Once a
// thread pool is registered, the outcome depends on the caller: a private thread parks on its
// completion, while other threads and interrupt context get ERROR_ASSERT back. The fixture
// supplies a bare controller with a zeroed scheduler, so no real device threads run; the final
// test opens a fake drive instead to check registration. The remaining tests cover the removal
// flags, debug levels, test points and crash points.
constexpr xt_u8 DEV = 14;

// Keeps the controller, scheduler, pool and thread arguments as members so that a thread started
// by start_private can still use them after that helper returns.
class AssertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        ccp = bare_controller(DEV);
        sched = static_cast<rvn_scheduler *>(calloc(1, sizeof(rvn_scheduler)));
        ccp->scheduler = sched;
        // Starting from ready and running makes the freeze visible; a drive already in CSP_FREEZE
        // would make the assert return early.
        qlm_atomic_set(&sched->device_ready, CSP_READY);
        qlm_atomic_set(&sched->run_scheduler, THREAD_RUN);
        linux_init_waitqueue_head(&assert_thread.wait);
    }
    void TearDown() override
    {
        // The controller still points at sched, so it is released before the scheduler's memory is
        // freed.
        free_bare_controller(DEV);
        free(sched);
        qlm_os_console_capture(false);
        // RemovalDuringProbeOfAnUnopenedDrive switches to the virtual clock, which must not carry
        // over into later tests.
        qlm_os_clock_use_real();
    }
    void expect_frozen(xt_32 signalled)
    {
        EXPECT_EQ(qlm_atomic_read(&sched->device_ready), CSP_FREEZE);
        EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
        EXPECT_EQ(qlm_atomic_read(&sched->run_scheduler), THREAD_STOP);
        // The signal is 1 after FTL_ASSERT but 0 after freeze_rvn, which freezes the drive without
        // reporting back; hence the parameter.
        EXPECT_EQ(assert_from_rvn(DEV), signalled);
    }
    // A private thread of the pool in `slot` that raises the assert.
    void start_private(qlm_blk_ftl_thread *rec, bool in_irq)
    {
        // Must be ready before the thread can assert, since a private thread waits on it.
        linux_init_completion(&rec->asserted);
        arg = {this, in_irq};
        ASSERT_NE(qlm_thread_create(&rec->thread, private_body, &arg, "assert_t"), nullptr);
        rec->pid = (qlm_pid_t)linux_get_thread_pid(rec->thread);
        qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
        rec->inited = 1;
        // Opened last: the assert finds a private thread by its pid, inited flag and state, so a
        // thread let through earlier could be taken for a foreign one.
        qlm_atomic_set(&go, 1);
    }
    static int private_body(void *a)
    {
        auto *p = static_cast<body_arg *>(a);
        while (!qlm_atomic_read(&p->self->go)) std::this_thread::yield();
        if (p->in_irq) qlm_os_irq_enter();
        qlmError r = FTL_ASSERT(p->self->ccp);
        if (p->in_irq) qlm_os_irq_exit();
        // Reached only if the assert returns. A parked thread ends inside the assert and leaves
        // the value at 0.
        qlm_atomic_set(&p->self->returned, r);
        return 0;
    }

    struct body_arg {
        AssertTest *self;
        bool in_irq;
    } arg{};
    rvn_controller *ccp = nullptr;
    rvn_scheduler *sched = nullptr;
    qlm_blk_ftl_thread assert_thread{};
    qlm_thread_pool pool{};
    qlm_atomic_t go{};
    qlm_atomic_t returned{};
};

TEST_F(AssertTest, AssertBeforeRegistrationFreezesAndReturns)
{
    EXPECT_EQ(FTL_ASSERT(ccp), ERROR_ASSERT);
    expect_frozen(1);
    EXPECT_EQ(qlm_atomic_read(&ccp->nand_log_print.init_done), 0);
    EXPECT_EQ(qlm_atomic_read(&ccp->nand_log_print.should_stop), 1);
    std::string out = qlm_os_console_take();
    // The log carries the name of the calling function, and googletest puts each test's code in a
    // method called TestBody.
    EXPECT_TRUE(contains(out, "FTL assert error at function TestBody line "));
    EXPECT_FALSE(contains(out, "Freeze RVN"));  // no pool: the sequence ends at the freeze
}

TEST_F(AssertTest, PanicLogsFirst)
{
    EXPECT_EQ(FTL_PANIC(ccp), ERROR_ASSERT);
    std::string out = qlm_os_console_take();
    ASSERT_TRUE(contains(out, "FTL panic at function TestBody"));
    EXPECT_LT(out.find("FTL panic"), out.find("FTL assert error"));
}

// Each case must still return ERROR_ASSERT, but without log output, without stopping the scheduler
// and without a signal to the driver.
TEST_F(AssertTest, NothingHappensOnAFrozenOrRemovedDrive)
{
    struct {
        const char *what;
        void (*arm)(rvn_controller *);
    } cases[] = {
        {"frozen", [](rvn_controller *c) { qlm_atomic_set(&c->scheduler->device_ready, CSP_FREEZE); }},
        {"surprise removal", [](rvn_controller *c) { rvn_set_surprising_remove(c->rvn_devID); }},
        {"removal during probe", [](rvn_controller *c) { rvn_set_probe_sr(c->rvn_devID); }},
    };
    for (auto &c : cases) {
        // Undoes the previous case so that just one condition is armed at a time; otherwise a flag
        // left set could hide a failure in the next.
        qlm_atomic_set(&ccp->surprising_remove, 0);
        qlm_atomic_set(&ccp->probe_sr, 0);
        qlm_atomic_set(&sched->device_ready, CSP_READY);
        qlm_atomic_set(&sched->run_scheduler, THREAD_RUN);
        c.arm(ccp);
        // Throws away anything logged while arming, so the empty-output check below sees the
        // assert alone.
        qlm_os_console_take();
        EXPECT_EQ(FTL_ASSERT(ccp), ERROR_ASSERT) << c.what;
        EXPECT_EQ(qlm_os_console_take(), "") << c.what;
        EXPECT_EQ(qlm_atomic_read(&sched->run_scheduler), THREAD_RUN) << c.what;
        EXPECT_EQ(assert_from_rvn(DEV), 0) << c.what;
    }
}

TEST_F(AssertTest, PrivateThreadParksUntilTheAssertThreadReleasesIt)
{
    get_rvn_thread(DEV, (void *)0x100000, &assert_thread, &pool);
    qlm_blk_ftl_thread *rec = &pool.thread_array[QLM_PRIV_THREAD_SLOT_GC_WRITE];
    start_private(rec, false);
    while (qlm_atomic_read(&rec->state) != QLM_THRD_ASSERTED) std::this_thread::yield();
    expect_frozen(1);
    // The thread stays parked until the driver's assert thread completes it.
    qlm_usleep(2000);
    EXPECT_EQ(qlm_atomic_read(&rec->state), QLM_THRD_ASSERTED);
    // Plays the part of the driver's assert thread, which would normally complete the parked
    // thread.
    linux_complete(&rec->asserted);
    while (qlm_atomic_read(&rec->state) != QLM_THRD_STOPPED) std::this_thread::yield();
    linux_kthread_stop(rec->thread);
    // STOPPED was reached while returned is still 0, so the code after FTL_ASSERT in private_body
    // did not run.
    EXPECT_EQ(qlm_atomic_read(&returned), 0);  // it never returned from the assert
    std::string out = qlm_os_console_take();
    EXPECT_TRUE(contains(out, "private_body: private thread pid = " + std::to_string(rec->pid)));
    EXPECT_TRUE(contains(out, "private_body: Complete assert thread pid=" + std::to_string(rec->pid)));
    EXPECT_TRUE(contains(out, "Freeze RVN retry cnt 0 rebuild cnt 0"));

    // The driver lifts the freeze.
    set_rvn_assert_handle(DEV, QLM_FREEZE_TO_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&sched->device_ready), CSP_READY);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
    EXPECT_EQ(assert_from_rvn(DEV), 0);
    EXPECT_EQ(qlm_atomic_read(&ccp->assert_handle_action), QLM_FREEZE_TO_NORMAL);
}

TEST_F(AssertTest, InterruptContextIsNotAPrivateThread)
{
    get_rvn_thread(DEV, (void *)0x100000, &assert_thread, &pool);
    qlm_blk_ftl_thread *rec = &pool.thread_array[QLM_PRIV_THREAD_SLOT_POLLING];
    // The pid belongs to a running pool record, yet interrupt context must not sleep, so the
    // assert has to return. Waiting for ASSERTED here would hang, because the state stays RUNNING.
    start_private(rec, true);
    while (qlm_atomic_read(&returned) == 0) std::this_thread::yield();
    linux_kthread_stop(rec->thread);
    EXPECT_EQ(qlm_atomic_read(&returned), ERROR_ASSERT);
    EXPECT_EQ(qlm_atomic_read(&rec->state), QLM_THRD_RUNNING);
    EXPECT_TRUE(contains(qlm_os_console_take(), "Encounter non private thread pid=" + std::to_string(rec->pid)));
    expect_frozen(1);
}

TEST_F(AssertTest, OtherThreadsOnlyWakeTheAssertThread)
{
    // The pool is registered but its records are zeroed, so the test's own thread matches none of
    // them.
    get_rvn_thread(DEV, (void *)0x100000, &assert_thread, &pool);
    EXPECT_EQ(FTL_ASSERT(ccp), ERROR_ASSERT);
    EXPECT_TRUE(contains(qlm_os_console_take(), "TestBody: Encounter non private thread pid="));
    expect_frozen(1);
}

TEST_F(AssertTest, PrivateThreadLookup)
{
    qlm_blk_ftl_thread coh[2]{}, mp{}, load{};
    // The empty first entry is counted in coh_thd_cnt, so the lookup has to step over null
    // pointers to reach pid 102.
    qlm_blk_ftl_thread *coh_p[] = {nullptr, &coh[1]};
    qlm_blk_ftl_thread *mp_p[] = {&mp};
    qlm_blk_ftl_thread *load_p[] = {&load};
    pool.blk_ftl_coh_thread = coh_p;
    pool.coh_thd_cnt = 2;
    pool.mpage_threads = mp_p;
    pool.mpage_thd_cnt = 1;
    pool.mpage_load_threads = load_p;
    pool.mpage_load_thd_cnt = 1;
    auto arm = [](qlm_blk_ftl_thread *t, qlm_pid_t pid, int state) {
        t->pid = pid;
        t->inited = 1;
        qlm_atomic_set(&t->state, state);
    };
    arm(&pool.thread_array[3], 101, QLM_THRD_RUNNING);
    arm(&coh[1], 102, QLM_THRD_IDLE);
    arm(&mp, 103, QLM_THRD_RUNNING);
    arm(&load, 104, QLM_THRD_RUNNING);
    arm(&pool.thread_array[5], 105, QLM_THRD_STOPPED);
    // An idle thread (102) counts as private and a stopped one (105) does not. Pid 104 is running,
    // but the lookup does not cover the mpage load threads. On a miss the output pointer stays
    // null.
    struct {
        qlm_pid_t pid;
        int found;
        qlm_completion_t *asserted;
    } cases[] = {{101, 1, &pool.thread_array[3].asserted}, {102, 1, &coh[1].asserted}, {103, 1, &mp.asserted},
                 {104, 0, nullptr}, {105, 0, nullptr}, {999, 0, nullptr}};
    for (auto &c : cases) {
        qlm_completion_t *got = nullptr;
        EXPECT_EQ(is_private_thrd(&pool, c.pid, &got), c.found) << c.pid;
        EXPECT_EQ(got, c.asserted) << c.pid;
    }
}

TEST_F(AssertTest, FreezeAndItsRelease)
{
    freeze_rvn(DEV);
    expect_frozen(0);  // the block FTL's freeze does not signal back
    EXPECT_TRUE(contains(qlm_os_console_take(), "freeze_rvn set ccp->scheduler->device_ready, CSP_FREEZE"));
    // Actions outside 1 to 3 must leave the drive frozen.
    for (xt_u32 action : {0u, 4u, 9u}) {
        set_rvn_assert_handle(DEV, action);
        EXPECT_EQ(qlm_atomic_read(&sched->device_ready), CSP_FREEZE) << action;
        EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1) << action;
    }
    for (xt_u32 action : {1u, 2u, 3u}) {
        // In the first pass the drive is still frozen by freeze_rvn, so this assert does nothing
        // and action 1 lifts the block FTL's freeze. Each later pass starts from a released drive
        // and freezes it afresh.
        FTL_ASSERT(ccp);
        set_rvn_assert_handle(DEV, action);
        EXPECT_EQ(qlm_atomic_read(&sched->device_ready), CSP_READY) << action;
        EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0) << action;
        EXPECT_EQ(assert_from_rvn(DEV), 0) << action;
        EXPECT_EQ(qlm_atomic_read(&ccp->assert_handle_action), (xt_32)action);
    }
    freeze_rvn(31);  // no controller: nothing
    set_rvn_assert_handle(31, QLM_FREEZE_TO_NORMAL);
    EXPECT_EQ(assert_from_rvn(31), 0);
}

TEST_F(AssertTest, DebugLevelBounds)
{
    // A category or device out of range reads as level 0, and setting one is ignored without harm
    // to the levels in use.
    EXPECT_EQ(rvn_get_debug_level(DEV, 50), 0);
    EXPECT_EQ(rvn_get_debug_level(40, 1), 0);
    rvn_set_debug_level(40, 1, 7);
    rvn_set_debug_level(DEV, 50, 7);
    rvn_set_debug_level(DEV, RVN_PF, PL_DBG_2);
    EXPECT_EQ(rvn_get_debug_level(DEV, RVN_PF), PL_DBG_2);
    // Setting RVN_PF must not touch another category, which keeps the controller's initial level.
    EXPECT_EQ(rvn_get_debug_level(DEV, RVN_RAID), PL_ACT);
}

TEST_F(AssertTest, AssertTestPointFiresOnce)
{
    // Bit 32 is cut off, leaving 0x1001, which is 4096 + 1 = 4097; the log shows both forms.
    rvn_set_ftl_assert_pt(DEV, 0x100001001ULL);  // the low 32 bits are kept
    EXPECT_EQ(rvn_get_ftl_assert_pt(DEV), 0x1001u);
    EXPECT_EQ(rvn_get_ftl_assert_pt(40), 0u);
    EXPECT_EQ(ftl_assert_pt(ccp, RVN_PF, 0x1001), ERROR_ASSERT);
    std::string out = qlm_os_console_take();
    EXPECT_TRUE(contains(out, "ftl_assert_pt: trigger assert, index: 4097, in base 16: 0x1001"));
    EXPECT_TRUE(contains(out, "FTL assert error at function ftl_assert_pt"));
    // Firing clears the armed point, so passing the same place again does not assert a second
    // time.
    EXPECT_EQ(rvn_get_ftl_assert_pt(DEV), 0u);
    expect_frozen(1);
}

// Throwing takes control back from the fatal path, so the test can go on after a simulated crash.
[[noreturn]] void throwing_fatal(qlm_os_fatal_kind, xt_u32, const char *msg) { throw std::runtime_error(msg); }

TEST_F(AssertTest, CrashPointsStopOnlyWhenArmed)
{
    EXPECT_EQ(trigger_rvn_crash(ccp, 1030), 0);  // nothing armed
    ccp->crash_loc = 1030;
    ccp->pf_crash_point = 1040;
    // The two points are armed separately: 1030 stops only trigger_rvn_crash and 1040 only
    // trigger_rvn_crash_pf, so the crossed call with 1030 returns 0.
    EXPECT_EQ(trigger_rvn_crash(ccp, 1031), 0);
    EXPECT_EQ(trigger_rvn_crash_pf(ccp, 1030), 0);
    auto previous = qlm_os_set_fatal_handler(throwing_fatal);
    EXPECT_THROW(trigger_rvn_crash(ccp, 1030), std::runtime_error);
    // The location is logged in hexadecimal: 1030 is 1024 + 6, or 406.
    EXPECT_TRUE(contains(qlm_os_console_take(), "crash at crash_loc 406"));
    EXPECT_THROW(trigger_rvn_crash_pf(ccp, 1040), std::runtime_error);
    // Without restoring the handler, a fatal error in a later test would be thrown as an
    // exception.
    qlm_os_set_fatal_handler(previous);
}

TEST_F(AssertTest, RemovalDuringProbeOfAnUnopenedDrive)
{
    EXPECT_EQ(rvn_set_probe_sr(DEV), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&ccp->probe_sr), 1);
    // Starts virtual time at 0, so the wait for a missing controller passes without really taking
    // that long.
    qlm_os_clock_use_virtual(0, true);
    EXPECT_EQ(rvn_set_probe_sr(30), ERROR_DEVICE_NOT_READY);
    // 999 waits of 5000 us add up to 4,995,000 us, just under five seconds.
    EXPECT_EQ(qlm_gettimeus(), 999u * 5000u);  // about five seconds
}

TEST_F(AssertTest, StateMachineCallbackRegistration)
{
    auto cb = [](void *, qlm_device_state) {};
    // Registering null is accepted and leaves the callback unset.
    rvn_state_machine_function(DEV, nullptr);
    EXPECT_EQ(ccp->qlm_mdrv_state_machine, nullptr);
    rvn_state_machine_function(DEV, cb);
    EXPECT_EQ(ccp->qlm_mdrv_state_machine, (qlm_mdrv_state_machine_fn)cb);
}

// Registration on an opened drive enters the device layer's three threads in
// the driver's pool.
TEST(ThreadRegistration, PoolGetsTheDeviceLayerThreads)
{
    HeldScheduler held;
    fake_card_reset();
    qlm_os_console_capture(true);
    bd_param_t param = test_param();
    qlm_ftl_mq_ctx mq{};
    ftl_global_ctx ctx{&mq, &param};
    xt_u8 id = 0;
    // Runs as the open's callback and marks the device ready itself.
    auto ready = [](xt_u8 *, qlm_blk_ftl_thread *, void *c) {
        qlm_atomic_set(&static_cast<rvn_controller *>(c)->scheduler->device_ready, CSP_READY);
    };
    ASSERT_EQ(rvnv_open_rvn_dev("/dev/qlmv13", &id, 0, &ctx, ready), NO_ERROR);
    rvn_controller *ccp = g_rvn_ctrl[13];
    qlm_blk_ftl_thread at{};
    qlm_thread_pool pool{};
    qlm_blk_ftl_thread *t = get_rvn_thread(13, (void *)0x10, &at, &pool);
    EXPECT_EQ(t, &ccp->scheduler->scheduler_thread);
    // The pool receives pointers to the live thread records, not copies, so later state changes
    // show through it.
    EXPECT_EQ(pool.c_thread_array[0], &ccp->scheduler->scheduler_thread);
    EXPECT_EQ(pool.c_thread_array[1], &ccp->b2n_mgr->buf2nand_mgr_thread);
    EXPECT_EQ(pool.c_thread_array[2], &ccp->err_hdl_mgr->rvn_err_hdl_mgr_thread);
    EXPECT_EQ(ccp->assert_thread, &at);
    EXPECT_EQ(ccp->priv_thrds, &pool);
    std::string out = qlm_os_console_take();
    // The bad address is only logged; the pool was still filled and the scheduler's thread
    // returned.
    EXPECT_TRUE(contains(out, "init devID 13 with an invalid qlm_mdrv addr"));
    EXPECT_TRUE(contains(out, "get_rvn_thread: Get RVN thread pid=" + std::to_string(t->pid)));
    EXPECT_EQ(get_rvn_thread(29, (void *)0x100000, &at, &pool), nullptr);
    // The controller points at the local records at and pool, so the drive has to be released
    // before they go out of scope.
    release_drive(13);
    qlm_os_console_capture(false);
}

}  // namespace
