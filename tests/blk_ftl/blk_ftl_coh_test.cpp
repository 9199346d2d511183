// Host I/O through the driver's bio entry on a simulated drive running the
// block FTL: every bio is admitted through the coherency table, read or
// written through the map and the device layer, and completed once. Data
// read back matches a shadow copy for aligned and unaligned (read-modify-
// write) requests, discards read back as zeros, overlapping writers never
// tear a 4 KiB block, and an assert under load fails every outstanding bio
// and leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "blk_ftl_coh.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "pf_services.h"
#include "platform/driver_open.h"
#include "qlm_assert.h"
#include "simdrive/sim_card.h"
#include "teardown.h"

namespace {

constexpr int kIdx = 13;
constexpr const char *kNode = "/dev/qlmv13";
constexpr xt_u64 kLbas = 20480;   // 80 MiB exported: a whole-device discard takes two admissions
constexpr xt_u64 kSectors = kLbas * 8;

class HostIo : public ::testing::Test {
protected:
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    std::vector<xt_u8> shadow = std::vector<xt_u8>(kSectors * 512, 0);
    std::mt19937_64 rng{12345};

    void SetUp() override
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        ASSERT_EQ(qlmv_host_init(hd.get(), kIdx, nullptr), NO_ERROR);
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
        ASSERT_EQ(open_as_driver(kNode, kIdx, hd.get(), false), NO_ERROR);
        ASSERT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
        ASSERT_EQ(qlmv_blk_ftl_start(hd.get(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd.get(), kLbas), NO_ERROR);
        (void)qlm_os_console_take();
    }
    void TearDown() override
    {
        qlmv_blk_ftl_stop(hd.get());
        // The host writes left the stream's write units open, and the
        // orderly close cannot pad them yet: the drive is closed frozen (its
        // map is not kept anyway).
        if (rvn_get_ctrl(kIdx)) {
            freeze_rvn(kIdx);
            rvnv_destroy_table(kIdx);
        }
        qlm_os_console_capture(false);
        qlmv_host_fini(hd.get());
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
    }

    void fill(xt_u8 *p, size_t n, xt_u64 seed)
    {
        std::mt19937_64 g(seed);
        for (size_t i = 0; i < n; i += 8) {
            const xt_u64 v = (i / 8) % 4 == 0 ? g() : seed + i;  // half compressible
            memcpy(p + i, &v, std::min<size_t>(8, n - i));
        }
    }
    int write(xt_u64 sector, xt_u32 bytes, xt_u64 seed)
    {
        std::vector<xt_u8> b(bytes);
        fill(b.data(), bytes, seed);
        const int rc = qlmv_blk_rw(hd.get(), QLM_BIO_WRITE, sector, bytes, b.data());
        if (rc == 0) memcpy(&shadow[sector * 512], b.data(), bytes);
        return rc;
    }
    int trim(xt_u64 sector, xt_u32 bytes)
    {
        const int rc = qlmv_blk_rw(hd.get(), QLM_BIO_DISCARD, sector, bytes, nullptr);
        // Only whole LBAs are unmapped (and read back as zeros).
        const xt_u64 a = (sector + 7) / 8, b = (sector + bytes / 512) / 8;
        if (rc == 0 && b > a) memset(&shadow[a * 4096], 0, (b - a) * 4096);
        return rc;
    }
    // Reads and compares with the shadow; answers the first differing byte
    // offset or -1.
    long check(xt_u64 sector, xt_u32 bytes)
    {
        std::vector<xt_u8> b(bytes, 0xA5);
        EXPECT_EQ(qlmv_blk_rw(hd.get(), QLM_BIO_READ, sector, bytes, b.data()), 0);
        for (xt_u32 i = 0; i < bytes; i++)
            if (b[i] != shadow[sector * 512 + i]) return i;
        return -1;
    }
    qlmv_blk_io_stats stats()
    {
        qlmv_blk_io_stats s;
        qlmv_blk_io_get_stats(hd.get(), &s);
        return s;
    }
};

// Aligned writes of 1 to 300 LBAs (across 4 MiB boundaries too), rewrites
// and reads of data never written (zeros) all read back as the shadow.
TEST_F(HostIo, AlignedWritesReadBack)
{
    const xt_u32 sizes[] = {1, 2, 7, 64, 65, 300};
    for (int round = 0; round < 3; round++)
        for (xt_u32 n : sizes) {
            const xt_u64 lba = rng() % (kLbas - n);
            ASSERT_EQ(write(lba * 8, n * 4096, rng()), 0);
        }
    ASSERT_EQ(write(1024 * 8 - 16, 8 * 4096, 7), 0);   // crosses a 4 MiB boundary
    for (xt_u64 s = 0; s < kSectors; s += 2048 * 8) EXPECT_EQ(check(s, 2048 * 4096), -1) << "sector " << s;
    EXPECT_EQ(check(1024 * 8 - 24, 16 * 4096), -1);   // a read across the boundary
    EXPECT_EQ(stats().failed, 0u);
    EXPECT_EQ(stats().live, 0u);
}

// Sector-aligned but not LBA-aligned writes go through read-modify-write:
// the bytes of the edge LBAs outside the write keep their old data, also
// where the edge was never written.
TEST_F(HostIo, UnalignedWritesKeepTheirEdges)
{
    ASSERT_EQ(write(0, 64 * 4096, 1), 0);
    struct {
        xt_u64 sector;
        xt_u32 sectors;
    } cases[] = {{1, 1}, {3, 8}, {8, 3}, {13, 20}, {70, 1000}, {8 * 100 + 5, 3}, {8 * 63 + 4, 16}};
    for (auto &c : cases) ASSERT_EQ(write(c.sector, c.sectors * 512, c.sector * 31 + 7), 0) << c.sector;
    EXPECT_GE(stats().rmw, 6u);
    EXPECT_EQ(check(0, 128 * 4096), -1);
    EXPECT_EQ(check(5, 9 * 512), -1);   // unaligned read
    EXPECT_EQ(stats().failed, 0u);
}

// Discards unmap whole LBAs only; one larger than 16,384 LBAs is admitted
// in its first 16,384 LBAs and the rest is resubmitted.
TEST_F(HostIo, DiscardsReadBackAsZeros)
{
    ASSERT_EQ(write(0, 512 * 4096, 3), 0);
    ASSERT_EQ(write((kLbas - 64) * 8, 64 * 4096, 4), 0);
    ASSERT_EQ(trim(8 * 10, 8 * 4096), 0);
    ASSERT_EQ(trim(8 * 30 + 3, 40 * 512), 0);   // partial edges stay
    EXPECT_EQ(check(0, 512 * 4096), -1);
    EXPECT_EQ(stats().trim_resubmits, 0u);
    ASSERT_EQ(trim(0, (xt_u32)(kLbas * 4096)), 0);
    EXPECT_EQ(stats().trim_resubmits, 1u);
    EXPECT_EQ(check(0, 512 * 4096), -1);
    EXPECT_EQ(check((kLbas - 64) * 8, 64 * 4096), -1);   // the resubmitted part reached the end
    ASSERT_EQ(write(8 * 4, 4096, 9), 0);   // writes after a discard land
    EXPECT_EQ(check(0, 16 * 4096), -1);
    EXPECT_EQ(stats().failed, 0u);
}

struct Pending {
    std::mutex m;
    std::condition_variable cv;
    int outstanding = 0;
    int errors = 0;
    static void done(void *ctx, int err)
    {
        auto *p = static_cast<Pending *>(ctx);
        std::lock_guard<std::mutex> g(p->m);
        p->outstanding--;
        if (err) p->errors++;
        p->cv.notify_all();
    }
    bool wait(int secs = 60)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(secs), [&] { return outstanding == 0; });
    }
};

// Writers racing on the same LBAs: each 4 KiB block reads back whole from one
// of the writes (admission orders them), and reads in between never fail.
TEST_F(HostIo, OverlappingWritersNeverTearABlock)
{
    constexpr int kWriters = 4, kOps = 40;
    std::vector<std::vector<xt_u8>> bufs(kWriters * kOps);
    Pending p;
    p.outstanding = kWriters * kOps;
    std::vector<std::thread> th;
    for (int w = 0; w < kWriters; w++)
        th.emplace_back([&, w] {
            std::mt19937 g(w);
            for (int i = 0; i < kOps; i++) {
                auto &b = bufs[w * kOps + i];
                const xt_u32 n = 1 + g() % 16;
                b.assign(n * 4096, 0);
                for (xt_u32 k = 0; k < n; k++) memset(&b[k * 4096], w * kOps + i + 1, 4096);
                qlmv_blk_submit(hd.get(), QLM_BIO_WRITE, (g() % 48) * 8, n * 4096, b.data(), Pending::done, &p);
            }
        });
    for (auto &t : th) t.join();
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.errors, 0);
    std::vector<xt_u8> out(64 * 4096);
    ASSERT_EQ(qlmv_blk_rw(hd.get(), QLM_BIO_READ, 0, (xt_u32)out.size(), out.data()), 0);
    for (int k = 0; k < 64; k++) {
        const xt_u8 *blk = &out[k * 4096];
        EXPECT_EQ(memcmp(blk, blk + 1, 4095), 0) << "torn block " << k;
    }
}

// An assert while bios are in flight freezes the drive: every bio completes
// exactly once (those the freeze caught with an error), new bios fail at
// once, and the stop leaves no request record behind.
TEST_F(HostIo, AssertUnderLoadFailsOutstandingBiosAndLeaksNothing)
{
    constexpr int kBios = 200;
    std::vector<std::vector<xt_u8>> bufs(kBios);
    Pending p;
    p.outstanding = kBios;
    std::thread load([&] {
        for (int i = 0; i < kBios; i++) {
            bufs[i].assign(4096 * (1 + i % 8), (xt_u8)i);
            const xt_u16 op = i % 3 == 0 ? QLM_BIO_READ : QLM_BIO_WRITE;
            qlmv_blk_submit(hd.get(), op, (xt_u64)(i % 50) * 8 + (i % 5 == 0 ? 3 : 0),
                            (xt_u32)bufs[i].size(), bufs[i].data(), Pending::done, &p);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(qlm_blk_assert(hd->blk_ftl, 0), ERROR_ASSERT);
    load.join();
    ASSERT_TRUE(p.wait(120)) << p.outstanding << " bios never completed";
    EXPECT_GT(p.errors, 0);
    std::vector<xt_u8> b(4096);
    EXPECT_EQ(qlmv_blk_rw(hd.get(), QLM_BIO_READ, 0, 4096, b.data()), -EIO);
    EXPECT_TRUE(eventually([&] { return qlm_atomic_read(&hd->blk_ftl->assert_handled) > 0; }));
    qlmv_blk_ftl_stop(hd.get());
    EXPECT_EQ(hd->blk_io, nullptr);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("device freezed"), std::string::npos);
}

// The health modes through the driver's drive state machine, which the open
// registered: once the device layer sends the drive read-only (as a failed
// capacitor does) or read-only after a data loss, writes and discards are
// refused and nothing changes on the drive, while every block still reads
// back; under the read/write lock reads are refused as well.
TEST_F(HostIo, ReadOnlyModesRefuseWritesAndKeepReads)
{
    ASSERT_EQ(write(0, 64 * 4096, 3), 0);
    ASSERT_EQ(write(5000 * 8, 8 * 4096, 4), 0);
    struct Case {
        const char *name;
        void (*enter)(xt_u8);
        qlm_device_state state;
        int read_rc;
    } cases[] = {
        {"read-only", rvn_enter_non_data_loss_readonly_mode, QLM_DEVICE_STATE_READONLY, 0},
        {"read-only by data loss", rvn_enter_readonly_mode, QLM_DEVICE_STATE_READONLY_BY_DATALOSS, 0},
        {"read/write lock", rvn_enter_rwlock_mode, QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS, -EIO},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        k.enter(kIdx);
        EXPECT_EQ(qlm_atomic_read(&hd->mdrv_state), k.state);
        EXPECT_EQ(qlm_atomic_read(&hd->blk_ftl->device_state), k.state);
        const int refused = k.read_rc ? k.read_rc : -EROFS;
        EXPECT_EQ(write(8, 4 * 4096, 99), refused);
        EXPECT_EQ(write(9000 * 8, 4096, 98), refused);
        EXPECT_EQ(trim(0, 64 * 4096), refused);
        if (k.read_rc == 0) {
            EXPECT_EQ(check(0, 64 * 4096), -1);
            EXPECT_EQ(check(5000 * 8, 8 * 4096), -1);
            EXPECT_EQ(check(9000 * 8, 4096), -1);  // never written: zeros
        } else {
            std::vector<xt_u8> b(4096);
            EXPECT_EQ(qlmv_blk_rw(hd.get(), QLM_BIO_READ, 0, 4096, b.data()), k.read_rc);
        }
    }
    // A record is freed just after its bio completed.
    for (int i = 0; i < 1000 && stats().live; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stats().live, 0u);
}

}  // namespace
