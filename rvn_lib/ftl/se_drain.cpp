// Secure-erase drain and reset operations. The drain computation, the wait
// and the resets run on the block FTL's management thread while the
// buffer-to-NAND streams are stopped and internal writes suspended;
// secure_erase_padding runs on the scheduler thread at the same time. The
// per-stream flags of the flush state are single bytes written by one side
// and polled by the other.
#include "se_drain.h"

#include "act_blk.h"
#include "b2n_manager.h"
#include "block.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "scheduler_hooks.h"
#include "scheduler_standins.h"
#include "support_dump.h"
#include "writer.h"

namespace {

constexpr xt_u8 SE_STREAMS = 7;        // streams 0-6 are drained
// One bit per drained stream: (1 << 7) - 1 is 0x7F, bits 0 to 6. The park and release calls take
// this mask, and its complement keeps the marks of the other streams in padding_flag.
constexpr xt_u32 SE_STREAM_MASK = (1u << SE_STREAMS) - 1;
// Also the distance between a data stream and its map-log partner: data stream 1 pairs with stream
// 4. slot_drained adds it, while same_sblock_padding and se_padding_append subtract it.
constexpr xt_u8 DATA_STREAMS = 3;      // 0-2: drained by a stream flush
// The walks over the block table start here, so they leave superblocks 0 and 1 alone.
constexpr xt_u32 FIRST_USER_SBLOCK = 2;
constexpr xt_u32 ALL_BAD_DIES_LIMIT = 16;
constexpr xt_u32 DATA_LOSS_STAMPS = 10;
constexpr xt_u8 BT_LD_ERASE_BACKUP = 73;

// Any one of the three flags counts as down. Callers then return an error without raising the
// assert.
bool down(const rvn_controller *ccp)
{
    return qlm_atomic_read(&ccp->flag_dev_freeze) || qlm_atomic_read(&ccp->surprising_remove) ||
           qlm_atomic_read(&ccp->probe_sr);
}

// The device layer's assert, unless the drive is already down.
qlmError se_assert(rvn_controller *ccp)
{
    // The result is ERROR_ASSERT whether or not the assert is raised, so callers stop in the same
    // way on a drive that is down.
    if (!down(ccp)) FTL_ASSERT(ccp);
    return ERROR_ASSERT;
}

// Returns the controller only when the block control, both managers and the block table exist, so
// callers may follow these pointers without further checks. On null each caller backs out before
// touching any state.
rvn_controller *ready_ctrl(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp && ccp->blk_ctrl && ccp->b2n_mgr && ccp->flash_mgr && ccp->blk_ctrl->block_manager.blockTable ? ccp
                                                                                                              : nullptr;
}

// Does not check flash_mgr: the caller must have done so, through ready_ctrl or, in
// secure_erase_padding, by its own test.
FLASH_FLUSH_STREAM &flush_of(rvn_controller *ccp) { return ccp->flash_mgr->flush_stream; }

// The lookup also writes a number through its last argument, which is not needed here. The queue
// may come back null; queue_idle and pending_b2n_cnt both treat that as nothing outstanding.
qlm_app_queue *b2n_queue(b2n_manager_s *b2n, xt_u8 stream)
{
    xt_u32 n = 0;
    return fm_app_queue(b2n->ccp, get_wr_qid(b2n, stream, 1, &n));
}

// A queue is idle when its free list holds the full number of entries: with a size of 64, a free
// count of 63 means one command is still in use. Both are compared under the queue lock, so that a
// command being taken or returned cannot be half seen.
bool queue_idle(qlm_app_queue *q)
{
    if (!q) return true;
    unsigned long flags;
    linux_spin_lock_irqsave(&q->q_lock, &flags);
    const bool idle = fm_free_list(q)->cnt == q->appq_ll.l_size;
    linux_spin_unlock_irqrestore(&q->q_lock, flags);
    return idle;
}

// Cuts the block field out of a physical address. With an offset of 20 and a mask of 0xFFF,
// address 0x1234567 gives 0x12, superblock 18.
xt_u32 sblock_of(const block_ctrl *bcp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    return (xt_u32)((pba >> cf->sw_off_blk) & cf->sw_mask_blk);
}

// The good units of a die with bad-plane mask `mask`: the first one and
// their number. The multi-pass types keep them in their plane maps.
struct die_units {
    // Offset of the first good unit inside the die; it is OR-ed into a die-aligned address, so it
    // must stay below the die step.
    xt_u32 first;
    // Zero when no plane is usable; die_all_bad relies on that, and first then means nothing.
    xt_u32 count;
};
die_units good_units(const block_ctrl *bcp, xt_u8 mask)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // Only the low four bits, one per plane, take part; they also index the plane map.
    const xt_u8 m = mask & 0xF;
    if (nand_multi_pass(cf)) return {bcp->pl_off_pba_map[m][0], bcp->pl_off_pba_map[m][16]};
    const xt_u32 units = (xt_u32)cf->num_sw_pl * bcp->ccp->sw_cfg.number_of_4k_per_plane;
    die_units d{0, 0};
    // Walks the units of one die and skips those on a bad plane. With 8 units, a plane offset of
    // 2, a plane mask of 1 and m = 1, units 0 to 3 fall on bad plane 0, so first becomes 4 and
    // count 4.
    for (xt_u32 i = 0; i < units; i++) {
        const xt_u32 plane = (xt_u32)((i >> cf->hw_off_pl) & cf->hw_mask_pl);
        if (m & (1u << plane)) continue;
        // The count is still zero only at the first good unit, so first is set once.
        if (d.count++ == 0) d.first = i;
    }
    return d;
}

bool die_all_bad(const block_ctrl *bcp, xt_u8 mask)
{
    // Either test is enough: the mask equals the geometry's all-bad pattern, or no good unit is
    // left under it.
    return (mask & 0xF) == (bcp->geo.blk_all_bad_flags & 0xF) || good_units(bcp, mask).count == 0;
}

// Padding of a map-log or system stream whose drain range lies in one
// superblock; false when every die around end_pba is bad.
bool same_sblock_padding(rvn_controller *ccp, qlm_active_blk *a, xt_u8 s, xt_u64 &st_pba, xt_u64 end_pba,
                         xt_u32 &padding_len)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_8 order = rvn_compare_pba(dev, st_pba, end_pba);
    rvn_log(dev, RVN_SCHDL, PL_ACT, "%s: st_pba %llxh, end_pba %llxh, no_padding %d\n ", __func__,
            (unsigned long long)st_pba, (unsigned long long)end_pba, order);
    // A result of 1 means there is nothing to pad. This is a success with length zero, not a
    // failure, so the stream is still armed by the caller.
    if (order == 1) {
        padding_len = 0;
        return true;
    }
    const xt_u64 die_step = 1ULL << cf->sw_off_ch;
    // Steps back from end_pba by the units of one die, to reach the last die that the drain range
    // covers.
    xt_u64 temp = end_pba - (xt_u64)cf->num_sw_pl * ccp->sw_cfg.number_of_4k_per_plane;
    xt_u8 mask = get_vbd_pl_mask(bcp, temp);
    for (xt_u32 n = 1; die_all_bad(bcp, mask); n++) {
        // n counts the dies looked at, starting with the one before end_pba. The search gives up
        // when the 16th is bad too, after 15 steps back, and the caller then raises the assert.
        if (n >= ALL_BAD_DIES_LIMIT) {
            rvn_log(dev, RVN_SCHDL, PL_ERR, "%s: %d of the dies are all bad plane \n ", __func__, 31);
            return false;
        }
        temp -= die_step;
        mask = get_vbd_pl_mask(bcp, temp);
    }
    const die_units du = good_units(bcp, mask);
    // Clears the bits below the channel field and puts in the first good unit. With a die step of
    // 16 and first = 4, 0x12B becomes 0x124.
    temp = (temp & ~(die_step - 1)) | du.first;
    // For a map-log stream the padding may not start in front of the map-log region. A start that
    // does not compare as beyond ml_app_PBA is moved up to it, and the caller sees the new start
    // because st_pba is a reference.
    if (s >= DATA_STREAMS && s < RVN_SYS_STREAM && rvn_compare_pba(dev, st_pba, a->ml_app_PBA) != 1) {
        rvn_log(dev, RVN_WRITE, PL_ACT,
                "%s: corner case for stream %d blk %d B2Ns across user-maplog region, st_pba %llxh, maplog_pba %llxh \n",
                __func__, s, a->blk_id, (unsigned long long)st_pba, (unsigned long long)a->ml_app_PBA);
        st_pba = a->ml_app_PBA;
        // Set only if the partner data stream's flush also ends in this superblock.
        // se_padding_append reads the mark and flushes that data stream along with the padding.
        if (sblock_of(bcp, flush_of(ccp).b2n_fpba[s - DATA_STREAMS]) == a->blk_id) a->is_across_user_region = 1;
    }
    const xt_u32 offset = pf_pba_offset(bcp, st_pba, temp, s);
    const xt_u32 good = du.count;
    if (s == RVN_SYS_STREAM) {
        // The distance to the last usable die plus that die's own good units: offset 40 with 8
        // good units gives 48.
        padding_len = offset + good;
        const xt_u16 prev = get_lst_open_blk_id(b2n, s, 0);
        // Starting at the very first valid address of the block means the previous block may still
        // have programs outstanding. The tests on prev come before the table lookup: 0xFFFF stands
        // for no previous block, and an index beyond num_blk must not reach the table.
        if (st_pba == get_first_valid_pba_sblock(bcp, a->blk_id) && prev != 0xFFFF && prev != a->blk_id &&
            prev < cf->num_blk) {
            const BLOCK_PARAM &pb = bcp->block_manager.blockTable[prev];
            // What the previous block still has to take. For a sealed system slot,
            // rvn_se_dealloc_blk has set total_ucp_sz to the completed count, so programs that
            // were issued but not finished are included. A rest of 24 raises a length of 48 to 72.
            const xt_u32 rest = (xt_u32)(pb.total_aval_len - pb.total_ucp_sz);
            rvn_log(dev, RVN_WRITE, PL_ACT,
                    "%s: corner case for stream %d outstanding B2Ns across two blocks. Previous blk %d, previous blk "
                    "total_aval_len %xh, previous blk padding len %xh, Current blk %d, current blk padding len %xh \n",
                    __func__, s, prev, (xt_u32)pb.total_aval_len, rest, a->blk_id, padding_len);
            padding_len += rest;
        }
    } else {
        const xt_u32 page = (xt_u32)((temp >> cf->sw_off_pg) & cf->sw_mask_pg);
        // A map-log stream is padded further, by del_lst_page + 1 times the good units of the die.
        // With offset 40, del_lst_page 2 and 8 good units the length is 40 + 3 * 8 = 64.
        padding_len = offset + (page_unit_of(bcp, page).del_lst_page + 1) * good;
    }
    rvn_log(dev, RVN_SCHDL, PL_ACT,
            "start se padding: LINE %d, same sblock, stream %d, block %d, st_pba %llxh, temp_pba %llxh, end_pba %llxh, "
            "padding_len %xh \n",
            559, s, a->blk_id, (unsigned long long)st_pba, (unsigned long long)temp, (unsigned long long)end_pba,
            padding_len);
    return true;
}

// Whether the drain of stream s takes its current slot.
bool slot_drained(b2n_manager_s *b2n, qlm_active_blk *a, xt_u8 s)
{
    // Only slots that rvn_se_dealloc_blk marked, and thus gave a saved append point, can be
    // drained.
    if (a->se_status != SE_SLOT_OPEN) return false;
    if (s >= DATA_STREAMS) return a->stream == s;
    // A data stream is judged by the FIFO of its map-log partner: the slot is taken if that FIFO
    // is empty, if the slot's block is its newest entry, or if the slot still belongs to the data
    // stream itself.
    const FIFO &ml = b2n->active_blk_Fifo[s + DATA_STREAMS];
    const bool empty = ml.m_cnt == 0;
    // The newest entry lies just before m_to. Adding m_size first keeps the index from going below
    // zero: m_to 0 in a FIFO of 8 gives entry 7.
    const xt_u32 newest = ml.m_cnt ? ml.m_array[(ml.m_to + ml.m_size - 1) % ml.m_size] : 0xFFFFFFFF;
    const bool is_newest = ml.m_cnt && newest == a->blk_id;
    if (empty || is_newest || a->stream == s) return true;
    rvn_log(b2n->ccp->rvn_devID, RVN_WRITE, PL_ACT,
            "%s stream %d, block %d skip padding: act_blk->se_status %xh, act_blk->stream %d, can_do_hot %d, fifo "
            "empty %d\n",
            __func__, s, a->blk_id, a->se_status, a->stream, is_newest ? 2 : (empty ? 1 : 0), empty ? 1 : 0);
    return false;
}

}  // namespace

void rvn_set_b2n_status(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return;
    // Parked, not merely marked: a pass in progress would otherwise write
    // its next state over the stop, or post a program behind the drain.
    b2n_park_streams(ccp->b2n_mgr, SE_STREAM_MASK, B2N_STOPPED);
}

// Works in three steps: it empties the open-block FIFOs so that no stream can pick up a fresh
// block, freezes the append point of each slot in use, and then moves the block table's entries to
// deallocated. rvn_security_erase_reset_bf2n depends on the slot marks left here, so it has to run
// afterwards.
void rvn_se_dealloc_blk(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER &bm = bcp->block_manager;
    qlm_blk_fifo *bf = &bm.blk_fifo;
    {
        unsigned long flags;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &flags);
        for (xt_u16 q = OPEN_BLK_FIFO_BASE; q <= OPEN_SYS_BLK_FIFO; q++)
            while (blk_que_pop(bf, q) != BLK_FIFO_NONE) {}
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags);
    }
    // The streams are parked; the scheduler's close of finished slots reads
    // their status under the FIFO lock, which their change takes.
    for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        qlm_active_blk &a = bf->blk_list[i];
        unsigned long flags;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &flags);
        // A snapshot taken under the lock. The lock is dropped before the append point is looked
        // up, so these values are compared again before the slot is changed.
        const xt_u8 st = a.status;
        const xt_u16 blk = a.blk_id;
        const xt_u8 stream = a.stream;
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags);
        rvn_log(dev_id, RVN_SCHDL, PL_ACT, "@@@@@@ i %d, block %d, status %d \n", i, blk, st);
        // Block 0 marks a slot without a block, and a number beyond the device must not index the
        // block table.
        if (blk == 0 || blk >= ccp->cf.num_blk) continue;
        const bool open = st == BS_ACTIVE_BLOCK || st == BS_OPEN_BLOCK;
        // Sealed slots matter only for the system stream, where programs can still be outstanding
        // after the seal.
        const bool sys_sealed = st == BS_SEALED_BLOCK && stream == RVN_SYS_STREAM;
        if (!open && !sys_sealed) continue;
        const xt_u64 ap = get_append_point(bcp, blk, 0);
        // The append point has already moved on to another superblock, so this sealed block has
        // nothing left to drain.
        if (sys_sealed && sblock_of(bcp, ap) != blk) continue;
        // The append point's lookup takes the FIFO lock itself: the slot is
        // changed only if it still holds what was seen.
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &flags);
        if (a.status != st || a.blk_id != blk) {
            linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags);
            continue;
        }
        const xt_u32 ucp_cpl = (xt_u32)slot_count(&a.ucp_cpl_sz);
        // Takes the total back to what has completed; same_sblock_padding subtracts it from the
        // available length to find the rest of a previous block.
        if (sys_sealed) bm.blockTable[blk].total_ucp_sz = ucp_cpl;
        a.se_status = SE_SLOT_OPEN;
        a.se_append_PBA = ap;
        // Stored last and with release, so that a reader that loads this status with acquire also
        // sees the drain mark and the saved append point.
        __atomic_store_n(&a.status, (xt_u8)BS_DEALLOCATED_BLOCK, __ATOMIC_RELEASE);
        const xt_u32 total = (xt_u32)a.total_sblk_sz;
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags);
        if (sys_sealed)
            rvn_log(dev_id, RVN_SCHDL, PL_ACT,
                    "%s: blk %d status is already sealed, but outstanding B2Ns haven't been consumed: total_sblk_sz "
                    "%xh, ucp_cpl_sz %xh, se_append_PBA %llxh\n",
                    __func__, blk, total, ucp_cpl, (unsigned long long)ap);
    }
    for (xt_u32 s = FIRST_USER_SBLOCK; s < ccp->cf.num_blk; s++) {
        BLOCK_PARAM &b = bm.blockTable[s];
        // The free system changes the statuses of the blocks it erases.
        const xt_u8 st = sblock_status(&b);
        // Sealed blocks go through deallocate_blk, while active, open and data-loss blocks only
        // change status. Blocks in other states stay as they are.
        if (st == BS_SEALED_BLOCK)
            deallocate_blk(bcp, s, 0);
        else if (st == BS_ACTIVE_BLOCK || st == BS_OPEN_BLOCK || st == BS_DATA_LOSS_BLOCK)
            sblock_set_status(&b, BS_DEALLOCATED_BLOCK);
    }
    print_act_blk(ccp->b2n_mgr);
}

// Decides for each stream whether it needs draining, works out the range and padding length, and
// hands the stream to secure_erase_padding by setting its status to SE_PAD_SUBMIT. Streams without
// an active write, with an idle queue or with a slot that is not to be drained are passed over. An
// error ends the loop, but streams armed before it stay armed.
qlmError rvn_security_erase_reset_bf2n(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return ERROR_ASSERT;
    block_ctrl *bcp = ccp->blk_ctrl;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    FLASH_FLUSH_STREAM &ff = flush_of(ccp);
    rvn_log(dev_id, RVN_SCHDL, PL_LOG, "security erase reset bf2n cmd for padding\n");
    for (xt_u8 s = 0; s < SE_STREAMS; s++) {
        b2n_cmd_ctx &c = b2n->act_b2n_list[s];
        if (__atomic_load_n(&c.active_wid, __ATOMIC_ACQUIRE) == B2N_NO_WID) continue;
        qlm_app_queue *q = b2n_queue(b2n, s);
        if (queue_idle(q)) {
            xt_u32 n = 0;
            rvn_log(dev_id, RVN_WRITE, PL_ACT, "%s stream %d, qid %d has no outstanding b2n, skip padding \n",
                    __func__, s, get_wr_qid(b2n, s, 1, &n));
            continue;
        }
        qlm_active_blk *a = get_act_blk(b2n, s, 0, 1);
        if (!a) {
            if (down(ccp)) return ERROR_ASSERT;
            rvn_log(dev_id, RVN_SYS, PL_ERR, "act_blk %p stream %d active_wid %d\n", (void *)a, s, c.active_wid);
            return se_assert(ccp);
        }
        if (!slot_drained(b2n, a, s)) continue;
        // A count left here would belong to an earlier drain; it has to be zero before a new
        // length is set.
        if (c.padding_wr_cnt) {
            rvn_log(dev_id, RVN_SYS, PL_ERR, "stream %d, block %d, padding_wr_cnt %d \n ", s, a->blk_id,
                    c.padding_wr_cnt);
            return se_assert(ccp);
        }
        xt_u64 st_pba = a->se_append_PBA;
        const xt_u64 end_pba = ff.b2n_fpba[s];
        // Stays zero for streams 0 to 2, which are drained by a flush and not by padding writes.
        xt_u32 padding_len = 0;
        if (s >= DATA_STREAMS) {
            const xt_u32 sb_st = sblock_of(bcp, st_pba), sb_end = sblock_of(bcp, end_pba);
            if (sb_st != sb_end) {
                rvn_log(dev_id, RVN_SCHDL, PL_ACT, "%s: st_pba %llxh, end_pba %llxh, no_padding %d\n ", __func__,
                        (unsigned long long)st_pba, (unsigned long long)end_pba, 0);
            }
            // The range runs from the slot's block into another one, so the length is the used
            // part of the end block plus the rest of the slot's block. With an end offset of 100,
            // a total of 1000 and a start offset of 940 it is 100 + 1000 - 940 = 160.
            if (sb_end != a->blk_id) {
                padding_len = pf_pba_offset(bcp, get_first_valid_pba_sblock(bcp, sb_end), end_pba, s) +
                              (xt_u32)a->total_sblk_sz -
                              pf_pba_offset(bcp, get_first_valid_pba_sblock(bcp, a->blk_id), st_pba, s);
                rvn_log(dev_id, RVN_SCHDL, PL_ACT,
                        "start se padding: LINE %ddifferent sblock, stream %d, block %d, st_pba %llxh end_pba %llxh, "
                        "padding_len %xh\n",
                        591, s, a->blk_id, (unsigned long long)st_pba, (unsigned long long)end_pba, padding_len);
            } else if (!same_sblock_padding(ccp, a, s, st_pba, end_pba, padding_len)) {
                return se_assert(ccp);
            }
        }
        b2n->b2n_se_ctx[s] = b2n_secure_erase_ctx{st_pba, end_pba, padding_len};
        // The count, the cleared pass counter and finished flag and the start mark are all set
        // before the status. The release store of SE_PAD_SUBMIT pairs with the acquire load in
        // secure_erase_padding, which may act on the stream at once.
        b2n_set_pad_wr(&c, padding_len);
        b2n->se_pad_passes[s] = 0;
        ff.se_padding_finished[s] = 0;
        fm_set_padding_start(&ff, s, 1);
        __atomic_store_n(&ff.se_padding_status[s], (xt_u8)SE_PAD_SUBMIT, __ATOMIC_RELEASE);
        rvn_log(dev_id, RVN_SCHDL, PL_ACT,
                "start se padding: stream %d, block %d, st_pba %llxh end_pba %llxh, padding_len %xh, "
                "b2n_data->padding_wr_cnt  %d outstanding B2N count %d \n",
                s, a->blk_id, (unsigned long long)st_pba, (unsigned long long)end_pba, padding_len, c.padding_wr_cnt,
                pending_b2n_cnt(b2n, s));
    }
    return NO_ERROR;
}

// Does one step of a stream's drain: a flush for a data stream, one chunk of padding for the
// others. Anything but NO_ERROR leaves the stream in SE_PAD_SUBMIT, so the step is tried again.
qlmError se_padding_append(b2n_manager_s *b2n, xt_u8 stream)
{
    rvn_controller *ccp = b2n->ccp;
    FLASH_FLUSH_STREAM &ff = flush_of(ccp);
    const xt_u8 dev = ccp->rvn_devID;
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) return se_assert(ccp);
    if (stream < DATA_STREAMS) {
        b2n->parity_b2n_flag[stream] = 2;
        rvn_log(dev, RVN_B2N, PL_ACT, "%s, stream %d flush still ppba %llxh, fpba %llx \n", __func__, stream,
                (unsigned long long)ff.b2n_fpba[stream], (unsigned long long)ff.b2n_fpba[stream]);
        // A flush that is not taken is reported as ERROR_WS_IS_FULL, which secure_erase_padding
        // answers with a retry.
        return data_stream_flush(b2n, stream, ff.b2n_fpba[stream], ff.b2n_fpba[stream]) ? ERROR_WS_IS_FULL
                                                                                        : NO_ERROR;
    }
    b2n_cmd_ctx &c = b2n->act_b2n_list[stream];
    xt_u32 count = 0;
    if (sched_system_state(ccp->scheduler) == STS_RUN) {
        if (c.padding_wr_cnt == 0) return NO_ERROR;
        // Limits a single write to SE_PAD_CHUNK. If that were 64, a count of 150 would go out as
        // 64, 64 and 22.
        count = c.padding_wr_cnt < SE_PAD_CHUNK ? c.padding_wr_cnt : SE_PAD_CHUNK;
    }
    blk_ftl_io_ctx io{};
    xt_u32 nq = 0;
    io.stream = stream;
    io.qid = get_wr_qid(b2n, stream, 0, &nq);
    io.len = count;
    io.pd_flag = 1;
    io.sid = a->blk_id;
    io.host_addr = ff.flush_buf_addr;
    io.padding = 1;
    io.pos_ctx.rvn_devID = dev;
    // Remembers whether the last try succeeded, so that a run of failing retries logs its first
    // failure only.
    const bool was_ok = b2n->se_padding_fail[stream] == 0;
    qlmError r = rvn_submit_write(&io);
    if (was_ok)
        rvn_log(dev, RVN_SCHDL, PL_ACT, "%s: rvn padding: err %xh, stream %d, sz %d,remaining b2n_data->padding_wr_cnt %d \n ",
                __func__, r, stream, count, c.padding_wr_cnt);
    if (a->is_across_user_region == 1) {
        // Cleared before the flush, so the partner data stream is flushed with one padding step
        // and not again with the next.
        a->is_across_user_region = 0;
        const xt_u8 ds = stream - DATA_STREAMS;
        rvn_log(dev, RVN_B2N, PL_ACT, "%s, flush stream %d osd b2n group ppba %llxh, fpba %llx \n", __func__, ds,
                (unsigned long long)a->se_append_PBA, (unsigned long long)ff.b2n_fpba[ds]);
        r = data_stream_flush(b2n, ds, a->se_append_PBA, ff.b2n_fpba[ds]) ? ERROR_WS_IS_FULL : NO_ERROR;
    }
    if (r == NO_ERROR) {
        // The count drops only after success, so a refused chunk is offered again in full. The
        // subtraction is capped at what is left and cannot go below zero.
        b2n_set_pad_wr(&c, c.padding_wr_cnt - (count < c.padding_wr_cnt ? count : c.padding_wr_cnt));
        b2n->se_padding_fail[stream] = 0;
    } else {
        b2n->se_padding_fail[stream] = 1;
    }
    return r;
}

qlmError se_flush_stream_check_status(rvn_controller *ccp, xt_u8 stream)
{
    // Only data streams are waited for here. The others report ready at once, and their progress
    // is judged by padding_wr_cnt.
    if (stream >= DATA_STREAMS) return NO_ERROR;
    const FLASH_FLUSH_STREAM &ff = flush_of(ccp);
    // A data stream is busy while its flush is pending or its queue still has commands
    // outstanding; both must be over before it counts as drained.
    const bool busy = fm_flush_pending(&ff, stream) ||
                      pending_b2n_cnt(ccp->b2n_mgr, stream) != 0;
    return busy ? (qlmError)1 : NO_ERROR;
}

// A stream whose padding is not taken is tried a few times per pass and again
// at the next pass, so that one stream cannot hold the scheduler thread; it
// gives up (and the wait times out) only after many passes.
void secure_erase_padding(rvn_controller *ccp)
{
    if (!ccp) return;
    // The scheduler runs while the open still builds the buffer-to-NAND
    // manager, which is published with release.
    b2n_manager_s *b2n = __atomic_load_n(&ccp->b2n_mgr, __ATOMIC_ACQUIRE);
    if (!b2n || !ccp->flash_mgr) return;
    FLASH_FLUSH_STREAM &ff = flush_of(ccp);
    const xt_u8 dev = ccp->rvn_devID;
    for (xt_u8 s = 0; s < SE_STREAMS; s++) {
        b2n_cmd_ctx &c = b2n->act_b2n_list[s];
        // Pairs with the release store that arms the stream: once SE_PAD_SUBMIT is seen, the range
        // and padding count are complete.
        const xt_u8 st = __atomic_load_n(&ff.se_padding_status[s], __ATOMIC_ACQUIRE);
        if (st == SE_PAD_SUBMIT) {
            for (int i = 0; i < SE_PAD_ATTEMPTS_PER_PASS; i++) {
                const qlmError r = se_padding_append(b2n, s);
                if (!b2n->se_padding_fail[s])
                    rvn_log(dev, RVN_SCHDL, PL_ACT,
                            "Secure erase SE_PADDING_SUBMIT LINE %d: stream %d, status %d padding_wr_cnt %d \n ", 198, s,
                            r, c.padding_wr_cnt);
                if (r == NO_ERROR) {
                    // The limit applies to passes without success in a row, so each accepted step
                    // starts the count again.
                    b2n->se_pad_passes[s] = 0;
                    __atomic_store_n(&ff.se_padding_status[s], (xt_u8)SE_PAD_WAIT, __ATOMIC_RELEASE);
                    break;
                }
                // Retrying within this pass would not help after an assert. The status stays
                // SE_PAD_SUBMIT, so the pass still counts towards the limit.
                if (r == ERROR_ASSERT) break;
                qlm_schedule();
            }
            // The status is still SE_PAD_SUBMIT only if no attempt got through. The counter sits
            // behind that test, so a successful pass does not raise it.
            if (__atomic_load_n(&ff.se_padding_status[s], __ATOMIC_ACQUIRE) == SE_PAD_SUBMIT &&
                ++b2n->se_pad_passes[s] >= SE_PAD_MAX_PASSES) {
                rvn_log(dev, RVN_SCHDL, PL_ERR, "Secure erase: stream %d, Padding cmds cannot be submitted status %x \n",
                        s, st);
                rvn_dump_app_q(dev, 0);
                se_assert(ccp);
                // Gives up without setting the finished flag, which is why the waiting thread runs
                // into its timeout instead of seeing a completed drain.
                __atomic_store_n(&ff.se_padding_status[s], (xt_u8)SE_PAD_IDLE, __ATOMIC_RELEASE);
            }
        } else if (st == SE_PAD_WAIT && se_flush_stream_check_status(ccp, s) == NO_ERROR) {
            rvn_log(dev, RVN_SCHDL, PL_ACT, "Secure erase_SE_PADDING_SUBMIT_WAIT LINE %d: stream %d, padding_wr_cnt %d \n ",
                    241, s, c.padding_wr_cnt);
            // A data stream is done once its flush is over; the others only when no padding is
            // left to submit.
            if (s < DATA_STREAMS || c.padding_wr_cnt == 0) {
                // The finished flag is what the waiting management thread polls, and release makes
                // the work before it visible there.
                __atomic_store_n(&ff.se_padding_finished[s], (xt_u8)1, __ATOMIC_RELEASE);
                __atomic_store_n(&ff.se_padding_status[s], (xt_u8)SE_PAD_IDLE, __ATOMIC_RELEASE);
                rvn_log(dev, RVN_SCHDL, PL_ACT,
                        "Secure erase_SE_PADDING_SUBMIT_WAIT LINE %d: stream %d, padding_wr_cnt %d \n ", 273, s,
                        c.padding_wr_cnt);
            } else {
                // More padding is left, so the next pass submits another chunk. Each chunk takes
                // two passes, one to submit and one to check: three chunks need six when nothing
                // is refused.
                __atomic_store_n(&ff.se_padding_status[s], (xt_u8)SE_PAD_SUBMIT, __ATOMIC_RELEASE);
                rvn_log(dev, RVN_SCHDL, PL_ACT,
                        "Secure erase_SE_PADDING_SUBMIT_WAIT LINE %d: stream %d, padding_wr_cnt %d \n ", 256, s,
                        c.padding_wr_cnt);
            }
        }
    }
}

// Polls the finished flags that secure_erase_padding sets on the scheduler thread, until all seven
// are seen in one scan or SE_PAD_WAIT_US has passed. On timeout it dumps the queues and each
// stream's status before the assert.
qlmError rvn_security_erase_check_padding_status(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return ERROR_ASSERT;
    FLASH_FLUSH_STREAM &ff = flush_of(ccp);
    const xt_u64 start = qlm_gettimeus();
    for (;;) {
        xt_u8 s = 0;
        for (; s < SE_STREAMS; s++) {
            // The scan stops at the first unfinished stream and starts from stream 0 on the next
            // round, so s reaches SE_STREAMS only when none is missing.
            if (!__atomic_load_n(&ff.se_padding_finished[s], __ATOMIC_ACQUIRE)) break;
            fm_set_padding_start(&ff, s, 0);
        }
        if (s == SE_STREAMS) {
            rvn_log(dev_id, RVN_SCHDL, PL_ACT, "Secure erase: All padding commands are finished\n");
            return NO_ERROR;
        }
        // Checked after the scan, so a drain that finishes just at the limit is still accepted.
        if (qlm_gettimeus() - start > SE_PAD_WAIT_US) break;
        qlm_schedule();
    }
    rvn_log(dev_id, RVN_SCHDL, PL_ERR, "Secure erase: Padding cmds cannot be finished\n");
    rvn_dump_nvme_q(dev_id, 0, 0);
    rvn_dump_app_q(dev_id, 0);
    for (xt_u8 s = 0; s < SE_STREAMS; s++)
        rvn_log(dev_id, RVN_SCHDL, PL_ERR, "steam %d, se_padding_status %d\n", s, ff.se_padding_status[s]);
    return se_assert(ccp);
}

void rvn_security_erase_reset_outsatnding_b2n(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return;
    // Clears the counter of each slot whether or not it holds a block; nothing is waited for here,
    // so the drain must be over first.
    for (qlm_active_blk &a : ccp->blk_ctrl->block_manager.blk_fifo.blk_list) qlm_atomic_set(&a.bf2nand_outstanding, 0);
}

void rvn_security_erase_seal_block(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // The blocks held by slots become sealed whatever their status was, including those that
    // rvn_se_dealloc_blk had set to deallocated.
    for (const qlm_active_blk &a : bm.blk_fifo.blk_list)
        if (a.blk_id != 0 && a.blk_id < ccp->cf.num_blk) sblock_set_status(&bm.blockTable[a.blk_id], BS_SEALED_BLOCK);
    // Turns user blocks sealed at power fail into ordinary sealed ones. rvn_data_copy_flag_clean
    // looks for the same status but deallocates them, so whichever runs first decides.
    for (xt_u32 s = FIRST_USER_SBLOCK; s < ccp->cf.num_blk; s++)
        if (sblock_status(&bm.blockTable[s]) == BS_PF_SEALED_USER_BLOCK) sblock_set_status(&bm.blockTable[s], BS_SEALED_BLOCK);
}

qlmError rvn_se_check_blk_status_done(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return ERROR_DEVICE_NOT_READY;
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    for (xt_u32 s = FIRST_USER_SBLOCK; s < ccp->cf.num_blk; s++) {
        const xt_u8 st = sblock_status(&bm.blockTable[s]);
        // One active or open block is enough to answer 1, not done yet; other states do not hold
        // the check up.
        if (st == BS_ACTIVE_BLOCK || st == BS_OPEN_BLOCK) return (qlmError)1;
    }
    rvn_log(dev_id, RVN_SCHDL, PL_ACT, "%s: is done \n", __func__);
    return NO_ERROR;
}

void rvn_set_b2n_susp_flag(xt_u8 dev_id, xt_u8 stream, xt_u16 sblock)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp || stream >= B2N_NUM_STREAMS) return;
    b2n_cmd_ctx &c = ccp->b2n_mgr->act_b2n_list[stream];
    c.err_blkid = sblock;
    // Keeps the high four bits and sets the low four to 1: 0x35 becomes 0x31.
    c.b2n_susp_prev = (xt_u8)((c.b2n_susp_prev & 0xF0) | 1);
}

void rvn_reset_b2n_status(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // Normally parked since rvn_set_b2n_status; no pass may see the state
    // half reset either way.
    b2n_park_streams(b2n, SE_STREAM_MASK, B2N_STOPPED);
    for (xt_u8 s = 0; s < SE_STREAMS; s++) {
        FIFO &f = b2n->active_blk_Fifo[s];
        // Empties the FIFO and points it at the stream's own array again, so nothing from before
        // the erase can be read as the newest map-log block.
        f.m_from = f.m_to = f.m_cnt = 0;
        f.m_size = B2N_ML_FIFO_SIZE;
        f.m_array = b2n->active_blk_FifoArray[s];
        b2n_cmd_ctx &c = b2n->act_b2n_list[s];
        c.ml_blkid = 0;
        c.b2n_start = 1;
        b2n->parity_b2n_flag[s] = 0;
        qlm_atomic_set(&c.supd_mpl_cnt, 0);
        b2n_set_se_stop(&c, 0);
        for (xt_u32 i = 0; i < B2N_RING; i++) {
            // 0xFFFF marks a ring entry without a block, since 0 would read as a block number.
            c.block_idx[i] = 0xFFFF;
            c.block_act_flag[i] = 0;
        }
        // With no active write set, rvn_security_erase_reset_bf2n skips the stream until it is
        // used again.
        __atomic_store_n(&c.active_wid, (xt_u16)B2N_NO_WID, __ATOMIC_RELEASE);
        qlm_atomic_set(&b2n->pf_malog_cal_ready[s], 1);
        b2n->mlog_rebuild_blk[s] = 0xFFFFFFFF;
        bm_count_set(&bm.prog_error_blk_cnt[s], 0);
    }
    qlm_atomic_set(&b2n->act_maplog_blk, 0xFFFF);
    b2n->next_maplog_blk = 0xFFFF;
    // Only the reset streams' marks: the others go on meanwhile.
    __atomic_fetch_and(&b2n->padding_flag, ~SE_STREAM_MASK, __ATOMIC_RELAXED);
    qlm_atomic_set(&b2n->total_act_wid, 0);
    rvn_log(255, RVN_INIT, PL_ACT, "%s rvn_reset done\n", __func__);
    // The streams go back to the thread only now that all of their state
    // is the initial one.
    b2n_release_streams(b2n, SE_STREAM_MASK, B2N_IDLE);
}

void rvn_data_copy_flag_clean(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // Asks for less than ready_ctrl does: the counters can be cleared without the managers, and a
    // missing block table only skips the walk below.
    if (!ccp || !ccp->blk_ctrl) return;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    for (xt_u8 &r : bm.user_blk_pf_rec) r = 0;
    bm.pf_data_movement_cnt = 0;
    bm.pf_data_movement = 0;
    bm.pf_data_movement_stream = 0;
    if (bm.blockTable) {
        // Bounded by the device's block count as well as the table's own size, whichever is
        // smaller.
        for (xt_u32 s = FIRST_USER_SBLOCK; s < ccp->cf.num_blk && s < bm.numOfSuperBlock; s++) {
            if (sblock_status(&bm.blockTable[s]) != BS_PF_SEALED_USER_BLOCK) continue;
            sblock_set_status(&bm.blockTable[s], BS_DEALLOCATED_BLOCK);
            rvn_log(dev_id, RVN_BLK, PL_ACT, "%s, sblock %d reset to deallocated \n", __func__, s);
        }
    }
    rvn_log(dev_id, RVN_PF, PL_ACT, "%s: is done\n", __func__);
}

void rvn_reset_data_loss_status(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    // The power-fail manager may be absent; the block manager's flags are cleared all the same.
    if (ccp->pfp_mgr) {
        ccp->pfp_mgr->data_loss = 0;
        ccp->pfp_mgr->data_loss_type = 0;
    }
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    bm.data_loss_flag = 0;
    bm.data_loss_counter = 0;
    // Read whole by the read-only checks of the other threads.
    __atomic_store_n(&bm.media_error, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&bm.pfail_dataloss, 0, __ATOMIC_RELAXED);
    for (xt_u32 i = 0; i < DATA_LOSS_STAMPS; i++) bm.timestamp_of_data_loss[i] = 0;
    rvn_log(dev_id, RVN_SCHDL, PL_ACT, "%s: all data_loss flags have been cleaned up\n", __func__);
    ccp->sblk1_erase_state = BT_LD_ERASE_BACKUP;
}

// Zero clears the stamp. Any other value only asks for one: the number itself is not stored, and
// the stamp is taken from the scheduler's power-on months. While se_fd_wr_incomplete is set,
// further non-zero calls change nothing, so the first stamp stays.
void rvn_set_se_timestamp(xt_u8 dev_id, xt_u32 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    if (val == 0) {
        bm.secure_erase_time = 0;
    } else if (!bm.se_fd_wr_incomplete) {
        bm.se_fd_wr_incomplete = 1;
        // One is added so that a stamp taken in month 0, or without a scheduler, is 1 and differs
        // from the 0 of a cleared stamp.
        bm.secure_erase_time = (ccp->scheduler ? poh_to_month(ccp->scheduler) : 0) + 1u;
    }
    rvn_log(dev_id, RVN_BLK, PL_ACT, "%s: val %d, se_fd_wr_incomplete %d, secure_erase_time %d\n", __func__, val,
            (int)bm.se_fd_wr_incomplete, (int)bm.secure_erase_time);
}

xt_u16 pending_b2n_cnt(b2n_manager_s *b2n, xt_u8 stream)
{
    qlm_app_queue *q = b2n_queue(b2n, stream);
    // A stream without a queue has nothing pending.
    return q ? (xt_u16)qlm_atomic_read(&q->acmd_otd) : 0;
}

xt_u32 rvn_is_wl_data_b2n_done(xt_u8 dev_id)
{
    rvn_controller *ccp = ready_ctrl(dev_id);
    if (!ccp) return 0;
    // Needs both: no program outstanding on stream 2 and wl_peh_switched equal to 1. A controller
    // that is not ready answers 0, the same as not done.
    return pending_b2n_cnt(ccp->b2n_mgr, 2) == 0 && __atomic_load_n(&ccp->blk_ctrl->block_manager.wl_peh_switched, __ATOMIC_RELAXED) == 1 ? 1 : 0;
}

xt_u32 is_ad_erase_done(b2n_manager_s *b2n)
{
    qlm_app_queue *flush = fm_app_queue(b2n->ccp, QLM_HWQ_FLUSH);
    qlm_app_queue *erase = fm_app_queue(b2n->ccp, QLM_HWQ_ERASE);
    // Both the flush and the erase queue must have no command outstanding; a queue that does not
    // exist counts as idle.
    const bool idle = (!flush || qlm_atomic_read(&flush->acmd_otd) == 0) && (!erase || qlm_atomic_read(&erase->acmd_otd) == 0);
    return idle ? 1 : 0;
}

xt_u32 se_is_rwcmdq_empty(b2n_manager_s *, xt_u8, xt_u8) { return 1; }
