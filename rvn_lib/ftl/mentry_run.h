// Chunk addresses of map-entry runs: a run is a chunk followed by the chunks
// of the following logical blocks, stored back to back; only the first entry
// and the compressed lengths of the others are kept. A chunk never crosses
// from one die page into the next: when it does not fit it starts at byte 0
// of the next die page in program order.
#pragma once

#include "sblock_layout.h"

// Entry of chunk pos_ctx->off of the run pos_ctx->map_entry; sets
// pos_ctx->b2n_pba. *status: page_space_offset's status, ERROR_ASSERT for an
// uncompressed entry with a header position, ERROR_INVALID_PARAM for a chunk
// beyond the run.
mentry blk_get_pba(const block_ctrl *bcp, blk_ftl_pos_ctx *pos_ctx, qlmError *status);
// The same walk from a header position, with the lengths of every chunk given
// (cmp_len[i] the length of chunk i): the entry of chunk off + 1.
mentry blk_get_pba_raw(const block_ctrl *bcp, xt_u16 ep_idx, xt_u16 ccp_off, xt_u8 num, xt_u8 slc_mode,
                       xt_u8 comp_stream, xt_u64 pba, const xt_u8 *cmp_len, xt_u16 off, qlmError *status);
// blk_get_pba, and whether the result lies on the same die page as the run's first chunk.
mentry blk_get_next_pba(const block_ctrl *bcp, blk_ftl_pos_ctx *pos_ctx, xt_u8 *same_b2n, qlmError *status);
// Entries of the size chunks that follow entry's chunk.
qlmError blk_extend_flex_mentry(const block_ctrl *bcp, xt_u64 entry, xt_u8 size, const xt_u8 *clens,
                                xt_u64 *ret_mentries);
// start: the run's first entry; end: the position just past its last chunk.
void blk_get_pba_range(const block_ctrl *bcp, const rb_mentry *entry, mentry *start, mentry *end);
// 1 when the cnt entries are consecutive chunks of one contiguous run.
int blk_seq_pba_checker(const block_ctrl *bcp, const mentry *entries, xt_u8 cnt);
// Diagnostic self-check of the contiguity check on four generated entries of
// a random die page. Returns the check's result, or -1 when the drawn die did
// not qualify (no entries built).
int blk_seq_pba_test(const block_ctrl *bcp);
// Points the entry at the superblock's first valid PBA, other fields kept.
void blk_sblock2rvn_pba(const block_ctrl *bcp, xt_u64 sblock, mentry *entry);
