// The buffer-to-NAND statistics ring of stream 0 and the diagnostics of the
// buffer-to-NAND thread: entries and counters as posts and completions fill
// them, what an overwritten entry counts, stream-0 writes on a running drive
// leaving their programs in the ring, the log-print test run in place of the
// thread's idle wait and the timing table printed after a slow pass.
#include <atomic>
#include <memory>

#include "address.h"
#include "b2n_manager.h"
#include "b2n_stat.h"
#include "block.h"
#include "perf_stat.h"
#include "write_stack.h"

namespace {

constexpr xt_u32 kUnit = B2N_UNIT_BYTES;

struct Ring {
    std::unique_ptr<block_ctrl> bcp = std::make_unique<block_ctrl>();
    b2n_stat_ring &r = bcp->b2n_stat;
    int cnt(int k) const { return qlm_atomic_read(&r.cnt[k]); }
    int cmpl(int i) const { return qlm_atomic_read(&r.b2n_cmpl[i]); }
    int got(int i) const { return qlm_atomic_read(&r.data_len[i]); }
};

TEST(B2nStatRing, PostAndCompletionFillTheEntry)
{
    Ring t;
    b2n_stat_record(t.bcp.get(), 0x1234500, 0x40010, 16);
    b2n_stat_record(t.bcp.get(), 0x1234600, 0x40020, 8);
    EXPECT_EQ(qlm_atomic64_read(&t.r.hw_pba[1]), 0x1234600);
    EXPECT_EQ(qlm_atomic64_read(&t.r.sw_pba[1]), 0x40020);
    EXPECT_EQ(qlm_atomic_read(&t.r.b2n_data_len[1]), (int)(8 * kUnit));
    EXPECT_EQ(t.r.index, 2);

    // The completion finds its entry by the hardware address.
    b2n_stat_cmpl(t.bcp.get(), 0x1234500, 96);
    b2n_stat_cmpl_done(t.bcp.get(), 0x1234500);
    b2n_stat_released(t.bcp.get());
    EXPECT_EQ(t.got(0), 96);
    EXPECT_EQ(t.cmpl(0), 2);
    EXPECT_EQ(t.cmpl(1), 0);
    EXPECT_EQ(t.cnt(B2N_STAT_CMPL), 1);
    EXPECT_EQ(t.cnt(B2N_STAT_CMPL_DONE), 1);
    EXPECT_EQ(t.cnt(B2N_STAT_RELEASED), 1);

    // A completion the ring no longer holds is counted and changes no entry.
    b2n_stat_cmpl(t.bcp.get(), 0x9999900, 8);
    EXPECT_EQ(t.cnt(B2N_STAT_CMPL), 2);
    EXPECT_EQ(t.got(0) + t.got(1), 96);
}

TEST(B2nStatRing, AReusedAddressCompletesItsNewestEntry)
{
    Ring t;
    b2n_stat_record(t.bcp.get(), 0x500, 0x10, 4);
    b2n_stat_record(t.bcp.get(), 0x600, 0x20, 4);
    b2n_stat_record(t.bcp.get(), 0x500, 0x10, 4);  // the block was erased and programmed again
    b2n_stat_cmpl(t.bcp.get(), 0x500, 8);
    EXPECT_EQ(t.cmpl(2), 1);
    EXPECT_EQ(t.cmpl(0), 0);
}

// The ring wraps after 300 posts; the entry it overwrites counts as "b2n
// lost" when no completion came, as "invisible data lost" when the lengths
// differ. Entries of the first lap were never used and count nothing.
TEST(B2nStatRing, OverwrittenEntriesCountWhatTheyLost)
{
    struct Case {
        const char *what;
        bool completed;
        xt_u32 spare;  // bytes the completion reports
        int len_lost, cmpl_lost;
    };
    const Case cases[] = {
        {"never completed", false, 0, 1, 1},
        {"completed, lengths differ", true, 8, 1, 0},
        {"completed, lengths equal", true, 4 * kUnit, 0, 0},
    };
    for (const Case &c : cases) {
        Ring t;
        b2n_stat_record(t.bcp.get(), 0x700, 0x70, 4);
        if (c.completed) {
            b2n_stat_cmpl(t.bcp.get(), 0x700, c.spare);
            b2n_stat_cmpl_done(t.bcp.get(), 0x700);
        }
        for (xt_u32 i = 1; i < B2N_STAT_ENTRIES; i++) {
            b2n_stat_record(t.bcp.get(), 0x1000 + i, i, 1);
            b2n_stat_cmpl(t.bcp.get(), 0x1000 + i, kUnit);
        }
        EXPECT_EQ(t.r.index, 0) << c.what;
        EXPECT_EQ(t.cnt(B2N_STAT_LEN_LOST) + t.cnt(B2N_STAT_CMPL_LOST), 0) << c.what << ": first lap";
        b2n_stat_record(t.bcp.get(), 0x2000, 0x200, 2);
        EXPECT_EQ(t.cnt(B2N_STAT_LEN_LOST), c.len_lost) << c.what;
        EXPECT_EQ(t.cnt(B2N_STAT_CMPL_LOST), c.cmpl_lost) << c.what;
        EXPECT_EQ(qlm_atomic64_read(&t.r.hw_pba[0]), 0x2000) << c.what;
        EXPECT_EQ(t.cmpl(0) + t.got(0), 0) << c.what << ": the new entry starts clean";
    }
}

// A running drive: the buffer-to-NAND thread and the completions fill the
// ring from stream-0 writes.
class B2nThread : public DriveStack {
protected:
    B2nThread() : DriveStack(9) {}

    // Writes `cmds` commands of 4 incompressible blocks on stream 0 and
    // waits for both callbacks of each.
    void write_stream0(xt_u32 cmds)
    {
        Stream0Writes w;
        w.submit((xt_u8)idx_, cmds, 4, 500, [](xt_u32) { return false; });
        ASSERT_TRUE(w.who.wait_for(2 * cmds));
    }
    bool console_has(const char *what, int waits_ms)
    {
        std::string seen;
        for (int i = 0; i < waits_ms; i++) {
            seen += qlm_os_console_take();
            if (seen.find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(B2nThread, Stream0WritesLeaveTheirProgramsInTheRing)
{
    // Enough to fill a parity group, whose programs the card then completes.
    write_stream0(200);
    block_ctrl *bcp = ccp_->blk_ctrl;
    b2n_stat_ring &r = bcp->b2n_stat;
    for (int i = 0; i < 5000 && qlm_atomic_read(&r.cnt[B2N_STAT_RELEASED]) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Each completion counts in this order: read back to front, the counts
    // never cross.
    const int released = qlm_atomic_read(&r.cnt[B2N_STAT_RELEASED]);
    const int done = qlm_atomic_read(&r.cnt[B2N_STAT_CMPL_DONE]);
    const int seen = qlm_atomic_read(&r.cnt[B2N_STAT_CMPL]);
    EXPECT_GT(released, 0);
    EXPECT_LE(released, done);
    EXPECT_LE(done, seen);
    int posted = 0, completed = 0;
    for (xt_u32 i = 0; i < B2N_STAT_ENTRIES; i++) {
        const xt_32 len = qlm_atomic_read(&r.b2n_data_len[i]);
        if (!len) continue;
        posted++;
        const xt_u64 sw = (xt_u64)qlm_atomic64_read(&r.sw_pba[i]);
        EXPECT_EQ((xt_u64)qlm_atomic64_read(&r.hw_pba[i]), remap_xlat(bcp, sw) & 0xFFFFFFFFFFull) << i;
        EXPECT_EQ(len % (xt_32)kUnit, 0) << i;
        const xt_u32 sb = (xt_u32)((sw >> ccp_->cf.sw_off_blk) & ccp_->cf.sw_mask_blk);
        EXPECT_EQ(bcp->block_manager.blockTable[sb].stream, 0) << "entry " << i << " superblock " << sb;
        completed += qlm_atomic_read(&r.b2n_cmpl[i]) == 2;
    }
    EXPECT_GT(posted, 0);
    EXPECT_GE(completed, 1);
    EXPECT_EQ(qlm_atomic_read(&r.cnt[B2N_STAT_CMPL_LOST]), 0);
}

TEST_F(B2nThread, LogPrintTestRunsInPlaceOfTheIdleWait)
{
    qlm_os_console_capture(true, false);
    ASSERT_EQ(rvn_vu_inject_log_print((xt_u8)idx_, 1, 1000), 0);
    EXPECT_TRUE(console_has("VU inject log print test: dummy log with print gap", 5000));
    ASSERT_EQ(rvn_vu_inject_log_print((xt_u8)idx_, 0, 0), 0);
    (void)qlm_os_console_take();
}

std::atomic<int> g_slow_hooks{0};
qlmError slow_submit_hook(void *, xt_u64, xt_u32, xt_u32, xt_u8, xt_u64)
{
    // The first unit holds the pass for longer than a second.
    if (g_slow_hooks.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    return NO_ERROR;
}

TEST_F(B2nThread, ASlowPassPrintsTheStreamTiming)
{
    qlm_os_console_capture(true, false);
    g_slow_hooks = 0;  // the first unit of every run is the slow one (--gtest_repeat)
    const blk_b2n_cb_t before = ccp_->flash_mgr->blk_b2n_cb[0];
    rvn_reg_b2n_cb((xt_u8)idx_, slow_submit_hook, 0);
    write_stream0(4);
    // The writes complete into the buffer; the buffer-to-NAND pass that
    // calls the hook comes after them.
    for (int i = 0; i < 30000 && g_slow_hooks.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(g_slow_hooks.load(), 1);
    EXPECT_TRUE(console_has("-----------------------b2n_time_stat----------------------", 5000));
    rvn_reg_b2n_cb((xt_u8)idx_, before, 0);
}

}  // namespace
