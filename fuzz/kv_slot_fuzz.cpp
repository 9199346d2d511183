// Fuzz target of the key-value service's state slots read back from a
// namespace: the input's first byte says whether the CRC is made to match
// (bit 0) and, in its upper bits, which namespace size the slot is read
// from; the rest is the slot as read (what it leaves out reads as zeros). A
// slot is blank, damaged or taken; the parse reads only the body its CRC
// covers (the target hands it that body alone), and a slot taken names no
// more blocks than a namespace links.
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/qlmv_kv.h"
#include "fuzz_seed.h"
#include "qlm_kv_ioctl.h"

namespace {

constexpr size_t kSlotBytes = 32 * 1024, kHead = 64;
constexpr xt_u64 kSizes[] = {1ull << 21, 1ull << 22, 1ull << 25, 1ull << 27};   // sectors

void put32(std::vector<xt_u8> &s, size_t at, xt_u32 v) { memcpy(&s[at], &v, 4); }

void fix_crc(std::vector<xt_u8> &slot)
{
    xt_u32 body = 0;
    memcpy(&body, &slot[16], 4);
    if (body > kSlotBytes - kHead) return;
    put32(slot, 20, (xt_u32)crc32(0, slot.data() + kHead, body));
}

// A slot as the service writes it: its head, four streams (one staging
// bytes) and two linked blocks.
std::vector<xt_u8> seed()
{
    std::vector<xt_u8> s(1 + kHead + 4 * 16 + QKV_NVM_SIZE + 2 * 24, 0);
    s[0] = 1;   // CRC made to match, the smallest namespace
    std::vector<xt_u8> slot(s.size() - 1, 0);
    memcpy(&slot[0], "QLMKVNS1", 8);
    slot[8] = 3;                                           // seq
    put32(slot, 16, (xt_u32)(slot.size() - kHead));        // body bytes
    put32(slot, 24, 16 + 5 * 256);                         // block pages
    put32(slot, 28, 2);                                    // blocks
    slot[32] = 1;
    size_t p = kHead;
    for (int st = 0; st < 4; st++, p += 16) {
        slot[p] = (xt_u8)st;                               // cur_bid
        if (st == 1) slot[p + 8] = 100;                    // nvm_cnt
    }
    p += QKV_NVM_SIZE;
    for (int b = 0; b < 2; b++, p += 24) {
        slot[p + 2] = (xt_u8)(b + 1);                      // memid
        put32(slot, p + 20, 40);                           // points
    }
    fix_crc(slot);
    memcpy(&s[1], slot.data(), slot.size());
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a slot as written) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    std::vector<xt_u8> slot(kSlotBytes, 0);
    memcpy(slot.data(), data + 1, size - 1 < kSlotBytes ? size - 1 : kSlotBytes);
    if (data[0] & 1) fix_crc(slot);
    xt_u32 blocks = ~0u;
    const int rc = qlmv_kv_test_parse_slot(slot.data(), slot.size(), kSizes[(data[0] >> 1) & 3], &blocks);
    if (rc != 0 && rc != 1 && rc != -EUCLEAN) std::abort();
    if (rc == 0 && blocks > QKV_BLOCK_MAX) std::abort();
    return 0;
}
