// Map-log stream helpers: the parity mode of a unit walked die by die
// through parity groups, and one slot of the active-block listing as a row.
#include <gtest/gtest.h>

#include <string>

#include "b2n_manager.h"
#include "layout_fixture.h"
#include "log.h"
#include "os/os_control.h"

using namespace layout_test;

// Dies 0 to 31 of a group and the next group's first dies: 1 opens a group,
// 2 inside it, 3 its parity die; a unit inside a group met with the flag
// clear (after a parity unit, or on a fresh superblock) opens one too.
TEST(MlogStreamTest, ParityModeFollowsTheDieInItsGroup)
{
    for (const qlm_board_nand_type &cf : {type0(), type5()}) {
        drive d(cf);
        d.bind(2);
        BLOCK_PARAM &bp = d.param(2);
        bp.parity_start_flag = 0;
        const xt_u64 page = ((xt_u64)2 << cf.sw_off_blk) | ((xt_u64)5 << cf.sw_off_pg);
        auto at = [&](xt_u64 slot) { return page | (slot << cf.sw_off_ch) | 1; };
        EXPECT_EQ(parity_mode_check(d.b(), &bp, at(4)), 1) << "inside a group, nothing open";
        EXPECT_EQ(bp.parity_start_flag, 1);
        EXPECT_EQ(parity_mode_check(d.b(), &bp, at(0)), 1);
        for (xt_u64 die = 1; die < 31; die++)
            ASSERT_EQ(parity_mode_check(d.b(), &bp, at(die)), 2) << die;
        EXPECT_EQ(parity_mode_check(d.b(), &bp, at(31)), 3);
        EXPECT_EQ(bp.parity_start_flag, 0);
        EXPECT_EQ(parity_mode_check(d.b(), &bp, at(32 + 1)), 1) << "next group, after the parity";
        EXPECT_EQ(parity_mode_check(d.b(), &bp, at(32 + 2)), 2);
        EXPECT_EQ(parity_mode_check(d.b(), &bp, at(32)), 1) << "the next group's first die";
    }
}

TEST(MlogStreamTest, ActiveSlotRowCarriesEveryCounter)
{
    drive d(type0());
    rvn_set_debug_level(d.slot, RVN_SCHDL, PL_ACT);
    qlm_active_blk a{};
    a.blk_id = 17;
    a.stream = 3;
    a.status = 2;
    a.append_PBA = 0x123456;
    a.ml_app_PBA = 0x234567;
    a.lst_val_PBA = 0x345678;
    a.total_sblk_sz = 0x1000;
    a.booked_sz = 0x800;
    a.s_cp_sz = 0x700;
    a.cp_cpl_sz = 0xABCDE;
    a.size_spare_padding = 0x40;
    a.s_ucp_sz = 0x30;
    a.ucp_cpl_sz = 0x20;
    a.num_app_cmpl = 0x11;
    a.num_wr_app_cmpl = 0x12;
    a.num_wr_cmpl = 0x13;
    qlm_atomic_set(&a.bf2nand_outstanding, 4);
    a.b2n_cnt = 99;
    a.ml_cmpl = 1;
    qlm_os_console_capture(true);
    (void)qlm_os_console_take();
    act_sblock_print_line(d.ccp.get(), nullptr, 5, &a);
    act_sblock_print_line(d.ccp.get(), nullptr, 6, nullptr);
    const std::string said = qlm_os_console_take();
    qlm_os_console_capture(false);
    EXPECT_NE(said.find("  5, SBLOCK[  17]  3,  2,     123456h,     234567h,     345678h,     1000h,      800h,"
                        "          700h,        abcdeh,           40h,       30h,       20h,       11h,       12h,"
                        "       13h,   4,      99, 1\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("SBLOCK[", said.find("SBLOCK[") + 1), std::string::npos) << "no row without a slot";
}
