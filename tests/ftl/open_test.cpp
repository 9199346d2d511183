// Drive open and controller construction: the name rules, the bring-up and
// its failures, the configuration table and the board settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "fake_driver_services.h"
#include "ftl_assert.h"
#include "ftl_fixture.h"
#include "hw_settings.h"
#include "log.h"
#include "reset_init.h"
#include "scheduler.h"

#include <stdexcept>

namespace {

// The driver's registration callback; the tests use it to declare the drive
// ready, which the scheduler would do once its state machine is built.
void register_and_ready(xt_u8 *dev_id, qlm_blk_ftl_thread *thread, void *ccp)
{
    // The scheduler is dereferenced with no null check, so this callback suits only builds that
    // create one. The gold-image test passes a null callback instead, because its controller has
    // no scheduler.
    qlm_atomic_set(&static_cast<rvn_controller *>(ccp)->scheduler->device_ready, CSP_READY);
}

// The open's page pool is built, its last step before it polls for
// readiness (published by the opener's thread).
bool page_pool_built(xt_u8 idx)
{
    // The slot may still be empty while the opener's thread is working, so a null controller
    // counts as not built yet and the callers simply ask again.
    rvn_controller *c = rvn_get_ctrl(idx);
    // The acquire load makes what the opener wrote before publishing the pool pointer visible to
    // the test thread, which then goes on to use the controller.
    return c && __atomic_load_n(&c->kmem_page_mgr, __ATOMIC_ACQUIRE);
}

// Gives each test a reset fake card, a fresh parameter block and captured console output. ctx
// holds pointers to param and mq, so a test can still change param after SetUp and the next open
// sees the change.
class OpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_card_reset();
        // A negative count means that no allocation is made to fail. A test that injects failures
        // has to put -1 back itself before it does other work.
        pool_fail_after() = -1;
        param = test_param();
        ctx.ftl_mq_ctx = &mq;
        ctx.bd_param = &param;
        qlm_os_console_capture(true);
    }
    void TearDown() override
    {
        // The loop visits empty slots too, so a test need not track which drives it opened.
        // Closing comes before the capture ends and the real clock returns, so the drives shut
        // down in the same environment they ran in.
        for (xt_u8 i = 0; i < QLM_MAX_DRIVES; i++) release_drive(i);
        qlm_os_console_capture(false);
        qlm_os_clock_use_real();
    }
    // The default callback makes the drive ready during registration, so a full open returns
    // without a running scheduler. With a null callback a full build keeps polling until something
    // else changes device_ready.
    qlmError open(const char *name, xt_u8 *id, rvn_thread_register cb = register_and_ready)
    {
        return rvnv_open_rvn_dev(name, id, 0, &ctx, cb);
    }

    // Released after TearDown has closed every drive.
    HeldScheduler held;
    bd_param_t param{};
    qlm_ftl_mq_ctx mq{};
    ftl_global_ctx ctx{};
};

TEST_F(OpenTest, NameRules)
{
    // The rows depend on their order. The first one leaves drive 31 open, which the last two need:
    // the same name is then only looked up, while 0x1f, also 31 but spelled differently, is
    // refused because the slot is taken.
    struct {
        const char *name;
        qlmError result;
        xt_u8 id;  // handed back; 0xEE = not written
    } cases[] = {
        {"/dev/qlmv31", NO_ERROR, 31},
        {"/dev/qlmv32", ERROR_DRIVER_RESOURCE_NOT_AVAILABLE, 32},
        {"/dev/qlmv", ERROR_INVALID_PARAM, 0xEE},
        {"/dev/qlmv3x", ERROR_INVALID_PARAM, 0xEE},
        {"/dev/qlmv256", ERROR_INVALID_PARAM, 0xEE},
        {"/dev/qlmv31", NO_ERROR, 31},                               // held name: looked up only
        {"/dev/qlmv0x1f", ERROR_DRIVER_RESOURCE_NOT_AVAILABLE, 32},  // slot 31 held by another name
    };
    for (auto &c : cases) {
        // The marker is set again for each row, so an id left unwritten by a malformed name cannot
        // be confused with one from the row before. The two refusals for lack of a slot do write
        // an id, 32.
        xt_u8 id = 0xEE;
        EXPECT_EQ(open(c.name, &id), c.result) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    ASSERT_NE(g_rvn_ctrl[31], nullptr);
    EXPECT_STREQ(g_rvn_ctrl[31]->dev_name, "/dev/qlmv31");
    // The name is 10 + 300 = 310 characters long. It and the null name must both be rejected
    // without writing id, which the single check after the two calls covers.
    const std::string too_long = "/dev/qlmv1" + std::string(300, '/');
    xt_u8 id = 0xEE;
    EXPECT_EQ(open(too_long.c_str(), &id), ERROR_INVALID_PARAM);
    EXPECT_EQ(open(nullptr, &id), ERROR_INVALID_PARAM);
    EXPECT_EQ(id, 0xEE);
    EXPECT_EQ(the_fake_card().opens, 1);  // one bring-up for the two opens of /dev/qlmv31
    EXPECT_TRUE(contains(qlm_os_console_take(), "dev /dev/qlmv31 is already registered with rvn_devID 31"));
}

TEST_F(OpenTest, FullBuildLinksTheDriveAndStartsItsThreads)
{
    xt_u8 id = 0;
    ASSERT_EQ(open("/dev/qlmv4", &id), NO_ERROR);
    rvn_controller *ccp = g_rvn_ctrl[4];
    ASSERT_NE(ccp, nullptr);
    EXPECT_EQ(ccp->state, 1);
    EXPECT_EQ(mq.fm_ctx, ccp);
    EXPECT_EQ(ccp->ftl_mq_ctx, &mq);
    EXPECT_EQ(qlm_atomic_read(&mq.rvn_init_done), 1);
    // A full build counts two started threads here, while the compression-only build further down
    // leaves the same counter at 0.
    EXPECT_EQ(qlm_atomic_read(&ccp->thrd_init_cnt), 2);
    EXPECT_EQ(ccp->scheduler->dummy, RVN_SCHEDULER_CANARY);
    // The starting credit equals the cap: 0x100000 / 64 = 16384, for both pools.
    EXPECT_EQ(ccp->scheduler->max_credit[0], 16384u);
    EXPECT_EQ(ccp->scheduler->max_credit[1], 16384u);
    EXPECT_NE(ccp->scheduler->scheduler_thread.thread, nullptr);
    EXPECT_EQ(rvn_get_debug_level(4, RVN_INIT), PL_ACT);
    EXPECT_EQ(ccp->erase_group, 2u);  // 4 dies / 2
    EXPECT_EQ(ccp->card_form_factor, 1u);
    EXPECT_EQ(ccp->read_disturb_lower_bound, 2500000u);
    EXPECT_EQ(kmem_is_ready(4), 1u);
    ASSERT_NE(ccp->kmem_page_mgr, nullptr);
    EXPECT_EQ(rvn_identify_device(4), DEVICE_READY);
    std::string out = qlm_os_console_take();
    EXPECT_TRUE(contains(out, "Device ready."));

    // Quotas: capped at 0x100000, streams 1 and 2 share pool 1, others ignored.
    rvn_set_max_credit(4, 2, 0x8000);
    // One credit stands for 64 units of the quota: 0x8000 is 32768, and 32768 / 64 = 512. The
    // value lands in pool 1 although the call named stream 2.
    EXPECT_EQ(ccp->scheduler->max_credit[1], 512u);
    rvn_set_max_credit(4, 0, 0x200000);
    // 0x200000 is first cut to 0x100000, which again gives 16384 rather than 32768.
    EXPECT_EQ(ccp->scheduler->max_credit[0], 16384u);
    // Throws away the output of the two accepted calls, so that the search below sees only what
    // was printed from the ignored call onwards.
    qlm_os_console_take();
    rvn_set_max_credit(4, 3, 0x400);
    // The drive's threads may still print their start-up lines meanwhile.
    const std::string ignored = qlm_os_console_take();
    EXPECT_FALSE(contains(ignored, "rvn_set_max_credit")) << ignored;
    EXPECT_EQ(ccp->scheduler->max_credit[0], 16384u);
    EXPECT_EQ(ccp->scheduler->max_credit[1], 512u);
}

TEST_F(OpenTest, GoldImageOpenReturnsOnceTheControllerIsBuilt)
{
    param.goldimg = 1;
    xt_u8 id = 0;
    // No callback declares this drive ready and the open still succeeds, which shows that a
    // gold-image open does not wait for the scheduler.
    ASSERT_EQ(open("/dev/qlmv2", &id, nullptr), NO_ERROR);
    rvn_controller *ccp = g_rvn_ctrl[2];
    ASSERT_NE(ccp, nullptr);
    EXPECT_EQ(ccp->scheduler, nullptr);  // identification only
    EXPECT_EQ(ccp->cf.num_lun, 2);
    EXPECT_TRUE(contains(qlm_os_console_take(), "goldimg || comp_only, DEVICE_READY"));
}

TEST_F(OpenTest, FrozenBringUpFailsWithinOnePoll)
{
    // Under the virtual clock the opener's polling moves on only when the test advances the time,
    // so the number of polls before and after the stop is under control and no real waiting is
    // needed.
    qlm_os_clock_use_virtual(1000000);
    struct {
        const char *what;
        void (*stop)(xt_u8);
        bool error_printed;  // errors are not printed during a removal in probe
        // What rvn_identify_device answers after the failed open. A removal during probe still
        // reads as merely not ready, while a freeze or a failure reads as an error, although the
        // open itself returns the same error for all three.
        qlmError readiness;
    } cases[] = {
        {"freeze", [](xt_u8 d) { freeze_rvn(d); }, true, ERROR_DEVICE_NOT_READY},
        {"removal during probe", [](xt_u8 d) { rvn_set_probe_sr(d); }, false, DEVICE_NOT_READY},
        {"failure", [](xt_u8 d) { qlm_atomic_set(&g_rvn_ctrl[d]->scheduler->device_ready, CSP_FAILURE); }, true,
         ERROR_DEVICE_NOT_READY},
    };
    for (auto &c : cases) {
        int r = 0;
        xt_u8 id = 0;
        // init_rvn_dev is called directly to see its own error code, which the entry point would
        // turn into a resource error. The callback is null, so nothing makes the drive ready, and
        // the call needs its own thread because it blocks.
        std::thread opener([&] { r = init_rvn_dev("/dev/qlmv6", 6, 0, &param, nullptr, &mq, &id); });
        // The page pool is the open's last step before it polls for readiness.
        while (!page_pool_built(6)) std::this_thread::yield();
        qlm_os_clock_advance_us(300000);  // the drive is not ready: the open keeps polling
        EXPECT_EQ(rvn_identify_device(6), DEVICE_NOT_READY);
        c.stop(6);
        // One further step of 100 ms has to be enough for the opener to notice the stop. If it
        // were not, the join below would never return, since nobody else advances the clock.
        qlm_os_clock_advance_us(100000);
        // The join also orders the accesses to r, which the opener's thread writes and this thread
        // reads next.
        opener.join();
        EXPECT_EQ(r, ERROR_DEVICE_NOT_READY) << c.what;
        EXPECT_EQ(contains(qlm_os_console_take(), "rvn_identify_device eor and distory table..."), c.error_printed)
            << c.what;
        // The drive keeps its slot until it is closed.
        EXPECT_NE(g_rvn_ctrl[6], nullptr) << c.what;
        EXPECT_EQ(rvn_identify_device(6), c.readiness) << c.what;
        // The failed drive still occupies slot 6, and an open of a held name is only looked up, so
        // the next row needs it released to get a new bring-up.
        release_drive(6);
    }

    // Through the driver's entry point the failed bring-up is a resource error.
    qlmError r = NO_ERROR;
    xt_u8 id = 0;
    std::thread opener([&] { r = open("/dev/qlmv6", &id, nullptr); });
    while (!page_pool_built(6)) std::this_thread::yield();
    freeze_rvn(6);
    // The clock is still virtual, so this step is what lets the opener's poll see the freeze and
    // return.
    qlm_os_clock_advance_us(100000);
    opener.join();
    EXPECT_EQ(r, ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
}

TEST_F(OpenTest, BoardTypeRegisterPicksTheImageStart)
{
    // The rows sit on both edges of the range: 32 and 47 are its first and last board types and
    // give 0x1000000, while the neighbours 31 and 48 give 0x800000.
    struct {
        xt_u32 board;
        xt_u32 saddr;
    } cases[] = {{47, 0x1000000}, {32, 0x1000000}, {48, 0x800000}, {31, 0x800000}};
    for (auto &c : cases) {
        the_fake_card().regs[REG_BOARD_TYPE] = c.board;
        xt_u8 id = 0;
        ASSERT_EQ(open("/dev/qlmv9", &id), NO_ERROR);
        EXPECT_EQ(g_rvn_ctrl[9]->image_saddr, c.saddr) << c.board;
        // The register is read for a new build, so the drive must go before the next row.
        // Otherwise the open would find the held name and image_saddr would keep the old value.
        release_drive(9);
    }
}

// Every allocation of the build may fail: the open then fails, the slot is
// empty, the device is closed and nothing the build started keeps running
// (the leak checker of the sanitizer build sees anything left behind).
TEST_F(OpenTest, FailedAllocationAtAnyStepFailsTheOpenCleanly)
{
    bool saw_manager_failure = false;
    // Each pass lets one more allocation succeed before the failure, so the failing point walks
    // through the whole build. The loop has no upper bound and ends with the first open that
    // succeeds.
    for (int ok_allocs = 0;; ok_allocs++) {
        pool_fail_after() = ok_allocs;
        xt_u8 id = 0;
        qlmError r = open("/dev/qlmv3", &id);
        // Failures are switched off straight after the open, so that the checks, the release and
        // the next pass do not run into them.
        pool_fail_after() = -1;
        std::string out = qlm_os_console_take();
        if (r == NO_ERROR) {
            // Guards the test itself: if the failure hook had no effect, the first pass would
            // succeed with ok_allocs at 0 and nothing would have been tested.
            EXPECT_GT(ok_allocs, 10);
            release_drive(3);
            break;
        }
        EXPECT_EQ(r, ERROR_DRIVER_RESOURCE_NOT_AVAILABLE) << ok_allocs;
        EXPECT_EQ(g_rvn_ctrl[3], nullptr) << ok_allocs;
        EXPECT_EQ(the_fake_card().open_count, 0) << ok_allocs;
        // The queue context outlives the failed controller, so its back pointer must be null again
        // and its init flag 0, or a later user would follow a pointer to freed memory.
        EXPECT_EQ(mq.fm_ctx, nullptr);
        EXPECT_EQ(qlm_atomic_read(&mq.rvn_init_done), 0);
        // The flag collects over the passes because only some failing points lie inside the write
        // manager. The -12 is the Linux value of -ENOMEM passed up from there.
        saw_manager_failure |= contains(out, "rvn_controller_init_write_manager flled with chk:-12");
    }
    EXPECT_TRUE(saw_manager_failure);
}

// A build that fails right after starting the scheduler signals it to stop
// before its body may have reached its loop; the body's start then marks it
// running again, and only the stop request that follows can still end it.
TEST_F(OpenTest, StopBeforeTheSchedulerLoopStillEndsIt)
{
    param.comp_only = 1;  // the reduced machine: no boot load on the test card
    xt_u8 id = 0;
    ASSERT_EQ(open("/dev/qlmv7", &id, nullptr), NO_ERROR);
    rvn_scheduler *s = g_rvn_ctrl[7]->scheduler;
    qlm_blk_ftl_thread *t = &s->scheduler_thread;
    // Linux returns -EINTR when a thread is stopped before its function was entered. The held
    // thread is thereby gone, and its place in scheduler_thread is free for the one created below.
    EXPECT_EQ(linux_kthread_stop(t->thread), -EINTR);  // held: its body never ran
    // The stop signal is given while no scheduler thread exists, so the new body is certain to
    // start after it and to overwrite it with THREAD_RUN. The wait below lasts until that has
    // happened.
    signal_scheduler_thread(s, THREAD_STOP);
    ASSERT_NE(qlm_thread_create(&t->thread, thread_cmd_scheduler, g_rvn_ctrl[7], "sched_late_stop"), nullptr);
    while (qlm_atomic_read(&s->run_scheduler) != THREAD_RUN) std::this_thread::yield();
    EXPECT_EQ(linux_kthread_stop(t->thread), 0);  // hangs while the loop ignores it
    // The thread has ended, so the pointer is cleared to keep the later release of the drive from
    // stopping it a second time.
    t->thread = nullptr;
    EXPECT_EQ(qlm_atomic_read(&t->state), QLM_THRD_STOPPED);
}

TEST_F(OpenTest, BadPartNumberOrBoardTypeFailsTheOpenCleanly)
{
    // The first two part numbers have a non-digit among the three characters from position 7, once
    // at the start and once after a leading zero. The third number is valid, so only its board
    // type 9 can fail the open.
    struct {
        const char *opn;
        xt_u8 board;
        const char *msg;
    } cases[] = {
        {"QLM1600xyzXYZ", 0, "Fail to convert OPN number!"},
        {"QLM16000x1XYZ", 0, "Fail to convert OPN number!"},
        {"QLM1600016XYZ", 9, "board type 9 eor ret."},
    };
    for (auto &c : cases) {
        // strlen leaves out the terminator, so the copy below writes only the characters. Clearing
        // the array first supplies the ending zero and removes the rest of the previous number.
        memset(param.opn, 0, sizeof(param.opn));
        memcpy(param.opn, c.opn, strlen(c.opn));
        the_fake_card().cf.board_type = c.board;
        xt_u8 id = 0;
        EXPECT_EQ(open("/dev/qlmv8", &id), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE) << c.opn;
        EXPECT_EQ(g_rvn_ctrl[8], nullptr);
        EXPECT_TRUE(contains(qlm_os_console_take(), c.msg)) << c.opn;
    }
}

// A card whose NAND type and capacity give no checkpoint image is refused
// with the reason, before anything is built.
TEST_F(OpenTest, CardWithoutACheckpointLayoutFailsTheOpenCleanly)
{
    // Neither capacity has a boot page class for NAND type 0. The configuration test below shows
    // the same for 12800, where page size and page count stay 0.
    for (xt_u32 gb : {0u, 12800u}) {
        the_fake_card().cf.card_capacity = gb;
        xt_u8 id = 0;
        EXPECT_NE(open("/dev/qlmv8", &id), NO_ERROR) << gb;
        EXPECT_EQ(g_rvn_ctrl[8], nullptr);
        EXPECT_TRUE(contains(qlm_os_console_take(), "no checkpoint image for NAND type 0 of")) << gb;
    }
}

TEST_F(OpenTest, BoardSettings)
{
    // The digits 016 and 032 select form factor 1, and 020 and 021 select 2, the latter with board
    // 1 as well as board 5. The erase group is 2 in each row, though not by the same division.
    struct {
        const char *opn;
        xt_u8 board;
        xt_u32 form_factor, erase_group;
    } cases[] = {
        {"QLM16000161", 0, 1, 2},
        {"QLM16000321", 2, 1, 2},
        {"QLM1600020Z", 3, 2, 2},  // 32 / (2 groups x 8 channels)
        {"QLM1600021Z", 1, 2, 2},
        {"QLM1600021Z", 5, 2, 2},
    };
    for (auto &c : cases) {
        memset(param.opn, 0, sizeof(param.opn));
        memcpy(param.opn, c.opn, strlen(c.opn));
        the_fake_card().cf.board_type = c.board;
        // 16 channels as two groups: the layout needs a whole channel field.
        the_fake_card().cf.num_sw_gr = 2;
        the_fake_card().cf.num_sw_ch = 8;
        // The upper half is filled so the check below can tell an update from an overwrite: on
        // boards 1 and 3 the result must be 0xABCD0004, with 0xABCD kept and only the low part
        // changed.
        the_fake_card().regs[REG_PROG_JOBS] = 0xABCD0000;
        xt_u8 id = 0;
        ASSERT_EQ(open("/dev/qlmv1", &id), NO_ERROR) << c.opn;
        EXPECT_EQ(g_rvn_ctrl[1]->card_form_factor, c.form_factor) << c.opn;
        EXPECT_EQ(g_rvn_ctrl[1]->erase_group, c.erase_group) << c.opn;
        if (c.board == 1 || c.board == 3) {
            EXPECT_EQ(the_fake_card().regs[REG_PROG_JOBS], 0xABCD0004u);
        }
        // A drive left open would be looked up by name on the next pass, and the new part number
        // and board type would never be applied.
        release_drive(1);
    }
}

TEST_F(OpenTest, CompressionOnlyBuildIsReduced)
{
    param.comp_only = 1;
    xt_u8 id = 0;
    // As with a gold image, the open returns without a ready callback. Unlike a gold image, this
    // build does have a scheduler.
    ASSERT_EQ(open("/dev/qlmv7", &id, nullptr), NO_ERROR);
    rvn_controller *ccp = g_rvn_ctrl[7];
    ASSERT_NE(ccp, nullptr);
    EXPECT_NE(ccp->scheduler, nullptr);
    EXPECT_NE(ccp->comp_mgr, nullptr);
    EXPECT_EQ(ccp->b2n_mgr, nullptr);
    EXPECT_EQ(ccp->write_mgr, nullptr);
    EXPECT_EQ(ccp->sw_cfg.number_of_die, 0u);
    EXPECT_EQ(qlm_atomic_read(&ccp->thrd_init_cnt), 0);
}

TEST_F(OpenTest, ReadinessAsTheDriverSeesIt)
{
    xt_u8 id = 0;
    ASSERT_EQ(open("/dev/qlmv0", &id), NO_ERROR);
    // Only the frozen and failed states are reported as errors; the other two waiting states mean
    // that the caller may ask again. A value without a meaning of its own, 7 here, counts as
    // ready.
    struct {
        xt_32 ready;
        qlmError answer;
    } cases[] = {{CSP_READY, DEVICE_READY},
                 {CSP_NOT_READY, DEVICE_NOT_READY},
                 {CSP_READY_BEFORE_B2N_INIT, DEVICE_NOT_READY},
                 {CSP_FREEZE, ERROR_DEVICE_NOT_READY},
                 {CSP_FAILURE, ERROR_DEVICE_NOT_READY},
                 {7, DEVICE_READY}};
    for (auto &c : cases) {
        qlm_atomic_set(&g_rvn_ctrl[0]->scheduler->device_ready, c.ready);
        EXPECT_EQ(rvn_identify_device(0), c.answer) << c.ready;
        // The variant without an index has to agree with drive 0, the only drive open in this
        // test.
        EXPECT_EQ(identify_device(), c.answer) << c.ready;
    }
}

TEST_F(OpenTest, TableTriesEveryNodeInOrder)
{
    initialize_table();  // no parameter block: no drive can be built
    std::string out = qlm_os_console_take();
    size_t pos = 0;
    for (int i = 0; i < QLM_MAX_DRIVES; i++) {
        // The line feed belongs to the search text: without it, the line for drive 1 would also
        // match the one for drive 10.
        std::string line = "init_table_base: initialize dev /dev/qlmv" + std::to_string(i) + "\n";
        size_t at = out.find(line, pos);
        ASSERT_NE(at, std::string::npos) << i;
        // The next search starts at this match, so a line printed out of order is not found and
        // the test fails.
        pos = at;
        EXPECT_EQ(g_rvn_ctrl[i], nullptr);
    }
    // Each node was really opened before its build failed for lack of parameters, and the open
    // count of 0 shows that each was closed again.
    EXPECT_EQ(the_fake_card().opens, QLM_MAX_DRIVES);
    EXPECT_EQ(the_fake_card().open_count, 0);
    EXPECT_TRUE(contains(out, "rvn_mp_alloc_mem not initialized"));
}

TEST_F(OpenTest, UnopenableDeviceFailsTheOpen)
{
    the_fake_card().missing.insert("/dev/qlmv5");
    xt_u8 id = 0;
    EXPECT_EQ(open("/dev/qlmv5", &id), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_EQ(g_rvn_ctrl[5], nullptr);
    EXPECT_TRUE(contains(qlm_os_console_take(), "Could not open dev /dev/qlmv5, or it's not available"));
}

TEST(PowerMode, FromThePartNumber)
{
    qlm_os_console_capture(true);
    rvn_controller *ccp = bare_controller(11);
    struct {
        // The number is read from the three characters at position 7: 016 gives 16 and 120 gives
        // 120. Of the values tried, 16 and 20 select mode 2 and 21, 32 and 120 select mode 1. A
        // number that ends before position 7 fails like one with a letter in it.
        const char *opn;
        int result;
        xt_u8 mode;
        const char *msg;
    } cases[] = {
        {"QLM1600016", 0, 2, "Set power mode to be 2 1.6T mode"},  // '0' at 7: digits 8-9
        {"QLM1600032", 0, 1, "Set power mode to be 1 power mode"},
        {"QLM1600120", 0, 1, "opn 120, val = 120"},
        {"QLM1600020", 0, 2, "opn 20, val = 20"},
        {"QLM1600021", 0, 1, "opn 21, val = 21"},
        {"QLM16000x1", 1, 1, "Fail to convert OPN number!"},
        {"QLM1600", 1, 1, "Fail to convert OPN number!"},
    };
    for (auto &c : cases) {
        bd_param_t p{};
        memcpy(p.opn, c.opn, strlen(c.opn));
        // Starts at 0, a mode no row expects, so the failing rows prove that mode 1 is written
        // even when the call returns 1.
        xt_u8 mode = 0;
        EXPECT_EQ(rvn_get_power_mode(ccp, &p, &mode), c.result) << c.opn;
        EXPECT_EQ(mode, c.mode) << c.opn;
        EXPECT_TRUE(contains(qlm_os_console_take(), c.msg)) << c.opn;
    }
    xt_u8 mode = 0;
    // A missing parameter block is not an error here: the call succeeds and falls back to mode 1.
    EXPECT_EQ(rvn_get_power_mode(ccp, nullptr, &mode), 0);
    EXPECT_EQ(mode, 1);
    free_bare_controller(11);
    qlm_os_console_capture(false);
}

TEST_F(OpenTest, BootStepReadsTheBoardVersion)
{
    xt_u8 id = 0;
    ASSERT_EQ(open("/dev/qlmv10", &id), NO_ERROR);
    rvn_scheduler *s = g_rvn_ctrl[10]->scheduler;
    struct {
        // The versions do not follow a single threshold: 7 turns detection on, 11 leaves it off
        // and 12 turns it on again.
        xt_u32 version, hw_detect;
    } cases[] = {{6, 0}, {11, 0}, {7, 1}, {12, 1}};
    for (auto &c : cases) {
        the_fake_card().regs[REG_BOARD_VERSION] = c.version;
        the_fake_card().regs[REG_BOARD_TYPE] = 40;
        // Both registers start with their low 16 bits set, so that the bits the boot step clears
        // become visible afterwards.
        the_fake_card().regs[REG_FPGA_OVERHEAT_CTRL] = 0xFFFF;
        the_fake_card().regs[REG_FPGA_OVERHEAT_EN] = 0xFFFF;
        EXPECT_EQ(init_all(s), NO_ERROR);
        EXPECT_EQ(s->hw_cap_detect_enable, c.hw_detect) << c.version;
        EXPECT_EQ(g_rvn_ctrl[10]->board_type, 40u);
        EXPECT_TRUE(contains(qlm_os_console_take(), "init_all: board_version " + std::to_string(c.version)));
    }
    // The step clears bits 2 and 3 here, 0xFFFF becoming 0xFFF3, and bit 0 in the enable register.
    // The other bits must survive.
    EXPECT_EQ(the_fake_card().regs[REG_FPGA_OVERHEAT_CTRL], 0xFFF3u);
    EXPECT_EQ(the_fake_card().regs[REG_FPGA_OVERHEAT_EN], 0xFFFEu);
}

TEST_F(OpenTest, ResetReachesEveryDieAndChannel)
{
    xt_u8 id = 0;
    ASSERT_EQ(open("/dev/qlmv10", &id), NO_ERROR);
    sub_reset(&g_rvn_ctrl[10]);
    auto &resets = the_fake_card().nand_resets;
    ASSERT_EQ(resets.size(), 4u * 16u);  // 4 dies x 16 channels
    // Each record ends with the channel and then the die, and the channel runs fastest: entry 17
    // is 1 x 16 + 1, so die 1, channel 1, and the last entry is channel 15 of die 3.
    EXPECT_EQ(resets[0], (std::array<xt_u16, 3>{0x1FFF, 0, 0}));
    EXPECT_EQ(resets[17], (std::array<xt_u16, 3>{0x1FFF, 1, 1}));
    EXPECT_EQ(resets.back(), (std::array<xt_u16, 3>{0x1FFF, 15, 3}));
    sub_reset(&g_rvn_ctrl[30]);  // no drive: nothing
    EXPECT_EQ(resets.size(), 64u);
}

// Throwing satisfies the rule that a fatal handler does not return and still hands control back to
// the test, which can then check that the stop took place.
[[noreturn]] void throwing_fatal(qlm_os_fatal_kind, xt_u32, const char *msg) { throw std::runtime_error(msg); }

TEST_F(OpenTest, ResetInitStep)
{
    qlm_os_clock_use_virtual(5000000);
    xt_u8 id = 0;
    ASSERT_EQ(open("/dev/qlmv10", &id), NO_ERROR);
    flash_mgr_t *fmp = g_rvn_ctrl[10]->flash_mgr;
    ASSERT_NE(fmp, nullptr);

    // A request completes at once.
    set_reset_init_state(fmp, RESET_INIT_REQUESTED);
    reset_init_task(fmp);
    EXPECT_EQ(get_reset_init_state(fmp), RESET_INIT_DONE);
    // The request stamps its start with the virtual clock, which has not moved since it was set to
    // 5000000.
    EXPECT_EQ(fmp->rst_start_time, 5000000u);
    // Idle and done do nothing.
    for (xt_u8 st : {RESET_INIT_IDLE, RESET_INIT_DONE}) {
        set_reset_init_state(fmp, st);
        reset_init_task(fmp);
        EXPECT_EQ(get_reset_init_state(fmp), st);
    }
    // Waiting for the dies: done once every channel has answered.
    set_reset_init_state(fmp, RESET_INIT_WAIT_DIES);
    // Five answers are short of the 16 channels, so the step has to stay in the waiting state and
    // can simply be called again.
    the_fake_card().check_nvme_cq_len = 5;
    reset_init_task(fmp);
    EXPECT_EQ(get_reset_init_state(fmp), RESET_INIT_WAIT_DIES);
    the_fake_card().check_nvme_cq_len = 16;
    reset_init_task(fmp);
    EXPECT_EQ(get_reset_init_state(fmp), RESET_INIT_DONE);

    // A wait past ten seconds, and a failed collection, stop the system.
    auto previous = qlm_os_set_fatal_handler(throwing_fatal);
    set_reset_init_state(fmp, RESET_INIT_WAIT_DIES);
    // The clock has stood still since the request was stamped, so this single jump puts the wait
    // one microsecond past its limit.
    qlm_os_clock_advance_us(RESET_INIT_TIMEOUT_US + 1);
    EXPECT_THROW(reset_init_task(fmp), std::runtime_error);
    EXPECT_TRUE(contains(qlm_os_console_take(), "TODO: handle NAND flash reset and change mode time out!!!"));
    the_fake_card().check_nvme_rc = -5;
    // Called directly rather than through the task, because the clock is already past the limit
    // and the timeout could stop the task first.
    EXPECT_THROW(rev_reset(fmp), std::runtime_error);
    EXPECT_TRUE(contains(qlm_os_console_take(), "TODO: handle NVMe command eor"));
    // The handler is global to the process, so leaving the throwing one in place would change how
    // later tests fail.
    qlm_os_set_fatal_handler(previous);
}

// ---------------------------------------------------------------------------
// Configuration table
// ---------------------------------------------------------------------------
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed memory stands in for an opened drive, so these tests can set the cf fields freely
        // and see which table fields the call fills in.
        ccp = static_cast<rvn_controller *>(calloc(1, sizeof(rvn_controller)));
        ccp->rvn_devID = 20;
        g_rvn_ctrl[20] = ccp;
    }
    void TearDown() override
    {
        // The slot is emptied before the memory is freed, so the drive table never holds a
        // dangling pointer.
        g_rvn_ctrl[20] = nullptr;
        free(ccp);
    }
    rvn_controller *ccp = nullptr;
};

TEST_F(ConfigTest, BootPageClassByTypeAndCapacity)
{
    struct {
        xt_u8 type;
        xt_u32 gb;
        xt_u32 page_size, page_num;
        xt_u8 die_num, bbd;
        // Where log dies exist, the slow ones are three times the fast ones: 21 and 7 make 28, 48
        // and 16 make 64, 96 and 32 make 128.
        xt_u16 slow, fast;
        xt_u32 each_buf;
    } cases[] = {
        {0, 1600, 1u << 20, 2, 2, 1, 21, 7, 65536},
        {0, 3840, 1u << 20, 2, 2, 1, 48, 16, 65536},
        {0, 8000, 2u << 20, 4, 4, 2, 96, 32, 65536},
        {0, 12800, 0, 0, 0, 0, 0, 0, 65536},
        {1, 1600, 0, 0, 0, 0, 0, 0, 98304},
        {1, 4000, 0x180000, 2, 2, 1, 0, 0, 98304},
        {1, 6400, 0x300000, 4, 4, 2, 0, 0, 98304},
        {2, 2000, 1u << 20, 4, 2, 1, 21, 7, 0},
        {2, 8000, 2u << 20, 4, 4, 2, 96, 32, 0},
        {3, 8000, 1u << 20, 2, 2, 1, 48, 16, 0},
        {3, 15400, 2u << 20, 4, 4, 2, 96, 32, 0},
        {5, 12800, 2u << 20, 8, 4, 2, 96, 32, 0},
        {5, 1234, 0, 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        // Rows without a boot page class expect zeros, which would otherwise be left over from the
        // row before. The log buffer size depends on the type alone, so it is set even in those
        // rows.
        memset(&ccp->sw_cfg, 0, sizeof(ccp->sw_cfg));
        ccp->cf.nand_type = c.type;
        ccp->cf.card_capacity = c.gb;
        rvn_init_configuration_table(ccp);
        const CONFIG_TABLE &t = ccp->sw_cfg;
        SCOPED_TRACE(testing::Message() << "type " << (int)c.type << " " << c.gb << " GB");
        EXPECT_EQ(t.boot_page_size, c.page_size);
        EXPECT_EQ(t.boot_page_num, c.page_num);
        EXPECT_EQ(t.boot_page_die_num, c.die_num);
        EXPECT_EQ(t.bbd_group, c.bbd);
        EXPECT_EQ(t.log_slow_die_num, c.slow);
        EXPECT_EQ(t.log_fast_die_num, c.fast);
        EXPECT_EQ(t.nand_log_each_buf_size, c.each_buf);
        EXPECT_EQ(t.pf_data_pba_num, 62u);
        EXPECT_EQ(t.parity_map_group_bits, c.type == 1 ? 4u : 2u);
        EXPECT_EQ(t.number_of_4k_per_plane, c.type == 1 ? 12u : 4u);
        EXPECT_EQ(t.blk_all_bad_flags, (c.type == 1 || c.type == 5) ? 3u : 15u);
    }
}

TEST_F(ConfigTest, NandLogDieTables)
{
    ccp->cf.nand_type = 0;
    ccp->cf.card_capacity = 1600;
    rvn_init_configuration_table(ccp);
    const CONFIG_TABLE &t = ccp->sw_cfg;
    // The entries rise by 16: 656 + 6 x 16 = 752. After the gap the step continues from entry 7,
    // so entry 20 is 800 + 13 x 16 = 1008.
    EXPECT_EQ(t.log_slow_table[0], 656u);
    EXPECT_EQ(t.log_slow_table[6], 752u);
    EXPECT_EQ(t.log_slow_table[7], 800u);  // 768 and 784 are not log blocks
    EXPECT_EQ(t.log_slow_table[20], 1008u);
    // The seven fast entries use the same step, 544 + 6 x 16 = 640, and so end just before the
    // slow ones begin at 656.
    EXPECT_EQ(t.log_fast_table[0], 544u);
    EXPECT_EQ(t.log_fast_table[6], 640u);
}

TEST_F(ConfigTest, DerivedCountsAndMasks)
{
    // The die mask is the die count rounded up to a power of two, less one: 1 x 3 dies round up to
    // 4 and give 3, 5 dies round up to 8 and give 7, and a single die gives 0.
    struct {
        xt_u8 lun, ce;
        xt_u64 die_mask;
    } cases[] = {{1, 3, 3}, {2, 2, 3}, {1, 5, 7}, {1, 1, 0}, {2, 4, 7}};
    for (auto &c : cases) {
        ccp->cf.nand_type = 0;
        ccp->cf.num_lun = c.lun;
        ccp->cf.num_ce = c.ce;
        ccp->cf.num_sw_gr = 1;
        ccp->cf.num_sw_ch = 16;
        ccp->cf.num_2pl_die = 2;
        ccp->cf.sw_off_ce = 8;
        ccp->cf.sw_off_pg = 11;
        rvn_init_configuration_table(ccp);
        const CONFIG_TABLE &t = ccp->sw_cfg;
        const xt_u32 dies = c.lun * c.ce;
        EXPECT_EQ(t.number_of_die, dies);
        EXPECT_EQ(t.die_mask, c.die_mask) << dies;
        // Comes from the address layout and not from the die count: the page field starts at bit
        // 11 and the die field at bit 8, which leaves 3 bits.
        EXPECT_EQ(t.number_of_die_bits, 3u);
        EXPECT_EQ(t.num_blk_phy_entrity, 16 * dies);
        EXPECT_EQ(t.num_blk_entrity, 32 * dies);
        EXPECT_EQ(t.pf_data_scan_num, 16 * dies);
        // Rounds up 16 entries per die in the same way: 3 dies make 48 and give 63, 5 dies make 80
        // and give 127, 1 die gives 15.
        EXPECT_EQ(t.blk_phy_entrity_mask, dies == 3 || dies == 4 ? 63u : dies == 5 || dies == 8 ? 127u : 15u);
    }
}

TEST_F(ConfigTest, UnknownTypeLeavesTheTableAndFastCycleShrinksTheCard)
{
    qlm_os_console_capture(true);
    ccp->cf.nand_type = 4;
    ccp->cf.card_capacity = 1600;
    ccp->cf.num_lun = 1;
    ccp->cf.num_ce = 2;
    rvn_init_configuration_table(ccp);
    EXPECT_TRUE(contains(qlm_os_console_take(), "rvn_init_configuration_table nand type eor ret."));
    EXPECT_EQ(ccp->sw_cfg.boot_page_size, 0u);
    EXPECT_EQ(ccp->sw_cfg.pf_data_pba_num, 0u);
    // The die count, 1 x 2, is still derived for an unknown type; only the fields that depend on
    // the type stay untouched.
    EXPECT_EQ(ccp->sw_cfg.number_of_die, 2u);

    for (xt_u8 type : {0, 2, 3, 5}) {
        ccp->cf.nand_type = type;
        // Set again on each pass because the call overwrites num_blk in fast cycle mode. Types 2,
        // 3 and 5 cut it to 55, while type 0 keeps its 1000 blocks.
        ccp->cf.num_blk = 1000;
        ccp->param.fast_cycle_mode = 1;
        rvn_init_configuration_table(ccp);
        EXPECT_EQ(ccp->cf.num_blk, type == 0 ? 1000u : 55u) << (int)type;
    }
    qlm_os_console_capture(false);
}

}  // namespace
