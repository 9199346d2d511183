// Writes on the simulated drive through the entry points the block FTL uses:
// a blank card is formatted and runs with its scheduler and buffer-to-NAND
// threads; writes on the streams complete once each with the map entries of
// their parts, and every entry reads back bit for bit through the read path.
// Refused submissions give back everything they took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "b2n_stat.h"
#include "block.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "driver/qlmv_test.h"
#include "flashmanager.h"
#include "free.h"
#include "hw_settings.h"
#include "ftl_fixture.h"
#include "ftl_assert.h"
#include "diagnosis.h"
#include "init.h"
#include "os/os_control.h"
#include "platform/driver_open.h"
#include "read.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"
#include "simdrive/sim_cmd_inject.h"
#include "writer.h"
#include "write_stack.h"

namespace {

constexpr int kIdx = 11;

class WriteStack : public DriveStack {
protected:
    WriteStack() : DriveStack(kIdx) {}
    // The card goes away with writes in flight (see the test below).
    void gone_mid_write()
    {
        constexpr xt_u32 kLen = 4, kPlaced = 6, kBatch = 32, kMaxCmds = 2000;
        constexpr qlmError kGone = ERROR_WRITE_CMPL_GONE;
        static_assert(kGone == QLM_CMPL_STATUS_GONE >> 1);
        struct Cmd {
            xt_u32 stream;
            std::vector<xt_u8> data;
            std::unique_ptr<qlm_lba_list> list;
            lba_ctx lc{};
            WriteCtx ctx;
            Issuer who;
        };
        std::vector<std::unique_ptr<Cmd>> cmds;
        // Offers one write; a refusal for room is tried again for a while.
        auto offer = [&](xt_u32 stream) {
            auto c = std::make_unique<Cmd>();
            c->stream = stream;
            const xt_u32 len = stream == 0 ? kLen : 1;
            const xt_u64 lba = 30000 + cmds.size() * kLen;
            for (xt_u32 i = 0; i < len; i++) {
                auto b = block_of(lba + i, false);
                c->data.insert(c->data.end(), b.begin(), b.end());
            }
            c->ctx.who = &c->who;
            blk_ftl_io_ctx io = request(stream, len, c->data.data(), &c->ctx);
            if (stream == 0) {
                c->list = std::make_unique<qlm_lba_list>();
                c->list->nr_seg = 1;
                c->list->nr_lba = len;
                c->list->lba_arr[0].lba = lba;
                c->list->lba_arr[0].nr_seg_lba = len;
                c->lc.lba_list = c->list.get();
                io.lbactx = &c->lc;
                io.pos_ctx.io_mode.comp_stream = 1;
                io.pos_ctx.io_mode.comp_io = 1;
            }
            qlmError r = ERROR_WS_IS_FULL;
            for (int i = 0; i < 200 && (r == ERROR_WS_IS_FULL || r == ERROR_WS_UNMATCH); i++) {
                r = rvn_submit_write(&io);
                if (r == ERROR_WS_IS_FULL || r == ERROR_WS_UNMATCH)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (r == NO_ERROR) cmds.push_back(std::move(c));
            return r;
        };
        // Series a write of the stream owes its issuer.
        auto series = [](xt_u32 stream) { return stream == 0 ? 2u : 1u; };
        auto owed = [&] {
            size_t n = 0;
            for (auto &c : cmds) n += c->who.calls() < series(c->stream);
            return n;
        };

        for (xt_u32 k = 0; k < kPlaced; k++) {
            ASSERT_EQ(offer(k % 3 == 2 ? RVN_SYS_STREAM : 0), NO_ERROR);
            ASSERT_TRUE(cmds.back()->who.wait_for(series(cmds.back()->stream)));
        }
        // No more programs on these streams: once the units already posted
        // are full, what follows stays in the card.
        b2n_park_streams(ccp_->b2n_mgr, 1u | (1u << RVN_SYS_STREAM), B2N_STOPPED);
        // Writes go on until some stay owed: the card holds them.
        auto settled_owed = [&] {
            for (int i = 0; i < 300 && owed(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return owed();
        };
        bool room = true;
        while (room && settled_owed() == 0 && cmds.size() < kMaxCmds)
            for (xt_u32 k = 0; room && k < kBatch; k++) room = offer(k % 8 == 7 ? RVN_SYS_STREAM : 0) == NO_ERROR;
        ASSERT_GT(owed(), 0u) << "writes are in flight when the card goes";

        qlmv_set_gone(d_, true);
        rvn_set_surprising_remove(kIdx);

        size_t failed = 0;
        for (size_t k = 0; k < cmds.size(); k++) {
            Cmd &c = *cmds[k];
            const size_t want = series(c.stream);
            ASSERT_TRUE(c.who.wait_for(want)) << "write " << k << " ends";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (size_t k = 0; k < cmds.size(); k++) {
            Cmd &c = *cmds[k];
            ASSERT_EQ(c.who.calls(), series(c.stream)) << "write " << k << " ends once per series";
            for (qlmError st : c.who.st) EXPECT_TRUE(st == NO_ERROR || st == kGone) << "write " << k << ": " << st;
            const qlmError last = c.who.st.back();
            if (last != NO_ERROR) {
                failed++;
                EXPECT_GE(k, kPlaced) << "a write placed before the removal stays placed";
            } else if (c.stream == 0) {
                for (xt_u32 i = 0; i < kLen; i++) EXPECT_NE(c.ctx.host.each_pba[i], 0u) << k << " part " << i;
            }
        }
        EXPECT_GT(failed, 0u) << "the writes the card held end with the drive-gone status";

        // The card is gone: what is offered now is refused without a call,
        // or taken and ended with the drive-gone status.
        std::vector<xt_u8> one(4096, 9);
        WriteCtx late;
        Issuer after;
        late.who = &after;
        blk_ftl_io_ctx io = request(RVN_SYS_STREAM, 1, one.data(), &late);
        if (rvn_submit_write(&io) == NO_ERROR) {
            ASSERT_TRUE(after.wait_for(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(after.calls(), 1u);
            EXPECT_EQ(after.st[0], kGone);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(after.calls(), 0u);
        }

        for (xt_u32 stream : {0u, (xt_u32)RVN_SYS_STREAM}) {
            xt_u32 n = 0;
            const xt_u32 base = fm_wr_qid(ccp_, stream, 0, &n);
            for (xt_u32 q = base; q < base + n; q++) {
                EXPECT_TRUE(idle(q)) << "queue " << q;
                qlm_app_queue *aq = queue(q);
                unsigned long flags;
                linux_spin_lock_irqsave(&aq->q_lock, &flags);
                const bool all_free = fm_free_list(aq)->cnt == aq->appq_ll.l_size;
                linux_spin_unlock_irqrestore(&aq->q_lock, flags);
                EXPECT_TRUE(all_free) << "every slot of queue " << q << " is free";
            }
        }
    }

    // Host data on stream 0, compressible and not: each command calls back twice
    // (in the buffer, then placed), the second time with every map entry, and
    // each entry reads back bit for bit; the queues return to idle.
    void stream0_parts_read_back()
    {
        constexpr xt_u32 kCmds = 24, kLen = 4;
        Stream0Writes w0;
        w0.submit((xt_u8)idx_, kCmds, kLen, 1000, [](xt_u32 k) { return (k % 3) != 2; });
        Issuer &who = w0.who;
        auto &ctx = w0.ctx;
        auto &data = w0.data;
        const xt_u32 qid = w0.qid;
        ASSERT_TRUE(who.wait_for(2 * kCmds));
        for (xt_u32 k = 0; k < kCmds; k++) {
            const write_cb_ctx &w = ctx[k]->host;
            EXPECT_EQ(qlm_atomic_read(&w.buf_ack), 1);
            EXPECT_EQ(qlm_atomic_read(&w.dce_ack), 1);
            EXPECT_EQ(w.flba_num + w.slba_num, kLen);
            for (xt_u32 i = 0; i < kLen; i++) {
                mentry e;
                e.data = w.each_pba[i];
                EXPECT_NE(e.comp_len, 0) << k << "/" << i;
                EXPECT_EQ(e.comp_len == 255, (k % 3) == 2) << "incompressible data is stored whole";
                const auto back = read_entry(w.each_pba[i], 0, true, 1000 + k * kLen + i);
                EXPECT_EQ(memcmp(back.data(), data[k].data() + 4096 * i, 4096), 0) << "command " << k << " part " << i << " sb " << (ctx[k]->host.each_pba[i] >> ccp_->cf.sw_off_blk & ccp_->cf.sw_mask_blk) << " pba " << std::hex << (ctx[k]->host.each_pba[i] & 0xFFFFFFFFFull);
            }
        }
        for (qlmError s : who.st) EXPECT_EQ(s, NO_ERROR);
        EXPECT_TRUE(idle(qid));
    }
    // A garbage-collection write of kLen blocks from `first` on, as raw
    // chunks with their lengths and a two-run LBA list; everything the
    // request points to lives in the record.
    struct GcWrite {
        static constexpr xt_u32 kLen = 5;
        std::vector<xt_u8> chunks = std::vector<xt_u8>(kLen * 4096, 0);
        std::vector<std::vector<xt_u8>> blocks;
        std::vector<xt_u8> lens = std::vector<xt_u8>(kLen);
        qlm_lba_list list{};
        lba_ctx lc{};
        WriteCtx ctx;
    };
    blk_ftl_io_ctx gc_request(xt_u32 stream, xt_u64 first, GcWrite &g, Issuer &who)
    {
        for (xt_u32 i = 0; i < GcWrite::kLen; i++) {
            g.blocks.push_back(block_of(first + i, true));
            std::vector<xt_u8> raw(SIM_CHUNK_RAW_BYTES);
            xt_u32 clen = 0;
            const xt_u32 n = sim_chunk_build(g.blocks.back().data(), first + i, true, raw.data(), &clen);
            EXPECT_LE(n, 4096u) << "a raw chunk rides in one 4 KiB step";
            memcpy(&g.chunks[i * 4096], raw.data(), std::min<size_t>(n, 4096));
            g.lens[i] = (xt_u8)clen;
        }
        g.list.nr_seg = 2;
        g.list.nr_lba = GcWrite::kLen;
        g.list.lba_arr[0].lba = 100;
        g.list.lba_arr[0].nr_seg_lba = 3;
        g.list.lba_arr[1].lba = 200;
        g.list.lba_arr[1].nr_seg_lba = 2;
        g.lc.lba_list = &g.list;
        g.ctx.who = &who;
        g.ctx.gc.len_list = g.lens.data();
        g.ctx.gc.lba_list = &g.list;
        blk_ftl_io_ctx io = request(stream, GcWrite::kLen, g.chunks.data(), &g.ctx);
        io.lbactx = &g.lc;
        io.pos_ctx.io_mode.comp_stream = 1;
        return io;
    }
    // Garbage-collection writes on streams 1 and 2 carry the chunks as read raw
    // from flash and an LBA list; system writes on stream 6 are stored whole.
    void gc_and_system_writes_read_back()
    {
        Issuer who;
        // Stream 2 takes superblocks only while wear levelling asks for them.
        qlm_atomic_set(&ccp_->blk_ctrl->blk_ftl_trigger_wl, 3);
        for (xt_u32 stream : {1u, 2u}) {
            GcWrite g;
            blk_ftl_io_ctx io = gc_request(stream, 5000 + stream * 100, g, who);
            const size_t before = who.calls();
            ASSERT_EQ(submit(io), NO_ERROR);
            ASSERT_TRUE(who.wait_for(before + 1));
            for (xt_u32 i = 0; i < GcWrite::kLen; i++) {
                mentry e;
                e.data = g.ctx.gc.pba[i];
                EXPECT_EQ(e.comp_len, g.lens[i]);
                // The entry locates the chunk whatever stream reads it.
                const auto back = read_entry(g.ctx.gc.pba[i], 0, true, 5000 + stream * 100 + i);
                EXPECT_EQ(memcmp(back.data(), g.blocks[i].data(), 4096), 0) << "stream " << stream << " part " << i;
            }
            EXPECT_EQ(get_lba_gc_wr(ccp_->flash_mgr, &g.ctx, 3), 200u);
            EXPECT_EQ(get_lba_gc_wr(ccp_->flash_mgr, &g.ctx, 5), QLM_NO_LBA);
            EXPECT_TRUE(idle(io.qid));
        }
        // Stream 6: the part's address arrives at byte 16 of the context.
        for (xt_u32 k = 0; k < 3; k++) {
            auto b = block_of(9000 + k, k != 1);
            WriteCtx ctx;
            ctx.who = &who;
            blk_ftl_io_ctx io = request(RVN_SYS_STREAM, 1, b.data(), &ctx);
            const size_t before = who.calls();
            ASSERT_EQ(submit(io), NO_ERROR);
            ASSERT_TRUE(who.wait_for(before + 1));
            mentry e{};
            e.pba = ctx.host.each_pba[2];
            e.comp_len = 255;
            const auto back = read_entry(e.data, RVN_SYS_STREAM, false);
            EXPECT_EQ(memcmp(back.data(), b.data(), 4096), 0) << "system write " << k;
            EXPECT_TRUE(idle(io.qid));
        }
        for (qlmError s : who.st) EXPECT_EQ(s, NO_ERROR);
    }

    // Host writes on stream 0 of kLen incompressible units each, LBAs from
    // `base` on, their data kept for the read-back.
    static constexpr xt_u32 kLen = 4;
    struct HostWrites {
        explicit HostWrites(xt_u64 b) : base(b) {}
        Issuer who;
        std::vector<std::unique_ptr<WriteCtx>> ctx;
        std::vector<std::vector<xt_u8>> data;
        std::vector<std::unique_ptr<qlm_lba_list>> lists;
        std::vector<std::unique_ptr<lba_ctx>> lcs;
        xt_u64 base;
        xt_u64 lba(size_t c, xt_u32 i) const { return base + c * kLen + i; }
        bool all_answered() { return who.wait_for(2 * ctx.size()); }
    };
    void write_cmds(HostWrites &w, xt_u32 n)
    {
        for (xt_u32 k = 0; k < n; k++) {
            const size_t c = w.ctx.size();
            std::vector<xt_u8> buf;
            for (xt_u32 i = 0; i < kLen; i++) {
                auto b = block_of(w.lba(c, i), false);
                buf.insert(buf.end(), b.begin(), b.end());
            }
            w.data.push_back(std::move(buf));
            w.ctx.push_back(std::make_unique<WriteCtx>());
            w.ctx.back()->who = &w.who;
            w.lists.push_back(std::make_unique<qlm_lba_list>());
            w.lists.back()->nr_seg = 1;
            w.lists.back()->nr_lba = kLen;
            w.lists.back()->lba_arr[0].lba = w.lba(c, 0);
            w.lists.back()->lba_arr[0].nr_seg_lba = kLen;
            w.lcs.push_back(std::make_unique<lba_ctx>());
            w.lcs.back()->lba_list = w.lists.back().get();
            blk_ftl_io_ctx io = request(0, kLen, w.data.back().data(), w.ctx.back().get());
            io.lbactx = w.lcs.back().get();
            io.pos_ctx.io_mode.comp_stream = 1;
            io.pos_ctx.io_mode.comp_io = 1;
            ASSERT_EQ(submit(io), NO_ERROR) << c;
        }
    }
    // Part i of write c reads back as written.
    void expect_reads_back(HostWrites &w, size_t c, xt_u32 i)
    {
        const xt_u64 e = w.ctx[c]->host.each_pba[i];
        const auto back = read_entry(e, 0, true, w.lba(c, i));
        EXPECT_EQ(memcmp(back.data(), w.data[c].data() + 4096 * i, 4096), 0)
            << "command " << c << " part " << i << " sb " << (e >> ccp_->cf.sw_off_blk & ccp_->cf.sw_mask_blk)
            << " pba " << std::hex << (e & 0xFFFFFFFFFull);
    }
    // Each command's placement splits where its parts change superblock:
    // flba_num parts in the first, slba_num in the next (none when all lie in
    // one); a command that crossed reads back whole. The number of commands
    // that crossed.
    size_t expect_split_by_superblock(HostWrites &w)
    {
        size_t crossed = 0;
        auto sb = [&](xt_u64 e) { return (e >> ccp_->cf.sw_off_blk) & ccp_->cf.sw_mask_blk; };
        for (size_t c = 0; c < w.ctx.size(); c++) {
            const write_cb_ctx &h = w.ctx[c]->host;
            xt_u32 first_other = kLen;
            for (xt_u32 i = 1; i < kLen && first_other == kLen; i++)
                if (sb(h.each_pba[i]) != sb(h.each_pba[0])) first_other = i;
            EXPECT_EQ(h.flba_num, first_other) << "command " << c;
            EXPECT_EQ(h.slba_num, kLen - first_other) << "command " << c;
            if (first_other < kLen) {
                crossed++;
                for (xt_u32 i = 0; i < kLen; i++) expect_reads_back(w, c, i);
            }
        }
        return crossed;
    }
    // A stream-0 data block that leaves its stream goes on with the units
    // it booked; once they are programmed the block FTL writes its map log
    // on stream 3 (the stream takes the block once the first write has named
    // it) and the block is sealed.
    void fill_and_seal(HostWrites &w, qlm_active_blk *a, xt_u16 blk)
    {
        write_cmds(w, 700);
        ASSERT_TRUE(w.all_answered());
        for (int i = 0; i < 10000 && qlm_atomic_read(&a->bf2nand_outstanding); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(qlm_atomic_read(&a->bf2nand_outstanding), 0) << "every unit booked in the old block is programmed";
        std::vector<xt_u8> mlog(2 * 4096, 0x5A);
        WriteCtx mctx;
        mctx.who = &w.who;
        blk_ftl_io_ctx ml = request(3, 2, mlog.data(), &mctx);
        ml.sid = blk;
        ml.last = 1;
        qlmError r = ERROR_INVALID_MID;
        for (int i = 0; i < 10000 && r == ERROR_INVALID_MID; i++) {
            ml.len = 2;
            r = submit(ml);
            if (r == ERROR_INVALID_MID) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(r, NO_ERROR);
        ASSERT_TRUE(w.who.wait_for(2 * w.ctx.size() + 1));
        const BLOCK_PARAM *bp = &ccp_->blk_ctrl->block_manager.blockTable[blk];
        for (int i = 0; i < 30000 && sblock_status(bp) != BS_SEALED_BLOCK; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const b2n_cmd_ctx &m = ccp_->b2n_mgr->act_b2n_list[3];
        EXPECT_EQ(sblock_status(bp), BS_SEALED_BLOCK)
            << "superblock " << blk << " slot status " << (int)a->status << " ml state " << m.status << " pad wr "
            << m.padding_wr_cnt << " pad prg " << m.padding_prg_cnt << " flg " << m.padding_flg << " outstanding "
            << qlm_atomic_read(&a->bf2nand_outstanding) << " booked " << a->booked_sz << " s_cp " << a->s_cp_sz
            << " s_ucp " << a->s_ucp_sz << " ucp_cpl " << a->ucp_cpl_sz << " ml_cmpl " << (int)a->ml_cmpl << " append "
            << std::hex << a->append_PBA << " pad pba " << m.padding_pba;
    }
    // Stream 0 leaves superblock blk while writes arrive; false when it
    // still writes there after a while.
    bool leaves(HostWrites &w, xt_u16 blk)
    {
        for (int i = 0; i < 200 && rvn_get_act_blk(kIdx, 0) == blk; i++) {
            write_cmds(w, 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return rvn_get_act_blk(kIdx, 0) != (xt_u32)blk;
    }

    // Stream 0 is made to leave its open superblock (a read-disturb mark)
    // while writes arrive; its old slot, or null when it stayed.
    qlm_active_blk *move_stream0_on(HostWrites &w)
    {
        qlm_active_blk *a = get_act_blk(ccp_->b2n_mgr, 0, 0, 1);
        if (!a) return nullptr;
        __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);
        b2n_wake(ccp_->b2n_mgr);
        // The stream looks at its block again once data lets it program on.
        return leaves(w, a->blk_id) ? a : nullptr;
    }
    // The card fails the next operation of `kind` on the planes given in the
    // NAND block that holds software address sw_pba (on any die).
    void fail_next(sim_fault_kind kind, xt_u64 sw_pba, xt_u8 planes)
    {
        sim_drive *media = qlmv_media(d_);
        sim_hw_addr at{};
        ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media), remap_xlat(ccp_->blk_ctrl, sw_pba), &at), NO_ERROR);
        sim_fault f{};
        f.kind = kind;
        f.die = SIM_ANY;
        f.block = at.block;
        f.page = SIM_ANY;
        f.plane_mask = planes;
        f.hits = 1;
        ASSERT_EQ(sim_nand_fault_add(sim_drive_nand(media), &f, nullptr), NO_ERROR);
    }
};


// The same on a NAND type 5 card: plane pairs share a die page and pages are
// programmed in threes and pairs, so units, write units and crossings are
// computed on other bits.
class WriteStackT5 : public WriteStack {
protected:
    WriteStackT5() { model_ = SIM_CARD_T5_SMALL; }
};
// Host data on stream 0, compressible and not, on both card layouts.
TEST_F(WriteStack, Stream0PartsReadBackThroughTheirMapEntries) { stream0_parts_read_back(); }
TEST_F(WriteStackT5, Stream0PartsReadBackThroughTheirMapEntries) { stream0_parts_read_back(); }

// Garbage-collection and system writes, on both card layouts.
TEST_F(WriteStack, GcAndSystemWritesReadBack) { gc_and_system_writes_read_back(); }
TEST_F(WriteStackT5, GcAndSystemWritesReadBack) { gc_and_system_writes_read_back(); }

size_t count_of(const std::string &log, const char *what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
}

// The number printed after `key` in a log line (hexadecimal or decimal).
unsigned long long logged(const std::string &line, const char *key, int base)
{
    const size_t at = line.find(key);
    return at == std::string::npos ? ~0ull : strtoull(line.c_str() + at + strlen(key), nullptr, base);
}

// The card reports a response-type conflict on eleven parts: each is counted
// and logged with the LBA, raw size and host address its own part was
// submitted with (a GC write goes out part by part, and the slot holds the
// last part's by the time the card completes the first), only the first
// nine get a raw read of their new location (no block FTL runs, so no LBA
// has an old one), and every write completes with entries that read back.
TEST_F(WriteStack, ResponseTypeConflictsAreDiagnosedNineTimes)
{
    Issuer who;
    (void)qlm_os_console_take();
    simdrive_inject_write_conflicts(qlmv_test_card(d_), 11);
    std::vector<std::unique_ptr<GcWrite>> gs;
    for (xt_u32 k = 0; k < 3; k++) {
        gs.push_back(std::make_unique<GcWrite>());
        blk_ftl_io_ctx io = gc_request(1, 6000 + k * 10, *gs.back(), who);
        ASSERT_EQ(submit(io), NO_ERROR);
        ASSERT_TRUE(who.wait_for(k + 1));
    }
    EXPECT_EQ(qlm_atomic_read(&ccp_->diag_mgr->write_err), 11);
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(count_of(log, "Rsp_type conflict"), 11u);
    EXPECT_EQ(count_of(log, "diag_req_submit req OP 2"), 9u);
    // The LBA list of every request: 100-102, then 200-201.
    const xt_u64 lbas[GcWrite::kLen] = {100, 101, 102, 200, 201};
    std::istringstream lines(log);
    size_t named = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Rsp_type conflict") == std::string::npos)
            continue;
        const xt_u32 idx = (xt_u32)logged(line, "cur_num ", 10);
        const auto org = (uintptr_t)logged(line, "org addr ", 16);
        ASSERT_LT(idx, GcWrite::kLen) << line;
        for (const auto &g : gs) {
            if (org != (uintptr_t)g->chunks.data())
                continue;
            named++;
            EXPECT_EQ(logged(line, "app lba ", 16), lbas[idx]) << line;
            // 16-byte units of the compressed chunk; 255: stored whole.
            const xt_u32 raw = g->lens[idx] == 255 ? 4120 : g->lens[idx] * 16u;
            EXPECT_EQ(logged(line, "raw size ", 10), raw) << line;
            EXPECT_EQ(logged(line, "host_addr ", 16), (uintptr_t)&g->chunks[idx * 4096]) << line;
        }
    }
    EXPECT_EQ(named, 11u) << "every conflict names its request";
    for (xt_u32 k = 0; k < 3; k++)
        for (xt_u32 i = 0; i < GcWrite::kLen; i++) {
            const auto back = read_entry(gs[k]->ctx.gc.pba[i], 0, true, 6000 + k * 10 + i);
            EXPECT_EQ(memcmp(back.data(), gs[k]->blocks[i].data(), 4096), 0) << k << "/" << i;
        }
    for (qlmError st : who.st) EXPECT_EQ(st, NO_ERROR);
}

// A refused submission takes nothing: the queue credit and stream 0's write
// credit are as before and no slot stays taken; a request that arrives for
// padding when none is due is answered at once.
TEST_F(WriteStack, RefusalsGiveBackWhatTheyTook)
{
    Issuer who;
    WriteCtx ctx;
    ctx.who = &who;
    std::vector<xt_u8> buf(4096 * 4, 1);
    rvn_scheduler *sch = ccp_->scheduler;

    // Stream 0 without write credit. With a zero quota the running scheduler's
    // refills leave it at zero while the refusal is checked.
    const xt_32 credit = qlm_atomic_read(&sch->act_credit[0]);
    const auto quota = sched_max_credit(sch, 0);
    sched_set_max_credit(sch, 0, 0);
    qlm_atomic_set(&sch->act_credit[0], 0);
    blk_ftl_io_ctx io = request(0, 4, buf.data(), &ctx);
    const xt_32 otd = qlm_atomic_read(&queue(0)->acmd_otd);
    EXPECT_EQ(rvn_submit_write(&io), ERROR_WS_UNMATCH);
    EXPECT_EQ(qlm_atomic_read(&queue(io.qid)->acmd_otd), otd);
    // A refusal never takes from the credit.
    EXPECT_EQ(qlm_atomic_read(&sch->act_credit[0]), 0);
    sched_set_max_credit(sch, 0, quota);
    qlm_atomic_set(&sch->act_credit[0], credit);

    // A full queue.
    blk_ftl_io_ctx io2 = request(1, 4, buf.data(), &ctx);
    qlm_app_queue *q1 = queue(io2.qid);
    qlm_atomic_add(WM_CREDIT - 2, &q1->acmd_otd);
    EXPECT_EQ(rvn_submit_write(&io2), ERROR_WS_IS_FULL);
    EXPECT_EQ(q1->rvn_status, ERROR_WS_IS_FULL);
    qlm_atomic_sub(WM_CREDIT - 2, &q1->acmd_otd);
    EXPECT_EQ(qlm_atomic_read(&q1->acmd_otd), 0);

    // Stream 6 keeps below 512 unless it pads.
    blk_ftl_io_ctx io3 = request(RVN_SYS_STREAM, 4, buf.data(), &ctx);
    qlm_app_queue *q6 = queue(io3.qid);
    qlm_atomic_add(WM_S6_CREDIT - 2, &q6->acmd_otd);
    EXPECT_EQ(rvn_submit_write(&io3), ERROR_WS_IS_FULL);
    qlm_atomic_sub(WM_S6_CREDIT - 2, &q6->acmd_otd);

    // A frozen drive refuses.
    qlm_atomic_set(&sch->device_ready, CSP_FREEZE);
    EXPECT_EQ(rvn_submit_write(&io2), ERROR_ASSERT);
    qlm_atomic_set(&sch->device_ready, CSP_READY);
    EXPECT_EQ(who.calls(), 0u);
    EXPECT_TRUE(idle(io2.qid));
}

// The card goes away with writes in flight: host writes on stream 0 and
// system writes on stream 6 that the card holds (no program posted for them)
// and writes placed before. Every write the stack took ends exactly
// once per series: a placed one with its map entries, one still held with
// the drive-gone status; a write offered after the removal is refused without
// a call or ends the same way; nothing hangs, and every slot and credit
// comes back. (A frozen drive takes no write; what it holds the block FTL's
// freeze finishing ends.)
TEST_F(WriteStack, DriveGoneMidWriteEndsEveryWriteOnce) { gone_mid_write(); }

// A data superblock that leaves its stream (here for a read-disturb mark)
// goes to its map-log stream: the map log written there, the block is padded
// and sealed once every unit booked in it is programmed; data written before
// and after the switch reads back, and a write whose parts lie on both sides
// of the switch is placed in two parts, one per superblock. The card's
// high-priority reads were on while the map-log block was open and are off
// again once it is sealed.
TEST_F(WriteStack, SwitchedBlockGetsItsMapLogAndIsSealed)
{
    HostWrites w(20000);
    write_cmds(w, 32);
    ASSERT_TRUE(w.all_answered());
    // One single-unit write puts the later four-unit writes off the die-page
    // boundaries, so that the writes at the block switch cross it.
    Stream0Writes one;
    one.submit((xt_u8)idx_, 1, 1, 19000, [](xt_u32) { return false; });
    ASSERT_TRUE(one.who.wait_for(2));
    qlm_active_blk *a = move_stream0_on(w);
    ASSERT_NE(a, nullptr) << "stream 0 moved on";
    const xt_u16 blk = a->blk_id;
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    (void)qlm_os_console_take();
    fill_and_seal(w, a, blk);
    EXPECT_EQ(qlm_atomic_read(&b2n->act_b2n_list[0].supd_mpl_cnt), 0);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("susp_toggle_start: stream 3, hp_rd_history 0, susp_padding_flag 1"), std::string::npos);
    EXPECT_NE(log.find("susp_toggle_finish: stream 3, hp_rd_history 0 ,susp_padding_flag 0"), std::string::npos);
    EXPECT_EQ(read_hp_rd_value(kIdx), 0);
    EXPECT_EQ(qlm_atomic_read(&ccp_->ftl_mq_ctx->susp_padding_flag), 0);
    EXPECT_GE(expect_split_by_superblock(w), 1u) << "a write crossed into the next superblock";
    for (size_t k = 0; k < w.ctx.size(); k += 37)
        for (xt_u32 i = 0; i < kLen; i++) expect_reads_back(w, k, i);
    for (qlmError st : w.who.st) EXPECT_EQ(st, NO_ERROR);
}

// A block switch of stream 0 seen half way, its steps taken by the test: the
// full block handed to its map-log stream, the next one taken (it no longer
// counts as free) and not yet the stream's open block. Its room counts as the
// stream's open block then: counted nowhere, it made the host refuse a write
// for want of room and take the next one once the switch had ended.
TEST_F(WriteStack, TheBlockASwitchTakesCountsAsRoomBeforeItIsOpen)
{
    HostWrites w(20000);
    write_cmds(w, 8);
    ASSERT_TRUE(w.all_answered());
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    // The buffer-to-NAND thread leaves stream 0 alone from here on.
    b2n_park_streams(b2n, 1u, B2N_IDLE);
    qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
    ASSERT_NE(a, nullptr);
    rvn_room before{};
    (void)rvn_stream_room(kIdx, 0, 1, &before);
    ASSERT_GT(before.cur_units, 0u);

    __atomic_store_n(&a->stream, (xt_u8)3, __ATOMIC_RELEASE);
    rvn_room handed{};
    (void)rvn_stream_room(kIdx, 0, 1, &handed);
    EXPECT_EQ(handed.cur_units, 0u) << "the block handed on takes no more data";
    EXPECT_EQ(handed.free_sblocks, before.free_sblocks) << "the next block is still free";

    const xt_u16 s = get_sblock(ccp_->blk_ctrl, 0);
    ASSERT_LT(s, RVN_ACT_BLK_SLOTS);
    const qlm_active_blk *next = &ccp_->blk_ctrl->block_manager.blk_fifo.blk_list[s];
    rvn_room taken{};
    (void)rvn_stream_room(kIdx, 0, 1, &taken);
    EXPECT_EQ(taken.free_sblocks, before.free_sblocks - 1);
    EXPECT_GT(taken.cur_units, next->total_sblk_sz / 2) << "the taken block is the stream's room";
    EXPECT_EQ(rvn_stream_units_left(kIdx, 0), taken.cur_units);
}

// A host write that the programs stream 0 booked ahead have room for does
// not wake the buffer-to-NAND thread (the card places it without it): the
// thread's passes follow the program completions, not each write. Once the
// room is used up the next write wakes it again.
TEST_F(WriteStack, WritesWithRoomBookedAheadLeaveTheThreadAsleep)
{
    HostWrites w(30000);
    write_cmds(w, 32);
    ASSERT_TRUE(w.all_answered());
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    for (int i = 0; i < 10000 && qlm_atomic64_read(&b2n->s0_slack) <= 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(qlm_atomic64_read(&b2n->s0_slack), 0) << "stream 0 holds its programs booked ahead";
    const xt_32 seq0 = qlm_atomic_read(&b2n->pass_seq);
    constexpr xt_u32 kWrites = 64;
    for (xt_u32 k = 0; k < kWrites; k++) {
        write_cmds(w, 1);
        ASSERT_TRUE(w.all_answered()) << k;
    }
    const xt_32 passes = (qlm_atomic_read(&b2n->pass_seq) - seq0) / 2;
    EXPECT_LT(passes, (xt_32)kWrites / 2);
    for (qlmError st : w.who.st) EXPECT_EQ(st, NO_ERROR);
    for (size_t k = 0; k < w.ctx.size(); k += 7) expect_reads_back(w, k, 0);
}

// A stream-0 write takes two units' worth of room a block; the write that
// finds too little wakes the thread and leaves no room for the next ones.
TEST(StreamZeroWake, WakesOnlyWhenTheRoomIsUsedUp)
{
    constexpr xt_64 kPerLba = 2 * B2N_UNIT_BYTES;
    struct Case {
        const char *name;
        xt_64 slack;
        xt_u32 lbas;
        bool wakes;
        xt_64 left;
    } const cases[] = {
        {"room for more", 10 * kPerLba, 4, false, 6 * kPerLba},
        {"room for exactly this", 4 * kPerLba, 4, false, 0},
        {"one byte short", 4 * kPerLba - 1, 4, true, 0},
        {"no room", 0, 1, true, 0},
    };
    for (const Case &c : cases) {
        auto b2n = std::make_unique<b2n_manager_s>();
        b2n_waitque_init(b2n.get());
        qlm_atomic64_set(&b2n->s0_slack, c.slack);
        b2n_wake_for_s0_write(b2n.get(), c.lbas);
        EXPECT_EQ(qlm_atomic_read(&b2n->kick) != 0, c.wakes) << c.name;
        EXPECT_EQ(qlm_atomic64_read(&b2n->s0_slack), c.left) << c.name;
    }
}

// The map-log padding of a superblock whose die 0 has no good plane ends at
// its target although the stream programs past it in one go (the target is
// die 1 of its page row): the block is sealed, nothing is programmed beyond
// it, and every write reads back.
TEST_F(WriteStack, MapLogPaddingEndsPastItsTarget)
{
    block_ctrl *bcp = ccp_->blk_ctrl;
    HostWrites w(20000);
    write_cmds(w, 32);
    ASSERT_TRUE(w.all_answered());
    const auto die0 = [&](xt_u32 sb) { return (xt_u64)sb << bcp->geo.cf->sw_off_blk; };
    // Die 0 of every superblock the streams have not opened yet is bad.
    // The free system reads the bad-plane table in the scheduler's pass.
    const xt_u16 first = (xt_u16)rvn_get_act_blk(kIdx, 0);
    linux_mutex_lock(&ccp_->scheduler->scheduler_mutex);
    for (xt_u32 sb = 2; sb < bcp->geo.cf->num_blk; sb++)
        if (sb != first && sblock_status(&bcp->block_manager.blockTable[sb]) != BS_ACTIVE_BLOCK)
            bcp->block_manager.fblock[sb][addr_phy_die_pos(&bcp->geo, die0(sb))].byte |=
                bcp->geo.blk_all_bad_flags;
    linux_mutex_unlock(&ccp_->scheduler->scheduler_mutex);
    qlm_active_blk *a = move_stream0_on(w);
    ASSERT_NE(a, nullptr) << "stream 0 moved on";
    fill_and_seal(w, a, a->blk_id);
    // The block stream 0 went on with is the one whose padding is checked.
    a = move_stream0_on(w);
    ASSERT_NE(a, nullptr) << "stream 0 moved on again";
    const xt_u16 blk = a->blk_id;
    ASSERT_EQ(get_vbd_pl_mask(bcp, die0(blk)), bcp->geo.blk_all_bad_flags);
    (void)qlm_os_console_take();
    fill_and_seal(w, a, blk);
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(log.find("B2n out of range"), std::string::npos);
    EXPECT_EQ(qlm_atomic_read(&ccp_->flag_dev_freeze), 0);
    for (size_t k = 0; k < w.ctx.size(); k += 37)
        for (xt_u32 i = 0; i < kLen; i++) expect_reads_back(w, k, i);
    for (qlmError st : w.who.st) EXPECT_EQ(st, NO_ERROR);
}

// The driver's buffer-to-NAND submit hook as it sees the announcements.
struct Announcements {
    std::mutex m;
    std::vector<xt_u64> pba;
    static Announcements &the()
    {
        static Announcements a;
        return a;
    }
    static qlmError on_smt(void *, xt_u64 pba, xt_u32, xt_u32, xt_u8 stream, xt_u64)
    {
        std::lock_guard<std::mutex> g(the().m);
        if (stream == 0) the().pba.push_back(pba);
        return NO_ERROR;
    }
};

// A program of stream 0 that the card refuses is tried again: the driver
// hears of the unit once, and the statistics ring keeps one entry for it.
TEST_F(WriteStack, RefusedProgramIsAnnouncedOnce)
{
    struct Refuser {
        std::atomic<int> left{1};
        std::atomic<xt_u64> hw_pba{0};
        static void submit(void *ctx, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *cmd,
                           qlmv_submit_answer *a)
        {
            auto *r = static_cast<Refuser *>(ctx);
            if (cmd->opcode != qlm_cmd_buf2nand || cmd->extctr.b2n.stream != 0 ||
                cmd->slba.b2n.parity_mode == RAID_PARITY_WRITE || r->left.fetch_sub(1) <= 0)
                return;
            r->hw_pba = cmd->slba.b2n.pba;
            a->action = QLMV_SUBMIT_REFUSE;
            a->rc = -EAGAIN;
        }
    } ref;
    Announcements::the().pba.clear();
    const blk_b2n_cb_t before = ccp_->flash_mgr->blk_b2n_cb[0];
    rvn_reg_b2n_cb((xt_u8)idx_, Announcements::on_smt, 0);
    const qlmv_test_hooks hooks{&ref, Refuser::submit, nullptr};
    qlmv_test_set_hooks(d_, &hooks);
    HostWrites w(40000);
    write_cmds(w, 64);
    ASSERT_TRUE(w.all_answered());
    for (int i = 0; i < 10000 && ref.left.load() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qlmv_test_set_hooks(d_, nullptr);
    rvn_reg_b2n_cb((xt_u8)idx_, before, 0);
    ASSERT_LE(ref.left.load(), 0) << "a program was refused";
    {
        std::lock_guard<std::mutex> g(Announcements::the().m);
        std::vector<xt_u64> seen = Announcements::the().pba;
        std::sort(seen.begin(), seen.end());
        EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end()) << "a unit announced twice";
    }
    const b2n_stat_ring &r = ccp_->blk_ctrl->b2n_stat;
    int entries = 0;
    for (xt_u32 i = 0; i < B2N_STAT_ENTRIES; i++)
        if (qlm_atomic_read(&r.b2n_data_len[i]) && (xt_u64)qlm_atomic64_read(&r.hw_pba[i]) == ref.hw_pba.load())
            entries++;
    EXPECT_EQ(entries, 1);
    for (size_t k = 0; k < w.ctx.size(); k += 7)
        for (xt_u32 i = 0; i < kLen; i++) expect_reads_back(w, k, i);
}

// The block FTL's error callback as it sees the reports: the records of the
// calls (each record is valid only during its call).
struct ErrorReports {
    std::mutex m;
    std::vector<error_info_ctx> recs;
    static qlmError on_err(qlmError, void *ctx, xt_u32)
    {
        auto *rec = static_cast<error_info_ctx *>(ctx);
        auto *self = static_cast<ErrorReports *>(rec->qlm_mdrv);
        std::lock_guard<std::mutex> g(self->m);
        self->recs.push_back(*rec);
        return NO_ERROR;
    }
};

// A program that fails on the card while stream 0 takes host writes: the
// completion runs the program-failure handler (its log lines), the failed
// plane becomes grown bad, the block FTL hears of a write error on the
// superblock, and the stream leaves the superblock early. The failed unit
// keeps its place: once the rest of its parity group is programmed the
// superblock is sealed, and every acknowledged write reads back, those of the
// failed plane rebuilt from their group's parity.
TEST_F(WriteStack, FailedProgramIsHandledAndEveryWriteReadsBack)
{
    ErrorReports reports;
    error_info_ctx reg{};
    reg.qlm_mdrv = &reports;
    rvn_reg_err_handler_cb(kIdx, ErrorReports::on_err, &reg);
    qlm_atomic_set(&ccp_->scheduler->blk_ftl_err_hdl_ready, 1);

    HostWrites w(40000);
    write_cmds(w, 32);
    ASSERT_TRUE(w.all_answered());
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    block_ctrl *bcp = ccp_->blk_ctrl;
    qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
    ASSERT_NE(a, nullptr);
    const xt_u16 blk = a->blk_id;
    ASSERT_EQ(bm_count_read(&bcp->block_manager.program_err_cnt), 0);

    // The next program into the superblock's block fails on plane 0.
    fail_next(SIM_FAULT_PROGRAM, __atomic_load_n(&a->append_PBA, __ATOMIC_RELAXED), 0x1);
    qlm_os_console_take();

    ASSERT_TRUE(leaves(w, blk)) << "stream 0 left the superblock whose program failed";
    ASSERT_TRUE(w.all_answered());
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("Program  fll: eor "), std::string::npos);
    const size_t at_line = log.find("Receive program fll on pba ");
    ASSERT_NE(at_line, std::string::npos) << "the program-failure handler ran";
    const xt_u64 failed_pba = std::stoull(log.substr(at_line + 27), nullptr, 16);
    EXPECT_EQ(addr_sblock(&bcp->geo, failed_pba), blk);
    EXPECT_NE(log.find("EHANDLE:program eor pba "), std::string::npos);
    EXPECT_EQ(bm_count_read(&bcp->block_manager.program_err_cnt), 1);
    EXPECT_GE(qlm_atomic_read(&a->prog_error), 1);
    EXPECT_EQ(bcp->block_manager.fblock[blk][addr_phy_die_pos(&bcp->geo, failed_pba)].gbb_bitmap, 0x1)
        << "the failed plane is grown bad";
    {
        std::lock_guard<std::mutex> g(reports.m);
        ASSERT_EQ(reports.recs.size(), 1u);
        EXPECT_EQ(reports.recs[0].err_type, EH_ERR_WRITE);
        EXPECT_EQ(reports.recs[0].sb_id, blk);
        EXPECT_EQ(reports.recs[0].stream, 0u);
        EXPECT_GT(reports.recs[0].parity_gp_sz, 0u);
    }

    fill_and_seal(w, a, blk);
    // Every part in the failed die page, and a sample of the rest.
    const xt_u64 page_mask = ~((1ULL << ccp_->cf.sw_off_ch) - 1) & 0xFFFFFFFFFull;
    size_t in_failed = 0;
    for (size_t c = 0; c < w.ctx.size(); c++)
        for (xt_u32 i = 0; i < kLen; i++) {
            const xt_u64 pba = w.ctx[c]->host.each_pba[i] & 0xFFFFFFFFFull;
            const bool hit = (pba & page_mask) == (failed_pba & page_mask);
            in_failed += hit;
            if (hit || c % 37 == 0) expect_reads_back(w, c, i);
        }
    EXPECT_GT(in_failed, 0u) << "acknowledged writes lay in the failed page";
    for (qlmError st : w.who.st) EXPECT_EQ(st, NO_ERROR);
    // The reports end with the test, the drive lives on to the tear-down.
    qlm_atomic_set(&ccp_->scheduler->blk_ftl_err_hdl_ready, 0);
}

// An erase that fails on the card while stream 0 takes host writes: the
// free system erases the next never-used superblock when the stream takes a
// new one; the erase-failure handler runs (its log lines), the failed plane
// ends as a bad plane of that superblock, which stays in service, and the
// writes go on and read back.
TEST_F(WriteStack, FailedEraseIsHandledAndWritesGoOn)
{
    HostWrites w(60000);
    write_cmds(w, 32);
    ASSERT_TRUE(w.all_answered());
    block_ctrl *bcp = ccp_->blk_ctrl;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // Once the free system is idle, the superblock it erases next.
    for (int i = 0; i < 10000 && (get_free_system_state(bcp) != FS_BEGIN || qlm_atomic_read(&bcp->erase_pending_count));
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(get_free_system_state(bcp), FS_BEGIN);
    const xt_u32 next = bm->curVirginBlock;
    ASSERT_LT(next, bm->numOfSuperBlock);
    fail_next(SIM_FAULT_ERASE, (xt_u64)next << ccp_->cf.sw_off_blk, 0x2);
    const xt_32 errors = bm_count_read(&bm->erase_err_cnt);
    qlm_os_console_take();

    qlm_active_blk *a = move_stream0_on(w);
    ASSERT_NE(a, nullptr) << "stream 0 moved on";
    const xt_u16 blk = a->blk_id;
    for (int i = 0; i < 10000 && bm_count_read(&bm->erase_err_cnt) == errors; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(bm_count_read(&bm->erase_err_cnt), errors + 1);
    // The handler counts the failure before it logs the failed address.
    std::string log = qlm_os_console_take();
    for (int i = 0; i < 5000 && log.find("Erase eor pba ") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        log += qlm_os_console_take();
    }
    EXPECT_NE(log.find("EHANDLE:erase fll handler.sb=" + std::to_string(next) + "\n"), std::string::npos);
    EXPECT_NE(log.find("Erase eor pba "), std::string::npos);
    // The handler records the failed plane after that line, and the free
    // system then folds the grown-bad nibble into the factory one: each
    // die's byte is read whole, until the plane shows or a bound is reached.
    auto dies_with_bad_plane1 = [&] {
        xt_u32 n = 0;
        for (xt_u32 pos = 0; pos < bcp->geo.num_blk_entrity; pos++) {
            PHYBLOCK b;
            b.byte = __atomic_load_n(&bm->fblock[next][pos].byte, __ATOMIC_SEQ_CST);
            n += ((b.bad_bitmap | b.gbb_bitmap) & 0x2) != 0;
        }
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dies_with_bad_plane1() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(dies_with_bad_plane1(), 1u);
    EXPECT_NE(sblock_status(&bm->blockTable[next]), BS_GROWN_DEFECT);

    fill_and_seal(w, a, blk);
    for (size_t c = 0; c < w.ctx.size(); c += 37)
        for (xt_u32 i = 0; i < kLen; i++) expect_reads_back(w, c, i);
    for (qlmError st : w.who.st) EXPECT_EQ(st, NO_ERROR);
}

// The driver refuses writes. A single submission that reaches nothing takes
// nothing: no callback, its slot free and its credits back, and the same
// request offered again is written. A garbage-collection write refused after
// its first units reached the card is taken (a retry would write those units
// twice) and ends once through its callback with an error, its slot and
// credits back; the stream goes on writing.
// The card compresses a write inside its submission: a host write of stream 0
// (one submission) reaches the driver without the queue's submission lock,
// so writers of the queue do not wait for each other's compression; the
// parts of a GC write are still submitted back to back under it.
TEST_F(WriteStack, OnlyMultiPartWritesHoldTheSubmissionLock)
{
    struct Seen {
        std::mutex m;
        std::vector<std::pair<xt_u16, bool>> writes;  // queue, interrupts off (a lock held)
        static void submit(void *ctx, qlmv_drive *, xt_u16 qid, xt_u16, const rvn_nvme_rw_command *cmd,
                           qlmv_submit_answer *)
        {
            auto *s = static_cast<Seen *>(ctx);
            if (cmd->opcode != qlm_cmd_write) return;
            std::lock_guard<std::mutex> g(s->m);
            s->writes.emplace_back(qid, linux_irqs_disabled() != 0);
        }
    } seen;
    const qlmv_test_hooks hooks{&seen, Seen::submit, nullptr};
    qlmv_test_set_hooks(d_, &hooks);
    HostWrites w(7500);
    write_cmds(w, 1);
    ASSERT_TRUE(w.all_answered());
    Issuer who;
    GcWrite g;
    blk_ftl_io_ctx gc = gc_request(1, 7600, g, who);
    ASSERT_EQ(submit(gc), NO_ERROR);
    ASSERT_TRUE(who.wait_for(1));
    qlmv_test_set_hooks(d_, nullptr);
    xt_u32 n = 0;
    const xt_u32 s0 = fm_wr_qid(ccp_, 0, 0, &n);
    std::lock_guard<std::mutex> lk(seen.m);
    xt_u32 host = 0, parts = 0;
    for (const auto &[qid, locked] : seen.writes) {
        if (qid >= s0 && qid < s0 + n) {
            host++;
            EXPECT_FALSE(locked) << "stream 0 write on queue " << qid;
        } else if (qid == gc.qid) {
            parts++;
            EXPECT_TRUE(locked) << "GC part on queue " << qid;
        }
    }
    EXPECT_EQ(host, 1u);
    EXPECT_EQ(parts, GcWrite::kLen);
    expect_reads_back(w, 0, 0);
}

TEST_F(WriteStack, DriverRefusalsEndWritesOnce)
{
    // Refuses the write commands of queues [lo, hi) from the (from + 1)-th on.
    struct Refuser {
        std::atomic<xt_u32> lo{0}, hi{0};
        std::atomic<int> seen{0}, from{0};
        static void submit(void *ctx, qlmv_drive *, xt_u16 qid, xt_u16, const rvn_nvme_rw_command *cmd,
                           qlmv_submit_answer *a)
        {
            auto *r = static_cast<Refuser *>(ctx);
            if (cmd->opcode != qlm_cmd_write || qid < r->lo || qid >= r->hi) return;
            if (r->seen.fetch_add(1) >= r->from) {
                a->action = QLMV_SUBMIT_REFUSE;
                a->rc = -EAGAIN;
            }
        }
    } ref;
    const qlmv_test_hooks hooks{&ref, Refuser::submit, nullptr};
    auto all_free = [&](xt_u32 q) {
        qlm_app_queue *aq = queue(q);
        unsigned long flags;
        linux_spin_lock_irqsave(&aq->q_lock, &flags);
        const bool free = fm_free_list(aq)->cnt == aq->appq_ll.l_size;
        linux_spin_unlock_irqrestore(&aq->q_lock, flags);
        return free;
    };
    b2n_cmd_ctx *b2n = ccp_->b2n_mgr->act_b2n_list;

    // Stream 0, refused whole.
    {
        xt_u32 n = 0;
        const xt_u32 base = fm_wr_qid(ccp_, 0, 0, &n);
        ref.lo = base;
        ref.hi = base + n;
        ref.from = 0;
        std::vector<xt_u8> data;
        for (xt_u32 i = 0; i < 4; i++) {
            auto b = block_of(7000 + i, i % 2);
            data.insert(data.end(), b.begin(), b.end());
        }
        qlm_lba_list list{};
        list.nr_seg = 1;
        list.nr_lba = 4;
        list.lba_arr[0].lba = 7000;
        list.lba_arr[0].nr_seg_lba = 4;
        lba_ctx lc{};
        lc.lba_list = &list;
        Issuer who;
        WriteCtx ctx;
        ctx.who = &who;
        blk_ftl_io_ctx io = request(0, 4, data.data(), &ctx);
        io.lbactx = &lc;
        io.pos_ctx.io_mode.comp_stream = 1;
        io.pos_ctx.io_mode.comp_io = 1;
        const xt_64 apps = qlm_atomic64_read(&b2n[0].s_app_cmd);
        qlmv_test_set_hooks(d_, &hooks);
        // The earlier writes may have used up stream 0's credit until the
        // scheduler's next refill: that refusal comes before the driver.
        qlmError r0 = ERROR_WS_UNMATCH;
        for (int t = 0; t < 1000 && (r0 = rvn_submit_write(&io)) == ERROR_WS_UNMATCH; t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(r0, ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
        qlmv_test_set_hooks(d_, nullptr);
        EXPECT_EQ(ref.seen.load(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(who.calls(), 0u);
        EXPECT_EQ(qlm_atomic64_read(&b2n[0].s_app_cmd), apps);
        for (xt_u32 q = base; q < base + n; q++) {
            EXPECT_TRUE(idle(q)) << "queue " << q;
            EXPECT_TRUE(all_free(q)) << "queue " << q;
        }
        ASSERT_EQ(submit(io), NO_ERROR);
        ASSERT_TRUE(who.wait_for(2));
        for (qlmError st : who.st) EXPECT_EQ(st, NO_ERROR);
        for (xt_u32 i = 0; i < 4; i++) {
            const auto back = read_entry(ctx.host.each_pba[i], 0, true, 7000 + i);
            EXPECT_EQ(memcmp(back.data(), data.data() + 4096 * i, 4096), 0) << "part " << i;
        }
    }

    // Stream 1: units 0 and 1 reach the card, unit 2 on is refused.
    Issuer who;
    GcWrite g;
    blk_ftl_io_ctx io = gc_request(1, 8000, g, who);
    ref.lo = io.qid;
    ref.hi = io.qid + 1;
    ref.seen = 0;
    ref.from = 2;
    const xt_64 apps = qlm_atomic64_read(&b2n[1].s_app_cmd);
    qlmv_test_set_hooks(d_, &hooks);
    const qlmError r = rvn_submit_write(&io);
    qlmv_test_set_hooks(d_, nullptr);
    EXPECT_EQ(r, NO_ERROR) << "the command was taken: the caller must not offer it again";
    EXPECT_EQ(ref.seen.load(), 3) << "the submission stops at the first refused unit";
    ASSERT_TRUE(who.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(who.calls(), 1u);
    EXPECT_NE(who.st[0], NO_ERROR) << "the command ends with the refused units' error";
    EXPECT_EQ(qlm_atomic64_read(&b2n[1].s_app_cmd), apps + 2);
    EXPECT_TRUE(idle(io.qid));
    EXPECT_TRUE(all_free(io.qid));

    // The stream goes on: the next write of the stream is placed and reads back.
    Issuer who2;
    GcWrite g2;
    blk_ftl_io_ctx io2 = gc_request(1, 8100, g2, who2);
    ASSERT_EQ(submit(io2), NO_ERROR);
    ASSERT_TRUE(who2.wait_for(1));
    EXPECT_EQ(who2.st[0], NO_ERROR);
    for (xt_u32 i = 0; i < GcWrite::kLen; i++) {
        const auto back = read_entry(g2.ctx.gc.pba[i], 0, true, 8100 + i);
        EXPECT_EQ(memcmp(back.data(), g2.blocks[i].data(), 4096), 0) << "part " << i;
    }
    EXPECT_TRUE(idle(io2.qid));
}

// The LBA cursor over runs.
TEST(WriteLbaCursor, RunsInOrderAndPositioned)
{
    qlm_lba_list list{};
    list.nr_seg = 2;
    list.nr_lba = 5;
    list.lba_arr[0].lba = 100;
    list.lba_arr[0].nr_seg_lba = 3;
    list.lba_arr[1].lba = 200;
    list.lba_arr[1].nr_seg_lba = 2;
    lba_list_ctx cur{};
    cur.lba_list = &list;
    std::vector<xt_u64> got;
    while (get_next_lba(&cur, 0xFFFFFFFFu) == 0) got.push_back(cur.lba);
    EXPECT_EQ(got, (std::vector<xt_u64>{100, 101, 102, 200, 201}));
    lba_list_ctx at{};
    at.lba_list = &list;
    ASSERT_EQ(get_next_lba(&at, 3), 0);
    EXPECT_EQ(at.lba, 200u);
    ASSERT_EQ(get_next_lba(&at, 0xFFFFFFFFu), 0);
    EXPECT_EQ(at.lba, 201u);
    EXPECT_EQ(get_next_lba(&at, 0xFFFFFFFFu), 1);
    lba_list_ctx none{};
    EXPECT_EQ(get_next_lba(&none, 0xFFFFFFFFu), 1);
}

}  // namespace
