// A power cut while host bios are being submitted through the driver's bio
// entry: the submitters are inside the stack (admission, the coherency
// table, the device layer's submission, polled completion) when the card
// loses its power.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "blk_ftl/gc_rig.h"
#include "blk_ftl_wl.h"
#include "driver/qlmv_test.h"
#include "flashmanager.h"
#include "gc.h"
#include "mem_id_mgr.h"
#include "platform/pf_cut_rig.h"
#include "rvn_api.h"
#include "wear_level.h"

namespace {

// What an in-flight cut left to check, LBA by LBA: its last acknowledged
// version (0: trimmed) and that of the bio in flight at the cut (0: a trim),
// either missing.
using InFlightExpect = std::map<xt_u64, std::pair<std::optional<xt_u32>, std::optional<xt_u32>>>;
struct InFlightFigures;

class PfSubmitCut : public PfCutRig {
protected:
    void bios_submitted_at_a_cut();
    void check_in_flight_cut(const InFlightExpect &expect, InFlightFigures &fig, std::map<xt_u64, xt_u32> *kept);
    bool start_in_flight_cut(xt_u32 keep, InFlightFigures &fig);
    static void keep_in_flight_expect(xt_u32 keep, const std::vector<InFlightExpect> &lanes);
    // The wear leveller with a threshold of 1 around the average erase count
    // and a window of 4 opens (both settings go with each start), on a card
    // worn unevenly: every free user superblock 8 erases ahead of the ones
    // that hold data (set again while the counts lie closer together, as a start
    // from a table saved before they were set finds them). A sealed block of
    // older data is then cold, and a block GC frees asks for its move: the
    // wear leveller moves data within a few rounds.
    void level_wear_early()
    {
        constexpr xt_u16 kAhead = 8;
        set_wl_default_threshold(kIdx, 1);
        set_wl_default_seq(hd()->blk_ftl, 4);
        BLOCK_MANAGER &bm = ccp_->blk_ctrl->block_manager;
        xt_u16 mn = 0xFFFF, mx = 0;
        for (xt_u32 s = 2; s < bm.numOfSuperBlock; s++) {
            const xt_u16 pe = __atomic_load_n(&bm.blockTable[s].hotCount, __ATOMIC_RELAXED);
            mn = std::min(mn, pe);
            mx = std::max(mx, pe);
        }
        if (mx - mn >= kAhead / 2) return;
        // The drive's threads read the counts meanwhile: each stored whole.
        for (xt_u32 s = 2; s < bm.numOfSuperBlock; s++) {
            const xt_u8 st = sblock_status(&bm.blockTable[s]);
            if (st != BS_FREE_BLOCK && st != BS_FREE_BLOCK_ERASED) continue;
            xt_u16 &pe = bm.blockTable[s].hotCount;
            __atomic_store_n(&pe, (xt_u16)(__atomic_load_n(&pe, __ATOMIC_RELAXED) + kAhead), __ATOMIC_RELAXED);
        }
    }
};

// Four writers, each on its own LBA range with one bio at a time, go on
// submitting while the power goes. Every bio ends (acknowledged before the
// cut, failed after it; none waits for ever), a bio after the cut is
// refused, and after the start every acknowledged write reads back; the
// blocks of the write each writer had in flight read as before it or as
// written by it. On both card layouts (types 0 and 5).
void PfSubmitCut::bios_submitted_at_a_cut()
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_host_io();
    constexpr int kWriters = 4;
    constexpr xt_u64 kSpan = kLbas / kWriters;
    constexpr xt_u32 kMaxBlocks = 8;
    struct Lane {
        std::map<xt_u64, xt_u32> acked;      // LBA -> last acknowledged version
        std::map<xt_u64, xt_u32> in_flight;  // the write that did not end well
        std::atomic<xt_u32> writes{0};
        int failed_before_cut = 0;
    };
    std::array<Lane, kWriters> lanes;
    std::atomic<bool> cut{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
        writers.emplace_back([&, w] {
            Lane &l = lanes[w];
            std::mt19937_64 g(100 + w);
            std::vector<xt_u8> b(kMaxBlocks * 4096);
            for (xt_u32 v = 1;; v++) {
                const xt_u32 n = 1 + (xt_u32)(g() % kMaxBlocks);
                const xt_u64 at = w * kSpan + g() % (kSpan - n);
                for (xt_u32 i = 0; i < n; i++) fill(at + i, v, &b[i * 4096ull]);
                const bool after_cut = cut.load();
                const int rc = qlmv_blk_rw(hd(), QLM_BIO_WRITE, at * 8, n * 4096u, b.data());
                if (rc != 0) {
                    if (!after_cut && !cut.load()) l.failed_before_cut++;
                    for (xt_u32 i = 0; i < n; i++) l.in_flight[at + i] = v;
                    return;
                }
                for (xt_u32 i = 0; i < n; i++) l.acked[at + i] = v;
                l.writes++;
            }
        });
    // The cut comes once every writer is well under way.
    const auto all_busy = [&] {
        for (auto &l : lanes)
            if (l.writes.load() < 200) return false;
        return true;
    };
    for (int i = 0; i < 120000 && !all_busy(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(all_busy()) << "the writers did not get going";
    cut = true;
    cut_media();
    for (auto &t : writers) t.join();
    std::vector<xt_u8> one(4096, 1);
    EXPECT_NE(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 0, 4096, one.data()), 0) << "a bio after the cut";
    stop_process();

    start_after_cut();
    size_t bad = 0;
    std::vector<xt_u8> got(4096), want(4096), zero(4096, 0);
    for (int w = 0; w < kWriters; w++) {
        Lane &l = lanes[w];
        EXPECT_EQ(l.failed_before_cut, 0) << "writer " << w;
        std::map<xt_u64, std::pair<xt_u32, xt_u32>> expect;   // LBA -> (acked, in flight)
        for (const auto &[lba, v] : l.acked) expect[lba].first = v;
        for (const auto &[lba, v] : l.in_flight) expect[lba].second = v;
        for (const auto &[lba, vs] : expect) {
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()), 0) << "LBA " << lba;
            bool ok = false;
            for (const xt_u32 v : {vs.first, vs.second}) {
                if (v == 0 && vs.first != 0) continue;   // acknowledged: never reads empty
                if (v)
                    fill(lba, v, want.data());
                else
                    want = zero;
                ok |= got == want;
            }
            if (!ok && bad++ < 10) {
                xt_u64 l0 = 0;
                xt_u32 v0 = 0;
                memcpy(&l0, got.data(), 8);
                memcpy(&v0, got.data() + 8, 4);
                ADD_FAILURE() << "LBA " << lba << " acknowledged version " << vs.first << " (in flight "
                              << vs.second << ") reads LBA " << l0 << " version " << v0;
            }
        }
    }
    EXPECT_EQ(bad, 0u);
}

TEST_F(PfSubmitCut, BiosSubmittedAtACutEndAndTheAcknowledgedOnesComeBack) { bios_submitted_at_a_cut(); }

TEST_F(PfSubmitCut, BiosSubmittedAtACutEndAndTheAcknowledgedOnesComeBackOnType5)
{
    model_ = SIM_CARD_T5_SMALL;
    bios_submitted_at_a_cut();
}

// A write held after the card placed it while a write placed after it is
// acknowledged and then a trim of the other LBAs of its map page comes: the
// trim's stamp puts the held write before it, so its page goes out with the
// write in it (the trim waits for the write's map update), and a cut before
// the page is written again keeps the write. Held where the card's report of
// its placement is delivered, before the block FTL hears of its places (a
// later write's report may be delivered first on another submitter), and
// between that report and its map update. The trim runs beside the held
// write, which is let go once the trim has ended or waits for it.
TEST_F(PfSubmitCut, AWriteMappedAfterATrimOfItsMapPageHoldsAcrossACut)
{
    // Whole map units (groups of 4 LBAs): the trim splits no group.
    constexpr xt_u64 kHeld = 4096, kLater = 12288;
    constexpr xt_u32 kN = 4;
    struct Hold {
        std::mutex m;
        std::condition_variable cv;
        bool reached = false, release = false, ended = false;
    };
    // Held only where the submitter that polls delivers it: held on the
    // relay or the completion thread it would hold the later write behind
    // it, and the write is tried again.
    using hook_fn = void (*)(void *, qlmv_drive *, xt_u64, xt_u32, bool);
    const hook_fn hold_it = [](void *ctx, qlmv_drive *, xt_u64 lba, xt_u32 n, bool polled) {
        if (!polled || lba > kHeld || lba + n <= kHeld) return;
        auto *h = static_cast<Hold *>(ctx);
        std::unique_lock<std::mutex> l(h->m);
        h->reached = true;
        h->cv.notify_all();
        h->cv.wait(l, [h] { return h->release; });
    };
    const struct {
        const char *where;
        hook_fn qlmv_test_hooks::*hook;
    } cases[] = {
        {"report delivered, not yet seen by the block FTL", &qlmv_test_hooks::reported},
        {"seen by the block FTL, before its map update", &qlmv_test_hooks::placed},
    };
    // The held write's submitter holds the card queue it hands out: the
    // later write goes from a CPU whose stream-0 queue is another.
    const auto pin = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    };
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    fmap_ = 4;
    std::string unheld;   // the cases whose write no submitter that polls delivered
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        acked_.clear();
        if (attached_) stop_process();
        std::remove(image_.c_str());
        ASSERT_EQ(start_process(), NO_ERROR);
        start_host_io();
        ASSERT_FALSE(HasFatalFailure());
        Hold hold;
        qlmv_test_hooks hooks{};
        hooks.ctx = &hold;
        hooks.*c.hook = hold_it;
        // A first write opens the stream's block: the writes after it stay
        // in that block and may be mapped by the submitters that poll (a
        // write that opens a block goes to the relay).
        ASSERT_EQ(write(kLater + 8, 4, 1), 0);
        xt_u32 queues = 1;
        (void)fm_wr_qid(ccp_, 0, 0, &queues);
        int held_cpu = -1, later_cpu = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE && later_cpu < 0; cpu++) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            if (held_cpu < 0) held_cpu = cpu;
            else if (queues > 1 && (xt_u32)cpu % queues != (xt_u32)held_cpu % queues) later_cpu = cpu;
        }
        if (later_cpu < 0) GTEST_SKIP() << "one stream-0 queue for the CPUs the test may use";
        qlmv_drive *drv = qlmv_drive_at(kIdx);
        qlmv_test_set_hooks(drv, &hooks);
        std::vector<xt_u8> b(kN * 4096);
        xt_u32 version = 0;
        int held_rc = -1;
        for (int tries = 0; tries < 200 && !hold.reached; tries++) {
            ++version;
            for (xt_u32 i = 0; i < kN; i++) fill(kHeld + i, version, &b[i * 4096ull]);
            std::thread held([&] {
                const int rc = pin(held_cpu) ? qlmv_blk_rw(hd(), QLM_BIO_WRITE, kHeld * 8, kN * 4096, b.data()) : -1;
                std::lock_guard<std::mutex> l(hold.m);
                held_rc = rc;
                hold.ended = true;
                hold.cv.notify_all();
            });
            bool reached = false;
            {
                std::unique_lock<std::mutex> l(hold.m);
                hold.cv.wait(l, [&] { return hold.reached || hold.ended; });
                reached = hold.reached;
            }
            if (reached) {
                std::thread later([&] {
                    ASSERT_TRUE(pin(later_cpu));
                    EXPECT_EQ(write(kLater, 4, 1), 0);
                });
                later.join();
                qlm_mul_drv *d = hd()->blk_ftl;
                const xt_32 waits = qlm_atomic_read(&d->hot_map_waits);
                std::atomic<bool> trimmed{false};
                int trim_rc = -1;
                std::thread trimmer([&] {
                    trim_rc = trim(kHeld + kN, 256 - kN);
                    trimmed = true;
                });
                for (int i = 0; i < 600000 && !trimmed.load() && qlm_atomic_read(&d->hot_map_waits) == waits; i++)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                {
                    std::lock_guard<std::mutex> l(hold.m);
                    hold.release = true;
                    hold.cv.notify_all();
                }
                trimmer.join();
                EXPECT_EQ(trim_rc, 0);
            }
            held.join();
            ASSERT_EQ(held_rc, 0);
            hold.ended = false;
            // A try the hook did not hold leaves the LBAs empty again: the
            // held write is the first data they hold.
            if (!reached) {
                ASSERT_EQ(trim(kHeld, kN), 0);
            }
        }
        qlmv_test_set_hooks(drv, nullptr);
        if (!hold.reached) {
            unheld += std::string(unheld.empty() ? "" : "; ") + c.where;
            continue;
        }
        for (xt_u32 i = 0; i < kN; i++) acked_[kHeld + i] = version;
        cut_media();
        stop_process();
        start_after_cut();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(check_all(), 0u);
    }
    if (!unheld.empty()) GTEST_SKIP() << "no write of the LBA was delivered to its submitter: " << unheld;
}


// The figures of an in-flight cut campaign, printed however it ends.
struct InFlightFigures {
    xt_u64 seed = 0;
    const char *card = "t0-small";
    xt_u32 cuts = 0, rounds = 0, starts = 0, failed_starts = 0, refused = 0;
    xt_u32 first_free = 0, last_free = 0, lowest_free = ~0u, gc_victims = 0, table_saves = 0, wl_moves = 0;
    size_t writes_checked = 0, trims_checked = 0, lost = 0, stale = 0, unreadable = 0, undone = 0, other = 0;
    // The reads during the rounds, 4 KiB block by block (see LiveLbas).
    std::atomic<size_t> reads_checked{0}, read_lost{0}, read_stale{0}, read_undone{0}, read_failed{0};
    size_t bad() const { return lost + stale + unreadable + undone + other + read_bad(); }
    size_t read_bad() const { return read_lost + read_stale + read_undone + read_failed; }
    ~InFlightFigures()
    {
        printf("in-flight power-cut campaign: seed %llu, %s, %u cuts asked, %u rounds, %u starts, %u failed starts, "
               "%zu acknowledged writes checked, %zu acknowledged trims checked, %zu lost, %zu stale, %zu unreadable, "
               "%zu trims undone, %zu unacknowledged LBAs read wrong, %u bios refused before a cut, %zu blocks read "
               "during the rounds, of them %zu lost, %zu stale, %zu trims undone, %zu reads failed, %u GC victims "
               "freed, %u wear-levelling moves, %u tables saved for trims, free superblocks at the first start %u, "
               "at the last %u, lowest %u\n",
               (unsigned long long)seed, card, cuts, rounds, starts, failed_starts, writes_checked, trims_checked, lost,
               stale, unreadable, undone, other, refused, reads_checked.load(), read_lost.load(), read_stale.load(),
               read_undone.load(), read_failed.load(), gc_victims, wl_moves, table_saves, first_free, last_free,
               lowest_free == ~0u ? 0 : lowest_free);
    }
};

// What a read during a round may return, LBA by LBA (the lanes' and the
// cold data's): each lane notes the version of a bio on its LBAs before it
// submits it (and of a trim apart) and, once acknowledged, the LBAs' new
// state. A read that
// snapshots the acknowledged state before it is submitted and the begun
// versions once it is back may return the acknowledged version or a later
// one begun meanwhile (versions only grow on an LBA), zeros when the LBA was
// trimmed (or never written) or a trim began after its acknowledged write,
// and nothing else.
class LiveLbas {
public:
    static constexpr xt_u64 kTrimmed = 1ull << 32;   // acknowledged state: a trim of that version
    explicit LiveLbas(size_t n) : lbas_(n) {}
    // Before a round: every LBA holds what the start kept (`kept`, 0 for a
    // trim); the others, and kept trims, are empty from before `first`.
    void reset(const std::map<xt_u64, xt_u32> &kept, xt_u32 first)
    {
        for (auto &l : lbas_) {
            l.acked = kTrimmed | (first - 1);
            l.begun = first - 1;   // every kept version is older
            l.trim_begun = 0;
        }
        for (const auto &[lba, v] : kept)
            if (lba < lbas_.size() && v) lbas_[lba].acked = v;
    }
    void begin(xt_u64 lba, xt_u32 n, xt_u32 v, bool trim)
    {
        for (xt_u32 i = 0; i < n; i++) {
            lbas_[lba + i].begun = v;
            if (trim) lbas_[lba + i].trim_begun = v;
        }
    }
    void acknowledge(xt_u64 lba, xt_u32 n, xt_u32 v, bool trim)
    {
        for (xt_u32 i = 0; i < n; i++) lbas_[lba + i].acked = trim ? kTrimmed | v : v;
    }
    xt_u64 acked(xt_u64 lba) const { return lbas_[lba].acked; }
    // What block `got` of `lba` says against `acked` (snapshot before the
    // read): 0 when it may be, else the figure it counts against (with a
    // line for the message in `why`).
    std::atomic<size_t> *judge(xt_u64 lba, xt_u64 acked, const xt_u8 *got, InFlightFigures &fig,
                               std::string *why) const
    {
        const xt_u32 av = (xt_u32)acked;
        const bool trimmed = acked & kTrimmed;
        const bool empty = std::all_of(got, got + 4096, [](xt_u8 c) { return c == 0; });
        if (empty) {
            if (trimmed || lbas_[lba].trim_begun > av) return nullptr;
            *why = "reads empty";
            return &fig.read_lost;
        }
        xt_u64 l0 = 0;
        xt_u32 v0 = 0;
        memcpy(&l0, got, 8);
        memcpy(&v0, got + 8, 4);
        std::vector<xt_u8> want(4096);
        if (l0 == lba) fill(lba, v0, want.data());
        if (l0 != lba || memcmp(got, want.data(), 4096) != 0) {
            *why = "reads LBA " + std::to_string(l0) + " version " + std::to_string(v0) + " or foreign data";
            return &fig.read_lost;
        }
        const bool late_enough = trimmed ? v0 > av : v0 >= av;
        if (late_enough && v0 <= lbas_[lba].begun) return nullptr;
        *why = "reads its own version " + std::to_string(v0);
        if (!late_enough) return trimmed ? &fig.read_undone : &fig.read_stale;
        return &fig.read_lost;   // a version never begun on it
    }

private:
    struct Lba {
        std::atomic<xt_u64> acked{0};
        std::atomic<xt_u32> begun{0}, trim_begun{0};
    };
    std::vector<Lba> lbas_;
};

// After a start: every LBA of `expect` reads as its acknowledged version, or
// as the bio in flight left it, or (nothing acknowledged) empty; what does
// not is counted by kind and the first few are reported. `kept` receives
// what the start kept of each LBA that holds something acknowledged or
// written.
void PfSubmitCut::check_in_flight_cut(const InFlightExpect &expect, InFlightFigures &fig,
                                      std::map<xt_u64, xt_u32> *kept)
{
    std::vector<xt_u8> got(4096), want(4096);
    const size_t bad_before = fig.bad();
    for (const auto &[lba, vs] : expect) {
        if (vs.first) (*vs.first ? fig.writes_checked : fig.trims_checked)++;
        const bool report = fig.bad() - bad_before < 10;
        const std::string what = "LBA " + std::to_string(lba) + " acknowledged " +
                                 (vs.first ? std::to_string(*vs.first) : "nothing") + " (0: trimmed; in flight " +
                                 (vs.second ? std::to_string(*vs.second) : "nothing") + ")";
        if (qlmv_blk_rw(hd(), QLM_BIO_READ, lba * 8, 4096, got.data()) != 0) {
            fig.unreadable++;
            if (report) ADD_FAILURE() << what << " does not read";
            continue;
        }
        std::optional<xt_u32> match;
        for (const std::optional<xt_u32> &v : {vs.first, vs.second}) {
            if (!v || match) continue;
            if (*v)
                fill(lba, *v, want.data());
            else
                std::fill(want.begin(), want.end(), 0);
            if (got == want) match = v;
        }
        const bool empty = std::all_of(got.begin(), got.end(), [](xt_u8 c) { return c == 0; });
        // An LBA no acknowledged bio reached reads empty unless the bio in
        // flight wrote it.
        if (!match && !vs.first && empty) match = 0u;
        if (!match) {
            xt_u64 l0 = 0;
            xt_u32 v0 = 0;
            memcpy(&l0, got.data(), 8);
            memcpy(&v0, got.data() + 8, 4);
            // An earlier write of this LBA, whole.
            bool own = false;
            if (!empty && l0 == lba && v0 != 0) {
                fill(lba, v0, want.data());
                own = got == want;
            }
            if (!vs.first)
                fig.other++;
            else if (*vs.first == 0)
                fig.undone++;
            else if (own && v0 < *vs.first)
                fig.stale++;
            else
                fig.lost++;
            if (report)
                ADD_FAILURE() << what << " reads "
                              << (empty ? "empty"
                                  : own ? "its own version " + std::to_string(v0)
                                        : "LBA " + std::to_string(l0) + " version " + std::to_string(v0) + " or foreign data");
            continue;
        }
        if (vs.first || *match) (*kept)[lba] = *match;
    }
}

// The start after a cut and its checks (the start's space accounting agrees
// with a recount from the map; the drive is out of data-loss mode): false
// when it did not come up. The export keeps `keep` superblocks.
bool PfSubmitCut::start_in_flight_cut(xt_u32 keep, InFlightFigures &fig)
{
    fig.failed_starts++;   // until it is up
    device_start_after_cut();
    if (HasFatalFailure()) return false;
    hd()->keep_free_sblocks = keep;
    hd()->space_recount = 1;
    start_host_io();
    if (HasFatalFailure()) return false;
    level_wear_early();
    fig.failed_starts--;
    fig.starts++;
    EXPECT_EQ(qlm_atomic_read(&hd()->blk_ftl->delay_data_loss), 0) << "data-loss mode after the start";
    EXPECT_EQ(hd()->blk_ftl->space_recount_off, 0u)
        << "differences of the start's space accounting from the map (qlm_space_recount lines)";
    rvn_room room{};
    (void)rvn_stream_room(kIdx, 0, 0, &room);
    if (fig.starts == 1) fig.first_free = room.free_sblocks;
    fig.last_free = room.free_sblocks;
    fig.lowest_free = std::min(fig.lowest_free, room.free_sblocks);
    printf("start %u: %u free superblocks (the export keeps %u)\n", fig.starts, room.free_sblocks, keep);
    return true;
}

// Under QLM_PF_KEEP, beside the image a cut left, what the start must find
// ("expect.txt": the superblocks the export keeps, then a line per LBA with
// its acknowledged version and that of the bio in flight, -1 for none), for
// AKeptInFlightCutStartsWithWhatWasAcknowledged to start from again.
void PfSubmitCut::keep_in_flight_expect(xt_u32 keep, const std::vector<InFlightExpect> &lanes)
{
    const char *dir = keep_dir();
    if (!dir) return;
    FILE *f = fopen((std::string(dir) + "/expect.txt").c_str(), "w");
    if (!f) return;
    fprintf(f, "keep %u\n", keep);
    const auto v = [](const std::optional<xt_u32> &x) { return x ? (long long)*x : -1ll; };
    for (const InFlightExpect &e : lanes)
        for (const auto &[lba, vs] : e) fprintf(f, "%llu %lld %lld\n", (unsigned long long)lba, v(vs.first), v(vs.second));
    fclose(f);
}

// Writes and trims in flight side by side on the same map pages at each cut,
// over rounds of overwrites with GC and the wear leveller moving data: four
// lanes, each on its own 16-block groups of the first 2,048 LBAs (every map
// page there holds groups of all four), write and trim their groups one bio
// at a time while the power goes, beside 1,024 LBAs of cold data written
// once before the first round; the data streams move on every 8 MiB and the
// export keeps all but 16 superblocks for itself, so the overwrites keep GC
// busy, and on a card worn unevenly (see level_wear_early) the wear leveller
// moves sealed blocks of older data. A reader reads runs of blocks anywhere
// in the lanes' LBAs and the cold data until the cut, and each block it
// reads must be what was acknowledged or begun meanwhile (see LiveLbas).
// After each start an acknowledged trim reads empty and an acknowledged
// write reads back, the cold data too; the blocks of the bio each lane had
// in flight read as before it or as it left them; the start's space
// accounting agrees with a recount from the map. Runs only when
// QLM_PF_INFLIGHT_CUTS sets the number of cuts (scripts/pf_campaign.sh
// --stack --inflight, QLM_PF_CARD the card, default t0-small): a round takes
// seconds, too long for the suite. Prints the free superblocks after each
// start and, however the run ends, its figures: the acknowledged writes and
// trims checked, the writes lost (read empty or as another LBA's), stale
// (read as an older version of their own) or unreadable, the trims undone,
// the blocks read during the rounds and those read wrong by kind, the
// starts that failed, the GC victims freed, the wear leveller's moves and
// the free superblocks at the first and the last start. QLM_PF_KEEP keeps a
// failed round's logs, its cut's image and what its start had to find (see
// PfCutRig::keep_cut_image and keep_in_flight_expect).
TEST_F(PfSubmitCut, TrimsAndWritesInFlightOnTheSameMapPagesHoldAcrossCuts)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);   // a run killed by a signal keeps its lines
    const char *cuts_env = getenv("QLM_PF_INFLIGHT_CUTS");
    if (!cuts_env) GTEST_SKIP() << "QLM_PF_INFLIGHT_CUTS sets the cuts (scripts/pf_campaign.sh --stack --inflight)";
    const xt_u32 cuts = (xt_u32)strtoul(cuts_env, nullptr, 10);
    const char *seed_env = getenv("QLM_PF_SEED");
    const xt_u64 seed = seed_env ? strtoull(seed_env, nullptr, 10) : 0;
    constexpr int kLanes = 4, kReaders = 1;
    constexpr xt_u64 kSpan = 2048, kGroup = 16;
    // Written once before the rounds and read after each: the wear
    // leveller's cold data.
    constexpr xt_u64 kCold = 1024;
    // The data streams (wear levelling's too) move on to a new superblock
    // once their open one took this many units (8 MiB): the small card's
    // large superblocks fill and are collected within a round, and sealed
    // blocks of older data are there for the wear leveller to move.
    constexpr xt_u64 kSwitchUnits = 2048;
    // A lane's versions of a round: a lane never gets this far before the
    // cut (the cut waits two minutes at most), and the versions of a run
    // stay below 2^32 (each lane's own order is what a stale read is judged by).
    constexpr xt_u32 kRoundVersions = 1000000;
    ASSERT_LE(cuts, (0xffffffffu - 1) / (kLanes * kRoundVersions)) << "the versions of so many rounds do not fit";
    struct Lane {
        std::map<xt_u64, xt_u32> acked;      // LBA -> last acknowledged version, 0 trimmed
        std::map<xt_u64, xt_u32> in_flight;  // the bio that did not end well (0 a trim)
        std::atomic<xt_u32> ops{0};
        std::atomic<bool> ended{false};
        int failed_before_cut = 0;
        int refused_rc = 0;
    };
    std::array<Lane, kLanes> lanes;
    InFlightFigures fig;
    fig.seed = seed;
    fig.cuts = cuts;
    if (const char *card = getenv("QLM_PF_CARD")) {
        ASSERT_EQ(sim_card_model_by_name(card, &model_), NO_ERROR) << "no card named " << card;
        fig.card = card;
    }
    ASSERT_EQ(start_process(), NO_ERROR);
    rvn_room room{};
    (void)rvn_stream_room(kIdx, 0, 0, &room);
    ASSERT_GT(room.free_sblocks, 12u);
    const xt_u32 keep = room.free_sblocks - 16;   // GC runs with few superblocks to spare (each holding 8 MiB)
    hd()->keep_free_sblocks = keep;
    start_host_io();
    std::map<xt_u64, xt_u32> cold;
    for (xt_u64 at = kSpan; at < kSpan + kCold; at += kGroup) {
        ASSERT_EQ(write(at, kGroup, 1), 0);
        for (xt_u32 i = 0; i < kGroup; i++) cold[at + i] = 1;
    }
    level_wear_early();
    LiveLbas live(kSpan + kCold);
    xt_u32 version = 2;
    for (xt_u32 round = 0; round < cuts && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        fig.rounds++;
        std::atomic<bool> cut{false};
        std::vector<std::thread> workers;
        std::map<xt_u64, xt_u32> kept = cold;
        for (Lane &l : lanes) {
            l.ops = 0;
            l.ended = false;
            kept.insert(l.acked.begin(), l.acked.end());
        }
        live.reset(kept, version);
        for (int w = 0; w < kLanes; w++)
            workers.emplace_back([&, w, base = version + (xt_u32)w * kRoundVersions] {
                Lane &l = lanes[w];
                std::mt19937_64 g(seed * 1000003 + 1000 * round + (xt_u64)w);
                std::vector<xt_u8> b(kGroup * 4096);
                for (xt_u32 v = base;; v++) {
                    // A group of this lane, all of it or a part.
                    const xt_u64 group = (g() % (kSpan / kGroup / kLanes)) * kLanes + (xt_u64)w;
                    const xt_u32 n = 1 + (xt_u32)(g() % kGroup);
                    const xt_u64 at = group * kGroup + g() % (kGroup - n + 1);
                    const bool trim = g() % 3 == 0;
                    if (!trim)
                        for (xt_u32 i = 0; i < n; i++) fill(at + i, v, &b[i * 4096ull]);
                    const bool after_cut = cut.load();
                    live.begin(at, n, v, trim);
                    const int rc = qlmv_blk_rw(hd(), trim ? QLM_BIO_DISCARD : QLM_BIO_WRITE, at * 8, n * 4096u,
                                               trim ? nullptr : b.data());
                    if (rc != 0) {
                        if (!after_cut && !cut.load()) {
                            l.failed_before_cut++;
                            l.refused_rc = rc;
                        }
                        for (xt_u32 i = 0; i < n; i++) l.in_flight[at + i] = trim ? 0 : v;
                        l.ended = true;
                        return;
                    }
                    for (xt_u32 i = 0; i < n; i++) l.acked[at + i] = trim ? 0 : v;
                    live.acknowledge(at, n, v, trim);
                    l.ops++;
                }
            });
        // Readers read runs of up to 16 blocks anywhere in the span until the
        // cut; a read that ends after the cut began is not judged.
        std::atomic<size_t> read_reported{0};
        for (int r = 0; r < kReaders; r++)
            workers.emplace_back([&, r] {
                std::mt19937_64 g(seed * 1000003 + 1000 * round + 500 + (xt_u64)r);
                std::vector<xt_u8> b(kGroup * 4096);
                std::vector<xt_u64> acked(kGroup);
                while (!cut.load()) {
                    const xt_u32 n = 1 + (xt_u32)(g() % kGroup);
                    const xt_u64 at = g() % (kSpan + kCold - n + 1);
                    for (xt_u32 i = 0; i < n; i++) acked[i] = live.acked(at + i);
                    const int rc = qlmv_blk_rw(hd(), QLM_BIO_READ, at * 8, n * 4096u, b.data());
                    if (cut.load()) return;
                    std::string why;
                    if (rc != 0) {
                        fig.read_failed++;
                        if (read_reported++ < 10) ADD_FAILURE() << "a read of LBAs " << at << "+" << n << " failed (" << rc << ")";
                        continue;
                    }
                    for (xt_u32 i = 0; i < n; i++) {
                        fig.reads_checked++;
                        std::atomic<size_t> *bad = live.judge(at + i, acked[i], &b[i * 4096ull], fig, &why);
                        if (!bad) continue;
                        (*bad)++;
                        if (read_reported++ < 10)
                            ADD_FAILURE() << "a read during the round: LBA " << at + i << " acknowledged "
                                          << (acked[i] & LiveLbas::kTrimmed ? "a trim " : "version ")
                                          << (xt_u32)acked[i] << " " << why;
                    }
                }
            });
        // The cut comes once every lane is well under way (at one of five
        // depths, the deeper ones filling blocks for GC).
        const xt_u32 busy = 300 + 900 * (round % 5);
        const auto all_busy = [&] {
            for (auto &l : lanes)
                if (l.ops.load() < busy) return false;
            return true;
        };
        const auto one_ended = [&] {
            for (auto &l : lanes)
                if (l.ended.load()) return true;
            return false;
        };
        for (int i = 0; i < 120000 && !all_busy() && !one_ended(); i++) {
            gc_rig_switch_blocks(ccp_->b2n_mgr, kSwitchUnits, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(all_busy()) << "the lanes did not get going";
        cut = true;
        cut_media();
        for (auto &t : workers) t.join();
        if (auto *gc = static_cast<gc_t *>(hd()->blk_ftl->gc)) fig.gc_victims += (xt_u32)qlm_atomic_read(&gc->dealloc_cnt);
        if (mim_mem_id_t *t = hd()->blk_ftl->gpmem_id) fig.table_saves += (xt_u32)qlm_atomic64_read(&t->non_psafe.seq_saves);
        fig.wl_moves += __atomic_load_n(&hd()->blk_ftl->vu_dbg.vu_tot_wl_done_cnt, __ATOMIC_ACQUIRE);
        stop_process();
        version += kLanes * kRoundVersions;
        std::vector<InFlightExpect> expect(kLanes + 1);   // the lanes', then the cold data
        for (const auto &[lba, v] : cold) expect[kLanes][lba].first = v;
        for (int w = 0; w < kLanes; w++) {
            Lane &l = lanes[w];
            if (l.failed_before_cut) {
                fig.refused += (xt_u32)l.failed_before_cut;
                ADD_FAILURE() << "lane " << w << ": a bio failed before the cut (" << l.refused_rc << ")";
                l.failed_before_cut = 0;
            }
            for (const auto &[lba, v] : l.acked) expect[w][lba].first = v;
            for (const auto &[lba, v] : l.in_flight) expect[w][lba].second = v;
            l.in_flight.clear();
        }
        // A round that fails leaves its logs, the image its cut left and
        // what its start had to find (under QLM_PF_KEEP), however it ends.
        struct KeepOnFailure {
            std::string work = qlm_os_console_take();
            ~KeepOnFailure()
            {
                if (::testing::Test::HasFailure()) keep_logs(work, qlm_os_console_take());
            }
        } keep_round;
        keep_cut_image();
        keep_in_flight_expect(keep, expect);

        ASSERT_TRUE(start_in_flight_cut(keep, fig));
        const size_t bad_before = fig.bad();
        // What the start kept is what the next round builds on.
        for (int w = 0; w < kLanes; w++) check_in_flight_cut(expect[w], fig, &lanes[w].acked);
        check_in_flight_cut(expect[kLanes], fig, &cold);
        EXPECT_EQ(fig.bad() - bad_before, 0u);
        if (!HasFailure()) (void)qlm_os_console_take();
    }
    if (!HasFailure()) {
        drop_kept_image();
        if (const char *dir = keep_dir()) std::remove((std::string(dir) + "/expect.txt").c_str());
    }
}

// A start again from what a failed in-flight cut round kept
// (QLM_PF_INFLIGHT_AGAIN=<the kept directory>: its drive.img and
// expect.txt; QLM_PF_CARD the card of the run) and the same checks: the
// start of a failure found by the campaign, on its own and repeatable.
TEST_F(PfSubmitCut, AKeptInFlightCutStartsWithWhatWasAcknowledged)
{
    const char *dir = getenv("QLM_PF_INFLIGHT_AGAIN");
    if (!dir || !*dir) GTEST_SKIP() << "QLM_PF_INFLIGHT_AGAIN names the directory a failed in-flight round kept";
    InFlightFigures fig;
    fig.cuts = 0;
    if (const char *card = getenv("QLM_PF_CARD")) {
        ASSERT_EQ(sim_card_model_by_name(card, &model_), NO_ERROR) << "no card named " << card;
        fig.card = card;
    }
    FILE *f = fopen((std::string(dir) + "/expect.txt").c_str(), "r");
    ASSERT_NE(f, nullptr) << "no expect.txt in " << dir;
    unsigned keep = 0;
    InFlightExpect expect;
    EXPECT_EQ(fscanf(f, "keep %u\n", &keep), 1);
    unsigned long long lba = 0;
    long long acked = 0, in_flight = 0;
    while (fscanf(f, "%llu %lld %lld\n", &lba, &acked, &in_flight) == 3) {
        if (acked >= 0) expect[lba].first = (xt_u32)acked;
        if (in_flight >= 0) expect[lba].second = (xt_u32)in_flight;
    }
    fclose(f);
    ASSERT_FALSE(expect.empty()) << "nothing to check in " << dir << "/expect.txt";
    ASSERT_TRUE(copy_sparse(std::string(dir) + "/drive.img", image_)) << "cannot copy " << dir << "/drive.img";
    fig.rounds = 1;
    ASSERT_TRUE(start_in_flight_cut(keep, fig)) << console_tail();
    std::map<xt_u64, xt_u32> kept;
    check_in_flight_cut(expect, fig, &kept);
    EXPECT_EQ(fig.bad(), 0u);
}

}  // namespace
