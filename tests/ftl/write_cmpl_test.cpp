// Test points of the write completion, armed through the driver's debug
// setters and reached through the completion dispatcher: an assert point
// stops the drive at the part's address and fires once; a crash point stops
// the system at the part that reaches it. A garbage-collection series the
// card lost whole ends with its failure and accounts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "address.h"
#include "ftl_assert.h"
#include "hw_settings.h"
#include "sched_fixture.h"
#include "write_cmpl.h"

namespace {

[[noreturn]] void throwing_fatal(qlm_os_fatal_kind, xt_u32, const char *msg) { throw std::runtime_error(msg); }

// A running drive whose garbage-collection stream writes superblock kSb.
struct CmplDrive : SchedDrive {
    static constexpr xt_u32 kSb = 5;
    static constexpr xt_u8 kStream = 1;
    static constexpr xt_u16 kActSlot = 3;

    CmplDrive()
    {
        sch->system_task_state = STS_RUN;
        qlm_atomic_set(&sch->device_ready, CSP_READY);
        init_hw2sw_map(bcp);
        qlm_active_blk &a = bcp->block_manager.blk_fifo.blk_list[kActSlot];
        a.blk_id = kSb;
        a.status = BS_ACTIVE_BLOCK;
        b2n_cmd_ctx &s = b2n.act_b2n_list[kStream];
        for (auto &i : s.block_idx) i = 0xFFFF;
        s.block_idx[0] = kActSlot;
        s.active_wid = 0;
    }
    qlm_active_blk &act() { return bcp->block_manager.blk_fifo.blk_list[kActSlot]; }

    // A one-part write of the stream, taken on its first queue.
    rvn_app_cmd_new *take_write(CbRecord &rec)
    {
        xt_u32 n = 0;
        const xt_u32 qid = fm_wr_qid(ccp, kStream, 0, &n);
        const xt_u16 fid = get_app_cmd_id_new(fmp, (xt_u16)qid);
        rvn_app_cmd_new *s = &queues[qid]->appq_new[fid];
        s->rw.opcode = qlm_cmd_write;
        s->app_ctrl.length = 1;
        s->app_ctrl.stream = kStream;
        s->app_ctrl.cb = record_cb;
        s->app_ctrl.context = &rec;
        qlm_atomic_inc(&queues[qid]->acmd_otd);
        return s;
    }
    // The card's record of the part placed at `page` of kSb, 32 bytes long.
    qlm_nvme_cmpl placed(const rvn_app_cmd_new *s, xt_u32 page)
    {
        const qlm_board_nand_type &cf = ccp->cf;
        const xt_u64 sw = ((xt_u64)kSb << cf.sw_off_blk) | ((xt_u64)page << cf.sw_off_pg);
        const xt_u64 hw = remap_xlat(bcp, sw);
        qlm_nvme_cmpl c{};
        c.result = (xt_u32)hw;
        c.ext_result = (xt_u32)((hw >> 32) & 0xFF) | (2u << QLM_WR_EXT_CLEN_SHIFT);
        c.sq_id = (xt_u16)s->app_ctrl.qid;
        c.command_id = (xt_u16)s->app_ctrl.cid;
        c.opcode = qlm_cmd_write;
        return c;
    }
    xt_u16 free_slots(const rvn_app_cmd_new *s) { return free_cnt(s->app_ctrl.qid); }
};

TEST(WriteCmplTestPoints, AssertPointStopsTheDriveOnceAndCrashPointStopsTheSystem)
{
    CmplDrive d;
    const xt_u32 past_half = d.ccp->cf.num_pg / 2 + 1;

    // Assert point at the converted address: the drive freezes, the part is
    // neither accounted nor reported and its slot stays taken.
    rvn_set_ftl_assert_pt(kDev, ASSERT_LOC_COMP_WRITE_NEW_1);
    CbRecord rec;
    rvn_app_cmd_new *s = d.take_write(rec);
    const xt_u16 free_before = d.free_slots(s);
    qlm_nvme_cmpl c = d.placed(s, 2);
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    std::string log = d.log();
    EXPECT_TRUE(has(log, "ftl_assert_pt: trigger assert, index: 4195, in base 16: 0x1063")) << log;
    EXPECT_EQ(rvn_get_ftl_assert_pt(kDev), 0u) << "disarmed once fired";
    EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_FREEZE);
    EXPECT_NE(assert_from_rvn(kDev), 0);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(d.act().cp_cpl_sz, 0u);
    EXPECT_EQ(d.free_slots(s), free_before);

    // Released by the driver, the same part completes: the point is spent.
    set_rvn_assert_handle(kDev, QLM_FREEZE_TO_NORMAL);
    ASSERT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
    qlm_atomic_inc(&d.queues[s->app_ctrl.qid]->acmd_otd);
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_EQ(d.act().cp_cpl_sz, 32u);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(d.free_slots(s), free_before + 1);
    EXPECT_FALSE(has(d.log(), "trigger assert"));

    // Crash point of a user part past half the block: armed for another
    // stream it lets the part through; armed for this one it stops the
    // system in the middle of the completion.
    const auto previous = qlm_os_set_fatal_handler(throwing_fatal);
    rvn_crash_trigger(kDev, CRASH_WRITE_CMPL_USER0);
    CbRecord rec2;
    s = d.take_write(rec2);
    c = d.placed(s, past_half);
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_EQ(rec2.calls, 1);
    (void)d.log();
    rvn_crash_trigger(kDev, CRASH_WRITE_CMPL_USER0 + CmplDrive::kStream);
    CbRecord rec3;
    s = d.take_write(rec3);
    c = d.placed(s, past_half);
    EXPECT_THROW(rvn_cmpl_driver_cb(&d.mq, &c), std::runtime_error);
    qlm_os_set_fatal_handler(previous);
    log = d.log();
    EXPECT_TRUE(has(log, "crash at crash_loc 728")) << log;
    EXPECT_EQ(rec3.calls, 0);
    rvn_crash_trigger(kDev, 0);
}

// A garbage-collection write of raw chunks whose parts all come back as
// gone (the card lost power with them in its queue): the write calls back
// once with the failure, nothing is accounted on the stream's open block,
// the drive does not stop and the slot is given back.
struct GcRecord {
    blk_ftl_gc_wr_ctx gc;
    int calls;
    qlmError st;
    static qlmError done(qlmError status, void *ctx, xt_u32)
    {
        auto *r = static_cast<GcRecord *>(ctx);
        r->calls++;
        r->st = status;
        return NO_ERROR;
    }
};

TEST(WriteCmplGc, SeriesLostWholeEndsFailedWithoutAccounting)
{
    CmplDrive d;
    for (xt_u16 parts : {1, 3}) {
        SCOPED_TRACE(parts);
        CbRecord unused;
        rvn_app_cmd_new *s = d.take_write(unused);
        GcRecord rec{};
        s->app_ctrl.length = parts;
        s->app_ctrl.write.comp_stream = 1;
        s->app_ctrl.cb = GcRecord::done;
        s->app_ctrl.context = &rec;
        for (xt_u16 i = 1; i < parts; i++) qlm_atomic_inc(&d.queues[s->app_ctrl.qid]->acmd_otd);
        const xt_u16 free_before = d.free_slots(s);
        for (xt_u16 i = 0; i < parts; i++) {
            qlm_nvme_cmpl c{};
            c.sq_id = (xt_u16)s->app_ctrl.qid;
            c.command_id = (xt_u16)s->app_ctrl.cid;
            c.opcode = qlm_cmd_write;
            c.status = QLM_CMPL_STATUS_GONE;
            c.idx = i;
            EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
        }
        const std::string log = d.log();
        EXPECT_FALSE(has(log, "FTL assert")) << log;
        EXPECT_EQ(assert_from_rvn(kDev), 0);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_NE(rec.st, NO_ERROR);
        for (xt_u16 i = 0; i < parts; i++) EXPECT_EQ(rec.gc.pba[i], 0u) << "part " << i << " has no map entry";
        EXPECT_EQ(d.act().num_app_cmpl, 0u);
        EXPECT_EQ(d.act().num_wr_app_cmpl, 0u);
        EXPECT_EQ(d.free_slots(s), free_before + 1);
    }
}

// The submission loop of a garbage-collection write fills the slot's fields
// for the next unit (its build entry among them) while the completion thread
// ends the units already on the card and records their completion type in
// the same slot. The record must not write back a stale build entry: the
// driver reads it when the next unit is handed over.
TEST(WriteCmplGc, CompletionLeavesTheNextUnitsBuildEntryAlone)
{
    CmplDrive d;
    constexpr xt_u16 kParts = 64;
    for (int round = 0; round < 20; round++) {
        CbRecord unused;
        rvn_app_cmd_new *s = d.take_write(unused);
        GcRecord rec{};
        s->app_ctrl.length = kParts;
        s->app_ctrl.write.comp_stream = 1;
        s->app_ctrl.cb = GcRecord::done;
        s->app_ctrl.context = &rec;
        for (xt_u16 i = 1; i < kParts; i++) qlm_atomic_inc(&d.queues[s->app_ctrl.qid]->acmd_otd);
        std::atomic<int> handed{-1}, completed{-1};
        std::thread completer([&] {
            for (int i = 0; i < kParts; i++) {
                while (handed.load() < i) std::this_thread::yield();
                qlm_nvme_cmpl c{};
                c.sq_id = (xt_u16)s->app_ctrl.qid;
                c.command_id = (xt_u16)s->app_ctrl.cid;
                c.opcode = qlm_cmd_write;
                c.status = QLM_CMPL_STATUS_GONE;
                c.cmpl_type = (xt_u8)(1 + i % 15);
                c.idx = (xt_u16)i;
                (void)rvn_cmpl_driver_cb(&d.mq, &c);
                completed.store(i);
            }
        });
        int stale = 0;
        for (int i = 0; i + 1 < kParts; i++) {
            handed.store(i);  // unit i is on the card; fill in unit i + 1
            const xt_u16 beid = (xt_u16)((round * kParts + i + 1) & 0x3FF);
            s->app_ctrl.write.build_entry_id = beid;
            s->app_ctrl.write.raw_size = 515;
            s->app_ctrl.write.idx = (xt_u16)(i + 1);
            while (completed.load() < i) std::this_thread::yield();
            if (s->app_ctrl.write.build_entry_id != beid) stale++;
        }
        handed.store(kParts - 1);
        completer.join();
        EXPECT_EQ(stale, 0) << "round " << round;
        EXPECT_EQ(rec.calls, 1);
    }
}

// A host write of stream 0 completes in two series, the buffer series
// (0x01) and the placement series (0xF7), with its parts in any order. A
// part the card lost (gone) before a good one that completes the series:
// each series calls back with its first failure, the lost part has no map
// entry and nothing is accounted as placed; the drive does not stop and the
// slot is given back once.
struct HostRecord {
    write_cb_ctx w;
    int calls;
    qlmError st[2];
    static qlmError done(qlmError status, void *ctx, xt_u32)
    {
        auto *r = static_cast<HostRecord *>(ctx);
        if (r->calls < 2) r->st[r->calls] = status;
        r->calls++;
        return NO_ERROR;
    }
};

TEST(WriteCmplHost, ALostPartFailsEachSeriesAndMapsNothing)
{
    CmplDrive d;
    // Stream 0 writes superblock kSb + 1 through active-block slot 4.
    constexpr xt_u16 kSlot0 = 4;
    qlm_active_blk &a0 = d.bcp->block_manager.blk_fifo.blk_list[kSlot0];
    a0.blk_id = CmplDrive::kSb + 1;
    a0.status = BS_ACTIVE_BLOCK;
    b2n_cmd_ctx &s0 = d.b2n.act_b2n_list[0];
    for (auto &i : s0.block_idx) i = 0xFFFF;
    s0.block_idx[0] = kSlot0;
    s0.active_wid = 0;
    const qlm_board_nand_type &cf = d.ccp->cf;
    for (xt_u16 lost : {0, 1}) {
        SCOPED_TRACE(lost);
        xt_u32 nq = 0;
        const xt_u32 qid = fm_wr_qid(d.ccp, 0, 0, &nq);
        const xt_u16 fid = get_app_cmd_id_new(d.fmp, (xt_u16)qid);
        rvn_app_cmd_new *s = &d.queues[qid]->appq_new[fid];
        HostRecord rec{};
        s->rw.opcode = qlm_cmd_write;
        s->app_ctrl.length = 2;
        s->app_ctrl.stream = 0;
        s->app_ctrl.write.comp_stream = 1;
        s->app_ctrl.cb = HostRecord::done;
        s->app_ctrl.context = &rec;
        qlm_atomic_add(4, &d.queues[qid]->acmd_otd);
        const xt_u16 free_before = d.free_slots(s);
        // The lost part completes first, the good one ends each series.
        const xt_u16 order[2] = {lost, (xt_u16)(1 - lost)};
        for (xt_u8 op : {(xt_u8)qlm_cmd_write, (xt_u8)qlm_cmd_dcewrite}) {
            for (xt_u16 i : order) {
                qlm_nvme_cmpl c{};
                c.sq_id = (xt_u16)qid;
                c.command_id = fid;
                c.opcode = op;
                c.idx = i;
                if (i == lost) {
                    c.status = QLM_CMPL_STATUS_GONE;
                } else if (op == qlm_cmd_dcewrite) {
                    const xt_u64 sw = ((xt_u64)(CmplDrive::kSb + 1) << cf.sw_off_blk) | (2ull << cf.sw_off_pg);
                    const xt_u64 hw = remap_xlat(d.bcp, sw);
                    c.result = (xt_u32)hw;
                    c.ext_result = (xt_u32)((hw >> 32) & 0xFF) | (2u << QLM_WR_EXT_CLEN_SHIFT);
                }
                EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
            }
        }
        const std::string log = d.log();
        EXPECT_FALSE(has(log, "FTL assert")) << log;
        EXPECT_EQ(assert_from_rvn(kDev), 0);
        ASSERT_EQ(rec.calls, 2);
        EXPECT_NE(rec.st[0], NO_ERROR) << "the buffer series";
        EXPECT_NE(rec.st[1], NO_ERROR) << "the placement series";
        EXPECT_EQ(rec.w.each_pba[lost], 0u) << "the lost part has no map entry";
        EXPECT_NE(rec.w.each_pba[1 - lost], 0u);
        EXPECT_EQ(a0.num_wr_app_cmpl, 0u);
        EXPECT_EQ(d.free_slots(s), free_before + 1);
    }
}

}  // namespace
