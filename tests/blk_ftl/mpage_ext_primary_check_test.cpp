// The diagnostic check of an extended page of a flex map: it fails while a
// primary entry over the page's LBAs is still extended (its first length
// 0), in either primary page when the extended page straddles two, and
// passes once none is; groups outside the page's LBAs do not count.
#include <gtest/gtest.h>

#include <cstring>

#include "blk_ftl/l2p_fixture.h"
#include "mpage_ext.h"
#include "mpage_read.h"

namespace {

TEST(MpageExtPrimaryCheck, FailsWhileAPrimaryEntryOverThePageIsStillExtended)
{
    l2p_rig r(4096, 4);
    qlm_mul_drv *d = r.d;
    const xt_u32 per = l2p_lba_per_mpage(d->l2pmap_ctx, 4);   // 664
    qlm_mpage *p0 = get_mpage(d, 0, 0, 1), *p1 = get_mpage(d, 0, per, 1);
    ASSERT_NE(p0, nullptr);
    ASSERT_NE(p1, nullptr);
    struct row {
        const char *what;
        xt_u32 ext_first;   // the extended page's first LBA
        xt_u32 extended;    // an LBA whose group is extended, or ~0u
        xt_u32 want;
    };
    const row rows[] = {
        {"no group extended", 250, ~0u, 1},
        {"a group inside the page", 250, 300, 0},
        {"the group holding the page's first LBA", 250, 249, 0},
        {"the group before the page", 250, 247, 1},
        {"the group after the page", 250, 500, 1},
        {"a group in the second primary page", 600, 700, 0},
        {"a group in the first of two primary pages", 600, 660, 0},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        qlm_mpage ext;
        init_ext_mpage(d, &ext, 0, w.ext_first);
        xt_u8 *clen0 = nullptr;
        xt_u8 saved = 0;
        if (w.extended != ~0u) {
            qlm_mpage *p = w.extended < per ? p0 : p1;
            clen0 = static_cast<xt_u8 *>(flex_get_pentry(d, p, (w.extended % per) / 4, 1)) + 9;
            saved = *clen0;
            *clen0 = 0;
        }
        EXPECT_EQ(check_primary_mentry(d, &ext), w.want);
        if (clen0) *clen0 = saved;
    }
}

}  // namespace
