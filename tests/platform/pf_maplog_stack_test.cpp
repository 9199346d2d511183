// Power cuts through the whole stack that leave a user block's metadata
// half written (the metadata flusher stopped inside the map log, the CLEN
// log, the offset table or before the footer). After the next start the
// block reads like any sealed block (its footer whole, its map log
// describing its data) and every write the drive acknowledged reads back.
#include "address.h"
#include "platform/pf_cut_rig.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_nand.h"

namespace {

class PfMaplogStack : public PfCutRig, public ::testing::WithParamInterface<sim_card_model> {
protected:
    PfMaplogStack() { model_ = GetParam(); }
};

struct CutPoint {
    const char *name;
    xt_u32 part, unit, blocks_per_write;
};

// A block fills, its metadata write stops at the given point, power is cut:
// the start rewrites what is missing, the block is sealed with a footer
// that describes it, no data-loss mode, and every acknowledged write reads
// back, also after the drive took more writes and an orderly stop and start.
// On both card layouts (types 0 and 5).
TEST_P(PfMaplogStack, AMetadataWriteCutAnywhereIsCompletedByTheStart)
{
    const CutPoint cuts[] = {
        {"before the map log", FM_META_MLOG, 0, 8},
        {"inside the map log", FM_META_MLOG, 20, 8},
        {"inside the CLEN log", FM_META_CLEN, 6, 8},
        {"inside the offset table", FM_META_OFFSET, 4, 8},
        {"before the footer", FM_META_FOOTER, 0, 8},
    };
    for (const CutPoint &c : cuts) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_fresh());
        std::mt19937_64 g(c.part * 10 + c.unit);
        fm_meta_test_cut(hd()->blk_ftl, c.part, c.unit);
        const xt_u32 blk = write_until_cut(g, c.blocks_per_write);
        ASSERT_NE(blk, 0u) << "no block's metadata was cut";
        (void)qlm_os_console_take();
        cut_power();
        start_after_cut();
        const std::string log = qlm_os_console_take();
        qlm_mul_drv *d = hd()->blk_ftl;
        EXPECT_NE(log.find("start rebuild partial maplog for block: " + std::to_string(blk)), std::string::npos)
            << log;
        EXPECT_NE(log.find("flush footer done"), std::string::npos) << "the cut block got no footer";
        EXPECT_EQ(qlm_atomic_read(&d->delay_data_loss), 0) << "data-loss mode after the start";
        xt_u32 lbas = 0;
        expect_sealed_whole(blk, &lbas);
        EXPECT_EQ(check_all(), 0u);
        for (xt_u32 i = 0; i < 200; i++) ASSERT_EQ(write(g() % (kLbas - 4), 4, 100000 + i), 0);
        EXPECT_EQ(check_all(), 0u);
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        ASSERT_EQ(start_process(), NO_ERROR);
        start_host_io();
        EXPECT_EQ(check_all(), 0u) << "after an orderly stop and start";
        xt_u32 again = 0;
        expect_sealed_whole(blk, &again);
        EXPECT_EQ(again, lbas);
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        if (HasFailure()) break;
    }
}

// A block's metadata write is cut inside its map log and, at the start
// after the cut, the first page of the map log that reached flash does not
// read (its parity group was never completed, so no parity rebuilds it).
// The read fails instead of waiting for a parity that never comes: the
// start ends, nothing is rebuilt for the block, and the drive holds its
// data under the read/write lock of data loss (no read returns anything but
// what was written).
TEST_P(PfMaplogStack, AMapLogPageThatDoesNotReadEndsTheStartInDataLossMode)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::mt19937_64 g(77);
    // Map-log units reach flash a die's program at a time: one page of 16
    // units on type 0, three pages of 8 units on type 5.
    fm_meta_test_cut(hd()->blk_ftl, FM_META_MLOG, GetParam() == SIM_CARD_T5_SMALL ? 28 : 20);
    const xt_u32 blk = write_until_cut(g, 8);
    ASSERT_NE(blk, 0u) << "no block's metadata was cut";
    cut_power();
    device_start_after_cut();
    const xt_u64 ml = ccp_->blk_ctrl->block_manager.blockTable[blk].ml_PBA;
    ASSERT_NE(ml, 0u);
    sim_drive *m = qlmv_media(qlmv_drive_at(kIdx));
    sim_hw_addr a{};
    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(ccp_->blk_ctrl, ml), &a), NO_ERROR);
    sim_fault f{};
    f.kind = SIM_FAULT_READ;
    f.die = sim_die_index(sim_drive_geometry(m), a.ch, a.ce, a.lun);
    f.block = a.block;
    f.page = a.page;
    f.clear_step = SIM_STEP_NEVER;
    ASSERT_EQ(sim_nand_fault_add(sim_drive_nand(m), &f, nullptr), NO_ERROR);
    (void)qlm_os_console_take();
    EXPECT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    (void)qlmv_blk_io_start(hd(), kLbas);
    // The state the rebuild decided holds from the moment the start returns,
    // in the block FTL and in the driver alike.
    EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->device_state), QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
    EXPECT_EQ(qlm_atomic_read(&hd()->mdrv_state), QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("no parity will be written for pba"), std::string::npos) << "the read did not fail";
    EXPECT_NE(log.find("read_meta_page, media error"), std::string::npos);
    std::vector<xt_u8> got(4096), want(4096);
    for (const auto &[lba, version] : acked_) {
        if (qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()) != 0) continue;
        fill(lba, version, want.data());
        if (got != want) {
            ADD_FAILURE() << "LBA " << lba << " reads data never acknowledged there";
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, PfMaplogStack, ::testing::Values(SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL),
                         [](const ::testing::TestParamInfo<sim_card_model> &i) {
                             return std::string(i.param == SIM_CARD_T0_SMALL ? "Type0" : "Type5");
                         });

}  // namespace
