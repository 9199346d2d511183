// The metadata cross-checker on a running drive, through the driver's
// cross-check service: after a load of sequential and random writes that
// fills and seals user superblocks, the map agrees with the chunks it points
// at and every sealed block's map log with the chunks it names; an LBA whose
// map entry is made to point at another LBA's chunk is named, with the block
// that chunk lies in. The checker reads only: the data reads back unchanged.
#include <gtest/gtest.h>

#include "blk_ftl/blk_stack_rig.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "meta_data_verify.h"

namespace {

class MetaDataVerify : public BlkStackRig {
protected:
    void SetUp() override
    {
        BlkStackRig::SetUp();
        ASSERT_EQ(start_process(), NO_ERROR);
        start_blk();
    }
    mentry entry_of(xt_u64 lba)
    {
        mentry e;
        e.data = MENTRY_NONE;
        (void)mdata_vfy_map_entry(drv(), lba, &e);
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
};

// A healthy drive after a long random load: both checks over the whole
// drive find nothing, and the data still reads back.
TEST_F(MetaDataVerify, AHealthyDrivePassesBothChecks)
{
    load(2, 4000, 11);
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
    load(2, 500, 11);
    const xt_u64 victim = 1000, other = 2002;
    const mentry theirs = entry_of(other);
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
    };
    const row rows[] = {
        {victim, 2},      // the chunk's LBA differs: found by the read and by the comparison
        {other, 0},
        {kLbas - 1, 3},   // never written: no address, no read, no match
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.lba);
        v->err_found = 0;
        EXPECT_EQ(mdata_vfy_scan_single_lba(drv(), r.lba), 0);
        EXPECT_EQ(v->err_found, r.errors);
    }
    // Nothing was changed by the checks: the other LBA reads its own data.
    EXPECT_TRUE(reads_back(other));
}

}  // namespace
