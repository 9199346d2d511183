// Start-up block table (see blk_table.h).
#include "blk_table.h"

#include <cstring>

#include "blk_meta.h"
#include "early_l2p.h"
#include "fifo.h"
#include "flat_map.h"
#include "mem_id_mgr.h"
#include "mempool.h"
#include "mpage_summary.h"
#include "open_blk_scan.h"
#include "qlm_assert.h"
#include "seq_recover.h"

namespace {

// Turns the device layer's list of used super blocks into the run-time block table at start.
// fm_rebuild_gmem_id_table fills a table row per listed block, then passes it to
// prepare_open_block or prepare_sealed_block. Sealed blocks have their last page read
// asynchronously: rebuild_footer submits, rebuild_footer_cb stores the results, and the shared
// count footer_submt_rcvd tells when the reads have ended. On the power-fail path
// fm_recover_open_seq works from those footers, so it must come after that wait. Open blocks
// holding data collect in the rebuild record's open_fifo until fm_queue_open_blocks_for_scan hands
// them on.
constexpr xt_u32 ID_GEN = 3000;
constexpr xt_u32 IO_SUBMIT_ERROR = 2002;
constexpr xt_u32 PROBE_META_CHECK = 3014;
constexpr xt_u32 MID_LIST_BYTES = 256 * 1024;
// The list buffer has a fixed size, so this is the highest row count that fits, and the reported
// list length is cut to it. With a row of 64 bytes, for example, it would be 262144 / 64 = 4096.
constexpr xt_u32 MID_LIST_ROWS = MID_LIST_BYTES / sizeof(rvn_blk_tb);
// Each poll sleeps 10 us, so the wait for the footer reads gives up after 999999 * 10 us, about 10
// s at the least.
constexpr xt_u32 FOOTER_POLLS = 999999;
constexpr xt_u32 SUBMIT_TRIES = 999999;
constexpr xt_u32 SYS_STREAM = 6;

// Without a drive the device number is 255, the same number push_logged uses, as it has no drive
// at hand.
xt_u8 dev_of(const qlm_mul_drv *d) { return d ? d->rvn_devID : 255; }

bool removing(const qlm_mul_drv *d) { return qlm_atomic_read(&d->surprising_remove) != 0; }

// Raises the assert, then picks the error for the caller to return: ERROR_DEVICE_GONE when the
// drive is being removed, otherwise ERROR_ASSERT. fm_rebuild_gmem_id_table passes both of these
// on.
qlmError assert_or_gone(qlm_mul_drv *d, xt_u32 id)
{
    (void)QLM_BLK_ASSERT(d, id);
    return removing(d) ? ERROR_DEVICE_GONE : ERROR_ASSERT;
}

bool pf_path(const qlm_mul_drv *d) { return d->pf != 0; }

// A map-log stream names the user stream whose map logs it carries.
xt_u32 user_stream_of(xt_u32 s) { return s >= 3 && s <= 5 ? s - 3 : s; }

// Gives null for a block without per-cpu counters, so callers test the result before they write
// through it.
mim_percpu_param *stat_of(mim_mem_id_t *t, xt_u32 b, int cpu)
{
    return t->percpu_stat[b] ? static_cast<mim_percpu_param *>(linux_per_cpu_ptr_to_buf(t->percpu_stat[b], cpu))
                             : nullptr;
}

// Pushes into a start-up queue; a full queue is logged now and then.
void push_logged(FIFO *f, xt_u32 v)
{
    // Shared by the queues pushed through here, so messages are held to about one per 10 s (10000
    // * 1000 us) for all of them together. A value that finds no room is dropped.
    static xt_u64 last_us;
    if (fifo_push(f, v)) return;
    const xt_u64 now = qlm_gettimeus();
    if (now - last_us >= 10000ull * 1000) {
        last_us = now;
        rvn_log(255, BLK_MAP, PL_ERR, "fifo full when push cnt %d size %d\n", (int)f->m_cnt, (int)f->m_size);
    }
}

// Context of one footer read. rebuild_footer allocates it; the callback frees it when the read has
// completed, and rebuild_footer frees it itself when the submission fails.
struct footer_rd {
    qlm_mul_drv *d;
    xt_u32 sb;
    xt_u64 pba;
};

// Lifts *p to v unless it already holds v or more. A failed exchange reloads cur and the test runs
// again, so a higher number stored meanwhile is kept. With 50 stored, 40 changes nothing and 60
// stores 60.
void atomic_raise(xt_u32 *p, xt_u32 v)
{
    xt_u32 cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (cur < v && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Completion of the read that rebuild_footer submitted. It first decides whether the page gives a
// usable sequence number (take), and only then writes the number and counters into the table.
// Whatever the outcome, it frees its context and lowers the outstanding count, because
// fm_rebuild_gmem_id_table waits on that count.
qlmError rebuild_footer_cb(qlmError err, void *context, xt_u32)
{
    auto *c = static_cast<footer_rd *>(context);
    qlm_mul_drv *d = c->d;
    const xt_u32 b = c->sb;
    mim_mem_id_t *t = d->gpmem_id;
    rebuild_t *r = d->gmap.rebuild;
    const xt_u32 s = (xt_u32)t->ps.param[b].stream;
    // Two views of one buffer: a system block's summary page is read by byte offset, a user
    // block's footer through its structure.
    auto *page = static_cast<xt_u8 *>(d->gmap.popen_footer[b]);
    auto *f = static_cast<qlm_footer_t *>(d->gmap.popen_footer[b]);
    const char *fn = "rebuild_footer_cb";
    qlmError rc = NO_ERROR;
    if (err != NO_ERROR) rvn_log(dev_of(d), BLK_MAP, PL_ERR, "%s, sbid: %d, errCode: %d\n", fn, (int)b, (int)err);
    xt_u32 number = 0;
    bool take = true;
    if (s == SYS_STREAM) {
        std::memcpy(&number, page + 8, sizeof number);
        rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s sblock: %d sumry_num: %d\n", fn, (int)b,
                (int)get_sumry_num_in_header(d, page));
        // A last summary page that did not read gives no number: the loaded
        // table's stays.
        if (err != NO_ERROR) take = false;
    } else if (err != NO_ERROR || f->id != L2P_MEM_ID_FOOTER) {
        // A footer that does not read, or reads as something else, is never
        // taken as one: its block keeps what the loaded table says of it and
        // stays sealed (the map may point into it), and the drive goes into
        // the read/write lock of data loss, as for a media error.
        rvn_log(dev_of(d), BLK_MAP, PL_ERR, "ERROR %s sblock: %d footer_pba: 0x%x submit_footer: %d\n", fn, (int)b,
                (unsigned)c->pba, (int)qlm_atomic_read(&d->gmap.footer_submt_rcvd));
        // Marks the in-memory record too, so that it does not keep whatever id the failed read
        // left in it.
        f->id = INVALID_FOOTER;
        print_footer(d, f);
        qlm_atomic_set(&d->delay_data_loss, 1);
        rvn_set_media_err(dev_of(d), MEDIA_ERROR_RW_LOCK);
        rc = err != NO_ERROR ? err : ERROR_FOOTER_CORRUPTED;
        take = false;
    } else {
        number = (xt_u32)f->seq_id;
    }
    // Only blocks with an accepted number enter a seal queue, so the seal list that
    // fm_recover_open_seq builds from seal_fifo holds no block whose footer was rejected here.
    // System blocks go to a queue of their own.
    if (take) {
        unsigned long fl = 0;
        if (s == SYS_STREAM) {
            linux_spin_lock_irqsave(&r->seal_system_fifo_lock, &fl);
            push_logged(&r->seal_system_fifo, b);
            linux_spin_unlock_irqrestore(&r->seal_system_fifo_lock, fl);
        } else {
            linux_spin_lock_irqsave(&r->seal_fifo_lock, &fl);
            push_logged(&r->seal_fifo, b);
            linux_spin_unlock_irqrestore(&r->seal_fifo_lock, fl);
        }
        // The rebuild's thread may print the row while its footer read is out.
        __atomic_store_n(&t->ps.param[b].open_sequence_number, number, __ATOMIC_RELAXED);
        // The block's opening number from its own footer, where it records
        // one: a table saved after GC freed the block holds none, and one it
        // kept of the block's life before is not this footer's. A trim that
        // named the block by a number it had before GC or wear levelling
        // raised it still finds it (pf_trim_seq).
        const xt_u32 init = reinterpret_cast<const qlm_footer_page *>(page)->init_seq & 0xFFFFFF;
        // init is the low 24 bits of the footer field, so 0x01000005 would give 5. It is stored
        // only when blk_meta_init_seq_fits accepts it against the block's current number;
        // otherwise the table's value stands.
        if (s != SYS_STREAM && blk_meta_init_seq_fits(b, init, number)) {
            // The exchange returns the former value in the same step, which the log below needs to
            // tell whether the number changed.
            const xt_u32 kept = __atomic_exchange_n(&t->ps.init_seq[b], init, __ATOMIC_RELAXED);
            if (kept != init)
                rvn_log(dev_of(d), BLK_MAP, PL_ACT, "%s, sbid: %d, seq: %d, opening seq %d from its footer (table: %d)\n",
                        fn, (int)b, (int)number, (int)init, (int)kept);
        }
        // The LBA total at byte 52 and c_space at byte 56 are taken from the same places in both
        // kinds of page, so one pair of copies serves user and system blocks.
        xt_u32 total = 0;
        xt_u64 cs = 0;
        std::memcpy(&total, page + 52, sizeof total);
        std::memcpy(&cs, page + 56, sizeof cs);
        rvn_log(dev_of(d), BLK_MAP, PL_LOG, "%s, sbid: %d, c_space: 0x%llx\n", fn, (int)b, (unsigned long long)cs);
        qlm_atomic_set(&t->param_nps[b].blk_total_lba, (xt_32)total);
        qlm_atomic64_set(&t->param_nps[b].c_space, (xt_64)cs);
        // Completions may arrive in a different order from the submissions, so the global number
        // is raised and not simply stored: footers with 7, 12 and 9 leave it at 12 if it started
        // below that.
        atomic_raise(&t->ps.current_open_mem_id_sequence_number, number);
    }
    rvn_log(dev_of(d), BLK_MAP, PL_LOG,
            "%s sblock: %d footer_pba: 0x%x total_lba: 0x%x c_space: 0x%llx submit_footer: %d no_of_gsd: %d eh_padded %d, "
            "global seqid %u\n",
            fn, (int)b, (unsigned)c->pba, (unsigned)qlm_atomic_read(&t->param_nps[b].blk_total_lba),
            (unsigned long long)qlm_atomic64_read(&t->param_nps[b].c_space),
            (int)qlm_atomic_read(&d->gmap.footer_submt_rcvd), s == SYS_STREAM ? 0 : (int)f->padded,
            s == SYS_STREAM ? 0 : (int)f->eh_padded, (unsigned)t->ps.current_open_mem_id_sequence_number);
    qlm_mfree(c);
    // Last: the rebuild thread reads the records once the count is 0.
    qlm_atomic_dec(&d->gmap.footer_submt_rcvd);
    return rc;
}

}  // namespace

// Gives the open user blocks the last saved table did not number their
// sequence numbers back (power-fail path), from the footers just read.
qlmError fm_recover_open_seq(qlm_mul_drv *d, const rvn_blk_tb *rows, xt_u32 nrows)
{
    // Works on a copy of the seal queue and on the footers in popen_footer, so the footer reads
    // must have ended. The results that outlive the call, last and raised, move into the rebuild
    // record when the assignment succeeds.
    rebuild_t *r = d->gmap.rebuild;
    const xt_u32 n = mim_mem_id_count(d);
    // The extra element keeps the size above zero when no block was sealed.
    auto *seal = static_cast<xt_u32 *>(qlm_malloc((r->seal_fifo.m_cnt + 1) * sizeof(xt_u32)));
    auto *candi = static_cast<qlm_footer_t **>(qlm_malloc(n * sizeof(qlm_footer_t *)));
    auto *last = static_cast<xt_u32 *>(qlm_malloc(n * sizeof(xt_u32)));
    auto *raised = static_cast<xt_u32 *>(qlm_malloc(n * sizeof(xt_u32)));
    if (raised) std::memset(raised, 0, n * sizeof(xt_u32));
    // One test covers the four allocations. If one is missing, the rebuild record stays as it was
    // and the frees at the end release those that succeeded.
    qlmError rc = seal && candi && last && raised ? NO_ERROR : ERROR_MALLOC;
    if (rc == NO_ERROR) {
        const xt_u32 nseal = r->seal_fifo.m_cnt;
        // Copies the entries without pulling them, so the queue is unchanged afterwards.
        // fifo_index turns the k-th entry into its place in the array.
        for (xt_u32 k = 0; k < nseal; k++) seal[k] = r->seal_fifo.m_array[fifo_index(&r->seal_fifo, k)];
        seq_recover_input in{rows, nrows, seal, nseal, reinterpret_cast<qlm_footer_t **>(d->gmap.popen_footer)};
        seq_recover_output out{candi, 0, last, 0, raised};
        // Taken before qlm_assign_seqid_open is called, so it keeps the level reached before the
        // open blocks get their numbers.
        r->pf_table_seq = d->gpmem_id->ps.current_open_mem_id_sequence_number;
        rc = qlm_assign_seqid_open(d, &in, &out);
        if (rc == NO_ERROR) {
            qlm_mfree(r->last_recover_seqid_blks);
            // The rebuild record now owns the array, and clearing the local pointer keeps the
            // frees at the end from releasing it. The record's former array is freed first, so a
            // repeated run does not leak it. raised is handed over in the same way.
            r->last_recover_seqid_blks = last;
            r->last_recover_seqid_num = out.last_recover_seqid_num;
            last = nullptr;
            qlm_mfree(r->pf_raised_from);
            r->pf_raised_from = raised;
            raised = nullptr;
        }
    }
    qlm_mfree(raised);
    qlm_mfree(seal);
    qlm_mfree(candi);
    qlm_mfree(last);
    // The caller passes on only ERROR_ASSERT and ERROR_DEVICE_GONE, so an unchanged ERROR_MALLOC
    // would turn into success there.
    return rc == ERROR_MALLOC ? ERROR_ASSERT : rc;
}

void reset_blk_stream(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = drive->gpmem_id;
    const xt_u32 n = mim_mem_id_count(drive);
    // Ids 0 and 1 are left alone, as in fm_rebuild_gmem_id_table, which skips listed blocks below
    // 2. The second bound keeps the index within MIM_MAX_MEM_ID even if the table reports more
    // blocks.
    for (xt_u32 b = 2; b < n && b < MIM_MAX_MEM_ID; b++) t->ps.param[b].stream = 0;
}

qlmError read_footer(qlm_mul_drv *drive, xt_u32 sbid, xt_u32 stream, mentry *pba, void *buff, rvn_callback_t cb,
                     void *cb_param)
{
    // Submits an internal read of one unit and tries again every 10 us while it is refused.
    // NO_ERROR means the read was accepted; its data and status come later through cb, so buff and
    // cb_param must stay valid until then.
    const xt_u8 dev = dev_of(drive);
    auto *io = static_cast<blk_ftl_io_ctx *>(qlm_malloc(sizeof(blk_ftl_io_ctx)));
    if (!io) return ERROR_MALLOC;
    std::memset(io, 0, sizeof(*io));
    io->stream = stream;
    io->qid = QLM_HWQ_INTERNAL_READ;
    io->len = 1;
    io->host_addr = buff;
    io->cb = cb;
    io->context = cb_param;
    io->sid = (xt_u16)sbid;
    io->pos_ctx.rvn_devID = dev;
    io->pos_ctx.off = 0;
    // The map entry lies in the tail of the request itself, so it needs no allocation of its own
    // and goes away together with io.
    io->pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&io->rsvd_tail[0]);
    io->pos_ctx.map_entry->entry = *pba;
    io->pos_ctx.io_mode.slc_mode = stream == SYS_STREAM ? 1 : 0;
    qlmError st = ERROR_DEVICE_NOT_READY;
    const qlmError range = qlm_check_lba_oor(drive, io->lba);
    for (xt_u32 i = 0;; i++) {
        st = range != NO_ERROR ? range : rvn_submit_read(io);
        if (st == NO_ERROR) break;
        // These cases end the retries at once. On a frozen drive, whatever error came back is
        // reported as ERROR_ASSERT.
        if (st == ERROR_INVALID_PARAM || st == ERROR_ASSERT || qlm_drive_frozen(drive)) {
            (void)QLM_BLK_ASSERT(drive, IO_SUBMIT_ERROR);
            st = qlm_drive_frozen(drive) ? ERROR_ASSERT : st;
            break;
        }
        if (removing(drive)) {
            st = ERROR_DEVICE_GONE;
            break;
        }
        // After about 10 s of refusals hang detection is started. The loop itself goes on until
        // the read is accepted or one of the tests above ends it.
        if (i >= SUBMIT_TRIES) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s error code: %d\n", "read_footer", (int)st);
            qlm_hw_hang_do_detection(drive);
        }
        qlm_usleep(10);
    }
    // The device layer keeps no pointer to the request.
    qlm_mfree(io);
    return st;
}

qlmError rebuild_footer(qlm_mul_drv *drive, xt_u32 sbid)
{
    // Reads the block's last page into popen_footer[sbid]. The row's footer_pba and stream must be
    // set before the call, since they choose the address and the read mode.
    mim_mem_id_t *t = drive->gpmem_id;
    auto *c = static_cast<footer_rd *>(qlm_malloc(sizeof(footer_rd)));
    if (!c) return assert_or_gone(drive, IO_SUBMIT_ERROR);
    c->d = drive;
    c->sb = sbid;
    c->pba = t->param_nps[sbid].footer_pba;
    mentry e{};
    e.data = c->pba;
    // Counted before the submission, because the read may complete before read_footer returns and
    // the callback's decrement must find its increment. A failed submission takes it back below.
    qlm_atomic_inc(&drive->gmap.footer_submt_rcvd);
    const qlmError st = read_footer(drive, sbid, (xt_u32)t->ps.param[sbid].stream, &e, drive->gmap.popen_footer[sbid],
                                    rebuild_footer_cb, c);
    if (st == NO_ERROR) return NO_ERROR;
    qlm_atomic_dec(&drive->gmap.footer_submt_rcvd);
    rvn_log(dev_of(drive), BLK_MAP, PL_ERR, "%s: the footer read of block %d failed (%d)\n", "rebuild_footer",
            (int)sbid, (int)st);
    qlm_mfree(c);
    if (st == ERROR_DEVICE_GONE || removing(drive)) return ERROR_DEVICE_GONE;
    // A drive that is already frozen gets no further assert.
    if (!qlm_drive_frozen(drive)) (void)QLM_BLK_ASSERT(drive, IO_SUBMIT_ERROR);
    return ERROR_ASSERT;
}

qlmError prepare_sealed_block(qlm_mul_drv *drive, xt_u32 sblock)
{
    // In disaster recovery no footer is read. Otherwise a failed submission is not returned from
    // here and the caller's loop goes on; fm_rebuild_gmem_id_table tests for a frozen drive at its
    // end.
    if (!drive->disaster_recovery) (void)rebuild_footer(drive, sblock);
    rvn_log(dev_of(drive), BLK_MAP, PL_LOG, "%s sealed sys_sblock: %d stream: %d\n", "prepare_sealed_block",
            (int)sblock, (int)drive->gpmem_id->ps.param[sblock].stream);
    return NO_ERROR;
}

// Off the power-fail path, it first brings the stream's two open fifos in line with the device
// layer's list. On both paths a user block holding data then gets cleared counters, an open state
// and a place in open_fifo for the scan. The row's stream, size and avail_space must be in the
// table before the call.
qlmError prepare_open_block(qlm_mul_drv *drive, xt_u32 b)
{
    const char *fn = "prepare_open_block";
    const xt_u8 dev = dev_of(drive);
    mim_mem_id_t *t = drive->gpmem_id;
    const xt_u32 s = (xt_u32)t->ps.param[b].stream;
    unsigned long fl = 0;
    if (!pf_path(drive)) {
        FIFO *ob = &t->non_psafe.open_blk_fifo[s];
        if (mim_is_open_fifo_empty(drive, s, &fl)) {
            rvn_log(dev, BLK_MAP, PL_ACT, "%s: pushed stream %d, block %din open fifo\n", fn, (int)s, (int)b);
            (void)mim_push_open_fifo(drive, s, b, &fl);
            push_logged(ob, b);
        } else {
            const xt_u32 head = mim_peek_open_fifo(drive, s, &fl);
            // The device layer's list wins: if the saved fifo has block 40 at its head and the
            // list says 41, 40 is pulled from both fifos and 41 is pushed.
            if (head != b) {
                xt_u32 dropped = 0;
                (void)fifo_pull(ob, &dropped);
                rvn_log(dev, BLK_MAP, PL_WNT,
                        "%s: RVN and blk_ftl open blks do not macth blk: %d %d sblock: %d stream: %d\n", fn, (int)head,
                        (int)dropped, (int)b, (int)s);
                (void)mim_pull_open_fifo(drive, s, &fl);
                (void)mim_push_open_fifo(drive, s, b, &fl);
                push_logged(ob, b);
            }
        }
        if (s == SYS_STREAM) {
            t->ps.param[b].state = MIM_OPEN_COLD_MEM_ID;
            return NO_ERROR;
        }
    } else if (s == SYS_STREAM) {
        rvn_log(dev, BLK_MAP, PL_ACT, "%s: pushed system stream block in open fifo %d\n", fn, (int)b);
        (void)mim_push_open_fifo(drive, s, b, &fl);
        t->ps.param[b].state = MIM_OPEN_COLD_MEM_ID;
        return NO_ERROR;
    }
    mim_param_not_power_safe_t &n = t->param_nps[b];
    // Equal values mean nothing has been written, so there is nothing to scan. With a size of
    // 1000, a block with 1000 available returns here, while one with 990 available has 10 units in
    // use and goes on.
    if (qlm_atomic_read(&n.avail_space) == qlm_atomic_read(&n.size)) return NO_ERROR;
    qlm_atomic64_set(&n.c_space, 0);
    qlm_atomic_set(&n.blk_total_lba, 0);
    // The per-cpu shares belong to the two counters cleared above, so they must start from zero as
    // well.
    for (int cpu = 0; cpu < (int)linux_num_online_cpus(); cpu++)
        if (mim_percpu_param *p = stat_of(t, b, cpu)) {
            p->c_space_per = 0;
            p->total_lba_per = 0;
        }
    t->ps.param[b].state = s == 0 ? MIM_OPEN_HOT_MEM_ID : s == 1 ? MIM_OPEN_COLD_MEM_ID : MIM_OPEN_WL_MEM_ID;
    rebuild_t *r = drive->gmap.rebuild;
    rvn_log(dev, BLK_MAP, PL_ACT, "push block %d, stream: %d\n", (int)b, (int)s);
    // The stream bound is tested first, so open_fifo is not indexed beyond its streams. A block
    // that finds no room ends the start, since it would otherwise miss its scan.
    if (s >= MIM_STREAM_NUM || !fifo_push(&r->open_fifo[s], b)) {
        rvn_log(dev, BLK_MAP, PL_ERR, "Open Fifio for stream: %d has more than 8 blocks: %d\n", (int)s, (int)b);
        return assert_or_gone(drive, PROBE_META_CHECK);
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "%s: partial sblock: %d, seq: %d\n", fn, (int)b,
            (int)t->ps.param[b].open_sequence_number);
    return NO_ERROR;
}

// The order matters: streams are cleared before rows set them, rows are filled before their block
// is prepared, and the footer reads must end before sequence numbers are recovered. The list
// buffer is borrowed from the pool for this call, so each return after it was obtained clears
// mid_list and gives it back.
qlmError fm_rebuild_gmem_id_table(qlm_mul_drv *d)
{
    const char *fn = "fm_rebuild_gmem_id_table";
    const xt_u8 dev = dev_of(d);
    mim_mem_id_t *t = d->gpmem_id;
    rebuild_t *r = d->gmap.rebuild;
    if (!t || !r || !d->gmap.popen_footer) return assert_or_gone(d, ID_GEN);
    reset_blk_stream(d);
    unsigned long fl = 0;
    if (pf_path(d)) {
        for (xt_u32 s = 0; s < MIM_STREAM_NUM; s++) {
            if (mim_is_open_fifo_empty(d, s, &fl)) continue;
            const xt_u32 b = mim_pull_open_fifo(d, s, &fl);
            xt_u32 head = 0;
            (void)fifo_pull(&t->non_psafe.open_blk_fifo[s], &head);
            rvn_log(dev, BLK_MAP, PL_ACT, "%s pulled blk: %d %d\n", fn, (int)b, (int)head);
        }
        // A trim is answered only once a table holds the number it recorded:
        // every such number is at or below this one.
        r->pf_loaded_seq = t->ps.current_open_mem_id_sequence_number;
        // Cleared once the loaded value is kept in pf_loaded_seq, so that the footer completions
        // can raise it from 0 to the highest number they accept.
        t->ps.current_open_mem_id_sequence_number = 0;
    }
    alloc_early_l2p(d, d->user_lba_cnt ? d->user_lba_cnt : d->gmap.pmaster->lba_per_drive);
    auto *rows = static_cast<rvn_blk_tb *>(qlm_mp_size_get(d->mp_mgr, MID_LIST_BYTES));
    if (!rows) {
        // Without the list no block can be prepared: the start cannot go on
        // with a table that says nothing of the blocks holding data.
        rvn_log(dev, BLK_MAP, PL_ERR, "%s: no room for the block list\n", fn);
        return assert_or_gone(d, ID_GEN);
    }
    r->mid_list = rows;
    r->mid_list_len = 0;
    rvn_get_mid_list(dev, rows, &r->mid_list_len);
    rvn_log(dev, BLK_MAP, PL_ACT, "%s mid_list_length: %d\n", fn, (int)r->mid_list_len);
    if (r->mid_list_len > MID_LIST_ROWS) r->mid_list_len = MID_LIST_ROWS;
    if (pf_path(d)) (void)rebuild_partial_maplogs(d, rows);
    const bool orderly = !pf_path(d) && !d->disaster_recovery;
    const xt_u32 count = mim_mem_id_count(d);
    qlmError rc = NO_ERROR;
    // An error ends this loop but not the function: reads already submitted still write to the
    // footer buffers and the table, so the wait below has to run first.
    for (xt_u32 i = 0; i < r->mid_list_len && rc == NO_ERROR; i++) {
        const rvn_blk_tb &row = rows[i];
        const xt_u32 b = row.sblock;
        // The block number indexes the table arrays, so a row outside them is skipped and the
        // remaining rows are still handled.
        if (b < 2 || b >= count || b >= MIM_MAX_MEM_ID) {
            rvn_log(dev, BLK_MAP, PL_ERR, "%s: listed block %u is outside the table\n", fn, b);
            continue;
        }
        mim_param_t &p = t->ps.param[b];
        mim_param_not_power_safe_t &n = t->param_nps[b];
        qlm_atomic_set(&n.seal, row.status);
        qlm_atomic_set(&n.avail_space, (xt_32)row.avail_space);
        qlm_atomic_set(&n.size, (xt_32)row.capacity);
        // An open block gets its state in prepare_open_block. For the others a program error takes
        // precedence over the plain sealed state. RVN_BLK_TB_PF_MLOG rows pass here too, and
        // prepare_open_block may then give them an open state.
        if (row.status != RVN_BLK_TB_OPEN) {
            if (row.prog_err) {
                p.state = MIM_PROG_ERR_MEM_ID;
                rvn_log(dev, BLK_MAP, PL_ACT, "sblock: %d, state %d\n", (int)b, (int)p.state);
            } else {
                p.state = MIM_SEALED_MEM_ID;
            }
        }
        // The saved r_space and invalid counts are used only for an orderly start. They go to CPU
        // 0's share alone, so the amounts enter the per-cpu counters once.
        if (orderly) {
            qlm_atomic64_set(&n.r_space, (xt_64)p.r_space);
            if (mim_percpu_param *c = stat_of(t, b, 0)) {
                c->r_space_per += p.r_space;
                c->invalid_lba_per += p.invalid_lba;
            }
            if (row.stream == SYS_STREAM) {
                rvn_log(dev, BLK_MAP, PL_ACT, "%s, system block %d, need to move: %d\n", fn, (int)b, (int)p.invalid_lba);
                qlm_atomic_set(&n.sys_real_move_num, (xt_32)p.invalid_lba);
            }
        }
        n.num_padded_4K = row.num_padded_4K;
        // A row with stream 4 is stored as 1, while the system stream 6 stays 6. This has to come
        // before the prepare calls, which choose queue, state and read mode by it.
        p.stream = user_stream_of(row.stream);
        n.footer_pba = row.last_4k_pba;
        rvn_log(dev, BLK_MAP, PL_LOG, "sblock = %d, j = %d, last_4k_pba = %llx\n", (int)b, (int)i,
                (unsigned long long)row.last_4k_pba);
        // The next place to write is what has been used so far: a capacity of 1000 with 200
        // available gives 800.
        qlm_atomic_set(&n.append_point, (xt_32)(row.capacity - row.avail_space));
        if (row.status == RVN_BLK_TB_OPEN && !pf_path(d)) {
            qlm_atomic_set(&n.blk_open, 1);
            if (p.stream == 1) d->open_cold_blk = b;
            if (p.stream == 2) d->open_wl_blk = b;
            // No footer is read for a block that is still open, so its record takes the number
            // from the loaded table.
            static_cast<qlm_footer_t *>(d->gmap.popen_footer[b])->seq_id = p.open_sequence_number;
            rvn_log(dev, BLK_MAP, PL_ACT, "%s, GSD get open block: %d, seq: %d\n", fn, (int)b,
                    (int)p.open_sequence_number);
        }
        if (row.status == RVN_BLK_TB_OPEN || row.status == RVN_BLK_TB_PF_MLOG)
            rc = prepare_open_block(d, b);
        else
            rc = prepare_sealed_block(d, b);
        rvn_log(dev, BLK_MAP, PL_LOG,
                "%s: sblock: %d seal: %d avail_space: 0x%x capacity: 0x%x c_space: %ld, r_space: %ld stream : %d, seq: %d\n",
                fn, (int)b, (int)row.status, (unsigned)row.avail_space, (unsigned)row.capacity,
                (long)qlm_atomic64_read(&n.c_space), (long)qlm_atomic64_read(&n.r_space), (int)p.stream,
                (int)__atomic_load_n(&p.open_sequence_number, __ATOMIC_RELAXED));
        rvn_log(dev, BLK_MAP, PL_LOG, "footer_pba: 0x%x append_point: 0x%x num_padded_4K: %d\n",
                (unsigned)n.footer_pba, (unsigned)qlm_atomic_read(&n.append_point), (int)n.num_padded_4K);
    }
    // Every footer read ends before the records are looked at again.
    for (xt_u32 i = 0; qlm_atomic_read(&d->gmap.footer_submt_rcvd); i++) {
        if (i >= FOOTER_POLLS) {
            qlm_hw_hang_do_detection(d);
            rvn_log(dev, BLK_MAP, PL_ERR, "%s: footer reads did not complete\n", fn);
            r->mid_list = nullptr;
            qlm_mp_mem_put(rows);
            // A table whose footers were not all read is not a whole table.
            return assert_or_gone(d, ID_GEN);
        }
        // The completions may not come on a frozen drive, so the wait ends early and the function
        // returns ERROR_ASSERT below.
        if (qlm_drive_frozen(d)) break;
        qlm_usleep(10);
    }
    if (rc == NO_ERROR && pf_path(d) && !d->disaster_recovery) {
        rvn_log(dev, BLK_MAP, PL_ACT, "PF, recover sequence number for open blocks\n");
        rc = fm_recover_open_seq(d, rows, r->mid_list_len);
    }
    // Listed blocks are in use and the rest count as free: 1000 user ids with 300 listed give 700.
    const xt_32 free_ids = (xt_32)t->ps.total_user_mem_id - (xt_32)r->mid_list_len;
    qlm_atomic_set(&t->ps.total_free_mem_id, free_ids);
    qlm_atomic_set(&t->non_psafe.total_retire_block, (xt_32)blk_ftl_total_retired_blk(dev));
    rvn_log(dev, BLK_MAP, PL_ACT,
            "%s: return len %u update total free mem_id to %d total retire %u total_user_mem_id: %d, open_cold_blk: %d, "
            "open_wl_blk: %d\n",
            fn, (unsigned)r->mid_list_len, (int)free_ids, (unsigned)qlm_atomic_read(&t->non_psafe.total_retire_block),
            (int)t->ps.total_user_mem_id, (int)d->open_cold_blk, (int)d->open_wl_blk);
    // The retired count is not left above the free count: with 5 free and 8 retired it becomes 0,
    // with 700 free and 8 retired it stays 8.
    if (free_ids < qlm_atomic_read(&t->non_psafe.total_retire_block)) qlm_atomic_set(&t->non_psafe.total_retire_block, 0);
    mem_id_mgm_print(d);
    r->mid_list = nullptr;
    qlm_mp_mem_put(rows);
    if (qlm_drive_frozen(d)) return ERROR_ASSERT;
    return rc == ERROR_ASSERT || rc == ERROR_DEVICE_GONE ? rc : NO_ERROR;
}

qlmError fm_queue_open_blocks_for_scan(qlm_mul_drv *drive)
{
    // Empties the fifos that prepare_open_block filled. Each block is passed on with its sequence
    // number as the table holds it now, so this belongs after the table rebuild, which may still
    // change that number. The first error is returned at once, and blocks not yet pulled stay in
    // their fifos.
    rebuild_t *r = drive->gmap.rebuild;
    if (!r) return NO_ERROR;
    for (xt_u32 s = 0; s < OBS_USER_STREAMS; s++) {
        xt_u32 b = 0;
        while (fifo_pull(&r->open_fifo[s], &b)) {
            const qlmError rc =
                open_blk_scan_queue(drive, s, b, drive->gpmem_id->ps.param[b].open_sequence_number);
            if (rc != NO_ERROR) return rc;
        }
    }
    return NO_ERROR;
}

void wait_for_open_user_data_scanng(qlm_mul_drv *drive)
{
    // Does no waiting of its own: it goes through what the scan left for each user stream. A
    // blk_id of 0xFFFFFFFF marks a stream without a report, and if there is no scan record, all
    // user streams are handled that way.
    const char *fn = "wait_for_open_user_data_scanng";
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s: wait work done\n", fn);
    const auto *o = static_cast<const open_blk_scan_s *>(drive->obscan);
    for (xt_u32 s = 0; s < OBS_USER_STREAMS; s++) {
        if (o && o->ml_updt[s].blk_id != 0xFFFFFFFFu) {
            rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s sblock: %d mlog_sz: %d clen_sz: %d\n", fn,
                    (int)o->ml_updt[s].blk_id, (int)o->ml_updt[s].maplog_len, (int)o->ml_updt[s].cmpl_data_len);
            continue;
        }
        open_blk_ml_update none{0xFFFF, 0, 0};
        pf_maplog_update_stream(dev_of(drive), &none, s);
    }
    rvn_log(dev_of(drive), BLK_MAP, PL_ACT, "%s: done\n", fn);
}
