// After the open system block's scan, the open user blocks the start
// numbered stand above every cover range: when the smallest of them is not
// above the largest cover range, all are raised by one offset (table entry,
// footer and, for a block that opened under the number moved, its opening
// number), and the next number given out follows the largest raised one.
// Once the replay's map pages are written, each user stream's cover range
// rises to its newest sealed block.
#include <gtest/gtest.h>

#include <vector>

#include "blk_ftl/l2p_fixture.h"
#include "flat_map.h"
#include "mpage_summary.h"
#include "pf_recovery.h"

namespace {

TEST(PfGlobalSeq, OpenBlocksAtOrBelowACoverRangeAreRaisedAboveIt)
{
    struct row {
        const char *what;
        xt_u32 scr[3];
        std::vector<xt_u32> seq;   // blocks 10, 11, ... in the recovered list
        xt_u32 global;             // the table's number before
        std::vector<xt_u32> want;
        xt_u32 want_global;
    };
    const row rows[] = {
        {"smallest 7 under the largest range 9: all up by 3", {5, 9, 3}, {7, 8}, 8, {10, 11}, 12},
        {"smallest equal to the largest range: up by 1", {9, 0, 0}, {9, 12}, 12, {10, 13}, 14},
        {"all above every range: unchanged", {5, 6, 3}, {7, 8}, 8, {7, 8}, 8},
        {"no recovered block: unchanged", {5, 9, 3}, {}, 8, {}, 8},
        {"a number given out already above the raised ones stays", {0, 0, 9}, {7}, 40, {10}, 40},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        l2p_rig rig(4096);
        qlm_mul_drv *d = rig.d;
        mim_mem_id_t *t = d->gpmem_id;
        sys_stream_ctx_t s{};
        s.hot_scr = r.scr[0];
        s.gc_scr = r.scr[1];
        s.wl_scr = r.scr[2];
        d->sys_stream = &s;
        rebuild_t rb{};
        std::vector<xt_u32> blks;
        std::vector<qlm_footer_t> foot(64);
        std::vector<void *> footers(64, nullptr);
        for (xt_u32 k = 0; k < r.seq.size(); k++) {
            const xt_u32 b = 10 + k;
            blks.push_back(b);
            t->ps.param[b].stream = k & 1;
            t->ps.param[b].open_sequence_number = r.seq[k];
            // The second block keeps an opening number of its own (a hot
            // block raised earlier by this start).
            t->ps.init_seq[b] = k == 1 ? 3 : r.seq[k];
            foot[b].seq_id = r.seq[k];
            footers[b] = &foot[b];
        }
        blks.push_back(0);   // never read past the count
        rb.last_recover_seqid_blks = blks.data();
        rb.last_recover_seqid_num = static_cast<xt_u32>(r.seq.size());
        d->gmap.rebuild = &rb;
        d->gmap.popen_footer = footers.data();
        t->ps.current_open_mem_id_sequence_number = r.global;

        update_global_seq(d, &s);

        for (xt_u32 k = 0; k < r.want.size(); k++) {
            const xt_u32 b = 10 + k;
            EXPECT_EQ(t->ps.param[b].open_sequence_number, r.want[k]) << "block " << b;
            EXPECT_EQ(foot[b].seq_id, r.want[k]) << "footer of block " << b;
            EXPECT_EQ(t->ps.init_seq[b], k == 1 ? 3u : r.want[k]) << "opening number of block " << b;
        }
        EXPECT_EQ(t->ps.current_open_mem_id_sequence_number, r.want_global);
        EXPECT_EQ(s.hot_scr, r.scr[0]);
        EXPECT_EQ(s.gc_scr, r.scr[1]);
        EXPECT_EQ(s.wl_scr, r.scr[2]);
        d->gmap.rebuild = nullptr;
        d->gmap.popen_footer = nullptr;
        d->sys_stream = nullptr;
    }
}

TEST(PfCoverRanges, EachUserStreamRisesToItsNewestSealedBlockAndNeverFalls)
{
    l2p_rig rig(4096);
    qlm_mul_drv *d = rig.d;
    mim_mem_id_t *t = d->gpmem_id;
    sys_stream_ctx_t s{};
    s.hot_scr = 5;
    s.gc_scr = 9;
    s.wl_scr = 3;
    d->sys_stream = &s;
    struct blk {
        xt_u32 sbid, stream, seq, seal;
    };
    const blk blks[] = {
        {10, 0, 12, SEAL_DONE},   // hot: 5 -> 12
        {11, 0, 20, OPEN_MID},    // open: not counted
        {12, 1, 7, SEAL_DONE},    // GC: below its range, which stays 9
        {13, 2, 40, FREE_MID},    // freed: not counted
        {14, 2, 6, SEAL_DONE},    // wear levelling: 3 -> 6
        {15, 2, 4, SEALING_MID},  // seal not complete: not counted
        {16, 6, 30, SEAL_DONE},   // system block: no cover range
    };
    for (const blk &b : blks) {
        t->ps.param[b.sbid].stream = b.stream;
        t->ps.param[b.sbid].open_sequence_number = b.seq;
        qlm_atomic_set(&t->param_nps[b.sbid].seal, b.seal);
    }
    recover_scr_pf(d);
    EXPECT_EQ(s.hot_scr, 12u);
    EXPECT_EQ(s.gc_scr, 9u);
    EXPECT_EQ(s.wl_scr, 6u);
    d->sys_stream = nullptr;
}

}  // namespace
