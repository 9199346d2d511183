// The map pages at the edges of a range: the page of its first LBA with
// how many of the range's LBAs it holds, and the same for its last LBA,
// on a radix map (250 LBAs a page) and a flex map (a primary page holds
// its groups' LBAs).
#include <vector>

#include "blk_ftl/l2p_fixture.h"
#include "mpage_trim.h"

namespace {

constexpr xt_u64 CAP = 20000;

TEST(MpageTrimEdges, FirstAndLastPagesCountTheRangesLbasInThem)
{
    for (xt_u32 fmap : {1u, 4u}) {
        l2p_rig r{CAP, fmap};
        const xt_u32 pp = l2p_lba_per_mpage(r.map(), fmap);
        ASSERT_GT(pp, 100u);
        struct kase {
            xt_u64 lba;
            xt_u32 size;
            xt_u32 first_n, last_n;
            xt_u64 first_page, last_page;   // the pages' first LBAs
        } cases[] = {
            // Across three pages.
            {pp + 10, 2 * pp, pp - 10, 10, pp, 3 * pp},
            // Inside one page: both edges are that page, the range's LBAs.
            {2 * pp + 5, 20, 20, 20, 2 * pp, 2 * pp},
            // Whole pages.
            {0, 2 * pp, pp, pp, 0, pp},
        };
        for (const kase &k : cases) {
            xt_u32 n = 0;
            qlm_mpage *p = mpage_get_first_mpage_and_tot_lba(r.d, k.lba, k.size, &n);
            ASSERT_NE(p, nullptr) << fmap << " " << k.lba;
            EXPECT_EQ(n, k.first_n) << fmap << " " << k.lba;
            EXPECT_EQ(p->header.LBA_start, k.first_page) << fmap << " " << k.lba;
            p = mpage_get_last_mpage_and_tot_lba(r.d, k.lba, k.size, &n);
            ASSERT_NE(p, nullptr) << fmap << " " << k.lba;
            EXPECT_EQ(n, k.last_n) << fmap << " " << k.lba;
            EXPECT_EQ(p->header.LBA_start, k.last_page) << fmap << " " << k.lba;
        }
        // Past the drive's end: no page.
        xt_u32 n = 7;
        EXPECT_EQ(mpage_get_first_mpage_and_tot_lba(r.d, CAP + 1, 4, &n), nullptr);
    }
}

}  // namespace
