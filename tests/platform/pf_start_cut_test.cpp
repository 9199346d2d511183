// Power cuts while the power-fail start itself runs: while it rewrites a
// block's metadata a cut left short, after the system band's scan, during
// the replay of the user blocks and while it writes the map pages it
// changed. The start after such a cut comes up and every acknowledged write
// reads back. On both card layouts (types 0 and 5).
//
// What the cut start had in flight and never saw completed is freed with
// the drive: the leak check of the sanitizer build holds.
#include "platform/pf_cut_rig.h"

namespace {

struct StartCut {
    const char *name;
    bool metadata_cut;   // the first cut leaves a block's metadata half written
    const char *marker;  // the start's message after which power is cut
    const char *hold;    // threads held at creation until the cut
    // The start's own thread meets the cut as it prints `marker` and
    // asserts there: it ends inside the start, and the stop frees what the
    // start held (the leak check of the sanitizer build sees the rest).
    bool by_start = false;
};

class PfStartCut : public PfCutRig, public ::testing::WithParamInterface<sim_card_model> {
protected:
    PfStartCut() { model_ = GetParam(); }
    void cut_during_start(const StartCut &c);
    // The image of the first load of sealed blocks and overwrites as its
    // cut left it, and what it acknowledged: the later cuts of that kind
    // start from a copy of it instead of writing the same load again.
    std::string loaded_;
    std::map<xt_u64, xt_u32> loaded_acked_;
};

// Power is cut, and cut again while the start after it runs at `c`. The
// start after that comes up, leaves data-loss mode off and every
// acknowledged write reads back; so does the start after one more cut.
void PfStartCut::cut_during_start(const StartCut &c)
{
    SCOPED_TRACE(c.name);
    acked_.clear();
    std::remove(image_.c_str());
    std::mt19937_64 g(std::hash<std::string>{}(c.name));
    if (!c.metadata_cut && !loaded_.empty()) {
        ASSERT_TRUE(copy_sparse(loaded_, image_)) << "cannot copy " << loaded_;
        acked_ = loaded_acked_;
    } else {
        ASSERT_EQ(start_process(), NO_ERROR);
        start_host_io();
        if (c.metadata_cut) {
            fm_meta_test_cut(hd()->blk_ftl, FM_META_MLOG, 20);
            ASSERT_NE(write_until_cut(g, 8), 0u) << "no block's metadata was cut";
        } else {
            // Two blocks sealed, writes in the next one and overwrites: the
            // replay has sealed and open blocks to go through.
            for (xt_u32 i = 0; fm_meta_sealed_count(hd()->blk_ftl) < 2 && i < 100000; i++)
                ASSERT_EQ(write(g() % (kLbas - 64), 64, 1 + i), 0);
            for (xt_u32 i = 0; i < 300; i++)
                ASSERT_EQ(write(g() % (kLbas - 8), 1 + (xt_u32)(g() % 8), 200000 + i), 0);
        }
        cut_power();
        if (!c.metadata_cut) {
            loaded_ = dir_ + "/loaded.img";
            ASSERT_TRUE(copy_sparse(image_, loaded_)) << "cannot copy the image";
            loaded_acked_ = acked_;
        }
    }
    if (!start_cut_at(c.marker, c.hold, c.by_start)) printf("%s: the start ended before its cut\n", c.name);
    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0) << "data-loss mode after the start";
    EXPECT_EQ(check_all(), 0u);
    for (xt_u32 i = 0; i < 200; i++) ASSERT_EQ(write(g() % (kLbas - 4), 4, 300000 + i), 0);
    cut_power();
    start_after_cut();
    EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0) << "data-loss mode after the next start";
    EXPECT_EQ(check_all(), 0u) << "after one more cut";
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

TEST_P(PfStartCut, ACutDuringTheStartIsRecoveredByTheNextStart)
{
    const StartCut cuts[] = {
        {"while a cut block's metadata is rewritten", true, "threads context init done", "blk_ftl_b2n_read_thread"},
        {"after the system band's scan", false, "Scanning system blks", "recover_open_blk_thread"},
        {"during the replay", false, "Loading all mpages", nullptr},
        {"while the changed map pages are written", false, "Scanning user blks", nullptr},
        {"after the hand-back, the replay running", false, "Erasing sblock 1 die", nullptr},
        {"the start failing at the cut after the load", false, "Loading all mpages", nullptr, true},
        {"the start failing at the cut during the replay", false, "qlm_pf_replay_user_blocks", nullptr, true},
    };
    for (const StartCut &c : cuts) {
        cut_during_start(c);
        if (HasFailure()) break;
    }
}

// The start rewrote a cut block's metadata and its footer, and power is cut
// before the start ends. The device layer's next start finds the block's
// footer and pads the block to its end; its "PF in PF" pass must not scan
// that block again (the padding behind the footer would pass for its last
// unit, the footer read would find none and the start enter data-loss
// mode).
TEST_P(PfStartCut, ACutAfterTheMetadataRewriteIsRecoveredByTheNextStart)
{
    cut_during_start({"after the rewrite and the system band's scan", true, "Scanning system blks",
                      "recover_open_blk_thread"});
}

INSTANTIATE_TEST_SUITE_P(Cards, PfStartCut, ::testing::Values(SIM_CARD_T0_SMALL, SIM_CARD_T5_SMALL),
                         [](const ::testing::TestParamInfo<sim_card_model> &i) {
                             return std::string(i.param == SIM_CARD_T0_SMALL ? "Type0" : "Type5");
                         });

}  // namespace
