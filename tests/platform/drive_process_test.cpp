// The console wait the cut-at-line tests run beside a start on another
// thread: it ends at the marker while the start still runs, and a start that
// printed the marker and ended between two looks still has it in what the
// wait gives back (a loaded machine made that window wide).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/drive_process.h"

namespace {

class ConsoleUntil : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true, false);
        (void)qlm_os_console_take();
    }
    void TearDown() override { qlm_os_console_capture(false); }
};

TEST_F(ConsoleUntil, EndsAtTheMarkerWhileTheStartRuns)
{
    std::atomic<bool> ended{false}, seen{false};
    std::thread start([&] {
        qlm_printk("Loading all mpages\n");
        qlm_printk("Create eh thread\n");
        while (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = true;
    });
    const std::string log = console_until("Create eh thread", ended);
    const bool running = !ended;
    seen = true;
    start.join();
    EXPECT_TRUE(running);
    EXPECT_NE(log.find("Loading all mpages\nCreate eh thread\n"), std::string::npos) << log;
}

TEST_F(ConsoleUntil, KeepsWhatAStartPrintedBeforeItEnded)
{
    std::atomic<bool> ended{false};
    std::thread start([&] {
        qlm_printk("Create eh thread\n");
        qlm_printk("the start's last line\n");
        ended = true;
    });
    start.join();
    const std::string log = console_until("Create eh thread", ended);
    EXPECT_NE(log.find("Create eh thread\nthe start's last line\n"), std::string::npos) << log;
}

}  // namespace
