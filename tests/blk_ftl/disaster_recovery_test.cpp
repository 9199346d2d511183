// Disaster recovery on a simulated drive, through the driver's entry
// points: a drive that was written (sealed blocks, overwrites, an open
// block) and stopped in order has its system band made unreadable and is
// started in disaster-recovery mode. The map is rebuilt from the user
// blocks: every LBA reads back its newest data, the start ends with the
// stored state of rebuild done, and the cross-checker finds the rebuilt map
// consistent with the data.
#include <gtest/gtest.h>

#include <vector>

#include "blk_ftl/blk_stack_rig.h"
#include "block.h"
#include "driver/qlmv_device.h"
#include "flat_map.h"
#include "master_table.h"
#include "meta_data_verify.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace {

using DisasterRecovery = BlkStackRig;

TEST_F(DisasterRecovery, AnUnreadableSystemBandStartsThroughDisasterRecoveryWithEveryLbaBack)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    // Two sealed blocks, then overwrites spread over them that end in the
    // open block.
    load(2, 600, 5);
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    // The superblocks of the system band (the map pages), as the device
    // layer's block table has them.
    std::vector<xt_u32> sys;
    {
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        const auto &bm = ccp->blk_ctrl->block_manager;
        for (xt_u32 blk = 2; blk < ccp->cf.num_blk; blk++)
            if (bm.blockTable[blk].stream == 6 && bm.blockTable[blk].status != BS_FREE_BLOCK &&
                bm.blockTable[blk].status != BS_FREE_BLOCK_ERASED)
                sys.push_back(blk);
    }
    ASSERT_FALSE(sys.empty());
    sim_nand *nand = sim_drive_nand(qlmv_media(qlmv_drive_at(kIdx)));
    std::vector<xt_u32> faults;
    for (xt_u32 blk : sys) {
        sim_fault f{};
        f.kind = SIM_FAULT_READ;
        f.die = SIM_ANY;
        f.block = blk;
        f.page = SIM_ANY;
        f.clear_step = SIM_STEP_NEVER;
        xt_u32 id = 0;
        ASSERT_EQ(sim_nand_fault_add(nand, &f, &id), NO_ERROR);
        faults.push_back(id);
    }
    start_blk(true);
    EXPECT_EQ(fm_get_current_state(drv()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(qlm_atomic_read(&drv()->delay_data_loss), 0);
    for (xt_u64 l = 0; l < written_; l += 7) ASSERT_TRUE(reads_back(l)) << l;
    for (xt_u64 l = 0; l < written_; l++) {
        if (gen_[l]) {
            ASSERT_TRUE(reads_back(l)) << l;
        }
    }
    EXPECT_EQ(qlm_gsd_verify_invalid(drv(), "test", 1), 0);
    for (xt_u32 id : faults) (void)sim_nand_fault_remove(nand, id);
}

}  // namespace
