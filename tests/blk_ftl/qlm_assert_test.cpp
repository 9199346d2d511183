// Assert and freeze of the block FTL, the park and resume of its private
// threads and the stop sequence.
#include "qlm_assert.h"

#include "blk_ftl/blk_ftl_rig.h"
#include "flat_map.h"

namespace {

// Runs the assert path with real threads in the rig's thread slots and watches the slot states,
// the frozen answer and the captured console. A test freezes the drive from a pool thread or from
// its own thread; the assert thread then handles the freeze, and a stop or a resume ends or
// revives the workers. Tests that wait for `assert_handled` start the assert thread first. Worker
// arguments live on the test's stack, so each worker is stopped before its test returns.
class BlkAssert : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    // Both asserting threads spin on this flag, so the test can start them one after the other and
    // still release them together.
    std::atomic<bool> go{false};

    void SetUp() override
    {
        // Text left from before is thrown away, because the tests count how often a line appears.
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
    }
    void TearDown() override { qlm_os_console_capture(false); }

    void start_assert_thread() { rig.start(QLM_PRIV_THREAD_SLOT_ASSERT, qlm_assert_thread, &rig.d, "qlm_assert"); }

    // A pool thread that asserts once `go` is set.
    static int asserter(void *arg)
    {
        auto *t = static_cast<BlkAssert *>(arg);
        while (!t->go.load()) std::this_thread::yield();
        (void)qlm_blk_assert(&t->rig.d, 0);
        return 1;  // not reached: an asserting pool thread ends in the assert
    }

    struct worker_arg {
        BlkAssert *t;
        xt_u32 slot;
        // Written by the worker and read by the test's thread, hence atomic.
        std::atomic<int> rounds{0};
    };
    static int worker_cond(void *a)
    {
        auto *w = static_cast<worker_arg *>(a);
        // A true answer ends the sleep. The frozen and parking checks let a wake-up bring the
        // worker back to its park call; without them it would sleep until the HZ timeout.
        return linux_kthread_should_stop() || qlm_drive_frozen(&w->t->rig.d) ||
               qlm_atomic_read(&w->t->rig.rec(w->slot)->state) == QLM_THRD_PARKING;
    }
    // A pool thread that follows the loop protocol: it sleeps on its queue
    // and parks when the drive freezes.
    static int worker(void *arg)
    {
        auto *w = static_cast<worker_arg *>(arg);
        qlm_blk_ftl_thread *self = w->t->rig.rec(w->slot);
        // The worker reports this state itself, so a test that waits for RUNNING knows that the
        // thread has really begun.
        qlm_atomic_set(&self->state, QLM_THRD_RUNNING);
        while (!linux_kthread_should_stop()) {
            (void)qlm_kthread_park(&w->t->rig.d, self);
            // Counted after the park call, so the number grows only when the worker gets through
            // that call.
            w->rounds++;
            (void)qlm_thread_wait_event_timeout(&self->wait, worker_cond, w, HZ);
        }
        qlm_atomic_set(&self->state, QLM_THRD_STOPPED);
        return 0;
    }
    xt_32 state(xt_u32 slot) { return qlm_atomic_read(&rig.rec(slot)->state); }
};

TEST_F(BlkAssert, ConditionTrueAnswersAtOnce)
{
    EXPECT_EQ(qlm_blk_assert(&rig.d, 1), NO_ERROR);
    EXPECT_FALSE(qlm_drive_frozen(&rig.d));
}

TEST_F(BlkAssert, TwoPoolThreadsAssertingAtOnceBothEndAndTheDriveFreezesOnce)
{
    start_assert_thread();
    rig.start(QLM_PRIV_THREAD_SLOT_GC_WRITE, asserter, this, "asserter1");
    rig.start(QLM_PRIV_THREAD_SLOT_GC_READ, asserter, this, "asserter2");
    go = true;
    // The three conditions are set by different threads in no fixed order, so they are polled
    // together.
    ASSERT_TRUE(eventually([&] {
        return state(QLM_PRIV_THREAD_SLOT_GC_WRITE) == QLM_THRD_ASSERTED &&
               state(QLM_PRIV_THREAD_SLOT_GC_READ) == QLM_THRD_ASSERTED && qlm_atomic_read(&rig.d.assert_handled) == 1;
    }));
    EXPECT_TRUE(qlm_drive_frozen(&rig.d));
    EXPECT_EQ(qlm_atomic_read(&rig.hd->mq.ftl_ctx.device_ready), QLM_FTL_DEVICE_FROZEN);
    // Nothing has asked the assert thread to stop yet: it handles one freeze and ends by itself.
    EXPECT_EQ(state(QLM_PRIV_THREAD_SLOT_ASSERT), QLM_THRD_STOPPED);

    qlm_exit_all_threads(&rig.d);
    EXPECT_EQ(state(QLM_PRIV_THREAD_SLOT_GC_WRITE), QLM_THRD_STOPPED);
    EXPECT_EQ(state(QLM_PRIV_THREAD_SLOT_GC_READ), QLM_THRD_STOPPED);
    // Both ended inside the assert, through the driver's exit.
    EXPECT_EQ(rig.stop(QLM_PRIV_THREAD_SLOT_GC_WRITE), 0);
    // `asserter` would return 1 if it ran to its end, so 0 shows that the assert never came back
    // to it.
    EXPECT_EQ(rig.stop(QLM_PRIV_THREAD_SLOT_GC_READ), 0);

    const std::string log = qlm_os_console_take();
    // Either thread may be first, so the log lines are counted and not matched to a thread: one
    // sets the freeze, the other finds it set.
    EXPECT_EQ(count_of(log, "qlm_blk_assert: set freeze!"), 1u);
    EXPECT_EQ(count_of(log, "qlm_blk_assert: freezed already!"), 1u);
    EXPECT_EQ(count_of(log, "blk_ftl_cleanup_priv_thrd: Complete an asserted thread pid="), 2u);
    EXPECT_NE(log.find("remove blk_ftl in freeze case"), std::string::npos);
    EXPECT_NE(log.find("qlm_assert_thread: device freezed, 1, assert done"), std::string::npos);
}

TEST_F(BlkAssert, ResumeReturnsParkedThreadsToRunningAndACallerOutsideThePoolUnwinds)
{
    start_assert_thread();
    worker_arg w1{this, QLM_PRIV_THREAD_SLOT_META_DATA}, w2{this, QLM_PRIV_THREAD_SLOT_BLK_FTL_THROTTLE};
    rig.start(w1.slot, worker, &w1, "worker1");
    rig.start(w2.slot, worker, &w2, "worker2");
    ASSERT_TRUE(eventually([&] { return state(w1.slot) == QLM_THRD_RUNNING && state(w2.slot) == QLM_THRD_RUNNING; }));

    // The test's own thread is no pool thread: it gets the error and goes on.
    EXPECT_EQ(qlm_blk_assert(&rig.d, 0), ERROR_ASSERT);
    // The worker states are read only once after this wait, so both must be parking by the time
    // `assert_handled` becomes 1.
    ASSERT_TRUE(eventually([&] { return qlm_atomic_read(&rig.d.assert_handled) == 1; }));
    EXPECT_EQ(state(w1.slot), QLM_THRD_PARKING);
    EXPECT_EQ(state(w2.slot), QLM_THRD_PARKING);

    ASSERT_EQ(qlmv_blk_ftl_resume(rig.hd.get(), QLM_FREEZE_TO_NORMAL), NO_ERROR);
    EXPECT_TRUE(eventually([&] { return state(w1.slot) == QLM_THRD_RUNNING && state(w2.slot) == QLM_THRD_RUNNING; }));
    EXPECT_FALSE(qlm_drive_frozen(&rig.d));
    // RUNNING is only a stored state. A round beyond this sample proves that the loop turns again,
    // and the wake-up below spares the wait for the HZ timeout.
    const int before = w1.rounds.load();
    linux_wake_up(&rig.rec(w1.slot)->wait);
    EXPECT_TRUE(eventually([&] { return w1.rounds.load() > before; }));
    EXPECT_NE(qlm_os_console_take().find("qlm_blk_assert: Assert hanppened on private thread pid="), std::string::npos);
    // The workers read w1 and w2: they end before those leave scope.
    rig.stop(w1.slot);
    rig.stop(w2.slot);
}

TEST_F(BlkAssert, ResumeToReadOnlyEndsParkedThreads)
{
    start_assert_thread();
    worker_arg w{this, QLM_PRIV_THREAD_SLOT_WL};
    rig.start(w.slot, worker, &w, "worker");
    ASSERT_TRUE(eventually([&] { return state(w.slot) == QLM_THRD_RUNNING; }));
    (void)qlm_blk_assert(&rig.d, 0);
    ASSERT_TRUE(eventually([&] { return state(w.slot) == QLM_THRD_PARKING; }));
    ASSERT_EQ(qlmv_blk_ftl_resume(rig.hd.get(), QLM_FREEZE_TO_RDONLY), NO_ERROR);
    EXPECT_TRUE(eventually([&] { return state(w.slot) == QLM_THRD_STOPPED; }));
    // Unlike the resume to normal, this one leaves the drive frozen although its parked thread has
    // ended.
    EXPECT_TRUE(qlm_drive_frozen(&rig.d));
    rig.stop(w.slot);
}

TEST_F(BlkAssert, StopWithProbeRemovalBeforeTheAssertThreadRanTakesTheNormalFlow)
{
    // The assert thread is not started in this test, which is why the log gives its state as 0.
    // The flag must be set before the exit call that looks at it.
    qlm_atomic_set(&rig.d.probe_sr, 1);
    qlm_exit_all_threads(&rig.d);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("exit at probe_sr flow, assert thread state: 0"), std::string::npos);
    EXPECT_NE(log.find("exit at normal flow"), std::string::npos);
}

TEST_F(BlkAssert, AnAssertSiteDuringSurpriseRemovalOnlyLogs)
{
    qlm_atomic_set(&rig.d.surprising_remove, 1);
    // The answer differs from the ERROR_ASSERT of a real assert, and the drive does not freeze.
    EXPECT_EQ(QLM_BLK_ASSERT(&rig.d, 3000), ERROR_DEVICE_GONE);
    EXPECT_FALSE(qlm_drive_frozen(&rig.d));
    EXPECT_NE(qlm_os_console_take().find("SR_ASSRT with id 3000 at function"), std::string::npos);
}

// The map layer's test hook freezes the drive only while its assert_debug
// is set.
TEST_F(BlkAssert, TheIntroducedAssertFreezesOnlyWhenArmed)
{
    introduce_assert(&rig.d);
    EXPECT_FALSE(qlm_drive_frozen(&rig.d));
    rig.d.assert_debug = 1;
    introduce_assert(&rig.d);
    EXPECT_TRUE(qlm_drive_frozen(&rig.d));
}

TEST_F(BlkAssert, SurpriseRemovalWaitOfAThread)
{
    // The flag is passed by pointer, so a local one will do and the drive's own removal flag stays
    // clear.
    qlm_atomic_t sr{};
    qlm_blk_ftl_thread *t = rig.rec(QLM_PRIV_THREAD_SLOT_GC_WRITE);
    EXPECT_EQ(qlm_kthread_in_sr(&sr, t, 1), 0u);
    EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_NONE);
    qlm_atomic_set(&sr, 1);
    EXPECT_EQ(qlm_kthread_in_sr(&sr, t, 0), 0u);
    EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_SR);

    t->inited = 1;
    // The GC write slot is already in the SR state from the call above, so only this running slot
    // can hold up the wait.
    rig.rec(QLM_PRIV_THREAD_SLOT_WL)->inited = 1;
    qlm_atomic_set(&rig.rec(QLM_PRIV_THREAD_SLOT_WL)->state, QLM_THRD_RUNNING);
    EXPECT_EQ(wait_int_req_thrds_in_sr(&rig.d, 1), 0u);
    EXPECT_NE(qlm_os_console_take().find("Waiting for thread idx 3 in surprising remove state timeout! current state 3"),
              std::string::npos);
    // A stopped thread satisfies the wait just as one in the SR state does.
    qlm_atomic_set(&rig.rec(QLM_PRIV_THREAD_SLOT_WL)->state, QLM_THRD_STOPPED);
    EXPECT_EQ(wait_int_req_thrds_in_sr(&rig.d, 0), 1u);
}

}  // namespace
