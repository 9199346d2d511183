// A flex-map drive (map unit 4) across orderly stops and starts, through the
// driver's entry points, on both card layouts: every LBA of the drive reads
// back what the host last wrote or trimmed, with groups whole, split into
// extended entries (one of them across two extended pages, one at the end of
// a primary page, the drive's last), split and then partly trimmed, merged
// back, and trimmed whole or in part; the restored map takes further
// splits, merges and trims and comes back whole from the next start too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/flex_drive.h"

namespace {

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

class FlexRestart : public FlexDrive, public ::testing::WithParamInterface<sim_card_model> {
protected:
    FlexRestart() { model_ = GetParam(); }
};

TEST_P(FlexRestart, EveryLbaReadsBackAfterEachStopAndStart)
{
    (void)start();
    widen_pool();
    write_all();
    write(5, 1);              // one LBA: group 4-7 splits
    write(9, 2);              // part of a group
    write(14, 4);             // partial in two groups
    write(40, 1);             // split, then one of its other LBAs trimmed
    trim(42, 1);
    write(101, 1);            // split, then every LBA trimmed: unmapped
    for (xt_u64 l = 100; l < 104; l++) trim(l, 1);
    write(249, 2);            // a group across extended pages 0 and 1
    write(663, 1);            // last group of primary page 0
    write(664, 1);            // first group of primary page 1
    write(1001, 1);
    write(kLbas - 2, 1);      // the drive's last group
    write(200, 1);            // split and merged back whole
    write(200, 4);
    trim(21, 1);              // one LBA of a whole group
    trim(24, 4);              // a whole group
    trim(30, 9);              // partial groups at both ends
    trim(2048, 700);          // across a primary page's end
    reads_back("before the stop");
    stop();

    std::string log = start();
    EXPECT_TRUE(has(log, "fm_rebuild enter status: 13")) << "the orderly-stop path";
    EXPECT_FALSE(has(log, "bitmap mismatch")) << log;
    EXPECT_EQ(hd()->blk_ftl->mpage_pool_ratio, 100u);
    reads_back("after the first start");
    // The restored map's extended groups take updates.
    write(6, 1);              // into a restored split group
    write(248, 4);            // the group across two extended pages merges
    write(41, 1);             // the group with a trimmed LBA
    write(4, 4);              // merged
    trim(10, 1);              // inside a restored partial group
    write(663, 2);            // across primary pages 0 and 1, both split
    trim(kLbas - 4, 4);       // the drive's last group, split, trimmed whole
    write(3000, 3);
    reads_back("after updates of the restored map");
    stop();

    log = start();
    EXPECT_TRUE(has(log, "fm_rebuild enter status: 13")) << "the orderly-stop path";
    reads_back("after the second start");
    stop();
}

// No prefix: the names stay FlexRestart.*, which the test command runs with
// the drive tests that need the most memory.
INSTANTIATE_TEST_SUITE_P(, FlexRestart, ::testing::Values(SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL),
                         [](const ::testing::TestParamInfo<sim_card_model> &i) {
                             return std::string(i.param == SIM_CARD_T0_SMALL ? "Type0" : "Type5");
                         });

}  // namespace
