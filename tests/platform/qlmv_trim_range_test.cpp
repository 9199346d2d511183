// The driver's rounding of a trim to the whole map units it covers: units
// lie on the map's grid, which starts afresh at every zone, so a zone that
// is not a multiple of the unit ends in a short unit. A unit that is only
// partly trimmed must never be reported whole (the trim journal would stand
// for it, and the start after a stop would find it outside the trim).
#include <gtest/gtest.h>

#include <memory>

#include "l2p_map.h"
#include "qlm_blk_ftl.h"

namespace {

constexpr xt_u64 kNone = ~0ull;
constexpr xt_u64 kZone = 65536;   // not a multiple of 250

TEST(TrimRange, WholeUnitsFollowTheZoneGrid)
{
    qlm_mul_drv d{};
    auto map = std::make_unique<qlm_l2pmap_ctx>();
    map->lba_per_zone = kZone;
    map->valid_zone_num = 4;
    map->lba_last_zone = 1000;
    d.l2pmap_ctx = map.get();
    const xt_u64 z3 = 3 * kZone, z2 = 2 * kZone;
    struct {
        xt_u64 first, last;     // the trim
        xt_u64 want_first, want_last;
    } cases[] = {
        {z2, z2 + 1023, z2, z2 + 999},                       // a zone's first units
        {z2 + 10, z2 + 1023, z2 + 250, z2 + 999},            // a unit cut at the start is not whole
        {z2 + 65400, z3 + 260, z2 + 65500, z3 + 249},        // a zone's short last unit is whole
        {z2 + 65510, z2 + 65535, z3, z2 + 65535},            // none: nothing whole in the range
        {z3 + 100, z3 + 999, z3 + 250, z3 + 999},            // the last zone, shorter than the others
        {0, 249, 0, 249},
        {0, 248, 0, kNone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "trim " << c.first << ".." << c.last);
        EXPECT_EQ(get_trim_range_start_lba(&d, c.first, 250), c.want_first);
        EXPECT_EQ(get_trim_range_end_lba(&d, c.last, 250), c.want_last);
    }
}

}  // namespace
