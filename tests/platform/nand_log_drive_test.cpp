// The NAND log of a drive across processes, through the entry points the
// driver uses: records stored while the drive runs are programmed into the
// log blocks of the simulated NAND, the orderly close pads the page in
// progress and saves where each file goes on, the next process appends after
// it (across a block boundary, erasing ahead), and the log-dump reader finds
// every record of both lives in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "block.h"
#include "driver/qlmv_test.h"
#include "log.h"
#include "platform/drive_process.h"
#include "qlm_linux_funcs.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"

namespace {

class NandLogDrive : public DriveProcess {
protected:
    static log_file_t *slow(rvn_controller *ccp)
    {
        nand_log_t *log = ccp->nand_log_print.log;
        return &log->nand_log_files->log_files[log->log_file[LOG_FILE_SLOW]];
    }

    // The half records go to, read under the lock records are appended
    // under.
    static xt_u32 write_pos(const log_file_t *f)
    {
        nand_log_print_t *lp = &rvn_get_ctrl(kIdx)->nand_log_print;
        unsigned long flags;
        linux_spin_lock_irqsave(&lp->logbuf_lock, &flags);
        const xt_u32 pos = f->dram_buffer->cur_nand_write_pos;
        linux_spin_unlock_irqrestore(&lp->logbuf_lock, flags);
        return pos;
    }

    // The half not being filled is free again (its page is programmed).
    static int other_half_free(void *arg)
    {
        const log_file_t *f = static_cast<const log_file_t *>(arg);
        return qlm_atomic_read(&f->dram_buffer->b_info[1 - write_pos(f)].status) == LOG_FILE_ALLOC;
    }

    // Stores n records "<tag> <i>" padded to `width` characters. Whenever a
    // half closes, waits until its page is programmed, so that no record is
    // dropped for want of a free half.
    static void store(rvn_controller *ccp, const char *tag, int n, int width)
    {
        log_file_t *f = slow(ccp);
        for (int i = 0; i < n; i++) {
            const xt_u32 pos = write_pos(f);
            qlm_dbgmsg(kIdx, RVN_SYS, PL_ERR, "%s %05d %-*s\n", tag, i, width, "");
            if (write_pos(f) != pos) {
                for (int k = 0; k < 1000 && !other_half_free(f); k++)
                    qlm_thread_wait_event_timeout(&f->log->cb_wait, other_half_free, f, 10);
                ASSERT_TRUE(other_half_free(f)) << "page of record " << i << " not programmed";
            }
        }
    }

    // Numbers of the dumped records that carry `tag`, in dump order.
    static std::vector<int> numbers(const std::vector<std::string> &texts, const std::string &tag)
    {
        std::vector<int> out;
        for (const std::string &t : texts)
            if (t.compare(0, tag.size() + 1, tag + " ") == 0) out.push_back(std::stoi(t.substr(tag.size() + 1, 5)));
        return out;
    }

    static std::vector<std::string> dump(xt_u32 file, xt_64 *count)
    {
        std::vector<std::string> texts;
        *count = qlm_nand_log_dump(
            kIdx, file,
            [](void *ctx, const msg_info *h, const char *t) {
                static_cast<std::vector<std::string> *>(ctx)->emplace_back(t, h->text_len);
            },
            &texts);
        return texts;
    }

    static std::vector<int> upto(int n)
    {
        std::vector<int> v(n);
        for (int i = 0; i < n; i++) v[i] = i;
        return v;
    }
};

TEST_F(NandLogDrive, RecordsSurviveRestartsAndAreAppendedAfter)
{
    // First process: about two and a half pages of records.
    ASSERT_EQ(start_process(), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    ASSERT_NE(ccp->nand_log_print.log, nullptr);
    ASSERT_EQ(qlm_atomic_read(&ccp->nand_log_print.init_done), 1);
    store(ccp, "first", 3500, 10);
    const nand_ring_buf_t *r = slow(ccp)->ring;
    EXPECT_EQ(r->cur_wr_blk, 0u);
    close_in_order();
    std::string out = qlm_os_console_take();
    EXPECT_NE(out.find("pad_remaining_buffer_for_gracefulsd cur_wr_blk: 0 cur_erase_blk: 1"), std::string::npos);

    // Second process: the log goes on after the padded page, then fills past
    // the end of its first block (records of about 900 bytes, 70 a page).
    ASSERT_EQ(start_process(), NO_ERROR);
    ccp = rvn_get_ctrl(kIdx);
    out = qlm_os_console_take();
    EXPECT_EQ(out.find("It is a software update"), std::string::npos);
    const xt_u32 page = 1u << ccp->cf.sw_off_pg;
    char want[96];
    snprintf(want, sizeof want, "nand_log_update_info file_id 0 cur_wr_blk: 0 cur_erase_blk: 1 cur_wr_pba: 0x%x",
             g_logfile_blockmap[0].block_list[0] + 3 * page);
    EXPECT_NE(out.find(want), std::string::npos) << "three pages written in the first life";
    const int big = 70 * ((int)ccp->cf.num_pg + 2);
    store(ccp, "second", big, 880);
    r = slow(ccp)->ring;
    EXPECT_EQ(r->cur_wr_blk, 1u) << "the writer moved to the erased block ahead";
    EXPECT_EQ(r->cur_erase_blk, 2u);
    // The block FTL's stop: the log shuts down first, then the reader runs.
    qlm_nand_log_exit(kIdx, 0);
    const nand_log_update_param &u = ccp->blk_ctrl->block_manager.update_parm[LOG_FILE_SLOW];
    EXPECT_EQ(u.nand_log_cur_wr_blk, 1u);
    xt_64 n = 0;
    std::vector<std::string> texts = dump(LOG_FILE_SLOW, &n);
    EXPECT_EQ(n, (xt_64)texts.size());
    EXPECT_EQ(numbers(texts, "first"), upto(3500));
    EXPECT_EQ(numbers(texts, "second"), upto(big));
    // Every record of the first life comes before every one of the second,
    // the drive's own messages in between.
    size_t last_first = 0, first_second = texts.size();
    for (size_t i = 0; i < texts.size(); i++) {
        if (texts[i].rfind("first ", 0) == 0) last_first = i;
        if (texts[i].rfind("second ", 0) == 0 && first_second == texts.size()) first_second = i;
    }
    EXPECT_LT(last_first, first_second);
    EXPECT_NE(std::find(texts.begin() + last_first, texts.begin() + first_second, "Nand_log_init_done bit set!"),
              texts.begin() + first_second);
    // The fast file has never been written.
    EXPECT_TRUE(dump(LOG_FILE_FAST, &n).empty());
    EXPECT_EQ(n, 0);
    close_in_order();
}

// Once armed, the first command of the log's thread (its page write) waits
// in its submission, counted and its half in programming, until the log's
// shutdown has begun (records stop), and then goes to the card: its
// completion comes while the shutdown runs.
struct SlowLogCommand {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<int> held{0};
    static inline rvn_controller *ccp = nullptr;
    static void submit(void *, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *, qlmv_submit_answer *)
    {
        if (!armed.load()) return;
        const char *name = linux_get_task_name(linux_get_current());
        if (!name || strcmp(name, "qlm_nand_log_thread") != 0) return;
        if (held.fetch_add(1) != 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (qlm_atomic_read(&ccp->nand_log_print.init_done) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// A page write of the log still on its way when the log shuts down as after
// an assert (nothing padded, nothing waited for on the way): the shutdown
// waits for its completion, which marks its half and wakes the log's queue,
// before it frees the files. The write is held in its submission until the
// shutdown has begun, so that it is on its way in every round however
// loaded the machine is.
TEST_F(NandLogDrive, ShutdownWaitsForThePageWriteOnItsWay)
{
    static qlmv_test_hooks hooks{};
    hooks.submit = SlowLogCommand::submit;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(start_process(), NO_ERROR);
        rvn_controller *ccp = rvn_get_ctrl(kIdx);
        SlowLogCommand::ccp = ccp;
        SlowLogCommand::held = 0;
        SlowLogCommand::armed = true;
        qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
        log_file_t *f = slow(ccp);
        dram_buff_t *d = f->dram_buffer;
        const xt_u32 pos = write_pos(f);
        for (int i = 0; i < 10000 && write_pos(f) == pos; i++)
            qlm_dbgmsg(kIdx, RVN_SYS, PL_ERR, "%s %05d %-*s\n", "on-its-way", i, 400, "");
        ASSERT_NE(write_pos(f), pos) << "no half closed";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (SlowLogCommand::held.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(SlowLogCommand::held.load(), 0) << "the log's page write was never submitted";
        EXPECT_EQ(qlm_atomic_read(&d->b_info[pos].status), LOG_FILE_BUF_IN_PRG);
        qlm_nand_log_exit(kIdx, 1);
        SlowLogCommand::armed = false;
        qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
        EXPECT_EQ(qlm_atomic_read(&ccp->nand_log_print.cbs_in_flight), 0);
        EXPECT_EQ(ccp->nand_log_print.log, nullptr);
        const std::string out = qlm_os_console_take();
        EXPECT_EQ(out.find("never came"), std::string::npos) << out;
        close_in_order();
    }
}

// Once armed, the card takes every command of the log's thread and never
// answers it: a page write (or erase ahead) it holds across a power cut.
struct HeldLogCommands {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<int> held{0};
    static void submit(void *, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *, qlmv_submit_answer *a)
    {
        if (!armed.load()) return;
        const char *name = linux_get_task_name(linux_get_current());
        if (!name || strcmp(name, "qlm_nand_log_thread") != 0) return;
        a->action = QLMV_SUBMIT_ACCEPT;
        held++;
    }
};

// A cut while the card holds a page write of the log: the shutdown of the
// frozen drive's log keeps the files the write would mark, and the drive's
// release frees them with the write's context (the sanitizer's leak check
// at the end of the process sees nothing of either).
TEST_F(NandLogDrive, APageWriteHeldAtACutIsFreedWithTheDrive)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    rvn_controller *ccp = rvn_get_ctrl(kIdx);
    static qlmv_test_hooks hooks{};
    hooks.submit = HeldLogCommands::submit;
    HeldLogCommands::held = 0;
    HeldLogCommands::armed = true;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    log_file_t *f = slow(ccp);
    dram_buff_t *d = f->dram_buffer;
    const xt_u32 pos = write_pos(f);
    for (int i = 0; i < 10000 && write_pos(f) == pos; i++)
        qlm_dbgmsg(kIdx, RVN_SYS, PL_ERR, "%s %05d %-*s\n", "held", i, 400, "");
    ASSERT_NE(write_pos(f), pos) << "no half closed";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (HeldLogCommands::held.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(HeldLogCommands::held.load(), 0) << "the log's page write never reached the card";
    EXPECT_EQ(qlm_atomic_read(&d->b_info[pos].status), LOG_FILE_BUF_IN_PRG);
    (void)qlm_os_console_take();

    // The cut, and the block FTL's assert shutting the log down.
    ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
    freeze_rvn(kIdx);
    qlm_nand_log_exit(kIdx, 0);
    EXPECT_NE(ccp->nand_log_print.kept, nullptr) << "the files the held write marks are kept";
    EXPECT_EQ(ccp->nand_log_print.log, nullptr);
    stop_process();
    HeldLogCommands::armed = false;
    const std::string out = qlm_os_console_take();
    EXPECT_NE(out.find("qlm_nand_log_release 1 commands of the log never answered"), std::string::npos) << out;
}

}  // namespace
