// Stops of drives that are frozen or locked, through the driver's entry
// points: the stop ends without waiting for what will not come, and the
// close of a frozen drive ends every thread of the drive before it returns.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/drive_process.h"
#include "platform/pf_cut_rig.h"

namespace {

// The names of this process's threads that begin with `prefix`.
std::vector<std::string> threads_named(const std::string &prefix)
{
    std::vector<std::string> out;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
    }
    closedir(dir);
    return out;
}

class FrozenStop : public PfCutRig {
protected:
    // The block FTL's stop as the driver makes it, on a thread of its own:
    // true when it returned within `bound`. A stop still waiting then is
    // let go by an assert (the freeze it may be waiting for) and joined.
    bool stop_ends_within(std::chrono::seconds bound)
    {
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
        qlm_mul_drv *d = hd()->blk_ftl;
        std::thread stop([&] {
            qlmv_blk_ftl_stop(hd());
            std::lock_guard<std::mutex> g(m);
            ended = true;
            cv.notify_all();
        });
        bool in_time;
        {
            std::unique_lock<std::mutex> g(m);
            in_time = cv.wait_for(g, bound, [&] { return ended; });
        }
        if (!in_time) (void)qlm_blk_assert_at(d, 3000, "test", __LINE__);
        stop.join();
        return in_time;
    }
};

// A frozen drive's close, the block FTL stopped first as the driver does,
// returns once the device layer's threads of the drive have ended.
TEST_F(FrozenStop, CloseOfAFrozenDriveEndsTheDrivesThreads)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    ASSERT_EQ(write(0, 64, 1), 0);
    const std::string idx = std::to_string(kIdx);
    const std::string drive_threads[] = {"rvn_md_sched" + idx, "tpx_b2n_mgr" + idx, "tpx_err_hdl_mgr", "qlm_nand_log"};
    ASSERT_EQ(threads_named(drive_threads[0]).size(), 1u);
    freeze_rvn(kIdx);
    (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "test", __LINE__);
    qlmv_blk_ftl_stop(hd());
    rvnv_destroy_table(kIdx);
    EXPECT_EQ(rvn_get_ctrl(kIdx), nullptr);
    for (const std::string &name : drive_threads)
        EXPECT_TRUE(threads_named(name).empty()) << name << " outlives the close";
    stop_process();
}

// A drive in read-only mode for data loss that no assert put there (the
// device layer is not read-only) stops like a running one: its stop does
// not wait for an assert, and the next start finds every acknowledged
// write.
TEST_F(FrozenStop, AReadOnlyByDataLossDriveWithoutAnAssertStops)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    ASSERT_EQ(write(0, 64, 1), 0);
    qlm_mdrv_state_machine(hd()->blk_ftl, QLM_DEVICE_STATE_READONLY_BY_DATALOSS);
    ASSERT_FALSE(rvn_is_nonassert_readonly(kIdx));
    EXPECT_TRUE(stop_ends_within(std::chrono::seconds(30))) << "the stop waited for an assert";
    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    EXPECT_EQ(check_all(), 0u);
}

// A drive the device layer froze on its own (the block FTL was told
// nothing) stops promptly: the stop's map write is refused and freezes the
// block FTL too, and the stop does not then wait for map-page workers that
// end only in its own clean-up (it took minutes).
TEST_F(FrozenStop, ADriveFrozenByTheDeviceLayerAloneStopsPromptly)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    ASSERT_EQ(write(0, 64, 1), 0);
    freeze_rvn(kIdx);
    EXPECT_TRUE(stop_ends_within(std::chrono::seconds(30)))
        << "the stop waited out the map-page workers of a drive frozen during it";
    rvnv_destroy_table(kIdx);
    stop_process();
}

}  // namespace
