// Namespaces of a drive: the drive's logical sectors cut into LBA entries of
// one map zone each, kept in a pool (namespace 0, the device space), from
// which up to 64 namespaces take lists of entries. A namespace's own sector
// space is contiguous; the device entries it owns need not be. The manager
// also translates a request's namespace sectors into one or two device
// sector ranges, and saves the namespaces' sizes and device entries in the
// super-block table's namespace map so that a start finds them again.
//
// No operation takes a lock: the driver serialises creation, deletion,
// initialisation and exit of one drive, and translates no request of a
// namespace while it is created or deleted.
#pragma once

#include <cstddef>

#include "qlm_blk_ftl.h"

enum __qlm_namespace_id {
    QLM_NAMESPACE_ID_pool = 0,
    QLM_NAMESPACE_ID_1 = 1,
    QLM_NAMESPACE_ID_default = 1,
    QLM_NAMESPACE_ID_first = 1,
    QLM_NAMESPACE_ID_32 = 32,
    QLM_NAMESPACE_ID_64 = 64,
    QLM_NAMESPACE_ID_last = 64,
    QLM_NAMESPACE_ID_max = 65,
};
#define QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER 1024u
#define QLM_NAMESPACE_LBA_PAGE_NUMBER 512u
#define QLM_ZONE_CONTEXT_PAGES 505u
#define QLM_NSPC_TRAILER 0xE0Du
#define ORVEL_MAX_NS 32u
#ifndef INVALID_32BIT
#define INVALID_32BIT 0xFFFFFFFFu
#endif

typedef union qlm_lba_entry_t {
    xt_u32 entry_info;
    struct {
        xt_u32 entry_id : 20;
        xt_u32 free_pool : 1;
        xt_u32 entry_valid : 1;
        xt_u32 rsvd : 2;
        xt_u32 table_id : 8;
    };
} qlm_lba_entry_t;
static_assert(sizeof(qlm_lba_entry_t) == 4);

typedef struct qlm_lba_page_t {
    qlm_lba_entry_t entry[QLM_NAMESPACE_LBA_PAGE_ENTRY_NUMBER];
} qlm_lba_page_t;
static_assert(sizeof(qlm_lba_page_t) == 4096);

struct qlm_namespace_context_t;
struct qlm_namespace_mgr_t;

typedef struct qlm_lba_table_t {
    union {
        xt_u64 lba_table_flag;
        struct {
            xt_u64 table_valid : 1;
            xt_u64 table_cfg_info : 1;
            xt_u64 table_space : 1;
            xt_u64 table_last : 1;
            xt_u64 table_empty : 1;
            xt_u64 table_full : 1;
            xt_u64 table_flag : 26;
            xt_u64 table_id : 16;
            xt_u64 nspc_id : 16;
        };
    };
    struct qlm_namespace_context_t *nspc_context;
    xt_u32 table_sectors;
    xt_u16 table_entries;
    xt_u16 entry_count;
    qlm_lba_page_t *lba_page;
} qlm_lba_table_t;

typedef struct qlm_zone_context_t {
    union {
        xt_u64 zone_context_flag;
        struct {
            xt_u64 zctx_valid : 1;
            xt_u64 zone_cfg_info : 1;
            xt_u64 zone_pool : 1;
            xt_u64 partial_page : 1;
            xt_u64 zone_ctx_flag : 44;
            xt_u64 nspc_id : 16;
        };
    };
    xt_u64 sector_number;
    xt_u32 zone_sector_number;
    xt_u32 zone_sector_shift;
    xt_u32 zone_number;
    xt_u32 zone_count;
    xt_u32 zone_sector_partial;
    xt_u32 page_zone_number;
    xt_u32 page_zone_shift;
    xt_u32 page_number;
    xt_u32 page_count;
    xt_u32 page_zone_partial;
    qlm_lba_page_t *pages[QLM_ZONE_CONTEXT_PAGES];
} qlm_zone_context_t;
static_assert(sizeof(qlm_zone_context_t) == 4096);

typedef struct qlm_namespace_context_t {
    union {
        xt_u64 nspc_context_flag;
        struct {
            xt_u64 nspc_ctx_valid : 1;
            xt_u64 nspc_request : 1;
            xt_u64 nspc_cfg_info : 1;
            xt_u64 nspc_allocated : 1;
            xt_u64 nspc_ctx_flag : 44;
            xt_u64 nspc_id : 16;
        };
    };
    struct qlm_namespace_mgr_t *nspc_manager;
    qlm_bd_device *dev_data;
    xt_u32 entry_sector_number;
    xt_u32 entry_sector_shift;
    xt_u32 table_entry_number;
    xt_u32 table_entry_shift;
    xt_u64 nspc_capacity;    // bytes
    xt_u64 nspc_sectors;
    xt_u32 nspc_entries;
    xt_u32 nspc_tables;
    qlm_lba_table_t *nspc_space;
    qlm_zone_context_t zone_context;
} qlm_namespace_context_t;

typedef struct qlm_namespace_mgr_t {
    union {
        xt_u64 control_flag;
        struct {
            xt_u64 namespace_enable : 1;
            xt_u64 namespace_valid : 1;
            xt_u64 device_lba_pool : 1;
            xt_u64 nspc_default : 1;
            xt_u64 zns_enable : 1;
            xt_u64 zns_support : 1;
            xt_u64 profiling : 1;
            xt_u64 debugging : 1;
            xt_u64 printing : 1;
            xt_u64 nspc_flag : 47;
            xt_u64 print_severity : 8;
        };
    };
    qlm_mul_drv *drv_data;
    void *dev_cfg;
    qlm_bd_device *dev_data;
    xt_u32 sector_byte_number;
    xt_u32 sector_byte_shift;
    xt_u32 entry_sector_number;
    xt_u32 entry_sector_shift;
    xt_u32 table_entry_number;
    xt_u32 table_entry_shift;
    xt_u64 device_capacity;  // bytes
    xt_u64 device_sectors;
    xt_u64 pool_sectors;
    xt_u64 nspc_bitmap;
    xt_u32 nspc_count;
    xt_u32 nspc_active;
    qlm_namespace_context_t device_space;
    qlm_namespace_context_t *nspc_context[QLM_NAMESPACE_ID_max];
} qlm_namespace_mgr_t;

// The saved namespace map of the super-block table (its `ns_recover`):
// record i is namespace i + 1. A record keeps the namespace's sectors and
// where its entries lie on the device, as runs of consecutive device entries
// in namespace order, so that a start gives every namespace the very device
// entries it had.
#define NS_ENTRY_RUNS 6u
#pragma pack(push, 1)
typedef struct ns_entry_run_t {
    xt_u32 first;            // device entry id
    xt_u32 count;
} ns_entry_run_t;
typedef struct ns_entry_t {
    xt_u64 ns_lba_cnt;       // sectors
    xt_u32 nr_runs;
    xt_u32 rsvd;
    ns_entry_run_t runs[NS_ENTRY_RUNS];
} ns_entry_t;
typedef struct ns_map_t {
    xt_u32 ns_cnt;
    xt_u32 ns_bmap;          // bit i: record i holds a namespace
    xt_u64 ns_bd0_edirty;
    ns_entry_t ns_entry[ORVEL_MAX_NS];
} ns_map_t;
#pragma pack(pop)
static_assert(sizeof(ns_entry_t) == 64);
static_assert(offsetof(ns_map_t, ns_bd0_edirty) == 8);
static_assert(offsetof(ns_map_t, ns_entry) == 16);
static_assert(sizeof(ns_map_t) == 2064);

// ---- life cycle, flags, capacity ----
void namespace_manager_init(qlm_mul_drv *drive);
void namespace_manager_exit(qlm_mul_drv *drive);
int namespace_enable(qlm_mul_drv *drive);
int namespace_disable(qlm_mul_drv *drive);
xt_u64 get_device_capacity(qlm_mul_drv *drive);
xt_u64 set_device_capacity(qlm_mul_drv *drive);
qlm_namespace_mgr_t *get_namespace_manager(qlm_mul_drv *drive);

// ---- storage of a context, the pool ----
qlm_lba_table_t *allocate_namespace_space(qlm_namespace_context_t *ctx);
xt_u32 set_namespace_config_info(qlm_namespace_context_t *ctx);
xt_u32 initialize_device_space(qlm_namespace_mgr_t *mgr, qlm_namespace_context_t *pool);
xt_u32 build_device_space(qlm_namespace_context_t *pool);
xt_u32 build_device_table(qlm_lba_table_t *table);
xt_u32 release_device_table(qlm_lba_table_t *table);
xt_u32 release_device_space(qlm_namespace_context_t *pool);

// ---- checks: 1 when not usable ----
xt_u32 is_blank_namespace_manager(qlm_namespace_mgr_t *mgr, const char *caller);
xt_u32 is_invalid_namespace_manager(qlm_namespace_mgr_t *mgr, const char *caller);
xt_u32 is_blank_namespace_context(qlm_namespace_context_t *ctx, const char *caller);
xt_u32 is_invalid_namespace_context(qlm_namespace_context_t *ctx, const char *caller);
xt_u32 is_blank_namespace_table(qlm_lba_table_t *table, const char *caller);
xt_u32 is_invalid_namespace_table(qlm_lba_table_t *table, const char *caller);
xt_u32 is_invalid_namespace_id(xt_u32 id, const char *caller);
xt_u32 is_invalid_namespace_entry_id(qlm_namespace_mgr_t *mgr, xt_u32 entry_id, const char *caller);
xt_u32 is_invalid_namespace_entry(qlm_namespace_context_t *ctx, qlm_lba_entry_t *entry, const char *caller);

// ---- accessors ----
qlm_namespace_context_t *get_namespace_context(qlm_namespace_mgr_t *mgr, xt_u32 id);
qlm_zone_context_t *get_namespace_zone_context(qlm_namespace_mgr_t *mgr, xt_u32 id);
qlm_lba_entry_t *get_namespace_table_entry(qlm_namespace_context_t *ctx, xt_u32 index);
xt_u64 get_namespace_entry_base_sector(qlm_namespace_context_t *ctx, xt_u32 index);
xt_u64 get_namespace_entry_last_sector(qlm_namespace_context_t *ctx, xt_u32 index);
xt_u32 get_namespace_entry_count(qlm_namespace_context_t *ctx);
qlm_lba_table_t *get_previous_namespace_table(qlm_lba_table_t *table);
qlm_lba_table_t *get_last_available_namespace_table(qlm_lba_table_t *first_table);
qlm_lba_table_t *get_next_available_pool_table(qlm_lba_table_t *table);
qlm_lba_table_t *get_available_pool_table(qlm_lba_table_t *table);

// ---- create, delete, capacity ----
qlm_namespace_context_t *create_namespace(qlm_mul_drv *drive, qlm_bd_device *bd);
xt_u32 delete_namespace(qlm_mul_drv *drive, xt_16 id);
xt_u16 get_free_namespace_id(qlm_namespace_mgr_t *mgr);
xt_u64 set_namespace_capacity(qlm_namespace_context_t *ctx);
qlm_lba_entry_t *allocate_pool_table_entry(qlm_lba_table_t *pool_table, xt_u32 *index);
qlm_lba_entry_t *reset_pool_table_entry(qlm_namespace_context_t *pool, xt_u32 entry_id);
qlm_lba_entry_t *release_pool_table_entry(qlm_namespace_context_t *pool, qlm_lba_entry_t *entry);
xt_u32 set_table_config_info(qlm_lba_table_t *table);
xt_u32 build_namespace_table(qlm_lba_table_t *table);
xt_u32 build_namespace_space(qlm_namespace_context_t *ctx);
xt_u32 release_namespace_table(qlm_lba_table_t *table);
xt_u32 release_namespace_space(qlm_namespace_context_t *ctx);
qlm_lba_entry_t *get_last_valid_table_entry(qlm_lba_table_t *table, xt_u32 *index);
xt_u32 delocate_namespace_table_entry(qlm_lba_table_t *table);
xt_u32 reduce_namespace_table(qlm_lba_table_t *table, xt_u32 count);
xt_u32 reduce_default_namespace_space(qlm_namespace_context_t *ctx, xt_u32 count);

// ---- translation ----
xt_u32 get_namespace_io_info(qlm_mul_drv *drive, xt_u16 id, blk_ftl_coh_bio *req);
xt_u32 get_device_io_info(qlm_mul_drv *drive, xt_u16 id, blk_ftl_coh_bio *req);
xt_u32 set_coh_io_info(qlm_mul_drv *drive, xt_u16 id, blk_ftl_coh_bio *req);

// ---- zone context ----
xt_u32 initialize_zone_context(qlm_namespace_mgr_t *mgr, qlm_zone_context_t *zctx, xt_u64 sector_number);
xt_u32 build_zone_page(qlm_namespace_mgr_t *mgr, qlm_lba_table_t *table, xt_u32 entry_start, xt_u32 count);
xt_u32 initialize_pool_page(qlm_lba_table_t *table, xt_u32 page_id);
xt_u32 initialize_namespace_lba_pool(qlm_namespace_context_t *ctx);
// Frees the pages a zone context holds (nothing else frees them).
void release_zone_context(qlm_zone_context_t *zctx);

// ---- dumps ----
void namespace_manager_print(qlm_mul_drv *drive, const char *caller);
void namespace_manager_debug(qlm_mul_drv *drive, const char *caller);
void namespace_qlm_bd_device_debug(qlm_mul_drv *drive, const char *caller);
void namespace_blk_ftl_cfg_debug(qlm_mul_drv *drive, const char *caller);
void namespace_context_debug(qlm_namespace_context_t *ctx, const char *caller);
void namespace_lba_table_debug(qlm_lba_table_t *table, const char *caller);
void namespace_lba_entry_debug(qlm_namespace_context_t *ctx, qlm_lba_entry_t *entry, const char *caller);

// ---- the saved namespace map ----
// The super-block table's namespace map (none without a table).
ns_map_t *namespace_saved_map(qlm_mul_drv *drive);
// Writes namespace `id`'s record (its sectors and device entries) into the
// saved map, or clears it when the namespace is not registered. 0, or 1 when
// the namespace cannot be described (identifier above 32, or its entries lie
// in more runs than a record holds).
xt_u32 namespace_save(qlm_mul_drv *drive, xt_u32 id);
// Saves namespaces 1 to `last`, then stores the master table that carries
// them: true when every save and the store went through.
bool namespace_save_all(qlm_mul_drv *drive, xt_u32 last);
// Registers namespace `bd->qlm_bd_id` from its saved record with the very
// device entries the record names, taken from the pool; none when the
// record is empty or one of its entries is not free.
qlm_namespace_context_t *restore_namespace(qlm_mul_drv *drive, qlm_bd_device *bd);
// Whether a saved record describes a namespace whose entries lie in a pool
// of `pool_entries` device entries of 2^`entry_sector_shift` sectors: its
// sectors not 0, at most NS_ENTRY_RUNS runs, as many entries in its runs as
// its sectors take, every run inside the pool. (Whether those entries are
// free is the pool's to say.)
bool namespace_saved_record_fits(const ns_entry_t *rec, xt_u32 entry_sector_shift, xt_u32 pool_entries);
