// Logging of the host tools: one line per call with a syslog-style header
// (time stamp, program[pid], tag "QLMPK", level name), filtered by level and
// handed to the console, nowhere, or the system log over datagram sockets to
// /dev/log with a spaced-out reconnect when the system log is away.
#pragma once

#include <cstdint>
#include <ctime>

enum {
    RVNLOG_EMERG = 0,
    RVNLOG_ALERT = 1,
    RVNLOG_CRIT = 2,
    RVNLOG_ERR = 3,
    RVNLOG_WARN = 4,
    RVNLOG_NOTICE = 5,
    RVNLOG_INFO = 6,
    RVNLOG_DEBUG = 7,
    RVNLOG_DUMP = 8,
};

// Handler types: 0 console, 1 file (does nothing), 2 syslog debug socket,
// 3 syslog debug socket and console, 4 syslog event socket, 5 syslog event
// socket and console.
enum { RVNLOG_HDLR_MAX = 6 };

extern int rvnlog_hdlr_type; // the handler type every call of the daemon uses
extern int rvnlog_indent;    // indent of nested debug dumps

int rvnlog_init(const char *name, int hdlr_type);
int _rvnlog(int type, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void rvnlog_set_level(int level);
void rvnlog_set_evt_level(int level);
void rvnlog_set_style(bool short_form);
int rvnlog_flush();
int syslog_init();
void syslog_exit();
void syslog_reconn();
const char *RC_getName(int flag);

// Seconds clock of the reconnect schedule; tests replace it.
extern time_t (*rvnlog_clock)();
// Lines dropped while the system log was away (for tests and the resume line).
uint64_t rvnlog_dropped();

#define rvnlog(level, ...) _rvnlog(rvnlog_hdlr_type, (level), __VA_ARGS__)
// Debug lines carry the dump indent, the source file and the line.
#define rvnlog_dbg(level, fmt, ...)                                                                                    \
    _rvnlog(rvnlog_hdlr_type, (level), "%*s[%s:%d] " fmt, rvnlog_indent, "", __FILE_NAME__, __LINE__, ##__VA_ARGS__)
