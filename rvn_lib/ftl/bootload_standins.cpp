// Stand-ins for bootload_standins.h. The copy back of the saved groups is
// not built yet: a start that finds some in the backup area says so and goes
// on with the map-log screen and the open-block scan without them.
#include "bootload_standins.h"

#include "block.h"
#include "log.h"
#include "pf_decide.h"
#include "pf_protection.h"
#include "rvn_controller.h"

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


void bt_pf_parse_data_header(pf_protection_mgr *pmp)
{
    rvn_log(pmp->ccp->rvn_devID, RVN_PF, PL_ERR,
            "copy back of the saved groups after a power loss is not available: %d saved units not copied back\n",
            pmp->pf_copyback_cnt);
    pmp->pf_copyback_cnt = 0;
    pmp->pf_copyback_curr = 0;
    pmp->buf = pmp->bpage;
    pmp->bt_page_load_state = pf_log_screen_prepare(pmp);
}
