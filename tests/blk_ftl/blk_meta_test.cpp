// The stored formats of user-block metadata and of the routing save, as
// bytes: the bit fields land where readers of the media look for them; and
// what the staging of a block's map log tells about the block.
#include <gtest/gtest.h>

#include <cstring>

#include "blk_ftl/blk_ftl_rig.h"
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

// A block counts as waiting for its seal from the moment its stream stages
// into another block until its map log is written; the stream's current
// block, a block of another stream and a block never staged do not. (GC lets
// host writes that find no room wait for such a block.)
TEST(BlkMetaStaging, ABlockLeftByItsStreamWaitsForItsSeal)
{
    blk_ftl_rig rig;
    qlm_mul_drv &d = rig.d;
    d.num_block = 64;
    ASSERT_EQ(fm_meta_init(&d), NO_ERROR);
    const xt_u8 clen[4] = {100, 100, 255, 100};
    mentry e;
    e.data = 0;
    e.comp_len = 100;
    ASSERT_EQ(blk_meta_stage_run(&d, 0, 5, 0, e, clen, 4), NO_ERROR);
    ASSERT_EQ(blk_meta_stage_run(&d, 1, 7, 100, e, clen, 2), NO_ERROR);
    EXPECT_EQ(blk_meta_seal_pending(&d, 5), 0u) << "its stream's current block";
    ASSERT_EQ(blk_meta_stage_run(&d, 0, 6, 8, e, clen, 1), NO_ERROR);
    EXPECT_EQ(blk_meta_seal_pending(&d, 5), 1u) << "left by its stream";
    EXPECT_EQ(blk_meta_seal_pending(&d, 6), 0u);
    EXPECT_EQ(blk_meta_seal_pending(&d, 7), 0u) << "another stream's current block";
    EXPECT_EQ(blk_meta_seal_pending(&d, 9), 0u) << "never staged";
    EXPECT_EQ(blk_meta_seal_pending(&d, 1000), 0u) << "outside the table";
    fm_meta_free(&d);
    EXPECT_EQ(blk_meta_seal_pending(&d, 5), 0u) << "no staging";
}
