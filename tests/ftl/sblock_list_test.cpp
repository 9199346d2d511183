// Superblock listing for the block FTL's rebuild, free count, remaining
// capacity and the statistics entry point.
#include <gtest/gtest.h>

#include "blockmgr_fixture.h"
#include "fake_driver_services.h"
#include "sblock_list.h"

using namespace blockmgr_test;

namespace {

// Console output is captured for the length of each test, so a test can search the text an FTL
// assert prints.
struct SblockListTest : ::testing::Test {
    void SetUp() override { qlm_os_console_capture(true); }
    void TearDown() override { qlm_os_console_capture(false); }
};

// Binds the superblock to stream 0 through create_skip_maps before filling in the sealed state.
// The sizes cp and ucp are in 4K units, and last is the address of the last valid unit, where 0
// means none.
void sealed(bm_drive &d, xt_u16 blk, xt_u32 cp, xt_u32 ucp, xt_u64 last)
{
    create_skip_maps(d.bcp, blk, 0);
    d.param(blk).status = BS_SEALED_BLOCK;
    d.param(blk).total_cp_sz = cp;
    d.param(blk).total_ucp_sz = ucp;
    d.param(blk).lst_val_PBA = last;
}

} // namespace

TEST_F(SblockListTest, RowsOfSuperblocksWithData)
{
    bm_drive d(layout_test::type0(), 20);
    std::vector<rvn_blk_tb> rows(20);
    // Starts at a nonzero value so that the 0 checked below must have been written by the call.
    xt_u32 len = 99;
    // Superblocks 0 and 1 are system superblocks and never listed.
    rvn_get_mid_list(d.id, rows.data(), &len);
    EXPECT_EQ(len, 0u);

    sealed(d, 3, 10, 20, 0x1234);
    sealed(d, 4, 10, 20, 0);  // no last address: dropped
    d.pfp()->seq_id[3] = 77;
    d.param(3).early_blk_switch_flag = 1;
    const xt_u16 s = open_slot(d, 6, 1);
    d.slot(s).ucp_cpl_sz = 5;
    // cp_cpl_sz is in bytes while ucp_cpl_sz is in units: 2 units' worth of bytes plus 5 units
    // make the 7 taken off avail_space below.
    d.slot(s).cp_cpl_sz = 2 * RVN_UNIT_BYTES;
    d.slot(s).lst_val_PBA = 0x5678;
    // Superblock 6 carries the same error flag as 3 but is open, so its row shows prog_err while
    // the pending count stays at 1.
    d.param(6).early_blk_switch_flag = 1;
    create_skip_maps(d.bcp, 8, 1);
    d.param(8).status = BS_PF_SEALED_USER_BLOCK;
    d.param(8).is_mlog_stream = 1;
    d.param(8).lst_val_PBA = 0x9999;
    d.param(8).total_cp_sz = 3;
    d.param(8).ml_PBA = 0x4444;
    rvn_get_mid_list(d.id, rows.data(), &len);
    ASSERT_EQ(len, 3u);

    EXPECT_EQ(rows[0].sblock, 3u);
    EXPECT_EQ(rows[0].mid, 3u);
    EXPECT_EQ(rows[0].status, RVN_BLK_TB_SEALED);
    EXPECT_EQ(rows[0].avail_space, val(d.param(3).total_aval_len) - 30);
    EXPECT_EQ(rows[0].last_4k_pba, 0x1234u);
    // A sealed superblock takes its sequence number from the seq_id table, an open one from its
    // slot.
    EXPECT_EQ(rows[0].seq_id, 77u);
    EXPECT_EQ(rows[0].prog_err, 1);

    EXPECT_EQ(rows[1].sblock, 6u);
    EXPECT_EQ(rows[1].status, RVN_BLK_TB_OPEN);
    EXPECT_EQ(rows[1].stream, 1);
    EXPECT_EQ(rows[1].avail_space, val(d.param(6).total_aval_len) - 7);
    EXPECT_EQ(rows[1].last_4k_pba, 0x5678u);
    EXPECT_EQ(rows[1].prog_err, 1);
    EXPECT_EQ(rows[1].seq_id, d.slot(s).seq_id);

    EXPECT_EQ(rows[2].sblock, 8u);
    EXPECT_EQ(rows[2].status, RVN_BLK_TB_PF_MLOG);
    // An mlog superblock has no ordinary space to report: avail_space is all ones and the room
    // left goes in ml_avail_size, here the total less 3 committed units.
    EXPECT_EQ(rows[2].avail_space, 0xFFFFFFFFu);
    EXPECT_EQ(rows[2].ml_avail_size, val(d.param(8).total_aval_len) - 3u);
    EXPECT_EQ(rows[2].ml_PBA, 0x4444u);
    // Only the sealed superblock with a program error counts as pending.
    EXPECT_EQ(qlm_atomic_read(&d.bcp->pending_prg_err_blk_cnt), 1);
    EXPECT_FALSE(d.frozen());
}

TEST_F(SblockListTest, SystemStreamOpenSuperblock)
{
    bm_drive d(layout_test::type0(), 20);
    std::vector<rvn_blk_tb> rows(20);
    xt_u32 len = 0;
    const xt_u16 s = open_slot(d, 5, RVN_SYS_STREAM);
    d.slot(s).sys_band_b2n_padding_num = 3;
    // Nothing completed yet: no last address, not listed.
    rvn_get_mid_list(d.id, rows.data(), &len);
    EXPECT_EQ(len, 0u);
    d.slot(s).ucp_cpl_sz = 4;
    rvn_get_mid_list(d.id, rows.data(), &len);
    ASSERT_EQ(len, 1u);
    EXPECT_EQ(rows[0].num_padded_4K, 3u);
    EXPECT_EQ(rows[0].avail_space, val(d.param(5).total_aval_len) - 4);
    // The test gives this slot no last address, so the expected one follows from the completed
    // length: 4 units occupy offsets 0 to 3, and the last is 3 good units past the first valid
    // one.
    EXPECT_EQ(rows[0].last_4k_pba, pba_shift(d.bcp, get_first_valid_pba_sblock(d.bcp, 5), 3));
    // After an orderly shutdown the saved tail of the system band stands.
    d.ccp->is_gsd = 1;
    // The slot still has 4 completed units, so getting 0xABC back shows that the saved tail
    // replaces the computed address.
    d.bm().sys_band_tail_pba = 0xABC;
    rvn_get_mid_list(d.id, rows.data(), &len);
    EXPECT_EQ(rows[0].last_4k_pba, 0xABCu);
}

TEST_F(SblockListTest, TwoOpenSuperblocksOfOneUserStreamAssert)
{
    bm_drive d(layout_test::type0(), 20);
    std::vector<rvn_blk_tb> rows(20);
    xt_u32 len = 0;
    for (xt_u16 b : {5, 6}) {
        const xt_u16 s = open_slot(d, b, 0);
        // Nonzero addresses (0x105 and 0x106) keep both superblocks from being dropped as having
        // no last address.
        d.slot(s).lst_val_PBA = 0x100 + b;
    }
    rvn_get_mid_list(d.id, rows.data(), &len);
    EXPECT_TRUE(d.frozen());
    EXPECT_TRUE(contains(qlm_os_console_take(), "Stream 0 find two open blocks"));
}

TEST_F(SblockListTest, FreeCount)
{
    struct {
        std::vector<xt_u8> statuses;  // of superblocks 2..
        bool asserts;
    } cases[] = {
        {{BS_FREE_BLOCK, BS_DEALLOCATED_BLOCK, BS_RECYCLED_BLOCK, BS_SEALED_BLOCK}, false},
        {{BS_FREE_BLOCK_ERASED, BS_SLOW_RECYCLE_BLOCK, BS_SEALED_BLOCK, BS_ACTIVE_BLOCK}, true},
    };
    for (auto &c : cases) {
        // The drive has just the two system superblocks plus one per status, so no superblock
        // outside the case can change the count.
        bm_drive d(layout_test::type0(), 2 + (xt_u32)c.statuses.size());
        for (size_t i = 0; i < c.statuses.size(); i++) d.param(2 + i).status = c.statuses[i];
        map_mgr mm{d.ccp};
        get_free_sblock_num(&mm);
        EXPECT_EQ(d.bcp->total_free_data_blk, c.asserts ? 2u : 3u);
        EXPECT_EQ(d.frozen(), c.asserts);
    }
}

TEST_F(SblockListTest, RemainingCapacity)
{
    bm_drive d(layout_test::type0(), 20);
    sealed(d, 3, 100, 300, 1);
    d.param(3).stream = 0;
    mentry e{};
    // The superblock number sits above sw_off_blk, so this is the lowest address of superblock 3.
    e.pba = (xt_u64)3 << d.ccp->cf.sw_off_blk;
    EXPECT_EQ(sblock_remaining_cap(d.id, e), val(d.param(3).total_aval_len) - 400);
    // An open slot's committed sizes take precedence.
    const xt_u16 s = open_slot(d, 4, 0);
    d.slot(s).ucp_cpl_sz = 10;
    // s_cp_sz counts units, unlike the byte count in cp_cpl_sz, so 10 + 5 gives the 15 used.
    d.slot(s).s_cp_sz = 5;
    e.pba = (xt_u64)4 << d.ccp->cf.sw_off_blk;
    EXPECT_EQ(sblock_remaining_cap(d.id, e), val(d.param(4).total_aval_len) - 15);
    // A superblock never bound to a stream is an FTL assert.
    e.pba = (xt_u64)9 << d.ccp->cf.sw_off_blk;
    sblock_remaining_cap(d.id, e);
    EXPECT_TRUE(d.frozen());
}

TEST_F(SblockListTest, StatsAndHelpers)
{
    bm_drive d(layout_test::type0(), 20);
    // Filled with 7s so that the zeros below prove each field was cleared.
    rvn_stats st{7, 7, 7, 7};
    EXPECT_EQ(rvn_get_stats(d.id, 3, &st), NO_ERROR);
    EXPECT_EQ(st.length, 0u);
    EXPECT_EQ(st.available_length, 0u);
    EXPECT_EQ(st.streamID, 0);
    EXPECT_EQ(st.seal_flag, 0);
    qlm_atomic_set(&d.sch()->device_ready, CSP_NOT_READY);
    EXPECT_EQ(rvn_get_stats(d.id, 3, &st), ERROR_DEVICE_NOT_READY);
    qlm_atomic_set(&d.sch()->device_ready, CSP_FAILURE);
    EXPECT_EQ(rvn_get_stats(d.id, 3, &st), ERROR_ASSERT);
    // The hex digits F, 0, F and 1 hold 4 + 0 + 4 + 1 = 9 set bits.
    EXPECT_EQ(bit_count(0xF0F1), 9u);
    map_mgr mm{d.ccp};
    const xt_u32 ch = d.ccp->cf.sw_off_ch;
    EXPECT_EQ(parity_pba_check(&mm, 0), 1u);
    // Die 31 is the parity position of a 32-die group and gives 3, while die 3 gives 2.
    EXPECT_EQ(parity_pba_check(&mm, 0x1FULL << ch), 3u);
    EXPECT_EQ(parity_pba_check(&mm, 0x3ULL << ch), 2u);
    EXPECT_EQ(end_of_group(&mm, 0), 1u);
    EXPECT_EQ(end_of_group(&mm, (15ULL << ch) | 1), 1u);
    // The same unit on die 15 gives 1, so here the die decides the result.
    EXPECT_EQ(end_of_group(&mm, (3ULL << ch) | 1), 0u);
}
