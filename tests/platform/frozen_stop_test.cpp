// The close of a frozen drive through the driver's entry points ends every
// thread of the drive before it returns.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>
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

class FrozenStop : public PfCutRig {};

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

}  // namespace
