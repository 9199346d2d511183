// The check of a summary page read back before the map-page GC looks up
// the pages its entries name; the wait for the system stream's writes.
#include "mpage_summary.h"

#include <gtest/gtest.h>

#include <cstring>

#include "blk_ftl/blk_ftl_rig.h"
#include "qlm_assert.h"

namespace {

constexpr sumry_map_geom kRadix{3, 1u << 16, 1, 250};
constexpr sumry_map_geom kFlex4{3, 1u << 16, 4, 664};

qlm_mpage_sumry_t sound()
{
    qlm_mpage_sumry_t s;
    memset(&s, 0, sizeof s);
    s.hdr.magic_header = SUMRY_HEADER_MAGIC;
    for (xt_u32 i = 0; i < SUMRY_ENTRIES; i++) {
        s.entry[i].type = RDX_MPAGE;
        s.entry[i].zone_index = i % 3;
        s.entry[i].LBA_start = i * 250;
    }
    return s;
}

TEST(SumryCheck, RefusesWhatWouldLeadOutsideTheMap)
{
    struct Case {
        const char *name;
        sumry_map_geom g;
        xt_u32 n;
        void (*damage)(qlm_mpage_sumry_t &);
        bool taken;
    } cases[] = {
        {"sound radix", kRadix, SUMRY_ENTRIES, [](qlm_mpage_sumry_t &) {}, true},
        {"last summary of a block", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.hdr.magic_header = LST_SUMRY_HEADER_MAGIC; },
         true},
        {"not a summary", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.hdr.magic_header = PAD_HEADER_MAGIC; }, false},
        {"too many entries", kRadix, SUMRY_ENTRIES + 1, [](qlm_mpage_sumry_t &) {}, false},
        {"zone outside the map", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[4].zone_index = 3; }, false},
        {"page past its zone", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[9].LBA_start = 1u << 16; }, false},
        {"page off a boundary", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[2].LBA_start = 251; }, false},
        {"damage past the entries taken", kRadix, 10, [](qlm_mpage_sumry_t &s) { s.entry[10].zone_index = 99; }, true},
        {"padding and summary entries name no page", kRadix, 10,
         [](qlm_mpage_sumry_t &s) {
             s.entry[3].type = PAD;
             s.entry[3].zone_index = 99;
             s.entry[5].type = SUMRY;
             s.entry[5].LBA_start = 7;
         },
         true},
        {"a trim range's length entry is no page", kRadix, 10,
         [](qlm_mpage_sumry_t &s) {
             s.entry[6].data = 0;
             s.entry[6].type = TRIM_RANGE;
             s.entry[7].data = ~0ull;   // the length: any value
         },
         true},
        {"flex primary on its span", kFlex4, 2,
         [](qlm_mpage_sumry_t &s) {
             s.entry[0].type = FLX_MPAGE;
             s.entry[0].LBA_start = 664 * 3;
             s.entry[1].type = RDX_MPAGE;   // an extended page
             s.entry[1].LBA_start = 250 * 5;
         },
         true},
        {"flex primary off its span", kFlex4, 1,
         [](qlm_mpage_sumry_t &s) {
             s.entry[0].type = FLX_MPAGE;
             s.entry[0].LBA_start = 250;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qlm_mpage_sumry_t s = sound();
        c.damage(s);
        const char *why = nullptr;
        const qlmError rc = mpage_check_sumry(&s, c.n, &c.g, &why);
        EXPECT_EQ(rc == NO_ERROR, c.taken);
        if (!c.taken) {
            EXPECT_NE(why, nullptr);
        }
    }
}

// A slot write the drive has taken and not answered yet, as sys_write_slot
// leaves it: counted and listed on the stream.
rcovry_cb_cntx *slot_write_in_flight(qlm_mul_drv *d)
{
    auto *c = static_cast<rcovry_cb_cntx *>(qlm_malloc(sizeof(rcovry_cb_cntx)));
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->drive = d;
    c->buff = qlm_valloc(SYS_SLOT_BYTES);
    qlm_atomic_inc(&d->sys_stream->submission_cnt);
    sys_write_owed(d, &c->owed, [](qlm_mul_drv *dd, blk_ftl_owed_cmd *o) {
        sys_write_slot_end(dd, qlm_list_entry(o, rcovry_cb_cntx, owed));
    });
    return c;
}

struct TrafficWaiter {
    qlm_mul_drv *d;
    std::atomic<bool> returned{false};
    static int body(void *arg)
    {
        auto *w = static_cast<TrafficWaiter *>(arg);
        wait_sys_stream_traffic_done(w->d);
        w->returned = true;
        return 0;
    }
};

// The wait for the system stream's writes sleeps until none is left: the
// completion that ends the last one wakes it, on whichever thread it runs,
// one that leaves others in flight does not end it, and a freeze wakes it
// too (a frozen drive answers none of them; its stream's free takes them
// back). The clock is virtual and never moved, so that the wait's own
// period never passes: only a wake can end it.
TEST(SysTraffic, TheWaitSleepsUntilTheLastWriteEndsOrTheDriveFreezes)
{
    struct Case {
        const char *name;
        bool freeze;
    } cases[] = {{"the last write ends on another thread", false}, {"the drive freezes", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qlm_os_console_capture(true);
        blk_ftl_rig rig;
        qlm_mul_drv *d = &rig.d;
        ASSERT_EQ(sys_stream_init(d), NO_ERROR);
        rcovry_cb_cntx *first = slot_write_in_flight(d);
        rcovry_cb_cntx *last = slot_write_in_flight(d);
        qlm_os_clock_use_virtual(1000000);
        TrafficWaiter w{d};
        qlm_task *t = nullptr;
        ASSERT_NE(qlm_thread_create(&t, TrafficWaiter::body, &w, "sys_traffic_wait"), nullptr);
        EXPECT_TRUE(eventually([&] { return qlm_os_task_clock_asleep(t); })) << "the waiter does not sleep";
        sys_write_slot_end(d, first);
        EXPECT_TRUE(eventually([&] { return qlm_os_task_clock_asleep(t); }));
        EXPECT_FALSE(w.returned) << "the wait ended with a write still in flight";
        std::thread ender([&] {
            if (c.freeze) (void)qlm_blk_assert(d, 0);
            else sys_write_slot_end(d, last);
        });
        ender.join();
        EXPECT_TRUE(eventually([&] { return w.returned.load(); })) << "the waiter was not woken";
        (void)linux_kthread_stop(t);
        qlm_os_clock_use_real();
        sys_stream_free(d);
        if (c.freeze) {
            EXPECT_NE(qlm_os_console_take().find("sys_stream_free: frozen drive, 1 system-band writes never answered"),
                      std::string::npos);
        }
        qlm_os_console_capture(false);
    }
}

}  // namespace
