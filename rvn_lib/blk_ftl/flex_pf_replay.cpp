// The power-fail replay of a flex map, group by group (see flex_pf_replay.h).
#include "flex_pf_replay.h"

#include "l2p_map.h"
#include "pf_recovery.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 kMetaGen = 3000;   // assert id
const qlmError kApply = static_cast<qlmError>(1);

bool lead_lba(qlm_mul_drv *d, xt_u64 lba)
{
    const qlm_l2pmap_ctx *m = d->l2pmap_ctx;
    return m && m->lba_per_zone && (lba % m->lba_per_zone) % d->fmap_size == 0;
}

// One block alone: decided, and installed when it is to be applied.
qlmError one(qlm_mul_drv *d, flex_pf_group *g, xt_u64 lba, mentry e)
{
    const qlmError rc = qlm_pf_do_update(d, lba, e, g->seq, g->stream);
    if (rc == kApply) g->applied++;
    else if (rc == NO_ERROR) g->skipped++;
    return rc == kApply ? NO_ERROR : rc;
}

void empty(flex_pf_group *g)
{
    g->pend_lba = ~0ull;
    g->pend_cnt = 0;
}

// A full group: one run when every block is to be applied and the chunks
// form one; otherwise block by block.
qlmError issue_full(qlm_mul_drv *d, flex_pf_group *g)
{
    const xt_u32 f = g->pend_cnt;
    xt_u32 apply = 0;
    for (xt_u32 k = 0; k < f; k++) {
        const qlmError rc = pf_should_update_l2p(d, g->pend_lba + k, g->pend[k], g->seq, g->stream);
        if (rc == kApply) apply++;
        else if (rc != NO_ERROR) return rc;
    }
    if (apply == f && seq_pba_checker(d->rvn_devID, g->pend, (xt_u8)f)) {
        const qlmError rc = pf_install_l2p(d, g->pend_lba, g->pend, f);
        if (rc != NO_ERROR) return rc;
        g->applied += f;
        empty(g);
        return NO_ERROR;
    }
    return flex_issue_pending_update(d, g);
}

}  // namespace

void flex_pf_group_init(flex_pf_group *g, xt_u32 seq, xt_u32 stream)
{
    empty(g);
    g->seq = seq;
    g->stream = stream;
    g->applied = g->skipped = 0;
}

qlmError flex_issue_pending_update(qlm_mul_drv *d, flex_pf_group *g)
{
    const xt_u64 first = g->pend_lba;
    const xt_u32 n = g->pend_cnt;
    empty(g);
    for (xt_u32 k = 0; k < n; k++) {
        const qlmError rc = one(d, g, first + k, g->pend[k]);
        if (rc != NO_ERROR) return rc;
    }
    return NO_ERROR;
}

qlmError flex_pf_update_l2p(qlm_mul_drv *d, flex_pf_group *g, xt_u64 lba, mentry e)
{
    const xt_u32 f = d->fmap_size;
    if (f < 2 || f > 8 || g->pend_cnt >= f) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, pend: <%d, 0x%llx>, update: <0x%llx, 0x%llx>\n",
                "flex_pf_update_l2p", (int)g->pend_cnt, (unsigned long long)g->pend_lba, (unsigned long long)lba,
                (unsigned long long)e.data);
        for (xt_u32 i = 0; i < 8; i++)
            rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, i: %d, pba: 0x%llx\n", "flex_pf_update_l2p", (int)i,
                    (unsigned long long)g->pend[i].data);
        return QLM_BLK_ASSERT(d, kMetaGen);
    }
    e.nr_extra_lba = 0;
    // Blocks past the drive's end go their own way (the decision skips
    // them); so does the drive's partial last group, which never fills.
    const bool in_range = l2p_map_general_check(d, lba) == NO_ERROR && lba + f <= d->l2pmap_ctx->virt_cap;
    qlmError rc = NO_ERROR;
    if (lead_lba(d, lba) && in_range) {
        rc = flex_issue_pending_update(d, g);
        if (rc != NO_ERROR) return rc;
        g->pend_lba = lba;
        g->pend[0] = e;
        g->pend_cnt = 1;
    } else if (g->pend_cnt && lba == g->pend_lba + g->pend_cnt) {
        mentry pair[2] = {g->pend[g->pend_cnt - 1], e};
        if (!seq_pba_checker(d->rvn_devID, pair, 2)) {
            rc = flex_issue_pending_update(d, g);
            return rc != NO_ERROR ? rc : one(d, g, lba, e);
        }
        g->pend[g->pend_cnt++] = e;
    } else {
        rc = flex_issue_pending_update(d, g);
        return rc != NO_ERROR ? rc : one(d, g, lba, e);
    }
    return g->pend_cnt == f ? issue_full(d, g) : NO_ERROR;
}
