// Free-queue reconciliation after a load: the list pop, the search, the two
// repairs and the start-up sanity check on a loaded active-block list.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "free_fifo.h"
#include "ftl_fixture.h"
#include "layout_fixture.h"

namespace {

// Tests the free-queue code on an active-block list built by hand, with no load behind it. The
// fixture ties the list's queue and link arrays together and empties them; queue() then chains
// chosen slots, and each test calls the function under test on that state. A superblock's state
// lives in three places that the tests set apart on purpose: the queue links, the slot's entry in
// blk_list and its blockTable entry. The last test also needs the pending queue filled, because
// moving a superblock into a free queue takes an unused slot.
constexpr xt_u8 DEV = 14;

class FreeFifo : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        ccp = bare_controller(DEV, 0);
        ccp->cf = layout_test::type0();
        drv = std::make_unique<layout_test::drive>(ccp->cf);
        ccp->blk_ctrl = drv->b();
        pm.ccp = ccp;
        ccp->pfp_mgr = &pm;
        qlm_blk_fifo *f = list();
        f->blk_ll.que = f->blk_que;
        f->blk_ll.l_elems = f->blk_elem;
        // Holds the last queue index, not the number of queues, so PopAndSearch can use
        // RVN_ACT_BLK_QUEUES as the first index out of range.
        f->blk_ll.l_wqnum = RVN_ACT_BLK_QUEUES - 1;
        f->blk_ll.l_size = RVN_ACT_BLK_SLOTS;
        // Zeroed memory would not do as an empty list: 0 is a usable slot index, so an empty head,
        // tail or link must hold the end mark.
        for (auto &q : f->blk_que) q = {BLK_LL_END, BLK_LL_END, 0, 0};
        for (auto &e : f->blk_elem) e.next = BLK_LL_END;
        bm()->numOfSuperBlock = ccp->cf.num_blk;
    }
    void TearDown() override
    {
        drv.reset();
        free_bare_controller(DEV);
        qlm_os_console_capture(false);
    }
    BLOCK_MANAGER *bm() { return &drv->b()->block_manager; }
    qlm_blk_fifo *list() { return &bm()->blk_fifo; }
    // Queue q made of slots, each holding its superblock with a status.
    void queue(xt_u16 q, std::vector<std::pair<xt_u16, xt_u16>> slots_blocks, xt_u8 status = BS_FREE_BLOCK_ERASED)
    {
        qlm_blk_fifo *f = list();
        for (size_t i = 0; i < slots_blocks.size(); i++) {
            const xt_u16 s = slots_blocks[i].first;
            f->blk_list[s].blk_id = slots_blocks[i].second;
            f->blk_list[s].status = status;
            // For {{4, 40}, {5, 50}} slot 4 links to 5, slot 5 gets the end mark, and the queue
            // becomes head 4, tail 5, count 2.
            f->blk_elem[s].next = i + 1 < slots_blocks.size() ? slots_blocks[i + 1].first : BLK_LL_END;
        }
        // An empty vector resets the queue's header alone; slots chained earlier keep their links,
        // superblocks and status.
        f->blk_que[q] = {slots_blocks.empty() ? (xt_u16)BLK_LL_END : slots_blocks.front().first,
                         slots_blocks.empty() ? (xt_u16)BLK_LL_END : slots_blocks.back().first,
                         (xt_u16)slots_blocks.size(), 0};
    }

    rvn_controller *ccp = nullptr;
    std::unique_ptr<layout_test::drive> drv;
    pf_protection_mgr pm{};
};

TEST_F(FreeFifo, PopAndSearch)
{
    EXPECT_EQ(ll_pop(&list()->blk_ll, 2), BLK_LL_END) << "empty queue";
    EXPECT_EQ(+list()->blk_que[2].cnt, 0);
    EXPECT_EQ(ll_pop(&list()->blk_ll, RVN_ACT_BLK_QUEUES), BLK_LL_END) << "not a queue of the list";
    queue(0, {{4, 40}, {5, 50}});
    EXPECT_EQ(free_fifo_search(&pm, 50), 1);
    EXPECT_EQ(free_fifo_search(&pm, 60), 0);
    EXPECT_EQ(ll_pop(&list()->blk_ll, 0), 4);
    // The popped slot must lose its link to slot 5, or chaining it elsewhere would drag the old
    // queue along.
    EXPECT_EQ(+list()->blk_elem[4].next, BLK_LL_END);
    EXPECT_EQ(+list()->blk_que[0].cnt, 1);
    EXPECT_EQ(+list()->blk_que[0].head, 5);
    // A count larger than the chain is walked only to the end mark.
    list()->blk_que[0].cnt = 9;
    // Slot 4 still names superblock 40 in blk_list but is no longer linked, so a search that
    // scanned slots instead of following links would wrongly find it.
    EXPECT_EQ(free_fifo_search(&pm, 40), 0);
}

TEST_F(FreeFifo, OpenedSlotLeavesItsFreeQueue)
{
    struct {
        xt_u16 q;
    } cases[] = {{0}, {1}, {2}};
    for (auto &c : cases) {
        // Clearing the queues first keeps slots 7 and 8 from staying linked in the queue of the
        // previous case.
        for (xt_u16 q = 0; q < FREE_Q_COUNT; q++) queue(q, {});
        queue(c.q, {{7, 70}, {8, 80}});
        list()->blk_list[7].status = BS_ACTIVE_BLOCK;  // opened before the snapshot
        free_fifo_sync(&pm);
        EXPECT_EQ(+list()->blk_que[c.q].cnt, 1) << c.q;
        EXPECT_EQ(+list()->blk_que[c.q].head, 8) << c.q;
    }
}

TEST_F(FreeFifo, CleanupDropsTheRecycledBlockAndSyncsOpenSlots)
{
    queue(0, {{1, 11}, {2, 12}});
    FIFO &rc = bm()->recycleBlockFifo;
    rc.m_size = 276;
    rc.m_from = 275;
    rc.m_cnt = 2;
    // The ring's head is its last cell, 275 of 276, so dropping the entry must bring m_from to 0
    // and not to 276.
    bm()->recycleBlockFifoArray[275] = 12;  // tail of queue 0
    list()->blk_list[9].blk_id = 20;
    list()->blk_list[9].status = BS_ACTIVE_BLOCK;
    list()->blk_list[9].stream = 0;
    // The table says erased while slot 9 says active; the slot's status is expected to win.
    bm()->blockTable[20].status = BS_FREE_BLOCK_ERASED;
    checkpoint_cleanup(&pm);
    EXPECT_EQ(rc.m_cnt, 1);
    EXPECT_EQ(rc.m_from, 0) << "wraps at the ring size";
    EXPECT_EQ(+bm()->blockTable[20].status, BS_ACTIVE_BLOCK);
    // A head in the middle of a queue is left.
    rc.m_from = 0;
    // Superblock 11 is in slot 1, the front of queue 0, whereas 12 was its tail, so this entry
    // must survive the cleanup.
    bm()->recycleBlockFifoArray[0] = 11;
    checkpoint_cleanup(&pm);
    EXPECT_EQ(rc.m_cnt, 1);
}

TEST_F(FreeFifo, SanityCheckReportsOnce)
{
    ccp->cf.free_block_fifo_size = 2;
    queue(0, {{1, 11}, {2, 12}});
    // Both superblocks claim queue 0 while no slot holds them. With two missing and two calls, the
    // message must still appear a single time.
    for (xt_u32 b : {30u, 31u}) {
        bm()->blockTable[b].status = BS_FREE_BLOCK_ERASED;
        bm()->blockTable[b].free_fifo_type = 0;
    }
    free_block_sanity_check(&pm);
    free_block_sanity_check(&pm);
    const std::string log = qlm_os_console_take();
    const std::string msg = "is missing from free fifo";
    ASSERT_NE(log.find(msg), std::string::npos);
    EXPECT_EQ(log.find(msg, log.find(msg) + 1), std::string::npos);
    EXPECT_EQ(pm.free_blk_sanity_check, 1);
}

// The background step moves the head of the missing-free FIFO into its free
// queue only while that queue has room, one superblock per call.
TEST_F(FreeFifo, MissingFreeBlocksMoveWhileTheirQueueHasRoom)
{
    ccp->cf.free_block_fifo_size = 2;
    linux_rwlock_init(&drv->b()->blk_fifo_lock);
    queue(0, {{1, 11}, {2, 12}});
    // These unused slots, status 0, are what the moved superblocks are placed in.
    queue(PENDING_IDX_FIFO, {{20, 0}, {21, 0}, {22, 0}}, 0);
    FIFO_TYPE arr[4] = {};
    FIFO *m = &drv->b()->missingfreeBlockFifo;
    fifo_reset(m, arr, 4);
    for (xt_u16 b : {30, 31}) {
        bm()->blockTable[b].free_fifo_type = 0;
        fifo_push(m, b);
    }
    check_missing_free_fifo(&pm);  // queue 0 full: nothing moves
    EXPECT_EQ(m->m_cnt, 2u);
    EXPECT_EQ(list()->blk_que[0].cnt, 2);

    (void)ll_pop(&list()->blk_ll, 0);  // one superblock leaves queue 0
    check_missing_free_fifo(&pm);
    // The first call refilled queue 0 to its limit of 2, so this one must leave superblock 31 at
    // the FIFO's head.
    check_missing_free_fifo(&pm);
    EXPECT_EQ(m->m_cnt, 1u);
    EXPECT_EQ(m->m_array[m->m_from], 31u);
    EXPECT_EQ(list()->blk_que[0].cnt, 2);
    EXPECT_EQ(free_fifo_search(&pm, 30), 1);
    EXPECT_EQ(free_fifo_search(&pm, 31), 0);
}

}  // namespace
