// Error-handling manager: registration of the block FTL's callbacks, the
// registry that turns a media error into work for the block FTL, the
// program, erase and read error handlers, early switches, the space left in a
// map-page superblock after a program error, the LBA-mismatch log and the
// thread "tpx_err_hdl_mgr_thrd".
#include "error_handling.h"

#include <cstring>

#include "address.h"
#include "b2n_manager.h"
#include "bbd.h"
#include "block.h"
#include "cp_writer.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "log.h"
#include "page_table.h"
#include "pf_protection.h"
#include "program_order.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "sblock_layout.h"

namespace {

// Longest sleep of the error-handling thread without a wake-up (one second of
// ticks): a safety net only; reports and stop requests wake it.
constexpr long EH_IDLE_WAIT_TICKS = HZ;
// Limit in microseconds (100 ms) for both timings of the error-handling loop: the gap before a
// woken pass and the length of the pass itself. Exceeding it only prints a message.
constexpr xt_u64 EH_SLOW_US = 100000;

// Null when the device has no controller or the controller has no flash manager. The registration
// functions below then drop the request without telling the caller.
flash_mgr_t *fm_of(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    return ccp ? ccp->flash_mgr : nullptr;
}

// The scheduler pointer is tested first because the flag lives in it. reg_eor_info asks this
// before it calls into the block FTL, and the error-handling thread before it looks for work.
bool hdl_ready(rvn_controller *ccp)
{
    return ccp->scheduler && qlm_atomic_read(&ccp->scheduler->blk_ftl_err_hdl_ready) != 0;
}

// Gate of reg_eor_info: an error is turned into block FTL work only in the run state, with the
// device ready and no freeze, surprise removal or probe_sr in effect.
bool drive_running(rvn_controller *ccp)
{
    rvn_scheduler *s = ccp->scheduler;
    if (!s || sched_system_state(s) != STS_RUN || qlm_atomic_read(&s->device_ready) != CSP_READY)
        return false;
    if (qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->surprising_remove))
        return false;
    return !qlm_atomic_read(&ccp->probe_sr);
}

// For these two statuses reg_eor_info takes the start of the map log from the block table row
// (ml_PBA); for other statuses it takes it from the active slot (ml_app_PBA).
bool sealed_status(xt_u8 st) { return st == BS_SEALED_BLOCK || st == BS_WL_COLD_BLOCK; }

// The active-block slot of superblock blk in one of the given states, or null.
qlm_active_blk *act_slot(block_ctrl *bcp, xt_u32 blk, xt_u8 lo, xt_u8 hi)
{
    // The range includes both ends and relies on the numeric order of the BS_ values, so inserting
    // a status between two of them changes which slots callers find.
    for (qlm_active_blk &a : bcp->block_manager.blk_fifo.blk_list)
        if (a.blk_id == blk && a.status >= lo && a.status <= hi)
            return &a;
    return nullptr;
}

// Pages programmed together with page p (first and count).
void pages_with(block_ctrl *bcp, xt_u32 p, xt_u32 *first, xt_u32 *n)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    *first = p;
    *n = 1;
    // Without the page table, or for a page past its end, the page counts as programmed alone; the
    // test also keeps the index below inside the table.
    if (!bcp->page_property_B17 || p >= cf->num_pg)
        return;
    const xt_u8 t = bcp->page_property_B17[p].page_type;
    // On this NAND type, types 1 and 2 are the first and second page of a pair, and types 3, 5 and
    // 4 the first, second and third of a triple. Page 10 with type 4 gives first 8 and count 3.
    // Types not listed keep the page alone.
    if (cf->nand_type == 5) {
        if (t == 1) *n = 2;
        else if (t == 2) *first = p - 1, *n = 2;
        else if (t == 3) *n = 3;
        else if (t == 5) *first = p - 1, *n = 3;
        else if (t == 4) *first = p - 2, *n = 3;
    } else {
        // Here there are only pairs: 1, 4 and 7 mark the first page, 2, 5 and 8 the second. Page
        // 11 with type 2 gives first 10 and count 2.
        if (t == 1 || t == 4 || t == 7) *n = 2;
        else if (t == 2 || t == 5 || t == 8) *first = p - 1, *n = 2;
    }
}

// Pages programmed together at the append point's page (for remain_len).
xt_u32 pages_at(block_ctrl *bcp, xt_u32 p)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    if (!bcp->page_property_B17 || p >= cf->num_pg)
        return 1;
    const xt_u8 t = bcp->page_property_B17[p].page_type;
    // Only the count matters here, not the first page. Every type other than 0, 1 and 2 counts as
    // part of a triple.
    if (cf->nand_type == 5)
        return t == 0 ? 1 : (t == 1 || t == 2 ? 2 : 3);
    // pages_with wants both outputs; the first page is not used.
    xt_u32 f, n;
    pages_with(bcp, p, &f, &n);
    return n;
}

// First (last) unit of group grp on page p: the first (last) entry of the
// group's row of the superblock's offset-to-address map.
xt_u64 group_unit(block_ctrl *bcp, xt_u32 s, xt_u32 grp, xt_u32 p, bool last)
{
    const blk_geom *g = &bcp->geo;
    // The row lists the usable offsets of the group, so positions that are skipped in this
    // superblock never become the start or end of a group.
    const xt_u16 *rec = skip_rec(bcp->blk_off2pba_map, g, s, grp);
    const xt_u32 n = skip_valid_off(g, rec);
    // An empty row falls back to entry 0, which keeps n - 1 from wrapping around to a huge index.
    const xt_u32 k = last && n ? n - 1 : 0;
    // Superblock, page and group occupy separate bit fields, the group starting just above bit
    // sw_off_ce. The row entry fills the bits below, so a plain OR completes the address.
    const xt_u64 base = ((xt_u64)s << g->cf->sw_off_blk) | ((xt_u64)p << g->cf->sw_off_pg) |
                        ((xt_u64)grp << (g->cf->sw_off_ce + 1));
    return base | rec[k];
}

// Parity group around an address. start and end are both inside the group; remain_len stays 0
// unless the append point lies between them, that is, unless the group is still being written.
struct group_info {
    xt_u64 start, end;
    xt_u32 parity_gp_sz;
    xt_u32 remain_len;
    xt_u32 offset;
};

// Widens an address to the whole parity group: all pages programmed together with its page, from
// the first usable unit of the first page to the last usable unit of the last one.
group_info group_of(rvn_controller *ccp, xt_u64 pba)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u32 grp = lay_group(g, pba);
    const xt_u32 p = addr_page(g, pba);
    xt_u32 first, n;
    pages_with(bcp, p, &first, &n);
    group_info r{};
    // The per-page unit count of the group times the pages programmed together: 16 units on each
    // of 3 pages give 48.
    r.parity_gp_sz = get_parity_b2n_num(bcp, s, (xt_u8)grp) * n;
    r.start = group_unit(bcp, s, grp, first, false);
    // The last page is first + n - 1, so first 8 with n 3 ends on page 10.
    r.end = group_unit(bcp, s, grp, first + n - 1, true);
    r.offset = rvn_cur_valid_b2n(ccp->rvn_devID, r.start);
    const xt_u64 ap = get_append_point(bcp, (xt_u16)s, 0);
    // Both ends count as inside. The order comes from blk_compare_pba, not from comparing the raw
    // address values.
    if (blk_compare_pba(bcp, ap, r.start) >= 0 && blk_compare_pba(bcp, ap, r.end) <= 0) {
        const xt_u32 k = pages_at(bcp, addr_page(g, ap));
        const xt_u32 comp_st = get_data_space(bcp, r.start), comp_ed = get_data_space(bcp, ap);
        const xt_u32 psz = get_parity_size(bcp, s, (xt_u8)grp);
        // Data space between the group start and the append point, plus the parity of the pages
        // programmed together there. With comp_st 1000, comp_ed 940, k 3 and psz 8 the result is
        // 60 + 24 = 84.
        r.remain_len = (comp_st - comp_ed) + k * psz;
        rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT,
                "%s gp_start_pba %llxh, gp_end pba %llxh, offset %d, app_pba %llxh, app_offset %d, parity_size %d, "
                "comp_st %d, comp_ed %d\n",
                __func__, (unsigned long long)r.start, (unsigned long long)r.end, r.offset, (unsigned long long)ap,
                rvn_cur_valid_b2n(ccp->rvn_devID, ap), psz, comp_st, comp_ed);
    }
    return r;
}

// Errors on the system stream ask for no checkpoint, nor does a controller without a power-failure
// manager. The messages carry the caller's name, reg_eor_info, as fixed text.
void request_checkpoint(rvn_controller *ccp, xt_u8 stream)
{
    if (stream == RVN_SYS_STREAM || !ccp->pfp_mgr)
        return;
    rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "%s: checkpoint write\n", "reg_eor_info");
    // A start that fails this way is only logged; the error report itself goes on to the handler.
    if (start_checkpoint(ccp->pfp_mgr) == ERROR_ASSERT)
        rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "%s: checkpoint write flls.\n", "reg_eor_info");
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

void rvn_reg_err_handler_cb(xt_u8 dev, rvn_callback_t cb, error_info_ctx *err_ctx)
{
    // Completions read both while the drive runs: a handler is set after its
    // context, and taken away before it.
    if (flash_mgr_t *f = fm_of(dev)) {
        if (cb) {
            __atomic_store_n(&f->err_ctx, err_ctx, __ATOMIC_RELEASE);
            // reg_eor_info loads the handler with acquire before it loads the context. A
            // completion that sees this handler therefore also sees the context stored just above.
            __atomic_store_n(&f->blk_ftl_err_cb, cb, __ATOMIC_RELEASE);
        } else {
            // A completion that fetched the handler just before this store may still call it and
            // may already find the new context, which is why reg_eor_info tests the context for
            // null.
            __atomic_store_n(&f->blk_ftl_err_cb, cb, __ATOMIC_RELEASE);
            __atomic_store_n(&f->err_ctx, err_ctx, __ATOMIC_RELEASE);
        }
    }
}

void rvn_reg_err_handle_seal_user_blk(xt_u8 dev, rvn_callback_t cb, error_info_ctx *err_ctx)
{
    if (flash_mgr_t *f = fm_of(dev)) {
        // Used by reg_eor_info for data-retention reports while no general error handler is
        // registered. It calls this one only if both the handler and its context are set.
        f->blk_ftl_err_seal_user_blk = cb;
        f->seal_user_blk_err_ctx = err_ctx;
    }
}

void rvn_reg_is_blk_sealed(xt_u8 dev, rvn_callback_t cb, error_info_ctx *err_ctx)
{
    if (flash_mgr_t *f = fm_of(dev)) {
        f->blk_ftl_is_blk_sealed = cb;
        f->is_blk_sealed_ctx = err_ctx;
    }
}

void rvn_reg_mpage_err_handler_cb(xt_u8 dev, rvn_callback_t cb, mpage_error_info_ctx *err_ctx)
{
    if (flash_mgr_t *f = fm_of(dev)) {
        // Only the pointer to the context is kept, and the error-handling thread writes the
        // superblock number into it before each call, so the context has to outlive the
        // registration.
        f->blk_ftl_mpage_err_cb = cb;
        f->mpage_err_ctx = err_ctx;
    }
}

void rvn_reg_read_distb_cb(xt_u8 dev, rvn_callback_t cb, read_distb_info *ctx)
{
    if (flash_mgr_t *f = fm_of(dev)) {
        f->blk_ftl_read_distb_cb = cb;
        f->read_distb_ctx = ctx;
    }
}

void rvn_reg_b2n_cb(xt_u8 dev, blk_b2n_cb_t cb, xt_u32 ind)
{
    flash_mgr_t *f = fm_of(dev);
    // There are two slots, 0 and 1; any other index is ignored without a message.
    if (f && ind < 2)
        __atomic_store_n(&f->blk_b2n_cb[ind], cb, __ATOMIC_RELEASE);   // the buffer-to-NAND thread calls it
}

void rvn_read_distb_init_ready(xt_u8 dev)
{
    if (rvn_controller *ccp = rvn_get_ctrl(dev))
        __atomic_store_n(&ccp->read_distb_init_ready, 1, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

xt_u8 reg_eor_info(flash_mgr_t *fmp, xt_u64 pba, eh_err_type_e err_type)
{
    // A result of 0 means the report is settled; 1 means it was refused or did not reach a
    // handler; otherwise it is the handler's own result cut to 8 bits. check_read_err_cnt_new
    // marks a parity group as reported only on 0, so other results let the next read error there
    // try again.
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u8 dev = ccp->rvn_devID;
    if (!bcp || !drive_running(ccp))
        return 1;
    const blk_geom *g = &bcp->geo;
    const xt_u32 blk = addr_sblock(g, pba);
    // Superblocks 0 and 1 are not passed to the block FTL. The result is 0, so the caller sees the
    // report as settled.
    if (blk <= 1)
        return 0;
    if (blk >= g->cf->num_blk)
        return 1;
    BLOCK_PARAM *bp = &bcp->block_manager.blockTable[blk];
    // A read completion's report: the hand-out, the close and the wear
    // leveller change the row's stream and status meanwhile (read whole).
    const xt_u8 stream = __atomic_load_n(&bp->stream, __ATOMIC_RELAXED);
    const eh_err_type_e kind = err_type;
    // The variants from EH_DR_GC_PF to EH_ERASE_RETENTION_SE are all handled as EH_DR_GC, which
    // needs their values to stay contiguous. kind keeps the original, because counting and the
    // retention mark below still depend on it.
    eh_err_type_e type = (kind >= EH_DR_GC_PF && kind <= EH_ERASE_RETENTION_SE) ? EH_DR_GC : kind;
    rvn_log(dev, RVN_EH, PL_ACT, "%s, Hit ER on stream %d, sblock %d, type %d, type_temp %d\n", __func__, stream, blk,
            type, kind);
    // On the system stream only data-retention work passes. Its program errors are picked up by
    // the error-handling thread through mpage_err_blk.
    if (stream == RVN_SYS_STREAM && type != EH_DR_GC)
        return 1;

    qlm_active_blk *slot = nullptr;
    xt_u32 threshold = 0;
    bool open_slot = false;
    if (type == EH_DR_GC) {
        // Only a superblock that is neither sealed nor on the system stream can have a slot to
        // switch away from. For the others open_slot stays false and step 5 takes over.
        if (!sealed_status(sblock_status(bp)) && stream != RVN_SYS_STREAM) {
            slot = act_slot(bcp, blk, BS_ACTIVE_BLOCK, BS_OPEN_BLOCK);
            if (slot) {
                // ml_app_PBA is 0 until the slot has a map-log start. Once set, addresses at or
                // past it belong to the map log and are refused: with a start at page 900, a
                // report on page 899 goes on and one on page 900 does not.
                if (slot->ml_app_PBA && blk_compare_pba(bcp, pba, slot->ml_app_PBA) >= 0) {
                    rvn_log(dev, RVN_EH, PL_ACT,
                            "dr_gc: skip to handle on open meta stream, block %d, status %d, pba %llxh, ml_app_PBA "
                            "%llxh \n",
                            blk, slot->status, (unsigned long long)pba, (unsigned long long)slot->ml_app_PBA);
                    return 1;
                }
                // This mark, together with early_blk_switch_flag, is what
                // rvn_pf_open_block_early_switch looks for when it resumes the switch. From here
                // on the report is treated as an early switch.
                slot->eh_dr_gc = 1;
                type = EH_EARLY_SWITCH;
                threshold = 2;
                open_slot = true;
            }
        }
    } else if (sealed_status(sblock_status(bp))) {
        // A sealed superblock must have a map-log start in its row; zero breaks that rule and
        // asserts.
        if (!bp->ml_PBA) {
            FTL_ASSERT(ccp);
            return 1;
        }
        // The map log starts at ml_PBA, and errors from there on are not handed to the data
        // handler.
        if (blk_compare_pba(bcp, pba, bp->ml_PBA) >= 0) {
            rvn_log(dev, RVN_EH, PL_WNT, "skip to handle ER on meta stream, block %d, pba %llxh, ml_app_PBA %llxh \n",
                    blk, (unsigned long long)pba, (unsigned long long)bp->ml_PBA);
            return 1;
        }
    } else {
        // An unsealed superblock on either of these streams is skipped whatever the address, so no
        // map-log boundary is needed.
        if (stream == COLD_META_STREAM || stream == WL_META_STREAM) {
            rvn_log(dev, RVN_EH, PL_WNT, "skip to handle ER on cold maplog stream, block %d, stream %d\n", blk, stream);
            return 1;
        }
        // The range reaches up to BS_SEALED_BLOCK, wider than the slot search further down: the
        // boundary must also be respected for a slot that can no longer be switched.
        qlm_active_blk *a = act_slot(bcp, blk, BS_ACTIVE_BLOCK, BS_SEALED_BLOCK);
        if (a && a->ml_app_PBA && blk_compare_pba(bcp, a->ml_app_PBA, pba) <= 0) {
            rvn_log(dev, RVN_EH, PL_WNT,
                    "skip to handle ER on meta stream, block %d, status %d, pba %llxh, ml_app_PBA %llxh \n", blk,
                    a->status, (unsigned long long)pba, (unsigned long long)a->ml_app_PBA);
            return 1;
        }
        // Only these two types act on the slot. A read error leaves slot null and open_slot false,
        // and goes straight to the callback without a switch mark or a checkpoint.
        if (type == EH_ERR_WRITE || type == EH_EARLY_SWITCH) {
            slot = act_slot(bcp, blk, BS_ACTIVE_BLOCK, BS_OPEN_BLOCK);
            if (!slot) {
                rvn_log(dev, RVN_EH, PL_WNT, "can't get act blk frm sb %d, str %d\n", blk, stream);
                return 1;
            }
            // Value of prog_error at which the superblock is counted once. A first program error
            // raises the count from 0 to 1. An early switch was already counted by
            // rvn_set_early_switch_block, so the increment here makes it 2.
            threshold = type == EH_ERR_WRITE ? 1 : 2;
            open_slot = true;
        }
    }

    bool checkpoint = false;
    bool use_cb = false;
    // The handler as it was when looked at, called below.
    rvn_callback_t cb = nullptr;
    if (type == EH_DR_GC && !open_slot) {
        // 5. Data retention without an open slot.
        if (stream != RVN_SYS_STREAM)
            // Read by the checkpoint's live copy and the read checks.
            __atomic_store_n(&bp->early_blk_switch_flag, 1, __ATOMIC_RELAXED);
        rvn_log(dev, RVN_B2N, PL_ACT, "%s, early switch block %d, err type %d (2:prog err, 4:early seal, 5:dr gc)\n",
                __func__, blk, EH_DR_GC);
        // The wake-up only makes the thread test its condition again; the work of this report is
        // done here, in the caller's context.
        err_hdl_wake(ccp);
        checkpoint = true;
    } else if (open_slot) {
        // 6. An open superblock with its slot.
        if (kind != EH_DR_GC_PF) {
            // EH_DR_GC_PF resumes a switch that is already marked, so it changes neither the count
            // nor the retention mark.
            const xt_32 n = qlm_atomic_add_return(1, &slot->prog_error);
            const bool retention = kind == EH_ERASE_RETENTION || kind == EH_ERASE_RETENTION_SE;
            // Testing for equality rather than "at least" keeps further reports of the same type
            // from counting the superblock again. The stream bound also keeps the index into
            // prog_error_blk_cnt in range.
            if ((xt_u32)n == threshold && !retention && stream <= WL_HOT_STREAM &&
                !__atomic_load_n(&slot->erase_retention, __ATOMIC_RELAXED)) {
                xt_u32 *cnt = &bcp->block_manager.prog_error_blk_cnt[stream];
                bm_count_add(cnt, 1);
                rvn_log(dev, RVN_EH, PL_ACT, "%s: act_blk_prog_er %d, total_prog_error_blk_cnt %d\n", __func__, n,
                        bm_count_read(cnt));
            }
            // The mark is set after the count test above, and once set it keeps later reports on
            // this slot out of prog_error_blk_cnt.
            if (retention)
                // The buffer-to-NAND thread tests the mark to switch blocks.
                __atomic_store_n(&slot->erase_retention, 1, __ATOMIC_RELEASE);
        }
        // Streams above WL_HOT_STREAM get no early-switch flag, but the wake-up, the checkpoint
        // and the callback still follow.
        if (stream <= WL_HOT_STREAM) {
            // Read by the checkpoint's live copy and the read checks.
            __atomic_store_n(&bp->early_blk_switch_flag, 1, __ATOMIC_RELAXED);
            rvn_log(dev, RVN_B2N, PL_ACT,
                    "%s, early switch block %d, err type %d (2:prog err, 4:early seal, 5:dr gc)\n", __func__, blk,
                    type);
        }
        rvn_log(dev, RVN_EH, PL_ACT, "prog_err %d, erase_retention %d\n", qlm_atomic_read(&slot->prog_error),
                __atomic_load_n(&slot->erase_retention, __ATOMIC_RELAXED));
        err_hdl_wake(ccp);
        checkpoint = true;
        use_cb = (cb = __atomic_load_n(&fmp->blk_ftl_err_cb, __ATOMIC_ACQUIRE)) != nullptr;
    } else {
        // Errors that need no slot, such as a read error, or an error on the data part of a sealed
        // superblock: the handler is called, no checkpoint is requested.
        use_cb = (cb = __atomic_load_n(&fmp->blk_ftl_err_cb, __ATOMIC_ACQUIRE)) != nullptr;
    }

    // 7. The parity group around the error.
    const group_info gi = group_of(ccp, pba);
    // 8. Checkpoint.
    if (checkpoint)
        request_checkpoint(ccp, stream);

    // The record lives on this stack, so a handler must copy what it needs before it returns.
    error_info_ctx rec;
    memset(&rec, 0, sizeof rec);
    rec.sb_id = blk;
    rec.offset = gi.offset;
    rec.remain_len = gi.remain_len;
    rec.parity_gp_sz = gi.parity_gp_sz;
    rec.step = 1;
    rec.num_page = 1;
    rec.stream = stream;
    // Only pure data-retention work has a fallback. A retention report on an open slot has become
    // EH_EARLY_SWITCH by now and ends here with 1.
    if (!use_cb) {
        // 9. Without the error callback.
        if (type != EH_DR_GC || !hdl_ready(ccp))
            return 1;
        rvn_log(dev, RVN_EH, PL_ACT, "%s: EH_DR_GC, block %d, stream %d, status %d\n", __func__, blk, stream,
                sblock_status(bp));
        // A system superblock is queued with its erase count instead of being handed to the seal
        // handler. The result is still 1.
        if (stream == RVN_SYS_STREAM) {
            sbt_push(dev, blk, __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED));
            return 1;
        }
        if (!fmp->blk_ftl_err_seal_user_blk || !fmp->seal_user_blk_err_ctx)
            return 1;
        rec.qlm_mdrv = fmp->seal_user_blk_err_ctx->qlm_mdrv;
        rec.err_type = EH_DR_GC;
        // The erase count travels in the registered context, not in the local record, so it has to
        // be written before the call.
        fmp->seal_user_blk_err_ctx->pe_count = __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED);
        // The status argument NEED_CHECK_BLK_STATE sets this call apart from the general error
        // callback, which gets NO_ERROR.
        return (xt_u8)fmp->blk_ftl_err_seal_user_blk(NEED_CHECK_BLK_STATE, &rec, blk);
    }
    // 10. With the error callback.
    error_info_ctx *ectx = __atomic_load_n(&fmp->err_ctx, __ATOMIC_ACQUIRE);
    rec.qlm_mdrv = ectx ? ectx->qlm_mdrv : nullptr;
    rec.err_type = type;
    // Tells the two retention variants apart (1 and 2), since err_type no longer does; 0 for
    // everything else.
    rec.erase_retention = kind == EH_ERASE_RETENTION ? 1 : (kind == EH_ERASE_RETENTION_SE ? 2 : 0);
    if (ectx)
        ectx->pe_count = __atomic_load_n(&bp->hotCount, __ATOMIC_RELAXED);
    // Fetched for the message below only; the record already holds the group's values.
    const xt_u64 ap = get_append_point(bcp, (xt_u16)blk, 0);
    rvn_log(dev, RVN_EH, PL_ACT,
            "%s pba %llx start %llx vstart%llx end %llx vend %llx appendpoint %llx app_off %d page %d. sb_id %d b2n_off "
            "%d remain %d gp_sz %d parity_size %d step %d num %d st %d\n",
            __func__, (unsigned long long)pba, (unsigned long long)gi.start, (unsigned long long)gi.start,
            (unsigned long long)gi.end, (unsigned long long)gi.end, (unsigned long long)ap,
            rvn_cur_valid_b2n(dev, ap), addr_page(g, pba), blk, gi.offset, gi.remain_len, gi.parity_gp_sz,
            get_parity_size(bcp, blk, (xt_u8)lay_group(g, pba)), rec.step, rec.num_page, sblock_status(bp));
    // Tested this late on purpose of order: the switch flags, counts and checkpoint request above
    // stay in force even when the handler is not ready and the result is 1.
    if (!hdl_ready(ccp))
        return 1;
    return (xt_u8)cb(NO_ERROR, &rec, blk);
}

// ---------------------------------------------------------------------------
// Error handlers
// ---------------------------------------------------------------------------

void program_eor_handler_new(flash_mgr_t *fmp, rvn_app_cmd_new *fcmd, xt_u32 status)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp)
        return;
    const blk_geom *g = &bcp->geo;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_u64 sw = fcmd->app_ctrl.b2n.sw_pba;
    // One bit per plane: 4 planes give 0xF, so a status of 0x12 leaves eor 2, a failure on plane
    // 1.
    const xt_u32 pl_mask = (1u << ccp->cf.num_hw_pl) - 1;
    const xt_u32 eor = status & pl_mask;
    const xt_u32 blk = addr_sblock(g, sw);
    const xt_u32 ent = (xt_u32)((sw >> ccp->cf.sw_off_ch) & g->blk_phy_entrity_mask);
    // The translated hardware address is used in the messages only; the bad-block bitmap and the
    // registry take the software address.
    const xt_u64 hw = remap_xlat(bcp, sw);
    rvn_log(dev, RVN_EH, PL_ACT, "Receive program fll on pba %xh, HW-pba %llxh\n", (xt_u32)sw, (unsigned long long)hw);
    rvn_report_extra(dev, RVN_EH, PL_ACT, "Receive program fll on pba %xh, HW-pba %llxh\n", (xt_u32)sw,
                     (unsigned long long)hw);
    rvn_log(dev, RVN_EH, PL_ACT, "EHANDLE:program eor pba %08x, block %d, entity %d eor %x, plane_mask %xh\n",
            (xt_u32)sw, blk, ent, eor, pl_mask);
    rvn_report_extra(dev, RVN_EH, PL_ACT, "EHANDLE:program eor pba %08x, block %d, entity %d eor %x\n", (xt_u32)sw,
                     blk, ent, eor);
    bm_count_add(&bcp->block_manager.program_err_cnt, 1);
    qlm_atomic_inc(&ccp->flush_cp);
    // The error count, the flush request and the bad-block mark come before the queue test, so
    // they are recorded for every queue, including those that return below.
    set_gbb_bitmap(bcp, sw, (xt_u8)eor, 0);
    // Program failures from these queues are not passed to the registry; every other queue reports
    // the unit as a write error.
    switch (fcmd->app_ctrl.qid) {
    case 1: case 2: case 11: case 12: case 14: case 15:
        return;
    default:
        reg_eor_info(fmp, sw, EH_ERR_WRITE);
    }
}

void erase_eor_handler(flash_mgr_t *fmp, xt_u64 pba, xt_u32 status)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp)
        return;
    const blk_geom *g = &bcp->geo;
    const xt_u32 pl_mask = (1u << ccp->cf.num_hw_pl) - 1;
    // A zero low byte names no plane, so all planes are taken as failed. With 4 planes, 0x02 gives
    // 2 and 0x100 gives 0xF.
    const xt_u32 eor = (status & 0xFF) ? (status & pl_mask) : pl_mask;
    const xt_u32 blk = addr_sblock(g, pba);
    const xt_u32 ent = addr_phy_die_pos(g, pba);
    bm_count_add(&bcp->block_manager.erase_err_cnt, 1);
    qlm_atomic_inc(&ccp->flush_cp);
    // A failed erase of superblock 1 is also noted for the power-failure manager.
    if (blk == 1 && ccp->pfp_mgr)
        ccp->pfp_mgr->sblock1_erase_failure = 1;
    rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "Erase eor pba %08x, block %d, entity %xh eor %x, sblock1 mal_erase %d\n",
            (xt_u32)pba, blk, ent, eor, ccp->pfp_mgr ? ccp->pfp_mgr->sblock1_erase_failure : 0);
    rvn_report_extra(ccp->rvn_devID, RVN_EH, PL_ACT, "Erase eor pba %08x, block %d, entity %xh eor %x\n", (xt_u32)pba,
                     blk, ent, eor);
    // Guards the index into fblock. The counters and messages above have already recorded the
    // failure by then.
    if (blk >= g->cf->num_blk || ent >= g->num_blk_phy_entrity)
        return;
    unsigned long flags;
    // The bad-plane bits of the row are changed under the block lock with interrupts off, so that
    // another holder of the lock never meets a half-made update.
    linux_spin_lock_irqsave(&bcp->fblock_mutex, &flags);
    fblock_set_gbb(&bcp->block_manager.fblock[blk][ent], (xt_u8)eor);
    linux_spin_unlock_irqrestore(&bcp->fblock_mutex, flags);
}

void check_read_err_cnt_new(block_ctrl *bcp, xt_u64 pba, xt_u8 vt, xt_u32 err_type)
{
    if (!bcp)
        return;
    rvn_controller *ccp = bcp->ccp;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 blk = addr_sblock(g, pba);
    // Mask of the address bits from sw_off_ch up to and including sw_off_ce. With offsets 5 and 9
    // it is 0x3E0.
    const xt_u64 die_bits = ((1ULL << (cf->sw_off_ce + 1)) - 1) & ~((1ULL << cf->sw_off_ch) - 1);
    // Nothing is reported before the block FTL is ready, for superblocks 0 and 1, or for an
    // address whose masked bits are all ones.
    if (ctrl_blk_ftl_ready(ccp) != 1 || blk < 2 || (pba & die_bits) == die_bits)
        return;
    const xt_u32 grp = lay_group(g, pba);
    xt_u32 page = addr_page(g, pba);
    // On this NAND type address bits 3 and 4 are added to the page, so 100 with value 2 there is
    // tracked as 102; the bitmap limit below is tripled to match.
    if (cf->nand_type == 1)
        page += (xt_u32)((pba >> 3) & 3);
    // One bit per parity group and page, with num_blk_entrity / 32 groups to a page. With 128
    // entities, group 2 of page 10 is bit 2 + 10 * 4 = 42: byte 5, bit 2.
    const xt_u32 bit = grp + page * (g->num_blk_entrity / 32);
    const xt_u32 h = cf->nand_type == 1 ? 3 : 1;
    // Limit of the index in 32-bit words, with two spare pages and two spare groups. 1024 pages
    // and 128 entities give 1026 * 6 / 32 = 192 words, while the highest bit, 4095, falls in word
    // 127.
    const xt_u32 words = ((cf->num_pg + 2) * (g->num_blk_entrity / 32 + 2) * h) / 32;
    if (blk >= cf->num_blk || bit / 32 >= words || !bcp->read_scrub_data_move || !bcp->read_scrub_data_move[blk]) {
        // While the drive goes down a bad index or absent bitmap is passed over quietly; at any
        // other time it asserts.
        if (rd_drive_down(ccp))
            return;
        rvn_log(ccp->rvn_devID, RVN_EH, PL_ERR,
                "%s: blk %d, sw_pba %llxh, par_group %d, page %d, index %xh, offset %d, num_bytes %xh, byte_size %d\n",
                __func__, blk, (unsigned long long)pba, grp, page, bit / 32, bit % 32, words * 4, 4);
        FTL_ASSERT(ccp);
        return;
    }
    // The bitmap's 32-bit words are little endian: bit b of the map is bit
    // b % 8 of byte b / 8 (its rows sit at unaligned addresses).
    xt_u8 *bm = bcp->read_scrub_data_move[blk];
    if (__atomic_load_n(&ccp->fast_read_scrub, __ATOMIC_RELAXED))
        rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT,
                "%s: pba %llxh, vt %d, page %d, par_group %d, blk %d, index %d, offset %d, bitmap %d, dr_gc %d\n",
                __func__, (unsigned long long)pba, vt, page, grp, blk, bit / 32, bit % 32,
                (bm[bit / 8] >> (bit % 8)) & 1, err_type == EHDM_DR_GC);
    flash_mgr_t *fmp = ccp->flash_mgr;
    // Retention reports bypass the bitmap: they are neither held back by an earlier report nor
    // recorded in it.
    switch (err_type) {
    case EHDM_DR_GC: reg_eor_info(fmp, pba, EH_DR_GC); return;
    case EHDM_ERASE_RETENTION: reg_eor_info(fmp, pba, EH_ERASE_RETENTION); return;
    case EHDM_ERASE_RETENTION_SE: reg_eor_info(fmp, pba, EH_ERASE_RETENTION_SE); return;
    default: break;
    }
    // This parity group was already reported for a read error, so further ones in it cause no
    // second round of work.
    if (bm[bit / 8] & (1u << (bit % 8)))
        return;
    // The bit is set only once the report was accepted. Setting it before would silence the group
    // for good after a refusal, for instance one made while the drive was not yet running.
    if (reg_eor_info(fmp, pba, EH_ERR_READ) == 0)
        bm[bit / 8] |= (xt_u8)(1u << (bit % 8));
}

xt_u8 rvn_set_early_switch_block(xt_u8 dev, xt_u8 stream, xt_u32 sblock)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !ccp->flash_mgr || sblock >= ccp->cf.num_blk)
        return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (stream == HOT_STREAM0)
        rvn_log(dev, RVN_EH, PL_ACT, "%s early switch hot block str %d, blk %d\n", __func__, stream, sblock);
    qlm_active_blk *a = act_slot(bcp, sblock, BS_ACTIVE_BLOCK, BS_OPEN_BLOCK);
    // The slot must still belong to the stream the caller named; otherwise the superblock has
    // changed hands and marking it would switch the wrong stream.
    if (!a || a->stream != stream) {
        rvn_log(dev, RVN_EH, PL_WNT, "%s can't get act blk frm sb %d, str %d\n", __func__, sblock, stream);
        return 0;
    }
    // The switch is registered at the block's last committed unit. A block
    // that has none yet (the stream took it and no data of it is programmed)
    // is left alone: marked, the stream would leave it at once with nothing
    // in it, the block FTL would never hear of it (no unit to name), and the
    // block would wait on the map-log stream for a map log that nothing
    // writes, the stream stopping at its next switch. Its mark would also
    // take the count of another block's program error at its close.
    const xt_u64 last = get_offset_pba(bcp, (xt_u16)sblock, -1, 0);
    // get_offset_pba answers 0xFFFFFFFF when there is no committed unit.
    if (last == 0xFFFFFFFF) {
        rvn_log(dev, RVN_EH, PL_ACT, "%s block %d of str %d holds no data yet, not switched\n", __func__, sblock,
                stream);
        return 0;
    }
    // The two branches differ only in their message; a switch that is already pending is counted
    // and registered again.
    if (qlm_atomic_read(&a->prog_error)) {
        rvn_log(dev, RVN_EH, PL_ACT, "%s already pending switched blk %d\n", __func__, sblock);
    } else {
        rvn_log(dev, RVN_EH, PL_ACT, "%s block %d\n", __func__, sblock);
    }
    // First of two increments; reg_eor_info adds the second. From 0 the count goes to 1, then 2,
    // which meets the early-switch threshold. A repeated call goes from 2 to 4 and is not counted
    // again.
    qlm_atomic_inc(&a->prog_error);
    // The result is not looked at: the 1 returned below says that the slot was marked, not that
    // the handler accepted the report.
    reg_eor_info(ccp->flash_mgr, last, EH_EARLY_SWITCH);
    return 1;
}

void rvn_pf_open_block_early_switch(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl || !ccp->flash_mgr)
        return;
    block_ctrl *bcp = ccp->blk_ctrl;
    for (qlm_active_blk &a : bcp->block_manager.blk_fifo.blk_list) {
        // The superblock number is checked here because the next test uses it as an index into
        // blockTable.
        if ((a.status != BS_ACTIVE_BLOCK && a.status != BS_OPEN_BLOCK) || a.blk_id >= ccp->cf.num_blk)
            continue;
        // Resumes only a slot whose data-retention switch had begun: both the row's flag and the
        // slot's eh_dr_gc must be set. Slots marked for erase retention are left out.
        if (!__atomic_load_n(&bcp->block_manager.blockTable[a.blk_id].early_blk_switch_flag, __ATOMIC_RELAXED) || !a.eh_dr_gc || a.erase_retention)
            continue;
        // The report needs some address in the superblock. The first valid one comes earliest,
        // ahead of the map-log part that reg_eor_info refuses.
        const xt_u64 pba = get_first_valid_pba_sblock(bcp, a.blk_id);
        rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "%s blk %d pba %llxh resume early seal\n", __func__, a.blk_id,
                (unsigned long long)pba);
        // The registry maps this type to EH_DR_GC, finds the open slot and turns it into an early
        // switch, without raising prog_error a second time.
        reg_eor_info(ccp->flash_mgr, pba, EH_DR_GC_PF);
    }
}

xt_u32 get_aval_len_from_pba(flash_mgr_t *fmp, xt_u64 pba)
{
    block_ctrl *bcp = fmp->ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u32 grp = lay_group(g, pba);
    // Keeps superblock, page and group and replaces the bits below with the group's first usable
    // offset, so every address of a group on the same page gives the same result.
    const xt_u64 start = (pba & ~((1ULL << (g->cf->sw_off_ce + 1)) - 1)) |
                         skip_rec(bcp->blk_off2pba_map, g, s, grp)[0];
    // Parity size plus superblock space, less the data space taken at the group start: 8 + 5000 -
    // 4200 = 808.
    return get_parity_size(bcp, s, (xt_u8)grp) + get_sblock_space(bcp, s, 17) - get_data_space(bcp, start);
}

xt_u32 rvn_get_cur_aval_len_from_block(xt_u8 dev, xt_u32 sblock)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || sblock >= ccp->cf.num_blk)
        return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    qlm_active_blk *a = act_slot(bcp, sblock, BS_ACTIVE_BLOCK, BS_OPEN_BLOCK);
    // Only an open superblock of the system stream qualifies. All refusals in this function return
    // 0, so a caller cannot tell them from a length of 0.
    if (!a || a->stream != RVN_SYS_STREAM) {
        rvn_log(dev, RVN_EH, PL_WNT, "can't get act blk frm sb %d, str %d\n", sblock, RVN_SYS_STREAM);
        return 0;
    }
    // The length has meaning only after a failed program; asking for it on a slot without one is a
    // caller error and asserts.
    if (qlm_atomic_read(&a->prog_error) == 0) {
        rvn_log(dev, RVN_EH, PL_WNT, "%s is only valid for eor partial mpage block!!\n", __func__);
        FTL_ASSERT(ccp);
        return 0;
    }
    const blk_geom *g = &bcp->geo;
    // The slot's append point may already have moved to another superblock, and its address would
    // then give a length for the wrong one.
    if (addr_sblock(g, a->append_PBA) != sblock) {
        rvn_log(dev, RVN_EH, PL_WNT, "block switched %d, cur ap %x %d\n", sblock, (xt_u32)a->append_PBA,
                addr_sblock(g, a->append_PBA));
        return 0;
    }
    const xt_u64 die_bits = ((1ULL << (g->cf->sw_off_ce + 1)) - 1) & ~((1ULL << g->cf->sw_off_ch) - 1);
    return get_aval_len_from_pba(ccp->flash_mgr, a->append_PBA | die_bits);
}

// ---------------------------------------------------------------------------
// The error-handling thread
// ---------------------------------------------------------------------------

void err_hdl_wake(rvn_controller *ccp)
{
    // Does nothing when no manager is attached, so reports can call it at any time. A wake-up
    // alone starts no work: the thread sleeps on if wait_err_hdl_cond finds nothing.
    if (ccp->err_hdl_mgr)
        linux_wake_up_interruptible(&ccp->err_hdl_mgr->rvn_err_hdl_mgr_thread.wait);
}

// Superblock of the system stream that stands by for its failed program
// (the suspend request's superblock while it is still the stream's current
// one), 0xFFFFFFFF when none; `switched` tells that the stream moved on.
static xt_u32 mpage_err_blk(rvn_controller *ccp, bool *switched = nullptr)
{
    b2n_manager_s *b2n = ccp->b2n_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    rvn_scheduler *s = ccp->scheduler;
    if (!b2n || !bcp || !s)
        return 0xFFFFFFFF;
    const b2n_cmd_ctx *x = &b2n->act_b2n_list[RVN_SYS_STREAM];
    // The stream must be standing by, no se_in_progress may be set, and one of the low four bits
    // of the suspend request must be on.
    if (b2n_status(x) != B2N_STANDBY || qlm_atomic_read(&s->se_in_progress) || !(x->b2n_susp_prev & 0xF))
        return 0xFFFFFFFF;
    // Read once, so that the comparison and the decision rest on the same value even if the stream
    // moves on meanwhile.
    const xt_u16 ml = __atomic_load_n(&x->ml_blkid, __ATOMIC_ACQUIRE);
    if (ml != x->err_blkid) {
        if (switched)
            *switched = true;
        return 0xFFFFFFFF;
    }
    return x->err_blkid;
}

int wait_err_hdl_cond(void *data)
{
    err_hdl_manager_s *m = static_cast<err_hdl_manager_s *>(data);
    rvn_controller *ccp = m->ccp;
    // Stop, freeze and parking come before the readiness tests: the thread has to leave its sleep
    // for them even while the block FTL is not ready.
    if (linux_kthread_should_stop() || qlm_atomic_read(&ccp->flag_dev_freeze) ||
        qlm_atomic_read(&m->rvn_err_hdl_mgr_thread.state) == QLM_THRD_PARKING)
        return 1;
    if (!hdl_ready(ccp) || !ccp->scheduler || qlm_atomic_read(&ccp->scheduler->device_ready) == CSP_NOT_READY)
        return 0;
    const xt_u32 blk = mpage_err_blk(ccp);
    // A superblock that was already reported does not count as work. Otherwise the condition would
    // stay true until the stream moved on and the thread would run without sleeping.
    return blk != 0xFFFFFFFF && blk != m->mpage_reported_blk;
}

void mpage_block_err_hdl_task(err_hdl_manager_s *m)
{
    rvn_controller *ccp = m->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    // The wait's conditions are tested again because a pass also follows an idle timeout, and
    // because the state may have changed since the wake-up.
    if (!ccp->scheduler || qlm_atomic_read(&ccp->scheduler->device_ready) == CSP_NOT_READY || !hdl_ready(ccp))
        return;
    bool switched = false;
    const xt_u32 blk = mpage_err_blk(ccp, &switched);
    if (switched)
        rvn_log(dev, RVN_EH, PL_ACT, "%s block switched, skip\n", __func__);
    if (blk == 0xFFFFFFFF || blk == m->mpage_reported_blk)
        return;
    qlm_active_blk *a = act_slot(ccp->blk_ctrl, blk, BS_ACTIVE_BLOCK, BS_OPEN_BLOCK);
    if (!a) {
        rvn_log(dev, RVN_EH, PL_WNT, "can't get act blk from sb %d, str %d\n", blk, RVN_SYS_STREAM);
        return;
    }
    // Goes on only with exactly one program error recorded on the slot.
    if (qlm_atomic_read(&a->prog_error) != 1)
        return;
    flash_mgr_t *fmp = ccp->flash_mgr;
    // One report per superblock: the block FTL moves the stream off it.
    m->mpage_reported_blk = blk;
    // The superblock is noted as reported before this test, so without a callback the message
    // appears once instead of on every pass.
    if (!fmp->blk_ftl_mpage_err_cb || !fmp->mpage_err_ctx) {
        rvn_log(dev, RVN_EH, PL_ACT, "%s, cb is null, skip, cb %p, ccp %p\n", __func__,
                (void *)fmp->blk_ftl_mpage_err_cb, (void *)ccp);
        return;
    }
    // Handed over through the registered context; unlike the registry's callbacks, the third
    // argument below is the stream, not the superblock.
    fmp->mpage_err_ctx->sb_id = blk;
    rvn_log(dev, RVN_EH, PL_ACT, "%s, hdl map blk %d\n", __func__, blk);
    fmp->blk_ftl_mpage_err_cb(NO_ERROR, fmp->mpage_err_ctx, RVN_SYS_STREAM);
}

// Released by the driver's assert handling (the completion is taken), or
// told to stop.
static int parked_or_stopped(void *data)
{
    qlm_blk_ftl_thread *t = static_cast<qlm_blk_ftl_thread *>(data);
    return linux_kthread_should_stop() || linux_try_wait_for_completion(&t->parked);
}

void err_hdl_manager_loop_body(err_hdl_manager_s *m)
{
    rvn_controller *ccp = m->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    qlm_blk_ftl_thread *t = &m->rvn_err_hdl_mgr_thread;
    while (!linux_kthread_should_stop()) {
        // A pass after the idle wait ran out is the thread's own pace, not a
        // wait for the CPU: only a woken pass is measured.
        const bool woken = qlm_thread_wait_event_timeout(&t->wait, wait_err_hdl_cond, m, EH_IDLE_WAIT_TICKS) != 0;
        // The wait also ends on a stop request; this test keeps the thread from starting a pass
        // during shutdown.
        if (linux_kthread_should_stop())
            break;
        if (qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&t->state) == QLM_THRD_PARKING) {
            // Waits in slices of one second for as long as it takes: a slice that runs out returns
            // 0 and the loop goes round again.
            while (!qlm_thread_wait_event_timeout(&t->wait, parked_or_stopped, t, HZ)) {
            }
            // Read only after the release. Just the two actions that lead back to normal let the
            // thread resume; any other ends the loop and with it the thread.
            const xt_32 action = qlm_atomic_read(&ccp->assert_handle_action);
            if (linux_kthread_should_stop() || (action != QLM_FREEZE_TO_NORMAL && action != QLM_RDONLY_TO_NORMAL))
                break;
            qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
        }
        m->time_us = qlm_gettimeus();
        // cur_us holds the end of the previous pass and is 0 before the first one, which therefore
        // has nothing to be measured against.
        if (woken && m->cur_us && m->time_us - m->cur_us > EH_SLOW_US)
            rvn_log(dev, RVN_SCHDL, PL_ACT, "er_hdl_mgr thread get cpu wait %d us cur %lld\n",
                    (int)(m->time_us - m->cur_us), (long long)m->time_us);
        mpage_block_err_hdl_task(m);
        m->cur_us = qlm_gettimeus();
        if (m->cur_us - m->time_us > EH_SLOW_US)
            rvn_log(dev, RVN_SCHDL, PL_ACT, "er_hdl_mgr thread occupied %d us cur %lld\n",
                    (int)(m->cur_us - m->time_us), (long long)m->cur_us);
    }
}

int err_hdl_manager_thread_main(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    err_hdl_manager_s *m = ccp->err_hdl_mgr;
    qlm_blk_ftl_thread *t = &m->rvn_err_hdl_mgr_thread;
    // Tells whoever waits on err_hdl_thread_wait that the thread has started.
    linux_wake_up_interruptible(&m->err_hdl_thread_wait);
    rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "init buf2nand_cmd_manager\n");
    // The mask holds every online CPU, so the thread is not tied to one; giving up the CPU at once
    // lets the scheduler place it under the new mask.
    if (ccp->qlm_mdrv && qlm_cpu_pin_enable()) {
        qlm_set_thd_cpu_group_mask(t->thread, linux_cpu_online_mask());
        qlm_schedule();
    }
    rvn_log(ccp->rvn_devID, RVN_EH, PL_LOG, "err_hdl_manager thread. \n");
    err_hdl_manager_loop_body(m);
    // Reached both after a stop request and after a freeze that did not lead back to normal, so
    // the state reads stopped in either case.
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    rvn_log(ccp->rvn_devID, BLK_PF, PL_ACT, "%s: Complete er_hdl_manager thread\n", __func__);
    return 0;
}
