// A drive process with the block FTL and its host I/O started through the
// driver's entry points, and host data that a test can write and check:
// each LBA's data is a pattern of its own and of its generation (how often
// it was written), incompressible or compressible by the LBA.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_host.h"
#include "blk_meta.h"
#include "platform/drive_process.h"

class BlkStackRig : public DriveProcess {
protected:
    static constexpr xt_u64 kLbas = 1u << 20;
    static constexpr xt_u32 kBioLbas = 256;

    qlm_mul_drv *drv() { return hd_->blk_ftl; }
    // The block FTL and host I/O, in disaster-recovery mode when asked.
    void start_blk(bool disaster = false)
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        drv()->disaster_recovery = disaster ? 1 : 0;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    static void fill(xt_u64 lba, xt_u32 gen, xt_u8 *p)
    {
        std::mt19937_64 g(lba * 7919 + gen);
        if (lba % 3 == 0) {
            memset(p, (int)((lba + gen) & 0xFF), 4096);
            memcpy(p, &lba, 8);
            return;
        }
        for (size_t i = 0; i < 4096; i += 8) {
            const xt_u64 v = g();
            memcpy(p + i, &v, 8);
        }
    }
    // Sequential bios of new LBAs after those written until `sealed`
    // blocks were sealed in all.
    void append_until_sealed(xt_u64 sealed)
    {
        std::vector<xt_u8> b(kBioLbas * 4096);
        xt_u64 lba = written_;
        while (fm_meta_sealed_count(drv()) < sealed && lba + kBioLbas <= kLbas) {
            for (xt_u32 i = 0; i < kBioLbas; i++) fill(lba + i, 0, &b[i * 4096]);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0) << lba;
            lba += kBioLbas;
        }
        ASSERT_GE(fm_meta_sealed_count(drv()), sealed);
        written_ = lba;
        gen_.resize(written_, 0);
    }
    // Sequential bios from LBA 0 until `sealed` blocks were sealed, then
    // `random` single-block overwrites spread over what was written.
    void load(xt_u64 sealed, int random, xt_u32 seed)
    {
        written_ = 0;
        gen_.clear();
        append_until_sealed(sealed);
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<xt_u8> b(4096);
        std::mt19937_64 g(seed);
        for (int i = 0; i < random; i++) {
            const xt_u64 at = g() % written_;
            fill(at, ++gen_[at], b.data());
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, at * 8, 4096, b.data()), 0) << at;
        }
    }
    bool reads_back(xt_u64 lba)
    {
        std::vector<xt_u8> want(4096), got(4096);
        fill(lba, gen_[lba], want.data());
        return qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()) == 0 && want == got;
    }
    xt_u64 written_ = 0;
    std::vector<xt_u32> gen_;
};
