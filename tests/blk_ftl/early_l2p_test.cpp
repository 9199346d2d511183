// The early-acknowledge table on a drive context without a card: the LBAs
// it lists for a capacity, which sealed footer restores it and which of the
// footer's locations it takes, and the open-block feed keeping the newest
// location of each LBA.
#include "early_l2p.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "mem_id_mgr.h"
#include "mempool.h"

namespace {

constexpr xt_u64 kCap = 5000;
constexpr xt_u64 kNone = ~0ull;

class EarlyL2p : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    std::vector<void *> footer_ptrs = std::vector<void *>(MIM_MAX_MEM_ID, nullptr);
    std::vector<qlm_footer_t> foot;

    void SetUp() override
    {
        qlm_os_console_capture(true);
        d->num_block = 100;
        d->default_mem_id_size = 0x10000;
        d->pages_per_blk = 64;
        d->mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN");
        __linux_spin_lock_init(&d->wl_gc_spin_lock);
        ASSERT_EQ(mim_multidrive_init(d), NO_ERROR);
        ASSERT_EQ(mim_factory_init(d), NO_ERROR);
        foot.assign(mim_mem_id_count(d), qlm_footer_t{});
        for (xt_u32 b = 0; b < mim_mem_id_count(d); b++) d->gpmem_id->ps.param[b].state = MIM_INVALID_MEM_ID;
        d->gmap.popen_footer = footer_ptrs.data();
        alloc_early_l2p(d, kCap);
        ASSERT_NE(d->gmap.early_l2p, nullptr);
    }
    void TearDown() override
    {
        free_early_l2p(d);
        d->gmap.popen_footer = nullptr;
        mim_release_table(d);
        qlm_mp_mgr_exit(d->mp_mgr, 0);
        qlm_os_console_capture(false);
    }
    early_l2p_entry *table() { return d->gmap.early_l2p->e; }
    // A location in user block b, `unit` write units into it.
    static xt_u64 at(xt_u8 dev, xt_u32 b, xt_u32 unit) { return rvn_get_b2n_pba(dev, unit, b, 0).data; }
    xt_u64 at(xt_u32 b, xt_u32 unit) { return at(d->rvn_devID, b, unit); }
    // Sealed hot block b, opened with sequence `seq` (its initial sequence
    // too), whose footer lists the table's LBAs with no location yet.
    qlm_footer_t &sealed(xt_u32 b, xt_u32 seq)
    {
        mim_param_t &p = d->gpmem_id->ps.param[b];
        p = {};
        p.stream = 0;
        p.state = MIM_SEALED_MEM_ID;
        p.open_sequence_number = seq;
        d->gpmem_id->ps.init_seq[b] = seq;
        qlm_footer_t &f = foot[b];
        f = {};
        f.id = L2P_MEM_ID_FOOTER;
        f.seq_id = seq;
        for (xt_u32 i = 0; i < EARLY_L2P_ENTRIES; i++) {
            f.pf_early_pba[i] = {table()[i].lba, kNone, ~0u, ~0u, kNone};
        }
        footer_ptrs[b] = &f;
        return f;
    }
    // Footer entry i of block b names a location in block `in`, which had
    // initial sequence `seq` when the footer was written.
    void names(xt_u32 b, xt_u32 i, xt_u32 in, xt_u32 unit, xt_u32 seq)
    {
        foot[b].pf_early_pba[i].pba = at(in, unit);
        foot[b].pf_early_pba[i].seq = seq;
    }
    std::string restore(std::vector<xt_u32> sids)
    {
        (void)qlm_os_console_take();
        EXPECT_EQ(recovery_early_l2p_by_footer(d, sids.data(), (xt_u32)sids.size()), NO_ERROR);
        return qlm_os_console_take();
    }
    xt_u64 location(xt_u64 lba)
    {
        xt_u64 loc = 0;
        EXPECT_EQ(early_l2p_lookup(d, lba, &loc), (xt_u32)EARLY_ACK_LBA) << lba;
        return loc;
    }
};

// The first and the last six blocks of the capacity, each listed once on a
// capacity too small to hold twelve; the rest of the sixteen unused.
TEST_F(EarlyL2p, TableListsTheFirstAndLastSixBlocksOfTheCapacity)
{
    const struct {
        xt_u64 cap;
        std::vector<xt_u64> lbas;   // entries 0 to 15 (kNone: unused)
    } cases[] = {
        {kCap, {0, 1, 2, 3, 4, 5, kCap - 1, kCap - 2, kCap - 3, kCap - 4, kCap - 5, kCap - 6}},
        {12, {0, 1, 2, 3, 4, 5, 11, 10, 9, 8, 7, 6}},
        {8, {0, 1, 2, 3, 4, 5, 7, 6}},
        {3, {0, 1, 2, kNone, kNone, kNone}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.cap));
        alloc_early_l2p(d, c.cap);
        for (xt_u32 i = 0; i < EARLY_L2P_ENTRIES; i++) {
            const xt_u64 want = i < c.lbas.size() ? c.lbas[i] : kNone;
            EXPECT_EQ(table()[i].lba, want) << "entry " << i;
            EXPECT_EQ(table()[i].pba, kNone) << "entry " << i;
            EXPECT_EQ(table()[i].seq, ~0u) << "entry " << i;
        }
        xt_u64 loc = 0;
        EXPECT_EQ(early_l2p_lookup(d, c.cap, &loc), (xt_u32)NOT_EARLY_ACK_LBA);
        EXPECT_EQ(early_l2p_lookup(d, kNone, &loc), (xt_u32)NOT_EARLY_ACK_LBA) << "an unused entry is no LBA";
        EXPECT_EQ(early_l2p_disabled(d), 0u);
    }
}

// The newest sealed footer restores the table: the candidate of the largest
// opening number, the first of them on a tie, never a block numbered 0.
TEST_F(EarlyL2p, TheNewestSealedFooterRestoresTheTableTheFirstOnATie)
{
    sealed(5, 40);
    names(5, 0, 5, 1, 40);
    sealed(7, 70);
    names(7, 0, 7, 2, 70);
    sealed(9, 70);
    names(9, 0, 9, 3, 70);
    sealed(11, 0);   // never numbered
    names(11, 0, 11, 4, 0);
    const std::string log = restore({5, 11, 7, 9});
    EXPECT_EQ(early_l2p_disabled(d), 0u) << log;
    EXPECT_NE(log.find("blk: 7, seq: 70"), std::string::npos) << log;
    EXPECT_EQ(location(0), at(7, 2));
    EXPECT_EQ(table()[0].seq, ~0u);
}

// Early acknowledge goes off for the start when no sealed footer can be
// trusted; the table keeps no location then.
TEST_F(EarlyL2p, NoTrustedFooterSwitchesEarlyAcknowledgeOff)
{
    const struct {
        const char *what;
        std::function<std::vector<xt_u32>()> make;
        const char *logged;
    } cases[] = {
        {"no candidate", [] { return std::vector<xt_u32>{}; }, "no sealed footer yet"},
        {"only a block numbered 0",
         [this] {
             sealed(5, 0);
             names(5, 0, 5, 1, 0);
             return std::vector<xt_u32>{5};
         },
         "no sealed footer yet"},
        {"a footer of another capacity",
         [this] {
             sealed(5, 30);
             names(5, 0, 5, 1, 30);
             foot[5].pf_early_pba[EARLY_L2P_EDGE].lba = kCap;   // written when LBA kCap was the last
             return std::vector<xt_u32>{5};
         },
         "early ack disabled because last footer is old"},
        {"the newest footer of another capacity, an older one of this",
         [this] {
             sealed(5, 30);
             names(5, 0, 5, 1, 30);
             sealed(6, 31);
             foot[6].pf_early_pba[EARLY_L2P_EDGE + 5].lba = kCap - 7;
             return std::vector<xt_u32>{5, 6};
         },
         "early ack disabled because last footer is old"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        alloc_early_l2p(d, kCap);
        const std::vector<xt_u32> sids = c.make();
        const std::string log = restore(sids);
        EXPECT_EQ(early_l2p_disabled(d), 1u) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(location(0), kNone);
        for (xt_u32 b = 0; b < mim_mem_id_count(d); b++) {
            d->gpmem_id->ps.param[b].state = MIM_INVALID_MEM_ID;
            footer_ptrs[b] = nullptr;
        }
    }
}

// Of the newest footer's entries only those still naming live data are
// taken: not an unused entry, a block never written, a block deallocated
// since, one erased and reopened since (another initial sequence) or a
// location a secure erase reached; none of them switches early
// acknowledge off.
TEST_F(EarlyL2p, FooterEntriesOfGoneOrReusedBlocksAreNotRestored)
{
    qlm_footer_t &f = sealed(20, 90);
    names(20, 0, 20, 5, 90);          // valid, in the footer's own block
    names(20, 1, 12, 3, 60);          // valid, an older sealed block
    sealed(12, 60);
    names(20, 2, 13, 3, 61);          // block 13 deallocated since
    names(20, 3, 14, 3, 62);          // block 14 erased and reopened since
    d->gpmem_id->ps.param[14].stream = 0;
    d->gpmem_id->ps.param[14].state = MIM_OPEN_HOT_MEM_ID;
    d->gpmem_id->ps.param[14].open_sequence_number = 95;
    d->gpmem_id->ps.init_seq[14] = 95;
    names(20, 5, 15, 3, 50);          // secure-erased since: block 15 up to unit 8
    sealed(15, 50);
    mentry se{};
    se.pba = rvn_pba2b2n(d->rvn_devID, at(15, 8) & PBA_NONE) & PBA_NONE;
    d->gpmem_id->ps.se_pt[0] = 55;
    d->gpmem_id->ps.se_pt[1] = se.data;
    // Entry 4: never written (no location). Entry 12: unused.
    f.pf_early_pba[12].pba = at(20, 9);
    names(20, EARLY_L2P_EDGE, 20, 7, 90);   // the last block of the capacity
    const std::string log = restore({12, 20});
    EXPECT_EQ(early_l2p_disabled(d), 0u) << log;
    EXPECT_EQ(location(0), at(20, 5));
    EXPECT_EQ(location(1), at(12, 3));
    EXPECT_EQ(location(2), kNone) << log;
    EXPECT_EQ(location(3), kNone) << log;
    EXPECT_EQ(location(4), kNone);
    EXPECT_EQ(location(5), kNone) << log;
    EXPECT_EQ(location(kCap - 1), at(20, 7));
    EXPECT_EQ(table()[12].pba, kNone) << "an unused entry takes no location";
    for (const char *said : {"sbid: 13, deallocated", "sbid: 14, reused, seq: <95, 62>", "sbid: 15, seq: 50, is before se_pt"})
        EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
}

// The open-block feed keeps the newest location of an LBA: a newer one
// replaces the footer's or an earlier one of the scan, an older one found
// later does not, and the entry takes the opening number of its block.
TEST_F(EarlyL2p, TheOpenBlockFeedKeepsTheNewestLocation)
{
    mim_param_t &p = d->gpmem_id->ps.param[30];
    p.stream = 0;
    p.state = MIM_OPEN_HOT_MEM_ID;
    p.open_sequence_number = 120;
    d->gpmem_id->ps.init_seq[30] = 120;
    mentry older, newer;
    older.data = at(30, 2);
    newer.data = at(30, 6);
    ASSERT_EQ(qlm_newer(d, newer.data, older.data, 0), 1u);
    early_l2p_entry *t = table();
    ASSERT_EQ(update_early_l2p_helper(d, 3, older, t), NO_ERROR);
    EXPECT_EQ(t[3].pba, older.data);
    EXPECT_EQ(t[3].seq, 120u);
    ASSERT_EQ(update_early_l2p_helper(d, 3, newer, t), NO_ERROR);
    EXPECT_EQ(t[3].pba, newer.data);
    ASSERT_EQ(update_early_l2p_helper(d, 3, older, t), NO_ERROR);
    EXPECT_EQ(t[3].pba, newer.data) << "an older location found later replaced a newer one";
    // The temporary table of the partial rebuild is fed the same way.
    std::vector<early_l2p_entry> temp(t, t + EARLY_L2P_ENTRIES);
    ASSERT_EQ(update_early_l2p_helper(d, kCap - 2, older, temp.data()), NO_ERROR);
    EXPECT_EQ(temp[EARLY_L2P_EDGE + 1].pba, older.data);
    EXPECT_EQ(location(kCap - 2), kNone) << "the temporary table is not the drive's";
}

}  // namespace
