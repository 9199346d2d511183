// Free system, superblock erase and the write-throttle level, and the whole
// life of a superblock through the block manager.
#include <gtest/gtest.h>

#include "blockmgr_fixture.h"
#include "fake_driver_services.h"

using namespace blockmgr_test;

namespace {

struct FreeTest : BmTest {};

// Free system until the free queues are full, erases completed by the test.
void fill_free_queues(bm_drive &d)
{
    d.checkpoint();
    start_free_system(d.bcp);
    d.pump_free();
}

} // namespace

// free -> erased -> active -> sealed -> deallocated -> recycled -> erased,
// with the statuses, queues, counts and throttle levels along the way.
TEST_F(FreeTest, SuperblockLifeCycle)
{
    bm_drive d(layout_test::type0(), 12);
    fill_free_queues(d);
    // The SLC queue is served first, then the normal queue, in ascending order.
    EXPECT_EQ(d.count(SLC_ERASE_FIFO), 2);
    EXPECT_EQ(d.count(ERASE_FIFO), 4);
    EXPECT_EQ(val(d.bm().curVirginBlock), 8u);
    for (xt_u32 s = 2; s < 8; s++) {
        EXPECT_EQ(val(d.param(s).status), BS_FREE_BLOCK_ERASED) << s;
        EXPECT_EQ(val(d.param(s).hotCount), 1) << s;
        EXPECT_EQ(val(d.param(s).stream), RVN_NO_STREAM) << s;
        EXPECT_NE(val(d.param(s).l2p_die_map), 0u) << s;
    }
    EXPECT_EQ(val(d.param(2).free_fifo_type), SLC_ERASE_FIFO);
    EXPECT_EQ(val(d.param(4).free_fifo_type), ERASE_FIFO);
    EXPECT_EQ(val(d.bm().totalHotCount), 6u);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->erase_pending_count), 0);
    // 16 channels x 4 dies per superblock, every die index erased once.
    EXPECT_EQ(d.submitted.size(), 6u * 64u);

    // A stream takes the oldest erased superblock of the normal queue.
    const xt_u16 s0 = get_sblock(d.bcp, 0);
    ASSERT_NE(s0, BLK_FIFO_NONE);
    EXPECT_EQ(d.slot(s0).blk_id, 4);
    EXPECT_EQ(d.slot(s0).status, BS_ACTIVE_BLOCK);
    EXPECT_EQ(val(d.param(4).status), BS_ACTIVE_BLOCK);
    EXPECT_EQ(val(d.param(4).stream), 0);
    EXPECT_EQ(d.slot(s0).total_sblk_sz, val(d.param(4).total_aval_len));
    EXPECT_GT(val(d.param(4).total_aval_len), 0u);
    EXPECT_EQ(d.pfp()->seq_id[4], d.slot(s0).seq_id);
    EXPECT_EQ(d.count(ERASE_FIFO), 3);
    // No end-of-free block was recorded: the hand-out requests a checkpoint.
    EXPECT_EQ(qlm_atomic_read(&d.pfp()->checkpoint_cnt), 1);
    // 3 + 2 spare of 4 + 8 - 8 available: level 5 - 3 x 5 / 4 = 2.
    EXPECT_EQ(d.sch()->act_write_throttle, 2);
    EXPECT_EQ(qlm_atomic_read(&d.sch()->act_credit[0]), 1000);

    d.checkpoint();
    d.pump_free();
    EXPECT_EQ(d.count(ERASE_FIFO), 4);
    EXPECT_EQ(val(d.bm().curVirginBlock), 9u);

    // Full and sealed: closing copies the slot into the table and frees the slot.
    d.fill_and_seal(s0);
    const xt_u16 unused = d.count(PENDING_IDX_FIFO);
    close_sealed_sblock(d.bcp);
    EXPECT_EQ(val(d.param(4).status), BS_SEALED_BLOCK);
    EXPECT_EQ(val(d.param(4).total_ucp_sz), val(d.param(4).total_aval_len));
    EXPECT_EQ(d.slot(s0).status, 0);
    EXPECT_EQ(d.count(PENDING_IDX_FIFO), unused + 1);

    // The block FTL gives it up.
    EXPECT_EQ(deallocate_blk(d.bcp, 4, 1), NO_ERROR);
    EXPECT_EQ(val(d.param(4).status), BS_DEALLOCATED_BLOCK);
    EXPECT_EQ(val(d.param(4).freeSpace), get_sblock_space(d.bcp, 4, 0));

    // Use up the never-used superblocks.
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(get_sblock(d.bcp, 1), BLK_FIFO_NONE);
        d.checkpoint();
        d.pump_free();
    }
    EXPECT_EQ(val(d.bm().curVirginBlock), 12u);
    EXPECT_EQ(get_rec_candi_num(d.bcp), 1u);
    // The free system woke the recycler once nothing was left to erase.
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, FAST_RECYCLE), (xt_u32)RCL_BEGIN);

    // The recycler picks it and queues it for erase.
    for (int i = 0; i < 3; i++) recycler(d.ccp->rcl_mgr);
    EXPECT_EQ(val(d.param(4).status), BS_RECYCLED_BLOCK);
    ASSERT_EQ(val(d.bm().recycleBlockFifo.m_cnt), 1u);
    EXPECT_EQ(fifo_peek(&d.bm().recycleBlockFifo), 4u);

    // The next checkpoint records it as the end of recycle; the free system
    // erases it into the free queue that needs it.
    d.checkpoint();
    EXPECT_EQ(d.bcp->cp_eor_block, 4);
    while (d.count(ERASE_FIFO) >= 3) {
        const xt_u16 s = get_sblock(d.bcp, 0);
        ASSERT_NE(s, BLK_FIFO_NONE);
    }
    d.pump_free();
    EXPECT_EQ(val(d.param(4).status), BS_FREE_BLOCK_ERASED);
    EXPECT_EQ(val(d.param(4).hotCount), 2);
    EXPECT_EQ(val(d.bm().recycleBlockFifo.m_cnt), 0u);
    // Handing over the end-of-recycle block stops erasing until the next checkpoint.
    EXPECT_EQ(d.bcp->cp_eor_block, BLK_FIFO_NONE);
    EXPECT_TRUE(contains(qlm_os_console_take(), "Recycle FIFO hit cp_eor_block 4"));
    EXPECT_FALSE(d.frozen());
}

// A refused erase leaves no pending count behind; a failed erase marks the
// die's planes grown bad and they are folded in once the erase is done.
TEST_F(FreeTest, RefusedAndFailedErases)
{
    bm_drive d(layout_test::type0(), 12);
    d.refuse = true;
    EXPECT_EQ(erase_block(d.bcp, 5, 0, 0, 0), 0u);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->erase_pending_count), 0);
    EXPECT_TRUE(contains(qlm_os_console_take(), "!! Driver report eor when submit opcode f0"));
    EXPECT_FALSE(should_run_free(d.bcp) && d.bcp->freeSystemState > FS_ERASE_BLOCK &&
                 qlm_atomic_read(&d.bcp->erase_pending_count) != 0);
    d.refuse = false;

    // A die index whose erase was refused is erased again before the
    // superblock is handed on.
    d.checkpoint();
    start_free_system(d.bcp);
    free_system(d.bcp);  // FS_GET_BLOCK
    free_system(d.bcp);  // candidate 2
    d.refuse = true;
    free_system(d.bcp);  // the first die index is refused
    d.refuse = false;
    EXPECT_EQ(d.bcp->free_erase_die, 0);
    for (int i = 0; i < 50 && d.bm().curVirginBlock == 2; i++) {
        free_system(d.bcp);
        d.complete_erases();
    }
    EXPECT_EQ(val(d.param(2).status), BS_FREE_BLOCK_ERASED);
    EXPECT_EQ(d.submitted.size(), 64u);  // every die of every die index, once accepted

    // Erase of superblock 3 with die position 3 failing on planes 0 and 2.
    for (int i = 0; i < 50 && d.bm().curVirginBlock == 3; i++) {
        free_system(d.bcp);
        d.complete_erases(3, 3, 0x5);
    }
    // Folded in (and moved along the new die permutation): two bad planes.
    xt_u32 bad = 0, grown = 0;
    for (xt_u32 pos = 0; pos < d.bcp->geo.num_blk_entrity; pos++) {
        bad += __builtin_popcount(d.bm().fblock[3][pos].bad_bitmap);
        grown += d.bm().fblock[3][pos].gbb_bitmap;
    }
    EXPECT_EQ(bad, 2u);
    EXPECT_EQ(grown, 0u);
    EXPECT_EQ(val(d.bm().total_badpl), 2u);
    // Two bad planes are below the retirement threshold: it is still used.
    EXPECT_EQ(val(d.param(3).status), BS_FREE_BLOCK_ERASED);
}

// More bad planes than 20 % of the superblock's planes retire it after its erase.
TEST_F(FreeTest, SuperblockWithTooManyBadPlanesIsRetired)
{
    bm_drive d(layout_test::type0(), 12);
    // 64 dies x 4 planes: T = 51; 13 dies with every plane bad make 52.
    for (xt_u32 pos = 0; pos < 13; pos++) d.bm().fblock[2][pos].gbb_bitmap = 0xF;
    d.checkpoint();
    start_free_system(d.bcp);
    for (int i = 0; i < 50 && d.bm().curVirginBlock == 2; i++) {
        free_system(d.bcp);
        d.complete_erases();
    }
    EXPECT_EQ(val(d.param(2).status), BS_GROWN_DEFECT);
    EXPECT_EQ(d.bcp->total_retired_blk, 1);
    EXPECT_EQ(d.count(SLC_ERASE_FIFO), 0);
    EXPECT_TRUE(contains(qlm_os_console_take(), "Retire bad loc block 2"));
    // The all-bad dies got no erase command.
    for (const blk_erase_cmd &c : d.submitted)
        EXPECT_GE(addr_phy_die_pos(&d.bcp->geo, c.sw_pba), 13u);
}

TEST_F(FreeTest, EraseCommands)
{
    {
        bm_drive d(layout_test::type0(), 12);
        d.bm().fblock[6][1].bad_bitmap = 0xF;  // die position 1: channel 1 of die index 0
        d.bm().fblock[6][2].bad_bitmap = 0x4;
        EXPECT_EQ(erase_block(d.bcp, 6, 0, 0, 0), 15u);
        EXPECT_EQ(qlm_atomic_read(&d.bcp->erase_pending_count), 15);
        for (const blk_erase_cmd &c : d.submitted) {
            EXPECT_EQ(c.length, 7);
            EXPECT_EQ(c.cp, 0);
            EXPECT_EQ(c.slc, 0);
            EXPECT_EQ(c.hw_pba, remap_xlat(d.bcp, c.sw_pba) & 0xFFFFFFFFFFULL);
            EXPECT_EQ(c.bd_pl_mask, val(d.bm().fblock[6][addr_phy_die_pos(&d.bcp->geo, c.sw_pba)].bad_bitmap));
        }
        // cp 1 is not counted.
        d.submitted.clear();
        EXPECT_EQ(erase_block(d.bcp, 0, 1, 1, 0), 16u);
        EXPECT_EQ(qlm_atomic_read(&d.bcp->erase_pending_count), 15);
    }
    {
        // One chip enable and two LUNs: a checkpoint-ring erase covers half the groups.
        qlm_board_nand_type cf = layout_test::type0();
        cf.num_sw_gr = 2;
        cf.num_sw_ch = 8;
        bm_drive d(cf, 12);
        d.ccp->cf.num_ce = 1;
        d.bcp->geo.cf = &d.ccp->cf;
        EXPECT_EQ(erase_block(d.bcp, 0, 0, 1, 0), 8u);
        EXPECT_EQ(erase_block(d.bcp, 7, 0, 0, 0), 16u);
    }
    {
        // Two dies and a single die group: the ring erase covers the lower
        // half of the group's channels, the positions the ring writes.
        bm_drive d(layout_test::type0(), 12);
        d.ccp->cf.num_ce = 1;
        d.ccp->cf.num_lun = 2;
        d.bcp->geo.cf = &d.ccp->cf;
        ASSERT_EQ(d.ccp->cf.num_sw_gr, 1);
        EXPECT_EQ(erase_block(d.bcp, 0, 1, 1, 0), d.ccp->cf.num_sw_ch / 2u);
        for (const blk_erase_cmd &c : d.submitted)
            EXPECT_LT((c.sw_pba >> d.ccp->cf.sw_off_ch) & d.ccp->cf.sw_mask_ch, d.ccp->cf.num_ch / 2u);
    }
    {
        // NAND type 5: superblocks 0 and 1 are erased in SLC mode, others never.
        bm_drive d(layout_test::type5(), 12);
        erase_block(d.bcp, 1, 0, 0, 1);
        erase_block(d.bcp, 2, 0, 0, 1);
        ASSERT_FALSE(d.submitted.empty());
        for (const blk_erase_cmd &c : d.submitted)
            EXPECT_EQ(c.slc, addr_sblock(&d.bcp->geo, c.sw_pba) == 1 ? 1 : 0);
        EXPECT_EQ(slc_mode_erase(d.bcp, 0), 1);
        EXPECT_EQ(slc_mode_erase(d.bcp, 2), 0);
    }
}

TEST_F(FreeTest, NothingIsErasedWithoutAnEndOfRecycleMark)
{
    bm_drive d(layout_test::type0(), 12);
    start_free_system(d.bcp);
    ASSERT_EQ(d.bcp->cp_eor_block, 0);  // zeroed block manager: no checkpoint taken yet
    d.bcp->cp_eor_block = BLK_FIFO_NONE;
    for (int i = 0; i < 10; i++) free_system(d.bcp);
    EXPECT_TRUE(d.submitted.empty());
    EXPECT_EQ(should_run_free(d.bcp), 0);
    d.checkpoint();
    EXPECT_EQ(d.bcp->cp_eor_block, 11);
    EXPECT_EQ(should_run_free(d.bcp), 1);
}

// An erased superblock that no free queue needs is sealed instead.
TEST_F(FreeTest, ErasedSuperblockNoQueueNeedsIsSealed)
{
    bm_drive d(layout_test::type0(), 20);
    fill_free_queues(d);
    ASSERT_TRUE(free_blks_full(d.bcp));
    d.bcp->free_sblock = 15;
    d.bcp->slc_erase = 0;
    push_erase_block_to_freefifo(d.bcp);
    EXPECT_EQ(val(d.param(15).status), BS_SEALED_BLOCK);
    EXPECT_EQ(d.count(ERASE_FIFO), 4);
}

TEST_F(FreeTest, WriteThrottleLevel)
{
    struct {
        xt_u32 num, virgin, q0, q1, rc;
        xt_u8 level;
    } cases[] = {
        {40, 37, 0, 0, 0, 3},   // available 3 below T 8: q = 3 x 5 / 10 = 1
        {40, 40, 0, 0, 0, 4},   // available 0
        {40, 36, 0, 2, 0, 1},   // available 6: q = 3
        {40, 2, 0, 0, 0, 5},    // plenty of never-used, nothing erased or recycled
        {40, 2, 2, 0, 0, 3},    // x 2 of L 4
        {40, 2, 4, 0, 0, 0},    // normal queue full
        {40, 2, 2, 0, 3, 2},    // x 5 of L 8 (recycle entries double L)
    };
    for (auto &c : cases) {
        bm_drive d(layout_test::type0(), c.num);
        d.bm().curVirginBlock = c.virgin;
        for (xt_u32 i = 0; i < c.q0; i++) push_erase_sblock(d.bcp, ERASE_FIFO, (xt_u16)(20 + i));
        for (xt_u32 i = 0; i < c.q1; i++) push_erase_sblock(d.bcp, SLC_ERASE_FIFO, (xt_u16)(30 + i));
        for (xt_u32 i = 0; i < c.rc; i++) fifo_push(&d.bm().recycleBlockFifo, 10 + i);
        update_write_throttle(d.sch());
        EXPECT_EQ(d.sch()->act_write_throttle, c.level) << c.num << " " << c.virgin << " " << c.q0;
    }
    // Level 5 grants no write credit at a hand-out.
    bm_drive d(layout_test::type0(), 40);
    push_erase_sblock(d.bcp, SLC_ERASE_FIFO, 30);
    qlm_atomic_set(&d.sch()->act_credit[0], 0);
    ASSERT_NE(get_sblock(d.bcp, RVN_SYS_STREAM), BLK_FIFO_NONE);
    EXPECT_EQ(d.sch()->act_write_throttle, 5);
    EXPECT_EQ(qlm_atomic_read(&d.sch()->act_credit[0]), 0);
}

TEST_F(FreeTest, WorkTest)
{
    bm_drive d(layout_test::type0(), 12, STS_WAIT_FREE_READY);
    d.checkpoint();
    EXPECT_EQ(should_run_free(d.bcp), 1);  // up to state 10 only the mark counts
    d.sch()->system_task_state = STS_RUN;
    d.bcp->freeSystemState = FS_BEGIN;
    EXPECT_EQ(should_run_free(d.bcp), 1);  // queues need superblocks
    d.bcp->freeSystemState = FS_ERASE_BLOCK_WAITING;
    qlm_atomic_set(&d.bcp->erase_pending_count, 1);
    EXPECT_EQ(should_run_free(d.bcp), 0);
    qlm_atomic_set(&d.bcp->erase_pending_count, 0);
    EXPECT_EQ(should_run_free(d.bcp), 1);
    d.sch()->system_task_state = STS_SHUTDOWN_JNL_FLUSH;
    EXPECT_EQ(should_run_free(d.bcp), 0);
}

TEST_F(FreeTest, FirstRecyclerWakeWithFourNeverUsedLeft)
{
    bm_drive d(layout_test::type0(), 12);
    d.bm().curVirginBlock = 7;
    start_free_system(d.bcp);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, FAST_RECYCLE), (xt_u32)RCL_IDLE);
    d.bm().curVirginBlock = 9;
    start_free_system(d.bcp);
    EXPECT_EQ(get_recycler_state(d.ccp->rcl_mgr, FAST_RECYCLE), (xt_u32)RCL_BEGIN);
    EXPECT_TRUE(contains(qlm_os_console_take(), "First time to wake up recycler.."));
}

TEST_F(FreeTest, UnknownStateIsAPanic)
{
    bm_drive d(layout_test::type0(), 12);
    d.checkpoint();
    d.bcp->freeSystemState = 9;
    free_system(d.bcp);
    EXPECT_TRUE(d.frozen());
    EXPECT_TRUE(contains(qlm_os_console_take(), "FTL panic at function free_system"));
}
