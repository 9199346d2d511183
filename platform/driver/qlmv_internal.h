// Inside of the driver stand-in: the per-drive record, its hardware queues
// and the lookups the service files share.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qlmv_device.h"
#include "qlmv_test.h"

// One completion record a submitted command is still owed.
struct qlmv_owed {
    xt_u8 opcode;
    xt_u16 idx;
    xt_u16 build_entry_id;
    xt_u16 length;
};

// The records one command (queue and slot) is still owed. They are entered
// before the card sees the command; while its submission runs a lost power
// only marks them (`gone`), and the submitter settles them once the card
// has answered the submission.
// The records of one command: the few of a read or a one-part write kept
// in place (no allocation per command), a longer write's in a vector.
class qlmv_owed_list {
public:
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    const qlmv_owed &operator[](size_t i) const { return n_ <= kInline ? in_[i] : more_[i]; }
    void push_back(const qlmv_owed &o)
    {
        if (n_ < kInline) {
            in_[n_++] = o;
            return;
        }
        if (n_ == kInline) more_.assign(in_, in_ + kInline);
        more_.push_back(o);
        n_++;
    }
    void append(const qlmv_owed_list &o)
    {
        for (size_t i = 0; i < o.size(); i++) push_back(o[i]);
    }
    // Keeps the first `n` records.
    void truncate(size_t n)
    {
        if (n >= n_) return;
        if (n_ > kInline) {
            if (n <= kInline) std::copy(more_.begin(), more_.begin() + static_cast<long>(n), in_);
            more_.resize(n > kInline ? n : 0);
        }
        n_ = n;
    }
    void erase(size_t i)
    {
        if (n_ <= kInline) {
            std::copy(in_ + i + 1, in_ + n_, in_ + i);
            n_--;
            return;
        }
        more_.erase(more_.begin() + static_cast<long>(i));
        n_--;
        if (n_ == kInline) {
            std::copy(more_.begin(), more_.end(), in_);
            more_.clear();
        }
    }
    void clear() { truncate(0); }

private:
    static constexpr size_t kInline = 4;
    size_t n_ = 0;
    qlmv_owed in_[kInline];
    std::vector<qlmv_owed> more_;   // all the records once there are more than kInline
};

struct qlmv_owed_cmd {
    qlmv_owed_list recs;
    bool submitting = false;
    bool gone = false;
};

// One hardware queue as the driver keeps it: the completion entries the card
// has posted and nobody has handed out yet, and the ring pointers the queue
// queries report.
struct qlmv_queue {
    qlmv_drive *drive = nullptr;
    xt_u32 qid = 0;
    // Guards cq and the four pointers.
    std::mutex lock;
    // Posted entries not yet handed out; `ends_cmd` marks the last entry of
    // a command the driver handed to the card.
    struct entry {
        qlm_nvme_cmpl rec;
        bool ends_cmd;
    };
    std::deque<entry> cq;
    // cq's length, written under `lock`: a hand-out finds an empty queue
    // without taking the lock (a drive has many queues, most of them idle).
    std::atomic<xt_u32> cq_len{0};
    // Commands handed to the card whose last entry has not been handed out,
    // mirrored into the host's count of the queue (`q_depth` of its command
    // table) while the host has one registered.
    xt_u32 in_flight = 0;
    qlm_atomic_t *depth = nullptr;
    // Free-running counters; the queries report them modulo the ring size.
    xt_u32 sq_tail = 0;   // commands submitted
    xt_u32 sq_head = 0;   // commands the card has taken
    xt_u32 cq_tail = 0;   // entries posted
    xt_u32 cq_head = 0;   // entries handed out
    // Set while one thread hands this queue's entries out, so that entries
    // of a queue reach the target one at a time and in order.
    std::atomic<bool> busy{false};
    // Submitters polling for their own commands on this queue: a submitter
    // whose command made records for such a queue leaves them to its
    // poller, which collects and hands out its queues once more after it
    // stops counting here.
    std::atomic<int> pollers{0};
    // Keeps collections of this queue's records from the card one at a
    // time, so that they reach cq in the order the card made them.
    std::mutex collect_lock;
    // Records owed to each command submitted here, by slot. A record from
    // the card is posted only against an owed entry; when the card loses
    // power with work in hand, every entry still owed is posted as a
    // drive-gone record. owed_lock guards the map alone and is held only to
    // enter or settle entries (never across the card's work).
    std::mutex owed_lock;
    using owed_map = std::unordered_map<xt_u16, qlmv_owed_cmd>;
    owed_map owed;
    // Entries of settled commands kept for the next ones (every command
    // enters one): a reused entry costs no allocation. Under owed_lock.
    static constexpr size_t kSpareOwed = 64;
    owed_map::node_type spare_owed[kSpareOwed];
    size_t n_spare_owed = 0;
};

// A data token: the host pages of one command (qlmv_token.cpp).
struct qlmv_token_rec {
    bool split;   // carved out of another token by qlm_split_token
    std::vector<void *> pages;
    // A chunk list (qlm_user_set_pagelist mode 2): pages[i] is where chunk i
    // begins and lens[i] its bytes; empty for a token of whole pages.
    std::vector<xt_u32> lens;
};

// Card-side state the card services keep per drive.
enum qlmv_spi_mode { QLMV_SPI_OFF = 0, QLMV_SPI_READ_ONLY = 1, QLMV_SPI_READ_WRITE = 2 };

struct qlmv_drive {
    // A program that ends with the drive still attached stops its completion
    // thread here; the card itself is left to the process exit.
    ~qlmv_drive();

    int index = -1;
    char node[32] = {};
    std::atomic<bool> attached{false};
    std::atomic<bool> detaching{false};
    std::atomic<int> open_count{0};
    std::atomic<void *> host{nullptr};

    // Held shared by every service while it uses the card, exclusively by
    // attach and detach while they build or tear the card down.
    std::shared_mutex life;
    sim_drive *media = nullptr;
    simdrive_cmd *cmd = nullptr;
    std::unique_ptr<qlmv_queue[]> queues;
    xt_u32 nq = 0;

    // Completion delivery. wake_lock guards kick and stop.
    std::thread cmpl_thread;
    std::mutex wake_lock;
    std::condition_variable wake;
    bool kick = false;
    bool sleeping = false;  // the completion thread waits on `wake`
    bool stop = false;
    // Completion interrupts: while off the thread posts but hands nothing out.
    std::atomic<bool> irq_on{true};
    // The delivery target. A delivery counts itself in `in_delivery`, then
    // reads `target`; a change (under target_lock, one at a time) fills the
    // slot not in use, publishes it and waits until no delivery but the
    // caller's own is in progress, so the old slot is free for the next
    // change and nothing calls the old target after the change returns.
    // Deliveries take no lock (every one used to take target_lock twice).
    struct target_rec {
        qlmv_cmpl_target_fn fn = nullptr;
        void *ctx = nullptr;
    };
    std::mutex target_lock;
    target_rec target_slot[2];
    std::atomic<const target_rec *> target{&target_slot[0]};
    // Set by the last close of the drive: a target with a context (the
    // device layer's) hears nothing until the next first open.
    std::atomic<bool> host_closed{false};
    // Calls of the target in progress; delivery_idle is notified (under
    // target_lock) when one ends while a change or drain waits for them.
    std::atomic<int> in_delivery{0};
    std::atomic<int> idle_waiters{0};
    std::condition_variable delivery_idle;
    // What the card's commands are owed is kept by queue (qlmv_queue::owed):
    // the card keeps a completion list per queue, and a poll of one queue
    // takes that queue's records alone, waiting for no collection or
    // submission of another queue.
    std::atomic<xt_u64> posted{0};
    std::atomic<xt_u64> delivered{0};
    std::atomic<xt_u64> dropped{0};

    // Data tokens by base address, in shards by their span (span i is in
    // shard i % kTokenShards), each under its own lock and on lines of its
    // own: every command makes, resolves and frees one, on every submitting
    // thread. A token is made in the shard of the CPU that makes it, so
    // threads side by side take different locks and no count in common;
    // `next` is the shard's next span (its index among the shard's spans),
    // under the lock.
    static constexpr xt_u32 kTokenShards = 16;
    struct alignas(64) token_shard {
        std::mutex lock;
        std::unordered_map<uintptr_t, qlmv_token_rec> tokens;
        xt_u32 next = 0;
    };
    token_shard tok_shards[kTokenShards];

    // Card services. svc_lock guards the fields below it.
    std::mutex svc_lock;
    int spi_mode = QLMV_SPI_OFF;
    bool nor_dump_on = true;
    xt_u32 nor_dump_sector = 0;
    bool feat_injected = false;
    xt_u32 feat_id = 0;
    xt_u32 feat_value = 0;

    // Test control (qlmv_test.h): the installed record, used in place.
    std::atomic<const qlmv_test_hooks *> test_hooks{nullptr};
};

// Drive of an open handle with its life lock held shared; empty when the
// handle names no open drive (or the drive is being detached).
class qlmv_use {
public:
    explicit qlmv_use(handle h);
    ~qlmv_use();
    qlmv_use(const qlmv_use &) = delete;
    qlmv_use &operator=(const qlmv_use &) = delete;
    qlmv_drive *get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    qlmv_drive *operator->() const { return d_; }

private:
    qlmv_drive *d_ = nullptr;
};

// Queue of a driver queue pointer (null when it is not one of an attached
// drive's queues).
qlmv_queue *qlmv_queue_from_qp(void *qp);

// Delivery path (qlmv_queue.cpp).
void qlmv_cmpl_start(qlmv_drive *d);
void qlmv_cmpl_stop(qlmv_drive *d);
void qlmv_cmpl_kick(qlmv_drive *d);
// Opens (first open) or closes (last close) delivery to a target with a
// context (the device layer's dispatcher).
void qlmv_cmpl_host_gate(qlmv_drive *d, bool open);
// Returns once no call of the target is in progress (but the caller's own).
void qlmv_cmpl_drain(qlmv_drive *d);
// Moves the card's records into the queues now (caller holds d->life).
void qlmv_cmpl_collect(qlmv_drive *d);
// Queues one record made up by the driver itself (caller holds d->life).
void qlmv_cmpl_post(qlmv_drive *d, const qlm_nvme_cmpl &rec);
// Polled completion: between qlmv_poll_begin and qlmv_poll_end the card's
// completions of this thread's submissions to `d` ring no thread; the
// submitter hands them out itself at the end (qlmv_poll_now: at once, e.g.
// while it waits for room in a queue). Begin answers false (and the scope
// is not the caller's to end) when the thread polls already.
bool qlmv_poll_begin(qlmv_drive *d);
void qlmv_poll_now(qlmv_drive *d);
void qlmv_poll_end(qlmv_drive *d);
// Whether this thread is inside a delivery from its own poll (thread
// context, no lock of the driver held).
bool qlmv_in_polled_delivery();

// Test control (qlmv_test.cpp). qlmv_test_service answers true when a hook
// took the call, with the service's answer in *rc.
bool qlmv_test_service(qlmv_drive *d, qlmv_test_svc svc, void *data, xt_u32 len, xt_u64 arg, int *rc);
// Runs the submission hook; answers true when the command was dealt with
// (*rc is then the submission's answer).
bool qlmv_test_submit(qlmv_drive *d, const rvn_nvme_rw_command *cmd, int *rc);
// A placed host write, before its map update (the fixture's `placed` hook).
void qlmv_test_placed(qlmv_drive *d, xt_u64 lba, xt_u32 n);
// The same write as its placement is delivered (the `reported` hook).
void qlmv_test_reported(qlmv_drive *d, xt_u64 lba, xt_u32 n);

// The host memory of one command as segments, kept in place: a command has
// at most 68 (a write's parts; a read has at most 64 units), and every
// command makes a list, so it costs no allocation.
struct qlmv_sg_list {
    static constexpr xt_u32 kMax = 68;
    simdrive_sg at[kMax];
    xt_u32 n = 0;
    // False when the list is full (the command is refused).
    bool push_back(const simdrive_sg &s)
    {
        if (n == kMax) return false;
        at[n++] = s;
        return true;
    }
    void clear() { n = 0; }
    size_t size() const { return n; }
    const simdrive_sg *data() const { return at; }
    const simdrive_sg &operator[](size_t i) const { return at[i]; }
};

// Data tokens (qlmv_token.cpp). qlmv_token_pages gives the segments of the
// token at `token` (0) or -EINVAL when it is not one of the drive's tokens.
bool qlmv_is_token(const void *addr);
int qlmv_token_pages(qlmv_drive *d, const void *token, qlmv_sg_list *sg);
// Chunk `addr` of a chunk-list token (token + i x 4096 names chunk i): its
// bytes as one segment of `bytes`; -EINVAL when addr names none.
int qlmv_token_chunk(qlmv_drive *d, const void *addr, xt_u32 bytes, simdrive_sg *sg);
void qlmv_token_drop_all(qlmv_drive *d);

// Negative errno of a media result.
int qlmv_errno_of(qlmError e);
