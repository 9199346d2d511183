// The power-fail start's scan of the sealed system blocks through the whole
// stack: a band of several sealed blocks holding more summaries than the
// scan keeps reads in flight, cut and started, comes back with every map
// page where the run left it; a summary that does not read ends the scan,
// with both of its threads stopped, and the start in data-loss mode.
#include <map>
#include <set>
#include <tuple>

#include "blk_ftl/media_fault.h"
#include "blk_ftl/sys_band_pad.h"
#include "l2p_tree.h"
#include "mpage.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "recovery_util.h"
#include "mpage_gc.h"
#include "mpage_pad.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "pf_recovery.h"
#include "platform/pf_cut_rig.h"

namespace {

// The lines of `log` about the scan and its losses.
std::string scan_lines(const std::string &log)
{
    std::string out, line;
    for (char ch : log) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        if (line.find("sumry") != std::string::npos || line.find("data loss") != std::string::npos ||
            line.find("sblock") != std::string::npos)
            out += line + "\n";
        line.clear();
    }
    return out;
}

class PfSumryScan : public PfCutRig {
protected:
    qlm_mul_drv *d() { return hd()->blk_ftl; }
    mim_mem_id_t *t() { return d()->gpmem_id; }
    mpage_mgr_t *m() { return d()->mpage_mgr; }
    void flush_map()
    {
        ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
        ASSERT_EQ(mpage_wait_all_wr_done(d()), NO_ERROR);
    }
    // The sealed system blocks, oldest first, with their summaries (one a
    // section: a sealed block is written to its end).
    std::vector<std::pair<xt_u32, xt_u32>> sealed_sys_blocks()
    {
        std::vector<std::tuple<xt_u32, xt_u32, xt_u32>> v;
        // The table's seal fields are written under the band's lock.
        linux_mutex_lock(&m()->fls_lock);
        for (xt_u32 b = 1; b < mim_mem_id_count(d()); b++) {
            const mim_param_t p = mim_param_get(d(), b);
            if (p.stream != MIM_SYS_STREAM || mim_get_mem_id_state(d(), b) != MIM_SEALED_MEM_ID) continue;
            const xt_u32 slots = (xt_u32)qlm_atomic_read(&t()->param_nps[b].size);
            v.emplace_back(p.open_sequence_number, b, (slots + SUMRY_SECTION_SLOTS - 1) / SUMRY_SECTION_SLOTS);
        }
        linux_mutex_unlock(&m()->fls_lock);
        std::sort(v.begin(), v.end());
        std::vector<std::pair<xt_u32, xt_u32>> out;
        for (const auto &[seq, b, n] : v) out.emplace_back(b, n);
        return out;
    }
    xt_u32 sealed_summaries()
    {
        xt_u32 n = 0;
        for (const auto &[b, k] : sealed_sys_blocks()) n += k;
        return n;
    }
    // Every map page's media location, by zone and first LBA.
    std::map<std::pair<xt_u32, xt_u32>, xt_u64> locations()
    {
        std::map<std::pair<xt_u32, xt_u32>, xt_u64> out;
        for (xt_u32 z = 0; z < d()->l2pmap_ctx->valid_zone_num; z++) {
            qlm_mpage **leaf = _get_rtree_root(d(), z);
            for (xt_u32 s = 0; s < ROUT_SLOTS - 6; s++) {
                const uintptr_t v = reinterpret_cast<uintptr_t>(leaf[s]);
                if (v < 4096 || (v & 1) || v == ~(uintptr_t)0) continue;
                const qlm_mpage *p = leaf[s];
                if (p->header.sbid == MPAGE_NO_MEDIA_SBID) continue;
                out[{z, (xt_u32)p->header.LBA_start}] = mpage_media_location(d(), p).data;
            }
        }
        return out;
    }
    // Rounds of writes over every map page, each round's pages flushed and
    // the band's open block sealed, until `blocks` sealed blocks hold more
    // than `want` summaries; the band quiet after it.
    void fill_band(xt_u32 blocks, xt_u32 want)
    {
        std::mt19937_64 g(11);
        for (xt_u32 r = 0; r < 40 && (sealed_summaries() <= want || sealed_sys_blocks().size() < blocks) && !HasFatalFailure();
             r++) {
            for (xt_u64 lba = g() % 250; lba < kLbas; lba += 250) ASSERT_EQ(write(lba, 1, 1 + r), 0);
            ASSERT_NO_FATAL_FAILURE(flush_map());
            ASSERT_EQ(pad_open_sys_block(d()), NO_ERROR);
            ASSERT_EQ(write(g() % kLbas, 1, 1 + r), 0);   // a write opens the next block
            ASSERT_NO_FATAL_FAILURE(flush_map());
            // The map's GC keeps the band within its blocks.
            for (int w = 0; w < 120000 && (xt_u32)qlm_atomic_read(&m()->total_smid) >= m()->max_smid; w++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The last pages sealed in too: none waits in the card's buffer
        // (the start writes those again elsewhere).
        ASSERT_NO_FATAL_FAILURE(flush_map());
        ASSERT_EQ(pad_open_sys_block(d()), NO_ERROR);
        wait_sys_stream_traffic_done(d());
        // Nor is a read of the map's GC cut (its context would be left).
        mpage_gc_wait_sumry_reads(d());
        ASSERT_GT(sealed_summaries(), want);
        ASSERT_GE(sealed_sys_blocks().size(), blocks);
    }
    // Both threads of the scan ended and were joined, and the scan's
    // context is gone.
    void expect_scan_ended()
    {
        for (xt_u32 slot : {QLM_PRIV_THREAD_SLOT_SUMRY_READ, QLM_PRIV_THREAD_SLOT_SUMRY_PARSER}) {
            const qlm_blk_ftl_thread &rec = hd()->pool.thread_array[slot];
            EXPECT_EQ(qlm_atomic_read(&rec.state), QLM_THRD_STOPPED) << "slot " << slot;
            EXPECT_EQ(rec.thread, nullptr) << "slot " << slot;
        }
        EXPECT_EQ(d()->sealed_sys_strm_ctx, nullptr);
    }
};

// More summaries than reads in flight, over several sealed blocks: after
// the cut every map page loads from where the run last wrote it, every
// acknowledged write reads back, and the scan's threads are gone.
TEST_F(PfSumryScan, ABandOfManySummariesComesBackWithEveryMapPage)
{
    ASSERT_NO_FATAL_FAILURE(start_fresh());
    // The map's GC holds the band to fewer blocks than the test keeps.
    __atomic_store_n(&m()->max_smid, 6u, __ATOMIC_RELAXED);
    ASSERT_NO_FATAL_FAILURE(fill_band(2, SUMRY_READS_IN_FLIGHT));
    const auto before = locations();
    ASSERT_GE(before.size(), kLbas / 250);
    std::set<xt_u32> band;
    for (const auto &[b, n] : sealed_sys_blocks()) band.insert(b);
    cut_power();

    device_start_after_cut();
    (void)qlm_os_console_take();
    start_host_io();
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0) << "data-loss mode after the start";
    EXPECT_NE(log.find("sumry_parser_thrd stopped"), std::string::npos);
    EXPECT_NE(log.find("sumry_read_thrd No more system sealed blk"), std::string::npos);
    expect_scan_ended();
    // A page the start wrote again (one its replay or early acknowledge
    // touched) lies in a block it opened; every other loads from where the
    // run left it.
    const auto after = locations();
    size_t compared = 0;
    for (const auto &[page, at] : before) {
        const auto it = after.find(page);
        ASSERT_NE(it, after.end()) << "page <" << page.first << ", " << page.second << "> did not load";
        mentry now{};
        now.data = it->second;
        if (!band.count(rvn_pba2sbid(d()->rvn_devID, now.pba))) continue;
        compared++;
        EXPECT_EQ(it->second, at) << "page <" << page.first << ", " << page.second << "> loaded from elsewhere: 0x"
                                  << std::hex << it->second << " for 0x" << at << std::dec;
    }
    EXPECT_GE(compared, before.size() * 9 / 10) << "the start wrote most pages again";
    EXPECT_EQ(check_all(), 0u);
    stop_process();
}

// The first summary of the oldest sealed block does not read (no die of
// its page reads, so no parity rebuilds it): the scan ends there with the
// reads issued after it still in flight, both of its threads stop, and the
// start comes up in data-loss mode.
TEST_F(PfSumryScan, ASummaryThatDoesNotReadEndsTheScanInDataLossMode)
{
    ASSERT_NO_FATAL_FAILURE(start_fresh());
    ASSERT_NO_FATAL_FAILURE(fill_band(1, 2));
    const auto blocks = sealed_sys_blocks();
    ASSERT_FALSE(blocks.empty());
    const auto [oldest, summaries] = blocks.front();
    ASSERT_GT(summaries, SUMRY_READS_IN_FLIGHT);
    const xt_u64 pba = rvn_get_sys_pba(d()->rvn_devID, oldest, SUMRY_DATA_SLOTS) & PBA_NONE;
    cut_power();

    device_start_after_cut();
    ASSERT_NO_FATAL_FAILURE(rig_fail_reads(kIdx, ccp_, pba, true));
    (void)qlm_os_console_take();
    EXPECT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
    (void)qlmv_blk_io_start(hd(), kLbas);
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 1);
    char lost[64];
    snprintf(lost, sizeof lost, "data loss in PBA: 0x%llx", (unsigned long long)pba);
    EXPECT_NE(log.find(lost), std::string::npos) << "the scan did not stop at the summary\n" << scan_lines(log);
    EXPECT_NE(log.find("sumry_parser_thrd stopped"), std::string::npos);
    EXPECT_NE(log.find("Exit sumry_read_thrd"), std::string::npos);
    expect_scan_ended();
    const xt_32 state = qlm_atomic_read(&d()->device_state);
    EXPECT_TRUE(state == QLM_DEVICE_STATE_READONLY_BY_DATALOSS || state == QLM_DEVICE_STATE_RWLOCK_BY_DATALOSS)
        << "the drive is not in data-loss mode: " << state;
    // The map's GC reads the block's summaries too: it ends its reads
    // before the stop once the page reads again.
    sim_nand_fault_clear(rig_nand(kIdx));
    mpage_gc_wait_sumry_reads(d());
    stop_process();
}

// Power is cut again while the scan runs (its read thread held at its
// creation until the cut): both threads end with the stop, and the start
// after that comes up with every acknowledged write.
TEST_F(PfSumryScan, ACutDuringTheScanEndsBothThreadsAndTheNextStartComesBack)
{
    ASSERT_NO_FATAL_FAILURE(start_fresh());
    __atomic_store_n(&m()->max_smid, 6u, __ATOMIC_RELAXED);
    ASSERT_NO_FATAL_FAILURE(fill_band(1, SUMRY_READS_IN_FLIGHT));
    cut_power();
    EXPECT_TRUE(start_cut_at("scan_sealed_system_blocks: init done", "blk_ftl_b2n_read_thread"))
        << "the start ended before the cut";
    ASSERT_FALSE(HasFatalFailure());
    device_start_after_cut();
    (void)qlm_os_console_take();
    start_host_io();
    const std::string log = qlm_os_console_take();
    EXPECT_EQ(qlm_atomic_read(&d()->delay_data_loss), 0) << "data-loss mode after the start";
    EXPECT_NE(log.find("sumry_read_thrd No more system sealed blk"), std::string::npos) << scan_lines(log);
    expect_scan_ended();
    EXPECT_EQ(check_all(), 0u);
    stop_process();
}

}  // namespace
