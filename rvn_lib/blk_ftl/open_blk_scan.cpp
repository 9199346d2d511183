// Open-block scan of the start-up and the map-log rebuild from chunk headers.
#include "open_blk_scan.h"

#include <cstring>

#include "fast_recovery.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "pf_recovery.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

// Assert ids.
constexpr xt_u32 kMemAllocFail = 1001, kMetaGen = 3000, kMapLogMetaCheckFail = 3010, kRebuildMetaCheckFail = 3013;

constexpr xt_u8 kNrNone = 0xFF;   // top byte of an entry never written (buffers start as 0xFF)

// A padded entry maps no LBA and owns no CLEN bytes, so a reader of the log must skip it without
// moving its CLEN index. Both fields have to match.
bool is_pad_entry(const mlog_entry *e) { return e->lba == MLOG_PAD_LBA && e->map_entry == MLOG_PAD_MAP_ENTRY; }
void set_pad_entry(mlog_entry *e)
{
    e->lba = MLOG_PAD_LBA;
    e->map_entry = MLOG_PAD_MAP_ENTRY;
}
// The count of chunks that follow the first one in the entry's run. For a padded entry the byte is
// no count, and for a slot still filled with 0xFF it is kNrNone, so test for these before using
// it.
xt_u32 nr_of(const mlog_entry *e) { return (xt_u32)(e->map_entry >> 56); }
void set_nr(mlog_entry *e, xt_u32 nr) { e->map_entry = (e->map_entry & ((1ULL << 56) - 1)) | ((xt_u64)nr << 56); }

// The most chunks a run may hold after its first: a run ends at 65 chunks in all when fmap_size is
// 1, else at 68.
xt_u32 max_extra(const qlm_mul_drv *d) { return d->fmap_size == 1 ? 64u : 67u; }

// Compares the place only. The compressed length and the extra count are left out, because a
// computed position and a unit's lead may differ in them and still name the same spot.
bool same_place(mentry a, mentry b) { return a.pba == b.pba && a.ep_idx == b.ep_idx && a.ccp_off == b.ccp_off; }

// To be called exactly once for each chunk the rebuild takes from a unit, bad ones included, as
// the footer totals and the block's valid data are built up from these calls alone.
void count_chunk(open_blk_scan_ctx *S, const chunk_record *r)
{
    if (S->drive->gpmem_id)
        mim_add_block_data(S->drive, S->sid, 1, chunk_stored_bytes(r));
    // Error-handling padding and chunks whose LBA failed the check hold no
    // logical block.
    S->footer.footer_total_lba += chunk_lba(r) != CHUNK_LBA_MASK && !chunk_bad(r);
    // Bytes count for every chunk, since a bad one takes up room as well: of three chunks with one
    // bad, footer_total_lba grows by 2 and footer_c_space by the stored size of all three.
    S->footer.footer_c_space += chunk_stored_bytes(r);
}

// Makes room for `need` elements of `unit` bytes, doubling from 4096: with nothing allocated yet
// and 5000 needed, the capacity becomes 8192.
bool log_grow(void **p, xt_u32 *cap, xt_u32 need, size_t unit)
{
    if (need <= *cap)
        return true;
    xt_u32 n = *cap ? *cap : 4096;
    while (n < need)
        n *= 2;
    // The new array is taken before the old one is given up, so a failed allocation leaves the log
    // and its capacity as they were.
    void *q = qlm_vmalloc((size_t)n * unit);
    if (!q)
        return false;
    if (*p) {
        // The used count is not known here, so the whole old capacity is copied.
        memcpy(q, *p, (size_t)*cap * unit);
        qlm_vfree(*p);
    }
    *p = q;
    *cap = n;
    return true;
}

// The stream's staging takes the rebuilt runs as the write path would have
// placed them: the block continues as an open block whose map log is
// complete up to its last chunk, and an older open block of the stream goes
// to the metadata flusher once its successor is staged.
qlmError stage_runs(open_blk_scan_ctx *S, const mlog_entry *e, xt_u32 n, const xt_u8 *cl)
{
    qlm_mul_drv *d = S->drive;
    // Without block metadata there is nothing to stage; the caller still adds the buffer to the
    // block's log.
    if (!d->bmeta)
        return NO_ERROR;
    // The extra count sits in one byte of the entry, so a run has at most 255 + 1 lengths.
    xt_u8 lens[256];
    // `c` runs over the CLEN bytes of all runs together: with entries of 2 extras, a pad and 1
    // extra it goes 0, 2, 2, 3. The length of a run's first chunk is not among them; it comes from
    // the entry's comp_len.
    for (xt_u32 i = 0, c = 0; i < n; i++) {
        if (is_pad_entry(&e[i]))
            continue;
        mentry m;
        m.data = e[i].map_entry;
        const xt_u32 nr = m.nr_extra_lba;
        lens[0] = (xt_u8)m.comp_len;
        for (xt_u32 k = 0; k < nr; k++)
            lens[k + 1] = cl[c++];
        // The lengths go along separately, so the entry passed on describes the first chunk alone.
        m.nr_extra_lba = 0;
        const qlmError rc = blk_meta_stage_rebuilt_run(d, S->stream, S->sid, e[i].lba, m, lens, nr + 1);
        if (rc != NO_ERROR) {
            rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, staging refused sid %d lba 0x%llx: %d\n", __func__, S->sid,
                    (unsigned long long)e[i].lba, rc);
            return QLM_BLK_ASSERT(d, kMapLogMetaCheckFail);
        }
    }
    return NO_ERROR;
}

// Hands the current buffer over to the block's map log (entries, then CLEN
// bytes, in write order) and frees it.
qlmError copy_and_free_b2n_mlog(open_blk_scan_ctx *S, const char *where)
{
    qlm_mul_drv *d = S->drive;
    qlm_b2n_mlog *M = S->b2n_mlog;
    const xt_u64 t0 = qlm_gettimeus();
    qlmError rc = NO_ERROR;
    // No open buffer is no error: there is simply nothing to add to the log.
    if (!M)
        return NO_ERROR;
    if (!is_user_stream(S->stream)) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "0 %s stream is not correct sid: %d stream: %d\n", __func__, S->sid,
                S->stream);
        rc = QLM_BLK_ASSERT(d, kMapLogMetaCheckFail);
    } else {
        obs_blk_log *L = &S->log;
        // By now this is a count of entries, not the last index: hand_over has added the one.
        const xt_u32 n = M->mlog_off;
        // Both arrays get their room before anything is copied, so entries and CLEN bytes are
        // never added one without the other.
        if (!log_grow(reinterpret_cast<void **>(&L->ml), &L->ml_cap, L->ml_cnt + n, sizeof(mlog_entry)) ||
            !log_grow(reinterpret_cast<void **>(&L->cl), &L->cl_cap, L->cl_cnt + M->clen_off, 1)) {
            rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s, no memory for the map log of sid %d (%s)\n", __func__, S->sid,
                    where);
            rc = QLM_BLK_ASSERT(d, kMemAllocFail);
        } else {
            if (n)
                memcpy(L->ml + L->ml_cnt, M->m_buf, (size_t)n * sizeof(mlog_entry));
            if (M->clen_off)
                memcpy(L->cl + L->cl_cnt, M->c_buf, M->clen_off);
            // A refusal to stage is returned to the caller, but the log still takes the buffer and
            // the counts below still advance.
            rc = stage_runs(S, M->m_buf, n, M->c_buf);
            L->ml_cnt += n;
            L->cl_cnt += M->clen_off;
            L->buffers++;
            // Both footer sizes are in bytes and are taken anew from the log's totals, so they
            // cover all buffers handed over so far.
            S->footer.mlog_sz = L->ml_cnt * (xt_u32)sizeof(mlog_entry);
            S->footer.clen_sz = L->cl_cnt;
        }
    }
    // The mark says that the current buffer already ends in a padded entry, so it goes with that
    // buffer. The buffer is freed on the error paths too, and the context must not keep a pointer
    // to it.
    S->pad_mlog_entry = 0;
    free_b2n_mlog(d, M);
    S->b2n_mlog = nullptr;
    qlm_atomic64_add((xt_64)(qlm_gettimeus() - t0), &d->gsd_acc_time_map_log_cpy);
    qlm_atomic64_inc(&d->gsd_total_num_map_log_cpy);
    return rc;
}

// mlog_off is the index of the last entry; a hand-over takes the count.
qlmError hand_over(open_blk_scan_ctx *S, const char *where)
{
    // A buffer with only its first slot in use has mlog_off 0 and is handed over as 1 entry. The
    // buffer is gone afterwards, whatever the result, so a caller that goes on needs new_buffer
    // and must reload its own pointer.
    if (S->b2n_mlog)
        S->b2n_mlog->mlog_off += 1;
    return copy_and_free_b2n_mlog(S, where);
}

// Replaces the context's buffer pointer without freeing what it held, so the old buffer must have
// been handed over or freed first. `u` is the unit in which the buffer's first entry begins.
qlmError new_buffer(open_blk_scan_ctx *S, xt_u32 u)
{
    S->b2n_mlog = alloc_b2n_mlog(S->drive);
    if (!S->b2n_mlog)
        return ERROR_ASSERT;
    S->b2n_mlog->sid = S->sid;
    S->b2n_mlog->idx = u;
    return NO_ERROR;
}

// Full once no further slot is left or the CLEN bytes are used up. As the last slot already counts
// as full, its run is not extended: the next chunk opens a new buffer even if its LBA would
// continue the run.
bool buffer_full(const qlm_b2n_mlog *M)
{
    return M->mlog_off + 1 >= B2N_MLOG_ENTRIES || M->clen_off >= B2N_MLOG_CLEN_BYTES;
}

// Closes the current buffer's data with a padded entry at a padding
// signature; `aw` is the atomic-write bit of the last chunk.
qlmError close_padded(open_blk_scan_ctx *S, bool aw, xt_u32 u)
{
    qlm_mul_drv *d = S->drive;
    qlm_b2n_mlog *M = S->b2n_mlog;
    mlog_entry *E = &M->m_buf[M->mlog_off];
    // kNrNone here means the slot was never written, so there is no run to void and the padding is
    // simply added.
    const xt_u32 nr = nr_of(E);
    // An entry already padded has no run to void (its CLEN bytes were never
    // written): voiding it again would take CLEN bytes of the run before it.
    if (d->atomic_write && aw && nr != kNrNone && !is_pad_entry(E)) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ACT, "%s: an open atomic write group, <0x%llx, 0x%llx>, mlog_off: %d, extra: %d, clen_off: %d\n",
                __func__, (unsigned long long)E->lba, (unsigned long long)E->map_entry, M->mlog_off, nr, M->clen_off);
        // The whole last run is dropped: with 3 extras, aw_padded grows by 4 chunks and 3 CLEN
        // bytes are taken back, which keeps the CLEN bytes in step with the entries that remain.
        S->footer.aw_padded += nr + 1;
        M->clen_off -= nr;
        set_pad_entry(E);
    } else {
        if (buffer_full(M)) {
            qlmError rc = hand_over(S, "pad");
            if (rc != NO_ERROR || (rc = new_buffer(S, u)) != NO_ERROR)
                return rc;
            // The hand-over freed the old buffer. In the new one the padding takes the current
            // slot, while in a buffer with room it takes the next one so that the last run stays.
            M = S->b2n_mlog;
        } else {
            M->mlog_off += 1;
        }
        set_pad_entry(&M->m_buf[M->mlog_off]);
    }
    // Counts the padding signature itself, whether it voided a run or got its own entry.
    S->footer.padded += 1;
    return NO_ERROR;
}

// 256 is the size init_open_blk_scan_ctx allocates. Clearing also sets the extra count to 0, so
// add_clen stores the next run's lengths from len[0] on; it is therefore due at every start of a
// run.
void clear_rb(open_blk_scan_ctx *S) { memset(S->rbmentry, 0, 256); }

// Where the chunk after the current run (E and its nr following chunks, the
// next one of length `len`) lies.
mentry after_run(open_blk_scan_ctx *S, mentry first, xt_u32 nr, xt_u8 len, qlmError *st)
{
    // A copy: the run's own record keeps counting its lengths.
    alignas(8) xt_u8 raw[256];
    memcpy(raw, S->rbmentry, sizeof raw);
    auto *rb = reinterpret_cast<rb_mentry *>(raw);
    // len[] leaves out the first chunk, whose length is in `first`. For a run of three chunks (nr
    // 2), len[0] and len[1] are filled already, the next chunk's length goes to len[2], and offset
    // 3 asks for that chunk's place.
    rb->entry = first;
    rb->entry.nr_extra_lba = nr + 1;
    rb->len[nr] = len;
    blk_ftl_pos_ctx pos{};
    pos.rvn_devID = S->drive->rvn_devID;
    pos.off = nr + 1;
    pos.map_entry = rb;
    pos.io_mode.comp_stream = 1;
    pos.io_mode.comp_io = 1;
    *st = NO_ERROR;
    return rvn_get_pba(&pos, st);
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers.
// ---------------------------------------------------------------------------
qlm_b2n_mlog *alloc_b2n_mlog(qlm_mul_drv *drive)
{
    auto *m = static_cast<qlm_b2n_mlog *>(qlm_malloc(sizeof(qlm_b2n_mlog)));
    if (m) {
        if (drive->mp_mgr) {
            m->m_buf = static_cast<mlog_entry *>(qlm_mp_size_get(drive->mp_mgr, B2N_MLOG_ENTRIES * sizeof(mlog_entry)));
            m->c_buf = static_cast<xt_u8 *>(qlm_mp_size_get(drive->mp_mgr, B2N_MLOG_CLEN_BYTES));
        }
    }
    // One failed allocation fails the whole buffer: what was obtained goes back and the drive
    // asserts, so callers need only pass the null on.
    if (!m || !m->m_buf || !m->c_buf) {
        free_b2n_mlog(drive, m);
        (void)QLM_BLK_ASSERT(drive, kMemAllocFail);
        return nullptr;
    }
    // The fill makes nr_of return kNrNone for a slot not written yet, which close_padded relies
    // on.
    memset(m->m_buf, 0xFF, B2N_MLOG_ENTRIES * sizeof(mlog_entry));
    memset(m->c_buf, 0xFF, B2N_MLOG_CLEN_BYTES);
    return m;
}

// Takes null and a buffer missing one of its arrays, so the failed allocation above and
// free_scan_ctx can call it without checks.
void free_b2n_mlog(qlm_mul_drv *drive, qlm_b2n_mlog *m)
{
    if (!m)
        return;
    if (m->m_buf)
        qlm_mp_mem_put(m->m_buf);
    if (m->c_buf)
        qlm_mp_mem_put(m->c_buf);
    qlm_free(m);
}

// The extra count serves as the fill index of len[]. It must grow together with the count in the
// run's log entry, or after_run works out a wrong place.
void add_clen(qlm_mul_drv *, rb_mentry *rbmentry, xt_u8 clen)
{
    const xt_u32 n = rbmentry->entry.nr_extra_lba;
    rbmentry->len[n] = clen;
    rbmentry->entry.nr_extra_lba = n + 1;
}

void mentry_print(qlm_mul_drv *drive, const mentry *e)
{
    rvn_log(drive->rvn_devID, BLK_PF, PL_ERR, "pba %xh, type %xh, ep idx %xh, ccp off %xh, comp_len %xh, nr_extra_lba %xh \n",
            (xt_u32)e->pba, (xt_u32)e->type, (xt_u32)e->ep_idx, (xt_u32)e->ccp_off, (xt_u32)e->comp_len,
            (xt_u32)e->nr_extra_lba);
}

// ---------------------------------------------------------------------------
// Map-log rebuild of one unit.
// ---------------------------------------------------------------------------
qlmError parse_headr_abstrcn_buff(header_parse_ctx *p, const hdr_parse_unit *u)
{
    // Units have to come in ascending order, because the context carries state from one to the
    // next: b2n_combine (the buffer is still open and its last run may go on), atomic_write_flag
    // (the atomic-write bit of the last chunk), pad_mlog_entry, and the run's lengths in rbmentry.
    auto *S = static_cast<open_blk_scan_ctx *>(p->owner);
    qlm_mul_drv *d = S->drive;
    const xt_u8 dev = d->rvn_devID;
    const chunk_record *rec = u->rec;
    const chunk_record *r0 = &rec[0];
    const xt_u32 mx = max_extra(d);
    const bool aw_on = d->atomic_write != 0;
    qlmError rc = NO_ERROR;

    // An open buffer is carried on with; only a unit that starts afresh gets a new one.
    if (!S->b2n_combine && (rc = new_buffer(S, u->b2n_idx)) != NO_ERROR)
        return rc;
    // 1. A unit without chunk records (padded or unreadable) closes the buffer.
    if (!chunk_is_record(r0)) {
        // Nothing came before this unit, so the buffer just allocated is empty and is dropped
        // rather than handed over.
        if (!S->b2n_combine) {
            free_b2n_mlog(d, S->b2n_mlog);
            S->b2n_mlog = nullptr;
        } else {
            // If the unit before already ended at a padding signature, the buffer has its padded
            // entry and a second one would count the padding twice. An unreadable unit adds no
            // entry at all.
            if (chunk_is_pad(r0) && !S->pad_mlog_entry) {
                qlm_b2n_mlog *M = S->b2n_mlog;
                if (aw_on && S->atomic_write_flag)
                    rvn_log(dev, BLK_PF, PL_ACT, "%s, atomic write PF at b2n boundary, <0x%llx, 0x%llx>, mlog_off: %d, extra: %d, b2n_num: %d, lead_pba: 0x%llx\n",
                            __func__, (unsigned long long)M->m_buf[M->mlog_off].lba,
                            (unsigned long long)M->m_buf[M->mlog_off].map_entry, M->mlog_off,
                            nr_of(&M->m_buf[M->mlog_off]), u->b2n_idx, (unsigned long long)u->lead.pba);
                if ((rc = close_padded(S, S->atomic_write_flag != 0, u->b2n_idx)) != NO_ERROR)
                    return rc;
                rvn_log(dev, BLK_PF, PL_LOG, "1 %s Added pad_mlog_entry mlog_buff: %d\n", __func__, S->b2n_mlog->idx);
            }
            if ((rc = hand_over(S, "padded unit")) != NO_ERROR)
                return rc;
        }
        // The next unit now allocates its own buffer and takes its first chunk from its own lead.
        // If this was the block's last unit, nothing is left to hand over, so the early return
        // skips no step.
        S->b2n_combine = 0;
        clear_rb(S);
        rvn_log(dev, BLK_PF, PL_LOG, "%s, sbid: %d, b2n_num: %d, lead_pba: 0x%llx, is a padded b2n, signature: 0x%llx\n",
                __func__, S->sid, u->b2n_idx, (unsigned long long)u->lead.pba, (unsigned long long)r0->hdr);
        return NO_ERROR;
    }
    // 2. A unit with chunks.
    if (S->b2n_combine && is_pad_entry(&S->b2n_mlog->m_buf[S->b2n_mlog->mlog_off])) {
        rvn_log(dev, BLK_PF, PL_LOG, "Hit a corner case. lba: 0x%llx pba: 0x%llx, b2n_parsng_done: %d\n",
                (unsigned long long)chunk_lba(r0), (unsigned long long)u->lead.pba,
                qlm_atomic_read(&p->b2n_parsng_done));
        // A run cannot go on from a padded entry, so the buffer ends here and the unit is treated
        // as one with nothing before it.
        if ((rc = hand_over(S, "corner")) != NO_ERROR || (rc = new_buffer(S, u->b2n_idx)) != NO_ERROR)
            return rc;
        S->b2n_combine = 0;
        clear_rb(S);
    }
    // `cur` follows the place of the newest run's first chunk, even after that run's entry has
    // been overwritten with padding.
    mentry cur = u->lead;
    cur.comp_len = chunk_clen(r0);
    cur.nr_extra_lba = 0;
    const chunk_record *end = rec + HDR_ABSTR_RECORDS;
    const chunk_record *r = r0;
    bool aw_prev;
    // Starting afresh, the first record fills the first entry directly and the loop begins at the
    // second. With an open buffer the loop begins at the first record, which is then tested
    // against the run left open.
    if (!S->b2n_combine) {
        qlm_b2n_mlog *M = S->b2n_mlog;
        M->sid = S->sid;
        M->idx = u->b2n_idx;
        count_chunk(S, r0);
        aw_prev = chunk_aw(r0);
        mlog_entry *E = &M->m_buf[M->mlog_off];
        E->lba = chunk_lba(r0);
        E->map_entry = cur.data;
        if (chunk_bad(r0)) {
            // The entry becomes padding so that no LBA is mapped from a header that failed its
            // check. A chunk counts as either padded or eh_padded, never as both, here and in the
            // loop.
            set_pad_entry(E);
            if (chunk_lba(r0) != CHUNK_LBA_MASK) {
                S->footer.padded += 1;
                rvn_log(dev, BLK_PF, PL_WNT, "%s, lba crc err, loc 1. <0x%llx, 0x%llx, 0x%llx>\n", __func__,
                        (unsigned long long)r0->hdr, (unsigned long long)r0->lp, (unsigned long long)cur.data);
            }
        }
        if (chunk_lba(r0) == CHUNK_LBA_MASK)
            S->footer.eh_padded += 1;
        S->last_aw = chunk_aw(r0);
        r = r0 + 1;
    } else {
        aw_prev = S->atomic_write_flag != 0;
        S->last_aw = S->atomic_write_flag;
    }
    for (; r < end && chunk_is_record(r); r++) {
        qlm_b2n_mlog *M = S->b2n_mlog;
        mlog_entry *E = &M->m_buf[M->mlog_off];
        const xt_u32 nr = nr_of(E);
        const bool first = r == r0;
        if (chunk_lba(r) == CHUNK_LBA_MASK)
            S->footer.eh_padded += 1;
        else if (chunk_bad(r))
            S->footer.padded += 1;
        // Padding has overwritten the entry's own place, so for a padded entry the next position
        // is worked out from `cur`.
        mentry run0;
        run0.data = is_pad_entry(E) ? cur.data : E->map_entry;
        bool split = false;
        // The places of a run's later chunks are not stored; they are derived from its first place
        // and the lengths. So a run may cross into this unit only if the derived place equals the
        // unit's real lead; otherwise it is split, or every later chunk of it would be looked up
        // in the wrong spot.
        if (first && S->b2n_combine) {
            qlmError st;
            const mentry nx = after_run(S, run0, is_pad_entry(E) ? 0 : nr, chunk_clen(r), &st);
            if (st != NO_ERROR || !same_place(nx, u->lead)) {
                rvn_log(dev, BLK_PF, PL_LOG, "%s, hit corner case to split maplog, <0x%llx, 0x%llx>, sbid: %d, b2n_num: %d\n",
                        __func__, (unsigned long long)nx.data, (unsigned long long)u->lead.pba, S->sid, u->b2n_idx);
                split = true;
            }
        }
        if (chunk_bad(r))
            rvn_log(dev, BLK_PF, PL_WNT, "%s, lba crc err, loc 2. <0x%llx, 0x%llx, 0x%llx> mlog_off: %d\n", __func__,
                    (unsigned long long)r->hdr, (unsigned long long)r->lp, (unsigned long long)E->map_entry, M->mlog_off);
        // A run from LBA 100 with 3 extras covers 100 to 103, so 104 continues it and 106 starts a
        // new one. An atomic chunk after one that is not atomic also starts a run: voiding an open
        // group drops the whole last run, which must not take earlier chunks with it.
        const bool new_run = is_pad_entry(E) || chunk_lba(r) != E->lba + 1 + nr || nr >= mx || chunk_bad(r) ||
                             (aw_on && chunk_aw(r) && !aw_prev) || split || buffer_full(M);
        if (new_run) {
            const xt_u32 run_nr = is_pad_entry(E) ? 0 : nr;
            // Exactly mx is valid, as that is where a run stops growing; more means the entry is
            // corrupt.
            if (run_nr > mx) {
                rvn_log(dev, BLK_PF, PL_ERR, "%s nr_extra_lba: %d\n", __func__, run_nr);
                mentry_print(d, &run0);
                mentry_print(d, &cur);
                return QLM_BLK_ASSERT(d, kMetaGen);
            }
            // The unit's lead gives its first chunk's place directly. Any later chunk is placed
            // behind the run before it, using the lengths in rbmentry, so this must come before
            // clear_rb.
            if (first) {
                cur = u->lead;
            } else {
                qlmError st;
                cur = after_run(S, run0, run_nr, chunk_clen(r), &st);
                // A place outside the block being scanned means the lengths do not add up, and the
                // rebuild stops before such an entry is logged.
                if (st != NO_ERROR || rvn_pba2sbid(dev, cur.pba) != S->sid) {
                    rvn_log(dev, BLK_PF, PL_ERR, "curr_mentry is wrong\n");
                    mentry_print(d, &cur);
                    return QLM_BLK_ASSERT(d, kMetaGen);
                }
            }
            // Once b2n_combine is 0 again, further runs of this unit share the new buffer. Thus
            // only the last run of a buffer can reach into later units.
            if (S->b2n_combine || buffer_full(M)) {
                // The new run begins in this unit: the buffer so far is done.
                if ((rc = hand_over(S, "new run")) != NO_ERROR || (rc = new_buffer(S, u->b2n_idx)) != NO_ERROR)
                    return rc;
                S->b2n_combine = 0;
                M = S->b2n_mlog;
            } else {
                M->mlog_off += 1;
            }
            cur.comp_len = chunk_clen(r);
            cur.nr_extra_lba = 0;
            mlog_entry *N = &M->m_buf[M->mlog_off];
            N->lba = chunk_lba(r);
            N->map_entry = cur.data;
            // The log entry is voided but `cur` keeps the real place, from which the next chunk is
            // found.
            if (chunk_bad(r))
                set_pad_entry(N);
            count_chunk(S, r);
            clear_rb(S);
        } else {
            // The extra count, the CLEN byte and the length in rbmentry belong together: replay
            // takes as many CLEN bytes per run as its extra count says, so a change to one needs
            // the others.
            set_nr(E, nr + 1);
            M->c_buf[M->clen_off] = chunk_clen(r);
            add_clen(d, S->rbmentry, chunk_clen(r));
            M->clen_off += 1;
            count_chunk(S, r);
        }
        aw_prev = chunk_aw(r);
        S->last_aw = aw_prev;
    }
    // 3. The unit's records end at a padding signature: its data is closed.
    if (r < end && chunk_is_pad(r)) {
        // An atomic group still open at the signature is voided, as its last run is not followed
        // by the rest of the group.
        if ((rc = close_padded(S, S->last_aw != 0, u->b2n_idx)) != NO_ERROR)
            return rc;
        // Set after close_padded, because a hand-over inside it clears the mark.
        S->pad_mlog_entry = 1;
        rvn_log(dev, BLK_PF, PL_LOG, "0 %s Added pad_mlog_entry\n", __func__);
    }
    // 4. The block's last unit hands the last buffer over.
    const xt_u32 total = (xt_u32)qlm_atomic_read(&S->total_b2n);
    // Units count from 0: of 100 units, the one with index 99 is the last.
    if (u->b2n_idx + 1 == total) {
        if (qlm_atomic_read(&p->b2n_parser_thrd_wakeup) != 0) {
            rvn_log(dev, BLK_PF, PL_ERR, "%s, wake up count %d left at the last unit, sid: %d\n", __func__,
                    qlm_atomic_read(&p->b2n_parser_thrd_wakeup), S->sid);
            return QLM_BLK_ASSERT(d, kRebuildMetaCheckFail);
        }
        qlm_b2n_mlog *M = S->b2n_mlog;
        mlog_entry *E = &M->m_buf[M->mlog_off];
        // The same voiding as in close_padded, but no further entry is added since the buffer is
        // handed over right away. A run of 4 chunks again adds 4 to aw_padded and returns 3 CLEN
        // bytes.
        if (aw_on && S->last_aw && !is_pad_entry(E)) {
            rvn_log(dev, BLK_PF, PL_ACT, "%s, open atomic write group at last b2n last header\n", __func__);
            S->footer.aw_padded += nr_of(E) + 1;
            M->clen_off -= nr_of(E);
            set_pad_entry(E);
            S->footer.padded += 1;
        }
        if ((rc = hand_over(S, "last")) != NO_ERROR)
            return rc;
        rvn_log(dev, BLK_PF, PL_LOG, "%s last b2n_copy\n", __func__);
        clear_rb(S);
    }
    // Tells the next unit that the buffer stays open. The atomic bit goes along, so that the next
    // unit's first chunk can tell whether it begins a group.
    S->b2n_combine = 1;
    S->atomic_write_flag = S->last_aw;
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Open-block scan.
// ---------------------------------------------------------------------------
namespace {

// Null before open_blk_scan_init and again after open_blk_scan_free.
open_blk_scan_s *obs(qlm_mul_drv *d) { return d->obscan; }

// Prepares the rebuild of one block; null when memory is short, with nothing left allocated. The
// context then owns its buffer, its run record and its map log until free_scan_ctx.
open_blk_scan_ctx *init_open_blk_scan_ctx(qlm_mul_drv *d, xt_u32 sid, xt_u32 stream, xt_u32 seq)
{
    rvn_log(d->rvn_devID, BLK_PF, PL_ACT, "%s, sid: %d, stream: %d\n", __func__, sid, stream);
    auto *S = static_cast<open_blk_scan_ctx *>(qlm_vmalloc(sizeof(open_blk_scan_ctx)));
    if (!S)
        return nullptr;
    memset(S, 0, sizeof *S);
    S->rbmentry = static_cast<rb_mentry *>(qlm_malloc(256));
    if (!S->rbmentry) {
        qlm_vfree(S);
        return nullptr;
    }
    clear_rb(S);
    S->drive = d;
    S->sid = sid;
    S->stream = stream;
    S->seq = seq;
    qlm_atomic_set(&S->total_b2n, (xt_32)rvn_num_valid_b2n(d->rvn_devID, sid, 0));
    S->footer.sid = sid;
    S->footer.stream = stream;
    S->footer.seq_id = seq;
    S->footer.total_b2n = (xt_u32)qlm_atomic_read(&S->total_b2n);
    init_b2n_hdr_absrt_ctx(d, &S->hdr_absrt_ctx, sid);
    init_b2n_hdr_parse_ctx(d, &S->hdr_parse_ctx, SCAN_AND_REBUILD, S);
    rvn_log(d->rvn_devID, BLK_PF, PL_ACT, "%s, sid: %d init done\n", __func__, sid);
    return S;
}

// The block's threads must have ended. A buffer left over from a scan that stopped early is freed
// too, and the rebuilt map log goes with the context, so any replay has to come first.
void free_scan_ctx(qlm_mul_drv *d, open_blk_scan_ctx *S)
{
    free_b2n_hdr_absrt_ctx(d, &S->hdr_absrt_ctx);
    free_b2n_hdr_parse_ctx(d, &S->hdr_parse_ctx);
    free_b2n_mlog(d, S->b2n_mlog);
    qlm_free(S->rbmentry);
    if (S->log.ml)
        qlm_vfree(S->log.ml);
    if (S->log.cl)
        qlm_vfree(S->log.cl);
    qlm_vfree(S);
}

// One block: its read and parse threads rebuild the map log unit by unit.
qlmError scan_and_recover_open_block(open_blk_scan_ctx *S)
{
    qlm_mul_drv *d = S->drive;
    rvn_log(d->rvn_devID, BLK_PF, PL_ACT, "%s, start, sid: %d\n", __func__, S->sid);
    // Returns once the reading and parsing of the block are over; the checks below rely on that.
    qlmError rc = hdr_pair_run(d, &S->hdr_absrt_ctx, &S->hdr_parse_ctx, OBS_THREAD_POLLS);
    if (rc != NO_ERROR) {
        qlm_hw_hang_do_detection(d);
        return rc;
    }
    rvn_log(d->rvn_devID, BLK_PF, PL_ACT, "%s, both threads exit, sid: %d\n", __func__, S->sid);
    // A freeze may have cut the threads short without an error of their own, so the result is not
    // used.
    if (qlm_drive_frozen(d))
        return ERROR_ASSERT;
    const xt_32 total = qlm_atomic_read(&S->total_b2n);
    // The parser's progress stands at the index of the last unit it finished: 99 for a block of
    // 100 units. Anything else means units were skipped; a block without units passes.
    if (total && qlm_atomic_read(&S->hdr_parse_ctx.b2n_parsng_done) != total - 1) {
        rvn_log(d->rvn_devID, BLK_PF, PL_ERR, "%s total_b2n: %d, b2n_parsng_done: %d\n", __func__, total,
                qlm_atomic_read(&S->hdr_parse_ctx.b2n_parsng_done));
        return QLM_BLK_ASSERT(d, kMetaGen);
    }
    rvn_log(d->rvn_devID, BLK_PF, PL_ACT, "%s sblock: %d mlog_sz: %d clen_sz: %d\n", __func__, S->sid,
            S->footer.mlog_sz, S->footer.clen_sz);
    // The block's footer record carries the padding the rebuild found.
    if (qlm_footer_t *f = fm_get_footer(d, S->sid)) {
        // Added rather than assigned, so padding already in the record stays counted.
        f->padded += S->footer.padded;
        f->eh_padded += S->footer.eh_padded;
        f->aw_padded += S->footer.aw_padded;
    }
    return NO_ERROR;
}

// One thread serves a whole stream. The context passed in only supplies the drive and the stream;
// the loop then finds all of the stream's blocks, in the order determine_open_blk put them.
int recover_open_blk_thread(void *arg)
{
    auto *S0 = static_cast<open_blk_scan_ctx *>(arg);
    qlm_mul_drv *d = S0->drive;
    open_blk_scan_s *o = obs(d);
    const xt_u32 s = S0->stream;
    // The stream's blocks in ascending sequence: the newest continues as the
    // stream's open block, the older ones wait for their map logs.
    open_blk_scan_ctx *last = nullptr;
    for (xt_u32 i = 0; i < o->ctx_cnt; i++) {
        open_blk_scan_ctx *S = o->ctx[i];
        if (S->stream != s || S->from_fr_cache)
            continue;
        // Kept in the context for open_blk_scan_wait to read after the join. A failure ends the
        // stream's scan, so its newer blocks are not scanned.
        S->result = scan_and_recover_open_block(S);
        if (S->result != NO_ERROR)
            break;
        last = S;
    }
    if (last) {
        // Only the newest block that was rebuilt is published; a stream without one keeps the
        // all-ones record.
        open_blk_ml_update *m = &o->ml_updt[s];
        *m = {last->sid, last->footer.mlog_sz, last->footer.clen_sz};
        pf_maplog_update_stream(d->rvn_devID, m, s);
    }
    return worker_stopped(&o->thrd[s]);
}

}  // namespace

// A second call keeps the existing state, including what is already queued.
qlmError open_blk_scan_init(qlm_mul_drv *drive)
{
    if (drive->obscan)
        return NO_ERROR;
    auto *o = static_cast<open_blk_scan_s *>(qlm_vmalloc(sizeof(open_blk_scan_s)));
    if (!o)
        return ERROR_MALLOC;
    memset(o, 0, sizeof *o);
    memset(o->ml_updt, 0xFF, sizeof o->ml_updt);
    drive->obscan = o;
    return NO_ERROR;
}

// Blocks may be queued in any order, as determine_open_blk sorts them. An unknown stream or a full
// queue is refused and changes nothing.
qlmError open_blk_scan_queue(qlm_mul_drv *drive, xt_u32 stream, xt_u32 sid, xt_u32 seq)
{
    open_blk_scan_s *o = obs(drive);
    if (!o || !is_user_stream(stream) || o->queued_cnt[stream] >= OBS_MAX_OPEN_PER_STREAM)
        return ERROR_INVALID_PARAM;
    o->queued[stream][o->queued_cnt[stream]++] = {sid, seq};
    return NO_ERROR;
}

// Turns the queued blocks into scan contexts. Call it once, after the last block is queued: the
// queue is not emptied, so a second call would add the same blocks again.
qlmError determine_open_blk(qlm_mul_drv *drive)
{
    open_blk_scan_s *o = obs(drive);
    if (!o)
        return ERROR_INVALID_PARAM;
    for (xt_u32 s = 0; s < OBS_USER_STREAMS; s++) {
        const xt_u32 n = o->queued_cnt[s];
        // Several open blocks of one stream (older ones full, waiting for
        // their map logs) are all scanned, oldest first: dropping them would
        // lose their data.
        if (n > 1)
            rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, more than one blocks, stream: %d, blocks: %d\n", __func__, s, n);
        auto *q = o->queued[s];
        // Insertion sort by sequence: 9, 4, 7 becomes 4, 7, 9, and equal sequences keep their
        // order.
        for (xt_u32 i = 1; i < n; i++)
            for (xt_u32 j = i; j > 0 && q[j - 1].seq > q[j].seq; j--) {
                const auto t = q[j - 1];
                q[j - 1] = q[j];
                q[j] = t;
            }
        for (xt_u32 i = 0; i < n; i++) {
            const xt_u32 sid = q[i].sid;
            // A block about to be scanned as open must not stay marked as sealed, so its mark is
            // set back. The index is checked before it reaches the table.
            if (drive->gpmem_id && sid < MIM_MAX_MEM_ID && qlm_atomic_read(&drive->gpmem_id->param_nps[sid].seal)) {
                rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, block: %d, stream : %d, seal: %d\n", __func__, sid, s,
                        qlm_atomic_read(&drive->gpmem_id->param_nps[sid].seal));
                qlm_atomic_set(&drive->gpmem_id->param_nps[sid].seal, OPEN_MID);
            }
            // Contexts built before a failure stay in the list and are freed by
            // open_blk_scan_free.
            open_blk_scan_ctx *S = init_open_blk_scan_ctx(drive, sid, s, q[i].seq);
            if (!S)
                return ERROR_MALLOC;
            o->ctx[o->ctx_cnt++] = S;
            if (drive->pf)
                rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "blk that needs to be scanned: %d, stream = %d, seq = %d\n",
                        sid, s, q[i].seq);
        }
    }
    return NO_ERROR;
}

// Starts the scans and returns without waiting for them; their outcome comes from
// open_blk_scan_wait. Blocks found in the fast-recovery cache are recovered right here, without a
// thread.
qlmError scan_open_user_blks(qlm_mul_drv *drive)
{
    open_blk_scan_s *o = obs(drive);
    if (!o)
        return ERROR_INVALID_PARAM;
    memset(o->ml_updt, 0xFF, sizeof o->ml_updt);
    bool started[OBS_USER_STREAMS] = {};
    for (xt_u32 i = 0; i < o->ctx_cnt; i++) {
        open_blk_scan_ctx *S = o->ctx[i];
        const xt_u32 fr = search_fr_cache(drive->fr_cache, S->sid);
        rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, found open block %d, stream: %d, fr: %d\n", __func__, S->sid,
                S->stream, fr);
        // The lookup yields the cache index, with 0 standing for a miss.
        if (fr) {
            rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "fast_recovery: cache hit index = %d, sid = %d, stream = %d\n", fr,
                    S->sid, S->stream);
            S->from_fr_cache = 1;
            S->result = recover_blk_meta_by_fr_cache(drive, S->sid, fr);
            continue;
        }
        // The stream's first block that missed the cache started a thread, and that thread also
        // scans the others.
        if (started[S->stream])
            continue;
        qlm_blk_ftl_thread *t = &o->thrd[S->stream];
        linux_init_waitqueue_head(&t->wait);
        if (start_worker(t, recover_open_blk_thread, S, "recover_open_blk_thread") != NO_ERROR)
            return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        started[S->stream] = true;
        rvn_log(drive->rvn_devID, BLK_PF, PL_ACT, "%s, sid started, scan thread: %d\n", __func__, t->pid);
    }
    return NO_ERROR;
}

qlmError open_blk_scan_wait(qlm_mul_drv *drive, xt_u32 polls)
{
    open_blk_scan_s *o = obs(drive);
    if (!o)
        return ERROR_INVALID_PARAM;
    qlmError rc = NO_ERROR;
    // All streams are joined even after one fails, and the first error is kept.
    for (xt_u32 s = 0; s < OBS_USER_STREAMS; s++) {
        const qlmError w = join_worker(drive, &o->thrd[s], polls);
        if (w != NO_ERROR && rc == NO_ERROR)
            rc = w;
    }
    // The results are read only if every join succeeded, as a thread still running may yet write
    // them.
    for (xt_u32 i = 0; rc == NO_ERROR && i < o->ctx_cnt; i++)
        rc = o->ctx[i]->result;
    return rc;
}

open_blk_scan_ctx *open_blk_scan_find(qlm_mul_drv *drive, xt_u32 sid)
{
    open_blk_scan_s *o = obs(drive);
    for (xt_u32 i = 0; o && i < o->ctx_cnt; i++)
        if (o->ctx[i]->sid == sid)
            return o->ctx[i];
    return nullptr;
}

namespace {

// Expands each run into its single chunks: an entry for LBA 200 with 2 extras calls `fn` for 200,
// 201 and 202 and uses up two CLEN bytes. An error can come after some chunks have already been
// passed to `fn`.
qlmError replay_one(qlm_mul_drv *drive, const open_blk_scan_ctx *S, obs_replay_fn fn, void *arg)
{
    const obs_blk_log *L = &S->log;
    xt_u32 c = 0;
    for (xt_u32 k = 0; k < L->ml_cnt; k++) {
        const mlog_entry *e = &L->ml[k];
        if (is_pad_entry(e))
            continue;
        mentry m;
        m.data = e->map_entry;
        const xt_u32 nr = m.nr_extra_lba;
        m.nr_extra_lba = 0;
        fn(arg, S->sid, e->lba, m);
        for (xt_u32 j = 1; j <= nr; j++) {
            // The entries ask for more lengths than the log holds, so the rest cannot be placed.
            if (c >= L->cl_cnt)
                return ERROR_INVALID_PARAM;
            qlmError st;
            // Each place is derived from the chunk before it, so `m` must carry over from one step
            // to the next.
            m = chunk_after(drive->rvn_devID, m, L->cl[c++], &st);
            if (st != NO_ERROR)
                return st;
            fn(arg, S->sid, e->lba + j, m);
        }
    }
    return NO_ERROR;
}

}  // namespace

// Call it once the scans have been waited for and before their contexts are freed. `fn` sees the
// blocks in ascending sequence over all streams, so where an LBA appears in two blocks the newer
// mapping comes last.
qlmError open_blk_scan_replay(qlm_mul_drv *drive, obs_replay_fn fn, void *arg)
{
    open_blk_scan_s *o = obs(drive);
    if (!o)
        return ERROR_INVALID_PARAM;
    open_blk_scan_ctx *order[OBS_MAX_BLOCKS];
    const xt_u32 n = o->ctx_cnt;
    for (xt_u32 i = 0; i < n; i++) {
        // A sorted copy, because the context list is in order only within each stream.
        order[i] = o->ctx[i];
        for (xt_u32 j = i; j > 0 && order[j - 1]->seq > order[j]->seq; j--) {
            open_blk_scan_ctx *t = order[j - 1];
            order[j - 1] = order[j];
            order[j] = t;
        }
    }
    for (xt_u32 i = 0; i < n; i++) {
        const qlmError rc = replay_one(drive, order[i], fn, arg);
        if (rc != NO_ERROR)
            return rc;
    }
    return NO_ERROR;
}

void open_blk_scan_free(qlm_mul_drv *drive)
{
    open_blk_scan_s *o = obs(drive);
    if (!o)
        return;
    // A start whose thread ended inside the scan (it asserted after a power
    // cut) never joined the stream threads: they end first, as they use the
    // contexts. One that does not end keeps them.
    for (xt_u32 s = 0; s < OBS_USER_STREAMS; s++) {
        // Only a stream whose thread was started is joined.
        if (o->thrd[s].thread && join_worker(drive, &o->thrd[s], OBS_STOP_POLLS) != NO_ERROR) {
            rvn_log(drive->rvn_devID, BLK_PF, PL_ERR, "%s, stream %d scan thread did not end: its scan is kept\n",
                    __func__, (int)s);
            return;
        }
    }
    for (xt_u32 i = 0; i < o->ctx_cnt; i++)
        free_scan_ctx(drive, o->ctx[i]);
    qlm_vfree(o);
    drive->obscan = nullptr;
}

void dump_gsd_pf_variables(qlm_mul_drv *drive)
{
    const xt_u8 dev = drive->rvn_devID;
    // Counted before the look: the scan frees its context only once no dump
    // that could have seen it is left.
    __atomic_add_fetch(&drive->sealed_sys_strm_dumpers, 1, __ATOMIC_SEQ_CST);
    sealed_sys_strm_ctx_t *c = __atomic_load_n(&drive->sealed_sys_strm_ctx, __ATOMIC_SEQ_CST);
    if (c) {
        // The ring as it stands, oldest read first (left in place: the scan
        // goes on).
        sumry_read_mgr *m = c->sumry_reads;
        rvn_log(dev, BLK_PF, PL_ACT, "\n==================sumry_reads fifo============================\n");
        unsigned long f;
        // Held over the whole walk, so the scan cannot move the ring while its entries are
        // printed.
        linux_spin_lock_irqsave(&c->fifo_lock, &f);
        rvn_log(dev, BLK_PF, PL_ACT, "curr_idx: %d\n", (int)m->curr_idx);
        rvn_log(dev, BLK_PF, PL_ACT, "counter: %d\n", qlm_atomic_read(&c->sumry_parser_thrd_wakeup));
        for (xt_u32 k = 0; k < m->buff_fifo_mgr.m_cnt; k++) {
            // `k` counts from the oldest read; fifo_index turns it into the slot of the ring.
            const FIFO_TYPE i = m->buff_fifo_mgr.m_array[fifo_index(&m->buff_fifo_mgr, k)];
            rvn_log(dev, BLK_PF, PL_ACT, "idx: %d, prev_sumry_pba: 0x%llx, sumry_pba: 0x%llx, cmpltn_flag: %d\n",
                    (int)i, (unsigned long long)m->entry[i].prev_sumry_pba.pba,
                    (unsigned long long)m->entry[i].sumry_pba.pba, (int)m->entry[i].cmpltn_flag);
        }
        linux_spin_unlock_irqrestore(&c->fifo_lock, f);
        rvn_log(dev, BLK_PF, PL_ACT, "\n==================sumry_reads fifo is empty========================\n");
    } else {
        rvn_log(dev, BLK_PF, PL_ACT, "sealed_sys_strm_ctx is not initialized\n");
    }
    // Only after the last use of `c`, since the scan may free it as soon as the count drops.
    __atomic_sub_fetch(&drive->sealed_sys_strm_dumpers, 1, __ATOMIC_SEQ_CST);
    open_blk_scan_s *o = obs(drive);
    if (!o) {
        rvn_log(dev, BLK_PF, PL_ACT, "%s, scan open block context is NULL\n", __func__);
        return;
    }
    // No lock is taken here, so the numbers of a running scan may not belong to one moment.
    for (xt_u32 i = 0; i < o->ctx_cnt; i++) {
        open_blk_scan_ctx *S = o->ctx[i];
        rvn_log(dev, BLK_PF, PL_ACT, "\n================hdr absrt fifo stream: %d ================\n", S->stream);
        rvn_log(dev, BLK_PF, PL_ACT, "curr_idx: %d, counter: %d, fifo cnt: %d\n", S->hdr_absrt_ctx.curr_idx,
                qlm_atomic_read(&S->hdr_parse_ctx.b2n_parser_thrd_wakeup), S->hdr_absrt_ctx.buff_fifo_mgr.m_cnt);
        rvn_log(dev, BLK_PF, PL_ACT, "\n================hdr absrt fifo end stream: %d ================\n", S->stream);
    }
}
