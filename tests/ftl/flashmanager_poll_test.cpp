// Completion polling and the queue-status queries.
#include "cmdengine_fixture.h"

namespace {

class Polling : public ::testing::Test {
protected:
    TestDrive d;
    Console con;

    int poll(xt_u16 qid)
    {
        qlm_cq_process_ctrl_t ctrl;
        ctrl.val = QLM_CQ_PROCESS_DEVICE_LAYER;
        int before = g_fake.process_calls;
        cmpl_cmds_poll_new(kDev, qid, &ctrl);
        return g_fake.process_calls - before;
    }
};

TEST(PollControlWord, DeviceLayerValue)
{
    qlm_cq_process_ctrl_t c;
    c.val = QLM_CQ_PROCESS_DEVICE_LAYER;
    EXPECT_EQ(c.process_valid, 1u);
    EXPECT_EQ(c.process_flag, 0u);
    EXPECT_EQ(c.caller_id, 5u);
    EXPECT_EQ(c.exp_cqe_number, 0xFFFFu);
}

// The driver is asked only for erases in flight (queue 3) or while the
// internal read queue has commands out, never with polling off or on a
// removed drive.
TEST_F(Polling, PollGate)
{
    struct Row {
        const char *name;
        xt_u16 qid;
        xt_32 erases;
        xt_32 q2_out;
        xt_u8 fm;
        xt_32 removed;
        int want_calls;
    } rows[] = {
        {"idle erase queue", 3, 0, 0, 0, 0, 0},
        {"erase pending", 3, 1, 0, 0, 0, 1},
        {"erase pending, polling off", 3, 1, 0, 1, 0, 0},
        {"erase pending, removed", 3, 1, 0, 0, 1, 0},
        {"direct writes, reads idle", 5, 1, 0, 0, 0, 0},
        {"direct writes, reads out", 5, 0, 2, 0, 0, 1},
        {"internal reads out", 2, 0, 1, 0, 0, 1},
        {"internal reads idle", 2, 0, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        qlm_atomic_set(&d.bcp->erase_pending_count, r.erases);
        qlm_atomic_set(&d.q(2)->acmd_otd, r.q2_out);
        d.ccp->param.fm = r.fm;
        qlm_atomic_set(&d.ccp->surprising_remove, r.removed);
        EXPECT_EQ(poll(r.qid), r.want_calls) << r.name;
        if (r.want_calls) {
            EXPECT_EQ(g_fake.last_qp, &d.qp_tokens[r.qid]) << r.name;
            EXPECT_EQ(g_fake.last_ctrl, QLM_CQ_PROCESS_DEVICE_LAYER) << r.name;
        }
    }
}

TEST_F(Polling, MissingDriverQueueIsReported)
{
    qlm_atomic_set(&d.bcp->erase_pending_count, 1);
    d.drvq[3].driver_qp = nullptr;
    EXPECT_EQ(poll(3), 0);
    EXPECT_NE(con.take().find("QUEUE pointer is corrupted"), std::string::npos);
    EXPECT_EQ(cmpl_cmds_poll_new(31, 3, nullptr), 0) << "a drive that is not open";
}

TEST_F(Polling, WaitHelpers)
{
    // No direct write outstanding: finished, and queue 5 is not polled while
    // the internal read queue is idle.
    EXPECT_EQ(direct_write_finished(d.fmp), 1);
    EXPECT_EQ(g_fake.process_calls, 0);

    // A direct read completes during the poll of queue 2.
    g_fake.auto_complete = true;
    CbRecord rec;
    xt_u16 fid = get_app_cmd_id_new(d.fmp, QLM_HWQ_INTERNAL_READ);
    rvn_app_cmd_new *s = d.slot(QLM_HWQ_INTERNAL_READ, fid);
    s->rw.opcode = qlm_cmd_read;
    s->app_ctrl.cb = record_cb;
    s->app_ctrl.context = &rec;
    ASSERT_EQ(fm_submit_app_cmd(d.fmp, QLM_HWQ_INTERNAL_READ, fid, &FM_SUBMIT_READ, 0), NO_ERROR);
    EXPECT_EQ(d.otd(QLM_HWQ_INTERNAL_READ), 1);
    EXPECT_EQ(direct_read_finished_new(d.fmp), 1);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(direct_read_finished_new(d.fmp), 1);
}

TEST_F(Polling, CheckpointQueueRoom)
{
    // One checkpoint needs 6 x (blk0_page_data_unit + 1) commands of room.
    xt_32 room = QLM_APPQ_CREDIT - 6 * (d.ccp->cf.blk0_page_data_unit + 1);
    qlm_atomic_set(&d.q(5)->acmd_otd, room);
    EXPECT_EQ(is_chkpt_q_full(d.fmp), 0);
    qlm_atomic_set(&d.q(5)->acmd_otd, room + 1);
    EXPECT_EQ(is_chkpt_q_full(d.fmp), 1);
    qlm_atomic_set(&d.q(5)->acmd_otd, 0);
    EXPECT_EQ(is_chkpt_q_full(d.fmp), 0);
}

// Which busy queue makes the drive not idle, in which state, and what is
// printed.
TEST_F(Polling, IdleTest)
{
    const xt_u32 grp = QLM_HWQ_HOST_READ_BASE + kR;   // first queue of the write group
    struct Row {
        const char *name;
        xt_u8 state;
        xt_u8 stop_internal;
        xt_u32 busy_q;            // kQueues: none
        xt_u8 want;
        const char *must;         // expected message or null
        const char *must_not;     // message that must not appear or null
    } rows[] = {
        {"nothing outstanding", STS_RUN, 0, kQueues, 1, nullptr, nullptr},
        {"stream-1 write", STS_RUN, 0, 1, 0, nullptr, "queue id"},
        {"stream-1 write, outside run", STS_SHUTDOWN, 0, 1, 0, "queue id 1h has outstanding commands", nullptr},
        {"stream-1 write, sealing", STS_SHUTDOWN_SEAL_PRE_STREAM, 0, 1, 1, nullptr, nullptr},
        {"stream-0 flush queue", STS_RUN, 0, 0, 1, nullptr, nullptr},
        {"stream-1 program queue", STS_RUN, 0, 10, 1, nullptr, nullptr},
        {"host read queue", STS_RUN, 0, 17, 0, nullptr, "read queue id"},
        {"host read queue, outside run", STS_WAIT_SHUTDOWN, 0, 17, 0, "read queue id 11h has outstanding", nullptr},
        {"stream-0 program queue", STS_RUN, 0, grp, 1, nullptr, nullptr},
        {"stream-0 write", STS_RUN, 0, grp + 3, 0, "start 18 end 23", "has outstanding commands\n"},
        {"stream-3 program", STS_RUN, 0, grp + 2, 1, "queue id 14h has outstanding commands start 18 end 23",
         nullptr},
        {"stream-3 write, internal stop", STS_RUN, 1, grp + 1, 0, "start 18", nullptr},
    };
    for (const Row &r : rows) {
        TestDrive t;
        qlm_os_clock_use_virtual(1000000000ull);
        t.sch->system_task_state = r.state;
        t.sch->stop_rvn_internal = r.stop_internal;
        t.sch->time_1ms = 5 << 10;
        t.sch->print_flag_1sec = 4;
        if (r.busy_q < kQueues)
            get_app_cmd_id_new(t.fmp, static_cast<xt_u16>(r.busy_q));
        (void)con.take();
        EXPECT_EQ(all_nvme_queue_is_empty(t.fmp), r.want) << r.name;
        std::string out = con.take();
        if (r.must) {
            EXPECT_NE(out.find(r.must), std::string::npos) << r.name << ": " << out;
        }
        if (r.must_not) {
            EXPECT_EQ(out.find(r.must_not), std::string::npos) << r.name << ": " << out;
        }
        EXPECT_EQ(t.sch->print_flag_1sec, 5u) << r.name;

        // Within the same second and the 10 s gap nothing is printed again.
        EXPECT_EQ(all_nvme_queue_is_empty(t.fmp), r.want) << r.name;
        EXPECT_EQ(con.take(), "") << r.name;
        qlm_os_clock_use_real();
    }
}

TEST_F(Polling, PendingHostDataWrites)
{
    const xt_u32 grp = QLM_HWQ_HOST_READ_BASE + kR;
    get_app_cmd_id_new(d.fmp, static_cast<xt_u16>(grp));        // stream-0 programs: not counted
    get_app_cmd_id_new(d.fmp, static_cast<xt_u16>(grp + 1));    // stream-3 write
    get_app_cmd_id_new(d.fmp, static_cast<xt_u16>(grp + 3));    // stream-0 writes
    get_app_cmd_id_new(d.fmp, static_cast<xt_u16>(grp + 4));
    get_app_cmd_id_new(d.fmp, static_cast<xt_u16>(grp + 4));
    get_app_cmd_id_new(d.fmp, 1);                                // stream-1 write: not counted
    EXPECT_EQ(get_nvme_queue_write_reqs_num(kDev), 4u);
    EXPECT_EQ(get_nvme_queue_write_reqs_num(31), 0u);
}

}  // namespace
