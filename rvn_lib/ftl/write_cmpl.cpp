// Write completions: every completed 4 KiB part of a stream write becomes
// the map entry that locates its compressed bytes, is accounted on its open
// superblock, and once all parts of a command are in the issuer is called
// and the slot released; and the completions of the direct writes of
// stream 7 (system pages and power-fail writes): the data write on queue 5
// and its program on queue 6.
#include "writer.h"

#include "address.h"
#include "b2n_manager.h"
#include "block.h"
#include "block_diag.h"
#include "diagnosis.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "fifo.h"
#include "qlm_drv_query.h"
#include "qlm_linux_funcs.h"
#include "write_cmpl.h"
#include "qlm.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "sblock_layout.h"

namespace {
// Bytes a part adds to the written-bytes counter.
xt_u64 part_bytes(const qlm_nvme_cmpl *cmpl)
{
    // The length field is nine bits wide and counts 16-byte steps: 100 gives 1600 bytes. 255 and
    // above stand for a part stored at its full 4096 bytes, not for 16 * 255 = 4080.
    const xt_u32 len = (cmpl->ext_result >> 8) & 0x1FF;
    return len < 255 ? 16ull * len : 4096ull;
}

void count_written(rvn_controller *ccp, const qlm_nvme_cmpl *cmpl)
{
    // A per-CPU total: this CPU's copy, held while it is added to.
    if (!ccp->log_write_data_all) return;
    linux_this_cpu_add_xt_64(ccp->log_write_data_all, (xt_64)part_bytes(cmpl));
}
}  // namespace

// Runs once per completed part of the data write. Each part calls the callback and adds its bytes;
// the shared commitLength counter tells which one is last. A completion whose slot is not found is
// ignored, and the return value is NO_ERROR in every case, so the caller learns of a gone drive
// only through the callback.
qlmError direct_write_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot) return NO_ERROR;
    app_cmd_ctrl *c = &slot->app_ctrl;
    const qlmError st = find_errcode_mq_new(ccp, slot, cmpl, c->write.sw_pba);
    if (st == ERROR_MEDIA_ERROR)
        rvn_log(ccp->rvn_devID, RVN_PF, PL_LOG, "%s write_err. opcode %xh, pba %llxh\n", __func__, cmpl->opcode & 0xFF,
                (unsigned long long)c->write.sw_pba);
    // The atomic increment gives each completion its own number. With a length of 4, only the
    // completion that draws 4 goes on to release the slot, whatever order the parts arrive in.
    const xt_32 n = qlm_atomic_inc_return(&c->write.commitLength);
    // The data write reports no media result of its own (the program does);
    // only a drive that is gone is passed on.
    const qlmError told = st == ERROR_DEVICE_GONE ? ERROR_DEVICE_GONE : NO_ERROR;
    // A checkpoint command calls back only for the first blk0_page_data_unit completions. Later
    // ones still count towards the length, so the slot is released on time. The number compared is
    // the order of arrival, not the part's index.
    const bool in_page = c->cp != CP_CHECKPOINT || n <= (xt_32)ccp->cf.blk0_page_data_unit;
    if (c->cb && c->context && in_page) c->cb(told, c->context, 0);
    count_written(ccp, cmpl);
    // The release comes last because c points into the slot; nothing may read the slot after this
    // call.
    if (n >= (xt_32)c->length) release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return NO_ERROR;
}

// The program has a single completion, so there is no part counter: every path that found a slot
// releases it exactly once. This is where a media error of a direct write reaches the issuer,
// since the data write hides it.
qlmError direct_write_b2n_cmpl_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl)
{
    rvn_controller *ccp = fmp->ccp;
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot) return NO_ERROR;
    app_cmd_ctrl *c = &slot->app_ctrl;
    const qlmError st = find_errcode_mq_new(ccp, slot, cmpl, c->b2n.sw_pba);
    if (st == ERROR_MEDIA_ERROR)
        rvn_log(ccp->rvn_devID, RVN_PF, PL_LOG, "%s prog_err. opcode %xh, pba %llxh\n", __func__, cmpl->opcode & 0xFF,
                (unsigned long long)c->b2n.sw_pba);
    // With the drive gone the slot is released without a callback or byte accounting, and the
    // error goes back to the caller instead.
    if (st == ERROR_DEVICE_GONE) {
        release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
        return ERROR_DEVICE_GONE;
    }
    if (c->cb && c->context) c->cb(st, c->context, 0);
    count_written(ccp, cmpl);
    release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Stream writes
// ---------------------------------------------------------------------------

namespace {

// Highest part index accepted, so indices 0 to 67 pass. The check has to come before the index is
// used on the entry arrays of the command's context.
constexpr xt_u32 MAX_PART = 67;
// Upper bound for what one command may add to cmpl_data_len. The differences compared with it are
// unsigned 64-bit, so one that would be negative, such as 3 - 5, wraps to a huge value and trips
// the same check.
constexpr xt_u64 ACCT_LIMIT = 4999;

// An atomic add, so that completions accounted on the same superblock at the same time do not lose
// each other's share.
inline void acct_add(xt_u64 *p, xt_u64 v) { __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }

bool down(rvn_controller *ccp) { return blk_drive_down(ccp->blk_ctrl); }

// Stored bytes of a part of compressed length clen.
xt_u32 stored_bytes(xt_u32 clen) { return clen >= 255 ? B2N_UNIT_BYTES : 16u * clen; }

// The format in what must start with a %p, which receives the null pointer, followed by three
// integer conversions for a, b and c. While the drive is down a missing active block is no
// surprise, so nothing is logged or asserted, but the caller still gets ERROR_ASSERT.
qlmError missing_slot(rvn_controller *ccp, const char *what, xt_u32 a, xt_u32 b, xt_u32 c)
{
    if (down(ccp))
        return ERROR_ASSERT;
    rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, what, nullptr, a, b, c);
    (void)FTL_ASSERT(ccp);
    return ERROR_ASSERT;
}

// Bit position below which the units of one write unit differ.
xt_u32 unit_low_bits(const qlm_board_nand_type *cf) { return cf->nand_type == 5 ? cf->sw_off_pl + 1u : cf->sw_off_ch; }

// Write-unit address of a software PBA: the low unit bits cleared and the
// page lowered to the first page of its program unit.
xt_u64 write_unit_of(const block_ctrl *bcp, xt_u64 pba)
{
    // del_str_page is the distance of the page from the start of its program unit. For page 7 with
    // a distance of 2, the page bits are cleared and 5 is put in their place, so every PBA of one
    // unit yields the same address and can be compared by in_unit.
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u32 page = addr_page(&bcp->geo, pba);
    const pg_unit u = page_unit_of(bcp, page);
    xt_u64 w = pba & ~((1ull << unit_low_bits(cf)) - 1);
    w &= ~((xt_u64)cf->sw_mask_pg << cf->sw_off_pg);
    w |= (xt_u64)(page - u.del_str_page) << cf->sw_off_pg;
    return w;
}

// unit must be an address made by write_unit_of, because its page is taken as the first page of
// the range. With first page 6 and prog_pass 2, pages 6 to 8 belong to the unit.
bool in_unit(const block_ctrl *bcp, xt_u64 unit, xt_u64 pba)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // Leaves out the page bits, which are range-checked below, and the low unit bits, which may
    // differ within one write unit. All other PBA bits have to match exactly.
    const xt_u64 keep = ~(((xt_u64)cf->sw_mask_pg << cf->sw_off_pg) | ((1ull << unit_low_bits(cf)) - 1)) & RVN_PBA_MASK;
    if ((unit & keep) != (pba & keep))
        return false;
    const xt_u32 up = addr_page(&bcp->geo, unit), pp = addr_page(&bcp->geo, pba);
    return pp >= up && pp <= up + page_unit_of(bcp, up).prog_pass;
}

// The parts' map entries of a command lie at the start of its context.
xt_u64 *entries_of(void *ctx) { return static_cast<xt_u64 *>(ctx); }

// Takes a whole map entry or a bare PBA: the mask drops the length and offset fields, so both give
// the same superblock.
xt_u32 sblock_of(const block_ctrl *bcp, xt_u64 entry) { return addr_sblock(&bcp->geo, entry & RVN_PBA_MASK); }

void count_part_bytes(rvn_controller *ccp, const qlm_nvme_cmpl *cmpl) { count_written(ccp, cmpl); }

// An armed assert point of this component: the assert sequence runs and the
// completion ends with ERROR_ASSERT.
bool assert_point(rvn_controller *ccp, xt_u32 loc)
{
    if ((xt_u32)qlm_atomic_read(&ccp->assert_pt) != loc)
        return false;
    (void)ftl_assert_pt(ccp, RVN_FLASHM, loc);
    return true;
}

// What part idx of a write was submitted with, for the diagnosis of a part
// the card reported. A garbage-collection write goes out unit by unit and
// its submitter rewrites the slot's LBA, raw size and host address for the
// next unit while the card completes this one (the slot holds only the unit
// being submitted): this unit's own are found again from the command's
// context, the caller's and fixed while the command runs, by the
// submission's rules. Any other write sets them before its one submission.
struct part_desc {
    xt_u64 lba;         // without the stream byte; QLM_NO_LBA: a GC part without one
    xt_u32 raw_size;    // 8-byte units, 0 for a compressed part
    void *host_addr;
};

// Picks the source of the part's description by stream. Streams 1 and 2 are looked up in the
// command's context by part index; other streams read the slot, with the LBA cut to its low 48
// bits to drop the stream byte.
part_desc part_of(flash_mgr_t *fmp, const app_cmd_ctrl *c, xt_u8 stream, xt_u16 idx)
{
    constexpr xt_u64 kLbaBits = 0xFFFFFFFFFFFFull;
    if (stream != 1 && stream != 2)
        return {c->lba & kLbaBits, c->write.raw_size, c->host_addr};
    const auto *g = static_cast<const blk_ftl_gc_wr_ctx *>(c->context);
    // An index beyond the command's length falls back to part 0, which keeps the list lookups
    // below inside the command.
    const xt_u32 i = idx < c->length ? idx : 0;
    return {get_lba_gc_wr(fmp, c->context, i), gc_unit_raw_size(g ? g->len_list : nullptr, i),
            gc_unit_host_addr(c->write.org_addr, i, c->write.padding_flag)};
}

// Raw-read diagnosis of a part the card reported with a response-type
// conflict: the location the LBA of a garbage-collection part held before
// (while that superblock still holds data) and the new location of a user
// or garbage-collection part, with the host buffer it was written from.
void diagnose_conflict(flash_mgr_t *fmp, app_cmd_ctrl *c, const part_desc &part, mentry fresh, xt_u8 stream,
                       xt_u16 idx)
{
    // The old location can be asked for only while the map has not yet been switched to the new
    // one, so this runs during the completion, ahead of the command's callback.
    rvn_controller *ccp = fmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    const block_ctrl *bcp = ccp->blk_ctrl;
    if (stream == 1 || stream == 2) {
        const xt_u64 lba = part.lba;
        if (lba != QLM_NO_LBA) {
            mentry old;
            old.data = qlm_l2pmap_query(dev, lba);
            const xt_u32 sb = addr_sblock(&bcp->geo, old.pba);
            xt_u32 flag = 0;
            // Superblocks 0 and 1 are left out, and the upper bound must hold before blockTable is
            // indexed. An LBA with no usable old location therefore only gets the log line, with
            // flag 0.
            if (sb >= 2 && sb < bcp->block_manager.numOfSuperBlock) {
                const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[sb]);
                if (st != BS_FREE_BLOCK && st != BS_FREE_BLOCK_ERASED && st != BS_GROWN_DEFECT) {
                    diag_submit req{};
                    req.mp_entry = old;
                    req.op_code = DIAG_OP_RAW;
                    diag_req_submit(dev, &req);
                    flag = 1;
                }
            }
            rvn_log(dev, RVN_FLASHM, PL_LOG, "stream %d lba %llxh, orig pba %llxh, ep_idx %d header off (4B) %dflag %d\n",
                    stream, (unsigned long long)lba, (unsigned long long)old.pba, (int)old.ep_idx, (int)old.ccp_off,
                    flag);
        }
    }
    if (stream > 2)
        return;
    // Parts lie 4096 bytes apart in the issuer's buffer, so part 3 starts at byte 12288. The dump
    // is skipped when the token does not resolve to an address.
    void *buf = qlmv_get_addr_from_token(ccp->dev_handle, static_cast<xt_u8 *>(c->write.org_addr) + (size_t)idx * 4096);
    if (buf)
        dump_mem(dev, "rsp_type eor data in buffer:", buf, 256, 4);
    diag_submit req{};
    req.mp_entry = fresh;
    req.op_code = DIAG_OP_RAW;
    diag_req_submit(dev, &req);
}

// The crash points of an address-carrying part, then the map-log
// completion count (only when a crash point is armed do the checks run).
void write_crash_points(rvn_controller *ccp, const app_cmd_ctrl *c, xt_u8 stream, xt_u32 blk, xt_u64 sw, bool mlog)
{
    // Must be called only with a valid superblock number and address, which the caller ensures.
    // The map-log counter moves even when no crash point is armed.
    const block_ctrl *bcp = ccp->blk_ctrl;
    if (ccp->crash_loc) {
        const qlm_board_nand_type *cf = bcp->geo.cf;
        const xt_u32 page = addr_page(&bcp->geo, sw);
        if (stream <= 2 && page > cf->num_pg / 2)
            trigger_rvn_crash(ccp, CRASH_WRITE_CMPL_USER0 + stream);
        if (stream == RVN_SYS_STREAM) {
            const xt_u64 first = get_first_valid_pba_sblock(bcp, blk) & RVN_PBA_MASK;
            if (sw == first)
                trigger_rvn_crash(ccp, CRASH_WRITE_CMPL_SYSTEM_FIRST_4K);
            // Matches a part in the same group of 16 addresses as the superblock's first valid
            // PBA, but in its upper half (bit 3 set). At that moment the first group is only
            // partly written.
            if (sw != first && (sw & ~0xFull) == (first & ~0xFull) && (sw & 0x8))
                trigger_rvn_crash(ccp, CRASH_WRITE_CMPL_SYSTEM_PARTIAL_B2N);
            if (page > cf->num_slc_pg / 2)
                trigger_rvn_crash(ccp, CRASH_WRITE_CMPL_SYSTEM);
        }
        if (stream >= 3 && stream <= 5 && c->write.last_4K_footer)
            trigger_rvn_crash(ccp, CRASH_WRITE_CMPL_FOOTER3 + (stream - 3));
    }
    if (!mlog)
        return;
    ccp->maplog_cmpl_cnt[stream]++;
    if (ccp->crash_loc && stream >= 3 && stream <= 5 && ccp->maplog_cmpl_cnt[stream] > 1000)
        trigger_rvn_crash(ccp, CRASH_WRITE_CMPL_MAPLOG3 + (stream - 3));
}

// The first failure among the parts of one series of a command (the 0x01
// series or the 0xF7 placement series), 0 while none failed. A host write's
// two series end on their own and each reports its own first failure.
qlm_atomic_t *series_fail(app_cmd_ctrl *c, xt_u8 op)
{
    return op == qlm_cmd_dcewrite ? &c->write.dce_fail_status : &c->write.fail_status;
}
qlmError series_status(app_cmd_ctrl *c, xt_u8 op) { return static_cast<qlmError>(qlm_atomic_read(series_fail(c, op))); }

}  // namespace

// Adds one placed compressed part to its open superblock: the stored bytes and a count of one. The
// active block is looked up before the padding check, so a missing one is an error even when
// padding has begun.
qlmError comp_dce_update(flash_mgr_t *fmp, xt_u16 blk_id, xt_u16 clen, xt_u8 stream)
{
    rvn_controller *ccp = fmp->ccp;
    qlm_active_blk *a = get_act_blk(ccp->b2n_mgr, stream, blk_id, 0);
    if (!a)
        return missing_slot(ccp, "act_blk %p blk_id %d stream %d clen %d\n", blk_id, stream, clen);
    if (assert_point(ccp, ASSERT_LOC_COMP_DCE_UPDATE_1))
        return ERROR_ASSERT;
    // Once padding has started on a flush stream, late parts are accepted but no longer change the
    // totals.
    if (stream < FM_FLUSH_STREAMS && fm_padding_started(&fmp->flush_stream, stream))
        return NO_ERROR;
    // A placed part must have a length. Zero raises the assert on a running drive, yet the part is
    // dropped from the totals and NO_ERROR returned, so the command can still finish.
    if (clen == 0) {
        if (!down(ccp)) {
            rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "clen %d stream %d blk %d\n", clen, stream, blk_id);
            (void)FTL_ASSERT(ccp);
        }
        return NO_ERROR;
    }
    // A length of 100 adds 1600 bytes; 255 adds the full unit. This has to agree with
    // stored_bytes, which sums the same parts per write unit.
    acct_add(&a->cp_cpl_sz, clen > 254 ? B2N_UNIT_BYTES : 16u * clen);
    acct_add(&a->num_wr_cmpl, 1);
    return NO_ERROR;
}

// Counts in whole units, with clen as the number of units beyond the first. The caller in this
// file passes 0, so each part adds 1.
qlmError uncomp_wr_update(flash_mgr_t *fmp, xt_u16 blk_id, xt_u16 clen, xt_u8 stream)
{
    rvn_controller *ccp = fmp->ccp;
    qlm_active_blk *a = get_act_blk(ccp->b2n_mgr, stream, blk_id, 0);
    if (!a) {
        // After a surprise removal the active block may be gone already; that is not reported, so
        // the remaining completions can drain.
        if (qlm_atomic_read(&ccp->surprising_remove))
            return NO_ERROR;
        return missing_slot(ccp, "act_blk %p blk_id %d clen %d stream %d\n", blk_id, clen, stream);
    }
    acct_add(&a->ucp_cpl_sz, (xt_u64)clen + 1);
    return NO_ERROR;
}

// Chooses the series that counts. A stream 0 write completes in two series and only the placement
// one is accounted, as counting its plain series too would count the data twice. Streams 1 and 2
// have only the plain series; streams 3 to 6 count uncompressed units, and other combinations
// count nothing.
qlmError nvme_wrdce_cmpl_update(flash_mgr_t *fmp, xt_u16 blk_id, xt_u16 clen, xt_u8 stream, xt_u8 op_code)
{
    if (((stream == 1 || stream == 2) && op_code == qlm_cmd_write) || (stream == 0 && op_code == qlm_cmd_dcewrite))
        return comp_dce_update(fmp, blk_id, clen, stream);
    if (stream >= 3 && stream <= 6)
        return uncomp_wr_update(fmp, blk_id, 0, stream);
    return NO_ERROR;
}

// Accounts a finished command of stream 1 or 2 on the superblocks it landed in. It depends on
// blk_id, cross_blk_id and len_split having been filled in by write_cmpl_new1, so it may run only
// after the last part and before the slot is released.
void app_cld_cmpl_update(flash_mgr_t *fmp, rvn_app_cmd_new *app_cmd)
{
    rvn_controller *ccp = fmp->ccp;
    app_cmd_ctrl *c = &app_cmd->app_ctrl;
    const xt_u8 stream = (xt_u8)c->stream;
    if (stream != 1 && stream != 2)
        return;
    const xt_u64 ml = c->mlog_split, seg = c->write.seg_num, len = c->length;
    qlm_active_blk *a0 = get_act_blk(ccp->b2n_mgr, stream, c->write.blk_id[0], 0);
    // A zero second superblock means the command did not cross, since superblock 0 never belongs
    // to a stream.
    if (!c->write.blk_id[1]) {
        if (!a0) {
            (void)missing_slot(ccp, "act_blk %p stream %d blkid %d\n", stream, c->write.blk_id[0], 0);
            return;
        }
        if (len > 255 || seg > 255 || len < seg)
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s !!!!wron cmpl parameters  seg_num %d, cmd_len %d\n",
                    __func__, (int)seg, (int)len);
        // With 16 parts in 3 segments and mlog_split 2, this adds 3 + 2 - 1 = 4 here, 16 to
        // num_wr_app_cmpl and 16 - 3 = 13 to cmpl_data_len.
        acct_add(&a0->num_app_cmpl, seg + ml - 1);
        acct_add(&a0->num_wr_app_cmpl, len);
        if (len - seg > ACCT_LIMIT && !down(ccp)) {
            rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "cmd_len %d seg_num %d\n", (int)len, (int)seg);
            (void)FTL_ASSERT(ccp);
        }
        acct_add(&a0->cmpl_data_len, len - seg);
        return;
    }
    // For a crossing, cross is the segment number and split the parts in the second superblock.
    // With length 16, 4 segments, mlog_split 1, cross 2 and split 6, the first superblock gets 2,
    // 10 and 9, and the second gets 3, 6 and 5, in the order of the adds below.
    const xt_u64 cross = c->write.cross_blk_id, split = c->write.len_split;
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
            "%s, Cross sblock %d to %d, num_app_cmpl %d, cmd_len %d, seg_num %d, cross_blk_id %d, len_split %d\n",
            __func__, c->write.blk_id[0], c->write.blk_id[1], a0 ? (int)a0->num_app_cmpl : -1, (int)len, (int)seg,
            (int)cross, (int)split);
    qlm_active_blk *a1 = get_act_blk(ccp->b2n_mgr, stream, c->write.blk_id[1], 0);
    // Both active blocks must be found before anything is added, otherwise one superblock would
    // carry half of the command.
    if (!a0 || !a1) {
        (void)missing_slot(ccp, "act_blk %p stream %d blkid %d\n", stream, a0 ? c->write.blk_id[1] : c->write.blk_id[0], 0);
        return;
    }
    acct_add(&a0->num_app_cmpl, cross + ml - 1);
    acct_add(&a0->num_wr_app_cmpl, len - split);
    if (len - split - 1 > ACCT_LIMIT && !down(ccp)) {
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "cmd_len %d len_split %d\n", (int)len, (int)split);
        (void)FTL_ASSERT(ccp);
    }
    acct_add(&a0->cmpl_data_len, len - split - 1);
    acct_add(&a1->num_app_cmpl, seg + ml - cross);
    acct_add(&a1->num_wr_app_cmpl, split);
    if (split - 1 > ACCT_LIMIT && !down(ccp)) {
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "len_split %d\n", (int)split);
        (void)FTL_ASSERT(ccp);
    }
    acct_add(&a1->cmpl_data_len, split - 1);
}

// The counterpart of app_cld_cmpl_update for the placement series. Here the crossing is recognised
// by cross_blk_id, which holds a part index and so cannot be 0 when a crossing exists.
qlmError app_dce_cmpl_update(flash_mgr_t *fmp, rvn_app_cmd_new *app_cmd)
{
    rvn_controller *ccp = fmp->ccp;
    app_cmd_ctrl *c = &app_cmd->app_ctrl;
    const xt_u8 stream = (xt_u8)c->stream;
    if (assert_point(ccp, ASSERT_LOC_COMP_WRITE_NEW_3))
        return ERROR_ASSERT;
    if (stream > 2)
        return NO_ERROR;
    const xt_u64 ml = c->mlog_split, len = c->length, split = c->write.len_split;
    qlm_active_blk *a0 = get_act_blk(ccp->b2n_mgr, stream, c->write.blk_id[0], 0);
    if (!a0)
        return missing_slot(ccp, "act_blk %p stream %d blkid %d\n", stream, c->write.blk_id[0], 0);
    if (!c->write.cross_blk_id) {
        acct_add(&a0->num_app_cmpl, ml);
        acct_add(&a0->num_wr_app_cmpl, len);
        acct_add(&a0->cmpl_data_len, len - 1);
        return NO_ERROR;
    }
    // Looked up before the first add, so a missing second block leaves the first one's totals
    // untouched.
    qlm_active_blk *a1 = get_act_blk(ccp->b2n_mgr, stream, c->write.blk_id[1], 0);
    if (!a1)
        return missing_slot(ccp, "act_blk %p stream %d blkid %d\n", stream, c->write.blk_id[1], 0);
    // A command of 8 parts with 3 in the second superblock adds 5 parts and a data length of 4 to
    // the first, and 3 parts and 2 to the second. mlog_split is added in full to both.
    acct_add(&a0->num_app_cmpl, ml);
    acct_add(&a0->num_wr_app_cmpl, len - split);
    acct_add(&a0->cmpl_data_len, len - split - 1);
    acct_add(&a1->num_app_cmpl, ml);
    acct_add(&a1->num_wr_app_cmpl, split);
    acct_add(&a1->cmpl_data_len, split - 1);
    return NO_ERROR;
}

// Walks the segment list and subtracts the LBAs already passed. With 4 LBAs from 100 followed by 8
// from 500, index 6 lies in the second segment and gives 500 + (6 - 4) = 502. No list, or an index
// beyond the last segment, gives QLM_NO_LBA.
xt_u64 get_lba_gc_wr(flash_mgr_t *fmp, void *gc_ctx, xt_u32 idx)
{
    const blk_ftl_gc_wr_ctx *g = static_cast<const blk_ftl_gc_wr_ctx *>(gc_ctx);
    const qlm_lba_list *l = g ? g->lba_list : nullptr;
    if (!l)
        return QLM_NO_LBA;
    xt_u32 before = 0;
    // Bounded by the array size as well as the stored segment count, so a larger count cannot lead
    // past the array.
    for (xt_u32 i = 0; i < l->nr_seg && i < QLM_LBA_LIST_MAX; i++) {
        const qlm_lba_arr &r = l->lba_arr[i];
        rvn_log(fmp->ccp->rvn_devID, RVN_FLASHM, PL_ACT, "nr_seg idx %d, lead lba %llxh, seq_num %d", i,
                (unsigned long long)r.lba, (int)r.nr_seg_lba);
        if (idx < before + r.nr_seg_lba) {
            const xt_u64 lba = r.lba + (idx - before);
            rvn_log(fmp->ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s: %d-th segment: start lba %x, nr lba %u, %d-th lba %x\n",
                    __func__, i, (xt_u32)r.lba, (xt_u32)r.nr_seg_lba, idx, (xt_u32)lba);
            return lba;
        }
        before += r.nr_seg_lba;
    }
    return QLM_NO_LBA;
}

// Tells how many bytes fit from pba on: len1 is the rest of the current write unit, len2 the
// further pages of the same program unit. Returns 1 when such pages exist, otherwise 0 with len2
// set to 0.
xt_u32 get_b2n_avail_size(rvn_controller *ccp, xt_u64 pba, xt_u32 *len1, xt_u32 *len2)
{
    const block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const xt_u8 mask = get_vbd_pl_mask(bcp, pba) & 0xF;
    // Element 16 of a plane mask's row holds the number of usable units, elements 0 to 15 the
    // position of each offset among them. With 8 units and position 3, len1 covers 5 units; 2
    // further pages make len2 16 units.
    const xt_u32 units = bcp->pl_pba_off_map[mask][16];
    const xt_u32 pos = bcp->pl_pba_off_map[mask][(xt_u32)(pba & ((1ull << unit_low_bits(cf)) - 1)) & 0xF];
    *len1 = (units - pos) * B2N_UNIT_BYTES;
    page_feature f{};
    get_page_feature(bcp, addr_page(&bcp->geo, pba), &f);
    if (f.del_lst_page > 0) {
        *len2 = (xt_u32)f.del_lst_page * units * B2N_UNIT_BYTES;
        return 1;
    }
    *len2 = 0;
    return 0;
}

// Handles one part: it decodes the placement, accounts it on the superblock, then branches by
// opcode and stream. Each branch stores the part's entry before it calls app_cmd_cmpl_check_new,
// whose non-zero result marks the last part of a series. Only that part runs the callback, so the
// callback finds all entries in place.
qlmError write_cmpl_new1(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u64 rcv)
{
    (void)rcv;
    rvn_controller *ccp = fmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    qlm_app_queue *q = fm_app_queue(ccp, cmpl->sq_id);
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, cmpl->sq_id, cmpl->command_id);
    if (!q || !slot)
        return NO_ERROR;
    block_ctrl *bcp = ccp->blk_ctrl;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    // After a surprise removal, errors from the accounting and the callbacks no longer end the
    // function early, so commands still reach their callback and release.
    const bool removed = qlm_atomic_read(&ccp->surprising_remove) != 0;
    // A part the card could not take (the drive went away) carries no address.
    const bool lost = cmpl->status == QLM_CMPL_STATUS_GONE;
    app_cmd_ctrl *c = &slot->app_ctrl;
    // Dropped once per part and ahead of every later return, so the queue's outstanding count
    // stays balanced even when the completion ends in an error.
    qlm_atomic_dec(&q->acmd_otd);
    __atomic_fetch_or(&c->write.cmpl_type, (xt_u8)(cmpl->cmpl_type & 0xF), __ATOMIC_RELAXED);
    // Bit 0 of an NVMe completion status is the phase tag, so the error code starts at bit 1.
    const qlmError told = static_cast<qlmError>(cmpl->status >> 1);
    const xt_u8 op = (xt_u8)(cmpl->opcode & 0xFF);
    // Parts of one command may complete in any order: a series ends with
    // the first failure among its parts, whichever part completes last.
    if (told != NO_ERROR)
        (void)qlm_atomic_cmpxchg(series_fail(c, op), 0, (xt_32)told);

    // These commands skip all placement handling: the callback runs for each part with that part's
    // own status, and the last part releases the slot.
    if (c->write.pg_inout) {
        qlmError r = c->cb ? c->cb(told, c->context, 0) : NO_ERROR;
        if (app_cmd_cmpl_check_new(fmp, slot, (xt_u8)cmpl->opcode, 1))
            release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
        return r;
    }

    const xt_u8 stream = (xt_u8)c->stream;
    const xt_u16 idx = cmpl->idx;
    // The plain series of a stream 0 write only reports that the data was taken; its address
    // arrives with the placement series. Decoding one here would account the part on a meaningless
    // superblock.
    const bool has_addr = (op == qlm_cmd_dcewrite || stream != 0) && !lost;
    xt_u64 hw = 0, sw = 0;
    xt_u32 blk = 0, clen = 0;
    if (has_addr) {
        // The hardware PBA has 40 bits: 32 from result and the low byte of ext_result on top.
        // Result 1234h with a low byte of 02h gives 200001234h.
        hw = (xt_u64)cmpl->result | ((xt_u64)(cmpl->ext_result & 0xFF) << 32);
        sw = hw2sw_pba(bcp, hw) & RVN_PBA_MASK;
        blk = addr_sblock(&bcp->geo, sw);
        clen = (cmpl->ext_result >> QLM_WR_EXT_CLEN_SHIFT) & QLM_WR_EXT_CLEN_MASK;
        // comp_len is stored in one byte, so a length of 256 has to become 255; a plain cast would
        // turn it into 0.
        if (clen > 255)
            clen = 255;
        // Checked before the number is used on any table. Only a removed drive gets past this with
        // a bad number; blk_ok is then false and all superblock work below is skipped.
        if (blk >= bcp->block_manager.numOfSuperBlock) {
            if (down(ccp)) {
                if (!removed)
                    return ERROR_ASSERT;
            } else {
                rvn_log(dev, RVN_SYS, PL_ERR, "block %d out of range max=%d, hwPBA %llxh result %xh ext %xh\n", blk,
                        bcp->block_manager.numOfSuperBlock, (unsigned long long)hw, cmpl->result, cmpl->ext_result);
                (void)FTL_ASSERT(ccp);
                return ERROR_ASSERT;
            }
        }
        if (assert_point(ccp, ASSERT_LOC_COMP_WRITE_NEW_1))
            return ERROR_ASSERT;
    }
    const bool blk_ok = has_addr && blk < bcp->block_manager.numOfSuperBlock;
    // Stays all zero for a part without an address. The later steps read a zero entry as not
    // placed.
    mentry e{};
    if (has_addr) {
        e.pba = sw;
        e.ep_idx = (cmpl->ext_result & QLM_WR_EXT_EP_IDX) ? 1 : 0;
        e.ccp_off = (cmpl->ext_result >> QLM_WR_EXT_CCP_OFF_SHIFT) & QLM_WR_EXT_CCP_OFF_MASK;
        e.comp_len = (xt_u8)clen;
    }
    if (has_addr && (cmpl->ext_result & QLM_WR_EXT_CONFLICT) && !removed && ccp->diag_mgr) {
        // seen is the count before this conflict. Every conflict is logged, but only the first
        // nine, 0 to 8, start the costlier raw reads.
        const xt_32 seen = qlm_atomic_inc_return(&ccp->diag_mgr->write_err) - 1;
        const part_desc part = part_of(fmp, c, stream, idx);
        rvn_log(dev, RVN_FLASHM, PL_ACT,
                "write_cmpl  Rsp_type conflict: qid %d nid %d cur_num %d,  op_code %xh stream %d pba %llxh sw_pba %llxh, "
                "HW pba %llxh app lba %llxh ep_idx %d, ccp_off %d, clen %d, cresult %xh ext %xh, raw size %d, host_addr "
                "%p, org addr %p\n",
                cmpl->sq_id, cmpl->command_id, idx, op, stream, (unsigned long long)sw, (unsigned long long)sw,
                (unsigned long long)hw, (unsigned long long)part.lba,
                (cmpl->ext_result & QLM_WR_EXT_EP_IDX) ? 1 : 0,
                (cmpl->ext_result >> QLM_WR_EXT_CCP_OFF_SHIFT) & QLM_WR_EXT_CCP_OFF_MASK, clen, cmpl->result,
                cmpl->ext_result, part.raw_size * 8, part.host_addr, c->write.org_addr);
        if (seen >= 0 && seen < 9)
            diagnose_conflict(fmp, c, part, e, stream, idx);
    }
    if (blk_ok) {
        const qlmError r = nvme_wrdce_cmpl_update(fmp, (xt_u16)blk, (xt_u16)clen, stream, op);
        if (r != NO_ERROR && !removed)
            return r;
        if (stream == RVN_SYS_STREAM && blk != 0)
            b2n_sys_note_placed(b2n, sw);
        if (blk == 0) {
            rvn_log(dev, RVN_FLASHM, PL_LOG,
                    "write_cmpl qid %d nid %d cur %d,  op_code %d stream %dpba %llxh HW pba %llxh len %d lba %llxh ep_idx "
                    "%d, result %xh ext %xh\n",
                    cmpl->sq_id, cmpl->command_id, idx, op, stream, (unsigned long long)sw, (unsigned long long)hw, clen,
                    (unsigned long long)part_of(fmp, c, stream, idx).lba, (cmpl->ext_result & QLM_WR_EXT_EP_IDX) ? 1 : 0,
                    cmpl->result,
                    cmpl->ext_result);
            if (clen == 0 && !removed) {
                (void)FTL_ASSERT(ccp);
                return ERROR_ASSERT;
            }
        }
        // Both the number and the active status must match, so an entry that merely carries the
        // same number in another state is not marked.
        if (c->write.pf_stream) {
            qlm_blk_fifo *bf = &bcp->block_manager.blk_fifo;
            for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
                if (bf->blk_list[i].blk_id == blk && bf->blk_list[i].status == BS_ACTIVE_BLOCK) {
                    bf->blk_list[i].pf_stream = c->write.pf_stream;
                    break;
                }
        }
        if (is_mlog_stream(b2n, stream)) {
            // A part outside the expected map-log superblock is only logged; its accounting
            // continues on the superblock it really went to.
            if (blk != c->write.ml_blk_id)
                rvn_log(dev, RVN_FLASHM, PL_WNT, " %s sblock %d write overflow stream %d, pba %llxh, qid %d exp ml_blk_id %d \n",
                        __func__, blk, stream, (unsigned long long)sw, cmpl->sq_id, c->write.ml_blk_id);
            if (c->write.lst_cmd) {
                qlm_active_blk *a = get_act_blk(b2n, stream, (xt_u16)blk, 0);
                if (!a)
                    return missing_slot(ccp, "act_blk %p stream %d blkid %d\n", stream, blk, 0);
                // Read by the buffer-to-NAND thread's padding and seal.
                __atomic_store_n(&a->lst_val_PBA, sw, __ATOMIC_RELAXED);
                rvn_log(dev, RVN_FLASHM, PL_LOG, "%s stream %d, blk %d, lst cmt %d, lst pba %xh\n", __func__, stream, blk,
                        c->write.lst_cmd, (xt_u32)sw);
            }
        }
        write_crash_points(ccp, c, stream, blk, sw, is_mlog_stream(b2n, stream));
    }

    qlmError result = NO_ERROR;
    void *ctx = c->context;

    if (op == qlm_cmd_write) {
        if (c->write.comp_stream && stream == 0) {
            // A result of 1 means this series is complete while the other still needs the slot;
            // above 1 both are through, and this completion is the one to release it.
            const xt_u32 n = app_cmd_cmpl_check_new(fmp, slot, qlm_cmd_write, 1);
            if (!n)
                goto done;
            // Set before the callback, so the callback can already tell that the data has been
            // taken.
            if (ctx)
                qlm_atomic_set(&static_cast<write_cb_ctx *>(ctx)->buf_ack, 1);
            if (c->cb) {
                const qlmError r = c->cb(series_status(c, qlm_cmd_write), ctx, 0);
                if (r != NO_ERROR && !removed)
                    return r;
            }
            if (n > 1)
                release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
            goto done;
        }
        if (c->write.comp_stream) {
            if (idx > MAX_PART) {
                if (!down(ccp)) {
                    rvn_log(dev, RVN_SYS, PL_ERR, "cur_num %d\n", idx);
                    (void)FTL_ASSERT(ccp);
                }
                return ERROR_ASSERT;
            }
            if (assert_point(ccp, ASSERT_LOC_COMP_WRITE_NEW_2))
                return ERROR_ASSERT;
            // A part opens the next superblock when its superblock differs
            // from the part before it: bad or parity dies at the start of the
            // next superblock do not hide the crossing.
            if (blk_ok && ctx && idx > 0 && !c->write.cross_blk_id) {
                const xt_u64 prev = entries_of(ctx)[idx - 1];
                if (prev && sblock_of(bcp, prev) != blk) {
                    // For these streams the crossing is kept as a segment number, unlike the
                    // placement series, which keeps a part index. len_split counts this part and
                    // all after it: a crossing at part 10 of 16 gives 6.
                    c->write.cross_blk_id = cmpl->build_entry_id;
                    c->write.len_split = (xt_u16)(c->length - idx);
                    c->write.blk_id[1] = (xt_u16)blk;
                    rvn_log(dev, RVN_SCHDL, PL_LOG, "gc_cross sblk cur %d seg %d blk %d\n", idx, cmpl->build_entry_id,
                            blk);
                }
            }
            // Part 0 always decides the first superblock. Another part fills it in only while
            // nothing is recorded, so a command whose part 0 was lost can still be accounted.
            if (blk_ok && (idx == 0 || (!c->write.cross_blk_id && !c->write.blk_id[0])))
                c->write.blk_id[0] = (xt_u16)blk;
            if (ctx)
                entries_of(ctx)[idx] = e.data;
            if (!app_cmd_cmpl_check_new(fmp, slot, qlm_cmd_write, 1))
                goto done;
            // A series none of whose parts reached a superblock (the card
            // went away with all of them) has nothing to account on one:
            // superblock 0 holds the checkpoints and is never a stream's.
            if (c->write.blk_id[0] || c->write.blk_id[1])
                app_cld_cmpl_update(fmp, slot);
            if (c->cb) {
                const qlmError r = c->cb(series_status(c, qlm_cmd_write), ctx, 0);
                if (r != NO_ERROR && !removed)
                    return r;
            }
            release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
            goto done;
        }
        // An uncompressed write reports one start address, that of part 0. The context slot
        // differs by stream: element 0 for the map-log streams, element 2 for the system stream.
        if (idx == 0) {
            if (ctx && has_addr) {
                if (is_mlog_stream(b2n, stream))
                    entries_of(ctx)[0] = sw;
                else if (stream == RVN_SYS_STREAM)
                    entries_of(ctx)[2] = sw & RVN_PBA_MASK;
            }
            c->write.sw_pba = sw;
        }
        if (!app_cmd_cmpl_check_new(fmp, slot, qlm_cmd_write, 1))
            goto done;
        if (c->cb) {
            const qlmError r = c->cb(series_status(c, qlm_cmd_write), ctx, 0);
            if (r != NO_ERROR && !removed)
                return r;
        }
        // The pending count is lowered before the wake, so the woken buffer-to-NAND thread already
        // sees this command as done. Map-log streams start at 3, hence the index.
        if (is_mlog_stream(b2n, stream) && c->write.lst_cmd) {
            qlm_atomic_dec(&b2n->act_b2n_list[stream - 3].supd_mpl_cnt);
            rvn_log(dev, RVN_FLASHM, PL_LOG, "last 4k of map log is done: sblock %d, pba %xh\n", blk,
                    (xt_u32)c->write.sw_pba);
            b2n_wake(b2n);
        }
        release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
        goto done;
    }

    if (op == qlm_cmd_dcewrite) {
        write_cb_ctx *w = static_cast<write_cb_ctx *>(ctx);
        // Once dce_ack is set the series has been settled, so a further part is an error. A
        // removed drive is forgiven for that, but never for an index beyond the arrays.
        if ((w && qlm_atomic_read(&w->dce_ack)) || idx > MAX_PART) {
            if (!removed) {
                if (!down(ccp)) {
                    rvn_log(dev, RVN_SYS, PL_ERR, "cur_num %d\n", idx);
                    (void)FTL_ASSERT(ccp);
                }
                return ERROR_ASSERT;
            }
            if (idx > MAX_PART)
                return ERROR_ASSERT;
        }
        if (w) {
            w->each_pba[idx] = e.data;
            if (idx == 0) {
                c->write.sw_pba = sw;
                // write_unit_of gives the start of the unit holding part 0, and fclen_b2n starts
                // with part 0's bytes. The sum over the rest of that unit follows when the series
                // is complete.
                w->fpba_b2n = has_addr ? write_unit_of(bcp, sw) : 0;
                w->fclen_b2n = has_addr ? stored_bytes(clen) : 0;
                mentry run = e;
                // The first run is taken to cover the whole command until a crossing is found: 8
                // parts give 7 extra LBAs.
                run.nr_extra_lba = (xt_u8)(c->length - 1);
                w->pba = run.data;
            } else {
                // Part 0's length is kept in its map entry, so this array starts with part 1.
                w->len[idx - 1] = (xt_u8)clen;
                if (blk_ok && !c->write.cross_blk_id) {
                    const xt_u64 prev = w->each_pba[idx - 1];
                    if (prev && sblock_of(bcp, prev) != blk) {
                        c->write.cross_blk_id = idx;
                        w->spba_b2n = write_unit_of(bcp, sw);
                        rvn_log(dev, RVN_SCHDL, PL_ACT, "%s first pba %llxh, second pba %llxh\n", __func__,
                                (unsigned long long)w->fpba_b2n, (unsigned long long)w->spba_b2n);
                        w->sclen_b2n = stored_bytes(clen);
                        mentry run = e;
                        // The second run starts at this part. A crossing at part 5 of 8 leaves 8 -
                        // 5 - 1 = 2 extra LBAs, which covers parts 5 to 7.
                        run.nr_extra_lba = (xt_u8)(c->length - idx - 1);
                        w->pba_second = run.data;
                    }
                }
            }
        }
        const xt_u32 n = app_cmd_cmpl_check_new(fmp, slot, qlm_cmd_dcewrite, 1);
        if (!n)
            goto done;
        // A part the card lost has no address: its entry stays 0, the series
        // reports its failure and nothing of it is accounted as placed.
        bool placed_all = !lost;
        if (w) {
            // Parts may complete in any order: the crossing and the unit sums
            // are settled once the whole series is in.
            const xt_u32 len = c->length;
            placed_all = true;
            for (xt_u32 i = 0; i < len; i++)
                placed_all = placed_all && w->each_pba[i] != 0;
            // Catches a crossing that arrival order hid. If part 5 came before part 4, entry 4 was
            // still zero when 5 was compared, and part 4 later matched part 3, so neither step saw
            // the change.
            if (!c->write.cross_blk_id) {
                for (xt_u32 i = 1; i < len; i++) {
                    const xt_u64 a = w->each_pba[i - 1], b = w->each_pba[i];
                    if (a && b && sblock_of(bcp, a) != sblock_of(bcp, b)) {
                        c->write.cross_blk_id = (xt_u16)i;
                        mentry m;
                        m.data = b;
                        w->spba_b2n = write_unit_of(bcp, m.pba);
                        w->sclen_b2n = stored_bytes(m.comp_len);
                        m.nr_extra_lba = (xt_u8)(len - i - 1);
                        w->pba_second = m.data;
                        break;
                    }
                }
            }
            c->write.blk_id[0] = (xt_u16)sblock_of(bcp, w->fpba_b2n);
            const xt_u32 end1 = c->write.cross_blk_id ? c->write.cross_blk_id : len;
            // Starts at 1 because part 0 is already in the sum, and stops at the first part
            // outside the unit or at the crossing. Lengths of 100 and 50 in one unit give 1600 +
            // 800 = 2400 bytes.
            for (xt_u32 i = 1; i < end1; i++) {
                mentry m;
                m.data = w->each_pba[i];
                if (!in_unit(bcp, w->fpba_b2n, m.pba))
                    break;
                w->fclen_b2n += stored_bytes(m.comp_len);
            }
            if (c->write.cross_blk_id) {
                const xt_u32 x = c->write.cross_blk_id;
                c->write.blk_id[1] = (xt_u16)sblock_of(bcp, w->spba_b2n);
                mentry run;
                run.data = w->pba;
                // Shortens the first run, which was stored as if it covered the whole command: a
                // crossing at part 5 leaves 4 extra LBAs.
                run.nr_extra_lba = (xt_u8)(x - 1);
                w->pba = run.data;
                // The crossing part's own bytes are already in sclen_b2n, so the sum goes on with
                // the part after it.
                xt_u32 i = x + 1;
                for (; i < len; i++) {
                    mentry m;
                    m.data = w->each_pba[i];
                    if (!in_unit(bcp, w->spba_b2n, m.pba))
                        break;
                    w->sclen_b2n += stored_bytes(m.comp_len);
                }
                rvn_log(dev, RVN_SCHDL, PL_ACT, "callback cross blk cross id %d, total_num %d, i %d\n", x, len, i);
                w->flba_num = x;
                w->slba_num = len - x;
                c->write.len_split = (xt_u16)(len - x);
                rvn_log(dev, RVN_SCHDL, PL_ACT, "dce >4k callback cross blk pba1 %llxh, pba2  %llxh, len1 %xh, len2 %xh\n ",
                        (unsigned long long)w->fpba_b2n, (unsigned long long)w->spba_b2n, w->fclen_b2n, w->sclen_b2n);
            } else {
                w->flba_num = len;
            }
            // Set only after the runs, unit addresses and sums are final, and before the callback
            // that may use them.
            qlm_atomic_set(&w->dce_ack, 1);
        }
        qlm_atomic64_inc(&q->cmd_dce_cmpl);
        if (c->cb) {
            const qlmError r = c->cb(series_status(c, qlm_cmd_dcewrite), ctx, 0);
            if (r != NO_ERROR && !removed)
                return r;
        }
        // A series with a part that was never placed is left out of the per-command totals,
        // because its parts cannot be assigned to superblocks reliably.
        if (placed_all) {
            const qlmError r = app_dce_cmpl_update(fmp, slot);
            if (r != NO_ERROR && !removed)
                return r;
        }
        if (n > 1)
            release_app_cmd_id_new(fmp, cmpl->sq_id, cmpl->command_id);
    }

done:
    // The slot may have been released by now, so only cmpl is read here. Lost parts wrote nothing
    // and add no bytes.
    if (!lost)
        count_part_bytes(ccp, cmpl);
    return result;
}
