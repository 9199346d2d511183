// The checks the loads of a user block's footer and of the routing save make
// of the pages they read: sound pages are taken whole, damaged ones refused
// with a reason and nothing taken from them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "blk_meta.h"
#include "fm_save.h"

namespace {

using slot_key = std::tuple<xt_u32, xt_u32, xt_u32>;

// The map is keyed by zone, leaf and slot, so a slot handed over twice overwrites itself and the
// size checks count distinct slots.
void collect(fm_route_sink *sink, xt_u32 zone, xt_u32 loc, xt_u32 slot, xt_u64 value)
{
    (*static_cast<std::map<slot_key, xt_u64> *>(sink->arg))[{zone, loc, slot}] = value;
}

// The header holds slot positions and counts as bytes, 8 to an entry: first 504 with n 5 gives
// offset 4032 and 40 valid bytes.
void set_half(route_half *h, xt_u32 zone, xt_u32 first, xt_u32 n)
{
    h->hdr.magic_header = ROUTE_HEADER_MAGIC;
    h->hdr.zone_index = zone & 0xFFFFF;
    h->hdr.offset = (first * 8) & 0xFFFF;
    h->hdr.num_of_valid_bytes = (n * 8) & 0xFFF;
    h->hdr.loc = 0;
    // Each value follows from its slot number, so an entry taken from the wrong place shows: slot
    // 300, entry 48 of the second half, holds 0x112C.
    for (xt_u32 i = 0; i < n; i++) h->entry[i] = 0x1000 + first + i;
}

// The second ROUTE page of a leaf: slots 504 to 508, then the empty half.
route_page second_page()
{
    route_page p;
    memset(&p, 0xFF, sizeof p);
    set_half(&p.half[0], 2, 2 * ROUTE_ENTRIES_PER_HALF, ROUTE_PRIMARY_SLOTS - 2 * ROUTE_ENTRIES_PER_HALF);
    // Even with no entries this half needs its tag, zone and offset: the damage cases that alter
    // it start from a sound header.
    set_half(&p.half[1], 2, ROUTE_PRIMARY_SLOTS, 0);
    return p;
}

TEST(MetaPageCheck, RoutePageIsTakenWholeOrNotAtAll)
{
    std::map<slot_key, xt_u64> got;
    fm_route_sink sink{collect, &got};
    const char *why = nullptr;
    route_page p;
    memset(&p, 0xFF, sizeof p);
    set_half(&p.half[0], 2, 0, ROUTE_ENTRIES_PER_HALF);
    set_half(&p.half[1], 2, ROUTE_ENTRIES_PER_HALF, ROUTE_ENTRIES_PER_HALF);
    ASSERT_EQ(fm_parse_route_page(&p, &sink, &why), NO_ERROR);
    // Counted before the lookup below, because operator[] would add a missing key with value 0.
    EXPECT_EQ(got.size(), 2 * ROUTE_ENTRIES_PER_HALF);
    EXPECT_EQ((got[{2, 0, 300}]), 0x1000u + 300);

    got.clear();
    route_page s = second_page();
    ASSERT_EQ(fm_parse_route_page(&s, &sink, &why), NO_ERROR);
    EXPECT_EQ(got.size(), ROUTE_PRIMARY_SLOTS - 2 * ROUTE_ENTRIES_PER_HALF);

    // Not a ROUTE page (padding, a summary): nothing, and no fault.
    route_page pad;
    // All ones leaves both tags wrong, which marks another kind of page; one wrong tag beside a
    // good one, as in the first damage case, is corruption.
    memset(&pad, 0xFF, sizeof pad);
    got.clear();
    EXPECT_EQ(fm_parse_route_page(&pad, &sink, &why), NO_ERROR);
    EXPECT_TRUE(got.empty());

    // A ROUTE page damaged in either half gives none of its slots.
    struct damage {
        const char *what;
        void (*apply)(route_page *);
    };
    // Leaf index 5 goes into both halves so that a mismatch between them is not what gets the page
    // refused. Five entries from slot 510 would run to 514, past the last slot, 508; 44 bytes is
    // five and a half entries.
    const damage cases[] = {
        {"second half's tag", [](route_page *q) { q->half[1].hdr.magic_header ^= 1; }},
        {"half of another zone", [](route_page *q) { q->half[1].hdr.zone_index = 3; }},
        {"half of an extended leaf", [](route_page *q) { q->half[1].hdr.loc = 1; }},
        {"leaf index past the extended ones", [](route_page *q) { q->half[0].hdr.loc = q->half[1].hdr.loc = 5; }},
        {"entries past the leaf", [](route_page *q) { q->half[0].hdr.offset = 510 * 8; }},
        {"more entries than a half holds", [](route_page *q) { q->half[0].hdr.num_of_valid_bytes = 253 * 8; }},
        {"a partial entry", [](route_page *q) { q->half[0].hdr.num_of_valid_bytes = 5 * 8 + 4; }},
        {"a misaligned first slot", [](route_page *q) { q->half[0].hdr.offset = 504 * 8 + 1; }},
    };
    for (const damage &c : cases) {
        route_page q = second_page();
        c.apply(&q);
        got.clear();
        why = nullptr;
        EXPECT_EQ(fm_parse_route_page(&q, &sink, &why), ERROR_FOOTER_CORRUPTED) << c.what;
        EXPECT_NE(why, nullptr) << c.what;
        // The first three cases leave half 0 sound, so an empty map shows that both halves are
        // checked before a slot reaches the sink.
        EXPECT_TRUE(got.empty()) << c.what;
    }
}

TEST(MetaPageCheck, TailPageNeedsBothTagsAndAtMostFourBlocks)
{
    tail_page pg{};
    pg.hdr.magic_header = TAIL_HEADER_MAGIC;
    pg.tag2 = TAIL_HEADER_MAGIC;
    pg.tail.sblkidx = 4;
    pg.tail.tail_ver = TAIL_VERSION;
    routing_tail t{};
    const char *why = nullptr;
    ASSERT_EQ(fm_check_tail_page(&pg, &t, &why), NO_ERROR);
    EXPECT_EQ(t.sblkidx, 4u);
    EXPECT_EQ(t.tail_ver, TAIL_VERSION);

    for (int c = 0; c < 3; c++) {
        tail_page bad = pg;
        if (c == 0) bad.hdr.magic_header = PAD_HEADER_MAGIC;
        if (c == 1) bad.tag2 = 0;
        // One above the 4 that the sound page was accepted with, so the two together pin the
        // limit.
        if (c == 2) bad.tail.sblkidx = 5;
        routing_tail out{};
        why = nullptr;
        EXPECT_EQ(fm_check_tail_page(&bad, &out, &why), ERROR_FOOTER_CORRUPTED) << c;
        EXPECT_NE(why, nullptr) << c;
        // The damaged pages carry 4 or 5 here, so a 0 still in place shows the tail was not copied
        // out.
        EXPECT_EQ(out.sblkidx, 0u) << c << ": nothing taken";
    }
}

struct footer_case {
    qlm_footer_t f{};
    std::vector<mlog_cl_offset> off;
    fm_footer_read r{};

    footer_case()
    {
        f.id = L2P_MEM_ID_FOOTER;
        f.mlog_start = 0x4000;
        f.total_b2n = 12;
        f.mlog_sz = 3 * sizeof(mlog_entry);
        f.clen_sz = 9;
        // Slots start out naming neither log; the three set below name both, with places that rise
        // together and stay under the 48 map-log bytes and 9 CLEN bytes.
        off.assign(BLK_META_UNIT / sizeof(mlog_cl_offset), {MLOG_NO_OFFSET, MLOG_NO_OFFSET});
        off[0] = {0, 0};
        off[4] = {16, 3};
        off[8] = {32, 6};
    }
    // The footer is copied and the buffer pointed at the table on each call, so damage done after
    // construction is seen. The buffer is borrowed from off.
    qlmError check(const char **why)
    {
        memcpy(&r.hdr, &f, 52);
        r.nbuf = 1;
        r.buf[0] = off.data();
        return fm_check_offset_table(&r, why);
    }
};

TEST(MetaPageCheck, FooterAndOffsetTableAreCheckedBeforeUse)
{
    const char *why = nullptr;
    footer_case ok;
    EXPECT_EQ(fm_check_footer(&ok.f, &why), NO_ERROR);
    EXPECT_EQ(ok.check(&why), NO_ERROR) << why;

    struct damage {
        const char *what;
        void (*apply)(footer_case *);
        bool footer;   // refused by the footer's check, else by the table's
    };
    // The bounds are hit exactly: 48 and 9 are the first places past each log. Map-log entries
    // start at multiples of 16, so 20 falls inside one, and a repeated 16 already counts as out of
    // order.
    const damage cases[] = {
        {"invalid id", [](footer_case *c) { c->f.id = INVALID_FOOTER; }, true},
        {"no map-log start", [](footer_case *c) { c->f.mlog_start = 0; }, true},
        {"partial map-log entry", [](footer_case *c) { c->f.mlog_sz += 4; }, true},
        {"table beyond the buffers", [](footer_case *c) { c->f.total_b2n = 8 * FOOTER_BUF_ENTRIES + 1; }, true},
        {"entry past the map log", [](footer_case *c) { c->off[8].ml_offset = 48; }, false},
        {"entry past the CLEN log", [](footer_case *c) { c->off[8].cl_offset = 9; }, false},
        {"entry inside a map-log entry", [](footer_case *c) { c->off[4].ml_offset = 20; }, false},
        {"entries out of order", [](footer_case *c) { c->off[8].ml_offset = 16; }, false},
        {"CLEN places out of order", [](footer_case *c) { c->off[8].cl_offset = 2; }, false},
        {"entry naming one log", [](footer_case *c) { c->off[2].ml_offset = 16; }, false},
        {"table not read whole", [](footer_case *c) { c->f.total_b2n = FOOTER_BUF_ENTRIES + 1; }, false},
    };
    for (const damage &d : cases) {
        footer_case c;
        d.apply(&c);
        why = nullptr;
        const qlmError fst = fm_check_footer(&c.f, &why);
        if (d.footer) {
            EXPECT_EQ(fst, ERROR_FOOTER_CORRUPTED) << d.what;
        } else {
            // A table case must first pass the footer's check, otherwise the refusal below would
            // not be the table's own.
            ASSERT_EQ(fst, NO_ERROR) << d.what;
            EXPECT_EQ(c.check(&why), ERROR_FOOTER_CORRUPTED) << d.what;
        }
        EXPECT_NE(why, nullptr) << d.what;
    }
}

}  // namespace
