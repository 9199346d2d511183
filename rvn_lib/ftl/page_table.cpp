// Page tables of NAND types 2 (B17A), 3 (N28) and 5 (B47R).
#include "page_table.h"

#include "address.h"
#include "block_diag.h"
#include "rvn_controller.h"

#include <cstring>

namespace {

// Unit length and position of a page type. Types 2 and 3: 1, 4, 7 open a pair,
// 0, 3, 6, 9 are single, the rest close a pair. Type 5: 0 single, 1/2 a pair,
// 3/5/4 the first, middle and last of three.
pg_unit unit_of_type(xt_u8 nand_type, xt_u8 t)
{
    // A type 5 unit of three reads 3, 5, 4 in page order, so the middle page has the higher type
    // number. For page type 4 the result is prog_pass 2 with two pages before it and none after.
    if (nand_type == 5) {
        switch (t) {
        case 0: return {0, 0, 0, 1};
        case 1: return {1, 0, 1, 1};
        case 2: return {1, 1, 0, 1};
        case 3: return {2, 0, 2, 1};
        case 5: return {2, 1, 1, 1};
        case 4: return {2, 2, 0, 1};
        // A page type outside 0 to 5 gets known = 0 and zero offsets. Callers that ignore known
        // then handle the page as a unit of its own: page_front gives the page itself.
        default: return {0, 0, 0, 0};
        }
    }
    // NAND types 2 and 3 have no unknown case here: whatever is neither single nor opening is
    // returned as the closing page of a pair with known = 1.
    if (t == 0 || t == 3 || t == 6 || t == 9)
        return {0, 0, 0, 1};
    if (t == 1 || t == 4 || t == 7)
        return {1, 0, 1, 1};
    return {1, 1, 0, 1};
}

// A run of pages whose types repeat a pattern; snap and vt1 by page, type
// and the unit's first page.
struct page_row {
    // Both ends are inclusive. first has to be the first page of a unit, because fill_rows
    // restarts the pattern there and a shifted start would split pairs and triples.
    xt_u32 first, last;
    // Only the first pattern_len entries are used; the longest pattern in the rows has five. A
    // unit has to lie whole inside the pattern, as its pages are found by adjacency alone.
    xt_u8 pattern[6];
    xt_u8 pattern_len;
    // Plain function pointers, so the lambdas in the rows must not capture anything. Results are
    // cut to 16 bits when fill_rows stores them.
    xt_u32 (*snap)(xt_u32 page, xt_u8 type, xt_u32 front);
    xt_u32 (*vt1)(xt_u32 page, xt_u8 type, xt_u32 front);
};

xt_u32 same(xt_u32 p, xt_u8, xt_u32) { return p; }
xt_u32 zero(xt_u32, xt_u8, xt_u32) { return 0; }

// NAND type 2, pages 0 to 2303.
const page_row b17_rows[] = {
    {0, 11, {0}, 1, same, zero},
    {12, 35, {1, 2}, 2, [](xt_u32 p, xt_u8 t, xt_u32) { return t == 1 ? p + 1 : p; }, zero},
    {36, 59, {3}, 1, [](xt_u32 p, xt_u8, xt_u32) { return 3 * p - 47; }, zero},
    {60, 2219, {4, 5, 3}, 3,
     [](xt_u32 p, xt_u8 t, xt_u32) -> xt_u32 {
         // Types 4 and 5 are their own snap-read page. The type 3 page between two pairs is mapped
         // forward to a type 5 page, the closing page of a later pair.
         if (t != 3)
             return p;
         // The target stays in this same row, where the pattern also advances by three pages: page
         // 62 maps to 133 and page 65 to 136.
         if (p <= 2147)
             return p + 71;
         // Targets now lie mostly in the four-page pattern that starts at 2220, so they advance by
         // four while p advances by three: 2150 gives 2221, 2153 gives 2225, and 2186 ends at
         // 2269.
         if (p <= 2186)
             return p + (p - 2150) / 3 + 71;
         // Targets lie in the two-page pattern that starts at 2268, so they advance by two for
         // three pages: 2189 gives 2271, 2192 gives 2273, and the last one, 2219, gives 2291.
         return p - (p - 2189) / 3 + 82;
     },
     zero},
    {2220, 2267, {4, 5, 1, 2}, 4, [](xt_u32 p, xt_u8 t, xt_u32) { return t == 1 ? p + 1 : p; }, zero},
    {2268, 2291, {4, 5}, 2, same, zero},
    {2292, 2303, {0}, 1, same, zero},
};

// NAND type 5; pages from 2108 up are single.
const page_row b47_rows[] = {
    {0, 3, {0}, 1, same, [](xt_u32 p, xt_u8, xt_u32) { return 3 * p + 6; }},
    {4, 1047, {3, 5, 4}, 3, [](xt_u32, xt_u8, xt_u32 f) { return f + 2; },
     [](xt_u32, xt_u8, xt_u32 f) { return f <= 1033 ? f + 14 : 1049 + 2 * (f - 1036) / 3; }},
    {1048, 1063, {1, 2}, 2, [](xt_u32, xt_u8, xt_u32 f) { return f + 1; },
     [](xt_u32, xt_u8, xt_u32 f) { return f <= 1054 ? f + 9 : 1066 + 3 * (f - 1056) / 2; }},
    {1064, 2107, {3, 5, 4}, 3, [](xt_u32, xt_u8, xt_u32 f) { return f + 2; },
     [](xt_u32, xt_u8, xt_u32 f) { return f <= 2093 ? f + 14 : 2108 + (f - 2096) / 3; }},
};

// snap-read page of the common N28 word-line groups: (6),(9),(7,8) with the
// given offsets of types 6, 7 and 8.
#define N28_ROW_6978(a, b, c) [](xt_u32 p, xt_u8 t, xt_u32) -> xt_u32 { \
        return t == 6 ? p + (a) : t == 7 ? p + (b) : t == 8 ? p + (c) : p; }

// NAND type 3, pages 0 to 4607. The vendor columns wl and vt1_ppage are
// known for the first two word-line groups only.
const page_row n28_rows[] = {
    {0, 11, {0}, 1, same, [](xt_u32 p, xt_u8, xt_u32) { return 26 + 3 * p; }},
    {12, 23, {3}, 1, [](xt_u32 p, xt_u8, xt_u32) { return 3 * p - 10; },
     [](xt_u32 p, xt_u8, xt_u32) { return 133 + 4 * (p - 12); }},
    {24, 59, {6, 4, 5}, 3, [](xt_u32 p, xt_u8 t, xt_u32) { return t == 6 ? p + p / 3 + 101 : p; }, zero},
    {60, 131, {6, 7, 8}, 3,
     [](xt_u32 p, xt_u8 t, xt_u32) {
         // p / 3 adds one page per three-page group, because the targets lie in the four-page
         // groups from 132 on. Page 60 gives 181, while 61 and 62 both give 133: the constants of
         // types 7 and 8 differ by one so that the pair shares a target.
         return t == 6 ? p + p / 3 + 101 : t == 7 ? p + p / 3 + 52 : p + p / 3 + 51;
     },
     zero},
    {132, 2147, {6, 9, 7, 8}, 4, N28_ROW_6978(145, 95, 94), zero},
    {2148, 2195, {3, 9, 7, 8}, 4,
     [](xt_u32 p, xt_u8 t, xt_u32) { return t == 3 ? p + 51 : t == 7 ? p + 95 : t == 8 ? p + 94 : p; }, zero},
    {2196, 2243, {6, 9, 4, 5}, 4, [](xt_u32 p, xt_u8 t, xt_u32) { return t == 6 ? p + 97 : p; }, zero},
    {2244, 2291, {3, 9, 7, 8}, 4,
     [](xt_u32 p, xt_u8 t, xt_u32) { return t == 3 ? p + 51 : t == 7 ? p + 47 : t == 8 ? p + 46 : p; }, zero},
    {2292, 2339, {6, 9, 4, 5}, 4, [](xt_u32 p, xt_u8 t, xt_u32) { return t == 6 ? p + 121 : p; }, zero},
    {2340, 2375, {3, 7, 8}, 3,
     [](xt_u32 p, xt_u8 t, xt_u32) { return t == 3 ? p + 38 : t == 7 ? p + p / 3 - 708 : p + p / 3 - 709; }, zero},
    {2376, 2411, {6, 4, 5}, 3, [](xt_u32 p, xt_u8 t, xt_u32) { return t == 6 ? p + p / 3 - 671 : p; }, zero},
    {2412, 2459, {3, 9, 7, 8}, 4,
     [](xt_u32 p, xt_u8 t, xt_u32) { return t == 3 ? p - p / 4 + 653 : t == 7 ? p + 83 : t == 8 ? p + 82 : p; },
     zero},
    {2460, 2495, {6, 4, 5}, 3, [](xt_u32 p, xt_u8 t, xt_u32) { return t == 6 ? p + p / 3 - 699 : p; }, zero},
    {2496, 2543, {6, 9, 7, 8}, 4, N28_ROW_6978(133, 83, 82), zero},
    {2544, 2579, {6, 7, 8}, 3,
     [](xt_u32 p, xt_u8 t, xt_u32) {
         // The same scheme as for pages 60 to 131 with other constants: 2544 gives 2677, and the
         // pair 2545 and 2546 shares 2629. The next group is four pages further on, at 2681 and
         // 2633.
         return t == 6 ? p + p / 3 - 715 : t == 7 ? p + p / 3 - 764 : p + p / 3 - 765;
     },
     zero},
    {2580, 4403, {6, 9, 7, 8}, 4, N28_ROW_6978(145, 95, 94), zero},
    {4404, 4451, {6, 9, 7, 8}, 4, [](xt_u32 p, xt_u8 t, xt_u32) {
         // Type 6 targets lie in the five-page pattern from 4548 on, hence the p / 4 step: 4404
         // gives 4549 and 4408 gives 4554. The pair 4406 and 4407 still uses a fixed distance and
         // shares 4501.
         return t == 6 ? p + p / 4 - 956 : t == 7 ? p + 95 : t == 8 ? p + 94 : p; }, zero},
    {4452, 4499, {6, 9, 7, 8}, 4, [](xt_u32 p, xt_u8 t, xt_u32) {
         // Here the pair moves into the five-page pattern as well: 4452 gives 4552, and 4454 and
         // 4455 share 4549. The two targets are the two type 9 pages of one group.
         return t == 6 ? p + p / 4 - 1013 : t == 7 ? p + p / 4 - 1018 : t == 8 ? p + p / 4 - 1019 : p; }, zero},
    {4500, 4547, {3, 9, 7, 8}, 4, [](xt_u32 p, xt_u8 t, xt_u32) {
         // Page 4500 gives 4551, the type 5 page of its target group, and the pair 4502 and 4503
         // shares 4552, the type 9 page after it.
         return t == 3 ? p + p / 4 - 1074 : t == 7 ? p + p / 4 - 1075 : t == 8 ? p + p / 4 - 1076 : p; }, zero},
    {4548, 4607, {0, 9, 4, 5, 9}, 5, same, zero},
};

// Fills page_property_B17 from the rows of NAND type nt.
void fill_rows(block_ctrl *bcp, xt_u8 nt, const page_row *rows, size_t nrows)
{
    // The table is built in passes: defaults for every page, then the rows, then the links between
    // units. The links need the final page types, so they come last. The caller has checked that
    // page_property_B17 is allocated.
    const xt_u32 num_pg = bcp->geo.cf->num_pg;
    PAGE_PROPERTY_B17 *pp = bcp->page_property_B17;
    // Pages the rows do not cover are single pages.
    for (xt_u32 p = 0; p < num_pg; p++)
        pp[p] = PAGE_PROPERTY_B17{0, 0, (xt_u16)p, 0, 0, (xt_u16)(nt == 5 ? p : 0)};
    // Rows overwrite the defaults. For NAND type 5 the rows end at page 2107, so a later page
    // keeps type 0 and itself as snap-read and vt1 page.
    for (size_t r = 0; r < nrows; r++) {
        const page_row &row = rows[r];
        // The second bound keeps the writes inside the num_pg records when a drive has fewer pages
        // than the row describes.
        for (xt_u32 p = row.first; p <= row.last && p < num_pg; p++) {
            // The pattern index counts from the row's first page, not from page 0: on NAND type 2,
            // page 64 in the row from 60 has index 4 % 3 = 1 and so type 5.
            const xt_u8 t = row.pattern[(p - row.first) % row.pattern_len];
            // Every page of a unit passes the same front to snap and vt1. On NAND type 5, pages 4,
            // 5 and 6 all have front 4, which gives snap-read page 6 and vt1 page 18 for the three
            // of them.
            const xt_u32 front = p - unit_of_type(nt, t).del_str_page;
            pp[p].page_type = t;
            pp[p].snapread_ppage = (xt_u16)row.snap(p, t, front);
            pp[p].vt1_ppage = (xt_u16)row.vt1(p, t, front);
        }
    }
    if (nt == 3) {
        // The two groups of twelve match the first two rows of n28_rows, which hold single pages.
        for (xt_u32 p = 0; p < num_pg && p < 24; p++)
            pp[p].wl = p < 12 ? 0 : 1;
    }
    // All pages of a unit link to the same next unit: with the three-page unit 4 to 6 of NAND type
    // 5, 4 + 2 + 1, 5 + 1 + 1 and 6 + 0 + 1 all give 7.
    for (xt_u32 p = 0; p < num_pg; p++) {
        const pg_unit u = unit_of_type(nt, pp[p].page_type);
        const xt_u32 next = p + u.del_lst_page + 1;
        pp[p].next_prog_page = (xt_u16)next;
        pp[p].next_prog_page_type = next < num_pg ? 0xFF : 0; // resolved below
    }
    // The last unit links to num_pg, one past the table, so the bound is needed before pp[next] is
    // read; its next type is 0.
    for (xt_u32 p = 0; p < num_pg; p++) {
        const xt_u32 next = pp[p].next_prog_page;
        pp[p].next_prog_page_type = next < num_pg ? pp[next].page_type : 0;
    }
}

void b17_tables(block_ctrl *bcp)
{
    // The loop below writes only every third or fourth entry of these four tables. Clearing them
    // first makes the entries in between read as 0.
    std::memset(bcp->B17_owl_wl67, 0, sizeof(bcp->B17_owl_wl67));
    std::memset(bcp->B17_owl_wl68, 0, sizeof(bcp->B17_owl_wl68));
    std::memset(bcp->B17_owl_lp_wl67, 0, sizeof(bcp->B17_owl_lp_wl67));
    std::memset(bcp->B17_owl_lp_wl68, 0, sizeof(bcp->B17_owl_lp_wl68));
    // Highest index written is 33 for the tables stepped by three and 44 for the one stepped by
    // four. The wl67 values rise from 36 to 47 and 107 to 118; the wl68 values fall from 48 to 26
    // and 119 to 108.
    for (xt_u32 k = 0; k < 12; k++) {
        bcp->B17_owl_wl67[3 * k] = (xt_u8)(36 + k);
        bcp->B17_owl_wl68[4 * k] = (xt_u8)(48 - 2 * k);
        bcp->B17_owl_lp_wl67[3 * k] = (xt_u8)(107 + k);
        bcp->B17_owl_lp_wl68[3 * k] = (xt_u8)(119 - k);
    }
    // Entries 0 to 23 are filled without gaps, with 61, 63 and so on up to 107.
    for (xt_u32 k = 0; k < 24; k++)
        bcp->B17_owl_lp_wl4[k] = (xt_u8)(61 + 2 * k);
    // The map is optional; blk_bpage_pba_2_physical_pba checks the same pointer and refuses the
    // translation without it.
    if (!bcp->page_map)
        return;
    const xt_u32 num_pg = bcp->geo.cf->num_pg;
    // n is the boot page number and advances once per program unit, so it falls behind p at each
    // pair: page 12 is entry 12, page 13 is skipped, page 14 is entry 13. With all 2304 pages the
    // loop writes 1536 entries, which page_map must have room for.
    xt_u32 n = 0;
    for (xt_u32 p = 0; p < num_pg; p++) {
        const xt_u8 t = bcp->page_property_B17[p].page_type;
        // These types close a pair, whose entry was made for its opening page.
        if (t == 2 || t == 5 || t == 8)
            continue;
        // Set for a unit of two pages, whose second page has no boot page number of its own.
        bcp->page_map[n].need_padding = (t == 1 || t == 4 || t == 7) ? 1 : 0;
        bcp->page_map[n].reverved = 0;
        bcp->page_map[n].hardware_page = (xt_u16)p;
        n++;
    }
}

// with_vt1 is set by the NAND type 5 caller. In n28_rows the vt1 column is 0 from page 24 on, and
// the NAND type 3 caller leaves it out of the line.
void log_table(const block_ctrl *bcp, const char *func, bool with_vt1)
{
    for (xt_u32 p = 0; p < bcp->geo.cf->num_pg; p++) {
        const PAGE_PROPERTY_B17 &r = bcp->page_property_B17[p];
        if (with_vt1)
            BLK_LOG(bcp, RVN_EH, PL_LOG,
                    "%s, page %d, page_type %d, vt1_ppage %d, snapread_ppage %d, next_prog %d, next_prog_type %d\n",
                    func, p, r.page_type, r.vt1_ppage, r.snapread_ppage, r.next_prog_page, r.next_prog_page_type);
        else
            BLK_LOG(bcp, RVN_EH, PL_LOG, "%s, page %d, page_type %d, snapread_ppage%d, next_prog %d, next_prog_type %d\n",
                    func, p, r.page_type, r.snapread_ppage, r.next_prog_page, r.next_prog_page_type);
    }
}

// The block manager of a drive whose page table is allocated (none while the
// drive has no block manager or its NAND type has no table).
block_ctrl *page_tbl_of(xt_u8 drive)
{
    const rvn_controller *ccp = rvn_get_ctrl(drive);
    block_ctrl *bcp = ccp ? ccp->blk_ctrl : nullptr;
    return bcp && bcp->page_property_B17 ? bcp : nullptr;
}

} // namespace

void b17_page_tbl_init(xt_u8 drive)
{
    block_ctrl *bcp = page_tbl_of(drive);
    if (!bcp)
        return;
    // fill_rows has to run first: b17_tables derives the boot-page map from the page types it
    // stores.
    fill_rows(bcp, 2, b17_rows, sizeof(b17_rows) / sizeof(b17_rows[0]));
    b17_tables(bcp);
}

void n28_page_tbl_init(xt_u8 drive)
{
    block_ctrl *bcp = page_tbl_of(drive);
    if (!bcp)
        return;
    fill_rows(bcp, 3, n28_rows, sizeof(n28_rows) / sizeof(n28_rows[0]));
    log_table(bcp, __func__, false);
}

void b47_page_tbl_init(xt_u8 drive)
{
    block_ctrl *bcp = page_tbl_of(drive);
    if (!bcp)
        return;
    fill_rows(bcp, 5, b47_rows, sizeof(b47_rows) / sizeof(b47_rows[0]));
    log_table(bcp, __func__, true);
}

// The base of the other page queries. It writes no log and never fails: a NAND type without a
// table, a page past the end or an unallocated table gives a single page with known = 1, so known
// = 0 means that a table record held an undefined type.
pg_unit page_unit_of(const block_ctrl *bcp, xt_u32 page)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (!nand_multi_pass(cf) || page >= cf->num_pg || !bcp->page_property_B17)
        return {0, 0, 0, 1};
    return unit_of_type(cf->nand_type, bcp->page_property_B17[page].page_type);
}

// On NAND type 5, page 6 has two pages of its unit before it, so the result is 4.
xt_u32 page_front(const block_ctrl *bcp, xt_u32 page) { return page - page_unit_of(bcp, page).del_str_page; }

xt_u32 page_next_prog(const block_ctrl *bcp, xt_u32 page)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // The same three conditions as in page_unit_of, so that both treat such a page as a unit of
    // one.
    if (!nand_multi_pass(cf) || page >= cf->num_pg || !bcp->page_property_B17)
        return page + 1;
    return bcp->page_property_B17[page].next_prog_page;
}

// get_page_feature calls this twice, before and after it fills the feature word. The first call
// reports the type and an unknown one, the second the offsets.
static void log_type5(const block_ctrl *bcp, xt_u32 page, const pg_unit &u, xt_u8 t, bool first)
{
    if (first) {
        BLK_LOG(bcp, RVN_INIT, PL_LOG, "page %d type %d\n", page, t);
        if (!u.known)
            BLK_LOG(bcp, RVN_INIT, PL_LOG, "wrong page type page %d, tp %d\n", page, t);
    } else {
        BLK_LOG(bcp, RVN_INIT, PL_LOG, "page %d type %d, del_str_pg %d del_lst_pg %d\n", page, t, u.del_str_page,
                u.del_lst_page);
    }
}

void get_page_feature(const block_ctrl *bcp, xt_u32 page, page_feature *feat)
{
    const pg_unit u = page_unit_of(bcp, page);
    // Only NAND type 5 is logged, and only for a page with a table record; the type is not read
    // otherwise.
    const bool t5 = bcp->geo.cf->nand_type == 5 && page < bcp->geo.cf->num_pg;
    const xt_u8 t = t5 ? bcp->page_property_B17[page].page_type : 0;
    if (t5)
        log_type5(bcp, page, u, t, true);
    // For an unknown type the caller's word keeps its old contents, so a caller that does not
    // check the type has to clear it beforehand.
    if (u.known) {
        feat->prog_pass = u.prog_pass;
        feat->del_str_page = u.del_str_page;
        feat->del_lst_page = u.del_lst_page;
    }
    if (t5)
        log_type5(bcp, page, u, t, false);
}

void page_feat(const block_ctrl *bcp, xt_u32 page, xt_u32 *del_str_pg, xt_u32 *del_lst_pg)
{
    // Zeroed because get_page_feature may leave it untouched; an unknown type then yields 0 pages
    // before and after.
    page_feature f{};
    get_page_feature(bcp, page, &f);
    *del_str_pg = (xt_u32)f.del_str_page;
    *del_lst_pg = (xt_u32)f.del_lst_page;
}

xt_u8 page_pg_type(const block_ctrl *bcp, xt_u32 page)
{
    const pg_unit u = page_unit_of(bcp, page);
    // known is 0 only after a table record was read for this page, so reading the record again for
    // the message is within the table. The result for such a page is 0, the same as for a single
    // page.
    if (!u.known)
        BLK_LOG(bcp, RVN_INIT, PL_LOG, "wrong page type page %d, tp %d\n", page,
                bcp->page_property_B17[page].page_type);
    return u.prog_pass;
}

xt_u32 blk_get_page_type(const block_ctrl *bcp, xt_u32 page, xt_u32 buf[7])
{
    // buf receives the list of type numbers in its first six entries and the type of the page in
    // buf[6]. The return value is 0 in every case, so an unsupported page or NAND type shows only
    // as 0xFFFFFFFF in buf[6].
    static const xt_u32 kinds[6] = {0, 1, 2, 3, 5, 4};
    for (int i = 0; i < 6; i++)
        buf[i] = kinds[i];
    const qlm_board_nand_type *cf = bcp->geo.cf;
    xt_u32 t;
    if (nand_multi_pass(cf)) {
        t = page < cf->num_pg ? bcp->page_property_B17[page].page_type : 0xFFFFFFFF;
    } else if (cf->nand_type == 0) {
        // The type follows from the page number alone. In the middle range odd pages are 1 and
        // even pages 2; past 960 the odd pages become 0, so 959 gives 1, 960 gives 2 and 961 gives
        // 0.
        if (page < 32)
            t = 0;
        else if (page < 64)
            t = 1;
        else if (page <= 960)
            t = (page & 1) ? 1 : 2;
        else
            t = (page & 1) ? 0 : 2;
    } else {
        t = 0xFFFFFFFF;
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "Only B17A and L06 are supported now\n");
    }
    buf[6] = t;
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "page type cnt: 0x%x\n", t);
    return 0;
}

xt_u32 blk_get_block_type(const block_ctrl *bcp, xt_u32 block)
{
    // The exceptions for low block numbers differ: block 1 alone on NAND type 1, blocks 0 and 1 on
    // NAND type 5. An unlisted NAND type gives 0xFFFFFFFF.
    switch (bcp->geo.cf->nand_type) {
    case 0: return 1;
    case 1: return block == 1 ? 0 : 2;
    case 2: return 2;
    case 3: return 3;
    case 5: return block <= 1 ? 0 : 2;
    default: return 0xFFFFFFFF;
    }
}

xt_u64 blk_bpage_pba_2_physical_pba(const block_ctrl *bcp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    xt_u64 r = pba;
    // On the other NAND types the address is returned unchanged.
    if (cf->nand_type == 2) {
        const xt_u32 page = addr_page(&bcp->geo, pba);
        // The smaller of the two page counts bounds the index into page_map.
        const xt_u32 valid = cf->b17_logic_page_num < cf->num_pg ? cf->b17_logic_page_num : cf->num_pg;
        if (page >= valid || !bcp->page_map) {
            r = ERROR_INVALID_PARAM;
        } else {
            // Only the page field is replaced; die, block and offset bits stay. Boot page 13, for
            // example, becomes hardware page 14, since page 13 is the second half of a pair.
            r = (pba & ~(cf->sw_mask_pg << cf->sw_off_pg)) |
                ((xt_u64)bcp->page_map[page].hardware_page << cf->sw_off_pg);
        }
    }
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: bpage pba: 0x%x, phy pba: 0x%x\n", "bpage_pba_2_physical_pba", (xt_u32)pba,
            (xt_u32)r);
    return r;
}
