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
