// The drive's NAND log files. Records are copied into a host double buffer
// under logbuf_lock; the thread "qlm_nand_log_thread" programs every full
// half as one page of superblock 0 through the system-page write path and
// keeps the block after the one being written erased. The shutdown pads and
// programs the half in progress and saves each file's position in the block
// manager's table, which the next checkpoint carries to the flash.
//
// Messages of the log itself go to the console only (drive 255 where the
// drive does not matter): a log that logged into itself would feed on its
// own records.
#include "qlm_nand_log.h"

#include <cstring>

#include "block.h"
#include "cp_writer.h"
#include "ftl_assert.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "rvn_controller.h"
#include "sys_page.h"

namespace {

// Start PBAs of the log blocks, one die-block each, in steps of `step`.
template <xt_u32 N>
struct log_list {
    xt_u32 v[N];
};

template <xt_u32 N>
constexpr log_list<N> log_run(xt_u32 first, xt_u32 step, xt_u32 skip_from = 0, xt_u32 skip_to = 0)
{
    log_list<N> t{};
    xt_u32 pba = first;
    for (xt_u32 i = 0; i < N; i++, pba += step) {
        if (skip_from && pba == skip_from) pba = skip_to;
        t.v[i] = pba;
    }
    return t;
}

// NAND type 0: the 1.6 TB slow list leaves out 0x300 and 0x310.
constexpr auto log_block_slow_1_6TB = log_run<21>(0x290, 0x10, 0x300, 0x320);
constexpr auto log_block_slow_3_2TB = log_run<48>(0x500, 0x10);
constexpr auto log_block_slow_6_4TB = log_run<96>(0xA00, 0x10);
constexpr auto log_block_fast_1_6TB = log_run<7>(0x220, 0x10);
constexpr auto log_block_fast_3_2TB = log_run<16>(0x400, 0x10);
constexpr auto log_block_fast_6_4TB = log_run<32>(0x800, 0x10);
// NAND type 1.
constexpr auto log_blk_slow_3_2TB_TSB = log_run<22>(0x540, 0x20);
constexpr auto log_blk_slow_6_4TB_TSB = log_run<46>(0xA00, 0x20);
constexpr auto log_blk_fast_3_2TB_TSB = log_run<8>(0x440, 0x20);
constexpr auto log_blk_fast_6_4TB_TSB = log_run<16>(0x800, 0x20);
static_assert(log_block_slow_1_6TB.v[6] == 0x2F0 && log_block_slow_1_6TB.v[7] == 0x320 &&
              log_block_slow_1_6TB.v[20] == 0x3F0);
static_assert(log_block_slow_3_2TB.v[47] == 0x7F0 && log_block_slow_6_4TB.v[95] == 0xFF0);
static_assert(log_block_fast_1_6TB.v[6] == 0x280 && log_block_fast_3_2TB.v[15] == 0x4F0 &&
              log_block_fast_6_4TB.v[31] == 0x9F0);
static_assert(log_blk_slow_3_2TB_TSB.v[21] == 0x7E0 && log_blk_slow_6_4TB_TSB.v[45] == 0xFA0);
static_assert(log_blk_fast_3_2TB_TSB.v[7] == 0x520 && log_blk_fast_6_4TB_TSB.v[15] == 0x9E0);

constexpr xt_u8 NAND_LOG_DEV = RVN_NO_DRIVE;
// Pause between offers of a page write the command queue cannot take yet.
constexpr xt_u64 SUBMIT_RETRY_US = 100;
// Longest sleep of a wait for completions before the wait looks at the
// drive's state again (ticks).
constexpr long CB_WAIT_TICKS = 10;
// Slices of CB_WAIT_TICKS the shutdown waits for a page write at most
// (about ten seconds).
constexpr int FLUSH_WAIT_SLICES = 60;

template <typename... A>
void nlog(const char *fmt, A... a)
{
    qld_dbgmsg_1(0, NAND_LOG_DEV, NAND_PRINT, PL_ACT, fmt, a...);
}

bool no_log_type(xt_u8 t) { return t == 2 || t == 3 || t == 5; }

nand_log_t *log_of(rvn_controller *ccp) { return ccp ? ccp->nand_log_print.log : nullptr; }

log_file_t *file_of(nand_log_t *log, xt_u32 file_type)
{
    if (!log || file_type >= LOG_FILE_NUM) return nullptr;
    const xt_u32 idx = log->log_file[file_type];
    qlm_nand_log_file_grp_t *g = log->nand_log_files;
    if (!g || idx >= g->log_file_cur) return nullptr;
    log_file_t *f = &g->log_files[idx];
    return f->dram_buffer && f->ring ? f : nullptr;
}

xt_u32 half_size(const rvn_controller *ccp) { return ccp->sw_cfg.nand_log_each_buf_size; }

xt_u32 page_of(const rvn_controller *ccp, xt_u32 pba)
{
    return (xt_u32)((pba >> ccp->cf.sw_off_pg) & ccp->cf.sw_mask_pg);
}

const logfile_block_map_t *block_map(xt_u8 nand_type)
{
    return nand_type == 0 ? g_logfile_blockmap : nand_type == 1 ? g_logfile_blockmap_tsb : nullptr;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

int log_file_create(rvn_controller *ccp, nand_log_t *log, const logfile_block_map_t &map, xt_u32 write_cbs)
{
    qlm_nand_log_file_grp_t *g = log->nand_log_files;
    if (g->log_file_cur >= LOG_FILE_NUM || g->log_files[g->log_file_cur].status != LOG_FILE_UNUSED) return -1;
    const xt_u32 B = half_size(ccp);
    log_file_t *f = &g->log_files[g->log_file_cur];
    f->dram_buffer = (dram_buff_t *)qlm_malloc(sizeof(dram_buff_t));
    f->ring = (nand_ring_buf_t *)qlm_malloc(sizeof(nand_ring_buf_t));
    nand_ring_buf_elem_t *elems = (nand_ring_buf_elem_t *)qlm_malloc(sizeof(nand_ring_buf_elem_t) * map.nblocks);
    xt_u8 *data = (xt_u8 *)qlm_valloc(2 * (size_t)B);
    if (!f->dram_buffer || !f->ring || !elems || !data) {
        qlm_mfree(f->dram_buffer);
        qlm_mfree(f->ring);
        qlm_mfree(elems);
        qlm_vfree(data);
        f->dram_buffer = nullptr;
        f->ring = nullptr;
        return -1;
    }
    for (xt_u32 i = 0; i < map.nblocks; i++) elems[i] = {map.block_list[i], map.block_list[i], LOG_BLK_UNUSED};
    f->ring->blk = elems;
    f->ring->blk_num = map.nblocks;
    f->ring->cur_wr_blk = f->ring->cur_erase_blk = 0;
    dram_buff_t *d = f->dram_buffer;
    d->data = data;
    nlog("log_file->dram_buffer->data: %p\n", (void *)data);
    for (int h = 0; h < 2; h++) {
        d->b_info[h].addr = data + (size_t)h * B;
        qlm_atomic_set(&d->b_info[h].status, LOG_FILE_ALLOC);
    }
    f->write_cbs = write_cbs;
    f->qlm_dev_id = ccp->rvn_devID;
    f->log = log;
    return (int)g->log_file_cur++;
}

void free_file(log_file_t *f)
{
    if (f->dram_buffer) qlm_vfree(f->dram_buffer->data);
    qlm_mfree(f->dram_buffer);
    if (f->ring) qlm_mfree(f->ring->blk);
    qlm_mfree(f->ring);
    f->dram_buffer = nullptr;
    f->ring = nullptr;
}

// The files, their group and the log record.
void free_log(nand_log_t *log)
{
    for (xt_u32 i = 0; i < log->nand_log_files->log_file_cur; i++) free_file(&log->nand_log_files->log_files[i]);
    qlm_mfree(log->nand_log_files);
    qlm_mfree(log);
}

// ---------------------------------------------------------------------------
// Ring
// ---------------------------------------------------------------------------

// Next element after i that is not a bad block (i itself when all are).
xt_u32 ring_next(const nand_ring_buf_t *r, xt_u32 i)
{
    for (xt_u32 k = 1; k <= r->blk_num; k++) {
        const xt_u32 j = (i + k) % r->blk_num;
        if (r->blk[j].state != LOG_BLK_BAD_BLOCK) return j;
    }
    return i;
}

// Erase of one ring element; the context names the element so that a late
// completion never marks another one.
struct erase_ctx {
    nand_log_owed_t owed;  // on the log's list while the card owes the completion
    log_file_t *file;
    xt_u32 elem;
    nand_log_print_t *lp;
};

// A page write or erase of the log handed to the card: the shutdown waits
// for its completion before it frees what the completion touches.
int cbs_idle(void *arg) { return qlm_atomic_read(&static_cast<nand_log_print_t *>(arg)->cbs_in_flight) == 0; }

int cbs_idle_or_gone(void *arg)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(arg);
    return cbs_idle(&ccp->nand_log_print) || qlm_atomic_read(&ccp->flag_dev_freeze) ||
           qlm_atomic_read(&ccp->surprising_remove);
}

// A command about to be handed to the card: counted and listed as owed, so
// that the drive's release can free its context if no completion ever comes.
void cb_started(nand_log_print_t *lp, nand_log_t *log, nand_log_owed_t *o, void *ctx)
{
    o->ctx = ctx;
    qlm_atomic_inc(&lp->cbs_in_flight);
    unsigned long flags;
    linux_spin_lock_irqsave(&log->owed_lock, &flags);
    qlm_list_add_tail(&o->link, &log->owed);
    linux_spin_unlock_irqrestore(&log->owed_lock, flags);
}

// The card owes nothing more for the command (it answered, or never took
// it): off the list, before its context is freed.
void owed_paid(nand_log_t *log, nand_log_owed_t *o)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&log->owed_lock, &flags);
    qlm_list_del_init(&o->link);
    linux_spin_unlock_irqrestore(&log->owed_lock, flags);
}

// The last step of a completion (or of a command the card never took): after
// it, nothing of the log may be touched.
void cb_ended(nand_log_print_t *lp)
{
    qlm_atomic_dec(&lp->cbs_in_flight);
    linux_wake_up(&lp->cbs_idle);
}

qlmError nand_log_blk_erase_cb(qlmError, void *context, xt_u32)
{
    erase_ctx *e = static_cast<erase_ctx *>(context);
    log_file_t *f = e->file;
    rvn_controller *ccp = rvn_get_ctrl(f->qlm_dev_id);
    if (!ccp || qlm_atomic_read(&ccp->nand_log_print.thread_exited) || !f->ring) {
        nlog("%s Thread has already exited\n", "nand_log_blk_erase_cb");
    } else {
        nand_ring_buf_elem_t *b = &f->ring->blk[e->elem];
        b->cur_wr_pba = b->start_pba;
        b->state = LOG_BLK_ERASED;
        linux_wake_up(&f->log->cb_wait);
    }
    nand_log_print_t *lp = e->lp;
    owed_paid(f->log, &e->owed);
    qlm_mfree(e);
    cb_ended(lp);
    return NO_ERROR;
}

void erase_elem(rvn_controller *ccp, log_file_t *f, xt_u32 elem)
{
    if (!ccp->pfp_mgr) return;
    erase_ctx *e = (erase_ctx *)qlm_malloc(sizeof(erase_ctx));
    if (!e) return;
    e->file = f;
    e->elem = elem;
    e->lp = &ccp->nand_log_print;
    cb_started(e->lp, f->log, &e->owed, e);
    const qlmError r = erase_single_block(ccp->pfp_mgr, f->ring->blk[elem].start_pba, nand_log_blk_erase_cb, e, 8);
    if (r != NO_ERROR) {
        nlog("%s erase of log block 0x%x refused: %d\n", "qlm_nand_log", f->ring->blk[elem].start_pba, r);
        owed_paid(f->log, &e->owed);
        qlm_mfree(e);
        cb_ended(&ccp->nand_log_print);
    }
}

struct erased_wait {
    rvn_controller *ccp;
    nand_ring_buf_elem_t *b;
};

int erased_or_gone(void *arg)
{
    erased_wait *w = static_cast<erased_wait *>(arg);
    return w->b->state == LOG_BLK_ERASED || qlm_atomic_read(&w->ccp->flag_dev_freeze) ||
           qlm_atomic_read(&w->ccp->surprising_remove);
}

// The writer moves into element `elem`. A block that is not erased yet (its
// erase was refused or is still on its way) is erased now and waited for:
// programming a block that was not erased would corrupt its pages.
bool enter_block(rvn_controller *ccp, log_file_t *f, xt_u32 elem)
{
    nand_ring_buf_elem_t *b = &f->ring->blk[elem];
    if (b->state != LOG_BLK_ERASED) {
        nlog("%s log block 0x%x not erased yet (state %d)\n", "qlm_nand_log", b->start_pba, b->state);
        erase_elem(ccp, f, elem);
        erased_wait w{ccp, b};
        for (int i = 0; i < 100 && !erased_or_gone(&w); i++)
            qlm_thread_wait_event_timeout(&f->log->cb_wait, erased_or_gone, &w, CB_WAIT_TICKS);
        if (b->state != LOG_BLK_ERASED) return false;
    }
    b->state = LOG_BLK_PROGRAMMING;
    return true;
}

// Page to program next, advancing the ring past it first. False when no
// erased block could be reached: nothing may be programmed then.
bool take_page(rvn_controller *ccp, log_file_t *f, xt_u32 *pba)
{
    nand_ring_buf_t *r = f->ring;
    nand_ring_buf_elem_t *cur = &r->blk[r->cur_wr_blk];
    *pba = cur->cur_wr_pba;
    nlog("Current pba: 0x%x blk: %d\n", *pba, r->cur_wr_blk);
    if (page_of(ccp, *pba) + 1 < ccp->cf.num_pg) {
        cur->cur_wr_pba += 1u << ccp->cf.sw_off_pg;
        return true;
    }
    cur->cur_wr_pba = cur->start_pba;
    r->cur_wr_blk = ring_next(r, r->cur_wr_blk);
    const bool ok = enter_block(ccp, f, r->cur_wr_blk);
    r->cur_erase_blk = ring_next(r, r->cur_wr_blk);
    if (r->blk[r->cur_erase_blk].state != LOG_BLK_ERASED) erase_elem(ccp, f, r->cur_erase_blk);
    return ok;
}

// ---------------------------------------------------------------------------
// Page writes
// ---------------------------------------------------------------------------

void page_done(log_buf_cb_cntx_t *c)
{
    log_file_t *f = c->log_file;
    qlm_atomic_set(&f->dram_buffer->b_info[c->which_buff].status, LOG_FILE_ALLOC);
    if (c->pad_data) {
        nlog("%s pad_data: %d\n", "nand_log_write_cb", c->pad_data);
        qlm_atomic_set(&f->waiting_for_cbs, 0);
    }
    nand_log_t *log = f->log;
    nand_log_print_t *lp = c->lp;
    owed_paid(log, &c->owed);
    qlm_mfree(c);
    linux_wake_up(&log->cb_wait);
    cb_ended(lp);
}

// Adds n completions; the one that reaches the page's count ends the write.
void count_cbs(log_buf_cb_cntx_t *c, xt_u32 n)
{
    const xt_u32 want = c->log_file->write_cbs;
    if ((xt_u32)qlm_atomic_add_return((xt_32)n, &c->num_cbs) == want) page_done(c);
}

// The status is not examined: a page that failed to program is lost, the
// log goes on with the next one.
qlmError nand_log_write_cb(qlmError, void *context, xt_u32)
{
    count_cbs(static_cast<log_buf_cb_cntx_t *>(context), 1);
    return NO_ERROR;
}

// Programs half h of file f at the file's next page.
void program_half(rvn_controller *ccp, log_file_t *f, xt_u32 h, xt_u32 pad)
{
    buf_info_t *bi = &f->dram_buffer->b_info[h];
    qlm_atomic_set(&bi->status, LOG_FILE_BUF_IN_PRG);
    xt_u32 pba = 0;
    log_buf_cb_cntx_t *c = (log_buf_cb_cntx_t *)qlm_malloc(sizeof(log_buf_cb_cntx_t));
    if (!c || !ccp->pfp_mgr || !take_page(ccp, f, &pba)) {
        // The page is given up; its half is free again.
        qlm_mfree(c);
        qlm_atomic_set(&bi->status, LOG_FILE_ALLOC);
        if (pad) qlm_atomic_set(&f->waiting_for_cbs, 0);
        return;
    }
    c->which_buff = h;
    c->log_file = f;
    c->pad_data = pad;
    c->lp = &ccp->nand_log_print;
    const xt_u32 units = half_size(ccp) / 4096;
    for (;;) {
        xt_u32 lost = 0;
        cb_started(c->lp, f->log, &c->owed, c);
        const qlmError r =
            cp_wr_fcmd_submit_b17(ccp->pfp_mgr, bi->addr, pba, units, 1, 0, 0xFFFF, c, nand_log_write_cb, &lost);
        if (r == NO_ERROR) {
            // Completions the driver will never send still count, so that the
            // half does not stay in programming for ever.
            if (lost) count_cbs(c, lost);
            return;
        }
        // Only a full queue clears by itself; any other refusal (and a drive
        // that froze or went away meanwhile) gives the page up.
        if (r != ERROR_ACT_IS_FULL || qlm_atomic_read(&ccp->flag_dev_freeze) ||
            qlm_atomic_read(&ccp->surprising_remove)) {
            nlog("%s page 0x%x not written: %d\n", "qlm_nand_log", pba, r);
            owed_paid(f->log, &c->owed);
            qlm_mfree(c);
            cb_ended(&ccp->nand_log_print);
            qlm_atomic_set(&bi->status, LOG_FILE_ALLOC);
            if (pad) qlm_atomic_set(&f->waiting_for_cbs, 0);
            return;
        }
        owed_paid(f->log, &c->owed);
        cb_ended(&ccp->nand_log_print);
        qlm_usleep(SUBMIT_RETRY_US);
    }
}

// ---------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------

int qlm_nand_log_wei_cond_func(void *arg)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(arg);
    nand_log_t *log = log_of(ccp);
    return linux_kthread_should_stop() || (log && qlm_atomic_read(&log->flush_required));
}

int qlm_nand_log(void *arg)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(arg);
    nand_log_print_t *lp = &ccp->nand_log_print;
    nand_log_t *log = lp->log;
    while (!linux_kthread_should_stop()) {
        qlm_thread_wait_event_interruptible(&lp->log_wait, qlm_nand_log_wei_cond_func, ccp);
        if (linux_kthread_should_stop()) break;
        nlog("thread woken up flush_required: %d nand_log_init_done: %d\n", qlm_atomic_read(&log->flush_required),
             qlm_atomic_read(&lp->init_done));
        if (!qlm_atomic_read(&log->flush_required)) continue;
        // Cleared before the visit: a half closed meanwhile sets it again.
        qlm_atomic_set(&log->flush_required, 0);
        for (xt_u32 ft = 0; ft < LOG_FILE_NUM; ft++) {
            log_file_t *f = file_of(log, ft);
            if (!f) continue;
            for (xt_u32 h = 0; h < 2; h++)
                if (qlm_atomic_read(&f->dram_buffer->b_info[h].status) == LOG_FILE_BUF_FULL) program_half(ccp, f, h, 0);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------

struct flush_wait {
    rvn_controller *ccp;
    log_file_t *f;
    int what;  // 0: other half free, 1: no half in flight, 2: padded page written
    xt_u32 other;
};

int flush_cond(void *arg)
{
    flush_wait *w = static_cast<flush_wait *>(arg);
    if (qlm_atomic_read(&w->ccp->surprising_remove) || qlm_atomic_read(&w->ccp->flag_dev_freeze)) return 1;
    const dram_buff_t *d = w->f->dram_buffer;
    switch (w->what) {
    case 0:
        return qlm_atomic_read(&d->b_info[w->other].status) == LOG_FILE_ALLOC;
    case 1:
        for (const buf_info_t &b : d->b_info) {
            const xt_32 s = qlm_atomic_read(&b.status);
            if (s == LOG_FILE_BUF_FULL || s == LOG_FILE_BUF_IN_PRG) return 0;
        }
        return 1;
    default:
        return qlm_atomic_read(&w->f->waiting_for_cbs) == 0;
    }
}

// Sleeps until the condition holds; the completions wake the queue. False
// when the drive was removed or frozen meanwhile, or when the completions do
// not come within the limit (the shutdown then goes on without them).
bool wait_flush(flush_wait *w)
{
    for (int i = 0; i < FLUSH_WAIT_SLICES && !flush_cond(w); i++)
        qlm_thread_wait_event_timeout(&w->f->log->cb_wait, flush_cond, w, CB_WAIT_TICKS);
    if (!flush_cond(w)) {
        nlog("%s no completion of the log's page write, step %d\n", "qlm_nand_log_exit", w->what);
        return false;
    }
    return !qlm_atomic_read(&w->ccp->surprising_remove) && !qlm_atomic_read(&w->ccp->flag_dev_freeze);
}

void pad_remaining_buffer_for_gracefulsd(rvn_controller *ccp, xt_u32 ft)
{
    log_file_t *f = file_of(log_of(ccp), ft);
    if (!f) return;
    dram_buff_t *d = f->dram_buffer;
    const xt_u32 B = half_size(ccp);
    const xt_u32 n = d->log_next_idx;
    flush_wait w{ccp, f, 0, 0};
    if (n != 0 && n != B && n != 2 * B) {
        const xt_u32 h = n < B ? 0 : 1;
        memset(d->data + n, 0, (size_t)(h + 1) * B - n);
        w.other = 1 - h;
        if (!wait_flush(&w)) return;
        qlm_atomic_set(&f->waiting_for_cbs, 1);
        program_half(ccp, f, h, 1);
        // The next record of a later start would go to a fresh page.
        d->log_next_idx = h == 0 ? B : 0;
        d->cur_nand_write_pos = 1 - h;
    } else {
        w.what = 1;
        if (!wait_flush(&w)) return;
    }
    const nand_ring_buf_t *r = f->ring;
    BLOCK_MANAGER *bm = ccp->blk_ctrl ? &ccp->blk_ctrl->block_manager : nullptr;
    if (bm) {
        nand_log_update_param *u = &bm->update_parm[ft];
        // A running checkpoint copies the record live: stored whole.
        __atomic_store_n(&u->nand_log_cur_wr_blk, r->cur_wr_blk, __ATOMIC_RELAXED);
        __atomic_store_n(&u->nand_log_cur_erase_blk, r->cur_erase_blk, __ATOMIC_RELAXED);
        __atomic_store_n(&u->nand_log_cur_pba, r->blk[r->cur_wr_blk].cur_wr_pba, __ATOMIC_RELAXED);
    }
    nlog("%s cur_wr_blk: %d cur_erase_blk: %d cur_wr_pba: 0x%x log_next_idx: %d\n",
         "pad_remaining_buffer_for_gracefulsd", r->cur_wr_blk, r->cur_erase_blk, r->blk[r->cur_wr_blk].cur_wr_pba, n);
    w.what = 2;
    (void)wait_flush(&w);
}

// ---------------------------------------------------------------------------
// Reading back
// ---------------------------------------------------------------------------

// The completion of a checked direct read writes its verdict into the first
// word of its context.
struct read_wait {
    xt_u32 code;  // NO_ERROR, ERROR_ERASED_PAGE, ERROR_CRC or ERROR_READ_ERROR
    qlmError status;
    qlm_completion_t done;
};
static_assert(offsetof(read_wait, code) == 0);

qlmError dump_read_cb(qlmError status, void *context, xt_u32)
{
    read_wait *w = static_cast<read_wait *>(context);
    w->status = status;
    linux_complete(&w->done);
    return NO_ERROR;
}

enum read_result { PAGE_READ = 1, PAGE_ERASED = 0, PAGE_NOT_READ = -1, PAGE_FAILED = -2 };

read_result read_page(xt_u8 dev, xt_u32 pba, xt_u8 *buf, xt_u32 units)
{
    read_wait w{};
    linux_init_completion(&w.done);
    if (blk_ftl_direct_read(dev, buf, pba, units, RAID_CRC_CHECK, 0, dump_read_cb, CP_BLK_FTL_DIRECT_READ, &w) != 0)
        return PAGE_NOT_READ;
    linux_wait_for_completion(&w.done);
    if (w.code == ERROR_ERASED_PAGE) return PAGE_ERASED;
    return w.code == NO_ERROR && w.status == NO_ERROR ? PAGE_READ : PAGE_FAILED;
}

}  // namespace

const logfile_block_map_t g_logfile_blockmap[8] = {
    {log_block_slow_1_6TB.v, 21}, {log_block_slow_3_2TB.v, 48}, {log_block_slow_6_4TB.v, 96}, {nullptr, 0},
    {log_block_fast_1_6TB.v, 7},  {log_block_fast_3_2TB.v, 16}, {log_block_fast_6_4TB.v, 32}, {nullptr, 0},
};

const logfile_block_map_t g_logfile_blockmap_tsb[8] = {
    {nullptr, 0}, {log_blk_slow_3_2TB_TSB.v, 22}, {log_blk_slow_6_4TB_TSB.v, 46}, {nullptr, 0},
    {nullptr, 0}, {log_blk_fast_3_2TB_TSB.v, 8},  {log_blk_fast_6_4TB_TSB.v, 16}, {nullptr, 0},
};

int nand_log_capacity_class(xt_u32 gb)
{
    switch (gb) {
    case 1600: case 1920: case 2000: return 0;
    case 3200: case 3840: case 4000: return 1;
    case 6400: case 7680: case 8000: return 2;
    case 12800: case 15400: return 3;
    default: return -1;
    }
}

void qlm_nand_log_init(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    nand_log_print_t *lp = &ccp->nand_log_print;
    linux_init_waitqueue_head(&lp->log_wait);
    linux_init_waitqueue_head(&lp->cbs_idle);
    qlm_atomic_set(&lp->cbs_in_flight, 0);
    __linux_spin_lock_init(&lp->logbuf_lock);
    memset(&lp->cont, 0, sizeof(lp->cont));
    qlm_atomic_set(&lp->init_done, 0);
    qlm_atomic_set(&lp->should_stop, 0);
    qlm_atomic_set(&lp->thread_exited, 0);
    const xt_u8 t = ccp->cf.nand_type;
    if (no_log_type(t) || lp->log || half_size(ccp) == 0) return;

    int c = nand_log_capacity_class(ccp->cf.card_capacity);
    if (c < 0) {
        nlog("Unsupported cpcty: %u\n", ccp->cf.card_capacity);
        c = 0;
    }
    nlog("Nand log print detected cpcty: %u\n", ccp->cf.card_capacity);
    if (t == 1 && c == 0) nlog("Unsupported cpcty for TSB nand: %u %d\n", ccp->cf.card_capacity, c);
    const logfile_block_map_t *map = block_map(t);
    // A card without block lists for its class keeps no NAND log: nothing
    // may be programmed or erased where no log blocks are reserved.
    if (!map || !map[c].block_list || !map[c + 4].block_list) {
        nlog("%s no log blocks for cpcty %u, nand type %d\n", "qlm_nand_log_init", ccp->cf.card_capacity, t);
        return;
    }

    nand_log_t *log = (nand_log_t *)qlm_malloc(sizeof(nand_log_t));
    qlm_nand_log_file_grp_t *g = (qlm_nand_log_file_grp_t *)qlm_malloc(sizeof(qlm_nand_log_file_grp_t));
    if (!log || !g) {
        qlm_mfree(log);
        qlm_mfree(g);
        return;
    }
    log->nand_log_files = g;
    linux_init_waitqueue_head(&log->cb_wait);
    __linux_spin_lock_init(&log->owed_lock);
    QLM_INIT_LIST_HEAD(&log->owed);
    qlm_atomic_set(&log->flush_required, 0);
    const xt_u32 cbs = cp_page_write_cmpls(ccp, 0);
    const int slow = log_file_create(ccp, log, map[c], cbs);
    const int fast = slow < 0 ? -1 : log_file_create(ccp, log, map[c + 4], cbs);
    if (slow < 0 || fast < 0) {
        for (log_file_t &f : g->log_files) free_file(&f);
        qlm_mfree(g);
        qlm_mfree(log);
        nlog("%s Cann't get memory for the log files\n", "qlm_nand_log_init");
        return;
    }
    log->log_file[LOG_FILE_SLOW] = (xt_u32)slow;
    log->log_file[LOG_FILE_FAST] = (xt_u32)fast;
    lp->log = log;
    if (!qlm_thread_create(&lp->log_thread, qlm_nand_log, ccp, "qlm_nand_log_thread")) {
        nlog("%s Cann't start the log thread\n", "qlm_nand_log_init");
        lp->log = nullptr;
        for (log_file_t &f : g->log_files) free_file(&f);
        qlm_mfree(g);
        qlm_mfree(log);
        return;
    }
    nlog("%s init done\n", "qlm_nand_log_init");
}

void qlm_log_file_write(xt_u8 dev_id, xt_u32 file_type, xt_u32 module, xt_u32 severity, xt_u32 flags,
                        xt_u64 ts_nsec, const char *text, xt_u32 text_len)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    nand_log_t *log = log_of(ccp);
    if (!log || no_log_type(ccp->cf.nand_type)) return;
    log_file_t *f = file_of(log, file_type);
    if (!f) {
        FTL_ASSERT(ccp);
        return;
    }
    dram_buff_t *d = f->dram_buffer;
    const xt_u32 B = half_size(ccp);
    const xt_u32 s = nand_log_record_size(text_len);
    if (s + sizeof(msg_info) >= B) return;  // a record that no page can hold
    xt_u32 n = d->log_next_idx;
    const xt_u32 end = n < B ? B : 2 * B;
    if (n + s + sizeof(msg_info) >= end) {
        const xt_u32 h = n < B ? 0 : 1;
        // Never write into a half that is waiting or being programmed.
        if (qlm_atomic_read(&d->b_info[1 - h].status) != LOG_FILE_ALLOC) return;
        memset(d->data + n, 0, sizeof(msg_info));
        qlm_atomic_set(&d->b_info[h].status, LOG_FILE_BUF_FULL);
        qlm_atomic_set(&log->flush_required, 1);
        d->cur_nand_write_pos = 1 - h;
        n = h == 0 ? B : 0;
        linux_wake_up_interruptible(&ccp->nand_log_print.log_wait);
    }
    msg_info hdr{};
    xt_32 tz = 0;
    if (ts_nsec == 0) linux_get_ts_and_tz(&ts_nsec, &tz);
    hdr.ts_nsec = ts_nsec;
    hdr.len = (xt_u16)s;
    hdr.text_len = (xt_u16)text_len;
    hdr.flags = (xt_u8)flags;
    hdr.module = (xt_u8)module;
    hdr.tz_adj = (xt_16)tz;
    hdr.severity = severity;
    xt_u8 *p = d->data + n;
    memcpy(p, &hdr, sizeof(hdr));
    memcpy(p + sizeof(hdr), text, text_len);
    memset(p + sizeof(hdr) + text_len, 0, s - sizeof(hdr) - text_len);
    // The oldest records still held are those after the space just taken.
    if (d->log_next_seq > 0 && d->log_first_idx >= n && d->log_first_idx < n + s + sizeof(msg_info)) {
        d->log_first_idx = n + s;
        d->log_first_seq = d->log_next_seq;
    }
    d->log_next_seq++;
    d->log_next_idx = n + s;
}

void qlm_nand_log_exit(xt_u8 dev_id, xt_u8 from_assert_exit)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // The log's buffers go with the log, whatever the type the descriptor
    // names by now (a controller may take its card's descriptor after the
    // log was made).
    if (!ccp || (no_log_type(ccp->cf.nand_type) && !ccp->nand_log_print.log)) return;
    nand_log_print_t *lp = &ccp->nand_log_print;
    if (qlm_atomic_read(&lp->thread_exited)) {
        nlog("%s Thread has already exited\n", "qlm_nand_log_exit");
        return;
    }
    // Records stop here; an append in progress holds logbuf_lock, which is
    // taken once so that it has ended before the buffers are touched.
    qlm_atomic_set(&lp->init_done, 0);
    unsigned long flags;
    linux_spin_lock_irqsave(&lp->logbuf_lock, &flags);
    linux_spin_unlock_irqrestore(&lp->logbuf_lock, flags);
    if (!lp->log) {
        qlm_atomic_set(&lp->thread_exited, 1);
        return;
    }
    if (!qlm_atomic_read(&ccp->surprising_remove) && !from_assert_exit) {
        for (xt_u32 ft = 0; ft < LOG_FILE_NUM; ft++) {
            if (qlm_atomic_read(&ccp->surprising_remove)) break;
            pad_remaining_buffer_for_gracefulsd(ccp, ft);
        }
    }
    if (lp->log_thread) {
        linux_kthread_stop(lp->log_thread);
        lp->log_thread = nullptr;
    }
    qlm_atomic_set(&lp->thread_exited, 1);
    nand_log_t *log = lp->log;
    linux_spin_lock_irqsave(&lp->logbuf_lock, &flags);
    lp->log = nullptr;
    linux_spin_unlock_irqrestore(&lp->logbuf_lock, flags);
    // A completion still on its way (after an assert) marks its half and
    // wakes the log's queue: the files stay until it has ended. A frozen
    // drive drops what the card still owes and a removed one may never get
    // it: no waiting there. Files a completion may still come for are kept
    // (a late one marks them safely), and the drive's release frees them
    // with what is still owed (qlm_nand_log_release).
    for (int i = 0; i < FLUSH_WAIT_SLICES && !cbs_idle_or_gone(ccp); i++)
        qlm_thread_wait_event_timeout(&lp->cbs_idle, cbs_idle_or_gone, ccp, CB_WAIT_TICKS);
    if (!cbs_idle(lp)) {
        nlog("%s %d completions of the log never came: its files are kept\n", "qlm_nand_log_exit",
             qlm_atomic_read(&lp->cbs_in_flight));
        __atomic_store_n(&lp->kept, log, __ATOMIC_RELEASE);
        return;
    }
    free_log(log);
    nlog("%s exit\n", "qlm_nand_log_exit");
}

void qlm_nand_log_release(rvn_controller *ccp)
{
    if (!ccp) return;
    nand_log_print_t *lp = &ccp->nand_log_print;
    nand_log_t *log = __atomic_exchange_n(&lp->kept, nullptr, __ATOMIC_ACQ_REL);
    if (!log) return;
    // Neither the card nor the driver delivers anything to this drive any
    // more: every command still listed lost its completion for good.
    qlm_list_head owed;
    QLM_INIT_LIST_HEAD(&owed);
    unsigned long flags;
    linux_spin_lock_irqsave(&log->owed_lock, &flags);
    while (!qlm_list_empty(&log->owed)) {
        qlm_list_head *n = log->owed.next;
        qlm_list_del_init(n);
        qlm_list_add_tail(n, &owed);
    }
    linux_spin_unlock_irqrestore(&log->owed_lock, flags);
    xt_u32 taken = 0;
    while (!qlm_list_empty(&owed)) {
        nand_log_owed_t *o = qlm_list_entry(owed.next, nand_log_owed_t, link);
        qlm_list_del_init(&o->link);
        qlm_mfree(o->ctx);
        qlm_atomic_dec(&lp->cbs_in_flight);
        taken++;
    }
    nlog("%s %u commands of the log never answered: freed with its files\n", "qlm_nand_log_release", taken);
    free_log(log);
}

void log_file_close(xt_u8 dev_id, xt_u32 file_id)
{
    nand_log_t *log = log_of(rvn_get_ctrl(dev_id));
    if (!log || file_id >= log->nand_log_files->log_file_cur) return;
    free_file(&log->nand_log_files->log_files[file_id]);
}

void nand_log_update_info(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    nand_log_t *log = log_of(ccp);
    if (!log || !ccp->blk_ctrl) return;
    const BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    bool fresh = false;
    for (xt_u32 ft = 0; ft < LOG_FILE_NUM; ft++) {
        log_file_t *f = file_of(log, ft);
        if (!f) continue;
        const nand_log_update_param &u = bm->update_parm[ft];
        nand_ring_buf_t *r = f->ring;
        // A saved position outside the ring (a table of another card) is
        // treated as none.
        if (u.nand_log_cur_pba == 0 || u.nand_log_cur_wr_blk >= r->blk_num ||
            u.nand_log_cur_erase_blk >= r->blk_num) {
            nlog("It is a software update\n");
            fresh = true;
            continue;
        }
        r->cur_wr_blk = u.nand_log_cur_wr_blk;
        r->cur_erase_blk = u.nand_log_cur_erase_blk;
        r->blk[r->cur_wr_blk].cur_wr_pba = u.nand_log_cur_pba;
        r->blk[r->cur_wr_blk].state = LOG_BLK_PROGRAMMING;
        r->blk[r->cur_erase_blk].state = LOG_BLK_ERASED;
    }
    if (fresh) nand_log_blk_erase_state(dev_id);
    for (xt_u32 ft = 0; ft < LOG_FILE_NUM; ft++) {
        const log_file_t *f = file_of(log, ft);
        if (!f) continue;
        const nand_ring_buf_t *r = f->ring;
        nlog("%s file_id %d cur_wr_blk: %d cur_erase_blk: %d cur_wr_pba: 0x%x\n", "nand_log_update_info", ft,
             r->cur_wr_blk, r->cur_erase_blk, r->blk[r->cur_wr_blk].cur_wr_pba);
    }
}

void nand_log_blk_erase_state(xt_u8 dev_id)
{
    nand_log_t *log = log_of(rvn_get_ctrl(dev_id));
    if (!log) return;
    for (xt_u32 ft = 0; ft < LOG_FILE_NUM; ft++) {
        log_file_t *f = file_of(log, ft);
        if (!f) continue;
        nand_ring_buf_t *r = f->ring;
        for (xt_u32 i = 0; i < r->blk_num; i++) r->blk[i].state = LOG_BLK_ERASED;
        r->cur_erase_blk = r->blk_num ? (r->cur_erase_blk + 1) % r->blk_num : 0;
    }
    nlog("%s\n", "nand_log_blk_erase_state");
}

xt_u32 nand_log_parse_page(const xt_u8 *page, xt_u32 len, nand_log_record_fn fn, void *ctx)
{
    xt_u32 n = 0;
    for (xt_u32 off = 0; off + sizeof(msg_info) <= len;) {
        msg_info h;
        memcpy(&h, page + off, sizeof(h));
        if (h.len == 0) break;
        if (h.len < sizeof(msg_info) || h.len % 8 || h.len > len - off ||
            (xt_u32)h.text_len + sizeof(msg_info) > h.len)
            break;
        if (fn) fn(ctx, &h, reinterpret_cast<const char *>(page + off + sizeof(msg_info)));
        n++;
        off += h.len;
    }
    return n;
}

xt_64 qlm_nand_log_dump(xt_u8 dev_id, xt_u32 file_type, nand_log_record_fn fn, void *ctx)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl || file_type >= LOG_FILE_NUM || no_log_type(ccp->cf.nand_type)) return -ERROR_INVALID_PARAM;
    int c = nand_log_capacity_class(ccp->cf.card_capacity);
    const logfile_block_map_t *map = block_map(ccp->cf.nand_type);
    if (c < 0) c = 0;
    if (!map) return -ERROR_INVALID_PARAM;
    const logfile_block_map_t &list = map[c + 4 * file_type];
    const xt_u32 B = half_size(ccp);
    if (!list.block_list || B == 0) return -ERROR_INVALID_PARAM;
    // The oldest block is the one after the write block; the block after that
    // is kept erased and reads as empty.
    const nand_log_update_param &u = ccp->blk_ctrl->block_manager.update_parm[file_type];
    const xt_u32 wr = u.nand_log_cur_wr_blk < list.nblocks ? u.nand_log_cur_wr_blk : 0;
    xt_u8 *buf = (xt_u8 *)qlm_valloc(B);
    if (!buf) return -ERROR_MALLOC;
    xt_64 total = 0;
    for (xt_u32 k = 1; k <= list.nblocks; k++) {
        const xt_u32 start = list.block_list[(wr + k) % list.nblocks];
        for (xt_u32 p = 0; p < ccp->cf.num_pg; p++) {
            const xt_u32 pba = start + (p << ccp->cf.sw_off_pg);
            const read_result r = read_page(dev_id, pba, buf, B / 4096);
            if (r == PAGE_NOT_READ) {
                qlm_vfree(buf);
                return -ERROR_READ_ERROR;
            }
            // An unreadable page ends the walk of its block; the next block
            // is read as usual.
            if (r == PAGE_FAILED) nlog("%s page 0x%x unreadable\n", "qlm_nand_log_dump", pba);
            if (r != PAGE_READ) break;
            total += nand_log_parse_page(buf, B, fn, ctx);
        }
    }
    qlm_vfree(buf);
    return total;
}
