// Lookup fill: the longest prefix of a lookup whose compressed chunks lie one
// after the other inside one buffer-to-NAND unit, returned as one physical
// run; the single-LBA entry read and the run helpers.
#pragma once

#include "l2p_mpage.h"

// Lookup fill: one physical run from the page the lookup found.
qlmError l2p_fill_lookup_ctx(qlm_mul_drv *drive, struct l2p_lookup_ctx *ctx, struct qlm_mpage *page, void *prefetch,
                             xt_u32 debug);
qlmError flat_fill_lookup_ctx(qlm_mul_drv *drive, struct l2p_lookup_ctx *ctx, struct qlm_mpage *page,
                              void *prefetch, xt_u32 debug);
qlmError flex_fill_lookup_ctx(qlm_mul_drv *drive, struct l2p_lookup_ctx *ctx, struct qlm_mpage *page,
                              void *prefetch, xt_u32 debug);
// Offers `*count` LBAs of a group from position `pos` (the group's primary
// entry `group`; none for a single entry) to the run: 0 when all joined, 1
// when the run ends with *count LBAs taken (0: none).
int qlm_update_rb_mentry(qlm_mul_drv *drive, rb_mentry *run, mentry entry, xt_u32 *count, const void *group,
                         mentry *prev, xt_u32 pos);
int qlm_update_rb_mentry_flat(qlm_mul_drv *drive, rb_mentry *run, mentry entry, xt_u32 header_type, xt_u32 off,
                              mentry *prev);
xt_u64 single_lba_read(qlm_mul_drv *drive, xt_u64 lba, struct qlm_mpage **page, rb_mentry *buf, xt_u32 len_only);
xt_u64 get_pba_from_map_entry(qlm_mul_drv *drive, rb_mentry *run, xt_u32 k);
xt_u8 get_len_from_map_entry(qlm_mul_drv *drive, rb_mentry *run, xt_u32 k);
// Logs everything the map holds for one LBA (no lock: for a quiet zone);
// answers 0.
xt_u32 debug_query_l2p(qlm_mul_drv *drive, xt_u64 lba);
