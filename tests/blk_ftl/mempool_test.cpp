// Page-order memory pool: orders, reuse, the record before a sized buffer,
// allocation failures and the fast-recovery hand-over.
#include "mempool.h"

#include <gtest/gtest.h>

#include "os/os_control.h"

namespace {

// Every test gets its own pool with all orders up to QLM_MP_MAX_ORDER. The tests look at the used
// and free lists of an order directly to see where a block went.
class PagePool : public ::testing::Test {
protected:
    qlm_mp_mgr *mgr = nullptr;
    void SetUp() override { mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN"); }
    void TearDown() override
    {
        // An injected failure is cleared first, so a test that ended early doesn't pass it on to
        // the next.
        qlm_os_clear_alloc_failure();
        qlm_mp_mgr_exit(mgr, 0);
    }
    static size_t count(qlm_list_head *l)
    {
        size_t n = 0;
        qlm_list_head *p;
        qlm_list_for_each(p, l) n++;
        return n;
    }
};

TEST(PagePoolOrder, SizeToOrderTable)
{
    // Order n covers 4096 times 2 to the power n bytes: 65536 is exactly 16 pages, order 4, and
    // one byte more needs order 5. Size 0 counts as one page.
    const struct {
        xt_u32 size, order;
    } table[] = {{0, 0}, {1, 0}, {4096, 0}, {4097, 1}, {8192, 1}, {65536, 4}, {65537, 5}, {1u << 20, 8},
                 {2097152, 9}};
    for (const auto &t : table) EXPECT_EQ(size2order(t.size), t.order) << t.size;
}

TEST_F(PagePool, SizedBufferTakesTheNextOrderAndCarriesItsRecord)
{
    ASSERT_NE(mgr, nullptr);
    // A full page of 4096 goes in front of the buffer, which keeps it page-aligned, so the request
    // needs two pages, order 1.
    char *buf = static_cast<char *>(qlm_mp_size_get(mgr, 4096));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 4096, 0u);
    EXPECT_EQ(count(&mgr->pg_heads[1].usedlist), 1u);
    // The word just before the buffer points to its record. That is how qlm_mp_mem_put works
    // without being given the manager, so the word must not be overwritten.
    qlm_mp_pages *rec = reinterpret_cast<qlm_mp_pages **>(buf)[-1];
    EXPECT_EQ(static_cast<char *>(rec->pgs) + 4096, buf);
    buf[4095] = 1;  // the whole size is usable
    qlm_mp_mem_put(buf);
    EXPECT_EQ(count(&mgr->pg_heads[1].usedlist), 0u);
    EXPECT_EQ(count(&mgr->pg_heads[1].freelist), 1u);
    // The next buffer of that order is the same block.
    EXPECT_EQ(qlm_mp_pages_get(mgr, 0), buf);
}

TEST_F(PagePool, PutThenAllocateReusesTheBlockAndAForeignPutChangesNothing)
{
    void *a = qlm_mp_alloc_pages(mgr, 3);
    // Order 2 holds 16384 bytes, too few for 20000, so order 3 with 32768 is used.
    void *b = qlm_mp_alloc_mem(mgr, 20000);  // order 3 too
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    qlm_mp_mem_put_order(mgr, a, 3);
    int other = 0;
    qlm_mp_mem_put_order(mgr, &other, 3);  // not in use: ignored
    qlm_mp_mem_put_order(mgr, a, 3);       // already back: ignored
    EXPECT_EQ(count(&mgr->pg_heads[3].usedlist), 1u);
    EXPECT_EQ(count(&mgr->pg_heads[3].freelist), 1u);
    EXPECT_EQ(qlm_mp_alloc_pages(mgr, 3), a);
    // The reset returns blocks still in use to the free list, so both count as free and their old
    // pointers must no longer be used.
    qlm_mp_pages_reset(mgr);
    EXPECT_EQ(count(&mgr->pg_heads[3].usedlist), 0u);
    EXPECT_EQ(count(&mgr->pg_heads[3].freelist), 2u);
    qlm_mp_mem_put(nullptr);  // logged, nothing else
}

TEST_F(PagePool, AllocationFailureGivesNoneAndKeepsNothing)
{
    // Skipping one allocation lets the record succeed and the block fail, so the half-made entry
    // must not reach either list.
    for (xt_u32 skip : {0u, 1u}) {  // the record, then the block fails
        qlm_os_inject_alloc_failure(skip, 1);
        EXPECT_EQ(qlm_mp_alloc_pages(mgr, 2), nullptr);
        qlm_os_clear_alloc_failure();
    }
    EXPECT_EQ(count(&mgr->pg_heads[2].usedlist), 0u);
    EXPECT_EQ(count(&mgr->pg_heads[2].freelist), 0u);
    EXPECT_EQ(qlm_mp_alloc_pages(mgr, QLM_MP_MAX_ORDER + 1), nullptr);
}

TEST(PagePoolFastRecovery, SameOrderAdoptsTheListsAndAnotherOrderStartsEmpty)
{
    qlm_mp_mgr *mgr = qlm_mp_mgr_init(4, nullptr, "SN");
    void *used = qlm_mp_alloc_pages(mgr, 2);
    void *freed = qlm_mp_alloc_pages(mgr, 1);
    qlm_mp_mem_put_order(mgr, freed, 1);
    // The cache borrows the pointer to the list heads, so the exit below must leave them
    // allocated.
    qlm_mp_fr_page cache{};
    cache.max_order = mgr->max_order;
    cache.pg_heads = mgr->pg_heads;
    qlm_mp_mgr_exit(mgr, 1);  // lists kept for the cache

    qlm_mp_mgr *again = qlm_mp_mgr_init(4, &cache, "SN");
    ASSERT_NE(again, nullptr);
    ASSERT_FALSE(qlm_list_empty(&again->pg_heads[2].usedlist));
    EXPECT_EQ(qlm_list_entry(again->pg_heads[2].usedlist.next, qlm_mp_pages, list)->pgs, used);
    EXPECT_EQ(qlm_mp_alloc_pages(again, 1), freed);
    // The cache follows the lists to their current owner before that manager exits too.
    cache.pg_heads = again->pg_heads;
    qlm_mp_mgr_exit(again, 1);

    // The cached order is 4, so order 5 can't adopt the lists. Clearing the cache's pointer keeps
    // them from being used or released again.
    qlm_mp_mgr *other = qlm_mp_mgr_init(5, &cache, "SN");  // cached lists released
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(cache.pg_heads, nullptr);
    EXPECT_TRUE(qlm_list_empty(&other->pg_heads[2].usedlist));
    qlm_mp_mgr_exit(other, 0);
}

}  // namespace
