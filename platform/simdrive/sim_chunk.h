// Chunk format of the simulated card's compression engine: how one 4 KiB
// logical block is stored on NAND (24-byte header, then the payload), the LZ4
// encoding of stream 0, and the LBA CRC a read compares against the headers.
#pragma once

#include <cstddef>

#include "qlm_types.h"

#define SIM_CHUNK_HDR_BYTES 24u
#define SIM_CHUNK_SIGNATURE 0x434D50u
// Stored size of an uncompressed chunk: header + 4 KiB, one whole unit.
#define SIM_CHUNK_RAW_BYTES 4120u
#define SIM_CHUNK_RAW_SIZE_4B 1030u
// Largest compressed length byte (16-byte units); anything longer is stored
// uncompressed and reported as 255.
#define SIM_CHUNK_MAX_CLEN 254u
#define SIM_LBA_WORD_LBA_MASK 0xFFFFFFFFFFULL     // bits 0-39
#define SIM_LBA_WORD_CRC_MASK ((1ULL << 50) - 1)  // what the LBA CRC covers

// Fields of the first header word (`ccp_header`).
typedef struct sim_chunk_hdr {
    xt_u32 signature;      // 24 bits
    xt_u32 comp_size_4B;   // stored size in 4-byte units (1030: uncompressed)
    xt_u8 compressible;
    xt_u8 pad_size_4B;
    xt_u32 ccp_crc;        // 24 bits
} sim_chunk_hdr;

xt_u64 sim_chunk_hdr_pack(const sim_chunk_hdr *h);
sim_chunk_hdr sim_chunk_hdr_unpack(xt_u64 w);

// Reads the header word at p (little-endian, unaligned).
xt_u64 sim_chunk_load64(const xt_u8 *p);
void sim_chunk_store64(xt_u8 *p, xt_u64 v);

// Stored bytes of a chunk whose header word is w, or 0 when w is not a
// valid chunk header (wrong signature, size below the header or above one
// unit, or a compressible chunk whose size is not a multiple of 16 bytes).
xt_u32 sim_chunk_stored_bytes(xt_u64 w);

// Builds the chunk of one 4 KiB block into out (at least SIM_CHUNK_RAW_BYTES
// long). compress: LZ4 the block and keep it only when it shrinks to at most
// SIM_CHUNK_MAX_CLEN x 16 bytes. Returns the stored size; *clen receives the
// length byte the completion reports (255 for an uncompressed chunk).
xt_u32 sim_chunk_build(const xt_u8 *data4k, xt_u64 lba_word, bool compress, xt_u8 *out,
                       xt_u32 *clen);

// Recovers the 4 KiB block of a chunk of `avail` readable bytes at p.
// ERROR_CRC for a damaged or undecodable chunk.
qlmError sim_chunk_extract(const xt_u8 *p, xt_u32 avail, xt_u8 *out4k);

// CRC-32C (Castagnoli) of `size` bytes: the card's data check.
xt_u32 sim_crc32c(const xt_u8 *data, size_t size);

// CRC-8, polynomial 0x07, initial 0xFF, bytes taken from the last to the
// first (a little-endian 64-bit value is thus read most significant first).
xt_u8 sim_crc8(const xt_u8 *data, xt_u64 size);
// LBA CRC of a run: lane (i mod 8) XORs the CRC-8 of lba[i] for every bit i
// set in lp_bitmap; lba[i] are the LBAs of the chunks (masked to 50 bits by
// the caller), lane k in bits 8k..8k+7.
xt_u64 sim_lba_crc(const xt_u64 *lba, xt_u64 lp_bitmap);
