// Records and numbers of the three space-accounting ioctls of a namespace
// disk: drive free space, per-partition physical budget, and physical size of
// a list of extents. Shared by the block FTL's handlers and the host tools;
// the layouts are what crosses the user/kernel boundary and must not move.
#pragma once

#include "qlm_types.h"

#pragma pack(push, 1)

// Drive free and used space; every field is written by the drive, the
// caller's content is ignored. Sizes are in 512-byte sectors unless noted.
typedef struct qlm_freespace_ctx {
    xt_u64 free_space;   // physical free space of the user band
    xt_u64 phy_cap;      // physical capacity of the card
    xt_u64 phy_space;    // user capacity
    xt_u64 user_space;   // logical capacity
    xt_u64 hw_used;      // bytes stored for the host / 4096
    xt_u64 app_written;  // host written-LBA total
    xt_u64 out_of_space; // the drive's out-of-space flag, sign-extended
} qlm_freespace_ctx;

typedef enum QLM_PT_OP {
    PT_CREATE = 0,
    PT_DELETE = 1,
    PT_QUERY = 2,
    PT_SYNC = 3,
    PT_SIZE_GET = 4, // declared, refused by the drive
} QLM_PT_OP;

// One partition's registration and physical budget.
typedef struct qlm_pt_ctx {
    xt_u16 op;
    xt_u16 verbose;
    xt_u32 pt_id;      // slot 0..127
    xt_u64 sec_start;  // first sector on the disk
    xt_u64 sec_end;    // last sector, inclusive
    xt_u64 cap;        // sec_end - sec_start + 1 at register
    xt_u64 free_space; // out: physical free space, sectors
    xt_u64 app_used;   // out: physical use, sectors
} qlm_pt_ctx;

#define QLM_EXT_MAX 255

typedef struct qlm_lba_ext {
    xt_u64 start_lba; // 512-byte sectors
    xt_u64 len;       // 512-byte sectors
} qlm_lba_ext;

// Up to 255 extents in, their physical bytes out.
typedef struct qlm_ext_ctx {
    xt_u64 ext_count;
    qlm_lba_ext extents[QLM_EXT_MAX];
    xt_u64 physical_size;
} qlm_ext_ctx;

#pragma pack(pop)

static_assert(sizeof(qlm_freespace_ctx) == 56);
static_assert(offsetof(qlm_freespace_ctx, user_space) == 24);
static_assert(offsetof(qlm_freespace_ctx, out_of_space) == 48);
static_assert(sizeof(qlm_pt_ctx) == 48);
static_assert(offsetof(qlm_pt_ctx, pt_id) == 4);
static_assert(offsetof(qlm_pt_ctx, sec_start) == 8);
static_assert(offsetof(qlm_pt_ctx, cap) == 24);
static_assert(offsetof(qlm_pt_ctx, app_used) == 40);
static_assert(sizeof(qlm_lba_ext) == 16);
static_assert(sizeof(qlm_ext_ctx) == 4096);
static_assert(offsetof(qlm_ext_ctx, extents) == 8);
static_assert(offsetof(qlm_ext_ctx, physical_size) == 4088);

// _IOWR('N', nr, size): direction bits 3, size in bits 16..29, type in 8..15.
#define QLM_SPACE_IOWR(nr, size) ((xt_u32)((3u << 30) | ((xt_u32)(size) << 16) | ((xt_u32)'N' << 8) | (nr)))
#define IOCTL_GET_FREE_SPACE QLM_SPACE_IOWR(0x40, sizeof(qlm_freespace_ctx))
#define IOCTL_PARTITION_ADMIN QLM_SPACE_IOWR(0x41, sizeof(qlm_pt_ctx))
#define IOCTL_EXT_PHYSICAL QLM_SPACE_IOWR(0x42, sizeof(qlm_ext_ctx))
static_assert(IOCTL_GET_FREE_SPACE == 0xC0384E40u);
static_assert(IOCTL_PARTITION_ADMIN == 0xC0304E41u);
static_assert(IOCTL_EXT_PHYSICAL == 0xD0004E42u);
