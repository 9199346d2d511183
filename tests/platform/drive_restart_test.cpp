// The life of one drive across processes, through the entry points the
// driver uses: a blank image is attached, opened (which formats it and brings
// it to running), closed in order and detached; attached again as a new
// process would, it opens from the checkpoint written at the close with the
// superblock table as it was. A start after a power loss stops, not ready.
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
#include "ftl_assert.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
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

// The open reports ready before the state machine's last step to running;
// under load that step can lag a little.
[[maybe_unused]] bool reaches_run(rvn_controller *c)
{
    for (int i = 0; i < 20000 && sched_system_state(c->scheduler) != STS_RUN; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sched_system_state(c->scheduler) == STS_RUN;
}

constexpr int kIdx = 9;
constexpr const char *kNode = "/dev/qlmv9";
constexpr auto kReadyWait = std::chrono::seconds(60);

class DriveRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qlm_restart_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/drive.img";
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
    }
    void TearDown() override
    {
        if (attached_) stop_process();
        qlm_os_console_capture(false);
        std::remove(image_.c_str());
        rmdir(dir_.c_str());
    }

    // A process of the driver's: attach the image and open the drive; the
    // open's answer once it has returned (bounded wait: a drive that never
    // becomes ready is frozen to end the open).
    qlmError start_process()
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = image_.c_str();
        cfg.media.model = model_;
        if (qlmv_attach(kIdx, &cfg) != NO_ERROR) return ERROR_UNKNOWN;
        attached_ = true;
        hd_ = std::make_unique<qlmv_host_drive>();
        if (qlmv_host_init(hd_.get(), kIdx, nullptr) != NO_ERROR) return ERROR_UNKNOWN;
        return open_as_driver(kNode, kIdx, hd_.get(), false, stopped_in_boot_load, kReadyWait);
    }

    // The boot load has said that it cannot go on (a power-loss start).
    static bool stopped_in_boot_load()
    {
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        return ccp && ccp->pfp_mgr && ccp->pfp_mgr->pf_stop_logged;
    }

    // The orderly close the driver makes, with the block FTL's report of its
    // system-band tail first; then the image is let go as at process end.
    void close_in_order()
    {
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        gsd_sys_band_tail_pba(kIdx, 2ull << ccp->cf.sw_off_blk);
        rvnv_destroy_table(kIdx);
        EXPECT_EQ(rvn_get_ctrl(kIdx), nullptr);
        stop_process();
    }

    void stop_process()
    {
        if (rvn_get_ctrl(kIdx)) release_drive(kIdx);
        if (hd_) qlmv_host_fini(hd_.get());
        hd_.reset();
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
        attached_ = false;
    }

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

    static std::vector<BLOCK_PARAM> table(const rvn_controller *ccp)
    {
        const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
        return std::vector<BLOCK_PARAM>(bm.blockTable, bm.blockTable + ccp->cf.num_blk);
    }

    std::string dir_, image_;
    sim_card_model model_ = SIM_CARD_T0_SMALL;
    std::unique_ptr<qlmv_host_drive> hd_;
    bool attached_ = false;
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
    auto moving = [](const BLOCK_PARAM &b) {
        return b.status == BS_FREE_BLOCK || b.status == BS_FREE_BLOCK_ERASED || b.status == BS_ACTIVE_BLOCK;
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

TEST_F(DriveRestart, StartAfterAPowerLossStopsNotReady)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    // The process ends without a close: the image keeps what the card had
    // written, as after a power cut.
    freeze_rvn(kIdx);
    stop_process();

    (void)qlm_os_console_take();
    EXPECT_NE(start_process(), NO_ERROR);
    EXPECT_NE(rvn_identify_device(kIdx), DEVICE_READY);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("It's a power loss"), std::string::npos);
    EXPECT_NE(log.find("after a power loss is not available"), std::string::npos);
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
        close_in_order();
        ASSERT_EQ(start_process(), NO_ERROR);
        ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        EXPECT_TRUE(reaches_run(ccp));
        EXPECT_EQ(ccp->is_gsd, 1);
        close_in_order();
    }
}

}  // namespace
