// Big-number limb helpers and the Montgomery operations of the firmware
// signature check.
#include "qlm_bignum.h"

#include <openssl/bn.h>

#include <memory>
#include <vector>

namespace {

// Does arithmetic on big numbers held as arrays of 32-bit limbs, index 0 being the most
// significant. The modular products go through libcrypto: to_bn turns the limb arrays into
// BIGNUMs, mont_product multiplies and reduces them, and from_bn writes the limbs back as the last
// step, so a failed operation leaves the result array alone. The plain helpers work limb by limb
// in 64-bit words, with the low half as the result limb and the high half as carry or borrow. The
// deleter lets smart pointers free both libcrypto types on each return path.
struct bn_free {
    void operator()(BIGNUM *b) const { BN_free(b); }
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using ctx_ptr = std::unique_ptr<BN_CTX, bn_free>;

// Lays the limbs out as one big-endian byte string, the order BN_bin2bn reads: limbs {1, 2} become
// 00000001 00000002, the number 2^32 + 2. The answer is null when libcrypto cannot allocate.
bn_ptr to_bn(xt_u32 n, const xt_u32 *a)
{
    std::vector<unsigned char> be(static_cast<size_t>(n) * 4);
    for (xt_u32 i = 0; i < n; i++) {
        be[4 * i] = static_cast<unsigned char>(a[i] >> 24);
        be[4 * i + 1] = static_cast<unsigned char>(a[i] >> 16);
        be[4 * i + 2] = static_cast<unsigned char>(a[i] >> 8);
        be[4 * i + 3] = static_cast<unsigned char>(a[i]);
    }
    return bn_ptr(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

// Writes b (below 2^(32n)) as n limbs.
bool from_bn(xt_u32 n, xt_u32 *r, const BIGNUM *b)
{
    std::vector<unsigned char> be(static_cast<size_t>(n) * 4);
    // Pads with leading zero bytes up to n limbs and fails when the number needs more, before r is
    // touched.
    if (BN_bn2binpad(b, be.data(), static_cast<int>(be.size())) < 0) return false;
    for (xt_u32 i = 0; i < n; i++)
        r[i] = (xt_u32)be[4 * i] << 24 | (xt_u32)be[4 * i + 1] << 16 | (xt_u32)be[4 * i + 2] << 8 | be[4 * i + 3];
    return true;
}

// The last limb is the least significant, so its low bit decides; n is tested first because zero
// limbs have no last one.
bool odd_modulus(xt_u32 n, const xt_u32 *mod) { return n > 0 && (mod[n - 1] & 1u); }

// r = a * b * R^-1 mod m (b null: a * R^-1 mod m).
int mont_product(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b, const xt_u32 *mod)
{
    // R is a power of two, so it has an inverse only modulo an odd number.
    if (!odd_modulus(n, mod)) return -1;
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr m = to_bn(n, mod), x = to_bn(n, a), y = b ? to_bn(n, b) : bn_ptr(BN_new());
    bn_ptr big_r(BN_new()), r_inv(BN_new()), out(BN_new());
    if (!ctx || !m || !x || !y || !big_r || !r_inv || !out) return -1;
    // A new BIGNUM is zero; it has to become one for the reduction without b.
    if (!b && !BN_one(y.get())) return -1;
    if (!BN_set_bit(big_r.get(), static_cast<int>(32 * n))) return -1;
    if (!BN_mod_inverse(r_inv.get(), big_r.get(), m.get(), ctx.get())) return -1;
    if (!BN_mod_mul(out.get(), x.get(), y.get(), m.get(), ctx.get())) return -1;
    if (!BN_mod_mul(out.get(), out.get(), r_inv.get(), m.get(), ctx.get())) return -1;
    return from_bn(n, r, out.get()) ? 0 : -1;
}

}  // namespace

xt_u32 HighU32OfU64(xt_u64 v) { return static_cast<xt_u32>(v >> 32); }
xt_u32 LowU32OfU64(xt_u64 v) { return static_cast<xt_u32>(v); }
xt_u32 MaxOf(xt_u32 a, xt_u32 b) { return a > b ? a : b; }
xt_u32 MinOf(xt_u32 a, xt_u32 b) { return a < b ? a : b; }
xt_u32 little2Big32(xt_u32 v) { return __builtin_bswap32(v); }
xt_u64 little2Big64(xt_u64 v) { return __builtin_bswap64(v); }

void BigNumU32BasedInit(xt_u32 n, xt_u32 *a)
{
    for (xt_u32 i = 0; i < n; i++) a[i] = 0;
}

void BigNumU32BasedAssign(xt_u32 n, xt_u32 *dst, const xt_u32 *src)
{
    for (xt_u32 i = 0; i < n; i++) dst[i] = src[i];
}

void BigNumU32BasedRshift(xt_u32 n, xt_u32 *a, xt_u32 front)
{
    if (n == 0) return;
    // Runs from the least significant end so that a limb is read before it is overwritten.
    for (xt_u32 i = n - 1; i > 0; i--) a[i] = a[i - 1];
    a[0] = front;
}

xt_u32 BigNumU32BasedPlusCarry(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b)
{
    xt_u64 carry = 0;
    for (xt_u32 i = n; i-- > 0;) {
        const xt_u64 s = static_cast<xt_u64>(a[i]) + b[i] + carry;
        r[i] = LowU32OfU64(s);
        carry = HighU32OfU64(s);
    }
    return static_cast<xt_u32>(carry);
}

void BigNumU32BasedPlusTrunc(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b)
{
    (void)BigNumU32BasedPlusCarry(n, r, a, b);
}

void BigNumU32BasedMinusTrunc(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b)
{
    xt_u64 borrow = 0;
    for (xt_u32 i = n; i-- > 0;) {
        // The 64-bit difference wraps below zero: 0 - 1 gives all ones, so the limb is 0xFFFFFFFF
        // and the nonzero high half marks a borrow.
        const xt_u64 d = static_cast<xt_u64>(a[i]) - b[i] - borrow;
        r[i] = LowU32OfU64(d);
        borrow = HighU32OfU64(d) ? 1 : 0;
    }
}

void BigNumU32BasedMultiTrunc(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b)
{
    BigNumU32BasedInit(n, r);
    // Limb k counts from the least significant end; index n-1-k holds it.
    for (xt_u32 i = 0; i < n; i++) {
        xt_u64 carry = 0;
        const xt_u64 ai = a[n - 1 - i];
        // Stops at limb n - 1; the partial products above it are the ones the modulus 2^(32n)
        // drops.
        for (xt_u32 j = 0; i + j < n; j++) {
            xt_u32 &dst = r[n - 1 - (i + j)];
            // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
            const xt_u64 t = ai * b[n - 1 - j] + dst + carry;
            dst = LowU32OfU64(t);
            carry = HighU32OfU64(t);
        }
    }
}

xt_u32 BigNumU32BasedMultiU32Carry(xt_u32 n, xt_u32 *r, const xt_u32 *a, xt_u32 w)
{
    xt_u64 carry = 0;
    for (xt_u32 i = n; i-- > 0;) {
        const xt_u64 t = static_cast<xt_u64>(a[i]) * w + carry;
        r[i] = LowU32OfU64(t);
        carry = HighU32OfU64(t);
    }
    return static_cast<xt_u32>(carry);
}

int BigNumU32BasedGT(xt_u32 n, const xt_u32 *a, const xt_u32 *b)
{
    for (xt_u32 i = 0; i < n; i++)
        if (a[i] != b[i]) return a[i] > b[i];
    return 0;
}

int BigNumU32BasedGE(xt_u32 n, const xt_u32 *a, const xt_u32 *b)
{
    return !BigNumU32BasedGT(n, b, a);
}

xt_u32 MontOmiga(xt_u32 n0)
{
    // Newton's iteration for n0^-1 mod 2^32 (n0 odd): each step doubles the
    // correct low bits, from 3 (x = n0 is its own inverse mod 8).
    xt_u32 x = n0;
    // The correct bits go 3, 6, 12, 24, 48, so four steps cover all 32.
    for (int i = 0; i < 4; i++) x *= 2u - n0 * x;
    return 0u - x;
}

int MontRhoSquare(xt_u32 n, xt_u32 *r, const xt_u32 *mod)
{
    if (!odd_modulus(n, mod)) return -1;
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr m = to_bn(n, mod), rr(BN_new()), out(BN_new());
    if (!ctx || !m || !rr || !out) return -1;
    if (!BN_set_bit(rr.get(), static_cast<int>(64 * n))) return -1;
    if (!BN_nnmod(out.get(), rr.get(), m.get(), ctx.get())) return -1;
    return from_bn(n, r, out.get()) ? 0 : -1;
}

int MontReduce(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *mod) { return mont_product(n, r, a, nullptr, mod); }

int MontMulti(xt_u32 n, xt_u32 *r, const xt_u32 *a, const xt_u32 *b, const xt_u32 *mod)
{
    return mont_product(n, r, a, b, mod);
}
