// SHA-256 on big-endian words, with libcrypto's block compression.
#include "qlm_sha256.h"

// The one-block compression is the only libcrypto entry that takes a raw
// state; it is marked deprecated in favour of the streaming interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "qlm_bignum.h"

void sha256_init(xt_u32 state[QLM_SHA256_WORDS])
{
    SHA256_CTX c;
    SHA256_Init(&c);
    for (xt_u32 i = 0; i < QLM_SHA256_WORDS; i++) state[i] = c.h[i];
}

void sha256_hashing(const xt_u32 *words, xt_u32 len, xt_u32 state[QLM_SHA256_WORDS])
{
    SHA256_CTX c;
    SHA256_Init(&c);
    for (xt_u32 i = 0; i < QLM_SHA256_WORDS; i++) c.h[i] = state[i];
    xt_u32 block[QLM_SHA256_BLOCK / 4];
    for (xt_u32 off = 0; off + QLM_SHA256_BLOCK <= len; off += QLM_SHA256_BLOCK) {
        for (xt_u32 w = 0; w < QLM_SHA256_BLOCK / 4; w++) block[w] = little2Big32(words[off / 4 + w]);
        SHA256_Transform(&c, reinterpret_cast<const unsigned char *>(block));
    }
    for (xt_u32 i = 0; i < QLM_SHA256_WORDS; i++) state[i] = c.h[i];
}

void sha256_padding(xt_u8 *buf, xt_u32 data_len, xt_u64 total_len, xt_u32 *padded_len, xt_u8 dev)
{
    (void)dev;
    xt_u32 n = data_len;
    buf[n++] = 0x80;
    while (n % QLM_SHA256_BLOCK != QLM_SHA256_BLOCK - 8) buf[n++] = 0;
    const xt_u64 bits = little2Big64(total_len * 8);
    std::memcpy(buf + n, &bits, 8);
    *padded_len = n + 8;
}
