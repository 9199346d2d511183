// Read retry: a read that failed with a media error is queued here from its
// completion and resubmitted later, as a copy on the internal read queue,
// with the next read-voltage step (steps 0 to 14). A read whose rebuild
// failed comes back as a cooled retry after a short delay.
#include <cstring>

#include "ftl_assert.h"
#include "housekeeping.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "raid_rebuild.h"
#include "read.h"
#include "scheduler.h"
#include "sblock_layout.h"

// While assert_pt holds this value, read_retry_handler_new takes no new entries.
#define ASSERT_LOC_COMP_READ_NVME_1 4192
// Retries one run of the task submits.
#define RR_TASK_BATCH 10
// Step of the last retry: the retry sequence ends with it.
#define RR_LAST_STEP 14
// Read-after-write pause of a retry while the system runs, ms.
#define RR_RAW_DELAY_MS 2
// The gap applies to each time stamp separately, so one message does not silence another.
#define RR_PRINT_GAP_MS 10000

// Without a scheduler the time stands at 0.
static xt_u32 rr_now_ms(rvn_controller *ccp) { return ccp->scheduler ? ccp->scheduler->time_1ms : 0; }

static bool rr_print_due(xt_u32 *last)
{
    // Real time is used here and not the scheduler's tick, so the limit also works while the ticks
    // stand still.
    const xt_u32 now = (xt_u32)(qlm_gettimeus() / 1000);
    // A stamp of 0 means nothing was printed yet, which is why a time of 0 is stored as 1. The
    // unsigned difference stays right when the counter wraps: from 0xFFFFFF00 to 0x100 is 512 ms.
    if (*last && now - *last < RR_PRINT_GAP_MS)
        return false;
    *last = now ? now : 1;
    return true;
}

// Cooling of a read whose rebuild failed `rebld_cnt` times, ms.
static xt_u32 rr_cooling_ms(xt_u32 rebld_cnt) { return rebld_cnt <= 2 ? 2 * rebld_cnt : 10; }

// An entry queued by a failed rebuild (not by a failed retry copy).
static bool rr_is_cooled(const read_retry_context *e, const rvn_app_cmd_new *src)
{
    // A failed retry copy that is queued again has a vt of at least 1, so a vt of 0 together with
    // a counted rebuild failure marks the cooled kind.
    return e->vt == 0 && src->app_ctrl.read.eh.rebld_cnt > 0;
}

// Stands for the kernel's retry tasklet: the scheduler thread runs the same
// task in its read-retry step, so waking it runs the queued retries there.
static void rr_schedule_tasklet(flash_mgr_t *fmp)
{
    // Without a scheduler nobody is woken and the entry just stays queued.
    rvn_scheduler *s = fmp->ccp->scheduler;
    if (s)
        linux_wake_up_interruptible(&s->scheduler_thread.wait);
}

// Dumps the state of the retry pool once it has run dry. The caller holds bg_rd_retry_lock, so
// nothing in here may take it.
static void rr_exhausted(flash_mgr_t *fmp)
{
    rvn_controller *ccp = fmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_u32 now = ccp->scheduler ? (xt_u32)ccp->scheduler->time_us : 0;
    rvn_log(dev, RVN_FLASHM, PL_ERR, "%s, bg_rd_retry_fifo_cnt %d, curr_time_stamp %10u\n", __func__,
            (int)fmp->bg_rd_retry.m_cnt, now);
    // tmin starts at the largest value so that the first live entry replaces it; with no live
    // entry it is printed as is.
    xt_u32 n = 0, tmin = 0xFFFFFFFF, tmax = 0, by_stream[7] = {}, scrub = 0;
    for (const read_retry_context &e : fmp->rd_retry_ctx_pool) {
        if (!e.is_valid)
            continue;
        const rvn_app_cmd_new *s = fm_app_cmd(ccp, e.qid, e.slot);
        // An entry keeps is_valid when read_retry_task_new puts it back on the free list, so the
        // state of its read is needed to leave out finished ones.
        if (!s || s->app_ctrl.read.cmd_status == CMD_COMPLETED)
            continue;
        n++;
        const xt_u32 t = (xt_u32)(s->app_ctrl.t_prof.timestamp_toHW / 1000);
        tmin = t < tmin ? t : tmin;
        tmax = t > tmax ? t : tmax;
        // Scrub reads are counted apart from their stream; a stream of 7 or more shows only in the
        // total.
        if (s->app_ctrl.cp == CP_READ_SCRUB)
            scrub++;
        else if (s->app_ctrl.stream < 7)
            by_stream[s->app_ctrl.stream]++;
    }
    rvn_log(dev, RVN_FLASHM, PL_ERR,
            "%s: outstanding retry cnt %d, curr_time_stamp %10u, min_time_stamp %10u, max_time_stamp %10u. "
            "read_type_cnt 0: %d, 1: %d, 2: %d, 3: %d, 4: %d, 5: %d, 6: %d, read_scrub: %d\n",
            __func__, n, now, tmin, tmax, by_stream[0], by_stream[1], by_stream[2], by_stream[3], by_stream[4],
            by_stream[5], by_stream[6], scrub);
    // Stops the handler from dumping again at the next failure.
    fmp->read_retry_debug = 1;
}

// Queues the failed read in slot of queue qid for a later retry. vt is the retry number it failed
// with, 0 for a first read, and is also the voltage step its copy will use. The read itself is not
// copied here, so its slot must stay in place until the task has run.
xt_32 read_retry_handler_new(flash_mgr_t *fmp, xt_u16 qid, xt_u16 slot, xt_u16 result, xt_u8 vt)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *src = fm_app_cmd(ccp, qid, slot);
    if (!src)
        return FTL_ASSERT(ccp);
    unsigned long flags;
    linux_spin_lock_irqsave(&fmp->bg_rd_retry_lock, &flags);
    // Checked before anything is taken, so this way out has only the lock to give back.
    if (fmp->bg_rd_retry_free.m_cnt == 0) {
        if (!fmp->read_retry_debug)
            rr_exhausted(fmp);
        linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
        return FTL_ASSERT(ccp);
    }
    // Also ahead of the pull, so a refused read does not use up a pool entry.
    if ((xt_u32)qlm_atomic_read(&ccp->assert_pt) == ASSERT_LOC_COMP_READ_NVME_1) {
        linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
        return ftl_assert_pt(ccp, RVN_FLASHM, ASSERT_LOC_COMP_READ_NVME_1);
    }
    FIFO_TYPE idx = 0;
    fifo_pull(&fmp->bg_rd_retry_free, &idx);
    // The entry is filled before its index is pushed and under the same lock, so the task cannot
    // pull a half-written one.
    read_retry_context *e = &fmp->rd_retry_ctx_pool[idx];
    e->result = result;
    e->is_valid = 1;
    e->qid = qid;
    e->vt = vt;
    e->slot = slot;
    if (!fifo_push(&fmp->bg_rd_retry, idx)) {
        static xt_u32 full_print_ms;
        if (rr_print_due(&full_print_ms))
            rvn_log(255, RVN_FLASHM, PL_ERR, "fifo full when push cnt %d size %d\n", (int)fmp->bg_rd_retry.m_cnt,
                    (int)fmp->bg_rd_retry.m_size);
    }
    linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);

    const app_cmd_ctrl *c = &src->app_ctrl;
    const bool ready = ccp->scheduler && qlm_atomic_read(&ccp->scheduler->device_ready) == CSP_READY;
    // Only plain reads of a running device count below: reads after a write, CRC errors and
    // open-word-line reads are left out.
    if (!c->read.cmpl.rd_after_wr && !c->read.cmpl.read_crc_error && ready && !src->rw.extctr.extctr_rd.owl &&
        c->cp != CP_RD_VU && ccp->blk_ctrl) {
        // A read that goes through the whole sequence is counted at its first and at its last
        // step, while step 3 raises flush_cp instead.
        if (vt == 0 || vt == RR_LAST_STEP)
            bm_count_add(&ccp->blk_ctrl->block_manager.soft_read_recover_cnt, 1);
        else if (vt == 3)
            qlm_atomic_inc(&ccp->flush_cp);
    }
    rr_schedule_tasklet(fmp);
    return NO_ERROR;
}

// Tells whether the queue holds at least one retry that is not cooling. With 3 queued and 3 cooled
// the answer is 0, with 4 queued it is 1.
xt_u8 should_run_read_retry(flash_mgr_t *fmp)
{
    if (!fmp)
        return 0;
    // Read outside the lock, so the two counts can be a moment apart; the result is a hint and the
    // task checks the queue again.
    const xt_32 cooled = qlm_atomic_read(&fmp->rebuild_retry_cnt);
    unsigned long flags;
    linux_spin_lock_irqsave(&fmp->bg_rd_retry_lock, &flags);
    const xt_32 n = (xt_32)fmp->bg_rd_retry.m_cnt;
    linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
    return n > 0 && n != cooled ? 1 : 0;
}

void read_retry_init(flash_mgr_t *fmp)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&fmp->bg_rd_retry_lock, &flags);
    // Puts each pool index on the free list. This must happen once, before the first failed read:
    // a second run could list an index twice and let two reads share an entry.
    for (xt_u32 i = 0; i < FM_RD_RETRY_POOL_SIZE; i++)
        fifo_push(&fmp->bg_rd_retry_free, i);
    linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
}

// Puts entry idx back at the end of the queue (under the lock).
static void rr_requeue(flash_mgr_t *fmp, FIFO_TYPE idx)
{
    // Takes the lock itself, so the caller must have let go of it. The entry's contents stay as
    // they were, and the next pass decides on it afresh.
    unsigned long flags;
    linux_spin_lock_irqsave(&fmp->bg_rd_retry_lock, &flags);
    fifo_push(&fmp->bg_rd_retry, idx);
    linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
}

// Step, voltage bits and sensing options of a retry copy.
static void rr_fill_copy(flash_mgr_t *fmp, rvn_app_cmd_new *copy, const rvn_app_cmd_new *src,
                         const read_retry_context *e, xt_u16 fid)
{
    rvn_controller *ccp = fmp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    // These two belong to the internal slot and not to the read, so they are saved across the copy
    // and put back.
    const xt_u64 seq = copy->app_ctrl.acmd_seq_num;
    const xt_u32 st = copy->app_ctrl.cmd_status;
    memcpy(copy, src, sizeof *copy);
    app_cmd_ctrl *c = &copy->app_ctrl;
    c->acmd_seq_num = seq;
    c->cmd_status = st;
    // The copy has just brought over the original's flag, while this command has its own
    // completion ahead.
    qlm_atomic_set(&c->read.cmpl.release_flag, 0);
    extctr_rd_msg *x = &copy->rw.extctr.extctr_rd;
    slba_rd_msg *a = &copy->rw.slba.slba_rd;
    c->read.splt_tk = 0;
    x->snaprd = 0;
    // Multi-level types are sensed with the open-word-line flag and keep the suspend bit of the
    // original; the others lose that bit.
    if (cf->nand_type == 2 || cf->nand_type == 3 || cf->nand_type == 5)
        x->owl = 1;
    else
        x->susp = 0;
    // Queue and id now name the internal slot, so the completion comes back to the copy and not to
    // the original.
    c->qid = RD_INTERNAL_QID;
    c->cid = fid;
    c->read.retry_Vt = (xt_u8)(e->vt + 1);
    // Kept by value, because the pool entry is freed right after the submission and can be reused
    // while the copy is still on its way. The qid and slot in it lead back to the original read.
    c->read.eh.rd_retry_ctx = *e;
    c->read.eh.rd_retry_ctx.is_valid = 1;
    c->read.eh.rd_retry_ctx.vt = c->read.retry_Vt;
    c->read.cmd_status = CMD_IN_PROGRESS;
    // The retry number runs one ahead of the step. An entry with vt 9 gives retry_Vt 10 and step
    // 9, which goes into the command as vt 1 and vt_h 1.
    const xt_u32 step = c->read.retry_Vt >= 2 ? c->read.retry_Vt - 1u : 0u;
    c->read.vt = (xt_u8)step;
    a->vt = step & 7;
    x->vt_h = (step >> 3) & 3;
    // Adaptive read on the NAND types that have it, for the last steps or a
    // read rebuilt many times.
    const xt_u32 limit = cf->nand_type == 3 ? 13 : (cf->nand_type == 5 ? 12 : 0xFFFF);
    // The limit is exclusive: type 3 turns it on at step 14, type 5 from step 13, and either one
    // from the eighth failed rebuild on, whatever the step. 0xFFFF marks types without it.
    if (limit != 0xFFFF && cf->arc_enable && (src->app_ctrl.read.eh.rebld_cnt > 7 || step > limit)) {
        x->arc = 1;
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s: ARC is enabled at rrb_cnt %d, sw_pba %llxh, hw_pba %llxh, vt %d\n",
                __func__, src->app_ctrl.read.eh.rebld_cnt, (unsigned long long)c->read.sw_pba,
                (unsigned long long)a->pba, step);
    }
    block_ctrl *bcp = ccp->blk_ctrl;
    // Block 1 keeps the mask copied from the original.
    if (bcp && addr_sblock(&bcp->geo, c->read.sw_pba) != 1) {
        const xt_u8 m = (xt_u8)(get_vbd_pl_mask(bcp, c->read.sw_pba) & 0xF);
        a->bd_pl_mask = rd_type5_mask(ccp, c->read.sw_pba, m);
    }
}

// Submits queued retries, at most ten passes per call. Each pass gets a credit and a slot, pulls
// an entry, and then either submits its copy or puts it back at the end of the queue.
void read_retry_task_new(flash_mgr_t *fmp)
{
    if (!fmp)
        return;
    rvn_controller *ccp = fmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    qlm_app_queue *q2 = fm_app_queue(ccp, RD_INTERNAL_QID);
    if (!q2)
        return;
    static xt_u32 credit_print_ms, raw_print_ms;
    // An entry that has to wait uses up a pass too, so a queue of waiting entries cannot keep the
    // thread in here.
    for (int run = 0; run < RR_TASK_BATCH; run++) {
        unsigned long flags;
        linux_spin_lock_irqsave(&fmp->bg_rd_retry_lock, &flags);
        if (fmp->bg_rd_retry.m_cnt == 0) {
            linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
            return;
        }
        // Credit and slot come before the pull, so an entry leaves the queue only when there is
        // room to submit it.
        if (fm_credit_reserve(q2, 1, QLM_APPQ_CREDIT) != NO_ERROR) {
            // Read while the lock is held, but printed only after it is released.
            const xt_u32 free_n = fmp->bg_rd_retry_free.m_cnt;
            linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
            if (rr_print_due(&credit_print_ms))
                rvn_log(dev, RVN_FLASHM, PL_ACT, "%s, qid %d, outstanding cmd %d, free retry slot %d\n", __func__,
                        RD_INTERNAL_QID, qlm_atomic_read(&q2->acmd_otd), (int)free_n);
            return;
        }
        const xt_u16 fid = get_app_cmd_id_new(fmp, RD_INTERNAL_QID);
        if (fid == QLM_APPQ_NO_SLOT) {
            linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
            fm_credit_return(q2, 1);
            return;
        }
        FIFO_TYPE idx = 0;
        fifo_pull(&fmp->bg_rd_retry, &idx);
        linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);

        // Once pulled, the index is in neither list and this pass alone works on the entry, so the
        // lock is not needed.
        read_retry_context *e = &fmp->rd_retry_ctx_pool[idx];
        rvn_app_cmd_new *src = fm_app_cmd(ccp, e->qid, e->slot);
        rvn_app_cmd_new *copy = &q2->appq_new[fid];
        if (!src) {
            release_app_cmd_id_new(fmp, RD_INTERNAL_QID, fid);
            fm_credit_return(q2, 1);
            continue;
        }
        src->app_ctrl.read.eh.status = NVME_RETRY_EXEC;
        const xt_u32 now = rr_now_ms(ccp);
        const app_cmd_read_eh *eh = &src->app_ctrl.read.eh;
        // Worked out once and kept, since the counter has to be lowered below and raised again if
        // the submission fails.
        const bool cooled = rr_is_cooled(e, src);
        bool wait = false;
        // The cooling counts scheduler ticks, which stand still during the
        // start: there a cooling would never end, and the retry goes at once.
        if (cooled && ccp->scheduler && sched_ticks_run(ccp->scheduler)) {
            // One failed rebuild waits 2 ms, two wait 4, three or more wait 10. With two failures
            // at tick 1000 the retry waits through 1003 and goes at 1004.
            const xt_u32 cool = rr_cooling_ms(eh->rebld_cnt);
            wait = eh->rebld_retry_ms < now && now < eh->rebld_retry_ms + cool;
            // The first pass after the failure (same tick) waits too.
            wait = wait || now == eh->rebld_retry_ms;
        }
        // A read after a write waits for the tick of its stamp and the one after it, and only once
        // the system has passed its start.
        if (!wait && src->app_ctrl.read.cmpl.rd_after_wr && ccp->scheduler &&
            sched_system_state(ccp->scheduler) > STS_WAIT_SYSTEM_READY && eh->rd_after_wr_retry_ms <= now &&
            now < eh->rd_after_wr_retry_ms + RR_RAW_DELAY_MS) {
            wait = true;
            if (rr_print_due(&raw_print_ms))
                rvn_log(dev, RVN_FLASHM, PL_ACT, "read after write delay cur %d from %d\n", now,
                        eh->rd_after_wr_retry_ms);
        }
        // Slot and credit go back as well, or waiting entries would tie up the internal queue.
        if (wait) {
            rr_requeue(fmp, idx);
            release_app_cmd_id_new(fmp, RD_INTERNAL_QID, fid);
            fm_credit_return(q2, 1);
            continue;
        }
        if (cooled) {
            rvn_log(dev, RVN_FLASHM, PL_ACT,
                    "processing cooled raid rebuild cmd Hw pba %llxh, SW pba %xh, rrb cnt %d, rrb fll flag %d time 1 "
                    "%d, time 2 %d\n",
                    (unsigned long long)src->rw.slba.slba_rd.pba, (xt_u32)src->app_ctrl.read.sw_pba, eh->rebld_cnt,
                    eh->rebld_fail, eh->rebld_retry_ms, now);
            // The counter stands for cooled entries in the queue, and this one has left it.
            qlm_atomic_dec(&fmp->rebuild_retry_cnt);
        }
        rr_fill_copy(fmp, copy, src, e, fid);
        const xt_u32 step = copy->app_ctrl.read.vt;
        // The two fields of the command hold five bits together, so 31 is the largest step they
        // can carry.
        if (step > 31) {
            FTL_ASSERT(ccp);
        } else if (step <= RR_LAST_STEP && ccp->blk_ctrl && ccp->scheduler &&
                   qlm_atomic_read(&ccp->scheduler->device_ready) == CSP_READY) {
            __atomic_add_fetch(&ccp->blk_ctrl->block_manager.read_retry_cnt[step], 1, __ATOMIC_RELAXED);
        }
        // Logged because no further step follows this one.
        if (step == RR_LAST_STEP)
            rvn_log(dev, RVN_FLASHM, PL_ACT, "%s: EHANDLE:read_retry for qid %d opcode %xh, stream %xh, Vt %d pba %llx\n",
                    __func__, RD_INTERNAL_QID, copy->rw.opcode, (int)copy->app_ctrl.stream, step,
                    (unsigned long long)copy->app_ctrl.read.sw_pba);
        // Taken before the submission, so that the undo below uses the same address without
        // reading the copy again.
        const xt_u64 sw = copy->app_ctrl.read.sw_pba;
        // Raised before the submission, because the completion can run before the call returns.
        rd_die_busy(ccp, sw, 1);
        if (ctrl_read_distb_ready(ccp) && ccp->blk_ctrl)
            increase_read_cnt_new(ccp->blk_ctrl, copy);
        // From the submission on the copy belongs to its completion.
        if (fm_submit_app_cmd(fmp, RD_INTERNAL_QID, fid, &FM_SUBMIT_READ, 1) == NO_ERROR) {
            // The entry can be reused from here on; the copy carries its own context.
            linux_spin_lock_irqsave(&fmp->bg_rd_retry_lock, &flags);
            fifo_push(&fmp->bg_rd_retry_free, idx);
            linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
        } else {
            // Undoes the steps above: the die is no longer busy and the entry returns to the queue
            // for a later call.
            rd_die_busy(ccp, sw, -1);
            rr_requeue(fmp, idx);
            rvn_log(dev, RVN_FLASHM, PL_ERR, "%s: !! Driver report eor when submit!!\n", __func__);
            // Without this should_run_read_retry would take the requeued entry for one that is not
            // cooling.
            if (cooled)
                qlm_atomic_inc(&fmp->rebuild_retry_cnt);
            return;
        }
    }
}
