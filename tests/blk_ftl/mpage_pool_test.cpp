// Map-page pool: sizing, hand-out and return, growth and the assert cases.
#include "mpage_pool.h"

#include <set>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "l2p_map.h"
#include "qlm_assert.h"

namespace {

// Each test gets a fresh rig whose map makes a ratio read as a page count: 25000 / 250 addresses
// per page is 100 pages, so ratio 6 asks for 6. A test that builds a pool must free it itself,
// because TearDown only undoes the console capture and the injected failure.
class MpagePool : public ::testing::Test {
protected:
    blk_ftl_rig rig{4};
    qlm_l2pmap_ctx map{};
    void SetUp() override
    {
        qlm_os_console_capture(true);
        rig.d.l2pmap_ctx = &map;
        map.virt_cap = 25000;  // 100 radix pages' worth
    }
    void TearDown() override
    {
        // Runs even when an ASSERT_ leaves a test early, so a failure still armed cannot reach the
        // next test's allocations.
        qlm_os_clear_alloc_failure();
        qlm_os_console_capture(false);
    }
    std::string log() { return qlm_os_console_take(); }
};

TEST_F(MpagePool, SizingRule)
{
    mpage_pool_mgr p{};
    p.qlm_mdrv = &rig.d;
    EXPECT_EQ(calculate_mpage_num(&p, 6), 8u);  // 6, plus a fifth = 7, even = 8
    map.virt_cap = 250000000;
    EXPECT_EQ(calculate_mpage_num(&p, 10), 120000u);  // 10 % of 1,000,000 pages, plus a fifth
    EXPECT_EQ(calculate_mpage_num(&p, 0), 0u);
}

TEST_F(MpagePool, PagesComeFromOneSlabBlockAndGoBack)
{
    ASSERT_EQ(alloc_mpage_pool(&rig.d, 6), NO_ERROR);
    mpage_pool_mgr *p = rig.d.mpage_pool;
    EXPECT_EQ(p->mpage_num, 8u);
    EXPECT_EQ(rig.d.mpage_pool_ratio, 6u);
    std::vector<void *> got;
    std::set<uintptr_t> pages;
    const uintptr_t block_bytes = uintptr_t(QLM_PAGE_SIZE) << MPAGE_SLAB_ORDER;
    for (int i = 0; i < 8; i++) {
        void *pg = flex_alloc_mpage(&rig.d);
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pg) % QLM_MPAGE_BYTES, 0u);
        pages.insert(reinterpret_cast<uintptr_t>(pg));
        got.push_back(pg);
    }
    // The set drops duplicates, so eight members mean no page was handed out twice.
    EXPECT_EQ(pages.size(), 8u);
    EXPECT_LT(*pages.rbegin() - *pages.begin(), block_bytes) << "one block";
    // The slab's own byte count rules out a second block, which the address span alone would not
    // reveal.
    EXPECT_EQ(mpage_slab_bytes(p->slab), block_bytes);
    EXPECT_EQ(get_free_mpage_num(p), 0u);
    for (void *pg : got) EXPECT_EQ(flex_release_mpage(&rig.d, pg), NO_ERROR);
    EXPECT_EQ(get_free_mpage_num(p), 8u);
    EXPECT_EQ(p->debug_alloc_counter, 8u);
    EXPECT_EQ(p->debug_release_counter, 8u);
    EXPECT_EQ(free_mpage_pool(&rig.d), NO_ERROR);
    EXPECT_EQ(rig.d.mpage_pool, nullptr);
}

TEST_F(MpagePool, RatioZeroGivesNoPagesAndTheFirstAllocationAsserts)
{
    ASSERT_EQ(alloc_mpage_pool(&rig.d, 0), NO_ERROR);
    EXPECT_EQ(flex_alloc_mpage(&rig.d), nullptr);
    EXPECT_NE(log().find("flex_alloc_mpage, no remaining mpage in pool, 0, 0"), std::string::npos);
    // The failed allocation freezes the drive, yet the empty pool must still be freeable
    // afterwards.
    EXPECT_TRUE(qlm_drive_frozen(&rig.d));
    EXPECT_EQ(free_mpage_pool(&rig.d), NO_ERROR);
}

TEST_F(MpagePool, BadReleasesAssertAndLeaveTheListsAlone)
{
    ASSERT_EQ(alloc_mpage_pool(&rig.d, 6), NO_ERROR);
    void *pg = flex_alloc_mpage(&rig.d);
    // 1024 bytes in is still inside a held page but off the 2048 boundary. The release is refused
    // before anything is taken back, so 7 of 8 stay free and pg itself can still be released.
    EXPECT_EQ(flex_release_mpage(&rig.d, static_cast<char *>(pg) + 1024), ERROR_ASSERT);
    EXPECT_NE(log().find("the pointer is not 2k aligned"), std::string::npos);
    EXPECT_EQ(get_free_mpage_num(rig.d.mpage_pool), 7u);
    EXPECT_EQ(flex_release_mpage(&rig.d, pg), NO_ERROR);
    // Every page is back: one more has no spare node and is refused.
    alignas(2048) static char extra[2048];
    // extra is 2048-aligned, so it passes the alignment check and is stopped by the missing node
    // instead.
    EXPECT_EQ(flex_release_mpage(&rig.d, extra), ERROR_ASSERT);
    EXPECT_NE(log().find("flex_release_mpage, mpage pool is NULL now!"), std::string::npos);
    EXPECT_EQ(get_free_mpage_num(rig.d.mpage_pool), 8u);
    EXPECT_EQ(free_mpage_pool(&rig.d), NO_ERROR);
}

TEST_F(MpagePool, ExtendGrowsAndASmallerRatioAssertsWithoutChange)
{
    ASSERT_EQ(alloc_mpage_pool(&rig.d, 6), NO_ERROR);
    // The ratio sets the new total and is not added to the old one: 12 + 2 = 14, already even, so
    // the pool goes from 8 pages to 14, not to 22.
    ASSERT_EQ(extend_mpage_pool(&rig.d, 12), NO_ERROR);
    EXPECT_EQ(rig.d.mpage_pool->mpage_num, 14u);  // 12 plus a fifth
    EXPECT_EQ(rig.d.mpage_pool_ratio, 12u);
    EXPECT_EQ(extend_mpage_pool(&rig.d, 6), ERROR_ASSERT);
    EXPECT_NE(log().find("new_mpage_num is smaller"), std::string::npos);
    EXPECT_EQ(rig.d.mpage_pool->mpage_num, 14u);
    EXPECT_EQ(rig.d.mpage_pool_ratio, 12u);
    EXPECT_EQ(free_mpage_pool(&rig.d), NO_ERROR);
}

TEST_F(MpagePool, FailedPageKeepsThePairsBeforeAndAsserts)
{
    // Seven allocations succeed and the eighth, the first of the third pair, fails.
    qlm_os_inject_alloc_failure(1 + 1 + 3 + 2, 1);  // record, slab, two whole pairs (the first with its slab block)
    EXPECT_EQ(alloc_mpage_pool(&rig.d, 6), ERROR_ASSERT);
    qlm_os_clear_alloc_failure();
    // mpage_num counts the pages really obtained, 2 pairs = 4, not the 8 asked for. The pool stays
    // attached to the drive, so the caller still has to free it.
    EXPECT_EQ(rig.d.mpage_pool->mpage_num, 4u);
    EXPECT_NE(log().find("alloc_mpage_pool, status: 4099, i: 2"), std::string::npos);
    EXPECT_EQ(free_mpage_pool(&rig.d), NO_ERROR);
}

TEST_F(MpagePool, NoPoolAsserts)
{
    // Handing out and taking back need a pool, while freeing and printing accept its absence and
    // succeed.
    EXPECT_EQ(flex_alloc_mpage(&rig.d), nullptr);
    EXPECT_EQ(flex_release_mpage(&rig.d, nullptr), ERROR_ASSERT);
    EXPECT_EQ(free_mpage_pool(&rig.d), NO_ERROR);
    EXPECT_EQ(print_mpage_pool_status(&rig.d), NO_ERROR);
}

}  // namespace
