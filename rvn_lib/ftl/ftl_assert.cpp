// The FTL assert and freeze of a drive, the driver's registrations, the
// removal flags and the assert and crash test points.
#include "ftl_assert.h"

#include "b2n_manager.h"
#include "error_handling.h"
#include "log.h"
#include "qlm_nand_log.h"
#include "raid_rebuild.h"
#include "flashmanager.h"
#include "block.h"
#include "scheduler.h"
#include "support_dump.h"
#include "pf_protection.h"

#include <cstdarg>
#include <cstdio>

namespace {

// 1 ms sleep after each one-second wait that timed out.
constexpr xt_u64 ASSERT_WAIT_SLEEP_US = 1000;
// The unopened-drive answer of rvn_set_probe_sr comes after 999 x 5 ms.
constexpr int PROBE_SR_WAITS = 999;
constexpr xt_u64 PROBE_SR_WAIT_US = 5000;

// The acquire load of inited comes before the read of pid, so a pid is compared only in a record
// already marked as filled in. Stopped records never match, which keeps a pid that the kernel has
// reused from being taken for the old thread.
bool record_matches(const qlm_blk_ftl_thread *t, qlm_pid_t pid)
{
    // Read while a creator may still fill the record in (qlm_thread_rec_set_*).
    return t && qlm_atomic_read(&t->state) != QLM_THRD_STOPPED && __atomic_load_n(&t->inited, __ATOMIC_ACQUIRE) == 1 &&
           __atomic_load_n(&t->pid, __ATOMIC_RELAXED) == pid;
}

qlm_blk_ftl_thread *find_in(qlm_blk_ftl_thread **arr, xt_u32 n, qlm_pid_t pid)
{
    // A null array counts as empty, and null entries are skipped by record_matches, so the arrays
    // may have gaps.
    for (xt_u32 i = 0; arr && i < n; i++)
        if (record_matches(arr[i], pid)) return arr[i];
    return nullptr;
}

// Tries the records held in the pool itself first, then the three arrays of pointers. A null
// answer means the caller is not one of the pool's live threads, and assert_sequence then must not
// park it.
qlm_blk_ftl_thread *find_private(qlm_thread_pool *pool, qlm_pid_t pid)
{
    for (auto &t : pool->thread_array)
        if (record_matches(&t, pid)) return &t;
    if (auto *t = find_in(pool->blk_ftl_coh_thread, pool->coh_thd_cnt, pid)) return t;
    if (auto *t = find_in(pool->mpage_threads, pool->mpage_thd_cnt, pid)) return t;
    return find_in(pool->bg_polling_threads, pool->bg_poll_thd_cnt, pid);
}

// The step of the start a drive that is not running yet is in, in words.
const char *start_step(const rvn_controller *ccp)
{
    const rvn_scheduler *s = ccp->scheduler;
    // A scheduler or power-loss manager that does not exist yet is given its initial state, so the
    // function can be used at any point of the start.
    const xt_u8 st = s ? sched_system_state(s) : (xt_u8)STS_POWER_ON;
    if (st == STS_MF_INIT || st == STS_WAIT_MF_BBD) return "the bad-block scan of a new card";
    const xt_u32 bt = ccp->pfp_mgr ? pf_load_state(ccp->pfp_mgr) : (xt_u32)BT_CTX_INIT;
    if (bt >= BT_LOAD_SCREEN && bt <= BT_LOAD_PADDING_DONE) return "the load of the checkpoint";
    if (bt >= BT_PF_DATA_CHECK && bt <= BT_PF_DATA_COPYBACK_COMPLETION)
        return "the copy-back of the data the card saved at a power loss";
    if (bt >= BT_LOAD_LOG_PAGE_SCREEN && bt <= BT_LOAD_LOG_PAGE_SCAN_DONE) return "the replay of the system log pages";
    if (bt >= BT_LOAD_CRC32_MISMATCH && bt <= BT_LOAD_VERSION_INCOMPATIBLE) return "the check of the checkpoint";
    if (bt >= BT_PF_HANDLE && bt <= BT_PF_SCAN_END) return "the scan of the open blocks";
    if (bt >= BT_PF_FIND_LAST_4K && bt <= BT_PF_SCAN_FIRST_MAPLOG_4K_WAIT) return "the walk to the end of the system band";
    if (bt >= BT_PF_PARITY_CHECK && bt <= BT_PF_PARITY_RECOVER_DONE) return "the parity check of the open blocks";
    if (bt >= BT_PF_ERASE_BACKUP_BLK && bt <= BT_PF_BACKGROUND_HANDLE) return "the clean-up of the block lists";
    // Reached for each state outside the ranges above, including BT_CTX_INIT when no load has
    // begun.
    return "the start";
}

// Steps 2 to 10 of the assert: freeze, then hand the thread to the driver.
qlmError assert_sequence(rvn_controller *ccp, const char *func, int line)
{
    rvn_scheduler *s = ccp->scheduler;
    // A drive that is already frozen or removed is not frozen again: later asserts return here
    // without a log entry, and the calling thread is not parked.
    if ((s && qlm_atomic_read(&s->device_ready) == CSP_FREEZE) || qlm_atomic_read(&ccp->surprising_remove) ||
        qlm_atomic_read(&ccp->probe_sr))
        return ERROR_ASSERT;
    const xt_u8 dev = ccp->rvn_devID;
    qlm_atomic_set(&ccp->nand_log_print.init_done, 0);
    qlm_atomic_set(&ccp->nand_log_print.should_stop, 1);
    rvn_log(dev, RVN_SYS, PL_ERR, "FTL assert error at function %s line %d call stack:\n", func, line);
    // Before the drive runs, the assert ends its start: the note says where.
    if (!s || qlm_atomic_read(&s->device_ready) != CSP_READY)
        rvn_note_start_fault(ccp, "%s stopped at an internal check (%s, line %d)", start_step(ccp), func, line);
    qlm_dump_stack();
    if (s) {
        // Must follow the start note above, whose test reads device_ready: with CSP_FREEZE already
        // stored, a running drive would look like one that failed to start.
        qlm_atomic_set(&s->device_ready, CSP_FREEZE);
        qlm_atomic_set(&s->run_scheduler, THREAD_STOP);
    }
    qlm_atomic_set(&ccp->flag_dev_freeze, 1);
    // This is the value assert_from_rvn reports; set_rvn_assert_handle clears it again.
    qlm_atomic_set(&ccp->signle_to_blk, 1);
    // Woken only after the flags are stored, so that a waiter that checks its condition again
    // finds the drive frozen.
    sched_wake_state_waiters(s);

    qlm_thread_pool *pool = ccp->priv_thrds;
    // Before get_rvn_thread has registered a pool there is no thread to hand over, but the drive
    // is frozen all the same.
    if (!pool) return ERROR_ASSERT;

    rvn_log(dev, RVN_SYS, PL_ERR, "%s: Freeze RVN retry cnt %d rebuild cnt %d, irq_count %x\n", func,
            rvn_bg_read_retry_count(ccp), ccp->rrb_mgr ? rrb_queued(ccp->rrb_mgr) : 0, linux_irq_count());
    const qlm_pid_t pid = (qlm_pid_t)linux_get_thread_pid(nullptr);
    qlm_completion_t *asserted = nullptr;
    qlm_blk_ftl_thread *self = find_private(pool, pid);
    // The wait below sleeps, which is not allowed in interrupt context or with interrupts off, so
    // even a private thread takes the other path there.
    if (self && !linux_irq_count() && !linux_irqs_disabled()) {
        asserted = &self->asserted;
        rvn_log(dev, RVN_SYS, PL_ERR, "%s: private thread pid = %u\n", func, pid);
        // Set before the assert thread is woken, so that it finds this thread already marked as
        // asserted.
        qlm_atomic_set(&self->state, QLM_THRD_ASSERTED);
        rvn_log(dev, RVN_SYS, PL_ERR, "%s: Assert thread pid=%u\n", func, pid);
        // After the wake-up this thread waits on its own completion for as long as it takes. A
        // wait that times out returns 0, which only leads to a short sleep and another wait of one
        // second.
        if (ccp->assert_thread) linux_wake_up_interruptible(&ccp->assert_thread->wait);
        while (!linux_wait_for_completion_timeout(asserted, linux_get_hz())) qlm_usleep(ASSERT_WAIT_SLEEP_US);
        rvn_log(dev, RVN_SYS, PL_ERR, "%s: Complete assert thread pid=%u\n", func, pid);
        // Marked before the exit, so that find_private no longer matches a thread that is about to
        // end.
        qlm_atomic_set(&self->state, QLM_THRD_STOPPED);
        qlmvdriver_do_exit((int)pid);
    }
    rvn_log(dev, RVN_SYS, PL_ERR, "%s: Encounter non private thread pid=%u irqs_disabled=%u\n", func, pid,
            (unsigned)linux_irqs_disabled());
    // A thread outside the pool is not held: it wakes the assert thread and goes back to its
    // caller with ERROR_ASSERT.
    if (ccp->assert_thread) linux_wake_up_interruptible(&ccp->assert_thread->wait);
    if (s) qlm_atomic_set(&s->run_scheduler, THREAD_STOP);
    return ERROR_ASSERT;
}

}  // namespace

// Keeps the first note and turns down later ones. `taken` goes from 0 (empty) to 1 (being written)
// to 2 (readable), and the exchange from 0 to 1 lets exactly one caller through, so two threads
// never write the text together.
bool rvn_note_once(xt_u32 *taken, char *text, size_t size, xt_u32 *tag, xt_u32 tag_value, const char *fmt,
                   va_list ap)
{
    xt_u32 none = 0;
    if (!__atomic_compare_exchange_n(taken, &none, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return false;
    // The text is cut to size - 1 characters and stays terminated.
    std::vsnprintf(text, size, fmt, ap);
    if (tag) *tag = tag_value;
    // The release store comes after the text and the tag, so a reader that sees 2 also sees both
    // complete.
    __atomic_store_n(taken, 2u, __ATOMIC_RELEASE);
    return true;
}

const char *rvn_note_read(const xt_u32 *taken, const char *text)
{
    // While the state is 1 the reader gets an empty string, not a half-written text.
    return __atomic_load_n(taken, __ATOMIC_ACQUIRE) == 2 ? text : "";
}

void rvn_note_start_fault(rvn_controller *ccp, const char *fmt, ...)
{
    if (!ccp) return;
    va_list ap;
    va_start(ap, fmt);
    // Only the first fault of a start is kept, so errors that follow from it cannot overwrite it.
    const bool first = rvn_note_once(&ccp->start_fault_taken, ccp->start_fault, sizeof ccp->start_fault, nullptr, 0, fmt, ap);
    va_end(ap);
    // The caller that won the claim has finished writing by now, so it may read the text directly.
    if (first) rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "the start failed: %s\n", ccp->start_fault);
}

// The answer is empty both for a drive without a controller and for one without a note. A text
// that is returned lies inside the controller, so it must not be used after the controller is
// gone.
const char *rvn_start_fault(xt_u8 dev_id)
{
    const rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? rvn_note_read(&ccp->start_fault_taken, ccp->start_fault) : "";
}

// May not return: on a private thread that can sleep, the first assert waits for the driver and
// then exits the thread. Other callers get ERROR_ASSERT and have to unwind by themselves, so no
// locks should be held across the call.
qlmError rvn_ftl_assert(rvn_controller *ccp, const char *func, int line)
{
    if (!ccp) return ERROR_ASSERT;
    return assert_sequence(ccp, func, line);
}

qlmError rvn_ftl_panic(rvn_controller *ccp, const char *func, int line)
{
    if (!ccp) return ERROR_ASSERT;
    // Logged ahead of the sequence, so a panic leaves a trace even when the drive is already
    // frozen and the sequence returns at once.
    rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "FTL panic at function %s line %d\n", func, line);
    return assert_sequence(ccp, func, line);
}

int is_private_thrd(qlm_thread_pool *pool, qlm_pid_t pid, qlm_completion_t **asserted)
{
    if (!pool) return 0;
    qlm_blk_ftl_thread *t = find_private(pool, pid);
    if (!t) return 0;
    // Written only on a match; otherwise the caller's pointer keeps its old value.
    if (asserted) *asserted = &t->asserted;
    return 1;
}

qlm_blk_ftl_thread *get_rvn_thread(xt_u8 dev_id, void *qlm_mdrv, qlm_blk_ftl_thread *assert_thread,
                                   qlm_thread_pool *pool)
{
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "init devID %d, qlm_mdrv addr:  %p, %llxh\n", dev_id, qlm_mdrv,
            (unsigned long long)(uintptr_t)qlm_mdrv);
    // Such an address is only reported, with a stack dump; the registration below still goes on.
    if ((uintptr_t)qlm_mdrv < 0xF000) {
        qlm_dump_stack();
        rvn_log(RVN_NO_DRIVE, RVN_B2N, PL_ACT, "init devID %d with an invalid qlm_mdrv addr: %p, %llxh\n", dev_id,
                qlm_mdrv, (unsigned long long)(uintptr_t)qlm_mdrv);
    }
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->scheduler) return nullptr;
    // A null argument leaves an earlier registration in place, so the assert thread and the pool
    // can be registered by separate calls.
    if (assert_thread) ccp->assert_thread = assert_thread;
    if (pool) {
        ccp->priv_thrds = pool;
        // The pool gets pointers to records that live in the scheduler and the managers, so these
        // must outlive its use of them. A manager that does not exist leaves a null slot.
        pool->c_thread_array[QLM_RVN_THREAD_SLOT_SCHED] = &ccp->scheduler->scheduler_thread;
        pool->c_thread_array[QLM_RVN_THREAD_SLOT_B2N] = ccp->b2n_mgr ? &ccp->b2n_mgr->buf2nand_mgr_thread : nullptr;
        pool->c_thread_array[QLM_RVN_THREAD_SLOT_ERR_HDL] = ccp->err_hdl_mgr ? &ccp->err_hdl_mgr->rvn_err_hdl_mgr_thread : nullptr;
    }
    qlm_blk_ftl_thread *t = &ccp->scheduler->scheduler_thread;
    rvn_log(dev_id, RVN_INIT, PL_ACT, "%s: Get RVN thread pid=%u, devID=%u\n", __func__, t->pid, dev_id);
    return t;
}

void rvn_state_machine_function(xt_u8 dev_id, qlm_mdrv_state_machine_fn cb)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // A null callback is ignored and cannot be used to unregister an earlier one.
    if (ccp && cb) ccp->qlm_mdrv_state_machine = cb;
}

void freeze_rvn(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    rvn_scheduler *s = ccp ? ctrl_scheduler(ccp) : nullptr;
    if (!s) return;
    rvn_log(dev_id, RVN_INIT, PL_ACT, "%s set ccp->scheduler->device_ready, CSP_FREEZE\n", __func__);
    // Freezes as an assert does, but leaves signle_to_blk alone, so assert_from_rvn does not
    // report it, and no thread is parked. The waiters are again woken last.
    qlm_atomic_set(&s->device_ready, CSP_FREEZE);
    qlm_atomic_set(&ccp->flag_dev_freeze, 1);
    qlm_atomic_set(&s->run_scheduler, THREAD_STOP);
    sched_wake_state_waiters(s);
}

xt_32 assert_from_rvn(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? qlm_atomic_read(&ccp->signle_to_blk) : 0;
}

void set_rvn_assert_handle(xt_u8 dev_id, xt_u32 action)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // Actions outside the range from QLM_FREEZE_TO_RDONLY to QLM_RDONLY_TO_NORMAL change nothing,
    // and the drive stays frozen.
    if (!ccp || action < QLM_FREEZE_TO_RDONLY || action > QLM_RDONLY_TO_NORMAL) return;
    // The action is stored before device_ready returns to CSP_READY, so a thread that sees the
    // drive ready also finds the action to carry out.
    qlm_atomic_set(&ccp->assert_handle_action, (xt_32)action);
    if (rvn_scheduler *s = ctrl_scheduler(ccp)) qlm_atomic_set(&s->device_ready, CSP_READY);
    qlm_atomic_set(&ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&ccp->signle_to_blk, 0);
}

void rvn_set_surprising_remove(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    // From now on assert_sequence returns at its first test, so a card that has been pulled out
    // does not start the freeze and the hand-over of threads.
    qlm_atomic_set(&ccp->surprising_remove, 1);
    sched_wake_state_waiters(ctrl_scheduler(ccp));
}

qlmError rvn_set_probe_sr(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (ccp) {
        // Has the same effect on later asserts as surprising_remove.
        qlm_atomic_set(&ccp->probe_sr, 1);
        sched_wake_state_waiters(ctrl_scheduler(ccp));
        return NO_ERROR;
    }
    // Without a controller there is nothing to mark, and the call sleeps for 999 x 5 ms, about 5
    // seconds, before it answers. The caller must be able to sleep.
    for (int i = 0; i < PROBE_SR_WAITS; i++) qlm_usleep(PROBE_SR_WAIT_US);
    return ERROR_DEVICE_NOT_READY;
}

xt_u32 rvn_get_ftl_assert_pt(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? (xt_u32)qlm_atomic_read(&ccp->assert_pt) : 0;
}

void rvn_set_ftl_assert_pt(xt_u8 dev_id, xt_u64 value)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // Only the low 32 bits are kept: 0x100000002 arms point 2. A value such as 0xFFFFFFFF is
    // stored as a negative number and comes back unchanged through the cast in
    // rvn_get_ftl_assert_pt.
    if (ccp) qlm_atomic_set(&ccp->assert_pt, (xt_32)(xt_u32)value);
}

qlmError ftl_assert_pt(rvn_controller *ccp, xt_u32 module, xt_u32 location)
{
    if (!ccp) return ERROR_ASSERT;
    rvn_log(ccp->rvn_devID, module, PL_ERR, "%s: trigger assert, index: %d, in base 16: 0x%x\n", __func__,
            (int)location, location);
    // Disarmed before the sequence, which may end this thread, so that one arming fires once.
    qlm_atomic_set(&ccp->assert_pt, 0);
    return assert_sequence(ccp, __func__, __LINE__);
}

namespace {
int crash_point(rvn_controller *ccp, xt_u32 armed, xt_u32 location)
{
    // An armed value of 0 means off, so a test point with location 0 can never fire.
    if (!ccp || armed == 0 || armed != location) return 0;
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_ACT, "crash at crash_loc %x\n", location);
    // The superblock state is printed first, because linux_bug_on stops this thread.
    print_sblock(ccp->blk_ctrl);
    linux_bug_on(true);
    return 0;
}
}  // namespace

int trigger_rvn_crash(rvn_controller *ccp, xt_u32 location)
{
    return ccp ? crash_point(ccp, ccp->crash_loc, location) : 0;
}

int trigger_rvn_crash_pf(rvn_controller *ccp, xt_u32 location)
{
    // Uses its own armed value, so the power-loss points and the ones tested by trigger_rvn_crash
    // are armed independently, even where their location numbers are equal.
    return ccp ? crash_point(ccp, ccp->pf_crash_point, location) : 0;
}
