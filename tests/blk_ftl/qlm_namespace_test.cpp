// Namespaces: the pool of LBA entries, creation (the default namespace
// shrinking for a new one), deletion, the manager's exit, the translation of
// requests into device ranges, the zone context, the dumps' switch and the
// saved namespace map. The map context is a stand-in whose zones (entries)
// are 64 sectors, so that pools of a thousand entries stay small.
#include "qlm_namespace.h"

#include <memory>
#include <set>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "l2p_map.h"
#include "mem_id_mgr.h"

namespace {

// Exercises the namespace manager on a small drive whose space is a pool of numbered device
// entries. Creating a namespace moves entries out of the pool into its tables and deleting it puts
// them back; namespace 1, made with size 0, first covers the whole drive and later gives up
// entries from its end. Requests are then translated through those tables, and a saved map
// rebuilds the same ownership under a fresh manager. The map context must be in place before
// `start`. The last test checks saved records alone, without a drive.
constexpr xt_u32 kEntrySectors = 64;
// An LBA is 8 sectors of 512 bytes, so an entry of 64 sectors holds 8 LBAs.
constexpr xt_u32 kEntryLbas = kEntrySectors / 8;

class Nspc : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    std::unique_ptr<qlm_l2pmap_ctx> map{new qlm_l2pmap_ctx()};
    std::unique_ptr<mim_mem_id_t> table{new mim_mem_id_t()};
    // Holds pointers, so the address given to a namespace stays valid when the vector grows, and
    // lasts until the test ends.
    std::vector<std::unique_ptr<qlm_bd_device>> bds;

    void SetUp() override
    {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
        map->num_sector_per_zone = kEntrySectors;
        // Must agree with the zone size above: 2^6 = 64.
        map->zone_sector_shift = 6;
        // The manager looks at this when it is initialized; one test clears it first to get a
        // manager that is not valid.
        map->init_done = 1;
        d->l2pmap_ctx = map.get();
        d->gpmem_id = table.get();
    }
    void TearDown() override
    {
        // The manager goes while the map is still attached. A test may have called this already,
        // so it has to accept a drive without a manager.
        namespace_manager_exit(d);
        // `rig` is declared before `map` and `table` and so is destroyed after them; clearing the
        // pointers keeps the drive from pointing at freed memory.
        d->l2pmap_ctx = nullptr;
        d->gpmem_id = nullptr;
        qlm_os_console_capture(false);
    }
    // A drive of `entries` entries and `extra` sectors more.
    void start(xt_u32 entries, xt_u32 extra_lbas = 0)
    {
        // The extra is counted in LBAs: `start(1025, 3)` gives 1025 * 8 + 3 = 8203 LBAs, which are
        // 65624 sectors.
        d->user_lba_cnt = (xt_u64)entries * kEntryLbas + extra_lbas;
        namespace_manager_init(d);
        ASSERT_NE(d->namespace_mgr, nullptr);
        namespace_enable(d);
    }
    qlm_namespace_mgr_t *m() { return d->namespace_mgr; }
    // A block device of `entries` entries and `extra` sectors more.
    qlm_bd_device *bd(xt_u32 id, xt_u64 entries, xt_u64 extra = 0)
    {
        bds.emplace_back(new qlm_bd_device());
        bds.back()->qlm_mdrv = d;
        bds.back()->qlm_bd_id = id;
        // Here the extra is in sectors. A result of 0 leaves the size to the manager: the whole
        // drive for namespace 1 on a clean start, otherwise what a saved record says.
        bds.back()->qlm_bd_lba_cnt = entries * kEntrySectors + extra;
        return bds.back().get();
    }
    // Device entries a namespace owns, in namespace order.
    std::vector<xt_u32> owned(xt_u32 id)
    {
        std::vector<xt_u32> v;
        qlm_namespace_context_t *c = get_namespace_context(m(), id);
        // An identifier that is not registered has no context and gives an empty list.
        for (xt_u32 k = 0; c && k < get_namespace_entry_count(c); k++) v.push_back(get_namespace_table_entry(c, k)->entry_id);
        return v;
    }
    xt_u32 pool_free() { return get_namespace_entry_count(&m()->device_space); }
    // Translates `n` sectors from namespace sector `s`; the answer.
    xt_u32 xlat(xt_u16 id, xt_u64 s, xt_u32 n, blk_ftl_coh_bio *v, qlm_bio *b)
    {
        *b = qlm_bio{};
        b->bi_sector = s;
        b->bi_size = n * 512;
        *v = blk_ftl_coh_bio{};
        // Cleared for each call, so nothing is carried over from the request before, and a field
        // still 0 after a refusal was not written.
        v->bio = b;
        return get_namespace_io_info(d, id, v);
    }
};

TEST_F(Nspc, PoolCoversWholeEntriesInTablesOf1024)
{
    // One entry more than a table holds, so the second table gets a single entry; the 3 LBAs are
    // 24 sectors, too few for another entry.
    start(1025, 3);
    qlm_namespace_context_t &pool = m()->device_space;
    EXPECT_EQ(m()->device_sectors, 1025ull * kEntrySectors + 24) << "the remainder is not an entry";
    ASSERT_EQ(pool.nspc_entries, 1025u);
    ASSERT_EQ(pool.nspc_tables, 2u);
    EXPECT_EQ(pool.nspc_space[0].table_entries, 1024u);
    EXPECT_TRUE(pool.nspc_space[0].table_full);
    EXPECT_FALSE(pool.nspc_space[0].table_last);
    EXPECT_EQ(pool.nspc_space[1].table_entries, 1u);
    EXPECT_TRUE(pool.nspc_space[1].table_last);
    // Full means all 1024 places, not all that the table was given: this one holds its only entry
    // and still is not full.
    EXPECT_FALSE(pool.nspc_space[1].table_full);
    const qlm_lba_entry_t &e = pool.nspc_space[1].lba_page->entry[0];
    EXPECT_EQ(e.entry_id, 1024u);
    EXPECT_TRUE(e.free_pool && e.entry_valid);
    EXPECT_EQ(e.table_id, 1u);
    EXPECT_EQ(get_available_pool_table(&pool.nspc_space[0]), &pool.nspc_space[0]) << "a table that is not empty";
    EXPECT_EQ(pool_free(), 1025u);
}

TEST_F(Nspc, ManagerBeforeTheMapIsNotValidAndRefusesCreation)
{
    // Has to come before `start`, since the manager checks the map while it is initialized.
    // Enabling it afterwards does not make it valid.
    map->init_done = 0;
    start(8);
    EXPECT_FALSE(m()->namespace_valid);
    EXPECT_NE(qlm_os_console_take().find("Invalid qlm_l2pmap_ctx="), std::string::npos);
    EXPECT_EQ(create_namespace(d, bd(1, 0)), nullptr);
}

TEST_F(Nspc, IdentifiersOneTo64)
{
    start(8);
    EXPECT_EQ(is_invalid_namespace_id(0, "t"), 1u);
    EXPECT_EQ(is_invalid_namespace_id(65, "t"), 1u);
    EXPECT_EQ(is_invalid_namespace_id(64, "t"), 0u);
    ASSERT_NE(create_namespace(d, bd(64, 2)), nullptr);
    EXPECT_NE(get_namespace_context(m(), 64), nullptr);
    EXPECT_EQ(get_namespace_context(m(), 0), nullptr);
    EXPECT_EQ(get_namespace_context(m(), 65), nullptr);
    // Only 64 is in use, and the answer is the lowest free identifier.
    EXPECT_EQ(get_free_namespace_id(m()), 1u);
    EXPECT_EQ(delete_namespace(d, 64), 2u);
}

TEST_F(Nspc, DefaultNamespaceShrinksForANewOneAndGetsItsEntriesBack)
{
    // 1030 is 1024 + 6, so the default namespace spans two tables and can give up three entries
    // without emptying the second.
    start(1030);
    qlm_namespace_context_t *def = create_namespace(d, bd(1, 0));
    ASSERT_NE(def, nullptr) << "a clean first start: namespace 1 covers the drive";
    EXPECT_EQ(def->nspc_sectors, m()->device_sectors);
    EXPECT_EQ(get_namespace_entry_count(def), 1030u);
    EXPECT_EQ(pool_free(), 0u);
    EXPECT_TRUE(m()->device_space.nspc_space[0].table_empty && m()->device_space.nspc_space[1].table_empty);
    EXPECT_TRUE(m()->nspc_default);

    // Three entries for namespace 2: the default namespace's last three.
    ASSERT_NE(create_namespace(d, bd(2, 3)), nullptr);
    EXPECT_EQ(owned(2), (std::vector<xt_u32>{1027, 1028, 1029}));
    EXPECT_EQ(def->nspc_entries, 1027u);
    EXPECT_EQ(def->nspc_sectors, 1027ull * kEntrySectors);
    EXPECT_EQ(def->nspc_space[1].table_entries, 3u) << "its last table shrank by three";
    EXPECT_EQ(get_namespace_entry_count(def), 1027u);

    // More than the default namespace and the pool hold together: refused,
    // and the default namespace keeps what it has.
    (void)qlm_os_console_take();
    // One more than can be had: the default namespace holds 1027 entries and the pool none.
    EXPECT_EQ(create_namespace(d, bd(3, 1028)), nullptr);
    EXPECT_NE(qlm_os_console_take().find("not enough entries"), std::string::npos);
    EXPECT_EQ(get_namespace_entry_count(def), 1027u);
    EXPECT_EQ(pool_free(), 0u);

    // The answer is the number of entries that went back to the pool.
    EXPECT_EQ(delete_namespace(d, 2), 3u);
    EXPECT_EQ(pool_free(), 3u);
    EXPECT_FALSE(m()->device_space.nspc_space[1].table_empty);
    EXPECT_EQ(m()->nspc_count, 1u);
    EXPECT_EQ(m()->nspc_active, 1u);
    // The bit's number is the identifier itself, so namespace 1 is bit 1.
    EXPECT_EQ(m()->nspc_bitmap, 1ull << 1);

    // A new namespace takes the free entries first, then the default's.
    ASSERT_NE(create_namespace(d, bd(4, 5)), nullptr);
    // The three free entries are 1027 to 1029; the missing two, 1025 and 1026, come off the end of
    // the default namespace. The new namespace lists them in ascending order whatever their
    // source.
    EXPECT_EQ(owned(4), (std::vector<xt_u32>{1025, 1026, 1027, 1028, 1029}));
    EXPECT_EQ(get_namespace_entry_count(def), 1025u);
    // Every device entry has exactly one owner.
    std::set<xt_u32> all;
    for (xt_u32 id : {1u, 4u})
        for (xt_u32 e : owned(id)) EXPECT_TRUE(all.insert(e).second) << "entry " << e << " twice";
    // No entry was seen twice and the count equals the drive's 1030, so none is lost either.
    EXPECT_EQ(all.size(), 1030u);
}

TEST_F(Nspc, FullPoolTableAfterEveryEntryCameBack)
{
    start(2048);
    // There is no default namespace here, so the entries come from the pool alone and exactly
    // empty its first table.
    ASSERT_NE(create_namespace(d, bd(2, 1024)), nullptr);
    EXPECT_TRUE(m()->device_space.nspc_space[0].table_empty);
    EXPECT_EQ(delete_namespace(d, 2), 1024u);
    EXPECT_TRUE(m()->device_space.nspc_space[0].table_full);
    // The second deletion finds nothing and must leave the active count alone, as the next check
    // shows.
    EXPECT_EQ(delete_namespace(d, 2), 0u) << "deleted already";
    EXPECT_EQ(m()->nspc_active, 0u) << "no wrap below zero";
}

// A block device gives its size in 512-byte sectors: the namespace made
// for it has those sectors, and the capacity in bytes they make.
TEST_F(Nspc, ANamespaceHasTheSectorsOfItsBlockDevice)
{
    start(16);
    // The sizes add up to 9 of the 16 entries, so no creation fails for want of space.
    const struct {
        xt_u32 id;
        xt_u64 entries;
    } rows[] = {{2, 1}, {3, 3}, {4, 5}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        qlm_namespace_context_t *c = create_namespace(d, bd(r.id, r.entries));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->nspc_sectors, r.entries * kEntrySectors);
        EXPECT_EQ(c->nspc_entries, r.entries);
        // For the one-entry namespace this is 64 * 512 = 32768 bytes.
        EXPECT_EQ(c->nspc_capacity, r.entries * kEntrySectors * 512);
    }
}

TEST_F(Nspc, SizesCoverWholeEntriesAndUnsavedHighIdentifiersGetNone)
{
    start(16);
    // 2 * 64 + 56 = 184 sectors: the last 56 do not fill an entry and get none.
    qlm_namespace_context_t *c = create_namespace(d, bd(5, 2, kEntrySectors - 8));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nspc_entries, 2u);
    EXPECT_EQ(get_namespace_entry_count(c), 2u);
    EXPECT_EQ(create_namespace(d, bd(33, 0)), nullptr) << "no saved record above 32: 0 sectors";
    EXPECT_EQ(create_namespace(d, bd(5, 1)), nullptr) << "registered already";
    EXPECT_EQ(create_namespace(d, bd(0, 1)), nullptr);
    // Identifier 6 is free and 14 entries are left, so only the disabled manager can be the cause
    // of the refusal. Deletion then answers 0 as well, though namespace 5 exists.
    namespace_disable(d);
    EXPECT_EQ(create_namespace(d, bd(6, 1)), nullptr);
    EXPECT_EQ(delete_namespace(d, 5), 0u);
}

TEST_F(Nspc, ExitReleasesEveryRegisteredNamespace)
{
    start(32);
    ASSERT_NE(create_namespace(d, bd(1, 4)), nullptr);
    ASSERT_NE(create_namespace(d, bd(2, 4)), nullptr);
    ASSERT_NE(create_namespace(d, bd(3, 4)), nullptr);
    // Leaves a gap between identifiers 1 and 3, which the exit has to step over.
    EXPECT_EQ(delete_namespace(d, 2), 4u);
    namespace_manager_exit(d);
    EXPECT_EQ(d->namespace_mgr, nullptr);
    EXPECT_NE(qlm_os_console_take().find("namespace_manager_exit(cpu="), std::string::npos);
}

TEST_F(Nspc, RequestsTranslateIntoOneOrTwoDeviceRanges)
{
    start(16);
    ASSERT_NE(create_namespace(d, bd(1, 0)), nullptr);   // entries 0..15
    ASSERT_NE(create_namespace(d, bd(2, 2)), nullptr);   // takes 14, 15
    ASSERT_NE(delete_namespace(d, 2), 0u);
    ASSERT_NE(create_namespace(d, bd(3, 4)), nullptr);   // 14, 15, then 12, 13
    ASSERT_EQ(owned(3), (std::vector<xt_u32>{12, 13, 14, 15}));
    blk_ftl_coh_bio v;
    qlm_bio b;
    struct row {
        xt_u64 s;
        xt_u32 n;
        // The answer is the number of device ranges, 0 for a refusal; the count is how many
        // entries the request touches. Two entries that follow each other on the device still make
        // one range, with attribute 0.
        xt_u32 answer, count, attr;
        // Ends are inclusive: 8 sectors from sector 5 of device entry 12 run from 773 to 780.
        xt_u64 first_start, first_end, more_start, more_end;
    };
    const xt_u64 E = kEntrySectors;
    const row rows[] = {
        // Inside entry 0 (device 12).
        {5, 8, 1, 1, 0, 12 * E + 5, 12 * E + 12, 0, 0},
        // From entry 0 into 1 (devices 12, 13): one range.
        {E - 4, 8, 1, 2, 0, 12 * E + E - 4, 13 * E + 3, 0, 0},
        // From entry 1 into 2 (devices 13, 14): still one range.
        {2 * E - 1, 2, 1, 2, 0, 13 * E + E - 1, 14 * E, 0, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(xlat(3, r.s, r.n, &v, &b), r.answer) << r.s;
        EXPECT_EQ(v.dev_io.entry_count, r.count) << r.s;
        EXPECT_EQ(v.dev_io.entry_attribute, r.attr) << r.s;
        EXPECT_EQ(v.coh_bio_lba.sect_start_lba, r.first_start) << r.s;
        EXPECT_EQ(v.coh_bio_lba.sect_end_lba, r.first_end) << r.s;
        EXPECT_EQ(v.coh_bio_lba_more.sect_start_lba, r.more_start) << r.s;
        EXPECT_EQ(v.coh_bio_lba_more.sect_end_lba, r.more_end) << r.s;
    }
    // Still the result of the last row: of its two sectors, one lies in the first entry and one in
    // the next.
    EXPECT_EQ(v.dev_io.entry_io[IO_ENTRY_ID_next].number_sector, 1u);

    // Namespace 1 holds 12 entries: a request past its last one is refused.
    EXPECT_EQ(xlat(1, 12 * E - 2, 4, &v, &b), 0u) << "past the namespace's last entry";
    // Four entries hold sectors 0 to 255, so 256 is the first one outside.
    EXPECT_EQ(xlat(3, 4 * E, 1, &v, &b), 0u) << "starts beyond the namespace";
    EXPECT_EQ(xlat(9, 0, 1, &v, &b), 0u) << "not registered";
    namespace_disable(d);
    EXPECT_EQ(xlat(3, 5, 8, &v, &b), 0u);
    EXPECT_EQ(v.coh_bio_lba.sect_start_lba, 0u) << "untouched";
    // Each refusal has its own number: 2 for a disabled manager, 3 for an identifier out of range,
    // 1 for no drive; 0 is success.
    EXPECT_EQ(get_device_io_info(d, 3, &v), 2u);
    namespace_enable(d);
    EXPECT_EQ(get_device_io_info(d, 3, &v), 0u);
    EXPECT_EQ(set_coh_io_info(d, 65, &v), 3u);
    EXPECT_EQ(set_coh_io_info(nullptr, 1, &v), 1u);
}

TEST_F(Nspc, CrossingIntoADeviceEntryThatDoesNotFollowGivesTwoRanges)
{
    start(8);
    ASSERT_NE(create_namespace(d, bd(1, 0)), nullptr);   // 0..7
    ASSERT_NE(create_namespace(d, bd(2, 1)), nullptr);   // 7
    ASSERT_NE(create_namespace(d, bd(3, 1)), nullptr);   // 6
    ASSERT_NE(delete_namespace(d, 2), 0u);               // 7 free
    // The default namespace gives up 5; the pool is drained in ascending order.
    ASSERT_NE(create_namespace(d, bd(4, 2)), nullptr);
    ASSERT_EQ(owned(4), (std::vector<xt_u32>{5, 7}));
    blk_ftl_coh_bio v;
    qlm_bio b;
    const xt_u64 E = kEntrySectors;
    // Starts at sector 61 of the first entry, so 3 sectors fall into device entry 5 (381 to 383)
    // and the other 5 into entry 7 (448 to 452).
    ASSERT_EQ(xlat(4, E - 3, 8, &v, &b), 2u);
    EXPECT_EQ(v.dev_io.entry_attribute, 1u);
    EXPECT_EQ(v.dev_io.entry_start, 5u);
    EXPECT_EQ(v.dev_io.entry_next, 7u);
    EXPECT_EQ(v.coh_bio_lba.sect_start_lba, 5 * E + E - 3);
    EXPECT_EQ(v.coh_bio_lba.sect_end_lba, 6 * E - 1) << "the first range ends with its entry";
    EXPECT_EQ(v.coh_bio_lba_more.sect_start_lba, 7 * E);
    EXPECT_EQ(v.coh_bio_lba_more.sect_end_lba, 7 * E + 4);
}

TEST_F(Nspc, ZoneContextNumbersItsPages)
{
    start(4);
    auto z = std::make_unique<qlm_zone_context_t>();
    // 1025 entries need a second page with one entry in it; the place after that entry stays 0.
    ASSERT_EQ(initialize_zone_context(m(), z.get(), 1025ull * kEntrySectors), 0u);
    EXPECT_EQ(z->page_number, 2u);
    EXPECT_TRUE(z->partial_page);
    EXPECT_EQ(z->pages[1]->entry[0].entry_id, 1024u);
    EXPECT_EQ(z->pages[1]->entry[1].entry_info, 0u);
    // The same context is set up again without a release in between, and its page count drops from
    // 2 to 1. An exact multiple of 1024 entries leaves no partial page.
    ASSERT_EQ(initialize_zone_context(m(), z.get(), 1024ull * kEntrySectors), 0u);
    EXPECT_EQ(z->page_number, 1u);
    EXPECT_EQ(z->page_zone_partial, 0u);
    EXPECT_EQ(z->pages[0]->entry[1023].entry_id, 1023u);
    release_zone_context(z.get());
    EXPECT_EQ(initialize_zone_context(nullptr, z.get(), 1), 1u);
    EXPECT_EQ(initialize_zone_context(m(), nullptr, 1), 2u);
}

TEST_F(Nspc, DumpsPrintOnlyWhenPrinting)
{
    start(4);
    ASSERT_NE(create_namespace(d, bd(1, 0)), nullptr);
    // The debug level is raised for all these modules first, so the silence checked below can only
    // come from the `printing` switch.
    for (xt_u32 m2 = BLK_SYS; m2 <= BLK_NSPC; m2++) rvn_set_debug_level(d->rvn_devID, m2, PL_DBG_2);
    (void)qlm_os_console_take();
    namespace_manager_print(d, "t");
    namespace_manager_debug(d, "t");
    namespace_qlm_bd_device_debug(d, "t");
    namespace_blk_ftl_cfg_debug(d, "t");
    EXPECT_EQ(qlm_os_console_take(), "");
    m()->printing = 1;
    namespace_manager_print(d, "t");
    EXPECT_NE(qlm_os_console_take().find("ZNS_DEBUG: nspc_context[nspc_id=01]="), std::string::npos);
}

TEST_F(Nspc, SavedMapGivesEveryNamespaceItsDeviceEntriesBack)
{
    start(8);
    ASSERT_NE(create_namespace(d, bd(1, 0)), nullptr);
    ASSERT_NE(create_namespace(d, bd(2, 1)), nullptr);   // 7
    ASSERT_NE(create_namespace(d, bd(3, 1)), nullptr);   // 6
    ASSERT_NE(delete_namespace(d, 2), 0u);
    ASSERT_NE(create_namespace(d, bd(4, 2)), nullptr);   // 5, 7
    // Identifier 2 was deleted, yet saving it also succeeds; it just leaves no record.
    for (xt_u32 id = 1; id <= 4; id++) EXPECT_EQ(namespace_save(d, id), 0u);
    const ns_map_t *r = namespace_saved_map(d);
    // In the saved bitmap the bit is the identifier minus 1: bits 0, 2 and 3 stand for namespaces
    // 1, 3 and 4. The manager's own bitmap uses the identifier unshifted.
    EXPECT_EQ(r->ns_bmap, 0b1101u);
    EXPECT_EQ(r->ns_cnt, 3u);
    // Index 3 is namespace 4. Its entries 5 and 7 do not touch, so they take two runs.
    EXPECT_EQ(r->ns_entry[3].nr_runs, 2u);
    // Copied now, because the manager's exit below takes the tables with it.
    const auto ns1 = owned(1), ns3 = owned(3), ns4 = owned(4);

    // A start: a fresh manager, the namespaces found from the saved map.
    namespace_manager_exit(d);
    start(8);
    // The block devices are given size 0, so sizes and entries must come from the saved records,
    // which outlive the manager.
    for (xt_u32 id : {1u, 3u, 4u}) ASSERT_NE(restore_namespace(d, bd(id, 0)), nullptr) << id;
    EXPECT_EQ(restore_namespace(d, bd(2, 0)), nullptr) << "deleted: no record";
    EXPECT_EQ(owned(1), ns1);
    EXPECT_EQ(owned(3), ns3);
    EXPECT_EQ(owned(4), ns4);
    // The three namespaces hold 5, 1 and 2 entries, the whole drive of 8.
    EXPECT_EQ(pool_free(), 0u);
    // With a saved map, namespace 1 is not the whole drive any more.
    EXPECT_EQ(get_namespace_context(m(), 1)->nspc_sectors, 5ull * kEntrySectors);
    // A record naming an entry another namespace holds is refused.
    namespace_manager_exit(d);
    start(8);
    ASSERT_NE(restore_namespace(d, bd(3, 0)), nullptr);
    ns_map_t *w = namespace_saved_map(d);
    // Namespace 4's second run now names entry 6, which namespace 3 has just taken. Its first run,
    // entry 5, is still free, so the 7 free entries checked below show that a refusal takes
    // nothing, not even the runs that would fit.
    w->ns_entry[3].runs[1].first = 6;
    EXPECT_EQ(restore_namespace(d, bd(4, 0)), nullptr);
    EXPECT_EQ(pool_free(), 7u) << "nothing taken";
}

// The checks a saved namespace record passes before its entries are taken
// from the pool (a pool of 8 entries of 2^21 sectors).
TEST(NsRecord, ARecordFitsOnlyWithItsEntriesInThePool)
{
    constexpr xt_u32 kShift = 21, kPool = 8;
    // Sector counts are written as entries shifted by 21. In the wrapping case 5 + 0xFFFFFFFF
    // becomes 4 in 32 bits, which looks like an end inside the pool, and the counts 0xFFFFFFFF + 2
    // add up to 1, just what the sectors ask for. A check done on wrapped sums would let it pass.
    struct Case {
        const char *name;
        xt_u64 sectors;
        xt_u32 nr_runs;
        ns_entry_run_t runs[3];
        bool fits;
    } cases[] = {
        {"two runs", 3ull << kShift, 2, {{0, 1}, {5, 2}}, true},
        {"the whole pool", 8ull << kShift, 1, {{0, 8}}, true},
        {"no sectors", 0, 1, {{0, 1}}, false},
        {"more runs than a record holds", 1ull << kShift, NS_ENTRY_RUNS + 1, {{0, 1}}, false},
        {"fewer entries than its sectors", 3ull << kShift, 1, {{0, 2}}, false},
        {"a run past the pool's end", 3ull << kShift, 1, {{6, 3}}, false},
        {"a run starting past the pool", 1ull << kShift, 1, {{8, 1}}, false},
        {"a count that wraps", 1ull << kShift, 2, {{5, 0xFFFFFFFFu}, {0, 2}}, false},
    };
    for (const Case &c : cases) {
        ns_entry_t rec{};
        rec.ns_lba_cnt = c.sectors;
        // Copied as given, even when it is NS_ENTRY_RUNS + 1, so the check has to refuse the count
        // before it walks the runs.
        rec.nr_runs = c.nr_runs;
        for (xt_u32 k = 0; k < 3; k++) rec.runs[k] = c.runs[k];
        EXPECT_EQ(namespace_saved_record_fits(&rec, kShift, kPool), c.fits) << c.name;
    }
}

}  // namespace
