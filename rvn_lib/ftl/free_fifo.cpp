// Free-queue reconciliation after a load.
#include "free_fifo.h"

#include "act_blk.h"
#include "log.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {
BLOCK_MANAGER *bm_of(pf_protection_mgr *pmp) { return &pmp->ccp->blk_ctrl->block_manager; }
qlm_blk_fifo *list_of(pf_protection_mgr *pmp) { return &bm_of(pmp)->blk_fifo; }
xt_u8 dev(const pf_protection_mgr *pmp) { return pmp->ccp->rvn_devID; }

// Slot at the end of queue q: cnt - 1 steps from the head, stopping early at
// the end mark. BLK_LL_END for an empty queue.
xt_u16 tail_slot(const qlm_blk_fifo *f, xt_u32 q)
{
    const qlm_blk_que &qu = f->blk_que[q];
    xt_u16 s = qu.head;
    if (qu.cnt == 0 || s == BLK_LL_END) return BLK_LL_END;
    // With cnt 3 the walk takes at most two steps, from the first slot to the third. An end mark
    // met earlier wins over the count, so a count that is too high still yields the last linked
    // slot.
    for (xt_u32 i = 1; i < qu.cnt; i++) {
        // Tested before blk_elem is indexed, so a link that points outside the slot table ends the
        // search instead of being followed.
        if (s >= RVN_ACT_BLK_SLOTS) return BLK_LL_END;
        const xt_u16 n = f->blk_elem[s].next;
        if (n == BLK_LL_END) break;
        s = n;
    }
    // The slot reached by the last step has not been through the loop's range test, so it is
    // tested here.
    return s < RVN_ACT_BLK_SLOTS ? s : BLK_LL_END;
}

// The range test comes first, so callers may pass BLK_LL_END for an empty queue without blk_list
// being indexed by it.
bool slot_open(const qlm_blk_fifo *f, xt_u16 s) { return s < RVN_ACT_BLK_SLOTS && f->blk_list[s].status == BS_ACTIVE_BLOCK; }

// Advances the read index of the ring and leaves the array entry in place. With m_size 8, m_from 7
// wraps to 0. An empty FIFO is left alone, so m_cnt cannot underflow.
void fifo_drop_head(FIFO *f)
{
    if (!f->m_cnt) return;
    f->m_from = f->m_from + 1 >= f->m_size ? 0 : f->m_from + 1;
    f->m_cnt--;
}
}  // namespace

xt_u16 ll_pop(qlm_blk_ll *ll, xt_u16 q)
{
    if (!ll->que || !ll->l_elems || q > ll->l_wqnum) return BLK_LL_END;
    qlm_blk_que *qu = &ll->que[q];
    const xt_u16 h = qu->head;
    if (h == BLK_LL_END || h >= ll->l_size) return BLK_LL_END;
    // The successor becomes the head before the popped slot's link is cut; in the other order the
    // rest of the queue would be lost.
    qu->head = ll->l_elems[h].next;
    ll->l_elems[h].next = BLK_LL_END;
    if (qu->cnt) qu->cnt--;
    // Taking the last slot also resets the tail, so that it does not keep naming a slot that has
    // left the queue.
    if (qu->head == BLK_LL_END) qu->tail = BLK_LL_END;
    return h;
}

xt_u8 free_fifo_search(pf_protection_mgr *pmp, xt_u32 sblock)
{
    const qlm_blk_fifo *f = list_of(pmp);
    for (xt_u32 q = 0; q < FREE_Q_COUNT; q++) {
        xt_u16 s = f->blk_que[q].head;
        // The count and the range test both bound the walk, so a damaged link or a loop in the
        // list cannot make it run on.
        for (xt_u32 i = 0; i < f->blk_que[q].cnt && s < RVN_ACT_BLK_SLOTS; i++) {
            if (f->blk_list[s].blk_id == sblock) return 1;
            s = f->blk_elem[s].next;
        }
    }
    return 0;
}

void free_fifo_sync(pf_protection_mgr *pmp)
{
    qlm_blk_fifo *f = list_of(pmp);
    xt_u16 head[FREE_Q_COUNT];
    // The heads are noted once, before anything is popped, so each queue loses at most one slot
    // here. If queue 0 runs 5, 6 and both slots are open, 5 is popped and 6 becomes the head but
    // is not examined again.
    for (xt_u32 q = 0; q < FREE_Q_COUNT; q++) head[q] = f->blk_que[q].cnt ? f->blk_que[q].head : BLK_LL_END;
    rvn_log(dev(pmp), RVN_PF, PL_ACT,
            "free_fifo_sync: cnt_tlc %xh, cnt_slc %xh, cnt_wl %xh tlc_id %xh, slc_id %xh, wl_id %xh\n",
            f->blk_que[0].cnt, f->blk_que[1].cnt, f->blk_que[2].cnt, head[0], head[1], head[2]);
    // A superblock taken from a free queue and opened before the snapshot
    // leaves the free queue.
    for (xt_u16 s = 0; s < RVN_ACT_BLK_SLOTS; s++) {
        if (!slot_open(f, s)) continue;
        for (xt_u16 q = 0; q < FREE_Q_COUNT; q++)
            if (head[q] == s) ll_pop(&f->blk_ll, q);
    }
}

// Works in three passes: a superblock in both a free queue and the recycle FIFO leaves the FIFO,
// an open slot at the head of a free queue leaves that queue, and open slots then bring the
// superblock table in line.
void checkpoint_cleanup(pf_protection_mgr *pmp)
{
    BLOCK_MANAGER *bm = bm_of(pmp);
    qlm_blk_fifo *f = list_of(pmp);
    FIFO *rc = &bm->recycleBlockFifo;
    for (xt_u32 q = FREE_Q_TLC; q <= FREE_Q_SLC; q++) {
        // Only the tail of the queue is compared with only the head of the recycle FIFO. When both
        // name the same superblock, the free-queue entry is the one that stays.
        const xt_u16 t = tail_slot(f, q);
        if (t == BLK_LL_END || !rc->m_cnt || rc->m_from >= 276) continue;
        if (f->blk_list[t].blk_id != bm->recycleBlockFifoArray[rc->m_from]) continue;
        if (q == FREE_Q_TLC)
            rvn_log(dev(pmp), RVN_PF, PL_ACT,
                    "Clean up block from %d recycle fifo, find same block in TLC free fifo. \n", f->blk_list[t].blk_id);
        // Dropping moves the FIFO's head on, so the SLC turn of the loop compares against the next
        // entry, not the one just removed.
        fifo_drop_head(rc);
    }
    const char *msg[2] = {"Pull id %d block %d from TLC free fifo since it's status is active. \n",
                          "Pull id %d block %d from SLC free fifo since it's status is active. \n"};
    // The heads are read afresh here. FREE_Q_WL takes no part in this pass, although
    // free_fifo_sync covers it.
    for (xt_u16 q = FREE_Q_TLC; q <= FREE_Q_SLC; q++) {
        const xt_u16 h = f->blk_que[q].cnt ? f->blk_que[q].head : BLK_LL_END;
        if (!slot_open(f, h)) continue;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, msg[q], h, f->blk_list[h].blk_id);
        ll_pop(&f->blk_ll, q);
    }
    const xt_u32 nb = pmp->ccp->cf.num_blk;
    for (xt_u16 s = 0; s < RVN_ACT_BLK_SLOTS; s++) {
        if (!slot_open(f, s)) continue;
        const xt_u16 b = f->blk_list[s].blk_id;
        // The slot list is taken as right where the two disagree: a superblock open in its slot
        // but not in the table gets its skip maps and the active status. One that is already
        // active is left as it is.
        if (b >= nb || sblock_status(&bm->blockTable[b]) == BS_ACTIVE_BLOCK) continue;
        rvn_log(dev(pmp), RVN_PF, PL_ACT, "sync active block tables act stream %d, blk stream %dblk status %d",
                f->blk_list[s].stream, bm->blockTable[b].stream, sblock_status(&bm->blockTable[b]));
        create_skip_maps(pmp->ccp->blk_ctrl, b, f->blk_list[s].stream);
        sblock_set_status(&bm->blockTable[b], BS_ACTIVE_BLOCK);
    }
}

xt_u32 free_fifo_capacity(const rvn_controller *ccp, xt_u32 q)
{
    // The SLC and wear-levelling queues hold two superblocks each; fast_cycle_mode changes the TLC
    // queue alone.
    if (q != FREE_Q_TLC) return 2;
    if (ccp->param.fast_cycle_mode) return 4;
    return ccp->cf.free_block_fifo_size;
}

void free_block_sanity_check(pf_protection_mgr *pmp)
{
    const BLOCK_MANAGER *bm = bm_of(pmp);
    const qlm_blk_fifo *f = &bm->blk_fifo;
    const xt_u32 n = bm->numOfSuperBlock < pmp->ccp->cf.num_blk ? bm->numOfSuperBlock : pmp->ccp->cf.num_blk;
    // The flag latches: the scan stops at the first missing superblock, and later calls scan
    // nothing while the flag stays set.
    for (xt_u32 b = 2; b < n && !pmp->free_blk_sanity_check; b++) {
        // The scheduler's check beside the hand-outs and GC's deallocations.
        if (sblock_status(&bm->blockTable[b]) != BS_FREE_BLOCK_ERASED) continue;
        const xt_u32 q = bm->blockTable[b].free_fifo_type;
        // Only a queue filled to its capacity is judged. With a capacity of 2 and one superblock
        // linked, an erased superblock outside the queue raises no alarm.
        if (q >= FREE_Q_COUNT || f->blk_que[q].cnt != free_fifo_capacity(pmp->ccp, q)) continue;
        bool found = false;
        xt_u16 s = f->blk_que[q].head;
        for (xt_u32 i = 0; i < f->blk_que[q].cnt && s < RVN_ACT_BLK_SLOTS && !found; i++) {
            found = f->blk_list[s].blk_id == b;
            s = f->blk_elem[s].next;
        }
        if (!found) {
            rvn_log(dev(pmp), RVN_PF, PL_ACT, "%s: blk %d is missing from free fifo %d\n", __func__, b, q);
            pmp->free_blk_sanity_check = 1;
        }
    }
}

void check_missing_free_fifo(pf_protection_mgr *pmp)
{
    BLOCK_MANAGER *bm = bm_of(pmp);
    FIFO *m = &pmp->ccp->blk_ctrl->missingfreeBlockFifo;
    if (!m->m_cnt || !m->m_array) return;
    const xt_u16 b = (xt_u16)m->m_array[m->m_from];
    if (b >= pmp->ccp->cf.num_blk) return;
    const xt_u32 q = bm->blockTable[b].free_fifo_type;
    // A full queue leaves the entry at the head of the FIFO, to be tried again by a later call.
    if (q >= FREE_Q_COUNT || bm->blk_fifo.blk_que[q].cnt >= free_fifo_capacity(pmp->ccp, q)) return;
    // Linked first, dropped second: a power loss in between leaves the
    // superblock in both, which the repair after the next load resolves.
    push_erase_sblock(pmp->ccp->blk_ctrl, q, b);
    fifo_drop_head(m);
}
