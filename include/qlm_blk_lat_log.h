// Log page 0xC0: the host block-layer latency of a drive, which the driver
// keeps (not the card): for reads, writes and discards, each bio from its
// submission to its end, counted since the drive's host I/O started.
#pragma once

#include "qlm_types.h"

#define QLM_BLK_LAT_LOG_ID 0xC0
#define QLM_BLK_LAT_VERSION 1u
// Bin 0 counts bios that took less than 2 us, bin k (k >= 1) those of
// 2^k to 2^(k+1) - 1 us, the last bin everything from 2^23 us on.
#define QLM_BLK_LAT_BINS 24u

enum { QLM_BLK_LAT_READ = 0, QLM_BLK_LAT_WRITE = 1, QLM_BLK_LAT_DISCARD = 2, QLM_BLK_LAT_KINDS = 3 };

#pragma pack(push, 1)
// One kind of bio.
typedef struct qlm_blk_lat_kind {
    xt_u64 count;      // bios ended
    xt_u64 total_us;   // their latencies summed
    xt_u64 max_us;     // the longest
    xt_u64 errors;     // of them, ended with an error
    xt_u32 bins[QLM_BLK_LAT_BINS];
} qlm_blk_lat_kind;

// The page (little-endian).
typedef struct qlm_blk_lat_log {
    xt_u32 version;    // QLM_BLK_LAT_VERSION
    xt_u32 bins;       // QLM_BLK_LAT_BINS
    xt_u64 uptime_us;  // since the drive's host I/O started
    qlm_blk_lat_kind kind[QLM_BLK_LAT_KINDS];   // read, write, discard
    xt_u8 rsvd[112];
} qlm_blk_lat_log;
#pragma pack(pop)
static_assert(sizeof(qlm_blk_lat_kind) == 128);
static_assert(sizeof(qlm_blk_lat_log) == 512);
static_assert(offsetof(qlm_blk_lat_log, kind) == 16);

// The bin of a latency of `us` microseconds.
static inline xt_u32 qlm_blk_lat_bin(xt_u64 us)
{
    xt_u32 b = 0;
    while (us >= 2 && b + 1 < QLM_BLK_LAT_BINS) {
        us >>= 1;
        b++;
    }
    return b;
}
