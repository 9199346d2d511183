// Power-fail decision of the boot load on the scheduler's test drive: the
// orderly-stop / power-loss table, the undo of an interrupted data movement,
// the block reconciliation, the NAND-log locate on the card, the data-loss
// record and the read-scrub masks; and a whole start after an orderly stop
// and after a power loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "act_blk.h"
#include "address.h"
#include "bootload.h"
#include "bpage_locator.h"
#include "cp_writer.h"
#include "free_fifo.h"
#include "pf_decide.h"
#include "os/os_control.h"
#include "reset_init.h"
#include "sblock_layout.h"
#include "sched_fixture.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace {

using States = std::vector<int>;

// A copy of a field of a packed record, for the checks (no reference to a
// misaligned field).
template <class T> T val(T v) { return v; }

struct PfDrive : SchedDrive {
    PfDrive()
    {
        // Up to the checkpoint phase's end on the blank card: the card is
        // reset and the boot load's image buffer allocated.
        run_until(STS_WAIT_BPAGE_LOAD);
        if (!step_until(BT_LOAD_PADDING_DONE)) abort();
        init_blk_fifo(bcp);
        fifo_reset(&bcp->missingfreeBlockFifo, bcp->missingfreeBlockFifoArray, RVN_MISSING_FREE_FIFO_ENTRIES);
        (void)log();
    }
    ~PfDrive() { cp_writer_ctx_free(&pfp); }
    BLOCK_MANAGER &bm() { return bcp->block_manager; }
    BLOCK_PARAM &blk(xt_u32 s) { return bm().blockTable[s]; }
    void step() { bt_page_load_task(&pfp); }
    // Steps the boot load (completions polled after each step) until `st`.
    bool step_until(xt_u32 st, int max = 5000)
    {
        for (int i = 0; i < max && pfp.bt_page_load_state != st; i++) {
            bt_page_load_task(&pfp);
            qlm_os_clock_advance_us(1000);  // the card completes in its own time
            poll();
            // The scheduler's read-retry step: erased ring pages are retried.
            read_retry_task_new(ccp->flash_mgr);
            poll();
        }
        return pfp.bt_page_load_state == st;
    }
    // Programs the die page of software PBA `pba` on the card.
    void program(xt_u64 pba)
    {
        const sim_geometry *g = sim_drive_geometry(media());
        sim_hw_addr a{};
        ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media()), remap_xlat(bcp, pba), &a), NO_ERROR);
        std::vector<xt_u8> data((size_t)g->num_planes * g->plane_page_bytes, 0x5A);
        sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
        sim_nand_status st{};
        ASSERT_EQ(sim_nand_program(sim_drive_nand(media()), &loc, (xt_u8)((1u << g->num_planes) - 1), data.data(), 1, 0,
                                   &st),
                  NO_ERROR);
    }
    xt_u64 page(xt_u32 n) { return (xt_u64)n << ccp->cf.sw_off_pg; }
};

// ---------------------------------------------------------------------------
// State 41
// ---------------------------------------------------------------------------

TEST(PfDecide, OrderlyStopOrPowerLoss)
{
    struct {
        const char *what;
        xt_u32 power_safe;
        xt_u64 tail;
        xt_u8 fast_skip;
        xt_u8 rec0;
        xt_u32 next;
        xt_u8 report_pf, is_gsd;
        xt_u32 power_safe_after;
        const char *msg;
    } cases[] = {
        {"orderly stop with the tail saved", 1, 0x4000, 0, 0, BT_PF_DATA_CHECK, 0, 1, 1, "It's a graceful shutdown"},
        {"orderly stop without the tail", 1, 0, 0, 0, BT_PF_DATA_CHECK, 1, 0, 0, "sys_band_tail_pba is not saved"},
        {"fast recovery not to be used", 1, 0x4000, 1, 0, BT_PF_DATA_CHECK, 1, 0, 0, "It's a power loss"},
        {"power loss", 0, 0x4000, 0, 0, BT_PF_DATA_CHECK, 1, 0, 0, "It's a power loss"},
        {"power loss in a data copy", 0, 0, 0, 1, BT_LOAD_LOG_PAGE_SCAN_DONE, 1, 0, 0, "It's a power loss"},
        {"orderly stop after a data copy", 1, 0x4000, 0, 1, BT_PF_DATA_CHECK, 0, 1, 1, "It's a graceful shutdown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PfDrive d;
        d.bm().power_safe = c.power_safe;
        d.bm().sys_band_tail_pba = c.tail;
        d.bm().user_blk_pf_rec[0] = c.rec0;
        d.pfp.fast_gsd_recovery_skip = c.fast_skip;
        d.pfp.cmpl_ctx[7].cmd_id = 77;
        d.pfp.bt_page_load_state = BT_PF_HANDLE;
        d.step();
        EXPECT_EQ(d.pfp.bt_page_load_state, c.next);
        EXPECT_EQ(d.ccp->report_pf, c.report_pf);
        EXPECT_EQ(d.ccp->is_gsd, c.is_gsd);
        EXPECT_EQ(val(d.bm().power_safe), c.power_safe_after);
        EXPECT_EQ(val(d.ccp->sblk1_erase_state), BT_PF_ERASE_BACKUP_BLK);
        EXPECT_EQ(d.pfp.cmpl_ctx[7].cmd_id, 0u) << "the load's work area is cleared";
        EXPECT_EQ(d.bcp->read_scrub_data_move[3][0], 0xFF) << "every read-scrub mask set";
        EXPECT_TRUE(has(d.log(), c.msg));
    }
}

// The handler clears the load's work area and completion records only once
// no read is in flight: a read still on the card would complete into a
// cleared record afterwards (and race the clearing).
TEST(PfDecide, HandlerWaitsForReadsInFlightBeforeItClears)
{
    PfDrive d;
    bpage_ring_read(&d.pfp, 7, bpage_slot(&d.pfp, 0, 1), 1, RAID_BYPASS_SCAN, 0);
    d.pfp.bt_page_load_state = BT_PF_HANDLE;
    d.step();
    EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_PF_HANDLE) << "the read is still on the card";
    // The card completes the read in its own time (an erased page after its
    // retries); then the handler goes on (a power loss on the blank card).
    EXPECT_TRUE(d.step_until(BT_PF_DATA_CHECK));
    EXPECT_EQ(d.pfp.cmpl_ctx[7].sw_pba, 0u) << "cleared after the read's completion, not before";
    EXPECT_EQ(d.pfp.cmpl_ctx[7].cmpl_status.val, 0u);
}

// So does the end of the load on a card that needs no padding of its last
// image (types 2, 3 and 5): the check's reads are on the card already (one
// held there: the internal read queue counts it outstanding).
TEST(PfDecide, LoadWithoutPaddingEndsOnceTheCheckReadsAreIn)
{
    PfDrive d;
    const xt_u8 type = d.ccp->cf.nand_type;
    qlm_app_queue *q = fm_app_queue(d.ccp, QLM_HWQ_INTERNAL_READ);
    ASSERT_NE(q, nullptr);
    for (xt_u8 t : {2, 3, 5}) {
        SCOPED_TRACE(t);
        d.ccp->cf.nand_type = t;
        qlm_atomic_inc(&q->acmd_otd);
        d.pfp.bt_page_load_state = BT_LOAD_PADDING_WAIT;
        d.step();
        d.step();
        EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_LOAD_PADDING_WAIT) << "a read is still on the card";
        qlm_atomic_dec(&q->acmd_otd);
        d.step();
        EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_LOAD_PADDING_DONE);
    }
    d.ccp->cf.nand_type = type;
}

TEST(PfDecide, RegisterFeatureBitsAreTakenAtTheDecision)
{
    PfDrive d;
    the_fake_card().regs[PF_REG_FEATURES] = (1u << PF_REG_NOR_MAPPING_BIT) | (1u << PF_REG_ARC_ENABLE_BIT);
    d.pfp.bt_page_load_state = BT_PF_HANDLE;
    d.step();
    EXPECT_EQ(d.ccp->cf.nor_mapping, 1);
    EXPECT_EQ(d.ccp->cf.arc_enable, 1);
}

TEST(PfDecide, DataCopyOnAnIncompatibleReleaseAssertsAndStays)
{
    PfDrive d;
    d.bm().user_blk_pf_rec[1] = 1;
    d.ccp->pf_upgrade_incompatible = 1;
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 1);  // the assert only reports
    d.pfp.bt_page_load_state = BT_PF_HANDLE;
    d.step();
    EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_PF_HANDLE);
    EXPECT_TRUE(has(d.log(), "PF in PF happened on rc_325, not compatible with rc_328 upgrade"));
}

TEST(PfDecide, InterruptedDataMovementIsUndone)
{
    // Superblock: stream, status, seq_id. Block 4 was being copied (seq 10):
    // sealed blocks written after it began are the copy's targets.
    struct blk {
        xt_u32 sb;
        xt_u8 stream, status;
        xt_u32 seq;
    };
    const blk layout[] = {
        {4, 0, BS_PF_SEALED_USER_BLOCK, 10}, {5, 0, BS_SEALED_BLOCK, 11}, {6, 1, BS_WL_COLD_BLOCK, 12},
        {7, 0, BS_SEALED_BLOCK, 9},          {8, 6, BS_SEALED_BLOCK, 20},
    };
    struct {
        const char *what;
        xt_u8 rec[3];
        bool with_source;
        std::vector<xt_u32> deallocated;
    } cases[] = {
        {"only the first copy kind: stream 0 only", {1, 0, 0}, true, {5}},
        {"every copy kind", {1, 1, 0}, true, {5, 6}},
        {"no block being copied: nothing", {1, 1, 1}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PfDrive d;
        for (const blk &b : layout) {
            d.blk(b.sb).stream = b.stream;
            d.blk(b.sb).status = b.status;
            d.blk(b.sb).seq_id = b.seq;
        }
        if (!c.with_source) d.blk(4).status = BS_FREE_BLOCK;
        memcpy(d.bm().user_blk_pf_rec, c.rec, 3);
        rvn_deallocate_pf_data_movement_blk(d.ccp);
        for (const blk &b : layout) {
            if (b.sb == 4) continue;
            const bool gone = std::find(c.deallocated.begin(), c.deallocated.end(), b.sb) != c.deallocated.end();
            EXPECT_EQ(d.blk(b.sb).status == BS_DEALLOCATED_BLOCK, gone) << "block " << b.sb;
        }
    }
    // On an incompatible release the sequence ids are reset instead.
    PfDrive d;
    for (const blk &b : layout) {
        d.blk(b.sb).stream = b.stream;
        d.blk(b.sb).status = b.status;
        d.blk(b.sb).seq_id = b.seq;
    }
    d.ccp->pf_upgrade_incompatible = 1;
    rvn_deallocate_pf_data_movement_blk(d.ccp);
    EXPECT_EQ(val(d.blk(5).status), BS_SEALED_BLOCK);
    EXPECT_EQ(val(d.blk(5).seq_id), 0u);
    EXPECT_EQ(val(d.blk(8).seq_id), 20u) << "system blocks keep theirs";
}

// ---------------------------------------------------------------------------
// State 36
// ---------------------------------------------------------------------------

TEST(PfDecide, ReconciliationConvertsTransientStates)
{
    PfDrive d;
    const struct {
        xt_u8 before, after;
    } cases[] = {
        {BS_RECYCLING_BLOCK, BS_SEALED_BLOCK},     {BS_WL_COLD_BLOCK, BS_SEALED_BLOCK},
        {BS_WL_COLD_CANDIDATE, BS_SEALED_BLOCK},   {BS_WL_HOT_CANDIDATE, BS_DEALLOCATED_BLOCK},
        {BS_WL_HOT_BLOCK, BS_DEALLOCATED_BLOCK},   {BS_SEALED_BLOCK, BS_SEALED_BLOCK},
        {BS_DATA_LOSS_BLOCK, BS_DATA_LOSS_BLOCK},
    };
    xt_u32 sb = 2;
    for (const auto &c : cases) d.blk(sb++).status = c.before;
    d.pfp.scan_idx_stream = 3;
    d.pfp.bt_page_load_state = BT_LOAD_LOG_PAGE_SCAN_DONE;
    d.step();
    sb = 2;
    for (const auto &c : cases) EXPECT_EQ(val(d.blk(sb++).status), c.after) << "from " << (int)c.before;
    EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_PF_SCAN);
    EXPECT_EQ(d.pfp.scan_idx_stream, 0u);
    EXPECT_EQ(d.pfp.buf, d.pfp.bpage);
    EXPECT_TRUE(has(d.log(), "Found power loss, and handling."));
}

TEST(PfDecide, ReconciliationRepairsTheFreeQueues)
{
    for (const bool all_allocated : {true, false}) {
        SCOPED_TRACE(all_allocated);
        PfDrive d;
        qlm_blk_fifo &f = d.bm().blk_fifo;
        const xt_u32 cap = free_fifo_capacity(d.ccp, ERASE_FIFO);
        ASSERT_GE(cap, 2u);
        ASSERT_GE(d.bm().numOfSuperBlock, cap + 6);
        // Blocks 2 .. cap: already in the erase queue, one place short of full.
        for (xt_u32 s = 2; s < 2 + cap - 1; s++) {
            d.blk(s).status = BS_FREE_BLOCK_ERASED;
            push_erase_sblock(d.bcp, ERASE_FIFO, (xt_u16)s);
        }
        const xt_u32 lost1 = cap + 1, lost2 = cap + 2, held = cap + 3, wl = cap + 4;
        for (xt_u32 s : {lost1, lost2, held, wl}) d.blk(s).status = BS_FREE_BLOCK_ERASED;
        d.blk(wl).free_fifo_type = WL_FIFO;
        // An open slot names `held`: the block is in use, not free.
        const xt_u16 slot = blk_que_pop(&f, PENDING_IDX_FIFO);
        f.blk_list[slot].blk_id = (xt_u16)held;
        f.blk_list[slot].status = BS_ACTIVE_BLOCK;
        if (!all_allocated) d.bm().curVirginBlock = d.bm().numOfSuperBlock - 1;
        d.pfp.bt_page_load_state = BT_LOAD_LOG_PAGE_SCAN_DONE;
        d.step();
        if (all_allocated) {
            EXPECT_EQ(val(f.blk_que[ERASE_FIFO].cnt), cap) << "the first lost block fills the queue";
            EXPECT_TRUE(free_fifo_search(&d.pfp, lost1));
            EXPECT_FALSE(free_fifo_search(&d.pfp, lost2));
            ASSERT_EQ(val(d.bcp->missingfreeBlockFifo.m_cnt), 1u) << "the second waits in the missing-free FIFO";
            EXPECT_EQ(fifo_peek(&d.bcp->missingfreeBlockFifo), lost2);
            EXPECT_EQ(val(d.blk(held).status), BS_ACTIVE_BLOCK);
            EXPECT_TRUE(free_fifo_search(&d.pfp, wl)) << "into its own queue";
            EXPECT_EQ(val(f.blk_que[WL_FIFO].cnt), 1);
        } else {
            EXPECT_EQ(val(f.blk_que[ERASE_FIFO].cnt), cap - 1) << "not checked before every block was used once";
            EXPECT_EQ(val(d.bcp->missingfreeBlockFifo.m_cnt), 0u);
            EXPECT_EQ(val(d.blk(held).status), BS_FREE_BLOCK_ERASED);
        }
    }
}

TEST(PfDecide, FullMissingFreeFifoDropsWithOneMessage)
{
    PfDrive d;
    const xt_u32 cap = free_fifo_capacity(d.ccp, ERASE_FIFO);
    for (xt_u32 s = 2; s < 2 + cap; s++) {
        d.blk(s).status = BS_FREE_BLOCK_ERASED;
        push_erase_sblock(d.bcp, ERASE_FIFO, (xt_u16)s);
    }
    for (xt_u32 s = 2 + cap; s < 5 + cap; s++) d.blk(s).status = BS_FREE_BLOCK_ERASED;
    fifo_reset(&d.bcp->missingfreeBlockFifo, d.bcp->missingfreeBlockFifoArray, 1);
    (void)d.log();
    d.pfp.bt_page_load_state = BT_LOAD_LOG_PAGE_SCAN_DONE;
    d.step();
    EXPECT_EQ(val(d.bcp->missingfreeBlockFifo.m_cnt), 1u);
    const std::string log = d.log();
    const std::string msg = "fifo full when push cnt 1 size 1";
    ASSERT_TRUE(has(log, msg));
    EXPECT_EQ(log.find(msg, log.find(msg) + 1), std::string::npos) << "at most once per 10 s";
}

// ---------------------------------------------------------------------------
// States 32 to 35 on the card
// ---------------------------------------------------------------------------

TEST(PfDecide, NandLogLocateFindsTheWritePositions)
{
    PfDrive d;
    const CONFIG_TABLE &cfg = d.ccp->sw_cfg;
    ASSERT_EQ(d.ccp->cf.nand_type, 0) << "a card that keeps a NAND log";
    ASSERT_GE(cfg.log_slow_die_num, 3);
    ASSERT_GE(cfg.log_fast_die_num, 3);
    const xt_u32 P = cp_ring_pages(d.ccp);
    const xt_u32 *slow = cfg.log_slow_table, *fast = cfg.log_fast_table;

    // Both files empty: each starts at the first block of its ring.
    ASSERT_EQ(pf_log_screen_prepare(&d.pfp), (xt_u32)BT_LOAD_LOG_PAGE_SCREEN);
    d.pfp.bt_page_load_state = BT_LOAD_LOG_PAGE_SCREEN;
    ASSERT_TRUE(d.step_until(BT_LOAD_LOG_PAGE_SCAN_DONE));
    for (const auto &u : d.bm().update_parm) {
        EXPECT_EQ(u.nand_log_cur_wr_blk, 0u);
        EXPECT_EQ(u.nand_log_cur_erase_blk, 1u);
    }
    EXPECT_EQ(d.bm().update_parm[0].nand_log_cur_pba, slow[0]);
    EXPECT_EQ(d.bm().update_parm[1].nand_log_cur_pba, fast[0]);
    EXPECT_TRUE(has(d.log(), "All empty log 1"));

    // Slow file: block 0 full, block 1 written up to page 40 (past the first
    // backward batch). Fast file: block 0 full up to its last page.
    for (xt_u32 p = 0; p < P; p++) d.program(slow[0] + d.page(p));
    for (xt_u32 p = 0; p <= 40 && p < P - 1; p++) d.program(slow[1] + d.page(p));
    for (xt_u32 p = 0; p < P; p++) d.program(fast[0] + d.page(p));
    const xt_u32 slow_last = 40 < P - 1 ? 40 : P - 2;
    memset(d.bm().update_parm, 0, sizeof(d.bm().update_parm));
    pf_log_screen_prepare(&d.pfp);
    d.pfp.bt_page_load_state = BT_LOAD_LOG_PAGE_SCREEN;
    ASSERT_TRUE(d.step_until(BT_LOAD_LOG_PAGE_SCAN_DONE));
    const nand_log_update_param &s = d.bm().update_parm[0], &f = d.bm().update_parm[1];
    EXPECT_EQ(s.nand_log_cur_wr_blk, 1u);
    EXPECT_EQ(s.nand_log_cur_erase_blk, 2u);
    EXPECT_EQ(s.nand_log_cur_pba, slow[1] + d.page(slow_last + 1)) << "the page after the newest";
    EXPECT_EQ(f.nand_log_cur_wr_blk, 1u) << "a full block moves the log to the next ring block";
    EXPECT_EQ(f.nand_log_cur_erase_blk, 2u);
    EXPECT_EQ(f.nand_log_cur_pba, fast[1]);
    const std::string log = d.log();
    EXPECT_TRUE(has(log, "Start scan log page at ind 1"));
    EXPECT_TRUE(has(log, "Start scan log page at ind 0"));
}

TEST(PfDecide, NandTypesWithoutTheLogSkipTheLocate)
{
    PfDrive d;
    for (xt_u8 t : {1, 3, 5}) {
        d.ccp->cf.nand_type = t;
        d.pfp.bt_page_load_state = BT_LOAD_LOG_PAGE_SCREEN;
        d.step();
        EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_LOAD_LOG_PAGE_SCAN_DONE) << (int)t;
    }
    for (xt_u8 t : {2, 3, 5}) {
        d.ccp->cf.nand_type = t;
        EXPECT_EQ(pf_log_screen_prepare(&d.pfp), (xt_u32)BT_LOAD_LOG_PAGE_SCAN_DONE) << (int)t;
    }
    d.ccp->cf.nand_type = 0;
}

// ---------------------------------------------------------------------------
// Data loss
// ---------------------------------------------------------------------------

TEST(PfDecide, DataLossCounterStopsAtItsLimit)
{
    PfDrive d;
    d.sch->time_us = 1234;
    for (xt_u32 i = 1; i < PF_DATA_LOSS_MAX; i++) {
        EXPECT_EQ(set_data_loss_blk(&d.pfp, MAP_PAGE_MISSING, nullptr), 1) << i;
        EXPECT_EQ(val(d.bm().data_loss_counter), i);
        EXPECT_EQ(val(d.bm().timestamp_of_data_loss[i]), 1234u);
    }
    EXPECT_EQ(d.pfp.data_loss, 1);
    EXPECT_EQ(val(d.bm().data_loss_flag), 1u);
    EXPECT_EQ(d.pfp.data_loss_type, MAP_PAGE_MISSING);
    (void)d.log();
    // The tenth and every later one: counted no further, nothing closed.
    qlm_active_blk &a = d.bm().blk_fifo.blk_list[0];
    a.status = BS_ACTIVE_BLOCK;
    for (int i = 0; i < 3; i++) {
        d.pfp.data_loss = 0;
        EXPECT_EQ(set_data_loss_blk(&d.pfp, ERROR_DURING_SCAN_READ, &a), 0);
        EXPECT_EQ(val(d.bm().data_loss_counter), (xt_u32)PF_DATA_LOSS_MAX);
    }
    EXPECT_EQ(val(a.status), BS_ACTIVE_BLOCK);
    EXPECT_EQ(d.pfp.lost_blocks, 0u) << "no block was closed";
    EXPECT_TRUE(has(d.log(), "data loss counter has reached max: 10"));
}

TEST(PfDecide, DataLossClosesTheScannedBlock)
{
    PfDrive d;
    const xt_u32 sb = 6;
    qlm_blk_fifo &f = d.bm().blk_fifo;
    create_skip_maps(d.bcp, sb, 0);
    create_skip_maps(d.bcp, sb + 1, 0);
    d.blk(sb).status = BS_FREE_BLOCK_ERASED;
    push_erase_sblock(d.bcp, ERASE_FIFO, sb);
    qlm_active_blk &a = f.blk_list[f.blk_que[ERASE_FIFO].head];
    a.ucp_cpl_sz = 99;
    const xt_u64 first = get_first_valid_pba_sblock(d.bcp, sb);
    d.pfp.scan_sblock = sb;
    d.pfp.pf_scan_blk_type = PF_SCAN_FREE_BLK;
    d.pfp.pf_scan_pba = pba_shift(d.bcp, first, 5);
    EXPECT_EQ(set_data_loss_blk(&d.pfp, ERROR_DURING_READMID, &a), 1);
    EXPECT_EQ(d.pfp.commit_len, 5u);
    EXPECT_EQ(val(a.cp_cpl_sz), 4u * RVN_UNIT_BYTES);
    EXPECT_EQ(val(a.lst_val_PBA), pba_shift(d.bcp, first, 4));
    EXPECT_EQ(val(a.ucp_cpl_sz), 0u);
    EXPECT_EQ(val(a.status), BS_DATA_LOSS_BLOCK);
    EXPECT_EQ(val(d.blk(sb).status), BS_DATA_LOSS_BLOCK);
    EXPECT_EQ(val(f.blk_que[ERASE_FIFO].cnt), 0) << "taken off its erased queue";
    EXPECT_EQ(d.pfp.lost_blocks, 1u);
    EXPECT_TRUE(has(d.log(), "EOR_DURING_READMID"));

    // Already in data-loss mode: no new count, the block is still closed; a
    // scan position at the block's first unit closes it empty (no wrap).
    d.blk(sb + 1).status = BS_ACTIVE_BLOCK;
    qlm_active_blk &b = f.blk_list[(f.blk_que[ERASE_FIFO].head + 1) % RVN_ACT_BLK_SLOTS];
    d.pfp.scan_sblock = sb + 1;
    d.pfp.pf_scan_blk_type = PF_SCAN_OPEN_BLK;
    d.pfp.pf_scan_pba = get_first_valid_pba_sblock(d.bcp, sb + 1);
    const xt_u32 before = d.bm().data_loss_counter;
    EXPECT_EQ(set_data_loss_blk(&d.pfp, ERROR_DURING_SCAN_READ, &b), 1);
    EXPECT_EQ(val(d.bm().data_loss_counter), before);
    EXPECT_EQ(val(b.cp_cpl_sz), 0u);
    EXPECT_EQ(val(b.lst_val_PBA), 0u);
    EXPECT_EQ(val(b.status), BS_DATA_LOSS_BLOCK);
    EXPECT_EQ(val(d.blk(sb + 1).status), BS_DATA_LOSS_BLOCK);
    // Every block closed counts once in the blocks the start lost, also where
    // the event counter did not move; closing it again counts nothing.
    EXPECT_EQ(d.pfp.lost_blocks, 2u);
    EXPECT_EQ(set_data_loss_blk(&d.pfp, ERROR_DURING_SCAN_READ, &b), 1);
    EXPECT_EQ(d.pfp.lost_blocks, 2u);
}

// ---------------------------------------------------------------------------
// Read-scrub masks
// ---------------------------------------------------------------------------

TEST(PfDecide, ReadScrubMaskHelpers)
{
    PfDrive d;
    const xt_u8 id = d.ccp->rvn_devID;
    const size_t bytes = blk_scrub_move_bytes(&d.bcp->geo);
    auto mask = [&](xt_u32 s) { return d.bcp->read_scrub_data_move[s]; };
    auto ones = [&](xt_u32 s) {
        size_t n = 0;
        for (size_t i = 0; i < bytes; i++) n += __builtin_popcount(mask(s)[i]);
        return n;
    };
    reset_read_scrub_mask_all_one(id);
    for (xt_u32 s = 0; s < d.ccp->cf.num_blk; s++) ASSERT_EQ(ones(s), bytes * 8);

    const xt_u64 start = lay_sblock_start(&d.bcp->geo, 5);
    EXPECT_EQ(rebuild_read_scrub_mask(id, start), NO_ERROR);
    EXPECT_EQ(ones(5), bytes * 8 - 1);
    EXPECT_EQ(mask(5)[0] & 1, 0) << "stripe 0 of page 0";
    EXPECT_EQ(rebuild_read_scrub_mask(id, lay_sblock_start(&d.bcp->geo, 1)), NO_ERROR);
    EXPECT_EQ(ones(1), bytes * 8) << "superblocks 0 and 1 are left alone";
    EXPECT_EQ(rebuild_read_scrub_mask(id, lay_sblock_start(&d.bcp->geo, d.ccp->cf.num_blk)), ERROR_INVALID_PARAM);
    EXPECT_EQ(rebuild_read_scrub_mask(32, start), ERROR_INVALID_PARAM) << "no such drive";
    EXPECT_TRUE(has(d.log(), "rebuild_read_scrub_mask: block"));

    // From page 2 on, every stripe of superblock 6 is cleared.
    block_level_rebuild_read_scrub_mask(id, 0, lay_sblock_start(&d.bcp->geo, 6) + d.page(2));
    const xt_u32 groups = d.bcp->geo.num_blk_entrity / 32;
    EXPECT_EQ(ones(6), bytes * 8 - (size_t)(d.ccp->cf.num_pg - 2) * groups);
    EXPECT_EQ(mask(6)[0] & 1, 1) << "the rows before are kept";
    // Refused: nothing changes.
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 1);  // the assert only reports
    block_level_rebuild_read_scrub_mask(id, 0, lay_sblock_start(&d.bcp->geo, d.ccp->cf.num_blk));
    EXPECT_TRUE(has(d.log(), "block_level_rebuild_read_scrub_mask: blk"));

    // Blocks open or free in the active-block list get empty masks.
    qlm_blk_fifo &f = d.bm().blk_fifo;
    d.blk(7).status = BS_FREE_BLOCK_ERASED;
    push_erase_sblock(d.bcp, SLC_ERASE_FIFO, 7);
    const xt_u16 slot = blk_que_pop(&f, PENDING_IDX_FIFO);
    f.blk_list[slot].blk_id = 8;
    f.blk_list[slot].status = BS_OPEN_BLOCK;
    set_act_block_read_scrub_mask(id);
    EXPECT_EQ(ones(7), 0u);
    EXPECT_EQ(ones(8), 0u);
    EXPECT_EQ(ones(9), bytes * 8);
}

// ---------------------------------------------------------------------------
// Whole starts
// ---------------------------------------------------------------------------

// Formats a blank card, stops it in order (the block FTL's system-band tail
// saved or not), and starts the drive's machines again as a new start would.
// Returns the boot-load states the restart passed through.
// The image buffer goes back to the pool with the drive.
struct StartDrive : SchedDrive {
    ~StartDrive() { cp_writer_ctx_free(&pfp); }
};

States restart_after_orderly_stop(StartDrive &d, xt_u64 tail, xt_u8 until, int max)
{
    d.run_until(STS_RUN);
    d.bcp->block_manager.sys_band_tail_pba = tail;
    EXPECT_EQ(system_shutdown(d.sch), 1u);
    d.run_until(STS_SHUTDOWN_END);
    d.restart();
    States bt{0};
    for (int i = 0; i < max && d.sch->system_task_state != until; i++) {
        scheduler_pass(d.ccp);
        d.poll();
        if ((xt_u32)bt.back() != d.pfp.bt_page_load_state) bt.push_back((int)d.pfp.bt_page_load_state);
    }
    return bt;
}

bool passes(const States &seen, const States &path)
{
    auto it = seen.begin();
    for (int s : path) {
        it = std::find(it, seen.end(), s);
        if (it == seen.end()) return false;
    }
    return true;
}

TEST(PfDecideStart, OrderlyStopComesBackRunning)
{
    StartDrive d;
    const States bt = restart_after_orderly_stop(d, 0x12345, STS_RUN, 200000);
    ASSERT_EQ(d.sch->system_task_state, STS_RUN);
    EXPECT_TRUE(passes(bt, {BT_PF_HANDLE, BT_PF_DATA_CHECK, BT_LOAD_LOG_PAGE_SCREEN, BT_LOAD_LOG_PAGE_SCAN_DONE,
                            BT_PF_SCAN, BT_PF_DONE}));
    EXPECT_EQ(d.ccp->is_gsd, 1);
    EXPECT_EQ(d.ccp->report_pf, 0);
    EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_READY);
    EXPECT_TRUE(has(d.log(), "It's a graceful shutdown"));
}

TEST(PfDecideStart, PowerLossScansTheOpenBlocksAndComesBackRunning)
{
    StartDrive d;
    const States bt = restart_after_orderly_stop(d, 0, STS_RUN, 200000);
    ASSERT_EQ(d.sch->system_task_state, STS_RUN);
    EXPECT_TRUE(passes(bt, {BT_PF_HANDLE, BT_PF_DATA_CHECK, BT_LOAD_LOG_PAGE_SCAN_DONE, BT_PF_SCAN, BT_PF_SCAN_READ,
                            BT_PF_CLEANUP_BLKFIFO, BT_PF_BACKGROUND_HANDLE, BT_PF_DONE}));
    EXPECT_EQ(d.ccp->report_pf, 1);
    EXPECT_EQ(d.ccp->is_gsd, 0);
    EXPECT_EQ(d.pfp.bt_status, BT_DONE);
    EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_READY);
    const std::string log = d.log();
    EXPECT_TRUE(has(log, "sys_band_tail_pba is not saved, treat GSD as PF"));
    EXPECT_TRUE(has(log, "Complete power loss handling."));
    EXPECT_FALSE(has(log, "is not available"));
}

}  // namespace
