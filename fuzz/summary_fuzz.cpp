// Fuzz target of the check of a summary page the map-page GC reads back:
// the input's first byte chooses the map (radix, flex 4, flex 8), the next
// the number of entries the GC would take, the rest is the 4 KiB summary
// page as read (what the input leaves out reads as erased, all ones). A
// refused page says why; a page the check takes names only pages inside
// the zones of the map, so no lookup of its entries leaves a routing leaf.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_seed.h"
#include "mpage_summary.h"

namespace {

// Three zones of 64 Ki LBAs.
constexpr xt_u32 kZones = 3, kLbaPerZone = 1u << 16;

sumry_map_geom geom_of(xt_u8 pick)
{
    static const xt_u32 units[] = {1, 4, 8}, spans[] = {250, 664, 1000};
    const xt_u32 k = pick % 3;
    return {kZones, kLbaPerZone, units[k], spans[k]};
}

// A radix map's summary of a full section: map pages of every zone, a trim
// range and its length, padding.
std::vector<xt_u8> seed()
{
    std::vector<xt_u8> s(2 + sizeof(qlm_mpage_sumry_t), 0);
    s[0] = 0;
    s[1] = SUMRY_ENTRIES;
    auto *p = reinterpret_cast<qlm_mpage_sumry_t *>(&s[2]);
    p->hdr.magic_header = SUMRY_HEADER_MAGIC;
    p->hdr.sumry_num = 5;
    for (xt_u32 i = 0; i < SUMRY_ENTRIES; i++) {
        m_pg_sumry &e = p->entry[i];
        e.type = i % 17 == 16 ? PAD : RDX_MPAGE;
        e.zone_index = i % kZones;
        e.LBA_start = (i * 7 % (kLbaPerZone / 250)) * 250;
        e.size = 1;
    }
    p->entry[40].data = 0;
    p->entry[40].type = TRIM_RANGE;
    p->entry[41].data = 0;
    p->entry[41].type = TRIM_RANGE;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a sound summary) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const sumry_map_geom g = geom_of(data[0]);
    const xt_u32 n = data[1];
    qlm_mpage_sumry_t page;
    memset(&page, 0xFF, sizeof page);
    memcpy(&page, data + 2, size - 2 < sizeof page ? size - 2 : sizeof page);
    const char *why = nullptr;
    if (mpage_check_sumry(&page, n, &g, &why) != NO_ERROR) {
        if (!why) std::abort();   // a refusal says why
        return 0;
    }
    if (n > SUMRY_ENTRIES) std::abort();
    // Taken: every page the GC would look up lies in a leaf of the map.
    for (xt_u32 i = 0; i < n; i++) {
        const m_pg_sumry &e = page.entry[i];
        if (e.type == TRIM_RANGE) {
            i++;
            continue;
        }
        if (e.type != RDX_MPAGE && e.type != FLX_MPAGE) continue;
        const xt_u32 span = g.fmap_size != 1 && e.type == FLX_MPAGE ? g.per_page : 250;
        if (e.zone_index >= kZones || e.LBA_start % span || e.LBA_start / span >= (kLbaPerZone + span - 1) / span)
            std::abort();
    }
    return 0;
}
