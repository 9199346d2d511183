// Media error handler. Requests come from the device layer's error callback
// (any context) into a list under `lock`; only the handler's thread serves
// them. Reads and rewrites complete on the device's and the driver's
// completion paths and only count.
#include "blk_ftl_error_handling.h"

#include "blk_ftl_wl.h"

#include "b2n_manager.h"
#include "blk_ftl_coh.h"
#include "blk_ftl_migration.h"
#include "blk_ftl_pad.h"
#include "block.h"
#include "fifo.h"
#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "qlm_assert.h"
#include "qlm_blk_ftl_io.h"
#include "scheduler_hooks.h"
#include "vendor_blk.h"
#include "wear_level.h"

struct eh_free_fifo {
    FIFO f;
    FIFO_TYPE a[EH_POOL_SIZE];
};

namespace {

// The handler's state and its count of requests served change on its thread
// alone; the queueing side and the stop read them (whole) to see whether it
// is idle.
xt_u32 eh_state_of(const blk_ftl_err_handle_s *eh) { return __atomic_load_n(&eh->eh_state, __ATOMIC_ACQUIRE); }
void set_eh_state(blk_ftl_err_handle_s *eh, xt_u32 st) { __atomic_store_n(&eh->eh_state, st, __ATOMIC_RELEASE); }

constexpr xt_u32 kSlot = QLM_PRIV_THREAD_SLOT_BLK_FTL_ERR_HANDLE;
constexpr xt_u32 kMaxSubmitTries = 6000000;
constexpr xt_u32 kSwitchRounds = 257;   // early-switch padding without retention gives up after these
constexpr xt_u64 kParityPollUs = 1000;  // a unit's parity looked for this often before its headers are read

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
qlm_blk_ftl_thread *rec(qlm_mul_drv *d) { return &d->priv_thrds->thread_array[kSlot]; }
bool frozen(qlm_mul_drv *d) { return qlm_drive_frozen(d) != 0; }
bool removed(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }

// One header read, chunk read or rewrite of the request in service.
struct eh_cmd {
    qlm_mul_drv *d;
    blk_ftl_err_handle_s *eh;
    xt_u32 blk;
    xt_u32 slot;             // the unit of a header read; the caller's tag of a read or rewrite
    void *token;
    blk_ftl_coh_bio *v;      // a rewrite's coherency view
    xt_u64 expected[EH_GROUP_MAX];  // a rewrite's expected location of each block
    blk_ftl_int_io_done done;
    void *owner;
    qlm_atomic64_t *balance; // bytes the owner counts as allocated, or null
    blk_ftl_owed_cmd owed;   // a read, while the device layer owes its completion
    blk_ftl_owed_list *owed_in;
};

eh_cmd *new_cmd_for(qlm_mul_drv *d, qlm_atomic64_t *balance, xt_u32 blk)
{
    auto *c = static_cast<eh_cmd *>(qlm_malloc(sizeof(eh_cmd)));
    if (!c) return nullptr;
    c->d = d;
    c->blk = blk;
    c->balance = balance;
    if (balance) qlm_atomic64_add((xt_64)sizeof *c, balance);
    return c;
}

eh_cmd *new_cmd(blk_ftl_err_handle_s *eh, xt_u32 blk)
{
    eh_cmd *c = new_cmd_for(eh->qlm_mdrv, &eh->memory_allocated, blk);
    if (c) c->eh = eh;
    return c;
}

void free_cmd(eh_cmd *c)
{
    if (c->balance) qlm_atomic64_sub((xt_64)sizeof *c, c->balance);
    qlm_mfree(c);
}

void push_free(blk_ftl_err_handle_s *eh, xt_u32 idx)
{
    if (fifo_push(&eh->eh_element_fifo->f, idx)) return;
    if (logtime - eh->fifo_log_ms > 10000) {
        eh->fifo_log_ms = (xt_u32)logtime;
        rvn_log(255, BLK_ERH, PL_ERR, "fifo full when push cnt %d size %d\n", (int)eh->eh_element_fifo->f.m_cnt,
                (int)EH_POOL_SIZE);
    }
}

void refill_pool(blk_ftl_err_handle_s *eh)
{
    fifo_reset(&eh->eh_element_fifo->f, eh->eh_element_fifo->a, EH_POOL_SIZE);
    for (xt_u32 i = 0; i < EH_POOL_SIZE; i++) push_free(eh, i);
}

chunk_record *hdr_list(blk_ftl_err_handle_s *eh, xt_u32 unit) { return eh->lba_array + (size_t)unit * EH_UNIT_CHUNKS; }


// ---- callbacks ---------------------------------------------------------------

qlmError header_cb(qlmError status, void *ctx, xt_u32)
{
    auto *c = static_cast<eh_cmd *>(ctx);
    blk_ftl_err_handle_s *eh = c->eh;
    blk_ftl_owed_del(&eh->owed, &c->owed);
    mim_add_hot_read_pending(c->d, c->blk, -1);
    eh->hdr_failed[c->slot] = status != NO_ERROR;
    free_cmd(c);
    qlm_atomic_inc(&eh->eh_reverse_lba_received);
    blk_ftl_eh_cmd_done(eh);
    return NO_ERROR;
}

qlmError int_read_cb(qlmError status, void *ctx, xt_u32)
{
    auto *c = static_cast<eh_cmd *>(ctx);
    if (c->owed_in) blk_ftl_owed_del(c->owed_in, &c->owed);
    mim_add_hot_read_pending(c->d, c->blk, -1);
    xt_u32 cnt = 0;
    (void)qlm_split_token_release(c->d->dev_handle, c->token, &cnt);
    const blk_ftl_int_io_done done = c->done;
    void *owner = c->owner;
    const xt_u32 tag = c->slot;
    free_cmd(c);
    done(owner, tag, status);
    return NO_ERROR;
}

// A header or chunk read the frozen drive will not answer, taken back by
// the stop: what its callback would have released.
void take_back_read(qlm_mul_drv *d, blk_ftl_owed_cmd *o)
{
    auto *c = qlm_list_entry(o, eh_cmd, owed);
    mim_add_hot_read_pending(d, c->blk, -1);
    if (c->token) {
        xt_u32 cnt = 0;
        (void)qlm_split_token_release(d->dev_handle, c->token, &cnt);
    }
    free_cmd(c);
}

qlmError int_write_cb(qlmError status, void *ctx, xt_u32)
{
    auto *c = static_cast<eh_cmd *>(ctx);
    qlm_vfree(c->v);
    if (c->balance) qlm_atomic64_sub(4096, c->balance);
    const blk_ftl_int_io_done done = c->done;
    void *owner = c->owner;
    const xt_u32 tag = c->slot;
    free_cmd(c);
    done(owner, tag, status);
    return NO_ERROR;
}

// ---- waits -------------------------------------------------------------------

bool wait_count(qlm_mul_drv *d, qlm_atomic_t *got, qlm_atomic_t *want)
{
    return blk_ftl_eh_wait_for(d, got, (xt_u32)qlm_atomic_read(want), 0);
}

struct eh_wait_arg {
    qlm_mul_drv *d;
    qlm_atomic_t *got;
    xt_u32 want;
};

int count_reached(void *arg)
{
    auto *a = static_cast<eh_wait_arg *>(arg);
    return (xt_u32)qlm_atomic_read(a->got) >= a->want || frozen(a->d) || linux_kthread_should_stop();
}

int nothing_in_flight(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    return !qlm_atomic_read(&blk_ftl_err_handle_of(d)->in_flight) || frozen(d);
}

int sleep_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    return qlm_atomic_read(&eh->eh_read_req) || qlm_atomic_read(&eh->eh_write_req) || frozen(d) || removed(d) ||
           qlm_sync_fetch(&eh->eh_exit) || qlm_atomic_read(&rec(d)->state) == QLM_THRD_PARKING ||
           linux_kthread_should_stop();
}

// ---- read phase --------------------------------------------------------------

// Still served: the block was neither freed, reused nor taken by GC or the
// wear leveller since the report.
bool still_applies(qlm_mul_drv *d, const blk_ftl_err_handle_element_t *r)
{
    mim_mem_id_t *t = d->gpmem_id;
    unsigned long f = 0;
    mim_state_spin_lock(d, 12345, &f);
    const xt_u32 st = t->ps.param[r->blk].state;
    const xt_u32 seq = t->ps.param[r->blk].open_sequence_number;
    const xt_u32 pe = get_erase_count_of_block(dev_of(d), r->blk);
    // A block the host stream has open is not in the table until its map
    // log is written; the device layer's status tells it from a freed one.
    const xt_u8 dev_st = get_status_of_block(dev_of(d), r->blk);
    const bool in_use = st != MIM_INVALID_MEM_ID || (dev_st >= BS_ACTIVE_BLOCK && dev_st <= BS_SEALED_BLOCK_TO_BE);
    bool ok;
    if (r->erase_retention) ok = pe == r->pe_count;
    else ok = in_use && !(seq != r->seq_number && pe != r->pe_count);
    if (st == MIM_GC_CANDIDATE_MEM_ID || st == MIM_WL_CANDIDATE_MEM_ID || st == MIM_GC_DEALLOC_PENDING_MEM_ID)
        ok = false;
    if (!ok) {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT,
                "Request dropped blk: 0x%x state: 0x%x open_sequence_number: %d seq_number: %d, pe_count %d, %d\n",
                r->blk, st, (int)seq, (int)r->seq_number, (int)r->pe_count, (int)pe);
        mim_state_spin_unlock(d, 489465, f);
        return false;
    }
    mim_state_spin_unlock(d, 266575, f);
    return true;
}

int pause_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    return !eh || frozen(d) || removed(d) || qlm_sync_fetch(&eh->eh_exit) || linux_kthread_should_stop();
}
// Sleeps `us` on the handler's queue unless a stop, a freeze or a removal
// comes first.
void eh_pause(qlm_mul_drv *d, xt_u64 us)
{
    // Other wake-ups of the queue (completions, requests) do not cut it short.
    const xt_u64 end = qlm_gettimeus() + us;
    for (xt_u64 now = qlm_gettimeus(); now < end && !pause_cond(d); now = qlm_gettimeus())
        (void)qlm_thread_wait_event_timeout_us(&rec(d)->wait, pause_cond, d, end - now);
}

// Pads `n` units on the request's stream: hot filler on stream 0, cold
// filler elsewhere (the wear-levelling stream with its target padding on).
qlmError pad_stream(qlm_mul_drv *d, const blk_ftl_err_handle_element_t *r, xt_u32 n)
{
    if (r->stream == HOT_STREAM0) return blk_ftl_pad_hot_by_size(d, (xt_u8)r->stream, r->blk, n);
    if (r->stream == WL_HOT_STREAM) rvn_set_wl_target_padding(dev_of(d), 1);
    const qlmError rc = blk_ftl_pad_cold_by_size(d, (xt_u8)r->stream, r->blk, n);
    if (r->stream == WL_HOT_STREAM) rvn_set_wl_target_padding(dev_of(d), 0);
    return rc;
}

xt_u32 open_block(qlm_mul_drv *d, xt_u32 stream) { return blk_ftl_stream_open_block(d, stream); }

// Pads the stream in rounds until it leaves the request's block.
void pad_till_blk_switch(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, const blk_ftl_err_handle_element_t *r)
{
    const bool fast = r->erase_retention == 1;
    const xt_u32 per_round = fast ? 512 : 16;
    const xt_u64 period = fast ? 0 : (r->erase_retention == 2 || r->stream == HOT_STREAM0 ? 8000 : 32000);
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s early_switch_blk %d, erase_retention %d\n", "blk_ftl_pad_till_blk_switch",
            r->blk, r->erase_retention);
    const xt_u32 first = open_block(d, r->stream);
    xt_u32 cur = first, rounds = 0;
    qlmError st = NO_ERROR;
    bool switched = first != r->blk;
    while (!switched) {
        if ((r->erase_retention == 0 || qlm_sync_fetch(&eh->eh_exit)) && rounds >= kSwitchRounds) {
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "block %d, can't early switch after %d loops\n", r->blk, 258);
            return;
        }
        if (removed(d) || frozen(d) || qlm_se_running(d)) {
            rvn_log(dev_of(d), BLK_ERH, PL_WNT, "hit sr/se or assert, quit padding\n");
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "pad status %x\n", (unsigned)st);
            return;
        }
        const xt_u64 t0 = qlm_gettimeus();
        st = pad_stream(d, r, per_round);
        if (st != NO_ERROR) rvn_log(dev_of(d), BLK_ERH, PL_WNT, "status %x\n", (unsigned)st);
        rounds++;
        cur = open_block(d, r->stream);
        switched = cur != first;
        // Rounds are paced; a stop, a freeze or a removal ends the pause.
        const xt_u64 spent = qlm_gettimeus() - t0;
        if (!switched && period > spent) eh_pause(d, period - spent);
    }
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "block switched after %d loops, cur open block %d, str %d\n", (int)rounds,
            (int)cur, (int)r->stream);
    if (st != NO_ERROR) rvn_log(dev_of(d), BLK_ERH, PL_ACT, "pad status %x\n", (unsigned)st);
}

// Reads every chunk of the headers that the map still points at.
qlmError submit_chunk_reads(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, blk_ftl_err_handle_element_t *r)
{
    xt_u32 tries = 0;
    for (xt_u32 i = 0; i < r->length; i++) {
        chunk_record *h = hdr_list(eh, i);
        mentry *loc = eh->lba_read_loc + (size_t)i * EH_UNIT_CHUNKS;
        const qlmError st = blk_ftl_chunk_locations(dev_of(d), h, EH_UNIT_CHUNKS, loc);
        if (st != NO_ERROR) return st;
        for (xt_u32 j = 0; j < EH_UNIT_CHUNKS && chunk_is_record(&h[j]); j++) {
            const xt_u32 slot = i * EH_UNIT_CHUNKS + j;
            const mentry cur = loc[j];
            const xt_u64 lba = chunk_lba(&h[j]);
            if (chunk_bad(&h[j])) {
                rvn_log(dev_of(d), BLK_MAP, PL_ACT, "lba crc incorrect: 0x%llx\n", (unsigned long long)h[j].lp);
                h[j].lp = ~0ull;
                continue;
            }
            mentry m;
            if (lba == QLM_NO_LBA || !blk_ftl_maps_to(d, lba, cur, &m)) {
                h[j].lp = ~0ull;
                continue;
            }
            void *buf = qlm_valloc(4096);
            if (!buf) {
                h[j].lp = ~0ull;
                continue;
            }
            eh->eh_buff[slot] = buf;
            eh->chunk_state[slot] = EH_CH_READING;
            qlm_atomic_inc(&eh->in_flight);
            const qlmError rc =
                blk_ftl_int_read(d, r->blk, lba, m, buf, blk_ftl_eh_read_done, eh, slot, &tries, &eh->owed);
            if (rc != NO_ERROR) {
                qlm_atomic_dec(&eh->in_flight);
                eh->chunk_state[slot] = EH_CH_FAILED;
                if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
                if (rc == ERROR_MALLOC) continue;
                return rc;
            }
            qlm_atomic_inc(&eh->eh_read_submitted);
        }
    }
    return NO_ERROR;
}

// The read phase of the oldest request: the request, or none when nothing
// is to be read (dropped, padded only, or nothing mapped).
blk_ftl_err_handle_element_t *service_read(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "eh service_read\n");
    unsigned long f = 0;
    linux_spin_lock_irqsave(&eh->lock, &f);
    blk_ftl_err_handle_element_t *r = nullptr;
    if (!qlm_list_empty(&eh->eh_list_head)) {
        r = qlm_list_entry(eh->eh_list_head.next, blk_ftl_err_handle_element_t, eh_req_head);
        qlm_list_del_init(&r->eh_req_head);
        eh->curr_err_handle_req = r;
    }
    linux_spin_unlock_irqrestore(&eh->lock, f);
    if (!r) {
        rvn_log(dev_of(d), BLK_ERH, PL_ERR, "%s List is empty. Error handler should not be here\n",
                "blk_ftl_err_handle_service_read_req");
        (void)QLM_BLK_ASSERT(d, 3011);
        return nullptr;
    }
    mim_mem_id_t *t = d->gpmem_id;
    // Deallocation leaves the block alone while its headers are read.
    qlm_atomic_set(&t->param_nps[r->blk].hdr_rd, 1);
    struct clear_hdr_rd {
        qlm_atomic_t *a;
        ~clear_hdr_rd() { qlm_atomic_set(a, 0); }
    } guard{&t->param_nps[r->blk].hdr_rd};
    if (!still_applies(d, r)) return nullptr;
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "stream %d remain 4k in stripe %d\n", (int)r->stream,
            (int)r->remaining_4ks_in_stripe);
    if (r->remaining_4ks_in_stripe) {
        if (r->err_type == EH_ERR_READ && r->stream > 2) {
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s skip pad for err type %d, stream %d\n", "blk_ftl_pad",
                    (int)r->err_type, (int)r->stream);
        } else {
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s remain 4ks in stripe %u, padding size %u, stream %d\n",
                    "blk_ftl_pad", r->remaining_4ks_in_stripe, r->remaining_4ks_in_stripe, (int)r->stream);
            if (pad_stream(d, r, r->remaining_4ks_in_stripe) == ERROR_ASSERT) return nullptr;
        }
    }
    if (eh->is_secure_erase) {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s SE prepared, complete padding, no data move\n",
                "blk_ftl_err_handle_service_read_req");
        return nullptr;
    }
    if (r->early_switch) {
        pad_till_blk_switch(d, eh, r);
        return nullptr;
    }
    // A program error moves no data here: the block's seal hook and the
    // collector deal with it.
    if (r->err_type == EH_ERR_WRITE || rvn_is_prog_err_blk(dev_of(d), r->blk)) return nullptr;

    // Header reads of every unit of the range, issued before any wait.
    qlm_atomic_set(&eh->eh_reverse_lba_submitted, 0);
    qlm_atomic_set(&eh->eh_reverse_lba_received, 0);
    const mentry lead0 = rvn_get_b2n_pba(dev_of(d), r->offset, r->blk, 0);
    // The device layer tells of no parity write: looked at every
    // millisecond, at once after a stop or a freeze.
    while (!isParityWritten(dev_of(d), lead0.pba) && !frozen(d) && !removed(d) && !linux_kthread_should_stop() &&
           !qlm_sync_fetch(&eh->eh_exit))
        eh_pause(d, kParityPollUs);
    for (xt_u32 i = 0; i < r->length; i++) {
        chunk_record *h = hdr_list(eh, i);
        qlm_memset(h, 0xFF, EH_UNIT_CHUNKS * sizeof(chunk_record));
        const mentry lead = rvn_get_b2n_pba(dev_of(d), r->offset + i, r->blk, 0);
        mentry loc{};
        loc.pba = lead.pba;
        eh->lba_read_loc[(size_t)i * EH_UNIT_CHUNKS] = loc;
        eh_cmd *c = new_cmd(eh, r->blk);
        if (!c) break;
        c->slot = i;
        c->owed.take_back = take_back_read;
        mim_add_hot_read_pending(d, r->blk, 1);
        qlm_atomic_inc(&eh->eh_reverse_lba_submitted);
        qlm_atomic_inc(&eh->in_flight);
        blk_ftl_owed_add(&eh->owed, &c->owed);
        if (blk_ftl_direct_read(dev_of(d), h, lead.pba, 1, RAID_HEADER, 0x5A5A, header_cb, CP_BLK_FTL_DIRECT_READ, c) !=
            0) {
            blk_ftl_owed_del(&eh->owed, &c->owed);
            qlm_atomic_dec(&eh->in_flight);
            qlm_atomic_dec(&eh->eh_reverse_lba_submitted);
            mim_add_hot_read_pending(d, r->blk, -1);
            free_cmd(c);
            (void)QLM_BLK_ASSERT(d, 2002);
            return nullptr;
        }
    }
    (void)wait_count(d, &eh->eh_reverse_lba_received, &eh->eh_reverse_lba_submitted);
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "header read complete: blk %xh offset=%xh reverse lba submit: %d received: %d\n",
            r->blk, r->offset, qlm_atomic_read(&eh->eh_reverse_lba_submitted),
            qlm_atomic_read(&eh->eh_reverse_lba_received));
    // A unit whose headers cannot be read may hold data no rebuild gave
    // back: nothing of it is moved on a guess, and its LBAs stay where they
    // are (their host reads fail).
    for (xt_u32 i = 0; i < r->length; i++) {
        if (!eh->hdr_failed[i]) continue;
        eh->hdr_failed[i] = 0;
        qlm_memset(hdr_list(eh, i), 0xFF, EH_UNIT_CHUNKS * sizeof(chunk_record));
        qlm_atomic64_inc(&eh->lost_units);
        rvn_log(dev_of(d), BLK_ERH, PL_ERR, "blk %d unit %u headers unreadable, not moved: data loss\n", r->blk,
                r->offset + i);
        rvn_set_data_loss_mode(dev_of(d));
    }
    if (submit_chunk_reads(d, eh, r) == ERROR_ASSERT) return nullptr;
    return r;
}

// ---- write phase -------------------------------------------------------------

// The slot after `slot` in the range's walk: the next chunk of its unit, or
// the first of the next unit at the end of its headers. EH_SLOTS past the end.
xt_u32 next_slot(blk_ftl_err_handle_s *eh, const blk_ftl_err_handle_element_t *r, xt_u32 slot)
{
    xt_u32 i = slot / EH_UNIT_CHUNKS, j = slot % EH_UNIT_CHUNKS + 1;
    for (;;) {
        if (j < EH_UNIT_CHUNKS && chunk_is_record(&hdr_list(eh, i)[j])) return i * EH_UNIT_CHUNKS + j;
        if (++i >= r->length) return EH_SLOTS;
        j = 0;
        if (chunk_is_record(&hdr_list(eh, i)[0])) return i * EH_UNIT_CHUNKS;
    }
}

// The chunk of `slot` still holds its LBA's data and was read back.
bool movable(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, xt_u32 slot, xt_u64 lba)
{
    return eh->chunk_state[slot] == EH_CH_READ && blk_ftl_maps_to(d, lba, eh->lba_read_loc[slot], nullptr);
}

// On a flex map: the slots of the whole group that `first` (an LBA at the
// start of a group, held in the group's own entry) begins, when its other
// members follow it in the range in order and every one still maps where it
// was read from. The count of slots gathered (the group size on success).
xt_u32 gather_group(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, const blk_ftl_err_handle_element_t *r, xt_u32 first,
                    xt_u32 *slots)
{
    const xt_u32 g = d->fmap_size;
    const xt_u64 lba = chunk_lba(&hdr_list(eh, first / EH_UNIT_CHUNKS)[first % EH_UNIT_CHUNKS]);
    l2p_lookup_ctx c{};
    c.lba = lba & QLM_NO_LBA;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    if (l2p_map_lookup(d, &c, &page, 0) != NO_ERROR || !page || l2p_fill_lookup_ctx(d, &c, page, nullptr, 0) != NO_ERROR ||
        c.invalid || c.flex_extend)
        return 0;
    xt_u32 n = 0;
    for (xt_u32 s = first; n < g; n++, s = next_slot(eh, r, s)) {
        if (s >= EH_SLOTS) break;
        const chunk_record *h = &hdr_list(eh, s / EH_UNIT_CHUNKS)[s % EH_UNIT_CHUNKS];
        if (h->lp == ~0ull || chunk_lba(h) != lba + n || !movable(d, eh, s, lba + n)) break;
        slots[n] = s;
    }
    return n;
}

// Rewrites one LBA from its slot, counted in flight until it calls back.
qlmError rewrite_one(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, xt_u32 slot, xt_u64 lba)
{
    qlm_atomic_inc(&eh->eh_write_submitted);
    qlm_atomic_inc(&eh->in_flight);
    const qlmError rc = blk_ftl_int_rewrite(d, lba, eh->lba_read_loc[slot], eh->eh_buff[slot], blk_ftl_eh_write_done,
                                            eh, slot, &eh->memory_allocated);
    if (rc != NO_ERROR) {
        qlm_atomic_dec(&eh->eh_write_submitted);
        qlm_atomic_dec(&eh->in_flight);
    }
    return rc;
}

// Rewrites a whole flex group as one write, so that it stays one entry of
// the map; 3 when the coherency layer found a member moved meanwhile.
qlmError rewrite_group(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, const xt_u32 *slots, xt_u32 g, xt_u64 lba)
{
    mentry from[EH_GROUP_MAX];
    void *pages[EH_GROUP_MAX];
    for (xt_u32 k = 0; k < g; k++) {
        from[k] = eh->lba_read_loc[slots[k]];
        pages[k] = eh->eh_buff[slots[k]];
    }
    qlm_atomic_inc(&eh->eh_write_submitted);
    qlm_atomic_inc(&eh->in_flight);
    const qlmError rc = blk_ftl_int_rewrite_group(d, lba, from, pages, g, blk_ftl_eh_write_done, eh, slots[0],
                                                  &eh->memory_allocated);
    if (rc != NO_ERROR) {
        qlm_atomic_dec(&eh->eh_write_submitted);
        qlm_atomic_dec(&eh->in_flight);
    }
    return rc;
}

// A member of a boundary group read through the map.
void bnd_read_done(void *owner, xt_u32, qlmError status)
{
    auto *eh = static_cast<blk_ftl_err_handle_s *>(owner);
    if (status != NO_ERROR) qlm_atomic_inc(&eh->bnd_failed);
    qlm_smp_mb();
    qlm_atomic_inc(&eh->bnd_received);
    blk_ftl_eh_cmd_done(eh);
}

// Sleeps until `got` reaches `want` or the drive froze (a frozen drive's
// device layer answers no more): true when reached. A stop does not cut it
// short, since what is waited for lands in the context's buffers.
int reached_or_frozen(void *arg)
{
    auto *a = static_cast<eh_wait_arg *>(arg);
    return (xt_u32)qlm_atomic_read(a->got) >= a->want || frozen(a->d);
}
bool wait_or_frozen(qlm_mul_drv *d, qlm_atomic_t *got, xt_u32 want)
{
    eh_wait_arg a{d, got, want};
    (void)qlm_thread_wait_event_interruptible(&rec(d)->wait, reached_or_frozen, &a);
    return (xt_u32)qlm_atomic_read(got) >= want && !frozen(d);
}

// The boundary step of a flex map's write phase. The range may begin (head)
// inside a group whose first members lie before it, and end (tail) inside
// one whose last members lie after it: rewritten LBA by LBA, such a group
// would be split into extended entries, which cost map pages. The group is
// read through the map instead (the range's own member from its slot) and
// rewritten whole; its members in the range are then marked done. Nothing
// is done when the member in the range is not in its group's entry, no
// longer maps where it was read from, was not read back, or when another
// member is unmapped or cannot be read: the walk then moves the range's
// members alone. ERROR_ASSERT when the rewrite asserted.
qlmError boundary_group(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, const blk_ftl_err_handle_element_t *r, bool head)
{
    const xt_u32 g = d->fmap_size;
    const xt_u32 unit = head ? 0 : r->length - 1;
    chunk_record *h = hdr_list(eh, unit);
    if (!chunk_is_record(&h[0])) return NO_ERROR;
    xt_u32 k = 0;
    if (!head)
        while (k + 1 < EH_UNIT_CHUNKS && chunk_is_record(&h[k + 1])) k++;
    if (h[k].lp == ~0ull) return NO_ERROR;
    const xt_u64 lba = chunk_lba(&h[k]);
    const xt_u32 p = (xt_u32)(lba % g);
    if (head ? p == 0 : p == g - 1) return NO_ERROR;
    const xt_u32 slot = unit * EH_UNIT_CHUNKS + k;
    if (eh->chunk_state[slot] != EH_CH_READ) return NO_ERROR;
    l2p_lookup_ctx c{};
    c.lba = lba & QLM_NO_LBA;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    if (l2p_map_lookup(d, &c, &page, 0) != NO_ERROR || !page || l2p_fill_lookup_ctx(d, &c, page, nullptr, 0) != NO_ERROR ||
        c.invalid || c.flex_extend || !blk_ftl_maps_to(d, lba, eh->lba_read_loc[slot], nullptr))
        return NO_ERROR;
    const xt_u64 base = lba - p;
    xt_u8 *buf = eh->bnd_buf[head ? 0 : 1];
    mentry from[EH_GROUP_MAX];
    void *pages[EH_GROUP_MAX];
    from[p] = eh->lba_read_loc[slot];
    pages[p] = eh->eh_buff[slot];
    qlm_atomic_set(&eh->bnd_received, 0);
    qlm_atomic_set(&eh->bnd_failed, 0);
    xt_u32 issued = 0, tries = 0;
    bool ok = true;
    for (xt_u32 u = 0; u < g && ok; u++) {
        if (u == p) continue;
        pages[u] = buf + (size_t)u * 4096;
        l2p_lookup_ctx m{};
        m.lba = (base + u) & QLM_NO_LBA;
        m.llen = 1;
        qlm_mpage *mp = nullptr;
        ok = l2p_map_lookup(d, &m, &mp, 0) == NO_ERROR && mp && l2p_fill_lookup_ctx(d, &m, mp, nullptr, 0) == NO_ERROR &&
             !m.invalid && mentry_has_data(m.mentry);
        if (!ok) break;
        from[u] = m.mentry;
        qlm_atomic_inc(&eh->in_flight);
        const qlmError rc = blk_ftl_int_read(d, rvn_pba2sbid(dev_of(d), from[u].pba), base + u, from[u], pages[u],
                                             bnd_read_done, eh, u, &tries, &eh->owed);
        if (rc != NO_ERROR) {
            qlm_atomic_dec(&eh->in_flight);
            if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) {
                (void)wait_or_frozen(d, &eh->bnd_received, issued);
                return ERROR_ASSERT;
            }
            ok = false;
            break;
        }
        issued++;
    }
    // Whatever was issued lands in the buffer: it is waited for either way.
    if (!wait_or_frozen(d, &eh->bnd_received, issued)) return ERROR_ASSERT;
    if (!ok || qlm_atomic_read(&eh->bnd_failed)) return NO_ERROR;
    qlm_atomic_inc(&eh->eh_write_submitted);
    qlm_atomic_inc(&eh->in_flight);
    const qlmError rc =
        blk_ftl_int_rewrite_group(d, base, from, pages, g, blk_ftl_eh_write_done, eh, slot, &eh->memory_allocated);
    if (rc != NO_ERROR) {
        qlm_atomic_dec(&eh->eh_write_submitted);
        qlm_atomic_dec(&eh->in_flight);
        return rc == ERROR_ASSERT ? ERROR_ASSERT : NO_ERROR;
    }
    // The range's members of the group are written with it.
    for (xt_u32 n = 0; n < g; n++) {
        const xt_u64 want = head ? lba + n : lba - n;
        if (want < base || want >= base + g) break;
        const xt_u32 j = head ? n : k - n;
        if (j >= EH_UNIT_CHUNKS || !chunk_is_record(&h[j]) || h[j].lp == ~0ull || chunk_lba(&h[j]) != want) break;
        eh->chunk_state[unit * EH_UNIT_CHUNKS + j] = EH_CH_NONE;
        if (!head && j == 0) break;
    }
    // The buffer stays the rewrite's until it calls back.
    if (!wait_or_frozen(d, &eh->eh_write_received, (xt_u32)qlm_atomic_read(&eh->eh_write_submitted)))
        return ERROR_ASSERT;
    return NO_ERROR;
}

// Every chunk read back whose LBA the map still points at is rewritten; a
// chunk whose read failed is not: its LBA stays where it was (a host read of
// it fails) and the drive enters data-loss mode. On a flex map a group whose
// members all lie in the range, in order, is rewritten whole: rewritten LBA
// by LBA it would be split into extended entries, which cost map pages.
qlmError service_write(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, blk_ftl_err_handle_element_t *r)
{
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "eh write total %d\n", (int)r->length);
    const xt_u32 g = d->fmap_size;
    if (g > 1 && g <= EH_GROUP_MAX && r->length) {
        if (boundary_group(d, eh, r, true) == ERROR_ASSERT || boundary_group(d, eh, r, false) == ERROR_ASSERT)
            return ERROR_ASSERT;
    }
    for (xt_u32 i = 0; i < r->length; i++) {
        chunk_record *h = hdr_list(eh, i);
        for (xt_u32 j = 0; j < EH_UNIT_CHUNKS && chunk_is_record(&h[j]); j++) {
            const xt_u32 slot = i * EH_UNIT_CHUNKS + j;
            if (h[j].lp == ~0ull || eh->chunk_state[slot] == EH_CH_NONE) continue;
            const xt_u64 lba = chunk_lba(&h[j]);
            if (!blk_ftl_maps_to(d, lba, eh->lba_read_loc[slot], nullptr)) continue;
            if (eh->chunk_state[slot] != EH_CH_READ) {
                qlm_atomic64_inc(&eh->lost_lbas);
                rvn_log(dev_of(d), BLK_ERH, PL_ERR, "lba %llx unreadable in blk %d, not moved: data loss\n",
                        (unsigned long long)lba, r->blk);
                rvn_set_data_loss_mode(dev_of(d));
                continue;
            }
            xt_u32 slots[EH_GROUP_MAX];
            if (g > 1 && g <= EH_GROUP_MAX && lba % g == 0 && gather_group(d, eh, r, slot, slots) == g) {
                const qlmError rc = rewrite_group(d, eh, slots, g, lba);
                if (rc == ERROR_ASSERT) return rc;
                if (rc != (qlmError)3) {
                    // The walk goes on after the group's last member.
                    for (xt_u32 k = 1; k < g; k++) eh->chunk_state[slots[k]] = EH_CH_NONE;
                    continue;
                }
            }
            if (rewrite_one(d, eh, slot, lba) == ERROR_ASSERT) return ERROR_ASSERT;
        }
    }
    return NO_ERROR;
}

// ---- completion --------------------------------------------------------------

void reset_counters(blk_ftl_err_handle_s *eh)
{
    qlm_atomic_t *ctr[] = {&eh->eh_read_submitted,         &eh->eh_read_received,        &eh->eh_write_submitted,
                           &eh->eh_write_received,         &eh->eh_reverse_lba_submitted, &eh->eh_reverse_lba_received,
                           &eh->eh_padded_write_length};
    for (qlm_atomic_t *a : ctr) qlm_atomic_set(a, 0);
}

void completion(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    if (eh->is_migration) {
        blk_ftl_migration_completion(eh);
        if (eh->is_secure_erase) refill_pool(eh);
        reset_counters(eh);
        return;
    }
    unsigned long f = 0;
    linux_spin_lock_irqsave(&eh->lock, &f);
    if (eh->is_secure_erase) {
        refill_pool(eh);
    } else if (eh->curr_err_handle_req && eh->curr_err_handle_req != &eh->eh_migration_req) {
        push_free(eh, eh->curr_err_handle_req->index);
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "request_done: %d, memory balance %xh\n", (int)eh->request_done,
                (unsigned)qlm_atomic64_read(&eh->memory_allocated));
    }
    linux_spin_unlock_irqrestore(&eh->lock, f);
    for (xt_u32 s = 0; s < EH_SLOTS; s++) {
        if (eh->eh_buff[s]) {
            qlm_vfree(eh->eh_buff[s]);
            eh->eh_buff[s] = nullptr;
        }
    }
    qlm_memset(eh->chunk_state, 0, EH_SLOTS);
    for (xt_u32 k = 0; k < EH_SLOTS; k++) eh->lba_array[k].lp = ~0ull;
    reset_counters(eh);
}

void reset(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&eh->lock, &f);
    while (!qlm_list_empty(&eh->eh_list_head)) qlm_list_del_init(eh->eh_list_head.next);
    qlm_atomic_set(&eh->eh_read_req, 0);
    qlm_atomic_set(&eh->eh_write_req, 0);
    eh->curr_err_handle_req = nullptr;
    linux_spin_unlock_irqrestore(&eh->lock, f);
    set_eh_state(eh, EH_0_IDLE);
    completion(d, eh);
}

// One step of the state machine; false ends the thread.
bool step(qlm_mul_drv *d, blk_ftl_err_handle_s *eh, qlm_blk_ftl_thread *t)
{
    switch (eh_state_of(eh)) {
    case EH_0_IDLE:
        if (qlm_kthread_in_sr(&d->surprising_remove, t, 1)) return false;
        blk_ftl_migration_set_on(d, eh);
        if (qlm_atomic_read(&eh->eh_read_req) || qlm_atomic_read(&eh->eh_write_req)) {
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "eh_read_req %d, wirte_req %d\n", qlm_atomic_read(&eh->eh_read_req),
                    qlm_atomic_read(&eh->eh_write_req));
            set_eh_state(eh, EH_1_SUBMIT_READ);
            return true;
        }
        qlm_atomic_set(&eh->is_sleep, 1);
        // On a flex map the wait ends when the migration's next step is due.
        if (const xt_u64 us = blk_ftl_migration_wait_us(d, eh, qlm_gettimeus()))
            (void)qlm_thread_wait_event_timeout_us(&t->wait, sleep_cond, d, us);
        else
            (void)qlm_thread_wait_event_interruptible(&t->wait, sleep_cond, d);
        qlm_atomic_set(&eh->is_sleep, 0);
        if (!sleep_cond(d)) (void)blk_ftl_migration_gate(d, eh, qlm_gettimeus());
        return true;
    case EH_3_DATA_MIGRATION:
        if (blk_ftl_migration_collect(d, eh)) {
            __atomic_store_n(&eh->is_migration, 1u, __ATOMIC_RELEASE);
            qlm_atomic_inc(&eh->eh_read_req);
            set_eh_state(eh, EH_1_SUBMIT_READ);
        } else {
            set_eh_state(eh, EH_0_IDLE);
        }
        return true;
    case EH_1_SUBMIT_READ: {
        bool nothing_read;
        if (eh->is_migration) {
            const qlmError rc = blk_ftl_migration_submit_read(d, eh);
            if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return false;
            nothing_read = !qlm_atomic_read(&eh->eh_read_submitted);
        } else {
            eh->request_serving++;
            blk_ftl_err_handle_element_t *r = service_read(d, eh);
            nothing_read = !r || !qlm_atomic_read(&eh->eh_read_submitted);
            if (nothing_read) {
                __atomic_store_n(&eh->request_done, eh->request_done + 1, __ATOMIC_RELEASE);
                if (r) rvn_log(dev_of(d), BLK_ERH, PL_ACT, "Same second read eh\n");
                rvn_log(dev_of(d), BLK_ERH, PL_ACT,
                        r ? "no rd submit needed request_done: %d\n" : "eh request_done smt_read: %d\n",
                        (int)eh->request_done);
            }
        }
        if (nothing_read) {  // no write phase
            qlm_atomic_dec(&eh->eh_read_req);
            completion(d, eh);
            set_eh_state(eh, EH_0_IDLE);
            return true;
        }
        if (!wait_count(d, &eh->eh_read_received, &eh->eh_read_submitted)) return false;
        qlm_atomic_dec(&eh->eh_read_req);
        qlm_atomic_inc(&eh->eh_write_req);
        set_eh_state(eh, EH_2_SUBMIT_WRITE);
        return true;
    }
    case EH_2_SUBMIT_WRITE:
        qlm_atomic_set(&eh->eh_write_submitted, 0);
        qlm_atomic_set(&eh->eh_write_received, 0);
        while (qlm_atomic_read(&d->vu_dbg.vu_stop_eh_write) && !frozen(d) && !linux_kthread_should_stop())
            qlm_usleep(100);
        // A step stopped before its writes leaves every group as it was.
        if (eh->is_migration && linux_kthread_should_stop()) return false;
        if ((eh->is_migration ? blk_ftl_err_handle_migration_write_req(d, eh)
                              : service_write(d, eh, eh->curr_err_handle_req)) == ERROR_ASSERT)
            return false;
        if (!wait_count(d, &eh->eh_write_received, &eh->eh_write_submitted)) return false;
        qlm_atomic_dec(&eh->eh_write_req);
        set_eh_state(eh, EH_COMPLETION);
        return true;
    case EH_COMPLETION:
        if (!eh->is_migration) {
            __atomic_store_n(&eh->request_done, eh->request_done + 1, __ATOMIC_RELEASE);
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "eh request_done: %d\n", (int)eh->request_done);
        }
        completion(d, eh);
        set_eh_state(eh, EH_0_IDLE);
        return true;
    case EH_RESET:
        reset(d, eh);
        return true;
    default:
        set_eh_state(eh, EH_0_IDLE);
        return true;
    }
}

int eh_main(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    qlm_blk_ftl_thread *t = rec(d);
    linux_wake_up_interruptible(&t->wait);
    bool se_seen = false;
    eh->migr_time_mark = qlm_gettimeus();
    while (!linux_kthread_should_stop() && !qlm_sync_fetch(&eh->eh_exit)) {
        (void)qlm_kthread_park(d, t);
        eh->is_secure_erase = qlm_se_running(d);
        if (eh->is_secure_erase && !se_seen) set_eh_state(eh, EH_RESET);
        se_seen = eh->is_secure_erase != 0;
        if (!step(d, eh, t)) break;
    }
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "2 Complete eh thread\n");
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    linux_complete_all(&t->exited);
    return NO_ERROR;
}

int thread_set(void *arg) { return static_cast<qlm_blk_ftl_thread *>(arg)->thread != nullptr; }

void free_context(qlm_mul_drv *d, blk_ftl_err_handle_s *eh)
{
    for (xt_u32 s = 0; eh->eh_buff && s < EH_SLOTS; s++) qlm_vfree(eh->eh_buff[s]);
    qlm_vfree(eh->eh_buff);
    qlm_vfree(eh->lba_read_loc);
    qlm_vfree(eh->chunk_state);
    qlm_vfree(eh->lba_array);
    qlm_vfree(eh->eh_pool);
    qlm_vfree(eh->eh_element_fifo);
    qlm_vfree(eh->padding_buf);
    qlm_vfree(eh->padding_cold);
    qlm_vfree(eh->bnd_buf[0]);
    qlm_vfree(eh->bnd_buf[1]);
    qlm_vfree(eh);
    d->g_blk_ftl_err_handle = nullptr;
}

}  // namespace

// A chunk whose read failed keeps its slot marked failed: it is never
// rewritten from what the buffer holds.
void blk_ftl_eh_read_done(void *owner, xt_u32 slot, qlmError status)
{
    auto *eh = static_cast<blk_ftl_err_handle_s *>(owner);
    eh->chunk_state[slot] = status == NO_ERROR ? EH_CH_READ : EH_CH_FAILED;
    qlm_smp_mb();
    qlm_atomic_inc(&eh->eh_read_received);
    blk_ftl_eh_cmd_done(eh);
}

void blk_ftl_eh_write_done(void *owner, xt_u32, qlmError)
{
    auto *eh = static_cast<blk_ftl_err_handle_s *>(owner);
    qlm_atomic_inc(&eh->eh_write_received);
    blk_ftl_eh_cmd_done(eh);
}

qlmError blk_ftl_chunk_locations(xt_u8 dev, const chunk_record *h, xt_u32 max, mentry *locs)
{
    mentry cur = locs[0];
    for (xt_u32 j = 0; j < max && chunk_is_record(&h[j]); j++) {
        // Each chunk's location follows from the one before it.
        if (j) cur = locs[j];
        cur.comp_len = chunk_clen(&h[j]);
        cur.nr_extra_lba = 0;
        locs[j] = cur;
        if (j + 1 < max && chunk_is_record(&h[j + 1])) {
            qlmError st = NO_ERROR;
            mentry nx = chunk_after(dev, cur, chunk_clen(&h[j + 1]), &st);
            if (st != NO_ERROR) return st;
            nx.nr_extra_lba = 0;
            locs[j + 1] = nx;
        }
    }
    return NO_ERROR;
}

xt_u32 blk_ftl_stream_open_block(qlm_mul_drv *d, xt_u32 stream)
{
    // The device layer knows where the stream writes now; the open list
    // follows only when host data is staged in the next block, which padding
    // never does.
    const xt_u32 a = rvn_get_act_blk(dev_of(d), (xt_u16)stream);
    if (a != 0xFFFF) return a;
    unsigned long f = 0;
    return mim_is_open_fifo_empty(d, stream, &f) ? 0xFFFFFFFFu : mim_peek_open_fifo(d, stream, &f);
}

bool blk_ftl_maps_to(qlm_mul_drv *d, xt_u64 lba, mentry at, mentry *now)
{
    l2p_lookup_ctx c{};
    c.lba = lba & QLM_NO_LBA;
    c.llen = 1;
    qlm_mpage *page = nullptr;
    if (l2p_map_lookup(d, &c, &page, 0) != NO_ERROR || !page) return false;
    if (l2p_fill_lookup_ctx(d, &c, page, nullptr, 0) != NO_ERROR || c.invalid) return false;
    if (now) *now = c.mentry;
    return c.mentry.pba == at.pba && c.mentry.ep_idx == at.ep_idx && c.mentry.ccp_off == at.ccp_off;
}

qlmError blk_ftl_int_read(qlm_mul_drv *d, xt_u32 blk, xt_u64 lba, mentry m, void *buf, blk_ftl_int_io_done done,
                          void *owner, xt_u32 tag, xt_u32 *tries, blk_ftl_owed_list *owed)
{
    eh_cmd *c = new_cmd_for(d, nullptr, blk);
    if (!c) return ERROR_MALLOC;
    c->owed.take_back = take_back_read;
    c->owed_in = owed;
    c->done = done;
    c->owner = owner;
    c->slot = tag;
    void *list[2] = {buf, buf};
    if (qlm_user_set_pagelist(d->dev_handle, list, &c->token, 1, 1, 0) != 0) {
        free_cmd(c);
        return ERROR_MALLOC;
    }
    xt_u64 run = m.data;
    run &= ~(0xFFull << 56);   // one chunk, no run
    // The request is the submitter's: the device may complete it (and the
    // callback free the command) before the submission returns.
    blk_ftl_io_ctx io;
    qlm_memset(&io, 0, sizeof io);
    io.lba = lba & QLM_NO_LBA;
    io.len = 1;
    io.host_addr = c->token;
    io.cb = int_read_cb;
    io.context = c;
    io.qid = QLM_HWQ_INTERNAL_READ;
    io.pos_ctx.rvn_devID = dev_of(d);
    io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&run);
    io.pos_ctx.io_mode.comp_stream = 1;
    io.pos_ctx.io_mode.comp_io = 1;
    mim_add_hot_read_pending(d, blk, 1);
    if (owed) blk_ftl_owed_add(owed, &c->owed);
    qlmError rc;
    for (;;) {
        rc = frozen(d) ? ERROR_ASSERT : rvn_submit_read(&io);
        if (rc == NO_ERROR || rc == ERROR_INVALID_PARAM || rc == ERROR_ASSERT || ++*tries > kMaxSubmitTries - 1) break;
        qlm_usleep(10);
    }
    if (rc == NO_ERROR) return NO_ERROR;
    if (owed) blk_ftl_owed_del(owed, &c->owed);
    mim_add_hot_read_pending(d, blk, -1);
    xt_u32 cnt = 0;
    (void)qlm_split_token_release(d->dev_handle, c->token, &cnt);
    free_cmd(c);
    if (rc == ERROR_INVALID_PARAM || rc == ERROR_ASSERT) {
        if (removed(d)) return ERROR_DEVICE_GONE;
        (void)QLM_BLK_ASSERT(d, 2002);
        return ERROR_ASSERT;
    }
    rvn_log(dev_of(d), BLK_REQ, PL_ERR, "%s error code: %d\n", "blk_ftl_int_read", (int)rc);
    qlm_hw_hang_do_detection(d);
    return rc;
}

qlmError blk_ftl_int_rewrite(qlm_mul_drv *d, xt_u64 lba, mentry from, void *page, blk_ftl_int_io_done done,
                             void *owner, xt_u32 tag, qlm_atomic64_t *balance)
{
    return blk_ftl_int_rewrite_group(d, lba, &from, &page, 1, done, owner, tag, balance);
}

qlmError blk_ftl_int_rewrite_group(qlm_mul_drv *d, xt_u64 lba, const mentry *from, void *const *pages, xt_u32 n,
                                   blk_ftl_int_io_done done, void *owner, xt_u32 tag, qlm_atomic64_t *balance)
{
    if (!n || n > EH_GROUP_MAX) return ERROR_INVALID_PARAM;
    auto *v = static_cast<blk_ftl_coh_bio *>(qlm_valloc(4096));
    eh_cmd *c = v ? new_cmd_for(d, balance, 0) : nullptr;
    if (!c) {
        qlm_vfree(v);
        return ERROR_MALLOC;
    }
    if (balance) qlm_atomic64_add(4096, balance);
    c->v = v;
    c->done = done;
    c->owner = owner;
    c->slot = tag;
    // The coherency table compares the unit address of the map's entry.
    for (xt_u32 k = 0; k < n; k++) c->expected[k] = from[k].pba;
    v->cb = int_write_cb;
    v->erh_cb_para = c;
    v->err_handle_pba = c->expected;
    v->err_handle_size = (xt_u8)n;
    v->qlm_bd = d->qlm_bd0;
    internal_coh_bio_init(d, v, pages[0], 1, lba & QLM_NO_LBA);
    qlmError rc = ERROR_MALLOC;
    if (n == 1 || v->bio_pages) {
        for (xt_u32 k = 0; n > 1 && k < n; k++) v->bio_pages[k] = pages[k];
        rc = blk_ftl_coh_lock(d->qlm_bd0, v, int_write_cb, nullptr);
    }
    if (rc != NO_ERROR) {
        if (rc == (qlmError)3) rvn_log(dev_of(d), BLK_ERH, PL_ACT, "Data has been moved away.\n");
        if (n > 1 && v->bio_pages) {
            qlm_mfree(v->bio_pages);
            blk_ftl_mem_count(d, QLM_MEM_BIO_PAGES, -1);
        }
        qlm_vfree(v);
        if (balance) qlm_atomic64_sub(4096, balance);
        free_cmd(c);
    }
    return rc;
}

blk_ftl_err_handle_s *blk_ftl_err_handle_of(qlm_mul_drv *drive)
{
    return drive ? static_cast<blk_ftl_err_handle_s *>(drive->g_blk_ftl_err_handle) : nullptr;
}

qlmError blk_ftl_err_handle_init(qlm_mul_drv *d)
{
    if (!d || d->g_blk_ftl_err_handle || !d->priv_thrds) return ERROR_INVALID_PARAM;
    auto *eh = static_cast<blk_ftl_err_handle_s *>(qlm_vmalloc(sizeof(blk_ftl_err_handle_s)));
    if (!eh) return ERROR_MALLOC;
    d->g_blk_ftl_err_handle = eh;
    eh->qlm_mdrv = d;
    eh->eh_element_fifo = static_cast<eh_free_fifo *>(qlm_vmalloc(sizeof(eh_free_fifo)));
    eh->eh_pool = static_cast<blk_ftl_err_handle_element_t *>(qlm_vmalloc(EH_POOL_SIZE * sizeof(blk_ftl_err_handle_element_t)));
    eh->lba_array = static_cast<chunk_record *>(qlm_vmalloc(EH_SLOTS * sizeof(chunk_record)));
    eh->eh_buff = static_cast<void **>(qlm_vmalloc(EH_SLOTS * sizeof(void *)));
    eh->lba_read_loc = static_cast<mentry *>(qlm_vmalloc(EH_SLOTS * sizeof(mentry)));
    eh->chunk_state = static_cast<xt_u8 *>(qlm_vmalloc(EH_SLOTS));
    eh->padding_buf = qlm_vmalloc(4096);
    eh->padding_cold = static_cast<xt_u8 *>(qlm_vmalloc(2 * 4096));
    for (xt_u8 *&b : eh->bnd_buf) b = static_cast<xt_u8 *>(qlm_valloc(EH_GROUP_MAX * 4096));
    if (!eh->eh_element_fifo || !eh->eh_pool || !eh->lba_array || !eh->eh_buff || !eh->lba_read_loc ||
        !eh->chunk_state || !eh->padding_buf || !eh->padding_cold || !eh->bnd_buf[0] || !eh->bnd_buf[1]) {
        free_context(d, eh);
        return ERROR_MALLOC;
    }
    blk_ftl_filler_init(static_cast<xt_u8 *>(eh->padding_buf), reinterpret_cast<eh_cold_filler *>(eh->padding_cold));
    QLM_INIT_LIST_HEAD(&eh->eh_list_head);
    __linux_spin_lock_init(&eh->lock);
    blk_ftl_owed_init(&eh->owed);
    for (xt_u32 k = 0; k < EH_SLOTS; k++) {
        eh->lba_array[k].lp = ~0ull;
        eh->lba_read_loc[k].data = ~0ull;
    }
    refill_pool(eh);
    // The hooks the device layer calls.
    d->err_cntx.qlm_mdrv = d;
    d->mpage_err_cntx.qlm_mdrv = d;
    rvn_reg_err_handler_cb(dev_of(d), blk_ftl_err_handle_insert_req, &d->err_cntx);
    rvn_reg_mpage_err_handler_cb(dev_of(d), blk_ftl_mpage_err_reigster, &d->mpage_err_cntx);
    rvn_reg_dr_functions(d);
    qlm_blk_ftl_thread *t = rec(d);
    linux_init_waitqueue_head(&t->wait);
    linux_init_completion(&t->parked);
    linux_init_completion(&t->asserted);
    linux_init_completion(&t->exited);
    qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "Create eh thread\n");
    if (!qlm_thread_create(&t->thread, eh_main, d, "blk_ftl_error_handle")) {
        rvn_reg_err_handler_cb(dev_of(d), nullptr, nullptr);
        rvn_reg_mpage_err_handler_cb(dev_of(d), nullptr, nullptr);
        free_context(d, eh);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    (void)qlm_thread_wait_event_timeout(&t->wait, thread_set, t, (long)linux_get_hz());
    qlm_thread_rec_set_pid(t, (qlm_pid_t)linux_get_thread_pid(t->thread));
    t->stopped = 0;
    qlm_thread_rec_set_inited(t);
    rvn_set_blk_err_hdl_ready(dev_of(d), 1);
    rvn_log(dev_of(d), BLK_ERH, PL_LOG, "block ftl eh init done\n");
    return NO_ERROR;
}

xt_u32 repeat_error_check(qlm_mul_drv *d, error_info_ctx *e)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    auto same = [e](const blk_ftl_err_handle_element_t *r) {
        return r->blk == e->sb_id && r->offset == e->offset && r->err_type == e->err_type;
    };
    if (eh->curr_err_handle_req && same(eh->curr_err_handle_req)) {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, " Received repeated error handle: blk=%xh seq %xh offset=%xh, type %d\n",
                e->sb_id, (unsigned)eh->curr_err_handle_req->seq_number, e->offset, (int)e->err_type);
        return 1;
    }
    for (qlm_list_head *l = eh->eh_list_head.next; l != &eh->eh_list_head; l = l->next) {
        const auto *r = qlm_list_entry(l, blk_ftl_err_handle_element_t, eh_req_head);
        if (same(r)) {
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "err handle req is already in req list, sb %d, offset: %d, type %d\n",
                    e->sb_id, e->offset, (int)e->err_type);
            return 1;
        }
    }
    return 0;
}

qlmError blk_ftl_err_handle_insert_req(qlmError, void *context, xt_u32)
{
    auto *e = static_cast<error_info_ctx *>(context);
    auto *d = e ? static_cast<qlm_mul_drv *>(e->qlm_mdrv) : nullptr;
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    if (!eh) return ERROR_CODE;
    if (e->sb_id == 0xFFFFFFFFu) {
        rvn_log(dev_of(d), BLK_ERH, PL_WNT,
                "RVN mem_id: 0x%x can't be found in the table. Mem_id might have been picked up by GC and "
                "deallocatecd\n",
                e->sb_id);
        return ERROR_CODE;
    }
    if (removed(d)) return ERROR_DEVICE_GONE;
    if (e->sb_id >= MIM_MAX_MEM_ID) return ERROR_CODE;
    unsigned long f = 0;
    linux_spin_lock_irqsave(&eh->lock, &f);
    if (repeat_error_check(d, e)) {
        linux_spin_unlock_irqrestore(&eh->lock, f);
        return NO_ERROR;
    }
    if (qlm_se_running(d) || __atomic_load_n(&d->chg_cap_in_prog, __ATOMIC_SEQ_CST)) {
        linux_spin_unlock_irqrestore(&eh->lock, f);
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s discard eh request, <%d, %d>\n", "blk_ftl_err_handle_insert_req",
                (int)qlm_se_running(d), (int)__atomic_load_n(&d->chg_cap_in_prog, __ATOMIC_SEQ_CST));
        return ERROR_CODE;
    }
    FIFO_TYPE idx = 0;
    if (!fifo_pull(&eh->eh_element_fifo->f, &idx)) {
        rvn_log(dev_of(d), BLK_ERH, PL_WNT, "no more eh resources\n");
        linux_spin_unlock_irqrestore(&eh->lock, f);
        return ERROR_ACT_IS_FULL;
    }
    blk_ftl_err_handle_element_t *r = &eh->eh_pool[idx];
    qlm_memset(r, 0, sizeof *r);
    r->blk = e->sb_id;
    r->seq_number = d->gpmem_id ? d->gpmem_id->ps.param[e->sb_id].open_sequence_number : 0;
    r->pe_count = get_erase_count_of_block(dev_of(d), e->sb_id);
    r->offset = e->offset;
    r->stream = (xt_u16)e->stream;
    r->err_type = e->err_type;
    r->erase_retention = e->erase_retention;
    if (e->err_type == EH_EARLY_SWITCH) {
        r->err_type = EH_ERR_WRITE;
        r->early_switch = 1;
    }
    r->remaining_4ks_in_stripe = e->remain_len;
    r->length = e->parity_gp_sz < EH_MAX_UNITS ? e->parity_gp_sz : EH_MAX_UNITS;
    r->index = idx;
    rvn_log(dev_of(d), BLK_ERH, PL_ACT,
            "eh_req: %p index: %d blk: 0x%x offset: 0x%x remain: %d len: %d %d pending ele cnt %d\n", (void *)r,
            (int)idx, r->blk, r->offset, (int)r->remaining_4ks_in_stripe, (int)r->length, (int)e->parity_gp_sz,
            (int)eh->eh_element_fifo->f.m_cnt);
    eh->request_added++;
    rvn_log(dev_of(d), BLK_ERH, PL_LOG, "eh request_added: %d\n", (int)eh->request_added);
    qlm_list_add_tail(&r->eh_req_head, &eh->eh_list_head);
    qlm_atomic_inc(&eh->eh_read_req);
    linux_spin_unlock_irqrestore(&eh->lock, f);
    if (eh_state_of(eh) == EH_0_IDLE) linux_wake_up_interruptible(&rec(d)->wait);
    return NO_ERROR;
}

qlmError blk_ftl_err_handle_sealed_user_blk(qlmError errCode, void *context, xt_u32)
{
    auto *e = static_cast<error_info_ctx *>(context);
    auto *d = e ? static_cast<qlm_mul_drv *>(e->qlm_mdrv) : nullptr;
    if (!d || !d->gpmem_id || e->sb_id >= MIM_MAX_MEM_ID) return NO_ERROR;
    if (errCode == NEED_CHECK_BLK_STATE && mim_get_mem_id_state(d, e->sb_id) != MIM_SEALED_MEM_ID) return NO_ERROR;
    mim_set_mem_id_stream(d, e->sb_id, MIM_KEEP, MIM_PROG_ERR_MEM_ID);
    rvn_log(dev_of(d), BLK_GC, PL_ACT, "hit early sealed blk %d \n", e->sb_id);
    rvn_inc_prog_err_cnt(dev_of(d));
    // The wear leveller empties the block once the device layer has sealed it.
    wl_trigger_prog_err(d);
    return NO_ERROR;
}

qlmError blk_ftl_is_blk_sealed(qlmError, void *context, xt_u32)
{
    auto *e = static_cast<error_info_ctx *>(context);
    auto *d = e ? static_cast<qlm_mul_drv *>(e->qlm_mdrv) : nullptr;
    if (!d || !d->gpmem_id || e->sb_id >= MIM_MAX_MEM_ID) return NO_ERROR;
    return d->gpmem_id->ps.param[e->sb_id].state == MIM_SEALED_MEM_ID ? BLK_IS_SEALED : NO_ERROR;
}

void rvn_reg_dr_functions(qlm_mul_drv *d)
{
    if (!d->handle_sealed_blk_cntx) {
        auto *c = static_cast<error_info_ctx *>(qlm_malloc(sizeof(error_info_ctx)));
        if (c) {
            c->qlm_mdrv = d;
            d->handle_sealed_blk_cntx = c;
            rvn_reg_err_handle_seal_user_blk(dev_of(d), blk_ftl_err_handle_sealed_user_blk, c);
        }
    }
    if (!d->is_sealed_blk_cntx) {
        auto *c = static_cast<error_info_ctx *>(qlm_malloc(sizeof(error_info_ctx)));
        if (c) {
            c->qlm_mdrv = d;
            d->is_sealed_blk_cntx = c;
            rvn_reg_is_blk_sealed(dev_of(d), blk_ftl_is_blk_sealed, c);
        }
    }
}

qlmError blk_ftl_mpage_err_reigster(qlmError, void *context, xt_u32 idx)
{
    auto *e = static_cast<mpage_error_info_ctx *>(context);
    auto *d = e ? static_cast<qlm_mul_drv *>(e->qlm_mdrv) : nullptr;
    if (!d) return NO_ERROR;
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "mpage eh register sb_id %d, idx %d\n", e->sb_id, (int)idx);
    blk_ftl_mpage_err_handle_main(d, e->sb_id);
    return NO_ERROR;
}

void blk_ftl_mpage_err_handle_main(qlm_mul_drv *d, xt_u32 blk)
{
    mim_mem_id_t *t = d->gpmem_id;
    if (!t || blk >= MIM_MAX_MEM_ID) {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "skip mpage eh\n");
        return;
    }
    mim_param_not_power_safe_t &q = t->param_nps[blk];
    const xt_u32 ap = (xt_u32)qlm_atomic_read(&q.append_point), sz = (xt_u32)qlm_atomic_read(&q.size);
    const xt_u32 avl = rvn_get_cur_aval_len_from_block(dev_of(d), blk);
    if (avl > ap) {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "change mid %d size from %x to %x\n", blk, sz, avl);
        qlm_atomic_set(&q.size, (xt_32)avl);
        tpx_set_blk_size(dev_of(d), blk, avl);
    } else {
        rvn_log(dev_of(d), BLK_ERH, PL_ACT, "needn't change size for blk %d, ap %x, sz %x avl %x\n", blk, ap, sz, avl);
    }
    tpx_set_blk_size_done(dev_of(d), blk);
}

void blk_ftl_error_handle_exit(qlm_mul_drv *d)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    if (!eh) return;
    qlm_sync_set_32bit(&eh->eh_exit, 1);
    rvn_set_blk_err_hdl_ready(dev_of(d), 0);
    rvn_reg_err_handler_cb(dev_of(d), nullptr, nullptr);
    rvn_reg_mpage_err_handler_cb(dev_of(d), nullptr, nullptr);
    qlm_blk_ftl_thread *t = rec(d);
    if (t->thread) {
        if (!frozen(d)) {
            linux_wake_up_interruptible(&t->wait);
            (void)linux_kthread_stop(t->thread);
            t->thread = nullptr;
        } else if (qlm_atomic_read(&t->state) != QLM_THRD_STOPPED) {
            // A frozen drive's thread parks and ends in the stop sequence;
            // the release frees the context after it.
            return;
        }
    }
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s: eh_thread has exited\n", "blk_ftl_error_handle_exit");
    // Commands still in flight call back into the context: it is not freed
    // under them (a drive that never answers keeps it).
    (void)qlm_thread_wait_event_timeout_us(&rec(d)->wait, nothing_in_flight, d, 30ull * 1000 * 1000);
    if (frozen(d)) {
        // A frozen drive's device layer drops the completions of the reads
        // and filler writes it still owes: they never call back, and are
        // taken back here. A rewrite goes through the driver, whose release
        // completes it; until then the context stays (the release's stop
        // frees it).
        const xt_u32 n = blk_ftl_owed_take_back(d, &eh->owed);
        if (n) {
            qlm_atomic_sub((xt_32)n, &eh->in_flight);
            rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s: frozen drive, %u commands taken back\n", "blk_ftl_error_handle_exit",
                    n);
        }
    }
    if (qlm_atomic_read(&eh->in_flight)) {
        rvn_log(dev_of(d), BLK_ERH, PL_ERR, "%s: %d commands in flight, context kept\n", "blk_ftl_error_handle_exit",
                qlm_atomic_read(&eh->in_flight));
        return;
    }
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, check memory usage: error_handle-alloc:%u, migration-alloc:%u\n",
            "blk_ftl_error_handle_exit", (unsigned)qlm_atomic64_read(&eh->memory_allocated),
            (unsigned)qlm_atomic64_read(&eh->migr_memory_allocated));
    free_context(d, eh);
    rvn_reg_err_handle_seal_user_blk(dev_of(d), nullptr, nullptr);
    rvn_reg_is_blk_sealed(dev_of(d), nullptr, nullptr);
    qlm_mfree(d->handle_sealed_blk_cntx);
    qlm_mfree(d->is_sealed_blk_cntx);
    d->handle_sealed_blk_cntx = d->is_sealed_blk_cntx = nullptr;
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "eh ends\n");
}

void blk_ftl_error_handle_release(qlm_mul_drv *d)
{
    blk_ftl_error_handle_exit(d);
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    if (!eh || !frozen(d)) return;
    qlm_blk_ftl_thread *t = rec(d);
    if (t->thread && qlm_atomic_read(&t->state) != QLM_THRD_STOPPED) return;
    rvn_log(dev_of(d), BLK_ERH, PL_ACT, "%s: frozen drive, %d commands never answered, context freed\n",
            "blk_ftl_error_handle_release", qlm_atomic_read(&eh->in_flight));
    qlm_atomic_set(&eh->in_flight, 0);
    blk_ftl_error_handle_exit(d);
}

void blk_ftl_eh_cmd_done(blk_ftl_err_handle_s *eh)
{
    // The drive outlives the context; its thread record is where the handler
    // and the stop sleep.
    qlm_mul_drv *d = eh->qlm_mdrv;
    qlm_atomic_dec(&eh->in_flight);
    linux_wake_up_interruptible(&rec(d)->wait);
}

bool blk_ftl_eh_wait_for(qlm_mul_drv *d, qlm_atomic_t *got, xt_u32 want, xt_u64 max_us)
{
    eh_wait_arg a{d, got, want};
    if (max_us) (void)qlm_thread_wait_event_timeout_us(&rec(d)->wait, count_reached, &a, max_us);
    else (void)qlm_thread_wait_event_interruptible(&rec(d)->wait, count_reached, &a);
    return (xt_u32)qlm_atomic_read(got) >= want && !frozen(d);
}

xt_u32 blk_ftl_is_error_handle_finished(qlm_mul_drv *d)
{
    blk_ftl_err_handle_s *eh = blk_ftl_err_handle_of(d);
    if (!eh) return 1;
    return eh_state_of(eh) == EH_0_IDLE && !qlm_atomic_read(&eh->eh_read_req) && !qlm_atomic_read(&eh->eh_write_req);
}

xt_u32 check_free_blk(qlm_mul_drv *d)
{
    mim_mem_id_t *t = d->gpmem_id;
    if (!t) return 0;
    const xt_u32 free = (xt_u32)qlm_atomic_read(&t->ps.total_free_mem_id) -
                        (xt_u32)qlm_atomic_read(&t->non_psafe.total_retire_block);
    return d->fast_cycle_mode ? free >= 14 : free >= qlm_free_fifo_size(d) + 6;
}

void blk_ftl_owed_init(blk_ftl_owed_list *l)
{
    __linux_spin_lock_init(&l->lock);
    QLM_INIT_LIST_HEAD(&l->head);
}

void blk_ftl_owed_add(blk_ftl_owed_list *l, blk_ftl_owed_cmd *c)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&l->lock, &f);
    qlm_list_add_tail(&c->link, &l->head);
    linux_spin_unlock_irqrestore(&l->lock, f);
}

void blk_ftl_owed_del(blk_ftl_owed_list *l, blk_ftl_owed_cmd *c)
{
    unsigned long f = 0;
    linux_spin_lock_irqsave(&l->lock, &f);
    qlm_list_del_init(&c->link);
    linux_spin_unlock_irqrestore(&l->lock, f);
}

xt_u32 blk_ftl_owed_take_back(qlm_mul_drv *d, blk_ftl_owed_list *l)
{
    qlm_list_head taken;
    QLM_INIT_LIST_HEAD(&taken);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&l->lock, &f);
    while (!qlm_list_empty(&l->head)) {
        qlm_list_head *n = l->head.next;
        qlm_list_del_init(n);
        qlm_list_add_tail(n, &taken);
    }
    linux_spin_unlock_irqrestore(&l->lock, f);
    xt_u32 cnt = 0;
    while (!qlm_list_empty(&taken)) {
        auto *c = qlm_list_entry(taken.next, blk_ftl_owed_cmd, link);
        qlm_list_del_init(&c->link);
        c->take_back(d, c);
        cnt++;
    }
    return cnt;
}
