// Big numbers as arrays of 32-bit limbs, most significant limb first, with
// the limb count as first argument, and the Montgomery arithmetic the
// firmware signature check is written in. The modular products are
// libcrypto's; the limb helpers are plain word arithmetic.
#pragma once

#include "qlm_types.h"

xt_u32 HighU32OfU64(xt_u64 v);
xt_u32 LowU32OfU64(xt_u64 v);
xt_u32 MaxOf(xt_u32 a, xt_u32 b);
xt_u32 MinOf(xt_u32 a, xt_u32 b);
// Byte order of a 32- or 64-bit word swapped between little and big endian.
xt_u32 little2Big32(xt_u32 v);
xt_u64 little2Big64(xt_u64 v);

void BigNumU32BasedInit(xt_u32 n, xt_u32 *a);
void BigNumU32BasedAssign(xt_u32 n, xt_u32 *dst, const xt_u32 *src);
// a shifted one limb towards the less significant end; `front` becomes the
// most significant limb and the least significant one is dropped.
void BigNumU32BasedRshift(xt_u32 n, xt_u32 *a, xt_u32 front);
// r = a + b; the carry out of the most significant limb is answered (Carry)
// or dropped (Trunc). r may be a or b.
xt_u32 BigNumU32BasedPlusCarry(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b);
void BigNumU32BasedPlusTrunc(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b);
// r = a - b modulo 2^(32n). r may be a or b.
void BigNumU32BasedMinusTrunc(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b);
// r = a * b modulo 2^(32n). r must not overlap a or b.
void BigNumU32BasedMultiTrunc(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b);
// r = a * w; the limb carried out of the most significant one is answered.
xt_u32 BigNumU32BasedMultiU32Carry(xt_u32 n, xt_u32 *r, const xt_u32 *a, xt_u32 w);
int BigNumU32BasedGT(xt_u32 n, const xt_u32 *a, const xt_u32 *b);
int BigNumU32BasedGE(xt_u32 n, const xt_u32 *a, const xt_u32 *b);

// omega = -n^-1 mod 2^32 from the least significant limb of an odd modulus.
xt_u32 MontOmiga(xt_u32 n0);
// The Montgomery operations modulo `mod` (odd, n limbs), R = 2^(32n). Each
// answers 0, or -1 for an even or zero modulus or when libcrypto cannot
// allocate its temporaries (r is then left alone).
int MontRhoSquare(xt_u32 n, xt_u32 *r, const xt_u32 *mod);            // R^2 mod n
int MontReduce(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *mod);  // a R^-1 mod n
int MontMulti(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b, const xt_u32 *mod);  // a b R^-1 mod n
