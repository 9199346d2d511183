// Read scrub: the pace from the drive's size, the walk over the superblocks,
// their unit indexes, pages and unit positions, and the reads the
// housekeeping issues at that pace on the simulated card.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "read_scrub.h"
#include "sched_fixture.h"
#include "sblock_layout.h"

namespace {

constexpr xt_u64 kTickUs = 1024;

struct ScrubDrive : SchedDrive {
    BLOCK_MANAGER &bm = bcp->block_manager;
    READ_SCRUB &rs = bcp->read_scrub;
    explicit ScrubDrive(xt_u32 n = 16) : SchedDrive(n) {}
    xt_u32 G() const { return bcp->geo.num_blk_entrity; }
    xt_u32 sblock_of(xt_u64 pba) const { return (xt_u32)((pba >> ccp->cf.sw_off_blk) & ccp->cf.sw_mask_blk); }
    void statuses(std::initializer_list<xt_u8> st)
    {
        xt_u32 s = 2;
        for (xt_u8 v : st) table[s++].status = v;
    }
};

// Gap between steps and read length from the time each read may take:
// exactly 1,000 us gives 1 ms, 1,500 rounds down, 1,501 up, and below
// 1,000 us the reads grow longer instead.
TEST(ReadScrub, PaceFromTheDriveSize)
{
    ScrubDrive d;
    d.ccp->cf.num_hw_pl = 2;       // one command per die page
    d.bcp->geo.num_blk_entrity = 32;
    const xt_u32 n4k = d.ccp->sw_cfg.number_of_4k_per_plane;
    struct {
        xt_u32 sblocks;  // x 32 commands of 120,000,000 us / n
        xt_u32 freq;
        xt_u32 len_fct;
    } cases[] = {{3750, 1, 1}, {2500, 1, 1}, {2498, 2, 1}, {2499, 1, 1}, {7500, 1, 3}};
    for (auto &c : cases) {
        d.bm.numOfSuperBlock = c.sblocks;
        reset_read_scrub(d.bcp);
        EXPECT_EQ(d.rs.freq, c.freq) << c.sblocks;
        EXPECT_EQ(d.rs.read_scrub_len, c.len_fct * n4k * 2) << c.sblocks;
        EXPECT_EQ(d.rs.total_time, 120000u);
        EXPECT_EQ(d.rs.credit, 1u);
        EXPECT_NE(d.rs.buf, nullptr);
    }
    d.ccp->cf.nand_type = 5;
    reset_read_scrub(d.bcp);
    EXPECT_EQ(d.rs.total_time, 80000u);
    d.bm.numOfSuperBlock = 16;
}

// One walk over page 0: every unit index of every open, sealed or cold user
// superblock is read once, the others use their steps without a read, and a
// walk that ends inside its window suspends the scrub.
TEST(ReadScrub, WalkReadsEveryUnitIndexOfTheScrubbedSuperblocks)
{
    ScrubDrive d;
    d.statuses({BS_SEALED_BLOCK, BS_FREE_BLOCK, BS_DEALLOCATED_BLOCK, BS_SEALED_BLOCK, BS_WL_COLD_BLOCK,
                BS_WL_HOT_CANDIDATE, BS_GROWN_DEFECT, BS_SEALED_BLOCK});
    d.rs.credit = 1;
    d.rs.rech_ms = 0;
    d.rs.total_time = 120000;
    std::map<xt_u32, std::set<xt_u64>> reads;
    const xt_u32 steps = d.ccp->cf.num_blk * d.G();
    for (xt_u32 i = 0; i < steps; i++) {
        const xt_u64 f = advance_read_scrub(d.bcp);
        if (f != READ_SCRUB_NO_READ) reads[d.sblock_of(f)].insert(f);
    }
    const std::set<xt_u32> scrubbed{2, 5, 6, 9};
    for (auto &[s, pbas] : reads) EXPECT_TRUE(scrubbed.count(s)) << "superblock " << s;
    for (xt_u32 s : scrubbed) {
        EXPECT_EQ(reads[s].size(), std::min(d.G(), rvn_num_valid_b2n(kDev, s, 1))) << "superblock " << s;
    }
    EXPECT_EQ(d.bm.read_scrub_page, 1u);
    EXPECT_EQ(d.rs.credit, 0u);
    EXPECT_NE(d.log().find("suspend read scrub time used 0, window 120000"), std::string::npos);
}

TEST(ReadScrub, UnitPositionRunsOverPlanesThenUnits)
{
    ScrubDrive d;
    const xt_u32 n = d.ccp->sw_cfg.number_of_4k_per_plane, P = d.ccp->cf.num_sw_pl;
    for (xt_u32 j = 1; j <= P * n; j++) {
        d.bm.read_scrub_block = d.ccp->cf.num_blk - 1;
        d.bm.read_scrub_b2n_idx = d.G() - 1;
        d.bm.read_scrub_page = d.ccp->cf.num_pg - 1;
        advance_read_scrub(d.bcp);
        EXPECT_EQ(d.bm.read_scrub_page, 0u);
        EXPECT_EQ(d.bm.read_scrub_offset, (j % P) * n + (j / P) % n) << j;
    }
    EXPECT_EQ(d.bm.read_scrub_offset, 0u) << "back to the start after every unit";
}

TEST(ReadScrub, TwoSuperblocksNeverRead)
{
    ScrubDrive d(2);
    d.table[0].status = d.table[1].status = BS_SEALED_BLOCK;
    for (xt_u32 i = 0; i < 4 * d.G(); i++) EXPECT_EQ(advance_read_scrub(d.bcp), READ_SCRUB_NO_READ);
}

// On a ready running drive the housekeeping's first step sets the pace, then
// one read goes to the card every `freq` ticks while the window allows, and
// each is counted in flight until its completion. A reset starts the walk from the beginning.
TEST(ReadScrub, HousekeepingReadsAtThePace)
{
    ScrubDrive d;
    d.statuses({BS_SEALED_BLOCK, BS_SEALED_BLOCK, BS_SEALED_BLOCK, BS_SEALED_BLOCK});
    d.sch->system_task_state = STS_RUN;
    qlm_atomic_set(&d.sch->device_ready, CSP_READY);
    d.rs.freq = 1;
    d.rs.credit = 1;
    auto run_ticks = [&](xt_u32 n) {
        for (xt_u32 i = 0; i < n; i++) {
            qlm_os_clock_advance_us(kTickUs);
            d.sweeping_only();
        }
    };
    run_ticks(2);
    ASSERT_EQ(d.rs.start, 1u);
    const xt_u32 freq = d.rs.freq;
    ASSERT_GT(freq, 1u) << "a small drive spreads its reads";
    const int before = g_fake.submits;
    const xt_u32 steps = 40;
    run_ticks(steps * freq);
    const int reads = g_fake.submits - before;
    // Blocks 2-5 of 16 are read on every pass of unit index 0.
    const xt_u32 block = d.bm.read_scrub_block;
    EXPECT_NEAR((double)(block + 16 * d.bm.read_scrub_b2n_idx), (double)steps, 2.0) << "one step per gap";
    EXPECT_GE(reads, 8);
    EXPECT_LE(reads, 12);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->read_scrub_outstanding_cmd), reads);
    EXPECT_EQ(d.sblock_of(d.sch->scrub_pba) >= 2 && d.sblock_of(d.sch->scrub_pba) <= 5, true);
    read_scrub_callback(NO_ERROR, d.bcp, kDev);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->read_scrub_outstanding_cmd), reads - 1) << "a completion is counted back";

    rvn_reset_read_scrub(kDev);
    EXPECT_EQ(d.bm.read_scrub_block + d.bm.read_scrub_b2n_idx + d.bm.read_scrub_page + d.bm.read_scrub_offset, 0u);
}

}  // namespace
