// Grown bad planes and the hash block table: recording and looking up bad
// planes, marking grown planes and folding them, the retirement checks of the
// free system and the vendor queries.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "first_format.h"
#include "ftl_fixture.h"
#include "grown_bad.h"
#include "layout_fixture.h"
#include "pf_protection.h"

namespace {

constexpr xt_u8 DEV = 11;

class GrownBad : public ::testing::Test {
protected:
    void SetUp() override { make(layout_test::type0()); }
    void TearDown() override
    {
        free_bare_controller(DEV);
        qlm_os_console_capture(false);
    }
    void make(const qlm_board_nand_type &cf)
    {
        if (g_rvn_ctrl[DEV]) free_bare_controller(DEV);
        qlm_os_console_capture(true);
        drv = std::make_unique<layout_test::drive>(cf);
        ccp = bare_controller(DEV);
        ccp->cf = cf;
        ccp->blk_ctrl = drv->b();
        ccp->pfp_mgr = &pfp;
        drv->b()->ccp = ccp;
        hash_blk_init_empty(drv->b());
    }
    block_ctrl *b() { return drv->b(); }
    BLOCK_MANAGER &bm() { return b()->block_manager; }
    xt_u64 pba(xt_u32 s, xt_u32 die, xt_u32 plane = 0)
    {
        return ((xt_u64)s << drv->cf.sw_off_blk) + ((xt_u64)die << drv->cf.sw_off_gr) + ((xt_u64)plane << drv->cf.hw_off_pl);
    }

    std::unique_ptr<layout_test::drive> drv;
    rvn_controller *ccp = nullptr;
    pf_protection_mgr pfp{};
};

TEST_F(GrownBad, HashTableKeepsTheFirstRecordOfAPlane)
{
    const xt_u32 key = hash_blk_key(b(), pba(7, 12), 2);
    hash_blk_store(b(), key, ST_PPV_BAD - ST_FMB_BAD, 10, 33, 0);
    hash_blk_store(b(), key, ST_RPV_BAD - ST_FMB_BAD, 99, 44, 1);
    const HASH_BLK_ENTRY *e = hash_blk_retrieve(b(), key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->blk_status, ST_PPV_BAD - ST_FMB_BAD);
    EXPECT_EQ(e->poh, 10);
    EXPECT_EQ(e->pec, 33);
    EXPECT_EQ(e->inject_flag, 0);
    EXPECT_EQ(obtain_bad_blk_num(b(), ST_PPV_BAD), 1u);
    EXPECT_EQ(hash_blk_retrieve(b(), hash_blk_key(b(), pba(7, 12), 3)), nullptr);

    // Keys that share a home slot: the second goes to the next free slot and
    // both are found. The home slot is bits 4-19 of key x 0xFFFF3 + 0x3FD.
    auto home = [](xt_u32 k) { return (xt_u32)((((xt_u64)k * 0xFFFF3ULL + 0x3FD) >> 4) & 0xFFFF); };
    xt_u32 k2 = key + 1;
    while (home(k2) != home(key)) k2++;
    hash_blk_store(b(), k2, 0, 5, 0, 0);
    ASSERT_NE(hash_blk_retrieve(b(), k2), nullptr);
    EXPECT_EQ(hash_blk_retrieve(b(), k2)->poh, 5);
    EXPECT_EQ(hash_blk_retrieve(b(), key)->poh, 10);
}

// The reason recorded for each kind of failure, the program/erase count and
// the power-on hours.
TEST_F(GrownBad, QualStatusByOperation)
{
    struct {
        xt_u8 op;
        xt_u32 status;
        xt_u16 pec;
    } cases[] = {{0x02, ST_RPV_BAD, 0x34}, {0x01, ST_PPV_BAD, 0x34}, {0xF5, ST_PPV_BAD, 0x34},
                 {0xF0, ST_EPV_BAD, 0x34}, {0xFF, ST_FMB_BAD, 0}};
    bm().blockTable[3].hotCount = 0x1234;
    bm().power_on_hours = 3600 * 7 + 5;
    xt_u32 die = 0;
    for (auto &c : cases) {
        die++;
        qual_set_gbb_status(b(), pba(3, die), c.op, 0x5, 0);
        for (xt_u32 pl : {0u, 2u}) {
            const HASH_BLK_ENTRY *e = hash_blk_retrieve(b(), hash_blk_key(b(), pba(3, die), pl));
            ASSERT_NE(e, nullptr) << (int)c.op;
            EXPECT_EQ(e->blk_status + ST_FMB_BAD, c.status);
            EXPECT_EQ(e->pec, c.pec);
            EXPECT_EQ(e->poh, 7);
        }
        EXPECT_EQ(hash_blk_retrieve(b(), hash_blk_key(b(), pba(3, die), 1)), nullptr);
    }
    reset_hash_blk(b());
    EXPECT_EQ(obtain_bad_blk_num(b(), ST_FMB_BAD), 10u);
}

// A grown bad plane is recorded once; only a new plane after the boot load
// requests a checkpoint; folding adds the new planes to the count.
TEST_F(GrownBad, MarkAndFoldGrownPlanes)
{
    struct {
        const char *name;
        xt_u8 bad, gbb, map;
        xt_u32 boot_state;
        xt_u8 want_gbb;
        int want_cp;
    } cases[] = {
        {"new plane after boot", 0x1, 0x0, 0x6, 77, 0x6, 1},
        {"new plane during boot", 0x0, 0x0, 0x2, 15, 0x2, 0},
        {"already factory bad", 0x2, 0x0, 0x2, 77, 0x0, 0},
        {"already grown", 0x0, 0x4, 0x4, 77, 0x4, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PHYBLOCK &pb = drv->die(9, 20);
        pb.byte = (xt_u8)(c.bad | (c.gbb << 4));
        qlm_atomic_set(&pfp.checkpoint_cnt, 0);
        pfp.bt_page_load_state = c.boot_state;
        set_gbb_bitmap(b(), pba(9, 20, 1), c.map, 1);
        EXPECT_EQ(pb.gbb_bitmap, c.want_gbb);
        EXPECT_EQ(pb.bad_bitmap, c.bad);
        EXPECT_EQ(qlm_atomic_read(&pfp.checkpoint_cnt), c.want_cp);
    }

    PHYBLOCK &pb = drv->die(10, 3);
    pb.byte = 0x21;
    bm().total_badpl = 5;
    update_Badmap(b(), pba(10, 3), 0x3);
    EXPECT_EQ(pb.bad_bitmap, 0x3);
    EXPECT_EQ(pb.gbb_bitmap, 0x2);
    EXPECT_EQ((xt_u64)bm().total_badpl, 6u);
    update_Badmap(b(), pba(10, 3), 0x1);
    EXPECT_EQ((xt_u64)bm().total_badpl, 6u);
    // Out of the geometry: nothing changes, nothing crashes.
    update_Badmap(b(), pba(64, 0), 0x1);
    set_gbb_bitmap(b(), pba(64, 0), 0x1, 0);
}

// T = planes x physical dies x 20 / 100 = 51 on this card.
TEST_F(GrownBad, RetirementThreshold)
{
    const xt_u32 t = retired_bb_threshold(b());
    ASSERT_EQ(t, 51u);
    EXPECT_EQ(get_retired_bb_threshold_of_sblock(DEV), t);
    for (xt_u32 n : {t, t + 1}) {
        for (xt_u32 d = 0; d < 64; d++) drv->die(4, d).byte = 0;
        for (xt_u32 i = 0; i < n; i++) drv->die(4, i / 4).bad_bitmap |= (xt_u8)(1u << (i % 4));
        EXPECT_EQ(skip_remap_check(b(), 4), n > t ? 1 : 0) << n;
    }
}

// Parity die 31 of group 0 (and 63 of group 1) with bad planes moves to the
// nearest good die below it; a group without a good die retires the
// superblock; a second call first swaps the earlier exchange back.
TEST_F(GrownBad, ParityStripeSwap)
{
    const xt_u32 s = 6;
    drv->die(s, 31).byte = 0x21;  // bad plane 0, grown plane 1
    drv->die(s, 30).bad_bitmap = 0x4;
    EXPECT_EQ(skip_switch_bad_paritystripe(b(), s), 0);
    EXPECT_EQ((xt_u64)bm().remapParityList[0][s], 29);
    EXPECT_EQ(drv->die(s, 29).bad_bitmap, 0x1);
    EXPECT_EQ(drv->die(s, 31).bad_bitmap, 0x0);
    EXPECT_EQ(drv->die(s, 31).gbb_bitmap, 0x2);  // the grown nibble stays with its die
    EXPECT_EQ((xt_u64)bm().remapParityList[1][s], 0xFFFF);

    // The parity die goes bad again: the earlier swap is undone first, then
    // the search finds die 28.
    drv->die(s, 31).bad_bitmap = 0x8;
    EXPECT_EQ(skip_switch_bad_paritystripe(b(), s), 0);
    EXPECT_EQ((xt_u64)bm().remapParityList[0][s], 28);
    EXPECT_EQ(drv->die(s, 28).bad_bitmap, 0x1);
    EXPECT_EQ(drv->die(s, 29).bad_bitmap, 0x8);

    for (xt_u32 d = 32; d < 64; d++) drv->die(s, d).bad_bitmap = 0x2;
    EXPECT_EQ(skip_switch_bad_paritystripe(b(), s), 1);
}

TEST_F(GrownBad, VendorMarkAndQuery)
{
    struct {
        const char *name;
        xt_u64 pba;
        xt_u32 type;
        qlmError want_status;
        xt_u8 want_is_bb;
    } cases[] = {
        {"grown", pba(12, 5, 1), 1, NO_ERROR, 2},
        {"factory", pba(12, 6, 3), 0, NO_ERROR, 1},
        {"type 2", pba(12, 7, 0), 2, ERROR_INVALID_PARAM, 0},
        {"superblock out of range", pba(64, 0, 0), 0, ERROR_UNKNOWN, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        qlmError st = NO_ERROR;
        EXPECT_EQ(vu_mark_bb(DEV, c.pba, c.type, &st), c.pba);
        EXPECT_EQ(st, c.want_status);
        st = NO_ERROR;
        EXPECT_EQ(check_pba_is_bb(DEV, c.pba, &st), c.want_is_bb);
    }
    EXPECT_EQ((xt_u64)bm().total_badpl, 1u);
    qlmError st = NO_ERROR;
    vu_mark_bb(DEV, pba(12, 6, 3), 0, &st);
    EXPECT_EQ((xt_u64)bm().total_badpl, 1u);  // already bad: not counted twice

    bm().blockTable[2].status = BS_FREE_BLOCK_ERASED;
    bm().blockTable[0].status = BS_SYSTEM_BLOCK;
    bm().blockTable[3].status = BS_DATA_LOSS_BLOCK;
    EXPECT_EQ(get_data_type_of_user_data(DEV, pba(2, 1), &st), DT_EMPTY);
    EXPECT_EQ(get_data_type_of_user_data(DEV, pba(0, 1), &st), DT_SYSTEM);
    EXPECT_EQ(get_data_type_of_user_data(DEV, pba(3, 1), &st), DT_COUNT);
    EXPECT_EQ(get_data_type_of_user_data(DEV, pba(12, 5, 1), &st), DT_GBB);
}

// The caller's table holds 511 plane PBAs; a superblock with more bad planes
// (every plane of a 128-die type 5 card) fills it and stops.
TEST_F(GrownBad, SuperblockListingStaysInTheTable)
{
    make(layout_test::type5());
    const xt_u32 s = 3;
    for (xt_u32 d = 0; d < b()->geo.num_blk_entrity; d++) drv->die(s, d).bad_bitmap = 0xF;
    std::vector<xt_u64> table(512 + 8, 0xFFFFFFFFFFFFFFFFull);
    get_bad_block_of_sblock(DEV, (xt_u64)s << drv->cf.sw_off_blk, table.data());
    EXPECT_EQ(table[0], GBB_SBLOCK_TABLE_MAX);
    EXPECT_EQ(table[512], 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(table[1], (xt_u64)s << drv->cf.sw_off_blk);
}

TEST_F(GrownBad, InjectedPlanesAreCleared)
{
    bm().numOfSuperBlock = 64;
    for (xt_u32 d = 0; d < 64; d++) bm().rsvDonor_tail[d] = 255;
    drv->die(8, 2).bad_bitmap = 0x3;
    drv->die(8, 4).gbb_bitmap = 0x4;
    qual_set_gbb_status(b(), pba(8, 2), 0x02, 0x1, 1);  // injected
    qual_set_gbb_status(b(), pba(8, 2), 0x02, 0x2, 0);  // real
    qual_set_gbb_status(b(), pba(8, 4), 0x01, 0x4, 1);  // injected grown
    bm().total_badpl = 2;
    clear_injected_bb(b());
    EXPECT_EQ(drv->die(8, 2).bad_bitmap, 0x2);
    EXPECT_EQ(drv->die(8, 4).gbb_bitmap, 0x0);
    EXPECT_EQ(hash_blk_retrieve(b(), hash_blk_key(b(), pba(8, 2), 0)), nullptr);
    EXPECT_NE(hash_blk_retrieve(b(), hash_blk_key(b(), pba(8, 2), 1)), nullptr);
    EXPECT_EQ((xt_u64)bm().total_badpl, 1u);

    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);

    // mark_bb: a recorded key is applied as a NOR entry; an unknown one is refused.
    EXPECT_EQ(mark_bb(DEV, 0x12345), ERROR_UNKNOWN);
}

// A superblock's block of one die is replaced by the die's donors in turn;
// without a donor the assert runs.
TEST_F(GrownBad, DonorReplacement)
{
    const xt_u32 d = 9;
    bm().rsvDonor_tail[d] = 253;
    bm().rsvBlockList[d][254].blockID = 40;
    bm().rsvBlockList[d][255].blockID = 41;
    EXPECT_EQ(add_gbb(b(), pba(7, d)), (40ull << 16) + (d << 4));
    EXPECT_EQ((xt_u64)bm().remapBlockList[0][7], 40u);
    EXPECT_EQ((xt_u64)bm().rsvBlockList[d][0].blockID, 7u);
    EXPECT_EQ((xt_u64)bm().rsvBlockList[d][0].status, (xt_u64)RB_GROWN_DEFECT);
    EXPECT_EQ(add_gbb(b(), pba(7, d)), (41ull << 16) + (d << 4));
    EXPECT_EQ((xt_u64)bm().rsvBad_tail[d], 2u);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
    EXPECT_EQ(add_gbb(b(), pba(7, d)), (xt_u64)ERROR_ASSERT);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
}

} // namespace
