// Read scrub: the pace from the drive's size, the walk over the superblocks,
// their unit indexes, pages and unit positions, and the reads the
// housekeeping issues at that pace on the simulated card.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "block.h"
#include "flashmanager.h"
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
    read_scrub_callback(NO_ERROR, nullptr, kDev);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->read_scrub_outstanding_cmd), reads - 1) << "a completion is counted back";

    rvn_reset_read_scrub(kDev);
    EXPECT_EQ(d.bm.read_scrub_block + d.bm.read_scrub_b2n_idx + d.bm.read_scrub_page + d.bm.read_scrub_offset, 0u);
}

// Software PBA of a unit on a superblock, page and die position.
xt_u64 unit_pba(const ScrubDrive &d, xt_u32 s, xt_u32 page, xt_u32 entity, xt_u32 unit)
{
    const qlm_board_nand_type &cf = d.ccp->cf;
    return ((xt_u64)s << cf.sw_off_blk) | ((xt_u64)page << cf.sw_off_pg) | ((xt_u64)entity << cf.sw_off_ch) | unit;
}

// The test mode counts every completed scrub read in the record of its
// superblock, page and die, answers the last position and the table page by
// page, and refuses while it is off; switching it off waits for the reads in
// flight before the tables go.
TEST(ReadScrub, TestModeCountsCompletedReadsPerPageAndDie)
{
    ScrubDrive d;
    VU_RS_ITEM_INFO info{};
    std::vector<xt_u64> page(4104 / 8 + 1);
    xt_u32 total = 0;
    EXPECT_EQ(vu_get_scrub_rc_table(kDev, 0, page.data(), &total), ERROR_UNKNOWN);
    EXPECT_EQ(vu_get_scrub_cur_info(kDev, &info), ERROR_UNKNOWN);
    EXPECT_EQ(vu_get_scrub_next_info(kDev, 2, &info), ERROR_UNKNOWN);
    EXPECT_NE(d.log().find("scrub vu was not enabled!!"), std::string::npos);
    const xt_u64 a = unit_pba(d, 3, 5, 7, 2);
    EXPECT_EQ(get_read_scrub_status(kDev, a), 0xFFFFFFFFu);

    ASSERT_EQ(rvn_vu_set_scrub_read_mode(kDev, 1), NO_ERROR);
    const qlm_board_nand_type &cf = d.ccp->cf;
    const xt_u64 rc_bytes = (xt_u64)cf.num_blk * d.G() * cf.num_pg * 8;
    EXPECT_EQ(d.rs.nr_4k_pages_rc, (rc_bytes + 4095) / 4096);
    EXPECT_EQ(d.rs.nr_4k_pages_rs, (cf.num_pg * 12000u + 4095) / 4096);
    EXPECT_EQ(get_read_scrub_status(kDev, a), 0u);

    rvn_app_cmd_new slot{};
    slot.app_ctrl.read.sw_pba = a;
    qlm_atomic_set(&d.bcp->read_scrub_outstanding_cmd, 2);
    read_scrub_callback(NO_ERROR, &slot, kDev);
    read_scrub_callback(NO_ERROR, &slot, kDev);
    EXPECT_EQ(qlm_atomic_read(&d.bcp->read_scrub_outstanding_cmd), 0);
    EXPECT_EQ(get_read_scrub_status(kDev, a), 2u);
    EXPECT_EQ(get_read_scrub_status(kDev, unit_pba(d, 3, 5, 6, 2)), 0u) << "the next die has its own record";
    EXPECT_EQ(get_read_scrub_status(kDev, unit_pba(d, 3, 5, 7, 0)), 2u) << "one record for every unit of the page";
    // A read past the superblock table is only logged.
    slot.app_ctrl.read.sw_pba = unit_pba(d, cf.num_blk, 0, 0, 0);
    qlm_atomic_inc(&d.bcp->read_scrub_outstanding_cmd);
    read_scrub_callback(NO_ERROR, &slot, kDev);
    EXPECT_NE(d.log().find("block exceeds: " + std::to_string(cf.num_blk)), std::string::npos);

    ASSERT_EQ(vu_get_scrub_cur_info(kDev, &info), NO_ERROR);
    // Packed record: its fields are read by value.
    const xt_u64 mid = info.mid, hw = info.hw_pba;
    const xt_u32 unit = info.offset;
    EXPECT_EQ(mid, a - 2);
    EXPECT_EQ(unit, 2u);
    EXPECT_EQ(hw, remap_xlat(d.bcp, a));
    EXPECT_EQ((xt_u32)d.rs.vu_scrub_info[0][0].mid, 3u);
    EXPECT_EQ((xt_u32)d.rs.vu_scrub_info[0][0].page, 5u);

    // The record of (3, 5, 7) in its table page, and the page-0 head.
    const xt_u64 k = 7 + ((xt_u64)cf.num_pg * 3 + 5) * d.G();
    const xt_u32 rec_page = (xt_u32)((8 * k) >> 12);
    ASSERT_EQ(vu_get_scrub_rc_table(kDev, rec_page, page.data(), &total), NO_ERROR);
    EXPECT_EQ(total, d.rs.nr_4k_pages_rc);
    const xt_u8 *bytes = reinterpret_cast<const xt_u8 *>(page.data()) + (rec_page ? 0 : 8);
    VU_RS_RC rec;
    memcpy(&rec, bytes + ((8 * k) & 0xFFF), sizeof rec);
    EXPECT_EQ((xt_u32)rec.read_cnt, 2u);
    EXPECT_EQ((xt_u32)rec.entity, 7u);
    EXPECT_EQ((xt_u32)rec.page, 5u);
    EXPECT_EQ((xt_u32)rec.mem_id, (xt_u32)(xt_u16)(a - 2));
    ASSERT_EQ(vu_get_scrub_rc_table(kDev, 0, page.data(), nullptr), NO_ERROR);
    xt_u32 head[2];
    memcpy(head, page.data(), sizeof head);
    EXPECT_EQ(head[0], cf.num_pg * d.G());
    EXPECT_EQ(head[1], 1u) << "one record counted";
    EXPECT_EQ(vu_get_scrub_rc_table(kDev, d.rs.nr_4k_pages_rc, page.data(), nullptr), ERROR_INVALID_PARAM);
    EXPECT_EQ(vu_get_scrub_rc_table(kDev, 0, nullptr, nullptr), ERROR_INVALID_PARAM);

    // Off: a read still in flight keeps the tables until it has completed.
    slot.app_ctrl.read.sw_pba = a;
    qlm_atomic_set(&d.bcp->read_scrub_outstanding_cmd, 1);
    std::atomic<bool> off{false};
    std::thread t([&] {
        EXPECT_EQ(rvn_vu_set_scrub_read_mode(kDev, 0), NO_ERROR);
        off = true;
    });
    while (__atomic_load_n(&d.rs.vu_enable, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    EXPECT_FALSE(off.load());
    EXPECT_NE(d.rs.vu_scrub_read_count, nullptr);
    read_scrub_callback(NO_ERROR, &slot, kDev);
    t.join();
    EXPECT_TRUE(off.load());
    EXPECT_EQ(d.rs.vu_scrub_read_count, nullptr);
    EXPECT_EQ(d.rs.vu_scrub_info, nullptr);
    EXPECT_EQ(get_read_scrub_status(kDev, a), 0xFFFFFFFFu);
}

// The next position of one superblock: none for the system superblocks, a
// stream-6 superblock or one neither open nor sealed; otherwise the unit
// index of the next page (or of this page once the walk is on the last
// one, with the next unit position), skipping the parity die.
TEST(ReadScrub, NextPositionOfASuperblock)
{
    ScrubDrive d;
    d.statuses({BS_SEALED_BLOCK, BS_SEALED_BLOCK, BS_FREE_BLOCK});
    d.table[3].stream = RVN_SYS_STREAM;
    xt_u64 pba = 0;
    xt_u32 off = 0;
    for (xt_u32 s : {1u, 3u, 4u, d.ccp->cf.num_blk}) {
        get_next_read_scrub_pba(d.bcp, s, &pba, &off);
        EXPECT_EQ(pba, READ_SCRUB_NO_READ) << "superblock " << s;
    }
    const xt_u32 G = d.G();
    const xt_u32 b = rvn_num_valid_b2n(kDev, 2, 1);
    const xt_u32 span = std::max(b, G);
    struct {
        xt_u32 page, idx, offset;
        xt_u32 want_off;
    } cases[] = {{0, 0, 3, 3}, {4, 5, 0, 0}, {d.ccp->cf.num_pg - 1, 2, 3, 4}, {d.ccp->cf.num_pg - 1, 0, 15, 0}};
    for (auto &c : cases) {
        d.bm.read_scrub_page = c.page;
        d.bm.read_scrub_b2n_idx = c.idx;
        d.bm.read_scrub_offset = c.offset;
        get_next_read_scrub_pba(d.bcp, 2, &pba, &off);
        EXPECT_EQ(off, c.want_off) << c.page;
        const bool next = c.page + 1 < d.ccp->cf.num_pg;
        // The first index from the walk's own that is no parity unit.
        xt_u64 want = READ_SCRUB_NO_READ;
        for (xt_u32 n = 0; n < span && want == READ_SCRUB_NO_READ; n++) {
            const xt_u32 h = (xt_u32)((c.idx + n + (next ? (xt_u64)(c.page + 1) * G : 0)) % span);
            if (h >= b) continue;
            const xt_u64 f = rvn_get_b2n_pba(kDev, h, 2, 1).pba & 0xFFFFFFFFFULL;
            if (lay_die_in_group(&d.bcp->geo, lay_slot(&d.bcp->geo, f)) != 31) want = f;
        }
        EXPECT_EQ(pba, want) << c.page;
        EXPECT_NE(pba, READ_SCRUB_NO_READ);
    }
    // An index on the parity die moves on to the next one.
    d.bm.read_scrub_page = 0;
    d.bm.read_scrub_b2n_idx = 31;
    get_next_read_scrub_pba(d.bcp, 2, &pba, &off);
    EXPECT_NE(lay_die_in_group(&d.bcp->geo, lay_slot(&d.bcp->geo, pba)), 31u);

    _read_scrub_time_info t{};
    get_read_scrub_time(kDev, &t);
    const xt_u64 once = t.once_time, full = t.full_time;
    EXPECT_EQ(once, 120u);
    EXPECT_EQ(full, 120u * d.ccp->cf.num_pg * 16);
}

}  // namespace
