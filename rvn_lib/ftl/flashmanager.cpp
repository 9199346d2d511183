// Flash manager initialisation, command slots with their credits, driver
// submission and the fixed map of write streams to hardware queues.
#include "flashmanager.h"
#include "feature.h"

#include <cstring>

#include "die_remap.h"
#include "err_inject.h"
#include "ftl_assert.h"
#include "log.h"
#include "qlm_linux_funcs.h"

// Prepares the flash manager's state, lends out command slots per hardware queue, tracks data
// writes in flight and resolves streams to queues. get_app_cmd_id_new takes a slot and counts it
// in acmd_otd; release_app_cmd_id_new gives both back and ends the data write recorded in the
// slot. fm_credit_reserve limits the same counter without touching a slot. The free list and its
// counters change under q_lock, while acmd_otd is atomic and changes outside it. Data writes are
// counted in generations, so a caller can wait for the writes begun before a given moment without
// stopping new ones.
static_assert(offsetof(qlm_ftl_mq_ctx, fm_ctx) == sizeof(void *),
              "the dispatcher finds the controller in the second pointer of the context");

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

static void fm_fifo_init(FIFO *f, FIFO_TYPE *array, xt_u32 size)
{
    // Leaves the ring empty. The storage is only pointed to, so it must live as long as the FIFO.
    f->m_from = 0;
    f->m_to = 0;
    f->m_cnt = 0;
    f->m_size = size;
    f->m_array = array;
}

// The die count is limited to the table size, so a larger configuration does not clear memory
// beyond die_busy.
void init_busy_die(flash_mgr_t *fmp)
{
    xt_u32 n = fmp->ccp->sw_cfg.num_blk_entrity;
    if (n > FM_DIE_BUSY_ENTRIES)
        n = FM_DIE_BUSY_ENTRIES;
    memset(fmp->die_busy, 0, n);
}

void init_flash_cmd_que(flash_mgr_t *fmp)
{
    fmp->resume_die = 0;
    fmp->rq_group_flag = 0;
    fmp->resume_ws = 16;
    fmp->pause_write = 0;
    fmp->erase_time = qlm_gettimeus();
    fmp->cur_ws_hot = 16;
    fmp->cur_ws_cold = 16;
    fmp->cur_cold_stream_wire = 0;
    fmp->wq_group_flag = 0;
    init_busy_die(fmp);
}

void init_nvme_que(flash_mgr_t *fmp)
{
    fmp->nvme_cpl_queue.head_ptr = 0;
    fmp->nvme_cpl_queue.tail_ptr = 0;
    fmp->qlm_nvme_status.cq_len = 0;
    fmp->nvme_rq_tail = 0;
    fmp->nvme_rq_tail_submited = 0;
}

// The flush buffer outlives a restart of the scheduler thread: it is kept
// (and zeroed again) rather than allocated anew, and freed with the
// controller.
static qlmError init_coh_table_buf(flash_mgr_t *fmp)
{
    rvn_controller *ccp = fmp->ccp;
    // Read before the memset below clears flush_stream; otherwise the pointer would be lost, and
    // each restart would allocate a new buffer and leak the old one.
    xt_u32 *buf = fmp->flush_stream.flush_buf_addr;

    memset(fmp->nvme_coh_table, 0, sizeof(fmp->nvme_coh_table));
    memset(&fmp->flush_stream, 0, sizeof(fmp->flush_stream));
    // Allocates only when no buffer was kept and an allocator is set. If there is still none, the
    // function returns with the tables already cleared and flush_buf_addr null.
    if (!buf && ccp->rvn_mp_alloc_mem)
        buf = static_cast<xt_u32 *>(ccp->rvn_mp_alloc_mem(ccp->qlm_mdrv, FM_FLUSH_BUF_SIZE));
    if (!buf) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: Cann't get memory for flush buffer\n", __func__);
        return ERROR_MALLOC;
    }
    memset(buf, 0, FM_FLUSH_BUF_SIZE);
    fmp->flush_stream.flush_buf_addr = buf;
    // The per-stream start values are set after the structure was zeroed, because some are not
    // zero: padding starts as finished, and the block number as 0xFFFF.
    for (xt_u32 s = 0; s < FM_FLUSH_STREAMS; s++) {
        fm_set_padding_start(&fmp->flush_stream, s, 0);
        fmp->flush_stream.se_padding_status[s] = 0;
        qlm_atomic_set(&fmp->flush_stream.flush_cmd_cnt[s], 0);
        fmp->flush_stream.flush_blk_id[s] = 0xFFFF;
        fmp->flush_stream.se_padding_finished[s] = 1;
    }
    return NO_ERROR;
}

// Drops the result, so a caller of this form can notice a failed allocation only by a null
// flush_buf_addr.
void init_coh_table(flash_mgr_t *fmp)
{
    (void)init_coh_table_buf(fmp);
}

// Builds the write template of one stream. Stream 0 keeps scheme and byps_comp at zero, streams 1
// and 2 get scheme 2 with byps_comp, and higher ones get byps_comp alone. The stream is used as an
// index directly, so the array must be large enough for it.
void init_wr_cmd(rvn_nvme_rw_command *cmds, xt_u8 stream)
{
    rvn_nvme_rw_command *c = &cmds[stream];
    memset(c, 0, sizeof(*c));
    c->opcode = qlm_cmd_write;
    c->reftag = 1;
    c->extctr.extctr_wr.stream = stream;
    if (stream == 1 || stream == 2) {
        c->extctr.extctr_wr.scheme = 2;
        c->extctr.extctr_wr.byps_comp = 1;
    } else if (stream >= 3) {
        c->extctr.extctr_wr.byps_comp = 1;
    }
}

// Read counterpart of init_wr_cmd. Streams 1 and 2 carry scheme 2 here too, but in dsmgmt instead
// of extctr, so a change of scheme has to be made in both functions. Only stream 6 sets slc.
void init_rd_cmd(rvn_nvme_rw_command *cmds, xt_u8 stream)
{
    rvn_nvme_rw_command *c = &cmds[stream];
    memset(c, 0, sizeof(*c));
    c->opcode = qlm_cmd_read;
    c->reftag = 1;
    c->extctr.extctr_rd.snaprd = 1;
    c->extctr.extctr_rd.susp = 1;
    if (stream == 6)
        c->slba.slba_rd.slc = 1;
    if (stream == 1 || stream == 2)
        c->dsmgmt.dsmgmt_member.scheme = 2;
}

void init_cmd_preset(flash_mgr_t *fmp)
{
    for (xt_u8 s = 0; s < QLM_NUM_STREAMS; s++) {
        init_wr_cmd(fmp->cmd_wr, s);
        init_rd_cmd(fmp->cmd_rd, s);
    }
}

// Adapter between the tasklet's integer argument and the manager; init_flash_manager stores the
// pointer that is cast back here.
static void fm_retry_tasklet_fn(unsigned long data)
{
    read_retry_task_new(reinterpret_cast<flash_mgr_t *>(data));
}

// Expects ccp to be set in the manager already. A failed flush buffer does not cut the setup
// short: the remaining steps still run and the error is returned at the end.
qlmError init_flash_manager(flash_mgr_t *fmp)
{
    rvn_controller *ccp = fmp->ccp;

    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG, "Initialize Flash Manager\n");

    fm_fifo_init(&fmp->bg_rd_retry, fmp->bg_rd_retry_array, FM_RD_RETRY_POOL_SIZE);
    fm_fifo_init(&fmp->bg_rd_retry_free, fmp->bg_rd_retry_free_array, FM_RD_RETRY_POOL_SIZE);
    fm_fifo_init(&fmp->bg_nvme_cmd, fmp->bg_nvme_cmd_array, FM_BG_NVME_CMD_SIZE);
    fmp->disable_fm = 0;
    fmp->proc_q_erase = 0;
    fmp->erase_timeout_flag = 0;
    fmp->ltrace_id = 0;
    fmp->wl_ltrace_id = 0;
    qlm_atomic_set(&fmp->rebuild_retry_cnt, 0);
    // Every retry slot starts on the free ring. The indices are written straight into the array
    // instead of being pushed, so the count has to be set by hand afterwards.
    for (xt_u32 i = 0; i < FM_RD_RETRY_POOL_SIZE; i++)
        fmp->bg_rd_retry_free_array[i] = i;
    fmp->bg_rd_retry_free.m_cnt = FM_RD_RETRY_POOL_SIZE;
    fmp->bg_rd_retry_free.m_to = 0;   // the ring is full: the next push slot wraps to 0

    fmp->retry_tasklet.func = fm_retry_tasklet_fn;
    fmp->retry_tasklet.data = reinterpret_cast<unsigned long>(fmp);
    __linux_spin_lock_init(&fmp->bg_rd_retry_lock);

    init_flash_cmd_que(fmp);
    init_nvme_que(fmp);
    init_uv_err_injection(fmp);
    Init_get_feature(ccp->rvn_devID);
    qlmError rc = init_coh_table_buf(fmp);
    init_cmd_preset(fmp);
    if (ccp->blk_ctrl)
        init_fast_cycle_remap_pool(ccp->blk_ctrl);
    fmp->vu_rs_retry_vt_thd = FM_RS_RETRY_VT_THD_DEFAULT;
    return rc;
}

// ---------------------------------------------------------------------------
// Command slots
// ---------------------------------------------------------------------------

qlm_app_queue *fm_app_queue(rvn_controller *ccp, xt_u32 qid)
{
    // Checks each link in turn, so callers need only test the result for null: it covers a missing
    // controller, context or queue array as well as a number beyond tot_ioq.
    if (!ccp || !ccp->ftl_mq_ctx)
        return nullptr;
    qlm_ftl_mq_ctx *mq = ccp->ftl_mq_ctx;
    if (!mq->drvg_ctx || qid >= mq->ioq_config.tot_ioq)
        return nullptr;
    return mq->drvg_ctx[qid].qlm_app_queue;
}

namespace {

// Adds the completion counters of all queues, skipping those without an application queue. The
// counters are read one after another, so the sum is not a snapshot, but any later completion
// still changes it.
xt_u64 cmpl_total(rvn_controller *ccp)
{
    xt_u64 n = 0;
    const xt_u32 queues = ccp && ccp->ftl_mq_ctx ? ccp->ftl_mq_ctx->ioq_config.tot_ioq : 0;
    for (xt_u32 qid = 0; qid < queues; qid++)
        if (const qlm_app_queue *q = fm_app_queue(ccp, qid))
            n += fm_count(&q->cmd_cmpl);
    return n;
}

}  // namespace

// Records the starting point for fm_cmpl_stalled and must be called before it, as both fields are
// read there.
void fm_cmpl_watch_begin(rvn_controller *ccp, fm_cmpl_watch *w)
{
    w->seen = cmpl_total(ccp);
    w->since_us = qlm_gettimeus();
}

// Reports a stall only when no queue completed anything for limit_us. Any progress restarts the
// clock: with a limit of 5000, a start at 0 and a new completion seen at 4000, the call at 8000
// returns false and the call at 9000 returns true if nothing else completes.
bool fm_cmpl_stalled(rvn_controller *ccp, fm_cmpl_watch *w, xt_u64 limit_us)
{
    const xt_u64 now = qlm_gettimeus(), done = cmpl_total(ccp);
    if (done != w->seen) {
        w->seen = done;
        w->since_us = now;
        return false;
    }
    return now - w->since_us >= limit_us;
}

// Checks that the slot number is in range, not that the slot is taken.
rvn_app_cmd_new *fm_app_cmd(rvn_controller *ccp, xt_u32 qid, xt_u32 fid)
{
    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!q || fid >= QLM_APPQ_SLOTS)
        return nullptr;
    return &q->appq_new[fid];
}

// The assert sequence does nothing on a frozen or removed drive; it is called
// anyway and decides itself.
static void fm_assert(rvn_controller *ccp, const char *func, int line)
{
    (void)rvn_ftl_assert(ccp, func, line);
}

// Returns a slot number, or QLM_APPQ_NO_SLOT when the queue does not exist or has no free slot.
// The caller owns the slot until it passes the number to release_app_cmd_id_new.
xt_u16 get_app_cmd_id_new(flash_mgr_t *fmp, xt_u16 hctx_id)
{
    rvn_controller *ccp = fmp->ccp;
    qlm_app_queue *q = fm_app_queue(ccp, hctx_id);
    unsigned long flags;

    if (!q) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: no hardware queue %u\n", __func__, hctx_id);
        return QLM_APPQ_NO_SLOT;
    }
    // Counted before the free list is looked at, so the failure path below has to take it back.
    qlm_atomic_inc(&q->acmd_otd);

    linux_spin_lock_irqsave(&q->q_lock, &flags);
    com_queue_t *fl = fm_free_list(q);
    xt_u16 fid = fl->head;
    if (fid == QLM_APPQ_LIST_END) {
        // Copied while the lock is held, because the message is written after it is released.
        xt_u16 pending = q->appq_pending_commands[1];
        linux_spin_unlock_irqrestore(&q->q_lock, flags);
        // A refused take leaves no credit behind, so a queue that recovers
        // (removal, lifted freeze) is not short of a command for ever.
        qlm_atomic_dec(&q->acmd_otd);
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_LOG, "---get app cmd: hctx_id %d, cmd_id %d, outstanding %d\n",
                hctx_id, QLM_APPQ_NO_SLOT, pending);
        fm_assert(ccp, __func__, __LINE__);
        return QLM_APPQ_NO_SLOT;
    }
    queue_elem_t *el = &q->appq_elem[fid];
    fl->head = el->next;
    // When the last slot leaves, the tail is reset with the head, so no stale slot number stays
    // behind as the end of an empty list.
    if (fl->head == QLM_APPQ_LIST_END)
        fl->tail = QLM_APPQ_LIST_END;
    el->next = QLM_APPQ_LIST_END;
    fl->cnt--;
    fm_count_add(&q->appq_pending_commands[1], 1);
    q->acmd_seq_num++;
    fm_count_add(&q->cmd_issued, 1);
    // Copied under the lock, since another issuer may advance the counter as soon as it is
    // released.
    xt_u16 seq = q->acmd_seq_num;
    q->last_cmd_id = fid;
    linux_spin_unlock_irqrestore(&q->q_lock, flags);

    // Done without the lock: the slot is off the free list, so no other issuer can be given it.
    rvn_app_cmd_new *slot = &q->appq_new[fid];
    memset(slot, 0, sizeof(*slot));
    // Has to come after the memset. release_app_cmd_id_new refuses a slot in state CMD_IDLE or
    // CMD_COMPLETED, so this value is what lets the slot be returned later.
    slot->app_ctrl.cmd_status = CMD_ALLOCATED;
    slot->app_ctrl.qid = hctx_id;
    slot->app_ctrl.cid = fid;
    slot->app_ctrl.acmd_seq_num = seq;
    slot->app_ctrl.t_prof.timestamp_rec = linux_ktime_to_ns(linux_ktime_get());
    return fid;
}

// Undoes get_app_cmd_id_new in a fixed order: mark the slot completed, link it to the free list,
// drop the lock, return the credit, then end the data write.
void release_app_cmd_id_new(flash_mgr_t *fmp, xt_u16 hctx_id, xt_u16 fid)
{
    rvn_controller *ccp = fmp->ccp;
    qlm_app_queue *q = fm_app_queue(ccp, hctx_id);
    unsigned long flags;

    if (!q || fid >= QLM_APPQ_SLOTS) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: no slot %u on hardware queue %u\n", __func__, fid,
                hctx_id);
        fm_assert(ccp, __func__, __LINE__);
        return;
    }
    rvn_app_cmd_new *slot = &q->appq_new[fid];
    // Stamped before the slot is linked back, since a later owner zeroes the whole slot.
    if (ccp->perf_profiling && slot->rw.opcode == qlm_cmd_read)
        slot->app_ctrl.t_prof.timestamp_final = linux_ktime_to_ns(linux_ktime_get());

    linux_spin_lock_irqsave(&q->q_lock, &flags);
    com_queue_t *fl = fm_free_list(q);
    xt_u32 st = slot->app_ctrl.cmd_status;
    // A free list that already holds l_size slots has nothing outstanding, so this release cannot
    // be valid whatever the slot's state says.
    if (fl->cnt >= q->appq_ll.l_size || st == CMD_IDLE || st == CMD_COMPLETED) {
        // Released twice or never taken: linking it again would put one slot
        // on the free list twice and hand it to two issuers.
        linux_spin_unlock_irqrestore(&q->q_lock, flags);
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: slot %u of hardware queue %u is not taken (state %u)\n",
                __func__, fid, hctx_id, st);
        fm_assert(ccp, __func__, __LINE__);
        return;
    }
    slot->app_ctrl.cmd_status = CMD_COMPLETED;
    // Read before the slot is free to be taken (and zeroed) again.
    const xt_u8 data_gen = slot->rw.opcode == qlm_cmd_write ? slot->app_ctrl.write.data_gen : 0;
    // Slots return at the tail and are taken from the head, so a freed slot is reused last: with
    // 5, 6 on the list, releasing 2 gives 5, 6, 2 and the next take gets 5. An empty list has no
    // tail element to link from, so the head is set instead.
    if (fl->head == QLM_APPQ_LIST_END)
        fl->head = fid;
    else
        q->appq_elem[fl->tail].next = fid;
    fl->tail = fid;
    q->appq_elem[fid].next = QLM_APPQ_LIST_END;
    fl->cnt++;
    // Guards the counter from going below zero. The slot and its credit are given back even then,
    // and the mismatch is reported after the lock is dropped.
    bool no_pending = q->appq_pending_commands[1] == 0;
    if (!no_pending) {
        fm_count_add(&q->appq_pending_commands[1], -1);
        fm_count_add(&q->cmd_cmpl, 1);
    }
    linux_spin_unlock_irqrestore(&q->q_lock, flags);
    // Follows the relinking, so a credit does not become available before the slot it stands for.
    qlm_atomic_dec(&q->acmd_otd);
    // A data write ends here, after its completions accounted what it placed.
    if (data_gen)
        fm_data_write_end(fmp, data_gen);

    if (no_pending) {
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "pedding cmd %xh\n", fid);
        fm_assert(ccp, __func__, __LINE__);
    }
}

// Returns a tag to hand to fm_data_write_end, or 0 for streams above 2, which are not counted. The
// tag packs the stream and the parity of the generation into 1 to 6: stream 1 in generation 5
// gives 1 + 2 + 1 = 4.
xt_u8 fm_data_write_begin(flash_mgr_t *fmp, xt_u8 stream)
{
    if (stream > 2)
        return 0;
    fm_data_writes *w = &fmp->data_writes;
    // Counted in a generation only while it is open: a count that lands
    // after the generation closed is taken back and made in the next one,
    // so a closer that reads a generation's count after closing it sees
    // every write of it.
    for (;;) {
        const xt_u64 g = __atomic_load_n(&w->open_gen[stream], __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&w->in_flight[stream][g & 1], 1, __ATOMIC_SEQ_CST);
        // The second look must come after the increment, in sequentially consistent order. The
        // closer first advances the generation and then reads the count, so either it sees this
        // write or this loop sees the new generation and starts over.
        if (__atomic_load_n(&w->open_gen[stream], __ATOMIC_SEQ_CST) == g)
            return (xt_u8)(1 + stream * 2 + (g & 1));
        __atomic_sub_fetch(&w->in_flight[stream][g & 1], 1, __ATOMIC_SEQ_CST);
    }
}

void fm_data_write_end(flash_mgr_t *fmp, xt_u8 data_gen)
{
    // Reverses the tag: 4 gives stream 3 / 2 = 1 and parity 3 & 1 = 1. A tag of 0 or above 6
    // changes nothing.
    if (data_gen >= 1 && data_gen <= 6)
        __atomic_sub_fetch(&fmp->data_writes.in_flight[(data_gen - 1) / 2][(data_gen - 1) & 1], 1, __ATOMIC_SEQ_CST);
}

// Gives the generation open at this moment. Writes already counted belong to it or to an earlier
// one, so fm_data_writes_ended with this mark covers them all.
xt_u64 fm_data_writes_mark(flash_mgr_t *fmp, xt_u8 stream)
{
    return stream > 2 ? 0 : __atomic_load_n(&fmp->data_writes.open_gen[stream], __ATOMIC_SEQ_CST);
}

// Polled until it returns true, which means that every generation up to and including mark has
// drained. With mark 5 still open, the first call closes 5 and opens 6; if writes of 5 remain, it
// returns false, and a later call finds them gone, raises the bound to 6 and returns true.
bool fm_data_writes_ended(flash_mgr_t *fmp, xt_u8 stream, xt_u64 mark)
{
    if (stream > 2)
        return true;
    fm_data_writes *w = &fmp->data_writes;
    unsigned long flags;
    // Serialises the callers that close generations. Beginning and ending a write does not take
    // this lock, which is why the counts and open_gen are accessed atomically.
    linux_spin_lock_irqsave(&w->lock, &flags);
    const xt_u64 g = w->open_gen[stream];
    // All generations below this number have ended. It is either the open generation or one less,
    // so at most two generations are live and two counters per stream, chosen by parity, are
    // enough.
    xt_u64 &below = w->ended_below[stream];
    // A closed generation whose writes all ended; a count below 0 (a slot of
    // an earlier run released late) holds nothing up.
    const auto drained = [w, stream](xt_u64 gen) {
        return __atomic_load_n(&w->in_flight[stream][gen & 1], __ATOMIC_SEQ_CST) <= 0;
    };
    // The generation before the open one may still be ending; the open one
    // is closed only after it (its count then serves the next generation).
    if (below + 1 == g && drained(g - 1))
        below = g;
    // Closes the open generation only if the caller's mark reaches it, so polling with an older
    // mark does not move it on. While the previous generation is still draining, nothing is closed
    // and the caller has to ask again.
    if (below == g && mark >= g) {
        __atomic_store_n(&w->open_gen[stream], g + 1, __ATOMIC_SEQ_CST);
        if (drained(g))
            below = g + 1;
    }
    const bool ended = below > mark;
    linux_spin_unlock_irqrestore(&w->lock, flags);
    return ended;
}

// Adds first and checks afterwards, so two callers cannot both claim the same remaining room. With
// a limit of 8 and 6 in use, a request for 2 is granted, while one for 3 reaches 9 and is taken
// back. During that moment another caller can be refused as well.
qlmError fm_credit_reserve(qlm_app_queue *q, xt_u32 n, xt_u32 limit)
{
    xt_32 v = qlm_atomic_add_return(static_cast<xt_32>(n), &q->acmd_otd);
    // Compared as unsigned, so a negative count appears as a very large one and is refused.
    if (static_cast<xt_u32>(v) > limit) {
        qlm_atomic_sub(static_cast<xt_32>(n), &q->acmd_otd);
        // Kept as the queue's last result, for diagnosis (a write's
        // submission stores its own result after this).
        __atomic_store_n(&q->rvn_status, (xt_u32)ERROR_WS_IS_FULL, __ATOMIC_RELAXED);
        return ERROR_WS_IS_FULL;
    }
    return NO_ERROR;
}

// Must get the number that was reserved, once; the counter itself does not notice a surplus
// return.
void fm_credit_return(qlm_app_queue *q, xt_u32 n)
{
    qlm_atomic_sub(static_cast<xt_32>(n), &q->acmd_otd);
}

// ---------------------------------------------------------------------------
// Stream map
// ---------------------------------------------------------------------------

enum { FM_Q_READ = 0, FM_Q_WRITE = 1, FM_Q_B2N = 2 };

// One queue of the stream map: `base` plus R when `plus_r`; `count` consecutive
// queues, where FM_COUNT_R / FM_COUNT_W stand for R and W.
typedef struct fm_qmap_ent {
    xt_u8 base;
    xt_u8 plus_r;
    xt_u8 count;
} fm_qmap_ent;

// These share the 8-bit count field with real queue counts, so a table entry can never mean
// literally 254 or 255 queues.
enum { FM_COUNT_R = 0xFE, FM_COUNT_W = 0xFF };

// Columns follow the order of FM_Q_READ, FM_Q_WRITE and FM_Q_B2N, and rows follow the stream
// number. The write and buffer-to-NAND queues of streams 0 and 3 lie behind the R host read
// queues, so their numbers shift with R; the others are fixed. All streams except 0 and 6 share
// one internal read queue.
static const fm_qmap_ent fm_stream_map[QLM_NUM_STREAMS][3] = {
    /* read, write, buffer-to-NAND */
    {{QLM_HWQ_HOST_READ_BASE, 0, FM_COUNT_R},
     {QLM_HWQ_HOST_READ_BASE + QLM_HWQ_GRP_S0_WRITE, 1, FM_COUNT_W},
     {QLM_HWQ_HOST_READ_BASE + QLM_HWQ_GRP_S0_B2N, 1, 1}},
    {{QLM_HWQ_INTERNAL_READ, 0, 1}, {QLM_HWQ_S1_WRITE, 0, 1}, {QLM_HWQ_S1_B2N, 0, 1}},
    {{QLM_HWQ_INTERNAL_READ, 0, 1}, {QLM_HWQ_S2_WRITE, 0, 1}, {QLM_HWQ_S2_B2N, 0, 1}},
    {{QLM_HWQ_INTERNAL_READ, 0, 1},
     {QLM_HWQ_HOST_READ_BASE + QLM_HWQ_GRP_S3_WRITE, 1, 1},
     {QLM_HWQ_HOST_READ_BASE + QLM_HWQ_GRP_S3_B2N, 1, 1}},
    {{QLM_HWQ_INTERNAL_READ, 0, 1}, {QLM_HWQ_S4_WRITE, 0, 1}, {QLM_HWQ_S4_B2N, 0, 1}},
    {{QLM_HWQ_INTERNAL_READ, 0, 1}, {QLM_HWQ_S5_WRITE, 0, 1}, {QLM_HWQ_S5_B2N, 0, 1}},
    {{QLM_HWQ_S6_READ, 0, 1}, {QLM_HWQ_S6_WRITE, 0, 1}, {QLM_HWQ_S6_B2N, 0, 1}},
    {{QLM_HWQ_INTERNAL_READ, 0, 1}, {QLM_HWQ_S7_WRITE, 0, 1}, {QLM_HWQ_S7_B2N, 0, 1}},
};

// Common lookup behind the read and write forms. An unknown stream is logged, raises the assert
// and yields QLM_HWQ_INVALID with a count of 1, so callers must check the number and not the
// count.
static xt_u32 fm_stream_qid(rvn_controller *ccp, xt_u32 stream, xt_u32 kind, xt_u32 *qid_num)
{
    if (stream >= QLM_NUM_STREAMS) {
        rvn_log(ccp->rvn_devID, RVN_B2N, kind == FM_Q_READ ? PL_LOG : PL_ACT, "Unknow stream %d\n", stream);
        fm_assert(ccp, __func__, __LINE__);
        if (qid_num)
            *qid_num = 1;
        return QLM_HWQ_INVALID;
    }
    // Without a queue context R and W stay 0: bases are then not shifted, and stream 0 reports no
    // read and no write queues.
    xt_u32 r = 0, w = 0;
    if (ccp->ftl_mq_ctx) {
        r = ccp->ftl_mq_ctx->ioq_config.rdq_per_unit;
        w = ccp->ftl_mq_ctx->ioq_config.wrq_per_stream;
    }
    const fm_qmap_ent *e = &fm_stream_map[stream][kind];
    if (qid_num)
        *qid_num = e->count == FM_COUNT_R ? r : e->count == FM_COUNT_W ? w : e->count;
    // With R = 4, stream 0's write queues start 4 above their table base and its read queues start
    // at the base itself.
    return e->base + (e->plus_r ? r : 0);
}

xt_u32 fm_rd_qid(rvn_controller *ccp, xt_u32 stream, xt_u32 *qid_num)
{
    return fm_stream_qid(ccp, stream, FM_Q_READ, qid_num);
}

// Any non-zero is_b2n selects the buffer-to-NAND column instead of the write column. qid_num may
// be null when the caller needs only the first queue.
xt_u32 fm_wr_qid(rvn_controller *ccp, xt_u32 stream, xt_u32 is_b2n, xt_u32 *qid_num)
{
    return fm_stream_qid(ccp, stream, is_b2n ? FM_Q_B2N : FM_Q_WRITE, qid_num);
}

// The buffer-to-NAND manager's first field is its controller.
static rvn_controller *fm_b2n_ccp(struct b2n_manager_s *b2n)
{
    // The cast hides the layout from the compiler: if that field moved, this would still build and
    // give get_rd_qid and get_wr_qid a wrong controller. b2n must not be null.
    return *reinterpret_cast<rvn_controller **>(b2n);
}

xt_u32 get_rd_qid(struct b2n_manager_s *b2n, xt_u32 stream, xt_u32 *qid_num)
{
    return fm_rd_qid(fm_b2n_ccp(b2n), stream, qid_num);
}

xt_u32 get_wr_qid(struct b2n_manager_s *b2n, xt_u32 stream, xt_u32 is_b2n, xt_u32 *qid_num)
{
    return fm_wr_qid(fm_b2n_ccp(b2n), stream, is_b2n, qid_num);
}
