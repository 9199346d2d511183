// The driver's compare-and-update of relocated chunks: the map update of a
// garbage-collection (or padding) write, which maps each LBA of the run to
// its new chunk only while the LBA's current entry still lies in the source
// super block. An LBA the host rewrote or trimmed meanwhile keeps its state;
// the relocated copy counts as released space where it went.
#include "l2p_mpage.h"
#include "qlm_blk_ftl.h"

qlmError qlm_dce_update(qlm_mul_drv *d, l2p_update_ctx *u, xt_u32, xt_u64, xt_u32 stream, xt_u32, xt_u32)
{
    if (!d || !u || !u->mentry || stream == HOT_STREAM0) return ERROR_INVALID_PARAM;
    // Padding holds no LBA: the written unit is only accounted.
    if ((u->lba & QLM_NO_LBA) == QLM_NO_LBA) return NO_ERROR;
    u->stream = stream;
    while (u->llen) {
        const qlmError rc = l2p_map_update(d, u);
        if (rc != NO_ERROR) return rc;
        if (!u->rlen) return ERROR_INVALID_L2P_ENTRY;
        for (xt_u32 i = 0; i < u->rlen && u->off + i < L2P_RCTX_NUM; i++) {
            const release_ctx rc2 = u->rctx[u->off + i];
            if (rc2.sid != L2P_NO_SID) l2p_count_released(d, rc2.sid, rc2.len);
        }
        u->lba += u->rlen;
        u->off += u->rlen;
        u->g_off += u->rlen;
        u->llen -= u->rlen;
        u->rlen = 0;
    }
    return NO_ERROR;
}
