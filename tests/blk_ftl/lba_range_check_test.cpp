// The driver's range check of a read request's LBA: the drive's LBAs are
// its capacity (the master record's while none is set), or a larger one it
// is being changed to; a drive without a capacity yet checks nothing.
#include <gtest/gtest.h>

#include "blk_ftl/blk_ftl_rig.h"

namespace {

TEST(LbaRangeCheck, ALbaPassesOnlyBelowEveryCapacityTheDriveHas)
{
    struct row {
        const char *what;
        xt_u64 user, master, target, lba;
        bool passes;
    };
    const row rows[] = {
        {"the last LBA", 1000, 0, 0, 999, true},
        {"the first LBA beyond", 1000, 0, 0, 1000, false},
        {"all ones", 1000, 0, 0, ~0ull, false},
        {"no user capacity: the master record's", 0, 500, 0, 499, true},
        {"no user capacity: beyond the master record's", 0, 500, 0, 500, false},
        {"the user capacity rules over the master record's", 1000, 500, 0, 700, true},
        {"below a pending larger capacity", 1000, 0, 1200, 1100, true},
        {"beyond a pending larger capacity", 1000, 0, 1200, 1200, false},
        {"a pending smaller capacity keeps the current one", 1000, 0, 800, 900, true},
        {"no capacity yet", 0, 0, 0, 12345, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        blk_ftl_rig rig;
        rig.d.user_lba_cnt = r.user;
        rig.d.gmap.lba_per_drive = r.master;
        rig.d.target_user_lba_cnt = r.target;
        EXPECT_EQ(qlm_check_lba_oor(&rig.d, r.lba), r.passes ? NO_ERROR : ERROR_INVALID_PARAM);
    }
}

}  // namespace
