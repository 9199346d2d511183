// Factory bad-block scans: marker reads of every plane, the OTP tables of
// NAND types 2, 3 and 5, and the comparison of the two result lists.
#include "bbd_scan.h"
#include "block_diag.h"

#include <algorithm>

#include "address.h"
#include "bbd.h"
#include "block_diag.h"
#include "first_format.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

namespace {

// Stride of the OTP units in rbuf: a raw unit read delivers 4,120 bytes and
// 8 zero bytes; the table copy is the first 4,096 bytes of its unit.
constexpr xt_u32 kOtpUnitStride = RVN_UNIT_BYTES + 8;
// Gap between the issue of two scan reads, us.
constexpr xt_u64 kScanReadGapUs = 5;

// Holds the next scan read back until the gap since the issue of the last
// one (at `issued_us`) has passed. The submission of a read usually takes
// longer than the gap itself, so the delay rarely spins at all.
void scan_read_gap(xt_u64 issued_us)
{
    // With the last read issued at 1000 and the clock now at 1002, 2 us are spent and 3 are
    // waited. The difference is unsigned, so a clock that stepped back gives a huge value and no
    // wait.
    const xt_u64 spent = qlm_gettimeus() - issued_us;
    if (spent < kScanReadGapUs) qlm_udelay(kScanReadGapUs - spent);
}

rvn_controller *ccp_of(block_ctrl *bcp) { return bcp->ccp; }
xt_u8 dev_of(block_ctrl *bcp) { return bcp->ccp->rvn_devID; }
// bbd_read numbers its completion records with this count and bbd_check steps through them with
// it, so both must take it from here.
xt_u32 reads_per_plane(const block_ctrl *bcp) { return bcp->geo.cf->nand_type == 1 ? 2 : 1; }

// Units of the OTP page (table copies) that fit rbuf.
xt_u32 otp_units(const block_ctrl *bcp)
{
    // The limit keeps the last raw unit inside rbuf. The OTP read and its check both use this
    // count, so the check looks only at units that were requested.
    return std::min<xt_u32>(bcp->geo.cf->num_of, BBD_RBUF_BYTES / kOtpUnitStride);
}

bool scan_sane(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // The products are formed in 64 bits so they cannot wrap. With page_data_unit 4 the limit is 4
    // * 4 * 64 = 1024, so 4 planes, num_hw_pt 3 and 64 dies (768) pass.
    const xt_u64 lhs = (xt_u64)cf->num_hw_pl * cf->num_hw_pt * bcp->geo.num_blk_phy_entrity;
    const xt_u64 rhs = (xt_u64)cf->page_data_unit * cf->page_data_unit * 64;
    if (lhs <= rhs) return true;
    rvn_log(dev_of(bcp), RVN_SYS, PL_ERR, "%d %d %d %d %d\n", cf->num_hw_pl, cf->num_hw_pt,
            bcp->geo.num_blk_phy_entrity, cf->page_data_unit, cf->page_data_unit);
    FTL_ASSERT(ccp_of(bcp));
    return false;
}

// Hardware address of a scanned plane: raw while a report runs.
xt_u64 scan_hw(const block_ctrl *bcp, xt_u64 pba)
{
    return bcp->bctx.report ? raw_xlat(bcp, pba) : remap_xlat(bcp, pba);
}

// Issues one scan read; a report reads by raw hardware address.
xt_u32 scan_read(block_ctrl *bcp, void *buf, xt_u64 pba, xt_u32 raid_mode, rvn_callback_t cb, xt_u32 cp, void *ctx)
{
    // Callers pass a software address in both modes and the translation for a report happens here.
    // They must check the result: BBD_READ_NOT_QUEUED and RD_DIRECT_REFUSED both mean that no read
    // was started.
    flash_mgr *fmp = bcp->ccp->flash_mgr;
    if (bcp->bctx.report)
        return direct_read_new(fmp, buf, raw_xlat(bcp, pba), 1, RAID_HWPBA_READ | raid_mode, 0, cb, cp, ctx, nullptr, 0);
    return direct_read_new(fmp, buf, pba, 1, raid_mode, 0, cb, cp, ctx, nullptr, 0);
}

void list_put(xt_u64 *list, xt_u32 *cnt, xt_u64 hw)
{
    // Slot 0 is kept for the count, which is written at the end of the scan, so the first entry
    // goes to list[1]. With a full list hw is not stored, but *cnt still rises.
    if (*cnt + 1 <= BBD_LIST_MAX) list[*cnt + 1] = hw;
    (*cnt)++;
}

void reg_set(handle h, xt_u32 reg, xt_u32 bits) { qlm_reg_write(h, reg, qlm_reg_read(h, reg) | bits); }
void reg_clear(handle h, xt_u32 reg, xt_u32 bits) { qlm_reg_write(h, reg, qlm_reg_read(h, reg) & ~bits); }

xt_u64 hw_key(const block_ctrl *bcp, xt_u64 pba)
{
    return (pba >> bcp->geo.cf->hw_off_blk) & bcp->geo.cf->hw_mask_blk;
}
bool hw_less(const block_ctrl *bcp, xt_u64 a, xt_u64 b)
{
    // The hardware block decides and the whole address only breaks ties. bbd_sort and
    // print_diff_mf_bbd must share this order, or the merge would report planes found in both
    // lists as differences.
    const xt_u64 ka = hw_key(bcp, a), kb = hw_key(bcp, b);
    return ka != kb ? ka < kb : a < b;
}

// Feature commands to every die with `value`.
qlmError feature_all_dies(rvn_controller *ccp, xt_u32 value)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 nch = (xt_u32)cf->num_sw_gr * cf->num_sw_ch;
    // The first die that fails ends the loop; the dies before it keep the new value.
    for (xt_u32 lun = 0; lun < cf->num_lun; lun++)
        for (xt_u32 ce = 0; ce < cf->num_ce; ce++)
            for (xt_u32 ch = 0; ch < nch; ch++)
                if (qlmError st = set_OTP_feature(ccp->dev_handle, ch, ce, lun, value, BBD_OTP_FEATURE_ADDR,
                                                  cf->nand_type);
                    st != NO_ERROR)
                    return st;
    qlm_usleep(1000);
    return NO_ERROR;
}

} // namespace

// Gives the software address of page 0 of plane p. On NAND type 5 the plane number is split: bit 0
// goes to the software plane field and bit 1 to the remap-die field, so p = 2 is plane 0 with the
// remap-die bit set.
xt_u64 bbd_plane_pba(const block_ctrl *bcp, xt_u64 s, xt_u32 d, xt_u32 p)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    xt_u64 pba = (s << cf->sw_off_blk) + ((xt_u64)d << cf->sw_off_gr);
    if (cf->nand_type == 5)
        pba += ((xt_u64)(p & 1) << cf->sw_off_pl) + ((xt_u64)((p >> 1) & 1) << cf->sw_off_remap_die);
    else
        pba += (xt_u64)p << cf->hw_off_pl;
    return pba;
}

xt_u32 bbd_group_size(const block_ctrl *bcp)
{
    const xt_u32 groups = bcp->ccp && bcp->ccp->sw_cfg.bbd_group ? bcp->ccp->sw_cfg.bbd_group : 1;
    // 64 dies with bbd_group 4 give 16 dies a group. The division drops a remainder, so bbd_group
    // has to divide the die count for the groups to reach every die.
    return bcp->geo.num_blk_phy_entrity / groups;
}

static xt_u32 bbd_groups(const block_ctrl *bcp)
{
    return bcp->ccp && bcp->ccp->sw_cfg.bbd_group ? bcp->ccp->sw_cfg.bbd_group : 1;
}

// ---- Buffers and cursors -------------------------------------------------

qlmError bbd_alloc_buffers(block_ctrl *bcp)
{
    bbd_context *c = &bcp->bctx;
    if (__atomic_load_n(&c->alloc_flag, __ATOMIC_SEQ_CST)) return NO_ERROR;
    rvn_controller *ccp = ccp_of(bcp);
    if (!ccp->rvn_mp_size_get) return ERROR_MALLOC;
    c->rbuf = static_cast<xt_u32 *>(ccp->rvn_mp_size_get(ccp->qlm_mdrv, BBD_RBUF_BYTES));
    c->bbd_otp = static_cast<xt_u64 *>(ccp->rvn_mp_size_get(ccp->qlm_mdrv, BBD_LIST_BYTES));
    c->bbd_marker = static_cast<xt_u64 *>(ccp->rvn_mp_size_get(ccp->qlm_mdrv, BBD_LIST_BYTES));
    c->cmpl_ctx = static_cast<rvn_cmpl_ctx *>(ccp->rvn_mp_size_get(ccp->qlm_mdrv, BBD_CMPL_CTX_BYTES));
    // The flag is set before the pointers are checked. If one is missing, bbd_free_buffers gives
    // back those that were had and clears the flag again.
    __atomic_store_n(&c->alloc_flag, 1, __ATOMIC_SEQ_CST);
    if (c->rbuf && c->bbd_otp && c->bbd_marker && c->cmpl_ctx) {
        c->bbd_otp[0] = c->bbd_marker[0] = 0;
        return NO_ERROR;
    }
    bbd_free_buffers(bcp);
    return ERROR_MALLOC;
}

// Scan reads deliver into rbuf and their records lie in cmpl_ctx, so no read may be outstanding
// here. The pointers are cleared, which makes a second call do nothing.
void bbd_free_buffers(block_ctrl *bcp)
{
    bbd_context *c = &bcp->bctx;
    rvn_controller *ccp = ccp_of(bcp);
    for (void *p : {(void *)c->rbuf, (void *)c->bbd_otp, (void *)c->bbd_marker, (void *)c->cmpl_ctx})
        if (p && ccp->rvn_mp_mem_put) ccp->rvn_mp_mem_put(ccp->qlm_mdrv, p);
    c->rbuf = nullptr;
    c->bbd_otp = c->bbd_marker = nullptr;
    c->cmpl_ctx = nullptr;
    __atomic_store_n(&c->alloc_flag, 0, __ATOMIC_SEQ_CST);
}

// The marker scan and the OTP scan share `entity` and `bbd_cnt`, and neither clears the count at
// its end. Without a reset before each scan, the second would go on counting from the first.
void bbd_reset_scan(block_ctrl *bcp)
{
    bbd_context *c = &bcp->bctx;
    c->block = 0;
    c->bbd_group = c->entity = c->plane = 0;
    c->bbd_cnt = 0;
    if (c->rbuf) c->rbuf[0] = 0xFF;
}

// ---- Card settings -------------------------------------------------------

void qlm_scrambler_dis(block_ctrl *bcp)
{
    handle h = ccp_of(bcp)->dev_handle;
    // The whole register is saved, so each call needs its qlm_scrambler_restore before the next
    // one; a second call in a row would save the changed value and the original would be lost.
    bcp->p1_reg = qlm_reg_read(h, BBD_REG_P1);
    qlm_reg_write(h, BBD_REG_P1, bcp->p1_reg | (3u << 8));
    reg_set(h, BBD_REG_LDPC, 1);
}

void qlm_scrambler_restore(block_ctrl *bcp)
{
    handle h = ccp_of(bcp)->dev_handle;
    // Writes back the register as it was saved, so changes made to its other bits in between are
    // lost.
    qlm_reg_write(h, BBD_REG_P1, bcp->p1_reg);
    reg_clear(h, BBD_REG_LDPC, 1);
}

void qlm_seq_read_disable(block_ctrl *bcp) { reg_clear(ccp_of(bcp)->dev_handle, BBD_REG_SEQ_READ, 1u << 19); }
void qlm_seq_read_enable(block_ctrl *bcp) { reg_set(ccp_of(bcp)->dev_handle, BBD_REG_SEQ_READ, 1u << 19); }
void qlm_seq_read_enhance_enable(block_ctrl *bcp) { reg_set(ccp_of(bcp)->dev_handle, BBD_REG_SEQ_READ, 1u << 28); }

qlmError set_OTP_feature(handle h, xt_u32 ch, xt_u32 ce, xt_u32 lun, xt_u32 value, xt_u32 addr, xt_u8 nand_type)
{
    // Each channel has 16 die codes, with 2 per chip enable on type 0 and 4 on the others. Channel
    // 3, chip enable 1, LUN 1 is 1 + 48 + 2 = 51 on type 0 and 1 + 48 + 4 = 53 otherwise. The mask
    // keeps the code clear of addr, which starts at bit 24 of the command word.
    const xt_u32 die = nand_type == 0 ? (lun + ch * 16 + ce * 2) & 0xFF : (lun + ch * 16 + ce * 4) & 0xFF;
    reg_set(h, BBD_REG_P1, 1u << 1);
    qlm_reg_write(h, BBD_REG_FEAT_CMD, 0x00030B00u);
    qlm_reg_write(h, BBD_REG_FEAT_CMD, value * 256);
    qlm_reg_write(h, BBD_REG_FEAT_CMD, (die << 16) + (addr << 24));
    // A card without the feature answers nothing: give up instead of hanging.
    xt_u32 polls = 0;
    // Waits until three responses are counted, sleeping 10 us between polls. Bit 1 of BBD_REG_P1
    // is set only for this exchange and is cleared on both ways out.
    while (qlm_reg_read(h, BBD_REG_FEAT_CNT) < 3) {
        if (++polls >= BBD_FEAT_POLLS) {
            reg_clear(h, BBD_REG_P1, 1u << 1);
            return ERROR_TIMEOUT;
        }
        qlm_usleep(10);
    }
    for (int i = 0; i < 3; i++) (void)qlm_reg_read(h, BBD_REG_FEAT_RESP);
    reg_clear(h, BBD_REG_P1, 1u << 1);
    return NO_ERROR;
}

qlmError set_feature_before_OTP(rvn_controller *ccp) { return feature_all_dies(ccp, 1); }
qlmError clear_feature_after_OTP(rvn_controller *ccp) { return feature_all_dies(ccp, 0); }

// ---- Marker scan ---------------------------------------------------------

qlmError bbd_read_cb(qlmError, void *, xt_u32) { return NO_ERROR; }

// The queue is idle when its free list holds as many entries as the queue has, so any other read
// on this queue counts as well. A missing queue counts as finished, which keeps a waiting caller
// from hanging.
xt_u8 bbd_read_finished(flash_mgr *fmp)
{
    qlm_app_queue *q = fmp ? fm_app_queue(fmp->ccp, QLM_HWQ_INTERNAL_READ) : nullptr;
    if (!q) return 1;
    unsigned long flags;
    linux_spin_lock_irqsave(&q->q_lock, &flags);
    const bool idle = fm_free_list(q)->cnt == q->appq_ll.l_size;
    linux_spin_unlock_irqrestore(&q->q_lock, flags);
    return idle ? 1 : 0;
}

xt_u8 check_badblk_marker(xt_u32 result) { return (result & QLM_RD_BBD_MARKER) ? 1 : 0; }

// Issues the marker reads of one die group in superblock c->block and does not wait for them. On
// ERROR_ACT_IS_FULL the caller has to call again, and `entity` and `plane` tell where to go on.
// Once the reads have finished, bbd_check evaluates the records and moves to the next group. All
// reads can share rbuf because only their completion status is looked at.
qlmError bbd_read(block_ctrl *bcp)
{
    if (!scan_sane(bcp)) return ERROR_ASSERT;
    bbd_context *c = &bcp->bctx;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 gs = bbd_group_size(bcp), npl = cf->num_hw_pl, rpp = reads_per_plane(bcp);
    rvn_log(dev_of(bcp), RVN_READ, PL_LOG, "%s: blk %d, entity %d/%d, plane %d/%d\n", __func__, (xt_u32)c->block,
            c->entity, gs, c->plane, npl);
    if (c->entity >= gs) {
        c->entity %= gs;
        c->plane = 0;
        return NO_ERROR;
    }
    // Each read of a group has its own completion record; a group that needs
    // more than the records hold cannot be evaluated.
    if ((xt_u64)gs * npl * rpp > BBD_CMPL_CTX_MAX) {
        rvn_log(dev_of(bcp), RVN_SYS, PL_ERR, "%s: %d reads a group, room for %d\n", __func__, gs * npl * rpp,
                (xt_u32)BBD_CMPL_CTX_MAX);
        FTL_ASSERT(ccp_of(bcp));
        return ERROR_ASSERT;
    }
    for (xt_u32 t = c->entity; t < gs; t++) {
        const xt_u32 d = t + gs * c->bbd_group;
        for (xt_u32 p = (t == c->entity ? c->plane : 0); p < npl; p++) {
            // The record of a read follows from its die and plane, so a group
            // resumed after a full queue keeps every record in issue order.
            const xt_u32 n = (t * npl + p) * rpp;
            // With 4 planes and 2 reads a plane, die 3 plane 1 uses records (3 * 4 + 1) * 2 = 26
            // and 27; bbd_check counts through them in the same order of die, plane and read. The
            // second read, on NAND type 1 only, goes to the last page of the plane.
            xt_u64 pba[2] = {bbd_plane_pba(bcp, c->block, d, p), 0};
            if (rpp == 2)
                pba[1] = (c->block << cf->sw_off_blk) + ((xt_u64)(cf->num_pg - 1) << cf->sw_off_pg) +
                         (2ULL << cf->hw_off_pt) + ((xt_u64)d << cf->sw_off_gr) + ((xt_u64)p << cf->hw_off_pl);
            for (xt_u32 r = 0; r < rpp; r++) {
                rvn_cmpl_ctx *ctx = &c->cmpl_ctx[n + r];
                *ctx = rvn_cmpl_ctx{};
                const xt_u64 issued = qlm_gettimeus();
                const xt_u32 id = scan_read(bcp, c->rbuf, pba[r], 0, bbd_read_cb, CP_BBD, ctx);
                if (id == BBD_READ_NOT_QUEUED) {
                    c->entity = t;
                    c->plane = p;
                    return ERROR_ACT_IS_FULL;
                }
                if (id == RD_DIRECT_REFUSED) {
                    // No completion will come: a plane whose marker cannot be
                    // read is not trusted, so it counts as marked.
                    rvn_log(dev_of(bcp), RVN_READ, PL_ERR, "%s: read of sw_pba %llx refused, plane taken as bad\n",
                            __func__, (unsigned long long)pba[r]);
                    ctx->cmpl_status.val = (xt_u32)QLM_RD_BBD_MARKER;
                    continue;
                }
                scan_read_gap(issued);
            }
        }
    }
    c->entity = 0;
    c->plane = 0;
    return NO_ERROR;
}

// Needs the reads of the group completed. Each call handles one group, and all groups of a
// superblock come before the next superblock: with 2 groups and 3 superblocks the sixth call
// answers 1. It also answers 1 early, after the FTL assert, when superblock 0 has a bad plane.
xt_u8 bbd_check(block_ctrl *bcp)
{
    bbd_context *c = &bcp->bctx;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 gs = bbd_group_size(bcp), npl = std::min<xt_u32>(cf->num_hw_pl, 4), rpp = reads_per_plane(bcp);
    xt_u32 n = 0;
    for (xt_u32 t = 0; t < gs; t++) {
        const xt_u32 d = t + gs * c->bbd_group;
        PHYBLOCK *pb = &bm->fblock[c->block][d];
        // Starting from the stored bits keeps planes that are already known as bad: they are
        // listed even when the marker read finds nothing.
        xt_u8 bad = pb->bad_bitmap;
        for (xt_u32 j = 0; j < npl; j++)
            for (xt_u32 r = 0; r < rpp; r++)
                if (check_badblk_marker(c->cmpl_ctx[n++].cmpl_status.val)) bad |= (xt_u8)(1u << j);
        for (xt_u32 j = 0; j < npl; j++)
            if (bad & (1u << j)) list_put(c->bbd_marker, &c->bbd_cnt, remap_xlat(bcp, bbd_plane_pba(bcp, c->block, d, j)));
        if (!bad) continue;
        rvn_log(dev_of(bcp), RVN_READ, PL_ACT, "%s: blk %d, entity %d/%d, val %x\n", __func__, (xt_u32)c->block, d,
                bcp->geo.num_blk_phy_entrity, bad);
        if (c->block == 0) {
            rvn_log(dev_of(bcp), RVN_READ, PL_ACT, "%s: blk0 has bb, stop probing\n", __func__);
            FTL_ASSERT(ccp_of(bcp));
            return 1;
        }
        // On NAND type 1 a bad plane takes planes 0 and 1 out together: 0x2 is stored as 0x3.
        fblock_set_bad(pb, cf->nand_type == 1 ? (xt_u8)(bad | 3) : bad);
        qual_set_gbb_status(bcp, ((xt_u64)c->block << cf->sw_off_blk) + ((xt_u64)d << cf->sw_off_gr), QUAL_OP_FACTORY,
                            bad, 0);
    }
    if (++c->bbd_group >= bbd_groups(bcp)) {
        c->bbd_group = 0;
        c->block++;
    }
    if (c->block < cf->num_blk) return 0;
    c->block = 1;
    for (xt_u32 d = 0; d < gs; d++)
        if (bm->rsvBad_tail[d] < RSV_LIST_ENTRIES) bm->rsvBlockList[d][bm->rsvBad_tail[d]].blockID = 0;
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "End of bad block detection total raw block number %d.\n", (xt_u32)c->block);
    c->bbd_marker[0] = c->bbd_cnt;
    return 1;
}

// ---- OTP scan ------------------------------------------------------------

qlmError bbd_otp_read(block_ctrl *bcp)
{
    if (!scan_sane(bcp)) return ERROR_ASSERT;
    bbd_context *c = &bcp->bctx;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (c->entity >= bcp->geo.num_blk_phy_entrity) {
        rvn_log(dev_of(bcp), RVN_SYS, PL_ERR, "%d %d\n", c->entity, bcp->geo.num_blk_phy_entrity);
        FTL_ASSERT(ccp_of(bcp));
        return ERROR_ASSERT;
    }
    // Requests the table copies of one die, c->entity, into consecutive slots of rbuf. The cursor
    // is not advanced here but in otp_bbd_check, so the two are called in turn. The data must have
    // arrived before the check, and the check must be done before the next die overwrites rbuf.
    xt_u8 *buf = reinterpret_cast<xt_u8 *>(c->rbuf);
    for (xt_u32 u = 0; u < otp_units(bcp); u++) {
        const xt_u64 pba = u + ((xt_u64)BBD_OTP_PAGE << cf->sw_off_pg) + ((xt_u64)c->entity << cf->sw_off_gr);
        const xt_u32 id = scan_read(bcp, buf + kOtpUnitStride * u, pba, RAID_RAW, nullptr, CP_RAW, nullptr);
        if (id == BBD_READ_NOT_QUEUED) return ERROR_ASSERT;
        if (id == RD_DIRECT_REFUSED) {
            // Retrying would be refused the same way for ever.
            rvn_log(dev_of(bcp), RVN_READ, PL_ERR, "%s: read of sw_pba %llx refused\n", __func__,
                    (unsigned long long)pba);
            FTL_ASSERT(ccp_of(bcp));
            return ERROR_ASSERT;
        }
        rvn_log(dev_of(bcp), RVN_READ, PL_ACT, "%s: scan sw_pba %lx, cl %d, ce %d, lun %d, offset %d.\n", __func__,
                (unsigned long)pba, addr_ch(&bcp->geo, pba), addr_ce(&bcp->geo, pba), addr_lun(&bcp->geo, pba), u);
        qlm_udelay(5);
    }
    return NO_ERROR;
}

// Evaluates one die per call and answers 1 after the last. Without data_out it marks fblock and
// fills bbd_otp from slot 1; with data_out it leaves the block state alone and fills the caller's
// list from index 0, with the count in bbd_cnt.
xt_u8 otp_bbd_check(block_ctrl *bcp, xt_u64 *data_out)
{
    bbd_context *c = &bcp->bctx;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 dev = dev_of(bcp);
    const xt_u32 nphy = bcp->geo.num_blk_phy_entrity;
    if (c->entity >= nphy) return 1;
    const xt_u32 units = otp_units(bcp);
    const xt_u8 *buf = reinterpret_cast<const xt_u8 *>(c->rbuf);
    auto word = [&](xt_u32 k, xt_u32 i) {
        const xt_u8 *p = buf + kOtpUnitStride * k + 4 * i;
        return (xt_u32)p[0] | ((xt_u32)p[1] << 8) | ((xt_u32)p[2] << 16) | ((xt_u32)p[3] << 24);
    };
    // Bytes 1 and 3 must be the complements of bytes 0 and 2. 0xED12CB34 passes, since 0xCB is
    // ~0x34 and 0xED is ~0x12, and it decodes to 0x12 * 256 + 0x34 = 0x1234.
    auto valid = [](xt_u32 w) {
        return ((w >> 8) & 0xFF) == ((~w) & 0xFF) && ((w >> 24) & 0xFF) == ((~(w >> 16)) & 0xFF);
    };
    auto ends = [](xt_u32 w) { return w == 0 || w == 0x0000FFFFu; };
    // One decoded value with the copy it came from (or num_of / num_of + 1
    // for the two readings of a word no copy holds validly); false stops the
    // scan (a bad plane in superblock 0).
    const xt_u32 n = (xt_u32)(cf->hw_off_pt - cf->hw_off_pl);
    auto take = [&](xt_u32 value, xt_u32 flag) {
        const xt_u32 plane = (xt_u32)(value & cf->hw_mask_pl);
        xt_u32 block = n >= 16 ? 0 : (value >> n) & ((1u << (16 - n)) - 1);
        // Such a value is skipped and the scan goes on, hence true. The check also keeps the
        // fblock index and the plane bit in range.
        if (block >= cf->num_blk || plane >= 4) {
            rvn_log(dev, RVN_BLK, PL_ACT, "%s: BBD from OTP invalid data blk %d entity %d\n", "otp_bbd_check", block,
                    c->entity);
            return true;
        }
        // In this mode fast_cycle_remap holds block numbers as the table names them, and its index
        // is the superblock to mark: if entry 2 holds 40, a bad plane of block 40 is recorded
        // under superblock 2. A block that is not in the map is ignored.
        if (blk_fast_cycle_mode(bcp)) {
            xt_u32 k = 0;
            while (k < RVN_FAST_CYCLE_BLOCKS && (xt_u32)bcp->fast_cycle_remap[k] != block) k++;
            if (k == RVN_FAST_CYCLE_BLOCKS) return true;
            block = k;
        }
        const xt_u64 hw = scan_hw(bcp, bbd_plane_pba(bcp, block, c->entity, plane));
        if (!data_out) {
            fblock_set_bad(&bm->fblock[block][c->entity], (xt_u8)(1u << plane));
            qual_set_gbb_status(bcp, ((xt_u64)block << cf->sw_off_blk) + ((xt_u64)c->entity << cf->sw_off_gr),
                                QUAL_OP_FACTORY, (xt_u8)(1u << plane), 0);
            rvn_log(dev, RVN_BLK, PL_ACT, "%s: BBD from OTP, rawU16 0x%04x, block %d, entity %d, pl %d, otp_flag %d\n",
                    "otp_bbd_check", value, block, c->entity, plane, flag);
        } else {
            rvn_log(dev, RVN_BLK, PL_ACT,
                    "%s: BBD from OTP, pba 0x%08x, hw_pba 0x%016lx, rawU16 0x%04x, block 0x%04x, pl %d, otp_flag %d\n",
                    "otp_bbd_check", (xt_u32)bbd_plane_pba(bcp, block, c->entity, plane), (unsigned long)hw, value,
                    block, plane, flag);
        }
        // A report lists a bad plane of superblock 0 like any other: only
        // the first format stops (and freezes) on it.
        if (block == 0 && !data_out) {
            rvn_log(dev, RVN_BLK, PL_ACT, "%s %d: blk0 has bb, stop probing\n", "otp_bbd_check", __LINE__);
            FTL_ASSERT(ccp_of(bcp));
            return false;
        }
        if (!data_out)
            list_put(c->bbd_otp, &c->bbd_cnt, hw);
        else if (c->bbd_cnt < BBD_LIST_MAX)
            data_out[c->bbd_cnt++] = hw;
        return true;
    };
    // For each word position the copies are tried in turn and the first valid one is used. The end
    // of the table is looked for in copy 0 here and in a later copy only when that copy is
    // reached. Testing `units` keeps the loop from looking at rbuf when no unit was read.
    for (xt_u32 i = 0; units && i < BBD_OTP_WORDS && !ends(word(0, i)); i++) {
        bool taken = false, table_end = false;
        for (xt_u32 k = 0; k < units; k++) {
            const xt_u32 w = word(k, i);
            if (k && ends(w)) {
                table_end = true;
                break;
            }
            if (valid(w)) {
                if (!take(((w >> 16) & 0xFF) * 256 + (w & 0xFF), k)) return 1;
                taken = true;
                break;
            }
            // Two neighbouring copies that are both invalid and differ give no usable value, so
            // the entry is logged and dropped. Setting `taken` keeps it from the double reading
            // below.
            if (k && w != word(k - 1, i)) {
                const xt_u32 v = word(k - 1, i);
                rvn_log(dev, RVN_BLK, PL_ERR,
                        "%s: Invalid BBD from OTP, copy %d: 0x%04x, 0x%04x, copy %d: 0x%04x, 0x%04x\n", __func__, k - 1,
                        v & 0xFFFF, v >> 16, k, w & 0xFFFF, w >> 16);
                taken = true;
                break;
            }
        }
        if (table_end) break;
        if (!taken) {
            // All copies hold the same invalid word, so it cannot be told which half is right, and
            // both readings are taken as bad. For 0xED12CB35 the plain bytes give 0x1235 and the
            // inverted ones 0x1234; with n = 2 these are planes 1 and 0 of block 1165.
            const xt_u32 w = word(0, i);
            const xt_u32 b0 = w & 0xFF, b1 = (w >> 8) & 0xFF, b2 = (w >> 16) & 0xFF, b3 = w >> 24;
            if (!take(b2 * 256 + b0, units) || !take((b3 ^ 0xFF) * 256 + (b1 ^ 0xFF), units + 1)) return 1;
        }
    }
    if (!data_out && bm->rsvBad_tail[c->entity] < RSV_LIST_ENTRIES)
        bm->rsvBlockList[c->entity][bm->rsvBad_tail[c->entity]].blockID = 0;
    if (++c->entity < nphy) return 0;
    // The cursor returns to the first die, but bbd_cnt is kept because a caller with data_out
    // finds its number of entries there.
    c->entity = 0;
    if (!data_out) c->bbd_otp[0] = c->bbd_cnt;
    return 1;
}

xt_u8 mf_otp_bbd_check(block_ctrl *bcp) { return otp_bbd_check(bcp, nullptr); }
xt_u8 vu_otp_bbd_check(block_ctrl *bcp, xt_u64 *data_out) { return otp_bbd_check(bcp, data_out); }

// ---- Comparison ----------------------------------------------------------

void bbd_sort(rvn_controller *ccp, xt_u64 *list, xt_u32 count)
{
    const block_ctrl *bcp = ccp->blk_ctrl;
    // `list` must point at the first entry, which in bbd_otp and bbd_marker is the slot after the
    // count. print_diff_mf_bbd needs both lists sorted this way.
    std::stable_sort(list, list + count, [bcp](xt_u64 a, xt_u64 b) { return hw_less(bcp, a, b); });
}

// Merges the two sorted lists in one pass. With A < B < C, OTP {A, C} against marker {B, C}
// reports A as OTP only and B as marker only, passes over C and ends with 2 differences. Equal
// entries are matched one to one, so a plane listed twice on one side and once on the other counts
// as one difference.
void print_diff_mf_bbd(rvn_controller *ccp, xt_u32 bb_cnt_otp, xt_u32 bb_cnt_mf, const xt_u64 *bb_hw_pba_otp,
                       const xt_u64 *bb_hw_pba_mf)
{
    const block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u8 dev = ccp->rvn_devID;
    rvn_log(dev, RVN_BLK, PL_ACT, "Bad Pl Counts Sum, OTP %4d, BBMarker %4d\n", bb_cnt_otp, bb_cnt_mf);
    auto only = [&](xt_u64 pba, bool from_marker) {
        rvn_log(dev, RVN_BLK, PL_ACT,
                from_marker ? "BBD hw_pba 0x%016lx in blk %3d only show up in BBD from BBMarker\n"
                            : "BBD hw_pba 0x%016lx in blk %3d only show up in BBD from OTP\n",
                (unsigned long)pba, (xt_u32)hw_key(bcp, pba));
    };
    xt_u32 i = 0, j = 0, diff = 0;
    while (i < bb_cnt_otp && j < bb_cnt_mf) {
        const xt_u64 o = bb_hw_pba_otp[i], m = bb_hw_pba_mf[j];
        if (o == m) {
            i++, j++;
        } else if (hw_less(bcp, m, o)) {
            only(m, true), j++, diff++;
        } else {
            only(o, false), i++, diff++;
        }
    }
    for (; i < bb_cnt_otp; i++, diff++) only(bb_hw_pba_otp[i], false);
    for (; j < bb_cnt_mf; j++, diff++) only(bb_hw_pba_mf[j], true);
    rvn_log(dev, RVN_BLK, PL_ACT, "Diff BBD hw_pba counts %d\n", diff);
}
