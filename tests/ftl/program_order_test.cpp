// Program order: write-unit numbering, the next write unit and the PBA order.
#include <gtest/gtest.h>

#include "b2n_manager.h"
#include "layout_fixture.h"
#include "running_drive.h"
#include "sblock_layout.h"

using namespace layout_test;

namespace {

xt_u64 at(const qlm_board_nand_type &cf, xt_u32 s, xt_u32 page, xt_u32 pos, xt_u32 unit = 0)
{
    return ((xt_u64)s << cf.sw_off_blk) | ((xt_u64)page << cf.sw_off_pg) | ((xt_u64)pos << cf.sw_off_ch) | unit;
}

} // namespace

TEST(ProgramOrderTest, PairsOrderByFrontPageThenDie)
{
    drive d(type2());
    d.bind(4);
    const qlm_board_nand_type &cf = d.cf;
    struct {
        xt_u64 a, b;
        xt_8 order;
    } cases[] = {
        {at(cf, 4, 61, 0, 3), at(cf, 4, 60, 1, 0), -1}, // second page of die 0 before die 1
        {at(cf, 4, 61, 0, 0), at(cf, 4, 60, 0, 15), 1},  // after every unit of page 60 on die 0
        {at(cf, 4, 60, 0, 5), at(cf, 4, 60, 0, 5), 0},
        {at(cf, 4, 62, 0, 0), at(cf, 4, 61, 30, 15), 1}, // next unit after the whole pair
        {at(cf, 3, 65, 0, 0), at(cf, 4, 0, 0, 0), -1},   // superblock first
    };
    for (auto &c : cases) {
        EXPECT_EQ(blk_compare_pba(d.b(), c.a, c.b), c.order) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(blk_compare_pba(d.b(), c.b, c.a), -c.order);
    }
    // Without the superblock fields two PBAs of different superblocks are equal.
    EXPECT_EQ(blk_compare_pba_ua(d.b(), at(cf, 3, 60, 2, 1), at(cf, 9, 60, 2, 1)), 0);
    EXPECT_EQ(blk_compare_pba_ua(d.b(), at(cf, 9, 61, 0, 1), at(cf, 3, 60, 1, 1)), -1);
    // The system stream orders numerically, page by page.
    d.param(5).stream = RVN_SYS_STREAM;
    EXPECT_EQ(blk_compare_pba(d.b(), at(cf, 5, 61, 0, 3), at(cf, 5, 60, 1, 0)), 1);
    // Write-unit address: front page, bits below the die base cleared.
    EXPECT_EQ(blk_pba2b2n(d.b(), at(cf, 4, 61, 7, 9)), at(cf, 4, 60, 7, 0));
}

// The n-th write unit and the walk from one write unit to the next agree,
// never land on a parity or all-bad die, and end at the next superblock.
TEST(ProgramOrderTest, WriteUnitWalkMatchesNumbering)
{
    struct {
        const char *name;
        qlm_board_nand_type cf;
        xt_u8 stream;
    } cases[] = {{"type0", type0(), 0}, {"type2", type2(), 0}, {"type2-sys", type2(), RVN_SYS_STREAM},
                 {"type5", type5(), 0}};
    for (auto &c : cases) {
        drive d(c.cf);
        d.die(6, 0).bad_bitmap = 0xF;               // die 0 all bad
        d.die(6, 33).bad_bitmap = 0x1;              // one plane bad: still a write unit
        d.die(6, 40).bad_bitmap = c.cf.nand_type == 5 ? 0xC : 0xF; // all bad (remap die on type 5)
        d.bind(6, c.stream);
        const xt_u32 V = blk_valid_die_count(d.b(), 6, 0);
        const xt_u32 expect_v = c.cf.nand_type == 5 ? 128 - 4 - 3 : 64 - 2 - 2;
        EXPECT_EQ(V, expect_v) << c.name;
        const xt_u64 wmask = (1ULL << d.g()->base_w) - 1;
        xt_u64 wu = blk_get_b2n_pba(d.b(), 0, 6, 0).pba & ~wmask;
        EXPECT_EQ(blk_get_b2n_pba(d.b(), 0, 6, 0).pba, get_first_pba(d.b(), 6)) << c.name;
        // Numbers count die pages; the pages of one program unit on one die
        // share their write unit, which the walk visits once.
        const xt_u32 units = V * c.cf.num_pg;
        xt_u64 prev_pba = blk_get_b2n_pba(d.b(), 0, 6, 0).pba;
        for (xt_u32 n = 1; n < units; n++) {
            const mentry e = blk_get_b2n_pba(d.b(), n, 6, 0);
            ASSERT_EQ(blk_compare_pba(d.b(), prev_pba, e.pba), -1) << c.name << " n " << n;
            prev_pba = e.pba;
            const xt_u64 w = c.stream == RVN_SYS_STREAM ? e.pba & ~wmask : blk_pba2b2n(d.b(), e.pba);
            if (w == wu)
                continue;
            const xt_u64 next = get_next_b2n_pba(d.b(), wu, c.stream, 0);
            ASSERT_EQ(w, next) << c.name << " n " << n;
            ASSERT_NE(addr_phy_die_pos(d.g(), next) & 31, 31u);
            ASSERT_NE(get_vbd_pl_mask(d.b(), next), d.g()->blk_all_bad_flags);
            wu = next;
        }
        EXPECT_EQ(get_next_b2n_pba(d.b(), wu, c.stream, 0), (xt_u64)7 << c.cf.sw_off_blk) << c.name;
    }
}

TEST(ProgramOrderTest, PairNumbersRunDieByDie)
{
    drive d(type2());
    d.bind(2);
    const qlm_board_nand_type &cf = d.cf;
    const xt_u32 V = blk_valid_die_count(d.b(), 2, 0);
    ASSERT_EQ(V, 62u);
    // Pages 60 and 61 form a pair: numbers V*60 .. V*60 + 2V - 1.
    struct {
        xt_u32 n;
        xt_u64 pba;
    } cases[] = {
        {V * 60, at(cf, 2, 60, 0)},       {V * 60 + 1, at(cf, 2, 61, 0)},
        {V * 60 + 2, at(cf, 2, 60, 1)},   {V * 61 + 1, at(cf, 2, 61, 32)}, // die 31 is parity
        {V * 62 - 1, at(cf, 2, 61, 62)},  {V * 62, at(cf, 2, 62, 0)},
    };
    for (auto &c : cases)
        EXPECT_EQ(blk_get_b2n_pba(d.b(), c.n, 2, 0).pba, c.pba) << c.n;
    // With all data positions the parity dies count too.
    EXPECT_EQ(blk_valid_die_count(d.b(), 2, 1), 64u);
    // A superblock without any valid die has no write units.
    for (xt_u32 pos = 0; pos < 64; pos++)
        d.die(3, pos).bad_bitmap = 0xF;
    EXPECT_EQ(blk_get_b2n_pba(d.b(), 0, 3, 1).pba, RVN_PBA_MASK);
}

// The read-ahead check on a running drive: an address of stream 0's open
// superblock beyond its append point is not written yet; the append point
// itself and addresses of other superblocks are.
namespace {
using ReadAhead = StartedDrive;
}

TEST_F(ReadAhead, AddressBeyondTheAppendPointIsNotWrittenYet)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u32 act = stream0_block();
    ASSERT_LT(act, ccp->cf.num_blk);
    const qlm_active_blk *a = get_act_blk(ccp->b2n_mgr, 0, 0, 1);
    ASSERT_NE(a, nullptr);
    const xt_u64 units = (a->cp_cpl_sz + a->size_spare_padding) / 4120 + a->ucp_cpl_sz;
    const xt_u64 append = pba_shift(bcp, get_first_valid_pba_sblock(bcp, act), (xt_u32)units);
    EXPECT_EQ(check_read_pba(bcp, append, 0), 1);
    EXPECT_EQ(check_read_pba(bcp, pba_shift(bcp, append, 5), 0), 0);
    EXPECT_EQ(check_read_pba(bcp, pba_shift(bcp, append, 5), 6), 1) << "another stream's open superblock";
    const xt_u32 other = act == 3 ? 4 : 3;
    EXPECT_EQ(check_read_pba(bcp, (xt_u64)other << ccp->cf.sw_off_blk, 0), 1);
    EXPECT_EQ(check_read_pba(bcp, append, 99), 1);
}
