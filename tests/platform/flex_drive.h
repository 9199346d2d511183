// A flex-map drive (map unit 4) of 20,480 LBAs (or the capacity a test
// sets before its first start) through the driver's entry points, with the
// version each LBA holds: starts and orderly stops, writes and trims that
// keep the versions, and the check that LBAs of the drive read back as the
// host left them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_mgmt.h"
#include "platform/drive_process.h"
#include "uapi_nvme.h"

class FlexDrive : public DriveProcess {
protected:
    static constexpr xt_u64 kLbas = 20480;
    static constexpr xt_u32 kLba = 4096;
    static constexpr xt_u32 kBio = 256;  // LBAs a bio of the whole-drive passes carries

    // The drive's capacity in LBAs.
    xt_u64 cap = kLbas;
    // The version each LBA holds (0: never written or trimmed: zeros).
    std::vector<xt_u32> ver = std::vector<xt_u32>(kLbas, 0);

    // A drive of n LBAs (before its first start).
    void set_capacity(xt_u64 n)
    {
        cap = n;
        ver.assign(n, 0);
    }
    xt_u32 gen = 0;
    xt_u32 gc_on = 1;  // host I/O starts garbage collection

    // Starts the drive's block FTL and host I/O; the start's log.
    std::string start()
    {
        EXPECT_EQ(start_process(), NO_ERROR);
        (void)qlm_os_console_take();
        EXPECT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
        if (hd()->blk_ftl) hd()->blk_ftl->gc_on = gc_on;
        const qlmError rc = qlmv_blk_io_start(hd(), cap);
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
        for (xt_u64 lba = 0; lba < cap; lba += kBio) {
            const xt_u32 n = (xt_u32)std::min<xt_u64>(kBio, cap - lba);
            for (xt_u32 k = 0; k < n; k++) fill(&b[(size_t)k * kLba], lba + k, gen);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, n * kLba, b.data()), 0) << "write " << lba;
            for (xt_u32 k = 0; k < n; k++) ver[lba + k] = gen;
        }
    }
    // The n LBAs from lba read back as the host left them; the count of
    // those that do not (the first few are reported).
    xt_u32 range_reads_back(xt_u64 lba, xt_u64 n, const char *when)
    {
        std::vector<xt_u8> b((size_t)kBio * kLba), want(kLba);
        xt_u32 wrong = 0;
        for (xt_u64 at = lba; at < lba + n; at += kBio) {
            const xt_u32 m = (xt_u32)std::min<xt_u64>(kBio, lba + n - at);
            const int rc = qlmv_blk_rw(hd(), QLM_BIO_READ, at * 8, m * kLba, b.data());
            if (rc != 0) {
                ADD_FAILURE() << when << ": read " << at << " answered " << rc;
                return wrong + m;
            }
            for (xt_u32 k = 0; k < m; k++) {
                fill(want.data(), at + k, ver[at + k]);
                if (memcmp(&b[(size_t)k * kLba], want.data(), kLba) && ++wrong <= 8)
                    ADD_FAILURE() << when << ": LBA " << at + k << " (version " << ver[at + k] << ")";
            }
        }
        return wrong;
    }
    // Every LBA of the drive reads back as the host left it.
    void reads_back(const char *when) { EXPECT_EQ(range_reads_back(0, cap, when), 0u) << when; }
};
