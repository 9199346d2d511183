// The life of one drive across processes, through the entry points the
// driver uses: a blank image is attached, opened (which formats it and brings
// it to running), closed in order and detached; attached again as a new
// process would, it opens from the checkpoint written at the close with the
// superblock table as it was. A start after a power loss scans the open
// blocks and comes back running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "b2n_manager.h"
#include "block.h"
#include "cp_writer.h"
#include "ftl_assert.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "platform/drive_process.h"
#include "platform/driver_open.h"
#include "ftl/ftl_fixture.h"
#include "init.h"
#include "os/os_control.h"
#include "pf_protection.h"
#include "pf_services.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "teardown.h"

namespace {

class DriveRestart : public DriveProcess {
protected:
    static void settle(const rvn_controller *ccp)
    {
        for (int i = 0; i < 30000 && rvn_get_act_blk(kIdx, 0) == 0xFFFFFFFFu; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<BLOCK_PARAM> last = table(ccp);
        for (int quiet = 0, i = 0; quiet < 20 && i < 2000; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::vector<BLOCK_PARAM> now = table(ccp);
            quiet = memcmp(now.data(), last.data(), now.size() * sizeof(BLOCK_PARAM)) == 0 ? quiet + 1 : 0;
            last = std::move(now);
        }
    }

    // The running drive closes in order and the next process finds it so.
    void comes_back_after_orderly_close()
    {
        close_in_order();
        ASSERT_EQ(start_process(), NO_ERROR);
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        EXPECT_TRUE(reaches_run(ccp));
        EXPECT_EQ(ccp->is_gsd, 1);
        close_in_order();
    }

    // A copy of the live superblock table: taken between two passes of the
    // scheduler (whose free system rewrites rows) and read whole, byte by
    // byte, against the buffer-to-NAND thread's append points.
    static std::vector<BLOCK_PARAM> table(const rvn_controller *ccp)
    {
        const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
        std::vector<BLOCK_PARAM> t(ccp->cf.num_blk);
        rvn_scheduler *s = ccp->scheduler;
        linux_mutex_lock(&s->scheduler_mutex);
        const auto *from = reinterpret_cast<const xt_u8 *>(bm.blockTable);
        auto *to = reinterpret_cast<xt_u8 *>(t.data());
        for (size_t i = 0; i < t.size() * sizeof(BLOCK_PARAM); i++) to[i] = __atomic_load_n(from + i, __ATOMIC_RELAXED);
        linux_mutex_unlock(&s->scheduler_mutex);
        return t;
    }
};

TEST_F(DriveRestart, OrderlyCloseComesBackFromItsCheckpoint)
{
    // First process: a blank drive is formatted and runs.
    ASSERT_EQ(start_process(), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    EXPECT_TRUE(reaches_run(ccp));
    // The buffer-to-NAND thread opens stream 0's first superblock and the
    // free system refills behind it: the table is compared once it rests.
    settle(ccp);
    const std::vector<BLOCK_PARAM> before = table(ccp);
    const xt_u32 sblocks = ccp->blk_ctrl->block_manager.numOfSuperBlock;
    const xt_u32 gsd = ccp->blk_ctrl->block_manager.gsd_cnt;
    close_in_order();

    // Second process: the same image comes up through the load states.
    (void)qlm_os_console_take();
    ASSERT_EQ(start_process(), NO_ERROR);
    ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    EXPECT_TRUE(reaches_run(ccp));
    EXPECT_EQ(ccp->is_gsd, 1);
    EXPECT_EQ(ccp->report_pf, 0);
    EXPECT_EQ(ccp->pfp_mgr->bt_page_load_state, (xt_u32)BT_PF_DONE);
    settle(ccp);
    EXPECT_EQ((xt_u32)ccp->blk_ctrl->block_manager.numOfSuperBlock, sblocks);
    EXPECT_EQ((xt_u32)ccp->blk_ctrl->block_manager.gsd_cnt, gsd + 1);
    const std::vector<BLOCK_PARAM> after = table(ccp);
    ASSERT_EQ(after.size(), before.size());
    // Superblocks that a stream opens or the free system erases in either
    // process go their own way (a new process opens its streams afresh);
    // every other one comes back exactly as it was.
    // The open-block scan retires the empty blocks it finds (they are
    // erased again before use).
    auto moving = [](const BLOCK_PARAM &b) {
        return b.status == BS_FREE_BLOCK || b.status == BS_FREE_BLOCK_ERASED || b.status == BS_ACTIVE_BLOCK ||
               b.status == BS_DEALLOCATED_BLOCK;
    };
    for (size_t s = 0; s < before.size(); s++) {
        if (moving(before[s]) && moving(after[s])) continue;
        EXPECT_EQ(memcmp(&before[s], &after[s], sizeof(BLOCK_PARAM)), 0)
            << "superblock " << s << " status " << (int)before[s].status << "->" << (int)after[s].status;
    }
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("It's a graceful shutdown"), std::string::npos);
    close_in_order();
}

TEST_F(DriveRestart, StartAfterAPowerLossComesBackRunning)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    // The process ends without a close: the image keeps what the card had
    // written, as after a power cut.
    freeze_rvn(kIdx);
    stop_process();

    (void)qlm_os_console_take();
    ASSERT_EQ(start_process(), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    EXPECT_TRUE(reaches_run(ccp));
    EXPECT_EQ(ccp->is_gsd, 0);
    EXPECT_EQ(ccp->pfp_mgr->bt_page_load_state, (xt_u32)BT_PF_DONE);
    EXPECT_EQ(ccp->pfp_mgr->data_loss, 0);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("It's a power loss"), std::string::npos);
    EXPECT_NE(log.find("Complete power loss handling."), std::string::npos);
    close_in_order();
}

// A new card of every catalog model formats and comes to running; closed in
// order, it comes back from the checkpoint it wrote (on type 5 a system page
// spans both plane halves of its die, written by two programs and read back
// half by half).
TEST_F(DriveRestart, NewCardOfEveryModelFormatsAndRuns)
{
    for (unsigned m = 0; m < SIM_CARD_MODEL_COUNT; m++) {
        model_ = static_cast<sim_card_model>(m);
        SCOPED_TRACE(sim_card_model_name(model_));
        std::remove(image_.c_str());
        ASSERT_EQ(start_process(), NO_ERROR);
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        EXPECT_TRUE(reaches_run(ccp));
        comes_back_after_orderly_close();
    }
}

// Checkpoints written back to back, each asked for as the last one is on
// flash, go round the boot-page ring twice: the erase ahead of the ring
// leaves the next die's block erased before the ring gets there (on a card
// of two dies only the half of a page's positions the ring uses), so that
// every image is written whole, the drive is not frozen and it comes back
// from its last checkpoint.
TEST_F(DriveRestart, BackToBackCheckpointsGoRoundTheRing)
{
    for (sim_card_model m : {SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL}) {
        model_ = m;
        SCOPED_TRACE(sim_card_model_name(model_));
        std::remove(image_.c_str());
        ASSERT_EQ(start_process(), NO_ERROR);
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        ASSERT_TRUE(reaches_run(ccp));
        const qlm_board_nand_type &cf = ccp->cf;
        const xt_u32 positions = (xt_u32)cf.num_ce * cf.num_lun == 2 ? cf.num_ch / 2u : (xt_u32)cf.num_sw_gr * cf.num_sw_ch;
        const xt_u32 ring_writes = ccp->sw_cfg.boot_page_die_num * cp_ring_pages(ccp) * positions / 2;
        const xt_u32 image_writes = ccp->sw_cfg.boot_page_size / (cf.blk0_page_data_unit * 4096);
        const int images = (int)(2 * ring_writes / image_writes) + 2;
        pf_protection_mgr *pmp = ccp->pfp_mgr;
        for (int i = 0; i < images; i++) {
            SCOPED_TRACE(i);
            const int before = qlm_atomic_read(&pmp->finish_cnt);
            rvn_trigger_checkpoint(kIdx);
            for (int t = 0; t < 30000 && qlm_atomic_read(&pmp->finish_cnt) == before &&
                            !qlm_atomic_read(&ccp->flag_dev_freeze);
                 t++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0) << qlm_os_console_take();
            ASSERT_GT(qlm_atomic_read(&pmp->finish_cnt), before);
        }
        comes_back_after_orderly_close();
    }
}

}  // namespace
