// The stored formats of user-block metadata and of the routing save, as
// bytes: the bit fields land where readers of the media look for them.
#include <gtest/gtest.h>

#include <cstring>

#include "blk_meta.h"

namespace {

TEST(BlkMetaFormat, RouteHalfHeaderBitsLandOnTheirBytes)
{
    route_half h;
    memset(&h, 0xFF, sizeof h);
    h.hdr.magic_header = ROUTE_HEADER_MAGIC;
    h.hdr.zone_index = 0x12345;
    h.hdr.offset = 4032;
    h.hdr.num_of_valid_bytes = 40;
    h.hdr.sumry_num = 0x2ABC;
    h.hdr.loc = 2;
    const auto *b = reinterpret_cast<const xt_u8 *>(&h);
    const xt_u8 tag[5] = {0x45, 0x54, 0x55, 0x4F, 0x52};   // "ROUTE", most significant byte first
    EXPECT_EQ(memcmp(b, tag, 5), 0);
    xt_u64 w0, w1;
    memcpy(&w0, b, 8);
    memcpy(&w1, b + 8, 8);
    EXPECT_EQ((w0 >> 40) & 0xFFFFF, 0x12345u);
    EXPECT_EQ(w0 >> 60, 0xFu) << "pad stays all ones";
    EXPECT_EQ(w1 & 0xFFFF, 4032u);
    EXPECT_EQ((w1 >> 16) & 0xFFF, 40u);
    EXPECT_EQ((w1 >> 28) & 0x3FFF, 0x2ABCu);
    EXPECT_EQ((w1 >> 42) & 0x7, 2u);
    EXPECT_EQ((w1 >> 45) & 0x3, 3u) << "summary-number extension left all ones";
    EXPECT_EQ(w1 >> 47, 0x1FFFFu);
    EXPECT_EQ(blk_meta_tag40(&h), ROUTE_HEADER_MAGIC);
}

TEST(BlkMetaFormat, TailPageCarriesItsTagTwiceAndTheTailAtByte16)
{
    tail_page t;
    memset(&t, 0, sizeof t);
    t.hdr.magic_header = TAIL_HEADER_MAGIC;
    t.hdr.sumry_num = 5;
    t.tail.tail_pba = 0x1122334455ULL;
    t.tail.tail_ver = TAIL_VERSION;
    t.tag2 = TAIL_HEADER_MAGIC;
    const auto *b = reinterpret_cast<const xt_u8 *>(&t);
    const xt_u8 tag[5] = {0x4C, 0x4C, 0x49, 0x41, 0x54};   // "TAILL"
    EXPECT_EQ(memcmp(b, tag, 5), 0);
    EXPECT_EQ(memcmp(b + 2048, tag, 5), 0);
    xt_u64 pba;
    memcpy(&pba, b + 16 + 40, 8);
    EXPECT_EQ(pba, 0x1122334455ULL);
    EXPECT_EQ(b[16 + 60], 1);
}

TEST(BlkMetaFormat, PartsArePlacedInWholeUnitsBehindTheMapLog)
{
    qlm_footer_t f{};
    f.mlog_sz = 4097;
    f.clen_sz = 4096;
    f.total_b2n = 513;
    EXPECT_EQ(footer_clen_units_after_mlog(&f), 2u);
    EXPECT_EQ(footer_offset_units_after_mlog(&f), 3u);
    EXPECT_EQ(footer_offset_units(&f), 2u);
}

}  // namespace
