// The health modes of a drive across processes, through the entry points the
// driver uses: a mode entered with the driver's drive state machine takes a
// checkpoint, so its flags are there again after an orderly close and a new
// open; leaving the modes is as lasting.
#include <gtest/gtest.h>

#include "block.h"
#include "driver/qlmv_host.h"
#include "health_mode.h"
#include "platform/drive_process.h"
#include "rvn_controller.h"

namespace {

using HealthModeDrive = DriveProcess;

TEST_F(HealthModeDrive, ModesSurviveARestartAndSoDoesTheirEnd)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    // The open registered the driver's drive state machine.
    rvn_set_media_err(kIdx, MEDIA_ERROR_RW_LOCK);
    rvn_set_data_loss_mode(kIdx);
    rvn_update_lbamismatch_log(kIdx, 1234);
    ASSERT_EQ(rvn_is_nonassert_rwlock(kIdx), 1u);
    rvn_enter_rwlock_mode(kIdx);
    EXPECT_EQ(qlm_atomic_read(&hd_->mdrv_state), QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS);
    rvn_wait_checkpoint_write_done(kIdx);
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_is_nonassert_rwlock(kIdx), 1u);
    EXPECT_EQ(rvn_is_nonassert_data_loss(kIdx), 1u);
    EXPECT_EQ(rvn_is_data_loss_mode(kIdx), 1);
    const BLOCK_MANAGER &bm = rvn_get_ctrl(kIdx)->blk_ctrl->block_manager;
    EXPECT_EQ(+bm.lba_mismatch_cnt, 1u);
    EXPECT_EQ(+bm.lba_mismatch_fifo[0], 1234u);
    // The administration command's way out: reset, clear, checkpoint.
    rvn_reset_data_loss_mode(kIdx);
    rvn_clear_read_only_signal(kIdx);
    rvn_start_checkpoint(kIdx);
    rvn_wait_checkpoint_write_done(kIdx);
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_is_nonassert_rwlock(kIdx), 0u);
    EXPECT_EQ(rvn_is_nonassert_readonly(kIdx), 0u);
    EXPECT_EQ(rvn_is_data_loss_mode(kIdx), 0);
    close_in_order();
}

}  // namespace
