// The NAND log's host side: record layout, the closing of a buffer half, the
// ring states of a fresh table and of a restore, the page reader, and the
// shutdown on drives with and without a log. The log thread is held, so the
// halves stay as the appends leave them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "block.h"
#include "fake_driver_services.h"
#include "ftl_fixture.h"
#include "log.h"
#include "os/os_control.h"

namespace {

constexpr xt_u8 DEV = 6;
// Size of one half of a file's buffer: the second half's records start at data + B.
constexpr xt_u32 B = 65536;

class NandLogTest : public ::testing::Test {
protected:
    // The tests find a log without creating one, so it has to come up inside bare_controller. The
    // hold on the log thread is therefore placed before that call.
    void SetUp() override
    {
        qlm_os_console_capture(true);
        qlm_os_hold_threads("qlm_nand_log_thread");
        ccp = bare_controller(DEV);
        ccp->cf.card_capacity = 1600;
    }
    void TearDown() override
    {
        // The thread never ran: no page is programmed, nothing to pad.
        qlm_nand_log_exit(DEV, 1);
        // The log hangs off the controller, so it is shut down before the controller is freed.
        // After a test that has already shut the log down, the exit in this function only reports
        // that.
        free_bare_controller(DEV);
        qlm_os_release_held_threads();
        qlm_os_console_capture(false);
    }

    nand_log_t *log() { return ccp->nand_log_print.log; }
    // Two steps: log_file[ft] turns the file type into an index, and that index selects the entry
    // in log_files. Like buf() and half(), this dereferences log(), which is null after
    // qlm_nand_log_exit.
    log_file_t *file(xt_u32 ft) { return &log()->nand_log_files->log_files[log()->log_file[ft]]; }
    dram_buff_t *buf(xt_u32 ft = LOG_FILE_SLOW) { return file(ft)->dram_buffer; }
    xt_32 half(xt_u32 h, xt_u32 ft = LOG_FILE_SLOW) { return qlm_atomic_read(&buf(ft)->b_info[h].status); }

    // Appends as the sink does: under logbuf_lock.
    void append(const std::string &text, xt_u32 ft = LOG_FILE_SLOW, xt_u64 ts = 5)
    {
        unsigned long flags;
        linux_spin_lock_irqsave(&ccp->nand_log_print.logbuf_lock, &flags);
        qlm_log_file_write(DEV, ft, RVN_SYS, PL_ERR, LOG_NEWLINE, ts, text.data(), (xt_u32)text.size());
        linux_spin_unlock_irqrestore(&ccp->nand_log_print.logbuf_lock, flags);
    }

    rvn_controller *ccp = nullptr;
};

// Collects the text of each record the parser accepts. The lambda captures nothing, so the vector
// travels through ctx. Texts are cut by text_len because no terminator can be relied on: a
// 1000-byte text fills its 1024-byte record exactly, leaving no padding.
std::vector<std::string> texts(const xt_u8 *page, xt_u32 len)
{
    std::vector<std::string> out;
    nand_log_parse_page(
        page, len,
        [](void *ctx, const msg_info *h, const char *t) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(t, h->text_len);
        },
        &out);
    return out;
}

TEST_F(NandLogTest, RecordLayout)
{
    EXPECT_EQ(nand_log_record_size(100), 128u);  // 24 + 100 rounded up to 104
    EXPECT_EQ(nand_log_record_size(0), 24u);
    append(std::string(100, 'a'));
    append("second");
    const dram_buff_t *d = buf();
    msg_info h;
    memcpy(&h, d->data, sizeof h);
    EXPECT_EQ(h.len, 128);
    EXPECT_EQ(h.text_len, 100);
    EXPECT_EQ(h.ts_nsec, 5u);
    EXPECT_EQ(h.module, RVN_SYS);
    EXPECT_EQ(h.flags, LOG_NEWLINE);
    for (xt_u32 i = 124; i < 128; i++) EXPECT_EQ(d->data[i], 0) << "padding byte " << i;
    // The text "second" has 6 bytes, padded to 8, and with the 24-byte header takes 32. The
    // sequence number below counts records, not bytes.
    EXPECT_EQ(d->log_next_idx, 128u + 32u);
    EXPECT_EQ(d->log_next_seq, 2u);
    EXPECT_EQ(texts(d->data, d->log_next_idx), (std::vector<std::string>{std::string(100, 'a'), "second"}));
}

TEST_F(NandLogTest, AHalfClosesWhenTheNextRecordAndAnEndMarkDoNotFit)
{
    const std::string t(1000, 'x');  // 1024-byte records
    const xt_u32 s = nand_log_record_size(1000);
    // 65511 / 1024 gives 63 records, which end at 64512. A 64th would need 64512 + 1024 + 24 =
    // 65560 bytes, more than the half has.
    const xt_u32 fit = (B - 24 - 1) / s;  // records with n + s + 24 < B
    for (xt_u32 i = 0; i < fit; i++) append(t);
    EXPECT_EQ(half(0), LOG_FILE_ALLOC);
    EXPECT_EQ(qlm_atomic_read(&log()->flush_required), 0);
    // Record 64 closes half 0, asks for a flush and is itself stored at the start of half 1, so
    // the switch loses nothing.
    append(t);
    EXPECT_EQ(half(0), LOG_FILE_BUF_FULL);
    EXPECT_EQ(qlm_atomic_read(&log()->flush_required), 1);
    EXPECT_EQ(buf()->cur_nand_write_pos, 1u);
    // The end mark is a zeroed header behind the last record, at 64512. It lets the parser be
    // given the whole half and still stop after the 63 records.
    for (xt_u32 i = 0; i < 24; i++) EXPECT_EQ(buf()->data[fit * s + i], 0) << "end mark";
    EXPECT_EQ(texts(buf()->data, B).size(), fit);
    EXPECT_EQ(texts(buf()->data + B, buf()->log_next_idx - B), std::vector<std::string>{t});

    // The second half full too while the first is still waiting: records are
    // dropped, never written over a half that waits or is being programmed.
    for (xt_u32 i = 1; i < fit; i++) append(t);
    const xt_u32 at = buf()->log_next_idx;
    const xt_u64 seq = buf()->log_next_seq;
    // A dropped record moves neither the index nor the sequence number, and half 1 stays open
    // instead of being marked full, since there is no free half to switch to.
    append(t);
    EXPECT_EQ(buf()->log_next_idx, at);
    EXPECT_EQ(buf()->log_next_seq, seq);
    EXPECT_EQ(half(1), LOG_FILE_ALLOC);
}

TEST_F(NandLogTest, FilesAndRingsOfTheCapacityClass)
{
    ASSERT_NE(log(), nullptr);
    const nand_ring_buf_t *slow = file(LOG_FILE_SLOW)->ring, *fast = file(LOG_FILE_FAST)->ring;
    ASSERT_EQ(slow->blk_num, 21u);
    EXPECT_EQ(slow->blk[0].start_pba, 0x290u);
    // Block 7 lies 0x90 above block 0, which is not a multiple of 7. The blocks are not evenly
    // spaced, so an address has to come from the list and cannot be computed from the index.
    EXPECT_EQ(slow->blk[7].start_pba, 0x320u);
    ASSERT_EQ(fast->blk_num, 7u);
    EXPECT_EQ(fast->blk[6].start_pba, 0x280u);
    for (xt_u32 i = 0; i < slow->blk_num; i++) EXPECT_EQ(slow->blk[i].state, (xt_u32)LOG_BLK_UNUSED);
    // The configuration's die tables are the same lists.
    EXPECT_EQ(g_logfile_blockmap[0].block_list[20], 0x3F0u);
    EXPECT_EQ(g_logfile_blockmap_tsb[1].nblocks, 22u);
    EXPECT_EQ(g_logfile_blockmap_tsb[0].block_list, nullptr);
    EXPECT_EQ(nand_log_capacity_class(3840), 1);
    EXPECT_EQ(nand_log_capacity_class(15400), 3);
    // A capacity that belongs to no class yields -1, which must not be used as a table index.
    EXPECT_EQ(nand_log_capacity_class(1000), -1);
}

TEST_F(NandLogTest, FreshTableAndRestore)
{
    auto owned = std::make_unique<block_ctrl>();
    block_ctrl &bc = *owned;
    ccp->blk_ctrl = &bc;
    nand_log_blk_erase_state(DEV);
    const nand_ring_buf_t *r = file(LOG_FILE_SLOW)->ring;
    for (xt_u32 i = 0; i < r->blk_num; i++) EXPECT_EQ(r->blk[i].state, (xt_u32)LOG_BLK_ERASED);
    EXPECT_EQ(r->cur_wr_blk, 0u);
    // The erase position runs one block ahead of the write position, here and in the saved
    // positions below.
    EXPECT_EQ(r->cur_erase_blk, 1u);

    // Saved positions of both files.
    bc.block_manager.update_parm[0] = {0x2A0 + (5u << ccp->cf.sw_off_pg), 1, 2};
    bc.block_manager.update_parm[1] = {0x260, 4, 5};
    nand_log_update_info(DEV);
    EXPECT_EQ(r->cur_wr_blk, 1u);
    EXPECT_EQ(r->cur_erase_blk, 2u);
    EXPECT_EQ(r->blk[1].cur_wr_pba, 0x2A0u + (5u << ccp->cf.sw_off_pg));
    EXPECT_EQ(file(LOG_FILE_FAST)->ring->cur_wr_blk, 4u);
    std::string out = qlm_os_console_take();
    EXPECT_TRUE(contains(out, "nand_log_update_info file_id 0 cur_wr_blk: 1 cur_erase_blk: 2"));
    EXPECT_FALSE(contains(out, "It is a software update"));

    // One file without a saved position (a software update): every block of
    // both rings counts as erased.
    bc.block_manager.update_parm[1] = {0, 0, 0};
    nand_log_update_info(DEV);
    out = qlm_os_console_take();
    EXPECT_TRUE(contains(out, "It is a software update"));
    EXPECT_TRUE(contains(out, "nand_log_blk_erase_state"));
    for (xt_u32 i = 0; i < r->blk_num; i++) EXPECT_EQ(r->blk[i].state, (xt_u32)LOG_BLK_ERASED);
    // The block_ctrl dies with this scope, while TearDown still calls qlm_nand_log_exit on the
    // controller, so the pointer must not outlive it.
    ccp->blk_ctrl = nullptr;
}

TEST_F(NandLogTest, ShutdownSavesPositionsOnceAndStopsRecords)
{
    auto owned = std::make_unique<block_ctrl>();
    block_ctrl &bc = *owned;
    ccp->blk_ctrl = &bc;
    nand_log_blk_erase_state(DEV);
    qlm_nand_log_exit(DEV, 1);  // from an assert: nothing is padded
    EXPECT_EQ(ccp->nand_log_print.log, nullptr);
    EXPECT_EQ(qlm_atomic_read(&ccp->nand_log_print.thread_exited), 1);
    EXPECT_TRUE(contains(qlm_os_console_take(), "qlm_nand_log_exit exit"));
    // The second call finds thread_exited set and only logs that, even though its last argument
    // now differs.
    qlm_nand_log_exit(DEV, 0);
    EXPECT_TRUE(contains(qlm_os_console_take(), "qlm_nand_log_exit Thread has already exited"));
    rvn_log(DEV, RVN_SYS, PL_ERR, "after exit\n");  // nothing to store into, nothing breaks
    ccp->blk_ctrl = nullptr;
}

TEST(NandLogTypes, NoLogOnTypesWithPageTablesOrWithoutBlockLists)
{
    qlm_os_console_capture(true);
    struct {
        xt_u8 type;
        xt_u32 cap;
    } cases[] = {{2, 1600}, {3, 1600}, {5, 3200}, {0, 12800}, {1, 1600}};
    for (auto c : cases) {
        // A zeroed controller is built by hand so that type, capacity and buffer size are in place
        // before qlm_nand_log_init runs. It is entered in g_rvn_ctrl first because the log
        // functions receive only the device number.
        rvn_controller *ccp = static_cast<rvn_controller *>(calloc(1, sizeof(rvn_controller)));
        ccp->rvn_devID = DEV;
        ccp->cf.nand_type = c.type;
        ccp->cf.card_capacity = c.cap;
        // Types 0 and 1 get a real buffer size, so a size of zero cannot be what denies them a
        // log.
        ccp->sw_cfg.nand_log_each_buf_size = c.type == 1 ? 98304 : c.type == 0 ? 65536 : 0;
        g_rvn_ctrl[DEV] = ccp;
        qlm_nand_log_init(DEV);
        EXPECT_EQ(ccp->nand_log_print.log, nullptr) << "type " << (int)c.type << " cpcty " << c.cap;
        // With no log, the remaining entry points still have to return: the erase does nothing
        // harmful, the dump gives a negated error code and the exit comes back.
        nand_log_blk_erase_state(DEV);
        EXPECT_EQ(qlm_nand_log_dump(DEV, LOG_FILE_SLOW, nullptr, nullptr), -(xt_64)ERROR_INVALID_PARAM);
        qlm_nand_log_exit(DEV, 0);
        g_rvn_ctrl[DEV] = nullptr;
        free(ccp);
    }
    EXPECT_TRUE(contains(qlm_os_console_take(), "Unsupported cpcty for TSB nand: 1600 0"));
    qlm_os_console_capture(false);
}

TEST(NandLogParse, StopsAtTheEndMarkAndAtHeadersThatDoNotHold)
{
    std::vector<xt_u8> page(512, 0);
    // Writes a header and its text at off. Both lengths are passed separately so that a case can
    // make them contradict each other.
    auto put = [&](xt_u32 off, xt_u16 len, xt_u16 text_len, const char *text) {
        msg_info h{};
        h.len = len;
        h.text_len = text_len;
        memcpy(page.data() + off, &h, sizeof h);
        memcpy(page.data() + off + 24, text, strlen(text));
    };
    put(0, 32, 3, "one");
    put(32, 32, 3, "two");
    EXPECT_EQ(texts(page.data(), 512), (std::vector<std::string>{"one", "two"}));  // zero header ends it
    struct {
        xt_u16 len, text_len;
    } bad[] = {{16, 0}, {33, 3}, {32, 9}, {512, 3}};
    for (auto b : bad) {
        // Each case overwrites the same slot behind the two good records, so the count stays 2
        // only if the bad header is rejected.
        put(64, b.len, b.text_len, "bad");
        EXPECT_EQ(texts(page.data(), 512).size(), 2u) << b.len << "/" << b.text_len;
    }
    // Record one ends at 32. Record two would end at 64, beyond the 40 bytes given, so it is left
    // out although its header is valid.
    EXPECT_EQ(texts(page.data(), 40).size(), 1u) << "a record past the page";
}

}  // namespace
