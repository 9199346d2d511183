/*
 * Converts between processor counter ticks and ordinary time, and keeps timers in a ring of slots
 * chosen by expiry. The time base must be set first, since conversions and wheel sizes are
 * computed from tick_s. Scheduling links an event into its slot's sorted list; polling walks the
 * slots passed since the last poll, unlinks due events, runs their callbacks and may link periodic
 * ones again. State bits tell cancel and free whether an event is linked or inside its callback.
 * Nothing here locks.
 */
#include "timer_wheel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <x86intrin.h>

#include "tool_env.h"

uint64_t tick_s, tick_us, tick_ms, tick_m;

namespace {

constexpr uint64_t DEFAULT_HZ = 2999609000ull;
// Slot masks are one less than a power of two, so the largest that passes is 2^26 - 1.
constexpr uint32_t MAX_SLOT_MASK = 130150443;

timer_event fired_marker;

// Programming errors of the wheel's users stop the process.
[[noreturn]] void tw_fatal(const char *msg)
{
    fputs(msg, stderr);
    abort();
}

uint32_t significant_bits(uint64_t v)
{
    uint32_t n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

// Expiries a full revolution apart share a slot; their bits above lap_shift tell them apart in
// timer_wheel_poll.
uint64_t slot_of(const timer_wheel *tw, uint64_t t) { return (t >> tw->res_shift) & tw->slot_mask; }

void slot_insert(timer_wheel *tw, timer_event *ev)
{
    uint64_t idx = slot_of(tw, ev->expiry);
    timer_slot *s = &tw->slots[idx];
    // After every event with an expiry at or before this one: equal expiries fire in
    // scheduling order.
    timer_event **pos = &s->first;
    while (*pos && (*pos)->expiry <= ev->expiry)
        pos = &(*pos)->next;
    ev->next = *pos;
    // prev holds the address of the pointer leading to this event, the slot's first or a
    // neighbour's next, so unlinking needs no special case for the head.
    ev->prev = pos;
    if (*pos)
        (*pos)->prev = &ev->next;
    else
        s->last = &ev->next;
    *pos = ev;
    s->scheduled++;
    tw->scheduled++;
    tw->occupied[idx] = 1;
}

// Finds the slot again from expiry, which must therefore stay unchanged while the event is linked.
void slot_unlink(timer_wheel *tw, timer_event *ev)
{
    uint64_t idx = slot_of(tw, ev->expiry);
    timer_slot *s = &tw->slots[idx];
    if (ev->next)
        ev->next->prev = ev->prev;
    else
        s->last = ev->prev;
    *ev->prev = ev->next;
    ev->next = nullptr;
    ev->prev = nullptr;
    s->scheduled--;
    tw->scheduled--;
    if (s->first == nullptr) {
        s->last = &s->first;
        tw->occupied[idx] = 0;
    }
}

// Picks the next expiry by wheel type and links the event, which must be unlinked on entry. With
// expiry 100, interval 30 and now 200, type 0 gives 230, type 1 gives 130, type 2 gives 230 and
// type 3 gives 220.
void timer_resched(timer_wheel *tw, timer_event *ev, uint64_t now)
{
    switch (tw->type) {
    case 0:
        ev->expiry = now + ev->interval;
        break;
    case 1:
        ev->expiry += ev->interval;
        break;
    case 2:
        ev->expiry += ev->interval;
        if (ev->expiry <= now)
            ev->expiry = now + ev->interval;
        break;
    case 3:
        ev->expiry += ev->interval;
        // Missed periods are skipped but the original grid is kept: 130 is 70 behind 200, 70 / 30
        // + 1 is 3 intervals, and 130 + 90 is 220.
        if (ev->expiry <= now)
            ev->expiry += ((now - ev->expiry) / ev->interval + 1) * ev->interval;
        break;
    default: {
        char msg[64];
        snprintf(msg, sizeof(msg), "timer_resched: bad wheel timer_type 0x%x\n", tw->type);
        tw_fatal(msg);
    }
    }
    slot_insert(tw, ev);
    ev->state |= TE_STATE_RESCHED;
}

} // namespace

timer_event *const TW_FIRED = &fired_marker;

// Uses the first line containing cpu MHz, so 2000.000 becomes 2000000000. A file that cannot be
// opened, no such line, or a value that is not a positive number leaves DEFAULT_HZ.
uint64_t getCPUSpeed()
{
    FILE *f = fopen(tool_path("/proc/cpuinfo").c_str(), "r");
    if (f == nullptr)
        return DEFAULT_HZ;
    char line[80];
    uint64_t hz = DEFAULT_HZ;
    while (fgets(line, 79, f)) {
        if (strstr(line, "cpu MHz") == nullptr)
            continue;
        const char *p = line;
        while (*p && (*p < '0' || *p > '9'))
            p++;
        float mhz;
        if (sscanf(p, "%f\n", &mhz) == 1 && mhz > 0)
            hz = static_cast<uint64_t>(mhz * 1e6f);
        break;
    }
    fclose(f);
    return hz;
}

void tbset(uint64_t hz)
{
    tick_s = hz ? hz : DEFAULT_HZ;
    // Rounded up, so 2999609000 Hz gives 3000; the conversions use tick_s and do not inherit this
    // rounding.
    tick_us = (tick_s + 999999) / 1000000;
    tick_ms = (tick_s + 999) / 1000;
    tick_m = tick_s * 60;
}

int tbcalibrate()
{
    tbset(getCPUSpeed());
    return 0;
}

// Whole seconds are split off first so that only a remainder below tick_s is multiplied, which
// avoids overflow at processor rates. At 3 GHz, 7500000000 ticks give 2 s and 500000 us.
struct timeval tbtotv(uint64_t t)
{
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(t / tick_s);
    tv.tv_usec = static_cast<suseconds_t>((t % tick_s) * 1000000 / tick_s);
    return tv;
}

uint64_t tvtotb(const struct timeval &tv)
{
    return static_cast<uint64_t>(tv.tv_usec) * tick_s / 1000000 + static_cast<uint64_t>(tv.tv_sec) * tick_s;
}
uint64_t mstotb(uint64_t ms) { return ms / 1000 * tick_s + (ms % 1000) * tick_s / 1000; }
uint64_t ustotb(uint64_t us) { return us / 1000000 * tick_s + (us % 1000000) * tick_s / 1000000; }
uint64_t stotb(uint64_t s) { return s * tick_s; }
uint64_t tbtous(uint64_t t) { return t / tick_s * 1000000 + (t % tick_s) * 1000000 / tick_s; }
uint64_t tbtoms(uint64_t t) { return t / tick_s * 1000 + (t % tick_s) * 1000 / tick_s; }
uint64_t tbtos(uint64_t t) { return t / tick_s; }
static uint64_t read_tsc() { return __rdtsc(); }
uint64_t (*tb_clock)() = read_tsc;
uint64_t tbread() { return tb_clock(); }

// Subtracts the age of t from the wall clock and prints UTC; a t ahead of the counter shows as the
// current time. Each call overwrites the same static buffer.
const char *tbtoStr(uint64_t t)
{
    static char buf[128];
    struct timeval now;
    gettimeofday(&now, nullptr);
    uint64_t cur = tbread();
    struct timeval ago = tbtotv(cur > t ? cur - t : 0);
    struct timeval at;
    timersub(&now, &ago, &at);
    struct tm tmv;
    time_t secs = at.tv_sec;
    gmtime_r(&secs, &tmv);
    size_t n = strftime(buf, sizeof(buf), "%Y %b %d %H:%M:%S", &tmv);
    snprintf(buf + n, sizeof(buf) - n, " and %6lu us", static_cast<unsigned long>(at.tv_usec));
    return buf;
}

// Takes both spans up to powers of two so that slots and laps come from shifts. At 1 GHz, 1 ms
// needs 20 bits and 1000 ms needs 30, giving slots of 2^20 ticks, slot_mask 1023 and lap_shift 30.
// A bad type or zero resolution aborts; an unusable size or failed allocation returns nullptr.
timer_wheel *timer_wheel_alloc_at(uint64_t range_ms, uint64_t res_ms, uint32_t type, uint64_t now)
{
    if (type >= 4) {
        char msg[64];
        snprintf(msg, sizeof(msg), "timer_wheel_alloc: bad wheel timer_type 0x%x\n", type);
        tw_fatal(msg);
    }
    if (res_ms == 0)
        tw_fatal("timer_wheel_alloc: zero resolution illegal\n");
    uint32_t res_shift = significant_bits(mstotb(res_ms));
    // The masks are 32 bits wide: a slot wider than 2^31 ticks is refused.
    if (res_shift == 0 || res_shift > 31)
        return nullptr;
    uint32_t range_bits = significant_bits(mstotb(range_ms));
    uint64_t range_mask = (range_bits == 0 || range_bits >= 64) ? 0 : (1ull << range_bits) - 1;
    uint64_t slot_mask = range_mask >> res_shift;
    if (slot_mask == 0 || slot_mask > MAX_SLOT_MASK)
        return nullptr;
    size_t nslots = slot_mask + 1;
    auto *tw = new (std::nothrow) timer_wheel();
    auto *occ = new (std::nothrow) uint8_t[nslots]();
    auto *slots = new (std::nothrow) timer_slot[nslots]();
    if (tw == nullptr || occ == nullptr || slots == nullptr) {
        perror("malloc");
        delete tw;
        delete[] occ;
        delete[] slots;
        return nullptr;
    }
    tw->occupied = occ;
    tw->slots = slots;
    // An empty list has last pointing at its own first, the form slot_unlink restores.
    for (size_t i = 0; i < nslots; i++)
        slots[i].last = &slots[i].first;
    tw->res_shift = res_shift;
    tw->res_mask = static_cast<uint32_t>((1ull << res_shift) - 1);
    tw->slot_mask = static_cast<uint32_t>(slot_mask);
    tw->slot_bits = significant_bits(slot_mask);
    tw->lap_shift = tw->slot_bits + res_shift;
    tw->type = type;
    tw->last_poll = now;
    tw->res_tv = tbtotv(tw->res_mask);
    return tw;
}

timer_wheel *timer_wheel_alloc(uint64_t range_ms, uint64_t res_ms, uint32_t type)
{
    return timer_wheel_alloc_at(range_ms, res_ms, type, tbread());
}

// Events stay with their owners and are only detached; clearing the scheduled bits keeps a later
// timer_cancel from reaching into deleted slots.
void timer_wheel_free(timer_wheel *tw)
{
    if (tw == nullptr)
        return;
    for (size_t i = 0; i <= tw->slot_mask; i++) {
        for (timer_event *ev = tw->slots[i].first; ev;) {
            timer_event *next = ev->next;
            ev->next = nullptr;
            ev->prev = nullptr;
            ev->state &= static_cast<uint16_t>(~(TE_STATE_SCHED | TE_STATE_RESCHED));
            ev = next;
        }
    }
    delete[] tw->occupied;
    delete[] tw->slots;
    delete tw;
}

// For storage the caller provides: TE_STATE_ALLOC stays clear, so timer_free aborts on such an
// event.
void timer_init(timer_event *ev, uint16_t type)
{
    memset(ev, 0, sizeof(*ev));
    ev->type = type;
}

timer_event *timer_alloc(uint16_t type)
{
    auto *ev = new (std::nothrow) timer_event();
    if (ev == nullptr)
        return nullptr;
    timer_init(ev, type);
    ev->state = TE_STATE_ALLOC;
    return ev;
}

void timer_sched(timer_wheel *tw, timer_event *ev, timer_cb cb, void *data, uint64_t base,
                 const struct timeval &interval)
{
    if (ev->state & (TE_STATE_FREED | TE_STATE_FREE_ASKED))
        tw_fatal("timer_sched: event already free\n");
    ev->state &= static_cast<uint16_t>(~(TE_STATE_CANCELLED | TE_STATE_CANCEL_ASKED));
    // A pending event keeps its old callback, data and expiry; cancel it first to change them.
    if (ev->state & (TE_STATE_SCHED | TE_STATE_RESCHED))
        return;
    ev->cb = cb;
    ev->data = data;
    ev->interval = tvtotb(interval);
    // Types 1 and 3 count from the caller's base; types 0 and 2 ignore it and read the counter.
    uint64_t from = (tw->type == 1 || tw->type == 3) ? base : tbread();
    ev->expiry = from + ev->interval;
    slot_insert(tw, ev);
    ev->state |= TE_STATE_SCHED;
}

// During the event's own callback the request is also recorded, and timer_wheel_poll settles it
// afterwards by calling here again with TE_STATE_FIRING cleared.
void timer_cancel(timer_wheel *tw, timer_event *ev)
{
    if (ev->state & (TE_STATE_SCHED | TE_STATE_RESCHED)) {
        slot_unlink(tw, ev);
        ev->state &= static_cast<uint16_t>(~(TE_STATE_SCHED | TE_STATE_RESCHED));
    }
    if (ev->state & TE_STATE_FIRING) {
        ev->state |= TE_STATE_CANCEL_ASKED;
    } else {
        ev->state |= TE_STATE_CANCELLED;
        ev->state &= static_cast<uint16_t>(~TE_STATE_CANCEL_ASKED);
    }
}

void timer_free(timer_wheel *tw, timer_event *ev)
{
    if (!(ev->state & TE_STATE_ALLOC))
        tw_fatal("assertion failed: timer_event->state & TE_STATE_ALLOC\n");
    // The poll still reads the event after its callback returns, so deletion has to wait.
    if (ev->state & TE_STATE_FIRING) {
        ev->state |= TE_STATE_FREE_ASKED;
        return;
    }
    if (ev->state & (TE_STATE_SCHED | TE_STATE_RESCHED))
        timer_cancel(tw, ev);
    ev->state = TE_STATE_FREED;
    delete ev;
}

// Walks absolute slot numbers with both ends included, so events added to the last polled slot
// since then are seen. If now is before last_poll nothing fires, but the next pending event is
// still looked up.
timer_event *timer_wheel_poll(timer_wheel *tw, uint64_t now, struct timeval *out)
{
    bool fired = false;
    uint64_t from = tw->last_poll >> tw->res_shift; // absolute slot numbers
    uint64_t to = now >> tw->res_shift;
    if (now >= tw->last_poll) {
        // More than one revolution behind: every slot once, each at its latest lap.
        if (to - from > tw->slot_mask)
            from = to - tw->slot_mask;
        // With slot_mask 7, a last slot of 2 and a current slot of 20, this covers 13 to 20: 13 is
        // slot 5 of lap 1, 16 is slot 0 of lap 2.
        for (uint64_t a = from; a <= to; a++) {
            uint64_t idx = a & tw->slot_mask;
            uint64_t lap = a >> tw->slot_bits;
            timer_slot *s = &tw->slots[idx];
            // The list is sorted, so a head from a later lap ends the visit.
            while (s->first && (s->first->expiry >> tw->lap_shift) <= lap) {
                timer_event *ev = s->first;
                if ((ev->expiry >> tw->lap_shift) == (now >> tw->lap_shift) && slot_of(tw, ev->expiry) > slot_of(tw, now))
                    tw_fatal("assertion failed: lap != laplast || HASH_INDEX(twp, tep->tbr._u.time) <= "
                             "HASH_INDEX(twp, cpu_now)\n");
                slot_unlink(tw, ev);
                ev->state &= static_cast<uint16_t>(~(TE_STATE_SCHED | TE_STATE_RESCHED));
                ev->state |= TE_STATE_FIRING;
                tw->fired++;
                s->fired++;
                fired = true;
                if (ev->cb)
                    ev->cb(ev, ev->data);
                // Cleared first, or timer_free and timer_cancel below would defer again. The event
                // must still exist here, so a callback may release it only through timer_free.
                ev->state &= static_cast<uint16_t>(~TE_STATE_FIRING);
                if (ev->state & TE_STATE_FREE_ASKED) {
                    ev->state &= static_cast<uint16_t>(~TE_STATE_FREE_ASKED);
                    timer_free(tw, ev);
                } else if (ev->state & TE_STATE_CANCEL_ASKED) {
                    timer_cancel(tw, ev);
                } else if ((ev->type & TE_TYPE_PERIODIC) && !(ev->state & (TE_STATE_SCHED | TE_STATE_RESCHED))) {
                    timer_resched(tw, ev, now);
                }
            }
        }
        tw->last_poll = now;
    }

    timer_event *next = nullptr;
    // Each head is its slot's earliest event, so the smallest head expires next.
    for (uint64_t i = 0; i <= tw->slot_mask; i++) {
        if (!tw->occupied[i])
            continue;
        timer_event *head = tw->slots[i].first;
        if (head && (next == nullptr || head->expiry < next->expiry))
            next = head;
    }
    if (out) {
        if (next) {
            uint64_t width = uint64_t(1) << tw->res_shift;
            // Rounds up to a slot boundary: with width 16, expiry 35 gives 48 and 48 stays 48.
            uint64_t wake = (next->expiry + width - 1) & ~(width - 1);
            *out = tbtotv(wake + mstotb(12));
        } else {
            out->tv_sec = 0;
            out->tv_usec = 0;
        }
    }
    // A pending event takes precedence, so this result does not reveal whether callbacks ran.
    if (next)
        return next;
    return fired ? TW_FIRED : nullptr;
}

// Gives zero both for an overdue event and for one that is not scheduled.
void timer_remaining_r(const timer_event *ev, struct timeval *out)
{
    uint64_t now = tbread();
    if (!(ev->state & (TE_STATE_SCHED | TE_STATE_RESCHED)) || ev->expiry <= now) {
        out->tv_sec = 0;
        out->tv_usec = 0;
        return;
    }
    *out = tbtotv(ev->expiry - now);
}

struct timeval timer_remaining(const timer_event *ev)
{
    struct timeval tv;
    timer_remaining_r(ev, &tv);
    return tv;
}
