// The driver's read-ahead on the block FTL of a drive: a host read that
// continues a sequential stream has the LBAs after it read into the slots of
// the prefetch ring; the map holds the slots' markers meanwhile, so that a
// later read of those LBAs is served from the slots (a hot read) and a write
// or trim takes the real entry back. Used by the host I/O (qlmv_blk_io.cpp).
#pragma once

#include "qlmv_blk_ftl.h"

struct l2p_lookup_ctx;
struct qlmv_drive;
struct qlmv_prefetch;

// The read-ahead of a drive whose map covers `lba_count` LBAs; the ring and
// its buffers are taken at the first read-ahead.
qlmv_prefetch *qlmv_prefetch_create(qlm_mul_drv *drive, qlmv_drive *drv, xt_u64 lba_count);
// Waits (bounded) for the reads in flight, puts every fetched entry back
// into the map and frees the ring. Nothing for none.
void qlmv_prefetch_destroy(qlmv_prefetch *p);
// A host read of `n` LBAs from `first`: answers 1 when it continues a
// sequential stream that reads ahead.
int qlmv_prefetch_note(qlmv_prefetch *p, xt_u64 first, xt_u32 n);
// Reads ahead of a stream whose next LBA is `next` (nothing while the window
// ahead is fetched already or the ring's next slots are still in use).
void qlmv_prefetch_ahead(qlmv_prefetch *p, xt_u64 next);
// Whether lookups should ask for hot reads: the ring holds fetched slots.
int qlmv_prefetch_active(qlmv_prefetch *p);
// A lookup that answered a run of markers for the LBAs from `lba`: copies
// the fetched data of the leading LBAs whose slots are ready into `pages`,
// lets go of every slot of the run (hot_hit) and answers the LBAs served
// (0: the caller reads them from the media).
xt_u32 qlmv_prefetch_serve(qlmv_prefetch *p, const l2p_lookup_ctx *c, xt_u64 lba, void **pages);

typedef struct qlmv_prefetch_stats {
    xt_u64 fetched;    // LBAs read ahead
    xt_u64 hot;        // LBAs served from the ring
    xt_u64 put_back;   // LBAs whose entries were put back by the read-ahead
} qlmv_prefetch_stats;
void qlmv_prefetch_get_stats(qlmv_prefetch *p, qlmv_prefetch_stats *out);
