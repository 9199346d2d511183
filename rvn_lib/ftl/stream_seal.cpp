// Orderly stop of the write streams: each stream's open parity group is
// padded and programmed, and the open superblocks go back into their
// streams' open queues with their append points, so that the final
// checkpoint finds them again at the next start.
#include "act_blk.h"
#include "b2n_manager.h"
#include "block.h"
#include "block_diag.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "writer.h"

namespace {

// Pads the open blocks of streams 0 to 6 and queues those of streams 0 to 2 and 6 for reopening.
// The order is flush_stream_padding_check, which parks the streams and notes their open blocks,
// flush_stream_padding, flush_stream_check_status until nothing is busy, then flush_stream_seal.
// They pass their state on through the flash manager's flush_stream: block number, start flag,
// refusal flag and command count per stream. The two single-stream methods pad and poll one stream
// with the same state.
constexpr xt_u8 LAST_PADDED_STREAM = 6;
constexpr xt_u16 NO_BLK = 0xFFFF;
// Open queue of the active-block list of streams 0-2 and 6.
xt_u16 open_queue(xt_u8 s) { return s == RVN_SYS_STREAM ? 6 : (xt_u16)(s + 3); }

bool map_log_stream(xt_u8 s) { return s >= 3 && s <= 5; }

rvn_controller *ccp_of(write_mgr *wmp) { return wmp->ccp; }
FLASH_FLUSH_STREAM *fs_of(write_mgr *wmp) { return &wmp->ccp->flash_mgr->flush_stream; }
bool down(write_mgr *wmp) { return blk_drive_down(wmp->ccp->blk_ctrl); }
xt_u8 dev(write_mgr *wmp) { return wmp->ccp->rvn_devID; }

void crash(write_mgr *wmp, xt_u32 loc)
{
    if (ccp_of(wmp)->crash_loc) trigger_rvn_crash(ccp_of(wmp), loc);
}

// Starts (or restarts) the padding of stream s. A padding that the queues
// refused is tried again by the completion check: until it has been taken
// the stream is not done, so the stop never seals an unprogrammed group.
void start_padding(write_mgr *wmp, xt_u8 s, xt_u8 abort_b2n)
{
    FLASH_FLUSH_STREAM *fs = fs_of(wmp);
    const xt_u8 r = padding_append(ccp_of(wmp)->b2n_mgr, s, abort_b2n);
    // The refusal is kept only in this flag, which makes the next completion check call this
    // method again.
    fs->padding_refused[s] = r ? 1 : 0;
    if (r)
        rvn_log(dev(wmp), RVN_SCHDL, PL_ACT, "%s Padding of stream %d refused (%d), tried again\n", __func__, s, r);
}

// Map-log padding writes still to submit (taken in chunks).
bool ml_padding_left(write_mgr *wmp, xt_u8 s)
{
    return map_log_stream(s) && ccp_of(wmp)->b2n_mgr->act_b2n_list[s].padding_wr_cnt != 0;
}

}  // namespace

// Returns 1, cast to qlmError, when at least one stream has an open block to pad, NO_ERROR when
// none has, and ERROR_ASSERT when an open block has no slot; 1 is therefore an answer, not a
// failure.
qlmError flush_stream_padding_check(write_mgr *wmp)
{
    rvn_controller *ccp = ccp_of(wmp);
    b2n_manager_s *b2n = ccp->b2n_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    FLASH_FLUSH_STREAM *fs = fs_of(wmp);
    // The streams are parked before their open blocks are read: a pass of
    // the buffer-to-NAND thread could otherwise still open a block that no
    // padding would then close.
    suspend_b2n(b2n);
    print_act_blk(b2n);
    qlmError any = NO_ERROR;
    for (xt_u8 s = 0; s <= LAST_PADDED_STREAM; s++) {
        const xt_u16 blk = get_lst_open_blk_id(b2n, s, 0);
        // A pending mark left by an earlier flush would keep streams 0 to 2 busy in
        // flush_stream_check_status.
        fm_set_flush_pending(fs, s, 0);
        fs->padding_refused[s] = 0;
        crash(wmp, CRASH_GSD_PADDING_CHECK0 + s);
        if (blk == NO_BLK) continue;
        qlm_active_blk *a = get_act_blk(b2n, s, blk, 0);
        if (!a) {
            if (down(wmp)) return ERROR_ASSERT;
            rvn_log(dev(wmp), RVN_SYS, PL_ERR, "act_blk %p stream %d blkid %d\n", (void *)a, s, blk);
            FTL_ASSERT(ccp);
            return ERROR_ASSERT;
        }
        if (!is_mlog_stream(b2n, s)) a->lst_val_PBA = get_offset_pba(bcp, blk, -1, 0);
        fs->flush_blk_id[s] = blk;
        rvn_log(dev(wmp), RVN_SCHDL, PL_LOG,
                "stream type: %d blk_id %d need padding padding + cp_cpl_sz 0x%llxh, ucp_cpl_sz 0x%llxh\n", s, blk,
                (unsigned long long)(a->cp_cpl_sz + a->size_spare_padding), (unsigned long long)a->ucp_cpl_sz);
        any = (qlmError)1;
    }
    return any;
}

void flush_stream_padding(write_mgr *wmp)
{
    FLASH_FLUSH_STREAM *fs = fs_of(wmp);
    for (xt_u8 s = 0; s <= LAST_PADDED_STREAM; s++) {
        // Zeroed ahead of the submission, because the completion check reads this count to tell
        // whether padding is still outstanding.
        qlm_atomic_set(&fs->flush_cmd_cnt[s], 0);
        fs->padding_refused[s] = 0;
        if (fs->flush_blk_id[s] == NO_BLK) {
            fm_set_padding_start(fs, s, 0);
            continue;
        }
        fm_set_padding_start(fs, s, 1);
        start_padding(wmp, s, 1);
        rvn_log(dev(wmp), RVN_SCHDL, PL_ACT, "%s Padding, sblock %d, stream %d\n", __func__, fs->flush_blk_id[s], s);
        crash(wmp, CRASH_GSD_PADDING0 + s);
    }
}

// Has to be called until it returns NO_ERROR; 1 means still busy. It also drives the work on:
// refused paddings and the remaining map-log chunks are submitted again from here, so a caller
// that stops polling leaves them undone.
qlmError flush_stream_check_status(write_mgr *wmp)
{
    b2n_manager_s *b2n = ccp_of(wmp)->b2n_mgr;
    FLASH_FLUSH_STREAM *fs = fs_of(wmp);
    qlmError busy = NO_ERROR;
    for (xt_u8 s = 0; s <= LAST_PADDED_STREAM; s++) {
        if (!fm_padding_started(fs, s)) continue;
        if (fs->padding_refused[s] || ml_padding_left(wmp, s)) {
            start_padding(wmp, s, 1);
            busy = (qlmError)1;
            continue;
        }
        if (s <= 2) {
            // A count left over while cmp_b2nq_empty is true is not waited for here, whereas
            // flush_single_stream_check_status goes by the count alone. The start flag of streams
            // 0 to 2 stays set, as the seal needs it.
            if ((qlm_atomic_read(&fs->flush_cmd_cnt[s]) && !cmp_b2nq_empty(b2n, s)) || fm_flush_pending(fs, s))
                busy = (qlmError)1;
            continue;
        }
        if (qlm_atomic_read(&fs->flush_cmd_cnt[s]) > 0) {
            busy = (qlmError)1;
            continue;
        }
        rvn_log(dev(wmp), RVN_SCHDL, PL_ACT, "Stream: %d, blk_id %d, flush are all completed\n", s, fs->flush_blk_id[s]);
        // A finished map-log stream drops out of later passes and of the seal; the system stream
        // keeps its flag so that flush_stream_seal still puts its block back into the open queue.
        if (s != RVN_SYS_STREAM) fm_set_padding_start(fs, s, 0);
    }
    return busy;
}

// Called before flush_stream_check_status has returned NO_ERROR, it would queue blocks whose
// padding is still under way. A missing slot ends it with ERROR_ASSERT and leaves the later
// streams unsealed.
qlmError flush_stream_seal(write_mgr *wmp, xt_u8)
{
    rvn_controller *ccp = ccp_of(wmp);
    b2n_manager_s *b2n = ccp->b2n_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    qlm_blk_fifo *bf = &bcp->block_manager.blk_fifo;
    FLASH_FLUSH_STREAM *fs = fs_of(wmp);
    close_sealed_sblock(bcp);
    for (xt_u8 s = 0; s <= LAST_PADDED_STREAM; s++) {
        if (!fm_padding_started(fs, s)) continue;
        if (map_log_stream(s)) {
            qlm_active_blk *a = get_act_blk(b2n, s, 0, 1);
            if (!a) continue;
            rvn_log(dev(wmp), RVN_WRITE, PL_ACT, "Stream %d, blk_id %d status%d\n", s, a->blk_id, a->status);
            if (a->status != 0 && !down(wmp)) {
                rvn_log(dev(wmp), RVN_SYS, PL_ERR, "status %d\n", a->status);
                FTL_ASSERT(ccp);
            }
            crash(wmp, CRASH_GSD_STREAM_SEAL0 + s);
            continue;
        }
        const b2n_cmd_ctx *c = &b2n->act_b2n_list[s];
        if (c->active_wid == B2N_NO_WID) continue;
        const xt_u16 fifo = open_queue(s);
        const xt_u16 cur = c->block_idx[c->active_wid & 7];
        // With a last argument of 1 the result is used as a slot index into blk_list;
        // flush_stream_padding_check passes 0 and uses it as a block number.
        const xt_u16 pre = get_lst_open_blk_id(b2n, s, 1);
        // The stream may have moved to a fresh slot while its last open block sits in an earlier
        // one. With cur 5 and pre 3, slot 3 goes back to the open queue and slot 5 is dropped;
        // with both 5, or no usable pre, the other branch queues slot 5. The bounds are tested
        // before either value indexes blk_list.
        if (pre != NO_BLK && pre != cur && pre < RVN_ACT_BLK_SLOTS && cur < RVN_ACT_BLK_SLOTS) {
            rvn_log(dev(wmp), RVN_WRITE, PL_ACT, "Stream %d, cur_blk_idx %d, pre_blk_idx %d\n", s, cur, pre);
            qlm_active_blk *p = &bf->blk_list[pre];
            if (p->status == 0) {
                if (!down(wmp)) FTL_ASSERT(ccp);
            } else {
                const xt_u64 app = get_append_point(bcp, p->blk_id, 0);
                // Slot and block table get the same append point before the slot is queued, so
                // that whoever takes it from the queue finds it set; the table keeps the low 32
                // bits.
                p->append_PBA = app;
                bcp->block_manager.blockTable[p->blk_id].append_PBA = (xt_u32)app;
                rvn_log(dev(wmp), RVN_WRITE, PL_ACT, "%s stream %d add pre block %d, idx %d, to open fifo %d app_PBA %xh\n",
                        __func__, s, p->blk_id, pre, fifo, (xt_u32)app);
                blk_que_append_locked(bcp, fifo, pre);
                qlm_active_blk *k = &bf->blk_list[cur];
                xt_u32 hd = 0;
                const xt_u32 len = get_block_commit_len(bcp, k->blk_id, &hd, 0);
                // The dropped block must hold nothing: a nonzero len or hd means written data that
                // deallocating would lose. On a drive already down this does not assert.
                if ((len || hd) && !down(wmp)) {
                    rvn_log(dev(wmp), RVN_SYS, PL_ERR, "%s: try to deallocate blk %d,offset %d, hd_off %d, stream %d\n",
                            __func__, k->blk_id, len, hd, s);
                    FTL_ASSERT(ccp);
                }
                k->status = BS_DEALLOCATED_BLOCK;
                qlm_atomic_set(&k->bf2nand_outstanding, 0);
                rvn_log(dev(wmp), RVN_WRITE, PL_ACT, "%s stream %d cur block %d idx %d  is deallocated\n", __func__, s,
                        k->blk_id, cur);
            }
        } else {
            qlm_active_blk *a = get_act_blk(b2n, s, 0, 1);
            if (!a) {
                if (down(wmp)) return ERROR_ASSERT;
                rvn_log(dev(wmp), RVN_SYS, PL_ERR, "act_blk %p stream %d\n", (void *)a, s);
                FTL_ASSERT(ccp);
                return ERROR_ASSERT;
            }
            const xt_u64 app = get_append_point(bcp, a->blk_id, 0);
            a->append_PBA = app;
            bcp->block_manager.blockTable[a->blk_id].append_PBA = (xt_u32)app;
            blk_que_append_locked(bcp, fifo, cur);
            rvn_log(dev(wmp), RVN_WRITE, PL_ACT, "%s stream %d add cur block %d, idx %d, to open fifo %d app_PBA %xh\n",
                    __func__, s, a->blk_id, cur, fifo, (xt_u32)app);
        }
        crash(wmp, CRASH_GSD_STREAM_SEAL0 + s);
    }
    rvn_log(dev(wmp), RVN_WRITE, PL_ACT, "%s is done\n", __func__);
    return NO_ERROR;
}

// Pads one stream on its own: it looks up the open block itself, does not park the buffer-to-NAND
// streams first, and passes abort_b2n as 0 where flush_stream_padding passes 1.
void flush_single_stream_padding(write_mgr *wmp, xt_u8 stream)
{
    if (stream > LAST_PADDED_STREAM) return;
    FLASH_FLUSH_STREAM *fs = fs_of(wmp);
    qlm_atomic_set(&fs->flush_cmd_cnt[stream], 0);
    fs->padding_refused[stream] = 0;
    fs->flush_blk_id[stream] = get_lst_open_blk_id(ccp_of(wmp)->b2n_mgr, stream, 0);
    rvn_log(dev(wmp), RVN_SCHDL, PL_ACT, "pre check %s Padding, sblock %d, stream %d\n", __func__,
            fs->flush_blk_id[stream], stream);
    if (fs->flush_blk_id[stream] == NO_BLK) {
        fm_set_padding_start(fs, stream, 0);
        return;
    }
    fm_set_padding_start(fs, stream, 1);
    start_padding(wmp, stream, 0);
    rvn_log(dev(wmp), RVN_SCHDL, PL_ACT, "%s Padding, sblock %d, stream %d\n", __func__, fs->flush_blk_id[stream],
            stream);
    crash(wmp, CRASH_GSD_PADDING0 + stream);
}

qlmError flush_single_stream_check_status(write_mgr *wmp, xt_u8 stream)
{
    if (stream > LAST_PADDED_STREAM) return NO_ERROR;
    FLASH_FLUSH_STREAM *fs = fs_of(wmp);
    // Covers a stream that had no open block and, for streams 3 to 6, one whose completion was
    // already reported.
    if (!fm_padding_started(fs, stream)) return NO_ERROR;
    if (fs->padding_refused[stream] || ml_padding_left(wmp, stream)) {
        start_padding(wmp, stream, 0);
        return (qlmError)1;
    }
    if (stream <= 2) {
        if (fm_flush_pending(fs, stream)) return (qlmError)1;
        return qlm_atomic_read(&fs->flush_cmd_cnt[stream]) ? (qlmError)1 : NO_ERROR;
    }
    if (qlm_atomic_read(&fs->flush_cmd_cnt[stream]) > 0) return (qlmError)1;
    rvn_log(dev(wmp), RVN_SCHDL, PL_ACT, "Stream: %d, blk_id %d, flush are all completed\n", stream,
            fs->flush_blk_id[stream]);
    // The system stream's flag is cleared here too, unlike in flush_stream_check_status, so a
    // later flush_stream_seal passes over it unless its padding is started again.
    fm_set_padding_start(fs, stream, 0);
    return NO_ERROR;
}
