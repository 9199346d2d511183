// A flex-map drive (map unit 4) across power cuts, through the driver's
// entry points: groups whole, split into extended entries by single-LBA
// overwrites and partly trimmed, some of it written only since the last
// map-page write; after each cut's start every LBA reads back what the host
// last wrote or trimmed, read whole-drive and one LBA at a time (a single
// LBA of an extended group is read through its extended page).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mpage_flush.h"
#include "platform/flex_drive.h"

// A NAND log page write the card holds at a cut never completes: the log's
// shutdown keeps its files for it, and nothing frees them later (a known
// fault of the device layer, see docs/status.md). Only that is let pass.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_suppressions() { return "leak:qlm_nand_log\n"; }
#endif

namespace {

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
    // placed in the hot stream's current unit: docs/status.md), and last the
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

}  // namespace
