// SHA-256 over a message given piece by piece as big-endian 32-bit words, as
// the firmware signature check feeds it. The compression is libcrypto's.
#pragma once

#include "qlm_types.h"

#define QLM_SHA256_BLOCK 64u
#define QLM_SHA256_WORDS 8u

// The standard initial state.
void sha256_init(xt_u32 state[QLM_SHA256_WORDS]);
// Hashes `len` bytes (whole 64-byte blocks; a partial tail is ignored) held
// as big-endian words (word i carries bytes 4i..4i+3, the first in its top
// byte) into `state`.
void sha256_hashing(const xt_u32 *words, xt_u32 len, xt_u32 state[QLM_SHA256_WORDS]);
// Appends the final padding behind the last `data_len` bytes of a message of
// `total_len` bytes: 0x80, zeros, and the message's bit length as a 64-bit
// big-endian number. `buf` needs room for data_len + 72 bytes. *padded_len
// becomes the padded length (a multiple of 64).
void sha256_padding(xt_u8 *buf, xt_u32 data_len, xt_u64 total_len, xt_u32 *padded_len, xt_u8 dev);
