// Performance statistics: write latencies land in 128-us bins with the last
// bin open-ended; the histogram print refuses a stream beyond 7 and says so
// for a stream without commands; an interval's averages are the sums over
// the interval's counts, and an idle interval prints nothing.
#include <gtest/gtest.h>

#include <string>

#include "cmdengine_drive.h"
#include "diagnosis.h"
#include "os/os_control.h"
#include "perf_stat.h"

namespace {

// Checks the statistics code through both its counters and its printed text. The fixture attaches
// its own diag_manager to the test drive and captures the console, so a test feeds in latencies or
// queue totals, triggers a print and searches the captured log. Taking the log also empties it,
// which lets a later check prove that nothing new was printed.
class PerfStat : public ::testing::Test {
protected:
    void SetUp() override
    {
        diag.ccp = d.ccp;
        for (auto &l : diag.lat_hist_lock) __linux_spin_lock_init(&l);
        d.ccp->diag_mgr = &diag;
        qlm_os_console_capture(true, false);
    }
    void TearDown() override
    {
        // diag is destroyed before d, so the controller must drop its pointer first.
        d.ccp->diag_mgr = nullptr;
        qlm_os_console_capture(false);
    }
    TestDrive d;
    diag_manager diag{};
};

TEST_F(PerfStat, LatencyBins)
{
    const struct {
        xt_u64 us;
        int bin;
    } cases[] = {{127, 0}, {128, 1}, {12671, 98}, {12800, 99}, {20000, 99}};
    // Dividing by 128 puts 12671 in bin 98; 12800 and 20000 would give 100 and 156, so both are
    // held at bin 99.
    for (const auto &c : cases) cmd_latency_hist(&diag, 3, c.us);
    EXPECT_EQ(diag.lat_hist[3][0], 1u);
    EXPECT_EQ(diag.lat_hist[3][1], 1u);
    EXPECT_EQ(diag.lat_hist[3][98], 1u);
    EXPECT_EQ(diag.lat_hist[3][99], 2u);
    EXPECT_EQ(diag.lat_cmd[3][0], 5u);
    EXPECT_EQ(diag.lat_max[3], 20000u);
    cmd_latency_hist(&diag, 8, 5);
    print_cmd_hist(&diag, 8);
    print_cmd_hist(&diag, 4);
    print_cmd_hist(&diag, 3);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("Invalid write stream 8"), std::string::npos);
    EXPECT_NE(log.find("No valid write cmd stream 4"), std::string::npos);
    EXPECT_NE(log.find("Stream 3 write cmd 5 avg lat"), std::string::npos);
    // The last bin starts at 99 * 128 = 12672 us, and its two entries are 12800 and 20000.
    EXPECT_NE(log.find("tail cnt 2 (> 12672 us)"), std::string::npos);
}

TEST_F(PerfStat, IntervalAverages)
{
    rvn_perf_stat(kDev);
    EXPECT_EQ(qlm_os_console_take().find("Read in ns"), std::string::npos) << "an idle interval prints nothing";
    qlm_app_queue *q = d.q(QLM_HWQ_HOST_READ_BASE);
    q->cmd_issued = q->cmd_cmpl = q->cmd_returned = 10;
    q->num_drv_cmd = 10;
    // A sum of 25000 ns over ten commands must print as an average of 2500, with the maximum of
    // 4000 shown undivided.
    q->hot_rvn_rec2cmpl_lat = 25000;
    q->hot_rvn_rec2cmpl_lat_max = 4000;
    rvn_perf_stat(kDev);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("Read in ns avg(max): RVN total rec2cmpl_lat: 2500(4000)"), std::string::npos);
    EXPECT_NE(log.find("**************************"), std::string::npos);
    EXPECT_EQ(q->cmd_issued_prev, 10u);
    EXPECT_EQ(q->hot_rvn_rec2cmpl_lat, 0u) << "the interval's sums are reset";
    // No commands were added since the last call, so this interval is idle although the queue's
    // totals are not zero.
    rvn_perf_stat(kDev);
    EXPECT_EQ(qlm_os_console_take().find("Read in ns"), std::string::npos);
}

} // namespace
