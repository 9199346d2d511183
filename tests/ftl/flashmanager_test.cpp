// Command slots, credits, driver submission, the stream-to-queue map and the
// flash manager's initial state.
#include <set>
#include <thread>

#include "cmdengine_fixture.h"

namespace {

// Checks how command slots, credits and submissions keep a queue's books, then the stream-to-queue
// map and the manager's set-up and teardown. Taking a slot removes the head of the queue's free
// list and counts it outstanding; submission passes it to the fake driver; releasing puts it at
// the tail and counts a completion, which is also what ends data-write marks and feeds the stall
// watch. flag_dev_freeze shows whether an assert ran. Tests that switch to the virtual clock must
// switch back, because the clock belongs to no single drive.
class FlashManager : public ::testing::Test {
protected:
    TestDrive d;
    Console con;
};

// Copies the eight bytes at offset 16 of app_ctrl, where the packed control fields lie. The copy
// needs no alignment and does not depend on the bit-field declarations.
xt_u64 control_word(const rvn_app_cmd_new *s)
{
    xt_u64 w;
    memcpy(&w, reinterpret_cast<const xt_u8 *>(&s->app_ctrl) + 16, sizeof(w));
    return w;
}

// The control word is read by the driver and the support prints at fixed
// bit positions: qid 0-15, cmd_status 16-19, stream 20-23, cp 24-27,
// cid 38-53.
TEST(CmdSlotLayout, ControlWordBitPositions)
{
    rvn_app_cmd_new s{};
    s.app_ctrl.qid = 0xABCD;
    s.app_ctrl.cmd_status = CMD_COMP_RECV;
    s.app_ctrl.stream = 7;
    s.app_ctrl.cp = CP_RD_VU;
    s.app_ctrl.cid = 1279;
    s.app_ctrl.blk_ftl_io = 3;
    xt_u64 w = control_word(&s);
    EXPECT_EQ(w & 0xFFFF, 0xABCDu);
    EXPECT_EQ((w >> 16) & 0xF, static_cast<xt_u64>(CMD_COMP_RECV));
    EXPECT_EQ((w >> 20) & 0xF, 7u);
    EXPECT_EQ((w >> 24) & 0xF, static_cast<xt_u64>(CP_RD_VU));
    EXPECT_EQ((w >> 38) & 0xFFFF, 1279u);
    EXPECT_EQ(w >> 62, 3u);
    // 768 bytes per slot, found by dividing the size of the whole slot array by 1280, so padding
    // between slots would show.
    EXPECT_EQ(sizeof(qlm_app_queue::appq_new) / QLM_APPQ_SLOTS, 768u);
}

TEST_F(FlashManager, TakesEverySlotThenRefusesWithoutLeakingCredit)
{
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++)
        ASSERT_EQ(get_app_cmd_id_new(d.fmp, 4), i);
    EXPECT_EQ(d.free_cnt(4), 0);
    EXPECT_EQ(d.otd(4), static_cast<xt_32>(QLM_APPQ_SLOTS));
    EXPECT_EQ(d.q(4)->appq_pending_commands[1], QLM_APPQ_SLOTS);
    (void)con.take();

    // One take too many: the refused call asserts, yet the outstanding count stays at 1280, so
    // nothing is charged for a slot that was not given.
    EXPECT_EQ(get_app_cmd_id_new(d.fmp, 4), QLM_APPQ_NO_SLOT);
    std::string out = con.take();
    EXPECT_NE(out.find("---get app cmd: hctx_id 4, cmd_id 65535, outstanding 1280"), std::string::npos) << out;
    EXPECT_NE(out.find("FTL assert error"), std::string::npos);
    EXPECT_EQ(d.otd(4), static_cast<xt_32>(QLM_APPQ_SLOTS));
}

TEST_F(FlashManager, ReleasedSlotsComeBackInReleaseOrder)
{
    // Empties the free list first, so that only the slots released below are on it and their order
    // can be seen.
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++)
        get_app_cmd_id_new(d.fmp, 2);
    // Releasing into an empty free list makes the slot head and tail.
    release_app_cmd_id_new(d.fmp, 2, 700);
    EXPECT_EQ(d.q(2)->appq_que[0].head, 700);
    EXPECT_EQ(d.q(2)->appq_que[0].tail, 700);
    release_app_cmd_id_new(d.fmp, 2, 5);
    release_app_cmd_id_new(d.fmp, 2, 1279);
    EXPECT_EQ(get_app_cmd_id_new(d.fmp, 2), 700);
    EXPECT_EQ(get_app_cmd_id_new(d.fmp, 2), 5);
    EXPECT_EQ(get_app_cmd_id_new(d.fmp, 2), 1279);
    // 1280 takes to drain the list plus the three above make 1283; the three releases are the only
    // completions.
    EXPECT_EQ(d.q(2)->cmd_issued, QLM_APPQ_SLOTS + 3u);
    EXPECT_EQ(d.q(2)->cmd_cmpl, 3u);
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
}

TEST_F(FlashManager, TakenSlotIsZeroedAndStamped)
{
    xt_u16 fid = get_app_cmd_id_new(d.fmp, 3);
    rvn_app_cmd_new *s = d.slot(3, fid);
    memset(s, 0xA5, sizeof(*s));
    // The pattern overwrote the status too, so a known one is put back before the release. The ids
    // stay overwritten, as the release goes by its arguments.
    s->app_ctrl.cmd_status = CMD_COMP_RECV;
    release_app_cmd_id_new(d.fmp, 3, fid);
    EXPECT_EQ(s->app_ctrl.cmd_status, static_cast<xt_u64>(CMD_COMPLETED));
    EXPECT_EQ(s->app_ctrl.lba, 0xA5A5A5A5A5A5A5A5ull) << "a released slot stays readable";

    // The clock takes microseconds and the slot records nanoseconds: 5000000 becomes 5000000000 in
    // the check below.
    qlm_os_clock_use_virtual(5000000);
    // The released slot sits at the tail behind the 1279 others, so it comes back on the last of
    // the 1280 turns.
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++) {   // come round to it again
        xt_u16 f = get_app_cmd_id_new(d.fmp, 3);
        if (f == fid)
            break;
    }
    qlm_os_clock_use_real();
    EXPECT_EQ(s->app_ctrl.cmd_status, static_cast<xt_u64>(CMD_ALLOCATED));
    EXPECT_EQ(s->app_ctrl.qid, 3u);
    EXPECT_EQ(s->app_ctrl.cid, fid);
    EXPECT_EQ(s->app_ctrl.lba, 0u);
    EXPECT_EQ(s->rw.opcode, 0);
    EXPECT_EQ(s->app_ctrl.t_prof.timestamp_rec, 5000000000ull);
    EXPECT_EQ(s->app_ctrl.acmd_seq_num, d.q(3)->acmd_seq_num);
    EXPECT_EQ(d.q(3)->last_cmd_id, fid);
}

// A slot released twice, or never taken, would sit on the free list twice
// and go to two issuers: the release is refused and the table is untouched.
TEST_F(FlashManager, ReleaseOfAFreeSlotIsRefused)
{
    struct Case {
        const char *name;
        bool take_first;
        xt_u16 fid;
    } cases[] = {
        {"released twice", true, 0},
        {"never taken", false, 9},
        {"index out of range", false, 1280},
        {"no slot index", false, 0xFFFF},
    };
    for (const Case &c : cases) {
        // A new drive for each case, since the refusal asserts and leaves the device frozen.
        TestDrive t;
        if (c.take_first) {
            // The first take on a new drive gives slot 0, the index the row releases a second
            // time.
            xt_u16 fid = get_app_cmd_id_new(t.fmp, 6);
            release_app_cmd_id_new(t.fmp, 6, fid);
        }
        xt_u16 before_cnt = t.free_cnt(6);
        xt_32 before_otd = t.otd(6);
        (void)con.take();
        release_app_cmd_id_new(t.fmp, 6, c.fid);
        EXPECT_EQ(t.free_cnt(6), before_cnt) << c.name;
        EXPECT_EQ(t.otd(6), before_otd) << c.name;
        EXPECT_EQ(qlm_atomic_read(&t.ccp->flag_dev_freeze), 1) << c.name;
        EXPECT_NE(con.take().find("FTL assert error"), std::string::npos) << c.name;
    }
}

// A mark of a stream's data writes ends once every write of the stream
// counted before it has ended (its slot released), whatever came after it;
// a write of an older generation still on its way holds up every later
// mark; another stream's writes hold up none.
TEST_F(FlashManager, DataWritesMarkEndsWhenEveryWriteTakenBeforeItHasEnded)
{
    // The generation is stored after the take, since taking zeroes the slot, and it lets the
    // release count off the right write. Queue 3 serves both streams here, so it is the stream
    // number and not the queue that keeps them apart.
    const auto begin = [&](xt_u8 stream) {
        const xt_u16 fid = get_app_cmd_id_new(d.fmp, 3);
        rvn_app_cmd_new *s = fm_app_cmd(d.ccp, 3, fid);
        s->rw.opcode = qlm_cmd_write;
        s->app_ctrl.cmd_status = CMD_IS_SUBMITTED;
        s->app_ctrl.write.data_gen = fm_data_write_begin(d.fmp, stream);
        return fid;
    };
    const auto end = [&](xt_u16 fid) { release_app_cmd_id_new(d.fmp, 3, fid); };
    flash_mgr_t *f = d.fmp;
    const xt_u8 S = 1;
    const auto mark = [&] { return fm_data_writes_mark(f, S); };
    const auto ended = [&](xt_u64 m) { return fm_data_writes_ended(f, S, m); };

    EXPECT_TRUE(ended(mark())) << "no write on its way";

    const xt_u16 a = begin(S);
    const xt_u16 other = begin(0);
    // m1 covers a but not b, which is counted later, so ending a is enough even while b and the
    // stream 0 write are out.
    const xt_u64 m1 = mark();
    EXPECT_FALSE(ended(m1));
    const xt_u16 b = begin(S);
    EXPECT_FALSE(ended(m1));
    end(a);
    EXPECT_TRUE(ended(m1)) << "a write after the mark, or another stream's, holds it up";
    EXPECT_FALSE(fm_data_writes_ended(f, 0, fm_data_writes_mark(f, 0))) << "the other stream's own mark";
    end(other);

    const xt_u64 m2 = mark();
    EXPECT_FALSE(ended(m2));
    const xt_u16 c = begin(S);
    end(b);
    EXPECT_TRUE(ended(m2));
    EXPECT_TRUE(ended(m1));

    // c (an older generation) is still on its way when e is counted.
    const xt_u64 m3 = mark();
    EXPECT_FALSE(ended(m3));
    const xt_u16 e = begin(S);
    // m4 covers both c and e. They end in reverse order, e first, so m4 has to wait for c.
    const xt_u64 m4 = mark();
    end(e);
    EXPECT_FALSE(ended(m4)) << "the write of the older generation is still on its way";
    end(c);
    EXPECT_TRUE(ended(m4));
    EXPECT_TRUE(ended(m3));

    // A slot that is no data write ends none.
    const xt_u16 g = begin(S);
    const xt_u64 m5 = mark();
    // This slot was never counted as a data write, so its release must not be taken for the end of
    // g, which m5 is still waiting for.
    const xt_u16 plain = get_app_cmd_id_new(f, 3);
    fm_app_cmd(d.ccp, 3, plain)->app_ctrl.cmd_status = CMD_IS_SUBMITTED;
    end(plain);
    EXPECT_FALSE(ended(m5));
    end(g);
    EXPECT_TRUE(ended(m5));
}

// Issuers on several CPUs take and release slots of one queue at once: no
// slot is handed out twice and the table ends whole.
TEST_F(FlashManager, ConcurrentTakeAndReleaseKeepTheTableWhole)
{
    // At most 4 x 8 = 32 slots are held at once, far below 1280, so no take should be refused.
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::atomic<int> doubles{0};
    std::vector<std::atomic<int>> owner(QLM_APPQ_SLOTS);
    auto issuer = [&](int id) {
        xt_u16 held[8];
        for (int r = 0; r < kRounds; r++) {
            int n = 1 + (r + id) % 8;
            for (int i = 0; i < n; i++) {
                held[i] = get_app_cmd_id_new(d.fmp, QLM_HWQ_INTERNAL_READ);
                // The exchange claims the slot and reads the previous holder in one step; ids are
                // stored plus one because 0 means free.
                if (held[i] >= QLM_APPQ_SLOTS || owner[held[i]].exchange(id + 1) != 0)
                    doubles++;
            }
            for (int i = 0; i < n; i++) {
                // Cleared before the release: once released, another thread may take the slot at
                // once and would find a stale owner, a false double.
                owner[held[i]].store(0);
                release_app_cmd_id_new(d.fmp, QLM_HWQ_INTERNAL_READ, held[i]);
            }
        }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++) ts.emplace_back(issuer, i);
    for (auto &t : ts) t.join();

    EXPECT_EQ(doubles.load(), 0);
    qlm_app_queue *q = d.q(QLM_HWQ_INTERNAL_READ);
    EXPECT_EQ(d.free_cnt(QLM_HWQ_INTERNAL_READ), QLM_APPQ_SLOTS);
    EXPECT_EQ(d.otd(QLM_HWQ_INTERNAL_READ), 0);
    EXPECT_EQ(q->appq_pending_commands[1], 0);
    EXPECT_EQ(q->cmd_issued, q->cmd_cmpl);
    // Follows the free list from its head and collects distinct indexes, so 1280 of them means
    // that no slot was lost.
    std::set<xt_u16> seen;
    for (xt_u16 i = q->appq_que[0].head; i != QLM_APPQ_LIST_END && seen.size() <= QLM_APPQ_SLOTS;
         i = q->appq_elem[i].next)
        seen.insert(i);
    EXPECT_EQ(seen.size(), QLM_APPQ_SLOTS);
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
}

// Queues and slots the drive does not have are refused without touching any
// table.
TEST_F(FlashManager, QueueOutsideTheRingIsRefused)
{
    // kQueues is the first id past the last queue. Unlike a take from an empty free list, this
    // refusal does not assert, as the freeze flag shows.
    EXPECT_EQ(get_app_cmd_id_new(d.fmp, kQueues), QLM_APPQ_NO_SLOT);
    EXPECT_EQ(fm_app_cmd(d.ccp, kQueues, 0), nullptr);
    EXPECT_EQ(fm_app_cmd(d.ccp, 2, QLM_APPQ_SLOTS), nullptr);
    EXPECT_EQ(fm_submit_app_cmd(d.fmp, kQueues, 0, &FM_SUBMIT_NAND, 0), ERROR_INVALID_PARAM);
    EXPECT_EQ(fm_submit_app_cmd(d.fmp, 2, QLM_APPQ_SLOTS, &FM_SUBMIT_NAND, 0), ERROR_INVALID_PARAM);
    EXPECT_EQ(g_fake.submits, 0);
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
}

// A submitter refused for want of room waits while the device completes
// commands on any queue, however long that takes in all; it gives up only
// once nothing has completed for the whole limit. A completion on another
// queue counts too (a read of one queue frees credit the others share).
TEST_F(FlashManager, CompletionWatchStallsOnlyAfterTheLimitWithoutACompletion)
{
    constexpr xt_u64 kLimit = 10000000;
    qlm_os_clock_use_virtual(1000000);
    std::vector<xt_u16> taken;
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++) taken.push_back(get_app_cmd_id_new(d.fmp, 4));
    const xt_u16 other = get_app_cmd_id_new(d.fmp, 2);
    fm_cmpl_watch w{};
    fm_cmpl_watch_begin(d.ccp, &w);
    qlm_os_clock_advance_us(kLimit - 1);
    EXPECT_FALSE(fm_cmpl_stalled(d.ccp, &w, kLimit));
    // One completion every 9 s for far longer than the limit: never stalled.
    for (int k = 0; k < 5; k++) {
        // The release restarts the wait, and the clock then moves 9 s. Five rounds make 45 s in
        // all, yet no gap between completions reaches the limit.
        release_app_cmd_id_new(d.fmp, 4, taken[k]);
        EXPECT_FALSE(fm_cmpl_stalled(d.ccp, &w, kLimit)) << k;
        qlm_os_clock_advance_us(kLimit - 1000000);
        EXPECT_FALSE(fm_cmpl_stalled(d.ccp, &w, kLimit)) << k;
    }
    // 9 s have passed since the last completion. If the one on queue 2 were not counted, the next
    // 9.999999 s would go past the limit.
    release_app_cmd_id_new(d.fmp, 2, other);
    EXPECT_FALSE(fm_cmpl_stalled(d.ccp, &w, kLimit));
    qlm_os_clock_advance_us(kLimit - 1);
    EXPECT_FALSE(fm_cmpl_stalled(d.ccp, &w, kLimit));
    // The limit itself already counts as a stall: 9999999 us is not one, 10000000 us is.
    qlm_os_clock_advance_us(1);
    EXPECT_TRUE(fm_cmpl_stalled(d.ccp, &w, kLimit)) << "nothing completed for the whole limit";
    qlm_os_clock_use_real();
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
}

TEST_F(FlashManager, CreditLimits)
{
    // The limit can be reached but not passed: 1151 + 1 = 1152 is granted, 1152 + 1 is not, nor is
    // 1153 in one request. For grouped reads 64 / 4 + 2 = 18, so 494 + 18 = 512 fits and 500 + 18
    // = 518 does not.
    struct Case {
        xt_32 outstanding;
        xt_u32 n;
        xt_u32 limit;
        qlmError want;
    } cases[] = {
        {1151, 1, QLM_APPQ_CREDIT, NO_ERROR},
        {1152, 1, QLM_APPQ_CREDIT, ERROR_WS_IS_FULL},
        {0, 1153, QLM_APPQ_CREDIT, ERROR_WS_IS_FULL},
        // grouped reads: n = length / 4 + 2 against 512
        {500, 64 / 4 + 2, QLM_APPQ_GROUP_CREDIT, ERROR_WS_IS_FULL},
        {494, 64 / 4 + 2, QLM_APPQ_GROUP_CREDIT, NO_ERROR},
    };
    for (const auto &c : cases) {
        qlm_atomic_set(&d.q(2)->acmd_otd, c.outstanding);
        EXPECT_EQ(fm_credit_reserve(d.q(2), c.n, c.limit), c.want) << c.outstanding << "+" << c.n;
        xt_32 want_otd = c.want == NO_ERROR ? c.outstanding + static_cast<xt_32>(c.n) : c.outstanding;
        EXPECT_EQ(d.otd(2), want_otd);
    }
}

// A submission the driver refuses gives back its slot and its credit; an
// accepted one keeps the slot for its completion.
TEST_F(FlashManager, SubmissionNeverLeaksSlotOrCredit)
{
    struct Case {
        const fm_submit_path *path;
        xt_u16 qid;
        int rc;
    } cases[] = {
        {&FM_SUBMIT_READ, QLM_HWQ_INTERNAL_READ, 0},
        {&FM_SUBMIT_READ, QLM_HWQ_INTERNAL_READ, -5},
        {&FM_SUBMIT_NAND, QLM_HWQ_ERASE, 0},
        {&FM_SUBMIT_NAND, QLM_HWQ_ERASE, -1},
        {&FM_SUBMIT_DATA_WRITE, QLM_HWQ_S7_WRITE, -22},
    };
    for (const auto &c : cases) {
        TestDrive t;
        g_fake.submit_rc = c.rc;
        // The reservation and the taken slot each count one, making 2. An accepted submission
        // gives back the reservation and leaves 1; a refused one gives back both and leaves 0.
        ASSERT_EQ(fm_credit_reserve(t.q(c.qid), 1, QLM_APPQ_CREDIT), NO_ERROR);
        xt_u16 fid = get_app_cmd_id_new(t.fmp, c.qid);
        t.slot(c.qid, fid)->rw.opcode = qlm_cmd_erase;
        (void)con.take();
        qlmError rc = fm_submit_app_cmd(t.fmp, c.qid, fid, c.path, 1);
        if (c.rc < 0) {
            EXPECT_EQ(rc, ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
            EXPECT_EQ(t.free_cnt(c.qid), QLM_APPQ_SLOTS);
            EXPECT_EQ(t.otd(c.qid), 0);
            EXPECT_NE(con.take().find("!! Driver report eor when submit opcode f0 cid 0."), std::string::npos);
        } else {
            EXPECT_EQ(rc, NO_ERROR);
            EXPECT_EQ(t.free_cnt(c.qid), QLM_APPQ_SLOTS - 1);
            EXPECT_EQ(t.otd(c.qid), 1) << "the slot counts itself, the reservation is gone";
            EXPECT_EQ(t.slot(c.qid, fid)->app_ctrl.cmd_status, static_cast<xt_u64>(CMD_IS_SUBMITTED));
        }
        EXPECT_EQ(g_fake.submits, 1);
        EXPECT_EQ(qlm_atomic_read(&t.ccp->flag_dev_freeze), 0);
    }
}

TEST_F(FlashManager, StreamQueueMap)
{
    const xt_u32 R = kR, W = kW;
    // rd, wr and b2n are first queue ids, and the _n fields say how many queues the stream has
    // from there on. Stream 0 spreads its reads over R queues and its writes over W; the other
    // streams have one queue of each kind. Streams 1 to 5 and 7 share read queue 2, while stream 6
    // reads on queue 7.
    struct Row {
        xt_u32 stream;
        xt_u32 rd, rd_n, wr, wr_n, b2n, b2n_n;
    } rows[] = {
        {0, 16, R, R + 19, W, R + 16, 1},
        {1, 2, 1, 1, 1, 10, 1},
        {2, 2, 1, 4, 1, 13, 1},
        {3, 2, 1, R + 17, 1, R + 18, 1},
        {4, 2, 1, 12, 1, 11, 1},
        {5, 2, 1, 15, 1, 14, 1},
        {6, 7, 1, 9, 1, 8, 1},
        {7, 2, 1, 5, 1, 6, 1},
    };
    // The buffer-to-NAND manager is found by its first field, the controller.
    struct {
        rvn_controller *ccp;
    } b2n{d.ccp};
    // Works only as long as the map functions read nothing of the manager but that first field.
    auto *b2np = reinterpret_cast<struct b2n_manager_s *>(&b2n);
    for (const Row &r : rows) {
        xt_u32 n = 0;
        EXPECT_EQ(get_rd_qid(b2np, r.stream, &n), r.rd) << r.stream;
        EXPECT_EQ(n, r.rd_n) << r.stream;
        EXPECT_EQ(get_wr_qid(b2np, r.stream, 0, &n), r.wr) << r.stream;
        EXPECT_EQ(n, r.wr_n) << r.stream;
        EXPECT_EQ(get_wr_qid(b2np, r.stream, 1, &n), r.b2n) << r.stream;
        EXPECT_EQ(n, r.b2n_n) << r.stream;
        EXPECT_EQ(get_wr_qid(b2np, r.stream, 0, nullptr), r.wr);
    }
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);

    xt_u32 n = 0;
    (void)con.take();
    EXPECT_EQ(get_rd_qid(b2np, 8, &n), QLM_HWQ_INVALID);
    // A count is written even for an unknown stream, since n was 0 before the call.
    EXPECT_EQ(n, 1u);
    std::string out = con.take();
    EXPECT_NE(out.find("Unknow stream 8"), std::string::npos);
    EXPECT_NE(out.find("FTL assert error"), std::string::npos);
}

TEST_F(FlashManager, InitialState)
{
    EXPECT_EQ(d.fmp->vu_rs_retry_vt_thd, 9);
    // All 32768 retry entries start in the free FIFO in index order, 0 first and 32767 last, and
    // the working FIFO starts empty.
    EXPECT_EQ(d.fmp->bg_rd_retry_free.m_cnt, 32768u);
    EXPECT_EQ(d.fmp->bg_rd_retry_free.m_array[d.fmp->bg_rd_retry_free.m_from], 0u);
    EXPECT_EQ(d.fmp->bg_rd_retry_free.m_array[fifo_index(&d.fmp->bg_rd_retry_free, 32767)], 32767u);
    EXPECT_EQ(d.fmp->bg_rd_retry.m_cnt, 0u);
    EXPECT_EQ(d.fmp->resume_ws, 16);
    EXPECT_EQ(d.fmp->cur_ws_hot, 16);
    EXPECT_EQ(d.fmp->retry_tasklet.data, reinterpret_cast<unsigned long>(d.fmp));
    for (int s = 0; s < FM_FLUSH_STREAMS; s++) {
        EXPECT_EQ(d.fmp->flush_stream.flush_blk_id[s], 0xFFFF);
        EXPECT_EQ(d.fmp->flush_stream.se_padding_finished[s], 1);
    }
    ASSERT_NE(d.fmp->flush_stream.flush_buf_addr, nullptr);

    // Templates: the write stream field and compression bypass per stream.
    for (xt_u32 s = 0; s < QLM_NUM_STREAMS; s++) {
        const rvn_nvme_rw_command &w = d.fmp->cmd_wr[s];
        const rvn_nvme_rw_command &r = d.fmp->cmd_rd[s];
        EXPECT_EQ(w.opcode, qlm_cmd_write);
        EXPECT_EQ(w.reftag, 1u);
        // Bits 40 and up hold the stream, bit 37 is set from stream 1 on, and streams 1 and 2 also
        // get 2 in the field at bit 35. For stream 2 this makes 0x23000000000; for stream 0 it is
        // 0.
        EXPECT_EQ(w.extctr.extctr_val, (static_cast<xt_u64>(s) << 40) | (s >= 1 ? 1ull << 37 : 0) |
                                           (s == 1 || s == 2 ? 2ull << 35 : 0))
            << s;
        EXPECT_EQ(r.opcode, qlm_cmd_read);
        EXPECT_EQ(r.extctr.extctr_val, (1ull << 45) | (1ull << 46)) << s;
        EXPECT_EQ(r.slba.slba_val, s == 6 ? 1ull << 50 : 0) << s;
        EXPECT_EQ(r.dsmgmt.dsmgmt_val, s == 1 || s == 2 ? 2u << 16 : 0u) << s;
    }

    // A restart of the scheduler thread keeps the flush buffer.
    xt_u32 *buf = d.fmp->flush_stream.flush_buf_addr;
    // A marker that the second set-up has to clear while it keeps the buffer's address.
    buf[3] = 77;
    EXPECT_EQ(init_flash_manager(d.fmp), NO_ERROR);
    EXPECT_EQ(d.fmp->flush_stream.flush_buf_addr, buf);
    EXPECT_EQ(buf[3], 0u);
}

TEST_F(FlashManager, NandResetVisitsEveryDieAndChannel)
{
    nand_reset_all(d.fmp);
    EXPECT_EQ(the_fake_card().nand_resets.size(), 2u * 16);
}

// Only the addresses of these two matter: the build must store the first in blk_b2n_cb[0] and the
// second in blk_b2n_cb[1].
qlmError hook_smt(void *, xt_u64, xt_u32, xt_u32, xt_u8, xt_u64) { return NO_ERROR; }
qlmError hook_cmpl(void *, xt_u64, xt_u32, xt_u32, xt_u8, xt_u64) { return NO_ERROR; }

int g_allocs_left = 0;
// Allocations not yet given back; 0 at the end of a round means that nothing leaked.
int g_live = 0;
void *counting_alloc(void *, xt_u64 size)
{
    // Grants as many allocations as the test allows and refuses each one after that.
    if (g_allocs_left-- <= 0)
        return nullptr;
    g_live++;
    return malloc(size);
}
void counting_put(void *, void *p)
{
    g_live--;
    free(p);
}

// The controller build's step: the record, its 64 KiB buffer of 0x02 and the
// driver's hooks; a failed allocation answers -12 and the teardown frees
// whatever was had.
TEST_F(FlashManager, BuildAndRelease)
{
    // 0 refuses the record and 1 its buffer, so the build fails with -12. With 2 the build
    // succeeds but init_flash_manager() gets no flush buffer; with 3 all goes through.
    for (int allowed : {0, 1, 2, 3}) {
        rvn_controller *ccp = static_cast<rvn_controller *>(calloc(1, sizeof(rvn_controller)));
        for (auto &lvl : ccp->debug_level) lvl = PL_DBG_2;
        ccp->rvn_devID = kDev;
        ccp->rvn_mp_alloc_mem = counting_alloc;
        ccp->rvn_mp_mem_put = counting_put;
        ccp->param.rvn_b2n_smt = hook_smt;
        ccp->param.rvn_b2n_cmpl = hook_cmpl;
        g_allocs_left = allowed;
        g_live = 0;
        (void)con.take();
        int rc = rvn_controller_init_flash_manager(ccp);
        if (allowed < 2) {
            EXPECT_EQ(rc, -12) << allowed;
            EXPECT_NE(con.take().find("Cann't get memory for flash_mgr"), std::string::npos);
        } else {
            ASSERT_EQ(rc, 0);
            flash_mgr_t *fmp = ccp->flash_mgr;
            EXPECT_EQ(fmp->ccp, ccp);
            const xt_u8 *prd = static_cast<const xt_u8 *>(fmp->prd_buff);
            EXPECT_EQ(prd[0], 0x02);
            EXPECT_EQ(prd[FM_PRD_BUFF_SIZE - 1], 0x02);
            EXPECT_EQ(fmp->blk_b2n_cb[0], hook_smt);
            EXPECT_EQ(fmp->blk_b2n_cb[1], hook_cmpl);
            EXPECT_EQ(rvn_bg_read_retry_count(ccp), 0);
            if (allowed == 3)
                EXPECT_EQ(init_flash_manager(fmp), NO_ERROR);
            else
                EXPECT_EQ(init_flash_manager(fmp), ERROR_MALLOC) << "no flush buffer";
        }
        // Also run after a failed build, where it has to cope with a missing record or buffer.
        rvn_flash_manager_release(ccp);
        EXPECT_EQ(ccp->flash_mgr, nullptr);
        EXPECT_EQ(g_live, 0) << allowed;
        // The controller came from calloc and not from counting_alloc, so it is freed here and
        // does not show in g_live.
        free(ccp);
    }
}

}  // namespace
