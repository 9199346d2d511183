// The hang watchdog on the virtual clock: busy queues that keep completing
// never raise the level; a queue that stops completing raises it to 1 after
// three stalled windows and to 2 after nine, and once 2^24 us have passed
// without progress the driver's hang handler is called, once. The
// command-table dump names every queue of its range.
#include <gtest/gtest.h>

#include <string>

#include "cmdengine_drive.h"
#include "os/os_control.h"
#include "queue_diag.h"
#include "writer.h"

namespace {

constexpr xt_u64 kWindow = 1ull << HANG_SAMPLE_SHIFT;

class HangWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_clock_use_virtual(1000, true);
        qlm_os_console_capture(true, false);
        d.sch->time_us = 5 * kWindow;
    }
    void TearDown() override
    {
        qlm_os_console_capture(false);
        qlm_os_clock_use_real();
    }
    // One pass of the scheduler in the next window.
    void next_window()
    {
        d.sch->time_us += kWindow;
        rvn_hw_hang_checker(kDev);
    }
    qlm_app_queue *erase_q() { return d.q(QLM_HWQ_ERASE); }
    static size_t count(const std::string &s, const std::string &what)
    {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
        return n;
    }

    TestDrive d;
};

TEST_F(HangWatch, ProgressKeepsTheLevelAtZero)
{
    erase_q()->cmd_issued = 10;
    for (int i = 0; i < 30; i++) {
        erase_q()->cmd_cmpl = (xt_u64)i;  // one completion per window, still busy
        next_window();
        EXPECT_EQ(rvn_hw_hang_status(kDev), 0) << i;
    }
    EXPECT_EQ(count(qlm_os_console_take(), "hardware hang reported"), 0u);
}

TEST_F(HangWatch, StallRaisesTheLevelAndReportsOnce)
{
    erase_q()->cmd_issued = 4;
    erase_q()->cmd_cmpl = 1;
    next_window();  // first busy sample: progress by definition
    const xt_u64 progress = d.sch->pre_io_cktime_us;
    // Passes inside one window take no sample.
    for (int i = 0; i < 50; i++) {
        d.sch->time_us += 1000;
        rvn_hw_hang_checker(kDev);
    }
    EXPECT_EQ(d.sch->pre_sample_cnt, 0u);
    const xt_u8 want[] = {0, 0, 1, 1, 1, 1, 1, 1, 2, 2};
    for (int i = 0; i < 10; i++) {
        next_window();
        EXPECT_EQ(rvn_hw_hang_status(kDev), want[i]) << "stalled sample " << i + 1;
    }
    EXPECT_EQ(d.sch->pre_io_cktime_us, progress) << "a stall keeps the time of the last progress";
    // Level 2 alone is not a hang report: that waits for 2^24 us without progress.
    EXPECT_EQ(count(qlm_os_console_take(), "hardware hang reported"), 0u);
    while (d.sch->time_us <= progress + HANG_RESET_US + kWindow) next_window();
    next_window();
    next_window();
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(count(log, "hardware hang reported"), 1u) << "the handler runs once per drive";
    EXPECT_GE(count(log, "-------------reset HW"), 2u) << "the message repeats at every stalled sample";
    EXPECT_EQ(d.sch->hw_reset_flag, 1u);

    // The first completion brings the level back to 0.
    erase_q()->cmd_cmpl = 2;
    next_window();
    EXPECT_EQ(rvn_hw_hang_status(kDev), 0);
}

TEST_F(HangWatch, IdleQueuesAreNoStall)
{
    for (int i = 0; i < 20; i++) next_window();
    EXPECT_EQ(rvn_hw_hang_status(kDev), 0);
}

TEST_F(HangWatch, CommandTableDumpCoversTheHostQueues)
{
    write_mgr wm{};
    wm.ccp = d.ccp;
    erase_q()->cmd_issued = 3;
    print_acmd_wr(QLM_LOG_FCQ, &wm, 0);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("----App command table----"), std::string::npos);
    // Queues 1 up to the first write-queue block, each with its summary.
    for (xt_u32 q = 1; q < QLM_HWQ_HOST_READ_BASE + kR; q++)
        EXPECT_NE(log.find("=========App qid <" + std::to_string(q) + ">"), std::string::npos) << q;
    EXPECT_EQ(log.find("=========App qid <" + std::to_string(QLM_HWQ_HOST_READ_BASE + kR) + ">"), std::string::npos);
    // A queue that never issued asks the driver for no command dump.
    EXPECT_EQ(count(log, "(device layer: SQ head"), 1u);
}

TEST_F(HangWatch, QueueDumpRefusesAQueueTheDriveHasNot)
{
    write_mgr wm{};
    wm.ccp = d.ccp;
    d.ccp->write_mgr = &wm;
    EXPECT_EQ(rvn_queue_dump(kDev, 3), NO_ERROR);
    EXPECT_EQ(rvn_queue_dump(kDev, kQueues + 7), ERROR_INVALID_PARAM);
    EXPECT_EQ(rvn_write_invalid_cmd(kDev, 5000), ERROR_INVALID_PARAM);
    d.ccp->write_mgr = nullptr;
}

} // namespace
