// LBA coherency table: one entry per LBA of every admitted request in 16,384
// buckets, each bucket ordered oldest first; a request runs once every entry
// of it is active, and its release promotes the waiting requests behind it.
// Also the dispatch of a cleared request (read, write, read-modify-write or
// trim), the coherency threads that run queued requests, the time-out scan
// and the freeze finishing.
#include "blk_ftl_coh.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "blk_ftl_throttle.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "qlm_assert.h"

namespace {

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }
// Null when the view has no qlm_bd. coh_bio_init allows for that by testing the drive before each
// use, and blk_ftl_coh_lock refuses the request.
qlm_mul_drv *drive_of(const blk_ftl_coh_bio *v) { return v->qlm_bd ? v->qlm_bd->qlm_mdrv : nullptr; }
bool sr(const qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }
// Internal requests (source not 0) do not count as trims here, so the trim blocking rules of
// insert_biovec and blk_ftl_coh_unlock concern host trims alone.
bool host_trim(const blk_ftl_coh_bio *v) { return v->source == 0 && v->is_trim; }
xt_u32 range_len(const blk_ftl_coh_bio *v) { return (xt_u32)(coh_range_end(v) - v->coh_bio_lba.page_start_lba + 1); }
// True for a host request of one aligned page, which uses the entry embedded in the view and needs
// no allocation. blk_ftl_coh_lock and insert_biovec both ask this function, so they agree on where
// the entry lives, and from_module later keeps that entry from being freed.
bool single_page(const blk_ftl_coh_bio *v)
{
    return v->source == 0 && v->cb_para && v->cb_para->bvec_tot_len == 1 && !v->unaligned && !v->is_trim;
}
qlm_irq_time *irq_time_of(qlm_mul_drv *d) { return d->ftl_mq_ctx ? &d->ftl_mq_ctx->irq_time : nullptr; }

// Local interrupts off unless already off; true when this call turned them off.
bool irq_off(qlm_mul_drv *d)
{
    // With interrupts already off nothing is changed and false comes back, so a nested caller's
    // irq_restore does nothing. This lets a coherency thread hold interrupts off around a handler
    // that may itself release a request through blk_ftl_coh_unlock.
    if (linux_irqs_disabled()) return false;
    linux_local_irq_disable(irq_time_of(d), qlm_gettimeus());
    return true;
}
void irq_restore(qlm_mul_drv *d, bool was_on)
{
    if (was_on) linux_local_irq_enable(irq_time_of(d));
}

void count_percpu(void *pcp, xt_64 n)
{
    if (!pcp) return;
    linux_this_cpu_add_xt_64(pcp, n);
}

// Locks (or unlocks) every bucket of [first, last]: ascending bucket index
// when locking, descending when unlocking; a range wrapping past the end of
// the table takes 0..e before s..end.
void lock_op(qlm_mul_drv *d, xt_u64 first, xt_u64 last, bool lock)
{
    // The flags saved while locking do not reach the later unlocking call, so the interrupt state
    // is the caller's to keep: blk_ftl_coh_lock and blk_ftl_coh_unlock bracket both calls with
    // irq_off and irq_restore. The fixed ascending order keeps two overlapping requests from each
    // holding a bucket the other waits for.
    unsigned long flags = 0;
    const xt_u32 s = (xt_u32)(first & QLM_COH_MASK), e = (xt_u32)(last & QLM_COH_MASK);
    auto one = [&](xt_u32 b) {
        if (lock) linux_spin_lock_irqsave(&d->g_coh_table[b].entry_mutex, &flags);
        else linux_spin_unlock_irqrestore(&d->g_coh_table[b].entry_mutex, flags);
    };
    // A range as long as the table takes each bucket once through the first loop and leaves the
    // second one empty. Without this case a range of 16,385 LBAs starting at bucket 5 would also
    // end at bucket 5 and lock that one alone.
    const bool all = last - first + 1 >= QLM_COH_BUCKETS;
    // Wrapping example: LBAs 16382 to 16385 give s = 16382 and e = 1, so buckets 0, 1, 16382 and
    // 16383 are locked in that order and unlocked in reverse.
    if (all || e < s) {
        const xt_u32 lo_end = all ? QLM_COH_MASK : e;
        const xt_u32 hi_start = all ? QLM_COH_BUCKETS : s;
        if (lock) {
            for (xt_u32 b = 0; b <= lo_end; b++) one(b);
            for (xt_u32 b = hi_start; b < QLM_COH_BUCKETS; b++) one(b);
        } else {
            for (xt_u32 b = QLM_COH_BUCKETS; b-- > hi_start;) one(b);
            for (xt_u32 b = lo_end + 1; b-- > 0;) one(b);
        }
        return;
    }
    if (lock)
        for (xt_u32 b = s; b <= e; b++) one(b);
    else
        for (xt_u32 b = e + 1; b-- > s;) one(b);
}

blk_ftl_coh_entry *entry_of_vertical(qlm_list_head *l) { return qlm_list_entry(l, blk_ftl_coh_entry, list_vertical); }
blk_ftl_coh_entry *entry_of_horizontal(qlm_list_head *l)
{
    return qlm_list_entry(l, blk_ftl_coh_entry, list_horizontal);
}

bool in_rsvd(blk_ftl_coh_bio *v, const blk_ftl_coh_entry *e)
{
    // Tells by address whether the entry lies in the request's reserved area, an array of
    // QLM_COH_RSVD_ENTRIES entries. Such an entry goes away with that area and must not be handed
    // to kmem_mfree.
    if (v->source != 0 || !coh_bio_rsvd_entries(v)) return false;
    const blk_ftl_coh_entry *base = coh_bio_rsvd_entries(v);
    return e >= base && e < base + QLM_COH_RSVD_ENTRIES;
}
// Entries of the memory module are the only ones freed one by one.
bool from_module(blk_ftl_coh_bio *v, const blk_ftl_coh_entry *e)
{
    return e != &v->bvec_list_first && !in_rsvd(v, e);
}

// Promotion: the entry may proceed; a request whose entries are all active
// is queued for a coherency thread (never run in the releasing caller).
void promote(qlm_mul_drv *d, blk_ftl_coh_entry *e)
{
    // Runs with the lock of the entry's bucket held. An entry that is already active is left
    // alone, so finished_cnt rises once per entry.
    if (e->cur_state != COH_BLOCK) return;
    e->cur_state = COH_ACTIVE;
    e->block_type = COH_UNBLOCK;
    blk_ftl_coh_bio *v = e->bio;
    // The count is atomic because the entries of one request sit in different buckets and may be
    // promoted under different locks. Example: a request of 3 LBAs admitted with 2 active entries
    // starts at 2; promoting the third gives 3, which equals range_len, and the request is queued.
    // Testing and setting state keeps it from being queued twice.
    const xt_32 n = qlm_atomic_inc_return(&v->finished_cnt);
    if ((xt_u32)n == range_len(v) && v->state == 0) {
        v->state = 1;
        QLM_INIT_LIST_HEAD(&v->readylist);
        if (v->cb_para) qlm_set_time(v->cb_para, QLM_TIME_COH_ACTIVE);
        blk_ftl_insert_bio_to_readylist(d, v, e->rw);
    }
}

// Inserts the entry of one LBA behind the bucket's entries.
COH_ENTRY_STATE insert_biovec(qlm_mul_drv *d, blk_ftl_coh_bio *v, xt_u64 lba, xt_u8 rw, xt_u32 index,
                              blk_ftl_coh_entry *e)
{
    // The caller's pointer is replaced here for a one-page request. For other requests a null
    // pointer means that the entry's allocation in blk_ftl_coh_lock failed, and it is reported
    // below before anything is linked.
    if (single_page(v)) e = &v->bvec_list_first;
    if (!e) {
        rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s lba %lxh source %d trim %d len %d unaligned %d entry %p lba %lx %lx\n",
                __func__, (unsigned long)lba, v->source, v->is_trim, (int)range_len(v), v->unaligned, (void *)e,
                (unsigned long)v->coh_bio_lba.page_start_lba, (unsigned long)coh_range_end(v));
        return QLM_BLK_ASSERT(d, 1000) == ERROR_DEVICE_GONE ? COH_ASSERT : COH_ERR_STOP;
    }
    e->rw = rw;
    e->bio = v;
    e->index = index;
    e->lba = lba;
    e->cur_state = COH_ACTIVE;
    e->cleared = 0;
    e->block_type = COH_UNBLOCK;
    // The bucket is the LBA's low bits, so LBAs 7 and 16391 share bucket 7. That is why the scan
    // below compares full LBAs for reads and writes.
    blk_ftl_coh_entry *head = &d->g_coh_table[lba & QLM_COH_MASK];
    // Stored whole: the time-out check reads the times without the locks.
    if (index == 0 && d->coh_time && d->coh_time[lba & QLM_COH_MASK] == 0)
        __atomic_store_n(&d->coh_time[lba & QLM_COH_MASK], v->rcv_time, __ATOMIC_RELAXED);
    const bool internal = v->source != 0;
    if (!qlm_list_empty(&head->list_vertical)) {
        // A host trim waits for whatever already stands in its bucket, whatever the LBA. Its
        // block_type stays COH_UNBLOCK; it is woken by the oldest-entry test in
        // blk_ftl_coh_unlock, once the entries before it have gone.
        if (host_trim(v)) {
            e->cur_state = COH_BLOCK;
        } else {
            for (qlm_list_head *l = head->list_vertical.next; l != &head->list_vertical; l = l->next) {
                blk_ftl_coh_entry *o = entry_of_vertical(l);
                blk_ftl_coh_bio *ov = o->bio;
                // An older host trim blocks by bucket, not by LBA. An internal rewrite that falls
                // inside the trimmed range is refused instead of waiting, since its data would be
                // written back after the trim; one that merely shares the bucket waits like a host
                // request.
                if (host_trim(ov)) {
                    if (internal && blk_ftl_check_trim_range(o, e)) {
                        rvn_log(dev_of(d), BLK_COH, PL_ACT,
                                "%s lba %llxh, conflict with trim: lba %llxh.\n page_start %llxh, page end %llxh, "
                                "trim end %llxh\n",
                                __func__, (unsigned long long)lba, (unsigned long long)o->lba,
                                (unsigned long long)ov->coh_bio_lba.page_start_lba,
                                (unsigned long long)ov->coh_bio_lba.page_end_lba,
                                (unsigned long long)ov->coh_bio_lba.trim_end_lba);
                        return COH_ERR_STOP;
                    }
                    e->cur_state = COH_BLOCK;
                    // block_type records what the entry waits for: an older entry on the same LBA,
                    // an older trim, or both. The release code lifts the two reasons separately,
                    // so both must be known. Once both are found the scan can stop, as nothing
                    // further would change the answer.
                    if (e->block_type == COH_BLOCK_LBA) {
                        e->block_type = COH_BLOCK_BOTH;
                        break;
                    }
                    e->block_type = COH_BLOCK_TRIM;
                    continue;
                }
                if (o->lba != lba || ov == v) continue;
                if (!rw && !o->rw) continue;  // reads pass reads
                // An older write to the same LBA makes the copy held by an internal rewrite out of
                // date, so the rewrite is dropped rather than queued behind it. An older read
                // merely makes it wait.
                if (internal && o->rw) {
                    rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s lba %llxh, conflict with another write.\n", __func__,
                            (unsigned long long)lba);
                    return COH_ERR_STOP;
                }
                e->cur_state = COH_BLOCK;
                if (e->block_type == COH_BLOCK_TRIM) {
                    e->block_type = COH_BLOCK_BOTH;
                    break;
                }
                e->block_type = COH_BLOCK_LBA;
            }
        }
    }
    // During the dry run err_skip is set, and the probe entry lives on the caller's stack, so it
    // must not be linked into the table.
    if (!v->err_skip) {
        qlm_list_add_tail(&e->list_vertical, &head->list_vertical);
        qlm_list_add_tail(&e->list_horizontal, &v->bvec_list.list_horizontal);
    }
    return (COH_ENTRY_STATE)e->cur_state;
}

// Dry run of an internal rewrite: every LBA must still map to the address
// the rewrite was planned from and meet no write or trim. 0 clean, 3 skip,
// ERROR_ASSERT without a map page.
qlmError internal_dry_run(qlm_mul_drv *d, blk_ftl_coh_bio *v, xt_u64 first, xt_u32 count)
{
    // Called with the request's buckets locked, and blk_ftl_coh_lock keeps them locked until the
    // real insertion, so no request can slip in between the check and the linking. The flag stays
    // set when the run fails and is cleared at the end, which lets the real insertion link its
    // entries.
    v->err_skip = 1;
    for (xt_u32 i = 0; i < count; i++) {
        const xt_u64 lba = first + i;
        l2p_lookup_ctx c{};
        c.lba = lba;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        qlmError r = l2p_map_lookup(d, &c, &page, 0);
        // No page (none made yet) fills as unmapped.
        if (r == NO_ERROR) r = l2p_fill_lookup_ctx(d, &c, page, nullptr, 0);
        if (r != NO_ERROR) {
            rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s lba %llxh, meet invalid lba", __func__, (unsigned long long)lba);
            return QLM_BLK_ASSERT(d, 1003);
        }
        const xt_u64 pba = c.mentry.pba;
        // Without a list of planned addresses the current one is compared with itself, so the
        // address test passes and just the conflict test counts. With a list, a changed address
        // means the LBA was written or moved since, and rewriting it would bring back old data.
        const xt_u64 old = v->err_handle_pba ? v->err_handle_pba[i] : pba;
        if (pba != old) {
            rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s lba %llxh, data movement should be ignored new %lx old %lx\n",
                    __func__, (unsigned long long)lba, (unsigned long)pba, (unsigned long)old);
            return (qlmError)3;
        }
        rvn_log(dev_of(d), BLK_COH, PL_DBG_0, "%s: pba same, lba %llxh pba %llxh\n", __func__, (unsigned long long)lba,
                (unsigned long long)pba);
        blk_ftl_coh_entry probe{};
        if (insert_biovec(d, v, lba, 1, i, &probe) != COH_ACTIVE) {
            rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s lba %llxh, conflict with another write. will skip\n", __func__,
                    (unsigned long long)lba);
            return (qlmError)3;
        }
    }
    v->err_skip = 0;
    return NO_ERROR;
}

// Runs a cleared request in the caller or queues it for a coherency thread.
qlmError dispatch(qlm_mul_drv *d, blk_ftl_coh_bio *v, bool write)
{
    qlm_request *req = v->cb_para;
    if (req) qlm_set_time(req, QLM_TIME_COH_ACTIVE);
    // Host trims go to a coherency thread, which handles them with interrupts on; they do not run
    // in the submitting caller.
    if (host_trim(v)) {
        blk_ftl_insert_bio_to_readylist(d, v, 1);
        return NO_ERROR;
    }
    const xt_u32 n = req ? req->bvec_tot_len : 0;
    bool caller = true;
    // The driver configures no CPU map: its group step is 0.
    const xt_u32 step = 0;
    bool single_job_test = true;
    if (req) {
        // direct_smt is dropped for a prefetching request of more than 3 pages, and for a
        // prefetching single page that is the one request outstanding. A request that keeps it
        // skips the submitter test below and leaves last_pid and same_thrd_req unchanged.
        if (v->prefetch_on && n > 3) req->direct_smt = 0;
        else if (qlm_atomic_read(&d->outstanding_req) == 1 && n == 1 && v->prefetch_on) req->direct_smt = 0;
        else if (req->direct_smt) single_job_test = false;
    }
    if (single_job_test) {
        const xt_u32 j = (xt_u32)linux_get_single_job_pid();
        bool decided = false;
        if (d->same_thrd_req) {
            if (j == d->last_pid) {
                // With step at 0 this test holds, and the one for the undecided case cannot pass
                // its "step > 3" part either, so both leave the request in the caller.
                caller = step <= 3;
                decided = true;
            } else {
                d->last_pid = j;
                d->same_thrd_req = 0;
            }
        }
        if (!decided) caller = !(step > 3 && d->num_req_sc > 0x8000 && j == d->single_job_metric);
    }
    if (!caller && d->cpu_mode) caller = true;
    if (caller) {
        if (!write) {
            v->direct_handle = 1;
            return handle_blk_ftl_read(d, v);
        }
        // An unaligned write may need its edges read first, so without cpu_mode it falls through
        // to the write list and a coherency thread starts it. The handler's result is returned on
        // the direct paths, while a queued request answers NO_ERROR before it has run.
        if (!v->unaligned || d->cpu_mode) {
            v->direct_handle = 1;
            return handle_blk_ftl_write(d, v);
        }
    }
    blk_ftl_insert_bio_to_readylist(d, v, write ? 1 : 0);
    return NO_ERROR;
}

void free_entry(qlm_mul_drv *d, blk_ftl_coh_bio *v, blk_ftl_coh_entry *e)
{
    if (from_module(v, e)) kmem_mfree(e, dev_of(d));
}

// Frees the request's page-pointer array when admission allocated it (not
// the view's own slots nor the record's reserved area).
void free_bio_pages(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    // An array is owned when it is none of the places coh_bio_init may point to: the single slot,
    // the two trim slots or the reserved area. For an internal request the size test mirrors
    // internal_coh_bio_init, which allocates an array for more than one LBA. A new place for pages
    // must be added to this test, or it would be freed as heap memory.
    const bool own_array = v->source == 0 ? (v->bio_pages && v->bio_pages != &v->signle_bio_page &&
                                             v->bio_pages != v->bio_pages_ua && v->bio_pages != coh_bio_rsvd_pages(v))
                                          : v->err_handle_size > 1;
    if (own_array && v->bio_pages) {
        qlm_mfree(v->bio_pages);
        blk_ftl_mem_count(d, QLM_MEM_BIO_PAGES, -1);
    }
    v->bio_pages = nullptr;
}

// A host request whose page arrays or bounce buffers could not be had gives
// back what it took and is marked so that admission refuses it: sent on, it
// would read or write through missing pages.
void refuse_without_pages(qlm_mul_drv *d, blk_ftl_coh_bio *v, qlm_request *req, xt_u32 nbufs)
{
    // The page buffers go before the list that names them. nbufs is 0 when the failure came before
    // any buffer was asked for.
    if (v->bio_buf_list) {
        free_bio_page_buf(v->bio_buf_list, nbufs);
        qlm_mfree(v->bio_buf_list);
        blk_ftl_mem_count(d, QLM_MEM_BIO_BUF_LIST, -1);
        v->bio_buf_list = nullptr;
    }
    free_bio_pages(d, v);
    // blk_ftl_coh_lock looks for this exact value and returns it before taking an entry or a lock,
    // so the refused request leaves nothing in the table.
    req->error = ERROR_MALLOC;
    if (d)
        rvn_log(dev_of(d), BLK_REQ, PL_ERR, "%s: no page array for lba %llx len %u, request fails\n", "coh_bio_init",
                (unsigned long long)v->coh_bio_lba.page_start_lba, (unsigned)v->coh_bio_pnr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparing requests.
// ---------------------------------------------------------------------------

void coh_bio_init(blk_ftl_coh_bio *v, qlm_bio *bio, qlm_request *req, rvn_callback_t cb, xt_u8 is_extra_bio)
{
    qlm_mul_drv *d = drive_of(v);
    v->bio = bio;
    v->cb = cb;
    v->cb_para = req;
    QLM_INIT_LIST_HEAD(&v->bvec_list.list_horizontal);
    QLM_INIT_LIST_HEAD(&v->readylist);
    req->error = 0;
    v->is_trim = req->req_type == QLM_REQ_TRIM ? 1 : 0;
    v->nvm = (xt_u8)((req->kv_flag >> 20) & 3);
    if (!v->bvec_cnt) v->bvec_cnt = qlm_get_bvec_cnt(v, bio);
    v->rmw_state = 0;
    v->rw = v->is_trim || qlm_is_write_request(bio) ? 1 : 0;
    if (d && d->io_trace > 1)
        rvn_log(dev_of(d), BLK_REQ, PL_ACT, "IO_TRACE PID %d %s -> sector %llu size %d\n",
                (int)linux_get_single_job_pid(), v->rw ? "WRITE" : "READ",
                (unsigned long long)linux_get_bio_bi_sector(bio), (int)linux_get_bio_bi_size(bio));
    v->source = 0;
    v->is_extra_bio = is_extra_bio;
    lba_info &r = v->coh_bio_lba;
    // Sectors are 512 bytes and an LBA is 4096, so 8 sectors make an LBA. Example: 4096 bytes at
    // sector 13 cover sectors 13 to 20, which are LBAs 1 and 2, both of them in part. The page
    // range starts equal to the map range and may be widened below.
    r.sect_start_lba = (v->qlm_bd ? v->qlm_bd->qlm_bd_lba_shift : 0) + linux_get_bio_bi_sector(bio);
    r.sect_end_lba = r.sect_start_lba + linux_get_bio_bi_size(bio) / 512 - 1;
    r.map_start_lba = r.sect_start_lba / 8;
    r.map_end_lba = r.sect_end_lba / 8;
    r.page_start_lba = r.map_start_lba;
    r.page_end_lba = r.map_end_lba;
    auto trim_end = [&] {
        // A long trim is capped so that trim_end_lba lies at most QLM_COH_MAX_LBA LBAs from the
        // start, while page_end_lba keeps the true end, which blk_ftl_check_trim_range relies on.
        r.trim_end_lba = r.page_end_lba - r.page_start_lba + 1 <= QLM_COH_MAX_LBA ? r.page_end_lba
                                                                                 : r.page_start_lba + QLM_COH_MAX_LBA - 1;
    };
    if (v->is_trim) trim_end();
    v->flex_unaligned = 0;
    v->flex_rmw_bitmap = 0;
    // The mapping unit in LBAs, 1 when none is set. Widening to whole units is meant for writes
    // and trims that do not start and end on a unit boundary, so a unit of 1 has nothing to widen.
    const xt_u32 u = d && d->fmap_size ? d->fmap_size : 1;
    bool widen = is_extra_bio == 2;
    if (!widen && is_extra_bio == 0 && d && __atomic_load_n(&d->flex_oos, __ATOMIC_RELAXED) && v->rw && u > 1 &&
        (v->unaligned || r.page_start_lba % u || (r.page_end_lba + 1) % u)) {
        const xt_u64 cap = d->user_lba_cnt ? d->user_lba_cnt : d->gmap.lba_per_drive;
        // Rounding the end up must not pass the drive's last LBA. Example: with a unit of 4, a cap
        // of 1001 LBAs and a request ending at LBA 1000, the unit would end at 1003, so the
        // request keeps its own range.
        if ((r.page_end_lba / u + 1) * u - 1 >= cap) {
            rvn_log(dev_of(d), BLK_REQ, PL_WNT,
                    "%s Flex unaligned no extended budget but end will be out of range. Keep it unaligned max %lx lba "
                    "%lx %lx\n",
                    __func__, (unsigned long)cap, (unsigned long)r.page_start_lba, (unsigned long)r.page_end_lba);
        } else {
            // Writes are widened whenever they get here. A trim is widened just when it also cuts
            // through an LBA, that is, when its first or last sector is not on an 8-sector
            // boundary.
            widen = !v->is_trim || (v->unaligned && (r.sect_start_lba != r.map_start_lba * 8 ||
                                                     r.sect_end_lba != r.map_end_lba * 8 + 7));
        }
    }
    if (widen && u > 1) {
        // Example with a unit of 4: LBAs 5 to 9 become 4 to 11, so 8 LBAs are locked and buffered
        // although the host named 5. The map range keeps the host's own LBAs. Marking the request
        // unaligned sends it through bounce buffers and the edge test of handle_blk_ftl_write.
        v->flex_unaligned = 1;
        v->unaligned = 1;
        r.page_start_lba = r.map_start_lba / u * u;
        r.page_end_lba = (r.page_end_lba / u + 1) * u - 1;
        if (v->is_trim) trim_end();
    }
    v->coh_bio_pnr = (xt_u32)(r.page_end_lba - r.page_start_lba + 1);
    if (v->coh_bio_pnr != v->bvec_cnt) {
        // The request's remaining count is shifted by the difference between the LBAs covered and
        // bvec_cnt. The cast to a signed value lets it go down too: 2 LBAs over 1 bvec add 1,
        // while 1 LBA over 2 bvecs adds -1.
        qlm_atomic_add((xt_32)(v->coh_bio_pnr - v->bvec_cnt), &req->bvec_remain_count);
        if (d && !v->unaligned && !v->mem_unaligned && !v->is_trim)
            rvn_log(dev_of(d), BLK_REQ, PL_WNT, "%s lba number %u, bvcnt %u, coh_cnt %u\n", __func__,
                    (unsigned)v->coh_bio_pnr, (unsigned)v->bvec_cnt, (unsigned)v->coh_bio_pnr);
    }
    // Page arrays.
    v->bio_pages = nullptr;
    v->bio_buf_list = nullptr;
    if (v->is_trim) {
        // A trim carries no host data, so it needs buffers just for edges that must be kept. A
        // plain unaligned trim uses the two slots inside the view, and a widened one allocates up
        // to 8. blk_ftl_coh_unlock frees by the same counts, so the two places must change
        // together.
        if (v->unaligned) {
            const xt_u32 n = v->coh_bio_pnr < 8 ? v->coh_bio_pnr : 8;
            const xt_u32 nbufs = v->flex_unaligned ? n : 2;
            if (v->flex_unaligned) {
                v->bio_pages = static_cast<void **>(qlm_malloc(n * sizeof(void *)));
                if (!v->bio_pages) return refuse_without_pages(d, v, req, 0);
                blk_ftl_mem_count(d, QLM_MEM_BIO_PAGES, 1);
            } else {
                v->bio_pages = v->bio_pages_ua;
            }
            memset(v->bio_pages, 0, nbufs * sizeof(void *));
            if (blk_ftl_init_bio_page_buf(bio, v, nbufs) != 0) return refuse_without_pages(d, v, req, nbufs);
            const bio_page_buf *bufs = v->flex_unaligned ? v->bio_buf_list : v->bio_buf_list_ua;
            for (xt_u32 i = 0; bufs && i < nbufs; i++) v->bio_pages[i] = bufs[i].page_buf;
        }
        return;
    }
    // An unaligned read or write goes through one bounce page per covered LBA. A read's pages are
    // copied to the bio in blk_ftl_coh_unlock, and a write's partial edges are filled by the
    // read-modify-write.
    if (v->unaligned) {
        v->bio_pages = static_cast<void **>(qlm_malloc(v->coh_bio_pnr * sizeof(void *)));
        if (!v->bio_pages) return refuse_without_pages(d, v, req, 0);
        blk_ftl_mem_count(d, QLM_MEM_BIO_PAGES, 1);
        memset(v->bio_pages, 0, v->coh_bio_pnr * sizeof(void *));
        if (blk_ftl_init_bio_page_buf(bio, v, v->coh_bio_pnr) != 0 || !v->bio_buf_list)
            return refuse_without_pages(d, v, req, v->coh_bio_pnr);
        for (xt_u32 i = 0; i < v->coh_bio_pnr; i++) v->bio_pages[i] = v->bio_buf_list[i].page_buf;
        return;
    }
    // Aligned requests take the cheapest place that fits: the slot in the view for one LBA, then
    // the reserved area, then the heap. Slots are zeroed before blk_ftl_coh_bio_init_bio_pages
    // fills them.
    if (v->signle_lba) {
        v->bio_pages = &v->signle_bio_page;
        v->signle_bio_page = nullptr;
    } else if (d && coh_bio_can_mem_pa(d, v)) {
        v->bio_pages = coh_bio_rsvd_pages(v);
        memset(v->bio_pages, 0, v->bvec_cnt * sizeof(void *));
    } else {
        if (v->bvec_cnt > 1024 && d) (void)QLM_BLK_ASSERT(d, 3001);
        v->bio_pages = static_cast<void **>(qlm_malloc(v->bvec_cnt * sizeof(void *)));
        if (!v->bio_pages) return refuse_without_pages(d, v, req, 0);
        blk_ftl_mem_count(d, QLM_MEM_BIO_PAGES, 1);
        memset(v->bio_pages, 0, v->bvec_cnt * sizeof(void *));
    }
    blk_ftl_coh_bio_init_bio_pages(v, bio, v->rw != 0);
}

void internal_coh_bio_init(qlm_mul_drv *d, blk_ftl_coh_bio *v, void *page, xt_u8 source, xt_u64 lba)
{
    (void)d;
    // err_handle_size must be set before this call, since it decides the page array and the range
    // here and is not reset. An lba of ~0 marks a request that takes no coherency entries.
    v->internal_page = page;
    v->internal_lba = lba;
    v->source = source;
    v->bio = nullptr;
    v->cb_para = nullptr;
    v->signle_bio_page = nullptr;
    v->bio_pages = nullptr;
    v->bio_buf_list = nullptr;
    v->unaligned = v->signle_lba = v->rw = v->mem_unaligned = v->is_trim = v->ua_trim_flag = v->nvm = v->rmw_state = 0;
    v->coh_bio_pnr = 0;
    v->state = v->direct_handle = v->is_extra_bio = v->flex_unaligned = v->err_skip = 0;
    qlm_atomic_set(&v->cb_elem.idx, 0);
    qlm_atomic_set(&v->cb_elem.rd_ctx.cmds_rcv, 0);
    qlm_atomic_set(&v->cb_elem.rd_ctx.cmds_sent, 0);
    if (v->err_handle_size > 1) {
        v->bio_pages = static_cast<void **>(qlm_malloc(v->err_handle_size * sizeof(void *)));
        if (v->bio_pages) {
            memset(v->bio_pages, 0, v->err_handle_size * sizeof(void *));
            blk_ftl_mem_count(d, QLM_MEM_BIO_PAGES, 1);
        }
    }
    QLM_INIT_LIST_HEAD(&v->bvec_list.list_horizontal);
    QLM_INIT_LIST_HEAD(&v->readylist);
    lba_info &r = v->coh_bio_lba;
    r.page_start_lba = r.map_start_lba = lba;
    // A size of 0 counts as one LBA. Example: lba 100 with size 4 covers 100 to 103, and with size
    // 0 or 1 just 100.
    r.page_end_lba = r.map_end_lba = lba + (v->err_handle_size ? v->err_handle_size : 1) - 1;
    r.trim_end_lba = r.page_end_lba;
}

// ---------------------------------------------------------------------------
// Admission and release.
// ---------------------------------------------------------------------------

qlmError blk_ftl_coh_lock(qlm_bd_device *bd, blk_ftl_coh_bio *v, rvn_callback_t, qlm_request *req)
{
    qlm_mul_drv *d = bd ? bd->qlm_mdrv : drive_of(v);
    if (!d || !d->g_coh_table) return ERROR_INVALID_PARAM;
    // A host request that could not get its page arrays is not admitted.
    if (v->source == 0 && v->cb_para && v->cb_para->error == ERROR_MALLOC) return ERROR_MALLOC;
    if (req) qlm_set_time(req, QLM_TIME_COH_INSERT);
    bool write = true;
    // Host reads and writes are counted and pass the throttle here, before entries are allocated,
    // interrupts go off or a bucket is locked, so a submitter held back by the throttle blocks no
    // other request.
    if (v->source == 0 && !v->is_trim) {
        write = qlm_is_write_request(v->bio) != 0;
        const xt_u64 sectors = v->coh_bio_lba.sect_end_lba - v->coh_bio_lba.sect_start_lba + 1;
        count_percpu(write ? d->tot_write_bio : d->tot_read_bio, 1);
        mim_count_host_sectors(d, write, sectors);
        blk_ftl_throttle_host_io(d);
    }
    v->rw = write ? 1 : 0;
    const xt_u64 first = v->coh_bio_lba.page_start_lba;
    const xt_u32 count = range_len(v);
    QLM_INIT_LIST_HEAD(&v->readylist);
    QLM_INIT_LIST_HEAD(&v->bvec_list.list_horizontal);
    // An internal request without an LBA conflicts with nothing, so it takes no entry and runs at
    // once. blk_ftl_coh_unlock makes the same test and skips the table for it.
    if (v->source != 0 && v->internal_lba == ~0ull) {
        v->state = 1;
        return dispatch(d, v, true);
    }
    // Entries, prepared with interrupts on.
    blk_ftl_coh_entry **ents = nullptr;
    const bool one = single_page(v);
    // Entries come from one of three places: the view for a single page, the reserved area for a
    // short range, or the memory module one by one. A failed allocation is left as a null pointer,
    // which insert_biovec then reports.
    const bool rsvd = !one && count <= QLM_COH_RSVD_ENTRIES && coh_bio_can_mem_pa(d, v);
    if (!one && !rsvd) {
        ents = static_cast<blk_ftl_coh_entry **>(qlm_malloc(count * sizeof(*ents)));
        for (xt_u32 i = 0; ents && i < count; i++) {
            ents[i] = static_cast<blk_ftl_coh_entry *>(kmem_malloc(dev_of(d), sizeof(blk_ftl_coh_entry)));
            if (ents[i]) memset(ents[i], 0, sizeof(blk_ftl_coh_entry));
        }
    }
    auto entry_at = [&](xt_u32 i) -> blk_ftl_coh_entry * {
        if (one) return &v->bvec_list_first;
        if (rsvd) return coh_bio_rsvd_entries(v) + i;
        return ents ? ents[i] : nullptr;
    };
    // From here until lock_op unlocks, interrupts stay off, so a completion on this CPU cannot
    // interrupt the holder and spin on a bucket it already holds. The buckets of the whole range
    // are locked before the first entry goes in, so other requests see this one either complete or
    // not at all.
    const bool was_on = irq_off(d);
    qlm_atomic_set(&v->finished_cnt, 0);
    lock_op(d, first, first + count - 1, true);
    qlmError st = NO_ERROR;
    if (v->source != 0) st = internal_dry_run(d, v, first, count);
    bool waiting = false;
    xt_u32 linked = 0;
    for (xt_u32 i = 0; st == NO_ERROR && i < count; i++) {
        // Both ways a rewrite can be told to give up, a skip in the dry run and COH_ERR_STOP here,
        // end as status 3. A blocked entry is linked like an active one but is left out of
        // finished_cnt until promote counts it.
        const COH_ENTRY_STATE s = insert_biovec(d, v, first + i, v->rw, i, entry_at(i));
        if (s == COH_ACTIVE) {
            qlm_atomic_inc(&v->finished_cnt);
            linked++;
        } else if (s == COH_BLOCK) {
            waiting = true;
            linked++;
        } else {
            st = s == COH_ASSERT ? ERROR_ASSERT : (qlmError)3;
        }
    }
    // Set while the buckets are still locked, because promote runs under those locks and queues
    // the request when state is 0. Set later, a promotion could come first and its queueing would
    // be lost or undone.
    if (st == NO_ERROR) v->state = waiting ? 0 : 1;
    if (st != NO_ERROR) {
        // The bucket's time was taken from this request's first LBA: it goes
        // to the next request there, or the time-out scan would report a
        // request that never was and no later one of that bucket.
        blk_ftl_coh_entry probe{};
        probe.bio = v;
        (void)qlm_update_coh_time(d, &probe, (xt_u32)(first & QLM_COH_MASK));
    }
    if (st != NO_ERROR && linked) {
        // A request stopped half way takes back what it linked.
        while (!qlm_list_empty(&v->bvec_list.list_horizontal)) {
            // The bucket locks have been held since the first entry went in, so no later request
            // can be waiting behind these entries and unlinking them needs no promotion.
            blk_ftl_coh_entry *e = entry_of_horizontal(v->bvec_list.list_horizontal.next);
            qlm_list_del_init(&e->list_vertical);
            qlm_list_del_init(&e->list_horizontal);
        }
    }
    lock_op(d, first, first + count - 1, false);
    irq_restore(d, was_on);
    if (st != NO_ERROR) {
        rvn_log(dev_of(d), BLK_COH, PL_LOG, "%s: status %d %d\n", __func__, (int)st, 3);
        for (xt_u32 i = 0; ents && i < count; i++)
            if (ents[i]) kmem_mfree(ents[i], dev_of(d));
        qlm_mfree(ents);
        // On a drive that was pulled out an assert is the expected result of its absence, so it is
        // reported as the device being gone.
        if (st == ERROR_ASSERT && sr(d)) st = ERROR_DEVICE_GONE;
        return st;
    }
    qlm_mfree(ents);  // the entries now belong to the table
    // Once the buckets are unlocked, a waiting request may be promoted and run by a coherency
    // thread at any moment, so the decision rests on the local flag and the view is not touched
    // again. NO_ERROR here means accepted, not started.
    if (waiting) return NO_ERROR;
    return dispatch(d, v, write);
}

qlmError blk_ftl_coh_unlock(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    const bool was_on = irq_off(d);
    // Mirrors the admission of an internal request without an LBA: there is nothing to unlink, but
    // its page array is still freed at the end.
    const bool no_entries = v->source != 0 && v->internal_lba == ~0ull;
    if (!no_entries) {
        const xt_u64 first = v->coh_bio_lba.page_start_lba;
        const xt_u32 count = range_len(v);
        const bool frozen = qlm_drive_frozen(d);
        lock_op(d, first, first + count - 1, true);
        xt_u32 k = 0;
        while (!qlm_list_empty(&v->bvec_list.list_horizontal)) {
            blk_ftl_coh_entry *e = entry_of_horizontal(v->bvec_list.list_horizontal.next);
            blk_ftl_coh_entry *head = &d->g_coh_table[e->lba & QLM_COH_MASK];
            // Entries were linked in LBA order, so the first one belongs to the bucket where this
            // request's receive time was stored. The time is handed on while the entry is still
            // linked.
            if (k == 0) (void)qlm_update_coh_time(d, e, (xt_u32)(first & QLM_COH_MASK));
            // On a frozen drive entries are unlinked without waking their successors, as nothing
            // new may be sent; blk_ftl_finish_reqs_in_freeze completes the waiting host requests.
            if (!frozen) {
                const bool e_trim = host_trim(v);
                bool held = false, trim_seen = false;
                // Reads of one LBA run side by side, so a finishing read may leave older ones
                // behind. Example: reads A and B run and write C waits. If B ends first, A is
                // found here, held is set and C stays blocked; when A ends later, nothing holds C
                // and it is promoted.
                if (!e->rw && !e_trim) {
                    for (qlm_list_head *l = head->list_vertical.next; l != &e->list_vertical; l = l->next) {
                        blk_ftl_coh_entry *o = entry_of_vertical(l);
                        if (o->bio != v && o->lba == e->lba) held = true;
                    }
                }
                for (qlm_list_head *l = e->list_vertical.next; l != &head->list_vertical; l = l->next) {
                    blk_ftl_coh_entry *s = entry_of_vertical(l);
                    blk_ftl_coh_bio *sv = s->bio;
                    // A finishing trim lifts its block from the entries behind it, up to the next
                    // host trim, which blocks what follows it in turn. An entry that waited for
                    // the trim alone is promoted, and one that also waits for its LBA has its
                    // reason reduced to COH_BLOCK_LBA.
                    if (e_trim) {
                        if (sv->state == 1) continue;
                        if (host_trim(sv)) break;
                        if (s->cur_state != COH_BLOCK) continue;
                        if (s->block_type == COH_BLOCK_TRIM) promote(d, s);
                        else if (s->block_type == COH_BLOCK_BOTH) s->block_type = COH_BLOCK_LBA;
                        else (void)QLM_BLK_ASSERT(d, 3002);
                        continue;
                    }
                    const bool s_trim = host_trim(sv);
                    if (!s_trim && s->lba != e->lba) continue;
                    // An entry of a request that is already running, such as another read of this
                    // LBA, still stands in the way of a write further back.
                    if (sv->state == 1) {
                        held = true;
                        continue;
                    }
                    // A waiting trim does not end the scan. Entries behind it lose their wait for
                    // this LBA but still wait for the trim, so their block_type becomes
                    // COH_BLOCK_TRIM instead of their being promoted.
                    if (s_trim) {
                        trim_seen = true;
                        continue;
                    }
                    // Waiting reads are released together: after a write to LBA 7 ends, reads A
                    // and B behind it are both promoted, and a write C behind them stays blocked
                    // because held is now set.
                    if (!s->rw) {
                        if (trim_seen) s->block_type = COH_BLOCK_TRIM;
                        else if (s->cur_state == COH_BLOCK) promote(d, s);
                        held = true;
                        continue;
                    }
                    // The first waiting write ends the scan whether it is promoted or not, since
                    // later entries of the same LBA have to wait for it.
                    if (!held) {
                        if (trim_seen) {
                            if (s->block_type != COH_BLOCK_BOTH) (void)QLM_BLK_ASSERT(d, 3002);
                            s->block_type = COH_BLOCK_TRIM;
                        } else {
                            promote(d, s);
                        }
                    }
                    break;
                }
            }
            qlm_list_del_init(&e->list_vertical);
            if (!frozen && !qlm_list_empty(&head->list_vertical)) {
                // The oldest entry of a bucket has nothing left to wait for. This step is what
                // wakes a waiting host trim, which the scan above passes over.
                blk_ftl_coh_entry *oldest = entry_of_vertical(head->list_vertical.next);
                if (oldest->cur_state == COH_BLOCK) promote(d, oldest);
            }
            qlm_list_del_init(&e->list_horizontal);
            if (++k > count) {
                rvn_log(dev_of(d), BLK_COH, PL_ERR,
                        "%s %d: Free coh num is wrong! bio_is_trim=%u, num_coh_entry=%u, free_coh_entry=%u\n", __func__,
                        __LINE__, (unsigned)v->is_trim, (unsigned)count, (unsigned)k);
                continue;
            }
            free_entry(d, v, e);
        }
        lock_op(d, first, first + count - 1, false);
    }
    if (v->source == 0 && v->bio) {
        const bool flex_trim = v->is_trim && v->flex_unaligned;
        // The copy must come before the bounce pages are freed just below. The buckets are already
        // unlocked, but the pages belong to this request alone.
        if (v->unaligned && !v->is_trim && !v->rw)
            blk_ftl_copy_coh_buffer_to_bio_pages(v, v->bio_pages, linux_get_bio_bi_size(v->bio) / 4096);
        if (v->unaligned) {
            // The counts match what coh_bio_init allocated: one buffer per LBA for reads and
            // writes, up to 8 for a widened trim, 2 for a plain unaligned one. The plain trim's
            // list lies inside the view, so its pages are freed but not the list.
            if (!v->is_trim) free_bio_page_buf(v->bio_buf_list, v->coh_bio_pnr);
            else if (flex_trim) free_bio_page_buf(v->bio_buf_list, v->coh_bio_pnr < 8 ? v->coh_bio_pnr : 8);
            else free_bio_page_buf(v->bio_buf_list_ua, 2);
            if ((!v->is_trim || flex_trim) && v->bio_buf_list) {
                qlm_mfree(v->bio_buf_list);
                blk_ftl_mem_count(d, QLM_MEM_BIO_BUF_LIST, -1);
            }
            v->bio_buf_list = nullptr;
        }
    }
    irq_restore(d, was_on);
    free_bio_pages(d, v);
    return NO_ERROR;
}

// Tests against the trim's full page range, which may be longer than its capped trim_end_lba.
// Example: for a trim of LBAs 100 to 200, LBA 150 is a conflict, while LBA 16484 shares bucket 100
// but lies outside and gives 0.
xt_u32 blk_ftl_check_trim_range(const blk_ftl_coh_entry *existing, const blk_ftl_coh_entry *entry)
{
    const lba_info &r = existing->bio->coh_bio_lba;
    if (entry->lba == existing->lba || (entry->lba >= r.page_start_lba && entry->lba <= r.page_end_lba))
        return COH_BLOCK_TRIM;
    return 0;
}

// Hands a bucket's receive time on when its owner leaves; the caller holds the bucket's lock.
// Answers 1 when there is nothing to do (no time table, or the stored time is another request's),
// 0 when the next request starting in this bucket takes over, and 2 when none does and the time is
// cleared. The list runs oldest first, so the first match is the oldest.
xt_u32 qlm_update_coh_time(qlm_mul_drv *d, blk_ftl_coh_entry *e, xt_u32 bucket)
{
    if (!d->coh_time) return 1;
    blk_ftl_coh_bio *v = e->bio;
    if (d->coh_time[bucket] != v->rcv_time) return 1;
    blk_ftl_coh_entry *head = &d->g_coh_table[bucket];
    for (qlm_list_head *l = head->list_vertical.next; l != &head->list_vertical; l = l->next) {
        blk_ftl_coh_entry *o = entry_of_vertical(l);
        if (o->bio != v && (o->bio->coh_bio_lba.page_start_lba & QLM_COH_MASK) == bucket) {
            __atomic_store_n(&d->coh_time[bucket], o->bio->rcv_time, __ATOMIC_RELAXED);
            return 0;
        }
    }
    __atomic_store_n(&d->coh_time[bucket], (xt_u64)0, __ATOMIC_RELAXED);
    return 2;
}

// Picks the ready list for a request: in turn over the threads with low_cpu, otherwise by the node
// of the current CPU, which keeps work on its own node. With 2 threads in turn, counts 1, 2 and 3
// give 1, 0 and 1. An unknown node of -1 becomes a huge unsigned number and falls back to 0.
xt_u32 get_coh_thd_num(qlm_mul_drv *d)
{
    const xt_u32 nodes = d->coh_thd_num ? d->coh_thd_num : 1;
    xt_u32 node;
    if (d->low_cpu) node = (xt_u32)(qlm_atomic64_add_return(1, &d->command_cnt) % nodes);
    else node = (xt_u32)linux_cpu_to_node(qlm_get_cpuid());
    if (node >= nodes) node = 0;
    return node * (d->thd_per_numa ? d->thd_per_numa : 1);
}

// A ready list's count changes under the list's lock and is read without it
// (the thread's wake-up test, the statistics print): stored whole.
static void list_cnt_add(xt_u32 *cnt, xt_32 n) { __atomic_store_n(cnt, *cnt + (xt_u32)n, __ATOMIC_RELEASE); }
static xt_u32 list_cnt(const xt_u32 *cnt) { return __atomic_load_n(cnt, __ATOMIC_ACQUIRE); }

// rw chooses the list, and trims go with the writes. promote calls this with bucket locks held, so
// the lock order is bucket first, then ready list; code holding a list lock must not take a bucket
// lock. The count rises before the wake-up, so that the thread's test in coh_has_work finds the
// new entry.
void blk_ftl_insert_bio_to_readylist(qlm_mul_drv *d, blk_ftl_coh_bio *v, xt_u32 rw)
{
    qlm_thread_pool *p = d->priv_thrds;
    xt_u32 t = get_coh_thd_num(d);
    if (t >= p->coh_thd_cnt) t = 0;
    qlm_blk_ftl_thread *rec = p->blk_ftl_coh_thread[t];
    auto *rl = static_cast<req_ready_list *>(rec->private_data);
    v->direct_handle = 0;
    unsigned long flags = 0;
    if (rw) {
        linux_spin_lock_irqsave(&rl->w_list_lock, &flags);
        qlm_list_add_tail(&v->readylist, &rl->w_list);
        list_cnt_add(&rl->w_list_cnt, 1);
        linux_spin_unlock_irqrestore(&rl->w_list_lock, flags);
    } else {
        linux_spin_lock_irqsave(&rl->r_list_lock, &flags);
        qlm_list_add_tail(&v->readylist, &rl->r_list);
        list_cnt_add(&rl->r_list_cnt, 1);
        linux_spin_unlock_irqrestore(&rl->r_list_lock, flags);
    }
    linux_wake_up_interruptible(&rec->wait);
}

// ---------------------------------------------------------------------------
// Dispatch and the read-modify-write decision.
// ---------------------------------------------------------------------------

qlmError handle_blk_ftl_read(qlm_mul_drv *d, blk_ftl_coh_bio *v) { return blk_ftl_send_read(d, v); }

qlmError handle_blk_ftl_write(qlm_mul_drv *d, blk_ftl_coh_bio *v)
{
    xt_u32 head = 0, tail = 0;
    bool rmw = false;
    // A removed or frozen drive skips the edge reads, which could not be answered, and the request
    // goes straight to the send or trim path.
    if (v->unaligned && !sr(d) && !qlm_drive_frozen(d)) {
        const lba_info &r = v->coh_bio_lba;
        // For a plain unaligned trim the two embedded buffers stand for its first and last LBA,
        // and their data flags say which edge holds data worth keeping. Without data on either
        // edge no read is needed and the trim goes on directly.
        if (v->is_trim && !v->flex_unaligned) {
            head = v->bio_buf_list_ua[0].data;
            tail = v->bio_buf_list_ua[1].data;
            for (xt_u32 i = 0; i < 2; i++)
                rvn_log(dev_of(d), BLK_REQ, PL_LOG, "%s trim %d off %xh len %xh data %d\n", "determine_rmw", (int)i,
                        v->bio_buf_list_ua[i].off, v->bio_buf_list_ua[i].len, (int)v->bio_buf_list_ua[i].data);
            if (head || tail) {
                rmw = true;
                qlm_atomic_set(&v->rmw_remain_act_num, (xt_32)(head + tail));
            }
        } else if (v->flex_unaligned) {
            head = r.sect_start_lba != r.page_start_lba * 8;
            tail = r.sect_end_lba != r.page_end_lba * 8 + 7;
            if (head || tail) {
                rmw = true;
                // When the range is a single mapping unit, head and tail lie in the same unit, so
                // one read serves both edges.
                if (r.page_end_lba - r.page_start_lba == (d->fmap_size ? d->fmap_size : 1) - 1) {
                    head = 1;
                    tail = 0;
                }
            }
        } else if (v->bio_buf_list) {
            // Example: sectors 13 to 20 start 2560 bytes into LBA 1 and end 2560 bytes into LBA 2,
            // so both edges are partial and two reads are awaited. With one LBA the first buffer's
            // test covers both ends. When both edges turn out whole, the write is sent without any
            // read.
            const bio_page_buf &f = v->bio_buf_list[0];
            head = (f.off != 0 || f.len != 4096) ? 1 : 0;
            if (v->coh_bio_pnr >= 2 && v->bio_buf_list[v->coh_bio_pnr - 1].len != 4096) {
                tail = 1;
                rmw = true;
                qlm_atomic_set(&v->rmw_remain_act_num, (xt_32)(head + 1));
            } else if (head) {
                rmw = true;
                qlm_atomic_set(&v->rmw_remain_act_num, 1);
            }
        }
        // Packs the edges into two bits: 3 for both, 2 for the head alone, 1 for the tail alone, 0
        // for none.
        if (v->is_trim) v->ua_trim_flag = (xt_u8)(head * 2 + tail);
    }
    if (rmw) {
        // State 1 means the edge reads are under way. blk_ftl_rmw_callback sets 2 when the last
        // one ends and queues the request again, and the coherency thread then merges instead of
        // coming back here.
        v->rmw_state = 1;
        return handle_blk_ftl_rmw(d, v, head, tail) ? ERROR_ASSERT : NO_ERROR;
    }
    return v->is_trim ? handle_blk_ftl_trim(d, v) : blk_ftl_send_write(d, v);
}

// ---------------------------------------------------------------------------
// Coherency threads.
// ---------------------------------------------------------------------------

namespace {

// The wait condition takes a single pointer, so the thread's record and its lists travel together
// in this pair, which lives on the thread's stack.
struct coh_wait_arg {
    qlm_blk_ftl_thread *rec;
    req_ready_list *rl;
};

int coh_has_work(void *arg)
{
    auto *a = static_cast<coh_wait_arg *>(arg);
    // Parking and stopping also end the wait, so an idle thread answers them without waiting for a
    // request.
    return list_cnt(&a->rl->r_list_cnt) || list_cnt(&a->rl->w_list_cnt) ||
           qlm_atomic_read(&a->rec->state) == QLM_THRD_PARKING || linux_kthread_should_stop();
}

// Takes the oldest request of a ready list, or null when it is empty. The node is left
// initialised, so the request can be queued again, as the write path does when no open FIFO is
// available.
blk_ftl_coh_bio *pop(qlm_list_head *list, qlm_spinlock_t *lock, xt_u32 *cnt)
{
    unsigned long flags = 0;
    linux_spin_lock_irqsave(lock, &flags);
    blk_ftl_coh_bio *v = nullptr;
    if (!qlm_list_empty(list)) {
        v = qlm_list_entry(list->next, blk_ftl_coh_bio, readylist);
        qlm_list_del_init(&v->readylist);
        list_cnt_add(cnt, -1);
    }
    linux_spin_unlock_irqrestore(lock, flags);
    return v;
}

// Ends the thread: state, exit completion, message.
int coh_end(qlm_mul_drv *d, qlm_blk_ftl_thread *rec)
{
    // The state is set before the completion is signalled, because blk_ftl_coh_free accepts either
    // as proof that the thread ended. complete_all leaves the completion done, so a wait that
    // begins later returns as well.
    qlm_atomic_set(&rec->state, QLM_THRD_STOPPED);
    linux_complete_all(&rec->exited);
    rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s: Complete coh thread\n", "blk_ftl_coh");
    return 0;
}

int blk_ftl_coh(void *arg)
{
    // The context lies on the stack of blk_ftl_coh_init, so its values are copied out first. The
    // release store to flag_coh_thread_init then lets the creator go on and reuse that memory.
    auto *ctx = static_cast<coh_thread_ctx *>(arg);
    qlm_mul_drv *d = ctx->qlm_mdrv;
    const xt_u32 idx = ctx->tidx;
    const xt_u32 node = ctx->numa_node;
    qlm_blk_ftl_thread *rec = d->priv_thrds->blk_ftl_coh_thread[idx];
    auto *rl = static_cast<req_ready_list *>(rec->private_data);
    if (d->coh_thd_num == 1) (void)qlm_set_cpus_node(nullptr, (int)node);
    __atomic_store_n(&d->flag_coh_thread_init, 1, __ATOMIC_RELEASE);
    rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s %d: coh thread %u is started at cpu %u, on numa node %d\n", "blk_ftl_coh",
            __LINE__, idx, (unsigned)qlm_get_cpuid(), (int)node);
    while (qlm_atomic_read(&rec->state) == QLM_THRD_NONE) qlm_msleep(1);
    if (sr(d) || qlm_atomic_read(&d->probe_sr)) {
        rvn_log(dev_of(d), BLK_PF, PL_ACT, "%s, exit in surprising remove\n", "blk_ftl_coh");
        return coh_end(d, rec);
    }
    coh_wait_arg wa{rec, rl};
    xt_u64 last_yield = qlm_gettimeus();
    // Matches the priority blk_ftl_coh_init gives the new thread; coh_thread_nice decides by this
    // value, so the two must start equal.
    int nice = -20;
    xt_u64 last_nice_check = last_yield;
    while (!linux_kthread_should_stop()) {
        (void)qlm_thread_wait_event_timeout(&rec->wait, coh_has_work, &wa, 100);
        if (linux_kthread_should_stop()) break;
        (void)qlm_kthread_park(d, rec);
        const int want = coh_thread_nice(d, nice, &last_nice_check, qlm_gettimeus());
        // The remembered value changes just when the priority really did, so a failed change is
        // tried again on a later pass.
        if (want != nice && qlm_set_user_nice(rec->thread, want) == 0) nice = want;
        bool found = true;
        while (found) {
            found = false;
            // One read and one write are taken per turn until both lists are empty, so a long run
            // of either kind cannot starve the other.
            if (blk_ftl_coh_bio *v = pop(&rl->r_list, &rl->r_list_lock, &rl->r_list_cnt)) {
                found = true;
                const bool was_on = irq_off(d);
                const qlmError r = handle_blk_ftl_read(d, v);
                irq_restore(d, was_on);
                // An assert ends the thread, except on a removed drive, where it keeps taking
                // requests off the lists so that they can be finished.
                if (r == ERROR_ASSERT && !sr(d)) return coh_end(d, rec);
            }
            if (blk_ftl_coh_bio *v = pop(&rl->w_list, &rl->w_list_lock, &rl->w_list_cnt)) {
                found = true;
                // Trims run with interrupts on. The false stored for them also makes the
                // irq_restore below do nothing.
                const bool was_on = v->is_trim ? false : irq_off(d);
                const qlmError r = v->rmw_state == 2 ? rmw_merge_and_write(d, v) : handle_blk_ftl_write(d, v);
                irq_restore(d, was_on);
                // The write could not be placed yet, so it goes to the tail of the list and other
                // requests get their turn first. It needs no wake-up, because found is still true
                // and this thread comes round again.
                if (r == ERROR_OPEN_FIFO_IS_EMPTY) {
                    unsigned long flags = 0;
                    linux_spin_lock_irqsave(&rl->w_list_lock, &flags);
                    qlm_list_add_tail(&v->readylist, &rl->w_list);
                    list_cnt_add(&rl->w_list_cnt, 1);
                    linux_spin_unlock_irqrestore(&rl->w_list_lock, flags);
                } else if (r == ERROR_ASSERT && !sr(d)) {
                    return coh_end(d, rec);
                }
            }
            // Under steady load the inner loop may not end, so stop, park and yield are also
            // handled here, once more than 87 us have passed since the last yield.
            if (qlm_gettimeus() - last_yield > 87) {
                if (linux_kthread_should_stop()) return coh_end(d, rec);
                (void)qlm_kthread_park(d, rec);
                qlm_schedule();
                last_yield = qlm_gettimeus();
            }
        }
    }
    return coh_end(d, rec);
}

// Answers the highest online node number plus one, not how many nodes there are, because threads
// are indexed by node number. With CPUs on nodes 0 and 2 it gives 3. CPUs without a node are
// ignored, and the result is at least 1.
xt_u32 online_nodes()
{
    xt_u32 n = 1;
    const qlm_cpumask_t *m = linux_cpu_online_mask();
    for (int c = qlm_cpumask_next(-1, m); c < (int)qlm_nr_cpu_ids(); c = qlm_cpumask_next(c, m)) {
        const int node = linux_cpu_to_node(c);
        if (node >= 0 && (xt_u32)node + 1 > n) n = (xt_u32)node + 1;
    }
    return n;
}

}  // namespace

qlmError blk_ftl_coh_init(qlm_mul_drv *d)
{
    const xt_u32 count = online_nodes();
    const size_t table = sizeof(blk_ftl_coh_entry) * QLM_COH_BUCKETS;
    // The table and the thread records come from the drive's mp_mgr, which is why blk_ftl_coh_free
    // drops its pointer to the table without freeing it here.
    d->g_coh_table = static_cast<blk_ftl_coh_entry *>(qlm_mp_alloc_mem(d->mp_mgr, (xt_u32)table));
    if (!d->g_coh_table) return ERROR_MALLOC;
    memset(static_cast<void *>(d->g_coh_table), 0, table);
    for (xt_u32 i = 0; i < QLM_COH_BUCKETS; i++) {
        blk_ftl_coh_entry *h = &d->g_coh_table[i];
        QLM_INIT_LIST_HEAD(&h->list_vertical);
        QLM_INIT_LIST_HEAD(&h->list_horizontal);
        // The table's own entries serve as list heads: they carry the bucket's lock and list but
        // stand for no request, which COH_INIT marks.
        h->cur_state = COH_INIT;
        __linux_spin_lock_init(&h->entry_mutex);
    }
    for (void **pcp : {&d->tot_read_bio, &d->tot_write_bio, &d->tot_smt_rd_cmd, &d->tot_smt_wr_cmd, &d->tot_invalid_rd,
                       &d->dce_ost})
        *pcp = linux_alloc_percpu(sizeof(xt_64), sizeof(xt_64));
    d->coh_thd_num = count;
    qlm_atomic64_set(&d->command_cnt, 0);
    qlm_thread_pool *p = d->priv_thrds;
    p->blk_ftl_coh_thread = static_cast<qlm_blk_ftl_thread **>(qlm_malloc(count * sizeof(qlm_blk_ftl_thread *)));
    if (!p->blk_ftl_coh_thread) return ERROR_MALLOC;
    // Cleared so that a slot whose thread was not built reads as null, which blk_ftl_coh_free and
    // rl_statistics test for.
    memset(p->blk_ftl_coh_thread, 0, count * sizeof(qlm_blk_ftl_thread *));
    p->coh_thd_cnt = count;
    rvn_log(dev_of(d), BLK_COH, PL_LOG, "blk_ftl_coh_thread %p\n", (void *)p->blk_ftl_coh_thread);
    d->thd_per_numa = 1;
    d->flag_coh_thread_init = 0;
    for (xt_u32 i = 0; i < count; i++) {
        auto *rec = static_cast<qlm_blk_ftl_thread *>(qlm_mp_alloc_pages(d->mp_mgr, 0));
        auto *rl = static_cast<req_ready_list *>(qlm_mp_alloc_pages(d->mp_mgr, 0));
        if (!rec || !rl) return ERROR_MALLOC;
        memset(static_cast<void *>(rec), 0, sizeof(*rec));
        memset(static_cast<void *>(rl), 0, sizeof(*rl));
        linux_init_waitqueue_head(&rec->wait);
        QLM_INIT_LIST_HEAD(&rl->r_list);
        QLM_INIT_LIST_HEAD(&rl->w_list);
        __linux_spin_lock_init(&rl->r_list_lock);
        __linux_spin_lock_init(&rl->w_list_lock);
        rec->private_data = rl;
        linux_init_completion(&rec->parked);
        linux_init_completion(&rec->asserted);
        linux_init_completion(&rec->exited);
        p->blk_ftl_coh_thread[i] = rec;
        rvn_log(dev_of(d), BLK_COH, PL_LOG, "%s: Create coh thread %d on numa node %d, ready_list %p, private_data %p\n",
                __func__, (int)i, (int)i, (void *)rl, rec->private_data);
        char name[32];
        snprintf(name, sizeof name, "qlm_coh%d_%d", (int)dev_of(d), (int)i);
        // This context is gone after the loop turn, so the wait on flag_coh_thread_init below must
        // stay: it ends when the thread has copied the values. The flag is then cleared for the
        // next thread.
        coh_thread_ctx ctx{d, i, i};
        if (!qlm_thread_create_on_node(&rec->thread, blk_ftl_coh, &ctx, (int)i, name)) return ERROR_MALLOC;
        (void)qlm_set_user_nice(rec->thread, -20);
        while (!__atomic_load_n(&d->flag_coh_thread_init, __ATOMIC_ACQUIRE)) qlm_usleep(10);
        d->flag_coh_thread_init = 0;
        qlm_thread_rec_set_pid(rec, (qlm_pid_t)linux_get_thread_pid(rec->thread));
        rec->stopped = 0;
        qlm_thread_rec_set_inited(rec);
        // Set last, because the new thread sleeps while its state is QLM_THRD_NONE and after that
        // uses rec->thread. Earlier, it could run with a record that is not yet filled in.
        qlm_atomic_set(&rec->state, QLM_THRD_RUNNING);
    }
    return NO_ERROR;
}

void blk_ftl_coh_free(qlm_mul_drv *d)
{
    qlm_thread_pool *p = d->priv_thrds;
    if (!p || !p->blk_ftl_coh_thread || !d->g_coh_table) return;
    for (xt_u32 i = 0; i < p->coh_thd_cnt; i++) {
        qlm_blk_ftl_thread *t = p->blk_ftl_coh_thread[i];
        if (!t || !t->inited) return;
        // On a live drive the thread is told to stop, and parked is completed too, so that one
        // held in the park call can leave. The wait ends on the exit completion or on the stopped
        // state, whichever is seen first.
        if (!qlm_drive_frozen(d)) {
            (void)linux_kthread_stop(t->thread);
            t->thread = nullptr;
            qlm_atomic_set(&t->state, QLM_THRD_PARKING);
            linux_complete(&t->parked);
            while (!linux_wait_for_completion_timeout(&t->exited, 1) &&
                   qlm_atomic_read(&t->state) != QLM_THRD_STOPPED) {
            }
        } else if (t->thread && qlm_atomic_read(&t->state) == QLM_THRD_STOPPED) {
            // Ended by the freeze: only its handle is left to reap.
            (void)linux_kthread_stop(t->thread);
            t->thread = nullptr;
        }
    }
    // The threads have to be dealt with first, as they reach their records through this array and
    // their requests through the table.
    qlm_mfree(p->blk_ftl_coh_thread);
    p->blk_ftl_coh_thread = nullptr;
    p->coh_thd_cnt = 0;
    for (xt_u32 b = 0; b < QLM_COH_BUCKETS; b++) {
        blk_ftl_coh_entry *head = &d->g_coh_table[b];
        unsigned long flags = 0;
        linux_spin_lock_irqsave(&head->entry_mutex, &flags);
        while (!qlm_list_empty(&head->list_vertical)) {
            blk_ftl_coh_entry *e = entry_of_vertical(head->list_vertical.next);
            qlm_list_del_init(&e->list_vertical);
            qlm_list_del_init(&e->list_horizontal);
            // The request is needed to tell where the entry came from: an entry inside the view or
            // its reserved area is just unlinked, one from the memory module is freed.
            if (e->bio) free_entry(d, e->bio, e);
        }
        linux_spin_unlock_irqrestore(&head->entry_mutex, flags);
    }
    d->g_coh_table = nullptr;
    for (void **pcp : {&d->tot_read_bio, &d->tot_write_bio, &d->tot_smt_rd_cmd, &d->tot_smt_wr_cmd, &d->tot_invalid_rd,
                       &d->dce_ost}) {
        linux_free_percpu(*pcp);
        *pcp = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Freeze finishing and the time-out scan.
// ---------------------------------------------------------------------------

void blk_ftl_finish_reqs_in_freeze(qlm_mul_drv *d)
{
    if (!d->g_coh_table || (!qlm_drive_frozen(d) && !sr(d))) return;
    const char *fn = "_blk_ftl_finish_reqs_in_freeze";
    xt_u32 tries = 0;
    while (!blk_ftl_wait_to_finish_outstanding_cmds_nowait(dev_of(d)) && tries++ < 10001) qlm_usleep(1000);
    // The wait lasts about 10 seconds at most, in steps of 1 ms. Giving up leaves tries at 10002,
    // because the failed comparison still adds one, while commands that end on the very last step
    // leave 10001 and print nothing.
    if (tries > 10001) rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s there are unfinished outstanding cmds\n", fn);
    int hori_null = 0;
    for (xt_u32 b = 0; b < QLM_COH_BUCKETS; b++) {
        blk_ftl_coh_entry *head = &d->g_coh_table[b];
        for (qlm_list_head *l = head->list_vertical.next; l != &head->list_vertical; l = l->next) {
            blk_ftl_coh_entry *e = entry_of_vertical(l);
            // A request has one entry per LBA and would be met once in each of its buckets. The
            // first entry found marks the rest through the horizontal list, so a request of 3 LBAs
            // is completed and counted off once. The entries stay linked here.
            if (e->cleared) continue;
            e->cleared = 1;
            blk_ftl_coh_bio *v = e->bio;
            // Internal requests have no host request behind them and are passed over.
            if (!v || !v->cb_para || !v->cb_para->req) continue;
            for (qlm_list_head *h = v->bvec_list.list_horizontal.next; h != &v->bvec_list.list_horizontal;
                 h = h->next) {
                if (!h) {
                    hori_null = 1;
                    break;
                }
                entry_of_horizontal(h)->cleared = 1;
            }
            qlm_request *req = v->cb_para;
            const qlm_bio *bio = static_cast<const qlm_bio *>(req->req);
            // The kind of request is worked out before the completion call, so the bio is not
            // looked at after it has been handed back.
            const bool release = qlm_is_discard_request(bio) || qlm_is_write_request(bio) || req->req_type == QLM_REQ_TRIM;
            qlm_blk_ftl_complete_request(d, req, 1, req->start);
            qlm_atomic_dec(&d->outstanding_req);
            if (release && d->io_pa_mem) qlm_kmem_page_free(d, v->smp_mem_ctx);
        }
    }
    if (hori_null) rvn_log(dev_of(d), BLK_COH, PL_LOG, "%s find_hori_iter_null = %d\n", fn, 1);
}

xt_u32 qlm_check_coh_timeout(qlm_mul_drv *d, xt_u32 elapsed)
{
    if (sr(d) || qlm_drive_frozen(d) || !d->g_coh_table || !d->coh_time || !d->coh_lba_chk) return 0;
    // Elapsed time adds up to 1,000,000 before a step is made, and one step looks at 1024 of the
    // 16,384 buckets, so a full round takes 16 steps. From index 15360 the next start wraps to 0.
    d->coh_check_time += elapsed;
    if (d->coh_check_time < 1000000) return 0;
    d->coh_check_time = 0;
    const xt_u32 from = d->coh_check_idx;
    d->coh_check_idx = from >= QLM_COH_BUCKETS - 1024 ? 0 : from + 1024;
    const xt_u64 now = qlm_gettimeus();
    for (xt_u32 b = from; b < from + 1024 && b < QLM_COH_BUCKETS; b++) {
        const xt_u64 t = __atomic_load_n(&d->coh_time[b], __ATOMIC_RELAXED);
        // The times are read without the bucket locks, which keeps the scan cheap. The test for
        // now <= t comes before the subtraction, which would wrap to a huge age otherwise.
        if (!t || now <= t || now - t <= QLM_COH_TIMEOUT_US) continue;
        unsigned long f;
        linux_spin_lock_irqsave(&d->g_coh_table[b].entry_mutex, &f);
        // The lock is taken just for a bucket that looks overdue, to see whether a request is
        // still there.
        const bool idle = qlm_list_empty(&d->g_coh_table[b].list_vertical);
        linux_spin_unlock_irqrestore(&d->g_coh_table[b].entry_mutex, f);
        if (idle) continue;
        // Remembers the receive time already reported for this bucket, so a stuck request is
        // logged once and not on each round. A later request there has another time and is
        // reported anew.
        if (d->coh_lba_chk[b] == t) continue;
        d->coh_lba_chk[b] = t;
        rvn_log(dev_of(d), BLK_COH, PL_ACT, "%s command timeout\n", __func__);
        // The long statistics dump is made for the first time-out alone; later ones add just their
        // log line.
        if (!d->timeout_b2n_print) {
            d->timeout_b2n_print = 1;
            rvn_dump_b2n_time_stat(dev_of(d));
        }
    }
    return 0;
}

xt_u8 qlm_single_thread_detection(qlm_mul_drv *d) { return d->num_req_sc > 0x8000 ? 1 : 0; }

void blk_ftl_set_read_mode(qlm_mul_drv *d) { __atomic_store_n(&d->read_mode, 1, __ATOMIC_RELAXED); }

void rl_statistics(qlm_mul_drv *d, xt_u32 print)
{
    qlm_thread_pool *p = d->priv_thrds;
    // Once a thread with queued work is found, the lines after it are logged at the higher level
    // too, and a nonzero print forces that from the start.
    bool busy = print != 0;
    for (xt_u32 i = 0; p && p->blk_ftl_coh_thread && i < p->coh_thd_cnt; i++) {
        qlm_blk_ftl_thread *t = p->blk_ftl_coh_thread[i];
        if (!t || !t->inited) break;
        auto *rl = static_cast<req_ready_list *>(t->private_data);
        const xt_u32 rn = list_cnt(&rl->r_list_cnt), wn = list_cnt(&rl->w_list_cnt);
        if (rn || wn) busy = true;
        rvn_log(dev_of(d), BLK_SCHD, busy ? PL_ACT : PL_LOG, "blk_ftl_scheduler: coh thread %d, r_list count %d\n",
                (int)i, (int)rn);
        rvn_log(dev_of(d), BLK_SCHD, PL_ACT, "blk_ftl_scheduler: coh thread %d, w_list count %d\n", (int)i, (int)wn);
    }
    const xt_32 n = qlm_atomic_read(&d->blk_ftl_cb_queue_number);
    rvn_log(dev_of(d), BLK_SCHD, busy ? PL_ACT : PL_LOG, "blk_ftl_cb_queue is empty %d count %d\n", n == 0, (int)n);
}

namespace {

// Adds up the CPUs' counters without stopping them, so the sum is approximate while requests run.
// A counter that was not allocated gives 0.
xt_u64 percpu_total(void *pcp)
{
    xt_u64 sum = 0;
    for (unsigned c = 0; pcp && c < linux_num_online_cpus(); c++) sum += (xt_u64)linux_per_cpu_read_xt_64(pcp, (int)c);
    return sum;
}

}  // namespace

void blk_ftl_schedule_print(qlm_mul_drv *d)
{
    // The submitted total counts a write twice: 10 reads and 5 writes are shown as 20.
    const xt_u64 rd = percpu_total(d->tot_smt_rd_cmd), wr = percpu_total(d->tot_smt_wr_cmd);
    rvn_log(dev_of(d), BLK_SCHD, PL_ACT,
            "tot sumbit rd %llu wr %llu tot %llu receive %llu tot invalid read %llu outstanding req %u outstanding "
            "size %u dce ost %d\n",
            (unsigned long long)rd, (unsigned long long)wr, (unsigned long long)(rd + 2 * wr),
            (unsigned long long)percpu_total(d->tot_rec_cmd), (unsigned long long)percpu_total(d->tot_invalid_rd),
            (unsigned)qlm_atomic_read(&d->outstanding_req), (unsigned)qlm_atomic64_read(&d->outstanding_size),
            (int)percpu_total(d->dce_ost));
    rvn_log(dev_of(d), BLK_SCHD, PL_LOG, "blk_ftl_scheduler: qlm_mdrv total read bio %d, total write bio %d\n",
            (int)percpu_total(d->tot_read_bio), (int)percpu_total(d->tot_write_bio));
    rl_statistics(d, 0);
    rvn_log(dev_of(d), BLK_SCHD, PL_LOG, "blk_ftl_scheduler: credit %d\n",
            d->ftl_mq_ctx ? (int)qlm_atomic64_read(&d->ftl_mq_ctx->credit) : 0);
    rvn_log(dev_of(d), BLK_SCHD, PL_LOG, "blk_ftl_scheduler: outstanding req %d\n",
            (int)qlm_atomic_read(&d->outstanding_req));
}

void blk_ftl_mem_count(qlm_mul_drv *d, xt_u32 slot, xt_64 n)
{
    // Does nothing without a drive, without accounting or with a slot beyond the table, so callers
    // need not test first. n is 1 after an allocation and -1 after a free; a missing pair shows as
    // a count that drifts.
    if (d && d->mem_table && slot < sizeof d->io_mem_table / sizeof d->io_mem_table[0])
        qlm_atomic64_add(n, &d->io_mem_table[slot]);
}

int coh_thread_nice(qlm_mul_drv *d, int nice, xt_u64 *last_check, xt_u64 now)
{
    // GC's engine is published (release) while this thread runs, and freed
    // and built again by a secure erase: it is not looked at meanwhile.
    if (__atomic_load_n(&d->se_in_progress, __ATOMIC_SEQ_CST)) return nice;
    // The acquire load pairs with the release that publishes the engine, so its fields are
    // complete when the sleep tests read them. Without an engine, or on a removed drive, the
    // priority stays as it is.
    gc_t *gc = static_cast<gc_t *>(__atomic_load_n(&d->gc, __ATOMIC_ACQUIRE));
    if (!gc || qlm_atomic_read(&d->surprising_remove)) return nice;
    const auto heavy = [d, gc] {
        return d->num_req_sc > 0x8000 && is_wr_thrd_sleeping(gc) && is_rd_thrd_sleeping(gc);
    };
    // Lowering to -10 is tried at intervals of QLM_COH_NICE_CHECK_US and needs num_req_sc above
    // 32,768 with both GC threads asleep. Going back to -20 happens at once when that no longer
    // holds, and it restarts the interval, so the priority does not flip on each pass.
    if (nice == -20) {
        if (now - *last_check < QLM_COH_NICE_CHECK_US) return nice;
        *last_check = now;
        return heavy() ? -10 : -20;
    }
    if (heavy()) return nice;
    *last_check = now;
    return -20;
}

xt_u8 qlm_num_app_thread_detection(qlm_mul_drv *d, xt_u16 *depth)
{
    qlm_ftl_mq_ctx *mq = d->ftl_mq_ctx;
    if (!mq || !mq->drvg_ctx) return 0;
    const xt_u32 r = mq->ioq_config.rdq_per_unit, w = mq->ioq_config.wrq_per_stream;
    // Two half-open ranges of queue numbers, reads first. With 8 read and 8 write queues they are
    // 16 to 23 and 27 to 34, and the loop also stops at the total number of queues.
    const xt_u32 ranges[2][2] = {{16, 16 + r}, {r + 19, r + 19 + w}};
    xt_u8 busy = 0;
    xt_u16 last = 0;
    for (const auto &rg : ranges)
        for (xt_u32 q = rg[0]; q < rg[1] && q < mq->ioq_config.tot_ioq; q++) {
            const qlm_app_queue *aq = mq->drvg_ctx[q].qlm_app_queue;
            const xt_u16 dep = aq ? (xt_u16)qlm_atomic_read(&aq->q_depth) : 0;
            if (!dep) continue;
            busy++;
            last = dep;
        }
    // The depth is stored just when exactly one queue is busy; otherwise the caller's value is
    // left as it was, so it has to be set beforehand or read only for an answer of 1.
    if (busy == 1 && depth) *depth = last;
    return busy;
}

qlmError blk_ftl_r2c_cb_callback(void *context, xt_u32)
{
    auto *c = static_cast<blk_ftl_r2c_ctx *>(context);
    if (!c) return NO_ERROR;
    qlm_mul_drv *d = c->drive;
    if (c->hot) {
        // The pending count is taken down before the record naming it is freed. If that asserts,
        // both the record and the context are kept.
        if ((qlmError)mim_decrement_hot_read_pending(d, c->hot->read, c->hot->index) == ERROR_ASSERT) {
            rvn_log(dev_of(d), BLK_REQ, PL_ERR, "ERROR %s: R2C callback error!\n", __func__);
            return ERROR_ASSERT;
        }
        kmem_mfree(c->hot, dev_of(d));
    }
    kmem_mfree(c, dev_of(d));
    return NO_ERROR;
}

qlmError handle_blk_ftl_r2c_read(qlm_mul_drv *, void *) { return NO_ERROR; }

xt_u64 blk_ftl_xlat_lba2pba(void *, xt_u32) { return ~0ull; }

// ---------------------------------------------------------------------------
// Library build numbers.
// ---------------------------------------------------------------------------

const xt_u32 qlm_bd_dev_lib_ka_version = 55510;

void qlm_report_ka_versions(qlm_mul_drv *drive, xt_u32 blk_ftl_version, xt_u32 rvn_version)
{
    // The numbers can be reported before a drive exists, in which case the log lines carry
    // QLM_NO_DRIVE. A mismatch is just a warning and stops nothing.
    const xt_u8 dev = drive ? drive->rvn_devID : QLM_NO_DRIVE;
    char banner[80];
    print_lib_version(banner, sizeof banner, "qlm_bd_dev_lib.ka", blk_ftl_version);
    rvn_log(dev, BLK_SYS, PL_ACT, "%s\n", banner);
    if (blk_ftl_version != rvn_version)
        rvn_log(dev, BLK_SYS, PL_WNT, "Different qlm_bd_dev_lib.ka (%u) and librvn.ka (%u) library version detected.\n",
                blk_ftl_version, rvn_version);
}

void qlm_check_ka_versions(qlm_mul_drv *drive)
{
    qlm_report_ka_versions(drive, qlm_bd_dev_lib_ka_version, librvn_ka_version);
}
