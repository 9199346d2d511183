// Grouped reads: a run cut into children, each within one die's page space,
// 64 chunks and 16 codewords, each with a token carved out of the caller's;
// the first child is the parent that completes the request once.
#include <bit>

#include "address.h"
#include "ftl_assert.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "sblock_layout.h"
#include "scheduler.h"

// k counts from the start of the map entry, not of the request. Chunk 0 has its length in the
// entry itself and later ones in the array behind it, so chunk 3 is len[2].
static xt_u8 rd_len_of(const blk_ftl_io_ctx *io, xt_u32 k)
{
    return k == 0 ? (xt_u8)io->pos_ctx.map_entry->entry.comp_len : io->pos_ctx.map_entry->len[k - 1];
}

static xt_u32 rd_size_of(const blk_ftl_io_ctx *io, xt_u32 k)
{
    return rd_chunk_bytes(rd_len_of(io, k), io->pos_ctx.io_mode.comp_stream != 0);
}

// Raises the assert only while the drive is not down. It may therefore return, and callers still
// have to fail the request themselves.
static void rd_assert(rvn_controller *ccp)
{
    if (!rd_drive_down(ccp))
        FTL_ASSERT(ccp);
}

// Checks the position and size in rd_cmd_ctx before a command is built from them. It changes
// nothing, so a failure leaves the caller just its own slot to clean up.
qlmError read_sanity_check(rvn_controller *ccp, blk_ftl_io_ctx *io)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const rd_cmd_ctx *rc = &io->rd_cmd_ctx;
    const xt_u32 blk = addr_sblock(&bcp->geo, rc->pba);
    // The block is range-checked before the address is used to look up its page space.
    if (blk >= ccp->cf.num_blk) {
        if (!rd_drive_down(ccp)) {
            rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR,
                    "%s: pba %llxh, SUPER_BLOCK_OF_PBA(pba) %d, CFG_NUMBER_OF_BLOCK %d header_off %d, ep_idx %d, "
                    "comp_stream %d, ecc_num %d \n",
                    __func__, (unsigned long long)rc->pba, blk, ccp->cf.num_blk, rc->header_off, rc->ep_idx,
                    io->pos_ctx.io_mode.comp_stream, rc->ecc_num);
            FTL_ASSERT(ccp);
        }
        return ERROR_ASSERT;
    }
    qlmError st = NO_ERROR;
    const xt_u32 Z = page_space_offset(bcp, rc->pba, &st);
    if (st != NO_ERROR)
        return st;
    // D is where the read ends, in bytes from the start of the page space; Z is how many bytes
    // that space has.
    const xt_u32 D = ((xt_u32)rc->ep_idx + (xt_u32)rc->ecc_num) * RVN_HALF_UNIT_BYTES;
    // The second test amounts to a limit on ecc_num, because ep_idx stands on both sides: from
    // ep_idx 1, 16 codewords pass and 17 fail.
    if (Z < D || D > (xt_u32)rc->ep_idx * RVN_HALF_UNIT_BYTES + RD_MAX_CMD_CODEWORDS * RVN_HALF_UNIT_BYTES) {
        rd_assert(ccp);
        rvn_log(ccp->rvn_devID, RVN_READ, PL_ERR,
                "%s pba %x,header_off %d, ep_idx %d, ecc_num %d, comp_stream %d, data_size %d, size_off %d \n",
                __func__, (xt_u32)rc->pba, rc->header_off, rc->ep_idx, rc->ecc_num, io->pos_ctx.io_mode.comp_stream,
                D, Z);
        return ERROR_ASSERT;
    }
    return NO_ERROR;
}

// Releases the split token of a command that was not handed over.
static void rd_drop_token(rvn_controller *ccp, rvn_app_cmd_new *slot)
{
    if (!slot->app_ctrl.read.splt_tk)
        return;
    xt_u32 count = 0;
    // While splt_tk is set, host_addr holds the token and not the caller's buffer. Clearing the
    // flag afterwards makes a second call harmless, which matters because both submit_read_cmd_new
    // and handle_and_submit_read call this on a failure.
    qlm_split_token_release(ccp->dev_handle, slot->app_ctrl.host_addr, &count);
    slot->app_ctrl.read.splt_tk = 0;
    qlm_atomic_dec(&ccp->token_cnt);
}

// Turns the child described in rd_cmd_ctx into a command in slot: check, trim to the wanted
// chunks, carve a token, fix up the start, submit. After an error the slot is still the caller's
// to release. When the driver refuses, the token also stays attached to it.
qlmError submit_read_cmd_new(rvn_controller *ccp, blk_ftl_io_ctx *io, rvn_app_cmd_new *slot)
{
    const xt_u8 dev = ccp->rvn_devID;
    flash_mgr_t *fmp = ccp->flash_mgr;
    rd_cmd_ctx *rc = &io->rd_cmd_ctx;
    app_cmd_ctrl *c = &slot->app_ctrl;

    if (read_sanity_check(ccp, io) != NO_ERROR) {
        rvn_log(dev, RVN_READ, PL_ACT, "%s eor 0\n", __func__);
        return ERROR_ASSERT;
    }
    if (rc->lba_num == 0) {
        rvn_log(dev, RVN_SYS, PL_ERR, "lba_num %d\n", rc->lba_num);
        rd_assert(ccp);
        rvn_log(dev, RVN_READ, PL_ACT, "%s eor 1\n", __func__);
        return ERROR_ASSERT;
    }
    // Index in the map entry of this child's first chunk: the request's offset plus the chunks
    // earlier children covered.
    const xt_u32 f = io->pos_ctx.off + io->accumulate_lba_cnt;
    xt_u32 a = 0, m = rc->lba_num;
    // Scheme 2 reads just the chunks marked in bitmap, so the ends of the child are trimmed. With
    // marks 0,1,0,1,0 the first is 1 and the last 3, giving a = 1 and m = 3.
    if (io->scheme == 2) {
        xt_32 first = -1, last = -1;
        for (xt_u32 t = 0; t < rc->lba_num; t++) {
            if (io->bitmap[f + t]) {
                if (first < 0)
                    first = (xt_32)t;
                last = (xt_32)t;
            }
        }
        // Nothing here is wanted, so the slot is completed without a command. It still has to
        // complete, because its chunks are part of the request's total.
        if (first < 0) {
            rvn_log(dev, RVN_READ, PL_LOG, "%s invalid read lba_num %d hw lba num %d, accu lban %d\n", __func__,
                    rc->lba_num, 0, io->accumulate_lba_cnt);
            app_rd_cmpl_check(fmp, slot, NO_ERROR);
            return NO_ERROR;
        }
        a = (xt_u32)first;
        // One chunk per wanted position: a validity byte is a flag, not a count.
        m = (xt_u32)(last - first) + 1;
    }
    xt_u16 list[RD_MAX_CMD_CHUNKS];
    for (xt_u32 t = 0; t < RD_MAX_CMD_CHUNKS; t++)
        list[t] = t < m ? (xt_u16)(f + a + t) : 0xFFFF;
    // Bit t stands for chunk a + t of the child, so the marks 0,1,0,1,0 give binary 101. Unwanted
    // chunks between wanted ones stay in the window with their bit clear.
    xt_u64 lp = 0;
    for (xt_u32 t = 0; t < m; t++) {
        if (io->scheme == 0)
            lp |= 1ULL << t;
        else if (io->scheme == 2 && io->bitmap[f + a + t])
            lp |= 1ULL << t;
    }
    void *tok = nullptr;
    // Until this succeeds splt_tk is not set, so the caller's rd_drop_token has nothing to release
    // on this path.
    if (qlm_split_token(ccp->dev_handle, io->host_addr, list, m, &lp, fmp->prd_buff, &tok) != 0) {
        rvn_log(dev, RVN_READ, PL_ACT, "%s: Token count %xh, threshold of %xh \n", __func__,
                qlm_atomic_read(&ccp->token_cnt), RD_TOKEN_CNT_WARN);
        if (!rd_drive_down(ccp)) {
            rvn_log(dev, RVN_SYS, PL_ERR, m > 1 ? " err %d\n" : "err %d\n", -1);
            FTL_ASSERT(ccp);
        }
        return ERROR_ASSERT;
    }
    // Flag, address and token count change together; rd_drop_token reverses all three steps from
    // the flag.
    c->read.splt_tk = 1;
    c->host_addr = tok;
    if (qlm_atomic_inc_return(&ccp->token_cnt) > RD_TOKEN_CNT_WARN)
        rvn_log(dev, RVN_READ, PL_ACT, "%s: Token count %xh, threshold of %xh \n", __func__,
                qlm_atomic_read(&ccp->token_cnt), RD_TOKEN_CNT_WARN);
    // A window of one chunk begins at a wanted chunk, so its bitmap can only be 1.
    if (m == 1 && lp != 1) {
        rvn_log(dev, RVN_SYS, PL_ERR, "LP_bitmap %xh\n", (xt_u32)lp);
        rd_assert(ccp);
        rvn_log(dev, RVN_READ, PL_ACT, "%s eor 2\n", __func__);
        rd_drop_token(ccp, slot);
        return ERROR_ASSERT;
    }
    rvn_log(dev, RVN_READ, PL_DBG_0, "%s LP_bitmap %xh\n", __func__, (xt_u32)lp);

    if (io->scheme == 2 && (a != 0 || m > 1)) {
        if (a != 0) {
            // The command starts at chunk a: its header position, resolved
            // from the child's first chunk.
            alignas(8) xt_u8 tmp[sizeof(rb_mentry) + RD_MAX_CMD_CHUNKS] = {};
            // A temporary map entry on the stack, holding just this child's chunks, lets
            // rvn_get_pba step over the first a of them.
            rb_mentry *run = reinterpret_cast<rb_mentry *>(tmp);
            run->entry.pba = rc->pba;
            run->entry.ep_idx = rc->ep_idx;
            // The entry counts the offset in 4-byte steps: 24 bytes become 6, and the result is
            // multiplied by 4 again below.
            run->entry.ccp_off = rc->header_off / 4;
            run->entry.comp_len = rd_len_of(io, f);
            run->entry.nr_extra_lba = rc->lba_num - 1;
            for (xt_u32 t = 1; t < rc->lba_num; t++)
                run->len[t - 1] = rd_len_of(io, f + t);
            blk_ftl_pos_ctx pos{};
            pos.rvn_devID = dev;
            pos.off = a;
            pos.map_entry = run;
            pos.io_mode.comp_stream = 1;
            pos.io_mode.slc_mode = io->pos_ctx.io_mode.slc_mode;
            qlmError st = NO_ERROR;
            const mentry r = rvn_get_pba(&pos, &st);
            if (st != NO_ERROR) {
                rvn_log(dev, RVN_READ, PL_ACT, "%s eor 3\n", __func__);
                // From here on each failure before the submit has to give the token back.
                rd_drop_token(ccp, slot);
                return ERROR_ASSERT;
            }
            // Written only after the lookup succeeded, so a failure leaves the child's original
            // position in place.
            rc->pba = r.pba;
            rc->ep_idx = (xt_u8)r.ep_idx;
            rc->header_off = (xt_u16)(r.ccp_off * 4);
        }
        xt_u32 E = rc->ep_idx * RVN_HALF_UNIT_BYTES + rc->header_off;
        // Unwanted chunks inside the window count too, since the read passes over them to reach
        // the last wanted one.
        for (xt_u32 t = 0; t < m; t++)
            E += rd_size_of(io, f + a + t);
        rc->ecc_num = (xt_16)rd_codewords(E, rc->ep_idx);
        // The start may have moved to another address, so the slot's copy must follow it.
        c->read.sw_pba = rc->pba;
    }
    const int ones = std::popcount(lp);
    if (ones == 0) {
        rvn_log(dev, RVN_SYS, PL_ERR, "LP_bitmap %llxh, ones %d, hw lba num %d\n", (unsigned long long)lp, ones, m);
        rd_assert(ccp);
        rd_drop_token(ccp, slot);
        return ERROR_ASSERT;
    }
    // The count passed is of wanted chunks, less one: binary 101 gives 1 although the window spans
    // three.
    set_app_rdcmd(ccp, slot, io, tok, lp, (xt_u16)(ones - 1));
    // A child's chunks are the run's consecutive LBAs from its first one:
    // the drive compares the LBAs of the headers it walks with this CRC, so
    // a chunk of another LBA in the run's place fails the read instead of
    // answering with that LBA's data.
    if (io->stream == HOT_STREAM0 && io->scheme == 0) {
        xt_u64 crc = 0;
        // Only the low 50 bits of the LBA enter the CRC.
        crcCal(&crc, c->lba & ((1ULL << 50) - 1), lp);
        slot->rw.metadata = crc;
        slot->rw.dsmgmt.dsmgmt_member.lba_chk = 1;
    }
    if (ccp->perf_profiling)
        c->t_prof.timestamp_rec = (xt_u64)rc->init_time;
    c->t_prof.timestamp_toHW = (xt_u64)linux_ktime_get();
    if (ctrl_read_distb_ready(ccp))
        increase_read_cnt_new(ccp->blk_ctrl, slot);
    // Both values are read before the submit, because the slot may be completed and reused as soon
    // as the command is out.
    const bool gc = io->stream_map == COLD_STREAM0;
    const xt_u32 piece = c->cmpl_len;
    sched_note_activity(ccp->scheduler);
    if (qlm_submit_nvme_cmd_new(ccp->dev_handle, &slot->rw, 0, 1) < 0) {
        rvn_log(dev, RVN_READ, PL_ERR, "%s: driver submit nvme eor\n", __func__);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    if (gc) {
        // These chunks are counted on the internal queue whatever queue the request itself uses.
        qlm_app_queue *q2 = fm_app_queue(ccp, RD_INTERNAL_QID);
        if (q2)
            qlm_atomic_add((xt_32)piece, &q2->gc_read_otd);
    }
    return NO_ERROR;
}

// Issues the child rd_cmd_ctx describes in `slot`. A child the driver
// refuses after the parent went out is completed with the refusal, so the
// request still ends in exactly one callback, with that error.
static qlmError rd_issue_child(rvn_controller *ccp, blk_ftl_io_ctx *io, rvn_app_cmd_new *parent,
                               rvn_app_cmd_new *slot, xt_u32 c, xt_u32 n)
{
    app_cmd_ctrl *cc = &slot->app_ctrl;
    const rd_cmd_ctx *rc = &io->rd_cmd_ctx;
    const xt_u32 qid = io->qid;
    cc->qid = qid;
    cc->stream = io->stream_map & 0xF;
    // submit_read_cmd_new may replace this when it trims the front of the child.
    cc->read.sw_pba = rc->pba;
    cc->read.comp_stream = io->pos_ctx.io_mode.comp_stream ? 1 : 0;
    cc->cp = io->pf_open_str6_read ? CP_PARITY_RB : CP_BLK_FTL;
    cc->blk_ftl_io = 1;
    // cmpl_len is this child's share and length is the whole request's. The shares of the children
    // add up to n, which is how the end of the request can be known.
    cc->cmpl_len = (xt_u16)c;
    cc->gp_cmd_p = parent;
    cc->length = (xt_u16)n;
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    rvn_log(ccp->rvn_devID, RVN_READ, PL_LOG,
            "%s submit cmd: Group cmd? %dcid %d, qid %d, stream %d, pba %llxh, parent cmd %p, total len %d, %d, "
            "cmpl_len %d , qid %d, otd cmd %d\n",
            __func__, slot == parent ? 1 : 0, (int)cc->cid, qid, (int)cc->stream, (unsigned long long)rc->pba,
            (void *)parent, n, c, c, qid, q ? fm_count(&q->appq_pending_commands[1]) : 0);
    const qlmError r = submit_read_cmd_new(ccp, io, slot);
    // Other errors, and any failure of the parent, go back to the caller, which releases the slot.
    if (r != ERROR_DRIVER_RESOURCE_NOT_AVAILABLE || slot == parent)
        return r;
    // The parent gets the error first, because completing this child may be what ends the request.
    parent->app_ctrl.read.read_cmpl_status = ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    app_rd_cmpl_check(ccp->flash_mgr, slot, ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    // Reported as success so that the caller goes on to the remaining children and the shares
    // still reach n.
    return NO_ERROR;
}

// Walks the run chunk by chunk, closing a child whenever the next chunk does not fit. On entry
// rd_cmd_ctx holds the position of the first chunk, io->len is at least 1 and accumulate_lba_cnt
// is 0; the first two fields are then rewritten or advanced child by child. ERROR_ACT_IS_FULL
// means nothing was taken and the request can be tried again.
qlmError handle_and_submit_read(rvn_controller *ccp, blk_ftl_io_ctx *io)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u16 qid = (xt_u16)io->qid;
    const xt_u32 n = io->len;
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q)
        return ERROR_INVALID_PARAM;
    // One reservation serves the whole request, 18 credits for 64 chunks, so later children take a
    // slot without asking for more. It is returned in full at the end.
    const xt_u32 R = n / 4 + 2;
    if (fm_credit_reserve(q, R, QLM_APPQ_GROUP_CREDIT) != NO_ERROR)
        return ERROR_ACT_IS_FULL;
    const bool gc = io->stream_map == COLD_STREAM0;
    // Counts requests, not children. It is taken back here only if the parent never went out.
    if (gc)
        qlm_atomic_inc(&q->gc_read_otd_rcvd);

    const xt_u16 pid = get_app_cmd_id_new(fmp, qid);
    if (pid == QLM_APPQ_NO_SLOT) {
        if (gc)
            qlm_atomic_dec(&q->gc_read_otd_rcvd);
        fm_credit_return(q, R);
        return ERROR_ASSERT;
    }
    rvn_app_cmd_new *parent = &q->appq_new[pid];
    // Callback and context are stored in the parent alone; later children reach it through
    // gp_cmd_p.
    parent->app_ctrl.cb = io->cb;
    parent->app_ctrl.context = io->context;
    parent->app_ctrl.group_cmd = 1;
    parent->app_ctrl.read.read_idx = (xt_u8)io->read_idx;
    parent->app_ctrl.host_addr = io->host_addr;
    qlm_atomic_set(&parent->app_ctrl.commit_len, 0);
    rvn_log(ccp->rvn_devID, RVN_READ, PL_LOG, "Get a group cmd:cid %d, len %d \n", pid, n);

    rd_cmd_ctx *rc = &io->rd_cmd_ctx;
    qlmError result = NO_ERROR;
    xt_u64 P = rc->pba;
    xt_u32 H = rc->header_off, X = rc->ep_idx;
    xt_u32 V = page_space_offset(bcp, P, &result);
    // j is the end of the child so far, in bytes from the start of the page space, and V is the
    // limit it may reach.
    xt_u32 j = X * RVN_HALF_UNIT_BYTES + H;
    xt_u32 c = 0, i = 0;
    bool parent_out = false;
    // No child went out, so slot and count are undone here; the loop is then skipped and the
    // credit returned below.
    if (result != NO_ERROR) {
        release_app_cmd_id_new(fmp, qid, pid);
        if (gc)
            qlm_atomic_dec(&q->gc_read_otd_rcvd);
    }
    while (result == NO_ERROR) {
        const xt_u32 S = rd_size_of(io, io->pos_ctx.off + i);
        // Three limits: the page space, the chunk count, and the codewords measured from X. The
        // last one moves with the start, so a child starting at codeword 1 may end at codeword 17.
        const bool fits = j + S <= V && c + 1 <= RD_MAX_CMD_CHUNKS &&
                          j + S <= (X + RD_MAX_CMD_CODEWORDS) * RVN_HALF_UNIT_BYTES;
        const bool last = fits && i + 1 == n;
        if (fits) {
            j += S;
            c++;
            if (!last) {
                i++;
                continue;
            }
        }
        // Reached on the last chunk or on one that does not fit. In the second case i has not
        // moved, so that chunk is tried again in the next child. If not even one chunk fitted, c
        // is 0 and submit_read_cmd_new rejects the child, which ends the loop.
        rc->pba = P;
        rc->lba_num = (xt_u8)c;
        rc->header_off = (xt_u16)H;
        rc->ep_idx = (xt_u8)X;
        rc->ecc_num = (xt_16)rd_codewords(j, X);
        rvn_app_cmd_new *slot = parent;
        // The first child uses the parent's own slot; each later one needs a new slot.
        if (parent_out) {
            const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
            if (fid == QLM_APPQ_NO_SLOT) {
                result = ERROR_ASSERT;
                break;
            }
            slot = &q->appq_new[fid];
            slot->app_ctrl.group_cmd = 0;
        }
        result = rd_issue_child(ccp, io, parent, slot, c, n);
        if (result != NO_ERROR) {
            // Nothing of a failed child went out; a failed parent means
            // nothing of the request did.
            rd_drop_token(ccp, slot);
            release_app_cmd_id_new(fmp, qid, (xt_u16)slot->app_ctrl.cid);
            if (!parent_out && gc)
                qlm_atomic_dec(&q->gc_read_otd_rcvd);
            break;
        }
        parent_out = true;
        // The slot may already be completed and released: only its
        // count is used from here.
        io->accumulate_lba_cnt += c;
        if (last)
            break;
        xt_u16 h = 0;
        // S is the size of the chunk that did not fit. The call gives the address where its header
        // lies and, in h, the offset there.
        P = next_header_pba(bcp, P, (xt_u8)(j / RVN_UNIT_BYTES), (xt_u8)io->pos_ctx.io_mode.slc_mode, j, V, S, &h);
        V = page_space_offset(bcp, P, &result);
        // A header beyond the first half unit lets the read start at codeword 1 with the offset
        // reduced to match: half a unit plus 100 becomes X = 1, H = 100. Exactly half a unit stays
        // at X = 0.
        if (h > RVN_HALF_UNIT_BYTES) {
            X = 1;
            H = h - RVN_HALF_UNIT_BYTES;
        } else {
            X = 0;
            H = h;
        }
        // Equals X * RVN_HALF_UNIT_BYTES + H in both cases, the same form j had at the start.
        j = h;
        c = 0;
    }
    fm_credit_return(q, R);
    return result;
}
