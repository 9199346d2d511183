// Drive open over the driver stand-in and the simulated card: the bring-up
// reads the card's own descriptor and registers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "ftl/ftl_fixture.h"
#include "init.h"
#include "log.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_regs.h"

namespace {

constexpr int kIdx = 21;
constexpr const char *kNode = "/dev/qlmv21";

class OpenStack : public ::testing::Test {
protected:
    void SetUp() override { qlm_os_console_capture(true); }
    void TearDown() override
    {
        release_drive(kIdx);
        if (host_ready) qlmv_host_fini(hd.get());
        if (d) {
            EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
        }
        qlm_os_console_capture(false);
    }
    // An in-memory card of the small NAND type 0 model with its board-type
    // register, and the driver's host part of it.
    void host(const qlmv_host_opts *opts = nullptr, xt_u32 board_type = 0)
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        sim_regs_default_config(&cfg.media.regs);
        cfg.media.regs.board_type = board_type;
        cfg.media.regs_set = QLM_TRUE;
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        d = qlmv_drive_at(kIdx);
        ASSERT_EQ(qlmv_host_init(hd.get(), kIdx, opts), NO_ERROR);
        host_ready = true;
    }
    // Opens the node and, standing in for the scheduler, reports the drive
    // ready once its controller is built.
    qlmError open_until_ready(xt_u8 *id)
    {
        std::atomic<bool> opened{false};
        qlmError rc = ERROR_UNKNOWN;
        std::thread opener([&] {
            rc = rvnv_open_rvn_dev(kNode, id, 0, &hd->gctx, qlmv_rvn_thread_register);
            opened = true;
        });
        while (!opened.load()) {
            rvn_controller *c = rvn_get_ctrl(kIdx);
            rvn_scheduler *s = c && ctrl_built(c) == 1 ? ctrl_scheduler(c) : nullptr;
            if (s) qlm_atomic_set(&s->device_ready, CSP_READY);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        opener.join();
        return rc;
    }

    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    bool host_ready = false;
    qlmv_drive *d = nullptr;
};

TEST_F(OpenStack, BringUpReadsTheCard)
{
    host(nullptr, 40);
    xt_u8 id = 0;
    ASSERT_EQ(open_until_ready(&id), NO_ERROR);
    EXPECT_EQ(id, kIdx);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    const qlm_board_nand_type *cf = sim_drive_descriptor(qlmv_media(d));
    // The controller runs on the card's descriptor, with the feature bits
    // the card reports in its feature register.
    qlm_board_nand_type want = *cf;
    want.b17_mlc_prog_susp = ccp->cf.b17_mlc_prog_susp;
    want.lba_chk_4B = ccp->cf.lba_chk_4B;
    want.multi_sec_nor_dump = ccp->cf.multi_sec_nor_dump;
    want.nor_mapping = ccp->cf.nor_mapping;
    want.seq_read_eh = ccp->cf.seq_read_eh;
    want.lba_mismatch_chk_with_mask = ccp->cf.lba_mismatch_chk_with_mask;
    want.arc_enable = ccp->cf.arc_enable;
    EXPECT_EQ(memcmp(&ccp->cf, &want, sizeof(want)), 0);
    EXPECT_EQ(ccp->sw_cfg.number_of_die, (xt_u32)cf->num_lun * cf->num_ce);
    EXPECT_EQ(ccp->sw_cfg.num_blk_entrity % 32, 0u);
    EXPECT_EQ(ccp->erase_group, ccp->sw_cfg.number_of_die / 2);
    EXPECT_EQ(ccp->image_saddr, 0x1000000u);
    EXPECT_EQ(qlm_atomic_read(&ccp->thrd_init_cnt), 2);
    EXPECT_NE(hd->sched_thread, nullptr);  // registered through the driver's callback
    EXPECT_EQ(hd->sched_thread, &ccp->scheduler->scheduler_thread);

    // A second open finds the drive without opening the device again.
    EXPECT_EQ(rvnv_open_rvn_dev(kNode, &id, 0, &hd->gctx, qlmv_rvn_thread_register), NO_ERROR);
    EXPECT_EQ(qlmv_open_count(d), 1);
    EXPECT_TRUE(contains(qlm_os_console_take(), "Device ready."));
}

TEST_F(OpenStack, GoldImageIdentifiesTheCardOnly)
{
    qlmv_host_opts o;
    qlmv_default_host_opts(&o);
    o.goldimg = 1;
    host(&o);
    xt_u8 id = 0;
    ASSERT_EQ(rvnv_open_rvn_dev(kNode, &id, 0, &hd->gctx, qlmv_rvn_thread_register), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp, nullptr);
    EXPECT_EQ(ccp->scheduler, nullptr);
    EXPECT_EQ(ccp->cf.nand_type, sim_drive_descriptor(qlmv_media(d))->nand_type);
    EXPECT_EQ(ccp->image_saddr, 0x800000u);
}

TEST_F(OpenStack, NodeThatIsNotAttachedCannotOpen)
{
    host();
    xt_u8 id = 0;
    EXPECT_EQ(rvnv_open_rvn_dev("/dev/qlmv22", &id, 0, &hd->gctx, qlmv_rvn_thread_register),
              ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_EQ(rvn_get_ctrl(22), nullptr);
    EXPECT_TRUE(contains(qlm_os_console_take(), "Could not open dev /dev/qlmv22, or it's not available"));
}

}  // namespace
