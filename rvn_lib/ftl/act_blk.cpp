// The active-block list, superblock allocation, closing and deallocation.
#include "act_blk.h"
#include "block_diag.h"

#include <cstring>

#include "address.h"
#include "b2n_manager.h"
#include "free.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "program_order.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "scheduler_standins.h"
#include "support_dump.h"

namespace {

// Polls of an empty free queue before get_sblock gives up (10 us apart: about
// one second).
constexpr xt_u32 FREE_FIFO_WAIT_POLLS = 100001;
constexpr xt_u64 FREE_FIFO_POLL_US = 10;
// Polls of the checkpoint guard (10 us apart).
constexpr xt_u32 CP_WAIT_POLLS = 25000001;
// A checkpoint is requested after this many system-stream deallocations.
constexpr xt_u8 SYS_DEALLOC_PER_CP = 5;

struct fifo_lock {
    block_ctrl *bcp;
    unsigned long flags = 0;
    explicit fifo_lock(block_ctrl *b) : bcp(b) { linux_write_lock_irqsave(&bcp->blk_fifo_lock, &flags); }
    ~fifo_lock() { linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags); }
    void unlock() { linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, flags); }
    void lock() { linux_write_lock_irqsave(&bcp->blk_fifo_lock, &flags); }
};

qlm_blk_fifo *fifo_of(block_ctrl *bcp) { return &bcp->block_manager.blk_fifo; }
BLOCK_PARAM *param_of(block_ctrl *bcp, xt_u32 s) { return &bcp->block_manager.blockTable[s]; }
xt_u8 sys_state(const block_ctrl *bcp) { return sched_system_state(bcp->ccp->scheduler); }

// A crash test point of the hand-out; the crash points run outside the list
// lock, so that the superblock table they print is not read under it.
void crash_point(rvn_controller *ccp, xt_u32 loc)
{
    if (ccp->crash_loc)
        trigger_rvn_crash(ccp, loc);
}

bool valid_sblock(const block_ctrl *bcp, xt_u32 s) { return s < bcp->geo.cf->num_blk; }

void log_slot(block_ctrl *bcp, const char *func, xt_u16 i)
{
    const qlm_active_blk *a = &fifo_of(bcp)->blk_list[i];
    BLK_LOG(bcp, RVN_B2N, PL_ACT, "%s blk_idx %d, blk_id %d, status %d, stream %d, pd flag %d\n", func, i, a->blk_id,
            a->status, a->stream, a->padding_flg);
}

// The open and free queue a stream takes its superblocks from.
struct stream_queues {
    xt_u16 open_q;   // BLK_FIFO_NONE: none
    xt_u16 free_q;
};

// Write-credit refresh after a superblock is handed out: the throttle level
// decides how much of each class's quota the write path may spend.
void refresh_write_credit(block_ctrl *bcp)
{
    rvn_scheduler *sch = bcp->ccp->scheduler;
    update_write_throttle(sch);
    const xt_32 factor = (xt_32)act_write_throttle_factor(sched_write_throttle(sch));
    for (int i = 0; i < 2; i++) {
        const xt_32 limit = factor * (xt_32)sched_max_credit(sch, i) / 1000;
        if (qlm_atomic_read(&sch->act_credit[i]) > limit)
            qlm_atomic_set(&sch->act_credit[i], 2 * limit);
        else
            qlm_atomic_add(limit, &sch->act_credit[i]);
        BLK_LOG(bcp, RVN_SCHDL, PL_LOG, "throttle act_credit[%d]=%d\n", i, qlm_atomic_read(&sch->act_credit[i]));
    }
}

// No superblock past the end of a free queue recorded in the last checkpoint
// is used before a new checkpoint records it.
void checkpoint_guard(block_ctrl *bcp, xt_u16 free_q, xt_u16 blk)
{
    rvn_controller *ccp = bcp->ccp;
    pf_protection_mgr *pfp = ccp->pfp_mgr;
    if (sys_state(bcp) < STS_WAIT_FREE_READY)
        return;
    xt_u16 eof, eor;
    {
        fifo_lock lk(bcp);
        eof = bcp->cp_eof_block[free_q];
        eor = bcp->cp_eor_block;
    }
    if (eof != BLK_FIFO_NONE && eor != BLK_FIFO_NONE && eof != blk)
        return;
    xt_u32 polls = 0;
    // A frozen drive writes no checkpoint: nothing to wait for.
    while (bcp->last_cp_cnt != 0 && bcp->last_cp_cnt == (xt_u32)qlm_atomic_read(&pfp->finish_cnt) &&
           polls < CP_WAIT_POLLS && !blk_drive_down(bcp)) {
        qlm_usleep(FREE_FIFO_POLL_US);
        polls++;
    }
    if (polls == CP_WAIT_POLLS)
        BLK_LOG(bcp, RVN_SCHDL, PL_WNT, "wait checkpoint flush timeout cp_cnt %d wait %d\n", qlm_atomic_read(&pfp->finish_cnt),
                bcp->last_cp_cnt);
    bcp->last_cp_cnt = (xt_u32)qlm_atomic_read(&pfp->finish_cnt);
    start_checkpoint(pfp);
}

// Entry k of the buffer-to-NAND manager's list of stream st that names slot id
// is released.
void release_from_stream(block_ctrl *bcp, xt_u16 id, xt_u32 st)
{
    b2n_manager_s *b2n = bcp->ccp->b2n_mgr;
    if (!b2n || st >= B2N_NUM_STREAMS)
        return;
    b2n_cmd_ctx *c = &b2n->act_b2n_list[st];
    for (int k = 0; k < 8; k++) {
        if (__atomic_load_n(&c->block_idx[k], __ATOMIC_ACQUIRE) != id)
            continue;
        c->block_act_flag[k] = 0;
        BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s, sblock %d is released from act_list stream %d, wid %d, act_flag %d\n",
                "release_act_blk", fifo_of(bcp)->blk_list[id].blk_id, st, k, c->block_act_flag[k]);
    }
}

} // namespace

void blk_que_append_locked(block_ctrl *bcp, xt_u16 q, xt_u16 slot)
{
    fifo_lock lk(bcp);
    blk_que_append(fifo_of(bcp), q, slot);
}

void blk_que_append(qlm_blk_fifo *bf, xt_u16 q, xt_u16 slot)
{
    qlm_blk_que *qu = &bf->blk_que[q];
    if (qu->head == BLK_FIFO_NONE)
        qu->head = slot;
    else
        bf->blk_elem[qu->tail].next = slot;
    qu->tail = slot;
    bf->blk_elem[slot].next = BLK_FIFO_NONE;
    blk_que_set_count(qu, qu->cnt + 1);
}

xt_u16 blk_que_pop(qlm_blk_fifo *bf, xt_u16 q)
{
    qlm_blk_que *qu = &bf->blk_que[q];
    const xt_u16 s = qu->head;
    if (s == BLK_FIFO_NONE)
        return s;
    qu->head = bf->blk_elem[s].next;
    if (qu->head == BLK_FIFO_NONE)
        qu->tail = BLK_FIFO_NONE;
    bf->blk_elem[s].next = BLK_FIFO_NONE;
    blk_que_set_count(qu, qu->cnt - 1);
    return s;
}

namespace {
// Unlinks a slot from the queue it is on; answers that queue, BLK_FIFO_NONE
// when it is on none.
xt_u16 blk_que_unlink(qlm_blk_fifo *bf, xt_u16 slot)
{
    for (xt_u16 q = 0; q < RVN_ACT_BLK_QUEUES; q++) {
        qlm_blk_que *qu = &bf->blk_que[q];
        xt_u16 prev = BLK_FIFO_NONE;
        for (xt_u16 s = qu->head, n = 0; s < RVN_ACT_BLK_SLOTS && n < RVN_ACT_BLK_SLOTS;
             prev = s, s = bf->blk_elem[s].next, n++) {
            if (s != slot)
                continue;
            if (prev == BLK_FIFO_NONE)
                qu->head = bf->blk_elem[s].next;
            else
                bf->blk_elem[prev].next = bf->blk_elem[s].next;
            if (qu->tail == s)
                qu->tail = prev;
            bf->blk_elem[s].next = BLK_FIFO_NONE;
            blk_que_set_count(qu, qu->cnt - 1);
            return q;
        }
    }
    return BLK_FIFO_NONE;
}
} // namespace

void blk_slots_forget(qlm_blk_fifo *bf, xt_u16 keep, xt_u16 blk_id)
{
    for (xt_u16 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        qlm_active_blk *o = &bf->blk_list[i];
        if (i == keep || o->blk_id != blk_id)
            continue;
        o->status = 0;
        o->blk_id = 0;
        qlm_atomic_set(&o->prog_error, 0);
        // An unused slot keeps the name of its last superblock; any other
        // one would be lost to the list for good.
        (void)blk_que_unlink(bf, i);
        blk_que_append(bf, PENDING_IDX_FIFO, i);
    }
}

xt_u32 blk_slot_count(const block_ctrl *bcp, xt_u8 st)
{
    xt_u32 n = 0;
    for (const qlm_active_blk &a : bcp->block_manager.blk_fifo.blk_list)
        n += a.status == st;
    return n;
}

void init_blk_fifo(block_ctrl *bcp)
{
    qlm_blk_fifo *bf = fifo_of(bcp);
    memset(bf->blk_list, 0, sizeof(bf->blk_list));
    bf->blk_ll.l_wqnum = PENDING_IDX_FIFO;
    bf->blk_ll.l_size = RVN_ACT_BLK_SLOTS;
    bf->blk_ll.que = bf->blk_que;
    bf->blk_ll.l_elems = bf->blk_elem;
    for (qlm_blk_que &q : bf->blk_que) {
        q.head = q.tail = BLK_FIFO_NONE;
        q.group_cnt = 0;
        blk_que_set_count(&q, 0);
    }
    for (qlm_blk_elem &e : bf->blk_elem)
        e = {BLK_FIFO_NONE, 0};
    for (xt_u16 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
        blk_que_append(bf, PENDING_IDX_FIFO, i);
    linux_rwlock_init(&bcp->blk_fifo_lock);
    for (xt_u16 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
        log_slot(bcp, __func__, i);
}

void reload_blk_fifo(block_ctrl *bcp)
{
    qlm_blk_fifo *bf = fifo_of(bcp);
    linux_rwlock_init(&bcp->blk_fifo_lock);
    bf->blk_ll.que = bf->blk_que;
    bf->blk_ll.l_elems = bf->blk_elem;
    BLK_LOG(bcp, RVN_B2N, PL_LOG, "%s ****blk fifo reload:****\n", __func__);
    for (xt_u16 i = 0; i < RVN_ACT_BLK_SLOTS; i++)
        log_slot(bcp, __func__, i);
}

void push_erase_sblock(block_ctrl *bcp, xt_u32 fifo_id, xt_u16 blk_id)
{
    if (fifo_id > WL_FIFO || !valid_sblock(bcp, blk_id)) {
        BLK_LOG(bcp, RVN_BLK, PL_ERR, "%s: bad free fifo %d or sblock %d\n", __func__, fifo_id, blk_id);
        return;
    }
    qlm_blk_fifo *bf = fifo_of(bcp);
    xt_u16 s;
    {
        fifo_lock lk(bcp);
        s = blk_que_pop(bf, PENDING_IDX_FIFO);
        if (s == BLK_FIFO_NONE) {
            lk.unlock();
            BLK_LOG(bcp, RVN_FLASHM, PL_ERR, "no free slot for free sblock\n");
            BLK_ASSERT(bcp);
            lk.lock();
            return;
        }
        qlm_active_blk *a = &bf->blk_list[s];
        memset(a, 0, sizeof(*a));
        // A closed slot may still name the superblock; it must not be mistaken
        // for its open slot later.
        blk_slots_forget(bf, s, blk_id);
        a->blk_id = blk_id;
        a->status = BS_FREE_BLOCK_ERASED;
        a->SLC = fifo_id == WL_FIFO ? 0 : (xt_u8)fifo_id;
        blk_que_append(bf, (xt_u16)fifo_id, s);
    }
    BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s sblock %d is pushed into free fifo: fifo_id %d, idx %d, free block cnt %d \n",
            __func__, blk_id, fifo_id, s, blk_que_count(&bf->blk_que[fifo_id]));
    if (blk_que_count(&bf->blk_que[fifo_id]) > free_fifo_limit(bcp, fifo_id) && !blk_drive_down(bcp))
        BLK_ASSERT(bcp);
}

void set_block_status(block_ctrl *bcp, xt_u16 id, xt_u16 blk_id, xt_u8 stream)
{
    qlm_active_blk *a = &fifo_of(bcp)->blk_list[id];
    BLOCK_PARAM *bp = param_of(bcp, blk_id);
    memset(a, 0, sizeof(*a));
    a->seq_id = bcp->seq_num++;
    a->blk_id = blk_id;
    a->stream = stream;
    a->append_PBA = bp->append_PBA;
    a->booked_sz = (xt_u64)(xt_64)(xt_32)bp->total_append_len;
    a->total_sblk_sz = bp->total_aval_len;
    a->rd_distb_in = 0;
    a->status = BS_ACTIVE_BLOCK;
    bp->stream = stream;
    bp->alloc_time = (xt_u8)__atomic_load_n(&bcp->ccp->scheduler->time_1ms, __ATOMIC_RELAXED);
    __atomic_store_n(&bp->early_blk_switch_flag, 0, __ATOMIC_RELAXED);
    bp->seq_id = a->seq_id;
    // Last, with release: the read scrub takes up an active superblock
    // (its skip maps, slot and append point) once it sees the status.
    __atomic_store_n(&bp->status, (xt_u8)BS_ACTIVE_BLOCK, __ATOMIC_RELEASE);
}

void update_act_blk(block_ctrl *bcp, xt_u16 idx)
{
    qlm_active_blk *a = &fifo_of(bcp)->blk_list[idx];
    xt_u32 rem = 0;
    a->booked_sz = get_block_commit_len(bcp, a->blk_id, &rem, 0);
    qlm_atomic_set(&a->bf2nand_outstanding, 0);
    a->b2n_cnt = 0;
    BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: reset stream %d, active block %d, blk_idx %d, booked_sz %llxh\n", __func__,
            a->stream, a->blk_id, idx, (unsigned long long)a->booked_sz);
    if (rem)
        BLK_ASSERT(bcp);
}

xt_u16 get_sblock(block_ctrl *bcp, xt_u8 stream)
{
    rvn_controller *ccp = bcp->ccp;
    qlm_blk_fifo *bf = fifo_of(bcp);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    stream_queues sq{BLK_FIFO_NONE, ERASE_FIFO};
    switch (stream) {
    case 0: sq = {OPEN_HOT_BLK_FIFO, ERASE_FIFO}; break;
    case 1: sq = {OPEN_GC_BLK_FIFO, ERASE_FIFO}; break;
    case 2: sq = {OPEN_WL_BLK_FIFO, blk_que_count(&bf->blk_que[WL_FIFO]) ? (xt_u16)WL_FIFO : (xt_u16)ERASE_FIFO}; break;
    case RVN_SYS_STREAM: sq = {OPEN_SYS_BLK_FIFO, SLC_ERASE_FIFO}; break;
    default:
        if (!blk_drive_down(bcp)) {
            BLK_LOG(bcp, RVN_SYS, PL_ERR, "stream %d\n", stream);
            BLK_ASSERT(bcp);
        }
        break;
    }
    if (stream == 2 && !blk_que_count(&bf->blk_que[OPEN_WL_BLK_FIFO]) && !blk_que_count(&bf->blk_que[WL_FIFO])) {
        xt_32 req = 3;
        if (__atomic_compare_exchange_n(&bcp->blk_ftl_trigger_wl.counter, &req, 4, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
        } else if (qlm_atomic_read(&bcp->is_wl_target_padding)) {
        } else if (ccp->report_pf == 1 && pf_load_state(ccp->pfp_mgr) == BT_PF_SCAN_READ) {
            BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: PF recovery get WL block\n", __func__);
        } else {
            return BLK_FIFO_NONE;
        }
        sq.free_q = ERASE_FIFO;
    }

    xt_u16 s;
    xt_u8 reopen = 0;
    unsigned long fl;
    linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
    if (sq.open_q != BLK_FIFO_NONE && bf->blk_que[sq.open_q].cnt) {
        s = blk_que_pop(bf, sq.open_q);
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
        crash_point(ccp, CRASH_GET_SBLOCK_POP_OPEN);
        BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s get sblock from open block fifo: stream %d, qid %d, blk_fifo id %d\n",
                __func__, stream, sq.open_q, s);
        update_act_blk(bcp, s);
        crash_point(ccp, CRASH_GET_SBLOCK_UPDATE_ACT_BLK);
        reopen = 1;
    } else {
        FIFO_TYPE wl;
        if (stream == 2 && fifo_pull(&bm->freeWLBlockFifo, &wl))
            bm->wl_blk = wl;
        if (blk_que_count(&bf->blk_que[ERASE_FIFO]) < 2)
            print_background_status(ccp->scheduler);
        // The free system fills the queue from the scheduler thread; the lock
        // is released between polls so that it can.
        for (xt_u32 polls = 0; !bf->blk_que[sq.free_q].cnt && polls < FREE_FIFO_WAIT_POLLS; polls++) {
            linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
            qlm_usleep(FREE_FIFO_POLL_US);
            linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        }
        if (!bf->blk_que[sq.free_q].cnt) {
            // Still empty after about a second: show what the drive is busy
            // with (the dumps log, so the lock is not held over them).
            linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
            for (xt_u16 q = 0; q < 2; q++) rvn_dump_nvme_q(ccp->rvn_devID, q, 0);
            rvn_dump_app_q(ccp->rvn_devID, 0);
            linux_write_lock_irqsave(&bcp->blk_fifo_lock, &fl);
        }
        if (!bf->blk_que[sq.free_q].cnt) {
            linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
            BLK_LOG(bcp, RVN_BLK, PL_ACT, "empty fifo %d\n", sq.free_q);
            return BLK_FIFO_NONE;
        }
        s = blk_que_pop(bf, sq.free_q);
        if (sq.free_q == WL_FIFO)
            __atomic_store_n(&bm->wl_peh_switched, 0u, __ATOMIC_RELAXED);   // the wear leveller reads it
        linux_write_unlock_irqrestore(&bcp->blk_fifo_lock, fl);
        crash_point(ccp, CRASH_GET_SBLOCK_POP_FREE);
        const xt_u16 blk = bf->blk_list[s].blk_id;
        {
            // The checkpoint copies the superblock table under the lock:
            // it never saves this row half built.
            fifo_lock lk(bcp);
            create_skip_maps(bcp, blk, stream);
            param_of(bcp, blk)->total_cp_sz = 0;
            param_of(bcp, blk)->total_ucp_sz = 0;
        }
        crash_point(ccp, CRASH_GET_SBLOCK_SKIP_MAP);
        {
            // The closers and the free system look at every slot under the
            // lock: none may see this one half built.
            fifo_lock lk(bcp);
            set_block_status(bcp, s, blk, stream);
        }
        crash_point(ccp, CRASH_GET_SBLOCK_SET_BLOCK_STATUS);
    }
    qlm_active_blk *a = &bf->blk_list[s];
    const xt_u16 blk = a->blk_id;
    if (ccp->pfp_mgr->seq_id)
        ccp->pfp_mgr->seq_id[blk] = a->seq_id;
    // The other slots change under the list lock (the free system fills
    // them, the closers empty them): they are counted under it.
    xt_u32 n_free, n_active, n_open;
    {
        fifo_lock lk(bcp);
        n_free = blk_slot_count(bcp, BS_FREE_BLOCK_ERASED);
        n_active = blk_slot_count(bcp, BS_ACTIVE_BLOCK);
        n_open = blk_slot_count(bcp, BS_OPEN_BLOCK);
    }
    BLK_LOG(bcp, RVN_BLK, PL_ACT,
            "%s get sblock %d, stream %d, blk idx %d, fifo id %d, free blks %d, reopen %d, app PBA %llxh, space %xh "
            "seq_id %d max_seq %d, free %d, active %d, reopen %d, empty %d, phy blk %d\n",
            __func__, blk, stream, s, sq.free_q, blk_que_count(&bf->blk_que[sq.free_q]), reopen,
            (unsigned long long)a->append_PBA, (unsigned)a->total_sblk_sz, a->seq_id, bcp->seq_num,
            n_free, n_active, n_open, blk_que_count(&bf->blk_que[PENDING_IDX_FIFO]), bm->remapBlockList[0][blk]);
    checkpoint_guard(bcp, sq.free_q, blk);
    refresh_write_credit(bcp);
    return s;
}

void release_act_blk(block_ctrl *bcp, xt_u16 id)
{
    const qlm_active_blk *a = &fifo_of(bcp)->blk_list[id];
    if (a->status != BS_DATA_LOSS_BLOCK && a->stream >= 3 && a->stream <= 5)
        BLK_ASSERT(bcp);
    release_from_stream(bcp, id, a->stream);
    if (a->stream < 3)
        release_from_stream(bcp, id, a->stream + 3u);
}

xt_u64 valid_data_pba(block_ctrl *bcp, xt_u64 sw_pba)
{
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 sb = addr_sblock(g, sw_pba);
    if (!valid_sblock(bcp, sb))
        return ~0ULL;
    const xt_u8 stream = param_of(bcp, sb)->stream;
    const xt_u64 die_field = ((1ULL << (cf->sw_off_ce + 1)) - 1) & ~((1ULL << cf->sw_off_ch) - 1);
    const xt_u64 entity_mask = cf->nand_type == 5 ? g->blk_entrity_mask : g->blk_phy_entrity_mask;
    const xt_u32 last_entity = g->num_ch_total * cf->num_2pl_die * g->number_of_die - 1;
    xt_u64 c = sw_pba;
    xt_u8 mask = 0;
    for (xt_u32 round = 0; round < g->num_blk_entrity; round++) {
        const xt_u32 page = addr_page(g, c);
        if (page >= cf->num_pg || (stream == RVN_SYS_STREAM && page >= cf->num_slc_pg) || addr_sblock(g, c) != sb)
            return ~0ULL;
        if ((c & die_field) == die_field) {
            const xt_u32 entity = (xt_u32)((c >> cf->sw_off_ch) & entity_mask);
            if (entity == last_entity && stream != RVN_SYS_STREAM) {
                // A page beyond the last would carry into the superblock
                // field, which the OR hides on odd superblocks.
                const xt_u32 np = page_next_prog(bcp, page);
                if (np >= cf->num_pg)
                    return ~0ULL;
                c = ((xt_u64)sb << cf->sw_off_blk) | ((xt_u64)np << cf->sw_off_pg);
            } else
                c += 1ULL << cf->sw_off_ch;
            continue;
        }
        mask = get_vbd_pl_mask(bcp, c);
        if (mask != g->blk_all_bad_flags)
            break;
        BLK_LOG(bcp, RVN_B2N, PL_ACT, "%s, sw PBA %llxh, bd_pl_mask %xh\n", __func__, (unsigned long long)c, mask);
        c += 1ULL << cf->sw_off_ch;
    }
    return c | bcp->pl_off_pba_map[mask & 0xF][0];
}

void rvn_reset_sealed_user_block_status(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl)
        return;
    block_ctrl *bcp = ccp->blk_ctrl;
    qlm_blk_fifo *bf = fifo_of(bcp);
    for (qlm_active_blk &a : bf->blk_list) {
        if (a.status != BS_PF_SEALED_USER_BLOCK)
            continue;
        a.status = BS_ACTIVE_BLOCK;
        sblock_set_status(param_of(bcp, a.blk_id), BS_ACTIVE_BLOCK);
        qlm_smp_mb();
        BLK_LOG(bcp, RVN_BLK, PL_ACT, "%s: block %d status is changed to active block\n", __func__, a.blk_id);
    }
}

namespace {

bool slot_finished(const qlm_active_blk *a)
{
    const xt_u8 st = __atomic_load_n(&a->status, __ATOMIC_ACQUIRE);
    return (st == BS_SEALED_BLOCK || st == BS_DEALLOCATED_BLOCK || st == BS_DATA_LOSS_BLOCK ||
            st == BS_PF_SEALED_USER_BLOCK_TEMP) &&
           qlm_atomic_read(&a->bf2nand_outstanding) == 0;
}

// Copies the slot's final lengths and addresses into the superblock table and
// gives the superblock its final status. Answers the data address found at or
// after the append point (0 when not looked up).
xt_u64 close_one(block_ctrl *bcp, xt_u16 i)
{
    qlm_blk_fifo *bf = fifo_of(bcp);
    qlm_active_blk *a = &bf->blk_list[i];
    BLOCK_PARAM *bp = param_of(bcp, a->blk_id);
    const blk_geom *g = &bcp->geo;
    const xt_u8 st = a->status;
    bp->total_cp_sz = (xt_u32)a->s_cp_sz;
    if (st == BS_DATA_LOSS_BLOCK) {
        sblock_set_status(bp, BS_DATA_LOSS_BLOCK);
        return 0;
    }
    xt_u64 found = 0;
    xt_u32 offset = (xt_u32)a->total_sblk_sz;
    if (addr_sblock(g, a->append_PBA) == a->blk_id) {
        const xt_u64 first = get_first_valid_pba_sblock(bcp, a->blk_id);
        found = valid_data_pba(bcp, a->append_PBA);
        BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s ---------act_blk->append_PBA %llxh, valid pba %llxh\n", "close_sealed_sblock",
                (unsigned long long)a->append_PBA, (unsigned long long)found);
        if (found != ~0ULL)
            offset = pf_pba_offset(bcp, first, found, a->stream);
    }
    bp->total_ucp_sz = offset - (xt_u32)a->s_cp_sz;
    // The completions may still add to the counts: read whole.
    const xt_u64 expect = bp->stream < RVN_SYS_STREAM ? slot_count(&a->s_ucp_sz) : slot_count(&a->ucp_cpl_sz);
    if (bp->total_ucp_sz != (xt_u32)expect)
        BLK_LOG(bcp, RVN_BLK, PL_LOG,
                "%s, sblock %d stream %d, total_ucp_sz %xh, s_ucp_sz %xh, offset %x, s_cp_sz %xh, append_PBA %llx \n",
                "close_sealed_sblock", a->blk_id, bp->stream, bp->total_ucp_sz, (unsigned)a->s_ucp_sz, offset,
                (unsigned)a->s_cp_sz, (unsigned long long)a->append_PBA);
    bp->lst_val_PBA = __atomic_load_n(&a->lst_val_PBA, __ATOMIC_RELAXED);
    bp->ml_PBA = a->ml_app_PBA;
    if (a->stream >= 3 && a->stream <= 5) {
        if (st == BS_PF_SEALED_USER_BLOCK_TEMP) {
            bp->is_mlog_stream = 1;
        } else {
            xt_u32 user = a->stream - 3u;
            if (a->pf_stream != user)
                user += a->pf_stream;
            // The metadata flusher's block-state query reads the slot's
            // stream (under the list lock, which the close does not take).
            __atomic_store_n(&a->stream, (xt_u8)user, __ATOMIC_RELEASE);
            __atomic_store_n(&bp->stream, (xt_u8)user, __ATOMIC_RELAXED);
        }
    }
    if (st == BS_SEALED_BLOCK) {
        // Published after the block's stream and sizes: GC's deallocation,
        // which takes a sealed block only, reads them once it sees the seal.
        __atomic_store_n(&bp->status, (xt_u8)BS_SEALED_BLOCK, __ATOMIC_RELEASE);
        if (bp->stream < RVN_SYS_STREAM && bcp->ccp->b2n_mgr) {
            qlm_atomic_set(&bcp->ccp->b2n_mgr->act_maplog_blk, BLK_FIFO_NONE);
            BLK_LOG(bcp, RVN_BLK, PL_LOG, "%s stream %d, act_maplog_blk %d\n", "close_sealed_sblock", bp->stream,
                    BLK_FIFO_NONE);
        }
    } else if (st == BS_DEALLOCATED_BLOCK) {
        deallocate_blk(bcp, a->blk_id, 0);
        sblock_set_status(bp, BS_DEALLOCATED_BLOCK);
    } else if (st == BS_PF_SEALED_USER_BLOCK_TEMP) {
        sblock_set_status(bp, BS_PF_SEALED_USER_BLOCK_TEMP);
    }
    return found;
}

} // namespace

namespace {

// Takes finished slot i for the calling closer: false when it is not finished
// or another closer has it.
bool claim_finished_slot(block_ctrl *bcp, xt_u16 i)
{
    static_assert(RVN_ACT_BLK_SLOTS <= 32, "one claim bit per slot");
    const qlm_active_blk *a = &fifo_of(bcp)->blk_list[i];
    const xt_u32 bit = 1u << i;
    fifo_lock lk(bcp);
    if ((bcp->closing_slots & bit) || !slot_finished(a) || !valid_sblock(bcp, a->blk_id))
        return false;
    bcp->closing_slots |= bit;
    return true;
}

} // namespace

void close_sealed_sblock(block_ctrl *bcp)
{
    if (sys_state(bcp) < STS_MF_INIT)
        return;
    qlm_blk_fifo *bf = fifo_of(bcp);
    BLOCK_MANAGER *bm = &bcp->block_manager;
    for (xt_u16 i = 0; i < RVN_ACT_BLK_SLOTS; i++) {
        qlm_active_blk *a = &bf->blk_list[i];
        if (!claim_finished_slot(bcp, i))
            continue;
        const xt_u8 st = a->status;
        const xt_u64 found = close_one(bcp, i);
        BLOCK_PARAM *bp = param_of(bcp, a->blk_id);
        const xt_u32 user_stream = (a->stream >= 3 && a->stream <= 5) ? a->stream - 3u : a->stream;
        if (qlm_atomic_read(&a->prog_error) && !a->erase_retention && user_stream < 3 &&
            bm_count_read(&bm->prog_error_blk_cnt[user_stream]) > 0)
            bm_count_add(&bm->prog_error_blk_cnt[user_stream], -1);
        if (st == BS_PF_SEALED_USER_BLOCK_TEMP) {
            BLK_LOG(bcp, RVN_BLK, PL_ACT,
                    "BS_PF_SEALED_USER_BLOCK: sblock %d, stream %d pf_stream %d, status %d, append_PBA %llxh, lst pba "
                    "%llxh, comp len %xh, ucomp len %xh, ml pba %llxh, last data pba %llxh, blk_tb->ml_PBA %llxh, "
                    "blk_tb->lst_val_PBA %llxh\n",
                    a->blk_id, a->stream, a->pf_stream, st, (unsigned long long)a->append_PBA,
                    (unsigned long long)found, (unsigned)a->s_cp_sz, (unsigned)slot_count(&a->ucp_cpl_sz),
                    (unsigned long long)a->ml_app_PBA, (unsigned long long)a->lst_val_PBA,
                    (unsigned long long)bp->ml_PBA, (unsigned long long)bp->lst_val_PBA);
            a->status = BS_PF_SEALED_USER_BLOCK;
            sblock_set_status(bp, BS_PF_SEALED_USER_BLOCK);
            fifo_lock lk(bcp);
            bcp->closing_slots &= ~(1u << i);
            continue;
        }
        BLK_LOG(bcp, RVN_BLK, PL_ACT,
                "%s: sblock %d, stream %d pf_stream %d, status %d, append_PBA %llxh, lst pba %llxh, comp len %xh, "
                "ucomp len %xh, ml pba %llxh, last data pba %llxh, blk_tb->ml_PBA %llxh, blk_tb->lst_val_PBA %llxh, "
                "prog_er_blk_cnt %d\n",
                __func__, a->blk_id, a->stream, a->pf_stream, st, (unsigned long long)a->append_PBA,
                (unsigned long long)found, (unsigned)a->s_cp_sz, (unsigned)slot_count(&a->ucp_cpl_sz),
                (unsigned long long)a->ml_app_PBA, (unsigned long long)a->lst_val_PBA,
                (unsigned long long)bp->ml_PBA, (unsigned long long)bp->lst_val_PBA,
                user_stream < 7 ? bm_count_read(&bm->prog_error_blk_cnt[user_stream]) : 0);
        release_act_blk(bcp, i);
        fifo_lock lk(bcp);
        a->status = 0;
        // A block the power-loss scan found lost is still on the open queue
        // the loaded checkpoint left it on: one queue owns a slot at a time.
        (void)blk_que_unlink(bf, i);
        blk_que_append(bf, PENDING_IDX_FIFO, i);
        bcp->closing_slots &= ~(1u << i);
    }
}

qlmError deallocate_blk(block_ctrl *bcp, xt_u32 blk_id, xt_u8 stat_flag)
{
    if (!valid_sblock(bcp, blk_id))
        return ERROR_INVALID_MID;
    BLOCK_PARAM *bp = param_of(bcp, blk_id);
    // The scheduler's close of a sealed block stores its stream beside a
    // deallocation that finds it still active (and answers pending): the
    // stream is read whole, after the status that orders it.
    const xt_u8 st = __atomic_load_n(&bp->status, __ATOMIC_ACQUIRE);
    const xt_u8 stream = __atomic_load_n(&bp->stream, __ATOMIC_RELAXED);
    qlmError r = NO_ERROR;
    switch (st) {
    case BS_SEALED_BLOCK:
    case BS_WL_COLD_BLOCK:
    case BS_WL_COLD_CANDIDATE:
        sblock_set_status(bp, BS_DEALLOCATED_BLOCK);
        sblock_set_free_space(bp, get_sblock_space(bcp, blk_id, 0));
        break;
    case BS_WL_HOT_CANDIDATE:
        sblock_set_free_space(bp, get_sblock_space(bcp, blk_id, 0));
        break;
    default:
        if (stat_flag && st != BS_DEALLOCATED_BLOCK) {
            r = CMD_PENDING;
            break;
        }
        create_skip_maps(bcp, blk_id, stream);
        sblock_set_status(bp, BS_DEALLOCATED_BLOCK);
        sblock_set_free_space(bp, get_sblock_space(bcp, blk_id, 0));
        break;
    }
    if (sys_state(bcp) >= STS_RUN && stream == RVN_SYS_STREAM && ++bcp->deallocate_blk_cnt >= SYS_DEALLOC_PER_CP) {
        bcp->deallocate_blk_cnt = 0;
        start_checkpoint(bcp->ccp->pfp_mgr);
    }
    return r;
}
