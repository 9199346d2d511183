// Software and hardware address forms and the translation between them.
// Every layout is read from the card's geometry descriptor; nothing here
// fixes a bit position. All functions are allocation- and lock-free.
#pragma once

#include "block.h"

#define RVN_PBA_MASK 0xFFFFFFFFFULL

// Fields of a software PBA.
static inline xt_u32 addr_sblock(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->sw_off_blk) & g->cf->sw_mask_blk);
}
static inline xt_u32 addr_page(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->sw_off_pg) & g->cf->sw_mask_pg);
}
static inline xt_u32 addr_lun(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->sw_off_lu) & g->cf->sw_mask_lu);
}
static inline xt_u32 addr_ce(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->sw_off_ce) & g->cf->sw_mask_ce);
}
static inline xt_u32 addr_ch(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->sw_off_ch) & (g->num_ch_total - 1));
}
static inline xt_u32 addr_remap_die(const blk_geom *g, xt_u64 pba)
{
    return g->cf->nand_type == 5 ? (xt_u32)((pba >> g->cf->sw_off_remap_die) & g->cf->sw_mask_remap_die) : 0;
}
// Plane; on NAND type 5 the planes of the remap die count as 2 and 3.
static inline xt_u32 addr_plane(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->hw_off_pl) & g->cf->sw_mask_pl) + addr_remap_die(g, pba) * 2;
}
static inline xt_u32 addr_off(const blk_geom *g, xt_u64 pba) { return (xt_u32)(pba & g->cf->hw_mask_of); }
// Software die position (channel, chip enable, LUN and on type 5 the remap-die bit).
static inline xt_u32 addr_die_pos(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->sw_off_ch) & g->blk_entrity_mask);
}
// Index of the die's bad-plane byte.
static inline xt_u32 addr_phy_die_pos(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)((pba >> g->cf->sw_off_ch) & g->blk_phy_entrity_mask);
}
// Parity group of the remap tables (on type 5 without the remap-die bit).
static inline xt_u32 addr_remap_group(const blk_geom *g, xt_u64 pba)
{
    const xt_u32 top = g->cf->nand_type == 5 ? g->cf->sw_off_pg - 2 : g->cf->sw_off_pg - 1;
    return (xt_u32)((pba >> (g->cf->sw_off_ce + 1)) & ((1ULL << (top - g->cf->sw_off_ce)) - 1));
}
// Last die position of parity group grp: its parity die.
static inline xt_u32 addr_parity_pos(const blk_geom *g, xt_u32 grp)
{
    return ((grp + 1) << (g->cf->sw_off_ce + 1 - g->cf->sw_off_ch)) - 1;
}
// Field form to software PBA with superblock 0 (rvn_compose_ua_pba).
xt_u64 addr_compose_ua(const blk_geom *g, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 ch, xt_u32 plane,
                       xt_u32 off);
// Vendor combine: fields placed one after the other, each field's bits cleared first.
xt_u64 addr_combine(const blk_geom *g, xt_u32 ch, xt_u32 ce, xt_u32 lun, xt_u32 plane, xt_u32 blk,
                    xt_u32 page, xt_u32 offset);
// Vendor layout: channel, chip enable, LUN, plane, superblock, page, unit.
void addr_layout(const blk_geom *g, xt_u64 pba, xt_u32 out[7]);

// NAND type 5 bad-plane masks of the virtual die of pba.
xt_u8 b47r_mask_conversion(const blk_geom *g, xt_u64 pba, xt_u8 mask);
xt_u8 b47r_plane_mask_add(const blk_geom *g, xt_u64 pba, xt_u8 mask);

// Reserve-block remap and parity-die swap of a software PBA.
xt_u64 get_remap(const block_ctrl *bcp, xt_u64 pba);
// Applies (l2p_flag 1) or undoes (0) the die permutation of superblock s.
void die_map(const block_ctrl *bcp, xt_u32 s, xt_u8 l2p_flag, xt_u64 *lun, xt_u64 *ce);
// Software to hardware PBA.
xt_u64 remap_xlat(const block_ctrl *bcp, xt_u64 pba);
// The hardware address as an unformatted card has it: the raw block, no
// reserve remap and no die or channel permutation (the fast-cycle remap
// still applies). The bad-block scan reports read the raw planes with it
// while the formatted drive goes on translating its own traffic.
xt_u64 raw_xlat(const block_ctrl *bcp, xt_u64 pba);
// Software to hardware with the superblock checked: all ones above the superblock count.
xt_u64 blk_swpba_conv_hwpba(const block_ctrl *bcp, xt_u64 pba);
// Hardware PBA to software PBA inside superblock s.
xt_u64 hw2ls_pba(const block_ctrl *bcp, xt_u64 hwpba, xt_u32 s);
// Hardware PBA to software PBA through the reverse block list.
xt_u64 hw2sw_pba(const block_ctrl *bcp, xt_u64 hwpba);
// Rebuilds the reverse block list from remapBlockList row 0.
void init_hw2sw_map(block_ctrl *bcp);
// Superblock whose remapBlockList entry is hwblk (searched downwards), 0 when none.
xt_u32 get_sw_sblock(const block_ctrl *bcp, xt_u32 hwblk);
