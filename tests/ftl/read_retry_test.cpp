// Read retry on the simulated card: a read that fails at its first voltage
// steps is recovered by a later one; a read that fails at every step is
// retried exactly fifteen times; cooled rebuild retries and read-after-write
// retries wait; a full internal read queue holds the retries back.
#include "err_path.h"

// A read failing below step 5 comes back at step 5 with the block's data,
// through one callback, and leaves nothing queued.
TEST_F(ErrPath, RetryRecoversAtALaterStep)
{
    auto c = place(die_page(kSb, 3, 4), 0, {0x501, 0x502}, true);
    fail_reads(c[1].e.pba, 5);
    ReadIssuer who;
    void *tok = token(1);
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[1], run, tok, &who);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(who.calls(), 1u);
    EXPECT_EQ(who.st[0], NO_ERROR);
    EXPECT_EQ(memcmp(page_of(tok, 0), c[1].data.data(), 4096), 0);
    EXPECT_GE(retries(), 1u);
    EXPECT_LE(retries(), 6u) << "steps 0 to 4 fail, step 5 reads";
    EXPECT_EQ(rvn_bg_read_retry_count(ccp), 0);
    EXPECT_EQ(ccp->rrb_mgr->count, 0) << "no rebuild";
    EXPECT_TRUE(drained(io.qid));
}

// Before the system runs a read failing at every step is retried with steps
// 0 to 14 and then completed with status 1, without a rebuild.
TEST_F(ErrPath, EveryStepFailsBeforeRunningEndsWithoutRebuild)
{
    auto c = place(die_page(kSb, 4, 2), 0, {0x601}, true);
    fail_reads(c[0].e.pba, SIM_STEP_NEVER);
    sched_set_system_state(ccp->scheduler, STS_WAIT_SYSTEM_READY);
    ReadIssuer who;
    void *tok = token(1);
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[0], run, tok, &who);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }));
    EXPECT_EQ(who.st[0], CMD_PENDING);
    EXPECT_EQ(retries(), 15u);
    for (int s = 0; s < 15; s++)
        EXPECT_EQ(bcp->block_manager.read_retry_cnt[s], 1u) << s;
    EXPECT_EQ(ccp->rrb_mgr->count, 0);
    EXPECT_TRUE(drained(io.qid));
}

// CRC errors of the data path are retried like media errors; an LBA-check
// failure is not retried and fails the read.
TEST_F(ErrPath, CrcRetriedLbaMismatchFails)
{
    ccp->cf.lba_chk_4B = 1;
    ccp->cf.lba_mismatch_chk_with_mask = 1;
    auto c = place(die_page(kSb, 5, 6), 0, {0x701, 0x702}, true);
    fail_reads(c[0].e.pba, 2, SIM_FAULT_READ_CRC);
    ReadIssuer who;
    void *tok = token(1);
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[0], run, tok, &who);
    io.pos_ctx.io_mode.comp_stream = 1;
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }));
    EXPECT_EQ(who.st[0], NO_ERROR);
    EXPECT_EQ(memcmp(page_of(tok, 0), c[0].data.data(), 4096), 0);
    EXPECT_GE(retries(), 1u);

    sim_nand_fault_clear(nand());
    fail_reads(c[1].e.pba, SIM_STEP_NEVER, SIM_FAULT_READ_LBA);
    const xt_u64 before = retries();
    ReadIssuer who2;
    void *tok2 = token(1);
    std::vector<xt_u8> run2;
    blk_ftl_io_ctx io2 = read_of(c[1], run2, tok2, &who2);
    io2.lba = c[1].lba;
    ASSERT_EQ(rvn_submit_read(&io2), NO_ERROR);
    ASSERT_TRUE(who2.wait_for(1));
    EXPECT_EQ(who2.st[0], ERROR_MEDIA_ERROR);
    EXPECT_EQ(retries(), before);
    EXPECT_GE(bcp->block_manager.lba_mismatch_cnt, 1u);
    EXPECT_EQ(bcp->block_manager.lba_mismatch_fifo[0], (xt_u32)c[1].lba);
    EXPECT_TRUE(drained(io2.qid));
}

// Delays of the retry queue: a retry after a failed rebuild waits its
// cooling from the tick of the failure (and is no work for the scheduler
// meanwhile); a read-after-write retry waits 2 ms while the system runs.
TEST_F(ErrPath, CoolingAndReadAfterWriteDelays)
{
    auto c = place(die_page(kSb, 6, 1), 0, {0x801, 0x802}, true);
    fail_reads(c[0].e.pba, 2);
    flash_mgr_t *fmp = ccp->flash_mgr;
    auto held_read = [&](const Placed &p, ReadIssuer *who, std::vector<xt_u8> &run) {
        deliver(false);
        blk_ftl_io_ctx io = read_of(p, run, token(1), who);
        EXPECT_EQ(rvn_submit_read(&io), NO_ERROR);
        auto slots = taken_slots(io.qid);
        EXPECT_EQ(slots.size(), 1u);
        return slots.empty() ? nullptr : slots[0];
    };

    // As after its fifth failed rebuild at tick T: cooling 10 ms.
    const xt_u32 T = 1000;
    ccp->scheduler->time_1ms = T;
    ReadIssuer who;
    std::vector<xt_u8> run;
    rvn_app_cmd_new *src = held_read(c[0], &who, run);
    ASSERT_NE(src, nullptr);
    src->app_ctrl.read.eh.rebld_cnt = 5;
    src->app_ctrl.read.eh.rebld_retry_ms = T;
    qlm_atomic_inc(&fmp->rebuild_retry_cnt);
    deliver(true);
    for (int i = 0; i < 20000 && rvn_bg_read_retry_count(ccp) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rvn_bg_read_retry_count(ccp), 1);
    EXPECT_EQ(should_run_read_retry(fmp), 0) << "only a cooling retry is queued";
    for (xt_u32 t = T; t < T + 10; t++) {
        ccp->scheduler->time_1ms = t;
        read_retry_task_new(fmp);
        EXPECT_EQ(rvn_bg_read_retry_count(ccp), 1) << "tick T+" << t - T;
    }
    ccp->scheduler->time_1ms = T + 10;
    read_retry_task_new(fmp);
    EXPECT_EQ(qlm_atomic_read(&fmp->rebuild_retry_cnt), 0);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }));
    EXPECT_EQ(who.st[0], NO_ERROR);

    // Read after write.
    sim_nand_fault_clear(nand());
    fail_reads(c[1].e.pba, 1);
    ccp->scheduler->time_1ms = 2000;
    ReadIssuer who2;
    std::vector<xt_u8> run2;
    rvn_app_cmd_new *src2 = held_read(c[1], &who2, run2);
    ASSERT_NE(src2, nullptr);
    src2->app_ctrl.read.cmpl.rd_after_wr = 1;
    src2->app_ctrl.read.eh.rd_after_wr_retry_ms = 2000;
    deliver(true);
    for (int i = 0; i < 20000 && rvn_bg_read_retry_count(ccp) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rvn_bg_read_retry_count(ccp), 1);
    EXPECT_EQ(should_run_read_retry(fmp), 1);
    read_retry_task_new(fmp);
    ccp->scheduler->time_1ms = 2001;
    read_retry_task_new(fmp);
    EXPECT_EQ(rvn_bg_read_retry_count(ccp), 1);
    ccp->scheduler->time_1ms = 2002;
    read_retry_task_new(fmp);
    EXPECT_EQ(rvn_bg_read_retry_count(ccp), 0);
    ASSERT_TRUE(pump([&] { return who2.calls() > 0; }));
    EXPECT_EQ(who2.st[0], NO_ERROR);
    EXPECT_TRUE(drained(RD_INTERNAL_QID));
}

// During the start the scheduler's tick stands still: a retry after a failed
// rebuild goes out at once instead of cooling for ever (an open-block scan
// whose parity rebuild read fails would never end).
TEST_F(ErrPath, NoCoolingWhileTheTickStandsStill)
{
    auto c = place(die_page(kSb, 6, 3), 0, {0x811}, true);
    fail_reads(c[0].e.pba, 2);
    flash_mgr_t *fmp = ccp->flash_mgr;
    deliver(false);
    ReadIssuer who;
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[0], run, token(1), &who);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    auto slots = taken_slots(io.qid);
    ASSERT_EQ(slots.size(), 1u);
    const xt_u32 T = 1000;
    ccp->scheduler->time_1ms = T;
    slots[0]->app_ctrl.read.eh.rebld_cnt = 5;
    slots[0]->app_ctrl.read.eh.rebld_retry_ms = T;
    qlm_atomic_inc(&fmp->rebuild_retry_cnt);
    deliver(true);
    for (int i = 0; i < 20000 && rvn_bg_read_retry_count(ccp) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rvn_bg_read_retry_count(ccp), 1);
    const xt_u8 state = sched_system_state(ccp->scheduler);
    sched_set_system_state(ccp->scheduler, STS_WAIT_BPAGE_LOAD);
    // The retry fails once more at the card: its completion waits until the
    // queue is looked at, or it could be queued again before that.
    deliver(false);
    read_retry_task_new(fmp);
    sched_set_system_state(ccp->scheduler, state);
    EXPECT_EQ(rvn_bg_read_retry_count(ccp), 0) << "the retry went out at the tick of the failure";
    EXPECT_EQ(qlm_atomic_read(&fmp->rebuild_retry_cnt), 0);
    deliver(true);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }));
    EXPECT_EQ(who.st[0], NO_ERROR);
}

// With the internal read queue at its credit no retry is submitted and none
// is lost; once there is room the retry goes out.
TEST_F(ErrPath, FullQueueHoldsRetries)
{
    auto c = place(die_page(kSb, 7, 9), 0, {0x901}, true);
    fail_reads(c[0].e.pba, 1);
    ReadIssuer who;
    void *tok = token(1);
    std::vector<xt_u8> run;
    blk_ftl_io_ctx io = read_of(c[0], run, tok, &who);
    qlm_app_queue *q = queue(RD_INTERNAL_QID);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    for (int i = 0; i < 20000 && rvn_bg_read_retry_count(ccp) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rvn_bg_read_retry_count(ccp), 1);
    qlm_atomic_add(QLM_APPQ_CREDIT, &q->acmd_otd);
    read_retry_task_new(ccp->flash_mgr);
    EXPECT_EQ(rvn_bg_read_retry_count(ccp), 1);
    qlm_atomic_sub(QLM_APPQ_CREDIT, &q->acmd_otd);
    ASSERT_TRUE(pump([&] { return who.calls() > 0; }));
    EXPECT_EQ(who.st[0], NO_ERROR);
    EXPECT_TRUE(drained(io.qid));
}
