// Drive-indexed entry points of the address layout: each finds the drive's
// block manager through the device table and runs the block_ctrl form.
#include "block_diag.h"
#include "mentry_run.h"
#include "program_order.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

// Failure value of the functions here that build an address from fields, and of rvn_get_b2n_pba
// and fm_get_mirror_pba. Other entry points fail with ~0ULL, 0, 0xFFFFFFFF or the unchanged input,
// so a caller has to test for the value of the function it called.
const xt_u64 NO_PBA = RVN_PBA_MASK;

// Null covers two cases, a drive without a controller and a controller without a block manager, so
// callers need a single test before they touch the geometry.
block_ctrl *bcp_of(xt_u32 drive)
{
    rvn_controller *ccp = rvn_get_ctrl(drive);
    return ccp ? ccp->blk_ctrl : nullptr;
}

} // namespace

xt_u32 rvn_pba2sbid(xt_u8 drive, xt_u64 pba)
{
    const block_ctrl *b = bcp_of(drive);
    // The result can lie outside the block table. isParityWritten compares it with num_blk before
    // using it as an index, and other users of the number need the same check.
    return b ? addr_sblock(&b->geo, pba) : 0xFFFFFFFF;
}

xt_u32 rvn_get_super_block_of_pba(xt_u32 drive, xt_u64 pba) { return rvn_pba2sbid((xt_u8)drive, pba); }
xt_u32 rvn_decompose_ua_blk(xt_u32 drive, xt_u64 pba) { return rvn_pba2sbid((xt_u8)drive, pba); }

// Stamps out functions that differ in nothing but the addr_ helper they call. The helper receives
// the geometry, not the block manager, and 0xFFFFFFFF reports a drive without a block manager.
#define DECOMPOSE(name, field)                                                                                     \
    xt_u32 name(xt_u8 drive, xt_u64 pba)                                                                           \
    {                                                                                                              \
        const block_ctrl *b = bcp_of(drive);                                                                       \
        return b ? field(&b->geo, pba) : 0xFFFFFFFF;                                                               \
    }
DECOMPOSE(rvn_decompose_ua_page, addr_page)
DECOMPOSE(rvn_decompose_ua_lun, addr_lun)
DECOMPOSE(rvn_decompose_ua_ce, addr_ce)
DECOMPOSE(rvn_decompose_ua_ch, addr_ch)
DECOMPOSE(rvn_decompose_ua_plane, addr_plane)
DECOMPOSE(rvn_decompose_ua_off, addr_off)
#undef DECOMPOSE

xt_u64 rvn_compose_ua_pba(xt_u8 drive, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 ch, xt_u32 plane, xt_u32 off)
{
    const block_ctrl *b = bcp_of(drive);
    // No superblock is among the parameters; combine_pba is the form that takes a block number as
    // well.
    return b ? addr_compose_ua(&b->geo, page, lun, ce, ch, plane, off) : NO_PBA;
}

xt_u64 rvn_remapXlat(xt_u8 drive, xt_u64 pba)
{
    const block_ctrl *b = bcp_of(drive);
    // The failure value is ~0ULL here, not NO_PBA.
    return b ? remap_xlat(b, pba) : ~0ULL;
}

xt_u64 swpba_conv_hwpba(xt_u8 drive, xt_u64 pba)
{
    const block_ctrl *b = bcp_of(drive);
    return b ? blk_swpba_conv_hwpba(b, pba) : ~0ULL;
}

// Type 0 maps the address through remap_xlat; type 1 goes the other way, from the hardware address
// back to the software one. Another type, or a drive without a block manager, gives 0, which a
// caller cannot tell from a genuine address 0.
xt_u64 rvn_convert_pba(xt_u32 drive, xt_u32 pba_type, xt_u64 pba)
{
    const block_ctrl *b = bcp_of(drive);
    if (!b)
        return 0;
    if (pba_type == 0)
        return remap_xlat(b, pba);
    if (pba_type != 1)
        return 0;
    const qlm_board_nand_type *cf = b->geo.cf;
    // The hardware block number is cut out first because the superblock has to be looked up from
    // it, and hw2ls_pba needs that superblock to rebuild the software address.
    const xt_u32 hw_blk = (xt_u32)((pba >> cf->hw_off_blk) & cf->hw_mask_blk);
    const xt_u32 s = get_sw_sblock(b, hw_blk);
    const xt_u64 sw = hw2ls_pba(b, pba, s);
    BLK_LOG(b, RVN_BLK, PL_ACT, "rvn_convert_pba: swpba:%llx, hwpba:%llx, sw block:%d, hw block:%d\n",
            (unsigned long long)sw, (unsigned long long)pba, s, hw_blk);
    return sw;
}

xt_u64 rvn_pba_shift(xt_u8 drive, xt_u64 pba, xt_u32 offset)
{
    const block_ctrl *b = bcp_of(drive);
    return b ? pba_shift(b, pba, offset) : ~0ULL;
}

// buf needs room for at least seven words, in the order channel, ce, lun, plane, block, page,
// offset. It stays untouched when the drive has no block manager, so a caller that reads it
// afterwards should preset it.
void get_pba_layout(xt_u32 drive, xt_u64 pba, xt_u32 *buf)
{
    const block_ctrl *b = bcp_of(drive);
    if (!b || !buf)
        return;
    const qlm_board_nand_type *cf = b->geo.cf;
    addr_layout(&b->geo, pba, buf);
    BLK_LOG(b, RVN_BLK, PL_ACT, "ch:      0x%x, ch offset:0x%x\n", buf[0], (xt_u32)cf->sw_off_ch);
    BLK_LOG(b, RVN_BLK, PL_ACT, "ce:      0x%x, ce offset:0x%x\n", buf[1], (xt_u32)cf->sw_off_ce);
    BLK_LOG(b, RVN_BLK, PL_ACT, "lun:     0x%x, lun offset:0x%x\n", buf[2], (xt_u32)cf->sw_off_lu);
    BLK_LOG(b, RVN_BLK, PL_ACT, "plane:   0x%x, plane offset:0x%x\n", buf[3], (xt_u32)cf->hw_off_pl);
    BLK_LOG(b, RVN_BLK, PL_ACT, "block:   0x%x, blk offset:0x%x\n", buf[4], (xt_u32)cf->sw_off_blk);
    BLK_LOG(b, RVN_BLK, PL_ACT, "page:    0x%x, page offset:0x%x\n", buf[5], (xt_u32)cf->sw_off_pg);
    // The offset field occupies the lowest bits, so its shift is the constant 0 rather than a
    // value from the configuration.
    BLK_LOG(b, RVN_BLK, PL_ACT, "offset:  0x%x, off offset:0x%x\n", buf[6], 0u);
}

xt_u64 combine_pba(xt_u8 drive, xt_u32 ch, xt_u32 ce, xt_u32 lun, xt_u32 plane, xt_u32 blk, xt_u32 page,
                   xt_u32 offset)
{
    const block_ctrl *b = bcp_of(drive);
    if (!b)
        return NO_PBA;
    BLK_LOG(b, RVN_BLK, PL_ACT,
            "combine pba received is: ch:0x%x, ce:0x%x, lun:0x%x, plane:0x%x, blk:0x%x, page:0x%x, offset:0x%x\n", ch,
            ce, lun, plane, blk, page, offset);
    const xt_u64 pba = addr_combine(&b->geo, ch, ce, lun, plane, blk, page, offset);
    BLK_LOG(b, RVN_BLK, PL_ACT, "combined pba is %llxh\n", (unsigned long long)pba);
    return pba;
}

xt_u8 b47r_bd_pl_mask_conversion(xt_u8 drive, xt_u64 pba, xt_u8 mask)
{
    const block_ctrl *b = bcp_of(drive);
    // Without a block manager the mask comes back unchanged, so the caller sees no sign of
    // failure; b47r_add_plane_mask behaves the same way.
    return b ? b47r_mask_conversion(&b->geo, pba, mask) : mask;
}

xt_u8 b47r_add_plane_mask(xt_u8 drive, xt_u64 pba, xt_u8 mask)
{
    const block_ctrl *b = bcp_of(drive);
    return b ? b47r_plane_mask_add(&b->geo, pba, mask) : mask;
}

xt_u32 get_page_type(xt_u32 drive, xt_u32 page, xt_u32 *buf)
{
    const block_ctrl *b = bcp_of(drive);
    // 0 also stands for a missing block manager or a null buf, and buf is not written in either
    // case.
    return b && buf ? blk_get_page_type(b, page, buf) : 0;
}

xt_u32 get_block_type(xt_u32 drive, xt_u32 block)
{
    const block_ctrl *b = bcp_of(drive);
    return b ? blk_get_block_type(b, block) : 0xFFFFFFFF;
}

xt_u64 bpage_pba_2_physical_pba(xt_u32 drive, xt_u64 pba)
{
    const block_ctrl *b = bcp_of(drive);
    // Failure is an error code cast to an address. Compare with ERROR_INVALID_PARAM; a test for
    // NO_PBA does not fit here.
    return b ? blk_bpage_pba_2_physical_pba(b, pba) : (xt_u64)ERROR_INVALID_PARAM;
}

xt_u64 rvn_pba2b2n(xt_u8 drive, xt_u64 pba)
{
    const block_ctrl *b = bcp_of(drive);
    return b ? blk_pba2b2n(b, pba) : pba;
}

mentry rvn_get_b2n_pba(xt_u8 drive, xt_u32 b2n_off, xt_u64 sblock, xt_u32 all_data_flag)
{
    const block_ctrl *b = bcp_of(drive);
    // The superblock is checked before the call. A refused one yields an entry that is zero except
    // for pba, so callers should test pba and not the whole entry.
    if (b && sblock < b->geo.cf->num_blk)
        return blk_get_b2n_pba(b, b2n_off, sblock, all_data_flag);
    mentry e{};
    e.pba = NO_PBA;
    return e;
}

xt_8 rvn_compare_pba(xt_u32 drive, xt_u64 pba1, xt_u64 pba2)
{
    const block_ctrl *b = bcp_of(drive);
    if (!b)
        return pba1 < pba2 ? -1 : (pba1 > pba2 ? 1 : 0);
    return blk_compare_pba(b, pba1, pba2);
}

xt_8 rvn_compare_pba_ua(xt_u32 drive, xt_u64 pba1, xt_u64 pba2)
{
    const block_ctrl *b = bcp_of(drive);
    if (!b)
        return pba1 < pba2 ? -1 : (pba1 > pba2 ? 1 : 0);
    return blk_compare_pba_ua(b, pba1, pba2);
}

qlmError rvn_extend_flex_mentry(xt_u8 drive, xt_u64 entry, xt_u8 size, xt_u8 *clens, xt_u64 *ret_mentries)
{
    const block_ctrl *b = bcp_of(drive);
    if (!b)
        return ERROR_DEVICE_NOT_READY;
    // The arrays may be null when size is 0, because then no element is read or written.
    if (size && (!clens || !ret_mentries))
        return ERROR_NULL_POINTER;
    return blk_extend_flex_mentry(b, entry, size, clens, ret_mentries);
}

void rvn_get_pba_range(xt_u32 drive, rb_mentry *entry, mentry *start, mentry *end)
{
    const block_ctrl *b = bcp_of(drive);
    // With a missing argument neither output is written. blk_get_pba_range can also fail halfway,
    // with start written and end left as it was, so preset end if it is read afterwards.
    if (b && entry && start && end)
        blk_get_pba_range(b, entry, start, end);
}

int seq_pba_checker(xt_u32 drive, mentry *entries, xt_u8 cnt)
{
    const block_ctrl *b = bcp_of(drive);
    // 0 means not sequential, and also that the block manager or the entries are missing.
    return b && entries ? blk_seq_pba_checker(b, entries, cnt) : 0;
}

void seq_pba_test(xt_u32 drive)
{
    const block_ctrl *b = bcp_of(drive);
    if (b)
        (void)blk_seq_pba_test(b);
}

void sblock2rvn_pba(xt_u8 drive, xt_u64 sblock, mentry *entry)
{
    const block_ctrl *b = bcp_of(drive);
    // No range check on sblock is needed here, since blk_sblock2rvn_pba turns a number past the
    // table into RVN_PBA_MASK.
    if (b && entry)
        blk_sblock2rvn_pba(b, sblock, entry);
}

mentry rvn_get_pba(blk_ftl_pos_ctx *pos_ctx, qlmError *status)
{
    // A null pos_ctx makes b null too, so the next test may read pos_ctx->map_entry once b has
    // passed.
    const block_ctrl *b = pos_ctx ? bcp_of(pos_ctx->rvn_devID) : nullptr;
    if (!b || !pos_ctx->map_entry) {
        if (status)
            *status = ERROR_INVALID_PARAM;
        return mentry{};
    }
    // The block_ctrl form writes through status without a null test, hence the local target. It
    // does not write on every success path, for example at offset 0, so callers should preset
    // their status to NO_ERROR.
    qlmError dummy = NO_ERROR;
    return blk_get_pba(b, pos_ctx, status ? status : &dummy);
}

mentry _rvn_get_pba(xt_u16 index, xt_u16 ep_idx, xt_u16 ccp_off, xt_u8 num, xt_u8 slc_mode, xt_u8 comp_stream,
                    xt_u64 pba, xt_u8 *cmp_len, xt_u16 off, qlmError *status)
{
    const block_ctrl *b = bcp_of(index);
    qlmError dummy = NO_ERROR;
    // The length list is required for compressed runs alone; uncompressed ones are resolved by
    // address arithmetic.
    if (!b || (comp_stream && !cmp_len)) {
        (status ? *status : dummy) = ERROR_INVALID_PARAM;
        return mentry{};
    }
    return blk_get_pba_raw(b, ep_idx, ccp_off, num, slc_mode, comp_stream, pba, cmp_len, off, status ? status : &dummy);
}

mentry rvn_get_next_pba(blk_ftl_pos_ctx *pos_ctx, xt_u8 *same_b2n, qlmError *status)
{
    const block_ctrl *b = pos_ctx ? bcp_of(pos_ctx->rvn_devID) : nullptr;
    qlmError dummy = NO_ERROR;
    // blk_get_next_pba writes this flag unconditionally, so a local takes it when the caller
    // passes null. On the parameter error below, *same_b2n is left alone.
    xt_u8 same = 0;
    if (!b || !pos_ctx->map_entry) {
        (status ? *status : dummy) = ERROR_INVALID_PARAM;
        return mentry{};
    }
    const mentry r = blk_get_next_pba(b, pos_ctx, &same, status ? status : &dummy);
    if (same_b2n)
        *same_b2n = same;
    return r;
}

xt_u32 isParityWritten(xt_u32 index, xt_u64 pba)
{
    block_ctrl *b = bcp_of(index);
    if (!b)
        return 0;
    const xt_u32 written = blk_parity_written(b, pba);
    // At most one message of each outcome per 10 s.
    const xt_u64 now_ms = qlm_gettimeus() / 1000;
    // Each outcome has its own time stamp, so a stream of one kind does not silence the other.
    // With a last message at 5000 ms, a call at 14999 ms stays quiet and one at 15000 ms prints.
    xt_u64 *last = &b->parity_log_ms[written ? 0 : 1];
    if (*last == 0 || now_ms - *last >= 10000) {
        *last = now_ms ? now_ms : 1;
        const blk_geom *g = &b->geo;
        const xt_u32 s = addr_sblock(g, pba);
        // The superblock comes from an unchecked address, so it is compared with the table size
        // before the append point is fetched; 0 is printed otherwise.
        const xt_u64 a = s < g->cf->num_blk ? get_append_point(b, (xt_u16)s, 0) : 0;
        // Sets the bits from 0 up to and including bit sw_off_ce, which gives the highest address
        // of that group. With sw_off_ce 7 the mask is 0xFF, and 0x1234 becomes 0x12FF.
        const xt_u64 end = pba | ((1ULL << (g->cf->sw_off_ce + 1)) - 1);
        if (written)
            BLK_LOG(b, RVN_RAID, PL_ACT,
                    "%s: check for partial programmed success.sb %d sw_pba %xh, append point %xh parity_end_pba %xh \n",
                    __func__, s, (xt_u32)pba, (xt_u32)a, (xt_u32)end);
        else
            BLK_LOG(b, RVN_RAID, PL_ACT,
                    "%s: check for partial programmed data: sb %d sw_pba %xh, append point %xh parity_end_pba %xh \n",
                    __func__, s, (xt_u32)pba, (xt_u32)a, (xt_u32)end);
    }
    return written;
}

xt_u64 blk_ftl_get_append_point(xt_u32 index, xt_u32 block)
{
    const block_ctrl *b = bcp_of(index);
    return b && block < b->geo.cf->num_blk ? get_append_point(b, (xt_u16)block, 0) : 0;
}

xt_u64 blk_ftl_get_last_val_pba(xt_u32 index, xt_u32 block)
{
    const block_ctrl *b = bcp_of(index);
    // The failure value has 32 one bits although the result is 64 bits wide, so comparing with
    // ~0ULL does not detect it.
    return b && block < b->geo.cf->num_blk ? b->block_manager.blockTable[block].lst_val_PBA : 0xFFFFFFFF;
}

void blk_ftl_get_sblock_pg_num(xt_u8 index, xt_u32 *blk_num, xt_u32 *pg_num)
{
    const block_ctrl *b = bcp_of(index);
    if (!b || !blk_num || !pg_num)
        return;
    // Two superblocks are left out of the count. The test keeps the unsigned subtraction from
    // wrapping: n = 1 would otherwise give 4294967295.
    const xt_u32 n = b->block_manager.numOfSuperBlock;
    *blk_num = n >= 2 ? n - 2 : 0;
    *pg_num = b->geo.cf->num_pg;
}

xt_u16 blk_ftl_total_retired_blk(xt_u8 index)
{
    const block_ctrl *b = bcp_of(index);
    return b ? b->total_retired_blk : 0;
}

xt_u32 rvn_get_blk0_page_data_unit(xt_u8 index)
{
    const block_ctrl *b = bcp_of(index);
    return b ? b->geo.cf->blk0_page_data_unit : 0;
}

xt_u64 fm_get_mirror_pba(xt_u8 index, xt_u64 pba)
{
    const block_ctrl *b = bcp_of(index);
    return b ? fm_mirror_pba(b, pba) : NO_PBA;
}
