// Stand-ins for the write streams' services that the error-handling manager
// uses until the write streams are built: the unit index of a PBA (counted
// here as good die positions per page row, single-pass pages only) and the
// map-page superblock whose program failed (taken from the system stream's
// open slot that counts exactly one program error).
#include "address.h"
#include "block.h"
#include "error_handling.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

xt_u32 rvn_cur_valid_b2n(xt_u8 drive, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(drive);
    if (!ccp || !ccp->blk_ctrl)
        return 0;
    const block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u32 c = addr_die_pos(g, pba);
    xt_u32 k = 0, j = 0;
    for (xt_u32 e = 0; e < g->num_blk_entrity; e++) {
        const xt_u64 p = (pba & ~((xt_u64)g->blk_entrity_mask << g->cf->sw_off_ch)) | ((xt_u64)e << g->cf->sw_off_ch);
        if ((e & 31) == 31 || (get_vbd_pl_mask(bcp, p) & 0xF) == (g->blk_all_bad_flags & 0xF))
            continue;
        k++;
        if (e < c)
            j++;
    }
    return j + addr_page(g, pba) * k;
}

xt_u32 mpage_error_sblock(rvn_controller *ccp)
{
    for (const qlm_active_blk &a : ccp->blk_ctrl->block_manager.blk_fifo.blk_list)
        if (a.stream == RVN_SYS_STREAM && (a.status == BS_ACTIVE_BLOCK || a.status == BS_OPEN_BLOCK) &&
            qlm_atomic_read(&a.prog_error) == 1)
            return a.blk_id;
    return 0xFFFFFFFF;
}
