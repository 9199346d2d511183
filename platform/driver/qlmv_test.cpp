// Test control of the driver stand-in: the hooks a fixture installs on a
// drive, and the driver's side of a swallowed or refused submission.
#include <cerrno>

#include "qlmv_internal.h"

void qlmv_test_set_hooks(qlmv_drive *d, const qlmv_test_hooks *hooks)
{
    if (d)
        d->test_hooks = hooks;
}

simdrive_cmd *qlmv_test_card(qlmv_drive *d)
{
    if (!d || !d->attached.load())
        return nullptr;
    std::shared_lock<std::shared_mutex> life(d->life);
    return d->cmd;
}

bool qlmv_test_service(qlmv_drive *d, qlmv_test_svc svc, void *data, xt_u32 len, xt_u64 arg, int *rc)
{
    const qlmv_test_hooks *h = d ? d->test_hooks.load() : nullptr;
    if (!h || !h->service)
        return false;
    const qlmv_test_call call{svc, data, len, arg};
    return h->service(h->ctx, d, &call, rc);
}

void qlmv_test_placed(qlmv_drive *d, xt_u64 lba, xt_u32 n)
{
    const qlmv_test_hooks *h = d ? d->test_hooks.load() : nullptr;
    if (h && h->placed)
        h->placed(h->ctx, d, lba, n, qlmv_in_polled_delivery());
}

void qlmv_test_reported(qlmv_drive *d, xt_u64 lba, xt_u32 n)
{
    const qlmv_test_hooks *h = d ? d->test_hooks.load() : nullptr;
    if (h && h->reported)
        h->reported(h->ctx, d, lba, n, qlmv_in_polled_delivery());
}

bool qlmv_test_submit(qlmv_drive *d, const rvn_nvme_rw_command *cmd, int *rc)
{
    const qlmv_test_hooks *h = d->test_hooks.load();
    if (!h || !h->submit)
        return false;
    // The command is the head of its slot: queue and slot index come from
    // the slot's control part, as for a command that goes to the card.
    const app_cmd_ctrl &c = reinterpret_cast<const rvn_app_cmd_new *>(cmd)->app_ctrl;
    const xt_u16 qid = static_cast<xt_u16>(c.qid);
    const xt_u16 cid = static_cast<xt_u16>(c.cid);
    qlmv_submit_answer a{QLMV_SUBMIT_CARD, 0, 0, 0, 0};
    h->submit(h->ctx, d, qid, cid, cmd, &a);
    switch (a.action) {
    case QLMV_SUBMIT_CARD:
        return false;
    case QLMV_SUBMIT_REFUSE:
        // A refusal that is not negative would tell the issuer its command
        // was queued when no completion will ever come.
        *rc = a.rc < 0 ? a.rc : -EIO;
        return true;
    case QLMV_SUBMIT_ACCEPT:
        *rc = a.rc < 0 ? 0 : a.rc;
        return true;
    case QLMV_SUBMIT_COMPLETE:
        break;
    }
    {
        std::shared_lock<std::shared_mutex> life(d->life);
        if (!d->cmd)
            return (*rc = -ENODEV), true;
        qlm_nvme_cmpl rec{};
        rec.result = a.result;
        rec.ext_result = a.ext_result;
        rec.status = a.status;
        rec.sq_id = qid;
        rec.command_id = cid;
        rec.opcode = cmd->opcode;
        qlmv_cmpl_post(d, rec);
    }
    qlmv_cmpl_kick(d);
    *rc = a.rc < 0 ? 0 : a.rc;
    return true;
}
