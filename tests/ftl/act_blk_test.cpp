// Active-block list: queues, hand-out to the streams, closing and deallocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "blockmgr_fixture.h"
#include "fake_driver_services.h"

using namespace blockmgr_test;

namespace {

struct ActBlkTest : BmTest {};

// Walks queue q from its head (a queue linked into a loop ends after more
// entries than there are slots).
std::vector<xt_u16> queue_slots(bm_drive &d, xt_u32 q)
{
    std::vector<xt_u16> out;
    for (xt_u16 s = d.fifo().blk_que[q].head; s != BLK_FIFO_NONE && out.size() <= RVN_ACT_BLK_SLOTS;
         s = d.fifo().blk_elem[s].next)
        out.push_back(s);
    return out;
}

} // namespace

TEST_F(ActBlkTest, BuiltListAndFreeQueueInserts)
{
    bm_drive d(layout_test::type0(), 40);
    EXPECT_EQ(d.fifo().blk_ll.l_size, 30);
    EXPECT_EQ(d.fifo().blk_ll.l_wqnum, 7);
    EXPECT_EQ(queue_slots(d, PENDING_IDX_FIFO).size(), 30u);
    EXPECT_EQ(queue_slots(d, PENDING_IDX_FIFO).front(), 0);
    for (xt_u32 q = 0; q < PENDING_IDX_FIFO; q++) EXPECT_EQ(d.fifo().blk_que[q].head, BLK_FIFO_NONE);

    // A closed slot still naming the superblock is cleared by the insert.
    d.slot(20).blk_id = 37;
    d.slot(20).status = BS_SEALED_BLOCK;
    qlm_atomic_set(&d.slot(20).prog_error, 3);
    push_erase_sblock(d.bcp, ERASE_FIFO, 37);
    push_erase_sblock(d.bcp, WL_FIFO, 38);
    EXPECT_EQ(d.slot(20).status, 0);
    EXPECT_EQ(d.slot(20).blk_id, 0);
    EXPECT_EQ(qlm_atomic_read(&d.slot(20).prog_error), 0);
    const std::vector<xt_u16> q0 = queue_slots(d, ERASE_FIFO);
    ASSERT_EQ(q0.size(), 1u);
    EXPECT_EQ(d.slot(q0[0]).blk_id, 37);
    EXPECT_EQ(d.slot(q0[0]).status, BS_FREE_BLOCK_ERASED);
    EXPECT_EQ(d.slot(queue_slots(d, WL_FIFO)[0]).SLC, 0);
    EXPECT_EQ(d.count(PENDING_IDX_FIFO), 28);
    EXPECT_TRUE(contains(qlm_os_console_take(), "push_erase_sblock sblock 37 is pushed into free fifo: fifo_id 0"));

    // A third superblock in the SLC queue is over its limit: the FTL assert,
    // after the insert.
    push_erase_sblock(d.bcp, SLC_ERASE_FIFO, 30);
    push_erase_sblock(d.bcp, SLC_ERASE_FIFO, 31);
    EXPECT_FALSE(d.frozen());
    push_erase_sblock(d.bcp, SLC_ERASE_FIFO, 32);
    EXPECT_EQ(d.count(SLC_ERASE_FIFO), 3);
    EXPECT_TRUE(d.frozen());
}

TEST_F(ActBlkTest, NoUnusedSlotLeavesTheListUnchanged)
{
    bm_drive d(layout_test::type0(), 40);
    for (xt_u16 i = 0; i < 30; i++) open_slot(d, (xt_u16)(2 + i), 0);
    push_erase_sblock(d.bcp, ERASE_FIFO, 35);
    EXPECT_EQ(d.count(ERASE_FIFO), 0);
    EXPECT_TRUE(d.frozen());
    EXPECT_TRUE(contains(qlm_os_console_take(), "no free slot for free sblock"));
}

TEST_F(ActBlkTest, ContinuePathBeforeFreshPath)
{
    bm_drive d(layout_test::type0(), 40);
    push_erase_sblock(d.bcp, ERASE_FIFO, 10);
    // The boot scan queued superblock 12 on stream 0's open queue, 8 units committed.
    const xt_u16 s = open_slot(d, 12, 0);
    const xt_u32 seq = d.slot(s).seq_id;
    d.slot(s).ucp_cpl_sz = 8;
    qlm_atomic_set(&d.slot(s).bf2nand_outstanding, 2);
    {
        unsigned long fl;
        linux_write_lock_irqsave(&d.bcp->blk_fifo_lock, &fl);
        blk_que_append(&d.fifo(), OPEN_HOT_BLK_FIFO, s);
        linux_write_unlock_irqrestore(&d.bcp->blk_fifo_lock, fl);
    }
    const xt_u32 maps_before = skip_valid_off(&d.bcp->geo, skip_rec(d.bcp->blk_pba2off_map, &d.bcp->geo, 10, 0));
    EXPECT_EQ(get_sblock(d.bcp, 0), s);
    EXPECT_EQ(d.slot(s).booked_sz, 8u);
    EXPECT_EQ(d.slot(s).seq_id, seq);
    EXPECT_EQ(qlm_atomic_read(&d.slot(s).bf2nand_outstanding), 0);
    EXPECT_EQ(d.count(ERASE_FIFO), 1);
    // Superblock 10 was not bound: no skip map built for it.
    EXPECT_EQ(skip_valid_off(&d.bcp->geo, skip_rec(d.bcp->blk_pba2off_map, &d.bcp->geo, 10, 0)), maps_before);
    EXPECT_EQ(val(d.param(10).stream), RVN_NO_STREAM);
    // Next: the fresh path.
    const xt_u16 f = get_sblock(d.bcp, 0);
    EXPECT_EQ(d.slot(f).blk_id, 10);
    EXPECT_EQ(d.slot(f).seq_id, seq + 1);
}

[[noreturn]] void throwing_fatal(qlm_os_fatal_kind, xt_u32, const char *msg) { throw std::runtime_error(msg); }

// Each crash point of the hand-out stops the drive where it stands, only when
// armed: the first two on the continue path, the others on the fresh path.
TEST_F(ActBlkTest, CrashPointsOfTheHandOut)
{
    struct {
        xt_u32 loc;
        bool reopen;
        xt_u8 blk_status;   // status of the superblock handed out at the stop
    } cases[] = {
        {CRASH_GET_SBLOCK_POP_OPEN, true, BS_ACTIVE_BLOCK},
        {CRASH_GET_SBLOCK_UPDATE_ACT_BLK, true, BS_ACTIVE_BLOCK},
        {CRASH_GET_SBLOCK_POP_FREE, false, BS_FREE_BLOCK_ERASED},
        {CRASH_GET_SBLOCK_SKIP_MAP, false, BS_FREE_BLOCK_ERASED},
        {CRASH_GET_SBLOCK_SET_BLOCK_STATUS, false, BS_ACTIVE_BLOCK},
    };
    const auto previous = qlm_os_set_fatal_handler(throwing_fatal);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.loc);
        bm_drive d(layout_test::type0(), 40);
        push_erase_sblock(d.bcp, ERASE_FIFO, 10);
        d.param(10).status = BS_FREE_BLOCK_ERASED;
        xt_u16 open = BLK_FIFO_NONE;
        if (c.reopen) {
            open = open_slot(d, 12, 0);
            unsigned long fl;
            linux_write_lock_irqsave(&d.bcp->blk_fifo_lock, &fl);
            blk_que_append(&d.fifo(), OPEN_HOT_BLK_FIFO, open);
            linux_write_unlock_irqrestore(&d.bcp->blk_fifo_lock, fl);
        }
        // Armed for another point: the hand-out runs through.
        d.ccp->crash_loc = c.reopen ? CRASH_GET_SBLOCK_POP_FREE : CRASH_GET_SBLOCK_POP_OPEN;
        const xt_u16 first = get_sblock(d.bcp, 0);
        EXPECT_NE(first, BLK_FIFO_NONE);
        // Put the drive back as it was and arm the point under test.
        if (c.reopen) {
            unsigned long fl;
            linux_write_lock_irqsave(&d.bcp->blk_fifo_lock, &fl);
            blk_que_append(&d.fifo(), OPEN_HOT_BLK_FIFO, open);
            linux_write_unlock_irqrestore(&d.bcp->blk_fifo_lock, fl);
        } else {
            push_erase_sblock(d.bcp, ERASE_FIFO, 11);
            d.param(11).status = BS_FREE_BLOCK_ERASED;
        }
        (void)qlm_os_console_take();
        d.ccp->crash_loc = c.loc;
        EXPECT_THROW(get_sblock(d.bcp, 0), std::runtime_error);
        char msg[64];
        snprintf(msg, sizeof(msg), "crash at crash_loc %x", c.loc);
        EXPECT_TRUE(contains(qlm_os_console_take(), msg));
        EXPECT_EQ(val(d.param(c.reopen ? 12 : 11).status), c.blk_status);
        EXPECT_EQ(d.count(c.reopen ? (xt_u32)OPEN_HOT_BLK_FIFO : (xt_u32)ERASE_FIFO), 0) << "the slot was taken";
    }
    qlm_os_set_fatal_handler(previous);
}

TEST_F(ActBlkTest, WearLevellingStreamSources)
{
    struct {
        const char *what;
        xt_32 trigger;
        xt_32 padding;
        xt_u8 report_pf;
        xt_u32 bt_state;
        bool served;
        xt_32 trigger_after;
    } cases[] = {
        {"no source", 0, 0, 0, 0, false, 0},
        {"program-error request", RVN_WL_GET_PROG_ERR_HOT, 0, 0, 0, true, RVN_REC_WL_HOT_DONE},
        {"target padding", 0, 1, 0, 0, true, 0},
        {"power-fail scan", 0, 0, 1, BT_PF_SCAN_READ, true, 0},
        {"power fail outside the scan", 0, 0, 1, 0, false, 0},
    };
    for (auto &c : cases) {
        bm_drive d(layout_test::type0(), 40);
        push_erase_sblock(d.bcp, ERASE_FIFO, 10);
        qlm_atomic_set(&d.bcp->blk_ftl_trigger_wl, c.trigger);
        qlm_atomic_set(&d.bcp->is_wl_target_padding, c.padding);
        d.ccp->report_pf = c.report_pf;
        d.pfp()->bt_page_load_state = c.bt_state;
        const xt_u16 s = get_sblock(d.bcp, 2);
        EXPECT_EQ(s != BLK_FIFO_NONE, c.served) << c.what;
        EXPECT_EQ(d.count(ERASE_FIFO), c.served ? 0 : 1) << c.what;
        EXPECT_EQ(qlm_atomic_read(&d.bcp->blk_ftl_trigger_wl), c.trigger_after) << c.what;
    }
    // With an erased wear-levelling superblock waiting, queue 2 serves and
    // the switched flag is cleared.
    bm_drive d(layout_test::type0(), 40);
    push_erase_sblock(d.bcp, ERASE_FIFO, 10);
    push_erase_sblock(d.bcp, WL_FIFO, 11);
    fifo_push(&d.bm().freeWLBlockFifo, 11);
    d.bm().wl_peh_switched = 1;
    const xt_u16 s = get_sblock(d.bcp, 2);
    EXPECT_EQ(d.slot(s).blk_id, 11);
    EXPECT_EQ(val(d.bm().wl_peh_switched), 0u);
    EXPECT_EQ(val(d.bm().wl_blk), 11u);
    EXPECT_EQ(val(d.bm().freeWLBlockFifo.m_cnt), 0u);
}

TEST_F(ActBlkTest, EmptyFreeQueueAfterAboutOneSecond)
{
    bm_drive d(layout_test::type0(), 40);
    const xt_u64 t0 = qlm_gettimeus();
    EXPECT_EQ(get_sblock(d.bcp, RVN_SYS_STREAM), BLK_FIFO_NONE);
    const xt_u64 waited = qlm_gettimeus() - t0;
    EXPECT_GE(waited, 1000000u);
    EXPECT_LT(waited, 1100000u);
    EXPECT_TRUE(contains(qlm_os_console_take(), "empty fifo 1"));
    // A stream the allocator does not serve is an FTL assert.
    get_sblock(d.bcp, 4);
    EXPECT_TRUE(d.frozen());
}

TEST_F(ActBlkTest, CheckpointGuard)
{
    bm_drive d(layout_test::type0(), 40);
    for (xt_u16 b = 10; b < 14; b++) push_erase_sblock(d.bcp, ERASE_FIFO, b);
    d.bcp->cp_eor_block = 39;
    update_eof_blk(d.bcp);
    ASSERT_EQ(d.bcp->cp_eof_block[ERASE_FIFO], 13);
    // Superblocks before the recorded end: no checkpoint.
    for (int i = 0; i < 3; i++) get_sblock(d.bcp, 0);
    EXPECT_EQ(qlm_atomic_read(&d.pfp()->checkpoint_cnt), 0);
    // Handing out the recorded end requests one.
    get_sblock(d.bcp, 0);
    EXPECT_EQ(qlm_atomic_read(&d.pfp()->checkpoint_cnt), 1);
    EXPECT_EQ(d.bcp->last_cp_cnt, (xt_u32)qlm_atomic_read(&d.pfp()->finish_cnt));
    // Before STS_WAIT_FREE_READY there is no guard.
    bm_drive e(layout_test::type0(), 40, STS_MF_INIT, 10);
    push_erase_sblock(e.bcp, ERASE_FIFO, 10);
    get_sblock(e.bcp, 0);
    EXPECT_EQ(qlm_atomic_read(&e.pfp()->checkpoint_cnt), 0);
}

TEST_F(ActBlkTest, ClosingFinishedSlots)
{
    bm_drive d(layout_test::type0(), 40);
    // Outstanding programs keep the slot open until they complete.
    const xt_u16 s = open_slot(d, 10, 0);
    d.fill_and_seal(s);
    qlm_atomic_set(&d.slot(s).bf2nand_outstanding, 1);
    close_sealed_sblock(d.bcp);
    EXPECT_EQ(val(d.param(10).status), BS_ACTIVE_BLOCK);
    qlm_atomic_set(&d.slot(s).bf2nand_outstanding, 0);
    close_sealed_sblock(d.bcp);
    EXPECT_EQ(val(d.param(10).status), BS_SEALED_BLOCK);
    // The append address had left the superblock: the offset is the whole size.
    EXPECT_EQ(val(d.param(10).total_ucp_sz), val(d.param(10).total_aval_len));
    EXPECT_EQ(d.slot(s).status, 0);
    EXPECT_EQ(queue_slots(d, PENDING_IDX_FIFO).back(), s);

    // A map-log slot of stream 4 with pf_stream 0 closes to stream 1; with
    // status 22 it stays stream 4, marked as a map-log block, slot kept.
    const xt_u16 m = open_slot(d, 11, 4);
    d.fill_and_seal(m);
    d.slot(m).pf_stream = 0;
    const xt_u16 p = open_slot(d, 12, 4);
    d.fill_and_seal(p);
    d.slot(p).status = BS_PF_SEALED_USER_BLOCK_TEMP;
    const xt_u16 l = open_slot(d, 13, 0);
    d.fill_and_seal(l);
    d.slot(l).status = BS_DATA_LOSS_BLOCK;
    close_sealed_sblock(d.bcp);
    EXPECT_EQ(val(d.param(11).stream), 1);
    EXPECT_EQ(val(d.param(11).status), BS_SEALED_BLOCK);
    EXPECT_EQ(val(d.param(12).stream), 4);
    EXPECT_EQ(val(d.param(12).is_mlog_stream), 1);
    EXPECT_EQ(val(d.param(12).status), BS_PF_SEALED_USER_BLOCK);
    EXPECT_EQ(d.slot(p).status, BS_PF_SEALED_USER_BLOCK);
    EXPECT_EQ(val(d.param(13).status), BS_DATA_LOSS_BLOCK);
    // The rebuild of the block FTL makes the power-fail sealed slot active again.
    rvn_reset_sealed_user_block_status(d.id);
    EXPECT_EQ(d.slot(p).status, BS_ACTIVE_BLOCK);
    EXPECT_EQ(val(d.param(12).status), BS_ACTIVE_BLOCK);

    // Nothing is closed before the first format state.
    bm_drive e(layout_test::type0(), 40, STS_WAIT_BPAGE_LOAD, 10);
    const xt_u16 t = open_slot(e, 10, 0);
    e.fill_and_seal(t);
    close_sealed_sblock(e.bcp);
    EXPECT_EQ(val(e.param(10).status), BS_ACTIVE_BLOCK);
}

// The buffer-to-NAND thread hands itself a superblock while the scheduler
// closes finished slots and asks the free system whether to run: neither
// sees the new slot half built or a queue count torn.
TEST_F(ActBlkTest, HandOutWhileTheSchedulerLooksAtTheSlots)
{
    bm_drive d(layout_test::type0(), 40);
    for (int round = 0; round < 20; round++) {
        push_erase_sblock(d.bcp, ERASE_FIFO, (xt_u16)(20 + round % 10));
        std::atomic<bool> done{false};
        std::thread scheduler([&] {
            while (!done.load()) {
                close_sealed_sblock(d.bcp);
                (void)get_blk_fifos_status(d.bcp);
            }
        });
        const xt_u16 s = get_sblock(d.bcp, 0);
        done.store(true);
        scheduler.join();
        ASSERT_NE(s, BLK_FIFO_NONE) << "round " << round;
        EXPECT_EQ(d.slot(s).status, BS_ACTIVE_BLOCK);
        EXPECT_EQ(d.slot(s).blk_id, 20 + round % 10);
        d.fill_and_seal(s);
        close_sealed_sblock(d.bcp);
        (void)qlm_os_console_take();
    }
}

// The scheduler pass and the block FTL's list query close at the same time:
// each finished slot is closed once and goes back to the unused queue once.
TEST_F(ActBlkTest, TwoClosersAtOnceCloseASlotOnce)
{
    bm_drive d(layout_test::type0(), 40);
    for (int round = 0; round < 300; round++) {
        const xt_u16 s = open_slot(d, 10, 0);
        d.fill_and_seal(s);
        std::atomic<int> ready{0};
        auto closer = [&] {
            ready++;
            while (ready.load() < 2) std::this_thread::yield();
            close_sealed_sblock(d.bcp);
        };
        std::thread a(closer), b(closer);
        a.join();
        b.join();
        ASSERT_EQ(queue_slots(d, PENDING_IDX_FIFO).size(), RVN_ACT_BLK_SLOTS) << "round " << round;
        ASSERT_EQ(d.count(PENDING_IDX_FIFO), RVN_ACT_BLK_SLOTS) << "round " << round;
        ASSERT_EQ(val(d.param(10).status), BS_SEALED_BLOCK);
        (void)qlm_os_console_take();
    }
}

TEST_F(ActBlkTest, Deallocation)
{
    struct {
        xt_u8 status;
        xt_u8 stat_flag;
        qlmError result;
        xt_u8 after;
    } cases[] = {
        {BS_SEALED_BLOCK, 1, NO_ERROR, BS_DEALLOCATED_BLOCK},
        {BS_WL_COLD_BLOCK, 1, NO_ERROR, BS_DEALLOCATED_BLOCK},
        {BS_WL_COLD_CANDIDATE, 1, NO_ERROR, BS_DEALLOCATED_BLOCK},
        {BS_DEALLOCATED_BLOCK, 1, NO_ERROR, BS_DEALLOCATED_BLOCK},
        {BS_WL_HOT_CANDIDATE, 1, NO_ERROR, BS_WL_HOT_CANDIDATE},
        {BS_ACTIVE_BLOCK, 1, CMD_PENDING, BS_ACTIVE_BLOCK},
        {BS_FREE_BLOCK_ERASED, 1, CMD_PENDING, BS_FREE_BLOCK_ERASED},
        {BS_WL_HOT_CANDIDATE, 0, NO_ERROR, BS_WL_HOT_CANDIDATE},
        {BS_ACTIVE_BLOCK, 0, NO_ERROR, BS_DEALLOCATED_BLOCK},
        {BS_DATA_LOSS_BLOCK, 0, NO_ERROR, BS_DEALLOCATED_BLOCK},
    };
    for (auto &c : cases) {
        bm_drive d(layout_test::type0(), 40);
        create_skip_maps(d.bcp, 10, 0);
        d.param(10).status = c.status;
        EXPECT_EQ(deallocate_blk(d.bcp, 10, c.stat_flag), c.result) << (int)c.status;
        EXPECT_EQ(val(d.param(10).status), c.after) << (int)c.status;
        if (c.result == NO_ERROR) {
            EXPECT_EQ(val(d.param(10).freeSpace), get_sblock_space(d.bcp, 10, 0)) << (int)c.status;
        }
    }
    bm_drive d(layout_test::type0(), 40);
    EXPECT_EQ(deallocate_blk(d.bcp, 40000, 1), ERROR_INVALID_MID);
    // Every fifth call for a system-stream superblock, accepted or refused,
    // requests one checkpoint.
    for (xt_u16 b = 10; b < 15; b++) {
        create_skip_maps(d.bcp, b, RVN_SYS_STREAM);
        d.param(b).status = b == 12 ? BS_ACTIVE_BLOCK : BS_SEALED_BLOCK;
        deallocate_blk(d.bcp, b, 1);
        EXPECT_EQ(qlm_atomic_read(&d.pfp()->checkpoint_cnt), b == 14 ? 1 : 0);
    }
    EXPECT_EQ(d.bcp->deallocate_blk_cnt, 0);
}

TEST_F(ActBlkTest, FirstDataAddress)
{
    bm_drive d(layout_test::type0(), 40);
    const qlm_board_nand_type &cf = d.ccp->cf;
    create_skip_maps(d.bcp, 10, 0);
    const xt_u64 base = (xt_u64)10 << cf.sw_off_blk;
    // A data position is its own answer.
    const xt_u64 p = base | (3ULL << cf.sw_off_pg) | (2ULL << cf.sw_off_ch);
    EXPECT_EQ(valid_data_pba(d.bcp, p), p);
    // The parity position of the last group moves to the next page.
    const xt_u64 parity = base | (3ULL << cf.sw_off_pg) | (0x1FULL << cf.sw_off_ch) | (1ULL << (cf.sw_off_ce + 1));
    EXPECT_EQ(valid_data_pba(d.bcp, parity), base | (4ULL << cf.sw_off_pg));
    // The parity position of the first group moves to the next die.
    const xt_u64 parity0 = base | (3ULL << cf.sw_off_pg) | (0x1FULL << cf.sw_off_ch);
    EXPECT_EQ(valid_data_pba(d.bcp, parity0), parity0 + (1ULL << cf.sw_off_ch));
    // A die with every plane bad is skipped, logged with its mask.
    d.bm().fblock[10][2].bad_bitmap = 0xF;
    EXPECT_EQ(valid_data_pba(d.bcp, p), p + (1ULL << cf.sw_off_ch));
    EXPECT_TRUE(contains(qlm_os_console_take(), "bd_pl_mask fh"));
    // A system-stream superblock ends at its SLC pages; past the last page there is none.
    d.param(11).stream = RVN_SYS_STREAM;
    EXPECT_EQ(valid_data_pba(d.bcp, ((xt_u64)11 << cf.sw_off_blk) | ((xt_u64)cf.num_slc_pg << cf.sw_off_pg)), ~0ULL);
    // Past the last page of a data superblock there is none either, on an
    // odd superblock too (the page after the last carries into the
    // superblock field).
    for (xt_u64 sb : {10ull, 13ull}) {
        create_skip_maps(d.bcp, (xt_u16)sb, 0);
        EXPECT_EQ(valid_data_pba(d.bcp, (sb << cf.sw_off_blk) | ((xt_u64)(cf.num_pg - 1) << cf.sw_off_pg) |
                                            (0x1FULL << cf.sw_off_ch) | (1ULL << (cf.sw_off_ce + 1))),
                  ~0ULL)
            << sb;
    }
}

namespace {
// Every queue of the active-block list a chain of distinct slots from its
// head to its tail, of its own count, and no slot on two queues (what a
// checkpoint's load asks of the list it saved); "" when so.
std::string list_fault(bm_drive &d)
{
    std::vector<int> owner(RVN_ACT_BLK_SLOTS, -1);
    for (xt_u32 q = 0; q < RVN_ACT_BLK_QUEUES; q++) {
        const qlm_blk_que &qu = d.fifo().blk_que[q];
        const std::vector<xt_u16> chain = queue_slots(d, q);
        if (chain.size() != qu.cnt) return "queue " + std::to_string(q) + " holds " + std::to_string(chain.size()) +
                                           " slots, counts " + std::to_string(qu.cnt);
        if (chain.empty() ? qu.tail != BLK_FIFO_NONE : qu.tail != chain.back())
            return "queue " + std::to_string(q) + " has a stale tail";
        for (xt_u16 s : chain) {
            if (owner[s] >= 0) return "slot " + std::to_string(s) + " on queues " + std::to_string(owner[s]) + " and " +
                                      std::to_string(q);
            owner[s] = (int)q;
        }
    }
    return "";
}
} // namespace

// A slot the power-loss scan put in data loss is still on the open queue the
// checkpoint it loaded left it on. Closed, it goes to the unused slots and
// leaves its open queue: one queue owns a slot at a time, and the list stays
// one that the next start's checkpoint load accepts.
TEST_F(ActBlkTest, ALostOpenBlockLeavesItsOpenQueueWhenClosed)
{
    struct lost_case {
        const char *name;
        xt_u8 stream;
        xt_u16 queue;
        int others_before, others_after;   // open blocks of the queue before and after the lost one
    } const cases[] = {
        {"the system band's only open block", RVN_SYS_STREAM, OPEN_SYS_BLK_FIFO, 0, 0},
        {"a user stream's newest open block", 0, OPEN_HOT_BLK_FIFO, 1, 0},
        {"a user stream's oldest open block", 0, OPEN_HOT_BLK_FIFO, 0, 1},
    };
    for (const lost_case &c : cases) {
        SCOPED_TRACE(c.name);
        bm_drive d(layout_test::type0(), 40);
        std::vector<xt_u16> kept;
        xt_u16 blk = 10;
        const auto open_on_queue = [&](bool lost) {
            const xt_u16 s = open_slot(d, blk++, c.stream);
            blk_que_append_locked(d.bcp, c.queue, s);
            if (lost) d.slot(s).status = BS_DATA_LOSS_BLOCK;
            else kept.push_back(s);
            return s;
        };
        for (int i = 0; i < c.others_before; i++) open_on_queue(false);
        const xt_u16 lost = open_on_queue(true);
        const xt_u16 lost_blk = d.slot(lost).blk_id;
        for (int i = 0; i < c.others_after; i++) open_on_queue(false);
        ASSERT_EQ(list_fault(d), "");

        close_sealed_sblock(d.bcp);
        EXPECT_EQ(val(d.param(lost_blk).status), BS_DATA_LOSS_BLOCK);
        EXPECT_EQ(d.slot(lost).status, 0);
        EXPECT_EQ(queue_slots(d, PENDING_IDX_FIFO).back(), lost);
        EXPECT_EQ(queue_slots(d, c.queue), kept) << "the open blocks that are not lost stay in their order";
        EXPECT_EQ(list_fault(d), "");
        // The slot is handed out again later without the open queue seeing it.
        const xt_u16 again = open_slot(d, 30, 0);
        EXPECT_EQ(list_fault(d), "") << "slot " << again;
        EXPECT_EQ(queue_slots(d, c.queue), kept);
    }
}
