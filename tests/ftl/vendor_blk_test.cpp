// Vendor block queries and commands on a running drive: the free-block list names free
// superblocks, the superblock erase refuses superblocks that hold something,
// and the setters check the superblock they name.
#include <cstring>
#include <vector>

#include "block.h"
#include "running_drive.h"
#include "vendor_blk.h"

namespace {

using VendorBlk = StartedDrive;

TEST_F(VendorBlk, QueriesAndRefusals)
{
    const xt_u32 nb = ccp->cf.num_blk;
    std::vector<xt_u32> buf(nb + 8, 0xEEEEEEEEu);
    ASSERT_EQ(rvn_vu_get_free_block(kRIdx, buf.data(), (xt_u32)buf.size()), NO_ERROR);
    for (xt_u32 i = 1; i <= buf[0]; i++) EXPECT_LT(buf[i], nb) << i;
    std::vector<xt_u32> one(1, 0);
    EXPECT_EQ(rvn_vu_get_free_block(kRIdx, one.data(), 1), NO_ERROR);
    EXPECT_EQ(one[0], 0u) << "no room for an entry, none written";

    ASSERT_LT(stream0_block(), nb);
    const xt_u32 act = vu_get_act_block(kRIdx, 0);
    ASSERT_LT(act, nb);
    EXPECT_EQ(vu_get_act_block(kRIdx, 99), 0xFFFFFFFFu);
    EXPECT_EQ(vu_get_last_pba(kRIdx, 99), 0xFFFFFFFFu);
    EXPECT_EQ(vu_get_sblock_last_pba(kRIdx, nb), ~0ull);
    const xt_u64 off = ccp->cf.sw_off_blk;
    EXPECT_EQ(rvn_vu_erase_sblock(kRIdx, (xt_u64)act << off, 0), ERROR_INVALID_PARAM) << "open superblock";
    EXPECT_EQ(rvn_vu_erase_sblock(kRIdx, 1ull << off, 0), ERROR_INVALID_PARAM) << "system superblock";
    EXPECT_EQ(rvn_vu_erase_sblock(kRIdx, (xt_u64)nb << off, 0), ERROR_INVALID_PARAM);

    BLOCK_PARAM *t = ccp->blk_ctrl->block_manager.blockTable;
    EXPECT_EQ(rvn_vu_set_wl_blocks_hot_cold(kRIdx, 2, 1), ERROR_INVALID_MID);
    EXPECT_EQ(rvn_vu_set_wl_blocks_hot_cold(kRIdx, nb, 1), ERROR_INVALID_MID);
    const xt_u8 tag = t[3].wl_tag;
    EXPECT_EQ(rvn_vu_set_wl_blocks_hot_cold(kRIdx, 3, 7), NO_ERROR);
    EXPECT_EQ(t[3].wl_tag, tag);
    EXPECT_EQ(rvn_is_prog_err_blk(kRIdx, nb), 0);

    rvn_clear_prog_err_cnt(kRIdx);
    rvn_dec_prog_err_cnt(kRIdx);
    EXPECT_EQ(rvn_get_prog_err_cnt(kRIdx), 0u);
    rvn_inc_prog_err_cnt(kRIdx);
    EXPECT_EQ(rvn_get_prog_err_cnt(kRIdx), 1u);
    rvn_clear_prog_err_cnt(kRIdx);

    const xt_u32 reg = qlm_reg_read(ccp->dev_handle, 0x101028);
    disable_hw_flush(kRIdx, 1);
    EXPECT_EQ(qlm_reg_read(ccp->dev_handle, 0x101028) & 1, 1u);
    disable_hw_flush(kRIdx, 0);
    EXPECT_EQ(qlm_reg_read(ccp->dev_handle, 0x101028), reg & ~1u);
}

// A superblock that holds nothing is erased on every die and the call
// returns once the erases completed.
TEST_F(VendorBlk, EraseOfAFreeSuperblock)
{
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    xt_u32 s = 2;
    while (s < bm.numOfSuperBlock && bm.blockTable[s].status != BS_FREE_BLOCK_ERASED) s++;
    ASSERT_LT(s, bm.numOfSuperBlock);
    EXPECT_EQ(rvn_vu_erase_sblock(kRIdx, (xt_u64)s << ccp->cf.sw_off_blk, 0), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&ccp->blk_ctrl->erase_pending_count), 0);
}

} // namespace
