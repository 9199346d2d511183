// The metadata cross-checker on a running drive, through the driver's
// cross-check service: after a load of sequential and random writes that
// fills and seals user superblocks, the map agrees with the chunks it points
// at and every sealed block's map log with the chunks it names; an LBA whose
// map entry is made to point at another LBA's chunk is named, with the block
// that chunk lies in. The checker reads only: the data reads back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "blk_meta.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_host.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "meta_data_verify.h"
#include "platform/drive_process.h"

namespace {

constexpr xt_u64 kLbas = 1u << 20;
constexpr xt_u32 kBioLbas = 256;

class MetaDataVerify : public DriveProcess {
protected:
    qlmv_host_drive *hd() { return hd_.get(); }
    qlm_mul_drv *drv() { return hd_->blk_ftl; }
    void stop_process() override
    {
        if (hd_ && hd_->blk_ftl) qlmv_blk_ftl_stop(hd_.get());
        DriveProcess::stop_process();
    }
    void SetUp() override
    {
        DriveProcess::SetUp();
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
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
    // Sequential bios until `sealed` blocks were sealed, then `random`
    // single-block overwrites spread over what was written. The generation
    // each written LBA holds is kept in gen_.
    void load(xt_u64 sealed, int random)
    {
        std::vector<xt_u8> b(kBioLbas * 4096);
        xt_u64 lba = 0;
        while (fm_meta_sealed_count(drv()) < sealed && lba + kBioLbas <= kLbas) {
            for (xt_u32 i = 0; i < kBioLbas; i++) fill(lba + i, 0, &b[i * 4096]);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0) << lba;
            lba += kBioLbas;
        }
        ASSERT_GE(fm_meta_sealed_count(drv()), sealed);
        written_ = lba;
        gen_.assign(written_, 0);
        std::mt19937_64 g(11);
        for (int i = 0; i < random; i++) {
            const xt_u64 at = g() % written_;
            fill(at, ++gen_[at], b.data());
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, at * 8, 4096, b.data()), 0) << at;
        }
    }
    mentry entry_of(xt_u64 lba)
    {
        mentry e;
        e.data = single_lba_read(drv(), lba, nullptr, nullptr, 0);
        return e;
    }
    // The map entry of `lba` is set to `e` (as a corrupted map would hold it).
    void plant(xt_u64 lba, mentry e)
    {
        l2p_update_ctx u{};
        u.lba = lba;
        u.llen = 1;
        u.all_mentry = &e;
        ASSERT_EQ(l2p_map_update(drv(), &u), NO_ERROR);
        ASSERT_EQ(entry_of(lba).pba, e.pba);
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

// A healthy drive after a long random load: both checks over the whole
// drive find nothing, and the data still reads back.
TEST_F(MetaDataVerify, AHealthyDrivePassesBothChecks)
{
    load(3, 4000);
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    ASSERT_NE(drv()->g_mdata_vfy, nullptr);
    EXPECT_EQ(mdate_vfy_maplog(drv()), NO_ERROR);
    for (xt_u64 lba = 0; lba < written_; lba += 97) ASSERT_TRUE(reads_back(lba)) << lba;
}

// A map entry moved onto another LBA's chunk is named by the map scan with
// the block of the chunk; the single-LBA check names the same LBA, finds a
// sound LBA sound and counts an unmapped one as a read it cannot issue.
TEST_F(MetaDataVerify, APlantedMapInconsistencyIsNamedWithItsLbaAndBlock)
{
    load(2, 500);
    const xt_u64 victim = 1000, other = 2002;
    mentry theirs = entry_of(other);
    theirs.nr_extra_lba = 0;
    ASSERT_TRUE(mentry_has_data(theirs));
    const xt_u32 blk = rvn_pba2sbid(drv()->rvn_devID, theirs.pba);
    plant(victim, theirs);

    const int errors = qlm_gsd_verify_invalid(drv(), "test", 1);
    EXPECT_GT(errors, 0);
    mdata_vfy_t *v = drv()->g_mdata_vfy;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->last_err_lba, victim);
    EXPECT_EQ(v->last_err_blk, blk);
    EXPECT_EQ(v->last_err_loc, (xt_u32)VFY_LOC_SCAN_MISMATCH);
    // The map logs describe the data and still agree.
    EXPECT_EQ(mdate_vfy_maplog(drv()), NO_ERROR);

    struct row {
        xt_u64 lba;
        xt_u32 errors;
        xt_u32 loc;
    };
    const row rows[] = {
        {victim, 2, VFY_LOC_SINGLE_MISMATCH},   // the completion's and the comparison's count
        {other, 0, 0},
        {kLbas - 1, 1, VFY_LOC_SINGLE_ISSUE},   // never written
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.lba);
        v->err_found = 0;
        v->last_err_loc = ~0u;
        EXPECT_EQ(mdata_vfy_scan_single_lba(drv(), r.lba), NO_ERROR);
        EXPECT_EQ(v->err_found, r.errors);
        if (r.loc == VFY_LOC_SINGLE_MISMATCH) {
            EXPECT_EQ(v->last_err_loc, r.loc);
            EXPECT_EQ(v->last_err_lba, victim);
            EXPECT_EQ(v->last_err_blk, blk);
        }
    }
    // Nothing was changed by the checks: the other LBA reads its own data.
    EXPECT_TRUE(reads_back(other));
}

}  // namespace
