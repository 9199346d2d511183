// Host writes through the driver's bio entry with the block FTL's throttle
// on: paced to the credit of each 4-ms tick once garbage collection has
// reclaimed space, and every write reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "blk_ftl_throttle.h"
#include "gc_pacing.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "blk_ftl/gc_rig.h"
#include "mem_id_mgr.h"
#include "platform/drive_process.h"

namespace {

constexpr xt_u64 kLbas = 20480;

bool eventually_true(const std::function<bool()> &cond)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

class ThrottleHostIo : public DriveProcess {
protected:
    qlm_mul_drv *d() { return hd_->blk_ftl; }
};

TEST_F(ThrottleHostIo, WritesArePacedByTheTickCreditAndReadBack)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    // The GC context is the test's own (set below), not an engine with threads.
    d()->gc_on = 0;
    ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    ASSERT_EQ(d()->blk_ftl_throttle_is_on, 1u);
    ASSERT_NE(d()->g_blk_ftl_throttle, nullptr);

    // Without a GC engine nothing is paced.
    std::vector<xt_u8> w(256 * 1024), r(w.size());
    std::mt19937_64 g(7);
    for (size_t k = 0; k < w.size(); k += 8) {
        const xt_u64 v = g();
        memcpy(&w[k], &v, 8);
    }
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 0, (xt_u32)w.size(), w.data()), 0);
    EXPECT_EQ(qlm_sync_fetch(&hd()->mq.credit_recharged), 0u);

    // A GC context that has reclaimed space in the current period: every
    // tick grants the host 90 % of its top speed, 90,000 bytes, so each
    // 256-KiB write waits for a tick of its own.
    gc_t gc{};
    pace_set(d()->max_hot_speed, (xt_u64)100000);
    d()->bringup_limit = 2;
    pace_set(d()->gc_upper_speed, (xt_u64)500000);
    qlm_atomic64_set(&d()->invalid_pages, 1000000);
    __atomic_store_n(&d()->gc, static_cast<void *>(&gc), __ATOMIC_RELEASE);
    ASSERT_TRUE(eventually_true([&] { return qlm_sync_fetch(&hd()->mq.credit_recharged) == 1; }));
    constexpr int kWrites = 32;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kWrites; i++) {
        w[0] = (xt_u8)i;
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, (xt_u64)i * 64 * 8, (xt_u32)w.size(), w.data()), 0) << i;
    }
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(spent, std::chrono::microseconds((kWrites - 2) * THROTTLE_SLEEP_US)) << "paced to one write a tick";
    for (int i = 0; i < kWrites; i++) {
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, (xt_u64)i * 64 * 8, (xt_u32)r.size(), r.data()), 0) << i;
        w[0] = (xt_u8)i;
        EXPECT_EQ(r, w) << i;
    }
    EXPECT_LE(qlm_atomic64_read(&hd()->mq.credit), 90000);

    __atomic_store_n(&d()->gc, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
    qlmv_blk_ftl_stop(hd());
    EXPECT_EQ(hd()->blk_ftl, nullptr);
    close_in_order();
}

// With garbage collection running the throttle counts free superblocks as
// GC does, from the device layer: the super-block table's free count does
// not follow the blocks the host's stream opens.
TEST_F(ThrottleHostIo, FreeSuperblocksAreCountedAsGcCountsThem)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    d()->gc_on = 1;
    ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    ASSERT_NE(d()->gc, nullptr);
    std::vector<xt_u8> w(64 * 4096, 0x5A);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 0, (xt_u32)w.size(), w.data()), 0);
    const xt_u32 table_free = (xt_u32)qlm_atomic_read(&d()->gpmem_id->ps.total_free_mem_id);
    const xt_u32 gc_free = gc_free_count(d());
    ASSERT_LT(gc_free, table_free) << "the host's open block is not free";
    EXPECT_EQ(throttle_free_blocks(d()), gc_free);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

// Random overwrites of six times the capacity of a full drive (more if GC
// has not freed a victim by then) with garbage collection and the throttle
// on, in periods of six ticks; the host's
// superblocks move on every 2 MiB (so that this card's 248-MiB superblocks
// fill and recycle in a test's time). No write is refused and none waits for
// its credit to the driver's limit; GC keeps free superblocks above the
// floor. (The block FTL runs with the card's superblocks as the device layer
// has them: in fast-cycle mode it takes only the 55 of a fast-cycle drive,
// and a write placed in a later superblock of this card would fail.)
TEST_F(ThrottleHostIo, FullDriveOverwritesArePacedWithoutStall)
{
    constexpr xt_u64 kExport = 8192, kRun = 16, kSwitchUnits = 512;
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    d()->gc_on = 1;
    ASSERT_EQ(qlmv_blk_io_start(hd(), kExport), NO_ERROR);
    ASSERT_NE(d()->gc, nullptr);
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    std::atomic<xt_u32> min_free{gc_free_count(d())};
    std::atomic<bool> running{true};
    std::thread watch([&] {
        while (running) {
            min_free = std::min(min_free.load(), gc_free_count(d()));
            gc_rig_switch_blocks(b2n, kSwitchUnits);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::mt19937_64 g(49);
    std::vector<xt_u8> w(kRun * 4096);
    int rc = 0;
    xt_u64 done = 0;
    auto write = [&](xt_u64 lba, xt_u32 n) {
        // The host's superblocks move on by the data written, not only by
        // the watcher's clock: a loaded machine that runs the watcher late
        // would otherwise fill fewer, larger blocks, and GC might never be
        // needed.
        gc_rig_switch_blocks(b2n, kSwitchUnits);
        for (xt_u32 i = 0; i < n * 4096; i += 8) {
            const xt_u64 v = g();
            memcpy(&w[i], &v, 8);
        }
        return qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, n * 4096, w.data());
    };
    for (xt_u64 l = 0; l < kExport && !rc; l += kRun) rc = write(l, kRun);
    (void)qlm_os_console_take();
    // Six times the capacity, and on until GC has freed a victim (a loaded
    // machine moves the blocks on later, so they fill fuller and fewer).
    auto gc_freed = [&] { return qlm_atomic_read(&static_cast<gc_t *>(d()->gc)->dealloc_cnt) > 0; };
    for (; (done < 6 * kExport || !gc_freed()) && done < 24 * kExport && !rc; done += kRun)
        rc = write(g() % (kExport / kRun) * kRun, kRun);
    running = false;
    watch.join();
    ASSERT_EQ(rc, 0) << "after " << done << " LBAs\n" << console_tail();
    EXPECT_EQ(qlm_atomic_read(&hd()->credit_waits_cut), 0) << "a write waited for its credit to the limit";
    EXPECT_GT(min_free.load(), 3u) << "free superblocks went down to the floor";
    // GC ran: it freed victims. (The free count sampled every millisecond
    // may miss its dip below the stop trigger: GC gives the superblock back
    // within the same millisecond once the card keeps up with it.)
    EXPECT_TRUE(gc_freed()) << "garbage collection had to run (" << done << " LBAs written)";
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

}  // namespace
