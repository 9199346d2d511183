// A map larger than the memory given to it, on a simulated drive taking
// host I/O through the driver's bio entry: map pages made by their first
// write, clean pages moved out of memory once the map reaches its limit and
// read back when a lookup or an update needs them, and a page that cannot be
// read back failing the request that needed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_test.h"
#include "l2p_tree.h"
#include "mpage.h"
#include "mpage_fls.h"
#include "mpage_flush.h"
#include "mpage_gc.h"
#include "mpage_read.h"
#include "mpage_summary.h"
#include "os/os_control.h"
#include "platform/drive_process.h"
#include "writer.h"

namespace {

constexpr xt_u64 kLbas = 20480;   // 82 map pages
constexpr xt_u64 kResident = 12;  // a seventh of them

class MpagePageIn : public DriveProcess {
protected:
    qlm_mul_drv *d() { return hd_->blk_ftl; }
    qlm_l2pmap_ctx *map() { return d()->l2pmap_ctx; }
    // `resident`: the map's limit from its start on (0: none), as the
    // driver's setting gives it.
    void start_io(xt_u64 resident = 0)
    {
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        d()->mpage_persist = 1;
        hd()->mpage_resident_max = resident;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        ASSERT_EQ(d()->mpage_resident_max, resident);
        ASSERT_NE(d()->mpage_mgr, nullptr);
    }
    void finish()
    {
        qlmv_blk_ftl_stop(hd());
        close_in_order();
    }
    // The contents of version `v` of an LBA (0: never written, zeros).
    static void fill(std::vector<xt_u8> &b, xt_u64 lba, xt_u32 v)
    {
        if (!v) {
            std::fill(b.begin(), b.end(), 0);
            return;
        }
        std::mt19937_64 g(lba * 1000003 + v);
        for (size_t k = 0; k < b.size(); k += 8) {
            const xt_u64 x = g();
            memcpy(&b[k], &x, 8);
        }
    }
    int write(xt_u64 lba, xt_u32 v)
    {
        std::vector<xt_u8> b(4096);
        fill(b, lba, v);
        return qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, 4096, b.data());
    }
    // One write of `n` LBAs from `lba`, each the next version of its own.
    int write_run(xt_u64 lba, xt_u32 n, std::vector<xt_u32> &ver)
    {
        std::vector<xt_u8> all(n * 4096ull), b(4096);
        for (xt_u32 k = 0; k < n; k++) {
            fill(b, lba + k, ++ver[lba + k]);
            memcpy(&all[k * 4096ull], b.data(), 4096);
        }
        return qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)all.size(), all.data());
    }
    // 0 and the LBA's contents equal to version `v`; the request's answer
    // otherwise, or -1 for other contents.
    int check(xt_u64 lba, xt_u32 v)
    {
        std::vector<xt_u8> want(4096), got(4096, 0xA5);
        fill(want, lba, v);
        const int rc = qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data());
        if (rc) return rc;
        return want == got ? 0 : -1;
    }
    // The version up to `upto` an LBA reads back as (-1: none of them).
    int version_read(xt_u64 lba, xt_u32 upto)
    {
        std::vector<xt_u8> want(4096), got(4096, 0xA5);
        if (qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data())) return -2;
        for (int v = (int)upto; v >= 0; v--) {
            fill(want, lba, (xt_u32)v);
            if (want == got) return v;
        }
        return -1;
    }
    // A running drive with LBA 0 written once and its map page written out:
    // the page, clean and in memory (null when the drive did not start).
    qlm_mpage *start_with_page_written()
    {
        if (start_process() != NO_ERROR) return nullptr;
        start_io();
        d()->mpage_resident_max = kResident;
        if (write(0, 1) || mpage_force_flush_ost_mpages(d()) != NO_ERROR) return nullptr;
        return get_mpage(d(), 0, 0, 1);
    }
    // Four writers and readers at once on LBAs of their own, sharing every
    // map page, the map held to a seventh of its pages; `atomic`: with
    // atomic writes on.
    void concurrent_io_over_a_small_map(bool atomic)
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        start_io();
        if (atomic) {
            d()->atomic_write = 1;
            set_tpx_atomic_write_group(d()->rvn_devID, 1);
        }
        d()->mpage_resident_max = kResident;
        constexpr int kThreads = 4;
        std::vector<std::vector<xt_u32>> ver(kThreads, std::vector<xt_u32>(kLbas / kThreads, 0));
        std::vector<int> bad(kThreads, 0);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++)
            ts.emplace_back([&, t] {
                std::mt19937_64 g(100 + t);
                for (int i = 0; i < 1500 && !bad[t]; i++) {
                    const xt_u64 k = g() % (kLbas / kThreads), lba = k * kThreads + t;
                    if (write(lba, ++ver[t][k])) bad[t] = 1;
                    const xt_u64 r = g() % (kLbas / kThreads);
                    if (check(r * kThreads + t, ver[t][r])) bad[t] = 2;
                }
            });
        for (auto &th : ts) th.join();
        for (int t = 0; t < kThreads; t++) EXPECT_EQ(bad[t], 0) << t;
        for (xt_u64 lba = 0; lba < kLbas; lba++) {
            const xt_u32 v = ver[lba % kThreads][lba / kThreads];
            ASSERT_EQ(check(lba, v), 0) << "lba " << lba << " written up to version " << v << " reads version "
                                        << version_read(lba, v);
        }
        EXPECT_GT(qlm_atomic64_read(&map()->evictions), 0);
        EXPECT_GT(qlm_atomic64_read(&map()->page_ins), 0);
        EXPECT_EQ(qlm_atomic64_read(&map()->page_in_fails), 0);
        finish();
    }
    // Slots of the map that hold a media location.
    std::vector<std::pair<xt_u32, xt_u32>> moved_out()
    {
        std::vector<std::pair<xt_u32, xt_u32>> out;
        for (xt_u32 z = 0; z < map()->valid_zone_num; z++) {
            qlm_mpage **leaf = _get_rtree_root(d(), z);
            for (xt_u32 s = 0; s < ROUT_SLOTS - 6; s++)
                if (l2p_slot_on_media(leaf[s])) out.emplace_back(z, s);
        }
        return out;
    }
};

// Random writes over the whole capacity with the map held to a seventh of
// its pages: pages are written out, moved out of memory and read back by
// later updates and reads, and every LBA reads back what was last written.
TEST_F(MpagePageIn, MapSeveralTimesItsPoolReadsBackBitExact)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    d()->mpage_resident_max = kResident;
    // Nothing written, no page made: unwritten LBAs read as zeros.
    EXPECT_EQ(qlm_atomic64_read(&map()->resident), 0);
    EXPECT_EQ(check(0, 0), 0);
    EXPECT_EQ(check(kLbas - 1, 0), 0);
    EXPECT_EQ(qlm_atomic64_read(&map()->resident), 0);

    std::vector<xt_u32> ver(kLbas, 0);
    std::mt19937_64 g(7);
    for (int i = 0; i < 6000; i++) {
        const xt_u64 lba = g() % kLbas;
        ASSERT_EQ(write(lba, ++ver[lba]), 0) << i;
        // Reads along the way need pages that are out of memory too.
        if (i % 10 == 0) {
            const xt_u64 r = g() % kLbas;
            ASSERT_EQ(check(r, ver[r]), 0) << "lba " << r << " at write " << i;
        }
    }
    for (xt_u64 lba = 0; lba < kLbas; lba++) ASSERT_EQ(check(lba, ver[lba]), 0) << "lba " << lba;
    EXPECT_GT(qlm_atomic64_read(&map()->evictions), 0);
    EXPECT_GT(qlm_atomic64_read(&map()->page_ins), 0);
    EXPECT_EQ(qlm_atomic64_read(&map()->page_in_fails), 0);
    EXPECT_GE(moved_out().size(), 82u - 2 * kResident);
    finish();
}

// Every LBA written with the map held to a seventh of its pages, the drive
// stopped in order and started again, twice: the start reads none of the
// map in (its pages come back as they are needed) and every LBA reads back
// what was last written before each stop.
TEST_F(MpagePageIn, WholeCapacitySurvivesStopsAndStartsWithTheMapLargerThanItsPool)
{
    constexpr xt_u32 kRun = 8;
    std::vector<xt_u32> ver(kLbas, 0);
    std::mt19937_64 g(11);
    for (int start = 0; start < 3; start++) {
        SCOPED_TRACE(start);
        ASSERT_EQ(start_process(), NO_ERROR);
        start_io(kResident);
        if (start) {
            EXPECT_EQ(d()->mpage_loaded, 0u) << "the start reads no map page in";
            EXPECT_LE(qlm_atomic64_read(&map()->resident), (xt_64)kResident);
            // The map-page GC's bitmaps count the pages left on media.
            ASSERT_EQ(mpage_wait_init_done(d()), NO_ERROR);
            const auto out = moved_out();
            EXPECT_GE(out.size(), 82u - kResident);
            for (const auto &[z, s] : out) {
                const mentry at = l2p_slot_location(_get_rtree_root(d(), z)[s]);
                const xt_u32 b = rvn_pba2sbid(d()->rvn_devID, at.pba);
                EXPECT_EQ(mpage_get_bit_map_status(d(), b, 2 * sys_slot_of(d(), at.pba) + at.ep_idx), VALID_BIT)
                    << "page <" << z << ", " << s << ">";
            }
            for (xt_u64 lba = 0; lba < kLbas; lba++) ASSERT_EQ(check(lba, ver[lba]), 0) << "lba " << lba;
            EXPECT_GE(qlm_atomic64_read(&map()->page_ins), (xt_64)(82 - kResident));
            EXPECT_EQ(qlm_atomic64_read(&map()->page_in_fails), 0);
        }
        if (start < 2) {
            // The whole capacity in an order of its own each time, then a
            // random part of it again.
            std::vector<xt_u64> runs;
            for (xt_u64 lba = 0; lba < kLbas; lba += kRun) runs.push_back(lba);
            std::shuffle(runs.begin(), runs.end(), g);
            for (xt_u64 lba : runs) ASSERT_EQ(write_run(lba, kRun, ver), 0) << "lba " << lba;
            for (int i = 0; i < 1000; i++) {
                const xt_u64 lba = g() % kLbas;
                ASSERT_EQ(write(lba, ++ver[lba]), 0) << "lba " << lba;
            }
            EXPECT_GT(qlm_atomic64_read(&map()->evictions), 0);
        }
        finish();
    }
}

// Four writers and readers at once on LBAs of their own, sharing every map
// page: page-ins of one page race each other, the moves out and the flush.
TEST_F(MpagePageIn, ConcurrentHostIoOverASmallMap) { concurrent_io_over_a_small_map(false); }

// The same with atomic writes on: their map updates hold the zone lock as
// every other change does, so a clean page changed by one is not moved out
// of memory under it (the change would be lost with the page, or written
// into a page already freed).
TEST_F(MpagePageIn, ConcurrentAtomicWritesOverASmallMap) { concurrent_io_over_a_small_map(true); }

// A page whose unit holds another page is not installed: the
// read and the write that need it fail, and the map is left as it was, so
// the LBA reads back correctly once its location is mended.
TEST_F(MpagePageIn, PageThatCannotBeReadFailsTheRequest)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    d()->mpage_resident_max = kResident;
    std::vector<xt_u32> ver(kLbas, 0);
    for (xt_u64 lba = 0; lba < kLbas; lba += 50) ASSERT_EQ(write(lba, ++ver[lba]), 0);
    ASSERT_EQ(mpage_force_flush_ost_mpages(d()), NO_ERROR);
    // The map is above its limit, its pages clean but one: lookups move them
    // out. An update of a page in memory makes no room, and the pages were
    // dirty when the map passed its limit, so a lookup looks for room only
    // now and then until it finds some: the host reads until two pages are
    // out (before, the test took what lookups of the drive's own threads
    // had moved out by then, and found none now and then on a loaded
    // machine).
    ASSERT_EQ(write(kLbas - 1, ++ver[kLbas - 1]), 0);
    for (int i = 0; i < 1000 && moved_out().size() < 2; i++) ASSERT_EQ(check(kLbas - 1, ver[kLbas - 1]), 0);
    const auto out = moved_out();
    ASSERT_GE(out.size(), 2u);
    const auto [zone, slot] = out[0];
    qlm_mpage **leaf = _get_rtree_root(d(), zone);
    qlm_mpage *const held = leaf[slot];
    const xt_u64 lba = (xt_u64(zone) << map()->order_lba_per_zone) + slot * L2P_RADIX_ENTRIES;
    ASSERT_NE(ver[lba], 0u);

    // The unit of another page: read, and refused for its header.
    const mentry wrong = l2p_slot_location(_get_rtree_root(d(), out[1].first)[out[1].second]);
    leaf[slot] = l2p_location_slot(wrong);
    const xt_64 fails = qlm_atomic64_read(&map()->page_in_fails);
    EXPECT_NE(check(lba, ver[lba]), 0);
    EXPECT_NE(write(lba + 1, 1), 0);
    EXPECT_EQ(qlm_atomic64_read(&map()->page_in_fails), fails + 2);
    EXPECT_EQ(leaf[slot], l2p_location_slot(wrong)) << "nothing installed";
    leaf[slot] = held;
    EXPECT_EQ(check(lba, ver[lba]), 0);
    ASSERT_EQ(write(lba + 1, ver[lba + 1] = 5), 0);
    EXPECT_EQ(check(lba + 1, 5), 0);
    finish();
}

}  // namespace

namespace {

// Submissions made by one thread, held on their way to the card until
// released.
struct HeldSubmissions {
    static std::mutex m;
    static std::condition_variable cv;
    static std::thread::id who;
    static bool hold;
    static int held;
    static void submit(void *, qlmv_drive *, xt_u16, xt_u16, const rvn_nvme_rw_command *, qlmv_submit_answer *)
    {
        std::unique_lock<std::mutex> g(m);
        if (std::this_thread::get_id() != who || !hold) return;
        held++;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(60), [] { return !hold; });
    }
    static void arm(std::thread::id t)
    {
        std::lock_guard<std::mutex> g(m);
        who = t;
        hold = true;
        held = 0;
    }
    static bool wait_held()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [] { return held > 0; });
    }
    static void release()
    {
        std::lock_guard<std::mutex> g(m);
        hold = false;
        cv.notify_all();
    }
};
std::mutex HeldSubmissions::m;
std::condition_variable HeldSubmissions::cv;
std::thread::id HeldSubmissions::who;
bool HeldSubmissions::hold = false;
int HeldSubmissions::held = 0;

// Waits (bounded) for one more write completion counted on `l`.
bool one_more_done(mpage_ll_t *l, xt_64 before)
{
    for (int i = 0; i < 60000 && qlm_atomic64_read(&l->total_done) == before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return qlm_atomic64_read(&l->total_done) > before;
}

// A page written (W1), changed while W1 is on its way to the drive, and
// taken off its list again for its next write (W2): W1's completion, which
// comes before W2's location is stamped on the page, must not record W1's
// copy as the page's. Recorded, it lets the page move out of memory and
// the change made after W1's copy is lost.
TEST_F(MpagePageIn, OlderWriteCompletingAfterThePageIsTakenAgainKeepsItInMemory)
{
    qlm_mpage *const p = start_with_page_written();
    ASSERT_NE(p, nullptr);
    // The flush worker stands aside: the test takes and writes the page.
    __atomic_store_n(&d()->se_in_progress, 1, __ATOMIC_SEQ_CST);
    ASSERT_EQ(write(0, 2), 0);
    ASSERT_TRUE(p->header.is_dirty);
    mpage_ll_t *const l1 = &d()->mpage_mgr->flush[p->header.index];
    qlm_mpage *w1[2] = {mpage_get_next_mpage(d(), l1), nullptr};
    ASSERT_EQ(w1[0], p);
    static qlmv_test_hooks hooks{};
    hooks.submit = HeldSubmissions::submit;
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), &hooks);
    const xt_64 done1 = qlm_atomic64_read(&l1->total_done);
    std::thread writer([&] {
        HeldSubmissions::arm(std::this_thread::get_id());
        EXPECT_EQ(mpage_flush(d(), w1, l1, MPAGE_FLUSH, nullptr), NO_ERROR);
    });
    const bool held = HeldSubmissions::wait_held();
    // W1's copy is stamped and made; the page changes and is taken again.
    if (held) {
        EXPECT_EQ(write(0, 3), 0);
    }
    mpage_ll_t *const l2 = held && p->header.is_dirty ? &d()->mpage_mgr->flush[p->header.index] : nullptr;
    qlm_mpage *w2[2] = {l2 ? mpage_get_next_mpage(d(), l2) : nullptr, nullptr};
    HeldSubmissions::release();
    writer.join();
    qlmv_test_set_hooks(qlmv_drive_at(kIdx), nullptr);
    ASSERT_TRUE(held);
    ASSERT_EQ(w2[0], p);
    ASSERT_TRUE(one_more_done(l1, done1));
    EXPECT_FALSE(mpage_evictable(d(), p)) << "W1's copy, without version 3, recorded as the page's";

    const xt_64 done2 = qlm_atomic64_read(&l2->total_done);
    ASSERT_EQ(mpage_flush(d(), w2, l2, MPAGE_FLUSH, nullptr), NO_ERROR);
    ASSERT_TRUE(one_more_done(l2, done2));
    __atomic_store_n(&d()->se_in_progress, 0, __ATOMIC_SEQ_CST);
    // W2's copy is the page's: it moves out and reads back with version 3.
    EXPECT_TRUE(mpage_evictable(d(), p));
    d()->mpage_resident_max = 1;
    mpage_make_room(d(), 1);  // room for one more: every clean page goes
    EXPECT_TRUE(l2p_slot_on_media(_get_rtree_root(d(), 0)[0]));
    EXPECT_EQ(version_read(0, 3), 3);
    finish();
}

// A page changed by a write whose block finds every flush list taken waits
// for one without its zone lock, its entries already newer than its media
// copy: meanwhile it stays in memory, and the change reads back.
TEST_F(MpagePageIn, ChangedPageWaitingForAFlushListStaysInMemory)
{
    qlm_mpage *const p = start_with_page_written();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(mpage_evictable(d(), p));
    const mentry was = p->map_entry[0];
    // The flush worker stands aside, and every list is taken by a block
    // other than the one the next write goes to.
    __atomic_store_n(&d()->se_in_progress, 1, __ATOMIC_SEQ_CST);
    mpage_mgr_t *const m = d()->mpage_mgr;
    const xt_u32 n = d()->max_mpage_seq_gap;
    std::vector<xt_u32> sbids(n);
    unsigned long f = 0;
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    const xt_32 pending = qlm_atomic_read(&m->tot_pend_sbid);
    for (xt_u32 i = 0; i < n; i++) {
        sbids[i] = m->flush[i].sbid;
        m->flush[i].sbid = 0x3000 + i;
    }
    qlm_atomic_set(&m->tot_pend_sbid, (xt_32)n);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    std::thread writer([&] { EXPECT_EQ(write(0, 2), 0); });
    // The map update has changed the entry and waits for a list.
    bool waiting = false;
    for (int i = 0; i < 60000 && !waiting; i++) {
        unsigned long zf = 0;
        (void)map_radix_zone_lock(d(), 0, ZONE_LOCK, &zf, nullptr);
        waiting = p->map_entry[0].data != was.data && !p->header.is_dirty;
        (void)map_radix_zone_lock(d(), 0, ZONE_UNLOCK, &zf, nullptr);
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting);
    // Every clean page moves out.
    d()->mpage_resident_max = 1;
    mpage_make_room(d(), 1);
    EXPECT_EQ(_get_rtree_root(d(), 0)[0], p) << "the changed page left memory";
    linux_spin_lock_irqsave(&m->ll_lock, &f);
    for (xt_u32 i = 0; i < n; i++) m->flush[i].sbid = sbids[i];
    qlm_atomic_set(&m->tot_pend_sbid, pending);
    linux_spin_unlock_irqrestore(&m->ll_lock, f);
    writer.join();
    // Looked at before the flush worker is let go (it writes the page out
    // and clears the mark), under the zone lock as the wait above.
    {
        unsigned long zf = 0;
        (void)map_radix_zone_lock(d(), 0, ZONE_LOCK, &zf, nullptr);
        EXPECT_TRUE(p->header.is_dirty);
        (void)map_radix_zone_lock(d(), 0, ZONE_UNLOCK, &zf, nullptr);
    }
    __atomic_store_n(&d()->se_in_progress, 0, __ATOMIC_SEQ_CST);
    EXPECT_EQ(version_read(0, 2), 2);
    finish();
}

// A read whose map page is out of memory reads the page in on the request's
// own thread, which hands out its completions itself: the page's read comes
// back while the thread sleeps for it, without waiting for the periodic
// poll of the completion queues. With the clock standing still no time-out
// or periodic duty ever comes due, and the read still completes.
TEST_F(MpagePageIn, ReadNeedingAPageInCompletesWithoutTheClockMoving)
{
    qlm_mpage *const p = start_with_page_written();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(mpage_evictable(d(), p));
    d()->mpage_resident_max = 1;
    mpage_make_room(d(), 1);
    ASSERT_TRUE(l2p_slot_on_media(_get_rtree_root(d(), 0)[0]));
    const xt_64 ins = qlm_atomic64_read(&map()->page_ins);

    qlm_os_clock_use_virtual(qlm_gettimeus());
    std::packaged_task<int()> task([this] { return check(0, 1); });
    std::future<int> done = task.get_future();
    std::thread reader(std::move(task));
    const bool came_back = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A read left waiting is let go by moving the clock, so that the test
    // ends either way.
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) qlm_os_clock_advance_us(10000);
    reader.join();
    qlm_os_clock_use_real();
    EXPECT_TRUE(came_back) << "the read waited for the clock to move";
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(qlm_atomic64_read(&map()->page_ins), ins + 1);
    finish();
}

// With no limit on the map, a start after an orderly stop loads every map
// page the stop left on media, and only those: the loader's completions
// count each page they installed, and the LBAs read back what was written.
TEST_F(MpagePageIn, AStartLoadsEachSavedPageAndCountsEveryPageItInstalled)
{
    const xt_u64 lbas[] = {0, 249, 5 * 250 + 3, 40 * 250 + 7, kLbas - 1};   // pages 0, 5, 40 and the last
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    for (xt_u64 lba : lbas) ASSERT_EQ(write(lba, 1), 0) << lba;
    finish();
    ASSERT_EQ(start_process(), NO_ERROR);
    start_io();
    EXPECT_EQ(d()->mpage_loaded, 4u);
    EXPECT_EQ(d()->mpage_load_failed, 0u);
    for (xt_u64 lba : lbas) EXPECT_EQ(check(lba, 1), 0) << lba;
    EXPECT_EQ(check(1000, 0), 0) << "an LBA never written";
    finish();
}

}  // namespace
