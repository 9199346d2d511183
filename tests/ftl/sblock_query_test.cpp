// Superblock queries and settings of the block manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mode_fixture.h"
#include "sblock_query.h"

using namespace layout_test;

namespace {

using SblockQuery = ModeDrive<PL_DBG_0>;

// Values go in through the fixture's tables or the setters and are read back through the
// per-device queries. Each bounds check uses the first index past the end: there the status query
// answers 0, while the setters return ERROR_INVALID_PARAM.
TEST_F(SblockQuery, FactsOfOneSuperblock)
{
    // Only the superblock and channel fields are set, so with the other address bits 0 the block
    // entity equals the channel number, 3.
    const xt_u64 pba = (5ull << d.cf.sw_off_blk) | (3ull << d.cf.sw_off_ch);
    EXPECT_EQ(get_super_block_of_pba(dev, pba), 5u);
    EXPECT_EQ(get_block_entity_of_pba(dev, pba), 3u);
    d.param(5).status = BS_SEALED_BLOCK;
    EXPECT_EQ(get_status_of_block(dev, 5), BS_SEALED_BLOCK);
    EXPECT_EQ(get_status_of_block(dev, d.cf.num_blk), 0) << "beyond the table";

    bm().totalHotCount = 10;
    EXPECT_EQ(set_erase_count_of_block(dev, 5, 70000), NO_ERROR);
    // 70000 - 65536 = 4464.
    EXPECT_EQ(get_erase_count_of_block(dev, 5), 4464);  // 16 bits kept
    EXPECT_EQ(rvn_get_block_hotcnt(dev, 5), 4464);
    // The drive-wide total takes the full 70000 on top of the 10 set above, not the 4464 that the
    // table row keeps.
    EXPECT_EQ(bm().totalHotCount, 70010u);
    EXPECT_EQ(set_erase_count_of_block(dev, d.cf.num_blk, 1), ERROR_INVALID_PARAM);

    EXPECT_EQ(set_read_count_of_block(dev, 2, 5, 1234), NO_ERROR);
    EXPECT_EQ(get_read_count_of_block(dev, 2, 5), 1234u);
    EXPECT_EQ(set_read_count_of_block(dev, d.b()->geo.num_blk_entrity, 5, 1), ERROR_INVALID_PARAM);

    // No stream holds the superblock: only the table changes.
    tpx_set_blk_size(dev, 5, 777);
    EXPECT_EQ(tpx_get_blk_size(dev, 5), 777u);
    EXPECT_NE(log().find("can't get act blk frm sb 5"), std::string::npos);

    // DT_COUNT is the answer for a status without a data type, here a data-loss superblock and the
    // value 23.
    struct {
        xt_u32 status, type;
    } types[] = {{BS_FREE_BLOCK, DT_EMPTY},     {BS_ACTIVE_BLOCK, DT_USER},  {BS_DEALLOCATED_BLOCK, DT_GARBAGE},
                 {BS_SYSTEM_BLOCK, DT_SYSTEM},  {BS_GROWN_DEFECT, DT_BB},    {BS_DATA_LOSS_BLOCK, DT_COUNT},
                 {BS_PF_SEALED_USER_BLOCK_TEMP, DT_USER}, {23, DT_COUNT}};
    for (auto t : types) EXPECT_EQ(block_status2_data_type(t.status), t.type) << t.status;
}

TEST_F(SblockQuery, ReadDisturbThresholdAndCapacity)
{
    d.ccp->read_disturb_lower_bound = 2500000;
    d.ccp->read_disturb_higher_bound = 3000000;
    const xt_u32 nb = d.ccp->cf.num_blk;
    d.ccp->cf.num_blk = 2000;  // only the division reads it
    EXPECT_EQ(get_read_disturb_threshold_of_block(dev, 0), 2500000u);
    // The threshold rises linearly from the lower to the higher bound with the superblock number:
    // 2500000 + 500000 * 999 / 2000 = 2749750.
    EXPECT_EQ(get_read_disturb_threshold_of_block(dev, 999), 2749750u);
    d.ccp->cf.num_blk = nb;
    EXPECT_EQ(capacity_gbytes(268435456), 1098u);  // 1 TiB in 4 KiB units
    d.b()->card_capacity = 268435456;
    log();
    print_capacity(d.b());
    // The log prints the unit count in hex: 268435456 is 0x10000000.
    EXPECT_NE(log().find("total cpcty is 1098 GBytes, 4k unit 10000000"), std::string::npos);
}

TEST_F(SblockQuery, FreeAndRetiredCounts)
{
    const xt_u8 statuses[] = {BS_FREE_BLOCK, BS_FREE_BLOCK_ERASED, BS_DEALLOCATED_BLOCK, BS_RECYCLED_BLOCK,
                              BS_SLOW_RECYCLE_BLOCK, BS_GROWN_DEFECT, BS_GROWN_DEFECT, BS_SEALED_BLOCK};
    // Start from a status that counts as neither free nor retired, so only the rows set below can
    // contribute.
    for (xt_u32 s = 0; s < d.cf.num_blk; s++) d.param(s).status = BS_ACTIVE_BLOCK;
    d.param(0).status = d.param(1).status = BS_FREE_BLOCK;  // system rows are not counted
    for (xt_u32 i = 0; i < sizeof statuses; i++) d.param(2 + i).status = statuses[i];
    total_retired_blk(d.b());
    // The first five entries of the list count as free, the two grown defects as retired, and the
    // sealed one as neither.
    EXPECT_EQ(d.b()->total_free_blk, 5);
    EXPECT_EQ(d.b()->total_retired_blk, 2);
    EXPECT_EQ(blk_ftl_total_retired_blk(dev), 2);
    EXPECT_NE(log().find("total_retired_blk: total_free_blk 5, total_retired_blk 2"), std::string::npos);
}

TEST_F(SblockQuery, EraseRetentionTriggerRestoresThePowerOnCounter)
{
    bm().power_on_hours = 1000;
    rvn_trigger_fast_er(dev, 1);
    EXPECT_EQ(bm().power_on_hours, 1000u + 7415771u);
    rvn_trigger_fast_er(dev, 0);
    // Switching off takes the same delta away again, so the hours from before the trigger survive.
    EXPECT_EQ(bm().power_on_hours, 1000u);
    EXPECT_EQ(qlm_atomic_read(&pfp.checkpoint_cnt), 2);
    const std::string out = log();
    EXPECT_NE(out.find("rvn_trigger_fast_er: current poh 0, delta 7415771"), std::string::npos);
    EXPECT_NE(out.find("disable fast er"), std::string::npos);
    xt_u32 w[4] = {1, 1, 1, 1};
    bm().lifeCountInfo = {5, 6};
    bm().lifeCountInfo0n1Max = {7, 8};
    EXPECT_EQ(vu_get_life_cnt_info(dev, 0, &w[0], &w[1], &w[2], &w[3]), NO_ERROR);
    // Each output gets its own decimal place, so the sum is 8765 only if all four values arrive in
    // the right order; two swapped outputs would change it.
    EXPECT_EQ(w[0] + w[1] * 10 + w[2] * 100 + w[3] * 1000, 5u + 60 + 700 + 8000);
}

}  // namespace
