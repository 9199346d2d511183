// The namespace nodes "/dev/qld0n1" .. "/dev/qld0n4" for a program linked with
// this library: open, close, ioctl and pread of those names reach the drive
// (kvsvc.h); every other call goes on to the C library. A node
// descriptor is a real descriptor (of /dev/null), so descriptor numbers stay
// unique and close works as usual. A node opened with O_DIRECT refuses reads
// whose buffer, offset or length is not a multiple of the 512-byte sector,
// as a block device does.
//
// The library is linked into the program (not preloaded): symbol lookup then
// finds these definitions before the C library's, and behind a sanitizer's
// interceptors, which forward to the next definition.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kvsvc.h"

namespace {

struct node_fd {
    int ns;
    int flags;
};

std::mutex &fd_lock()
{
    static std::mutex m;
    return m;
}

std::unordered_map<int, node_fd> &fds()
{
    static auto *m = new std::unordered_map<int, node_fd>;
    return *m;
}

bool lookup(int fd, node_fd *out)
{
    std::lock_guard<std::mutex> g(fd_lock());
    auto it = fds().find(fd);
    if (it == fds().end())
        return false;
    *out = it->second;
    return true;
}

template <class F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using pread_fn = ssize_t (*)(int, void *, size_t, off_t);

int open_node(int ns, int flags)
{
    if (!kvsvc_ns_exists(ns)) {
        errno = ENOENT;
        return -1;
    }
    static open_fn real = next<open_fn>("open");
    int fd = real("/dev/null", O_RDONLY | (flags & O_CLOEXEC));
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(fd_lock());
    fds()[fd] = node_fd{ns, flags};
    return fd;
}

ssize_t pread_node(const node_fd &n, void *buf, size_t len, off_t off)
{
    if ((n.flags & O_DIRECT) &&
        ((reinterpret_cast<uintptr_t>(buf) | (uintptr_t)off | (uintptr_t)len) & 511)) {
        errno = EINVAL;
        return -1;
    }
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t rc = kvsvc_read(n.ns, buf, len, (uint64_t)off);
    if (rc < 0) {
        errno = (int)-rc;
        return -1;
    }
    return rc;
}

// One open of `file` (relative to `dirfd` for the openat forms, which pass
// `at`): a node name is answered here, any other goes to the C library. On
// this 64-bit target the 64 forms are the same calls as the plain ones.
int open_any(bool at, int dirfd, const char *file, int flags, va_list ap)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
    // A drive's exported namespaces: the node's name in that directory, a
    // file whose reads and ioctls the driver answers.
    std::string exported;
    if (kvsvc_exported_node(file, &exported)) {
        static open_fn real = next<open_fn>("open");
        const int fd = real(exported.c_str(), flags, mode);
        if (fd < 0 && errno == ENOENT) {
            // The caller names the node; what was missing is the file the
            // node leads to.
            const int e = errno;
            fprintf(stderr, "qlm_kvsvc: %s is %s here (QLM_DEV_DIR), which does not exist: the exported drive has no"
                            " such namespace\n", file, exported.c_str());
            errno = e;
        }
        return fd;
    }
    int ns = kvsvc_node_index(file);
    if (ns >= 0)
        return open_node(ns, flags);
    if (at) {
        static openat_fn real_at = next<openat_fn>("openat");
        return real_at(dirfd, file, flags, mode);
    }
    static open_fn real = next<open_fn>("open");
    return real(file, flags, mode);
}

}  // namespace

extern "C" {

int open(const char *file, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_any(false, AT_FDCWD, file, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *file, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_any(false, AT_FDCWD, file, flags, ap);
    va_end(ap);
    return fd;
}

int openat(int dirfd, const char *file, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_any(true, dirfd, file, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dirfd, const char *file, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_any(true, dirfd, file, flags, ap);
    va_end(ap);
    return fd;
}

int close(int fd)
{
    {
        std::lock_guard<std::mutex> g(fd_lock());
        fds().erase(fd);
    }
    static close_fn real = next<close_fn>("close");
    return real(fd);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    node_fd n;
    if (!lookup(fd, &n)) {
        static ioctl_fn real = next<ioctl_fn>("ioctl");
        return real(fd, req, arg);
    }
    int rc = kvsvc_ioctl(n.ns, (n.flags & O_ACCMODE) != O_RDONLY, req, arg);
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc;
}

ssize_t pread(int fd, void *buf, size_t len, off_t off)
{
    node_fd n;
    if (lookup(fd, &n))
        return pread_node(n, buf, len, off);
    static pread_fn real = next<pread_fn>("pread");
    return real(fd, buf, len, off);
}

ssize_t pread64(int fd, void *buf, size_t len, off_t off)
{
    node_fd n;
    if (lookup(fd, &n))
        return pread_node(n, buf, len, off);
    static pread_fn real = next<pread_fn>("pread64");
    return real(fd, buf, len, off);
}

}  // extern "C"
