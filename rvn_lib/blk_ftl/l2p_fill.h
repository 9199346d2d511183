// Lookup fill: the longest prefix of a lookup whose compressed chunks lie one
// after the other inside one buffer-to-NAND unit, returned as one physical
// run; the single-LBA entry read and the run helpers.
#pragma once

#include "l2p_mpage.h"

// The fill's view of a lookup: its zone and the zone LBA of its first LBA.
typedef struct fill_lookup_ctx {
    xt_u32 zone;
    xt_u32 lba_inzone;
    struct l2p_lookup_ctx *lookup_ctx;
} fill_lookup_ctx;

// Lookup fill: one physical run from the page the lookup found. With the
// driver's read-ahead ring as `prefetch` the LBAs of the run are marked: each
// takes the ring's next slot from its head, which keeps the real entry, and
// the page holds the slot's marker. With `hot_read` set in the lookup,
// markers of consecutive slots are returned as a run of their own.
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
// Where a flex map keeps one LBA (no lock: for a quiet zone).
typedef struct flex_lba_where {
    xt_u64 pba;        // the LBA's 36-bit address; 40 bits of ones when it has none
    xt_u64 leading;    // the group's primary entry
    xt_u32 off;        // the LBA's position in its group
    xt_u32 location;   // 0 in the primary entry's run, 1 in an extended entry
    xt_u32 bitmap;     // the LBA's bit of the group's present-blocks byte
} flex_lba_where;
// ERROR_UNKNOWN (logged as from `fn`) when the LBA's zone has no page for it
// or the page is not a primary page.
qlmError flex_lba_info(qlm_mul_drv *drive, xt_u64 lba, const char *fn, flex_lba_where *w);
xt_u8 get_len_from_map_entry(qlm_mul_drv *drive, rb_mentry *run, xt_u32 k);
// Logs everything the map holds for one LBA (no lock: for a quiet zone);
// answers 0.
xt_u32 debug_query_l2p(qlm_mul_drv *drive, xt_u64 lba);
// Read-ahead marking of one radix entry (zone LBA of the fill's zone) and of
// `count` LBAs of a flex page from ring slot `*ring_idx` on (advanced).
void flat_prefetch_set(struct qlm_mpage *page, prefetch_mgm *slot, fill_lookup_ctx *fill, xt_u64 zone_lba);
void l2p_prefetch_set(qlm_mul_drv *drive, struct qlm_mpage *page, prefetch_mgm *slot, fill_lookup_ctx *fill,
                      xt_u64 zone_lba, xt_u32 count, xt_u32 *ring_idx);
