// Recovery records the SDK stores in each block's last log segment, and the
// rebuild of a namespace's blocks, streams and staged tails from the drive's
// namespace information and those records.
#pragma once

#include <cstdint>

#include "qkv_block.h"
#include "qlm_kv_ioctl.h"

constexpr uint32_t QKV_RECORD_LSIDS = 8192;

#pragma pack(push, 1)
// One recovery record: 9 pages, little-endian, zero-filled before it is written.
typedef struct qkv_recover_s {
    uint32_t lsid[QKV_RECORD_LSIDS];  // the block's segment list, last segment at `reserv_lsid`
    uint16_t full;                    // 1: written because the block filled; 0: at shutdown
    uint16_t last_lba;                // next page of the current segment
    uint16_t last_ls;                 // index of the current segment
    uint16_t reserved;
    uint64_t valid_off;               // bytes of valid data
    uint16_t pad[2040];
} qkv_recover_t;
#pragma pack(pop)

static_assert(sizeof(qkv_recover_t) == 36864);
static_assert(offsetof(qkv_recover_t, full) == 32768);
static_assert(offsetof(qkv_recover_t, last_lba) == 32770);
static_assert(offsetof(qkv_recover_t, last_ls) == 32772);
static_assert(offsetof(qkv_recover_t, valid_off) == 32776);
static_assert(offsetof(qkv_recover_t, pad) == 32784);

// Writes one record of block `b` at namespace byte `ns_off`; `seg` is the
// block's current segment (shutdown record) or null (full record). 0 or -1.
int qkv_store_recover_info(uint32_t stream, qkv_bid *b, qkv_lsid *seg, uint64_t ns_off, int full);

// Rebuilds namespace `index` from its information; `rd` is the read
// descriptor of the first namespace. 0, or negative when any part of it could
// not be rebuilt (nothing of the namespace is then handed out).
int qkv_recover_ns(uint32_t index, const ns_entry_x *info, int rd, int flags);

// Sets up `stream` of a mode-2 namespace from the information (null: fresh).
int qkv_recover_stream(qkv_ns *ns, uint32_t stream, const ns_entry_x *info);

// Restores the staged tails named by the information. 0 or -1.
int qkv_recover_nvm(qkv_ns *ns, const ns_entry_x *info);

// The drive's size of a memory block in pages, 0xFFFFFFFF when it cannot say.
uint32_t qkv_recover_block_size(uint32_t memid, int fd);

// Namespace page of block `bid`'s append point; QKV_NO_PAGE without a segment.
uint32_t qkv_get_committed_lba(qkv_ns *ns, uint16_t bid);

// Point of page `i` of a segment whose first page is at point `a`: the drive
// skips 32 points at every multiple of 16384.
uint64_t qkv_point_of(uint64_t a, uint32_t i);
