// The bad-block table of a running drive: its header counts, factory planes
// then grown planes in superblock, die and plane order, software or hardware
// addresses by mode; a buffer too small for the table is never written past;
// log page 0xC7 carries the same record.
#include <algorithm>
#include <cstring>
#include <vector>

#include "address.h"
#include "bb_report.h"
#include "bbd_scan.h"
#include "os/os_control.h"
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

// --- Scan reports ---------------------------------------------------------------

// A card with one factory-bad plane (plane 1 of die 0 of block 7) brought to
// running: a fresh marker scan of the running drive lists exactly that
// plane's raw hardware address, leaves the drive's own address translation
// alone and the drive running; refusals come before anything is scanned.
class ScanReport : public RunningDrive {
protected:
    static constexpr xt_u32 kBlock = 7;
    void SetUp() override
    {
        RunningDrive::SetUp();
        factory_bad_.push_back(sim_bad_plane{0, 1, kBlock, 0});
    }
    void TearDown() override
    {
        if (attached_) close_in_order();
        RunningDrive::TearDown();
    }
    static std::vector<xt_u64> entries(const std::vector<xt_u8> &b)
    {
        xt_u32 n;
        memcpy(&n, b.data(), 4);
        // A count past the buffer reads only what the buffer holds.
        const size_t room = b.size() > BB_SCAN_HDR_BYTES ? (b.size() - BB_SCAN_HDR_BYTES) / 8 : 0;
        std::vector<xt_u64> v(std::min<size_t>(n, room));
        if (!v.empty()) memcpy(v.data(), b.data() + BB_SCAN_HDR_BYTES, 8 * v.size());
        return v;
    }
};

TEST_F(ScanReport, MarkerScanOfARunningDrive)
{
    std::vector<xt_u8> buf(1u << 20, 0xFF);
    EXPECT_EQ(get_mfbb_table(kRIdx, buf.data(), (xt_u32)buf.size()), (xt_u32)ERROR_INVALID_PARAM) << "no drive";
    ASSERT_EQ(start(), NO_ERROR);
    ASSERT_TRUE(wait_running());
    rvn_controller *ccp = rvn_get_ctrl(kRIdx);
    block_ctrl *bcp = ccp->blk_ctrl;
    EXPECT_EQ(get_mfbb_table(kRIdx, buf.data(), 3), (xt_u32)ERROR_INVALID_PARAM) << "no room for the count";
    const xt_u64 probe = (5ull << ccp->cf.sw_off_blk) + (1ull << ccp->cf.sw_off_ch);
    const xt_u64 before = remap_xlat(bcp, probe);

    ASSERT_EQ(get_mfbb_table(kRIdx, buf.data(), (xt_u32)buf.size()), 0u)
        << "state " << (int)sched_system_state(ccp->scheduler);
    const std::vector<xt_u64> got = entries(buf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], raw_xlat(bcp, bbd_plane_pba(bcp, kBlock, 0, 1)));
    EXPECT_EQ((got[0] >> ccp->cf.hw_off_blk) & ccp->cf.hw_mask_blk, kBlock);
    EXPECT_EQ(buf[BB_SCAN_HDR_BYTES + 8], 0xFF) << "nothing behind the record";
    EXPECT_EQ(ccp->scheduler->card_is_formated, 1);
    EXPECT_EQ(remap_xlat(bcp, probe), before);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
    EXPECT_EQ(bcp->bctx.report, 0u) << "the scan context is free again";

    // The OTP report needs a NAND type with an OTP table.
    if (ccp->cf.nand_type != 2 && ccp->cf.nand_type != 3 && ccp->cf.nand_type != 5) {
        EXPECT_EQ(get_otpbb_table(kRIdx, buf.data(), (xt_u32)buf.size()), (xt_u32)ERROR_INVALID_PARAM);
    }

    // A second report while one runs is refused.
    bcp->bctx.report = 1;
    EXPECT_EQ(get_mfbb_table(kRIdx, buf.data(), (xt_u32)buf.size()), (xt_u32)ERROR_TOO_MANY_SESSIONS);
    bcp->bctx.report = 0;
    // A table cut to the caller's buffer says how much it holds.
    std::vector<xt_u8> small(BB_SCAN_HDR_BYTES + 4, 0xFF);
    ASSERT_EQ(get_mfbb_table(kRIdx, small.data(), (xt_u32)small.size()), 0u);
    EXPECT_TRUE(entries(small).empty());
    EXPECT_EQ(small[BB_SCAN_HDR_BYTES], 0xFF);
}

TEST_F(ScanReport, OtpScanAndComparisonOnNandType5)
{
    model_ = SIM_CARD_T5_SMALL;
    ASSERT_EQ(start(), NO_ERROR);
    ASSERT_TRUE(wait_running());
    rvn_controller *ccp = rvn_get_ctrl(kRIdx);
    std::vector<xt_u8> otp(1u << 20, 0xFF), mf(1u << 20, 0xFF);
    ASSERT_EQ(get_otpbb_table(kRIdx, otp.data(), (xt_u32)otp.size()), 0u);
    ASSERT_EQ(get_mfbb_table(kRIdx, mf.data(), (xt_u32)mf.size()), 0u);
    // This card's blocks do not fit the OTP table's 16-bit words, so the
    // maker's table lists nothing while the marker is found.
    EXPECT_TRUE(entries(otp).empty());
    ASSERT_EQ(entries(mf).size(), 1u);
    qlm_os_console_capture(true, false);
    compare_otp_mf_bbd(ccp, otp.data(), mf.data());
    const std::string log = qlm_os_console_take();
    qlm_os_console_capture(false);
    EXPECT_NE(log.find("Bad Pl Counts in Blk   7, OTP    0, BBMarker    1 -- Different\n"), std::string::npos) << log;
    EXPECT_NE(log.find("only show up in BBD from BBMarker"), std::string::npos) << log;
    EXPECT_EQ(log.find("only show up in BBD from OTP"), std::string::npos) << log;
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
}

} // namespace
