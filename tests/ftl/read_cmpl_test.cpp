// Read outcomes against the simulated card: garbage-collection reads by
// validity bitmap, credit refusals, driver refusals, a card that is gone, LBA
// mismatches, erased pages, and the direct reads of whole units.
#include "ftl/read_stack.h"

namespace {

constexpr xt_u32 kSb = 6;

// Chunks of a garbage-collection run: every chunk of one die page invalid,
// a run of valid ones on the next; the first child ends without a command
// and the request still calls back once, with the wanted chunks raw.
TEST_F(ReadStack, GcReadSkipsAChildWithoutValidChunks)
{
    readable(kSb);
    const xt_u64 a = die_page(kSb, 1, 8);
    const xt_u32 space = good_slots(a) * RVN_UNIT_BYTES;
    auto c = place(a, space - 2 * RVN_UNIT_BYTES - 16, {4000, 4001}, true, false);
    xt_u16 h = 0;
    const xt_u64 b = next_header_pba(bcp, slot_pba(a, 0), 0, 0, space - 16, space, 100, &h) &
                     ~((1ULL << bcp->geo.base_w) - 1);
    auto cb = place(b, 0, {4002, 4003, 4004, 4005, 4006}, true);
    c.insert(c.end(), cb.begin(), cb.end());

    ReadIssuer who;
    auto run = run_of(c, 0, 7);
    void *tok = token(7);
    blk_ftl_gc_rd_ctx gc{};
    const xt_u8 valid[7] = {0, 0, 0, 1, 1, 0, 1};
    memcpy(gc.bitmap, valid, sizeof valid);
    blk_ftl_io_ctx io = request(run, 4000, 7, COLD_STREAM0, true, tok, &who);
    io.gc_rd_ctx = &gc;
    deliver(false);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    auto slots = taken_slots(QLM_HWQ_INTERNAL_READ);
    ASSERT_EQ(slots.size(), 2u) << "the parent, completed at once, and the child of the second die page";
    // The child starts at its first valid chunk and ends at its last.
    rvn_app_cmd_new *child = slots[0]->app_ctrl.gp_cmd_p == slots[0] ? slots[1] : slots[0];
    EXPECT_EQ(child->app_ctrl.read.sw_pba, c[3].e.pba);
    EXPECT_EQ(child->rw.slba.slba_rd.epa, c[3].e.ep_idx);
    EXPECT_EQ(child->rw.extctr.extctr_rd.offset, c[3].e.ccp_off);
    EXPECT_EQ(child->rw.dsmgmt.dsmgmt_member.scheme, 2u);
    EXPECT_EQ(child->app_ctrl.stream, (xt_u32)COLD_STREAM0);
    EXPECT_EQ(who.calls(), 0u);
    deliver(true);
    poll(QLM_HWQ_INTERNAL_READ);
    ASSERT_TRUE(who.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(who.calls(), 1u);
    EXPECT_EQ(who.st[0], NO_ERROR);
    // Chunks 3 to 6 land raw, back to back, in the pages of chunks 3 to 6.
    std::vector<xt_u8> want;
    for (int i = 3; i <= 6; i++)
        want.insert(want.end(), c[i].raw.begin(), c[i].raw.end());
    std::vector<xt_u8> got;
    for (int i = 3; i <= 6; i++)
        got.insert(got.end(), page_of(tok, i), page_of(tok, i) + 4096);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(memcmp(got.data(), want.data(), want.size()), 0);
    EXPECT_TRUE(drained(QLM_HWQ_INTERNAL_READ));
    qlm_app_queue *q2 = queue(QLM_HWQ_INTERNAL_READ);
    EXPECT_EQ(qlm_atomic_read(&q2->gc_read_otd), 0);
    EXPECT_EQ(qlm_atomic_read(&q2->gc_read_otd_rcvd), 0);
    EXPECT_EQ(qlm_atomic_read(&ccp->token_cnt), 0);
}

// Uncompressed data: a stream-2 unit is read with the tag of its kind and
// recorded as stream 5; a grouped read of 8 units reserves 4 against 512.
TEST_F(ReadStack, UncompressedReadsAndTheGroupCredit)
{
    readable(kSb);
    const xt_u64 base = die_page(kSb, 2, 1);
    auto c = place(base, 0, {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}, false);

    ReadIssuer one;
    auto run1 = run_of(c, 0, 1);
    void *t1 = token(1);
    blk_ftl_io_ctx io = request(run1, 0x40, 1, WL_HOT_STREAM, false, t1, &one);
    deliver(false);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    auto slots = taken_slots(QLM_HWQ_INTERNAL_READ);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0]->app_ctrl.lba, 0x50000000000ULL);
    EXPECT_EQ(slots[0]->app_ctrl.stream, 5u);
    EXPECT_EQ(slots[0]->rw.dsmgmt.dsmgmt_member.nxs, 1u) << "a whole unit: two codewords";
    EXPECT_EQ(slots[0]->rw.metadata, 0u);
    deliver(true);
    poll(QLM_HWQ_INTERNAL_READ);
    ASSERT_TRUE(one.wait_for(1));
    EXPECT_EQ(one.st[0], NO_ERROR);
    EXPECT_EQ(memcmp(page_of(t1, 0), c[0].data.data(), 4096), 0);
    ASSERT_TRUE(drained(QLM_HWQ_INTERNAL_READ));

    qlm_app_queue *q2 = queue(QLM_HWQ_INTERNAL_READ);
    auto run8 = run_of(c, 0, 8);
    struct Case {
        xt_32 otd;
        qlmError want;
    } cases[] = {{509, ERROR_ACT_IS_FULL}, {508, NO_ERROR}};
    for (const Case &k : cases) {
        ReadIssuer who;
        void *t8 = token(8);
        blk_ftl_io_ctx g = request(run8, 0x40, 8, HOT_META_STREAM, false, t8, &who);
        qlm_atomic_set(&q2->acmd_otd, k.otd);
        EXPECT_EQ(rvn_submit_read(&g), k.want) << k.otd;
        if (k.want != NO_ERROR) {
            EXPECT_EQ(qlm_atomic_read(&q2->acmd_otd), k.otd) << "nothing reserved";
            EXPECT_EQ(taken(QLM_HWQ_INTERNAL_READ), 0u);
            qlm_atomic_set(&q2->acmd_otd, 0);
            continue;
        }
        ASSERT_TRUE(who.wait_for(1));
        EXPECT_EQ(who.st[0], NO_ERROR);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(memcmp(page_of(t8, i), c[i].data.data(), 4096), 0) << i;
        for (int i = 0; i < 200 && qlm_atomic_read(&q2->acmd_otd) != k.otd; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(qlm_atomic_read(&q2->acmd_otd), k.otd) << "every slot and the reservation returned";
        qlm_atomic_set(&q2->acmd_otd, 0);
    }
}

// A command the driver refuses ends the request at once, with its slot and
// credit returned and no callback; a card that is gone completes every
// command with ERROR_DEVICE_GONE.
TEST_F(ReadStack, RefusedAndGoneReads)
{
    readable(kSb);
    const xt_u64 base = die_page(kSb, 3, 5);
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 8; i++)
        lbas.push_back(5000 + i);
    auto c = place(base, 0, lbas, true);
    struct Path {
        const char *name;
        xt_u8 ready;
        xt_u32 len;
    } paths[] = {{"single", 0, 1}, {"hot", 1, 1}, {"grouped", 0, 8}};
    for (const Path &p : paths) {
        ccp->blk_ftl_ready = p.ready;
        auto run = run_of(c, 0, p.len);
        if (p.len == 1) {
            // A token the driver does not know: the command is refused.
            ReadIssuer who;
            void *bogus = token(1);
            qlmv_token_free(d, bogus);
            blk_ftl_io_ctx io = request(run, 5000, 1, 0, true, bogus, &who);
            EXPECT_EQ(rvn_submit_read(&io), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE) << p.name;
            EXPECT_EQ(who.calls(), 0u);
            EXPECT_TRUE(drained(io.qid)) << p.name;
        }
        ReadIssuer gone;
        void *tok = token(p.len);
        blk_ftl_io_ctx io = request(run, 5000, p.len, 0, true, tok, &gone);
        qlmv_set_gone(d, true);
        EXPECT_EQ(rvn_submit_read(&io), NO_ERROR) << p.name;
        ASSERT_TRUE(gone.wait_for(1)) << p.name;
        qlmv_set_gone(d, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(gone.calls(), 1u) << p.name;
        EXPECT_EQ(gone.st[0], ERROR_DEVICE_GONE) << p.name;
        EXPECT_TRUE(drained(io.qid)) << p.name;
    }
    EXPECT_EQ(qlm_atomic_read(&ccp->token_cnt), 0);
}

// With the card's LBA check on, a stream-0 read whose chunk holds another
// LBA fails with ERROR_MEDIA_ERROR; a read-modify-write read, or a drive
// without the check, is not judged by it.
TEST_F(ReadStack, LbaMismatch)
{
    readable(kSb);
    const xt_u64 base = die_page(kSb, 4, 7);
    auto c = place(base, 0, {0x777, 0x778}, true);
    // The second chunk claims LBA 0xFFFFFFFF, as the rewritten part of a
    // read-modify-write does.
    auto r = place(die_page(kSb, 5, 7), 0, {0xFFFFFFFF}, true);
    struct Case {
        const char *name;
        xt_u8 check;
        xt_u8 ready;
        const Placed *chunk;
        xt_u64 lba;
        qlmError want;
    } cases[] = {
        {"right LBA, single", 1, 0, &c[0], 0x777, NO_ERROR},
        {"wrong LBA, single", 1, 0, &c[0], 0x778, ERROR_MEDIA_ERROR},
        {"wrong LBA, hot", 1, 1, &c[1], 0x779, ERROR_MEDIA_ERROR},
        {"wrong LBA, check off", 0, 1, &c[1], 0x779, NO_ERROR},
        {"read-modify-write", 1, 1, &c[0], 0xFFFFFFFF, NO_ERROR},
        {"read-modify-write chunk", 1, 1, &r[0], 0xFFFFFFFF, NO_ERROR},
    };
    for (const Case &k : cases) {
        ccp->cf.lba_chk_4B = k.check;
        ccp->cf.lba_mismatch_chk_with_mask = k.check;
        ccp->blk_ftl_ready = k.ready;
        ReadIssuer who;
        std::vector<Placed> one{*k.chunk};
        auto run = run_of(one, 0, 1);
        void *tok = token(1);
        blk_ftl_io_ctx io = request(run, k.lba, 1, 0, true, tok, &who);
        ASSERT_EQ(rvn_submit_read(&io), NO_ERROR) << k.name;
        ASSERT_TRUE(who.wait_for(1)) << k.name;
        EXPECT_EQ(who.st[0], k.want) << k.name;
        EXPECT_TRUE(drained(io.qid));
    }
}

// A never-programmed page read before buffer-to-NAND runs: the block FTL's
// read fails at once with a media error (an erased page is not retried
// then); its direct read in CRC-check mode also names the erased page in the
// first word of its context.
TEST_F(ReadStack, ErasedPage)
{
    readable(kSb);
    qlm_atomic_set(&ccp->scheduler->device_ready, CSP_READY_BEFORE_B2N_INIT);
    const xt_u64 base = die_page(kSb, 9, 3);
    mentry e{};
    e.pba = slot_pba(base, 0);
    e.comp_len = 40;
    std::vector<xt_u8> run(sizeof(mentry));
    memcpy(run.data(), &e, sizeof e);
    for (xt_u8 ready : {0, 1}) {
        ccp->blk_ftl_ready = ready;
        ReadIssuer who;
        void *tok = token(1);
        blk_ftl_io_ctx io = request(run, 1, 1, 0, true, tok, &who);
        ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
        ASSERT_TRUE(who.wait_for(1));
        EXPECT_EQ(who.st[0], ERROR_MEDIA_ERROR) << (int)ready;
        EXPECT_TRUE(drained(io.qid));
    }
    struct Ctx {
        xt_u32 code;
        ReadIssuer who;
    } ctx{0xDEAD, {}};
    std::vector<xt_u8> buf(4096);
    auto cb = [](qlmError st, void *p, xt_u32 v) { return ReadIssuer::done(st, &static_cast<Ctx *>(p)->who, v); };
    EXPECT_EQ(blk_ftl_direct_read(kIdx, buf.data(), slot_pba(base, 1), 1, RAID_CRC_CHECK, 0, cb, CP_CHECKPOINT, &ctx),
              0u);
    ASSERT_TRUE(ctx.who.wait_for(1));
    EXPECT_EQ(ctx.code, (xt_u32)ERROR_ERASED_PAGE);
    EXPECT_EQ(ctx.who.st[0], ERROR_MEDIA_ERROR);
    EXPECT_TRUE(drained(QLM_HWQ_INTERNAL_READ));
}

// Direct reads of whole units: the block FTL's (whatever purpose it names),
// an internal one that receives the completion record, a header list of a
// die page, and a refusal that is reported instead of awaited.
TEST_F(ReadStack, DirectReads)
{
    readable(kSb);
    const xt_u64 base = die_page(kSb, 10, 9);
    auto c = place(base, 0, {0x91, 0x92, 0x93}, false);

    ReadIssuer who;
    std::vector<xt_u8> buf(4096);
    EXPECT_EQ(blk_ftl_direct_read(kIdx, buf.data(), c[1].e.pba, 1, RAID_BYPASS, 0x1234, ReadIssuer::done,
                                  CP_CHECKPOINT, &who),
              0u);
    ASSERT_TRUE(who.wait_for(1));
    EXPECT_EQ(who.st[0], NO_ERROR);
    EXPECT_EQ(who.val[0], 0u) << "a block-FTL direct read calls back with value 0";
    EXPECT_EQ(memcmp(buf.data(), c[1].data.data(), 4096), 0);

    struct Internal {
        rvn_cmpl_ctx rec;
        std::atomic<int> calls{0};
        std::atomic<xt_u32> value{0};
    } in{};
    auto icb = [](qlmError st, void *p, xt_u32 v) {
        auto *x = static_cast<Internal *>(p);
        x->value = v;
        x->calls++;
        return NO_ERROR;
    };
    std::vector<xt_u8> buf2(4096);
    const xt_u32 fid = direct_read_b17(ccp->flash_mgr, buf2.data(), c[2].e.pba, 1, RAID_BYPASS, 0, icb,
                                       CP_CHECKPOINT, &in);
    ASSERT_LT(fid, (xt_u32)QLM_APPQ_SLOTS);
    for (int i = 0; i < 20000 && in.calls == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(in.calls.load(), 1);
    EXPECT_EQ(in.value.load(), (xt_u32)kIdx) << "an internal read with a context gets the drive index";
    EXPECT_EQ(in.rec.ccp, ccp);
    EXPECT_EQ(in.rec.sw_pba, c[2].e.pba);
    EXPECT_EQ(in.rec.cmd_id, 0u) << "the command id is the submitter's to store";
    EXPECT_EQ(in.rec.pba, remap_xlat(bcp, c[2].e.pba));
    EXPECT_EQ(memcmp(buf2.data(), c[2].data.data(), 4096), 0);

    // Header list of the die page, asked from its middle: read from the die
    // page's first unit, one {header, LBA word} entry per chunk.
    ReadIssuer hw;
    std::vector<xt_u8> hdr(6 * 4096, 0xFF);
    EXPECT_EQ(blk_ftl_direct_read(kIdx, hdr.data(), slot_pba(base, 2), 1, RAID_HEADER, 0, ReadIssuer::done,
                                  CP_BLK_FTL_DIRECT_READ, &hw),
              0u);
    ASSERT_TRUE(hw.wait_for(1));
    EXPECT_EQ(hw.st[0], NO_ERROR);
    for (int i = 0; i < 3; i++) {
        xt_u64 lba_word;
        memcpy(&lba_word, &hdr[16 * i + 8], 8);
        EXPECT_EQ(lba_word & SIM_LBA_WORD_LBA_MASK, 0x91u + i) << i;
    }

    // A read the device layer refuses is reported at once, not awaited.
    ReadIssuer none;
    EXPECT_EQ(blk_ftl_direct_read(kIdx, buf.data(), c[0].e.pba, 0, RAID_BYPASS, 0, ReadIssuer::done, CP_CHECKPOINT,
                                  &none),
              1u);
    EXPECT_EQ(none.calls(), 0u);
    EXPECT_TRUE(drained(QLM_HWQ_INTERNAL_READ));
}

}  // namespace
