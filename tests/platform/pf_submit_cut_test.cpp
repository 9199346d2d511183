// A power cut while host bios are being submitted through the driver's bio
// entry: the submitters are inside the stack (admission, the coherency
// table, the device layer's submission, polled completion) when the card
// loses its power.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/pf_cut_rig.h"

namespace {

class PfSubmitCut : public PfCutRig {};

// Four writers, each on its own LBA range with one bio at a time, go on
// submitting while the power goes. Every bio ends (acknowledged before the
// cut, failed after it; none waits for ever), a bio after the cut is
// refused, and after the start every acknowledged write reads back; the
// blocks of the write each writer had in flight read as before it or as
// written by it.
TEST_F(PfSubmitCut, BiosSubmittedAtACutEndAndTheAcknowledgedOnesComeBack)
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

}  // namespace
