// System-page write and single-block erase of superblock 0.
#include "sys_page.h"

#include "address.h"
#include "block.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "writer.h"

namespace {
// Forty one-bits, stored as the leading LBA of each system-page data write, whose lba field gets
// all 64 bits set.
constexpr xt_u64 kNoLeadingLba = 0xFFFFFFFFFFull;
// Offers of a data write the driver refuses before the page is given up.
constexpr int SYS_PAGE_DATA_TRIES = 3;

// Device write units of one copy: doubled for the lower page of a two-page
// program unit.
xt_u32 copy_units(const rvn_controller *ccp, xt_u64 pba, xt_u32 len, xt_u8 *dp)
{
    *dp = 0;
    const qlm_board_nand_type *cf = &ccp->cf;
    // This type is decided before the multi-pass test, so its length is never doubled and *dp
    // stays 0.
    if (cf->nand_type == 5) return len;
    // Type 3 is left out as well; types 3 and 5 are the ones submit_program marks for SLC. For
    // other multi-pass types, a page whose unit has del_lst_page above 0 turns a len of 4 into 8
    // and sets *dp to 2.
    if (nand_multi_pass(cf) && cf->nand_type != 3) {
        const xt_u32 page = (xt_u32)((pba >> cf->sw_off_pg) & cf->sw_mask_pg);
        const pg_unit u = page_unit_of(ccp->blk_ctrl, page);
        if (u.del_lst_page > 0) {
            *dp = 2;
            return 2 * len;
        }
    }
    return len;
}

// One program command of one copy; true when the driver took it.
bool submit_program(rvn_controller *ccp, xt_u64 pba, xt_u64 hw, xt_u8 dp, xt_u8 bd_pl, void *context,
                    rvn_callback_t cb)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_S7_B2N);
    if (fid == QLM_APPQ_NO_SLOT) return false;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_S7_B2N, fid);
    slot->rw.opcode = qlm_cmd_buf2nand;
    slot->rw.command_id = fid;
    slot->app_ctrl.qid = QLM_HWQ_S7_B2N;
    slot->app_ctrl.cid = fid;
    slot->app_ctrl.stream = SYS_PAGE_STREAM;
    // The slot keeps the untranslated address, while the drive's command below receives the
    // remapped one in hw.
    slot->app_ctrl.b2n.sw_pba = pba;
    slot->app_ctrl.length = 1;
    slot->app_ctrl.cb = cb;
    slot->app_ctrl.context = context;
    // The whole word is cleared before its fields are filled, so no bits of an earlier command in
    // this slot remain; clearing it afterwards would wipe the fields.
    slot->rw.extctr.extctr_val = 0;
    slot->rw.extctr.b2n.stream = SYS_PAGE_STREAM;
    slot->rw.extctr.b2n.bd_pl = bd_pl;
    slot->rw.slba.slba_val = 0;
    slot->rw.slba.b2n.pba = hw;
    slot->rw.slba.b2n.dp = dp;
    slot->rw.slba.b2n.slc = (ccp->cf.nand_type == 3 || ccp->cf.nand_type == 5) ? 1 : 0;
    return fm_submit_app_cmd(fmp, QLM_HWQ_S7_B2N, fid, &FM_SUBMIT_NAND, 0) == NO_ERROR;
}

bool submit_data(rvn_controller *ccp, xt_u64 pba, void *buf, xt_u32 size, xt_u32 len, void *context,
                 rvn_callback_t cb)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_S7_WRITE);
    if (fid == QLM_APPQ_NO_SLOT) return false;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_S7_WRITE, fid);
    app_cmd_ctrl *c = &slot->app_ctrl;
    slot->rw.opcode = qlm_cmd_write;
    slot->rw.command_id = fid;
    // The command's length is stored less one, so a size of 8 goes out as 7, while app_ctrl keeps
    // the plain 8.
    slot->rw.length = (xt_u16)(size - 1);
    c->qid = QLM_HWQ_S7_WRITE;
    c->cid = fid;
    c->stream = SYS_PAGE_STREAM;
    c->cp = CP_CHECKPOINT;
    c->lba = ~0ull;
    c->leading_lba = kNoLeadingLba;
    c->host_addr = buf;
    c->length = (xt_u16)size;
    // This is the undoubled len: a doubled page of 4 units has length 8 but sub_num 4.
    c->sub_num = (xt_u8)len;
    c->write.read_len[0] = 4096;
    c->write.lp_bitmap = 1;
    c->write.sw_pba = pba;
    c->cb = cb;
    c->context = context;
    return fm_submit_app_cmd(fmp, QLM_HWQ_S7_WRITE, fid, &FM_SUBMIT_DATA_WRITE, 0) == NO_ERROR;
}
}  // namespace

// Writes one page and, unless no_mirror is set, a second copy from the same buffer. Once credit is
// reserved it returns NO_ERROR even if commands were refused; *lost then tells how many callbacks
// will not come, so a caller that counts completions has to subtract it. buf is handed on by
// pointer and must stay valid until the writes complete.
qlmError cp_wr_fcmd_submit(pf_protection_mgr *pmp, void *buf, xt_u64 pba, xt_u32 len, xt_u8 no_mirror, xt_u8,
                           xt_u16, void *context, rvn_callback_t cb, xt_u32 *lost)
{
    rvn_controller *ccp = pmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    if (lost) *lost = 0;
    if (len != ccp->cf.blk0_page_data_unit) return ERROR_ASSERT;
    xt_u8 dp = 0;
    const xt_u32 size = copy_units(ccp, pba, len, &dp);
    const xt_u32 copies = no_mirror ? 1 : 2;
    qlm_app_queue *q6 = fm_app_queue(ccp, QLM_HWQ_S7_B2N);
    qlm_app_queue *q5 = fm_app_queue(ccp, QLM_HWQ_S7_WRITE);
    if (!q5 || !q6) return ERROR_ACT_IS_FULL;
    // Tested before credit is reserved, so this refusal has nothing to give back.
    if (qlm_atomic_read(&q6->acmd_otd) > (xt_32)QLM_APPQ_CREDIT) {
        rvn_log(dev, RVN_PF, PL_ACT, "b2n_que %d cnt %d full \n", QLM_HWQ_S7_B2N, qlm_atomic_read(&q6->acmd_otd));
        return ERROR_ACT_IS_FULL;
    }
    // Credit for both copies is taken in one step, so a mirrored page is not admitted by halves:
    // two copies of size 8 need 16.
    const xt_u32 credit = copies * size;
    if (fm_credit_reserve(q5, credit, QLM_APPQ_CREDIT) != NO_ERROR) {
        const xt_u64 now = qlm_gettimeus() / 1000;
        // The message appears at most once in ten seconds: after one at 16000 ms, a refusal at
        // 25000 ms is silent and one at 26000 ms is logged.
        if (now - pmp->credit_log_ms >= 10000) {
            pmp->credit_log_ms = now;
            rvn_log(dev, RVN_PF, PL_ACT, "%s, qid %d outstanding cmd %d\n", __func__, QLM_HWQ_S7_WRITE,
                    qlm_atomic_read(&q5->acmd_otd));
        }
        return ERROR_ACT_IS_FULL;
    }
    const bool t5 = ccp->cf.nand_type == 5;
    const xt_u32 data_cmpls = len;  // the data write calls back for at most one page of units
    xt_u32 missing = 0;
    // The mutex keeps the program and the data write of one page together
    // against the NAND log and the block FTL writing system pages too.
    linux_mutex_lock(&ccp->write_mgr->sys_pail_session_mutex);
    for (xt_u32 copy = 0; copy < copies; copy++) {
        // The mirror lies one step higher in the channel field: with sw_off_ch 12, a page at
        // 0x5000 has its copy at 0x6000.
        const xt_u64 p = pba + ((xt_u64)copy << ccp->cf.sw_off_ch);
        const xt_u64 hw = remap_xlat(ccp->blk_ctrl, p);
        // The drive pairs each stream-7 program with the next stream-7 data
        // in order: a copy whose program was refused sends no data, and a
        // refused data write is offered again so that its program is not
        // left to take the next page's data.
        xt_u32 progs = 0, refused = 0;
        submit_program(ccp, p, hw, dp, t5 ? SYS_PAGE_BD_PL_T5 : 0, context, cb) ? progs++ : refused++;
        if (t5) submit_program(ccp, p, hw, dp, SYS_PAGE_BD_PL_T5_2ND, context, cb) ? progs++ : refused++;
        if (refused) {
            // With one program per copy and a len of 4, a refusal adds 1 + 4 = 5 lost callbacks.
            // The other copy is still attempted.
            missing += refused + data_cmpls;
            continue;
        }
        bool sent = false;
        for (int tries = 0; tries < SYS_PAGE_DATA_TRIES && !sent; tries++)
            sent = submit_data(ccp, p, buf, size, len, context, cb);
        // Programs left without data are counted together with the data callbacks: type 5 with a
        // len of 4 adds 4 + 2 = 6.
        if (!sent) missing += data_cmpls + progs;
    }
    linux_mutex_unlock(&ccp->write_mgr->sys_pail_session_mutex);
    // No path leaves the function between the reservation and this return, so the full amount is
    // given back however many commands were taken.
    fm_credit_return(q5, credit);
    if (lost) *lost = missing;
    return NO_ERROR;
}

qlmError cp_wr_fcmd_submit_b17(pf_protection_mgr *pmp, void *buf, xt_u64 pba, xt_u32 len, xt_u8 no_mirror,
                               xt_u8 bypass_pcie, xt_u16 ssid, void *context, rvn_callback_t cb, xt_u32 *lost)
{
    if (lost) *lost = 0;
    if (pmp->ccp->cf.nand_type == 2) {
        const xt_u64 p = blk_bpage_pba_2_physical_pba(pmp->ccp->blk_ctrl, pba);
        // The translation reports failure by returning this error code in place of an address, so
        // it must be tested before the value is used as one.
        if (p == ERROR_INVALID_PARAM) return ERROR_INVALID_PARAM;
        pba = p;
    }
    return cp_wr_fcmd_submit(pmp, buf, pba, len, no_mirror, bypass_pcie, ssid, context, cb, lost);
}

qlmError blk_ftl_cp_wr_fcmd_submit(xt_u8 dev_id, void *buf, xt_u64 pba, xt_u32 len, xt_u8 cp_or_journal,
                                   xt_u8 bypass_pcie, xt_u16 ssid, rvn_callback_t cb, void *context)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->pfp_mgr || !ccp->flash_mgr) return ERROR_INVALID_PARAM;
    // A full checkpoint queue has its own error code, distinct from the ERROR_ACT_IS_FULL that the
    // queue and credit limits produce further down.
    if (is_chkpt_q_full(ccp->flash_mgr)) return ERROR_FCQ_IS_FULL;
    // cp_or_journal arrives as no_mirror, so a nonzero value writes a single copy.
    return cp_wr_fcmd_submit_b17(ccp->pfp_mgr, buf, pba, len, cp_or_journal, bypass_pcie, ssid, context, cb);
}

qlmError erase_single_block(pf_protection_mgr *pmp, xt_u64 pba, rvn_callback_t cb, void *context, xt_u32 len)
{
    rvn_controller *ccp = pmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 die = addr_phy_die_pos(&bcp->geo, pba);
    const xt_u32 sb = (xt_u32)((pba >> cf->sw_off_blk) & cf->sw_mask_blk);
    // Both tests guard what follows: sb indexes fblock, and a len of 0 would wrap to 65535 when
    // stored less one.
    if (sb >= cf->num_blk || len == 0) return ERROR_INVALID_PARAM;
    // Only the bits of existing hardware planes count: with two planes the mask is 3, so a bitmap
    // of 0x4 passes and 0x5 is refused.
    const xt_u8 bad = bcp->block_manager.fblock[sb][die].bad_bitmap & (xt_u8)((1u << cf->num_hw_pl) - 1);
    if (bad) return ERROR_ASSERT;
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 fid = get_app_cmd_id_new(fmp, QLM_HWQ_ERASE);
    if (fid == QLM_APPQ_NO_SLOT) return FTL_ASSERT(ccp);
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, QLM_HWQ_ERASE, fid);
    slot->rw.opcode = qlm_cmd_erase;
    slot->rw.command_id = fid;
    slot->rw.length = (xt_u16)(len - 1);
    slot->rw.extctr.extctr_val = 0;
    slot->rw.extctr.erase.bd_pl_mask = bad;
    slot->rw.slba.slba_val = 0;
    slot->rw.slba.erase.pba = remap_xlat(bcp, pba);
    // System superblocks are erased in SLC mode where the NAND type programs them so.
    slot->rw.slba.erase.slc = (sb <= 1 && (cf->nand_type == 3 || cf->nand_type == 5)) ? 1 : 0;
    slot->app_ctrl.qid = QLM_HWQ_ERASE;
    slot->app_ctrl.cid = fid;
    slot->app_ctrl.cp = CP_CHECKPOINT;
    slot->app_ctrl.erase.sw_pba = pba;
    slot->app_ctrl.cb = cb;
    slot->app_ctrl.context = context;
    // The result covers the submission alone; cb is stored in the slot for the completion of the
    // erase.
    return fm_submit_app_cmd(fmp, QLM_HWQ_ERASE, fid, &FM_SUBMIT_NAND, 0);
}

qlmError blk_ftl_erase_single_block(xt_u8 dev_id, xt_u64 pba, rvn_callback_t cb, void *context)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->pfp_mgr) return ERROR_INVALID_PARAM;
    return erase_single_block(ccp->pfp_mgr, pba, cb, context, 8);
}
