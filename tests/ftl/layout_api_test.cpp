// The drive-indexed address helpers the block FTL calls: they find the drive
// through the device table, and a drive without controller gets a refusal.
#include <gtest/gtest.h>

#include "layout_fixture.h"

using namespace layout_test;

// Most results are compared with the block manager's own functions or with fields of an address
// built by hand, so a helper that picks the wrong drive or shifts by the wrong field shows up.
TEST(LayoutApiTest, DriveIndexedHelpersMatchTheBlockManager)
{
    drive d(type2());
    // Superblock 4 needs its maps before the remap, shift and append-point helpers can be asked
    // about it.
    d.bind(4);
    const xt_u8 dev = d.slot;
    const qlm_board_nand_type &cf = d.cf;
    // Superblock 4, page 61, channel 3; the low 6 is binary 110, which is plane 1 and unit 2.
    const xt_u64 p = ((xt_u64)4 << cf.sw_off_blk) | ((xt_u64)61 << cf.sw_off_pg) | (3u << cf.sw_off_ch) | 6;
    EXPECT_EQ(rvn_pba2sbid(dev, p), 4u);
    EXPECT_EQ(rvn_get_super_block_of_pba(dev, p), 4u);
    EXPECT_EQ(rvn_decompose_ua_page(dev, p), 61u);
    EXPECT_EQ(rvn_decompose_ua_ch(dev, p), 3u);
    EXPECT_EQ(rvn_decompose_ua_plane(dev, p), 1u);
    EXPECT_EQ(rvn_decompose_ua_off(dev, p), 2u);
    // The composed address leaves out the superblock, so it is added for the comparison.
    EXPECT_EQ(rvn_compose_ua_pba(dev, 61, 0, 0, 3, 1, 2) | ((xt_u64)4 << cf.sw_off_blk), p);
    EXPECT_EQ(rvn_remapXlat(dev, p), remap_xlat(d.b(), p));
    // Mode 0 converts to the remapped address and mode 1 converts back; another mode gives 0.
    EXPECT_EQ(rvn_convert_pba(dev, 0, p), remap_xlat(d.b(), p));
    EXPECT_EQ(rvn_convert_pba(dev, 1, remap_xlat(d.b(), p)), p);
    EXPECT_EQ(rvn_convert_pba(dev, 2, p), 0u);
    EXPECT_EQ(rvn_pba2b2n(dev, p), blk_pba2b2n(d.b(), p));
    // p is on page 61, channel 3, and the other address on page 60, channel 4. p is the larger
    // number, yet the result is -1, so it must not be read as a plain numeric comparison.
    EXPECT_EQ(rvn_compare_pba(dev, p, p - (1u << cf.sw_off_pg) + (1u << cf.sw_off_ch)), -1);
    EXPECT_EQ(rvn_pba_shift(dev, get_first_pba(d.b(), 4), 5), pba_shift(d.b(), get_first_pba(d.b(), 4), 5));
    EXPECT_EQ(fm_get_mirror_pba(dev, p), p + (1u << cf.sw_off_ch));
    xt_u32 buf[7];
    get_pba_layout(dev, p, buf);
    EXPECT_EQ(buf[4], 4u);
    EXPECT_EQ(combine_pba(dev, 3, 0, 0, 1, 4, 61, 2), p);
    EXPECT_EQ(get_block_type(dev, 9), 2u);
    xt_u32 blk = 0, pg = 0;
    blk_ftl_get_sblock_pg_num(dev, &blk, &pg);
    EXPECT_EQ(blk, cf.num_blk - 2);
    EXPECT_EQ(pg, cf.num_pg);
    EXPECT_EQ(blk_ftl_get_last_val_pba(dev, 4), 0xFFFFFFFFu);
    d.param(4).status = BS_FREE_BLOCK_ERASED;
    EXPECT_EQ(blk_ftl_get_append_point(dev, 4), get_first_pba(d.b(), 4));
    EXPECT_EQ(isParityWritten(dev, get_first_pba(d.b(), 4)), 0u);

    // Chunk positions through the position request.
    std::vector<xt_u8> buf2(sizeof(rb_mentry) + 2);
    rb_mentry *run = reinterpret_cast<rb_mentry *>(buf2.data());
    run->entry.data = 0;
    run->entry.pba = get_first_pba(d.b(), 4);
    run->entry.comp_len = 100;
    run->entry.nr_extra_lba = 2;
    run->len[0] = 100;
    run->len[1] = 100;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = dev;
    pos.off = 2;
    pos.map_entry = run;
    pos.io_mode.comp_stream = 1;
    qlmError st = NO_ERROR;
    const mentry e = rvn_get_pba(&pos, &st);
    EXPECT_EQ(st, NO_ERROR);
    EXPECT_EQ(e.pba, run->entry.pba);
    EXPECT_EQ(e.ep_idx, 1u); // byte 3,200: the second half, at 1,140
    // The offset counts in units of 4 bytes: 1,140 / 4 = 285.
    EXPECT_EQ(e.ccp_off, 285u);
    // Starts at 9 so that the 1 below can only have been written by the call.
    xt_u8 same = 9;
    rvn_get_next_pba(&pos, &same, &st);
    EXPECT_EQ(same, 1);
    xt_u8 lens[3] = {100, 100, 100};
    const mentry raw = _rvn_get_pba(dev, 0, 0, 2, 0, 1, run->entry.pba, lens, 0, &st);
    EXPECT_EQ(raw.ccp_off, 400u);
    EXPECT_EQ(raw.nr_extra_lba, 2u);
}

// The refusal differs by helper: some return all ones, rvn_pba2b2n hands the address back
// unchanged, and others report an error code. Callers have to check for the right one.
TEST(LayoutApiTest, DriveWithoutControllerIsRefused)
{
    // The layout fixture takes slots from 16 upwards, so it never occupies this one.
    const xt_u8 dev = 3; // no controller in this slot
    ASSERT_EQ(rvn_get_ctrl(dev), nullptr);
    EXPECT_EQ(rvn_pba2sbid(dev, 0x1234), 0xFFFFFFFFu);
    EXPECT_EQ(swpba_conv_hwpba(dev, 0x1234), ~0ULL);
    EXPECT_EQ(rvn_pba2b2n(dev, 0x1234), 0x1234u);
    EXPECT_EQ(rvn_get_b2n_pba(dev, 0, 2, 0).pba, RVN_PBA_MASK);
    EXPECT_EQ(rvn_extend_flex_mentry(dev, 0, 0, nullptr, nullptr), ERROR_DEVICE_NOT_READY);
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = 40;
    qlmError st = NO_ERROR;
    rvn_get_pba(&pos, &st);
    EXPECT_EQ(st, ERROR_INVALID_PARAM);
    EXPECT_EQ(get_block_type(200, 1), 0xFFFFFFFFu);
}
