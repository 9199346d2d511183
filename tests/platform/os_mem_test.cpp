// Memory services of the OS layer: failure answered with null, page and slab
// allocations, per-CPU storage and user copies.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os_test_util.h"

namespace {

// Checks the memory services by their contracts: zeroed memory, null on failure, alignment,
// separate per-CPU copies and user copies that answer the bytes left over. One table pairs each
// allocator with its release, so a single loop can drive them all through the same injected
// failures. The per-CPU tests then use several threads to show that no addition is lost and that a
// get does not wait for a thread on the same CPU. The last part forks processes to see whose
// memory a reply reaches.
struct Allocator {
    const char *name;
    void *(*alloc)();
    void (*release)(void *);
    void *(*view)(void *);  // where the zeroed memory of an object starts
};

// The view for allocators whose answer is the memory itself. A per-CPU allocation is looked at
// through CPU 0's copy instead.
void *same(void *p) { return p; }

// The table holds plain function pointers, which lambdas with captures cannot become, so the cache
// is passed through this global. It has to be created before the cache row is used.
qlm_kmem_cache *g_cache;

// Each object must go back through the release of its own row. The page rows repeat the order in
// both calls, because the free is told the size again: order 5 means 2^5 = 32 pages.
const Allocator kAllocators[] = {
    {"linux_kmalloc", [] { return linux_kmalloc(64, linux_gfp_kernel_mask); }, [](void *p) { linux_kfree(p); }, same},
    {"linux_kzalloc_node", [] { return linux_kzalloc_node(64, linux_gfp_noio_mask, 0); }, [](void *p) { linux_kfree(p); }, same},
    {"linux_vzalloc_node", [] { return linux_vzalloc_node(1 << 20, 0); }, [](void *p) { linux_vfree(p); }, same},
    {"qlm_malloc", [] { return qlm_malloc(64); }, [](void *p) { qlm_mfree(p); }, same},
    {"qlm_malloc_atomic", [] { return qlm_malloc_atomic(64); }, [](void *p) { qlm_kfree(p); }, same},
    {"qlm_valloc", [] { return qlm_valloc(4096); }, [](void *p) { qlm_free(p); }, same},
    {"qlm_vmalloc", [] { return qlm_vmalloc(4096); }, [](void *p) { qlm_vfree(p); }, same},
    {"qlm_alloc_pages", [] { return qlm_alloc_pages(2, linux_gfp_noio_mask); }, [](void *p) { qlm_free_pages(p, 2); }, same},
    {"qlm_alloc_pages_node", [] { return qlm_alloc_pages_node(5, 0, linux_gfp_noio_mask); }, [](void *p) { qlm_free_pages(p, 5); }, same},
    {"qlm_alloc_pages_atomic", [] { return qlm_alloc_pages_atomic(0); }, [](void *p) { qlm_free_pages(p, 0); }, same},
    {"linux_alloc_percpu", [] { return linux_alloc_percpu(8, 8); }, [](void *p) { linux_free_percpu(p); }, [](void *p) { return linux_per_cpu_ptr_to_buf(p, 0); }},
    {"linux_kmem_cache_alloc_wrapper", [] { return linux_kmem_cache_alloc_wrapper(g_cache); },
     [](void *p) { linux_kmem_cache_free_wrapper(p); }, same},
};

TEST_F(OsTest, EveryAllocatorAnswersNullOnInjectedFailure)
{
    g_cache = linux_kmem_cache_create_wrapper("test_cache", 48);
    ASSERT_NE(g_cache, nullptr);
    for (const Allocator &a : kAllocators) {
        SCOPED_TRACE(a.name);
        void *ok = a.alloc();
        ASSERT_NE(ok, nullptr);
        // Zero-filled (the first bytes of every kind of object).
        for (int i = 0; i < 8; i++) EXPECT_EQ(static_cast<unsigned char *>(a.view(ok))[i], 0);
        a.release(ok);

        // One more success, then exactly two failures, then success again.
        qlm_os_inject_alloc_failure(1, 2, true);
        // The first argument of the injection is the number of allocations let through, the second
        // the number that then fail. The four calls here use the pattern up, so no failure is left
        // pending for the next row.
        void *first = a.alloc();
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(a.alloc(), nullptr);
        EXPECT_EQ(a.alloc(), nullptr);
        void *again = a.alloc();
        EXPECT_NE(again, nullptr);
        a.release(first);
        a.release(again);
    }
    linux_kmem_cache_destroy(g_cache);
}

TEST_F(OsTest, InjectionLimitedToOneThreadLeavesOthersAlone)
{
    qlm_os_inject_alloc_failure(0, 1, true);
    void *other = nullptr;
    std::thread th([&] { other = qlm_malloc(16); });
    th.join();
    EXPECT_NE(other, nullptr);
    qlm_mfree(other);
    // The other thread's allocation did not use up the single failure, so it is still waiting for
    // this thread's first call.
    EXPECT_EQ(qlm_malloc(16), nullptr);
}

TEST_F(OsTest, PagesAndSlabsKeepTheirContracts)
{
    void *p = qlm_alloc_pages(3, linux_gfp_kernel_mask);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % QLM_PAGE_SIZE, 0u);
    std::memset(p, 0xAB, QLM_PAGE_SIZE << 3);  // the whole 2^3 pages are usable
    qlm_free_pages(p, 3);
    // Order 11 would be 2048 pages in one block; the request is refused with null, not served with
    // less.
    EXPECT_EQ(qlm_alloc_pages(11, linux_gfp_kernel_mask), nullptr) << "order beyond the largest block";

    qlm_kmem_cache *c = linux_kmem_cache_create_wrapper("objs", 200);
    ASSERT_NE(c, nullptr);
    void *o = linux_kmem_cache_alloc_wrapper(c);
    ASSERT_NE(o, nullptr);
    // The free is given only the object, not its cache, and still answers the 200 the cache was
    // created with.
    EXPECT_EQ(linux_kmem_cache_free_wrapper(o), 200u) << "free answers the object size";
    EXPECT_EQ(linux_kmem_cache_free_wrapper(nullptr), 0u);
    EXPECT_EQ(linux_kmem_cache_alloc_wrapper(nullptr), nullptr);
    EXPECT_EQ(linux_kmem_cache_create_wrapper("zero", 0), nullptr);
    linux_kmem_cache_destroy(c);
    linux_kmem_cache_destroy(nullptr);
}

TEST_F(OsTest, PerCpuCopiesAreSeparateAndGetCpuIsExclusive)
{
    unsigned int ncpu = qlm_nr_cpu_ids();
    void *pcp = linux_alloc_percpu(sizeof(xt_64), 64);
    ASSERT_NE(pcp, nullptr);
    // Each copy gets a different number, and all are read back only after the last write. If CPUs
    // 0 and 1 shared a copy, CPU 0 would read 2 instead of 1.
    for (unsigned int c = 0; c < ncpu; c++) {
        xt_64 *v = linux_per_cpu_ptr_to_xt_64(pcp, static_cast<int>(c));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 64, 0u);
        *v = c + 1;
    }
    for (unsigned int c = 0; c < ncpu; c++) EXPECT_EQ(*linux_per_cpu_ptr_to_xt_64(pcp, static_cast<int>(c)), c + 1);
    // Indexes just outside both ends, -1 and ncpu, answer null, so a caller can test the pointer
    // instead of the index.
    EXPECT_EQ(linux_per_cpu_ptr_to_xt_64(pcp, -1), nullptr);
    EXPECT_EQ(linux_per_cpu_ptr_to_buf(pcp, static_cast<int>(ncpu)), nullptr);
    EXPECT_EQ(linux_per_cpu_ptr_to_die_busy(nullptr, 0), nullptr);
    // The copies go back to zero because the sum below must count the threads' increments alone.
    for (unsigned int c = 0; c < ncpu; c++) *linux_per_cpu_ptr_to_xt_64(pcp, static_cast<int>(c)) = 0;

    // Plain (non-atomic) increments through get/put lose nothing: while a
    // thread holds a CPU's copy no other thread touches it.
    constexpr int kThreads = 4, kIncs = 20000;
    std::vector<std::thread> ths;
    for (int i = 0; i < kThreads; i++) {
        ths.emplace_back([pcp] {
            for (int k = 0; k < kIncs; k++) {
                // The pointer may be used only until the put. The increment is a separate read and
                // write: if two threads held the same copy, both could read 7 and store 8, and one
                // increment would be gone.
                xt_64 *v = linux_get_cpu_ptr_to_xt_64(pcp);
                *v = *v + 1;
                linux_put_cpu_ptr(pcp);
            }
        });
    }
    for (auto &t : ths) t.join();
    xt_64 sum = 0;
    for (unsigned int c = 0; c < ncpu; c++) sum += *linux_per_cpu_ptr_to_xt_64(pcp, static_cast<int>(c));
    // 4 threads of 20000 increments make 80000, however they were spread over the CPUs.
    EXPECT_EQ(sum, static_cast<xt_64>(kThreads) * kIncs);
    linux_free_percpu(pcp);

    EXPECT_EQ(linux_alloc_percpu(0, 8), nullptr);
    EXPECT_EQ(linux_alloc_percpu(8, 24), nullptr) << "alignment must be a power of two";
    linux_put_cpu_ptr(nullptr);  // a put without a get is harmless
}

// A sum of a per-CPU count runs while its owners add to it (the statistics
// of a busy drive): the sums only grow, the last one counts every addition.
TEST_F(OsTest, PerCpuCountIsSummedWhileItsOwnersAdd)
{
    const int ncpu = (int)qlm_nr_cpu_ids();
    void *pcp = linux_alloc_percpu(sizeof(xt_64), 64);
    ASSERT_NE(pcp, nullptr);
    linux_per_cpu_set_xt_64(pcp, 0, 5);
    EXPECT_EQ(linux_per_cpu_read_xt_64(pcp, 0), 5);
    linux_per_cpu_set_xt_64(pcp, 0, 0);
    // Reads the copies one after another, so a sum taken while threads run is no snapshot of one
    // moment. It still cannot fall below an earlier sum, because each copy only grows.
    auto sum = [&] {
        xt_64 s = 0;
        for (int c = 0; c < ncpu; c++) s += linux_per_cpu_read_xt_64(pcp, c);
        return s;
    };
    constexpr int kThreads = 3, kAdds = 20000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> ths;
    for (int i = 0; i < kThreads; i++)
        ths.emplace_back([&] {
            for (int k = 0; k < kAdds; k++) linux_this_cpu_add_xt_64(pcp, 2);
            // Counted down after the thread's last addition, which ends the summing loop below;
            // the exact total is checked only after the joins.
            running--;
        });
    xt_64 last = 0;
    while (running.load() > 0) {
        const xt_64 s = sum();
        EXPECT_GE(s, last);
        last = s;
    }
    for (auto &t : ths) t.join();
    EXPECT_EQ(sum(), 2LL * kThreads * kAdds);
    EXPECT_EQ(linux_per_cpu_read_xt_64(pcp, -1), 0);
    linux_free_percpu(pcp);
}

TEST_F(OsTest, GetCpuNeverWaitsForAThreadThatMerelySharedTheCpu)
{
    // The test needs a second copy to hand out while the first is held, which one CPU cannot
    // offer.
    if (qlm_nr_cpu_ids() < 2) GTEST_SKIP() << "one CPU";
    void *pcp = linux_alloc_percpu(sizeof(xt_64), 8);
    ASSERT_NE(pcp, nullptr);
    std::atomic<bool> holding{false}, release{false};
    cpu_set_t one, saved;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // The affinity is saved because this thread pins itself to CPU 0 further down and must not
    // leave later tests confined there.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::thread holder([&] {
        sched_setaffinity(0, sizeof one, &one);
        xt_64 *mine = linux_get_cpu_ptr_to_xt_64(pcp);
        *mine = 1;
        holding = true;
        while (!release) usleep(100);
        linux_put_cpu_ptr(pcp);
    });
    while (!holding) usleep(100);
    // Pinned only once the holder has CPU 0's copy, so the get below starts on a CPU whose own
    // copy is taken.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    xt_64 *other = linux_get_cpu_ptr_to_xt_64(pcp);  // must not block on the holder
    // The holder wrote 1 into its copy, so reading 0 shows that this is a different one.
    EXPECT_EQ(*other, 0) << "a copy of its own, not the holder's";
    linux_put_cpu_ptr(pcp);
    sched_setaffinity(0, sizeof saved, &saved);
    // The holder is let go only now. Had the get above waited for it, this line would never be
    // reached and the test would hang.
    release = true;
    holder.join();
    linux_free_percpu(pcp);
}

TEST_F(OsTest, UserCopiesAnswerBytesNotCopied)
{
    char src[8] = "abcdefg", dst[8] = {};
    // As in the kernel, the answer is the number of bytes not copied: 0 is full success, and a
    // null address leaves all 8.
    EXPECT_EQ(linux_copy_to_user(dst, src, 8), 0u);
    EXPECT_STREQ(dst, "abcdefg");
    EXPECT_EQ(linux_copy_to_user(nullptr, src, 8), 8u);
    EXPECT_EQ(qlm_copy_from_user(dst, nullptr, 5), 5u);
    EXPECT_EQ(qlm_copy_to_user(nullptr, nullptr, 0), 0u);
}

// A process that waits for its reply, then says whether the reply reached
// its copy of g_reply.
char g_reply[32];
struct Waiter {
    pid_t pid = -1;
    // The parent's signal travels through go and the child's answer through said; in each pair
    // index 0 is the read end and 1 the write end.
    int go[2] = {-1, -1}, said[2] = {-1, -1};
    void start()
    {
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(said), 0);
        // The pipes exist before the fork, so both processes hold their ends. The child has its
        // own copy of g_reply at the same address, so that address alone does not say whose memory
        // is meant.
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char b;
            // Blocks until report() writes, which keeps the process alive while replies are sent.
            // The child leaves through _exit, so it runs none of the test program's exit handlers.
            if (read(go[0], &b, 1) != 1) _exit(2);
            const char got = g_reply[0] ? 'w' : 'n';
            _exit(write(said[1], &got, 1) == 1 ? 0 : 2);
        }
    }
    // Good for one call after start(): it releases the child, reaps it and closes the pipes. The
    // initial 'x' keeps a failed read from passing for 'w' or 'n'.
    char report()
    {
        char b = 'x';
        EXPECT_EQ(write(go[1], "r", 1), 1);
        EXPECT_EQ(read(said[0], &b, 1), 1);
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        for (int fd : {go[0], go[1], said[0], said[1]}) close(fd);
        return b;
    }
};

// A reply goes to the memory of the process that asked, opened while its
// request waits: once the pid names another process (the caller ended and
// its pid was taken again) nothing reaches that one.
TEST_F(OsTest, RepliesReachOnlyTheProcessThatAsked)
{
    Waiter asker, other;
    ASSERT_NO_FATAL_FAILURE(asker.start());
    ASSERT_NO_FATAL_FAILURE(other.start());
    qlm_os_user_ctx u;
    // Opened while the asker is still blocked on its pipe, so the pid surely names the asker at
    // this moment.
    qlm_os_user_ctx_open(&u, asker.pid, 0, nullptr, 0);
    qlm_os_set_user_ctx(&u);
    EXPECT_EQ(qlm_copy_to_user(g_reply, "answer", 7), 0u);
    char back[7] = {};
    EXPECT_EQ(qlm_copy_from_user(back, g_reply, 7), 0u);
    EXPECT_STREQ(back, "answer");
    // The same address in this process is still empty, so the text read back above came from the
    // asker's memory.
    EXPECT_EQ(g_reply[0], 0) << "not this process";
    EXPECT_EQ(asker.report(), 'w');
    // The asker has ended and been reaped. Only the pid in the context changes, so a copy that
    // looked the process up by pid would now land in the other one; instead all 6 and 7 bytes stay
    // uncopied.
    u.pid = other.pid;   // what the pid names now
    EXPECT_EQ(qlm_copy_to_user(g_reply, "stray", 6), 6u);
    EXPECT_EQ(qlm_copy_from_user(back, g_reply, 7), 7u);
    // The context is a local object, so it is taken out of use before it is closed.
    qlm_os_set_user_ctx(nullptr);
    qlm_os_user_ctx_close(&u);
    EXPECT_EQ(other.report(), 'n') << "the other process got the reply";
}

TEST_F(OsTest, FreeRamReportsHostOrOverride)
{
    EXPECT_GT(qlm_get_freeram(), 0u);
    // An override of 4 GiB must come back exactly, whatever the host has free.
    qlm_os_set_freeram(4ULL << 30);
    EXPECT_EQ(qlm_get_freeram(), 4ULL << 30);
    qlm_os_set_freeram(0);
}

}  // namespace
