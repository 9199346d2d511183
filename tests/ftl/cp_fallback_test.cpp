// Checkpoint fallback on the simulated card, end to end: several checkpoints
// are written onto superblock 0's boot-page ring, the newest image's pages
// are made unreadable on the card's NAND, and a new start of the drive's
// machines must load the newest image from its mirror copy, or the previous
// image when both copies of the newest are damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "address.h"
#include "bootload.h"
#include "bpage_locator.h"
#include "checkpoint.h"
#include "sched_fixture.h"
#include "simdrive/sim_drive.h"

namespace {

constexpr xt_u32 kSblocks = 16;
constexpr xt_u32 kMarked = 5;   // the superblock whose hotCount tells the images apart

// What a checkpoint saved: where its image starts on the ring, its number
// and the tables it was taken from.
struct Saved {
    xt_u64 first_pba = 0;   // software PBA of the image's first page write
    xt_u32 number = 0;
    std::vector<BLOCK_PARAM> table;
    xt_u32 gsd_cnt = 0;
};

bool passes_until(SchedDrive &d, const std::function<bool()> &done, int max = 20000)
{
    for (int i = 0; i < max && !done(); i++) {
        scheduler_pass(d.ccp);
        d.poll();
    }
    return done();
}

// A fresh drive formatted and running, its first image on the ring.
bool formatted(SchedDrive &d)
{
    d.run_until(STS_RUN);
    return passes_until(d, [&] { return qlm_atomic_read(&d.pfp.finish_cnt) >= 1; });
}

Saved saved_now(SchedDrive &d)
{
    Saved s;
    s.first_pba = d.pfp.last_bpage_pba;
    s.number = d.pfp.cp_version - 1;
    s.table.assign(d.table, d.table + kSblocks);
    s.gsd_cnt = d.bcp->block_manager.gsd_cnt;
    return s;
}

// Marks the block manager so that this image differs from every other one,
// requests a checkpoint and waits until it is on the card.
Saved write_checkpoint(SchedDrive &d, xt_u32 mark)
{
    d.table[kMarked].hotCount = mark;
    d.bcp->block_manager.gsd_cnt = mark;
    const int before = qlm_atomic_read(&d.pfp.finish_cnt);
    start_checkpoint(&d.pfp);
    EXPECT_TRUE(passes_until(d, [&] { return qlm_atomic_read(&d.pfp.finish_cnt) > before; }));
    EXPECT_EQ(d.pfp.cp_wr_state, (xt_u32)CP_WR_IDLE);
    return saved_now(d);
}

// Software PBAs of the primary copies of an image's page writes, in ring order.
std::vector<xt_u64> page_writes(SchedDrive &d, xt_u64 first)
{
    const xt_u32 n = d.ccp->sw_cfg.boot_page_size / (d.ccp->cf.blk0_page_data_unit * 4096);
    std::vector<xt_u64> v;
    for (xt_u32 w = 0; w < n; w++, first = cp_ring_next(d.ccp, first)) v.push_back(first);
    return v;
}

xt_u64 mirror(SchedDrive &d, xt_u64 pba) { return pba + (1ull << d.ccp->cf.sw_off_ch); }

// From now on every read of the die page holding this ring position fails
// at every read-voltage step: the page is damaged on the media.
void damage(SchedDrive &d, xt_u64 sw_pba)
{
    sim_drive *m = d.media();
    sim_hw_addr a{};
    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(d.bcp, sw_pba), &a), NO_ERROR);
    sim_fault f{};
    f.kind = SIM_FAULT_READ;
    f.die = sim_die_index(sim_drive_geometry(m), a.ch, a.ce, a.lun);
    f.block = a.block;
    f.page = a.page;
    f.plane_mask = 0;
    f.clear_step = SIM_STEP_NEVER;
    ASSERT_EQ(sim_nand_fault_add(sim_drive_nand(m), &f, nullptr), NO_ERROR);
}

// Starts the drive's machines again as a new start would (the tables in
// memory are spoiled first, so that only a load can bring them back) and
// runs until the checkpoint phase of the boot load has ended.
void restart_and_load(SchedDrive &d)
{
    d.table[kMarked].hotCount = 0xDEAD;
    d.bcp->block_manager.gsd_cnt = 0xDEAD;
    d.restart();
    EXPECT_TRUE(passes_until(d, [&] {
        const xt_u32 bt = d.pfp.bt_page_load_state;
        return d.sch->system_task_state >= STS_WAIT_BPAGE_LOAD &&
               (bt == BT_LOAD_PADDING_DONE || bt == BT_LOAD_VERSION_MISMATCH || bt == BT_PF_ERROR);
    }));
}

// `stops`: orderly stops the load counts on top of the saved count (1 for an
// image written by an orderly stop).
void expect_loaded(SchedDrive &d, const Saved &s, xt_u32 stops = 0)
{
    EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_LOAD_PADDING_DONE);
    EXPECT_EQ(d.sch->card_is_formated, 1);
    EXPECT_EQ(d.table[kMarked].hotCount, s.table[kMarked].hotCount);
    EXPECT_EQ(memcmp(d.table, s.table.data(), kSblocks * sizeof(BLOCK_PARAM)), 0) << "superblock table";
    EXPECT_EQ(d.bcp->block_manager.gsd_cnt, s.gsd_cnt + stops);
}

// The rest of the bring-up after a load; the power-fail handling, a later
// phase of the boot load, is taken as done. Waits for the first checkpoint
// after the start.
Saved bring_up_after_load(SchedDrive &d)
{
    d.run_until(STS_WAIT_PF_REC);
    d.pfp.bt_page_load_state = BT_PF_DONE;
    const int before = qlm_atomic_read(&d.pfp.finish_cnt);
    EXPECT_EQ(d.run_until(STS_RUN).back(), STS_RUN);
    EXPECT_TRUE(passes_until(d, [&] { return qlm_atomic_read(&d.pfp.finish_cnt) > before; }));
    return saved_now(d);
}

struct CpFallback : ::testing::Test {
    SchedDrive d{kSblocks};
    std::vector<Saved> cps;

    // The first checkpoint (written by the format) and two more.
    void SetUp() override
    {
        ASSERT_TRUE(formatted(d));
        cps.push_back(saved_now(d));
        cps.push_back(write_checkpoint(d, 101));
        cps.push_back(write_checkpoint(d, 202));
        ASSERT_EQ(cps[2].number, cps[0].number + 2);
        ASSERT_NE(cps[2].first_pba, cps[1].first_pba);
    }
};

TEST_F(CpFallback, UndamagedRingLoadsTheNewestImage)
{
    restart_and_load(d);
    expect_loaded(d, cps[2]);
    EXPECT_EQ(d.pfp.cp_version, cps[2].number + 1);
    EXPECT_EQ(d.pfp.cp_error_copy, 0u);
    EXPECT_FALSE(has(d.log(), "try mirror"));
}

// Every page write of the newest image fails in its primary copy, the
// header included: header and image come from the mirror copy.
TEST_F(CpFallback, DamagedPrimaryCopyLoadsTheNewestImageFromItsMirror)
{
    for (xt_u64 p : page_writes(d, cps[2].first_pba)) damage(d, p);
    restart_and_load(d);
    const std::string log = d.log();
    expect_loaded(d, cps[2]);
    EXPECT_EQ(d.pfp.cp_version, cps[2].number + 1);
    EXPECT_EQ(d.pfp.cp_error_copy, 0u);
    EXPECT_TRUE(has(log, "boot page primary copy has read eor, try mirror pba"));
    EXPECT_FALSE(has(log, "Found boot page eor at both of copies"));
}

// Pieces missing in either copy are assembled from the other one.
TEST_F(CpFallback, ImageIsAssembledFromBothCopies)
{
    const std::vector<xt_u64> w = page_writes(d, cps[2].first_pba);
    damage(d, w[1]);
    damage(d, mirror(d, w[2]));
    restart_and_load(d);
    expect_loaded(d, cps[2]);
    EXPECT_EQ(d.pfp.cp_error_copy, 0u);
}

// The newest image's last page write is damaged in both copies (its header
// still reads, as after a power loss during the write): the previous image
// is loaded and the next number continues behind the skipped one.
TEST_F(CpFallback, NewestDamagedInBothCopiesFallsBackToThePreviousImage)
{
    const xt_u64 last = page_writes(d, cps[2].first_pba).back();
    damage(d, last);
    damage(d, mirror(d, last));
    restart_and_load(d);
    const std::string log = d.log();
    expect_loaded(d, cps[1]);
    EXPECT_EQ(d.pfp.cp_error_copy, 1u);
    EXPECT_EQ(d.pfp.cp_version, cps[1].number + 2);
    EXPECT_TRUE(has(log, "Found boot page eor at both of copies"));
    // The next image goes behind the damaged one, never over it.
    EXPECT_EQ(d.pfp.bpage_pba, cp_ring_next(d.ccp, last));
}

// After a fallback the drive's next image follows the damaged one with the
// next unused number, and the start after that loads it.
TEST_F(CpFallback, DriveCarriesOnBehindTheDamagedImage)
{
    const xt_u64 last = page_writes(d, cps[2].first_pba).back();
    damage(d, last);
    damage(d, mirror(d, last));
    restart_and_load(d);
    const Saved next = bring_up_after_load(d);
    EXPECT_EQ(next.first_pba, cp_ring_next(d.ccp, last));
    EXPECT_EQ(next.number, cps[2].number + 1);
    restart_and_load(d);
    expect_loaded(d, next);
    EXPECT_EQ(d.pfp.cp_error_copy, 0u);
    EXPECT_EQ(d.pfp.cp_version, next.number + 1);
}

// The newest image was written by an orderly stop: loaded from its mirror it
// counts the stop; when it is lost, the older image counts a power loss.
TEST(CpFallbackStop, StopOrPowerLossFollowsTheImageLoaded)
{
    for (bool both : {false, true}) {
        SchedDrive e{kSblocks};
        e.run_until(STS_RUN);
        const Saved older = write_checkpoint(e, 404);
        e.table[kMarked].hotCount = 505;
        ASSERT_EQ(system_shutdown(e.sch), 1u);
        ASSERT_EQ(e.run_until(STS_SHUTDOWN_END).back(), STS_SHUTDOWN_END);
        const Saved stop = saved_now(e);
        ASSERT_EQ(stop.number, older.number + 1);
        const xt_u64 last = page_writes(e, stop.first_pba).back();
        damage(e, last);
        if (both) damage(e, mirror(e, last));
        const xt_u32 pf_cnt = e.bcp->block_manager.pf_cnt;
        restart_and_load(e);
        if (both) {
            expect_loaded(e, older);
            EXPECT_EQ(e.bcp->block_manager.power_safe, 0u);
            EXPECT_EQ(e.bcp->block_manager.pf_cnt, pf_cnt + 1);
        } else {
            expect_loaded(e, stop, 1);
            EXPECT_EQ(e.bcp->block_manager.power_safe, 1u);
        }
    }
}

// Writes the first `writes` page writes of a new image and nothing more, as a
// power loss during the checkpoint would leave it; returns its first PBA.
// The power goes once the image being written has `writes` page writes out
// (they land); pending requests are gone with it.
xt_u64 cut_after(SchedDrive &d, xt_u32 writes)
{
    EXPECT_TRUE(passes_until(d, [&] { return d.pfp.cp_wr_state == CP_WR_BPAGE_UPDATE; }));
    const xt_u32 unit = d.ccp->cf.blk0_page_data_unit * 4096;
    EXPECT_TRUE(passes_until(d, [&] { return d.pfp.buf_offset >= writes * unit; }));
    d.pfp.cp_wr_state = CP_WR_IDLE;
    qlm_atomic_set(&d.pfp.checkpoint_cnt, 0);
    for (int i = 0; i < 1000 && qlm_atomic_read(&d.pfp.bpage_write) > 0; i++) d.poll();
    EXPECT_EQ(qlm_atomic_read(&d.pfp.bpage_write), 0);
    return d.pfp.last_bpage_pba;
}

xt_u64 cut_checkpoint(SchedDrive &d, xt_u32 writes)
{
    d.table[kMarked].hotCount = 999;
    start_checkpoint(&d.pfp);
    return cut_after(d, writes);
}

// A power loss cut the newest image after its first page: its header reads
// but a later piece is erased in both copies. The previous image is loaded,
// the cut image's erased positions are padded and the drive's next image
// goes behind it with the next unused number.
TEST(CpFallbackCut, ImageCutByAPowerLossIsSkippedAndPadded)
{
    SchedDrive d{kSblocks};
    ASSERT_TRUE(formatted(d));
    const Saved older = write_checkpoint(d, 404);
    const xt_u32 per_page = page_writes(d, 0).size() / d.ccp->sw_cfg.boot_page_num;
    const xt_u64 cut = cut_checkpoint(d, per_page + per_page / 2);
    ASSERT_EQ(cut, cp_ring_next(d.ccp, page_writes(d, older.first_pba).back()));
    restart_and_load(d);
    const std::string log = d.log();
    expect_loaded(d, older);
    EXPECT_EQ(d.pfp.cp_error_copy, 1u);
    EXPECT_EQ(d.pfp.cp_version, older.number + 2);
    EXPECT_TRUE(has(log, "Found boot page eor at both of copies"));
    EXPECT_TRUE(has(log, "Detect erase eor in boot page, and padding pba"));
    const xt_u64 behind = cp_ring_next(d.ccp, page_writes(d, cut).back());
    EXPECT_EQ(d.pfp.bpage_pba, behind);
    const Saved next = bring_up_after_load(d);
    EXPECT_EQ(next.first_pba, behind);
    EXPECT_EQ(next.number, older.number + 2);
    EXPECT_FALSE(has(d.log(), "failed on"));
    restart_and_load(d);
    expect_loaded(d, next);
}

// Checkpoints until the next image goes to `slot`; the last one written.
Saved write_until_next_is(SchedDrive &d, xt_u64 slot, xt_u32 mark)
{
    Saved s;
    for (int i = 0; i < 100 && d.pfp.bpage_pba != slot; i++) s = write_checkpoint(d, mark++);
    EXPECT_EQ(d.pfp.bpage_pba, slot);
    return s;
}

// A start after a cut that loaded an older image and padded the cut one is
// cut in turn before its own image is whole: `own` page writes of it are on
// the card (0: none).
void cut_the_start(SchedDrive &d, xt_u32 own)
{
    if (!own) return;
    const int before = qlm_atomic_read(&d.pfp.finish_cnt);
    d.run_until(STS_WAIT_PF_REC);
    d.pfp.bt_page_load_state = BT_PF_DONE;
    cut_after(d, own);
    EXPECT_EQ(qlm_atomic_read(&d.pfp.finish_cnt), before) << "the start's own image must not be whole";
}

// Whether the ring search read the slot at `pba` as erased.
bool probed_erased(const std::string &log, xt_u64 pba)
{
    char tail[32];
    snprintf(tail, sizeof tail, " pba %llxh\n", (unsigned long long)pba);
    for (size_t at = log.find("erase page i "); at != std::string::npos; at = log.find("erase page i ", at + 1)) {
        const size_t end = log.find('\n', at);
        if (end != std::string::npos && log.compare(end + 1 - strlen(tail), strlen(tail), tail) == 0) return true;
    }
    return false;
}

// A power loss cut the newest image after its header page write (or the one
// after it), so that the ring search reads the slot as erased at the
// position it probes. The slot is still not taken for an empty one: the
// previous image is loaded, the next image goes behind the cut slot with the
// next unused number and without a failed page write, and the start after
// that loads it. In the last slot of a die (PBA f800h on this card) the walk
// stays on the ring (the slot after it would be the first page of the
// power-fail backup area) and the next image goes to the next die.
TEST(CpFallbackCut, ImageCutBeforeTheProbedPositionIsNotTakenForAnEmptySlot)
{
    for (bool last_of_die : {false, true}) {
        for (xt_u32 writes : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "last slot of the die " << last_of_die << ", page writes " << writes);
            SchedDrive d{kSblocks};
            ASSERT_TRUE(formatted(d));
            const xt_u32 pages = cp_ring_pages(d.ccp), slot = d.ccp->sw_cfg.boot_page_num;
            Saved older;
            if (last_of_die)
                older = write_until_next_is(d, bpage_slot(&d.pfp, 0, pages - slot), 601);
            else
                for (xt_u32 mark = 601; mark <= 606; mark++) older = write_checkpoint(d, mark);
            const xt_u64 cut = cut_checkpoint(d, writes);
            ASSERT_EQ(cut, cp_ring_next(d.ccp, page_writes(d, older.first_pba).back()));
            restart_and_load(d);
            const std::string log = d.log();
            ASSERT_TRUE(probed_erased(log, cut)) << "the search must read the cut slot as erased";
            expect_loaded(d, older);
            EXPECT_EQ(d.pfp.cp_error_copy, 1u);
            EXPECT_EQ(d.pfp.cp_version, older.number + 2);
            const xt_u64 behind = cp_ring_next(d.ccp, page_writes(d, cut).back());
            EXPECT_EQ(d.pfp.bpage_pba, behind);
            EXPECT_TRUE(!last_of_die || behind == bpage_slot(&d.pfp, 1, 0));
            EXPECT_TRUE(has(log, "image cut"));
            char beyond[32];
            snprintf(beyond, sizeof beyond, "pba %08x", (xt_u32)(cut + ((xt_u64)slot << d.ccp->cf.sw_off_pg)));
            EXPECT_FALSE(last_of_die && has(log, beyond)) << "the walk read past the ring's last slot";
            d.table[kMarked].hotCount = 700 + writes;  // tells the next image from the older one
            const Saved next = bring_up_after_load(d);
            ASSERT_EQ(next.table[kMarked].hotCount, 700 + writes);
            EXPECT_EQ(next.first_pba, behind);
            EXPECT_EQ(next.number, older.number + 2);
            EXPECT_FALSE(has(d.log(), "failed on"));
            restart_and_load(d);
            expect_loaded(d, next);
            EXPECT_EQ(d.pfp.cp_error_copy, 0u);
            EXPECT_EQ(d.pfp.cp_version, next.number + 1);
        }
    }
}

// Both newer images damaged in both copies: the oldest one is loaded.
TEST_F(CpFallback, FallbackSkipsEveryDamagedImage)
{
    for (int i : {1, 2}) {
        const xt_u64 last = page_writes(d, cps[i].first_pba).back();
        damage(d, last);
        damage(d, mirror(d, last));
    }
    restart_and_load(d);
    expect_loaded(d, cps[0]);
    EXPECT_EQ(d.pfp.cp_error_copy, 2u);
    EXPECT_EQ(d.pfp.cp_version, cps[0].number + 3);
}

// The newest image is the first of die 1 and is damaged in both copies: the
// fallback crosses the die boundary to the last image of the full die 0.
TEST_F(CpFallback, FallbackCrossesIntoTheFullPreviousDie)
{
    const xt_u32 pages = d.ccp->cf.num_pg, slot = d.ccp->sw_cfg.boot_page_num;
    ASSERT_GE(d.ccp->sw_cfg.boot_page_die_num, 2);
    // Fill die 0: one image per slot.
    for (xt_u32 mark = 300; bpage_die(&d.pfp, cps.back().first_pba) == 0; mark++)
        cps.push_back(write_checkpoint(d, mark));
    const Saved &newest = cps.back(), &previous = cps[cps.size() - 2];
    ASSERT_EQ(newest.first_pba, bpage_slot(&d.pfp, 1, 0));
    ASSERT_EQ(previous.first_pba, bpage_slot(&d.pfp, 0, pages - slot));
    const xt_u64 last = page_writes(d, newest.first_pba).back();
    damage(d, last);
    damage(d, mirror(d, last));
    restart_and_load(d);
    expect_loaded(d, previous);
    EXPECT_EQ(d.pfp.cp_active_die, 1);
    EXPECT_EQ(d.pfp.cp_error_copy, 1u);
    EXPECT_EQ(d.pfp.cp_version, previous.number + 2);
    EXPECT_EQ(d.pfp.bpage_pba, bpage_slot(&d.pfp, 1, slot));
}

// A header unreadable in both copies of a programmed slot (torn by a power
// loss during its write) is not taken for an empty slot and does not end the
// load: the previous image is loaded and the next one goes behind the torn
// slot, which the start after that passes over again.
TEST_F(CpFallback, HeaderUnreadableInBothCopiesFallsBackToThePreviousImage)
{
    damage(d, cps[2].first_pba);
    damage(d, mirror(d, cps[2].first_pba));
    restart_and_load(d);
    expect_loaded(d, cps[1]);
    EXPECT_TRUE(has(d.log(), "boot page header unreadable in both copies"));
    EXPECT_EQ(d.pfp.cp_error_copy, 1u);
    EXPECT_EQ(d.pfp.cp_version, cps[1].number + 2);
    const xt_u64 behind = cp_ring_next(d.ccp, page_writes(d, cps[2].first_pba).back());
    EXPECT_EQ(d.pfp.bpage_pba, behind);
    const Saved next = bring_up_after_load(d);
    EXPECT_EQ(next.first_pba, behind);
    restart_and_load(d);
    expect_loaded(d, next);
}

// The newest image's header page was torn by a power loss and nothing after
// it was written: the search reads the slot as empty at its probe, and the
// slot is still taken as used.
TEST(CpFallbackCut, TornHeaderOfTheNewestImageFallsBackToThePreviousImage)
{
    SchedDrive d{kSblocks};
    ASSERT_TRUE(formatted(d));
    Saved older;
    for (xt_u32 mark = 611; mark <= 616; mark++) older = write_checkpoint(d, mark);
    const xt_u64 cut = cut_checkpoint(d, 1);
    damage(d, cut);
    damage(d, mirror(d, cut));
    restart_and_load(d);
    expect_loaded(d, older);
    EXPECT_EQ(d.pfp.cp_error_copy, 1u);
    const xt_u64 behind = cp_ring_next(d.ccp, page_writes(d, cut).back());
    EXPECT_EQ(d.pfp.bpage_pba, behind);
    d.table[kMarked].hotCount = 777;
    const Saved next = bring_up_after_load(d);
    EXPECT_EQ(next.first_pba, behind);
    EXPECT_FALSE(has(d.log(), "failed on"));
    restart_and_load(d);
    expect_loaded(d, next);
}

// The newest image's tables do not hold behind a sound header (a superblock
// status out of range): it is refused with the reason in both copies and
// the previous image is loaded.
TEST_F(CpFallback, ImageWhoseTablesDoNotHoldFallsBackToThePreviousImage)
{
    const xt_u8 status = d.table[kMarked + 1].status;
    d.table[kMarked + 1].status = 0xEE;
    const Saved bad = write_checkpoint(d, 303);
    d.table[kMarked + 1].status = status;
    restart_and_load(d);
    const std::string log = d.log();
    expect_loaded(d, cps[2]);
    EXPECT_TRUE(has(log, "refused: superblock status out of range"));
    EXPECT_TRUE(has(log, "try mirror"));
    EXPECT_EQ(d.pfp.cp_error_copy, 1u);
    EXPECT_EQ(d.pfp.cp_version, bad.number + 1);
}

// Block 0 of ring die `die` grows bad on every channel: every later program
// into it fails.
void grow_bad_ring_block(SchedDrive &d, xt_u32 die)
{
    sim_drive *m = d.media();
    const sim_geometry *g = sim_drive_geometry(m);
    for (xt_u32 ch = 0; ch < d.ccp->cf.num_sw_ch; ch++) {
        const xt_u64 sw = bpage_slot(&d.pfp, die, 0) + ((xt_u64)ch << d.ccp->cf.sw_off_ch);
        sim_hw_addr a{};
        ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(m), remap_xlat(d.bcp, sw), &a), NO_ERROR);
        for (xt_u32 p = 0; p < g->num_planes; p++)
            ASSERT_EQ(sim_nand_mark_grown_bad(sim_drive_nand(m), sim_die_index(g, a.ch, a.ce, a.lun), p, a.block),
                      NO_ERROR);
    }
}

// The ring's block on die 0 grows bad in the middle of the die: the next
// images fail until the writer gives up and freezes the drive. A new start
// passes over the failed slots (they read neither erased nor readable) and
// loads the newest readable image, not an older one.
TEST_F(CpFallback, RingBlockGrownBadLoadsTheNewestReadableImage)
{
    ASSERT_EQ(bpage_die(&d.pfp, cps.back().first_pba), 0u);
    grow_bad_ring_block(d, 0);
    d.table[kMarked].hotCount = 909;
    start_checkpoint(&d.pfp);
    ASSERT_TRUE(passes_until(d, [&] { return qlm_atomic_read(&d.ccp->flag_dev_freeze) != 0; }));
    EXPECT_TRUE(has(d.log(), "no checkpoint can be written"));
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&d.ccp->signle_to_blk, 0);
    restart_and_load(d);
    const std::string log = d.log();
    expect_loaded(d, cps[2]);
    EXPECT_TRUE(has(log, "boot page header unreadable in both copies"));
    EXPECT_GE(d.pfp.cp_error_copy, 1u);
}

// A start after a cut that tore an image padded the cut image's erased
// pages (so that every piece of it reads, but it does not end with its
// header's CRC) and was cut in turn before its own image was whole. Every
// later start skips the padded image (and the start's own cut one) and loads
// the image before it, wherever the cut image lay: in the middle of a die,
// in a die's first slot (the walk back reaches the previous die's last
// image) or in a die's last slot.
TEST(CpFallbackCut, StartCutAfterPaddingACutImageLoadsTheImageBeforeIt)
{
    enum Where { kMiddle, kFirstOfDie1, kLastOfDie0 };
    for (Where where : {kMiddle, kFirstOfDie1, kLastOfDie0}) {
        for (xt_u32 own : {0u, 1u, 5u}) {
            SCOPED_TRACE(testing::Message() << "where " << where << ", own page writes " << own);
            SchedDrive d{kSblocks};
            ASSERT_TRUE(formatted(d));
            const xt_u32 pages = cp_ring_pages(d.ccp), slot = d.ccp->sw_cfg.boot_page_num;
            const xt_u32 per_page = page_writes(d, 0).size() / slot;
            Saved older = write_checkpoint(d, 404);
            if (where == kFirstOfDie1) older = write_until_next_is(d, bpage_slot(&d.pfp, 1, 0), 640);
            if (where == kLastOfDie0) older = write_until_next_is(d, bpage_slot(&d.pfp, 0, pages - slot), 640);
            const xt_u64 cut = cut_checkpoint(d, where == kLastOfDie0 ? 2 : per_page + per_page / 2);
            restart_and_load(d);
            expect_loaded(d, older);
            EXPECT_TRUE(has(d.log(), "Detect erase eor in boot page, and padding pba"));
            cut_the_start(d, own);
            restart_and_load(d);
            const std::string log = d.log();
            expect_loaded(d, older);
            EXPECT_TRUE(has(log, "boot page crc32 are mismatched"));
            EXPECT_EQ(d.pfp.cp_error_copy, own ? 2u : 1u);
            EXPECT_EQ(d.pfp.cp_version, older.number + (own ? 3 : 2));
            // The next image goes behind the newest used slot.
            const xt_u64 newest = own ? cp_ring_next(d.ccp, page_writes(d, cut).back()) : cut;
            const xt_u64 behind = cp_ring_next(d.ccp, page_writes(d, newest).back());
            EXPECT_EQ(d.pfp.bpage_pba, behind);
            d.table[kMarked].hotCount = 720 + own;
            const Saved next = bring_up_after_load(d);
            EXPECT_EQ(next.first_pba, behind);
            EXPECT_FALSE(has(d.log(), "failed on"));
            restart_and_load(d);
            expect_loaded(d, next);
            EXPECT_EQ(d.pfp.cp_error_copy, 0u);
        }
    }
}

// No image on the ring loads (each damaged in both copies): the start
// fails and keeps the card as it is; it is never formatted anew.
TEST_F(CpFallback, NoLoadableImageFailsTheStartInsteadOfFormatting)
{
    for (const Saved &s : cps) {
        const xt_u64 last = page_writes(d, s.first_pba).back();
        damage(d, last);
        damage(d, mirror(d, last));
    }
    restart_and_load(d);
    EXPECT_EQ(d.pfp.bt_page_load_state, (xt_u32)BT_PF_ERROR);
    EXPECT_EQ(d.sch->card_is_formated, 0);
    EXPECT_EQ(d.pfp.cp_error_copy, 3u);
    EXPECT_TRUE(has(d.log(), "no loadable boot page"));
}

}  // namespace
