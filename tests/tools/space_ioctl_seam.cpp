// Test seam loaded with LD_PRELOAD into the real host tools: it answers the
// drive's space ioctls (and BLKGETSIZE64) for the test drive nodes under
// $QLM_TOOLS_ROOT/dev/qldv*, which are plain files, from a state file the test
// writes, and records what the tools asked for. Every other ioctl goes to the
// system.
//
// State file $QLM_TOOLS_ROOT/drive/<name>.space, lines "key value":
//   free_space phy_cap phy_space user_space (sectors), space_fail (1: EFAULT),
//   ext_div (physical bytes = extent bytes / ext_div, default 2), ext_fail,
//   pt<id>_free (sectors a partition query answers).
// The partition table is kept in <name>.pttab across processes.
// Records: <name>.extlog (one line per extent batch: count and first start),
// <name>.ptlog (one line per partition op: op id).
//
// A path replaced under the tool: with QLM_SEAM_SWAP="<path>=<replacement>",
// right after the first stat, lstat or open of <path> that found a regular
// file, <replacement> is renamed over it, once per process.
#include "qlm_space_ioctl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

typedef int (*ioctl_fn)(int, unsigned long, ...);

struct slot {
    bool used;
    qlm_pt_ctx pt;
    uint64_t free_bytes;
};

// The drive's partition table outlives a tool process, as the driver's does:
// it is kept in <name>.pttab.
std::string table_path(const std::string &name)
{
    return std::string(getenv("QLM_TOOLS_ROOT")) + "/drive/" + name + ".pttab";
}

void load_table(const std::string &name, slot (&table)[128])
{
    memset(table, 0, sizeof(table));
    FILE *f = fopen(table_path(name).c_str(), "rb");
    if (f == nullptr)
        return;
    if (fread(table, sizeof(table), 1, f) != 1)
        memset(table, 0, sizeof(table));
    fclose(f);
}

void save_table(const std::string &name, const slot (&table)[128])
{
    FILE *f = fopen(table_path(name).c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(table, sizeof(table), 1, f);
    fclose(f);
}

std::string drive_name(int fd)
{
    const char *root = getenv("QLM_TOOLS_ROOT");
    if (root == nullptr)
        return "";
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    std::string prefix = std::string(root) + "/dev/qldv";
    if (strncmp(target, prefix.c_str(), prefix.size()) != 0)
        return "";
    return target + prefix.size() - 4; // "qldv..."
}

std::map<std::string, uint64_t> read_state(const std::string &name)
{
    std::map<std::string, uint64_t> st;
    std::string path = std::string(getenv("QLM_TOOLS_ROOT")) + "/drive/" + name + ".space";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return st;
    char key[64];
    unsigned long long v;
    while (fscanf(f, "%63s %llu", key, &v) == 2)
        st[key] = v;
    fclose(f);
    return st;
}

void record(const std::string &name, const char *kind, const char *fmt, ...)
{
    std::string path = std::string(getenv("QLM_TOOLS_ROOT")) + "/drive/" + name + kind;
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fclose(f);
}

int fail(int e)
{
    errno = e;
    return -1;
}

int answer_pt(const std::string &name, qlm_pt_ctx *pt)
{
    auto st = read_state(name);
    record(name, ".ptlog", "%u %u\n", pt->op, pt->pt_id);
    if (pt->pt_id >= 128)
        return fail(EFAULT);
    static slot table[128];
    load_table(name, table);
    slot &s = table[pt->pt_id];
    uint64_t L = st["user_space"] ? st["user_space"] : st["phy_space"];
    uint64_t P = st["phy_space"];
    switch (pt->op) {
    case PT_CREATE:
        if (s.used || pt->cap != pt->sec_end - pt->sec_start + 1 || L / 4096 == 0)
            return fail(EFAULT);
        s.used = true;
        s.pt = *pt;
        s.free_bytes = pt->cap * (P / 4096) / (L / 4096) * 512;
        save_table(name, table);
        return 0;
    case PT_DELETE:
        if (!s.used)
            return fail(EFAULT);
        s.used = false;
        save_table(name, table);
        return 0;
    case PT_QUERY:
    case PT_SYNC: {
        if (!s.used)
            return fail(EFAULT);
        std::string key = "pt" + std::to_string(pt->pt_id) + "_free";
        pt->free_space = st.count(key) ? st[key] : s.free_bytes / 512;
        pt->app_used = 0;
        return 0;
    }
    default:
        return fail(EFAULT);
    }
}

// Runs after a call that named `path` and saw `st` there.
void after_look(const char *path, const struct stat &st)
{
    static bool swapped;
    const char *spec = getenv("QLM_SEAM_SWAP");
    if (swapped || spec == nullptr || path == nullptr || !S_ISREG(st.st_mode))
        return;
    const char *eq = strchr(spec, '=');
    if (eq == nullptr || std::string(spec, eq) != path)
        return;
    swapped = true;
    rename(eq + 1, path);
}

template <class F> F real_fn(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

int open_any(const char *name, const char *path, int flags, va_list ap)
{
    typedef int (*open_fn)(const char *, int, ...);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    int fd = real_fn<open_fn>(name)(path, flags, mode);
    int e = errno;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0)
        after_look(path, st);
    errno = e;
    return fd;
}

int stat_any(const char *name, const char *path, struct stat *st)
{
    typedef int (*stat_fn)(const char *, struct stat *);
    int r = real_fn<stat_fn>(name)(path, st);
    int e = errno;
    if (r == 0)
        after_look(path, *st);
    errno = e;
    return r;
}

} // namespace

extern "C" int stat(const char *path, struct stat *st) { return stat_any("stat", path, st); }

extern "C" int lstat(const char *path, struct stat *st) { return stat_any("lstat", path, st); }

extern "C" int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_any("open", path, flags, ap);
    va_end(ap);
    return fd;
}

// The same call on this 64-bit target.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));

extern "C" int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static ioctl_fn real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    std::string name = drive_name(fd);
    if (name.empty())
        return real(fd, req, arg);
    if (req == BLKGETSIZE64) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -1;
        *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    if (req == IOCTL_GET_FREE_SPACE) {
        auto st = read_state(name);
        if (st["space_fail"])
            return fail(EFAULT);
        auto *fs = static_cast<qlm_freespace_ctx *>(arg);
        memset(fs, 0, sizeof(*fs));
        fs->free_space = st["free_space"];
        fs->phy_cap = st["phy_cap"];
        fs->phy_space = st["phy_space"];
        fs->user_space = st["user_space"] ? st["user_space"] : st["phy_space"];
        return 0;
    }
    if (req == IOCTL_PARTITION_ADMIN)
        return answer_pt(name, static_cast<qlm_pt_ctx *>(arg));
    if (req == IOCTL_EXT_PHYSICAL) {
        auto st = read_state(name);
        auto *ctx = static_cast<qlm_ext_ctx *>(arg);
        if (st["ext_fail"] || ctx->ext_count > QLM_EXT_MAX)
            return fail(EFAULT);
        uint64_t div = st["ext_div"] ? st["ext_div"] : 2;
        uint64_t bytes = 0;
        for (uint64_t i = 0; i < ctx->ext_count; i++)
            bytes += ctx->extents[i].len / 8 * 4096 / div; // whole 4 KiB blocks only
        ctx->physical_size = bytes;
        record(name, ".extlog", "%llu %llu\n", static_cast<unsigned long long>(ctx->ext_count),
               static_cast<unsigned long long>(ctx->ext_count ? ctx->extents[0].start_lba : 0));
        return 0;
    }
    return real(fd, req, arg);
}
