// An independent writer and checker for a block device whose drive is cut
// (its process killed) while it writes. It speaks only to the block device
// and to its own log; it knows nothing of the drive behind it.
//
//   export_kill_writer write DEVICE LOG [--threads N] [--seed S] [--seconds T] [--trims P] [--ops N]
//       N threads (default 4) of 4-32 KiB O_DIRECT writes, about 70 % of them
//       over the device's first eighth, trims (BLKDISCARD) of 1-8 blocks and
//       an fdatasync now and then (P % of the requests are trims, default
//       10), until a request fails (the drive went
//       away), T seconds (default 600) have passed or N requests were
//       issued. A regular file stands in for a device (its trims punch
//       holes). No two requests in
//       flight touch the same block. Each 4 KiB block written carries its
//       LBA, the request's id and a checksum. Every issue and every answer
//       is appended to LOG, one write() per record, before the next request
//       of that thread is issued: a request counts as acknowledged once its
//       answer record is in the log.
//   export_kill_writer check DEVICE LOG [--settle]
//       Reads every block and classifies it against the log (all rounds of
//       the device's life). An LBA whose last acknowledged request is a
//       write must hold that write or a later one that was in flight; one
//       whose last acknowledged request is a trim must read zeros or a later
//       in-flight write. Faults: STALE (an older version of the LBA), LOST
//       (zeros), UNREADABLE (EIO), WRONG (another LBA's block, or a version
//       that was never written), GARBLED (a block that is neither zeros nor
//       a whole written block), TRIM-UNDONE (a trimmed LBA reads its data from
//       before the trim). Prints the counts and a FIGURES line, and ends
//       with 1 on any fault. With --settle and no fault, what each LBA with
//       requests in flight was found to hold is appended to the log, so that
//       a later check expects exactly that.
//   export_kill_writer history LOG LBA
//       Prints every record of the log that touches LBA, with the writer
//       sessions and passed checks between them.
//
// Exit: 0 done (write: ended by a failed request or the time limit), 1 fault
// found, 2 usage or setup error.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kBlockMagic = 0x6b696c6c626c6b31ULL;  // "killblk1"
constexpr uint32_t kRecMagic = 0x4b4c4f47u;

enum Kind : uint32_t {
  kWriteIssue = 1,
  kWriteAck = 2,
  kWriteFail = 3,
  kTrimIssue = 4,
  kTrimAck = 5,
  kTrimFail = 6,
  kSyncIssue = 7,
  kSyncAck = 8,
  kSettleWrite = 9,  // the LBA was found holding write `id`
  kSettleZero = 10,  // the LBA was found reading zeros; `id` the newest request it had
  kChecked = 11,     // a check passed here
  kSession = 12,     // a writer started; `id` its first request id
};

// One log record; written whole by one write() to an O_APPEND file.
struct Rec {
  uint32_t magic;
  uint32_t kind;
  uint64_t id;
  uint64_t lba;
  uint32_t count;
  uint32_t check;
};
static_assert(sizeof(Rec) == 32);

uint32_t rec_check(const Rec& r) {
  uint64_t h = r.kind * 0x9e3779b97f4a7c15ULL ^ r.id * 0xc2b2ae3d27d4eb4fULL ^ r.lba * 0x165667b19e3779f9ULL ^
               r.count * 0x27d4eb2f165667c5ULL;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

struct BlockHead {
  uint64_t magic;
  uint64_t lba;
  uint64_t id;
  uint64_t sum;
};

uint64_t fnv(const unsigned char* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t block_sum(const unsigned char* b) {
  uint64_t h = fnv(b, 24, 0xcbf29ce484222325ULL);
  return fnv(b + sizeof(BlockHead), kBlock - sizeof(BlockHead), h);
}

// Fills one block of write `id` at `lba`: the header, half the payload
// pseudo-random and half a repeated byte (the drive compresses).
void fill_block(unsigned char* b, uint64_t lba, uint64_t id) {
  BlockHead h{kBlockMagic, lba, id, 0};
  std::memcpy(b, &h, sizeof h);
  uint64_t x = (lba + 1) * 0x9e3779b97f4a7c15ULL ^ id * 0xbf58476d1ce4e5b9ULL;
  size_t half = sizeof h + (kBlock - sizeof h) / 2;
  for (size_t i = sizeof h; i < half; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b + i, &x, 8);
  }
  std::memset(b + half, static_cast<int>(id & 0xff) | 1, kBlock - half);
  h.sum = block_sum(b);
  std::memcpy(b, &h, sizeof h);
}

struct Log {
  int fd = -1;
  bool append(uint32_t kind, uint64_t id, uint64_t lba, uint32_t count) {
    Rec r{kRecMagic, kind, id, lba, count, 0};
    r.check = rec_check(r);
    for (;;) {
      ssize_t n = ::write(fd, &r, sizeof r);
      if (n == static_cast<ssize_t>(sizeof r)) return true;
      if (n < 0 && errno == EINTR) continue;
      std::fprintf(stderr, "log write failed: %s\n", n < 0 ? std::strerror(errno) : "short write");
      return false;
    }
  }
};

// Hands each record of the log to `f` in order; a torn or foreign tail ends
// it. The number of records read.
template <class F>
size_t read_log(const char* path, F&& f) {
  size_t recs = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return recs;
  std::vector<Rec> buf(4096);
  size_t carry = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(buf.data()) + carry, buf.size() * sizeof(Rec) - carry);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t have = carry + static_cast<size_t>(n);
    size_t whole = have / sizeof(Rec);
    for (size_t i = 0; i < whole; ++i) {
      const Rec& r = buf[i];
      if (r.magic != kRecMagic || r.check != rec_check(r)) {
        std::fprintf(stderr, "log: record %zu is not whole; the log ends there\n", recs);
        ::close(fd);
        return recs;
      }
      f(r);
      ++recs;
    }
    carry = have - whole * sizeof(Rec);
    std::memmove(buf.data(), reinterpret_cast<char*>(buf.data()) + whole * sizeof(Rec), carry);
  }
  ::close(fd);
  return recs;
}

uint64_t device_blocks(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode)) {
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 0;
  } else {
    bytes = static_cast<uint64_t>(st.st_size);
  }
  return bytes / kBlock;
}

// The device with O_DIRECT; a file that stands in for it on a file system
// without direct I/O is opened without.
int open_dev(const char* path, int mode) {
  int fd = ::open(path, mode | O_DIRECT | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 && errno == EINVAL && ::stat(path, &st) == 0 && S_ISREG(st.st_mode))
    fd = ::open(path, mode | O_CLOEXEC);
  return fd;
}

// The block ranges in flight: a request waits until no other one in flight
// touches its blocks.
class RangeLocks {
 public:
  void lock(uint64_t lba, uint32_t n) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !overlaps(lba, n); });
    held_.emplace_back(lba, n);
  }
  void unlock(uint64_t lba, uint32_t n) {
    {
      std::lock_guard<std::mutex> g(mu_);
      for (size_t i = 0; i < held_.size(); ++i)
        if (held_[i].first == lba && held_[i].second == n) {
          held_.erase(held_.begin() + static_cast<long>(i));
          break;
        }
    }
    cv_.notify_all();
  }

 private:
  bool overlaps(uint64_t lba, uint32_t n) const {
    for (auto& [l, c] : held_)
      if (lba < l + c && l < lba + n) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint64_t, uint32_t>> held_;
};

struct WriteRun {
  int dev = -1;
  uint64_t blocks = 0;
  Log log;
  RangeLocks locks;
  std::atomic<uint64_t> next_id{1};
  uint64_t first_id = 1;
  std::atomic<bool> stop{false};
  std::atomic<bool> trims_on{true};
  uint32_t trim_pct = 10;
  uint64_t max_ops = 0;  // 0: no bound
  bool file = false;     // a regular file: trims punch holes
  std::chrono::steady_clock::time_point until;
  std::atomic<uint64_t> acked_writes{0}, acked_trims{0}, acked_syncs{0};
  std::mutex err_mu;
  std::string first_error;

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> g(err_mu);
    if (first_error.empty()) first_error = what;
    stop = true;
  }

  void thread_main(uint64_t seed) {
    std::mt19937_64 rng(seed);
    unsigned char* buf = static_cast<unsigned char*>(std::aligned_alloc(kBlock, 8 * kBlock));
    if (!buf) {
      fail("out of memory");
      return;
    }
    uint64_t hot = blocks / 8 ? blocks / 8 : blocks;
    while (!stop && std::chrono::steady_clock::now() < until) {
      uint32_t what = static_cast<uint32_t>(rng() % 100);
      if (max_ops && next_id.load() > first_id + max_ops - 1) break;
      if (what < 2) {
        if (!sync_once()) break;
        continue;
      }
      bool trim = what < 2 + trim_pct && trims_on;
      uint32_t n = static_cast<uint32_t>(1 + rng() % 8);
      uint64_t span = (rng() % 100 < 70) ? hot : blocks;
      if (span < n) span = n;
      uint64_t lba = rng() % (span - n + 1);
      locks.lock(lba, n);
      if (stop) {
        locks.unlock(lba, n);
        break;
      }
      // The id is taken under the range's lock: requests on one block are
      // numbered in the order they are issued.
      uint64_t id = next_id++;
      bool ok = trim ? trim_once(id, lba, n) : write_once(buf, id, lba, n);
      locks.unlock(lba, n);
      if (!ok) break;
    }
    std::free(buf);
  }

  bool write_once(unsigned char* buf, uint64_t id, uint64_t lba, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) fill_block(buf + i * kBlock, lba + i, id);
    if (!log.append(kWriteIssue, id, lba, n)) return fail("log"), false;
    size_t len = size_t{n} * kBlock, done = 0;
    while (done < len) {
      ssize_t w = ::pwrite(dev, buf + done, len - done, static_cast<off_t>(lba * kBlock + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int e = w < 0 ? errno : EIO;
        log.append(kWriteFail, id, lba, n);
        fail("write at block " + std::to_string(lba) + ": " + std::strerror(e));
        return false;
      }
      done += static_cast<size_t>(w);
    }
    if (!log.append(kWriteAck, id, lba, n)) return fail("log"), false;
    acked_writes += n;
    return true;
  }

  bool trim_once(uint64_t id, uint64_t lba, uint32_t n) {
    if (!log.append(kTrimIssue, id, lba, n)) return fail("log"), false;
    uint64_t range[2] = {lba * kBlock, uint64_t{n} * kBlock};
    int rc = file ? ::fallocate(dev, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range[0]),
                                static_cast<off_t>(range[1]))
                  : ::ioctl(dev, BLKDISCARD, range);
    if (rc != 0) {
      int e = errno;
      log.append(kTrimFail, id, lba, n);
      if (e == EOPNOTSUPP || e == ENOTTY) {
        // A device without trims: the writes go on alone.
        if (trims_on.exchange(false)) std::fprintf(stderr, "the device takes no trims (%s)\n", std::strerror(e));
        return true;
      }
      fail("trim at block " + std::to_string(lba) + ": " + std::strerror(e));
      return false;
    }
    if (!log.append(kTrimAck, id, lba, n)) return fail("log"), false;
    acked_trims += n;
    return true;
  }

  bool sync_once() {
    uint64_t id = next_id++;
    if (!log.append(kSyncIssue, id, 0, 0)) return fail("log"), false;
    if (::fdatasync(dev) != 0) {
      fail(std::string("fdatasync: ") + std::strerror(errno));
      return false;
    }
    if (!log.append(kSyncAck, id, 0, 0)) return fail("log"), false;
    ++acked_syncs;
    return true;
  }
};

int do_write(const char* devpath, const char* logpath, unsigned threads, uint64_t seed, unsigned seconds,
             uint32_t trim_pct, uint64_t max_ops) {
  WriteRun run;
  run.trim_pct = trim_pct;
  run.max_ops = max_ops;
  run.dev = open_dev(devpath, O_RDWR);
  if (run.dev < 0) {
    std::fprintf(stderr, "open %s: %s\n", devpath, std::strerror(errno));
    return 2;
  }
  run.blocks = device_blocks(run.dev);
  struct stat st{};
  run.file = ::fstat(run.dev, &st) == 0 && S_ISREG(st.st_mode);
  if (run.blocks < 64) {
    std::fprintf(stderr, "%s: too small (%llu blocks of 4 KiB)\n", devpath, static_cast<unsigned long long>(run.blocks));
    return 2;
  }
  // Ids go on from the log's last one: a block's versions are ordered by id
  // over every round of the device's life.
  uint64_t top = 0;
  read_log(logpath, [&](const Rec& r) { top = std::max(top, r.id); });
  run.next_id = top + 1;
  run.first_id = top + 1;
  run.log.fd = ::open(logpath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (run.log.fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", logpath, std::strerror(errno));
    return 2;
  }
  if (!run.log.append(kSession, top + 1, 0, threads)) return 2;
  run.until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t) ts.emplace_back([&run, seed, t] { run.thread_main(seed * 1000003 + t); });
  for (auto& t : ts) t.join();
  std::printf("write: %llu blocks written, %llu trimmed, %llu syncs acknowledged; ended by %s\n",
              static_cast<unsigned long long>(run.acked_writes.load()),
              static_cast<unsigned long long>(run.acked_trims.load()),
              static_cast<unsigned long long>(run.acked_syncs.load()),
              run.first_error.empty() ? "the time limit" : run.first_error.c_str());
  return 0;
}

// What the log says one LBA must hold.
struct Expect {
  enum Last : uint8_t { kNone, kWrite, kZero } last = kNone;
  bool last_is_trim = false;  // an acknowledged (or settled) trim, not a block never written
  uint64_t id = 0;            // the last acknowledged request's id (kZero: the newest id it undid)
  std::vector<std::pair<uint64_t, bool>> pending;  // requests in flight after it: id, is_trim
};

enum Class { kOkAcked, kOkInFlight, kStale, kLost, kUnreadable, kWrong, kGarbled, kTrimUndone, kClasses };
const char* const kClassName[kClasses] = {"ok",   "ok-in-flight", "STALE",   "LOST",
                                          "UNREADABLE", "WRONG", "GARBLED", "TRIM-UNDONE"};

int do_check(const char* devpath, const char* logpath, bool settle) {
  int dev = open_dev(devpath, O_RDONLY);
  if (dev < 0) {
    std::fprintf(stderr, "open %s: %s\n", devpath, std::strerror(errno));
    return 2;
  }
  uint64_t blocks = device_blocks(dev);
  std::vector<Expect> ex(blocks);
  uint64_t round_writes = 0, round_trims = 0, round_syncs = 0;
  bool beyond = false;
  read_log(logpath, [&](const Rec& r) {
    if (r.kind == kChecked) {
      round_writes = round_trims = round_syncs = 0;
      return;
    }
    if (r.kind == kSyncAck) ++round_syncs;
    if (r.kind == kSession || r.kind == kSyncIssue || r.kind == kSyncAck) return;
    if (r.lba + r.count > blocks || r.count == 0) {
      if (!beyond)
        std::fprintf(stderr, "log: a request beyond the device (block %llu + %u)\n",
                     static_cast<unsigned long long>(r.lba), r.count);
      beyond = true;
      return;
    }
    if (r.kind == kWriteAck) round_writes += r.count;
    if (r.kind == kTrimAck) round_trims += r.count;
    for (uint64_t b = r.lba; b < r.lba + r.count; ++b) {
      Expect& e = ex[b];
      switch (r.kind) {
        case kWriteIssue:
        case kTrimIssue:
          e.pending.emplace_back(r.id, r.kind == kTrimIssue);
          break;
        case kWriteAck:
        case kTrimAck: {
          // Requests on a block never overlap: this one's answer settles
          // it and every earlier one still listed as in flight.
          std::vector<std::pair<uint64_t, bool>> keep;
          for (auto& p : e.pending)
            if (p.first > r.id) keep.push_back(p);
          e.pending.swap(keep);
          e.last = r.kind == kWriteAck ? Expect::kWrite : Expect::kZero;
          e.last_is_trim = r.kind == kTrimAck;
          e.id = r.id;
          break;
        }
        case kWriteFail:
        case kTrimFail:
          break;  // failed at the cut: it may have landed or not; stays in flight
        case kSettleWrite:
        case kSettleZero:
          e.pending.clear();
          e.last = r.kind == kSettleWrite ? Expect::kWrite : Expect::kZero;
          e.last_is_trim = r.kind == kSettleZero && e.id != 0;
          e.id = r.id;
          break;
        default:
          break;
      }
    }
  });
  if (beyond) return 2;

  uint64_t count[kClasses] = {};
  uint64_t checked_writes = 0, checked_trims = 0;
  std::vector<Rec> settles;
  unsigned shown = 0;
  constexpr size_t kChunk = 256;  // blocks per read (1 MiB)
  unsigned char* buf = static_cast<unsigned char*>(std::aligned_alloc(kBlock, kChunk * kBlock));
  unsigned char zero[kBlock] = {};
  for (uint64_t base = 0; base < blocks; base += kChunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, blocks - base));
    std::vector<bool> eio(n, false);
    ssize_t got = ::pread(dev, buf, n * kBlock, static_cast<off_t>(base * kBlock));
    if (got != static_cast<ssize_t>(n * kBlock)) {
      // One block at a time: which of them cannot be read.
      for (size_t i = 0; i < n; ++i) {
        ssize_t g1;
        do {
          g1 = ::pread(dev, buf + i * kBlock, kBlock, static_cast<off_t>((base + i) * kBlock));
        } while (g1 < 0 && errno == EINTR);
        if (g1 != static_cast<ssize_t>(kBlock)) eio[i] = true;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      uint64_t lba = base + i;
      const unsigned char* b = buf + i * kBlock;
      const Expect& e = ex[lba];
      if (e.last == Expect::kWrite) ++checked_writes;
      if (e.last == Expect::kZero && e.last_is_trim) ++checked_trims;
      bool is_zero = false, valid = false;
      BlockHead h{};
      if (!eio[i]) {
        std::memcpy(&h, b, sizeof h);
        is_zero = std::memcmp(b, zero, kBlock) == 0;
        valid = !is_zero && h.magic == kBlockMagic && h.sum == block_sum(b);
      }
      auto in_flight = [&](uint64_t id, bool trim) {
        for (auto& p : e.pending)
          if (p.second == trim && (trim || p.first == id)) return true;
        return false;
      };
      Class c;
      if (eio[i]) {
        c = kUnreadable;
      } else if (!is_zero && !valid) {
        c = kGarbled;
      } else if (valid && h.lba != lba) {
        c = kWrong;
      } else if (e.last == Expect::kWrite) {
        if (valid && h.id == e.id) c = kOkAcked;
        else if (valid && in_flight(h.id, false)) c = kOkInFlight;
        else if (is_zero) c = in_flight(0, true) ? kOkInFlight : kLost;
        else c = h.id < e.id ? kStale : kWrong;
      } else {
        if (is_zero) c = kOkAcked;
        else if (in_flight(h.id, false)) c = kOkInFlight;
        else if (e.last_is_trim && h.id < e.id) c = kTrimUndone;
        else c = kWrong;
      }
      ++count[c];
      if (c >= kStale && shown < 20) {
        ++shown;
        std::printf("  %s: LBA %llu expects %s %llu (%zu in flight), reads ", kClassName[c],
                    static_cast<unsigned long long>(lba),
                    e.last == Expect::kWrite ? "write" : e.last_is_trim ? "trim" : "zeros (never written)",
                    static_cast<unsigned long long>(e.id), e.pending.size());
        if (eio[i]) std::printf("EIO\n");
        else if (is_zero) std::printf("zeros\n");
        else if (!valid) std::printf("a block that is not whole\n");
        else std::printf("LBA %llu's write %llu\n", static_cast<unsigned long long>(h.lba),
                         static_cast<unsigned long long>(h.id));
      }
      if (!e.pending.empty() && c < kStale) {
        Rec s{kRecMagic, 0, 0, lba, 1, 0};
        if (valid) {
          s.kind = kSettleWrite;
          s.id = h.id;
        } else {
          s.kind = kSettleZero;
          s.id = e.id;
          for (auto& p : e.pending) s.id = std::max(s.id, p.first);
        }
        s.check = rec_check(s);
        settles.push_back(s);
      }
    }
  }
  std::free(buf);
  ::close(dev);

  uint64_t faults = 0;
  for (int c = kStale; c < kClasses; ++c) faults += count[c];
  std::printf("check: %llu blocks; %llu acknowledged writes and %llu acknowledged trims checked\n",
              static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(checked_writes),
              static_cast<unsigned long long>(checked_trims));
  for (int c = 0; c < kClasses; ++c)
    std::printf("  %-12s %llu\n", kClassName[c], static_cast<unsigned long long>(count[c]));
  std::printf("FIGURES round_writes=%llu round_trims=%llu round_syncs=%llu checked_writes=%llu checked_trims=%llu",
              static_cast<unsigned long long>(round_writes), static_cast<unsigned long long>(round_trims),
              static_cast<unsigned long long>(round_syncs), static_cast<unsigned long long>(checked_writes),
              static_cast<unsigned long long>(checked_trims));
  for (int c = 0; c < kClasses; ++c) {
    std::string k = kClassName[c];
    for (char& ch : k) ch = ch == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::printf(" %s=%llu", k.c_str(), static_cast<unsigned long long>(count[c]));
  }
  std::printf("\n");
  if (faults) return 1;
  if (settle) {
    Log log;
    log.fd = ::open(logpath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (log.fd < 0) return 2;
    for (const Rec& s : settles)
      if (!log.append(s.kind, s.id, s.lba, s.count)) return 2;
    if (!log.append(kChecked, 0, 0, 0)) return 2;
    ::close(log.fd);
  }
  return 0;
}

int do_history(const char* logpath, uint64_t lba) {
  static const char* const kName[] = {"?",         "write",        "write-ack",  "write-fail", "trim",
                                      "trim-ack",  "trim-fail",    "sync",       "sync-ack",   "settled-write",
                                      "settled-zeros", "check passed", "writer session"};
  size_t at = 0;
  read_log(logpath, [&](const Rec& r) {
    bool touches = r.kind != kSyncIssue && r.kind != kSyncAck && r.kind != kSession && r.kind != kChecked &&
                   lba >= r.lba && lba < r.lba + r.count;
    if (touches || r.kind == kSession || r.kind == kChecked)
      std::printf("%zu: %s id %llu blocks %llu+%u\n", at, r.kind <= kSession ? kName[r.kind] : "?",
                  static_cast<unsigned long long>(r.id), static_cast<unsigned long long>(r.lba), r.count);
    ++at;
  });
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: export_kill_writer write DEVICE LOG [--threads N] [--seed S] [--seconds T] [--trims P] [--ops N]\n"
               "       export_kill_writer check DEVICE LOG [--settle]\n"
               "       export_kill_writer history LOG LBA\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string mode = argv[1];
  if (mode == "history" && argc == 4) return do_history(argv[2], std::strtoull(argv[3], nullptr, 10));
  unsigned threads = 4, seconds = 600;
  uint32_t trim_pct = 10;
  uint64_t max_ops = 0;
  uint64_t seed = 1;
  bool settle = false;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](uint64_t& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      out = std::strtoull(argv[++i], &end, 10);
      return end && *end == '\0';
    };
    uint64_t v = 0;
    if (a == "--threads" && num(v) && v >= 1 && v <= 64) threads = static_cast<unsigned>(v);
    else if (a == "--seed" && num(v)) seed = v;
    else if (a == "--seconds" && num(v) && v >= 1) seconds = static_cast<unsigned>(v);
    else if (a == "--trims" && num(v) && v <= 98) trim_pct = static_cast<uint32_t>(v);
    else if (a == "--ops" && num(v) && v >= 1) max_ops = v;
    else if (a == "--settle") settle = true;
    else return usage();
  }
  if (mode == "write") return do_write(argv[2], argv[3], threads, seed, seconds, trim_pct, max_ops);
  if (mode == "check") return do_check(argv[2], argv[3], settle);
  return usage();
}
