// Host part of a drive open: parameter block, multi-queue context, callbacks
// and the private-thread pool of one drive.
#include "qlmv_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qlm.h"
#include "qlm_linux_funcs.h"
#include "qlmv_device.h"
#include "qlm_blk_ftl.h"

// The device layer's registration of the driver's drive state machine
// (declared for the library in its ftl_assert.h).
void rvn_state_machine_function(xt_u8 dev_id, void (*cb)(void *mdrv, qlm_device_state state));

namespace {

// A 1.6 TB part: characters 7 to 9 of the part number give the capacity
// class the device layer reads.
constexpr const char *kDefaultOpn = "QLMVSIM016";
constexpr xt_u32 kIntfVersion = 1;
constexpr xt_u8 kDefaultStreams = 1;
// Host read queues and stream-0 write queues when the options name none:
// one of each per online CPU (the device layer picks a submitter's queues by
// its CPU, so submitters on different CPUs never hand out each other's
// completions), at most kMaxPerCpuQueues of each and as many as the driver's
// queues hold beside the fixed ones.
constexpr xt_u32 kMaxPerCpuQueues = 16;

xt_u8 per_cpu_queues(xt_u32 driver_queues, xt_u32 streams)
{
    xt_u32 n = std::min<xt_u32>(linux_num_online_cpus(), kMaxPerCpuQueues);
    // 16 fixed queues, n read queues and `streams` groups of n + 3.
    while (n > 1 && QLM_HWQ_HOST_READ_BASE + n + streams * (n + 3u) > driver_queues) n--;
    return static_cast<xt_u8>(n ? n : 1);
}

bool copy_text(xt_u8 *dst, size_t cap, const char *src)
{
    const size_t n = std::strlen(src);
    if (n >= cap)
        return false;
    std::memset(dst, 0, cap);
    std::memcpy(dst, src, n);
    return true;
}

qlmv_host_drive *host_of_mdrv(void *mdrv) { return static_cast<qlmv_host_drive *>(mdrv); }

void *counted(void *mdrv, void *p)
{
    if (p && mdrv)
        qlm_atomic_inc(&host_of_mdrv(mdrv)->mp_live);
    return p;
}

void uncounted(void *mdrv, const void *p)
{
    if (p && mdrv)
        qlm_atomic_dec(&host_of_mdrv(mdrv)->mp_live);
}

void init_thread_record(qlm_blk_ftl_thread *t)
{
    std::memset(static_cast<void *>(t), 0, sizeof(*t));
    linux_init_waitqueue_head(&t->wait);
    linux_init_completion(&t->parked);
    linux_init_completion(&t->asserted);
    linux_init_completion(&t->exited);
}

void free_queues(qlmv_host_drive *hd)
{
    qlm_ftl_mq_ctx &mq = hd->mq;
    if (!mq.drvg_ctx)
        return;
    for (xt_u32 q = 0; q < mq.ioq_config.tot_ioq; ++q) {
        qlmv_queue_set_depth(mq.drvg_ctx[q].driver_qp, nullptr);
        qlm_vfree(mq.drvg_ctx[q].qlm_app_queue);
    }
    qlm_vfree(mq.drvg_ctx);
    mq.drvg_ctx = nullptr;
    mq.ioq_config.tot_ioq = 0;
}

// One queue context and command table per hardware queue: 16 fixed queues,
// R host read queues, and G groups of W + 3 write queues.
qlmError build_queues(qlmv_host_drive *hd, qlmv_drive *d, const qlmv_host_opts *o)
{
    qlm_ioq_config &io = hd->mq.ioq_config;
    io.num_stream = o->num_stream ? o->num_stream : kDefaultStreams;
    const xt_u8 per_cpu = per_cpu_queues(qlmv_queue_count(d), io.num_stream);
    io.rdq_per_unit = o->rdq_per_unit ? o->rdq_per_unit : per_cpu;
    io.wrq_per_stream = o->wrq_per_stream ? o->wrq_per_stream : per_cpu;
    const xt_u32 tot = QLM_HWQ_HOST_READ_BASE + io.rdq_per_unit + io.num_stream * (io.wrq_per_stream + 3u);
    if (tot > qlmv_queue_count(d))
        return ERROR_INVALID_PARAM;
    io.num_cpu = static_cast<xt_u16>(linux_num_online_cpus());
    io.tot_active_queue = static_cast<xt_u16>(tot);
    auto *ctx = static_cast<qlm_drvq_ctx *>(qlm_vmalloc(tot * sizeof(qlm_drvq_ctx)));
    if (!ctx)
        return ERROR_MALLOC;
    hd->mq.drvg_ctx = ctx;
    io.tot_ioq = static_cast<xt_u16>(tot);
    // CPUs take the host read queues in turn.
    for (xt_u32 c = 0; c < QLM_MAX_CPUS; ++c)
        hd->cpu2rdqid[c] = static_cast<xt_u16>(c % io.rdq_per_unit);
    hd->mq.cpu2rdqid_map = hd->cpu2rdqid;
    for (xt_u32 q = 0; q < tot; ++q) {
        auto *aq = static_cast<qlm_app_queue *>(qlm_vmalloc(sizeof(qlm_app_queue)));
        if (!aq) {
            free_queues(hd);
            return ERROR_MALLOC;
        }
        qlm_app_queue_init(aq);
        ctx[q].blk_ftl_ctx = hd;
        ctx[q].driver_qp = qlmv_queue_qp(d, q);
        ctx[q].qlm_app_queue = aq;
        __linux_spin_lock_init(&ctx[q].lock);
        qlmv_queue_set_depth(ctx[q].driver_qp, &aq->q_depth);
    }
    return NO_ERROR;
}

}  // namespace

void qlmv_default_host_opts(qlmv_host_opts *o)
{
    if (!o)
        return;
    std::memset(o, 0, sizeof(*o));
    o->rsa_mode = 1;
}

qlmError qlmv_host_init(qlmv_host_drive *hd, int index, const qlmv_host_opts *opts)
{
    qlmv_drive *d = qlmv_drive_at(index);
    if (!hd || !d)
        return ERROR_INVALID_PARAM;
    qlmv_host_opts defaults;
    qlmv_default_host_opts(&defaults);
    if (!opts)
        opts = &defaults;

    std::memset(static_cast<void *>(hd), 0, sizeof(*hd));
    hd->index = index;
    std::snprintf(hd->node, sizeof(hd->node), QLMV_NODE_FMT, index);

    bd_param_t &p = hd->param;
    p.intf_ver = kIntfVersion;
    p.goldimg = opts->goldimg;
    p.comp_only = opts->comp_only;
    p.clean = opts->clean;
    p.rsa_mode = opts->rsa_mode;
    p.dev_id = static_cast<xt_u8>(index);
    char sn[32];
    std::snprintf(sn, sizeof(sn), "QLMVSIM%04d", index);
    if (!copy_text(p.opn, sizeof(p.opn), opts->opn ? opts->opn : kDefaultOpn) ||
        !copy_text(p.sn, sizeof(p.sn), opts->sn ? opts->sn : sn))
        return ERROR_INVALID_PARAM;
    p.sn_start_addr = opts->sn_start_addr ? opts->sn_start_addr : sim_drive_sn_start_addr(qlmv_media(d));
    p.rvn_mp_alloc_mem = qlmv_mp_alloc_mem;
    p.rvn_mp_alloc_pages = qlmv_mp_alloc_pages;
    p.rvn_mp_size_get = qlmv_mp_size_get;
    p.rvn_mp_pages_get = qlmv_mp_pages_get;
    p.rvn_mp_mem_put = qlmv_mp_mem_put;
    p.rvn_mp_mem_put_order = qlmv_mp_mem_put_order;

    // The host state stands in as the block FTL's drive context: the pool
    // callbacks get it as their first argument.
    hd->mq.blk_ftl_ctx = hd;
    hd->gctx.ftl_mq_ctx = &hd->mq;
    hd->gctx.bd_param = &hd->param;
    for (auto &t : hd->pool.thread_array)
        init_thread_record(&t);
    qlm_atomic_set(&hd->mdrv_state, QLM_DEVICE_STATE_NOT_READY);
    const qlmError qe = build_queues(hd, d, opts);
    if (qe != NO_ERROR)
        return qe;
    qlmv_set_host_ctx(d, hd);
    qlmv_set_cmpl_target(d, rvn_cmpl_driver_cb, &hd->mq);
    return NO_ERROR;
}

void qlmv_host_fini(qlmv_host_drive *hd)
{
    if (!hd)
        return;
    for (xt_u32 s = 0; s < QLM_PRIV_THREAD_SLOT_TOTAL; ++s)
        (void)qlmv_host_thread_stop(hd, s);
    qlmv_drive *d = qlmv_drive_at(hd->index);
    if (d && qlmv_host_ctx(d) == hd) {
        qlmv_set_cmpl_target(d, nullptr, nullptr);
        qlmv_set_host_ctx(d, nullptr);
    }
    free_queues(hd);
}

qlmv_host_drive *qlmv_host_of(xt_u32 dev_id)
{
    return static_cast<qlmv_host_drive *>(qlmv_host_ctx(qlmv_drive_at(static_cast<int>(dev_id))));
}

qlmError qlmv_host_thread_start(qlmv_host_drive *hd, xt_u32 slot, qlm_thread_fn fn, void *arg, const char *name)
{
    if (!hd || slot >= QLM_PRIV_THREAD_SLOT_TOTAL || !fn || !name)
        return ERROR_INVALID_PARAM;
    qlm_blk_ftl_thread *t = &hd->pool.thread_array[slot];
    if (t->thread)
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    init_thread_record(t);
    qlm_atomic_set(&t->state, QLM_THRD_CREATED);
    if (!qlm_thread_create(&t->thread, fn, arg, name)) {
        qlm_atomic_set(&t->state, QLM_THRD_NONE);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    qlm_thread_rec_set_pid(t, static_cast<qlm_pid_t>(linux_get_thread_pid(t->thread)));
    qlm_thread_rec_set_inited(t);
    return NO_ERROR;
}

int qlmv_host_thread_stop(qlmv_host_drive *hd, xt_u32 slot)
{
    if (!hd || slot >= QLM_PRIV_THREAD_SLOT_TOTAL)
        return -22;
    qlm_blk_ftl_thread *t = &hd->pool.thread_array[slot];
    if (!t->thread)
        return -22;
    t->stopped = 1;
    // A parked thread is let go so that it can see the stop.
    linux_complete_all(&t->parked);
    linux_wake_up(&t->wait);
    int rc = linux_kthread_stop(t->thread);
    t->thread = nullptr;
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    return rc;
}

void qlmv_rvn_thread_register(xt_u8 *dev_id, qlm_blk_ftl_thread *thread, void *ccp)
{
    if (!dev_id)
        return;
    qlmv_host_drive *hd = qlmv_host_of(*dev_id);
    if (hd)
        hd->sched_thread = thread;
    // The drive's controller exists from here on: the health modes reach the
    // drive state machine through it.
    rvn_state_machine_function(*dev_id, qlmv_mdrv_state_machine);
}

// Records the state the device layer asks for and hands it to the block
// FTL's drive context while one runs. In the read-only states (2 and 3) the
// block device takes no writes or discards, under the read/write lock (4)
// no request at all (qlmv_blk_submit); the state holds until the drive's
// host state is set up again for the next open.
void qlmv_mdrv_state_machine(void *mdrv, qlm_device_state state)
{
    if (!mdrv)
        return;
    qlmv_host_drive *hd = host_of_mdrv(mdrv);
    qlm_atomic_set(&hd->mdrv_state, state);
    if (qlm_mul_drv *d = __atomic_load_n(&hd->blk_ftl, __ATOMIC_ACQUIRE)) {
        qlm_atomic_set(&d->device_state, state);
        if (state == QLM_DEVICE_STATE_READONLY || state == QLM_DEVICE_STATE_READONLY_BY_DATALOSS ||
            state == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS)
            __atomic_store_n(&d->read_mode, 1, __ATOMIC_RELAXED);  // the throttle reads it
    }
}

// ---------------------------------------------------------------------------
// Memory-pool callbacks.
// ---------------------------------------------------------------------------

void *qlmv_mp_alloc_mem(void *mdrv, xt_u64 size) { return counted(mdrv, size ? qlm_vmalloc(size) : nullptr); }
void *qlmv_mp_size_get(void *mdrv, xt_u64 size) { return qlmv_mp_alloc_mem(mdrv, size); }
void *qlmv_mp_alloc_pages(void *mdrv, xt_u32 order) { return counted(mdrv, qlm_alloc_pages(order, 0)); }
void *qlmv_mp_pages_get(void *mdrv, xt_u32 order) { return qlmv_mp_alloc_pages(mdrv, order); }

void qlmv_mp_mem_put(void *mdrv, void *ptr)
{
    uncounted(mdrv, ptr);
    qlm_vfree(ptr);
}

void qlmv_mp_mem_put_order(void *mdrv, void *ptr, xt_u32 order)
{
    uncounted(mdrv, ptr);
    if (ptr)
        qlm_free_pages(ptr, order);
}
