// Map-entry runs: chunk addresses agree with the packing rule (back to back
// inside a die page, a chunk that does not fit starts the next die page in
// program order), flex expansion, run extents and the contiguity check.
#include <gtest/gtest.h>

#include <random>

#include "layout_fixture.h"
#include "mentry_run.h"

using namespace layout_test;

namespace {

xt_u32 bytes_of(xt_u8 x) { return x == 255 ? RVN_UNIT_BYTES : x * 16u; }

mentry entry_at(const block_ctrl *bcp, xt_u64 die_page, xt_u32 byte, xt_u8 len)
{
    const xt_u8 m = get_vbd_pl_mask(bcp, die_page);
    mentry e{};
    e.pba = die_page | bcp->pl_off_pba_map[m][byte / RVN_UNIT_BYTES];
    const xt_u32 h = byte % RVN_UNIT_BYTES;
    e.ep_idx = h > RVN_HALF_UNIT_BYTES;
    e.ccp_off = (h > RVN_HALF_UNIT_BYTES ? h - RVN_HALF_UNIT_BYTES : h) / 4;
    e.comp_len = len;
    return e;
}

// Places chunks of the given lengths the way the drive's write path does,
// starting at byte `start` of die page number `first_page` of superblock s.
struct packer {
    const block_ctrl *bcp;
    xt_u32 s, n;
    xt_u32 byte;
    std::vector<mentry> placed;
    xt_u64 die_page() const { return blk_get_b2n_pba(bcp, n, s, 0).pba & ~((1ULL << bcp->geo.base_w) - 1); }
    xt_u32 space() const { return bcp->pl_pba_off_map[get_vbd_pl_mask(bcp, die_page())][16] * RVN_UNIT_BYTES; }
    void put(xt_u8 len)
    {
        if (byte + bytes_of(len) > space()) {
            n++;
            byte = 0;
        }
        placed.push_back(entry_at(bcp, die_page(), byte, len));
        byte += bytes_of(len);
    }
};

} // namespace

TEST(MentryRunTest, ChunkAddressesFollowThePackingRule)
{
    struct {
        const char *name;
        qlm_board_nand_type cf;
    } cases[] = {{"type0", type0()}, {"type2", type2()}, {"type5", type5()}};
    for (auto &c : cases) {
        drive d(c.cf);
        d.die(3, 1).bad_bitmap = 0x4; // a die with a bad plane on the way
        d.die(3, 2).bad_bitmap = 0xF; // and a die without good planes
        d.bind(3);
        std::mt19937 rng(7);
        for (xt_u32 start_n : {0u, 59u, 750u, 3700u}) {
            packer p{d.b(), 3, start_n, 100, {}};
            std::vector<xt_u8> lens;
            for (int i = 0; i < 200; i++) {
                const xt_u32 r = rng() % 10;
                lens.push_back(r == 0 ? 255 : (xt_u8)(1 + rng() % 254));
                p.put(lens.back());
            }
            std::vector<xt_u8> buf(sizeof(rb_mentry) + lens.size());
            rb_mentry *run = reinterpret_cast<rb_mentry *>(buf.data());
            run->entry = p.placed[0];
            run->entry.nr_extra_lba = (xt_u8)(lens.size() - 1);
            for (size_t i = 1; i < lens.size(); i++)
                run->len[i - 1] = lens[i];
            for (xt_u32 off = 0; off < lens.size(); off++) {
                blk_ftl_pos_ctx pos{};
                pos.off = off;
                pos.map_entry = run;
                pos.io_mode.comp_stream = 1;
                qlmError st = NO_ERROR;
                const mentry e = blk_get_pba(d.b(), &pos, &st);
                ASSERT_EQ(st, NO_ERROR);
                ASSERT_EQ(e.pba, p.placed[off].pba) << c.name << " off " << off;
                ASSERT_EQ(e.ep_idx, p.placed[off].ep_idx) << c.name << " off " << off;
                ASSERT_EQ(e.ccp_off, p.placed[off].ccp_off) << c.name << " off " << off;
                ASSERT_EQ(e.comp_len, lens[off]);
                ASSERT_EQ(e.nr_extra_lba, run->entry.nr_extra_lba - (off ? off : 0));
                if (off) {
                    ASSERT_EQ(pos.b2n_pba, blk_pba2b2n(d.b(), e.pba));
                }
            }
            // The flex expansion gives the same entries, and they form one run.
            std::vector<xt_u64> ext(8, 0);
            ASSERT_EQ(blk_extend_flex_mentry(d.b(), p.placed[0].data, 7, lens.data() + 1, ext.data()), NO_ERROR);
            std::vector<mentry> seq(8);
            seq[0] = p.placed[0];
            for (int i = 0; i < 7; i++) {
                seq[i + 1].data = ext[i];
                EXPECT_EQ(seq[i + 1].data, p.placed[i + 1].data) << c.name << " flex " << i;
            }
            EXPECT_EQ(blk_seq_pba_checker(d.b(), p.placed.data(), 60), 1) << c.name << " start " << start_n;
            // A run past its end is refused.
            blk_ftl_pos_ctx pos{};
            pos.off = 250;
            pos.map_entry = run;
            pos.io_mode.comp_stream = 1;
            qlmError st = NO_ERROR;
            blk_get_pba(d.b(), &pos, &st);
            EXPECT_EQ(st, ERROR_INVALID_PARAM);
        }
    }
}

// On a single-pass die the chunks of one unit stay in it, a chunk crossing
// the unit's end goes on in the next good unit (a bad plane's units
// skipped), and one that does not fit the die page starts the next die.
TEST(MentryRunTest, SinglePassChunksFollowTheGoodUnitsOfTheirDiePage)
{
    drive d(type0());
    d.die(3, 4).bad_bitmap = 0x2; // plane 1 of die 4: units 4 to 7
    d.bind(3);
    const qlm_board_nand_type &cf = d.cf;
    const xt_u64 page = ((xt_u64)3 << cf.sw_off_blk) | ((xt_u64)10 << cf.sw_off_pg) | (4u << cf.sw_off_ch);
    struct {
        const char *what;
        xt_u64 pba;
        xt_u8 ep;
        xt_u16 ccp;
        std::vector<xt_u8> len; // the run's chunks, the first one's length first
        xt_u64 want_pba;        // where the last chunk's header lies
        xt_u8 want_ep;
        xt_u16 want_ccp;
    } cases[] = {
        {"three chunks of one unit", page + 1, 0, 0, {4, 4, 4}, page + 1, 0, 32},
        {"into the next good unit", page + 3, 1, 400, {60, 10}, page + 8, 0, 125},
        {"the die page is full", page + 15, 1, 400, {60, 10}, page + (1u << cf.sw_off_ch), 0, 0},
    };
    for (auto &c : cases) {
        std::vector<xt_u8> buf(sizeof(rb_mentry) + c.len.size());
        rb_mentry *run = reinterpret_cast<rb_mentry *>(buf.data());
        run->entry.data = 0;
        run->entry.pba = c.pba;
        run->entry.ep_idx = c.ep;
        run->entry.ccp_off = c.ccp;
        run->entry.comp_len = c.len[0];
        run->entry.nr_extra_lba = (xt_u8)(c.len.size() - 1);
        for (size_t i = 1; i < c.len.size(); i++)
            run->len[i - 1] = c.len[i];
        blk_ftl_pos_ctx pos{};
        pos.off = (xt_u32)(c.len.size() - 1);
        pos.map_entry = run;
        pos.io_mode.comp_stream = 1;
        qlmError st = NO_ERROR;
        const mentry e = blk_get_pba(d.b(), &pos, &st);
        ASSERT_EQ(st, NO_ERROR) << c.what;
        EXPECT_EQ(e.pba, c.want_pba) << c.what;
        EXPECT_EQ(e.ep_idx, c.want_ep) << c.what;
        EXPECT_EQ(e.ccp_off, c.want_ccp) << c.what;
    }
    qlmError st = NO_ERROR;
    EXPECT_EQ(page_space_offset(d.b(), page + 8, &st), 8u * RVN_UNIT_BYTES);
    // Back to back across the bad plane is one run.
    std::vector<mentry> across = {entry_at(d.b(), page, 3 * RVN_UNIT_BYTES + 3660, 60),
                                  entry_at(d.b(), page, 4 * RVN_UNIT_BYTES + 500, 10)};
    EXPECT_EQ(across[1].pba, page + 8);
    EXPECT_EQ(blk_seq_pba_checker(d.b(), across.data(), 2), 1);
}

TEST(MentryRunTest, HeaderPositionsAndRunEnds)
{
    drive d(type2());
    d.bind(4);
    const qlm_board_nand_type &cf = d.cf;
    const xt_u64 page = ((xt_u64)4 << cf.sw_off_blk) | ((xt_u64)62 << cf.sw_off_pg) | (5u << cf.sw_off_ch);
    mentry e{};
    e.pba = page + 2;
    e.ccp_off = 3; // byte 12
    e.comp_len = 128; // 2,048 bytes
    xt_u64 out[1] = {0};
    const xt_u8 next_len[1] = {10};
    ASSERT_EQ(blk_extend_flex_mentry(d.b(), e.data, 1, next_len, out), NO_ERROR);
    mentry n1;
    n1.data = out[0];
    EXPECT_EQ(n1.pba, page + 2);
    EXPECT_EQ(n1.ep_idx, 0u);
    EXPECT_EQ(n1.ccp_off, 515u);
    EXPECT_EQ(blk_extend_flex_mentry(d.b(), e.data, 0, next_len, out), NO_ERROR);

    // A chunk that does not fit the rest of the die page starts the next one.
    mentry tail{};
    tail.pba = page + 15;
    tail.ep_idx = 1;
    tail.ccp_off = 400; // byte 3,660 of the last unit
    tail.comp_len = 20;
    const xt_u8 big[1] = {200};
    ASSERT_EQ(blk_extend_flex_mentry(d.b(), tail.data, 1, big, out), NO_ERROR);
    n1.data = out[0];
    EXPECT_EQ(n1.pba, page + (1u << cf.sw_off_ch));
    EXPECT_EQ(n1.ep_idx, 0u);
    EXPECT_EQ(n1.ccp_off, 0u);

    // Run extents.
    struct {
        xt_u64 pba;
        xt_u8 ep;
        xt_u16 ccp;
        xt_u8 len;
        xt_u64 end_pba;
        xt_u8 end_ep;
        xt_u16 end_ccp;
    } cases[] = {
        {page + 15, 0, 0, 255, page + 15, 1, 515}, // uncompressed in the last unit
        {page + 3, 0, 0, 255, page + 4, 0, 0},
        {page + 3, 0, 10, 16, page + 3, 0, 74},    // 40 + 256 bytes
        {page + 3, 1, 500, 16, page + 4, 0, 49},   // 2,060 + 2,000 + 256 crosses into the next unit
        {page + 15, 1, 500, 16, page + 15, 1, 515},
    };
    for (auto &c : cases) {
        std::vector<xt_u8> buf(sizeof(rb_mentry));
        rb_mentry *run = reinterpret_cast<rb_mentry *>(buf.data());
        run->entry.data = 0;
        run->entry.pba = c.pba;
        run->entry.ep_idx = c.ep;
        run->entry.ccp_off = c.ccp;
        run->entry.comp_len = c.len;
        mentry start{}, end{};
        blk_get_pba_range(d.b(), run, &start, &end);
        EXPECT_EQ(start.data, run->entry.data);
        EXPECT_EQ(end.pba, c.end_pba) << std::hex << c.pba;
        EXPECT_EQ(end.ep_idx, c.end_ep) << std::hex << c.pba;
        EXPECT_EQ(end.ccp_off, c.end_ccp) << std::hex << c.pba;
    }
}

TEST(MentryRunTest, ContiguityCheck)
{
    drive d(type2());
    d.bind(4);
    const qlm_board_nand_type &cf = d.cf;
    const xt_u64 page = ((xt_u64)4 << cf.sw_off_blk) | ((xt_u64)62 << cf.sw_off_pg);
    const block_ctrl *b = d.b();
    mentry one = entry_at(b, page, 0, 20);
    EXPECT_EQ(blk_seq_pba_checker(b, &one, 1), 1);
    struct {
        const char *what;
        std::vector<mentry> x;
        int result;
    } cases[] = {
        {"back to back", {entry_at(b, page, 0, 20), entry_at(b, page, 320, 10), entry_at(b, page, 480, 30)}, 1},
        {"gap of 16 bytes", {entry_at(b, page, 0, 20), entry_at(b, page, 336, 10)}, 0},
        {"moved on although it fitted", {entry_at(b, page, 0, 20), entry_at(b, page + (1u << cf.sw_off_ch), 0, 10)}, 0},
        {"next die page when full",
         {entry_at(b, page, 16 * RVN_UNIT_BYTES - 100, 5), entry_at(b, page + (1u << cf.sw_off_ch), 0, 10)}, 1},
        {"next die page not at byte 0",
         {entry_at(b, page, 16 * RVN_UNIT_BYTES - 100, 5), entry_at(b, page + (1u << cf.sw_off_ch), 16, 10)}, 0},
        {"skipping a die", {entry_at(b, page, 16 * RVN_UNIT_BYTES - 100, 5), entry_at(b, page + (2u << cf.sw_off_ch), 0, 10)}, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(blk_seq_pba_checker(b, c.x.data(), (xt_u8)c.x.size()), c.result) << c.what;
}

TEST(MentryRunTest, UncompressedStreamAndSuperblockStart)
{
    drive d(type0());
    d.bind(5);
    std::vector<xt_u8> buf(sizeof(rb_mentry) + 8);
    rb_mentry *run = reinterpret_cast<rb_mentry *>(buf.data());
    run->entry.data = 0;
    run->entry.pba = get_first_pba(d.b(), 5);
    run->entry.comp_len = 255;
    run->entry.nr_extra_lba = 8;
    blk_ftl_pos_ctx pos{};
    pos.map_entry = run;
    qlmError st = ERROR_UNKNOWN;
    EXPECT_EQ(blk_get_pba(d.b(), &pos, &st).data, run->entry.data); // off 0: the entry itself
    EXPECT_EQ(st, ERROR_UNKNOWN);
    for (xt_u32 off : {1u, 7u, 600u}) {
        pos.off = off;
        const mentry e = blk_get_pba(d.b(), &pos, &st);
        EXPECT_EQ(st, NO_ERROR);
        EXPECT_EQ(e.pba, pba_shift(d.b(), run->entry.pba, off));
        EXPECT_EQ(e.data >> 36, 0u);
    }
    run->entry.ccp_off = 3; // a header position on an uncompressed stream
    pos.off = 2;
    const mentry bad = blk_get_pba(d.b(), &pos, &st);
    EXPECT_EQ(st, ERROR_ASSERT);
    EXPECT_EQ(bad.data, 0u);
    EXPECT_TRUE(d.asserted());
    // On a frozen drive the same entry gives the same refusal without a new assert.
    d.clear_assert();
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 1);
    st = NO_ERROR;
    blk_get_pba(d.b(), &pos, &st);
    EXPECT_EQ(st, ERROR_ASSERT);
    EXPECT_FALSE(d.asserted());

    mentry m{};
    m.comp_len = 9;
    m.nr_extra_lba = 2;
    blk_sblock2rvn_pba(d.b(), 5, &m);
    EXPECT_EQ(m.pba, get_first_pba(d.b(), 5));
    EXPECT_EQ(m.comp_len, 9u);
    EXPECT_EQ(m.nr_extra_lba, 2u);
}

// The diagnostic draws within the drive's tables and its generated runs
// within one die page pass the check.
TEST(MentryRunTest, SelfCheckStaysInsideTheTables)
{
    drive d(type2());
    for (xt_u32 s = 0; s < d.cf.num_blk; s++)
        for (xt_u32 pos = 0; pos < 64; pos++)
            d.die(s, pos).bad_bitmap = (pos & 1) ? 0x5 : 0x2;
    qlm_srand(11);
    int ran = 0;
    for (int i = 0; i < 400; i++) {
        const int r = blk_seq_pba_test(d.b());
        ASSERT_NE(r, 0);
        ran += r == 1;
    }
    EXPECT_GT(ran, 0);
}
