// Secure erase of the superblocks: which superblocks are erased, in die
// batches, how they are marked, and what a refused erase, a repeat and a
// removal do.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "free.h"
#include "sched_fixture.h"
#include "secure_erase.h"

namespace {

// Erases as the card would take them; each completes at once unless
// `refuse` is set for it.
struct EraseLog {
    std::map<xt_u32, std::set<xt_u64>> by_sblock;  // superblock -> erased die bases
    int refuse = 0;                                 // refuse the next n erases
    int submits = 0;
};
EraseLog g_erases;

xt_u8 fake_erase(rvn_controller *ccp, const blk_erase_cmd *cmd)
{
    g_erases.submits++;
    if (g_erases.refuse > 0) {
        g_erases.refuse--;
        return ERASE_REFUSED;
    }
    const xt_u32 s = (xt_u32)((cmd->sw_pba >> ccp->cf.sw_off_blk) & ccp->cf.sw_mask_blk);
    g_erases.by_sblock[s].insert(cmd->sw_pba);
    if (cmd->cp == 0) qlm_atomic_dec(&ccp->blk_ctrl->erase_pending_count);
    return ERASE_SUBMITTED;
}

struct SeDrive : SchedDrive {
    BLOCK_MANAGER &bm = bcp->block_manager;
    SeDrive()
    {
        g_erases = EraseLog{};
        bcp->erase_submit = fake_erase;
        const xt_u8 st[] = {BS_SEALED_BLOCK,   BS_FREE_BLOCK,       BS_DEALLOCATED_BLOCK, BS_FREE_BLOCK_ERASED,
                            BS_WL_COLD_BLOCK,  BS_WL_HOT_CANDIDATE, BS_GROWN_DEFECT,      BS_ACTIVE_BLOCK};
        for (xt_u32 i = 0; i < 8; i++) table[2 + i].status = st[i];
        for (xt_u32 s = 10; s < ccp->cf.num_blk; s++) table[s].status = BS_FREE_BLOCK;
    }
};

TEST(SecureErase, ErasesTheUsedSuperblocksAndMarksThem)
{
    SeDrive d;
    d.table[4].hotCount = 7;
    ASSERT_EQ(blk_ftl_secure_erase(kDev), NO_ERROR);
    const std::set<xt_u32> used{2, 4, 6, 7};
    for (xt_u32 s = 2; s < 10; s++) {
        if (used.count(s)) {
            EXPECT_EQ(d.table[s].status, BS_DEALLOCATED_BLOCK) << s;
            EXPECT_EQ(d.table[s].erased_by_se, SE_ERASED) << s;
            EXPECT_FALSE(g_erases.by_sblock[s].empty()) << s;
        } else {
            EXPECT_EQ(g_erases.by_sblock.count(s), 0u) << s << " untouched";
            EXPECT_EQ(d.table[s].erased_by_se, 0) << s;
        }
    }
    EXPECT_EQ(d.table[4].hotCount, 8) << "one more erase counted";
    EXPECT_EQ(d.table[2].er_time, 1) << "power-on month + 1";

    // Every die with a good plane of an erased superblock was erased.
    const xt_u32 dies_erased = (xt_u32)g_erases.by_sblock[2].size();
    EXPECT_GT(dies_erased, 0u);
    for (xt_u32 s : used) EXPECT_EQ(g_erases.by_sblock[s].size(), dies_erased) << s;

    const int before = g_erases.submits;
    EXPECT_EQ(blk_ftl_secure_erase(kDev), NO_ERROR);
    EXPECT_EQ(g_erases.submits, before) << "a repeated secure erase has nothing left to erase";
}

// Die indexes go out a quarter at a time; a batch with a refused erase is
// sent again, so no die keeps its old data.
TEST(SecureErase, DieBatchesAndRefusedErases)
{
    SeDrive d;
    d.ccp->sw_cfg.number_of_die = 8;
    d.bcp->se_state = SECURE_ERASE_INIT;
    EXPECT_EQ(blk_ftl_secure_erase_sm(d.bcp, 2), (xt_u32)SECURE_ERASE_SBLK_IN_PROGRESS);
    EXPECT_EQ(d.bcp->se_free_erase_die, 2) << "8 dies: batches of 2";
    EXPECT_EQ(blk_ftl_secure_erase_sm(d.bcp, 2), (xt_u32)SECURE_ERASE_START_SBLK_ERASING);
    g_erases.refuse = 1;
    EXPECT_EQ(blk_ftl_secure_erase_sm(d.bcp, 2), (xt_u32)SECURE_ERASE_START_SBLK_ERASING);
    EXPECT_EQ(d.bcp->se_free_erase_die, 2) << "refused batch is repeated";
    for (int i = 0; i < 20 && d.bcp->se_state != SECURE_ERASE_SBLK_DONE; i++) blk_ftl_secure_erase_sm(d.bcp, 2);
    EXPECT_EQ(d.bcp->se_state, (xt_u32)SECURE_ERASE_SBLK_DONE);
    EXPECT_EQ(d.bcp->se_free_erase_die, 8);
    EXPECT_EQ(d.table[2].erased_by_se, SE_ERASED);
}

TEST(SecureErase, KeepTimeMark)
{
    SeDrive d;
    d.table[2].erased_by_se = SE_ERASED_KEEP_TIME;
    d.table[2].er_time = 9;
    d.bcp->se_state = SECURE_ERASE_SBLK_DONE;
    blk_ftl_secure_erase_sm(d.bcp, 2);
    EXPECT_EQ(d.table[2].er_time, 9);
    EXPECT_EQ(d.table[2].erased_by_se, SE_ERASED);
}

TEST(SecureErase, RemovalEndsAtOnce)
{
    SeDrive d;
    qlm_atomic_set(&d.ccp->surprising_remove, 1);
    EXPECT_EQ(blk_ftl_secure_erase(kDev), ERROR_DEVICE_GONE);
    qlm_atomic_set(&d.ccp->surprising_remove, 0);
}

}  // namespace
