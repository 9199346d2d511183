// The built-in read benchmark through its entry points: parameters, slot
// buffers, the three asynchronous tests (which report that the device layer
// issues no asynchronous memory read instead of a speed) and the cold read.
#include "blk_ftl_iotest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/os_control.h"

namespace {

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

class IoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
        ASSERT_EQ(init_iotests(), NO_ERROR);
    }
    void TearDown() override
    {
        (void)release_iotests();
        qlm_os_clock_use_real();
        qlm_os_console_capture(false);
    }
    // Runs a test body as the driver does, as a thread, until it says done.
    std::string run(qlm_thread_fn fn)
    {
        __atomic_store_n(&is_test_done, 0, __ATOMIC_SEQ_CST);
        qlm_task *t = nullptr;
        EXPECT_NE(qlm_thread_create(&t, fn, nullptr, "iotest"), nullptr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!__atomic_load_n(&is_test_done, __ATOMIC_SEQ_CST) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(__atomic_load_n(&is_test_done, __ATOMIC_SEQ_CST), 1);
        EXPECT_EQ(linux_kthread_stop(t), 0);
        return qlm_os_console_take();
    }
};

TEST_F(IoTest, ParametersAndSlots)
{
    set_test_qd(64);
    set_test_rbs(8192);
    set_test_wbs(16384);
    set_data_length(2);
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "Set rvn iops test queue depth to 64"));
    EXPECT_TRUE(has(log, "Set rvn iops test read request size to 8192"));
    EXPECT_TRUE(has(log, "Set rvn iops test write request size to 16384"));
    EXPECT_TRUE(has(log, "Set rvn iops test data length to 2"));
    EXPECT_EQ(g_test_qd, 64u);
    set_test_qd(4096);
    EXPECT_EQ(g_test_qd, IOTEST_SLOTS) << "no deeper than the slots";
    set_test_qd(512);
    set_test_rbs(4096);
    set_test_wbs(4096);
    set_data_length(4);
    EXPECT_EQ(iotest_first_slot(), 0u) << "the first read of every test uses buffer 0";
}

TEST(IoTestOffset, RandomPositionNearTheEndReadsFromTheStart)
{
    constexpr xt_u64 area = 1ull << 33;
    EXPECT_EQ(iotest_random_offset(0, area, 4096), 0u);
    EXPECT_EQ(iotest_random_offset(40960 + 17, area, 4096), 10u);
    EXPECT_EQ(iotest_random_offset(area - 4096, area, 4096), (xt_u32)((area - 4096) / 4096));
    EXPECT_EQ(iotest_random_offset(area - 4095, area, 4096), 0u);
    EXPECT_EQ(iotest_random_offset(area - 8192 + 1, area, 8192), 0u);
}

// Without an asynchronous memory read in the device layer the tests report
// that they did not run, instead of a speed for reads never issued.
TEST_F(IoTest, AsynchronousTestsRunThroughTheirThreadsAndReport)
{
    std::string log = run(test_read_thread1);
    EXPECT_TRUE(has(log, "start of random read -ASYNC test...read length: 4 kB")) << log;
    EXPECT_TRUE(has(log, "test_read_ran_async: the device layer issues no asynchronous memory read; test not run"));
    EXPECT_TRUE(has(log, "end of random read -ASYNC test."));
    EXPECT_FALSE(has(log, "random read performance"));
    EXPECT_EQ(iotest_first_slot(), 1u) << "slot 0 went back, to the end";
    ASSERT_EQ(init_iotests(), NO_ERROR);
    EXPECT_EQ(iotest_first_slot(), 0u);

    log = run(test_read_thread11);
    EXPECT_TRUE(has(log, "test_read_ran_async1: the device layer issues no asynchronous memory read"));

    log = run(test_read_thread2);
    EXPECT_TRUE(has(log, "start of sequential read -ASYNC test... g_data_length: 4, read_len: 0000000200000000"));
    EXPECT_TRUE(has(log, "AAAA, total read data length: 0000000200000000"));
    EXPECT_TRUE(has(log, "test_read_seq_async: the device layer issues no asynchronous memory read"));
}

// The cold read submits its request to drive 0 (none here: the device layer
// refuses it), waits 10 s and releases the buffers; it deallocates nothing.
TEST_F(IoTest, ColdReadReportsAndReleases)
{
    qlm_os_clock_use_virtual(1000000, true);
    EXPECT_EQ(test_read_thread3(nullptr), 0);
    EXPECT_EQ(__atomic_load_n(&is_test_done, __ATOMIC_SEQ_CST), 1);
    EXPECT_GE(qlm_gettimeus(), 1000000u + 10000000u);
    const std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "start of gc read test..."));
    EXPECT_TRUE(has(log, "read len: 256"));
    EXPECT_TRUE(has(log, "rvn_submit_read status: ")) << log;
    EXPECT_TRUE(has(log, "Release source of io_tests"));
    EXPECT_EQ(release_iotests(), NO_ERROR);
}

}  // namespace
