// The block FTL on an opened simulated drive, as the driver runs it: started
// after the device-layer open, its assert thread serving the drive, stopped
// in order before the close.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "blk_ftl/blk_ftl_rig.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_device.h"
#include "platform/driver_open.h"
#include "pf_services.h"
#include "simdrive/sim_card.h"
#include "teardown.h"

namespace {

constexpr int kIdx = 11;
constexpr const char *kNode = "/dev/qlmv11";

class BlkFtlDrive : public ::testing::Test {
protected:
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};

    void SetUp() override
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.model = SIM_CARD_T0_SMALL;
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        ASSERT_EQ(qlmv_host_init(hd.get(), kIdx, nullptr), NO_ERROR);
        qlm_os_console_capture(true);
        // A blank drive is formatted and comes up running.
        ASSERT_EQ(open_as_driver(kNode, kIdx, hd.get(), false), NO_ERROR);
        ASSERT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
        (void)qlm_os_console_take();
    }
    void TearDown() override
    {
        qlmv_blk_ftl_stop(hd.get());
        if (rvn_get_ctrl(kIdx)) rvnv_destroy_table(kIdx);
        qlm_os_console_capture(false);
        qlmv_host_fini(hd.get());
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
    }
    xt_32 assert_state() { return qlm_atomic_read(&hd->pool.thread_array[QLM_PRIV_THREAD_SLOT_ASSERT].state); }
};

TEST_F(BlkFtlDrive, StartsOnAnOpenedDriveAndStopsCleanlyBeforeTheClose)
{
    ASSERT_EQ(qlmv_blk_ftl_start(hd.get(), 1), NO_ERROR);
    ASSERT_NE(hd->blk_ftl, nullptr);
    EXPECT_EQ(qlmv_blk_ftl_start(hd.get(), 1), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_TRUE(eventually([&] { return assert_state() == QLM_THRD_RUNNING; }));
    // The device layer knows the pool: its scheduler sits in pointer slot 0.
    EXPECT_NE(hd->pool.c_thread_array[QLM_RVN_THREAD_SLOT_SCHED], nullptr);

    qlmv_blk_ftl_stop(hd.get());
    EXPECT_EQ(hd->blk_ftl, nullptr);
    EXPECT_EQ(assert_state(), QLM_THRD_STOPPED);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("qlm_exit_all_threads, exit at normal flow"), std::string::npos);
    EXPECT_NE(log.find("qlm_assert_thread: Finish qlm_assert thread"), std::string::npos);
    EXPECT_EQ(log.find("device freezed"), std::string::npos);

    // The drive closes in order after the block FTL has stopped.
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    gsd_sys_band_tail_pba(kIdx, 2ull << ccp->cf.sw_off_blk);
    rvnv_destroy_table(kIdx);
    EXPECT_EQ(rvn_get_ctrl(kIdx), nullptr);
}

}  // namespace
