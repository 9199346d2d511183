// The daemon's event loop: time base, timer wheel and event channel on a
// virtual counter, and the I/O channel multiplexer on real descriptors.
#include "tools_env.h"

#include "event_channel.h"
#include "ioc.h"
#include "timer_wheel.h"

#include <fcntl.h>
#include <sys/socket.h>

using namespace tools_test;

namespace {

uint64_t virtual_now;
uint64_t virtual_clock() { return virtual_now; }

// A 1 GHz virtual counter: one tick is one nanosecond.
class Wheel : public ::testing::Test {
protected:
    void SetUp() override
    {
        tbset(1000000000);
        virtual_now = 0;
        tb_clock = virtual_clock;
    }
    void TearDown() override { tb_clock = [] { return uint64_t(__builtin_ia32_rdtsc()); }; }
    static void advance_ms(uint64_t ms) { virtual_now += ms * 1000000; }
};

std::vector<std::string> fired;

void record(timer_event *, void *data) { fired.push_back(static_cast<const char *>(data)); }

TEST_F(Wheel, CalibratesFromCpuinfoAndConverts)
{
    ToolRoot root;
    write_file(root.path("/proc/cpuinfo"), "processor\t: 0\nmodel name\t: x\ncpu MHz\t\t: 2400.000\n");
    setenv("QLM_TOOLS_ROOT", root.dir.c_str(), 1);
    tbcalibrate();
    EXPECT_EQ(tick_s, 2400000000u);
    EXPECT_EQ(tick_ms, 2400000u);
    EXPECT_EQ(tick_us, 2400u);
    write_file(root.path("/proc/cpuinfo"), "processor\t: 0\n");
    tbcalibrate();
    EXPECT_EQ(tick_s, 2999609000u); // the default without a "cpu MHz" line
    unsetenv("QLM_TOOLS_ROOT");

    tbset(3000000000);
    struct timeval tv = tbtotv(4500000000u);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_EQ(tvtotb(tv), 4500000000u);
    EXPECT_EQ(mstotb(1500), 4500000000u);
    EXPECT_EQ(tbtoms(4500000000u), 1500u);
    // 100 ms resolution and a 100 s range at 3 GHz: slots of 2^29 ticks, 1024 of them.
    timer_wheel *tw = timer_wheel_alloc_at(100000, 100, 0, 0);
    ASSERT_NE(tw, nullptr);
    EXPECT_EQ(tw->res_shift, 29u);
    EXPECT_EQ(tw->slot_mask, 1023u);
    timer_wheel_free(tw);
}

TEST_F(Wheel, FiresInExpiryThenSchedulingOrderAndReschedulesPeriodicEvents)
{
    timer_wheel *tw = timer_wheel_alloc_at(100000, 100, 0, 0);
    ASSERT_NE(tw, nullptr);
    timer_event a, b, c, p;
    timer_init(&a, 0);
    timer_init(&b, 0);
    timer_init(&c, 0);
    timer_init(&p, TE_TYPE_PERIODIC);
    fired.clear();
    // Slots are 2^27 ns wide; all three land in slot 2. An event fires once the
    // poll reaches its slot.
    timer_sched(tw, &a, record, const_cast<char *>("a"), 0, {0, 350000});
    timer_sched(tw, &b, record, const_cast<char *>("b"), 0, {0, 300000});
    timer_sched(tw, &c, record, const_cast<char *>("c"), 0, {0, 350000});
    timer_sched(tw, &p, record, const_cast<char *>("p"), 0, {1, 0});
    struct timeval wake;
    EXPECT_EQ(timer_wheel_poll(tw, virtual_now, &wake), &b); // nothing due yet; b is next
    EXPECT_TRUE(fired.empty());
    advance_ms(500);
    EXPECT_EQ(timer_wheel_poll(tw, virtual_now, &wake), &p);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "c"}));
    // Wake-up: the next expiry rounded up to the slot width, plus 12 ms.
    uint64_t width = uint64_t(1) << tw->res_shift;
    EXPECT_NEAR(static_cast<double>(tvtotb(wake)), static_cast<double>((1000000000 + width - 1) / width * width + 12000000),
                1000); // the timeval holds whole microseconds
    advance_ms(600);
    timer_wheel_poll(tw, virtual_now, &wake);
    EXPECT_EQ(fired.back(), "p");
    EXPECT_EQ(p.expiry, virtual_now + 1000000000); // type 0: one interval after the firing
    timer_cancel(tw, &p);
    advance_ms(5000);
    EXPECT_EQ(timer_wheel_poll(tw, virtual_now, &wake), nullptr);
    EXPECT_EQ(fired.size(), 4u);
    timer_wheel_free(tw);
}

TEST_F(Wheel, TypeThreeSkipsMissedIntervalsInsteadOfCatchingUp)
{
    timer_wheel *tw = timer_wheel_alloc_at(100000, 100, 3, 0);
    timer_event p;
    timer_init(&p, TE_TYPE_PERIODIC);
    fired.clear();
    timer_sched(tw, &p, record, const_cast<char *>("p"), 0, {1, 0});
    advance_ms(3500); // blocked for 2.5 intervals past the first expiry
    timer_wheel_poll(tw, virtual_now, nullptr);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(p.expiry, 4000000000u);
    timer_cancel(tw, &p);
    timer_wheel_free(tw);
}

int ticks_seen;
ec_event *self_deleting;
void count_tick(void *, void *arg)
{
    ticks_seen++;
    if (arg == self_deleting)
        ec_del_event(self_deleting);
}

TEST_F(Wheel, EventChannelRefusesBadEventsAndDeletesFromItsOwnCallback)
{
    ASSERT_EQ(ec_init(100, 0), 0);
    EXPECT_EQ(ec_init(100, 0), 5);
    tbset(1000000000); // ec_init calibrated from the machine
    ec_event zero = {{0, 0}, count_tick, nullptr, nullptr};
    EXPECT_EQ(ec_add_event(0, &zero), 3);
    ec_event ev = {{0, 1000}, count_tick, nullptr, nullptr};
    ev.arg = &ev;
    EXPECT_EQ(ec_add_event(2, &ev), 3);
    self_deleting = &ev;
    ticks_seen = 0;
    ASSERT_EQ(ec_add_event(1, &ev), 0);
    advance_ms(1000);
    ec_poll();
    EXPECT_EQ(ticks_seen, 1);
    advance_ms(1000);
    ec_poll();
    EXPECT_EQ(ticks_seen, 1); // deleted in its own callback: not run again

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    auto rcv = [](int, void *) {};
    EXPECT_EQ(ec_add_fd(256, nullptr, rcv, nullptr), 3);
    EXPECT_EQ(ec_add_fd(sv[0], nullptr, rcv, nullptr), 0);
    EXPECT_EQ(ec_add_fd(sv[0], nullptr, rcv, nullptr), 5);
    ec_del_fd(sv[0]);
    close(sv[1]);
    ec_exit();
}

// ---- the multiplexer ----

std::vector<int> served;
void note_fd(IOC *, int fd, void *, void *, void *) { served.push_back(fd); }

TEST(Ioc, ServesReadyDescriptorsInAscendingOrderAndSleepsWithoutAny)
{
    IOC *ioc = IOC_Create();
    ASSERT_NE(ioc, nullptr);
    struct timeval short_wait = {0, 20000};
    EXPECT_EQ(IOC_Process(ioc, &short_wait, nullptr), 1); // no channels: a plain sleep

    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    // A high descriptor added before a low one: the order served is the
    // descriptors' order, not the order they were added in. Both are taken
    // from the free ones, whatever the test started with.
    int high = fcntl(a[0], F_DUPFD, 40);
    ASSERT_GE(high, 40);
    close(a[0]);
    int low = b[0];
    ASSERT_LT(low, high);
    for (int fd : {high, low}) {
        ASSERT_TRUE(IOC_Add(ioc, fd, IOC_NAMED, "x", IOC_PROC_CALLBACK));
        IOC_SetProc(ioc, fd, note_fd, nullptr, nullptr, nullptr);
    }
    ASSERT_EQ(write(a[1], "1", 1), 1);
    ASSERT_EQ(write(b[1], "1", 1), 1);
    served.clear();
    EXPECT_EQ(IOC_Process(ioc, &short_wait, nullptr), 2);
    EXPECT_EQ(served, (std::vector<int>{low, high}));
    close(a[1]);
    close(b[1]);
    IOC_Destroy(ioc); // closes low and high
}

int nested_result;
void nested(IOC *ioc, int fd, void *, void *, void *)
{
    char c;
    (void)!read(fd, &c, 1);
    nested_result = IOC_Process(ioc, nullptr, nullptr);
}

std::vector<std::string> messages;
void on_message(IOC *, int, void *, void *msg, void *)
{
    messages.push_back(msg ? std::string(static_cast<char *>(msg) + 2, 3) : "<end>");
}

TEST(Ioc, NestedCycleMessagesAndWorkItems)
{
    IOC *ioc = IOC_Create();
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    ASSERT_TRUE(IOC_Add(ioc, p[0], IOC_NAMED, nullptr, IOC_PROC_CALLBACK));
    IOC_SetProc(ioc, p[0], nested, nullptr, nullptr, nullptr);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    struct timeval wait = {1, 0};
    EXPECT_EQ(IOC_Process(ioc, &wait, nullptr), 2);
    EXPECT_EQ(nested_result, 2); // a cycle from inside a callback does nothing
    IOC_Delete(ioc, p[0]);
    close(p[1]);

    // Length-prefixed messages on a stream; a length of 2 ends the channel.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    ASSERT_TRUE(IOC_Add(ioc, p[0], IOC_NAMED, nullptr, IOC_PROC_MESSAGE));
    IOC_SetProc(ioc, p[0], on_message, nullptr, nullptr, nullptr);
    const unsigned char msg[] = {5, 0, 'a', 'b', 'c', 2, 0};
    ASSERT_EQ(write(p[1], msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
    messages.clear();
    for (int i = 0; i < 4 && IOC_Probe(ioc, p[0]); i++)
        IOC_Process(ioc, &wait, nullptr);
    EXPECT_EQ(messages, (std::vector<std::string>{"abc", "<end>"}));
    EXPECT_FALSE(IOC_Probe(ioc, p[0]));
    close(p[1]);

    // A work item with countdown 2 runs in the third cycle.
    static int runs;
    runs = 0;
    IOC_Schedule(ioc, nullptr, 2, [](void *) { runs++; }, nullptr);
    struct timeval none = {0, 0};
    IOC_Process(ioc, &none, nullptr);
    IOC_Process(ioc, &none, nullptr);
    EXPECT_EQ(runs, 0);
    IOC_Process(ioc, &none, nullptr);
    EXPECT_EQ(runs, 1);
    IOC_Destroy(ioc);
}

} // namespace
