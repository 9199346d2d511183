// Secure erase of the superblocks. Runs on the calling block-FTL thread and
// polls; while it runs the scheduler keeps the free system idle, so the erase
// queue and erase_pending_count belong to it alone.
#include "secure_erase.h"

#include "block.h"
#include "flashmanager.h"
#include "free.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "scheduler_hooks.h"
#include "scheduler_standins.h"
#include "sblock_list.h"

namespace {

// Erases the superblocks from number 2 upward that may hold user data, one after another. The
// outer call resets the state for each superblock and steps the state machine, sleeping 10 us
// between steps. Steps alternate between submitting erases for a batch of dies and waiting for the
// pending count to reach zero, until the die cursor has passed the last die; then wear is counted
// and the superblock marked. State, cursor and current superblock live in the block_ctrl, so a
// device can run only one such erase at a time.
constexpr xt_u32 FIRST_USER_SBLOCK = 2;
constexpr xt_u64 SE_STEP_SLEEP_US = 10;

bool frozen(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }
bool removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->surprising_remove) != 0; }

// Superblocks that may hold user data.
bool se_candidate(const BLOCK_PARAM &b)
{
    // A finished superblock ends as BS_DEALLOCATED_BLOCK, which is itself on this list, so it is
    // the SE_ERASED mark that keeps a second run from erasing it again.
    const xt_u8 st = sblock_status(&b);
    return (st == BS_SEALED_BLOCK || st == BS_DEALLOCATED_BLOCK || st == BS_WL_COLD_BLOCK ||
            st == BS_WL_HOT_CANDIDATE) &&
           b.erased_by_se != SE_ERASED;
}

bool erase_queue_has_slot(rvn_controller *ccp)
{
    qlm_app_queue *q = fm_app_queue(ccp, QLM_HWQ_ERASE);
    // Without an erase queue the answer is no slot, so the state machine stays where it is and its
    // caller polls until the drive freezes or is removed.
    if (!q) return false;
    unsigned long flags;
    linux_spin_lock_irqsave(&q->q_lock, &flags);
    const bool free_slot = fm_free_list(q)->cnt != 0;
    linux_spin_unlock_irqrestore(&q->q_lock, flags);
    return free_slot;
}

void mark_erased(block_ctrl *bcp, xt_u16 sblk)
{
    rvn_controller *ccp = bcp->ccp;
    BLOCK_PARAM &b = bcp->block_manager.blockTable[sblk];
    if (b.erased_by_se != SE_ERASED_KEEP_TIME) {
        const xt_u8 month = ccp->scheduler ? poh_to_month(ccp->scheduler) : 0;
        // Month plus one is stored: power-on month 7 gives 8, and month 0, also used when there is
        // no scheduler, gives 1.
        __atomic_store_n(&b.er_time, (xt_u8)(month + 1), __ATOMIC_RELAXED);   // the retention scan reads it
        rvn_log(ccp->rvn_devID, RVN_BLK, PL_ACT, "%s: block %d, erased_by_se %d, er_time %d, poh time %d\n", __func__,
                sblk, b.erased_by_se, b.er_time, month);
    }
    b.erased_by_se = SE_ERASED;
    sblock_set_status(&b, BS_DEALLOCATED_BLOCK);
    rvn_log(ccp->rvn_devID, RVN_FREE, PL_LOG, "Blk erased state: %d, bcp->free_sblock_se: %d\n", bcp->se_state,
            bcp->free_sblock_se);
}

}  // namespace

// One step; it returns instead of waiting for completions. With 16 dies a batch is 4: the first
// call falls through from the initial state and submits dies 0 to 3, and the cursor then stands at
// 4, 8, 12 and 16 after successive batches.
xt_u32 blk_ftl_secure_erase_sm(block_ctrl *bcp, xt_u16 erase_sblk)
{
    rvn_controller *ccp = bcp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 dies = ccp->sw_cfg.number_of_die;
    switch (bcp->se_state) {
    case SECURE_ERASE_INIT:
        bcp->free_sblock_se = erase_sblk;
        bcp->se_free_erase_die = 0;
        rvn_log(dev, RVN_FREE, PL_LOG, "state: %d eraseSblk %d bcp->free_sblock_se: %d\n", bcp->se_state, erase_sblk,
                bcp->free_sblock_se);
        bcp->se_state = SECURE_ERASE_START_SBLK_ERASING;
        [[fallthrough]];
    case SECURE_ERASE_START_SBLK_ERASING: {
        if (!erase_queue_has_slot(ccp)) return bcp->se_state;
        rvn_log(dev, RVN_FREE, PL_LOG, "state: %d eraseSblk %d bcp->free_sblock_se: %d\n", bcp->se_state, erase_sblk,
                bcp->free_sblock_se);
        const xt_u16 first = bcp->se_free_erase_die;
        // At least one die per batch, so that a card with fewer than four dies still advances.
        // With 9 dies the batch is 2, and the loop's second bound cuts the last batch to die 8
        // alone.
        const xt_u32 batch = dies / 4 ? dies / 4 : 1;
        bool refused = false;
        for (xt_u32 i = 0; i < batch && bcp->se_free_erase_die < dies; i++) {
            // Its own refusal mark: the free system's (erase_refused) is the
            // free system's, whose thread may be erasing meanwhile.
            xt_u8 no = 0;
            (void)erase_block_to(bcp, bcp->free_sblock_se, bcp->se_free_erase_die, 0, 0, &no);
            refused |= no != 0;
            bcp->se_free_erase_die++;
        }
        // A refused erase gets no completion: the whole batch goes again at
        // the next step rather than leaving a die with its old data.
        if (refused) {
            // With dies 4 to 7 in the batch and die 6 refused, the cursor returns to 4 and the
            // state stays put, so the next step submits the four again.
            bcp->se_free_erase_die = first;
            return bcp->se_state;
        }
        bcp->se_state = SECURE_ERASE_SBLK_IN_PROGRESS;
        return bcp->se_state;
    }
    case SECURE_ERASE_SBLK_IN_PROGRESS:
        if (qlm_atomic_read(&bcp->erase_pending_count) != 0) return bcp->se_state;
        if (bcp->se_free_erase_die < dies) {
            rvn_log(dev, RVN_FREE, PL_LOG, "eraseSblk %d, se_free_erase_die: %d\n", erase_sblk,
                    bcp->se_free_erase_die);
            bcp->se_state = SECURE_ERASE_START_SBLK_ERASING;
            return bcp->se_state;
        }
        rvn_log(dev, RVN_FREE, PL_ACT, "state: %d eraseSblk %d bcp->free_sblock_se: %d\n", bcp->se_state, erase_sblk,
                bcp->free_sblock_se);
        {
            // The wear figures are gathered from other threads (the throttle's).
            BLOCK_PARAM &b = bm.blockTable[erase_sblk];
            // The atomic load and store keep readers from a torn value, but the increment as a
            // whole is not atomic: a second writer at the same moment could lose a count.
            __atomic_store_n(&b.hotCount, (xt_u16)(__atomic_load_n(&b.hotCount, __ATOMIC_RELAXED) + 1), __ATOMIC_RELAXED);
        }
        // Wear is counted once per superblock, after its last batch, and only on this transition,
        // so a further step in the done state does not count it again.
        bm.totalHotCount++;
        bm.totalHotCountWithoutInject++;
        if (erase_sblk == 0) bm.blk0HotCountWithoutInject++;
        if (erase_sblk == 1) bm.blk1HotCountWithoutInject++;
        bcp->se_state = SECURE_ERASE_SBLK_DONE;
        mark_erased(bcp, erase_sblk);
        return bcp->se_state;
    case SECURE_ERASE_SBLK_DONE:
        mark_erased(bcp, erase_sblk);
        return bcp->se_state;
    default:
        rvn_log(dev, RVN_FREE, PL_ERR, "FTL panic at function %s line %d\n", __func__, __LINE__);
        FTL_ASSERT(ccp);
        return bcp->se_state;
    }
}

qlmError blk_ftl_secure_erase(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl || !ccp->blk_ctrl->block_manager.blockTable) return ERROR_DEVICE_NOT_READY;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER &bm = bcp->block_manager;
    set_multi_die_erase_mode(ccp->pfp_mgr);
    for (xt_u32 s = FIRST_USER_SBLOCK; s < ccp->cf.num_blk; s++) {
        // Needed for each superblock: with the state left at SECURE_ERASE_SBLK_DONE by the one
        // before, the first step would mark this one erased without submitting an erase.
        bcp->se_state = SECURE_ERASE_INIT;
        if (!se_candidate(bm.blockTable[s])) continue;
        rvn_log(dev_id, RVN_FREE, PL_ACT, "eraseSblk: %d stream: %d\n", s, bm.blockTable[s].stream);
        xt_u32 st = SECURE_ERASE_INIT;
        for (;;) {
            st = blk_ftl_secure_erase_sm(bcp, (xt_u16)s);
            if (st == SECURE_ERASE_SBLK_DONE || frozen(ccp)) break;
            if (removed(ccp)) return ERROR_DEVICE_GONE;
            qlm_usleep(SE_STEP_SLEEP_US);
        }
        // A freeze leaves the loop before the removal test, so removal is tested again here and is
        // reported as such even when the drive is frozen too.
        if (removed(ccp)) return ERROR_DEVICE_GONE;
        if (st != SECURE_ERASE_SBLK_DONE) {
            set_single_die_erase_mode(ccp->pfp_mgr);
            FTL_ASSERT(ccp);
            return ERROR_ASSERT;
        }
        blk_ftl_secure_erase_sm(bcp, (xt_u16)s);
    }
    set_single_die_erase_mode(ccp->pfp_mgr);
    rvn_log(dev_id, RVN_FREE, PL_ACT, "free_block %d \n", bcp->free_sblock);
    if (ccp->map_mgr) get_free_sblock_num(ccp->map_mgr);
    return NO_ERROR;
}
