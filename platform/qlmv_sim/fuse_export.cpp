// The drive's block device as a file served through FUSE: one fixed-size file
// whose reads, writes and hole punches become host bios of the block FTL. A
// loop device on the file gives a real block device (mkfs, mount, fio).
#include "fuse_export.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_kv.h"
#include "driver/qlmv_mgmt.h"
#include "driver/qlmv_ns.h"
#include "os/os_control.h"

#ifdef QLM_HAVE_FUSE
#ifdef QLM_FUSE_LOOP_CFG
#define FUSE_USE_VERSION 312
#else
#define FUSE_USE_VERSION 32
#endif
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/falloc.h>
#endif

namespace {

#ifdef QLM_HAVE_FUSE

constexpr xt_u64 kSector = 512;
constexpr uint64_t kFhWritable = 1ull << 32;   // in an open file's handle

// Longest wait, once a stop signal came, for the requests in flight before
// the ones still waiting are failed (a stuck request would keep the FUSE
// worker that carries it, and with it the end of the export, for good).
constexpr unsigned kStopGraceS = 5;
// FUSE worker threads: requests the drive sees at once.
constexpr unsigned kMaxThreads = 16;

struct export_state {
    qlmv_host_drive *hd = nullptr;
    std::string name;           // "/qlmv<index>"
    xt_u64 bytes = 0;
    time_t since = 0;           // times of the file and its directory: the export's start
    // Orders the read-modify-write of byte ranges that do not cover whole
    // sectors (the loop device never sends one).
    std::mutex partial;
    // Reads, writes, trims and queries hold it shared; an ioctl that may
    // change the drive holds it alone, so that a format or a capacity change
    // sees no host I/O in flight.
    std::shared_mutex io_gate;
    // Namespace files "/qld<index>n<id>": the process that has one open (one
    // at a time) and its opens.
    std::string ns_prefix;
    std::mutex ns_lock;
    struct holder {
        int tgid = 0;
        unsigned opens = 0;
    };
    holder ns_holder[33];
};
export_state g_export;

// What a path names: -1 nothing, 0 the drive's file, n namespace n.
int file_of(const char *path)
{
    if (g_export.name == path) return 0;
    const std::string &pre = g_export.ns_prefix;
    if (!g_export.hd || strncmp(path, pre.c_str(), pre.size())) return -1;
    char *end = nullptr;
    const unsigned long id = strtoul(path + pre.size(), &end, 10);
    if (!end || *end || id < 1 || id > 32 || path[pre.size()] == '0') return -1;
    return qlmv_ns_sectors(g_export.hd, (xt_u32)id) ? (int)id : -1;
}

// The file's size: the drive's block device, which a capacity change resizes,
// or the namespace's.
xt_u64 export_bytes(int ns = 0)
{
    if (ns > 0) return qlmv_ns_sectors(g_export.hd, (xt_u32)ns) * kSector;
    return g_export.hd ? qlmv_blk_io_sectors(g_export.hd) * kSector : g_export.bytes;
}

// The process (thread group) of a request's caller.
int tgid_of(int pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    int tgid = pid;
    if (!f) return tgid;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (!strncmp(line, "Tgid:", 5)) {
            tgid = atoi(line + 5);
            break;
        }
    std::fclose(f);
    return tgid;
}

int bio(int ns, xt_u16 op, xt_u64 sector, xt_u32 bytes, void *buf)
{
    return ns > 0 ? qlmv_ns_rw(g_export.hd, (xt_u32)ns, op, sector, bytes, buf)
                  : qlmv_blk_rw(g_export.hd, op, sector, bytes, buf);
}

int x_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    memset(st, 0, sizeof *st);
    st->st_mtime = st->st_ctime = st->st_atime = g_export.since;
    if (!strcmp(path, "/")) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const int ns = file_of(path);
    if (ns < 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    const xt_u64 bytes = export_bytes(ns);
    st->st_size = (off_t)bytes;
    st->st_blksize = 4096;
    st->st_blocks = (blkcnt_t)(bytes / kSector);
    return 0;
}

int x_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
              enum fuse_readdir_flags)
{
    if (strcmp(path, "/")) return -ENOENT;
    fill(buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, g_export.name.c_str() + 1, nullptr, 0, (fuse_fill_dir_flags)0);
    const xt_u64 map = g_export.hd ? qlmv_ns_bitmap(g_export.hd) : 0;
    for (int id = 1; id <= 32; id++)
        if (map >> id & 1) fill(buf, (g_export.ns_prefix.substr(1) + std::to_string(id)).c_str(), nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

int x_open(const char *path, struct fuse_file_info *fi)
{
    const int ns = file_of(path);
    if (ns < 0) return -ENOENT;
    // Every access reaches the drive: no page cache of the file in between.
    fi->direct_io = 1;
    // The ioctls of an open file are not told its flags: the handle carries
    // whether it was opened for writing (a discard needs it).
    fi->fh = (uint64_t)ns | ((fi->flags & O_ACCMODE) != O_RDONLY ? kFhWritable : 0);
    if (ns == 0) return 0;
    // A namespace serves one process at a time: two appending to the same
    // pages would overwrite each other.
    const fuse_context *fc = fuse_get_context();
    const int tgid = tgid_of(fc ? (int)fc->pid : 0);
    std::lock_guard<std::mutex> g(g_export.ns_lock);
    export_state::holder &h = g_export.ns_holder[ns];
    if (h.opens && h.tgid != tgid) {
        std::printf("qlmv_sim: %s refused to process %d: in use by process %d (a namespace serves one process at a "
                    "time)\n",
                    path + 1, tgid, h.tgid);
        std::fflush(stdout);
        return -EBUSY;
    }
    h.tgid = tgid;
    h.opens++;
    return 0;
}

int x_release(const char *, struct fuse_file_info *fi)
{
    const int ns = (int)(fi->fh & ~kFhWritable);
    if (ns <= 0 || ns > 32) return 0;
    std::lock_guard<std::mutex> g(g_export.ns_lock);
    export_state::holder &h = g_export.ns_holder[ns];
    if (h.opens && --h.opens == 0) h.tgid = 0;
    return 0;
}

// Clips [off, off + size) to the file; answers the bytes left.
size_t clip(int ns, off_t off, size_t size)
{
    const xt_u64 bytes = export_bytes(ns);
    if (off < 0 || (xt_u64)off >= bytes) return 0;
    return (xt_u64)off + size > bytes ? (size_t)(bytes - (xt_u64)off) : size;
}

int rw_partial(int ns, xt_u16 op, char *buf, size_t size, off_t off)
{
    const xt_u64 first = (xt_u64)off / kSector, last = ((xt_u64)off + size - 1) / kSector;
    std::vector<xt_u8> tmp((last - first + 1) * kSector);
    std::lock_guard<std::mutex> g(g_export.partial);
    int rc = bio(ns, QLM_BIO_READ, first, (xt_u32)tmp.size(), tmp.data());
    if (rc) return rc;
    const size_t at = (xt_u64)off - first * kSector;
    if (op == QLM_BIO_READ) {
        memcpy(buf, tmp.data() + at, size);
        return 0;
    }
    memcpy(tmp.data() + at, buf, size);
    return bio(ns, QLM_BIO_WRITE, first, (xt_u32)tmp.size(), tmp.data());
}

int do_rw(int ns, xt_u16 op, char *buf, size_t size, off_t off)
{
    size = clip(ns, off, size);
    if (!size) return 0;
    if (!g_export.hd) {   // the null device: the export's own ceiling
        if (op == QLM_BIO_READ) memset(buf, 0, size);
        return (int)size;
    }
    int rc;
    if ((xt_u64)off % kSector || size % kSector) rc = rw_partial(ns, op, buf, size, off);
    else rc = bio(ns, op, (xt_u64)off / kSector, (xt_u32)size, buf);
    return rc ? rc : (int)size;
}

int x_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    const int ns = file_of(path);
    if (ns < 0) return -ENOENT;
    std::shared_lock<std::shared_mutex> g(g_export.io_gate);
    return do_rw(ns, QLM_BIO_READ, buf, size, off);
}

int x_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    const int ns = file_of(path);
    if (ns < 0) return -ENOENT;
    std::shared_lock<std::shared_mutex> g(g_export.io_gate);
    if ((xt_u64)off + size > export_bytes(ns)) return -ENOSPC;
    return do_rw(ns, QLM_BIO_WRITE, const_cast<char *>(buf), size, off);
}

// Hole punching discards the whole sectors of the range; zeroing writes
// zeros. The file never changes its size.
int x_fallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *)
{
    const int ns = file_of(path);
    if (ns < 0) return -ENOENT;
    std::shared_lock<std::shared_mutex> g(g_export.io_gate);
    len = (off_t)clip(ns, off, (size_t)len);
    if (!len) return 0;
    if (!g_export.hd) return 0;
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        const xt_u64 a = ((xt_u64)off + kSector - 1) / kSector, b = ((xt_u64)off + (xt_u64)len) / kSector;
        if (b <= a) return 0;
        return bio(ns, QLM_BIO_DISCARD, a, (xt_u32)((b - a) * kSector), nullptr);
    }
    if (mode & FALLOC_FL_ZERO_RANGE) {
        std::vector<char> z((size_t)len, 0);
        const int rc = do_rw(ns, QLM_BIO_WRITE, z.data(), z.size(), off);
        return rc < 0 ? rc : 0;
    }
    return mode == 0 ? 0 : -EOPNOTSUPP;   // the whole file is allocated
}

int x_truncate(const char *path, off_t size, struct fuse_file_info *)
{
    const int ns = file_of(path);
    if (ns < 0) return -ENOENT;
    return (xt_u64)size == export_bytes(ns) ? 0 : -EPERM;
}

int x_fsync(const char *, int, struct fuse_file_info *) { return 0; }

#if FUSE_USE_VERSION >= 35
using ioctl_cmd_t = unsigned int;
#else
using ioctl_cmd_t = int;
#endif

// The drive's ioctls on the exported file, as the kernel passes them on a
// regular file of a FUSE mount: the record that the ioctl number sizes is
// copied in and back by the kernel (`data`); a buffer the record points to
// is read and written in the caller's memory, as a driver copies from and to
// user space. The caller's CAP_SYS_ADMIN is its own (its /proc status).
//
// On a namespace's file the driver's key-value service answers. Its ioctl
// numbers size 8 bytes while most carry a 72-byte passthrough record: the
// service reads the record from the caller itself, as a driver's user copy
// does.
int x_ioctl(const char *path, ioctl_cmd_t cmd, void *arg, struct fuse_file_info *fi, unsigned int flags, void *data)
{
    const int ns = file_of(path);
    if (ns < 0) return -ENOENT;
    if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
    if (!g_export.hd) return -ENOTTY;
    const unsigned int nr = (unsigned int)cmd;
    const fuse_context *fc = fuse_get_context();
    return qlmv_sim_ioctl(g_export.hd, ns, fi && (fi->fh & kFhWritable), nr, (unsigned long)arg, fc ? (int)fc->pid : 0,
                          data, _IOC_DIR(nr) == _IOC_NONE ? 0 : _IOC_SIZE(nr));
}

void *x_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    // Large requests reach the drive whole (the bio entry splits them).
    conn->max_write = 1u << 20;
    cfg->direct_io = 1;
    return nullptr;
}

int x_statfs(const char *, struct statvfs *s)
{
    memset(s, 0, sizeof *s);
    s->f_bsize = s->f_frsize = 4096;
    s->f_blocks = g_export.bytes / 4096;
    s->f_namemax = 255;
    return 0;
}

#endif

}  // namespace

namespace {

#ifdef QLM_HAVE_FUSE

void on_wake(int) {}
// The signal that wakes the FUSE loop's thread once the export is to end: one
// that is ignored by default, so that a stray one does nothing (SIGUSR1 asks
// the drive's status, see drive_status.h).
constexpr int kWakeSignal = SIGURG;

// Ends the export on SIGINT, SIGTERM or SIGHUP (blocked in every thread, see
// qlmv_fuse_block_signals): the requests in flight get kStopGraceS to end and
// the rest fail with an error, then the FUSE loop is told to stop and the
// thread that runs it is woken from its wait.
struct stopper {
    fuse *f = nullptr;
    pthread_t loop_thread{};
    const char *prog = nullptr;
    std::thread th;
    void start()
    {
        th = std::thread([this] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGHUP);
            sigaddset(&set, SIGUSR2);   // the end of the export itself
            int sig = 0;
            if (sigwait(&set, &sig) != 0 || sig == SIGUSR2) return;
            std::printf("%s: %s: ending the export\n", prog, strsignal(sig));
            std::fflush(stdout);
            if (g_export.hd) {
                const unsigned failed = qlmv_blk_io_quiesce(g_export.hd, kStopGraceS * 1000);
                if (failed)
                    std::printf("%s: %u requests still in flight after %u s failed with an I/O error\n", prog, failed,
                                kStopGraceS);
            }
            fuse_session_exit(fuse_get_session(f));
            pthread_kill(loop_thread, kWakeSignal);
        });
    }
    // After the loop: ends the thread if no signal came.
    void stop()
    {
        pthread_kill(th.native_handle(), SIGUSR2);
        th.join();
    }
};

#endif

int serve(qlmv_host_drive *hd, xt_u64 bytes, int index, const char *mountdir, const char *prog)
{
#ifndef QLM_HAVE_FUSE
    (void)hd;
    (void)bytes;
    (void)index;
    (void)mountdir;
    std::fprintf(stderr, "%s: built without FUSE (install libfuse3-dev and rebuild); cannot export\n", prog);
    return 1;
#else
    g_export.hd = hd;
    g_export.name = "/qlmv" + std::to_string(index);
    g_export.ns_prefix = "/qld" + std::to_string(index) + "n";
    g_export.bytes = bytes;
    g_export.since = time(nullptr);
    static struct fuse_operations ops;
    ops.getattr = x_getattr;
    ops.readdir = x_readdir;
    ops.open = x_open;
    ops.release = x_release;
    ops.read = x_read;
    ops.write = x_write;
    ops.fallocate = x_fallocate;
    ops.truncate = x_truncate;
    ops.fsync = x_fsync;
    ops.ioctl = x_ioctl;
    ops.statfs = x_statfs;
    ops.init = x_init;
    char a0[] = "qlmv_sim", o[] = "-o", opts[] = "default_permissions";
    char *argv[] = {a0, o, opts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!f) {
        std::fprintf(stderr, "%s: cannot set up the FUSE file system\n", prog);
        return 1;
    }
    if (fuse_mount(f, mountdir) != 0) {
        std::fprintf(stderr, "%s: cannot mount the export on %s\n", prog, mountdir);
        fuse_destroy(f);
        return 1;
    }
    // The wake-up of the loop's wait after a stop signal: a handler without
    // SA_RESTART, so that the wait returns and looks at the exit flag.
    struct sigaction sa {};
    sa.sa_handler = on_wake;
    sigaction(kWakeSignal, &sa, nullptr);
    stopper stop;
    stop.f = f;
    stop.loop_thread = pthread_self();
    stop.prog = prog;
    stop.start();
    std::printf("%s: serving %s%s (%llu bytes%s) until unmounted or interrupted\n", prog, mountdir,
                g_export.name.c_str(), (unsigned long long)g_export.bytes, hd ? "" : ", null device");
    std::fflush(stdout);
#ifdef QLM_FUSE_LOOP_CFG
    fuse_loop_config *cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, kMaxThreads);
    const int rc = fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
#else
    fuse_loop_config cfg{};
    cfg.max_idle_threads = kMaxThreads;
    const int rc = fuse_loop_mt(f, &cfg);
#endif
    stop.stop();
    fuse_unmount(f);
    fuse_destroy(f);
    return rc < 0 ? 1 : 0;
#endif
}

}  // namespace

#ifdef QLM_HAVE_FUSE
int qlmv_sim_ioctl(qlmv_host_drive *hd, int ns, bool writable, unsigned int nr, unsigned long arg, int pid, void *rec,
                   unsigned long rec_len)
{
    // The caller waits in its ioctl until it is answered: its memory is
    // opened now, and the reply goes there only.
    struct caller {
        qlm_os_user_ctx u;
        ~caller() { qlm_os_user_ctx_close(&u); }
    } c;
    qlm_os_user_ctx &u = c.u;
    qlm_os_user_ctx_open(&u, pid, arg, rec, rec ? rec_len : 0);
    if (ns > 0) {
        std::shared_lock<std::shared_mutex> g(g_export.io_gate);
        qlm_os_set_user_ctx(&u);
        const int rc = qlmv_kv_ioctl(hd, (xt_u32)ns, writable, nr, arg);
        qlm_os_set_user_ctx(nullptr);
        return rc;
    }
    // The record that decides is the kernel's copy, which the command reads
    // again: what runs is what was judged.
    qlm_os_set_user_ctx(&u);
    const bool quiet = qlmv_blk_ioctl_needs_quiet(hd, nr, arg);
    qlm_os_set_user_ctx(nullptr);
    std::shared_lock<std::shared_mutex> shared(g_export.io_gate, std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(g_export.io_gate, std::defer_lock);
    if (quiet) alone.lock();
    else shared.lock();
    qlm_os_set_user_ctx(&u);
    const int rc = qlmv_blk_ioctl(hd, nr, arg);
    qlm_os_set_user_ctx(nullptr);
    return rc;
}
#endif

void qlmv_fuse_block_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int qlmv_fuse_check_export(const char *dir, const char *prog)
{
#ifndef QLM_HAVE_FUSE
    (void)dir;
    std::fprintf(stderr, "%s: built without FUSE (install libfuse3-dev and rebuild); cannot export\n", prog);
    return -1;
#else
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: the export needs root (the FUSE mount, and loop devices on the file)\n", prog);
        return -1;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "%s: /dev/fuse is missing or not usable (%s): load the fuse module (modprobe fuse)\n",
                     prog, std::strerror(errno));
        return -1;
    }
    // A mount whose program was killed answers ENOTCONN, to the look at the
    // directory or to the read of it.
    auto dead = [&] {
        std::fprintf(stderr,
                     "%s: %s is a dead FUSE mount (its program ended without unmounting it):"
                     " run fusermount3 -u %s first\n",
                     prog, dir, dir);
        return -1;
    };
    struct stat st {};
    if (stat(dir, &st) != 0) {
        if (errno == ENOTCONN)
            return dead();
        if (errno == ENOENT)
            std::fprintf(stderr, "%s: the export directory %s does not exist (mkdir -p %s)\n", prog, dir, dir);
        else
            std::fprintf(stderr, "%s: cannot use the export directory %s: %s\n", prog, dir, std::strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s is not a directory: the export mounts a directory and serves DIR/qlmv0 in it\n",
                     prog, dir);
        return -1;
    }
    DIR *d = opendir(dir);
    if (!d) {
        if (errno == ENOTCONN) return dead();
        std::fprintf(stderr, "%s: cannot read the export directory %s: %s\n", prog, dir, std::strerror(errno));
        return -1;
    }
    bool empty = true;
    for (dirent *e; (e = readdir(d));)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
    closedir(d);
    if (!empty) {
        // Also what a directory where an export still runs looks like.
        std::fprintf(stderr, "%s: the export directory %s is not empty (or an export is mounted there already)\n",
                     prog, dir);
        return -1;
    }
    return 0;
#endif
}

int qlmv_fuse_export(qlmv_host_drive *hd, const char *mountdir, const char *prog)
{
    return serve(hd, qlmv_blk_io_sectors(hd) * 512, hd->index, mountdir, prog);
}

int qlmv_fuse_export_null(xt_u64 bytes, const char *mountdir, const char *prog)
{
    return serve(nullptr, bytes, 0, mountdir, prog);
}
