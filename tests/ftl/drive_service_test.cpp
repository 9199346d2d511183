// Drive service entry points: the block FTL's parallel-unit parameters from
// the geometry, a page index that names the first page of a program pair,
// superblock status with a range check, the statistics lines; and the
// Open-Channel geometry page of the vendor commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block.h"
#include "cmdengine_drive.h"
#include "drive_service.h"
#include "vendor_blk.h"

namespace {

TEST(DriveService, ParallelUnitParameters)
{
    // The geometry fields are set before the init call because the expected figures are derived
    // from them; the 16 channels and 32 dies leave two dies for each channel's queue.
    TestDrive d;
    qlm_board_nand_type &cf = d.ccp->cf;
    cf.nand_type = 2;
    cf.sw_off_pl = 2;
    cf.num_hw_pl = 4;
    d.ccp->card_form_factor = 1;
    auto pu = std::make_unique<qlm_pu_res_manager>();
    ASSERT_EQ(qlm_pu_init_dev_parameter(kDev, pu.get()), NO_ERROR);
    EXPECT_EQ(pu->die_wr_thrpt, 21u);
    EXPECT_EQ(pu->peak_wr_die_thrpt, 43u);
    EXPECT_EQ(pu->die_rd_thrpt, 327u);
    EXPECT_EQ(pu->peak_wr, 2400u);
    EXPECT_EQ(pu->tot_chan, 16u);
    EXPECT_EQ(pu->tot_die, 32u);
    // Every die of a channel waits on queue 1 in order.
    const qlm_die_usage &u = pu->die_usage[3];
    // 32 dies over 16 channels give a count of 2. The list runs by index from head 0 to element 1,
    // whose next of 0xFFFF ends it; an empty queue, such as queue 0, has 0xFFFF as its head.
    EXPECT_EQ(u.die_que[1].cnt, 2);
    EXPECT_EQ(u.die_que[1].head, 0);
    EXPECT_EQ(u.die_elem[0].next, 1);
    EXPECT_EQ(u.die_elem[1].next, 0xFFFF);
    EXPECT_EQ(u.die_que[0].head, 0xFFFF);

    cf.nand_type = 4;
    // A fresh, zeroed object is needed here: pu still holds 16 channels from the first call, so it
    // could not show that a refused NAND type writes nothing.
    auto none = std::make_unique<qlm_pu_res_manager>();
    EXPECT_EQ(qlm_pu_init_dev_parameter(kDev, none.get()), ERROR_CODE);
    EXPECT_EQ(none->tot_chan, 0u) << "nothing filled";
    EXPECT_EQ(qlm_pu_init_dev_parameter(30, pu.get()), ERROR_CODE) << "no drive";
}

TEST(DriveService, PageIndexStatusAndFlags)
{
    TestDrive d;
    qlm_board_nand_type &cf = d.ccp->cf;
    cf.sw_off_pg = 12;
    cf.sw_mask_pg = 0x7FF;
    cf.num_pg = 16;
    cf.num_blk = 4;
    std::vector<PAGE_PROPERTY_B17> pages(16);
    pages[7].page_type = 5;
    pages[8].page_type = 9;
    d.bcp->page_property_B17 = pages.data();
    // The page number sits above bit 12. Page 7, of type 5, is the second of its pair and gives 6,
    // while page 8, of type 9, gives itself.
    EXPECT_EQ(blk_get_rvn_page(kDev, 7ull << 12), 6u);
    EXPECT_EQ(blk_get_rvn_page(kDev, 8ull << 12), 8u);
    // The vector is destroyed before d, so the drive must not keep a pointer into it.
    d.bcp->page_property_B17 = nullptr;

    std::vector<BLOCK_PARAM> tbl(4);
    tbl[2].status = BS_SEALED_BLOCK;
    d.bcp->block_manager.blockTable = tbl.data();
    EXPECT_EQ(rvn_block_status(kDev, 2), (xt_u32)BS_SEALED_BLOCK);
    // With num_blk 4 the last valid superblock is 3, so 4 is the first number refused, with all
    // bits set as the answer.
    EXPECT_EQ(rvn_block_status(kDev, 4), 0xFFFFFFFFu);
    // A nonzero start value makes the reset to 0 visible.
    d.bcp->block_manager.sys_band_tail_pba = 0x55;
    rvn_set_blk_ftl_ready(kDev, 1);
    EXPECT_EQ((xt_u64)d.bcp->block_manager.sys_band_tail_pba, 0u);
    d.bcp->block_manager.blockTable = nullptr;
    EXPECT_EQ(rvn_set_fr_flag(kDev, 3), NO_ERROR);
    EXPECT_EQ(d.ccp->fr_flag, 3);
    EXPECT_EQ(get_max_session(), 0x40000000u);

    d.ccp->comp_mgr = nullptr;
    d.ccp->ec_mgr = nullptr;
    __linux_mutex_init(&d.ccp->dce_mutex);
    d.mq.ftl_moniter.max_erase_count = 77;
    char line[RVN_DCE_STAT_LEN];
    const int n = rvn_dce_stat(kDev, line);
    EXPECT_EQ(n, (int)strlen(line));
    // rfind from position 0 matches only at the start of the text.
    EXPECT_EQ(std::string(line).rfind("mgr ", 0), 0u);
    EXPECT_NE(std::string(line).find("\nftl       77"), std::string::npos);
}

TEST(VendorGeometry, PageFromTheDescriptor)
{
    TestDrive d;
    qlm_board_nand_type &cf = d.ccp->cf;
    cf.num_sw_gr = 2;
    cf.num_sw_ch = 8;
    cf.num_ce = 4;
    cf.num_lun = 2;
    cf.num_hw_pl = 4;
    cf.num_blk = 1478;
    cf.num_pg = 1536;
    cf.nand_type = 2;
    d.ccp->sw_cfg.number_of_4k_per_plane = 4;
    nvme_geometry g{};
    geometry_collect_nand_info(kDev, &g);
    // Each length is the number of bits that can index its count: 16 groups need 4, 32 units 5,
    // 1478 chunks 11 and 6144 blocks 13, since 4096 < 6144 <= 8192.
    EXPECT_EQ(g.lbaf_grp_len, 4);
    EXPECT_EQ(g.lbaf_pu_len, 5);
    EXPECT_EQ(g.lbaf_chk_len, 11);
    EXPECT_EQ(g.lbaf_lba_len, 13);
    // 2 * 8 gives the groups, 4 * 2 * 4 the units in each, and 1536 pages * 4 the blocks of a
    // chunk.
    EXPECT_EQ(g.num_grp, 16);
    EXPECT_EQ(g.num_pu, 32);
    EXPECT_EQ(g.num_chk, 1478u);
    EXPECT_EQ(g.clba, 6144u);
    EXPECT_EQ(g.ws_opt, 32u);
    EXPECT_EQ(g.tcrsm, 15000000u);
    cf.nand_type = 5;
    // Starting from zero, a field the call skips still reads 0, while maxoc shows that the rest is
    // filled for any type tried here.
    nvme_geometry z{};
    geometry_collect_nand_info(kDev, &z);
    EXPECT_EQ(z.ws_opt, 0u) << "an unknown type leaves the write sizes and timings as given";
    EXPECT_EQ(z.trdt, 0u);
    EXPECT_EQ(z.maxoc, 3u);
}

} // namespace
