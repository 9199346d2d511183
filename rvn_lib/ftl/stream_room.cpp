// The room a data stream has left. A stream fills its open superblock up to
// the map log, compressed-length log and footer it keeps at the block's end;
// at the switch it hands the block to the map-log stream and opens the next
// one, but only while fewer than `max_otd_mplog_blk` of its blocks wait for
// their last map-log write (the block FTL's metadata flusher writes them) and
// while the drive has a superblock to give it above the floor the system
// keeps (the map manager asserts below three free superblocks). Data taken
// into the card's buffer past that point would wait there for good.
//
// A switch is not one step: the buffer-to-NAND thread hands the full block
// on, takes the next one (its row stops counting as free) and only then
// makes it the stream's open block. Between the last two the stream's room
// is its next block: the judgement looks at the slots and the free count
// under the list lock the take holds, so that the block counts once, as
// free or as open, and a write is never refused for the moment of a switch
// and taken after it.
#include "stream_room.h"

#include "act_blk.h"
#include "b2n_manager.h"
#include "block.h"
#include "flashmanager.h"
#include "rvn_controller.h"
#include "sblock_list.h"

namespace {

// Free superblocks the system keeps for itself (its own stream, the
// checkpoints, relocation).
constexpr xt_u32 FREE_FLOOR = 3;
// Units kept at the end of a block: its footer; the padding of the next
// parity group (up to three die pages of parity on a TLC card); and a share
// for its map log and compressed-length log, which grow with the data on its
// way as well (a 16-byte entry per command and 16 bytes per 64 booked bytes
// not yet completed, a byte per further chunk): 1/16 of the block holds them
// with room to spare. The block switches once what is left no longer holds
// them, a little before that on a block of many small writes.
constexpr xt_u64 FOOTER_UNITS = 1536;
constexpr xt_u64 GROUP_UNITS = 1024;
constexpr xt_u64 LOG_SHARE = 16;

xt_u64 block_reserve(const qlm_active_blk *a) { return FOOTER_UNITS + GROUP_UNITS + a->total_sblk_sz / LOG_SHARE; }

// Superblocks the stream may take without the drive going below the floor:
// its own open queue first (blocks reopened after a stop), then the free ones.
// With the list lock held.
xt_u32 blocks_to_open(block_ctrl *bcp, xt_u8 stream, xt_u32 *free_out)
{
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 n = count_free_sblocks(bcp);
    *free_out = n;
    const xt_u16 open_q = (xt_u16)(OPEN_HOT_BLK_FIFO + stream);
    const xt_u32 reopen = bm->blk_fifo.blk_que[open_q].cnt;
    return reopen + (n > FREE_FLOOR ? n - FREE_FLOOR : 0);
}

xt_u64 units_of(const qlm_active_blk *a)
{
    const xt_u64 used = slot_count(&a->booked_sz) + block_reserve(a);
    return a->total_sblk_sz > used ? a->total_sblk_sz - used : 0;
}

// The block the stream is switching to: opened for it after the block `left`
// it has just handed to its map-log stream (a later sequence id), and not yet
// its active slot. Null when the stream has not taken it yet.
const qlm_active_blk *next_of_switch(const qlm_blk_fifo *f, const qlm_active_blk *left, xt_u8 stream)
{
    const qlm_active_blk *next = nullptr;
    for (const qlm_active_blk &x : f->blk_list) {
        if (&x == left || __atomic_load_n(&x.stream, __ATOMIC_ACQUIRE) != stream ||
            __atomic_load_n(&x.status, __ATOMIC_ACQUIRE) != BS_ACTIVE_BLOCK || x.seq_id <= left->seq_id)
            continue;
        if (!next || x.seq_id > next->seq_id)
            next = &x;
    }
    return next;
}

// The units the stream's open block still takes (0: none open, or one
// handed to its map-log stream and no next one taken yet), with the list
// lock held: the hand-out clears and fills a slot again under it for the
// next block.
xt_u64 open_block_units(block_ctrl *bcp, b2n_manager_s *b2n, xt_u8 stream)
{
    const b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    // A block already handed to its map-log stream takes no more data.
    const qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a || b2n_status(c) == B2N_WAIT_ML)
        return 0;
    if (__atomic_load_n(&a->stream, __ATOMIC_ACQUIRE) == stream)
        return units_of(a);
    const qlm_active_blk *next = next_of_switch(&bcp->block_manager.blk_fifo, a, stream);
    return next ? units_of(next) : 0;
}

}  // namespace

xt_u64 rvn_stream_units_left(xt_u8 dev_id, xt_u8 stream)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl || stream > 2) return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    unsigned long f = 0;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &f);
    const xt_u64 left = open_block_units(bcp, ccp->b2n_mgr, stream);
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, f);
    return left;
}

xt_u8 rvn_stream_room(xt_u8 dev_id, xt_u8 stream, xt_u64 units, rvn_room *out)
{
    rvn_room r{};
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl || stream > 2) {
        if (out) *out = r;
        return 1;   // nothing to judge by: the write path answers itself
    }
    b2n_manager_s *b2n = ccp->b2n_mgr;
    const b2n_cmd_ctx *c = &b2n->act_b2n_list[stream];
    r.pending_ml = (xt_u32)qlm_atomic_read(&c->supd_mpl_cnt);
    r.max_pending_ml = b2n->max_otd_mplog_blk[stream];
    block_ctrl *bcp = ccp->blk_ctrl;
    unsigned long f = 0;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &f);
    r.cur_units = open_block_units(bcp, b2n, stream);
    const xt_u32 can_open = blocks_to_open(bcp, stream, &r.free_sblocks);
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, f);
    if (units <= r.cur_units) {
        if (out) *out = r;
        return 1;
    }
    // The block switch pushes the open block to the map-log stream first;
    // the stream waits when that makes max_otd_mplog_blk of them. A stream
    // without a superblock to open stays without room; one that waits for
    // map logs has room again once they are written.
    if (!can_open)
        r.why = RVN_ROOM_FREE_FLOOR;
    else if (r.pending_ml + 1 >= r.max_pending_ml)
        r.why = RVN_ROOM_MAP_LOG;
    if (out) *out = r;
    return r.why == RVN_ROOM_OK;
}

xt_u8 rvn_ml_blk_state(xt_u8 dev_id, xt_u32 sblock, rvn_ml_state *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!out || !ccp || !ccp->blk_ctrl || !sblock || sblock >= 0xFFFF) return 0;
    block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    // A slot is filled and emptied under the list lock (the hand-out clears
    // it whole): it is looked at under it.
    unsigned long fl = 0;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
    for (const qlm_active_blk &a : f->blk_list) {
        if (a.blk_id != sblock) continue;
        // A closed slot, or one of the free queue, keeps the name of its
        // last superblock without holding it.
        const xt_u8 status = __atomic_load_n(&a.status, __ATOMIC_ACQUIRE);
        if (status == BS_FREE_BLOCK || status == BS_FREE_BLOCK_ERASED) continue;
        const xt_u8 s = __atomic_load_n(&a.stream, __ATOMIC_ACQUIRE);
        if (s > 5) break;
        rvn_ml_state r{};
        r.in_map_log = s >= 3;
        r.ml_closed = r.in_map_log && ml_blk_closed(ccp->b2n_mgr, s, &a);
        r.data_stream = (xt_u8)(s >= 3 ? s - 3 : s);
        r.prog_err = qlm_atomic_read(const_cast<qlm_atomic_t *>(&a.prog_error)) ? 1 : 0;
        r.programs_outstanding = (xt_u32)qlm_atomic_read(const_cast<qlm_atomic_t *>(&a.bf2nand_outstanding));
        // The placed count first: a command's completion counts it after
        // every part completion of the command has counted its part, so the
        // part count read after it is never behind it.
        r.lbas_placed = __atomic_load_n(&a.num_wr_app_cmpl, __ATOMIC_SEQ_CST);
        const xt_u64 parts = __atomic_load_n(&a.num_wr_cmpl, __ATOMIC_SEQ_CST);
        r.parts_unaccounted = parts > r.lbas_placed ? parts - r.lbas_placed : 0;
        r.bytes_booked = slot_count(&a.booked_sz) * B2N_UNIT_BYTES;
        r.bytes_told = slot_count(&a.cp_cpl_sz) + slot_count(&a.size_spare_padding);
        r.ml_app_pba = __atomic_load_n(&a.ml_app_PBA, __ATOMIC_ACQUIRE);
        r.seq_id = a.seq_id;
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
        *out = r;
        return 1;
    }
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
    return 0;
}

void rvn_data_writes_mark(xt_u8 dev_id, rvn_wr_mark *out)
{
    if (!out) return;
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    for (xt_u8 s = 0; s < 3; s++) out->gen[s] = ccp && ccp->flash_mgr ? fm_data_writes_mark(ccp->flash_mgr, s) : 0;
}

xt_u8 rvn_data_writes_ended(xt_u8 dev_id, xt_u8 data_stream, const rvn_wr_mark *mark)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->flash_mgr || !ccp->b2n_mgr || !ccp->blk_ctrl || !mark || data_stream > 2) return 1;
    // A power-fail data movement hands every stream's blocks to one map-log
    // stream.
    const bool moving = __atomic_load_n(&ccp->blk_ctrl->block_manager.pf_data_movement, __ATOMIC_ACQUIRE) != 0;
    xt_u8 r = 1;
    for (xt_u8 s = 0; s < 3; s++) {
        if (s != data_stream && !moving) continue;
        if (fm_data_writes_ended(ccp->flash_mgr, s, mark->gen[s])) continue;
        // A stream that waits for its blocks' map logs: its writes that wait
        // with it would wait for the block's map log when it goes on only
        // once one is written (2), and one that placed parts in the block
        // before the stream stopped, not yet told of, cannot be told from
        // them; one that goes on at its next pass (3) can be waited for.
        const b2n_cmd_ctx *c = &ccp->b2n_mgr->act_b2n_list[s];
        if (b2n_status(c) != B2N_WAIT_ML) return 0;
        if (qlm_atomic_read(const_cast<qlm_atomic_t *>(&c->supd_mpl_cnt)) >= ccp->b2n_mgr->max_otd_mplog_blk[s])
            r = 2;
        else if (r != 2)
            r = 3;
    }
    return r;
}

xt_u32 rvn_ml_next_blk(xt_u8 dev_id, xt_u8 data_stream)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->b2n_mgr || !ccp->blk_ctrl || data_stream > 2) return 0;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    const xt_u8 ml = (xt_u8)(data_stream + 3);
    const qlm_blk_fifo *f = &bcp->block_manager.blk_fifo;
    xt_u32 next = 0;
    unsigned long fl = 0;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
    // The block the map-log stream has open, while it still takes metadata.
    const xt_u16 cur = __atomic_load_n(&b2n->act_b2n_list[ml].ml_blkid, __ATOMIC_ACQUIRE);
    for (const qlm_active_blk &a : f->blk_list) {
        if (!cur || a.blk_id != cur) continue;
        const xt_u8 status = __atomic_load_n(&a.status, __ATOMIC_ACQUIRE);
        if (status == BS_FREE_BLOCK || status == BS_FREE_BLOCK_ERASED) continue;
        if (__atomic_load_n(&a.stream, __ATOMIC_ACQUIRE) == ml && !ml_blk_closed(b2n, ml, &a)) next = cur;
        break;
    }
    // Else the oldest block waiting for it (the buffer-to-NAND thread pushes
    // and pulls the queue; a stale look is answered again on the next one).
    if (!next) {
        const FIFO *q = &b2n->active_blk_Fifo[ml];
        if (__atomic_load_n(&q->m_cnt, __ATOMIC_ACQUIRE)) {
            const xt_u32 idx = (xt_u32)q->m_array[__atomic_load_n(&q->m_from, __ATOMIC_ACQUIRE)];
            if (idx < RVN_ACT_BLK_SLOTS) next = f->blk_list[idx].blk_id;
        }
    }
    linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
    return next == 0xFFFF ? 0 : next;
}
