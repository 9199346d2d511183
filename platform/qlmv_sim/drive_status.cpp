/*
 * Turns the block FTL's space counters into one line of text and decides when that line is
 * printed. A thread waits for SIGUSR1 with a timeout: the signal gives a status line, a timeout
 * gives the heartbeat its chance. The reporter takes its clock and output as functions, and the
 * thread passes in the steady clock and standard output.
 */
#include "drive_status.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "driver/qlmv_blk_io.h"
#include "qlm_space_acct.h"

bool qlmv_drive_figures_of(qlmv_host_drive *hd, qlmv_drive_figures *f)
{
    xt_u64 fr = 0, used = 0, logical = 0, excess = 0;
    // On false `f` is left untouched, so callers must not print it.
    if (!hd->blk_ftl || qlm_get_free_space(hd->blk_ftl, &fr, &used, &logical, &excess) != 0) return false;
    f->device_bytes = qlmv_blk_io_sectors(hd) * 512;
    f->logical_bytes = logical * 4096;
    // What the held data takes on the flash, the blocks still open included
    // (as the block FTL's heartbeat counts it).
    f->physical_bytes = (used + excess) * 4096;
    f->free_bytes = fr * 4096;
    hb_ratio(logical * 8, (used + excess) * 8, used, &f->ratio_whole, &f->ratio_hundredths);
    return true;
}

std::string qlmv_drive_figures_line(const char *node, const char *what, const qlmv_drive_figures &f)
{
    constexpr xt_u64 mib = 1ull << 20;
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s: %s: block device %llu MiB; holds %llu MiB of data in %llu MiB physical, %llu MiB physical free;"
                  " compression ratio %u.%02u\n",
                  node, what, (unsigned long long)(f.device_bytes / mib), (unsigned long long)(f.logical_bytes / mib),
                  (unsigned long long)(f.physical_bytes / mib), (unsigned long long)(f.free_bytes / mib),
                  f.ratio_whole, f.ratio_hundredths);
    return line;
}

// last_us_ and last_io_ are computed from clock_ and hd_, so they must stay declared after them in
// the class.
qlmv_drive_reporter::qlmv_drive_reporter(qlmv_host_drive *hd, const char *node, std::function<xt_u64()> clock,
                                         std::function<void(const std::string &)> out)
    : hd_(hd), node_(node), clock_(std::move(clock)), out_(std::move(out)), last_us_(clock_()), last_io_(host_io())
{
}

xt_u64 qlmv_drive_reporter::host_io() const
{
    return (xt_u64)qlm_atomic64_read(&hd_->host_rd_bytes) + (xt_u64)qlm_atomic64_read(&hd_->host_wr_bytes);
}

bool qlmv_drive_reporter::tick()
{
    const xt_u64 now = clock_();
    // The state moves only when a line is printed. After three idle minutes the first I/O is
    // therefore reported at the next tick, and figures that could not be had are tried again.
    if (now - last_us_ < kHeartbeatUs) return false;
    const xt_u64 io = host_io();
    if (io == last_io_) return false;
    qlmv_drive_figures f;
    if (!qlmv_drive_figures_of(hd_, &f)) return false;
    last_us_ = now;
    last_io_ = io;
    out_(qlmv_drive_figures_line(node_.c_str(), "heartbeat", f));
    return true;
}

void qlmv_drive_reporter::status()
{
    qlmv_drive_figures f;
    if (qlmv_drive_figures_of(hd_, &f))
        out_(qlmv_drive_figures_line(node_.c_str(), "status", f));
    else
        out_(node_ + ": status: the drive cannot tell its space now (a start, a secure erase or a capacity change"
                     " runs)\n");
}

// Threads inherit the mask at creation. Left unblocked, SIGUSR1 would by default end the process
// instead of staying pending for sigtimedwait.
void qlmv_status_block_signal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

xt_u64 steady_us()
{
    return (xt_u64)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void print_out(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

qlmv_status_thread::qlmv_status_thread(qlmv_host_drive *hd, const char *node)
    : rep_(hd, node, steady_us, print_out)
{
    qlmv_status_block_signal();
    // Started in the body, when rep_ and stop_ are already built, and after the signal is blocked.
    th_ = std::thread([this] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        // The heartbeat can come up to about five seconds after its minute is over.
        const timespec every{5, 0};
        while (!stop_.load(std::memory_order_acquire)) {
            const int sig = sigtimedwait(&set, nullptr, &every);
            // stop() wakes the wait with the same signal, so without this second look ending the
            // thread would print a status line.
            if (stop_.load(std::memory_order_acquire)) break;
            if (sig == SIGUSR1)
                rep_.status();
            else
                rep_.tick();
        }
    });
}

void qlmv_status_thread::stop()
{
    if (!th_.joinable()) return;
    // Set before the signal is sent: the other way round, the thread could take the signal for a
    // status request and wait again. A signal sent while it is printing stays pending and ends the
    // next wait at once.
    stop_.store(true, std::memory_order_release);
    pthread_kill(th_.native_handle(), SIGUSR1);
    th_.join();
}

// The thread uses this object's members, so it must be joined before they go; after an earlier
// stop() this does nothing.
qlmv_status_thread::~qlmv_status_thread() { stop(); }
