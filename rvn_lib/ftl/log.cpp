// Message routing: the gates of the three sinks and the assembly of NAND-log
// records from message fragments.
#include "log.h"

#include <cstring>

#include "osal.h"
#include "qlm_linux_funcs.h"
#include "qlm_nand_log.h"
#include "rvn_controller.h"

// Indexed by module number, so the order has to follow the module values. The last name serves
// messages without a drive whose module is out of range.
const char *const module_names[MODULE_END + 1] = {
    "RVN_ACT",     "RVN_RAID",   "RVN_RCYCLE",  "RVN_PF",      "RVN_WL",        "RVN_RSCRUB",  "RVN_EH",
    "RVN_MAP",     "RVN_RDIS",   "RVN_PERF",    "RVN_READ",    "RVN_WRITE",     "RVN_BLK",     "RVN_FREE",
    "RVN_INIT",    "RVN_LOG",    "RVN_COMP",    "RVN_EC",      "RVN_R2C",       "RVN_FLASHM",  "RVN_B2N",
    "RVN_DIAG",    "RVN_SCHDL",  "RVN_MODEL",   "RVN_SYS",     "NAND_PRINT",    "BLK_SYS",     "BLK_SCHD",
    "BLK_COH",     "BLK_REQ",    "BLK_PERF",    "BLK_GC",      "BLK_MAP",       "BLK_SECURERSE", "BLK_ERH",
    "BLK_RDISTB",  "BLK_PF",     "BLK_TH",      "BLK_MIM",     "BLK_PU",        "BLK_NSPC",    "MURFS_CALL",
    "MURFS_META",  "MURFS_BTREE", "MURFS_XATTR", "MURFS_PF",   "MURFS_DIR",     "MURFS_FILE",  "MURFS_INODE",
    "MURFS_DEFRG", "UNKNOWN",
};

namespace {

// Continuations above this many bytes are flushed (80 % of the buffer).
constexpr xt_32 CONT_FLUSH_LEVEL = RVN_CONT_BUF_SIZE * 80 / 100;

// Both console printers share this signature, which lets console_sink apply one set of gates to
// either of them.
typedef int (*console_printer)(int, xt_u32, xt_u32, const char *, const char *, va_list);

// A module's level, set from the management path while any thread prints.
xt_u8 level_of(const rvn_controller *ccp, xt_u32 module)
{
    // The level is a single byte that guards no other data, so relaxed order is enough: a print
    // racing with a change uses the old or the new level.
    return __atomic_load_n(&ccp->debug_level[module], __ATOMIC_RELAXED);
}

int console_sink(console_printer printer, bool check_probe_sr, int err_code, xt_u32 devId, xt_u32 module,
                 xt_u32 severity, const char *fmt, va_list args)
{
    // Levels are kept in the controller, so a message without a drive passes no level gate, and
    // its module is clamped instead of refused.
    if (devId == RVN_NO_DRIVE) {
        if (module > MODULE_END) module = MODULE_END;
        return printer(err_code, devId, severity, module_names[module], fmt, args);
    }
    // Stricter than above, because module now indexes debug_level.
    if (devId >= QLM_MAX_DRIVES || module >= MODULE_END) return -1;
    rvn_controller *ccp = rvn_get_ctrl(devId);
    if (!ccp) {
        if (check_probe_sr) qlm_printk("QLMPK:%s log system not initialized!", "qld_dbgmsg_1");
        return -1;
    }
    // Larger severities are more verbose: level 3 lets severity 3 through and drops 4.
    if (level_of(ccp, module) < severity) return 0;
    // Errors are held back from the main console while probe_sr is set. The extra console and the
    // NAND log do not make this test.
    if (check_probe_sr && severity == PL_ERR && qlm_atomic_read(&ccp->probe_sr)) return 0;
    return printer(err_code, devId, severity, module_names[module], fmt, args);
}

void store_record(xt_u8 dev, xt_u32 module, xt_u32 severity, xt_u32 flags, const char *text, xt_u32 len)
{
    qlm_log_file_write(dev, LOG_FILE_SLOW, module, severity, flags, 0, text, len);
}

void cont_flush(rvn_controller *ccp, xt_u32 flags)
{
    cont_t *c = &ccp->nand_log_print.cont;
    // An empty buffer gives no record, so callers may flush without looking first.
    if (c->len == 0) return;
    // The record carries the module and severity of the fragment that opened the buffer. Clearing
    // len afterwards frees the buffer for another thread.
    store_record(ccp->rvn_devID, c->module, c->severity, flags, c->buf, (xt_u32)c->len);
    c->flags = flags;
    c->len = 0;
}

// 1 when text joined the continuation buffer.
int cont_add(rvn_controller *ccp, xt_u32 module, xt_u32 severity, const char *text, xt_32 len)
{
    cont_t *c = &ccp->nand_log_print.cont;
    if (c->len == 0) {
        // A text larger than the whole buffer is refused, and the caller stores it as a record of
        // its own.
        if (len > RVN_CONT_BUF_SIZE) return 0;
        // The first fragment fixes module, severity and owner for the whole line; later ones add
        // text alone.
        c->module = (xt_u8)module;
        c->severity = (xt_u8)severity;
        c->owner = linux_get_current();
        c->ts_nsec = qlm_gettimeus();
        c->cons = 0;
    } else if (c->len + len > RVN_CONT_BUF_SIZE) {
        // The pending text goes out first, then the caller stores the refused one, which keeps the
        // pieces in order.
        cont_flush(ccp, LOG_CONT);
        return 0;
    }
    memcpy(c->buf + c->len, text, (size_t)len);
    c->len += len;
    // Flushing early leaves room for the next fragment. The text has been taken, so the result is
    // still 1 even though the buffer is empty again.
    if (c->len > CONT_FLUSH_LEVEL) cont_flush(ccp, LOG_CONT);
    return 1;
}

// Formats one message into the drive's records. Runs under logbuf_lock, which
// guards textbuf and the continuation for every thread of the drive.
// `when_ready`: only while the log is up, looked at under the lock (the log's
// exit clears the mark, then takes the lock once before it pads the buffers).
static int vprintk_emit(rvn_controller *ccp, xt_u32 module, xt_u32 severity, bool when_ready, const char *fmt,
                        va_list args)
{
    nand_log_print_t *lp = &ccp->nand_log_print;
    unsigned long flags;
    linux_spin_lock_irqsave(&lp->logbuf_lock, &flags);
    if (when_ready && qlm_atomic_read(&lp->init_done) != 1) {
        linux_spin_unlock_irqrestore(&lp->logbuf_lock, flags);
        return 0;
    }

    cont_t *c = &lp->cont;
    char *text = c->textbuf;
    // vscnprintf returns the characters really stored, not the length the text would have had, so
    // the last character can be indexed even after truncation.
    xt_32 text_len = vscnprintf(text, sizeof(c->textbuf), fmt, args);
    // Taken before newline and prefix are stripped: a two-character prefix followed by "ab\n"
    // returns 5 while 2 characters are stored.
    const xt_32 printed_len = text_len;
    xt_u32 lflags = 0;
    if (text_len > 0 && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_NEWLINE;
    }
    // Drops a kernel printk level prefix, the byte 1 followed by a level character; the record has
    // its own severity field.
    if (text_len >= 2 && text[0] == '\001' &&
        ((text[1] >= '0' && text[1] <= '7') || text[1] == 'c' || text[1] == 'd')) {
        text += 2;
        text_len -= 2;
    }

    struct qlm_task *self = linux_get_current();
    if (!(lflags & LOG_NEWLINE)) {
        // Another thread's unfinished line is closed first, so texts of two threads do not mix in
        // one record.
        if (c->len != 0 && c->owner != self) cont_flush(ccp, LOG_NEWLINE);
        if (!cont_add(ccp, module, severity, text, text_len))
            store_record(ccp->rvn_devID, module, severity, LOG_CONT, text, (xt_u32)text_len);
    } else {
        // A finished line joins the buffer if this thread opened it. Otherwise it is stored
        // directly and the other thread's fragment stays pending.
        bool stored = false;
        if (c->len != 0 && c->owner == self) {
            stored = cont_add(ccp, module, severity, text, text_len) != 0;
            // Runs even when cont_add refused the text; the buffer was emptied by then and this
            // flush does nothing.
            cont_flush(ccp, LOG_NEWLINE);
        }
        if (!stored) store_record(ccp->rvn_devID, module, severity, LOG_NEWLINE, text, (xt_u32)text_len);
    }

    linux_spin_unlock_irqrestore(&lp->logbuf_lock, flags);
    return printed_len;
}

}  // namespace

int qld_vdbgmsg_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, va_list args)
{
    return console_sink(qlm_ftl_vprintk, true, err_code, devId, module, severity, fmt, args);
}

int qld_dbgmsg_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = qld_vdbgmsg_1(err_code, devId, module, severity, fmt, ap);
    va_end(ap);
    return r;
}

int qld_vdbgmsg_extra_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt,
                        va_list args)
{
    // The false switches off the probe_sr test and the notice about a missing controller.
    return console_sink(qlm_ftl_vprintk_extra, false, err_code, devId, module, severity, fmt, args);
}

int qld_dbgmsg_extra_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = qld_vdbgmsg_extra_1(err_code, devId, module, severity, fmt, ap);
    va_end(ap);
    return r;
}

int qlm_vdbgmsg(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, va_list args)
{
    // RVN_NO_DRIVE is refused here as well, so messages without a drive reach the console but not
    // the NAND log.
    if (module >= MODULE_END || devId >= QLM_MAX_DRIVES) return 0;
    rvn_controller *ccp = rvn_get_ctrl(devId);
    if (!ccp) return -1;
    nand_log_print_t *lp = &ccp->nand_log_print;
    if (qlm_atomic_read(&lp->thread_exited)) return 0;
    xt_u8 t = ccp->cf.nand_type;
    if (t == 2 || t == 3 || t == 5) return 0;
    if (level_of(ccp, module) < severity) return 0;
    // A cheap early exit without the lock; vprintk_emit repeats the test under it, and that one
    // decides.
    if (qlm_atomic_read(&lp->init_done) != 1) return 0;
    return vprintk_emit(ccp, module, severity, true, fmt, args);
}

int qlm_dbgmsg(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = qlm_vdbgmsg(devId, module, severity, fmt, ap);
    va_end(ap);
    return r;
}

int __qlm_vprintk(const char *fmt, va_list args)
{
    rvn_controller *ccp = rvn_get_ctrl(0);
    if (!ccp || !ccp->nand_log_print.log) return 0;
    // The module is all ones because the caller names none. Passing false accepts messages before
    // init_done is set; the log pointer tested above is enough.
    return vprintk_emit(ccp, 0xFFFFFFFFu, PL_ERR, false, fmt, args);
}

void rvn_log(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qld_vdbgmsg_1(0, devId, module, severity, fmt, ap);
    va_end(ap);
    // The first sink has consumed the argument list, so it must be restarted before the second
    // sink formats the same message.
    va_start(ap, fmt);
    qlm_vdbgmsg(devId, module, severity, fmt, ap);
    va_end(ap);
}

void rvn_report_extra(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qld_vdbgmsg_extra_1(0, devId, module, severity, fmt, ap);
    va_end(ap);
    va_start(ap, fmt);
    qlm_vdbgmsg(devId, module, severity, fmt, ap);
    va_end(ap);
}

xt_u8 rvn_get_debug_level(xt_u8 dev_id, xt_u32 module)
{
    if (module >= MODULE_END) return 0;
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? level_of(ccp, module) : 0;
}

void rvn_set_debug_level(xt_u8 dev_id, xt_u32 module, xt_u8 level)
{
    if (module >= MODULE_END) return;
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    // Pairs with the atomic load in level_of, so no lock is needed against printing threads.
    if (ccp) __atomic_store_n(&ccp->debug_level[module], level, __ATOMIC_RELAXED);
}
