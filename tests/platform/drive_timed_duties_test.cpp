// The timed duties of a running drive keep their period whatever the tick
// and the wait of the platform: the scheduler thread of a drive brought up
// through the driver takes up every 16-ms tick (the write-credit refill) and
// every second tick (the one-second duties) while a virtual clock moves
// through them and stands still at each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "housekeeping.h"
#include "os/os_control.h"
#include "platform/driver_open.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "system_state.h"
#include "simdrive/sim_card.h"
#include "teardown.h"

namespace {

constexpr int kIdx = 6;
constexpr const char *kNode = "/dev/qlmv6";
constexpr xt_u64 kTick16Us = 1ULL << 14;  // the scheduler's 16-ms tick
constexpr xt_u64 kSecondUs = 1ULL << 20;  // its second tick
constexpr xt_u64 kStepUs = 1000;
constexpr xt_u64 kSmallStepUs = 100;
constexpr xt_u64 kSettleUs = 8000;  // virtual time before the first tick

// Bounded in wall time, not in polls: on a loaded machine (ASan, CI) the
// first format alone can take several seconds.
bool within(std::chrono::milliseconds bound, const std::function<bool()> &done)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}
bool eventually(const std::function<bool()> &done) { return within(std::chrono::seconds(60), done); }
// Real time the thread gets at each step of the virtual clock before the
// test moves the clock on (the shutdown and nap tests): a loaded machine
// slows the steps down instead of using them up before the thread has run.
constexpr std::chrono::milliseconds kStepWait{40};

class DriveTimedDuties : public ::testing::Test {
protected:
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};

    void SetUp() override
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        ASSERT_EQ(qlmv_host_init(hd.get(), kIdx, nullptr), NO_ERROR);
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
    }
    // Brings the drive up as the driver does; its scheduler once it runs,
    // null when it does not come up.
    rvn_scheduler *running_drive()
    {
        if (open_as_driver(kNode, kIdx, hd.get(), false) != NO_ERROR) return nullptr;
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        if (!ccp) return nullptr;
        rvn_scheduler *s = ccp->scheduler;
        return eventually([&] { return sched_system_state(s) == STS_RUN; }) ? s : nullptr;
    }
    // Waits until `done` holds or the scheduler thread sleeps until a time
    // the virtual clock has not reached (a sleep of its pass, or its tick
    // wait): only then may the test move the clock on. A thread that has not
    // come to its sleep yet would take its deadline from the moved clock
    // (virtual time would outrun it), and one whose deadline the clock has
    // reached wakes by itself. True when `done` holds.
    bool done_or_asleep(rvn_scheduler *s, const std::function<bool()> &done)
    {
        const qlm_task *t = s->scheduler_thread.thread;
        EXPECT_TRUE(eventually([&] { return done() || qlm_os_task_clock_asleep(t); }))
            << "the scheduler thread neither got there nor went to sleep";
        return done();
    }
    void TearDown() override
    {
        qlm_os_clock_use_real();
        if (rvn_get_ctrl(kIdx)) rvnv_destroy_table(kIdx);
        qlm_os_console_capture(false);
        qlmv_host_fini(hd.get());
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
    }
};

TEST_F(DriveTimedDuties, EveryTickOfTheRunningDriveIsTakenUp)
{
    rvn_scheduler *s = running_drive();
    ASSERT_NE(s, nullptr);

    // From here on time moves only when the test moves it, starting a few
    // milliseconds before a second tick.
    const xt_u64 start = ((qlm_gettimeus() + 2 * kSecondUs) & ~(kSecondUs - 1)) - kSettleUs;
    // A drive that naps is woken first, as the writes the test plays would.
    sched_note_activity(s);
    ASSERT_TRUE(eventually([&] { return qlm_atomic_read(&s->napping) == 0; }));
    qlm_os_clock_use_virtual(start);
    const xt_32 quota = (xt_32)sched_max_credit(s, 0);

    // The switch finds the thread anywhere in its loop. Let it come back to
    // its tick wait before the first tick: after a pass in virtual time, or
    // in a wait begun in virtual time without one, which ends at the first
    // virtual tick (a tick wait and a nap both end on the tick 8 ms on). A
    // pass that ran just before a tick and whose short sleep ended exactly on
    // it waits for the tick after, which is the thread's period and not a
    // lost tick.
    xt_u64 now = start;
    for (;;) {
        const xt_u32 cur16 = (xt_u32)(((now & 0xFFFFFFFFULL) >> 10) >> 4);
        const auto settled = [&] {
            return qlm_atomic_read(&s->sche_state) == 0 &&
                   (__atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST) == cur16 ||
                    qlm_os_task_clock_asleep(s->scheduler_thread.thread));
        };
        if (done_or_asleep(s, settled)) break;
        ASSERT_LT(now + kSmallStepUs, start + kSettleUs - kStepUs)
            << "the thread did not come back to its tick wait before the first virtual tick: pass state "
            << qlm_atomic_read(&s->sche_state) << ", tick counter " << __atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST)
            << " for " << cur16 << ", napping " << qlm_atomic_read(&s->napping);
        qlm_os_clock_advance_us(kSmallStepUs);
        now += kSmallStepUs;
    }
    const xt_u64 sec_before = __atomic_load_n(&s->sec_ticks, __ATOMIC_SEQ_CST);

    // Two seconds and a bit, one millisecond a step and every tick stepped on
    // exactly. Before each 16-ms tick the test empties credit pool 0; the
    // tick's refill must give back at least one quota (a superblock handed
    // out in the same pass adds its own) while the clock stands at the tick. Virtual time outruns a
    // sleeping thread, so after each tick the test lets the thread go back
    // to its wait before it moves on.
    xt_u64 ticks = 0, seconds = 0;
    while (now < start + 2 * kSecondUs + 4 * kTick16Us) {
        const xt_u64 next = std::min(now + kStepUs, (now / kTick16Us + 1) * kTick16Us);
        const bool new_tick = (next / kTick16Us) != (now / kTick16Us);
        if (new_tick) {
            // Taken as writes take it; a write also marks the drive active.
            qlm_atomic_set(&s->act_credit[0], 0);
            sched_note_activity(s);
        }
        qlm_os_clock_advance_us(next - now);
        now = next;
        if (!new_tick) continue;
        ticks++;
        if ((now / kSecondUs) != ((now - kStepUs) / kSecondUs)) seconds++;
        const xt_u32 t16 = (xt_u32)(((now & 0xFFFFFFFFULL) >> 10) >> 4);
        const xt_u64 tick_end = (now / kTick16Us + 1) * kTick16Us;
        const auto taken = [&] {
            return __atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST) == t16 && qlm_atomic_read(&s->act_credit[0]) >= quota;
        };
        // A drive with work left (the free system after the format) may have
        // begun a pass just before the clock reached the tick and sleep after
        // it past the tick: that sleep ends as the clock moves on, in small
        // steps within the tick.
        // At its tick wait (pass state 0) the thread needs no more time.
        while (!done_or_asleep(s, [&] { return taken() || qlm_atomic_read(&s->sche_state) == 0; }) &&
               now + kSmallStepUs < tick_end) {
            qlm_os_clock_advance_us(kSmallStepUs);
            now += kSmallStepUs;
        }
        ASSERT_TRUE(eventually(taken)) << "16-ms tick " << ticks << " not taken up at " << now
                                       << " us: tick counter " << __atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST) << " for " << t16 << ", credits "
                                       << qlm_atomic_read(&s->act_credit[0]) << " for " << quota << ", pass state "
                                       << qlm_atomic_read(&s->sche_state);
        // The pass's own sleep ends once the clock moves on; the thread then
        // waits for its next tick, which is when the test may run ahead.
        // Its pass may sleep more than once (in small steps, within the tick).
        // Back at its tick wait means asleep in it: a thread that has only
        // cleared its pass state has not taken its deadline yet, and taken
        // from a clock already moved on to the next tick it would wait for
        // the tick after.
        const qlm_task *thread = s->scheduler_thread.thread;
        for (;;) {
            if (done_or_asleep(s, [&] {
                    return qlm_atomic_read(&s->sche_state) == 0 && qlm_os_task_clock_asleep(thread);
                }))
                break;
            ASSERT_LT(now + kSmallStepUs, tick_end) << "the pass of tick " << ticks << " did not end in its tick";
            qlm_os_clock_advance_us(kSmallStepUs);
            now += kSmallStepUs;
        }
    }
    EXPECT_EQ(ticks, now / kTick16Us - start / kTick16Us) << "every tick looked at";
    EXPECT_EQ(seconds, 3u);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&s->sec_ticks, __ATOMIC_SEQ_CST) == sec_before + seconds; }))
        << "one-second duties ran " << __atomic_load_n(&s->sec_ticks, __ATOMIC_SEQ_CST) - sec_before << " times for " << seconds << " seconds";
    qlm_os_clock_use_real();
}

// A close asks the running drive to shut down: the scheduler's wait for its
// next tick ends at the request, so the shutdown states start while the
// clock stands still.
TEST_F(DriveTimedDuties, ShutdownRequestEndsTheTickWait)
{
    rvn_scheduler *s = running_drive();
    ASSERT_NE(s, nullptr);
    // Once the drive has nothing left to do it naps; a command ends the nap
    // and the thread waits one tick at a time again.
    ASSERT_TRUE(eventually([&] { return qlm_atomic_read(&s->napping) == 1; }));
    sched_note_activity(s);
    ASSERT_TRUE(eventually([&] { return qlm_atomic_read(&s->napping) == 0; }));
    xt_u64 now = ((qlm_gettimeus() + 2 * kSecondUs) & ~(kSecondUs - 1)) + kStepUs;
    qlm_os_clock_use_virtual(now);
    // The switch finds the thread anywhere in its loop: let it run a pass in
    // virtual time and go back to its wait for the next tick. In a pass or
    // asleep after one, it needs the clock moved on in small steps within
    // the tick; in a tick wait begun after the switch but before a pass in
    // this tick (or with the tick used up), only the next tick wakes it, and
    // that tick is then the one to start from.
    xt_u32 cur16 = (xt_u32)(((now & 0xFFFFFFFFULL) >> 10) >> 4);
    const auto waits_for_tick = [&] {
        return qlm_atomic_read(&s->sche_state) == 0 && __atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST) == cur16;
    };
    for (int i = 0; i < 2000 && !within(kStepWait, waits_for_tick); i++) {
        const int st = qlm_atomic_read(&s->sche_state);
        if (st != 0 && now % kTick16Us + kSmallStepUs + kStepUs < kTick16Us) {
            qlm_os_clock_advance_us(kSmallStepUs);
            now += kSmallStepUs;
        } else {
            const xt_u64 tick = (now / kTick16Us + 1) * kTick16Us;
            qlm_os_clock_advance_us(tick - now);
            now = tick;
            cur16 = (xt_u32)(((now & 0xFFFFFFFFULL) >> 10) >> 4);
        }
    }
    ASSERT_TRUE(waits_for_tick()) << "pass state " << qlm_atomic_read(&s->sche_state) << ", tick counter " << __atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST)
                                  << " for " << cur16;
    ASSERT_LT(now % kTick16Us + kStepUs, kTick16Us) << "the next tick is still ahead";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waits_for_tick()) << "nothing moves the idle running drive before its tick";

    ASSERT_EQ(system_shutdown(s), 1u);
    EXPECT_TRUE(eventually([&] { return sched_system_state(s) != STS_RUN; }))
        << "the shutdown waited for a tick that never came; pass state " << qlm_atomic_read(&s->sche_state);
    EXPECT_EQ(qlm_gettimeus(), now) << "the clock stood still";
    qlm_os_clock_use_real();
}

// A drive left idle naps from one second tick to the next: its one-second
// duties keep their period, and work for the drive (a submitted command)
// ends the nap, so the next 16-ms tick refills the credit again.
TEST_F(DriveTimedDuties, IdleDriveNapsBetweenSecondDutiesUntilWorkArrives)
{
    rvn_scheduler *s = running_drive();
    ASSERT_NE(s, nullptr);
    xt_u64 now = ((qlm_gettimeus() + 2 * kSecondUs) & ~(kSecondUs - 1)) + kStepUs;
    qlm_os_clock_use_virtual(now);

    // One tick at a time, letting the thread go back to its wait after each.
    // A pass's own pause ends as the clock moves on, in small steps.
    // A napping thread sleeps through the 16-ms ticks but not through the
    // second tick that ends its nap.
    auto next_tick = [&] {
        xt_u64 to = (now / kTick16Us + 1) * kTick16Us;
        qlm_os_clock_advance_us(to - now);
        now = to;
        xt_u32 t16 = (xt_u32)(((to & 0xFFFFFFFFULL) >> 10) >> 4);
        const auto taken = [&] {
            const bool napping = qlm_atomic_read(&s->napping) == 1 && to % kSecondUs != 0;
            return qlm_atomic_read(&s->sche_state) == 0 &&
                   (napping || __atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST) == t16);
        };
        // A thread whose short sleep after a pass just before the tick ended
        // past it waits for the tick after (its period runs from its wait):
        // seen in its tick wait for a good while, it has nothing to take. One
        // in a pass or asleep after it gets the clock moved on in small
        // steps, into the next tick once this one is used up.
        for (int i = 0, waiting = 0; i < 1000; i++) {
            if (within(kStepWait, taken)) return true;
            const int st = qlm_atomic_read(&s->sche_state);
            waiting = st == 0 ? waiting + 1 : 0;
            if (waiting >= 25) return true;
            if (st == 0) continue;
            if (now + kSmallStepUs < to + kTick16Us) {
                qlm_os_clock_advance_us(kSmallStepUs);
                now += kSmallStepUs;
            } else {
                to += kTick16Us;
                t16 = (xt_u32)(((to & 0xFFFFFFFFULL) >> 10) >> 4);
                qlm_os_clock_advance_us(to - now);
                now = to;
            }
        }
        ADD_FAILURE() << "tick " << t16 << " at " << to << ": pass state " << qlm_atomic_read(&s->sche_state)
                      << ", tick counter " << __atomic_load_n(&s->time_16ms, __ATOMIC_SEQ_CST) << ", napping " << qlm_atomic_read(&s->napping) << ", now "
                      << now;
        return false;
    };
    // The jump to virtual time has its own second duty: counting starts once
    // the thread has taken it up (on a loaded machine it may take a few
    // ticks; the virtual second lasts 64).
    sched_note_activity(s);
    auto second_taken = [&] { return __atomic_load_n(&s->time_1sec, __ATOMIC_SEQ_CST) == (((xt_u32)now >> 10) >> 10); };
    for (int i = 0; i < 32 && !second_taken(); i++)
        ASSERT_TRUE(next_tick());
    ASSERT_TRUE(second_taken());
    const xt_u64 start = now;
    const xt_u64 sec_before = __atomic_load_n(&s->sec_ticks, __ATOMIC_SEQ_CST);
    bool napped = false;
    for (int i = 0; i < 4 * 64; i++) {
        ASSERT_TRUE(next_tick());
        napped = napped || qlm_atomic_read(&s->napping) == 1;
    }
    EXPECT_TRUE(napped) << "an idle drive naps";
    const xt_u64 seconds = now / kSecondUs - start / kSecondUs;
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&s->sec_ticks, __ATOMIC_SEQ_CST) == sec_before + seconds; }))
        << "one-second duties ran " << __atomic_load_n(&s->sec_ticks, __ATOMIC_SEQ_CST) - sec_before << " times for " << seconds << " seconds";

    ASSERT_TRUE(eventually([&] { return qlm_atomic_read(&s->napping) == 1; }));
    qlm_atomic_set(&s->act_credit[0], 0);
    sched_note_activity(s);
    EXPECT_EQ(qlm_atomic_read(&s->napping), 0);
    ASSERT_TRUE(next_tick());
    EXPECT_TRUE(eventually([&] { return qlm_atomic_read(&s->act_credit[0]) == (xt_32)sched_max_credit(s, 0); }))
        << "the tick after the work refilled the credit";
    qlm_os_clock_use_real();
}

}  // namespace
