// Open-block sequence recovery after a power failure: numbers that stay,
// numbers taken between two sealed hot blocks from what their footers
// recorded, and the rest numbered in the device layer's opening order.
#include "seq_recover.h"

#include <algorithm>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "qlm_assert.h"

namespace {

class SeqRecover : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    std::vector<qlm_footer_page> foot;   // whole pages, as the start reads them
    std::vector<qlm_footer_t *> fptr;
    std::vector<rvn_blk_tb> rows;
    std::vector<xt_u32> sealq;
    std::vector<qlm_footer_t *> candi;
    std::vector<xt_u32> last;
    std::vector<xt_u32> raised;

    void SetUp() override
    {
        qlm_os_console_capture(true);
        d->num_block = 100;
        d->default_mem_id_size = 0x10000;
        d->pages_per_blk = 64;
        d->mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN");
        __linux_spin_lock_init(&d->wl_gc_spin_lock);
        ASSERT_EQ(mim_multidrive_init(d), NO_ERROR);
        ASSERT_EQ(mim_factory_init(d), NO_ERROR);
        const xt_u32 n = mim_mem_id_count(d);
        foot.assign(n, qlm_footer_page{});
        fptr.assign(n, nullptr);
        candi.assign(n, nullptr);
        last.assign(n, 0);
        raised.assign(n, 0);
        // Blocks not named by a test take no part.
        for (xt_u32 b = 0; b < n; b++) d->gpmem_id->ps.param[b].state = MIM_INVALID_MEM_ID;
    }
    void TearDown() override
    {
        d->flag_dev_freeze = 0;
        mim_release_table(d);
        qlm_mp_mgr_exit(d->mp_mgr, 0);
        qlm_os_console_capture(false);
    }
    mim_param_t &p(xt_u32 b) { return d->gpmem_id->ps.param[b]; }
    // A sealed block with its footer (a hot block's footer names the cold
    // and wear-levelling blocks open when it was sealed).
    void sealed(xt_u32 b, xt_u32 stream, xt_u32 seq, xt_u32 open_cold = 0, xt_u32 open_wl = 0)
    {
        p(b) = {};
        p(b).stream = stream;
        p(b).state = MIM_SEALED_MEM_ID;
        p(b).open_sequence_number = seq;
        qlm_atomic_set(&d->gpmem_id->param_nps[b].seal, SEAL_DONE);
        foot[b].f.seq_id = seq;
        foot[b].f.stream = stream;
        foot[b].f.open_cold = open_cold;
        foot[b].f.open_wl = open_wl;
        fptr[b] = &foot[b].f;
        sealq.push_back(b);
        rows.push_back(row(b, RVN_BLK_TB_SEALED, stream, 0));
    }
    // An open block, `dev` its place in the device layer's opening order.
    void open(xt_u32 b, xt_u32 stream, xt_u32 dev, xt_u32 seq = 0, xt_u32 init = 0)
    {
        p(b) = {};
        p(b).stream = stream;
        p(b).state = stream == 0 ? MIM_OPEN_HOT_MEM_ID : stream == 1 ? MIM_OPEN_COLD_MEM_ID : MIM_OPEN_WL_MEM_ID;
        p(b).open_sequence_number = seq;
        d->gpmem_id->ps.init_seq[b] = init;
        qlm_atomic_set(&d->gpmem_id->param_nps[b].seal, OPEN_MID);
        rows.push_back(row(b, RVN_BLK_TB_OPEN, stream, dev));
    }
    static rvn_blk_tb row(xt_u32 b, xt_u8 status, xt_u32 stream, xt_u32 dev)
    {
        rvn_blk_tb r{};
        r.sblock = b;
        r.status = status;
        r.stream = (xt_u8)stream;
        r.seq_id = dev;
        return r;
    }
    qlmError run(seq_recover_output *out)
    {
        seq_recover_input in{rows.data(), (xt_u32)rows.size(), sealq.data(), (xt_u32)sealq.size(), fptr.data()};
        *out = {candi.data(), 0, last.data(), 0, raised.data()};
        return qlm_assign_seqid_open(d, &in, out);
    }
    xt_u32 seq(xt_u32 b) { return p(b).open_sequence_number; }
    xt_u32 init(xt_u32 b) { return d->gpmem_id->ps.init_seq[b]; }
};

// No sealed hot block: no interval; the unsealed cold and wear-levelling
// blocks are numbered in device order (the wear-levelling block first on a
// tie), then the unsealed hot block.
TEST_F(SeqRecover, WithoutSealedHotBlockEverythingIsNumberedInDeviceOrder)
{
    sealed(20, 1, 50);
    open(10, 1, 5);
    open(11, 2, 5);
    open(12, 0, 3);
    open(13, 1, 7);
    seq_recover_output out;
    ASSERT_EQ(run(&out), NO_ERROR);
    EXPECT_EQ(out.cur_seal, 1u);
    EXPECT_EQ(out.seal_candi[0], &foot[20].f);
    EXPECT_EQ(seq(11), 51u);
    EXPECT_EQ(seq(10), 52u);
    EXPECT_EQ(seq(13), 53u);
    EXPECT_EQ(seq(12), 54u);
    for (xt_u32 b : {10u, 11u, 12u, 13u}) EXPECT_EQ(init(b), seq(b)) << b;
    ASSERT_EQ(out.last_recover_seqid_num, 4u);
    EXPECT_EQ(std::vector<xt_u32>(last.begin(), last.begin() + 4), (std::vector<xt_u32>{11, 10, 13, 12}));
    EXPECT_EQ(d->gpmem_id->ps.current_open_mem_id_sequence_number, 54u);
    EXPECT_EQ(d->open_cold_blk, 13u);
    EXPECT_EQ(d->open_wl_blk, 11u);
}

// The saved table handed out numbers up to 60 before the cut, and the
// blocks that had the last of them are gone (freed, or opened after the
// save and numbered afresh now): the start numbers on from 60, not from the
// highest number a block still has. A trim the map pages recorded may name
// its hot block by such a number; given to another block again, it would
// name that one.
TEST_F(SeqRecover, NumbersGoOnFromTheSavedTablesLastNumber)
{
    sealed(20, 0, 50);
    open(10, 1, 5);
    open(12, 0, 6);
    d->gpmem_id->ps.current_open_mem_id_sequence_number = 60;
    seq_recover_output out;
    ASSERT_EQ(run(&out), NO_ERROR);
    EXPECT_EQ(seq(10), 61u);
    EXPECT_EQ(seq(12), 62u);
    EXPECT_EQ(d->gpmem_id->ps.current_open_mem_id_sequence_number, 62u);
}

// A cold block that the newest sealed hot block recorded as open takes the
// highest free number between the two newest sealed hot blocks; a number a
// sealed block holds is skipped. A cold block opened later is numbered after
// everything, and the hot blocks open at the cut end above it: one that kept
// a number from the saved table is raised (its initialisation number kept),
// and the hot block opened after it follows.
TEST_F(SeqRecover, RecordedColdBlockFitsBetweenTheSealedHotBlocks)
{
    sealed(30, 0, 10);
    sealed(31, 0, 20, 40);
    sealed(41, 1, 19);
    open(40, 1, 2);
    open(42, 1, 9);
    open(43, 0, 8, 22, 21);
    open(44, 0, 11);
    seq_recover_output out;
    ASSERT_EQ(run(&out), NO_ERROR);
    EXPECT_EQ(out.cur_seal, 3u);
    EXPECT_EQ(out.seal_candi[0], &foot[30].f);
    EXPECT_EQ(out.seal_candi[2], &foot[31].f);
    EXPECT_EQ(seq(40), 18u) << "19 is taken by a sealed block";
    EXPECT_EQ(init(40), 18u);
    EXPECT_EQ(seq(42), 23u);
    EXPECT_EQ(seq(43), 24u) << "raised above the open cold block";
    EXPECT_EQ(init(43), 21u);
    EXPECT_EQ(raised[43], 22u) << "the number its trims recorded";
    EXPECT_EQ(seq(44), 25u);
    EXPECT_EQ(init(44), 25u);
    EXPECT_EQ(raised[44], 0u);
    EXPECT_EQ(d->gpmem_id->ps.current_open_mem_id_sequence_number, 25u);
    EXPECT_EQ(d->open_cold_blk, 42u);
}

// GC took a number for its next block, raising the hot block open then
// above it, and opened that block only after the hot block was sealed: the
// hot block's footer names no open cold block but records the number. The
// cold block open at the cut takes it, below the hot block, unless the
// number is no such number (not below the hot block's, or a block's
// already); then it is numbered after everything as before.
TEST_F(SeqRecover, AColdBlockOpenedAfterTheNewestHotFooterTakesTheNumberItRecords)
{
    struct Case {
        const char *what;
        xt_u32 pending, cold_seq;
    };
    for (const Case &k : {Case{"recorded", 18, 18}, Case{"none recorded", 0, 21},
                          Case{"not below the hot block's", 25, 21}, Case{"held by a sealed block", 17, 21}}) {
        SCOPED_TRACE(k.what);
        TearDown();
        rows.clear();
        sealq.clear();
        SetUp();
        sealed(30, 0, 10);
        sealed(32, 1, 17);
        sealed(31, 0, 20);
        foot[31].pending_seq[0] = k.pending;
        open(40, 1, 12);
        open(43, 0, 13);
        seq_recover_output out;
        ASSERT_EQ(run(&out), NO_ERROR);
        EXPECT_EQ(seq(40), k.cold_seq);
        EXPECT_EQ(init(40), k.cold_seq);
        EXPECT_GT(seq(43), std::max(seq(40), 20u)) << "the open hot block stays the newest";
    }
}

// Open blocks whose numbers all reached the saved table, the hot one above
// the cold and wear-levelling ones: every number stays.
TEST_F(SeqRecover, KeptNumbersInOrderStay)
{
    sealed(30, 0, 10);
    open(40, 1, 2, 12, 12);
    open(41, 2, 3, 13, 13);
    open(43, 0, 4, 15, 11);
    seq_recover_output out;
    ASSERT_EQ(run(&out), NO_ERROR);
    EXPECT_EQ(seq(40), 12u);
    EXPECT_EQ(seq(41), 13u);
    EXPECT_EQ(seq(43), 15u);
    EXPECT_EQ(out.last_recover_seqid_num, 0u);
}

// The footers leave no free number between the two hot blocks that
// recorded a cold block open (the only one is taken, or a start gave two
// hot blocks one number): the start does not
// assert. The cold block is numbered after every other block, and the hot
// block open at the cut still ends above it.
TEST_F(SeqRecover, AnIntervalWithoutAFreeNumberIsNumberedAfterTheRest)
{
    struct Case {
        const char *name;
        xt_u32 older_hot, newer_hot, sealed_cold;
        const char *logged;
    };
    const Case cases[] = {
        {"the only number taken", 10, 12, 11, "assign_seq, interval: <11, 11>, block_num: 1, numbered after the rest"},
        {"one number twice", 6, 6, 3, "assign_seq, interval: <7, 5>, block_num: 1, numbered after the rest"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        foot.assign(foot.size(), qlm_footer_page{});
        fptr.assign(fptr.size(), nullptr);
        rows.clear();
        sealq.clear();
        // On one number the block read later sorts first.
        sealed(31, 0, k.newer_hot, 40);
        sealed(30, 0, k.older_hot);
        sealed(41, 1, k.sealed_cold);
        open(40, 1, 2);
        open(44, 0, 9);
        (void)qlm_os_console_take();
        seq_recover_output out;
        ASSERT_EQ(run(&out), NO_ERROR);
        EXPECT_FALSE(qlm_drive_frozen(d));
        EXPECT_NE(qlm_os_console_take().find(k.logged), std::string::npos);
        const xt_u32 top = std::max({k.older_hot, k.newer_hot, k.sealed_cold});
        EXPECT_GT(seq(40), top);
        EXPECT_EQ(init(40), seq(40));
        EXPECT_GT(seq(44), seq(40)) << "the open hot block stays above the cold block";
    }
}

// More open blocks and intervals than a fixed table of 25 rows and 16
// intervals holds: all are numbered.
TEST_F(SeqRecover, ManyOpenBlocksAreAllNumbered)
{
    xt_u32 s = 10;
    for (xt_u32 b = 2; b < 20; b++) sealed(b, 0, s += 10, b + 20);
    for (xt_u32 b = 22; b < 40; b++) open(b, 1, b);
    for (xt_u32 b = 40; b < 70; b++) open(b, 2, b);
    seq_recover_output out;
    ASSERT_EQ(run(&out), NO_ERROR);
    std::vector<bool> used(1000);
    for (xt_u32 b = 2; b < 70; b++) {
        if (b >= 20 && b < 22) continue;
        ASSERT_NE(seq(b), 0u) << b;
        EXPECT_FALSE(used[seq(b)]) << "number " << seq(b) << " twice";
        used[seq(b)] = true;
    }
    // Each cold block b recorded by hot block b - 20 lies between it and the hot block before.
    for (xt_u32 b = 23; b < 40; b++) {
        EXPECT_GT(seq(b), seq(b - 21)) << b;
        EXPECT_LT(seq(b), seq(b - 20)) << b;
    }
}

}  // namespace
