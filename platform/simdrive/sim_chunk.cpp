#include "sim_chunk.h"

#include <lz4.h>
#include <zlib.h>

#include <cstring>

xt_u64 sim_chunk_hdr_pack(const sim_chunk_hdr *h)
{
    return (xt_u64)(h->signature & 0xFFFFFFu) | ((xt_u64)(h->comp_size_4B & 0xFFFu) << 24) |
           ((xt_u64)(h->compressible & 1u) << 36) | ((xt_u64)(h->pad_size_4B & 7u) << 37) |
           ((xt_u64)(h->ccp_crc & 0xFFFFFFu) << 40);
}

sim_chunk_hdr sim_chunk_hdr_unpack(xt_u64 w)
{
    sim_chunk_hdr h;
    h.signature = (xt_u32)(w & 0xFFFFFFu);
    h.comp_size_4B = (xt_u32)((w >> 24) & 0xFFFu);
    h.compressible = (xt_u8)((w >> 36) & 1u);
    h.pad_size_4B = (xt_u8)((w >> 37) & 7u);
    h.ccp_crc = (xt_u32)((w >> 40) & 0xFFFFFFu);
    return h;
}

xt_u64 sim_chunk_load64(const xt_u8 *p)
{
    xt_u64 v;
    memcpy(&v, p, sizeof v);
    return v;
}

void sim_chunk_store64(xt_u8 *p, xt_u64 v) { memcpy(p, &v, sizeof v); }

xt_u32 sim_chunk_stored_bytes(xt_u64 w)
{
    sim_chunk_hdr h = sim_chunk_hdr_unpack(w);
    if (h.signature != SIM_CHUNK_SIGNATURE)
        return 0;
    xt_u32 bytes = h.comp_size_4B * 4u;
    if (bytes <= SIM_CHUNK_HDR_BYTES || bytes > SIM_CHUNK_RAW_BYTES)
        return 0;
    if (bytes != SIM_CHUNK_RAW_BYTES && (bytes % 16u) != 0)
        return 0;
    return bytes;
}

static xt_u32 crc24(const xt_u8 *p, size_t n)
{
    return (xt_u32)crc32(0L, p, (uInt)n) & 0xFFFFFFu;
}

xt_u32 sim_chunk_build(const xt_u8 *data4k, xt_u64 lba_word, bool compress, xt_u8 *out,
                       xt_u32 *clen)
{
    // The payload may use everything a 254-unit chunk leaves after its header.
    constexpr int max_payload = (int)(SIM_CHUNK_MAX_CLEN * 16u - SIM_CHUNK_HDR_BYTES);
    xt_u8 *payload = out + SIM_CHUNK_HDR_BYTES;
    int plen = 0;
    if (compress)
        plen = LZ4_compress_default((const char *)data4k, (char *)payload, 4096, max_payload);
    sim_chunk_hdr h{};
    h.signature = SIM_CHUNK_SIGNATURE;
    xt_u32 stored;
    if (plen > 0) {
        stored = ((SIM_CHUNK_HDR_BYTES + (xt_u32)plen + 15u) / 16u) * 16u;
        xt_u32 pad = stored - SIM_CHUNK_HDR_BYTES - (xt_u32)plen;
        memset(payload + plen, 0, pad);
        h.comp_size_4B = stored / 4u;
        h.compressible = 1;
        h.pad_size_4B = (xt_u8)(pad / 4u);
        h.ccp_crc = crc24(payload, (size_t)plen);
        *clen = stored / 16u;
    } else {
        stored = SIM_CHUNK_RAW_BYTES;
        memcpy(payload, data4k, 4096);
        h.comp_size_4B = SIM_CHUNK_RAW_SIZE_4B;
        h.compressible = 0;
        *clen = 255;
    }
    // The 64-bit check word of the logical page: CRC-32 of the host data,
    // which is also the payload CRC of an uncompressed chunk.
    xt_u32 data_crc = (xt_u32)crc32(0L, data4k, 4096);
    if (!h.compressible)
        h.ccp_crc = data_crc & 0xFFFFFFu;
    sim_chunk_store64(out, sim_chunk_hdr_pack(&h));
    sim_chunk_store64(out + 8, lba_word);
    sim_chunk_store64(out + 16, (xt_u64)data_crc);
    return stored;
}

qlmError sim_chunk_extract(const xt_u8 *p, xt_u32 avail, xt_u8 *out4k)
{
    if (avail < SIM_CHUNK_HDR_BYTES)
        return ERROR_CRC;
    xt_u64 w = sim_chunk_load64(p);
    xt_u32 bytes = sim_chunk_stored_bytes(w);
    if (bytes == 0 || bytes > avail)
        return ERROR_CRC;
    sim_chunk_hdr h = sim_chunk_hdr_unpack(w);
    const xt_u8 *payload = p + SIM_CHUNK_HDR_BYTES;
    xt_u32 plen = bytes - SIM_CHUNK_HDR_BYTES;
    if (!h.compressible) {
        if (plen != 4096)
            return ERROR_CRC;
        memcpy(out4k, payload, 4096);
        return NO_ERROR;
    }
    // The payload carries up to 15 bytes of alignment padding after the LZ4
    // block; decoding stops once the 4 KiB block is complete.
    int n = LZ4_decompress_safe_partial((const char *)payload, (char *)out4k, (int)plen, 4096, 4096);
    return n == 4096 ? NO_ERROR : ERROR_CRC;
}

static const xt_u8 *crc8_table()
{
    static xt_u8 table[256];
    static bool built = [] {
        for (int i = 0; i < 256; i++) {
            xt_u8 c = (xt_u8)i;
            for (int b = 0; b < 8; b++)
                c = (xt_u8)((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
            table[i] = c;
        }
        return true;
    }();
    (void)built;
    return table;
}

xt_u8 sim_crc8(const xt_u8 *data, xt_u64 size)
{
    const xt_u8 *t = crc8_table();
    xt_u8 c = 0xFF;
    for (xt_u64 i = size; i > 0; i--)
        c = t[c ^ data[i - 1]];
    return c;
}

xt_u64 sim_lba_crc(const xt_u64 *lba, xt_u64 lp_bitmap)
{
    xt_u64 lanes = 0;
    for (int i = 0; i < 64; i++) {
        if (!(lp_bitmap & (1ULL << i)))
            continue;
        xt_u8 b[8];
        memcpy(b, &lba[i], 8);
        lanes ^= (xt_u64)sim_crc8(b, 8) << (8 * (i % 8));
    }
    return lanes;
}
