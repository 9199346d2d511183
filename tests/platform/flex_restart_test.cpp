// A flex-map drive (map unit 4) across orderly stops and starts, through the
// driver's entry points (on the card that keeps its system tables; the small
// type-5 card keeps none and starts new each time): every LBA of the drive reads
// back what the host last wrote or trimmed, with groups whole, split into
// extended entries (one of them across two extended pages, one at the end of
// a primary page, the drive's last), split and then partly trimmed, merged
// back, and trimmed whole or in part; the restored map takes further
// splits, merges and trims and comes back whole from the next start too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_mgmt.h"
#include "platform/drive_process.h"
#include "uapi_nvme.h"

namespace {

constexpr xt_u64 kLbas = 20480;
constexpr xt_u32 kLba = 4096;
constexpr xt_u32 kBio = 256;   // LBAs a bio of the whole-drive passes carries

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

class FlexRestart : public DriveProcess {
protected:
    // The version each LBA holds (0: never written or trimmed: zeros).
    std::vector<xt_u32> ver = std::vector<xt_u32>(kLbas, 0);
    xt_u32 gen = 0;

    qlmv_host_drive *hd() { return hd_.get(); }
    void stop_process() override
    {
        if (hd_ && hd_->blk_ftl) qlmv_blk_ftl_stop(hd_.get());
        DriveProcess::stop_process();
    }
    // Starts the drive's block FTL and host I/O; the start's log.
    std::string start()
    {
        EXPECT_EQ(start_process(), NO_ERROR);
        (void)qlm_os_console_take();
        EXPECT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
        const qlmError rc = qlmv_blk_io_start(hd(), kLbas);
        std::string log = qlm_os_console_take();
        EXPECT_EQ(rc, NO_ERROR) << log;
        EXPECT_EQ(hd()->blk_ftl->fmap_size, 4u);
        return log;
    }
    // Extended pages for every 250 LBAs of the drive (a new drive's pool
    // holds two), through the management command that widens it; the
    // drive keeps the width across its stops.
    void widen_pool()
    {
        nvme_passthru_cmd c{};
        c.opcode = 0xDA;
        c.cdw10 = 100;
        qlm_os_set_capable(1);
        ASSERT_EQ(qlmv_blk_ioctl(hd(), NVME_IOCTL_ADMIN_CMD, reinterpret_cast<unsigned long>(&c)), 0);
        qlm_os_set_capable(-1);
    }
    void stop()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
    }
    // Compressible contents, different per LBA and per version.
    static void fill(xt_u8 *p, xt_u64 lba, xt_u32 v)
    {
        if (!v) {
            memset(p, 0, kLba);
            return;
        }
        for (xt_u32 k = 0; k < kLba; k++) p[k] = (xt_u8)((lba * 13 + v * 7) ^ (k % 512 / 64));
    }
    // One write of n LBAs from lba, each taking the next version.
    void write(xt_u64 lba, xt_u32 n)
    {
        gen++;
        std::vector<xt_u8> b((size_t)n * kLba);
        for (xt_u32 k = 0; k < n; k++) fill(&b[(size_t)k * kLba], lba + k, gen);
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0)
            << "write " << lba << "+" << n;
        for (xt_u32 k = 0; k < n; k++) ver[lba + k] = gen;
    }
    void trim(xt_u64 lba, xt_u32 n)
    {
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_DISCARD, lba * 8, n * kLba, nullptr), 0) << "trim " << lba << "+" << n;
        for (xt_u32 k = 0; k < n; k++) ver[lba + k] = 0;
    }
    void write_all()
    {
        gen++;
        std::vector<xt_u8> b((size_t)kBio * kLba);
        for (xt_u64 lba = 0; lba < kLbas; lba += kBio) {
            for (xt_u32 k = 0; k < kBio; k++) fill(&b[(size_t)k * kLba], lba + k, gen);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0) << "write " << lba;
            for (xt_u32 k = 0; k < kBio; k++) ver[lba + k] = gen;
        }
    }
    // Every LBA of the drive reads back as the host left it.
    void reads_back(const char *when)
    {
        std::vector<xt_u8> b((size_t)kBio * kLba), want(kLba);
        xt_u32 wrong = 0;
        for (xt_u64 lba = 0; lba < kLbas; lba += kBio) {
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, (xt_u32)b.size(), b.data()), 0)
                << when << ": read " << lba;
            for (xt_u32 k = 0; k < kBio; k++) {
                fill(want.data(), lba + k, ver[lba + k]);
                if (memcmp(&b[(size_t)k * kLba], want.data(), kLba) && ++wrong <= 8)
                    ADD_FAILURE() << when << ": LBA " << lba + k << " (version " << ver[lba + k] << ")";
            }
        }
        EXPECT_EQ(wrong, 0u) << when;
    }
};

TEST_F(FlexRestart, EveryLbaReadsBackAfterEachStopAndStart)
{
    (void)start();
    widen_pool();
    write_all();
    write(5, 1);              // one LBA: group 4-7 splits
    write(9, 2);              // part of a group
    write(14, 4);             // partial in two groups
    write(40, 1);             // split, then one of its other LBAs trimmed
    trim(42, 1);
    write(101, 1);            // split, then every LBA trimmed: unmapped
    for (xt_u64 l = 100; l < 104; l++) trim(l, 1);
    write(249, 2);            // a group across extended pages 0 and 1
    write(663, 1);            // last group of primary page 0
    write(664, 1);            // first group of primary page 1
    write(1001, 1);
    write(kLbas - 2, 1);      // the drive's last group
    write(200, 1);            // split and merged back whole
    write(200, 4);
    trim(21, 1);              // one LBA of a whole group
    trim(24, 4);              // a whole group
    trim(30, 9);              // partial groups at both ends
    trim(2048, 700);          // across a primary page's end
    reads_back("before the stop");
    stop();

    std::string log = start();
    EXPECT_TRUE(has(log, "fm_rebuild enter status: 13")) << "the orderly-stop path";
    EXPECT_FALSE(has(log, "bitmap mismatch")) << log;
    EXPECT_EQ(hd()->blk_ftl->mpage_pool_ratio, 100u);
    reads_back("after the first start");
    // The restored map's extended groups take updates.
    write(6, 1);              // into a restored split group
    write(248, 4);            // the group across two extended pages merges
    write(41, 1);             // the group with a trimmed LBA
    write(4, 4);              // merged
    trim(10, 1);              // inside a restored partial group
    write(663, 2);            // across primary pages 0 and 1, both split
    trim(kLbas - 4, 4);       // the drive's last group, split, trimmed whole
    write(3000, 3);
    reads_back("after updates of the restored map");
    stop();

    log = start();
    EXPECT_TRUE(has(log, "fm_rebuild enter status: 13")) << "the orderly-stop path";
    reads_back("after the second start");
    stop();
}

}  // namespace
