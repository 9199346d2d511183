// A flex-map drive (map unit 4) across power cuts, through the driver's
// entry points: groups whole, split into extended entries by single-LBA
// overwrites and partly trimmed, some of it written only since the last
// map-page write; after each cut's start every LBA reads back what the host
// last wrote or trimmed, read whole-drive and one LBA at a time (a single
// LBA of an extended group is read through its extended page).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/qlmv_test.h"
#include "mpage_fls.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_pad.h"
#include "mpage_read.h"
#include "platform/flex_drive.h"
#include "ftl_assert.h"
#include "os/os_control.h"
#include "simdrive/sim_cmd_inject.h"

namespace {

// How the hand-back's wait for its held system programs ends.
enum class HeldEnd { kTimeOut, kCut, kRemoval };

class FlexPfCut : public FlexDrive {
protected:
    // A start after a cut: the power-fail path, out of data-loss mode; the
    // start's log.
    std::string start_after_cut(const char *when)
    {
        const std::string log = start();
        EXPECT_NE(log.find("pf_recovery_state14"), std::string::npos) << when << ": no power-fail start\n" << log;
        EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0) << when << ": data-loss mode\n" << log;
        return log;
    }
    void cut_during_start(const std::vector<const char *> &markers, bool by_start = false);
    void cut_with_system_programs_held(bool release_first);
    void hand_back_wait_ends(HeldEnd how, const char *name);
    // Splits, trims and map pages on media and in the card's buffer, then a
    // cut (a fresh image; `g` places the writes).
    void write_and_cut(std::mt19937_64 &g);
    // The console until one of `markers` appears in it or `ended` is set; the
    // marker seen (null: none).
    const char *console_until_any(const std::vector<const char *> &markers, const std::atomic<bool> &ended)
    {
        std::string log;
        for (int i = 0; i < 300000 && !ended; i++) {
            log += qlm_os_console_take();
            for (const char *m : markers)
                if (log.find(m) != std::string::npos) return m;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        log += qlm_os_console_take();
        for (const char *m : markers)
            if (log.find(m) != std::string::npos) return m;
        return nullptr;
    }
    // Writes and cuts (the writes placed by a seed from `name`), then brings
    // the process up again with the card holding the system stream's
    // programs; the card (null on a failure).
    simdrive_cmd *cut_and_hold_sys_programs(const std::string &name)
    {
        std::mt19937_64 g(std::hash<std::string>{}(name));
        write_and_cut(g);
        if (HasFailure()) return nullptr;
        EXPECT_EQ(start_process(), NO_ERROR);
        simdrive_cmd *card = qlmv_test_card(qlmv_drive_at(kIdx));
        EXPECT_NE(card, nullptr);
        if (card) simdrive_hold_sys_programs(card, true);
        (void)qlm_os_console_take();
        return card;
    }
    // The block FTL's start after a cut, and its host I/O's start on a
    // thread of its own that sets `ended` once it returns.
    std::thread run_start(std::atomic<bool> &ended)
    {
        EXPECT_EQ(qlmv_blk_ftl_start(hd(), 4), NO_ERROR);
        if (hd()->blk_ftl) hd()->blk_ftl->gc_on = gc_on;
        return std::thread([this, &ended] {
            (void)qlmv_blk_io_start(hd(), cap);
            ended = true;
        });
    }
    // A start after a cut that is itself cut once its log shows `marker`
    // (with `by_start`, by the start's own thread as it prints the line: it
    // asserts there); false when the start ended before that.
    bool start_cut_at(const char *marker, bool by_start = false)
    {
        EXPECT_EQ(start_process(), NO_ERROR);
        (void)qlm_os_console_take();
        CutAtLine cut(marker, by_start, [this] {
            EXPECT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
            freeze_rvn(kIdx);
            (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "cut_power", __LINE__);
        });
        std::atomic<bool> ended{false};
        std::thread run = run_start(ended);
        const std::string log = console_until(marker, ended);
        bool cut_in_start = !ended;
        EXPECT_NE(log.find(marker), std::string::npos) << "the start never got to: " << marker;
        if (cut.cut_here(ended)) cut_in_start = true;
        run.join();
        stop_process();
        return cut_in_start;
    }
    // Every LBA read alone reads back as the host left it.
    void each_lba_reads_back(const char *when)
    {
        std::vector<xt_u8> got(kLba), want(kLba);
        xt_u32 wrong = 0;
        for (xt_u64 lba = 0; lba < kLbas; lba++) {
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, kLba, got.data()), 0) << when << ": read " << lba;
            fill(want.data(), lba, ver[lba]);
            if (got != want && ++wrong <= 8) ADD_FAILURE() << when << ": LBA " << lba << " (version " << ver[lba] << ")";
        }
        EXPECT_EQ(wrong, 0u) << when;
    }
};

// Trims of single LBAs inside split groups, writes older than a trim of
// their page that the replay must bring back, and the map pages left in the
// card's buffer at each cut (every round leaves some there).
TEST_F(FlexPfCut, SplitGroupsAndTrimsReadBackAfterEachCut)
{
    (void)start();
    widen_pool();
    write_all();
    std::mt19937_64 g(23);
    for (xt_u32 round = 0; round < 3; round++) {
        const std::string when = "round " + std::to_string(round);
        // Single LBAs split groups, runs merge some back, trims empty parts.
        for (xt_u32 i = 0; i < 300; i++) write(g() % kLbas, 1);
        for (xt_u32 i = 0; i < 20; i++) write(g() % (kLbas - 8) / 4 * 4, 4);
        for (xt_u32 i = 0; i < 20; i++) trim(g() % (kLbas - 2), 1 + (xt_u32)(g() % 2));
        // Half of this round's map pages on media, the rest only in the
        // blocks' map logs.
        if (round % 2 == 0) {
            ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
        }
        for (xt_u32 i = 0; i < 100; i++) write(g() % kLbas, 1);
        cut_power();
        (void)start_after_cut(when.c_str());
        if (HasFailure()) return;
        reads_back(when.c_str());
        each_lba_reads_back(when.c_str());
        if (HasFailure()) return;
    }
    stop();
    (void)start();
    reads_back("after an orderly stop and start");
}

// A trim over whole map pages and the map pages written after it are left
// in the card's buffer by the cut: the start lays them over the pages it
// loaded before it reconciles the extended pages, and writes them again (a
// second cut with nothing new in between finds them on media).
TEST_F(FlexPfCut, MapPagesAndTrimsHeldInTheCardsBufferComeBack)
{
    (void)start();
    widen_pool();
    write_all();
    std::mt19937_64 g(5);
    // Split groups everywhere and more inside and around the range trimmed
    // below, on media.
    for (xt_u32 i = 0; i < 300; i++) write(g() % kLbas, 1);
    for (xt_u32 i = 0; i < 40; i++) write(1200 + g() % 2400, 1);
    ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
    // Single trims and writes around the range, their pages written, then
    // writes elsewhere (the position a trim records may lag the last chunks
    // placed in the hot stream's current unit), and last the
    // range trimmed: whole primary and extended pages, split groups at its
    // edges.
    for (xt_u32 i = 0; i < 6; i++) trim(1000 + g() % 3000, 1);
    write(3000, 4);
    for (xt_u32 i = 0; i < 20; i++) write(1000 + g() % 3000, 1);
    ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
    write(8000, 64);
    trim(1328, 2000);
    cut_power();
    const std::string log = start_after_cut("the first cut");
    ASSERT_FALSE(HasFailure());
    const size_t at = log.find("flex_pf_take_buffered_unit, primary: ");
    ASSERT_NE(at, std::string::npos) << "the cut left no map page in the card's buffer\n" << log;
    EXPECT_EQ(log.find("primary: 0, extended: 0, trims: 0", at), std::string::npos) << log.substr(at, 80);
    reads_back("the first cut");
    each_lba_reads_back("the first cut");
    cut_power();
    (void)start_after_cut("a second cut");
    reads_back("a second cut");
}

// Drives whose capacity is no multiple of the map unit end in a partial
// group, held in extended entries: a new drive (its pool as the factory
// sizes it) starts after a cut, and with split groups in its widened pool
// it comes up after a cut with what it held, the last group among it, and
// again after an orderly stop and start. The large drive's zones end in
// partial map pages as well.
TEST_F(FlexPfCut, DrivesEndingInAPartialGroupStartAfterACut)
{
    for (const xt_u64 lbas : std::vector<xt_u64>{20478, 1048574}) {
        const std::string when = std::to_string(lbas) + " LBAs";
        SCOPED_TRACE(when);
        std::remove(image_.c_str());
        set_capacity(lbas);
        const std::vector<xt_u64> ranges{0, cap / 2 - 256, cap - 512};
        // The new drive's map on media.
        (void)start();
        write(0, 256);
        write(cap - 256, 256);
        ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
        cut_power();
        (void)start_after_cut("a new drive's cut");
        ASSERT_FALSE(HasFailure());
        widen_pool();
        // Split groups at both ends, the last group split and partly
        // rewritten, half of it on media in map pages.
        for (xt_u64 l : std::vector<xt_u64>{5, 130, cap - 2, cap - 7}) write(l, 1);
        ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
        for (xt_u64 l : std::vector<xt_u64>{9, cap - 1, cap - 130}) write(l, 1);
        write(cap / 2, 9);
        cut_power();
        (void)start_after_cut(when.c_str());
        ASSERT_FALSE(HasFailure());
        for (xt_u64 at : ranges) EXPECT_EQ(range_reads_back(at, 512, "after the cut"), 0u) << at;
        stop();
        (void)start();
        for (xt_u64 at : ranges) EXPECT_EQ(range_reads_back(at, 512, "after an orderly stop and start"), 0u) << at;
        stop();
        if (HasFailure()) return;
    }
}

// A new drive keeps the pool the factory sizes (two extended pages on this
// drive). Whole groups written and written again, and runs across groups,
// none of it in the map pages on media, then all of it once more over
// pages on media: the replay installs each whole group as one run (block
// by block it would split every group it replays and run out of extended
// pages), and the drive comes up after each cut with every LBA as the host
// left it.
TEST_F(FlexPfCut, WholeGroupsReplayAsRunsWithTheFactoryPool)
{
    (void)start();
    std::mt19937_64 g(31);
    for (xt_u32 round = 0; round < 2; round++) {
        const std::string when = "round " + std::to_string(round);
        write_all();
        for (xt_u32 i = 0; i < 200; i++) write(g() % (kLbas / 4) * 4, 4);
        for (xt_u32 i = 0; i < 20; i++) write(g() % (kLbas / 64) * 64, 64);
        cut_power();
        (void)start_after_cut(when.c_str());
        ASSERT_FALSE(HasFailure());
        reads_back(when.c_str());
        if (HasFailure()) return;
        ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
    }
    stop();
    (void)start();
    reads_back("after an orderly stop and start");
}

// Single writes into a range and a trim of the whole range right after
// them, then writes into it again: the chunks of one unit of the hot stream
// lie on both sides of the trim. After a cut the writes before the trim
// stay trimmed and those after it read back.
TEST_F(FlexPfCut, WritesJustBeforeATrimStayTrimmedAfterACut)
{
    (void)start();
    widen_pool();
    write_all();
    ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
    std::mt19937_64 g(11);
    for (xt_u32 i = 0; i < 40; i++) write(1328 + g() % 2000, 1);
    trim(1328, 2000);
    for (xt_u32 i = 0; i < 10; i++) write(1328 + g() % 2000, 1);
    cut_power();
    (void)start_after_cut("the cut");
    reads_back("the cut");
}

// A trim writes the primary page of its edge at once; the extended pages
// of that page's split groups go to media before it, so the start after a
// cut finds the groups the page links in them.
TEST_F(FlexPfCut, ATrimWritesTheSplitGroupsOfItsPrimaryPageFirst)
{
    (void)start();
    widen_pool();
    write_all();
    ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
    write(249, 1);   // group 248-251, across extended pages 0 and 1
    write(4157, 1);
    trim(300, 1);    // primary page 0
    trim(4500, 1);   // primary page 6
    for (xt_u32 lba : {248u, 250u, 4156u}) {
        qlm_mpage *e = get_mpage(hd()->blk_ftl, 0, lba / 250 * 250, 0);
        ASSERT_NE(e, nullptr) << lba;
        EXPECT_FALSE(e->header.is_dirty) << "extended page of LBA " << lba << " not written with the trim";
    }
    cut_power();
    (void)start_after_cut("the cut");
    reads_back("the cut");
}

void FlexPfCut::write_and_cut(std::mt19937_64 &g)
{
    std::remove(image_.c_str());
    ver.assign(cap, 0);
    (void)start();
    widen_pool();
    write_all();
    // Split groups, part of them trimmed, half on media: the replay has
    // groups to bring back older than a trim of their page.
    for (xt_u32 i = 0; i < 300; i++) write(g() % cap, 1);
    for (xt_u32 i = 0; i < 20; i++) trim(g() % (cap - 2), 1 + (xt_u32)(g() % 2));
    ASSERT_EQ(mpage_flush_all_mpage(hd()->blk_ftl, hd()->blk_ftl->l2pmap_ctx->virt_cap), NO_ERROR);
    for (xt_u32 i = 0; i < 200; i++) write(g() % cap, 1);
    for (xt_u32 i = 0; i < 20; i++) trim(g() % (cap - 2), 1 + (xt_u32)(g() % 2));
    for (xt_u32 i = 0; i < 100; i++) write(g() % cap, 1);
    cut_power();
}

// Power is cut, and cut again while the start after it runs at the first
// of `markers`; each further marker cuts the next start there as well. The
// start after the last of them comes up with every LBA as the host left
// it, and so does the start after one more cut with new splits and trims
// in between.
void FlexPfCut::cut_during_start(const std::vector<const char *> &markers, bool by_start)
{
    std::string name;
    for (const char *m : markers) name += std::string(name.empty() ? "" : " / ") + m;
    SCOPED_TRACE(name);
    std::mt19937_64 g(std::hash<std::string>{}(name));
    write_and_cut(g);
    ASSERT_FALSE(HasFailure());
    for (const char *marker : markers) {
        if (!start_cut_at(marker, by_start)) printf("%s: the start ended before its cut\n", marker);
        ASSERT_FALSE(HasFailure());
    }
    (void)start_after_cut("the start after the cut start");
    ASSERT_FALSE(HasFailure());
    reads_back("after the cut start");
    each_lba_reads_back("after the cut start");
    for (xt_u32 i = 0; i < 100; i++) write(g() % cap, 1);
    for (xt_u32 i = 0; i < 10; i++) trim(g() % (cap - 2), 1 + (xt_u32)(g() % 2));
    cut_power();
    (void)start_after_cut("one more cut");
    reads_back("after one more cut");
    stop();
}

// A cut while the extended pages are reconciled (the map-page workers wait
// for the manager's start-up then: the freeze ends their wait); and the
// same cut met by the start's own thread, which asserts there and ends
// inside the start: the stop frees the open-block scan and the load's
// record of the entries the replay rebuilds (LeakSanitizer).
TEST_F(FlexPfCut, ACutWhileTheExtendedPagesAreReconciledIsRecoveredByTheNextStart)
{
    cut_during_start({"recover extended mpages starts"});
    if (HasFailure()) return;
    cut_during_start({"recover extended mpages starts"}, true);
}

// A cut while the start sets up the media error handler, which may have
// a command out that the frozen drive never answers: the next start comes
// up, and the stops free what the handler held (LeakSanitizer).
TEST_F(FlexPfCut, ACutWhileTheErrorHandlerStartsIsRecoveredByTheNextStart)
{
    cut_during_start({"Create eh thread"});
}

// A cut once the reconciled pages may be written: right after the load,
// during the replay and right after it. The pages that took what the
// card's buffer held reach media before the device layer lets its backup
// go, and a group the reconciling found linked with none of its extended
// entries back keeps naming its blocks until the replay has brought them
// back (a page written meanwhile would otherwise let the next start skip
// their writes older than a trim of the page).
TEST_F(FlexPfCut, ACutAfterTheReconcilingIsRecoveredByTheNextStart)
{
    for (const char *marker : {"Loading all mpages", "qlm_pf_replay_user_blocks", "Scanning user blks"}) {
        cut_during_start({marker});
        if (HasFailure()) return;
    }
}

// A start cut while it replays, and the start after it cut as well, during
// its replay or right after it: the second start begins from what the
// first one left on media (the pages it wrote again, blocks it numbered),
// and the third comes up with every LBA as the host left it.
TEST_F(FlexPfCut, ASecondCutDuringTheStartAfterACutStartIsRecovered)
{
    for (const char *second : {"qlm_pf_replay_user_blocks", "Scanning user blks"}) {
        cut_during_start({"qlm_pf_replay_user_blocks", second});
        if (HasFailure()) return;
    }
}

// The same with the second start cut once its load has ended, before its
// replay, or while the device layer erases its backup: the pages the start
// wrote again from the card's buffered system unit were acknowledged while
// in the card's buffer, and a cut in recover mode saves nothing. The start
// pads its open system block to the next parity group before it hands
// control back, so that they are programmed; without that the third start
// brought back the data of the last trims made before the first cut (now
// and then after the load, nearly always during the erase).
TEST_F(FlexPfCut, ASecondCutAfterTheLoadOfTheStartAfterACutStartIsRecovered)
{
    for (const char *second : {"Loading all mpages", "Erasing sblock 1 die"}) {
        cut_during_start({"qlm_pf_replay_user_blocks", second});
        if (HasFailure()) return;
    }
}

}  // namespace

namespace {

// The card acknowledges a write once it has placed it in its buffer and
// programs the unit some time after it is full. Here it holds the system
// stream's programs from the start of the block FTL on, so that the pages
// the start wrote again from the card's buffered system unit (and its
// padding) are acknowledged but not on NAND when the device layer comes to
// erase its backup, in recover mode, where a cut saves nothing. The start
// waits for those programs first: a cut while it waits, and one during the
// erase once the card has programmed them, both come back with every LBA as
// the host left it. Before, the erase went ahead and a cut during it lost
// the held pages (LBAs trimmed last before the cut read data again).
void FlexPfCut::cut_with_system_programs_held(bool release_first)
{
    const std::string name = release_first ? "programs released, cut during the erase" : "cut while programs are held";
    SCOPED_TRACE(name);
    const char *kWait = "waiting for the program of system unit";
    const char *kErase = "Erasing sblock 1 die";
    simdrive_cmd *card = cut_and_hold_sys_programs(name);
    ASSERT_NE(card, nullptr);
    std::atomic<bool> ended{false};
    std::thread run = run_start(ended);
    const char *seen = console_until_any({kWait, kErase}, ended);
    EXPECT_EQ(seen, kWait) << "the start went on to erase its backup with its system pages in the card's buffer";
    if (release_first && seen == kWait) {
        simdrive_hold_sys_programs(card, false);
        seen = console_until_any({kErase}, ended);
        EXPECT_EQ(seen, kErase) << "the start did not go on to the erase once its programs were done";
    }
    EXPECT_FALSE(ended) << "the start ended before its cut";
    EXPECT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
    freeze_rvn(kIdx);
    (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "cut_power", __LINE__);
    run.join();
    stop_process();
    (void)start_after_cut("the start after the cut start");
    ASSERT_FALSE(HasFailure());
    reads_back("after the cut start");
    each_lba_reads_back("after the cut start");
    stop();
}

TEST_F(FlexPfCut, ACutBeforeTheStartsSystemPagesAreProgrammedIsRecovered)
{
    for (bool release_first : {false, true}) {
        cut_with_system_programs_held(release_first);
        if (HasFailure()) return;
    }
}

// The hand-back's wait for those programs, the card holding them: a card
// that has not programmed them in 10 s is logged and the hand-back goes on
// to erase its backup all the same (the clock is skipped past the 10 s:
// the test does not wait them out; the skip holds for the rest of the
// process), and a drive that goes down meanwhile (cut, or removed) ends the
// wait without its time running out.
void FlexPfCut::hand_back_wait_ends(HeldEnd how, const char *name)
{
    SCOPED_TRACE(name);
    const char *kWait = "waiting for the program of system unit";
    const char *kTimedOut = "not programmed after";
    const char *kDown = "drive down, system unit";
    const char *kErase = "Erasing sblock 1 die";
    simdrive_cmd *card = cut_and_hold_sys_programs(name);
    ASSERT_NE(card, nullptr);
    std::atomic<bool> ended{false};
    std::thread run = run_start(ended);
    std::string log;
    const auto until = [&](const char *marker) {
        for (int i = 0; i < 300000 && !ended && log.find(marker) == std::string::npos; i++) {
            log += qlm_os_console_take();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        log += qlm_os_console_take();
        return log.find(marker) != std::string::npos;
    };
    EXPECT_TRUE(until(kWait)) << log;
    if (how == HeldEnd::kTimeOut) {
        qlm_os_clock_skip_us(10000000 + 1000);
        EXPECT_TRUE(until(kErase)) << "the hand-back did not go on\n" << log;
        EXPECT_NE(log.find(kTimedOut), std::string::npos) << log;
        simdrive_hold_sys_programs(card, false);
        run.join();
        EXPECT_TRUE(ended);
        reads_back("after the hand-back gave up waiting");
        stop();
        return;
    }
    if (how == HeldEnd::kCut) {
        EXPECT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
        freeze_rvn(kIdx);
    } else {
        rvn_set_surprising_remove(kIdx);
    }
    EXPECT_TRUE(until(kDown)) << "the wait went on with the drive down\n" << log;
    EXPECT_EQ(log.find(kTimedOut), std::string::npos) << log;
    if (how == HeldEnd::kRemoval) {
        EXPECT_EQ(sim_drive_power_cut(qlmv_media(qlmv_drive_at(kIdx)), nullptr), NO_ERROR);
        freeze_rvn(kIdx);
    }
    (void)qlm_blk_assert_at(hd()->blk_ftl, 3000, "cut_power", __LINE__);
    simdrive_hold_sys_programs(card, false);
    run.join();
    stop_process();
}

TEST_F(FlexPfCut, TheHandBacksWaitForItsSystemPagesEndsByTimeOrByTheDriveGoingDown)
{
    for (const auto &[how, name] : {std::pair{HeldEnd::kTimeOut, "a card that never programs them"},
                                    std::pair{HeldEnd::kCut, "a cut while waiting"},
                                    std::pair{HeldEnd::kRemoval, "a removal while waiting"}}) {
        hand_back_wait_ends(how, name);
        if (HasFailure()) return;
    }
}

// Once armed, the card takes every write of the system stream (its write
// queue, whichever thread submits) and never answers it: writes it holds
// across a power cut. Those the test's own thread submitted are counted
// apart.
struct HeldSysWrites {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<int> held{0};
    static inline std::atomic<int> held_mine{0};
    static inline thread_local bool mine = false;
    static void submit(void *, qlmv_drive *, xt_u16 qid, xt_u16, const rvn_nvme_rw_command *cmd,
                       qlmv_submit_answer *a)
    {
        if (!armed || qid != QLM_HWQ_S6_WRITE || cmd->opcode != qlm_cmd_write) return;
        a->action = QLMV_SUBMIT_ACCEPT;
        if (mine) held_mine++;
        held++;
    }
};

// The count a frozen drive's stop reports freeing (-1: no such line).
int freed_at_stop(const std::string &log)
{
    const std::string key = "sys_stream_free: frozen drive, ";
    const size_t at = log.find(key);
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + key.size()));
}

// Every kind of system-band write, held by the card at one cut: a padding
// page, a dummy page, a map page, and a trim's journal page with its edge
// map pages (the trim through the host path). The frozen drive never calls
// them back, and its stop frees each of them once, with what the held trim
// keeps (the sanitizer's leak check at the end of the process sees nothing
// of them; the dummy, map-page and trim writes leaked before). The trim's
// host request is failed by the cut, not left unanswered.
TEST_F(FlexPfCut, ASystemBandWriteHeldAtACutIsFreedWithTheDrive)
{
    struct TrimDone {
        std::atomic<bool> done{false};
        std::atomic<int> err{0};
        static void cb(void *ctx, int e)
        {
            auto *t = static_cast<TrimDone *>(ctx);
            t->err = e;
            t->done = true;
        }
    } trim_done;
    // The list a map-page write is taken from: the write never completes,
    // and a refusal would put the page back on it.
    static mpage_ll_t taken_from;
    mpage_ll_init(&taken_from);
    (void)start();
    write_all();
    qlm_mul_drv *d = hd()->blk_ftl;
    ASSERT_EQ(mpage_flush_all_mpage(d, d->l2pmap_ctx->virt_cap), NO_ERROR);
    static qlmv_test_hooks hooks{};
    hooks.submit = HeldSysWrites::submit;
    HeldSysWrites::held = 0;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    HeldSysWrites::armed = true;
    HeldSysWrites::mine = true;
    // Each write of the test's thread reaches the card and is held there.
    auto held_one = [&](const char *kind, const std::function<qlmError()> &issue, bool fls_lock) {
        const int before = HeldSysWrites::held_mine;
        if (fls_lock) linux_mutex_lock(&d->mpage_mgr->fls_lock);
        const qlmError rc = issue();
        if (fls_lock) linux_mutex_unlock(&d->mpage_mgr->fls_lock);
        EXPECT_EQ(rc, NO_ERROR) << kind;
        EXPECT_GT(HeldSysWrites::held_mine.load(), before) << kind << ": never reached the card";
    };
    held_one("padding page", [d] { return flush_pad(d, PAD_LOC_SUMRY); }, true);
    held_one("dummy page", [d] { return mpage_flush_dummy(d, nullptr, 0); }, true);
    qlm_mpage *page = nullptr;
    unsigned long f = 0;
    (void)map_radix_zone_lock(d, 0, ZONE_LOCK, &f, nullptr);
    (void)mpage_walk_zone_pages(d, 0, [&](qlm_mpage *p) {
        if (!page && is_primary_mpage(p) && !p->header.is_dirty) page = p;
    });
    (void)map_radix_zone_lock(d, 0, ZONE_UNLOCK, &f, nullptr);
    ASSERT_NE(page, nullptr) << "no clean map page in memory";
    qlm_mpage *pair[2] = {page, nullptr};
    held_one("map page", [&] { return mpage_flush(d, pair, &taken_from, MPAGE_FLUSH); }, false);
    HeldSysWrites::mine = false;
    // Whole map pages (a trim-range page) and partial edges (their map
    // pages), written by the driver's thread. The trim has written what it
    // writes once its flush let its pages go; it then waits for its writes.
    const int before_trim = HeldSysWrites::held;
    qlmv_blk_submit(hd(), QLM_BIO_DISCARD, 1001 * 8, 8000 * kLba, nullptr, TrimDone::cb, &trim_done);
    bool trim_held = false;
    for (int i = 0; i < 60000 && !trim_held; i++) {
        trim_held = HeldSysWrites::held > before_trim && qlm_atomic_read(&d->mpage_mgr->trim_cnt) == 1 &&
                    qlm_atomic_read(&d->l2pmap_ctx->trims_open) == 0;
        if (!trim_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(trim_held) << "the trim's writes never reached the card";
    EXPECT_FALSE(trim_done.done) << "the trim was answered before its writes completed";
    HeldSysWrites::armed = false;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
    const int held = HeldSysWrites::held;
    (void)qlm_os_console_take();
    cut_power();
    const std::string out = qlm_os_console_take();
    EXPECT_EQ(freed_at_stop(out), held) << out;
    EXPECT_TRUE(trim_done.done) << "the trim's host request was never answered";
    EXPECT_NE(trim_done.err.load(), 0) << "a trim the card never finished was answered as done";
}

}  // namespace
