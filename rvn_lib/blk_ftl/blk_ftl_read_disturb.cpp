// Read-disturb relocator. The device layer's callback queues requests under
// `lock`; only the relocator's thread serves them, one page at a time.
#include "blk_ftl_read_disturb.h"

#include "block.h"
#include "blk_ftl_error_handling.h"
#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 kSlot = QLM_PRIV_THREAD_SLOT_BLK_FTL_READ_DISTB;
constexpr xt_u64 kPageUs = 2000;              // a page takes at least this long
constexpr xt_u64 kOpenBlockWaitUs = 60000000;  // then the hot stream's block is switched early
constexpr xt_u64 kOpenBlockPollUs = 1000;      // the hot stream's block looked at this often
constexpr xt_u32 kAllocTries = 10001;
constexpr xt_u64 kExitWaitUs = 30000000;      // the stop waits this long for commands in flight

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
qlm_blk_ftl_thread *rec(qlm_mul_drv *d) { return &d->priv_thrds->thread_array[kSlot]; }
bool frozen(qlm_mul_drv *d) { return qlm_drive_frozen(d) != 0; }
bool removed(qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }

// The thread sleeps on its record's queue: every completion wakes it, and
// so do a freeze and a stop.
void wake(qlm_mul_drv *d) { linux_wake_up_interruptible(&rec(d)->wait); }

// The state is the relocator thread's own; the finished check of other
// threads reads it whole.
void set_state(blk_ftl_read_distb_t *rd, xt_u32 st) { __atomic_store_n(&rd->rd_state, st, __ATOMIC_RELEASE); }

bool giving_up(qlm_mul_drv *d) { return frozen(d) || linux_kthread_should_stop(); }

struct count_arg {
    qlm_mul_drv *d;
    qlm_atomic_t *got;    // waited for until it reaches `want` (or, without `want`, 0)
    qlm_atomic_t *want;
};
bool reached(const count_arg *a)
{
    return a->want ? qlm_atomic_read(a->got) >= qlm_atomic_read(a->want) : !qlm_atomic_read(a->got);
}
int count_cond(void *arg)
{
    auto *a = static_cast<count_arg *>(arg);
    return reached(a) || giving_up(a->d);
}

// Sleeps until `got` reaches `want` (without `want`: until `got` is 0);
// false when the drive froze or the thread is asked to stop first.
bool wait_count(qlm_mul_drv *d, qlm_atomic_t *got, qlm_atomic_t *want = nullptr)
{
    count_arg a{d, got, want};
    (void)qlm_thread_wait_event_interruptible(&rec(d)->wait, count_cond, &a);
    return reached(&a);
}
bool drained(qlm_mul_drv *d, qlm_atomic_t *a) { return wait_count(d, a); }

bool in_flight(blk_ftl_read_distb_t *rd)
{
    return qlm_atomic_read(&rd->per_ccp_rd) || qlm_atomic_read(&rd->per_ccp_wr) ||
           qlm_atomic_read(&rd->rd_reverse_lba_received) < qlm_atomic_read(&rd->rd_reverse_lba_submitted);
}
// The stop's wait: nothing in flight any more, or a frozen drive.
int settled(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    return !in_flight(blk_ftl_read_distb_of(d)) || frozen(d);
}

int stop_cond(void *arg) { return giving_up(static_cast<qlm_mul_drv *>(arg)); }
// Sleeps `us` unless the drive freezes or the thread is asked to stop.
void pause_us(qlm_mul_drv *d, xt_u64 us)
{
    // Completions and new requests also wake the queue: they do not cut it short.
    const xt_u64 end = qlm_gettimeus() + us;
    for (xt_u64 now = qlm_gettimeus(); now < end && !giving_up(d); now = qlm_gettimeus())
        (void)qlm_thread_wait_event_timeout_us(&rec(d)->wait, stop_cond, d, end - now);
}

void read_done(void *owner, xt_u32 j, qlmError status)
{
    auto *rd = static_cast<blk_ftl_read_distb_t *>(owner);
    // The context may be freed once the count drops: the drive is taken first.
    qlm_mul_drv *d = rd->qlm_mdrv;
    rd->chunk_ok[j] = status == NO_ERROR ? 1 : 2;
    qlm_atomic_inc(&rd->rd_read_received);
    qlm_smp_mb();
    qlm_atomic_dec(&rd->per_ccp_rd);
    wake(d);
}

void write_done(void *owner, xt_u32, qlmError)
{
    auto *rd = static_cast<blk_ftl_read_distb_t *>(owner);
    qlm_mul_drv *d = rd->qlm_mdrv;
    qlm_atomic_inc(&rd->rd_write_received);
    qlm_smp_mb();
    qlm_atomic_dec(&rd->per_ccp_wr);
    wake(d);
}

// The header read's context is the relocator's own: one is in flight at a
// time, and a frozen drive that drops it leaves nothing behind.
qlmError header_cb(qlmError status, void *ctx, xt_u32)
{
    auto *rd = static_cast<blk_ftl_read_distb_t *>(ctx);
    qlm_mul_drv *d = rd->qlm_mdrv;
    mim_add_hot_read_pending(d, rd->hdr_blk, -1);
    rd->hdr_failed = status != NO_ERROR;
    qlm_smp_mb();
    qlm_atomic_inc(&rd->rd_reverse_lba_received);
    wake(d);
    return NO_ERROR;
}

int sleep_cond(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d);
    return qlm_atomic_read(&rd->rd_req) || frozen(d) || removed(d) || qlm_sync_fetch(&rd->rd_exit) ||
           qlm_atomic_read(&rec(d)->state) == QLM_THRD_PARKING || linux_kthread_should_stop();
}

void cleanup_page(blk_ftl_read_distb_t *rd)
{
    for (xt_u32 j = 0; j < RD_PAGE_CHUNKS; j++) {
        if (rd->rd_buff[j]) {
            qlm_vfree(rd->rd_buff[j]);
            qlm_atomic64_add(4096, &rd->mem_free);
            rd->rd_buff[j] = nullptr;
        }
        rd->chunk_ok[j] = 0;
    }
    qlm_atomic_t *ctr[] = {&rd->rd_read_submitted,        &rd->rd_read_received, &rd->rd_reverse_lba_submitted,
                           &rd->rd_reverse_lba_received, &rd->rd_write_submitted, &rd->rd_write_received};
    for (qlm_atomic_t *a : ctr) qlm_atomic_set(a, 0);
}

void completion(qlm_mul_drv *d, blk_ftl_read_distb_t *rd)
{
    __atomic_store_n(&rd->request_done, rd->request_done + 1, __ATOMIC_RELEASE);
    rvn_log(dev_of(d), BLK_RDISTB, PL_LOG, "%s request_done: %d\n", "blk_ftl_read_distb_completion_init",
            (int)rd->request_done);
    rd->no_read_submitted = 1;
    cleanup_page(rd);
    qlm_atomic_set(&rd->per_ccp_rd, 0);
    qlm_atomic_set(&rd->per_ccp_wr, 0);
    if (rd->read_distb_req) {
        qlm_kfree(rd->read_distb_req);
        qlm_atomic64_add((xt_64)sizeof(blk_ftl_read_distb_element_t), &rd->mem_free);
    }
    rd->read_distb_req = nullptr;
    qlm_atomic_dec(&rd->rd_req);
}

// The request no longer applies: the block was freed, reused or taken by GC.
bool dropped(qlm_mul_drv *d, const blk_ftl_read_distb_element_t *r)
{
    mim_mem_id_t *t = d->gpmem_id;
    unsigned long f = 0;
    mim_state_spin_lock(d, 12345, &f);
    const xt_u32 st = t->ps.param[r->blk].state;
    const xt_u32 seq = t->ps.param[r->blk].open_sequence_number;
    // A block the host stream has open is in the table only from its seal.
    const xt_u8 dev_st = get_status_of_block(dev_of(d), r->blk);
    if (st == MIM_INVALID_MEM_ID && !(dev_st >= BS_ACTIVE_BLOCK && dev_st <= BS_SEALED_BLOCK_TO_BE)) {
        rvn_log(dev_of(d), BLK_RDISTB, PL_ACT, "Request dropped: 0x%x state: 0x%x open_seq: %d seq_number: %d\n",
                r->blk, st, (int)seq, (int)r->seq_number);
        mim_state_spin_unlock(d, 489465, f);
        return true;
    }
    if (st == MIM_GC_CANDIDATE_MEM_ID || st == MIM_GC_DEALLOC_PENDING_MEM_ID || seq != r->seq_number) {
        rvn_log(dev_of(d), BLK_RDISTB, PL_LOG,
                "Request dropped blk: 0x%x state: 0x%x open_sequence_number: %d seq_number: %d\n", r->blk, st,
                (int)seq, (int)r->seq_number);
        mim_state_spin_unlock(d, 782642, f);
        return true;
    }
    mim_state_spin_unlock(d, 266575, f);
    return false;
}

// Reads the headers of the page in service, then each chunk the map still
// points at, one at a time. ERROR_ASSERT ends the thread.
qlmError read_page(qlm_mul_drv *d, blk_ftl_read_distb_t *rd, blk_ftl_read_distb_element_t *r)
{
    r->reg_ts_us = qlm_gettimeus();
    rd->hdr_blk = r->blk;
    qlm_memset(rd->rd_lba_info, 0xFF, RD_PAGE_CHUNKS * sizeof(chunk_record));
    mentry lead{};
    lead.pba = r->curr_pba;
    rd->lba_read_loc[0] = lead;
    rd->hdr_failed = 0;
    mim_add_hot_read_pending(d, r->blk, 1);
    qlm_atomic_inc(&rd->rd_reverse_lba_submitted);
    if (blk_ftl_direct_read(dev_of(d), rd->rd_lba_info, r->curr_pba & 0xFFFFFFFFFull, 1, RAID_HEADER, 0, header_cb,
                            CP_BLK_FTL_DIRECT_READ, rd) != 0) {
        mim_add_hot_read_pending(d, r->blk, -1);
        qlm_atomic_dec(&rd->rd_reverse_lba_submitted);
        (void)QLM_BLK_ASSERT(d, 2002);
        return removed(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT;
    }
    if (!wait_count(d, &rd->rd_reverse_lba_received, &rd->rd_reverse_lba_submitted)) return ERROR_ASSERT;
    qlm_smp_mb();
    if (rd->hdr_failed) {
        // Nothing of a page whose headers cannot be read is moved on a guess.
        qlm_atomic64_inc(&rd->lost_lbas);
        rvn_log(dev_of(d), BLK_RDISTB, PL_ERR, "blk %d page %llx headers unreadable, not moved: data loss\n", r->blk,
                (unsigned long long)r->curr_pba);
        rvn_set_data_loss_mode(dev_of(d));
        return NO_ERROR;
    }
    chunk_record *h = rd->rd_lba_info;
    xt_u32 tries = 0;
    const qlmError st = blk_ftl_chunk_locations(dev_of(d), h, RD_PAGE_CHUNKS, rd->lba_read_loc);
    if (st != NO_ERROR) return st;
    for (xt_u32 j = 0; j < RD_PAGE_CHUNKS && chunk_is_record(&h[j]); j++) {
        const mentry cur = rd->lba_read_loc[j];
        const xt_u64 lba = chunk_lba(&h[j]);
        mentry m;
        if (lba == QLM_NO_LBA || chunk_bad(&h[j]) || !blk_ftl_maps_to(d, lba, cur, &m)) {
            h[j].lp = ~0ull;
            continue;
        }
        void *buf = qlm_valloc(4096);
        if (!buf) {
            h[j].lp = ~0ull;
            continue;
        }
        qlm_atomic64_add(4096, &rd->mem_alloc);
        rd->rd_buff[j] = buf;
        rd->no_read_submitted = 0;
        qlm_atomic_inc(&rd->rd_read_submitted);
        qlm_atomic_inc(&rd->per_ccp_rd);
        const qlmError rc = blk_ftl_int_read(d, r->blk, lba, m, buf, read_done, rd, j, &tries, &rd->owed);
        if (rc != NO_ERROR) {
            qlm_atomic_dec(&rd->rd_read_submitted);
            qlm_atomic_dec(&rd->per_ccp_rd);
            rd->chunk_ok[j] = 2;
            if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return rc;
            continue;
        }
        if (!drained(d, &rd->per_ccp_rd)) return ERROR_ASSERT;
    }
    return NO_ERROR;
}

// A member of a flex group read through the map.
void grp_read_done(void *owner, xt_u32, qlmError status)
{
    auto *rd = static_cast<blk_ftl_read_distb_t *>(owner);
    qlm_mul_drv *d = rd->qlm_mdrv;
    if (status != NO_ERROR) qlm_atomic_inc(&rd->grp_failed);
    qlm_smp_mb();
    qlm_atomic_dec(&rd->per_ccp_rd);
    wake(d);
}

// The map's entry of `lba` when it has data.
bool mapped(qlm_mul_drv *d, xt_u64 lba, l2p_lookup_ctx *c)
{
    *c = l2p_lookup_ctx{};
    c->lba = lba & QLM_NO_LBA;
    c->llen = 1;
    qlm_mpage *page = nullptr;
    return l2p_map_lookup(d, c, &page, 0) == NO_ERROR && page && l2p_fill_lookup_ctx(d, c, page, nullptr, 0) == NO_ERROR &&
           !c->invalid && mentry_has_data(c->mentry);
}

enum grp_result { GRP_WRITTEN, GRP_NOT, GRP_GIVE_UP };

// On a flex map, chunk j (read back, still mapped) of an LBA held in its
// group's entry is rewritten with its whole group, as one write: rewritten
// alone it would split the group into extended entries, which cost map
// pages. The members on the page that follow it and still map where they
// were read from are taken from their buffers (and marked done); the others
// are read through the map, one at a time. GRP_NOT when a member is unmapped
// or cannot be read, or the group changed under the write (the chunk is then
// rewritten alone); GRP_GIVE_UP on a freeze or a stop.
grp_result write_group(qlm_mul_drv *d, blk_ftl_read_distb_t *rd, xt_u32 j, xt_u64 lba)
{
    const xt_u32 g = d->fmap_size;
    l2p_lookup_ctx c;
    if (!mapped(d, lba, &c) || c.flex_extend) return GRP_NOT;
    chunk_record *h = rd->rd_lba_info;
    const xt_u32 p = (xt_u32)(lba % g);
    const xt_u64 base = lba - p;
    mentry from[EH_GROUP_MAX];
    void *pages[EH_GROUP_MAX];
    xt_u32 taken[EH_GROUP_MAX], n_taken = 0, tries = 0;
    qlm_atomic_set(&rd->grp_failed, 0);
    for (xt_u32 i = 0; i < g; i++) {
        if (i == p) {
            from[i] = rd->lba_read_loc[j];
            pages[i] = rd->rd_buff[j];
            continue;
        }
        if (!mapped(d, base + i, &c)) return GRP_NOT;
        from[i] = c.mentry;
        const xt_u32 k = j + i - p;
        if (i > p && k < RD_PAGE_CHUNKS && chunk_is_record(&h[k]) && h[k].lp != ~0ull && chunk_lba(&h[k]) == base + i &&
            rd->chunk_ok[k] == 1 && blk_ftl_maps_to(d, base + i, rd->lba_read_loc[k], nullptr)) {
            from[i] = rd->lba_read_loc[k];
            pages[i] = rd->rd_buff[k];
            taken[n_taken++] = k;
            continue;
        }
        pages[i] = rd->grp_buf + (size_t)i * 4096;
        qlm_atomic_inc(&rd->per_ccp_rd);
        const qlmError rc = blk_ftl_int_read(d, rvn_pba2sbid(dev_of(d), from[i].pba), base + i, from[i], pages[i],
                                             grp_read_done, rd, i, &tries, &rd->owed);
        if (rc != NO_ERROR) {
            qlm_atomic_dec(&rd->per_ccp_rd);
            return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? GRP_GIVE_UP : GRP_NOT;
        }
        if (!drained(d, &rd->per_ccp_rd)) return GRP_GIVE_UP;
        if (qlm_atomic_read(&rd->grp_failed)) return GRP_NOT;
    }
    qlm_atomic_inc(&rd->rd_write_submitted);
    qlm_atomic_inc(&rd->per_ccp_wr);
    const qlmError rc = blk_ftl_int_rewrite_group(d, base, from, pages, g, write_done, rd, j, nullptr);
    if (rc != NO_ERROR) {
        qlm_atomic_dec(&rd->rd_write_submitted);
        qlm_atomic_dec(&rd->per_ccp_wr);
        return GRP_NOT;
    }
    qlm_atomic64_add(1 + n_taken, &rd->moved);
    for (xt_u32 t = 0; t < n_taken; t++) h[taken[t]].lp = ~0ull;
    // The group's pages stay the rewrite's until it calls back.
    return drained(d, &rd->per_ccp_wr) ? GRP_WRITTEN : GRP_GIVE_UP;
}

// Rewrites what the page's reads gave back, one at a time.
void write_page(qlm_mul_drv *d, blk_ftl_read_distb_t *rd, blk_ftl_read_distb_element_t *r)
{
    chunk_record *h = rd->rd_lba_info;
    const xt_u32 g = d->fmap_size;
    for (xt_u32 j = 0; j < RD_PAGE_CHUNKS && chunk_is_record(&h[j]); j++) {
        if (h[j].lp == ~0ull || !rd->chunk_ok[j]) continue;
        const xt_u64 lba = chunk_lba(&h[j]);
        if (!blk_ftl_maps_to(d, lba, rd->lba_read_loc[j], nullptr)) continue;
        if (rd->chunk_ok[j] != 1) {
            qlm_atomic64_inc(&rd->lost_lbas);
            rvn_log(dev_of(d), BLK_RDISTB, PL_ERR, "lba %llx unreadable in blk %d, not moved: data loss\n",
                    (unsigned long long)lba, r->blk);
            rvn_set_data_loss_mode(dev_of(d));
            continue;
        }
        if (g > 1 && g <= EH_GROUP_MAX) {
            const grp_result gr = write_group(d, rd, j, lba);
            if (gr == GRP_GIVE_UP) return;
            if (gr == GRP_WRITTEN) continue;
        }
        qlm_atomic_inc(&rd->rd_write_submitted);
        qlm_atomic_inc(&rd->per_ccp_wr);
        const qlmError rc = blk_ftl_int_rewrite(d, lba, rd->lba_read_loc[j], rd->rd_buff[j], write_done, rd, j, nullptr);
        if (rc != NO_ERROR) {
            qlm_atomic_dec(&rd->rd_write_submitted);
            qlm_atomic_dec(&rd->per_ccp_wr);
            continue;
        }
        qlm_atomic64_inc(&rd->moved);
        if (!drained(d, &rd->per_ccp_wr)) return;
    }
}

// One step of the state machine; false ends the thread.
bool step(qlm_mul_drv *d, blk_ftl_read_distb_t *rd, qlm_blk_ftl_thread *t)
{
    blk_ftl_read_distb_element_t *r = rd->read_distb_req;
    switch (rd->rd_state) {
    case RD_0_IDLE: {
        if (qlm_kthread_in_sr(&d->surprising_remove, t, 1)) return false;
        if (!qlm_atomic_read(&rd->rd_req)) {
            (void)qlm_thread_wait_event_interruptible(&t->wait, sleep_cond, d);
            return true;
        }
        unsigned long f = 0;
        linux_spin_lock_irqsave(&rd->lock, &f);
        if (!qlm_list_empty(&rd->rd_list_head)) {
            r = qlm_list_entry(rd->rd_list_head.next, blk_ftl_read_distb_element_t, rd_req_head);
            qlm_list_del_init(&r->rd_req_head);
            rd->read_distb_req = r;
        }
        linux_spin_unlock_irqrestore(&rd->lock, f);
        if (!r) {
            rvn_log(dev_of(d), BLK_RDISTB, PL_ERR, "%s List is empty. Read distb should not be here\n",
                    "blk_ftl_distb_dequeue_req");
            (void)QLM_BLK_ASSERT(d, 3011);
            return false;
        }
        set_state(rd, RD_1_SUBMIT_READ);
        return true;
    }
    case RD_1_SUBMIT_READ: {
        if (r->curr_pba == ~0ull) {
            rvn_log(dev_of(d), BLK_RDISTB, PL_ACT, "hit invalid pba, quit\n");
            set_state(rd, RD_3_COMPLETION);
            return true;
        }
        if (dropped(d, r)) {
            set_state(rd, RD_3_COMPLETION);
            return true;
        }
        const qlmError rc = read_page(d, rd, r);
        if (rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE) return false;
        if (rd->no_read_submitted) {
            if (r->curr_pba == r->end_pba) {
                rvn_log(dev_of(d), BLK_RDISTB, PL_ACT, "Last read\n");
                completion(d, rd);
                set_state(rd, RD_0_IDLE);
            } else {
                cleanup_page(rd);
                r->curr_pba = read_dis_next_b2n_pba(dev_of(d), r->blk, r->curr_pba);
            }
            return true;
        }
        set_state(rd, RD_2_SUBMIT_WRITE);
        return true;
    }
    case RD_2_SUBMIT_WRITE: {
        if (r->stream == HOT_STREAM0) {
            if (qlm_gettimeus() - r->reg_ts_us > kOpenBlockWaitUs) {
                rvn_set_early_switch_block(dev_of(d), 0, r->blk);
                set_state(rd, RD_3_COMPLETION);
                return true;
            }
            if (blk_ftl_stream_open_block(d, HOT_STREAM0) == r->blk) {
                // Nothing tells of the stream's switch: looked at every
                // millisecond, at once on a stop or a freeze.
                pause_us(d, kOpenBlockPollUs);
                return true;
            }
            rvn_log(dev_of(d), BLK_RDISTB, PL_LOG, "block switched, dstb blk %d, open blk%d, cur pba %llx\n", r->blk,
                    (int)blk_ftl_stream_open_block(d, HOT_STREAM0), (unsigned long long)r->curr_pba);
        } else {
            rvn_log(dev_of(d), BLK_RDISTB, PL_LOG, "rd dstb blk %d on cold stream %d, cur pba %llx\n", r->blk,
                    r->stream, (unsigned long long)r->curr_pba);
        }
        write_page(d, rd, r);
        if (frozen(d)) return false;
        const xt_u64 spent = qlm_gettimeus() - r->reg_ts_us;
        if (spent < kPageUs) pause_us(d, kPageUs - spent);
        if (r->curr_pba == r->end_pba) {
            set_state(rd, RD_3_COMPLETION);
        } else {
            rd->no_read_submitted = 1;
            r->curr_pba = read_dis_next_b2n_pba(dev_of(d), r->blk, r->curr_pba);
            set_state(rd, RD_1_SUBMIT_READ);
            cleanup_page(rd);
        }
        return true;
    }
    case RD_3_COMPLETION:
    default:
        completion(d, rd);
        set_state(rd, RD_0_IDLE);
        return true;
    }
}

int rd_main(void *arg)
{
    auto *d = static_cast<qlm_mul_drv *>(arg);
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d);
    qlm_blk_ftl_thread *t = rec(d);
    while (!linux_kthread_should_stop() && !qlm_sync_fetch(&rd->rd_exit)) {
        (void)qlm_kthread_park(d, t);
        if (!step(d, rd, t)) break;
    }
    rvn_log(dev_of(d), BLK_RDISTB, PL_LOG, "%s: 2 Complete read distb thread\n", "blk_ftl_read_distb_main");
    qlm_atomic_set(&t->state, QLM_THRD_STOPPED);
    linux_complete_all(&t->exited);
    return NO_ERROR;
}

void free_context(qlm_mul_drv *d, blk_ftl_read_distb_t *rd)
{
    for (xt_u32 j = 0; rd->rd_buff && j < RD_PAGE_CHUNKS; j++) qlm_vfree(rd->rd_buff[j]);
    qlm_vfree(rd->rd_buff);
    qlm_vfree(rd->lba_read_loc);
    qlm_vfree(rd->rd_lba_info);
    qlm_vfree(rd->chunk_ok);
    qlm_vfree(rd->grp_buf);
    qlm_vfree(rd);
    d->g_blk_ftl_read_distb = nullptr;
}

}  // namespace

blk_ftl_read_distb_t *blk_ftl_read_distb_of(qlm_mul_drv *drive)
{
    return drive ? static_cast<blk_ftl_read_distb_t *>(drive->g_blk_ftl_read_distb) : nullptr;
}

qlmError blk_ftl_read_distb_init(qlm_mul_drv *d)
{
    if (!d || d->g_blk_ftl_read_distb || !d->priv_thrds) return ERROR_INVALID_PARAM;
    auto *rd = static_cast<blk_ftl_read_distb_t *>(qlm_vmalloc(sizeof(blk_ftl_read_distb_t)));
    if (!rd) return ERROR_MALLOC;
    d->g_blk_ftl_read_distb = rd;
    rd->qlm_mdrv = d;
    rd->rd_buff = static_cast<void **>(qlm_vmalloc(RD_PAGE_CHUNKS * sizeof(void *)));
    rd->lba_read_loc = static_cast<mentry *>(qlm_vmalloc(RD_PAGE_CHUNKS * sizeof(mentry)));
    rd->rd_lba_info = static_cast<chunk_record *>(qlm_vmalloc(RD_PAGE_CHUNKS * sizeof(chunk_record)));
    rd->chunk_ok = static_cast<xt_u8 *>(qlm_vmalloc(RD_PAGE_CHUNKS));
    rd->grp_buf = static_cast<xt_u8 *>(qlm_valloc(EH_GROUP_MAX * 4096));
    if (!rd->rd_buff || !rd->lba_read_loc || !rd->rd_lba_info || !rd->chunk_ok || !rd->grp_buf) {
        free_context(d, rd);
        return ERROR_MALLOC;
    }
    QLM_INIT_LIST_HEAD(&rd->rd_list_head);
    __linux_spin_lock_init(&rd->lock);
    blk_ftl_owed_init(&rd->owed);
    rd->no_read_submitted = 1;
    d->read_distb_cntx.qlm_mdrv = d;
    rvn_reg_read_distb_cb(dev_of(d), blk_ftl_read_distb_insert_req, &d->read_distb_cntx);
    qlm_blk_ftl_thread *t = rec(d);
    rvn_log(dev_of(d), BLK_RDISTB, PL_LOG, "%s: Create read distb thread\n", "blk_ftl_read_distb_init");
    linux_init_waitqueue_head(&t->wait);
    linux_init_completion(&t->parked);
    linux_init_completion(&t->asserted);
    linux_init_completion(&t->exited);
    qlm_atomic_set(&t->state, QLM_THRD_RUNNING);
    if (!qlm_thread_create(&t->thread, rd_main, d, "blk_ftl_read_disturb")) {
        rvn_reg_read_distb_cb(dev_of(d), nullptr, nullptr);
        free_context(d, rd);
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    }
    qlm_thread_rec_set_pid(t, (qlm_pid_t)linux_get_thread_pid(t->thread));
    t->stopped = 0;
    qlm_thread_rec_set_inited(t);
    for (xt_u32 j = 0; j < RD_PAGE_CHUNKS; j++) rd->rd_lba_info[j].lp = ~0ull;
    rvn_read_distb_init_ready(dev_of(d));
    rvn_log(dev_of(d), BLK_RDISTB, PL_LOG, "%s init done\n", "blk_ftl_read_distb_init");
    return NO_ERROR;
}

xt_u32 read_distb_sanity_check(qlm_mul_drv *d, read_distb_info *info)
{
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d);
    const blk_ftl_read_distb_element_t *r = rd->read_distb_req;
    if (r && r->blk == info->sb_id && r->start_pba == info->start_pba) {
        rvn_log(dev_of(d), BLK_ERH, PL_LOG, "%s: Received repeated read distb req: blk=%xh start pba %llxh\n",
                "read_distb_sanity_check", info->sb_id, (unsigned long long)info->start_pba);
        return 0;
    }
    return 1;
}

qlmError blk_ftl_read_distb_insert_req(qlmError, void *context, xt_u32)
{
    auto *info = static_cast<read_distb_info *>(context);
    auto *d = info ? static_cast<qlm_mul_drv *>(info->qlm_mdrv) : nullptr;
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d);
    if (!rd || info->sb_id >= MIM_MAX_MEM_ID) return ERROR_CODE;
    if (!read_distb_sanity_check(d, info)) return NO_ERROR;
    if (qlm_se_running(d) || d->chg_cap_in_prog) {
        rvn_log(dev_of(d), BLK_RDISTB, PL_WNT, "%s, skip to insert req, <%d, %d>\n", "blk_ftl_read_distb_insert_req",
                (int)qlm_se_running(d), (int)d->chg_cap_in_prog);
        return DEVICE_NOT_READY;
    }
    blk_ftl_read_distb_element_t *r = nullptr;
    for (xt_u32 i = 0; i < kAllocTries && !r; i++) {
        r = static_cast<blk_ftl_read_distb_element_t *>(qlm_malloc_atomic(sizeof *r));
        if (!r) qlm_udelay(10);
    }
    if (!r) {
        rvn_log(dev_of(d), BLK_RDISTB, PL_WNT, "%s: Fail to get memory %llu, need call to retry\n",
                "blk_ftl_read_distb_insert_req", (unsigned long long)sizeof *r);
        return ERROR_ACT_IS_FULL;
    }
    qlm_atomic64_add((xt_64)sizeof *r, &rd->mem_alloc);
    QLM_INIT_LIST_HEAD(&r->rd_req_head);
    r->blk = info->sb_id;
    r->seq_number = d->gpmem_id ? d->gpmem_id->ps.param[info->sb_id].open_sequence_number : 0;
    r->start_pba = r->curr_pba = info->start_pba;
    r->end_pba = info->end_pba;
    r->reg_ts_us = qlm_gettimeus();
    r->stream = (xt_32)info->stream;
    rvn_log(dev_of(d), BLK_RDISTB, PL_LOG, "%s: blk: 0x%xh start_pba: 0x%llxh end_pba: 0x%llxh num_page: %u\n",
            "blk_ftl_read_distb_insert_req", r->blk, (unsigned long long)r->start_pba, (unsigned long long)r->end_pba,
            info->num_page);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&rd->lock, &f);
    qlm_list_add_tail(&r->rd_req_head, &rd->rd_list_head);
    qlm_atomic_inc(&rd->rd_req);
    rd->request_added++;
    linux_spin_unlock_irqrestore(&rd->lock, f);
    linux_wake_up_interruptible(&rec(d)->wait);
    return NO_ERROR;
}

void blk_ftl_read_distb_exit(qlm_mul_drv *d)
{
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d);
    if (!rd) return;
    qlm_sync_set_32bit(&rd->rd_exit, 1);
    rvn_reg_read_distb_cb(dev_of(d), nullptr, nullptr);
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
    // What is still in flight calls back into the context: it is not freed
    // under it (a drive that never answers keeps it).
    auto busy = [rd] { return in_flight(rd); };
    (void)qlm_thread_wait_event_timeout_us(&rec(d)->wait, settled, d, kExitWaitUs);
    if (busy() && frozen(d) && !qlm_atomic_read(&rd->per_ccp_wr)) {
        // A frozen drive's device layer calls its reads back no more: it
        // drops their completions, and those it had not yet sent stay
        // unsent. The chunk reads still counted are taken back (the header
        // read's context is the relocator's own). A rewrite goes through the
        // driver, whose release completes it: the context waits for that
        // (the release's stop frees it).
        (void)blk_ftl_owed_take_back(d, &rd->owed);
        rvn_log(dev_of(d), BLK_RDISTB, PL_ACT, "%s: frozen drive, commands dropped (reads %d, rewrites %d, headers %d of %d)\n",
                "blk_ftl_read_distb_exit", qlm_atomic_read(&rd->per_ccp_rd), qlm_atomic_read(&rd->per_ccp_wr),
                qlm_atomic_read(&rd->rd_reverse_lba_received), qlm_atomic_read(&rd->rd_reverse_lba_submitted));
    } else if (busy()) {
        rvn_log(dev_of(d), BLK_RDISTB, PL_ERR, "%s: commands in flight (reads %d, rewrites %d, headers %d of %d), context kept\n",
                "blk_ftl_read_distb_exit", qlm_atomic_read(&rd->per_ccp_rd), qlm_atomic_read(&rd->per_ccp_wr),
                qlm_atomic_read(&rd->rd_reverse_lba_received), qlm_atomic_read(&rd->rd_reverse_lba_submitted));
        return;
    }
    while (!qlm_list_empty(&rd->rd_list_head)) {
        auto *r = qlm_list_entry(rd->rd_list_head.next, blk_ftl_read_distb_element_t, rd_req_head);
        qlm_list_del_init(&r->rd_req_head);
        qlm_kfree(r);
        qlm_atomic64_add((xt_64)sizeof *r, &rd->mem_free);
    }
    if (rd->read_distb_req) {
        qlm_kfree(rd->read_distb_req);
        qlm_atomic64_add((xt_64)sizeof(blk_ftl_read_distb_element_t), &rd->mem_free);
        rd->read_distb_req = nullptr;
    }
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, check memory usage: read_distb-alloc:%u, free:%u\n",
            "blk_ftl_read_distb_exit", (unsigned)qlm_atomic64_read(&rd->mem_alloc),
            (unsigned)qlm_atomic64_read(&rd->mem_free));
    free_context(d, rd);
    rvn_log(dev_of(d), BLK_RDISTB, PL_ACT, "%s ends\n", "blk_ftl_read_distb_exit");
}

xt_u32 blk_ftl_is_read_disturb_handle_finished(qlm_mul_drv *d)
{
    blk_ftl_read_distb_t *rd = blk_ftl_read_distb_of(d);
    return !rd || (__atomic_load_n(&rd->rd_state, __ATOMIC_ACQUIRE) == RD_0_IDLE && !qlm_atomic_read(&rd->rd_req));
}
