// Vendor block queries and commands on a running drive: the free-block list names free
// superblocks, the superblock erase refuses superblocks that hold something,
// and the setters check the superblock they name.
#include <cstring>
#include <vector>

#include "address.h"
#include "block.h"
#include "writer.h"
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
// returns once the erases completed. The drive allocates from the head of
// the erased queue while it comes up: the test takes the tail, once stream
// 0 has opened its first superblock, so that the drive does not take it
// between the choice and the erase.
TEST_F(VendorBlk, EraseOfAFreeSuperblock)
{
    ASSERT_LT(stream0_block(), ccp->cf.num_blk);
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    const xt_u16 tail = bm.blk_fifo.blk_que[ERASE_FIFO].tail;
    ASSERT_NE(tail, BLK_FIFO_NONE);
    const xt_u32 s = bm.blk_fifo.blk_list[tail].blk_id;
    ASSERT_EQ((int)sblock_status(&bm.blockTable[s]), BS_FREE_BLOCK_ERASED);
    EXPECT_EQ(rvn_vu_erase_sblock(kRIdx, (xt_u64)s << ccp->cf.sw_off_blk, 0), NO_ERROR);
    // The drive-wide pending-erase count is not looked at afterwards: the
    // drive's own free system may start its next erase as soon as the call
    // returns.
    EXPECT_EQ((int)sblock_status(&bm.blockTable[s]), BS_FREE_BLOCK_ERASED);
}

// The next address of a stream lies in its active superblock; the system
// stream's is a page boundary; a stream the drive has not is refused and
// one without an active write unit reports ERROR_UNKNOWN after its retries.
TEST_F(VendorBlk, NextProgramAddress)
{
    const xt_u32 blk = stream0_block();
    ASSERT_LT(blk, ccp->cf.num_blk);
    const blk_geom *g = &ccp->blk_ctrl->geo;
    qlmError st = ERROR_UNKNOWN;
    const xt_u64 ap = vu_get_next_pba(kRIdx, 0, 0, &st);
    EXPECT_EQ(st, NO_ERROR);
    EXPECT_EQ(addr_sblock(g, ap), blk);
    st = ERROR_UNKNOWN;
    const xt_u64 committed = vu_get_next_pba(kRIdx, 0, 1, &st);
    EXPECT_EQ(st, NO_ERROR);
    EXPECT_EQ(addr_sblock(g, committed), blk);

    st = ERROR_UNKNOWN;
    const xt_u64 sys = vu_get_next_pba(kRIdx, RVN_SYS_STREAM, 0, &st);
    if (st == NO_ERROR) {
        EXPECT_EQ(sys & 0xF, 0u) << std::hex << sys;
    }

    EXPECT_EQ(vu_get_next_pba(kRIdx, 8, 0, &st), 0u);
    EXPECT_EQ(st, ERROR_INVALID_PARAM);
    xt_u32 idle = 1;
    while (idle < 8 && ccp->b2n_mgr->act_b2n_list[idle].active_wid != B2N_NO_WID) idle++;
    if (idle < 8) {
        EXPECT_EQ(vu_get_next_pba(kRIdx, idle, 0, &st), 0u);
        EXPECT_EQ(st, ERROR_UNKNOWN) << "stream " << idle;
    }
}

// The stream's padding is programmed before the flush returns.
TEST_F(VendorBlk, FlushOfOneStream)
{
    ASSERT_LT(stream0_block(), ccp->cf.num_blk);
    vu_flush_single_stream(kRIdx, 0);
    EXPECT_EQ(flush_single_stream_check_status(ccp->write_mgr, 0), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
    vu_flush_single_stream(kRIdx, 99);  // a stream the drive has not: nothing
}

// The double program goes only to a free superblock that waits for its
// erase: the first program lands, the second one at the same place is
// reported by the card; any other superblock is refused untouched.
TEST_F(VendorBlk, DoubleProgram)
{
    const xt_u32 open = stream0_block();
    ASSERT_LT(open, ccp->cf.num_blk);
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    const xt_u64 off = ccp->cf.sw_off_blk;
    qlmError st = NO_ERROR;
    for (xt_u64 s : {(xt_u64)open, (xt_u64)0, (xt_u64)1, (xt_u64)ccp->cf.num_blk}) {
        st = NO_ERROR;
        EXPECT_EQ(double_program_one_chunk_data(kRIdx, s << off, &st), 0u) << s;
        EXPECT_EQ(st, ERROR_UNKNOWN) << s;
    }
    xt_u32 s = 2;
    while (s < bm.numOfSuperBlock && sblock_status(&bm.blockTable[s]) != BS_FREE_BLOCK_ERASED) s++;
    ASSERT_LT(s, bm.numOfSuperBlock);
    st = NO_ERROR;
    EXPECT_EQ(double_program_one_chunk_data(kRIdx, (xt_u64)s << off, &st), 0u) << "counted as erased: refused";
    EXPECT_EQ(st, ERROR_UNKNOWN);
    // As the recycler leaves it: free, to be erased before its next use.
    sblock_set_status(&bm.blockTable[s], BS_FREE_BLOCK);
    xt_u64 pba = (xt_u64)s << off;
    while (ccp->blk_ctrl->block_manager.fblock[s][addr_phy_die_pos(&ccp->blk_ctrl->geo, pba)].bad_bitmap)
        pba += 1ull << ccp->cf.sw_off_ch;
    st = ERROR_UNKNOWN;
    EXPECT_GT(double_program_one_chunk_data(kRIdx, pba, &st), 0u);
    EXPECT_EQ(st, NO_ERROR) << "first program of an erased page";
    double_program_one_chunk_data(kRIdx, pba, &st);
    EXPECT_NE(st, NO_ERROR) << "second program of the same page";
    EXPECT_EQ(rvn_vu_erase_sblock(kRIdx, pba, 0), NO_ERROR);
    sblock_set_status(&bm.blockTable[s], BS_FREE_BLOCK_ERASED);
}

} // namespace
