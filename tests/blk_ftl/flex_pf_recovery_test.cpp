// Flex extended map recovery after a power failure (map unit 4): each
// group's primary entry and extended entries are reconciled; a group whose
// extended entries form one run becomes a chunk again, one whose extended
// entries repeat its chunk keeps the chunk, a link without entries empties.
// After an orderly stop a link (saved as an address of the run that wrote
// it) is made again to the loaded extended pages.
#include "flex_pf_recovery.h"

#include <cstdlib>

#include "blk_ftl/l2p_fixture.h"
#include "flat_map.h"
#include "mpage_load.h"
#include "mpage_pool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u64 CAP = 20000;

class FlexPf : public ::testing::Test {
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
    qlm_mpage *page(xt_u64 lba) { return rout_tree_lookup(r.d, leaf(), lba, nullptr, nullptr); }
    void *pentry(xt_u64 lba) { return qlm_mpage_lookup(r.d, lba, page(lba), nullptr); }
    group grp(xt_u64 lba)
    {
        group g;
        memcpy(&g, pentry(lba), sizeof g);
        return g;
    }
    void set_grp(xt_u64 lba, const group &g) { memcpy(pentry(lba), &g, sizeof g); }
    // The extended page of an LBA, taken empty (as a page never written)
    // when the zone has none yet.
    qlm_mpage *ext_page(xt_u64 lba)
    {
        auto **second = reinterpret_cast<qlm_mpage **>(leaf()[ROUT_SLOTS - 1 - lba / ROUT_EXT_LBAS]);
        qlm_mpage *&slot = second[(lba / L2P_RADIX_ENTRIES) % ROUT_SLOTS];
        if (reinterpret_cast<uintptr_t>(slot) < 4096 || slot == reinterpret_cast<qlm_mpage *>(~uintptr_t(0))) {
            const xt_u32 first = (xt_u32)(lba / L2P_RADIX_ENTRIES * L2P_RADIX_ENTRIES);
            EXPECT_EQ(load_ext_mpages_zone(r.d, 0, leaf(), first), NO_ERROR);
        }
        return slot;
    }
    mentry *ext(xt_u64 lba) { return &ext_page(lba)->map_entry[lba % L2P_RADIX_ENTRIES]; }
    std::vector<mentry> run(xt_u32 sb, xt_u32 pg, std::vector<xt_u8> lens)
    {
        const xt_u8 first = lens.front();
        lens.erase(lens.begin());
        return r.chunks(l2p_rig::entry(l2p_rig::pba(sb, pg), first), lens);
    }
    static std::vector<mentry> part(const std::vector<mentry> &v, size_t from, size_t n)
    {
        return {v.begin() + from, v.begin() + from + n};
    }
    // Relinks the group of `lba` as the start after an orderly stop does,
    // its entry word first set to an address of an earlier run.
    qlmError relink(xt_u64 lba, xt_u32 *links)
    {
        group g = grp(lba);
        if (g.clen[0] == 0) {
            g.e.data = 0x7f0012345600ull;
            set_grp(lba, g);
        }
        qlm_mpage *p = page(lba);
        return relink_ext_mpage(r.d, leaf(), p, (xt_u32)((lba - p->header.LBA_start) / 4), links);
    }
    void clear_assert()
    {
        r.d->flag_dev_freeze = 0;
        r.rig.dev.clear_assert();
    }
    qlmError reconcile(xt_u64 lba)
    {
        qlm_mpage *p = page(lba);
        return recovery_ext_mpages_entry(r.d, leaf(), p, (xt_u32)((lba - p->header.LBA_start) / 4));
    }
};

bool same(mentry a, mentry b) { return a.pba == b.pba && a.ep_idx == b.ep_idx && a.ccp_off == b.ccp_off; }

// A group split by a partial write whose extended page came back with all
// four blocks in one run (the later write of the rest reached the extended
// page only): the group is one chunk again, its extended entries cleared.
TEST_F(FlexPf, ExtendedEntriesInOneRunBecomeAChunk)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    const auto b = run(6, 1, {11, 12, 13, 14});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    ASSERT_EQ(r.write(8, part(b, 0, 2)), NO_ERROR);
    ASSERT_EQ(grp(8).clen[0], 0u) << "a link";
    ASSERT_EQ(set_extended_mentry(r.d, ext_page(10), ext(10), b[2].data), NO_ERROR);
    ASSERT_EQ(set_extended_mentry(r.d, ext_page(11), ext(11), b[3].data), NO_ERROR);
    ASSERT_EQ(reconcile(8), NO_ERROR);
    const group g = grp(8);
    EXPECT_TRUE(same(g.e, b[0]));
    EXPECT_EQ(g.bitmap, 0x0F);
    EXPECT_EQ((std::vector<xt_u8>{g.clen[0], g.clen[1], g.clen[2]}), (std::vector<xt_u8>{12, 13, 14}));
    for (xt_u64 l = 8; l < 12; l++) EXPECT_EQ(ext(l)->data, MENTRY_NONE) << l;
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 0u);
}

// A chunk with blocks 0 and 2 present whose extended entries repeat exactly
// that chunk keeps its chunk and loses the extended entries; a link that
// finds no extended entry becomes empty.
TEST_F(FlexPf, RepeatedChunkStaysAndEmptyLinkEmpties)
{
    const auto a = run(5, 2, {10, 20, 30, 40});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    group g = grp(8);
    g.bitmap = 0x05;
    set_grp(8, g);
    ASSERT_EQ(set_extended_mentry(r.d, ext_page(8), ext(8), a[0].data), NO_ERROR);
    ASSERT_EQ(set_extended_mentry(r.d, ext_page(10), ext(10), a[2].data), NO_ERROR);
    ASSERT_EQ(reconcile(8), NO_ERROR);
    const group k = grp(8);
    EXPECT_TRUE(same(k.e, a[0]));
    EXPECT_EQ(k.bitmap, 0x05);
    EXPECT_EQ(k.clen[0], 20u);
    EXPECT_EQ(ext(8)->data, MENTRY_NONE);
    EXPECT_EQ(ext(10)->data, MENTRY_NONE);
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 0u);

    group link{};
    link.e.data = reinterpret_cast<uintptr_t>(ext(16));
    link.bitmap = 0x03;
    link.clen[0] = 0;
    set_grp(16, link);
    ASSERT_EQ(reconcile(16), NO_ERROR);
    const group e = grp(16);
    EXPECT_EQ(e.e.data, MENTRY_NONE);
    EXPECT_EQ(e.bitmap, 0u);
}

// A link whose extended entries do not form one run stays a link, its
// present bits those of the entries with a location and those its loaded
// byte already had: a block whose extended entry is missing (its extended
// page older than the primary page) stays named until the replay brings
// its write back. A block a trim took loses its bit with the trim.
TEST_F(FlexPf, ScatteredEntriesStayALink)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    const auto b = run(6, 1, {11, 12, 13, 14});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    ASSERT_EQ(r.write(9, part(b, 1, 1)), NO_ERROR);
    ASSERT_EQ(r.trim(10, 1), NO_ERROR);
    ASSERT_EQ(grp(8).bitmap, 0x0B);
    ASSERT_EQ(set_extended_mentry(r.d, ext_page(11), ext(11), MENTRY_NONE), NO_ERROR);
    ASSERT_EQ(reconcile(8), NO_ERROR);
    const group g = grp(8);
    EXPECT_EQ(g.clen[0], 0u);
    EXPECT_EQ(g.bitmap, 0x0B);
    EXPECT_TRUE(same(*ext(9), b[1]));
    EXPECT_EQ(ext(10)->data, MENTRY_NONE);
}

// During a power-fail start a link none of whose extended entries came back
// keeps naming its blocks, waiting for the replay to bring them back (a
// page written meanwhile must still name them), and stays waiting through
// the start after a second cut. Once the replay is done a waiting group
// empties, and a link keeps only the present bits of the blocks its
// extended entries hold.
TEST_F(FlexPf, EmptyLinkWaitsForThePowerFailReplay)
{
    auto *rb = static_cast<rebuild_t *>(std::calloc(1, sizeof(rebuild_t)));
    ASSERT_NE(rb, nullptr);
    r.d->gmap.rebuild = rb;
    ASSERT_EQ(pf_reset_init(r.d), NO_ERROR);
    ASSERT_TRUE(pf_block_set(r.d));
    group link{};
    link.e.data = reinterpret_cast<uintptr_t>(ext(16));
    link.bitmap = 0x03;
    link.clen[0] = 0;
    set_grp(16, link);
    for (const char *when : {"the start", "the start after a second cut"}) {
        ASSERT_EQ(reconcile(16), NO_ERROR) << when;
        const group w = grp(16);
        EXPECT_EQ(w.e.data, MENTRY_NONE) << when;
        EXPECT_EQ(w.bitmap, 0x03) << when;
        EXPECT_TRUE(flex_pf_awaits_replay(pentry(16))) << when;
        EXPECT_TRUE(pf_lba_reset(r.d, 16) && pf_lba_reset(r.d, 17)) << when;
        EXPECT_FALSE(pf_lba_reset(r.d, 18)) << when;
    }
    // A link naming a block whose extended entry the replay did not fill.
    const auto a = run(5, 0, {10, 20, 30, 40});
    const auto b = run(6, 1, {11, 12, 13, 14});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    ASSERT_EQ(r.write(9, part(b, 1, 1)), NO_ERROR);
    ASSERT_EQ(grp(8).bitmap, 0x0F);
    ASSERT_EQ(set_extended_mentry(r.d, ext_page(11), ext(11), MENTRY_NONE), NO_ERROR);
    ASSERT_EQ(flex_pf_settle_groups(r.d), NO_ERROR);
    const group e = grp(16);
    EXPECT_FALSE(flex_pf_awaits_replay(pentry(16)));
    EXPECT_EQ(e.e.data, MENTRY_NONE);
    EXPECT_EQ(e.bitmap, 0u);
    const group l = grp(8);
    EXPECT_EQ(l.clen[0], 0u);
    EXPECT_EQ(l.bitmap, 0x07);
    EXPECT_FALSE(qlm_drive_frozen(r.d));
    pf_reset_free(r.d);
    r.d->gmap.rebuild = nullptr;
    std::free(rb);
}

TEST_F(FlexPf, ExtendedPageCountStaysWithinItsEntries)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    const auto b = run(6, 1, {11, 12, 13, 14});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    ASSERT_EQ(r.write(8, part(b, 0, 1)), NO_ERROR);   // the group goes extended
    qlm_mpage *p = ext_page(8);
    const xt_u32 kept = p->header.valid_mentry;
    p->header.valid_mentry = L2P_RADIX_ENTRIES;
    EXPECT_EQ(set_extended_mentry(r.d, p, &p->map_entry[100], a[0].data), ERROR_ASSERT) << "a 251st entry";
    EXPECT_NE(qlm_os_console_take().find("valid_mentry exceed limit"), std::string::npos);
    r.d->flag_dev_freeze = 0;
    r.rig.dev.clear_assert();
    p->header.valid_mentry = 0;
    EXPECT_EQ(set_extended_mentry(r.d, p, ext(8), MENTRY_NONE), ERROR_ASSERT) << "a count already 0";
    EXPECT_NE(qlm_os_console_take().find("valid_mentry is zero"), std::string::npos);
    r.d->flag_dev_freeze = 0;
    r.rig.dev.clear_assert();
    p->header.valid_mentry = kept;
    EXPECT_EQ(set_extended_mentry(r.d, p, ext(200), MENTRY_NONE), NO_ERROR) << "empty to empty";
    EXPECT_EQ(p->header.valid_mentry, kept);
}

// A zone whose extended pages were never written: each is allocated empty
// and nothing is read; its chunk groups stay as they are.
TEST_F(FlexPf, ZoneWithoutWrittenExtendedPagesKeepsItsChunks)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    ASSERT_EQ(recovery_ext_mpages_zone(r.d, 0, leaf()), NO_ERROR);
    EXPECT_FALSE(qlm_drive_frozen(r.d));
    const group g = grp(8);
    EXPECT_TRUE(same(g.e, a[0]));
    EXPECT_EQ(g.bitmap, 0x0F);
    EXPECT_EQ(ext_page(8)->header.valid_mentry, 0u);
    EXPECT_EQ(qlm_atomic_read(&r.d->delay_data_loss), 0);
}

// A split group is linked to its first block's extended entry; a chunk
// group is left alone; a group across two extended pages whose second page
// holds none of its blocks (never saved, so not loaded) gets that page made.
TEST_F(FlexPf, RelinkPointsAtTheLoadedExtendedEntries)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    const auto b = run(6, 1, {11, 12, 13, 14});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    ASSERT_EQ(r.write(9, part(b, 0, 1)), NO_ERROR);
    ASSERT_EQ(r.write(16, a), NO_ERROR);
    xt_u32 links = 0;
    ASSERT_EQ(relink(8, &links), NO_ERROR);
    group g = grp(8);
    EXPECT_EQ(g.e.data, (xt_u64)reinterpret_cast<uintptr_t>(ext(8)));
    EXPECT_EQ((std::vector<xt_u8>{g.clen[0], g.clen[1], g.clen[2]}), (std::vector<xt_u8>{0, 0, 0}));
    EXPECT_EQ(g.bitmap, 0x0F);
    ASSERT_EQ(relink(16, &links), NO_ERROR);
    EXPECT_TRUE(same(grp(16).e, a[0])) << "a chunk stays";
    EXPECT_EQ(links, 1u);
    const l2p_lookup_ctx c = r.lookup(9, 1);
    EXPECT_TRUE(same(c.mentry, b[0])) << "the split LBA reads through the link";

    // Group 248-251: 248 and 249 in extended page 0, 250 and 251 in page 1.
    const auto d = run(7, 2, {21, 22, 23, 24});
    ASSERT_EQ(r.write(248, d), NO_ERROR);
    ASSERT_EQ(r.trim(250, 2), NO_ERROR);
    ASSERT_EQ(r.write(248, part(b, 2, 1)), NO_ERROR);
    ASSERT_EQ(grp(248).clen[0], 0u);
    auto **second = reinterpret_cast<qlm_mpage **>(leaf()[ROUT_SLOTS - 1]);
    ASSERT_EQ(flex_release_mpage(r.d, second[1]), NO_ERROR);
    second[1] = nullptr;
    ASSERT_EQ(relink(248, &links), NO_ERROR);
    EXPECT_NE(second[1], nullptr);
    EXPECT_EQ(grp(248).e.data, (xt_u64)reinterpret_cast<uintptr_t>(ext(248)));
    EXPECT_TRUE(same(r.lookup(249, 1).mentry, d[1]));
    EXPECT_EQ(r.lookup(250, 1).invalid, 1u);
    EXPECT_FALSE(qlm_drive_frozen(r.d));
}

// A block trimmed inside a split group loses its present bit with its
// entry: accepted. A present block the byte does not have, or a link whose
// extended entries hold nothing at all, means the saved map is not whole:
// the drive asserts.
TEST_F(FlexPf, RelinkRefusesAGroupItsExtendedEntriesDoNotDescribe)
{
    const auto a = run(5, 0, {10, 20, 30, 40});
    const auto b = run(6, 1, {11, 12, 13, 14});
    ASSERT_EQ(r.write(8, a), NO_ERROR);
    ASSERT_EQ(r.write(9, part(b, 0, 1)), NO_ERROR);
    ASSERT_EQ(r.trim(10, 1), NO_ERROR);
    ASSERT_EQ(grp(8).bitmap, 0x0B);
    EXPECT_EQ(relink(8, nullptr), NO_ERROR);

    group g = grp(8);
    g.bitmap = 0x09;
    set_grp(8, g);
    (void)qlm_os_console_take();
    EXPECT_EQ(relink(8, nullptr), ERROR_ASSERT) << "block 1 present, its bit not";
    EXPECT_NE(qlm_os_console_take().find("bitmap mismatch: <0xb, 0x9>"), std::string::npos);
    clear_assert();

    for (xt_u64 l = 8; l < 12; l++) ASSERT_EQ(set_extended_mentry(r.d, ext_page(l), ext(l), MENTRY_NONE), NO_ERROR);
    EXPECT_EQ(relink(8, nullptr), ERROR_ASSERT) << "a link without entries";
    clear_assert();
    g = grp(8);
    g.bitmap = 0;
    g.clen[0] = 0;
    set_grp(8, g);
    EXPECT_EQ(relink(8, nullptr), NO_ERROR) << "nothing present, nothing linked";
    EXPECT_EQ(grp(8).e.data, MENTRY_NONE);
    EXPECT_EQ(grp(8).clen[0], 0xFF);
}

}  // namespace
