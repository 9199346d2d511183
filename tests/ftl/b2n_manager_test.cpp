// The buffer-to-NAND manager's own steps on a drive stepped by the test, on
// the virtual clock: the write-stall check lowers the card's reads per die
// only after a whole window of outstanding writes without a completion and
// restores them at the next small window, also when the thread runs it; the
// program-suspend toggle keeps the card's high-priority reads on exactly
// while map-log blocks are open and waits for (but not forever on) the
// throttle's change in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "hw_settings.h"
#include "program_order.h"
#include "sblock_layout.h"
#include "sched_fixture.h"

namespace {

constexpr xt_u64 kWindow = 1ull << 20;  // stall window, us
constexpr xt_u64 kSmall = 1ull << 16;   // window of lowered reads per die, us

class WriteStall : public ::testing::Test {
protected:
    void SetUp() override
    {
        d.sch->system_task_state = STS_RUN;
        ASSERT_EQ(rvn_set_num_read_per_die(kDev, 3), NO_ERROR);
        xt_u32 n = 0;
        wq = d.q(fm_wr_qid(d.ccp, 0, 0, &n));
        ASSERT_NE(wq, nullptr);
        ASSERT_GT(n, 0u);
    }
    xt_u32 reads_per_die() { return (qlm_reg_read(d.ccp->dev_handle, REG_CMD_SCHED) >> 4) & 0xF; }
    // Writes on the card: `busy` leaves some outstanding, `done` completed so far.
    void writes(bool busy, xt_u64 done)
    {
        wq->cmd_cmpl = done;
        wq->cmd_issued = done + (busy ? 4 : 0);
    }
    // One more write completes; some stay outstanding.
    void one_completes() { writes(true, wq->cmd_cmpl + 1); }
    void check_at(xt_u64 t)
    {
        d.b2n.time_us = t;
        read_blk_wr_checker(&d.b2n);
    }
    // The drive lowers its reads per die at `t`: writes completed up to the
    // check a stall window before it, none since.
    void stall_until(xt_u64 t)
    {
        one_completes();
        check_at(t - kWindow);
        check_at(t);
        ASSERT_EQ(reads_per_die(), 1u);
    }

    SchedDrive d;
    qlm_app_queue *wq = nullptr;
};

// Two checks a window apart; only writes outstanding at both with nothing
// completed in between lower the reads per die.
TEST_F(WriteStall, LowersOnlyAfterAWholeWindowWithoutCompletions)
{
    struct Case {
        const char *name;
        bool busy_before, busy_now;
        xt_u64 completed;  // between the checks
        xt_u64 gap;        // us between the checks
        xt_u8 state;
        xt_u32 want;
    };
    const Case cases[] = {
        {"stalled", true, true, 0, kWindow, STS_RUN, 1},
        {"one write completed", true, true, 1, kWindow, STS_RUN, 3},
        {"nothing outstanding before", false, true, 0, kWindow, STS_RUN, 3},
        {"nothing outstanding now", true, false, 0, kWindow, STS_RUN, 3},
        {"same window", true, true, 0, kWindow / 2, STS_RUN, 3},
        {"drive shutting down", true, true, 0, kWindow, STS_SHUTDOWN_DATA_FLUSH, 3},
    };
    const xt_u64 t0 = 40 * kWindow + 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rvn_set_num_read_per_die(kDev, 3), NO_ERROR);
        d.b2n.die_rd_wd = d.b2n.pre_w_flag = 0;
        d.b2n.pre_cktime_us = d.b2n.prev_w_cmpl = 0;
        d.sch->system_task_state = STS_RUN;
        writes(c.busy_before, 100);
        check_at(t0);
        d.sch->system_task_state = c.state;
        writes(c.busy_now, 100 + c.completed);
        check_at(t0 + c.gap);
        EXPECT_EQ(reads_per_die(), c.want);
        EXPECT_EQ(d.b2n.die_rd_wd, c.want == 1 ? 1 : 0);
        const bool looked = c.state == STS_RUN && c.gap == kWindow;
        EXPECT_EQ(d.b2n.pre_cktime_us, looked ? t0 + c.gap : t0) << "a check outside a new window records nothing";
    }
}

// Lowered, the reads per die stay at 1 for the rest of the small window and
// return to 3 at its end; a stall that goes on lowers them again in the next
// stall window, not before.
TEST_F(WriteStall, RestoresAtTheNextSmallWindow)
{
    const xt_u64 t = 40 * kWindow + 3 * kSmall + 100;
    stall_until(t);
    check_at(t + kSmall - 200);  // still inside the small window
    EXPECT_EQ(reads_per_die(), 1u);
    check_at(t - 100 + kSmall);  // first pass of the next small window
    EXPECT_EQ(reads_per_die(), 3u);
    EXPECT_EQ(d.b2n.die_rd_wd, 0);
    for (xt_u64 at = t + 2 * kSmall; at < 41 * kWindow; at += kSmall) {
        check_at(at);
        ASSERT_EQ(reads_per_die(), 3u) << "the rest of the stall window";
    }
    check_at(41 * kWindow);
    EXPECT_EQ(reads_per_die(), 1u) << "still no write completed since the lowering";
    EXPECT_EQ(d.b2n.pre_w_cnt, 2u);

    // A lowering in the last small window of a stall window: the restore is
    // also the next stall check, which lowers again at once while stalled,
    // and does not once a write completed.
    const xt_u64 last = 50 * kWindow - kSmall + 10;
    stall_until(last);
    check_at(50 * kWindow);
    EXPECT_EQ(reads_per_die(), 1u);
    one_completes();
    check_at(51 * kWindow);
    EXPECT_EQ(reads_per_die(), 3u);
    EXPECT_EQ(d.b2n.die_rd_wd, 0);
}

TEST_F(WriteStall, LogsEvery128thLowering)
{
    (void)d.log();
    stall_until(40 * kWindow);
    check_at(40 * kWindow + kSmall);
    std::string log = d.log();
    EXPECT_FALSE(has(log, "read_blk_wr_checker: change read per die")) << log;
    EXPECT_FALSE(has(log, "read_blk_wr_checker: restore per die")) << log;
    d.b2n.pre_w_cnt = 127;
    stall_until(50 * kWindow);
    check_at(50 * kWindow + kSmall);
    log = d.log();
    EXPECT_TRUE(has(log, "read_blk_wr_checker: change read per die otd cmd to 1, pre time " +
                             std::to_string(49 * kWindow) + ", cur t " + std::to_string(50 * kWindow) +
                             ", cmpl num " + std::to_string(wq->cmd_cmpl) + ", cnt 128"))
        << log;
    EXPECT_TRUE(has(log, "read_blk_wr_checker: restore per die otd cmd to 3, pre time " +
                             std::to_string(50 * kWindow) + ", cur t " + std::to_string(50 * kWindow + kSmall)))
        << log;
}

// The thread runs the check every pass and, while the reads per die are
// lowered, wakes at the end of the small window to restore them (an idle
// thread otherwise sleeps several ticks). The clock moves one tick at a time
// and each tick waits for the thread's pass, if one falls due.
TEST_F(WriteStall, TheThreadRestoresAtTheSmallWindowsEnd)
{
    qlm_os_clock_use_virtual(kClockStartUs, false);
    b2n_waitque_init(&d.b2n);
    linux_init_waitqueue_head(&d.b2n.buf2nand_mgr_thread.wait);
    qlm_atomic_set(&d.b2n.buf2nand_mgr_thread.state, QLM_THRD_RUNNING);
    d.b2n.pre_w_cnt = 127;  // both steps log, with their times
    writes(true, 5);
    (void)d.log();
    qlm_task *t = nullptr;
    ASSERT_NE(qlm_thread_create(&t, buf2nand_cmd_manager, d.ccp, "tpx_b2n_mgr7"), nullptr);
    auto settle = [&](xt_32 seq_before) {
        // A pass that falls due ends within this; a tick without one waits it out.
        for (int i = 0; i < 300; i++) {
            const xt_32 seq = qlm_atomic_read(&d.b2n.pass_seq);
            if (seq != seq_before && !(seq & 1) && qlm_os_clock_sleepers() > 0)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    settle(0);
    std::string log;
    for (int tick = 1; tick <= 2 * 64 && !has(log, "restore per die"); tick++) {
        const xt_32 seq = qlm_atomic_read(&d.b2n.pass_seq);
        qlm_os_clock_advance_us(QLM_TICK_US);
        settle(seq);
        log += d.log();
    }
    EXPECT_EQ(linux_kthread_stop(t), 0);
    const size_t low = log.find("change read per die otd cmd to 1, pre time ");
    const size_t up = log.find("restore per die otd cmd to 3, pre time ");
    ASSERT_NE(low, std::string::npos) << log;
    ASSERT_NE(up, std::string::npos) << log;
    unsigned long long p = 0, lowered = 0, p2 = 0, restored = 0;
    ASSERT_EQ(sscanf(log.c_str() + low, "change read per die otd cmd to 1, pre time %llu, cur t %llu", &p, &lowered),
              2);
    ASSERT_EQ(sscanf(log.c_str() + up, "restore per die otd cmd to 3, pre time %llu, cur t %llu", &p2, &restored), 2);
    EXPECT_EQ(p, kClockStartUs) << "the first pass took the first sample";
    EXPECT_EQ(p2, lowered);
    EXPECT_EQ(lowered >> 20, (kClockStartUs >> 20) + 1) << "lowered in the first pass of the next stall window";
    EXPECT_EQ(restored, ((lowered >> 16) + 1) << 16) << "restored right at the small window's end";
}

class SuspToggle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qlm_reg_read(d.ccp->dev_handle, REG_CARD_FEATURE) & CARD_FEATURE_HP_RD)
            << "the card offers high-priority reads";
        qlm_reg_write(d.ccp->dev_handle, REG_SUSP_CTRL, 0x10u);
    }
    int hp() { return read_hp_rd_value(kDev); }
    xt_32 open_blocks() { return qlm_atomic_read(&d.mq.susp_padding_flag); }

    SchedDrive d;
};

// Map-log blocks of streams 3 and 4 open and close in turn: the first to open
// switches high-priority reads on, the last to close switches them off, and
// only when they were off before; a host that only writes leaves the mode
// alone; a count the throttle cleared is not taken below zero.
TEST_F(SuspToggle, HighPriorityReadsFollowTheOpenMapLogBlocks)
{
    enum Op { START3, START4, FINISH3, FINISH4, THROTTLE_CLEARS };
    struct Step {
        Op op;
        int hp;
        xt_32 open;
    };
    struct Case {
        const char *name;
        int hp_before;
        xt_32 pure_write;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"off before", 0, 0, {{START3, 1, 1}, {START4, 1, 2}, {FINISH3, 1, 1}, {FINISH4, 0, 0}}},
        {"on before", 1, 0, {{START3, 1, 1}, {FINISH3, 1, 0}}},
        {"pure writes", 0, 1, {{START3, 0, 0}, {FINISH3, 0, 0}}},
        {"cleared by the throttle", 0, 0, {{START3, 1, 1}, {THROTTLE_CLEARS, 1, 0}, {FINISH3, 1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qlm_reg_write(d.ccp->dev_handle, REG_SUSP_CTRL, 0x10u | (xt_u32)c.hp_before);
        qlm_atomic_set(&d.mq.susp_padding_flag, 0);
        qlm_atomic_set(&d.mq.susp_pure_write, c.pure_write);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            switch (s.op) {
            case START3: susp_toggle_start(&d.b2n, 3); break;
            case START4: susp_toggle_start(&d.b2n, 4); break;
            case FINISH3: susp_toggle_finish(&d.b2n, 3); break;
            case FINISH4: susp_toggle_finish(&d.b2n, 4); break;
            case THROTTLE_CLEARS: qlm_atomic_set(&d.mq.susp_padding_flag, 0); break;
            }
            EXPECT_EQ(hp(), s.hp) << "step " << i;
            EXPECT_EQ(open_blocks(), s.open) << "step " << i;
        }
        EXPECT_EQ(qlm_reg_read(d.ccp->dev_handle, REG_SUSP_CTRL) & ~1u, 0x10u) << "other bits kept";
    }
    const std::string log = d.log();
    EXPECT_TRUE(has(log, "susp_toggle_start: stream 4, hp_rd_history 0, susp_padding_flag 2")) << log;
    EXPECT_TRUE(has(log, "susp_toggle_finish: stream 4, hp_rd_history 0 ,susp_padding_flag 0")) << log;
}

// A change of the throttle in progress holds the toggle's start until it
// ends; a flag left up holds it for a second of the clock at most, and a
// drive that goes down ends the wait at once.
TEST_F(SuspToggle, StartWaitsForTheThrottleButNotForever)
{
    auto start_async = [&](std::atomic<bool> &done) {
        return std::thread([&] {
            susp_toggle_start(&d.b2n, 3);
            done = true;
        });
    };
    auto eventually = [](std::atomic<bool> &done) {
        for (int i = 0; i < 5000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done.load();
    };

    // Released by the throttle.
    qlm_atomic_set(&d.mq.susp_throttle_flag, 1);
    std::atomic<bool> done{false};
    std::thread th = start_async(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done) << "waits while the throttle changes the setting";
    EXPECT_EQ(hp(), 0);
    qlm_atomic_set(&d.mq.susp_throttle_flag, 0);
    EXPECT_TRUE(eventually(done));
    th.join();
    EXPECT_EQ(hp(), 1);
    susp_toggle_finish(&d.b2n, 3);
    ASSERT_EQ(hp(), 0);

    // Left up: a second later the toggle goes on without it.
    (void)d.log();
    qlm_atomic_set(&d.mq.susp_throttle_flag, 1);
    done = false;
    th = start_async(done);
    // The clock moves only once the start has taken its time (its count is
    // up), and past the second only as fast as a loaded machine lets the
    // waiter see it.
    for (int i = 0; i < 5000 && qlm_atomic_read(&d.mq.susp_padding_flag) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    xt_u64 advanced = 0;
    while (!done && advanced < 3000000) {
        qlm_os_clock_advance_us(100000);
        advanced += 100000;
        const int grace_ms = advanced > 1000000 ? 5000 : 20;
        for (int i = 0; i < grace_ms && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    th.join();
    EXPECT_GT(advanced, 1000000u) << "waited out the second";
    EXPECT_LE(advanced, 1200000u);
    EXPECT_EQ(hp(), 1);
    EXPECT_TRUE(has(d.log(), "susp_toggle_start: susp_padding_flag cannot be reset"));
    susp_toggle_finish(&d.b2n, 3);

    // The drive freezes while the start waits.
    done = false;
    th = start_async(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 1);
    EXPECT_TRUE(eventually(done));
    th.join();
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&d.mq.susp_throttle_flag, 0);
}

}  // namespace

namespace {

// What the driver's program-completion hook was told.
struct Announced {
    xt_u64 pba;
    xt_u32 size;
    xt_u32 index;
    xt_u8 stream;
    xt_u64 flag;
};
std::vector<Announced> g_announced;
qlmError record_b2n_cmpl(void *, xt_u64 pba, xt_u32 size, xt_u32 index, xt_u8 stream, xt_u64 flag)
{
    g_announced.push_back({pba, size, index, stream, flag});
    return NO_ERROR;
}

// A stream-0 program of four units completes with 128 spare bytes: the
// driver's hook hears of it with the unit's data size, and during a
// power-fail data movement it hears nothing of the programs past the flush
// point or of a block being discarded, and of the others only for the
// stream the data moves to and without what the flush wrote.
TEST(ProgramCompletion, PowerFailDataMovementAccounting)
{
    constexpr xt_u32 kUnit = B2N_UNIT_BYTES;
    constexpr xt_u16 kSb = 5, kSlot = 3;
    constexpr xt_u32 kSpare = 0x10;  // 8-byte units
    constexpr xt_u32 kSize = 4 * kUnit - 8 * kSpare;
    struct Case {
        const char *what;
        xt_u8 movement, padding, discard;
        bool after_flush_point;
        xt_u32 flush_kind;
        bool called;
        xt_u32 size;
        xt_u8 stream;
        xt_u64 flag;
    } const cases[] = {
        {"no data movement", 0, 0, 0, false, 0, true, kSize, 0, 0},
        {"movement before its padding", 1, 0, 0, false, 0, true, kSize, 2, 0},
        {"past the flush point", 1, 1, 0, true, 0, false, 0, 0, 0},
        {"block being discarded", 1, 0, 1, false, 0, false, 0, 0, 0},
        {"partial flush", 1, 1, 0, false, 1, true, kSize - 2 * kUnit, 2, 1},
        {"whole unit flushed", 1, 1, 0, false, 3, true, 0, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedDrive d;
        d.sch->system_task_state = STS_RUN;
        block_ctrl *bcp = d.bcp;
        create_skip_maps(bcp, kSb, 0);
        qlm_active_blk &a = bcp->block_manager.blk_fifo.blk_list[kSlot];
        a.blk_id = kSb;
        a.stream = 0;
        a.status = BS_ACTIVE_BLOCK;
        // The flush of kind 1 wrote what lies beyond two committed units.
        a.cp_cpl_sz = 2 * kUnit;
        qlm_atomic_set(&a.bf2nand_outstanding, 1);
        const xt_u64 first = get_first_valid_pba_sblock(bcp, kSb);
        const xt_u64 second = get_next_b2n_pba(bcp, first, 0, 0);
        ASSERT_EQ(addr_sblock(&bcp->geo, second), kSb);
        const xt_u64 pba = c.after_flush_point ? second : first;
        bcp->block_manager.pf_data_movement = c.movement;
        bcp->block_manager.pf_data_movement_stream = 2;
        bcp->pf_data_movement_padding = c.padding;
        bcp->pf_data_movement_ppba = c.after_flush_point ? first : second;
        bcp->pf_padding_sz = 0;
        bcp->pf_data_movement_discard = c.discard;
        bcp->pf_data_movement_discard_block = c.discard ? kSb : 0;
        d.fmp->blk_b2n_cb[1] = record_b2n_cmpl;
        g_announced.clear();

        xt_u32 n = 0;
        const xt_u16 qid = (xt_u16)fm_wr_qid(d.ccp, 0, 1, &n);
        const xt_u16 fid = get_app_cmd_id_new(d.fmp, qid);
        rvn_app_cmd_new *s = d.slot(qid, fid);
        b2n_fill_program_cmd(bcp, s, fid, pba, 0, 0, 0, RAID_XOR, kSlot, 4);
        s->app_ctrl.b2n.b2n_idx = 7;
        qlm_nvme_cmpl cmpl{};
        cmpl.result = 0xE0 | (kSpare << QLM_B2N_SPARE_LO_SHIFT) | (c.flush_kind << QLM_B2N_PF_FLUSH_SHIFT);
        cmpl.sq_id = qid;
        cmpl.command_id = fid;
        cmpl.opcode = qlm_cmd_buf2nand;
        EXPECT_EQ(buf2nand_cmpl_new(d.fmp, &cmpl, 0), NO_ERROR);
        EXPECT_EQ(qlm_atomic_read(&a.bf2nand_outstanding), 0);
        const xt_u64 spare = a.size_spare_padding;
        EXPECT_EQ(spare, 8u * kSpare);
        ASSERT_EQ(g_announced.size(), c.called ? 1u : 0u);
        if (!c.called) continue;
        const Announced &got = g_announced[0];
        EXPECT_EQ(got.pba, pba);
        EXPECT_EQ(got.size, c.size);
        EXPECT_EQ(got.index, 7u);
        EXPECT_EQ(got.stream, c.stream);
        EXPECT_EQ(got.flag, c.flag);
    }
}

}  // namespace
