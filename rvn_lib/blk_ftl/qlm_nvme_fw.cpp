// Firmware image download with the signature check of signed images.
//
// The caller's image is copied into the library once, and the signature is
// checked over exactly the bytes that are then written: a caller cannot swap
// the buffer between the check and the write. A signed image is written at
// the image base only (the signature does not cover an offset), and a
// signature not below the modulus is refused.
#include "qlm_nvme_fw.h"

#include <cstring>

#include "fw_download.h"
#include "qlm_bignum.h"
#include "qlm_sha256.h"

xt_u32 g_modulus[QLM_FW_RSA_LIMBS];
xt_u32 g_pub_exp;

namespace {

constexpr int CAP_SYS_ADMIN = 21;
constexpr int ERR_ACCES = -13;
constexpr int ERR_BUSY = -16;
constexpr int ERR_NOMEM = -12;
constexpr int ERR_FAULT = -14;
constexpr int ERR_INVAL = -22;
constexpr int ERR_CHUNK = -1;
constexpr xt_u32 WORK_WORDS = 192;           // signature, recovered and expected message
constexpr xt_u32 SIG_AT = 0, MSG_AT = 64, EXP_AT = 128;
constexpr xt_u32 PAD_ROOM = 72;              // SHA-256 padding behind a piece
constexpr int RETRIES = 3;

// DER DigestInfo of SHA-256, in front of the digest in the encoded message.
constexpr xt_u8 kSha256Info[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

xt_u32 be_word(const xt_u8 *p) { return (xt_u32)p[0] << 24 | (xt_u32)p[1] << 16 | (xt_u32)p[2] << 8 | p[3]; }

void to_be_words(const xt_u8 *bytes, xt_u32 len, xt_u32 *words)
{
    for (xt_u32 i = 0; i < len / 4; i++) words[i] = be_word(bytes + 4 * i);
}

bool key_set()
{
    if (g_pub_exp < 3) return false;
    for (xt_u32 l : g_modulus)
        if (l) return true;
    return false;
}

// m = s^e mod n with the Montgomery operations: s in Montgomery form, an
// accumulator from R mod n squared for each exponent bit from 31 down and
// multiplied by s where the bit is set, and reduced at the end.
bool rsa_public(const xt_u32 *s, xt_u32 *m)
{
    const xt_u32 n = QLM_FW_RSA_LIMBS;
    xt_u32 rho2[n], sm[n], acc[n];
    if (MontRhoSquare(n, rho2, g_modulus) || MontMulti(n, sm, s, rho2, g_modulus) || MontReduce(n, acc, rho2, g_modulus))
        return false;
    for (int bit = 31; bit >= 0; bit--) {
        if (MontMulti(n, acc, acc, acc, g_modulus)) return false;
        if ((g_pub_exp >> bit) & 1u && MontMulti(n, acc, acc, sm, g_modulus)) return false;
    }
    return MontReduce(n, m, acc, g_modulus) == 0;
}

// SHA-256 of `len` bytes, hashed in pieces of one chunk through `piece`
// (QLM_FW_CHUNK_BYTES + PAD_ROOM bytes); the state is left in `state`.
void digest(const xt_u8 *body, xt_u32 len, xt_u8 *piece, xt_u32 *state, xt_u8 dev)
{
    sha256_init(state);
    xt_u32 done = 0;
    do {
        const xt_u32 n = len - done < QLM_FW_CHUNK_BYTES ? len - done : QLM_FW_CHUNK_BYTES;
        std::memcpy(piece, body + done, n);
        xt_u32 hashed = n;
        if (done + n == len) sha256_padding(piece, n, len, &hashed, dev);
        auto *words = reinterpret_cast<xt_u32 *>(piece);
        to_be_words(piece, hashed, words);
        sha256_hashing(words, hashed, state);
        done += n;
    } while (done < len);
}

// EMSA-PKCS1-v1_5 of a SHA-256 digest for a 256-byte modulus, as words.
void expected_message(const xt_u32 *state, xt_u32 *out)
{
    xt_u8 em[QLM_FW_SIG_BYTES];
    std::size_t at = 0;
    em[at++] = 0x00;
    em[at++] = 0x01;
    std::memset(em + at, 0xFF, 202);
    at += 202;
    em[at++] = 0x00;
    std::memcpy(em + at, kSha256Info, sizeof kSha256Info);
    at += sizeof kSha256Info;
    for (xt_u32 i = 0; i < QLM_SHA256_WORDS; i++) {
        em[at++] = static_cast<xt_u8>(state[i] >> 24);
        em[at++] = static_cast<xt_u8>(state[i] >> 16);
        em[at++] = static_cast<xt_u8>(state[i] >> 8);
        em[at++] = static_cast<xt_u8>(state[i]);
    }
    to_be_words(em, QLM_FW_SIG_BYTES, out);
}

// 0 when the signature in front of `image` matches its body, else
// QLM_FW_IMAGE_REFUSED.
int rvn_verify_signature_fw(xt_u8 dev, const xt_u8 *image, xt_u32 tlen, xt_u8 *piece, xt_u32 *work)
{
    to_be_words(image, QLM_FW_SIG_BYTES, work + SIG_AT);
    for (xt_u32 i = 0; i < QLM_FW_RSA_LIMBS; i++)
        rvn_log(dev, RVN_SYS, PL_LOG, "%s: signature verification, signature print %08x\n", "qlm_nvme_download_fw",
                work[SIG_AT + i]);
    if (!key_set()) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: no public key installed, signed image refused\n", "qlm_nvme_download_fw");
        return QLM_FW_IMAGE_REFUSED;
    }
    if (BigNumU32BasedGE(QLM_FW_RSA_LIMBS, work + SIG_AT, g_modulus)) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: signature not below the modulus, refused\n", "qlm_nvme_download_fw");
        return QLM_FW_IMAGE_REFUSED;
    }
    // Without the temporaries the signature counts as not matching.
    if (!rsa_public(work + SIG_AT, work + MSG_AT)) return QLM_FW_IMAGE_REFUSED;
    digest(image + QLM_FW_SIG_BYTES, tlen - QLM_FW_SIG_BYTES, piece, work + EXP_AT, dev);
    xt_u32 state[QLM_SHA256_WORDS];
    std::memcpy(state, work + EXP_AT, sizeof state);
    expected_message(state, work + EXP_AT);
    return std::memcmp(work + MSG_AT, work + EXP_AT, QLM_FW_SIG_BYTES) == 0 ? 0 : QLM_FW_IMAGE_REFUSED;
}

// Repeats the download and verify of a chunk whose first verify failed:
// true once a verify passes, false at the third failed repeat.
bool retry_chunk(xt_u8 dev, xt_u32 off, xt_u32 n, const xt_u8 *data, xt_u32 tlen, const void *addr)
{
    int r1 = 0, r2 = 0, rc = 0;
    while (r1 + r2 < RETRIES) {
        rc = rvn_download_fw(dev, off, n, data);
        if (rc) {
            r1++;
            rvn_log(dev, RVN_SYS, PL_LOG, "%s: rvn_download_fw() returns %d, r1 %d r2 %d tlen %u addr %p offset %u\n",
                    "qlm_nvme_download_fw", rc, r1, r2, tlen, addr, off);
            continue;
        }
        rc = rvn_verify_fw(dev, off, n, data);
        if (!rc) {
            rvn_log(dev, RVN_SYS, PL_LOG,
                    "%s: rvn_verify_fw() succeeded, r1 %d r2 %d tlen %u addr %p offset %u break\n",
                    "qlm_nvme_download_fw", r1, r2, tlen, addr, off);
            return true;
        }
        r2++;
        rvn_log(dev, RVN_SYS, PL_LOG, "%s: rvn_verify_fw() returns %d, r1 %d r2 %d tlen %u addr %p offset %u\n",
                "qlm_nvme_download_fw", rc, r1, r2, tlen, addr, off);
    }
    rvn_log(dev, RVN_SYS, PL_LOG, "%s: Retry failed %d returned\n", "qlm_nvme_download_fw", rc);
    return false;
}

// Writes `len` bytes from `data` at image offset `off`, chunk by chunk.
int write_chunks(xt_u8 dev, const xt_u8 *data, xt_u32 len, xt_u32 off, xt_u32 tlen, const void *addr)
{
    for (xt_u32 done = 0, i = 0; done < len; i++) {
        const xt_u32 n = len - done < QLM_FW_CHUNK_BYTES ? len - done : QLM_FW_CHUNK_BYTES;
        int rc = rvn_download_fw(dev, off, n, data + done);
        if (rc) {
            rvn_log(dev, RVN_SYS, PL_ACT, "%s: rvn_download_fw() returns %d, i %d tlen %u addr %p offset %u group %u\n",
                    "qlm_nvme_download_fw", rc, (int)i, tlen, addr, off, (len - done) / QLM_FW_CHUNK_BYTES);
            return ERR_CHUNK;
        }
        rc = rvn_verify_fw(dev, off, n, data + done);
        if (rc) {
            rvn_log(dev, RVN_SYS, PL_ACT, "%s: rvn_verify_fw() returns %d, i %d tlen %u addr %p offset %u\n",
                    "qlm_nvme_download_fw", rc, (int)i, tlen, addr, off);
            if (!retry_chunk(dev, off, n, data + done, tlen, addr)) return ERR_CHUNK;
        }
        off += n;
        done += n;
    }
    return 0;
}

// What one download holds until it ends; every way out gives it all back.
struct fw_session {
    qlm_mul_drv *drive;
    xt_u8 *image = nullptr;   // the caller's image, copied once
    xt_u8 *piece = nullptr;   // one chunk and its digest padding
    xt_u32 *work = nullptr;
    bool dump_off = false, unlocked = false;

    explicit fw_session(qlm_mul_drv *d) : drive(d) {}
    ~fw_session()
    {
        if (unlocked) rvn_lock_fw(drive->rvn_devID);
        if (dump_off) (void)driver_nor_dump_ctrl(drive->dev_handle, 1, 0);
        qlm_vfree(image);
        qlm_vfree(piece);
        qlm_mfree(work);
        qlm_atomic_inc(&drive->nvme_fw_download);
    }
};

}  // namespace

qlmError qlm_fw_set_pub_key(const xt_u32 modulus[QLM_FW_RSA_LIMBS], xt_u32 pub_exp)
{
    if (!modulus || !(modulus[QLM_FW_RSA_LIMBS - 1] & 1u) || pub_exp < 3) return ERROR_INVALID_PARAM;
    std::memcpy(g_modulus, modulus, sizeof g_modulus);
    g_pub_exp = pub_exp;
    return NO_ERROR;
}

void qlm_nvme_fw_init(qlm_mul_drv *drive, xt_u32 rsa_mode)
{
    drive->rsa_mode = rsa_mode;
    qlm_atomic_set(&drive->nvme_fw_download, 1);
}

int qlm_nvme_download_fw(qlm_mul_drv *drive, const nvme_passthru_cmd *cmd)
{
    const char *fn = "qlm_nvme_download_fw";
    if (!qlm_capable(CAP_SYS_ADMIN)) return ERR_ACCES;
    if (!qlm_atomic_dec_and_test(&drive->nvme_fw_download)) {
        qlm_atomic_inc(&drive->nvme_fw_download);
        return ERR_BUSY;
    }
    fw_session s(drive);
    const xt_u8 dev = drive->rvn_devID;
    const bool is_signed = drive->rsa_mode != 0;
    const xt_u32 tlen = cmd->data_len, offset = cmd->cdw11;
    const void *addr = reinterpret_cast<const void *>(static_cast<uintptr_t>(cmd->addr));
    const xt_u32 hdr = is_signed ? QLM_FW_SIG_BYTES : 0;

    if (tlen <= hdr) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: image of %u bytes has no body, refused\n", fn, tlen);
        return QLM_FW_IMAGE_REFUSED;
    }
    if (is_signed && offset != 0) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: a signed image is written at the image base only, offset %u refused\n", fn,
                offset);
        return QLM_FW_IMAGE_REFUSED;
    }
    if (static_cast<xt_u64>(offset) + (tlen - hdr) > FW_IMAGE_MAX_BYTES) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: image of %u bytes at offset %u does not fit the image area\n", fn, tlen,
                offset);
        return ERR_INVAL;
    }
    s.image = static_cast<xt_u8 *>(qlm_vmalloc(tlen));
    s.piece = static_cast<xt_u8 *>(qlm_vmalloc(QLM_FW_CHUNK_BYTES + PAD_ROOM));
    if (!s.image || !s.piece) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: qlm_malloc %u failed\n", fn, QLM_FW_CHUNK_BYTES);
        return ERR_NOMEM;
    }
    s.work = static_cast<xt_u32 *>(qlm_malloc(WORK_WORDS * 4));
    if (!s.work) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: qlm_malloc %u failed\n", fn, WORK_WORDS * 4);
        return ERR_NOMEM;
    }
    s.dump_off = driver_nor_dump_ctrl(drive->dev_handle, 0, 0) == 0;
    if (rvn_unlock_fw(dev) != 0) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: rvn_unlock_fw failed, tlen %u addr %p offset %u, return -EFAULT\n", fn, tlen,
                addr, offset);
        return ERR_FAULT;
    }
    s.unlocked = true;
    const unsigned long left = qlm_copy_from_user(s.image, addr, tlen);
    if (left) {
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: qlm_copy_from_user() returns %d, i %d tlen %u addr %p offset %u\n", fn,
                (int)left, 0, tlen, addr, offset);
        return is_signed ? ERR_FAULT : ERR_CHUNK;
    }
    if (!is_signed) {
        static const xt_u8 kBlank[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (tlen < sizeof kBlank || std::memcmp(s.image, kBlank, sizeof kBlank) != 0) {
            rvn_log(dev, RVN_SYS, PL_ACT, "%s: rsa_mode 0 while IMG not match, maybe with signature\n", fn);
            return QLM_FW_IMAGE_REFUSED;
        }
        rvn_log(dev, RVN_SYS, PL_ACT, "%s: unsigned image of %u bytes written, rsa_mode 0\n", fn, tlen);
    } else {
        const int rc = rvn_verify_signature_fw(dev, s.image, tlen, s.piece, s.work);
        if (rc) {
            rvn_log(dev, RVN_SYS, PL_ACT, "%s: rvn_verify_signature_fw() Fail, return %d\n", fn, rc);
            return QLM_FW_IMAGE_REFUSED;
        }
    }
    return write_chunks(dev, s.image + hdr, tlen - hdr, offset, tlen, addr);
}
