// The write interface of the device layer: every write of the block FTL and
// of the device layer's own writers enters a stream's buffer on the card here
// (credits, one command slot, one submission or one per unit), with the LBA
// cursor of garbage-collection writes, the card size and the padding length
// of a stream.
#include "writer.h"

#include "act_blk.h"
#include "address.h"
#include "b2n_manager.h"
#include "block.h"
#include "block_diag.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "scheduler.h"

#include <cstring>

namespace {

// Compared with the difference of two readings of the shared logtime counter. A message last
// printed at 5000 stays quiet at 14999 and is due again at 15000.
constexpr xt_u32 LOG_EVERY_MS = 10000;
// Indexes into wm->log_ms: each message kind has its own window, so a flood of one does not
// silence the others.
enum { LOG_GSD = 0, LOG_ML = 1, LOG_DEV = 2, LOG_CREDIT = 3 };

// A message printed at most every 10 s (per drive and message).
bool log_due(write_mgr *wm, int which)
{
    const xt_u32 now = qlm_sync_fetch(&logtime);
    // The unsigned difference stays right when the counter wraps. A stored 0 means the message has
    // not been printed yet, so the first one passes whatever the time is.
    if (now - wm->log_ms[which] <= LOG_EVERY_MS - 1 && wm->log_ms[which] != 0)
        return false;
    // A due message takes its window here, so callers test log_due last in their conditions, once
    // the message is otherwise wanted. A reading of 0 is stored as 1 to keep 0 for "not printed
    // yet".
    wm->log_ms[which] = now ? now : 1;
    return true;
}

bool drive_down(rvn_controller *ccp) { return blk_drive_down(ccp->blk_ctrl); }
bool removed(const rvn_controller *ccp) { return qlm_atomic_read(&ccp->surprising_remove) != 0; }

// Returns ERROR_ASSERT in both cases, so the caller fails the same way; the assert sequence itself
// is raised only while the drive is not already down.
qlmError assert_unless_down(rvn_controller *ccp, const char *func, int line)
{
    if (!drive_down(ccp))
        (void)rvn_ftl_assert(ccp, func, line);
    return ERROR_ASSERT;
}

// Test hook: an armed assert point raises the assert sequence once.
bool assert_point(rvn_controller *ccp, xt_32 loc)
{
    if (qlm_atomic_read(&ccp->assert_pt) != loc)
        return false;
    rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "%s: trigger assert, index: %d, in base 16: 0x%x\n", __func__, loc, loc);
    // Disarmed before the assert sequence runs, so the next write that passes this point goes
    // through; the caller that gets true must undo what it holds and fail.
    qlm_atomic_set(&ccp->assert_pt, 0);
    (void)FTL_ASSERT(ccp);
    return true;
}

constexpr xt_32 ASSERT_LOC_FTL_SEND_WRITE_1 = 4160;
constexpr xt_32 ASSERT_LOC_FTL_SEND_WRITE_2 = 4161;

// Hardware queue of a stream-0 write: one of the stream's write queues, by CPU.
xt_u32 stream0_qid(rvn_controller *ccp, const blk_ftl_io_ctx *io)
{
    // fm_wr_qid gives the first queue and, through num, how many there are. With base 4 and num 4,
    // an nvm write takes queue 7 and a write on CPU 6 takes 4 + 6 % 4 = 6. A negative CPU number
    // counts as 0, and a num of 0 falls back to the base queue.
    xt_u32 num = 1;
    const xt_u32 base = fm_wr_qid(ccp, 0, 0, &num);
    if (io->nvm && num > 1)
        return base + num - 1;
    const int cpu = qlm_get_cpuid();
    return base + (num ? (xt_u32)(cpu < 0 ? 0 : cpu) % num : 0);
}

// Everything a submission took before it reached the driver, handed back.
struct taken_credit {
    // Set only after the queue's credits were reserved. A default-built taken_credit therefore
    // holds nothing, and handing it back does nothing.
    qlm_app_queue *q = nullptr;
    // May be twice the write's length, since a compressed write reserves double; stream0_units is
    // the plain length. The two must be returned separately.
    xt_u32 queue_units = 0;
    xt_32 stream0_units = 0;
};

// Returns both kinds of credit in the amounts recorded at the time they were taken. It does not
// clear the record, so each failure path must call it once and then leave.
void give_back(rvn_controller *ccp, const taken_credit &t)
{
    if (t.q && t.queue_units)
        fm_credit_return(t.q, t.queue_units);
    if (t.stream0_units && ccp->scheduler)
        qlm_atomic_add(t.stream0_units, &ccp->scheduler->act_credit[0]);
}

}  // namespace

static qlmError handle_write(rvn_controller *ccp, blk_ftl_io_ctx *io, const taken_credit &held);

// ---------------------------------------------------------------------------
// LBA cursor
// ---------------------------------------------------------------------------

int get_next_lba(lba_list_ctx *cur, xt_u32 off)
{
    qlm_lba_list *l = cur->lba_list;
    if (!l)
        return 1;
    // All ones in off means "go on from where the cursor stands"; another value repositions the
    // cursor to that index of the whole list first. The result is 0 with cur->lba set, or 1 when
    // there is no address to give.
    if (off != 0xFFFFFFFFu) {
        if (off >= l->nr_lba)
            return 1;
        cur->nr_seg_proc = 0;
        cur->nr_lba_proc = 0;
        cur->nr_seg_lba_proc = 0;
        xt_u32 before = 0;
        // Skips the segments that end at or before off. With segments of 4 and 8 LBAs and off 5,
        // the first is skipped (before = 4) and the cursor lands on the second segment, one LBA
        // in.
        while (cur->nr_seg_proc < l->nr_seg && before + l->lba_arr[cur->nr_seg_proc].nr_seg_lba <= off) {
            before += l->lba_arr[cur->nr_seg_proc].nr_seg_lba;
            cur->nr_seg_proc++;
        }
        if (cur->nr_seg_proc >= l->nr_seg || cur->nr_seg_proc >= QLM_LBA_LIST_MAX)
            return 1;
        cur->nr_seg_lba_proc = off - before;
        cur->nr_lba_proc = off;
    }
    // A caller is expected to stop at the list's end; asking for more is reported with a stack
    // dump and leaves the cursor unchanged.
    if (cur->nr_lba_proc >= l->nr_lba) {
        qlm_dump_stack();
        return 1;
    }
    // A used-up segment is left only here, on the following call, and empty segments are passed
    // over too. Until then nr_seg_proc still names the segment of the LBA last returned, which
    // handle_write relies on for its build entry id.
    while (cur->nr_seg_proc < l->nr_seg && cur->nr_seg_proc < QLM_LBA_LIST_MAX &&
           cur->nr_seg_lba_proc >= l->lba_arr[cur->nr_seg_proc].nr_seg_lba) {
        cur->nr_seg_proc++;
        cur->nr_seg_lba_proc = 0;
    }
    if (cur->nr_seg_proc >= l->nr_seg || cur->nr_seg_proc >= QLM_LBA_LIST_MAX)
        return 1;
    cur->lba = l->lba_arr[cur->nr_seg_proc].lba + cur->nr_seg_lba_proc;
    cur->nr_seg_lba_proc++;
    cur->nr_lba_proc++;
    return 0;
}

// ---------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------

qlmError rvn_submit_write(blk_ftl_io_ctx *io)
{
    rvn_controller *ccp = rvn_get_ctrl((xt_u8)io->pos_ctx.rvn_devID);
    if (!ccp || !ccp->scheduler || !ccp->b2n_mgr || !ccp->write_mgr || !ccp->flash_mgr || !ccp->blk_ctrl)
        return ERROR_DEVICE_NOT_READY;
    rvn_scheduler *sch = ccp->scheduler;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    write_mgr *wm = ccp->write_mgr;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_u32 stream = io->stream;
    // Must come before the stream is used as an index into act_b2n_list below.
    if (stream >= QLM_NUM_STREAMS)
        return ERROR_INVALID_PARAM;

    // Overrides the queue the caller put in the context; the other streams keep theirs.
    if (stream == 0)
        io->qid = stream0_qid(ccp, io);
    // Only reported: the write goes on in this state.
    if (sched_system_state(sch) > STS_RUN && log_due(wm, LOG_GSD))
        rvn_log(dev, RVN_FLASHM, PL_WNT, "GSD cmd received write: stream %d, len %d, cb 0x%p, qid %d\n", stream,
                io->len, (void *)io->cb, io->qid);

    if (is_mlog_stream(b2n, stream)) {
        // Read by the buffer-to-NAND thread when it opens the next map-log
        // block.
        const xt_u16 next = __atomic_load_n(&b2n->next_maplog_blk, __ATOMIC_RELAXED);
        // Publishing the block id and waking the thread is what gets the block opened. The first
        // write to a new block is normally refused by the check below until the thread has made it
        // the stream's current one.
        if (io->sid != next) {
            rvn_log(dev, RVN_SCHDL, PL_LOG, "%s: io_ctx->sid %d, b2n_mgr->next_maplog_blk %d\n", __func__, io->sid,
                    next);
            __atomic_store_n(&b2n->next_maplog_blk, (xt_u16)io->sid, __ATOMIC_RELEASE);
            b2n_wake(b2n);
        }
        const xt_u16 expect = __atomic_load_n(&b2n->act_b2n_list[stream].ml_blkid, __ATOMIC_ACQUIRE);
        // Refused before a credit or slot is taken, so nothing has to be undone. An expected id of
        // 0 means no block is open yet. On a removed card the check is skipped, so that the write
        // is not held back waiting for a block.
        if ((expect != io->sid || expect == 0) && !removed(ccp)) {
            if (io->log_prnt_cnt <= 9 && log_due(wm, LOG_ML))
                rvn_log(dev, RVN_SCHDL, PL_ACT, "stream meta data block mismatch send %d, expect %d, stream %d, len %d\n",
                        io->sid, expect, stream, io->len);
            return ERROR_INVALID_MID;
        }
        // A map log written once more (or late) after the block's last
        // map-log write would wait for good in the card's buffer: nothing
        // programs it. Only the stream's own padding follows that write.
        const qlm_active_blk *a = get_act_blk(b2n, (xt_u8)stream, 0, 1);
        if (!io->pd_flag && !removed(ccp) && (!a || a->blk_id != io->sid || ml_blk_closed(b2n, (xt_u8)stream, a))) {
            if (log_due(wm, LOG_ML))
                rvn_log(dev, RVN_SCHDL, PL_ACT, "map log of block %d is closed: write refused, stream %d, len %d\n",
                        io->sid, stream, io->len);
            return BLK_IS_SEALED;
        }
    }

    qlm_app_queue *q = fm_app_queue(ccp, io->qid);
    // A length of 0 asks for padding, with the amount worked out here. The length and pd_flag stay
    // in the caller's context, so a refused padding that is sent again keeps its length and takes
    // the branch below.
    if (io->len == 0) {
        io->len = get_padding_len(ccp->blk_ctrl, (xt_u8)stream);
        if (io->len == 0) {
            rvn_log(dev, RVN_SCHDL, PL_LOG, "No padding is needed for stream %xh\n", stream);
            // With nothing to pad, the callback runs here, on the submitter's own stack and before
            // this function returns; a caller must not hold a lock its callback takes.
            if (io->cb)
                io->cb(NO_ERROR, io->context, 0);
            return NO_ERROR;
        }
        io->pd_flag = 1;
        // Padding whose length is already known still takes its data from the flush buffer,
        // whatever address the context carried.
        io->host_addr = ccp->flash_mgr->flush_stream.flush_buf_addr;
    } else if (io->pd_flag == 1) {
        io->host_addr = ccp->flash_mgr->flush_stream.flush_buf_addr;
    }

    qlmError st = NO_ERROR;
    taken_credit taken;
    const xt_32 ready = qlm_atomic_read(&sch->device_ready);
    if (ready > CSP_READY) {
        if (log_due(wm, LOG_DEV))
            rvn_log(dev, RVN_SCHDL, PL_ACT, "%s Device status: %d ret.\n", __func__, ready);
        st = ERROR_ASSERT;
    } else {
        xt_u32 limit = WM_CREDIT;
        if (stream == RVN_SYS_STREAM) {
            // A system write is turned away while one of these low four bits is set. This return
            // leaves before the queue's last result is stored and before the thread is woken.
            if (b2n->act_b2n_list[stream].b2n_susp_prev & 0xF)
                return ERROR_NOT_SEALED_MID;
            limit = io->padding ? WM_CREDIT : WM_S6_CREDIT;
        }
        // Both flags are needed for the double charge. A compressed write of 8 units reserves 16
        // queue credits, while the stream 0 credit below is still charged 8.
        const xt_u32 credits = io->len * ((io->pos_ctx.io_mode.comp_stream && io->pos_ctx.io_mode.comp_io) ? 2 : 1);
        // A missing queue is answered like a full one, so the code after this point can rely on q.
        if (!q || fm_credit_reserve(q, credits, limit) != NO_ERROR) {
            st = ERROR_WS_IS_FULL;
        } else {
            taken.q = q;
            taken.queue_units = credits;
            if (stream == 0) {
                // Tests for a positive balance, not for room for the whole write, so the balance
                // may go below zero: with 3 left, a write of 8 is accepted and leaves -5, and
                // later writes are refused until credits come back.
                if (qlm_atomic_read(&sch->act_credit[0]) <= 0 && !removed(ccp)) {
                    if (log_due(wm, LOG_CREDIT))
                        rvn_log(dev, RVN_SCHDL, PL_ACT, "nume write que %d is full act_cred %d iolen %d\n", io->qid,
                                qlm_atomic_read(&sch->act_credit[0]), io->len);
                    // The handler is not reached on this path, so the queue credits reserved just
                    // above have to be returned here.
                    give_back(ccp, taken);
                    st = ERROR_WS_UNMATCH;
                } else {
                    qlm_atomic_sub((xt_32)io->len, &sch->act_credit[0]);
                    taken.stream0_units = (xt_32)io->len;
                }
            }
            if (st == NO_ERROR) {
                // The handler gives the credits back itself when the driver
                // refuses the command; once taken they are the completions'.
                st = handle_write(ccp, io, taken);
            }
        }
    }
    // The queue's last result, kept for diagnosis: the submitters of the
    // queue store it at the same time, the last one stays.
    if (q)
        __atomic_store_n(&q->rvn_status, (xt_u32)st, __ATOMIC_RELAXED);
    // A host write the stream's programs booked ahead have room for leaves
    // the thread asleep: the card places it without it.
    if (stream == 0 && st == NO_ERROR)
        b2n_wake_for_s0_write(b2n, io->len);
    else
        b2n_wake(b2n);
    return st;
}

// Enters the handler directly, without the map-log block checks, the padding length or any credit.
// The empty record means a failure returns no credit; what the caller reserved itself stays its
// own to return.
qlmError rvn_handle_write_stream(blk_ftl_io_ctx *io)
{
    rvn_controller *ccp = rvn_get_ctrl((xt_u8)io->pos_ctx.rvn_devID);
    if (!ccp)
        return ERROR_DEVICE_NOT_READY;
    return handle_write(ccp, io, taken_credit{});
}

// Builds and submits the command; `held` is what the submission took, given
// back here whenever nothing reaches the card.
static qlmError handle_write(rvn_controller *ccp, blk_ftl_io_ctx *io, const taken_credit &held)
{
    const taken_credit *taken = &held;
    io->pf_stream = 0;
    flash_mgr_t *fmp = ccp->flash_mgr;
    b2n_manager_s *b2n = ccp->b2n_mgr;
    const xt_u8 dev = ccp->rvn_devID;
    const xt_u32 stream = io->stream;
    const xt_u32 len = io->len;

    // Checked before a slot is taken, so only the credits need handing back.
    if (len > WM_MAX_UNITS) {
        give_back(ccp, *taken);
        if (!drive_down(ccp)) {
            rvn_log(dev, RVN_SYS, PL_ERR, "stream %d, write cmd size overflows %d\n", stream, len);
            (void)FTL_ASSERT(ccp);
        }
        return ERROR_ASSERT;
    }
    if (assert_point(ccp, ASSERT_LOC_FTL_SEND_WRITE_1)) {
        give_back(ccp, *taken);
        return ERROR_ASSERT;
    }

    // Where the LBAs come from.
    const bool gc = stream == 1 || stream == 2;
    qlm_lba_list *list = io->lbactx ? io->lbactx->lba_list : nullptr;
    bool usable = false, shortcut = false;
    xt_u64 leading = ~0ull;
    lba_list_ctx cur{};
    if (gc) {
        // All ones in nr_seg or start_index marks a list that must not be walked. The write still
        // goes out then, its units carrying the filler address 0xFFFFFFFF and build entry id 0.
        usable = list && list->nr_lba > 0 && list->nr_seg != 0xFFFFFFFFu && io->lbactx->start_index != 0xFFFFFFFFu;
        // A one-unit write flagged single_lba takes the list's first address directly and needs no
        // cursor.
        if (usable && (io->lbactx->single_lba & 0xFFFFFFFFu) && list->nr_lba <= 511 && io->lbactx->start_index <= 511 &&
            len == 1 && list->lba_arr[0].lba != QLM_NO_LBA)
            shortcut = true;
        if (usable && !shortcut) {
            cur.lba_list = list;
            // Moves the cursor to the write's first address: with start_index 3, LBAs 0 to 2 of
            // the list are dropped and unit 0 gets LBA 3. Running off the end is not an error
            // here; the units then find no address and carry the filler.
            for (xt_u32 i = 0; i < io->lbactx->start_index; i++)
                (void)get_next_lba(&cur, 0xFFFFFFFFu);
        }
    } else if (list) {
        leading = list->lba_arr[0].lba;
    }

    const xt_u16 qid = (xt_u16)io->qid;
    // From here on a slot is held too: a path that leaves before the card has the command must
    // release the slot as well as the credits.
    const xt_u16 fid = get_app_cmd_id_new(fmp, qid);
    if (fid == QLM_APPQ_NO_SLOT) {
        give_back(ccp, *taken);
        return assert_unless_down(ccp, __func__, __LINE__);
    }
    rvn_app_cmd_new *slot = fm_app_cmd(ccp, qid, fid);
    if (assert_point(ccp, ASSERT_LOC_FTL_SEND_WRITE_2)) {
        release_app_cmd_id_new(fmp, qid, fid);
        give_back(ccp, *taken);
        return ERROR_ASSERT;
    }
    app_cmd_ctrl *c = &slot->app_ctrl;
    slot->rw.opcode = qlm_cmd_write;
    slot->rw.command_id = fid;
    // The length field counts from zero, as in NVMe: 8 units are written as 7. A length of 0 is
    // kept at 0 rather than wrapping.
    slot->rw.length = (xt_u16)(len ? len - 1 : 0);
    c->stream = stream;
    c->cp = CP_HOT_WRITE;
    c->sub_num = 1;
    c->mlog_split = 1;
    c->host_addr = io->host_addr;
    c->length = (xt_u16)len;
    c->cb = io->cb;
    c->context = io->context;
    c->write.org_addr = io->host_addr;
    c->write.lp_bitmap = 1;
    c->write.read_len[0] = 4096;
    // Stays set on the units of a garbage-collection write until the last one, where the loop
    // below clears it.
    c->write.fuse = 1;
    c->write.comp_stream = io->pos_ctx.io_mode.comp_stream & 1;
    if (is_mlog_stream(b2n, stream))
        c->write.ml_blk_id = io->sid;
    if (gc && usable)
        c->write.seg_num = (xt_u16)list->nr_seg;

    // Map-log split count of the control word.
    if (stream == 0 && io->context) {
        // The type behind io->context depends on the stream: write_cb_ctx for stream 0,
        // blk_ftl_gc_wr_ctx for streams 1 and 2. A caller passing something else there would have
        // it misread.
        const xt_u16 m = static_cast<write_cb_ctx *>(io->context)->mlog_split;
        c->mlog_split = m ? (xt_u8)m : 1;
    } else if (gc && io->context) {
        const xt_u16 m = static_cast<blk_ftl_gc_wr_ctx *>(io->context)->mlog_split;
        c->mlog_split = m ? (xt_u8)m : 1;
        // The control word keeps only the low byte, so the test is on that byte: a count of 256
        // would be stored as 0 and is replaced by 1.
        if ((m & 0xFF) == 0) {
            c->mlog_split = 1;
            rvn_log(dev, RVN_WRITE, PL_ACT, "write stream %d,  mlog_split %d\n", stream, m);
        }
    }

    qlmError result = NO_ERROR;
    if (is_mlog_stream(b2n, stream)) {
        inc_ml_cnt(b2n, (xt_u8)stream, (xt_u16)len);
        if (io->last) {
            // ERROR_ASSERT stops the write before it is sent. Another result does not: the command
            // still goes out, and that result is returned at the end, so an error from there does
            // not mean the card got nothing.
            const qlmError r = last_ml_write(b2n, (xt_u8)stream);
            if (r == ERROR_ASSERT) {
                release_app_cmd_id_new(fmp, qid, fid);
                give_back(ccp, *taken);
                return r;
            }
            result = r;
            c->write.lst_cmd = 1;
            rvn_log(dev, RVN_WRITE, PL_LOG, "receive last meta log write stream %d, len %d\n", stream, len);
        }
    }
    // The stream number with flag bits added for padding and for the last map log. The single
    // submission carries it in comb_stream, the unit-by-unit path inside the LBA word.
    xt_u8 comb = (xt_u8)stream;
    if (io->pd_flag) {
        comb |= WM_COMB_PADDING;
        c->write.padding_flag = 1;
    }
    if (c->write.lst_cmd) {
        comb |= WM_COMB_LAST_ML;
        c->write.last_4K_footer = 1;
    }
    if (stream <= 2) {
        // Counted before the submission; the failure paths below take the units that did not go
        // out off s_app_cmd again.
        inc_app_wr_num(b2n, (xt_u8)stream, (xt_u16)len);
        // Before the card can take it: the metadata flusher goes by it to
        // know when every write the card placed in a block has completed.
        c->write.data_gen = fm_data_write_begin(fmp, (xt_u8)stream);
    }

    qlm_app_queue *q = fm_app_queue(ccp, qid);
    if (!gc) {
        c->leading_lba = leading;
        c->write.comb_stream = comb;
        // One submission covers the whole write here, so the unit count goes in sub_num; the
        // unit-by-unit path leaves it at 1 and numbers its units through idx.
        c->sub_num = (xt_u8)len;
        c->write.atomic_wr = ccp->atomic_write & 1;
        if (fm_submit_app_cmd(fmp, qid, fid, &FM_SUBMIT_ONE_WRITE, 0) != NO_ERROR) {
            // Nothing reached the card: the slot is back (released by the
            // submit) and so is every credit; the caller may try again.
            give_back(ccp, *taken);
            if (stream <= 2)
                qlm_atomic64_sub(len, &b2n->act_b2n_list[stream].s_app_cmd);
            return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        }
    } else {
        // One submission per unit, back to back under the queue's lock.
        const xt_u8 *lens = io->context ? static_cast<blk_ftl_gc_wr_ctx *>(io->context)->len_list : nullptr;
        // Kept outside the loop: a unit that finds no address goes out with the entry id of the
        // unit before it.
        xt_u16 beid = 0;
        xt_u32 sent = 0;
        unsigned long flags;
        xt_u64 ts;
        // Set before the first submit, so the slot already reads as submitted when a unit reaches
        // the driver.
        c->cmd_status = CMD_IS_SUBMITTED;
        linux_spin_lock_irqsave_ts(&q->app_submit_lock, &flags, &ts);
        // One slot serves the whole write: each pass rewrites the unit's own fields (address, raw
        // size, entry id, index, host address) and submits the same command id again.
        for (xt_u32 i = 0; i < len; i++) {
            xt_u64 lba = 0xFFFFFFFFull;
            if (shortcut) {
                lba = list->lba_arr[0].lba;
                beid = 0;
            } else if (usable && get_next_lba(&cur, 0xFFFFFFFFu) == 0) {
                lba = cur.lba;
                // The segment index, kept to ten bits. It is read right after get_next_lba, while
                // the cursor still stands on the segment the address came from.
                beid = (xt_u16)(cur.nr_seg_proc & 0x3FF);
            }
            // Bits 50 to 57 of the address are replaced by the stream and its flags; the other
            // bits keep the LBA. A plain stream 1 unit for LBA 100 becomes 100 + (1 << 50).
            c->lba = (lba & ~(0xFFull << 50)) | ((xt_u64)comb << 50);
            c->write.raw_size = gc_unit_raw_size(lens, i);
            c->write.build_entry_id = beid;
            c->write.idx = i;
            c->host_addr = gc_unit_host_addr(io->host_addr, i, io->pd_flag);
            // Marks the end of the run: for 4 units, fuse is 1 on units 0 to 2 and 0 on unit 3.
            if (i + 1 == len)
                c->write.fuse = 0;
            // Makes the slot's new contents visible before the submit that hands them on.
            qlm_smp_mb();
            if (FM_SUBMIT_DATA_WRITE.submit(ccp->dev_handle, &slot->rw, 0, 1) < 0) {
                rvn_log(dev, RVN_WRITE, PL_ERR, "%s: !! Driver report eor when submit opcode 1, qid %d!!\n", __func__,
                        qid);
                break;
            }
            sent++;
        }
        linux_spin_unlock_irqrestore_ts(&q->app_submit_lock, flags, ts);
        // No unit went out, so the slot, the credits and the counter are put back and the caller
        // may send the write again.
        if (sent == 0) {
            release_app_cmd_id_new(fmp, qid, fid);
            give_back(ccp, *taken);
            qlm_atomic64_sub(len, &b2n->act_b2n_list[stream].s_app_cmd);
            return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        }
        if (sent < len) {
            // Units already on the card complete as usual; the ones the
            // driver refused end as failed parts, so that the command ends
            // once, with an error, and gives its slot and credits back. The
            // command was taken: a resubmission would write the units already
            // on the card twice, so the caller hears of the failure only
            // through its callback.
            qlm_atomic64_sub(len - sent, &b2n->act_b2n_list[stream].s_app_cmd);
            // Done after the submit lock is dropped. For a write of 4 with 2 sent, s_app_cmd drops
            // by 2 and units 2 and 3 are completed here with the failure status.
            for (xt_u32 i = sent; i < len; i++) {
                qlm_nvme_cmpl r{};
                r.sq_id = qid;
                r.command_id = fid;
                r.opcode = qlm_cmd_write;
                r.status = QLM_CMPL_STATUS_GONE;
                r.idx = (xt_u16)i;
                r.build_entry_id = beid;
                (void)write_cmpl_new1(fmp, &r, 0);
            }
            return NO_ERROR;
        }
    }

    // Reached only once the last map-log write is submitted, so a refused submission leaves the
    // block unmarked. The command is out by now, which is why the failure below returns neither
    // slot nor credits.
    if (c->write.lst_cmd) {
        qlm_active_blk *a = get_act_blk(b2n, (xt_u8)stream, 0, 1);
        if (!a) {
            rvn_log(dev, RVN_SYS, PL_ERR, "act_blk %p stream %d\n", (void *)a, stream);
            return assert_unless_down(ccp, __func__, __LINE__);
        }
        // The buffer-to-NAND thread and the map-log checks read the mark
        // while this submitter sets it.
        __atomic_store_n(&a->ml_cmpl, 1, __ATOMIC_RELEASE);
    }
    return result;
}

// Only the low byte is kept, and the writer looks at its lowest bit: a flag of 2 is stored but
// leaves atomic_wr at 0.
void set_tpx_atomic_write_group(xt_u8 dev_id, xt_u32 flag)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (ccp)
        ccp->atomic_write = (xt_u8)(flag & 0xFF);
}

// ---------------------------------------------------------------------------
// Card size and the small interface operations
// ---------------------------------------------------------------------------

xt_u32 internal_get_card_size(write_mgr *wmp)
{
    rvn_controller *ccp = wmp->ccp;
    const block_ctrl *bcp = ccp->blk_ctrl;
    const qlm_board_nand_type *cf = &ccp->cf;
    // Two superblocks are left out of the size, so the count must be at least 2.
    const xt_u32 N = bcp->block_manager.numOfSuperBlock - 2;
    const xt_u32 P = cf->num_pg, H = cf->num_hw_pl;
    const xt_u32 F = bcp->geo.number_of_4k_per_plane, D = bcp->geo.number_of_die;
    const xt_u32 E = bcp->geo.num_blk_entrity;
    // The size follows this count: each further bad plane takes F * P units off, so two calls can
    // give different answers.
    const xt_u32 bad = __atomic_load_n(&bcp->block_manager.total_badpl, __ATOMIC_RELAXED);
    // From the raw unit count come off the bad planes and one entity in 32. N * E is multiplied
    // before dividing, so remainders are not lost per superblock: 10 superblocks of 48 entities
    // give 480 / 32 = 15, not 10. The result is a 32-bit count and has to stay below 2^32 units.
    return D * P * cf->num_sw_ch * cf->num_sw_gr * N * H * F - F * P * bad -
           (N * E / 32) * H * F * P;
}

xt_u32 rvn_get_card_size(xt_u8 rvn_devID)
{
    rvn_controller *ccp = rvn_get_ctrl(rvn_devID);
    if (!ccp || !ccp->scheduler || !ccp->write_mgr || !ccp->blk_ctrl)
        return 0;
    const xt_32 r = qlm_atomic_read(&ccp->scheduler->device_ready);
    // A size is given in these two states only; 0 tells the caller that the card is not ready, not
    // that it is empty.
    return (r == CSP_READY_BEFORE_B2N_INIT || r == CSP_READY) ? internal_get_card_size(ccp->write_mgr) : 0;
}

qlmError rvn_dealloc_blk(xt_u8 rvn_devID, xt_u32 blk_id, xt_u32 stat_ck)
{
    rvn_controller *ccp = rvn_get_ctrl(rvn_devID);
    if (!ccp || !ccp->blk_ctrl)
        return ERROR_DEVICE_NOT_READY;
    return deallocate_blk(ccp->blk_ctrl, blk_id, (xt_u8)(stat_ck & 0xFF));
}

void init_key_table(write_mgr *wmp)
{
    for (wm_key_entry &e : wmp->key_table) {
        e.file_offset = 0;
        e.status = 0;
    }
}

qlmError tpx_append_meta(xt_u8, xt_u32, void *, xt_u32, xt_u8, rvn_callback_t, void *, lba_ctx *) { return NO_ERROR; }
qlmError rvn_seal_mem(xt_u8, xt_u32) { return NO_ERROR; }
qlmError rvn_trim_mem(xt_u8, xt_u32, xt_u32) { return NO_ERROR; }
qlmError rvn_alloc_mem(xt_u8, xt_u32 *) { return NO_ERROR; }
qlmError rvn_append_mem(xt_u8, xt_u32, void *, xt_u32, xt_u32, xt_u32, xt_u32 *) { return NO_ERROR; }
qlmError rvn_abort_cmd(xt_u8, xt_u32) { return NO_ERROR; }
qlmError append_men(xt_u32, void *, xt_u32, xt_u32, xt_u32, xt_u32 *) { return NO_ERROR; }
qlmError trim_men(xt_u32, xt_u32) { return NO_ERROR; }
qlmError about_cmd(xt_u32) { return NO_ERROR; }
qlmError set_key(void *, xt_u32 *) { return NO_ERROR; }
qlmError release_key(xt_u32) { return NO_ERROR; }
qlmError direct_buf2nand(xt_u32) { return NO_ERROR; }

// ---------------------------------------------------------------------------
// Padding length
// ---------------------------------------------------------------------------

xt_u32 get_padding_len(block_ctrl *bcp, xt_u8 stream)
{
    rvn_controller *ccp = bcp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    const qlm_board_nand_type *cf = bcp->geo.cf;
    FLASH_FLUSH_STREAM *fs = &ccp->flash_mgr->flush_stream;
    // Two ways to a length: once flush padding has started on the stream, it comes from the append
    // point of the block recorded for the flush; otherwise from what the active map-log block has
    // booked but not yet written.
    if (stream < FM_FLUSH_STREAMS && fm_padding_started(fs, stream)) {
        const xt_u16 blk = fs->flush_blk_id[stream];
        xt_u32 len = 0;
        xt_u64 e = 0;
        // A block id of 0xFFFF means none is recorded for the flush, and the length stays 0.
        if (blk != 0xFFFF) {
            e = get_append_point(bcp, blk, 0);
            const xt_u32 low = cf->nand_type == 5 ? (cf->sw_off_pl + 1) : cf->sw_off_ch;
            const xt_u32 off = (xt_u32)(e & ((1ull << low) - 1));
            const xt_u32 mask = get_vbd_pl_mask(bcp, e) & 0xF;
            // Translates the raw offset into one that fits the plane mask of this entity. Entry 16
            // of the same row is the full length, so with 8 there and an offset of 3 the padding
            // is 5 units. An offset of 0 means nothing is half filled.
            const xt_u32 o = bcp->pl_pba_off_map[mask][off & 0xF];
            if (stream == RVN_SYS_STREAM) {
                if (o) {
                    len = bcp->pl_pba_off_map[mask][16] - o;
                    // The padding completes a single unit, so the stream's flush count is set to 1
                    // rather than added to.
                    qlm_atomic_set(&fs->flush_cmd_cnt[stream], 1);
                }
            } else if (stream >= 3 && stream <= 5) {
                // These streams are expected to stand on a boundary here. Their length stays 0,
                // which rvn_submit_write turns into an immediate callback.
                if (o) {
                    rvn_log(dev, RVN_SYS, PL_ERR, "data_offset %d\n", o);
                    if (!blk_drive_down(bcp))
                        BLK_ASSERT(bcp);
                }
            } else if (!blk_drive_down(bcp)) {
                BLK_ASSERT(bcp);
            }
        }
        rvn_log(dev, RVN_WRITE, PL_ACT, "%s stream %d blk_id %d, append pba %xh, HW_PBA %llxh, padding len %d\n",
                __func__, stream, blk, (xt_u32)e, (unsigned long long)(blk != 0xFFFF ? remap_xlat(bcp, e) : 0), len);
        return len;
    }
    b2n_manager_s *b2n = ccp->b2n_mgr;
    qlm_active_blk *a = get_act_blk(b2n, stream, 0, 1);
    if (!a) {
        rvn_log(dev, RVN_SYS, PL_ERR, "act_blk %p stream %d\n", (void *)a, stream);
        if (!blk_drive_down(bcp))
            BLK_ASSERT(bcp);
        return 0;
    }
    if (!is_mlog_stream(b2n, stream)) {
        rvn_log(dev, RVN_SYS, PL_ERR, "stream %d\n", stream);
        if (!blk_drive_down(bcp))
            BLK_ASSERT(bcp);
    }
    // Both counters together are what has been written: 100 booked with 60 and 32 counted leaves 8
    // to pad. Their sum must not exceed the booking, which is checked below.
    const xt_u64 written = a->s_ucp_sz + a->s_cp_sz;
    const xt_u32 len = (xt_u32)(a->booked_sz - written);
    if (written > a->booked_sz) {
        rvn_log(dev, RVN_SYS, PL_ERR, "book_sz %d blk_cmlen %d\n", (xt_u32)a->booked_sz, (xt_u32)written);
        if (!blk_drive_down(bcp))
            BLK_ASSERT(bcp);
    }
    return len;
}

// Buffer-to-NAND units the padding of group g from the append point will cause.
static xt_u32 count_padding_units(block_ctrl *bcp, xt_u16 sblock, xt_u8 s, xt_u32 entity_st, xt_u32 entity_end)
{
    const blk_geom *g = &bcp->geo;
    FLASH_FLUSH_STREAM *fs = &bcp->ccp->flash_mgr->flush_stream;
    xt_u32 n = 0;
    for (xt_u32 e = entity_st; e < entity_end && e < g->num_blk_entrity; e++) {
        const xt_u64 pba = lay_sblock_start(g, sblock) | ((xt_u64)e << g->cf->sw_off_ch);
        const xt_u8 m = get_vbd_pl_mask(bcp, pba);
        // An entity whose planes are all bad gets no program, so counting it would leave the flush
        // count too high.
        if ((m & g->blk_all_bad_flags) == g->blk_all_bad_flags)
            continue;
        // This is the effect that matters: the stream's flush count goes up by one for each unit,
        // while the returned number is used by the callers only for their log line.
        if (s < FM_FLUSH_STREAMS)
            qlm_atomic_inc(&fs->flush_cmd_cnt[s]);
        n++;
    }
    return n;
}

// Uses the length and stream stored in the block table, with no partial unit taken off.
xt_u32 cal_parity_padding_size(block_ctrl *bcp, xt_u16 sblock, xt_u32 *head_offset)
{
    const BLOCK_PARAM *bp = &bcp->block_manager.blockTable[sblock];
    return parity_padding_len(bcp, sblock, bp->total_aval_len, bp->stream, head_offset, RVN_SCHDL, 0);
}

xt_u32 parity_padding_len(block_ctrl *bcp, xt_u16 sblock, xt_u32 total, xt_u8 s, xt_u32 *head_offset, xt_u32 mod,
                          xt_u8 partial_taken)
{
    rvn_controller *ccp = bcp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    FLASH_FLUSH_STREAM *fs = &ccp->flash_mgr->flush_stream;
    xt_u32 head = 0;
    const xt_u32 commit = get_block_commit_len(bcp, sblock, &head, 0);
    // Written before the early returns, so the caller learns of a pending partial unit even when
    // the padding is 0.
    if (head_offset)
        *head_offset = head;
    if (commit == total) {
        rvn_log(dev, mod, PL_ACT, "Sblock %d is full, no padding\n", sblock);
        return 0;
    }
    xt_u32 page_units, off, gpages = 1, first = 0;
    const bool multi = cf->nand_type == 2 || cf->nand_type == 3 || cf->nand_type == 5;
    if (s == RVN_SYS_STREAM) {
        // The system stream is counted in SLC pages, one page to a program. The total must be at
        // least the page count, or the remainder below would divide by zero.
        page_units = total / cf->num_slc_pg;
        off = commit % page_units;
    } else if (multi) {
        page_units = total / cf->num_pg;
        const xt_u32 page = commit / page_units;
        page_feature f{};
        get_page_feature(bcp, page, &f);
        if (f.prog_pass) {
            // Pages programmed together are treated as one stretch starting at the first of them.
            // With 100 units a page and 750 committed, the page is 7; a prog_pass of 2 and
            // del_str_page of 1 give 3 pages from page 6, and an offset of 750 - 600 = 150.
            gpages = f.prog_pass + 1;
            if ((xt_32)page - (xt_32)f.del_str_page < 0 && !blk_drive_down(bcp))
                BLK_ASSERT(bcp);
            first = page - f.del_str_page;
        } else {
            first = page;
        }
        off = commit - page_units * first;
    } else {
        page_units = total / cf->num_pg;
        off = commit % page_units;
    }
    const xt_u64 app = get_append_point(bcp, sblock, 0);
    rvn_log(dev, mod, PL_ACT,
            "Padding on block %d total committed length %xh, page size %x, padding st offset %xh, appendPBA %xh\n",
            sblock, commit, page_units, off, (xt_u32)app);
    // One parity group for 32 entities, and at least one on small geometries.
    const xt_u32 G = g->num_blk_entrity / 32 ? g->num_blk_entrity / 32 : 1;
    xt_u32 grp = 0, gsize = 0;
    for (grp = 0; grp < G; grp++) {
        gsize = get_parity_size(bcp, sblock, (xt_u8)grp) * gpages;
        rvn_log(dev, mod, PL_LOG, "Padding cmd: parity group %x, gp size %x\n", grp, gsize);
        // An offset equal to the group size stops here too, so a group that is exactly full is
        // told apart from the start of the next. With groups of 124, offset 150 ends in group 1 at
        // 26, while 124 stays in group 0.
        if (off <= gsize)
            break;
        off -= gsize;
    }
    if (grp >= G)
        grp = G - 1;
    xt_u32 pad;
    xt_u32 shown_off = off;
    // The usual case, a group partly filled: 26 of 124 leaves 98 to pad.
    if (gsize && off % gsize) {
        pad = gsize - off;
    } else if (head) {
        // On a group boundary with a partial unit pending: at offset 0 the whole current group is
        // padded, and at a full group the difference is 0 and the next one is taken.
        pad = gsize - off;
        if (pad == 0) {
            // The group is full but a partial unit is pending: the padding
            // covers the whole next group.
            if (grp + 1 < G) {
                grp++;
            } else {
                // The last group of this stretch was full, so the padding moves to group 0 of the
                // next page or set of pages.
                grp = 0;
                if (multi && s != RVN_SYS_STREAM) {
                    page_feature f{};
                    get_page_feature(bcp, first, &f);
                    // Steps past the last page of the current set: from first page 6 with
                    // del_lst_page 2, the next set starts at 9. Its own prog_pass then gives the
                    // page count, which can differ.
                    first += f.del_lst_page + 1;
                    page_feature f2{};
                    get_page_feature(bcp, first, &f2);
                    gpages = f2.prog_pass + 1;
                } else {
                    gpages = 1;
                }
            }
            // Only this branch takes off what the caller has already accounted for from the
            // partial unit.
            pad = get_parity_size(bcp, sblock, (xt_u8)grp) * gpages - partial_taken;
            shown_off = 1;
            rvn_log(dev, mod, PL_ACT, "Padding cmd: less than 4K of a parity group, gp %d, gp_adj %d, page %d \n",
                    grp, grp, first);
        }
    } else if (!sched_stop_internal(ccp->scheduler)) {
        if (s < FM_FLUSH_STREAMS)
            fm_set_padding_start(fs, s, 0);
        rvn_log(dev, mod, PL_ACT, "Padding cmd: not required\n");
        return 0;
    } else {
        rvn_log(dev, mod, PL_ACT, "Security erase padding\n");
        // On a boundary during an internal stop, a whole group is padded only if the stream's
        // parity flag is set and the block still has room.
        if (!ccp->b2n_mgr->parity_b2n_flag[s & 7]) {
            if (s < FM_FLUSH_STREAMS)
                fm_set_padding_start(fs, s, 0);
            rvn_log(dev, mod, PL_LOG, "No b2n cmd, padding cmd: not required\n");
            return 0;
        }
        if (get_sblock_space(bcp, sblock, 1) == commit) {
            if (s < FM_FLUSH_STREAMS)
                fm_set_padding_start(fs, s, 0);
            rvn_log(dev, mod, PL_LOG, "Sblock %d is full, padding cmd: not required\n", sblock);
            return 0;
        }
        // The group size is taken from the append point's own group, not from the group the loop
        // stopped in.
        const xt_u32 ag = lay_group(g, app);
        pad = get_parity_size(bcp, sblock, (xt_u8)ag) * gpages;
        // Turns the group number into its range of entities, with the end excluded. With sw_off_ce
        // four above sw_off_ch the shift is 5, so group 1 covers entities 32 to 63.
        const xt_u32 entity_st = (xt_u32)((((xt_u64)grp << (cf->sw_off_ce + 1)) >> cf->sw_off_ch) & g->blk_phy_entrity_mask);
        const xt_u32 entity_end = (grp + 1) << (cf->sw_off_ce + 1 - cf->sw_off_ch);
        const xt_u32 n = count_padding_units(bcp, sblock, s, entity_st, entity_end);
        rvn_log(dev, mod, PL_ACT,
                "Padding cmd: padding size %xh, blk %d, pba_st %xh, entity_st %d, entity_end %d b2n_cnt %d\n", pad,
                sblock, (xt_u32)app, entity_st, entity_end, n);
        return pad;
    }
    // Counting starts at the append point's entity, not at the group's first: the ones before it
    // are already written and cause no more programs.
    const xt_u32 entity_st = (xt_u32)((app >> cf->sw_off_ch) & g->blk_phy_entrity_mask);
    const xt_u32 entity_end = (grp + 1) << (cf->sw_off_ce + 1 - cf->sw_off_ch);
    const xt_u32 n = count_padding_units(bcp, sblock, s, entity_st, entity_end);
    rvn_log(dev, mod, PL_ACT,
            "Padding cmd: padding size %xh, blk %d, pba_st %xh, gp %d, page %d, gp_size %xh, off_set %xh, entity_st %d, "
            "entity_end %d b2n_cnt %d\n",
            pad, sblock, (xt_u32)app, grp, first, gsize, shown_off, entity_st, entity_end, n);
    return pad;
}

xt_u32 gsd_cal_parity_padding_size(xt_u8 devId, xt_u16 sblock, xt_u32 *head_offset)
{
    rvn_controller *ccp = rvn_get_ctrl(devId);
    // Without a controller the answer is 0, the same as for "no padding", and head_offset is left
    // untouched; callers should set it beforehand.
    if (!ccp || !ccp->blk_ctrl)
        return 0;
    return cal_parity_padding_size(ccp->blk_ctrl, sblock, head_offset);
}
