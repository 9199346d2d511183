// First format: the remap table and reserve lists, the marker and OTP
// evaluation of the factory scans, and the task's own steps on a simulated
// card (registers and NOR through the driver stand-in).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bbd.h"
#include "bbd_scan.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "flashmanager.h"
#include "first_format.h"
#include "scheduler.h"
#include "ftl_fixture.h"
#include "grown_bad.h"
#include "layout_fixture.h"
#include "pf_protection.h"

namespace {

constexpr xt_u8 DEV = 12;

class FirstFormat : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (bcp() && bcp()->bctx.alloc_flag) bbd_free_buffers(bcp());
        drv.reset();
        if (g_rvn_ctrl[DEV]) free_bare_controller(DEV);
        if (hd) qlmv_host_fini(hd.get());
        hd.reset();
        if (fmp) free(fmp->flush_stream.flush_buf_addr);
        free(fmp);
        fmp = nullptr;
        if (opened) qlm_device_close(h);
        if (attached) qlmv_detach(DEV);
        opened = attached = false;
        qlm_os_console_capture(false);
    }
    // A block manager on `cf`; with `card`, a simulated card (t0-small unless
    // `model` says otherwise) is
    // attached and its descriptor used instead, with the driver's queues and
    // a flash manager, so that direct reads go to the card and come back
    // through the completion dispatcher when the test polls (poll_reads).
    void make(const qlm_board_nand_type &cf, bool card = false, const std::vector<sim_bad_plane> &bad = {},
              sim_card_model model = SIM_CARD_T0_SMALL)
    {
        qlm_os_console_capture(true);
        qlm_board_nand_type use = cf;
        ccp = bare_controller(DEV);
        if (card) {
            qlmv_attach_cfg acfg;
            qlmv_default_attach_cfg(&acfg);
            acfg.media.model = model;
            acfg.media.factory_bad = bad.data();
            acfg.media.n_factory_bad = (xt_u32)bad.size();
            ASSERT_EQ(qlmv_attach(DEV, &acfg), NO_ERROR);
            attached = true;
            char node[32];
            snprintf(node, sizeof node, QLMV_NODE_FMT, DEV);
            ASSERT_GE(qlm_device_open(node, &h), 0);
            opened = true;
            sim_drive *media = qlmv_media(qlmv_drive_at(DEV));
            use = *sim_drive_descriptor(media);
            ccp->dev_handle = h;
            ccp->sn_start_addr = sim_drive_sn_start_addr(media);
            hd = std::make_unique<qlmv_host_drive>();
            ASSERT_EQ(qlmv_host_init(hd.get(), DEV, nullptr), NO_ERROR);
            qlmv_set_dce_irq(h, 0);
            hd->mq.fm_ctx = ccp;
            ccp->ftl_mq_ctx = &hd->mq;
            fmp = static_cast<flash_mgr_t *>(calloc(1, sizeof(flash_mgr_t)));
            fmp->ccp = ccp;
            ccp->flash_mgr = fmp;
            ASSERT_EQ(init_flash_manager(fmp), NO_ERROR);
        }
        drv = std::make_unique<layout_test::drive>(use);
        ccp->cf = use;
        ccp->blk_ctrl = bcp();
        ccp->pfp_mgr = &pfp;
        ccp->rvn_mp_size_get = test_pool_alloc;
        ccp->sw_cfg.bbd_group = 1;
        ccp->sw_cfg.number_of_die = use.num_ce * use.num_lun;
        ccp->erase_group = 2;
        bcp()->ccp = ccp;
        ccp->scheduler = &sched;
        hash_blk_init_empty(bcp());
        for (xt_u32 d = 0; d < bcp()->geo.num_blk_entrity; d++) bm().rsvDonor_tail[d] = 256;
    }
    block_ctrl *bcp() { return drv ? drv->b() : nullptr; }
    BLOCK_MANAGER &bm() { return bcp()->block_manager; }
    void fill_bad(xt_u32 s, xt_u32 planes)
    {
        for (xt_u32 i = 0; i < planes; i++) drv->die(s, i / 4).bad_bitmap |= (xt_u8)(1u << (i % 4));
    }
    xt_u32 reg(xt_u32 r) { return qlm_reg_read(h, r); }
    // Hands the card's completions of the direct-read queue to the
    // dispatcher until no read is outstanding; false when some never come.
    // The card takes the scan's reads at their gaps, so their records come
    // over some milliseconds.
    bool poll_reads()
    {
        const xt_u64 limit = qlm_gettimeus() + 10 * 1000 * 1000;
        while (!bbd_read_finished(fmp) && qlm_gettimeus() < limit) {
            qlmv_process_cq(qlmv_queue_qp(qlmv_drive_at(DEV), QLM_HWQ_INTERNAL_READ), 0,
                            QLM_CQ_PROCESS_DEVICE_LAYER);
            if (!bbd_read_finished(fmp)) qlm_usleep(50);
        }
        return bbd_read_finished(fmp) == 1;
    }

    std::unique_ptr<layout_test::drive> drv;
    rvn_controller *ccp = nullptr;
    pf_protection_mgr pfp{};
    rvn_scheduler sched{};
    std::unique_ptr<qlmv_host_drive> hd;
    flash_mgr_t *fmp = nullptr;
    handle h{};
    bool attached = false, opened = false;
};

// No superblock above the threshold: the remap row is the identity and no
// reserve list holds a donor.
TEST_F(FirstFormat, RemapWithoutDonors)
{
    make(layout_test::type0());
    fill_bad(7, 51);  // exactly the threshold: stays in use
    drv->die(3, 9).bad_bitmap = 0x2;
    ASSERT_EQ(create_remap_table(bcp()), NO_ERROR);
    EXPECT_EQ((xt_u64)bm().numOfSuperBlock, 64u);
    EXPECT_EQ((xt_u64)bm().remapBlockList[0][0], 0);
    for (xt_u32 s = 1; s < 64; s++) EXPECT_EQ((xt_u64)bm().remapBlockList[0][s], s);
    for (xt_u32 d = 0; d < 64; d++) {
        EXPECT_EQ((xt_u64)bm().rsvDonor_tail[d], 255);
        EXPECT_EQ((xt_u64)bm().rsvBad_tail[d], 0);
    }
    EXPECT_EQ((xt_u64)bm().total_badpl, 52u);
    EXPECT_EQ((xt_u64)bm().mf_real_bbd, 52u);
    EXPECT_EQ(drv->die(7, 12).bad_bitmap, 0x7);
    EXPECT_EQ(hw2sw_pba(bcp(), (xt_u64)9 << drv->cf.hw_off_blk) >> drv->cf.sw_off_blk, 9u);
}

// Superblocks 5 and 9 above the threshold become donors: the row skips them,
// the bad-plane bytes follow their new logical numbers, a die whose planes are
// all bad goes to the bad end of its list and the other dies to the donor end.
TEST_F(FirstFormat, RemapWithDonors)
{
    make(layout_test::type0());
    fill_bad(5, 60);  // dies 0-14 all bad
    fill_bad(9, 57);  // dies 0-13 all bad, die 14 planes 0
    drv->die(6, 2).bad_bitmap = 0x2;
    drv->die(63, 40).bad_bitmap = 0x8;
    ASSERT_EQ(create_remap_table(bcp()), NO_ERROR);
    EXPECT_EQ((xt_u64)bm().numOfSuperBlock, 62u);
    const xt_u16 *row = bm().remapBlockList[0];
    std::vector<xt_u16> want = {0, 1, 2, 3, 4, 6, 7, 8, 10};
    for (xt_u32 i = 0; i < want.size(); i++) EXPECT_EQ(row[i], want[i]) << i;
    EXPECT_EQ(row[61], 63);
    EXPECT_EQ(row[62], 0);
    EXPECT_EQ(row[63], 0);
    // Re-indexed bytes: logical 5 is physical 6, logical 61 physical 63;
    // logical 62 and 63 are out of use.
    EXPECT_EQ(drv->die(5, 2).bad_bitmap, 0x2);
    EXPECT_EQ(drv->die(61, 40).bad_bitmap, 0x8);
    EXPECT_EQ(drv->die(62, 0).bad_bitmap, 0);
    // Die 0: both donors all bad -> bad end; die 14: superblock 5 all bad,
    // superblock 9 partly; die 20: both donors.
    struct {
        xt_u32 die;
        xt_u16 bad_tail, donor_tail;
    } lists[] = {{0, 2, 255}, {14, 1, 254}, {20, 0, 253}};
    for (auto &l : lists) {
        EXPECT_EQ((xt_u64)bm().rsvBad_tail[l.die], l.bad_tail) << l.die;
        EXPECT_EQ((xt_u64)bm().rsvDonor_tail[l.die], l.donor_tail) << l.die;
    }
    const RESERVE_BLOCK_STRUCT *r0 = bm().rsvBlockList[0];
    EXPECT_EQ(r0[0].blockID, 5);
    EXPECT_EQ(r0[0].status, RB_BAD_BLOCK);
    EXPECT_EQ(r0[0].bad_bitmap, 0xF);
    EXPECT_EQ(r0[1].blockID, 9);
    EXPECT_EQ(r0[2].blockID, 0);
    const RESERVE_BLOCK_STRUCT *r14 = bm().rsvBlockList[14];
    EXPECT_EQ(r14[255].blockID, 9);
    EXPECT_EQ(r14[255].status, RB_DONOR);
    EXPECT_EQ(r14[255].bad_bitmap, 0x1);
    EXPECT_EQ((xt_u64)bm().rsvBlockList[20][255].blockID, 5);
    EXPECT_EQ((xt_u64)bm().rsvBlockList[20][254].blockID, 9);
    EXPECT_EQ((xt_u64)bm().total_badpl, 2u);
    EXPECT_EQ((xt_u64)bm().mf_real_bbd, 60u + 57u + 2u);

    // The recount from the present tables gives the same figures.
    bm().mf_total_bbd = bm().mf_real_bbd;
    rescan_mfbb_cnt(bcp());
    EXPECT_EQ((xt_u64)bm().total_badpl, 2u);
    EXPECT_EQ((xt_u64)bm().mf_real_bbd, 2u * 4 * 64 + 2u);
}

// More superblocks above the threshold than donor places: the 256 with the
// highest counts are chosen, of equal counts the higher-numbered; the lists
// overflow and the build stops with the assert.
TEST_F(FirstFormat, AtMost256Donors)
{
    make(layout_test::type0(64, 400));
    for (xt_u32 s = 1; s <= 300; s++) fill_bad(s, 60);
    EXPECT_EQ(create_remap_table(bcp()), ERROR_ASSERT);
    EXPECT_EQ((xt_u64)bm().numOfSuperBlock, 400u - 256u);
    const xt_u16 *row = bm().remapBlockList[0];
    EXPECT_EQ(row[44], 44);
    EXPECT_EQ(row[45], 301);
    EXPECT_EQ(row[143], 399);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
}

TEST_F(FirstFormat, ReserveListEnds)
{
    make(layout_test::type0());
    bm().rsvBad_tail[3] = 255;
    EXPECT_EQ(update_rsvblk_list(bcp(), 17, 3, 0x1, 1), NO_ERROR);
    EXPECT_EQ((xt_u64)bm().rsvBad_tail[3], 256);
    EXPECT_EQ(update_rsvblk_list(bcp(), 18, 3, 0x1, 1), ERROR_ASSERT);
    free_bare_controller(DEV);
    make(layout_test::type0());
    bm().rsvDonor_tail[4] = 2;
    EXPECT_EQ(update_rsvblk_list(bcp(), 20, 4, 0, 0), NO_ERROR);
    EXPECT_EQ(update_rsvblk_list(bcp(), 21, 4, 0, 0), ERROR_ASSERT);
    EXPECT_EQ((xt_u64)bm().rsvBlockList[4][1].blockID, 21);
}

TEST_F(FirstFormat, CleanValueDecidesTheScan)
{
    make(layout_test::type0());
    struct {
        xt_u8 clean, mfb_step, skip;
    } cases[] = {{0, 0, 0}, {2, 0, 0}, {1, 0, 1}, {3, 0, 1}, {1, 1, 0}};
    for (auto &c : cases) {
        ccp->clean = c.clean;
        pfp.mfb_step = c.mfb_step;
        EXPECT_EQ(mf_skip_scan(bcp()), c.skip) << (int)c.clean << " " << (int)c.mfb_step;
    }
}

// Marker evaluation of one group: a marker sets the plane, lists its
// hardware PBA and records it as factory marked; planes known from NOR are
// listed again.
TEST_F(FirstFormat, MarkerEvaluation)
{
    make(layout_test::type0());
    ASSERT_EQ(bbd_alloc_buffers(bcp()), NO_ERROR);
    bbd_reset_scan(bcp());
    bbd_context &c = bcp()->bctx;
    c.block = 5;
    drv->die(5, 10).bad_bitmap = 0x1;                       // from NOR
    for (xt_u32 i = 0; i < BBD_CMPL_CTX_MAX; i++) c.cmpl_ctx[i] = rvn_cmpl_ctx{};
    c.cmpl_ctx[3 * 4 + 2].cmpl_status.val = 1u << 15;      // die 3, plane 2
    EXPECT_EQ(bbd_check(bcp()), 0);
    EXPECT_EQ(c.block, 6u);
    EXPECT_EQ(drv->die(5, 3).bad_bitmap, 0x4);
    EXPECT_EQ(c.bbd_cnt, 2u);
    const HASH_BLK_ENTRY *e = hash_blk_retrieve(bcp(), hash_blk_key(bcp(), (5ull << 16) + (3ull << 4), 2));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->blk_status + ST_FMB_BAD, (xt_u32)ST_FMB_BAD);

    // Every plane of superblocks 6 to 63 marked: the list keeps 4,095 PBAs
    // and element 0 the full count.
    for (xt_u32 i = 0; i < 256; i++) c.cmpl_ctx[i].cmpl_status.val = 1u << 15;
    xt_u8 done = 0;
    while (!done) done = bbd_check(bcp());
    EXPECT_EQ(c.bbd_marker[0], 2u + 58u * 256);
    EXPECT_EQ(c.block, 1u);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);

    // A marker on superblock 0 stops the scan with the assert.
    c.block = 0;
    EXPECT_EQ(bbd_check(bcp()), 1);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
}

// The marker reads of a group: one per plane of each die of the group, each
// with its own completion record in issue order.
TEST_F(FirstFormat, MarkerReadsOfAGroup)
{
    make(layout_test::type0(), true);
    ccp->sw_cfg.bbd_group = 2;
    ASSERT_EQ(bbd_alloc_buffers(bcp()), NO_ERROR);
    bbd_reset_scan(bcp());
    qlm_scrambler_dis(bcp());
    bbd_context &c = bcp()->bctx;
    c.block = 9;
    c.bbd_group = 1;
    for (xt_u32 i = 0; i < BBD_CMPL_CTX_MAX; i++) c.cmpl_ctx[i].sw_pba = ~0ull;
    ASSERT_EQ(bbd_read(bcp()), NO_ERROR);
    EXPECT_EQ(c.entity, 0u);
    EXPECT_EQ(c.plane, 0u);
    ASSERT_TRUE(poll_reads());
    for (xt_u32 t = 0; t < 32; t++)
        for (xt_u32 p = 0; p < 4; p++)
            EXPECT_EQ(c.cmpl_ctx[t * 4 + p].sw_pba, (9ull << 16) + ((32ull + t) << 4) + (p << 2)) << t << " " << p;
    EXPECT_EQ(c.cmpl_ctx[128].sw_pba, ~0ull);
    EXPECT_EQ(bbd_check(bcp()), 0);
    EXPECT_EQ(c.block, 10u);
    EXPECT_EQ(c.bbd_group, 0u);
}

// The whole marker scan on the card: a blank card has no marked plane (an
// erased plane 3 included, whose erased bit would share bit 15 with the
// marker flag); planes the maker marked only on the NAND are found exactly.
TEST_F(FirstFormat, MarkerScanOfTheCard)
{
    struct Case {
        const char *name;
        std::vector<sim_bad_plane> bad;
    } cases[] = {
        {"blank", {}},
        {"marked", {{3, 3, 7, 1}, {3, 0, 7, 1}, {40, 2, 20, 1}, {63, 1, 63, 1}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make(layout_test::type0(), true, k.bad);
        ASSERT_EQ(bbd_alloc_buffers(bcp()), NO_ERROR);
        bbd_reset_scan(bcp());
        qlm_scrambler_dis(bcp());
        bbd_context &c = bcp()->bctx;
        xt_u8 done = 0;
        for (int i = 0; i < 1000 && !done; i++) {
            while (bbd_read(bcp()) == ERROR_ACT_IS_FULL) ASSERT_TRUE(poll_reads());
            ASSERT_TRUE(poll_reads());
            done = bbd_check(bcp());
        }
        ASSERT_EQ(done, 1);
        EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
        std::vector<xt_u64> want;
        for (const sim_bad_plane &b : k.bad) want.push_back(remap_xlat(bcp(), bbd_plane_pba(bcp(), b.block, b.die, b.plane)));
        std::vector<xt_u64> got(c.bbd_marker + 1, c.bbd_marker + 1 + c.bbd_marker[0]);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        xt_u32 marked = 0;
        for (xt_u32 b = 0; b < 64; b++)
            for (xt_u32 d = 0; d < 64; d++) marked += __builtin_popcount(drv->die(b, d).bad_bitmap);
        EXPECT_EQ(marked, k.bad.size());
        for (const sim_bad_plane &b : k.bad) EXPECT_NE(drv->die(b.block, b.die).bad_bitmap & (1u << b.plane), 0) << b.die;
        TearDown();
    }
}

// A read the read path refuses for its address never completes: the marker
// scan counts its plane as marked instead of as good, and the OTP scan stops
// with the assert instead of retrying the same die for ever.
TEST_F(FirstFormat, RefusedScanReads)
{
    make(layout_test::type0());
    fmp = static_cast<flash_mgr_t *>(calloc(1, sizeof(flash_mgr_t)));
    fmp->ccp = ccp;
    ccp->flash_mgr = fmp;   // no driver queues: every direct read is refused
    ASSERT_EQ(bbd_alloc_buffers(bcp()), NO_ERROR);
    bbd_reset_scan(bcp());
    bbd_context &c = bcp()->bctx;
    c.block = 9;
    ASSERT_EQ(bbd_read(bcp()), NO_ERROR);
    EXPECT_EQ(bbd_read_finished(fmp), 1);
    EXPECT_EQ(bbd_check(bcp()), 0);
    EXPECT_EQ(c.bbd_cnt, 64u * 4);
    EXPECT_EQ(drv->die(9, 0).bad_bitmap, 0xF);
    EXPECT_EQ(drv->die(9, 63).bad_bitmap, 0xF);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);

    bbd_reset_scan(bcp());
    EXPECT_EQ(bbd_otp_read(bcp()), ERROR_ASSERT);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
}

// NAND feature commands of the OTP access go to every die and are answered
// by the card.
TEST_F(FirstFormat, FeatureCommandsOfTheOtpAccess)
{
    make(layout_test::type0(), true);
    const xt_u32 p1 = reg(BBD_REG_P1);
    EXPECT_EQ(set_feature_before_OTP(ccp), NO_ERROR);
    EXPECT_EQ(clear_feature_after_OTP(ccp), NO_ERROR);
    EXPECT_EQ(reg(BBD_REG_P1), p1);
    EXPECT_EQ(reg(BBD_REG_FEAT_CNT), 0u);
}

// A new type-5 card carries the OTP page its maker wrote (here a table with
// no entry): the OTP scan reads every die, finds no bad plane and ends
// without stopping the drive.
TEST_F(FirstFormat, OtpScanOfANewType5Card)
{
    make(layout_test::type0(), true, {}, SIM_CARD_T5_SMALL);
    ASSERT_EQ(ccp->cf.nand_type, 5);
    ASSERT_EQ(bbd_alloc_buffers(bcp()), NO_ERROR);
    bbd_reset_scan(bcp());
    ASSERT_EQ(set_feature_before_OTP(ccp), NO_ERROR);
    xt_u8 done = 0;
    for (xt_u32 i = 0; i <= bcp()->geo.num_blk_phy_entrity && !done; i++) {
        ASSERT_EQ(bbd_otp_read(bcp()), NO_ERROR);
        ASSERT_TRUE(poll_reads());
        done = otp_bbd_check(bcp(), nullptr);
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(clear_feature_after_OTP(ccp), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);
    EXPECT_EQ(bcp()->bctx.bbd_otp[0], 0u);
    EXPECT_EQ(qlm_os_console_take().find("stop probing"), std::string::npos);
}

// OTP table words: value low byte, its complement, value high byte, its
// complement; copies are units of the OTP page.
TEST_F(FirstFormat, OtpTableDecoding)
{
    qlm_board_nand_type cf = layout_test::type5();
    cf.hw_off_pt = 3;  // plane = value bit 0, block = value >> 1
    make(cf);
    ASSERT_EQ(bbd_alloc_buffers(bcp()), NO_ERROR);
    bbd_reset_scan(bcp());
    auto w = [](xt_u16 v) { return (xt_u32)(v & 0xFF) | ((xt_u32)(~v & 0xFF) << 8) | ((xt_u32)(v >> 8) << 16) | ((xt_u32)(~(v >> 8) & 0xFF) << 24); };
    auto put = [&](xt_u32 copy, xt_u32 i, xt_u32 word) {
        reinterpret_cast<xt_u32 *>(reinterpret_cast<xt_u8 *>(bcp()->bctx.rbuf) + 4128 * copy)[i] = word;
    };
    const xt_u32 bad_word = 0x12345678;  // no byte is its neighbour's complement
    // Position 0: valid in copy 0 (block 3, plane 1). Position 1: copy 0
    // invalid, copy 1 valid (block 6, plane 0). Position 2: all copies the same
    // invalid word: two readings. Position 3: end of the table.
    put(0, 0, w(3 * 2 + 1));
    put(0, 1, 0xFFFFFFFF);
    put(1, 1, w(6 * 2));
    for (xt_u32 k = 0; k < 4; k++) put(k, 2, bad_word);
    put(0, 3, 0x0000FFFF);
    bcp()->bctx.entity = 7;
    EXPECT_EQ(otp_bbd_check(bcp(), nullptr), 0);
    EXPECT_EQ(bcp()->bctx.entity, 8u);
    EXPECT_EQ(drv->die(3, 7).bad_bitmap, 0x2);
    EXPECT_EQ(drv->die(6, 7).bad_bitmap, 0x1);
    // The two readings of position 2 (0x3478 and 0xEDA9) name superblocks
    // outside this 16-superblock card and are skipped.
    EXPECT_EQ(bcp()->bctx.bbd_cnt, 2u);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 0);

    // A bad plane in block 0 stops the scan.
    put(0, 0, w(1));
    bcp()->bctx.entity = 2;
    EXPECT_EQ(otp_bbd_check(bcp(), nullptr), 1);
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
}

TEST_F(FirstFormat, ListComparison)
{
    make(layout_test::type0());
    const xt_u64 A = 0x30004, B = 0x30008, C = 0x50000, D = 0x40000;
    std::vector<xt_u64> otp = {C, A, B}, mf = {D, B};
    bbd_sort(ccp, otp.data(), 3);
    EXPECT_EQ(otp, (std::vector<xt_u64>{A, B, C}));
    bbd_sort(ccp, mf.data(), 2);
    qlm_os_console_take();
    print_diff_mf_bbd(ccp, 3, 2, otp.data(), mf.data());
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("Diff BBD hw_pba counts 3"), std::string::npos) << log;
    EXPECT_NE(log.find("0x0000000000040000 in blk   4 only show up in BBD from BBMarker"), std::string::npos) << log;
}

// The task's own steps on a blank t0 card whose NOR lists a superblock
// above the threshold: scan (the card's marker reads find no marker), remap, erases
// of superblocks 0 and 1 in steps of erase_group dies, the free-system start
// with the settings restored, then the first checkpoint.
TEST_F(FirstFormat, TaskStepsOnABlankCard)
{
    std::vector<sim_bad_plane> bad;
    for (xt_u32 i = 0; i < 60; i++) bad.push_back({i / 4, i % 4, 5, 0});
    make(layout_test::type0(), true, bad);
    ASSERT_EQ(nor_bbd_load(bcp()), NO_ERROR);
    const xt_u32 p1 = reg(BBD_REG_P1);
    qlm_reg_write(h, BBD_REG_SEQ_READ, 1u << 19);

    set_mf_state(bcp(), MF_BBD_INIT);
    mf_init_task(bcp());
    EXPECT_EQ(get_mf_state(bcp()), MF_BBD_READ_MARKER);
    EXPECT_EQ(reg(BBD_REG_P1) & 0x300, 0x300u);
    EXPECT_EQ(reg(BBD_REG_SEQ_READ) & (1u << 19), 0u);
    EXPECT_EQ(bcp()->bctx.alloc_flag, 1u);

    std::vector<xt_u8> seen;
    int checks = 0, erase_steps = 0;
    for (int i = 0; i < 1000 && get_mf_state(bcp()) != MF_FREE_BLOCK; i++) {
        const xt_u8 st = get_mf_state(bcp());
        checks += st == MF_BBD_CHECK_MARKER;
        erase_steps += st == MF_CARD_IS_FORMATED;
        if (seen.empty() || seen.back() != st) seen.push_back(st);
        if (st == MF_BBD_CHECK_MARKER) {
            ASSERT_TRUE(poll_reads());
        }
        // The erases of superblocks 0 and 1 complete on the card.
        qlmv_process_cq(qlmv_queue_qp(qlmv_drive_at(DEV), QLM_HWQ_ERASE), 0, QLM_CQ_PROCESS_DEVICE_LAYER);
        mf_init_task(bcp());
    }
    ASSERT_EQ(get_mf_state(bcp()), MF_FREE_BLOCK);
    EXPECT_EQ(checks, 64);
    EXPECT_EQ(erase_steps, 4);  // 4 dies, 2 per step, superblocks 0 and 1
    EXPECT_EQ((xt_u64)bm().numOfSuperBlock, 63u);
    EXPECT_EQ((xt_u64)bm().remapBlockList[0][5], 6);
    EXPECT_EQ((xt_u64)bm().version_id, 3u);
    EXPECT_EQ(pfp.version_id, 3u);
    EXPECT_EQ(bcp()->bctx.alloc_flag, 0u);
    EXPECT_EQ(sched.card_is_formated, 1);
    EXPECT_EQ((xt_u64)bm().blockTable[0].hotCount, 1);
    EXPECT_EQ((xt_u64)bm().blockTable[1].hotCount, 1);
    EXPECT_EQ((xt_u64)bm().totalHotCount, 2u);
    EXPECT_EQ(reg(BBD_REG_P1), p1);
    EXPECT_NE(reg(BBD_REG_SEQ_READ) & (1u << 19), 0u);
    EXPECT_EQ((xt_u64)bm().mf_total_bbd, 256u);  // the donor superblock counts whole

    // Waits for the free queues, then requests the first checkpoint and
    // finishes once the writer has taken and written it.
    mf_init_task(bcp());
    EXPECT_EQ(get_mf_state(bcp()), MF_FREE_BLOCK);
    bm().blk_fifo.blk_que[0].cnt = 4;
    bm().blk_fifo.blk_que[1].cnt = 2;
    mf_init_task(bcp());
    EXPECT_EQ(get_mf_state(bcp()), MF_FIRST_CP);
    EXPECT_EQ(qlm_atomic_read(&pfp.checkpoint_cnt), 1);
    mf_init_task(bcp());
    EXPECT_EQ(get_mf_state(bcp()), MF_FIRST_CP);
    qlm_atomic_set(&pfp.checkpoint_cnt, 0);
    mf_init_task(bcp());
    EXPECT_EQ(get_mf_state(bcp()), MF_FINISHED);
    mf_init_task(bcp());
    EXPECT_EQ(get_mf_state(bcp()), MF_FINISHED);

    // A state value outside the machine is a panic.
    set_mf_state(bcp(), 16);
    mf_init_task(bcp());
    EXPECT_EQ(qlm_atomic_read(&ccp->flag_dev_freeze), 1);
}

} // namespace
