// The device layer's services after a power loss, on a running simulated
// drive through the entry points the driver uses: the stream change of a
// block that received power-fail data movement closes the block's open
// parity group with a stream-0 flush and hands the block to the cold stream.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <string>

#include "act_blk.h"
#include "pf_stack.h"

namespace {

using namespace pf_stack;

TEST_F(PfStack, StreamChangeHandsTheMovedBlockToItsColdStream)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_TRUE(reaches_run(ccp_));
    Issuer who;
    write_host(who, 6000, 6, 4);
    for (qlmError s : who.st) ASSERT_EQ(s, NO_ERROR);
    block_ctrl *bcp = ccp_->blk_ctrl;
    qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    // The slots and queues are read under the FIFO lock: the free system
    // and the hand-outs change them meanwhile.
    const auto under_fifo_lock = [&](const std::function<void()> &fn) {
        unsigned long fl = 0;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        fn();
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
    };
    xt_u16 k = BLK_FIFO_NONE;
    xt_u32 block = 0;
    under_fifo_lock([&] {
        for (xt_u16 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
            if (f->blk_list[i].status == BS_ACTIVE_BLOCK && f->blk_list[i].stream == 0) k = i;
        if (k != BLK_FIFO_NONE) block = f->blk_list[k].blk_id;
    });
    ASSERT_NE(k, BLK_FIFO_NONE) << "stream 0 writes into an active block";

    // Stream 0 is where moved data comes from: nothing to change. Streams
    // without an open queue of their own are refused.
    EXPECT_EQ(pf_change_stream(kIdx, block, 0), NO_ERROR);
    EXPECT_EQ(pf_change_stream(kIdx, block, 5), ERROR_INVALID_PARAM);
    EXPECT_EQ(pf_change_stream(40, block, 1), ERROR_INVALID_PARAM);
    EXPECT_EQ(__atomic_load_n(&f->blk_list[k].stream, __ATOMIC_ACQUIRE), 0);

    ccp_->pfp_mgr->pf_data_movement_cnt = 2;
    bcp->block_manager.pf_data_movement = 1;
    bcp->block_manager.pf_data_movement_stream = 1;
    (void)qlm_os_console_take();
    EXPECT_EQ(pf_change_stream(kIdx, block, 1), NO_ERROR);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("padding finished"), std::string::npos);
    EXPECT_NE(log.find("has been changed to stream 1"), std::string::npos);
    EXPECT_EQ(__atomic_load_n(&f->blk_list[k].stream, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(bcp->block_manager.blockTable[block].stream, 1);
    // The block waits in stream 1's open queue, unless the running
    // buffer-to-NAND thread has taken it up for stream 1 already (looked at
    // again for a while: the thread may be between the two).
    const b2n_cmd_ctx &c1 = ccp_->b2n_mgr->act_b2n_list[1];
    const auto with_stream1 = [&] {
        bool queued = false;
        under_fifo_lock([&] {
            for (xt_u16 s = f->blk_que[OPEN_GC_BLK_FIFO].head; s != BLK_FIFO_NONE; s = f->blk_elem[s].next)
                queued |= s == k;
        });
        const xt_u16 wid = __atomic_load_n(&c1.active_wid, __ATOMIC_ACQUIRE);
        return queued || (wid < B2N_RING && __atomic_load_n(&c1.block_idx[wid], __ATOMIC_ACQUIRE) == k);
    };
    bool found = with_stream1();
    for (int i = 0; i < 20000 && !found; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        found = with_stream1();
    }
    EXPECT_TRUE(found) << "the block goes to stream 1";
    // One of two blocks changed: the next moved block goes to the other cold stream.
    EXPECT_EQ(ccp_->pfp_mgr->pf_data_movement_cnt, 1);
    EXPECT_EQ(bcp->block_manager.pf_data_movement, 1);
    EXPECT_EQ(bcp->block_manager.pf_data_movement_stream, 2);
    // Stream 0 is handed back to the thread (which may be at work on it again).
    EXPECT_NE(b2n_status(&ccp_->b2n_mgr->act_b2n_list[0]), B2N_STOPPED);
    EXPECT_EQ(bcp->pf_data_movement_padding, 0);
}

}  // namespace
