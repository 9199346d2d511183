// The whole-stack rig of the power-cut tests around a user block's metadata
// and the power-fail start: host writes through the driver's bio entry
// with contents that name their LBA and version, cuts with no orderly stop,
// starts after them (also a start that is itself cut), and the check that
// every acknowledged write reads back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blk_meta.h"
#include "l2p_fill.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "mem_id_mgr.h"
#include "os/os_control.h"
#include "platform/drive_process.h"
#include "qlm_assert.h"
#include "scheduler.h"
#include "simdrive/sim_drive.h"


inline constexpr xt_u64 kLbas = 20480;   // 80 MiB exported

// The content of one 4 KiB block: a function of its LBA and its version.
inline void fill(xt_u64 lba, xt_u32 version, xt_u8 *b)
{
    xt_u64 x = (lba + 1) * 0x9E3779B97F4A7C15ull ^ ((xt_u64)version << 40);
    for (size_t i = 0; i < 4096; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(b + i, &x, 8);
    }
    memcpy(b, &lba, 8);
    memcpy(b + 8, &version, 4);
}

class PfCutRig : public DriveProcess {
protected:
    void start_host_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), fmap_), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    // A new drive on a new image, nothing acknowledged yet, host I/O up
    // (callers wrap it in ASSERT_NO_FATAL_FAILURE).
    void start_fresh()
    {
        acked_.clear();
        std::remove(image_.c_str());
        ASSERT_EQ(start_process(), NO_ERROR);
        start_host_io();
    }
    // The card keeps what its capacitor saves; neither layer runs on (the
    // process is left to the caller; `cut_power` stops it too).
    void cut_media()
    {
        ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
        freeze_rvn(kIdx);
        (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "cut_power", __LINE__);
    }
    // A start after a cut up to the device layer running again (the block
    // FTL's start is the caller's).
    void device_start_after_cut()
    {
        ASSERT_EQ(start_process(), NO_ERROR) << console_tail();
        for (int i = 0; i < 60000 && sched_system_state(ccp_->scheduler) != STS_RUN; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
        ASSERT_EQ(ccp_->report_pf, 1) << "the start after a power loss";
    }
    void start_after_cut()
    {
        device_start_after_cut();
        if (!HasFatalFailure()) start_host_io();
    }
    // A start after a cut that is itself cut once its log shows `marker`
    // (threads named `hold` are held at their creation meanwhile, so the
    // start gets no further than them); with `by_start` the start's own
    // thread meets the cut as it prints the line and asserts there. False
    // when the start ended before.
    bool start_cut_at(const char *marker, const char *hold, bool by_start = false)
    {
        device_start_after_cut();
        if (HasFatalFailure()) return false;
        (void)qlm_os_console_take();
        if (hold) qlm_os_hold_threads(hold);
        CutAtLine cut(marker, by_start, [this] { cut_media(); });
        EXPECT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        std::atomic<bool> ended{false};
        std::thread start([&] {
            (void)qlmv_blk_io_start(hd(), kLbas);
            ended = true;
        });
        const std::string log = console_until(marker, ended);
        bool cut_in_start = !ended;
        EXPECT_NE(log.find(marker), std::string::npos) << "the start never got to: " << marker;
        if (cut.cut_here(ended)) cut_in_start = true;
        qlm_os_release_held_threads();
        start.join();
        stop_process();
        // A start whose drive went down ends its wait for the sblock 1
        // erase (which the drive no longer does) at once, not at its time-out.
        EXPECT_EQ((log + qlm_os_console_take()).find("erase cannot be finished"), std::string::npos)
            << "the start waited out the sblock 1 erase of a drive that was down";
        return cut_in_start;
    }
    int write(xt_u64 lba, xt_u32 n, xt_u32 version)
    {
        std::vector<xt_u8> b(n * 4096ull);
        for (xt_u32 i = 0; i < n; i++) fill(lba + i, version, &b[i * 4096ull]);
        const int rc = qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data());
        if (rc == 0)
            for (xt_u32 i = 0; i < n; i++) acked_[lba + i] = version;
        return rc;
    }
    int trim(xt_u64 lba, xt_u32 n)
    {
        const int rc = qlmv_blk_rw(hd(), QLM_BIO_DISCARD, lba * 8, n * 4096u, nullptr);
        if (rc == 0)
            for (xt_u32 i = 0; i < n; i++) acked_[lba + i] = 0;
        return rc;
    }
    // Where the map puts `lba`: the block, its opening number and the
    // location, for the message of a check that fails.
    std::string map_of(xt_u64 lba)
    {
        qlm_mul_drv *d = hd()->blk_ftl;
        if (!d) return "";
        qlm_mpage *page = nullptr;
        mentry e{};
        e.data = single_lba_read(d, lba, &page, nullptr, 0);
        if (e.data == MENTRY_NONE || (e.pba & PBA_NONE) == PBA_NONE) return " (unmapped)";
        const xt_u32 b = rvn_pba2sbid(d->rvn_devID, e.pba);
        const xt_u32 seq = d->gpmem_id && b < mim_mem_id_count(d) ? d->gpmem_id->ps.param[b].open_sequence_number : 0;
        char text[160];
        snprintf(text, sizeof text, " (map: block %u opened %u, pba 0x%llx ep %u ccp 0x%x)", b, seq,
                 (unsigned long long)e.pba, (unsigned)e.ep_idx, (unsigned)e.ccp_off);
        return text;
    }
    // The LBAs that do not read as their last acknowledged write, or as
    // zeros where the last acknowledged act was a trim.
    size_t check_all()
    {
        size_t bad = 0;
        std::vector<xt_u8> got(4096), want(4096);
        for (const auto &[lba, version] : acked_) {
            if (qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()) != 0) {
                if (bad++ < 10) ADD_FAILURE() << "LBA " << lba << " does not read" << map_of(lba);
                continue;
            }
            if (version)
                fill(lba, version, want.data());
            else
                std::fill(want.begin(), want.end(), 0);
            if (got != want) {
                xt_u64 l = 0;
                xt_u32 v = 0;
                memcpy(&l, got.data(), 8);
                memcpy(&v, got.data() + 8, 4);
                if (bad++ < 10)
                    ADD_FAILURE() << "LBA " << lba << " version " << version << " reads LBA " << l << " version " << v
                                  << map_of(lba);
            }
        }
        return bad;
    }
    // Host writes of `n` blocks each at random places until the flusher has
    // met its armed cut (a block filled and its metadata write stopped): the
    // block.
    xt_u32 write_until_cut(std::mt19937_64 &g, xt_u32 n)
    {
        qlm_mul_drv *d = hd()->blk_ftl;
        for (xt_u32 i = 0; !fm_meta_test_cut_done(d) && i < 400000; i++) {
            const xt_u64 at = g() % (kLbas - n);
            if (write(at, n, 1 + i / 4096) != 0) break;
        }
        return fm_meta_test_cut_done(d);
    }
    // Block `b` is sealed, and its footer reads and passes the checks garbage
    // collection makes of it; its counts say `lbas` blocks.
    void expect_sealed_whole(xt_u32 b, xt_u32 *lbas)
    {
        qlm_mul_drv *d = hd()->blk_ftl;
        EXPECT_EQ(mim_get_mem_id_state(d, b), MIM_SEALED_MEM_ID);
        fm_footer_read r{};
        ASSERT_EQ(fm_read_blk_footer(d, b, &r), NO_ERROR) << "block " << b;
        const char *why = nullptr;
        EXPECT_EQ(fm_check_offset_table(&r, &why), NO_ERROR) << "block " << b << ": " << (why ? why : "");
        EXPECT_EQ(r.footer->f.clen_sz, r.footer->f.footer_total_lba);
        EXPECT_GT(r.footer->f.footer_total_lba, 0u);
        *lbas = r.footer->f.footer_total_lba;
        fm_footer_read_free(&r);
    }
    // With QLM_PF_KEEP naming a directory, a run keeps there a copy of the
    // image as the cut left it (keep_cut_image, before each start:
    // "drive.img", its holes kept as holes) and, for a start that fails or
    // loses what was acknowledged, the console of the work and the cut
    // before it ("process.log") and of the start and its check
    // ("start.log"). A run that ends well drops its copy (drop_kept_image).
    static const char *keep_dir()
    {
        const char *dir = getenv("QLM_PF_KEEP");
        return dir && *dir ? dir : nullptr;
    }
    static void keep_logs(const std::string &work, const std::string &start)
    {
        const char *dir = keep_dir();
        if (!dir) return;
        const std::pair<const char *, const std::string *> logs[] = {{"process.log", &work}, {"start.log", &start}};
        for (const auto &[name, text] : logs)
            if (FILE *f = fopen((std::string(dir) + "/" + name).c_str(), "w")) {
                fwrite(text->data(), 1, text->size(), f);
                fclose(f);
            }
    }
    // A copy of the image file `from` at `to` of its data extents only: the
    // card's unwritten space stays a hole (the image is a sparse file of the
    // whole card).
    static bool copy_sparse(const std::string &from, const std::string &to)
    {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = in >= 0 && out >= 0;
        struct stat st{};
        ok = ok && fstat(in, &st) == 0;
        std::vector<char> buf(1 << 20);
        for (off_t at = ok ? lseek(in, 0, SEEK_DATA) : -1; ok && at >= 0 && at < st.st_size;) {
            const off_t end = lseek(in, at, SEEK_HOLE);
            for (; ok && at < end;) {
                const ssize_t n = pread(in, buf.data(), (size_t)std::min<off_t>(end - at, (off_t)buf.size()), at);
                ok = n > 0 && pwrite(out, buf.data(), (size_t)n, at) == n;
                at += n > 0 ? n : 0;
            }
            at = lseek(in, at, SEEK_DATA);
        }
        ok = ok && ftruncate(out, st.st_size) == 0;
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        return ok;
    }
    void keep_cut_image() const
    {
        const char *dir = keep_dir();
        if (dir && !copy_sparse(image_, std::string(dir) + "/drive.img")) fprintf(stderr, "keep: cannot copy the image\n");
    }
    static void drop_kept_image()
    {
        if (const char *dir = keep_dir()) std::remove((std::string(dir) + "/drive.img").c_str());
    }
    std::map<xt_u64, xt_u32> acked_;   // LBA -> last acknowledged version (0: trimmed)
    xt_u32 fmap_ = 1;                   // map unit of a new drive: 1 radix, 4 flex
};
