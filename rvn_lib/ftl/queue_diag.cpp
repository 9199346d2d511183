// Queue diagnostics and the hang watchdog; see queue_diag.h.
#include "queue_diag.h"

#include <cstdio>

#include "b2n_manager.h"
#include "flashmanager.h"
#include "log.h"
#include "perf_stat.h"
#include "qlm_linux_funcs.h"
#include "raid_rebuild.h"
#include "read.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "support_dump.h"
#include "writer.h"

// Printed through "%s" above the rows of a dump by print_acmd_wr and rvn_queue_dump. The literal
// already ends in a newline, so callers add none.
const char acmd_header_str[] =
    " CID  OP   HOST_ADDR      LEN    CLEN  sw_pba hw_pba   status   stream  ts_hwret  ts_chk cmd_seq\n";

namespace {

// Stream numbers 0 to 7 are probed. A stream without queues is recognised by QLM_HWQ_INVALID or a
// count of 0, so the loops need no stream count from the configuration.
constexpr xt_u32 kStreams = 8;

// Adds one queue to a progress sample.
void sample_queue(rvn_controller *ccp, xt_u32 qid, xt_u8 *busy, xt_u64 *total)
{
    // A queue that does not exist adds nothing. busy is set here but not cleared, so one flag
    // gathers the state of several queues. The two counters are read one after the other while the
    // queue may be running, hence the test for inequality rather than a subtraction that could
    // wrap.
    const qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q) return;
    const xt_u64 issued = fm_count(&q->cmd_issued);
    const xt_u64 cmpl = fm_count(&q->cmd_cmpl);
    if (issued != cmpl) *busy = 1;
    *total += cmpl;
}

// Shared walk behind the read and write checks. qid_of returns the first queue id of a stream and
// stores the number of consecutive queues in n. The result replaces *cmpl_num instead of adding to
// it, and is 0 with busy 0 when there is no controller or b2n_mgr is not set.
template <typename QidOf>
xt_u8 stream_queues(xt_u32 dev_id, xt_u64 *cmpl_num, QidOf qid_of)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    xt_u8 busy = 0;
    xt_u64 total = 0;
    // The acquire load makes what was written before a release store of b2n_mgr visible before the
    // queue lookups below.
    if (ccp && __atomic_load_n(&ccp->b2n_mgr, __ATOMIC_ACQUIRE)) {
        for (xt_u32 s = 0; s < kStreams; s++) {
            xt_u32 n = 0;
            const xt_u32 qid = qid_of(ccp, s, &n);
            if (qid == QLM_HWQ_INVALID || n == 0) continue;
            for (xt_u32 k = 0; k < n; k++) sample_queue(ccp, qid + k, &busy, &total);
        }
    }
    if (cmpl_num) *cmpl_num = total;
    return busy;
}

} // namespace

xt_u8 read_io_status_check(xt_u32 dev_id, xt_u64 *cmpl_num)
{
    return stream_queues(dev_id, cmpl_num,
                         [](rvn_controller *ccp, xt_u32 s, xt_u32 *n) { return fm_rd_qid(ccp, s, n); });
}

// The third argument of fm_wr_qid is 0 here. The b2n queues, which debug_qid and
// print_acmd_last_cmd look up with 1, are not asked for.
xt_u8 write_io_status_check(xt_u32 dev_id, xt_u64 *cmpl_num)
{
    return stream_queues(dev_id, cmpl_num,
                         [](rvn_controller *ccp, xt_u32 s, xt_u32 *n) { return fm_wr_qid(ccp, s, 0, n); });
}

xt_u8 rvn_io_status_checker(xt_u32 dev_id, xt_u64 *cmpl_num)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    xt_u8 busy = 0;
    // part needs no reset between the two calls, because stream_queues stores a fresh total even
    // when it finds no controller.
    xt_u64 total = 0, part = 0;
    // The erase queue belongs to no stream, so it is sampled on its own. This also happens while
    // b2n_mgr is still unset, when both stream walks return nothing.
    if (ccp) sample_queue(ccp, QLM_HWQ_ERASE, &busy, &total);
    busy |= read_io_status_check(dev_id, &part);
    total += part;
    busy |= write_io_status_check(dev_id, &part);
    total += part;
    if (cmpl_num) *cmpl_num = total;
    return busy;
}

// ---------------------------------------------------------------------------
// The watchdog
// ---------------------------------------------------------------------------

void rvn_hw_hang_checker(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->scheduler) return;
    rvn_scheduler *sch = ccp->scheduler;
    const xt_u64 now = sch->time_us;
    // One sample per window: a stall is counted in windows, not in passes.
    if ((now >> HANG_SAMPLE_SHIFT) == (sch->hang_sample_us >> HANG_SAMPLE_SHIFT)) return;
    sch->hang_sample_us = now;
    xt_u64 total = 0;
    const xt_u8 busy = rvn_io_status_checker(dev_id, &total);
    // A stall needs work outstanding in both this sample and the previous one, with the same
    // completion total. Anything else restarts the clock, so pre_io_cktime_us holds the time of
    // the last sample that was not a stall. The first busy sample after an idle one only starts
    // the measurement.
    if (sch->pre_io_cktime_us >= now || !sch->pre_io_flag || !busy || total != sch->prev_io_cmpl) {
        sch->pre_io_cktime_us = now;
        sch->pre_sample_cnt = 0;
    } else {
        sch->pre_sample_cnt++;
        // Both limits must be met. With samples 3 s apart, 16777216 us are exceeded at the sixth
        // stalled sample (18 s), but the branch waits for the ninth (27 s). With a sample in every
        // window the count is reached first and the time decides.
        if (sch->pre_sample_cnt >= HANG_LEVEL2_SAMPLES && sch->pre_io_cktime_us != 0 &&
            sch->pre_io_cktime_us + HANG_RESET_US < now) {
            if (ccp->write_mgr) print_acmd_wr(QLM_LOG_FCQ, ccp->write_mgr, 0);
            rvn_log(ccp->rvn_devID, RVN_WRITE, PL_ACT,
                    "%s: -------------reset HW, time0 %lld, time1 %lld, cmpl num %lld sample cnt %d------\n", __func__,
                    (long long)sch->pre_io_cktime_us, (long long)now, (long long)total, sch->pre_sample_cnt);
            // The queue print and log line above repeat for every further stalled sample, while
            // the flag limits the snapshot and the handler to one run. The snapshot comes first so
            // that it records the tables as they were before the handler acts. The flag is not
            // cleared in this function, even when progress resumes.
            if (!sch->hw_reset_flag) {
                rvn_snapshot_tables(ccp->rvn_devID);
                qlm_msleep(1000);
                qlm_hw_hang_handler(ccp->ftl_mq_ctx ? ccp->ftl_mq_ctx->blk_ftl_ctx : nullptr);
                sch->hw_reset_flag = 1;
            }
        }
    }
    // These two values are the reference for the next window, so they must be stored on the
    // stalled path as well, and only after the comparison above.
    sch->pre_io_flag = busy;
    sch->prev_io_cmpl = total;
}

xt_u8 rvn_hw_hang_status(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->scheduler) return 0;
    // The level follows the watchdog's counter directly, so it falls back to 0 as soon as a sample
    // shows progress or no outstanding work. A missing controller or scheduler also reads as 0.
    const xt_u32 n = ccp->scheduler->pre_sample_cnt;
    return n < HANG_LEVEL1_SAMPLES ? 0 : n < HANG_LEVEL2_SAMPLES ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Dumps
// ---------------------------------------------------------------------------

namespace {

// The queue ids behind QLM_HWQ_HOST_READ_BASE are laid out as R * U queues, followed by a range
// sized by W. print_acmd_wr and rvn_queue_dump derive their bounds from this.
struct ring_layout {
    xt_u32 R, U, W;
};

// Reads ftl_mq_ctx without a check, so callers must have tested it. U is 1 without isolation, and
// also with isolation when num_stream is 0, which keeps R * U from collapsing to 0.
ring_layout layout_of(const rvn_controller *ccp)
{
    const qlm_ioq_config &c = ccp->ftl_mq_ctx->ioq_config;
    return {c.rdq_per_unit, c.isolation ? (xt_u32)(c.num_stream ? c.num_stream : 1) : 1u, c.wrq_per_stream};
}

} // namespace

// Selects the queues for which print_acmd_wr also prints the last commands: those below the host
// read base, the b2n queues of every stream, and the write queues of streams 3 to 7. A lookup that
// reports a count of 0 with a valid id is treated as one queue.
xt_u32 debug_qid(write_mgr *wmp, xt_u16 qid)
{
    rvn_controller *ccp = wmp ? wmp->ccp : nullptr;
    if (!ccp) return 0;
    if (qid < QLM_HWQ_HOST_READ_BASE) return 1;
    for (xt_u32 s = 0; s < kStreams; s++) {
        xt_u32 n = 0;
        const xt_u32 b = fm_wr_qid(ccp, s, 1, &n);
        if (b != QLM_HWQ_INVALID && qid >= b && qid < b + (n ? n : 1)) return 1;
        if (s < 3) continue;
        const xt_u32 w = fm_wr_qid(ccp, s, 0, &n);
        if (w != QLM_HWQ_INVALID && qid >= w && qid < w + (n ? n : 1)) return 1;
    }
    return 0;
}

// The queue prints below run for diagnosis from the thread that found a queue
// stuck, without the queue's lock so that a stuck queue can still be shown:
// a count or a slot may print stale (suppressed in the TSan stage).
void acmd_print_line_new(rvn_controller *ccp, int log, rvn_app_cmd_new *slot, xt_u16 cid)
{
    const app_cmd_ctrl *c = &slot->app_ctrl;
    const xt_u8 op = slot->rw.opcode;
    // The address is cut to 32 bits for a write and to 40 bits for read, erase, buf2nand and
    // flush. Other opcodes print 0.
    xt_u64 addr = 0;
    if (op == qlm_cmd_write) addr = slot->rw.slba.slba_val & 0xFFFFFFFFull;
    else if (op == qlm_cmd_read || op == qlm_cmd_erase || op == qlm_cmd_buf2nand || op == qlm_cmd_flush)
        addr = slot->rw.slba.slba_val & 0xFFFFFFFFFFull;
    // commitLength is read for writes only; other commands show 0 before the slash in the len
    // field.
    const xt_u32 committed = op == qlm_cmd_write ? (xt_u32)qlm_atomic_read(&c->write.commitLength) : 0;
    rvn_dump_log(log, ccp->rvn_devID, RVN_SCHDL, PL_ACT,
                 "qid %d id %d op %d host %p len %d/%d pba[%llx %llx] status %d stream %d time %llx %llx\n",
                 (int)c->qid, cid, op, c->host_addr, committed, c->length, (unsigned long long)addr,
                 (unsigned long long)c->read.sw_pba, (int)c->cmd_status, (int)c->stream,
                 (unsigned long long)c->t_prof.timestamp_rec, (unsigned long long)c->t_prof.timestamp_cmpl);
}

void print_acmd_qid(int log, write_mgr *wmp, xt_u16 qid)
{
    rvn_controller *ccp = wmp ? wmp->ccp : nullptr;
    qlm_app_queue *q = ccp ? fm_app_queue(ccp, qid) : nullptr;
    if (!q) return;
    const xt_u32 dev = ccp->rvn_devID;
    const handle h = ccp->dev_handle;
    // For both the submission and completion pointers, the last argument selects the tail with 0
    // and the head with 1.
    const xt_u32 sq_tail = qlm_get_nvmeq_sq_pt(h, qid, 0), sq_head = qlm_get_nvmeq_sq_pt(h, qid, 1);
    const xt_u32 cq_tail = qlm_get_nvmeq_cq_pt(h, qid, 0), cq_head = qlm_get_nvmeq_cq_pt(h, qid, 1);
    const xt_u32 phase = qlm_get_nvmeq_cq_phase(h, qid);
    const xt_u32 depth = fm_free_list(q)->cnt;
    // The driver's own command dump is skipped for a queue that has never issued a command.
    if (fm_count(&q->cmd_issued)) qlmv_dump_nvme_cmd(h, qid, sq_head, cq_head, depth);
    rvn_dump_log(log, dev, RVN_SCHDL, PL_ACT,
                 "=========App qid <%d>: depth %d OTD %d SUB cmd=====recv %lld, cmpl %lld, dce %lld; HW SQ head %d, tail %d; CQ head %d, tail %d, ph_len %d, app_que->acmd_otd %d, app_que->gc_read_otd_rcvd %d, app_que->gc_read_otd %d======\n",
                 qid, depth, q->appq_pending_commands[1], (long long)fm_count(&q->cmd_issued),
                 (long long)fm_count(&q->cmd_cmpl),
                 (long long)qlm_atomic64_read(&q->cmd_dce_cmpl), sq_head, sq_tail, cq_head, cq_tail, phase,
                 qlm_atomic_read(&q->acmd_otd), qlm_atomic_read(&q->gc_read_otd_rcvd),
                 qlm_atomic_read(&q->gc_read_otd));
    if (qid == QLM_HWQ_INTERNAL_READ)
        rvn_dump_log(log, dev, RVN_SCHDL, PL_ACT, "Outstanding rrb %d read retry %d\n",
                     ccp->rrb_mgr ? (int)rrb_queued(ccp->rrb_mgr) : 0, rvn_bg_read_retry_count(ccp));
    xt_u32 otd = 0, done = 0;
    xt_u64 otd_min = ~0ull, otd_max = 0, done_min = ~0ull, done_max = 0;
    // QLM_APPQ_SLOTS is one past the last slot and means that no completed slot was found.
    xt_u32 latest = QLM_APPQ_SLOTS;
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++) {
        const app_cmd_ctrl *c = &q->appq_new[i].app_ctrl;
        const xt_u32 st = (xt_u32)c->cmd_status;
        const xt_u64 seq = c->acmd_seq_num;
        // States 1 to 4 count as outstanding and 5 as completed; slots in other states are
        // ignored.
        if (st >= 1 && st <= 4) {
            otd++;
            otd_min = seq < otd_min ? seq : otd_min;
            otd_max = seq > otd_max ? seq : otd_max;
        } else if (st == 5) {
            done++;
            done_min = seq < done_min ? seq : done_min;
            // The comparison includes equality so that a completed slot with sequence 0 still sets
            // latest. For completed sequences 5, 9 and 7, done_min ends at 5, done_max at 9, and
            // latest at the slot holding 9.
            if (seq >= done_max) {
                done_max = seq;
                latest = i;
            }
        }
    }
    if (otd)
        rvn_dump_log(log, dev, RVN_SCHDL, PL_ACT, "acmd seq num: mid %d, max %d. total outstanding: %d %d\n",
                     (int)otd_min, (int)otd_max, otd, q->appq_pending_commands[1]);
    // Everything from here on describes completed slots.
    if (!done) return;
    rvn_dump_log(log, dev, RVN_SCHDL, PL_ACT, "nvme cmd seq num: mid %d, max %d. total completed: %d\n", (int)done_min,
                 (int)done_max, done);
    if (done_max && latest < QLM_APPQ_SLOTS) acmd_print_line_new(ccp, log, &q->appq_new[latest], (xt_u16)latest);
    xt_u32 s0_b2n_n = 0;
    const xt_u32 s0_b2n = fm_wr_qid(ccp, 0, 1, &s0_b2n_n);
    // The erase queue and these b2n queues stop here and get no list of slow commands.
    if (qid == QLM_HWQ_ERASE || qid == QLM_HWQ_S6_B2N || qid == QLM_HWQ_S1_B2N || qid == QLM_HWQ_S2_B2N || qid == s0_b2n)
        return;
    xt_u32 shown = 0;
    // Lists at most seven slow commands, in slot order rather than by latency.
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS && shown < 7; i++) {
        const app_cmd_ctrl *c = &q->appq_new[i].app_ctrl;
        if (c->cmd_status != 5) continue;
        // The limit is added to the start instead of subtracting the stamps, since an unsigned
        // difference would wrap if the completion stamp were the smaller. With a start of 100000,
        // a completion at 160000 is left out and one at 160001 is printed.
        if (c->t_prof.timestamp_cmpl > c->t_prof.timestamp_rec + 60000) {
            acmd_print_line_new(ccp, log, &q->appq_new[i], (xt_u16)i);
            shown++;
        }
    }
}

void print_acmd_last_cmd(xt_u32 dev_id, xt_u32 qid)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    qlm_app_queue *q = ccp ? fm_app_queue(ccp, qid) : nullptr;
    if (!q || fm_count(&q->cmd_issued) == 0) return;
    const handle h = ccp->dev_handle;
    // An id outside the slot array falls back to slot 0, which keeps the index below in range.
    const xt_u32 last = q->last_cmd_id < QLM_APPQ_SLOTS ? q->last_cmd_id : 0;
    const xt_u64 S = q->appq_new[last].app_ctrl.acmd_seq_num;
    for (xt_u32 s = 0; s < kStreams; s++) {
        xt_u32 n = 0;
        const xt_u32 w = fm_wr_qid(ccp, s, 0, &n);
        // Finds the stream owning this write queue so that its b2n queue can be shown beside it.
        // Stream 0 is tried first and without an upper bound, so any qid from its base upward is
        // paired with stream 0. A qid that matches no stream just gets no b2n line.
        const bool mine = w != QLM_HWQ_INVALID && (s == 0 ? qid >= w : (qid >= w && qid < w + (n ? n : 1)));
        if (!mine) continue;
        const xt_u32 b = fm_wr_qid(ccp, s, 1, &n);
        const qlm_app_queue *bq = b != QLM_HWQ_INVALID ? fm_app_queue(ccp, b) : nullptr;
        if (bq)
            rvn_log(dev_id, RVN_FLASHM, PL_ACT,
                    "stream %d b2n qid %d, SQ head %d, tail %d; CQ head %d, tail %d, ph_len %d, app_que->acmd_otd %d, recv %lld, cmpl %lld\n",
                    s, b, qlm_get_nvmeq_sq_pt(h, b, 1), qlm_get_nvmeq_sq_pt(h, b, 0), qlm_get_nvmeq_cq_pt(h, b, 1),
                    qlm_get_nvmeq_cq_pt(h, b, 0), qlm_get_nvmeq_cq_phase(h, b), qlm_atomic_read(&bq->acmd_otd),
                    (long long)fm_count(&bq->cmd_issued), (long long)fm_count(&bq->cmd_cmpl));
        break;
    }
    rvn_log(dev_id, RVN_FLASHM, PL_ACT,
            "=========App qid <%d>: depth %d OTD %d SUB cmd=====last seq %d, last cmd id %d, cur time %lld, recv %lld, cmpl %lld, dce %lld; HW SQ head %d, tail %d; CQ head %d, tail %d, ph_len %d, app_que->acmd_otd %d, app_que->gc_read_otd_rcvd %d, app_que->gc_read_otd %d======\n",
            qid, fm_free_list(q)->cnt, q->appq_pending_commands[1], (int)S, last, (long long)qlm_gettimeus(),
            (long long)fm_count(&q->cmd_issued), (long long)fm_count(&q->cmd_cmpl),
            (long long)qlm_atomic64_read(&q->cmd_dce_cmpl),
            qlm_get_nvmeq_sq_pt(h, qid, 1), qlm_get_nvmeq_sq_pt(h, qid, 0), qlm_get_nvmeq_cq_pt(h, qid, 1),
            qlm_get_nvmeq_cq_pt(h, qid, 0), qlm_get_nvmeq_cq_phase(h, qid), qlm_atomic_read(&q->acmd_otd),
            qlm_atomic_read(&q->gc_read_otd_rcvd), qlm_atomic_read(&q->gc_read_otd));
    // Keeps the newest command and the one before it: S = 100 selects 99 and 100. Below 2 the
    // lower bound is fixed at 0, because S - 1 would wrap for S = 0.
    const xt_u64 lo = S < 2 ? 0 : S - 1;
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++) {
        rvn_app_cmd_new *slot = &q->appq_new[i];
        const xt_u64 seq = slot->app_ctrl.acmd_seq_num;
        // A slot with status 0 is skipped even if its sequence number lies in the window.
        if (slot->app_ctrl.cmd_status && seq >= lo && seq <= S)
            print_read_nvme_new((xt_u8)dev_id, "last few submited cmd", slot, 0, 0);
    }
}

void print_acmd_wr(int log, write_mgr *wmp, xt_u8 op_code)
{
    rvn_controller *ccp = wmp ? wmp->ccp : nullptr;
    if (!ccp || !ccp->ftl_mq_ctx) return;
    const xt_u32 dev = ccp->rvn_devID;
    const ring_layout r = layout_of(ccp);
    // base is the first id after the read queues. With R = 4 and U = 2 it is
    // QLM_HWQ_HOST_READ_BASE + 8.
    const xt_u32 base = QLM_HWQ_HOST_READ_BASE + r.R * r.U;
    const xt_u32 from = op_code == 1 ? base : 1;
    // The end is exclusive. Op code 1 covers W + 2 queues from base, so W = 4 gives base to base +
    // 5. Any other op code, including the 0 passed by the watchdog, covers 1 to base - 1 and
    // leaves out queue 0.
    const xt_u32 to = op_code == 1 ? base + r.W + 2 : base;
    if (ccp->diag_mgr) {
        print_cmd_hist(ccp->diag_mgr, 3);
        print_cmd_hist(ccp->diag_mgr, 6);
    }
    // The scheduler may be absent; the timestamp and scrub address then print as 0.
    const rvn_scheduler *sch = ccp->scheduler;
    rvn_dump_log(log, dev, RVN_SCHDL, PL_ACT, "Current timestamp: %10u us\n", sch ? (xt_u32)sch->time_us : 0);
    rvn_dump_log(log, dev, RVN_SCHDL, PL_ACT, "----App command table----\n");
    rvn_dump_log(log, dev, RVN_SCHDL, PL_ACT, "%s", acmd_header_str);
    rvn_dump_log(log, dev, RVN_FLASHM, PL_ACT, "read scrub pba %llxh\n", sch ? (unsigned long long)sch->scrub_pba : 0ull);
    for (xt_u32 q = from; q < to; q++) {
        print_acmd_qid(log, wmp, (xt_u16)q);
        if (debug_qid(wmp, (xt_u16)q)) print_acmd_last_cmd(dev, q);
    }
}

qlmError rvn_queue_dump(xt_u32 dev_id, xt_u32 qid)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->ftl_mq_ctx || !ccp->write_mgr) return ERROR_INVALID_PARAM;
    const ring_layout r = layout_of(ccp);
    // The highest id that passes the first test is base + W + 2, one more than print_acmd_wr
    // reaches with op code 1. An id within the bound is still refused if it has no application
    // queue, and both tests come before any driver call.
    if (qid >= QLM_HWQ_HOST_READ_BASE + r.R * r.U + r.W + 3 || !fm_app_queue(ccp, qid)) return ERROR_INVALID_PARAM;
    qlmv_dump_driver_polling_profile(ccp->dev_handle);
    rvn_log(dev_id, RVN_SCHDL, PL_ACT, "%s", acmd_header_str);
    print_acmd_qid(QLM_LOG_FCQ, ccp->write_mgr, (xt_u16)qid);
    print_acmd_last_cmd(dev_id, qid);
    return NO_ERROR;
}

// NO_ERROR says that the request was handed to the driver, not how the command ended.
qlmError rvn_write_invalid_cmd(xt_u8 dev_id, xt_u32 qid)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !fm_app_queue(ccp, qid)) return ERROR_INVALID_PARAM;
    rvn_log(dev_id, RVN_INIT, PL_ACT, "%s rvn trigger write invalid cmd\n", __func__);
    qlm_submit_invalid_cmd(ccp->dev_handle, qid);
    return NO_ERROR;
}

void print_busy_die(int log, flash_mgr_t *fmp)
{
    if (!fmp || !fmp->ccp || !fmp->ccp->blk_ctrl) return;
    rvn_controller *ccp = fmp->ccp;
    const xt_u32 E = ccp->blk_ctrl->geo.num_blk_entrity;
    // One output line covers 32 entities.
    for (xt_u32 g = 0; g < E / 32; g++) {
        char line[32 * 5 + 16];
        int n = snprintf(line, sizeof line, "ent%3d:", g * 32);
        // snprintf returns the length it wanted to write, so n is checked before each call;
        // otherwise sizeof line - n could wrap to a huge size. The test on FM_DIE_BUSY_ENTRIES
        // keeps the read inside die_busy.
        for (xt_u32 e = g * 32; e < g * 32 + 32 && e < FM_DIE_BUSY_ENTRIES && n < (int)sizeof line - 3; e++)
            n += snprintf(line + n, sizeof line - n, "%1d ", fmp->die_busy[e]);
        rvn_dump_log(log, ccp->rvn_devID, RVN_FLASHM, PL_LOG, "%s\n", line);
    }
}

void _rvn_perf_statistic(qlm_app_queue *q, rvn_app_cmd_new *slot)
{
    if (!q || !slot) return;
    const app_cmd_prof *t = &slot->app_ctrl.t_prof;
    // The intervals need stamps in rising order, since an unsigned difference would otherwise wrap
    // and spoil both sum and maximum. Stamps rec 100, toHW 110, ret 180, cmpl 185 and final 200
    // give 10, 70, 5, 85 and 15; the fourth is the sum of the first three.
    const xt_u64 v[5] = {t->timestamp_toHW - t->timestamp_rec, t->timestamp_ret - t->timestamp_toHW,
                         t->timestamp_cmpl - t->timestamp_ret, t->timestamp_cmpl - t->timestamp_rec,
                         t->timestamp_final - t->timestamp_cmpl};
    // v, sum and max share one index, so a new interval must be added at the same position in all
    // three arrays.
    xt_u64 *sum[5] = {&q->hot_rvn_rec2smt_lat, &q->hot_rvn_smt2rtn_lat, &q->hot_rvn_rtn2cmpl_lat,
                      &q->hot_rvn_rec2cmpl_lat, &q->hot_rvn_cmpl2final_lat};
    xt_u64 *max[5] = {&q->hot_rvn_rec2smt_lat_max, &q->hot_rvn_smt2rtn_lat_max, &q->hot_rvn_rtn2cmpl_lat_max,
                      &q->hot_rvn_rec2cmpl_lat_max, &q->hot_rvn_cmpl2final_lat_max};
    unsigned long flags;
    // The lock keeps sums and maxima consistent between concurrent completions. The differences
    // are computed beforehand to keep the section with interrupts disabled short.
    linux_spin_lock_irqsave(&q->statistic_lock, &flags);
    for (int i = 0; i < 5; i++) {
        *sum[i] += v[i];
        if (v[i] > *max[i]) *max[i] = v[i];
    }
    linux_spin_unlock_irqrestore(&q->statistic_lock, flags);
}

void rvn_io_debug_info(blk_ftl_io_ctx *io, qlmError err)
{
    if (!io) return;
    const xt_u8 dev = (xt_u8)io->pos_ctx.rvn_devID;
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->scheduler) return;
    rvn_log(dev, RVN_WRITE, PL_ERR, "Device_ready status %d, eor %xh\n", qlm_atomic_read(&ccp->scheduler->device_ready), err);
    rvn_log(dev, RVN_WRITE, PL_ACT,
            "stream %d, qid %d, len %d, comp_stream %d, slc_mode %d, comp_io %d, nvm %d, pd_flag %d, off %d\n",
            io->stream, io->qid, io->len, io->pos_ctx.io_mode.comp_stream, io->pos_ctx.io_mode.slc_mode,
            io->pos_ctx.io_mode.comp_io, io->nvm, io->pd_flag, io->pos_ctx.off);
    // The queue may not exist for this qid; the depth then prints as 0.
    qlm_app_queue *q = fm_app_queue(ccp, io->qid);
    rvn_log(dev, RVN_WRITE, PL_ACT, "ftl_mq_ctx credit %d,rvn act credit %d, outstand cmd %d\n",
            (int)qlm_atomic64_read(&ccp->wk_data[0].credit),
            qlm_atomic_read(&ccp->scheduler->act_credit[io->stream == 0 ? 0 : 1]), q ? qlm_atomic_read(&q->q_depth) : 0);
}

void _print_lba_list(rvn_scheduler *sch, const qlm_lba_list *list)
{
    if (!sch || !sch->ccp || !list) return;
    const xt_u8 dev = sch->ccp->rvn_devID;
    rvn_log(dev, RVN_SCHDL, PL_ACT, "%s: lba list, nr lbas %u, nr segs %u\n", __func__, list->nr_lba, list->nr_seg);
    // The second bound keeps the walk inside lba_arr if nr_seg is larger than the array.
    for (xt_u32 s = 0; s < list->nr_seg && s < QLM_LBA_LIST_MAX; s++) {
        const qlm_lba_arr a = list->lba_arr[s];
        // Prints one line per block: a run starting at 0x100 with 3 blocks gives 100, 101 and 102.
        // An empty run prints nothing.
        for (xt_u32 i = 0; i < (xt_u32)a.nr_seg_lba; i++)
            rvn_log(dev, RVN_SCHDL, PL_ACT, "%s: %d-th segment: start lba %x, nr lba %u, %d-th lba %x\n", __func__, s,
                    (xt_u32)a.lba, (xt_u32)a.nr_seg_lba, i, (xt_u32)(a.lba + i));
    }
}

// The refusal codes lie at the top of the 16-bit range, so a caller looking for the lowest value
// ranks them last. Missing geometry is answered with 0xFFFE as well.
xt_u16 calc_fitness(flash_mgr_t *fmp, xt_u64 pba, xt_u32 length)
{
    if (!fmp || !fmp->ccp || !fmp->ccp->blk_ctrl) return 0xFFFE;
    const rvn_controller *ccp = fmp->ccp;
    const xt_u64 emask = ccp->blk_ctrl->geo.blk_entrity_mask;
    const xt_u32 N = (xt_u32)ccp->cf.num_sw_gr * ccp->cf.num_sw_ch;
    // N is the divisor in the row computation below and must not be 0.
    if (N == 0) return 0xFFFE;
    const xt_u32 e = (xt_u32)((pba >> ccp->cf.sw_off_ch) & emask);
    // Rows are N entities long, and the read is scored only up to the end of its row. For e = 21
    // and N = 16 the row ends at 32, so n is at most 11.
    const xt_u32 row_end = e - e % N + N;
    const xt_u32 n = length < row_end - e ? length : row_end - e;
    // An entity beyond the table counts as idle.
    auto busy = [fmp](xt_u32 ent) { return ent < FM_DIE_BUSY_ENTRIES ? (xt_u32)fmp->die_busy[ent] : 0u; };
    xt_u32 s = 0;
    // Each of the first four dies may have a busy count of 1, which costs 32; a higher count
    // refuses the placement at once.
    for (xt_u32 i = 0; i < n && i < 4; i++) {
        if (busy(e + i) > 1) return 0xFFFE;
        s += 32 * busy(e + i);
    }
    // Dies five to eight are free of charge at a count of 1 and cost 32 for each count above it.
    // Later dies are not looked at.
    for (xt_u32 i = 4; i < n && i < 8; i++)
        if (busy(e + i) > 1) s += 32 * (busy(e + i) - 1);
    // The allowed cost grows with the length. For n = 4 the limit is 64, so two busy dies pass and
    // three (96) do not; for n = 1 a single busy die (32 over 16) is already too much.
    if (s > 16 * n) return 0xFFFD;
    // The mask makes the distance circular: with a mask of 127, e = 3 and a last write at 125 give
    // 6.
    const xt_u32 d = (xt_u32)((e - fmp->last_write_ent) & emask);
    if (s > 64 && d > 8) return 0xFFFC;
    xt_u32 score = s + (N - n) + d;
    // A short read that stops before the row end costs 128 more. With N = 16, e = 21, d = 5 and
    // idle dies, length 4 scores 12 + 5 + 128 = 145, while length 16 is cut to 11 and scores 5 + 5
    // = 10.
    if (n <= 7 && e + n < row_end) score += 128;
    return (xt_u16)score;
}
