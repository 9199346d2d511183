// The driver stand-in under the device layer: a drive opened through the
// device layer's open with the host part's parameter block, commands taken
// and submitted by the command engine, their completions dispatched back by
// the driver's completion thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "platform/driver_open.h"
#include "block.h"
#include "flashmanager.h"
#include "scheduler.h"
#include "ftl/ftl_fixture.h"
#include "init.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_nand.h"

namespace {

constexpr int kIdx = 7;
constexpr const char *kNode = "/dev/qlmv7";

struct Issuer {
    std::mutex m;
    std::condition_variable cv;
    std::vector<qlmError> st;

    static qlmError done(qlmError status, void *ctx, xt_u32)
    {
        auto *i = static_cast<Issuer *>(ctx);
        std::lock_guard<std::mutex> g(i->m);
        i->st.push_back(status);
        i->cv.notify_all();
        return NO_ERROR;
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return st.size() >= n; });
    }
};

class DriverStack : public ::testing::Test {
protected:
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    qlmv_drive *d = nullptr;
    rvn_controller *ccp = nullptr;

    void SetUp() override
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        d = qlmv_drive_at(kIdx);
        ASSERT_EQ(qlmv_host_init(hd.get(), kIdx, nullptr), NO_ERROR);
        // These tests need only the command engine: the drive is declared
        // ready at once instead of waiting for its format.
        ASSERT_EQ(open_as_driver(kNode, kIdx, hd.get(), true), NO_ERROR);
        ccp = rvn_get_ctrl(kIdx);
        ASSERT_NE(ccp, nullptr);
        ASSERT_NE(ccp->flash_mgr, nullptr);
    }
    void TearDown() override
    {
        release_drive(kIdx);
        qlmv_host_fini(hd.get());
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
    }

    // An erase of die 0 of `block` through the command engine.
    qlmError erase(xt_u32 block, Issuer *who)
    {
        flash_mgr_t *fmp = ccp->flash_mgr;
        const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_ERASE);
        if (fid == QLM_APPQ_NO_SLOT)
            return ERROR_TOO_MANY_COMMANDS;
        rvn_app_cmd_new *s = fm_app_cmd(ccp, QLM_HWQ_ERASE, fid);
        sim_hw_addr a{block, 0, 0, 0, 0, 0, 0};
        s->rw.opcode = qlm_cmd_erase;
        s->rw.length = 7;
        s->rw.slba.erase.pba = sim_hw_encode(sim_drive_descriptor(qlmv_media(d)), &a);
        s->app_ctrl.cp = CP_RAW;
        // Its software address: superblock `block` (an erase failure in
        // superblock 0 stops the drive).
        s->app_ctrl.erase.sw_pba = (xt_u64)block << ccp->cf.sw_off_blk;
        s->app_ctrl.cb = Issuer::done;
        s->app_ctrl.context = who;
        return fm_submit_app_cmd(fmp, QLM_HWQ_ERASE, fid, &FM_SUBMIT_NAND, 0);
    }
};

TEST_F(DriverStack, OpenRegistersTheSchedulerAndTheQueues)
{
    EXPECT_NE(hd->sched_thread, nullptr);
    EXPECT_EQ(ccp->ftl_mq_ctx, &hd->mq);
    EXPECT_EQ(qlmv_open_count(d), 1);   // held by the device layer
    // The device layer's allocations went through the driver's pools.
    EXPECT_GT(qlm_atomic_read(&hd->mp_live), 0);
}

// A completion the card posts reaches the issuer's callback through the
// device layer's dispatcher, and the slot goes back to the queue; once the
// card is gone the issuer hears so.
TEST_F(DriverStack, CommandsCompleteThroughTheDispatcher)
{
    Issuer who;
    ASSERT_EQ(erase(2, &who), NO_ERROR);
    ASSERT_TRUE(who.wait_for(1));
    EXPECT_EQ(who.st[0], NO_ERROR);

    qlmv_set_gone(d, true);
    ASSERT_EQ(erase(3, &who), NO_ERROR);
    ASSERT_TRUE(who.wait_for(2));
    EXPECT_EQ(who.st[1], ERROR_DEVICE_GONE);
    qlmv_set_gone(d, false);

    // Both slots were released by their completions.
    qlm_app_queue *q = fm_app_queue(ccp, QLM_HWQ_ERASE);
    for (int i = 0; i < 1000 && qlm_atomic_read(&q->acmd_otd) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(qlm_atomic_read(&q->acmd_otd), 0);
    EXPECT_EQ(q->appq_pending_commands[1], 0);
}

// A plane that fails on the card makes the erase a media error for its
// issuer, the erase-failure handler marks that plane grown bad, and the slot
// still goes back to the queue.
TEST_F(DriverStack, FailedEraseReachesTheIssuerAsMediaError)
{
    sim_drive *media = qlmv_media(d);
    const sim_geometry *g = sim_drive_geometry(media);
    ASSERT_EQ(sim_nand_mark_factory_bad(sim_drive_nand(media), sim_die_index(g, 0, 0, 0), 1, 4), NO_ERROR);
    // The bring-up sets the health counters up (to zero on a new drive)
    // once the boot pages are loaded: count only after that.
    for (int i = 0; i < 10000 && !__atomic_load_n(&ccp->init_ready, __ATOMIC_ACQUIRE); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(__atomic_load_n(&ccp->init_ready, __ATOMIC_ACQUIRE));
    const xt_32 errors_before = bm_count_read(&ccp->blk_ctrl->block_manager.erase_err_cnt);
    Issuer who;
    ASSERT_EQ(erase(4, &who), NO_ERROR);
    ASSERT_TRUE(who.wait_for(1));
    EXPECT_EQ(who.st[0], ERROR_MEDIA_ERROR);
    EXPECT_EQ(ccp->blk_ctrl->block_manager.fblock[4][0].gbb_bitmap, 0x2);
    EXPECT_EQ(bm_count_read(&ccp->blk_ctrl->block_manager.erase_err_cnt), errors_before + 1);
    qlm_app_queue *q = fm_app_queue(ccp, QLM_HWQ_ERASE);
    for (int i = 0; i < 1000 && qlm_atomic_read(&q->acmd_otd) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(qlm_atomic_read(&q->acmd_otd), 0);
}

}  // namespace
