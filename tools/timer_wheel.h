// Time base on the processor's time-stamp counter and the hashed timer wheel
// of the balancer daemon's event loop.
#pragma once

#include <cstdint>
#include <sys/time.h>

// Time base: counter ticks per second, microsecond, millisecond and minute.
extern uint64_t tick_s, tick_us, tick_ms, tick_m;

int tbcalibrate();
uint64_t getCPUSpeed();
// Sets the time base from a known frequency (tbcalibrate's last step).
void tbset(uint64_t hz);

struct timeval tbtotv(uint64_t t);
uint64_t tvtotb(const struct timeval &tv);
uint64_t mstotb(uint64_t ms);
uint64_t ustotb(uint64_t us);
uint64_t stotb(uint64_t s);
uint64_t tbtous(uint64_t t);
uint64_t tbtoms(uint64_t t);
uint64_t tbtos(uint64_t t);
uint64_t tbread();
// The counter tbread answers; tests replace it with a virtual clock.
extern uint64_t (*tb_clock)();
const char *tbtoStr(uint64_t t);

// Event states.
enum : uint16_t {
    TE_STATE_FREED = 0x01,
    TE_STATE_ALLOC = 0x02,
    TE_STATE_SCHED = 0x04,
    TE_STATE_RESCHED = 0x08,
    TE_STATE_FIRING = 0x10,
    TE_STATE_CANCELLED = 0x20,
    TE_STATE_CANCEL_ASKED = 0x40,
    TE_STATE_FREE_ASKED = 0x80,
};
enum : uint16_t { TE_TYPE_PERIODIC = 0x01 };

struct timer_event;
typedef void (*timer_cb)(timer_event *ev, void *data);

// One timer; owned by whoever allocated it, linked into one slot list of a
// wheel while scheduled.
struct timer_event {
    timer_event *next;
    timer_event **prev;
    uint64_t expiry; // ticks
    uint16_t type;
    uint16_t state;
    timer_cb cb;
    void *data;
    uint64_t interval; // ticks
};

struct timer_slot {
    timer_event *first;
    timer_event **last; // the last event's next field (tail queue)
    uint64_t fired;
    uint32_t scheduled;
};

struct timer_wheel {
    uint8_t *occupied;
    timer_slot *slots;
    uint64_t last_poll;
    uint32_t slot_bits;
    uint32_t lap_shift;
    uint32_t res_shift;
    uint32_t res_mask;
    uint32_t slot_mask;
    uint32_t type; // rescheduling rule of periodic events, 0..3
    uint64_t scheduled;
    uint64_t fired;
    struct timeval res_tv;
};

// What timer_wheel_poll answers when events fired and none is pending.
extern timer_event *const TW_FIRED;

timer_wheel *timer_wheel_alloc(uint64_t range_ms, uint64_t res_ms, uint32_t type);
// Same with the wheel's start time given (the counter now otherwise).
timer_wheel *timer_wheel_alloc_at(uint64_t range_ms, uint64_t res_ms, uint32_t type, uint64_t now);
void timer_wheel_free(timer_wheel *tw);
timer_event *timer_alloc(uint16_t type);
void timer_init(timer_event *ev, uint16_t type);
void timer_sched(timer_wheel *tw, timer_event *ev, timer_cb cb, void *data, uint64_t base,
                 const struct timeval &interval);
void timer_cancel(timer_wheel *tw, timer_event *ev);
void timer_free(timer_wheel *tw, timer_event *ev);
// Fires every event due at `now`; `out` gets the absolute wake-up time of the
// next pending event (zero when none). Answers the next pending event, TW_FIRED
// when events fired and none is pending, else nullptr.
timer_event *timer_wheel_poll(timer_wheel *tw, uint64_t now, struct timeval *out);
struct timeval timer_remaining(const timer_event *ev);
void timer_remaining_r(const timer_event *ev, struct timeval *out);
