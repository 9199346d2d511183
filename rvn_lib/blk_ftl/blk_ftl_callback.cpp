// Completion relay. The driver finishes most completions in the calling
// (completion) context; one it cannot finish there is queued through one of
// the element's 65 links on the drive's list, which the relay thread drains
// through the driver.
#include "blk_ftl_callback.h"

#include "blk_ftl_coh.h"
#include "qlm_assert.h"

namespace {

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// ms clock value of the last slow-completion report, shared by all drives
// (the report is rate-limited across drives on purpose).
volatile xt_u32 g_slow_report_ms;

qlm_blk_ftl_thread *relay_record(qlm_mul_drv *d) { return &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_BLK_FTL_CB]; }

int relay_has_work(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    return qlm_atomic_read(&d->blk_ftl_cb_queue_number) || qlm_drive_frozen(d) ||
           qlm_atomic_read(&relay_record(d)->state) == QLM_THRD_PARKING || linux_kthread_should_stop();
}

int blk_ftl_cb_thread(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    qlm_blk_ftl_thread *rec = relay_record(d);
    linux_wake_up_interruptible(&d->blk_ftl_cb_thread_wait);
    int budget = QLM_CB_BUDGET;
    while (!linux_kthread_should_stop()) {
        // Every entry, freeze, park and stop wakes the queue: no time-out
        // is needed to see them, and an idle drive's relay sleeps.
        (void)qlm_thread_wait_event_interruptible(&rec->wait, relay_has_work, d);
        if (linux_kthread_should_stop()) break;
        (void)qlm_kthread_park(d, rec);
        if (!qlm_atomic_read(&d->blk_ftl_cb_queue_number)) continue;
        blk_ftl_cb_dequeue(d);
        if (--budget == 0) {
            qlm_schedule();
            budget = QLM_CB_BUDGET;
        }
    }
    qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
    linux_complete_all(&rec->exited);
    rvn_log(dev_of(d), BLK_SCHD, PL_ACT, "%s: Complete block FTL callback thread\n", "blk_ftl_cb");
    return 0;
}

int relay_started(void *arg) { return relay_record(static_cast<qlm_mul_drv *>(arg))->thread != nullptr; }

}  // namespace

qlmError blk_ftl_cb_callback(qlmError status, void *context, xt_u32 index)
{
    auto *elem = static_cast<blk_ftl_callback_elem *>(context);
    blk_ftl_coh_bio *v = elem->coh_bio;
    qlm_mul_drv *d = elem->qlm_mdrv;
    const xt_u64 t0 = qlm_gettimeus();
    // The driver's "drive gone" status.
    if (status == ERROR_WRITE_CMPL_GONE) elem->error = (xt_u16)ERROR_DEVICE_GONE;
    if (elem->pf_data_move) {
        // The mover's write keeps the first failure of its two callbacks.
        if (status != NO_ERROR && !elem->error) elem->error = (xt_u16)status;
        return qlm_drive_frozen(d) ? NO_ERROR : blk_ftl_cmpl_write(elem);
    }
    if (d->tot_rec_cmd) {
        linux_this_cpu_add_xt_64(d->tot_rec_cmd, 1);
    }
    if (qlm_drive_frozen(d)) return NO_ERROR;
    if (v->source == 0 && v->is_extra_bio == 0 && v->cb_para) qlm_set_time(v->cb_para, QLM_TIME_CB);
    elem->error = (xt_u16)(status == ERROR_WRITE_CMPL_GONE ? ERROR_DEVICE_GONE : status);
    xt_u32 deferred = 0;
    // The completion may end the request and free its record.
    const xt_u32 rw = v->rw;
    const qlmError r = blk_ftl_complete_hotio(elem, index);
    if (r == ERROR_ASSERT) return r;
    if (r != NO_ERROR) {
        const xt_32 slot = qlm_atomic_add_return(1, &elem->idx) - 1;
        if (slot > (xt_32)QLM_CB_RLIST - 1) {
            (void)QLM_BLK_ASSERT(d, 2005);
            return ERROR_ASSERT;
        }
        elem->rlist[slot].idx = (xt_u32)slot;
        unsigned long flags = 0;
        xt_u64 ts = 0;
        linux_spin_lock_irqsave_ts(&d->blk_ftl_cb_mutex, &flags, &ts);
        qlm_list_add_tail(&elem->rlist[slot].list, &d->blk_ftl_cb_queue);
        linux_spin_unlock_irqrestore_ts(&d->blk_ftl_cb_mutex, flags, ts);
        qlm_atomic_inc(&d->blk_ftl_cb_queue_number);
        linux_wake_up_interruptible(&relay_record(d)->wait);
        deferred = 1;
    }
    const xt_u64 el = qlm_gettimeus() - t0;
    // The completions of every CPU test and take the report's turn.
    const xt_u32 now_ms = qlm_sync_fetch(&logtime);
    if (el > QLM_CB_SLOW_US && now_ms - qlm_sync_fetch(&g_slow_report_ms) > QLM_CB_SLOW_REPORT_MS) {
        qlm_sync_set_32bit(&g_slow_report_ms, now_ms);
        rvn_log(dev_of(d), BLK_SYS, PL_WNT, "%s %d:cpuid %u write command %u completion takes too long %llu us relay %u\n",
                __func__, __LINE__, (unsigned)qlm_get_cpuid(), (unsigned)rw, (unsigned long long)el, (unsigned)deferred);
    }
    // A deferred completion is taken all the same: the device layer's write
    // completion keeps the command slot on any other answer, and a placed
    // write deferred to the relay would never give its slot back.
    return NO_ERROR;
}

qlmError blk_ftl_cb_init(qlm_mul_drv *d)
{
    QLM_INIT_LIST_HEAD(&d->blk_ftl_cb_queue);
    __linux_spin_lock_init(&d->blk_ftl_cb_mutex);
    qlm_atomic_set(&d->blk_ftl_cb_queue_number, 0);
    qlm_blk_ftl_thread *rec = relay_record(d);
    linux_init_waitqueue_head(&rec->wait);
    linux_init_waitqueue_head(&d->blk_ftl_cb_thread_wait);
    d->tot_rec_cmd = linux_alloc_percpu(sizeof(xt_64), sizeof(xt_64));
    rvn_log(dev_of(d), BLK_SCHD, PL_ACT, "%s: Create block FTL callback thread\n", __func__);
    if (!qlm_thread_create(&rec->thread, blk_ftl_cb_thread, d, "blk_ftl_cb")) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    (void)qlm_thread_wait_event_interruptible(&d->blk_ftl_cb_thread_wait, relay_started, d);
    qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
    linux_init_completion(&rec->parked);
    linux_init_completion(&rec->asserted);
    linux_init_completion(&rec->exited);
    qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    rec->stopped = 0;
    qlm_thread_rec_set_inited(rec);
    return NO_ERROR;
}

void blk_ftl_cb_free(qlm_mul_drv *d)
{
    qlm_blk_ftl_thread *rec = relay_record(d);
    if (!qlm_drive_frozen(d) && rec->pid && rec->thread) {
        (void)linux_kthread_stop(rec->thread);
        rec->thread = nullptr;
        qlm_atomic_set(&rec->state, QLM_THRD_PARKING);
        linux_complete(&rec->parked);
        (void)linux_wait_for_completion_timeout(&rec->exited, 1);
    } else if (rec->thread && qlm_atomic_read(&rec->state) == QLM_THRD_STOPPED) {
        // Ended by the freeze: only its handle is left to reap.
        (void)linux_kthread_stop(rec->thread);
        rec->thread = nullptr;
    }
    qlm_atomic_set(&d->blk_ftl_cb_queue_number, 0);
    linux_free_percpu(d->tot_rec_cmd);
    d->tot_rec_cmd = nullptr;
}

qlmError blk_ftl_rmw_callback(qlmError status, void *context, xt_u32)
{
    auto *elem = static_cast<blk_ftl_callback_elem *>(context);
    blk_ftl_coh_bio *v = elem->coh_bio;
    qlm_mul_drv *d = elem->qlm_mdrv;
    // A failed edge read must not be merged into the write: the status is
    // kept and the merge fails the write instead of writing what the read
    // did not fill.
    if (status != NO_ERROR) elem->error = (xt_u16)status;
    for (xt_u32 n = 1; !qlm_atomic_read(&v->rmw_sent); n++) {
        qlm_schedule();
        if (n % 1024 == 0)
            rvn_log(dev_of(d), BLK_REQ, PL_LOG, "%s waiting rmw sent rmw cb page %lx %lx map %lx %lx\n", __func__,
                    (unsigned long)v->coh_bio_lba.page_start_lba, (unsigned long)v->coh_bio_lba.page_end_lba,
                    (unsigned long)v->coh_bio_lba.map_start_lba, (unsigned long)v->coh_bio_lba.map_end_lba);
    }
    if (qlm_atomic_dec_return(&v->rmw_remain_act_num) != 0) return NO_ERROR;
    v->rmw_state = 2;
    if (v->flex_unaligned) {
        const xt_32 sent = qlm_atomic_read(&v->rmw_sent);
        for (xt_32 i = 0; i < sent && i < (xt_32)QLM_CB_RLIST; i++) {
            // A read the driver split holds a token of its own (tagged in
            // its top 16 bits) and the read cache's buffers behind it.
            const xt_u64 tok = elem->rd_ctx.token[i];
            if ((tok >> 48) == QLM_SPLIT_TOKEN_TAG) {
                xt_u32 size = 0;
                (void)qlm_split_token_release(d->dev_handle, reinterpret_cast<void *>(static_cast<uintptr_t>(tok)),
                                              &size);
                if (size) dec_cache_cnt(dev_of(d), size);
            }
            elem->rd_ctx.token[i] = 0;
        }
    }
    blk_ftl_insert_bio_to_readylist(d, v, 1);
    return NO_ERROR;
}
