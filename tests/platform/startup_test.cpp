// The block FTL's start-up through the driver's entry points, across driver
// processes on one drive image: a new drive takes the factory path and
// stores its first copy of the system tables; the orderly stop stores a copy
// with its state; the next start loads the newest copy and takes the
// orderly-stop path; a power loss leads to the power-fail path; copies fill
// an area, which is sealed and the other area taken.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "flat_map.h"
#include "master_table.h"
#include "mem_id_mgr.h"
#include "mpage.h"
#include "recovery_util.h"
#include "platform/drive_process.h"
#include "simdrive/sim_drive.h"

namespace {

constexpr xt_u64 kLbas = 20480;

bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// The steps the start-up machine ran, in order, from its log.
std::vector<int> steps(const std::string &log)
{
    std::vector<int> v;
    const std::string tag = "fm_rebuild enter status: ";
    for (size_t p = log.find(tag); p != std::string::npos; p = log.find(tag, p + 1))
        v.push_back(std::atoi(log.c_str() + p + tag.size()));
    return v;
}

class Startup : public DriveProcess {
protected:
    qlm_mul_drv *d() { return hd_->blk_ftl; }
    // Starts the block FTL and its host I/O; the start-up's log.
    std::string start_host_io()
    {
        (void)qlm_os_console_take();
        EXPECT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        EXPECT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        return qlm_os_console_take();
    }
    std::string stop_host_io()
    {
        (void)qlm_os_console_take();
        qlmv_blk_ftl_stop(hd());
        return qlm_os_console_take();
    }
    const master_map_t &live() { return *d()->gmap.pmaster; }
    // Map pages each system block holds, as the map-page manager counted
    // them at the start.
    std::vector<xt_u32> sys_page_counts()
    {
        std::vector<xt_u32> v;
        mim_mem_id_t *t = d()->gpmem_id;
        for (xt_u32 b = 0; b < mim_mem_id_count(d()); b++)
            v.push_back(t->ps.param[b].stream == MIM_SYS_STREAM
                            ? (xt_u32)qlm_atomic_read(&t->param_nps[b].sys_real_move_num)
                            : 0u);
        return v;
    }
    // The start's count of map pages per system block is the loaded map's:
    // counted again now, with the map whole and the drive idle, it is the same.
    void expect_page_counts_of_the_loaded_map()
    {
        mpage_mgr_t *m = d()->mpage_mgr;
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < 30000 && !__atomic_load_n(&m->mpage_rebuild_done, __ATOMIC_ACQUIRE); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(__atomic_load_n(&m->mpage_rebuild_done, __ATOMIC_ACQUIRE));
        const std::vector<xt_u32> at_start = sys_page_counts();
        mim_mem_id_t *t = d()->gpmem_id;
        for (xt_u32 b = 0; b < mim_mem_id_count(d()); b++) qlm_atomic_set(&t->param_nps[b].sys_real_move_num, 0);
        ASSERT_EQ(qlm_scan_mpages(d(), SCAN_MP_COUNT, 0), NO_ERROR);
        const std::vector<xt_u32> now = sys_page_counts();
        xt_u64 pages = 0;
        for (xt_u32 c : now) pages += c;
        EXPECT_GT(pages, 0u);
        EXPECT_EQ(at_start, now);
    }
    static std::vector<xt_u8> pattern(xt_u64 lba)
    {
        std::vector<xt_u8> w(16 * 4096);
        for (size_t k = 0; k < w.size(); k++) w[k] = (xt_u8)(k * 13 + lba);
        return w;
    }
    void write_read_back(xt_u64 lba)
    {
        const std::vector<xt_u8> w = pattern(lba);
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)w.size(), const_cast<xt_u8 *>(w.data())), 0);
        expect_pattern(lba);
    }
    // What write_read_back wrote at `lba` (in this run or an earlier one).
    void expect_pattern(xt_u64 lba)
    {
        std::vector<xt_u8> back(16 * 4096);
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, (xt_u32)back.size(), back.data()), 0);
        EXPECT_TRUE(back == pattern(lba)) << "lba " << lba;
    }
};

// A new drive goes 1, 2, 0, 11 and stores its first copy (version all ones,
// state 11); the orderly stop stores the next with state 12; the next start
// loads that copy, takes the orderly-stop path (13) with the record marked
// graceful until rebuild done stores its copy with state 11; a third start
// goes the same way on the next copy; every run reads what the runs before
// it wrote.
TEST_F(Startup, NewDriveFormatsThenComesBackThroughTheOrderlyStopPath)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    std::string log = start_host_io();
    EXPECT_EQ(steps(log), (std::vector<int>{1, 2, 0, 11})) << log;
    EXPECT_TRUE(has(log, "flush master version ffffffff, mem_id 0, offset 0, state 11 ")) << log;
    EXPECT_EQ(live().version, 0xFFFFFFFFu);
    EXPECT_EQ(fm_get_current_state(d()), (xt_u32)FM_NORMAL);
    EXPECT_EQ(d()->gmap.is_rebuild_done, 1u);
    write_read_back(100);
    log = stop_host_io();
    EXPECT_TRUE(has(log, "flush master version fffffffe, mem_id 0, offset 10, state 12 ")) << log;
    close_in_order();

    xt_u32 version = 0xFFFFFFFE;
    for (int start = 0; start < 2; start++) {
        ASSERT_EQ(start_process(), NO_ERROR);
        log = start_host_io();
        EXPECT_EQ(steps(log), (std::vector<int>{1, 2, 13, 11})) << log;
        char want[128];
        std::snprintf(want, sizeof want, "found master at mem_id 0, offset %x state c, version %x", 16u * (1 + 2 * start),
                      version);
        EXPECT_TRUE(has(log, want)) << want << "\n" << log;
        EXPECT_TRUE(has(log, "gmap->pmaster->is_graceful_shutdown: 1")) << log;
        EXPECT_EQ(live().version, version - 1) << "rebuild done stores a copy";
        EXPECT_EQ(live().is_graceful_shutdown, 0u);
        EXPECT_EQ(live().lba_per_drive, kLbas);
        EXPECT_EQ(d()->user_lba_cnt, kLbas);
        expect_page_counts_of_the_loaded_map();
        // What the earlier runs wrote is there.
        expect_pattern(100);
        if (start) expect_pattern(200 + 32 * (start - 1));
        write_read_back(200 + 32 * start);
        log = stop_host_io();
        version -= 2;
        std::snprintf(want, sizeof want, "flush master version %x, mem_id 0, offset %x, state 12 ", version,
                      16u * (3 + 2 * start));
        EXPECT_TRUE(has(log, want)) << want << "\n" << log;
        close_in_order();
    }
}

// Copies fill area 0 (64 on this card): the area is sealed and area 1,
// erased first, takes the next copy; the next start finds the newest copy in
// area 1.
TEST_F(Startup, AFullAreaIsSealedAndTheNextStartLoadsFromTheOtherArea)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    (void)start_host_io();
    constexpr xt_u32 kFlushes = 70;
    for (xt_u32 i = 0; i < kFlushes; i++) {
        ASSERT_EQ(fm_flush_master_table(d(), FM_NORMAL), NO_ERROR) << i;
        ASSERT_EQ(fm_wait_flush_master_done(d()), NO_ERROR) << i;
    }
    EXPECT_EQ(d()->gmap.master_mem_id, 1u);
    EXPECT_EQ(d()->gpmem_id->ps.param[0].state, (xt_u32)MIM_SEALED_MASTER_MEM_ID);
    EXPECT_EQ(d()->gpmem_id->ps.param[1].state, (xt_u32)MIM_OPEN_MASTER_MEM_ID);
    const xt_u32 last = live().version;
    EXPECT_EQ(last, 0xFFFFFFFFu - kFlushes);
    (void)stop_host_io();
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    const std::string log = start_host_io();
    char want[96];
    std::snprintf(want, sizeof want, "found master at mem_id 1, offset %x state c, version %x", 16u * 7, last - 1);
    EXPECT_TRUE(has(log, want)) << want << "\n" << log;
    EXPECT_EQ(d()->gmap.master_mem_id, 1u);
    write_read_back(300);
    (void)stop_host_io();
    close_in_order();
}

// A power loss after the block FTL stored its copy (the card's own close
// never came): the loaded copy leads to the power-fail path (14), the device
// layer gets control back and stops reporting the loss, and the drive takes
// writes.
TEST_F(Startup, PowerLossTakesThePowerFailPath)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    (void)start_host_io();
    write_read_back(0);
    (void)stop_host_io();
    ASSERT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
    freeze_rvn(kIdx);
    stop_process();

    ASSERT_EQ(start_process(), NO_ERROR);
    for (int i = 0; i < 20000 && sched_system_state(ccp_->scheduler) != STS_RUN; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ccp_->report_pf, 1);
    const std::string log = start_host_io();
    EXPECT_EQ(steps(log), (std::vector<int>{1, 2, 14, 11})) << log;
    EXPECT_TRUE(has(log, "RVN report PF")) << log;
    EXPECT_TRUE(has(log, "gmap->pmaster->is_graceful_shutdown: 0")) << log;
    EXPECT_EQ(ccp_->report_pf, 0);
    write_read_back(64);
    (void)stop_host_io();
    close_in_order();
}

}  // namespace
