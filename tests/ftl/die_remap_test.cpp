// Channel and die permutations of the superblocks and the bad-plane reorder.
#include <gtest/gtest.h>

#include "die_remap.h"
#include "first_format.h"
#include "layout_fixture.h"

using namespace layout_test;

namespace {

bool is_permutation16(const xt_u8 *m, xt_u32 n)
{
    std::vector<int> seen(n, 0);
    for (xt_u32 i = 0; i < n; i++) {
        if (m[i] >= n || seen[m[i]]++)
            return false;
    }
    return true;
}

} // namespace

TEST(DieRemapTest, MapsArePermutationsAndSystemBlocksIdentity)
{
    struct {
        const char *name;
        qlm_board_nand_type cf;
        bool die_maps;
    } cases[] = {{"type0", type0(), false}, {"type2", type2(), true}, {"type5", type5(), true}};
    for (auto &c : cases) {
        drive d(c.cf);
        rand_map(d.b());
        for (xt_u32 s = 0; s < c.cf.num_blk; s++) {
            const BLOCK_PARAM &bp = d.param(s);
            ASSERT_TRUE(is_permutation16(bp.l2p_ch_map, 16)) << c.name << " s " << s;
            for (xt_u32 ch = 0; ch < 16; ch++)
                ASSERT_EQ(bp.p2l_ch_map[bp.l2p_ch_map[ch]], ch);
            if (s <= 1) {
                for (xt_u32 ch = 0; ch < 16; ch++)
                    ASSERT_EQ(bp.l2p_ch_map[ch], ch);
            }
            if (!c.die_maps) {
                ASSERT_EQ((xt_u64)bp.l2p_die_map, 0u) << c.name;
                continue;
            }
            xt_u8 dies[16];
            for (xt_u32 i = 0; i < 4; i++)
                dies[i] = (bp.l2p_die_map >> (4 * i)) & 0xF;
            ASSERT_TRUE(is_permutation16(dies, 4)) << c.name << " s " << s;
            ASSERT_EQ(bp.l2p_die_map >> 16, 0u);
            if (s <= 1) {
                ASSERT_EQ((xt_u64)bp.l2p_die_map, 0x3210u);
            }
        }
        // The same superblock number gives the same permutations.
        BLOCK_PARAM before = d.param(9);
        if (c.die_maps)
            create_die_remap(d.b(), 9);
        rand_map(d.b());
        EXPECT_EQ(std::memcmp(&before, &d.param(9), sizeof(before)), 0) << c.name;
    }
}

TEST(DieRemapTest, DieCountEdges)
{
    qlm_board_nand_type sixteen = type2();
    sixteen.num_ce = 4, sixteen.num_lun = 4, sixteen.sw_mask_ce = 3, sixteen.sw_off_lu = 10;
    sixteen.sw_mask_lu = 3, sixteen.sw_off_remap_die = 11, sixteen.sw_off_pg = 12, sixteen.sw_off_blk = 24;
    sixteen.hw_off_lu = 16, sixteen.hw_off_ce = 18, sixteen.hw_off_ch = 20, sixteen.hw_off_blk = 24;
    sixteen.hw_mask_lu = 3, sixteen.hw_mask_ce = 3;
    drive d16(sixteen);
    create_die_remap(d16.b(), 5);
    std::vector<xt_u8> dies(16);
    for (xt_u32 i = 0; i < 16; i++)
        dies[i] = (d16.param(5).l2p_die_map >> (4 * i)) & 0xF;
    EXPECT_TRUE(is_permutation16(dies.data(), 16));
    create_die_remap(d16.b(), 1);
    EXPECT_EQ((xt_u64)d16.param(1).l2p_die_map, 0xFEDCBA9876543210ULL);

    // A single die cannot fill a parity group, so only the derived count is one here.
    drive d1(type2());
    d1.b()->geo.number_of_die = 1;
    create_die_remap(d1.b(), 5);
    EXPECT_EQ((xt_u64)d1.param(5).l2p_die_map, 0u); // one die: reads as no permutation
}

TEST(DieRemapTest, BadPlanesFollowTheDiePermutation)
{
    drive d(type2());
    const xt_u32 s = 6;
    d.param(s).l2p_die_map = 0x1302; // logical dies 0..3 -> physical 2, 0, 3, 1
    for (xt_u32 pos = 0; pos < 64; pos++)
        d.die(s, pos).byte = (xt_u8)(0x50 | (pos >> 4)); // bad_bitmap = die, gbb 5
    d.die(s, 16 + 7).byte = 0x59;                        // physical die 1, channel 7
    fblock_remap(d.b(), (xt_u16)s);
    // Position (die 3, channel 7) takes the bad planes of physical die 1, channel 7.
    EXPECT_EQ(d.die(s, 48 + 7).bad_bitmap, 9);
    EXPECT_EQ(d.die(s, 0).bad_bitmap, 2);  // die 0 <- physical die 2
    EXPECT_EQ(d.die(s, 16).bad_bitmap, 0); // die 1 <- physical die 0
    EXPECT_EQ(d.die(s, 32).bad_bitmap, 3);
    for (xt_u32 pos = 0; pos < 64; pos++)
        EXPECT_EQ(d.die(s, pos).gbb_bitmap, 5); // grown bits stay
}

TEST(DieRemapTest, DetachHandsARetiredSuperblocksDieBlocksToTheReserveLists)
{
    drive d(type0());
    BLOCK_MANAGER &bm = d.b()->block_manager;
    const xt_u32 n = d.b()->geo.num_blk_entrity, s = 5;
    const xt_u8 all = (xt_u8)((1u << d.ccp->cf.num_hw_pl) - 1);
    for (xt_u32 e = 0; e < n; e++) {
        bm.rsvBad_tail[e] = 0;
        bm.rsvDonor_tail[e] = RSV_DONOR_TAIL_BUILT;
    }
    d.die(s, 0).bad_bitmap = all;  // fully bad: to the bad end
    d.die(s, 1).bad_bitmap = 1;    // one bad plane: a donor that carries it
    bm.total_badpl = 10;
    ASSERT_EQ(skip_detach_gbb(d.b(), s), NO_ERROR);
    EXPECT_EQ(bm.rsvBad_tail[0], 1);
    EXPECT_EQ(bm.rsvBlockList[0][0].blockID, s);
    EXPECT_EQ(bm.rsvBlockList[0][0].status, RB_BAD_BLOCK);
    EXPECT_EQ(bm.rsvBlockList[0][0].bad_bitmap, all);
    EXPECT_EQ(bm.rsvDonor_tail[1], RSV_DONOR_TAIL_BUILT - 1);
    EXPECT_EQ(bm.rsvBlockList[1][RSV_DONOR_TAIL_BUILT].status, RB_DONOR);
    EXPECT_EQ(bm.rsvBlockList[1][RSV_DONOR_TAIL_BUILT].bad_bitmap, 1);
    EXPECT_EQ(bm.rsvBlockList[2][RSV_DONOR_TAIL_BUILT].blockID, s) << "a good die-block becomes a donor too";
    EXPECT_EQ(bm.total_badpl, 10u - __builtin_popcount(all) - 1);

    // A reserve list that has no room ends the detach; the count stays.
    bm.rsvDonor_tail[3] = 0;
    bm.total_badpl = 10;
    EXPECT_EQ(skip_detach_gbb(d.b(), s), ERROR_ASSERT);
    EXPECT_EQ(bm.total_badpl, 10u);
    EXPECT_TRUE(d.asserted());
    d.clear_assert();
}
