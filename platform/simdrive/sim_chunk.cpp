#include "sim_chunk.h"

#include <lz4.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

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

// Bits of the check word above the data CRC that hold the exact LZ4 length
// of a compressed payload (the header only knows it rounded to 4 bytes).
#define SIM_CHECK_PLEN_SHIFT 32
#define SIM_CHECK_PLEN_MASK 0xFFFu

// CRC-32C (Castagnoli, reflected, initial and final value all ones): the
// processor's CRC instruction where it has one, else eight tables that take
// eight bytes a step.
namespace {

struct crc32c_tables {
    xt_u32 t[8][256];
    crc32c_tables()
    {
        for (xt_u32 i = 0; i < 256; i++) {
            xt_u32 c = i;
            for (int b = 0; b < 8; b++)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        for (xt_u32 i = 0; i < 256; i++)
            for (int k = 1; k < 8; k++)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

xt_u32 crc32c_table(xt_u32 c, const xt_u8 *p, size_t n)
{
    static const crc32c_tables tab;
    const auto &t = tab.t;
    for (; n >= 8; n -= 8, p += 8) {
        xt_u64 w;
        memcpy(&w, p, 8);
        w ^= c;
        c = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
            t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    }
    for (; n; n--, p++)
        c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) xt_u32 crc32c_hw_serial(xt_u32 c, const xt_u8 *p, size_t n)
{
    xt_u64 c64 = c;
    for (; n >= 8; n -= 8, p += 8) {
        xt_u64 w;
        memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
    }
    c = (xt_u32)c64;
    for (; n; n--, p++)
        c = _mm_crc32_u8(c, *p);
    return c;
}

// a x b modulo the (reflected) polynomial.
xt_u32 crc32c_mulmod(xt_u32 a, xt_u32 b)
{
    xt_u32 p = 0;
    for (xt_u32 m = 1u << 31; m; m >>= 1) {
        if (a & m)
            p ^= b;
        b = (b & 1) ? (b >> 1) ^ 0x82F63B78u : b >> 1;
    }
    return p;
}

// x^(8 n) modulo the polynomial: what appending n zero bytes multiplies a
// CRC register by.
xt_u32 crc32c_zeros_op(size_t n)
{
    xt_u32 r = 1u << 31;   // x^0
    xt_u32 sq = 1u << 23;  // x^8
    for (; n; n >>= 1) {
        if (n & 1)
            r = crc32c_mulmod(r, sq);
        sq = crc32c_mulmod(sq, sq);
    }
    return r;
}

// The CRC instruction takes three cycles and issues one per cycle: a 4 KiB
// block runs as three interleaved lanes, joined by shifting the earlier
// lanes over the bytes of the later ones. Other sizes run one lane.
constexpr size_t kLaneBytes = 1360;   // 3 x 1,360 = 4,080; 16 bytes run after
__attribute__((target("sse4.2"))) xt_u32 crc32c_hw(xt_u32 c, const xt_u8 *p, size_t n)
{
    if (n != 4096)
        return crc32c_hw_serial(c, p, n);
    static const xt_u32 shift_lane = crc32c_zeros_op(kLaneBytes);
    xt_u64 a = c, b = 0, d = 0;
    const xt_u8 *p1 = p + kLaneBytes, *p2 = p + 2 * kLaneBytes;
    for (size_t i = 0; i < kLaneBytes; i += 8) {
        xt_u64 w0, w1, w2;
        memcpy(&w0, p + i, 8);
        memcpy(&w1, p1 + i, 8);
        memcpy(&w2, p2 + i, 8);
        a = _mm_crc32_u64(a, w0);
        b = _mm_crc32_u64(b, w1);
        d = _mm_crc32_u64(d, w2);
    }
    xt_u32 r = crc32c_mulmod(shift_lane, (xt_u32)a) ^ (xt_u32)b;
    r = crc32c_mulmod(shift_lane, r) ^ (xt_u32)d;
    return crc32c_hw_serial(r, p + 3 * kLaneBytes, n - 3 * kLaneBytes);
}
#endif

}  // namespace

xt_u32 sim_crc32c(const xt_u8 *data, size_t size)
{
#if defined(__x86_64__)
    static const bool hw = __builtin_cpu_supports("sse4.2");
    if (hw)
        return ~crc32c_hw(~0u, data, size);
#endif
    return ~crc32c_table(~0u, data, size);
}

xt_u32 sim_chunk_build(const xt_u8 *data4k, xt_u64 lba_word, bool compress, xt_u8 *out,
                       xt_u32 *clen)
{
    // The payload may use everything a 254-unit chunk leaves after its header.
    constexpr int max_payload = (int)(SIM_CHUNK_MAX_CLEN * 16u - SIM_CHUNK_HDR_BYTES);
    xt_u8 *payload = out + SIM_CHUNK_HDR_BYTES;
    int plen = 0;
    if (compress) {
        // One compression stream per thread, reset cheaply before every
        // chunk so that each chunk stands alone.
        thread_local LZ4_stream_t state;
        thread_local bool ready = LZ4_initStream(&state, sizeof state) != nullptr;
        if (ready) {
            LZ4_resetStream_fast(&state);
            plen = LZ4_compress_fast_continue(&state, (const char *)data4k, (char *)payload, 4096, max_payload, 1);
        }
    }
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
        *clen = stored / 16u;
    } else {
        stored = SIM_CHUNK_RAW_BYTES;
        memcpy(payload, data4k, 4096);
        h.comp_size_4B = SIM_CHUNK_RAW_SIZE_4B;
        h.compressible = 0;
        *clen = 255;
    }
    // One CRC pass per chunk: the CRC-32C of the host data is the check
    // word of the logical page, and its low 24 bits the header's CRC.
    const xt_u32 data_crc = sim_crc32c(data4k, 4096);
    h.ccp_crc = data_crc & 0xFFFFFFu;
    xt_u64 check = data_crc;
    if (plen > 0)
        check |= (xt_u64)((xt_u32)plen & SIM_CHECK_PLEN_MASK) << SIM_CHECK_PLEN_SHIFT;
    sim_chunk_store64(out, sim_chunk_hdr_pack(&h));
    sim_chunk_store64(out + 8, lba_word);
    sim_chunk_store64(out + 16, check);
    return stored;
}

// Whether a recovered block is the one its header's CRC was taken of: a
// payload damaged on the media (or a decode that ran through garbage) is
// caught here, not handed to the host as data.
static bool data_checks(const sim_chunk_hdr &h, const xt_u8 *out4k)
{
    return (sim_crc32c(out4k, 4096) & 0xFFFFFFu) == h.ccp_crc;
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
        return data_checks(h, out4k) ? NO_ERROR : ERROR_CRC;
    }
    // The payload carries up to 15 bytes of alignment padding after the LZ4
    // block. The check word names the block's exact length, which allows
    // the plain decode; a chunk that does not (written by the host, or by
    // an older card) is decoded until the 4 KiB block is complete.
    const xt_u32 exact = (xt_u32)(sim_chunk_load64(p + 16) >> SIM_CHECK_PLEN_SHIFT) & SIM_CHECK_PLEN_MASK;
    if (exact && exact <= plen && plen - exact < 16 &&
        LZ4_decompress_safe((const char *)payload, (char *)out4k, (int)exact, 4096) == 4096)
        return data_checks(h, out4k) ? NO_ERROR : ERROR_CRC;
    int n = LZ4_decompress_safe_partial((const char *)payload, (char *)out4k, (int)plen, 4096, 4096);
    return n == 4096 && data_checks(h, out4k) ? NO_ERROR : ERROR_CRC;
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
