// Super-block manager: the table's build, parameters, factory format and
// stop; block states and their allowed changes; open FIFOs; open sequence
// numbers; deallocation and hot-read counts.
#include "gc.h"
#include "mem_id_mgr.h"
#include "mpage_trim.h"

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

#include "blk_ftl_coh.h"
#include "kmem_cache_mgr.h"
#include "rvn_controller.h"

#include "blk_ftl/blk_ftl_rig.h"
#include "mempool.h"
#include "qlm_assert.h"

namespace {

// Each test gets its own rig and drive record. SetUp fills the inputs of the manager but builds no
// table, so a test can still change num_block, fast_cycle_mode or assert_pt before it calls
// format(). TearDown stops whatever table is left.
class Mim : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    // Both contexts are fixture members, so the addresses handed to the drive stay valid until
    // TearDown has stopped the manager.
    gc_t gc_ctx{};
    int wl_ctx = 0;

    void SetUp() override
    {
        // Capture starts first and the take then drops older output, so a test that searches the
        // log sees what was printed from here on.
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
        d->num_block = 100;  // more than the rig's card has (62 usable)
        d->default_mem_id_size = 0x10000;
        d->pages_per_blk = 64;
        d->mp_mgr = qlm_mp_mgr_init(QLM_MP_MAX_ORDER, nullptr, "SN");
        d->gc = &gc_ctx;
        d->wl = &wl_ctx;
        __linux_spin_lock_init(&d->wl_gc_spin_lock);
    }
    void TearDown() override
    {
        // A test that stopped the manager itself, or whose build was refused, leaves gpmem_id null
        // and needs no stop. Otherwise gc and wl are set again first, because a stop with a null
        // gc answers ERROR_INVALID_PARAM and would fail the check.
        if (d->gpmem_id) {
            d->gc = &gc_ctx;
            d->wl = &wl_ctx;
            EXPECT_EQ(mim_stop_mem_id_mgr(d), NO_ERROR);
        }
        qlm_mp_mgr_exit(d->mp_mgr, 0);
        qlm_os_console_capture(false);
    }
    // The build must come first, as it creates the table the factory format fills. A failed ASSERT
    // here returns from this helper only; the calling test carries on with its next line.
    void format()
    {
        ASSERT_EQ(mim_multidrive_init(d), NO_ERROR);
        ASSERT_EQ(mim_factory_init(d), NO_ERROR);
    }
    // The pointer is read afresh on each call, since a stop clears it and a new build sets it
    // again.
    mim_mem_id_t *t() { return d->gpmem_id; }
    mim_param_t &p(xt_u32 id) { return t()->ps.param[id]; }
    // The card's count includes two blocks more than the usable ones: 62 usable blocks correspond
    // to a count of 64.
    void set_usable(xt_u32 n) { rig.dev.b()->block_manager.numOfSuperBlock = n + 2; }
    // A block of `stream` in `state`, set as the start-up code does.
    void block(xt_u32 id, xt_u32 stream, xt_u32 state)
    {
        // The fields are written directly, past the checks of mim_set_mem_id_state, so a test can
        // start from a state the manager would refuse to enter.
        p(id).stream = stream;
        p(id).state = state;
    }
    // An expected assert leaves the drive frozen. Both the drive's flag and the rig's device state
    // must be reset before the next step, or a later qlm_drive_frozen check would see the old
    // failure.
    void clear_assert()
    {
        d->flag_dev_freeze = 0;
        rig.dev.clear_assert();
    }
};

TEST_F(Mim, FactoryFormatGivesAnIdleTableWithOneSlotFifos)
{
    format();
    EXPECT_EQ(t()->ps.state, (xt_u32)MIM_1_IDLE);
    EXPECT_EQ(t()->ps.id, MIM_G_MEM_ID);
    EXPECT_EQ(t()->ps.time_stamp, MIM_FACTORY_TIME_STAMP);
    // Entries 0 and 1 are the master-table areas, so the first block for other data is 2.
    EXPECT_EQ(t()->ps.cur_virgin_mem_id, 2u);
    EXPECT_EQ(t()->ps.stream_sel, 1u);
    // The card's 62 usable blocks set the total here, not the 100 configured in num_block.
    EXPECT_EQ(t()->ps.total_user_mem_id, 62u);
    EXPECT_EQ(qlm_atomic_read(&t()->ps.total_free_mem_id), 62);
    EXPECT_EQ(t()->ps.user_mem_id_size, 0x10000u);  // 64 configured pages, 64 on the card
    EXPECT_EQ(t()->ps.sector_size, 4096);
    EXPECT_EQ(t()->ps.fmap_size, 1u);
    EXPECT_EQ(t()->non_psafe.is_mim_init_done, 1u);
    EXPECT_EQ(d->gmap.master_mem_id, 0u) << "the format makes master-table area 0 current";
    for (xt_u32 s = 0; s < MIM_STREAM_NUM; s++) {
        // The saved open FIFO has a single slot, which is why a second open block of a stream is
        // refused. The FIFO outside the saved part has its own, separate size.
        EXPECT_EQ(t()->ps.open_fifo[s].m_size, 1u);
        EXPECT_EQ(t()->non_psafe.open_blk_fifo[s].m_size, MIM_OPEN_BLK_FIFO_SIZE);
    }
    for (xt_u32 i = 0; i < mim_mem_id_count(d); i++) ASSERT_NE(t()->percpu_stat[i], nullptr);
}

TEST_F(Mim, FastCycleDriveHas55UserBlocksAnd57Entries)
{
    // This must be set before the build, because the table's size follows from it: 55 user blocks
    // and the two leading master areas make 57 entries.
    d->fast_cycle_mode = 1;
    format();
    EXPECT_EQ(mim_mem_id_count(d), 57u);
    EXPECT_EQ(t()->ps.total_user_mem_id, 55u);
}

TEST_F(Mim, UsableBlockCountLimits)
{
    // In these rows the lowest accepted count depends on the configuration. With num_block equal
    // to the usable count, 402 passes and 401 fails; with 500 configured and fewer on the card, 15
    // usable blocks still pass and 14 fail.
    struct {
        xt_u32 usable, num_block;
        bool ok;
    } cases[] = {{402, 402, true}, {401, 401, false}, {15, 500, true}, {14, 500, false}};
    ASSERT_EQ(mim_multidrive_init(d), NO_ERROR);
    for (const auto &c : cases) {
        // A refused row leaves the assert set, so each row starts by clearing it.
        clear_assert();
        set_usable(c.usable);
        d->num_block = c.num_block;
        EXPECT_EQ(mim_update_mem_id_parameter(d), c.ok ? NO_ERROR : ERROR_ASSERT) << c.usable << " " << c.num_block;
    }
    // The table was built for 100 blocks, so the drive gets that number back before TearDown stops
    // the manager.
    d->num_block = 100;
}

TEST_F(Mim, BuildRefusesTooManyBlocksAndHonoursTheTestHook)
{
    // One block above the 3000 that another test builds successfully. The refusal leaves no table
    // behind, so the second attempt starts from nothing.
    d->num_block = 3001;
    EXPECT_EQ(mim_multidrive_init(d), ERROR_ASSERT);
    EXPECT_EQ(d->gpmem_id, nullptr);
    clear_assert();
    d->num_block = 100;
    // The block count is valid again, so this refusal can come only from the hook. The hook fires
    // once: assert_pt is back at 0 afterwards.
    d->assert_pt = 2;
    EXPECT_EQ(mim_multidrive_init(d), ERROR_ASSERT);
    EXPECT_EQ(d->assert_pt, 0u);
    EXPECT_NE(qlm_os_console_take().find("trigger assert, index: 2, in base 16: 0x2"), std::string::npos);
}

TEST_F(Mim, StateChangesFollowTheLifecycleAndRefusalsKeepTheState)
{
    format();
    // Each row is one change of state. Setting the state a block already has is accepted, while a
    // sealed block can't go straight to invalid: it has to pass through the candidate and pending
    // states.
    struct {
        xt_u32 from, to;
        bool ok;
    } cases[] = {
        {MIM_INVALID_MEM_ID, MIM_OPEN_HOT_MEM_ID, true},
        {MIM_OPEN_HOT_MEM_ID, MIM_SEALED_MEM_ID, true},
        {MIM_OPEN_COLD_MEM_ID, MIM_PROG_ERR_MEM_ID, true},
        {MIM_SEALED_MEM_ID, MIM_MAX_FREE_SPACE_MEM_ID, true},
        {MIM_GC_CANDIDATE_MEM_ID, MIM_GC_DEALLOC_PENDING_MEM_ID, true},
        {MIM_GC_CANDIDATE_MEM_ID, MIM_SEALED_MEM_ID, true},
        {MIM_OPEN_MASTER_MEM_ID, MIM_SEALED_MASTER_MEM_ID, true},
        {MIM_SEALED_MASTER_MEM_ID, MIM_ERASE_PENDING_MASTER_TABLE_MEM_ID, true},
        {MIM_GC_DEALLOC_PENDING_MEM_ID, MIM_INVALID_MEM_ID, true},
        // A victim whose data could not all be read keeps it, sealed.
        {MIM_GC_DEALLOC_PENDING_MEM_ID, MIM_SEALED_MEM_ID, true},
        {MIM_SEALED_MEM_ID, MIM_SEALED_MEM_ID, true},
        {MIM_INVALID_MEM_ID, MIM_GC_CANDIDATE_MEM_ID, false},
        {MIM_OPEN_HOT_MEM_ID, MIM_OPEN_COLD_MEM_ID, false},
        {MIM_OPEN_HOT_MEM_ID, MIM_INVALID_MEM_ID, false},
        {MIM_SEALED_MEM_ID, MIM_OPEN_HOT_MEM_ID, false},
        {MIM_SEALED_MEM_ID, MIM_INVALID_MEM_ID, false},
        {MIM_INVALID_MEM_ID, MIM_ALLOCATED_MEM_ID, false},
        {MIM_SEALED_MEM_ID, 21, false},
    };
    for (const auto &c : cases) {
        // The starting state is forced in for each row, so no row depends on how the one before it
        // ended.
        block(5, 0, c.from);
        EXPECT_EQ(mim_set_mem_id_state(d, 5, c.to), c.ok ? NO_ERROR : ERROR_INVALID_PARAM) << c.from << "->" << c.to;
        EXPECT_EQ(mim_get_mem_id_state(d, 5), c.ok ? c.to : c.from) << c.from << "->" << c.to;
    }
    // The count is the first id past the table. It is refused with its own code, distinct from the
    // one for a forbidden change.
    EXPECT_EQ(mim_set_mem_id_state(d, mim_mem_id_count(d), MIM_OPEN_HOT_MEM_ID), ERROR_INVALID_MID);
}

TEST_F(Mim, GcSourceStateTakesOnlySealedOrMostFreeBlocks)
{
    format();
    // This setter answers whether it changed the state, not an error code. Sealed blocks may
    // become candidates of either kind, but a block with the most free space may become a GC
    // candidate only. The last row fails on its target, although its source is sealed.
    struct {
        xt_u32 from, to;
        xt_u8 changed;
    } cases[] = {
        {MIM_MAX_FREE_SPACE_MEM_ID, MIM_GC_CANDIDATE_MEM_ID, 1}, {MIM_MAX_FREE_SPACE_MEM_ID, MIM_WL_CANDIDATE_MEM_ID, 0},
        {MIM_SEALED_MEM_ID, MIM_GC_CANDIDATE_MEM_ID, 1},         {MIM_SEALED_MEM_ID, MIM_WL_CANDIDATE_MEM_ID, 1},
        {MIM_OPEN_HOT_MEM_ID, MIM_GC_CANDIDATE_MEM_ID, 0},       {MIM_SEALED_MEM_ID, MIM_GC_DEALLOC_PENDING_MEM_ID, 0},
    };
    for (const auto &c : cases) {
        block(7, 0, c.from);
        EXPECT_EQ(mim_set_gc_src_state(d, 7, c.to), c.changed);
        EXPECT_EQ(p(7).state, c.changed ? c.to : c.from);
    }
}

TEST_F(Mim, OpenFifoHoldsOneBlockPerStream)
{
    format();
    unsigned long f;
    // An empty stream is a normal answer for this call. Peek and pull on an empty FIFO, further
    // down, return MIM_EMPTY_FIFO and freeze the drive, so callers of those must check for
    // emptiness first.
    EXPECT_EQ(get_open_sblock(d, 0), MIM_NONE);  // no assert for an empty stream
    EXPECT_FALSE(qlm_drive_frozen(d));
    EXPECT_EQ(mim_is_open_fifo_empty(d, 0, &f), 1u);
    EXPECT_EQ(mim_push_open_fifo(d, 0, 9, &f), NO_ERROR);
    EXPECT_EQ(mim_is_open_fifo_full(d, 0, &f), 1u);
    EXPECT_EQ(get_open_sblock(d, 0), 9u);
    EXPECT_EQ(mim_peek_open_fifo(d, 0, &f), 9u);
    // The single slot is taken, so the push asserts and block 9 stays the open block; the newcomer
    // doesn't displace it.
    EXPECT_EQ(mim_push_open_fifo(d, 0, 10, &f), ERROR_ASSERT);  // a second open block of the stream
    EXPECT_TRUE(qlm_drive_frozen(d));
    EXPECT_EQ(get_open_sblock(d, 0), 9u);
    clear_assert();
    // Removal by block number frees the slot without a pull, and the next push must then succeed.
    mim_open_fifo_remove_blk(d, 0, 9, &f);
    EXPECT_EQ(mim_is_open_fifo_empty(d, 0, &f), 1u);
    EXPECT_EQ(mim_push_open_fifo(d, 0, 11, &f), NO_ERROR);
    EXPECT_EQ(mim_pull_open_fifo(d, 0, &f), 11u);
    EXPECT_EQ(mim_pull_open_fifo(d, 0, &f), MIM_EMPTY_FIFO);
    EXPECT_TRUE(qlm_drive_frozen(d));
    clear_assert();
    // Stream 1 has had no push in this test, so the peek meets an empty FIFO.
    EXPECT_EQ(mim_peek_open_fifo(d, 1, &f), MIM_EMPTY_FIFO);
    EXPECT_TRUE(qlm_drive_frozen(d));
}

TEST_F(Mim, RemoveClosesTheGapInALongerFifo)
{
    format();
    unsigned long f;
    // A formatted open FIFO has one slot and can't show a gap, so the head of stream 3 is replaced
    // by one over this four-slot array.
    FIFO_TYPE arr[4];
    FIFO q;
    fifo_reset(&q, arr, 4);
    memcpy(&t()->ps.open_fifo[3], &q, sizeof(q));
    // The pushes fill slots 0 to 2 and the pull frees slot 0. Then 23 goes to slot 3 and 24 wraps
    // round to slot 0. With 22 removed from the middle, the entries after it lie on both sides of
    // the wrap, so code that treated the array as flat would break the order.
    for (xt_u32 v : {20u, 21u, 22u}) ASSERT_EQ(mim_push_open_fifo(d, 3, v, &f), NO_ERROR);
    (void)mim_pull_open_fifo(d, 3, &f);
    ASSERT_EQ(mim_push_open_fifo(d, 3, 23, &f), NO_ERROR);
    ASSERT_EQ(mim_push_open_fifo(d, 3, 24, &f), NO_ERROR);  // wraps: 21 22 23 24
    mim_open_fifo_remove_blk(d, 3, 22, &f);
    std::vector<xt_u32> left;
    while (!mim_is_open_fifo_empty(d, 3, &f)) left.push_back(mim_pull_open_fifo(d, 3, &f));
    EXPECT_EQ(left, (std::vector<xt_u32>{21, 23, 24}));
}

TEST_F(Mim, OpeningAColdBlockMakesTheOpenHotBlockNewer)
{
    format();
    unsigned long f;
    block(4, MIM_HOT_STREAM0, MIM_OPEN_HOT_MEM_ID);
    block(5, MIM_COLD_GC, MIM_OPEN_COLD_MEM_ID);
    block(6, MIM_SYS_STREAM, MIM_INVALID_MEM_ID);
    // Block 4 has to stand in the hot stream's FIFO to count as the open hot block when the cold
    // one opens.
    ASSERT_EQ(mim_push_open_fifo(d, 0, 4, &f), NO_ERROR);
    EXPECT_EQ(mim_update_open_mem_id_sequence_number(d, 4, USER_OPEN), NO_ERROR);
    // The first opening takes number 1, kept both in the block's parameters and in its init_seq
    // slot.
    EXPECT_EQ(p(4).open_sequence_number, 1u);
    EXPECT_EQ(t()->ps.init_seq[4], 1u);
    EXPECT_EQ(mim_update_open_mem_id_sequence_number(d, 5, USER_OPEN), NO_ERROR);
    // Opening block 5 takes number 2 for itself and then gives hot block 4 number 3, so the open
    // hot block remains the newest of the two.
    EXPECT_EQ(t()->ps.current_open_mem_id_sequence_number, 3u);  // cold block, then the hot one again
    EXPECT_EQ(p(5).open_sequence_number, 2u);
    EXPECT_EQ(p(4).open_sequence_number, 3u);
    EXPECT_EQ(d->open_cold_blk, 5u);
    // A system block takes a single number, 4, and leaves the hot block's number alone.
    EXPECT_EQ(mim_update_open_mem_id_sequence_number(d, 6, SYS_OPEN), NO_ERROR);
    EXPECT_EQ(p(6).open_sequence_number, 4u);

    block(7, MIM_MASTER, MIM_OPEN_MASTER_MEM_ID);
    // The master stream has no place in this numbering. The refusal uses up no number, so the
    // counter stays at 4.
    EXPECT_EQ(mim_update_open_mem_id_sequence_number(d, 7, USER_OPEN), ERROR_ASSERT);
    EXPECT_EQ(t()->ps.current_open_mem_id_sequence_number, 4u);
}

TEST_F(Mim, OpenSequenceRequestsAMasterTableFlush)
{
    format();
    // The flush is marked as ready by hand and no flusher is started, so a request stays in the
    // counter and can be read.
    d->gmap.mt_flush.init_done = 1;
    block(4, MIM_HOT_STREAM0, MIM_OPEN_HOT_MEM_ID);
    // Renumbering during a rebuild must not ask for a flush, while the same call for a user
    // opening asks for exactly one.
    EXPECT_EQ(mim_update_open_mem_id_sequence_number(d, 4, GLOBAL_REBUILD), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&d->gmap.mt_flush.mt_flush_req), 0);
    EXPECT_EQ(mim_update_open_mem_id_sequence_number(d, 4, USER_OPEN), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&d->gmap.mt_flush.mt_flush_req), 1);
}

// Only the first 1,500 blocks have an opening-sequence slot in the saved
// table; a higher block must not overwrite the fields that follow it.
TEST_F(Mim, HighBlocksLeaveTheFieldsAfterTheSequenceSlotsIntact)
{
    // Both limits are raised before the build, because the smaller card count would otherwise
    // bound the user blocks.
    d->num_block = 3000;
    set_usable(3000);
    format();
    block(2999, MIM_HOT_STREAM0, MIM_OPEN_HOT_MEM_ID);
    // The saved part is copied by value, so a stray write by the calls below shows up as a
    // difference from it.
    const mim_mem_id_psafe_t before = t()->ps;
    EXPECT_EQ(mim_update_open_mem_id_sequence_number(d, 2999, USER_OPEN), NO_ERROR);
    EXPECT_EQ(p(2999).open_sequence_number, 1u);
    EXPECT_EQ(t()->ps.id, MIM_G_MEM_ID);
    EXPECT_EQ(t()->ps.enable[0], before.enable[0]);
    // Block 2999 has no slot, so its number lives in its parameters alone and the whole slot array
    // must stay byte for byte the same.
    EXPECT_EQ(0, memcmp(t()->ps.init_seq, before.init_seq, sizeof(before.init_seq)));
    // Deallocation clears a block's slot as well, so it could write past the array just as the
    // opening could. The pending state is one from which a block may become invalid.
    p(2999).stream = MIM_COLD_GC;
    p(2999).state = MIM_GC_DEALLOC_PENDING_MEM_ID;
    (void)mim_deallocate_blk(d, 2999);
    EXPECT_EQ(t()->ps.id, MIM_G_MEM_ID);
    EXPECT_EQ(t()->ps.type, before.type);
}

TEST_F(Mim, RebuildGivesUnsequencedOpenBlocksASequence)
{
    format();
    unsigned long f;
    block(4, MIM_HOT_STREAM0, MIM_OPEN_HOT_MEM_ID);
    block(8, MIM_WL_HOT_STREAM, MIM_OPEN_WL_MEM_ID);
    // Zero means that the block has no sequence number yet, which is what the rebuild looks for.
    p(8).open_sequence_number = 0;
    ASSERT_EQ(mim_push_open_fifo(d, 0, 4, &f), NO_ERROR);
    ASSERT_EQ(mim_push_open_fifo(d, 2, 8, &f), NO_ERROR);
    EXPECT_EQ(mim_rebuild_global_sequence_number(d), NO_ERROR);
    EXPECT_NE(p(8).open_sequence_number, 0u);
    // The hot block is numbered after the wear-levelling one, so it ends up as the newer.
    EXPECT_GT(p(4).open_sequence_number, p(8).open_sequence_number);
    EXPECT_EQ(d->open_wl_blk, 8u);
    // A second rebuild must be harmless: every open block has a number by now, so the counter may
    // not move.
    const xt_u32 seq = t()->ps.current_open_mem_id_sequence_number;
    EXPECT_EQ(mim_rebuild_global_sequence_number(d), NO_ERROR);  // nothing left without a sequence
    EXPECT_EQ(t()->ps.current_open_mem_id_sequence_number, seq);
}

TEST_F(Mim, DeallocationAnsweredInvalidMidStillCleansUp)
{
    format();  // the table has blocks beyond the card's own count
    // Block 80 lies inside the table of 100 but beyond the 62 usable blocks of the card. The
    // fields below get non-zero values so that clearing them can be seen.
    block(80, MIM_SYS_STREAM, MIM_SEALED_MEM_ID);
    p(80).open_sequence_number = 12;
    p(80).invalid_lba = 7;
    t()->ps.init_seq[80] = 12;
    qlm_atomic_set(&t()->param_nps[80].append_point, 99);
    const xt_32 free0 = qlm_atomic_read(&t()->ps.total_free_mem_id);
    // The error comes back to the caller, yet the block's bookkeeping must be reset all the same,
    // or the block would keep stale counts and an old sequence number.
    EXPECT_EQ(mim_deallocate_blk(d, 80), ERROR_INVALID_MID);
    EXPECT_EQ(p(80).open_sequence_number, 0u);
    EXPECT_EQ(p(80).invalid_lba, 0u);
    EXPECT_EQ(p(80).state, (xt_u32)MIM_INVALID_MEM_ID);
    EXPECT_EQ(t()->ps.init_seq[80], 0u);
    EXPECT_EQ(qlm_atomic_read(&t()->param_nps[80].append_point), 0);
    EXPECT_EQ(t()->param_nps[80].sys_buf_idx, ~0u);
    EXPECT_EQ(qlm_atomic_read(&t()->ps.total_free_mem_id), free0 + 1);  // a system block
}

// The map's per-block counts: added from several threads at once, each on
// the CPU it runs on, they sum to every addition; a block outside the table
// counts nothing; the deallocation clears them.
TEST_F(Mim, MapCountsSumOverCpusAndClearWithTheBlock)
{
    format();
    // Four threads with 5000 rounds each make 20,000 additions, so the invalid count must be
    // 20,000 and the released space 20,000 times 4120, which is 82,400,000 bytes.
    constexpr int kThreads = 4, kAdds = 5000;
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; i++)
        th.emplace_back([this] {
            for (int k = 0; k < kAdds; k++) {
                mim_add_invalid_lba(d, 80, 1);
                mim_add_released_space(d, 80, 4120);
            }
        });
    // The threads are joined before the sums are read, because a total taken while counts are
    // still being added could miss some.
    for (auto &x : th) x.join();
    // The sum is told which field to add by its offset and width: 4 bytes for the invalid count, 8
    // for the released space.
    auto inv = [&](xt_u32 id) { return mim_percpu_sum(d, id, offsetof(mim_percpu_param, invalid_lba_per), 4); };
    auto rel = [&](xt_u32 id) { return mim_percpu_sum(d, id, offsetof(mim_percpu_param, r_space_per), 8); };
    EXPECT_EQ(inv(80), (xt_u64)kThreads * kAdds);
    EXPECT_EQ(rel(80), (xt_u64)kThreads * kAdds * 4120);
    mim_add_invalid_lba(d, mim_mem_id_count(d), 5);  // beyond the table
    EXPECT_EQ(inv(81), 0u);
    // A block the card does not have: the device layer answers at once.
    block(80, 0, MIM_SEALED_MEM_ID);
    (void)mim_deallocate_blk(d, 80);
    EXPECT_EQ(inv(80), 0u);
    EXPECT_EQ(rel(80), 0u);
}

// The lead of a user block's next write unit comes from the device layer's
// count of programmed units: the first unit of an open block with nothing
// written, the fourth once three die pages of data are in; master areas,
// blocks past the table and blocks of other streams assert and answer all
// ones.
TEST_F(Mim, LastUnitLeadOfAnOpenUserBlock)
{
    format();
    const xt_u8 dev = rig.dev.slot;
    block_ctrl *b = rig.dev.b();
    const xt_u32 s = 7;
    block(s, MIM_HOT_STREAM0, MIM_OPEN_HOT_MEM_ID);
    // The block is made active by hand in both the block table and the active list, whose entry
    // carries the amount already programmed.
    b->block_manager.blockTable[s].status = BS_ACTIVE_BLOCK;
    qlm_active_blk *a = &b->block_manager.blk_fifo.blk_list[0];
    a->blk_id = s;
    a->status = BS_ACTIVE_BLOCK;
    a->cp_cpl_sz = 0;
    EXPECT_EQ(get_last_b2n_lead_pba(d, s), rvn_get_b2n_pba(dev, 0, s, 0).pba);
    // The amount is counted in bytes. One die page is the planes times the 4K units per plane
    // times the unit size, so three of them put the next write at unit 3, counting from 0.
    const xt_u64 die_page = (xt_u64)rig.dev.cf.num_sw_pl * b->geo.number_of_4k_per_plane * RVN_UNIT_BYTES;
    a->cp_cpl_sz = 3 * die_page;
    const xt_u64 lead = get_last_b2n_lead_pba(d, s);
    EXPECT_EQ(lead, rvn_get_b2n_pba(dev, 3, s, 0).pba);
    EXPECT_NE(lead, rvn_get_b2n_pba(dev, 0, s, 0).pba);
    EXPECT_FALSE(qlm_drive_frozen(d));

    // Block 9 is open and inside the table, so its stream number is the one thing wrong with it.
    // The other two rows are a master area and the first id past the table.
    block(9, 6, MIM_OPEN_HOT_MEM_ID);
    for (xt_u32 bad : {1u, mim_mem_id_count(d), 9u}) {
        EXPECT_EQ(get_last_b2n_lead_pba(d, bad), ~0ull) << bad;
        EXPECT_TRUE(qlm_drive_frozen(d)) << bad;
        clear_assert();
    }
    // The hand-made active entry is withdrawn before TearDown stops the manager.
    a->status = 0;
}

// A hot-stream placement: write unit `unit` of block `sb`.
mentry hot_placement(xt_u8 dev, xt_u32 sb, xt_u32 unit)
{
    mentry e = rvn_get_b2n_pba(dev, unit, sb, 0);
    e.comp_len = 0x40;
    return e;
}

TEST_F(Mim, HotAppendEntryIsTheNewestOverCpus)
{
    format();
    const xt_u8 dev = rig.dev.slot;
    // Without the per-CPU area the answer is all ones, the same as when it exists but holds no
    // placement.
    EXPECT_EQ(get_hot_append_mentry(d).data, ~0ull);  // no per-CPU positions at all
    d->ua_trim_ap = linux_alloc_percpu(sizeof(mentry), sizeof(mentry));
    ASSERT_NE(d->ua_trim_ap, nullptr);
    const auto at = [&](xt_u32 sb, xt_u32 unit) { return hot_placement(dev, sb, unit); };
    const auto set = [&](int cpu, mentry e) {
        qlm_memcpy(linux_per_cpu_ptr_to_buf(d->ua_trim_ap, cpu), &e, sizeof(e));
    };
    EXPECT_EQ(get_hot_append_mentry(d).data, ~0ull);  // every CPU 0: none
    // Block 9 was opened after block 7, so any placement in block 9 must rank above every unit of
    // block 7.
    p(7).open_sequence_number = 5;
    p(9).open_sequence_number = 8;
    set(0, at(9, 0));
    EXPECT_EQ(get_hot_append_mentry(d).data, at(9, 0).data);
    // The comparisons need a second CPU's slot, so they are left out on a machine with one CPU
    // online.
    if (linux_num_online_cpus() >= 2) {
        // The higher open sequence wins over a later-looking address.
        set(1, at(7, 3));
        EXPECT_EQ(get_hot_append_mentry(d).data, at(9, 0).data);
        // Same block: the later write unit wins, whichever CPU holds it.
        set(0, at(7, 1));
        EXPECT_EQ(get_hot_append_mentry(d).data, at(7, 3).data);
        set(0, at(7, 4));
        EXPECT_EQ(get_hot_append_mentry(d).data, at(7, 4).data);
    }
    // The area is released and its pointer cleared here, so the stop in TearDown doesn't see a
    // freed one.
    linux_free_percpu(d->ua_trim_ap);
    d->ua_trim_ap = nullptr;
}

// The hot stream's next block may have a lower number than the one it
// left: a placement there is newer than any in the block before, and a
// late one in the block before does not take the position back (a trim
// that recorded the old block's position would count the new block's
// writes as older than itself).
TEST_F(Mim, HotPlacementsFollowTheStreamIntoALowerNumberedBlock)
{
    format();
    const xt_u8 dev = rig.dev.slot;
    d->ua_trim_ap = linux_alloc_percpu(sizeof(mentry), sizeof(mentry));
    ASSERT_NE(d->ua_trim_ap, nullptr);
    const auto at = [&](xt_u32 sb, xt_u32 unit) { return hot_placement(dev, sb, unit); };
    p(9).open_sequence_number = 8;
    p(7).open_sequence_number = 9;   // opened after block 9
    // Step 2 is a late write into block 9: its unit 6 loses to unit 0 of block 7 because sequence
    // 8 is below 9. In step 4 unit 1 of block 7 arrives after unit 2, and the position stays at
    // unit 2.
    const struct {
        mentry placed, newest;
    } steps[] = {
        {at(9, 5), at(9, 5)},
        {at(7, 0), at(7, 0)},
        {at(9, 6), at(7, 0)},
        {at(7, 2), at(7, 2)},
        {at(7, 1), at(7, 2)},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        // The thread may change CPUs between steps, so the check reads the newest position over
        // all of them, not one CPU's slot.
        mim_note_hot_placement(d, steps[i].placed);
        EXPECT_EQ(get_hot_append_mentry(d).data, steps[i].newest.data) << "step " << i;
    }
    // A trim names the block of that position, not the stream's open block,
    // which may already be a newer one no write has reached.
    p(11).open_sequence_number = 10;
    unsigned long f = 0;
    // Block 11 becomes the stream's open block with sequence 10 but receives no placement, so the
    // trim must still carry 9, the number of block 7.
    ASSERT_EQ(mim_push_open_fifo(d, MIM_HOT_STREAM0, 11, &f), NO_ERROR);
    mpage_header h{};
    mpage_setup_ua_trim(d, &h, 0);
    EXPECT_EQ(h.ua_trim, 1u);
    EXPECT_EQ(h.ua_seq, 9u);
    linux_free_percpu(d->ua_trim_ap);
    d->ua_trim_ap = nullptr;
}

TEST_F(Mim, SealPendingQueuesOfTheMasterRecordAndTheirPrint)
{
    format();
    master_map_t *m = d->gmap.pmaster;
    ASSERT_NE(m, nullptr);
    // The record keeps its stored layout: its queue heads are unaligned.
    const auto head = [](FIFO *f) {
        FIFO h;
        qlm_memcpy(&h, f, sizeof(h));
        return h;
    };
    const auto put = [](FIFO *f, const FIFO &h) { qlm_memcpy(f, &h, sizeof(h)); };
    FIFO cold = head(&m->seal_pending_cold_fifo), hot = head(&m->seal_pending_hot_fifo);
    EXPECT_EQ(cold.m_size, 2u);
    EXPECT_EQ(cold.m_array, m->seal_pending_cold_fifo_array);
    EXPECT_EQ(hot.m_size, 1u);
    EXPECT_EQ(hot.m_array, m->seal_pending_hot_fifo_array);
    EXPECT_EQ(hot.m_cnt, 0u);

    // After a load the queues keep what they hold and find their arrays.
    ASSERT_TRUE(fifo_push(&cold, 5));
    ASSERT_TRUE(fifo_push(&cold, 7));
    FIFO_TYPE out = 0;
    ASSERT_TRUE(fifo_pull(&cold, &out));
    cold.m_array = nullptr;  // stored heads carry no address
    hot.m_array = nullptr;
    put(&m->seal_pending_cold_fifo, cold);
    put(&m->seal_pending_hot_fifo, hot);
    mim_fifo_init(d, 0);
    cold = head(&m->seal_pending_cold_fifo);
    hot = head(&m->seal_pending_hot_fifo);
    EXPECT_EQ(cold.m_cnt, 1u);
    EXPECT_EQ(cold.m_from, 1u);
    EXPECT_EQ(cold.m_array, m->seal_pending_cold_fifo_array);
    EXPECT_EQ(hot.m_array, m->seal_pending_hot_fifo_array);
    // A stored head that does not fit its array is taken as empty.
    hot.m_from = 4;
    hot.m_cnt = 1;
    put(&m->seal_pending_hot_fifo, hot);
    mim_fifo_init(d, 0);
    hot = head(&m->seal_pending_hot_fifo);
    EXPECT_EQ(hot.m_cnt, 0u);
    EXPECT_EQ(hot.m_from, 0u);

    // Block 7 is still waiting in the cold queue, so the print looks up its state; sealed is
    // printed as 11.
    block(7, MIM_COLD_GC, MIM_SEALED_MEM_ID);
    block(9, MIM_HOT_STREAM0, MIM_OPEN_HOT_MEM_ID);
    p(9).open_sequence_number = 3;
    qlm_atomic_set(&d->gmap.total_wr_cmd_pending, 3);
    d->ua_trim_ap = linux_alloc_percpu(sizeof(mentry), sizeof(mentry));
    mentry ap = rvn_get_b2n_pba(rig.dev.slot, 2, 9, 0);
    ap.comp_len = 0x40;
    qlm_memcpy(linux_per_cpu_ptr_to_buf(d->ua_trim_ap, 0), &ap, sizeof(ap));
    // The print gets a non-null map root, which points to this local variable.
    int root = 0;
    d->gmap.pl2p_orvel = reinterpret_cast<void **>(&root);
    (void)qlm_os_console_take();
    mem_id_mgm_print(d);
    std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("wr cmd pending 3\n"), std::string::npos);
    EXPECT_NE(log.find("cold seal pending 7, state 11\n"), std::string::npos);
    // An empty queue prints no line at all.
    EXPECT_EQ(log.find("hot seal pending"), std::string::npos);
    char want[96];
    std::snprintf(want, sizeof(want), "hot stream append mentry: <0x%llx, %d, %d>\n", (unsigned long long)ap.data,
                  (int)ap.ep_idx, (int)ap.ccp_off);
    EXPECT_NE(log.find(want), std::string::npos);
    EXPECT_LT(log.find("sbid: 9,"), log.find(want));

    // The push changes only the local head's counters, so the head is stored back before the
    // second print can find block 9.
    ASSERT_TRUE(fifo_push(&hot, 9));
    put(&m->seal_pending_hot_fifo, hot);
    mem_id_mgm_print(d);
    log = qlm_os_console_take();
    EXPECT_NE(log.find("hot seal pending 9 state 2\n\n"), std::string::npos);
    // The pointer leads to a local variable, so it is cleared before the test ends and TearDown
    // runs the stop.
    d->gmap.pl2p_orvel = nullptr;
    linux_free_percpu(d->ua_trim_ap);
    d->ua_trim_ap = nullptr;
}

TEST_F(Mim, HotReadCountsIgnoreTheMasterAreas)
{
    format();
    mim_add_hot_read_pending(d, 5, 8);
    mim_read_t list[] = {{0, 3}, {1, 3}, {5, 6}};
    // The last argument is the index of the last entry, not the number of entries: 2 covers all
    // three. Block 5 goes from 8 to 2, and the master areas are skipped, so their counts don't
    // fall below zero.
    EXPECT_EQ(mim_decrement_hot_read_pending(d, list, 2), 0u);
    EXPECT_EQ(mim_hot_read_pending(d, 5), 2);
    EXPECT_EQ(mim_hot_read_pending(d, 0), 0);
    EXPECT_EQ(mim_hot_read_pending(d, 1), 0);
}

// A read-to-compute read's completion counts its super blocks' hot reads
// down and frees its record and context; the two fixed hooks answer their
// values.
TEST_F(Mim, ReadToComputeCompletionCountsHotReadsDown)
{
    format();
    init_memory_module(d->rvn_devID);  // the contexts come from the memory module
    rvn_controller *ccp = rvn_get_ctrl(d->rvn_devID);
    ASSERT_NE(ccp->pkmem_mgr, nullptr);
    mim_add_hot_read_pending(d, 5, 8);
    mim_add_hot_read_pending(d, 6, 4);
    // The completion frees both objects, so they come from the memory module and the test must
    // neither free nor touch them afterwards.
    auto *hot = static_cast<mim_hot_read_rec *>(kmem_malloc(d->rvn_devID, sizeof(mim_hot_read_rec)));
    auto *ctx = static_cast<blk_ftl_r2c_ctx *>(kmem_malloc(d->rvn_devID, sizeof(blk_ftl_r2c_ctx)));
    ASSERT_NE(hot, nullptr);
    ASSERT_NE(ctx, nullptr);
    hot->index = 1;
    hot->read[0] = {5, 8};
    hot->read[1] = {6, 3};
    hot->read[2] = {6, 1};  // beyond index: not counted
    ctx->drive = d;
    // Block 6 starts at 4 and loses 3, leaving 1. If the entry past the index were counted too,
    // the result would be 0.
    ctx->hot = hot;
    EXPECT_EQ(blk_ftl_r2c_cb_callback(ctx, 0), NO_ERROR);
    EXPECT_EQ(mim_hot_read_pending(d, 5), 0);
    EXPECT_EQ(mim_hot_read_pending(d, 6), 1);
    EXPECT_EQ(handle_blk_ftl_r2c_read(d, nullptr), NO_ERROR);
    EXPECT_EQ(blk_ftl_xlat_lba2pba(nullptr, 1234), ~0ull);
    destroy_memory_module(ccp->pkmem_mgr, d->rvn_devID);
    ccp->pkmem_mgr = nullptr;
}

TEST_F(Mim, SecureEraseFormatKeepsSettingsAndTotals)
{
    format();
    // Values other than the format's own defaults are planted, such as 512 against 4096, so a
    // setting that was reset can't pass for one that was kept.
    t()->ps.sector_size = 512;
    t()->ps.enable[0] = 1;
    t()->ps.ns_recover[100] = 0x5A;
    t()->ps.pu_res[7] = 0xA5;
    qlm_atomic64_set(&t()->ps.io_smart_log.host_write_cmds, 1234);
    // Unlike the settings and totals above, this belongs to a single block, and the format must
    // clear it.
    t()->ps.param[9].open_sequence_number = 77;
    ASSERT_NE(d->gmap.pmaster, nullptr);
    // This flag in the master record makes the next format a secure erase, which carries the
    // settings over.
    d->gmap.pmaster->se_in_progress = 1;
    // The pending map size takes effect with the format: 4 must appear both in the saved table and
    // in the drive.
    d->pending_fmap_size = 4;
    d->mpage_pool_ratio = 10;
    ASSERT_EQ(mim_factory_init(d), NO_ERROR);
    EXPECT_EQ(t()->ps.sector_size, 512);
    EXPECT_EQ(t()->ps.enable[0], 1u);
    EXPECT_EQ(t()->ps.ns_recover[100], 0x5A);
    EXPECT_EQ(t()->ps.pu_res[7], 0xA5);
    EXPECT_EQ(qlm_atomic64_read(&t()->ps.io_smart_log.host_write_cmds), 1234);
    EXPECT_EQ(t()->ps.param[9].open_sequence_number, 0u);
    EXPECT_EQ(t()->ps.fmap_size, 4u);
    EXPECT_EQ(d->fmap_size, 4u);
    EXPECT_EQ(t()->ps.flex_map_ratio, 10u);
    d->gmap.pmaster->se_in_progress = 0;
    d->fmap_size = 1;
}

TEST_F(Mim, StopWithoutGcContextRefusesAndKeepsTheTable)
{
    format();
    d->gc = nullptr;
    // The refusal comes before anything is released, so the table stays whole and TearDown can
    // stop it once gc is set again.
    EXPECT_EQ(mim_stop_mem_id_mgr(d), ERROR_INVALID_PARAM);
    EXPECT_NE(d->gpmem_id, nullptr);
}

struct meta_arg {
    blk_ftl_rig *rig;
};
int meta_cond(void *) { return linux_kthread_should_stop(); }
// The thread reports itself running, then sleeps for at most a second at a time, so a missed
// wake-up only delays its end. Leaving through qlm_kthread_end lets the stop find it finished.
int meta_thread(void *arg)
{
    auto *r = static_cast<blk_ftl_rig *>(arg);
    qlm_blk_ftl_thread *self = r->rec(QLM_PRIV_THREAD_SLOT_META_DATA);
    qlm_atomic_set(&self->state, QLM_THRD_RUNNING);
    while (!linux_kthread_should_stop()) (void)qlm_thread_wait_event_timeout(&self->wait, meta_cond, nullptr, HZ);
    qlm_kthread_end(self);
}

TEST_F(Mim, StopEndsTheMetadataFlusherUnlessFrozenAndFreesEverything)
{
    format();
    rig.start(QLM_PRIV_THREAD_SLOT_META_DATA, meta_thread, &rig, "qlm_maplog");
    EXPECT_EQ(mim_stop_mem_id_mgr(d), NO_ERROR);
    EXPECT_EQ(qlm_atomic_read(&rig.rec(QLM_PRIV_THREAD_SLOT_META_DATA)->state), QLM_THRD_STOPPED);
    EXPECT_EQ(d->gpmem_id, nullptr);
    EXPECT_EQ(d->gc, nullptr);
    EXPECT_EQ(d->wl, nullptr);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("Finish meta_data_thread"), std::string::npos);
    EXPECT_LT(log.find("Mpage flush Total_time"), log.find("Finish mem_id_mgm_print"));

    // A frozen drive skips the flusher's hand-shake.
    d->gc = &gc_ctx;
    // The first stop cleared gc and wl, so both are set again before the table is built a second
    // time.
    d->wl = &wl_ctx;
    format();
    // The freeze is set after the format, so it affects the stop alone. No flusher runs in this
    // round, and the stop must not wait for one.
    d->flag_dev_freeze = 1;
    EXPECT_EQ(mim_stop_mem_id_mgr(d), NO_ERROR);
    EXPECT_EQ(qlm_os_console_take().find("Finish meta_data_thread"), std::string::npos);
    d->flag_dev_freeze = 0;
}

}  // namespace
