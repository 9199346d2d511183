/*
 * Formats one log line at a time in a shared static buffer and passes it to the handler chosen by
 * its type. rvnlog_init writes the fixed program tag into that buffer, builds the retry table and
 * opens the sockets; _rvnlog then filters by level and fills in time, level and message around the
 * tag. While the system log is away, syslog lines are counted as dropped and drive the reconnect.
 * The module's own notices use type 0, the console, so they never recurse into the syslog handler.
 */
#include "rvnlog.h"

#include "tool_env.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int rvnlog_hdlr_type = 0;
int rvnlog_indent = 0;

static time_t clock_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
time_t (*rvnlog_clock)() = clock_seconds;

namespace {

constexpr size_t LINE_SIZE = 4096;
constexpr size_t LINE_LIMIT = 4094; // the guard byte sits at LINE_SIZE - 2
constexpr size_t TIME_AT = 5;       // after "<NNN>"
constexpr size_t TAG_AT = 21;       // after the 15-character time stamp and a blank

const char *const level_names[] = {"EMERG", "ALERT", "CRIT ", "ERROR", "WARN ", "NOTIC", "INFO ", "DEBUG", "DUMP "};

struct reconn_row {
    int wait_s;
    const char *text;
};

// The whole module state; the daemon is one thread.
struct rvnlog_state {
    bool inited = false;
    int level = RVNLOG_NOTICE; // threshold of handler types 0..3
    int event = RVNLOG_NOTICE; // threshold of handler types 4 and 5
    bool short_form = true;
    char line[LINE_SIZE];
    size_t tag_len = 0; // program tag length from TAG_AT
    size_t level_at = 0;
    size_t msg_at = 0;
    size_t line_len = 0;
    int evt_fd = -1;
    int dbg_fd = -1;
    bool stopped = false;
    uint64_t dropped = 0;
    int attempts = 0;
    time_t last_attempt = 0;
    reconn_row sched[65];
} S;

int handle_cout(int type, int level, char *buf);
int handle_none(int type, int level, char *buf);
int handle_syslog(int type, int level, char *buf);

struct handler_row {
    int type;
    const char *name;
    int (*fn)(int, int, char *);
};
// _rvnlog indexes this table by type, so each row must stay at the position of its type number.
const handler_row handlers[RVNLOG_HDLR_MAX] = {
    {0, "COut handler", handle_cout},       {1, "file handler", handle_none},
    {2, "syslog handler", handle_syslog},   {3, "cout and syslog", handle_syslog},
    {4, "syslog", handle_syslog},           {5, "cout and syslog", handle_syslog},
};

// Where the console copy of the line starts: the time stamp once the header
// exists, the buffer's start before initialisation.
const char *console_line(bool short_form)
{
    if (!S.inited)
        return S.line;
    return short_form ? S.line + S.level_at : S.line + TIME_AT;
}

int handle_cout(int, int, char *)
{
    printf("%s\n", console_line(false));
    fflush(stdout);
    return 0;
}

int handle_none(int, int, char *) { return 0; }

int open_socket(const char *what, int *fd, int fail_level, const char *fallback)
{
    std::string path = tool_path("/dev/log");
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        int e = errno;
        if (fallback)
            _rvnlog(0, RVNLOG_ERR, "Failed to create socket for %s due to %s(%d). Using %s for debug log", "/dev/log",
                    strerror(e), e, fallback);
        else
            _rvnlog(0, RVNLOG_ERR, "Failed to create socket for %s due to %s(%d)", "/dev/log", strerror(e), e);
        return 1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        close(s);
        _rvnlog(0, fail_level, "Failed to connect %s due to %s(%d)", "/dev/log", strerror(ENAMETOOLONG), ENAMETOOLONG);
        return 1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        // Saved before close and the logging calls, which may change errno.
        int e = errno;
        close(s);
        if (fallback)
            _rvnlog(0, fail_level, "Failed to connect %s due to %s(%d). Using %s for debug log", "/dev/log", strerror(e),
                    e, fallback);
        else
            _rvnlog(0, fail_level, "Failed to connect %s due to %s(%d)", "/dev/log", strerror(e), e);
        return 1;
    }
    (void)what;
    *fd = s;
    return 0;
}

int socket_for(int type) { return type < 4 ? S.dbg_fd : S.evt_fd; }

int handle_syslog(int type, int level, char *buf)
{
    if (!S.inited)
        return 0; // no header and no sockets yet
    // Type 2 at level 3 gives 168 | 3 = 171, so the head is "<171>", exactly the five bytes
    // reserved before the time stamp.
    int prio = (type < 4 ? 168 : 176) | level;
    char head[8];
    snprintf(head, sizeof(head), "<%03d>", prio);
    memcpy(buf, head, TIME_AT);
    // The reconnect and the resume notice log lines of their own through the one
    // line buffer: this line is kept aside meanwhile.
    std::string line(buf, S.line_len);
    auto restore = [&] {
        memcpy(buf, line.data(), line.size());
        buf[line.size()] = '\0';
        S.line_len = line.size();
    };
    // A line that finds its socket closed triggers the attempt itself; syslog_reconn returns
    // without trying while the wait is still running.
    if (socket_for(type) < 0) {
        syslog_reconn();
        restore();
    }
    int fd = socket_for(type);
    if (fd < 0) {
        S.stopped = true;
        S.dropped++;
        return 0;
    }
    // MSG_DONTWAIT keeps a full socket from blocking the daemon; such a line is dropped instead.
    // MSG_NOSIGNAL turns a lost peer into an error return rather than SIGPIPE.
    ssize_t sent = send(fd, buf, S.line_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        int e = errno;
        // The flag is still false at the first failed send of an outage, so the error is printed
        // once and not for each dropped line.
        if (!S.stopped)
            _rvnlog(0, RVNLOG_ERR, "Failed to send syslog message due to %s(%d)", strerror(e), e);
        S.stopped = true;
        S.dropped++;
        // These two errors mean the peer is gone, so both sockets are closed and the next syslog
        // line starts a reconnect. Other errors keep the sockets open.
        if (e == ENOTCONN || e == ECONNREFUSED)
            syslog_exit();
    } else if (S.stopped) {
        unsigned long long n = S.dropped;
        S.dropped = 0;
        S.stopped = false;
        _rvnlog(0, RVNLOG_NOTICE, "Resume the syslog service, %llu message was drop", n);
    }
    // The console copy below reads the shared buffer, which a notice above may have overwritten,
    // so the line must be put back first.
    restore();
    if (type == 3 || type == 5) {
        printf("%s\n", console_line(S.short_form));
        fflush(stdout);
    }
    return 0;
}

void build_schedule()
{
    // The index is the number of failed attempts in a row: after the fourth failure the wait is 1
    // second, after the 24th 10, after the 32nd 60, and from the 64th on 300.
    for (int i = 0; i < 65; i++) {
        if (i < 4)
            S.sched[i] = {0, "right away"};
        else if (i < 24)
            S.sched[i] = {1, "in 1 sec"};
        else if (i < 32)
            S.sched[i] = {10, "in 10 sec"};
        else if (i < 64)
            S.sched[i] = {60, "in 60 sec"};
        else
            S.sched[i] = {300, "in 5 min"};
    }
}

} // namespace

uint64_t rvnlog_dropped() { return S.dropped; }

int syslog_init()
{
    // Without an event socket the whole start fails; a debug socket that cannot be opened just
    // shares the event descriptor.
    if (open_socket("event", &S.evt_fd, RVNLOG_ERR, nullptr) != 0) {
        S.evt_fd = -1;
        return 1;
    }
    if (open_socket("debug", &S.dbg_fd, RVNLOG_NOTICE, "event-log-fd") != 0)
        S.dbg_fd = S.evt_fd;
    return 0;
}

void syslog_exit()
{
    // After the fallback in syslog_init both fields hold one descriptor, which must not be closed
    // twice.
    if (S.dbg_fd >= 0 && S.dbg_fd != S.evt_fd)
        close(S.dbg_fd);
    if (S.evt_fd >= 0)
        close(S.evt_fd);
    S.dbg_fd = S.evt_fd = -1;
}

void syslog_reconn()
{
    time_t now = rvnlog_clock();
    // With no failure so far the elapsed time becomes zero, and row 0 asks for no wait, so the
    // first attempt runs at once.
    if (S.attempts == 0)
        S.last_attempt = now;
    if (now - S.last_attempt < S.sched[S.attempts].wait_s)
        return;
    syslog_exit();
    if (syslog_init() != 0) {
        S.last_attempt = now;
        if (S.attempts < 64)
            S.attempts++;
        _rvnlog(0, RVNLOG_NOTICE, "syslog reconnect failed, retry cnt %d, next retry %s\n", S.attempts,
                S.sched[S.attempts].text);
    } else {
        S.attempts = 0;
        _rvnlog(0, RVNLOG_NOTICE, "syslog reconnect OK");
    }
    fflush(stdout);
}

int rvnlog_init(const char *name, int hdlr_type)
{
    if (S.inited)
        return 0;
    if (name == nullptr)
        name = program_invocation_short_name;
    int n = snprintf(S.line + TAG_AT, LINE_SIZE - TAG_AT, "%s[%d]: QLMPK", name, static_cast<int>(getpid()));
    S.tag_len = n < 0 ? 0 : static_cast<size_t>(n);
    // snprintf returns the length the full tag would need, even when cut. The cap ends the tag at
    // byte 2047 at the latest, leaving the other half of the line for the message.
    if (TAG_AT + S.tag_len > LINE_LIMIT / 2)
        S.tag_len = LINE_LIMIT / 2 - TAG_AT; // a pathological name never crowds the message out
    S.level_at = TAG_AT + S.tag_len;
    S.msg_at = S.level_at + 7; // level name and ": "
    rvnlog_hdlr_type = (hdlr_type >= 0 && hdlr_type < RVNLOG_HDLR_MAX) ? hdlr_type : 0;
    // Set before syslog_init so that its failure notices get the full header. A failed connection
    // does not fail rvnlog_init; later syslog lines retry it.
    S.inited = true;
    build_schedule();
    syslog_init();
    return 0;
}

int _rvnlog(int type, int level, const char *fmt, ...)
{
    if (type < 0 || type >= RVNLOG_HDLR_MAX || level < 0 || level > RVNLOG_DUMP)
        return 0;
    // Lower numbers are more severe: with a threshold of 5, level 3 passes and level 6 is
    // discarded before any formatting.
    if (level > (type < 4 ? S.level : S.event))
        return 0;
    S.line[LINE_SIZE - 2] = '~';
    S.line[LINE_SIZE - 1] = '\0';
    va_list ap;
    va_start(ap, fmt);
    if (!S.inited) {
        int n = vsnprintf(S.line, LINE_LIMIT + 1, fmt, ap);
        S.line_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), LINE_LIMIT);
    } else {
        time_t t = time(nullptr);
        struct tm tmv;
        localtime_r(&t, &tmv);
        char stamp[32];
        // Gives 15 characters, such as "Mar  5 14:02:09", because %e pads the day with a blank.
        // The fixed offsets rely on this width, so the next format also pads or cuts to 15.
        strftime(stamp, sizeof(stamp), "%h %e %T", &tmv);
        char head[TAG_AT - TIME_AT + 1];
        snprintf(head, sizeof(head), "%-15.15s ", stamp);
        memcpy(S.line + TIME_AT, head, TAG_AT - TIME_AT); // the tag behind it stays from initialisation
        memcpy(S.line + S.level_at, level_names[level], 5);
        memcpy(S.line + S.level_at + 5, ": ", 2);
        int n = vsnprintf(S.line + S.msg_at, LINE_LIMIT + 1 - S.msg_at, fmt, ap);
        // vsnprintf returns the untruncated length, so it is clamped to what was stored; otherwise
        // the terminator and the send would run past the buffer.
        size_t msg = n < 0 ? 0 : std::min(static_cast<size_t>(n), LINE_LIMIT - S.msg_at);
        S.line_len = S.msg_at + msg;
    }
    va_end(ap);
    S.line[S.line_len] = '\0';
    return handlers[type].fn(type, level, S.line);
}

// A threshold of -1 silences handler types 0 to 3, since every accepted level is above it.
void rvnlog_set_level(int level) { S.level = level; }
void rvnlog_set_evt_level(int level) { S.event = level; }
void rvnlog_set_style(bool short_form) { S.short_form = short_form; }

int rvnlog_flush()
{
    if (S.dbg_fd < 0)
        return S.dbg_fd;
    static FILE *stream = nullptr;
    if (stream == nullptr)
        stream = fdopen(S.dbg_fd, "w");
    return stream ? fflush(stream) : -1;
}

const char *RC_getName(int flag) { return flag ? "Error" : "OK"; }
