// The close of a drive that took host I/O through the driver's bio entry, on
// an image across driver processes: the bios in flight when the stop begins
// end, later ones are refused, the block FTL stops in its normal flow, and
// the device layer's close pads the streams' open groups and writes its
// final checkpoint, so that the next start is the start after an orderly
// stop. The map is not kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_internal.h"
#include "driver/qlmv_test.h"
#include "flashmanager.h"
#include "mem_id_mgr.h"
#include "pf_protection.h"
#include "qlm_blk_ftl_io.h"
#include "qlm_space_acct.h"
#include "platform/drive_process.h"
#include "scheduler.h"
#include "simdrive/sim_drive.h"

namespace {

constexpr xt_u64 kLbas = 20480;   // 80 MiB exported

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

// Completions of asynchronous bios: each must come exactly once.
struct Completions {
    std::mutex m;
    std::condition_variable cv;
    int submitted = 0, done = 0, ok = 0, refused = 0, other = 0;
    static void on_done(void *ctx, int err)
    {
        auto *c = static_cast<Completions *>(ctx);
        std::lock_guard<std::mutex> g(c->m);
        c->done++;
        (err == 0 ? c->ok : err == -ENODEV ? c->refused : c->other)++;
        c->cv.notify_all();
    }
    bool all_done(int secs = 60)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(secs), [&] { return done == submitted; });
    }
};

class HostIoClose : public DriveProcess {
protected:
    void start_host_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    // The block FTL's stop: its normal flow, not the freeze flow.
    void stop_host_io()
    {
        (void)qlm_os_console_take();
        qlmv_blk_ftl_stop(hd());
        EXPECT_EQ(hd()->blk_io, nullptr);
        EXPECT_EQ(hd()->blk_ftl, nullptr);
        const std::string log = qlm_os_console_take();
        EXPECT_TRUE(has(log, "exit at normal flow")) << log;
        EXPECT_FALSE(has(log, "remove blk_ftl in freeze case"));
        EXPECT_FALSE(has(log, "set freeze"));
    }
    // The orderly close, checked from its log.
    std::string close_checked()
    {
        (void)qlm_os_console_take();
        close_in_order();
        const std::string log = qlm_os_console_take();
        EXPECT_TRUE(has(log, "flush_stream_seal is done")) << log;
        EXPECT_TRUE(has(log, "Finish system shutdown!"));
        EXPECT_FALSE(has(log, "detected device freeze state"));
        return log;
    }
};

// Host writes of incompressible data, read-modify-writes and discards, then
// bios still coming while the stop begins: every bio completes once, with
// success or, once the stop has begun, refused; the close runs to its final
// checkpoint, stream 0's open superblock goes back to its open queue, and the
// next start finds the stop orderly and takes host writes again. On both
// card types: on a type-5 card the padded group spans the pages of several
// program passes, and the start after the close must append behind all of
// them.
class HostIoCloseOnCard : public HostIoClose, public ::testing::WithParamInterface<sim_card_model> {};

TEST_P(HostIoCloseOnCard, DriveThatTookHostIoClosesInOrder)
{
    model_ = GetParam();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    constexpr int kWriters = 4, kWrites = 40;   // 40 MiB of 256 KiB writes
    std::vector<std::thread> th;
    std::atomic<int> errors{0};
    for (int w = 0; w < kWriters; w++)
        th.emplace_back([&, w] {
            std::mt19937_64 g(w);
            std::vector<xt_u8> b(64 * 4096);
            for (int i = 0; i < kWrites; i++) {
                for (size_t k = 0; k < b.size(); k += 8) {
                    const xt_u64 v = g();
                    memcpy(&b[k], &v, 8);
                }
                const xt_u64 lba = (xt_u64)(w * kWrites + i) % (kLbas / 64) * 64;
                if (qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data())) errors++;
            }
        });
    for (auto &t : th) t.join();
    ASSERT_EQ(errors.load(), 0);
    std::vector<xt_u8> b(16 * 4096, 0x5A);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 8 * 100 + 3, 9 * 512, b.data()), 0);   // read-modify-write
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, 8 * 200, 16 * 4096, nullptr), 0);
    std::vector<xt_u8> r(16 * 4096, 0xA5);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 8 * 100 + 3, 9 * 512, r.data()), 0);
    EXPECT_EQ(memcmp(r.data(), b.data(), 9 * 512), 0);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 8 * 200, 16 * 4096, r.data()), 0);
    EXPECT_EQ(r, std::vector<xt_u8>(16 * 4096, 0)) << "discarded LBAs read as zeros";

    // Bios keep coming until the stop refuses them.
    Completions c;
    std::vector<std::vector<xt_u8>> bufs(4096, std::vector<xt_u8>(2 * 4096, 0x77));
    std::thread load([&] {
        for (size_t i = 0; i < bufs.size(); i++) {
            {
                std::lock_guard<std::mutex> g(c.m);
                if (c.refused) break;
                c.submitted++;
            }
            const xt_u16 op = i % 3 == 2 ? QLM_BIO_READ : QLM_BIO_WRITE;
            const xt_u64 sector = (i % 1000) * 16 + (i % 5 == 0 ? 1 : 0);
            qlmv_blk_submit(hd(), op, sector, 2 * 4096 - (i % 5 == 0 ? 512 : 0), bufs[i].data(),
                            Completions::on_done, &c);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_host_io();
    load.join();
    ASSERT_TRUE(c.all_done()) << c.done << " of " << c.submitted << " bios completed";
    EXPECT_GT(c.ok, 0);
    EXPECT_EQ(c.refused, 1) << "the first bio after the stop began is refused";
    EXPECT_EQ(c.other, 0) << "a bio in flight at the stop failed";

    const std::string log = close_checked();
    EXPECT_TRUE(has(log, "flush_stream_padding Padding, sblock ")) << "stream 0's open group is padded";
    EXPECT_TRUE(has(log, "stream 0 add cur block")) << "stream 0's open superblock goes back to its open queue";

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    EXPECT_EQ(ccp_->is_gsd, 1) << "the start after an orderly stop";
    // Host I/O starts again on the reopened superblocks: what is written now
    // reads back (the map of the last process is not kept).
    start_host_io();
    std::vector<xt_u8> w(64 * 4096), back(64 * 4096);
    std::mt19937_64 g(99);
    for (size_t k = 0; k < w.size(); k += 8) {
        const xt_u64 v = g();
        memcpy(&w[k], &v, 8);
    }
    for (xt_u64 lba : {0ull, 64ull, 4096ull}) {
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)w.size(), w.data()), 0) << lba;
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, (xt_u32)back.size(), back.data()), 0) << lba;
        EXPECT_EQ(back, w) << lba;
    }
    stop_host_io();
    (void)close_checked();
}

INSTANTIATE_TEST_SUITE_P(Cards, HostIoCloseOnCard, ::testing::Values(SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL),
                         [](const ::testing::TestParamInfo<sim_card_model> &i) {
                             return std::string(i.param == SIM_CARD_T0_SMALL ? "Type0" : "Type5");
                         });

// Bios that keep coming through the whole stop, up to and past the release
// of the host I/O's state, each end once: done before the stop, refused with
// ENODEV from the stop on. None touches the state once it is freed: a bio
// that read the drive's pointer to it as the release cleared and freed it
// did (seen under ThreadSanitizer). A few stops, for the race's sake.
TEST_F(HostIoClose, BiosRacingTheReleaseEndOnceAndTouchNothingFreed)
{
    constexpr int kStops = 2, kSubmitters = 4;
    for (int stop = 0; stop < kStops; stop++) {
        SCOPED_TRACE(stop);
        ASSERT_EQ(start_process(), NO_ERROR);
        start_host_io();
        std::mutex m;
        std::condition_variable cv;
        int done_before = 0;   // bios done by all the submitters, before the stop
        std::atomic<bool> stopped{false};
        std::atomic<int> wrong{0};   // another error, or a bio done after a refusal
        std::vector<std::thread> th;
        for (int s = 0; s < kSubmitters; s++)
            th.emplace_back([&, s] {
                std::vector<xt_u8> b(4096, (xt_u8)s);
                bool refused = false;
                for (xt_u64 i = 0;; i++) {
                    const bool last = stopped.load();   // one more once the release is over
                    const xt_u16 op = (i + s) % 2 ? QLM_BIO_READ : QLM_BIO_WRITE;
                    const int err = qlmv_blk_rw(hd(), op, ((i * kSubmitters + s) % 1024) * 8, 4096, b.data());
                    if ((err && err != -ENODEV) || (!err && refused) || (last && err != -ENODEV)) wrong++;
                    refused = refused || err == -ENODEV;
                    if (!err) {
                        std::lock_guard<std::mutex> g(m);
                        done_before++;
                        cv.notify_all();
                    }
                    if (last) break;
                }
            });
        {
            std::unique_lock<std::mutex> g(m);
            ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return done_before >= 8 * kSubmitters; }));
        }
        stop_host_io();
        stopped = true;
        for (auto &t : th) t.join();
        EXPECT_EQ(wrong.load(), 0);
        (void)close_checked();
    }
}

// A start after a power cut: host I/O's start hands control back to the
// device layer (the backup superblock is erased and armed again) and clears
// the power-loss report; host writes then go on and read back, and the next
// close is orderly.
TEST_F(HostIoClose, HostIoAfterAPowerLossStart)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
    freeze_rvn(kIdx);
    stop_process();

    ASSERT_EQ(start_process(), NO_ERROR);
    for (int i = 0; i < 20000 && sched_system_state(ccp_->scheduler) != STS_RUN; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
    ASSERT_EQ(ccp_->report_pf, 1) << "the start after a power loss";
    start_host_io();
    EXPECT_EQ(ccp_->pfp_mgr->bt_page_load_state, (xt_u32)BT_PF_DONE);
    EXPECT_EQ(ccp_->report_pf, 0) << "the power-loss report is cleared";
    std::vector<xt_u8> w(32 * 4096, 0), back(32 * 4096);
    for (size_t k = 0; k < w.size(); k++) w[k] = (xt_u8)(k * 7 + k / 4096);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 8 * 512, (xt_u32)w.size(), w.data()), 0);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 8 * 512, (xt_u32)back.size(), back.data()), 0);
    EXPECT_EQ(back, w);
    stop_host_io();
    (void)close_checked();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(ccp_->is_gsd, 1);
    (void)close_checked();
}

// A bounded wait for one bio: its error, or 1 when it did not complete in
// time (a write the drive can neither place nor refuse hangs).
int rw_bounded(qlmv_host_drive *hd, xt_u16 op, xt_u64 sector, std::vector<xt_u8> &b, int secs = 60)
{
    struct one {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int err = 0;
    };
    // Shared with a completion that may come after a failed wait.
    auto w = std::make_shared<one>();
    auto *keep = new std::shared_ptr<one>(w);
    qlmv_blk_submit(hd, op, sector, (xt_u32)b.size(), b.data(),
                    [](void *ctx, int err) {
                        auto *k = static_cast<std::shared_ptr<one> *>(ctx);
                        {
                            std::lock_guard<std::mutex> g((*k)->m);
                            (*k)->done = true;
                            (*k)->err = err;
                            (*k)->cv.notify_all();
                        }
                        delete k;
                    },
                    keep);
    std::unique_lock<std::mutex> g(w->m);
    if (!w->cv.wait_for(g, std::chrono::seconds(secs), [&] { return w->done; })) return 1;
    return w->err;
}

// 1 MiB of data that does not compress, a function of its chunk number.
void chunk_data(xt_u64 k, std::vector<xt_u8> &b)
{
    xt_u64 x = k * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < b.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&b[i], &x, 8);
    }
}

// Sequential writes of 1 MiB fill a small card until the drive cannot place
// more: the next write is refused with ENOSPC at once (it used to wait in the
// card's buffer for good) and the log's error line says why; what was
// acknowledged reads back and the drive closes in order. The host leaves all
// but six of the new card's free superblocks alone (the card is as small as
// that; two of the six are kept for overwrites). Each start writes new data behind what the earlier ones wrote, so
// the superblocks filled stay taken: the starts go on until one takes no
// write, and that full drive still starts, reads what the first start wrote
// and refuses new data at once.
TEST_F(HostIoClose, FullDriveRefusesWritesAndStillStartsAndReads)
{
    constexpr xt_u64 kChunkLbas = 256;
    constexpr xt_u64 kExport = 8192 * kChunkLbas;   // 8 GiB: more than the card places
    std::vector<xt_u8> b(kChunkLbas * 4096), back(b.size());
    xt_u64 acked = 1, total = 0;
    std::string log;
    int starts = 0;
    xt_u32 keep = 0;
    for (; acked && starts < 16; starts++) {
        ASSERT_EQ(start_process(), NO_ERROR) << "start " << starts;
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        if (!starts) {
            rvn_room r{};
            (void)rvn_stream_room(kIdx, 0, 0, &r);
            ASSERT_GT(r.free_sblocks, 8u);
            keep = r.free_sblocks - 6;
        }
        hd()->keep_free_sblocks = keep;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kExport), NO_ERROR);
        (void)qlm_os_console_take();
        int err = 0;
        for (acked = 0; acked < kExport / kChunkLbas; acked++) {
            chunk_data(total + acked, b);
            err = rw_bounded(hd(), QLM_BIO_WRITE, (total + acked) * kChunkLbas * 8, b);
            if (err) break;
        }
        ASSERT_EQ(err, -ENOSPC) << "start " << starts << ", after " << acked << " MiB (1: the write hung)";
        log = qlm_os_console_take();
        EXPECT_TRUE(has(log, "no room for more data")) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        EXPECT_EQ(rw_bounded(hd(), QLM_BIO_WRITE, (total + acked) * kChunkLbas * 8, b, 10), -ENOSPC)
            << "a later write of new data is refused at once";
        for (xt_u64 k = 0; k < acked; k += k + 16 < acked ? 16 : 1) {
            chunk_data(total + k, b);
            ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, (total + k) * kChunkLbas * 8, back), 0) << k;
            ASSERT_EQ(back, b) << "acknowledged MiB " << k << " of start " << starts;
        }
        if (!acked && starts) {
            // The full drive: reads go on, and what the earlier starts wrote
            // is still there (the map was saved at every stop).
            chunk_data(0, b);
            ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, 0, back), 0);
            EXPECT_EQ(back, b) << "the first MiB written";
        }
        total += acked;
        stop_host_io();
        (void)close_checked();
    }
    EXPECT_EQ(acked, 0u) << "the drive still took writes after " << starts << " starts";
    EXPECT_GT(total, 400u);
}

// A block device twice the flash its data may fill, on the whole card and on
// a card of which the host leaves all but four free superblocks alone: the
// drive is formatted to the flash with the export as its user capacity,
// takes writes at the top of the device, reports the physical and the
// logical capacity apart in the free-space ioctl, and keeps its size over an
// orderly stop.
TEST_F(HostIoClose, BlockDeviceLargerThanTheFlashKeepsItsSizeAndReportsBoth)
{
    constexpr xt_u64 kChunkLbas = 256;
    std::vector<xt_u8> b(kChunkLbas * 4096), back(b.size());
    for (const bool small : {false, true}) {
        SCOPED_TRACE(small ? "four free superblocks" : "the whole card");
        xt_u64 physical = 0, exported = 0;
        xt_u32 keep = 0;
        for (int start = 0; start < 2; start++) {
            ASSERT_EQ(start_process(), NO_ERROR);
            ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
            if (!start) {
                rvn_room r{};
                (void)rvn_stream_room(kIdx, 0, 0, &r);
                ASSERT_GT(r.free_sblocks, 8u);
                keep = small ? r.free_sblocks - 4 : 0;
                hd()->keep_free_sblocks = keep;
                physical = qlmv_blk_io_physical_lbas(hd());
                ASSERT_GT(physical, 0u);
                ASSERT_LT(physical, (xt_u64)rvn_get_card_size(kIdx)) << "the superblocks kept free count";
                exported = 2 * physical / kChunkLbas * kChunkLbas;
            }
            hd()->keep_free_sblocks = keep;
            ASSERT_EQ(qlmv_blk_io_start(hd(), exported), NO_ERROR);
            EXPECT_EQ(qlmv_blk_io_sectors(hd()), exported * 8) << "start " << start;
            qlm_freespace_ctx f{};
            ASSERT_EQ(qlm_get_free_space_ioctl(hd()->blk_ftl, &f), 0);
            EXPECT_EQ(f.user_space, exported * 8);
            EXPECT_EQ(f.phy_space, physical * 8);
            EXPECT_EQ(f.phy_cap, f.phy_space >> 21 << 21);
            const xt_u64 top = exported / kChunkLbas - 1;   // the last MiB, far above the flash's size
            if (!start) {
                for (xt_u64 k : {top, top - 1, (xt_u64)0}) {
                    chunk_data(k, b);
                    ASSERT_EQ(rw_bounded(hd(), QLM_BIO_WRITE, k * kChunkLbas * 8, b), 0) << k;
                }
                ASSERT_EQ(qlm_get_free_space_ioctl(hd()->blk_ftl, &f), 0);
                EXPECT_GE(f.hw_used, 3 * kChunkLbas) << "data that does not compress takes its size of flash";
            }
            for (xt_u64 k : {top, top - 1, (xt_u64)0}) {
                chunk_data(k, b);
                ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, k * kChunkLbas * 8, back), 0) << k;
                EXPECT_EQ(back, b) << "MiB " << k << ", start " << start;
            }
            stop_host_io();
            (void)close_checked();
        }
        ASSERT_EQ(std::remove(image_.c_str()), 0) << "the next case starts on a new card";
    }
}

// Physically full on a drive with GC (the host leaves all but eight of the
// card's free superblocks alone): new data fails at once with ENOSPC and the
// terminal says why; reads work; the full drive stops and starts again,
// takes new data for a journal replay from its reserve and then refuses it,
// while overwrites of stored data go in (GC frees what they replace); after
// a discard of nearly all the data new writes are
// taken again, with one line saying so.
TEST_F(HostIoClose, PhysicallyFullDriveTakesOverwritesDiscardsAndRestarts)
{
    constexpr xt_u64 kChunkLbas = 256;
    constexpr xt_u64 kExport = 4096 * kChunkLbas;   // 4 GiB over a card that places far less
    std::vector<xt_u8> b(kChunkLbas * 4096), back(b.size()), zeros(b.size(), 0);
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    rvn_room r{};
    (void)rvn_stream_room(kIdx, 0, 0, &r);
    ASSERT_GT(r.free_sblocks, 10u);
    const xt_u32 keep = r.free_sblocks - 8;
    hd()->keep_free_sblocks = keep;
    ASSERT_EQ(qlmv_blk_io_start(hd(), kExport), NO_ERROR);
    (void)qlm_os_console_take();
    xt_u64 acked = 0;
    int err = 0;
    for (; acked < kExport / kChunkLbas; acked++) {
        chunk_data(acked, b);
        if ((err = rw_bounded(hd(), QLM_BIO_WRITE, acked * kChunkLbas * 8, b))) break;
    }
    ASSERT_EQ(err, -ENOSPC) << "after " << acked << " MiB (1: the write hung)";
    ASSERT_GT(acked, 64u);
    std::string log = qlm_os_console_take();
    EXPECT_TRUE(has(log, "no room for more data")) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    for (xt_u64 k = 0; k < acked; k += 61) {
        chunk_data(k, b);
        ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, k * kChunkLbas * 8, back), 0) << k;
        ASSERT_EQ(back, b) << "MiB " << k;
    }
    // The full drive stops and starts again, reads, and refuses new data.
    stop_host_io();
    (void)close_checked();
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    hd()->keep_free_sblocks = keep;
    ASSERT_EQ(qlmv_blk_io_start(hd(), kExport), NO_ERROR);
    chunk_data(acked - 1, b);
    ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, (acked - 1) * kChunkLbas * 8, back), 0);
    EXPECT_EQ(back, b);
    // A start that finds the drive full lets new data into the reserve for
    // a journal replay: the superblock it opens, no more.
    xt_u64 taken = 0;
    for (; taken < 512; taken++) {
        const xt_u64 k = kExport / kChunkLbas - 1 - taken;
        chunk_data(k, b);
        if ((err = rw_bounded(hd(), QLM_BIO_WRITE, k * kChunkLbas * 8, b))) break;
    }
    EXPECT_EQ(err, -ENOSPC) << "the full drive after its start took " << taken << " MiB of new data";
    // Overwrites of stored data go in: two passes over the first 16 MiB.
    for (int pass = 0; pass < 2; pass++)
        for (xt_u64 k = 0; k < 16; k++) {
            chunk_data(k + (xt_u64)pass * 5000, b);
            ASSERT_EQ(rw_bounded(hd(), QLM_BIO_WRITE, k * kChunkLbas * 8, b), 0) << "overwrite of MiB " << k;
        }
    chunk_data(5000, b);
    ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, 0, back), 0);
    EXPECT_EQ(back, b) << "the last overwrite of MiB 0";
    log = qlm_os_console_take();
    EXPECT_FALSE(has(log, "room for data again")) << "overwrites make no room for new data";
    // A discard of all but the last 8 MiB: it reads as zeros, and new data
    // goes in again once GC has freed what the discard released.
    const xt_u64 gone = acked - 8;
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, 0, (xt_u32)(gone * kChunkLbas * 4096), nullptr), 0);
    ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, 0, back), 0);
    EXPECT_EQ(back, zeros);
    for (xt_u64 k = 0; k < 16; k++) {
        chunk_data(acked + k, b);
        ASSERT_EQ(rw_bounded(hd(), QLM_BIO_WRITE, (acked + k) * kChunkLbas * 8, b), 0) << "new MiB " << k
                                                                                          << " after the discard";
    }
    chunk_data(acked - 1, b);
    ASSERT_EQ(rw_bounded(hd(), QLM_BIO_READ, (acked - 1) * kChunkLbas * 8, back), 0);
    EXPECT_EQ(back, b) << "the MiB the discard left";
    log = qlm_os_console_take();
    const size_t first = log.find("room for data again");
    EXPECT_NE(first, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find("room for data again", first + 1), std::string::npos) << "said once";
    stop_host_io();
    (void)close_checked();
}

// The space report counts the data of every block the host filled, those
// sealed since the start too (it used to count a block sealed in this run as
// holding nothing until the next start read its footer); so does a start
// after the orderly stop.
TEST_F(HostIoClose, SpaceReportCountsTheBlocksSealedSinceTheStart)
{
    constexpr xt_u64 kChunkLbas = 256, kExport = 65536;   // 256 MiB of data that does not compress
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    ASSERT_EQ(qlmv_blk_io_start(hd(), kExport), NO_ERROR);
    qlm_mul_drv *d = hd()->blk_ftl;
    auto sealed_user_blocks = [&] {
        xt_u32 n = 0;
        for (xt_u32 i = 0; i < mim_mem_id_count(d); i++) {
            const mim_param_t p = mim_param_get(d, i);
            if (p.stream == 0 && p.state == MIM_SEALED_MEM_ID &&
                qlm_atomic_read(&d->gpmem_id->param_nps[i].seal) == SEAL_DONE)
                n++;
        }
        return n;
    };
    std::vector<xt_u8> b(kChunkLbas * 4096);
    for (xt_u64 k = 0; k < kExport / kChunkLbas; k++) {
        chunk_data(k, b);
        ASSERT_EQ(rw_bounded(hd(), QLM_BIO_WRITE, k * kChunkLbas * 8, b), 0) << k;
    }
    // The metadata flusher seals the filled blocks behind the writes.
    for (int i = 0; i < 30000 && sealed_user_blocks() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(sealed_user_blocks(), 1u);
    xt_u64 free_4k = 0, used = 0, logical = 0, excess = 0;
    ASSERT_EQ(qlm_get_free_space(d, &free_4k, &used, &logical, &excess), 0u);
    EXPECT_EQ(logical, kExport);
    EXPECT_GE(used + excess, kExport) << "data that does not compress takes a block of flash each";
    stop_host_io();
    (void)close_checked();

    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    ASSERT_EQ(qlmv_blk_io_start(hd(), kExport), NO_ERROR);
    ASSERT_EQ(qlm_get_free_space(hd()->blk_ftl, &free_4k, &used, &logical, &excess), 0u);
    EXPECT_EQ(logical, kExport);
    stop_host_io();
    (void)close_checked();
}

// A read held up on its way to the card: the quiesce a stop signal makes
// fails it with an I/O error after its grace; once it completes late, the
// host I/O stops without waiting for it again and the drive closes in order.
// The per-CPU polling services look at the stream-0 write queue the device
// layer puts a CPU's writes on (they used to look at the first write queue
// for every CPU): with completion interrupts off, a write made on a CPU
// whose queue is not the first is found pending for that CPU and completes
// through that CPU's polling.
TEST_F(HostIoClose, PerCpuPollingFindsTheWritesMadeOnItsCpu)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    const xt_u32 w = hd()->mq.ioq_config.wrq_per_stream;
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE && cpu < 0; c++)
        if (CPU_ISSET(c, &allowed) && w > 1 && c % w != 0) cpu = c;
    if (cpu < 0) {
        stop_host_io();
        (void)close_checked();
        GTEST_SKIP() << "no CPU of ours has a write queue other than the first";
    }
    qlmv_drive *drv = qlmv_drive_at(kIdx);
    qlm_mul_drv *d = hd()->blk_ftl;
    std::vector<xt_u8> b(4096, 0x6D);
    Completions c;
    c.submitted = 1;
    drv->irq_on = false;
    std::thread writer([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        qlmv_blk_submit(hd(), QLM_BIO_WRITE, 0, 4096, b.data(), Completions::on_done, &c);
    });
    writer.join();
    // The card answers at once; the record waits in the CPU's queue.
    bool pending = false;
    for (int i = 0; i < 10000 && !pending; i++) {
        // (or already completed by the block FTL's own polling of the CPU)
        pending = (qlmv_cpu_pending(d, (xt_u32)cpu) >> 16) != 0 || c.all_done(0);
        if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(pending) << "the write is not pending for CPU " << cpu;
    for (int i = 0; i < 10000 && !c.all_done(0); i++) {
        (void)blk_ftl_cmpl_cmds(d, (xt_u32)cpu, 1, 64);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool done = c.all_done(0);
    drv->irq_on = true;
    qlmv_cmpl_kick(drv);
    ASSERT_TRUE(done || c.all_done(30));
    EXPECT_TRUE(done) << "CPU " << cpu << "'s polling did not complete its write";
    EXPECT_EQ(c.ok, 1);
    stop_host_io();
    (void)close_checked();
}

struct HeldReads {
    static std::mutex m;
    static std::condition_variable cv;
    static bool hold;
    static int held;
    static xt_u32 read_queues;   // the drive's host read queues
    static void submit(void *, qlmv_drive *, xt_u16 qid, xt_u16, const rvn_nvme_rw_command *, qlmv_submit_answer *)
    {
        if (qid < QLM_HWQ_HOST_READ_BASE || qid >= QLM_HWQ_HOST_READ_BASE + read_queues) return;
        std::unique_lock<std::mutex> g(m);
        held++;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(30), [] { return !hold; });
    }
    static bool wait_held()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [] { return held > 0; });
    }
    static void release()
    {
        std::lock_guard<std::mutex> g(m);
        hold = false;
        cv.notify_all();
    }
};
std::mutex HeldReads::m;
std::condition_variable HeldReads::cv;
bool HeldReads::hold = true;
int HeldReads::held = 0;
xt_u32 HeldReads::read_queues = 0;

TEST_F(HostIoClose, QuiesceFailsARequestHeldUpAndTheStopGoesOn)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::vector<xt_u8> b(64 * 4096, 0x3C);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 0, (xt_u32)b.size(), b.data()), 0);
    static qlmv_test_hooks hooks{};
    hooks.submit = HeldReads::submit;
    HeldReads::read_queues = hd()->mq.ioq_config.rdq_per_unit;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    Completions c;
    c.submitted = 1;
    std::vector<xt_u8> r(b.size());
    // The submission may carry the read to the card in the caller's thread.
    std::thread reader([&] { qlmv_blk_submit(hd(), QLM_BIO_READ, 0, (xt_u32)r.size(), r.data(), Completions::on_done, &c); });
    EXPECT_TRUE(HeldReads::wait_held());
    EXPECT_EQ(qlmv_blk_io_quiesce(hd(), 300), 1u);
    const bool done = c.all_done(10);
    HeldReads::release();
    reader.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(c.other, 1) << "failed with an error";
    const auto t0 = std::chrono::steady_clock::now();
    stop_host_io();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "the stop waited for it again";
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
    (void)close_checked();
}

// A host write the device has no room for waits while the device completes
// other commands, however long that takes: here its queue's whole credit is
// taken and the clock skipped on twice by 6 s, past the 10 s a queue may
// stay full with the device idle, a read completing after each skip. The
// write is offered again and goes once the credit is back. Before, it
// failed (EIO) once its queue had stayed full for 10 s whether the device
// worked or not: a loaded host turned a slow queue into a write error.
TEST_F(HostIoClose, AWriteWaitsForRoomWhileTheDeviceCompletesCommands)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::vector<xt_u8> b(16 * 4096, 0x5A), w(16 * 4096, 0xA5), r(w.size());
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 0, (xt_u32)b.size(), b.data()), 0);
    // The host stream's write queues, one a CPU the device layer picks.
    std::vector<qlm_app_queue *> qs;
    const xt_u32 s0 = QLM_HWQ_HOST_READ_BASE + hd()->mq.ioq_config.rdq_per_unit + QLM_HWQ_GRP_S0_WRITE;
    for (xt_u32 i = 0; i < std::max(1u, (xt_u32)hd()->mq.ioq_config.wrq_per_stream); i++) {
        qs.push_back(fm_app_queue(rvn_get_ctrl(kIdx), s0 + i));
        ASSERT_NE(qs.back(), nullptr);
    }
    const auto eventually = [](const std::function<bool()> &cond) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cond();
    };
    constexpr xt_32 kTaken = 1 << 24;
    for (qlm_app_queue *q : qs) qlm_atomic_add(kTaken, &q->acmd_otd);
    std::atomic<int> rc{1};
    std::thread writer([&] { rc = qlmv_blk_rw(hd(), QLM_BIO_WRITE, 64 * 8, (xt_u32)w.size(), w.data()); });
    // Two refusals of the write seen: between them the writer has looked at
    // the clock and at the device's completions once more.
    const auto refused_twice = [&] {
        for (int k = 0; k < 2; k++) {
            for (qlm_app_queue *q : qs) __atomic_store_n(&q->rvn_status, (xt_u32)NO_ERROR, __ATOMIC_RELAXED);
            if (!eventually([&] {
                    bool full = false;
                    for (qlm_app_queue *q : qs)
                        full |= __atomic_load_n(&q->rvn_status, __ATOMIC_RELAXED) == (xt_u32)ERROR_WS_IS_FULL;
                    return rc.load() != 1 || full;
                }))
                return false;
        }
        return rc.load() == 1;
    };
    EXPECT_TRUE(refused_twice()) << "the write was not refused for room, rc " << rc.load();
    qlmv_drive *drive = qlmv_drive_at(kIdx);
    for (int step = 0; step < 2 && rc.load() == 1; step++) {
        qlm_os_clock_skip_us(6000000);
        const xt_u64 done = drive->delivered.load();
        EXPECT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 0, 4096, r.data()), 0);
        EXPECT_TRUE(eventually([&] { return drive->delivered.load() > done; }));
        EXPECT_TRUE(refused_twice()) << "skip " << step << ": the write ended with its queue full, rc " << rc.load();
    }
    for (qlm_app_queue *q : qs) qlm_atomic_sub(kTaken, &q->acmd_otd);
    writer.join();
    EXPECT_EQ(rc.load(), 0);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, 64 * 8, (xt_u32)r.size(), r.data()), 0);
    EXPECT_TRUE(r == w) << "the write does not read back";
    stop_host_io();
    (void)close_checked();
}

// A host read the device has no room for waits, as a write does: here the
// whole credit of every host read queue is taken, a read of a run of LBAs
// is offered, refused, and goes once the credit is back. Before, a read of
// more than one unit answered the refusal of the group path as an error
// (EIO) at once, however briefly its queue was full.
TEST_F(HostIoClose, AReadWaitsForRoomInItsQueue)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::vector<xt_u8> w(32 * 4096), r(w.size());
    for (size_t i = 0; i < w.size(); i++) w[i] = (xt_u8)(i * 7 + i / 4096);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 0, (xt_u32)w.size(), w.data()), 0);
    std::vector<qlm_app_queue *> qs;
    for (xt_u32 i = 0; i < std::max(1u, (xt_u32)hd()->mq.ioq_config.rdq_per_unit); i++) {
        qs.push_back(fm_app_queue(rvn_get_ctrl(kIdx), QLM_HWQ_HOST_READ_BASE + i));
        ASSERT_NE(qs.back(), nullptr);
    }
    for (qlm_app_queue *q : qs) __atomic_store_n(&q->rvn_status, (xt_u32)NO_ERROR, __ATOMIC_RELAXED);
    constexpr xt_32 kTaken = 1 << 24;
    for (qlm_app_queue *q : qs) qlm_atomic_add(kTaken, &q->acmd_otd);
    std::atomic<int> rc{1};
    std::thread reader([&] { rc = qlmv_blk_rw(hd(), QLM_BIO_READ, 0, (xt_u32)r.size(), r.data()); });
    const auto refused = [&] {
        for (qlm_app_queue *q : qs)
            if (qlm_submit_busy((qlmError)__atomic_load_n(&q->rvn_status, __ATOMIC_RELAXED))) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rc.load() == 1 && !refused() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(refused()) << "the read was not refused for room, rc " << rc.load();
    EXPECT_EQ(rc.load(), 1) << "the read ended while its queue was full";
    for (qlm_app_queue *q : qs) qlm_atomic_sub(kTaken, &q->acmd_otd);
    reader.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(r == w) << "the read does not return what was written";
    stop_host_io();
    (void)close_checked();
}

}  // namespace
