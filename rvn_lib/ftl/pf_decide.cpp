// Power-fail decision, NAND-log locate, block reconciliation, data-loss
// record and read-scrub move masks. All of it runs in the scheduler thread
// inside the boot-load step, before the free system starts: the active-block
// list and the superblock table are changed without their locks.
#include "pf_decide.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "checkpoint_standins.h"
#include "cp_writer.h"
#include "err_inject.h"
#include "flashmanager.h"
#include "free_fifo.h"
#include "ftl_assert.h"
#include "log.h"
#include "qlm.h"
#include "qlm_linux_funcs.h"
#include "qlm_nand_log.h"
#include "pf_scan.h"
#include "read.h"
#include "rvn_controller.h"
#include "block.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "support_dump.h"

namespace {
// Minimum spacing of the "fifo full" message (ms of logtime).
constexpr xt_u32 FIFO_FULL_LOG_MS = 10000;
// Spacing of the read buffers within one scan batch: read k lands k * 4096 bytes into the page
// buffer, so read 3 starts at byte 12288.
constexpr xt_u32 LOG_READ_BYTES = 4096;

xt_u8 dev(const pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }
block_ctrl *bcp_of(const pf_protection_mgr *pmp) { return pmp->ccp->blk_ctrl; }
BLOCK_MANAGER *bm_of(const pf_protection_mgr *pmp) { return &pmp->ccp->blk_ctrl->block_manager; }
// Sets the next state of the load; callers return soon afterwards, so the new state's work is left
// to a later step.
void go(pf_protection_mgr *pmp, xt_u32 state) { pf_set_load_state(pmp, state); }
// The states that wait on reads return while this is false and leave the state unchanged, so the
// same state runs again until the reads have finished.
bool reads_done(pf_protection_mgr *pmp) { return direct_read_finished_new(pmp->ccp->flash_mgr) != 0; }
// Tests the erased bit and nothing else: a page whose read failed without that bit being set
// counts as written.
bool erased(const rvn_cmpl_ctx &c) { return (c.cmpl_status.val & PF_RD_ERASED_BIT) != 0; }
// Distance between two neighbouring pages in a pba. With sw_off_pg at 10 it is 1024. The 64-bit
// constant keeps the shift from being cut to 32 bits.
xt_u64 one_page(const pf_protection_mgr *pmp) { return 1ull << pmp->ccp->cf.sw_off_pg; }

// Superblocks 2 .. end-1 of the loaded table that the tables really hold.
xt_u32 sblock_end(const block_ctrl *bcp)
{
    // The loaded count and the configured block count can differ; taking the smaller one keeps
    // loops over the block table inside both.
    const xt_u32 n = bcp->block_manager.numOfSuperBlock, nb = bcp->geo.cf->num_blk;
    return n < nb ? n : nb;
}

bool any_pf_rec(const BLOCK_MANAGER *bm)
{
    // One record per user stream. A nonzero value in one of the three is enough to make
    // bt_pf_handle treat this start as a power loss during an earlier recovery.
    return bm->user_blk_pf_rec[0] || bm->user_blk_pf_rec[1] || bm->user_blk_pf_rec[2];
}

// Both messages of the decision also go to the extra console.
void log_decision(pf_protection_mgr *pmp, const char *fmt, const BLOCK_MANAGER *bm)
{
    // The format text must hold exactly two integer conversions, first for the graceful-shutdown
    // count and then for the power-fail count, because both calls pass the same pair.
    rvn_log(dev(pmp), RVN_PF, PL_ACT, fmt, bm->gsd_cnt, bm->pf_cnt);
    qld_dbgmsg_extra_1(0, dev(pmp), RVN_PF, PL_ACT, fmt, bm->gsd_cnt, bm->pf_cnt);
}

// ---------------------------------------------------------------------------
// NAND-log locate
// ---------------------------------------------------------------------------

nand_log_update_param *log_param(pf_protection_mgr *pmp) { return &bm_of(pmp)->update_parm[pmp->log_slow_fast_flag & 1]; }

// Both files located: reconcile; otherwise the fast file is next.
void log_file_switch(pf_protection_mgr *pmp, bool after_empty)
{
    // The slow file is located first, so reaching this point with the fast flag set means that
    // both files have been dealt with.
    if (pmp->log_slow_fast_flag == LOG_FILE_FAST) {
        go(pmp, BT_LOAD_LOG_PAGE_SCAN_DONE);
        return;
    }
    const CONFIG_TABLE *cfg = &pmp->ccp->sw_cfg;
    // The flag also selects the record that log_param returns. A position found for the slow file
    // must therefore be stored before this function is called.
    pmp->log_slow_fast_flag = LOG_FILE_FAST;
    pmp->log_die_ind = 0;
    pmp->log_pba_table = cfg->log_fast_table;
    // A missing table gives size 0, which makes the screen state skip the file instead of reading
    // through a null table.
    pmp->log_die_table_size = cfg->log_fast_table ? cfg->log_fast_die_num : 0;
    if (after_empty)
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "find next log data pba: ind %d at pba %08xh die start pba %08xh\n",
                pmp->log_die_ind, (xt_u32)pmp->log_pba, (xt_u32)pmp->log_slow_fast_pba[0]);
    go(pmp, BT_LOAD_LOG_PAGE_SCREEN);
}

// The next write of the file goes to ring block `wr` at `pba`.
void log_set_position(pf_protection_mgr *pmp, xt_u32 wr, xt_u64 pba)
{
    nand_log_update_param *u = log_param(pmp);
    const xt_u32 n = pmp->log_die_table_size;
    u->nand_log_cur_wr_blk = wr;
    // The erase block runs one ahead of the write block and wraps with the ring: with n = 4 and wr
    // = 3 it is block 0. The size must not be 0; bt_log_page_screen ensures this by starting a
    // screen only while the die index is below the size.
    u->nand_log_cur_erase_blk = (wr + 1) % n;
    u->nand_log_cur_pba = (xt_u32)pba;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "find next pba for log data type %d nand_log_cur_wr_blk %xh, nand_log_cur_erase_blk %xh, nand_log_cur_pba %xh\n",
            pmp->log_slow_fast_flag, u->nand_log_cur_wr_blk, u->nand_log_cur_erase_blk, u->nand_log_cur_pba);
}

// ---------------------------------------------------------------------------
// Block reconciliation
// ---------------------------------------------------------------------------

bool held_by_active_slot(const qlm_blk_fifo *f, xt_u32 sb)
{
    // Looks through the whole slot array rather than following the queue links, so an active block
    // is found even if no queue leads to it. A slot with the same block number but another status
    // does not count.
    for (const qlm_active_blk &a : f->blk_list)
        if (a.blk_id == sb && a.status == BS_ACTIVE_BLOCK) return true;
    return false;
}

// An erased superblock that no free queue holds goes back into its queue, or
// into the missing-free FIFO while the queue is full.
void relink_free_sblock(pf_protection_mgr *pmp, xt_u32 sb)
{
    block_ctrl *bcp = bcp_of(pmp);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // The queue number comes from the block's table entry. A value outside the known queues is
    // treated like a full queue and sends the block to the missing-free FIFO, so blk_que is not
    // indexed out of range.
    const xt_u32 q = bm->blockTable[sb].free_fifo_type;
    if (q < FREE_Q_COUNT && bm->blk_fifo.blk_que[q].cnt < free_fifo_capacity(pmp->ccp, q)) {
        push_erase_sblock(bcp, q, (xt_u16)sb);
        return;
    }
    FIFO *m = &bcp->missingfreeBlockFifo;
    // A successful push ends the work here; the lines below run only when this FIFO has no room
    // either.
    if (fifo_push(m, sb)) return;
    const xt_u32 now = qlm_sync_fetch(&logtime);
    // A stored time of 0 means that nothing has been logged yet. The unsigned difference stays
    // right when the clock wraps: last 0xFFFFF000 and now 0x2000 give 12288 ms, so the message is
    // due.
    if (bcp->fifo_full_log_ms == 0 || now - bcp->fifo_full_log_ms >= FIFO_FULL_LOG_MS) {
        // A clock reading of exactly 0 is stored as 1, since 0 would look like "not logged yet"
        // and defeat the spacing.
        bcp->fifo_full_log_ms = now ? now : 1;
        rvn_log(RVN_NO_DRIVE, RVN_ACT, PL_ERR, "fifo full when push cnt %d size %d\n", m->m_cnt, m->m_size);
    }
}

// ---------------------------------------------------------------------------
// Read-scrub masks
// ---------------------------------------------------------------------------

struct scrub_pos {
    xt_u32 sblock;
    xt_u32 group;   // parity group of the row
    xt_u32 page;    // row
    xt_u32 groups;  // parity groups per row
    xt_u32 bytes;   // bytes of one mask
};

scrub_pos scrub_pos_of(const block_ctrl *bcp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    scrub_pos p{};
    p.sblock = addr_sblock(&bcp->geo, pba);
    // The group number is the bit field from one bit above sw_off_ce up to sw_off_pg. With offsets
    // 5 and 10, lo is 6 and width is 4, so bits 6 to 9 are taken. Addresses that differ just in
    // bit 5 share a group.
    const xt_u32 lo = cf->sw_off_ce + 1u;
    // If the offsets leave no bits between them, the width is 0, the mask below becomes 0 and the
    // group is 0; the test also stops the unsigned subtraction from wrapping.
    const xt_u32 width = cf->sw_off_pg > lo ? cf->sw_off_pg - lo : 0;
    p.group = (xt_u32)((pba >> lo) & ((1ull << width) - 1));
    p.page = addr_page(&bcp->geo, pba);
    // For this NAND type, bits 3 and 4 of the pba also select the row, adding 0 to 3 to the page
    // number.
    if (cf->nand_type == 1) p.page += (xt_u32)((pba >> 3) & 3);
    p.groups = bcp->geo.num_blk_entrity / RVN_PARITY_GROUP_DIES;
    p.bytes = (xt_u32)blk_scrub_move_bytes(&bcp->geo);
    return p;
}

bool scrub_bit_valid(const block_ctrl *bcp, const scrub_pos &p, xt_u64 bit)
{
    // Tests the mask table, the superblock number and the byte position in turn. With masks of 100
    // bytes, bit 799 is the last one accepted. scrub_bit_clear does no checks of its own, so this
    // must pass before it is called.
    return bcp->read_scrub_data_move && p.sblock < bcp->geo.cf->num_blk && bit / 8 < p.bytes;
}

void scrub_bit_clear(block_ctrl *bcp, xt_u32 sblock, xt_u64 bit)
{
    // Bit b is bit b mod 32 of little-endian 32-bit word b / 32: byte b / 8.
    bcp->read_scrub_data_move[sblock][bit / 8] &= (xt_u8) ~(1u << (bit % 8));
}

void scrub_mask_fill(block_ctrl *bcp, xt_u32 sblock, xt_u8 value)
{
    // A superblock number out of range, or masks that do not exist, are silently ignored. Callers
    // can thus pass block numbers straight from the active-block slots.
    if (bcp->read_scrub_data_move && sblock < bcp->geo.cf->num_blk)
        memset(bcp->read_scrub_data_move[sblock], value, blk_scrub_move_bytes(&bcp->geo));
}

block_ctrl *bcp_of_drive(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // The result is null both when the drive has no controller and when its controller has no
    // block control, so callers need a single test.
    return ccp ? ccp->blk_ctrl : nullptr;
}
}  // namespace

// ---------------------------------------------------------------------------
// State 41: orderly stop or power loss
// ---------------------------------------------------------------------------

void bt_pf_handle(pf_protection_mgr *pmp)
{
    // The work area and its completion records are cleared below: a read
    // still on the card would complete into them afterwards (and race the
    // clearing), so the handler starts once none is in flight.
    if (!reads_done(pmp)) return;
    rvn_controller *ccp = pmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // A sequence number of 0 is taken as not yet known and is worked out from the active blocks
    // before the decision goes on.
    if (bcp->seq_num == 0) scan_act_blk_seq(bcp);
    if (bm->vu_inj_err_cnt) {
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "---->  restore vu injected ers, cnt %d <----\n ", bm->vu_inj_err_cnt);
        restore_vu_injected_errors(dev(pmp));
    }

    // The work area of the load and every completion record start clean.
    memset(static_cast<void *>(pmp), 0, offsetof(pf_protection_mgr, bpage_found));
    // The memset above clears the members laid out before bpage_found. dev() still reads pmp->ccp
    // after it, so ccp must stay outside that range. The masks start with every bit set; the
    // rebuild functions further down only clear bits.
    reset_read_scrub_mask_all_one(dev(pmp));
    memset(pmp->footer_verify, 0, sizeof(pmp->footer_verify));
    pmp->push_open_block = 0;

    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "#################  pf_rec %d %d %d, data_loss_flag %d, pfail_dataloss %d, media_er %d\n",
            bm->user_blk_pf_rec[0], bm->user_blk_pf_rec[1], bm->user_blk_pf_rec[2], bm->data_loss_flag,
            bm->pfail_dataloss, bm->media_error);

    ccp->sblk1_erase_state = BT_PF_ERASE_BACKUP_BLK;
    const xt_u32 r1 = qlm_reg_read(ccp->dev_handle, PF_REG_FEATURES);
    const xt_u32 r2 = qlm_reg_read(ccp->dev_handle, PF_REG_FEATURES);
    ccp->cf.nor_mapping = (xt_u8)((r1 >> PF_REG_NOR_MAPPING_BIT) & 1);
    ccp->cf.arc_enable = (xt_u8)((r2 >> PF_REG_ARC_ENABLE_BIT) & 1);
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "PF nor_mapping %d, arc_enable %d, sys_band_tail_pba %xh, pf_upgrade_incompatible %d\n",
            ccp->cf.nor_mapping, ccp->cf.arc_enable, (xt_u32)bm->sys_band_tail_pba, ccp->pf_upgrade_incompatible);

    // Records left over from an earlier recovery must be handled before the decision: blocks
    // written after that recovery's newest sealed block are given up first. On an incompatible
    // upgrade the handler stops here instead, with no next state chosen.
    if (any_pf_rec(bm)) {
        if (ccp->pf_upgrade_incompatible) {
            rvn_log(dev(pmp), RVN_PF, PL_ERR, "PF in PF happened on rc_325, not compatible with rc_328 upgrade\n");
            FTL_ASSERT(ccp);
            return;
        }
        rvn_deallocate_pf_data_movement_blk(ccp);
    }

    if (ccp->pf_upgrade_incompatible) {
        // Superblocks 0 and 1 are left out, as in the other table loops here. System-stream blocks
        // and blocks in states other than sealed or cold keep their sequence number.
        for (xt_u32 sb = 2; sb < sblock_end(bcp); sb++) {
            BLOCK_PARAM *bp = &bm->blockTable[sb];
            if (bp->stream == RVN_SYS_STREAM || (bp->status != BS_SEALED_BLOCK && bp->status != BS_WL_COLD_BLOCK))
                continue;
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "blk %d, stream %d, status %d reset seq_id\n", sb, bp->stream, bp->status);
            bp->seq_id = 0;
        }
    }

    bool gsd = false;
    // A graceful shutdown needs three things: the skip flag is not 1, power_safe is set, and the
    // system band tail was saved. If the first or the last fails, power_safe is cleared too, so
    // later readers of the flag agree with the decision.
    if (pmp->fast_gsd_recovery_skip == 1) {
        bm->power_safe = 0;
    } else if (bm->power_safe) {
        if (bm->sys_band_tail_pba) {
            gsd = true;
        } else {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "sys_band_tail_pba is not saved, treat GSD as PF\n");
            bm->power_safe = 0;
        }
    }
    if (gsd) {
        // Both outcomes run the recovery path; report_pf and is_gsd record which of the two it
        // was.
        ccp->report_pf = 0;
        ccp->is_gsd = 1;
        log_decision(pmp, "It's a graceful shutdown, gsd count %d, pf count #%d!\n", bm);
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "Graceful shutdown is handled as a power loss!\n");
        go(pmp, BT_PF_DATA_CHECK);
    } else {
        ccp->report_pf = 1;
        ccp->is_gsd = 0;
        log_decision(pmp, "It's a power loss, gsd count %d, pf count #%d!\n", bm);
        // With records from an interrupted recovery, the data check and the log locate are passed
        // over and block reconciliation comes next.
        go(pmp, any_pf_rec(bm) ? BT_LOAD_LOG_PAGE_SCAN_DONE : BT_PF_DATA_CHECK);
    }
    checkpoint_cleanup(pmp);
    print_sblock(ccp->blk_ctrl);
}

void rvn_deallocate_pf_data_movement_blk(rvn_controller *ccp)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 *rec = bm->user_blk_pf_rec;
    // When stream 0 alone has a record, blocks of the other streams are kept in the second pass,
    // however new they are.
    const bool stream0_only = rec[0] && !rec[1] && !rec[2];
    const xt_u32 end = sblock_end(bcp);
    bool found = false;
    xt_u32 max_id = 0;
    // The first pass finds the highest sequence number among the user blocks sealed by power-fail
    // handling. It has to finish before the second pass, which compares against that final value.
    for (xt_u32 sb = 2; sb < end; sb++) {
        const BLOCK_PARAM *bp = &bm->blockTable[sb];
        if (bp->stream == RVN_SYS_STREAM || bp->status != BS_PF_SEALED_USER_BLOCK) continue;
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "%s: blk %d, stream %d, status %d, seq-id %d\n", __func__, sb,
                bp->stream, bp->status, bp->seq_id);
        // The found flag lets the first match set the maximum even if its sequence number is 0,
        // and it tells that case apart from having no match.
        if (!found || bp->seq_id > max_id) max_id = bp->seq_id;
        found = true;
    }
    // Without a sealed block to compare with, the limit becomes the highest 32-bit value, so the
    // test in the second pass holds for each block and nothing is deallocated.
    if (!found) max_id = 0xFFFFFFFFu;
    rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "%s: @@@ data_movement %d, max_id %d, pf_upgrade_incompatible %d\n",
            __func__, bm->pf_data_movement, max_id, ccp->pf_upgrade_incompatible);
    for (xt_u32 sb = 2; sb < end; sb++) {
        BLOCK_PARAM *bp = &bm->blockTable[sb];
        if (bp->stream == RVN_SYS_STREAM || (bp->status != BS_SEALED_BLOCK && bp->status != BS_WL_COLD_BLOCK))
            continue;
        if (ccp->pf_upgrade_incompatible) {
            bp->seq_id = 0;
            continue;
        }
        // Strictly newer blocks go. With sealed numbers 40 and 45 the limit is 45: a block
        // numbered 46 is deallocated, while 45 and 44 stay. If stream0_only is set, block 46 also
        // stays unless it belongs to stream 0.
        if (bp->seq_id <= max_id || (stream0_only && bp->stream != 0)) continue;
        rvn_log(ccp->rvn_devID, RVN_PF, PL_ACT, "%s: blk %d is deallocated, stream %d, seq_id %d, max_seq_id %d\n",
                __func__, sb, bp->stream, bp->seq_id, max_id);
        deallocate_blk(bcp, sb, 0);
    }
}

// ---------------------------------------------------------------------------
// States 32 to 35: NAND-log locate
// ---------------------------------------------------------------------------

xt_u32 pf_log_screen_prepare(pf_protection_mgr *pmp)
{
    const CONFIG_TABLE *cfg = &pmp->ccp->sw_cfg;
    // Sets up the slow file as the first one to locate. The next state is returned rather than
    // set, so the caller has to apply it.
    pmp->log_slow_fast_flag = LOG_FILE_SLOW;
    pmp->log_die_ind = 0;
    pmp->log_pba_table = cfg->log_slow_table;
    pmp->log_die_table_size = cfg->log_slow_table ? cfg->log_slow_die_num : 0;
    const xt_u8 t = pmp->ccp->cf.nand_type;
    return (t == 0 || t == 1 || t == 4) ? BT_LOAD_LOG_PAGE_SCREEN : BT_LOAD_LOG_PAGE_SCAN_DONE;
}

void bt_log_page_screen(pf_protection_mgr *pmp)
{
    const xt_u8 t = pmp->ccp->cf.nand_type;
    // Type 1 is let through by pf_log_screen_prepare but leaves here, so of its accepted types 0,
    // 1 and 4 only 0 and 4 go on to screen the ring.
    if (t == 1 || t == 3 || t == 5) {
        go(pmp, BT_LOAD_LOG_PAGE_SCAN_DONE);
        return;
    }
    // A configuration without a ring for this file has nothing to locate.
    if (!pmp->log_pba_table || pmp->log_die_ind >= pmp->log_die_table_size) {
        // This cannot loop: from the slow file it moves to the fast one and comes back to this
        // state, and from the fast file it goes on to reconciliation.
        log_file_switch(pmp, false);
        return;
    }
    log_die_status_screen(pmp);
    // Evaluation is a state of its own because the result may be judged only after the outstanding
    // direct reads have finished.
    go(pmp, BT_LOAD_LOG_PAGE_SCREEN_STATUS_SET);
}

void bt_log_page_screen_status_set(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    const xt_u8 r = log_die_status_set(pmp);
    if (r == 1) {
        pmp->bpage_found = 0;
        // The scan runs backwards, so it starts at the last page of the block that was found. With
        // 256 ring pages and sw_off_pg at 10 that is start + 255 * 1024, or start + 261120.
        pmp->log_pba = pmp->log_slow_fast_pba[pmp->log_slow_fast_flag & 1] +
                       ((xt_u64)(cp_ring_pages(pmp->ccp) - 1) << pmp->ccp->cf.sw_off_pg);
        go(pmp, BT_LOAD_LOG_PAGE_SCAN);
        return;
    }
    // log_die_ind is not advanced in this function or in bt_log_page_screen itself; moving on
    // through the ring depends on the two log_die_status helpers they call.
    if (pmp->log_die_ind < pmp->log_die_table_size) {
        go(pmp, BT_LOAD_LOG_PAGE_SCREEN);
        return;
    }
    nand_log_update_param *u = log_param(pmp);
    // No block of the ring holds data, so the log begins at the first address of the table and the
    // block after it is next to be erased.
    u->nand_log_cur_wr_blk = 0;
    u->nand_log_cur_erase_blk = 1;
    u->nand_log_cur_pba = pmp->log_pba_table[0];
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "All empty log %d nand_log_cur_wr_blk %xh, nand_log_cur_erase_blk %xh, nand_log_cur_pba %xh\n",
            pmp->log_slow_fast_flag, u->nand_log_cur_wr_blk, u->nand_log_cur_erase_blk, u->nand_log_cur_pba);
    log_file_switch(pmp, true);
}

// One batch of header reads backwards from log_pba, one page each, ending at
// the start of the active log block. A read the engine cannot take ends the
// batch; it is issued again with the next batch.
void bt_log_page_scan(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    const xt_u64 start = pmp->log_slow_fast_pba[pmp->log_slow_fast_flag & 1];
    // The boot page size sets the batch size, one read per 32768 bytes: 262144 gives 8 reads. The
    // cap keeps k inside the array of completion contexts.
    xt_u32 n = ccp->sw_cfg.boot_page_size / 32768;
    if (n > PF_CMPL_CTX_NUM) n = PF_CMPL_CTX_NUM;
    pmp->buf = pmp->bpage;
    xt_u32 k = 0;
    while (k < n) {
        rvn_cmpl_ctx *c = &pmp->cmpl_ctx[k];
        memset(c, 0, sizeof(*c));
        c->ccp = ccp;
        // The address is kept in the context because log_pba has moved on by the time the result
        // is judged. The context is filled before the read is issued, since the callback is given
        // a pointer to it.
        c->sw_pba = c->logic_pba = pmp->log_pba;
        c->cmd_id = direct_read_new(ccp->flash_mgr, get_bpage_buff(pmp, k * LOG_READ_BYTES), pmp->log_pba, 1,
                                    RAID_HEADER, (xt_u16)k, pf_read_cb, CP_CHECKPOINT, c, nullptr, 0);
        // Leaving before k and log_pba change keeps the refused page as the first one of the next
        // batch and frees this context for the end marker.
        if (c->cmd_id == RD_DIRECT_NOT_ISSUED || c->cmd_id == RD_DIRECT_REFUSED) break;
        k++;
        // The start page is itself read before the batch ends. With start 0x1000, a page step of
        // 0x400 and log_pba at 0x1800, the reads go to 0x1800, 0x1400 and 0x1000.
        if (pmp->log_pba <= start) break;
        pmp->log_pba -= one_page(pmp);
    }
    // Marks the end of the batch for the wait state. A batch that fills the array has no marker;
    // there the array size ends the loop.
    if (k < PF_CMPL_CTX_NUM) pmp->cmpl_ctx[k].cmd_id = PF_NO_READ;
    go(pmp, BT_LOAD_LOG_PAGE_SCAN_WAIT);
}

void bt_log_page_scan_wait(pf_protection_mgr *pmp)
{
    if (!reads_done(pmp)) return;
    rvn_controller *ccp = pmp->ccp;
    const xt_u32 f = pmp->log_slow_fast_flag & 1;
    const xt_u64 start = pmp->log_slow_fast_pba[f];
    const xt_u32 size = pmp->log_die_table_size;
    pmp->bpage_found = 0;
    bool at_start = false;
    // The contexts are in order of falling address, so the first page that does not read as erased
    // is the last one written, and the loop can stop there.
    for (xt_u32 k = 0; k < PF_CMPL_CTX_NUM && pmp->cmpl_ctx[k].cmd_id != PF_NO_READ; k++) {
        const rvn_cmpl_ctx &c = pmp->cmpl_ctx[k];
        // Overwritten on each pass, so after the loop it tells whether the last page read was the
        // start of the block. It stays false when no read was issued, which leads to another
        // batch.
        at_start = c.sw_pba <= start;
        if (erased(c)) continue;
        const xt_u64 pba = c.sw_pba;
        pmp->bpage_found = 1;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "find log data at pba %xh\n", (xt_u32)pba);
        if (pba < start) {
            rvn_log(dev(pmp), RVN_SYS, PL_ERR, "pba %llx fast_flag %d fast_pba %llx\n", (unsigned long long)pba, f,
                    (unsigned long long)start);
            FTL_ASSERT(ccp);
            return;
        }
        // If the last page is written, the block is full and the log moves to the start of the
        // next ring block: with size 4 and block 3, that is block 0. Otherwise writing goes on one
        // page further, so data at 0x1400 with a step of 0x400 gives 0x1800.
        if (bpage_page(pmp, pba) == cp_ring_pages(ccp) - 1) {
            const xt_u32 wr = (pmp->log_block_ind + 1u) % size;
            log_set_position(pmp, wr, pmp->log_pba_table[wr]);
        } else {
            log_set_position(pmp, pmp->log_block_ind, pba + one_page(pmp));
        }
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "find log data ind %d at pba %08xh die start pba %08xh\n",
                pmp->log_block_ind, (xt_u32)pba, (xt_u32)start);
        log_file_switch(pmp, false);
        return;
    }
    // The pages of this batch were erased but older ones remain. bt_log_page_scan continues from
    // log_pba, which it has already moved below this batch.
    if (!at_start) {
        go(pmp, BT_LOAD_LOG_PAGE_SCAN);
        return;
    }
    // The screen took the block for written, but no page of it reads so (its
    // first page failed to read): nothing of it is overwritten, the log goes
    // on in the next block of the ring.
    rvn_log(dev(pmp), RVN_PF, PL_ERR, "no written log page in log %d block %d at pba %08xh, next block is used\n", f,
            pmp->log_block_ind, (xt_u32)start);
    const xt_u32 wr = (pmp->log_block_ind + 1u) % size;
    log_set_position(pmp, wr, pmp->log_pba_table[wr]);
    log_file_switch(pmp, false);
}

// ---------------------------------------------------------------------------
// State 36: block reconciliation
// ---------------------------------------------------------------------------

void bt_log_page_scan_done(pf_protection_mgr *pmp)
{
    rvn_controller *ccp = pmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "After power loss block scan: ********* updating new log pba ********\n");
    // Erased blocks are compared with the queues only once curVirginBlock has reached the
    // superblock count. Before that, an erased block in no queue is left as it is.
    const bool all_allocated = bm->curVirginBlock >= bm->numOfSuperBlock;
    for (xt_u32 sb = 2; sb < sblock_end(bcp); sb++) {
        BLOCK_PARAM *bp = &bm->blockTable[sb];
        switch (bp->status) {
        case BS_RECYCLING_BLOCK:
        case BS_WL_COLD_BLOCK:
        // Work that was under way does not continue across the power loss. Recycling and cold
        // states fall back to sealed, which keeps the block's data in use, while the hot states
        // become deallocated.
        case BS_WL_COLD_CANDIDATE: sblock_set_status(bp, BS_SEALED_BLOCK); break;
        case BS_WL_HOT_CANDIDATE:
        case BS_WL_HOT_BLOCK: sblock_set_status(bp, BS_DEALLOCATED_BLOCK); break;
        default: break;
        }
        if (!all_allocated || bp->status != BS_FREE_BLOCK_ERASED) continue;
        // The active slots are checked before the free queues. A block in use there may still read
        // as erased in the table; its status is corrected, and it must not be queued as free as
        // well.
        if (held_by_active_slot(&bm->blk_fifo, sb)) {
            sblock_set_status(bp, BS_ACTIVE_BLOCK);
            continue;
        }
        if (!free_fifo_search(pmp, sb)) relink_free_sblock(pmp, sb);
    }
    // Runs after the loop, when the pushes made by relink_free_sblock and the status changes are
    // complete.
    free_fifo_sync(pmp);
    const xt_u8 t = ccp->cf.nand_type;
    if (t != 2 && t != 3 && t != 5) nand_log_update_info(ccp->rvn_devID);
    // The scan cursors, the retry count and the buffer pointer are reset together before the scan
    // state is entered, so nothing from the log locate carries over into it.
    pmp->scan_idx_block = pmp->scan_idx_wl_block = pmp->scan_idx_stream = 0;
    pmp->wl_active_block = 0;
    pmp->read_retry_cnt = 0;
    pmp->buf = pmp->bpage;
    rvn_log(dev(pmp), RVN_PF, PL_ACT, "Found power loss, and handling.\n");
    go(pmp, BT_PF_SCAN);
}

// ---------------------------------------------------------------------------
// Data loss
// ---------------------------------------------------------------------------

namespace {
void log_data_loss(pf_protection_mgr *pmp, xt_u8 type, xt_u32 cnt)
{
    // Writes messages only and changes no counters. Some cases print the scan position from pmp,
    // so the scan fields must still describe the failing place when the loss is recorded.
    const xt_u8 d = dev(pmp);
    switch (type) {
    case PREV_DATA_LOSS_MODE: rvn_log(d, RVN_PF, PL_WNT, "PREV_DATA_LOSS_MODE"); break;
    case RSVD_PBA_READ_ERROR:
        rvn_log(d, RVN_PF, PL_WNT,
                "RSVD_PBA_READ_EOR: rsvd pba cannot be read successfully: data loss counter is increased to %d\n", cnt);
        break;
    case MAP_PAGE_MISSING:
        rvn_log(d, RVN_PF, PL_WNT, "MAP_PAGE_MISSING: cannot find backup map page,data loss counter is increased to %d\n",
                cnt);
        break;
    case MAP_NOR_OPEN:
        rvn_log(d, RVN_PF, PL_WNT, "MAP_NOR_OPEN: nor reading cannot be opened,data loss counter is increased to %d\n",
                cnt);
        break;
    case MAP_NOR_DATA_LOSS:
        rvn_log(d, RVN_PF, PL_WNT, "MAP_NOR_DATA_LOSS: nor content is wrong,data loss counter is increased to %d\n", cnt);
        break;
    case ERROR_DURING_READMID:
        rvn_log(d, RVN_PF, PL_WNT,
                "EOR_DURING_READMID: 1. FREE_BLK scan.Found data loss during power data loss counter is increased to %d, "
                "fllure: blk %d, blk_type %d scan_pba %llxh (hw_pba %llxh) should have data, but read erase page\n",
                cnt, pmp->scan_sblock, pmp->pf_scan_blk_type, (unsigned long long)pmp->pf_scan_pba,
                (unsigned long long)remap_xlat(bcp_of(pmp), pmp->pf_scan_pba));
        break;
    case ERROR_DURING_SCAN_READ:
        rvn_log(d, RVN_PF, PL_WNT,
                "EOR_DURING_SCAN_READ: There is two read eor on one stripe, enter data loss directlydata loss counter is "
                "increased to %d\n",
                cnt);
        break;
    case ERROR_DURING_ERASEPAGE_VERIFY:
        rvn_log(d, RVN_PF, PL_WNT,
                "BT_PF_ERASEPAGE_VERIFY: There is backup map page, but still find data loss. data loss counter is "
                "increased to %d\n",
                cnt);
        break;
    case ERROR_DURING_PARITY_READ: rvn_log(d, RVN_PF, PL_WNT, "EOR_DURING_PARITY_READ"); break;
    case ERROR_DURING_LAST_4K_WAIT:
        rvn_log(d, RVN_PF, PL_WNT,
                "EOR_DURING_LAST_4K_WAIT: read eor found on user region, data loss counter is increased to %d\n", cnt);
        break;
    case ERROR_DURING_LAST_4K_WAIT_UP_FOOTER:
        rvn_log(d, RVN_PF, PL_WNT,
                "EOR_DURING_LAST_4K_WAIT_UP_FOOTER: read eor found on user region, data loss counter is increased to %d\n",
                cnt);
        break;
    case ERROR_DURING_FIRST_MAPLOG_4K_WAIT:
        rvn_log(d, RVN_PF, PL_WNT,
                "EOR_DURING_FIRST_MAPLOG_4K_WAIT: read eor found on user region, data loss counter is increased to %d\n",
                cnt);
        break;
    case ERROR_DURING_PARITY_REBUILD:
        rvn_log(d, RVN_PF, PL_WNT,
                "EOR_DURING_PARITY_REBUILD: parity of blk %d cannot be rebuilt, data loss counter is increased to %d\n",
                pmp->scan_sblock, cnt);
        break;
    default: rvn_log(d, RVN_PF, PL_WNT, "data loss type %d, data loss counter is increased to %d\n", type, cnt); break;
    }
}
}  // namespace

xt_u8 set_data_loss_blk(pf_protection_mgr *pmp, xt_u8 data_loss_type, qlm_active_blk *act_blk)
{
    rvn_controller *ccp = pmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // Once a loss is recorded in this load, later calls that name a block skip the counting and
    // just close that block. A call without a block goes through the counter again.
    if (!(pmp->data_loss && act_blk)) {
        // The counter stops at its limit; beyond it nothing is recorded.
        if (bm->data_loss_counter >= PF_DATA_LOSS_MAX) {
            rvn_log(dev(pmp), RVN_PF, PL_WNT, "data loss counter has reached max: %d \n", PF_DATA_LOSS_MAX);
            return 0;
        }
        const xt_u32 cnt = ++bm->data_loss_counter;
        pmp->data_loss_type = data_loss_type;
        pmp->data_loss = 1;
        bm->data_loss_flag = 1;
        log_data_loss(pmp, data_loss_type, cnt);
        // The loss that reaches the limit still sets the flags and is logged, but the function
        // returns 0 before a timestamp is stored or the block is closed. Timestamps thus use
        // indexes from 1 up to the limit minus 1.
        if (cnt >= PF_DATA_LOSS_MAX) {
            rvn_log(dev(pmp), RVN_PF, PL_WNT, "data loss counter has reached max: %d \n", PF_DATA_LOSS_MAX);
            return 0;
        }
        bm->timestamp_of_data_loss[cnt] = ccp->scheduler ? ccp->scheduler->time_us : 0;
        if (!act_blk) return 1;
    }

    // Close the block at its last good unit. Signed: a short committed
    // length must not wrap into a shift beyond the block.
    const xt_u32 sb = pmp->scan_sblock;
    const xt_u64 first = get_first_valid_pba_sblock(bcp, sb);
    pmp->commit_len = pf_pba_offset(bcp, first, pmp->pf_scan_pba, (xt_u8)pmp->scan_idx_stream);
    const xt_64 delta = pf_delta_length(bcp, first, (xt_u32)pmp->commit_len);
    // With a committed length of 10 and a delta of 3, c is 6: six units count as completed and the
    // last valid address is shifted by 6 from the first. With a length of 2 the result is -2, and
    // the block is closed as empty.
    const xt_64 c = (xt_64)pmp->commit_len - 1 - delta;
    if (c > 0) {
        act_blk->cp_cpl_sz = (xt_u64)c * RVN_UNIT_BYTES;
        act_blk->lst_val_PBA = pba_shift(bcp, first, (xt_u32)c);
    } else {
        act_blk->cp_cpl_sz = 0;
        act_blk->lst_val_PBA = 0;
    }
    act_blk->size_spare_padding = 0;
    act_blk->ucp_cpl_sz = 0;

    if (pmp->pf_scan_blk_type == PF_SCAN_FREE_BLK) {
        const xt_u16 q = pmp->slc ? SLC_ERASE_FIFO : pmp->pf_is_wl_block ? WL_FIFO : ERASE_FIFO;
        qlm_blk_fifo *f = &bm->blk_fifo;
        const xt_u16 h = f->blk_que[q].head;
        // The head is removed only if it really is the scanned block. The count and the slot range
        // are tested first, so an empty queue or an end-of-list index is not used to read
        // blk_list.
        if (f->blk_que[q].cnt && h < RVN_ACT_BLK_SLOTS && f->blk_list[h].blk_id == sb) {
            ll_pop(&f->blk_ll, q);
            pf_create_skip_maps(bcp, sb, 0);
        }
    }
    // Compared before the status is overwritten, so closing the same block twice adds one to
    // lost_blocks, not two.
    if (act_blk->status != BS_DATA_LOSS_BLOCK) pmp->lost_blocks++;
    act_blk->status = BS_DATA_LOSS_BLOCK;
    if (sb < bcp->geo.cf->num_blk) sblock_set_status(&bm->blockTable[sb], BS_DATA_LOSS_BLOCK);
    return 1;
}

// ---------------------------------------------------------------------------
// Read-scrub masks
// ---------------------------------------------------------------------------

void reset_read_scrub_mask_all_one(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of_drive(dev_id);
    if (!bcp) return;
    for (xt_u32 sb = 0; sb < bcp->geo.cf->num_blk; sb++) scrub_mask_fill(bcp, sb, 0xFF);
}

qlmError rebuild_read_scrub_mask(xt_u8 dev_id, xt_u64 sw_pba)
{
    block_ctrl *bcp = bcp_of_drive(dev_id);
    if (!bcp) return ERROR_INVALID_PARAM;
    const scrub_pos p = scrub_pos_of(bcp, sw_pba);
    if (p.sblock < 2) return NO_ERROR;
    // Bits run row by row, one per parity group. With 4 groups, page 3 and group 2 give bit 14,
    // which is bit 6 of byte 1.
    const xt_u64 bit = (xt_u64)p.group + (xt_u64)p.page * p.groups;
    if (!scrub_bit_valid(bcp, p, bit)) {
        rvn_log(dev_id, RVN_PF, PL_ERR,
                "%s: block %d, sw_pba %llxh, par_group %d, page %d, index %xh, offset %d, num_bytes %xh, byte_size %d\n",
                __func__, p.sblock, (unsigned long long)sw_pba, p.group, p.page, (xt_u32)(bit / 32), (xt_u32)(bit % 32),
                p.bytes, 4);
        return ERROR_INVALID_PARAM;
    }
    scrub_bit_clear(bcp, p.sblock, bit);
    return NO_ERROR;
}

void block_level_rebuild_read_scrub_mask(xt_u8 dev_id, xt_u8 stream, xt_u64 sw_pba)
{
    block_ctrl *bcp = bcp_of_drive(dev_id);
    if (!bcp) return;
    const scrub_pos p = scrub_pos_of(bcp, sw_pba);
    rvn_log(dev_id, RVN_PF, PL_ACT, "%s: block %d, stream %d, pba %llxh, page %d, par_group %d \n", __func__, p.sblock,
            stream, (unsigned long long)sw_pba, p.page, p.group);
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // System-stream blocks have num_slc_pg rows and other blocks num_pg, so the stream passed in
    // decides where clearing stops.
    const xt_u32 last = (stream == RVN_SYS_STREAM ? cf->num_slc_pg : cf->num_pg) - 1;
    // Every bit is checked before any is cleared: a refused call changes nothing.
    const xt_u64 from = (xt_u64)p.group + (xt_u64)p.page * p.groups;
    const xt_u64 to = (xt_u64)(last + 1) * p.groups;  // one past the block's last row
    // The range is contiguous, so testing its first and last bit covers the bits between. If the
    // address lies past the last row, to is not above from, only the first bit is tested, and the
    // loop below clears nothing.
    if (!scrub_bit_valid(bcp, p, from) || (to > from && !scrub_bit_valid(bcp, p, to - 1))) {
        const xt_u64 bad = scrub_bit_valid(bcp, p, from) ? to - 1 : from;
        rvn_log(dev_id, RVN_PF, PL_ERR,
                "%s: blk %d, sw_pba %llxh, par_group %d, page %d, index %xh, offset %d, num_bytes %xh, byte_size %d\n",
                __func__, p.sblock, (unsigned long long)sw_pba, p.group, p.page, (xt_u32)(bad / 32), (xt_u32)(bad % 32),
                p.bytes, 4);
        FTL_ASSERT(bcp->ccp);
        return;
    }
    // Clears from the given group and row to the end of the block. With 4 groups, 256 rows, page
    // 254 and group 1, from is 1017 and to is 1024, so seven bits are cleared.
    for (xt_u64 b = from; b < to; b++) scrub_bit_clear(bcp, p.sblock, b);
}

void set_act_block_read_scrub_mask(xt_u8 dev_id)
{
    block_ctrl *bcp = bcp_of_drive(dev_id);
    if (!bcp) return;
    const qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    for (const qlm_active_blk &a : f->blk_list)
        if (a.status == BS_ACTIVE_BLOCK || a.status == BS_OPEN_BLOCK) scrub_mask_fill(bcp, a.blk_id, 0);
    for (xt_u16 q : {(xt_u16)ERASE_FIFO, (xt_u16)SLC_ERASE_FIFO, (xt_u16)WL_FIFO}) {
        xt_u16 s = f->blk_que[q].head;
        // The queue is followed through its links. Its count bounds the walk even if the links
        // form a loop, and the slot test stops it when a link leaves the array.
        for (xt_u32 i = 0; i < f->blk_que[q].cnt && s < RVN_ACT_BLK_SLOTS; i++) {
            scrub_mask_fill(bcp, f->blk_list[s].blk_id, 0);
            s = f->blk_elem[s].next;
        }
    }
}
