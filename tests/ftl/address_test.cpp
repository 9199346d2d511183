// Address forms: field form, software <-> hardware translation with remap,
// parity-die swap and permutations, reverse block list.
#include <gtest/gtest.h>

#include "die_remap.h"
#include "layout_fixture.h"

using namespace layout_test;

namespace {

// One descriptor under test; the name goes into failure messages, so a broken field can be traced
// to its geometry.
struct geometry_case {
    const char *name;
    qlm_board_nand_type cf;
};

// Returns fresh descriptors on each call, so a test that changes its copy cannot affect another
// test.
std::vector<geometry_case> geometries()
{
    return {{"type0", type0()}, {"type2", type2()}, {"type5", type5()}};
}

} // namespace

TEST(AddressTest, DescriptorRelationsAreChecked)
{
    blk_geom g;
    // The spoilers are plain function pointers, so their lambdas must capture nothing and work
    // only on the descriptor they are given.
    struct {
        const char *what;
        void (*spoil)(qlm_board_nand_type &);
    } cases[] = {
        {"unknown NAND type", [](qlm_board_nand_type &c) { c.nand_type = 4; }},
        {"hardware page not above unit and planes", [](qlm_board_nand_type &c) { c.hw_off_pg = 10; }},
        {"die bits of a group not five", [](qlm_board_nand_type &c) { c.sw_off_ce = 9; }},
        {"more than 16 dies", [](qlm_board_nand_type &c) { c.num_ce = 32; }},
        {"die positions not whole parity groups", [](qlm_board_nand_type &c) { c.num_lun = 1, c.num_ce = 1; }},
        {"group bits not matching the die positions", [](qlm_board_nand_type &c) { c.num_sw_ch = 8; }},
        {"no pages", [](qlm_board_nand_type &c) { c.num_pg = 0; }},
    };
    // The untouched descriptor has to pass first; otherwise the refusals below would not show that
    // the spoiled relation caused them.
    qlm_board_nand_type ok = type0();
    EXPECT_EQ(blk_geom_init(&g, &ok), NO_ERROR);
    // 64 die positions make two parity groups of 32, and the mask is 64 - 1.
    EXPECT_EQ(g.num_blk_entrity, 64u);
    EXPECT_EQ(g.blk_entrity_mask, 63u);
    EXPECT_EQ(g.groups, 2u);
    for (auto &c : cases) {
        // A new copy for each case keeps one case's damage out of the next, so each refusal comes
        // from its own change.
        qlm_board_nand_type bad = type0();
        c.spoil(bad);
        EXPECT_EQ(blk_geom_init(&g, &bad), ERROR_INVALID_PARAM) << c.what;
    }
    qlm_board_nand_type t5 = type5();
    ASSERT_EQ(blk_geom_init(&g, &t5), NO_ERROR);
    // On type 5 the remap-die bit doubles the 64 physical positions to 128. Each position then has
    // two planes of its own, hence the all-bad mask of binary 11.
    EXPECT_EQ(g.num_blk_phy_entrity, 64u);
    EXPECT_EQ(g.num_blk_entrity, 128u);
    EXPECT_EQ(g.blk_all_bad_flags, 3u);
    EXPECT_EQ(g.base_w, 3u);
}

// Composes an address from known fields and reads each field back. Overlapping shifts or a mask
// that is too narrow would make some getter return another value than the one put in.
TEST(AddressTest, FieldFormRoundTrip)
{
    for (auto &geo : geometries()) {
        drive d(geo.cf);
        const xt_u32 planes = geo.cf.nand_type == 5 ? 4 : 4;
        // The last page fills the page field furthest, so a page that spilled into its neighbour
        // would show up here.
        for (xt_u32 page : {0u, 1u, 37u, geo.cf.num_pg - 1})
            for (xt_u32 lun = 0; lun < 2; lun++)
                for (xt_u32 ce = 0; ce < 2; ce++)
                    for (xt_u32 ch : {0u, 5u, 15u})
                        for (xt_u32 plane = 0; plane < planes; plane++)
                            for (xt_u32 off = 0; off < 4; off++) {
                                const xt_u64 p = addr_compose_ua(d.g(), page, lun, ce, ch, plane, off);
                                // The compose call takes no superblock, so this field must stay 0;
                                // a caller that wants another one ORs it in.
                                ASSERT_EQ(addr_sblock(d.g(), p), 0u);
                                ASSERT_EQ(addr_page(d.g(), p), page) << geo.name;
                                ASSERT_EQ(addr_lun(d.g(), p), lun);
                                ASSERT_EQ(addr_ce(d.g(), p), ce);
                                ASSERT_EQ(addr_ch(d.g(), p), ch);
                                ASSERT_EQ(addr_plane(d.g(), p), plane) << geo.name;
                                ASSERT_EQ(addr_off(d.g(), p), off);
                                // The vendor combine builds the same address.
                                ASSERT_EQ(addr_combine(d.g(), ch, ce, lun, plane, 0, page, off), p);
                                // The layout array is checked at two indexes only: 3 holds the
                                // plane and 5 the page.
                                xt_u32 lay[7];
                                addr_layout(d.g(), p, lay);
                                ASSERT_EQ(lay[3], plane);
                                ASSERT_EQ(lay[5], page);
                            }
    }
}

// Software -> hardware -> software over whole superblocks, formatted, with a
// scattered reserve remap, a parity swap in every group and random die and
// channel permutations.
TEST(AddressTest, TranslationRoundTripOverWholeSuperblocks)
{
    for (auto &geo : geometries()) {
        drive d(geo.cf);
        const xt_u32 nb = geo.cf.num_blk;
        BLOCK_MANAGER *bm = &d.b()->block_manager;
        rand_map(d.b());
        // The block remap is its own inverse: with nb = 40, 1 goes to 39 and 39 back to 1. Each
        // target is used once, so the reverse list has one answer for each hardware block.
        for (xt_u32 s = 0; s < nb; s++) {
            bm->remapBlockList[0][s] = s == 0 ? 0 : (xt_u16)(nb - s); // 1 <-> nb-1, ...
            // The modulo 31 keeps the swap partner off position 31 of the group, which is the
            // parity position itself. For superblock 3 in group 1 it gives 32 + (21 + 1) % 31 =
            // 54. Superblocks 0 and 1 get no partner, because the way back never undoes a swap for
            // them and the round trip would fail.
            for (xt_u32 grp = 0; grp < d.g()->groups; grp++)
                bm->remapParityList[grp][s] = s < 2 ? 0xFFFF : (xt_u16)(grp * 32 + (s * 7 + grp) % 31);
        }
        // Must follow the filling of remapBlockList, since the reverse list is derived from it.
        init_hw2sw_map(d.b());
        // Unformatted drives skip remap and permutations, so without this the round trip would
        // pass without exercising them.
        d.set_formatted(1);
        if (geo.cf.nand_type == 0) // type 0 draws no die maps: give one superblock a permutation
            d.param(3).l2p_die_map = 0x1302; // dies 2, 0, 3, 1
        // Counts all addresses below the page field, so the inner loop covers each die position,
        // parity included, with its planes and units.
        const xt_u64 units = 1ULL << geo.cf.sw_off_pg;
        // Picks the two superblocks without a parity swap, the one given a die map on type 0, and
        // the last one.
        for (xt_u32 s : {0u, 1u, 3u, nb - 1}) {
            std::vector<char> seen_hw;
            for (xt_u32 page = 0; page < geo.cf.num_pg; page++)
                for (xt_u64 low = 0; low < units; low++) {
                    const xt_u64 p = ((xt_u64)s << geo.cf.sw_off_blk) | ((xt_u64)page << geo.cf.sw_off_pg) | low;
                    const xt_u64 hw = remap_xlat(d.b(), p);
                    ASSERT_EQ(hw2sw_pba(d.b(), hw), p) << geo.name << " s " << s << " pba " << std::hex << p;
                }
        }
    }
}

TEST(AddressTest, TranslationEdgeCases)
{
    drive d(type0());
    BLOCK_MANAGER *bm = &d.b()->block_manager;
    const qlm_board_nand_type &cf = d.cf;
    // pos is a die position within the superblock; shifted to the channel offset it fills the
    // channel, CE and LUN bits together. Position 36 is therefore channel 4 in the second group.
    auto pba = [&](xt_u32 s, xt_u32 page, xt_u32 pos, xt_u32 unit) {
        return ((xt_u64)s << cf.sw_off_blk) | ((xt_u64)page << cf.sw_off_pg) | ((xt_u64)pos << cf.sw_off_ch) | unit;
    };
    // Starts from the identity and then exchanges 5 and 40 in both directions, so the list stays a
    // permutation that can be reversed.
    for (xt_u32 s = 0; s < cf.num_blk; s++)
        bm->remapBlockList[0][s] = (xt_u16)s;
    bm->remapBlockList[0][5] = 40;
    bm->remapBlockList[0][40] = 5;
    init_hw2sw_map(d.b());
    EXPECT_EQ(d.b()->hw2sw_blk_list[40], 5);

    // Before format: no remap, no permutation.
    d.param(5).l2p_die_map = 0x0123;
    d.param(5).l2p_ch_map[0] = 9;
    EXPECT_EQ(get_remap(d.b(), pba(5, 1, 3, 1)), pba(5, 1, 3, 1));
    // The maps set above name channel 9 and block 40, yet the raw translation must still show
    // channel 0 and block 5.
    const xt_u64 hw_raw = remap_xlat(d.b(), pba(5, 1, 0, 1));
    EXPECT_EQ((hw_raw >> cf.hw_off_ch) & cf.hw_mask_ch, 0u);
    EXPECT_EQ((hw_raw >> cf.hw_off_blk) & cf.hw_mask_blk, 5u);

    d.set_formatted(1);
    // Formatted: block remapped, channel and die permuted, and back.
    const xt_u64 hw = remap_xlat(d.b(), pba(5, 1, 0, 1));
    EXPECT_EQ((hw >> cf.hw_off_blk) & cf.hw_mask_blk, 40u);
    EXPECT_EQ((hw >> cf.hw_off_ch) & cf.hw_mask_ch, 9u);
    EXPECT_EQ((hw >> cf.hw_off_ce) & 1, 1u); // die 0 -> nibble 0 = 3: lun 1, ce 1
    EXPECT_EQ((hw >> cf.hw_off_lu) & 1, 1u);

    // Die map 0 leaves LUN and CE; the inverse of a die no nibble names is itself.
    xt_u64 lun = 1, ce = 0;
    die_map(d.b(), 6, 1, &lun, &ce);
    EXPECT_EQ(lun, 1u);
    EXPECT_EQ(ce, 0u);
    d.param(6).l2p_die_map = 0x0001; // die 0 -> 1, no die maps to 2 or 3
    lun = 1, ce = 0;                  // die 2
    // With 0 as third argument die_map searches the nibbles for the given die instead of indexing
    // them. The nibbles of 0x0001 are 1, 0, 0, 0, so die 2 is not found and stays 2. LUN and CE
    // are changed in place, which is why they are set again before the call.
    die_map(d.b(), 6, 0, &lun, &ce);
    EXPECT_EQ(lun * 2 + ce, 2u);

    // Parity swap: position e of group g trades places with the parity die.
    bm->remapParityList[1][7] = 32 + 4;
    // The parity die is the last of its group, 32 + 31 = 63 here, so 36 and 63 change places while
    // the neighbour 35 stays.
    EXPECT_EQ(addr_phy_die_pos(d.g(), get_remap(d.b(), pba(7, 2, 36, 0))), 63u);
    EXPECT_EQ(addr_phy_die_pos(d.g(), get_remap(d.b(), pba(7, 2, 63, 0))), 36u);
    EXPECT_EQ(addr_phy_die_pos(d.g(), get_remap(d.b(), pba(7, 2, 35, 0))), 35u);
    EXPECT_EQ(addr_phy_die_pos(d.g(), get_remap(d.b(), pba(7, 2, 4, 0))), 4u); // group 0 has no swap
    for (xt_u32 pos : {4u, 35u, 36u, 63u})
        EXPECT_EQ(hw2sw_pba(d.b(), remap_xlat(d.b(), pba(7, 2, pos, 3))), pba(7, 2, pos, 3));

    // Superblocks 0 and 1 are never swapped on the way back.
    bm->remapParityList[0][1] = 2;
    const xt_u64 hw1 = remap_xlat(d.b(), pba(1, 0, 31, 0)); // forward swaps
    // Position 31 went out as 2 and comes back as 2, not 31: for these superblocks a parity entry
    // breaks the round trip, so they must not be given one.
    EXPECT_EQ(hw2ls_pba(d.b(), hw1, 1), pba(1, 0, 2, 0));

    // Hardware block 0 is superblock 0 whatever the reverse list says.
    d.b()->hw2sw_blk_list[0] = 9;
    EXPECT_EQ(addr_sblock(d.g(), hw2sw_pba(d.b(), remap_xlat(d.b(), pba(0, 3, 3, 0)))), 0u);

    // Superblock beyond the superblock count: all ones.
    bm->numOfSuperBlock = 50;
    // The count is an exclusive bound: with 50 superblocks, 49 is the last one translated.
    EXPECT_EQ(blk_swpba_conv_hwpba(d.b(), pba(50, 0, 0, 0)), ~0ULL);
    EXPECT_NE(blk_swpba_conv_hwpba(d.b(), pba(49, 0, 0, 0)), ~0ULL);

    // A hardware block beyond the reverse list translates without touching
    // memory outside the tables.
    EXPECT_FALSE(d.asserted());
    // The check just above found no assert so far, not even from the refused superblock 50, so the
    // one expected below belongs to this lookup.
    const xt_u64 far = (xt_u64)0xFF0 << cf.hw_off_blk;
    (void)hw2sw_pba(d.b(), far);
    EXPECT_TRUE(d.asserted()); // a hardware block no superblock uses
}

TEST(AddressTest, BlockAboveHardwareMaskSetsBlockHighBit)
{
    qlm_board_nand_type cf = type0();
    cf.hw_mask_blk = 0x1F;
    drive d(cf);
    // 33 is binary 100001. The five-bit mask leaves 1 in the block field and the sixth bit travels
    // as bit 32 of the hardware address. Block 31 still fits the mask and leaves that bit clear.
    const xt_u64 p = (xt_u64)33 << cf.sw_off_blk;
    const xt_u64 hw = remap_xlat(d.b(), p);
    EXPECT_EQ(hw & 0x100000000ULL, 0x100000000ULL);
    EXPECT_EQ((hw >> cf.hw_off_blk) & cf.hw_mask_blk, 1u);
    EXPECT_EQ(remap_xlat(d.b(), (xt_u64)31 << cf.sw_off_blk) & 0x100000000ULL, 0u);
}

TEST(AddressTest, FastCycleRemapsOnlyTheBlock)
{
    drive d(type2(66, 55), true);
    d.ccp->param.fast_cycle_mode = 1;
    ASSERT_EQ(init_fast_cycle_remap_pool(d.b()), 0);
    // In mode 1 the entries checked here follow 9 * i - 16: entry 2 is block 2, entry 3 is 11 and
    // entry 54 is 470.
    EXPECT_EQ(d.b()->fast_cycle_remap[2], 2);
    EXPECT_EQ(d.b()->fast_cycle_remap[3], 11);
    EXPECT_EQ(d.b()->fast_cycle_remap[54], 470);
    rand_map(d.b());
    const xt_u64 p = ((xt_u64)3 << d.cf.sw_off_blk) | ((xt_u64)4 << d.cf.sw_off_pg) | (5 << d.cf.sw_off_ch) | 2;
    const xt_u64 r = get_remap(d.b(), p);
    EXPECT_EQ(addr_sblock(d.g(), r), 11u);
    // Compares everything below the superblock field, which the fast-cycle remap must leave as it
    // was.
    EXPECT_EQ(r & ((1ULL << d.cf.sw_off_blk) - 1), p & ((1ULL << d.cf.sw_off_blk) - 1));
    const xt_u64 hw = remap_xlat(d.b(), p);
    EXPECT_EQ((hw >> d.cf.hw_off_ch) & 15, 5u); // no channel permutation before format
    EXPECT_EQ(is_fast_cycle_block(d.b(), 11), 1);
    // The expression gives 353, which is 9 * 41 - 16. Being a target in the remap list is not
    // enough to count as a fast-cycle block.
    EXPECT_EQ(is_fast_cycle_block(d.b(), 40 * 9 - 9 + 1 + 1), 0); // entry 41's block
    EXPECT_EQ(is_fast_cycle_block(d.b(), 470), 0);               // entry 54
    d.ccp->param.fast_cycle_mode = 9;
    ASSERT_EQ(init_fast_cycle_remap_pool(d.b()), 0);
    // Mode 9 moves entry 54 by 8 against mode 1, from 470 to 478. Modes 1 and 9 are accepted,
    // while 0 and 10 return 1.
    EXPECT_EQ(d.b()->fast_cycle_remap[54], 478);
    d.ccp->param.fast_cycle_mode = 10;
    EXPECT_EQ(init_fast_cycle_remap_pool(d.b()), 1);
    d.ccp->param.fast_cycle_mode = 0;
    EXPECT_EQ(init_fast_cycle_remap_pool(d.b()), 1);
}

TEST(AddressTest, Type5RemapDieBitTravelsAsHardwarePlaneBit)
{
    drive d(type5());
    const qlm_board_nand_type &cf = d.cf;
    // Plane 3 is remap die 1 with plane 1 on it, so both the remap-die bit and the low plane bit
    // are set.
    const xt_u64 p = addr_compose_ua(d.g(), 7, 1, 0, 3, 3, 2) | ((xt_u64)4 << cf.sw_off_blk); // plane 3
    EXPECT_EQ(addr_plane(d.g(), p), 3u);
    EXPECT_EQ((p >> cf.sw_off_remap_die) & 1, 1u);
    const xt_u64 hw = remap_xlat(d.b(), p);
    EXPECT_EQ((hw >> (cf.hw_off_pl + 1)) & 1, 1u);
    EXPECT_EQ(hw2sw_pba(d.b(), hw), p);
    // The remap-die bit selects which half of the four-plane mask is returned: 0xB is binary 1011,
    // so the upper half gives 10 and the lower half 11.
    EXPECT_EQ(b47r_mask_conversion(d.g(), p, 0xB), 0x2);
    EXPECT_EQ(b47r_mask_conversion(d.g(), p & ~(1ULL << cf.sw_off_remap_die), 0xB), 0x3);
    // The planes of the other remap die are added to the mask: 0x4 gains 0x3 for die 1, and 0x1
    // gains 0xC for die 0. In superblock 0, the last check, the mask comes back unchanged.
    EXPECT_EQ(b47r_plane_mask_add(d.g(), p, 0x4), 0x7);
    EXPECT_EQ(b47r_plane_mask_add(d.g(), p & ~(1ULL << cf.sw_off_remap_die), 0x1), 0xD);
    EXPECT_EQ(b47r_plane_mask_add(d.g(), p & ((1ULL << cf.sw_off_blk) - 1), 0x1), 0x1);
}

TEST(AddressTest, ReverseListRefusesIllegalTargets)
{
    drive d(type0());
    BLOCK_MANAGER *bm = &d.b()->block_manager;
    bm->remapBlockList[0][3] = 200; // beyond num_blk
    bm->remapBlockList[0][4] = 7;
    bm->remapBlockList[0][7] = 4;
    init_hw2sw_map(d.b());
    EXPECT_TRUE(d.asserted());
    EXPECT_EQ(d.b()->hw2sw_blk_list[7], 4);
    // The refused superblock 3 must not turn up under any hardware block, as it would if its
    // target were clipped or wrapped into the list.
    for (xt_u32 i = 0; i < d.b()->hw2sw_blk_list_len; i++)
        EXPECT_NE(d.b()->hw2sw_blk_list[i], 3);
    EXPECT_EQ(get_sw_sblock(d.b(), 7), 4u);
    // An unused block number also reads as superblock 0, so a result of 0 does not prove that the
    // block belongs to superblock 0.
    EXPECT_EQ(get_sw_sblock(d.b(), 2000), 0u);
}

#include "simdrive/sim_card.h"

// The simulated card's geometries satisfy the layout's relations, and its
// hardware decoder reads what the translation writes.
TEST(AddressTest, SimulatedCardGeometries)
{
    for (int m = 0; m < SIM_CARD_MODEL_COUNT; m++) {
        qlm_board_nand_type cf{};
        ASSERT_EQ(sim_card_descriptor((sim_card_model)m, &cf), NO_ERROR);
        blk_geom g;
        ASSERT_EQ(blk_geom_init(&g, &cf), NO_ERROR) << sim_card_model_name((sim_card_model)m);
        if (cf.num_blk > 1024)
            continue; // the bench geometries: relations only
        drive d(cf);
        rand_map(d.b());
        d.set_formatted(1);
        const xt_u32 s = cf.num_blk - 1;
        for (xt_u32 page = 0; page < cf.num_pg; page += 7)
            for (xt_u64 low = 0; low < (1ULL << cf.sw_off_pg); low++) {
                const xt_u64 p = ((xt_u64)s << cf.sw_off_blk) | ((xt_u64)page << cf.sw_off_pg) | low;
                // The die bits can encode more positions than a card has; those patterns name no
                // die and are left out.
                if (addr_die_pos(d.g(), p) >= d.g()->num_blk_entrity)
                    continue;
                const xt_u64 hw = remap_xlat(d.b(), p);
                ASSERT_EQ(hw2sw_pba(d.b(), hw), p) << sim_card_model_name((sim_card_model)m);
                sim_hw_addr a;
                ASSERT_EQ(sim_hw_decode(&cf, hw, &a), NO_ERROR) << std::hex << p << " " << hw;
                ASSERT_EQ(a.page, page);
                // Holds because the block remap leaves this superblock in place. Channel and die
                // may be permuted by rand_map, so they are not compared directly; encoding the
                // decoded address back to the same value covers them.
                ASSERT_EQ(a.block, s);
                ASSERT_EQ(sim_hw_encode(&cf, &a), hw);
            }
    }
}
