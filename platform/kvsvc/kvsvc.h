// The namespace nodes of the key-value SDK ("/dev/qld0n1" .. "/dev/qld0n4")
// for a program linked with this library: they reach a drive's namespaces,
// whose driver serves the key-value ioctls (platform/driver/qlmv_kv.*),
// either as the files of an exported drive (QLM_DEV_DIR, qlmv_sim --export)
// or, in the SDK's tests, through a drive served in the same process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A drive served in this process: its namespaces by the SDK's index (0 to
// 3, namespace index + 1 on the drive). `ioctl` answers 0 or an NVMe status,
// or -errno; `read` the bytes read or -errno.
struct kvsvc_drive {
    void *ctx;
    bool (*ns_exists)(void *ctx, int ns);
    int (*ioctl)(void *ctx, int ns, bool writable, unsigned long nr, void *arg);
    ssize_t (*read)(void *ctx, int ns, void *buf, size_t len, uint64_t off);
};
// Serves the nodes through `drive` (kept by the caller until detached with
// null). Nodes open while the drive changes keep nothing of the old one.
void kvsvc_attach_drive(const kvsvc_drive *drive);

// ---- used by the node layer ----

// With QLM_DEV_DIR naming the directory of a drive's exported namespaces
// (qlmv_sim --export DIR), the node "/dev/qld0n<k>" is the file
// DIR/qld0n<k>: its reads and ioctls reach the driver, which keeps the
// namespace on the drive. True and the file's path in *out for a node name
// when QLM_DEV_DIR is set.
bool kvsvc_exported_node(const char *path, std::string *out);

// Namespace index (0 to 3) of a node name "/dev/qld0n1" .. "/dev/qld0n4"
// while a drive is attached in this process, else -1.
int kvsvc_node_index(const char *path);
// Whether namespace `ns` exists on the attached drive.
bool kvsvc_ns_exists(int ns);
// One ioctl on a node of namespace `ns`; `writable`: the node was opened for
// writing. 0 or an NVMe status on success, -errno on failure.
int kvsvc_ioctl(int ns, bool writable, unsigned long nr, void *arg);
// A read of the namespace's bytes; the count read or -errno.
ssize_t kvsvc_read(int ns, void *buf, size_t len, uint64_t off);
