// Timed housekeeping of the scheduler pass.
#include "housekeeping.h"

#include "block.h"
#include "ftl_assert.h"
#include "health_mode.h"
#include "log.h"
#include "pf_protection.h"
#include "rvn_controller.h"
#include "scheduler_hooks.h"
#include "flashmanager.h"
#include "scheduler_standins.h"
#include "se_drain.h"
#include "read_scrub.h"
#include "thermal.h"
#include "sblock_layout.h"

namespace {

// Scrub steps of one pass in fast read-scrub mode.
constexpr int FAST_SCRUB_STEPS = 144;
// Completion-processing control of the poll of queue 3: valid, flag 0,
// caller 5, expected completions 0xFFFF.
constexpr xt_u32 SCHED_CQ_PROCESS_CTRL = 0xFFFF5001u;
// The poll in sweeping_tasks names its queue with this id. It is the same queue the control word
// above is set up for.
constexpr xt_u16 SCHED_POLL_QID = 3;
// push_defer_marker puts this value into the deferred-command queue as an entry of its own, so a
// real entry must not carry 0xFFFF.
constexpr FIFO_TYPE DEFER_CMD_MARKER = 0xFFFF;
constexpr xt_u64 RETENTION_LOOK_SLEEP_US = 10;
// More than this many superblocks still erased by a secure erase mean the
// full-drive write after it has not finished.
constexpr xt_u32 SE_FREE_BLOCKS_DONE = 10;
// Superblocks 0 and 1 lie outside the scans below. life_meter_update_task also keeps their erase
// counts apart from those of the user superblocks.
constexpr xt_u32 FIRST_USER_SBLOCK = 2;

bool removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->surprising_remove) != 0; }
bool probe_removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->probe_sr) != 0; }
bool frozen(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }

// Runs at most one scrub step per slot of rs.freq ticks. With freq 4, ticks 4000 to 4003 share
// slot 1000 and tick 4004 opens slot 1001. The caller must rule out a freq of 0, which is the
// divisor here.
void pace_read_scrub(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    READ_SCRUB &rs = ccp->blk_ctrl->read_scrub;
    const xt_u32 slot = s->time_1ms / rs.freq;
    if (slot == s->read_scrub_ms) return;
    // The tick comes from 32 bits of microseconds, so it wraps to 0 after 4194303. A tick that did
    // not move forward counts as 1, because the unsigned difference would otherwise be huge and
    // grant a credit at once.
    rs.rech_ms += s->time_1ms > rs.last_ms ? s->time_1ms - rs.last_ms : 1;
    rs.last_ms = s->time_1ms;
    s->read_scrub_ms = slot;
    // Time keeps adding up while a credit is outstanding, so once the credit is back at 0 the next
    // one may be granted in the very next slot.
    if (rs.rech_ms > rs.total_time && rs.credit == 0) {
        rs.credit = 1;
        rs.rech_ms = 0;
    }
    // In fast mode sweeping_tasks runs the scrub steps itself, so the paced step is left out.
    if (rs.credit && !__atomic_load_n(&ccp->fast_read_scrub, __ATOMIC_RELAXED)) read_scrub(ccp->blk_ctrl);
}

// Marks the deferred-command queue once it holds entries; 1 when the pass
// must end here (the queue is full and the assert did not drain it).
bool push_defer_marker(rvn_scheduler *s)
{
    FIFO &f = s->deferCmdFifo;
    if (!f.m_cnt || s->run_defer_cmd) return false;
    // Keeps later passes from adding another marker until run_defer_cmd is cleared elsewhere.
    s->run_defer_cmd = 1;
    if (f.m_cnt >= f.m_size) {
        FTL_ASSERT(s->ccp);
        return f.m_cnt >= f.m_size;
    }
    f.m_array[f.m_to] = DEFER_CMD_MARKER;
    // The write index wraps at the end of the ring: with m_size 8, index 7 is followed by 0.
    f.m_to = f.m_to + 1 >= f.m_size ? 0 : f.m_to + 1;
    f.m_cnt++;
    return false;
}

// Runs from sweeping_tasks each time time_1sec changes, which is every 2^20 us or about 1.05 s.
void second_duties(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER &bm = bcp->block_manager;
    TEMP_PID_CTL &tc = s->temp_throttl;

    // A checkpoint request stays pending while a secure erase runs or alloc_flag is set. It is
    // cleared before the checkpoint starts, so a request raised meanwhile survives for the next
    // second. If superblock 0 is already past its erase limit, the request is used up without a
    // checkpoint.
    if (qlm_atomic_read(&ccp->flush_cp) && !qlm_atomic_read(&s->se_in_progress) && qlm_sync_fetch(&bcp->bctx.alloc_flag) == 0) {
        qlm_atomic_set(&ccp->flush_cp, 0);
        if (bm.blockTable && bm.blockTable[0].hotCount <= FLUSH_CP_MAX_HOTCOUNT) rvn_start_checkpoint(dev);
    }
    // The tick counters are written by this thread only and watched whole
    // from others (the drive's timing checks).
    __atomic_store_n(&s->sec_ticks, s->sec_ticks + 1, __ATOMIC_RELAXED);
    // Management commands read and set both from their own threads.
    if (!all_nvme_queue_is_empty(ccp->flash_mgr)) __atomic_fetch_add(&bm.busy_time, 1, __ATOMIC_RELAXED);
    // Despite its name this advances by one per run of these duties, about every 1.05 s, so
    // thresholds compared with it are in those ticks.
    __atomic_fetch_add(&bm.power_on_hours, 1, __ATOMIC_RELAXED);

    const xt_u32 rx = qlm_reg_read(ccp->dev_handle, REG_PCIE_RX_ERR);
    // Read whole by the feature queries of management threads.
    __atomic_fetch_add(&bcp->pcie_rx_correct_cnt, (rx >> 7) & 1, __ATOMIC_RELAXED);
    // Each latched bit adds at most one per second, however many errors occurred. A reading of
    // 0x80 adds 1 to the correctable count and 0 to this one.
    __atomic_fetch_add(&bcp->pcie_rx_uncorrect_cnt, (rx >> 6) & 1, __ATOMIC_RELAXED);
    qlm_reg_write(ccp->dev_handle, REG_PCIE_RX_ERR, rx & PCIE_RX_ERR_BITS);

    // Any checkpoint this requests is taken a second later at the earliest, since flush_cp was
    // already looked at above.
    pcie_err_status_update(s);
    temp_historgram(ccp, tc.temp_real);
    if (tc.status == 1) {
        // With the card gone there is nothing left to save, so the warning and the power-fail
        // trigger are skipped and just the throttle control runs.
        if (removed(ccp)) {
            temp_throttle_pid(ccp);
        } else {
            rvn_log(dev, RVN_SCHDL, PL_STH,
                    "Thermal throttling on:  sensor %d temp: %d, sensor status %d, temp gain: %d\n", tc.sensor_type,
                    tc.temp_real >> 10, tc.sensor_status.i2c_state, (int)tc.temp_credit);
            if (tc.temp_real >= TEMP_OVERHEAT) {
                // The virtual-removal flag is raised before the power-fail trigger, so it is
                // already visible when the power-fail path starts.
                if (ccp->ftl_mq_ctx) qlm_atomic_set(&ccp->ftl_mq_ctx->vir_surprise_remove, 1);
                qlm_trigger_pf(ccp->dev_handle);
                rvn_log(dev, RVN_SCHDL, PL_STH,
                        "Warning, FPGA tempature is %d, overheated, and trigger surprise remove toprotect data in "
                        "drive buf!!!\n",
                        tc.temp_real >> 10);
            }
            if (tc.status == 1) temp_throttle_pid(ccp);
        }
    }
    capacitor_check_state(ccp);
}

}  // namespace

// The factor is in thousandths of the pool's maximum. With factor 500 and a maximum of 8000 the
// quota is 4000: a credit of 3000 grows to 7000, while 5000 is replaced by 8000. Unused credit
// therefore cannot pile up over idle ticks.
void refill_write_credits(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    const TEMP_PID_CTL &tc = s->temp_throttl;
    const xt_u32 factor = act_write_throttle_factor(sched_write_throttle(s));
    for (int pool = 0; pool < 2; pool++) {
        qlm_atomic_t *credit = &s->act_credit[pool];
        // The product is formed in 64 bits because factor times credit could exceed 32 bits before
        // the division.
        const xt_32 quota = (xt_32)((xt_u64)factor * sched_max_credit(s, pool) / 1000);
        // The write path takes credits concurrently: add, or store anew.
        if (qlm_atomic_read(credit) <= quota)
            qlm_atomic_add(quota, credit);
        else
            qlm_atomic_set(credit, 2 * quota);
        // The thermal cut is skipped for a removed card, which keeps the plain refill.
        if (removed(ccp)) continue;
        if (tc.temp_real >= TEMP_OVERHEAT) {
            // A negative gain cuts pool 0 right away, but pool 1 not before the temperature
            // reaches temp_max.
            qlm_atomic_set(credit, 0);
        } else if (tc.temp_credit < 0 && (pool == 0 || tc.temp_real >= tc.temp_max)) {
            // With a credit of 7000, a gain of -100 leaves 5400. A gain of -500 would give -1000,
            // so the floor of 400 is stored instead.
            const xt_64 cut = (xt_64)qlm_atomic_read(credit) + 16 * tc.temp_credit;
            qlm_atomic_set(credit, (xt_32)(cut < TEMP_CREDIT_FLOOR ? TEMP_CREDIT_FLOOR : cut));
        }
    }
}

// The range test relies on the numeric order of the system states: every state numbered from
// STS_RUN to STS_WAIT_SHUTDOWN_JNL_FLUSH counts as running. Inserting or moving a state changes
// when the timed duties run.
bool sched_ticks_run(const rvn_scheduler *s)
{
    return sched_system_state(s) >= STS_RUN && sched_system_state(s) <= STS_WAIT_SHUTDOWN_JNL_FLUSH &&
           !qlm_atomic_read(&s->se_in_progress);
}

// The duties are nested by period: each stage returns unless its own tick changed, and the longer
// ticks are shifts of time_1ms. At 3000000 us, time_1ms is 2929, time_16ms 183 and time_1sec 2. A
// duty placed below a return runs no more often than that stage.
void sweeping_tasks(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!sched_ticks_run(s))
        return;
    READ_SCRUB &rs = bcp->read_scrub;
    // Fast mode scrubs on every pass, ahead of the tick test, and grants its own credit instead of
    // waiting for the paced one.
    if (__atomic_load_n(&ccp->fast_read_scrub, __ATOMIC_RELAXED)) {
        rs.credit = 1;
        rs.rech_ms = 0;
        for (int i = 0; i < FAST_SCRUB_STEPS; i++) read_scrub(bcp);
    }
    const xt_u32 t1ms = sched_tick_1ms(s->time_us);
    // Testing for a change rather than for a larger value keeps this working when the microsecond
    // clock wraps.
    if (t1ms == s->time_1ms) return;
    // Other threads stamp their superblocks with it.
    __atomic_store_n(&s->time_1ms, t1ms, __ATOMIC_RELAXED);

    // A pace of 0 is tolerated while the card is frozen or being removed; otherwise it is reported
    // as a broken setting.
    if (rs.freq == 0 && !frozen(ccp) && !removed(ccp) && !probe_removed(ccp)) FTL_ASSERT(ccp);
    // From here on the duties touch the card or its queues, so they stop once a probe-time removal
    // is flagged.
    if (probe_removed(ccp)) return;
    // A pace of 0 ticks has no slots to count in.
    if (rs.freq != 0) pace_read_scrub(s);

    qlm_cq_process_ctrl_t ctrl{};
    ctrl.cmpl_target = SCHED_CQ_PROCESS_CTRL;
    cmpl_cmds_poll_new(ccp->rvn_devID, SCHED_POLL_QID, &ctrl);
    // Leaving here does not store time_16ms, so the longer duties are delayed to a later tick
    // rather than lost.
    if (push_defer_marker(s)) return;

    const xt_u32 t16 = s->time_1ms >> 4;
    if (t16 == s->time_16ms) return;
    __atomic_store_n(&s->time_16ms, t16, __ATOMIC_RELAXED);
    refill_write_credits(s);
    if (__atomic_load_n(&bcp->block_manager.power_on_hours, __ATOMIC_RELAXED) > TEMP_THROTTLE_MIN_POH) temp_throttle(ccp);

    const xt_u32 t1s = s->time_1ms >> 10;
    if (t1s == s->time_1sec) return;
    __atomic_store_n(&s->time_1sec, t1s, __ATOMIC_RELAXED);
    second_duties(s);
}

// Counts link CRC errors and PLL unlocks for board types 33 to 48, and requests a checkpoint
// through flush_cp, which second_duties picks up.
void pcie_err_status_update(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    if (ccp->board_type < 33 || ccp->board_type > 48) return;
    const handle h = ccp->dev_handle;
    // A card that does not answer would deliver meaningless error bits, so nothing is counted.
    if (qlm_reg_read(h, REG_CARD_ALIVE) == CARD_DEAD) return;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // The injected flag is not cleared here, so it adds one count per call for as long as it is
    // set.
    if ((qlm_reg_read(h, REG_PCIE_CRC) & PCIE_CRC_BIT) || ccp->pcie_crc_error_inject_flag) {
        bm.pcie_crc_count++;
        qlm_atomic_inc(&ccp->flush_cp);
    }
    const xt_u32 before = bm.pll_unlocked_count;
    // Each register adds its low four bits. Readings of 2 and 1 raise the count by 3 but request
    // one checkpoint, because the total is compared once at the end.
    bm.pll_unlocked_count += qlm_reg_read(h, REG_PLL_UNLOCK0) & 0xF;
    bm.pll_unlocked_count += qlm_reg_read(h, REG_PLL_UNLOCK1) & 0xF;
    if (bm.pll_unlocked_count != before) qlm_atomic_inc(&ccp->flush_cp);
}

// Works in two stages: every 2^21 us it looks for superblocks past their erase retention, and on
// each change of time_15min it checks whether the drive was rewritten after a secure erase. Both
// follow time_1ms, so they pause while sweeping_tasks does not advance it.
void erase_retention_scan(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 t2s = s->time_1ms >> 11;
    if (t2s == s->time_2sec) return;
    // The tick is stored before the readiness test, so a pass that finds the FTL not ready waits
    // for the next tick instead of retrying at once.
    s->time_2sec = t2s;
    if (!ctrl_blk_ftl_ready(ccp) || !bm.blockTable) return;

    xt_u32 last_flagged = 0;  // superblocks 0 and 1 are never flagged
    for (xt_u32 blk = FIRST_USER_SBLOCK; blk < bm.numOfSuperBlock; blk++) {
        // The short sleep on each superblock spreads the table walk out instead of holding the CPU
        // for all of it.
        qlm_usleep(RETENTION_LOOK_SLEEP_US);
        if (!handle_erase_retention(s, blk)) continue;
        const xt_u64 first = get_first_pba(bcp, (xt_u16)blk);
        check_read_err_cnt_new(bcp, first, 0, EHDM_ERASE_RETENTION);
        rvn_log(dev, RVN_SCHDL, PL_STH,
                "Block %d current poh %d, erase poh %d is over erase retention threshold: early seal, first pba "
                "%llxh, append_point %llxh\n",
                blk, poh_to_month(s), __atomic_load_n(&bm.blockTable[blk].er_time, __ATOMIC_RELAXED),
                (unsigned long long)first,
                (unsigned long long)get_append_point(bcp, (xt_u16)blk, 0));
        // Just the latest flagged superblock is remembered, so that the check after a secure erase
        // does not pick it again in the same call.
        last_flagged = blk;
    }

    // The shift gives periods of 2^30 us, about 17.9 minutes. Adding 1 makes the first period 1,
    // so a time_15min of 0 triggers the check on the first scan.
    const xt_u32 t15m = (s->time_1ms >> 20) + 1;
    if (t15m == s->time_15min) return;
    s->time_15min = t15m;
    if (qlm_atomic_read(&s->se_in_progress)) return;

    const xt_u32 se_time = bm.secure_erase_time;
    xt_u32 se_blocks = 0;
    for (xt_u32 blk = FIRST_USER_SBLOCK; blk < bm.numOfSuperBlock; blk++) {
        const BLOCK_PARAM &b = bm.blockTable[blk];
        const xt_u8 st = sblock_status(&b);
        const bool free_st = st == BS_FREE_BLOCK || st == BS_DEALLOCATED_BLOCK || st == BS_RECYCLED_BLOCK ||
                             st == BS_SLOW_RECYCLE_BLOCK;
        // Counts superblocks that the secure erase left erased and that have not been written
        // since, judged by their still being in one of the free states.
        if (b.erased_by_se == 1 && free_st) se_blocks++;
    }
    // With no secure erase recorded, no user superblocks, or at most 10 still erased, the rewrite
    // counts as finished and its flag and timestamp are reset.
    if (se_time == 0 || bm.numOfSuperBlock <= 2 || se_blocks <= SE_FREE_BLOCKS_DONE) {
        bm.se_fd_wr_incomplete = 0;
        rvn_set_se_timestamp(dev, 0);
        return;
    }
    rvn_log(dev, RVN_SCHDL, PL_STH,
            "After SE, full-drive write hasn't finished yet: se_block_cnt %d current poh %d, SE poh %d, "
            "se_fd_wr_incomplete %d\n",
            se_blocks, poh_to_month(s), se_time, bm.se_fd_wr_incomplete);
    // The current value must have moved past the one of the secure erase: with se_time 5, a
    // current value of 5 stops here and 6 goes on.
    if (poh_to_month(s) <= se_time) return;
    for (xt_u32 blk = FIRST_USER_SBLOCK; blk < bm.numOfSuperBlock; blk++) {
        qlm_usleep(RETENTION_LOOK_SLEEP_US);
        const BLOCK_PARAM &b = bm.blockTable[blk];
        // Takes the first active superblock that is not marked slc_erase and was not flagged
        // above. The return below limits this to one superblock per 17.9-minute check.
        if (blk == last_flagged || b.slc_erase != 0 || sblock_status(&b) != BS_ACTIVE_BLOCK) continue;
        const xt_u64 first = get_first_pba(bcp, (xt_u16)blk);
        check_read_err_cnt_new(bcp, first, 0, EHDM_ERASE_RETENTION_SE);
        rvn_log(dev, RVN_SCHDL, PL_STH,
                "Block %d current poh %d, SE poh %d is over SE erase retention threshold: early seal, first pba "
                "%llxh, append_point %llxh, se_fd_wr_incomplete %d\n",
                blk, poh_to_month(s), se_time, (unsigned long long)first,
                (unsigned long long)get_append_point(bcp, (xt_u16)blk, 0), bm.se_fd_wr_incomplete);
        return;
    }
}

// Runs every 2^26 us, about 67 s, but not at all while life_meter_update_state is 0. It keeps
// running erase totals for the user superblocks (L) and for the higher of superblocks 0 and 1 (M),
// and writes them to NOR when enough wear has built up.
void life_meter_update_task(rvn_scheduler *s)
{
    rvn_controller *ccp = s->ccp;
    if (!ccp->pfp_mgr->life_meter_update_state) return;
    const xt_u32 m = (xt_u16)(s->time_1ms >> 16);
    if (m == s->time_1min) return;
    // Tests the tick being left, not the new one, so it must stay ahead of the assignment below.
    if ((s->time_1min & 0x7F) == 0) rvn_maintain_log(ccp->rvn_devID);
    s->time_1min = m;

    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER &bm = bcp->block_manager;
    life_cnt_info &L = bm.lifeCountInfo, &LN = bm.lifeCountInfoInNOR;
    life_cnt_info &M = bm.lifeCountInfo0n1Max, &MN = bm.lifeCountInfo0n1MaxInNOR;
    const xt_u32 b0 = bm.blk0HotCountWithoutInject, b1 = bm.blk1HotCountWithoutInject;
    const xt_u32 mx = b0 > b1 ? b0 : b1;
    // Erase count of all user superblocks.
    const xt_u32 a = (xt_u32)bm.totalHotCountWithoutInject - (b0 + b1);
    // Just increases are added. If the count goes from 1000 to 1010 the total grows by 10; if it
    // then drops to 900 the total stays and later growth is measured from 900.
    if (L.lifeACount < a) L.totalLifeCount += a - L.lifeACount;
    L.lifeACount = a;
    bool rebased = false;
    // The total of superblocks 0 and 1 may not exceed the user total. When it does, it restarts
    // from their last count, and the change forces a NOR write.
    if (L.totalLifeCount < M.totalLifeCount) {
        M.totalLifeCount = M.lifeACount;
        rebased = true;
    }
    if (M.lifeACount < mx) M.totalLifeCount += mx - M.lifeACount;
    M.lifeACount = mx;

    // The order is fixed by the record: user total, user count, then total and count of
    // superblocks 0 and 1.
    const xt_u32 rec[4] = {L.totalLifeCount, a, M.totalLifeCount, mx};
    const xt_u32 target = __atomic_load_n(&bcp->wl_target_endurance, __ATOMIC_RELAXED);
    // One percent of the target endurance over all user superblocks. With a target of 3000 and
    // 1002 superblocks, a write is due after 30000 user erases, or after 30 erases of superblock 0
    // or 1.
    const xt_u64 user_step = (xt_u64)target * (bm.numOfSuperBlock - 2) / 100;
    const bool due = (xt_u64)(a - LN.lifeACount) >= user_step || (xt_u64)(mx - MN.lifeACount) * 100 >= target || rebased;
    // The NOR copies follow only a successful write. After a failure they keep the old counts, so
    // a step that was reached is still due at the next tick.
    if (due && qlm_lifecnt_add(ccp->dev_handle, rec) == 0) {
        LN = L;
        MN = M;
    }
}
