// The hang watchdog on the virtual clock: busy queues that keep completing
// never raise the level; a queue that stops completing raises it to 1 after
// three stalled windows and to 2 after nine, and once 2^24 us have passed
// without progress the driver's hang handler is called, once. The
// command-table dump names every queue of its range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// The read placement score on a row of busy dies: a busy-twice die among the
// first four refuses the place, too much load for the length refuses it,
// load far from the last write refuses it, otherwise the score adds the load,
// the unused part of the row, a short-read penalty and the distance.
TEST_F(HangWatch, ReadPlacementScore)
{
    const xt_u32 N = (xt_u32)d.ccp->cf.num_sw_gr * d.ccp->cf.num_sw_ch;
    ASSERT_GE(N, 8u);
    const xt_u64 off = d.ccp->cf.sw_off_ch;
    d.bcp->geo.blk_entrity_mask = 31;
    struct Case {
        const char *what;
        std::vector<std::pair<xt_u32, xt_u8>> busy;  // entity, busy count
        xt_u32 e, len;
        xt_u8 last_write;
        xt_u16 want;
    };
    const Case cases[] = {
        {"idle row, whole row", {}, 0, N, 0, (xt_u16)0},
        {"idle, short read gets the penalty", {}, 0, 4, 0, (xt_u16)(N - 4 + 128)},
        {"length clipped to the row", {}, N - 2, 8, (xt_u8)(N - 2), (xt_u16)(N - 2)},
        {"busy twice in the first four", {{1, 2}}, 0, N, 0, 0xFFFE},
        {"busy once in the first four", {{1, 1}}, 0, N, 0, 32},
        {"too busy for a short read", {{0, 1}}, 0, 1, 0, 0xFFFD},
        {"busy and far from the last write", {{0, 1}, {1, 1}, {2, 1}}, 0, N, 20, 0xFFFC},
        {"distance to the last write counts", {}, 4, N, 2, (xt_u16)(4 + 2)},
    };
    for (const Case &c : cases) {
        memset(d.fmp->die_busy, 0, sizeof d.fmp->die_busy);
        for (auto [ent, b] : c.busy) d.fmp->die_busy[c.e + ent] = b;
        d.fmp->last_write_ent = c.last_write;
        EXPECT_EQ(calc_fitness(d.fmp, (xt_u64)c.e << off, c.len), c.want) << c.what;
    }
    memset(d.fmp->die_busy, 0, sizeof d.fmp->die_busy);
    d.fmp->last_write_ent = 0;
}

TEST_F(HangWatch, LbaListAndWriteFailurePrints)
{
    qlm_lba_list list{};
    list.nr_seg = 2;
    list.nr_lba = 3;
    list.lba_arr[0].lba = 0x100;
    list.lba_arr[0].nr_seg_lba = 2;
    list.lba_arr[1].lba = 0x200;
    list.lba_arr[1].nr_seg_lba = 1;
    d.sch->ccp = d.ccp;
    _print_lba_list(d.sch, &list);
    std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("_print_lba_list: lba list, nr lbas 3, nr segs 2"), std::string::npos) << log;
    EXPECT_NE(log.find("0-th segment: start lba 100, nr lba 2, 1-th lba 101"), std::string::npos) << log;
    EXPECT_NE(log.find("1-th segment: start lba 200, nr lba 1, 0-th lba 200"), std::string::npos) << log;
    EXPECT_EQ(count(log, "-th segment"), 3u);

    blk_ftl_io_ctx io{};
    io.pos_ctx.rvn_devID = kDev;
    io.stream = 0;
    io.qid = QLM_HWQ_HOST_READ_BASE;
    io.len = 5;
    rvn_io_debug_info(&io, ERROR_TIMEOUT);
    log = qlm_os_console_take();
    EXPECT_NE(log.find("eor 8fh"), std::string::npos) << log;
    EXPECT_NE(log.find("stream 0, qid " + std::to_string(QLM_HWQ_HOST_READ_BASE) + ", len 5,"), std::string::npos)
        << log;
    EXPECT_NE(log.find("outstand cmd"), std::string::npos) << log;
}

} // namespace
