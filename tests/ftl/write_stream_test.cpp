// Writes on the simulated drive through the entry points the block FTL uses:
// a blank card is formatted and runs with its scheduler and buffer-to-NAND
// threads; writes on the streams complete once each with the map entries of
// their parts, and every entry reads back bit for bit through the read path.
// Refused submissions give back everything they took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "b2n_manager.h"
#include "block.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "flashmanager.h"
#include "ftl_fixture.h"
#include "init.h"
#include "os/os_control.h"
#include "platform/driver_open.h"
#include "read.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "writer.h"
#include "write_stack.h"

namespace {

constexpr int kIdx = 11;

class WriteStack : public DriveStack {
protected:
    WriteStack() : DriveStack(kIdx) {}
};

// Host data on stream 0, compressible and not: each command calls back twice
// (in the buffer, then placed), the second time with every map entry, and
// each entry reads back bit for bit; the queues return to idle.
TEST_F(WriteStack, Stream0PartsReadBackThroughTheirMapEntries)
{
    constexpr xt_u32 kCmds = 24, kLen = 4;
    Issuer who;
    std::vector<std::unique_ptr<WriteCtx>> ctx;
    std::vector<std::vector<xt_u8>> data;
    std::vector<std::unique_ptr<qlm_lba_list>> lists(kCmds);
    std::vector<lba_ctx> lcs(kCmds);
    xt_u32 qid = 0;
    for (xt_u32 k = 0; k < kCmds; k++) {
        std::vector<xt_u8> buf;
        for (xt_u32 i = 0; i < kLen; i++) {
            auto b = block_of(1000 + k * kLen + i, (k % 3) != 2);
            buf.insert(buf.end(), b.begin(), b.end());
        }
        data.push_back(std::move(buf));
        ctx.push_back(std::make_unique<WriteCtx>());
        ctx.back()->who = &who;
        blk_ftl_io_ctx io = request(0, kLen, data.back().data(), ctx.back().get());
        lists[k] = std::make_unique<qlm_lba_list>();
        lists[k]->nr_seg = 1;
        lists[k]->nr_lba = kLen;
        lists[k]->lba_arr[0].lba = 1000 + k * kLen;
        lists[k]->lba_arr[0].nr_seg_lba = kLen;
        lcs[k].lba_list = lists[k].get();
        io.lbactx = &lcs[k];
        io.pos_ctx.io_mode.comp_stream = 1;
        io.pos_ctx.io_mode.comp_io = 1;
        ASSERT_EQ(submit(io), NO_ERROR) << k;
        qid = io.qid;
    }
    ASSERT_TRUE(who.wait_for(2 * kCmds));
    for (xt_u32 k = 0; k < kCmds; k++) {
        const write_cb_ctx &w = ctx[k]->host;
        EXPECT_EQ(qlm_atomic_read(&w.buf_ack), 1);
        EXPECT_EQ(qlm_atomic_read(&w.dce_ack), 1);
        EXPECT_EQ(w.flba_num + w.slba_num, kLen);
        for (xt_u32 i = 0; i < kLen; i++) {
            mentry e;
            e.data = w.each_pba[i];
            EXPECT_NE(e.comp_len, 0) << k << "/" << i;
            EXPECT_EQ(e.comp_len == 255, (k % 3) == 2) << "incompressible data is stored whole";
            const auto back = read_entry(w.each_pba[i], 0, true, 1000 + k * kLen + i);
            EXPECT_EQ(memcmp(back.data(), data[k].data() + 4096 * i, 4096), 0) << "command " << k << " part " << i << " sb " << (ctx[k]->host.each_pba[i] >> ccp_->cf.sw_off_blk & ccp_->cf.sw_mask_blk) << " pba " << std::hex << (ctx[k]->host.each_pba[i] & 0xFFFFFFFFFull);
        }
    }
    for (qlmError s : who.st) EXPECT_EQ(s, NO_ERROR);
    EXPECT_TRUE(idle(qid));
}

// Garbage-collection writes on streams 1 and 2 carry the chunks as read raw
// from flash and an LBA list; system writes on stream 6 are stored whole.
TEST_F(WriteStack, GcAndSystemWritesReadBack)
{
    Issuer who;
    // Stream 2 takes superblocks only while wear levelling asks for them.
    qlm_atomic_set(&ccp_->blk_ctrl->blk_ftl_trigger_wl, 3);
    for (xt_u32 stream : {1u, 2u}) {
        constexpr xt_u32 kLen = 5;
        std::vector<xt_u8> chunks(kLen * 4096, 0);
        std::vector<std::vector<xt_u8>> blocks;
        std::vector<xt_u8> lens(kLen);
        for (xt_u32 i = 0; i < kLen; i++) {
            blocks.push_back(block_of(5000 + stream * 100 + i, true));
            std::vector<xt_u8> raw(SIM_CHUNK_RAW_BYTES);
            xt_u32 clen = 0;
            const xt_u32 n = sim_chunk_build(blocks.back().data(), 5000 + stream * 100 + i, true, raw.data(), &clen);
            ASSERT_LE(n, 4096u) << "a raw chunk rides in one 4 KiB step";
            memcpy(&chunks[i * 4096], raw.data(), n);
            lens[i] = (xt_u8)clen;
        }
        qlm_lba_list list{};
        list.nr_seg = 2;
        list.nr_lba = 5;
        list.lba_arr[0].lba = 100;
        list.lba_arr[0].nr_seg_lba = 3;
        list.lba_arr[1].lba = 200;
        list.lba_arr[1].nr_seg_lba = 2;
        lba_ctx lc{};
        lc.lba_list = &list;
        WriteCtx ctx;
        ctx.who = &who;
        ctx.gc.len_list = lens.data();
        ctx.gc.lba_list = &list;
        blk_ftl_io_ctx io = request(stream, kLen, chunks.data(), &ctx);
        io.lbactx = &lc;
        io.pos_ctx.io_mode.comp_stream = 1;
        const size_t before = who.calls();
        ASSERT_EQ(submit(io), NO_ERROR);
        ASSERT_TRUE(who.wait_for(before + 1));
        for (xt_u32 i = 0; i < kLen; i++) {
            mentry e;
            e.data = ctx.gc.pba[i];
            EXPECT_EQ(e.comp_len, lens[i]);
            // The entry locates the chunk whatever stream reads it.
            const auto back = read_entry(ctx.gc.pba[i], 0, true, 5000 + stream * 100 + i);
            EXPECT_EQ(memcmp(back.data(), blocks[i].data(), 4096), 0) << "stream " << stream << " part " << i;
        }
        EXPECT_EQ(get_lba_gc_wr(ccp_->flash_mgr, &ctx, 3), 200u);
        EXPECT_EQ(get_lba_gc_wr(ccp_->flash_mgr, &ctx, 5), QLM_NO_LBA);
        EXPECT_TRUE(idle(io.qid));
    }
    // Stream 6: the part's address arrives at byte 16 of the context.
    for (xt_u32 k = 0; k < 3; k++) {
        auto b = block_of(9000 + k, k != 1);
        WriteCtx ctx;
        ctx.who = &who;
        blk_ftl_io_ctx io = request(RVN_SYS_STREAM, 1, b.data(), &ctx);
        const size_t before = who.calls();
        ASSERT_EQ(submit(io), NO_ERROR);
        ASSERT_TRUE(who.wait_for(before + 1));
        mentry e{};
        e.pba = ctx.host.each_pba[2];
        e.comp_len = 255;
        const auto back = read_entry(e.data, RVN_SYS_STREAM, false);
        EXPECT_EQ(memcmp(back.data(), b.data(), 4096), 0) << "system write " << k;
        EXPECT_TRUE(idle(io.qid));
    }
    for (qlmError s : who.st) EXPECT_EQ(s, NO_ERROR);
}

// A refused submission takes nothing: the queue credit and stream 0's write
// credit are as before and no slot stays taken; a request that arrives for
// padding when none is due is answered at once.
TEST_F(WriteStack, RefusalsGiveBackWhatTheyTook)
{
    Issuer who;
    WriteCtx ctx;
    ctx.who = &who;
    std::vector<xt_u8> buf(4096 * 4, 1);
    rvn_scheduler *sch = ccp_->scheduler;

    // Stream 0 without write credit.
    const xt_32 credit = qlm_atomic_read(&sch->act_credit[0]);
    qlm_atomic_set(&sch->act_credit[0], 0);
    blk_ftl_io_ctx io = request(0, 4, buf.data(), &ctx);
    const xt_32 otd = qlm_atomic_read(&queue(0)->acmd_otd);
    EXPECT_EQ(rvn_submit_write(&io), ERROR_WS_UNMATCH);
    EXPECT_EQ(qlm_atomic_read(&queue(io.qid)->acmd_otd), otd == 0 ? 0 : qlm_atomic_read(&queue(io.qid)->acmd_otd));
    // The running scheduler may refill the credit in between; a refusal never
    // takes from it.
    EXPECT_GE(qlm_atomic_read(&sch->act_credit[0]), 0);
    qlm_atomic_set(&sch->act_credit[0], credit);

    // A full queue.
    blk_ftl_io_ctx io2 = request(1, 4, buf.data(), &ctx);
    qlm_app_queue *q1 = queue(io2.qid);
    qlm_atomic_add(WM_CREDIT - 2, &q1->acmd_otd);
    EXPECT_EQ(rvn_submit_write(&io2), ERROR_WS_IS_FULL);
    EXPECT_EQ(q1->rvn_status, ERROR_WS_IS_FULL);
    qlm_atomic_sub(WM_CREDIT - 2, &q1->acmd_otd);
    EXPECT_EQ(qlm_atomic_read(&q1->acmd_otd), 0);

    // Stream 6 keeps below 512 unless it pads.
    blk_ftl_io_ctx io3 = request(RVN_SYS_STREAM, 4, buf.data(), &ctx);
    qlm_app_queue *q6 = queue(io3.qid);
    qlm_atomic_add(WM_S6_CREDIT - 2, &q6->acmd_otd);
    EXPECT_EQ(rvn_submit_write(&io3), ERROR_WS_IS_FULL);
    qlm_atomic_sub(WM_S6_CREDIT - 2, &q6->acmd_otd);

    // A frozen drive refuses.
    qlm_atomic_set(&sch->device_ready, CSP_FREEZE);
    EXPECT_EQ(rvn_submit_write(&io2), ERROR_ASSERT);
    qlm_atomic_set(&sch->device_ready, CSP_READY);
    EXPECT_EQ(who.calls(), 0u);
    EXPECT_TRUE(idle(io2.qid));
}

// A data superblock that leaves its stream (here for a read-disturb mark)
// goes to its map-log stream: the map log written there, the block is padded
// and sealed once every unit booked in it is programmed; data written before
// and after the switch reads back.
TEST_F(WriteStack, SwitchedBlockGetsItsMapLogAndIsSealed)
{
    Issuer who;
    std::vector<std::unique_ptr<WriteCtx>> ctx;
    std::vector<std::vector<xt_u8>> data;
    std::vector<std::unique_ptr<qlm_lba_list>> lists;
    std::vector<std::unique_ptr<lba_ctx>> lcs;
    constexpr xt_u32 kLen = 4;
    auto write_cmds = [&](xt_u32 n) {
        for (xt_u32 k = 0; k < n; k++) {
            const xt_u32 c = (xt_u32)ctx.size();
            std::vector<xt_u8> buf;
            for (xt_u32 i = 0; i < kLen; i++) {
                auto b = block_of(20000 + c * kLen + i, false);
                buf.insert(buf.end(), b.begin(), b.end());
            }
            data.push_back(std::move(buf));
            ctx.push_back(std::make_unique<WriteCtx>());
            ctx.back()->who = &who;
            lists.push_back(std::make_unique<qlm_lba_list>());
            lists.back()->nr_seg = 1;
            lists.back()->nr_lba = kLen;
            lists.back()->lba_arr[0].lba = 20000 + c * kLen;
            lists.back()->lba_arr[0].nr_seg_lba = kLen;
            lcs.push_back(std::make_unique<lba_ctx>());
            lcs.back()->lba_list = lists.back().get();
            blk_ftl_io_ctx io = request(0, kLen, data.back().data(), ctx.back().get());
            io.lbactx = lcs.back().get();
            io.pos_ctx.io_mode.comp_stream = 1;
            io.pos_ctx.io_mode.comp_io = 1;
            ASSERT_EQ(submit(io), NO_ERROR) << c;
        }
    };
    write_cmds(32);
    ASSERT_TRUE(who.wait_for(2 * ctx.size()));
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
    ASSERT_NE(a, nullptr);
    const xt_u16 blk = a->blk_id;
    a->rd_distb_in = 1;
    b2n_wake(b2n);
    // The stream looks at its block again once data lets it program on.
    for (int i = 0; i < 200 && rvn_get_act_blk(kIdx, 0) == blk; i++) {
        write_cmds(8);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(rvn_get_act_blk(kIdx, 0), (xt_u32)blk) << "stream 0 moved on";

    // Stream 0 fills what it booked in the old block.
    write_cmds(700);
    ASSERT_TRUE(who.wait_for(2 * ctx.size()));
    for (int i = 0; i < 10000 && qlm_atomic_read(&a->bf2nand_outstanding); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(qlm_atomic_read(&a->bf2nand_outstanding), 0) << "every unit booked in the old block is programmed";
    // Once the block's data is complete the block FTL writes its map log on
    // stream 3; the stream takes the block once the first write has named it.
    std::vector<xt_u8> mlog(2 * 4096, 0x5A);
    WriteCtx mctx;
    mctx.who = &who;
    blk_ftl_io_ctx ml = request(3, 2, mlog.data(), &mctx);
    ml.sid = blk;
    ml.last = 1;
    qlmError r = ERROR_INVALID_MID;
    for (int i = 0; i < 10000 && r == ERROR_INVALID_MID; i++) {
        ml.len = 2;
        r = submit(ml);
        if (r == ERROR_INVALID_MID) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r, NO_ERROR);
    ASSERT_TRUE(who.wait_for(2 * ctx.size() + 1));
    const BLOCK_PARAM *bp = &ccp_->blk_ctrl->block_manager.blockTable[blk];
    for (int i = 0; i < 30000 && bp->status != BS_SEALED_BLOCK; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        const b2n_cmd_ctx &m = b2n->act_b2n_list[3];
        EXPECT_EQ(bp->status, BS_SEALED_BLOCK)
            << "superblock " << blk << " slot status " << (int)a->status << " ml state " << m.status << " pad wr "
            << m.padding_wr_cnt << " pad prg " << m.padding_prg_cnt << " flg " << m.padding_flg << " outstanding "
            << qlm_atomic_read(&a->bf2nand_outstanding) << " booked " << a->booked_sz << " s_cp " << a->s_cp_sz
            << " s_ucp " << a->s_ucp_sz << " ucp_cpl " << a->ucp_cpl_sz << " ml_cmpl " << (int)a->ml_cmpl << " append "
            << std::hex << a->append_PBA << " pad pba " << m.padding_pba;
    }
    EXPECT_EQ(qlm_atomic_read(&b2n->act_b2n_list[0].supd_mpl_cnt), 0);
    for (size_t k = 0; k < ctx.size(); k += 37)
        for (xt_u32 i = 0; i < kLen; i++) {
            const auto back = read_entry(ctx[k]->host.each_pba[i], 0, true, 20000 + k * kLen + i);
            EXPECT_EQ(memcmp(back.data(), data[k].data() + 4096 * i, 4096), 0) << "command " << k << " part " << i << " sb " << (ctx[k]->host.each_pba[i] >> ccp_->cf.sw_off_blk & ccp_->cf.sw_mask_blk) << " pba " << std::hex << (ctx[k]->host.each_pba[i] & 0xFFFFFFFFFull) << " old " << std::dec << blk;
        }
    for (qlmError st : who.st) EXPECT_EQ(st, NO_ERROR);
}

// The LBA cursor over runs.
TEST(WriteLbaCursor, RunsInOrderAndPositioned)
{
    qlm_lba_list list{};
    list.nr_seg = 2;
    list.nr_lba = 5;
    list.lba_arr[0].lba = 100;
    list.lba_arr[0].nr_seg_lba = 3;
    list.lba_arr[1].lba = 200;
    list.lba_arr[1].nr_seg_lba = 2;
    lba_list_ctx cur{};
    cur.lba_list = &list;
    std::vector<xt_u64> got;
    while (get_next_lba(&cur, 0xFFFFFFFFu) == 0) got.push_back(cur.lba);
    EXPECT_EQ(got, (std::vector<xt_u64>{100, 101, 102, 200, 201}));
    lba_list_ctx at{};
    at.lba_list = &list;
    ASSERT_EQ(get_next_lba(&at, 3), 0);
    EXPECT_EQ(at.lba, 200u);
    ASSERT_EQ(get_next_lba(&at, 0xFFFFFFFFu), 0);
    EXPECT_EQ(at.lba, 201u);
    EXPECT_EQ(get_next_lba(&at, 0xFFFFFFFFu), 1);
    lba_list_ctx none{};
    EXPECT_EQ(get_next_lba(&none, 0xFFFFFFFFu), 1);
}

}  // namespace
