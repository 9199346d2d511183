// Program order of a superblock: program unit by program unit in page order,
// inside a unit die position by die position (parity and all-bad dies
// skipped), inside a die the pages of the unit in ascending order. The system
// stream is programmed page by page. Two PBAs are ordered by this order, not
// numerically.
#pragma once

#include "address.h"

// The PBA with its page replaced by the first page of its program unit.
xt_u64 get_front_pba(const block_ctrl *bcp, xt_u64 pba);
// Write-unit address: the front PBA with the bits below the die base cleared.
xt_u64 blk_pba2b2n(const block_ctrl *bcp, xt_u64 pba);
// Number of valid die positions of superblock s (parity positions counted
// only with all_data_flag).
xt_u32 blk_valid_die_count(const block_ctrl *bcp, xt_u32 s, xt_u32 all_data_flag);
// First good unit of write unit number b2n_off of superblock s; no address
// (RVN_PBA_MASK) for a superblock without valid die positions.
mentry blk_get_b2n_pba(const block_ctrl *bcp, xt_u32 b2n_off, xt_u64 sblock, xt_u32 all_data_flag);
// Write-unit address of the next write unit in program order.
xt_u64 get_next_b2n_pba(const block_ctrl *bcp, xt_u64 pba, xt_u32 stream, xt_u32 seq_rd);
// -1 when pba1 was programmed before pba2, 0 equal, 1 after.
xt_8 blk_compare_pba(const block_ctrl *bcp, xt_u64 pba1, xt_u64 pba2);
// The same order with the superblock fields ignored and no stream rule.
xt_8 blk_compare_pba_ua(const block_ctrl *bcp, xt_u64 pba1, xt_u64 pba2);
// Read-ahead check: 0 when pba lies in the stream's open superblock beyond
// its append point (not written yet), else 1.
xt_u8 check_read_pba(block_ctrl *bcp, xt_u64 pba, xt_u32 stream);
