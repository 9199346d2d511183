// The drive's map context: zone geometry, the two sets of zone locks, the
// map-page allocation and the reference counts of extended map pages; the
// zone helpers and zone locks every map operation uses.
#pragma once

#include "qlm_blk_ftl.h"

struct qlm_gen_mm;

#define L2P_RADIX_ENTRIES 250u      // entries of a radix or extended page
#define L2P_MAX_ZONES 524288u
#define L2P_MAX_LBA_PER_ZONE 0x40000u
#define L2P_LOCK_BLOCKS 512u
#define L2P_LOCKS_PER_BLOCK 1024u
#define L2P_ZONE_TABLE_FIRST 1024u  // pointers of the zone table's first level
#define L2P_ZONES_PER_PAGE 512u     // zone slots of a second-level page
#define L2P_CTX_ORDER 2             // the context is a 16 KiB block

enum qlm_rout_type { RADIX_ROUTING = 0 };
enum mpage_kind { LEGACY_MPAGE = 0, RADIX_MPAGE = 1, FLEX_MPAGE = 2, SORT_MPAGE = 3 };

typedef struct qlm_l2pmap_ctx {
    qlm_spinlock_t mpage_alloc_lock;  // the spare half page and the two totals
    void *sys_page;                   // spare 2 KiB half, or none
    qlm_rwlock_t *zone_lock[L2P_LOCK_BLOCKS];           // run-time zone locks
    qlm_spinlock_t *pf_scn_zone_lock[L2P_LOCK_BLOCKS];  // replay zone locks
    xt_u64 virt_cap;                  // LBAs the map covers
    xt_u64 tot_mpage_alloc;
    xt_u64 tot_mpage_free;
    xt_u32 num_sector_per_zone;
    xt_u32 num_sector_last_zone;      // 8 x lba_last_zone + 8 (print only)
    xt_u32 zone_sector_shift;
    xt_u32 lba_per_zone;
    xt_u32 lba_last_zone;
    xt_u32 valid_zone_num;
    xt_u32 num_radix_leave;           // second-level pages of the zone table
    xt_u32 order_lba_per_zone;
    xt_u32 num_entry_mpage;
    xt_u32 rout_type;                 // qlm_rout_type
    xt_u32 mpage_type;                // mpage_kind
    xt_u32 init_done;
    xt_u32 lba_num_last_mpage;
    xt_u32 ext_mpage_per_zone;
    struct qlm_gen_mm *ext_mpage_ref_cnt;
    qlm_spinlock_t ref_cnt_lock;
    xt_u32 rsvd;
    // Map pages live in the slab; `resident` counts those in the routing.
    // A map kept within the drive's mpage_resident_max moves clean pages
    // out (their slot then holds their media location) and reads them back
    // on demand; the eviction hand walks the slots zone by zone.
    struct mpage_slab_s *slab;
    qlm_atomic64_t resident;
    qlm_atomic_t evicting;            // one evictor at a time
    qlm_atomic_t room_calls;
    xt_u32 evict_zone, evict_slot;
    qlm_atomic64_t page_ins, page_in_fails, evictions;
    // Journaled trims between their map update and the journal's stamping
    // of the pages they changed: those pages differ from their media copy
    // without being dirty, so no page moves out meanwhile.
    qlm_atomic_t trims_open;
    xt_u16 *ext_ref_cnt;              // flex maps: one count an extended page slot (ref_cnt_lock)
} qlm_l2pmap_ctx;
static_assert(sizeof(qlm_l2pmap_ctx) <= (4096u << L2P_CTX_ORDER));

struct qlm_mpage;
struct l2p_lookup_ctx;
struct l2p_update_ctx;

// Zone geometry of a capacity: a pure function of the capacity and the map
// unit.
typedef struct l2p_zone_geom {
    xt_u32 lba_per_zone;
    xt_u32 order_lba_per_zone;
    xt_u32 valid_zone_num;
    xt_u32 lba_last_zone;
    xt_u32 num_radix_leave;
    xt_u32 ext_mpage_per_zone;
    xt_u32 num_entry_mpage;
    xt_u32 lba_num_last_mpage;
    xt_u32 mpages_per_zone;  // m of the build's log
    xt_u32 leaves_per_zone;  // n of the build's log
} l2p_zone_geom;
// ERROR_INVALID_PARAM for a map unit other than 1, 4 or 8 or a capacity that
// needs more zones than the zone table holds.
qlmError l2p_zone_geometry(xt_u64 cap, xt_u32 fmap_size, l2p_zone_geom *out);
// LBAs one map page covers (250, 664 or 1,000).
static inline xt_u32 l2p_lba_per_mpage(const qlm_l2pmap_ctx *m, xt_u32 fmap_size)
{
    return m->num_entry_mpage * fmap_size;
}
// Map pages (primary or radix) that cover the map's capacity.
static inline xt_u64 l2p_map_pages(const qlm_l2pmap_ctx *m, xt_u32 fmap_size)
{
    const xt_u32 per = l2p_lba_per_mpage(m, fmap_size);
    return per ? (m->virt_cap + per - 1) / per : 0;
}

qlmError qlm_l2p_map_ctx_init(qlm_mul_drv *drive, xt_u64 cap);
void qlm_l2p_map_ctx_release(qlm_mul_drv *drive);
void **l2p_map_init(qlm_mul_drv *drive, xt_u64 cap);
void l2p_map_release(qlm_mul_drv *drive);

xt_u32 get_radix_zone(qlm_mul_drv *drive, xt_u64 lba);
static inline xt_u64 get_start_lba_inzone(qlm_mul_drv *drive, xt_u32 zone)
{
    return static_cast<xt_u64>(zone) << drive->l2pmap_ctx->order_lba_per_zone;
}
struct qlm_mpage **_get_rtree_root(qlm_mul_drv *drive, xt_u32 zone);
xt_u32 get_zone_lba_num(qlm_mul_drv *drive, xt_u32 zone);
xt_u64 l2p_get_start_lba_of_mpage(qlm_mul_drv *drive, struct qlm_mpage *page);
// A zone's lock guards its slots (which page is in memory, on the media or
// not made yet), its pages' entries and headers and the read-ahead markers
// in them. ZONE_LOCK takes it whole (every change); ZONE_LOCK_SHARED beside
// other lookups, for a lookup that changes nothing under it but counts of its
// own kept in atomics (a hot read's hold on a read-ahead slot). Each unlock
// matches its lock.
enum { ZONE_LOCK = 0, ZONE_UNLOCK = 1, ZONE_LOCK_SHARED = 2, ZONE_UNLOCK_SHARED = 3 };
qlmError map_radix_zone_lock(qlm_mul_drv *drive, xt_u32 zone, xt_u32 op, unsigned long *flags, xt_u64 *start_time);
// The zone's lock taken and given back whole around a map-page access, the
// interrupt state saved at `flags`; `debug_loc` names the caller in the
// message a zone beyond the map's reach logs (it then asserts and locks
// nothing).
qlmError radix_zone_lock(qlm_mul_drv *drive, xt_u32 zone, unsigned long *flags, xt_u64 *start_time, xt_u32 debug_loc);
qlmError radix_zone_unlock(qlm_mul_drv *drive, xt_u32 zone, unsigned long *flags, xt_u64 *start_time,
                           xt_u32 debug_loc);
qlmError pf_scn_radix_zone_lock(qlm_mul_drv *drive, xt_u32 zone, xt_u32 op, unsigned long *flags);

// Capacity change: the check of a target capacity (c <= target <= 4c, c the
// master record's capacity, and within the zone locks' reach) and the resize
// of the zone table to a new capacity (zone size unchanged).
qlmError l2p_map_change_cap_check(qlm_mul_drv *drive, xt_u64 target);
qlmError l2p_change_cap_rout_update(qlm_mul_drv *drive, xt_u64 cap);
// Walks LBAs 0 to length - 1 one map page at a time: ERROR_UNKNOWN (logged)
// at the first LBA without a page or with a page of another zone or one
// never written to media; the start argument is not read.
qlmError lba_range_mpage_sanity_check(qlm_mul_drv *drive, xt_u64 lba_start, xt_u64 length);

// Lookup and update interface.
qlmError l2p_map_general_check(qlm_mul_drv *drive, xt_u64 lba);
qlmError l2p_map_lookup(qlm_mul_drv *drive, struct l2p_lookup_ctx *ctx, struct qlm_mpage **page, xt_u32 debug);
qlmError l2p_tree_lookup(qlm_mul_drv *drive, struct l2p_lookup_ctx *ctx, struct qlm_mpage **page, xt_u32 debug);
qlmError l2p_map_update(qlm_mul_drv *drive, struct l2p_update_ctx *ctx);
qlmError l2p_tree_update(qlm_mul_drv *drive, struct l2p_update_ctx *ctx);
qlmError l2p_map_delete(qlm_mul_drv *drive, struct l2p_update_ctx *ctx);
qlmError dummy_discard_handle(qlm_mul_drv *drive, struct l2p_update_ctx *ctx);
// A lookup or update waiting for its page to be read in: registered for the
// page-in's completion. Lookups and updates read their pages back
// themselves (without the zone lock), so nothing is registered: both
// answer 0 and keep nothing.
qlmError qlm_l2p_lplist_rgst(qlm_mul_drv *drive, struct l2p_lookup_ctx *ctx, struct qlm_mpage *page);
qlmError qlm_l2p_uplist_rgst(qlm_mul_drv *drive, struct l2p_update_ctx *ctx, struct qlm_mpage *page);
// The map's hook for a map-log read of garbage collection that found a
// corrupt location; the map has nothing to mend there (answers 0).
qlmError l2p_corruption_check(qlm_mul_drv *drive, xt_u64 location);

