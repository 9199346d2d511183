// Power cuts during sustained writes, through the entry points the driver
// uses: a drive on an image file takes host writes on stream 0 and, beside
// them, garbage-collection writes of raw chunks on stream 1 and on the
// wear-levelling stream 2, the card's
// power is cut while the buffer-to-NAND thread is programming, the process
// ends, and a new process starts the drive from the image; every fourth
// start is cut once more at a random moment before the start that must
// succeed. Every start must come back running without data loss and without
// losing an active-block slot. Every write acknowledged before the cut must
// read back bit for bit through its map entry, whether its unit was
// programmed when the power went or held only in the card's buffer (which the
// card saves into its backup area and the next start copies back). A write
// the card did not acknowledge is never reported as written: its failure is
// final, and a write reported done has a map entry for every part. The same
// holds for every garbage-collection write, part by part.
//
// Besides the random cuts, two cut sequences around a checkpoint image come
// at fixed rounds of every campaign: a cut that tears the image being
// written to the last slot of a ring die (the slot after it is the
// power-fail backup area's), and a cut that tears an image followed by a cut
// of the next start once that start has padded the torn image and before
// its own image is whole.
//
// QLM_PF_CUTS sets the number of cuts (a handful by default) and QLM_PF_SEED
// the seed of the random choices (printed; a fixed one by default);
// scripts/pf_campaign.sh runs a long campaign, several seeds side by side.
// QLM_PF_CUT_EVERY_START cuts every start after a cut once (not every
// fourth), and QLM_PF_KEEP names a directory that receives the whole console
// and a copy of the image when a start fails or comes up without its
// power-loss handling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "bpage_locator.h"
#include "cp_writer.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "flashmanager.h"
#include "ftl/ftl_fixture.h"
#include "init.h"
#include "os/os_control.h"
#include "pf_protection.h"
#include "pf_services.h"
#include "platform/drive_process.h"
#include "platform/driver_open.h"
#include "read.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "wear_level.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"
#include "writer.h"

namespace {


// A write's context as the block FTL lays it out: its map entries first
// (a host write's or a garbage-collection write's), then the campaign's
// completion record.
struct Write;
struct WriteCtx {
    union {
        write_cb_ctx host;
        blk_ftl_gc_wr_ctx gc;
    };
    Write *w;
    WriteCtx() { memset(static_cast<void *>(this), 0, sizeof(*this)); }
};

struct Write {
    WriteCtx ctx;
    xt_u32 stream = 0;          // 0: host; 1: garbage collection; 2: wear levelling
    std::vector<xt_u8> data;    // host blocks, or one raw chunk per 4 KiB slot
    std::vector<xt_u8> lens;    // length byte of each chunk of a garbage-collection write
    std::unique_ptr<qlm_lba_list> list;
    lba_ctx lc{};
    xt_u64 lba = 0;
    xt_u32 len = 0;
    // A host write calls back when its parts are buffered and again when
    // they are placed; a garbage-collection write once, when all are placed.
    int calls_due() const { return stream ? 1 : 2; }
    xt_u64 entry(xt_u32 i) const { return stream ? ctx.gc.pba[i] : ctx.host.each_pba[i]; }
    std::vector<bool> programmed;  // per part: on NAND when the power went
    int calls = 0;
    int ok_calls = 0;
    qlmError st = NO_ERROR;
    bool ok_after_failure = false;  // a success reported after a failure
};

std::mutex g_m;
std::condition_variable g_cv;

qlmError write_done(qlmError status, void *ctx, xt_u32)
{
    Write *w = static_cast<WriteCtx *>(ctx)->w;
    std::lock_guard<std::mutex> g(g_m);
    w->calls++;
    if (status != NO_ERROR) {
        w->st = status;
    } else {
        w->ok_calls++;
        w->ok_after_failure = w->ok_after_failure || w->st != NO_ERROR;
    }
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

// Host data on stream 0 from LBA 0 up; garbage-collection data in a range of
// its own, so every part has one expected content.
constexpr xt_u64 kGcLbaBase = 1ull << 24;

struct Figures {
    xt_u32 cuts = 0, recovery_cuts = 0, scan_cuts = 0, starts_running = 0;
    xt_u64 writes_checked = 0;   // acknowledged 4 KiB parts, each read back after the cut that followed it
    xt_u64 buffered_at_cut = 0;  // of them: held only in the card's buffer at that cut
    xt_u64 saved_units = 0;      // units the card saved into its backup area at the cuts
    xt_u64 dropped_units = 0;    // units it could not save
    xt_u64 read_backs = 0;       // every read-back, re-checks of earlier writes included
    xt_u64 losses = 0;           // read-backs that failed or differed
    xt_u64 unacked = 0;          // writes cut in flight
    xt_u64 false_reports = 0;    // unacknowledged writes reported as written
    xt_u64 groups_checked = 0;   // parity groups of the cut rows found whole with a matching parity
    xt_u64 groups_bad = 0;       // of those rows: a group left part written or with a parity that differs
    // Garbage-collection writes (streams 1 and 2), counted apart as well.
    xt_u64 gc_checked = 0;       // of writes_checked: garbage-collection parts
    xt_u64 wl_checked = 0;       // of them on the wear-levelling stream
    xt_u64 gc_buffered = 0;      // of them only in the card's buffer at the cut
    xt_u64 gc_losses = 0;        // of losses
    xt_u64 gc_unacked = 0;       // of unacked
    xt_u64 gc_false_reports = 0; // of false_reports
    // The fixed cut sequences around a checkpoint image.
    xt_u32 torn_images = 0;      // cuts that tore the image being written
    xt_u32 torn_last_slot = 0;   // of them in the last slot of a ring die
    xt_u32 padded_start_cuts = 0; // starts cut after padding a torn image, before their own image was whole
};

// The fixed cut sequences, by round: the campaign's handful of cuts in CI
// holds both.
enum class Sequence { kRandom, kTearLastSlot, kTearThenCutPaddedStart };
Sequence sequence_of(xt_u32 round)
{
    if (round % 40 == 1) return Sequence::kTearLastSlot;
    if (round % 40 == 3) return Sequence::kTearThenCutPaddedStart;
    return Sequence::kRandom;
}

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

    // Waits for `done` within `bound`; the checkpoint's windows are short,
    // so it looks again at once.
    static bool within(std::chrono::seconds bound, const std::function<bool()> &done)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return done();
    }

    // With QLM_PF_KEEP naming a directory, a start that fails leaves there
    // the whole console of the process before it ("process.log"), of a start
    // cut before it ("cut_start.log", empty without one), of the failed start
    // ("start.log") and a copy of the drive's image ("drive.img"), for a
    // closer look than the last lines give.
    void keep_failure(const std::vector<std::string> &logs) const
    {
        const char *dir = getenv("QLM_PF_KEEP");
        if (!dir) return;
        const std::string base(dir);
        const char *names[] = {"process.log", "cut_start.log", "start.log"};
        for (size_t i = 0; i < logs.size() && i < 3; i++) {
            if (FILE *f = fopen((base + "/" + names[i]).c_str(), "w")) {
                fwrite(logs[i].data(), 1, logs[i].size(), f);
                fclose(f);
            }
        }
        FILE *in = fopen(image_.c_str(), "rb");
        FILE *out = fopen((base + "/drive.img").c_str(), "wb");
        // The image is a sparse file of the card's whole size: its holes stay
        // holes in the copy.
        static const char zero[1 << 16] = {};
        char buf[1 << 16];
        off_t size = 0;
        for (size_t n; in && out && (n = fread(buf, 1, sizeof(buf), in)) > 0; size += (off_t)n) {
            if (memcmp(buf, zero, n) == 0)
                fseek(out, (long)n, SEEK_CUR);
            else
                fwrite(buf, 1, n, out);
        }
        if (out && fflush(out) == 0 && ftruncate(fileno(out), size) != 0)
            fprintf(stderr, "keep: cannot size the image copy\n");
        if (in) fclose(in);
        if (out) fclose(out);
    }

    // The card loses power while the drive runs (unless it already has);
    // the process then ends.
    // Before it does, each part of the batch notes whether its unit was on
    // NAND at that moment (or only in the card's stream buffer).
    void power_cut(const std::vector<std::unique_ptr<Write>> &batch, sim_pf_report *rep, bool already)
    {
        sim_drive *media = qlmv_media(drive());
        if (!already) {
            ASSERT_EQ(sim_drive_power_cut(media, rep), NO_ERROR);
        }
        freeze_rvn(kIdx);
        // Completions the card made before the cut may still be on their way
        // to the device layer, which writes the parts' map entries read
        // below: what the card holds is collected (a card without power
        // gives up every queue's records at once) and every record handed
        // out first.
        qlmv_drive *d = drive();
        if (void *qp = qlmv_queue_qp(d, 0)) (void)qlmv_process_cq(qp, 1, 0xFFFFull << 16 | 1);
        within(std::chrono::seconds(20), [&] {
            qlmv_cmpl_stats st{};
            qlmv_get_cmpl_stats(d, &st);
            return st.posted == st.delivered;
        });
        for (auto &w : batch) {
            w->programmed.assign(w->len, false);
            for (xt_u32 i = 0; i < w->len; i++) {
                const xt_u64 e = w->entry(i);
                w->programmed[i] = e && on_nand(media, e);
            }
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
    // open blocks are reported, so programming of the user streams goes on,
    // and control is handed back to the device layer, which erases the
    // backup area and leaves recover mode (only then does the card save its
    // buffers again at the next cut); then the power-loss report is cleared.
    void recover_as_block_ftl()
    {
        for (xt_u32 s = 0; s < 3; s++) {
            open_blk_ml_update rec{0xFFFF, 0, 0};
            pf_maplog_update_stream(kIdx, &rec, s);
        }
        set_bt_ld_state(kIdx);
        EXPECT_EQ(ccp_->pfp_mgr->bt_page_load_state, (xt_u32)BT_PF_DONE);
        rvn_pf_flag_clean(kIdx);
    }

    // Submits `w` as the block FTL does: host blocks on stream 0, or raw
    // chunks with their LBA and length lists on a garbage-collection stream.
    bool submit(Write *w)
    {
        blk_ftl_io_ctx io{};
        io.stream = w->stream;
        xt_u32 n = 0;
        io.qid = fm_wr_qid(ccp_, w->stream, 0, &n);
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
        if (w->stream) {
            w->ctx.gc.len_list = w->lens.data();
            w->ctx.gc.lba_list = w->list.get();
        } else {
            io.pos_ctx.io_mode.comp_io = 1;
        }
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
        // The buffer-to-NAND thread may be handing out a block meanwhile: the
        // walk holds the queues' lock as every hand-out does.
        block_ctrl *bcp = ccp_->blk_ctrl;
        unsigned long fl;
        linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        const qlm_blk_fifo &f = bcp->block_manager.blk_fifo;
        std::vector<bool> on(RVN_ACT_BLK_SLOTS, false);
        for (const qlm_blk_que &q : f.blk_que) {
            xt_u32 n = 0;
            for (xt_u16 s = q.head; s < RVN_ACT_BLK_SLOTS && n < RVN_ACT_BLK_SLOTS; s = f.blk_elem[s].next, n++) on[s] = true;
        }
        xt_u32 lost = 0;
        for (xt_u32 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
            lost += !on[i] && f.blk_list[i].blk_id == 0 && f.blk_list[i].status == 0;
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
        return lost;
    }

    // The die-page rows that held the parts of `batch` (software PBAs of
    // their first units), noted before the next start checks them.
    static void note_rows(const std::vector<std::unique_ptr<Write>> &batch, std::vector<xt_u64> &rows)
    {
        rows.clear();
        for (auto &w : batch)
            for (xt_u32 i = 0; i < w->len; i++) {
                mentry m;
                m.data = w->entry(i);
                if (m.data) rows.push_back(m.pba);
            }
    }

    // After a start every parity group of the rows the cut came into is
    // either not written at all or whole, its parity die (the last of each
    // 32) the XOR of the other 31: the cut group was padded and its parity
    // rebuilt.
    void check_groups(const std::vector<xt_u64> &parts, xt_u32 round, Figures &fig)
    {
        const qlm_board_nand_type &cf = ccp_->cf;
        std::vector<std::pair<xt_u64, xt_u64>> rows;
        for (xt_u64 pba : parts) {
            const std::pair<xt_u64, xt_u64> r{(pba >> cf.sw_off_blk) & cf.sw_mask_blk, (pba >> cf.sw_off_pg) & cf.sw_mask_pg};
            if (std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(r);
        }
        sim_drive *media = qlmv_media(drive());
        sim_nand *n = sim_drive_nand(media);
        const sim_geometry *g = sim_drive_geometry(media);
        const xt_u32 slots = g->num_planes * g->units_per_plane;
        const size_t bytes = (size_t)slots * SIM_UNIT_BYTES;
        std::vector<xt_u8> page(bytes), sum(bytes);
        for (const auto &[sb, pg] : rows) {
            for (xt_u32 grp = 0; grp < ccp_->sw_cfg.num_blk_entrity / 32; grp++) {
                std::fill(sum.begin(), sum.end(), 0);
                xt_u32 written = 0;
                for (xt_u32 die = 0; die < 32; die++) {
                    const xt_u64 sw = (sb << cf.sw_off_blk) | (pg << cf.sw_off_pg) | ((xt_u64)(grp * 32 + die) << cf.sw_off_ch);
                    sim_hw_addr a;
                    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media), remap_xlat(ccp_->blk_ctrl, sw), &a), NO_ERROR);
                    const sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
                    sim_nand_status st{};
                    ASSERT_EQ(sim_nand_read(n, &loc, 0, slots, 0, page.data(), &st), NO_ERROR);
                    if (st.erased_planes) continue;
                    written++;
                    for (size_t k = 0; k < bytes; k++) sum[k] ^= page[k];
                }
                if (!written) continue;
                const bool whole = written == 32 && std::all_of(sum.begin(), sum.end(), [](xt_u8 b) { return b == 0; });
                (whole ? fig.groups_checked : fig.groups_bad)++;
                if (!whole)
                    ADD_FAILURE() << "round " << round << ": superblock " << sb << " page " << pg << " group " << grp
                                  << ": " << written << " of 32 dies written"
                                  << (written == 32 ? ", parity differs" : "");
            }
        }
    }

    // Reads every part of `w` back through its map entry.
    void check(const Write &w, xt_u32 round, Figures &fig)
    {
        for (xt_u32 i = 0; i < w.len; i++) {
            const xt_u64 e = w.entry(i);
            std::vector<xt_u8> page;
            const bool ok = read_entry(e, w.lba + i, page);
            const auto want = data_of(w.lba + i);
            fig.read_backs++;
            if (!ok || memcmp(page.data(), want.data(), 4096) != 0) {
                mentry m;
                m.data = e;
                fig.losses++;
                fig.gc_losses += w.stream != 0;
                ADD_FAILURE() << "round " << round << ": stream " << w.stream << " lba " << w.lba + i << " at pba " << std::hex
                              << (xt_u64)m.pba << (w.programmed[i] ? " (programmed at its cut)" : " (in the card's buffer at its cut)")
                              << " lost";
            }
        }
    }

    // The content of an LBA: host data, every third block incompressible.
    // A garbage-collection chunk must fit its 4 KiB slot: every other block
    // is compressible, the others random but for their last quarter, so
    // their chunks take most of a unit and the stream fills die pages that
    // are programmed before a cut comes.
    static std::vector<xt_u8> data_of(xt_u64 lba)
    {
        if (lba < kGcLbaBase) return block_of(lba, 7, lba % 3 != 0);
        auto b = block_of(lba, 7, lba % 2 != 0);
        if (lba % 2 == 0) std::fill(b.begin() + 3072, b.end(), (xt_u8)lba);
        return b;
    }

    // A write of `len` parts from `lba` on `stream`, its data laid out as
    // that stream takes it.
    static std::unique_ptr<Write> make_write(xt_u32 stream, xt_u64 lba, xt_u32 len)
    {
        auto w = std::make_unique<Write>();
        w->ctx.w = w.get();
        w->stream = stream;
        w->lba = lba;
        w->len = len;
        if (!stream) {
            for (xt_u32 i = 0; i < len; i++) {
                const auto b = data_of(lba + i);
                w->data.insert(w->data.end(), b.begin(), b.end());
            }
            return w;
        }
        w->data.assign((size_t)len * 4096, 0);
        w->lens.resize(len);
        std::vector<xt_u8> raw(SIM_CHUNK_RAW_BYTES);
        for (xt_u32 i = 0; i < len; i++) {
            xt_u32 clen = 0;
            const xt_u32 bytes = sim_chunk_build(data_of(lba + i).data(), lba + i, true, raw.data(), &clen);
            EXPECT_LE(bytes, 4096u);
            memcpy(&w->data[(size_t)i * 4096], raw.data(), std::min<xt_u32>(bytes, 4096));
            w->lens[i] = (xt_u8)clen;
        }
        return w;
    }

    // After the process has ended, nothing more is reported: a host write
    // is acknowledged when both its completions came back good with every
    // part placed, a garbage-collection write when its one completion came
    // back good with every part placed. Anything else reported as written
    // counts as a false report.
    static bool settle(Write &w, Figures &fig)
    {
        std::lock_guard<std::mutex> g(g_m);
        const bool placed = w.stream || qlm_atomic_read(&w.ctx.host.dce_ack) == 1;
        const bool acked = w.calls >= w.calls_due() && w.st == NO_ERROR && placed;
        bool every_part = true;
        for (xt_u32 i = 0; i < w.len; i++) every_part = every_part && w.entry(i) != 0;
        if (w.calls > w.calls_due() || w.ok_after_failure || (acked && !every_part)) {
            fig.false_reports++;
            fig.gc_false_reports += w.stream != 0;
            ADD_FAILURE() << "stream " << w.stream << " write at lba " << w.lba << ": " << w.calls << " completions, " << w.ok_calls
                          << " good, status " << w.st << (every_part ? "" : ", a part without a map entry");
        }
        return acked && every_part;
    }

    // Cuts the card's power while the drive writes a checkpoint image, once
    // `from` bytes of it are submitted: in the last slot of a ring die when
    // `last_slot` (the checkpoints before it written whole first). True when
    // the power was cut; `torn` tells whether the image was still unfinished.
    bool tear_checkpoint(bool last_slot, xt_u32 from, sim_pf_report *rep, bool *torn)
    {
        pf_protection_mgr *pfp = ccp_->pfp_mgr;
        const xt_u32 last = cp_ring_pages(ccp_) - ccp_->sw_cfg.boot_page_num;
        const xt_u32 ring_slots = ccp_->sw_cfg.boot_page_die_num * (cp_ring_pages(ccp_) / ccp_->sw_cfg.boot_page_num);
        for (xt_u32 attempt = 0; attempt < 3 * ring_slots; attempt++) {
            if (!within(std::chrono::seconds(20), [&] {
                    return cp_wr_state_of(pfp) == CP_WR_IDLE && qlm_atomic_read(&pfp->checkpoint_cnt) == 0;
                }))
                return false;
            const int before = qlm_atomic_read(&pfp->finish_cnt);
            const bool in_place = !last_slot || bpage_page(pfp, pfp->bpage_pba) == last;
            rvn_trigger_checkpoint(kIdx);
            if (!in_place) {
                within(std::chrono::seconds(20), [&] { return qlm_atomic_read(&pfp->finish_cnt) > before; });
                continue;
            }
            within(std::chrono::seconds(20), [&] {
                return qlm_atomic_read(&pfp->finish_cnt) > before ||
                       (cp_wr_state_of(pfp) == CP_WR_BPAGE_UPDATE &&
                        __atomic_load_n(&pfp->buf_offset, __ATOMIC_RELAXED) >= from);
            });
            if (qlm_atomic_read(&pfp->finish_cnt) > before) continue;  // written whole before the look
            const bool cut = sim_drive_power_cut(qlmv_media(drive()), rep) == NO_ERROR;
            *torn = cut && qlm_atomic_read(&pfp->finish_cnt) == before;
            return cut;
        }
        return false;
    }

    std::vector<void *> tokens_;
};

TEST_F(PfCampaign, CutsDuringWritesComeBackWithEveryAcknowledgedWrite)
{
    const char *env = getenv("QLM_PF_CUTS");
    const xt_u32 cuts = env ? (xt_u32)strtoul(env, nullptr, 10) : 6;
    const bool cut_every_start = getenv("QLM_PF_CUT_EVERY_START") != nullptr;
    const char *seed_env = getenv("QLM_PF_SEED");
    const xt_u32 seed = seed_env ? (xt_u32)strtoul(seed_env, nullptr, 10) : 20261216;
    printf("power-cut campaign: seed %u, cuts %u\n", seed, cuts);
    fflush(stdout);
    // Earlier writes are read back again every this many starts and after
    // the last one; each write is read back at the start after its cut.
    constexpr xt_u32 kRecheckEvery = 25;
    std::mt19937 rng(seed);
    Figures fig;
    std::vector<std::unique_ptr<Write>> acked;  // every write acknowledged so far
    size_t fresh = 0;                           // acked[fresh..] came with the last cut
    std::vector<std::unique_ptr<Write>> orphans;  // contexts of writes cut in flight
    std::vector<xt_u64> cut_rows;                 // where the last batch went
    xt_u64 next_lba = 0;
    xt_u64 next_gc_lba = kGcLbaBase;

    ASSERT_EQ(start_process(), NO_ERROR);
    for (xt_u32 round = 0; round <= cuts; round++) {
        ASSERT_NE(ccp_, nullptr);
        for (int i = 0; i < 20000 && sched_system_state(ccp_->scheduler) != STS_RUN; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sched_system_state(ccp_->scheduler), STS_RUN) << "round " << round;
        fig.starts_running++;
        EXPECT_EQ(lost_slots(), 0u) << "round " << round << ": active-block slots cleared but on no queue";
        if (round && ccp_->pfp_mgr->bt_page_load_state != BT_PF_DONE) {
            // A start that came up without its power-loss handling (a format,
            // say): kept as a failed start is.
            const std::string log = qlm_os_console_take();
            keep_failure({{}, {}, log});
        }
        if (round) {
            EXPECT_EQ(ccp_->pfp_mgr->bt_page_load_state, (xt_u32)BT_PF_DONE);
            EXPECT_EQ(ccp_->pfp_mgr->data_loss, 0) << "round " << round;
            recover_as_block_ftl();
        }
        // The block FTL's wear leveller opens its stream-2 target superblock
        // again in every process.
        rvn_set_wl_target_padding(kIdx, 1);
        if (round) check_groups(cut_rows, round, fig);
        // The writes acknowledged before the last cut, and now and then all
        // the earlier ones again.
        const bool all = round == cuts || (round && round % kRecheckEvery == 0);
        for (size_t k = all ? 0 : fresh; k < acked.size(); k++) {
            const Write &w = *acked[k];
            if (k >= fresh) {
                fig.writes_checked += w.len;
                fig.gc_checked += w.stream ? w.len : 0;
                fig.wl_checked += w.stream == 2 ? w.len : 0;
                for (xt_u32 i = 0; i < w.len; i++) {
                    fig.buffered_at_cut += !w.programmed[i];
                    fig.gc_buffered += w.stream && !w.programmed[i];
                }
            }
            check(w, round, fig);
        }
        fresh = acked.size();
        if (round == cuts) break;
        if (round && round % 250 == 0) {
            // A long campaign tells how far it got.
            printf("power-cut campaign: seed %u, %u cuts done, %llu writes checked\n", seed, round,
                   (unsigned long long)fig.writes_checked);
            fflush(stdout);
        }
        // Sustained writes and the cut at a random moment: half the cuts
        // come from another thread while the batch is still being
        // submitted, the others once it is done or after up to 240 ms.
        // Garbage-collection writes go beside the host writes: after about
        // every third host write one on stream 1, after about every eighth
        // one on the wear-levelling stream.
        const Sequence seq = sequence_of(round);
        const xt_u32 n = 8 + rng() % 24;
        const bool early = rng() % 2 && seq == Sequence::kRandom;
        const auto cut_after = std::chrono::microseconds(rng() % 20000);
        std::atomic<bool> cut{false};
        sim_pf_report rep{};
        std::thread cutter;
        if (early)
            cutter = std::thread([&] {
                std::this_thread::sleep_for(cut_after);
                cut = sim_drive_power_cut(qlmv_media(drive()), &rep) == NO_ERROR;
            });
        std::vector<std::unique_ptr<Write>> batch;
        for (xt_u32 k = 0; k < n; k++) {
            std::vector<std::unique_ptr<Write>> now;
            const xt_u32 len = 1 + rng() % 8;
            now.push_back(make_write(0, next_lba, len));
            next_lba += len;
            for (xt_u32 stream : {1u, 2u}) {
                if (rng() % (stream == 1 ? 3 : 8)) continue;
                const xt_u32 gc_len = 1 + rng() % 8;
                now.push_back(make_write(stream, next_gc_lba, gc_len));
                next_gc_lba += gc_len;
            }
            bool gone = false;
            for (auto &w : now) {
                const bool taken = !gone && submit(w.get());
                if (!gone || taken) batch.push_back(std::move(w));
                if (!taken && !gone) {
                    ASSERT_TRUE(early) << "round " << round << " write " << k << " stream " << batch.back()->stream;
                    gone = true;  // the card is gone
                }
            }
            if (gone) break;
        }
        if (early) {
            cutter.join();
            ASSERT_TRUE(cut) << "round " << round;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
            std::unique_lock<std::mutex> g(g_m);
            g_cv.wait_for(g, std::chrono::milliseconds(rng() % 200), [&] {
                for (auto &w : batch)
                    if (w->calls < w->calls_due()) return false;
                return true;
            });
        }
        // The fixed sequences cut while a checkpoint image is being written.
        bool tore = false, torn = false;
        if (seq != Sequence::kRandom) {
            const xt_u32 size = ccp_->sw_cfg.boot_page_size, unit = ccp_->cf.blk0_page_data_unit * 4096;
            const bool last_slot = seq == Sequence::kTearLastSlot;
            tore = tear_checkpoint(last_slot, last_slot ? unit : size / 2, &rep, &torn);
            fig.torn_images += torn;
            fig.torn_last_slot += torn && last_slot;
        }
        // What was acknowledged is settled once the process has ended:
        // a completion the caller got before the power went counts.
        power_cut(batch, &rep, early || tore);
        note_rows(batch, cut_rows);
        fig.saved_units += rep.saved;
        fig.dropped_units += rep.dropped;
        fig.cuts++;
        for (auto &w : batch) {
            const bool ack = settle(*w, fig);
            fig.unacked += !ack;
            fig.gc_unacked += !ack && w->stream;
            (ack ? acked : orphans).push_back(std::move(w));
        }
        std::string proc_log = qlm_os_console_take();
        std::string cut_start_log;
        const bool after_padding = seq == Sequence::kTearThenCutPaddedStart && torn;
        if (fig.cuts % 4 == 2 || cut_every_start || after_padding) {
            // Every fourth cut (or every one) is followed by one more in the
            // next start, in turn at a random moment and as soon as its
            // open-block scan is seen; after a torn image, once the start has
            // padded it (its checkpoint phase is over) and before its own
            // image is whole.
            const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 150);
            const bool in_scan = fig.cuts / 4 % 2;
            bool cut = false;
            const qlmError rc = start_process([&] {
                const rvn_controller *c = rvn_get_ctrl(kIdx);
                const pf_protection_mgr *pm = c ? __atomic_load_n(&c->pfp_mgr, __ATOMIC_ACQUIRE) : nullptr;
                const xt_u32 st = pm ? pf_load_state(pm) : 0;
                const bool scanning = st >= BT_PF_HANDLE && st < BT_PF_DONE;
                if (after_padding) {
                    const bool padded = st >= BT_LOAD_PADDING_DONE && st != BT_LOAD_VERSION_MISMATCH && st != BT_PF_ERROR;
                    if (!padded) return false;
                    fig.padded_start_cuts += qlm_atomic_read(&pm->finish_cnt) == 0;
                } else if (in_scan ? !scanning : std::chrono::steady_clock::now() < at) {
                    return false;
                }
                cut = sim_drive_power_cut(qlmv_media(drive()), nullptr) == NO_ERROR;
                fig.scan_cuts += scanning;
                return true;
            });
            if (cut || rc != NO_ERROR) {
                if (!cut) {
                    const std::string log = qlm_os_console_take();
                    keep_failure({proc_log, {}, log});
                    FAIL() << "start after cut " << fig.cuts << " (seed " << seed << ", to be cut): " << rc << "; its last lines:\n"
                           << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
                }
                fig.recovery_cuts++;
                stop_process();
                cut_start_log = qlm_os_console_take();
            } else {
                continue;  // the start ended first: the drive runs
            }
        }
        const qlmError rc = start_process();
        if (rc != NO_ERROR) {
            const std::string log = qlm_os_console_take();
            keep_failure({proc_log, cut_start_log, log});
            ASSERT_EQ(rc, NO_ERROR) << "start after cut " << fig.cuts << " (seed " << seed << "); the start's last lines:\n"
                                    << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        }
    }
    stop_process();
    printf("power-cut campaign: seed %u, cuts %u (and %u during a start, %u of them in its open-block scan; %u tore a "
           "checkpoint image, %u of them in a ring die's last slot; %u starts cut after padding a torn image), starts running "
           "%u, writes checked %llu (4 KiB parts acknowledged before a cut; %llu of them only in the card's buffer "
           "at the cut), read-backs %llu, losses %llu, unacknowledged writes %llu, reported as written %llu; "
           "units saved by the card at the cuts %llu, not saved %llu; parity groups of the cut rows whole %llu, "
           "not %llu; garbage-collection parts checked %llu (%llu of them on the wear-levelling stream, %llu only "
           "in the card's buffer at the cut), losses %llu, unacknowledged writes %llu, reported as written %llu\n",
           seed, fig.cuts, fig.recovery_cuts, fig.scan_cuts, fig.torn_images, fig.torn_last_slot, fig.padded_start_cuts,
           fig.starts_running, (unsigned long long)fig.writes_checked,
           (unsigned long long)fig.buffered_at_cut, (unsigned long long)fig.read_backs,
           (unsigned long long)fig.losses, (unsigned long long)fig.unacked, (unsigned long long)fig.false_reports,
           (unsigned long long)fig.saved_units, (unsigned long long)fig.dropped_units,
           (unsigned long long)fig.groups_checked, (unsigned long long)fig.groups_bad,
           (unsigned long long)fig.gc_checked, (unsigned long long)fig.wl_checked, (unsigned long long)fig.gc_buffered,
           (unsigned long long)fig.gc_losses, (unsigned long long)fig.gc_unacked,
           (unsigned long long)fig.gc_false_reports);
    EXPECT_EQ(fig.losses, 0u);
    EXPECT_EQ(fig.false_reports, 0u);
    EXPECT_EQ(fig.groups_bad, 0u);
    EXPECT_EQ(fig.starts_running, cuts + 1);
}

}  // namespace
