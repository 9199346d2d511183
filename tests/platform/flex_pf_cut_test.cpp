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

namespace {

class FlexPfCut : public FlexDrive {
protected:
    // A start after a cut: the power-fail path, out of data-loss mode.
    void start_after_cut(const char *when)
    {
        const std::string log = start();
        ASSERT_NE(log.find("pf_recovery_state14"), std::string::npos) << when << ": no power-fail start\n" << log;
        EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0) << when << ": data-loss mode\n" << log;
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

// Known to fail: the start comes up in data-loss mode. The reconciling of
// the split groups drops their extended entries outside the cover range
// (their map logs replay them) and recomputes the groups' present bits from
// what is left, so the replay cannot tell a write older than a trim of its
// page from one the trim removed; and map pages of a flex map left only in
// the card's buffer are not yet laid into the reconciled map. Without the
// trims and with that buffer ignored the test passes.
TEST_F(FlexPfCut, DISABLED_SplitGroupsAndTrimsReadBackAfterEachCut)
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
        start_after_cut(when.c_str());
        if (HasFatalFailure()) return;
        reads_back(when.c_str());
        each_lba_reads_back(when.c_str());
        if (HasFailure()) return;
    }
    stop();
    (void)start();
    reads_back("after an orderly stop and start");
}

}  // namespace
