// Boot-load machine and boot-page locator: the machine stepped on a blank
// card, the die screen's choice of the ring head, the analysis of header and
// image reads with the mirror and older-image fallbacks, and the parked ends.
#include <cstring>
#include <memory>

#include "bootload.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "cmdengine_fixture.h"
#include "cp_writer.h"
#include "flashmanager.h"
#include "free.h"
#include "read.h"
#include "layout_fixture.h"
#include "simdrive/sim_drive.h"

namespace {

constexpr xt_u32 ERASED = (1u << 29) | 0x3;
constexpr xt_u32 GOOD = 0;
constexpr xt_u32 ECC = 0x1;

class BootLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ccp = d.ccp;
        // The image chunks go back to the pool they came from.
        ccp->rvn_mp_mem_put = [](void *, void *p) { free(p); };
        ccp->cf = *sim_drive_descriptor(d.media());
        rvn_init_configuration_table(ccp);
        blocks = std::make_unique<layout_test::drive>(ccp->cf);
        ccp->blk_ctrl = blocks->b();
        // Queues and the active-block list as a format leaves them, so that
        // an image taken from these tables holds.
        init_free_system(blocks->b());
        pm.ccp = ccp;
        ccp->pfp_mgr = &pm;
        pmp = &pm;
        d.sch->system_task_state = STS_WAIT_BPAGE_LOAD;
        assign_version_id(pmp, 4);
        // The ring reads go to the drive's own card.
        g_fake.card = d.card();
    }
    void TearDown() override
    {
        g_fake.card = nullptr;
        cp_writer_ctx_free(pmp);
        ccp->pfp_mgr = nullptr;
        ccp->blk_ctrl = d.bcp;
    }
    void step_until(xt_u32 state, int max = 200)
    {
        // Completion interrupts are off on the test drive: each step polls the
        // internal read queue, where the ring reads complete, and runs the
        // scheduler's read-retry step that retries the erased reads.
        for (int i = 0; i < max && pmp->bt_page_load_state != state; i++) {
            bt_page_load_task(pmp);
            qlmv_process_cq(qlmv_queue_qp(d.qp_tokens.drive, QLM_HWQ_INTERNAL_READ), 0, QLM_CQ_PROCESS_DEVICE_LAYER);
            read_retry_task_new(ccp->flash_mgr);
            qlmv_process_cq(qlmv_queue_qp(d.qp_tokens.drive, QLM_HWQ_INTERNAL_READ), 0, QLM_CQ_PROCESS_DEVICE_LAYER);
        }
        ASSERT_EQ(pmp->bt_page_load_state, state);
    }
    void set_rec(xt_u32 i, xt_u32 status, xt_u64 pba = 0)
    {
        pmp->cmpl_ctx[i] = rvn_cmpl_ctx{};
        pmp->cmpl_ctx[i].cmpl_status.val = status;
        pmp->cmpl_ctx[i].sw_pba = pba;
    }
    xt_u64 slot(xt_u32 die, xt_u32 page) { return bpage_slot(pmp, die, page); }
    xt_u32 P() { return cp_ring_pages(ccp); }
    xt_u32 pieces() { return ccp->sw_cfg.boot_page_size / 32768; }

    Console con;
    TestDrive d;
    rvn_controller *ccp = nullptr;
    std::unique_ptr<layout_test::drive> blocks;
    pf_protection_mgr pm{};
    pf_protection_mgr *pmp = nullptr;
};

TEST_F(BootLoad, BlankCardEndsTheCheckpointPhaseWithNothingLoaded)
{
    bt_page_load_task(pmp);
    EXPECT_EQ(pmp->bt_page_load_state, (xt_u32)BT_LOAD_IDLE);
    EXPECT_EQ(pmp->cp_active_die, CP_NO_ACTIVE_DIE);
    EXPECT_NE(pmp->bpage, nullptr);
    for (int i = 0; i < 5; i++) bt_page_load_task(pmp);
    EXPECT_EQ(pmp->bt_page_load_state, (xt_u32)BT_LOAD_IDLE) << "parked until the scheduler starts the screen";
    pmp->bt_page_load_state = BT_LOAD_SCREEN;
    step_until(BT_LOAD_PADDING_DONE);
    EXPECT_EQ(pmp->cp_active_die, CP_NO_ACTIVE_DIE);
    EXPECT_EQ(pmp->bpage_pba, 0u) << "the first checkpoint goes to page 0 of die 0";
    const std::string log = con.take();
    EXPECT_NE(log.find("Can't find any valid boot page, all dies are empty (erased)!"), std::string::npos);
    EXPECT_NE(log.find("All die are erased, skip padding check"), std::string::npos);
    EXPECT_EQ(pmp->bt_status, BT_START);
}

// Without memory for the image buffers the machine does not go on to read
// the ring into them: it stays in its first state and tries again.
TEST_F(BootLoad, NoMemoryForTheImageKeepsTheFirstState)
{
    const auto pool = ccp->rvn_mp_alloc_mem;
    ccp->rvn_mp_alloc_mem = [](void *, xt_u64) -> void * { return nullptr; };
    bt_page_load_task(pmp);
    bt_page_load_task(pmp);
    EXPECT_EQ(pmp->bt_page_load_state, (xt_u32)BT_CTX_INIT);
    EXPECT_EQ(pmp->bpage, nullptr);
    EXPECT_NE(con.take().find("no memory for the boot page buffers, retry"), std::string::npos);
    ccp->rvn_mp_alloc_mem = pool;
    bt_page_load_task(pmp);
    EXPECT_EQ(pmp->bt_page_load_state, (xt_u32)BT_LOAD_IDLE);
    EXPECT_NE(pmp->bpage, nullptr);
}

TEST_F(BootLoad, CleanTwoSkipsTheRing)
{
    bt_page_load_task(pmp);
    ccp->clean = 2;
    pmp->bt_page_load_state = BT_LOAD_SCREEN;
    bt_page_load_task(pmp);
    EXPECT_EQ(pmp->bt_page_load_state, (xt_u32)BT_LOAD_PADDING_DONE);
    EXPECT_NE(con.take().find("ccp clean is 2, skip bpage screen"), std::string::npos);
}

TEST_F(BootLoad, DieScreenChoosesTheRingHead)
{
    ASSERT_EQ(ccp->sw_cfg.boot_page_die_num, 2);
    struct {
        xt_u32 die0[4], die1[4];
        xt_u8 result;
        xt_u16 head;
    } cases[] = {
        // die 0 partly written, die 1 empty
        {{GOOD, GOOD, ERASED, ERASED}, {ERASED, ERASED, ERASED, ERASED}, 4, 0},
        // die 0 full, die 1 empty: the head is die 0
        {{GOOD, GOOD, GOOD, GOOD}, {ERASED, ERASED, ERASED, ERASED}, 4, 0},
        // die 0 full, die 1 partly written
        {{GOOD, GOOD, GOOD, GOOD}, {GOOD, GOOD, ERASED, ERASED}, 4, 1},
        // wrapped ring: die 0 erased ahead, die 1 partly written
        {{ERASED, ERASED, ERASED, ERASED}, {GOOD, GOOD, ERASED, ERASED}, 4, 1},
        // a new card
        {{ERASED, ERASED, ERASED, ERASED}, {ERASED, ERASED, ERASED, ERASED}, 1, CP_NO_ACTIVE_DIE},
    };
    for (auto &c : cases) {
        pmp->bpage_pba = 0;
        pmp->cp_active_die = CP_NO_ACTIVE_DIE;
        for (xt_u32 i = 0; i < 4; i++) set_rec(i, c.die0[i]);
        ASSERT_EQ(bpage_die_status_set(pmp), 2);
        EXPECT_EQ(pmp->bpage_pba, slot(1, 0));
        for (xt_u32 i = 0; i < 4; i++) set_rec(i, c.die1[i]);
        EXPECT_EQ(bpage_die_status_set(pmp), c.result);
        EXPECT_EQ(pmp->cp_active_die, c.head);
        if (c.result == 4) {
            EXPECT_EQ(pmp->bpage_pba, slot(c.head, P() - ccp->sw_cfg.boot_page_num));
            EXPECT_EQ(pmp->last_bpage_pba, slot(c.head, 0));
        }
    }
}

TEST_F(BootLoad, BisectionFindsTheFirstErasedSlot)
{
    bt_page_load_task(pmp);
    const xt_u32 bp = ccp->sw_cfg.boot_page_num;
    pmp->last_bpage_pba = slot(0, 0);
    pmp->bpage_pba = slot(0, P() - bp);
    last_cp_pba_screen(pmp);
    // Probes up to slot 3 written, from slot 4 on erased.
    const xt_u32 probes = (P() / bp);
    for (xt_u32 k = 0; k < 32 && k < probes; k++) {
        const bool written = k < 4;
        pmp->cmpl_ctx[2 * k].cmpl_status.val = written ? GOOD : ERASED;
        pmp->cmpl_ctx[2 * k + 1].cmpl_status.val = written ? GOOD : ERASED;
    }
    const xt_u8 r = parse_cp_pba_screen(pmp);
    if (probes <= 32) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(pmp->cp_first_erase_pba, slot(0, 4 * bp));
        EXPECT_EQ(pmp->bpage_pba, slot(0, 3 * bp));
    } else {
        EXPECT_EQ(r, 2) << "a wider ring narrows first";
    }
    // The first probe erased: the end address is read as it is.
    for (xt_u32 k = 0; k < 32; k++) pmp->cmpl_ctx[2 * k].cmpl_status.val = pmp->cmpl_ctx[2 * k + 1].cmpl_status.val = ERASED;
    EXPECT_EQ(parse_cp_pba_screen(pmp), 1);
}

TEST_F(BootLoad, AnalyzerReadsHeaderThenImageWithMirrorFallback)
{
    bt_page_load_task(pmp);  // allocates the image
    blocks->b()->block_manager.numOfSuperBlock = ccp->cf.num_blk;
    blocks->b()->block_manager.blockTable[5].seq_id = 0x55;
    d.sch->system_task_state = STS_SHUTDOWN;
    pmp->cp_version = 9;
    pmp->bpage_pba = slot(0, 2);
    ASSERT_EQ(cp_snapshot(pmp, reinterpret_cast<BOOT_PAGE_V123 *>(pmp->bpage)), NO_ERROR);
    blocks->b()->block_manager.blockTable[5].seq_id = 0;
    d.sch->system_task_state = STS_WAIT_BPAGE_LOAD;

    // The ring as the screen left it: die 0 partly written, die 1 empty,
    // the newest image in slot 2-3 of die 0, slot 4 erased.
    pmp->die_status[0] = DIE_PARTLY;
    pmp->die_status[1] = DIE_EMPTY;
    pmp->cp_active_die = 0;
    pmp->cp_first_erase_pba = slot(0, 4);
    pmp->cp_last_data_pba = PF_ALL_ONES32;
    pmp->bpage_found = 0;
    pmp->bpage_pba = slot(0, 2);
    // Header: the primary reads, the mirror fails (one readable copy is enough).
    set_rec(0, GOOD);
    set_rec(1, ECC);
    EXPECT_EQ(bpage_analyzer(pmp), BPAGE_READ_AGAIN);
    EXPECT_EQ(pmp->bpage_found, 1);
    EXPECT_EQ(pmp->cp_last_data_pba, slot(0, 2));
    // Image: piece 3 fails in the primary copy ...
    for (xt_u32 i = 0; i < pieces(); i++) set_rec(i, i == 3 ? ECC : GOOD);
    EXPECT_EQ(bpage_analyzer(pmp), BPAGE_READ_AGAIN);
    EXPECT_EQ(pmp->cp_prime_read, 0);
    EXPECT_EQ(pmp->bpage_pba, slot(0, 2) + (1ull << ccp->cf.sw_off_ch)) << "mirror positions";
    EXPECT_EQ(pmp->cmpl_ctx[3].cmd_id, PF_NO_READ) << "only the failed piece is read again";
    // ... and reads from the mirror: the image loads.
    set_rec(3, GOOD);
    EXPECT_EQ(bpage_analyzer(pmp), BPAGE_DONE);
    EXPECT_EQ(+blocks->b()->block_manager.blockTable[5].seq_id, 0x55u);
    EXPECT_EQ(pmp->cp_version, 10u);
    EXPECT_NE(pmp->bpage_pba, slot(0, 2)) << "next position past the loaded image";
}

TEST_F(BootLoad, ImageDamagedInBothCopiesFallsBackToTheOlderOne)
{
    bt_page_load_task(pmp);
    pmp->die_status[0] = DIE_PARTLY;
    pmp->cp_active_die = 0;
    pmp->bpage_found = 1;
    pmp->cp_prime_read = 0;  // the mirror pass
    pmp->bpage_pba = slot(0, 4) + (1ull << ccp->cf.sw_off_ch);
    for (xt_u32 i = 0; i < pieces(); i++) set_rec(i, i == 7 ? ECC : GOOD);
    EXPECT_EQ(bpage_analyzer(pmp), BPAGE_READ_AGAIN);
    EXPECT_EQ(pmp->cp_error_copy, 1u);
    EXPECT_EQ(pmp->bpage_found, 0) << "the older image's header is read first";
    EXPECT_EQ(pmp->bpage_pba, slot(0, 4 - ccp->sw_cfg.boot_page_num));
    EXPECT_EQ(pmp->cp_prime_read, 1);
}

// A ring read the engine does not take has no result: it is never taken for
// a readable header (the load would go on to parse an image never read).
TEST_F(BootLoad, ReadNotIssuedIsNotAReadablePage)
{
    bt_page_load_task(pmp);
    qlm_atomic_set(&ccp->flag_dev_freeze, 1);  // the assert sequence only reports
    qlm_app_queue *q = fm_app_queue(ccp, QLM_HWQ_INTERNAL_READ);
    ASSERT_NE(q, nullptr);
    qlm_atomic_add(QLM_APPQ_CREDIT, &q->acmd_otd);  // the read queue is full
    pmp->cp_active_die = 0;
    pmp->cp_first_erase_pba = slot(0, 4);
    pmp->bpage_found = 0;
    pmp->bpage_pba = slot(0, 2);
    cp_bpage_load(pmp, 1);
    for (xt_u32 i = 0; i < 2; i++) {
        EXPECT_EQ(pmp->cmpl_ctx[i].cmd_id, (xt_u32)RD_DIRECT_NOT_ISSUED);
        EXPECT_NE(pmp->cmpl_ctx[i].cmpl_status.val, GOOD);
        EXPECT_EQ(pmp->cmpl_ctx[i].cmpl_status.val & (1u << 29), 0u) << "nor an erased one";
    }
    EXPECT_EQ(bpage_analyzer(pmp), BPAGE_FAILURE);
    EXPECT_EQ(pmp->bpage_found, 0);
    EXPECT_EQ(con.take().find("found boot page"), std::string::npos);
    qlm_atomic_sub(QLM_APPQ_CREDIT, &q->acmd_otd);
}

TEST_F(BootLoad, ParkedEndsAndTheTimeOut)
{
    pmp->bt_page_load_state = BT_PF_ERROR;
    bt_page_load_task(pmp);
    bt_page_load_task(pmp);
    const std::string log = con.take();
    const std::string msg = "Multi-stream mode is WRONG! Please switch multi-stream mode.";
    ASSERT_NE(log.find(msg), std::string::npos);
    EXPECT_NE(log.find(msg, log.find(msg) + 1), std::string::npos) << "on every call";

    qlm_atomic_set(&ccp->flag_dev_freeze, 1);  // the assert sequence only reports
    pmp->bt_page_load_state = BT_LOAD_PADDING_DONE;
    pmp->bt_status = BT_START;
    pmp->bt_start_time = 5;
    d.sch->time_us = 5 + BT_LOAD_TIMEOUT_US + 1;
    bt_page_load_task(pmp);
    EXPECT_NE(con.take().find("bt_page_load time out!"), std::string::npos);
}

TEST_F(BootLoad, AssertTestPointsFireOnlyWhenArmed)
{
    qlm_atomic_set(&ccp->flag_dev_freeze, 1);  // the assert sequence only reports
    struct {
        xt_u32 armed;
        bool fires;
    } cases[] = {
        {0, false},
        {ASSERT_LOC_PAGE_LOAD_2, false},  // armed for the analyzer, not the step
        {ASSERT_LOC_PAGE_LOAD_1, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.armed);
        pmp->bt_page_load_state = BT_LOAD_PADDING_DONE;
        pmp->bt_status = BT_START;
        pmp->bt_start_time = 0;
        d.sch->time_us = 0;
        qlm_atomic_set(&ccp->assert_pt, (xt_32)k.armed);
        bt_page_load_task(pmp);
        bt_page_load_task(pmp);
        const std::string log = con.take();
        const std::string msg = "trigger assert, index: 4097";
        EXPECT_EQ(log.find(msg) != std::string::npos, k.fires);
        EXPECT_EQ(log.find(msg, log.find(msg) + 1), std::string::npos) << "a test point fires once";
        EXPECT_EQ((xt_u32)qlm_atomic_read(&ccp->assert_pt), k.fires ? 0u : k.armed);
    }
}

}  // namespace
