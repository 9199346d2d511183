// Timed housekeeping: the write-credit refill and its thermal cut, the tick
// counters that pace the duties, the once-a-second duties, the erase-retention
// helpers, the post-secure-erase check and the NOR life counters.
#include <gtest/gtest.h>

#include "sched_fixture.h"

namespace {

// Times are in microseconds, and a second is 2^20 = 1,048,576 us here, so the tick counters can be
// formed by shifts: 1 ms is 1,024 us and 1,024 of those ticks make one second tick.
constexpr xt_u64 kSecondUs = 1ULL << 20;
constexpr xt_u64 kTick16Us = 1ULL << 14;

// A refill adds the quota of the throttle level to both pools and then caps each at twice that
// quota. At level 0, 10000 + 16384 gives 26384, while 20000 + 16384 = 36384 is held at 32768. The
// cap also lowers a pool that was already above it: at level 3 the quota is 32, so 1000 drops to
// 64. A negative pool is paid back first: -500 becomes 15884.
TEST(Housekeeping, CreditRefillAddsTheQuotaAndCapsAtTwice)
{
    struct {
        xt_u8 level;
        xt_32 before;
        xt_32 after;
    } cases[] = {
        {0, 10000, 26384}, {0, 20000, 32768}, {0, 40000, 32768}, {0, -500, 15884},
        {3, 0, 32},        {4, 0, 16},        {3, 1000, 64},
        // Level 5 (no free superblock left) has no table entry: no credit.
        {5, 0, 0},         {5, 100, 0},
    };
    SchedDrive d;
    // The level 0 rows are computed from a quota of 16384, so the test stops here if the drive
    // starts with another one.
    ASSERT_EQ(d.sch->max_credit[0], 16384u);
    ASSERT_EQ(d.sch->max_credit[1], 16384u);
    for (auto &c : cases) {
        d.sch->act_write_throttle = c.level;
        qlm_atomic_set(&d.sch->act_credit[0], c.before);
        qlm_atomic_set(&d.sch->act_credit[1], c.before);
        refill_write_credits(d.sch);
        EXPECT_EQ(qlm_atomic_read(&d.sch->act_credit[0]), c.after) << int(c.level) << " " << c.before;
        EXPECT_EQ(qlm_atomic_read(&d.sch->act_credit[1]), c.after) << int(c.level) << " " << c.before;
    }
}

// The limit of 79872 is 78 x 1024, so the temperatures are in 1/1024 degree. Below it the refill
// first gives 1000 + 16384 = 17384, then a negative temp_credit takes off 16 credits per unit:
// -100 leaves 17384 - 1600 = 15784. With -2000 the result would be negative and the floor of 400
// applies. The last row is hot and has a negative gain, yet neither cut touches a removed drive.
TEST(Housekeeping, ThermalCutOfTheCredits)
{
    struct {
        xt_u32 temp_real;
        xt_u64 temp_max;
        xt_64 temp_credit;
        bool removed;
        xt_32 pool0;
        xt_32 pool1;
        const char *what;
    } cases[] = {
        {79872, 90000, 0, false, 0, 0, "78 degrees: both pools cut"},
        {79871, 90000, 0, false, 17384, 17384, "just below: quota added"},
        {79871, 90000, -100, false, 15784, 17384, "gain cuts pool 0 only below temp_max"},
        {79871, 79871, -100, false, 15784, 15784, "at temp_max pool 1 is cut too"},
        {79871, 90000, -2000, false, 400, 17384, "never below 400"},
        {79872, 90000, -100, true, 17384, 17384, "a removed drive keeps its credits"},
    };
    SchedDrive d;
    for (auto &c : cases) {
        // The drive is shared by the rows, so each row sets every input again, including the pools
        // the previous refill changed.
        d.sch->temp_throttl.temp_real = c.temp_real;
        d.sch->temp_throttl.temp_max = c.temp_max;
        d.sch->temp_throttl.temp_credit = c.temp_credit;
        qlm_atomic_set(&d.ccp->surprising_remove, c.removed);
        qlm_atomic_set(&d.sch->act_credit[0], 1000);
        qlm_atomic_set(&d.sch->act_credit[1], 1000);
        refill_write_credits(d.sch);
        EXPECT_EQ(qlm_atomic_read(&d.sch->act_credit[0]), c.pool0) << c.what;
        EXPECT_EQ(qlm_atomic_read(&d.sch->act_credit[1]), c.pool1) << c.what;
    }
}

// The duties follow the tick counters of the microsecond clock: a refill per
// 16,384 us, the second duties per 1,048,576 us, and nothing before STS_RUN.
TEST(Housekeeping, TicksPaceTheDuties)
{
    SchedDrive d;
    d.run_until(STS_WAIT_BPAGE_LOAD);
    qlm_os_clock_advance_us(3 * kSecondUs);
    // The state is set again so that the pass surely starts in the load wait, with three seconds
    // of clock time already due. The counters must still read 0 afterwards.
    d.sch->system_task_state = STS_WAIT_BPAGE_LOAD;
    d.pfp.bt_page_load_state = 0;  // hold the machine where it is
    scheduler_pass(d.ccp);
    EXPECT_EQ(d.sch->time_1ms, 0u);
    EXPECT_EQ((xt_u32)d.bcp->block_manager.power_on_hours, 0u);

    d.pfp.bt_page_load_state = BT_LOAD_SCREEN;
    d.run_until(STS_RUN);
    // From an empty pool one refill at this level gives exactly 32. That value marks a pass that
    // refilled once; two refills in one pass would give 64 and not be counted.
    d.sch->act_write_throttle = 3;  // quota 32
    const xt_u32 poh = d.bcp->block_manager.power_on_hours;
    int refills = 0;
    const xt_u64 start = qlm_gettimeus();
    // Start on a second boundary so that one second holds 64 refill ticks.
    qlm_os_clock_advance_us(kSecondUs - (start & (kSecondUs - 1)));
    // This pass uses up the ticks that came due before the boundary, so the loop below counts only
    // its own.
    scheduler_pass(d.ccp);
    // The loop makes 1,024 steps of 1,024 us. A refill tick is 16 steps long, so 64 of the passes
    // must find the emptied pool at 32 again.
    for (xt_u64 t = 0; t < kSecondUs; t += 1024) {
        qlm_atomic_set(&d.sch->act_credit[0], 0);
        qlm_os_clock_advance_us(1024);
        scheduler_pass(d.ccp);
        refills += qlm_atomic_read(&d.sch->act_credit[0]) == 32;
    }
    EXPECT_EQ(refills, (int)(kSecondUs / kTick16Us));
    // power_on_hours grows by one per second tick, not per hour. One comes from the pass on the
    // boundary before the loop and one from the last step, which lands on the next boundary.
    EXPECT_EQ((xt_u32)d.bcp->block_manager.power_on_hours, poh + 2);
    // The cast binds before the shift: the expected value is the low 32 bits of the clock, shifted
    // by 10.
    EXPECT_EQ(d.sch->time_1ms, (xt_u32)qlm_gettimeus() >> 10);
    EXPECT_EQ(d.sch->time_16ms, d.sch->time_1ms >> 4);
    EXPECT_EQ(d.sch->time_1sec, d.sch->time_1ms >> 10);
    EXPECT_EQ((xt_u32)d.bcp->block_manager.busy_time, 0u);  // every queue was empty
}

// Three pending requests in flush_cp lead to a single checkpoint and are cleared together. At a
// hot count of 1500 for superblock 0 the requests are still cleared, but no checkpoint is taken.
// While alloc_flag is set neither happens, and the 3 requests stay for a later second.
TEST(Housekeeping, ErrorEventsTakeACheckpointOncePerSecond)
{
    struct {
        xt_u16 hot_count;
        xt_u8 scan_running;
        xt_32 checkpoints;
        xt_32 flush_cp_after;
    } cases[] = {{1499, 0, 1, 0}, {1500, 0, 0, 0}, {0, 1, 0, 3}};
    for (auto &c : cases) {
        SchedDrive d;
        d.run_until(STS_RUN);
        d.table[0].hotCount = c.hot_count;
        d.bcp->bctx.alloc_flag = c.scan_running;
        qlm_atomic_set(&d.ccp->flush_cp, 3);
        qlm_atomic_set(&d.pfp.checkpoint_cnt, 0);
        // A full second has to pass first, or the duty would not be due in the sweep that follows.
        qlm_os_clock_advance_us(kSecondUs);
        d.sweeping_only();
        EXPECT_EQ(qlm_atomic_read(&d.pfp.checkpoint_cnt), c.checkpoints) << c.hot_count;
        EXPECT_EQ(qlm_atomic_read(&d.ccp->flush_cp), c.flush_cp_after) << c.hot_count;
    }
}

// Bit 7 of the register adds one to the correctable count and bit 6 one to the uncorrectable
// count, independently of each other. 0xC0 has both, 0x41 only bit 6, and 0x3F shows that the six
// lower bits count for neither.
TEST(Housekeeping, PcieReceiverErrorsAreCountedAndCleared)
{
    struct {
        xt_u32 reg;
        xt_u32 correct;
        xt_u32 uncorrect;
    } cases[] = {{0xC0, 1, 1}, {0x80, 1, 0}, {0x41, 0, 1}, {0x3F, 0, 0}};
    for (auto &c : cases) {
        SchedDrive d;
        d.run_until(STS_RUN);
        the_fake_card().regs[REG_PCIE_RX_ERR] = c.reg;
        qlm_os_clock_advance_us(kSecondUs);
        d.sweeping_only();
        EXPECT_EQ(d.bcp->pcie_rx_correct_cnt, c.correct) << c.reg;
        EXPECT_EQ(d.bcp->pcie_rx_uncorrect_cnt, c.uncorrect) << c.reg;
    }
}

// Each kind of error found raises flush_cp by one, whatever its count: the first row has a CRC
// error and 2 + 1 = 3 PLL unlocks, hence 2 requests. A PLL register of 0x12 adds 2 and not 18, so
// bit 4 is outside the count. Board type 32 and a card that reads CARD_DEAD leave everything at 0
// although their registers show errors.
TEST(Housekeeping, PcieAndPllErrorsAskForCheckpoints)
{
    struct {
        xt_u32 board;
        xt_u32 alive;
        xt_u32 crc_reg;
        xt_u32 pll0, pll1;
        xt_u32 crc_count, pll_count;
        xt_32 flush_cp;
    } cases[] = {
        {33, 0, 0x80000, 2, 1, 1, 3, 2},  {48, 0, 0, 0, 0, 0, 0, 0},
        {48, 0, 0, 0x12, 0, 0, 2, 1},     {32, 0, 0x80000, 1, 1, 0, 0, 0},
        {40, CARD_DEAD, 0x80000, 1, 1, 0, 0, 0},
    };
    for (auto &c : cases) {
        SchedDrive d;
        d.ccp->board_type = c.board;
        auto &regs = the_fake_card().regs;
        regs[REG_CARD_ALIVE] = c.alive;
        regs[REG_PCIE_CRC] = c.crc_reg;
        regs[REG_PLL_UNLOCK0] = c.pll0;
        regs[REG_PLL_UNLOCK1] = c.pll1;
        pcie_err_status_update(d.sch);
        EXPECT_EQ((xt_u32)d.bcp->block_manager.pcie_crc_count, c.crc_count) << c.board;
        EXPECT_EQ((xt_u32)d.bcp->block_manager.pll_unlocked_count, c.pll_count) << c.board;
        EXPECT_EQ(qlm_atomic_read(&d.ccp->flush_cp), c.flush_cp) << c.board;
    }
}

// A scrub pace of 0 is a fault of the drive's state: it is reported, and the
// pacing, which divides by it, is skipped.
TEST(Housekeeping, ReadScrubPaceOfZeroAssertsWithoutDividing)
{
    SchedDrive d;
    d.run_until(STS_RUN);
    d.bcp->read_scrub.freq = 0;
    qlm_os_clock_advance_us(4096);
    d.sweeping_only();
    // The assert shows up twice, as a log line and as the freeze flag. Getting here at all proves
    // that the division by 0 was not carried out.
    EXPECT_TRUE(has(d.log(), "FTL assert error at function"));
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 1);
}

// Gives the first power_on_hours value that belongs to month m. A month is 30 days,
// 2,592,000,000,000 us, and the counter runs in units of 2^20 us, so the quotient is rounded up:
// month 1 starts at 2471924, and 2471923 is still month 0. The product needs 64 bits.
xt_u32 poh_of_month(xt_u32 m) { return (xt_u32)(((xt_u64)m * 2592000000000ULL + (1 << 20) - 1) >> 20); }

TEST(Housekeeping, PowerOnMonthsAndEraseRetention)
{
    SchedDrive d;
    struct {
        xt_u32 poh;
        xt_u8 month;
    } months[] = {{2471923, 0}, {2471924, 1}, {0, 0}, {poh_of_month(6), 6}};
    for (auto &c : months) {
        d.bcp->block_manager.power_on_hours = c.poh;
        EXPECT_EQ(poh_to_month(d.sch), c.month) << c.poh;
    }
    // The second row is the one that gets flagged; the others each change one condition of it.
    // With er_time 4, month 6 is late enough and month 5 is not. An er_time of 0 is not flagged,
    // even though the plain difference of 6 months would be larger.
    struct {
        xt_u32 month;
        xt_u8 er_time;
        xt_u8 slc;
        xt_u8 status;
        xt_u8 ready;
        xt_u8 flagged;
    } cases[] = {
        {5, 4, 0, BS_ACTIVE_BLOCK, 1, 0}, {6, 4, 0, BS_ACTIVE_BLOCK, 1, 1}, {6, 0, 0, BS_ACTIVE_BLOCK, 1, 0},
        {6, 4, 1, BS_ACTIVE_BLOCK, 1, 0}, {6, 4, 0, BS_SEALED_BLOCK, 1, 0}, {6, 4, 0, BS_ACTIVE_BLOCK, 0, 0},
    };
    for (auto &c : cases) {
        d.bcp->block_manager.power_on_hours = poh_of_month(c.month);
        d.table[5].er_time = c.er_time;
        d.table[5].slc_erase = c.slc;
        d.table[5].status = c.status;
        d.ccp->blk_ftl_ready = c.ready;
        EXPECT_EQ(handle_erase_retention(d.sch, 5), c.flagged) << c.month << " " << int(c.er_time);
    }
}

// The full-drive write after a secure erase counts as done while at most 10
// superblocks are still free from the erase.
TEST(Housekeeping, FullDriveWriteCheckAfterSecureErase)
{
    for (xt_u32 left : {10u, 11u}) {
        SchedDrive d(16);
        d.ccp->blk_ftl_ready = 1;
        BLOCK_MANAGER &bm = d.bcp->block_manager;
        bm.secure_erase_time = 2;
        bm.se_fd_wr_incomplete = 1;
        // Both statuses are mixed in because free and deallocated superblocks count alike: 10 of
        // them end the check, 11 keep it open.
        for (xt_u32 b = 2; b < 2 + left; b++) {
            d.table[b].erased_by_se = 1;
            d.table[b].status = b % 2 ? BS_FREE_BLOCK : BS_DEALLOCATED_BLOCK;
        }
        d.sch->time_1ms = 1u << 20;  // new 2-second and 15-minute ticks
        erase_retention_scan(d.sch);
        const bool done = left <= 10;
        // When the check is done, both fields are cleared, which ends the follow-up of the secure
        // erase. Otherwise both stay as they were and the log names the 11 superblocks left.
        EXPECT_EQ((xt_u32)bm.secure_erase_time, done ? 0u : 2u) << left;
        EXPECT_EQ((xt_u32)bm.se_fd_wr_incomplete, done ? 0u : 1u) << left;
        EXPECT_EQ(has(d.log(), "After SE, full-drive write hasn't finished yet: se_block_cnt 11"), !done) << left;
    }
}

// The first pair of a record is the total hot count less the counts of blk0 and blk1: 1000 - 10 -
// 20 = 970. A new record is written once that value has moved by the step since the copy in
// lifeCountInfoInNOR: 1070 is only 100 further, while 1390 is exactly 420 further and is enough.
TEST(Housekeeping, LifeCountersGoToNorWhenTheyMovedEnough)
{
    SchedDrive d;
    BLOCK_MANAGER &bm = d.bcp->block_manager;
    d.bcp->wl_target_endurance = 3000;  // user step: 3000 x 14 / 100 = 420 erases
    d.pfp.life_meter_update_state = 1;
    bm.blk0HotCountWithoutInject = 10;
    bm.blk1HotCountWithoutInject = 20;
    struct {
        xt_u64 total_hot;
        int lifecnt_result;
        bool written;
        std::vector<xt_u32> rec;
        xt_u32 in_nor_a;
    } steps[] = {
        {1000, 0, true, {970, 970, 20, 20}, 970},    // first minute: all new
        {1100, 0, false, {}, 970},                   // 100 more erases: below the step
        {1420, -1, true, {1390, 1390, 20, 20}, 970}, // NOR write fails: kept for the next minute
        {1420, 0, true, {1390, 1390, 20, 20}, 1390},
    };
    xt_u32 minute = 0;
    for (auto &s : steps) {
        bm.totalHotCountWithoutInject = s.total_hot;
        the_fake_card_sched().lifecnt_result = s.lifecnt_result;
        the_fake_card_sched().lifecnt_records.clear();
        // A minute tick is 2^16 of the 1,024 us ticks, about 67 seconds, so each step starts a new
        // one.
        d.sch->time_1ms = ++minute << 16;
        life_meter_update_task(d.sch);
        ASSERT_EQ(the_fake_card_sched().lifecnt_records.size(), s.written ? 1u : 0u) << s.total_hot;
        if (s.written) {
            EXPECT_EQ(the_fake_card_sched().lifecnt_records[0], s.rec) << s.total_hot;
        }
        EXPECT_EQ((xt_u32)bm.lifeCountInfoInNOR.lifeACount, s.in_nor_a) << s.total_hot;
    }
    // Within the same minute nothing is looked at.
    the_fake_card_sched().lifecnt_records.clear();
    // The count is far beyond the step, so only the unchanged minute can keep the task from
    // writing.
    bm.totalHotCountWithoutInject = 100000;
    life_meter_update_task(d.sch);
    EXPECT_TRUE(the_fake_card_sched().lifecnt_records.empty());
}

}  // namespace
