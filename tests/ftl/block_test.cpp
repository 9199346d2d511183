// Block manager tables: allocation through the driver's pools, refusal of
// geometries the layout cannot serve, and nothing kept after a failure.
#include <gtest/gtest.h>

#include <set>

#include "layout_fixture.h"

using namespace layout_test;

namespace {

// Pool that fails its n-th request and tracks what is outstanding.
struct counting_pool {
    // -1 never equals a call number, since calls counts up from 0, so a default pool does not
    // inject a failure.
    int fail_at = -1;
    int calls = 0;
    std::set<void *> live;
    static void *alloc(void *ctx, size_t bytes)
    {
        auto *p = static_cast<counting_pool *>(ctx);
        // Only one request fails: with fail_at 2 the third call returns null and the fourth
        // succeeds again. The failed call is counted too.
        if (p->calls++ == p->fail_at)
            return nullptr;
        void *m = calloc(1, bytes);
        p->live.insert(m);
        return m;
    }
    static void release(void *ctx, void *m)
    {
        auto *p = static_cast<counting_pool *>(ctx);
        p->live.erase(m);
        free(m);
    }
};

} // namespace

// A first run without failures counts the requests; the loop then repeats the allocation once per
// request, failing a different one each time, so every partial state is released.
TEST(BlockTest, TablesAllocatedOrNothingKept)
{
    qlm_board_nand_type cf = type5();
    std::unique_ptr<block_ctrl> bcp(new block_ctrl());
    ASSERT_EQ(blk_geom_init(&bcp->geo, &cf), NO_ERROR);
    counting_pool all;
    ASSERT_EQ(blk_alloc_tables(bcp.get(), counting_pool::alloc, &all, false), 0);
    const int needed = all.calls;
    EXPECT_NE(bcp->page_property_B17, nullptr);        // page tables allocated
    EXPECT_EQ(bcp->pl_off_pba_map[1][0], 4u);          // plane maps built
    // The structure and the pool's memory both start zeroed, so 0xFFFF proves the table was
    // filled. The next check does the same for the last group of the last superblock, where a
    // short fill would show.
    EXPECT_EQ(bcp->hw2sw_blk_list[3], 0xFFFF);
    EXPECT_EQ(skip_rec(bcp->blk_off2pba_map, &bcp->geo, cf.num_blk - 1, bcp->geo.groups - 1)[0], 0xFFFF);
    blk_free_tables(bcp.get(), counting_pool::release, &all);
    EXPECT_TRUE(all.live.empty());
    EXPECT_EQ(bcp->block_manager.blockTable, nullptr);
    for (int k = 0; k < needed; k++) {
        counting_pool p;
        p.fail_at = k;
        // Clears pointers left by the previous round, which would otherwise look like live tables.
        // This wipes geo as well, hence the second blk_geom_init.
        std::memset(bcp.get(), 0, sizeof(block_ctrl));
        ASSERT_EQ(blk_geom_init(&bcp->geo, &cf), NO_ERROR);
        EXPECT_EQ(blk_alloc_tables(bcp.get(), counting_pool::alloc, &p, false), -12) << k;
        // Runs after a failed allocation, so it meets tables that were never obtained. The pool
        // must end up empty whichever of the two calls gives the memory back.
        blk_free_tables(bcp.get(), counting_pool::release, &p);
        EXPECT_TRUE(p.live.empty()) << k;
    }
}

TEST(BlockTest, ControllerBuildRefusesAnUnservableGeometry)
{
    qlm_board_nand_type cf = type0();
    cf.hw_off_pg = 10; // hardware page overlapping the channel bits
    rvn_controller ccp{};
    // Owns every block the build requests until the test ends, which is why the release callback
    // below can do nothing. The callbacks capture nothing and reach it through qlm_mdrv.
    std::vector<std::unique_ptr<char[]>> arena;
    ccp.cf = cf;
    ccp.rvn_devID = QLM_NO_DRIVE;
    ccp.qlm_mdrv = &arena;
    ccp.rvn_mp_alloc_mem = [](void *mdrv, xt_u64 bytes) -> void * {
        auto *a = static_cast<std::vector<std::unique_ptr<char[]>> *>(mdrv);
        a->emplace_back(new char[bytes]());
        return a->back().get();
    };
    ccp.rvn_mp_mem_put = [](void *, void *) {};
    EXPECT_EQ(rvn_block_manager_build(&ccp), (int)ERROR_INVALID_PARAM);
    EXPECT_EQ(ccp.blk_ctrl, nullptr);
    // The same controller is built again after the refusal, so anything the failed attempt left in
    // it would affect this build.
    ccp.cf = type0();
    ccp.param.pe_preload = 3000;
    ASSERT_EQ(rvn_block_manager_build(&ccp), 0);
    ASSERT_NE(ccp.blk_ctrl, nullptr);
    EXPECT_EQ(ccp.blk_ctrl->ccp, &ccp);
    // No start has run here: the build alone writes the preloaded erase count.
    EXPECT_EQ(ccp.blk_ctrl->block_manager.blockTable[7].hotCount, 3000);
    EXPECT_EQ(ccp.blk_ctrl->hw2sw_blk_list_len, 64u);
    rvn_block_manager_release(&ccp);
    EXPECT_EQ(ccp.blk_ctrl, nullptr);
}
