// Driver stand-in: the device list and its open rules, the card services,
// submission and completion delivery (completion thread and polling), a
// drive that goes away, exactly-once delivery, and the host part of an open.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "driver/qlmv_internal.h"
#include "driver/qlmv_test.h"
#include "qlm_linux_funcs.h"
#include "simdrive/sim_cmd.h"
#include "os/os_control.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_nor.h"

namespace {

constexpr int kIdx = 5;
constexpr const char *kNode = "/dev/qlmv5";
constexpr xt_u64 kPollAll = 0xFFFF5001ULL;

// Collects what the delivery path hands out.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<qlm_nvme_cmpl> got;
    std::vector<int> in_irq;
    std::vector<std::thread::id> by;

    static int take(void *ctx, void *cmpl)
    {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> g(r->m);
        r->got.push_back(*static_cast<qlm_nvme_cmpl *>(cmpl));
        r->in_irq.push_back(linux_irq_count());
        r->by.push_back(std::this_thread::get_id());
        r->cv.notify_all();
        return 0;
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return got.size();
    }
};

// Two threads of a test taking turns: each waits for the step the other sets.
struct Steps {
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    void wait(int s)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return step >= s; });
    }
    void set(int s)
    {
        std::lock_guard<std::mutex> g(m);
        step = s;
        cv.notify_all();
    }
};

class Driver : public ::testing::Test {
protected:
    qlmv_drive *d = nullptr;
    handle h{};
    const qlm_board_nand_type *desc = nullptr;
    Recorder rec;

    void SetUp() override
    {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        ASSERT_EQ(qlmv_attach(kIdx, &cfg), NO_ERROR);
        d = qlmv_drive_at(kIdx);
        ASSERT_NE(d, nullptr);
        desc = sim_drive_descriptor(qlmv_media(d));
        ASSERT_EQ(qlm_device_open(kNode, &h), 1);
        qlmv_set_cmpl_target(d, Recorder::take, &rec);
    }
    void TearDown() override
    {
        while (qlmv_open_count(d) > 0)
            qlm_device_close(h);
        EXPECT_EQ(qlmv_detach(kIdx), NO_ERROR);
    }

    xt_u64 hw(xt_u32 block, xt_u32 page, xt_u32 die)
    {
        sim_hw_addr a{block, page, 0, die / 16, die % 16, 0, 0};
        return sim_hw_encode(desc, &a);
    }
    int erase(xt_u16 qid, xt_u16 cid, xt_u32 block = 2)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_erase;
        c.length = 7;
        c.slba.erase.pba = hw(block, 0, 0);
        return qlmv_submit(d, qid, cid, &c, nullptr);
    }
    // A flush of stream 1: it programs the programs held for their group,
    // whose records go to their own queue.
    int flush_s1(xt_u16 cid)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_flush;
        const xt_u64 pba = hw(3, 0, 0);
        c.extctr.flush.ppba = static_cast<xt_u32>(pba);
        c.slba.flush.ppba_h8 = static_cast<xt_u8>(pba >> 32);
        c.slba.flush.fpba = pba;
        c.slba.flush.stream = 1;
        return qlmv_submit(d, QLM_HWQ_FLUSH, cid, &c, nullptr);
    }
    // A program the card holds until its parity group is complete.
    int held_program(xt_u16 cid)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_buf2nand;
        c.extctr.b2n.stream = 1;
        c.slba.b2n.pba = hw(3, 0, 0);
        c.slba.b2n.parity_mode = 1;
        return qlmv_submit(d, QLM_HWQ_S1_B2N, cid, &c, nullptr);
    }
};

// ---------------------------------------------------------------------------
// Device list and open rules
// ---------------------------------------------------------------------------

TEST_F(Driver, OpenCountsAndRefusals)
{
    handle h2{};
    EXPECT_EQ(qlm_device_open(kNode, &h2), 2);
    EXPECT_EQ(h2.fdk, h.fdk);
    EXPECT_EQ(qlm_device_close(h2), 1);

    struct Case {
        const char *name;
        const char *node;
    } refused[] = {
        {"not attached", "/dev/qlmv6"},
        {"leading zero is another name", "/dev/qlmv05"},
        {"no index", "/dev/qlmv"},
        {"other prefix", "/dev/nvme5"},
    };
    for (const auto &c : refused) {
        handle x{};
        EXPECT_LT(qlm_device_open(c.node, &x), 0) << c.name;
    }
    EXPECT_LT(qlm_device_open(nullptr, &h2), 0);
    EXPECT_LT(qlm_device_open(kNode, nullptr), 0);

    // The list refuses a second drive on an index, indices beyond the table
    // and a detach while the node is open.
    qlmv_attach_cfg cfg;
    qlmv_default_attach_cfg(&cfg);
    EXPECT_EQ(qlmv_attach(kIdx, &cfg), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_EQ(qlmv_attach(32, &cfg), ERROR_INVALID_PARAM);
    EXPECT_EQ(qlmv_attach(-1, &cfg), ERROR_INVALID_PARAM);
    EXPECT_EQ(qlmv_detach(kIdx), ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_EQ(qlmv_detach(6), ERROR_INVALID_PARAM);

    // Closing below zero is refused and a closed handle serves nothing.
    EXPECT_EQ(qlm_device_close(h), 0);
    EXPECT_LT(qlm_device_close(h), 0);
    EXPECT_EQ(qlm_reg_read(h, 0x8280), 0xFFFFFFFFu);
    EXPECT_EQ(qlm_spi_init(h), -ENODEV);
    EXPECT_EQ(erase(3, 1), -ENODEV);
    handle junk{};
    junk.fdk = &rec;
    EXPECT_LT(qlm_device_close(junk), 0);
    EXPECT_EQ(qlm_get_card_feature(junk, 10, &rec, 384), -ENODEV);
}

TEST_F(Driver, GoneDriveCannotBeOpened)
{
    qlmv_set_gone(d, true);
    handle x{};
    EXPECT_EQ(qlm_device_open(kNode, &x), -ENODEV);
    qlmv_set_gone(d, false);
    EXPECT_EQ(qlm_device_open(kNode, &x), 2);
    qlm_device_close(x);
}

// ---------------------------------------------------------------------------
// Card services
// ---------------------------------------------------------------------------

TEST_F(Driver, RegistersAndDescriptor)
{
    qlm_reg_write(h, 0x8280, 0x1000035);
    EXPECT_EQ(qlm_reg_read(h, 0x8280), 0x1000035u);
    EXPECT_EQ(qlm_reg_read(h, 0x100054), sim_reg_read(sim_drive_regs(qlmv_media(d)), 0x100054));

    qlm_board_nand_type got;
    std::memset(&got, 0xA5, sizeof got);
    ASSERT_EQ(qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, &got, sizeof got), 0);
    EXPECT_EQ(std::memcmp(&got, desc, sizeof got), 0);
    EXPECT_EQ(qlm_get_card_feature(h, 9, &got, sizeof got), -EINVAL);
    EXPECT_EQ(qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, &got, 100), -EINVAL);
    EXPECT_EQ(qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, nullptr, sizeof got), -EINVAL);
}

TEST_F(Driver, NorNeedsTheRightSpiMode)
{
    constexpr xt_u32 kAddr = 0x100000;
    std::vector<xt_u8> buf(64), pat(64);
    for (size_t i = 0; i < pat.size(); ++i)
        pat[i] = static_cast<xt_u8>(0xF0 | (i & 0xF));

    EXPECT_EQ(qlm_nor_flash_read(h, kAddr, 64, buf.data()), -EIO);
    ASSERT_EQ(qlm_spi_init_read_only(h), 0);
    EXPECT_EQ(qlm_nor_flash_read(h, kAddr, 64, buf.data()), 0);
    EXPECT_EQ(spi_write_data(h, kAddr, 64, pat.data()), -EPERM);
    EXPECT_EQ(spi_erase_data(h, kAddr, 4096), -EPERM);

    ASSERT_EQ(qlm_spi_init(h), 0);
    ASSERT_EQ(spi_erase_data(h, kAddr, 4096), 0);
    ASSERT_EQ(spi_write_data(h, kAddr, 64, pat.data()), 0);
    ASSERT_EQ(qlm_nor_flash_read(h, kAddr, 64, buf.data()), 0);
    EXPECT_EQ(buf, pat);
    // A program only clears bits, as NOR does.
    std::vector<xt_u8> ones(64, 0x3C);
    ASSERT_EQ(spi_write_data(h, kAddr, 64, ones.data()), 0);
    ASSERT_EQ(qlm_nor_flash_read(h, kAddr, 64, buf.data()), 0);
    EXPECT_EQ(buf[1], static_cast<xt_u8>(0xF1 & 0x3C));

    // The flash erases every whole sub-sector a range touches.
    ASSERT_EQ(spi_erase_data(h, kAddr + 1, 16), 0);
    ASSERT_EQ(qlm_nor_flash_read(h, kAddr, 64, buf.data()), 0);
    EXPECT_EQ(buf, std::vector<xt_u8>(64, 0xFF));
    EXPECT_EQ(spi_erase_data(h, SIM_NOR_SIZE - 4096, 8192), -EINVAL);
    EXPECT_EQ(qlm_nor_flash_read(h, 0x08000000 - 8, 64, buf.data()), -EINVAL);
    EXPECT_EQ(qlm_nor_flash_read(h, kAddr, 64, nullptr), -EINVAL);
    qlm_spi_exit(h);
    EXPECT_EQ(qlm_nor_flash_read(h, kAddr, 64, buf.data()), -EIO);
}

TEST_F(Driver, LifeCountersStoreTheWholeRecord)
{
    xt_u32 w[4] = {9, 9, 9, 9};
    ASSERT_EQ(qlm_lifecnt_read(h, 2, w), 0);
    EXPECT_EQ(w[0] | w[1] | w[2] | w[3], 0u);
    const xt_u32 first[4] = {500, 40, 70, 6};
    ASSERT_EQ(qlm_lifecnt_add(h, first), 0);
    // A smaller record replaces the stored one; nothing is summed.
    const xt_u32 second[4] = {300, 50, 60, 7};
    ASSERT_EQ(qlm_lifecnt_add(h, second), 0);
    ASSERT_EQ(qlm_lifecnt_read(h, 2, w), 0);
    EXPECT_EQ(std::vector<xt_u32>(w, w + 4), std::vector<xt_u32>(second, second + 4));
    EXPECT_EQ(qlm_lifecnt_read(h, 1, w), -EINVAL);
    EXPECT_EQ(qlm_lifecnt_add(h, nullptr), -EINVAL);
}

TEST_F(Driver, SmallCardServices)
{
    struct Case {
        const char *name;
        int got;
        int want;
    };
    const xt_u16 reset_ok[3] = {0x1FFF, 1, 2}, reset_bad[3] = {0x0FFF, 1, 2};
    xt_u32 flag = 7, value = 7;
    Case cases[] = {
        {"nor dump off", driver_nor_dump_ctrl(h, 0, 0), 0},
        {"nor dump sector 15", driver_update_nor_dump_sector(h, 15), 0},
        {"nor dump sector 16", driver_update_nor_dump_sector(h, 16), -EINVAL},
        {"nand reset", qlm_nand_reset(h, reset_ok), 0},
        {"nand reset without tag", qlm_nand_reset(h, reset_bad), -EINVAL},
        {"nand reset null", qlm_nand_reset(h, nullptr), -EINVAL},
        {"capacitor threshold", qlm_capacitor_issue(h, 0, 144), 0},
        {"capacitor command 4", qlm_capacitor_issue(h, 4, 0), -EINVAL},
        {"feature data", qlm_vu_get_feat_data(h, 1, &flag, &value), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(flag, 0u);
    qlm_capacitor_issue(h, 2, 0);
    EXPECT_NE(qlm_capacitor_issue(h, 3, 0), 0);

    qlmv_inject_feat_data(d, 1, true, 61440);
    ASSERT_EQ(qlm_vu_get_feat_data(h, 1, &flag, &value), 0);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(value, 61440u);
    ASSERT_EQ(qlm_vu_get_feat_data(h, 2, &flag, &value), 0);
    EXPECT_EQ(flag, 0u);
}

// ---------------------------------------------------------------------------
// Submission and completion delivery
// ---------------------------------------------------------------------------

TEST_F(Driver, CompletionThreadDeliversInInterruptContext)
{
    rvn_nvme_rw_command c{};
    c.opcode = qlm_cmd_erase;
    c.length = 7;
    c.command_id = 0x1234;
    c.slba.erase.pba = hw(2, 0, 0);
    ASSERT_EQ(qlmv_submit(d, QLM_HWQ_ERASE, 77, &c, nullptr), 0);
    EXPECT_EQ(c.command_id, 0x1234);   // the caller's command is not touched
    ASSERT_TRUE(rec.wait_for(1));
    const qlm_nvme_cmpl r = rec.got[0];
    EXPECT_EQ(r.sq_id, QLM_HWQ_ERASE);
    EXPECT_EQ(r.command_id, 77);
    EXPECT_EQ(r.opcode, qlm_cmd_erase);
    EXPECT_EQ(r.result & 0xFF, QLM_NAND_STATUS_OK);
    EXPECT_EQ(r.nvmeq, qlmv_queue_qp(d, QLM_HWQ_ERASE));
    EXPECT_GT(rec.in_irq[0], 0);
    EXPECT_EQ(linux_irq_count(), 0);

    EXPECT_EQ(qlm_get_nvmeq_sq_pt(h, QLM_HWQ_ERASE, 0), 1u);
    EXPECT_EQ(qlm_get_nvmeq_sq_pt(h, QLM_HWQ_ERASE, 1), 1u);
    EXPECT_EQ(qlm_get_nvmeq_cq_pt(h, QLM_HWQ_ERASE, 0), 1u);
    EXPECT_EQ(qlm_get_nvmeq_cq_pt(h, QLM_HWQ_ERASE, 1), 1u);
    EXPECT_EQ(qlm_get_nvmeq_cq_phase(h, QLM_HWQ_ERASE), 1u);

    // Refusals queue nothing and leave the pointers alone.
    EXPECT_EQ(erase(static_cast<xt_u16>(qlmv_queue_count(d)), 1), -EINVAL);
    c.opcode = 0x7E;
    EXPECT_LT(qlmv_submit(d, QLM_HWQ_ERASE, 78, &c, nullptr), 0);
    EXPECT_EQ(qlm_get_nvmeq_sq_pt(h, QLM_HWQ_ERASE, 0), 1u);

    // An invalid command completes with its status and names no slot.
    ASSERT_EQ(qlm_submit_invalid_cmd(h, 4), 0);
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.got[1].opcode, qlm_cmd_invalid);
    EXPECT_EQ(rec.got[1].command_id, 0xFFFF);
    EXPECT_NE(rec.got[1].status, 0);
}

// A short delay of the submitting thread after a command goes to the card
// with the thread's next command, which the card takes at the gap's end; the
// completion thread hands its record out then.
TEST_F(Driver, ShortDelayAfterACommandPacesTheCard)
{
    simdrive_cmd *card = qlmv_test_card(d);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 1), 0);
    qlm_udelay(QLM_OS_CARD_GAP_MAX_US);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 2, 3), 0);
    EXPECT_EQ(simdrive_gapped_cmds(card), 1u);
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.got[0].command_id, 1);
    EXPECT_EQ(rec.got[1].command_id, 2);
    // A delay after a command the card refused is no gap (it waits), nor is
    // a command without a delay before it gapped.
    EXPECT_EQ(erase(static_cast<xt_u16>(qlmv_queue_count(d)), 3), -EINVAL);
    const auto t0 = std::chrono::steady_clock::now();
    qlm_udelay(QLM_OS_CARD_GAP_MAX_US);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(QLM_OS_CARD_GAP_MAX_US));
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 4, 4), 0);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 5, 5), 0);
    EXPECT_EQ(simdrive_gapped_cmds(card), 1u);
    ASSERT_TRUE(rec.wait_for(4));
}

TEST_F(Driver, ProcessCqHandsOutOneQueue)
{
    ASSERT_EQ(qlmv_set_dce_irq(h, 0), 0);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 10), 0);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 11), 0);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 12), 0);
    ASSERT_EQ(erase(QLM_HWQ_S2_WRITE, 20), 0);
    void *q3 = qlmv_queue_qp(d, QLM_HWQ_ERASE);
    void *q4 = qlmv_queue_qp(d, QLM_HWQ_S2_WRITE);
    // A submitter taken off its CPU between two commands looks to the card
    // like one that paused, and the card takes the next command only at the
    // pause's end: wait until every record is in its queue's ring (the
    // pointer query collects the queue from the card, handing out nothing).
    auto in_ring = [&](xt_u32 qid) {
        return qlm_get_nvmeq_cq_pt(h, qid, 0) - qlm_get_nvmeq_cq_pt(h, qid, 1);
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((in_ring(QLM_HWQ_ERASE) < 3 || in_ring(QLM_HWQ_S2_WRITE) < 1) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Bits 16-31 of the control word limit the entries taken.
    const xt_u64 two = (2ULL << 16) | 1;
    EXPECT_EQ(qlmv_process_cq(q3, 1, two), 2);
    EXPECT_EQ(qlmv_process_cq(q3, 1, kPollAll), 1);
    EXPECT_EQ(qlmv_process_cq(q3, 1, kPollAll), 0);
    ASSERT_EQ(rec.count(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.got[i].sq_id, QLM_HWQ_ERASE);
        EXPECT_EQ(rec.got[i].command_id, 10 + i);   // in order
        EXPECT_EQ(rec.in_irq[i], 0);                // the poller's own context
    }
    EXPECT_EQ(qlm_get_nvmeq_cq_pt(h, QLM_HWQ_S2_WRITE, 0) - qlm_get_nvmeq_cq_pt(h, QLM_HWQ_S2_WRITE, 1), 1u);
    EXPECT_EQ(qlmv_process_cq(q4, 1, kPollAll), 1);
    EXPECT_EQ(rec.got[3].command_id, 20);

    EXPECT_EQ(qlmv_process_cq(nullptr, 1, kPollAll), -EINVAL);
    EXPECT_EQ(qlmv_process_cq(&rec, 1, kPollAll), -EINVAL);

    // Interrupts back on: the thread delivers again.
    ASSERT_EQ(qlmv_set_dce_irq(h, 1), 0);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 13), 0);
    ASSERT_TRUE(rec.wait_for(5));
    EXPECT_GT(rec.in_irq[4], 0);
}

// A poll of one queue leaves another queue's record in the card (it keeps a
// list per queue); the submitter the card rang for it hands it out at the
// end of its poll, once.
TEST_F(Driver, RecordCollectedForAnotherQueueIsStillHandedOut)
{
    ASSERT_TRUE(qlmv_poll_begin(d));
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 30), 0);   // rings this thread: nobody is woken
    EXPECT_EQ(qlmv_process_cq(qlmv_queue_qp(d, QLM_HWQ_S1_WRITE), 1, kPollAll), 0);
    qlmv_poll_end(d);
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.got[0].sq_id, QLM_HWQ_ERASE);
    EXPECT_EQ(rec.got[0].command_id, 30);
    EXPECT_EQ(rec.count(), 1u);
}

// Two submitters poll at once: each collects and hands out its own queue,
// and the other submitter's record completes on that submitter's thread
// when its poll ends (nobody is woken for it).
TEST_F(Driver, APollLeavesAnotherPollingSubmittersRecordToIt)
{
    Steps steps;
    std::thread::id other_id;
    std::thread other([&] {
        other_id = std::this_thread::get_id();
        ASSERT_TRUE(qlmv_poll_begin(d));
        EXPECT_EQ(erase(QLM_HWQ_ERASE, 40, 2), 0);
        steps.set(1);
        steps.wait(2);
        qlmv_poll_end(d);
    });
    steps.wait(1);
    ASSERT_TRUE(qlmv_poll_begin(d));
    ASSERT_EQ(erase(QLM_HWQ_S2_WRITE, 41, 3), 0);
    qlmv_poll_end(d);   // hands out its own record only
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.got[0].command_id, 41);
    EXPECT_EQ(rec.by[0], std::this_thread::get_id());
    steps.set(2);
    other.join();
    ASSERT_TRUE(rec.wait_for(2));
    EXPECT_EQ(rec.got[1].command_id, 40);
    EXPECT_EQ(rec.by[1], other_id);
    EXPECT_EQ(rec.in_irq[1], 0);
}

// A command's records for another queue (a flush programs the programs held
// for their group) go out on the submitter's thread when nobody polls that
// queue, and are left to the queue's poller when somebody does.
TEST_F(Driver, RecordsForAnotherQueueGoToItsPollerOrTheSubmitter)
{
    Steps steps;
    auto by_cid = [&](xt_u16 cid) {
        std::lock_guard<std::mutex> g(rec.m);
        for (size_t i = 0; i < rec.got.size(); ++i)
            if (rec.got[i].command_id == cid)
                return std::make_pair(rec.by[i], rec.in_irq[i]);
        return std::make_pair(std::thread::id(), -1);
    };
    const std::thread::id me = std::this_thread::get_id();

    // Nobody polls the program's queue: the flush's submitter hands out both.
    ASSERT_EQ(held_program(60), 0);
    EXPECT_EQ(rec.count(), 0u);
    ASSERT_TRUE(qlmv_poll_begin(d));
    ASSERT_EQ(flush_s1(61), 0);
    qlmv_poll_end(d);
    ASSERT_EQ(rec.count(), 2u);
    EXPECT_EQ(by_cid(60), std::make_pair(me, 0));
    EXPECT_EQ(by_cid(61), std::make_pair(me, 0));

    // The program's submitter still polls: its record waits for it.
    std::thread::id other_id;
    std::thread other([&] {
        other_id = std::this_thread::get_id();
        ASSERT_TRUE(qlmv_poll_begin(d));
        EXPECT_EQ(held_program(62), 0);
        steps.set(1);
        steps.wait(2);
        qlmv_poll_end(d);
    });
    steps.wait(1);
    ASSERT_TRUE(qlmv_poll_begin(d));
    ASSERT_EQ(flush_s1(63), 0);
    qlmv_poll_end(d);
    EXPECT_EQ(rec.count(), 3u);
    EXPECT_EQ(by_cid(63), std::make_pair(me, 0));
    steps.set(2);
    other.join();
    ASSERT_TRUE(rec.wait_for(4));
    EXPECT_EQ(by_cid(62), std::make_pair(other_id, 0));
    EXPECT_EQ(rec.count(), 4u);
}

// A released queue drops what nobody took, in the queue or still in the card.
TEST_F(Driver, ReleasedQueueDropsWhatNobodyTook)
{
    ASSERT_EQ(qlmv_set_dce_irq(h, 0), 0);
    ASSERT_EQ(erase(QLM_HWQ_ERASE, 1), 0);
    ASSERT_EQ(qlmv_process_cq(qlmv_queue_qp(d, QLM_HWQ_S1_WRITE), 1, kPollAll), 0);   // another queue's poll
    ASSERT_EQ(qlmv_free_nvmeq(h.fdk, QLM_HWQ_ERASE, 0), 0);
    EXPECT_EQ(qlmv_process_cq(qlmv_queue_qp(d, QLM_HWQ_ERASE), 1, kPollAll), 0);
    qlmv_cmpl_stats st;
    qlmv_get_cmpl_stats(d, &st);
    EXPECT_EQ(st.dropped, 1u);
    EXPECT_EQ(qlmv_free_nvmeq(h.fdk, 5000, 0), -EINVAL);
    EXPECT_EQ(rec.count(), 0u);
}

// Work the card holds when it goes away completes with status 0xFFFF, and so
// does anything submitted while it is gone, whichever way it went.
TEST_F(Driver, GoneDriveCompletesWithGoneStatus)
{
    struct Case {
        const char *name;
        void (*cut)(qlmv_drive *, handle);
    } cases[] = {
        {"surprise removal", [](qlmv_drive *dr, handle) { qlmv_set_gone(dr, true); }},
        {"power-fail trigger", [](qlmv_drive *, handle hh) { ASSERT_EQ(qlm_trigger_pf(hh), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(rec.m);
            rec.got.clear();
            rec.in_irq.clear();
        }
        ASSERT_EQ(held_program(40), 0);
        EXPECT_EQ(rec.count(), 0u);
        c.cut(d, h);
        ASSERT_TRUE(rec.wait_for(1));
        EXPECT_EQ(rec.got[0].opcode, qlm_cmd_buf2nand);
        EXPECT_EQ(rec.got[0].command_id, 40);
        EXPECT_EQ(rec.got[0].status, QLM_CMPL_STATUS_GONE);

        ASSERT_EQ(erase(QLM_HWQ_ERASE, 41), 0);
        ASSERT_TRUE(rec.wait_for(2));
        EXPECT_EQ(rec.got[1].command_id, 41);
        EXPECT_EQ(rec.got[1].status, QLM_CMPL_STATUS_GONE);
        EXPECT_EQ(qlm_reg_read(h, 0x8280), 0xFFFFFFFFu);

        qlmv_set_gone(d, false);
        ASSERT_EQ(sim_drive_power_on(qlmv_media(d)), NO_ERROR);
        ASSERT_EQ(erase(QLM_HWQ_ERASE, 42), 0);
        ASSERT_TRUE(rec.wait_for(3));
        EXPECT_EQ(rec.got[2].status, 0);
        EXPECT_EQ(rec.count(), 3u);
    }
}

// A compressed write with no write unit posted has nothing acknowledged;
// when the power goes, both record series it is owed complete as drive gone,
// one record per part and series, and nothing is delivered twice.
TEST_F(Driver, PowerCutCompletesTheOwedWriteParts)
{
    std::vector<std::vector<xt_u8>> units(2, std::vector<xt_u8>(4096, 0x5A));
    simdrive_sg sg[2] = {{units[0].data(), 4096}, {units[1].data(), 4096}};
    const xt_u16 beid[2] = {7, 8};
    simdrive_io io{sg, 2, nullptr, beid, 0};
    rvn_nvme_rw_command c{};
    c.opcode = qlm_cmd_write;
    c.length = 1;
    c.extctr.extctr_wr.stream = 0;
    const xt_u16 wq = 16 + 1 + 3;
    ASSERT_EQ(qlmv_submit(d, wq, 90, &c, &io), 0);
    ASSERT_EQ(qlm_trigger_pf(h), 0);
    ASSERT_TRUE(rec.wait_for(4));
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_EQ(rec.got.size(), 4u);
    std::map<std::pair<int, int>, xt_u16> by_series;   // (opcode, idx) -> status
    for (const auto &r : rec.got) {
        EXPECT_EQ(r.command_id, 90);
        EXPECT_EQ(r.build_entry_id, beid[r.idx]);
        by_series[{r.opcode, r.idx}] = r.status;
    }
    ASSERT_EQ(by_series.size(), 4u);
    for (int op : {int(qlm_cmd_write), int(qlm_cmd_dcewrite)})
        for (int idx : {0, 1})
            EXPECT_EQ(by_series[std::make_pair(op, idx)], QLM_CMPL_STATUS_GONE) << op << "/" << idx;
}

// A process that ends while the card holds its work (a power cut the
// completion thread had no time to settle) leaves nothing owed behind: the
// next process's power cut completes none of the old commands, whose slots
// may be idle or taken by other work by then.
TEST_F(Driver, NothingOwedOutlivesTheProcess)
{
    ASSERT_EQ(held_program(161), 0);
    while (qlmv_open_count(d) > 0)
        qlm_device_close(h);
    ASSERT_EQ(qlmv_detach(kIdx), NO_ERROR);
    SetUp();
    ASSERT_EQ(qlm_trigger_pf(h), 0);   // settles what is owed before it returns
    qlmv_cmpl_stats st;
    qlmv_get_cmpl_stats(d, &st);
    EXPECT_EQ(st.posted, 0u);
    EXPECT_EQ(rec.count(), 0u);
}

// Submitters on several queues race the completion thread and pollers:
// every record reaches the target once.
TEST_F(Driver, EveryCompletionIsDeliveredExactlyOnce)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done.load())
            for (xt_u16 q = 3; q < 3 + kThreads; ++q)
                (void)qlmv_process_cq(qlmv_queue_qp(d, q), 1, kPollAll);
    });
    std::vector<std::thread> subs;
    for (int t = 0; t < kThreads; ++t)
        subs.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                ASSERT_EQ(erase(static_cast<xt_u16>(3 + t), static_cast<xt_u16>(i)), 0);
        });
    for (auto &s : subs)
        s.join();
    ASSERT_TRUE(rec.wait_for(kThreads * kPerThread));
    done = true;
    poller.join();

    std::map<std::pair<int, int>, int> seen;
    {
        std::lock_guard<std::mutex> g(rec.m);
        for (const auto &r : rec.got)
            seen[{r.sq_id, r.command_id}]++;
        EXPECT_EQ(rec.got.size(), static_cast<size_t>(kThreads * kPerThread));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto &[key, n] : seen)
        EXPECT_EQ(n, 1) << key.first << "/" << key.second;
    qlmv_cmpl_stats st;
    qlmv_get_cmpl_stats(d, &st);
    EXPECT_EQ(st.posted, static_cast<xt_u64>(kThreads * kPerThread));
    EXPECT_EQ(st.delivered, st.posted);
    EXPECT_EQ(st.dropped, 0u);
}

// Deliveries take no lock: a change of target that returns is never
// followed by a call of the old target (its caller may free what that
// target reads), and every record reaches one of the targets once, while
// submitters, a poller and the completion thread deliver throughout.
TEST_F(Driver, AChangedTargetIsNeverCalledAfterTheChangeReturns)
{
    struct Target {
        std::atomic<bool> retired{false};
        std::atomic<int> late{0};
        std::mutex m;
        std::vector<std::pair<int, int>> got;
        static int take(void *ctx, void *cmpl)
        {
            auto *t = static_cast<Target *>(ctx);
            if (t->retired.load()) t->late++;
            const auto *r = static_cast<qlm_nvme_cmpl *>(cmpl);
            std::lock_guard<std::mutex> g(t->m);
            t->got.emplace_back(r->sq_id, r->command_id);
            return 0;
        }
    };
    Target a, b;
    qlmv_set_cmpl_target(d, Target::take, &a);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::atomic<bool> done{false};
    std::thread poller([&] {
        while (!done.load())
            for (xt_u16 q = 3; q < 3 + kThreads; ++q)
                (void)qlmv_process_cq(qlmv_queue_qp(d, q), 1, kPollAll);
    });
    std::atomic<int> running{kThreads};
    std::vector<std::thread> subs;
    for (int t = 0; t < kThreads; ++t)
        subs.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_EQ(erase(static_cast<xt_u16>(3 + t), static_cast<xt_u16>(i)), 0);
            running--;
        });
    int switches = 0;
    for (Target *from = &a, *to = &b; running.load() > 0; std::swap(from, to), switches++) {
        to->retired = false;
        qlmv_set_cmpl_target(d, Target::take, to);
        from->retired = true;
    }
    for (auto &s : subs)
        s.join();
    const auto delivered = [&] {
        std::scoped_lock g(a.m, b.m);
        return a.got.size() + b.got.size();
    };
    for (int i = 0; i < 1000 && delivered() < (size_t)(kThreads * kPerThread); i++)
        (void)qlmv_process_cq(qlmv_queue_qp(d, 3), 1, kPollAll), std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    poller.join();
    qlmv_set_cmpl_target(d, Recorder::take, &rec);
    EXPECT_GT(switches, 0);
    EXPECT_EQ(a.late.load(), 0);
    EXPECT_EQ(b.late.load(), 0);
    std::map<std::pair<int, int>, int> seen;
    for (auto *t : {&a, &b})
        for (const auto &k : t->got) seen[k]++;
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto &[key, n] : seen)
        EXPECT_EQ(n, 1) << key.first << "/" << key.second;
}

// The submission services read queue, slot and host memory from the slot
// the command heads: a compressed write from a plain buffer, placed into a
// posted parity group, read back through a token.
TEST_F(Driver, SlotSubmissionWritesAndReadsBack)
{
    std::unique_ptr<rvn_app_cmd_new[]> slots(new rvn_app_cmd_new[40]());
    auto slot = [&](xt_u32 i, xt_u16 qid) -> rvn_app_cmd_new & {
        rvn_app_cmd_new &s = slots[i];
        std::memset(static_cast<void *>(&s), 0, sizeof s);
        s.app_ctrl.qid = qid;
        s.app_ctrl.cid = 100 + i;
        return s;
    };
    const xt_u16 b2n_q = 16 + 2 + QLM_HWQ_GRP_S0_B2N, wr_q = 16 + 2 + QLM_HWQ_GRP_S0_WRITE;
    for (xt_u32 die = 0; die < 32; ++die) {
        rvn_app_cmd_new &s = slot(die, b2n_q);
        s.rw.opcode = qlm_cmd_buf2nand;
        s.rw.extctr.b2n.stream = 0;
        s.rw.slba.b2n.pba = hw(4, 0, die);
        s.rw.slba.b2n.parity_mode = die == 0 ? 1 : die == 31 ? 3 : 2;
        ASSERT_EQ(qlm_submit_nvme_cmd(h, &s.rw, 0, 1), 0) << die;
    }

    std::vector<xt_u8> data(2 * QLM_PAGE_SIZE);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<xt_u8>(i * 7 + i / 4096);
    rvn_app_cmd_new &w = slot(32, wr_q);
    w.rw.opcode = qlm_cmd_write;
    w.rw.length = 1;
    w.app_ctrl.stream = 0;
    w.app_ctrl.write.comp_stream = 1;
    w.app_ctrl.leading_lba = 5000;
    w.app_ctrl.write.build_entry_id = 3;
    w.app_ctrl.host_addr = data.data();
    ASSERT_EQ(qlm_submit_nvme_cmd_wr(h, &w.rw, 0, 1), 0);
    ASSERT_TRUE(rec.wait_for(4));
    qlm_nvme_cmpl placed{};
    {
        std::lock_guard<std::mutex> g(rec.m);
        int buffered = 0;
        for (const auto &r : rec.got) {
            EXPECT_EQ(r.sq_id, wr_q);
            EXPECT_EQ(r.command_id, 132);
            EXPECT_EQ(r.build_entry_id, 3 + r.idx);
            EXPECT_EQ(r.status, 0);
            buffered += r.opcode == qlm_cmd_write;
            if (r.opcode == qlm_cmd_dcewrite && r.idx == 1)
                placed = r;
        }
        EXPECT_EQ(buffered, 2);
        ASSERT_EQ(placed.opcode, qlm_cmd_dcewrite);
    }

    std::vector<xt_u8> page(QLM_PAGE_SIZE, 0xEE);
    void *pp = page.data();
    void *tok = qlmv_token_create(d, &pp, 1);
    ASSERT_NE(tok, nullptr);
    rvn_app_cmd_new &r = slot(33, QLM_HWQ_HOST_READ_BASE);
    r.rw.opcode = qlm_cmd_read;
    r.rw.slba.slba_rd.pba = static_cast<xt_u64>(placed.result) | static_cast<xt_u64>(placed.ext_result & 0xFF) << 32;
    r.rw.slba.slba_rd.epa = (placed.ext_result >> 30) & 1;
    r.rw.extctr.extctr_rd.offset = (placed.ext_result >> 20) & 0x3FF;
    const xt_u64 lp = 1;
    std::memcpy(reinterpret_cast<xt_u8 *>(&r.rw) + 56, &lp, sizeof lp);
    r.app_ctrl.host_addr = tok;
    ASSERT_EQ(qlm_submit_nvme_cmd_new(h, &r.rw, 0, 1), 0);
    ASSERT_TRUE(rec.wait_for(5));
    {
        std::lock_guard<std::mutex> g(rec.m);
        const qlm_nvme_cmpl &rc = rec.got.back();
        EXPECT_EQ(rc.opcode, qlm_cmd_read);
        EXPECT_EQ(rc.command_id, 133);
        EXPECT_EQ(rc.result & QLM_RD_ERR_BITS, 0u);
    }
    EXPECT_TRUE(std::equal(page.begin(), page.end(), data.begin() + QLM_PAGE_SIZE));

    // Each service takes only its own kind of command; an address that looks
    // like a token but is none is refused.
    rvn_app_cmd_new &e = slot(34, QLM_HWQ_ERASE);
    e.rw.opcode = qlm_cmd_erase;
    e.rw.slba.erase.pba = hw(2, 0, 0);
    EXPECT_EQ(qlm_submit_nvme_cmd_wr(h, &e.rw, 0, 1), -EINVAL);
    EXPECT_EQ(qlm_submit_nvme_cmd_new(h, &e.rw, 0, 1), -EINVAL);
    EXPECT_EQ(qlm_submit_nvme_cmd(h, &w.rw, 0, 1), -EINVAL);
    EXPECT_EQ(qlm_submit_nvme_cmd(h, nullptr, 0, 1), -EINVAL);
    r.app_ctrl.host_addr = static_cast<xt_u8 *>(tok) + (1u << 20) * 7;
    EXPECT_EQ(qlm_submit_nvme_cmd_new(h, &r.rw, 0, 1), -EINVAL);
    w.app_ctrl.host_addr = nullptr;
    EXPECT_EQ(qlm_submit_nvme_cmd_wr(h, &w.rw, 0, 1), -EINVAL);
    w.app_ctrl.host_addr = data.data();
    w.app_ctrl.write.raw_size = 0x400;   // wider than the wire field
    EXPECT_EQ(qlm_submit_nvme_cmd_wr(h, &w.rw, 0, 1), -EINVAL);
    EXPECT_EQ(qlm_submit_nvme_cmd(h, &e.rw, 0, 1), 0);
    ASSERT_TRUE(rec.wait_for(6));
    EXPECT_EQ(qlmv_token_free(d, tok), 0);
}

// Tokens name host pages by offset, split into tokens of their own and never
// alias host memory.
// Every command makes, resolves and frees a token, on whatever thread
// submits it: tokens made side by side never name each other's pages, and
// each is freed once.
TEST_F(Driver, TokensMadeOnManyThreadsResolveToTheirOwnPages)
{
    constexpr int kThreads = 4, kRounds = 3000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ths;
    for (int t = 0; t < kThreads; t++)
        ths.emplace_back([&] {
            std::vector<xt_u8> mem(2 * QLM_PAGE_SIZE);
            void *pages[2] = {mem.data(), mem.data() + QLM_PAGE_SIZE};
            qlmv_sg_list sg;
            for (int i = 0; i < kRounds; i++) {
                void *tok = qlmv_token_create(d, pages, 2);
                const auto second = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(tok) + QLM_PAGE_SIZE + 8);
                if (!tok || qlmv_get_addr_from_token(h, second) != mem.data() + QLM_PAGE_SIZE + 8 ||
                    qlmv_token_pages(d, tok, &sg) != 0 || sg.size() != 2 || sg[0].addr != pages[0] ||
                    qlmv_token_free(d, tok) != 0 || qlmv_token_free(d, tok) != -EINVAL)
                    wrong++;
            }
        });
    for (auto &t : ths) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A shard's span count wraps round its spans: a token that comes to a span
// whose token is still in use goes on to the next span, and both tokens keep
// their own pages.
TEST_F(Driver, ATokenSkipsASpanStillInUse)
{
    std::vector<xt_u8> a(QLM_PAGE_SIZE), b(QLM_PAGE_SIZE);
    void *pa = a.data(), *pb = b.data();
    void *ta = qlmv_token_create(d, &pa, 1);
    ASSERT_NE(ta, nullptr);
    {
        // Every shard's count goes back to the place of `ta`'s span among
        // its shard's spans (1 MiB spans, 2^20 of them a drive): the next
        // token made in `ta`'s shard comes to `ta`'s span.
        const uintptr_t span = (reinterpret_cast<uintptr_t>(ta) >> 20) & ((1u << 20) - 1);
        for (qlmv_drive::token_shard &sh : d->tok_shards) {
            std::lock_guard<std::mutex> g(sh.lock);
            sh.next = static_cast<xt_u32>(span / qlmv_drive::kTokenShards);
        }
    }
    void *tb = qlmv_token_create(d, &pb, 1);
    ASSERT_NE(tb, nullptr);
    EXPECT_NE(tb, ta);
    EXPECT_EQ(qlmv_get_addr_from_token(h, ta), pa);
    EXPECT_EQ(qlmv_get_addr_from_token(h, tb), pb);
    EXPECT_EQ(qlmv_token_free(d, ta), 0);
    EXPECT_EQ(qlmv_token_free(d, tb), 0);
    EXPECT_EQ(qlmv_token_free(d, tb), -EINVAL);
}

TEST_F(Driver, TokensResolveSplitAndRelease)
{
    std::vector<std::vector<xt_u8>> mem(3, std::vector<xt_u8>(QLM_PAGE_SIZE));
    void *pages[3] = {mem[0].data(), mem[1].data(), mem[2].data()};
    void *tok = qlmv_token_create(d, pages, 3);
    ASSERT_NE(tok, nullptr);
    auto at = [&](void *t, uintptr_t off) {
        return qlmv_get_addr_from_token(h, reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(t) + off));
    };
    EXPECT_EQ(at(tok, 0), pages[0]);
    EXPECT_EQ(at(tok, QLM_PAGE_SIZE + 10), static_cast<xt_u8 *>(pages[1]) + 10);
    EXPECT_EQ(at(tok, 3 * QLM_PAGE_SIZE), nullptr);
    EXPECT_EQ(qlmv_get_addr_from_token(h, pages[0]), nullptr);   // plain memory is no token

    const xt_u16 list[4] = {2, 0, 0xFFFF, 0xFFFF};
    xt_u64 lp = 0x5;
    void *part = nullptr;
    ASSERT_EQ(qlm_split_token(h, tok, list, 4, &lp, nullptr, &part), 0);
    EXPECT_EQ(lp, 0x3u);
    EXPECT_EQ(at(part, 0), pages[2]);
    EXPECT_EQ(at(part, QLM_PAGE_SIZE), pages[0]);
    const xt_u16 one[1] = {1};
    void *single = nullptr;
    ASSERT_EQ(qlm_split_token(h, tok, one, 1, &lp, nullptr, &single), 0);
    EXPECT_EQ(lp, 1u);
    const xt_u16 beyond[1] = {3};
    EXPECT_EQ(qlm_split_token(h, tok, beyond, 1, &lp, nullptr, &single), -EINVAL);
    EXPECT_EQ(qlm_split_token(h, pages[0], one, 1, &lp, nullptr, &single), -EINVAL);

    xt_u32 count = 9;
    EXPECT_EQ(qlm_split_token_release(h, part, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qlm_split_token_release(h, part, &count), -EINVAL);   // once only
    EXPECT_EQ(qlm_split_token_release(h, tok, &count), -EINVAL);    // not a split token
    EXPECT_EQ(at(tok, 0), pages[0]);
    EXPECT_EQ(qlmv_token_free(d, tok), 0);
    EXPECT_EQ(at(tok, 0), nullptr);
}

// ---------------------------------------------------------------------------
// Host part of an open
// ---------------------------------------------------------------------------

TEST_F(Driver, HostPartFillsTheParameterBlock)
{
    auto hd = std::make_unique<qlmv_host_drive>();
    ASSERT_EQ(qlmv_host_init(hd.get(), kIdx, nullptr), NO_ERROR);
    EXPECT_EQ(qlmv_host_of(kIdx), hd.get());
    const bd_param_t &p = hd->param;
    EXPECT_STREQ(reinterpret_cast<const char *>(p.opn), "QLMVSIM016");
    EXPECT_EQ(p.sn_start_addr, sim_drive_sn_start_addr(qlmv_media(d)));
    EXPECT_EQ(hd->gctx.bd_param, &hd->param);
    EXPECT_EQ(hd->gctx.ftl_mq_ctx, &hd->mq);
    EXPECT_EQ(hd->mq.blk_ftl_ctx, hd.get());

    // The pool callbacks hand out zeroed memory and count what is out.
    void *m = p.rvn_mp_alloc_mem(hd->mq.blk_ftl_ctx, 1000);
    void *g = p.rvn_mp_pages_get(hd->mq.blk_ftl_ctx, 2);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(static_cast<xt_u8 *>(m)[999], 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g) % QLM_PAGE_SIZE, 0u);
    EXPECT_EQ(qlm_atomic_read(&hd->mp_live), 2);
    p.rvn_mp_mem_put(hd->mq.blk_ftl_ctx, m);
    p.rvn_mp_mem_put_order(hd->mq.blk_ftl_ctx, g, 2);
    EXPECT_EQ(qlm_atomic_read(&hd->mp_live), 0);

    // The thread registration and the state callback land in the host state.
    qlm_blk_ftl_thread sched{};
    xt_u8 id = kIdx;
    qlmv_rvn_thread_register(&id, &sched, nullptr);
    EXPECT_EQ(hd->sched_thread, &sched);
    qlmv_mdrv_state_machine(hd.get(), QLM_DEVICE_STATE_READONLY_BY_DATALOSS);
    EXPECT_EQ(qlm_atomic_read(&hd->mdrv_state), QLM_DEVICE_STATE_READONLY_BY_DATALOSS);

    // A private thread runs in its slot until stopped.
    auto body = [](void *) -> int {
        while (!linux_kthread_should_stop())
            qlm_usleep(100);
        return 7;
    };
    ASSERT_EQ(qlmv_host_thread_start(hd.get(), QLM_PRIV_THREAD_SLOT_ASSERT, body, nullptr, "qlmv_assert"), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&hd->pool.thread_array[QLM_PRIV_THREAD_SLOT_ASSERT].state), QLM_THRD_CREATED);
    EXPECT_EQ(qlmv_host_thread_start(hd.get(), QLM_PRIV_THREAD_SLOT_ASSERT, body, nullptr, "again"),
              ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
    EXPECT_EQ(qlmv_host_thread_stop(hd.get(), QLM_PRIV_THREAD_SLOT_ASSERT), 7);
    EXPECT_EQ(qlmv_host_thread_stop(hd.get(), QLM_PRIV_THREAD_SLOT_ASSERT), -22);
    qlmv_host_fini(hd.get());
    EXPECT_EQ(qlmv_host_of(kIdx), nullptr);

    qlmv_host_opts o;
    qlmv_default_host_opts(&o);
    o.opn = "A part number far longer than thirty-two characters";
    EXPECT_EQ(qlmv_host_init(hd.get(), kIdx, &o), ERROR_INVALID_PARAM);
    EXPECT_EQ(qlmv_host_init(hd.get(), 9, nullptr), ERROR_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Test control
// ---------------------------------------------------------------------------

// What a test's submission hook saw, and what it answers.
struct SubmitHook {
    qlmv_submit_answer answer{};
    std::vector<std::array<xt_u16, 3>> seen;   // qid, cid, opcode

    static void submit(void *ctx, qlmv_drive *, xt_u16 qid, xt_u16 cid, const rvn_nvme_rw_command *cmd,
                       qlmv_submit_answer *a)
    {
        auto *k = static_cast<SubmitHook *>(ctx);
        k->seen.push_back({qid, cid, cmd->opcode});
        *a = k->answer;
    }
};

// Every action of the submission hook: to the card, refused, swallowed, or
// completed in the card's place; the hook also sees commands the driver
// itself would refuse.
TEST_F(Driver, SubmissionHookDecidesWhatBecomesOfACommand)
{
    struct Case {
        const char *name;
        xt_u8 opcode;
        qlmv_submit_answer answer;
        int want_rc;
        size_t want_cmpls;
    } cases[] = {
        {"to the card", qlm_cmd_erase, {QLMV_SUBMIT_CARD, 0, 0, 0, 0}, 0, 1},
        {"refused", qlm_cmd_erase, {QLMV_SUBMIT_REFUSE, -5, 0, 0, 0}, -5, 0},
        {"refused without a code", qlm_cmd_erase, {QLMV_SUBMIT_REFUSE, 3, 0, 0, 0}, -EIO, 0},
        {"swallowed", qlm_cmd_erase, {QLMV_SUBMIT_ACCEPT, 0, 0, 0, 0}, 0, 0},
        {"swallowed, not a card command", qlm_cmd_loopback, {QLMV_SUBMIT_ACCEPT, 0, 0, 0, 0}, 0, 0},
        {"completed", qlm_cmd_erase, {QLMV_SUBMIT_COMPLETE, 0, 0xE3, 7, 2}, 0, 1},
        {"completed, not a card command", qlm_cmd_loopback, {QLMV_SUBMIT_COMPLETE, 0, 0x11, 0, 0}, 0, 1},
    };
    ASSERT_EQ(qlmv_set_dce_irq(h, 0), 0);
    void *q3 = qlmv_queue_qp(d, QLM_HWQ_ERASE);
    xt_u16 cid = 40;
    for (const Case &c : cases) {
        SubmitHook k;
        k.answer = c.answer;
        const qlmv_test_hooks hooks{&k, SubmitHook::submit, nullptr};
        qlmv_test_set_hooks(d, &hooks);
        rvn_app_cmd_new s{};
        s.app_ctrl.qid = QLM_HWQ_ERASE;
        s.app_ctrl.cid = ++cid;
        s.rw.opcode = c.opcode;
        s.rw.length = 7;
        s.rw.slba.erase.pba = hw(2, 0, 0);
        const size_t before = rec.count();
        EXPECT_EQ(qlm_submit_nvme_cmd(h, &s.rw, 0, 1), c.want_rc) << c.name;
        qlmv_test_set_hooks(d, nullptr);
        ASSERT_EQ(k.seen.size(), 1u) << c.name;
        EXPECT_EQ(k.seen[0], (std::array<xt_u16, 3>{QLM_HWQ_ERASE, cid, c.opcode})) << c.name;
        EXPECT_EQ(qlmv_process_cq(q3, 1, kPollAll), static_cast<int>(c.want_cmpls)) << c.name;
        ASSERT_EQ(rec.count(), before + c.want_cmpls) << c.name;
        if (c.want_cmpls) {
            const qlm_nvme_cmpl &r = rec.got.back();
            EXPECT_EQ(r.sq_id, QLM_HWQ_ERASE) << c.name;
            EXPECT_EQ(r.command_id, cid) << c.name;
            EXPECT_EQ(r.opcode, c.opcode) << c.name;
            if (c.answer.action == QLMV_SUBMIT_COMPLETE) {
                EXPECT_EQ(r.result, c.answer.result) << c.name;
                EXPECT_EQ(r.ext_result, c.answer.ext_result) << c.name;
                EXPECT_EQ(r.status, c.answer.status) << c.name;
            }
        }
    }
    // Without hooks the driver refuses what the card cannot take.
    rvn_app_cmd_new s{};
    s.app_ctrl.qid = QLM_HWQ_ERASE;
    s.rw.opcode = qlm_cmd_loopback;
    EXPECT_EQ(qlm_submit_nvme_cmd(h, &s.rw, 0, 1), -EINVAL);
}

// A service hook sees the card services with their arguments and may answer
// in the card's place; an open can only be refused.
TEST_F(Driver, ServiceHookWatchesAndAnswers)
{
    struct Seen {
        std::vector<qlmv_test_svc> svcs;
        std::vector<xt_u64> args;
        std::array<xt_u16, 3> reset{};
        bool answer_feature = false;
        int open_rc = 0;
    } seen;
    auto service = [](void *ctx, qlmv_drive *, const qlmv_test_call *call, int *rc) {
        auto *s = static_cast<Seen *>(ctx);
        s->svcs.push_back(call->svc);
        s->args.push_back(call->arg);
        if (call->svc == QLMV_SVC_NAND_RESET)
            std::memcpy(s->reset.data(), call->data, sizeof s->reset);
        if (call->svc == QLMV_SVC_CARD_FEATURE && s->answer_feature) {
            static_cast<qlm_board_nand_type *>(call->data)->board_type = 5;
            *rc = 0;
            return true;
        }
        if (call->svc == QLMV_SVC_OPEN) {
            *rc = s->open_rc;
            return true;
        }
        return false;
    };
    const qlmv_test_hooks hooks{&seen, nullptr, service};
    qlmv_test_set_hooks(d, &hooks);

    qlm_board_nand_type cf{};
    EXPECT_EQ(qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, &cf, sizeof cf), 0);
    EXPECT_EQ(cf.num_lun, desc->num_lun);   // not answered: the card's own
    seen.answer_feature = true;
    cf = qlm_board_nand_type{};
    EXPECT_EQ(qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, &cf, sizeof cf), 0);
    EXPECT_EQ(cf.board_type, 5);
    EXPECT_EQ(cf.num_lun, 0);

    const xt_u16 reset[3] = {0x1FFF, 3, 1};
    EXPECT_EQ(qlm_nand_reset(h, reset), 0);
    EXPECT_EQ(seen.reset, (std::array<xt_u16, 3>{0x1FFF, 3, 1}));
    EXPECT_EQ(qlmv_process_cq(qlmv_queue_qp(d, 2), 1, kPollAll), 0);
    EXPECT_EQ(seen.args.back(), kPollAll);

    // Open: a refusal stands, any other answer lets the open go on.
    handle h2{};
    seen.open_rc = -ENODEV;
    EXPECT_EQ(qlm_device_open(kNode, &h2), -ENODEV);
    EXPECT_EQ(qlmv_open_count(d), 1);
    seen.open_rc = 0;
    EXPECT_EQ(qlm_device_open(kNode, &h2), 2);
    EXPECT_EQ(qlm_device_close(h2), 1);

    const std::vector<qlmv_test_svc> want = {QLMV_SVC_CARD_FEATURE, QLMV_SVC_CARD_FEATURE, QLMV_SVC_NAND_RESET,
                                             QLMV_SVC_PROCESS_CQ,   QLMV_SVC_OPEN,         QLMV_SVC_OPEN};
    EXPECT_EQ(seen.svcs, want);

    // Removed: the card answers again.
    qlmv_test_set_hooks(d, nullptr);
    EXPECT_EQ(qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, &cf, sizeof cf), 0);
    EXPECT_EQ(cf.num_lun, desc->num_lun);
    EXPECT_EQ(seen.svcs.size(), want.size());
}

}  // namespace
