// Drive close and teardown.
#include "teardown.h"

#include "b2n_manager.h"
#include "error_handling.h"
#include "kmem_cache_mgr.h"
#include "log.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "system_state.h"

namespace {

constexpr xt_u32 FIRST_IO_QID = 16;
constexpr xt_u32 LAST_INTERNAL_QID = 15;
// Queues of a write stream beyond its wrq_per_stream host write queues.
constexpr xt_u32 EXTRA_WRITE_QUEUES = 3;

bool stopped(const qlm_blk_ftl_thread *t) { return qlm_atomic_read(&t->state) >= QLM_THRD_STOPPED; }

// Asks a device-layer thread to end and waits until it has; the record
// keeps no handle afterwards.
void stop_thread(qlm_blk_ftl_thread *t)
{
    if (!t->thread) return;
    linux_kthread_stop(t->thread);  // also reaps a thread that ended itself
    // The scheduler's last pass looks at the buffer-to-NAND thread's handle.
    __atomic_store_n(&t->thread, nullptr, __ATOMIC_RELEASE);
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
}

int sched_thread_gone(void *data)
{
    const qlm_blk_ftl_thread *t = &static_cast<const rvn_scheduler *>(data)->scheduler_thread;
    return !t->thread || stopped(t);
}

// Waits until the scheduler thread has ended its loop; its exit wakes the
// wait, the one-tick time-out only backs that up.
void wait_sched_stopped(rvn_scheduler *s)
{
    while (!qlm_thread_wait_event_timeout(&s->thread_wait_queue, sched_thread_gone, s, 1)) {
    }
}

int shutdown_settled(void *data)
{
    const rvn_controller *ccp = static_cast<const rvn_controller *>(data);
    return sched_system_state(ccp->scheduler) == STS_SHUTDOWN_END || qlm_atomic_read(&ccp->surprising_remove) ||
           qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->probe_sr);
}

void close_device(rvn_controller *ccp, const char *prefix)
{
    const int r = qlm_device_close(ccp->dev_handle);
    if (r < 0) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ACT, "%s: %sCan't close %s.\n", "rvnv_destroy_table", prefix,
                ccp->dev_name);
        return;
    }
    rvn_log(ccp->rvn_devID, RVN_INIT, PL_ACT, "%s: %s%s closed, refcnt %d.\n", "rvnv_destroy_table", prefix,
            ccp->dev_name, r);
    if (r == 0) qlm_dump_stack();
}

// Releases everything the open and the build allocated for the drive; the
// threads are stopped first so that none runs on a released manager.
int release_controller(rvn_controller **slot, const char *func)
{
    rvn_controller *ccp = slot ? *slot : nullptr;
    if (!ccp) return -22;
    const xt_u8 dev = ccp->rvn_devID;
    rvn_log(dev, RVN_INIT, PL_ACT, "%s: has been called\n", func);
    rvn_controller_unbuild(ccp);
    kmem_page_mgr_exit(dev);
    destroy_memory_module(ccp->pkmem_mgr, dev);
    ccp->pkmem_mgr = nullptr;
    linux_mutex_destroy(&ccp->dce_mutex);
    rvn_ctrl_slot_set(slot, nullptr);
    rvn_ctrl_free(ccp, ccp);
    return 0;
}

void stop_scheduler_frozen(rvn_controller *ccp)
{
    rvn_scheduler *s = ccp->scheduler;
    const xt_u8 dev = ccp->rvn_devID;
    qlm_blk_ftl_thread *t = &s->scheduler_thread;
    rvn_log(dev, RVN_INIT, PL_ACT, "%s: detected device freeze state.\n", "rvnv_destroy_table");
    // The buffer-to-NAND and error-handling threads are parked by the freeze;
    // they must end before their managers are released, and the scheduler's
    // exit path waits for the buffer-to-NAND thread: they go first.
    if (ccp->b2n_mgr) stop_thread(&ccp->b2n_mgr->buf2nand_mgr_thread);
    if (ccp->err_hdl_mgr) stop_thread(&ccp->err_hdl_mgr->rvn_err_hdl_mgr_thread);
    if (!stopped(t) && t->thread) {
        linux_kthread_stop(t->thread);
        t->thread = nullptr;
    }
    rvn_log(dev, RVN_INIT, PL_ACT, "%s: thread state %d, wait rvn thread to stop...\n", "rvnv_destroy_table",
            qlm_atomic_read(&t->state));
    wait_sched_stopped(s);
    rvn_log(dev, RVN_INIT, PL_ACT, "%s: Complete rvn thread \n", "rvnv_destroy_table");
    if (!ccp->comp_only) rvn_mq_resource_release(dev);
}

void shut_down(rvn_controller *ccp)
{
    rvn_scheduler *s = ccp->scheduler;
    const xt_u8 dev = ccp->rvn_devID;
    if (!system_shutdown(s)) rvn_log(dev, RVN_INIT, PL_ACT, "There is a shutdown in progress already!\n");
    rvn_log(dev, RVN_INIT, PL_ACT, "Device %s ID %d is starting system shutdown!\n", ccp->dev_name, dev);
    // A drive whose build left the scheduler nothing to run never reaches
    // the end of the shutdown states; there is nothing to wait for.
    const bool machine_runs = ccp->comp_only || sched_full_pass_ready(ccp);
    // Every state change, freeze and removal wakes the wait.
    while (machine_runs && !qlm_thread_wait_event_timeout(&s->thread_wait_queue, shutdown_settled, ccp, 1)) {
    }
    rvn_log(dev, RVN_INIT, PL_ACT, "Finish system shutdown!\n");
    // The stop takes effect at the loop test, after the scheduler's current
    // pass: nothing needs a pause to settle first.
    signal_scheduler_thread(s, THREAD_STOP);
    if (!ccp->comp_only) {
        if (ccp->b2n_mgr) stop_thread(&ccp->b2n_mgr->buf2nand_mgr_thread);
        if (ccp->err_hdl_mgr) stop_thread(&ccp->err_hdl_mgr->rvn_err_hdl_mgr_thread);
    }
    wait_sched_stopped(s);
    if (!ccp->comp_only) rvn_mq_resource_release(dev);
}

}  // namespace

void rvnv_destroy_table(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    if (ccp->goldimg) {
        close_device(ccp, "goldimg, ");
        release_controller(&g_rvn_ctrl[dev_id], "rvn_controller_delete");
        return;
    }
    if (!ccp->scheduler) return;
    if (qlm_atomic_read(&ccp->flag_dev_freeze))
        stop_scheduler_frozen(ccp);
    else
        shut_down(ccp);
    close_device(ccp, "");
    if (ccp->comp_only)
        rvn_controller_comp_delete(&g_rvn_ctrl[dev_id]);
    else
        rvn_controller_delete(&g_rvn_ctrl[dev_id]);
    rvn_log(RVN_NO_DRIVE, RVN_INIT, PL_ACT, "Quit FTL thread!\n");
}

void destroy_table(void)
{
    for (xt_u8 i = 0; i < QLM_MAX_DRIVES; i++) {
        rvn_controller *ccp = g_rvn_ctrl[i];
        if (ccp && ctrl_built(ccp) == 1) rvnv_destroy_table(i);
    }
}

void rvn_mq_resource_release(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    qlm_ftl_mq_ctx *mq = ccp ? ccp->ftl_mq_ctx : nullptr;
    if (!mq) return;
    rvn_log(dev_id, BLK_SYS, PL_ACT, "Start to free mq resource in rvn\n");
    // The driver takes its queues back by the device handle's pointer.
    void *drv = ccp->dev_handle.fdk;
    if (!drv) {
        // Without the driver's handle there is nothing to hand the queues
        // back through; only the context is reported.
        const qlm_ioq_config &io = mq->ioq_config;
        rvn_log(dev_id, BLK_SYS, PL_ACT, "dev handle null\n");
        rvn_log(dev_id, BLK_SYS, PL_ACT, "credit %d state_remove %d perf %d\n", 0,
                qlm_atomic_read(&mq->vir_surprise_remove), 0);
        rvn_log(dev_id, BLK_SYS, PL_ACT, "drvg %lx ioq %lx cpu %lx %lx debug read %d\n",
                (unsigned long)(uintptr_t)mq->drvg_ctx, (unsigned long)io.tot_ioq, (unsigned long)io.num_cpu,
                (unsigned long)io.tot_active_queue, 0);
        rvn_log(dev_id, BLK_SYS, PL_ACT, "osd_irq %d pdev %d\n", io.tot_msix, io.is_vmd);
        rvn_log(dev_id, BLK_SYS, PL_ACT, "version major %d minor %d\n", 0, 0);
    }
    const qlm_ioq_config &io = mq->ioq_config;
    auto release = [&](xt_u32 qid, const char *fmt) {
        rvn_log(dev_id, BLK_SYS, PL_LOG, fmt, __func__, qid);
        if (drv) qlmv_free_nvmeq(drv, qid, ccp->fr_flag);
    };
    for (xt_u32 q = 1; q <= LAST_INTERNAL_QID; q++) release(q, "%s: free resource of non-io queue %u\n");
    xt_u32 qid = FIRST_IO_QID;
    const xt_u32 read_units = io.isolation ? io.num_stream : 1;
    for (xt_u32 u = 0; u < read_units; u++, qid += io.rdq_per_unit) {
        rvn_log(dev_id, BLK_SYS, PL_LOG, "%s: To free stream=%u read queue resource: qid_start=%u qid_end=%u\n",
                __func__, u, qid, qid + io.rdq_per_unit);
        for (xt_u32 k = 0; k < io.rdq_per_unit; k++) release(qid + k, "%s: free resource of read io queue id=%u\n");
    }
    const xt_u32 per_stream = io.wrq_per_stream + EXTRA_WRITE_QUEUES;
    for (xt_u32 st = 0; st < io.num_stream; st++, qid += per_stream) {
        rvn_log(dev_id, BLK_SYS, PL_LOG, "%s: To free stream=%u write queue resource: qid_start=%u qid_end=%u\n",
                __func__, st, qid, qid + per_stream);
        for (xt_u32 k = 0; k < per_stream; k++)
            release(qid + k, "%s: free resource of hot write io queue id=%u\n");
    }
    // The queue contexts and CPU masks are the driver's: it releases them
    // with its own host state.
    rvn_log(dev_id, BLK_SYS, PL_ACT, "%s: Freed cpu mask\n", __func__);
}

int rvn_controller_delete(rvn_controller **slot) { return release_controller(slot, __func__); }

int rvn_controller_comp_delete(rvn_controller **slot) { return release_controller(slot, __func__); }
