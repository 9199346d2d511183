// The scheduler thread "rvn_md_sched%d": every background step of a drive,
// called in a fixed order once per pass, with the park and resume protocol of
// a frozen drive.
#include "b2n_manager.h"
#include "block.h"
#include "diagnosis.h"
#include "housekeeping.h"
#include "log.h"
#include "pf_protection.h"
#include "raid_rebuild.h"
#include "recycler.h"
#include "rvn_controller.h"
#include "block.h"
#include "se_drain.h"
#include "scheduler.h"
#include "flashmanager.h"
#include "scheduler_standins.h"
#include "system_state.h"
#include "writer.h"
#include "queue_diag.h"

xt_u16 ACT_WRITE_THROTTLE[ACT_WRITE_THROTTLE_LEVELS] = {1000, 1000, 1000, 2, 1};
const xt_u16 ACT_SPEED_CLASS[2] = {12800, 12800};
volatile xt_u32 logtime;

namespace {

constexpr xt_u32 MID_FREE = 0xFFFFFF;
// Sleep while a parked thread waits for the driver, us.
constexpr xt_u64 PARK_SLEEP_US = 1000;
// Look interval of the exit path while the drive is frozen, us.
constexpr xt_u64 EXIT_FROZEN_SLEEP_US = 100;

bool removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->surprising_remove) != 0; }

// Puts the machines of the pass back to their idle states: at thread start
// (with the checkpoint writer and the boot load) and on every pass of a
// secure erase (without them).
void reset_background_machines(rvn_controller *ccp, bool with_pf)
{
    set_reset_init_state(ccp->flash_mgr, RESET_INIT_REQUESTED);
    ccp->blk_ctrl->mf_init_state = MF_BBD_IDLE;
    set_free_system_state(ccp->blk_ctrl, FS_IDLE);
    set_recycler_state(ccp->rcl_mgr, 0, FAST_RECYCLE);
    if (with_pf) {
        cp_wr_set_state(ccp->pfp_mgr, CP_WR_IDLE);
        pf_set_load_state(ccp->pfp_mgr, 0);
    }
}

// Waits until the driver's assert handling completes `parked` (or the thread
// is told to stop) and answers whether its action lets the thread go on. The
// sleeps between looks are cut short by a stop request.
bool park_until_released(rvn_controller *ccp, qlm_blk_ftl_thread *t)
{
    while (!linux_try_wait_for_completion(&t->parked) && !linux_kthread_should_stop())
        qlm_usleep_interruptible(PARK_SLEEP_US);
    const xt_32 action = qlm_atomic_read(&ccp->assert_handle_action);
    return action == QLM_RDONLY_TO_NORMAL || action == QLM_FREEZE_TO_NORMAL;
}

// Marks the thread stopped and wakes whoever waits for that (the close).
void mark_stopped(rvn_scheduler *s)
{
    qlm_atomic_set(&s->scheduler_thread.state, QLM_THRD_STOPPED);
    sched_wake_state_waiters(s);
}

[[noreturn]] void end_thread(rvn_scheduler *s)
{
    mark_stopped(s);
    qlmvdriver_do_exit((int)s->scheduler_thread.pid);
}

// Exit path of a full drive: a loop that ended before the shutdown states got
// there runs the orderly-shutdown wait once, then waits for the
// buffer-to-NAND thread, whose stand-down the close drives.
void state_machines_fini(rvn_controller *ccp)
{
    rvn_scheduler *s = ccp->scheduler;
    if (sched_full_pass_ready(ccp)) {
        bool run = false;
        linux_mutex_lock(&s->system_state_mutex);
        if (sched_system_state(s) <= STS_SHUTDOWN_JNL_FLUSH) {
            // A drive that never took a shutdown request starts its shutdown
            // here: the ready time-out counts from now, so a drive frozen on
            // its way up does not spend the once-only stuck-shutdown report.
            if (sched_system_state(s) < STS_SHUTDOWN_SEAL_PRE_STREAM) s->shutdown_time = qlm_gettimeus();
            sched_set_system_state(s, STS_WAIT_SHUTDOWN);
            run = true;
        }
        linux_mutex_unlock(&s->system_state_mutex);
        if (run) system_tasks(s);
    }
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_LOG, "%s: wait for buf2nand_mgr_thread to finish.\n", "state_machines_fini");
    b2n_manager_s *b2n = ccp->b2n_mgr;
    while (b2n && __atomic_load_n(&b2n->buf2nand_mgr_thread.thread, __ATOMIC_ACQUIRE) &&
           qlm_atomic_read(&b2n->buf2nand_mgr_thread.state) != QLM_THRD_STOPPED) {
        qlm_schedule();
        if (qlm_atomic_read(&ccp->flag_dev_freeze)) qlm_usleep_interruptible(EXIT_FROZEN_SLEEP_US);
    }
    rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_LOG, "%s: buf2nand_mgr_thread has finished.\n", "state_machines_fini");
}

}  // namespace

xt_u32 act_write_throttle_factor(xt_u8 level)
{
    return level < ACT_WRITE_THROTTLE_LEVELS ? ACT_WRITE_THROTTLE[level] : 0;
}

bool sched_full_pass_ready(const rvn_controller *ccp)
{
    return ccp->scheduler && ccp->blk_ctrl && ccp->pfp_mgr && ccp->rcl_mgr && ccp->rrb_mgr && ccp->write_mgr &&
           ccp->diag_mgr;
}

int wait_thread_cond(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    // A stop request ends the wait as well.
    if (linux_kthread_should_stop()) return 1;
    if (!sched_full_pass_ready(ccp)) return removed(ccp);
    rvn_scheduler *s = ccp->scheduler;
    return is_active_rrb_ctx(ccp->rrb_mgr, ccp->rrb_mgr->cur_active) || should_run_read_retry(ccp->flash_mgr) ||
           should_run_recycler(ccp->rcl_mgr) || ccp->pfp_mgr->cp_wr_state != CP_WR_IDLE ||
           s->card_is_formated == 0 || removed(ccp) || should_run_free(ccp->blk_ctrl);
}

namespace {

// Idle passes in a row (about one second of ticks) after which the thread
// naps until its next second duty.
constexpr xt_u32 SCHED_NAP_AFTER_PASSES = 64;
// Ticks of 16,384 us in one second tick of 2^20 us.
constexpr xt_u64 SCHED_TICKS_PER_SECOND_TICK = 64;

// Both write-credit pools hold what the refill of a tick would leave: the
// refill has nothing to do.
bool credits_full(const rvn_scheduler *s)
{
    const xt_u32 factor = act_write_throttle_factor(sched_write_throttle(s));
    for (int pool = 0; pool < 2; pool++) {
        const xt_32 quota = (xt_32)((xt_u64)factor * sched_max_credit(s, pool) / 1000);
        if (qlm_atomic_read(&s->act_credit[pool]) < 2 * quota) return false;
    }
    return true;
}

// A running drive with nothing in flight, nothing to run and full credit
// pools has no duty before its next second tick.
bool drive_idle(rvn_controller *ccp)
{
    const rvn_scheduler *s = ccp->scheduler;
    return !ccp->comp_only && sched_full_pass_ready(ccp) && sched_system_state(s) == STS_RUN &&
           !sched_shutdown_flag(s) &&
           qlm_atomic_read(&s->run_scheduler) == THREAD_RUN && !qlm_atomic_read(&s->se_in_progress) &&
           credits_full(s) && all_nvme_queue_is_empty(ccp->flash_mgr) && !wait_thread_cond(ccp);
}

// A shutdown asked for while the drive runs: the close waits for the
// shutdown states, which the next pass starts.
bool shutdown_asked(const rvn_controller *ccp)
{
    const rvn_scheduler *s = ccp->scheduler;
    return sched_shutdown_flag(s) && sched_system_state(s) == STS_RUN;
}

// The wait of a running drive before a pass: the wake condition, or a
// shutdown request (the close would otherwise wait out the tick).
int run_wait_cond(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    return wait_thread_cond(ccp) || shutdown_asked(ccp);
}

int wait_nap_cond(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    return !qlm_atomic_read(&ccp->scheduler->napping) || run_wait_cond(ccp);
}

// Ticks to wait before the next pass: one, or after a long idle run the
// ticks up to the next second tick (the nap ends early on any activity).
long next_wait_ticks(rvn_controller *ccp)
{
    rvn_scheduler *s = ccp->scheduler;
    if (qlm_atomic_xchg(&s->active, 0) || !drive_idle(ccp)) {
        s->idle_passes = 0;
        return 1;
    }
    if (++s->idle_passes < SCHED_NAP_AFTER_PASSES) return 1;
    qlm_atomic_set(&s->napping, 1);
    // Activity marked between the look above and the nap flag must not be
    // slept through.
    if (qlm_atomic_read(&s->active)) {
        qlm_atomic_set(&s->napping, 0);
        return 1;
    }
    const xt_u64 tick = qlm_gettimeus() / QLM_TICK_US;
    return (long)(SCHED_TICKS_PER_SECOND_TICK - tick % SCHED_TICKS_PER_SECOND_TICK);
}

}  // namespace

namespace {

int pass_sleep_cond(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    return linux_kthread_should_stop() || qlm_atomic_read(&ccp->scheduler->cmpl_seen) || removed(ccp);
}

// Longest wait before a pass while the drive comes up or shuts down, us: a
// tick of a 1000-Hz kernel. The platform's 16-ms tick suits a running drive,
// whose duties follow the clock; the machines of the bring-up and the
// shutdown poll what they wait for once a pass, and a 16-ms wait before
// each look made every step of theirs a tick long.
constexpr xt_u64 SCHED_TRANSIT_WAIT_US = 1000;

bool in_transit(rvn_controller *ccp) { return sched_system_state(ccp->scheduler) != STS_RUN; }

int transit_wait_cond(void *data)
{
    return wait_thread_cond(data) || pass_sleep_cond(data);
}

// The wait before a pass of a drive that comes up or shuts down: the wake
// condition, a completion since the last pass began (the machine that
// issued the command steps on at once) or SCHED_TRANSIT_WAIT_US.
void transit_wait(rvn_controller *ccp)
{
    rvn_scheduler *s = ccp->scheduler;
    qlm_atomic_set(&s->pass_sleeping, 1);
    qlm_thread_wait_event_timeout_us(&s->scheduler_thread.wait, transit_wait_cond, ccp, SCHED_TRANSIT_WAIT_US);
    qlm_atomic_set(&s->pass_sleeping, 0);
}

// The sleep after a pass. While the drive comes up or shuts down its
// machines advance one round trip to the card per pass, so the sleep ends
// at the first completion since the pass began: a fixed sleep would only
// add its length to every round trip. What the card has already completed
// is processed first, here: a round trip through the driver's completion
// thread to wake this one would cost more than the card took (the wait
// before the next pass then ends at once). A running drive keeps the fixed
// sleep (its host I/O completes all the time).
void sleep_after_pass(rvn_controller *ccp, xt_u32 us)
{
    rvn_scheduler *s = ccp->scheduler;
    if (ccp->comp_only || sched_system_state(s) == STS_RUN) {
        qlm_usleep_interruptible(us);
        return;
    }
    fm_poll_posted(ccp);
    qlm_atomic_set(&s->pass_sleeping, 1);
    qlm_thread_wait_event_timeout_us(&s->scheduler_thread.wait, pass_sleep_cond, ccp, us);
    qlm_atomic_set(&s->pass_sleeping, 0);
}

}  // namespace

int wait_thread_comp_cond(void *data)
{
    return linux_kthread_should_stop() || removed(static_cast<rvn_controller *>(data));
}

void background_tasks(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_u64 now = qlm_gettimeus();
    sch->time_us = now;
    if (now - sch->cur_us > SCHED_SLOW_PASS_US)
        rvn_log(dev, RVN_SCHDL, PL_STH, "background thread get cpu wait %d us cur %lld\n", (int)(now - sch->cur_us),
                (long long)now);
    qlm_sync_set_32bit(&logtime, (xt_u32)(now / 1000));

    block_ctrl *bcp = ccp->blk_ctrl;
    pf_protection_mgr *pfp = ccp->pfp_mgr;
    rvn_hw_hang_checker(dev);
    reset_init_task(ccp->flash_mgr);
    mf_init_task(bcp);
    cp_writer_task(pfp);
    bt_page_load_task(pfp);
    free_system(bcp);
    recycler(ccp->rcl_mgr);
    system_tasks(sch);
    read_retry_task_new(ccp->flash_mgr);
    raid_rebuild_task(ccp->rrb_mgr);
    sweeping_tasks(sch);
    close_sealed_sblock(bcp);
    secure_erase_padding(ccp);
    check_missing_free_fifo(pfp);
    diad_task(ccp->diag_mgr);
    life_meter_update_task(sch);
    erase_retention_scan(sch);

    const xt_u64 end = qlm_gettimeus();
    sch->cur_us = end;
    if (end - sch->time_us > SCHED_SLOW_PASS_US)
        rvn_log(dev, RVN_SCHDL, PL_STH, "background thread occupied %d us cur %lld\n", (int)(end - sch->time_us),
                (long long)end);
    qlm_schedule();
}

xt_u32 scheduler_pass(rvn_controller *ccp)
{
    rvn_scheduler *s = ccp->scheduler;
    if (ccp->comp_only) {
        // A compression-only drive has none of the managers the full pass
        // steps; its reduced machine is all there is to run.
        qlm_atomic_set(&s->sche_state, 4);
        background_comp_tasks(s);
        qlm_atomic_set(&s->sche_state, 5);
        return SCHED_IDLE_SLEEP_US;
    }
    if (!sched_full_pass_ready(ccp)) return SCHED_IDLE_SLEEP_US;
    qlm_atomic_set(&s->sche_state, 3);
    if (qlm_atomic_read(&s->se_in_progress))
        reset_background_machines(ccp, false);
    else if (qlm_atomic_xchg(&s->free_start_req, 0))
        start_free_system(ccp->blk_ctrl);
    qlm_atomic_set(&s->sche_state, 4);
    linux_mutex_lock(&s->scheduler_mutex);
    background_tasks(s);
    linux_mutex_unlock(&s->scheduler_mutex);
    qlm_atomic_set(&s->sche_state, 5);
    const bool busy = is_active_rrb_ctx(ccp->rrb_mgr, ccp->rrb_mgr->cur_active) ||
                      should_run_read_retry(ccp->flash_mgr) || ccp->pfp_mgr->cp_wr_state != CP_WR_IDLE;
    return busy ? SCHED_BUSY_SLEEP_US : SCHED_IDLE_SLEEP_US;
}

int thread_cmd_scheduler(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    rvn_scheduler *s = ccp->scheduler;
    qlm_blk_ftl_thread *t = &s->scheduler_thread;
    const xt_u8 dev = ccp->rvn_devID;
    const bool full = !ccp->comp_only && sched_full_pass_ready(ccp);

    linux_wake_up_interruptible(&t->wait);
    for (MID_OFFSET_TABLE &e : s->mid_offset_table) e.mid = MID_FREE;
    if (full) reset_background_machines(ccp, true);
    linux_mutex_lock(&s->system_state_mutex);
    sched_set_system_state(s, STS_POWER_ON);
    sched_set_shutdown_flag(s, 0);
    if (ccp->pfp_mgr) ccp->pfp_mgr->life_meter_update_state = 0;
    linux_mutex_unlock(&s->system_state_mutex);
    if (full) {
        init_flash_manager(ccp->flash_mgr);
        init_raid_rebuild(ccp->rrb_mgr);
    }
    if (ccp->qlm_mdrv && qlm_cpu_pin_enable()) {
        qlm_set_thd_cpu_group_mask(t->thread, linux_cpu_online_mask());
        qlm_schedule();
    }
    rvn_log(dev, RVN_SCHDL, PL_LOG, "scheduler thread. \n");
    qlm_atomic_set(&s->run_scheduler, THREAD_RUN);

    // The store above overwrites a THREAD_STOP signalled before the thread
    // got here (a build that fails right after starting the scheduler); the
    // stop request that follows such a signal must still end the loop.
    while (qlm_atomic_read(&s->run_scheduler) <= THREAD_RUN && !linux_kthread_should_stop()) {
        if (qlm_atomic_read(&t->state) == QLM_THRD_PARKING) {
            rvn_log(dev, RVN_SCHDL, PL_STH, "%s: scheduler thread (rvn_thread) parked\n", __func__);
            const bool resume = park_until_released(ccp, t);
            rvn_log(dev, RVN_SCHDL, PL_STH, "%s: received cmpl signal\n", __func__);
            if (!resume) {
                rvn_log(dev, RVN_SCHDL, PL_STH, "%s: Stop thread\n", __func__);
                end_thread(s);
            }
            rvn_log(dev, RVN_SCHDL, PL_STH, "%s: Turn thread from freeze to normal\n", __func__);
            qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
        }
        // A snapshot of the tables (another thread) holds the passes.
        if (qlm_atomic_read(&s->run_scheduler) != THREAD_RUN ||
            __atomic_load_n(&s->snapshot_table_on, __ATOMIC_ACQUIRE) == 1) {
            qlm_schedule();
            continue;
        }
        qlm_atomic_set(&s->sche_state, 0);
        if (ccp->comp_only) {
            qlm_thread_wait_event_timeout(&t->wait, wait_thread_comp_cond, ccp, 1);
        } else if (in_transit(ccp)) {
            s->idle_passes = 0;
            transit_wait(ccp);
        } else {
            const long ticks = next_wait_ticks(ccp);
            qlm_thread_wait_event_timeout(&t->wait, ticks > 1 ? wait_nap_cond : run_wait_cond, ccp, ticks);
            qlm_atomic_set(&s->napping, 0);
            // A nap is the thread's own choice: the wait for the CPU that
            // the pass measures starts at its end.
            if (ticks > 1) s->cur_us = qlm_gettimeus();
        }
        if (removed(ccp)) qlm_atomic_set(&t->state, QLM_THRD_SR);
        if (qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&t->state) == QLM_THRD_PARKING) {
            if (!park_until_released(ccp, t)) end_thread(s);
            qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
        }
        qlm_atomic_set(&s->cmpl_seen, 0);
        sleep_after_pass(ccp, scheduler_pass(ccp));
        qlm_schedule();
    }

    rvn_log(dev, RVN_SCHDL, PL_STH, "%s: exit scheduler thread. \n", __func__);
    if (!ccp->comp_only) state_machines_fini(ccp);
    mark_stopped(s);
    return 0;
}

xt_u32 update_mid_offset(rvn_scheduler *sch, xt_u32 mid, xt_u32 len, xt_u32 stream, xt_u32 acc)
{
    const xt_u32 key = mid & 0xFFFFFF;
    for (MID_OFFSET_TABLE &e : sch->mid_offset_table) {
        if (e.mid != key) continue;
        const xt_u32 off = (xt_u32)qlm_atomic_read(&e.offset);
        if (acc) qlm_atomic_add((xt_32)len, &e.offset);
        return off;
    }
    if (stream != 0) return 0;
    for (MID_OFFSET_TABLE &e : sch->mid_offset_table) {
        if (e.mid != MID_FREE) continue;
        e.mid = key;
        qlm_atomic_set(&e.offset, (xt_32)len);
        return len;
    }
    return 0;
}

void delete_mid_offset(rvn_scheduler *sch, xt_u32 mid)
{
    const xt_u32 key = mid & 0xFFFFFF;
    for (MID_OFFSET_TABLE &e : sch->mid_offset_table) {
        if (e.mid != key) continue;
        qlm_atomic_set(&e.offset, 0);
        e.mid = MID_FREE;
        return;
    }
}

// Printed for diagnosis from the thread that waits on the scheduler (an
// empty free queue) while the scheduler changes what it shows, without a
// lock: a field may print stale (suppressed in scripts/tsan.supp).
void print_background_status(rvn_scheduler *sch)
{
    rvn_controller *ccp = sch ? sch->ccp : nullptr;
    if (!ccp || sched_system_state(sch) <= STS_WAIT_BPAGE_LOAD || !sched_full_pass_ready(ccp)) return;
    const xt_u8 dev = ccp->rvn_devID;
    block_ctrl *bcp = ccp->blk_ctrl;
    static const char head[] = "background task status: \n";
    rvn_log(dev, RVN_SCHDL, PL_LOG, head);
    qld_dbgmsg_extra_1(0, dev, RVN_SCHDL, PL_LOG, head);
    static const char fmt[] =
        "blk fifo st %d, reset %d, mf_init %d, cp_wr %d, bt page load %d, free sys %d free cond %d, recycler %d, "
        "system %d, retry empty %d, rrb %d, cur virg blk %d, time_us %lu, tm_1ms %lu, tm_1sec 0x%xh, shutdown tm_us "
        "%lu\n";
    const int fifo_st = get_blk_fifos_status(bcp);
    const int reset = get_reset_init_state(ccp->flash_mgr);
    const int free_cond = free_blks_full(bcp) && bcp->copy_wl_block_index1 == 0;
    const int rcl = (int)get_recycler_state(ccp->rcl_mgr, FAST_RECYCLE);
    const int retry_empty = rvn_bg_read_retry_count(ccp) == 0;
    const int rrb = (int)is_active_rrb_ctx(ccp->rrb_mgr, ccp->rrb_mgr->cur_active);
    const int virgin = (int)bcp->block_manager.curVirginBlock;
    rvn_log(dev, RVN_SCHDL, PL_LOG, fmt, fifo_st, reset, bcp->mf_init_state, ccp->pfp_mgr->cp_wr_state,
            ccp->pfp_mgr->bt_page_load_state, get_free_system_state(bcp), free_cond, rcl, sched_system_state(sch),
            retry_empty, rrb, virgin, (unsigned long)sch->time_us, (unsigned long)sch->time_1ms, sch->time_1sec,
            (unsigned long)sch->shutdown_time);
    qld_dbgmsg_extra_1(0, dev, RVN_SCHDL, PL_LOG, fmt, fifo_st, reset, bcp->mf_init_state, ccp->pfp_mgr->cp_wr_state,
                       ccp->pfp_mgr->bt_page_load_state, get_free_system_state(bcp), free_cond, rcl,
                       sched_system_state(sch), retry_empty, rrb, virgin, (unsigned long)sch->time_us,
                       (unsigned long)sch->time_1ms, sch->time_1sec, (unsigned long)sch->shutdown_time);
}
