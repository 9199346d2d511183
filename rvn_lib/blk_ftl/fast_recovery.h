// Release of the driver's fast-recovery cache: with fast recovery the driver
// keeps a drive's large in-memory structures across a reload of the driver,
// one cache entry per structure (`qlvv_bd_data_entry`: a version, a 4 KiB
// cache page that describes the structure, a checksum and the index of the
// function that frees it). A start that does not reuse an entry frees the
// structure through `general_free` and, when that answers 0, the cache page
// itself. The driver stand-in keeps no cache: it never hands a page over.
#pragma once

#include "qlm_blk_ftl.h"

typedef struct qlvv_bd_data_entry {
    xt_u64 ver;
    void *ptr;          // the cache page
    xt_u64 checksum;
    xt_u64 free_func_index;
} qlvv_bd_data_entry;
#define QLVV_BD_DATA_ENTRIES 120

// The driver's cache record of a drive, filled at an orderly stop with fast
// recovery. Entry 1: the map; 2 to 4: snapshots of the open blocks of
// streams 0, 1 and 2; 7 and 8 outlive a dropped cache.
typedef struct qlvv_bd_data {
    char sn[32];
    char sw_version[32];
    xt_u64 fast_recovery_cache_version;
    qlvv_bd_data_entry cache[QLVV_BD_DATA_ENTRIES];
    void *next;
    void *prev;
    xt_u64 checksum;
} qlvv_bd_data;
#define FR_MAP_ENTRY 1u
#define FR_OPEN_BLK_FIRST 2u
#define FR_OPEN_BLK_LAST 4u
#define FR_KEEP_A 7u
#define FR_KEEP_B 8u
// Words of an open-block snapshot (64-bit, little-endian).
enum {
    FR_W_BUF_IDX = 6, FR_W_SBID = 7, FR_W_MLOG_SZ = 8, FR_W_CLEN_SZ = 9, FR_W_MLOG_B2N_CNT = 10,
    FR_W_TOTAL_B2N = 11, FR_W_PADDED = 12, FR_W_EH_PADDED = 13, FR_W_C_SPACE = 14, FR_W_TOTAL_LBA = 15,
    FR_W_WORDS = 51,
};

// Destructor indexes.
enum {
    FR_FREE_WELL_FORMAT = 0,
    FR_FREE_L2P_V1 = 1,
    FR_FREE_MLOG_V1 = 2,
    FR_FREE_MPAGE_FLS_LIST_V1 = 3,
    FR_FREE_BITMAP_V1 = 4,
    FR_FREE_MLOG_V2 = 5,
    FR_FREE_MEMPOOL_V1 = 6,
    FR_FREE_DRVQ_V1 = 7,
    FR_FREE_FUNCS = 8,
};
// Words of a cache page (4 KiB of 64-bit words).
#define FR_PAGE_WORDS 512u
#define FR_DRVQ_WORDS 510u

// Frees what `page` describes with destructor `func_index` (never the page):
// 0 when the caller may free the page (also for a null page), 1 for an index
// beyond the table.
xt_u64 general_free(void *page, xt_u64 func_index);

// Start-up's use of the cache. search_fr_cache: the first entry 2 to 4 whose
// snapshot is of super block `sbid`, 0 when none (also without a cache).
// recover_blk_meta_by_fr_cache restores an open block from its snapshot
// instead of scanning it (ERROR_ASSERT for an index other than 2 to 4).
// drop_all_fr_cache frees every cached object but entries 7 and 8;
// fr_cache_back_to_pf drops the cache for a start that cannot use it.
xt_u32 search_fr_cache(const qlvv_bd_data *cache, xt_u32 sbid);
qlmError recover_blk_meta_by_fr_cache(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 idx);
qlmError drop_all_fr_cache(qlm_mul_drv *drive);
qlmError fr_cache_back_to_pf(qlm_mul_drv *drive);
// Whether the map itself came back in the cache (the orderly-stop restore
// then reads no routing leaves).
bool fr_cache_has_map(const qlm_mul_drv *drive);
