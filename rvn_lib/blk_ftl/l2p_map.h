// The drive's map context: zone geometry, the two sets of zone locks, the
// map-page allocation and the reference counts of extended map pages.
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
    qlm_spinlock_t *zone_lock[L2P_LOCK_BLOCKS];         // run-time zone locks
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
} qlm_l2pmap_ctx;
static_assert(sizeof(qlm_l2pmap_ctx) <= (4096u << L2P_CTX_ORDER));
