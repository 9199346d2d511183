/*
 * Multiplexes descriptors, timers and deferred work in one select-based loop. A descriptor is
 * added, given handlers, and then served by IOC_Process, which runs due work first, then polls the
 * timer wheel, then selects and calls the handlers of what is ready. A channel either gets bare
 * callbacks or has whole length-prefixed messages assembled for it, which IOC_ProcessMessage can
 * route by protocol and type. The protocol table and the priority list are shared by the whole
 * process, while channels, interest sets and work lists belong to one IOC. A protocol must be
 * registered before its processors.
 */
#include "ioc.h"

#include "timer_wheel.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int SET_LIMIT = FD_SETSIZE; // 1024 descriptors per interest set
constexpr size_t ADDR_SIZE = 110;     // a local socket address: family, then path

struct channel {
    int fd;
    int type;
    // Bit 0 set means the socket's path stays in the file system when the channel is deleted.
    int keep;
    int proc;
    std::string name;
    uintptr_t pair[2];
    struct sockaddr_un addr;
    int sock_kind; // 1 stream, 2 datagram
    ioc_cb rd, wr, ex;
    // The read and write handlers share rd_data; only the exception handler has a pointer of its
    // own.
    void *rd_data, *ex_data;
    ioc_recv recv;
    // Message being assembled, owned by the channel; null between messages, which is how get_msg
    // knows to start a new one.
    uint8_t *msg;
    uint16_t got;
    uint16_t expect;
    // Sender address of the latest datagram; allocated for datagram sockets only, null otherwise.
    uint8_t *peer;
    channel *prio_next;
    bool prio;
};

// types holds one handler slot per declared message type, and dflt serves declared types whose
// slot is empty.
struct proto_entry {
    bool used;
    uint16_t ntypes;
    struct {
        ioc_msg_handler fn;
        void *data;
    } * types, dflt;
};

proto_entry protocols[MSG_N_PROTOS];
channel *prio_list; // process-wide, like the protocol table

[[noreturn]] void ioc_fatal(const char *msg)
{
    fprintf(stderr, "%s\n", msg);
    abort();
}

// Holds back signals for the lifetime of the object, so a handler that schedules work can't meet a
// half-linked list. The previous mask is restored rather than cleared, so scopes may nest.
struct signals_blocked {
    sigset_t old;
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
    }
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

} // namespace

struct IOC {
    channel **chans;
    int size;
    fd_set sets[3]; // read, write, exception
    // One more than the highest descriptor in each set, 0 for an empty set; maxall is the largest
    // of the three and goes to select as its first argument.
    int max[3];
    int maxall;
    // Set while IOC_Process runs, so that a handler calling it again is turned away.
    bool busy;
    ioc_work *pending;
    // Address of the link the next item goes into: &pending when the list is empty, otherwise the
    // last item's next field.
    ioc_work **pending_tail;
    ioc_work *running;
    uint64_t *now;
    void (*mgmt)(int calls);
};

namespace {

// Finds the bound again after a removal by scanning down from the old one. With descriptors 3 and
// 7 in the set the bound is 8; once 7 is cleared, the scan stops at 3 and the bound becomes 4.
void recompute_max(IOC *ioc, int set)
{
    int m = 0;
    for (int fd = ioc->max[set] - 1; fd >= 0; fd--) {
        if (FD_ISSET(fd, &ioc->sets[set]) && ioc->chans[fd]) {
            m = fd + 1;
            break;
        }
    }
    ioc->max[set] = m;
    ioc->maxall = std::max(ioc->max[0], std::max(ioc->max[1], ioc->max[2]));
}

// Adding can only raise the bounds, so a comparison is enough; removing may lower them and needs
// the scan. The descriptor must already be within the IOC's range.
void set_interest(IOC *ioc, int set, int fd, bool on)
{
    if (on) {
        FD_SET(fd, &ioc->sets[set]);
        if (fd + 1 > ioc->max[set])
            ioc->max[set] = fd + 1;
        ioc->maxall = std::max(ioc->maxall, ioc->max[set]);
    } else {
        FD_CLR(fd, &ioc->sets[set]);
        recompute_max(ioc, set);
    }
}

channel *chan_of(IOC *ioc, int fd) { return (fd >= 0 && fd < ioc->size) ? ioc->chans[fd] : nullptr; }

void append_pending(IOC *ioc, ioc_work *w)
{
    w->next = nullptr;
    w->prev = ioc->pending_tail;
    *ioc->pending_tail = w;
    ioc->pending_tail = &w->next;
}

// Runs the items whose countdown reached 0; the others count down and wait.
bool run_work(IOC *ioc)
{
    {
        // The whole list is detached first, so work scheduled by a callback lands on the fresh
        // pending list and waits for the next cycle instead of extending this one.
        signals_blocked b;
        ioc->running = ioc->pending;
        if (ioc->running)
            ioc->running->prev = &ioc->running;
        ioc->pending = nullptr;
        ioc->pending_tail = &ioc->pending;
    }
    bool ran = false;
    ioc_work *waiting = nullptr;
    ioc_work **waiting_tail = &waiting;
    while (ioc->running) {
        ioc_work *w = ioc->running;
        ioc->running = w->next;
        if (ioc->running)
            ioc->running->prev = &ioc->running;
        // The countdown is in cycles, not time: an item scheduled with 2 is passed over twice (2
        // to 1, 1 to 0) and runs in the third cycle. Zero or less runs in the next one.
        if (w->countdown > 0) {
            w->countdown--;
            w->next = nullptr;
            w->prev = waiting_tail;
            *waiting_tail = w;
            waiting_tail = &w->next;
            continue;
        }
        // Cleared before the callback, so a caller-owned item can be scheduled again from inside
        // it.
        w->scheduled = 0;
        ran = true;
        w->cb(w->data);
        if (!w->caller_owned)
            delete w;
    }
    // Items still counting down go behind whatever the callbacks scheduled meanwhile.
    signals_blocked b;
    for (ioc_work *w = waiting; w;) {
        ioc_work *next = w->next;
        append_pending(ioc, w);
        w = next;
    }
    return ran;
}

// Continues (or starts) the message in progress: 1 more to come or complete,
// -1 read failure, -2 the peer closed.
int get_msg(channel *c)
{
    if (c->msg == nullptr) {
        uint16_t len = 0;
        ssize_t n;
        // The length is only peeked at, so it is read again as the first two bytes of the message
        // and counts itself. It is taken in the machine's own byte order.
        if (c->sock_kind == 2) {
            socklen_t al = ADDR_SIZE;
            n = recvfrom(c->fd, &len, 2, MSG_PEEK, reinterpret_cast<struct sockaddr *>(c->peer), &al);
        } else {
            n = recv(c->fd, &len, 2, MSG_PEEK);
        }
        if (n == 0)
            return -2;
        if (n != 2 || len <= 2)
            return -1;
        c->msg = static_cast<uint8_t *>(malloc(len));
        if (c->msg == nullptr)
            return 1; // the bytes stay queued; the next cycle tries again
        c->expect = len;
        c->got = 0;
    }
    ssize_t n;
    // A datagram must be taken in one call. MSG_TRUNC makes the call return the datagram's real
    // size, so one longer or shorter than its length field is refused.
    if (c->sock_kind == 2) {
        socklen_t al = ADDR_SIZE;
        n = recvfrom(c->fd, c->msg, c->expect, MSG_TRUNC, reinterpret_cast<struct sockaddr *>(c->peer), &al);
        if (n != c->expect)
            return -1;
    } else {
        // A stream may deliver in pieces: for a length of 20, a first read of 12 leaves got at 12,
        // and a later cycle asks for the remaining 8. The caller compares got with expect to see
        // whether the message is whole.
        n = read(c->fd, c->msg + c->got, c->expect - c->got);
        if (n < 0 && errno == EAGAIN)
            return 1;
        if (n <= 0)
            return -1;
    }
    c->got = static_cast<uint16_t>(c->got + n);
    return 1;
}

} // namespace

IOC *IOC_Create()
{
    auto *ioc = new (std::nothrow) IOC();
    if (ioc == nullptr)
        return nullptr;
    // Descriptors index both chans and the fd_sets, so the table never exceeds what an fd_set can
    // hold, even when the process may open more.
    ioc->size = getdtablesize();
    if (ioc->size > SET_LIMIT)
        ioc->size = SET_LIMIT;
    ioc->chans = new (std::nothrow) channel *[ioc->size]();
    if (ioc->chans == nullptr) {
        delete ioc;
        return nullptr;
    }
    for (auto &s : ioc->sets)
        FD_ZERO(&s);
    // The tail must point at the empty head before the first append, which writes through it.
    ioc->pending_tail = &ioc->pending;
    return ioc;
}

// Remaining descriptors are closed through IOC_Delete. Pending work is dropped without being run;
// caller-owned items are only marked unscheduled and stay with their owner.
void IOC_Destroy(IOC *ioc)
{
    if (ioc == nullptr)
        return;
    for (int fd = 0; fd < ioc->size; fd++)
        if (ioc->chans[fd])
            IOC_Delete(ioc, fd);
    for (ioc_work *w = ioc->pending; w;) {
        ioc_work *next = w->next;
        w->scheduled = 0;
        if (!w->caller_owned)
            delete w;
        w = next;
    }
    delete[] ioc->chans;
    delete ioc;
}

void IOC_SetClock(IOC *ioc, uint64_t *now) { ioc->now = now; }
void IOC_SetMgmtCb(IOC *ioc, void (*mgmt)(int calls)) { ioc->mgmt = mgmt; }

// Misuse (a descriptor out of range or already present) aborts; false means memory ran out, and
// then the descriptor is not registered. No handler is set here, so nothing is watched until
// IOC_SetProc or IOC_SetExcept. What type_data points to depends on chan_type, and its contents
// are copied.
bool IOC_Add(IOC *ioc, int fd, int chan_type, const void *type_data, int proc_type)
{
    if (fd < 0 || fd >= ioc->size)
        ioc_fatal("fd out of range");
    if (ioc->chans[fd])
        ioc_fatal("Descriptor already exists in the IOC!");
    auto *c = new (std::nothrow) channel();
    if (c == nullptr)
        return false;
    c->fd = fd;
    c->type = chan_type;
    c->proc = proc_type;
    switch (chan_type) {
    case IOC_NAMED:
        if (type_data)
            c->name = static_cast<const char *>(type_data);
        break;
    case IOC_TERMINAL:
        if (type_data)
            c->name = static_cast<const char *>(type_data);
        else if (const char *t = ttyname(fd))
            c->name = t;
        break;
    case IOC_PAIR:
        if (type_data)
            memcpy(c->pair, type_data, sizeof(c->pair));
        break;
    case IOC_LOCAL_SOCKET:
        if (type_data)
            memcpy(&c->addr, type_data, std::min(sizeof(c->addr), ADDR_SIZE));
        break;
    }
    int st = 0;
    socklen_t sl = sizeof(st);
    // A descriptor that is not a socket fails the query and counts as a stream.
    c->sock_kind = (getsockopt(fd, SOL_SOCKET, SO_TYPE, &st, &sl) == 0 && st == SOCK_DGRAM) ? 2 : 1;
    if (c->sock_kind == 2) {
        c->peer = new (std::nothrow) uint8_t[ADDR_SIZE]();
        if (c->peer == nullptr) {
            delete c;
            return false;
        }
    }
    ioc->chans[fd] = c;
    return true;
}

// The IOC owns the descriptor once it is added: deleting closes it, frees a partly received
// message and removes a local socket's path unless told to keep it. An unknown descriptor aborts.
void IOC_Delete(IOC *ioc, int fd)
{
    if (fd < 0 || fd >= ioc->size)
        ioc_fatal("fd out of range");
    channel *c = ioc->chans[fd];
    if (c == nullptr)
        ioc_fatal("Descriptor already not in IOC!");
    ioc->chans[fd] = nullptr;
    for (int s = 0; s < 3; s++)
        set_interest(ioc, s, fd, false);
    close(fd);
    free(c->msg);
    delete[] c->peer;
    if (c->type == IOC_LOCAL_SOCKET && !(c->keep & 1) && c->addr.sun_path[0])
        unlink(c->addr.sun_path);
    // The priority list outlives this IOC, so the channel has to be unlinked before it is freed.
    for (channel **p = &prio_list; *p; p = &(*p)->prio_next) {
        if (*p == c) {
            *p = c->prio_next;
            break;
        }
    }
    delete c;
}

void IOC_DeleteSetUnlinkMode(IOC *ioc, int fd, bool keep)
{
    if (channel *c = chan_of(ioc, fd))
        c->keep = keep ? (c->keep | 1) : (c->keep & ~1);
}

// A null handler also drops the interest in that direction. Descriptors not in the IOC are
// silently ignored.
void IOC_SetProc(IOC *ioc, int fd, ioc_cb rd, ioc_cb wr, void *data, ioc_recv recv)
{
    channel *c = chan_of(ioc, fd);
    if (c == nullptr)
        return;
    c->rd = rd;
    c->wr = wr;
    c->rd_data = data;
    c->recv = recv;
    set_interest(ioc, 0, fd, rd != nullptr);
    set_interest(ioc, 1, fd, wr != nullptr);
}

void IOC_SetExcept(IOC *ioc, int fd, ioc_cb ex, void *data)
{
    channel *c = chan_of(ioc, fd);
    if (c == nullptr)
        return;
    c->ex = ex;
    c->ex_data = data;
    set_interest(ioc, 2, fd, ex != nullptr);
}

// Pauses or resumes a direction without forgetting its handler; a direction that has no handler
// stays off whatever is asked.
void IOC_SetMode(IOC *ioc, int fd, bool read_on, bool write_on)
{
    channel *c = chan_of(ioc, fd);
    if (c == nullptr)
        return;
    set_interest(ioc, 0, fd, read_on && c->rd);
    set_interest(ioc, 1, fd, write_on && c->wr);
}

void IOC_SetPriority(IOC *ioc, int fd, bool on)
{
    channel *c = chan_of(ioc, fd);
    if (c == nullptr)
        ioc_fatal("No descriptor in IOC!");
    // Priority handlers are called without a message, which only callback channels expect.
    if (c->proc != IOC_PROC_CALLBACK)
        ioc_fatal("IOC is not callback only!");
    // Unlinked first in either case, so switching priority on twice doesn't enter the channel
    // twice. The latest one switched on is called first.
    for (channel **p = &prio_list; *p; p = &(*p)->prio_next) {
        if (*p == c) {
            *p = c->prio_next;
            break;
        }
    }
    c->prio = on;
    if (on) {
        c->prio_next = prio_list;
        prio_list = c;
    }
}

bool IOC_Probe(IOC *ioc, int fd) { return chan_of(ioc, fd) != nullptr; }

// Runs one cycle. Answers 2 when work or a timer ran, a ready descriptor had a handler, or a cycle
// is already in progress; 1 when nothing happened; 0 when select failed for a reason other than an
// interruption.
int IOC_Process(IOC *ioc, const struct timeval *timeout, timer_wheel *tw)
{
    if (ioc->busy)
        return 2;
    ioc->busy = true;
    int result = 1;
    if (run_work(ioc))
        result = 2;

    struct timeval wait_tv;
    bool have_wait = false;
    if (tw) {
        uint64_t now = tbread();
        if (ioc->now)
            *ioc->now = now;
        struct timeval wake;
        timer_event *next = timer_wheel_poll(tw, now, &wake);
        if (next == TW_FIRED) {
            wait_tv = {0, 0};
            have_wait = true;
            result = 2;
        } else if (next) {
            // The wheel gives an absolute wake time and select wants a duration: waking at 10.5 s
            // with the clock at 10.2 s waits 0.3 s, and a time already past waits 0.
            struct timeval cur = tbtotv(now);
            if (timercmp(&wake, &cur, >))
                timersub(&wake, &cur, &wait_tv);
            else
                wait_tv = {0, 0};
            have_wait = true;
        }
    }
    // Work still queued, even if only counting down, makes select poll, so the next cycle comes at
    // once.
    if (ioc->pending) {
        wait_tv = {0, 0};
        have_wait = true;
    }
    // The caller's timeout can only shorten the wait: 2 s against a timer due in 5 s waits 2 s,
    // while pending work keeps it at 0.
    if (timeout) {
        if (!have_wait || timercmp(timeout, &wait_tv, <))
            wait_tv = *timeout;
        have_wait = true;
    }
    if (!have_wait && tw) {
        wait_tv = tw->res_tv;
        have_wait = true;
    }
    // With no descriptor to watch and no time limit, select would sleep without end.
    if (ioc->maxall == 0 && !have_wait) {
        ioc->busy = false;
        return result;
    }
    fd_set ready[3];
    // select overwrites its sets, so it works on copies and the registered interest survives.
    for (int s = 0; s < 3; s++)
        ready[s] = ioc->sets[s];
    int n = select(ioc->maxall, &ready[0], &ready[1], &ready[2], have_wait ? &wait_tv : nullptr);
    if (n < 0) {
        ioc->busy = false;
        return (errno == EAGAIN || errno == EINTR) ? result : 0;
    }
    int calls = 0;
    for (int s = 0; s < 3 && n > 0; s++) {
        for (int fd = 0; fd < ioc->max[s] && n > 0; fd++) {
            if (!FD_ISSET(fd, &ready[s]))
                continue;
            n--;
            // Looked up again for each ready bit, because a handler called earlier in this cycle
            // may have deleted the channel.
            channel *c = ioc->chans[fd];
            if (c == nullptr)
                continue;
            ioc_cb cb = s == 0 ? c->rd : s == 1 ? c->wr : c->ex;
            if (cb == nullptr)
                continue;
            result = 2;
            // Write and exception events are bare callbacks on message channels too; only reading
            // assembles messages.
            if (s != 0 || c->proc == IOC_PROC_CALLBACK) {
                void *data = s == 2 ? c->ex_data : c->rd_data;
                cb(ioc, fd, data, nullptr, nullptr);
                calls++;
                if (s == 0) {
                    // After each callback channel's read handler, the other priority channels'
                    // read handlers run without a readiness check, so they must cope with having
                    // nothing to read.
                    for (channel *p = prio_list; p; p = p->prio_next) {
                        if (p != c && p->rd) {
                            p->rd(ioc, p->fd, p->rd_data, nullptr, nullptr);
                            calls++;
                        }
                    }
                }
                continue;
            }
            // A custom receiver is asked only when no message is in progress; its negative answers
            // are treated like those of get_msg.
            int r = (c->msg == nullptr && c->recv) ? c->recv(ioc, fd, c->rd_data) : get_msg(c);
            if (r < 0) {
                // The handler hears of the end through a null message; errno 0 then tells a closed
                // peer from a read error.
                if (r == -2)
                    errno = 0;
                cb(ioc, fd, c->rd_data, nullptr, nullptr);
                calls++;
                // The handler may have deleted the channel itself, and a second IOC_Delete would
                // abort.
                if (ioc->chans[fd] == c)
                    IOC_Delete(ioc, fd);
                continue;
            }
            if (c->msg && c->got >= c->expect) {
                // Detached before the call, so a handler that deletes the channel doesn't free the
                // buffer that is freed below.
                uint8_t *msg = c->msg;
                c->msg = nullptr;
                cb(ioc, fd, c->rd_data, msg, c->sock_kind == 2 ? c->peer : nullptr);
                calls++;
                free(msg);
            }
        }
    }
    if (ioc->mgmt && calls > 0)
        ioc->mgmt(calls);
    ioc->busy = false;
    return result;
}

// Serves one descriptor's read handler outside the normal cycle and ignores busy, so it can be
// used from within a handler. A null timeout polls without waiting. The handler gets no message,
// and a timeout also answers 0.
int IOC_ProcessOne(IOC *ioc, int fd, const struct timeval *timeout)
{
    channel *c = chan_of(ioc, fd);
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    struct timeval tv = timeout ? *timeout : (struct timeval){0, 0};
    if (select(fd + 1, &rs, nullptr, nullptr, &tv) < 0)
        return 1;
    if (FD_ISSET(fd, &rs) && c && c->rd)
        c->rd(ioc, fd, c->rd_data, nullptr, nullptr);
    return 0;
}

// Like IOC_ProcessOne for a set, except that a null timeout waits until something is ready. On
// return rset holds the ready descriptors, including those without a handler.
int IOC_ProcessMore(IOC *ioc, int nfds, fd_set *rset, const struct timeval *timeout)
{
    struct timeval tv;
    struct timeval *tp = nullptr;
    if (timeout) {
        tv = *timeout;
        tp = &tv;
    }
    if (select(nfds, rset, nullptr, nullptr, tp) < 0)
        return 1;
    for (int fd = 0; fd < nfds; fd++) {
        channel *c = chan_of(ioc, fd);
        if (FD_ISSET(fd, rset) && c && c->rd)
            c->rd(ioc, fd, c->rd_data, nullptr, nullptr);
    }
    return 0;
}

// Only waits for readiness and calls nothing; what became ready is left for a later IOC_Process.
// Answers 2 without waiting when a cycle is running or nothing is watched, 0 on a select failure
// other than an interruption.
int IOC_ProcessNoCB(IOC *ioc, const struct timeval *timeout)
{
    if (ioc->busy || ioc->maxall == 0)
        return 2;
    fd_set ready[3];
    for (int s = 0; s < 3; s++)
        ready[s] = ioc->sets[s];
    struct timeval tv;
    struct timeval *tp = nullptr;
    if (timeout) {
        tv = *timeout;
        tp = &tv;
    }
    if (select(ioc->maxall, &ready[0], &ready[1], &ready[2], tp) < 0)
        return errno == EINTR ? 1 : 0;
    return 1;
}

// Declares types 0 to ntypes - 1, so 3 allows 0, 1 and 2. A protocol can be registered once; 1
// means done, 0 refused.
int IOC_RegisterProtocol(int proto, int ntypes)
{
    if (proto < 0 || proto >= MSG_N_PROTOS) {
        printf("Unreasonable protocol number (%d). You may have to modify MSG_N_PROTOS (%d) or choose a different "
               "value.\n",
               proto, MSG_N_PROTOS);
        return 0;
    }
    if (ntypes < 0 || ntypes > MSG_MAX_TYPES) {
        printf("Unreasonable number of protocol messages. Do you really need %d different message types?\n", ntypes);
        return 0;
    }
    proto_entry &p = protocols[proto];
    if (p.used) {
        printf("Protocol %d already registered.\n", proto);
        return 0;
    }
    p.types = new (std::nothrow) std::remove_pointer_t<decltype(p.types)>[ntypes ? ntypes : 1]();
    if (p.types == nullptr)
        return 0;
    p.used = true;
    p.ntypes = static_cast<uint16_t>(ntypes);
    return 1;
}

int IOC_RegisterProtocolProcessor(int proto, int type, ioc_msg_handler handler, void *data)
{
    if (proto < 0 || proto >= MSG_N_PROTOS) {
        printf("Unreasonable protocol number (%d). You may have to modify MSG_N_PROTOS (%d) or choose a different "
               "value.\n",
               proto, MSG_N_PROTOS);
        return 0;
    }
    proto_entry &p = protocols[proto];
    if (!p.used) {
        printf("Protocol %d not registered yet.\n", proto);
        return 0;
    }
    // Type -1 sets the fallback for declared types without a handler. It doesn't widen the range:
    // with 3 types declared, a message of type 3 is still rejected.
    if (type == -1) {
        p.dflt = {handler, data};
        return 1;
    }
    if (type < 0 || type >= p.ntypes) {
        printf("Specific protocol message type (%d) outside of previously declared range for this protocol (%d).\n",
               type, p.ntypes);
        return 0;
    }
    p.types[type] = {handler, data};
    return 1;
}

// Has the shape of a read handler, so it can be given to IOC_SetProc for a message channel. The
// header has the length at byte 0, the protocol at 4 and the type at 6, in the machine's byte
// order.
void IOC_ProcessMessage(IOC *ioc, int fd, void *, void *msg, void *addr)
{
    // A null message reports the end of the channel and has nothing to route.
    if (msg == nullptr)
        return;
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    uint16_t len, proto, type;
    memcpy(&len, m, 2);
    if (len < 8) {
        printf("Invalid protocol number %d\n", -1);
        return;
    }
    memcpy(&proto, m + 4, 2);
    memcpy(&type, m + 6, 2);
    if (proto >= MSG_N_PROTOS) {
        printf("Invalid protocol number %d\n", proto);
        return;
    }
    proto_entry &p = protocols[proto];
    if (!p.used) {
        printf("Unregistered protocol %d\n", proto);
        return;
    }
    if (type >= p.ntypes) {
        printf("Invalid specific message number %d\n", type);
        return;
    }
    auto h = p.types[type].fn ? p.types[type] : p.dflt;
    if (h.fn == nullptr) {
        printf("Unregistered specific message %d\n", type);
        return;
    }
    // The handler owns a copy: the multiplexer frees its own buffer after this callback.
    void *copy = malloc(len);
    if (copy == nullptr)
        return;
    memcpy(copy, m, len);
    // Only the message is copied; addr is passed on as received, and for a datagram channel it is
    // the channel's own buffer, which the next datagram overwrites.
    h.fn(ioc, fd, copy, h.data, addr, nullptr);
}

// Items from here are reusable and never freed by the IOC; the caller releases them with
// IOC_ScheduleEventFree, once they are no longer queued.
ioc_work *IOC_ScheduleEventAlloc()
{
    auto *w = new (std::nothrow) ioc_work();
    if (w)
        w->caller_owned = 1;
    return w;
}

void IOC_ScheduleEventFree(ioc_work *w) { delete w; }

// Given null, it allocates an item that the IOC frees after its callback, so the returned pointer
// is good only until then, for instance to cancel it. Scheduling an item that is still queued
// aborts, as it would be linked twice.
ioc_work *IOC_Schedule(IOC *ioc, ioc_work *w, int countdown, ioc_work_cb cb, void *data)
{
    if (w == nullptr) {
        w = new (std::nothrow) ioc_work();
        if (w == nullptr)
            return nullptr;
    }
    if (w->scheduled)
        ioc_fatal("IOS is already scheduled!");
    w->countdown = countdown;
    w->cb = cb;
    w->data = data;
    w->scheduled = 1;
    signals_blocked b;
    append_pending(ioc, w);
    return w;
}

void IOC_Deschedule(IOC *ioc, ioc_work *w)
{
    signals_blocked b;
    bool found = false;
    for (ioc_work **p = &ioc->pending; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            // When the last item goes, the tail must step back to the link that held it, or the
            // next append would write into the removed item.
            if (ioc->pending_tail == &w->next)
                ioc->pending_tail = p;
            found = true;
            break;
        }
    }
    for (ioc_work **p = &ioc->running; !found && *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            found = true;
        }
    }
    if (!found) {
        fprintf(stderr, "IOC_Deschedule - not on list!\n");
        abort();
    }
    // An item that IOC_Schedule allocated is freed here, so the caller must drop its pointer; a
    // caller-owned one can be scheduled again.
    w->scheduled = 0;
    if (!w->caller_owned)
        delete w;
}
