// Pieces of the whole-stack write tests: the issuer a write's callback
// reports to, a write's context as the block FTL lays it out, the read-back
// record, the test data of an LBA, and a small formatted drive opened as the
// driver opens it. Include from one source file per program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "flashmanager.h"
#include "ftl_fixture.h"
#include "os/os_control.h"
#include "platform/driver_open.h"
#include "qlm.h"
#include "qlm_types.h"
#include "read.h"
#include "rvn_api.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "writer.h"

namespace {

// Calls of one write's callback.
struct Issuer {
    std::mutex m;
    std::condition_variable cv;
    std::vector<qlmError> st;

    static qlmError done(qlmError status, void *ctx, xt_u32)
    {
        // The context of a write starts with its write_cb_ctx; the issuer
        // rides behind it.
        Issuer *i = *reinterpret_cast<Issuer **>(static_cast<xt_u8 *>(ctx) + sizeof(blk_ftl_gc_wr_ctx));
        std::lock_guard<std::mutex> g(i->m);
        i->st.push_back(status);
        i->cv.notify_all();
        return NO_ERROR;
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return st.size() >= n; });
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> g(m);
        return st.size();
    }
};

// A write's context as the block FTL lays it out: its map entries first
// (write_cb_ctx or the GC context), then the issuer.
struct WriteCtx {
    union {
        write_cb_ctx host;
        blk_ftl_gc_wr_ctx gc;
    };
    Issuer *who;
    WriteCtx() { memset(static_cast<void *>(this), 0, sizeof(*this)); }
};
static_assert(sizeof(write_cb_ctx) <= sizeof(blk_ftl_gc_wr_ctx));

struct ReadBack {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    qlmError st = NO_ERROR;
    static qlmError done(qlmError status, void *ctx, xt_u32)
    {
        auto *r = static_cast<ReadBack *>(ctx);
        std::lock_guard<std::mutex> g(r->m);
        r->calls++;
        r->st = status;
        r->cv.notify_all();
        return NO_ERROR;
    }
};

std::vector<xt_u8> block_of(xt_u64 lba, bool compressible)
{
    std::vector<xt_u8> b(4096);
    xt_u64 x = lba * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < b.size(); i++) {
        if (compressible) {
            b[i] = (xt_u8)((i % 64 == 0) ? (lba >> (8 * ((i / 64) % 8))) : (i % 7));
        } else {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b[i] = (xt_u8)x;
        }
    }
    return b;
}

// A write of len units on stream of drive idx, reporting to ctx's issuer.
blk_ftl_io_ctx write_request(xt_u8 idx, xt_u32 stream, xt_u32 len, void *data, WriteCtx *ctx)
{
    rvn_controller *ccp = rvn_get_ctrl(idx);
    blk_ftl_io_ctx io{};
    io.stream = stream;
    xt_u32 n = 0;
    io.qid = fm_wr_qid(ccp, stream, 0, &n);
    io.len = len;
    io.host_addr = data;
    io.cb = Issuer::done;
    io.context = ctx;
    io.pos_ctx.rvn_devID = idx;
    return io;
}

// Submits until the stream has room (a full queue or a stream without
// credit is refused for the moment, as the block FTL sees it).
qlmError submit_write(blk_ftl_io_ctx &io)
{
    for (int i = 0; i < 20000; i++) {
        const qlmError r = rvn_submit_write(&io);
        if (r != ERROR_WS_IS_FULL && r != ERROR_WS_UNMATCH) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ERROR_WS_IS_FULL;
}

// Submits the block FTL's map log of superblock `blk` on stream 3 of drive
// idx: the two units of `mlog`, the last write of the block. The stream takes
// the block once the first write has named it, so a refusal for another
// block is offered again for a while.
[[maybe_unused]] qlmError submit_map_log(xt_u8 idx, xt_u16 blk, std::vector<xt_u8> &mlog, WriteCtx *ctx)
{
    blk_ftl_io_ctx ml = write_request(idx, 3, 2, mlog.data(), ctx);
    ml.sid = blk;
    ml.last = 1;
    qlmError r = ERROR_INVALID_MID;
    for (int i = 0; i < 10000 && r == ERROR_INVALID_MID; i++) {
        ml.len = 2;
        r = submit_write(ml);
        if (r == ERROR_INVALID_MID) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return r;
}

// Reads one chunk by its map entry into `page` through the read path; the
// read's status, or ERROR_DEVICE_NOT_READY when it was not taken or did not
// complete. The data token stays in `tokens` for the caller to free.
qlmError read_back_status(qlmv_drive *d, xt_u8 idx, std::vector<void *> &tokens, xt_u64 entry, xt_u32 stream,
                          bool comp, xt_u64 lba, std::vector<xt_u8> &page)
{
    page.assign(4096, 0xEE);
    void *p = page.data();
    void *tok = qlmv_token_create(d, &p, 1);
    tokens.push_back(tok);
    std::vector<xt_u8> run(sizeof(mentry));
    mentry e;
    e.data = entry;
    e.nr_extra_lba = 0;
    memcpy(run.data(), &e, sizeof e);
    ReadBack rb;
    blk_ftl_io_ctx io{};
    io.lba = lba;
    io.stream = stream;
    io.qid = QLM_HWQ_INTERNAL_READ;
    io.len = 1;
    io.host_addr = tok;
    io.cb = ReadBack::done;
    io.context = &rb;
    io.pos_ctx.rvn_devID = idx;
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(run.data());
    io.pos_ctx.io_mode.comp_stream = comp ? 1 : 0;
    if (rvn_submit_read(&io) != NO_ERROR) return ERROR_DEVICE_NOT_READY;
    std::unique_lock<std::mutex> g(rb.m);
    if (!rb.cv.wait_for(g, std::chrono::seconds(10), [&] { return rb.calls > 0; })) return ERROR_DEVICE_NOT_READY;
    return rb.st;
}

// The same, where the read must succeed.
std::vector<xt_u8> read_back(qlmv_drive *d, xt_u8 idx, std::vector<void *> &tokens, xt_u64 entry, xt_u32 stream,
                             bool comp, xt_u64 lba = 0)
{
    std::vector<xt_u8> page;
    EXPECT_EQ(read_back_status(d, idx, tokens, entry, stream, comp, lba, page), NO_ERROR);
    return page;
}

// Host writes on stream 0 of drive idx, as the block FTL sends them: `cmds`
// commands of `len` blocks from LBA `first`, command k compressible when
// `comp(k)`. Data, contexts and LBA lists stay here until the callbacks come.
struct Stream0Writes {
    Issuer who;
    std::vector<std::unique_ptr<WriteCtx>> ctx;
    std::vector<std::vector<xt_u8>> data;
    std::vector<std::unique_ptr<qlm_lba_list>> lists;
    std::vector<lba_ctx> lcs;
    xt_u32 qid = 0;

    void submit(xt_u8 idx, xt_u32 cmds, xt_u32 len, xt_u64 first, bool (*comp)(xt_u32))
    {
        lists.resize(cmds);
        lcs.resize(cmds);
        for (xt_u32 k = 0; k < cmds; k++) {
            std::vector<xt_u8> buf;
            for (xt_u32 i = 0; i < len; i++) {
                auto b = block_of(first + k * len + i, comp(k));
                buf.insert(buf.end(), b.begin(), b.end());
            }
            data.push_back(std::move(buf));
            ctx.push_back(std::make_unique<WriteCtx>());
            ctx.back()->who = &who;
            blk_ftl_io_ctx io = write_request(idx, 0, len, data.back().data(), ctx.back().get());
            lists[k] = std::make_unique<qlm_lba_list>();
            lists[k]->nr_seg = 1;
            lists[k]->nr_lba = len;
            lists[k]->lba_arr[0].lba = first + k * len;
            lists[k]->lba_arr[0].nr_seg_lba = len;
            lcs[k].lba_list = lists[k].get();
            io.lbactx = &lcs[k];
            io.pos_ctx.io_mode.comp_stream = 1;
            io.pos_ctx.io_mode.comp_io = 1;
            ASSERT_EQ(submit_write(io), NO_ERROR) << k;
            qid = io.qid;
        }
    }
};

// A formatted small card without an image, running on node "/dev/qlmv<idx>"
// with its scheduler and buffer-to-NAND threads, opened as the driver opens
// it, and the requests the block FTL makes of it.
class DriveStack : public ::testing::Test {
protected:
    explicit DriveStack(int idx) : idx_(idx), node_("/dev/qlmv" + std::to_string(idx)) {}
    void SetUp() override
    {
        qlm_os_console_capture(true, getenv("QLM_TEST_ECHO") != nullptr);
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = model_;
        ASSERT_EQ(qlmv_attach(idx_, &cfg), NO_ERROR);
        d_ = qlmv_drive_at(idx_);
        hd_ = std::make_unique<qlmv_host_drive>();
        ASSERT_EQ(qlmv_host_init(hd_.get(), idx_, nullptr), NO_ERROR);
        ASSERT_EQ(open_as_driver(node_.c_str(), idx_, hd_.get(), false), NO_ERROR);
        ccp_ = rvn_get_ctrl(idx_);
        ASSERT_NE(ccp_, nullptr);
        ASSERT_TRUE(reaches_run(ccp_));
    }
    void TearDown() override
    {
        for (void *t : tokens_) qlmv_token_free(d_, t);
        if (rvn_get_ctrl(idx_)) release_drive(idx_);
        if (hd_) qlmv_host_fini(hd_.get());
        EXPECT_EQ(qlmv_detach(idx_), NO_ERROR);
        qlm_os_console_capture(false);
    }

    blk_ftl_io_ctx request(xt_u32 stream, xt_u32 len, void *data, WriteCtx *ctx)
    {
        return write_request((xt_u8)idx_, stream, len, data, ctx);
    }
    qlmError submit(blk_ftl_io_ctx &io) { return submit_write(io); }
    qlmError read_entry_status(xt_u64 entry, xt_u32 stream, bool comp, xt_u64 lba, std::vector<xt_u8> &page)
    {
        return read_back_status(d_, (xt_u8)idx_, tokens_, entry, stream, comp, lba, page);
    }
    std::vector<xt_u8> read_entry(xt_u64 entry, xt_u32 stream, bool comp, xt_u64 lba = 0)
    {
        return read_back(d_, (xt_u8)idx_, tokens_, entry, stream, comp, lba);
    }

    qlm_app_queue *queue(xt_u32 qid) { return fm_app_queue(ccp_, qid); }
    bool idle(xt_u32 qid)
    {
        for (int i = 0; i < 5000; i++) {
            if (fm_count(&queue(qid)->appq_pending_commands[1]) == 0 && qlm_atomic_read(&queue(qid)->acmd_otd) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    int idx_;
    sim_card_model model_ = SIM_CARD_T0_SMALL;  // set before SetUp for another card
    std::string node_;
    qlmv_drive *d_ = nullptr;
    rvn_controller *ccp_ = nullptr;
    std::unique_ptr<qlmv_host_drive> hd_;
    std::vector<void *> tokens_;
};

}  // namespace
