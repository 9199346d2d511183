// Completion polling where the device layer waits for its own commands, and
// the queue-status queries: idle test, pending host-data writes, checkpoint
// queue room.
#include "block.h"
#include "flashmanager.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "scheduler.h"

// Messages of the idle test repeat at most once per this many ms.
#define FM_IDLE_PRINT_GAP_MS 10000U

static bool fm_queue_busy(qlm_app_queue *q)
{
    if (!q)
        return false;
    unsigned long flags;
    linux_spin_lock_irqsave(&q->q_lock, &flags);
    bool busy = fm_free_list(q)->cnt < q->appq_ll.l_size;
    linux_spin_unlock_irqrestore(&q->q_lock, flags);
    return busy;
}

int cmpl_cmds_poll_new(xt_u8 dev_id, xt_u16 qid, qlm_cq_process_ctrl_t *ctrl)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->ftl_mq_ctx)
        return 0;
    qlm_app_queue *q2 = fm_app_queue(ccp, QLM_HWQ_INTERNAL_READ);
    bool erase_pending = qid == QLM_HWQ_ERASE && ccp->blk_ctrl && qlm_atomic_read(&ccp->blk_ctrl->erase_pending_count);
    bool reads_out = q2 && qlm_atomic_read(&q2->acmd_otd);
    if (!erase_pending && !reads_out)
        return 0;

    qlm_ftl_mq_ctx *mq = ccp->ftl_mq_ctx;
    void *driver_qp = qid < mq->ioq_config.tot_ioq && mq->drvg_ctx ? mq->drvg_ctx[qid].driver_qp : nullptr;
    if (!driver_qp || !q2) {
        rvn_log(ccp->rvn_devID, BLK_SCHD, PL_WNT, "QUEUE pointer is corrupted: driver nvmeq %p, qlm_appq %p!\n",
                driver_qp, (void *)q2);
        return 0;
    }
    if (ccp->param.fm == 1 || qlm_atomic_read(&ccp->surprising_remove))
        return 0;
    return qlmv_process_cq(driver_qp, 1, ctrl ? ctrl->val : QLM_CQ_PROCESS_DEVICE_LAYER);
}

static void fm_poll_own(flash_mgr_t *fmp, xt_u16 qid)
{
    qlm_cq_process_ctrl_t ctrl;
    ctrl.val = QLM_CQ_PROCESS_DEVICE_LAYER;
    (void)cmpl_cmds_poll_new(fmp->ccp->rvn_devID, qid, &ctrl);
}

xt_u8 direct_write_finished(flash_mgr_t *fmp)
{
    fm_poll_own(fmp, QLM_HWQ_S7_WRITE);
    return pf_direct_write_outstanding(fmp->ccp) == 0;
}

xt_u8 direct_read_finished_new(flash_mgr_t *fmp)
{
    fm_poll_own(fmp, QLM_HWQ_INTERNAL_READ);
    qlm_app_queue *q2 = fm_app_queue(fmp->ccp, QLM_HWQ_INTERNAL_READ);
    return !q2 || qlm_atomic_read(&q2->acmd_otd) == 0;
}

xt_u8 is_chkpt_q_full(flash_mgr_t *fmp)
{
    qlm_app_queue *q5 = fm_app_queue(fmp->ccp, QLM_HWQ_S7_WRITE);
    if (!q5)
        return 1;
    // One checkpoint takes 6 page writes of blk0_page_data_unit data units
    // plus their program, all on this queue.
    xt_u32 need = 6 * static_cast<xt_u32>(fmp->ccp->cf.blk0_page_data_unit) + 6;
    xt_u32 otd = static_cast<xt_u16>(qlm_atomic_read(&q5->acmd_otd));
    return otd + need > QLM_APPQ_CREDIT;
}

// ---------------------------------------------------------------------------
// Idle test
// ---------------------------------------------------------------------------

enum { FM_IDLE_MSG_A = 0, FM_IDLE_MSG_B, FM_IDLE_MSG_C, FM_IDLE_MSG_D };

// The fixed queues whose commands keep the drive busy: the write queues of
// streams 1, 2, 4-7, the read queues 2 and 7, the erase queue and the stream-7
// buffer-to-NAND queue.
static const xt_u8 fm_fixed_busy_queues[] = {1, 2, 3, 4, 5, 6, 7, 9, 12, 15};

static bool fm_gap_passed(flash_mgr_t *fmp, xt_u32 kind, xt_u32 now_ms)
{
    if (now_ms - fmp->idle_print_ms[kind] < FM_IDLE_PRINT_GAP_MS)
        return false;
    fmp->idle_print_ms[kind] = now_ms;
    return true;
}

xt_u8 all_nvme_queue_is_empty(flash_mgr_t *fmp)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_scheduler *sch = ccp->scheduler;
    if (!sch || !ccp->ftl_mq_ctx)
        return 1;
    const qlm_ioq_config *cfg = &ccp->ftl_mq_ctx->ioq_config;
    xt_u32 state = sched_system_state(sch);
    xt_u32 now_ms = static_cast<xt_u32>(qlm_gettimeus() / 1000);
    // Called from the scheduler and from management threads: the clock is
    // read whole and the print mark taken by one of them only.
    xt_u32 second = __atomic_load_n(&sch->time_1ms, __ATOMIC_RELAXED) >> 10;
    bool new_second = __atomic_load_n(&sch->print_flag_1sec, __ATOMIC_RELAXED) != second &&
                      __atomic_exchange_n(&sch->print_flag_1sec, second, __ATOMIC_RELAXED) != second;
    // Outside the running state, kinds a, b and d print on the first call of
    // a new second and then at most once per gap.
    auto may_print = [&](xt_u32 kind) { return state != STS_RUN && new_second && fm_gap_passed(fmp, kind, now_ms); };

    if (state != STS_SHUTDOWN_SEAL_PRE_STREAM) {
        for (xt_u8 qid : fm_fixed_busy_queues) {
            if (fm_queue_busy(fm_app_queue(ccp, qid))) {
                if (may_print(FM_IDLE_MSG_A))
                    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s: queue id %xh has outstanding commands\n",
                            __func__, qid);
                return 0;
            }
        }
    }

    bool empty = true;
    xt_u32 r = cfg->rdq_per_unit;
    for (xt_u32 qid = QLM_HWQ_HOST_READ_BASE; qid < QLM_HWQ_HOST_READ_BASE + r; qid++) {
        if (fm_queue_busy(fm_app_queue(ccp, qid))) {
            empty = false;
            if (may_print(FM_IDLE_MSG_B))
                rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s: read queue id %xh has outstanding commands\n",
                        __func__, qid);
        }
    }

    xt_u32 w = cfg->wrq_per_stream;
    for (xt_u32 g = 0; g < cfg->num_stream; g++) {
        xt_u32 start = QLM_HWQ_HOST_READ_BASE + r + g * (w + 3);
        for (xt_u32 qid = start + 1; qid <= start + w + 2; qid++) {
            qlm_app_queue *q = fm_app_queue(ccp, qid);
            if (!fm_queue_busy(q))
                continue;
            if (fm_gap_passed(fmp, FM_IDLE_MSG_C, now_ms))
                rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG,
                        "%s: queue id %xh has outstanding commands start %d end %d \n", __func__, qid, start,
                        start + w + 3);
            // Programs of the stream-3 map log may stay posted while idle.
            if (qid == start + QLM_HWQ_GRP_S3_B2N)
                continue;
            if ((state != STS_RUN || sched_stop_internal(sch)) && !fm_queue_busy(q))
                continue;
            empty = false;
            if (may_print(FM_IDLE_MSG_D))
                rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s: queue id %xh has outstanding commands\n",
                        __func__, qid);
        }
    }
    return empty ? 1 : 0;
}

xt_u32 get_nvme_queue_write_reqs_num(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->ftl_mq_ctx)
        return 0;
    const qlm_ioq_config *cfg = &ccp->ftl_mq_ctx->ioq_config;
    xt_u32 r = cfg->rdq_per_unit;
    xt_u32 w = cfg->wrq_per_stream;
    xt_u32 sum = 0;
    for (xt_u32 g = 0; g < cfg->num_stream; g++) {
        xt_u32 start = QLM_HWQ_HOST_READ_BASE + r + g * (w + 3);
        for (xt_u32 qid = start + 1; qid <= start + w + 2; qid++) {
            qlm_app_queue *q = fm_app_queue(ccp, qid);
            if (q)
                sum += fm_count(&q->appq_pending_commands[1]);
        }
    }
    return sum;
}

int fm_poll_posted(rvn_controller *ccp)
{
    if (!ccp || ccp->param.fm == 1 || qlm_atomic_read(&ccp->surprising_remove))
        return 0;
    const int n = qlmv_process_all_cq(ccp->dev_handle);
    return n > 0 ? n : 0;
}
