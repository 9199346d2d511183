// The data mover's engine: slots, their reads, the write-submission thread
// and the completions.
#include "data_mover.h"

#include "blk_meta.h"
#include "l2p_mpage.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

// Moves user data by reading LBAs into slots and writing them again as host writes on the hot
// stream. dm_run starts the write thread and then the map scan. A slot passes from free to booked,
// read-pending, write-pending and back to free, and its ost_cmd count holds back the write until
// its reads have completed. slot_lock guards booking, claiming and release, so that free_slot_cnt
// agrees with the states. Threads sleep on the wait queues and are woken when a slot becomes free
// or ready.
const char *const kFn = "data_move";
constexpr xt_u32 ASSERT_ID = 3000;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
// One test for the reasons to give up. The waits for a free slot and for write work include it, so
// that a woken thread can leave.
bool stop_now(const qlm_mul_drv *d)
{
    return qlm_drive_frozen(d) || qlm_atomic_read(&d->probe_sr) || qlm_atomic_read(&d->surprising_remove);
}
// A refused request is asked again this often (us) until the card takes it.
constexpr xt_u64 kRetryUs = 1;

int slot_free_or_stop(void *arg)
{
    auto *dm = static_cast<data_move_mgr *>(arg);
    return qlm_atomic_read(&dm->free_slot_cnt) > 0 || stop_now(dm->drive);
}

// A slot is ready to write, the scan ended with every slot free, or the
// drive stops.
bool slot_ready(data_move_mgr *dm, xt_u32 *idx)
{
    for (xt_u32 i = 0; i < DM_SLOTS; i++) {
        data_move_slot &s = dm->slots[i];
        // Both tests are needed: the state says that the submitter has set up the slot, and a zero
        // ost_cmd says that no read is still filling its buffers.
        if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) == SLOT_READ_PEND && qlm_atomic_read(&s.ost_cmd) == 0) {
            *idx = i;
            return true;
        }
    }
    return false;
}
int write_work(void *arg)
{
    auto *dm = static_cast<data_move_mgr *>(arg);
    xt_u32 i;
    // The second case lets the thread end: without it, the thread would sleep until its timeout
    // after the last slot came back.
    return slot_ready(dm, &i) ||
           (qlm_atomic_read(&dm->read_submit_done) && qlm_atomic_read(&dm->free_slot_cnt) == (xt_32)DM_SLOTS) ||
           stop_now(dm->drive);
}
int move_done(void *arg) { return qlm_atomic_read(&static_cast<data_move_mgr *>(arg)->data_move_done); }

// The release order makes what was written to the slot before visible to a thread that loads the
// new state with acquire.
void set_state(data_move_slot *s, xt_u32 st) { __atomic_store_n(&s->state, st, __ATOMIC_RELEASE); }

// The slot goes back to the free ones. Under nothing; takes slot_lock.
void release_slot(data_move_mgr *dm, data_move_slot *s)
{
    unsigned long f;
    linux_spin_lock_irqsave(&dm->slot_lock, &f);
    const xt_32 free_now = qlm_atomic_read(&dm->free_slot_cnt);
    // With all slots counted as free, this one cannot be in use. Raising the count further would
    // also break the end test, which compares it with DM_SLOTS.
    if (free_now >= (xt_32)DM_SLOTS) {
        linux_spin_unlock_irqrestore(&dm->slot_lock, f);
        rvn_log(dev_of(dm->drive), BLK_PF, PL_ERR, "%s, free_slot_cnt mismatch\n", "dm_write_cb");
        dump_dm_mgr(dm);
        (void)QLM_BLK_ASSERT(dm->drive, ASSERT_ID);
        return;
    }
    // State and count change under one hold of the lock, which is why book_dm_slot can treat a
    // free slot with a zero count as an error.
    set_state(s, SLOT_FREE);
    qlm_atomic_inc(&dm->free_slot_cnt);
    linux_spin_unlock_irqrestore(&dm->slot_lock, f);
    // Both sides may be asleep: a booking that needs a free slot, and the write thread that ends
    // when the last one is back.
    linux_wake_up(&dm->slot_wait);
    linux_wake_up(&dm->write_wait);
}

}  // namespace

// Allocates the page buffers of all slots up front, so none has to be found while data moves.
// Returns null when memory runs out, with nothing left allocated. The caller releases the result
// with free_data_move_mgr.
data_move_mgr *init_data_move_mgr(disaster_recovery_mgr *mgr, qlm_mul_drv *d)
{
    auto *dm = static_cast<data_move_mgr *>(qlm_vmalloc(sizeof(data_move_mgr)));
    if (!dm) return nullptr;
    // The zeroing leaves unfilled buffer pointers null, and free_data_move_mgr skips those, so it
    // can also undo an init that stopped half way.
    qlm_memset(dm, 0, sizeof *dm);
    dm->drive = d;
    dm->dst_rcvy_mgr = mgr;
    __linux_spin_lock_init(&dm->slot_lock);
    linux_init_waitqueue_head(&dm->slot_wait);
    linux_init_waitqueue_head(&dm->write_wait);
    linux_init_waitqueue_head(&dm->done_wait);
    for (xt_u32 i = 0; i < DM_SLOTS; i++) {
        data_move_slot &s = dm->slots[i];
        s.idx = i;
        s.dm = dm;
        for (xt_u32 k = 0; k < DM_SLOT_LBAS; k++) {
            s.buff_pool[k] = qlm_vmalloc(QLM_PAGE_SIZE);
            if (!s.buff_pool[k]) {
                free_data_move_mgr(dm);
                return nullptr;
            }
        }
    }
    qlm_atomic_set(&dm->free_slot_cnt, (xt_32)DM_SLOTS);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s\n", "init_data_move_mgr");
    return dm;
}

// The write thread must have ended and no request may still be out, since both use the slots and
// buffers freed here.
void free_data_move_mgr(data_move_mgr *dm)
{
    if (!dm) return;
    for (data_move_slot &s : dm->slots)
        for (void *p : s.buff_pool)
            if (p) qlm_vfree(p);
    rvn_log(dev_of(dm->drive), BLK_PF, PL_ACT, "%s, debug_time: <%d, %d, %d>, debug_cnt: <%d, %d>\n",
            "free_data_move_mgr", (int)dm->debug_time[0], (int)dm->debug_time[1], (int)dm->debug_time[2],
            (int)dm->debug_cnt[0], (int)dm->debug_cnt[1]);
    qlm_vfree(dm);
}

// Takes the first free slot and returns its index, or ~0u on a stop, an earlier failure, a count
// mismatch or a timeout. The caller holds the slot until it submits reads for it or gives it back
// with unbook_dm_slot.
xt_u32 book_dm_slot(data_move_mgr *dm)
{
    const char *fn = "book_dm_slot";
    // Taken once, so DM_WAIT_US bounds the whole call even when other bookings grab the slot after
    // each wake-up.
    const xt_u64 t0 = qlm_gettimeus();
    for (;;) {
        if (stop_now(dm->drive) || qlm_atomic_read(&dm->failed)) {
            rvn_log(dev_of(dm->drive), BLK_PF, PL_ERR, "%s, exit on exception\n", fn);
            return ~0u;
        }
        unsigned long f;
        linux_spin_lock_irqsave(&dm->slot_lock, &f);
        for (data_move_slot &s : dm->slots) {
            // Other slots' states move on outside slot_lock: read whole.
            if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != SLOT_FREE) continue;
            if (qlm_atomic_read(&dm->free_slot_cnt) == 0) {
                linux_spin_unlock_irqrestore(&dm->slot_lock, f);
                rvn_log(dev_of(dm->drive), BLK_PF, PL_ERR, "%s, free_slot_cnt mismatch\n", fn);
                (void)QLM_BLK_ASSERT(dm->drive, ASSERT_ID);
                return ~0u;
            }
            qlm_atomic_dec(&dm->free_slot_cnt);
            set_state(&s, SLOT_BOOKED);
            linux_spin_unlock_irqrestore(&dm->slot_lock, f);
            return s.idx;
        }
        linux_spin_unlock_irqrestore(&dm->slot_lock, f);
        const xt_u64 spent = qlm_gettimeus() - t0;
        // The elapsed time is tested first because DM_WAIT_US - spent is unsigned and would wrap
        // to a huge wait.
        if (spent >= DM_WAIT_US ||
            !qlm_thread_wait_event_timeout_us(&dm->slot_wait, slot_free_or_stop, dm, DM_WAIT_US - spent)) {
            rvn_log(dev_of(dm->drive), BLK_PF, PL_ERR, "%s, can't fine free slot\n", fn);
            // Makes later bookings return at once instead of waiting the full time again.
            qlm_atomic_set(&dm->failed, 1);
            (void)QLM_BLK_ASSERT(dm->drive, ASSERT_ID);
            return ~0u;
        }
    }
}

void unbook_dm_slot(data_move_mgr *dm, xt_u32 idx) { release_slot(dm, &dm->slots[idx]); }

// Sends one request for a sequential run, or one for each LBA with data. NO_ERROR is returned even
// if a read could not be submitted; read_err then keeps the write thread from writing the slot.
// Once past the count check, the slot is left to the write thread, also when ERROR_ASSERT is
// returned, so the caller must not unbook it.
qlmError submit_user_data_read(data_move_mgr *dm, xt_u32 idx, xt_u64 lba, xt_u32 count, const xt_u64 *entries,
                               xt_u32 is_seq, const xt_u8 *clens, xt_u64 zero_mask)
{
    qlm_mul_drv *d = dm->drive;
    const char *fn = "submit_user_data_read";
    data_move_slot &s = dm->slots[idx];
    if (!count || count > DM_SLOT_LBAS) return QLM_BLK_ASSERT(d, ASSERT_ID);
    s.lba = lba;
    s.len = count;
    s.is_seq = is_seq;
    s.zero_mask = zero_mask;
    qlm_atomic_set(&s.read_err, 0);
    for (xt_u32 k = 0; k < count; k++) {
        s.pbas[k] = entries[k];
        s.buff[k] = s.buff_pool[k];
        qlm_memset(s.buff[k], 0, QLM_PAGE_SIZE);
    }
    s.buff[count] = s.buff[count - 1];
    // One read per run (or per LBA with data); an LBA without data stays a
    // page of zeros.
    const bool run = is_seq && count > 1;
    qlm_atomic_set(&s.ost_cmd, 1);   // the submitter's own hold until every read is out
    for (xt_u32 k = 0; k < count; k++) {
        mentry e;
        e.data = entries[k];
        if (!run && !mentry_has_data(e)) {
            // Bit k stands for lba + k: k = 3 adds 0x8. The test is skipped for a run, which is
            // read as a whole.
            s.zero_mask |= 1ull << k;
            continue;
        }
        const xt_u32 n = run ? count : 1;
        auto *re = reinterpret_cast<rb_mentry *>(s.rd_run[k]);
        re->entry = e;
        // The entry covers the first LBA itself, so a run of 8 has 7 extra ones and the loop below
        // copies clens[0] to clens[6].
        re->entry.nr_extra_lba = run ? count - 1 : 0;
        for (xt_u32 j = 0; run && j + 1 < count; j++) re->len[j] = clens[j];
        blk_ftl_io_ctx &io = s.rd_io[k];
        qlm_memset(&io, 0, sizeof io);
        void *tok = nullptr;
        if (qlm_user_set_pagelist(d->dev_handle, &s.buff[k], &tok, n, 1, 0) != 0) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s assert err: %d\n", fn, (int)ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
            // Reads submitted earlier in the loop are still counted, so the slot is not released
            // before they complete.
            qlm_atomic_set(&s.read_err, 1);
            break;
        }
        io.lba = lba + k;
        io.stream = HOT_STREAM0;
        io.qid = QLM_HWQ_INTERNAL_READ;
        io.len = n;
        io.host_addr = tok;
        io.cb = dm_read_cb;
        io.context = &s;
        io.read_idx = k;
        io.pos_ctx.rvn_devID = dev_of(d);
        io.pos_ctx.map_entry = re;
        io.pos_ctx.io_mode.comp_stream = 1;
        // Counted before the submission, since the completion may run before rvn_submit_read
        // returns. Three reads bring the count to at most 4, with the submitter's own hold.
        qlm_atomic_inc(&s.ost_cmd);
        qlmError rc = rvn_submit_read(&io);
        while (qlm_submit_busy(rc) && !stop_now(d)) {
            qlm_usleep(kRetryUs);
            rc = rvn_submit_read(&io);
        }
        if (rc != NO_ERROR) {
            // The token and the count are given back here, as no completion follows a refused
            // request.
            xt_u32 cnt = 0;
            (void)qlm_split_token_release(d->dev_handle, tok, &cnt);
            qlm_atomic_dec(&s.ost_cmd);
            qlm_atomic_set(&s.read_err, 1);
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s assert err: %d\n", fn, (int)rc);
            if (rc == ERROR_INVALID_PARAM || rc == ERROR_ASSERT || stop_now(d)) {
                (void)QLM_BLK_ASSERT(d, ASSERT_ID);
                // Still marked read-pending, with read_err set, so that the write thread can
                // release the slot once the earlier reads are done.
                set_state(&s, SLOT_READ_PEND);
                qlm_atomic_dec(&s.ost_cmd);
                linux_wake_up(&dm->write_wait);
                return ERROR_ASSERT;
            }
            break;
        }
        __atomic_add_fetch(&dm->debug_cnt[0], 1, __ATOMIC_RELAXED);
        if (run) break;
    }
    // From here only the submitter's hold keeps the write thread away. Once it is dropped, the
    // slot may be released and booked again, so nothing after that touches s.
    set_state(&s, SLOT_READ_PEND);
    // Reads may all have completed already: the write thread looks again.
    qlm_atomic_dec(&s.ost_cmd);
    linux_wake_up(&dm->write_wait);
    return NO_ERROR;
}

qlmError dm_read_cb(qlmError status, void *ctx, xt_u32 idx)
{
    auto *s = static_cast<data_move_slot *>(ctx);
    data_move_mgr *dm = s->dm;
    qlm_mul_drv *d = dm->drive;
    // The token goes back before the count is lowered, because the slot may be reused as soon as
    // the count reaches 0.
    xt_u32 cnt = 0;
    (void)qlm_split_token_release(d->dev_handle, s->rd_io[idx & 0xFF].host_addr, &cnt);
    if (status != NO_ERROR) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, err: %d\n", "dm_read_cb", (int)status);
        qlm_atomic_set(&s->read_err, 1);
    }
    // No read is counted as out, so this completion matches no submission, and lowering the count
    // would make it negative.
    if (qlm_atomic_read(&s->ost_cmd) <= 0) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, slot: %d\n", "dm_read_cb", (int)s->idx);
        (void)QLM_BLK_ASSERT(d, ASSERT_ID);
        return NO_ERROR;
    }
    // While the submitter still has its hold the count cannot reach 0 here, and the submitter does
    // the waking itself.
    if (qlm_atomic_dec_return(&s->ost_cmd) == 0) linux_wake_up(&dm->write_wait);
    return NO_ERROR;
}

// Sends the slot out as a single write. The failing paths here give the slot back; after an
// accepted submission dm_write_cb does.
qlmError submit_user_data_write(data_move_mgr *dm, data_move_slot *s)
{
    qlm_mul_drv *d = dm->drive;
    const char *fn = "submit_user_data_write";
    if (!s->len) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx\n", "dst_rcvy_make_hot_write_ctx",
                (unsigned long long)s->lba);
        release_slot(dm, s);
        return NO_ERROR;
    }
    // An LBA without data of its own goes out as zeros (what it reads now).
    for (xt_u32 k = 0; k < s->len; k++)
        if ((s->zero_mask >> k) & 1) qlm_memset(s->buff[k], 0, QLM_PAGE_SIZE);
    if (qlm_user_set_pagelist(d->dev_handle, s->buff, &s->token, s->len, 1, 0) != 0) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s lba %lx err %x\n", fn, (unsigned long)s->lba,
                (unsigned)ERROR_DRIVER_RESOURCE_NOT_AVAILABLE);
        qlm_atomic_inc(&dm->write_fail_cnt);
        release_slot(dm, s);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    // The callback element, LBA list and request are kept in the slot because they are used until
    // the write completes, after this function has returned.
    blk_ftl_callback_elem &e = s->wr_elem;
    qlm_memset(&e, 0, sizeof e);
    e.qlm_mdrv = d;
    e.cb = dm_write_cb;
    e.pf_data_move = 1;
    e.pf_cpy_buff = s->buff;
    qlm_memset(&s->wr_list, 0, sizeof s->wr_list);
    // One segment describes the whole slot: lba 0x100 with len 8 covers 0x100 to 0x107.
    s->wr_list.nr_seg = 1;
    s->wr_list.nr_lba = s->len;
    s->wr_list.lba_arr[0].lba = s->lba;
    s->wr_list.lba_arr[0].nr_seg_lba = s->len;
    e.pf_lba_list = &s->wr_list;
    e.pf_param = s;
    // dst_rcvy_make_hot_write_ctx: a host write of the slot's LBAs.
    qlm_memset(&s->wr_lctx, 0, sizeof s->wr_lctx);
    s->wr_lctx.lba_list = &s->wr_list;
    s->wr_lctx.aes_bvalue = 0xFFFFFFFF;
    blk_ftl_io_ctx &io = s->wr_io;
    qlm_memset(&io, 0, sizeof io);
    io.lba = s->lba;
    io.stream = HOT_STREAM0;
    io.qid = QLM_HWQ_S1_WRITE;   // the device layer picks stream 0's queue
    io.len = s->len;
    io.host_addr = s->token;
    io.lbactx = &s->wr_lctx;
    // The completion goes to blk_ftl_cb_callback with e as its context; e.cb names dm_write_cb as
    // the mover's own step.
    io.cb = blk_ftl_cb_callback;
    io.context = &e;
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.io_mode.comp_stream = 1;
    io.pos_ctx.io_mode.comp_io = 1;
    // Counted for the trims from each submission to its map update
    // (blk_ftl_cmpl_write), as a host write.
    qlmError rc = blk_meta_submit_hot_write(d, &io, &e.wr_ctx.map_slot);
    // Unlike the reads, which retry only when busy, this repeats on each error but ERROR_ASSERT
    // until the drive stops.
    while (rc != NO_ERROR && rc != ERROR_ASSERT && !qlm_atomic_read(&d->probe_sr) && !stop_now(d)) {
        qlm_usleep(kRetryUs);
        rc = blk_meta_submit_hot_write(d, &io, &e.wr_ctx.map_slot);
    }
    if (rc != NO_ERROR) {
        rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s lba %lx err %x\n", fn, (unsigned long)s->lba, (unsigned)rc);
        xt_u32 cnt = 0;
        (void)qlm_split_token_release(d->dev_handle, s->token, &cnt);
        qlm_atomic_inc(&dm->write_fail_cnt);
        // Refuses further bookings and makes dm_run report the failure.
        qlm_atomic_set(&dm->failed, 1);
        release_slot(dm, s);
        if (rc == ERROR_ASSERT) (void)QLM_BLK_ASSERT(d, ASSERT_ID);
        return rc;
    }
    // The completion may already have released the slot, so only dm is touched here.
    __atomic_add_fetch(&dm->debug_cnt[1], 1, __ATOMIC_RELAXED);
    return NO_ERROR;
}

// Runs once the driver has put the write's locations in the map (or the
// write failed): the slot is free again.
qlmError dm_write_cb(qlmError status, void *ctx, xt_u32)
{
    auto *e = static_cast<blk_ftl_callback_elem *>(ctx);
    auto *s = static_cast<data_move_slot *>(e->pf_param);
    data_move_mgr *dm = s->dm;
    // The token is kept in the slot, so it is released before release_slot lets a new booking
    // overwrite it.
    xt_u32 cnt = 0;
    (void)qlm_split_token_release(dm->drive->dev_handle, s->token, &cnt);
    if (status != NO_ERROR) {
        rvn_log(dev_of(dm->drive), BLK_PF, PL_ERR, "%s, lba: 0x%llx, len: %d, status: %d\n", "dm_write_cb",
                (unsigned long long)s->lba, (int)s->len, (int)status);
        qlm_atomic_inc(&dm->write_fail_cnt);
    } else {
        // Counts LBAs and not writes: a slot with len 8 adds 8.
        qlm_atomic64_add((xt_64)s->len, &dm->move_4k_cnt);
    }
    release_slot(dm, s);
    return NO_ERROR;
}

// Claims a ready slot, writes or drops it, and looks again before it sleeps. Each way out of the
// loop leads to data_move_done, which dm_run waits for.
int submit_write_thrd(void *arg)
{
    auto *dm = static_cast<data_move_mgr *>(arg);
    qlm_mul_drv *d = dm->drive;
    const char *fn = "submit_write_thrd";
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, start\n", fn);
    for (;;) {
        // Both parts are needed: all slots are also free before the first booking, and the end of
        // the scan alone would leave reads and writes under way.
        if (qlm_atomic_read(&dm->read_submit_done) && qlm_atomic_read(&dm->free_slot_cnt) == (xt_32)DM_SLOTS) break;
        if (stop_now(d)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, exit on exception\n", fn);
            qlm_atomic_set(&dm->failed, 1);
            break;
        }
        xt_u32 i = 0;
        unsigned long f;
        linux_spin_lock_irqsave(&dm->slot_lock, &f);
        const bool ready = slot_ready(dm, &i);
        // Claimed under the lock, so the next pass does not pick the same slot while its write is
        // out.
        if (ready) set_state(&dm->slots[i], SLOT_WRITE_PEND);
        linux_spin_unlock_irqrestore(&dm->slot_lock, f);
        if (ready) {
            data_move_slot &s = dm->slots[i];
            // Data that did not read is never written: its LBAs keep the
            // location they have, and the run's user keeps that block.
            if (qlm_atomic_read(&s.read_err)) {
                rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, lba: 0x%llx, len: %d not moved, a read failed\n", fn,
                        (unsigned long long)s.lba, (int)s.len);
                qlm_atomic_inc(&dm->read_fail_cnt);
                release_slot(dm, &s);
            } else {
                (void)submit_user_data_write(dm, &s);
            }
            continue;
        }
        // A timeout means that no slot became ready, the run did not end and the drive did not
        // stop for DM_WAIT_US, so it is handled as a hang.
        if (!qlm_thread_wait_event_timeout_us(&dm->write_wait, write_work, dm, DM_WAIT_US)) {
            rvn_log(dev_of(d), BLK_PF, PL_ERR, "%s, write submit hang, <%d, %d>\n", fn,
                    (int)qlm_atomic_read(&dm->read_submit_done), (int)qlm_atomic_read(&dm->free_slot_cnt));
            dump_dm_mgr(dm);
            qlm_atomic_set(&dm->failed, 1);
            (void)QLM_BLK_ASSERT(d, ASSERT_ID);
            break;
        }
    }
    qlm_atomic_set(&dm->data_move_done, 1);
    rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, end\n", fn);
    linux_wake_up(&dm->done_wait);
    return worker_stopped(&dm->thrd);
}

// Reads the slots without slot_lock, so the lines are a rough picture. release_slot drops the lock
// before it calls this.
void dump_dm_mgr(data_move_mgr *dm)
{
    const char *fn = "dump_dm_mgr";
    if (!dm) {
        rvn_log(0xFF, BLK_PF, PL_ERR, "%s, dm_mgr NULL\n", fn);
        return;
    }
    for (const data_move_slot &s : dm->slots)
        rvn_log(dev_of(dm->drive), BLK_PF, PL_ERR, "%s, i: %d, state: %d, lba: 0x%llx, len: %d, ost: %d, seq: %d\n", fn,
                (int)s.idx, (int)s.state, (unsigned long long)s.lba, (int)s.len, (int)qlm_atomic_read(&s.ost_cmd),
                (int)s.is_seq);
}

qlmError dm_run(data_move_mgr *dm, xt_u32 op)
{
    qlm_mul_drv *d = dm->drive;
    const xt_u64 t0 = qlm_gettimeus();
    // The write thread starts before the scan, so that slots are emptied while the scan is still
    // filling others.
    if (start_worker(&dm->thrd, submit_write_thrd, dm, "submit_write_thrd") != NO_ERROR)
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    if (op == DST_MIGR_MOVE_DATA) rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, migration start\n", kFn);
    const qlmError scanned = qlm_scan_l2p(d, op, dm->dst_rcvy_mgr);
    dm->debug_time[0] = qlm_gettimeus() - t0;
    qlm_atomic_set(&dm->read_submit_done, 1);
    linux_wake_up(&dm->write_wait);
    // The write thread ends once every slot is free again, or on a stop or
    // a hang (both bounded): nothing waits here for ever.
    (void)qlm_thread_wait_event_interruptible(&dm->done_wait, move_done, dm);
    (void)join_worker(d, &dm->thrd, 1000);
    // Index 0 holds the scan time, 1 the time to drain the slots and 2 the total: 800 us of scan
    // and 200 us of draining give about 1000.
    dm->debug_time[1] = qlm_gettimeus() - t0 - dm->debug_time[0];
    dm->debug_time[2] = qlm_gettimeus() - t0;
    // A stop comes before the failed flag, which the write thread also sets when it stops. Slots
    // dropped for a failed read and writes that complete with an error do not change the result;
    // they show in read_fail_cnt and write_fail_cnt.
    if (stop_now(d)) return ERROR_DEVICE_GONE;
    if (qlm_atomic_read(&dm->failed)) return ERROR_ASSERT;
    return scanned;
}
