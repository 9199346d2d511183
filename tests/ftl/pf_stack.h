// Drive fixture of the power-cut tests: a drive process on an image file,
// started and stopped through the entry points the driver uses, with host,
// garbage-collection and system-stream writers that remember where each
// acknowledged block went.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "b2n_manager.h"
#include "block.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "ftl_fixture.h"
#include "init.h"
#include "os/os_control.h"
#include "pf_protection.h"
#include "pf_services.h"
#include "platform/drive_process.h"
#include "platform/driver_open.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"
#include "simdrive/sim_nor.h"
#include "simdrive/sim_regs.h"
#include "teardown.h"
#include "write_stack.h"

namespace pf_stack {

// One acknowledged block and where its map entry put it.
struct Written {
    xt_u64 entry;
    xt_u32 stream;
    xt_u64 lba;
    std::vector<xt_u8> data;
};

class PfStack : public DriveProcess {
protected:
    qlmError start_process()
    {
        const qlmError rc = DriveProcess::start_process();
        d_ = qlmv_drive_at(kIdx);
        return rc;
    }

    void stop_process() override
    {
        for (void *t : tokens_) qlmv_token_free(d_, t);
        tokens_.clear();
        DriveProcess::stop_process();
    }

    // Host blocks on stream 0, `cmds` commands of `len` blocks from `lba`;
    // every third command is incompressible, or all of them when `mixed`
    // is false.
    void write_host(Issuer &who, xt_u64 lba, xt_u32 cmds, xt_u32 len, bool mixed = true)
    {
        for (xt_u32 k = 0; k < cmds; k++) {
            auto ctx = std::make_unique<WriteCtx>();
            ctx->who = &who;
            std::vector<xt_u8> buf;
            for (xt_u32 i = 0; i < len; i++) {
                auto b = block_of(lba + k * len + i, mixed && (k % 3) != 2);
                buf.insert(buf.end(), b.begin(), b.end());
            }
            auto list = std::make_unique<qlm_lba_list>();
            list->nr_seg = 1;
            list->nr_lba = len;
            list->lba_arr[0].lba = lba + k * len;
            list->lba_arr[0].nr_seg_lba = len;
            auto lc = std::make_unique<lba_ctx>();
            lc->lba_list = list.get();
            blk_ftl_io_ctx io = write_request(kIdx, 0, len, buf.data(), ctx.get());
            io.lbactx = lc.get();
            io.pos_ctx.io_mode.comp_stream = 1;
            io.pos_ctx.io_mode.comp_io = 1;
            const size_t before = who.calls();
            ASSERT_EQ(submit_write(io), NO_ERROR);
            ASSERT_TRUE(who.wait_for(before + 2));
            for (xt_u32 i = 0; i < len; i++)
                done_.push_back({ctx->host.each_pba[i], 0, lba + k * len + i,
                                 std::vector<xt_u8>(buf.begin() + 4096 * i, buf.begin() + 4096 * (i + 1))});
        }
    }

    // Garbage-collection blocks on stream 1 (or the wear-levelling stream
    // 2) as raw chunks.
    void write_gc(Issuer &who, xt_u64 lba, xt_u32 len, xt_u32 stream = 1)
    {
        std::vector<xt_u8> chunks(len * 4096, 0);
        std::vector<std::vector<xt_u8>> blocks;
        std::vector<xt_u8> lens(len);
        for (xt_u32 i = 0; i < len; i++) {
            blocks.push_back(block_of(lba + i, true));
            std::vector<xt_u8> raw(SIM_CHUNK_RAW_BYTES);
            xt_u32 clen = 0;
            const xt_u32 n = sim_chunk_build(blocks.back().data(), lba + i, true, raw.data(), &clen);
            ASSERT_LE(n, 4096u);
            memcpy(&chunks[i * 4096], raw.data(), n);
            lens[i] = (xt_u8)clen;
        }
        qlm_lba_list list{};
        list.nr_seg = 1;
        list.nr_lba = len;
        list.lba_arr[0].lba = lba;
        list.lba_arr[0].nr_seg_lba = len;
        lba_ctx lc{};
        lc.lba_list = &list;
        WriteCtx ctx;
        ctx.who = &who;
        ctx.gc.len_list = lens.data();
        ctx.gc.lba_list = &list;
        blk_ftl_io_ctx io = write_request(kIdx, stream, len, chunks.data(), &ctx);
        io.lbactx = &lc;
        io.pos_ctx.io_mode.comp_stream = 1;
        const size_t before = who.calls();
        ASSERT_EQ(submit_write(io), NO_ERROR);
        ASSERT_TRUE(who.wait_for(before + 1));
        for (xt_u32 i = 0; i < len; i++) done_.push_back({ctx.gc.pba[i], stream, lba + i, blocks[i]});
    }

    // System blocks on stream 6, stored whole.
    void write_system(Issuer &who, xt_u64 seed, xt_u32 n)
    {
        for (xt_u32 k = 0; k < n; k++) {
            auto b = block_of(seed + k, k != 1);
            WriteCtx ctx;
            ctx.who = &who;
            blk_ftl_io_ctx io = write_request(kIdx, RVN_SYS_STREAM, 1, b.data(), &ctx);
            const size_t before = who.calls();
            ASSERT_EQ(submit_write(io), NO_ERROR);
            ASSERT_TRUE(who.wait_for(before + 1));
            mentry e{};
            e.pba = ctx.host.each_pba[2];
            e.comp_len = 255;
            done_.push_back({e.data, RVN_SYS_STREAM, 0, b});
        }
    }

    // The start of the whole-stack stream tests: a running drive with
    // `cmds` host commands of 4 blocks, `gc` garbage-collection blocks and
    // `system` system blocks written (0: a whole die page of them, as the
    // block FTL pads its own stream to before it stops the drive).
    void run_and_write_streams(Issuer &who, xt_u32 cmds, xt_u32 gc, xt_u32 system)
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_TRUE(reaches_run(ccp_));
        write_host(who, 1000, cmds, 4);
        write_gc(who, 5000, gc);
        write_system(who, 9000, system ? system : ccp_->cf.page_data_unit);
        for (qlmError s : who.st) ASSERT_EQ(s, NO_ERROR);
    }

    void expect_all_read_back()
    {
        for (const Written &w : done_) {
            const bool comp = w.stream != RVN_SYS_STREAM;
            const auto back = read_back(d_, kIdx, tokens_, w.entry, comp ? 0 : RVN_SYS_STREAM, comp, w.lba);
            EXPECT_EQ(memcmp(back.data(), w.data.data(), 4096), 0)
                << "stream " << w.stream << " lba " << w.lba << " entry " << std::hex << w.entry;
        }
    }

    qlmv_drive *d_ = nullptr;
    std::vector<void *> tokens_;
    std::vector<Written> done_;
};

}  // namespace pf_stack
