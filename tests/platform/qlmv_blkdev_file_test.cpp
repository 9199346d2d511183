// The size file qlmv_sim keeps beside an image (IMAGE.blkdev): what it
// writes reads back, and a damaged file names no size.
#include <gtest/gtest.h>

#include <string>

#include "qlmv_sim/blkdev_file.h"

namespace {

TEST(BlkdevFile, ASizeIsTakenOnlyFromALineOfItsOwn)
{
    struct Case {
        const char *text;
        xt_u64 lbas;
    } cases[] = {
        {"lbas 524288\n# comment\n", 524288},
        {"  lbas\t7\r\n", 7},
        {"lbas 18446744073709551615", ~0ull},
        {"lbas 18446744073709551616\n", 0},   // past 64 bits
        {"lbas -1\n", 0},                     // a sign is no size
        {"lbas +5\n", 0},
        {"lbas 12ab\n", 0},
        {"lbas\n", 0},
        {"lbasx 5\n", 0},
        {"lba 5\n", 0},
        {"", 0},
        {"\xff\xfe garbage", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(qlmv_blkdev_parse(c.text, std::char_traits<char>::length(c.text)), c.lbas) << c.text;
    for (xt_u64 n : {1ull, 256ull, 1ull << 40}) {
        const std::string t = qlmv_blkdev_text(n, "/tmp/drive.img");
        EXPECT_EQ(qlmv_blkdev_parse(t.data(), t.size()), n);
    }
}

}  // namespace
