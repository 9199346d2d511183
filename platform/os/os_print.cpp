// Console printers, the numbered host log files and the fatal stops.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "os_internal.h"
#include "qlm_linux_funcs.h"

// Version 1.0.0 in the three-part form (major in bits 31-29, minor in 28-25,
// patch in 24-18), build revision 51200 in the low 16 bits.
const xt_u32 qlm_driver_version = (1u << 29) | 51200u;
const char qlm_sw_version_str[] = "1.0.0";

namespace {

// Guards the capture buffer and the order of console lines.
std::mutex g_console_mu;
bool g_capture = false;
bool g_echo = true;
std::string g_captured;
// Kernel log file that takes the console's lines in place of standard error
// (-1: none); g_kern_echo sends every line to the terminal as well.
int g_kern_fd = -1;
bool g_kern_echo = false;
// The file's path, its size so far, and the size at which it is rotated:
// renamed to PATH.1 (replacing the one before) and begun again, so that a
// drive that runs for weeks keeps at most twice the cap of log.
std::string g_kern_path;
xt_u64 g_kern_size = 0;
xt_u64 g_kern_cap = 64ull << 20;
// A test's hook on the console (under g_console_mu): the first line that
// holds the marker runs it on the thread that prints the line.
std::string g_hook_marker;
void (*g_hook_fn)(void *) = nullptr;
void *g_hook_arg = nullptr;

// The kernel log file is written as the kernel's log daemon drains the log
// buffer: a console line is appended to g_kern_buf (under g_console_mu); the
// writer thread, woken by the first line after it went idle, gathers lines
// for kKernGather and writes them in one call. Whoever writes holds
// g_kern_write_mu from taking the lines to the end of the write, so that
// lines reach the file in order.
constexpr std::chrono::milliseconds kKernGather{1};
std::string g_kern_buf;
std::mutex g_kern_write_mu;
std::condition_variable g_kern_cv;
bool g_kern_idle = false;  // the writer waits for a first line
bool g_kern_stop = false;
std::thread g_kern_writer;

std::atomic<qlm_os_fatal_handler> g_fatal_handler{nullptr};

// Guards the log directory and the open log files.
std::mutex g_log_mu;
int g_log_dir_fd = -1;
int g_log_fd[QLM_LOG_NUMENTRIES] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

const char *const kLogNames[QLM_LOG_NUMENTRIES] = {
    "stdout.log", "block.log",    "bbd.log",       "slog.log",       "fcq.log",       "map.log",       "jnl.log",
    "jnlrp.log",  "meta_bt.log",  "meta_remap.log", "meta_header.log", "meta_batch.log", "meta_jnl.log", "reg.log",
};

bool valid_type(int type) { return type >= 0 && type < QLM_LOG_NUMENTRIES; }

void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

int vformat(std::string &out, const char *fmt, va_list args)
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt ? fmt : "", copy);
    va_end(copy);
    if (n < 0) return n;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return n;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, args);
    out.append(big.data(), static_cast<size_t>(n));
    return n;
}

void close_all_logs_locked()
{
    for (int &fd : g_log_fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Renames the kernel log file to PATH.1 and begins it again (with
// g_kern_write_mu held); false when it cannot, and the file goes on growing:
// the lines matter more than the cap.
bool kern_rotate(int *fd)
{
    if (g_kern_path.empty()) return false;
    const std::string old = g_kern_path + ".1";
    if (rename(g_kern_path.c_str(), old.c_str()) != 0) return false;
    const int nfd = open(g_kern_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nfd < 0) return false;
    std::lock_guard<std::mutex> g(g_console_mu);
    close(g_kern_fd);
    g_kern_fd = *fd = nfd;
    g_kern_size = 0;
    return true;
}

// Writes what the buffer holds to the kernel log file.
void kern_drain()
{
    std::lock_guard<std::mutex> w(g_kern_write_mu);
    std::string out;
    int fd;
    {
        std::lock_guard<std::mutex> g(g_console_mu);
        out.swap(g_kern_buf);
        fd = g_kern_fd;
    }
    if (fd < 0 || out.empty()) return;
    // Whole lines up to the cap go to the file; the rest to the file begun
    // again after the rotation (a line longer than the cap goes whole).
    for (size_t at = 0; at < out.size();) {
        size_t take = out.size() - at;
        if (g_kern_size + take > g_kern_cap) {
            const size_t room = g_kern_cap > g_kern_size ? g_kern_cap - g_kern_size : 0;
            const size_t cut = room ? out.rfind('\n', at + room - 1) : std::string::npos;
            if (cut != std::string::npos && cut >= at) {
                take = cut + 1 - at;
            } else if (g_kern_size > 0 && kern_rotate(&fd)) {
                continue;
            } else {
                const size_t nl = out.find('\n', at);
                take = nl == std::string::npos ? take : nl + 1 - at;
            }
        }
        write_all(fd, out.data() + at, take);
        g_kern_size += take;
        at += take;
    }
}

void kern_writer_body()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> g(g_console_mu);
            g_kern_idle = true;
            g_kern_cv.wait(g, [] { return !g_kern_buf.empty() || g_kern_stop; });
            g_kern_idle = false;
            // Lines come in bursts: one write for the burst, not one a line.
            g_kern_cv.wait_for(g, kKernGather, [] { return g_kern_stop; });
            if (g_kern_buf.empty() && g_kern_stop) return;
        }
        kern_drain();
    }
}

// Writes what is left and ends the writer thread.
void kern_writer_stop()
{
    if (!g_kern_writer.joinable()) return;
    {
        std::lock_guard<std::mutex> g(g_console_mu);
        g_kern_stop = true;
    }
    g_kern_cv.notify_one();
    g_kern_writer.join();
    kern_drain();
}

}  // namespace

// --- console ---------------------------------------------------------------------

void os_console_write_at(const char *text, size_t len, bool terminal)
{
    std::string line(text, len);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    bool wake_writer = false;
    void (*hook)(void *) = nullptr;
    void *hook_arg = nullptr;
    {
        std::lock_guard<std::mutex> g(g_console_mu);
        if (g_hook_fn && line.find(g_hook_marker) != std::string::npos) {
            hook = g_hook_fn;
            hook_arg = g_hook_arg;
            g_hook_fn = nullptr;
        }
        if (g_capture) g_captured += line;
        if (g_kern_fd >= 0) {
            // Stamped as the kernel log stamps its lines: seconds of the
            // layer's clock with microseconds.
            const xt_u64 us = qlm_gettimeus();
            char stamp[40];
            const int n = std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ", (unsigned long long)(us / 1000000),
                                        (unsigned long long)(us % 1000000));
            wake_writer = g_kern_idle;
            g_kern_idle = false;
            g_kern_buf.append(stamp, static_cast<size_t>(n));
            g_kern_buf += line;
            terminal = terminal || g_kern_echo;
        } else {
            terminal = !g_capture || g_echo;
        }
        if (terminal) write_all(STDERR_FILENO, line.data(), line.size());
    }
    if (wake_writer) g_kern_cv.notify_one();
    // The console is also kept in host log 0 while that file is open.
    qlm_log_write(QLM_LOG_STDOUT, line.data(), line.size());
    // Last, with no lock held: the hook may block or end the thread.
    if (hook) hook(hook_arg);
}

void os_console_write(const char *text, size_t len) { os_console_write_at(text, len, false); }

void qlm_os_console_on_line(const char *marker, void (*fn)(void *), void *arg)
{
    std::lock_guard<std::mutex> g(g_console_mu);
    g_hook_marker = marker && fn ? marker : "";
    g_hook_fn = marker ? fn : nullptr;
    g_hook_arg = arg;
}

int qlm_os_console_to_file(const char *path, bool echo)
{
    int fd = -1;
    if (path) {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -errno;
    }
    // The old file gets every line written to it before it is closed.
    kern_writer_stop();
    struct stat st {};
    const xt_u64 size = fd >= 0 && fstat(fd, &st) == 0 ? static_cast<xt_u64>(st.st_size) : 0;
    std::lock_guard<std::mutex> w(g_kern_write_mu);
    std::lock_guard<std::mutex> g(g_console_mu);
    if (g_kern_fd >= 0) close(g_kern_fd);
    g_kern_fd = fd;
    g_kern_echo = echo;
    g_kern_path = path ? path : "";
    g_kern_size = size;
    if (fd >= 0) {
        static std::once_flag at_end;
        std::call_once(at_end, [] {
            std::atexit(kern_writer_stop);
            std::at_quick_exit(kern_drain);
        });
        g_kern_stop = false;
        g_kern_writer = std::thread(kern_writer_body);
    }
    return 0;
}

void qlm_os_console_file_cap(xt_u64 bytes)
{
    std::lock_guard<std::mutex> w(g_kern_write_mu);
    g_kern_cap = bytes ? bytes : 64ull << 20;
}

void qlm_os_console_capture(bool on, bool echo)
{
    std::lock_guard<std::mutex> g(g_console_mu);
    g_capture = on;
    g_echo = echo;
    if (!on) g_captured.clear();
}

std::string qlm_os_console_take(void)
{
    std::lock_guard<std::mutex> g(g_console_mu);
    std::string out;
    out.swap(g_captured);
    return out;
}

int qlm_printk(const char *fmt, ...)
{
    std::string s;
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(s, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    os_console_write(s.data(), s.size());
    return n;
}

static int ftl_print(const char *tag, int err, xt_u32 drive, xt_u32 level, const char *module_name, const char *fmt,
                     va_list args)
{
    char head[96];
    if (drive == QLM_NO_DRIVE)
        std::snprintf(head, sizeof head, "%s[-][%s][%u]", tag, module_name ? module_name : "UNKNOWN", level);
    else
        std::snprintf(head, sizeof head, "%s[%u][%s][%u]", tag, drive, module_name ? module_name : "UNKNOWN", level);
    std::string s(head);
    if (err) s += "[err " + std::to_string(err) + "]";
    s += ' ';
    if (vformat(s, fmt, args) < 0) return -EINVAL;
    // Errors reach the terminal even while the console goes to a log file.
    os_console_write_at(s.data(), s.size(), err != 0 || level == PL_ERR);
    return static_cast<int>(s.size());
}

int qlm_ftl_vprintk(int err, xt_u32 drive, xt_u32 level, const char *module_name, const char *fmt, va_list args)
{
    return ftl_print("qlm", err, drive, level, module_name, fmt, args);
}

int qlm_ftl_vprintk_extra(int err, xt_u32 drive, xt_u32 level, const char *module_name, const char *fmt,
                          va_list args)
{
    return ftl_print("qlm+", err, drive, level, module_name, fmt, args);
}

void qlm_dump_stack(void)
{
    void *frames[48];
    int n = backtrace(frames, 48);
    char **names = backtrace_symbols(frames, n);
    std::string s = "Call trace:\n";
    for (int i = 1; i < n; i++) {
        s += "  ";
        s += names ? names[i] : "?";
        s += '\n';
    }
    std::free(names);
    os_console_write(s.data(), s.size());
}

// --- fatal stops -----------------------------------------------------------------

qlm_os_fatal_handler qlm_os_set_fatal_handler(qlm_os_fatal_handler h) { return g_fatal_handler.exchange(h); }

void os_fatal(qlm_os_fatal_kind kind, xt_u32 drive, const char *message)
{
    os_console_write_at(message, std::strlen(message), true);
    // The lines that lead to the stop are in the kernel log file before it.
    kern_drain();
    qlm_os_fatal_handler h = g_fatal_handler.load();
    if (h) {
        h(kind, drive, message);
        if (os_current_is_created_task()) os_task_exit_current(-EFAULT);
    }
    std::abort();
}

void linux_bug_at(const char *file, int line)
{
    char msg[256];
    std::snprintf(msg, sizeof msg, "kernel BUG at %s:%d!", file ? file : "?", line);
    qlm_dump_stack();
    os_fatal(QLM_OS_FATAL_BUG, QLM_NO_DRIVE, msg);
}

void qlm_panic(xt_u32 drive, const char *text)
{
    std::string msg = "Kernel panic - drive " + std::to_string(drive) + ": " + (text ? text : "");
    os_fatal(QLM_OS_FATAL_PANIC, drive, msg.c_str());
}

// --- host log files --------------------------------------------------------------

int qlm_os_set_log_dir(const char *path)
{
    if (!path || !*path) return -EINVAL;
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return -errno;
    struct stat st;
    if (lstat(path, &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return -ELOOP;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    // A directory the logs cannot be created in is refused now, not dropped
    // at the first log line.
    if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    std::lock_guard<std::mutex> g(g_log_mu);
    close_all_logs_locked();
    if (g_log_dir_fd >= 0) close(g_log_dir_fd);
    g_log_dir_fd = fd;
    return 0;
}

const char *qlm_os_log_file_name(int type) { return valid_type(type) ? kLogNames[type] : nullptr; }

int qlm_initlog(int type)
{
    if (!valid_type(type)) return -EINVAL;
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log_dir_fd < 0) return -ENOENT;
    if (g_log_fd[type] >= 0) return 0;
    int fd = openat(g_log_dir_fd, kLogNames[type], O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    g_log_fd[type] = fd;
    return 0;
}

int qlm_log_write(int type, const void *buf, size_t len)
{
    if (!valid_type(type) || (!buf && len)) return -EINVAL;
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log_fd[type] < 0) return -EBADF;
    write_all(g_log_fd[type], static_cast<const char *>(buf), len);
    return 0;
}

int qlm_logprintf(int type, const char *fmt, ...)
{
    std::string s;
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(s, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    return qlm_log_write(type, s.data(), s.size());
}

int qlm_flushlog(int type)
{
    if (!valid_type(type)) return -EINVAL;
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log_fd[type] < 0) return -EBADF;
    return fdatasync(g_log_fd[type]) == 0 ? 0 : -errno;
}

int qlm_closelog(int type)
{
    if (!valid_type(type)) return -EINVAL;
    std::lock_guard<std::mutex> g(g_log_mu);
    if (g_log_fd[type] < 0) return -EBADF;
    close(g_log_fd[type]);
    g_log_fd[type] = -1;
    return 0;
}
