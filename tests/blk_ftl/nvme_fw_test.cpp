// Firmware image download of the block FTL on a simulated card's NOR: signed
// images checked against a key made here, unsigned images, the permit and
// the privilege, chunk retries; and the arithmetic the check is built on.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "ftl/card_fixture.h"
#include "fw_download.h"
#include "os/os_control.h"
#include "qlm_bignum.h"
#include "qlm_nvme_fw.h"
#include "qlm_sha256.h"

namespace {

using bytes = std::vector<xt_u8>;

// One RSA-2048 key for the whole suite (slow to make under the sanitizers).
EVP_PKEY *g_key = nullptr;

// Writes the most significant limb first, each limb read big-endian: the value 0x61 with n = 4
// gives {0, 0, 0, 0x61}. BN_bn2binpad fills with zeros on the left and fails when the value needs
// more than n limbs; the assertion then returns with `out` unwritten.
void limbs_of(const BIGNUM *b, xt_u32 *out, xt_u32 n)
{
    bytes be(n * 4);
    ASSERT_GT(BN_bn2binpad(b, be.data(), (int)be.size()), 0);
    for (xt_u32 i = 0; i < n; i++)
        out[i] = (xt_u32)be[4 * i] << 24 | (xt_u32)be[4 * i + 1] << 16 | (xt_u32)be[4 * i + 2] << 8 | be[4 * i + 3];
}

// RSA with SHA-256 and OpenSSL's default PKCS#1 v1.5 padding. The call with a null buffer asks
// only for the signature's length, 256 bytes for this key.
bytes sign(const bytes &body)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, g_key), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(md, nullptr, &len, body.data(), body.size()), 1);
    bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(md, sig.data(), &len, body.data(), body.size()), 1);
    EVP_MD_CTX_free(md);
    return sig;
}

// The i * 13 part repeats every 256 bytes; i >> 9 shifts it by one every 512 (b[512] is seed + 1),
// so data written one such block off does not compare equal. b[0] is the seed itself, which the
// unsigned test relies on.
bytes body_of(size_t n, xt_u8 seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (xt_u8)(seed + i * 13 + (i >> 9));
    return b;
}

// The key pair lives as long as the suite, and its public half is handed to the download code
// once. The drive is built anew for each test, in signed mode.
class NvmeFw : public CardFixture {
protected:
    static void SetUpTestSuite()
    {
        g_key = EVP_RSA_gen(2048);
        ASSERT_NE(g_key, nullptr);
        BIGNUM *n = nullptr, *e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(g_key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(g_key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
        xt_u32 mod[QLM_FW_RSA_LIMBS];
        limbs_of(n, mod, QLM_FW_RSA_LIMBS);
        ASSERT_EQ(qlm_fw_set_pub_key(mod, (xt_u32)BN_get_word(e)), NO_ERROR);
        BN_free(n);
        BN_free(e);
    }
    static void TearDownTestSuite() { EVP_PKEY_free(g_key); }

    void SetUp() override
    {
        // The base goes first, since `dev` and `h` are read from it below. The drive is zeroed
        // before qlm_nvme_fw_init, or the memset would wipe what that call sets up.
        CardFixture::SetUp();
        ccp()->image_saddr = RVN_IMAGE_SADDR_KUS;
        std::memset(&drive, 0, sizeof drive);
        drive.rvn_devID = dev;
        drive.dev_handle = h;
        qlm_nvme_fw_init(&drive, 1);
    }
    void TearDown() override
    {
        // The privilege setting belongs to no drive, so a 0 or 1 left by a test would reach the
        // next one.
        qlm_os_set_capable(-1);
        CardFixture::TearDown();
    }

    int download(const bytes &img, xt_u32 offset = 0)
    {
        nvme_passthru_cmd c{};
        c.opcode = 0x11;
        c.addr = reinterpret_cast<uintptr_t>(img.data());
        c.data_len = (xt_u32)img.size();
        // The offset counts bytes from the start of the image area: an image sent with 0x2000 is
        // read back by nor_at(0x2000).
        c.cdw11 = offset;
        return qlm_nvme_download_fw(&drive, &c);
    }
    // The signature stands in front and covers the body alone, so the body starts at
    // QLM_FW_SIG_BYTES and the target offset is not signed.
    static bytes signed_image(const bytes &body)
    {
        bytes img = sign(body);
        img.insert(img.end(), body.begin(), body.end());
        return img;
    }
    bytes nor_at(xt_u32 off, size_t n)
    {
        bytes v(n);
        EXPECT_EQ(sim_nor_read(nor(), RVN_IMAGE_SADDR_KUS + off, (xt_u32)n, v.data()), NO_ERROR);
        return v;
    }
    // Erased NOR reads as 0xFF.
    bool nor_blank(size_t n) { return nor_at(0, n) == bytes(n, 0xFF); }

    qlm_mul_drv drive;
};

TEST_F(NvmeFw, SignedImagesOfEveryChunkShapeVerifyAndAreWrittenWithoutTheirSignature)
{
    // The card is not reset between lengths, so each later image lands on the one before and must
    // replace it. The lengths are a lone byte, one exact chunk, and a chunk with one byte spilling
    // into a second.
    for (size_t len : {size_t(1), size_t(QLM_FW_CHUNK_BYTES), size_t(QLM_FW_CHUNK_BYTES) + 1}) {
        SCOPED_TRACE(len);
        const bytes body = body_of(len, (xt_u8)len);
        ASSERT_EQ(download(signed_image(body)), 0);
        EXPECT_EQ(nor_at(0, len), body);
        EXPECT_EQ(qlm_atomic_read(&drive.nvme_fw_download), 1);
    }
}

TEST_F(NvmeFw, ATamperedOrMisplacedSignedImageIsRefusedBeforeTheFlashIsTouched)
{
    const bytes body = body_of(5000, 3);
    const bytes good = signed_image(body);
    struct {
        const char *what;
        size_t flip;  // bit index into the image, or none
        xt_u32 offset;
    } cases[] = {
        {"signature bit", 8 * 17 + 3, 0},
        {"body bit", 8 * (QLM_FW_SIG_BYTES + 4000) + 6, 0},
        {"last body bit", 8 * good.size() - 1, 0},
        {"offset not covered by the signature", SIZE_MAX, 0x1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes img = good;
        // Bit 8 * 17 + 3 = 139 is byte 17, mask 0x08. SIZE_MAX leaves the image intact, so that
        // case is refused for its offset alone.
        if (c.flip != SIZE_MAX) img[c.flip / 8] ^= (xt_u8)(1u << (c.flip % 8));
        log();
        EXPECT_EQ(download(img, c.offset), QLM_FW_IMAGE_REFUSED);
        // The extra 0x1000 bytes cover the body's place in the misplaced case as well.
        EXPECT_TRUE(nor_blank(body.size() + 0x1000));
        EXPECT_EQ(qlm_atomic_read(&drive.nvme_fw_download), 1);
    }
    // A signature at or above the modulus is refused as it stands (s and
    // s + n give the same power).
    bytes img = good;
    std::memset(img.data(), 0xFF, QLM_FW_SIG_BYTES);
    log();
    EXPECT_EQ(download(img), QLM_FW_IMAGE_REFUSED);
    EXPECT_NE(log().find("signature not below the modulus"), std::string::npos);
    // The intact image still goes through, so the refusals above left nothing behind that blocks a
    // download.
    EXPECT_EQ(download(good), 0);
}

TEST_F(NvmeFw, UnsignedModeWritesAnImageStartingBlankAndRefusesAnyOther)
{
    qlm_nvme_fw_init(&drive, 0);
    bytes img = body_of(700, 1);
    std::memset(img.data(), 0xFF, 8);
    ASSERT_EQ(download(img, 0x2000), 0);
    EXPECT_EQ(nor_at(0x2000, img.size()), img);
    EXPECT_NE(log().find("unsigned image of 700 bytes written"), std::string::npos);

    const bytes other = body_of(700, 2);
    ASSERT_NE(other[0], 0xFF);
    // 0x8000 lies clear of the image written at 0x2000, so the blank check below sees this
    // download only.
    EXPECT_EQ(download(other, 0x8000), QLM_FW_IMAGE_REFUSED);
    EXPECT_EQ(nor_at(0x8000, 700), bytes(700, 0xFF));
    EXPECT_NE(log().find("rsa_mode 0 while IMG not match, maybe with signature"), std::string::npos);
}

TEST_F(NvmeFw, PrivilegePermitAndBadImagesAreRefused)
{
    const bytes img = signed_image(body_of(100, 5));
    // The refusals are negative Linux error numbers: -13 EACCES, -16 EBUSY, -14 EFAULT, -22
    // EINVAL.
    qlm_os_set_capable(0);
    EXPECT_EQ(download(img), -13);
    qlm_os_set_capable(1);
    // Another download holds the permit: refused, the permit left as it is.
    qlm_atomic_set(&drive.nvme_fw_download, 0);
    EXPECT_EQ(download(img), -16);
    EXPECT_EQ(qlm_atomic_read(&drive.nvme_fw_download), 0);
    // Freed by hand, as the refused call did not take the permit; otherwise the downloads below
    // would stop at -16.
    qlm_atomic_set(&drive.nvme_fw_download, 1);
    EXPECT_EQ(download(bytes(QLM_FW_SIG_BYTES, 1)), QLM_FW_IMAGE_REFUSED);  // no body
    nvme_passthru_cmd c{};
    c.data_len = (xt_u32)img.size();  // no buffer: the signature cannot be copied
    EXPECT_EQ(qlm_nvme_download_fw(&drive, &c), -14);
    // One byte more than the largest body plus its signature. The address is still null, so -22
    // instead of -14 shows the size is checked before the copy.
    c.data_len = FW_IMAGE_MAX_BYTES + QLM_FW_SIG_BYTES + 1;
    EXPECT_EQ(qlm_nvme_download_fw(&drive, &c), -22);
    EXPECT_TRUE(nor_blank(200));
    EXPECT_EQ(download(img), 0);
}

TEST_F(NvmeFw, AChunkIsRepeatedUntilItsThirdRepeatFails)
{
    const bytes body = body_of(QLM_FW_CHUNK_BYTES + 500, 7);
    const xt_u32 at = QLM_FW_CHUNK_BYTES + 100;  // in the second chunk
    // A byte of 0xFF would look right even when left unwritten, and the weak cell would go
    // unnoticed.
    ASSERT_NE(body[at], 0xFF);
    // The first write and two repeats leave a byte out; the third repeat holds.
    sim_nor_weak_cell(nor(), RVN_IMAGE_SADDR_KUS + at, 3);
    log();
    ASSERT_EQ(download(signed_image(body)), 0);
    EXPECT_EQ(nor_at(0, body.size()), body);
    EXPECT_NE(log().find("rvn_verify_fw() succeeded, r1 0 r2 2"), std::string::npos);
    // One more failure: the third repeat fails too and the download ends.
    sim_nor_weak_cell(nor(), RVN_IMAGE_SADDR_KUS + at, 4);
    EXPECT_EQ(download(signed_image(body)), -1);
    EXPECT_NE(log().find("Retry failed"), std::string::npos);
    // A failed download gives the permit back too.
    EXPECT_EQ(qlm_atomic_read(&drive.nvme_fw_download), 1);
    sim_nor_weak_cell(nor(), 0, 0);
}

TEST(FwArithmetic, DigestAndMontgomeryProductsMatchTheirDefinitions)
{
    // SHA-256 of "abc" through the word interface, padding included.
    xt_u8 buf[QLM_SHA256_BLOCK + 72] = {'a', 'b', 'c'};
    xt_u32 padded = 0, state[QLM_SHA256_WORDS], words[sizeof buf / 4];
    sha256_padding(buf, 3, 3, &padded, 0);
    ASSERT_EQ(padded, QLM_SHA256_BLOCK);
    // Words are big-endian: "abc" and the 0x80 padding byte make words[0] = 0x61626380, and the
    // last word is the message length in bits, 24.
    for (xt_u32 i = 0; i < padded / 4; i++)
        words[i] = (xt_u32)buf[4 * i] << 24 | (xt_u32)buf[4 * i + 1] << 16 | (xt_u32)buf[4 * i + 2] << 8 | buf[4 * i + 3];
    sha256_init(state);
    sha256_hashing(words, padded, state);
    const xt_u32 abc[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                           0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    EXPECT_EQ(0, std::memcmp(state, abc, sizeof abc));

    // omega * n0 = -1 mod 2^32.
    for (xt_u32 n0 : {1u, 3u, 0xFFFFFFFFu, 0x12345679u}) EXPECT_EQ(MontOmiga(n0) * n0, 0xFFFFFFFFu) << n0;

    // Into Montgomery form and back again, and a*b through the form.
    const xt_u32 n = 4;
    // Montgomery arithmetic needs an odd modulus, here through the low limb 0x61. The top limb
    // 0xF0000000 is above those of a and b, so both are already reduced.
    const xt_u32 mod[n] = {0xF0000000, 0, 0, 0x61};
    const xt_u32 a[n] = {0x12345678, 0x9ABCDEF0, 0x0FEDCBA9, 0x87654321};
    const xt_u32 b[n] = {0, 0, 7, 0x100};
    xt_u32 rho2[n], am[n], back[n], bm[n], prod[n];
    ASSERT_EQ(MontRhoSquare(n, rho2, mod), 0);
    // With R = 2^128, rho2 is R * R mod n and a product divides by R, so am = a * R. Reducing
    // divides by R once more and gives a back.
    ASSERT_EQ(MontMulti(n, am, a, rho2, mod), 0);
    ASSERT_EQ(MontReduce(n, back, am, mod), 0);
    EXPECT_EQ(0, std::memcmp(back, a, sizeof a));  // a < mod
    ASSERT_EQ(MontMulti(n, bm, b, rho2, mod), 0);
    // (a * R) * (b * R) / R = a * b * R; the reduction below, done in place, drops the last R.
    ASSERT_EQ(MontMulti(n, prod, am, bm, mod), 0);
    ASSERT_EQ(MontReduce(n, prod, prod, mod), 0);
    BIGNUM *ba = BN_new(), *bb = BN_new(), *bn = BN_new(), *want = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    auto set = [](BIGNUM *x, const xt_u32 *l) {
        bytes be(16);
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 4; k++) be[4 * i + k] = (xt_u8)(l[i] >> (24 - 8 * k));
        BN_bin2bn(be.data(), 16, x);
    };
    set(ba, a);
    set(bb, b);
    set(bn, mod);
    ASSERT_EQ(BN_mod_mul(want, ba, bb, bn, ctx), 1);
    xt_u32 want_l[n];
    limbs_of(want, want_l, n);
    EXPECT_EQ(0, std::memcmp(prod, want_l, sizeof prod));
    BN_free(ba);
    BN_free(bb);
    BN_free(bn);
    BN_free(want);
    BN_CTX_free(ctx);
    // The truncated product keeps the low limbs: (2^32 + 3) * 5 = 5 * 2^32 + 15.
    const xt_u32 x[n] = {0, 0, 1, 3}, five[n] = {0, 0, 0, 5};
    xt_u32 xy[n];
    BigNumU32BasedMultiTrunc(n, xy, x, five);
    const xt_u32 xy_want[n] = {0, 0, 5, 15};
    EXPECT_EQ(0, std::memcmp(xy, xy_want, sizeof xy));
    xt_u32 even[n] = {1, 0, 0, 2};
    // An even modulus has no inverse modulo 2^32, so it is refused.
    EXPECT_EQ(MontRhoSquare(n, rho2, even), -1);

    // Limb helpers: carry and borrow across every limb.
    xt_u32 ones[n] = {~0u, ~0u, ~0u, ~0u}, one[n] = {0, 0, 0, 1}, r[n];
    // 2^128 - 1 + 1 leaves zero in the limbs and carries 1 out; the subtraction below borrows back
    // through them to all ones.
    EXPECT_EQ(BigNumU32BasedPlusCarry(n, r, ones, one), 1u);
    const xt_u32 zero[n] = {};
    EXPECT_EQ(0, std::memcmp(r, zero, sizeof r));
    BigNumU32BasedMinusTrunc(n, r, r, one);
    EXPECT_EQ(0, std::memcmp(r, ones, sizeof r));
    EXPECT_EQ(BigNumU32BasedMultiU32Carry(n, r, ones, 2), 1u);
    EXPECT_TRUE(BigNumU32BasedGT(n, ones, one));
    EXPECT_TRUE(BigNumU32BasedGE(n, one, one));
    EXPECT_FALSE(BigNumU32BasedGT(n, one, one));
    // The 5 is the limb shifted in at the top, not a bit count.
    BigNumU32BasedRshift(n, r, 5);
    EXPECT_EQ(r[0], 5u);
}

}  // namespace
