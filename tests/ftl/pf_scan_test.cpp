// Open-block scan and recovery finish on the scheduler's test drive: the
// end of the scan, the open-queue rebuild in sequence order, the slot
// linking into an open queue, the helpers of the tail search; whole starts
// after a power cut run in tests/platform (drive restart, power-cut campaign).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "act_blk.h"
#include "bootload.h"
#include "bpage_locator.h"
#include "cp_writer.h"
#include "free_fifo.h"
#include "pf_finish.h"
#include "pf_scan.h"
#include "pf_tail.h"
#include "program_order.h"
#include "sblock_layout.h"
#include "sched_fixture.h"

namespace {

template <class T> T val(T v) { return v; }

struct ScanDrive : SchedDrive {
    ScanDrive()
    {
        run_until(STS_WAIT_BPAGE_LOAD);
        if (!step_until(BT_LOAD_PADDING_DONE)) abort();
        init_blk_fifo(bcp);
        (void)log();
        pfp.buf = pfp.bpage;
    }
    ~ScanDrive() { cp_writer_ctx_free(&pfp); }
    BLOCK_MANAGER &bm() { return bcp->block_manager; }
    qlm_blk_fifo &fifo() { return bm().blk_fifo; }
    bool step_until(xt_u32 st, int max = 5000)
    {
        for (int i = 0; i < max && pfp.bt_page_load_state != st; i++) {
            bt_page_load_task(&pfp);
            qlm_os_clock_advance_us(1000);
            poll();
            // The scheduler's read-retry step: erased pages are retried.
            read_retry_task_new(ccp->flash_mgr);
            poll();
        }
        return pfp.bt_page_load_state == st;
    }
    // Opens superblock sb for `stream` on an idle slot with the given status
    // and sequence id; answers the slot.
    xt_u16 open_slot(xt_u16 sb, xt_u8 stream, xt_u8 status, xt_u32 seq)
    {
        const xt_u16 s = blk_que_pop(&fifo(), PENDING_IDX_FIFO);
        create_skip_maps(bcp, sb, stream);
        qlm_active_blk &a = fifo().blk_list[s];
        memset(&a, 0, sizeof(a));
        a.blk_id = sb;
        a.stream = stream;
        a.status = status;
        a.seq_id = seq;
        a.total_sblk_sz = get_sblock_space(bcp, sb, 1);
        a.append_PBA = get_first_pba(bcp, sb);
        bm().blockTable[sb].status = status;
        bm().blockTable[sb].total_aval_len = (xt_u32)a.total_sblk_sz;
        return s;
    }
};

TEST(PfScan, NothingToScanEndsInOneStep)
{
    struct {
        xt_u8 gsd_as_pf;
        xt_u32 next;
    } cases[] = {{0, BT_PF_CLEANUP_BLKFIFO}, {1, BT_PF_ERASE_BACKUP_BLK}};
    for (const auto &c : cases) {
        ScanDrive d;
        d.pfp.gsd_as_pf = c.gsd_as_pf;
        d.bcp->free_erase_die = 5;
        d.pfp.bt_page_load_state = BT_PF_SCAN;
        bt_page_load_task(&d.pfp);
        EXPECT_EQ(d.pfp.bt_page_load_state, c.next);
        EXPECT_EQ(d.pfp.scan_act_blk, (xt_u32)RVN_ACT_BLK_SLOTS);
        EXPECT_EQ(d.pfp.scan_open_blk, 3u);
        EXPECT_EQ(val(d.bcp->free_erase_die), 0);
        EXPECT_EQ(val(d.bcp->free_sblock), 1);
        EXPECT_TRUE(has(d.log(), "Complete power loss handling."));
    }
}

// An empty active block (its first unit reads erased) is retired with the
// found-erased mark; the scan then ends.
TEST(PfScan, EmptyActiveBlockIsRetired)
{
    ScanDrive d;
    const xt_u16 s = d.open_slot(5, 0, BS_ACTIVE_BLOCK, 3);
    d.pfp.bt_page_load_state = BT_PF_SCAN;
    ASSERT_TRUE(d.step_until(BT_PF_CLEANUP_BLKFIFO));
    EXPECT_EQ(d.fifo().blk_list[s].status, BS_DEALLOCATED_BLOCK);
    EXPECT_EQ(d.fifo().blk_list[s].empty_act_blk, 1);
    EXPECT_EQ(val(d.bm().blockTable[5].erased_by_se), 0x5A);
    EXPECT_EQ(d.pfp.data_loss, 0);
}

// A free block whose first unit the card padded at a flush (zeros, no chunk
// tag) names no stream: the scan takes the block up for the stream it was
// queued with instead of the all-ones end of its header list (stream 7).
TEST(PfScan, FreeBlockStartingWithFlushPaddingKeepsItsStream)
{
    ScanDrive d;
    const xt_u16 sb = 6;
    push_erase_sblock(d.bcp, ERASE_FIFO, sb);
    const xt_u16 queued = d.fifo().blk_que[ERASE_FIFO].head;
    ASSERT_LT(queued, RVN_ACT_BLK_SLOTS);
    const xt_u8 stream = d.fifo().blk_list[queued].stream;
    sim_drive *media = qlmv_media(d.drive);
    sim_hw_addr a{};
    ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media), remap_xlat(d.bcp, get_first_valid_pba_sblock(d.bcp, sb)), &a),
              NO_ERROR);
    const sim_geometry *g = sim_drive_geometry(media);
    const sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
    const std::vector<xt_u8> zeros((size_t)g->num_planes * g->plane_page_bytes, 0);
    sim_nand_status st{};
    ASSERT_EQ(sim_nand_program(sim_drive_nand(media), &loc, (xt_u8)((1u << g->num_planes) - 1), zeros.data(), 0, 0, &st),
              NO_ERROR);

    d.pfp.bt_page_load_state = BT_PF_SCAN;
    ASSERT_TRUE(d.step_until(BT_PF_READPAGE_1));
    EXPECT_EQ(d.pfp.scan_sblock, sb);
    EXPECT_EQ(d.pfp.scan_idx_stream, stream);
    const qlm_active_blk &taken = d.fifo().blk_list[d.pfp.scan_idx_block];
    EXPECT_EQ(taken.blk_id, sb);
    EXPECT_EQ(taken.stream, stream);
    EXPECT_TRUE(has(d.log(), "BT_PF_SCAN_READ 2 scan_idx_stream " + std::to_string(stream)));
}

// An open block cut while its last page was programmed: every unit up to
// the last one holds data, the last reads back failed (not erased). That
// unit ends the block: the block is closed before it as data loss, and the
// scan goes on to the end. On an odd superblock the walk past the last page
// must leave the block too.
TEST(PfScan, UnreadableLastUnitEndsTheOpenBlock)
{
    for (const xt_u16 sb : {4, 5}) {
        SCOPED_TRACE(sb);
        ScanDrive d;
        const xt_u16 s = d.open_slot(sb, 0, BS_OPEN_BLOCK, 3);
        blk_que_append(&d.fifo(), OPEN_HOT_BLK_FIFO, s);
        sim_drive *media = qlmv_media(d.drive);
        const sim_geometry *g = sim_drive_geometry(media);
        // Die pages of the block in program order.
        std::vector<sim_nand_loc> pages;
        d.pfp.scan_sblock = sb;
        xt_u64 p = get_first_valid_pba_sblock(d.bcp, sb);
        for (int n = 0; n < 100000 && pf_in_scan_block(&d.pfp, p); n++, p = get_next_b2n_pba(d.bcp, p, 0, 0)) {
            sim_hw_addr a{};
            ASSERT_EQ(sim_hw_decode(sim_drive_descriptor(media), remap_xlat(d.bcp, p), &a), NO_ERROR);
            const sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
            if (std::none_of(pages.begin(), pages.end(), [&](const sim_nand_loc &l) {
                    return l.die == loc.die && l.block == loc.block && l.page == loc.page;
                }))
                pages.push_back(loc);
        }
        ASSERT_GT(pages.size(), 2u);
        const std::vector<xt_u8> data((size_t)g->num_planes * g->plane_page_bytes, 0x5A);
        const xt_u8 planes = (xt_u8)((1u << g->num_planes) - 1);
        for (size_t k = 0; k + 1 < pages.size(); k++) {
            sim_nand_status st{};
            ASSERT_EQ(sim_nand_program(sim_drive_nand(media), &pages[k], planes, data.data(), 0, 0, &st), NO_ERROR);
        }
        ASSERT_EQ(sim_nand_mark_partial_page(sim_drive_nand(media), &pages.back(), planes), NO_ERROR);

        d.pfp.bt_page_load_state = BT_PF_SCAN;
        ASSERT_TRUE(d.step_until(BT_PF_CLEANUP_BLKFIFO, 100000)) << "state " << d.pfp.bt_page_load_state;
        EXPECT_EQ(qlm_atomic_read(&d.ccp->flag_dev_freeze), 0) << "no assert";
        const std::string log = d.log();
        EXPECT_TRUE(has(log, "does not read back"));
        EXPECT_EQ(d.pfp.data_loss, 1);
        EXPECT_EQ(d.pfp.data_loss_type, ERROR_DURING_SCAN_READ);
        EXPECT_EQ(d.fifo().blk_list[s].status, BS_DATA_LOSS_BLOCK);
        EXPECT_EQ(d.bm().blockTable[sb].status, BS_DATA_LOSS_BLOCK);
        const xt_u64 last = pf_unit_slot(d.bcp, pf_get_last_pba(d.bcp, s), 0);
        EXPECT_LT(val(d.fifo().blk_list[s].lst_val_PBA), last) << "the block ends before its last unit";
        EXPECT_NE(val(d.fifo().blk_list[s].lst_val_PBA), 0u);
    }
}

// Open blocks of one user stream go back into its open queue oldest first;
// all but the newest get their map log flushed, the newest is the block
// whose map log the block FTL rebuilds.
TEST(PfFinish, OpenQueueIsRebuiltInSequenceOrder)
{
    ScanDrive d;
    const xt_u16 newer = d.open_slot(7, 0, BS_ACTIVE_BLOCK, 9);
    const xt_u16 older = d.open_slot(8, 0, BS_ACTIVE_BLOCK, 5);
    d.fifo().blk_list[older].append_PBA = get_first_pba(d.bcp, 8) + 0x40;
    d.pfp.push_open_block = 1;
    d.pfp.bt_page_load_state = BT_PF_CLEANUP_BLKFIFO;
    ASSERT_TRUE(d.step_until(BT_PF_DONE));
    const qlm_blk_que &q = d.fifo().blk_que[OPEN_HOT_BLK_FIFO];
    ASSERT_EQ(q.cnt, 2);
    EXPECT_EQ(q.head, older);
    EXPECT_EQ(d.fifo().blk_elem[older].next, newer);
    EXPECT_EQ(d.fifo().blk_list[older].pf_ml_flush, 1);
    EXPECT_EQ(val(d.fifo().blk_list[older].ml_app_PBA), get_first_pba(d.bcp, 8) + 0x40);
    EXPECT_EQ(d.b2n.mlog_rebuild_blk[0], 7u);
    EXPECT_EQ(d.b2n.pf_b2n_wait[0], 1);
    EXPECT_EQ(qlm_atomic_read(&d.b2n.pf_malog_cal_ready[0]), 0);
    EXPECT_EQ(d.pfp.bt_status, BT_DONE);
    // The hand-back restart erases the backup area and ends at the done
    // state without linking the open queues a second time.
    EXPECT_EQ(d.pfp.gsd_as_pf, 0);
}

// Queue of every slot (BLK_FIFO_NONE for a slot on no queue); a slot on two
// queues, or twice on one, fails the test.
std::vector<xt_u16> queue_of_slots(const qlm_blk_fifo &f)
{
    std::vector<xt_u16> on(RVN_ACT_BLK_SLOTS, BLK_FIFO_NONE);
    for (xt_u16 q = 0; q < RVN_ACT_BLK_QUEUES; q++) {
        xt_u32 n = 0;
        for (xt_u16 s = f.blk_que[q].head; s != BLK_FIFO_NONE && n <= RVN_ACT_BLK_SLOTS; s = f.blk_elem[s].next, n++) {
            EXPECT_EQ(on[s], BLK_FIFO_NONE) << "slot " << s << " linked twice";
            on[s] = q;
        }
        EXPECT_EQ(n, f.blk_que[q].cnt) << "queue " << q;
    }
    return on;
}

TEST(PfFinish, PushOpenSblockLinksAnIdleSlotAndRefusesTheIdleQueue)
{
    ScanDrive d;
    // The slot an earlier recovery closed the block in is on no queue (one
    // on an open queue is taken off it): either goes back to the unused
    // slots, so that no start loses a slot.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked);
        const xt_u16 sb = linked ? 11 : 9;
        const xt_u16 old = d.open_slot(sb, 1, BS_PF_SEALED_USER_BLOCK, 2);
        if (linked) blk_que_append(&d.fifo(), OPEN_GC_BLK_FIFO, old);
        const xt_u16 s = push_open_sblock(d.bcp, OPEN_GC_BLK_FIFO, sb);
        ASSERT_LT(s, RVN_ACT_BLK_SLOTS);
        EXPECT_EQ(d.fifo().blk_list[s].status, BS_PF_SEALED_USER_BLOCK);
        EXPECT_EQ(d.fifo().blk_que[OPEN_GC_BLK_FIFO].tail, s);
        EXPECT_EQ(d.fifo().blk_list[old].blk_id, 0) << "the older slot no longer names the block";
        const std::vector<xt_u16> on = queue_of_slots(d.fifo());
        EXPECT_EQ(on[old], PENDING_IDX_FIFO);
        EXPECT_EQ(on[s], OPEN_GC_BLK_FIFO);
    }
    EXPECT_EQ(d.fifo().blk_que[OPEN_GC_BLK_FIFO].cnt, 2);
    qlm_atomic_set(&d.ccp->flag_dev_freeze, 1);  // the assert only reports
    const xt_u32 idle = d.fifo().blk_que[PENDING_IDX_FIFO].cnt;
    EXPECT_EQ(push_open_sblock(d.bcp, PENDING_IDX_FIFO, 10), BLK_FIFO_NONE);
    EXPECT_EQ(d.fifo().blk_que[PENDING_IDX_FIFO].cnt, idle) << "nothing taken";
}

TEST(PfFinish, SeqNumSortIsAscending)
{
    std::vector<std::vector<xt_u32>> cases = {{9, 5}, {4, 3, 2, 1}, {1, 7, 7, 2}, {0xFFFFFFFF, 0}};
    for (auto v : cases) {
        std::vector<xt_u32> want = v;
        std::sort(want.begin(), want.end());
        seq_num_sort(v.data(), (xt_u32)v.size());
        EXPECT_EQ(v, want);
    }
}

}  // namespace
