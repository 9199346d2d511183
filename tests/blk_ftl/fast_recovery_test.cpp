// Release of the driver's fast-recovery cache through its destructor table,
// on cache pages the test builds: what a page describes is freed once (the
// sanitizer's leak check and double-free check see the rest), never the page.
#include "fast_recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "mempool.h"
#include "open_blk_scan.h"
#include "os/os_control.h"

namespace {

struct CachePage {
    xt_u64 *w = static_cast<xt_u64 *>(qlm_alloc_pages(0, 0));
    ~CachePage() { qlm_free_pages(w, 0); }
    void set(xt_u32 k, const void *p) { w[k] = reinterpret_cast<uintptr_t>(p); }
};

xt_u64 *pages(unsigned order) { return static_cast<xt_u64 *>(qlm_alloc_pages(order, 0)); }

class FastRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
    }
    void TearDown() override { qlm_os_console_capture(false); }
};

TEST_F(FastRecovery, IndexBeyondTheTableAndNullPage)
{
    CachePage p;
    EXPECT_EQ(general_free(p.w, 8), 1u) << "the caller keeps the cache page";
    std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("general_free, free index out of boundary"), std::string::npos);
    EXPECT_NE(log.find("fast_recovery: general_free, ptr: "), std::string::npos);
    EXPECT_EQ(general_free(nullptr, 1), 0u);
    EXPECT_NE(qlm_os_console_take().find("general_free, pass in a NULL ptr"), std::string::npos);
    EXPECT_EQ(general_free(p.w, FR_FREE_WELL_FORMAT), 0u);
}

// Two root slots of two leaf tables each, three leaf tables in use: the
// first slot visits two, the second one; a routing-leaf slot that holds the
// second half of a map-page pair is skipped.
TEST_F(FastRecovery, MapTreeVisitsOnlyTheLeafTablesInUse)
{
    xt_u64 *root = pages(0), *lt0 = pages(0), *lt1 = pages(0);
    xt_u64 *rl[4], *mp[4];
    for (int i = 0; i < 4; i++) {
        rl[i] = pages(1);
        mp[i] = pages(0);
        rl[i][0] = reinterpret_cast<uintptr_t>(mp[i]);
        rl[i][1] = reinterpret_cast<uintptr_t>(mp[i]) + 2048;  // the pair's second half
        rl[i][2] = ~0ull;
    }
    root[0] = reinterpret_cast<uintptr_t>(lt0);
    root[1] = reinterpret_cast<uintptr_t>(lt1);
    lt0[0] = reinterpret_cast<uintptr_t>(rl[0]);
    lt0[1] = reinterpret_cast<uintptr_t>(rl[1]);
    lt1[0] = reinterpret_cast<uintptr_t>(rl[2]);
    lt1[1] = reinterpret_cast<uintptr_t>(rl[3]);  // beyond the count in use
    CachePage p;
    p.set(0, root);
    p.w[3] = 0;  // root table order
    p.w[4] = 3;  // leaf tables in use
    p.w[5] = 2;  // per root slot
    p.w[6] = 4;  // slots per routing leaf
    p.w[7] = 1;  // routing leaf order
    p.w[8] = 2;  // root slots in use
    EXPECT_EQ(general_free(p.w, FR_FREE_L2P_V1), 0u);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("force free function begin, l2p_ptr = "), std::string::npos);
    EXPECT_NE(log.find("force free function end, l2p_ptr = "), std::string::npos);
    // Not visited: the fourth routing leaf and its map page.
    qlm_free_pages(mp[3], 0);
    qlm_free_pages(rl[3], 1);
}

TEST_F(FastRecovery, MapLogsFlushListsBitmapAndDriverQueues)
{
    CachePage ml;
    xt_u64 *t0 = pages(0);
    for (int i = 0; i < 3; i++) t0[i] = reinterpret_cast<uintptr_t>(pages(1));
    ml.set(0, t0);
    ml.w[1] = 0;   // second table absent
    ml.w[16] = 0;  // table order
    ml.w[17] = 1;  // buffer order
    ml.w[18] = 3;
    EXPECT_EQ(general_free(ml.w, FR_FREE_MLOG_V1), 0u);
    EXPECT_NE(qlm_os_console_take().find("force free function end, mlog = ["), std::string::npos);

    CachePage ml2;
    xt_u64 *t1 = pages(0);
    t1[0] = reinterpret_cast<uintptr_t>(pages(0));
    ml2.set(1, t1);
    ml2.w[18] = 1;
    EXPECT_EQ(general_free(ml2.w, FR_FREE_MLOG_V2), 0u);
    EXPECT_NE(qlm_os_console_take().find("gen_mm = (nil), version = 2"), std::string::npos);

    CachePage fl;
    fl.set(0, qlm_malloc(100));
    EXPECT_EQ(general_free(fl.w, FR_FREE_MPAGE_FLS_LIST_V1), 0u);

    CachePage bm;
    auto **rows = static_cast<void **>(qlm_malloc(2 * sizeof(void *)));
    for (int r = 0; r < 2; r++) {
        auto **row = static_cast<void **>(qlm_malloc(3 * sizeof(void *)));
        for (int c = 0; c < 3; c++) row[c] = qlm_malloc(16);
        rows[r] = row;
    }
    bm.set(0, rows);
    bm.w[1] = 1;  // selector: counts in words 6 and 7
    bm.w[6] = 2;
    bm.w[7] = 3;
    EXPECT_EQ(general_free(bm.w, FR_FREE_BITMAP_V1), 0u);

    CachePage dq;
    dq.set(0, qlm_malloc(64));
    dq.set(509, qlm_malloc(64));
    EXPECT_EQ(general_free(dq.w, FR_FREE_DRVQ_V1), 0u);
}

// The page-order pool a reload kept: every block and record of every order.
TEST_F(FastRecovery, PageOrderPool)
{
    qlm_mp_mgr *mgr = qlm_mp_mgr_init(3, nullptr, "sn");
    ASSERT_NE(mgr, nullptr);
    void *a = qlm_mp_alloc_pages(mgr, 0), *b = qlm_mp_alloc_pages(mgr, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    qlm_mp_mem_put_order(mgr, b, 3);  // one used, one free block
    CachePage p;
    auto *fr = reinterpret_cast<qlm_mp_fr_page *>(p.w);
    fr->max_order = mgr->max_order;
    fr->pg_heads = mgr->pg_heads;
    qlm_mp_mgr_exit(mgr, 1);  // kept for the cache
    EXPECT_EQ(general_free(p.w, FR_FREE_MEMPOOL_V1), 0u);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("free_mempool_v1: free memory pool, <3, "), std::string::npos);
    EXPECT_NE(log.find("free_mempool_v1: free list order: 3"), std::string::npos);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up's use of the cache: the driver stand-in keeps none, so a start
// answers as a drive without one; a cache the test builds shows the rest.
// ---------------------------------------------------------------------------
namespace {

class FrCacheUse : public FastRecovery {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    qlvv_bd_data cache{};
    std::vector<xt_u64> snap[3];

    // A snapshot of open block `sbid` in entry `idx`.
    void snapshot(xt_u32 idx, xt_u32 sbid)
    {
        std::vector<xt_u64> &w = snap[idx - FR_OPEN_BLK_FIRST];
        w.assign(FR_W_WORDS, 0);
        w[FR_W_SBID] = sbid;
        w[FR_W_MLOG_SZ] = 16 * 40;
        w[FR_W_CLEN_SZ] = 300;
        w[FR_W_TOTAL_B2N] = 12;
        w[FR_W_PADDED] = 2;
        w[FR_W_EH_PADDED] = 1;
        cache.cache[idx].ptr = w.data();
    }
};

TEST_F(FrCacheUse, WithoutACacheEveryOpenBlockIsScanned)
{
    EXPECT_EQ(d->fr_cache, nullptr);
    EXPECT_EQ(search_fr_cache(d->fr_cache, 5), 0u);
    EXPECT_FALSE(fr_cache_has_map(d));
    EXPECT_EQ(drop_all_fr_cache(d), NO_ERROR);
    EXPECT_EQ(fr_cache_back_to_pf(d), NO_ERROR);
    EXPECT_EQ(recover_blk_meta_by_fr_cache(d, 5, 2), ERROR_ASSERT) << "nothing to restore from";
    d->flag_dev_freeze = 0;
    rig.dev.clear_assert();
}

TEST_F(FrCacheUse, SnapshotRestoresTheOpenBlockAndTheLowestEntryWins)
{
    snapshot(2, 7);
    snapshot(3, 7);
    snapshot(4, 9);
    d->fr_cache = &cache;
    EXPECT_EQ(search_fr_cache(&cache, 7), 2u);
    EXPECT_EQ(search_fr_cache(&cache, 9), 4u);
    EXPECT_EQ(search_fr_cache(&cache, 8), 0u);

    ASSERT_EQ(open_blk_scan_init(d), NO_ERROR);
    ASSERT_EQ(open_blk_scan_queue(d, 0, 7, 1), NO_ERROR);
    ASSERT_EQ(determine_open_blk(d), NO_ERROR);
    ASSERT_EQ(recover_blk_meta_by_fr_cache(d, 7, 2), NO_ERROR);
    const open_blk_scan_ctx *S = open_blk_scan_find(d, 7);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->footer.mlog_sz, 640u);
    EXPECT_EQ(S->footer.clen_sz, 300u);
    EXPECT_EQ(S->footer.total_b2n, 12u);
    EXPECT_EQ(S->footer.padded, 2u);
    EXPECT_EQ(S->footer.eh_padded, 1u);
    EXPECT_EQ(d->obscan->ml_updt[0].blk_id, 7u);
    EXPECT_EQ(d->obscan->ml_updt[0].maplog_len, 640u);
    EXPECT_EQ(d->obscan->ml_updt[0].cmpl_data_len, 300u);

    EXPECT_EQ(recover_blk_meta_by_fr_cache(d, 7, 5), ERROR_ASSERT);
    EXPECT_NE(qlm_os_console_take().find("fast_recovery, fr_idx = 5"), std::string::npos);
    d->flag_dev_freeze = 0;
    rig.dev.clear_assert();
    open_blk_scan_free(d);
    for (auto &e : cache.cache) e.ptr = nullptr;
}

TEST_F(FrCacheUse, DroppingTheCacheKeepsEntries7And8)
{
    for (xt_u32 i = 0; i < 11; i++) {
        cache.cache[i].ptr = qlm_alloc_pages(0, 0);
        cache.cache[i].free_func_index = FR_FREE_WELL_FORMAT;
    }
    d->fr_cache = &cache;
    EXPECT_EQ(fr_cache_back_to_pf(d), NO_ERROR);
    for (xt_u32 i = 0; i < 11; i++) EXPECT_EQ(cache.cache[i].ptr != nullptr, i == 7 || i == 8) << i;
    qlm_free_pages(cache.cache[7].ptr, 0);
    qlm_free_pages(cache.cache[8].ptr, 0);
}

}  // namespace
