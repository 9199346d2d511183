// Stand-ins for bootload_standins.h. Active-block sequence ids for the slots
// the open-block scan left empty, until the block manager's own scan lands.
#include "bootload_standins.h"

#include "block.h"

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
