// The copy units of the partial map-log rebuild on their own: which
// atomic-write groups a cut left open, and the search for the copy unit a
// map-log entry on flash names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/os_control.h"
#include "partial_maplog.h"

namespace {

// Copy units from a pattern: 'd' a chunk, 'a' a chunk of an atomic-write
// group, 'p' a padded write unit, 'e' a chunk of error-handling padding.
// Chunk i lies at PBA 0x100 + i.
struct Units {
    qlm_mul_drv drive{};
    partial_ml_rbld_ctx c{};
    std::vector<ml_copy_unit> cu;
    explicit Units(const std::string &pattern)
    {
        for (size_t i = 0; i < pattern.size(); i++) {
            mentry e{};
            e.pba = 0x100 + i;
            e.comp_len = 7;
            switch (pattern[i]) {
            case 'p': cu.push_back({~0ull, 0}); break;
            case 'e': cu.push_back({~0ull, e.data}); break;
            case 'a': cu.push_back({(0x1000 + i) | CHUNK_AW_BIT, e.data}); break;
            default: cu.push_back({0x1000 + i, e.data}); break;
            }
        }
        drive.rvn_devID = 255;   // no device layer: messages go to the console
        c.qlm_mdrv = &drive;
        c.cps = cu.data();
        c.cps_cap = c.cps_append_idx = (xt_u32)cu.size();
    }
    std::string pattern() const
    {
        std::string s;
        for (const ml_copy_unit &u : cu)
            s += u.lba_word == ~0ull && u.map_entry == 0 ? 'p'
                 : (u.lba_word & CHUNK_LBA_MASK) == CHUNK_LBA_MASK ? 'e'
                 : (u.lba_word & CHUNK_AW_BIT) ? 'a'
                                                : 'd';
        return s;
    }
};

class PartialMaplogCopyUnits : public ::testing::Test {
protected:
    void SetUp() override { qlm_os_console_capture(true); }
    void TearDown() override { qlm_os_console_capture(false); }
};

TEST_F(PartialMaplogCopyUnits, OnlyAtomicWriteGroupsCutByPaddingAreReset)
{
    struct Case {
        const char *before, *after;
        xt_u32 aw_padded;
    } cases[] = {
        {"aap", "ppp", 2},            // cut by padding: none of it was acknowledged
        {"daad", "daad", 0},          // completed: the unit after it has no group bit
        {"daa", "daa", 0},            // runs to the last unit: kept as it is
        {"aapaad", "pppaad", 2},      // a cut group, then a completed one
        {"dapa", "dppa", 1},          // the group after the padding reaches the end
        {"aeap", "pppp", 2},          // error-handling padding inside a group counts no block
        {"ppdd", "ppdd", 0},
    };
    for (const Case &k : cases) {
        Units u(k.before);
        EXPECT_EQ(unset_aw_padded(&u.c), NO_ERROR);
        EXPECT_EQ(u.pattern(), k.after) << k.before;
        EXPECT_EQ(u.c.aw_padded, k.aw_padded) << k.before;
    }
}

TEST_F(PartialMaplogCopyUnits, TheNearestMatchingUnitFromTheHintIsFound)
{
    Units u("ddpdddd");
    const auto entry_of = [&](xt_u32 i) {
        mentry e;
        e.data = u.cu[i].map_entry;
        e.nr_extra_lba = 5;   // a map-log entry's run length does not matter
        return e.data;
    };
    for (xt_u32 hint : {0u, 3u, 6u})
        for (xt_u32 i : {0u, 1u, 3u, 6u}) EXPECT_EQ(get_cp_start_idx(&u.c, entry_of(i), hint), i) << hint;
    mentry elsewhere{};
    elsewhere.pba = 0x999;
    EXPECT_EQ(get_cp_start_idx(&u.c, elsewhere.data, 3), 0xFFFFFFFFu);
    // A consumed unit still names its chunk.
    u.cu[4].map_entry |= (xt_u64)CU_CONSUMED << 56;
    EXPECT_EQ(get_cp_start_idx(&u.c, entry_of(4), 0), 4u);
    // A padded unit names none: not even the entry 0.
    EXPECT_EQ(get_cp_start_idx(&u.c, 0, 2), 0xFFFFFFFFu);
}

}  // namespace
