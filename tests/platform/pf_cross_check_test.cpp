// The metadata cross-checker after power cuts through the whole stack: the
// drive takes random host writes (until a user block has sealed, before the
// first cut), its power is cut with no orderly stop, and the next start
// recovers it. After every
// start the checker finds nothing: each sealed block's map log names the
// LBAs its chunks hold, every chunk in a user block is the map's or older
// than the map's, and every chunk the map points at holds its LBA; every
// acknowledged write reads back, and the start raised the cover ranges
// once its pages were written.
//
// QLM_XCHECK_CUTS sets the number of cuts (two by default).
#include <cstdio>

#include "meta_data_verify.h"
#include "platform/pf_cut_rig.h"

namespace {

class PfCrossCheck : public PfCutRig {};

TEST_F(PfCrossCheck, TheCheckerFindsNothingAfterEachCut)
{
    const char *env = std::getenv("QLM_XCHECK_CUTS");
    const int cuts = env ? std::atoi(env) : 2;
    std::remove(image_.c_str());
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    std::mt19937_64 g(79);
    xt_u32 version = 1;
    for (int round = 0; round < cuts; round++) {
        SCOPED_TRACE("cut " + std::to_string(round));
        qlm_mul_drv *d = hd()->blk_ftl;
        // Writes of 1 to 16 blocks: before the first cut until a block has
        // sealed, before the others a few hundred (overwrites of what the
        // sealed blocks hold); then a little more so that the cut finds an
        // open block with data.
        const xt_u64 sealed = fm_meta_sealed_count(d);
        for (int i = 0; i < 400000 && (round ? i < 300 : fm_meta_sealed_count(d) == sealed); i++) {
            const xt_u32 n = 1 + (xt_u32)(g() % 16);
            ASSERT_EQ(write(g() % (kLbas - n), n, version++), 0);
        }
        if (!round) {
            ASSERT_GT(fm_meta_sealed_count(d), sealed);
        }
        for (int i = 0; i < 100; i++) ASSERT_EQ(write(g() % (kLbas - 4), 4, version++), 0);
        cut_power();
        start_after_cut();
        if (HasFatalFailure()) return;
        d = hd()->blk_ftl;
        ASSERT_EQ(qlm_atomic_read(&d->delay_data_loss), 0);
        ASSERT_EQ(mdata_vfy_init(d), NO_ERROR);
        mdata_vfy_t *v = d->g_mdata_vfy;
        (void)qlm_os_console_take();
        EXPECT_EQ(mdate_vfy_maplog(d), NO_ERROR);
        EXPECT_EQ(v->err_found, 0u) << "map logs";
        v->err_found = 0;
        mdata_vfy_scan_all_valid_mem_ids(d);
        EXPECT_EQ(v->err_found, 0u) << "block data";
        mdata_vfy_scan_l2p_table(d);
        EXPECT_EQ(v->err_found, 0u) << "map scan";
        const std::string log = qlm_os_console_take();
        EXPECT_NE(log.find("mdate_vfy_maplog, block"), std::string::npos) << "no sealed block was checked";
        EXPECT_EQ(log.find("cross check tool hit error"), std::string::npos) << log;
        EXPECT_EQ(check_all(), 0u);
        if (HasFailure()) break;
    }
    qlmv_blk_ftl_stop(hd());
    close_in_order();
    std::remove(image_.c_str());
}

}  // namespace
