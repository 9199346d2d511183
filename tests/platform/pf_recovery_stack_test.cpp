// Power-fail recovery of the block FTL through the whole stack: host writes,
// overwrites and trims through the driver's bio entry, a power cut with no
// orderly stop, then a start of the image in a new driver process. Every
// write the drive acknowledged reads back, every trim it acknowledged reads
// as trimmed, and what the start did not find (never acknowledged) is
// never reported written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_test.h"
#include "pf_protection.h"
#include "qlm_assert.h"
#include "platform/drive_process.h"
#include "scheduler.h"
#include "simdrive/sim_drive.h"

namespace {

constexpr xt_u64 kLbas = 20480;   // 80 MiB exported

// The content of one 4 KiB block: a function of its LBA and its version, so
// that a read names what it found.
void fill(xt_u64 lba, xt_u32 version, xt_u8 *b)
{
    xt_u64 x = (lba + 1) * 0x9E3779B97F4A7C15ull ^ ((xt_u64)version << 40);
    for (size_t i = 0; i < 4096; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(b + i, &x, 8);
    }
    memcpy(b, &lba, 8);
    memcpy(b + 8, &version, 4);
}

class PfRecoveryStack : public DriveProcess {
protected:
    qlmv_host_drive *hd() { return hd_.get(); }
    void stop_process() override
    {
        if (hd_ && hd_->blk_ftl) qlmv_blk_ftl_stop(hd_.get());
        DriveProcess::stop_process();
    }
    void start_host_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    // A power cut: the card keeps what its capacitor saves, nothing else
    // runs on (the block FTL gets no stop), and the process ends.
    void cut_power()
    {
        ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
        // Nothing of either layer runs on: their stops take the freeze path.
        freeze_rvn(kIdx);
        (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "cut_power", __LINE__);
        stop_process();
    }
    void start_after_cut()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        for (int i = 0; i < 60000 && sched_system_state(ccp_->scheduler) != STS_RUN; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
        ASSERT_EQ(ccp_->report_pf, 1) << "the start after a power loss";
        start_host_io();
    }
    int write(xt_u64 lba, xt_u32 n, xt_u32 version)
    {
        std::vector<xt_u8> b(n * 4096ull);
        for (xt_u32 i = 0; i < n; i++) fill(lba + i, version, &b[i * 4096ull]);
        const int rc = qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data());
        if (rc == 0)
            for (xt_u32 i = 0; i < n; i++) acked_[lba + i] = version;
        return rc;
    }
    int trim(xt_u64 lba, xt_u32 n)
    {
        const int rc = qlmv_blk_rw(hd(), QLM_BIO_DISCARD, lba * 8, n * 4096u, nullptr);
        if (rc == 0)
            for (xt_u32 i = 0; i < n; i++) acked_[lba + i] = 0;
        return rc;
    }
    // Every LBA the test touched reads as its last acknowledged write, or as
    // zeros when its last acknowledged act was a trim: the count of those
    // that do not.
    size_t check_all()
    {
        size_t bad = 0;
        std::vector<xt_u8> got(4096), want(4096);
        for (const auto &[lba, version] : acked_) {
            if (qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()) != 0) {
                ADD_FAILURE() << "LBA " << lba << " does not read";
                bad++;
                continue;
            }
            if (version)
                fill(lba, version, want.data());
            else
                std::fill(want.begin(), want.end(), 0);
            if (got != want) {
                xt_u64 l = 0;
                xt_u32 v = 0;
                memcpy(&l, got.data(), 8);
                memcpy(&v, got.data() + 8, 4);
                if (bad < 10)
                    ADD_FAILURE() << "LBA " << lba << " version " << version << " reads LBA " << l << " version "
                                  << v;
                bad++;
            }
        }
        return bad;
    }
    std::map<xt_u64, xt_u32> acked_;   // LBA -> last acknowledged version (0: trimmed)
};

// Writes spread over the drive, overwrites and trims of some of them (the
// trim's journal page may still sit in the card's buffer), then a cut:
// after the start every acknowledged write and trim holds, the drive takes
// writes again, and an orderly stop and start keep all of it.
TEST_F(PfRecoveryStack, AcknowledgedWritesAndTrimsSurviveACut)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::mt19937_64 g(5);
    for (xt_u32 i = 0; i < 300; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
    for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 8), 2), 0);
    ASSERT_EQ(trim(4096, 512), 0);
    ASSERT_EQ(write(4096 + 100, 4, 3), 0);   // written again after its trim
    cut_power();

    start_after_cut();
    EXPECT_EQ(check_all(), 0u);
    for (xt_u32 i = 0; i < 20; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 4, 4), 0);
    EXPECT_EQ(check_all(), 0u);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(ccp_->is_gsd, 1);
    start_host_io();
    EXPECT_EQ(check_all(), 0u) << "the orderly stop after a recovered start keeps the map";
}

// Two cuts in a row: the writes of the start that recovered from the first
// cut come back after the second, beside those from before the first.
TEST_F(PfRecoveryStack, WritesSurviveTwoCutsInARow)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::mt19937_64 g(7);
    for (xt_u32 i = 0; i < 200; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 16), 1), 0);
    cut_power();
    start_after_cut();
    EXPECT_EQ(check_all(), 0u);
    for (xt_u32 i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas / 16) * 16, 1 + (xt_u32)(g() % 8), 2), 0);
    cut_power();
    start_after_cut();
    EXPECT_EQ(check_all(), 0u);
}

}  // namespace
