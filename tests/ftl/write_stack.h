// Pieces of the whole-stack write tests: the issuer a write's callback
// reports to, a write's context as the block FTL lays it out, the read-back
// record and the test data of an LBA.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include "driver/qlmv_device.h"
#include "flashmanager.h"
#include "qlm.h"
#include "read.h"
#include "rvn_controller.h"
#include "writer.h"
#include "qlm_types.h"
#include "rvn_api.h"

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

// Reads one chunk back through the read path; the data token stays in
// `tokens` for the caller to free.
std::vector<xt_u8> read_back(qlmv_drive *d, xt_u8 idx, std::vector<void *> &tokens, xt_u64 entry, xt_u32 stream,
                             bool comp, xt_u64 lba = 0)
{
    std::vector<xt_u8> page(4096, 0xEE);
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
    EXPECT_EQ(rvn_submit_read(&io), NO_ERROR);
    std::unique_lock<std::mutex> g(rb.m);
    EXPECT_TRUE(rb.cv.wait_for(g, std::chrono::seconds(10), [&] { return rb.calls > 0; }));
    EXPECT_EQ(rb.st, NO_ERROR);
    return page;
}

}  // namespace
