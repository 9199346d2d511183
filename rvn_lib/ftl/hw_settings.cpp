// Run-time hardware settings and counters; see hw_settings.h.
#include "hw_settings.h"

#include "b2n_manager.h"
#include "block.h"
#include "free.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "recycler.h"
#include "rvn_controller.h"
#include "scheduler.h"

namespace {

// One read-modify-write of a card register: bits in `keep` stay, `set` is ORed in.
xt_u32 reg_update(rvn_controller *ccp, xt_u32 reg, xt_u32 keep, xt_u32 set)
{
    // The value returned is the one written, not a read-back from the card. Bits in `set` should
    // lie outside `keep`, or old bits would mix with the new field.
    const xt_u32 v = (qlm_reg_read(ccp->dev_handle, reg) & keep) | set;
    qlm_reg_write(ccp->dev_handle, reg, v);
    return v;
}

} // namespace

// Puts 3 (val 1) or 4 (any other val) into the low four bits of REG_PROG_JOBS.
// rvn_set_prog_job_per_ch_thr and rvn_actmode_config write the same field, so the last caller
// decides.
void reg_u2_config(xt_u8 dev_id, xt_u8 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    reg_update(ccp, REG_PROG_JOBS, 0xFFFFFFF0u, val == 1 ? 3u : 4u);
    rvn_log(dev_id, RVN_INIT, PL_LOG, "U2 config, val=%u", val);
}

// Sets bits 4 to 7 of REG_CMD_SCHED and leaves the low four bits to rvn_set_hw_cmd_sched. A val of
// 7 is stored as 0x70.
qlmError rvn_set_num_read_per_die(xt_u8 dev_id, xt_u32 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // The field is four bits wide; a wider value would spill into the next field.
    if (!ccp || val > 0xF) return ERROR_INVALID_PARAM;
    reg_update(ccp, REG_CMD_SCHED, 0xFFFFFF0Fu, val << 4);
    return NO_ERROR;
}

// Writes the whole register without a range check, and silently does nothing for an unknown
// device.
void rvn_set_irq_coal(xt_u8 dev_id, xt_u32 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (ccp) qlm_reg_write(ccp->dev_handle, REG_IRQ_COAL, val);
}

// An unknown device also gives 0, so a caller cannot tell it from a register that holds 0.
xt_u32 rvn_get_irq_coal(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? qlm_reg_read(ccp->dev_handle, REG_IRQ_COAL) : 0;
}

// Sets the low four bits of REG_CMD_SCHED. Larger values are refused because they would reach the
// field of rvn_set_num_read_per_die.
qlmError rvn_set_hw_cmd_sched(xt_u8 dev_id, xt_u32 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || val > 0xF) return ERROR_INVALID_PARAM;
    reg_update(ccp, REG_CMD_SCHED, 0xFFFFFFF0u, val);
    return NO_ERROR;
}

xt_u32 rvn_get_hw_cmd_sched(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? qlm_reg_read(ccp->dev_handle, REG_CMD_SCHED) & 0xF : 0;
}

// Changes bit 0 of the suspend control register, and just on cards whose feature register has
// CARD_FEATURE_HP_RD; on others the value read is written back unchanged. Only the lowest bit of
// val counts, so 2 acts like 0.
void rvn_set_hp_rd(xt_u8 dev_id, xt_u32 val, xt_u8 b2n)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    qlm_ftl_mq_ctx *mq = ccp->ftl_mq_ctx;
    const bool flagged = !b2n && mq;
    // For calls with b2n 0 the flag stays raised across the whole read and write of the register.
    // Both steps must remain between raising and lowering it.
    if (flagged) qlm_atomic_set(&mq->susp_throttle_flag, 1);
    const xt_u32 v = qlm_reg_read(ccp->dev_handle, REG_SUSP_CTRL);
    const xt_u32 feat = qlm_reg_read(ccp->dev_handle, REG_CARD_FEATURE);
    qlm_reg_write(ccp->dev_handle, REG_SUSP_CTRL, (feat & CARD_FEATURE_HP_RD) ? ((v & 0xFFFFFFFEu) | (val & 1)) : v);
    if (flagged) qlm_atomic_set(&mq->susp_throttle_flag, 0);
    // The flag is logged after it was lowered, so a call that raised it normally shows 0 here.
    rvn_log(dev_id, RVN_INIT, PL_STH, "%s: b2n %d, val %d, susp_throttle_flag %d\n", __func__, b2n, val,
            mq ? qlm_atomic_read(&mq->susp_throttle_flag) : 0);
}

// Returns the bit that rvn_set_hp_rd sets, read from the card each time; 0 also stands for an
// unknown device.
xt_u8 read_hp_rd_value(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? (xt_u8)(qlm_reg_read(ccp->dev_handle, REG_SUSP_CTRL) & 1) : 0;
}

// Picks the program-job limit from NAND type and capacity together. Type 3 with 12800 gets 6 and
// type 2 with 6400 gets 3, while a pair not listed, such as type 3 with 7680, leaves the register
// as it was.
void rvn_set_prog_job_per_ch_thr(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    const xt_u32 cap = ccp->cf.card_capacity;
    if (ccp->cf.nand_type == 3 && (cap == 16000 || cap == 15400 || cap == 12800)) {
        reg_update(ccp, REG_PROG_JOBS, 0xFFFFFFF0u, 6);
        rvn_log(dev_id, RVN_INIT, PL_STH, "%s: set REG_WR_JOB_CHAN to 6\n", __func__);
    } else if (ccp->cf.nand_type == 2 && (cap == 6400 || cap == 7680 || cap == 8000)) {
        reg_update(ccp, REG_PROG_JOBS, 0xFFFFFFF0u, 3);
        rvn_log(dev_id, RVN_INIT, PL_STH, "%s: set REG_WR_JOB_CHAN to 3\n", __func__);
    }
}

// Switches four registers between two fixed sets of values. The earlier settings are not saved, so
// switching back loads the fixed values below rather than what was there before.
void rvn_actmode_config(xt_u8 dev_id, xt_u8 set)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    const handle h = ccp->dev_handle;
    if (set) {
        ccp->aerospike_mode = 1;
        qlm_reg_write(h, REG_SUSP_CTRL, 0xF340431u);
        rvn_log(dev_id, RVN_INIT, PL_STH, "Set Suspend ctrl reg to 0xF340431\n");
        // The register is written inside the log's argument list here and in the next log call.
        // Removing either log line would remove its register write too.
        rvn_log(dev_id, RVN_INIT, PL_STH, "Set job_per_chan reg to 0x%x\n",
                reg_update(ccp, REG_PROG_JOBS, 0xFFFFFFF0u, 2));
        rvn_log(dev_id, RVN_INIT, PL_STH, "Set cmd_schedule reg to 0x%x\n",
                reg_update(ccp, REG_CMD_SCHED, 0xFFFFFF0Fu, 0x70));
        // The erase credit is 1 in this mode and goes back to 16 on reset.
        qlm_reg_write(h, REG_ERASE_CREDIT, 1);
        return;
    }
    const xt_u32 feat = qlm_reg_read(h, REG_CARD_FEATURE) & CARD_FEATURE_HP_RD;
    // This step can only clear bits. The two masks differ in bit 0, the one rvn_set_hp_rd
    // controls, which survives only on cards with the feature. From 0xF340431 the result is
    // 0x5340411 with the feature and 0x5340410 without it.
    reg_update(ccp, REG_SUSP_CTRL, feat ? 0x5FFFFDFu : 0x5FFFFDEu, 0);
    reg_update(ccp, REG_PROG_JOBS, 0xFFFFFFF0u, 9);
    // Puts 1 into bits 4 to 7, where the set path puts 7; the low four bits keep their scheduling
    // value.
    const xt_u32 v = reg_update(ccp, REG_CMD_SCHED, 0xFFFFFF0Fu, 0x10);
    rvn_log(dev_id, RVN_INIT, PL_STH, "Reset cmd_schedule reg to %x, feature bit %x\n", v, feat);
    qlm_reg_write(h, REG_ERASE_CREDIT, 16);
}

// value is the input when set is nonzero and the output otherwise. The address must be a multiple
// of 4. When an error is returned, neither the card nor *value has been touched.
qlmError rvn_hwreg_access(xt_u8 dev_id, xt_u8 set, xt_u32 addr, xt_u32 *value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !value || (addr & 3)) return ERROR_INVALID_PARAM;
    if (set)
        qlm_reg_write(ccp->dev_handle, addr, *value);
    else
        *value = qlm_reg_read(ccp->dev_handle, addr);
    return NO_ERROR;
}

void rvn_erase_point_config(xt_u8, xt_u8, xt_u8, xt_u8) {}

// Option 2 changes the lower read-disturb bound and option 3 the wear-leveling start; other
// options are ignored without a message.
void rvn_update_param(xt_u8 dev_id, xt_u8 option, xt_u32 value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    if (option == 2) {
        // The limits themselves are excluded: 101 is accepted, while 100 gives the warning and
        // keeps the old value. The higher bound is not adjusted here, unlike in
        // rvn_set_read_distb_values.
        if (value > 100 && value < 3000000)
            __atomic_store_n(&ccp->read_disturb_lower_bound, value, __ATOMIC_RELAXED);
        else
            rvn_log(dev_id, RVN_INIT, PL_WNT, "Suggested read disturb start point should be within [%d -- %d] \n", 100,
                    3000000);
    } else if (option == 3) {
        if (value > 100 && value < 3000)
            ccp->wl_start_thrd = value;
        else
            rvn_log(dev_id, RVN_INIT, PL_WNT, "Suggested wear leveling start point should be within [%d -- %d]\n", 100,
                    3000);
    }
}

// Sets both bounds together, the higher one 20 percent above: 100000 gives 120000. The product is
// formed in 32 bits, so val must not exceed 35791394.
void rvn_set_read_distb_values(xt_u8 dev_id, xt_u32 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    // Read whole by the read completions' disturb count.
    __atomic_store_n(&ccp->read_disturb_lower_bound, val, __ATOMIC_RELAXED);
    __atomic_store_n(&ccp->read_disturb_higher_bound, val * 120 / 100, __ATOMIC_RELAXED);
    rvn_log(dev_id, RVN_INIT, PL_LOG, "lower_bound: %d higher_bound: %d\n", ccp->read_disturb_lower_bound,
            ccp->read_disturb_higher_bound);
}

void rvn_set_cmd_sched_realtime(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // The thread may not exist yet or any more, so every step to it is tested first.
    if (ccp && ccp->scheduler && ccp->scheduler->scheduler_thread.thread)
        qlm_set_realtime_thread(ccp->scheduler->scheduler_thread.thread);
}

void rvn_crash_trigger(xt_u8 dev_id, xt_u32 loc)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    // Just records the location; this function itself triggers nothing.
    ccp->crash_loc = loc;
    rvn_log(dev_id, RVN_INIT, PL_STH, "%s Set crash location %d\n", __func__, loc);
}

// Resets the flags, counters and timestamps in memory. It starts no checkpoint itself.
void clean_readonly_rwlock_flag(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    // The two managers are tested separately, so one missing does not keep the other from being
    // cleared.
    if (ccp->pfp_mgr) {
        ccp->pfp_mgr->data_loss = 0;
        ccp->pfp_mgr->data_loss_type = 0;
    }
    if (ccp->blk_ctrl) {
        BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
        bm->data_loss_flag = 0;
        bm->data_loss_counter = 0;
        bm->capacitor_broken = 0;
        bm->media_error = 0;
        bm->pfail_dataloss = 0;
        bm->avail_spare_less = 0;
        for (xt_u64 &t : bm->timestamp_of_data_loss) t = 0;
    }
    rvn_log(dev_id, RVN_SCHDL, PL_STH, "%s: all read_only/rw_lock flags have been cleaned up\n", __func__);
}

// Compares erased pages with read commands since the previous call and returns 1 when erases reach
// 0.5 percent of the reads. With 10000 reads, 50 erased pages give 1 and 49 give 0. It changes no
// setting itself, so the caller has to act on the result.
xt_u8 erase_page_monitor(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ctrl_blk_ftl_ready(ccp) || !ccp->rd_cmd_num || !ccp->erase_page_num) return 0;
    xt_u64 rd = 0, er = 0;
    const unsigned n = qlm_nr_cpu_ids();
    // The counters are kept per CPU, so both arrays need an entry for every CPU id.
    for (unsigned c = 0; c < n; c++) {
        rd += ccp->rd_cmd_num[c];
        er += ccp->erase_page_num[c];
    }
    const xt_u64 rd_delta = rd - ccp->total_rd_cmd;
    const xt_u64 er_delta = er - ccp->total_erase_page;
    // The totals are stored before the test, so each call judges just its own interval, even when
    // the previous one returned 0.
    ccp->total_rd_cmd = rd;
    ccp->total_erase_page = er;
    // Without new reads there is no ratio, and the division in the log below would be by zero.
    if (rd_delta == 0 || er_delta * 1000 < rd_delta * 5) return 0;
    rvn_log(dev_id, RVN_SCHDL, PL_STH,
            "%s: set read_per_die to min, erase_page_delta %d, rd_cmd_delta %d, ratio %d\n", __func__, (int)er_delta,
            (int)rd_delta, (int)(er_delta * 1000 / rd_delta));
    return 1;
}

xt_u32 rvn_get_die_cnt(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return 0;
    // The cast comes first so that the whole product is formed in 32 unsigned bits.
    return (xt_u32)ccp->cf.num_sw_ch * ccp->cf.num_sw_gr * ccp->cf.num_2pl_die * ccp->sw_cfg.number_of_die;
}

void rvn_get_nand_type(xt_u8 dev_id, xt_u32 *nand_type)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // For an unknown device the caller's variable keeps its old value, so it should be set
    // beforehand.
    if (ccp && nand_type) *nand_type = ccp->cf.nand_type;
}

rvn_controller *rvn_get_ccp(xt_u8 dev_id) { return rvn_get_ctrl(dev_id); }

// Subtracts two queue pointers and keeps 11 bits, which corrects for wrap-around in a ring of
// 2048: pointers 5 and 2045 give 8. The result lies between 0 and 2047.
xt_32 driver_sq_outstanding_cmd(rvn_controller *ccp, xt_u32 qid)
{
    if (!ccp) return 0;
    return (xt_32)((qlm_get_nvmeq_sq_pt(ccp->dev_handle, qid, 0) - qlm_get_nvmeq_sq_pt(ccp->dev_handle, qid, 1)) &
                   0x7FF);
}

// Same wrapped difference for the completion queue, with the same 11-bit limit.
xt_32 driver_cq_outstanding_cmd(rvn_controller *ccp, xt_u32 qid)
{
    if (!ccp) return 0;
    return (xt_32)((qlm_get_nvmeq_cq_pt(ccp->dev_handle, qid, 0) - qlm_get_nvmeq_cq_pt(ccp->dev_handle, qid, 1)) &
                   0x7FF);
}

// Goes from the stream to its active entry, from there to a block slot, and reads that block's
// outstanding count. It also returns 0 when any step fails, so 0 does not prove that the stream
// has an idle block.
xt_u32 return_b2n_outstanding_cmd(rvn_controller *ccp, xt_u32 stream)
{
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl || stream >= B2N_NUM_STREAMS) return 0;
    const b2n_cmd_ctx *c = &ccp->b2n_mgr->act_b2n_list[stream];
    // With no active entry chosen, entry 0 is looked at instead; the slot checks below decide
    // whether it is usable.
    const xt_u32 w = c->active_wid == B2N_NO_WID ? 0 : c->active_wid;
    if (w >= B2N_RING) return 0;
    const xt_u16 slot = c->block_idx[w];
    if (slot >= RVN_ACT_BLK_SLOTS) return 0;
    const qlm_active_blk *a = &ccp->blk_ctrl->block_manager.blk_fifo.blk_list[slot];
    // The slot may be empty or belong to another stream, whose count must not be reported for this
    // one.
    if (a->blk_id == 0xFFFF || a->stream != stream) return 0;
    const xt_u32 n = (xt_u32)qlm_atomic_read(&a->bf2nand_outstanding);
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_LOG, "%s: block %d,  stream %d, outstanding %d \n", __func__, a->blk_id,
            stream, n);
    return n;
}

// Logs how far each of the 15 counters moved since the last call. The baseline is shared per
// device, so two callers would each see just part of the counts.
void rvn_read_retry_cnt(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    unsigned long long d[15];
    for (int k = 0; k < 15; k++) {
        // One load serves both the difference and the new baseline, so a count added in between
        // shows up in the next call instead of being lost.
        const xt_u64 now = __atomic_load_n(&bcp->block_manager.read_retry_cnt[k], __ATOMIC_RELAXED);
        d[k] = now - bcp->read_retry_cnt_prev[k];
        bcp->read_retry_cnt_prev[k] = now;
    }
    rvn_log(dev_id, BLK_PERF, PL_LOG,
            "Read_retry_count/total_read_cnt: Vt0 %llu, Vt1 %llu, Vt2 %llu, Vt3 %llu, Vt4 %llu, Vt5 %llu, Vt6 %llu, Vt7 %llu, Vt8 %llu, Vt9 %llu, Vt10 %llu, Vt11 %llu, Vt12 %llu, Vt13 %llu, Vt14 %llu\n",
            d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14]);
}

// Writes a snapshot of queue lengths and states to the log. The values are read one after another,
// so they need not belong to the same moment.
void rvn_internal_status(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    rvn_log(dev_id, RVN_INIT, PL_LOG, "FifoGetCnt(&bcp->block_manager.recycleBlockFifo) returns %d\n",
            bm->recycleBlockFifo.m_cnt);
    rvn_log(dev_id, RVN_INIT, PL_LOG, "ll_que_size(&blk_fifo->blk_ll, ERASE_FIFO) returns %d\n",
            bm->blk_fifo.blk_que[ERASE_FIFO].cnt);
    // Without a recycler manager the log shows 0, which need not be a real recycler state.
    rvn_log(dev_id, RVN_INIT, PL_LOG, "get_recycler_state() returns %d\n",
            ccp->rcl_mgr ? get_recycler_state(ccp->rcl_mgr, FAST_RECYCLE) : 0);
    rvn_log(dev_id, RVN_INIT, PL_LOG, "get_free_system_state() returns %d\n", get_free_system_state(bcp));
    rvn_log(dev_id, RVN_INIT, PL_LOG, "bcp->block_manager.curVirginBlock %d, bcp->block_manager.numOfSuperBlock %d\n",
            bm->curVirginBlock, bm->numOfSuperBlock);
}

// Always reports device 0.
void internal_status(void) { rvn_internal_status(0); }

void rvn_inject_messages(xt_u8 dev_id, const xt_u8 *str)
{
    // The text goes through "%s", so percent signs in it are printed as they are. It must end with
    // a zero byte.
    if (str) rvn_log(dev_id, RVN_INIT, PL_LOG, "%s", reinterpret_cast<const char *>(str));
}

void rvn_get_ctx(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    // The counters are 64 bits wide but logged as 32, so the printed numbers start again from 0
    // after 4294967295.
    rvn_log(dev_id, RVN_INIT, PL_LOG, "total num of barrier check %u, larger than 100 us: %u\n",
            (xt_u32)qlm_atomic64_read(&ccp->num_check_bar), (xt_u32)qlm_atomic64_read(&ccp->num_check_bar_100));
}
