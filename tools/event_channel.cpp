/*
 * Joins a timer wheel and a descriptor multiplexer behind one global state, ec, which ec_init
 * builds and ec_exit tears down; without it, adding calls answer 2 and deleting calls do nothing.
 * Timer events live in a linked list of records that point to the caller's ec_event, and the wheel
 * calls them back through tevent_cb. Descriptors index a fixed slot table, where fd_read and
 * fd_error look up the caller's callbacks. ec_poll drives both sides with one IOC_Process call.
 */
#include "event_channel.h"

#include "ioc.h"
#include "rvnlog.h"
#include "timer_wheel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int EC_FD_SLOTS = 256;

// EC_IN_CB and EC_DELETED work together: an event deleted from inside its own callback is only
// marked, and tevent_cb frees it once the callback is back.
enum { EC_LIVE = 0x1, EC_IN_CB = 0x2, EC_DELETED = 0x4 };

struct ec_chan_event {
    int periodic;
    int state;
    timer_event *tev;
    ec_event *ev;
    ec_chan_event *next;
};

struct ec_fd_slot {
    bool used;
    void *data;
    ec_fd_cb rcv;
    ec_fd_cb err;
};

struct ecCB {
    ec_fd_slot fds[EC_FD_SLOTS];
    ec_chan_event *events;
    IOC *ioc;
    timer_wheel *wheel;
    uint64_t now;
} *ec;

void unlink_event(ec_chan_event *ce)
{
    for (ec_chan_event **p = &ec->events; *p; p = &(*p)->next) {
        if (*p == ce) {
            *p = ce->next;
            return;
        }
    }
}

void free_event(ec_chan_event *ce)
{
    timer_free(ec->wheel, ce->tev);
    unlink_event(ce);
    delete ce;
}

// Runs the caller's function, then frees a one-shot event or one deleted meanwhile. The state is
// read again after the callback, so ec_del_event must not free the record while EC_IN_CB is set.
void tevent_cb(timer_event *, void *data)
{
    auto *ce = static_cast<ec_chan_event *>(data);
    if (!(ce->state & EC_DELETED)) {
        ce->state |= EC_IN_CB;
        ce->ev->cb(ce->ev->data, ce->ev->arg);
        ce->state &= ~EC_IN_CB;
    }
    if ((ce->state & EC_DELETED) || !ce->periodic)
        free_event(ce); // the wheel only marks the free while the event fires
}

void fd_read(IOC *, int fd, void *, void *, void *)
{
    if (ec && fd < EC_FD_SLOTS && ec->fds[fd].used && ec->fds[fd].rcv)
        ec->fds[fd].rcv(fd, ec->fds[fd].data);
}

void fd_error(IOC *, int fd, void *, void *, void *)
{
    if (ec && fd < EC_FD_SLOTS && ec->fds[fd].used && ec->fds[fd].err)
        ec->fds[fd].err(fd, ec->fds[fd].data);
}

} // namespace

int ec_init(int res_ms, int wheel_type)
{
    if (ec)
        return 5;
    // The parentheses zero the whole state: slots start unused and the event list empty, which
    // ec_exit relies on when a later step fails.
    ec = new (std::nothrow) ecCB();
    if (ec == nullptr) {
        rvnlog(RVNLOG_ERR, "Failed to initialize the in-channel module");
        return 2;
    }
    ec->ioc = IOC_Create();
    ec->now = tbread();
    tbcalibrate();
    if (ec->ioc)
        ec->wheel = (res_ms > 0 && wheel_type >= 0 && wheel_type < 4)
                        ? timer_wheel_alloc(100000, static_cast<uint64_t>(res_ms), static_cast<uint32_t>(wheel_type))
                        : nullptr;
    if (ec->ioc == nullptr || ec->wheel == nullptr) {
        rvnlog(RVNLOG_ERR, "Failed to initialize the in-channel module");
        ec_exit();
        return 2;
    }
    // Passes the address of now, not its value, so ec must outlive the multiplexer; ec_exit
    // deletes it last.
    IOC_SetClock(ec->ioc, &ec->now);
    return 0;
}

void ec_exit()
{
    if (ec == nullptr)
        return;
    IOC_Destroy(ec->ioc);
    timer_wheel_free(ec->wheel);
    for (ec_chan_event *ce = ec->events; ce;) {
        ec_chan_event *next = ce->next;
        delete ce->tev;
        delete ce;
        ce = next;
    }
    delete ec;
    ec = nullptr;
}

// Answers 3 for bad arguments, a zero interval among them, and 4 when memory runs out. The same ev
// added twice has two records, which take two ec_del_event calls.
int ec_add_event(int periodic, ec_event *ev)
{
    if (ec == nullptr)
        return 2;
    if ((periodic != 0 && periodic != 1) || ev == nullptr || ev->cb == nullptr ||
        (ev->interval.tv_sec == 0 && ev->interval.tv_usec == 0))
        return 3;
    auto *ce = new (std::nothrow) ec_chan_event();
    if (ce == nullptr)
        return 4;
    ce->tev = timer_alloc(periodic ? TE_TYPE_PERIODIC : 0);
    if (ce->tev == nullptr) {
        rvnlog_dbg(RVNLOG_DEBUG, "Failed to allocate timer event");
        delete ce;
        return 4;
    }
    ce->periodic = periodic;
    ce->state = EC_LIVE;
    ce->ev = ev;
    ce->next = ec->events;
    ec->events = ce;
    timer_sched(ec->wheel, ce->tev, tevent_cb, ce, tbread(), ev->interval);
    return 0;
}

void ec_del_event(ec_event *ev)
{
    if (ec == nullptr)
        return;
    for (ec_chan_event *ce = ec->events; ce; ce = ce->next) {
        if (ce->ev != ev || (ce->state & EC_DELETED))
            continue;
        ce->state |= EC_DELETED;
        if (!(ce->state & EC_IN_CB))
            free_event(ce);
        return;
    }
}

// Answers 3 for a descriptor outside 0 to 255 or without a callback, 5 for a taken slot and 2 when
// the multiplexer refuses it. The slot is filled before the handlers are set, as these look there
// for what to call.
int ec_add_fd(int fd, void *data, ec_fd_cb rcv, ec_fd_cb err)
{
    if (ec == nullptr)
        return 2;
    if (fd < 0 || fd >= EC_FD_SLOTS || (rcv == nullptr && err == nullptr))
        return 3;
    if (ec->fds[fd].used)
        return 5;
    if (fd >= FD_SETSIZE || !IOC_Add(ec->ioc, fd, IOC_LOCAL_SOCKET, nullptr, IOC_PROC_CALLBACK)) {
        rvnlog_dbg(RVNLOG_DEBUG, "Failed to create an echannel for unix socket %d", fd);
        return 2;
    }
    ec->fds[fd] = {true, data, rcv, err};
    IOC_DeleteSetUnlinkMode(ec->ioc, fd, true);
    IOC_SetProc(ec->ioc, fd, fd_read, nullptr, nullptr, nullptr);
    IOC_SetExcept(ec->ioc, fd, fd_error, nullptr);
    return 0;
}

void ec_del_fd(int fd)
{
    if (ec == nullptr || fd < 0 || fd >= EC_FD_SLOTS || !ec->fds[fd].used)
        return;
    IOC_Delete(ec->ioc, fd);
    ec->fds[fd] = {};
}

void ec_set_fd_mgmt_cb(void (*cb)(int calls))
{
    if (ec)
        IOC_SetMgmtCb(ec->ioc, cb);
}

int ec_poll()
{
    if (ec)
        IOC_Process(ec->ioc, nullptr, ec->wheel);
    return 0;
}

int ec_poll_one(int fd, const struct timeval *timeout)
{
    if (fd < 0 || fd >= EC_FD_SLOTS)
        return 3;
    return ec ? IOC_ProcessOne(ec->ioc, fd, timeout) : 2;
}

int ec_poll_more(int nfds, fd_set *rset, const struct timeval *timeout)
{
    // nfds is a count, not a descriptor, so 256 itself is allowed.
    if (nfds < 0 || nfds > EC_FD_SLOTS)
        return 3;
    return ec ? IOC_ProcessMore(ec->ioc, nfds, rset, timeout) : 2;
}

// Splits the text at its newlines and returns the characters printed: an a, a newline and a b go
// out as two pieces and give 3. Text beyond 4095 bytes is cut.
int _cli_print(int, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    int printed = 0;
    char *p = buf;
    while (*p) {
        char *nl = strchr(p, '\n');
        if (nl == nullptr) {
            printed += printf("%s", p);
            break;
        }
        *nl = '\0';
        printed += printf("%s\n", p);
        p = nl + 1;
    }
    fflush(stdout);
    return printed;
}
