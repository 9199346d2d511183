// Superblocks going round on the simulated card after a real format: handed
// to streams, sealed full, deallocated, recycled, erased on the card and put
// back in the free queues, all driven by the scheduler's own passes; and
// erases that fail on the card ending as grown bad planes.
#include <gtest/gtest.h>

#include <cstring>

#include "act_blk.h"
#include "address.h"
#include "free.h"
#include "recycler.h"
#include "sblock_layout.h"
#include "sblock_list.h"
#include "sched_fixture.h"
#include "slot_fill.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace {

constexpr xt_u32 kSblocks = 16;
// Passes in a row that change nothing before the drive counts as settled,
// and the most passes a settling may take.
constexpr int kQuietPasses = 16;
constexpr int kMaxSettlePasses = 2000;

struct CycleDrive : SchedDrive {
    CycleDrive() : SchedDrive(kSblocks)
    {
        run_until(STS_RUN);
        settle();
    }

    BLOCK_MANAGER &bm() { return bcp->block_manager; }
    BLOCK_PARAM &param(xt_u32 s) { return bm().blockTable[s]; }
    xt_u16 cnt(xt_u32 q) { return bm().blk_fifo.blk_que[q].cnt; }
    qlm_active_blk &slot(xt_u16 i) { return bm().blk_fifo.blk_list[i]; }
    xt_u32 recycle_cnt() { return bm().recycleBlockFifo.m_cnt; }
    xt_u8 level() { return sch->act_write_throttle; }

    void passes(int n)
    {
        for (int i = 0; i < n; i++) {
            scheduler_pass(ccp);
            poll();
        }
    }

    // What the background machines have to show for a pass.
    std::vector<xt_u32> snapshot()
    {
        std::vector<xt_u32> v;
        for (xt_u32 s = 0; s < kSblocks; s++) v.push_back(param(s).status);
        for (xt_u32 q = 0; q < 8; q++) v.push_back(cnt(q));
        v.insert(v.end(), {recycle_cnt(), bcp->freeSystemState, bcp->cp_eor_block, pfp.cp_wr_state,
                           (xt_u32)qlm_atomic_read(&pfp.finish_cnt),
                           (xt_u32)qlm_atomic_read(&bcp->erase_pending_count),
                           get_recycler_state(&rcl, FAST_RECYCLE), rcl.normal_rcl_ctx.cur_blk});
        return v;
    }

    // Passes until the free queues are refilled, the recycler has queued
    // what it can and the checkpoints asked for are on the card: nothing
    // changes for kQuietPasses passes.
    void settle()
    {
        std::vector<xt_u32> last = snapshot();
        int quiet = 0;
        for (int i = 0; i < kMaxSettlePasses && quiet < kQuietPasses; i++) {
            passes(1);
            std::vector<xt_u32> now = snapshot();
            quiet = now == last ? quiet + 1 : 0;
            last = std::move(now);
        }
        ASSERT_EQ(quiet, kQuietPasses) << "the background machines do not come to rest";
    }

    // What the buffer-to-NAND manager leaves in a slot whose superblock it
    // has filled to the end.
    void seal_full(xt_u16 i) { seal_filled_slot(bcp, slot(i)); }

    // A superblock for a stream. The allocator first waits for the
    // checkpoint its previous hand-out asked for, which the scheduler thread
    // writes meanwhile: here the passes run until it is on the card.
    xt_u16 take(xt_u8 stream)
    {
        for (int i = 0; i < kMaxSettlePasses && bcp->last_cp_cnt != 0 &&
                        bcp->last_cp_cnt == (xt_u32)qlm_atomic_read(&pfp.finish_cnt);
             i++)
            passes(1);
        const xt_u16 s = get_sblock(bcp, stream);
        EXPECT_NE(s, BLK_FIFO_NONE);
        return s;
    }

    // Takes every erased superblock of the normal and the SLC queue (streams
    // 0 and 6); answers their slots.
    std::vector<xt_u16> take_all()
    {
        const xt_u16 normal = cnt(ERASE_FIFO), slc = cnt(SLC_ERASE_FIFO);
        std::vector<xt_u16> slots;
        for (xt_u16 k = 0; k < normal; k++) slots.push_back(take(0));
        for (xt_u16 k = 0; k < slc; k++) slots.push_back(take(RVN_SYS_STREAM));
        return slots;
    }

    // The superblocks of the slots are filled, closed by a pass and given
    // up by the block FTL; the passes run until the drive settles.
    void give_back(const std::vector<xt_u16> &slots)
    {
        for (xt_u16 i : slots) seal_full(i);
        passes(1);
        for (xt_u16 i : slots) EXPECT_EQ(deallocate_blk(bcp, slot(i).blk_id, 1), NO_ERROR);
        settle();
    }

    // One turn of the workload: every free superblock goes round once.
    void cycle_all() { give_back(take_all()); }

    std::vector<rvn_blk_tb> listing()
    {
        std::vector<rvn_blk_tb> rows(kSblocks);
        xt_u32 n = 0;
        rvn_get_mid_list(kDev, rows.data(), &n);
        rows.resize(n);
        return rows;
    }

    xt_u32 free_sblocks()
    {
        map_mgr mm{ccp};
        get_free_sblock_num(&mm);
        return bcp->total_free_data_blk;
    }

    xt_u32 erase_errors()
    {
        xt_u32 n;
        memcpy(&n, (const void *)&bm().erase_err_cnt, sizeof n);
        return n;
    }

    // The card's die and block behind die index e of superblock s, as the
    // erase reaches them now.
    void card_place(xt_u32 s, xt_u32 e, xt_u32 *die, xt_u32 *block)
    {
        const xt_u64 sw = ((xt_u64)s << ccp->cf.sw_off_blk) | ((xt_u64)e << ccp->cf.sw_off_ch);
        sim_hw_addr a{};
        ASSERT_EQ(sim_hw_decode(&ccp->cf, remap_xlat(bcp, sw), &a), NO_ERROR);
        *die = sim_die_index(sim_drive_geometry(media()), a.ch, a.ce, a.lun);
        *block = a.block;
    }

    void mark_bad_on_card(xt_u32 s, xt_u32 e, xt_u32 plane)
    {
        xt_u32 die = 0, block = 0;
        card_place(s, e, &die, &block);
        ASSERT_EQ(sim_nand_mark_factory_bad(sim_drive_nand(media()), die, plane, block), NO_ERROR);
    }

    // Successful erases the card counted on block b, over every die and plane.
    xt_u32 card_erases(xt_u32 b)
    {
        const sim_geometry *g = sim_drive_geometry(media());
        xt_u32 n = 0;
        for (xt_u32 die = 0; die < g->num_dies; die++)
            for (xt_u32 pl = 0; pl < g->num_planes; pl++) {
                sim_block_info bi{};
                EXPECT_EQ(sim_nand_block_info(sim_drive_nand(media()), die, pl, b, &bi), NO_ERROR);
                n += bi.erase_count;
            }
        return n;
    }

    xt_u32 planes_per_sblock()
    {
        const sim_geometry *g = sim_drive_geometry(media());
        return g->num_dies * g->num_planes;
    }

    xt_u32 bad_planes(xt_u32 s)
    {
        xt_u32 n = 0;
        for (xt_u32 e = 0; e < bcp->geo.num_blk_phy_entrity; e++)
            n += __builtin_popcount(bm().fblock[s][e].bad_bitmap);
        return n;
    }
};

} // namespace

TEST(SblockCycle, SuperblocksGoRoundThroughTheCard)
{
    CycleDrive d;
    // The format erased the system superblocks and filled the SLC queue (2)
    // and the normal queue (4) from the never-used range, in order.
    EXPECT_EQ(d.cnt(SLC_ERASE_FIFO), 2);
    EXPECT_EQ(d.cnt(ERASE_FIFO), 4);
    EXPECT_EQ(d.bm().curVirginBlock, 8u);
    EXPECT_EQ(d.level(), 0);
    for (xt_u32 s = 2; s < kSblocks; s++) {
        const bool erased = s < 8;
        EXPECT_EQ(d.param(s).status, erased ? BS_FREE_BLOCK_ERASED : BS_FREE_BLOCK) << s;
        EXPECT_EQ(d.param(s).hotCount, erased ? 1 : 0) << s;
        EXPECT_EQ(d.card_erases(s), erased ? d.planes_per_sblock() : 0u) << s;
    }
    EXPECT_TRUE(d.listing().empty());
    EXPECT_EQ(d.free_sblocks(), 14u);

    // Draining the normal queue while never-used superblocks remain raises
    // the write-throttle level one step per hand-out; at level 5 no write
    // credit is granted.
    std::vector<xt_u16> slots;
    for (xt_u8 want : {2, 3, 4, 5}) {
        slots.push_back(d.take(0));
        EXPECT_EQ(d.level(), want);
    }
    EXPECT_EQ(qlm_atomic_read(&d.sch->act_credit[0]), 0);
    EXPECT_EQ(qlm_atomic_read(&d.sch->act_credit[1]), 0);
    for (int k = 0; k < 2; k++) slots.push_back(d.take(RVN_SYS_STREAM));
    for (size_t k = 0; k < slots.size(); k++) {
        const qlm_active_blk &a = d.slot(slots[k]);
        EXPECT_EQ(a.blk_id, k < 4 ? 4 + k : 2 + (k - 4)) << k;  // oldest erased first
        EXPECT_EQ(a.status, BS_ACTIVE_BLOCK);
        EXPECT_EQ(d.param(a.blk_id).status, BS_ACTIVE_BLOCK);
        EXPECT_EQ(d.param(a.blk_id).stream, k < 4 ? 0 : RVN_SYS_STREAM);
        EXPECT_GT(a.total_sblk_sz, 0u);
    }
    EXPECT_EQ(d.cnt(PENDING_IDX_FIFO), RVN_ACT_BLK_SLOTS - 6);
    // The block FTL cannot give up a superblock a stream still writes.
    EXPECT_EQ(deallocate_blk(d.bcp, 4, 1), CMD_PENDING);
    EXPECT_EQ(d.param(4).status, BS_ACTIVE_BLOCK);

    // Filled: the next pass closes the slots and seals the superblocks.
    for (xt_u16 i : slots) d.seal_full(i);
    d.passes(1);
    EXPECT_EQ(d.cnt(PENDING_IDX_FIFO), RVN_ACT_BLK_SLOTS);
    std::vector<rvn_blk_tb> rows = d.listing();
    ASSERT_EQ(rows.size(), 6u);
    for (const rvn_blk_tb &r : rows) {
        EXPECT_EQ(d.param(r.sblock).status, BS_SEALED_BLOCK) << r.sblock;
        EXPECT_EQ(r.status, RVN_BLK_TB_SEALED) << r.sblock;
        EXPECT_EQ(r.capacity, d.param(r.sblock).total_aval_len) << r.sblock;
        EXPECT_EQ(r.avail_space, 0u) << r.sblock;
        EXPECT_EQ(r.last_4k_pba, get_last_pba(d.bcp, (xt_u16)r.sblock)) << r.sblock;
    }

    // Given up by the block FTL: recycle candidates, listed no more.
    for (xt_u32 s = 2; s < 8; s++) EXPECT_EQ(deallocate_blk(d.bcp, s, 1), NO_ERROR) << s;
    for (xt_u32 s = 2; s < 8; s++) EXPECT_EQ(d.param(s).status, BS_DEALLOCATED_BLOCK) << s;
    EXPECT_EQ(get_rec_candi_num(d.bcp), 6u);
    EXPECT_TRUE(d.listing().empty());
    EXPECT_EQ(d.free_sblocks(), 14u);

    // The passes refill the queues from the never-used range first; taking
    // one of the last four wakes the recycler, which queues the deallocated
    // superblocks for erase, lowest erase count and number first.
    (void)d.log();
    d.settle();
    EXPECT_EQ(d.cnt(ERASE_FIFO), 4);
    EXPECT_EQ(d.cnt(SLC_ERASE_FIFO), 2);
    EXPECT_EQ(d.bm().curVirginBlock, 14u);
    EXPECT_EQ(d.level(), 0);
    for (xt_u32 s = 8; s < 14; s++) EXPECT_EQ(d.param(s).status, BS_FREE_BLOCK_ERASED) << s;
    EXPECT_TRUE(has(d.log(), "First time to wake up recycler..\n"));
    ASSERT_EQ(d.recycle_cnt(), 4u);
    EXPECT_EQ(fifo_peek(&d.bm().recycleBlockFifo), 2u);
    for (xt_u32 s = 2; s < 6; s++) EXPECT_EQ(d.param(s).status, BS_RECYCLED_BLOCK) << s;
    for (xt_u32 s = 6; s < 8; s++) EXPECT_EQ(d.param(s).status, BS_DEALLOCATED_BLOCK) << s;

    // Once the never-used range is gone the recycled superblocks are erased
    // on the card again and come back through the free queues.
    d.cycle_all();
    EXPECT_EQ(d.bm().curVirginBlock, kSblocks);
    EXPECT_TRUE(has(d.log(), "(not virgin) is pushed to free fifo, get from recycle fifo"));
    for (xt_u32 s = 2; s < 6; s++) {
        EXPECT_EQ(d.param(s).status, BS_FREE_BLOCK_ERASED) << s;
        EXPECT_EQ(d.param(s).hotCount, 2) << s;
    }
    // Without never-used superblocks the spare count is what the queues and
    // the recycle FIFO hold: 4 + 2 + 4 spare, 8 of them normal or recycled
    // against a mark of 8 gives level 0, and handing out the normal queue
    // drops the available count below the threshold (8).
    EXPECT_EQ(d.recycle_cnt(), 4u);
    slots.clear();
    for (xt_u8 want : {1, 2, 1, 1}) {
        slots.push_back(d.take(1));
        EXPECT_EQ(d.level(), want);
    }
    d.give_back(slots);

    d.cycle_all();
    d.cycle_all();
    // Every erase the free system counted reached the card on every plane,
    // and the totals agree.
    xt_u64 total = 0;
    xt_u32 lowest = 0xFFFF;
    for (xt_u32 s = 0; s < kSblocks; s++) {
        const BLOCK_PARAM &p = d.param(s);
        EXPECT_EQ(d.card_erases(s), p.hotCount * d.planes_per_sblock()) << s;
        if (s >= 2) {
            EXPECT_GE(p.hotCount, 2) << s;
            if (p.status == BS_DEALLOCATED_BLOCK && p.hotCount < lowest) lowest = p.hotCount;
        }
        total += p.hotCount;
    }
    EXPECT_EQ(d.bm().totalHotCount, total);
    const xt_u32 victim = find_min_hotcnt_free_blk(d.bcp);
    if (lowest != 0xFFFF) {
        ASSERT_NE(victim, 0u);
        EXPECT_EQ(d.param(victim).hotCount, lowest);
    }
    EXPECT_EQ(d.bcp->total_free_blk, 14u);
    EXPECT_EQ(d.bcp->total_retired_blk, 0u);
    EXPECT_EQ(d.erase_errors(), 0u);
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
}

// An erase that fails on the card leaves the failed planes as grown bad
// planes of the superblock: one bad plane keeps it in service, later erases
// spare that plane; too many retire it.
TEST(SblockCycle, FailedEraseLeavesGrownBadPlanes)
{
    CycleDrive d;
    const xt_u32 badpl = d.bm().total_badpl;
    // Superblocks 8 and 9 are erased next. 9 gets more bad planes than a
    // superblock may have (a fifth of its planes).
    d.mark_bad_on_card(8, 5, 2);
    const xt_u32 many = d.planes_per_sblock() / 5 + 1;
    for (xt_u32 k = 0; k < many; k++) d.mark_bad_on_card(9, k / 4 * 3, k % 4);

    const std::vector<xt_u16> slots = d.take_all();
    ASSERT_EQ(slots.size(), 6u);
    const xt_u32 slc_capacity = d.param(2).total_aval_len;  // a sound superblock of stream 6
    ASSERT_GT(slc_capacity, 0u);
    // The failed planes come back with the erase completions as grown bad
    // planes; the free system folds them in once the superblock is erased.
    bool seen_gbb = false;
    for (int i = 0; i < kMaxSettlePasses && d.param(10).status != BS_FREE_BLOCK_ERASED; i++) {
        d.passes(1);
        seen_gbb = seen_gbb || d.bm().fblock[8][5].gbb_bitmap == 0x4;
    }
    d.settle();
    EXPECT_TRUE(seen_gbb);
    EXPECT_EQ(d.bm().fblock[8][5].gbb_bitmap, 0);
    EXPECT_EQ(d.bm().fblock[8][5].bad_bitmap, 0x4);
    EXPECT_EQ(d.bad_planes(8), 1u);
    // Superblock 9's bad planes left the count with its die-blocks, which
    // went back to the reserve lists when it was retired.
    EXPECT_EQ(d.bm().total_badpl, badpl + 1);
    EXPECT_EQ(d.erase_errors(), 1 + (many + 3) / 4);  // one per failed die erase

    // 8 is back in a free queue (the SLC queue is served first); 9 is
    // retired and in no queue.
    EXPECT_EQ(d.param(8).status, BS_FREE_BLOCK_ERASED);
    EXPECT_EQ(d.param(8).free_fifo_type, SLC_ERASE_FIFO);
    EXPECT_EQ(d.param(8).hotCount, 1);
    EXPECT_EQ(d.card_erases(8), d.planes_per_sblock() - 1);
    EXPECT_EQ(d.param(9).status, BS_GROWN_DEFECT);
    EXPECT_EQ(d.bcp->total_retired_blk, 1u);
    EXPECT_TRUE(has(d.log(), "Retire bad loc block 9\n"));
    EXPECT_EQ(d.cnt(ERASE_FIFO), 4);
    EXPECT_EQ(d.bm().curVirginBlock, 15u);  // 8, 9 (retired), 10 to 14
    for (xt_u16 q : {ERASE_FIFO, SLC_ERASE_FIFO, WL_FIFO})
        for (xt_u16 i = d.bm().blk_fifo.blk_que[q].head; i != BLK_FIFO_NONE; i = d.bm().blk_fifo.blk_elem[i].next)
            EXPECT_NE(d.slot(i).blk_id, 9);
    EXPECT_EQ(d.free_sblocks(), 7u);  // 6 erased, 15 never used

    // 8 goes round again: its bad plane is left out of the erase, so the card
    // reports no new failure.
    d.give_back(slots);
    while (d.param(8).hotCount < 2) {
        d.cycle_all();
        ASSERT_LT(d.param(2).hotCount, 5) << "superblock 8 never came round";
    }
    EXPECT_EQ(d.card_erases(8), 2 * (d.planes_per_sblock() - 1));
    EXPECT_EQ(d.erase_errors(), 1 + (many + 3) / 4);
    EXPECT_EQ(d.bad_planes(8), 1u);
    EXPECT_EQ(d.param(9).status, BS_GROWN_DEFECT);
    EXPECT_EQ(d.param(9).hotCount, 1);
    // Its last stream (6) was given a usable length without the bad plane.
    EXPECT_LT(d.param(8).total_aval_len, slc_capacity);
    EXPECT_GT(d.param(8).total_aval_len, slc_capacity - slc_capacity / 64);
    EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0);
}
