// Performance provisioning; see perf_provision.h.
#include "perf_provision.h"

#include "block.h"
#include "flashmanager.h"
#include "log.h"
#include "osal.h"
#include "rvn_controller.h"

void rvn_perf_profiling_start(xt_u8 dev_id, xt_u8 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (ccp) ccp->perf_profiling = val;
}

void rvn_enable_perf_provision(xt_u8 dev_id, xt_u8 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (ccp) __atomic_store_n(&ccp->performance_provision, val, __ATOMIC_RELAXED);   // read whole by the reads
}

namespace {
// Every 32nd die holds parity.
bool parity_die(xt_u32 e) { return (e & 31) == 31; }
} // namespace

xt_u64 rvn_perf_provision(xt_u8 dev_id, xt_u32 return_type)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // A missing part gives 0, which a caller cannot tell from a measured value of 0.
    if (!ccp || !ccp->blk_ctrl || !ccp->die_provision || !ccp->ftl_mq_ctx) return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u32 D = ccp->sw_cfg.num_blk_entrity;
    // The number of data dies, the divisor for everything below: 128 dies leave 124. The zero
    // check guards those divisions.
    const xt_u32 H = D - D / 32;
    if (!H) return 0;

    // Dies with a read outstanding now.
    const xt_u32 readers = ccp->ftl_mq_ctx->ioq_config.rdq_per_unit;
    for (xt_u32 r = 0; r < readers; r++) {
        const qlm_app_queue *q = fm_app_queue(ccp, QLM_HWQ_HOST_READ_BASE + r);
        if (!q) continue;
        for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++) {
            const app_cmd_ctrl *c = &q->appq_new[i].app_ctrl;
            // A slot counts as an outstanding read while its status is 1 to 4.
            if (c->cmd_status < 1 || c->cmd_status > 4) continue;
            // The die number is cut out of the read's address. The bound check below protects
            // die_provision, as the mask may admit numbers from D up.
            const xt_u64 e = (c->read.sw_pba >> ccp->cf.sw_off_ch) & ccp->sw_cfg.blk_phy_entrity_mask;
            // Set to 1, not incremented: several reads on one die count as one used die.
            if (e < D) ccp->die_provision[e] = 1;
        }
    }
    xt_u64 used = 0;
    for (xt_u32 e = 0; e < D; e++) {
        used += ccp->die_provision[e];
        rvn_log(dev_id, BLK_REQ, PL_LOG, "%s, die %d, die_provision %d\n", __func__, e, (int)ccp->die_provision[e]);
        // Cleared for the next query, which marks the dies afresh.
        ccp->die_provision[e] = 0;
    }
    const xt_u64 util = used * 100 / H;
    rvn_log(dev_id, BLK_REQ, PL_ACT, "Provisioning: Read Die_used %d, Read_Die_utilization Percentage %d\n", (int)used,
            (int)util);

    // Reads per data die since the last query.
    xt_u64 total = 0;
    for (xt_u32 e = 0; e < D; e++) {
        ccp->read_die_dist_accum[e] = 0;
        // Parity dies are left out of the sum, the average and the variance, in line with H.
        if (parity_die(e)) continue;
        // Counting starts at block 2. Without a counter array the loop does not run and the die's
        // total is 0.
        for (xt_u32 s = 2; bcp->block_manager.fblock_rdcnt && s < ccp->cf.num_blk; s++) {
            const xt_u32 n = (xt_u32)__atomic_load_n(&bcp->block_manager.fblock_rdcnt[s][e], __ATOMIC_RELAXED);
            if (!n) continue;
            rvn_log(dev_id, BLK_REQ, PL_LOG, "%s; blk %d, ent %d cnt %d\n", __func__, s, e, n);
            ccp->read_die_dist_accum[e] += n;
        }
        // The block counters keep running, so the reads of this interval are the difference from
        // the last query's total: 500 now and 420 before give 80.
        ccp->read_die_dist[e] = ccp->read_die_dist_accum[e] - ccp->read_die_dist_prev[e];
        rvn_log(dev_id, BLK_REQ, PL_LOG, "entity %d, read_cnt %d accum %d, prev %d\n", e, (int)ccp->read_die_dist[e],
                (int)ccp->read_die_dist_accum[e], (int)ccp->read_die_dist_prev[e]);
        ccp->read_die_dist_prev[e] = ccp->read_die_dist_accum[e];
        total += ccp->read_die_dist[e];
    }
    // With fewer reads than data dies the average would be 0 and the division by it below would
    // fail. The previous totals have already moved on, so these few reads are not carried into the
    // next query.
    if (total < H) {
        rvn_log(dev_id, BLK_REQ, PL_ACT, "Accumulative Die Utilization: randomize_index %lu\n", 0ul);
        return return_type == 2 ? util : 0;
    }
    const xt_u64 avg = total / H;
    xt_u64 var = 0;
    for (xt_u32 e = 0; e < D; e++) {
        if (parity_die(e)) continue;
        // Signed, because a die may lie below the average.
        const xt_64 d = (xt_64)ccp->read_die_dist[e] - (xt_64)avg;
        var += (xt_u64)(d * d);
    }
    const xt_u64 sigma = linux_int_sqrt((unsigned long)(var / H));
    // The index is 100 minus the deviation as a percentage of the average: sigma 10 at average 50
    // gives 80, and an even spread gives 100. A deviation above the average gives 0, as the
    // unsigned subtraction would wrap.
    const xt_u64 index = sigma * 100 / avg > 100 ? 0 : 100 - sigma * 100 / avg;
    rvn_log(dev_id, BLK_REQ, PL_ACT,
            "Accumulative Die Utilization: sigma %lu, variance %lu, average %lu, randomize_index %lu\n",
            (unsigned long)sigma, (unsigned long)var, (unsigned long)avg, (unsigned long)index);
    // Type 0 returns nothing useful but has still started a new interval and written the log
    // lines.
    if (return_type == 0) return 0;
    return return_type == 2 ? util : index;
}
