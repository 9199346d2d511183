// The orderly stop and the power cut of a drive with data buffered on its
// streams, through the entry points the driver uses, on an image file: the
// stop pads and programs every open parity group, puts the open superblocks
// back with their append points and writes its checkpoint; the next process
// reads every acknowledged block back through its map entry. A power cut
// leaves exactly the armed backup units and the backup map in superblock 1
// and in the NOR copy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pf_stack.h"
#include "wear_level.h"

namespace {

using namespace pf_stack;

// Data buffered on streams 0 and 1 at the stop, and system blocks on stream
// 6: each stream's open group is padded and programmed, its open superblock goes back to its open queue
// with the append point in the slot and in the superblock record, and the
// next process reads every block back bit for bit.
TEST_F(PfStack, OrderlyStopPadsOpenGroupsAndReopenReadsEveryBlock)
{
    Issuer who;
    ASSERT_NO_FATAL_FAILURE(run_and_write_streams(who, 9, 5, 0));

    (void)qlm_os_console_take();
    ASSERT_NE(rvn_get_ctrl(kIdx), nullptr);
    gsd_sys_band_tail_pba(kIdx, 2ull << ccp_->cf.sw_off_blk);
    rvnv_destroy_table(kIdx);
    const std::string stop = qlm_os_console_take();
    EXPECT_NE(stop.find("flush_stream_seal is done"), std::string::npos);
    // Stream 0 had posted units past its open group: its flush names the last
    // of them, and the card pads every group up to it.
    const size_t f = stop.find("flush data stream 0 ");
    ASSERT_NE(f, std::string::npos);
    const size_t pp = stop.find("ppba ", f), fp = stop.find("fpba ", f);
    ASSERT_TRUE(pp != std::string::npos && fp != std::string::npos);
    EXPECT_LT(std::stoull(stop.substr(pp + 5), nullptr, 16), std::stoull(stop.substr(fp + 5), nullptr, 16));
    for (int s : {0, 1, 6}) {
        EXPECT_NE(stop.find("Padding, sblock "), std::string::npos);
        EXPECT_NE(stop.find(", stream " + std::to_string(s) + "\n"), std::string::npos) << "stream " << s;
        EXPECT_NE(stop.find("stream " + std::to_string(s) + " add "), std::string::npos)
            << "stream " << s << "'s open block goes back to its open queue";
    }
    stop_process();

    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    EXPECT_TRUE(reaches_run(ccp_));
    EXPECT_EQ(ccp_->is_gsd, 1);
    // The scan stepped back over the card's padding to the data: every open
    // block keeps a stream that has an open queue.
    for (const qlm_active_blk &a : ccp_->blk_ctrl->block_manager.blk_fifo.blk_list) {
        if (a.blk_id && (a.status == BS_ACTIVE_BLOCK || a.status == BS_OPEN_BLOCK)) {
            EXPECT_TRUE(a.stream <= 2 || a.stream == RVN_SYS_STREAM) << "block " << a.blk_id << " stream " << (int)a.stream;
        }
    }
    expect_all_read_back();
    close_in_order();
}

// Sustained writes on a running drive: host data on stream 0 moves on to a
// new superblock three times in a row (the switch is asked for by the
// read-disturb mark, which a full superblock of this card would take too long
// to reach), each old superblock gets its map log on stream 3 once all it
// booked is programmed, is padded up to its padding target and sealed;
// garbage-collection, wear-levelling and system writes go on beside. No map-log padding
// lands in the next map-log block. Every acknowledged block reads back bit
// for bit through its map entry, before an orderly close and after the
// reopen.
TEST_F(PfStack, SustainedWritesSwitchAndSealSuperblocksAndReadBack)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_TRUE(reaches_run(ccp_));
    Issuer who;
    b2n_manager_s *b2n = ccp_->b2n_mgr;
    constexpr xt_u32 kSystemPerRound = 2;
    // The block FTL's wear leveller opens its stream-2 target superblock.
    rvn_set_wl_target_padding(kIdx, 1);
    xt_u64 lba = 100000;
    std::vector<xt_u32> sealed;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        write_host(who, lba, 24, 4);
        lba += 24 * 4;
        write_gc(who, 200000 + round * 10, 5);
        write_gc(who, 250000 + round * 10, 3, 2);
        write_system(who, 300000 + round * 10, kSystemPerRound);
        qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
        ASSERT_NE(a, nullptr);
        const xt_u16 blk = a->blk_id;
        __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);
        b2n_wake(b2n);
        for (int i = 0; i < 200 && rvn_get_act_blk(kIdx, 0) == blk; i++) {
            write_host(who, lba, 4, 4);
            lba += 16;
        }
        ASSERT_NE(rvn_get_act_blk(kIdx, 0), (xt_u32)blk) << "stream 0 moved on from superblock " << blk;
        // The programs the old superblock booked fill with the data that
        // follows; then every unit of it is programmed.
        for (int i = 0; i < 100 && qlm_atomic_read(&a->bf2nand_outstanding); i++) {
            write_host(who, lba, 16, 4, false);
            lba += 64;
        }
        for (int i = 0; i < 5000 && qlm_atomic_read(&a->bf2nand_outstanding); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(qlm_atomic_read(&a->bf2nand_outstanding), 0);
        // The block FTL writes the superblock's map log on stream 3.
        std::vector<xt_u8> mlog(2 * 4096, (xt_u8)(0x50 + round));
        WriteCtx mctx;
        mctx.who = &who;
        const size_t before = who.calls();
        ASSERT_EQ(submit_map_log(kIdx, blk, mlog, &mctx), NO_ERROR);
        ASSERT_TRUE(who.wait_for(before + 1));
        const BLOCK_PARAM &bp = ccp_->blk_ctrl->block_manager.blockTable[blk];
        for (int i = 0; i < 30000 && sblock_status(&bp) != BS_SEALED_BLOCK; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sblock_status(&bp), BS_SEALED_BLOCK) << "superblock " << blk;
        sealed.push_back(blk);
    }
    EXPECT_EQ(std::set<xt_u32>(sealed.begin(), sealed.end()).size(), 3u) << "three superblocks were sealed";
    EXPECT_EQ(qlm_os_console_take().find("write overflow"), std::string::npos)
        << "every map-log write lands in the block it names";
    // The block FTL pads its own system stream before it stops the drive:
    // the system blocks fill whole die pages.
    const xt_u32 page_units = ccp_->cf.page_data_unit;
    write_system(who, 300100, page_units - (3 * kSystemPerRound) % page_units);
    for (qlmError s : who.st) ASSERT_EQ(s, NO_ERROR);
    expect_all_read_back();

    close_in_order();
    ASSERT_EQ(start_process(), NO_ERROR);
    EXPECT_EQ(rvn_identify_device(kIdx), DEVICE_READY);
    EXPECT_EQ(ccp_->is_gsd, 1) << "the close was orderly";
    expect_all_read_back();
    close_in_order();
}

// The backup area is armed when the drive runs; a power cut with data in the
// stream buffers leaves the units in exactly the armed data entries, the
// backup map on both map dies naming each, and the same map in the NOR copy.
TEST_F(PfStack, PowerCutLeavesExactlyTheArmedUnitsAndTheBackupMap)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    // Recover mode is left in the last step to running, after the ready.
    ASSERT_TRUE(reaches_run(ccp_));
    sim_drive *media = qlmv_media(d_);
    sim_regs *regs = sim_drive_regs(media);
    const sim_geometry *geo = sim_nand_geometry(sim_drive_nand(media));
    std::vector<xt_u64> armed;
    for (xt_u32 i = 0; i < PF_BACKUP_ENTRIES; i++) {
        xt_u64 hw = 0;
        ASSERT_TRUE(sim_regs_backup_entry(regs, i, &hw)) << i << ": a new card has every die of superblock 1";
        armed.push_back(hw);
    }
    EXPECT_FALSE(sim_regs_recover_mode(regs));
    Issuer who;
    write_host(who, 2000, 3, 4);

    sim_pf_report rep{};
    ASSERT_EQ(sim_drive_power_cut(media, &rep), NO_ERROR);
    // The process ends; the image is looked at before it is let go.
    freeze_rvn(kIdx);
    release_drive(kIdx);
    ASSERT_TRUE(rep.dumped);
    ASSERT_TRUE(rep.map_written);
    EXPECT_GE(rep.saved, 1u);
    EXPECT_EQ(rep.dropped, 0u);

    const qlm_board_nand_type *desc = sim_drive_descriptor(media);
    auto loc_of = [&](xt_u64 hw) {
        sim_hw_addr a{};
        EXPECT_EQ(sim_hw_decode(desc, hw, &a), NO_ERROR);
        return sim_nand_loc{sim_die_index(geo, a.ch, a.ce, a.lun), a.block, a.page};
    };
    ASSERT_EQ(sim_drive_power_on(media), NO_ERROR);
    // Data entries: the first `saved` hold a unit, the rest stay erased.
    for (xt_u32 i = 0; i < PF_BACKUP_DATA_ENTRIES; i++) {
        const sim_nand_loc loc = loc_of(armed[i]);
        EXPECT_EQ(loc.block, (xt_u32)PF_BACKUP_SBLOCK);
        sim_page_state st;
        ASSERT_EQ(sim_nand_page_state(sim_drive_nand(media), &loc, 0, &st, nullptr), NO_ERROR);
        EXPECT_EQ(st, i < rep.saved ? SIM_PG_PROGRAMMED : SIM_PG_ERASED) << "data entry " << i;
    }
    // Map entries: one 16-byte record per saved unit naming the armed entry.
    for (xt_u32 m = PF_BACKUP_DATA_ENTRIES; m < PF_BACKUP_ENTRIES; m++) {
        const sim_nand_loc loc = loc_of(armed[m]);
        std::vector<xt_u8> unit(SIM_UNIT_BYTES);
        sim_nand_status st{};
        ASSERT_EQ(sim_nand_read(sim_drive_nand(media), &loc, 0, 1, 0, unit.data(), &st), NO_ERROR);
        for (xt_u32 n = 0; n < PF_MAP_PAGE_ENTRIES; n++) {
            pf_rsvd_meta e;
            memcpy(&e, unit.data() + sizeof(e) * n, sizeof(e));
            if (n < rep.saved) {
                EXPECT_NE(e.orig_pba_hw, 0u) << n;
                EXPECT_EQ(e.flush_pba_hw, armed[n] & 0xFFFFFFFFFFull) << n;
            } else {
                EXPECT_EQ(e.orig_pba_hw, 0u) << "map entry " << n << " is empty";
            }
        }
    }
    // NOR copy: 12-byte entries ended by the marker.
    std::vector<xt_u8> nor(PF_NOR_MAP_READ_MAX + 4);
    ASSERT_EQ(sim_nor_read(sim_drive_nor(media), PF_NOR_MAP_SECTOR * 4096, (xt_u32)nor.size(), nor.data()),
              NO_ERROR);
    xt_u32 marker = 0;
    memcpy(&marker, nor.data() + PF_NOR_ENTRY_BYTES * rep.saved, 4);
    EXPECT_EQ(marker, PF_NOR_MAP_END);
    for (xt_u32 n = 0; n < rep.saved; n++) {
        xt_u32 w[3];
        memcpy(w, nor.data() + PF_NOR_ENTRY_BYTES * n, sizeof w);
        const xt_u64 flush = (w[1] >> 16) | ((xt_u64)(w[2] & 0xFFFFFF) << 16);
        EXPECT_EQ(flush, armed[n] & 0xFFFFFFFFFFull) << n;
    }
}

}  // namespace

// After an orderly close the next process takes new writes on every
// stream and programs them into the superblocks it reopened: once the block
// FTL has reported its map logs, every block written before and after the
// restart reads back, and again after one more close and reopen.
TEST_F(PfStack, WritesGoOnAfterAnOrderlyCloseAndReopen)
{
    Issuer who;
    ASSERT_NO_FATAL_FAILURE(run_and_write_streams(who, 9, 5, 0));
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_TRUE(reaches_run(ccp_));
    // The start paged the cut parity back into the card: no queue owes
    // write credits it never took.
    for (xt_u32 q = 0; fm_app_queue(ccp_, q); q++)
        EXPECT_GE(qlm_atomic_read(&fm_app_queue(ccp_, q)->acmd_otd), 0) << "queue " << q;
    // Each reopened superblock keeps the stream that wrote it, the
    // garbage-collection one too, whose chunks were first written on
    // stream 0.
    const BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
    for (const qlm_active_blk &a : bm.blk_fifo.blk_list) {
        if (a.blk_id && (a.status == BS_ACTIVE_BLOCK || a.status == BS_OPEN_BLOCK)) {
            EXPECT_EQ(a.stream, bm.blockTable[a.blk_id].stream) << "block " << a.blk_id;
        }
    }
    for (xt_u32 s = 0; s < 3; s++) {
        open_blk_ml_update rec{0xFFFF, 0, 0};
        pf_maplog_update_stream(kIdx, &rec, s);
    }
    Issuer again;
    write_host(again, 20000, 24, 4);
    write_gc(again, 25000, 5);
    write_system(again, 29000, ccp_->cf.page_data_unit);
    for (qlmError s : again.st) ASSERT_EQ(s, NO_ERROR);
    expect_all_read_back();
    close_in_order();

    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_TRUE(reaches_run(ccp_));
    expect_all_read_back();
    close_in_order();
}

namespace {

class MapLogStream : public PfStack {
protected:
    // Moves stream 0 on from its open superblock (the read-disturb mark asks
    // for the switch) and writes host data until every unit the old one
    // booked is programmed, so that its map log is due: the old superblock.
    xt_u16 move_host_on(Issuer &who, xt_u64 &lba)
    {
        b2n_manager_s *b2n = ccp_->b2n_mgr;
        write_host(who, lba, 24, 4);
        lba += 96;
        qlm_active_blk *a = get_act_blk(b2n, 0, 0, 1);
        EXPECT_NE(a, nullptr);
        if (!a) return 0;
        const xt_u16 blk = a->blk_id;
        __atomic_store_n(&a->rd_distb_in, 1, __ATOMIC_RELEASE);
        b2n_wake(b2n);
        for (int i = 0; i < 200 && rvn_get_act_blk(kIdx, 0) == blk; i++, lba += 16) write_host(who, lba, 4, 4);
        EXPECT_NE(rvn_get_act_blk(kIdx, 0), (xt_u32)blk) << "stream 0 moved on from superblock " << blk;
        for (int i = 0; i < 100 && qlm_atomic_read(&a->bf2nand_outstanding); i++, lba += 64)
            write_host(who, lba, 16, 4, false);
        EXPECT_TRUE(wait_until([&] { return qlm_atomic_read(&a->bf2nand_outstanding) == 0; }));
        return blk;
    }
    static bool wait_until(const std::function<bool()> &cond)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!cond() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cond();
    }
};

// The block's map-log stream takes nothing of its map log after the block's
// last map-log write (only its own padding): a second map log, right behind
// the first or after the seal, is refused at once instead of waiting in the
// card's buffer for good, and the block's state says its map log is closed,
// then, once its slot is closed, that no slot holds it. The next block's map
// log goes on as before.
TEST_F(MapLogStream, AMapLogAfterTheBlocksLastWriteIsRefused)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    ASSERT_TRUE(reaches_run(ccp_));
    Issuer who;
    xt_u64 lba = 100000;
    const xt_u16 blk = move_host_on(who, lba);
    ASSERT_NE(blk, 0);
    std::vector<xt_u8> mlog(2 * 4096, 0x5A), again(2 * 4096, 0xA5);
    Issuer late_who;
    WriteCtx mctx, late;
    mctx.who = &who;
    late.who = &late_who;
    size_t before = who.calls();
    ASSERT_EQ(submit_map_log(kIdx, blk, mlog, &mctx), NO_ERROR);
    rvn_ml_state st{};
    EXPECT_TRUE(!rvn_ml_blk_state(kIdx, blk, &st) || st.ml_closed) << "right behind its last map-log write";
    EXPECT_EQ(submit_map_log(kIdx, blk, again, &late), BLK_IS_SEALED) << "right behind its last map-log write";
    ASSERT_TRUE(who.wait_for(before + 1));
    const BLOCK_PARAM &bp = ccp_->blk_ctrl->block_manager.blockTable[blk];
    ASSERT_TRUE(wait_until([&] { return sblock_status(&bp) == BS_SEALED_BLOCK; })) << "superblock " << blk;
    // The slot closes after the seal's completion (on the completion path).
    EXPECT_TRUE(wait_until([&] { return !rvn_ml_blk_state(kIdx, blk, &st); }))
        << "a closed slot that still names the block does not hold it";
    EXPECT_EQ(submit_map_log(kIdx, blk, again, &late), BLK_IS_SEALED) << "after the seal";

    const xt_u16 next = move_host_on(who, lba);
    ASSERT_NE(next, 0);
    before = who.calls();
    ASSERT_EQ(submit_map_log(kIdx, next, mlog, &mctx), NO_ERROR);
    ASSERT_TRUE(who.wait_for(before + 1));
    const BLOCK_PARAM &np = ccp_->blk_ctrl->block_manager.blockTable[next];
    EXPECT_TRUE(wait_until([&] { return sblock_status(&np) == BS_SEALED_BLOCK; })) << "superblock " << next;
    EXPECT_EQ(late_who.calls(), 0u) << "a refused write never calls back";
    EXPECT_EQ(qlm_os_console_take().find("write overflow"), std::string::npos)
        << "every map-log write lands in the block it names";
    for (qlmError s : who.st) EXPECT_EQ(s, NO_ERROR);
    expect_all_read_back();
    close_in_order();
}

}  // namespace
