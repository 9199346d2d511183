// Host and GC write throttle: its arithmetic against the worked values and
// edges, the credit step on a drive context with a garbage-collection
// context the test drives, the feedback tuning, and the thread's ticks on the
// virtual clock.
#include "blk_ftl_throttle.h"

#include <cstdio>
#include <memory>

#include "blk_ftl/blk_ftl_rig.h"
#include "blk_ftl_pid.h"
#include "mem_id_mgr.h"
#include "qlm_assert.h"

namespace {

// ---------------------------------------------------------------------------
// Arithmetic.
// ---------------------------------------------------------------------------

TEST(ThrottleArithmetic, ModeConstants)
{
    struct {
        xt_u32 act, fast;
        throttle_consts want;
    } cases[] = {
        {0, 0, {3840, 240, 1044480000, 1228800000}},
        {0, 1, {6, 6, 1632000, 1920000}},
        {1, 0, {3840, 240, 4915200000, 4915200000}},
        {1, 1, {6, 6, 7680000, 7680000}},
    };
    for (const auto &c : cases) {
        const throttle_consts k = throttle_mode_consts(c.act, c.fast);
        EXPECT_EQ(k.period, c.want.period) << c.act << c.fast;
        EXPECT_EQ(k.one_sec, c.want.one_sec) << c.act << c.fast;
        EXPECT_EQ(k.b_low, c.want.b_low) << c.act << c.fast;
        EXPECT_EQ(k.b_high, c.want.b_high) << c.act << c.fast;
    }
}

// Every band of the budget table at both its edges, the NAND type 3 step,
// the cap and the floor (a budget below one step does not wrap).
TEST(ThrottleArithmetic, BudgetAdjustmentTable)
{
    constexpr xt_u64 kMax = 2457600;
    struct {
        xt_u64 b;
        xt_64 c;
        xt_u32 nand;
        xt_u64 want;
    } cases[] = {
        {100000, -819200, 2, 140960},   {100000, -819199, 2, 124576}, {100000, -409600, 2, 124576},
        {100000, -409599, 2, 112288},   {100000, -40960, 2, 112288},  {100000, -40959, 2, 104096},
        {100000, -4096, 2, 104096},     {100000, -4095, 2, 100000},   {100000, 8191, 2, 100000},
        {100000, 8192, 2, 95904},       {100000, 409599, 2, 95904},   {100000, 409600, 2, 91808},
        {100000, 819200, 2, 91808},     {100000, 819200, 3, 89760},   {1000000, 819200, 3, 987712},
        {100000, 819199, 3, 91808},     {100000, 1638399, 2, 91808},  {100000, 1638400, 2, 87712},
        {1000000, 1638400, 2, 983616},  {819200, 1638400, 2, 806912},
        // Floors and the cap.
        {33000, 8192, 2, 32960},        {4000, 8192, 2, 32960},       {4000, 5000000, 2, 32960},
        {10000, 819200, 3, 32960},      {kMax - 100, -900000, 2, kMax}, {kMax + 5000, -5000, 2, kMax},
    };
    for (const auto &c : cases)
        EXPECT_EQ(throttle_budget_adjust(c.b, c.c, kMax, c.nand), c.want) << c.b << " " << c.c << " " << c.nand;
}

TEST(ThrottleArithmetic, PublishedBudget)
{
    struct {
        xt_u64 b, delta, want;
    } cases[] = {
        {100000, 0, 100000}, {100000, 49999, 50001}, {100000, 50000, 50000},
        {40000, 0, 40000},   {40000, 20000, 32960},  {0, 0, 32960},
    };
    for (const auto &c : cases) EXPECT_EQ(throttle_budget_publish(c.b, c.delta), c.want) << c.b << " " << c.delta;
}

TEST(ThrottleArithmetic, GcCreditOfFourTicks)
{
    struct {
        xt_u64 upper, per4ms, avg;
        xt_64 want;
    } cases[] = {
        {500000, 0, 100000, 500000},             // no budget yet: the upper speed
        {500000, 1000000, 0, 500000},            // nothing published yet
        {500000, 1000000, 1000000, 2000000},     // 1.3 x the upper speed, capped
        {500000, 1000000, 500000, 1300000},      // 325,000 a tick
        {100000, 1000000, 100000, 131840},       // the minimum budget
    };
    for (const auto &c : cases)
        EXPECT_EQ(throttle_gc_credit(c.upper, c.per4ms, c.avg), c.want) << c.upper << " " << c.per4ms << " " << c.avg;
}

TEST(ThrottleArithmetic, FloorOfAPeriod)
{
    const throttle_consts normal = throttle_mode_consts(0, 0);
    EXPECT_EQ(throttle_min_credit(&normal, 1, 4120), 1050600000);
    EXPECT_EQ(throttle_min_credit(&normal, 3841982464ull, 4096), 1044480000);
    EXPECT_EQ(throttle_min_credit(&normal, 3841982465ull, 4096), 1228800000) << "a drive with much free space";
    EXPECT_EQ(throttle_min_credit(&normal, 1, 40), 10200000) << "compressible data";
}

// The host earns what GC reclaimed; below the floor it gets the floor and
// owes the difference, which later periods pay back before granting more.
TEST(ThrottleArithmetic, PeriodSettlesAgainstFloorAndBorrowing)
{
    struct {
        const char *what;
        xt_64 u, cmin, borrow;
        xt_u32 resi;
        throttle_settle want;
    } cases[] = {
        {"nothing reclaimed", 0, 1000, 0, 7, {1000, 1000, 7}},
        {"below floor and debt", 1999, 1000, 1000, 0, {1000, 1, 1999}},
        {"exactly floor and debt", 2000, 1000, 1000, 0, {1000, 0, 2000}},
        {"debt paid back", 5000, 1000, 1000, 0, {4000, 0, 1160}},
        {"a surplus owed to the host", 5000, 1000, -500, 0, {5500, 0, 1160}},
    };
    for (const auto &c : cases) {
        const throttle_settle s = throttle_period_settle(c.u, c.cmin, c.borrow, 3840, c.resi);
        EXPECT_EQ(s.counter, c.want.counter) << c.what;
        EXPECT_EQ(s.borrow, c.want.borrow) << c.what;
        EXPECT_EQ(s.resi, c.want.resi) << c.what;
    }
}

TEST(ThrottleArithmetic, CreditOfATick)
{
    struct {
        const char *what;
        xt_64 counter;
        xt_u64 period;
        xt_u32 resi, err;
        xt_64 salt;
        bool add, few;
        xt_64 want;
    } cases[] = {
        {"share", 3840 * 10000, 3840, 0, 0, 0, false, false, 10000},
        {"residue carried", 3840 * 10000 + 5, 3840, 1, 0, 0, false, false, 14096},
        {"error carried", 3840 * 10000, 3840, 0, 1, 0, false, false, 5904},
        {"many free blocks", 3840 * 10000, 3840, 0, 0, 1000, true, false, 10500},
        {"few free blocks", 3840 * 10000, 3840, 0, 0, 1000, false, true, 9000},
        {"no period", 7000, 0, 0, 0, 0, false, false, 7000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(throttle_tick_credit(c.counter, c.period, c.resi, c.err, c.salt, c.add, c.few), c.want) << c.what;
}

// W = credit - hot_throttle_speed + budget.
TEST(ThrottleArithmetic, CarryOfTheBudget)
{
    struct {
        const char *what;
        bool too_fast;
        xt_64 hts, credit;
        xt_u64 budget;
        bool light;
        xt_64 want;
    } cases[] = {
        {"GC too fast", true, 100, 100, 81920, false, 8192},
        {"spent, W small", false, 100, 0, 50000, false, -4096},
        {"spent, W large, light traffic", false, 100, 0, 200000, true, -4096},
        {"spent, W large, busy", false, 100, 0, 200000, false, 0},
        {"W exactly 81,920", false, 100, 100, 81920, false, 8192},
        {"W one below", false, 100, 100, 81919, false, -4096},
        {"W one above", false, 100, 100, 81921, false, 409600},
        {"credit above 16,384", false, 20000, 20000, 81920, false, 81920},
        {"spent more than the budget", false, 200000, 100, 81920, false, -117980},
    };
    for (const auto &c : cases)
        EXPECT_EQ(throttle_carry_on(c.too_fast, c.hts, c.credit, c.budget, c.light), c.want) << c.what;
}

TEST(ThrottleArithmetic, CompressionEstimate)
{
    struct {
        xt_u64 n, cs;
        xt_u32 ratio, size;
    } cases[] = {
        {0, 999, 1024, 4120}, {1, 4120, 1024, 4120}, {2, 4120, 512, 2060},
        {100, 2000, 10, 40},  {1, 9000, 1024, 4120},
    };
    for (const auto &c : cases) {
        xt_u32 r = 0, s = 0;
        throttle_comp_estimate(c.n, c.cs, &r, &s);
        EXPECT_EQ(r, c.ratio) << c.n << " " << c.cs;
        EXPECT_EQ(s, c.size) << c.n << " " << c.cs;
    }
}

// ---------------------------------------------------------------------------
// The step, on a drive context with a GC context of the test's own.
// ---------------------------------------------------------------------------

class ThrottleStep : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv &d = rig.d;
    blk_ftl_throttle_t t{};
    gc_t gc{};
    std::unique_ptr<mim_mem_id_t> table{new mim_mem_id_t()};

    void SetUp() override
    {
        qlm_os_console_capture(true);
        for (xt_u32 m = BLK_SYS; m <= BLK_NSPC; m++) rvn_set_debug_level(d.rvn_devID, m, PL_LOG);
        t.sleep_us = THROTTLE_SLEEP_US;
        t.full_speed = THROTTLE_FULL_SPEED;
        t.prev_invalid_page_budget = t.curr_invalid_page_budget = THROTTLE_INIT_BUDGET;
        t.est_comp_ratio = 1024;
        t.est_comp_pg_size = 4120;
        d.g_blk_ftl_throttle = &t;
        d.gc = &gc;
        d.gpmem_id = table.get();
        d.fast_cycle_mode = 1;    // period and second of 6 ticks
        d.perf_freespace = 1;
        d.max_hot_speed = 10000000;
        d.gc_upper_speed = 500000;
        d.invalid_page_budget_per_4ms = 1000000;
        d.curr_invalid_page_budget = THROTTLE_INIT_BUDGET;
        d.gc_stop_trigger = d.gc_stop_trigger_prev = 17;
        d.gc_start_trigger = 15;
        d.tot_read_bio = linux_alloc_percpu(sizeof(xt_64), sizeof(xt_64));
        d.tot_write_bio = linux_alloc_percpu(sizeof(xt_64), sizeof(xt_64));
        linux_init_waitqueue_head(&d.blk_ftl_credit_wait);
        free_blocks(10);
        (void)qlm_os_console_take();
    }
    void TearDown() override
    {
        d.gc = nullptr;
        d.gpmem_id = nullptr;
        d.g_blk_ftl_throttle = nullptr;
        linux_free_percpu(d.tot_read_bio);
        linux_free_percpu(d.tot_write_bio);
        qlm_os_console_capture(false);
    }
    void free_blocks(xt_u32 n) { qlm_atomic_set(&table->ps.total_free_mem_id, (xt_32)n); }
    void host_io(bool read, bool write)
    {
        if (read) *linux_per_cpu_ptr_to_xt_64(d.tot_read_bio, 0) += 1;
        if (write) *linux_per_cpu_ptr_to_xt_64(d.tot_write_bio, 0) += 1;
    }
    xt_64 credit() { return qlm_atomic64_read(&rig.hd->mq.credit); }
    void ticks(int n)
    {
        for (int i = 0; i < n; i++) blk_ftl_throttle_get_speed(&d);
    }
};

TEST_F(ThrottleStep, WithoutGcEngineNothingIsPaced)
{
    d.gc = nullptr;
    ticks(10);
    EXPECT_EQ(rig.hd->mq.credit_recharged, 0u);
    EXPECT_EQ(credit(), 0);
}

// Nothing reclaimed in this or the last period: every tick is unthrottled;
// a secure erase runs both sides at full speed.
TEST_F(ThrottleStep, UnthrottledAndSecureErase)
{
    free_blocks(30);  // above GC's stop level: nothing to borrow against
    for (int i = 0; i < 20; i++) {
        qlm_atomic64_set(&rig.hd->mq.credit, 12345);
        ticks(1);
        ASSERT_EQ(credit(), (xt_64)THROTTLE_FULL_SPEED) << i;
        EXPECT_EQ(rig.hd->mq.credit_recharged, 1u);
    }
    d.se_in_progress = 1;
    qlm_atomic64_set(&rig.hd->mq.credit, 0);
    ticks(1);
    EXPECT_EQ(credit(), (xt_64)THROTTLE_FULL_SPEED);
    EXPECT_EQ(qlm_atomic64_read(&d.gc_credit), 500000);
}

// A period in which GC reclaimed nothing while free blocks run low gives the
// host the floor, recorded as borrowed; ten messages at most; a later period
// with reclaim pays the debt back first.
TEST_F(ThrottleStep, NoReclaimBorrowsTheFloorAndReclaimPaysItBack)
{
    const throttle_consts k = throttle_mode_consts(0, 1);
    ticks(5);
    qlm_atomic64_set(&rig.hd->mq.credit, 0);  // the host spent everything
    ticks(1);                                 // period end
    EXPECT_EQ(t.counter_invalid_page, k.b_low);
    EXPECT_EQ(t.borrow_credit, k.b_low);
    EXPECT_EQ(credit(), k.b_low / 6) << "one tick's share of the floor";
    for (int p = 0; p < 14; p++) {
        ticks(5);
        qlm_atomic64_set(&rig.hd->mq.credit, 0);
        ticks(1);
    }
    EXPECT_EQ(count_of(qlm_os_console_take(), "No invalid pages borrow:"), 10u);
    const xt_64 owed = t.borrow_credit;
    EXPECT_EQ(owed, 15 * k.b_low) << "each period without reclaim borrows the floor";

    // GC reclaims more than floor and debt together: the debt goes first.
    const xt_64 cmin = throttle_min_credit(&k, 1, 4120);
    const xt_64 reclaimed = owed + cmin + 6 * 1000;
    qlm_atomic64_set(&d.invalid_pages, reclaimed);
    ticks(5);
    qlm_atomic64_set(&rig.hd->mq.credit, 0);
    ticks(1);
    EXPECT_EQ(t.borrow_credit, 0);
    EXPECT_EQ(t.counter_invalid_page, reclaimed - owed);
    EXPECT_EQ(qlm_atomic64_read(&d.invalid_pages), 0);
    EXPECT_NE(qlm_os_console_take().find("Total invalid pages in the last 16 seconds"), std::string::npos);
}

// A host that only reads lowers GC's stop trigger to its start level within a
// second, once; its first writing second restores it and resumes GC that ran
// inside its gap.
TEST_F(ThrottleStep, PurelyReadingHost)
{
    rig.hd->mq.ftl_moniter.gc_write_bandwidth = 1;  // GC runs
    free_blocks(16);                                 // inside [15, 17)
    host_io(true, true);
    ticks(6);
    for (int s = 0; s < 3; s++) {
        host_io(true, false);
        ticks(6);
        EXPECT_EQ(d.gc_stop_trigger, d.gc_start_trigger);
        EXPECT_EQ(gc.purely_read, 1u);
    }
    std::string log = qlm_os_console_take();
    EXPECT_EQ(count_of(log, "purely_read ###########, gc_stop_from_rd 1"), 1u);
    host_io(true, true);
    ticks(6);
    EXPECT_EQ(d.gc_stop_trigger, 17u);
    EXPECT_EQ(gc.purely_read, 0u);
    EXPECT_EQ(count_of(qlm_os_console_take(), "Resume gc"), 1u);
}

// An idle second starts idle GC once, and only with more than 41 user blocks.
TEST_F(ThrottleStep, IdleSecondStartsIdleGcOnce)
{
    table->ps.total_user_mem_id = 41;
    host_io(true, true);
    ticks(12);
    EXPECT_EQ(gc.bg, 0u) << "41 user blocks";
    table->ps.total_user_mem_id = 42;
    qlm_atomic64_set(&d.gc_credit, 777);
    ticks(6);
    EXPECT_EQ(gc.bg, 1u);
    EXPECT_EQ(d.gc_credit_set, 0u);
    d.gc_credit_set = 1;
    ticks(12);
    EXPECT_EQ(d.gc_credit_set, 1u) << "started only once while it runs";
    host_io(false, true);
    ticks(6);
    EXPECT_EQ(gc.bg, 0u) << "a writing second ends idle GC";
    d.no_bg_gc = 1;
    ticks(12);
    EXPECT_EQ(gc.bg, 0u) << "idle GC switched off by the driver";
}

// While the host is paced the budget is adjusted every eighth tick and
// published to GC; a budget of 0 becomes the minimum.
TEST_F(ThrottleStep, BudgetIsPublishedToGc)
{
    qlm_atomic64_set(&d.invalid_pages, 100000000);
    ticks(6);  // the first period end with reclaim
    ASSERT_NE(t.counter_invalid_page, 0);
    t.prev_invalid_page_budget = 0;
    t.check_32ms = 7;
    ticks(1);
    EXPECT_EQ(t.prev_invalid_page_budget, THROTTLE_MIN_BUDGET);
    EXPECT_EQ(qlm_atomic_read(&gc.tot_ipage_bgt_cnt), 1);
    EXPECT_EQ(d.gmap.max_write_cmd_pending, 32u);
    t.carry_on_120_ms = 0;
    const xt_64 before = qlm_atomic_read(&gc.tot_ipage_bgt_cnt);
    for (int i = 0; i < 16; i++) ticks(1);
    EXPECT_EQ(qlm_atomic_read(&gc.tot_ipage_bgt_cnt), before + 2);
    EXPECT_GE(d.curr_invalid_page_budget, THROTTLE_MIN_BUDGET);
}

// ---------------------------------------------------------------------------
// The thread's housekeeping, one second or one tick at a time.
// ---------------------------------------------------------------------------

// A host that only writes for more than 5 s is marked as such and has
// high-priority reads switched off, once; the first 6 s with reads restore
// both.
TEST_F(ThrottleStep, PureWritesSwitchHighPriorityReadsOffAndReadsRestoreThem)
{
    throttle_loop ls{};
    rvn_set_debug_level(d.rvn_devID, RVN_INIT, PL_STH);  // the switch's own line
    qlm_ftl_mq_ctx &mq = rig.hd->mq;
    mq.ftl_moniter.host_read_bandwidth = 0;
    mq.ftl_moniter.host_write_bandwidth = 400000;
    t.hot_speed = 100000;
    // Five seconds that change nothing yet, then the sixth.
    auto five_then_one = [&](xt_u32 pure_wr, xt_u32 hp_off) {
        for (int s = 1; s <= 5; s++) {
            throttle_traffic_second(&d, &ls);
            EXPECT_EQ(t.pure_wr, pure_wr) << s;
            EXPECT_EQ(t.hp_rd_off, hp_off) << s;
        }
        throttle_traffic_second(&d, &ls);
    };
    five_then_one(0, 0);
    EXPECT_EQ(t.pure_wr, 1u);
    EXPECT_EQ(qlm_atomic_read(&mq.susp_pure_write), 1);
    EXPECT_EQ(t.hp_rd_off, 1u);
    EXPECT_EQ(t.pure_wr_susp_off, 1u);
    for (int s = 0; s < 10; s++) throttle_traffic_second(&d, &ls);
    EXPECT_EQ(t.hp_rd_off, 1u);
    EXPECT_EQ(count_of(qlm_os_console_take(), "rvn_set_hp_rd: b2n 0, val 0"), 1u) << "switched off once";

    mq.ftl_moniter.host_read_bandwidth = 300000;
    five_then_one(1, 1);
    EXPECT_EQ(t.pure_wr, 0u);
    EXPECT_EQ(qlm_atomic_read(&mq.susp_pure_write), 0);
    EXPECT_EQ(t.hp_rd_off, 0u);
    EXPECT_EQ(t.pure_wr_susp_off, 0u);
}

// Heavy mixed traffic is flagged after more than 5 s of it and cleared after
// more than 5 quiet ones; seconds with both rates exactly at the mark
// neither count as mixed nor as quiet, nor restart the quiet count.
TEST_F(ThrottleStep, MixedTrafficAtTheMarkNeitherGrowsNorRestartsTheCounts)
{
    throttle_loop ls{};
    qlm_ftl_mq_ctx &mq = rig.hd->mq;
    auto second = [&](xt_u64 rb, xt_u64 wb, int n) {
        mq.ftl_moniter.host_read_bandwidth = rb;
        mq.ftl_moniter.host_write_bandwidth = wb;
        for (int i = 0; i < n; i++) throttle_traffic_second(&d, &ls);
    };
    second(1850001, 1850001, 5);
    EXPECT_EQ(qlm_atomic_read(&mq.mix_traffic_no_toggle), 0);
    second(1850001, 1850001, 1);
    EXPECT_EQ(qlm_atomic_read(&mq.mix_traffic_no_toggle), 1);
    EXPECT_EQ(t.mix_traffic_no_toggle, 1u);
    second(1000, 1000, 3);
    second(1850000, 1850000, 10);
    second(1000, 1000, 2);
    EXPECT_EQ(t.mix_traffic_no_toggle, 1u) << "five quiet seconds";
    second(1000, 1000, 1);
    EXPECT_EQ(t.mix_traffic_no_toggle, 0u);
    EXPECT_EQ(qlm_atomic_read(&mq.mix_traffic_no_toggle), 0);
}

// A request stop that stays entered without its exit is reported at the
// 2,500-tick checks once it was seen standing, at most twice in a thread's
// life and not twice within 10 s.
TEST_F(ThrottleStep, HungRequestStopIsReportedAtMostTwice)
{
    throttle_loop ls{};
    d.flush_smart_interval_sec = 1000000;
    qlm_atomic_set(&d.stop_io_enter_cnt, 3);
    qlm_atomic_set(&d.stop_io_exit_cnt, 1);
    const xt_u32 saved = logtime;
    auto check = [&](xt_u32 ms) {
        logtime = ms;
        ls.ticks += THROTTLE_IO_PENDING_TICKS;
        throttle_after_tick(&d, &ls);
        return count_of(qlm_os_console_take(), "io pending detected, enter:3, exit:1");
    };
    ls.ticks = 1;
    throttle_after_tick(&d, &ls);  // not a check tick
    ls.ticks = 0;
    EXPECT_EQ(check(100000000), 0u) << "first seen";
    EXPECT_EQ(check(100010000), 1u);
    EXPECT_EQ(check(100015000), 0u) << "within 10 s of the last message";
    EXPECT_EQ(ls.io_pending_reports, 2u) << "reported (printed or not)";
    EXPECT_EQ(check(100040000), 0u) << "two reports made";
    qlm_atomic_set(&d.stop_io_exit_cnt, 3);
    logtime = saved;
}

// ---------------------------------------------------------------------------
// Feedback tuning.
// ---------------------------------------------------------------------------

TEST(ThrottleTuning, TargetOfAnOscillatingHistory)
{
    struct {
        const char *what;
        xt_u64 max, min;
        bool quick, osc;
        xt_u64 want;
    } cases[] = {
        {"within 25 %", 1250, 1000, false, false, 0},
        {"just beyond 25 %", 1251, 1000, false, true, 1225},
        {"quick, more than four times", 5000, 1000, true, true, 3000},
        {"quick, four times exactly", 4000, 1000, true, true, 1800},
        {"quick, between two and four times", 3000, 1000, true, true, 1800},
        {"quick, at most twice", 2000, 1000, true, true, 1800},
        {"quick, below twice", 1500, 1000, true, true, 1400},
    };
    for (const auto &c : cases) {
        bool osc = false;
        EXPECT_EQ(pid_target(c.max, c.min, c.quick, &osc), c.want) << c.what;
        EXPECT_EQ(osc, c.osc) << c.what;
    }
}

class ThrottlePid : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv &d = rig.d;
    void SetUp() override
    {
        qlm_pid_ctxt_init(&d);
        qlm_atomic_set(&d.pid_ctxt.gc_ratio_stable_flag, 1);
        qlm_atomic_set(&d.pid_ctxt.io_pat_stable_flag, 1);
        d.comp_ctx.hot_top_speed = 77;
    }
    // A full history whose window k holds bandwidth w[k] (oldest first).
    void history(const xt_u64 (&w)[8])
    {
        qlm_pid_ctrl_ctxt &p = d.pid_ctxt;
        for (xt_u32 i = 0; i < QLM_PERF_HIST; i++) {
            p.perf_hist_hd_idx = (p.perf_hist_hd_idx + 1) % QLM_PERF_HIST;
            p.perf_hist[p.perf_hist_hd_idx].hot_write_bw = w[i / 16];
        }
        p.perf_hist_cnt = QLM_PERF_HIST;
    }
};

TEST_F(ThrottlePid, SteadyHistoryKeepsTheTargetAndEmptiesOnlyInPid)
{
    history({1000, 1100, 1200, 1000, 1100, 1200, 1000, 1100});
    blk_ftl_throttle_feedback_tunning(&d);
    EXPECT_EQ(d.pid_ctxt.perf_hist_cnt, (xt_u32)QLM_PERF_HIST) << "kept";
    EXPECT_EQ(qlm_atomic64_read(&d.pid_ctxt.pid_assumption_number), 0);
    d.pid_ctxt.in_pid = 1;
    blk_ftl_throttle_feedback_tunning(&d);
    EXPECT_EQ(d.pid_ctxt.perf_hist_cnt, 0u) << "emptied while in_pid";
    EXPECT_EQ(d.pid_ctxt.in_pid, 1u);
    EXPECT_EQ(d.comp_ctx.hot_top_speed, 77u);
}

TEST_F(ThrottlePid, OscillatingHistorySetsTheTarget)
{
    history({1000, 9600, 1000, 9600, 1000, 9600, 1000, 9600});
    d.pid_ctxt.quick_tune = 1;
    blk_ftl_throttle_feedback_tunning(&d);
    EXPECT_EQ(qlm_atomic64_read(&d.pid_ctxt.pid_assumption_number), 5300);
    EXPECT_EQ(d.comp_ctx.hot_top_speed, 5300u / 960);
    EXPECT_EQ(d.pid_ctxt.in_pid, 1u);
    EXPECT_EQ(d.pid_ctxt.perf_hist_cnt, 0u);
    // A target of 0 enters the tuning but changes nothing.
    qlm_pid_ctxt_init(&d);
    qlm_atomic_set(&d.pid_ctxt.gc_ratio_stable_flag, 1);
    qlm_atomic_set(&d.pid_ctxt.io_pat_stable_flag, 1);
    qlm_atomic64_set(&d.pid_ctxt.pid_assumption_number, 4444);
    history({0, 0, 0, 0, 0, 0, 0, 1});
    blk_ftl_throttle_feedback_tunning(&d);
    EXPECT_EQ(d.pid_ctxt.in_pid, 1u);
    EXPECT_EQ(qlm_atomic64_read(&d.pid_ctxt.pid_assumption_number), 4444);
    EXPECT_EQ(d.comp_ctx.hot_top_speed, 5300u / 960);
    // A pattern that is no longer steady leaves the tuning and its history.
    qlm_atomic_set(&d.pid_ctxt.io_pat_stable_flag, 0);
    history({1000, 9600, 1000, 9600, 1000, 9600, 1000, 9600});
    blk_ftl_throttle_feedback_tunning(&d);
    EXPECT_EQ(d.pid_ctxt.in_pid, 0u);
    EXPECT_EQ(d.pid_ctxt.perf_hist_cnt, 0u);
}

TEST_F(ThrottlePid, TurningPointsAndSteadyPattern)
{
    const xt_u64 zigzag[8] = {10, 5, 10, 5, 10, 5, 10, 5}, rising[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(pid_turning_walk(&d, zigzag), 1u);
    EXPECT_EQ(pid_turning_walk(&d, rising), 0u);

    qlm_io_pattern hist[QLM_IO_PATTERN_HIST] = {};
    for (auto &e : hist) {
        e.write_percent = 20;
        e.xfer_size = 1;
    }
    EXPECT_TRUE(pid_pattern_steady(hist, QLM_IO_PATTERN_HIST, &hist[0], 2));
    EXPECT_FALSE(pid_pattern_steady(hist, QLM_IO_PATTERN_HIST - 1, &hist[0], 2)) << "19 seconds";
    hist[7].write_percent = 24;  // 4 points off the average of 20.2
    EXPECT_FALSE(pid_pattern_steady(hist, QLM_IO_PATTERN_HIST, &hist[0], 3));
    hist[7].write_percent = 23;
    EXPECT_TRUE(pid_pattern_steady(hist, QLM_IO_PATTERN_HIST, &hist[0], 2));
    for (auto &e : hist) e.write_percent = 30;
    EXPECT_FALSE(pid_pattern_steady(hist, QLM_IO_PATTERN_HIST, &hist[0], 2)) << "too many writes for type 2";
    EXPECT_TRUE(pid_pattern_steady(hist, QLM_IO_PATTERN_HIST, &hist[0], 3));

    // Removal forces the flag down at once.
    qlm_atomic_set(&d.pid_ctxt.io_pat_stable_flag, 1);
    rig.hd->mq.state_remove = 1;
    EXPECT_EQ(io_pattern_stable(&d), 0u);
    EXPECT_EQ(qlm_atomic_read(&d.pid_ctxt.io_pat_stable_flag), 0);
    rig.hd->mq.state_remove = 0;
}

// ---------------------------------------------------------------------------
// The thread.
// ---------------------------------------------------------------------------

class ThrottleThread : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv &d = rig.d;
    void SetUp() override
    {
        qlm_os_console_capture(true);
        for (xt_u32 m = BLK_SYS; m <= BLK_NSPC; m++) rvn_set_debug_level(d.rvn_devID, m, PL_LOG);
        d.flush_smart_interval_sec = 1000000;
    }
    void TearDown() override
    {
        blk_ftl_throttle_exit(&d);
        qlm_os_clock_use_real();
        qlm_os_console_capture(false);
    }
    static constexpr xt_u32 kPerSec = 1000000 / THROTTLE_SLEEP_US;
    qlm_blk_ftl_thread *rec() { return rig.rec(QLM_PRIV_THREAD_SLOT_BLK_FTL_THROTTLE); }
    xt_u32 ticks() { return __atomic_load_n(&d.flush_smart_check_count, __ATOMIC_SEQ_CST); }
    xt_u64 wakeups() { return __atomic_load_n(&d.g_blk_ftl_throttle->wakeups, __ATOMIC_SEQ_CST); }
    // The thread sleeps until a time the virtual clock has not reached: it
    // has taken its deadline, so moving the clock now wakes it there.
    bool asleep() { return qlm_os_task_clock_asleep(rec()->thread); }
    // `n` ticks of the virtual clock, each waited for.
    void tick_by_tick(xt_u32 n)
    {
        for (xt_u32 i = 0; i < n; i++) {
            const xt_u32 want = ticks() + 1;
            ASSERT_TRUE(eventually([&] { return asleep(); })) << i;
            qlm_os_clock_advance_us(THROTTLE_SLEEP_US);
            ASSERT_TRUE(eventually([&] { return ticks() == want; })) << i;
        }
    }
};

// One tick per 4 ms of the virtual clock, asleep in between: time that does
// not move brings no tick. (The first second is not quiet yet: the thread
// has not seen a second without host requests.)
TEST_F(ThrottleThread, TicksFollowTheClockAndSleepBetween)
{
    qlm_os_clock_use_virtual(1000000);
    ASSERT_EQ(blk_ftl_throttle_init(&d), NO_ERROR);
    EXPECT_EQ(d.blk_ftl_throttle_is_on, 1u);
    EXPECT_EQ(qlm_atomic_read(&rec()->state), QLM_THRD_RUNNING);
    EXPECT_EQ(d.comp_ctx.hot_top_speed, (xt_u64)THROTTLE_FULL_SPEED);
    ASSERT_TRUE(eventually([&] { return asleep(); }));
    EXPECT_EQ(ticks(), 0u);
    ASSERT_NO_FATAL_FAILURE(tick_by_tick(kPerSec - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks(), kPerSec - 1) << "no tick while the clock stands";
    EXPECT_EQ(rig.hd->mq.ftl_moniter.erase_sampling_flag, 0u);
    ASSERT_NO_FATAL_FAILURE(tick_by_tick(1));
    EXPECT_EQ(rig.hd->mq.ftl_moniter.erase_sampling_flag, 1u) << "one second of ticks, one monitor update";
    blk_ftl_throttle_exit(&d);
    EXPECT_EQ(d.g_blk_ftl_throttle, nullptr);
    EXPECT_EQ(d.blk_ftl_throttle_is_on, 0u);
    EXPECT_EQ(qlm_atomic_read(&rec()->state), QLM_THRD_STOPPED);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("blk_ftl_throttle_init: Create throttle thread"), std::string::npos);
    EXPECT_NE(log.find("Exit block FTL throttle"), std::string::npos);
    EXPECT_NE(log.find("blk_ftl_throttle_exit ends"), std::string::npos);
}

// A quiet drive's throttle wakes once a second, not every tick, and still
// does every tick's work (counts, the once-a-second monitor); the host's next
// request wakes it at once and the ticks go on one by one.
TEST_F(ThrottleThread, QuietDriveSleepsASecondAtATime)
{
    qlm_os_clock_use_virtual(1000000);
    ASSERT_EQ(blk_ftl_throttle_init(&d), NO_ERROR);
    ASSERT_NO_FATAL_FAILURE(tick_by_tick(kPerSec));
    ASSERT_TRUE(eventually([&] { return blk_ftl_throttle_idle(&d) == 1 && asleep(); }));
    const xt_u64 w0 = wakeups();
    // A tick's time passes without a wake-up.
    qlm_os_clock_advance_us(THROTTLE_SLEEP_US);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks(), kPerSec);
    EXPECT_EQ(wakeups(), w0);
    for (xt_u32 s = 1; s <= 10; s++) {
        // In its idle sleep with the deadline taken (the idle mark comes
        // first): a second moved on before would be slept through again.
        ASSERT_TRUE(eventually([&] { return blk_ftl_throttle_idle(&d) == 1 && asleep(); })) << s;
        qlm_os_clock_advance_us(s == 1 ? 1000000 - THROTTLE_SLEEP_US : 1000000);
        ASSERT_TRUE(eventually([&] { return ticks() == kPerSec * (s + 1); })) << s;
    }
    EXPECT_LE(wakeups() - w0, 11u) << "ten seconds of a quiet drive, a wake-up a second";
    EXPECT_EQ(rig.hd->mq.ftl_moniter.erase_sampling_flag, 11u) << "the monitor still runs once a second";

    // The host's request: a tick at once, then one per 4 ms again.
    ASSERT_TRUE(eventually([&] { return blk_ftl_throttle_idle(&d) == 1; }));
    blk_ftl_throttle_host_io(&d);
    ASSERT_TRUE(eventually([&] { return ticks() == kPerSec * 11 + 1; }));
    EXPECT_EQ(blk_ftl_throttle_idle(&d), 0u);
    ASSERT_NO_FATAL_FAILURE(tick_by_tick(3));
    EXPECT_EQ(ticks(), kPerSec * 11 + 4);
}

// A frozen drive parks the thread; the assert sequence ends it and the exit
// then frees the state without waiting for it.
TEST_F(ThrottleThread, FrozenDriveParksAndExitFrees)
{
    ASSERT_EQ(blk_ftl_throttle_init(&d), NO_ERROR);
    ASSERT_TRUE(eventually([&] { return ticks() > 2; }));
    qlm_sync_set_32bit(&d.flag_dev_freeze, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const xt_u32 parked_at = ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_LE(ticks(), parked_at + 1) << "a frozen drive's throttle does not tick";
    qlm_atomic_set(&d.assert_handle_action, QLM_FREEZE_TO_STOP);
    linux_complete(&rec()->parked);
    ASSERT_TRUE(eventually([&] { return qlm_atomic_read(&rec()->state) == QLM_THRD_STOPPED; }));
    blk_ftl_throttle_exit(&d);
    EXPECT_EQ(d.g_blk_ftl_throttle, nullptr);
    EXPECT_EQ(rec()->thread, nullptr);
}

// The assert thread handles one freeze: after a resume a second freeze asks
// no thread to park. The throttle, asleep in its tick, wakes at the stop's
// wake-up and parks while the clean-up walks the threads or after it; the
// stop still ends it and returns.
TEST_F(ThrottleThread, AStopAfterASecondFreezeEndsTheSleepingThread)
{
    qlm_os_clock_use_virtual(1000000);
    const auto state = [&] { return qlm_atomic_read(&rec()->state); };
    rig.start(QLM_PRIV_THREAD_SLOT_ASSERT, qlm_assert_thread, &d, "qlm_assert");
    ASSERT_EQ(blk_ftl_throttle_init(&d), NO_ERROR);
    ASSERT_TRUE(eventually([&] { return asleep(); }));
    EXPECT_EQ(qlm_blk_assert(&d, 0), ERROR_ASSERT);
    ASSERT_TRUE(eventually([&] { return qlm_atomic_read(&d.assert_handled) == 1 && state() == QLM_THRD_PARKING; }));
    ASSERT_EQ(qlmv_blk_ftl_resume(rig.hd.get(), QLM_FREEZE_TO_NORMAL), NO_ERROR);
    ASSERT_TRUE(eventually([&] { return state() == QLM_THRD_RUNNING && asleep(); }));

    EXPECT_EQ(qlm_blk_assert(&d, 0), ERROR_ASSERT);
    // Nothing asks the throttle to park; woken meanwhile (a loaded machine)
    // it may have marked itself parking on the frozen drive: the stop must
    // end either way.
    if (state() != QLM_THRD_RUNNING) std::printf("the throttle marked itself parking before the stop\n");
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        qlm_exit_all_threads(&d);
        stopped = true;
    });
    const bool ended = eventually([&] { return stopped.load(); });
    EXPECT_TRUE(ended) << "the stop waits for ever for the parked throttle";
    if (!ended) {
        // Let the thread go so that the test ends.
        qlm_atomic_set(&d.assert_handle_action, QLM_FREEZE_TO_STOP);
        linux_complete_all(&rec()->parked);
    }
    stop.join();
    EXPECT_EQ(state(), QLM_THRD_STOPPED);
    EXPECT_EQ(d.g_blk_ftl_throttle, nullptr) << "the stop freed the throttle once its thread had ended";
}

TEST_F(ThrottleThread, DebugDumpAndSwitches)
{
    blk_ftl_throttle_debug(&d);
    EXPECT_NE(qlm_os_console_take().find("g_blk_ftl_throttle pointer is not allocated yet"), std::string::npos);
    ASSERT_EQ(blk_ftl_throttle_init(&d), NO_ERROR);
    EXPECT_EQ(blk_ftl_throttle_init(&d), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    blk_ftl_no_bg_gc(&d, 1);
    EXPECT_EQ(d.no_bg_gc, 1u);
    blk_ftl_throttle_debug(&d);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("blk_ftl_throttle: full_speed 68719424"), std::string::npos);
    EXPECT_NE(log.find("blk_ftl_throttle: sleep_us 4000"), std::string::npos);
}

}  // namespace
