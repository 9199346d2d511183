// Direct reads: whole 4 KiB units at a physical address into a caller's
// buffer on the internal read queue, for the device layer's own data and the
// block FTL's system tables; and the small read APIs of the interface.
#include <cerrno>
#include <cstring>

#include "address.h"
#include "log.h"
#include "page_table.h"
#include "qlm_linux_funcs.h"
#include "raid_rebuild.h"
#include "read.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "support_dump.h"

// ms of the last "outstanding cmd" line; one for all drives.
static xt_u64 rd_full_print_ms;

// Takes a hardware address, as remap_xlat returns it: shift and mask come from the hw_ layout, not
// from the sw_ one that fits software addresses.
static xt_u32 rd_hw_block(const qlm_board_nand_type *cf, xt_u64 hw)
{
    return (xt_u32)((hw >> cf->hw_off_blk) & cf->hw_mask_blk);
}

static xt_u32 rd_hw_page(const qlm_board_nand_type *cf, xt_u64 hw)
{
    return (xt_u32)((hw >> cf->hw_off_pg) & cf->hw_mask_pg);
}

// Gives the page type in the form the command carries. A missing table, or a page at or past
// num_pg, gives 0.
static xt_u8 rd_cmd_page_type_of(rvn_controller *ccp, xt_u32 page)
{
    const block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp->page_property_B17 || page >= ccp->cf.num_pg)
        return 0;
    const xt_u8 pt = bcp->page_property_B17[page].page_type;
    // On type 3 a non-zero table value sits two above the command's, so 4 becomes 2; 0 stays 0.
    if (ccp->cf.nand_type == 3)
        return pt ? (xt_u8)((pt - 2) & 7) : 0;
    return pt & 7;
}

// Builds one read in a slot of the internal queue and submits it without waiting. The result is
// the slot index or one of two codes: RD_DIRECT_NOT_ISSUED when a later try may succeed,
// RD_DIRECT_REFUSED when repeating the call is pointless. General fields are filled first and the
// special modes below overwrite them, so the order of the blocks matters.
xt_u32 direct_read_new(flash_mgr_t *fmp, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode0, xt_u16 buf_id,
                       rvn_callback_t cb, xt_u32 cp, void *context, void *ctx, xt_u8 slc)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = &ccp->cf;
    qlm_app_queue *q = fm_app_queue(ccp, RD_INTERNAL_QID);
    // Tested before a credit or slot is taken, so there is nothing to undo. A length of 0 would
    // also wrap in the length - 1 stored below.
    if (!q || !bcp || length == 0 || length > RD_MAX_CMD_CHUNKS)
        return RD_DIRECT_REFUSED;
    // The credit covers building and submitting only: each way out below hands it back, success
    // included.
    if (fm_credit_reserve(q, 1, QLM_APPQ_CREDIT) != NO_ERROR) {
        const xt_u64 now = qlm_gettimeus() / 1000;
        // Limits the line to one in ten seconds, since callers such as blk_ftl_direct_read retry
        // in a loop.
        if (now - rd_full_print_ms >= 10000) {
            rd_full_print_ms = now;
            rvn_log(ccp->rvn_devID, RVN_READ, PL_ACT, "%s, qid %d, outstanding cmd %d\n", __func__, RD_INTERNAL_QID,
                    qlm_atomic_read(&q->acmd_otd));
        }
        return RD_DIRECT_NOT_ISSUED;
    }
    const xt_u16 fid = get_app_cmd_id_new(fmp, RD_INTERNAL_QID);
    if (fid == QLM_APPQ_NO_SLOT) {
        fm_credit_return(q, 1);
        return RD_DIRECT_NOT_ISSUED;
    }
    rvn_app_cmd_new *slot = &q->appq_new[fid];
    rvn_nvme_rw_command *cmd = &slot->rw;
    app_cmd_ctrl *c = &slot->app_ctrl;
    slba_rd_msg *a = &cmd->slba.slba_rd;
    extctr_rd_msg *x = &cmd->extctr.extctr_rd;

    cmd->opcode = qlm_cmd_read;
    // The count in the command is zero-based: 8 units are sent as 7.
    cmd->length = (xt_u16)(length - 1);
    c->read.lba_num = length - 1;
    c->host_addr = rbuf;
    c->read.keyid = (xt_u8)fmp->keyid;
    // The tests here and below use the caller's full cp; the slot keeps just its low four bits.
    if (cp == CP_BLK_FTL_DIRECT_READ)
        c->blk_ftl_io = 1;
    // buf_id acts as a marker here: two values set a flag, other values have no effect.
    if (buf_id == RD_BUF_SKIP_RR_GBB)
        c->read.skip_rr_gbb = 1;
    else if (buf_id == RD_BUF_PARITY_REBUILD)
        c->read.parity_rebuild = 1;
    c->qid = RD_INTERNAL_QID;
    c->cid = fid;

    const xt_u32 mode = raid_mode0;
    xt_u64 sw;
    xt_u8 mask;
    // Below RAID_HWPBA_READ the caller passes a software address, which is translated for the
    // card. From there up the address is already a hardware one and the software form is worked
    // out instead. Both are needed: the card gets a->pba, while plane masks and die accounting go
    // by sw.
    if (mode < RAID_HWPBA_READ) {
        a->parity_mode = mode == RAID_BYPASS_SCAN ? 0 : (mode & 7);
        c->read.direct_mode = mode == RAID_BYPASS_SCAN ? 0 : mode;
        a->pba = remap_xlat(bcp, pba);
        sw = pba;
        mask = rd_bad_planes(ccp, sw);
    } else {
        a->pba = pba;
        sw = hw2ls_pba(bcp, pba, get_sw_sblock(bcp, rd_hw_block(cf, pba)));
        a->parity_mode = mode & 7;
        // Just four bits are kept, so the tests on dm further down see a hardware-address mode by
        // its low four bits.
        c->read.direct_mode = mode & 15;
        // For this mode ctx points to a single byte, the caller's plane mask.
        mask = (mode == RAID_HEADER_HWPBA && ctx) ? rd_type5_mask(ccp, sw, *static_cast<const xt_u8 *>(ctx))
                                                  : rd_bad_planes(ccp, sw);
    }
    c->read.sw_pba = sw;
    a->bd_pl_mask = mask;
    const xt_u32 hwblk = rd_hw_block(cf, a->pba);
    // Overrides the caller's slc for low blocks, judged by the translated address: block 1 on type
    // 1, blocks 0 and 1 on types 3 and 5. On those last two, CP_BBD and CP_RAW keep the caller's
    // choice.
    if ((cf->nand_type == 1 && hwblk == 1) ||
        ((cf->nand_type == 3 || cf->nand_type == 5) && hwblk <= 1 && cp != CP_BBD && cp != CP_RAW))
        a->slc = 1;
    else
        a->slc = slc & 1;

    x->pe_count = 0;
    x->susp = 0;
    if (cf->nand_type == 2 || cf->nand_type == 3 || cf->nand_type == 5) {
        xt_u32 v = 0;
        if (a->slc) {
            x->owl = 0;
            x->page_type = 0;
            x->susp = 1;
        } else {
            x->owl = 1;
            x->page_type = rd_cmd_page_type_of(ccp, rd_hw_page(cf, a->pba));
            (void)can_do_snap_read(fmp, sw, &v);
        }
        // The slot holds v as one value, but the command splits it: low three bits in vt, the next
        // two in vt_h. For example 13 gives vt 5 and vt_h 1. For SLC v stays 0.
        c->read.vt = (xt_u8)v;
        a->vt = v & 7;
        x->vt_h = (v >> 3) & 3;
    }
    const xt_u32 dm = c->read.direct_mode;
    const xt_u32 units = dm == RAID_HEADER ? 6 : length;
    xt_u64 lp = 0;
    // One bit per unit, so 3 units give 0x7. The bound of 64 keeps the shift within the bitmap's
    // width.
    for (xt_u32 i = 0; i < units && i < 64; i++) {
        c->read.read_len[i] = 4096;
        lp |= 1ULL << i;
    }
    // A header read has a fixed size of six units whatever length says, hence the zero-based 5 and
    // six bits in lp.
    if (dm == RAID_HEADER) {
        a->hdr_extn = 1;
        c->read.aes_bvalue = 0xFFFFFFFF;
        c->read.mid = 0xFFFFFFFF;
        c->lba = ~0ULL;
        a->parity_mode = 0;
        cmd->dsmgmt.dsmgmt_member.nxs = 0;
        c->read.comp_stream = 1;
        cmd->length = 5;
        c->read.lba_num = 5;
        // The header list covers the whole die page from its first unit.
        const xt_u32 low = cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch;
        // Clears the bits below low: with low = 3, an address ending in binary 1101 ends in 1000.
        // sw_pba keeps the address as it was.
        a->pba &= ~((1ULL << low) - 1);
        lp = 0x3F;
    } else if (dm == RAID_RAW) {
        a->parity_mode = 0;
        cmd->length = 0;
        c->read.lba_num = 0;
        // A raw unit is 32 bytes longer than a normal one, so the buffer needs 4128 bytes.
        c->read.read_len[0] = 4128;
        cmd->dsmgmt.dsmgmt_member.scheme = 1;
        lp = 1;
    }
    c->read.not_a_direct_read = 0;
    c->stream = RD_DIRECT_STREAM;
    a->epa = 0;
    x->offset = 0;
    c->cb = cb;
    c->cp = cp & 0xF;
    // A scrub's callback gets the command slot as its context; the context argument is not used
    // for it.
    c->context = cp == CP_READ_SCRUB ? static_cast<void *>(slot) : context;
    if (cp == CP_READ_SCRUB)
        a->bd_pl_mask = rd_bad_planes(ccp, sw);
    a->buffer_mode = 0;
    a->encryption = 0;
    // Set before the submit, because the completion can arrive before the submit call returns.
    c->cmd_status = CMD_IN_PROGRESS;
    // Two per unit, less one: 3 units give 5. A header read keeps the 0 set above.
    if (dm != RAID_HEADER)
        cmd->dsmgmt.dsmgmt_member.nxs = 2 * units - 1;
    // Comes after the general settings because it replaces them: one raw unit, no planes masked,
    // and fixed vt values. The step of 2 or 1 fits in three bits, so vt_h is 0.
    if (cp == CP_BBD) {
        cmd->length = 0;
        x->offset = 0;
        a->epa = 0;
        c->read.lba_num = 0;
        cmd->dsmgmt.dsmgmt_member.nxs = 1;
        cmd->dsmgmt.dsmgmt_member.scheme = 1;
        c->read.read_len[0] = 4128;
        lp = 1;
        a->bd_pl_mask = 0;
        x->owl = 0;
        const xt_u32 step = (cf->nand_type == 2 || cf->nand_type == 3 || cf->nand_type == 5) ? 2 : 1;
        c->read.vt = (xt_u8)step;
        a->vt = step;
        x->vt_h = 0;
    }
    // The caller's record replaces the address, size, bitmap and flags chosen so far. Its counts
    // are one-based, so an nlb_read of 8 is sent as 7.
    if (mode == RAID_BYPASS_HWPBA_NORMAL && ctx) {
        const tpx_dir_io_ctx *d = static_cast<const tpx_dir_io_ctx *>(ctx);
        a->parity_mode = 0;
        c->host_addr = d->host_addr;
        a->bd_pl_mask = rd_type5_mask(ccp, sw, d->bd_pl_mask);
        cmd->length = (xt_u16)(d->nlb_read - 1);
        x->offset = d->map.ccp_off;
        cmd->dsmgmt.dsmgmt_member.nxs = (xt_u32)(d->nxs - 1) & 0xFF;
        lp = d->lp_bitmap;
        a->epa = d->map.ep_idx;
        a->slc = d->slc & 1;
        c->cp = d->cp & 0xF;
        cmd->dsmgmt.dsmgmt_member.scheme = 0;
        c->read.comp_stream = d->comp_stream ? 1 : 0;
        c->read.read_len[0] = 4096;
    }
    // Counted before the submit so that a fast completion cannot come first. This function takes
    // it back only when the submit fails.
    rd_die_busy(ccp, sw, 1);
    const xt_u32 rm = mode & 0x1F;
    if (ctx && (rm == RAID_START || rm == RAID_XOR || rm == RAID_START_HW || rm == RAID_XOR_HW)) {
        // A member read of a RAID rebuild, described by its option record.
        const raid_ctx *r = static_cast<const raid_ctx *>(ctx);
        // nlb and nxs are copied without subtracting one, unlike the counts of the record above.
        cmd->length = r->nlb;
        c->read.lba_num = r->nlb;
        cmd->dsmgmt.dsmgmt_member.nxs = r->nxs & 0xFF;
        x->offset = 0;
        a->epa = r->entry.ep_idx;
        a->bd_pl_mask = rd_type5_mask(ccp, sw, r->bad_plane);
        lp = r->LP_bitmap;
        print_read_nvme_new(ccp->rvn_devID, "rebuild cmd", slot, 0, 0);
    }
    // host_addr is a plain buffer here, not a split token.
    c->read.splt_tk = 0;
    c->read.lp_bitmap = lp;
    // Copies all eight bytes of the bitmap into the command from reftag onwards. It has to follow
    // the blocks above, which may replace lp.
    memcpy(&cmd->reftag, &lp, sizeof lp);
    if (ctrl_read_distb_ready(ccp))
        increase_read_cnt_new(bcp, slot);
    c->t_prof.timestamp_toHW = (xt_u64)linux_ktime_get();
    sched_note_activity(ccp->scheduler);
    const int rc = qlm_submit_nvme_cmd_new(ccp->dev_handle, cmd, 0, 1);
    // Undoes the die count, the slot and the credit, since no completion will come for this
    // command.
    if (rc < 0) {
        rd_die_busy(ccp, sw, -1);
        release_app_cmd_id_new(fmp, RD_INTERNAL_QID, fid);
        rvn_log(ccp->rvn_devID, RVN_READ, PL_ERR, "%s: !!Driver report eor when submit!!\n", __func__);
        fm_credit_return(q, 1);
        // A command the card cannot take (an address outside it) is never
        // taken however often it is tried.
        return rc == -EINVAL ? RD_DIRECT_REFUSED : RD_DIRECT_NOT_ISSUED;
    }
    fm_credit_return(q, 1);
    // The read may already have completed by now, so the slot is not touched after a successful
    // submit.
    return fid;
}

// Chooses the SLC flag and maps boot pages before handing over to direct_read_new. Superblock and
// page are taken from pba by the software layout.
xt_u32 direct_read_b17(flash_mgr_t *fmp, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode0, xt_u16 buf_id,
                       rvn_callback_t cb, xt_u32 cp, void *context)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    xt_u8 slc = 0;
    // The range test guards the table index; a block past the end simply leaves slc at 0.
    if (s < g->cf->num_blk && bcp->block_manager.blockTable[s].stream == RVN_SYS_STREAM)
        slc = 1;
    if (g->cf->nand_type == 2 && s == 0) {
        const xt_u32 page = addr_page(g, pba);
        // A page past the boot-page map is not on the card: refused with a
        // value no slot index can take, so no caller waits for a callback.
        if (page >= g->cf->b17_logic_page_num || !bcp->page_map)
            return RD_DIRECT_REFUSED;
        // Swaps just the page field: if page 5 maps to hardware page 9, the field becomes 9 and
        // the other address bits stay.
        const xt_u64 pmask = (xt_u64)g->cf->sw_mask_pg << g->cf->sw_off_pg;
        pba = (pba & ~pmask) | ((xt_u64)bcp->page_map[page].hardware_page << g->cf->sw_off_pg);
    }
    if ((g->cf->nand_type == 3 || g->cf->nand_type == 5) && s <= 1)
        slc = 1;
    // With a null ctx, the modes that read an option record fall back to the general settings.
    return direct_read_new(fmp, rbuf, pba, length, raid_mode0, buf_id, cb, cp, context, nullptr, slc);
}

// Returns 0 once the read is issued and 1 if it was not. On 0 the data is still in flight, so rbuf
// must stay valid until cb runs. It sleeps between tries, so the caller must be able to sleep.
xt_u32 blk_ftl_direct_read(xt_u8 dev_id, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode, xt_u16 buf_id,
                           rvn_callback_t cb, xt_u32 cp, void *context)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->flash_mgr || !ccp->blk_ctrl)
        return 1;
    (void)cp;   // every block-FTL direct read completes as one
    // Other buffer ids are turned into 0, so none of them can be mistaken for a marker further
    // down.
    const xt_u16 marker = buf_id == RD_BUF_SKIP_RR_GBB ? buf_id : 0;
    for (xt_u32 i = 0; i < RD_DIRECT_ATTEMPTS; i++) {
        const xt_u32 r = direct_read_b17(ccp->flash_mgr, rbuf, pba, length, raid_mode, marker, cb,
                                         CP_BLK_FTL_DIRECT_READ, context);
        // A refusal ends the loop at once, while RD_DIRECT_NOT_ISSUED leads to a sleep and another
        // try.
        if (r == RD_DIRECT_REFUSED)
            return 1;
        if (r != RD_DIRECT_NOT_ISSUED)
            return 0;
        qlm_usleep(RD_DIRECT_RETRY_US);
    }
    rvn_log(dev_id, RVN_READ, PL_LOG, "Cannot get fcq command\n");
    return 1;
}

// Issues a second read by cloning the command in rctx->app_cmd into a new slot and changing its
// mode and completion. buf is used only for RAID_PAGEINOUT; other modes keep the source's host
// address. Null inputs give the same code as a full queue.
xt_u32 parity_read(flash_mgr_t *fmp, void *buf, xt_u32 raid_buf_id, xt_u16 nid, xt_u8 len, xt_u8 parity_mode,
                   raid_ctx *rctx, rrb_parity_cb_t rebuild_cb)
{
    rvn_controller *ccp = fmp->ccp;
    raid_rebuild_mgr *rrp = ccp->rrb_mgr;
    const rvn_app_cmd_new *src = rctx ? rctx->app_cmd : nullptr;
    qlm_app_queue *q = fm_app_queue(ccp, RD_INTERNAL_QID);
    (void)nid;
    (void)len;
    (void)raid_buf_id;
    if (!q || !src || !rrp)
        return RD_DIRECT_NOT_ISSUED;
    const xt_u16 fid = get_app_cmd_id_new(fmp, RD_INTERNAL_QID);
    if (fid == QLM_APPQ_NO_SLOT) {
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_ACT, "parity read submission eor\n");
        return RD_DIRECT_NOT_ISSUED;
    }
    rvn_app_cmd_new *slot = &q->appq_new[fid];
    // These two belong to the slot, not the command, so they are saved across the copy that
    // overwrites the whole slot.
    const xt_u64 seq = slot->app_ctrl.acmd_seq_num;
    const xt_u32 st = slot->app_ctrl.cmd_status;
    memcpy(slot, src, sizeof *slot);
    rvn_nvme_rw_command *cmd = &slot->rw;
    app_cmd_ctrl *c = &slot->app_ctrl;
    c->acmd_seq_num = seq;
    c->cmd_status = st;
    cmd->opcode = qlm_cmd_read;
    // The copy brought the source's slot id and queue; left in place, the completion would be
    // matched to the wrong slot.
    c->cid = fid;
    c->qid = RD_INTERNAL_QID;
    cmd->slba.slba_rd.parity_mode = parity_mode & 7;
    c->read.direct_mode = parity_mode & 31;
    // The copy names the rebuild's completion in place of the source's
    // callback. It is never called through cb (whose form it does not have):
    // the read completion reaches it by caller_flag.
    c->cb = reinterpret_cast<rvn_callback_t>(reinterpret_cast<void (*)()>(rebuild_cb));
    // The copy completes through the rebuild, never through the source's
    // token or callback (which the rebuild completes itself).
    c->read.splt_tk = 0;
    qlm_atomic_set(&c->read.cmpl.release_flag, 0);
    if (parity_mode == RAID_PAGEINOUT) {
        for (int i = 0; i < 16; i++)
            c->read.read_len[i] = 4128;
        memset(rrp->hbuf, 0x5A, 64 * 1024);
        c->host_addr = buf ? buf : rrp->hbuf;
        // Sixteen units throughout: 15 as zero-based counts, 31 as two per unit less one, and
        // 0xFFFF as sixteen bitmap bits.
        cmd->length = 15;
        c->read.lba_num = 15;
        cmd->slba.slba_rd.epa = 0;
        cmd->extctr.extctr_rd.offset = 0;
        cmd->dsmgmt.dsmgmt_member.nxs = 31;
        cmd->dsmgmt.dsmgmt_member.scheme = 0;
        const xt_u64 lp = 0xFFFF;
        c->read.lp_bitmap = lp;
        memcpy(&cmd->reftag, &lp, sizeof lp);
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_ACT, "parity out for raid rebuild for raw data: data addr %p, pmp->scan blk %d\n",
                c->host_addr, 0);
    }
    c->read.caller_flag = 1;
    c->read.cmd_status = CMD_IN_PROGRESS;
    rd_die_busy(ccp, c->read.sw_pba, 1);
    // Kept in a local so that undoing the die count after a failed submit does not depend on the
    // slot.
    const xt_u64 sw = c->read.sw_pba;
    print_read_nvme_new(ccp->rvn_devID, "Submit parity_read", slot, 0, 0);
    if (fm_submit_app_cmd(fmp, RD_INTERNAL_QID, fid, &FM_SUBMIT_READ, 0) != NO_ERROR) {
        rd_die_busy(ccp, sw, -1);
        rvn_log(ccp->rvn_devID, RVN_SCHDL, PL_ACT, "parity read submission eor\n");
        return RD_DIRECT_NOT_ISSUED;
    }
    return fid;
}

// ---------------------------------------------------------------------------
// Small APIs
// ---------------------------------------------------------------------------

void rvn_get_invalid_prd_buff(xt_u8 dev_id, void **buf)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (buf)
        *buf = (ccp && ccp->flash_mgr) ? ccp->flash_mgr->prd_buff : nullptr;
}

// Gives QLM_INVALID_PBA when the drive or its block control is absent; pba itself is not
// range-checked here.
xt_u64 rvn_obtain_hw_pba(xt_u8 dev_id, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return (ccp && ccp->blk_ctrl) ? remap_xlat(ccp->blk_ctrl, pba) : QLM_INVALID_PBA;
}

xt_u32 rvn_readmem(xt_u8, xt_u32, void *, xt_u32, xt_u32) { return 0; }
xt_u32 rvn_readmem_async(xt_u8, xt_u32, void *, xt_u32, xt_u32, rvn_callback_t, void *) { return 0; }
xt_u32 rvn_readmem_async_callback(qlmError, void *, xt_u32) { return 0; }
xt_u32 rvn_r2c_readmem_async_cb(qlmError, void *, xt_u32) { return 0; }
xt_u64 rvn_obtain_sw_pba(xt_u8, xt_u32, xt_u32) { return 0; }
