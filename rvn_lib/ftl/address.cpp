// Translation between the software and the hardware address forms.
#include "address.h"

#include "block_diag.h"

namespace {

bool formatted(const block_ctrl *bcp) { return blk_card_formatted(bcp); }

xt_u64 low_bits(xt_u64 v, xt_u64 bits) { return v & ((1ULL << bits) - 1); }

} // namespace

// Unlike addr_combine, the fields are ORed in without masking, so a value too wide for its field
// spills into its neighbour; callers must pass values in range. The superblock field is left at 0.
xt_u64 addr_compose_ua(const blk_geom *g, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 ch, xt_u32 plane, xt_u32 off)
{
    const qlm_board_nand_type *cf = g->cf;
    // Field values are placed with 32-bit arithmetic: every field but the
    // superblock lies in the low 32 bits.
    xt_u32 plane_part;
    // On NAND type 5 bit 1 of the plane selects the remap die and the rest stays in the plane
    // field: with a one-bit plane mask, plane 3 becomes remap die 1, plane 1.
    if (cf->nand_type == 5)
        plane_part = (((plane >> 1) & 1u) << cf->sw_off_remap_die) + ((plane & (xt_u32)cf->sw_mask_pl) << cf->hw_off_pl);
    else
        plane_part = plane << cf->hw_off_pl;
    return (xt_u32)((page << cf->sw_off_pg) | (lun << cf->sw_off_lu) | (ce << cf->sw_off_ce) | (ch << cf->sw_off_ch) |
                    plane_part | off);
}

xt_u64 addr_combine(const blk_geom *g, xt_u32 ch, xt_u32 ce, xt_u32 lun, xt_u32 plane, xt_u32 blk, xt_u32 page,
                    xt_u32 offset)
{
    const qlm_board_nand_type *cf = g->cf;
    xt_u64 pba = 0;
    // Masks the value as well as the target bits, so an oversized value is cut to its field rather
    // than spilling; where two fields share bits, the one placed later wins.
    auto place = [&pba](xt_u64 value, xt_u64 mask, xt_u64 shift) {
        pba &= ~(mask << shift);
        pba |= (value & mask) << shift;
    };
    place(ch, g->num_ch_total - 1, cf->sw_off_ch);
    place(ce, cf->sw_mask_ce, cf->sw_off_ce);
    place(lun, cf->sw_mask_lu, cf->sw_off_lu);
    if (cf->nand_type == 5) {
        place(plane >> 1, cf->sw_mask_remap_die, cf->sw_off_remap_die);
        place(plane, cf->sw_mask_pl, cf->hw_off_pl);
    } else {
        place(plane, cf->sw_mask_pl, cf->hw_off_pl);
    }
    place(blk, cf->sw_mask_blk, cf->sw_off_blk);
    place(page, cf->sw_mask_pg, cf->sw_off_pg);
    place(offset, cf->hw_mask_of, 0);
    return pba;
}

// On type 5 the plane comes back as 0 to 3 with the remap die folded in, the form addr_combine
// splits again.
void addr_layout(const blk_geom *g, xt_u64 pba, xt_u32 out[7])
{
    const qlm_board_nand_type *cf = g->cf;
    out[0] = addr_ch(g, pba);
    out[1] = addr_ce(g, pba);
    out[2] = addr_lun(g, pba);
    out[3] = addr_plane(g, pba);
    out[4] = addr_sblock(g, pba);
    out[5] = addr_page(g, pba);
    out[6] = (xt_u32)(pba & cf->hw_mask_of);
}

// Cuts a four-plane mask down to the two planes of the virtual die that pba lies on: mask 0110
// gives 10 for remap die 0 and 01 for remap die 1.
xt_u8 b47r_mask_conversion(const blk_geom *g, xt_u64 pba, xt_u8 mask)
{
    return addr_remap_die(g, pba) ? (xt_u8)((mask >> 2) & 3) : (xt_u8)(mask & 3);
}

// Marks the two planes belonging to the other virtual die as bad too, so only the half pba lies on
// can still count as good. Superblocks 0 and 1 keep their mask unchanged.
xt_u8 b47r_plane_mask_add(const blk_geom *g, xt_u64 pba, xt_u8 mask)
{
    if (addr_sblock(g, pba) <= 1)
        return mask;
    return (xt_u8)(mask | (addr_remap_die(g, pba) ? 0x3 : 0xC));
}

namespace {

// The remap of a formatted card, or the raw block (fast-cycle remap aside).
xt_u64 remap_of(const block_ctrl *bcp, xt_u64 pba, bool fmt)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 s = (xt_u16)addr_sblock(g, pba);
    if (fmt) {
        // Both remap tables are indexed by s, so an address beyond them passes through
        // untranslated.
        if (s >= cf->num_blk)
            return pba;
        const xt_u32 grp = addr_remap_group(g, pba);
        xt_u64 r = ((xt_u64)bm->remapBlockList[0][s] << cf->sw_off_blk) + low_bits(pba, cf->sw_off_blk);
        // The free system sets a superblock's parity swaps while it erases
        // it, and the table walkers (the qualification page, the checkpoint)
        // translate every superblock meanwhile: read whole.
        const xt_u16 e = __atomic_load_n(&bm->remapParityList[grp][s], __ATOMIC_RELAXED);
        // 0xFFFF marks a group without a parity swap in this superblock.
        if (e == 0xFFFF)
            return r;
        const xt_u32 p = (xt_u16)addr_phy_die_pos(g, pba);
        const xt_u32 h = addr_parity_pos(g, grp);
        // Exchanges die e with the group's last position h and leaves the others alone. Both are
        // positions across the whole superblock, not within the group: with 16 positions per
        // group, group 1 has h = 31, and e = 21 sends 21 to 31 and 31 to 21.
        const xt_u32 np = p == e ? h : (p == h ? e : p);
        r &= ~(g->blk_entrity_mask << cf->sw_off_ch);
        r += (xt_u64)np << cf->sw_off_ch;
        // The mask cleared above covers the remap-die bit on type 5, while np does not carry it,
        // so it is put back from pba.
        if (cf->nand_type == 5)
            r += (xt_u64)addr_remap_die(g, pba) << cf->sw_off_remap_die;
        return r;
    }
    if (blk_fast_cycle_mode(bcp) && s < RVN_FAST_CYCLE_BLOCKS) {
        const xt_u64 hb = (xt_u16)bcp->fast_cycle_remap[s];
        return (pba & ~(cf->sw_mask_blk << cf->sw_off_blk)) | (hb << cf->sw_off_blk);
    }
    return pba;
}

} // namespace

xt_u64 get_remap(const block_ctrl *bcp, xt_u64 pba) { return remap_of(bcp, pba, formatted(bcp)); }

// The map holds one nibble per die: nibble d is the position that die d moves to. With map 0x3120,
// applying turns 1 into 2, and undoing finds 2 in nibble 1 and returns 1. A zero map means no
// permutation, and lun and ce stay as they came.
void die_map(const block_ctrl *bcp, xt_u32 s, xt_u8 l2p_flag, xt_u64 *lun, xt_u64 *ce)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    if (s >= cf->num_blk)
        return;
    const xt_u64 map = bcp->block_manager.blockTable[s].l2p_die_map;
    if (map == 0)
        return;
    const xt_u32 lun_shift = cf->sw_off_lu - cf->sw_off_ce;
    const xt_u32 d = (xt_u32)((*lun << lun_shift) + *ce);
    xt_u32 dp = d;
    if (l2p_flag) {
        // The 64-bit map has room for 16 dies; a higher position is left as it is.
        dp = d < 16 ? (xt_u32)((map >> (4 * d)) & 0xF) : d;
    } else {
        for (xt_u32 i = 0; i < g->number_of_die; i++) {
            // If no nibble matches, dp keeps its starting value and the die stays unpermuted.
            if (((map >> (4 * i)) & 0xF) == d) {
                dp = i;
                break;
            }
        }
    }
    *lun = dp >> lun_shift;
    *ce = dp & cf->sw_mask_ce;
}

namespace {

// Applies the block remap and parity swap first, then the die and channel permutations, then
// repacks the fields at their hardware offsets. hw2ls_pba undoes the steps in the opposite order,
// so a change here needs its counterpart there.
xt_u64 xlat(const block_ctrl *bcp, xt_u64 pba, bool fmt)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u64 b = remap_of(bcp, pba, fmt);
    const xt_u64 page = (b >> cf->sw_off_pg) & cf->sw_mask_pg;
    xt_u64 lun = (b >> cf->sw_off_lu) & cf->sw_mask_lu;
    xt_u64 ce = (b >> cf->sw_off_ce) & cf->sw_mask_ce;
    const xt_u64 block = (b >> cf->sw_off_blk) & cf->sw_mask_blk;
    xt_u64 ch = (b >> cf->sw_off_ch) & (g->num_ch_total - 1);
    if (fmt) {
        // The permutation tables belong to the software superblock, so the index comes from pba
        // and not from the remapped address b.
        const xt_u32 s = addr_sblock(g, pba);
        if (s < cf->num_blk) {
            die_map(bcp, s, 1, &lun, &ce);
            ch = bcp->block_manager.blockTable[s].l2p_ch_map[ch & 0xF];
        }
    }
    xt_u64 low;
    // On type 5 the remap-die bit moves down to sit directly above the plane and offset bits.
    if (cf->nand_type == 5)
        low = (((pba >> cf->sw_off_remap_die) & cf->sw_mask_remap_die) << cf->sw_off_ch) + low_bits(pba, cf->sw_off_ch);
    else
        low = low_bits(b, cf->hw_off_pg);
    xt_u64 block_part;
    // A block number too large for the hardware field keeps its low bits there and sets bit 32 for
    // the overflow: with a mask of 0x3FF, block 0x405 becomes 5 plus bit 32.
    if (block > cf->hw_mask_blk)
        block_part = ((block & cf->hw_mask_blk) << cf->hw_off_blk) + 0x100000000ULL;
    else
        block_part = block << cf->hw_off_blk;
    return (page << cf->hw_off_pg) + (ch << cf->hw_off_ch) + (ce << cf->hw_off_ce) + (lun << cf->hw_off_lu) + low +
           block_part;
}

} // namespace

xt_u64 remap_xlat(const block_ctrl *bcp, xt_u64 pba) { return xlat(bcp, pba, formatted(bcp)); }

xt_u64 raw_xlat(const block_ctrl *bcp, xt_u64 pba) { return xlat(bcp, pba, false); }

xt_u64 blk_swpba_conv_hwpba(const block_ctrl *bcp, xt_u64 pba)
{
    if (addr_sblock(&bcp->geo, pba) >= bcp->block_manager.numOfSuperBlock) {
        BLK_LOG(bcp, RVN_BLK, PL_WNT, "invalid swpba %llxh\n", (unsigned long long)pba);
        return ~0ULL;
    }
    return remap_xlat(bcp, pba);
}

// The caller supplies s because the block field of hwpba is not looked at here. The die and
// channel permutations must be undone before the parity swap, whose table is indexed by logical
// positions.
xt_u64 hw2ls_pba(const block_ctrl *bcp, xt_u64 hwpba, xt_u32 s)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    xt_u64 low = low_bits(hwpba, cf->hw_off_pg);
    const xt_u64 page = (hwpba >> cf->hw_off_pg) & cf->hw_mask_pg;
    xt_u64 lun = (hwpba >> cf->hw_off_lu) & cf->hw_mask_lu;
    xt_u64 ce = (hwpba >> cf->hw_off_ce) & cf->hw_mask_ce;
    xt_u64 ch = (hwpba >> cf->hw_off_ch) & cf->hw_mask_ch;
    // A superblock outside the table (a hardware block no superblock uses)
    // has no permutations to undo.
    const bool in_table = s < cf->num_blk;
    if (in_table) {
        die_map(bcp, s, 0, &lun, &ce);
        ch = bcp->block_manager.blockTable[s].p2l_ch_map[ch & 0xF];
    }
    if (cf->nand_type == 5)
        low = low_bits(low, cf->sw_off_pl + 1) + (((hwpba >> (cf->hw_off_pl + 1)) & 1) << cf->sw_off_remap_die);
    const xt_u64 r = (page << cf->sw_off_pg) | ((xt_u64)s << cf->sw_off_blk) | (lun << cf->sw_off_lu) |
                     (ce << cf->sw_off_ce) | (ch << cf->sw_off_ch) | low;
    // Superblocks 0 and 1 are taken as never swapped, and an s outside the table must not index
    // remapParityList.
    if (s <= 1 || !in_table)
        return r;
    const xt_u32 grp = addr_remap_group(g, r);
    const xt_u16 e = __atomic_load_n(&bcp->block_manager.remapParityList[grp][s], __ATOMIC_RELAXED);
    if (e == 0xFFFF)
        return r;
    const xt_u32 p = addr_phy_die_pos(g, r);
    const xt_u32 in_group = (1u << (cf->sw_off_ce + 1 - cf->sw_off_ch)) - 1;
    xt_u32 np;
    // All ones within the group means the parity position, so the data really belongs to die e;
    // with 16 positions per group that is 15, 31 and so on.
    if ((p & in_group) == in_group)
        np = e;
    else if (p == e)
        np = addr_parity_pos(g, grp);
    else
        return r;
    return (r & ~(g->blk_phy_entrity_mask << cf->sw_off_ch)) | ((xt_u64)np << cf->sw_off_ch);
}

xt_u64 hw2sw_pba(const block_ctrl *bcp, xt_u64 hwpba)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    const BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 hb = (xt_u32)((hwpba >> cf->hw_off_blk) & cf->hw_mask_blk);
    auto list_at = [bcp](xt_u32 i) -> xt_u32 {
        return i < bcp->hw2sw_blk_list_len ? bcp->hw2sw_blk_list[i] : 0xFFFF;
    };
    // init_hw2sw_map skips entries that are 0, so the list has nothing for hardware block 0 and it
    // is answered directly as superblock 0.
    const xt_u32 s = hb == 0 ? 0 : list_at(hb);
    // On a drive that is down the bad number is tolerated: 0xFFFF goes on to hw2ls_pba, which
    // handles it as outside the table.
    if (s >= bm->numOfSuperBlock && !blk_drive_down(bcp)) {
        BLK_LOG(bcp, RVN_SYS, PL_ERR, "block %d out of range max=%d, hwPBA %llxh remap %d %d %d\n", s,
                bm->numOfSuperBlock, (unsigned long long)hwpba, list_at(s), list_at(s + 1), list_at(s + 2));
        BLK_ASSERT(bcp);
    }
    const xt_u64 r = hw2ls_pba(bcp, hwpba, s);
    // Adds to the check above only when numOfSuperBlock is larger than num_blk.
    if (s == cf->num_blk && !blk_drive_down(bcp))
        BLK_ASSERT(bcp);
    return r;
}

void init_hw2sw_map(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    // Clearing first drops mappings from an earlier remap; 0xFFFF then stands for a hardware block
    // without a superblock.
    for (xt_u32 i = 0; i < bcp->hw2sw_blk_list_len; i++)
        bcp->hw2sw_blk_list[i] = 0xFFFF;
    const xt_u16 *remap = bcp->block_manager.remapBlockList[0];
    for (xt_u32 s = 0; s < cf->num_blk; s++) {
        const xt_u32 t = remap[s];
        if (t == 0)
            continue;
        // Fast-cycle mode may remap to blocks past num_blk, so there only the length of the list
        // limits the target.
        const bool legal = blk_fast_cycle_mode(bcp) ? t < bcp->hw2sw_blk_list_len : t < cf->num_blk;
        if (!legal || t >= bcp->hw2sw_blk_list_len) {
            if (!blk_drive_down(bcp)) {
                BLK_LOG(bcp, RVN_SYS, PL_ERR, "%s remap[%d] = %d illegal.\n", __func__, s, t);
                BLK_ASSERT(bcp);
            }
            continue;
        }
        // If two superblocks name the same hardware block, the higher one wins.
        bcp->hw2sw_blk_list[t] = (xt_u16)s;
        BLK_LOG(bcp, RVN_INIT, PL_LOG, "%s: hw2sw_blk_list[%d] = %d\n", __func__, t, s);
    }
}

xt_u32 get_sw_sblock(const block_ctrl *bcp, xt_u32 hwblk)
{
    const xt_u16 *remap = bcp->block_manager.remapBlockList[0];
    const xt_u32 num_blk = bcp->geo.cf->num_blk;
    // Outside fast-cycle mode the search starts at hwblk itself, so it relies on no superblock
    // above hwblk being remapped down to it.
    xt_u32 top = blk_fast_cycle_mode(bcp) ? RVN_FAST_CYCLE_BLOCKS - 1 : hwblk;
    if (top >= num_blk)
        top = num_blk - 1;
    // The test-then-decrement form lets the unsigned index reach 0 without wrapping: top = 2
    // visits 2, 1, 0.
    for (xt_u32 i = top + 1; i-- > 0;) {
        if (remap[i] == hwblk) {
            if (blk_fast_cycle_mode(bcp) && i == 0)
                BLK_LOG(bcp, RVN_READ, PL_ACT, "hwblk %d\n", hwblk);
            return i;
        }
    }
    // Not found looks the same as a match at superblock 0, so the result alone cannot tell a
    // caller which it was.
    return 0;
}
