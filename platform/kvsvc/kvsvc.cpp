// Where the namespace nodes lead: the exported drive's files, or the drive
// attached in this process.
#include "kvsvc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qlm_kv_ioctl.h"

namespace {

std::mutex g_lock;  // guards g_drive
const kvsvc_drive *g_drive = nullptr;

// 1 to 4 for "/dev/qld0n1" .. "/dev/qld0n4", else 0.
unsigned node_number(const char *path)
{
    static const char prefix[] = "/dev/qld0n";
    if (!path || strncmp(path, prefix, sizeof(prefix) - 1) != 0)
        return 0;
    const char *d = path + sizeof(prefix) - 1;
    // An empty suffix fails the first test, so d[1] is read only after a digit: "/dev/qld0n3"
    // gives 3, "/dev/qld0n12" gives 0.
    if (d[0] < '1' || d[0] > '0' + QKV_NS_MAX || d[1] != '\0')
        return 0;
    return (unsigned)(d[0] - '0');
}

const kvsvc_drive *drive()
{
    // Held for the pointer copy alone: callbacks run unlocked, so a detached record must outlive
    // the calls already using it.
    std::lock_guard<std::mutex> g(g_lock);
    return g_drive;
}

}  // namespace

void kvsvc_attach_drive(const kvsvc_drive *d)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_drive = d;
}

bool kvsvc_exported_node(const char *path, std::string *out)
{
    const char *dir = getenv("QLM_DEV_DIR");
    const unsigned n = node_number(path);
    if (!dir || !*dir || n == 0)
        return false;
    *out = std::string(dir) + "/qld0n" + std::to_string(n);
    // Only the name is mapped; whether the file exists shows when it is opened.
    return true;
}

int kvsvc_node_index(const char *path)
{
    const unsigned n = node_number(path);
    // Node numbers start at 1 and indexes at 0, so "/dev/qld0n1" gives 0.
    return n && drive() ? (int)n - 1 : -1;
}

bool kvsvc_ns_exists(int ns)
{
    const kvsvc_drive *d = drive();
    return d && ns >= 0 && ns < QKV_NS_MAX && d->ns_exists(d->ctx, ns);
}

int kvsvc_ioctl(int ns, bool writable, unsigned long nr, void *arg)
{
    const kvsvc_drive *d = drive();
    // The drive is looked up on each call, so a node left open after a detach gets -ENODEV.
    return d ? d->ioctl(d->ctx, ns, writable, nr, arg) : -ENODEV;
}

ssize_t kvsvc_read(int ns, void *buf, size_t len, uint64_t off)
{
    const kvsvc_drive *d = drive();
    return d ? d->read(d->ctx, ns, buf, len, off) : -ENODEV;
}
