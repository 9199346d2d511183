// The driver's device list: attaching and detaching simulated drives under
// their node names, and the device open and close of the kernel libraries.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qlm_linux_funcs.h"
#include "qlmv_internal.h"

namespace {

// The driver's device list, one entry per node "/dev/qlmv<i>". Entries are
// never freed, so a handle (a pointer to an entry) can always be checked
// against the list without touching freed memory. g_list_lock serialises
// attach, detach, open and close; services only read the atomics.
qlmv_drive g_nodes[QLMV_MAX_NODES];
std::mutex g_list_lock;

qlmv_drive *entry_of(const void *p)
{
    for (auto &n : g_nodes)
        if (&n == p)
            return &n;
    return nullptr;
}

qlmv_drive *entry_by_name(const char *name)
{
    for (auto &n : g_nodes)
        if (n.attached.load() && std::strcmp(n.node, name) == 0)
            return &n;
    return nullptr;
}

bool card_offline(qlmv_drive *d)
{
    return sim_drive_gone(d->media) || !sim_drive_powered(d->media);
}

}  // namespace

int qlmv_errno_of(qlmError e)
{
    switch (e) {
    case NO_ERROR:
        return 0;
    case ERROR_DEVICE_GONE:
        return -ENODEV;
    case ERROR_INVALID_PARAM:
        return -EINVAL;
    case ERROR_MALLOC:
        return -ENOMEM;
    default:
        return -EIO;
    }
}

void qlmv_default_attach_cfg(qlmv_attach_cfg *cfg)
{
    if (!cfg)
        return;
    std::memset(static_cast<void *>(cfg), 0, sizeof(*cfg));
    sim_drive_default_config(&cfg->media);
    cfg->n_queues = QLMV_DEFAULT_QUEUES;
}

qlmError qlmv_attach(int index, const qlmv_attach_cfg *cfg)
{
    if (index < 0 || index >= static_cast<int>(QLMV_MAX_NODES) || !cfg)
        return ERROR_INVALID_PARAM;
    const xt_u32 nq = cfg->n_queues ? cfg->n_queues : QLMV_DEFAULT_QUEUES;
    if (nq > QLMV_MAX_QUEUES)
        return ERROR_INVALID_PARAM;

    std::lock_guard<std::mutex> g(g_list_lock);
    qlmv_drive *d = &g_nodes[index];
    if (d->attached.load())
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;

    sim_drive *media = nullptr;
    qlmError e = sim_drive_open(&cfg->media, &media);
    if (e != NO_ERROR)
        return e;
    simdrive_cmd *cmd = nullptr;
    e = simdrive_cmd_open(media, &cmd);
    if (e != NO_ERROR) {
        sim_drive_close(media);
        return e;
    }

    {
        std::unique_lock<std::shared_mutex> life(d->life);
        d->index = index;
        std::snprintf(d->node, sizeof(d->node), QLMV_NODE_FMT, index);
        d->media = media;
        d->cmd = cmd;
        d->queues.reset(new qlmv_queue[nq]);
        d->nq = nq;
        for (xt_u32 q = 0; q < nq; ++q) {
            d->queues[q].drive = d;
            d->queues[q].qid = q;
        }
        d->target_slot[0] = {rvn_cmpl_driver_cb, nullptr};
        d->target.store(&d->target_slot[0]);
        d->host_closed = false;
        d->posted = d->delivered = d->dropped = 0;
        std::lock_guard<std::mutex> s(d->svc_lock);
        d->spi_mode = QLMV_SPI_OFF;
        d->nor_dump_on = true;
        d->nor_dump_sector = 0;
        d->feat_injected = false;
    }
    d->open_count = 0;
    d->detaching = false;
    d->irq_on = true;
    d->test_hooks = nullptr;
    qlmv_cmpl_start(d);
    d->attached = true;
    return NO_ERROR;
}

qlmError qlmv_detach(int index)
{
    if (index < 0 || index >= static_cast<int>(QLMV_MAX_NODES))
        return ERROR_INVALID_PARAM;
    qlmv_drive *d = &g_nodes[index];
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        if (!d->attached.load())
            return ERROR_INVALID_PARAM;
        if (d->open_count.load() > 0)
            return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        d->detaching = true;
    }
    // The completion thread may be inside the target, which may call the
    // services; it is stopped before the card is torn down under the
    // exclusive lock.
    qlmv_cmpl_stop(d);
    std::lock_guard<std::mutex> g(g_list_lock);
    {
        std::unique_lock<std::shared_mutex> life(d->life);
        qlmv_token_drop_all(d);
        simdrive_cmd_close(d->cmd);
        sim_drive_close(d->media);
        // The card is torn down with the work it held: nothing is owed to
        // this process's commands any more, and the queues go with what
        // they were owed (a record left owed would complete a slot of the
        // next process's as gone at its first power cut).
        d->cmd = nullptr;
        d->media = nullptr;
        d->queues.reset();
        d->nq = 0;
    }
    d->host = nullptr;
    d->test_hooks = nullptr;
    d->attached = false;
    d->detaching = false;
    return NO_ERROR;
}

qlmv_drive *qlmv_drive_at(int index)
{
    if (index < 0 || index >= static_cast<int>(QLMV_MAX_NODES))
        return nullptr;
    qlmv_drive *d = &g_nodes[index];
    return d->attached.load() ? d : nullptr;
}

qlmv_drive *qlmv_drive_of(handle h)
{
    qlmv_drive *d = entry_of(h.fdk);
    if (!d || !d->attached.load() || d->detaching.load() || d->open_count.load() <= 0)
        return nullptr;
    return d;
}

int qlmv_drive_index(const qlmv_drive *d) { return d ? d->index : -1; }
int qlmv_open_count(const qlmv_drive *d) { return d ? d->open_count.load() : -1; }
sim_drive *qlmv_media(qlmv_drive *d) { return d ? d->media : nullptr; }
xt_u32 qlmv_queue_count(const qlmv_drive *d) { return d ? d->nq : 0; }

void qlmv_set_host_ctx(qlmv_drive *d, void *host)
{
    if (d)
        d->host = host;
}

void *qlmv_host_ctx(qlmv_drive *d) { return d ? d->host.load() : nullptr; }

void qlmv_set_gone(qlmv_drive *d, bool gone)
{
    if (!d || !d->attached.load())
        return;
    {
        std::shared_lock<std::shared_mutex> life(d->life);
        if (d->media)
            sim_drive_set_gone(d->media, gone ? QLM_TRUE : QLM_FALSE);
    }
    // The card fails its outstanding work when next asked for completions.
    qlmv_cmpl_kick(d);
}

qlmv_use::qlmv_use(handle h)
{
    qlmv_drive *d = qlmv_drive_of(h);
    if (!d)
        return;
    d->life.lock_shared();
    // Re-checked under the lock: a detach may have begun in between.
    if (!d->media || d->detaching.load() || d->open_count.load() <= 0) {
        d->life.unlock_shared();
        return;
    }
    d_ = d;
}

qlmv_use::~qlmv_use()
{
    if (d_)
        d_->life.unlock_shared();
}

// ---------------------------------------------------------------------------
// Device open and close.
// ---------------------------------------------------------------------------

int qlm_device_open(const char *node_name, handle *h)
{
    if (!node_name || !h)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_list_lock);
    qlmv_drive *d = entry_by_name(node_name);
    if (!d || d->detaching.load())
        return -ENODEV;
    {
        std::shared_lock<std::shared_mutex> life(d->life);
        if (card_offline(d))
            return -ENODEV;
    }
    int hooked = 0;
    if (qlmv_test_service(d, QLMV_SVC_OPEN, const_cast<char *>(node_name), 0, 0, &hooked) && hooked < 0)
        return hooked;
    h->fdu = 0;
    h->fdk = d;
    const int n = ++d->open_count;
    if (n == 1)
        qlmv_cmpl_host_gate(d, true);
    return n;
}

int qlm_device_close(handle h)
{
    qlmv_drive *d;
    int n;
    {
        std::lock_guard<std::mutex> g(g_list_lock);
        d = entry_of(h.fdk);
        if (!d || !d->attached.load() || d->open_count.load() <= 0)
            return -EBADF;
        n = --d->open_count;
        if (n == 0)
            qlmv_cmpl_host_gate(d, false);
    }
    // The device layer releases its controller after its last close: no
    // completion may still be in its dispatcher then. Waited for outside
    // the list lock, as that completion may use the services.
    if (n == 0)
        qlmv_cmpl_drain(d);
    return n;
}
