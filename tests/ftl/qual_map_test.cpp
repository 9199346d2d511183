// NAND qualification map (start, count, stop) with its page 0xC4, and the
// media page 0xC6 built from the superblock table, the bad-plane bytes and
// the hash block table.
#include <cstring>
#include <vector>

#include "card_fixture.h"
#include "grown_bad.h"
#include "health.h"
#include "qual_map.h"

namespace {

class QualMap : public CardFixture {
protected:
    void SetUp() override
    {
        CardFixture::SetUp();
        memset(ccp()->debug_level, PL_DBG_0, sizeof(ccp()->debug_level));
        hash_blk_init_empty(bcp());
    }
    void TearDown() override
    {
        qual_error_cnt_trigger_end(dev);
        CardFixture::TearDown();
    }
    xt_u32 dies_per_page() { return ccp()->cf.num_ce * ccp()->cf.num_lun * bcp()->geo.num_ch_total; }
    xt_u32 sblock_bytes() { return media_page_sblock_bytes(ccp()); }
    log_page_0xc6 entry(const std::vector<xt_u8> &buf, xt_u32 sblock, xt_u32 die)
    {
        log_page_0xc6 e;
        memcpy(&e, buf.data() + sblock * sblock_bytes() + die * sizeof(e), sizeof(e));
        return e;
    }
};

TEST_F(QualMap, StartCountReadStop)
{
    log();
    qual_error_cnt_trigger_start(dev);
    qual_map *m = bcp()->qual_err_cnt_table;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bcp()->qual_err_cnt_flag, QUAL_ON);
    EXPECT_TRUE(sim_reg_read(regs(), 0x101000) & 0x80);
    qual_error_cnt_trigger_start(dev);
    EXPECT_EQ(bcp()->qual_err_cnt_table, m);
    std::string out = log();
    size_t n = 0;
    for (size_t p = 0; (p = out.find("receive trigger signal to start nand qual test", p)) != std::string::npos; p++) n++;
    EXPECT_EQ(n, 2u);

    const xt_u64 pba = get_log_pba(ccp(), 0, 3, 0, 0, 1);
    qual_err_cnt_accum(dev, pba, 0, 5);
    qual_err_cnt_accum(dev, pba, 0, 5);
    qual_err_cnt_accum(dev, pba, 1, 7);
    qual_err_cnt_accum(dev, pba, 0, 119);
    qual_err_cnt_accum(dev, pba, 1, 8);
    std::vector<xt_u8> buf(512 * dies_per_page(), 0xEE);
    ASSERT_EQ(rvn_get_log(dev, 0xC4, (3u << 20) | 1u, buf.data(), 512), 0u);
    qual_entry e;
    memcpy(&e, buf.data(), sizeof e);
    EXPECT_EQ(e.location, (3u << 20) | 1u);
    EXPECT_EQ(e.hist0[5], 2u);
    EXPECT_EQ(e.hist1[7], 1u);
    xt_u32 sum = 0;
    for (xt_u32 c : e.hist0) sum += c;
    for (xt_u32 c : e.hist1) sum += c;
    EXPECT_EQ(sum, 3u);

    qual_error_cnt_trigger_end(dev);
    EXPECT_EQ(bcp()->qual_err_cnt_table, nullptr);
    EXPECT_EQ(bcp()->qual_err_cnt_flag, QUAL_OFF);
    EXPECT_FALSE(sim_reg_read(regs(), 0x101000) & 0x80);
    qual_err_cnt_accum(dev, pba, 0, 5);  // no map: nothing
    log();
    qual_error_cnt_trigger_end(dev);
    out = log();
    EXPECT_TRUE(contains(out, "receive trigger signal to stop nand qual test, flag : 0"));
    EXPECT_FALSE(contains(out, "release qual mem"));
}

TEST_F(QualMap, WholePageWithTheMapOffCarriesLocationsOnly)
{
    std::vector<xt_u8> buf(512 * dies_per_page(), 0xEE);
    ASSERT_EQ(rvn_get_log(dev, 0xC4, 0x003FFFFF, buf.data(), (xt_u32)buf.size()), 0u);
    for (xt_u32 d = 0; d < dies_per_page(); d++) {
        qual_entry e;
        memcpy(&e, buf.data() + d * 512, sizeof e);
        EXPECT_EQ(e.location >> 20, 3u);
        for (xt_u32 c : e.hist0) ASSERT_EQ(c, 0u);
    }
    qual_entry first;
    memcpy(&first, buf.data(), sizeof first);
    EXPECT_EQ(first.location, 3u << 20);
}

TEST_F(QualMap, MediaPageCodesAndLengths)
{
    const xt_u32 s = sblock_bytes();
    std::vector<xt_u8> buf(2 * s + 64, 0xEE);
    // Superblock 0 virgin, 1 free with its program/erase count, and a bad
    // plane of superblock 1 recorded in the hash table with status 2.
    drv->param(0).status = BS_FREE_BLOCK;
    drv->param(1).status = BS_FREE_BLOCK_ERASED;
    drv->param(1).hotCount = 42;
    drv->die(1, 0).bad_bitmap = 1;
    const xt_u64 pba = get_log_pba(ccp(), 1, 0, 0, 0, 0);
    hash_blk_store(bcp(), hash_blk_key(bcp(), pba, 0), 2, 17, 33, 0);

    ASSERT_EQ(rvn_get_log(dev, 0xC6, 0, buf.data(), s + s / 2), 0u);
    EXPECT_EQ(buf[s], 0xEE);  // exactly one superblock
    const log_page_0xc6 v = entry(buf, 0, 0);
    EXPECT_EQ(v.code[0], 0x55);
    EXPECT_EQ(v.pe[0], 0);

    ASSERT_EQ(rvn_get_log(dev, 0xC6, 0, buf.data(), 2 * s), 0u);
    const log_page_0xc6 f = entry(buf, 1, 1);
    EXPECT_EQ(f.location, 1u << 20 | 1u);
    EXPECT_EQ(f.code[0] & 0xF, 4);
    EXPECT_EQ(f.pe[0], 42);
    const log_page_0xc6 b = entry(buf, 1, 0);
    EXPECT_EQ(b.code[0] & 0xF, 8);
    EXPECT_EQ(b.pe[0], 33);
    EXPECT_EQ(b.poh[0], 17);
    EXPECT_EQ(b.code[0] >> 4, 4);

    log();
    EXPECT_EQ(rvn_get_log(dev, 0xC6, 0, buf.data(), ccp()->cf.num_blk * s + 1), RVN_LOG_INVALID);
    EXPECT_TRUE(contains(log(), "Warning: Invalid argument! \n"));
}

}  // namespace
