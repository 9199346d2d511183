// Read-ahead: the driver's ring of prefetch slots and the map's markers,
// shared by the block FTL's map and the driver's read-ahead.
#pragma once

#include "qlm_blk_ftl.h"

// A map entry may be replaced by a marker of the slot that holds the real
// entry while the driver reads its data ahead: the slot's address with bits
// 48 to 55 cleared (so that the marker's compressed length is 0, which no
// real entry has) and folded into the low byte, which a 256-byte slot leaves
// free.
#define QLM_PREFETCH_SLOTS 8192u
struct prefetch_t;
typedef struct alignas(256) prefetch_mgm {
    struct prefetch_t *prefetch;  // its ring
    xt_u64 lba;                   // the LBA fetched
    xt_u64 pba;                   // the real map entry the marker replaced
    qlm_atomic_t on;              // 1 while the slot is in use
    xt_u32 idx;                   // the slot's index in the ring
    qlm_atomic_t hot_hit;         // reads being served from the slot
    // The driver's own part.
    qlm_atomic_t data;            // QLM_PF_* state of the slot's data
    xt_u32 batch;                 // the fetch that took the slot
    void *buf;                    // 4 KiB: the LBA's data once read
    xt_u8 rsvd[256 - 56];
} prefetch_mgm;
static_assert(sizeof(prefetch_mgm) == 256);
enum { QLM_PF_EMPTY = 0, QLM_PF_READING = 1, QLM_PF_READY = 2, QLM_PF_FAILED = 3 };
typedef struct prefetch_t {
    prefetch_mgm *pre_mgm;  // QLM_PREFETCH_SLOTS slots
    xt_u32 head;            // ring index of the first slot to use
} prefetch_t;
// Whether a map entry is a marker.
static inline int prefetch_is_marker(union mentry e) { return e.comp_len == 0 && e.data != 0; }
// Driver services of the ring: the slot of a marker, the marker of a slot,
// the real entry behind an entry (the slot's saved entry for a marker, the
// entry itself otherwise) and the next slot of the ring (8,191 wraps to 0).
prefetch_mgm *prefetch_entry2mgm(union mentry marker);
union mentry prefetch_mgm2entry(const prefetch_mgm *slot);
union mentry *prefetch_host2entry(union mentry *e);
prefetch_mgm *prefetch_next_mgm(prefetch_mgm *slot);
