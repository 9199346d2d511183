// The check of a summary page read back before the map-page GC looks up
// the pages its entries name.
#include "mpage_summary.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr sumry_map_geom kRadix{3, 1u << 16, 1, 250};
constexpr sumry_map_geom kFlex4{3, 1u << 16, 4, 664};

qlm_mpage_sumry_t sound()
{
    qlm_mpage_sumry_t s;
    memset(&s, 0, sizeof s);
    s.hdr.magic_header = SUMRY_HEADER_MAGIC;
    for (xt_u32 i = 0; i < SUMRY_ENTRIES; i++) {
        s.entry[i].type = RDX_MPAGE;
        s.entry[i].zone_index = i % 3;
        s.entry[i].LBA_start = i * 250;
    }
    return s;
}

TEST(SumryCheck, RefusesWhatWouldLeadOutsideTheMap)
{
    struct Case {
        const char *name;
        sumry_map_geom g;
        xt_u32 n;
        void (*damage)(qlm_mpage_sumry_t &);
        bool taken;
    } cases[] = {
        {"sound radix", kRadix, SUMRY_ENTRIES, [](qlm_mpage_sumry_t &) {}, true},
        {"last summary of a block", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.hdr.magic_header = LST_SUMRY_HEADER_MAGIC; },
         true},
        {"not a summary", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.hdr.magic_header = PAD_HEADER_MAGIC; }, false},
        {"too many entries", kRadix, SUMRY_ENTRIES + 1, [](qlm_mpage_sumry_t &) {}, false},
        {"zone outside the map", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[4].zone_index = 3; }, false},
        {"page past its zone", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[9].LBA_start = 1u << 16; }, false},
        {"page off a boundary", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[2].LBA_start = 251; }, false},
        {"damage past the entries taken", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[10].zone_index = 99; }, true},
        {"padding and summary entries name no page", kRadix, 10,
         [](qlm_mpage_sumry_t &s) {
             s.entry[3].type = PAD;
             s.entry[3].zone_index = 99;
             s.entry[5].type = SUMRY;
             s.entry[5].LBA_start = 7;
         },
         true},
        {"a trim range's length entry is no page", kRadix, 10,
         [](qlm_mpage_sumry_t &s) {
             s.entry[6].data = 0;
             s.entry[6].type = TRIM_RANGE;
             s.entry[7].data = ~0ull;   // the length: any value
         },
         true},
        {"flex primary on its span", kFlex4, 2,
         [](qlm_mpage_sumry_t &s) {
             s.entry[0].type = FLX_MPAGE;
             s.entry[0].LBA_start = 664 * 3;
             s.entry[1].type = RDX_MPAGE;   // an extended page
             s.entry[1].LBA_start = 250 * 5;
         },
         true},
        {"flex primary off its span", kFlex4, 1,
         [](qlm_mpage_sumry_t &s) {
             s.entry[0].type = FLX_MPAGE;
             s.entry[0].LBA_start = 250;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qlm_mpage_sumry_t s = sound();
        c.damage(s);
        const char *why = nullptr;
        const qlmError rc = mpage_check_sumry(&s, c.n, &c.g, &why);
        EXPECT_EQ(rc == NO_ERROR, c.taken);
        if (!c.taken) {
            EXPECT_NE(why, nullptr);
        }
    }
}

}  // namespace
