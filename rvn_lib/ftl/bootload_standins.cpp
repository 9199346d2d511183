// Stand-ins for bootload_standins.h. No padding can be written until the
// power-fail write path exists, and the copy back finds nothing to copy: the
// backup area is never armed.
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

void restore_vu_injected_errors(xt_u32) {}
// No support dumps yet: the snapshot shows nothing.
void rvn_snapshot_tables_pf(xt_u8) {}

void bt_pf_data_check(pf_protection_mgr *pmp)
{
    // The backup addresses are never armed yet (set_pf_backup_pba writes no
    // register), so the card saves nothing at a power cut: nothing to copy
    // back after an orderly stop or a power loss.
    if (!pmp->ccp->is_gsd)
        rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ACT, "power-fail backup area was not armed: nothing to copy back\n");
    pmp->buf = pmp->bpage;
    pmp->bt_page_load_state = pf_log_screen_prepare(pmp);
}
