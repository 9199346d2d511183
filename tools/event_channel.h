// The daemon's event channel: one process-wide loop that joins the timer
// wheel with the descriptor multiplexer. It offers one-shot and periodic timer
// events and descriptor slots; one ec_poll is one cycle, which sleeps until the
// next timer is due or a descriptor is ready. Also the management commands'
// console output helper.
#pragma once

#include <cstdint>
#include <sys/select.h>
#include <sys/time.h>

// A caller's event: owned by the caller and never copied; the channel keeps a
// pointer to it while the event lives.
struct ec_event {
    struct timeval interval;
    void (*cb)(void *data, void *arg);
    void *data;
    void *arg;
};

typedef void (*ec_fd_cb)(int fd, void *data);

int ec_init(int res_ms, int wheel_type);
void ec_exit();
int ec_add_event(int periodic, ec_event *ev);
void ec_del_event(ec_event *ev);
int ec_add_fd(int fd, void *data, ec_fd_cb rcv, ec_fd_cb err);
void ec_del_fd(int fd);
void ec_set_fd_mgmt_cb(void (*cb)(int calls));
int ec_poll();
int ec_poll_one(int fd, const struct timeval *timeout);
int ec_poll_more(int nfds, fd_set *rset, const struct timeval *timeout);

// Prints formatted text line by line on standard output; the level is not used.
int _cli_print(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define cli_print(...) _cli_print(0, __VA_ARGS__)
