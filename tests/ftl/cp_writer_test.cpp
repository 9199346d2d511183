// Checkpoint writer against the simulated drive: an opened drive writes its
// image page by page into the boot-page ring of superblock 0 and counts the
// completions; requests, suspension, failed programs and refused
// submissions; the ring positions.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "bpage_locator.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "cmdengine_fixture.h"
#include "layout_fixture.h"
#include "sys_page.h"
#include "writer.h"
#include "scheduler.h"
#include "simdrive/sim_cmd.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace {

struct Submitted {
    xt_u16 qid;
    xt_u8 opcode;
    xt_u16 length;
};

// What the driver saw; `refuse_at` names the submission it refuses.
struct Recorder {
    std::mutex lock;
    std::vector<Submitted> cmds;
    int refuse_at = -1;
};
Recorder g_rec;

void on_submit(void *ctx, qlmv_drive *d, xt_u16 qid, xt_u16 cid, const rvn_nvme_rw_command *cmd,
               qlmv_submit_answer *a)
{
    fake_drive_submit(ctx, d, qid, cid, cmd, a);
    std::lock_guard<std::mutex> g(g_rec.lock);
    if ((int)g_rec.cmds.size() == g_rec.refuse_at) {
        a->action = QLMV_SUBMIT_REFUSE;
        a->rc = -16;
    }
    g_rec.cmds.push_back({qid, cmd->opcode, cmd->length});
}

// A drive on the simulated card's geometry with the tables of a block
// manager, a write manager and a power-fail protection manager; commands go
// to the card and come back through the queue polls.
class CpWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ccp = d.ccp;
        // The image chunks go back to the pool they came from.
        ccp->rvn_mp_mem_put = [](void *, void *p) { free(p); };
        id = kDev;
        ccp->cf = *sim_drive_descriptor(d.media());
        rvn_init_configuration_table(ccp);
        blocks = std::make_unique<layout_test::drive>(ccp->cf);
        ccp->blk_ctrl = blocks->b();
        wm.ccp = ccp;
        __linux_mutex_init(&wm.sys_pail_session_mutex);
        ccp->write_mgr = &wm;
        pm.ccp = ccp;
        pm.version_id = 4;
        ccp->pfp_mgr = &pm;
        pmp = &pm;
        d.sch->system_task_state = STS_RUN;
        g_fake.card = d.card();
        {
            std::lock_guard<std::mutex> g(g_rec.lock);
            g_rec.cmds.clear();
            g_rec.refuse_at = -1;
        }
        fake_card_hooks().submit = on_submit;
    }
    void TearDown() override
    {
        if (HasFailure()) {
            fprintf(stderr, "%s", con.take().c_str());
            qlmv_cmpl_stats st{};
            qlmv_get_cmpl_stats(d.drive, &st);
            fprintf(stderr, "posted %llu delivered %llu dropped %llu\n", (unsigned long long)st.posted,
                    (unsigned long long)st.delivered, (unsigned long long)st.dropped);
        }
        fake_card_hooks().submit = fake_drive_submit;
        g_fake.card = nullptr;
        cp_writer_ctx_free(pmp);
        linux_mutex_destroy(&wm.sys_pail_session_mutex);
        ccp->pfp_mgr = nullptr;
        ccp->write_mgr = nullptr;
        ccp->blk_ctrl = d.bcp;
    }
    void poll()
    {
        // The test drive's completions wait in the driver's queues.
        for (xt_u16 q : {QLM_HWQ_S7_WRITE, QLM_HWQ_S7_B2N, QLM_HWQ_ERASE})
            qlmv_process_cq(qlmv_queue_qp(d.drive, q), 1, QLM_CQ_PROCESS_DEVICE_LAYER);
    }
    // Steps the writer (polling the completions between steps) until it is
    // idle with nothing pending.
    void run_writer(int max_steps = 2000)
    {
        for (int i = 0; i < max_steps; i++) {
            cp_writer_task(pmp);
            if (pmp->cp_wr_state == CP_WR_IDLE && qlm_atomic_read(&pmp->checkpoint_cnt) == 0) return;
            poll();
        }
        FAIL() << "writer did not finish, state " << pmp->cp_wr_state << " ost "
               << qlm_atomic_read(&pmp->bpage_write);
    }
    // Steps until the writer returns to idle once.
    void one_image(int max_steps = 2000)
    {
        cp_writer_task(pmp);
        for (int i = 0; i < max_steps && pmp->cp_wr_state != CP_WR_IDLE; i++) {
            cp_writer_task(pmp);
            poll();
        }
        ASSERT_EQ(pmp->cp_wr_state, (xt_u32)CP_WR_IDLE);
    }
    xt_u32 page_writes() { return ccp->sw_cfg.boot_page_size / (ccp->cf.blk0_page_data_unit * 4096); }
    size_t count(xt_u16 qid)
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        size_t n = 0;
        for (auto &c : g_rec.cmds) n += c.qid == qid;
        return n;
    }

    Console con;
    TestDrive d;
    rvn_controller *ccp = nullptr;
    xt_u8 id = 0;
    std::unique_ptr<layout_test::drive> blocks;
    write_mgr wm{};
    pf_protection_mgr pm{};
    pf_protection_mgr *pmp = nullptr;
};

TEST_F(CpWriter, WritesTheImageIntoTheRingAndRecordsIt)
{
    ASSERT_GT(ccp->sw_cfg.boot_page_size, 0u);
    start_checkpoint(pmp);
    one_image();
    const xt_u32 n = page_writes();
    // Every page write: a program on queue 6 before its data on queue 5, for
    // the page and its mirror.
    EXPECT_EQ(count(QLM_HWQ_S7_B2N), 2 * n);
    EXPECT_EQ(count(QLM_HWQ_S7_WRITE), 2 * n);
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        ASSERT_GE(g_rec.cmds.size(), 4u);
        EXPECT_EQ(g_rec.cmds[0].qid, QLM_HWQ_S7_B2N);
        EXPECT_EQ(g_rec.cmds[0].opcode, qlm_cmd_buf2nand);
        EXPECT_EQ(g_rec.cmds[1].qid, QLM_HWQ_S7_WRITE);
        EXPECT_EQ(g_rec.cmds[1].opcode, qlm_cmd_write);
        EXPECT_EQ(g_rec.cmds[1].length + 1u, ccp->cf.blk0_page_data_unit);
    }
    EXPECT_EQ(qlm_atomic_read(&pmp->bpage_write), 0);
    EXPECT_EQ(qlm_atomic_read(&pmp->cp_failed), 0);
    EXPECT_EQ(pmp->se_check_point_write_done, 1u);
    EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), 1);
    EXPECT_EQ(pmp->last_bpage_pba, 0u) << "first page of the image";
    EXPECT_EQ(pmp->cp_version, 1u);
    EXPECT_EQ(pmp->life_meter_update_state, 1);

    // The next image follows on the ring.
    const xt_u64 next = pmp->bpage_pba;
    EXPECT_NE(next, 0u);
    start_checkpoint(pmp);
    one_image();
    EXPECT_EQ(pmp->last_bpage_pba, next);
    EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), 2);
}

TEST_F(CpWriter, RequestsDuringAWriteCauseOneMoreImage)
{
    start_checkpoint(pmp);
    cp_writer_task(pmp);  // idle: takes the request
    cp_writer_task(pmp);  // builds the image
    ASSERT_EQ(pmp->cp_wr_state, (xt_u32)CP_WR_BPAGE_UPDATE);
    start_checkpoint(pmp);
    start_checkpoint(pmp);
    for (int i = 0; i < 2000 && pmp->cp_wr_state != CP_WR_IDLE; i++) {
        cp_writer_task(pmp);
        poll();
    }
    EXPECT_EQ(pmp->se_check_point_write_done, 0u) << "a request came in while it was written";
    EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), 1);
    run_writer();
    EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), 2);
    EXPECT_EQ(pmp->se_check_point_write_done, 1u);
}

TEST_F(CpWriter, SuspendedRequestsWait)
{
    rvn_suspend_checkpoint(id);
    rvn_trigger_checkpoint(id);
    rvn_trigger_checkpoint(id);
    for (int i = 0; i < 10; i++) cp_writer_task(pmp);
    EXPECT_EQ(pmp->cp_wr_state, (xt_u32)CP_WR_IDLE);
    EXPECT_EQ(qlm_atomic_read(&pmp->checkpoint_cnt), 2);
    EXPECT_EQ(count(QLM_HWQ_S7_WRITE), 0u);
    reset_se_check_point_flag(id);
    EXPECT_EQ(return_se_check_point_flag(id), 0u);
}

TEST_F(CpWriter, AFailedImageIsNotRecordedAndIsWrittenAgain)
{
    struct {
        const char *what;
        bool program_fails;
        int refuse_at;
    } cases[] = {
        {"a program the card fails", true, -1},
        {"a program the driver refuses", false, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim_nand *nand = sim_drive_nand(d.media());
        sim_nand_fault_clear(nand);
        if (c.program_fails) {
            sim_fault f{};
            f.kind = SIM_FAULT_PROGRAM;
            f.die = SIM_ANY;
            f.block = SIM_ANY;
            f.page = SIM_ANY;
            f.hits = 1;
            ASSERT_EQ(sim_nand_fault_add(nand, &f, nullptr), NO_ERROR);
        }
        {
            std::lock_guard<std::mutex> g(g_rec.lock);
            g_rec.refuse_at = c.refuse_at < 0 ? -1 : (int)g_rec.cmds.size() + c.refuse_at;
        }
        const int finished = qlm_atomic_read(&pmp->finish_cnt);
        pmp->se_check_point_write_done = 0;
        start_checkpoint(pmp);
        one_image();  // must not wait for completions that never come
        EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), finished);
        EXPECT_EQ(pmp->se_check_point_write_done, 0u);
        EXPECT_EQ(qlm_atomic_read(&pmp->checkpoint_cnt), 1) << "a new image is asked for";
        {
            std::lock_guard<std::mutex> g(g_rec.lock);
            g_rec.refuse_at = -1;
        }
        run_writer();
        EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), finished + 1);
        EXPECT_EQ(pmp->se_check_point_write_done, 1u);
    }
}

// A ring whose programs keep failing: a few images are tried, then the
// writer gives up with the failure said and the drive frozen, and an orderly
// stop that waits for its checkpoint goes on.
TEST_F(CpWriter, ARingThatKeepsFailingFreezesTheDriveAfterAFewImages)
{
    sim_nand *nand = sim_drive_nand(d.media());
    sim_fault f{};
    f.kind = SIM_FAULT_PROGRAM;
    f.die = SIM_ANY;
    f.block = SIM_ANY;
    f.page = SIM_ANY;
    f.hits = 1000000;
    ASSERT_EQ(sim_nand_fault_add(nand, &f, nullptr), NO_ERROR);
    pmp->gsd_cp_wr = 1;
    start_checkpoint(pmp);
    for (int i = 0; i < CP_MAX_FAILED_IMAGES; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
        one_image();
    }
    EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), 0);
    EXPECT_EQ(qlm_atomic_read(&pmp->checkpoint_cnt), 0) << "no further image";
    EXPECT_EQ(pmp->gsd_cp_wr, 0) << "a waiting orderly stop goes on";
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
    EXPECT_NE(con.take().find("images in a row: no checkpoint can be written"), std::string::npos);
    cp_writer_task(pmp);
    EXPECT_EQ(pmp->cp_wr_state, (xt_u32)CP_WR_IDLE);
    sim_nand_fault_clear(nand);
}

TEST_F(CpWriter, ARefusedDataWriteIsOfferedAgain)
{
    {
        std::lock_guard<std::mutex> g(g_rec.lock);
        g_rec.refuse_at = 3;  // the mirror copy's data of the first page
    }
    start_checkpoint(pmp);
    one_image();
    EXPECT_EQ(count(QLM_HWQ_S7_WRITE), 2 * page_writes() + 1);
    EXPECT_EQ(qlm_atomic_read(&pmp->finish_cnt), 1);
    EXPECT_EQ(pmp->se_check_point_write_done, 1u);
}

TEST_F(CpWriter, SystemPageWriteAndErase)
{
    CbRecord cb;
    std::vector<xt_u8> page(ccp->cf.blk0_page_data_unit * 4096, 0x5A);
    const xt_u32 unit = ccp->cf.blk0_page_data_unit;
    // A wrong length writes nothing.
    EXPECT_EQ(cp_wr_fcmd_submit(pmp, page.data(), 0, unit - 1, 0, 0, 0, &cb, record_cb), ERROR_ASSERT);
    EXPECT_EQ(count(QLM_HWQ_S7_WRITE) + count(QLM_HWQ_S7_B2N), 0u);
    // Without the mirror: one program and one data write, all completions in.
    const xt_u64 pba = 3ull << ccp->cf.sw_off_pg;
    ASSERT_EQ(cp_wr_fcmd_submit_b17(pmp, page.data(), pba, unit, 1, 0, 0, &cb, record_cb), NO_ERROR);
    // A submitter taken off its CPU looks to the card like one that paused:
    // the card holds the records until the pause's end. Poll until they are
    // in, sleeping until the next held one is due.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cb.calls < (int)cp_page_write_cmpls(ccp, 0) && std::chrono::steady_clock::now() < give_up) {
        poll();
        if (cb.calls >= (int)cp_page_write_cmpls(ccp, 0)) break;
        const xt_u64 due = simdrive_cmpls_held_until(d.card());
        if (!due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        timespec ts{(time_t)(due / 1000000000ULL), (long)(due % 1000000000ULL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    EXPECT_EQ(count(QLM_HWQ_S7_B2N), 1u);
    EXPECT_EQ(count(QLM_HWQ_S7_WRITE), 1u);
    EXPECT_EQ(cb.calls, (int)cp_page_write_cmpls(ccp, 0));
    EXPECT_EQ(cb.status, NO_ERROR);
    // The block FTL's entry answers a full checkpoint queue.
    qlm_atomic_add(QLM_APPQ_CREDIT, &d.q(QLM_HWQ_S7_WRITE)->acmd_otd);
    EXPECT_EQ(blk_ftl_cp_wr_fcmd_submit(id, page.data(), pba, unit, 1, 0, 0, record_cb, &cb), ERROR_FCQ_IS_FULL);
    qlm_atomic_sub(QLM_APPQ_CREDIT, &d.q(QLM_HWQ_S7_WRITE)->acmd_otd);
    // A block with a bad plane is not erased.
    const size_t before = count(QLM_HWQ_ERASE);
    blocks->die(0, 1).bad_bitmap = 0x1;
    EXPECT_EQ(erase_single_block(pmp, 1ull << ccp->cf.sw_off_ch, record_cb, &cb, 8), ERROR_ASSERT);
    EXPECT_EQ(count(QLM_HWQ_ERASE), before);
    EXPECT_EQ(blk_ftl_erase_single_block(id, 0, record_cb, &cb), NO_ERROR);
    EXPECT_EQ(count(QLM_HWQ_ERASE), before + 1);
}

TEST_F(CpWriter, RingPositions)
{
    const qlm_board_nand_type &cf = ccp->cf;
    // The boot PBA and the PBA convert both ways on the ring dies.
    const xt_u64 pba = (1ull << cf.sw_off_ce) | (3ull << cf.sw_off_pg) | (2ull << cf.sw_off_ch);
    EXPECT_EQ(bootpba_to_pba(ccp, pba_to_bootpba(ccp, pba)), pba);
    // Consecutive page writes use every second position, then the next page;
    // the last page of a die continues at page 0 of the next die.
    pmp->bpage_pba = 0;
    const xt_u64 p1 = cp_bpage_pba_update(pmp, 0);
    EXPECT_EQ(p1 - 0, 2ull << cf.sw_off_ch);
    const xt_u32 P = cp_ring_pages(ccp);
    const xt_u32 G = (xt_u32)cf.num_sw_gr * cf.num_sw_ch;
    const bool two_dies = (xt_u32)cf.num_ce * cf.num_lun == 2;
    const xt_u32 last_pos = two_dies ? cf.num_ch / 2 - 2 : G - 2;
    pmp->bpage_pba = ((xt_u64)(P - 1) << cf.sw_off_pg) | ((xt_u64)last_pos << cf.sw_off_ch);
    EXPECT_EQ(cp_bpage_pba_update(pmp, 0), 1ull << cf.sw_off_ce);
    pmp->bpage_pba = (1ull << cf.sw_off_ce) | ((xt_u64)(P - 1) << cf.sw_off_pg) | ((xt_u64)last_pos << cf.sw_off_ch);
    if (ccp->sw_cfg.boot_page_die_num == 2) {
        EXPECT_EQ(cp_bpage_pba_update(pmp, 0), 0u) << "the ring wraps to die 0";
    }
}

// A power loss after the ring left the middle of its head die may lose the
// erase of the next die's block (not run yet, or cut half way): the start
// that finds the newest image there erases that block again, so the ring
// crossing into it keeps writing. Die 1 then die 0 (the wrap) as the next.
TEST_F(CpWriter, AStartPastTheMiddleOfADieErasesTheNextDieAgain)
{
    const xt_u32 n = ccp->sw_cfg.boot_page_die_num;
    const xt_u32 P = cp_ring_pages(ccp);
    const xt_u32 slot = ccp->sw_cfg.boot_page_num;
    ASSERT_GE(n, 2u);
    ASSERT_GT(P - 3 * slot, P / 2) << "three slots past the middle of a die";
    // Erases of the block tables go to this drive.
    rvn_controller *const tables_ccp = ccp->blk_ctrl->ccp;
    ccp->blk_ctrl->ccp = ccp;
    struct Restore {
        block_ctrl *bcp;
        rvn_controller *was;
        ~Restore() { bcp->ccp = was; }
    } restore{ccp->blk_ctrl, tables_ccp};
    for (xt_u32 head : {0u, n - 1}) {
        SCOPED_TRACE(head);
        const xt_u32 next = (head + 1) % n;
        // An older image in the next die's block: its erase never ran.
        cp_ring_erase_ahead(ccp, head);
        poll();
        pmp->bpage_pba = bpage_slot(pmp, next, 0);
        start_checkpoint(pmp);
        one_image();
        ASSERT_EQ(qlm_atomic_read(&pmp->cp_failed), 0);
        // The start: the newest image, loaded, lies in the second half of
        // the head die, the slot after it is the first erased one.
        pmp->cp_active_die = (xt_u16)head;
        pmp->cp_first_erase_pba = bpage_slot(pmp, head, P - 2 * slot);
        pmp->bpage_pba = bpage_slot(pmp, head, P - 3 * slot);
        bpage_find_next_cp_pba(pmp);
        ASSERT_EQ(pmp->bpage_pba, pmp->cp_first_erase_pba);
        poll();
        // The two slots left in the head die, then page 0 of the next die.
        for (int i = 0; i < 3; i++) {
            const int done = qlm_atomic_read(&pmp->finish_cnt);
            start_checkpoint(pmp);
            one_image();
            ASSERT_EQ(qlm_atomic_read(&pmp->cp_failed), 0) << "image " << i;
            ASSERT_EQ(pmp->cp_failed_images, 0u);
            ASSERT_EQ(qlm_atomic_read(&pmp->finish_cnt), done + 1);
        }
        EXPECT_EQ(pmp->last_bpage_pba, bpage_slot(pmp, next, 0));
    }
}

}  // namespace
