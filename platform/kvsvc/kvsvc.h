// The driver's key-value service for the SDK's namespace devices: namespaces
// with their block maps, the append order of every linked memory block, the
// power-safe staging buffer of each stream, and a store on disk that survives
// the end of the process (orderly or killed) at every acknowledged call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct kvsvc_config {
    uint64_t ns0_sectors;    // the namespace the drive comes with
    uint64_t drive_sectors;  // what all namespaces may take together
    uint32_t block_pages;    // append points of a memory block (4 KiB pages)
    uint32_t mem_blocks;     // memory blocks the drive can link at one time
};

// Creates a blank drive store in `dir` (created when missing, replaced when
// present). 0 or -errno.
int kvsvc_format(const char *dir, const kvsvc_config *cfg);
// Serves the namespace nodes from the store in `dir`; a store that does not
// read back whole is refused (-EIO). 0 or -errno.
int kvsvc_attach(const char *dir);
// Stops serving; the store keeps everything acknowledged.
void kvsvc_detach();

// ---- used by the node layer ----

// With QLM_DEV_DIR naming the directory of a drive's exported namespaces
// (qlmv_sim --export DIR), the node "/dev/qld0n<k>" is the file
// DIR/qld0n<k>: its reads and ioctls reach the driver, which keeps the
// namespace on the drive. True and the file's path in *out for a node name
// when QLM_DEV_DIR is set.
bool kvsvc_exported_node(const char *path, std::string *out);

// Namespace index (0 to 3) of a node name "/dev/qld0n1" .. "/dev/qld0n4", or
// -1 for any other name or when no store is served. Without an attached
// store, the directory named by QLM_KVSVC_DIR is attached on first use (a
// blank drive is made there when it holds no store).
int kvsvc_node_index(const char *path);
// Whether namespace `ns` exists on the drive.
bool kvsvc_ns_exists(int ns);
// Holds namespace `ns` for this process while it has a node of it open: one
// process at a time uses a namespace (two appending to the same block would
// overwrite each other's pages). 0, -ENOENT for a namespace that does not
// exist, or -EBUSY while another process holds it. Every hold is given back
// with kvsvc_ns_release once its node is closed.
int kvsvc_ns_hold(int ns);
void kvsvc_ns_release(int ns);
// One ioctl on a node of namespace `ns`; `writable`: the node was opened for
// writing. 0 or an NVMe status on success, -errno on failure.
int kvsvc_ioctl(int ns, bool writable, unsigned long nr, void *arg);
// A read of the namespace's bytes; the count read or -errno.
ssize_t kvsvc_read(int ns, void *buf, size_t len, uint64_t off);
