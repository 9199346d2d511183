// Where data lies inside a superblock: every page row is cut into parity
// groups of 32 die positions, die 31 of each group holds the parity, and bad
// planes are skipped through per-superblock skip maps. Writers and readers of
// both libraries count data positions in this order.
//
// Everything here is allocation- and lock-free; the skip maps change only when
// a superblock is (re)bound or reloaded.
#pragma once

#include "address.h"
#include "page_table.h"

// Skip-map record of group grp of superblock s: the map (slots_per_group
// entries), then valid_b2n and valid_off.
static inline xt_u16 *skip_rec(xt_u16 *const tbl[], const blk_geom *g, xt_u32 s, xt_u32 grp)
{
    const xt_u32 b = g->parity_map_group_bits;
    return tbl[s & ((1u << b) - 1)] + ((size_t)(s >> b) * g->groups + grp) * (g->slots_per_group + 2);
}
static inline xt_u16 skip_valid_b2n(const blk_geom *g, const xt_u16 *rec) { return rec[g->slots_per_group]; }
static inline xt_u16 skip_valid_off(const blk_geom *g, const xt_u16 *rec) { return rec[g->slots_per_group + 1]; }

// Layout terms of a software PBA.
static inline xt_u32 lay_group(const blk_geom *g, xt_u64 pba)
{
    const qlm_board_nand_type *cf = g->cf;
    return (xt_u32)((pba >> (cf->sw_off_ce + 1)) & ((1ULL << (cf->sw_off_pg - cf->sw_off_ce - 1)) - 1));
}
static inline xt_u32 lay_slot(const blk_geom *g, xt_u64 pba)
{
    return (xt_u32)(pba & ((1ULL << (g->cf->sw_off_ce + 1)) - 1));
}
static inline xt_u32 lay_die_in_group(const blk_geom *g, xt_u32 slot) { return (slot >> g->cf->sw_off_ch) & 31; }
static inline xt_u64 lay_sblock_start(const blk_geom *g, xt_u64 s) { return s << g->cf->sw_off_blk; }

void create_skip_maps(block_ctrl *bcp, xt_u32 sblock, xt_u8 stream);
void recover_skip_maps(block_ctrl *bcp);
xt_u32 get_sblock_space(const block_ctrl *bcp, xt_u32 sblock, xt_u8 data_flag);
xt_u64 get_first_pba(const block_ctrl *bcp, xt_u16 sblock);
xt_u64 get_first_valid_pba_sblock(const block_ctrl *bcp, xt_u32 sblock);
xt_u64 get_first_valid_pba_stripe(const block_ctrl *bcp, xt_u64 pba);
xt_u32 pba2offset(const block_ctrl *bcp, xt_u64 pba);
xt_u64 pba_shift(const block_ctrl *bcp, xt_u64 pba, xt_u32 offset);
xt_u64 get_last_pba(const block_ctrl *bcp, xt_u16 sblock);
xt_u64 get_last_parity_pba(const block_ctrl *bcp, xt_u16 sblock);
xt_u64 get_parity_pba(const block_ctrl *bcp, xt_u64 pba, xt_u8 stream);
xt_u32 get_block_commit_len(const block_ctrl *bcp, xt_u16 sblock, xt_u32 *head_off, xt_u32 user_data_flag);
xt_u64 get_append_point(const block_ctrl *bcp, xt_u16 sblock, xt_u32 user_data_flag);
xt_u64 get_offset_pba(const block_ctrl *bcp, xt_u16 sblock, xt_64 back_off, xt_u32 data_flag);
xt_u32 get_data_space(const block_ctrl *bcp, xt_u64 lspba);
xt_u32 get_offset_in_parity(const block_ctrl *bcp, xt_u64 lspba);
xt_u8 isfirstpba_paritygroup(const block_ctrl *bcp, xt_u64 lspba);
xt_u32 get_paritygroup_size(const block_ctrl *bcp, xt_u64 lspba, xt_u8 offset_flag);
xt_u32 get_padding_size(const block_ctrl *bcp, xt_u64 lspba);
xt_u32 get_parity_size(const block_ctrl *bcp, xt_u32 sblock, xt_u8 group_id);
xt_u32 get_parity_b2n_num(const block_ctrl *bcp, xt_u32 sblock, xt_u8 group_id);
xt_u32 get_parity_offset(const block_ctrl *bcp, xt_u32 sblock, xt_u8 group_id, xt_u64 pba);
xt_u8 get_vbd_pl_mask(const block_ctrl *bcp, xt_u64 pba);
xt_u8 get_bd_pl_mask(const block_ctrl *bcp, xt_u64 pba);
// Folds the grown bad planes of a superblock into its bad planes; 1 when any die was folded.
xt_u8 update_gbb_map(block_ctrl *bcp, xt_u32 sblock);
// Checks that moving pba back to the front of its program unit does not land
// on the superblock's first PBA (an impossible state: FTL assert). Always 1.
xt_u64 get_prev_b2n_pba(const block_ctrl *bcp, xt_u64 pba, xt_u8 stream);
// 1 once the parity of the PBA's group row is programmed.
xt_u32 blk_parity_written(const block_ctrl *bcp, xt_u64 pba);
// The same unit on the next die.
static inline xt_u64 fm_mirror_pba(const block_ctrl *bcp, xt_u64 pba) { return pba + (1ULL << bcp->geo.cf->sw_off_ch); }

// Bytes from the start of the PBA's unit to the end of its die page's good
// units; ERROR_ASSERT (also in *status) for a PBA outside the tables.
xt_u32 page_space_offset(const block_ctrl *bcp, xt_u64 pba, qlmError *status);
// Unit holding the next chunk's header and the header's byte in it (*hdr).
xt_u64 next_header_pba(const block_ctrl *bcp, xt_u64 pba, xt_u8 cross, xt_u8 slc_mode, xt_u32 end, xt_u32 space,
                       xt_u32 len, xt_u16 *hdr);
