// NAND page tables: units, next program page, snap-read pages, features and
// the boot-page map.
#include <gtest/gtest.h>

#include <string>

#include "layout_fixture.h"
#include "os/os_control.h"
#include "pf_scan.h"

using namespace layout_test;

namespace {

// The expected property record of one page. For the last page, next equals the page count, 2304 on
// a part with 2304 pages, and so names no real page.
struct page_row {
    xt_u32 page;
    xt_u8 type;
    xt_u16 snap;
    xt_u16 next;
    xt_u8 next_type;
    xt_u16 vt1;
};

// Compares chosen pages with the drive's table. The checks do not stop at a mismatch, so one run
// lists each field that differs.
void check_rows(drive &d, const char *name, std::initializer_list<page_row> rows)
{
    for (auto &r : rows) {
        const PAGE_PROPERTY_B17 &p = d.b()->page_property_B17[r.page];
        EXPECT_EQ(p.page_type, r.type) << name << " page " << r.page;
        EXPECT_EQ(p.snapread_ppage, r.snap) << name << " page " << r.page;
        EXPECT_EQ(p.next_prog_page, r.next) << name << " page " << r.page;
        EXPECT_EQ(p.next_prog_page_type, r.next_type) << name << " page " << r.page;
        EXPECT_EQ(p.vt1_ppage, r.vt1) << name << " page " << r.page;
    }
}

// Every page of a unit names the same next page, which is the first page after the unit.
void check_units(drive &d, const char *name)
{
    const xt_u32 n = d.cf.num_pg;
    for (xt_u32 p = 0; p < n; p++) {
        // The unit tells how many of its pages lie before and after p. On the B17A part page 60
        // has 0 before and 1 after, and page 61 has 1 before and 0 after, so both must lead to 62,
        // and page_front of 61 must give 60.
        const pg_unit u = page_unit_of(d.b(), p);
        // These checks return from the helper at the first bad page, since one wrong unit would
        // otherwise repeat the same failure for the pages behind it.
        ASSERT_TRUE(u.known) << name << " page " << p;
        ASSERT_EQ(page_next_prog(d.b(), p), p + u.del_lst_page + 1) << name << " page " << p;
        ASSERT_EQ(page_front(d.b(), p + u.del_lst_page), p - u.del_str_page) << name << " page " << p;
    }
}

} // namespace

TEST(PageTableTest, B17A)
{
    drive d(type2(2304, 4));
    check_units(d, "B17A");
    // Pages 12 and 13 form a pair: both name 14 as the next page, and both take 13, the last page
    // of the pair, as their snap-read page. Page 11 is programmed alone and names itself.
    check_rows(d, "B17A", {
                              {11, 0, 11, 12, 1, 0},
                              {12, 1, 13, 14, 1, 0},
                              {13, 2, 13, 14, 1, 0},
                              {36, 3, 61, 37, 3, 0},
                              {60, 4, 60, 62, 3, 0},
                              {61, 5, 61, 62, 3, 0},
                              {62, 3, 133, 63, 4, 0},
                              {2150, 3, 2221, 2151, 4, 0},
                              {2189, 3, 2271, 2190, 4, 0},
                              {2219, 3, 2291, 2220, 4, 0},
                              {2222, 1, 2223, 2224, 4, 0},
                              {2291, 5, 2291, 2292, 0, 0},
                              {2303, 0, 2303, 2304, 0, 0},
                          });
    // Boot-page map: every second page of a pair is skipped.
    EXPECT_EQ(d.b()->page_map[12].hardware_page, 12);
    // Padding marks a boot page whose hardware page is the first of a pair. The partner is
    // skipped, so boot page 13 lands on hardware page 14, and the 1536 boot pages stretch over all
    // 2304 pages.
    EXPECT_EQ(d.b()->page_map[12].need_padding, 1);
    EXPECT_EQ(d.b()->page_map[13].hardware_page, 14);
    EXPECT_EQ(d.b()->page_map[11].need_padding, 0);
    EXPECT_EQ(d.b()->page_map[1535].hardware_page, 2303);
    // Only the page field is translated. The 5 in the bits below it has to come through unchanged.
    const xt_u64 boot = (xt_u64)13 << d.cf.sw_off_pg | 5;
    EXPECT_EQ(blk_bpage_pba_2_physical_pba(d.b(), boot), (xt_u64)14 << d.cf.sw_off_pg | 5);
    // Boot page 1536 is one past the end of the map. The error code comes back in place of an
    // address, so a caller has to compare the result before using it.
    EXPECT_EQ(blk_bpage_pba_2_physical_pba(d.b(), (xt_u64)1536 << d.cf.sw_off_pg), (xt_u64)ERROR_INVALID_PARAM);
    EXPECT_EQ(d.b()->B17_owl_wl67[33], 47);
    EXPECT_EQ(d.b()->B17_owl_wl68[44], 26);
    EXPECT_EQ(d.b()->B17_owl_lp_wl68[3], 118);
    EXPECT_EQ(d.b()->B17_owl_lp_wl4[23], 107);
}

TEST(PageTableTest, B47R)
{
    drive d(type5(2112, 4));
    check_units(d, "B47R");
    // The rows cover units of three sizes: page 3 alone, 4 to 6 as a three-page unit that shares
    // next page 7, and 1048 with 1049 as a pair that leads to 1050.
    check_rows(d, "B47R", {
                              {3, 0, 3, 4, 3, 15},
                              {4, 3, 6, 7, 3, 18},
                              {5, 5, 6, 7, 3, 18},
                              {6, 4, 6, 7, 3, 18},
                              {1036, 3, 1038, 1039, 3, 1049},
                              {1045, 3, 1047, 1048, 1, 1055},
                              {1048, 1, 1049, 1050, 1, 1057},
                              {1056, 1, 1057, 1058, 1, 1066},
                              {1063, 2, 1063, 1064, 3, 1075},
                              {2105, 3, 2107, 2108, 0, 2111},
                              {2108, 0, 2108, 2109, 0, 2108},
                          });
}

TEST(PageTableTest, N28UnitsAndSnapRead)
{
    qlm_board_nand_type cf = type2(4608, 4);
    // The helper builds a type 2 geometry, and only the NAND type is changed here. It must be set
    // before the drive is built, because the page table depends on it.
    cf.nand_type = 3;
    drive d(cf);
    check_units(d, "N28");
    // Pages 2458 and 2459 are one unit with different page types but the same next page, 2460.
    check_rows(d, "N28", {
                             {0, 0, 0, 1, 0, 26},
                             {12, 3, 26, 13, 3, 133},
                             {24, 6, 133, 25, 4, 0},
                             {2458, 7, 2541, 2460, 6, 0},
                             {2459, 8, 2541, 2460, 6, 0},
                             {4607, 9, 4607, 4608, 0, 0},
                         });
}

TEST(PageTableTest, FeaturesByNandType)
{
    struct {
        const char *name;
        qlm_board_nand_type cf;
        xt_u32 page;
        xt_u32 pass, del_str, del_lst;
    } cases[] = {
        {"type0", type0(), 5, 0, 0, 0},       {"B17A single", type2(2304, 2), 62, 0, 0, 0},
        {"B17A first", type2(2304, 2), 60, 1, 0, 1}, {"B17A second", type2(2304, 2), 61, 1, 1, 0},
        {"B47R first", type5(64, 2), 4, 2, 0, 2},    {"B47R middle", type5(64, 2), 5, 2, 1, 1},
        {"B47R last", type5(64, 2), 6, 2, 2, 0},
    };
    for (auto &c : cases) {
        drive d(c.cf);
        page_feature f{};
        // Preset so that the check below can prove that the call fills in only its own fields and
        // keeps the reserved bits.
        f.resd = 0x1234;
        get_page_feature(d.b(), c.page, &f);
        EXPECT_EQ(f.prog_pass, c.pass) << c.name;
        EXPECT_EQ(f.del_str_page, c.del_str) << c.name;
        EXPECT_EQ(f.del_lst_page, c.del_lst) << c.name;
        EXPECT_EQ(f.resd, 0x1234u) << c.name;
        // No row expects a distance of 9, so a value that page_feat did not write would show up.
        xt_u32 s = 9, l = 9;
        page_feat(d.b(), c.page, &s, &l);
        EXPECT_EQ(s, c.del_str);
        EXPECT_EQ(l, c.del_lst);
        // The page's program type and the pass in the feature word must agree, since both describe
        // the same unit.
        EXPECT_EQ(page_pg_type(d.b(), c.page), c.pass);
    }
    // A type-5 page type the part does not define leaves the word unchanged.
    drive d5(type5(64, 2));
    d5.b()->page_property_B17[10].page_type = 7;
    page_feature f{};
    // The whole word is preset, so the comparison after the call covers the pass, both distances
    // and the reserved bits at once.
    f.word = 0xABC;
    get_page_feature(d5.b(), 10, &f);
    EXPECT_EQ(f.word, 0xABCu);
}

// The open-block scan steps back over a parity group by the number of pages
// a program of the page writes: from the page's NAND page type, the three
// pages of a type-5 three-page program all giving 3 (their program pass is 2).
TEST(PageTableTest, ParityGapByPageType)
{
    struct {
        const char *name;
        qlm_board_nand_type cf;
        // The gap is not always the unit size that the unit helpers report: B17A page 62 gives 1
        // and page 60 gives 2, while pages 61 to 63 of the B47R part give 3 each.
        xt_u32 page, gap;
    } cases[] = {
        {"type0", type0(), 5, 1},
        {"B47R single", type5(64, 2), 3, 1},
        {"B47R first", type5(64, 2), 61, 3},
        {"B47R middle", type5(64, 2), 62, 3},
        {"B47R last", type5(64, 2), 63, 3},
        {"B47R two-page", type5(2112, 2), 1048, 2},
        {"B17A single", type2(2304, 2), 11, 1},
        {"B17A two-page", type2(2304, 2), 12, 2},
        {"B17A TLC first", type2(2304, 2), 62, 1},
        {"B17A TLC middle", type2(2304, 2), 60, 2},
    };
    for (auto &c : cases) {
        drive d(c.cf);
        pf_protection_mgr pm{};
        pm.ccp = d.ccp.get();
        // Only the page field is set, so block, die and channel are 0 and the result depends on
        // the page alone.
        const xt_u64 pba = (xt_u64)c.page << d.cf.sw_off_pg;
        EXPECT_EQ(parity_gap(&pm, pba), c.gap) << c.name << " page " << c.page;
    }
}

TEST(PageTableTest, VendorQueries)
{
    drive d0(type0());
    xt_u32 buf[7];
    struct {
        xt_u32 page, type;
    } l06[] = {{0, 0}, {31, 0}, {32, 1}, {64, 2}, {65, 1}, {960, 2}, {961, 0}, {962, 2}};
    for (auto &c : l06) {
        EXPECT_EQ(blk_get_page_type(d0.b(), c.page, buf), 0u);
        EXPECT_EQ(buf[6], c.type) << c.page;
    }
    // The buffer still holds the answer for page 962, the last row of the loop.
    EXPECT_EQ(buf[4], 5u);
    drive d2(type2(2304, 2));
    blk_get_page_type(d2.b(), 61, buf);
    EXPECT_EQ(buf[6], 5u);
    EXPECT_EQ(blk_get_block_type(d0.b(), 7), 1u);
    EXPECT_EQ(blk_get_block_type(d2.b(), 7), 2u);
    drive d5(type5(64, 2));
    // On type 5 the answer depends on the block, 0 for block 1 and 2 for block 2. The other two
    // types are asked about block 7 only and give 1 and 2.
    EXPECT_EQ(blk_get_block_type(d5.b(), 1), 0u);
    EXPECT_EQ(blk_get_block_type(d5.b(), 2), 2u);
}

TEST(PageTableTest, PlaneOffsetMaps)
{
    drive d5(type5(64, 2));
    // Mask 0b01 (plane 0 bad) leaves units 4 to 7, numbered 0 to 3.
    EXPECT_EQ(d5.b()->pl_pba_off_map[1][16], 4u);
    // The inverse of the map above: offset 0 among the good units is unit 4. Likewise unit 6
    // becomes 6 - 4 = 2, and unit 2, which lies in the bad plane, has no offset and reads as all
    // ones.
    EXPECT_EQ(d5.b()->pl_off_pba_map[1][0], 4u);
    EXPECT_EQ(d5.b()->pl_pba_off_map[1][6], 2u);
    EXPECT_EQ(d5.b()->pl_pba_off_map[1][2], 0xFFFFFFFFu);
    EXPECT_EQ(d5.b()->pl_pba_off_map[4][0], 0xFFFFFFFFu); // rows above 3 unused on type 5
    drive d2(type2(66, 2));
    // Mask 0x5 marks planes 0 and 2 as bad. Planes 1 and 3 keep 4 units each, which makes 8, and
    // offset 4 is therefore the first unit of plane 3, unit 12.
    EXPECT_EQ(d2.b()->pl_pba_off_map[0x5][16], 8u);
    EXPECT_EQ(d2.b()->pl_off_pba_map[0x5][4], 12u);
    // Single-pass type 0 too: 16 units a die page, plane 2 bad leaves 12.
    drive d0(type0());
    EXPECT_EQ(d0.b()->pl_pba_off_map[0][16], 16u);
    EXPECT_EQ(d0.b()->pl_pba_off_map[0x4][16], 12u);
    // Units 8 to 11 belong to the bad plane 2, so offsets 0 to 7 map to themselves and offset 8
    // jumps to unit 12.
    EXPECT_EQ(d0.b()->pl_off_pba_map[0x4][8], 12u);
}

// The per-type initialisations reach the table through the drive index: each
// rebuilds a scrambled table, the N28 and B47R ones log every record at
// PL_LOG under RVN_EH and the B17A one logs nothing.
TEST(PageTableTest, NamedInitsRebuildTheDrivesTable)
{
    qlm_board_nand_type n28 = type2(4608, 2);
    n28.nand_type = 3;
    struct {
        const char *name;
        qlm_board_nand_type cf;
        void (*init)(xt_u8);
        xt_u32 page;
        const char *line;
    } cases[] = {
        {"B17A", type2(2304, 2), b17_page_tbl_init, 13, nullptr},
        {"N28", n28, n28_page_tbl_init, 12,
         "n28_page_tbl_init, page 12, page_type 3, snapread_ppage26, next_prog 13, next_prog_type 3\n"},
        {"B47R", type5(2112, 2), b47_page_tbl_init, 5,
         "b47_page_tbl_init, page 5, page_type 5, vt1_ppage 18, snapread_ppage 6, next_prog 7, next_prog_type 3\n"},
    };
    for (auto &c : cases) {
        drive d(c.cf);
        const xt_u32 n = d.cf.num_pg;
        // A copy, not a reference: the record in the table is overwritten below, and the rebuilt
        // one is compared with this state.
        const PAGE_PROPERTY_B17 built = d.b()->page_property_B17[c.page];
        const PAGE_MAP_B17 map = d.b()->page_map[c.page];
        // The filler makes sure that a correct record after the call was written by the call and
        // did not merely survive from the drive's construction.
        std::memset(d.b()->page_property_B17, 0xA5, n * sizeof(PAGE_PROPERTY_B17));
        std::memset(d.b()->page_map, 0xA5, n * sizeof(PAGE_MAP_B17));
        // Logging is opened up for the B17A row too, so its empty output shows that the function
        // prints nothing, not that the level held it back.
        d.ccp->debug_level[RVN_EH] = PL_LOG;
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
        c.init(d.slot);
        const std::string out = qlm_os_console_take();
        qlm_os_console_capture(false);
        EXPECT_EQ(std::memcmp(&d.b()->page_property_B17[c.page], &built, sizeof(built)), 0) << c.name;
        check_units(d, c.name);
        if (!c.line) {
            EXPECT_EQ(std::memcmp(&d.b()->page_map[c.page], &map, sizeof(map)), 0) << c.name;
            EXPECT_EQ(out, "") << c.name;
            continue;
        }
        const std::string head = c.name[0] == 'N' ? "n28_page_tbl_init, page " : "b47_page_tbl_init, page ";
        size_t count = 0;
        for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1))
            count++;
        // One line per page: 2112 for the B47R part and 4608 for the N28 part.
        EXPECT_EQ(count, n) << c.name;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out.substr(0, 400);
    }
    // A drive index without a controller is left alone.
    b17_page_tbl_init(QLM_NO_DRIVE);
    n28_page_tbl_init(QLM_MAX_DRIVES - 1);
}
