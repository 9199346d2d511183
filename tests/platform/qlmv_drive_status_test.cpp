// qlmv_sim's terminal report of what the drive holds, on a drive of the test's
// process and a clock of the test's: the heartbeat comes at most once a
// minute and only while the host reads or writes; the status line gives the
// block device's size, the data held, its physical space, the free space and
// the ratio from the drive's own accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "platform/drive_process.h"
#include "qlm_space_acct.h"
#include "qlmv_sim/drive_status.h"

namespace {

constexpr xt_u64 kLbas = 20480;   // 80 MiB
constexpr xt_u64 kMinute = qlmv_drive_reporter::kHeartbeatUs;

class DriveStatus : public DriveProcess {
protected:
    void SetUp() override
    {
        DriveProcess::SetUp();
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    // `n` blocks from `lba`: one byte repeated (compresses far) or random.
    void write(xt_u64 lba, xt_u32 n, bool random)
    {
        std::vector<xt_u8> b(n * 4096ull, 0x3C);
        std::mt19937_64 g(lba + 1);
        if (random)
            for (size_t k = 0; k < b.size(); k += 8) {
                const xt_u64 v = g();
                std::memcpy(&b[k], &v, 8);
            }
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0);
    }
    void read(xt_u64 lba, xt_u32 n)
    {
        std::vector<xt_u8> b(n * 4096ull);
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, (xt_u32)b.size(), b.data()), 0);
    }
    xt_u64 now_ = 1000;
    std::vector<std::string> lines_;
    qlmv_drive_reporter reporter()
    {
        return qlmv_drive_reporter(hd(), "qlmv0", [this] { return now_; },
                                   [this](const std::string &l) { lines_.push_back(l); });
    }
};

TEST_F(DriveStatus, HeartbeatAtMostOnceAMinuteAndOnlyWhileTheHostUsesTheDrive)
{
    qlmv_drive_reporter rep = reporter();
    // Idle: a minute and more pass without a line.
    now_ += 2 * kMinute;
    EXPECT_FALSE(rep.tick());
    // The first use after the idle minutes: due at once.
    write(0, 64, false);
    EXPECT_TRUE(rep.tick());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("qlmv0: heartbeat: block device 80 MiB; holds ", 0), 0u) << lines_[0];
    // Busy all the time: one line a minute, not more.
    struct step {
        xt_u64 advance_us;
        bool io;
        bool printed;
    } steps[] = {
        {1, true, false},
        {kMinute / 2, true, false},
        {kMinute / 2 - 2, true, false},
        {1, false, true},   // a minute since the last line, I/O in it
        {kMinute, false, false},   // a minute without I/O
        {kMinute, true, true},   // reads count as use too
    };
    int k = 0;
    for (const step &s : steps) {
        now_ += s.advance_us;
        if (s.io) {
            if (k == 5)
                read(0, 8);
            else
                write(64 + 8 * k, 8, false);
        }
        EXPECT_EQ(rep.tick(), s.printed) << "step " << k;
        ++k;
    }
    EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(DriveStatus, StatusLineGivesTheDrivesFigures)
{
    qlmv_drive_reporter rep = reporter();
    // 16 MiB that compress far, 8 MiB that do not compress.
    write(0, 4096, false);
    write(4096, 2048, true);
    rep.status();
    ASSERT_EQ(lines_.size(), 1u);
    const std::string &l = lines_[0];
    unsigned long long dev = 0, held = 0, phys = 0, fr = 0;
    unsigned w = 0, h = 0;
    ASSERT_EQ(std::sscanf(l.c_str(),
                          "qlmv0: status: block device %llu MiB; holds %llu MiB of data in %llu MiB physical, %llu MiB"
                          " physical free; compression ratio %u.%u",
                          &dev, &held, &phys, &fr, &w, &h),
              6)
        << l;
    EXPECT_EQ(dev, 80u);
    EXPECT_EQ(held, 24u);
    // The random 8 MiB take their size; the rest far less.
    EXPECT_GE(phys, 8u) << l;
    EXPECT_LT(phys, 16u) << l;
    EXPECT_GT(fr, 0u) << l;
    // 24 MiB in at most 16: a ratio of 1.5 at least.
    EXPECT_GE(w * 100 + h, 150u) << l;
    EXPECT_NE(l.find(" compression ratio "), std::string::npos);
    EXPECT_EQ(l.back(), '\n');
    // Freed by a discard: the data held drops by it.
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, 4096 * 8, 2048 * 4096, nullptr), 0);
    rep.status();
    ASSERT_EQ(lines_.size(), 2u);
    ASSERT_EQ(std::sscanf(lines_[1].c_str(), "qlmv0: status: block device %llu MiB; holds %llu MiB", &dev, &held), 2)
        << lines_[1];
    EXPECT_EQ(held, 16u) << lines_[1];
}

}  // namespace
