// Fuzz target of the checks a map page read back at the start passes before
// it is installed: the input's first byte chooses the page the start waits
// for (zone and first LBA) and whether the unit lies in a block, the rest is
// the 2 KiB half as read (what the input leaves out reads as erased, all
// ones). A half tagged as a trim-range page is taken only when its range
// holds the page's first LBA and it carries the unaligned-trim fields; any
// other half only when it is the page waited for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_seed.h"
#include "l2p_mpage.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "mpage_trim.h"

namespace {

constexpr xt_u64 kLbaPerZone = 1u << 16;

qlm_mpage target_of(xt_u8 pick)
{
    qlm_mpage t;
    memset(&t, 0, sizeof t);
    t.header.MAGIC_NUM = MPAGE_HEADER_MAGIC;
    t.header.zone_index = pick & 3;
    t.header.LBA_start = ((pick >> 2) & 7) * 250;
    t.header.header_type = L2P_HDR_PRIMARY;
    return t;
}

// The page waited for by a first byte of 0x05 (zone 1, LBA 250), as saved.
std::vector<xt_u8> seed()
{
    std::vector<xt_u8> s(1 + sizeof(qlm_mpage), 0);
    s[0] = 0x05 | 0x80;   // in a block
    qlm_mpage p = target_of(0x05);
    p.header.sbid = 7;
    p.header.LBA_end = 499;
    for (xt_u32 i = 0; i < 250; i++) p.map_entry[i].data = 0x1000 + i;
    memcpy(&s[1], &p, sizeof p);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a saved map page) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const qlm_mpage target = target_of(data[0]);
    const xt_u32 block = data[0] & 0x80 ? 7 : 0;
    qlm_mpage got;
    memset(&got, 0xFF, sizeof got);
    memcpy(&got, data + 1, size - 1 < sizeof got ? size - 1 : sizeof got);
    xt_u64 tag = 0;
    memcpy(&tag, &got, sizeof tag);
    if ((tag & 0xFFFFFFFFFFull) == MPG_TRIM_HDR_MAGIC) {
        qlm_trim_mpage tp;
        memcpy(&tp, &got, sizeof tp);
        const xt_u64 lba = (xt_u64)target.header.zone_index * kLbaPerZone + target.header.LBA_start;
        const unsigned __int128 first = tp.entry[0].content, end = first + tp.entry[1].content;
        const bool inside = tp.entry[0].type == TRIM_RANGE && first <= lba && lba < end;
        if (mpage_trim_page_covers(&tp, lba) != inside) std::abort();
        (void)mpage_trim_page_marked(&tp);
        return 0;
    }
    if (mpage_read_back_check(&got, &target, block) != NO_ERROR) return 0;
    // Taken: the page waited for, from a block.
    const mpage_header &h = got.header;
    if (h.MAGIC_NUM != MPAGE_HEADER_MAGIC || h.zone_index != target.header.zone_index ||
        h.LBA_start != target.header.LBA_start || !block || !h.sbid)
        std::abort();
    // An extended page's count of entries comes from what it holds.
    if (!is_primary_mpage(&got)) {
        mpage_rebuild_valid_mentry(nullptr, &got);
        xt_u32 n = 0;
        for (xt_u32 i = 0; i < L2P_RADIX_ENTRIES; i++) n += got.map_entry[i].pba != PBA_NONE;
        if (got.header.valid_mentry != (n & 0xFF)) std::abort();
    }
    return 0;
}
