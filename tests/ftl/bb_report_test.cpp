// The bad-block table of a running drive: its header counts, factory planes
// then grown planes in superblock, die and plane order, software or hardware
// addresses by mode; a buffer too small for the table is never written past;
// log page 0xC7 carries the same record.
#include <cstring>
#include <vector>

#include "address.h"
#include "bb_report.h"
#include "block.h"
#include "health.h"
#include "running_drive.h"

namespace {

class BbReport : public StartedDrive {
protected:
    void SetUp() override
    {
        StartedDrive::SetUp();
        bcp = ccp ? ccp->blk_ctrl : nullptr;
    }
    std::vector<xt_u8> table(xt_u32 mode, xt_u32 len = 1u << 20)
    {
        std::vector<xt_u8> buf(len + 64, 0xFF);
        EXPECT_EQ(get_bb_table(kRIdx, buf.data(), mode, len), 0u);
        return buf;
    }
    static rvn_bb_table_hdr hdr(const std::vector<xt_u8> &b)
    {
        rvn_bb_table_hdr h;
        memcpy(&h, b.data(), sizeof h);
        return h;
    }
    static xt_u64 entry(const std::vector<xt_u8> &b, xt_u32 i)
    {
        xt_u64 v;
        memcpy(&v, b.data() + sizeof(rvn_bb_table_hdr) + 8 * i, 8);
        return v;
    }
    block_ctrl *bcp = nullptr;
};

TEST_F(BbReport, TableOfFactoryAndGrownPlanes)
{
    const qlm_board_nand_type *cf = &ccp->cf;
    BLOCK_MANAGER &bm = bcp->block_manager;
    xt_u32 factory = 0;
    for (xt_u32 s = 0; s < cf->num_blk; s++)
        for (xt_u32 d = 0; d < bcp->geo.num_blk_phy_entrity; d++)
            factory += __builtin_popcount(bm.fblock[s][d].bad_bitmap & ((1u << cf->num_hw_pl) - 1));
    // One grown-bad plane: plane 1 of die 1 of superblock 5.
    bm.fblock[5][1].gbb_bitmap |= 2;
    const std::vector<xt_u8> sw = table(0);
    const rvn_bb_table_hdr h = hdr(sw);
    EXPECT_EQ(h.mf_cnt, factory);
    EXPECT_EQ(h.gbb_cnt, 1u);
    EXPECT_EQ(h.mf_total, (xt_u32)bm.mf_total_bbd);
    EXPECT_EQ(h.total_bad, get_total_bb_cnt(ccp));
    EXPECT_EQ(h.grown, h.total_bad - h.mf_total);
    const xt_u64 grown_pba = (5ull << cf->sw_off_blk) + (1ull << cf->sw_off_gr) + (1ull << cf->hw_off_pl);
    EXPECT_EQ(entry(sw, h.mf_cnt), grown_pba);
    for (xt_u32 i = 1; i < h.mf_cnt; i++)
        EXPECT_LE(addr_sblock(&bcp->geo, entry(sw, i - 1)), addr_sblock(&bcp->geo, entry(sw, i))) << i;
    const size_t end = sizeof(rvn_bb_table_hdr) + 8 * (h.mf_cnt + h.gbb_cnt);
    EXPECT_EQ(sw[end], 0xFF) << "nothing behind the record";

    const std::vector<xt_u8> hw = table(1);
    ASSERT_EQ(hdr(hw).gbb_cnt, 1u);
    EXPECT_EQ(entry(hw, hdr(hw).mf_cnt), remap_xlat(bcp, grown_pba));

    // Log page 0xC7 carries the software form.
    std::vector<xt_u8> page(4096, 0);
    ASSERT_EQ(rvn_get_log(kRIdx, 0xC7, 0, page.data(), (xt_u32)page.size()), 0u);
    EXPECT_EQ(memcmp(page.data(), sw.data(), end < page.size() ? end : page.size()), 0);
    bm.fblock[5][1].gbb_bitmap &= (xt_u8)~2u;
}

TEST_F(BbReport, SmallBufferIsNeverOverrun)
{
    bcp->block_manager.fblock[6][0].gbb_bitmap |= 1;
    bcp->block_manager.fblock[6][2].gbb_bitmap |= 1;
    const xt_u32 len = sizeof(rvn_bb_table_hdr) + 8;
    const std::vector<xt_u8> b = table(0, len);
    EXPECT_EQ(hdr(b).mf_cnt + hdr(b).gbb_cnt, 1u);
    for (size_t i = len; i < b.size(); i++) ASSERT_EQ(b[i], 0xFF) << i;
    std::vector<xt_u8> tiny(8, 0xFF);
    EXPECT_EQ(get_bb_table(kRIdx, tiny.data(), 0, (xt_u32)tiny.size()), (xt_u32)ERROR_INVALID_PARAM);
    bcp->block_manager.fblock[6][0].gbb_bitmap &= (xt_u8)~1u;
    bcp->block_manager.fblock[6][2].gbb_bitmap &= (xt_u8)~1u;
    EXPECT_EQ(is_nand_support_otp(kRIdx), ccp->cf.nand_type == 2 ? 1u : 0u);
}

} // namespace
