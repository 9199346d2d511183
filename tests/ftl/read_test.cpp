// The read path against the simulated card: data written in the card's chunk
// format reads back through rvn_submit_read (hot, single and grouped),
// through direct reads, and fails with the codes its issuers expect.
#include "ftl/read_stack.h"

namespace {

constexpr xt_u32 kSb = 5;

// ---------------------------------------------------------------------------
// Arithmetic shared with the drive
// ---------------------------------------------------------------------------

TEST(ReadCrc, WorkedValuesAndTheDrivesOwnCheck)
{
    // Processed in the order 1 to 9: the last byte of the buffer goes first.
    const char rev[] = "987654321";
    EXPECT_EQ(crc8ccitt(rev, 9), 0xFB);
    EXPECT_EQ(crc8ccitt(nullptr, 0), 0xFF);

    const xt_u64 lba = 0x123456789ULL;
    xt_u64 crc = 1;
    crcCal(&crc, lba, 0);
    EXPECT_EQ(crc, 0u);
    xt_u64 v0 = lba, v8 = lba + 8;
    crcCal(&crc, lba, 1 | (1ULL << 8));
    EXPECT_EQ(crc, (xt_u64)(xt_u8)(crc8ccitt(&v0, 8) ^ crc8ccitt(&v8, 8)));
    // The hot path's one-byte CRC is crcCal of a one-bit bitmap.
    crcCal(&crc, lba, 1);
    EXPECT_EQ(crc, (xt_u64)crc8ccitt(&v0, 8));

    // The card computes the same lanes from the LBAs of the chunks it finds.
    const xt_u64 maps[] = {1, 0xFF, 0x8001, 0xF0F0F0F00F0F0F0FULL, ~0ULL};
    for (xt_u64 lp : maps) {
        xt_u64 lbas[64];
        for (int i = 0; i < 64; i++)
            lbas[i] = lba + i;
        crcCal(&crc, lba, lp);
        EXPECT_EQ(crc, sim_lba_crc(lbas, lp)) << std::hex << lp;
    }
}

// Codewords a command reads: from the header's codeword to its end.
TEST(ReadLayout, CodewordsOfAChunk)
{
    struct Case {
        xt_u8 len;
        bool comp;
        xt_u32 header;   // byte of the header in its unit
        xt_32 codewords;
    } cases[] = {
        {128, true, 0, 1},    // 2,048 bytes: one codeword
        {129, true, 0, 2},    // 2,064 bytes: two
        {255, true, 0, 2},    // stored whole: 4,120 bytes
        {255, true, 4, 3},
        {10, false, 0, 2},    // uncompressed: always a whole unit
        {1, true, 2060, 2},   // a header at byte 2,060 counts in the first half
        {1, true, 2064, 1},   // second half: counted from there
    };
    for (const Case &c : cases) {
        const xt_u32 ep = c.header > RVN_HALF_UNIT_BYTES ? 1 : 0;
        EXPECT_EQ(rd_codewords(c.header + rd_chunk_bytes(c.len, c.comp), ep), c.codewords)
            << (int)c.len << " at " << c.header;
    }
}

// ---------------------------------------------------------------------------
// Request checks
// ---------------------------------------------------------------------------

TEST_F(ReadStack, SanityCheckBoundaries)
{
    std::vector<xt_u8> run(sizeof(mentry) + 8);
    blk_ftl_io_ctx io{};
    io.pos_ctx.rvn_devID = kIdx;
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(run.data());
    struct Case {
        xt_u32 len, off, ccp_off, sb;
        xt_u8 status;
        qlmError want;
    } cases[] = {
        {128, 0, 0, kSb, BS_SEALED_BLOCK, ERROR_CODE},
        {129, 0, 0, kSb, BS_SEALED_BLOCK, ERROR_INVALID_PARAM},
        {1, 128, 0, kSb, BS_SEALED_BLOCK, ERROR_CODE},
        {1, 129, 0, kSb, BS_SEALED_BLOCK, ERROR_INVALID_PARAM},
        {1, 0, 515, kSb, BS_SEALED_BLOCK, ERROR_CODE},
        {1, 0, 516, kSb, BS_SEALED_BLOCK, ERROR_INVALID_PARAM},
        {0, 0, 0, kSb, BS_SEALED_BLOCK, ERROR_INVALID_PARAM},   // reads nothing
        {1, 0, 0, kSb, BS_OPEN_BLOCK, ERROR_CODE},
        {1, 0, 0, kSb, BS_SYSTEM_BLOCK, ERROR_CODE},
        {1, 0, 0, kSb, BS_RECYCLING_BLOCK, ERROR_INVALID_PARAM},
        {1, 0, 0, kSb, BS_FAST_RECYCLING_BLOCK, ERROR_INVALID_PARAM},
        {1, 0, 0, kSb, BS_FREE_BLOCK, ERROR_INVALID_PARAM},
        {1, 0, 0, kSb, BS_DEALLOCATED_BLOCK, ERROR_INVALID_PARAM},
        {1, 0, 0, ccp->cf.num_blk, BS_SEALED_BLOCK, ERROR_INVALID_PARAM},
    };
    for (const Case &c : cases) {
        if (c.sb < ccp->cf.num_blk)
            readable(c.sb, c.status);
        mentry e{};
        e.pba = die_page(c.sb, 0, 0);
        e.ccp_off = c.ccp_off;
        memcpy(run.data(), &e, sizeof e);
        io.len = c.len;
        io.pos_ctx.off = c.off;
        EXPECT_EQ(rvn_submit_read_sanity_check(ccp, &io, 2), c.want)
            << "len " << c.len << " off " << c.off << " ccp_off " << c.ccp_off << " status " << (int)c.status;
    }
    // The interface answers a refusal without issuing anything.
    readable(kSb, BS_RECYCLING_BLOCK);
    io.len = 1;
    io.pos_ctx.off = 0;
    io.stream = 3;
    EXPECT_EQ(rvn_submit_read(&io), ERROR_INVALID_PARAM);
    EXPECT_EQ(taken(QLM_HWQ_INTERNAL_READ), 0u);
}

TEST_F(ReadStack, PageSpaceOfADie)
{
    const xt_u64 base = die_page(kSb, 1, 3);
    const xt_u32 n = good_slots(base);
    ASSERT_GT(n, 1u);
    qlmError st = NO_ERROR;
    EXPECT_EQ(page_space_offset(bcp, slot_pba(base, 0), &st), n * RVN_UNIT_BYTES);
    EXPECT_EQ(page_space_offset(bcp, slot_pba(base, n - 1), &st), (xt_u32)RVN_UNIT_BYTES);
    EXPECT_EQ(st, NO_ERROR);
    // A chunk that exactly fills what is left stays on the die; one byte
    // more starts the next die page at byte 0.
    xt_u16 h = 0;
    const xt_u32 Z = n * RVN_UNIT_BYTES;
    EXPECT_EQ(next_header_pba(bcp, slot_pba(base, 0), 2, 0, 2 * RVN_UNIT_BYTES + 100, Z, Z - 2 * RVN_UNIT_BYTES - 100, &h),
              slot_pba(base, 2));
    EXPECT_EQ(h, 100);
    const xt_u64 next = next_header_pba(bcp, slot_pba(base, 0), 2, 0, 2 * RVN_UNIT_BYTES + 100, Z,
                                        Z - 2 * RVN_UNIT_BYTES - 99, &h);
    EXPECT_NE(next & ~((1ULL << ccp->cf.sw_off_ch) - 1), base);
    EXPECT_EQ(h, 0);
    // A parity member: odd chip enable, die position 15.
    EXPECT_EQ(parity_group_check(bcp, die_page(kSb, 1, 15) | (1ULL << ccp->cf.sw_off_ce)), 1);
    EXPECT_EQ(parity_group_check(bcp, die_page(kSb, 1, 15)), 0);
    EXPECT_EQ(parity_group_check(bcp, die_page(kSb, 1, 14) | (1ULL << ccp->cf.sw_off_ce)), 0);
}

// ---------------------------------------------------------------------------
// Reads through the interface
// ---------------------------------------------------------------------------

// One compressed block of stream 0 on each path that serves it: the single
// path before the block FTL is ready, the hot path after; each chunk of a
// run on its own.
TEST_F(ReadStack, SingleAndHotReadsReturnTheBlock)
{
    readable(kSb);
    const xt_u64 base = die_page(kSb, 1, 2);
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 6; i++)
        lbas.push_back(1000 + i);
    auto c = place(base, 0, lbas, true);
    for (xt_u8 ready : {0, 1}) {
        ccp->blk_ftl_ready = ready;
        for (size_t k = 0; k < c.size(); k++) {
            ReadIssuer who;
            auto run = run_of(c, 0, c.size());
            void *tok = token(1);
            blk_ftl_io_ctx io = request(run, 1000, 1, 0, true, tok, &who);
            io.pos_ctx.off = (xt_u32)k;
            ASSERT_EQ(rvn_submit_read(&io), NO_ERROR) << k;
            ASSERT_TRUE(who.wait_for(1));
            EXPECT_EQ(who.st[0], NO_ERROR) << "chunk " << k << " ready " << (int)ready;
            EXPECT_EQ(who.val[0], 0xA5u) << "the low byte of read_idx comes back";
            EXPECT_EQ(memcmp(page_of(tok, 0), c[k].data.data(), 4096), 0) << "chunk " << k;
        }
    }
    EXPECT_TRUE(drained(QLM_HWQ_HOST_READ_BASE));
}

// Several chunks: one command when the caller forbids splitting, else a
// group whose parent is its own only child; both call back once.
TEST_F(ReadStack, MultiChunkReadsSingleOrGrouped)
{
    readable(kSb);
    const xt_u64 base = die_page(kSb, 1, 4);
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 8; i++)
        lbas.push_back(2000 + i);
    auto c = place(base, 52, lbas, true);
    for (xt_u8 split : {1, 0}) {
        ReadIssuer who;
        auto run = run_of(c, 0, 8);
        void *tok = token(8);
        blk_ftl_io_ctx io = request(run, 2000, 8, 0, true, tok, &who);
        io.no_cmd_split = split;
        deliver(false);
        ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
        const xt_u32 q = io.qid;
        auto slots = taken_slots(q);
        ASSERT_EQ(slots.size(), 1u) << "one command either way";
        app_cmd_ctrl *s = &slots[0]->app_ctrl;
        EXPECT_EQ(slots[0]->rw.length, 7);
        // Either way the command carries the LBA CRC of its chunks, which
        // the drive compares with the LBAs in their headers.
        xt_u64 crc = 0;
        crcCal(&crc, 2000, 0xFF);
        EXPECT_EQ(slots[0]->rw.metadata, crc) << "split " << (int)split;
        if (split) {
            EXPECT_EQ(s->gp_cmd_p, nullptr);
        } else {
            EXPECT_EQ(s->gp_cmd_p, slots[0]) << "the parent is its own child";
            EXPECT_EQ(s->read.splt_tk, 1u);
        }
        deliver(true);
        poll(q);
        ASSERT_TRUE(who.wait_for(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(who.calls(), 1u);
        EXPECT_EQ(who.st[0], NO_ERROR);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(memcmp(page_of(tok, i), c[i].data.data(), 4096), 0) << "split " << (int)split << " chunk " << i;
        EXPECT_TRUE(drained(q));
    }
    EXPECT_EQ(qlm_atomic_read(&ccp->token_cnt), 0) << "every split token released";
}

// A run over two die pages: one child per die page, one callback when both
// are in.
TEST_F(ReadStack, GroupedReadAcrossDiePagesCallsBackOnce)
{
    readable(kSb);
    const xt_u64 a = die_page(kSb, 2, 6);
    const xt_u32 space = good_slots(a) * RVN_UNIT_BYTES;
    // Three incompressible blocks (4,120 bytes each) end the first die page
    // 16 bytes short of its end: no chunk fits there any more.
    std::vector<xt_u64> la, lb;
    for (int i = 0; i < 3; i++)
        la.push_back(3000 + i);
    auto c = place(a, space - 3 * RVN_UNIT_BYTES - 16, la, true, false);
    ASSERT_EQ(c[0].e.comp_len, 255u);
    xt_u16 h = 0;
    const xt_u64 b = next_header_pba(bcp, slot_pba(a, 0), 0, 0, space - 16, space, 100, &h) &
                     ~((1ULL << bcp->geo.base_w) - 1);
    ASSERT_NE(b, a);
    for (int i = 0; i < 61; i++)
        lb.push_back(3003 + i);
    auto cb = place(b, 0, lb, true);
    c.insert(c.end(), cb.begin(), cb.end());

    ReadIssuer who;
    auto run = run_of(c, 0, 64);
    void *tok = token(64);
    blk_ftl_io_ctx io = request(run, 3000, 64, 0, true, tok, &who);
    deliver(false);
    ASSERT_EQ(rvn_submit_read(&io), NO_ERROR);
    auto slots = taken_slots(io.qid);
    ASSERT_EQ(slots.size(), 2u) << "one child per die page";
    EXPECT_EQ(slots[0]->app_ctrl.cmpl_len, 3);
    EXPECT_EQ(slots[1]->app_ctrl.cmpl_len, 61);
    EXPECT_EQ(slots[1]->app_ctrl.gp_cmd_p, slots[0]);
    EXPECT_EQ(slots[1]->app_ctrl.lba, 3003u);
    // The later child completes first: the parent still waits for its own.
    poll(io.qid);
    ASSERT_TRUE(who.wait_for(1));
    deliver(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(who.calls(), 1u);
    EXPECT_EQ(who.st[0], NO_ERROR);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(memcmp(page_of(tok, i), c[i].data.data(), 4096), 0) << "chunk " << i;
    EXPECT_TRUE(drained(io.qid));
    EXPECT_EQ(qlm_atomic_read(&ccp->token_cnt), 0);
}

}  // namespace

namespace {

// Read options: the internal read queue never asks for program suspend, a
// command longer than four codewords never for a snap read, and a read of
// the page a die read last is sequential.
TEST_F(ReadStack, ReadOptions)
{
    readable(kSb);
    const xt_u64 base = die_page(kSb, 3, 10);
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 8; i++)
        lbas.push_back(0x500 + i);
    auto c = place(base, 0, lbas, true, false);
    struct Case {
        const char *name;
        xt_u32 stream;
        xt_u32 len;
        bool comp;
    } cases[] = {{"queue 2", HOT_META_STREAM, 1, false}, {"long stream 0", HOT_STREAM0, 8, true}};
    for (const Case &k : cases) {
        ReadIssuer who;
        auto run = run_of(c, 0, k.len);
        void *tok = token(k.len);
        blk_ftl_io_ctx io = request(run, 0x500, k.len, k.stream, k.comp, tok, &who);
        io.no_cmd_split = 1;
        deliver(false);
        ASSERT_EQ(rvn_submit_read(&io), NO_ERROR) << k.name;
        auto slots = taken_slots(io.qid);
        ASSERT_EQ(slots.size(), 1u) << k.name;
        const extctr_rd_msg &x = slots[0]->rw.extctr.extctr_rd;
        if (io.qid == QLM_HWQ_INTERNAL_READ) {
            EXPECT_EQ(x.susp, 0u) << k.name;
        }
        if (slots[0]->rw.dsmgmt.dsmgmt_member.nxs + 1 > 4) {
            EXPECT_EQ(x.snaprd, 0u) << k.name;
        }
        deliver(true);
        poll(io.qid);
        ASSERT_TRUE(who.wait_for(1)) << k.name;
        EXPECT_EQ(who.st[0], NO_ERROR) << k.name;
        EXPECT_TRUE(drained(io.qid));
    }
    // The die's last read is remembered per die: the same page again is
    // sequential, on this die only.
    const xt_u64 p = die_page(kSb, 7, 11);
    (void)rd_sequential(ccp, p);
    EXPECT_EQ(rd_sequential(ccp, p), 1);
    EXPECT_EQ(rd_sequential(ccp, die_page(kSb, 9, 11)), 0) << "another page of the die";
    EXPECT_EQ(rd_sequential(ccp, die_page(kSb, 7, 12)), 0) << "a die not read before";
}

}  // namespace
