// The logical-to-physical map: zone geometry, page formats, radix updates
// with their accounting, lookups as physical runs, capacity checks, a random
// load from several threads against a plain reference map, and lookups
// beside the updates and read-aheads of their own zone.
#include "l2p_map.h"

#include <future>
#include <map>
#include <random>
#include <thread>

#include "blk_ftl/l2p_fixture.h"
#include "mpage_read.h"
#include "qlm_assert.h"

namespace {

// ---------------------------------------------------------------------------
// Formats and geometry.
// ---------------------------------------------------------------------------

TEST(MapFormat, HeaderBitsSitWhereTheMediaImageHasThem)
{
    qlm_mpage p;
    std::memset(&p, 0, sizeof p);
    p.header.MAGIC_NUM = MPAGE_HEADER_MAGIC;
    p.header.zone_index = 0xABCDE;
    p.header.color = 1;
    p.header.LBA_start = 0x12345;
    p.header.LBA_end = 0x6789A;
    p.header.valid_mentry = 250;
    p.header.header_type = 2;
    p.header.status = READY;
    p.header.sbid = 0x3FFF;
    p.header.index = 0x5A;
    p.header.is_dirty = 1;
    p.header.disable_valid_mentry = 1;
    xt_u64 w[4];
    std::memcpy(w, &p, sizeof w);
    EXPECT_EQ(w[0], 0x4D50414745ULL | (0xABCDEULL << 40) | (1ULL << 60));
    EXPECT_EQ(w[1], 0x12345ULL | (0x6789AULL << 20) | (250ULL << 40) | (2ULL << 48) | (2ULL << 56));
    EXPECT_EQ(w[2], 0x3FFFULL | (0x5AULL << 56));
    EXPECT_EQ(w[3], (1ULL << 40) | (1ULL << 63));
    p.flex4[1].bitmap = 0xB;
    EXPECT_EQ(reinterpret_cast<xt_u8 *>(&p)[32 + 12 + 8], 0xB);
}

TEST(MapGeometry, ZonesForEveryMapSizeAndCapacity)
{
    const struct {
        xt_u64 cap;
        xt_u32 unit, lba_per_zone, order, zones, last_zone, pages, ext, last_mpage;
    } table[] = {
        {268435456, 1, 65536, 16, 4096, 65536, 9, 263, 36},
        {1000000000, 1, 65536, 16, 15259, 51712, 31, 263, 36},
        {3000000000ULL, 4, 262144, 18, 11445, 24064, 24, 1049, 528},
        {1073741824, 4, 262144, 18, 4096, 262144, 9, 1049, 528},
        {1073741824, 8, 262144, 18, 4096, 262144, 9, 1049, 144},
        {65536 * 3, 1, 65536, 16, 3, 65536, 2, 263, 36},        // a multiple: the last zone is full
        {65536 * 3 + 1, 1, 65536, 16, 4, 1, 2, 263, 36},        // one LBA in the last zone
        {1, 1, 65536, 16, 1, 1, 2, 263, 36},
        {0, 1, 1, 0, 0, 0, 1, 1, 1},                            // no capacity
        {1ULL << 35, 1, 65536, 16, 524288 - 0, 65536, 0, 0, 0}, // too many zones for the table
    };
    for (const auto &t : table) {
        l2p_zone_geom g;
        const qlmError rc = l2p_zone_geometry(t.cap, t.unit, &g);
        if (t.zones > 523776) {
            EXPECT_EQ(rc, ERROR_INVALID_PARAM) << t.cap;
            continue;
        }
        ASSERT_EQ(rc, NO_ERROR) << t.cap;
        EXPECT_EQ(g.lba_per_zone, t.lba_per_zone) << t.cap;
        EXPECT_EQ(g.order_lba_per_zone, t.order) << t.cap;
        EXPECT_EQ(g.valid_zone_num, t.zones) << t.cap;
        EXPECT_EQ(g.lba_last_zone, t.last_zone) << t.cap;
        EXPECT_EQ(g.num_radix_leave, t.pages) << t.cap;
        EXPECT_EQ(g.ext_mpage_per_zone, t.ext) << t.cap;
        EXPECT_EQ(g.lba_num_last_mpage, t.last_mpage) << t.cap;
    }
    l2p_zone_geom g;
    EXPECT_EQ(l2p_zone_geometry(1000, 2, &g), ERROR_INVALID_PARAM);
    // Zones grow past 65,536 LBAs once the capacity needs it, up to 0x40000.
    ASSERT_EQ(l2p_zone_geometry(128001ULL * 524288, 1, &g), NO_ERROR);
    EXPECT_EQ(g.lba_per_zone, 131072u);
    EXPECT_EQ(g.valid_zone_num, 512004u);
}

// ---------------------------------------------------------------------------
// The map of a small drive: 4 zones of 65,536 LBAs, the last of 3,392.
// ---------------------------------------------------------------------------

constexpr xt_u64 CAP = 200000;

class Map : public ::testing::Test {
protected:
    l2p_rig r{CAP};
    void SetUp() override { qlm_os_console_capture(true); }
    void TearDown() override { qlm_os_console_capture(false); }
    qlm_mpage *page_of(xt_u64 lba)
    {
        const xt_u32 z = get_radix_zone(r.d, lba);
        return rout_tree_lookup(r.d, _get_rtree_root(r.d, z), lba - get_start_lba_inzone(r.d, z), nullptr, nullptr);
    }
    xt_64 inv(xt_u32 sb) { return r.invalid(sb); }
};

TEST_F(Map, NewPagesAreUnmappedAndTheLastPageOfAZoneEndsWithTheZone)
{
    EXPECT_EQ(r.map()->valid_zone_num, 4u);
    EXPECT_EQ(r.map()->lba_last_zone, 3392u);
    EXPECT_EQ(r.map()->tot_mpage_alloc, 4u * 263);
    qlm_mpage *p = page_of(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->header.MAGIC_NUM, MPAGE_HEADER_MAGIC);
    EXPECT_EQ(p->header.valid_mentry, 0u);
    EXPECT_EQ(p->header.status, static_cast<xt_u64>(READY));
    EXPECT_EQ(p->header.sbid, 0x3FFFu);
    EXPECT_EQ(p->header.offset, 0x3FFFFFFu);
    EXPECT_EQ(p->header.header_type, 1u);
    for (const mentry &e : p->map_entry) EXPECT_EQ(e.data, MENTRY_NONE);
    // Pages come in pairs of one 4 KiB page.
    EXPECT_EQ(reinterpret_cast<char *>(page_of(250)), reinterpret_cast<char *>(p) + 2048);
    qlm_mpage *last = page_of(65535);
    EXPECT_EQ(last->header.LBA_start, 262u * 250);
    EXPECT_EQ(last->header.LBA_end, 65535u);
    EXPECT_EQ(get_radix_zone(r.d, CAP - 3392), 3u);
    EXPECT_EQ(get_radix_zone(r.d, CAP + 100000), 3u);  // beyond the capacity: the last zone
    EXPECT_EQ(get_zone_lba_num(r.d, 3), 3392u);
}

TEST_F(Map, WriteIntoAnEmptyPageThenOverwriteTheMiddle)
{
    const std::vector<mentry> run = r.chunks(l2p_rig::entry(l2p_rig::pba(5, 3, 2), 40), {50, 60});
    std::vector<release_ctx> rel;
    ASSERT_EQ(r.write(1000, run, 0, 0, &rel), NO_ERROR);
    qlm_mpage *p = page_of(1000);
    const mentry *e = &p->map_entry[1000 - 1000];  // page 4 starts at 1000
    ASSERT_EQ(p->header.LBA_start, 1000u);
    EXPECT_EQ(p->header.valid_mentry, 3u);
    const xt_u32 nr[] = {0, 1, 2}, type[] = {1, 0, 1};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(e[i].pba, run[i].pba);
        EXPECT_EQ(e[i].nr_extra_lba, nr[i]);
        EXPECT_EQ(e[i].type, type[i]);
    }
    ASSERT_EQ(rel.size(), 3u);
    for (const release_ctx &x : rel) {
        EXPECT_EQ(x.sid, L2P_NO_SID);
        EXPECT_EQ(x.len, 0u);
    }
    EXPECT_TRUE(p->header.is_dirty);

    rel.clear();
    ASSERT_EQ(r.write(1001, {l2p_rig::entry(l2p_rig::pba(6), 30)}, 0, 0, &rel), NO_ERROR);
    EXPECT_EQ(e[0].type, 1u);
    EXPECT_EQ(e[1].type, 1u);
    EXPECT_EQ(e[1].nr_extra_lba, 0u);
    EXPECT_EQ(e[2].type, 1u);
    EXPECT_EQ(e[2].nr_extra_lba, 0u);
    EXPECT_EQ(p->header.valid_mentry, 3u);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].sid, 5u);
    EXPECT_EQ(rel[0].len, 50u * 16);
    EXPECT_EQ(inv(5), 1);
}

TEST_F(Map, AnUpdateHandlesOnePageOrZonePerCall)
{
    std::vector<mentry> ten;
    for (int i = 0; i < 10; i++) ten.push_back(l2p_rig::entry(l2p_rig::pba(7, i), 20));
    l2p_update_ctx u{};
    u.lba = 246;  // 4 LBAs left in page 0
    u.llen = 10;
    u.all_mentry = ten.data();
    ASSERT_EQ(l2p_map_update(r.d, &u), NO_ERROR);
    EXPECT_EQ(u.rlen, 4u);
    u.lba += 4, u.off += 4, u.g_off += 4, u.llen -= 4, u.rlen = 0;
    ASSERT_EQ(l2p_map_update(r.d, &u), NO_ERROR);
    EXPECT_EQ(u.rlen, 6u);
    EXPECT_EQ(r.at(251).pba, ten[5].pba);

    // A zone end stops the update even inside a page's reach.
    l2p_update_ctx z{};
    z.lba = 65534;
    z.llen = 5;
    z.all_mentry = ten.data();
    ASSERT_EQ(l2p_map_update(r.d, &z), NO_ERROR);
    EXPECT_EQ(z.rlen, 2u);

    // With atomic writes an update is one as any other.
    r.d->atomic_write = 1;
    l2p_update_ctx a{};
    a.lba = 10;
    a.llen = 3;
    a.all_mentry = ten.data();
    ASSERT_EQ(l2p_map_update(r.d, &a), NO_ERROR);
    EXPECT_EQ(a.rlen, 3u);
    EXPECT_EQ(r.at(12).pba, ten[2].pba);
    r.d->atomic_write = 0;
}

TEST_F(Map, RelocationsOfRewrittenOrTrimmedLbasAreDropped)
{
    ASSERT_EQ(r.write(500, {l2p_rig::entry(l2p_rig::pba(9), 16)}), NO_ERROR);
    // Garbage collection moves LBA 500 out of block 8, but it now lives in 9.
    std::vector<release_ctx> rel;
    ASSERT_EQ(r.write(500, {l2p_rig::entry(l2p_rig::pba(12), 20)}, 1, 8, &rel), NO_ERROR);
    EXPECT_EQ(r.at(500).pba, l2p_rig::pba(9));
    EXPECT_EQ(inv(12), 1);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].sid, 12u);          // the dropped copy's own block and length
    EXPECT_EQ(rel[0].len, 20u * 16);
    EXPECT_EQ(qlm_atomic_read(&r.gc_progress[8]), 0);

    // A move out of the block that holds it is applied and counted.
    ASSERT_EQ(r.write(500, {l2p_rig::entry(l2p_rig::pba(12, 1), 16)}, 1, 9), NO_ERROR);
    EXPECT_EQ(r.at(500).pba, l2p_rig::pba(12, 1));
    EXPECT_EQ(qlm_atomic_read(&r.gc_progress[9]), 1);
    // Wear levelling changes the entry but is no GC progress.
    ASSERT_EQ(r.write(500, {l2p_rig::entry(l2p_rig::pba(13), 16)}, 2, 12), NO_ERROR);
    EXPECT_EQ(r.at(500).pba, l2p_rig::pba(13));
    EXPECT_EQ(qlm_atomic_read(&r.gc_progress[12]), 0);
    // A move of a trimmed LBA leaves it trimmed.
    ASSERT_EQ(r.write(501, {l2p_rig::entry(l2p_rig::pba(14), 16)}, 1, 3, &rel), NO_ERROR);
    EXPECT_EQ(r.at(501).data, MENTRY_NONE);
    EXPECT_EQ(rel.back().sid, L2P_NO_SID);
}

// A relocation whose run cannot give the position of one of its chunks
// changes nothing: no entry re-pointed, nothing counted as invalid or
// progress, no release record; the caller's part is not done. The same
// relocation with a run that holds every chunk moves all five LBAs.
TEST_F(Map, ARelocationWhoseChunkPositionFailsChangesNothing)
{
    std::vector<mentry> old;
    for (xt_u32 i = 0; i < 5; i++) old.push_back(l2p_rig::entry(l2p_rig::pba(9, i), 16));
    ASSERT_EQ(r.write(600, old), NO_ERROR);
    qlm_mpage *p = page_of(600);
    std::vector<mentry> before(p->map_entry, p->map_entry + L2P_RADIX_ENTRIES);
    const xt_u64 valid = p->header.valid_mentry;
    std::vector<xt_u8> rb(sizeof(rb_mentry) + 80);
    auto *run = reinterpret_cast<rb_mentry *>(rb.data());
    run->entry = l2p_rig::entry(l2p_rig::pba(12), 20);
    run->entry.nr_extra_lba = 2;  // chunks 1 and 2 only: chunk 3 has no position
    for (xt_u32 i = 0; i < 4; i++) run->len[i] = 20;
    l2p_update_ctx u{};
    u.lba = 600;
    u.llen = 5;
    u.stream = 1;
    u.gc_candidate = 9;
    u.mentry = run;
    for (auto &x : u.rctx) x.sid = 0x1234;
    EXPECT_NE(l2p_map_update(r.d, &u), NO_ERROR);
    EXPECT_EQ(u.rlen, 0u);
    for (xt_u32 i = 0; i < L2P_RADIX_ENTRIES; i++) EXPECT_EQ(p->map_entry[i].data, before[i].data) << i;
    EXPECT_EQ(p->header.valid_mentry, valid);
    EXPECT_EQ(inv(9), 0);
    EXPECT_EQ(inv(12), 0);
    EXPECT_EQ(qlm_atomic_read(&r.gc_progress[9]), 0);
    for (xt_u32 i = 0; i < 5; i++) EXPECT_EQ(u.rctx[i].sid, 0x1234u) << "no release record " << i;

    run->entry.nr_extra_lba = 4;
    ASSERT_EQ(l2p_map_update(r.d, &u), NO_ERROR);
    EXPECT_EQ(u.rlen, 5u);
    for (xt_u32 i = 0; i < 5; i++) EXPECT_EQ(l2p_sb_of(r.d, r.at(600 + i).pba), 12u) << i;
    EXPECT_EQ(inv(9), 5);
    EXPECT_EQ(qlm_atomic_read(&r.gc_progress[9]), 5);
    EXPECT_EQ(u.rctx[0].sid, 9u);
    EXPECT_EQ(u.rctx[4].len, 16u * 16);
}

// One radix entry changed alone follows the same rules as an update of a
// run: a first write counts the entry valid and releases nothing, and with
// the first-LBA flag the entry before it ends its run; an overwrite counts
// the old copy invalid and releases its length; a trim releases at once,
// writes no release record and counts the entry out.
TEST_F(Map, OneEntryChangeFollowsTheEntryRules)
{
    ASSERT_EQ(r.write(1500, r.chunks(l2p_rig::entry(l2p_rig::pba(7), 30), {30})), NO_ERROR);
    qlm_mpage *p = page_of(1500);
    mentry *e = p->map_entry;  // page 6 starts at 1500
    ASSERT_EQ(e[0].type, 1u);
    ASSERT_EQ(e[1].type, 1u);
    e[0].type = 0;  // as if the run went on
    l2p_update_ctx u{};
    u.lba = 1502;
    u.llen = 1;
    xt_u32 ri = 0, written = 0;
    xt_u64 trimmed = 0;
    const xt_u64 valid = p->header.valid_mentry;
    upd_map_and_meta_flat(r.d, l2p_rig::entry(l2p_rig::pba(8), 40), &e[2], &u, 2, p, &ri, &written, 1, &trimmed);
    EXPECT_EQ(e[2].pba, l2p_rig::pba(8));
    EXPECT_EQ(e[1].type, 1u);
    EXPECT_EQ(p->header.valid_mentry, valid + 1);
    EXPECT_EQ(written, 1u);
    ASSERT_EQ(ri, 1u);
    EXPECT_EQ(u.rctx[0].sid, L2P_NO_SID);

    upd_map_and_meta_flat(r.d, l2p_rig::entry(l2p_rig::pba(10), 40), &e[2], &u, 2, p, &ri, &written, 0, &trimmed);
    EXPECT_EQ(inv(8), 1);
    ASSERT_EQ(ri, 2u);
    EXPECT_EQ(u.rctx[1].sid, 8u);
    EXPECT_EQ(u.rctx[1].len, 40u * 16);
    EXPECT_EQ(p->header.valid_mentry, valid + 1);

    u.is_discard = 1;
    mentry none;
    none.data = MENTRY_NONE;
    upd_map_and_meta_flat(r.d, none, &e[2], &u, 2, p, &ri, &written, 0, &trimmed);
    EXPECT_EQ(e[2].data, MENTRY_NONE);
    EXPECT_EQ(r.released(10), 40 * 16);
    EXPECT_EQ(trimmed, 40u * 16);
    EXPECT_EQ(ri, 2u);
    EXPECT_EQ(p->header.valid_mentry, valid);
}

// The check of a computed entry against the one it should equal: a
// different position in the run passes, another location is logged with
// the request's entries and asserts.
TEST_F(Map, NewEntryCheckAssertsOnAnotherLocation)
{
    std::vector<mentry> all = {l2p_rig::entry(l2p_rig::pba(5, 1), 16), l2p_rig::entry(l2p_rig::pba(5, 2), 16)};
    l2p_update_ctx u{};
    u.lba = 40;
    u.llen = 2;
    u.all_mentry = all.data();
    mentry a = all[1], b = all[1];
    b.nr_extra_lba = 3;
    EXPECT_EQ(_new_mi_check(r.d, 1, 1, &u, a, b), NO_ERROR);
    EXPECT_FALSE(qlm_drive_frozen(r.d));
    b.pba = l2p_rig::pba(6);
    (void)qlm_os_console_take();
    EXPECT_EQ(_new_mi_check(r.d, 1, 1, &u, a, b), ERROR_ASSERT);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("update is wrong: iter 1 g_iter 1"), std::string::npos) << log;
    EXPECT_NE(log.find("1-th pba="), std::string::npos);
    EXPECT_TRUE(qlm_drive_frozen(r.d));
}

// The page-in registrations and the corruption hook keep nothing (the map
// is resident); the routing print names the one routing kind.
TEST_F(Map, PageInHooksAnswerZeroAndTheRoutingPrintNamesItsKind)
{
    l2p_lookup_ctx c{};
    l2p_update_ctx u{};
    EXPECT_EQ(qlm_l2p_lplist_rgst(r.d, &c, page_of(0)), NO_ERROR);
    EXPECT_EQ(qlm_l2p_uplist_rgst(r.d, &u, page_of(0)), NO_ERROR);
    EXPECT_EQ(l2p_corruption_check(r.d, l2p_rig::pba(5)), NO_ERROR);
    (void)qlm_os_console_take();
    print_routing_tree(r.d);
    EXPECT_NE(qlm_os_console_take().find("Rout-tree 0 is not rb-tree"), std::string::npos);
}

TEST_F(Map, TrimsReleaseAtOnceAndSkipEmptyPages)
{
    ASSERT_EQ(r.write(2000, {l2p_rig::entry(l2p_rig::pba(4), 255), l2p_rig::entry(l2p_rig::pba(4, 1), 10)}), NO_ERROR);
    qlm_atomic64_set(&r.d->user_used, 10000);
    l2p_update_ctx u{};
    u.lba = 2000;
    u.llen = 3;
    u.is_discard = 1;
    for (auto &t : u.tlbas) t = ~0ull;
    qlm_mpage *p = page_of(2000);
    EXPECT_EQ(flat_mpage_update(r.d, 2000, p, &u, 0), NO_ERROR);
    EXPECT_EQ(p->header.valid_mentry, 0u);
    EXPECT_EQ(r.released(4), 4120 + 160);
    EXPECT_EQ(qlm_atomic64_read(&r.d->user_used), 10000 - 4096 - 160);
    EXPECT_EQ(r.at(2000).data, MENTRY_NONE);
    EXPECT_EQ(u.dirty_mpage_num, 1u);
    // Nothing left: both a page without entries and one with only empty
    // entries are skipped.
    l2p_update_ctx again = u;
    again.dirty_mpage_num = 0;
    EXPECT_EQ(flat_mpage_update(r.d, 2000, p, &again, 0), TRIM_SKIP_MPAGE);
    ASSERT_EQ(r.write(2200, {l2p_rig::entry(l2p_rig::pba(4, 2), 10)}), NO_ERROR);
    l2p_update_ctx empty = u;
    empty.lba = 2100;
    empty.llen = 5;
    EXPECT_EQ(flat_mpage_update(r.d, 2000, p, &empty, 0), TRIM_SKIP_MPAGE);
    EXPECT_EQ(r.trim(0, 3000), NO_ERROR);
    EXPECT_EQ(r.at(2200).data, MENTRY_NONE);
}

TEST_F(Map, CapacityChecksRefuseAndAccount)
{
    qlm_mpage *page = reinterpret_cast<qlm_mpage *>(1);
    l2p_lookup_ctx c{};
    c.lba = CAP - 2;
    c.llen = 2;  // last LBA is the capacity's last
    EXPECT_EQ(l2p_map_lookup(r.d, &c, &page, 0), NO_ERROR);
    c.llen = 3;  // last LBA equals the capacity
    EXPECT_EQ(l2p_map_lookup(r.d, &c, &page, 0), GC_LBA_OUT_OF_RANGE);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(l2p_map_general_check(r.d, ~0ull), ERROR_ASSERT);
    EXPECT_NE(qlm_os_console_take().find("l2p_map_general_check: LBA is invalid"), std::string::npos);

    // A write entirely beyond the capacity only counts its LBAs invalid.
    l2p_update_ctx u{};
    std::vector<mentry> e(4, l2p_rig::entry(l2p_rig::pba(20), 16));
    u.lba = CAP + 10;
    u.llen = 4;
    u.all_mentry = e.data();
    EXPECT_EQ(l2p_map_update(r.d, &u), NO_ERROR);
    EXPECT_EQ(u.rlen, 4u);
    EXPECT_EQ(inv(20), 4);
    // One that crosses it is written up to the last LBA, the rest invalidated.
    xt_u32 calls = 0;
    EXPECT_EQ(r.write(CAP - 2, e, 0, 0, nullptr, &calls), NO_ERROR);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(r.at(CAP - 1).pba, l2p_rig::pba(20));
    EXPECT_EQ(inv(20), 6);

    l2p_update_ctx del{};
    del.lba = 5;
    del.llen = 1;
    EXPECT_EQ(l2p_map_delete(r.d, &del), NO_ERROR);
    EXPECT_EQ(dummy_discard_handle(r.d, &del), NO_ERROR);
    EXPECT_EQ(del.rlen, 1u);
}

TEST_F(Map, LookupsReturnTheRunsThatWereWritten)
{
    const std::vector<mentry> three = r.chunks(l2p_rig::entry(l2p_rig::pba(5), 100), {80, 90});
    ASSERT_EQ(r.write(100, three), NO_ERROR);
    l2p_lookup_ctx c = r.lookup(100, 10);
    EXPECT_EQ(c.invalid, 0u);
    EXPECT_EQ(c.rlen, 3u);
    EXPECT_EQ(c.clen, 3u);
    EXPECT_EQ(c.mentry.pba, three[0].pba);
    EXPECT_EQ(c.mentry.nr_extra_lba, 2u);
    EXPECT_EQ(c.plen[0], 80u);
    EXPECT_EQ(c.plen[1], 90u);
    // The next lookup meets the unmapped LBA.
    c = r.lookup(103, 7);
    EXPECT_EQ(c.invalid, 1u);
    EXPECT_EQ(c.clen, 1u);
    EXPECT_EQ(c.rlen, 0u);
}

TEST_F(Map, RunsStopAtTheirLimitsAndAtTheUnitEnd)
{
    // 65 small chunks in one unit: a run of 64.
    std::vector<xt_u8> small(64, 2);
    ASSERT_EQ(r.write(3000, r.chunks(l2p_rig::entry(l2p_rig::pba(6), 2), small)), NO_ERROR);
    EXPECT_EQ(r.lookup(3000, 65).rlen, 64u);
    // Uncompressed chunks: eight make 32,960 bytes, the ninth never joins.
    std::vector<xt_u8> big(9, 255);
    ASSERT_EQ(r.write(4000, r.chunks(l2p_rig::entry(l2p_rig::pba(7), 255), big)), NO_ERROR);
    EXPECT_EQ(r.lookup(4000, 10).rlen, 8u);
    // Chunks in the next page of the die are another unit even when adjacent.
    std::vector<mentry> split = {l2p_rig::entry(l2p_rig::pba(8, 0, 0, 15), 255), l2p_rig::entry(l2p_rig::pba(8, 1), 10)};
    ASSERT_EQ(r.write(5000, split), NO_ERROR);
    EXPECT_EQ(r.lookup(5000, 2).rlen, 1u);
    // The lookup stops at the page end.
    const l2p_lookup_ctx c = r.lookup(3000 + 60, 200);
    EXPECT_LE(c.rlen, 250u - (3060 % 250));
    EXPECT_EQ(r.lookup(5000 + 300, 1, nullptr).invalid, 1u);
}

// Chunks written back to back into one 4 KiB unit read back as one run on
// every card, single-pass dies included: three chunks of a 3-LBA write, and
// 64 of 65 small chunks (the run's limit).
TEST(MapRuns, ChunksOfOneUnitAreOneRunOnEveryCard)
{
    struct {
        const char *name;
        qlm_board_nand_type card;
    } cards[] = {{"type0", layout_test::type0()}, {"type2", layout_test::type2(66, 64)}};
    qlm_os_console_capture(true);
    for (const auto &c : cards) {
        l2p_rig r{CAP, 1, c.card};
        const qlm_board_nand_type &cf = r.rig.dev.cf;
        const xt_u64 unit = (5ull << cf.sw_off_blk) | (3ull << cf.sw_off_pg) | (2ull << cf.sw_off_ch) | 1;
        // Chunk i of `len` 16-byte units at byte i x len x 16 of the unit.
        auto packed = [&](xt_u32 n, xt_u8 len) {
            std::vector<mentry> e;
            for (xt_u32 i = 0; i < n; i++) {
                const xt_u32 b = i * len * 16u;
                mentry m = l2p_rig::entry(unit, len, (b > RVN_HALF_UNIT_BYTES ? b - RVN_HALF_UNIT_BYTES : b) / 4);
                m.ep_idx = b > RVN_HALF_UNIT_BYTES;
                e.push_back(m);
            }
            return e;
        };
        ASSERT_EQ(r.write(100, packed(3, 4)), NO_ERROR);
        const l2p_lookup_ctx three = r.lookup(100, 10);
        EXPECT_EQ(three.rlen, 3u) << c.name;
        EXPECT_EQ(three.mentry.nr_extra_lba, 2u) << c.name;
        ASSERT_EQ(r.write(3000, packed(65, 2)), NO_ERROR);
        EXPECT_EQ(r.lookup(3000, 65).rlen, 64u) << c.name;
    }
    qlm_os_console_capture(false);
}

// ---------------------------------------------------------------------------
// Read-ahead: markers, hot reads and the put-back.
// ---------------------------------------------------------------------------

// A read-ahead of a run marks its LBAs: each takes the ring's next slot,
// which keeps the real entry, and the page holds the slot's marker. Plain
// reads still see the run; hot reads see the markers as one run; a second
// read-ahead takes nothing; the put-back restores the entries and marks
// nothing dirty.
TEST_F(Map, ReadAheadMarksHotReadsAndPutBackRestores)
{
    pf_ring pf;
    pf.ring.head = 8190;  // the run's slots wrap at the ring's end
    const std::vector<mentry> run = r.chunks(l2p_rig::entry(l2p_rig::pba(5), 40), {50, 60, 70});
    ASSERT_EQ(r.write(300, run), NO_ERROR);
    qlm_mpage *p = page_of(300);
    std::vector<mentry> before(p->map_entry + 50, p->map_entry + 54);
    p->header.is_dirty = 0;

    l2p_lookup_ctx c = r.lookup(300, 6, nullptr, false, &pf.ring);
    EXPECT_EQ(c.rlen, 4u);
    EXPECT_EQ(c.mentry.pba, run[0].pba);
    EXPECT_EQ(pf.ring.head, 2u);
    EXPECT_TRUE(p->header.mprefetch);
    const xt_u32 slot[] = {8190, 8191, 0, 1};
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(prefetch_is_marker(p->map_entry[50 + i])) << i;
        EXPECT_EQ(prefetch_entry2mgm(p->map_entry[50 + i]), &pf[slot[i]]) << i;
        EXPECT_EQ(pf[slot[i]].pba, before[i].data) << i;
        EXPECT_EQ(pf[slot[i]].lba, 300u + i) << i;
        EXPECT_EQ(pf.on(slot[i]), 1) << i;
    }

    c = r.lookup(300, 6);  // a plain read: the saved entries stand in
    EXPECT_EQ(c.rlen, 4u);
    EXPECT_EQ(c.mentry.pba, run[0].pba);
    EXPECT_EQ(c.plen[2], 70u);

    c = r.lookup(301, 6, nullptr, true);  // a hot read: one run of markers
    EXPECT_EQ(c.rlen, 3u);
    EXPECT_EQ(prefetch_entry2mgm(c.mentry), &pf[8191]);
    for (int i = 1; i < 4; i++) EXPECT_EQ(pf.hot(slot[i]), 1) << i;
    EXPECT_EQ(pf.hot(8190), 0);

    c = r.lookup(300, 6, nullptr, false, &pf.ring);  // fetched already
    EXPECT_EQ(c.rlen, 1u);
    EXPECT_EQ(c.clen, 1u);
    EXPECT_TRUE(prefetch_is_marker(c.mentry));
    EXPECT_EQ(pf.ring.head, 2u);

    xt_u32 dirty = 0;
    ASSERT_EQ(r.put_back(&pf.ring, 300, 2, 8190, &dirty), NO_ERROR);
    ASSERT_EQ(r.put_back(&pf.ring, 302, 2, 0, &dirty), NO_ERROR);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(p->map_entry[50 + i].data, before[i].data) << i;
        EXPECT_EQ(pf.on(slot[i]), 0) << i;
    }
    EXPECT_EQ(dirty, 0u);
    EXPECT_FALSE(p->header.is_dirty);
}

// A write and a trim over fetched LBAs take the real entries back first: the
// accounting charges the old chunks, the slots are let go and the runs around
// the write are closed in the saved entries; the later put-back restores only
// the LBAs nothing changed, and a hot read never sees the replaced markers.
TEST_F(Map, WritesAndTrimsOverFetchedLbasReplaceTheRealEntries)
{
    pf_ring pf;
    const std::vector<mentry> run = r.chunks(l2p_rig::entry(l2p_rig::pba(5), 10), {11, 12, 13, 14, 15, 16, 17});
    ASSERT_EQ(r.write(1000, run), NO_ERROR);
    ASSERT_EQ(r.lookup(1000, 8, nullptr, false, &pf.ring).rlen, 8u);
    qlm_atomic64_set(&r.d->user_used, 100000);

    std::vector<release_ctx> rel;
    const mentry fresh = l2p_rig::entry(l2p_rig::pba(9), 30);
    ASSERT_EQ(r.write(1003, {fresh}, 0, 0, &rel), NO_ERROR);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].sid, 5u);  // the old chunk of LBA 1003, not the marker
    EXPECT_EQ(rel[0].len, 13u * 16);
    EXPECT_EQ(inv(5), 1);
    EXPECT_EQ(pf.on(3), 0);
    EXPECT_EQ(r.at(1003).pba, fresh.pba);
    mentry saved2, saved4;
    saved2.data = pf[2].pba;
    saved4.data = pf[4].pba;
    EXPECT_EQ(saved2.type, 1u);  // the run before the write ends at LBA 1002
    EXPECT_EQ(saved4.type, 1u);  // and the one after starts again at 1004
    EXPECT_EQ(saved4.nr_extra_lba, 0u);

    ASSERT_EQ(r.trim(1005, 2), NO_ERROR);
    EXPECT_EQ(pf.on(5), 0);
    EXPECT_EQ(pf.on(6), 0);
    EXPECT_EQ(r.released(5), (15 + 16) * 16);

    l2p_lookup_ctx c = r.lookup(1003, 1, nullptr, true);
    EXPECT_FALSE(prefetch_is_marker(c.mentry));
    EXPECT_EQ(c.mentry.pba, fresh.pba);

    ASSERT_EQ(r.put_back(&pf.ring, 1000, 8, 0), NO_ERROR);
    EXPECT_EQ(r.at(1003).pba, fresh.pba);
    EXPECT_EQ(r.at(1005).data, MENTRY_NONE);
    EXPECT_EQ(r.at(1006).data, MENTRY_NONE);
    for (xt_u64 l : {1000, 1001, 1002, 1004, 1007}) EXPECT_EQ(r.at(l).pba, run[l - 1000].pba) << l;
    // The runs read back as the writes left them.
    EXPECT_EQ(r.lookup(1000, 8).rlen, 3u);
    EXPECT_EQ(r.lookup(1004, 4).rlen, 1u);
}

TEST_F(Map, DirtyListHoldsEachPageOnceAndOverflowAsserts)
{
    l2p_update_ctx u{};
    for (auto &t : u.tlbas) t = ~0ull;
    EXPECT_EQ(add_mpage_to_dirty(r.d, &u, page_of(0)), 1);
    EXPECT_EQ(add_mpage_to_dirty(r.d, &u, page_of(0)), 0);
    for (xt_u32 i = 1; i < 10; i++) EXPECT_EQ(add_mpage_to_dirty(r.d, &u, page_of(i * 250)), 1);
    EXPECT_EQ(add_mpage_to_dirty(r.d, &u, page_of(2500)), ERROR_ASSERT);
    EXPECT_NE(qlm_os_console_take().find("dirty mpage idx overflow, dirty_mpage_num: 10"), std::string::npos);
    // A trim leaves the pages its whole-page range covers off the list.
    l2p_update_ctx t{};
    t.is_discard = 1;
    ASSERT_EQ(split_to_trim_range(r.d, 100, 1300, t.tlbas), 0);
    EXPECT_EQ(t.tlbas[0], 250u);
    EXPECT_EQ(t.tlbas[1], 1249u);
    EXPECT_EQ(t.tlbas[2], ~0ull);
    EXPECT_EQ(add_mpage_to_dirty(r.d, &t, page_of(500)), 0);
    EXPECT_EQ(add_mpage_to_dirty(r.d, &t, page_of(0)), 1);
    xt_u64 out[4];
    split_to_trim_range(r.d, 10, 200, out);
    EXPECT_EQ(out[0], ~0ull);
    EXPECT_EQ(out[1], ~0ull);
}

// A map made whole at start: an update that meets a slot without a page
// makes one and asserts. A slot holding a media location is read back
// first; without the system band to read it from, the update fails and the
// slot is left as it was. A map whose pages are made by their first update
// makes the page and goes on; its lookups find such LBAs unmapped.
TEST_F(Map, AnUpdateWithoutAResidentPage)
{
    qlm_mpage **leaf = _get_rtree_root(r.d, 0);
    leaf[1] = nullptr;  // LBAs 250 to 499 (the second half of slot 0's page)
    const auto run = r.chunks(l2p_rig::entry(l2p_rig::pba(5, 3, 2), 40), {50});
    EXPECT_EQ(r.write(260, run), ERROR_ASSERT);
    ASSERT_NE(leaf[1], nullptr);
    EXPECT_EQ(leaf[1]->header.status, static_cast<xt_u64>(READY));
    EXPECT_EQ(leaf[1]->header.LBA_start, 250u);
    EXPECT_EQ(r.at(260).pba, run[0].pba);
    EXPECT_TRUE(qlm_drive_frozen(r.d));
    EXPECT_NE(qlm_os_console_take().find("no mpage found ctx lba 104"), std::string::npos);

    qlm_mpage *const on_media = reinterpret_cast<qlm_mpage *>(uintptr_t(0x1001));
    leaf[3] = on_media;
    EXPECT_EQ(r.write(760, run), ERROR_READ_ERROR);
    EXPECT_EQ(leaf[3], on_media);
    l2p_lookup_ctx c{};
    c.lba = 760;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    EXPECT_EQ(l2p_map_lookup(r.d, &c, &page, 0), ERROR_READ_ERROR);
    EXPECT_EQ(qlm_atomic64_read(&r.map()->page_in_fails), 2);

    r.d->no_mpage_init = 1;
    qlm_mpage *const before = leaf[4];
    leaf[4] = reinterpret_cast<qlm_mpage *>(~uintptr_t(0));
    c = l2p_lookup_ctx{};
    c.lba = 1000;
    c.llen = 300;
    ASSERT_EQ(l2p_map_lookup(r.d, &c, &page, 0), NO_ERROR);
    EXPECT_EQ(page, nullptr);
    ASSERT_EQ(l2p_fill_lookup_ctx(r.d, &c, page, nullptr, 0), NO_ERROR);
    EXPECT_EQ(c.invalid, 1u);
    EXPECT_EQ(c.rlen, 0u);
    EXPECT_EQ(c.clen, 250u) << "unmapped up to the end of the page's range";
    EXPECT_EQ(r.write(1010, run), NO_ERROR);
    ASSERT_NE(leaf[4], reinterpret_cast<qlm_mpage *>(~uintptr_t(0)));
    EXPECT_EQ(leaf[4]->header.LBA_start, 1000u);
    EXPECT_EQ(r.at(1010).pba, run[0].pba);
    qlm_mpage_free(r.d, before);
}

TEST_F(Map, SanityWalkFindsMissingForeignAndUnwrittenPages)
{
    EXPECT_EQ(lba_range_mpage_sanity_check(r.d, 0, 0), NO_ERROR);
    EXPECT_EQ(lba_range_mpage_sanity_check(r.d, 0, CAP), NO_ERROR);
    qlm_mpage *p = page_of(65536 + 500);
    p->header.sbid = 0;
    (void)qlm_os_console_take();
    EXPECT_EQ(lba_range_mpage_sanity_check(r.d, 0, CAP), ERROR_UNKNOWN);
    EXPECT_NE(qlm_os_console_take().find("zone is not match : impage 1 test 1"), std::string::npos);
    EXPECT_EQ(lba_range_mpage_sanity_check(r.d, 0, 65536), NO_ERROR);  // the walk stops at the length
    p->header.sbid = 0x3FFF;
    qlm_mpage **leaf = _get_rtree_root(r.d, 2);
    qlm_mpage *keep = leaf[5];
    leaf[5] = page_of(3 * 250);  // a page of zone 0
    EXPECT_EQ(lba_range_mpage_sanity_check(r.d, 0, CAP), ERROR_UNKNOWN);
    EXPECT_NE(qlm_os_console_take().find("zone is not match : impage 0 test 2"), std::string::npos);
    leaf[5] = keep;
}

TEST_F(Map, RoutingServesThePageOfEveryLba)
{
    qlm_mpage **leaf = _get_rtree_root(r.d, 1);
    qlm_mpage **slot = nullptr;
    xt_u64 first = 0;
    qlm_mpage *p = rout_tree_lookup(r.d, leaf, 65535, &slot, &first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(slot, &leaf[262]);
    EXPECT_EQ(first, 262u * 250);
    EXPECT_EQ(p->header.zone_index, 1u);
    EXPECT_EQ(l2p_get_start_lba_of_mpage(r.d, p), 65536u + 262 * 250);
    // The request cut at the page end, the capacity and a wrong page.
    EXPECT_EQ(get_num_lba_in_mpage(r.d, leaf, 65536 + 240, 65536 + 400, p, 65536 + 250 * 0, 65536), 10u);
    EXPECT_EQ(get_num_lba_in_mpage(r.d, leaf, CAP - 5, CAP + 20, p, CAP - 5 - (CAP - 5 - 196608) % 250, 196608), 5u);
    EXPECT_EQ(get_num_lba_in_mpage(r.d, leaf, 65536 + 250, 65536 + 260, p, 65536, 65536), 0u);
}

TEST_F(Map, CapacityChangeGrowsAndShrinksTheZoneTable)
{
    r.d->gmap.lba_per_drive = CAP;
    EXPECT_EQ(l2p_map_change_cap_check(r.d, CAP - 1), ERROR_INVALID_PARAM);
    EXPECT_EQ(l2p_map_change_cap_check(r.d, 4 * CAP + 1), ERROR_INVALID_PARAM);
    EXPECT_EQ(l2p_map_change_cap_check(r.d, 4 * CAP), NO_ERROR);
    // Same zone count: only the capacity and the last zone move.
    ASSERT_EQ(l2p_change_cap_rout_update(r.d, CAP + 100), NO_ERROR);
    EXPECT_EQ(r.map()->valid_zone_num, 4u);
    EXPECT_EQ(r.map()->lba_last_zone, 3492u);
    EXPECT_EQ(r.map()->virt_cap, CAP + 100);
    // Growing builds the new zones with fresh pages.
    ASSERT_EQ(l2p_change_cap_rout_update(r.d, 10 * 65536), NO_ERROR);
    EXPECT_EQ(r.map()->valid_zone_num, 10u);
    EXPECT_EQ(r.map()->lba_last_zone, 65536u);
    r.d->user_lba_cnt = 10 * 65536;
    ASSERT_EQ(r.write(9 * 65536 + 7, {l2p_rig::entry(l2p_rig::pba(3), 16)}), NO_ERROR);
    EXPECT_EQ(r.at(9 * 65536 + 7).pba, l2p_rig::pba(3));
    // Shrinking frees them again.
    ASSERT_EQ(l2p_change_cap_rout_update(r.d, 2 * 65536 + 5), NO_ERROR);
    EXPECT_EQ(r.map()->valid_zone_num, 3u);
    EXPECT_EQ(r.map()->lba_last_zone, 5u);
    EXPECT_EQ(r.map()->num_radix_leave, 2u);
    r.d->user_lba_cnt = 2 * 65536 + 5;
}

// ---------------------------------------------------------------------------
// Concurrent updates and lookups against a plain reference map.
// ---------------------------------------------------------------------------

TEST(MapLoad, ConcurrentUpdatesAndLookupsOnManyZonesMatchAReferenceMap)
{
    qlm_os_console_capture(true);
    l2p_rig r{CAP};
    constexpr int THREADS = 4;
    constexpr int OPS = 3000;
    std::vector<std::map<xt_u64, xt_u64>> ref(THREADS);
    std::atomic<bool> failed{false};
    auto body = [&](int t) {
        std::mt19937_64 rng(1234 + t);
        // Each thread owns a zone, but lookups reach into every zone.
        const xt_u64 base = static_cast<xt_u64>(t) * 65536;
        const xt_u64 span = t == 3 ? 3392 : 65536;
        for (int op = 0; op < OPS && !failed; op++) {
            const xt_u64 lba = base + rng() % span;
            const xt_u32 n = static_cast<xt_u32>(1 + rng() % 16);
            const xt_u32 len = static_cast<xt_u32>(std::min<xt_u64>(n, base + span - lba));
            const int kind = static_cast<int>(rng() % 10);
            if (kind < 6) {
                std::vector<mentry> e;
                for (xt_u32 k = 0; k < len; k++) {
                    e.push_back(l2p_rig::entry(l2p_rig::pba(1 + rng() % 60, rng() % 64, rng() % 16, rng() % 4),
                                               1 + rng() % 254));
                    ref[t][lba + k] = e.back().pba;
                }
                if (r.write(lba, e) != NO_ERROR) failed = true;
            } else if (kind < 7) {
                if (r.trim(lba, len) != NO_ERROR) failed = true;
                for (xt_u32 k = 0; k < len; k++) ref[t][lba + k] = PBA_NONE;
            } else {
                qlmError rc;
                const xt_u64 any = rng() % (CAP - 8);
                const l2p_lookup_ctx c = r.lookup(any, 8, &rc);
                if (rc != NO_ERROR || c.rlen > 8 || c.clen > 8) failed = true;
            }
        }
    };
    std::vector<std::thread> th;
    for (int t = 0; t < THREADS; t++) th.emplace_back(body, t);
    for (auto &x : th) x.join();
    ASSERT_FALSE(failed.load());
    xt_u64 checked = 0;
    for (int t = 0; t < THREADS; t++)
        for (const auto &[lba, pba] : ref[t]) {
            const mentry e = r.at(lba);
            ASSERT_EQ(e.pba, pba) << lba;
            if (pba != PBA_NONE) {
                const l2p_lookup_ctx c = r.lookup(lba, 1);
                ASSERT_EQ(c.rlen, 1u);
                ASSERT_EQ(c.mentry.pba, pba);
            }
            checked++;
        }
    EXPECT_GT(checked, 10000u);
    // Every page's count of entries with data matches its entries.
    for (xt_u32 z = 0; z < r.map()->valid_zone_num; z++) {
        qlm_mpage **leaf = _get_rtree_root(r.d, z);
        for (xt_u32 i = 0; i < 263 && leaf[i] != reinterpret_cast<qlm_mpage *>(~uintptr_t(0)); i++) {
            xt_u32 n = 0;
            for (const mentry &e : leaf[i]->map_entry) n += mentry_has_data(e);
            ASSERT_EQ(leaf[i]->header.valid_mentry, n) << z << " " << i;
        }
    }
    qlm_os_console_capture(false);
}

// ---------------------------------------------------------------------------
// Lookups beside the changes of their own zone.
// ---------------------------------------------------------------------------

// Lookups share their zone's lock: one from another thread ends while the
// lock is held shared (it would wait for a whole holder).
TEST(MapShared, LookupsEndWhileTheirZoneIsHeldShared)
{
    qlm_os_console_capture(true);
    l2p_rig r{CAP};
    const mentry e = l2p_rig::entry(l2p_rig::pba(3, 2, 1), 77);
    ASSERT_EQ(r.write(10, {e}), NO_ERROR);
    unsigned long f;
    ASSERT_EQ(map_radix_zone_lock(r.d, 0, ZONE_LOCK_SHARED, &f, nullptr), NO_ERROR);
    auto other = std::async(std::launch::async, [&] {
        const l2p_lookup_ctx c = r.lookup(10, 1);
        return c.rlen == 1 && c.mentry.pba == e.pba && r.at(10).pba == e.pba;
    });
    const bool ended = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    (void)map_radix_zone_lock(r.d, 0, ZONE_UNLOCK_SHARED, &f, nullptr);
    ASSERT_TRUE(ended) << "a lookup waited for a shared holder of its zone";
    EXPECT_TRUE(other.get());
    qlm_os_console_capture(false);
}

// Readers look up LBAs of one zone while a writer moves each group of four
// of them between two runs of chunks and a read-ahead puts its markers in and
// takes them out: every lookup finds one of the LBA's two locations whole (its
// run entry and length), never a mix of them, a marker or nothing. At the end
// every LBA holds the writer's last location and no marker is left. On a
// radix map and on a flex map of unit 4 (the groups stay runs, which take
// markers).
TEST(MapShared, LookupsBesideUpdatesAndReadAheadsFindTheOldOrTheNewLocation)
{
    qlm_os_console_capture(true);
    for (const xt_u32 unit : {1u, 4u}) {
        SCOPED_TRACE(unit);
        l2p_rig r{CAP, unit};
        constexpr xt_u32 kGroups = 128, kLbas = 4 * kGroups;  // two or three map pages of zone 0
        constexpr int kReaders = 3, kRounds = 3000;
        std::vector<mentry> loc[2];
        for (xt_u32 g = 0; g < kGroups; g++) {
            const xt_u8 first = static_cast<xt_u8>(20 + g % 40);
            for (const mentry &e : r.chunks(l2p_rig::entry(l2p_rig::pba(1 + g % 29, g % 64), first), {30, 40, 50}))
                loc[0].push_back(e);
            for (const mentry &e : r.chunks(l2p_rig::entry(l2p_rig::pba(31 + g % 29, (g + 7) % 64), 60), {70, 80, 90}))
                loc[1].push_back(e);
        }
        ASSERT_EQ(r.write(0, loc[0]), NO_ERROR);
        std::vector<int> last(kGroups, 0);
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::atomic<xt_u64> looked{0}, fetched{0};
        auto is_loc = [&](xt_u64 l, mentry e) {
            for (const auto &v : loc)
                if (e.pba == v[l].pba && e.ep_idx == v[l].ep_idx && e.ccp_off == v[l].ccp_off &&
                    e.comp_len == v[l].comp_len)
                    return true;
            return false;
        };
        std::thread writer([&] {
            // The updates start once the readers and the read-ahead run: on a
            // loaded machine they could otherwise all be over first.
            while ((looked.load() < kReaders || fetched.load() == 0) && !bad) std::this_thread::yield();
            std::mt19937_64 g(5);
            for (int i = 0; i < kRounds && !bad; i++) {
                const xt_u32 first = static_cast<xt_u32>(g() % kGroups);
                const xt_u32 n = first + 1 < kGroups && g() % 2 ? 2 : 1;
                std::vector<mentry> e;
                for (xt_u32 k = first; k < first + n; k++) {
                    last[k] ^= 1;
                    e.insert(e.end(), loc[last[k]].begin() + 4 * k, loc[last[k]].begin() + 4 * k + 4);
                }
                if (r.write(4ull * first, e) != NO_ERROR) bad++;
            }
            stop = true;
        });
        std::thread ahead([&] {
            pf_ring pf;
            std::mt19937_64 g(6);
            while (!stop && !bad) {
                if (pf.ring.head > QLM_PREFETCH_SLOTS - 64) pf.ring.head = 0;  // a put-back never wraps
                const xt_u32 slot = pf.ring.head;
                const xt_u64 l = 4 * (g() % (kGroups - 1));
                const l2p_lookup_ctx c = r.lookup(l, 8, nullptr, false, &pf.ring);
                if (!c.rlen) continue;
                fetched++;
                if (r.put_back(&pf.ring, l, c.rlen, slot) != NO_ERROR) bad++;
            }
        });
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; t++)
            readers.emplace_back([&, t] {
                std::mt19937_64 g(100 + t);
                while (!stop && !bad) {
                    const xt_u64 l = g() % kLbas;
                    qlmError rc;
                    const l2p_lookup_ctx c = r.lookup(l, 1, &rc);
                    if (rc != NO_ERROR || c.rlen != 1 || c.invalid || !is_loc(l, c.mentry) || !is_loc(l, r.at(l)))
                        bad++;
                    looked++;
                }
            });
        writer.join();
        ahead.join();
        for (auto &t : readers) t.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_GT(looked.load(), 0u);
        EXPECT_GT(fetched.load(), 0u);
        qlm_mpage **leaf = _get_rtree_root(r.d, 0);
        for (xt_u32 l = 0; l < kLbas; l++) {
            ASSERT_FALSE(mpage_holds_marker(r.d, rout_tree_lookup(r.d, leaf, l, nullptr, nullptr))) << l;
            const mentry e = r.at(l);
            ASSERT_TRUE(e.pba == loc[last[l / 4]][l].pba && e.ccp_off == loc[last[l / 4]][l].ccp_off) << l;
        }
    }
    qlm_os_console_capture(false);
}

}  // namespace
