// Support dumps of a running drive: the snapshot writes the command tables
// into its host log, where they read back, and takes no second snapshot
// while one runs; the superblock table lists every superblock (the short
// form only those in use); a read command prints as one line; a superblock
// beyond the table is refused; the buffer-to-NAND statistics print into the
// block log; the secure-erase test erases what the drive holds open.
#include <string>

#include "b2n_stat.h"
#include "block.h"
#include "running_drive.h"
#include "scheduler.h"
#include "secure_erase.h"
#include "support_dump.h"

namespace {

class SupportDump : public StartedDrive {
protected:
    static size_t count(const std::string &s, const std::string &what)
    {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
        return n;
    }
};

TEST_F(SupportDump, SnapshotOfARunningDriveReadsBack)
{
    qlm_os_console_capture(true, false);
    rvn_snapshot_tables(kRIdx);
    (void)qlm_os_console_take();
    EXPECT_EQ(__atomic_load_n(&ccp->scheduler->snapshot_table_on, __ATOMIC_ACQUIRE), 2);
    const std::string fcq = host_log(QLM_LOG_FCQ);
    EXPECT_NE(fcq.find("Snapshot of drive 12"), std::string::npos);
    EXPECT_NE(fcq.find("----App command table----"), std::string::npos);
    EXPECT_NE(fcq.find(" CID  OP   HOST_ADDR"), std::string::npos);
    // Both views: the host queues and the stream-0 block.
    EXPECT_NE(fcq.find("=========App qid <1>"), std::string::npos);
    EXPECT_NE(fcq.find("=========App qid <3>"), std::string::npos);
    EXPECT_GE(count(fcq, "----App command table----"), 2u);

    // A snapshot that is still running blocks the next one.
    __atomic_store_n(&ccp->scheduler->snapshot_table_on, 1, __ATOMIC_RELEASE);
    const size_t before = host_log(QLM_LOG_FCQ).size();
    rvn_snapshot_tables(kRIdx);
    EXPECT_NE(qlm_os_console_take().find("Re-entry SnapshotTable function.. exit."), std::string::npos);
    EXPECT_EQ(host_log(QLM_LOG_FCQ).size(), before);
    __atomic_store_n(&ccp->scheduler->snapshot_table_on, 2, __ATOMIC_RELEASE);
    qlm_os_console_capture(false);
}

TEST_F(SupportDump, SuperblockTables)
{
    qlm_os_console_capture(true, false);
    print_sblock(ccp->blk_ctrl);
    std::string blk = host_log(QLM_LOG_BLOCK);
    EXPECT_NE(blk.find("Start dumping all super blocks on the card"), std::string::npos);
    EXPECT_EQ(count(blk, "BLOCK["), ccp->cf.num_blk);
    EXPECT_EQ(count(blk, "End of block log"), 1u);
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    auto count_used = [&] {
        xt_u32 n = 0;
        for (xt_u32 s = 0; s < ccp->cf.num_blk; s++) n += sblock_status(&bm.blockTable[s]) != 0;
        return n;
    };
    // The running drive's free system can take a superblock meanwhile: take a
    // print during which the count held still.
    xt_u32 used = 0;
    for (int i = 0; i < 50; i++) {
        used = count_used();
        const size_t from = host_log(QLM_LOG_BLOCK).size();
        rvn_print_sblock(kRIdx);
        blk = host_log(QLM_LOG_BLOCK).substr(from);
        if (count_used() == used) break;
    }
    EXPECT_EQ(count(blk, "], phy blk "), used) << "the short form skips virgin superblocks";
    EXPECT_EQ(blk_status_show(kRIdx, 2), NO_ERROR);
    EXPECT_EQ(blk_status_show(kRIdx, ccp->cf.num_blk), ERROR_INVALID_PARAM);
    rvn_print_blk_statu(ccp->blk_ctrl);
    EXPECT_NE(qlm_os_console_take().find("rvn_print_blk_statu total used blk num"), std::string::npos);
    qlm_os_console_capture(false);
}

TEST_F(SupportDump, ReadCommandLine)
{
    rvn_app_cmd_new slot{};
    slot.app_ctrl.qid = 16;
    slot.app_ctrl.cid = 7;
    slot.app_ctrl.lba = 0x1234;
    slot.app_ctrl.read.sw_pba = 3ull << ccp->cf.sw_off_blk;
    slot.rw.opcode = qlm_cmd_read;
    qlm_os_console_capture(true, false);
    print_read_nvme_new(kRIdx, "test line", &slot, 0x10, 0x20);
    const std::string log = qlm_os_console_take();
    qlm_os_console_capture(false);
    EXPECT_NE(log.find("test line qid 16, cid [65535 7]: op 2"), std::string::npos);
    EXPECT_NE(log.find("lba 1234"), std::string::npos);
    EXPECT_NE(log.find("blk 3 pg 0"), std::string::npos);
    EXPECT_NE(log.find("ret[10 20]"), std::string::npos);
}

TEST_F(SupportDump, B2nStatPrintsTheRingIntoTheBlockLog)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    b2n_stat_record(bcp, 0xABCDE12345ull, 0x777000ull, 3);
    const xt_u32 len_lost = (xt_u32)qlm_atomic_read(&bcp->b2n_stat.cnt[B2N_STAT_LEN_LOST]);
    qlm_os_console_capture(true, false);
    rvn_dump_b2n_stat(kRIdx);
    (void)qlm_os_console_take();
    qlm_os_console_capture(false);
    const std::string blk = host_log(QLM_LOG_BLOCK);
    const size_t head = blk.find("hw_pba   sw_pba   b2n_size   recv_size    finished b2n_cmpl. cnt[");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(blk.find("abcde12345h,777000, 12360, 0, 0, 0\n", head), std::string::npos);
    // One line per entry between the header and the separator.
    const size_t body = blk.find('\n', head) + 1;
    const size_t sep = blk.find("---------------------", body);
    ASSERT_NE(sep, std::string::npos);
    EXPECT_EQ(count(blk.substr(body, sep - body), "\n"), (size_t)B2N_STAT_ENTRIES);
    EXPECT_NE(blk.find(" ----------End of B2nStat log, total size 300  invisible data lost " +
                       std::to_string(len_lost) + " b2n lost "),
              std::string::npos);
}

// The secure-erase test on a running drive: internal writes stop, the
// superblocks the streams hold open are sealed and, with every other used
// user superblock, erased; internal writes resume and the result is logged.
TEST_F(SupportDump, SecureEraseTestErasesWhatTheDriveHoldsOpen)
{
    ASSERT_NE(stream0_block(), 0xFFFFFFFFu);
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // The free system fills slots meanwhile: they are read under its lock.
    std::vector<xt_u32> open;
    unsigned long fl = 0;
    linux_write_lock_irqsave(&ccp->blk_ctrl->blk_fifo_lock, &fl);
    for (const qlm_active_blk &a : bm.blk_fifo.blk_list)
        if (a.blk_id >= 2 && a.blk_id < ccp->cf.num_blk) open.push_back(a.blk_id);
    linux_write_unlock_irqrestore(&ccp->blk_ctrl->blk_fifo_lock, fl);
    ASSERT_FALSE(open.empty());
    qlm_os_console_capture(true, false);
    rvn_secure_erase_test(kRIdx, 0);
    const std::string log = qlm_os_console_take();
    qlm_os_console_capture(false);
    EXPECT_NE(log.find(" rvn_secure_erase_test, status 0h   ~~~~~~~~~~~"), std::string::npos);
    EXPECT_EQ(ccp->scheduler->stop_rvn_internal, 0);
    for (xt_u32 s : open) EXPECT_EQ(bm.blockTable[s].erased_by_se, SE_ERASED) << "superblock " << s;
    // The streams still point at the erased superblocks: the drive is let go
    // without its orderly close.
    stop();
}

} // namespace
