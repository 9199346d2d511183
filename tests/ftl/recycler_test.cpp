// Recycler: victim selection, the recycle FIFO, the wear-levelling (slow)
// context and the wait condition.
#include <gtest/gtest.h>

#include "blockmgr_fixture.h"
#include "fake_driver_services.h"

using namespace blockmgr_test;

namespace {

struct RecyclerTest : BmTest {};

// A drive whose never-used superblocks are all used, superblocks 2.. sealed.
struct used_drive : bm_drive {
    used_drive() : bm_drive(layout_test::type0(), 20)
    {
        bm().curVirginBlock = 20;
        for (xt_u32 s = 2; s < 20; s++) {
            param(s).status = BS_SEALED_BLOCK;
            param(s).hotCount = (xt_u16)(100 + s);
        }
    }
    void steps(int n)
    {
        for (int i = 0; i < n; i++) recycler(ccp->rcl_mgr);
    }
};

} // namespace

TEST_F(RecyclerTest, LowestEraseCountFirstLowerNumberOnTies)
{
    used_drive d;
    set_recycler_state(d.ccp->rcl_mgr, RCL_BEGIN, FAST_RECYCLE);
    // Nothing deallocated: the context keeps picking and changes nothing.
    d.steps(4);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, FAST_RECYCLE), (xt_u32)RCL_BLOCK_PICKING);
    EXPECT_EQ(d.ccp->rcl_mgr->normal_rcl_ctx.cur_blk, 0u);
    for (xt_u32 s = 2; s < 20; s++) EXPECT_EQ(val(d.param(s).status), BS_SEALED_BLOCK);

    d.param(9).status = d.param(7).status = d.param(12).status = BS_DEALLOCATED_BLOCK;
    d.param(9).hotCount = d.param(7).hotCount = 50;
    d.steps(1);
    EXPECT_EQ(val(d.param(7).status), BS_RECYCLED_BLOCK);
    EXPECT_EQ(val(d.param(9).status), BS_DEALLOCATED_BLOCK);
    EXPECT_EQ(fifo_peek(&d.bm().recycleBlockFifo), 7u);
    // total_free_blk counts the deallocated ones as they were at the pick.
    EXPECT_EQ(d.bcp->total_free_blk, 3);
    // Virgin superblocks are used up: the context stays busy.
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, FAST_RECYCLE), (xt_u32)RCL_BEGIN);
    d.steps(2);
    EXPECT_EQ(val(d.param(9).status), BS_RECYCLED_BLOCK);
    EXPECT_EQ(val(d.bm().recycleBlockFifo.m_cnt), 2u);
}

TEST_F(RecyclerTest, AVictimAlreadyQueuedIsNotQueuedTwice)
{
    used_drive d;
    d.param(5).status = BS_DEALLOCATED_BLOCK;
    fifo_push(&d.bm().recycleBlockFifo, 5);
    set_recycler_state(d.ccp->rcl_mgr, RCL_BEGIN, FAST_RECYCLE);
    d.steps(2);
    EXPECT_EQ(val(d.param(5).status), BS_RECYCLED_BLOCK);
    EXPECT_EQ(val(d.bm().recycleBlockFifo.m_cnt), 1u);
    EXPECT_TRUE(contains(qlm_os_console_take(), "block 5 is already in Recycle block fifo"));
}

TEST_F(RecyclerTest, FastRecycleEntriesComeFirstAndFoldTheirBadPlane)
{
    used_drive d;
    d.param(6).status = BS_DEALLOCATED_BLOCK;
    d.param(8).status = BS_SEALED_BLOCK;
    fifo_push(&d.bm().fast_rcl_fifo, 8);
    // Plane 2 of die position 5 of superblock 8, carried in the low bits.
    const xt_u32 pba = (8u << d.ccp->cf.sw_off_blk) | (5u << d.ccp->cf.sw_off_ch) | 0x4;
    fifo_push(&d.bm().fast_rcl_fifo_bb_pba, pba);
    set_recycler_state(d.ccp->rcl_mgr, RCL_BEGIN, FAST_RECYCLE);
    d.steps(2);
    EXPECT_EQ(val(d.param(8).status), BS_RECYCLED_BLOCK);
    EXPECT_EQ(val(d.param(6).status), BS_DEALLOCATED_BLOCK);
    EXPECT_EQ(val(d.bm().fast_rcl_fifo_bb_pba.m_cnt), 0u);
    EXPECT_EQ(val(d.bm().fblock[8][5].bad_bitmap), 0x4);
}

TEST_F(RecyclerTest, WaitCondition)
{
    used_drive d;
    const xt_u32 f = d.ccp->cf.free_block_fifo_size;
    for (xt_u32 i = 0; i < f - 2; i++) fifo_push(&d.bm().recycleBlockFifo, 2 + i);
    EXPECT_EQ(should_run_recycler(d.ccp->rcl_mgr), 1);
    fifo_push(&d.bm().recycleBlockFifo, 15);  // F - 1 entries: full in STS_RUN
    EXPECT_EQ(should_run_recycler(d.ccp->rcl_mgr), 0);
    d.sch()->system_task_state = STS_WAIT_FREE_READY;
    EXPECT_EQ(should_run_recycler(d.ccp->rcl_mgr), 1);
    d.sch()->system_task_state = STS_MF_INIT;
    EXPECT_EQ(should_run_recycler(d.ccp->rcl_mgr), 0);
    d.sch()->system_task_state = STS_RUN;
    d.bm().curVirginBlock = 19;
    d.bm().recycleBlockFifo.m_cnt = 0;
    EXPECT_EQ(should_run_recycler(d.ccp->rcl_mgr), 0);
}

// The hot block of a wear-levelling round: named (14), picked by the slow
// context (8), recycled (17), erased into the wear-levelling free FIFO, and
// the round reported done (4).
TEST_F(RecyclerTest, WearLevellingHotBlockRound)
{
    used_drive d;
    // A deallocated superblock recycled meanwhile by the normal context.
    d.param(5).status = BS_DEALLOCATED_BLOCK;
    set_recycler_state(d.ccp->rcl_mgr, RCL_BEGIN, FAST_RECYCLE);
    rvn_set_wl_peh_block(d.id, 9);
    rvn_set_wl_pel_block(d.id, 3);
    EXPECT_EQ(val(d.param(9).status), BS_WL_HOT_CANDIDATE);
    EXPECT_EQ(val(d.param(3).status), BS_WL_COLD_BLOCK);
    rvn_set_wl_status(d.id, ENABLE_RVN_WL_RECYCLE);
    // Every eighth step belongs to the slow context.
    d.steps(7);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, SLOW_RECYCLE), (xt_u32)RCL_IDLE);
    d.steps(1);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, SLOW_RECYCLE), (xt_u32)RCL_BLOCK_PICKING);
    EXPECT_EQ(d.bcp->wl_type, 2);
    d.steps(8);
    EXPECT_EQ(val(d.param(9).status), BS_WL_HOT_BLOCK);
    EXPECT_EQ(d.bcp->copy_wl_block_index1, 9u);
    EXPECT_EQ(d.bcp->wl_block_index1, 0u);
    EXPECT_EQ(val(d.bm().wl_hot_count), 1u);
    EXPECT_EQ(rvn_get_wl_status(d.id), RVN_RECING_WL_HOT);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, SLOW_RECYCLE), (xt_u32)RCL_IDLE);
    EXPECT_EQ(d.bcp->freeSystemState, FS_BEGIN);
    EXPECT_EQ(val(d.param(5).status), BS_RECYCLED_BLOCK);

    // Erasing waits for the checkpoint that records the end of recycle: an
    // end-of-recycle mark alone, with that checkpoint not yet on flash, does
    // not release the hot block.
    next_cp_block(d.bcp);
    d.pump_free();
    EXPECT_EQ(val(d.param(9).status), BS_WL_HOT_BLOCK);
    EXPECT_EQ(val(d.param(5).status), BS_RECYCLED_BLOCK);
    EXPECT_TRUE(d.submitted.empty());
    d.checkpoint();
    EXPECT_EQ(d.bcp->cp_eor_block, 5);
    d.pump_free();
    EXPECT_EQ(val(d.param(9).status), BS_FREE_BLOCK_ERASED);
    EXPECT_EQ(d.count(WL_FIFO), 1);
    EXPECT_EQ(val(d.bm().freeWLBlockFifo.m_cnt), 1u);
    EXPECT_EQ(val(d.param(9).free_fifo_type), WL_FIFO);
    EXPECT_EQ(rvn_get_wl_status(d.id), RVN_REC_WL_HOT_DONE);
    EXPECT_EQ(d.bcp->copy_wl_block_index1, 0u);
    // Stream 2 takes it.
    const xt_u16 s = get_sblock(d.bcp, 2);
    ASSERT_NE(s, BLK_FIFO_NONE);
    EXPECT_EQ(d.slot(s).blk_id, 9);
}

TEST_F(RecyclerTest, SlowContextWithOnlyAColdBlockFindsNoVictim)
{
    used_drive d;
    rvn_set_wl_pel_block(d.id, 3);
    rvn_set_wl_status(d.id, ENABLE_RVN_WL_RECYCLE);
    d.steps(16);
    EXPECT_EQ(d.bcp->wl_type, 1);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, SLOW_RECYCLE), (xt_u32)RCL_BLOCK_PICKING);
    EXPECT_EQ(d.ccp->rcl_mgr->slow_rcl_ctx.cur_blk, 0u);
    EXPECT_EQ(val(d.param(3).status), BS_WL_COLD_BLOCK);
    // Shutdown states put a slow context that is not finishing back to idle.
    d.sch()->system_task_state = STS_SHUTDOWN_DATA_FLUSH;
    d.steps(8);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, SLOW_RECYCLE), (xt_u32)RCL_IDLE);
    // The block FTL's stop request idles it without storing the value.
    rvn_set_wl_status(d.id, RVN_REC_WL_HOT_STOP);
    EXPECT_EQ(rvn_get_wl_status(d.id), ENABLE_RVN_WL_RECYCLE);
}

TEST_F(RecyclerTest, AttachedSegmentOrUnknownStateIsAPanic)
{
    used_drive d;
    d.param(5).status = BS_DEALLOCATED_BLOCK;
    set_recycler_state(d.ccp->rcl_mgr, RCL_BLOCK_PICKING, FAST_RECYCLE);
    d.ccp->rcl_mgr->normal_rcl_ctx.cur_ls = 7;
    d.steps(1);
    EXPECT_TRUE(d.frozen());
    EXPECT_NE(val(d.param(5).status), BS_RECYCLED_BLOCK);
}
