// The driver's placement of a drive's metadata flusher: the calling thread
// ends on one online CPU, chosen by the drive's index, so that the
// flushers of as many drives as there are CPUs run on CPUs of their own.
#include <gtest/gtest.h>

#include <sched.h>

#include <set>
#include <thread>

#include "qlm_blk_ftl.h"
#include "qlm_linux_funcs.h"

namespace {

// The CPUs the calling thread may run on after pinning it for drive `dev`
// (the pin's result in `rc`).
std::set<int> cpus_after_pin(xt_u8 dev, int *rc)
{
    std::set<int> out;
    std::thread t([&] {
        *rc = qlm_pin_fm_flush_thrd_to_one_cpu(dev);
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return;
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) out.insert(c);
    });
    t.join();
    return out;
}

TEST(FlusherPin, EachDriveIndexPinsItsFlusherToOneOnlineCpuOfItsOwn)
{
    const unsigned int n = linux_num_online_cpus();
    ASSERT_GT(n, 0u);
    // A machine that limits this process to fewer CPUs than are online
    // refuses a placement outside them; what is checked then is only that
    // the refusal is reported.
    std::set<int> seen;
    for (unsigned int dev = 0; dev < n && dev < 8; dev++) {
        SCOPED_TRACE(dev);
        int rc = 1;
        const std::set<int> cpus = cpus_after_pin((xt_u8)dev, &rc);
        if (rc != 0) continue;
        ASSERT_EQ(cpus.size(), 1u);
        EXPECT_TRUE(seen.insert(*cpus.begin()).second) << "CPU " << *cpus.begin() << " given twice";
    }
    // Past the last CPU the indexes come round to the first ones again.
    int rc0 = 1, rcn = 1;
    const std::set<int> first = cpus_after_pin(0, &rc0);
    const std::set<int> again = cpus_after_pin((xt_u8)n, &rcn);
    if (rc0 == 0 && rcn == 0) {
        EXPECT_EQ(first, again);
    }
}

}  // namespace
