// The block FTL's read interface: request checks, the choice between the
// hot, single and grouped paths, and the single-command and hot paths.
#include "read.h"

#include <cstring>

#include "address.h"
#include "bbd.h"
#include "ftl_assert.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "scheduler.h"
#include "sblock_layout.h"

// ms (qlm_gettimeus / 1000) of the last "Device status" line; one for all
// drives, a plain word: a lost update only costs or saves one line.
static xt_u64 rd_status_print_ms;

// Any one of the three flags is enough. rvn_submit_read asks this before asserting on a bad
// request, so that a drive already going away is not asserted on as well.
bool rd_drive_down(rvn_controller *ccp)
{
    return qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->surprising_remove) ||
           qlm_atomic_read(&ccp->probe_sr);
}

// Adds delta to this CPU's counter for the die that pba selects. A negative delta works through
// unsigned wrap: -1 is added as 0xFFFFFFFF. If the +1 and the -1 run on different CPUs, one
// counter wraps and only the sum over the CPUs is meaningful.
void rd_die_busy(rvn_controller *ccp, xt_u64 pba, xt_32 delta)
{
    if (!ccp->die_busy)
        return;
    const xt_u32 e = (xt_u32)((pba >> ccp->cf.sw_off_ch) & ccp->sw_cfg.blk_entrity_mask);
    xt_u32 *busy = static_cast<xt_u32 *>(linux_get_cpu_ptr_to_die_busy(ccp->die_busy));
    // An entry beyond the array is skipped rather than returned on, because the put below has to
    // pair with the get above on every path.
    if (e < RVN_DIE_BUSY_ENTRIES)
        busy[e] += (xt_u32)delta;
    linux_put_cpu_ptr(ccp->die_busy);
}

// Takes the low four bits of the die's entry in the superblock table, a bit per plane: an entry of
// 0x35 gives 0x5, planes 0 and 2. A superblock or die outside the table is never indexed and gets
// the card-wide blk_all_bad_flags instead. rd_type5_mask may then add planes.
xt_u8 rd_bad_planes(rvn_controller *ccp, xt_u64 pba)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u32 s = addr_sblock(g, pba);
    const xt_u32 e = addr_phy_die_pos(g, pba);
    const xt_u8 m = (s < g->cf->num_blk && e < g->num_blk_phy_entrity)
                        ? (xt_u8)(fblock_load(&bcp->block_manager.fblock[s][e]) & 0xF)
                        : (xt_u8)(g->blk_all_bad_flags & 0xF);
    return rd_type5_mask(ccp, pba, m);
}

// Only nand_type 5 has its mask extended, depending on the address; for other types the mask
// passes through unchanged.
xt_u8 rd_type5_mask(rvn_controller *ccp, xt_u64 pba, xt_u8 mask)
{
    return ccp->cf.nand_type == 5 ? b47r_plane_mask_add(&ccp->blk_ctrl->geo, pba, mask) : mask;
}

// Compressed length byte of chunk k of the run.
static xt_u8 rd_len_byte(const rb_mentry *run, xt_u32 k)
{
    // The run keeps the first length in its map entry and the rest in len[], so the index is
    // shifted by one: chunk 3 is read from len[2].
    return k == 0 ? (xt_u8)run->entry.comp_len : run->len[k - 1];
}

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

static bool rd_unreadable_status(xt_u8 st)
{
    // A deny list: a status not named here counts as readable, so a new status that holds no data
    // has to be added.
    return st == BS_FREE_BLOCK || st == BS_FREE_BLOCK_ERASED || st == BS_DEALLOCATED_BLOCK ||
           st == BS_RECYCLING_BLOCK || st == BS_FAST_RECYCLING_BLOCK || st == BS_INVALID_BLOCK;
}

// Returns 1 for a block that must not be read. The parameter is signed, so a negative number is
// refused before the cast; an out-of-range block is refused silently, an unreadable status with a
// log line.
xt_u8 is_invalid_read_block(rvn_controller *ccp, xt_32 sblock)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    if (sblock < 0 || (xt_u32)sblock >= ccp->cf.num_blk)
        return 1;
    const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[sblock]);
    if (!rd_unreadable_status(st))
        return 0;
    rvn_log(ccp->rvn_devID, RVN_READ, PL_ERR, "%s: block %d, status %d \n", __func__, sblock, st);
    return 1;
}

// A request that passes yields ERROR_CODE, not NO_ERROR, so a caller has to compare with
// ERROR_INVALID_PARAM as rvn_submit_read does. Every refusal logs the whole request.
qlmError rvn_submit_read_sanity_check(rvn_controller *ccp, blk_ftl_io_ctx *io, xt_32 qid)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const mentry e = io->pos_ctx.map_entry->entry;
    const xt_u32 blk = (xt_u32)((e.pba >> ccp->cf.sw_off_blk) & ccp->cf.sw_mask_blk);
    // A request that reads nothing would issue a command without a chunk
    // (single path) or take a group slot that nothing completes.
    bool bad = io->len == 0 || io->len > RD_MAX_REQ_CHUNKS || io->pos_ctx.off > RD_MAX_REQ_CHUNKS ||
               e.ccp_off > RD_MAX_CCP_OFF || blk >= ccp->cf.num_blk;
    // The block table is indexed only after blk has passed the range check above.
    if (!bad) {
        const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[blk]);
        if (rd_unreadable_status(st)) {
            rvn_log(ccp->rvn_devID, RVN_READ, PL_ERR, "%s: block %d, status %d \n", "is_invalid_read_block", blk, st);
            bad = true;
        }
    }
    if (!bad)
        return ERROR_CODE;
    // The last PBA of a superblock outside the card is reported as no address.
    const xt_u64 last = blk < ccp->cf.num_blk ? get_last_pba(bcp, (xt_u16)blk) : QLM_INVALID_PBA;
    rvn_log(ccp->rvn_devID, RVN_READ, PL_ERR,
            "%s: qid %d, mentry %llxh, offset %d, length %d,host_addr %p comp_stream %d, slc_mode %d, comp_io %d, lba "
            "%xh blk %xh last pba %llxh \n",
            __func__, qid, (unsigned long long)e.data, io->pos_ctx.off, io->len, io->host_addr,
            io->pos_ctx.io_mode.comp_stream, io->pos_ctx.io_mode.slc_mode, io->pos_ctx.io_mode.comp_io,
            (xt_u32)io->lba, blk, (unsigned long long)last);
    return ERROR_INVALID_PARAM;
}

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

qlmError rvn_submit_read(blk_ftl_io_ctx *io)
{
    // Control block, flash manager, scheduler and map entry are used without further checks from
    // here on, also by the functions called below, so they are all tested first.
    rvn_controller *ccp = io ? rvn_get_ctrl(io->pos_ctx.rvn_devID) : nullptr;
    if (!ccp || !ccp->blk_ctrl || !ccp->flash_mgr || !ccp->scheduler || !io->pos_ctx.map_entry)
        return ERROR_INVALID_PARAM;
    const xt_u8 dev = ccp->rvn_devID;
    const bool comp = io->pos_ctx.io_mode.comp_stream != 0;

    xt_u32 qid = io->qid;
    // Hot reads and map loads ignore the caller's qid and use the read queue mapped to the current
    // CPU: a map value of 3 gives QLM_HWQ_HOST_READ_BASE + 3. Without a map, or with a CPU number
    // out of range, the base queue is used.
    if (io->stream == HOT_STREAM0 || io->prll_mpg_load) {
        const qlm_ftl_mq_ctx *mq = ccp->ftl_mq_ctx;
        const int cpu = qlm_get_cpuid();
        const xt_u16 off = (mq && mq->cpu2rdqid_map && cpu >= 0 && cpu < QLM_MAX_CPUS) ? mq->cpu2rdqid_map[cpu] : 0;
        qid = (xt_u16)(off + QLM_HWQ_HOST_READ_BASE);
    }
    const xt_32 ready = qlm_atomic_read(&ccp->scheduler->device_ready);
    // States up to and including CSP_READY let reads through; only higher ones refuse them. The
    // line is logged at most once in 10000 ms, while the refusal applies to every request.
    if (ready > CSP_READY) {
        const xt_u64 now = qlm_gettimeus() / 1000;
        if (now - rd_status_print_ms >= 10000) {
            rd_status_print_ms = now;
            rvn_log(dev, RVN_SCHDL, PL_ACT, "%s Device status: %d ret.\n", __func__, ready);
        }
        return ERROR_ASSERT;
    }
    // set_app_rdcmd adds this count to the LBA, so a value left from an earlier use of io would
    // shift the address recorded for the command.
    io->accumulate_lba_cnt = 0;
    if (rvn_submit_read_sanity_check(ccp, io, (xt_32)qid) == ERROR_INVALID_PARAM)
        return ERROR_INVALID_PARAM;
    if (qid == RD_INTERNAL_QID)
        rvn_log(dev, RVN_READ, PL_LOG, "%s qid %d len %d, stream %d comp stream %d\n", __func__, qid, io->len,
                io->stream, io->pos_ctx.io_mode.comp_stream);

    // The hot path addresses the run's own map entry: only chunk 0 lies there.
    if (io->stream == HOT_STREAM0 && ctrl_blk_ftl_ready(ccp) == 1 && io->len == 1 && io->pos_ctx.off == 0) {
        // This path skips rvn_get_pba and the stream mapping below; prepare_single_hot_read works
        // straight from the run's map entry.
        io->qid = qid;
        return prepare_single_hot_read(dev, (xt_u16)qid, io);
    }

    // Stamped before the address is resolved, so the time that parse_single_read copies into the
    // slot includes the lookup.
    if (ccp->perf_profiling)
        io->rd_cmd_ctx.init_time = linux_ktime_get();
    qlmError st = NO_ERROR;
    // Resolves the request's offset in the run to the address of its first chunk. The result lives
    // on this stack frame, and io->mentry is lent a pointer to it for the calls below only.
    mentry resolved = rvn_get_pba(&io->pos_ctx, &st);
    if (st == ERROR_ASSERT)
        return st;
    // Only ERROR_ASSERT reaches the caller as it is; other lookup failures become
    // ERROR_INVALID_PARAM.
    if (st != NO_ERROR)
        return ERROR_INVALID_PARAM;
    io->qid = qid;
    io->rd_cmd_ctx.pba = resolved.pba;
    // ccp_off counts 4-byte units and header_off bytes: 5 becomes 20. set_app_rdcmd divides by 4
    // again for the command.
    io->rd_cmd_ctx.header_off = (xt_u16)(resolved.ccp_off * 4);
    io->rd_cmd_ctx.ep_idx = (xt_u8)resolved.ep_idx;
    io->mentry = &resolved;

    // Compressed data keeps its stream number. Uncompressed streams are moved up by 3, so stream 0
    // becomes 3 and is not taken for compressed hot data where stream_map is tested for 0.
    io->stream_map = (xt_u16)io->stream;
    if (comp) {
        io->cmp_len = io->pos_ctx.map_entry->len;
        if (io->stream == COLD_STREAM0 || io->stream == WL_HOT_STREAM) {
            io->scheme = 2;
            io->bitmap = io->gc_rd_ctx ? io->gc_rd_ctx->bitmap : nullptr;
        }
    } else if (io->stream <= WL_HOT_STREAM) {
        io->stream_map = (xt_u16)(io->stream + 3);
    }
    // Catches a cold or WL_HOT_STREAM read without a gc_rd_ctx as well as a caller that chose
    // scheme 2 itself without a bitmap.
    if (io->scheme == 2 && !io->bitmap)
        return ERROR_INVALID_PARAM;

    // Scheme 2 goes the grouped way even for one chunk. A compressed hot read of 4 chunks is sent
    // as one command if no_cmd_split is 1, else it goes to handle_and_submit_read.
    const bool single =
        io->scheme != 2 && (io->len == 1 || (io->stream == HOT_STREAM0 && io->no_cmd_split == 1 && comp));
    if (single) {
        if (io->stream_map)
            rvn_log(dev, RVN_READ, PL_LOG, "%s 0 stream %d, stream 1 %d, comp stream %d, len %d, qid %d\n", __func__,
                    io->stream, io->stream_map, io->pos_ctx.io_mode.comp_stream, io->len, qid);
        st = parse_single_read(ccp, io);
        io->mentry = nullptr;   // it pointed into this call
        return st;
    }
    rvn_log(dev, RVN_READ, PL_LOG, "%s 1 stream0 %d, stream 1 %d, comp stream %d, len %d, qid %d\n", __func__,
            io->stream, io->stream_map, io->pos_ctx.io_mode.comp_stream, io->len, qid);
    // On the grouped path SLC reads are accepted from SYS_MP_STREAM only. Others are refused with
    // ERROR_ASSERT, even when a drive that is down spares them the assert.
    if (io->pos_ctx.io_mode.slc_mode && io->stream != SYS_MP_STREAM) {
        if (!rd_drive_down(ccp)) {
            rvn_log(dev, RVN_SYS, PL_ERR, "%s: stream %d \n", __func__, io->stream);
            FTL_ASSERT(ccp);
        }
        io->mentry = nullptr;
        return ERROR_ASSERT;
    }
    st = handle_and_submit_read(ccp, io);
    io->mentry = nullptr;
    return st;
}

// ---------------------------------------------------------------------------
// Single path
// ---------------------------------------------------------------------------

void set_app_rdcmd(rvn_controller *ccp, rvn_app_cmd_new *slot, blk_ftl_io_ctx *io, void *token, xt_u64 lp_bitmap,
                   xt_u16 nlb_read)
{
    app_cmd_ctrl *c = &slot->app_ctrl;
    const rd_cmd_ctx *rc = &io->rd_cmd_ctx;
    // Hot or compressed data records its real LBA: lba 1000 with off 2 and no accumulated count
    // gives 1002. Uncompressed data has no single LBA to record and gets a tag, or all ones
    // outside the range 3 to 6.
    const bool comp = io->pos_ctx.io_mode.comp_stream != 0;
    xt_u64 lba;
    if (io->stream_map == 0 || comp)
        lba = io->lba + io->pos_ctx.off + io->accumulate_lba_cnt;
    else if (io->stream_map >= 3 && io->stream_map <= 6)
        lba = (xt_u64)io->stream_map << 40;   // the kind of uncompressed data
    else
        lba = ~0ULL;
    c->lba = lba;
    c->leading_lba = lba;
    c->cmd_status = CMD_IS_SUBMITTED;
    c->host_addr = token;
    c->read.lp_bitmap = lp_bitmap;
    // Zero-based, like the command's length field: parse_single_read passes len - 1, so 0 means
    // one chunk.
    c->read.lba_num = nlb_read;
    qlm_atomic_set(&c->read.cmpl.release_flag, 0);
    c->read.b2n_parse = io->b2n_parse ? 1 : 0;
    c->read.skip_rr_gbb = io->skip_rr_gbb ? 1 : 0;
    c->read.sw_pba = rc->pba;

    rvn_nvme_rw_command *cmd = &slot->rw;
    cmd->opcode = qlm_cmd_read;
    cmd->length = nlb_read;
    cmd->extctr.extctr_rd.offset = rc->header_off / 4;
    cmd->extctr.extctr_rd.pe_count = 0;
    // Only the command carries the remapped address. The plane mask, the die counter and sw_pba
    // all use the software address, so the two must not be mixed.
    cmd->slba.slba_rd.pba = remap_xlat(ccp->blk_ctrl, rc->pba);
    cmd->slba.slba_rd.bd_pl_mask = rd_bad_planes(ccp, rc->pba);
    cmd->slba.slba_rd.slc = io->pos_ctx.io_mode.slc_mode & 1;
    cmd->slba.slba_rd.epa = rc->ep_idx;
    // Zero-based as well: 5 codewords are written as 4. ecc_num must therefore be set, and at
    // least 1, before this function is called.
    cmd->dsmgmt.dsmgmt_member.nxs = (xt_u32)(rc->ecc_num - 1) & 0xFF;
    cmd->dsmgmt.dsmgmt_member.scheme = io->scheme & 3;
    // All 8 bytes of the bitmap are copied, starting at reftag.
    memcpy(&cmd->reftag, &lp_bitmap, sizeof lp_bitmap);
    rd_set_general_options(ccp, slot, rc->pba, rc->ep_idx, rc->ecc_num);
    rd_die_busy(ccp, rc->pba, 1);
    if (rc->ecc_num - 1 > 15)
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s pba %llxh, ecc_num %d\n", __func__, (unsigned long long)rc->pba,
                rc->ecc_num);
}

// Takes a credit, then a slot, fills the slot and submits it; each failure gives back what was
// taken up to that point. The credit comes first, so a full queue is refused with ERROR_WS_IS_FULL
// before anything else is touched.
qlmError parse_single_read(rvn_controller *ccp, blk_ftl_io_ctx *io)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u16 qid = (xt_u16)io->qid;
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q)
        return ERROR_INVALID_PARAM;
    if (fm_credit_reserve(q, 1, QLM_APPQ_CREDIT) != NO_ERROR)
        return ERROR_WS_IS_FULL;
    // Counted before the slot is taken, so both later failure exits have to count it down again.
    if (io->stream_map == COLD_STREAM0)
        qlm_atomic_inc(&q->gc_read_otd_rcvd);

    rd_cmd_ctx *rc = &io->rd_cmd_ctx;
    const bool comp = io->pos_ctx.io_mode.comp_stream != 0;
    // Finds the byte at which the data ends, from which the codewords to read follow. With
    // stream_map 0 chunk sizes vary and each length byte is looked up: off 2 and len 3 add chunks
    // 2, 3 and 4. Otherwise each chunk counts a full RVN_UNIT_BYTES.
    xt_u32 end = rc->ep_idx * RVN_HALF_UNIT_BYTES + rc->header_off;
    if (io->stream_map == 0) {
        for (xt_u32 k = io->pos_ctx.off; k < io->pos_ctx.off + io->len; k++)
            end += rd_chunk_bytes(rd_len_byte(io->pos_ctx.map_entry, k), comp);
    } else {
        end += io->len * RVN_UNIT_BYTES;
    }
    rc->ecc_num = (xt_16)rd_codewords(end, rc->ep_idx);
    // One bit per chunk: len 3 gives 0x7. From 64 on the mask is set directly, as shifting a
    // 64-bit value by 64 is undefined.
    const xt_u64 lp = io->len >= 64 ? ~0ULL : ((1ULL << io->len) - 1);

    const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
    if (fid == QLM_APPQ_NO_SLOT) {
        if (io->stream_map == COLD_STREAM0)
            qlm_atomic_dec(&q->gc_read_otd_rcvd);
        fm_credit_return(q, 1);
        return ERROR_ASSERT;
    }
    rvn_app_cmd_new *slot = &q->appq_new[fid];
    app_cmd_ctrl *c = &slot->app_ctrl;
    c->group_cmd = 1;
    c->gp_cmd_p = nullptr;
    c->cb = io->cb;
    c->context = io->context;
    c->read.read_idx = (xt_u8)io->read_idx;
    c->host_addr = io->host_addr;
    qlm_atomic_set(&c->commit_len, 0);
    c->cid = fid;
    c->qid = qid;
    c->stream = io->stream_map & 0xF;
    c->read.comp_stream = comp ? 1 : 0;
    c->read.sw_pba = rc->pba;
    c->cp = io->pf_open_str6_read ? CP_PARITY_RB : CP_BLK_FTL;
    c->length = (xt_u16)io->len;
    c->cmpl_len = (xt_u16)io->len;
    c->blk_ftl_io = 1;
    c->cmd_status = CMD_IS_SUBMITTED;
    if (io->len == 1)
        c->read.read_len[0] = 4096;
    set_app_rdcmd(ccp, slot, io, io->host_addr, lp, (xt_u16)(io->len - 1));
    if (rc->ecc_num > 16)
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s pba %llxh, ecc_num %d/n", __func__, (unsigned long long)rc->pba,
                rc->ecc_num);
    if (ccp->perf_profiling)
        c->t_prof.timestamp_rec = (xt_u64)rc->init_time;
    if (io->stream == HOT_STREAM0) {
        xt_u64 crc = 0;
        // Covers the low 50 bits of the LBA that set_app_rdcmd has just stored, together with the
        // chunk bitmap, so it cannot move above that call. Only hot reads turn on lba_chk.
        crcCal(&crc, c->lba & ((1ULL << 50) - 1), lp);
        slot->rw.metadata = crc;
        slot->rw.dsmgmt.dsmgmt_member.lba_chk = 1;
        rvn_log(ccp->rvn_devID, RVN_READ, PL_DBG_0,
                "%s: crc_high 0x%x, aes_bvalue 0x%x, lba 0x%llx, app_cmd lba 0x%llx, pba 0x%llx, stream 0x%x, "
                "lp_bitmap 0x%llx\n",
                __func__, (xt_u32)(crc >> 32), (xt_u32)crc, (unsigned long long)io->lba, (unsigned long long)c->lba,
                (unsigned long long)rc->pba, io->stream, (unsigned long long)lp);
    }
    if (ctrl_read_distb_ready(ccp))
        increase_read_cnt_new(ccp->blk_ctrl, slot);
    // Taken before the hand-over, because the completion may already have run when the submit call
    // returns.
    const xt_u32 len = io->len;
    const bool gc = io->stream_map == COLD_STREAM0;
    // From the hand-over the slot belongs to its completion; a refused one is
    // released there with the reservation.
    const qlmError rc_submit = fm_submit_app_cmd(fmp, qid, fid, &FM_SUBMIT_READ, 1);
    if (rc_submit != NO_ERROR) {
        rvn_log(ccp->rvn_devID, RVN_READ, PL_ERR, "%s: driver submit nvme eor\n", __func__);
        // Only the GC count is undone here. The credit went back with the slot, and returning it
        // again would count it twice.
        if (gc)
            qlm_atomic_dec(&q->gc_read_otd_rcvd);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    // This counter is in chunks, gc_read_otd_rcvd in requests: a GC read of 4 chunks adds 4 here
    // and 1 there.
    if (gc)
        qlm_atomic_add((xt_32)len, &q->gc_read_otd);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Hot path
// ---------------------------------------------------------------------------

void fill_single_hot_rdcmd_new(rvn_controller *ccp, blk_ftl_io_ctx *io, rvn_app_cmd_new *slot, const mentry *m)
{
    const xt_u64 p = m->pba;
    app_cmd_ctrl *c = &slot->app_ctrl;
    c->cp = io->pf_open_str6_read ? CP_PARITY_RB : CP_BLK_FTL;
    c->cmd_status = CMD_IS_SUBMITTED;
    c->sub_num = 1;
    c->group_cmd = 1;
    c->blk_ftl_io = 1;
    c->gp_cmd_p = nullptr;
    c->stream = io->stream & 0xF;
    c->host_addr = io->host_addr;
    c->cb = io->cb;
    c->context = io->context;
    c->read.read_idx = (xt_u8)io->read_idx;
    c->lba = io->lba + io->pos_ctx.off;
    c->leading_lba = c->lba;
    c->read.sw_pba = p;
    c->read.comp_stream = io->pos_ctx.io_mode.comp_stream ? 1 : 0;
    c->read.skip_rr_gbb = io->skip_rr_gbb ? 1 : 0;
    // A read-modify-write read carries no LBA of its own to check.
    if (io->lba + io->pos_ctx.off == 0xFFFFFFFFULL)
        c->read.cmpl.is_rmw = 1;

    rvn_nvme_rw_command *cmd = &slot->rw;
    cmd->opcode = qlm_cmd_read;
    cmd->slba.slba_rd.parity_mode = 0;
    cmd->dsmgmt.dsmgmt_member.scheme = 0;
    cmd->extctr.extctr_rd.pe_count = 0;
    cmd->slba.slba_rd.pba = remap_xlat(ccp->blk_ctrl, p);
    cmd->slba.slba_rd.bd_pl_mask = rd_bad_planes(ccp, p);
    cmd->slba.slba_rd.epa = m->ep_idx;
    cmd->slba.slba_rd.slc = io->pos_ctx.io_mode.slc_mode & 1;
    // Already in 4-byte units, so it is used without the division that set_app_rdcmd needs.
    cmd->extctr.extctr_rd.offset = m->ccp_off;
    rd_die_busy(ccp, p, 1);
    // Reads nxs back from the command, so the caller must have stored it before this function
    // runs.
    rd_set_hot_options(ccp, slot, p, (xt_u32)cmd->dsmgmt.dsmgmt_member.nxs + 1);
}

// Completes a slot that prepare_single_hot_read has begun, with qid, cid and address in place, and
// submits it. The credit stays with the caller.
qlmError handle_single_hot_read_new(xt_u8 dev_id, blk_ftl_io_ctx *io, rvn_app_cmd_new *slot)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    flash_mgr_t *fmp = ccp->flash_mgr;
    app_cmd_ctrl *c = &slot->app_ctrl;
    const rb_mentry *run = io->pos_ctx.map_entry;
    const xt_u64 one = 1;
    // Length 0, lba_num 0 and bitmap 1 all describe the same single chunk.
    slot->rw.length = 0;
    c->read.lba_num = 0;
    c->read.lp_bitmap = 1;
    memcpy(&slot->rw.reftag, &one, sizeof one);
    // Uncompressed data has no length byte and is recorded as 255.
    c->read.read_comp_len[0] = io->pos_ctx.io_mode.comp_stream ? rd_len_byte(run, io->pos_ctx.off) : 255;
    if (ccp->ftl_mq_ctx && ccp->ftl_mq_ctx->debug_read)
        rvn_log(dev_id, RVN_READ, PL_LOG, "%s %d: Debug readsw_pba %x, header_offset %x, ep_idx %d, hw_pba %x\n",
                __func__, __LINE__, (xt_u32)c->read.sw_pba, (xt_u32)slot->rw.extctr.extctr_rd.offset,
                (xt_u32)slot->rw.slba.slba_rd.epa, (xt_u32)slot->rw.slba.slba_rd.pba);
    xt_u64 lba = (io->lba + io->pos_ctx.off) & ((1ULL << 50) - 1);
    slot->rw.metadata = crc8ccitt(&lba, sizeof lba);
    slot->rw.dsmgmt.dsmgmt_member.lba_chk = 1;
    rvn_log(dev_id, RVN_READ, PL_DBG_0,
            "%s: crc_high 0x%x, aes_bvalue 0x%x, lba 0x%llx, app_cmd lba 0x%llx, pba 0x%llx, stream 0x%x, lp_bitmap "
            "0x%llx\n",
            __func__, 0u, (xt_u32)slot->rw.metadata, (unsigned long long)io->lba, (unsigned long long)c->lba,
            (unsigned long long)c->read.sw_pba, io->stream, 1ULL);
    if (ctrl_read_distb_ready(ccp))
        increase_read_cnt_new(ccp->blk_ctrl, slot);
    // The last argument is 0 where parse_single_read passes 1: the caller still holds the
    // reservation and returns it itself.
    if (fm_submit_app_cmd(fmp, (xt_u16)c->qid, (xt_u16)c->cid, &FM_SUBMIT_READ, 0) != NO_ERROR) {
        rvn_log(dev_id, RVN_READ, PL_ERR, "%s: !!Driver report eor when submit!!\n", __func__);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    return NO_ERROR;
}

// Sends one chunk without the address lookup. The credit is held just for the duration of the
// submission.
qlmError prepare_single_hot_read(xt_u8 dev_id, xt_u16 qid, blk_ftl_io_ctx *io)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    flash_mgr_t *fmp = ccp->flash_mgr;
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q)
        return ERROR_INVALID_PARAM;
    if (fm_credit_reserve(q, 1, QLM_APPQ_CREDIT) != NO_ERROR)
        return ERROR_WS_IS_FULL;
    const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
    if (fid == QLM_APPQ_NO_SLOT) {
        fm_credit_return(q, 1);
        return ERROR_ASSERT;
    }
    rvn_app_cmd_new *slot = &q->appq_new[fid];
    app_cmd_ctrl *c = &slot->app_ctrl;
    if (ccp->perf_profiling)
        c->t_prof.timestamp_rec = (xt_u64)linux_ktime_get();
    c->qid = qid;
    c->cid = fid;
    c->cmpl_len = 1;
    c->read.lba_num = 0;
    const mentry *m = &io->pos_ctx.map_entry->entry;
    xt_u32 nxs = 1;
    if (io->pos_ctx.io_mode.comp_stream) {
        // The end is measured with ep_idx left out, hence the 0 passed to rd_codewords.
        // Uncompressed chunks keep nxs 1, which is two codewords.
        const xt_u32 end = m->ccp_off * 4 + rd_chunk_bytes((xt_u8)m->comp_len, true);
        nxs = (xt_u32)rd_codewords(end, 0) - 1;
    }
    slot->rw.dsmgmt.dsmgmt_member.nxs = nxs;
    fill_single_hot_rdcmd_new(ccp, io, slot, m);
    c->read.read_len[0] = 4096;
    const qlmError rc = handle_single_hot_read_new(dev_id, io, slot);
    // Given back on success and on failure alike, as the submit call was told of no reservation.
    fm_credit_return(q, 1);
    return rc;
}

void fill_qlm_nvmeio_new(rvn_controller *ccp, const rvn_nvme_rw_command *desc, rvn_app_cmd_new *slot, void *host_addr,
                         xt_u64 lp_bitmap)
{
    slot->app_ctrl.host_addr = host_addr;
    slot->app_ctrl.read.lp_bitmap = lp_bitmap;
    memcpy(&slot->rw.reftag, &lp_bitmap, sizeof lp_bitmap);
    // Snap read is dropped only if the descriptor asked for it and the address counts as
    // sequential; a null desc leaves the slot's flag alone. sw_pba must already be in the slot.
    if (desc && desc->extctr.extctr_rd.snaprd && rd_sequential(ccp, slot->app_ctrl.read.sw_pba))
        slot->rw.extctr.extctr_rd.snaprd = 0;
}
