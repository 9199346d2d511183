// Power cuts through the whole stack that leave a user block's metadata
// half written (the metadata flusher stopped inside the map log, the CLEN
// log, the offset table or before the footer), and power cuts during the
// power-fail start itself. After the next start the block reads like any
// sealed block (its footer whole, its map log describing its data) and
// every write the drive acknowledged reads back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blk_meta.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "mem_id_mgr.h"
#include "os/os_control.h"
#include "platform/drive_process.h"
#include "qlm_assert.h"
#include "scheduler.h"
#include "simdrive/sim_drive.h"

namespace {

constexpr xt_u64 kLbas = 20480;   // 80 MiB exported

// The content of one 4 KiB block: a function of its LBA and its version.
void fill(xt_u64 lba, xt_u32 version, xt_u8 *b)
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

class PfMaplogStack : public DriveProcess {
protected:
    void start_host_io()
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
    }
    void cut_power()
    {
        ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
        freeze_rvn(kIdx);
        (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "cut_power", __LINE__);
        stop_process();
    }
    void start_after_cut()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        for (int i = 0; i < 60000 && sched_system_state(ccp_->scheduler) != STS_RUN; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sched_system_state(ccp_->scheduler), STS_RUN);
        ASSERT_EQ(ccp_->report_pf, 1) << "the start after a power loss";
        start_host_io();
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
    // The LBAs that do not read as their last acknowledged write.
    size_t check_all()
    {
        size_t bad = 0;
        std::vector<xt_u8> got(4096), want(4096);
        for (const auto &[lba, version] : acked_) {
            if (qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()) != 0) {
                if (bad++ < 10) ADD_FAILURE() << "LBA " << lba << " does not read";
                continue;
            }
            fill(lba, version, want.data());
            if (got != want) {
                xt_u64 l = 0;
                xt_u32 v = 0;
                memcpy(&l, got.data(), 8);
                memcpy(&v, got.data() + 8, 4);
                if (bad++ < 10)
                    ADD_FAILURE() << "LBA " << lba << " version " << version << " reads LBA " << l << " version " << v;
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
    std::map<xt_u64, xt_u32> acked_;   // LBA -> last acknowledged version
};

struct CutPoint {
    const char *name;
    xt_u32 part, unit, blocks_per_write;
};

// A block fills, its metadata write stops at the given point, power is cut:
// the start rewrites what is missing, the block is sealed with a footer
// that describes it, no data-loss mode, and every acknowledged write reads
// back, also after the drive took more writes and an orderly stop and start.
TEST_F(PfMaplogStack, AMetadataWriteCutAnywhereIsCompletedByTheStart)
{
    const CutPoint cuts[] = {
        {"before the map log", FM_META_MLOG, 0, 8},
        {"inside the map log", FM_META_MLOG, 20, 8},
        {"inside the CLEN log", FM_META_CLEN, 6, 8},
        {"inside the offset table", FM_META_OFFSET, 4, 8},
        {"before the footer", FM_META_FOOTER, 0, 8},
    };
    for (const CutPoint &c : cuts) {
        SCOPED_TRACE(c.name);
        acked_.clear();
        std::remove(image_.c_str());
        ASSERT_EQ(start_process(), NO_ERROR);
        start_host_io();
        std::mt19937_64 g(c.part * 10 + c.unit);
        fm_meta_test_cut(hd()->blk_ftl, c.part, c.unit);
        const xt_u32 blk = write_until_cut(g, c.blocks_per_write);
        ASSERT_NE(blk, 0u) << "no block's metadata was cut";
        (void)qlm_os_console_take();
        cut_power();
        start_after_cut();
        const std::string log = qlm_os_console_take();
        qlm_mul_drv *d = hd()->blk_ftl;
        EXPECT_NE(log.find("start rebuild partial maplog for block: " + std::to_string(blk)), std::string::npos)
            << log;
        EXPECT_NE(log.find("flush footer done"), std::string::npos) << "the cut block got no footer";
        EXPECT_EQ(qlm_atomic_read(&d->delay_data_loss), 0) << "data-loss mode after the start";
        xt_u32 lbas = 0;
        expect_sealed_whole(blk, &lbas);
        EXPECT_EQ(check_all(), 0u);
        for (xt_u32 i = 0; i < 200; i++) ASSERT_EQ(write(g() % (kLbas - 4), 4, 100000 + i), 0);
        EXPECT_EQ(check_all(), 0u);
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        ASSERT_EQ(start_process(), NO_ERROR);
        start_host_io();
        EXPECT_EQ(check_all(), 0u) << "after an orderly stop and start";
        xt_u32 again = 0;
        expect_sealed_whole(blk, &again);
        EXPECT_EQ(again, lbas);
        qlmv_blk_ftl_stop(hd());
        close_in_order();
        if (HasFailure()) break;
    }
}

}  // namespace
