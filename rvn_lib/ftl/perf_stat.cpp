// Performance statistics and latency diagnostics; see perf_stat.h.
#include "perf_stat.h"

#include <cstdio>

#include "b2n_manager.h"
#include "block.h"
#include "diagnosis.h"
#include "drive_service.h"
#include "flashmanager.h"
#include "hw_settings.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

namespace {

// Ring layout of the host queues: R read queues from 16, then per host
// stream a block of W + 3 queues (data buffer-to-NAND, map, map
// buffer-to-NAND, W write queues).
struct host_ring {
    // b(s) is the first queue of stream s; its write queues start at b(s) + 3. With R = 8 and W =
    // 4, stream 0 starts at 24 and has write queues 27 to 30, and stream 1 starts at 31.
    xt_u32 R, W, streams;
    xt_u32 b(xt_u32 s) const { return QLM_HWQ_HOST_READ_BASE + R + s * (W + 3); }
};

// Reads through ftl_mq_ctx without a check, so callers test that pointer first.
host_ring ring_of(const rvn_controller *ccp)
{
    const qlm_ioq_config &c = ccp->ftl_mq_ctx->ioq_config;
    return {c.rdq_per_unit, c.wrq_per_stream, c.num_stream};
}

// Sums of one side (reads or writes) of an interval.
struct side {
    // issued, cmpl, ret and ndrv count the commands of the interval; pending, drv_sq and drv_cq
    // are levels at the moment the queue is read. All are added up over the queues of the side.
    xt_u64 issued = 0, cmpl = 0, ret = 0, ndrv = 0, pending = 0, drv_sq = 0, drv_cq = 0;
    // Indices 0 to 4 are the hot_rvn latencies and 5 to 8 the driver ones, in the order of the
    // pointer arrays in take_interval. log_side prints by these indices, so the order must match
    // in all three places.
    xt_u64 sum[9] = {}, max[9] = {};
};

// Adds one queue to s and starts the queue's next interval. It consumes the values: a second call
// directly afterwards finds almost nothing, so each queue may be taken once per report.
void take_interval(rvn_controller *ccp, xt_u32 qid, side *s)
{
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q) return;
    // The pointer arrays let one loop add up and clear all nine latencies; sums[i] and maxs[i]
    // must name the same latency.
    xt_u64 *sums[9] = {&q->hot_rvn_rec2cmpl_lat, &q->hot_rvn_rec2smt_lat, &q->hot_rvn_smt2rtn_lat,
                       &q->hot_rvn_rtn2cmpl_lat, &q->hot_rvn_cmpl2final_lat, &q->driver_rec2cmpl_lat,
                       &q->driver_rec2smt_lat, &q->driver_smt2rtn_lat, &q->driver_rtn2cmpl_lat};
    xt_u64 *maxs[9] = {&q->hot_rvn_rec2cmpl_lat_max, &q->hot_rvn_rec2smt_lat_max, &q->hot_rvn_smt2rtn_lat_max,
                       &q->hot_rvn_rtn2cmpl_lat_max, &q->hot_rvn_cmpl2final_lat_max, &q->driver_rec2cmpl_lat_max,
                       &q->driver_rec2smt_lat_max, &q->driver_smt2rtn_lat_max, &q->driver_rtn2cmpl_lat_max};
    // These three counters run on, so the interval is the difference from the value saved at the
    // last call. num_drv_cmd and the latencies are instead set back to 0.
    s->issued += q->cmd_issued - q->cmd_issued_prev;
    s->cmpl += q->cmd_cmpl - q->cmd_cmpl_prev;
    s->ret += q->cmd_returned - q->cmd_returned_prev;
    s->ndrv += q->num_drv_cmd;
    for (int i = 0; i < 9; i++) {
        s->sum[i] += *sums[i];
        // Maxima are not added: the side keeps the largest value over its queues.
        if (*maxs[i] > s->max[i]) s->max[i] = *maxs[i];
        *sums[i] = 0;
        *maxs[i] = 0;
    }
    // From here to drv_cq the values are current fill levels, which have no previous value to
    // subtract.
    s->pending += fm_count(&q->appq_pending_commands[1]);
    s->drv_sq += (xt_u32)driver_sq_outstanding_cmd(ccp, qid);
    s->drv_cq += (xt_u32)driver_cq_outstanding_cmd(ccp, qid);
    // The saved values become the starting point of the next interval, so they are updated after
    // the differences were taken.
    q->cmd_issued_prev = q->cmd_issued;
    q->cmd_cmpl_prev = q->cmd_cmpl;
    q->cmd_returned_prev = q->cmd_returned;
    q->num_drv_cmd = 0;
}

bool log_side(xt_u8 dev, const char *what, const side &s)
{
    // Each of the four counts is a divisor below. If one is 0 the side is not printed and the
    // caller learns it from the result; the interval has been consumed all the same.
    if (!s.issued || !s.cmpl || !s.ret || !s.ndrv) return false;
    // The format is built in two steps: snprintf puts in the side's name and turns each %% into %,
    // which leaves the %llu fields for rvn_log.
    char fmt[600];
    snprintf(fmt, sizeof fmt,
             "%s in ns avg(max): RVN total rec2cmpl_lat: %%llu(%%llu), rec2smt_lat: %%llu(%%llu), smt2rtn_lat: %%llu(%%llu), rtn2cmpl_lat: %%llu(%%llu), cmpl2final_lat: %%llu(%%llu); Driver total rec2cmpl_lat: %%llu(%%llu), rec2smt_lat: %%llu(%%llu), smt2irq_lat: %%llu(%%llu), irq2cmpl_lat: %%llu(%%llu)\n",
             what);
    using ull = unsigned long long;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Each latency sum is divided by the count of commands that belong to it: submit latencies by
    // issued, return latencies by ret, completion latencies by cmpl, and the four driver ones by
    // ndrv. Nine average and maximum pairs must follow the order of the text.
    rvn_log(dev, BLK_REQ, PL_ACT, fmt, (ull)(s.sum[0] / s.cmpl), (ull)s.max[0], (ull)(s.sum[1] / s.issued),
            (ull)s.max[1], (ull)(s.sum[2] / s.ret), (ull)s.max[2], (ull)(s.sum[3] / s.cmpl), (ull)s.max[3],
            (ull)(s.sum[4] / s.cmpl), (ull)s.max[4], (ull)(s.sum[5] / s.ndrv), (ull)s.max[5],
            (ull)(s.sum[6] / s.ndrv), (ull)s.max[6], (ull)(s.sum[7] / s.ndrv), (ull)s.max[7],
            (ull)(s.sum[8] / s.ndrv), (ull)s.max[8]);
#pragma GCC diagnostic pop
    return true;
}

// Prints the read retries since the last call beside the reads returned in the same interval.
// Nothing is divided; ret appears as the second number of every pair.
void read_retry_line(rvn_controller *ccp, xt_u64 ret)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp) return;
    // All 15 counters are differenced and saved, while the line prints the first 13.
    xt_u64 d[15];
    for (int k = 0; k < 15; k++) {
        // Loaded once into now, so that the difference and the saved value agree even if the
        // counter moves meanwhile. A second load could lose retries between two reports.
        const xt_u64 now = __atomic_load_n(&bcp->block_manager.read_retry_cnt[k], __ATOMIC_RELAXED);
        d[k] = now - bcp->read_retry_cnt_prev[k];
        bcp->read_retry_cnt_prev[k] = now;
    }
    using ull = unsigned long long;
    const ull r = ret;
    rvn_log(ccp->rvn_devID, BLK_REQ, PL_ACT,
            "Read_retry_count/total_read_cnt: Vt0 %llu/%llu,  Vt1 %llu/%llu, Vt2 %llu/%llu, Vt3 %llu/%llu, Vt4 %llu/%llu, Vt5 %llu/%llu, Vt6 %llu/%llu, Vt7 %llu/%llu, Vt8 %llu/%llu, Vt9 %llu/%llu, Vt10 %llu/%llu, Vt11 %llu/%llu, Vt12 %llu/%llu\n",
            (ull)d[0], r, (ull)d[1], r, (ull)d[2], r, (ull)d[3], r, (ull)d[4], r, (ull)d[5], r, (ull)d[6], r,
            (ull)d[7], r, (ull)d[8], r, (ull)d[9], r, (ull)d[10], r, (ull)d[11], r, (ull)d[12], r);
}

// A queue that does not exist counts as empty, so the long argument list in rvn_perf_stat needs no
// checks.
xt_u32 pending(rvn_controller *ccp, xt_u32 qid)
{
    const qlm_app_queue *q = fm_app_queue(ccp, qid);
    return q ? fm_count(&q->appq_pending_commands[1]) : 0;
}

} // namespace

void rvn_perf_stat(xt_u8 dev_ID)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_ID);
    if (!ccp || !ccp->ftl_mq_ctx) return;
    const host_ring r = ring_of(ccp);
    side rd, wr;
    // All host queues are taken before anything is logged. This fills the totals used by the later
    // lines and starts the new interval for both sides.
    for (xt_u32 q = 0; q < r.R; q++) take_interval(ccp, QLM_HWQ_HOST_READ_BASE + q, &rd);
    for (xt_u32 s = 0; s < r.streams; s++)
        for (xt_u32 k = 0; k < r.W; k++) take_interval(ccp, r.b(s) + 3 + k, &wr);
    // Both calls are made before their results are combined; with the calls inside the condition,
    // a short circuit could leave out one side's line.
    const bool rl = log_side(dev_ID, "Read", rd);
    const bool wl = log_side(dev_ID, "Write", wr);
    // When neither side has a complete interval, the queue lines are left out and the retry line
    // alone is printed, provided reads returned.
    if (!rl && !wl) {
        if (rd.ret) read_retry_line(ccp, rd.ret);
        return;
    }
    // The HOT_B2N, HOT_MAP and HOT_MAP_B2N columns show the first host stream only; the write
    // total covers all streams.
    const xt_u32 b0 = r.b(0);
    // The arguments follow the labels by position. pending takes a queue number, while
    // return_b2n_outstanding_cmd is given its own numbers from 0 to 7, so the two kinds must not
    // be exchanged.
    rvn_log(dev_ID, BLK_REQ, PL_ACT,
            "App_queue outstanding cmd: QID_MIX_WR(%xh), QID_MIX_RD(%xh), QID_CHEPT (%xh), QID_CHEPT_B2N (%xh), QID_SYS_RD (%xh), QID_SYS_B2N (%xh), QID_SYS_WR (%xh), QID_GC_DATA_B2N (%xh), QID_GC_MAP_B2N (%xh), QID_GC_MAP (%xh), QID_WL_DATA_B2N (%xh), QID_WL_MAP_B2N (%xh), QID_WL_MAP (%xh), HOT_B2N (%xh), HOT_MAP (%xh), HOT_MAP_B2N (%xh), TOTAL_HOT_WRITE (%xh), TOTAL_HOT_READ (%xh)\n",
            pending(ccp, 1), pending(ccp, 2), pending(ccp, 5), return_b2n_outstanding_cmd(ccp, 7), pending(ccp, 7),
            return_b2n_outstanding_cmd(ccp, 6), pending(ccp, 9), return_b2n_outstanding_cmd(ccp, 1),
            return_b2n_outstanding_cmd(ccp, 4), pending(ccp, 12), return_b2n_outstanding_cmd(ccp, 2),
            return_b2n_outstanding_cmd(ccp, 5), pending(ccp, 15), return_b2n_outstanding_cmd(ccp, 0),
            pending(ccp, b0 + 1), return_b2n_outstanding_cmd(ccp, 3), (xt_u32)wr.pending, (xt_u32)rd.pending);
    // The queues in the order of the labels below; the last three are the data buffer-to-NAND, map
    // and map buffer-to-NAND queues of stream 0.
    const xt_u32 qs[16] = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, b0, b0 + 1, b0 + 2};
    xt_u32 v[36];
    for (int i = 0; i < 16; i++) {
        // Queue i fills v[2i] with its submission side and v[2i + 1] with its completion side, so
        // v[0] to v[31] hold 16 pairs and the last four entries the two totals.
        v[2 * i] = (xt_u32)driver_sq_outstanding_cmd(ccp, qs[i]);
        v[2 * i + 1] = (xt_u32)driver_cq_outstanding_cmd(ccp, qs[i]);
    }
    // The totals were gathered by take_interval a little earlier, so they need not match the
    // per-queue values exactly while commands are running.
    v[32] = (xt_u32)wr.drv_sq;
    v[33] = (xt_u32)wr.drv_cq;
    v[34] = (xt_u32)rd.drv_sq;
    v[35] = (xt_u32)rd.drv_cq;
    rvn_log(dev_ID, BLK_REQ, PL_ACT,
            "HW NVME-queue outstanding cmd(sq--cq): QID_MIX_WR(%xh--%xh), QID_MIX_RD(%xh--%xh), QID_CHEPT (%xh--%xh), QID_CHEPT_B2N (%xh--%xh), QID_SYS_RD (%xh--%xh), QID_SYS_B2N (%xh--%xh), QID_SYS_WR (%xh--%xh), QID_GC_DATA_B2N (%xh--%xh), QID_GC_MAP_B2N (%xh--%xh), QID_GC_MAP (%xh--%xh), QID_WL_DATA_B2N (%xh--%xh), QID_WL_MAP_B2N (%xh--%xh), QID_WL_MAP (%xh--%xh), HOT_B2N (%xh--%xh), HOT_MAP (%xh--%xh), HOT_MAP_B2N (%xh--%xh), TOTAL_HOT_WRITE (%xh--%xh), TOTAL_HOT_READ (%xh--%xh)\n",
            v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16],
            v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24], v[25], v[26], v[27], v[28], v[29], v[30], v[31],
            v[32], v[33], v[34], v[35]);
    if (rd.ret) read_retry_line(ccp, rd.ret);
    rvn_log(dev_ID, BLK_REQ, PL_ACT, "**************************\n");
}

// ---------------------------------------------------------------------------
// Card counters
// ---------------------------------------------------------------------------

#define REG_WRBUF_SEL 0x101080u
#define REG_WRBUF_VAL 0x101084u
#define REG_CMD_CNT_SEL 0x1000078u
#define REG_CMD_CNT_SEND 0x1000080u
#define REG_CMD_CNT_DONE 0x1000084u
#define REG_CREDIT_SEL 0x8300u
#define REG_CREDIT_VAL 0x8304u
#define REG_CHAN_SEL 0x101810u
#define REG_CHAN_VAL 0x101814u

void rvn_perf_debug(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return;
    const handle h = ccp->dev_handle;
    // The card's counters are reached through a selector and a value register: the selector is
    // written first, and the value read after it belongs to that selection. Two callers at once on
    // one drive would disturb each other's selection.
    qlm_reg_write(h, REG_WRBUF_SEL, 0x801);
    rvn_log(dev, RVN_INIT, PL_ACT, "wr_buf usage: %x\n", qlm_reg_read(h, REG_WRBUF_VAL));
    static const struct {
        xt_u32 c;
        const char *fmt;
    } counters[] = {
        {0, "hot wr_s0 command counter, send %d, complete %d, ost %d\n"},
        {10, "hot b2n_s0 command counter, send %d, complete %d, ost %d\n"},
        {1, "Cold wr_s1 command counter, send %d, complete %d, ost %d\n"},
        {11, "Cold b2n_s1 command counter, send %d, complete %d, ost %d\n"},
        {3, "HOT_MAPLOG wr_s3 command counter, send %d, complete %d, ost %d\n"},
        {13, "HOT_MAPLOG b2n_s3 command counter, send %d, complete %d, ost %d\n"},
        {4, "GC_MAPLOG wr_s4 command counter, send %d, complete %d, ost %d\n"},
        {14, "GC_MAPLOG b2n_s4 command counter, send %d, complete %d, ost %d\n"},
        {6, "SYS_wr_s5 command counter, send %d, complete %d, ost %d\n"},
        {16, "SYS_b2n_s5 command counter, send %d, complete %d, ost %d\n"},
        {21, "Read4KB command counter, send %d, complete %d, ost %d\n"},
        {40, "Schem-0 Read4KB command counter, send %d, complete %d, ost %d\n"},
        {41, "Schem-1 Read4KB command counter, send %d, complete %d, ost %d\n"},
        {42, "Schem-2 Read4KB command counter, send %d, complete %d, ost %d\n"},
        {43, "Schem-3 Read4KB command counter, send %d, complete %d, ost %d\n"},
        {23, "Erase command counter, send %d, complete %d, ost %d\n"},
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (const auto &k : counters) {
        // One selection serves both reads, send and done.
        qlm_reg_write(h, REG_CMD_CNT_SEL, k.c);
        const xt_u32 send = qlm_reg_read(h, REG_CMD_CNT_SEND);
        const xt_u32 done = qlm_reg_read(h, REG_CMD_CNT_DONE);
        // The two registers are read one after the other, so done may already be ahead of send.
        // The difference is then printed as 0 and not as a wrapped number: 100 and 97 give 3, 100
        // and 101 give 0.
        rvn_log(dev, RVN_INIT, PL_ACT, k.fmt, send, done, done < send ? send - done : 0);
    }
#pragma GCC diagnostic pop
    qlm_reg_write(h, REG_CREDIT_SEL, 9);
    const xt_u32 v = qlm_reg_read(h, REG_CREDIT_VAL);
    // Hot credit is in bits 0 and 1, cold credit in bits 8 and 9: 0x203 gives 3 and 2.
    rvn_log(dev, RVN_INIT, PL_ACT, "VAL: %xh, hot stream credit %d, cold stream credit %d\n", v, v & 3, (v >> 8) & 3);
    xt_u32 cmds = 0, active = 0;
    // Sixteen selections, 194 to 1154 in steps of 64, one per channel.
    for (xt_u32 off = 194; off <= 1154; off += 64) {
        qlm_reg_write(h, REG_CHAN_SEL, off);
        const xt_u32 r = qlm_reg_read(h, REG_CHAN_VAL);
        // Each set bit counts as one: the low byte holds the commands, the next byte the active
        // ones. A value of 0x307 adds 3 commands and 2 active.
        cmds += (xt_u32)__builtin_popcount(r & 0xFF);
        active += (xt_u32)__builtin_popcount((r >> 8) & 0xFF);
    }
    rvn_log(dev, RVN_INIT, PL_LOG, "Total commands on all channels %d\n", cmds);
    rvn_log(dev, RVN_INIT, PL_LOG, "Total active commands on all channel %d\n", active);
    // The queue numbers depend on the ring layout in ftl_mq_ctx; without it the register values
    // above and the die view below are still printed.
    if (ccp->ftl_mq_ctx) {
        const host_ring r = ring_of(ccp);
        xt_u32 sq = 0, cq = 0, rsq = 0, rcq = 0, otd = 0;
        for (xt_u32 q = 0; q < r.R; q++) {
            // rsq and rcq are overwritten for each queue, so they are added up in sq and cq.
            nvme_ost_cmds(dev, QLM_HWQ_HOST_READ_BASE + q, &rsq, &rcq);
            sq += rsq;
            cq += rcq;
        }
        rvn_log(dev, RVN_INIT, PL_ACT, "Hot read sq total outstanding commands %d\n", sq);
        rvn_log(dev, RVN_INIT, PL_ACT, "Hot read cq total outstanding commands %d\n", cq);
        // The same two sums are used again for the writes and have to restart at 0.
        sq = cq = 0;
        const xt_u32 b0 = r.b(0);
        // Covers the write queues of stream 0. With no stream configured, b0 would point past the
        // ring, so the loop is skipped.
        for (xt_u32 k = 0; r.streams && k < r.W; k++) {
            nvme_ost_cmds(dev, b0 + 3 + k, &rsq, &rcq);
            sq += rsq;
            cq += rcq;
            const qlm_app_queue *q = fm_app_queue(ccp, b0 + 3 + k);
            // The software's own count of outstanding commands, printed beside the submission
            // queue total for comparison.
            if (q) otd += (xt_u32)qlm_atomic_read(&q->acmd_otd);
        }
        rvn_log(dev, RVN_INIT, PL_ACT, "Hot wrte sq total outstanding commands %u, total osd num %u\n", sq, otd);
        rvn_log(dev, RVN_INIT, PL_ACT, "Hot wrte cq total outstanding commands %d\n", cq);
        static const char *const sq_fmt[3] = {
            "Hot Data b2n qid %u sq total outstanding commands %u tot osd num %u\n",
            "Hot meta qid %u sq total outstanding commands %u tot osd num %u\n",
            "Hot meta b2n qid %u sq total outstanding commands %u tot osd cmd %u\n"};
        static const char *const cq_fmt[3] = {"Hot Data b2n qid %u cq total outstanding commands %u\n",
                                              "Hot meta qid %u cq total outstanding commands %u\n",
                                              "Hot meta b2n qid %u cq total outstanding commands %u\n"};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // i is both the queue's offset from b0 and the index of its text, so the text arrays must
        // keep the ring's order: data buffer-to-NAND, map, map buffer-to-NAND.
        for (xt_u32 i = 0; r.streams && i < 3; i++) {
            nvme_ost_cmds(dev, b0 + i, &rsq, &rcq);
            const qlm_app_queue *q = fm_app_queue(ccp, b0 + i);
            rvn_log(dev, RVN_INIT, PL_ACT, sq_fmt[i], b0 + i, rsq, q ? (xt_u32)qlm_atomic_read(&q->acmd_otd) : 0);
            rvn_log(dev, RVN_INIT, PL_ACT, cq_fmt[i], b0 + i, rcq);
        }
#pragma GCC diagnostic pop
        // Queues 1 and 2 are fixed numbers outside the host ring, so they need no layout;
        // rvn_perf_stat labels them QID_MIX_WR and QID_MIX_RD.
        nvme_ost_cmds(dev, 1, &rsq, &rcq);
        rvn_log(dev, RVN_INIT, PL_LOG, "Cold write sq total outstanding commands %d\n", rsq);
        rvn_log(dev, RVN_INIT, PL_LOG, "Cold write cq total outstanding commands %d\n", rcq);
        nvme_ost_cmds(dev, 2, &rsq, &rcq);
        rvn_log(dev, RVN_INIT, PL_LOG, "Cold read sq total outstanding commands %d\n", rsq);
        rvn_log(dev, RVN_INIT, PL_LOG, "Cold read cq total outstanding commands %d\n", rcq);
    }
    rvn_log(dev, RVN_INIT, PL_LOG, "Software die busy view (maximum 256 dies):\n");
    if (!ccp->die_busy) return;
    const unsigned ncpu = qlm_nr_cpu_ids();
    // 16 rows of 16 dies. die_busy is read for all 256 entries, whatever the number of dies on the
    // drive.
    for (xt_u32 row = 0; row < 16; row++) {
        // Ten characters per die and the terminator. A count up to 9999 takes eight, four digits
        // and four spaces, so a usual row needs 128 of the 161 bytes.
        char line[16 * 10 + 1];
        int n = 0;
        for (xt_u32 d = row * 16; d < row * 16 + 16; d++) {
            xt_u32 busy = 0;
            // Each CPU keeps its own array of counts, so the value of a die is the sum over all
            // CPU numbers.
            for (unsigned c = 0; c < ncpu; c++)
                busy += static_cast<const xt_u32 *>(linux_per_cpu_ptr_to_die_busy(ccp->die_busy, (int)c))[d];
            // n is the write position: each call appends behind the last one and gets the space
            // that is left.
            n += snprintf(line + n, sizeof line - (size_t)n, "%4d    ", busy);
        }
        rvn_log(dev, RVN_INIT, PL_LOG, "%s\n", line);
    }
}

// ---------------------------------------------------------------------------
// Buffer-to-NAND timing
// ---------------------------------------------------------------------------

// Printed for diagnosis by the thread that saw the writes time out (or the
// assert), without stopping the buffer-to-NAND thread that stamps these: a
// stamp may print stale (suppressed for ThreadSanitizer in scripts/tsan.supp).
void rvn_dump_b2n_time_stat(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->b2n_mgr) return;
    const b2n_manager_s *m = ccp->b2n_mgr;
    // Taken once, so that the ages printed for all streams refer to the same moment.
    const xt_u64 now = qlm_gettimeus();
    using ull = unsigned long long;
    rvn_log(dev, RVN_B2N, PL_ACT, "-----------------------b2n_time_stat----------------------\n");
    rvn_log(dev, RVN_B2N, PL_ACT, "Current time is %llu \n", (ull)now);
    for (xt_u32 s = 0; s < B2N_NUM_STREAMS; s++) {
        // Only the data streams keep a map-log rebuild block.
        const xt_u32 rebuild = s < B2N_MLOG_REBUILD_STREAMS ? m->mlog_rebuild_blk[s] : 0xFFFFFFFFu;
        // Most fields are ages in microseconds, now minus the stamp; last entry time, entry_case2
        // and exit time are the stamps themselves. exit_gap is exit minus entry, the length of the
        // last completed pass. While a pass is under way the exit stamp is older than the entry
        // stamp, and exit_gap shows a huge number.
        rvn_log(dev, RVN_B2N, PL_ACT,
                "stream %d: last entry time %llu entry_point_time %llu, entry_case0_time %llu, entry_case1_time %llu, b2n_submit_time %llu, entry_case2_time %llu, entry_case3_time %llu, b2n_exit_time %llu, exit_gap %llu, entry_case2 %llu, exit time %llu status %d cal_ready %d, mlog_rebuild_blk %d, step %d, b2n_mgr->pre_w_cnt %d\n",
                s, (ull)m->entry_point_time[s], (ull)(now - m->entry_point_time[s]), (ull)(now - m->entry_case0_time[s]),
                (ull)(now - m->entry_case1_time[s]), (ull)(now - m->b2n_submit_time[s]),
                (ull)(now - m->entry_case2_time[s]), (ull)(now - m->entry_case3_time[s]),
                (ull)(now - m->b2n_exit_time[s]), (ull)(m->b2n_exit_time[s] - m->entry_point_time[s]),
                (ull)m->entry_case2_time[s], (ull)m->b2n_exit_time[s],
                __atomic_load_n(&m->act_b2n_list[s].status, __ATOMIC_RELAXED),
                qlm_atomic_read(&m->pf_malog_cal_ready[s]), (int)rebuild, m->b2n_step[s], m->pre_w_cnt);
    }
    rvn_log(dev, RVN_B2N, PL_ACT, "--------------------b2n_time_stat_end---------------------\n");
}

// ---------------------------------------------------------------------------
// Write-latency histograms
// ---------------------------------------------------------------------------

void cmd_latency_hist(diag_manager *diag, xt_u32 stream, xt_u64 lat_time_us)
{
    if (!diag) return;
    // Checked before the stream is used as an index into the lock and the tables; the sample is
    // logged and dropped.
    if (stream >= LAT_HIST_STREAMS) {
        rvn_log(diag->ccp ? diag->ccp->rvn_devID : RVN_NO_DRIVE, RVN_DIAG, PL_LOG, "Invalid write stream %d\n", stream);
        return;
    }
    // Integer division picks the bin: with bins of 128 us, 300 us falls into bin 2. The last bin
    // also takes everything beyond the range, so no sample is lost and the index stays in bounds.
    xt_u64 bin = lat_time_us / LAT_HIST_BIN_US;
    if (bin > LAT_HIST_BINS - 1) bin = LAT_HIST_BINS - 1;
    unsigned long flags;
    // One lock per stream keeps its count, sum, maximum and bins in step, and streams do not wait
    // for each other. Interrupts are off while it is held, so an interrupt handler on this CPU
    // cannot deadlock on the same lock.
    linux_spin_lock_irqsave(&diag->lat_hist_lock[stream], &flags);
    // lat_cmd[stream][0] is the number of samples and [1] their sum in microseconds;
    // print_cmd_hist divides the two for the average.
    diag->lat_cmd[stream][0]++;
    diag->lat_cmd[stream][1] += lat_time_us;
    if (lat_time_us > diag->lat_max[stream]) diag->lat_max[stream] = lat_time_us;
    diag->lat_hist[stream][bin]++;
    linux_spin_unlock_irqrestore(&diag->lat_hist_lock[stream], flags);
}

void print_cmd_hist(diag_manager *diag, xt_u32 stream)
{
    if (!diag) return;
    const xt_u32 dev = diag->ccp ? diag->ccp->rvn_devID : RVN_NO_DRIVE;
    if (stream >= LAT_HIST_STREAMS) {
        rvn_log(dev, RVN_DIAG, PL_LOG, "Invalid write stream %d\n", stream);
        return;
    }
    // Read once, so that the zero check, the average and all ratios use the same count.
    const xt_u64 cnt = diag->lat_cmd[stream][0];
    if (!cnt) {
        rvn_log(dev, RVN_DIAG, PL_LOG, "No valid write cmd stream %d\n", stream);
        return;
    }
    const xt_u64 *h = diag->lat_hist[stream];
    // The tail count is the last bin, which holds the latencies at or above the printed limit.
    rvn_log(dev, RVN_DIAG, PL_LOG,
            "Histogram latency (us): Stream %d write cmd %lld avg lat %d max latency %d,tail cnt %lld (> %d us), bin sz 128us\n",
            stream, (long long)cnt, (int)(diag->lat_cmd[stream][1] / cnt), (int)diag->lat_max[stream],
            (long long)h[LAT_HIST_BINS - 1], (LAT_HIST_BINS - 1) * LAT_HIST_BIN_US);
    // Ten lines of ten bins; the number in brackets is the index of the line's first bin.
    for (int r = 0; r < 10; r++) {
        const xt_u64 *b = h + r * 10;
        rvn_log(dev, RVN_DIAG, PL_LOG, "cnt [%d]: %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld\n", r * 10,
                (long long)b[0], (long long)b[1], (long long)b[2], (long long)b[3], (long long)b[4], (long long)b[5],
                (long long)b[6], (long long)b[7], (long long)b[8], (long long)b[9]);
    }
    for (int r = 0; r < 10; r++) {
        long long v[10];
        // The share of a bin in ten-thousandths: 25 of 1000 commands print as 250, or 2.5 percent.
        // Multiplying before dividing keeps small shares from being rounded to 0 at once.
        for (int i = 0; i < 10; i++) v[i] = (long long)(h[r * 10 + i] * 10000 / cnt);
        rvn_log(dev, RVN_DIAG, PL_LOG, "ratio * %d [%d]: %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld, %lld\n",
                10000, r * 10, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    }
}

void rvn_dump_w_lat_hist(xt_u8 dev, xt_u32 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // diag_mgr may be null here; print_cmd_hist returns at once in that case.
    if (ccp) print_cmd_hist(ccp->diag_mgr, stream);
}

// ---------------------------------------------------------------------------
// Log-print test
// ---------------------------------------------------------------------------

xt_u8 rvn_vu_inject_log_print(xt_u8 dev, xt_u32 enable_flag, xt_u32 gap_us)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // The result is 0 here as well, so a caller cannot learn from it whether the test was set up.
    if (!ccp || !ccp->diag_mgr) return 0;
    diag_manager *d = ccp->diag_mgr;
    // The buffer-to-NAND thread's last print time is its own: it is older
    // than any gap anyway, so the first line of a new test comes at once.
    __atomic_store_n(&d->vu_ptime_tus, (xt_u64)gap_us, __ATOMIC_RELAXED);
    // The gap is stored before the flag, and the release order keeps it so for a thread that reads
    // the flag with acquire. The wake-up comes last: a thread woken before the flag is set could
    // go back to its wait without seeing it.
    __atomic_store_n(&d->vu_print, (xt_u8)enable_flag, __ATOMIC_RELEASE);
    // The buffer-to-NAND thread runs the test in place of its idle wait.
    if (enable_flag) b2n_wake(ccp->b2n_mgr);
    if (enable_flag)
        rvn_log(dev, RVN_DIAG, PL_ACT, "VU log print injection enable: gap %d us\n", gap_us);
    else
        rvn_log(dev, RVN_DIAG, PL_ACT, "VU log print injection disable\n");
    return 0;
}

namespace {
// Loaded anew at each use, so a gap changed during a running test applies from the next comparison
// on.
xt_u64 vu_gap(const diag_manager *d) { return __atomic_load_n(&d->vu_ptime_tus, __ATOMIC_RELAXED); }

// t0 is the entry time of the calling vu_log_print and i the number of sleeps before this line, 0
// when it did not sleep.
void vu_print_line(diag_manager *d, xt_u64 t, xt_u64 t0, xt_u32 i)
{
    rvn_log(d->ccp->rvn_devID, RVN_B2N, PL_ACT,
            "VU inject log print test: dummy log with print gap %d, expect %d(us), i %d, pre_t %lld, cur_t %lld, entry time %lld\n",
            (int)(t - d->vu_ptime_pre), (int)vu_gap(d), i, (long long)d->vu_ptime_pre, (long long)t,
            (long long)t0);
    // Updated after the line, which still needs the old value for the measured gap. The next line
    // is due one gap after this one.
    d->vu_ptime_pre = t;
}
} // namespace

void vu_log_print(diag_manager *d, xt_u64 sleep_gap_us)
{
    if (!d || !d->ccp) return;
    const xt_u64 t0 = qlm_gettimeus();
    const b2n_manager_s *b2n = d->ccp->b2n_mgr;
    // With padding requested or no sleep time given, the thread must not be held here: it prints
    // at most one line and returns.
    if ((b2n && __atomic_load_n(&b2n->padding_flag, __ATOMIC_RELAXED)) || sleep_gap_us == 0) {
        // Strictly greater: with the last print at 1000 and a gap of 100, the line comes at 1101
        // at the earliest.
        if (t0 > d->vu_ptime_pre + vu_gap(d)) vu_print_line(d, t0, t0, 0);
        return;
    }
    // Stands in for a wait of about sleep_gap_us, cut into short sleeps so that a line can be
    // printed as soon as it is due. It ends after sleep_gap_us rounds or once more time than that
    // has passed, whichever comes first; as a sleep usually takes longer than 1 us, the clock
    // normally decides.
    for (xt_u32 i = 0; i < sleep_gap_us; i++) {
        qlm_usleep(1);
        const xt_u64 t = qlm_gettimeus();
        if (t > d->vu_ptime_pre + vu_gap(d)) vu_print_line(d, t, t0, i + 1);
        if (t > t0 + sleep_gap_us) return;
    }
}
