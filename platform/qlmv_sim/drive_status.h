// What the drive holds, on qlmv_sim's terminal: a heartbeat line at most once
// a minute while the host reads or writes the drive (an idle drive says
// nothing), and a status line whenever the program gets SIGUSR1. Both give the
// block device's logical size, the data it holds, the physical space that data
// takes and the physical space still free, and the compression ratio.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "driver/qlmv_host.h"

// The drive's figures in bytes; false while the block FTL cannot answer (not
// started, a secure erase or a capacity change running).
struct qlmv_drive_figures {
    xt_u64 device_bytes = 0;    // the block device's size
    xt_u64 logical_bytes = 0;   // the data the drive holds
    xt_u64 physical_bytes = 0;  // the flash that data takes
    xt_u64 free_bytes = 0;      // the flash still free for host data
    xt_u32 ratio_whole = 0, ratio_hundredths = 0;
};
bool qlmv_drive_figures_of(qlmv_host_drive *hd, qlmv_drive_figures *f);
// "<node>: <what>: block device N MiB; holds N MiB of data in N MiB physical, N MiB physical free;
// compression ratio W.HH"
std::string qlmv_drive_figures_line(const char *node, const char *what, const qlmv_drive_figures &f);

// The heartbeat's and the status line's timing, on a clock the caller gives
// (monotonic microseconds) and with lines going to `out`.
class qlmv_drive_reporter {
public:
    static constexpr xt_u64 kHeartbeatUs = 60ull * 1000 * 1000;
    qlmv_drive_reporter(qlmv_host_drive *hd, const char *node, std::function<xt_u64()> clock,
                        std::function<void(const std::string &)> out);
    // The heartbeat when the host has read or written the drive since the
    // last one (or since the start) and a minute has passed: true when printed.
    bool tick();
    // The status line now.
    void status();

private:
    qlmv_host_drive *hd_;
    std::string node_;
    std::function<xt_u64()> clock_;
    std::function<void(const std::string &)> out_;
    xt_u64 last_us_;
    xt_u64 last_io_;
    xt_u64 host_io() const;
};

// Blocks SIGUSR1 in the caller and the threads it creates later: the first
// thing main does, so that the reporter's thread is the one that takes it.
void qlmv_status_block_signal();

// A reporter on the terminal (standard output) in a thread of its own while
// the host I/O runs: SIGUSR1 prints the status line, the heartbeat is looked
// at every few seconds.
class qlmv_status_thread {
public:
    qlmv_status_thread(qlmv_host_drive *hd, const char *node);
    ~qlmv_status_thread();
    void stop();

private:
    qlmv_drive_reporter rep_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};
