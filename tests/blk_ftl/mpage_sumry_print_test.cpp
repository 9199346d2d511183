// A summary page printed on the drive's log: its header line, then one line
// per entry whose unit is counted from the section's first unit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blk_ftl/blk_ftl_rig.h"
#include "mpage_summary.h"
#include "os/os_control.h"

namespace {

TEST(MpageSumryPrint, TheHeaderThenEveryEntryAtItsUnit)
{
    blk_ftl_rig rig;
    rvn_set_debug_level(rig.dev.slot, BLK_MAP, PL_LOG);
    qlm_os_console_capture(true);
    (void)qlm_os_console_take();
    qlm_mpage_sumry_t sum;
    std::memset(&sum, 0, sizeof sum);
    sum.hdr.magic_header = SUMRY_HEADER_MAGIC;
    sum.hdr.sequence_number = 0x2a;
    sum.hdr.sumry_num = 3;
    // The extension counts in steps of 16384: 1 * 16384 + 3 = 16387, which the header line prints
    // in decimal.
    sum.hdr.sumry_num_ext = 1;   // summary 16387
    sum.mem.sbid = 1;
    sum.mem.two_kb_offset = 0x1f8;
    // Differs from two_kb_offset so that the entry lines show which of the two they count from:
    // entry 7 lands on 0x100 + 7 = 0x107.
    sum.mem.start_two_kb_offset = 0x100;
    // With every entry set to PAD first, the single RDX_MPAGE entry stands out and the others
    // print as type 5.
    for (xt_u32 i = 0; i < SUMRY_ENTRIES; i++) sum.entry[i].type = PAD;
    sum.entry[7].type = RDX_MPAGE;
    sum.entry[7].zone_index = 0x12;
    sum.entry[7].LBA_start = 0x3e8;
    sum.entry[7].size = 5;

    mpage_print_sumry(&rig.d, &sum);
    const std::string log = qlm_os_console_take();
    qlm_os_console_capture(false);

    EXPECT_NE(log.find("mp gc sum magic 53554d5259, seq 2a, sum num 16387, sbid 1, offset 1f8 start_offset 100\n"),
              std::string::npos)
        << log.substr(0, 400);
    EXPECT_NE(log.find("mp gc index 0 offset 100 type 5,zone_index 0 LBA_start 0 size 0\n"), std::string::npos);
    EXPECT_NE(log.find("mp gc index 7 offset 107 type 1,zone_index 12 LBA_start 3e8 size 5\n"), std::string::npos);
    // The index is printed in decimal and the unit in hex: 0x100 + 249 = 0x1f9.
    EXPECT_NE(log.find("mp gc index 249 offset 1f9 type 5,"), std::string::npos);
    // The last entry is 249, so a line for 250 would mean a read past the array.
    EXPECT_EQ(log.find("mp gc index 250 "), std::string::npos);
}

}  // namespace
