// Stand-ins for the free system, the read scrub, the
// health figures and the read path's direct read, as far as the first format
// and the bad-plane handling call them (declared in first_format_standins.h
// and bbd_scan.h). Each is the smallest body that lets the format's steps run.
#include "bbd_scan.h"
#include "first_format_standins.h"
#include "grown_bad.h"
#include "pf_protection.h"
#include "rvn_controller.h"

// No free system: nothing is erased.


void rvn_reset_read_scrub(xt_u8) {}

// Bad planes of the whole card: a superblock above the retirement threshold
// counts with all its planes, as do the donor superblocks.
xt_u32 get_total_bb_cnt(rvn_controller *ccp)
{
    const block_ctrl *bcp = ccp->blk_ctrl;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 all = bcp->geo.num_blk_entrity * bcp->geo.cf->num_hw_pl;
    xt_u32 total = 0;
    for (xt_u32 s = 0; s < bcp->geo.cf->num_blk; s++) {
        xt_u32 n = 0;
        for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++) n += count_planes(bcp, (xt_u8)(bm->fblock[s][d].bad_bitmap | bm->fblock[s][d].gbb_bitmap));
        total += n > retired_bb_threshold(bcp) ? all : n;
    }
    for (xt_u32 s = bm->numOfSuperBlock; s < bcp->geo.cf->num_blk; s++) total += all;
    return total;
}

