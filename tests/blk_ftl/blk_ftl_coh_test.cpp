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
#include <cstddef>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "gc.h"
#include "blk_ftl/blk_ftl_rig.h"
#include "blk_ftl/gc_rig.h"
#include "blk_ftl_bg.h"
#include "blk_ftl_coh.h"
#include "driver/qlmv_blk_io.h"
#include "os/os_control.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "driver/qlmv_test.h"
#include "l2p_fill.h"
#include "mem_id_mgr.h"
#include "mpage_pool.h"
#include "pf_services.h"
#include "platform/driver_open.h"
#include "qlm_assert.h"
#include "simdrive/sim_card.h"
#include "teardown.h"

namespace {

// ---------------------------------------------------------------------------
// Coherency threads' priority and the busy application queues.
// ---------------------------------------------------------------------------

TEST(CohThreads, PriorityDropsOnlyAfterLongHeavyLoadWithGcAsleep)
{
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    const xt_u64 T = QLM_COH_NICE_CHECK_US;
    gc_t gc{};   // both GC threads asleep
    gc.is_rd_thrd_sleeping = 1;
    gc.is_wr_thrd_sleeping = 1;
    xt_u64 last = 0;
    d->num_req_sc = 0x9000;
    EXPECT_EQ(coh_thread_nice(d, -20, &last, 2 * T), -20);  // no GC context
    d->gc = &gc;
    EXPECT_EQ(coh_thread_nice(d, -20, &last, T - 1), -20);  // checked every 300 s only
    EXPECT_EQ(coh_thread_nice(d, -20, &last, T), -10);
    EXPECT_EQ(last, T);
    EXPECT_EQ(coh_thread_nice(d, -10, &last, T + 5), -10);
    d->num_req_sc = 0x8000;
    EXPECT_EQ(coh_thread_nice(d, -10, &last, T + 6), -20);  // back at once
    EXPECT_EQ(coh_thread_nice(d, -20, &last, 2 * T + 6), -20);
    d->num_req_sc = 0x9000;
    EXPECT_EQ(coh_thread_nice(d, -20, &last, 2 * T + 7), -20);
    EXPECT_EQ(coh_thread_nice(d, -20, &last, 3 * T + 6), -10);
    d->gc = nullptr;
}

TEST(CohThreads, BusyApplicationQueuesCountByTheirDepth)
{
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    qlm_ftl_mq_ctx &mq = rig.hd->mq;
    xt_u16 depth = 0;
    EXPECT_EQ(qlm_num_app_thread_detection(d, &depth), 0);  // no queue contexts
    mq.ioq_config.rdq_per_unit = 2;
    mq.ioq_config.wrq_per_stream = 2;
    mq.ioq_config.tot_ioq = 24;
    std::vector<qlm_drvq_ctx> ctx(24);
    std::memset(static_cast<void *>(ctx.data()), 0, ctx.size() * sizeof(qlm_drvq_ctx));
    std::vector<std::vector<xt_u8>> mem;
    auto queue = [&](xt_u32 id) {
        if (!ctx[id].qlm_app_queue) {
            mem.emplace_back(sizeof(qlm_app_queue), 0);
            ctx[id].qlm_app_queue = reinterpret_cast<qlm_app_queue *>(mem.back().data());
        }
        return ctx[id].qlm_app_queue;
    };
    for (xt_u32 id : {15u, 16u, 17u, 18u, 20u, 21u, 22u, 23u}) (void)queue(id);
    mq.drvg_ctx = ctx.data();
    EXPECT_EQ(qlm_num_app_thread_detection(d, &depth), 0);
    qlm_atomic_set(&queue(15)->q_depth, 9);  // not a host queue
    qlm_atomic_set(&queue(23)->q_depth, 9);
    EXPECT_EQ(qlm_num_app_thread_detection(d, &depth), 0);
    qlm_atomic_set(&queue(21)->q_depth, 5);  // stream-0 write queue rdq + 19
    EXPECT_EQ(qlm_num_app_thread_detection(d, &depth), 1);
    EXPECT_EQ(depth, 5u);
    qlm_atomic_set(&queue(17)->q_depth, 3);  // host read queue 16 + 1
    depth = 0;
    EXPECT_EQ(qlm_num_app_thread_detection(d, &depth), 2);
    EXPECT_EQ(depth, 0u);
    mq.drvg_ctx = nullptr;
}

// ---------------------------------------------------------------------------
// Library build numbers.
// ---------------------------------------------------------------------------

// The block FTL's banner is logged; a device layer of another build number
// is warned about, with the block FTL's number first. The numbers this
// release carries agree.
TEST(LibVersions, BannerAndWarningOnDifferentBuildNumbers)
{
    blk_ftl_rig rig;
    qlm_os_console_capture(true, false);
    (void)qlm_os_console_take();
    qlm_report_ka_versions(&rig.d, 3, 4);
    std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("qlm_bd_dev_lib.ka version = 3 [CK-4.18.0]"), std::string::npos) << log;
    EXPECT_NE(log.find("Different qlm_bd_dev_lib.ka (3) and librvn.ka (4) library version detected."),
              std::string::npos);

    qlm_check_ka_versions(&rig.d);
    log = qlm_os_console_take();
    EXPECT_EQ(qlm_bd_dev_lib_ka_version, librvn_ka_version);
    EXPECT_NE(log.find("qlm_bd_dev_lib.ka version = " + std::to_string(qlm_bd_dev_lib_ka_version)), std::string::npos);
    EXPECT_EQ(log.find("library version detected"), std::string::npos);
    qlm_os_console_capture(false);
}

constexpr int kIdx = 13;
constexpr const char *kNode = "/dev/qlmv13";
constexpr xt_u64 kLbas = 20480;   // 80 MiB exported: a whole-device discard takes two admissions
constexpr xt_u64 kSectors = kLbas * 8;

class HostIo : public ::testing::Test {
protected:
    // LBAs per map unit of the drive's map (1: radix).
    virtual xt_u32 map_unit() const { return 1; }
    virtual bool gc() const { return false; }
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
        ASSERT_EQ(qlmv_blk_ftl_start(hd.get(), map_unit()), NO_ERROR);
        // The host path alone: no GC engine whose credit the throttle paces by.
        // The host path alone unless the test wants GC: no GC engine whose
        // credit the throttle paces by.
        hd->blk_ftl->gc_on = gc() ? 1 : 0;
        ASSERT_EQ(qlmv_blk_io_start(hd.get(), kLbas), NO_ERROR);
        (void)qlm_os_console_take();
        // Every thread takes the coherency table's buckets in ascending
        // order (a wide request holds more of them than ThreadSanitizer's
        // deadlock detector can follow, so the platform counts it).
        const blk_ftl_coh_entry *tab = hd->blk_ftl->g_coh_table;
        qlm_os_watch_lock_order(&tab[0].entry_mutex, sizeof(tab[0]), QLM_COH_BUCKETS);
    }
    void TearDown() override
    {
        EXPECT_EQ(qlm_os_lock_order_faults(), 0u) << "coherency buckets taken out of ascending order";
        qlm_os_watch_lock_order(nullptr, 0, 0);
        qlm_os_clear_alloc_failure();
        qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
        qlmv_blk_ftl_stop(hd.get());
        // A drive the test left running closes in order after its host
        // writes: the streams' open groups are padded and the final
        // checkpoint is written (the map itself is not kept).
        if (rvn_controller *c = rvn_get_ctrl(kIdx)) {
            const bool frozen = qlm_atomic_read(&c->flag_dev_freeze) != 0;
            (void)qlm_os_console_take();
            if (!rvn_sys_band_tail_pba(kIdx)) gsd_sys_band_tail_pba(kIdx, 2ull << c->cf.sw_off_blk);
            rvnv_destroy_table(kIdx);
            if (!frozen) {
                EXPECT_NE(qlm_os_console_take().find("Finish system shutdown!"), std::string::npos)
                    << "the close was not orderly";
            }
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

// The map counts, per super block in the super-block table, the LBAs whose
// copy there was replaced (by a rewrite or a discard) and the bytes released.
TEST_F(HostIo, RewritesAndDiscardsCountInTheSuperBlockTable)
{
    qlm_mul_drv *d = hd->blk_ftl;
    auto total = [&](size_t member, size_t size) {
        xt_u64 n = 0;
        for (xt_u32 id = 0; id < mim_mem_id_count(d); id++) n += mim_percpu_sum(d, id, member, size);
        return n;
    };
    auto invalid = [&] { return total(offsetof(mim_percpu_param, invalid_lba_per), 4); };
    auto released = [&] { return total(offsetof(mim_percpu_param, r_space_per), 8); };
    ASSERT_EQ(write(800 * 8, 64 * 4096, 1), 0);
    EXPECT_EQ(invalid(), 0u) << "first copies replace nothing";
    EXPECT_EQ(released(), 0u);
    ASSERT_EQ(write(800 * 8, 64 * 4096, 2), 0);
    EXPECT_EQ(invalid(), 64u);
    const xt_u64 after_rewrite = released();
    EXPECT_GE(after_rewrite, 64u * 16) << "every replaced chunk releases its length";
    ASSERT_EQ(trim(800 * 8, 32 * 4096), 0);
    EXPECT_EQ(invalid(), 96u);
    EXPECT_GT(released(), after_rewrite);
    EXPECT_EQ(check(800 * 8, 64 * 4096), -1);
}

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
    // The caller hears its completion before the record is let go.
    EXPECT_TRUE(eventually([&] { return stats().live == 0; }));
}

// The card finishes a read while it is submitted: the read completes on the
// submitting thread before the submission returns (polled, as a polling
// driver completes it), and so does a write that finds room in the card's
// buffer; the data reads back all the same.
TEST_F(HostIo, CommandsTheCardFinishesAtOnceCompleteOnTheSubmitter)
{
    struct Seen {
        std::thread::id by;
        int err = 1;
        std::atomic<bool> done{false};
    };
    auto on_done = [](void *ctx, int err) {
        auto *s = static_cast<Seen *>(ctx);
        s->by = std::this_thread::get_id();
        s->err = err;
        s->done = true;
    };
    const int kCount = 32;
    int writes_inline = 0;
    std::vector<xt_u8> b(4096);
    for (int i = 0; i < kCount; i++) {
        fill(b.data(), b.size(), 100 + i);
        memcpy(&shadow[(size_t)(64 + i) * 4096], b.data(), b.size());
        Seen w;
        qlmv_blk_submit(hd.get(), QLM_BIO_WRITE, (64 + i) * 8, 4096, b.data(), on_done, &w);
        if (w.done.load() && w.by == std::this_thread::get_id()) writes_inline++;
        else ASSERT_TRUE(eventually([&] { return w.done.load(); }));
        EXPECT_EQ(w.err, 0);
    }
    EXPECT_GE(writes_inline, kCount / 2) << "most writes find room in the buffer";
    for (int i = 0; i < kCount; i++) {
        Seen r;
        std::vector<xt_u8> got(4096, 0xA5);
        qlmv_blk_submit(hd.get(), QLM_BIO_READ, (64 + i) * 8, 4096, got.data(), on_done, &r);
        ASSERT_TRUE(r.done) << "read " << i << " did not complete within its submission";
        EXPECT_EQ(r.by, std::this_thread::get_id());
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(memcmp(got.data(), &shadow[(size_t)(64 + i) * 4096], 4096), 0) << "read " << i;
    }
    EXPECT_TRUE(eventually([&] { return stats().live == 0; }));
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

// A sequential read stream has the LBAs ahead of it read into the prefetch
// ring and is then served from there; every read matches what was written,
// also once the ring has gone round and put its first fetches back.
TEST_F(HostIo, SequentialReadStreamReadsAheadAndReadsRight)
{
    ASSERT_EQ(write(0, 1024 * 4096, 21), 0);
    ASSERT_EQ(write(1024 * 8, 1024 * 4096, 22), 0);
    for (xt_u64 lba = 0; lba < 2048; lba += 4) ASSERT_EQ(check(lba * 8, 4 * 4096), -1) << lba;
    const qlmv_blk_io_stats st = stats();
    EXPECT_GT(st.prefetched, 1024u);
    EXPECT_GT(st.hot_reads, 1024u);
    EXPECT_GT(st.put_back, 0u);
    EXPECT_EQ(st.failed, 0u);
    // Reads at random places after the stream see the same data.
    for (int i = 0; i < 40; i++) {
        const xt_u64 lba = rng() % 2040;
        EXPECT_EQ(check(lba * 8 + rng() % 8, 3 * 4096), -1) << lba;
    }
}

// Writes, unaligned writes and trims into the window a stream has read ahead
// replace what was fetched: the stream reads the new data, and neither the
// ring's put-back nor a later read brings the fetched (old) data back.
TEST_F(HostIo, ChangesInsideAFetchedWindowReadBackNew)
{
    ASSERT_EQ(write(0, 2048 * 4096, 31), 0);
    for (xt_u64 lba = 0; lba < 16; lba++) ASSERT_EQ(check(lba * 8, 4096), -1) << lba;
    ASSERT_GT(stats().prefetched, 0u);
    ASSERT_EQ(write(20 * 8, 4 * 4096, 32), 0);
    ASSERT_EQ(trim(30 * 8, 2 * 4096), 0);
    ASSERT_EQ(write(40 * 8 + 3, 9 * 512, 33), 0);  // read-modify-write of two fetched LBAs
    for (xt_u64 lba = 16; lba < 200; lba += 2) ASSERT_EQ(check(lba * 8, 2 * 4096), -1) << lba;
    // Another stream takes the ring round: the first fetches are put back.
    for (xt_u64 lba = 400; lba < 2048; lba += 8) ASSERT_EQ(check(lba * 8, 8 * 4096), -1) << lba;
    EXPECT_GT(stats().put_back, 0u);
    for (xt_u64 lba : {20, 21, 22, 23, 30, 31, 40, 41}) EXPECT_EQ(check(lba * 8, 4096), -1) << lba;
    EXPECT_EQ(check(0, 256 * 4096), -1);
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

// Eight writers of single blocks, more writes in all than the stream's write
// queue has command slots: every write gives its slot back once placed (the
// placed completion is deferred to the relay), so none is refused for a full
// queue, and the blocks read back.
TEST_F(HostIo, ManyParallelWritersNeverRunOutOfCommandSlots)
{
    constexpr int kWriters = 8, kOps = 170;  // 1,360 writes, 1,280 slots
    std::vector<std::thread> th;
    std::atomic<int> errors{0};
    for (int w = 0; w < kWriters; w++)
        th.emplace_back([&, w] {
            std::vector<xt_u8> b(4096);
            for (int i = 0; i < kOps; i++) {
                const xt_u64 lba = (xt_u64)w * kOps + i;
                memset(b.data(), (int)(lba % 251) + 1, b.size());
                if (qlmv_blk_rw(hd.get(), QLM_BIO_WRITE, lba * 8, 4096, b.data())) errors++;
            }
        });
    for (auto &t : th) t.join();
    EXPECT_EQ(errors.load(), 0);
    std::vector<xt_u8> out(4096);
    for (xt_u64 lba = 0; lba < (xt_u64)kWriters * kOps; lba += 97) {
        ASSERT_EQ(qlmv_blk_rw(hd.get(), QLM_BIO_READ, lba * 8, 4096, out.data()), 0);
        EXPECT_EQ(out[0], (xt_u8)(lba % 251 + 1)) << lba;
        EXPECT_EQ(out[4095], (xt_u8)(lba % 251 + 1)) << lba;
    }
}

// The background check keeps the completion interrupt on: a drive whose
// interrupt was off gets it back (and entries no longer wait for polling);
// a queue with entries waiting while it is off needs polling; the statistics
// reset leaves the manager enabled.
TEST_F(HostIo, BackgroundCheckKeepsTheCompletionInterruptOn)
{
    qlm_mul_drv *d = hd->blk_ftl;
    qlm_background_mgr_t *m = d->background_mgr;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(background_get_cpu_context(m, m->online_cpu_num), nullptr);
    EXPECT_EQ(is_cq_polling_required(d, 0, nullptr), 0u);
    qlm_cq_polling_context_t *c = background_get_cpu_context(m, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(is_cq_polling_required(d, c->cpu_id, c), 0u);  // nothing pending

    ASSERT_EQ(qlmv_set_dce_irq(d->dev_handle, 0), 0);
    __atomic_fetch_and(&m->control_flag, ~(xt_u32)QLM_BG_DCE_IRQ, __ATOMIC_SEQ_CST);
    EXPECT_EQ(backgrond_set_dce_process(d), 1u);
    EXPECT_TRUE(__atomic_load_n(&m->control_flag, __ATOMIC_SEQ_CST) & QLM_BG_DCE_IRQ);
    ASSERT_EQ(write(0, 8 * 4096, 41), 0);
    EXPECT_EQ(check(0, 8 * 4096), -1);

    background_disable(d);
    background_statistics_reset(d);
    EXPECT_TRUE(__atomic_load_n(&m->control_flag, __ATOMIC_SEQ_CST) & QLM_BG_ENABLE);
}

// The busy-queue probe on a running drive: the driver keeps each queue's
// depth at its commands in flight. With the completion interrupt off (and
// the background check, which would switch it back on, disabled) host reads
// stay in flight on the host read queue, host writes on the stream-0 write
// queue: one busy queue answers its depth, two answer 2; once the
// completions are handed out no queue is busy.
TEST_F(HostIo, BusyQueueProbeSeesCommandsInFlight)
{
    qlm_mul_drv *d = hd->blk_ftl;
    ASSERT_EQ(write(0, 64 * 4096, 61), 0);
    xt_u16 depth = 0;
    EXPECT_EQ(qlm_num_app_thread_detection(d, &depth), 0);
    background_disable(d);
    ASSERT_EQ(qlmv_set_dce_irq(d->dev_handle, 0), 0);
    // The host read queue is the submitting CPU's: stay on one CPU so all
    // the reads go to one queue.
    cpu_set_t was, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(was), &was), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    constexpr int kReads = 5;
    std::vector<std::vector<xt_u8>> bufs(kReads + 1, std::vector<xt_u8>(4096));
    Pending p;
    p.outstanding = kReads;
    for (int i = 0; i < kReads; i++)
        qlmv_blk_submit(hd.get(), QLM_BIO_READ, (xt_u64)i * 8 * 8, 4096, bufs[i].data(), Pending::done, &p);
    // On a slow machine the scheduler's padding of the idle stream 0 may be
    // in flight on the write queue too (its completion waits for the
    // interrupt as well): then two queues are busy and no depth is written.
    EXPECT_TRUE(eventually([&] {
        const xt_u8 busy = qlm_num_app_thread_detection(d, &depth);
        return (busy == 1 && depth == kReads) || busy == 2;
    })) << "busy " << (int)qlm_num_app_thread_detection(d, &depth) << " depth " << depth;
    {
        std::lock_guard<std::mutex> g(p.m);
        EXPECT_EQ(p.outstanding, kReads) << "no read completed with the interrupt off";
    }
    p.outstanding++;
    memset(bufs[kReads].data(), 0x3C, 4096);
    qlmv_blk_submit(hd.get(), QLM_BIO_WRITE, 200 * 8, 4096, bufs[kReads].data(), Pending::done, &p);
    depth = 0;
    EXPECT_TRUE(eventually([&] { return qlm_num_app_thread_detection(d, &depth) == 2; }));
    EXPECT_EQ(depth, 0u) << "the depth is written for a single busy queue only";
    ASSERT_EQ(sched_setaffinity(0, sizeof(was), &was), 0);

    ASSERT_EQ(qlmv_set_dce_irq(d->dev_handle, 1), 0);
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.errors, 0);
    EXPECT_TRUE(eventually([&] { return qlm_num_app_thread_detection(d, &depth) == 0; }));
    (void)background_enable(d);
    EXPECT_EQ(check(0, 64 * 4096), -1);
}

// With memory accounting on, the page arrays and bounce-buffer lists of the
// requests are counted while they live and back to none after them.
TEST_F(HostIo, MemoryAccountingOfRequestArraysBalances)
{
    qlm_mul_drv *d = hd->blk_ftl;
    d->mem_table = 1;
    ASSERT_EQ(write(8 * 3 + 1, 20 * 512, 51), 0);    // unaligned: bounce buffers
    ASSERT_EQ(write(8 * 64, 300 * 4096, 52), 0);     // a page array of its own or the reserved area
    EXPECT_EQ(check(0, 400 * 4096), -1);
    EXPECT_EQ(qlm_atomic64_read(&d->io_mem_table[QLM_MEM_BIO_PAGES]), 0);
    EXPECT_EQ(qlm_atomic64_read(&d->io_mem_table[QLM_MEM_BIO_BUF_LIST]), 0);
    d->mem_table = 0;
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
    // The assert comes once half the bios are submitted, and the rest only
    // after it: on a fast or a loaded machine alike some are in flight or
    // refused by the freeze.
    std::atomic<int> phase{0};
    std::thread load([&] {
        for (int i = 0; i < kBios; i++) {
            if (i == kBios / 2) {
                phase = 1;
                while (phase.load() != 2) std::this_thread::yield();
            }
            bufs[i].assign(4096 * (1 + i % 8), (xt_u8)i);
            const xt_u16 op = i % 3 == 0 ? QLM_BIO_READ : QLM_BIO_WRITE;
            qlmv_blk_submit(hd.get(), op, (xt_u64)(i % 50) * 8 + (i % 5 == 0 ? 3 : 0),
                            (xt_u32)bufs[i].size(), bufs[i].data(), Pending::done, &p);
        }
    });
    while (phase.load() != 1) std::this_thread::yield();
    EXPECT_EQ(qlm_blk_assert(hd->blk_ftl, 0), ERROR_ASSERT);
    phase = 2;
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

// ---------------------------------------------------------------------------
// Requests that cannot be carried out fail alone; the drive goes on.
// ---------------------------------------------------------------------------

// Admission adds the sectors of every host read and write to the drive's
// per-CPU host counters (the SMART data units); discards are not counted.
// The device layer folds the same counters into its host totals.
TEST_F(HostIo, HostSectorsCountInThePerCpuLog)
{
    qlm_mul_drv *d = hd->blk_ftl;
    auto units = [&](size_t member) { return mim_blk_log_sum(d, member); };
    const size_t rd = offsetof(qlm_percpu_blk_log, data_units_rd), wr = offsetof(qlm_percpu_blk_log, data_units_wr);
    EXPECT_EQ(units(rd), 0u);
    EXPECT_EQ(units(wr), 0u);
    ASSERT_EQ(write(8 * 30 + 3, 9 * 512, 1), 0);
    ASSERT_EQ(write(8 * 64, 16 * 4096, 2), 0);
    ASSERT_EQ(trim(8 * 200, 8 * 4096), 0);
    EXPECT_EQ(check(8 * 64 + 5, 3 * 512), -1);
    EXPECT_EQ(units(wr), 9u + 128);
    EXPECT_EQ(units(rd), 3u);
    rvn_set_blk_smart_log(kIdx, &d->gpmem_id->ps.io_smart_log, &d->gpmem_id->non_psafe.qlmblk_log);
    const blk_host_rw_log &l = rvn_get_ctrl(kIdx)->blk_ctrl->blk_host_io_log;
    EXPECT_EQ(l.data_units_wr, 9u + 128);
    EXPECT_EQ(l.data_units_rd, 3u);
    EXPECT_EQ(l.host_write_cmds, units(offsetof(qlm_percpu_blk_log, host_write_cmds)));
}

// A request whose page array or bounce buffers cannot be had is refused at
// admission with an error, leaves nothing behind (memory accounting back at
// none) and the same write goes through afterwards.
TEST_F(HostIo, ARequestWithoutPageArraysFailsAndTheDriveGoesOn)
{
    qlm_mul_drv *d = hd->blk_ftl;
    d->mem_table = 1;
    ASSERT_EQ(write(8 * 300, 120 * 4096, 1), 0);
    const xt_u64 sector = 8 * 300 + 1;
    const xt_u32 bytes = 100 * 4096;   // 101 LBAs, unaligned
    std::vector<xt_u8> back(bytes);
    for (xt_u32 skip : {0u, 1u, 2u + 50}) {
        SCOPED_TRACE(skip);
        // The page array, the bounce-buffer list, one bounce buffer.
        qlm_os_inject_alloc_failure(skip, 1, true);
        EXPECT_EQ(write(sector, bytes, 7), -EIO);
        qlm_os_inject_alloc_failure(skip, 1, true);
        EXPECT_EQ(qlmv_blk_rw(hd.get(), QLM_BIO_READ, sector, bytes, back.data()), -EIO);
        qlm_os_clear_alloc_failure();
        EXPECT_TRUE(eventually([&] { return stats().live == 0; }));
        EXPECT_EQ(qlm_atomic64_read(&d->io_mem_table[QLM_MEM_BIO_PAGES]), 0);
        EXPECT_EQ(qlm_atomic64_read(&d->io_mem_table[QLM_MEM_BIO_BUF_LIST]), 0);
    }
    EXPECT_EQ(check(8 * 300, 120 * 4096), -1) << "a refused write changes nothing";
    ASSERT_EQ(write(sector, bytes, 8), 0);
    EXPECT_EQ(check(8 * 300, 120 * 4096), -1);
    d->mem_table = 0;
}

// A read-modify-write whose edge page cannot be had fails with an error and
// lets go of its LBAs: a later write of them goes through.
TEST_F(HostIo, ReadModifyWriteWithoutAnEdgePageFailsAndReleasesItsLbas)
{
    qlm_mul_drv *d = hd->blk_ftl;
    ASSERT_EQ(write(8 * 20, 2 * 4096, 1), 0);
    // The request runs in the caller, so that its allocations can be made
    // to fail on this thread: its page array, the bounce-buffer list and
    // the two bounce buffers come first, then the head edge's page.
    d->cpu_mode = 1;
    (void)qlm_os_console_take();
    qlm_os_inject_alloc_failure(4, 1, true);
    EXPECT_EQ(write(8 * 20 + 3, 9 * 512, 2), -EIO);
    qlm_os_clear_alloc_failure();
    EXPECT_NE(qlm_os_console_take().find("edge read of lba 14 not issued (0 sent), write fails"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return stats().live == 0; }));
    ASSERT_EQ(write(8 * 20 + 3, 9 * 512, 3), 0);
    d->cpu_mode = 0;
    ASSERT_EQ(write(8 * 21 + 1, 4 * 512, 4), 0);   // through a coherency thread
    EXPECT_EQ(check(8 * 20, 2 * 4096), -1);
}

// Refuses the host read commands from the (from + 1)-th on while armed.
struct ReadRefuser {
    std::atomic<bool> armed{false};
    std::atomic<int> seen{0}, refused{0};
    int from = 1;
    static void submit(void *ctx, qlmv_drive *, xt_u16 qid, xt_u16, const rvn_nvme_rw_command *cmd,
                       qlmv_submit_answer *a)
    {
        auto *r = static_cast<ReadRefuser *>(ctx);
        if (!r->armed || cmd->opcode != qlm_cmd_read || qid < QLM_HWQ_HOST_READ_BASE) return;
        if (r->seen.fetch_add(1) < r->from) return;
        r->refused++;
        a->action = QLMV_SUBMIT_REFUSE;
        a->rc = -EAGAIN;
    }
};

// A read-modify-write whose head edge read was sent and whose tail read
// finds the read queue still full after its retries: the head read's
// completion goes on (the completions of the drive are not held up), the
// write fails with an error and changes nothing, and the coherency thread
// keeps serving: the next unaligned write goes through it.
TEST_F(HostIo, ReadModifyWriteWhoseTailReadFindsTheQueueFullFailsAndTheThreadServesOn)
{
    qlm_mul_drv *d = hd->blk_ftl;
    ASSERT_EQ(write(8 * 40, 4 * 4096, 1), 0);
    ReadRefuser ref;
    const qlmv_test_hooks hooks{&ref, ReadRefuser::submit, nullptr};
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    ref.armed = true;
    std::vector<xt_u8> b(9 * 512, 0xEE);
    Pending p;
    p.outstanding = 1;
    qlmv_blk_submit(hd.get(), QLM_BIO_WRITE, 8 * 40 + 3, (xt_u32)b.size(), b.data(), Pending::done, &p);
    // The drive's own commands complete meanwhile, so the tail read's wait
    // runs to its cap, not to the idle limit: the clock is moved past it
    // once the tail read has been refused.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         ref.refused.load() < 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(ref.refused.load(), 1) << "the tail read was never refused";
    qlm_os_clock_skip_us(61000000);
    ASSERT_TRUE(p.wait(120)) << "the write never completed";
    EXPECT_EQ(p.errors, 1);
    ref.armed = false;
    EXPECT_EQ(ref.seen.load() - ref.refused.load(), 1) << "the head read went to the card";
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
    qlm_blk_ftl_thread *t = d->priv_thrds->blk_ftl_coh_thread[0];
    EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_RUNNING);
    Pending q;
    q.outstanding = 1;
    std::vector<xt_u8> c(5 * 512, 0x3C);
    qlmv_blk_submit(hd.get(), QLM_BIO_WRITE, 8 * 42 + 2, (xt_u32)c.size(), c.data(), Pending::done, &q);
    ASSERT_TRUE(q.wait(60)) << "the coherency thread no longer serves";
    EXPECT_EQ(q.errors, 0);
    memcpy(&shadow[(8 * 42 + 2) * 512], c.data(), c.size());
    EXPECT_EQ(check(8 * 40, 4 * 4096), -1) << "the failed write changed nothing";
    EXPECT_FALSE(qlm_drive_frozen(d));
}

// ---------------------------------------------------------------------------
// Time-outs and the scheduler's statistics.
// ---------------------------------------------------------------------------

// An internal rewrite skipped at admission (its second LBA moved) took the
// bucket time of its first LBA for a moment: it gives it back, so that the
// time-out scan neither reports it nor misses the next request there.
TEST_F(HostIo, ASkippedRewriteLeavesNoReceiveTimeInItsBucket)
{
    qlm_mul_drv *d = hd->blk_ftl;
    ASSERT_EQ(write(8 * 100, 2 * 4096, 1), 0);
    ASSERT_EQ(d->coh_time[100], 0u);
    mentry e;
    e.data = single_lba_read(d, 100, nullptr, nullptr, 0);
    xt_u64 pbas[2] = {e.pba, e.pba ^ 0x40};
    blk_ftl_coh_bio v;
    memset(static_cast<void *>(&v), 0, sizeof v);
    v.err_handle_size = 2;
    v.err_handle_pba = pbas;
    v.rcv_time = 77;
    internal_coh_bio_init(d, &v, nullptr, 1, 100);
    EXPECT_EQ(blk_ftl_coh_lock(d->qlm_bd0, &v, nullptr, nullptr), (qlmError)3);
    qlm_mfree(v.bio_pages);
    EXPECT_EQ(d->coh_time[100], 0u);
    EXPECT_TRUE(qlm_list_empty(&d->g_coh_table[100].list_vertical));
}

// The first request found past its time-out has the device layer's buffer-
// to-NAND timing dumped with it; later ones are only reported.
TEST_F(HostIo, TheFirstTimeOutDumpsTheBufferToNandTimes)
{
    qlm_mul_drv *d = hd->blk_ftl;
    // The scan and its place are the background check's own: the test drives
    // it in the thread's stead.
    (void)qlmv_host_thread_stop(hd.get(), QLM_PRIV_THREAD_SLOT_BLK_FTL_BG);
    // Two buckets that hold an entry received 6 s ago.
    blk_ftl_coh_entry held[2];
    const xt_u32 bucket[2] = {5000, 9000};
    auto hold = [&](int i, bool on) {
        blk_ftl_coh_entry *head = &d->g_coh_table[bucket[i]];
        unsigned long f = 0;
        linux_spin_lock_irqsave(&head->entry_mutex, &f);
        if (on) {
            memset(static_cast<void *>(&held[i]), 0, sizeof held[i]);
            qlm_list_add_tail(&held[i].list_vertical, &head->list_vertical);
            d->coh_time[bucket[i]] = qlm_gettimeus() - 6000000;
        } else {
            qlm_list_del_init(&held[i].list_vertical);
            d->coh_time[bucket[i]] = 0;
        }
        linux_spin_unlock_irqrestore(&head->entry_mutex, f);
    };
    // Each slice is reached within 16 scans.
    std::string log;
    auto scan_until = [&](size_t reports) {
        for (int i = 0; i < 64 && count_of(log, "qlm_check_coh_timeout command timeout") < reports; i++) {
            (void)qlm_check_coh_timeout(d, 1000000);
            log += qlm_os_console_take();
        }
    };
    (void)qlm_os_console_take();
    hold(0, true);
    scan_until(1);
    EXPECT_EQ(count_of(log, "qlm_check_coh_timeout command timeout"), 1u) << log;
    EXPECT_EQ(count_of(log, "b2n_time_stat_end"), 1u);
    hold(1, true);
    scan_until(2);
    hold(0, false);
    hold(1, false);
    EXPECT_EQ(count_of(log, "qlm_check_coh_timeout command timeout"), 2u) << "each receive time is reported once";
    EXPECT_EQ(count_of(log, "b2n_time_stat_end"), 1u) << "the statistics come with the first report only";
}

// The scheduler's print sums the commands the driver sent and the bios
// admitted, then shows the ready lists, the host credit and the requests
// outstanding.
TEST_F(HostIo, SchedulePrintSumsCommandsAndBios)
{
    qlm_mul_drv *d = hd->blk_ftl;
    ASSERT_EQ(write(8 * 64, 100 * 4096, 1), 0);   // two write commands
    EXPECT_EQ(check(8 * 64, 4096), -1);
    EXPECT_EQ(check(8 * 4000, 4096), -1);         // no data there
    rvn_set_debug_level(kIdx, BLK_SCHD, PL_LOG);
    (void)qlm_os_console_take();
    blk_ftl_schedule_print(d);
    const std::string log = qlm_os_console_take();
    unsigned long long rd = 0, wr = 0, tot = 0, rcv = 0, inv = 0;
    const size_t at = log.find("tot sumbit rd ");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_EQ(sscanf(log.c_str() + at, "tot sumbit rd %llu wr %llu tot %llu receive %llu tot invalid read %llu", &rd,
                     &wr, &tot, &rcv, &inv),
              5);
    EXPECT_EQ(rd, 1u);
    EXPECT_EQ(wr, 2u);
    EXPECT_EQ(tot, rd + 2 * wr);
    EXPECT_GE(rcv, 3u);
    EXPECT_EQ(inv, 1u);
    EXPECT_NE(log.find("outstanding req 0 outstanding size 0 dce ost 0"), std::string::npos);
    EXPECT_NE(log.find("blk_ftl_scheduler: qlm_mdrv total read bio 2, total write bio 1"), std::string::npos);
    EXPECT_NE(log.find("blk_ftl_scheduler: coh thread 0, w_list count 0"), std::string::npos);
    EXPECT_NE(log.find("blk_ftl_scheduler: credit 0"), std::string::npos);
    EXPECT_NE(log.find("blk_ftl_scheduler: outstanding req 0"), std::string::npos);
    rvn_set_debug_level(kIdx, BLK_SCHD, PL_ACT);
}

// ---------------------------------------------------------------------------
// A flex map (four LBAs per map unit) with unaligned writes widened to
// whole units.
// ---------------------------------------------------------------------------

// A flex map whose page pool has run out, with GC running: the throttle
// finds the pool empty and has unaligned writes widened to whole units.
class FlexHostIo : public HostIo {
protected:
    std::vector<void *> held;
    xt_u32 map_unit() const override { return 4; }
    bool gc() const override { return true; }
    void SetUp() override
    {
        HostIo::SetUp();
        if (HasFatalFailure()) return;
        qlm_mul_drv *d = hd->blk_ftl;
        ASSERT_NE(d->mpage_pool, nullptr);
        while (get_free_mpage_num(d->mpage_pool)) held.push_back(flex_alloc_mpage(d));
        // The throttle's tick sets the mark whole.
        ASSERT_TRUE(gc_rig_wait([d] { return __atomic_load_n(&d->flex_oos, __ATOMIC_RELAXED) != 0; }))
            << "the throttle did not see the flex pool run out";
    }
    void TearDown() override
    {
        for (void *p : held) (void)flex_release_mpage(hd->blk_ftl, p);
        HostIo::TearDown();
    }
    // Writes without waiting for ever: a request that never comes back
    // fails the test instead of hanging it.
    int write_bounded(xt_u64 sector, xt_u32 bytes, xt_u64 seed)
    {
        std::vector<xt_u8> b(bytes);
        fill(b.data(), bytes, seed);
        Pending p;
        p.outstanding = 1;
        qlmv_blk_submit(hd.get(), QLM_BIO_WRITE, sector, bytes, b.data(), Pending::done, &p);
        if (!p.wait(30)) return -ETIMEDOUT;
        if (p.errors) return -EIO;
        memcpy(&shadow[sector * 512], b.data(), bytes);
        return 0;
    }
};

// Writes that do not cover whole units are widened to them: the LBAs of
// the edge units outside the write keep their old data (here none: zeros)
// and every LBA of the units is mapped afterwards. The leading LBA of each
// unit reads back.
TEST_F(FlexHostIo, UnalignedWritesAreWidenedToWholeUnits)
{
    qlm_mul_drv *d = hd->blk_ftl;
    struct {
        xt_u64 sector;
        xt_u32 sectors;
        xt_u64 first, last;   // LBAs of the units
    } cases[] = {
        {8 * 5, 16, 4, 7},         // LBAs 5 and 6: one unit
        {8 * 9 + 3, 30, 8, 15},    // parts of two units
        {8 * 17 + 1, 2, 16, 19},   // inside one LBA
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.sector);
        ASSERT_EQ(write_bounded(c.sector, c.sectors * 512, c.sector + 11), 0);
        for (xt_u64 lba = c.first; lba <= c.last; lba++) {
            mentry e;
            e.data = single_lba_read(d, lba, nullptr, nullptr, 0);
            EXPECT_TRUE(mentry_has_data(e)) << lba;
        }
        for (xt_u64 lba = c.first; lba <= c.last; lba += 4) EXPECT_EQ(check(lba * 8, 4096), -1) << lba;
    }
    EXPECT_GE(stats().rmw, 3u);
    EXPECT_EQ(stats().failed, 0u);
}

}  // namespace
