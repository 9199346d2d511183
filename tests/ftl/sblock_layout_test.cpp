// Superblock data layout: skip maps, usable space, data offsets and the
// address walk, append points and parity-group queries.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

#include "layout_fixture.h"
#include "read.h"
#include "os/os_control.h"

using namespace layout_test;

namespace {

struct layout_case {
    const char *name;
    qlm_board_nand_type cf;
    xt_u8 stream;
};

// Single-pass (type 0, and the system stream of type 2) and multi-pass (types 2 and 5) layouts.
std::vector<layout_case> layouts()
{
    return {{"type0", type0(), 0}, {"type2-sys", type2(), RVN_SYS_STREAM}, {"type2", type2(), 0},
            {"type5", type5(), 0}, {"type5-sys", type5(), RVN_SYS_STREAM}};
}

// Some bad planes, a die with every plane bad, and on type 5 a remap die bad.
void spoil(drive &d, xt_u32 s)
{
    d.die(s, 3).bad_bitmap = 0x2;  // one plane of die 3 of group 0
    d.die(s, 40).bad_bitmap = 0xF; // die 8 of group 1: every plane
    d.die(s, 10).bad_bitmap = 0x9; // two planes
    if (d.cf.nand_type == 5)
        d.die(s, 12).bad_bitmap = 0xC; // the remap die of position 12: both planes
}

bool slot_is_bad(drive &d, xt_u64 pba)
{
    const xt_u32 plane = addr_plane(d.g(), pba) & (d.cf.nand_type == 5 ? 1 : 3);
    return (get_vbd_pl_mask(d.b(), pba) >> plane) & 1;
}

} // namespace

TEST(SblockLayoutTest, CleanSuperblockCounts)
{
    for (auto &c : layouts()) {
        drive d(c.cf);
        d.bind(2, c.stream);
        const xt_u32 dw = d.g()->die_width;
        for (xt_u32 grp = 0; grp < d.g()->groups; grp++) {
            EXPECT_EQ(get_parity_size(d.b(), 2, grp), 31 * dw) << c.name;
            EXPECT_EQ(get_parity_b2n_num(d.b(), 2, grp), 31u);
        }
        const xt_u32 pages = c.stream == RVN_SYS_STREAM ? c.cf.num_slc_pg : c.cf.num_pg;
        EXPECT_EQ(d.param(2).total_aval_len, d.g()->groups * 31 * dw * pages) << c.name;
        EXPECT_EQ(get_sblock_space(d.b(), 2, 0), d.g()->groups * 32 * dw * c.cf.num_pg);
        EXPECT_EQ(xt_u64(d.param(2).append_PBA), get_first_pba(d.b(), 2));
        EXPECT_EQ(get_first_pba(d.b(), 2), (xt_u64)2 << c.cf.sw_off_blk);
    }
}

TEST(SblockLayoutTest, BadPlanesShrinkTheirGroups)
{
    for (auto &c : layouts()) {
        drive d(c.cf);
        spoil(d, 2);
        d.bind(2, c.stream);
        const xt_u32 dw = d.g()->die_width, upp = d.g()->number_of_4k_per_plane;
        if (c.cf.nand_type == 5) {
            // Group 0: die 3 loses plane 1, die 10 plane 0 and 1 (bits 0, 3 -> first half: 0b01).
            EXPECT_EQ(get_parity_size(d.b(), 2, 0), 31 * dw - upp - upp) << c.name;
            EXPECT_EQ(get_parity_b2n_num(d.b(), 2, 0), 31u);
            // Group 1: physical position 40 -> both planes of the first half.
            EXPECT_EQ(get_parity_b2n_num(d.b(), 2, 1), 30u);
            // Groups 2 and 3 read bits 2-3: position 10 (0x9 -> 0b10), 12 (0xC -> all), 40 (0xF -> all).
            EXPECT_EQ(get_parity_size(d.b(), 2, 2), 31 * dw - upp - dw);
            EXPECT_EQ(get_parity_b2n_num(d.b(), 2, 2), 30u);
            EXPECT_EQ(get_parity_b2n_num(d.b(), 2, 3), 30u);
        } else {
            EXPECT_EQ(get_parity_size(d.b(), 2, 0), 31 * dw - upp - 2 * upp) << c.name;
            EXPECT_EQ(get_parity_b2n_num(d.b(), 2, 0), 31u);
            EXPECT_EQ(get_parity_size(d.b(), 2, 1), 30 * dw);
            EXPECT_EQ(get_parity_b2n_num(d.b(), 2, 1), 30u);
        }
    }
}

// pba_shift from the first PBA visits every good data slot exactly once, in
// program order, and pba2offset is its inverse; past the end lies the next
// superblock.
TEST(SblockLayoutTest, ShiftAndOffsetAreInverseOverWholeSuperblocks)
{
    for (auto &c : layouts()) {
        drive d(c.cf);
        spoil(d, 5);
        d.bind(5, c.stream);
        const xt_u64 first = get_first_pba(d.b(), 5);
        const xt_u32 total = d.param(5).total_aval_len;
        std::set<xt_u64> seen;
        xt_u64 prev = 0;
        for (xt_u32 n = 0; n < total; n++) {
            const xt_u64 p = pba_shift(d.b(), first, n);
            ASSERT_EQ(addr_sblock(d.g(), p), 5u) << c.name << " n " << n;
            ASSERT_EQ(pba2offset(d.b(), p), n) << c.name << std::hex << " pba " << p;
            ASSERT_NE(lay_die_in_group(d.g(), lay_slot(d.g(), p)), 31u) << c.name;
            ASSERT_FALSE(slot_is_bad(d, p)) << c.name << std::hex << " pba " << p;
            ASSERT_TRUE(seen.insert(p).second);
            if (n > 0) {
                ASSERT_EQ(blk_compare_pba(d.b(), prev, p), -1) << c.name << std::hex << " " << prev << " " << p;
            }
            prev = p;
        }
        EXPECT_EQ(pba_shift(d.b(), first, total), (xt_u64)6 << c.cf.sw_off_blk) << c.name;
        EXPECT_EQ(get_last_pba(d.b(), 5), prev);
        EXPECT_EQ(get_data_space(d.b(), first), total) << c.name;
        // Shifting from the middle equals shifting from the start.
        const xt_u64 mid = pba_shift(d.b(), first, total / 3);
        EXPECT_EQ(pba_shift(d.b(), mid, total / 5), pba_shift(d.b(), first, total / 3 + total / 5)) << c.name;
    }
}

TEST(SblockLayoutTest, ShiftCrossesGroupsAndPages)
{
    drive d(type0());
    spoil(d, 4);
    d.bind(4);
    const qlm_board_nand_type &cf = d.cf;
    const xt_u64 base = (xt_u64)4 << cf.sw_off_blk;
    // Last good slot of group 0 (die 30, unit 15) -> first good slot of group 1.
    const xt_u64 last_g0 = base + (30u << cf.sw_off_ch) + 15;
    EXPECT_EQ(pba_shift(d.b(), last_g0, 1), base + (1u << (cf.sw_off_ce + 1)));
    // Last slot of the last group -> group 0 of the next page.
    const xt_u64 last_g1 = base + (1u << (cf.sw_off_ce + 1)) + (30u << cf.sw_off_ch) + 15;
    EXPECT_EQ(pba_shift(d.b(), last_g1, 1), base + (1u << cf.sw_off_pg));
    // Past the last page: start of the next superblock.
    const xt_u64 last_page = last_g1 + ((xt_u64)(cf.num_pg - 1) << cf.sw_off_pg);
    EXPECT_EQ(pba_shift(d.b(), last_page, 1), (xt_u64)5 << cf.sw_off_blk);
    // Die 3 has plane 1 bad: unit 3 of plane 0 is followed by plane 2's first unit.
    const xt_u64 d3 = base + (3u << cf.sw_off_ch);
    EXPECT_EQ(pba_shift(d.b(), d3 + 3, 1), d3 + 8);
    EXPECT_EQ(get_paritygroup_size(d.b(), d3 + 8, 0), 3u * 16 + 4);
    EXPECT_EQ(get_padding_size(d.b(), d3 + 8), get_parity_size(d.b(), 4, 0) - (3u * 16 + 4));
    EXPECT_EQ(isfirstpba_paritygroup(d.b(), base), 1);
    EXPECT_EQ(get_parity_pba(d.b(), d3 + 8, 0), base + (31u << cf.sw_off_ch));
    EXPECT_EQ(get_last_parity_pba(d.b(), 4), (last_page & ~0xFULL) + (1u << cf.sw_off_ch)); // die 31
}

TEST(SblockLayoutTest, CommitLengthAppendPointAndOffsets)
{
    drive d(type0());
    d.bind(7);
    BLOCK_PARAM &bp = d.param(7);
    const xt_u32 total = bp.total_aval_len;
    const xt_u64 first = get_first_pba(d.b(), 7);
    qlm_active_blk *slot = &d.b()->block_manager.blk_fifo.blk_list[4];

    bp.status = BS_FREE_BLOCK_ERASED;
    EXPECT_EQ(get_append_point(d.b(), 7, 0), first);

    struct {
        xt_u64 cp, pad, ucp;
        xt_u32 user_flag;
        xt_u32 len, head;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {RVN_UNIT_BYTES * 10 + 100, 0, 0, 1, 10, 100},
        {RVN_UNIT_BYTES * 10, 20, 3, 0, 13, 20},
        {RVN_UNIT_BYTES * 10, 20, 3, 1, 10, 20},
    };
    slot->blk_id = 7;
    slot->status = BS_ACTIVE_BLOCK;
    for (auto &c : cases) {
        slot->cp_cpl_sz = c.cp;
        slot->size_spare_padding = c.pad;
        slot->ucp_cpl_sz = c.ucp;
        xt_u32 head = 99;
        EXPECT_EQ(get_block_commit_len(d.b(), 7, &head, c.user_flag), c.len);
        EXPECT_EQ(head, c.head);
        EXPECT_EQ(get_append_point(d.b(), 7, c.user_flag), c.len ? pba_shift(d.b(), first, c.len) : first);
    }
    // A partial unit pending counts as used.
    slot->cp_cpl_sz = RVN_UNIT_BYTES * 10 + 100;
    slot->ucp_cpl_sz = 0;
    slot->size_spare_padding = 0;
    EXPECT_EQ(get_offset_pba(d.b(), 7, 0, 1), pba_shift(d.b(), first, 11));
    EXPECT_EQ(get_offset_pba(d.b(), 7, total, 1), 0xFFFFFFFFu);
    EXPECT_EQ(get_data_space(d.b(), get_offset_pba(d.b(), 7, total, 1)), 0u);
    EXPECT_EQ(get_offset_pba(d.b(), 7, total - 11, 1), (xt_u64)8 << d.cf.sw_off_blk);

    // Full superblock: next superblock's start. Parity written once the
    // append point has left the group row.
    slot->status = 0;
    bp.status = BS_SEALED_BLOCK;
    bp.total_cp_sz = total;
    bp.total_ucp_sz = 0;
    EXPECT_EQ(get_append_point(d.b(), 7, 0), (xt_u64)8 << d.cf.sw_off_blk);
    bp.total_cp_sz = 100; // inside group 0 of page 0
    EXPECT_EQ(blk_parity_written(d.b(), first), 0u);
    bp.total_cp_sz = 31 * 16 + 1; // first unit of group 1
    EXPECT_EQ(blk_parity_written(d.b(), first), 1u);
    EXPECT_EQ(blk_parity_written(d.b(), first + (1u << (d.cf.sw_off_ce + 1))), 0u);
    // Committed beyond the usable space: an impossible state gives 0.
    bp.total_cp_sz = total + 1;
    EXPECT_EQ(get_append_point(d.b(), 7, 0), 0u);
}

// Every read's snap-read check looks up its superblock's commit length: the
// looks share the list lock, so one goes on while another holds it shared.
TEST(SblockLayoutTest, CommitLengthLooksShareTheListLock)
{
    drive d(type0());
    d.bind(7);
    qlm_active_blk *slot = &d.b()->block_manager.blk_fifo.blk_list[4];
    slot->blk_id = 7;
    slot->status = BS_ACTIVE_BLOCK;
    slot->cp_cpl_sz = RVN_UNIT_BYTES * 10;
    unsigned long fl = 0;
    linux_read_lock_irqsave(&d.b()->blk_fifo_lock, &fl);
    auto look = std::async(std::launch::async, [&] { return get_block_commit_len(d.b(), 7, nullptr, 1); });
    const bool ended = look.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    linux_read_unlock_irqrestore(&d.b()->blk_fifo_lock, fl);
    EXPECT_TRUE(ended);
    EXPECT_EQ(look.get(), 10u);
}

TEST(SblockLayoutTest, FirstValidAddresses)
{
    drive d(type0());
    d.die(9, 0).bad_bitmap = 0xF;
    d.die(9, 1).bad_bitmap = 0x1;
    d.bind(9);
    const xt_u64 base = (xt_u64)9 << d.cf.sw_off_blk;
    EXPECT_EQ(get_first_pba(d.b(), 9), base + (1u << d.cf.sw_off_ch) + 4);
    EXPECT_EQ(get_first_valid_pba_sblock(d.b(), 9), base + (1u << d.cf.sw_off_ch) + 4);
    EXPECT_EQ(get_first_valid_pba_stripe(d.b(), base + (1u << d.cf.sw_off_ch) + 9), base + (1u << d.cf.sw_off_ch) + 4);
    EXPECT_EQ(get_first_valid_pba_stripe(d.b(), base + 3), 0xFFFFFFFFu);
    EXPECT_EQ(fm_mirror_pba(d.b(), base + 5), base + 5 + (1u << d.cf.sw_off_ch));
    // The stored table fields of an already bound superblock stay.
    d.param(9).total_append_len = 77;
    create_skip_maps(d.b(), 9, 1);
    EXPECT_EQ(d.param(9).total_append_len, 77u);
    EXPECT_EQ(d.param(9).stream, 0);
}

TEST(SblockLayoutTest, PageSpaceAndNextHeader)
{
    drive d(type2());
    d.die(3, 0).bad_bitmap = 0x2; // plane 1 of die 0 bad
    d.bind(3);
    const qlm_board_nand_type &cf = d.cf;
    const xt_u64 base = ((xt_u64)3 << cf.sw_off_blk) | ((xt_u64)62 << cf.sw_off_pg); // single page
    qlmError st = NO_ERROR;
    EXPECT_EQ(page_space_offset(d.b(), base, &st), 12u * RVN_UNIT_BYTES);
    EXPECT_EQ(page_space_offset(d.b(), base + 8, &st), 8u * RVN_UNIT_BYTES); // unit 8 is the 5th good
    EXPECT_EQ(st, NO_ERROR);
    qlm_os_console_capture(true);
    (void)qlm_os_console_take();
    EXPECT_EQ(page_space_offset(d.b(), (xt_u64)99 << cf.sw_off_blk, &st), (xt_u32)ERROR_ASSERT);
    EXPECT_EQ(st, ERROR_ASSERT);
    // An address out of range is said as such (not as a damaged block manager).
    const std::string said = qlm_os_console_take();
    qlm_os_console_capture(false);
    EXPECT_NE(said.find("page_space_offset: pba "), std::string::npos) << said;
    EXPECT_NE(said.find(", sblock 99, entity 0"), std::string::npos) << said;
    EXPECT_EQ(said.find("bcp gets corrupted"), std::string::npos);

    xt_u16 hdr = 0;
    // Room left: the next header follows in the same unit, or the next good unit.
    EXPECT_EQ(next_header_pba(d.b(), base + 3, 0, 0, 2000, 9 * RVN_UNIT_BYTES, 100, &hdr), base + 3);
    EXPECT_EQ(hdr, 2000);
    EXPECT_EQ(next_header_pba(d.b(), base + 3, 1, 0, 4200, 9 * RVN_UNIT_BYTES, 100, &hdr), base + 8);
    EXPECT_EQ(hdr, 80);
    // No room: byte 0 of the first good unit of the next die page (next die).
    const xt_u64 last = base + 15;
    EXPECT_EQ(next_header_pba(d.b(), last, 0, 0, 4000, RVN_UNIT_BYTES, 200, &hdr),
              base + (1u << cf.sw_off_ch));
    EXPECT_EQ(hdr, 0);
    // On the first page of a pair the next die page is the pair's second page.
    const xt_u64 pair = ((xt_u64)3 << cf.sw_off_blk) | ((xt_u64)60 << cf.sw_off_pg) | (2u << cf.sw_off_ch);
    EXPECT_EQ(next_header_pba(d.b(), pair + 15, 0, 0, 4000, RVN_UNIT_BYTES, 200, &hdr), pair + (1u << cf.sw_off_pg));
    // ... and after the pair's second page, the next die at the pair's first page.
    EXPECT_EQ(next_header_pba(d.b(), pair + (1u << cf.sw_off_pg) + 15, 0, 0, 4000, RVN_UNIT_BYTES, 200, &hdr),
              pair + (1u << cf.sw_off_ch));
}

namespace {

// The next die page after the last good unit of die page p, by page kind:
// next page of the same die, next die k pages lower, or next die on the same
// page; parity dies and dies without good slots are stepped over, and past
// the last group the walk carries into the following page(s).
xt_u64 next_die_page_by_kind(drive &d, xt_u64 p, bool slc)
{
    const qlm_board_nand_type &cf = d.cf;
    const block_ctrl *b = d.b();
    const xt_u64 E = 1ull << cf.sw_off_ch, P = 1ull << cf.sw_off_pg;
    const xt_u64 align = ~(E - 1);
    const xt_u32 gbits = cf.sw_off_pg - cf.sw_off_ce - 1;
    const xt_u32 g = (xt_u32)((p >> (cf.sw_off_ce + 1)) & ((1u << gbits) - 1));
    const bool last = g == d.g()->num_blk_entrity / 32 - 1;
    const xt_u32 page = addr_page(d.g(), p);
    auto parity = [&](xt_u64 q) { return parity_group_check(b, q) != 0; };
    // k pages lower on the next die (0: same page), or -1 for the next page of this die.
    int lower = 0;
    if (!slc && cf.nand_type == 5) {
        xt_u32 str = 0, lst = 0;
        page_feat(b, page, &str, &lst);
        lower = lst ? -1 : (int)str;
    } else if (!slc && nand_multi_pass(&cf)) {
        const xt_u8 t = b->page_property_B17[page].page_type;
        lower = (t == 1 || t == 4 || t == 7) ? -1 : (t == 2 || t == 5 || t == 8) ? 1 : 0;
    }
    xt_u64 q;
    if (lower < 0) {
        q = (p + P) & align;
    } else {
        q = (p + E - lower * P) & align;
        if (parity(q)) {
            q += E;
            if (lower > 0 && last) q += lower * P;
        }
    }
    while (lower >= 0 && b->pl_pba_off_map[get_vbd_pl_mask(b, q)][16] == 0) {
        q += E;
        if (parity(q)) q += E;
        xt_u32 str = 0, lst = 0;
        if (!slc) page_feat(b, addr_page(d.g(), q), &str, &lst);
        if (str && last) q += (lst + 1) * P;
    }
    return q;
}

} // namespace

// The next header's unit when a chunk leaves its die page follows the
// program order of the write units; over every die page of a superblock of
// every layout, with dies of no good slot (one met right before a parity die,
// one at the start of the row the last group wraps into), it is the die page
// the page-kind arithmetic gives.
TEST(SblockLayoutTest, NextHeaderFollowsThePageKinds)
{
    for (auto &c : layouts()) {
        for (int pattern = 0; pattern < 3; pattern++) {
            drive d(c.cf);
            const xt_u32 s = 2;
            const xt_u32 E = d.g()->num_blk_entrity;
            if (pattern >= 1) spoil(d, s);
            if (pattern == 2) {
                // Skipping onto the parity die of group 0 and of the last group,
                // and a bad die 0 where the last group carries over.
                d.die(s, 30 % d.g()->num_blk_phy_entrity).bad_bitmap = 0xF;
                d.die(s, (E - 2) % d.g()->num_blk_phy_entrity).bad_bitmap = 0xF;
                d.die(s, 0).bad_bitmap = 0xF;
            }
            d.bind(s, c.stream);
            const bool slc = c.stream == RVN_SYS_STREAM;
            const xt_u32 pages = slc ? c.cf.num_slc_pg : c.cf.num_pg;
            const xt_u64 base = (xt_u64)s << c.cf.sw_off_blk;
            xt_u32 compared = 0;
            for (xt_u32 pg = 0; pg < pages; pg++) {
                for (xt_u32 e = 0; e < E; e++) {
                    const xt_u64 p = base | ((xt_u64)pg << c.cf.sw_off_pg) | ((xt_u64)e << c.cf.sw_off_ch);
                    if (parity_group_check(d.b(), p)) continue;
                    const xt_u8 m = get_vbd_pl_mask(d.b(), p);
                    const xt_u32 good = d.b()->pl_pba_off_map[m][16];
                    if (!good) continue;
                    const xt_u64 want = next_die_page_by_kind(d, p, slc);
                    if (addr_sblock(d.g(), want) != s || addr_page(d.g(), want) >= pages) continue;
                    xt_u16 hdr = 1;
                    const xt_u64 unit = p | d.b()->pl_off_pba_map[m][good - 1];
                    const xt_u64 got = next_header_pba(d.b(), unit, 0, slc, 4000, RVN_UNIT_BYTES, 200, &hdr);
                    const xt_u64 first = want | d.b()->pl_off_pba_map[get_vbd_pl_mask(d.b(), want)][0];
                    ASSERT_EQ(got, first) << c.name << " pattern " << pattern << " page " << pg << " die " << e;
                    EXPECT_EQ(hdr, 0);
                    compared++;
                }
            }
            EXPECT_GT(compared, pages * (E / 2)) << c.name;
        }
    }
}
