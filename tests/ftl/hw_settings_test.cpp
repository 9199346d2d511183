// Run-time settings on the card's registers: each setter changes only its
// field and refuses a value its field cannot hold; the tuning start points
// keep their ranges; the erase-to-read ratio switches at 5 per 1,000 reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdengine_drive.h"
#include "hw_settings.h"
#include "os/os_control.h"

namespace {

// The helpers reach the registers directly through the device handle, while the setters under test
// take the drive index. A test can so preset neighbouring bits and see whether a setter kept them.
class HwSettings : public ::testing::Test {
protected:
    xt_u32 reg(xt_u32 r) { return qlm_reg_read(d.ccp->dev_handle, r); }
    void set(xt_u32 r, xt_u32 v) { qlm_reg_write(d.ccp->dev_handle, r, v); }
    TestDrive d;
};

// The reads per die sit in bits 4 to 7 and the command scheduling in bits 0 to 3. Setting 3 turns
// the low byte A5 into 35, and setting 2 then turns 35 into 32; the upper bytes never move. 16
// needs a fifth bit and is refused.
TEST_F(HwSettings, FieldsOfTheSchedulingRegister)
{
    set(REG_CMD_SCHED, 0xA5A5A5A5u);
    ASSERT_EQ(rvn_set_num_read_per_die(kDev, 3), NO_ERROR);
    EXPECT_EQ(reg(REG_CMD_SCHED), 0xA5A5A535u);
    EXPECT_EQ(rvn_set_num_read_per_die(kDev, 16), ERROR_INVALID_PARAM);
    EXPECT_EQ(reg(REG_CMD_SCHED), 0xA5A5A535u) << "a refused value changes nothing";
    ASSERT_EQ(rvn_set_hw_cmd_sched(kDev, 2), NO_ERROR);
    EXPECT_EQ(rvn_get_hw_cmd_sched(kDev), 2u);
    EXPECT_EQ(reg(REG_CMD_SCHED), 0xA5A5A532u);
    EXPECT_EQ(rvn_set_hw_cmd_sched(kDev, 0x10), ERROR_INVALID_PARAM);
}

// The setting is bit 0 of the register. The preset 0x10 is a neighbouring bit that has to survive
// both switching on and switching off.
TEST_F(HwSettings, HighPriorityReadNeedsTheCardFeature)
{
    qlm_os_console_capture(true, false);
    // The card's feature register is the card's own: the setting follows it.
    const bool feature = reg(REG_CARD_FEATURE) & CARD_FEATURE_HP_RD;
    set(REG_SUSP_CTRL, 0x10u);
    rvn_set_hp_rd(kDev, 1, 0);
    EXPECT_EQ(reg(REG_SUSP_CTRL), feature ? 0x11u : 0x10u);
    EXPECT_NE(qlm_os_console_take().find("b2n 0, val 1, susp_throttle_flag 0"), std::string::npos);
    EXPECT_EQ(qlm_atomic_read(&d.mq.susp_throttle_flag), 0);
    rvn_set_hp_rd(kDev, 0, 1);
    EXPECT_EQ(reg(REG_SUSP_CTRL), 0x10u);
    EXPECT_EQ(read_hp_rd_value(kDev), 0);
    qlm_os_console_capture(false);
}

TEST_F(HwSettings, TuningStartPointsKeepTheirRanges)
{
    d.ccp->read_disturb_lower_bound = 7;
    d.ccp->wl_start_thrd = 9;
    rvn_update_param(kDev, 2, 100);
    rvn_update_param(kDev, 3, 3000);
    EXPECT_EQ(d.ccp->read_disturb_lower_bound, 7u);
    EXPECT_EQ(d.ccp->wl_start_thrd, 9u);
    // 2999 is the largest value accepted for the wear-levelling start; 3000 above was refused and
    // left 9 in place.
    rvn_update_param(kDev, 3, 2999);
    EXPECT_EQ(d.ccp->wl_start_thrd, 2999u);
    rvn_set_read_distb_values(kDev, 2500000);
    EXPECT_EQ(d.ccp->read_disturb_higher_bound, 3000000u);
    xt_u32 v = 0x1234;
    EXPECT_EQ(rvn_hwreg_access(kDev, 1, REG_IRQ_COAL, &v), NO_ERROR);
    EXPECT_EQ(rvn_get_irq_coal(kDev), 0x1234u);
    // An offset that is not a multiple of 4 is refused, and so is a null data pointer.
    EXPECT_EQ(rvn_hwreg_access(kDev, 0, REG_IRQ_COAL + 1, &v), ERROR_INVALID_PARAM);
    EXPECT_EQ(rvn_hwreg_access(kDev, 0, REG_IRQ_COAL, nullptr), ERROR_INVALID_PARAM);
}

// The counters are kept per CPU, so reads go to the first and erases to the last to prove that
// they are summed. They only grow, and each call judges what was added since the previous one: 50
// per 10,000 is 5 per 1,000 and reports 1, 49 does not. The third row adds no reads and reports 0,
// although the running totals, 104 to 20,000, would be above the limit.
TEST_F(HwSettings, EraseToReadRatio)
{
    const unsigned n = qlm_nr_cpu_ids();
    std::vector<xt_u64> rd(n, 0), er(n, 0);
    d.ccp->rd_cmd_num = rd.data();
    d.ccp->erase_page_num = er.data();
    d.ccp->blk_ftl_ready = 1;
    struct {
        xt_u64 reads, erased;
        xt_u8 want;
    } cases[] = {{10000, 50, 1}, {10000, 49, 0}, {0, 5, 0}};
    for (const auto &c : cases) {
        rd[0] += c.reads;
        er[n - 1] += c.erased;
        EXPECT_EQ(erase_page_monitor(kDev), c.want) << c.reads << " " << c.erased;
    }
    d.ccp->blk_ftl_ready = 0;
    rd[0] += 10;
    er[0] += 10;
    EXPECT_EQ(erase_page_monitor(kDev), 0) << "nothing before the block FTL is ready";
    // The arrays are locals of this test and the drive outlives them, so the pointers are taken
    // back before the vectors go.
    d.ccp->rd_cmd_num = d.ccp->erase_page_num = nullptr;
    EXPECT_EQ(return_b2n_outstanding_cmd(d.ccp, 0), 0u);
    EXPECT_EQ(return_b2n_outstanding_cmd(d.ccp, 99), 0u);
}

} // namespace
