// Helpers of the start-up and recovery steps: the worker join, the walk over
// every map page in memory, and the diagnostic dump thread (off unless the
// driver starts it).
#include "recovery_util.h"

#include <atomic>
#include <string>
#include <vector>

#include "blk_ftl/l2p_fixture.h"
#include "qlm_assert.h"

namespace {

// Checks the start-up helpers on small rigs: waiting for and joining a worker, telling user
// streams apart, walking the map pages and running the dump thread. Some outcomes show only in the
// log, so the fixture captures the console and empties it before each test. A test that makes the
// walk assert has to clear the freeze and the device's assert itself before it goes on.
class RcvyUtil : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
    }
    void TearDown() override { qlm_os_console_capture(false); }
};

struct Worker {
    qlm_blk_ftl_thread t{};
    std::atomic<bool> go{false};
    // Runs until the test sets go or the thread is asked to stop, and ends through worker_stopped
    // on its own record, which the test later expects in the stopped state.
    static int body(void *arg)
    {
        auto *w = static_cast<Worker *>(arg);
        while (!w->go && !linux_kthread_should_stop()) qlm_msleep(1);
        return worker_stopped(&w->t);
    }
};

TEST_F(RcvyUtil, WaitThreadStopAnswersAtOnceOrAfterItsPolls)
{
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    EXPECT_EQ(wait_thread_stop(d, nullptr, 1), NO_ERROR);
    qlm_blk_ftl_thread never{};
    EXPECT_EQ(wait_thread_stop(d, &never, 1), NO_ERROR) << "a record never filled";
    EXPECT_NE(qlm_os_console_take().find("thread not init yet"), std::string::npos);

    Worker w;
    linux_init_waitqueue_head(&w.t.wait);
    ASSERT_EQ(start_worker(&w.t, Worker::body, &w, "rcvy_test_worker"), NO_ERROR);
    // go is still false, so the worker outlasts the 3 polls and is left running for the join
    // below.
    EXPECT_EQ(wait_thread_stop(d, &w.t, 3), ERROR_TIMEOUT);
    EXPECT_NE(qlm_os_console_take().find("wait thread exit timeout"), std::string::npos);
    w.go = true;
    EXPECT_EQ(join_worker(d, &w.t, 20000), NO_ERROR);
    EXPECT_EQ(w.t.thread, nullptr);
    EXPECT_EQ(qlm_atomic_read(&w.t.state), QLM_THRD_STOPPED);
    // A stopped record must be answered promptly, not after a wait, hence the bound on the clock.
    const xt_u64 t0 = qlm_gettimeus();
    EXPECT_EQ(wait_thread_stop(d, &w.t, 1), NO_ERROR) << "already stopped";
    EXPECT_LT(qlm_gettimeus() - t0, 1000u);
}

TEST_F(RcvyUtil, UserStreamsAreZeroToTwo)
{
    for (xt_u32 s = 0; s < 8; s++) EXPECT_EQ(is_user_stream(s), s <= 2) << s;
}

// Every primary page of a radix map, placed on media in system block 7 (one
// page without a media location).
struct WalkRig {
    l2p_rig r{3000};
    std::vector<qlm_mpage *> pages;
    WalkRig()
    {
        for (xt_u32 z = 0; z < r.map()->valid_zone_num; z++) {
            // A slot may hold a small number or all ones instead of a page; such values are
            // dropped before they are followed as pointers.
            qlm_mpage **leaf = _get_rtree_root(r.d, z);
            for (xt_u32 s = 0; s < SCAN_MP_PRIMARY_SLOTS; s++)
                if (reinterpret_cast<uintptr_t>(leaf[s]) >= 4096 && leaf[s] != reinterpret_cast<qlm_mpage *>(~0ull))
                    pages.push_back(leaf[s]);
        }
        for (size_t i = 0; i < pages.size(); i++) {
            pages[i]->header.sbid = i == 0 ? MPAGE_NO_MEDIA_SBID : 7;
            pages[i]->header.offset = (xt_u32)i;
        }
    }
    xt_32 moved(xt_u32 sb) { return qlm_atomic_read(&r.d->gpmem_id->param_nps[sb].sys_real_move_num); }
};

TEST_F(RcvyUtil, MapPageWalkCountsChecksAndAsserts)
{
    WalkRig w;
    // Page 0 has no media location, page 1 takes the wrong count and the block check, page 2 the
    // dirty flag.
    ASSERT_GE(w.pages.size(), 3u);
    qlm_mul_drv *d = w.r.d;
    // Count per system block: the page without a media location is left out.
    EXPECT_EQ(qlm_scan_mpages(d, SCAN_MP_COUNT, 0), NO_ERROR);
    EXPECT_EQ(w.moved(7), (xt_32)w.pages.size() - 1);
    // A wrong valid count is only logged.
    w.pages[1]->header.valid_mentry = 3;
    EXPECT_EQ(qlm_scan_mpages(d, SCAN_MP_VFY_VALID, 0), NO_ERROR);
    // The counted value comes first, then the header's: the walk finds 0 valid entries where the
    // header was set to 3.
    EXPECT_NE(qlm_os_console_take().find("valid_mentry mismatch: <0, 3>"), std::string::npos);
    EXPECT_FALSE(qlm_drive_frozen(d));
    // Not in block 8: nothing found; not in block 7: asserts.
    EXPECT_EQ(qlm_scan_mpages(d, SCAN_MP_NOT_IN_BLK, 8), NO_ERROR);
    EXPECT_FALSE(qlm_drive_frozen(d));
    EXPECT_EQ(qlm_scan_mpages_op(d, w.pages[1], SCAN_MP_NOT_IN_BLK, 7), ERROR_ASSERT);
    EXPECT_TRUE(qlm_drive_frozen(d));
    // The assert froze the drive and marked the device; both are undone so that the next check
    // starts from a running drive.
    d->flag_dev_freeze = 0;
    w.r.rig.dev.clear_assert();
    // A dirty page when none may be.
    w.pages[2]->header.is_dirty = 1;
    EXPECT_EQ(qlm_scan_mpages_op(d, w.pages[2], SCAN_MP_NOT_DIRTY, 0), ERROR_ASSERT);
    EXPECT_NE(qlm_os_console_take().find("mpage still dirty"), std::string::npos);
    w.pages[2]->header.is_dirty = 0;
    d->flag_dev_freeze = 0;
    w.r.rig.dev.clear_assert();
}

TEST_F(RcvyUtil, DumpThreadRunsOnlyWhenStartedAndStopsOnRequest)
{
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    qlm_blk_ftl_thread *t = &d->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_GSD_PF];
    EXPECT_EQ(t->thread, nullptr) << "off by default";
    // An exit with no thread started must leave the slot usable, since the start below has to
    // succeed.
    exit_dump_vrbl_thrd(d);
    ASSERT_EQ(create_dump_vrbl_thrd(d), NO_ERROR);
    EXPECT_EQ(qlm_sync_fetch(&d->dump_thrd_init_done), 1u);
    // The thread falls asleep in its own time, so this polls; the exit that follows then has to
    // end a sleeping thread.
    EXPECT_TRUE(eventually([&] { return qlm_sync_fetch(&d->dump_thrd_to_sleep) == 1; })) << "asleep on its queue";
    exit_dump_vrbl_thrd(d);
    EXPECT_EQ(t->thread, nullptr);
    EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_STOPPED);
    EXPECT_NE(qlm_os_console_take().find("Quit dump thread"), std::string::npos);
}

}  // namespace
