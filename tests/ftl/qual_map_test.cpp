// NAND qualification map (start, count, stop) with its page 0xC4, and the
// media page 0xC6 built from the superblock table, the bad-plane bytes and
// the hash block table.
#include <cstring>
#include <vector>

#include "card_fixture.h"
#include "os/os_control.h"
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

// A failed page allocation leaves nothing behind: the pages the call got are
// given back and the store is as before; a map that cannot be built whole
// stays absent while the flag and the register bit wait for the stop.
TEST_F(QualMap, PageAllocationFailureGivesBackWhatItGot)
{
    void *store[4] = {};
    ASSERT_EQ(_qual_map_page_init(4, store, 0x5A), 0);
    for (void *p : store) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(static_cast<xt_u8 *>(p)[QLM_PAGE_SIZE - 1], 0x5A);
        qlm_mfree(p);
    }
    void *partial[4] = {};
    qlm_os_inject_alloc_failure(2, 1, true);
    EXPECT_EQ(_qual_map_page_init(4, partial, 0), -12);
    qlm_os_clear_alloc_failure();
    for (void *p : partial) EXPECT_EQ(p, nullptr);

    // The root, one second-level page and a few leaves, then no memory.
    qlm_os_inject_alloc_failure(5, 1, true);
    qual_error_cnt_trigger_start(dev);
    qlm_os_clear_alloc_failure();
    EXPECT_EQ(bcp()->qual_err_cnt_table, nullptr);
    EXPECT_EQ(bcp()->qual_err_cnt_flag, QUAL_BUILDING);
    EXPECT_TRUE(sim_reg_read(regs(), 0x101000) & 0x80);
    qual_error_cnt_trigger_start(dev);  // only logs
    EXPECT_EQ(bcp()->qual_err_cnt_table, nullptr);
    qual_error_cnt_trigger_end(dev);
    EXPECT_EQ(bcp()->qual_err_cnt_flag, QUAL_OFF);
    EXPECT_FALSE(sim_reg_read(regs(), 0x101000) & 0x80);
}

// Outside callers name the die by its fields (page 0xC4's command dword) or
// the plane value by its type: a die beyond the card, or a type without a
// value, gets nothing written and no entry of another die.
TEST_F(QualMap, DiesBeyondTheCardAndUnknownTypesGetNothing)
{
    qual_error_cnt_trigger_start(dev);
    const xt_u32 lun_over = ccp()->cf.num_lun, ce_over = ccp()->cf.num_ce, ch_over = bcp()->geo.num_ch_total;
    // Fill every entry of page 3 so an aliased die would show.
    for (xt_u32 ce = 0; ce < ccp()->cf.num_ce; ce++)
        for (xt_u32 lun = 0; lun < ccp()->cf.num_lun; lun++)
            for (xt_u32 ch = 0; ch < bcp()->geo.num_ch_total; ch++)
                qual_err_cnt_accum(dev, get_log_pba(ccp(), 0, 3, lun, ce, ch), 0, 1);
    struct {
        xt_u32 lun, ce, ch;
        bool exists;
    } dies[] = {{0, 0, 0, true}, {lun_over, 0, 0, false}, {0, ce_over, 0, false}, {0, 0, ch_over, false},
                {15, 255, 254, false}};  // all ones in bits 0-19 would ask for the whole page
    for (const auto &d : dies) {
        const xt_u32 cdw11 = (3u << 20) | (d.lun << 16) | (d.ce << 8) | d.ch;
        std::vector<xt_u8> buf(512, 0xEE);
        ASSERT_EQ(rvn_get_log(dev, 0xC4, cdw11, buf.data(), 512), 0u) << cdw11;
        qual_entry e;
        memcpy(&e, buf.data(), sizeof e);
        EXPECT_EQ(e.location, cdw11);
        EXPECT_EQ(e.hist0[1], d.exists ? 1u : 0u) << cdw11;

        xt_u8 val[8];
        memset(val, 0xEE, sizeof val);
        xt_u32 len = 99;
        qual_get_value(dev, QUAL_BLKSTAT_PE, 2, d.lun, d.ce, d.ch, val, &len);
        EXPECT_EQ(len, d.exists ? 8u : 0u) << cdw11;
        if (!d.exists) {
            EXPECT_EQ(val[0], 0xEE) << cdw11;
        }
    }

    xt_u8 val[8];
    xt_u32 len = 0;
    const xt_u32 dies_n = bcp()->geo.num_blk_phy_entrity;
    struct {
        xt_u32 entity, type;
        xt_u32 rc, len;
    } cases[] = {
        {0, QUAL_BLKSTAT_PE, 0, 8},
        {dies_n - 1, QUAL_BLKSTAT_POH, 0, 8},
        {0, QUAL_BLKSTAT_CODE, 0, 1},
        {dies_n, QUAL_BLKSTAT_PE, (xt_u32)ERROR_INVALID_PARAM, 0},
        {0, 2, (xt_u32)ERROR_INVALID_PARAM, 0},
        {0, 6, (xt_u32)ERROR_INVALID_PARAM, 0},
    };
    for (const auto &c : cases) {
        memset(val, 0xEE, sizeof val);
        len = 99;
        EXPECT_EQ(get_fblock_log(bcp(), bm().remapBlockList[0][2], c.entity, c.type, val, &len), c.rc)
            << c.entity << " " << c.type;
        EXPECT_EQ(len, c.len);
        if (c.rc) {
            EXPECT_EQ(val[0], 0xEE);
        }
    }
    // A free superblock's die through its entity: code 4 on every plane.
    drv->param(2).status = BS_FREE_BLOCK_ERASED;
    ASSERT_EQ(get_fblock_log(bcp(), bm().remapBlockList[0][2], 0, QUAL_BLKSTAT_CODE, val, &len), 0u);
    EXPECT_EQ(val[0] & 0xF, 4);
    EXPECT_EQ(get_fblock_log(bcp(), 0, 0, QUAL_BLKSTAT_PE, nullptr, &len), (xt_u32)ERROR_INVALID_PARAM);

    const xt_u32 r = 0x101000;
    sim_regs_poke(regs(), r, 0x100);
    reg32_bit_set(h, r, 3);
    EXPECT_EQ(sim_reg_read(regs(), r), 0x108u);
    reg32_bit_unset(h, r, 8);
    EXPECT_EQ(sim_reg_read(regs(), r), 0x8u);
    reg32_bit_set(h, r, 32);  // no such bit
    EXPECT_EQ(sim_reg_read(regs(), r), 0x8u);
}

}  // namespace
