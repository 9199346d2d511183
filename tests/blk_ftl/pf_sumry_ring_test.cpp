// The ring between the sealed system blocks' summary reads and their
// parser: reads end in any order, summaries are applied in the order they
// were issued; a section without a summary ends its block's scan, a lost
// one ends the whole scan in data-loss mode. No drive: the reads' ends are
// given to the completion by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "l2p_mpage.h"
#include "mpage_summary.h"
#include "pf_recovery.h"

namespace {

// A drive context with a system stream (its cover ranges) and a scan
// context over it.
class SumryRing : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    sys_stream_ctx_t sys{};
    sealed_sys_strm_ctx_t *c = nullptr;

    void SetUp() override
    {
        rig.d.sys_stream = &sys;
        c = sealed_sys_strm_ctx_alloc(&rig.d, nullptr, 0);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override
    {
        sealed_sys_strm_ctx_put(c);
        rig.d.sys_stream = nullptr;
    }
    // Queues the summary of section `section` of block `sbid`: a summary
    // page numbered `num` with no map page in it and hot cover range `scr`.
    xt_u32 queue(xt_u32 sbid, xt_u32 section, xt_u32 num, xt_u32 scr, xt_u64 tag = SUMRY_HEADER_MAGIC)
    {
        const xt_u32 first = section * SUMRY_SECTION_SLOTS;
        const xt_u32 idx = sumry_read_entry_take(c, sbid, first, first + SUMRY_DATA_SLOTS);
        EXPECT_NE(idx, ~0u);
        if (idx == ~0u) return idx;
        // What the read brings back, written as the card would.
        auto *s = static_cast<qlm_mpage_sumry_t *>(c->sumry_reads->entry[idx].buff);
        std::memset(s, 0, sizeof *s);
        std::memcpy(s, &tag, 5);
        (void)set_sumry_num_in_header(&rig.d, &s->hdr, num);
        s->hot_scr = scr;
        s->gc_scr = scr + 1;
        s->wl_scr = scr + 2;
        return idx;
    }
    // The end of entry `idx`'s read with `status`.
    void end(xt_u32 idx, qlmError status = NO_ERROR)
    {
        auto *req = static_cast<sumry_read_req *>(qlm_malloc(sizeof(sumry_read_req)));
        ASSERT_NE(req, nullptr);
        *req = {c, idx};
        qlm_atomic_inc(&c->refs);   // the read's hold, as its submission takes it
        EXPECT_EQ(issue_sumry_read_cb(status, req, 0), NO_ERROR);
    }
    xt_u32 queued() { return c->sumry_reads->buff_fifo_mgr.m_cnt; }
    // The n-th summary of a long run: four sections a block.
    xt_u32 queue_nth(xt_u32 n, xt_u32 scr) { return queue(1 + n / 4, n % 4, n, scr); }
};

// Reads that end out of order: nothing is applied while the oldest is in
// flight, then everything up to the next one still in flight, in order. The
// cover ranges are the last applied summary's (each replaces the one before,
// smaller or not).
TEST_F(SumryRing, SummariesAreAppliedInIssueOrderWhateverOrderTheirReadsEnd)
{
    const xt_u32 scr[4] = {40, 70, 50, 90};
    xt_u32 idx[4];
    for (xt_u32 k = 0; k < 4; k++) idx[k] = queue(7, k, k, scr[k]);
    end(idx[2]);
    end(idx[1]);
    EXPECT_EQ(parse_sumry_buff(c), 1u);
    EXPECT_EQ(queued(), 4u) << "applied past the oldest read in flight";
    EXPECT_EQ(sys.hot_scr, 0u);
    end(idx[0]);
    EXPECT_EQ(parse_sumry_buff(c), 1u);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(sys.hot_scr, 50u) << "the third summary is the last applied, though the second's is larger";
    EXPECT_EQ(sys.gc_scr, 51u);
    EXPECT_EQ(sys.wl_scr, 52u);
    end(idx[3]);
    EXPECT_EQ(parse_sumry_buff(c), 1u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(sys.hot_scr, 90u);
    EXPECT_EQ(c->g_sumry_num, 4u) << "the summary numbers followed one another";
    EXPECT_EQ(qlm_atomic_read(&c->sumry_parser_thrd_wakeup), 0);
    EXPECT_EQ(qlm_atomic_read(&rig.d.delay_data_loss), 0);
}

// The ring holds SUMRY_READS_IN_FLIGHT reads; taking them and applying them
// again and again wraps it, and the order holds across the wrap.
TEST_F(SumryRing, TheRingWrapsAndKeepsTheOrder)
{
    std::vector<xt_u32> idx;
    for (xt_u32 k = 0; k < SUMRY_READS_IN_FLIGHT; k++) idx.push_back(queue_nth(k, 100 + k));
    EXPECT_EQ(sumry_read_entry_take(c, 30, 0, SUMRY_DATA_SLOTS), ~0u) << "a full ring takes no more";
    // The first half ends newest first and is applied; the second half
    // waits for its oldest.
    for (xt_u32 k = SUMRY_READS_IN_FLIGHT / 2; k-- > 0;) end(idx[k]);
    for (xt_u32 k = SUMRY_READS_IN_FLIGHT / 2 + 1; k < SUMRY_READS_IN_FLIGHT; k++) end(idx[k]);
    EXPECT_EQ(parse_sumry_buff(c), 1u);
    EXPECT_EQ(sys.hot_scr, 100u + SUMRY_READS_IN_FLIGHT / 2 - 1);
    // Entries freed at the front are taken again behind the rest.
    std::vector<xt_u32> more;
    for (xt_u32 k = 0; k < SUMRY_READS_IN_FLIGHT / 2; k++)
        more.push_back(queue_nth(SUMRY_READS_IN_FLIGHT + k, 500 + k));
    EXPECT_EQ(more[0], idx[0]) << "the ring wrapped to its first entry";
    for (xt_u32 m : more) end(m);
    EXPECT_EQ(parse_sumry_buff(c), 1u);
    EXPECT_EQ(queued(), SUMRY_READS_IN_FLIGHT) << "all wait for the one read in flight";
    end(idx[SUMRY_READS_IN_FLIGHT / 2]);
    EXPECT_EQ(parse_sumry_buff(c), 1u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(sys.hot_scr, 500u + SUMRY_READS_IN_FLIGHT / 2 - 1) << "the newest summary was applied last";
    EXPECT_EQ(c->g_sumry_num, SUMRY_READS_IN_FLIGHT + SUMRY_READS_IN_FLIGHT / 2);
}

// How a read ends decides what comes after it: a page without a summary tag
// (or a read refused) ends its block's scan and the next block's goes on; a
// media error or a read never answered ends the scan in data-loss mode with
// what came before it applied and nothing after.
TEST_F(SumryRing, AReadWithoutASummaryEndsItsBlockAndALostOneTheScan)
{
    struct row {
        const char *what;
        qlmError status;
        xt_u64 tag;
        xt_u32 go_on;       // the parser's answer
        xt_u32 hot_scr;     // the last summary applied
        int lost;
    };
    const row rows[] = {
        {"a page tagged as no summary", NO_ERROR, MPAGE_HEADER_MAGIC, 1, 30, 0},
        {"a read refused", ERROR_DEVICE_NOT_READY, SUMRY_HEADER_MAGIC, 1, 30, 0},
        {"a media error", ERROR_MEDIA_ERROR, SUMRY_HEADER_MAGIC, 0, 10, 1},
        {"a read the device never answered", ERROR_TIMEOUT, SUMRY_HEADER_MAGIC, 0, 10, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sealed_sys_strm_ctx_put(c);
        c = sealed_sys_strm_ctx_alloc(&rig.d, nullptr, 0);
        ASSERT_NE(c, nullptr);
        sys.hot_scr = 0;
        qlm_atomic_set(&rig.d.delay_data_loss, 0);
        // Block 5: a summary, the damaged one, one more; then block 6.
        const xt_u32 a = queue(5, 0, 0, 10), bad = queue(5, 1, 1, 20, r.tag), after = queue(5, 2, 2, 99);
        const xt_u32 next = queue(6, 0, 0, 30);
        for (xt_u32 i : {next, after, a}) end(i);
        end(bad, r.status);
        EXPECT_EQ(parse_sumry_buff(c), r.go_on);
        EXPECT_EQ(sys.hot_scr, r.hot_scr);
        EXPECT_EQ(qlm_atomic_read(&rig.d.delay_data_loss), r.lost);
        if (r.go_on) {
            EXPECT_EQ(queued(), 0u);
        }
    }
}

}  // namespace
