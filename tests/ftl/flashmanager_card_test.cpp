// The command engine against the simulated card's command model: commands
// go from a slot to the card, and the card's own completion records come
// back through the erase-queue poll and the dispatcher to the issuer.
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "cmdengine_fixture.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_cmd.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace {

class CardRoundTrip : public ::testing::Test {
protected:
    sim_drive *media = nullptr;
    simdrive_cmd *card = nullptr;
    TestDrive d;

    void SetUp() override
    {
        // The test drive's own card: a new in-memory small type-0 card.
        media = d.media();
        card = d.card();
        ASSERT_NE(card, nullptr);
        g_fake.card = card;
    }
    void TearDown() override { g_fake.card = nullptr; }

    xt_u64 hw(xt_u32 block, xt_u32 die)
    {
        sim_hw_addr a{block, 0, 0, die / 16, die % 16, 0, 0};
        return sim_hw_encode(sim_drive_descriptor(media), &a);
    }

    // Erases one die's block through a slot of the erase queue and polls the
    // queue as the scheduler does; answers what the issuer was told.
    CbRecord erase(xt_u64 hw_pba, xt_u8 bad_planes)
    {
        CbRecord rec;
        xt_u16 fid = get_app_cmd_id_new(d.fmp, QLM_HWQ_ERASE);
        rvn_app_cmd_new *s = d.slot(QLM_HWQ_ERASE, fid);
        s->rw.opcode = qlm_cmd_erase;
        s->rw.length = 7;
        s->rw.slba.erase.pba = hw_pba;
        s->rw.extctr.erase.bd_pl_mask = bad_planes;
        s->app_ctrl.cp = CP_DEFAULT;
        s->app_ctrl.erase.sw_pba = d.pba_in_sblock(9);
        s->app_ctrl.cb = record_cb;
        s->app_ctrl.context = &rec;
        qlm_atomic_inc(&d.bcp->erase_pending_count);
        EXPECT_EQ(fm_submit_app_cmd(d.fmp, QLM_HWQ_ERASE, fid, &FM_SUBMIT_NAND, 0), NO_ERROR);
        // A submitter taken off its CPU looks to the card like one that
        // paused: the card then holds the record until the pause's end, and
        // a poll before that finds nothing. Polls again once it is due (the
        // hold can also begin after a first look found none), for at most
        // 30 s.
        qlm_cq_process_ctrl_t ctrl;
        ctrl.val = QLM_CQ_PROCESS_DEVICE_LAYER;
        int taken = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(taken = cmpl_cmds_poll_new(kDev, QLM_HWQ_ERASE, &ctrl)) && std::chrono::steady_clock::now() < give_up) {
            if (const xt_u64 due = simdrive_cmpls_held_until_q(card, QLM_HWQ_ERASE)) {
                timespec ts{(time_t)(due / 1000000000ULL), (long)(due % 1000000000ULL)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(qlm_atomic_read(&d.bcp->erase_pending_count), 0);
        EXPECT_EQ(d.free_cnt(QLM_HWQ_ERASE), QLM_APPQ_SLOTS);
        EXPECT_EQ(d.otd(QLM_HWQ_ERASE), 0);
        return rec;
    }
};

TEST_F(CardRoundTrip, EraseSucceedsAndAFailedPlaneIsAMediaError)
{
    CbRecord ok = erase(hw(9, 3), 0);
    EXPECT_EQ(ok.calls, 1);
    EXPECT_EQ(ok.status, NO_ERROR);

    // A plane of the block goes bad on the card: its erase fails ...
    const sim_geometry *g = sim_drive_geometry(media);
    ASSERT_EQ(sim_nand_mark_factory_bad(sim_drive_nand(media), sim_die_index(g, 3, 0, 0), 2, 9), NO_ERROR);
    CbRecord bad = erase(hw(9, 3), 0);
    EXPECT_EQ(bad.calls, 1);
    EXPECT_EQ(bad.status, ERROR_MEDIA_ERROR);

    // ... and succeeds with the plane masked out.
    CbRecord masked = erase(hw(9, 3), 0x4);
    EXPECT_EQ(masked.calls, 1);
    EXPECT_EQ(masked.status, NO_ERROR);
}

// A command the card cannot take is refused at submission: no completion will
// come, so its slot is back on the free list at once.
TEST_F(CardRoundTrip, CommandTheCardRefusesLeavesNothingTaken)
{
    ASSERT_EQ(fm_credit_reserve(d.q(QLM_HWQ_ERASE), 1, QLM_APPQ_CREDIT), NO_ERROR);
    xt_u16 fid = get_app_cmd_id_new(d.fmp, QLM_HWQ_ERASE);
    rvn_app_cmd_new *s = d.slot(QLM_HWQ_ERASE, fid);
    s->rw.opcode = qlm_cmd_loopback;
    EXPECT_EQ(fm_submit_app_cmd(d.fmp, QLM_HWQ_ERASE, fid, &FM_SUBMIT_NAND, 1),
              ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_EQ(d.free_cnt(QLM_HWQ_ERASE), QLM_APPQ_SLOTS);
    EXPECT_EQ(d.otd(QLM_HWQ_ERASE), 0);
    EXPECT_EQ(simdrive_cmpls_pending(card), 0u);
}

}  // namespace
