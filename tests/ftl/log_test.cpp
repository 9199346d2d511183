// Message routing: the gates of the console and NAND-log sinks and the
// assembly of NAND-log records from fragments.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_driver_services.h"
#include "ftl_fixture.h"
#include "log.h"

namespace {

// The drive slot the fixture builds a controller for; the tests use slots 7 and 9 as drives
// without one.
constexpr xt_u8 DEV = 5;

struct record {
    std::string text;
    xt_u8 flags;
    xt_u8 module;
    xt_u32 severity;
};

// Parses the slow log's DRAM page from its start up to log_next_idx, so it sees only records
// already stored. A fragment still waiting for its line end does not show up, which the tests
// below rely on. Each call returns a fresh snapshot, so it must be called again after further
// messages.
std::vector<record> records(xt_u8 dev)
{
    std::vector<record> out;
    nand_log_t *log = g_rvn_ctrl[dev]->nand_log_print.log;
    const dram_buff_t *d = log->nand_log_files->log_files[log->log_file[LOG_FILE_SLOW]].dram_buffer;
    // The lambda captures nothing so that it can be passed as a plain callback; the vector travels
    // through ctx instead. The text is copied by text_len, not up to a terminator.
    nand_log_parse_page(
        d->data, d->log_next_idx,
        [](void *ctx, const msg_info *h, const char *text) {
            static_cast<std::vector<record> *>(ctx)->push_back(
                {std::string(text, h->text_len), h->flags, h->module, h->severity});
        },
        &out);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Capture starts before the controller is built, and the take afterwards discards whatever
        // the setup printed, so each test starts with an empty console.
        qlm_os_console_capture(true);
        bare_controller(DEV);
        qlm_os_console_take();
    }
    void TearDown() override
    {
        free_bare_controller(DEV);
        qlm_os_console_capture(false);
    }
};

TEST_F(LogTest, ConsoleGates)
{
    struct {
        xt_u32 dev, module, level;
        int expect;  // >0 printed, 0 filtered, -1 refused
        const char *shows;
    } cases[] = {
        {RVN_NO_DRIVE, 60, PL_DBG_2, 1, "[UNKNOWN]"},  // no level test for drive 255
        {DEV, RVN_INIT, PL_ERR, 1, "[RVN_INIT]"},
        {DEV, RVN_INIT, PL_ACT, 1, "[RVN_INIT]"},
        {DEV, RVN_INIT, PL_LOG, 0, nullptr},
        {DEV, MURFS_INODE_D, PL_ACT, 1, "[MURFS_INODE]"},
        {DEV, MODULE_END, PL_ERR, -1, nullptr},
        {40, RVN_INIT, PL_ERR, -1, nullptr},
    };
    for (auto &c : cases) {
        int r = qld_dbgmsg_1(0, c.dev, c.module, c.level, "gate %u\n", c.module);
        // Taken in every round, so that one case's output cannot count for the next.
        std::string out = qlm_os_console_take();
        if (c.expect > 0) {
            EXPECT_GT(r, 0) << c.module;
            EXPECT_TRUE(contains(out, c.shows)) << out;
        } else {
            EXPECT_EQ(r, c.expect) << c.module;
            EXPECT_EQ(out, "");
        }
    }
    // A drive without controller: the console says so and refuses.
    EXPECT_EQ(qld_dbgmsg_1(0, 7, RVN_INIT, PL_ERR, "x\n"), -1);
    EXPECT_TRUE(contains(qlm_os_console_take(), "QLMPK:qld_dbgmsg_1 log system not initialized!"));
    // The extra console refuses it silently.
    EXPECT_EQ(qld_dbgmsg_extra_1(0, 7, RVN_INIT, PL_ERR, "x\n"), -1);
    EXPECT_EQ(qlm_os_console_take(), "");
}

TEST_F(LogTest, RemovalDuringProbeHidesErrorsOnConsoleOnly)
{
    qlm_atomic_set(&g_rvn_ctrl[DEV]->probe_sr, 1);
    rvn_log(DEV, RVN_SYS, PL_ERR, "err line\n");
    rvn_log(DEV, RVN_SYS, PL_WNT, "warn line\n");
    std::string out = qlm_os_console_take();
    EXPECT_FALSE(contains(out, "err line"));
    EXPECT_TRUE(contains(out, "warn line"));
    // Both lines reach the NAND log, in the order sent, although the console dropped the error.
    auto r = records(DEV);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, "err line");
    EXPECT_EQ(r[1].text, "warn line");
    // The extra console has no probe test.
    EXPECT_GT(qld_dbgmsg_extra_1(0, DEV, RVN_SYS, PL_ERR, "milestone\n"), 0);
}

TEST_F(LogTest, NandLogGates)
{
    rvn_log(DEV, RVN_SYS, PL_LOG, "too verbose\n");        // level gate
    rvn_log(RVN_NO_DRIVE, RVN_SYS, PL_ERR, "no drive\n");   // never stored
    // With init_done cleared, a message that passes the level gate is still not stored.
    qlm_atomic_set(&g_rvn_ctrl[DEV]->nand_log_print.init_done, 0);
    rvn_log(DEV, RVN_SYS, PL_ERR, "before run\n");         // log not running
    EXPECT_TRUE(records(DEV).empty());
    EXPECT_EQ(qlm_dbgmsg(9, RVN_SYS, PL_ERR, "x\n"), -1);  // no controller

    // NAND types 2, 3 and 5 keep no NAND log, whatever the state.
    for (xt_u8 t : {2, 3, 5}) {
        g_rvn_ctrl[DEV]->cf.nand_type = t;
        // The log is marked as running again, so the result 0 comes from the NAND type alone. It
        // differs from the -1 for a drive without controller.
        qlm_atomic_set(&g_rvn_ctrl[DEV]->nand_log_print.init_done, 1);
        EXPECT_EQ(qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "typed\n"), 0);
    }
    EXPECT_TRUE(records(DEV).empty());
}

TEST_F(LogTest, RecordFieldsAndLevelMarker)
{
    // An octal escape ends after three digits, so the string starts with byte 1 and the character
    // '3'. The result 10 counts these two, the 7 characters of "hello 7" and the newline; the
    // stored text has neither marker nor newline.
    EXPECT_EQ(qlm_dbgmsg(DEV, RVN_PF, PL_STH, "\0013hello %d\n", 7), 10);
    auto r = records(DEV);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "hello 7");
    EXPECT_EQ(r[0].flags, LOG_NEWLINE);
    EXPECT_EQ(r[0].module, RVN_PF);
    EXPECT_EQ(r[0].severity, (xt_u32)PL_STH);
}

TEST_F(LogTest, FragmentThenLineOfOneThreadIsOneRecord)
{
    // Without a newline the text stays pending, and the same thread's next message is appended to
    // it.
    qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "part one, ");
    EXPECT_TRUE(records(DEV).empty());
    qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "part two\n");
    auto r = records(DEV);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "part one, part two");
    EXPECT_EQ(r[0].flags, LOG_NEWLINE);
}

TEST_F(LogTest, OtherThreadsLineDoesNotJoinAPendingFragment)
{
    qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "A fragment");
    std::thread b([] {
        qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "B line\n");
        auto r = records(DEV);
        // A failed ASSERT leaves only this lambda, so the join below still runs.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].text, "B line");
        // A later fragment of B first stores A's fragment as its own line.
        qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "B fragment");
    });
    b.join();
    auto r = records(DEV);
    // B's own fragment is still pending, hence two records and not three.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].text, "A fragment");
    // A's fragment had no newline, yet it is closed as a complete line when B's fragment displaces
    // it.
    EXPECT_EQ(r[1].flags, LOG_NEWLINE);
}

TEST_F(LogTest, LongContinuationIsFlushedPast793Bytes)
{
    const std::string chunk(200, 'x');
    for (int i = 0; i < 3; i++) qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "%s", chunk.c_str());
    EXPECT_TRUE(records(DEV).empty());  // 600 bytes pending
    // The fourth chunk is joined first and the length tested after: 600 + 200 = 800 exceeds 793,
    // so all 800 bytes go out as one record, marked LOG_CONT because no newline ended it.
    qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "%s", chunk.c_str());
    auto r = records(DEV);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text.size(), 800u);
    EXPECT_EQ(r[0].flags, LOG_CONT);

    // A fragment that does not fit the pending one flushes it and is stored
    // by itself.
    const std::string big(700, 'y');
    qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "%s", big.c_str());
    // 700 bytes alone stay below the limit and remain pending, so the count is still 1.
    EXPECT_EQ(records(DEV).size(), 1u);
    // 700 + 700 cannot be joined, so this one call adds two records, taking the count from 1 to 3.
    qlm_dbgmsg(DEV, RVN_SYS, PL_ERR, "%s", big.c_str());
    r = records(DEV);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].text, big);
    EXPECT_EQ(r[1].flags, LOG_CONT);
    EXPECT_EQ(r[2].text, big);
    EXPECT_EQ(r[2].flags, LOG_CONT);
}

}  // namespace
