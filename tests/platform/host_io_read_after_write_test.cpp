// A read issued after a host write was acknowledged returns that write,
// through the whole stack (the driver's bio entry, the coherency table, the
// map, the simulated card) while garbage collection, the metadata flusher and
// the read-ahead run: writers that each own their LBAs (whole blocks, runs of
// blocks, single 512-byte sectors of blocks they share with the others) read
// every write back as soon as it ends; a sequential reader overwrites blocks
// its read-ahead has fetched already and reads on through them.
//
// Each case runs for QLM_RAW_STRESS_SECONDS (3 s when unset) after the drive
// was filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "blk_ftl/gc_rig.h"
#include "platform/drive_process.h"

namespace {

constexpr xt_u32 kSector = 512;
constexpr xt_u32 kLbaBytes = 4096;
constexpr xt_u32 kSectorsPerLba = kLbaBytes / kSector;
constexpr xt_u64 kExport = 8192;        // LBAs: 32 MiB
constexpr xt_u64 kSwitchUnits = 512;    // the host's superblocks move on every 2 MiB

std::chrono::milliseconds stress_time()
{
    const char *s = std::getenv("QLM_RAW_STRESS_SECONDS");
    const long v = s ? std::strtol(s, nullptr, 10) : 0;
    return std::chrono::milliseconds(v > 0 ? v * 1000 : 3000);
}

// The stamp of one sector: which sector of the drive and which version of it
// (version 0: the fill), then words derived from both, so that a sector of
// another LBA, another version or a torn copy does not pass.
void stamp(xt_u8 *p, xt_u64 sector, xt_u64 version)
{
    xt_u64 w[kSector / 8];
    w[0] = sector;
    w[1] = version;
    xt_u64 x = sector * 0x9E3779B97F4A7C15ull ^ (version + 1) * 0xC2B2AE3D27D4EB4Full;
    for (xt_u32 i = 2; i < kSector / 8; i++) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        w[i] = x;
    }
    memcpy(p, w, kSector);
}

// The shadow of what the drive holds: the version of each sector.
struct Shadow {
    std::vector<xt_u64> version = std::vector<xt_u64>(kExport * kSectorsPerLba, 0);

    void fill(xt_u8 *buf, xt_u64 sector, xt_u32 sectors) const
    {
        for (xt_u32 i = 0; i < sectors; i++) stamp(buf + (size_t)i * kSector, sector + i, version[sector + i]);
    }
    // Empty when `buf` holds the sectors from `sector` as the shadow has
    // them, else what differs (the first few sectors).
    std::string check(const xt_u8 *buf, xt_u64 sector, xt_u32 sectors) const
    {
        std::ostringstream out;
        xt_u8 want[kSector];
        int bad = 0;
        for (xt_u32 i = 0; i < sectors; i++) {
            const xt_u64 s = sector + i;
            stamp(want, s, version[s]);
            const xt_u8 *got = buf + (size_t)i * kSector;
            if (!memcmp(got, want, kSector)) continue;
            xt_u64 g[2];
            memcpy(g, got, sizeof g);
            if (bad++ < 4) {
                out << "sector " << s << " (LBA " << s / kSectorsPerLba << "): want version " << version[s] << ", got ";
                xt_u8 again[kSector];
                stamp(again, g[0], g[1]);
                if (!memcmp(again, got, kSector)) out << "sector " << g[0] << " version " << g[1];
                else out << "no stamp (first words " << std::hex << g[0] << ' ' << g[1] << std::dec << ")";
                out << "; ";
            }
        }
        if (bad) out << bad << " sectors differ";
        return out.str();
    }
};

// The first fault any thread saw: the others stop at it.
struct Fault {
    std::mutex lock;
    std::string what;
    std::atomic<bool> seen{false};

    void set(const std::string &w)
    {
        std::lock_guard<std::mutex> g(lock);
        if (what.empty()) what = w;
        seen = true;
    }
};

class HostIoReadAfterWrite : public DriveProcess {
protected:
    qlm_mul_drv *d() { return hd_->blk_ftl; }

    // A running drive with garbage collection on, every LBA of the export
    // written once (version 0 of every sector).
    void start_filled()
    {
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), 1), NO_ERROR);
        d()->gc_on = 1;
        ASSERT_EQ(qlmv_blk_io_start(hd(), kExport), NO_ERROR);
        ASSERT_NE(d()->gc, nullptr);
        constexpr xt_u32 kRun = 64;
        std::vector<xt_u8> buf(kRun * kLbaBytes);
        for (xt_u64 l = 0; l < kExport; l += kRun) {
            gc_rig_switch_blocks(ccp_->b2n_mgr, kSwitchUnits);
            shadow_.fill(buf.data(), l * kSectorsPerLba, kRun * kSectorsPerLba);
            ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, l * kSectorsPerLba, (xt_u32)buf.size(), buf.data()), 0) << l;
        }
        (void)qlm_os_console_take();
    }

    // Moves the host's superblocks on by the clock, so that they fill and
    // recycle within the test's time, until stopped.
    void start_switcher()
    {
        switcher_ = std::thread([this] {
            while (!stop_) {
                gc_rig_switch_blocks(ccp_->b2n_mgr, kSwitchUnits);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    void stop_all()
    {
        stop_ = true;
        if (switcher_.joinable()) switcher_.join();
    }

    // Writes `sectors` sectors from `sector` as their next versions (the
    // shadow's sectors belong to the calling thread alone) and reads back
    // `[rsector, rsector + rsectors)` at once; a fault is noted.
    bool write_and_read_back(xt_u64 sector, xt_u32 sectors, xt_u64 rsector, xt_u32 rsectors, std::vector<xt_u8> &buf,
                             const char *what)
    {
        buf.resize((size_t)std::max(sectors, rsectors) * kSector);
        for (xt_u32 i = 0; i < sectors; i++) shadow_.version[sector + i]++;
        shadow_.fill(buf.data(), sector, sectors);
        int rc = qlmv_blk_rw(hd(), QLM_BIO_WRITE, sector, sectors * kSector, buf.data());
        if (rc) {
            fault_.set(std::string(what) + ": write of sector " + std::to_string(sector) + " failed: " +
                       std::to_string(rc));
            return false;
        }
        writes_.fetch_add(1);
        memset(buf.data(), 0xEE, (size_t)rsectors * kSector);
        rc = qlmv_blk_rw(hd(), QLM_BIO_READ, rsector, rsectors * kSector, buf.data());
        if (rc) {
            fault_.set(std::string(what) + ": read of sector " + std::to_string(rsector) + " failed: " +
                       std::to_string(rc));
            return false;
        }
        const std::string bad = shadow_.check(buf.data(), rsector, rsectors);
        if (!bad.empty()) {
            fault_.set(std::string(what) + ": read of " + std::to_string(rsectors) + " sectors from " +
                       std::to_string(rsector) + " right after the write of " + std::to_string(sectors) +
                       " sectors from " + std::to_string(sector) + ": " + bad);
            return false;
        }
        return true;
    }

    // What ran beside the writers, for the failure messages and the log.
    std::string activity()
    {
        qlmv_blk_io_stats s{};
        qlmv_blk_io_get_stats(hd(), &s);
        std::ostringstream out;
        out << writes_.load() << " writes read back; " << s.rmw << " read-modify-writes, " << s.prefetched
            << " LBAs read ahead, " << s.hot_reads << " served from the read-ahead, " << s.put_back
            << " put back; GC freed " << qlm_atomic_read(&static_cast<gc_t *>(d()->gc)->dealloc_cnt)
            << " superblocks";
        return out.str();
    }

    Shadow shadow_;
    Fault fault_;
    std::atomic<bool> stop_{false};
    std::atomic<xt_u64> writes_{0};
    std::thread switcher_;
};

// Writers side by side, each with LBAs of its own: single blocks, runs of
// up to 32 blocks, and single sectors (read back alone or with their
// block); besides, every writer owns one sector of each block of a shared
// range, as a file system's headers share a block, and writes it alone, so
// that the driver's read-modify-writes of one block meet.
TEST_F(HostIoReadAfterWrite, OwnersReadTheirAcknowledgedWritesBack)
{
    ASSERT_NO_FATAL_FAILURE(start_filled());
    constexpr xt_u32 kWriters = 4;
    constexpr xt_u64 kShared = 64;                                  // LBAs 0-63: a sector each
    constexpr xt_u64 kOwn = (kExport - kShared) / kWriters;         // then a range each
    constexpr xt_u32 kMinRounds = 300;
    start_switcher();
    const auto until = std::chrono::steady_clock::now() + stress_time();
    std::vector<std::thread> writers;
    for (xt_u32 t = 0; t < kWriters; t++) {
        writers.emplace_back([&, t] {
            std::mt19937_64 g(1000 + t);
            std::vector<xt_u8> buf;
            const xt_u64 base = kShared + t * kOwn;
            // At least kMinRounds each, however slow the build or the machine.
            for (xt_u32 round = 0; !fault_.seen && (round < kMinRounds || std::chrono::steady_clock::now() < until);
                 round++) {
                const xt_u32 pick = (xt_u32)(g() % 16);
                if (pick < 5) {   // one block
                    const xt_u64 s = (base + g() % kOwn) * kSectorsPerLba;
                    (void)write_and_read_back(s, kSectorsPerLba, s, kSectorsPerLba, buf, "4 KiB write");
                } else if (pick < 9) {   // a run of blocks, read back with a block on each side when they are its own
                    const xt_u32 n = 2 + (xt_u32)(g() % 31);
                    const xt_u64 l = base + 1 + g() % (kOwn - n - 2);
                    (void)write_and_read_back(l * kSectorsPerLba, n * kSectorsPerLba, (l - 1) * kSectorsPerLba,
                                              (n + 2) * kSectorsPerLba, buf, "multi-block write");
                } else if (pick < 12) {   // one sector of an own block, read back alone or with its block
                    const xt_u64 l = base + g() % kOwn;
                    const xt_u64 s = l * kSectorsPerLba + g() % kSectorsPerLba;
                    if (pick % 2) (void)write_and_read_back(s, 1, s, 1, buf, "512-byte write");
                    else (void)write_and_read_back(s, 1, l * kSectorsPerLba, kSectorsPerLba, buf, "512-byte write");
                } else if (pick < 14) {   // a few sectors across the end of a block
                    const xt_u64 l = base + g() % (kOwn - 1);
                    const xt_u32 n = 2 + (xt_u32)(g() % 6);
                    const xt_u64 s = l * kSectorsPerLba + kSectorsPerLba - n / 2;
                    (void)write_and_read_back(s, n, l * kSectorsPerLba, 2 * kSectorsPerLba, buf, "straddling write");
                } else {   // this writer's sector of a shared block
                    const xt_u64 s = (g() % kShared) * kSectorsPerLba + t;
                    (void)write_and_read_back(s, 1, s, 1, buf, "shared-block sector write");
                }
            }
        });
    }
    for (auto &w : writers) w.join();
    stop_all();
    EXPECT_FALSE(fault_.seen) << fault_.what << "\n" << activity() << "\n" << console_tail();
    // Every shared block holds each writer's newest sector, and all the rest
    // is as the shadow has it.
    std::vector<xt_u8> all(kExport * kLbaBytes);
    for (xt_u64 l = 0; l < kExport; l += 256)
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_READ, l * kSectorsPerLba, 256 * kLbaBytes, &all[l * kLbaBytes]), 0) << l;
    EXPECT_EQ(shadow_.check(all.data(), 0, kExport * kSectorsPerLba), "");
    RecordProperty("activity", activity());
    std::printf("%s\n", activity().c_str());
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

// A sequential reader overwrites blocks that its read-ahead has fetched
// already (or is fetching), some of them sector by sector, and reads on
// through them (chunks of 32 KiB to 1 MiB, alone or in pieces read side by
// side): each read returns the newest writes. The reader's own reads
// are the reads back (a read elsewhere would break its stream); a writer of
// another range keeps garbage collection busy meanwhile (writes do not break
// the stream).
TEST_F(HostIoReadAfterWrite, SequentialReadsSeeWritesMadeAheadOfThem)
{
    ASSERT_NO_FATAL_FAILURE(start_filled());
    constexpr xt_u64 kStream = kExport / 2;   // LBAs 0 .. kStream-1: the reader's
    start_switcher();
    const auto until = std::chrono::steady_clock::now() + stress_time();
    std::thread churn([&] {
        std::mt19937_64 g(77);
        std::vector<xt_u8> buf(16 * kLbaBytes);
        while (!fault_.seen && std::chrono::steady_clock::now() < until) {
            const xt_u64 l = kStream + g() % (kExport - kStream - 16);
            for (xt_u32 i = 0; i < 16 * kSectorsPerLba; i++) shadow_.version[l * kSectorsPerLba + i]++;
            shadow_.fill(buf.data(), l * kSectorsPerLba, 16 * kSectorsPerLba);
            if (qlmv_blk_rw(hd(), QLM_BIO_WRITE, l * kSectorsPerLba, (xt_u32)buf.size(), buf.data()))
                fault_.set("churn write failed");
        }
    });
    std::mt19937_64 g(5);
    std::vector<xt_u8> chunk, buf;
    xt_u64 passes = 0;
    // Reads of 32 KiB to 1 MiB; the read-ahead fetches 128 LBAs past a
    // stream's end.
    constexpr xt_u32 kChunks[] = {8, 16, 32, 64, 256};
    while (!fault_.seen && std::chrono::steady_clock::now() < until) {
        const xt_u32 n = kChunks[passes % std::size(kChunks)];
        chunk.resize((size_t)n * kLbaBytes);
        for (xt_u64 l = 0; l + n <= kStream && !fault_.seen; l += n) {
            // Every other pass reads each chunk in four pieces side by side,
            // as a file export's threads serve one large read.
            const xt_u32 pieces = passes % 2 && n >= 32 ? 4 : 1;
            std::atomic<int> failed{0};
            auto read_piece = [&](xt_u32 k) {
                const xt_u64 at = l + (xt_u64)k * n / pieces;
                const xt_u32 len = n / pieces;
                if (qlmv_blk_rw(hd(), QLM_BIO_READ, at * kSectorsPerLba, len * kLbaBytes,
                                chunk.data() + (size_t)(at - l) * kLbaBytes))
                    failed = 1;
            };
            if (pieces == 1) {
                read_piece(0);
            } else {
                std::vector<std::thread> side;
                for (xt_u32 k = 1; k < pieces; k++) side.emplace_back(read_piece, k);
                read_piece(0);
                for (auto &t : side) t.join();
            }
            if (failed) {
                fault_.set("stream read failed at LBA " + std::to_string(l));
                break;
            }
            const std::string bad = shadow_.check(chunk.data(), l * kSectorsPerLba, n * kSectorsPerLba);
            if (!bad.empty()) {
                fault_.set("stream read of LBAs " + std::to_string(l) + "-" + std::to_string(l + n - 1) + " (" +
                           std::to_string(n) + " a read, pass " + std::to_string(passes) + "): " + bad);
                break;
            }
            // Overwrites in the window read ahead past this read: whole
            // blocks, runs and single sectors.
            const xt_u64 next = l + n;
            for (int k = 0; k < 3 && next + 128 <= kStream; k++) {
                const xt_u64 at = next + g() % 118;
                xt_u64 s = at * kSectorsPerLba;
                xt_u32 sectors = kSectorsPerLba;
                if (k == 0) {
                    s += g() % kSectorsPerLba;
                    sectors = 1;
                } else if (k == 2) {
                    sectors = (2 + (xt_u32)(g() % 8)) * kSectorsPerLba;
                }
                buf.resize((size_t)sectors * kSector);
                for (xt_u32 i = 0; i < sectors; i++) shadow_.version[s + i]++;
                shadow_.fill(buf.data(), s, sectors);
                if (qlmv_blk_rw(hd(), QLM_BIO_WRITE, s, sectors * kSector, buf.data())) {
                    fault_.set("write ahead of the stream failed at sector " + std::to_string(s));
                    break;
                }
                writes_.fetch_add(1);
            }
        }
        passes++;
    }
    churn.join();
    stop_all();
    EXPECT_FALSE(fault_.seen) << fault_.what << "\n" << activity() << "\n" << console_tail();
    qlmv_blk_io_stats s{};
    qlmv_blk_io_get_stats(hd(), &s);
    EXPECT_GT(s.hot_reads, 0u) << "the stream was served from its read-ahead: " << activity();
    RecordProperty("activity", activity());
    std::printf("%s (%llu passes)\n", activity().c_str(), (unsigned long long)passes);
    qlmv_blk_ftl_stop(hd());
    close_in_order();
}

}  // namespace
