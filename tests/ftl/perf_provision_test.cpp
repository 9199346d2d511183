// Performance provisioning: outstanding reads mark their dies; the
// randomisation index is 100 for an even spread, 0 for reads on one die and
// 0 with fewer reads than data dies; parity dies never count.
#include <gtest/gtest.h>

#include <vector>

#include "cmdengine_drive.h"
#include "perf_provision.h"

namespace {

// Feeds rvn_perf_provision hand-filled counters instead of real reads. The fixture hangs its own
// vectors on the controller and block manager; the tests then raise per-block, per-die read counts
// or fill host-read queue slots and ask for the index. The order of queries matters, because each
// result covers only what came after the previous one.
class Provision : public ::testing::Test {
protected:
    static constexpr xt_u32 D = 32, kBlocks = 4;
    void SetUp() override
    {
        rvn_controller *ccp = d.ccp;
        ccp->cf.num_blk = kBlocks;
        ccp->cf.sw_off_ch = 0;
        ccp->sw_cfg.blk_phy_entrity_mask = D - 1;
        for (auto *v : {&dist, &prev, &accum, &prov}) v->assign(D, 0);
        ccp->read_die_dist = dist.data();
        ccp->read_die_dist_prev = prev.data();
        ccp->read_die_dist_accum = accum.data();
        ccp->die_provision = prov.data();
        cnt.assign(kBlocks, std::vector<xt_u32>(D, 0));
        for (auto &r : cnt) rows.push_back(r.data());
        d.bcp->block_manager.fblock_rdcnt = rows.data();
    }
    void TearDown() override
    {
        // The vectors are destroyed before d, which is declared first, so the drive must let go of
        // them here.
        d.ccp->read_die_dist = d.ccp->read_die_dist_prev = d.ccp->read_die_dist_accum = d.ccp->die_provision = nullptr;
        d.bcp->block_manager.fblock_rdcnt = nullptr;
    }
    TestDrive d;
    std::vector<xt_u64> dist, prev, accum, prov;
    std::vector<std::vector<xt_u32>> cnt;
    std::vector<xt_u32 *> rows;
};

TEST_F(Provision, RandomisationIndex)
{
    EXPECT_EQ(rvn_perf_provision(kDev, 1), 0u) << "no reads yet";
    for (xt_u32 e = 0; e < D; e++) cnt[2][e] = 100;  // parity die 31 included: it does not count
    EXPECT_EQ(rvn_perf_provision(kDev, 1), 100u);
    EXPECT_EQ(rvn_perf_provision(kDev, 1), 0u) << "nothing since the last query";
    // 1550 reads are far more than the 31 data dies need, so this 0 comes from all of them hitting
    // die 5.
    cnt[3][5] = 31 * 50;
    EXPECT_EQ(rvn_perf_provision(kDev, 1), 0u);
    cnt[3][6] = 10;
    EXPECT_EQ(rvn_perf_provision(kDev, 0), 0u);
}

TEST_F(Provision, OutstandingReadsMarkTheirDies)
{
    qlm_app_queue *q = d.q(QLM_HWQ_HOST_READ_BASE);
    const xt_u32 dies[] = {1, 2, 31};
    for (xt_u32 i = 0; i < 3; i++) {
        q->appq_new[i].app_ctrl.cmd_status = 2;
        q->appq_new[i].app_ctrl.read.sw_pba = dies[i];
    }
    q->appq_new[3].app_ctrl.cmd_status = 5;  // completed: not outstanding
    q->appq_new[3].app_ctrl.read.sw_pba = 4;
    // Three marked dies give 300 / 31 = 9 in integer division; counting the completed slot as well
    // would give 400 / 31 = 12.
    EXPECT_EQ(rvn_perf_provision(kDev, 2), 3u * 100 / 31);
    for (xt_u32 i = 0; i < 4; i++) q->appq_new[i].app_ctrl.cmd_status = 0;
    EXPECT_EQ(rvn_perf_provision(kDev, 2), 0u) << "the snapshot is cleared after each query";
}

} // namespace
