// Routing inside a zone and the zone table: the routing leaf of 512 slots
// that leads from a zone-relative LBA to its map page, the second-layer pages
// of flex maps, and the two-level table from a zone number to its leaf.
#pragma once

#include "l2p_mpage.h"

#define ROUT_SLOTS 512u
#define ROUT_EXT_LBAS 128000u  // LBAs one second-layer page covers
#define ROUT_ALLOC_TRIES 10
enum { _ROUT_INIT = 0, _ROUT_FREE = 1 };

// A routing slot holds a page, nothing (a value below 4,096 or all ones),
// or, odd, the media location of a page moved out of memory.
static inline bool l2p_slot_on_media(const void *slot)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(slot);
    return (v & 1) && v != ~uintptr_t(0);
}
static inline mentry l2p_slot_location(const void *slot)
{
    mentry e;
    e.data = reinterpret_cast<uintptr_t>(slot) >> 1;
    return e;
}
static inline qlm_mpage *l2p_location_slot(mentry location)
{
    return reinterpret_cast<qlm_mpage *>(static_cast<uintptr_t>(location.data << 1 | 1));
}

qlmError radix_rout_tree_init(qlm_mul_drv *drive, qlm_mpage ***slot, xt_u32 num_lba);
qlmError radix_rout_tree_free(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u32 num_lba);
void *alloc_page_with_retry(qlm_mul_drv *drive, xt_u32 order);
// Index of the page of a zone-relative LBA and the remainder; (all ones, 0)
// for a page kind without routing.
xt_u32 mpage_index_in_zone(qlm_mul_drv *drive, xt_u64 lba_in_zone, xt_u32 *rem);
qlm_mpage *rout_tree_lookup(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u64 lba_in_zone, qlm_mpage ***slot,
                            xt_u64 *first_lba);
xt_u32 get_num_lba_in_mpage(qlm_mul_drv *drive, qlm_mpage **rtree_leaf, xt_u64 lba_start, xt_u64 target_lba,
                            qlm_mpage *page, xt_u64 first_lba_mpage, xt_u64 start_lba_inz);
// The slot of a zone-relative LBA in a leaf (null without a leaf); the
// caller holds the zone lock to read it.
qlm_mpage **rout_slot_of(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u64 lba_in_zone);
qlm_mpage **get_rout_slot_ptr(qlm_mul_drv *drive, xt_u32 zone, xt_u64 lba_start);
// Debug hook: routing is always the two-level radix layout, which it names.
void print_routing_tree(qlm_mul_drv *drive);

void **l2p_tree_alloc(qlm_mul_drv *drive, xt_u64 logical_cap);
void l2p_tree_release(qlm_mul_drv *drive);
void radix_routing_tree_mem_magr_zone_range(qlm_mul_drv *drive, void **table, xt_u32 op, xt_u32 start_zone,
                                            xt_u32 zone_num, xt_u32 no_mpage_init);
