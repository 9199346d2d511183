// Copy back of a saved unit whose verify reads found chunks the card never
// committed, on the scheduler's test drive: the headers of those chunks are
// turned into garbage before the unit is written back, wherever they lie
// among committed ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootload.h"
#include "cp_writer.h"
#include "pf_protection.h"
#include "read.h"
#include "sched_fixture.h"

namespace {

constexpr xt_u64 kTag = 0x434D50;
constexpr xt_u32 kChunkBytes = 64;
constexpr xt_u64 kGarbage = 3ull << 62;

struct CopybackDrive : SchedDrive {
    CopybackDrive()
    {
        run_until(STS_WAIT_BPAGE_LOAD);
        for (int i = 0; i < 5000 && pfp.bt_page_load_state != BT_LOAD_PADDING_DONE; i++) {
            bt_page_load_task(&pfp);
            qlm_os_clock_advance_us(1000);
            poll();
            read_retry_task_new(ccp->flash_mgr);
            poll();
        }
        if (pfp.bt_page_load_state != BT_LOAD_PADDING_DONE) abort();
        (void)log();
    }
    ~CopybackDrive() { cp_writer_ctx_free(&pfp); }
    // Second header word of chunk k of page 0 (the chunks lie back to back
    // in the first 4,120-byte unit, which the data reads put at bpage).
    xt_u64 w1(xt_u32 k)
    {
        xt_u64 v;
        memcpy(&v, pfp.bpage + k * kChunkBytes + 8, 8);
        return v;
    }
};

// Chunks 0, 2 and 3 of a unit were never committed, chunk 1 was: the walk
// over the headers marks 0, 2 and 3 and leaves 1 as it is.
TEST(PfCopybackGarbage, UncommittedChunksAfterACommittedOneBecomeGarbage)
{
    CopybackDrive d;
    pf_protection_mgr *pmp = &d.pfp;
    const bool uncommitted[] = {true, false, true, true};
    constexpr xt_u32 n = sizeof uncommitted / sizeof uncommitted[0];
    memset(pmp->bpage, 0, 8192);
    memset(pmp->read_verify_ctx, 0, sizeof pmp->read_verify_ctx);
    memset(pmp->cmpl_ctx, 0, sizeof(rvn_cmpl_ctx) * 32);
    for (xt_u32 k = 0; k < n; k++) {
        const xt_u64 w0 = kTag | ((xt_u64)kChunkBytes << 22);
        const xt_u64 lba = 500 + k;
        memcpy(pmp->bpage + k * kChunkBytes, &w0, 8);
        memcpy(pmp->bpage + k * kChunkBytes + 8, &lba, 8);
        tpx_dir_io_ctx &v = pmp->read_verify_ctx[k];
        v.hw_pba = 0x12340;  // first unit of its page
        v.map.ep_idx = 0;
        v.map.ccp_off = k * kChunkBytes / 4;
        v.lba = lba;
        v.err_flag = uncommitted[k];
    }
    pf_rsvd_hd &r = pmp->pf_rsvd_data[0];
    memset(&r, 0, sizeof r);
    r.stream = 0;
    r.verify_err = 1;
    r.verify_err_idx = 0;
    pmp->pf_copyback_curr = 0;
    pmp->pf_copyback_cnt = 1;

    bt_pf_data_read_err_check(pmp);
    EXPECT_EQ(pmp->bt_page_load_state, (xt_u32)BT_PF_VERIFY_DATA_COPYBACK);
    for (xt_u32 k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        if (uncommitted[k]) {
            EXPECT_EQ(d.w1(k) & kGarbage, kGarbage) << "the chunk names no block";
            EXPECT_EQ(d.w1(k) & 0xFFFFFFFFFFull, 0xFFFFFFFFFFull);
        } else {
            EXPECT_EQ(d.w1(k), 500u + k) << "a committed chunk keeps its header";
        }
    }
}

// A saved unit of two pages whose uncommitted chunk lies in its second page:
// the data reads put each page's units back to back, so the walk finds that
// page where the card's page size puts it (8 units a page on type-5 cards,
// 16 on the others) and marks the chunk there; the first page's chunk, committed,
// keeps its header. Before, the walk took every page for 16 units: on a card
// of 8-unit pages it read another page's bytes, found no header, and the
// uncommitted chunk went home naming its LBA (read as EIO after the start).
TEST(PfCopybackGarbage, AnUncommittedChunkInTheSecondPageBecomesGarbageWhateverThePageSize)
{
    for (const xt_u32 units : {16u, 8u}) {
        SCOPED_TRACE("units a page " + std::to_string(units));
        CopybackDrive d;
        pf_protection_mgr *pmp = &d.pfp;
        d.ccp->cf.page_data_unit = units;
        ASSERT_EQ(d.bcp->geo.cf, &d.ccp->cf);
        const size_t page1 = (size_t)units * 8192;  // the second page's first unit in the read buffer
        memset(pmp->bpage, 0, page1 + 8192);
        memset(pmp->read_verify_ctx, 0, sizeof pmp->read_verify_ctx);
        memset(pmp->cmpl_ctx, 0, sizeof(rvn_cmpl_ctx) * 32);
        const xt_u64 w0 = kTag | ((xt_u64)kChunkBytes << 22);
        const xt_u64 lba0 = 700, lba1 = 701;
        memcpy(pmp->bpage, &w0, 8);
        memcpy(pmp->bpage + 8, &lba0, 8);
        memcpy(pmp->bpage + page1, &w0, 8);
        memcpy(pmp->bpage + page1 + 8, &lba1, 8);
        for (xt_u32 k = 0; k < 2; k++) {
            tpx_dir_io_ctx &v = pmp->read_verify_ctx[k];
            v.hw_pba = 0x12340;  // first unit of its page
            v.lba = k ? lba1 : lba0;
            v.share_pg = (xt_u8)k;
            v.err_flag = k == 1;
        }
        pf_rsvd_hd &r = pmp->pf_rsvd_data[0];
        memset(&r, 0, sizeof r);
        r.stream = 0;
        r.share_page = 1;
        r.verify_err = 1;
        r.verify_err_idx = 1;
        pmp->pf_copyback_curr = 0;
        pmp->pf_copyback_cnt = 1;

        bt_pf_data_read_err_check(pmp);
        EXPECT_EQ(pmp->bt_page_load_state, (xt_u32)BT_PF_VERIFY_DATA_COPYBACK);
        xt_u64 h0, h1;
        memcpy(&h0, pmp->bpage + 8, 8);
        memcpy(&h1, pmp->bpage + page1 + 8, 8);
        EXPECT_EQ(h0, lba0) << "the committed chunk of the first page keeps its header";
        EXPECT_EQ(h1 & kGarbage, kGarbage) << "the uncommitted chunk of the second page names no block";
        EXPECT_EQ(h1 & 0xFFFFFFFFFFull, 0xFFFFFFFFFFull);
    }
}

}  // namespace
