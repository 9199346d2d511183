// The metadata cross-checker on a running drive, through the driver's
// cross-check service: after a load of sequential and random writes that
// fills and seals user superblocks, the map agrees with the chunks it points
// at, every sealed block's map log with the chunks it names and every
// section of the system band with its summary; an LBA whose map entry is
// made to point at another LBA's chunk is named, with the block that chunk
// lies in, and so is a system block whose summary does not read. The
// checker reads only: the data reads back unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "address.h"
#include "blk_ftl/blk_stack_rig.h"
#include "driver/qlmv_device.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "meta_data_verify.h"
#include "mpage.h"
#include "mpage_flush.h"
#include "mpage_summary.h"
#include "os/os_control.h"
#include "recovery_util.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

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
    (void)qlm_os_console_take();
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("cross check for test found no error (map scan: 0, map logs: 0, system band: 0)"),
              std::string::npos)
        << log;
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

    (void)qlm_os_console_take();
    const int errors = qlm_gsd_verify_invalid(drv(), "test", 1);
    const std::string log = qlm_os_console_take();
    EXPECT_GT(errors, 0);
    // The report says what disagreed and where: the finding names the LBA,
    // the block its entry points into and the LBA that chunk holds; the
    // summary gives each check's count and the last finding in words.
    char finding[128], summary[256];
    snprintf(finding, sizeof finding, "lba 0x%llx names block %u at 0x%llx, whose chunk holds lba 0x%llx",
             (unsigned long long)victim, blk, (unsigned long long)theirs.pba, (unsigned long long)other);
    snprintf(summary, sizeof summary,
             "cross check for test found %d errors (map scan: %d, map logs: 0, system band: 0), the last: lba 0x%llx, "
             "block %u, loc %u (map scan: the chunk holds another LBA)",
             errors, errors, (unsigned long long)victim, blk, (unsigned)VFY_LOC_SCAN_MISMATCH);
    EXPECT_NE(log.find(finding), std::string::npos) << finding << "\n" << log;
    EXPECT_NE(log.find(summary), std::string::npos) << summary << "\n" << log;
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

// A sealed user block whose map log, as the map-log check read it, names
// other LBAs than the chunks it points at: the check names the LBAs, one
// error per block of the run, at location 29; an offset-table entry inside
// a map-log entry is location 25 and its write unit is left out. The same
// block as it stands on flash agrees.
TEST_F(MetaDataVerify, TheMapLogCheckFindsAPlantedMismatchBetweenAMapLogAndItsChunks)
{
    load(2, 500, 11);
    mim_mem_id_t *t = drv()->gpmem_id;
    xt_u32 blk = MIM_MAX_MEM_ID;
    for (xt_u32 b = 0; b < drv()->num_block + 2 && blk == MIM_MAX_MEM_ID; b++)
        if (qlm_atomic_read(&t->param_nps[b].seal) == SEAL_DONE && is_user_stream(t->ps.param[b].stream)) blk = b;
    ASSERT_NE(blk, (xt_u32)MIM_MAX_MEM_ID);
    ASSERT_EQ(mdata_vfy_init(drv()), NO_ERROR);
    mdata_vfy_t *v = drv()->g_mdata_vfy;
    EXPECT_EQ(mdata_vfy_maplog_block(drv(), blk), 0u);

    auto *ml = static_cast<maplog_vfy_ctx *>(qlm_malloc(sizeof(maplog_vfy_ctx)));
    ASSERT_NE(ml, nullptr);
    std::memset(ml, 0, sizeof *ml);
    linux_init_waitqueue_head(&ml->wq);
    __linux_spin_lock_init(&ml->cb_lock);
    v->ml_vfy_ctx = ml;
    struct plant {
        const char *what;
        bool offset;     // the offset table's entry, else the map log's
        xt_u32 loc;
    };
    const plant plants[] = {
        {"a map-log entry's LBA moved", false, VFY_LOC_ML_LBA},
        {"an offset-table entry inside a map-log entry", true, VFY_LOC_ML_OFFSET},
    };
    for (const plant &p : plants) {
        SCOPED_TRACE(p.what);
        v->err_found = v->err_per_blk = 0;
        v->last_err_loc = ~0u;
        ASSERT_EQ(init_maplog_vfy_ctx(drv(), blk), NO_ERROR);
        read_all_meta(drv());
        ASSERT_EQ(get_vfy_mm_4k(ml, MLOG), ml->mlog_4k);
        ASSERT_EQ(get_vfy_mm_4k(ml, OFFSET), ml->offset_4k);
        // The first write unit with entries, and its first entry.
        xt_u32 b2n = 0;
        while (b2n < ml->footer->total_b2n && ml->vfy_mm.offset[b2n].ml_offset == MLOG_NO_OFFSET) b2n++;
        ASSERT_LT(b2n, ml->footer->total_b2n);
        mlog_entry &e = ml->vfy_mm.mlog[ml->vfy_mm.offset[b2n].ml_offset / sizeof(mlog_entry)];
        mentry run;
        run.data = e.map_entry;
        const xt_u64 lba = e.lba + 0x10000;
        xt_u32 expected = 1;
        if (p.offset) {
            ml->vfy_mm.offset[b2n].ml_offset += 8;
        } else {
            e.lba = lba;
            expected = (xt_u32)run.nr_extra_lba + 1;
        }
        verify_maplog(drv());
        EXPECT_EQ(v->err_per_blk, expected);
        EXPECT_EQ(v->err_found, expected);
        EXPECT_EQ(v->last_err_loc, p.loc);
        EXPECT_EQ(v->last_err_blk, blk);
        if (!p.offset) {
            // The chunks come back in any order: any LBA of the run.
            EXPECT_GE(v->last_err_lba, lba);
            EXPECT_LE(v->last_err_lba, lba + run.nr_extra_lba);
        }
        reset_maplog_vfy_ctx(ml);
    }
    linux_destroy_waitqueue_head(&ml->wq);
    qlm_free(ml);
    v->ml_vfy_ctx = nullptr;
    // Nothing on flash changed: the block's map log still agrees.
    EXPECT_EQ(mdata_vfy_maplog_block(drv(), blk), 0u);
}

// The block data check walks the chunk headers of every user block: on a
// healthy drive every chunk is the map's or older than the map's. An LBA
// whose map entry is moved back onto an older chunk of another LBA, while
// its own newer chunk lies in the open block, is named with both locations
// (location 13).
TEST_F(MetaDataVerify, TheBlockDataCheckFindsAChunkNewerThanTheMap)
{
    load(2, 500, 11);
    ASSERT_EQ(mdata_vfy_init(drv()), NO_ERROR);
    mdata_vfy_t *v = drv()->g_mdata_vfy;
    v->err_found = 0;
    (void)qlm_os_console_take();
    mdata_vfy_scan_all_valid_mem_ids(drv());
    std::string log = qlm_os_console_take();
    EXPECT_EQ(v->err_found, 0u) << log;
    // Both sealed blocks and the open one were walked.
    size_t walked = 0;
    for (size_t at = 0; (at = log.find(" 0 Errors in this blk", at)) != std::string::npos; at++) walked++;
    EXPECT_GE(walked, 3u) << log;

    const xt_u64 victim = written_ - 1, other = 1000;
    const mentry mine = entry_of(victim), theirs = entry_of(other);
    ASSERT_TRUE(mentry_has_data(mine));
    ASSERT_TRUE(mentry_has_data(theirs));
    ASSERT_EQ(qlm_atomic_read(&drv()->gpmem_id->param_nps[rvn_pba2sbid(kIdx, mine.pba)].seal), 0);
    plant(victim, theirs);
    mdata_vfy_scan_all_valid_mem_ids(drv());
    log = qlm_os_console_take();
    EXPECT_GE(v->err_found, 1u);
    char line[160];
    snprintf(line, sizeof line, "lba: 0x%llx l2p_tree_pba: 0x%llx", (unsigned long long)victim,
             (unsigned long long)theirs.data);
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("cross check tool hit error at loc 13"), std::string::npos);
}

// The system band, written well past its first sections: every summary
// stands where it must and names what each slot holds. A summary slot that
// no longer reads is named with its block (location 6); the check leaves
// the band as it was.
TEST_F(MetaDataVerify, TheSystemBandCheckNamesABlockWhoseSummaryDoesNotRead)
{
    load(2, 500, 11);
    ASSERT_EQ(mpage_flush_all_mpage(drv(), drv()->l2pmap_ctx->virt_cap), NO_ERROR);
    wait_sys_stream_traffic_done(drv());
    const xt_u32 b = sys_open_block(drv());
    ASSERT_NE(b, SYS_NO_BLOCK);
    ASSERT_GT(mpage_get_current_append_point(drv(), 0), 2 * SUMRY_SECTION_SLOTS);
    mdata_vfy_t *v = nullptr;
    for (xt_u32 debug : {0u, 1u}) {
        SCOPED_TRACE(debug);
        mdata_vfy_sys_band(drv(), debug);
        v = drv()->g_mdata_vfy;
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->err_found, 0u);
    }

    // The summary of the block's first section fails on every die of its
    // page: no parity rebuilds it.
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    sim_drive *m = qlmv_media(qlmv_drive_at(kIdx));
    sim_hw_addr a{};
    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(m),
                            remap_xlat(ccp->blk_ctrl, rvn_get_sys_pba(kIdx, b, SUMRY_DATA_SLOTS) & PBA_NONE), &a),
              NO_ERROR);
    sim_fault f{};
    f.kind = SIM_FAULT_READ;
    f.die = SIM_ANY;
    f.block = a.block;
    f.page = a.page;
    f.clear_step = SIM_STEP_NEVER;
    xt_u32 id = 0;
    ASSERT_EQ(sim_nand_fault_add(sim_drive_nand(m), &f, &id), NO_ERROR);
    v->last_err_blk = ~0u;
    mdata_vfy_sys_band(drv(), 0);
    (void)sim_nand_fault_remove(sim_drive_nand(m), id);
    // That die page may hold the summary of a later section too.
    EXPECT_GE(v->err_found, 1u);
    EXPECT_EQ(v->last_err_blk, b);
    EXPECT_EQ(v->last_err_loc, (xt_u32)VFY_LOC_SYS_SUMRY);
    for (xt_u64 lba = 0; lba < written_; lba += 97) ASSERT_TRUE(reads_back(lba)) << lba;
}

// The wait for an idle band samples its count of opened blocks once a
// minute and gives up on a stopped drive: a band that does not change is
// idle after four minutes, never sooner.
TEST(SystemBandIdle, AQuietBandIsIdleAfterFourMinutes)
{
    auto d = std::make_unique<qlm_mul_drv>();
    auto m = std::make_unique<mpage_mgr_t>();
    std::memset(static_cast<void *>(d.get()), 0, sizeof(qlm_mul_drv));
    std::memset(static_cast<void *>(m.get()), 0, sizeof(mpage_mgr_t));
    d->mpage_mgr = m.get();
    qlm_os_clock_use_virtual(1000000, true);
    const xt_u64 t0 = qlm_gettimeus();
    const qlmError rc = wait_system_stream_idle(d.get());
    const xt_u64 waited = qlm_gettimeus() - t0;
    qlm_os_clock_use_real();
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(waited, 4ull * 60 * 1000000);
}

}  // namespace
