// Power cuts during sustained writes, through the entry points the driver
// uses: a drive on an image file takes host writes on stream 0, the card's
// power is cut while the buffer-to-NAND thread is programming, the process
// ends, and a new process starts the drive from the image; every fourth
// start is cut once more at a random moment before the start that must
// succeed. Every start must come back running without data loss and without
// losing an active-block slot; every acknowledged write whose unit was
// programmed on the card when the power went must read back bit for bit
// through its map entry. Writes that were only in the card's stream buffer
// at the cut are counted apart: they come back only through the copy back of
// the backup area's saved groups, not built yet.
//
// QLM_PF_CUTS sets the number of cuts (a handful by default);
// scripts/pf_campaign.sh runs a long campaign.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "b2n_manager.h"
#include "block.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "flashmanager.h"
#include "ftl/ftl_fixture.h"
#include "init.h"
#include "os/os_control.h"
#include "pf_protection.h"
#include "platform/drive_process.h"
#include "platform/driver_open.h"
#include "read.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"
#include "writer.h"

namespace {


// A write's context as the block FTL lays it out: its map entries first,
// then the campaign's completion record.
struct Write;
struct WriteCtx {
    write_cb_ctx host;
    Write *w;
};

struct Write {
    WriteCtx ctx{};
    std::vector<xt_u8> data;
    std::unique_ptr<qlm_lba_list> list;
    lba_ctx lc{};
    xt_u64 lba = 0;
    xt_u32 len = 0;
    std::vector<bool> programmed;  // per part: on NAND when the power went
    int calls = 0;
    qlmError st = NO_ERROR;
};

std::mutex g_m;
std::condition_variable g_cv;

qlmError write_done(qlmError status, void *ctx, xt_u32)
{
    Write *w = static_cast<WriteCtx *>(ctx)->w;
    std::lock_guard<std::mutex> g(g_m);
    w->calls++;
    if (status != NO_ERROR) w->st = status;
    g_cv.notify_all();
    return NO_ERROR;
}

struct ReadBack {
    int calls = 0;
    qlmError st = NO_ERROR;
};

qlmError read_done(qlmError status, void *ctx, xt_u32)
{
    auto *r = static_cast<ReadBack *>(ctx);
    std::lock_guard<std::mutex> g(g_m);
    r->calls++;
    r->st = status;
    g_cv.notify_all();
    return NO_ERROR;
}

std::vector<xt_u8> block_of(xt_u64 lba, xt_u32 seed, bool compressible)
{
    std::vector<xt_u8> b(4096);
    xt_u64 x = (lba + 1) * 0x9E3779B97F4A7C15ULL + seed;
    for (size_t i = 0; i < b.size(); i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = compressible ? (xt_u8)((i % 64 == 0) ? x : (i % 7)) : (xt_u8)x;
    }
    return b;
}

struct Figures {
    xt_u32 cuts = 0, recovery_cuts = 0, scan_cuts = 0, starts_running = 0;
    xt_u64 writes_checked = 0, buffered_at_cut = 0, losses = 0;
};

class PfCampaign : public DriveProcess {
protected:
    // A start without a give-up waits for the drive however its boot load
    // goes; a cut during the start gives one.
    qlmError start_process(const std::function<bool()> &give_up = {}) { return DriveProcess::start_process(give_up); }

    void stop_process() override
    {
        for (void *t : tokens_) qlmv_token_free(drive(), t);
        tokens_.clear();
        DriveProcess::stop_process();
    }

    static qlmv_drive *drive() { return qlmv_drive_at(kIdx); }

    // The card loses power while the drive runs; the process then ends.
    // Before it does, each part of the acknowledged writes notes whether its
    // unit was on NAND at that moment (or only in the card's stream buffer).
    void power_cut(const std::vector<Write *> &acked)
    {
        sim_drive *media = qlmv_media(drive());
        ASSERT_EQ(sim_drive_power_cut(media, nullptr), NO_ERROR);
        freeze_rvn(kIdx);
        for (Write *w : acked) {
            w->programmed.assign(w->len, false);
            for (xt_u32 i = 0; i < w->len; i++) w->programmed[i] = on_nand(media, w->ctx.host.each_pba[i]);
        }
        stop_process();
    }

    // The unit holding a map entry's first byte is programmed on the card.
    bool on_nand(sim_drive *media, xt_u64 entry)
    {
        mentry m;
        m.data = entry;
        sim_hw_addr a;
        if (sim_hw_decode(sim_drive_descriptor(media), remap_xlat(ccp_->blk_ctrl, m.pba), &a) != NO_ERROR) return false;
        sim_nand *n = sim_drive_nand(media);
        const sim_nand_loc loc{sim_die_index(sim_nand_geometry(n), a.ch, a.ce, a.lun), a.block, a.page};
        sim_page_state st = SIM_PG_ERASED;
        return sim_nand_page_state(n, &loc, a.plane, &st, nullptr) == NO_ERROR && st == SIM_PG_PROGRAMMED;
    }

    // The block FTL's part after a power-loss start: the map logs of the
    // open blocks are reported, and programming of the user streams goes on.
    void report_map_logs()
    {
        for (xt_u32 s = 0; s < 3; s++) {
            open_blk_ml_update rec{0xFFFF, 0, 0};
            pf_maplog_update_stream(kIdx, &rec, s);
        }
    }

    bool submit(Write *w)
    {
        blk_ftl_io_ctx io{};
        io.stream = 0;
        xt_u32 n = 0;
        io.qid = fm_wr_qid(ccp_, 0, 0, &n);
        io.len = w->len;
        io.host_addr = w->data.data();
        io.cb = write_done;
        io.context = &w->ctx;
        io.pos_ctx.rvn_devID = kIdx;
        w->list = std::make_unique<qlm_lba_list>();
        w->list->nr_seg = 1;
        w->list->nr_lba = w->len;
        w->list->lba_arr[0].lba = w->lba;
        w->list->lba_arr[0].nr_seg_lba = w->len;
        w->lc.lba_list = w->list.get();
        io.lbactx = &w->lc;
        io.pos_ctx.io_mode.comp_stream = 1;
        io.pos_ctx.io_mode.comp_io = 1;
        for (int i = 0; i < 20000; i++) {
            const qlmError r = rvn_submit_write(&io);
            if (r == NO_ERROR) return true;
            if (r != ERROR_WS_IS_FULL && r != ERROR_WS_UNMATCH) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Reads one part back through the read path; false on a failed read.
    bool read_entry(xt_u64 entry, xt_u64 lba, std::vector<xt_u8> &page)
    {
        page.assign(4096, 0xEE);
        void *p = page.data();
        void *tok = qlmv_token_create(drive(), &p, 1);
        tokens_.push_back(tok);
        mentry e;
        e.data = entry;
        e.nr_extra_lba = 0;
        std::vector<xt_u8> run(sizeof(mentry));
        memcpy(run.data(), &e, sizeof e);
        ReadBack rb;
        blk_ftl_io_ctx io{};
        io.lba = lba;
        io.stream = 0;
        io.qid = QLM_HWQ_INTERNAL_READ;
        io.len = 1;
        io.host_addr = tok;
        io.cb = read_done;
        io.context = &rb;
        io.pos_ctx.rvn_devID = kIdx;
        io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(run.data());
        io.pos_ctx.io_mode.comp_stream = 1;
        if (rvn_submit_read(&io) != NO_ERROR) return false;
        std::unique_lock<std::mutex> g(g_m);
        if (!g_cv.wait_for(g, std::chrono::seconds(20), [&] { return rb.calls > 0; })) return false;
        return rb.st == NO_ERROR;
    }

    // Active-block slots that name no superblock and are on no queue: no
    // one can ever take them again.
    xt_u32 lost_slots()
    {
        const qlm_blk_fifo &f = ccp_->blk_ctrl->block_manager.blk_fifo;
        std::vector<bool> on(RVN_ACT_BLK_SLOTS, false);
        for (const qlm_blk_que &q : f.blk_que) {
            xt_u32 n = 0;
            for (xt_u16 s = q.head; s < RVN_ACT_BLK_SLOTS && n < RVN_ACT_BLK_SLOTS; s = f.blk_elem[s].next, n++) on[s] = true;
        }
        xt_u32 lost = 0;
        for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
            lost += !on[i] && f.blk_list[i].blk_id == 0 && f.blk_list[i].status == 0;
        return lost;
    }

    std::vector<void *> tokens_;
};

TEST_F(PfCampaign, CutsDuringWritesComeBackWithEveryProgrammedWrite)
{
    const char *env = getenv("QLM_PF_CUTS");
    const xt_u32 cuts = env ? (xt_u32)strtoul(env, nullptr, 10) : 3;
    std::mt19937 rng(20261216);
    Figures fig;
    std::vector<std::unique_ptr<Write>> acked;  // every write acknowledged so far
    std::vector<std::unique_ptr<Write>> orphans;  // contexts of writes cut in flight
    xt_u64 next_lba = 0;

    ASSERT_EQ(start_process(), NO_ERROR);
    for (xt_u32 round = 0; round <= cuts; round++) {
        ASSERT_NE(ccp_, nullptr);
        for (int i = 0; i < 20000 && sched_system_state(ccp_->scheduler) != STS_RUN; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sched_system_state(ccp_->scheduler), STS_RUN) << "round " << round;
        fig.starts_running++;
        EXPECT_EQ(lost_slots(), 0u) << "round " << round << ": active-block slots cleared but on no queue";
        if (round) {
            EXPECT_EQ(ccp_->pfp_mgr->bt_page_load_state, (xt_u32)BT_PF_DONE);
            EXPECT_EQ(ccp_->pfp_mgr->data_loss, 0) << "round " << round;
            report_map_logs();
        }
        // Every acknowledged write: read back where programmed.
        std::vector<std::unique_ptr<Write>> keep;
        for (auto &w : acked) {
            bool programmed_all = true;
            for (xt_u32 i = 0; i < w->len; i++) {
                const xt_u64 e = w->ctx.host.each_pba[i];
                mentry m;
                m.data = e;
                if (!w->programmed[i]) {
                    // In the card's stream buffer at the cut: not programmed.
                    programmed_all = false;
                    fig.buffered_at_cut++;
                    continue;
                }
                std::vector<xt_u8> page;
                const bool ok = read_entry(e, w->lba + i, page);
                const auto want = block_of(w->lba + i, 7, (w->lba + i) % 3 != 0);
                fig.writes_checked++;
                if (!ok || memcmp(page.data(), want.data(), 4096) != 0) {
                    fig.losses++;
                    ADD_FAILURE() << "round " << round << ": lba " << w->lba + i << " at pba " << std::hex
                                  << (xt_u64)m.pba << " lost";
                }
            }
            // A write kept only in the card's buffer at a cut is not
            // checked again (the block goes on from the recovered point).
            if (programmed_all) keep.push_back(std::move(w));
        }
        acked = std::move(keep);
        if (round == cuts) break;
        // Sustained writes, then the cut at a random moment of programming.
        const xt_u32 n = 8 + rng() % 24;
        std::vector<std::unique_ptr<Write>> batch;
        for (xt_u32 k = 0; k < n; k++) {
            auto w = std::make_unique<Write>();
            w->ctx.w = w.get();
            w->len = 1 + rng() % 8;
            w->lba = next_lba;
            next_lba += w->len;
            for (xt_u32 i = 0; i < w->len; i++) {
                const auto b = block_of(w->lba + i, 7, (w->lba + i) % 3 != 0);
                w->data.insert(w->data.end(), b.begin(), b.end());
            }
            ASSERT_TRUE(submit(w.get())) << "round " << round << " write " << k;
            batch.push_back(std::move(w));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        {
            std::unique_lock<std::mutex> g(g_m);
            g_cv.wait_for(g, std::chrono::milliseconds(rng() % 200), [&] {
                for (auto &w : batch)
                    if (w->calls < 2) return false;
                return true;
            });
        }
        // The moment of the cut decides what was acknowledged.
        std::vector<Write *> done_now;
        {
            std::lock_guard<std::mutex> g(g_m);
            for (auto &w : batch)
                if (w->calls >= 2 && w->st == NO_ERROR && qlm_atomic_read(&w->ctx.host.dce_ack) == 1)
                    done_now.push_back(w.get());
        }
        power_cut(done_now);
        fig.cuts++;
        for (auto &w : batch) {
            bool ack = false;
            for (Write *x : done_now) ack = ack || x == w.get();
            (ack ? acked : orphans).push_back(std::move(w));
        }
        (void)qlm_os_console_take();
        if (rng() % 4 == 0) {
            // Every fourth cut is followed by one more in the next start: at
            // a random moment, or as soon as its open-block scan is seen.
            const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 150);
            const bool in_scan = rng() % 2;
            bool cut = false;
            const qlmError rc = start_process([&] {
                const rvn_controller *c = rvn_get_ctrl(kIdx);
                const xt_u32 st = c && c->pfp_mgr ? c->pfp_mgr->bt_page_load_state : 0;
                const bool scanning = st >= BT_PF_HANDLE && st < BT_PF_DONE;
                if (in_scan ? !scanning : std::chrono::steady_clock::now() < at) return false;
                cut = sim_drive_power_cut(qlmv_media(drive()), nullptr) == NO_ERROR;
                fig.scan_cuts += scanning;
                return true;
            });
            if (cut || rc != NO_ERROR) {
                ASSERT_TRUE(cut) << "start after cut " << fig.cuts << ": " << rc;
                fig.recovery_cuts++;
                stop_process();
                (void)qlm_os_console_take();
            } else {
                continue;  // the start ended first: the drive runs
            }
        }
        ASSERT_EQ(start_process(), NO_ERROR) << "start after cut " << fig.cuts;
    }
    stop_process();
    printf("power-cut campaign: cuts %u (and %u during a start, %u of them in its open-block scan), starts running "
           "%u, writes checked %llu, losses %llu, acknowledged parts only in the card's buffer at a cut %llu\n",
           fig.cuts, fig.recovery_cuts, fig.scan_cuts, fig.starts_running, (unsigned long long)fig.writes_checked,
           (unsigned long long)fig.losses, (unsigned long long)fig.buffered_at_cut);
    EXPECT_EQ(fig.losses, 0u);
    EXPECT_EQ(fig.starts_running, cuts + 1);
}

}  // namespace
