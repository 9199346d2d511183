// The drive's character node through CUSE: /dev/qlmv<index>, the node the
// NVMe management tools (nvme-cli) and the SDK open on a real drive. Its
// ioctls go to the same entry point as those of the exported file; the node
// has no reads or writes (the block device is the export's file).
#include "cuse_node.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fuse_export.h"

#ifdef QLM_HAVE_FUSE
#ifdef QLM_FUSE_LOOP_CFG
#define FUSE_USE_VERSION 312
#else
#define FUSE_USE_VERSION 32
#endif
#include <cuse_lowlevel.h>
#include <fuse_lowlevel.h>
#endif

#ifdef QLM_HAVE_FUSE

struct qlmv_cuse_node {
    qlmv_host_drive *hd = nullptr;
    const char *prog = nullptr;
    std::string name;   // "qlmv<index>"
    std::string path;   // "/dev/qlmv<index>"
    fuse_session *se = nullptr;
    int stop_fd = -1;
    bool made_node = false;   // the node was made here, not by the kernel's devtmpfs
    bool served = false;      // the kernel took the device
    bool stopping = false;
    std::thread th;
};

namespace {

constexpr uint64_t kFhWritable = 1;

qlmv_cuse_node *node_of(fuse_req_t req) { return static_cast<qlmv_cuse_node *>(fuse_req_userdata(req)); }

// Without devtmpfs (a container's /dev) the kernel's device gets no node:
// it is made from the device number the kernel gave.
void c_init_done(void *userdata)
{
    qlmv_cuse_node *n = static_cast<qlmv_cuse_node *>(userdata);
    struct stat st {};
    if (stat(n->path.c_str(), &st) != 0) {
        unsigned maj = 0, min = 0;
        FILE *f = std::fopen(("/sys/class/cuse/" + n->name + "/dev").c_str(), "re");
        const bool known = f && std::fscanf(f, "%u:%u", &maj, &min) == 2;
        if (f) std::fclose(f);
        if (known && mknod(n->path.c_str(), S_IFCHR | 0600, makedev(maj, min)) == 0) n->made_node = true;
    }
    n->served = true;
    std::printf("%s: serving %s, the drive's character node\n", n->prog, n->path.c_str());
    std::fflush(stdout);
}

void c_open(fuse_req_t req, struct fuse_file_info *fi)
{
    fi->fh = (fi->flags & O_ACCMODE) != O_RDONLY ? kFhWritable : 0;
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void c_release(fuse_req_t req, struct fuse_file_info *) { fuse_reply_err(req, 0); }

// The kernel copies the record that the ioctl number sizes in (`in_buf`) and
// back (`out_bufsz` bytes of the reply); buffers the record points to are read
// and written in the caller's memory, as on the exported file.
void c_ioctl(fuse_req_t req, int cmd, void *arg, struct fuse_file_info *fi, unsigned int flags, const void *in_buf,
             size_t in_bufsz, size_t out_bufsz)
{
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    qlmv_cuse_node *n = node_of(req);
    const unsigned int nr = (unsigned int)cmd;
    const size_t len = _IOC_DIR(nr) == _IOC_NONE ? 0 : _IOC_SIZE(nr);
    std::vector<char> rec(len);
    if (in_buf && in_bufsz) std::memcpy(rec.data(), in_buf, in_bufsz < len ? in_bufsz : len);
    const fuse_ctx *ctx = fuse_req_ctx(req);
    const int rc = qlmv_sim_ioctl(n->hd, 0, fi && (fi->fh & kFhWritable), nr, (unsigned long)arg, ctx ? (int)ctx->pid : 0,
                                  len ? rec.data() : nullptr, len);
    if (rc < 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fuse_reply_ioctl(req, rc, out_bufsz ? rec.data() : nullptr, out_bufsz < len ? out_bufsz : len);
}

// One request at a time until the stop is signalled on stop_fd: a drive
// ioctl holds the drive alone anyway.
void serve_loop(qlmv_cuse_node *n)
{
    fuse_buf buf{};
    while (!fuse_session_exited(n->se)) {
        pollfd p[2] = {{fuse_session_fd(n->se), POLLIN, 0}, {n->stop_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) {
            n->stopping = true;
            break;
        }
        if (!p[0].revents) continue;
        const int res = fuse_session_receive_buf(n->se, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) break;
        fuse_session_process_buf(n->se, &buf);
    }
    std::free(buf.mem);
    // The kernel ends the session at once when it cannot add the device,
    // mostly because a device of that name is there already.
    if (!n->served && !n->stopping) {
        std::printf("%s: no character node: the kernel did not add %s (is a device of that name there already?)\n",
                    n->prog, n->path.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int qlmv_cuse_check(const char *prog)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: the character node needs root\n", prog);
        return -1;
    }
    if (access("/dev/cuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "%s: /dev/cuse is missing or not usable (%s): load the cuse module (modprobe cuse)\n",
                     prog, std::strerror(errno));
        return -1;
    }
    return 0;
}

qlmv_cuse_node *qlmv_cuse_start(qlmv_host_drive *hd, const char *prog)
{
    if (geteuid() != 0) {
        std::printf("%s: no character node: it needs root\n", prog);
        return nullptr;
    }
    const int fd = open("/dev/cuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("%s: no character node: /dev/cuse cannot be opened (%s); load the cuse module (modprobe cuse)\n",
                    prog, std::strerror(errno));
        return nullptr;
    }
    auto *n = new qlmv_cuse_node;
    n->hd = hd;
    n->prog = prog;
    n->name = "qlmv" + std::to_string(hd->index);
    n->path = "/dev/" + n->name;
    static cuse_lowlevel_ops ops;
    ops.init_done = c_init_done;
    ops.open = c_open;
    ops.release = c_release;
    ops.ioctl = c_ioctl;
    const std::string devname = "DEVNAME=" + n->name;
    const char *info[] = {devname.c_str()};
    cuse_info ci{};
    ci.dev_info_argc = 1;
    ci.dev_info_argv = info;
    char a0[] = "qlmv_sim";
    char *argv[] = {a0, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    n->se = cuse_lowlevel_new(&args, &ci, &ops, n);
    const std::string fdpath = "/dev/fd/" + std::to_string(fd);
    if (!n->se || fuse_session_mount(n->se, fdpath.c_str()) != 0) {
        std::printf("%s: no character node: the CUSE session cannot be set up\n", prog);
        if (n->se) fuse_session_destroy(n->se);
        close(fd);
        delete n;
        return nullptr;
    }
    n->stop_fd = eventfd(0, EFD_CLOEXEC);
    n->th = std::thread(serve_loop, n);
    return n;
}

void qlmv_cuse_stop(qlmv_cuse_node *n)
{
    if (!n) return;
    const uint64_t one = 1;
    if (write(n->stop_fd, &one, sizeof one) != (ssize_t)sizeof one) fuse_session_exit(n->se);
    n->th.join();
    if (n->made_node) unlink(n->path.c_str());
    fuse_session_destroy(n->se);   // closes /dev/cuse: the kernel removes its device
    close(n->stop_fd);
    delete n;
}

#else

struct qlmv_cuse_node {};

int qlmv_cuse_check(const char *prog)
{
    std::fprintf(stderr, "%s: built without FUSE (install libfuse3-dev and rebuild); no character node\n", prog);
    return -1;
}

qlmv_cuse_node *qlmv_cuse_start(qlmv_host_drive *, const char *prog)
{
    std::printf("%s: no character node: built without FUSE\n", prog);
    return nullptr;
}

void qlmv_cuse_stop(qlmv_cuse_node *) {}

#endif
