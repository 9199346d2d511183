// Message routing of both kernel libraries: every message carries a drive
// index (255 = no drive), a print module and a level, and goes to the console
// sink and the NAND-log sink with the same arguments; a few milestones also
// go to the extra console.
#pragma once

#include <cstdarg>

#include "qlm_types.h"
#include "rvn_api.h"

#define RVN_NO_DRIVE 255

// Record flags of the NAND log.
typedef enum qlm_log_flags_e {
    LOG_NOCONS = 1,
    LOG_NEWLINE = 2,  // the text ended a line
    LOG_PREFIX = 4,
    LOG_CONT = 8,     // a fragment of a longer line
} qlm_log_flags_e;

// Printed name of each module; entry 50 is "UNKNOWN".
extern const char *const module_names[MODULE_END + 1];

// Console sink: the printer's result when printed, 0 when filtered, -1 when
// refused.
int qld_dbgmsg_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int qld_vdbgmsg_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, va_list args);
// Extra console sink, same results.
int qld_dbgmsg_extra_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int qld_vdbgmsg_extra_1(int err_code, xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt,
                        va_list args);
// NAND-log sink: the length of the stored text, 0 when not taken, -1 for a
// drive without controller.
int qlm_dbgmsg(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int qlm_vdbgmsg(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, va_list args);
// Stores a message for drive 0 without the level and state gates.
int __qlm_vprintk(const char *fmt, va_list args);

// "logs" (rvn_log, rvn_api.h): the console sink, then the NAND-log sink.
// "reports on the extra console": the extra console, then the NAND-log sink.
void rvn_report_extra(xt_u32 devId, xt_u32 module, xt_u32 severity, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Read and change one module's print level of one drive (0 / ignored for a
// drive above 31, a module above 49 or a drive without controller).
xt_u8 rvn_get_debug_level(xt_u8 dev_id, xt_u32 module);
void rvn_set_debug_level(xt_u8 dev_id, xt_u32 module, xt_u8 level);
