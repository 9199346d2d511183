// Flex map update (map unit 4): groups move between unmapped, run and
// extended; the extended entries, primary entries, release records and
// counters follow each move.
#include "l2p_flex.h"

#include <cstring>

#include "mpage_read.h"

#include "blk_ftl/l2p_fixture.h"

namespace {

constexpr xt_u64 CAP = 20000;

class Flex : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
    }
    void TearDown() override { qlm_os_console_capture(false); }

    l2p_rig r{CAP, 4};

    struct group {
        mentry e;
        xt_u8 bitmap;
        xt_u8 clen[3];
    };
    qlm_mpage **leaf() { return _get_rtree_root(r.d, 0); }
    void *pentry(xt_u64 lba)
    {
        qlm_mpage *page = rout_tree_lookup(r.d, leaf(), lba, nullptr, nullptr);
        return qlm_mpage_lookup(r.d, lba, page, nullptr);
    }
    group grp(xt_u64 lba)
    {
        group g;
        memcpy(&g, pentry(lba), sizeof(g));
        return g;
    }
    bool extended(xt_u64 lba) { return grp(lba).clen[0] == 0; }
    // The extended entry of an LBA, found through the routing.
    mentry ext(xt_u64 lba)
    {
        qlm_mpage *p = flex_get_extend_map(r.d, lba, leaf());
        return p->map_entry[lba % L2P_RADIX_ENTRIES];
    }
    qlm_mpage *ext_page(xt_u64 lba) { return flex_get_extend_map(r.d, lba, leaf()); }
    // Chunks of one run in super block sb from page `page`.
    std::vector<mentry> run(xt_u32 sb, xt_u32 page, std::vector<xt_u8> lens)
    {
        const xt_u8 first = lens.front();
        lens.erase(lens.begin());
        return r.chunks(l2p_rig::entry(l2p_rig::pba(sb, page), first), lens);
    }
    static std::vector<mentry> part(const std::vector<mentry> &v, size_t from, size_t n)
    {
        return {v.begin() + from, v.begin() + from + n};
    }
    xt_64 invalid(xt_u32 sb) { return r.invalid(sb); }
    xt_64 released(xt_u32 sb) { return r.released(sb); }
};

bool same(mentry a, mentry b) { return a.pba == b.pba && a.ep_idx == b.ep_idx && a.ccp_off == b.ccp_off; }

TEST_F(Flex, WholeGroupWriteStoresOneRun)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    std::vector<release_ctx> rel;
    ASSERT_EQ(r.write(8, a, 0, 0, &rel), NO_ERROR);
    const group g = grp(8);
    EXPECT_TRUE(same(g.e, a[0]));
    EXPECT_EQ(g.e.comp_len, 10u);
    EXPECT_EQ(g.bitmap, 0x0F);
    EXPECT_EQ((std::vector<xt_u8>{g.clen[0], g.clen[1], g.clen[2]}), (std::vector<xt_u8>{20, 30, 40}));
    ASSERT_EQ(rel.size(), 4u);
    for (auto x : rel) EXPECT_EQ(x.sid, L2P_NO_SID);
}

// A partial write splits a run group; the rest of the group written with
// chunks that continue the first two merges it back.
TEST_F(Flex, SplitAndMergeBack)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    const auto b = run(6, 1, {11, 12, 13, 14});
    std::vector<release_ctx> rel;
    ASSERT_EQ(r.write(8, part(b, 0, 2), 0, 0, &rel), NO_ERROR);
    ASSERT_TRUE(extended(8));
    EXPECT_TRUE(same(ext(8), b[0]));
    EXPECT_TRUE(same(ext(9), b[1]));
    EXPECT_TRUE(same(ext(10), a[2]));
    EXPECT_EQ(ext(10).comp_len, 30u);
    EXPECT_TRUE(same(ext(11), a[3]));
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 4u);
    ASSERT_EQ(rel.size(), 2u);
    EXPECT_EQ(rel[0].sid, 5u);
    EXPECT_EQ(rel[0].len, 160u);
    EXPECT_EQ(rel[1].sid, 5u);
    EXPECT_EQ(rel[1].len, 320u);
    EXPECT_EQ(invalid(5), 2);

    rel.clear();
    ASSERT_EQ(r.write(10, part(b, 2, 2), 0, 0, &rel), NO_ERROR);
    EXPECT_FALSE(extended(8));
    const group g = grp(8);
    EXPECT_EQ(g.bitmap, 0x0F);
    EXPECT_TRUE(same(g.e, b[0]));
    EXPECT_EQ((std::vector<xt_u8>{g.clen[0], g.clen[1], g.clen[2]}), (std::vector<xt_u8>{12, 13, 14}));
    for (xt_u64 l = 8; l < 12; l++) EXPECT_EQ(ext(l).data, MENTRY_NONE);
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 0u);
    EXPECT_EQ(invalid(5), 4);
}

TEST_F(Flex, PartialWriteIntoAnUnmappedGroupLeavesTheOthersEmpty)
{
    const auto b = run(6, 0, {11, 12});
    ASSERT_EQ(r.write(13, part(b, 0, 1)), NO_ERROR);
    ASSERT_TRUE(extended(12));
    EXPECT_EQ(ext(12).data, MENTRY_NONE);
    EXPECT_TRUE(same(ext(13), b[0]));
    EXPECT_EQ(ext(14).data, MENTRY_NONE);
    EXPECT_EQ(ext_page(12)->header.valid_mentry, 1u);
    EXPECT_EQ(grp(12).bitmap, 0x02);
}

TEST_F(Flex, WholeGroupHostWriteOverAnExtendedGroupReleasesEachEntry)
{
    ASSERT_EQ(r.write(8, run(5, 0, {10, 20, 30, 40})), NO_ERROR);
    ASSERT_EQ(r.write(9, part(run(6, 1, {11, 12}), 0, 1)), NO_ERROR);
    ASSERT_TRUE(extended(8));
    const auto c = run(7, 2, {1, 2, 3, 4});
    std::vector<release_ctx> rel;
    ASSERT_EQ(r.write(8, c, 0, 0, &rel), NO_ERROR);
    EXPECT_FALSE(extended(8));
    EXPECT_TRUE(same(grp(8).e, c[0]));
    EXPECT_EQ(grp(8).bitmap, 0x0F);
    for (xt_u64 l = 8; l < 12; l++) EXPECT_EQ(ext(l).data, MENTRY_NONE);
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 0u);
    ASSERT_EQ(rel.size(), 4u);
    EXPECT_EQ(rel[0].sid, 5u);
    EXPECT_EQ(rel[1].sid, 6u);
    EXPECT_EQ(rel[1].len, 176u);
    EXPECT_EQ(rel[3].sid, 5u);
    EXPECT_EQ(rel[3].len, 640u);
}

TEST_F(Flex, TrimsOfAnExtendedGroupOneByOneLeaveItUnmapped)
{
    ASSERT_EQ(r.write(8, run(5, 0, {10, 20, 30, 40})), NO_ERROR);
    ASSERT_EQ(r.write(8, part(run(6, 1, {11}), 0, 1)), NO_ERROR);
    ASSERT_TRUE(extended(8));
    for (xt_u64 l = 8; l < 12; l++) {
        ASSERT_EQ(r.trim(l, 1), NO_ERROR);
        EXPECT_EQ(ext(l).data, MENTRY_NONE);
        EXPECT_EQ(extended(8), l < 11) << l;
    }
    const group g = grp(8);
    EXPECT_EQ(g.e.data, MENTRY_NONE);
    EXPECT_EQ(g.bitmap, 0);
    EXPECT_EQ(g.clen[0], 255);
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 0u);
    EXPECT_EQ(released(6), 176);
    EXPECT_EQ(released(5), 320 + 480 + 640);
}

TEST_F(Flex, PartialTrimsOfARunGroupClearBits)
{
    ASSERT_EQ(r.write(8, run(5, 0, {10, 20, 30, 255})), NO_ERROR);
    ASSERT_EQ(r.trim(9, 2), NO_ERROR);
    EXPECT_FALSE(extended(8));
    EXPECT_EQ(grp(8).bitmap, 0x09);
    EXPECT_EQ(released(5), 320 + 480);
    ASSERT_EQ(r.trim(8, 1), NO_ERROR);
    ASSERT_EQ(r.trim(11, 1), NO_ERROR);
    const group g = grp(8);
    EXPECT_EQ(g.bitmap, 0);
    EXPECT_EQ(g.e.data, MENTRY_NONE);
    EXPECT_EQ(g.clen[0], 255);
    EXPECT_EQ(released(5), 320 + 480 + 160 + 4120);
    EXPECT_EQ(invalid(5), 4);
}

// Group 62 covers zone LBAs 248 to 251: two extended pages.
TEST_F(Flex, GroupAcrossTwoExtendedPages)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    ASSERT_EQ(r.write(248, a), NO_ERROR);
    const auto b = run(6, 1, {11, 12, 13, 14});
    ASSERT_EQ(r.write(248, part(b, 0, 2)), NO_ERROR);
    ASSERT_TRUE(extended(248));
    EXPECT_NE(ext_page(249), ext_page(250));
    EXPECT_TRUE(same(ext_page(248)->map_entry[248], b[0]));
    EXPECT_TRUE(same(ext_page(249)->map_entry[249], b[1]));
    EXPECT_TRUE(same(ext_page(250)->map_entry[0], a[2]));
    EXPECT_TRUE(same(ext_page(251)->map_entry[1], a[3]));
    EXPECT_EQ(ext_page(248)->header.valid_mentry, 2u);
    EXPECT_EQ(ext_page(250)->header.valid_mentry, 2u);
    ASSERT_EQ(r.write(250, part(b, 2, 2)), NO_ERROR);
    EXPECT_FALSE(extended(248));
    EXPECT_EQ(grp(248).bitmap, 0x0F);
    EXPECT_EQ(ext_page(248)->header.valid_mentry, 0u);
    EXPECT_EQ(ext_page(250)->header.valid_mentry, 0u);
}

// A whole group written across the end of a superblock (its first two
// chunks in one block, the last two at the start of the next) is no run:
// a run is read from its first chunk on, past the block's end. The group
// is stored extended, one entry per LBA, over an unmapped, a run and an
// extended group alike; a later whole write that is one run makes it a
// run again.
TEST_F(Flex, WholeGroupAcrossASuperblockEndIsStoredExtended)
{
    const auto tail = run(5, 3, {10, 20});
    const auto head = run(9, 0, {30, 40});
    const std::vector<mentry> across{tail[0], tail[1], head[0], head[1]};
    for (const char *c : {"unmapped", "run", "extended"}) {
        SCOPED_TRACE(c);
        (void)r.trim(8, 4);
        if (c[0] != 'u') {
            ASSERT_EQ(r.write(8, run(6, 0, {1, 2, 3, 4})), NO_ERROR);
        }
        if (c[0] == 'e') {
            ASSERT_EQ(r.write(9, part(run(7, 0, {5}), 0, 1)), NO_ERROR);
            ASSERT_TRUE(extended(8));
        }
        ASSERT_EQ(r.write(8, across), NO_ERROR);
        ASSERT_TRUE(extended(8));
        EXPECT_EQ(grp(8).bitmap, 0x0F);
        for (xt_u32 j = 0; j < 4; j++) {
            EXPECT_TRUE(same(ext(8 + j), across[j])) << j;
            EXPECT_EQ(ext(8 + j).comp_len, across[j].comp_len) << j;
        }
        EXPECT_EQ(ext_page(8)->header.valid_mentry, 4u);
    }
    const auto whole = run(6, 2, {1, 2, 3, 4});
    ASSERT_EQ(r.write(8, whole), NO_ERROR);
    EXPECT_FALSE(extended(8));
    EXPECT_TRUE(same(grp(8).e, whole[0]));
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 0u);
}

TEST_F(Flex, RelocationsOfChangedGroupsAreDropped)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    // The host rewrote the group: its primary entry is in block 6 now.
    ASSERT_EQ(r.write(8, run(6, 0, {1, 1, 1, 1})), NO_ERROR);
    const group before = grp(8);
    std::vector<release_ctx> rel;
    ASSERT_EQ(r.write(8, run(9, 0, {10, 20, 30, 40}), 1, 5, &rel), NO_ERROR);
    const group after = grp(8);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof(group)));
    EXPECT_EQ(invalid(9), 4);
    ASSERT_EQ(rel.size(), 4u);
    EXPECT_EQ(rel[0].sid, 9u);
    EXPECT_EQ(rel[3].len, 640u);

    // A relocation of a group that still lies in the victim moves it.
    rel.clear();
    const auto c = run(9, 1, {1, 1, 1, 1});
    ASSERT_EQ(r.write(8, c, 1, 6, &rel), NO_ERROR);
    EXPECT_TRUE(same(grp(8).e, c[0]));
    EXPECT_EQ(rel[0].sid, 6u);
    EXPECT_EQ(qlm_atomic_read(&r.gc_progress[6]), 4);
}

TEST_F(Flex, RelocationKeepsTrimmedLbasUnmapped)
{
    ASSERT_EQ(r.write(8, run(5, 0, {10, 20, 30, 40})), NO_ERROR);
    ASSERT_EQ(r.trim(9, 1), NO_ERROR);
    std::vector<release_ctx> rel;
    ASSERT_EQ(r.write(8, run(9, 0, {10, 20, 30, 40}), 1, 5, &rel), NO_ERROR);
    EXPECT_EQ(grp(8).bitmap, 0x0D);
    ASSERT_EQ(rel.size(), 4u);
    EXPECT_EQ(rel[1].sid, 9u);  // the trimmed LBA's copy is given back where it was written
    EXPECT_EQ(invalid(9), 1);
}

// A read-ahead marker in a primary page is found in the record of the
// group it stands in for (records 12 bytes apart: the marker of an odd
// group lies across two 8-byte words); a link's word is no marker, nor are
// the present and length bytes of a record.
TEST_F(Flex, ReadAheadMarkersAreFoundInTheGroupRecords)
{
    for (xt_u32 g = 0; g < 4; g++) ASSERT_EQ(r.write(g * 4, run(5, g, {10, 20, 30, 40})), NO_ERROR);
    qlm_mpage *page = rout_tree_lookup(r.d, leaf(), 0, nullptr, nullptr);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(is_primary_mpage(page));
    EXPECT_FALSE(mpage_holds_marker(r.d, page));
    const group saved = grp(4);
    mentry marker = l2p_rig::entry(0x1234, 0);
    auto *rec = static_cast<xt_u8 *>(pentry(4));
    memcpy(rec, &marker, sizeof marker);
    EXPECT_TRUE(mpage_holds_marker(r.d, page)) << "the marker of group 1";
    rec[9] = 0;
    EXPECT_FALSE(mpage_holds_marker(r.d, page)) << "a link";
    memcpy(rec, &saved, sizeof saved);
    // An extended page holds one 8-byte entry per LBA.
    ASSERT_EQ(r.write(21, run(6, 0, {11})), NO_ERROR);
    qlm_mpage *ep = ext_page(21);
    EXPECT_FALSE(mpage_holds_marker(r.d, ep));
    ep->map_entry[21] = marker;
    EXPECT_TRUE(mpage_holds_marker(r.d, ep));
}

}  // namespace

namespace {

class FlexFill : public Flex {};

TEST_F(FlexFill, RunGroupsReadAsRunsAndClearBitsAsUnmapped)
{
    const auto a = run(5, 0, {10, 20, 30, 40, 50, 60, 70, 80});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    l2p_lookup_ctx c = r.lookup(8, 8);
    EXPECT_EQ(c.invalid, 0u);
    EXPECT_EQ(c.rlen, 8u);
    EXPECT_TRUE(same(c.mentry, a[0]));
    EXPECT_EQ(c.mentry.nr_extra_lba, 7u);
    for (xt_u32 i = 0; i < 7; i++) EXPECT_EQ(c.plen[i], a[i + 1].comp_len) << i;
    c = r.lookup(10, 3);
    EXPECT_EQ(c.rlen, 3u);
    EXPECT_TRUE(same(c.mentry, a[2]));
    EXPECT_EQ(r.at(11).pba, a[3].pba);
    EXPECT_EQ(r.at(11).ccp_off, a[3].ccp_off);

    // Bitmap 0b1011: from position 0 a run of 2, position 2 unmapped.
    ASSERT_EQ(r.trim(14, 1), NO_ERROR);
    c = r.lookup(12, 4);
    EXPECT_EQ(c.rlen, 2u);
    EXPECT_EQ(c.clen, 2u);
    c = r.lookup(14, 2);
    EXPECT_EQ(c.invalid, 1u);
    EXPECT_EQ(c.clen, 1u);
    EXPECT_EQ(c.rlen, 0u);
    EXPECT_EQ(r.at(14).data, MENTRY_NONE);
}

TEST_F(FlexFill, ExtendedEntriesJoinARunWhenTheyFollowOnFlash)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    const auto b = run(6, 1, {11, 12});
    ASSERT_EQ(r.write(9, part(b, 0, 1)), NO_ERROR);
    l2p_lookup_ctx c = r.lookup(8, 4);
    EXPECT_EQ(c.flex_extend, 1u);
    EXPECT_EQ(c.rlen, 1u);  // LBA 9 lies elsewhere
    EXPECT_TRUE(same(c.mentry, a[0]));
    c = r.lookup(9, 3);
    EXPECT_TRUE(same(c.mentry, b[0]));
    EXPECT_EQ(c.rlen, 1u);
    c = r.lookup(10, 2);
    EXPECT_EQ(c.rlen, 2u);
    EXPECT_TRUE(same(c.mentry, a[2]));
    EXPECT_TRUE(same(mentry{r.at(9)}, b[0]));
    c = r.lookup(40, 1);
    EXPECT_EQ(c.invalid, 1u);
}

// Read-ahead over two run groups: each LBA takes a slot, the groups' primary
// entries become the markers of their leads' slots. A hot read from inside a
// group returns the markers of the LBAs' own slots; a partial trim and a
// partial write of fetched groups take the real entries back first, so the
// later put-back restores only the group nothing changed.
TEST_F(FlexFill, ReadAheadMarksGroupLeadsAndChangesTakeTheRealEntriesBack)
{
    pf_ring pf;
    const auto a = run(5, 0, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    const group g8 = grp(8), g12 = grp(12), g16 = grp(16);
    l2p_lookup_ctx c = r.lookup(8, 12, nullptr, false, &pf.ring);
    ASSERT_EQ(c.rlen, 12u);
    EXPECT_EQ(pf.ring.head, 12u);
    for (xt_u32 i = 0; i < 12; i++) {
        EXPECT_EQ(pf.on(i), 1) << i;
        EXPECT_EQ(pf[i].lba, 8u + i) << i;
    }
    EXPECT_EQ(prefetch_entry2mgm(grp(8).e), &pf[0]);
    EXPECT_EQ(prefetch_entry2mgm(grp(12).e), &pf[4]);
    EXPECT_EQ(pf[4].pba, g12.e.data);
    EXPECT_EQ(grp(12).bitmap, 0x0F);

    c = r.lookup(9, 3);  // plain: the saved entry stands in
    EXPECT_EQ(c.rlen, 3u);
    EXPECT_TRUE(same(c.mentry, a[1]));
    c = r.lookup(10, 6, nullptr, true);  // hot: slots 2 to 7
    EXPECT_EQ(c.rlen, 6u);
    EXPECT_EQ(prefetch_entry2mgm(c.mentry), &pf[2]);
    for (xt_u32 i = 2; i < 8; i++) EXPECT_EQ(pf.hot(i), 1) << i;

    ASSERT_EQ(r.trim(13, 1), NO_ERROR);  // part of the fetched group 12
    EXPECT_EQ(grp(12).e.data, g12.e.data);
    EXPECT_EQ(grp(12).bitmap, 0x0D);
    for (xt_u32 i = 4; i < 8; i++) EXPECT_EQ(pf.on(i), 0) << i;
    EXPECT_EQ(released(5), 15 * 16);
    const auto b = run(6, 0, {30, 31});
    ASSERT_EQ(r.write(8, b), NO_ERROR);  // part of the fetched group 8
    ASSERT_TRUE(extended(8));
    EXPECT_TRUE(same(ext(10), a[2]));
    EXPECT_EQ(invalid(5), 3);

    ASSERT_EQ(r.put_back(&pf.ring, 8, 12, 0), NO_ERROR);
    EXPECT_EQ(grp(16).e.data, g16.e.data);
    EXPECT_EQ(grp(12).bitmap, 0x0D);
    EXPECT_EQ(r.lookup(13, 1).invalid, 1u);  // the trimmed LBA stays trimmed
    EXPECT_TRUE(same(ext(8), b[0]));
    for (xt_u32 i = 0; i < 12; i++) EXPECT_EQ(pf.on(i), 0) << i;
    (void)g8;
}

TEST_F(FlexFill, DebugQueryTellsPrimaryAndExtendedEntries)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    (void)qlm_os_console_take();
    EXPECT_EQ(debug_query_l2p(r.d, 10), 0u);
    std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("on a primary mentry, target index: 2, bitmap: 0xf"), std::string::npos);
    EXPECT_NE(log.find("debug_query_l2p lba=0xa sw_pba="), std::string::npos);
    ASSERT_EQ(r.write(9, part(run(6, 1, {11}), 0, 1)), NO_ERROR);
    (void)qlm_os_console_take();
    EXPECT_EQ(debug_query_l2p(r.d, 9), 0u);
    log = qlm_os_console_take();
    EXPECT_NE(log.find("debug_query_l2p lba=0x9 on an extended mentry"), std::string::npos);
    EXPECT_EQ(debug_query_l2p(r.d, 100), 0u);
    EXPECT_NE(qlm_os_console_take().find("invalid PBA: 0xffffffffffffffff"), std::string::npos);
}

}  // namespace
