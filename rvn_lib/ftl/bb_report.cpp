// Bad-block reports; see bb_report.h.
#include "bb_report.h"

#include <cstring>

#include "address.h"
#include "block.h"
#include "health.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

namespace {

// Software PBA of plane p of die d of superblock s as the table reports it.
xt_u64 plane_pba(const qlm_board_nand_type *cf, xt_u64 s, xt_u32 d, xt_u32 p)
{
    xt_u64 pba = (s << cf->sw_off_blk) + ((xt_u64)d << cf->sw_off_gr);
    if (cf->nand_type == 5 && p >= 2)
        return pba + ((xt_u64)(p - 2) << cf->hw_off_pl) + (1ull << (cf->sw_off_pg - 1));
    return pba + ((xt_u64)p << cf->hw_off_pl);
}

} // namespace

xt_u32 get_bb_table(xt_u8 dev_id, void *buf, xt_u32 mode, xt_u32 len)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl || !buf || len < sizeof(rvn_bb_table_hdr)) return ERROR_INVALID_PARAM;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = &ccp->cf;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 dies = bcp->geo.num_blk_phy_entrity;
    rvn_log(dev_id, RVN_BLK, PL_LOG, "Total LUN(block entity) count:%d\n", bcp->geo.num_blk_entrity);
    const xt_u64 planes = (xt_u64)cf->num_blk * dies * cf->num_hw_pl;
    xt_u64 *mf = static_cast<xt_u64 *>(qlm_vmalloc(planes * sizeof(xt_u64) + 8));
    xt_u64 *gbb = static_cast<xt_u64 *>(qlm_vmalloc(planes * sizeof(xt_u64) + 8));
    if (!mf || !gbb) {
        qlm_vfree(mf);
        qlm_vfree(gbb);
        return ERROR_MALLOC;
    }
    xt_u32 nmf = 0, ngbb = 0;
    auto hw_blk = [cf](xt_u64 hw) { return (xt_u32)((hw >> cf->hw_off_blk) & cf->hw_mask_blk); };
    for (xt_u32 s = 0; s < cf->num_blk; s++) {
        for (xt_u32 d = 0; d < dies; d++) {
            unsigned long flags;
            linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
            const PHYBLOCK pb = bm.fblock[s][d];
            linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
            for (xt_u32 p = 0; p < cf->num_hw_pl && p < 4; p++) {
                const bool is_mf = pb.bad_bitmap & (1u << p);
                const bool is_gbb = pb.gbb_bitmap & (1u << p);
                if (!is_mf && !is_gbb) continue;
                const xt_u64 sw = plane_pba(cf, s, d, p);
                const xt_u64 hw = remap_xlat(bcp, sw);
                const xt_u64 e = mode ? hw : sw;
                if (is_mf) {
                    if (cf->nand_type == 5)
                        rvn_log(dev_id, RVN_BLK, PL_LOG,
                                "mf BB  detected block %d, pl %d, remap_die %d, entity %d, pl_temp %d, bb_pl_mask %xh\n", s,
                                p, p >> 1, d, p & 1, pb.bad_bitmap);
                    rvn_log(dev_id, RVN_BLK, PL_LOG,
                            "mf BB  detected, sw pba 0x%x, hw pba %llx lunid:%d,pl:%d, block:%d,hw block:%d\n", (xt_u32)sw,
                            (unsigned long long)hw, d, p, s, hw_blk(hw));
                    mf[nmf++] = e;
                }
                if (is_gbb) {
                    if (cf->nand_type == 5)
                        rvn_log(dev_id, RVN_BLK, PL_LOG,
                                "GBB  detected, sw pba:0x%llx, hw pba %llx lunid:%d,pl:%d, block:%d,hw block:%d\n",
                                (unsigned long long)sw, (unsigned long long)hw, d, p, s, hw_blk(hw));
                    else
                        rvn_log(dev_id, RVN_BLK, PL_LOG,
                                "GBB  detected, sw pba:0x%x, hw pba %llx lunid:%d,pl:%d, block:%d,hw block:%d\n",
                                (xt_u32)sw, (unsigned long long)hw, d, p, s, hw_blk(hw));
                    gbb[ngbb++] = e;
                }
                qlm_usleep(5);
            }
        }
    }
    rvn_bb_table_hdr h{};
    h.mf_total = bm.mf_total_bbd;
    h.total_bad = get_total_bb_cnt(ccp);
    h.grown = h.total_bad - h.mf_total;
    // The record never runs past the caller's buffer: entries that do not
    // fit are left out, factory ones first kept.
    const xt_u32 room = (len - (xt_u32)sizeof(h)) / 8;
    h.mf_cnt = nmf < room ? nmf : room;
    h.gbb_cnt = ngbb < room - h.mf_cnt ? ngbb : room - h.mf_cnt;
    if (h.mf_cnt < nmf || h.gbb_cnt < ngbb)
        rvn_log(dev_id, RVN_BLK, PL_WNT, "%s: table cut to %u of %u entries to fit %u bytes\n", __func__,
                h.mf_cnt + h.gbb_cnt, nmf + ngbb, len);
    xt_u8 *out = static_cast<xt_u8 *>(buf);
    memcpy(out, &h, sizeof(h));
    memcpy(out + sizeof(h), mf, (size_t)h.mf_cnt * 8);
    memcpy(out + sizeof(h) + (size_t)h.mf_cnt * 8, gbb, (size_t)h.gbb_cnt * 8);
    qlm_vfree(mf);
    qlm_vfree(gbb);
    rvn_log(dev_id, RVN_BLK, PL_LOG, "bad block scan, mfbb:%d, gbb:%d, total:%d\n", nmf, ngbb, nmf + ngbb);
    return 0;
}

xt_u32 is_nand_support_otp(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp && ccp->cf.nand_type == 2 ? 1 : 0;
}

void count_bad_pl_in_blks(rvn_controller *ccp, const xt_u64 *list, xt_u32 count, xt_u32 *per_blk)
{
    if (!ccp || !list || !per_blk || count == 0) return;
    const qlm_board_nand_type *cf = &ccp->cf;
    xt_u32 sum = 0;
    for (xt_u32 i = 0; i < count;) {
        const xt_u32 b = (xt_u32)((list[i] >> cf->hw_off_blk) & cf->hw_mask_blk);
        xt_u32 run = 0;
        while (i < count && (xt_u32)((list[i] >> cf->hw_off_blk) & cf->hw_mask_blk) == b) {
            run++;
            i++;
        }
        if (b < cf->num_blk) per_blk[b] = run;
        sum += run;
    }
    rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT, "bbd, bb_cnt %d, bad_pl_sum %d\n", count, sum);
}
