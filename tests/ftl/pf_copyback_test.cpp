// Copy back of the power-fail backup at the start after a power cut, on the
// simulated drive through the entry points the driver uses: every saved unit
// goes back to where it belongs, as the card saved it, unless that place was
// already programmed; a saved unit that cannot be read, a unit whose chunk
// headers say it is incomplete, a partial parity of an open group, a NOR copy
// whose count differs and an empty backup area each take their own way and
// write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "pf_stack.h"

namespace {

using namespace pf_stack;

constexpr xt_u64 kPba40 = 0xFFFFFFFFFFull;

// One saved unit as the NOR copy of the backup map lists it.
struct Saved {
    xt_u64 orig;
    xt_u64 flush;
    xt_u32 stream;
    xt_u32 parity;
};

class PfCopyback : public PfStack {
protected:
    sim_drive *media() { return qlmv_media(d_); }
    sim_nand *nand() { return sim_drive_nand(media()); }
    const sim_geometry *geo() { return sim_nand_geometry(nand()); }

    sim_nand_loc loc_of(xt_u64 hw)
    {
        sim_hw_addr a{};
        EXPECT_EQ(sim_hw_decode(sim_drive_descriptor(media()), hw, &a), NO_ERROR);
        return sim_nand_loc{sim_die_index(geo(), a.ch, a.ce, a.lun), a.block, a.page};
    }

    std::vector<xt_u64> armed()
    {
        std::vector<xt_u64> v(PF_BACKUP_ENTRIES);
        for (xt_u32 i = 0; i < PF_BACKUP_ENTRIES; i++)
            EXPECT_TRUE(sim_regs_backup_entry(sim_drive_regs(media()), i, &v[i]));
        return v;
    }

    // The units the card saved, from the NOR copy (written at every cut with data).
    std::vector<Saved> saved_units()
    {
        std::vector<xt_u8> nor(PF_NOR_MAP_READ_MAX + 4);
        EXPECT_EQ(sim_nor_read(sim_drive_nor(media()), PF_NOR_MAP_SECTOR * 4096, (xt_u32)nor.size(), nor.data()),
                  NO_ERROR);
        std::vector<Saved> out;
        for (xt_u32 n = 0; n < PF_MAP_PAGE_ENTRIES; n++) {
            xt_u32 w[3];
            memcpy(w, nor.data() + PF_NOR_ENTRY_BYTES * n, sizeof w);
            if (w[0] == PF_NOR_MAP_END) break;
            out.push_back({w[0] | ((xt_u64)(w[1] & 0xFF) << 32), (w[1] >> 16) | ((xt_u64)(w[2] & 0xFFFFFF) << 16),
                           (w[2] >> 24) & 7, (w[2] >> 28) & 7});
        }
        return out;
    }

    std::vector<xt_u8> die_page(const sim_nand_loc &l)
    {
        const xt_u32 slots = geo()->num_planes * geo()->units_per_plane;
        std::vector<xt_u8> b((size_t)slots * SIM_UNIT_BYTES);
        sim_nand_status st{};
        EXPECT_EQ(sim_nand_read(nand(), &l, 0, slots, 0, b.data(), &st), NO_ERROR);
        return b;
    }

    sim_page_state state_of(const sim_nand_loc &l)
    {
        sim_page_state st{};
        EXPECT_EQ(sim_nand_page_state(nand(), &l, 0, &st, nullptr), NO_ERROR);
        return st;
    }

    void program(const sim_nand_loc &l, const std::vector<xt_u8> &page)
    {
        sim_nand_status st{};
        ASSERT_EQ(sim_nand_program(nand(), &l, (xt_u8)((1u << geo()->num_planes) - 1), page.data(), 0, 0, &st),
                  NO_ERROR);
    }

    // Host writes, then the cut; the process ends and the card gets power
    // back. Returns the units the card saved.
    std::vector<Saved> write_and_cut(xt_u64 lba, xt_u32 cmds)
    {
        Issuer who;
        write_host(who, lba, cmds, 4);
        sim_pf_report rep{};
        EXPECT_EQ(sim_drive_power_cut(media(), &rep), NO_ERROR);
        freeze_rvn(kIdx);
        release_drive(kIdx);
        EXPECT_EQ(sim_drive_power_on(media()), NO_ERROR);
        EXPECT_TRUE(rep.dumped);
        EXPECT_EQ(rep.dropped, 0u);
        return saved_units();
    }

    // The start after the cut: the copy back runs, then the open-block scan,
    // and the drive comes back running. Returns the log of the start.
    std::string start_after_cut()
    {
        stop_process();
        (void)qlm_os_console_take();
        EXPECT_EQ(start_process(), NO_ERROR);
        const std::string log = qlm_os_console_take();
        EXPECT_NE(log.find("Complete power loss handling."), std::string::npos);
        return log;
    }

    pf_protection_mgr *pmp() { return ccp_->pfp_mgr; }
};

// A start after a power cut copies every saved data unit back to its home,
// byte for byte as the card saved it, whether the units are listed by the
// backup map page or, with the map page gone, by its NOR copy. A NOR copy
// whose count differs from the readable data entries is data loss and writes
// nothing; an empty backup area has nothing to copy.
TEST_F(PfCopyback, SavedUnitsGoBackHomeFromTheMapOrItsNorCopy)
{
    enum Damage { kIntact, kMapGone, kMapGoneAndCountDiffers, kNoCut };
    struct Case {
        Damage damage;
        const char *expect;
    } cases[] = {
        {kIntact, "Found backup map page at block 1"},
        {kMapGone, "Cannot find backup map page, try reading from NOR"},
        {kMapGoneAndCountDiffers, "MAP_NOR_DATA_LOSS"},
        {kNoCut, "0 All erased pages, there is no backup data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        std::remove(image_.c_str());
        ASSERT_EQ(start_process(), NO_ERROR);
        const std::vector<xt_u64> arm = armed();
        std::vector<Saved> saved;
        if (c.damage == kNoCut) {
            Issuer who;
            write_host(who, 3000, 3, 4);
            freeze_rvn(kIdx);
            release_drive(kIdx);
        } else {
            saved = write_and_cut(3000, 3);
            ASSERT_FALSE(saved.empty());
        }
        if (c.damage == kMapGone || c.damage == kMapGoneAndCountDiffers) {
            sim_nand_status st{};
            for (xt_u32 m = PF_BACKUP_DATA_ENTRIES; m < PF_BACKUP_ENTRIES; m++) {
                const sim_nand_loc l = loc_of(arm[m]);
                sim_nand_erase(nand(), l.die, l.block, (xt_u8)((1u << geo()->num_planes) - 1), 0, &st);
            }
        }
        if (c.damage == kMapGoneAndCountDiffers) {
            // One more data entry reads written than the NOR copy lists.
            program(loc_of(arm[saved.size()]),
                    std::vector<xt_u8>((size_t)geo()->num_planes * geo()->plane_page_bytes, 0x5A));
        }
        std::vector<std::vector<xt_u8>> backup;
        for (const Saved &s : saved) {
            EXPECT_EQ(state_of(loc_of(s.orig)), SIM_PG_ERASED) << "the unit's home was never programmed";
            backup.push_back(die_page(loc_of(s.flush)));
        }

        const std::string log = start_after_cut();
        EXPECT_NE(log.find("It's a power loss"), std::string::npos);
        EXPECT_NE(log.find(c.expect), std::string::npos);
        const bool copies = c.damage == kIntact || c.damage == kMapGone;
        if (copies) {
            EXPECT_NE(log.find("Copyback write are done"), std::string::npos);
        }
        for (size_t i = 0; i < saved.size(); i++) {
            SCOPED_TRACE("saved unit " + std::to_string(i));
            const sim_nand_loc home = loc_of(saved[i].orig);
            if (!copies || saved[i].parity) {
                EXPECT_EQ(state_of(home), SIM_PG_ERASED);
                continue;
            }
            ASSERT_EQ(state_of(home), SIM_PG_PROGRAMMED);
            EXPECT_TRUE(die_page(home) == backup[i]) << "the unit is written back as the card saved it";
            EXPECT_EQ(pmp()->pf_rsvd_data[i].copybk_done, 1);
        }
        stop_process();
    }
}

// A unit whose home was programmed before the loss (the card finished the
// program and saved the unit all the same) is never written again: the copy
// back counts it as done, and the open-block scan after it finds the unit.
TEST_F(PfCopyback, HomeAlreadyProgrammedIsLeftAlone)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    const std::vector<Saved> saved = write_and_cut(4000, 3);
    ASSERT_EQ(saved.size(), 1u);
    const sim_nand_loc home = loc_of(saved[0].orig);
    program(home, die_page(loc_of(saved[0].flush)));
    const std::vector<xt_u8> before = die_page(home);

    const std::string log = start_after_cut();
    EXPECT_NE(log.find("Data copyback was already done: idx 0"), std::string::npos);
    // (The open-block scan after the copy back may page in a rebuilt parity.)
    const std::string copyback = log.substr(0, log.find("Copyback write are done"));
    EXPECT_EQ(copyback.find("pf_pagein_b2n_submit pagein pba"), std::string::npos) << "nothing is written";
    EXPECT_TRUE(die_page(home) == before);
    EXPECT_EQ(pmp()->pf_rsvd_data[0].copybk_done, 1);
}

// A unit whose home was cut while it was programmed (the page reads back
// failed, not erased) cannot go home: the backup's copy is lost data, and
// nothing is written over the page.
TEST_F(PfCopyback, UnreadableHomeIsDataLoss)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    const std::vector<Saved> saved = write_and_cut(6000, 3);
    ASSERT_EQ(saved.size(), 1u);
    const sim_nand_loc home = loc_of(saved[0].orig);
    ASSERT_EQ(sim_nand_mark_partial_page(nand(), &home, (xt_u8)((1u << geo()->num_planes) - 1)), NO_ERROR);

    const std::string log = start_after_cut();
    EXPECT_NE(log.find("Data copyback target cannot be read: idx 0"), std::string::npos);
    EXPECT_EQ(log.find("Data copyback was already done"), std::string::npos);
    EXPECT_EQ(pmp()->pf_rsvd_data[0].copybk_done, 0);
    EXPECT_EQ(pmp()->data_loss, 1);
    EXPECT_EQ(pmp()->data_loss_type, RSVD_PBA_READ_ERROR);
    EXPECT_EQ(state_of(home), SIM_PG_PARTIAL);
}

// A saved unit whose page cannot be read is discarded as data loss and its
// home stays erased; the backup page itself (read for the map) is readable.
TEST_F(PfCopyback, UnreadableSavedUnitIsDataLossAndWritesNothing)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    const std::vector<Saved> saved = write_and_cut(5000, 3);
    ASSERT_EQ(saved.size(), 1u);
    const sim_nand_loc b = loc_of(saved[0].flush);
    // The backup area's own scan reads the first unit of plane 0, which
    // stays good; the unit's data reads cover every plane.
    ASSERT_EQ(sim_nand_mark_partial_page(nand(), &b, 0x2), NO_ERROR);

    const std::string log = start_after_cut();
    EXPECT_NE(log.find("Wn!!! discard all eor data id 0"), std::string::npos);
    EXPECT_NE(log.find("Skip data copyback: idx 0"), std::string::npos);
    EXPECT_EQ(pmp()->data_loss_type, RSVD_PBA_READ_ERROR);
    EXPECT_EQ(state_of(loc_of(saved[0].orig)), SIM_PG_ERASED);
    EXPECT_EQ(pmp()->pf_rsvd_data[0].copybk_done, 0);
}

// A backup area written by hand: a map-log unit whose chunk list stops short
// of a full unit (one chunk per 4 KiB slot) is discarded, its home untouched.
TEST_F(PfCopyback, IncompleteMapLogUnitIsDiscarded)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    const std::vector<xt_u64> arm = armed();
    freeze_rvn(kIdx);
    release_drive(kIdx);

    const xt_u32 page_bytes = geo()->num_planes * geo()->plane_page_bytes;
    // Three map-log chunks, then nothing: a full unit holds one per 4 KiB slot.
    std::vector<xt_u8> unit(page_bytes, 0);
    for (xt_u32 k = 0; k < 3; k++) {
        std::vector<xt_u8> block(4096, (xt_u8)(0x11 * (k + 1)));
        xt_u32 clen = 0;
        const xt_u32 n = sim_chunk_build(block.data(), (7000 + k) | (3ull << 50), false, unit.data() + k * SIM_UNIT_BYTES,
                                         &clen);
        ASSERT_EQ(n, SIM_CHUNK_RAW_BYTES);
    }
    program(loc_of(arm[0]), unit);
    // Home: page 0 of a block well inside the card, on the first die.
    sim_hw_addr home_a{};
    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media()), arm[0], &home_a), NO_ERROR);
    home_a.block = geo()->num_blk / 2;
    home_a.page = 0;
    const xt_u64 home = sim_hw_encode(sim_drive_descriptor(media()), &home_a);
    std::vector<xt_u8> map(page_bytes, 0);
    pf_rsvd_meta e{};
    e.orig_pba_hw = home & kPba40;
    e.flush_pba_hw = arm[0] & kPba40;
    e.stream_id = 3;
    memcpy(map.data(), &e, sizeof e);
    for (xt_u32 m = PF_BACKUP_DATA_ENTRIES; m < PF_BACKUP_ENTRIES; m++) program(loc_of(arm[m]), map);

    const std::string log = start_after_cut();
    EXPECT_NE(log.find("uncompleted data id 0, stream 3"), std::string::npos);
    EXPECT_NE(log.find("Discard data copyback idx 0 stream 3"), std::string::npos);
    EXPECT_NE(log.find("Copyback write are done, total num 1"), std::string::npos);
    EXPECT_EQ(state_of(loc_of(home)), SIM_PG_ERASED);
}

// The start copied the backup back and its hand-back was cut while it
// erased the backup: the data dies go first, so the map still lists a unit
// whose page reads erased. The next start knows the backup was used: it
// copies nothing, writes over no home and reports no loss.
TEST_F(PfCopyback, BackupWhoseEraseWasCutIsNotCopiedAgain)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    const std::vector<xt_u64> arm = armed();
    const std::vector<Saved> saved = write_and_cut(7000, 3);
    ASSERT_FALSE(saved.empty());
    std::string log = start_after_cut();
    ASSERT_NE(log.find("Copyback write are done"), std::string::npos);
    ASSERT_EQ(pmp()->data_loss, 0);
    std::vector<std::vector<xt_u8>> homes;
    for (const Saved &s : saved) homes.push_back(die_page(loc_of(s.orig)));

    // The erase of the first data die completed before the cut; the map's
    // dies were never reached. In recover mode the card saves nothing.
    sim_pf_report rep{};
    ASSERT_EQ(sim_drive_power_cut(media(), &rep), NO_ERROR);
    EXPECT_FALSE(rep.dumped);
    freeze_rvn(kIdx);
    release_drive(kIdx);
    ASSERT_EQ(sim_drive_power_on(media()), NO_ERROR);
    const sim_nand_loc first = loc_of(arm[0]);
    sim_nand_status st{};
    ASSERT_EQ(sim_nand_erase(nand(), first.die, first.block, (xt_u8)((1u << geo()->num_planes) - 1), 0, &st),
              NO_ERROR);
    ASSERT_EQ(state_of(loc_of(arm[PF_BACKUP_DATA_ENTRIES])), SIM_PG_PROGRAMMED) << "the map page is still there";

    log = start_after_cut();
    EXPECT_NE(log.find("Found backup map page at block 1"), std::string::npos);
    EXPECT_NE(log.find("the backup was copied back by an earlier start"), std::string::npos);
    EXPECT_EQ(log.find("discard all eor data"), std::string::npos);
    EXPECT_EQ(pmp()->data_loss, 0);
    EXPECT_EQ(pmp()->data_loss_type, 0);
    EXPECT_EQ(pmp()->pf_copyback_cnt, 0u);
    for (size_t i = 0; i < saved.size(); i++) EXPECT_TRUE(die_page(loc_of(saved[i].orig)) == homes[i]) << "unit " << i;
}

// The start after a cut loads the partial system-stream unit the card saved
// and writes system blocks at the open system block's append point, which is
// that unit's home, before it hands the backup back; a second cut there (in
// recover mode the card saves nothing) leaves the home programmed with other
// data and the unit still only in the backup. The next start loads the unit
// from the backup all the same, whatever its home reads: the map pages and
// trims it holds are nowhere else. A backup the drive went on past (a
// checkpoint ends the block beyond the home) holds an old unit: it is not
// laid over what was written since. The blocks written at the home read back.
TEST_F(PfCopyback, PartialSystemUnitIsLoadedAgainOverAHomeWrittenSince)
{
    enum Home { kWritten, kCutWhileProgrammed, kWrittenAndCheckpointed };
    const char *const what[] = {"home written", "home cut while programmed", "home written, then a checkpoint"};
    for (const Home h : {kWritten, kCutWhileProgrammed, kWrittenAndCheckpointed}) {
        SCOPED_TRACE(what[h]);
        std::remove(image_.c_str());
        done_.clear();
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_TRUE(reaches_run(ccp_));
        Issuer who;
        write_system(who, 9000, 2);
        for (qlmError s : who.st) ASSERT_EQ(s, NO_ERROR);
        sim_pf_report rep{};
        ASSERT_EQ(sim_drive_power_cut(media(), &rep), NO_ERROR);
        ASSERT_TRUE(rep.dumped);
        freeze_rvn(kIdx);
        release_drive(kIdx);
        ASSERT_EQ(sim_drive_power_on(media()), NO_ERROR);
        done_.clear();

        std::string log = start_after_cut();
        ASSERT_NE(log.find("partial mapge data load only"), std::string::npos) << "no partial system unit was saved";
        const xt_u64 home_sw = pmp()->pf_mpage_sw_pba;
        const xt_u32 cnt = pmp()->pf_mpage_cnt;
        ASSERT_NE(cnt, 0u);
        const std::vector<xt_u8> unit(static_cast<const xt_u8 *>(pmp()->pf_mapge_buf),
                                      static_cast<const xt_u8 *>(pmp()->pf_mapge_buf) + (size_t)cnt * 4096);
        const sim_nand_loc home = loc_of(remap_xlat(ccp_->blk_ctrl, home_sw));
        ASSERT_EQ(state_of(home), SIM_PG_ERASED);

        // This start's own system blocks, a whole die page of them, go to the
        // home; the card programs the page.
        if (h != kCutWhileProgrammed) {
            Issuer more;
            write_system(more, 12000, ccp_->cf.page_data_unit);
            for (qlmError s : more.st) ASSERT_EQ(s, NO_ERROR);
            for (int i = 0; i < 200000 && state_of(home) != SIM_PG_PROGRAMMED; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            ASSERT_EQ(state_of(home), SIM_PG_PROGRAMMED);
        }
        if (h == kWrittenAndCheckpointed) {
            ASSERT_EQ(rvn_start_checkpoint(kIdx), NO_ERROR);
            rvn_wait_checkpoint_write_done(kIdx);
        }
        ASSERT_EQ(sim_drive_power_cut(media(), &rep), NO_ERROR);
        EXPECT_FALSE(rep.dumped) << "the cut came in recover mode";
        freeze_rvn(kIdx);
        release_drive(kIdx);
        ASSERT_EQ(sim_drive_power_on(media()), NO_ERROR);
        if (h == kCutWhileProgrammed) {
            ASSERT_EQ(sim_nand_mark_partial_page(nand(), &home, (xt_u8)((1u << geo()->num_planes) - 1)), NO_ERROR);
        }

        log = start_after_cut();
        EXPECT_EQ(pmp()->data_loss, 0);
        if (h != kCutWhileProgrammed) expect_all_read_back();
        if (h == kWrittenAndCheckpointed) {
            EXPECT_EQ(log.find("partial mapge data load only"), std::string::npos);
            EXPECT_EQ(pmp()->pf_mpage_cnt, 0u) << "the block FTL is offered no unit";
            stop_process();
            continue;
        }
        EXPECT_NE(log.find("partial mapge data load only"), std::string::npos);
        EXPECT_EQ(pmp()->pf_mpage_sw_pba, home_sw);
        ASSERT_EQ(pmp()->pf_mpage_cnt, cnt);
        EXPECT_EQ(memcmp(pmp()->pf_mapge_buf, unit.data(), unit.size()), 0) << "the unit as the card saved it";
        stop_process();
        if (HasFailure()) return;
    }
}

// A damaged map: an entry whose home the card cannot address at all, and
// one whose die has no good plane, name no place a unit can go back to.
// Each is a loss; the copy back ends and writes nothing.
TEST_F(PfCopyback, EntryWithNoPlaceToGoIsDataLoss)
{
    struct Case {
        const char *what;
        xt_u64 orig;  // 0: a page well inside the card
        xt_u8 bd_pl_mask;
        const char *expect;
    } const cases[] = {
        {"home outside the card", 0xFFF005FFFFull, 0, "Data copyback target cannot be read: idx 0"},
        {"no good plane", 0, 0xF, "backup map entry dropped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(image_.c_str());
        ASSERT_EQ(start_process(), NO_ERROR);
        const std::vector<xt_u64> arm = armed();
        freeze_rvn(kIdx);
        release_drive(kIdx);
        const xt_u32 page_bytes = geo()->num_planes * geo()->plane_page_bytes;
        program(loc_of(arm[0]), std::vector<xt_u8>(page_bytes, 0));
        sim_hw_addr home_a{};
        ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media()), arm[0], &home_a), NO_ERROR);
        home_a.block = geo()->num_blk / 2;
        home_a.page = 0;
        const xt_u64 home = c.orig ? c.orig : sim_hw_encode(sim_drive_descriptor(media()), &home_a);
        std::vector<xt_u8> map(page_bytes, 0);
        pf_rsvd_meta e{};
        e.orig_pba_hw = home & kPba40;
        e.flush_pba_hw = arm[0] & kPba40;
        e.bd_pl_mask = c.bd_pl_mask;
        e.stream_id = 0;
        memcpy(map.data(), &e, sizeof e);
        for (xt_u32 m = PF_BACKUP_DATA_ENTRIES; m < PF_BACKUP_ENTRIES; m++) program(loc_of(arm[m]), map);

        const std::string log = start_after_cut();
        EXPECT_NE(log.find(c.expect), std::string::npos);
        EXPECT_NE(log.find("Copyback write are done"), std::string::npos);
        EXPECT_EQ(pmp()->data_loss, 1);
        if (!c.orig) {
            EXPECT_EQ(state_of(loc_of(home)), SIM_PG_ERASED);
        }
        stop_process();
    }
}

}  // namespace

namespace {

using namespace pf_stack;

// The whole start after a power cut: host data on stream 0, garbage-collection
// data on stream 1 and system blocks on stream 6 sit in the stream buffers at
// the cut; the card saves them in the backup area, and the next process
// copies them back and scans the open blocks. Every acknowledged block reads
// back bit for bit through the map entry its write returned; the system
// blocks of a partial unit wait, loaded, for the block FTL's map recovery.
TEST_F(PfStack, PowerCutWithBufferedStreamsComesBackWithEveryAcknowledgedBlock)
{
    Issuer who;
    ASSERT_NO_FATAL_FAILURE(run_and_write_streams(who, 3, 3, 2));

    sim_drive *media = qlmv_media(d_);
    sim_pf_report rep{};
    ASSERT_EQ(sim_drive_power_cut(media, &rep), NO_ERROR);
    EXPECT_TRUE(rep.dumped);
    EXPECT_EQ(rep.dropped, 0u);
    ASSERT_GE(rep.saved, 2u) << "units of more than one stream were buffered";
    freeze_rvn(kIdx);
    release_drive(kIdx);
    ASSERT_EQ(sim_drive_power_on(media), NO_ERROR);
    stop_process();

    (void)qlm_os_console_take();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("It's a power loss"), std::string::npos);
    EXPECT_NE(log.find("Copyback write are done, total num"), std::string::npos);
    EXPECT_NE(log.find("Complete power loss handling."), std::string::npos);
    // The block FTL is told of the power loss until it says it dealt with it.
    EXPECT_EQ(rvn_report_pf(kIdx), 1);
    EXPECT_EQ(rvn_report_gsd(kIdx), 0);
    rvn_pf_flag_clean(kIdx);
    EXPECT_EQ(rvn_report_pf(kIdx), 0);
    // The system blocks fill only part of their unit: that partial map page
    // is loaded for the block FTL's map recovery, not written back.
    EXPECT_NE(log.find("partial mapge data load only"), std::string::npos);
    pf_protection_mgr *pmp = ccp_->pfp_mgr;
    const xt_u8 *mpage = static_cast<const xt_u8 *>(pmp->pf_mapge_buf);
    std::vector<Written> home;
    for (const Written &w : done_) {
        if (w.stream != RVN_SYS_STREAM) {
            home.push_back(w);
            continue;
        }
        bool found = false;
        for (xt_u32 k = 0; k < pmp->pf_mpage_cnt && !found; k++)
            found = memcmp(mpage + (size_t)k * 4096, w.data.data(), 4096) == 0;
        EXPECT_TRUE(found) << "system block " << std::hex << w.entry << " is in the loaded map page";
    }
    done_ = home;
    expect_all_read_back();
}

}  // namespace

namespace {

using namespace pf_stack;

// After an orderly stop a card whose pages take several program passes finds
// the backup area empty and the system-band tail saved: the start takes the
// open blocks from the checkpoint as they are (no open-block scan), puts each
// active block back on its open queue, and every acknowledged block reads
// back; the drive closes in order again.
TEST_F(PfStack, OrderlyStopOnAMultiPassCardSkipsTheOpenBlockScan)
{
    model_ = SIM_CARD_T5_SMALL;
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_TRUE(reaches_run(ccp_));
    Issuer who;
    write_host(who, 1000, 3, 4);
    write_system(who, 9000, ccp_->cf.page_data_unit);
    for (qlmError s : who.st) ASSERT_EQ(s, NO_ERROR);
    close_in_order();

    (void)qlm_os_console_take();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("there is no backup data"), std::string::npos);
    EXPECT_NE(log.find("GSD active_block"), std::string::npos);
    EXPECT_EQ(log.find("BT_PF_SCAN"), std::string::npos) << "the open blocks are not scanned";
    EXPECT_EQ(rvn_report_pf(kIdx), 0) << "an orderly stop is no power loss";
    EXPECT_EQ(rvn_report_gsd(kIdx), 1);
    expect_all_read_back();
    close_in_order();
}

}  // namespace
