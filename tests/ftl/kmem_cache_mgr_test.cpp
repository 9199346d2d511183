// Memory module: size classes, counted allocations, aligned allocations,
// refusals, destruction and the per-CPU page pool.
#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "fake_driver_services.h"
#include "ftl_assert.h"
#include "ftl_fixture.h"
#include "scheduler.h"

namespace {

// The index shows up in the cache names, as in qlmv12_kmem0.
constexpr xt_u8 DEV = 12;

// Every test starts with a controller, a scheduler and a ready memory module. The scheduler is
// attached before the module is set up, because a freeze also writes its device_ready field.
class KmemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        ccp = bare_controller(DEV);
        sched = static_cast<rvn_scheduler *>(calloc(1, sizeof(rvn_scheduler)));
        ccp->scheduler = sched;
        init_memory_module(DEV);
        // Drops what creation printed, so that a test finds only its own messages.
        qlm_os_console_take();
    }
    void TearDown() override
    {
        // The page pool goes first because its head is an object of the memory module. Both
        // pointers are checked since a test may have torn down either one itself; the exit and
        // destroy calls leave null behind.
        if (ccp->kmem_page_mgr) kmem_page_mgr_exit(DEV);
        if (ccp->pkmem_mgr) destroy_memory_module(ccp->pkmem_mgr, DEV);
        free_bare_controller(DEV);
        free(sched);
        qlm_os_console_capture(false);
    }
    bool frozen() { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }

    rvn_controller *ccp = nullptr;
    rvn_scheduler *sched = nullptr;
};

// Up to class 63 a class k above 0 holds 64 x k bytes, with class 0 at 32 bytes; from class 64 on
// it holds (k - 63) x 4 KiB. So 4032 is class 63, 4033 is already class 64, and 131072 is 32 x 4
// KiB, class 95. Sizes up to 1 MiB still get an index, up to 319, though caches exist only for the
// first ones. A size of 0 maps to class 0.
TEST(KmemClasses, SizeToClassAndBack)
{
    struct {
        xt_u32 size, index;
    } cases[] = {{0, 0},      {1, 0},      {32, 0},      {33, 1},      {64, 1},       {65, 2},
                 {4032, 63},  {4033, 64},  {4095, 64},   {4096, 64},   {4097, 65},    {8192, 65},
                 {131072, 95}, {131073, 96}, {1048576, 319}, {1048577, KMEM_NO_INDEX}};
    for (auto &c : cases) EXPECT_EQ(_kmem_malloc_get_index(c.size), c.index) << c.size;
    // Every class holds every size that maps to it.
    for (xt_u32 k = 0; k < MAX_KMEM_CACH_INDEX; k++) {
        const xt_u32 size = _kmem_malloc_get_size_based_on_index(k);
        EXPECT_EQ(_kmem_malloc_get_index(size), k) << k;
    }
    EXPECT_EQ(_kmem_malloc_get_size_based_on_index(0), 32u);
    EXPECT_EQ(_kmem_malloc_get_size_based_on_index(63), 4032u);
    EXPECT_EQ(_kmem_malloc_get_size_based_on_index(95), 131072u);
    struct {
        xt_u32 n, bits;
    } bits[] = {{0, 0}, {1, 1}, {4, 3}, {7, 3}, {8, 4}, {0xFFFFFFFF, 32}};
    // count_bit gives the position of the highest set bit, not the number of set bits: 4 gives 3
    // and 8 gives 4.
    for (auto &b : bits) EXPECT_EQ(count_bit(b.n), b.bits) << b.n;
}

TEST_F(KmemTest, CreationNamesEveryCacheAndWarmsUp)
{
    EXPECT_EQ(kmem_is_ready(DEV), 1u);
    mem_module_t *m = ccp->pkmem_mgr;
    EXPECT_STREQ(m->ppname[0], "qlmv12_kmem0");
    EXPECT_STREQ(m->ppname[95], "qlmv12_kmem95");
    // Creation must leave no object outstanding, as the other tests compare with absolute counts.
    for (xt_u32 k = 0; k < MAX_KMEM_CACH_INDEX; k++) EXPECT_EQ(kmem_ost_cnt(DEV, k), 0) << k;
}

TEST_F(KmemTest, AllocationsAreCountedPerClass)
{
    struct {
        int size;
        xt_u32 index;
    } cases[] = {{1, 0}, {33, 1}, {65, 2}, {4032, 63}, {4095, 64}, {4097, 65}, {100000, 88}};
    for (auto &c : cases) {
        void *p = kmem_malloc(DEV, c.size);
        ASSERT_NE(p, nullptr) << c.size;
        // Writes the full requested size, so a class that is too small would be overrun here. The
        // 100000 bytes need 25 units of 4 KiB, hence class 63 + 25 = 88.
        memset(p, 0xA5, (size_t)c.size);
        EXPECT_EQ(kmem_ost_cnt(DEV, c.index), 1) << c.size;
        kmem_mfree(p, DEV);
        EXPECT_EQ(kmem_ost_cnt(DEV, c.index), 0) << c.size;
    }
    kmem_mfree(nullptr, DEV);  // ignored
    EXPECT_FALSE(frozen());
}

// For class 95 the free does not lower the count. It therefore tells how many objects were handed
// out, not how many are still in use.
TEST_F(KmemTest, LargestClassIsServedButNeverCountedDown)
{
    void *p = kmem_malloc(DEV, 131072);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(contains(qlm_os_console_take(), "eor2 alloc size 131072"));
    EXPECT_EQ(kmem_ost_cnt(DEV, 95), 1);
    kmem_mfree(p, DEV);
    EXPECT_EQ(kmem_ost_cnt(DEV, 95), 1);
    EXPECT_FALSE(frozen());
}

// There are two limits. 131073 to 1048576 bytes have a class index but no cache behind it, so the
// caller gets null and the drive goes on. From 1048577 there is not even an index, which raises
// the assert and freezes the drive.
TEST_F(KmemTest, RequestsBeyondTheTableGetNoBuffer)
{
    // Above 128 KiB no class holds the request: no smaller buffer is handed out.
    EXPECT_EQ(kmem_malloc(DEV, 131073), nullptr);
    EXPECT_EQ(kmem_malloc(DEV, 1048576), nullptr);
    EXPECT_TRUE(contains(qlm_os_console_take(), "eor2 alloc size 1048576"));
    EXPECT_FALSE(frozen());

    // Above 1 MiB the drive is frozen as well.
    EXPECT_EQ(kmem_malloc(DEV, 1048577), nullptr);
    std::string out = qlm_os_console_take();
    EXPECT_TRUE(contains(out, "eor2 alloc size 1048577"));
    EXPECT_TRUE(contains(out, "eor3 alloc size 1048577"));
    EXPECT_TRUE(contains(out, "FTL assert error at function kmem_malloc_no_irqs_disable"));
    EXPECT_TRUE(contains(out, "debug alloc size 1048577"));
    EXPECT_TRUE(frozen());
    EXPECT_EQ(qlm_atomic_read(&sched->device_ready), CSP_FREEZE);
}

// kmem_valloc asks for 4 KiB more than requested and moves the result up to a 4 KiB boundary. The
// 8 bytes before the result hold the address of the real object, which kmem_free needs. If the
// object itself is aligned, the result is object + 4096 and ends exactly at object + 8192.
TEST_F(KmemTest, AlignedAllocation)
{
    xt_u8 *b = static_cast<xt_u8 *>(kmem_valloc(DEV, 4096));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((uintptr_t)b % 4096, 0u);
    EXPECT_EQ(kmem_ost_cnt(DEV, 65), 1);  // an 8 KiB object
    xt_u64 obj;
    memcpy(&obj, b - 8, sizeof(obj));
    // There must be room for the stored address below the result, and the usable part must end
    // within the 8 KiB object.
    EXPECT_GE((uintptr_t)b - obj, 8u);
    EXPECT_LE((uintptr_t)b + 4096, obj + 8192);
    memset(b, 0x5A, 4096);  // all 4 KiB usable
    EXPECT_EQ(kmem_free(b, DEV), 0);
    EXPECT_EQ(kmem_ost_cnt(DEV, 65), 0);
    EXPECT_EQ(kmem_free(nullptr, DEV), -1);

    // Size + 4 KiB above 1 MiB is refused with a freeze.
    EXPECT_EQ(kmem_valloc(DEV, 1048576 - 4095), nullptr);
    EXPECT_TRUE(contains(qlm_os_console_take(), "eor2 alloc size 1044481"));
    EXPECT_TRUE(frozen());
}

TEST_F(KmemTest, AlignedAllocationBeyondTheTable)
{
    void *p = kmem_valloc(DEV, 126976);  // + 4 KiB = 128 KiB: class 95, served
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(contains(qlm_os_console_take(), "eor1 alloc size 126976"));
    kmem_free(p, DEV);
    // 200000 + 4096 bytes lie between 128 KiB and 1 MiB, so the request is refused without a
    // freeze.
    EXPECT_EQ(kmem_valloc(DEV, 200000), nullptr);  // no class holds it
    EXPECT_FALSE(frozen());
}

TEST_F(KmemTest, ChecksAndCounters)
{
    EXPECT_EQ(kmem_mfree_check(DEV, nullptr), 1u);
    EXPECT_TRUE(contains(qlm_os_console_take(), "eor pointer is invalid"));
    EXPECT_EQ(kmem_free_check(DEV, nullptr), 1u);
    void *p = kmem_malloc(DEV, 100);
    EXPECT_EQ(kmem_mfree_check(DEV, p), 0u);
    EXPECT_EQ(kmem_ost_cnt(DEV, 2), 1);
    // The driver releases the object on its own and reports its size.
    EXPECT_EQ(linux_kmem_cache_free_wrapper(p), 128u);
    dec_cache_cnt(DEV, 100);
    EXPECT_EQ(kmem_ost_cnt(DEV, 2), 0);
    dec_cache_cnt(DEV, 2000000);  // no class: nothing to count down

    request_add_debug_update(DEV);
    request_add_debug_update(DEV);
    request_done_debug_update(DEV);
    // Two requests added and one done leave one pending, which destruction reports as a warning.
    EXPECT_EQ(qlm_atomic64_read(&ccp->pkmem_mgr->req_pend), 1);
    destroy_memory_module(ccp->pkmem_mgr, DEV);
    EXPECT_TRUE(contains(qlm_os_console_take(), "WARNING req add 2 req pend 1 req done 1"));
}

// Unlike a request that is merely too large, an ordinary 64-byte request without a ready module
// freezes the drive.
TEST_F(KmemTest, NotReadyModuleServesNothing)
{
    destroy_memory_module(ccp->pkmem_mgr, DEV);
    init_memory_module(200);  // no such drive: nothing happens
    EXPECT_EQ(kmem_is_ready(DEV), 0u);
    EXPECT_EQ(kmem_malloc(DEV, 64), nullptr);
    EXPECT_TRUE(frozen());
}

TEST_F(KmemTest, DestructionKeepsCachesWithObjectsOut)
{
    void *one = kmem_malloc(DEV, 64);  // class 1
    // The cache pointer is saved now because the manager is gone after destruction, and the test
    // has to destroy the kept cache itself.
    qlm_kmem_cache *kept = ccp->pkmem_mgr->mcache[1];
    destroy_memory_module(ccp->pkmem_mgr, DEV);
    std::string out = qlm_os_console_take();
    // The newline is part of the search text; without it cache 1 would also match cache 10.
    EXPECT_TRUE(contains(out, "destroy_memory_module keep for cache 1\n"));
    EXPECT_FALSE(contains(out, "keep for cache 2\n"));
    EXPECT_EQ(ccp->pkmem_mgr, nullptr);
    // The kept cache still takes its object back.
    kmem_mfree(one, DEV);
    linux_kmem_cache_destroy(kept);
}

// With probe_sr set, the log also names the caches that are released, not just those kept. The 300
// bytes need five units of 64, hence class 5, and its neighbour 4 is empty.
TEST_F(KmemTest, RemovalDuringProbeNamesEveryCache)
{
    void *p = kmem_malloc(DEV, 300);  // class 5
    qlm_kmem_cache *kept = ccp->pkmem_mgr->mcache[5];
    qlm_atomic_set(&ccp->probe_sr, 1);
    destroy_memory_module(ccp->pkmem_mgr, DEV);
    std::string out = qlm_os_console_take();
    EXPECT_TRUE(contains(out, "destroy_memory_module keep for cache 5\n"));
    EXPECT_TRUE(contains(out, "destroy_memory_module for cache 4\n"));
    kmem_mfree(p, DEV);
    linux_kmem_cache_destroy(kept);
}

// Each CPU has a stack of 4 pages, each 4 KiB << 2 = 16 KiB. top counts the pages taken: it goes
// from 0 to 4 with the gets and back to 0 with the puts, so 0 means a full stack.
TEST_F(KmemTest, PagePoolTakesAndReturnsPagesPerCpu)
{
    // One CPU, so that every get works on the same stack.
    qlm_cpumask_t one{};
    one.bits[0] = 1;
    ASSERT_EQ(linux_set_cpus_allowed_ptr(nullptr, &one), 0);
    ASSERT_EQ(kmem_page_mgr_init(DEV, 2, 4), NO_ERROR);
    EXPECT_EQ(kmem_ost_cnt(DEV, 0), 1);  // the pool's head is a class-0 object
    std::vector<kmem_page *> taken;
    for (int i = 0; i < 4; i++) {
        kmem_page *p = kmem_page_get(DEV);
        ASSERT_NE(p, nullptr);
        const xt_u8 *b = static_cast<const xt_u8 *>(p->page);
        EXPECT_TRUE(std::all_of(b, b + 16384, [](xt_u8 v) { return v == 0; })) << "a new pool's page is zeroed";
        for (kmem_page *q : taken) {
            const xt_u8 *o = static_cast<const xt_u8 *>(q->page);
            EXPECT_TRUE(b + 16384 <= o || o + 16384 <= b) << "pages never overlap";
        }
        // Dirties the page so that a later page sharing memory with it would fail the zero check.
        memset(p->page, 0xEE, 16384);
        taken.push_back(p);
    }
    EXPECT_EQ(taken[0]->cpuid, 0u);
    EXPECT_EQ(taken[3]->cpuid, 0u);
    kmem_page_core *core = qlm_per_cpu_ptr_kmem_page_core(ccp->kmem_page_mgr->core, 0);
    EXPECT_EQ(qlm_atomic_read(&core->top), 4);
    for (auto *p : taken) kmem_page_put(DEV, p);
    EXPECT_EQ(qlm_atomic_read(&core->top), 0);
    // A put on a full stack changes nothing.
    kmem_page_put(DEV, taken[0]);
    EXPECT_EQ(qlm_atomic_read(&core->top), 0);
    EXPECT_EQ(kmem_page_mgr_exit(DEV), NO_ERROR);
    EXPECT_EQ(ccp->kmem_page_mgr, nullptr);
    EXPECT_EQ(kmem_ost_cnt(DEV, 0), 0);
}

// The failure is placed at different depths of the creation. Each time the error must come back
// with no pool left and the class 0 head object returned.
TEST_F(KmemTest, PagePoolCreationFailureReleasesEverything)
{
    for (xt_u32 skip : {0u, 1u, 5u, 12u}) {
        qlm_os_inject_alloc_failure(skip, 1);
        qlmError r = kmem_page_mgr_init(DEV, 2, 3);
        // Cleared before the results are looked at, so that a failure not yet used up cannot hit a
        // later allocation.
        qlm_os_clear_alloc_failure();
        // Creation may need fewer allocations than are skipped; it then succeeds, and the pool is
        // released before the next round.
        if (r == NO_ERROR) {
            kmem_page_mgr_exit(DEV);
            continue;
        }
        EXPECT_EQ(r, ERROR_MALLOC) << skip;
        EXPECT_EQ(ccp->kmem_page_mgr, nullptr) << skip;
        EXPECT_EQ(kmem_ost_cnt(DEV, 0), 0) << skip;
    }
}

}  // namespace
