// Wear-levelling statistics, thresholds, trigger check and naming.
#include <gtest/gtest.h>

#include "blockmgr_fixture.h"
#include "fake_driver_services.h"

using namespace blockmgr_test;

namespace {

struct WearLevelTest : ::testing::Test {
    void SetUp() override { qlm_os_console_capture(true); }
    void TearDown() override { qlm_os_console_capture(false); }
};

// Superblocks 2.. sealed with the given erase counts.
void set_pe(bm_drive &d, std::initializer_list<xt_u16> pe)
{
    xt_u32 s = 2;
    for (xt_u16 v : pe) {
        d.param(s).status = BS_SEALED_BLOCK;
        d.param(s).stream = 0;
        d.param(s).hotCount = v;
        s++;
    }
}

} // namespace

TEST_F(WearLevelTest, EraseCountFigures)
{
    bm_drive d(layout_test::type0(), 6);
    set_pe(d, {10, 20, 30, 40});
    xt_u32 mn, mx, avg;
    EXPECT_EQ(rvn_blk_pe_min_max_avg(d.id, &mn, &mx, &avg), 25u);
    EXPECT_EQ(mn, 10u);
    EXPECT_EQ(mx, 40u);
    // A retired superblock counts at the maximum.
    d.param(2).status = BS_GROWN_DEFECT;
    rvn_blk_pe_min_max_avg(d.id, &mn, &mx, &avg);
    EXPECT_EQ(mn, 20u);
    EXPECT_EQ(avg, (20u + 30 + 40 + 40) / 4);
    // Every superblock retired: min 0xFFFF, max 0, avg 0.
    for (xt_u32 s = 2; s < 6; s++) d.param(s).status = BS_GROWN_DEFECT;
    rvn_blk_pe_min_max_avg(d.id, &mn, &mx, &avg);
    EXPECT_EQ(mn, 0xFFFFu);
    EXPECT_EQ(mx, 0u);
    EXPECT_EQ(avg, 0u);
    // Fewer than 3 superblocks.
    d.bm().numOfSuperBlock = 2;
    rvn_blk_pe_min_max_avg(d.id, &mn, &mx, &avg);
    EXPECT_EQ(avg, 0xFFFFu);
    EXPECT_EQ(rvn_get_avail_blk_num(d.id), 2u);
}

TEST_F(WearLevelTest, SmartFiguresLeaveOutTheLowest)
{
    bm_drive d(layout_test::type0(), 12);
    d.ccp->param.fast_cycle_mode = 1;  // five lowest left out
    set_pe(d, {1, 2, 3, 4, 5, 100, 200, 300, 400, 500});
    xt_u32 mn, mx, avg;
    rvn_get_smtlog_pe(d.id, &mn, &mx, &avg);
    EXPECT_EQ(mn, 5u);
    EXPECT_EQ(mx, 500u);
    EXPECT_EQ(avg, 300u);
    // As many superblocks as left out: the plain average, no division by zero.
    bm_drive e(layout_test::type0(), 7, STS_RUN, 10);
    e.ccp->param.fast_cycle_mode = 1;
    set_pe(e, {10, 20, 30, 40, 50});
    rvn_get_smtlog_pe(e.id, &mn, &mx, &avg);
    EXPECT_EQ(avg, 30u);
}

TEST_F(WearLevelTest, TriggerCheck)
{
    struct {
        const char *what;
        xt_u16 cur_pe;
        xt_u8 cur_status;
        xt_u16 low_pe;      // erase count of the other sealed superblocks' lowest
        xt_u32 gc_src_cnt;
        xt_u8 type;
        bool named_hot;
    } cases[] = {
        {"sealed, one above the upper threshold", 0, BS_SEALED_BLOCK, 0, 0, WL_TRIGGER_HOT, true},
        {"sealed, exactly at the upper threshold", 1, BS_SEALED_BLOCK, 0, 0, WL_TRIGGER_NONE, false},
        {"open, above the average, a cold one below", 0, BS_ACTIVE_BLOCK, 1, 0, WL_TRIGGER_COLD, false},
        {"open, above the average, none below, 3 sources", 0, BS_ACTIVE_BLOCK, 2, 3, WL_TRIGGER_TOO_MANY, true},
        {"open, above the average, none below, 2 sources", 0, BS_ACTIVE_BLOCK, 2, 2, WL_TRIGGER_NONE, false},
        {"at the average, 5 sources", 2, BS_SEALED_BLOCK, 2, 5, WL_TRIGGER_TOO_MANY, true},
    };
    for (auto &c : cases) {
        bm_drive d(layout_test::type0(), 12);
        // Nine superblocks at 1000 and the candidate: the thresholds follow the average.
        set_pe(d, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000});
        const xt_u16 low[] = {1000, 700, 1000};
        d.param(3).hotCount = low[c.low_pe];
        const xt_u16 cur[] = {1200, 0, 1000};
        // Solve for the candidate's count around the resulting average.
        xt_u32 mn, mx, avg;
        d.param(2).hotCount = cur[c.cur_pe];
        rvn_blk_pe_min_max_avg(d.id, &mn, &mx, &avg);
        if (c.cur_pe == 1) {
            // Exactly at avg + 150: the average moves with the candidate's own count.
            for (xt_u16 v = 1000; v < 1400; v++) {
                d.param(2).hotCount = v;
                rvn_blk_pe_min_max_avg(d.id, &mn, &mx, &avg);
                if (v == avg + 150) break;
            }
            ASSERT_EQ(val(d.param(2).hotCount), avg + 150) << c.what;
        }
        if (c.cur_pe == 2) d.param(2).hotCount = (xt_u16)avg;
        d.param(2).status = c.cur_status;
        xt_u32 pel = 0;
        EXPECT_EQ(rvn_check_wl_trigger(d.id, 2, &pel, c.gc_src_cnt), c.type) << c.what;
        EXPECT_EQ(rvn_get_wl_trigger_type(d.id), c.type) << c.what;
        EXPECT_EQ(d.bcp->wl_block_index1 == 2, c.named_hot) << c.what;
        if (c.named_hot) {
            EXPECT_EQ(val(d.param(2).status), BS_WL_HOT_CANDIDATE) << c.what;
        }
        if (c.type == WL_TRIGGER_COLD) {
            EXPECT_EQ(pel, 3u) << c.what;
        }
    }
    // An average below the threshold gives a lower threshold of 0.
    bm_drive d(layout_test::type0(), 6);
    set_pe(d, {10, 20, 30, 40});
    xt_u32 pel = 0;
    EXPECT_EQ(rvn_check_wl_trigger(d.id, 5, &pel, 0), WL_TRIGGER_NONE);
    EXPECT_EQ(get_wl_min_threshold(d.id), 0u);
    EXPECT_EQ(get_wl_max_threshold(d.id), 25u + 150u);
}

// The cold trigger's lower line is the average less the threshold, the
// average rounded down and taken over every superblock from 2 up: a system
// band block that is rarely erased pulls it down, so a sealed user block can
// lie further below its peers' average than the threshold and still not be
// moved. Only a sealed user block strictly below the line triggers; a free one
// counts in the minimum but is not the trigger's to move.
TEST_F(WearLevelTest, ColdTriggerLowerLine)
{
    struct {
        const char *what;
        xt_u16 low_pe;
        xt_u8 low_status;
        xt_u8 type;
    } cases[] = {
        // Sum 202 + low over 12 superblocks: average 18 for each low count
        // below, line 16; the user blocks (band left out) average 21.5-21.8.
        {"sealed, 2 above the line (3.8 below its peers)", 18, BS_SEALED_BLOCK, WL_TRIGGER_NONE},
        {"sealed, on the line", 16, BS_SEALED_BLOCK, WL_TRIGGER_NONE},
        {"sealed, one below the line", 15, BS_SEALED_BLOCK, WL_TRIGGER_COLD},
        {"erased and free, one below the line", 15, BS_FREE_BLOCK_ERASED, WL_TRIGGER_NONE},
    };
    for (auto &c : cases) {
        bm_drive d(layout_test::type0(), 14);
        set_wl_default_threshold(d.id, 2);
        // 2: the block being collected, open (so not the hot trigger), above
        // the average; 3 and 4: the system band's, erased once; 5-12 worn
        // alike; 13: the least worn.
        set_pe(d, {24, 1, 1, 22, 22, 22, 22, 22, 22, 22, 22, c.low_pe});
        d.param(2).status = BS_ACTIVE_BLOCK;
        for (xt_u32 s : {3u, 4u}) {
            d.param(s).status = BS_ACTIVE_BLOCK;
            d.param(s).stream = RVN_SYS_STREAM;
        }
        d.param(13).status = c.low_status;
        xt_u32 mn, mx, avg;
        rvn_blk_pe_min_max_avg(d.id, &mn, &mx, &avg);
        ASSERT_EQ(avg, 18u) << c.what;
        xt_u32 pel = 0;
        EXPECT_EQ(rvn_check_wl_trigger(d.id, 2, &pel, 0), c.type) << c.what;
        EXPECT_EQ(get_wl_min_threshold(d.id), 16u) << c.what;
        if (c.type == WL_TRIGGER_COLD) {
            EXPECT_EQ(pel, 13u) << c.what;
        }
    }
}

TEST_F(WearLevelTest, NamingAndRelease)
{
    bm_drive d(layout_test::type0(), 12);
    set_pe(d, {50, 10, 30, 90});
    d.param(4).status = BS_DEALLOCATED_BLOCK;
    d.param(2).rsvd0 = 0x123;
    d.param(3).rsvd0 = 0x456;
    // Nothing named: releases change no status.
    rvn_disable_wl_hot(d.id, 0);
    rvn_disable_wl_cold(d.id);
    for (xt_u32 s = 2; s < 6; s++) EXPECT_NE(val(d.param(s).status), BS_WL_COLD_BLOCK);
    EXPECT_EQ(val(d.param(2).status), BS_SEALED_BLOCK);

    obtain_statis(d.bcp);
    EXPECT_EQ(d.bcp->sb_min_cold_hc, 3u);
    EXPECT_EQ(d.bcp->sb_max_hot_hc, 4u);
    rvn_set_wl_peh_block(d.id, 2);
    xt_u32 hot = 0, cold = 0;
    rvn_pick_wl_candidates(d.id, &hot, &cold);
    EXPECT_EQ(hot, 0x123u);
    EXPECT_EQ(cold, 0x456u);
    EXPECT_EQ(val(d.param(3).status), BS_WL_COLD_BLOCK);
    EXPECT_EQ(val(d.bm().wl_cold_backup), 3u);
    EXPECT_EQ(val(d.bm().wl_hot_backup), 2u);
    rvn_disable_wl_hot(d.id, 1);
    rvn_disable_wl_cold(d.id);
    EXPECT_EQ(val(d.param(2).status), BS_DEALLOCATED_BLOCK);
    EXPECT_EQ(val(d.param(3).status), BS_SEALED_BLOCK);
    EXPECT_EQ(val(d.bm().wl_hot_backup), 0u);
    EXPECT_EQ(val(d.bm().wl_cold_backup), 0u);
    EXPECT_EQ(rvn_xlate_blk2rvnmemid(d.id, 2), 0x123u);
    d.param(2).rsvd0 = 0xFFFFFF;
    EXPECT_EQ(rvn_xlate_blk2rvnmemid(d.id, 2), 0xFFFFFFFFu);
    EXPECT_EQ(rvn_xlate_blk2rvnmemid(d.id, 5000), 0xFFFFFFFFu);
}

TEST_F(WearLevelTest, SortDeallocatedByEraseCount)
{
    struct {
        const char *what;
        std::initializer_list<xt_u16> pe;  // superblocks 2.., all deallocated
        xt_u8 wl_type;
        std::vector<xt_u32> order;
    } cases[] = {
        {"hot side: highest first, above the upper threshold", {500, 900, 700, 800}, 1, {3, 5, 4}},
        {"cold side: lowest first, below the lower threshold", {100, 500, 20, 300}, 0, {4, 2}},
        {"nothing beyond the thresholds", {300, 400}, 1, {}},
    };
    for (auto &c : cases) {
        bm_drive d(layout_test::type0(), 8);
        set_pe(d, c.pe);
        for (xt_u32 s = 2; s < 2 + c.pe.size(); s++) d.param(s).status = BS_DEALLOCATED_BLOCK;
        set_wl_max_threshold(d.id, 600);
        set_wl_min_threshold(d.id, 200);
        std::vector<xt_u32> out(8, 0);
        xt_u32 len = 0;
        ASSERT_EQ(rvn_sort_blk_by_pe_count(d.id, out.data(), &len, c.wl_type), NO_ERROR) << c.what;
        // The length counts one more than the superblocks listed.
        EXPECT_EQ(len, c.order.empty() ? 0u : (xt_u32)c.order.size() + 1) << c.what;
        for (size_t i = 0; i < c.order.size(); i++) EXPECT_EQ(out[i], c.order[i]) << c.what << " " << i;
    }
    bm_drive d(layout_test::type0(), 8);
    xt_u32 len = 0;
    EXPECT_EQ(rvn_sort_blk_by_pe_count(d.id, nullptr, &len, 0), ERROR_INVALID_PARAM);
}

TEST_F(WearLevelTest, SettingsAndQueues)
{
    bm_drive d(layout_test::type0(), 12);
    EXPECT_EQ(d.bcp->wl_target_endurance, 5975u);
    EXPECT_EQ(d.bcp->wl_default_threshold, 150u);
    EXPECT_EQ(d.bcp->stop_wl, 1u);
    stop_wl(d.id);
    EXPECT_EQ(d.bcp->stop_wl, 0u);
    trigger_wl_early(d.id, 1);
    EXPECT_EQ(is_wl_trigger_early(d.id), 1);
    rvn_set_wl_target_padding(d.id, 1);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->is_wl_target_padding), 1);
    rvn_set_wl_status(d.id, 9);
    EXPECT_EQ(rvn_get_wl_status(d.id), 0);
    EXPECT_EQ(wl_free_fifo_is_empty(d.id), 1);
    push_erase_sblock(d.bcp, WL_FIFO, 7);
    EXPECT_EQ(wl_free_fifo_is_empty(d.id), 0);
    EXPECT_EQ(wl_peek_free_fifo(d.id), 7u);
    d.bm().wl_peh_switched = 1;
    EXPECT_EQ(rvn_wl_is_switched(d.id), 1u);
    rvn_clear_wl_switched_flag(d.id);
    EXPECT_EQ(rvn_wl_is_switched(d.id), 0u);
    // A drive that does not exist answers neutral values.
    EXPECT_EQ(rvn_get_wl_status(30), 0);
    EXPECT_EQ(rvn_wl_fifo_size(30), 0u);
}
