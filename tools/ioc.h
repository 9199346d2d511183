// The I/O channel multiplexer of the daemon's event loop: one channel per
// descriptor with read, write and exception callbacks, one select over all of
// them, optional reassembly of length-prefixed messages routed by protocol,
// deferred work items, and a wait that ends when the next timer of the wheel
// is due.
#pragma once

#include <cstdint>
#include <sys/select.h>
#include <sys/time.h>

struct timer_wheel;
struct IOC;

// Channel callback: (multiplexer, descriptor, user data, message or none, peer address or none).
typedef void (*ioc_cb)(IOC *ioc, int fd, void *data, void *msg, void *addr);
// Custom message receiver of a message channel.
typedef int (*ioc_recv)(IOC *ioc, int fd, void *data);
typedef void (*ioc_work_cb)(void *data);
// Protocol handler: (multiplexer, descriptor, message, user data, extra1, extra2).
typedef void (*ioc_msg_handler)(IOC *ioc, int fd, void *msg, void *data, void *extra1, void *extra2);

enum { IOC_NAMED = 0, IOC_TERMINAL = 1, IOC_PAIR = 2, IOC_LOCAL_SOCKET = 3 };
enum { IOC_PROC_CALLBACK = 0, IOC_PROC_MESSAGE = 1 };
enum { MSG_N_PROTOS = 11, MSG_MAX_TYPES = 1024 };

struct ioc_work {
    int countdown;
    int scheduled;
    int caller_owned;
    ioc_work_cb cb;
    void *data;
    ioc_work *next;
    ioc_work **prev;
};

IOC *IOC_Create();
void IOC_Destroy(IOC *ioc);
bool IOC_Add(IOC *ioc, int fd, int chan_type, const void *type_data, int proc_type);
void IOC_Delete(IOC *ioc, int fd);
void IOC_DeleteSetUnlinkMode(IOC *ioc, int fd, bool keep);
void IOC_SetProc(IOC *ioc, int fd, ioc_cb rd, ioc_cb wr, void *data, ioc_recv recv);
void IOC_SetExcept(IOC *ioc, int fd, ioc_cb ex, void *data);
void IOC_SetMode(IOC *ioc, int fd, bool read_on, bool write_on);
void IOC_SetPriority(IOC *ioc, int fd, bool on);
bool IOC_Probe(IOC *ioc, int fd);
// Where a cycle stores the counter it read before polling the wheel.
void IOC_SetClock(IOC *ioc, uint64_t *now);
// Told how many callbacks a cycle ran (when any ran).
void IOC_SetMgmtCb(IOC *ioc, void (*mgmt)(int calls));
int IOC_Process(IOC *ioc, const struct timeval *timeout, timer_wheel *tw);
int IOC_ProcessOne(IOC *ioc, int fd, const struct timeval *timeout);
int IOC_ProcessMore(IOC *ioc, int nfds, fd_set *rset, const struct timeval *timeout);
int IOC_ProcessNoCB(IOC *ioc, const struct timeval *timeout);

int IOC_RegisterProtocol(int proto, int ntypes);
int IOC_RegisterProtocolProcessor(int proto, int type, ioc_msg_handler handler, void *data);
void IOC_ProcessMessage(IOC *ioc, int fd, void *data, void *msg, void *addr);

ioc_work *IOC_ScheduleEventAlloc();
void IOC_ScheduleEventFree(ioc_work *w);
ioc_work *IOC_Schedule(IOC *ioc, ioc_work *w, int countdown, ioc_work_cb cb, void *data);
void IOC_Deschedule(IOC *ioc, ioc_work *w);
