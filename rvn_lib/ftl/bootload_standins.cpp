// Stand-ins for bootload_standins.h. The open-block scan only finishes a
// start after an orderly stop (every stream sealed) and stops a start after a
// power loss with a message, leaving the drive not ready and its data
// untouched.
#include "bootload_standins.h"

#include "bbd_scan.h"
#include "block.h"
#include "log.h"
#include "pf_decide.h"
#include "pf_protection.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

void scan_act_blk_seq(block_ctrl *bcp)
{
    qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    xt_u32 max = 0;
    for (const qlm_active_blk &a : f->blk_list)
        if (a.seq_id > max) max = a.seq_id;
    bcp->seq_num = max + 1;
    for (xt_u8 j = 0; j < 3; j++)
        for (qlm_active_blk &a : f->blk_list)
            if (!a.seq_id && a.status <= BS_OPEN_BLOCK && (a.stream == j || a.stream == j + 3))
                a.seq_id = bcp->seq_num++;
}


xt_u8 pf_delta_length(const block_ctrl *, xt_u64, xt_u32) { return 0; }

void pf_create_skip_maps(block_ctrl *bcp, xt_u32 sblock, xt_u8 stream)
{
    if (sblock >= bcp->geo.cf->num_blk) return;
    create_skip_maps(bcp, sblock, stream);
    BLOCK_PARAM *bp = &bcp->block_manager.blockTable[sblock];
    bp->stream = stream;
    bp->total_aval_len = bp->freeSpace = get_sblock_space(bcp, sblock, 1);
}

namespace {
void stop_once(pf_protection_mgr *pmp, const char *what)
{
    // The stop is deliberate, not a hung load: the load's time-out is
    // disarmed, so the drive stays not ready instead of freezing later.
    pmp->bt_status = BT_IDLE;
    if (pmp->pf_stop_logged) return;
    pmp->pf_stop_logged = 1;
    rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ERR,
            "%s after a power loss is not available: boot load stops at state %d, drive stays not ready\n", what,
            pmp->bt_page_load_state);
}
}  // namespace

void bt_pf_scan(pf_protection_mgr *pmp)
{
    if (!pmp->ccp->is_gsd) {
        stop_once(pmp, "open-block scan");
        return;
    }
    pmp->bt_status = BT_DONE;
    pmp->bt_page_load_state = BT_PF_DONE;
}
