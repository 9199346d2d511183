// Fuzz target of the restore of the routing save: the input's first 4 KiB is
// the TAIL page as read (what the input leaves out reads as zero), every
// further 4 KiB a page of the ROUTE walk (what it leaves out reads as erased,
// all ones). The tail goes through the checks of its read, each page through
// the parse of its read completion. A page the parse refuses gives no slot;
// one it takes gives only slots inside one leaf.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fm_save.h"
#include "fuzz_seed.h"

namespace {

struct got {
    xt_u32 calls = 0;
    xt_u32 zone = 0, loc = 0;
};

void collect(fm_route_sink *sink, xt_u32 zone, xt_u32 loc, xt_u32 slot, xt_u64 value)
{
    auto *g = static_cast<got *>(sink->arg);
    if (slot >= ROUTE_LEAF_SLOTS || loc > ROUTE_EXT_LEAVES || value == 0 || value == ~0ull) std::abort();
    if (g->calls && (zone != g->zone || loc != g->loc)) std::abort();   // one page, one leaf
    g->calls++;
    g->zone = zone;
    g->loc = loc;
}

void half(route_half *h, xt_u32 zone, xt_u32 first, xt_u32 n)
{
    h->hdr.magic_header = ROUTE_HEADER_MAGIC;
    h->hdr.zone_index = zone;
    h->hdr.offset = first * 8;
    h->hdr.num_of_valid_bytes = n * 8;
    h->hdr.loc = 0;
    h->hdr.sumry_num = 3;
    for (xt_u32 i = 0; i < n; i++) h->entry[i] = i % 3 ? 0x40000000ull + first + i : ~0ull;
}

// A TAIL page and the two ROUTE pages of one primary leaf, as the orderly
// stop writes them.
std::vector<xt_u8> seed()
{
    tail_page t{};
    t.hdr.magic_header = TAIL_HEADER_MAGIC;
    t.hdr.sumry_num = 4;
    t.tag2 = TAIL_HEADER_MAGIC;
    t.tail.start_scan_pba = 0x2000;
    t.tail.sblocks[0] = 2;
    t.tail.sblkidx = 1;
    t.tail.tail_pba = 0x2400;
    t.tail.tail_ver = TAIL_VERSION;
    route_page p[2];
    memset(p, 0xFF, sizeof p);
    half(&p[0].half[0], 1, 0, ROUTE_ENTRIES_PER_HALF);
    half(&p[0].half[1], 1, ROUTE_ENTRIES_PER_HALF, ROUTE_ENTRIES_PER_HALF);
    half(&p[1].half[0], 1, 2 * ROUTE_ENTRIES_PER_HALF, ROUTE_PRIMARY_SLOTS - 2 * ROUTE_ENTRIES_PER_HALF);
    half(&p[1].half[1], 1, ROUTE_PRIMARY_SLOTS, 0);
    std::vector<xt_u8> s(reinterpret_cast<const xt_u8 *>(&t), reinterpret_cast<const xt_u8 *>(&t) + sizeof t);
    s.insert(s.end(), reinterpret_cast<const xt_u8 *>(p), reinterpret_cast<const xt_u8 *>(p) + sizeof p);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a sound tail and leaf) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tail_page tp{};
    memcpy(&tp, data, size < sizeof(tp) ? size : sizeof(tp));
    routing_tail t;
    memset(&t, 0xA5, sizeof t);
    const routing_tail untouched = t;
    const char *why = nullptr;
    if (fm_check_tail_page(&tp, &t, &why) != NO_ERROR) {
        if (!why || memcmp(&t, &untouched, sizeof t)) std::abort();   // refused: said why, left nothing
    } else if (t.sblkidx > 4) {
        std::abort();
    }
    for (size_t at = sizeof(tp); at < size; at += sizeof(route_page)) {
        route_page pg;
        memset(&pg, 0xFF, sizeof pg);
        memcpy(&pg, data + at, size - at < sizeof pg ? size - at : sizeof pg);
        got g;
        fm_route_sink sink{collect, &g};
        if (fm_parse_route_page(&pg, &sink, &why) != NO_ERROR && (!why || g.calls)) std::abort();
    }
    return 0;
}
