// Completion dispatch and status decoding.
#include "cmdengine_fixture.h"

namespace {

// Feeds hand-built completion records to the status decoder, the part counter, the CRC counters
// and the dispatcher, then checks the result code, the console text, the issuer's callback and the
// slot count. take() claims a slot, and cmpl_of() builds a completion carrying that slot's own
// queue and command ids, by which the dispatcher finds the slot again. Rows of one table share one
// drive, so whatever a row must not inherit is set or cleared inside the loop. The erase round
// trip goes through the fake driver instead, from submission to poll.
class Completion : public ::testing::Test {
protected:
    TestDrive d;
    Console con;

    // The opcode is set here because taking a slot zeroes it and cmpl_of() copies it into the
    // completion. The queue must still have a free slot, as the index is used unchecked.
    rvn_app_cmd_new *take(xt_u16 qid, xt_u8 opcode)
    {
        xt_u16 fid = get_app_cmd_id_new(d.fmp, qid);
        rvn_app_cmd_new *s = d.slot(qid, fid);
        s->rw.opcode = opcode;
        return s;
    }

    // Queue and command ids come from the control word that taking the slot stamped, so the slot
    // has to be taken first. Fields not set here stay zero, among them idx, which the multi-part
    // write test sets itself.
    qlm_nvme_cmpl cmpl_of(const rvn_app_cmd_new *s, xt_u32 result, xt_u32 ext = 0, xt_u16 status = 0)
    {
        qlm_nvme_cmpl c{};
        c.result = result;
        c.ext_result = ext;
        c.status = status;
        c.sq_id = static_cast<xt_u16>(s->app_ctrl.qid);
        c.command_id = static_cast<xt_u16>(s->app_ctrl.cid);
        c.opcode = s->rw.opcode;
        return c;
    }
};

// Every status the decoder knows, with the result code it maps to.
TEST_F(Completion, DecodingTable)
{
    constexpr xt_u32 NA = 0xFF;
    // An erase passes on 0xE0 and also on 0x123400E0, while 0xE1 and 0 fail. A program passes on
    // 0x10E0 or 0x30000000 but not on 0x30000001, and in page-in mode even 0x01 passes. The flush
    // and write rows pass with nonzero results. A read fails on 0x1 or 0x10000 but not on 0x7FF0,
    // and raw mode forgives ext 0x80 though not result 0x4.
    struct Row {
        const char *name;
        xt_u8 opcode;
        xt_u16 qid;
        xt_u32 direct_mode;   // reads
        xt_u32 parity_mode;   // programs and reads
        // Superblock 5 gives address 5000000h, the one the expected messages print. The number
        // decides the header rows: ext 0x80 is forgiven in superblock 1 and is a media error in
        // superblock 2.
        xt_u32 sblock;
        xt_u8 state;
        // 0xFFFF outranks the result: the first row carries 0xE0, a good erase, and still wants
        // ERROR_DEVICE_GONE.
        xt_u16 status;
        xt_u32 result;
        xt_u32 ext;
        qlmError want;
        const char *msg;      // expected in the log, or null
    } rows[] = {
        {"drive gone, erase", qlm_cmd_erase, 3, NA, 0, 5, STS_RUN, 0xFFFF, 0xE0, 0, ERROR_DEVICE_GONE, nullptr},
        {"drive gone, read", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0xFFFF, 0, 0, ERROR_DEVICE_GONE, nullptr},
        {"erase ok", qlm_cmd_erase, 3, NA, 0, 5, STS_RUN, 0, 0x000000E0, 0, NO_ERROR, nullptr},
        {"erase ok, high bits", qlm_cmd_erase, 3, NA, 0, 5, STS_RUN, 0, 0x123400E0, 0, NO_ERROR, nullptr},
        {"erase failed plane", qlm_cmd_erase, 3, NA, 0, 5, STS_RUN, 0, 0x000000E1, 0, ERROR_MEDIA_ERROR,
         "Find erase fll at swpba 5000000h                                 with fll code e1h"},
        {"erase all planes", qlm_cmd_erase, 3, NA, 0, 5, STS_RUN, 0, 0, 0, ERROR_MEDIA_ERROR, "Find erase fll"},
        {"program ok", qlm_cmd_buf2nand, 10, NA, 1, 5, STS_RUN, 0, 0x10E0, 0, NO_ERROR, nullptr},
        {"program pf flush", qlm_cmd_buf2nand, 10, NA, 1, 5, STS_RUN, 0, 0x30000000, 0, NO_ERROR, nullptr},
        {"program page-in", qlm_cmd_buf2nand, 10, NA, RAID_PAGEINOUT, 5, STS_RUN, 0, 0x01, 0, NO_ERROR, nullptr},
        {"program failed", qlm_cmd_buf2nand, 10, NA, 1, 5, STS_RUN, 0, 0x01, 0, ERROR_MEDIA_ERROR,
         "Find buf to nand status NOT E0 at                                 swpba 5000000h with status code 1h"},
        {"program pf flush and fail", qlm_cmd_buf2nand, 10, NA, 1, 5, STS_RUN, 0, 0x30000001, 0, ERROR_MEDIA_ERROR,
         nullptr},
        {"flush", qlm_cmd_flush, 0, NA, 0, 5, STS_RUN, 0, 0x1, 0, NO_ERROR, nullptr},
        {"write", qlm_cmd_write, 1, NA, 0, 5, STS_RUN, 0, 0xFFFFFFFF, 0xFF, NO_ERROR, nullptr},
        {"read clean", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0, 0, NO_ERROR, nullptr},
        {"read erased bit alone", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0x20000000, 0, NO_ERROR, nullptr},
        {"read decode iterations only", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0x00007FF0, 0, NO_ERROR, nullptr},
        {"read error bit", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0x1, 0, ERROR_MEDIA_ERROR, nullptr},
        {"read error plane 2", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0x10000, 0, ERROR_MEDIA_ERROR, nullptr},
        {"read header cut bit", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0, 0x1, ERROR_MEDIA_ERROR, nullptr},
        {"read from buffer with error", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0x1001, 0, ERROR_MEDIA_ERROR,
         "got read from buffer eor warning"},
        {"host crc after run", qlm_cmd_read, 16, 0, 0, 5, STS_RUN, 0, 0x4, 0, ERROR_MEDIA_ERROR,
         "got pure crc eor warning"},
        // Corrupt data is never good data, whatever the system state.
        {"host crc before run", qlm_cmd_read, 17, 0, 0, 5, STS_WAIT_FREE_READY, 0, 0x4, 0, ERROR_MEDIA_ERROR,
         "got pure crc eor warning"},
        {"host non-media crc", qlm_cmd_read, 16, 0, 0, 5, STS_RUN, 0, 0, 0x80, ERROR_MEDIA_ERROR, "got pure crc"},
        {"internal crc", qlm_cmd_read, 2, 0, 0, 5, STS_RUN, 0, 0x4, 0, ERROR_MEDIA_ERROR, nullptr},
        {"raw with crc", qlm_cmd_read, 2, RAID_RAW, 0, 5, STS_RUN, 0, 0x4, 0, ERROR_MEDIA_ERROR, nullptr},
        {"raw non-media crc", qlm_cmd_read, 2, RAID_RAW, 0, 5, STS_RUN, 0, 0, 0x80, NO_ERROR, nullptr},
        {"raw erased and ext", qlm_cmd_read, 2, RAID_RAW, 0, 5, STS_RUN, 0, 0x20000000, 0x81, NO_ERROR, nullptr},
        {"header sb1 ext crc", qlm_cmd_read, 2, RAID_HEADER, 0, 1, STS_RUN, 0, 0, 0x80, NO_ERROR,
         "workaround header extract err"},
        {"header sb1 read error", qlm_cmd_read, 2, RAID_HEADER, 0, 1, STS_RUN, 0, 0x2, 0, ERROR_MEDIA_ERROR,
         nullptr},
        {"header sb2 ext crc", qlm_cmd_read, 2, RAID_HEADER, 0, 2, STS_RUN, 0, 0, 0x80, ERROR_MEDIA_ERROR, nullptr},
        {"parity-buffer read", qlm_cmd_read, 2, 0, RAID_PARITY_WRITE, 5, STS_RUN, 0, 0x1, 0, ERROR_MEDIA_ERROR,
         "parityout err"},
    };
    for (const Row &r : rows) {
        d.sch->system_task_state = r.state;
        // Slots are not given back between rows; the table is far shorter than the 1280 slots of a
        // queue, so none runs out.
        rvn_app_cmd_new *s = take(r.qid, r.opcode);
        if (r.direct_mode != NA)
            s->app_ctrl.read.direct_mode = r.direct_mode;
        s->rw.slba.slba_rd.parity_mode = r.parity_mode;
        s->app_ctrl.read.sw_pba = d.pba_in_sblock(r.sblock);
        qlm_nvme_cmpl c = cmpl_of(s, r.result, r.ext, r.status);
        (void)con.take();
        EXPECT_EQ(find_errcode_mq_new(d.ccp, s, &c, d.pba_in_sblock(r.sblock)), r.want) << r.name;
        std::string out = con.take();
        // A null msg leaves the log unchecked; it does not demand silence.
        if (r.msg) {
            EXPECT_NE(out.find(r.msg), std::string::npos) << r.name << ": " << out;
        }
    }
}

TEST_F(Completion, ReadResultClassification)
{
    // The erased bit wins over the CRC bit, so 0x20000004 is an erased page. 0x4 alone is a CRC
    // error, but 0x8004 is a read error. 0x10000 gives no error here, although the decoder above
    // fails a read with that result.
    struct Row {
        xt_u32 result;
        xt_u32 want;
    } rows[] = {
        {0x20000004, ERROR_ERASED_PAGE}, {0x4, ERROR_CRC},   {0x8004, ERROR_READ_ERROR}, {0x1000, NO_ERROR},
        {0x1, ERROR_READ_ERROR},         {0x8, ERROR_READ_ERROR}, {0x10000, NO_ERROR},   {0, NO_ERROR},
    };
    for (const Row &r : rows) {
        // Starts as a junk value, so rows that want NO_ERROR prove that the code is written for
        // them too.
        xt_u32 code = 0xDEAD;
        is_crc_eor_or_erased_page(d.ccp, r.result, &code);
        EXPECT_EQ(code, r.want) << std::hex << r.result;
    }
}

TEST_F(Completion, WritePartsCompleteOnce)
{
    rvn_app_cmd_new *s = take(1, qlm_cmd_write);
    // Three parts are expected. Each call adds its last argument to the count, and the answer
    // stays 0 until the count reaches the length, here on the third call.
    s->app_ctrl.length = 3;
    EXPECT_EQ(app_cmd_cmpl_check_new(d.fmp, s, qlm_cmd_write, 1), 0u);
    EXPECT_EQ(app_cmd_cmpl_check_new(d.fmp, s, qlm_cmd_write, 1), 0u);
    EXPECT_EQ(app_cmd_cmpl_check_new(d.fmp, s, qlm_cmd_write, 1), 1u);
    // The placement series of a compressed write completes second.
    EXPECT_EQ(app_cmd_cmpl_check_new(d.fmp, s, qlm_cmd_dcewrite, 2), 0u);
    // The second series counts from zero against the same length: 2 + 1 = 3 ends it, and the
    // answer 2 tells it apart from the end of the plain write, which gave 1.
    EXPECT_EQ(app_cmd_cmpl_check_new(d.fmp, s, qlm_cmd_dcewrite, 1), 2u);

    d.ccp->perf_profiling = 1;
    rvn_app_cmd_new *one = take(d.mq.ioq_config.rdq_per_unit + 19, qlm_cmd_write);
    one->app_ctrl.length = 1;
    EXPECT_EQ(app_cmd_cmpl_check_new(d.fmp, one, qlm_cmd_write, 1), 1u);
    EXPECT_EQ(d.q(kR + 19)->cmd_returned, 1u);
}

TEST_F(Completion, NonMediaCrcCounters)
{
    // At most one counter moves per call. Ext 0x80 counts as non-media even beside result 0x4, and
    // 0x4 with ext 0 counts for the compression path. An additional 0x1 in either word, or the
    // erased bit 0x20000000, leaves both counters alone.
    struct Row {
        xt_u32 result, ext;
        int non_media, comp_path;
    } rows[] = {
        {0, 0x80, 1, 0}, {0x4, 0, 0, 1}, {0x4, 0x80, 1, 0}, {0x5, 0x80, 0, 0},
        {0x4, 0x1, 0, 0}, {0x20000004, 0, 0, 0}, {0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        BLOCK_MANAGER &bm = d.bcp->block_manager;
        // The counters sit unaligned in the packed record: copied, not loaded.
        auto get = [](const qlm_atomic_t *c) { xt_32 v; memcpy(&v, c, sizeof(v)); return v; };
        // Both counters are cleared for each row because they add up on the shared drive:
        // uncleared, the second row would still see the first row's non-media count of 1.
        const xt_32 zero = 0;
        memcpy(&bm.non_media_crc_err_cnt, &zero, sizeof(zero));
        memcpy(&bm.compression_path_err_cnt, &zero, sizeof(zero));
        update_non_media_crc_err_cnts(d.fmp, r.result, r.ext);
        EXPECT_EQ(get(&bm.non_media_crc_err_cnt), r.non_media) << std::hex << r.result << " " << r.ext;
        EXPECT_EQ(get(&bm.compression_path_err_cnt), r.comp_path) << std::hex << r.result;
    }
}

// The erase path end to end: taken slot, submission to the driver, the
// driver's completion processing, the dispatcher and the issuer's callback.
TEST_F(Completion, EraseRoundTrip)
{
    struct Case {
        xt_u32 result;
        qlmError want;
    } cases[] = {{0xE0, NO_ERROR}, {0xE3, ERROR_MEDIA_ERROR}, {0x00, ERROR_MEDIA_ERROR}};
    for (const Case &c : cases) {
        // The fake driver holds the completion until the queue is polled, which is why the
        // callback count is still 0 right after submission.
        g_fake.auto_complete = true;
        g_fake.result = c.result;
        CbRecord rec;
        xt_u16 fid = get_app_cmd_id_new(d.fmp, QLM_HWQ_ERASE);
        rvn_app_cmd_new *s = d.slot(QLM_HWQ_ERASE, fid);
        s->rw.opcode = qlm_cmd_erase;
        s->rw.slba.erase.pba = 0x1234;
        s->rw.length = 7;
        s->app_ctrl.cp = CP_DEFAULT;
        // Superblock 0 would not do here, since a failed erase there asserts instead of calling
        // the issuer.
        s->app_ctrl.erase.sw_pba = d.pba_in_sblock(9);
        s->app_ctrl.cb = record_cb;
        s->app_ctrl.context = &rec;
        // Set by hand, since polling the erase queue reaches the driver only while an erase is
        // pending. The completion takes it back to 0, for failed erases too.
        qlm_atomic_set(&d.bcp->erase_pending_count, 1);
        ASSERT_EQ(fm_submit_app_cmd(d.fmp, QLM_HWQ_ERASE, fid, &FM_SUBMIT_NAND, 0), NO_ERROR);
        EXPECT_EQ(rec.calls, 0);

        qlm_cq_process_ctrl_t ctrl;
        ctrl.val = QLM_CQ_PROCESS_DEVICE_LAYER;
        EXPECT_EQ(cmpl_cmds_poll_new(kDev, QLM_HWQ_ERASE, &ctrl), 1);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.status, c.want) << std::hex << c.result;
        // A failed erase returns its slot and its outstanding count just as a good one does.
        EXPECT_EQ(d.free_cnt(QLM_HWQ_ERASE), QLM_APPQ_SLOTS);
        EXPECT_EQ(d.otd(QLM_HWQ_ERASE), 0);
        EXPECT_EQ(qlm_atomic_read(&d.bcp->erase_pending_count), 0);
    }
}

// An erase that fails in superblock 0 (the checkpoint area) stops the drive:
// the assert runs, the issuer is not called and the slot stays taken.
TEST_F(Completion, EraseFailureInSuperblockZeroAsserts)
{
    CbRecord rec;
    rvn_app_cmd_new *s = take(QLM_HWQ_ERASE, qlm_cmd_erase);
    s->app_ctrl.cp = CP_DEFAULT;
    s->app_ctrl.erase.sw_pba = d.pba_in_sblock(0) + 0x30;
    s->app_ctrl.cb = record_cb;
    s->app_ctrl.context = &rec;
    qlm_atomic_set(&d.bcp->erase_pending_count, 1);
    // Starts as ready, so that the change to CSP_FREEZE checked below shows what the assert did.
    qlm_atomic_set(&d.sch->device_ready, CSP_READY);
    qlm_nvme_cmpl c = cmpl_of(s, 0x00);
    EXPECT_EQ(erase_nvme_cmpl(d.fmp, &c, 0), ERROR_ASSERT);
    const std::string log = con.take();
    EXPECT_NE(log.find("EHANDLE:Found erase fll at block 0 \t\t\t\t eorcodes 0, pba 30h"), std::string::npos) << log;
    EXPECT_NE(log.find("FTL assert error at function erase_nvme_cmpl"), std::string::npos);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(d.free_cnt(QLM_HWQ_ERASE), QLM_APPQ_SLOTS - 1);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->erase_pending_count), 1);
    EXPECT_EQ(qlm_atomic_read(&d.sch->device_ready), CSP_FREEZE);
}

TEST_F(Completion, DispatchGates)
{
    CbRecord rec;
    rvn_app_cmd_new *s = take(QLM_HWQ_ERASE, qlm_cmd_erase);
    s->app_ctrl.cb = record_cb;
    s->app_ctrl.context = &rec;
    // One completion is sent three times. That works because a dropped completion leaves the slot
    // taken, so only the last send, which gets through, finishes the command.
    qlm_nvme_cmpl c = cmpl_of(s, 0xE0);

    // Frozen: dropped silently, the slot stays taken.
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 1);
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(con.take(), "");
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 0);

    // After the last shutdown state: discarded with a message.
    d.sch->system_task_state = STS_SHUTDOWN_END;
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_EQ(rec.calls, 0);
    EXPECT_NE(con.take().find("RVN is exit: discard cmd cmpl: op code 240  sq_id 3, command_id 0"),
              std::string::npos);
    EXPECT_EQ(d.free_cnt(QLM_HWQ_ERASE), QLM_APPQ_SLOTS - 1);

    // A surprise-removed drive keeps dispatching.
    qlm_atomic_set(&d.ccp->surprising_remove, 1);
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(d.free_cnt(QLM_HWQ_ERASE), QLM_APPQ_SLOTS);
}

TEST_F(Completion, UnknownOpcodeAndUnknownSlotTouchNothing)
{
    rvn_app_cmd_new *s = take(4, qlm_cmd_write);
    qlm_nvme_cmpl c = cmpl_of(s, 0);
    // The slot holds a write, but the dispatcher goes by the opcode in the completion, so the
    // command is not finished and its slot stays taken.
    c.opcode = qlm_cmd_loopback;
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_NE(con.take().find("Write unknown op code 246  sq_id 4, command_id 0"), std::string::npos);
    EXPECT_EQ(d.free_cnt(4), QLM_APPQ_SLOTS - 1);

    // One past the last queue, one past the last slot of a real queue, and both ids at their
    // maximum.
    struct {
        xt_u16 sq_id, command_id;
    } bad[] = {{kQueues, 0}, {4, QLM_APPQ_SLOTS}, {0xFFFF, 0xFFFF}};
    for (const auto &b : bad) {
        qlm_nvme_cmpl x{};
        x.opcode = qlm_cmd_erase;
        x.result = 0xE0;
        x.sq_id = b.sq_id;
        x.command_id = b.command_id;
        EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &x), 0);
        EXPECT_NE(con.take().find("no slot for op code 240"), std::string::npos);
    }
    EXPECT_EQ(rvn_cmpl_driver_cb(nullptr, &c), 0);
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, nullptr), 0);
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
}

// A multi-part write reaches its issuer once, after its last part, and only
// then gives its slot back.
TEST_F(Completion, WriteCompletionReachesIssuerOnce)
{
    CbRecord rec;
    rvn_app_cmd_new *s = take(QLM_HWQ_S2_WRITE, qlm_cmd_write);
    // Two parts, each with its own completion. The first only raises the part count; the second
    // finishes the command.
    s->app_ctrl.length = 2;
    s->app_ctrl.cb = record_cb;
    s->app_ctrl.context = &rec;
    qlm_nvme_cmpl c = cmpl_of(s, 0x100);
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_EQ(rec.calls, 0);
    c.idx = 1;
    EXPECT_EQ(rvn_cmpl_driver_cb(&d.mq, &c), 0);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(d.free_cnt(QLM_HWQ_S2_WRITE), QLM_APPQ_SLOTS);
}

}  // namespace
