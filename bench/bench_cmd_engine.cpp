// Cost of one command through the command engine: credit, slot, submission
// to the driver, and its completion through the dispatcher, the status
// decoding, the issuer's callback and the slot's release. The driver stand-in's
// submission hook swallows each command, so the figure is the device layer's
// own cost plus the driver's handle lookup.
#include <benchmark/benchmark.h>

#include "../tests/ftl/cmdengine_drive.h"

namespace {

TestDrive &drive()
{
    static TestDrive *d = [] {
        auto *t = new TestDrive();
        g_fake.quiet = true;
        // Only errors reach the console: the figure is the code's, not the
        // console's (a read of superblock 0 logs at action level).
        for (xt_u32 m = 0; m < RVN_NUM_DEBUG_MODULES; m++)
            t->ccp->debug_level[m] = PL_ERR;
        return t;
    }();
    return *d;
}

qlmError count_cb(qlmError status, void *context, xt_u32 value)
{
    ++*static_cast<xt_u64 *>(context);
    return NO_ERROR;
}

// One read on queue `qid`: reserve, take, fill, submit, complete.
inline bool one_command(TestDrive &d, xt_u16 qid, xt_u64 *done)
{
    qlm_app_queue *q = d.q(qid);
    if (fm_credit_reserve(q, 1, QLM_APPQ_CREDIT) != NO_ERROR)
        return false;
    xt_u16 fid = get_app_cmd_id_new(d.fmp, qid);
    rvn_app_cmd_new *s = d.slot(qid, fid);
    s->rw.opcode = qlm_cmd_read;
    s->rw.length = 0;
    s->app_ctrl.cp = CP_BLK_FTL;
    s->app_ctrl.cb = count_cb;
    s->app_ctrl.context = done;
    if (fm_submit_app_cmd(d.fmp, qid, fid, &FM_SUBMIT_READ, 1) != NO_ERROR)
        return false;
    qlm_nvme_cmpl c{};
    c.sq_id = qid;
    c.command_id = fid;
    c.opcode = qlm_cmd_read;
    return rvn_cmpl_driver_cb(&d.mq, &c) == NO_ERROR;
}

// All threads on one queue (shared slot lock), or each thread on its own
// host read or write queue.
void BM_SubmitComplete(benchmark::State &state)
{
    TestDrive &d = drive();
    bool own_queue = state.range(0) != 0;
    static const xt_u16 own[] = {QLM_HWQ_HOST_READ_BASE, QLM_HWQ_HOST_READ_BASE + 1, QLM_HWQ_S1_WRITE,
                                 QLM_HWQ_S2_WRITE, QLM_HWQ_S4_WRITE, QLM_HWQ_S5_WRITE, QLM_HWQ_S6_WRITE,
                                 QLM_HWQ_S7_WRITE};
    xt_u16 qid = own_queue ? own[state.thread_index() % 8] : QLM_HWQ_INTERNAL_READ;
    xt_u64 done = 0;
    for (auto _ : state) {
        if (!one_command(d, qid, &done))
            state.SkipWithError("command refused");
    }
    state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_SubmitComplete)->ArgName("own_queue")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// Slot take and release alone.
void BM_SlotTakeRelease(benchmark::State &state)
{
    TestDrive &d = drive();
    for (auto _ : state) {
        xt_u16 fid = get_app_cmd_id_new(d.fmp, QLM_HWQ_ERASE);
        release_app_cmd_id_new(d.fmp, QLM_HWQ_ERASE, fid);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlotTakeRelease);

// Status decoding of a failed read on a host queue.
void BM_DecodeRead(benchmark::State &state)
{
    TestDrive &d = drive();
    rvn_app_cmd_new s{};
    s.rw.opcode = qlm_cmd_read;
    s.app_ctrl.qid = QLM_HWQ_INTERNAL_READ;
    qlm_nvme_cmpl c{};
    c.result = 0x20000000;
    c.ext_result = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(find_errcode_mq_new(d.ccp, &s, &c, 0));
}
BENCHMARK(BM_DecodeRead);

}  // namespace
