// Drive open and close on the simulated drive through the driver stand-in:
// a compression-only drive runs after the open and goes through its shutdown
// states on close; a frozen drive closes without them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "platform/driver_open.h"
#include "ftl_assert.h"
#include "init.h"
#include "os/os_control.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "teardown.h"

namespace {

// The index and the node name belong together: the shutdown test looks for "/dev/qlmv5 ID 5" in
// the console, so a change here has to reach that text too.
constexpr int kIdx = 5;
constexpr const char *kNode = "/dev/qlmv5";

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

class DriveClose : public ::testing::Test {
protected:
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    qlmv_drive *d = nullptr;

    // Console capture starts last and is emptied at once, so a test's log holds nothing printed
    // while the drive was attached.
    void attach(bool comp_only)
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        d = qlmv_drive_at(kIdx);
        qlmv_host_opts o;
        qlmv_default_host_opts(&o);
        o.comp_only = comp_only;
        ASSERT_EQ(qlmv_host_init(hd.get(), kIdx, &o), NO_ERROR);
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
    }
    // Undoes `attach` in reverse order. The controller is looked up first because a test may end
    // with the drive open (the compression-only one reopens it) or already closed.
    void TearDown() override
    {
        qlm_os_console_capture(false);
        if (rvn_get_ctrl(kIdx)) rvnv_destroy_table(kIdx);
        qlmv_host_fini(hd.get());
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
    }
    // Opens the drive; with report_ready a full drive is declared ready by
    // the test instead of waiting for its format.
    qlmError open(bool report_ready) { return open_as_driver(kNode, kIdx, hd.get(), report_ready); }
    // Looks up to 5000 times, 1 ms apart, so it gives up after some five seconds, then reads the
    // state once more for its answer. A state held only between two looks can be missed; wait for
    // one that lasts.
    static bool wait_state(rvn_scheduler *s, xt_u8 st)
    {
        for (int i = 0; i < 5000 && sched_system_state(s) != st; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return sched_system_state(s) == st;
    }
};

TEST_F(DriveClose, CompressionOnlyDriveRunsAndShutsDownOnClose)
{
    attach(true);
    ASSERT_EQ(open(false), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    ASSERT_TRUE(wait_state(ccp->scheduler, STS_RUN));
    EXPECT_EQ(qlm_atomic_read(&ccp->scheduler->run_scheduler), THREAD_RUN);
    (void)qlm_os_console_take();

    // The console was emptied just before, so the lines checked below come from this close and not
    // from the open.
    rvnv_destroy_table(kIdx);
    EXPECT_EQ(rvn_get_ctrl(kIdx), nullptr);
    EXPECT_EQ(qlmv_open_count(d), 0);
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "Device /dev/qlmv5 ID 5 is starting system shutdown!"));
    EXPECT_FALSE(has(log, "There is a shutdown in progress already!"));
    EXPECT_TRUE(has(log, "Finish system shutdown!"));
    EXPECT_TRUE(has(log, "exit scheduler thread."));
    EXPECT_TRUE(has(log, "Quit FTL thread!"));
    // The slot can be opened again.
    ASSERT_EQ(open(false), NO_ERROR);
    // The close took the first controller out of the table, so it is looked up again and `ccp` is
    // not reused.
    ASSERT_TRUE(wait_state(rvn_get_ctrl(kIdx)->scheduler, STS_RUN));
}

TEST_F(DriveClose, FrozenDriveClosesWithoutTheShutdownStates)
{
    attach(false);
    ASSERT_EQ(open(true), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    // The freeze has to come before the close, which is what the log lines below tell apart from
    // an orderly shutdown.
    freeze_rvn(kIdx);
    (void)qlm_os_console_take();

    rvnv_destroy_table(kIdx);
    EXPECT_EQ(rvn_get_ctrl(kIdx), nullptr);
    EXPECT_EQ(qlmv_open_count(d), 0);
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "detected device freeze state."));
    EXPECT_TRUE(has(log, "Complete rvn thread"));
    EXPECT_TRUE(has(log, "Start to free mq resource in rvn"));
    // A shorter piece of the line the compression-only test expects, without node or index, so it
    // would match for any drive.
    EXPECT_FALSE(has(log, "starting system shutdown"));
    EXPECT_FALSE(has(log, "Finish system shutdown!"));
}

}  // namespace
