// Stand-in for the NAND log files until they are built: records are kept in
// one host buffer of the drive and never programmed into NAND; no log thread
// runs.
#include <cstring>

#include "osal.h"
#include "qlm_linux_funcs.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"

void qlm_nand_log_init(xt_u8 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    nand_log_print_t *lp = &ccp->nand_log_print;
    // Lock and wait queue are set up before the buffer size is looked at, so a drive configured
    // with size 0 has them too.
    __linux_spin_lock_init(&lp->logbuf_lock);
    linux_init_waitqueue_head(&lp->log_wait);
    memset(&lp->cont, 0, sizeof(lp->cont));
    qlm_atomic_set(&lp->init_done, 0);
    qlm_atomic_set(&lp->should_stop, 0);
    qlm_atomic_set(&lp->thread_exited, 0);
    xt_u32 size = ccp->sw_cfg.nand_log_each_buf_size;
    // Size 0 means no log; a log already present is kept.
    if (size == 0 || lp->log) return;
    nand_log_t *log = (nand_log_t *)qlm_malloc(sizeof(nand_log_t));
    if (!log) return;
    log->data = (xt_u8 *)qlm_malloc(size);
    if (!log->data) {
        qlm_mfree(log);
        return;
    }
    log->size = size;
    // Published last, with data and size in place: the append takes a non-null pointer as leave to
    // write.
    lp->log = log;
}

void qlm_log_file_write(xt_u8 dev_id, xt_u32 file_type, xt_u32 module, xt_u32 severity, xt_u32 flags,
                        xt_u64 ts_nsec, const char *text, xt_u32 text_len)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->nand_log_print.log || file_type != LOG_FILE_SLOW) return;
    nand_log_t *log = ccp->nand_log_print.log;
    // A text of 10 bytes takes 24 + 16 = 40 bytes.
    xt_u32 len = (xt_u32)sizeof(msg_info) + ((text_len + 7) & ~7u);
    if (len > log->size) return;
    // Records are not split: one that would pass the end goes to offset 0, over the oldest.
    if (log->next_idx + len > log->size) log->next_idx = 0;  // the page is full: start over
    msg_info hdr{};
    xt_32 tz = 0;
    if (ts_nsec == 0) linux_get_ts_and_tz(&ts_nsec, &tz);
    hdr.ts_nsec = ts_nsec;
    hdr.len = (xt_u16)len;
    hdr.text_len = (xt_u16)text_len;
    hdr.flags = (xt_u8)flags;
    hdr.module = (xt_u8)module;
    hdr.tz_adj = (xt_16)tz;
    hdr.severity = severity;
    xt_u8 *p = log->data + log->next_idx;
    memcpy(p, &hdr, sizeof(hdr));
    memcpy(p + sizeof(hdr), text, text_len);
    memset(p + sizeof(hdr) + text_len, 0, len - sizeof(hdr) - text_len);
    log->next_idx += len;
    // A zeroed header ends the page for a parser, which hides older records behind the newest one
    // after a wrap. With less than 24 bytes left, the page end does that job.
    if (log->next_idx + sizeof(msg_info) <= log->size) memset(log->data + log->next_idx, 0, sizeof(msg_info));
    log->next_seq++;
}

void qlm_nand_log_exit(xt_u8 dev_id, xt_u8 from_assert_exit)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    nand_log_print_t *lp = &ccp->nand_log_print;
    qlm_atomic_set(&lp->init_done, 0);
    qlm_atomic_set(&lp->thread_exited, 1);
    if (lp->log) {
        unsigned long flags;
        linux_spin_lock_irqsave(&lp->logbuf_lock, &flags);
        nand_log_t *log = lp->log;
        // Detached under the append's lock: a writer inside finishes before the free, and a later
        // one finds null and drops its record.
        lp->log = nullptr;
        linux_spin_unlock_irqrestore(&lp->logbuf_lock, flags);
        qlm_mfree(log->data);
        qlm_mfree(log);
    }
}
