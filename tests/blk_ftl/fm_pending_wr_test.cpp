// The map layer's outstanding writes, counted per class: at most
// max_write_cmd_pending admitted at a time, a frozen drive admits none, the
// wear leveller's class is counted apart and can be cleared, and the waits
// return once the class has drained.
#include <thread>

#include "blk_ftl/blk_ftl_rig.h"
#include "flat_map.h"
#include "qlm_assert.h"

namespace {

class FmPendingWr : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        qlm_gmap *g = fm_get_gmap(d());
        __linux_spin_lock_init(&g->wl_wr_cmd_lock);
        g->max_write_cmd_pending = 2;
        g->total_wl_wr_cmd_pending = 0;
        qlm_atomic_set(&g->total_wr_cmd_pending, 0);
    }
    void TearDown() override { qlm_os_console_capture(false); }

    blk_ftl_rig r;
    qlm_mul_drv *d() { return &r.d; }
    qlm_gmap &g() { return *fm_get_gmap(d()); }
};

TEST_F(FmPendingWr, EachClassIsBoundedAndDrains)
{
    for (xt_u32 wl = 0; wl < 2; wl++) {
        EXPECT_EQ(fm_increment_pending_wr_cmd(d(), wl), NO_ERROR);
        EXPECT_EQ(fm_increment_pending_wr_cmd(d(), wl), NO_ERROR);
    }
    EXPECT_EQ(qlm_atomic_read(&g().total_wr_cmd_pending), 2);
    EXPECT_EQ(g().total_wl_wr_cmd_pending, 2u);
    EXPECT_EQ(fm_wait_for_wl_wr_done(d()), 1);
    // A third ordinary write waits for a slot: one completing lets it in.
    std::thread done([&] { fm_decrement_pending_wr_cmd(d(), 0); });
    EXPECT_EQ(fm_increment_pending_wr_cmd(d(), 0), NO_ERROR);
    done.join();
    EXPECT_EQ(qlm_atomic_read(&g().total_wr_cmd_pending), 2);
    // The ordinary class drains while a thread completes its writes.
    std::thread drain([&] {
        fm_decrement_pending_wr_cmd(d(), 0);
        fm_decrement_pending_wr_cmd(d(), 0);
    });
    EXPECT_EQ(fm_wait_for_wr_done(d(), 1), NO_ERROR);
    drain.join();
    EXPECT_EQ(qlm_atomic_read(&g().total_wr_cmd_pending), 0);
    // A completion more than admitted leaves the count at zero.
    fm_decrement_pending_wr_cmd(d(), 0);
    EXPECT_EQ(qlm_atomic_read(&g().total_wr_cmd_pending), 0);
    fm_force_clean_wl_pending_wr(d());
    EXPECT_EQ(fm_wait_for_wl_wr_done(d()), 0);
    EXPECT_EQ(fm_wait_for_wr_done(d(), 2), NO_ERROR);
}

TEST_F(FmPendingWr, AFrozenDriveAdmitsNoWriteBeyondTheBound)
{
    EXPECT_EQ(fm_increment_pending_wr_cmd(d(), 1), NO_ERROR);
    EXPECT_EQ(fm_increment_pending_wr_cmd(d(), 1), NO_ERROR);
    (void)QLM_BLK_ASSERT(d(), 3000);
    ASSERT_TRUE(qlm_drive_frozen(d()));
    EXPECT_EQ(fm_increment_pending_wr_cmd(d(), 1), ERROR_ASSERT);
    EXPECT_EQ(g().total_wl_wr_cmd_pending, 2u);
    // Waiting on a frozen drive does not hang.
    EXPECT_EQ(fm_wait_for_wr_done(d(), 2), NO_ERROR);
}

}  // namespace
