// Stream padding: filler that no LBA refers to, written into a stream's open
// superblock so that an interrupted stripe gets its parity programmed or the
// stream moves on to its next block. The hot stream takes a 4 KiB
// incompressible page written like host data through the coherency table
// with LBA all ones; a cold stream takes a pre-formed uncompressed chunk
// written raw. Both use the error handler's filler buffers and its count of
// padded writes: two paddings of one drive must not run at the same time.
#pragma once

#include "qlm_blk_ftl.h"

#pragma pack(push, 1)
// The cold filler unit: an uncompressed chunk in the drive's chunk format.
typedef struct eh_cold_filler {
    xt_u64 hdr;        // signature 0x434D50, 1030 four-byte units, not compressible
    xt_u64 lba_word;   // bits 0-39 all ones; bits 50-58 the stream being padded
    xt_u8 check[8];
    xt_u8 payload[4096];
} eh_cold_filler;
#pragma pack(pop)
static_assert(sizeof(eh_cold_filler) == 4120);
static_assert(offsetof(eh_cold_filler, lba_word) == 8);
static_assert(offsetof(eh_cold_filler, check) == 16);
static_assert(offsetof(eh_cold_filler, payload) == 24);

#define EH_COLD_FILLER_HDR 0x69F0020406434D50ull
#define EH_FILLER_STREAM_SHIFT 50
#define EH_FILLER_STREAM_MASK (0x1FFull << EH_FILLER_STREAM_SHIFT)

// Fills the hot filler page and the cold filler unit with their fixed
// patterns.
void blk_ftl_filler_init(xt_u8 *hot4k, eh_cold_filler *cold);
// Writes `padding_size` (at least 1) hot filler pages and waits for them:
// ERROR_ASSERT when the drive froze, else 0. `stream` and `sblock` are not
// used.
qlmError blk_ftl_pad_hot_by_size(qlm_mul_drv *drive, xt_u8 stream, xt_u32 sblock, xt_u32 padding_size);
// Writes `padding_size` cold filler units on `stream` for block `sblock` and
// waits for them: ERROR_ASSERT when a submission answered it or the drive
// froze, else 0 (also after the wait gave up and reported a hang).
qlmError blk_ftl_pad_cold_by_size(qlm_mul_drv *drive, xt_u8 stream, xt_u32 sblock, xt_u32 padding_size);
