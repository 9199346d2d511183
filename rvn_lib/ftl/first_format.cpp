// First-format task and the reserve-block remap.
#include "first_format.h"
#include "read_scrub.h"
#include "block_diag.h"
#include "scheduler.h"

#include <algorithm>

#include "address.h"
#include "bbd.h"
#include "block_diag.h"
#include "bbd_scan.h"
#include "bootload.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "health.h"
#include "free.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

namespace {

// Runs the first format as a table of small steps and builds the remap it depends on. mf_init_task
// calls the step for mf_init_state, and that step either sets the next state or leaves it alone,
// so that it runs again on the next call. The scans leave one bad-plane bitmap per superblock and
// die in fblock; create_remap_table turns these into the remap row and the per-die reserve lists,
// then has the bitmaps re-indexed by logical superblock. Only after that are superblocks 0 and 1
// erased and the free system started.
xt_u8 dev_of(const block_ctrl *bcp) { return bcp->ccp->rvn_devID; }

// Mask with one bit per plane, at most four: 2 planes give (1 << 2) - 1 = 3, and 4 planes give 15.
// create_remap_table compares a die's bitmap with it to tell a wholly bad die-block from a partly
// bad one.
xt_u8 all_planes(const block_ctrl *bcp)
{
    const xt_u32 np = std::min<xt_u32>(bcp->geo.cf->num_hw_pl, 4);
    return (xt_u8)((1u << np) - 1);
}

// Sums the bad planes over all dies of row s. The row means a physical superblock before
// remap_bad_bitmap has run and a logical one afterwards, so the meaning of s depends on when this
// is called.
xt_u32 sblock_bad_planes(const block_ctrl *bcp, xt_u32 s)
{
    xt_u32 n = 0;
    for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++) n += count_planes(bcp, bcp->block_manager.fblock[s][d].bad_bitmap);
    return (xt_u16)n;
}

// The text is passed as an argument to "%s", so a percent sign in it is printed and not taken as a
// format.
void mf_log_extra(block_ctrl *bcp, const char *text)
{
    rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "%s", text);
    qld_dbgmsg_extra_1(0, dev_of(bcp), RVN_BLK, PL_ACT, "%s", text);
}

// Physical superblock behind a remap-row value.
xt_u32 remap_source(const block_ctrl *bcp, xt_u16 value)
{
    // Outside fast cycle mode the row holds the physical number itself. In that mode the low
    // superblocks are stored through fast_cycle_remap, so the index k whose entry matches is the
    // physical one; a value found nowhere in the pool stands for itself.
    if (!blk_fast_cycle_mode(bcp)) return value;
    for (xt_u32 k = 0; k < RVN_FAST_CYCLE_BLOCKS; k++)
        if ((xt_u16)bcp->fast_cycle_remap[k] == value) return k;
    return value;
}

// Inverse of remap_source. create_remap_table writes the row with this function and
// remap_bad_bitmap reads it back with the other, so a change to one needs the same change in the
// other.
xt_u16 remap_value(const block_ctrl *bcp, xt_u32 phys)
{
    return blk_fast_cycle_mode(bcp) && phys < RVN_FAST_CYCLE_BLOCKS ? (xt_u16)bcp->fast_cycle_remap[phys] : (xt_u16)phys;
}

// ---- One function per state -----------------------------------------------

void mf_go(block_ctrl *bcp, xt_u8 st) { bcp->mf_init_state = st; }

// Resting step: the state stays as it is until set_mf_state or another writer changes it.
void mf_nothing(block_ctrl *) {}

// When the buffers cannot be allocated the state is left unchanged, so the next call resets the
// scan and tries again. Nothing has been switched off by then.
void mf_init(block_ctrl *bcp)
{
    bbd_reset_scan(bcp);
    if (bbd_alloc_buffers(bcp) != NO_ERROR) {
        rvn_log(dev_of(bcp), RVN_BLK, PL_ERR, "%s: no memory for the scan buffers\n", "mf_init_task");
        return;
    }
    bcp->bctx.rbuf[0] = 0xFF;
    // Scrambler and sequential read stay off through all following states, on the skip path too,
    // until mf_start_free_sys turns them on again.
    qlm_scrambler_dis(bcp);
    qlm_seq_read_disable(bcp);
    // Without a scan the machine goes straight to the remap state, where mf_remap sees the same
    // condition and only recounts the existing tables.
    if (mf_skip_scan(bcp)) {
        mf_go(bcp, MF_BBD_REMAP);
        return;
    }
    mf_go(bcp, MF_BBD_READ_MARKER);
    mf_log_extra(bcp, "Start bad block detection.via BB marker\n");
}

void mf_read_marker(block_ctrl *bcp)
{
    // A group whose reads could not all be queued is completed on the next
    // pass before it is evaluated.
    if (bbd_read(bcp) == NO_ERROR) mf_go(bcp, MF_BBD_CHECK_MARKER);
}

// Polls without blocking: while reads are outstanding it returns with the state unchanged. A zero
// result from bbd_check sends the machine back to read the next group, so the read and check
// states alternate until the marker scan is done.
void mf_check_marker(block_ctrl *bcp)
{
    if (!bbd_read_finished(bcp->ccp->flash_mgr)) return;
    mf_go(bcp, bbd_check(bcp) ? MF_BBD_MODE_TRANS : MF_BBD_READ_MARKER);
}

// Chooses whether a second scan through OTP follows. NAND types other than 2, 3 and 5 go directly
// to the remap, as does a card that refuses the feature command, so the marker scan's result is
// then the only input.
void mf_mode_trans(block_ctrl *bcp)
{
    const xt_u8 t = bcp->geo.cf->nand_type;
    if (t != 2 && t != 3 && t != 5) {
        mf_go(bcp, MF_BBD_REMAP);
        return;
    }
    if (set_feature_before_OTP(bcp->ccp) != NO_ERROR) {
        // A card that does not answer the feature command has no OTP scan.
        rvn_log(dev_of(bcp), RVN_BLK, PL_ERR, "%s: OTP access refused, scan skipped\n", "mf_init_task");
        mf_go(bcp, MF_BBD_REMAP);
        return;
    }
    // Element 0 of bbd_marker is the entry count and the list starts at element 1. The count is
    // carried across the reset because mf_comp still needs it to size the marker list.
    const xt_u32 marker_cnt = bcp->bctx.bbd_marker[0];
    bbd_reset_scan(bcp);
    bcp->bctx.bbd_marker[0] = marker_cnt;
    mf_log_extra(bcp, "Start bad block detection.via OTP\n");
    mf_go(bcp, MF_BBD_READ_OTP);
}

// Differs from the marker read: any result except ERROR_ASSERT moves on to the check, while
// ERROR_ASSERT keeps the state so that the read is issued again on the next pass.
void mf_read_otp(block_ctrl *bcp)
{
    if (bbd_otp_read(bcp) != ERROR_ASSERT) mf_go(bcp, MF_BBD_CHECK_OTP);
}

void mf_check_otp(block_ctrl *bcp)
{
    if (!bbd_read_finished(bcp->ccp->flash_mgr)) return;
    mf_go(bcp, otp_bbd_check(bcp, nullptr) ? MF_BBD_COMP : MF_BBD_READ_OTP);
}

// Sorts both lists and reports how they differ. The remap is not built from these lists but from
// the bitmaps in fblock.
void mf_comp(block_ctrl *bcp)
{
    bbd_context *c = &bcp->bctx;
    // The limit is applied in 64 bits before the value is narrowed, so a huge count becomes
    // BBD_LIST_MAX instead of wrapping to a small number. It also keeps the sort inside the list.
    const xt_u32 otp = (xt_u32)std::min<xt_u64>(c->bbd_otp[0], BBD_LIST_MAX);
    const xt_u32 mf = (xt_u32)std::min<xt_u64>(c->bbd_marker[0], BBD_LIST_MAX);
    if (otp) bbd_sort(bcp->ccp, c->bbd_otp + 1, otp);
    if (mf) bbd_sort(bcp->ccp, c->bbd_marker + 1, mf);
    print_diff_mf_bbd(bcp->ccp, otp, mf, c->bbd_otp + 1, c->bbd_marker + 1);
    // Pairs with set_feature_before_OTP in mf_mode_trans; the machine reaches this state only by
    // the path on which that call succeeded.
    clear_feature_after_OTP(bcp->ccp);
    mf_go(bcp, MF_BBD_REMAP);
}

// Frees the scan buffers on both paths, since the bitmaps now hold what the scan found. If the
// reserve lists cannot be built, the early return keeps the machine in this state and no erase is
// started.
void mf_remap(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = &bcp->block_manager;
    bbd_free_buffers(bcp);
    if (mf_skip_scan(bcp)) {
        rescan_mfbb_cnt(bcp);
    } else {
        if (create_remap_table(bcp) == ERROR_ASSERT) return;
        bm->mf_total_bbd = get_total_bb_cnt(bcp->ccp);
    }
    // Prepares the erase loop: mf_wait_single_erase waits for this counter to reach zero, and the
    // two cursors start at die 0 of superblock 0.
    qlm_atomic_set(&bcp->erase_pending_count, 0);
    bcp->free_erase_die = 0;
    bcp->free_sblock = 0;
    if (bcp->ccp->pfp_mgr) assign_version_id(bcp->ccp->pfp_mgr, 3);
    bm->version_id = 3;
    mf_go(bcp, MF_CARD_IS_FORMATED);
}

// Starts one batch of erases, at most erase_group dies of the current superblock, with 0 taken as
// 1. With 8 dies and a group of 3 the batches are 3, 3 and 2 dies, and mf_wait_single_erase waits
// for each batch before the next one starts.
void mf_card_is_formated(block_ctrl *bcp)
{
    const xt_u32 group = bcp->ccp->erase_group ? bcp->ccp->erase_group : 1;
    const xt_u32 dies = bcp->ccp->sw_cfg.number_of_die;
    for (xt_u32 i = 0; i < group && bcp->free_erase_die < dies; i++) {
        erase_block(bcp, bcp->free_sblock, bcp->free_erase_die, 0, 0);
        bcp->free_erase_die++;
    }
    mf_go(bcp, MF_WAIT_SINGLE_ERASE);
}

// Has three outcomes: erases pending, so it sleeps a millisecond and keeps the state; dies left in
// this superblock, so another batch; or the superblock is done and the cursor moves to the next.
void mf_wait_single_erase(block_ctrl *bcp)
{
    if (qlm_atomic_read(&bcp->erase_pending_count) != 0) {
        qlm_usleep(1000);
        return;
    }
    if (bcp->free_erase_die < bcp->ccp->sw_cfg.number_of_die) {
        mf_go(bcp, MF_CARD_IS_FORMATED);
        return;
    }
    bcp->free_erase_die = 0;
    bcp->free_sblock++;
    // Tested after the increment: 1 starts superblock 1, and 2 ends the loop, so exactly
    // superblocks 0 and 1 are erased.
    if (bcp->free_sblock <= 1) {
        rvn_log(dev_of(bcp), RVN_BLK, PL_ACT, "Clean card initialization erase sblock %d\n", bcp->free_sblock);
        mf_go(bcp, MF_CARD_IS_FORMATED);
    } else {
        mf_go(bcp, MF_START_FREE_SYS);
    }
}

void mf_start_free_sys(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // Accounts for the erases just finished, one for each of the two superblocks and so two in the
    // totals. The counters without injected wear move by the same amounts.
    bm->blockTable[0].hotCount++;
    bm->blockTable[1].hotCount++;
    bm->blk0HotCountWithoutInject++;
    bm->blk1HotCountWithoutInject++;
    bm->totalHotCount += 2;
    bm->totalHotCountWithoutInject += 2;
    qlm_seq_read_enable(bcp);
    qlm_scrambler_restore(bcp);
    // From here the address translation applies the remap.
    if (bcp->ccp && bcp->ccp->scheduler) bcp->ccp->scheduler->card_is_formated = 1;
    // Compares the whole value with 1, while mf_skip_scan ignores bit 1: a value of 3 skips the
    // scan but does not clear injected bad blocks here.
    if (bcp->ccp->clean == 1) clear_injected_bb(bcp);
    start_free_system(bcp);
    rvn_reset_read_scrub(dev_of(bcp));
    mf_go(bcp, MF_FREE_BLOCK);
}

// Holds the format until both free queues are stocked: queue 0 with 4 blocks in fast cycle mode or
// the configured FIFO size otherwise, and queue 1 with 2.
void mf_free_block(block_ctrl *bcp)
{
    const qlm_blk_que *q = bcp->block_manager.blk_fifo.blk_que;
    const xt_u32 want = blk_fast_cycle_mode(bcp) ? 4 : bcp->geo.cf->free_block_fifo_size;
    if (q[0].cnt < want || q[1].cnt < 2) return;
    pf_protection_mgr *pfp = bcp->ccp->pfp_mgr;
    // The checkpoint position and version start from 0 before the request is made. If
    // start_checkpoint returns ERROR_ASSERT, the state stays and all of this is repeated on the
    // next pass.
    pfp->bpage_pba = 0;
    set_cp_ver(pfp, 0);
    if (start_checkpoint(pfp) != ERROR_ASSERT) mf_go(bcp, MF_FIRST_CP);
}

void mf_first_cp(block_ctrl *bcp)
{
    // The request is taken by the writer on a later pass: the first
    // checkpoint is written once nothing is pending and the writer is idle.
    const pf_protection_mgr *pfp = bcp->ccp->pfp_mgr;
    if (pfp->cp_wr_state == 0 && qlm_atomic_read(&pfp->checkpoint_cnt) == 0) mf_go(bcp, MF_FINISHED);
}

using mf_step_fn = void (*)(block_ctrl *);
// Indexed directly by the state value, so the order must follow the enum in first_format.h. A
// state added to the enum without an entry here would leave a null pointer at the end, which
// mf_init_task would call.
const mf_step_fn kMfSteps[MF_STATE_COUNT] = {
    mf_nothing,           // MF_BBD_IDLE
    mf_init,              // MF_BBD_INIT
    mf_read_marker,       // MF_BBD_READ_MARKER
    mf_check_marker,      // MF_BBD_CHECK_MARKER
    mf_mode_trans,        // MF_BBD_MODE_TRANS
    mf_read_otp,          // MF_BBD_READ_OTP
    mf_check_otp,         // MF_BBD_CHECK_OTP
    mf_comp,              // MF_BBD_COMP
    mf_remap,             // MF_BBD_REMAP
    mf_card_is_formated,  // MF_CARD_IS_FORMATED
    mf_wait_single_erase, // MF_WAIT_SINGLE_ERASE
    mf_nothing,           // MF_WAIT_BLK0_ERASE
    mf_start_free_sys,    // MF_START_FREE_SYS
    mf_free_block,        // MF_FREE_BLOCK
    mf_first_cp,          // MF_FIRST_CP
    mf_nothing,           // MF_FINISHED
};

} // namespace

// Stores any value; the range is checked by mf_init_task at the next step.
void set_mf_state(block_ctrl *bcp, xt_u8 st) { bcp->mf_init_state = st; }
xt_u8 get_mf_state(block_ctrl *bcp) { return bcp->mf_init_state; }

xt_u8 mf_skip_scan(const block_ctrl *bcp)
{
    const xt_u8 clean = bcp->ccp->clean;
    const pf_protection_mgr *pfp = bcp->ccp->pfp_mgr;
    // Bit 1 of clean is masked out: 0 and 2 ask for the scan, while 1 and 3 skip it. An mfb_step
    // of 1 forces the scan whatever clean says.
    return (clean & ~2u) != 0 && !(pfp && pfp->mfb_step == 1);
}

void mf_init_task(block_ctrl *bcp)
{
    const xt_u8 st = bcp->mf_init_state;
    // Checked before the table is indexed, as a larger value would fetch a function pointer from
    // beyond its end.
    if (st >= MF_STATE_COUNT) {
        FTL_PANIC(bcp->ccp);
        return;
    }
    kMfSteps[st](bcp);
}

// ---- Reserve lists and the remap table ------------------------------------

qlmError update_rsvblk_list(block_ctrl *bcp, xt_u32 block, xt_u32 entity, xt_u8 skip_map, xt_u8 bad_flag)
{
    // One array per die serves both kinds of entry: bad blocks grow upward from rsvBad_tail and
    // donors grow downward from rsvDonor_tail. Each tail names the next slot to write. This
    // function does not compare the two tails; create_remap_table does so after each die.
    BLOCK_MANAGER *bm = &bcp->block_manager;
    if (entity >= bcp->geo.num_blk_entrity) return ERROR_INVALID_PARAM;
    RESERVE_BLOCK_STRUCT *list = bm->rsvBlockList[entity];
    if (bad_flag) {
        const xt_u32 tail = bm->rsvBad_tail[entity];
        if (tail >= RSV_LIST_ENTRIES) {
            rvn_log(dev_of(bcp), RVN_SYS, PL_ERR, "tail %d\n", tail);
            FTL_ASSERT(bcp->ccp);
            return ERROR_ASSERT;
        }
        // Only the low 12 bits of the block number are kept, so stored numbers run from 0 to 4095.
        list[tail].blockID = block & 0xFFF;
        list[tail].status = RB_BAD_BLOCK;
        list[tail].bad_bitmap = skip_map;
        bm->rsvBad_tail[entity] = (xt_u16)(tail + 1);
        // Clears the number in the slot after the new entry, unless the new entry took the last
        // slot.
        if (tail + 1 < RSV_LIST_ENTRIES) list[tail + 1].blockID = 0;
        return NO_ERROR;
    }
    const xt_u32 idx = bm->rsvDonor_tail[entity];
    // Index 0 is refused because the tail is unsigned and could not step below it.
    if (idx >= RSV_LIST_ENTRIES || idx == 0) {
        rvn_log(dev_of(bcp), RVN_SYS, PL_ERR, "donorindex %d\n", idx);
        FTL_ASSERT(bcp->ccp);
        return ERROR_ASSERT;
    }
    list[idx].blockID = block & 0xFFF;
    list[idx].status = RB_DONOR;
    list[idx].bad_bitmap = skip_map;
    bm->rsvDonor_tail[entity] = (xt_u16)(idx - 1);
    // Slot 1 is still written, but using it reports the list as exhausted. Starting from tail 255,
    // slots 255 down to 2 take 254 donors without error, and the next one gets ERROR_ASSERT.
    if (idx == 1) {
        rvn_log(dev_of(bcp), RVN_SYS, PL_ERR, "donorindex %d\n", 0);
        FTL_ASSERT(bcp->ccp);
        return ERROR_ASSERT;
    }
    return NO_ERROR;
}

qlmError create_remap_table(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 dev = dev_of(bcp);
    const xt_u32 thr = retired_bb_threshold(bcp);
    rvn_log(dev, RVN_BLK, PL_ACT, "Creating remap table...\n");

    // Kept in ascending order of count, so worst[0] is the entry to beat. The zeroed entries are
    // placeholders that any superblock can push out.
    struct pair {
        xt_u16 count;
        xt_u16 sblock;
    } worst[MF_MAX_DONOR_SBLOCKS] = {};
    // Superblock 0 is left out, so it can never become a donor.
    for (xt_u32 s = 1; s < cf->num_blk; s++) {
        const xt_u16 cnt = (xt_u16)sblock_bad_planes(bcp, s);
        if (cnt < worst[0].count) continue;
        // Drop the smallest; the new pair goes above pairs of equal count.
        xt_u32 i = 0;
        // Shifts smaller and equal counts down by one and puts the new pair in the gap. With
        // counts 1, 4, 7 and a new 4, the 1 drops out and the result is 4, new 4, 7.
        while (i + 1 < MF_MAX_DONOR_SBLOCKS && worst[i + 1].count <= cnt) {
            worst[i] = worst[i + 1];
            i++;
        }
        worst[i] = {cnt, (xt_u16)s};
    }
    rvn_log(dev, RVN_BLK, PL_ACT, "++++Final RSV block list: bad plane thrd: %d\n", thr);
    for (const pair &p : worst) rvn_log(dev, RVN_BLK, PL_LOG, "block: %d, bad pl num: %d\n", p.sblock, p.count);

    // Since the counts ascend, everything from first onward is above the threshold. With a
    // threshold of 4 and counts ending in 2, 5, 9, the last two become donors. Placeholders have
    // count 0 and are never above it.
    xt_u32 first = 0;
    while (first < MF_MAX_DONOR_SBLOCKS && worst[first].count <= thr) first++;
    const xt_u32 ndonor = MF_MAX_DONOR_SBLOCKS - first;
    pair donors[MF_MAX_DONOR_SBLOCKS];
    std::copy(worst + first, worst + MF_MAX_DONOR_SBLOCKS, donors);
    // Back to ascending superblock number, because the walk below meets physical numbers in that
    // order and looks only at the next donor.
    std::sort(donors, donors + ndonor, [](const pair &a, const pair &b) { return a.sblock < b.sblock; });
    rvn_log(dev, RVN_BLK, PL_ACT, "After sorting , the worst %d block\n", ndonor);
    bm->mf_real_bbd = 0;
    for (xt_u32 k = 0; k < ndonor; k++) {
        bm->mf_real_bbd += donors[k].count;
        rvn_log(dev, RVN_BLK, PL_ACT, "block : %d, bad pl num: %d\n", donors[k].sblock, donors[k].count);
    }

    bm->numOfSuperBlock = cf->num_blk - ndonor;
    rvn_log(dev, RVN_BLK, PL_ACT, "rsv donor_block: %d, numofSB: %d\n", ndonor, bm->numOfSuperBlock);
    xt_u16 *row = bm->remapBlockList[0];
    // Entry 0 and the entries from numOfSuperBlock upward keep this zero.
    std::fill(row, row + cf->num_blk, 0);

    qlmError result = NO_ERROR;
    xt_u32 good_bad = 0;
    // The row is the same for every die and is simply written again; what differs per die is the
    // bad-plane sum and the reserve list.
    for (xt_u32 n = 0; n < bcp->geo.num_blk_entrity; n++) {
        xt_u32 phys = 1, k = 0;
        for (xt_u32 l = 1; l < bm->numOfSuperBlock; l++, phys++) {
            // A loop rather than a single test, so neighbouring donors are passed together. With
            // donors 3 and 4, logical 1, 2, 3, 4 map to physical 1, 2, 5, 6.
            while (k < ndonor && donors[k].sblock == phys) {
                phys++;
                k++;
            }
            row[l] = remap_value(bcp, phys);
            good_bad += count_planes(bcp, bm->fblock[phys][n].bad_bitmap);
        }
        bm->rsvDonor_tail[n] = RSV_DONOR_TAIL_BUILT;
        for (xt_u32 j = 0; j < ndonor; j++) {
            const xt_u8 map = bm->fblock[donors[j].sblock][n].bad_bitmap;
            // A die-block of a donor superblock goes to the bad end only if all its planes are
            // bad. With two planes, map 3 is a bad block, while map 1 is a donor that keeps its
            // map.
            result = update_rsvblk_list(bcp, remap_value(bcp, donors[j].sblock), n, map,
                                        (map & all_planes(bcp)) == all_planes(bcp) ? 1 : 0);
            if (result == ERROR_ASSERT) return result;
        }
        // Once the tails meet, bad entries and donors would share slots.
        if (bm->rsvBad_tail[n] >= bm->rsvDonor_tail[n]) {
            FTL_PANIC(bcp->ccp);
            return ERROR_ASSERT;
        }
    }
    // Donor planes were added before the walk, so this sum covers donors and superblocks in use,
    // while total_badpl covers only the latter.
    bm->mf_real_bbd += good_bad;
    bm->total_badpl = good_bad;
    // Must follow the loops above: they read fblock by physical number, and this call overwrites
    // it with rows ordered by logical number.
    remap_bad_bitmap(bcp);
    init_hw2sw_map(bcp);
    rvn_log(dev, RVN_BLK, PL_ACT, "end of remap table. bad plane %d\n", bm->total_badpl);
    return result;
}

void remap_bad_bitmap(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u32 nd = bcp->geo.num_blk_entrity;
    const xt_u32 nch = bcp->geo.num_ch_total;
    const xt_u32 S = (xt_u32)(cf->sw_off_ce - cf->sw_off_gr);
    xt_u8 old[256];
    for (xt_u32 i = 1; i < cf->num_blk; i++) {
        // A physical superblock is never below its logical number, so the
        // ascending copy reads rows not yet rewritten.
        const bool used = i < bm->numOfSuperBlock;
        // Rows past the superblocks in use are not copied from anywhere; their bitmaps are set to
        // 0.
        const xt_u32 src = used ? remap_source(bcp, bm->remapBlockList[0][i]) : 0;
        for (xt_u32 k = 0; k < nd; k++)
            fblock_store_bad(&bm->fblock[i][k], used && src < cf->num_blk ? bm->fblock[src][k].bad_bitmap : 0);
        // Superblock 1, unused rows and layouts with more dies than old can hold keep the plain
        // copy, without the channel and die permutation.
        if (i < 2 || !used || nd > sizeof old) continue;
        const BLOCK_PARAM *bp = &bm->blockTable[i];
        // An all-zero channel map counts as not set and leaves channels as they are; a zero die
        // map is treated likewise.
        const bool ch_set = std::any_of(bp->l2p_ch_map, bp->l2p_ch_map + 16, [](xt_u8 v) { return v != 0; });
        // The permutation is done from a copy, since in place it would read entries it had already
        // replaced.
        for (xt_u32 k = 0; k < nd; k++) old[k] = bm->fblock[i][k].bad_bitmap;
        for (xt_u32 k = 0; k < nd; k++) {
            // Splits the die index into channel and group; the mask needs a power of two for the
            // channel count. With 4 channels, S = 2, no channel map and die map 0x01, index 6 is
            // channel 2 of group 1 and reads entry 2, while index 2 reads entry 6.
            const xt_u32 ch = k & (nch - 1), grp = k >> S;
            const xt_u32 pch = ch_set ? bp->l2p_ch_map[ch] : ch;
            const xt_u32 pdie = bp->l2p_die_map ? (xt_u32)((bp->l2p_die_map >> (4 * grp)) & 0xF) : grp;
            const xt_u32 from = pch + (pdie << S);
            if (from < nd) fblock_store_bad(&bm->fblock[i][k], old[from]);
        }
    }
}

void rescan_mfbb_cnt(block_ctrl *bcp)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 dev = dev_of(bcp);
    // Taken before mf_real_bbd is overwritten below. The first term counts every plane of the
    // superblocks out of use: 2 of them with 2 planes and 4 dies give 16.
    const xt_u32 base =
        (cf->num_blk - bm->numOfSuperBlock) * cf->num_hw_pl * bcp->geo.num_blk_entrity + bm->mf_real_bbd - bm->mf_total_bbd;
    xt_u32 present = 0;
    for (xt_u32 s = 1; s < bm->numOfSuperBlock && s < cf->num_blk; s++) present += sblock_bad_planes(bcp, s);
    for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++)
        if (bm->rsvBad_tail[d] >= bm->rsvDonor_tail[d]) {
            rvn_log(dev, RVN_BLK, PL_ERR, "%s: entity %d, rsvBad_tail %d, rsvDonor_tail %d\n", __func__, d,
                    bm->rsvBad_tail[d], bm->rsvDonor_tail[d]);
            FTL_PANIC(bcp->ccp);
        }
    bm->total_badpl = present;
    bm->mf_real_bbd = base + present;
    rvn_log(dev, RVN_BLK, PL_ACT, "end of remap table. bad plane %d\n", bm->total_badpl);
}

void print_rblock_list(block_ctrl *bcp)
{
    BLOCK_MANAGER *bm = &bcp->block_manager;
    const xt_u8 dev = dev_of(bcp);
    rvn_log(dev, RVN_BLK, PL_ACT, "<<< Bad block list >>>\n");
    for (xt_u32 d = 0; d < bcp->geo.num_blk_entrity; d++) {
        rvn_log(dev, RVN_BLK, PL_ACT, "Entity %3d has %d total MF bad blocks>>> ", d, bm->rsvBad_tail[d]);
        for (xt_u32 i = 0; i < bm->rsvBad_tail[d] && i < RSV_LIST_ENTRIES; i++)
            rvn_log(dev, RVN_BLK, PL_ACT, "%4d ", bm->rsvBlockList[d][i].blockID);
        // The tail is the next free slot, so a tail of 252 means 3 donors, in slots 253 to 255.
        // That is why the loop below starts one above it.
        const xt_u32 donors = bm->rsvDonor_tail[d] < RSV_DONOR_TAIL_BUILT ? RSV_DONOR_TAIL_BUILT - bm->rsvDonor_tail[d] : 0;
        rvn_log(dev, RVN_BLK, PL_ACT, "\nEntity %3d has %d total donor blocks>>>  ", d, donors);
        for (xt_u32 i = bm->rsvDonor_tail[d] + 1u; i < RSV_LIST_ENTRIES; i++)
            rvn_log(dev, RVN_BLK, PL_ACT, "%4d ", bm->rsvBlockList[d][i].blockID);
    }
    rvn_log(dev, RVN_BLK, PL_ACT, "<<< End of bad block list >>>\n");
}
