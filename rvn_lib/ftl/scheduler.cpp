// Scheduler record operations used at controller build.
#include "scheduler.h"

#include "b2n_manager.h"
#include "log.h"
#include "rvn_controller.h"

// Lets other threads steer the scheduler thread and sets its write-credit quotas. Signals and
// state changes count as activity, which next_wait_ticks consumes through active and which ends a
// nap under way. Completions go through cmpl_seen instead and end the short waits of a bring-up or
// shutdown.
void signal_scheduler_thread(rvn_scheduler *sch, xt_u8 signal)
{
    qlm_atomic_set(&sch->run_scheduler, signal);
    sched_note_activity(sch);
}

void waitque_init(rvn_scheduler *sch)
{
    linux_init_waitqueue_head(&sch->wait_cmd_queue);
    linux_init_waitqueue_head(&sch->thread_wait_queue);
}

void sched_wake_state_waiters(rvn_scheduler *sch)
{
    if (!sch) return;
    linux_wake_up_interruptible(&sch->thread_wait_queue);
    sched_note_activity(sch);
}

void sched_note_activity(rvn_scheduler *sch)
{
    if (!sch) return;
    // Read first: the common case (already marked) writes nothing shared.
    if (!qlm_atomic_read(&sch->active)) qlm_atomic_set(&sch->active, 1);
    // active is set before this look, while next_wait_ticks sets napping and then reads active
    // again, so one side sees the other's mark. The exchange leaves the wake to a single caller.
    if (qlm_atomic_read(&sch->napping) && qlm_atomic_cmpxchg(&sch->napping, 1, 0) == 1) {
        linux_wake_up_interruptible(&sch->scheduler_thread.wait);
        // The buffer-to-NAND thread looks less often while the drive naps.
        if (sch->ccp) b2n_wake(sch->ccp->b2n_mgr);
    }
}

void sched_note_completion(rvn_scheduler *sch)
{
    if (!sch) return;
    if (!qlm_atomic_read(&sch->cmpl_seen)) qlm_atomic_set(&sch->cmpl_seen, 1);
    if (qlm_atomic_read(&sch->pass_sleeping)) linux_wake_up_interruptible(&sch->scheduler_thread.wait);
}

void rvn_set_max_credit(xt_u8 dev_id, xt_u32 stream, xt_u64 credit)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->scheduler || stream > 2) return;
    const xt_u32 pool = stream == 0 ? 0 : 1;
    // The cap limits the quota to 1024 * 16 = 16384 units of 4 KiB per tick; a credit below 1024
    // shifts down to a quota of 0.
    const xt_u64 c = credit < 0x100000 ? credit : 0x100000;
    sched_set_max_credit(ccp->scheduler, pool, (xt_u32)(c >> 10) * 16);
    rvn_log(RVN_NO_DRIVE, RVN_SCHDL, PL_STH,
            "%s: DevID %d, input stream %d, credit %lldh, set ctrlmax throughput %d MB/s,max credit %d\n", __func__,
            dev_id, stream, (long long)c, (int)((c >> 10) * 4), sched_max_credit(ccp->scheduler, pool));
}
