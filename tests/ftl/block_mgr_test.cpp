// The block manager's build through the driver's pool and its start-time
// initialisation.
#include <gtest/gtest.h>

#include "blockmgr_fixture.h"
#include "fake_driver_services.h"

using namespace blockmgr_test;

namespace {

// Captures the console for each test. Teardown also puts the pool's failure setting back to -1, so
// a test that stops on a fatal assertion cannot leave allocation failing for the tests after it.
struct BlockMgrTest : ::testing::Test {
    void SetUp() override { qlm_os_console_capture(true); }
    void TearDown() override
    {
        pool_fail_after() = -1;
        qlm_os_console_capture(false);
    }
};

// State a loaded image (or an earlier run) leaves behind.
void dirty(bm_drive &d)
{
    // Each value differs from what a fresh start writes, so a survivor can be told from a reset:
    // hotCount 42 against 0, wl_default_threshold 1 against 150, stop_wl 0 against 1. Superblock 5
    // lies above the two system superblocks, and die position 3 carries the plane and read-count
    // marks.
    d.param(5).status = BS_SEALED_BLOCK;
    d.param(5).hotCount = 42;
    d.param(5).stream = 1;
    d.bm().fblock[5][3].bad_bitmap = 0x2;
    d.bm().fblock[5][3].gbb_bitmap = 0x4;
    d.bm().fblock_rdcnt[5][3] = 9;
    d.bm().raid_recover_cnt = 7;
    d.bm().wl_cold_count = 3;
    d.bm().totalHotCount = 1000;
    d.bcp->stop_wl = 0;
    d.bcp->wl_default_threshold = 1;
    d.bcp->read_scrub.credit = 0;
}

} // namespace

TEST_F(BlockMgrTest, StartOfAnUnformattedDrive)
{
    // The fixture's constructor has already run init_block_manager on a zeroed scheduler record,
    // so card_is_formated is 0 and the test only reads the result.
    bm_drive d(layout_test::type0(), 40);
    // Walks the whole table up to num_blk, not just the 40 superblocks in use: the fixture sets
    // numOfSuperBlock only after the start, so the start itself cannot depend on it.
    for (xt_u32 s = 0; s < d.ccp->cf.num_blk; s++) {
        EXPECT_EQ(val(d.param(s).status), s < 2 ? BS_SYSTEM_BLOCK : BS_FREE_BLOCK) << s;
        EXPECT_EQ(val(d.param(s).hotCount), 0) << s;
        EXPECT_EQ(val(d.param(s).stream), RVN_NO_STREAM) << s;
        EXPECT_EQ(val(d.param(s).wid), 16) << s;
    }
    // Every superblock got its channel permutation.
    EXPECT_NE(val(d.param(7).l2p_ch_map[0]) | d.param(7).l2p_ch_map[1], 0);
    // Superblocks 0 and 1 are system blocks, so the first virgin block to hand out is 2.
    EXPECT_EQ(val(d.bm().curVirginBlock), 2u);
    EXPECT_EQ(d.bcp->wl_target_endurance, 5975u);
    EXPECT_EQ(d.bcp->missingfreeBlockFifo.m_size, d.ccp->cf.free_block_fifo_size + 256);
    EXPECT_EQ(val(d.bm().hash_blk_table[100].poh), 0x7FFF);
    EXPECT_EQ(val(d.bm().hash_blk_table[100].crc), 0xFF);
}

TEST_F(BlockMgrTest, WhatEachStartKeeps)
{
    // Columns two to four are inputs, the rest what must be left. With card_is_formated 0, a clean
    // request finds a loaded image at mfb_step 3, consumes it (step back to 0) and keeps the hot
    // count; clean 1 also keeps planes and counters, clean 2 drops them. At mfb_step 1 nothing is
    // kept and the step stays 1.
    struct {
        const char *what;
        xt_u8 formatted, clean, mfb_step;
        bool keeps_status, keeps_hot, keeps_planes, keeps_counters;
        xt_u8 mfb_after;
    } cases[] = {
        {"loaded checkpoint", 1, 0, 0, true, true, true, true, 0},
        {"unformatted, no clean request", 0, 0, 0, false, false, false, false, 0},
        {"clean request over a loaded image", 0, 1, 3, false, true, true, true, 0},
        {"clean 2 over a loaded image", 0, 2, 3, false, true, false, false, 0},
        {"clean request, nothing loaded", 0, 1, 1, false, false, false, false, 1},
    };
    for (auto &c : cases) {
        // A new drive per row, because a start rewrites the state it is judged on. The
        // constructor's start comes first, then dirty() and the row's inputs, then the start under
        // test.
        bm_drive d(layout_test::type0(), 40);
        dirty(d);
        d.sch()->card_is_formated = c.formatted;
        d.ccp->clean = c.clean;
        d.pfp()->mfb_step = c.mfb_step;
        ASSERT_EQ(init_block_manager(d.bcp), NO_ERROR) << c.what;
        // Comparing two booleans checks both directions: a row that expects a reset fails if the
        // old value survives.
        EXPECT_EQ(val(d.param(5).status) == BS_SEALED_BLOCK, c.keeps_status) << c.what;
        EXPECT_EQ(val(d.param(5).hotCount) == 42, c.keeps_hot) << c.what;
        EXPECT_EQ(val(d.bm().fblock[5][3].bad_bitmap) == 0x2, c.keeps_planes) << c.what;
        EXPECT_EQ(val(d.bm().fblock_rdcnt[5][3]) == 9, c.keeps_planes) << c.what;
        // Grown bad planes not yet folded are kept by every start.
        EXPECT_EQ(val(d.bm().fblock[5][3].gbb_bitmap), 0x4) << c.what;
        EXPECT_EQ(val(d.bm().raid_recover_cnt) == 7, c.keeps_counters) << c.what;
        EXPECT_EQ(val(d.bm().totalHotCount) == 1000, c.keeps_counters) << c.what;
        EXPECT_EQ(d.pfp()->mfb_step, c.mfb_after) << c.what;
        // Always reset: the wear-levelling defaults and the read-scrub pacing.
        EXPECT_EQ(d.bcp->stop_wl, 1u) << c.what;
        EXPECT_EQ(d.bcp->wl_default_threshold, 150u) << c.what;
        EXPECT_EQ(d.bcp->read_scrub.credit, 1u) << c.what;
        // The wear-levelling counts survive only a loaded checkpoint.
        EXPECT_EQ(val(d.bm().wl_cold_count) == 3, c.formatted == 1) << c.what;
    }
}

TEST_F(BlockMgrTest, PreloadedEraseCountsAndMarkedBadLists)
{
    // The final false skips the start, so the first checks see the erase counts exactly as the
    // build preloaded them.
    bm_drive d(layout_test::type0(), 40, STS_RUN, 9, [](bd_param_t *p) {
        p->pe_preload = 3000;
        // Plane 1 of die position 5 of superblock 7; plane width 2, die width 6.
        p->marked_bad_num = 2;
        // Plane in bits 0-1, die position in bits 2-7, superblock from bit 8: 1792 + 20 + 1 =
        // 1813. It must appear as bit 1 of fblock[7][5], the 0x2 checked below.
        p->marked_bad[0] = (7u << 8) | (5u << 2) | 1u;
        p->marked_bad[1] = (5000u << 8);  // outside the table: ignored
        p->marked_bad_block_num = 1;
        p->marked_bad_block[0] = 9;
    }, false);
    EXPECT_EQ(val(d.param(2).hotCount), 3000);
    EXPECT_EQ(val(d.param(39).hotCount), 3000);
    // A full reset clears them and applies the driver's lists.
    ASSERT_EQ(init_block_manager(d.bcp), NO_ERROR);
    EXPECT_EQ(val(d.param(2).hotCount), 0);
    EXPECT_EQ(val(d.bm().fblock[7][5].bad_bitmap), 0x2);
    // A marked superblock loses all four planes at every die position, while superblock 8 between
    // the two marked ones must stay clear.
    for (xt_u32 pos = 0; pos < d.bcp->geo.num_blk_entrity; pos++) EXPECT_EQ(val(d.bm().fblock[9][pos].bad_bitmap), 0xF);
    EXPECT_EQ(val(d.bm().fblock[8][0].bad_bitmap), 0);
}

TEST_F(BlockMgrTest, BuildFailsCleanlyWithoutMemory)
{
    // Several values of n make the build run out of memory at different depths; -12 is Linux's
    // -ENOMEM.
    for (int n : {0, 1, 5, 20}) {
        rvn_controller *ccp = bare_controller(11);
        ccp->cf = layout_test::type0();
        rvn_init_configuration_table(ccp);
        pool_fail_after() = n;
        EXPECT_EQ(rvn_block_manager_build(ccp), -12) << n;
        pool_fail_after() = -1;
        // Release has to accept a controller whose build failed. The same id is used again in the
        // next round, so the controller is freed each time.
        rvn_block_manager_release(ccp);
        EXPECT_EQ(ccp->blk_ctrl, nullptr);
        free_bare_controller(11);
    }
    // A geometry the layout cannot serve is refused.
    rvn_controller *ccp = bare_controller(11);
    ccp->cf = layout_test::type0();
    ccp->cf.nand_type = 4;
    EXPECT_EQ(rvn_block_manager_build(ccp), (int)ERROR_INVALID_PARAM);
    rvn_block_manager_release(ccp);
    free_bare_controller(11);
}
