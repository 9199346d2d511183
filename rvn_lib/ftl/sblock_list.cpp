// Superblock listing and statistics.
#include "sblock_list.h"

#include <cstring>

#include "block_diag.h"

#include "act_blk.h"
#include "address.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"

namespace {

// Lists the superblocks in use with their fill state, and answers free-count, capacity and
// statistics queries. rvn_get_mid_list walks the block table and fills one row per listed
// superblock: sealed ones are described from their table record alone, open ones go through
// fill_open_row, which takes live counts from the active slot that find_slot returns.
// sblock_remaining_cap uses the same slot search but can fall back to the table. The free count is
// a separate walk over the same table. The remaining entry points give fixed answers or do bit
// arithmetic on their argument.
block_ctrl *bcp_of(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->blk_ctrl : nullptr;
}

// The first slot that names superblock s in one of the given statuses.
const qlm_active_blk *find_slot(const block_ctrl *bcp, xt_u32 s, bool open_only)
{
    for (const qlm_active_blk &a : bcp->block_manager.blk_fifo.blk_list) {
        if (a.blk_id != s)
            continue;
        // Without open_only a matching id is enough, whatever the slot's status; with it, a slot
        // in any other status is passed over and the search goes on.
        if (!open_only || a.status == BS_ACTIVE_BLOCK || a.status == BS_OPEN_BLOCK || a.status == BS_SEALED_BLOCK)
            return &a;
    }
    return nullptr;
}

// Row fields of an open superblock from its active slot; false when no slot
// holds it (the FTL assert has been raised).
bool fill_open_row(block_ctrl *bcp, xt_u32 s, rvn_blk_tb *row)
{
    // The table said this superblock is open, so a slot must hold it. If none does, the caller
    // drops the row and goes on with the next superblock.
    const qlm_active_blk *a = find_slot(bcp, s, true);
    if (!a) {
        BLK_LOG(bcp, RVN_MAP, PL_ACT, "%s, can not find the active block %d\n", "rvn_get_mid_list", s);
        BLK_ASSERT(bcp);
        return false;
    }
    rvn_controller *ccp = bcp->ccp;
    row->status = RVN_BLK_TB_OPEN;
    row->stream = a->stream;
    // The slot's counts and addresses move on meanwhile (the completions, the
    // buffer-to-NAND thread): each is read whole.
    const xt_u64 ucp_cpl = slot_count(&a->ucp_cpl_sz);
    if (a->stream == RVN_SYS_STREAM) {
        row->num_padded_4K = a->sys_band_b2n_padding_num;
        // System-stream space is counted in uncompressed units only; compressed bytes play no part
        // on this branch.
        row->avail_space = (xt_u32)(a->total_sblk_sz - ucp_cpl);
        const xt_u64 ap = get_append_point(bcp, (xt_u16)s, 0);
        if (ucp_cpl == 0) {
            // Nothing completed yet, so there is no last unit. The zero makes rvn_get_mid_list
            // leave this superblock out of the list.
            row->last_4k_pba = 0;
        } else {
            const xt_u64 f = get_first_valid_pba_sblock(bcp, s);
            // Stepping ucp_cpl data units from the first valid PBA gives the next unit to write.
            // If that lies in another superblock, this one is full and is reported as sealed
            // although its slot is still open.
            if (addr_sblock(&bcp->geo, pba_shift(bcp, f, (xt_u32)ucp_cpl)) != s)
                row->status = RVN_BLK_TB_SEALED;
            // Three sources for the last written unit: the recorded system band tail when is_gsd
            // is set, the slot's temporary last PBA when its temporary append point matches the
            // computed one, else a count from the front. With 5 units completed, the last is 4
            // steps after the first.
            if (ccp->is_gsd)
                row->last_4k_pba = bcp->block_manager.sys_band_tail_pba;
            else if (ap == a->append_PBA_temp)
                row->last_4k_pba = a->lst_val_PBA_temp;
            else
                row->last_4k_pba = pba_shift(bcp, f, (xt_u32)ucp_cpl - 1);
            BLK_LOG(bcp, RVN_MAP, PL_ACT, "%s: tail_pba %llxh \n", "rvn_get_mid_list",
                    (unsigned long long)bcp->block_manager.sys_band_tail_pba);
        }
        BLK_LOG(bcp, RVN_MAP, PL_ACT,
                "%s, blk %d, stream %d lst_val_pba %llxh lst_val_pba_temp %llxh, append_pba %llxh, append_pba_temp "
                "%llxh, append apoint %llxh\n",
                "rvn_get_mid_list", s, a->stream, (unsigned long long)__atomic_load_n(&a->lst_val_PBA, __ATOMIC_RELAXED),
                (unsigned long long)a->lst_val_PBA_temp, (unsigned long long)__atomic_load_n(&a->append_PBA, __ATOMIC_RELAXED),
                (unsigned long long)a->append_PBA_temp, (unsigned long long)ap);
        return true;
    }
    row->last_4k_pba = a->lst_val_PBA;
    // Compressed data and its padding are counted in bytes, the rest of the row in units. The sum
    // must be a whole number of units unless the drive is down; 10 uncompressed units plus 3
    // units' worth of bytes give 13 used.
    const xt_u64 bytes = a->cp_cpl_sz + a->size_spare_padding;
    if (bytes % RVN_UNIT_BYTES && !blk_drive_down(bcp))
        BLK_ASSERT(bcp);
    const xt_u64 used = a->ucp_cpl_sz + bytes / RVN_UNIT_BYTES;
    row->avail_space = (xt_u32)(a->total_sblk_sz - used);
    row->num_padded_4K = 0;
    return true;
}

} // namespace

// Fills rows in ascending superblock order and sets *length to the number kept. The array has no
// size argument, so it must hold a row for every superblock that can match. With a null argument
// or an unknown drive it returns without touching *length.
void rvn_get_mid_list(xt_u8 dev_id, rvn_blk_tb *rows, xt_u32 *length)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp || !rows || !length)
        return;
    // Runs before the walk, so the statuses read below are the ones it leaves behind.
    close_sealed_sblock(bcp);
    // The per-stream open counts are rebuilt on every call. Left over from an earlier call, they
    // would make one open superblock look like two and raise the assert below.
    memset(bcp->open_blk_cnt, 0, sizeof(bcp->open_blk_cnt));
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 *pf_seq = bcp->ccp->pfp_mgr ? bcp->ccp->pfp_mgr->seq_id : nullptr;
    xt_u32 count = 0;
    // Superblocks 0 and 1 are never listed. The second bound keeps s inside the geometry's block
    // count if the manager's number is larger.
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const BLOCK_PARAM *bp = &bm->blockTable[s];
        const xt_u8 st = sblock_status(bp);
        if (st != BS_ACTIVE_BLOCK && st != BS_OPEN_BLOCK && st != BS_SEALED_BLOCK && st != BS_PF_SEALED_USER_BLOCK)
            continue;
        rvn_blk_tb *row = &rows[count];
        // count moves on only when a row is kept, so this entry may still hold fields of a
        // superblock that was dropped half filled.
        memset(row, 0, sizeof(*row));
        row->mid = row->sblock = s;
        row->stream = bp->stream;
        row->capacity = bp->total_aval_len;
        // A sequence number held by pfp_mgr wins over the table's; 0xFFFFFFFF there means it has
        // none for this superblock.
        row->seq_id = pf_seq && pf_seq[s] != 0xFFFFFFFF ? pf_seq[s] : bp->seq_id;
        const xt_u64 ap = get_append_point(bcp, (xt_u16)s, 0);
        if (st == BS_SEALED_BLOCK) {
            row->status = RVN_BLK_TB_SEALED;
            row->avail_space = bp->total_aval_len - (bp->total_ucp_sz + bp->total_cp_sz);
            row->last_4k_pba = bp->lst_val_PBA;
        } else if (st == BS_PF_SEALED_USER_BLOCK) {
            row->status = bp->is_mlog_stream ? RVN_BLK_TB_PF_MLOG : RVN_BLK_TB_OPEN;
            row->last_4k_pba = bp->lst_val_PBA;
            // An ml_PBA equal to the append point is reported as 0.
            row->ml_PBA = bp->ml_PBA == ap ? 0 : bp->ml_PBA;
            // No ordinary free space is given for this status; the room left is reported in
            // ml_avail_size, from the compressed total alone.
            row->avail_space = 0xFFFFFFFF;
            row->ml_avail_size = bp->total_aval_len - bp->total_cp_sz;
        } else if (!fill_open_row(bcp, s, row)) {
            continue;
        }
        BLK_LOG(bcp, RVN_MAP, PL_ACT,
                "%s, blk %d, stream %d, capacity %xh, aval space %xh, lst_4k_pba 0x%xh, status %d, "
                "sys_band_b2n_padding_num %d, seq_id %d, psb->status %d, psb->total_cp_sz %xh, psb->stream %d, "
                "append_point %llxh, ml_pba %llxh, ml_avail_size %xh\n",
                __func__, row->sblock, row->stream, row->capacity, row->avail_space, (unsigned)row->last_4k_pba,
                row->status, row->num_padded_4K, row->seq_id, st, bp->total_cp_sz, bp->stream, (unsigned long long)ap,
                (unsigned long long)row->ml_PBA, (unsigned)row->ml_avail_size);
        // A row without a last PBA is dropped here, before it can count as an open superblock or
        // as a program error.
        if (row->last_4k_pba == 0)
            continue;
        // Each stream below the system stream may have one open superblock. Rows from
        // BS_PF_SEALED_USER_BLOCK can also carry the open status, so they are excluded by their
        // table status.
        if (row->status == RVN_BLK_TB_OPEN && st != BS_PF_SEALED_USER_BLOCK && row->stream < RVN_SYS_STREAM) {
            if (++bcp->open_blk_cnt[row->stream] > 1 && !blk_drive_down(bcp)) {
                BLK_LOG(bcp, RVN_SYS, PL_ERR, "%s ===> Stream %d find two open blocks!!! \n", __func__, row->stream);
                BLK_ASSERT(bcp);
            }
        }
        if (__atomic_load_n(&bp->early_blk_switch_flag, __ATOMIC_RELAXED)) {
            row->prog_err = 1;
            BLK_LOG(bcp, RVN_MAP, PL_ACT, "sblock %d, prog err 1\n", s);
            if (row->status == RVN_BLK_TB_SEALED)
                BLK_LOG(bcp, RVN_MAP, PL_ACT, "prg_eor_blk_cnt %d\n",
                        qlm_atomic_inc_return(&bcp->pending_prg_err_blk_cnt));
        }
        count++;
    }
    *length = count;
}

xt_u32 count_free_sblocks(const block_ctrl *bcp)
{
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    xt_u32 n = 0;
    for (xt_u32 s = 2; s < bm->numOfSuperBlock && s < bcp->geo.cf->num_blk; s++) {
        const xt_u8 st = sblock_status(&bm->blockTable[s]);
        // The whole chain of tests is one truth value, so a superblock adds 1 or 0.
        n += st == BS_FREE_BLOCK || st == BS_FREE_BLOCK_ERASED || st == BS_DEALLOCATED_BLOCK ||
             st == BS_RECYCLED_BLOCK || st == BS_SLOW_RECYCLE_BLOCK;
    }
    return n;
}

void get_free_sblock_num(map_mgr *mm)
{
    rvn_controller *ccp = mm ? mm->ccp : nullptr;
    block_ctrl *bcp = ccp ? ccp->blk_ctrl : nullptr;
    if (!bcp)
        return;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 n = count_free_sblocks(bcp);
    // Two free superblocks raise the assert, three pass. The count is stored afterwards in either
    // case.
    if ((bm->numOfSuperBlock < 3 || n <= 2) && !blk_drive_down(bcp))
        BLK_ASSERT(bcp);
    bcp->total_free_data_blk = n;
    BLK_LOG(bcp, RVN_MAP, PL_ACT, "total free sblock %d\n", n);
}

xt_u32 sblock_remaining_cap(xt_u8 dev_id, mentry entry)
{
    block_ctrl *bcp = bcp_of(dev_id);
    if (!bcp)
        return 0;
    const xt_u32 s = addr_sblock(&bcp->geo, entry.pba);
    // A PBA that decodes to a superblock beyond the geometry has no table record, so it reports no
    // capacity.
    if (s >= bcp->geo.cf->num_blk)
        return 0;
    const BLOCK_PARAM *bp = &bcp->block_manager.blockTable[s];
    if (bp->stream == RVN_NO_STREAM && !blk_drive_down(bcp)) {
        BLK_LOG(bcp, RVN_SYS, PL_ERR, "stream %d\n", 255);
        BLK_ASSERT(bcp);
    }
    // Remaining = usable - (compressed + uncompressed), both from the slot
    // while it is open, else from the table; never below zero.
    xt_u32 used = bp->total_cp_sz + bp->total_ucp_sz;
    if (const qlm_active_blk *a = find_slot(bcp, s, false)) {
        const xt_u32 open_used = (xt_u32)(a->ucp_cpl_sz + a->s_cp_sz);
        // A slot whose two counts are both zero does not override the table's totals.
        if (open_used)
            used = open_used;
    }
    // The comparison comes first because the subtraction is unsigned: 1200 used of 1000 would wrap
    // to a huge number instead of giving 0.
    return used < bp->total_aval_len ? bp->total_aval_len - used : 0;
}

qlmError rvn_get_stats(xt_u8 dev_id, xt_u32, rvn_stats *stat)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->scheduler || !stat)
        return ERROR_INVALID_PARAM;
    // The state is read once, so both tests below judge the same value. On either error *stat is
    // left as it was; on success it is all zeros.
    const xt_32 ready = qlm_atomic_read(&ccp->scheduler->device_ready);
    if (ready == CSP_NOT_READY)
        return ERROR_DEVICE_NOT_READY;
    if (ready == CSP_FREEZE || ready == CSP_FAILURE)
        return ERROR_ASSERT;
    *stat = {};
    rvn_log(dev_id, RVN_SYS, PL_LOG, "%s stat->length %xh, stat->available_length %xh, stat->streamID %d, stat->seal_flag %d\n",
            __func__, stat->length, stat->available_length, stat->streamID, stat->seal_flag);
    return NO_ERROR;
}

// Always asks drive 0.
qlmError get_stats(xt_u32 mem_id, rvn_stats *stat) { return rvn_get_stats(0, mem_id, stat); }

qlmError set_attributes(xt_u32, rvn_attr *) { return NO_ERROR; }

// Reports success and leaves the caller's array unwritten.
qlmError rvn_get_parity_sizes(xt_u8, xt_u32, xt_u32 *) { return NO_ERROR; }

void rvn_del_all_data(xt_u8, xt_u32) {}

xt_u32 bit_count(xt_u32 n) { return (xt_u32)__builtin_popcount(n); }

// Classifies a PBA by its die position in the parity group: 1 for the first die, 3 for the last, 2
// for those between. With sw_off_ch 3 and sw_off_ce 7 the field is 5 bits wide, so die 0 gives 1,
// die 12 gives 2 and die 31 gives 3.
xt_u32 parity_pba_check(map_mgr *mm, xt_u64 lspba)
{
    const qlm_board_nand_type *cf = &mm->ccp->cf;
    const xt_u32 w = cf->sw_off_ce + 1 - cf->sw_off_ch;
    const xt_u32 bits = (xt_u32)((xt_u32)lspba >> cf->sw_off_ch) & ((1u << w) - 1);
    if (bits == 0)
        return 1;
    return bits == (1u << w) - 1 ? 3 : 2;
}

// Returns 1 when all PBA bits below sw_off_gr are zero, or when the field from sw_off_ch up to
// sw_off_ce holds its highest position. With 2 groups of 8 channels that position is 15. The bit
// at sw_off_ce itself is not part of the field, so the second test matches for either value of it.
xt_u32 end_of_group(map_mgr *mm, xt_u64 pba)
{
    const qlm_board_nand_type *cf = &mm->ccp->cf;
    const xt_u64 low = pba & ((1ULL << cf->sw_off_gr) - 1);
    const xt_u32 ch_max = (xt_u32)cf->num_sw_gr * cf->num_sw_ch - 1;
    const xt_u32 ch = (xt_u32)((pba >> cf->sw_off_ch) & ((1ULL << (cf->sw_off_ce - cf->sw_off_ch)) - 1));
    return low == 0 || ch == ch_max;
}
