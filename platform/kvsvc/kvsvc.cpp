// The driver's key-value service. Model of the drive:
// - a namespace is a byte range kept in its data file; a 1 MiB log segment is
//   256 of its pages;
// - a linked memory block records, in order, the namespace pages its stream
//   writes into it: append point 16 is the page the stream wrote just before
//   the link (the padding page at the start of the block's last segment), data
//   points follow from 17, and the drive keeps 32 points to itself after every
//   16384; pages the stream writes into the block's last segment (records and
//   padding) take no data point;
// - each stream has a power-safe staging buffer: the staged bytes of the page
//   at the stream's append position, reported at the append point after the
//   written pages and dropped once that page is written;
// - `preserve` counts the recovery records announced (at most 7) and marks the
//   last one untrusted once the block changes after it.
// Every change is in the store before the call is answered.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvsvc_internal.h"
#include "uapi_nvme.h"

namespace {

std::mutex g_lock;           // guards everything below
svc_drive *g_drive = nullptr;
// This process's holds of each namespace: the open nodes, and the descriptor
// of the namespace's lock file that carries the exclusive lock while any is
// open (the kernel drops it when the process ends, however it ends).
struct ns_hold {
    unsigned opens = 0;
    int fd = -1;
};
ns_hold g_holds[QKV_NS_MAX];
struct fault {
    unsigned skip = 0, count = 0, calls = 0;
};
fault g_faults[KVSVC_OP_COUNT_];

constexpr uint64_t kPage = QKV_PAGE_SIZE;
constexpr uint32_t kSegPages = 256;
constexpr uint32_t kFirstPoint = 17;
constexpr uint32_t kGroup = 16384;
constexpr uint32_t kSkip = 32;

// Counts a call of `op`; answers whether it is to fail.
bool failing(kvsvc_op op)
{
    fault &f = g_faults[op];
    f.calls++;
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.count > 0) {
        f.count--;
        return true;
    }
    return false;
}

// Index of the data append point `x`; false for the drive's own points.
bool data_index(uint64_t x, uint64_t *i)
{
    if (x < kFirstPoint)
        return false;
    uint64_t g = x / kGroup;
    if (g >= 1 && x - g * kGroup < kSkip)
        return false;
    *i = x - kFirstPoint - kSkip * g;
    return true;
}

// Data points a memory block of `pages` append points holds.
uint64_t data_capacity(uint64_t pages)
{
    uint64_t i = 0;
    for (uint64_t x = pages; x > kFirstPoint; x--)
        if (data_index(x - 1, &i))
            return i + 1;
    return 0;
}

uint64_t ns_bytes(const svc_ns &ns)
{
    return ns.sectors * 512;
}

svc_block *stream_block(svc_ns &ns, uint32_t stream)
{
    auto it = ns.blocks.find(ns.streams[stream].cur_bid);
    return it == ns.blocks.end() ? nullptr : &it->second;
}

int save()
{
    int rc = svc_store_save(*g_drive);
    if (rc < 0)
        fprintf(stderr, "kvsvc: store not saved: %s\n", strerror(-rc));
    return rc;
}

int read_data(svc_ns &ns, void *buf, size_t len, uint64_t off)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(ns.data_fd, p + done, len - done, (off_t)(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -errno;
        if (r == 0) {
            memset(p + done, 0, len - done);  // never written
            break;
        }
        done += (size_t)r;
    }
    return 0;
}

int write_data(svc_ns &ns, const void *buf, size_t len, uint64_t off)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t w = pwrite(ns.data_fd, p + done, len - done, (off_t)(off + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return -errno;
        done += (size_t)w;
    }
    return 0;
}

// Pages written by `stream` join its current block's append order.
void record_pages(svc_ns &ns, uint32_t stream, uint64_t first_page, uint64_t pages)
{
    svc_stream &st = ns.streams[stream];
    svc_block *b = stream_block(ns, stream);
    uint64_t cap = data_capacity(g_drive->cfg.block_pages);
    for (uint64_t q = first_page; q < first_page + pages; q++) {
        st.last_page_block = -1;
        if (b && q / kSegPages + 1 != b->llsid && b->data.size() < cap) {
            b->data.push_back((uint32_t)q);
            b->preserve |= QKV_PRESERVE_UNTRUSTED;
            st.last_page_block = st.cur_bid;
        }
        st.last_page = (uint32_t)q;
        if (st.nvm_cnt > 0 && st.nvm_page == q) {
            st.nvm_cnt = 0;
            st.nvm_page = QKV_NO_PAGE;
            st.nvm.fill(0);
        }
    }
}

int kv_write(svc_ns &ns, nvme_passthru_cmd *c)
{
    uint32_t stream = c->cdw3;
    uint64_t bytes = c->cdw2;
    uint64_t off = (uint64_t(c->cdw11) << 32) | c->cdw12;
    void *buf = reinterpret_cast<void *>(c->addr);
    if (stream >= QKV_STREAM_MAX || bytes == 0 || off + bytes > ns_bytes(ns))
        return -EINVAL;
    if (!buf)
        return -EFAULT;
    if (c->cdw10 == 0) {
        if (failing(KVSVC_OP_READ))
            return -EIO;
        if (off % 512 || bytes % 512)
            return -EINVAL;
        return read_data(ns, buf, bytes, off);
    }
    if (c->cdw13 == 1) {
        // The whole staging buffer of the page at `off`, with the staged count.
        if (failing(KVSVC_OP_STAGED_WRITE))
            return -EIO;
        if (bytes != QKV_NVM_SIZE || off % kPage || c->cdw14 >= QKV_NVM_SIZE)
            return -EINVAL;
        svc_stream &st = ns.streams[stream];
        memcpy(st.nvm.data(), buf, QKV_NVM_SIZE);
        st.nvm_cnt = c->cdw14;
        st.nvm_page = c->cdw14 ? (uint32_t)(off / kPage) : QKV_NO_PAGE;
        if (svc_block *b = stream_block(ns, stream))
            b->preserve |= QKV_PRESERVE_UNTRUSTED;
        return save();
    }
    if (failing(KVSVC_OP_PLAIN_WRITE))
        return -EIO;
    if (off % kPage || bytes % kPage)
        return -EINVAL;
    int rc = write_data(ns, buf, bytes, off);
    if (rc < 0)
        return rc;
    record_pages(ns, stream, off / kPage, bytes / kPage);
    return save();
}

uint16_t take_memid(uint32_t stream)
{
    bool used[QKV_MEMID_MASK + 1] = {};
    unsigned linked = 0;
    for (const svc_ns &ns : g_drive->ns)
        for (const auto &[bid, b] : ns.blocks) {
            used[b.memid] = true;
            linked++;
        }
    if (linked >= g_drive->cfg.mem_blocks)
        return 0;
    // The low two bits of a memory-block id name the stream it serves.
    for (uint32_t m = 4 + (stream & 3); m <= QKV_MEMID_MASK; m += 4)
        if (!used[m])
            return (uint16_t)m;
    return 0;
}

int kv_link(svc_ns &ns, nvme_passthru_cmd *c)
{
    if (failing(KVSVC_OP_LINK))
        return -EIO;
    uint32_t stream = c->nsid;
    uint32_t bid = c->cdw2;
    auto *pages = reinterpret_cast<uint64_t *>(c->addr);
    if (stream >= QKV_STREAM_MAX || bid >= QKV_BLOCK_MAX || bid >= (ns.sectors >> 24))
        return -EINVAL;
    if (!pages)
        return -EFAULT;
    if (ns.blocks.count((uint16_t)bid))
        return -EEXIST;
    uint16_t m = take_memid(stream);
    if (m == 0)
        return -ENOSPC;
    svc_stream &st = ns.streams[stream];
    // The page written just before the link is the new block's first page; it
    // must not stay in the order of the block the stream filled before.
    if (st.last_page_block >= 0) {
        auto it = ns.blocks.find((uint16_t)st.last_page_block);
        if (it != ns.blocks.end() && !it->second.data.empty() && it->second.data.back() == st.last_page)
            it->second.data.pop_back();
    }
    svc_block &b = ns.blocks[(uint16_t)bid];
    b.memid = m;
    b.stream = (uint8_t)stream;
    b.preserve = 0;
    b.pad_page = st.last_page;
    b.llsid = st.last_page == QKV_NO_PAGE ? 0 : st.last_page / kSegPages + 1;
    st.cur_bid = (uint16_t)bid;
    st.last_page_block = -1;
    *pages = g_drive->cfg.block_pages;
    return save();
}

int kv_unlink(svc_ns &ns, nvme_passthru_cmd *c)
{
    if (failing(KVSVC_OP_UNLINK))
        return -EIO;
    auto it = ns.blocks.find((uint16_t)c->cdw2);
    if (c->cdw2 >= QKV_BLOCK_MAX || it == ns.blocks.end())
        return -EINVAL;
    ns.blocks.erase(it);
    for (svc_stream &st : ns.streams) {
        if (st.cur_bid == c->cdw2)
            st.cur_bid = 0xFFFF;
        if (st.last_page_block == (int)c->cdw2)
            st.last_page_block = -1;
    }
    return save();
}

int kv_set_last_ls(svc_ns &ns, nvme_passthru_cmd *c)
{
    if (failing(KVSVC_OP_SET_LAST_LS))
        return -EIO;
    uint32_t stream = c->cdw13;
    if (stream >= QKV_STREAM_MAX)
        return -EINVAL;
    svc_block *b = stream_block(ns, stream);
    if (!b)
        return -EINVAL;
    if (c->cdw11 == 1 && c->cdw10 == 0)
        return 0;  // the block continues after a restart; nothing changes
    if (c->cdw11 != 0 || c->cdw10 == 0 || uint64_t(c->cdw10) * 2048 > ns.sectors)
        return -EINVAL;
    b->llsid = c->cdw10;
    uint8_t n = b->preserve & QKV_PRESERVE_COUNT;
    if (n == QKV_PRESERVE_COUNT)
        b->preserve |= QKV_PRESERVE_UNTRUSTED;  // the count cannot name this record
    else
        b->preserve = (uint8_t)((b->preserve & QKV_PRESERVE_SHIFT) | (n + 1));
    return save();
}

svc_block *block_by_memid(svc_ns &ns, uint32_t memid)
{
    for (auto &[bid, b] : ns.blocks)
        if (b.memid == memid)
            return &b;
    return nullptr;
}

int kv_get_lba(svc_ns &ns, nvme_passthru_cmd *c)
{
    if (failing(KVSVC_OP_GET_LBA))
        return -EIO;
    auto *page = reinterpret_cast<uint32_t *>(c->addr);
    if (!page)
        return -EFAULT;
    svc_block *b = block_by_memid(ns, c->cdw12);
    if (!b)
        return -EINVAL;
    uint32_t x = c->cdw13;
    uint64_t i;
    *page = QKV_NO_PAGE;
    if (x == kFirstPoint - 1) {
        *page = b->pad_page;
    } else if (data_index(x, &i)) {
        if (i < b->data.size()) {
            *page = b->data[i];
        } else if (i == b->data.size()) {
            // The staged page is the block's next page.
            const svc_stream &st = ns.streams[b->stream];
            if (st.nvm_cnt > 0 && stream_block(ns, b->stream) == b)
                *page = st.nvm_page;
        }
    }
    return 0;
}

void fill_info(const svc_ns &ns, uint32_t idx, ns_entry_x *e)
{
    memset(e, 0, sizeof(*e));
    e->ns_lba_cnt = ns.sectors;
    e->ns_lba_cap = ns.sectors;
    e->ns_lba_shift = 9;
    for (const auto &[bid, b] : ns.blocks) {
        e->ns_block_map[bid].preserve = b.preserve;
        e->ns_block_map[bid].block_memid = b.memid;
        e->ns_block_map[bid].llsid = b.llsid;
    }
    e->ns_blocks = (uint16_t)ns.blocks.size();
    e->ns_cur_bid = ns.streams[idx].cur_bid;
    e->ns_kv = ns.kv;
    e->ns_id = (uint16_t)(idx + 1);
    e->ns_nvm = (uint16_t)idx;
    e->ns_nvm_cnt = (uint16_t)ns.streams[idx].nvm_cnt;
    for (uint32_t s = 0; s < QKV_STREAM_MAX; s++) {
        e->ns_stream_cnt = (uint16_t)(e->ns_stream_cnt + ns.streams[s].recorded);
        e->ns_stream[s].sc_bid = ns.streams[s].cur_bid;
        e->ns_stream[s].nvm_cnt = ns.streams[s].nvm_cnt;
    }
}

int kv_nvm_recover(svc_ns &ns, uint32_t idx, nvme_passthru_cmd *c)
{
    if (failing(KVSVC_OP_NVM_RECOVER))
        return -EIO;
    auto *a = reinterpret_cast<nvm_recover_s *>(c->addr);
    if (!a)
        return -EFAULT;
    if (c->cdw2 != idx)
        return -EINVAL;
    memset(a, 0, sizeof(*a));
    // The staging buffer of the stream whose staged page is the one named.
    for (const svc_stream &st : ns.streams) {
        if (st.nvm_cnt > 0 && st.nvm_page == c->cdw3) {
            memcpy(a->nvm, st.nvm.data(), QKV_NVM_SIZE);
            a->nvm_cnt = st.nvm_cnt;
            break;
        }
    }
    return 0;
}

int kv_clean(svc_ns &ns)
{
    ns.kv = 0;
    ns.blocks.clear();
    for (svc_stream &st : ns.streams)
        st = svc_stream{};
    return save();
}

// Namespace Management: only creation, of a size in whole log segments that
// the drive still has room for.
int admin_cmd(nvme_passthru_cmd *c)
{
    constexpr int kInvalidOpcode = 0x4001, kInvalidField = 0x4002;
    if (c->opcode != QLM_KV_NS_MGMT_OPCODE || c->cdw10 != 0)
        return kInvalidOpcode;
    if (failing(KVSVC_OP_CREATE_NS))
        return -EIO;
    const auto *data = reinterpret_cast<const uint64_t *>(c->addr);
    if (!data)
        return -EFAULT;
    if (c->data_len < 16)
        return kInvalidField;
    uint64_t ncap = data[1];
    uint64_t used = 0;
    for (uint32_t i = 0; i < g_drive->ns_count; i++)
        used += g_drive->ns[i].sectors;
    if (g_drive->ns_count >= QKV_NS_MAX || ncap == 0 || ncap % 2048 || ncap > g_drive->cfg.drive_sectors - used)
        return kInvalidField;
    uint32_t idx = g_drive->ns_count;
    svc_ns &ns = g_drive->ns[idx];
    ns = svc_ns{};
    ns.sectors = ncap;
    int rc = svc_store_open_data(*g_drive, (int)idx);
    if (rc < 0)
        return rc;
    if (ftruncate(ns.data_fd, 0) < 0)
        return -errno;
    g_drive->ns_count++;
    return save();
}

int discard(svc_ns &ns, bool writable, const uint64_t *range)
{
    if (!writable)
        return -EBADF;
    if (!range)
        return -EFAULT;
    uint64_t start = range[0], len = range[1];
    if (start % 512 || len % 512 || start + len > ns_bytes(ns) || start + len < start)
        return -EINVAL;
    if (fallocate(ns.data_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)start, (off_t)len) == 0)
        return 0;
    std::vector<uint8_t> zeros(1 << 16);
    for (uint64_t off = start; off < start + len; off += zeros.size()) {
        int rc = write_data(ns, zeros.data(), std::min<uint64_t>(zeros.size(), start + len - off), off);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int attach_locked(const char *dir)
{
    auto *d = new svc_drive;
    d->dir = dir;
    int rc = svc_store_load(*d);
    for (uint32_t i = 0; rc == 0 && i < d->ns_count; i++)
        rc = svc_store_open_data(*d, (int)i);
    if (rc < 0) {
        for (svc_ns &ns : d->ns)
            if (ns.data_fd >= 0)
                close(ns.data_fd);
        delete d;
        return rc;
    }
    g_drive = d;
    for (fault &f : g_faults)
        f = fault{};
    return 0;
}

void drop_holds()
{
    for (ns_hold &h : g_holds) {
        if (h.fd >= 0)
            close(h.fd);
        h = ns_hold{};
    }
}

void detach_locked()
{
    drop_holds();
    if (!g_drive)
        return;
    for (svc_ns &ns : g_drive->ns)
        if (ns.data_fd >= 0)
            close(ns.data_fd);
    delete g_drive;
    g_drive = nullptr;
}

}  // namespace

int kvsvc_format(const char *dir, const kvsvc_config *cfg)
{
    if (!dir || !cfg || cfg->ns0_sectors == 0 || cfg->ns0_sectors % 2048 || cfg->ns0_sectors > cfg->drive_sectors ||
        cfg->block_pages <= kFirstPoint)
        return -EINVAL;
    if (mkdir(dir, 0700) < 0 && errno != EEXIST)
        return -errno;
    auto d = std::make_unique<svc_drive>();
    d->dir = dir;
    d->cfg = *cfg;
    d->ns_count = 1;
    d->ns[0].sectors = cfg->ns0_sectors;
    int rc = svc_store_open_data(*d, 0);
    if (rc == 0 && ftruncate(d->ns[0].data_fd, 0) < 0)
        rc = -errno;
    for (int i = 1; i < QKV_NS_MAX; i++)
        unlink((std::string(dir) + "/ns" + std::to_string(i) + ".data").c_str());
    if (rc == 0)
        rc = svc_store_save(*d);
    if (d->ns[0].data_fd >= 0)
        close(d->ns[0].data_fd);
    return rc;
}

int kvsvc_attach(const char *dir)
{
    std::lock_guard<std::mutex> g(g_lock);
    detach_locked();
    return attach_locked(dir);
}

void kvsvc_detach()
{
    std::lock_guard<std::mutex> g(g_lock);
    detach_locked();
}

namespace {

// Namespace number (1 to 4) of a node name, 0 for any other name.
unsigned node_number(const char *path)
{
    static const char prefix[] = "/dev/qld0n";
    if (!path || strncmp(path, prefix, sizeof(prefix) - 1) != 0)
        return 0;
    const char *d = path + sizeof(prefix) - 1;
    if (d[0] < '1' || d[0] > '0' + QKV_NS_MAX || d[1] != '\0')
        return 0;
    return (unsigned)(d[0] - '0');
}

}  // namespace

bool kvsvc_exported_node(const char *path, std::string *out)
{
    const char *dir = getenv("QLM_DEV_DIR");
    const unsigned n = node_number(path);
    if (!dir || !*dir || n == 0)
        return false;
    *out = std::string(dir) + "/qld0n" + std::to_string(n);
    return true;
}

int kvsvc_node_index(const char *path)
{
    unsigned n = node_number(path);
    if (n == 0)
        return -1;
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_drive) {
        const char *dir = getenv("QLM_KVSVC_DIR");
        if (!dir)
            return -1;
        int rc = attach_locked(dir);
        if (rc == -ENOENT) {
            // A directory without a store gets a blank drive: one namespace
            // of four blocks of 4 MiB, room for three more namespaces.
            const kvsvc_config blank{1ull << 26, 1ull << 28, 16 + 5 * 256, 64};
            rc = kvsvc_format(dir, &blank);
            if (rc == 0)
                rc = attach_locked(dir);
        }
        if (rc < 0)
            return -1;
    }
    return (int)n - 1;
}

bool kvsvc_ns_exists(int ns)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_drive && ns >= 0 && (uint32_t)ns < g_drive->ns_count;
}

int kvsvc_ns_hold(int ns)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_drive || ns < 0 || (uint32_t)ns >= g_drive->ns_count)
        return -ENOENT;
    ns_hold &h = g_holds[ns];
    if (h.opens == 0) {
        const std::string path = g_drive->dir + "/ns" + std::to_string(ns) + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return -errno;
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int e = errno;
            close(fd);
            if (e == EWOULDBLOCK) {
                fprintf(stderr, "kvsvc: /dev/qld0n%d is in use by another process; a key-value namespace serves one "
                                "process at a time\n",
                        ns + 1);
                return -EBUSY;
            }
            return -e;
        }
        h.fd = fd;
    }
    h.opens++;
    return 0;
}

void kvsvc_ns_release(int ns)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (ns < 0 || ns >= QKV_NS_MAX || g_holds[ns].opens == 0)
        return;
    ns_hold &h = g_holds[ns];
    if (--h.opens == 0) {
        if (h.fd >= 0)
            close(h.fd);
        h.fd = -1;
    }
}

int kvsvc_ioctl(int idx, bool writable, unsigned long nr, void *arg)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_drive || idx < 0 || (uint32_t)idx >= g_drive->ns_count)
        return -ENODEV;
    svc_ns &ns = g_drive->ns[idx];
    auto *c = static_cast<nvme_passthru_cmd *>(arg);
    auto *u32 = static_cast<uint32_t *>(arg);
    if (!arg)
        return -EFAULT;
    switch (nr) {
    case IOCTL_KV_NS_COUNT:
        *u32 = g_drive->ns_count;
        return 0;
    case IOCTL_KV_SET_FLAG:
        if (*u32 >= g_drive->ns_count)
            return -EINVAL;
        g_drive->ns[*u32].kv = 1;
        return save();
    case IOCTL_KV_LINK_BLOCK:
        return kv_link(ns, c);
    case IOCTL_KV_UNLINK_BLOCK:
        return kv_unlink(ns, c);
    case IOCTL_KV_SET_LAST_LS:
        return kv_set_last_ls(ns, c);
    case IOCTL_KV_BLOCK_SIZE: {
        if (failing(KVSVC_OP_BLOCK_SIZE))
            return -EIO;
        if (!block_by_memid(ns, *u32))
            return -EINVAL;
        *u32 = g_drive->cfg.block_pages;
        return 0;
    }
    case IOCTL_KV_GET_LBA:
        return kv_get_lba(ns, c);
    case IOCTL_KV_RECORD_STREAM:
        if (c->cdw2 >= QKV_STREAM_MAX)
            return -EINVAL;
        ns.streams[c->cdw2].recorded = 1;
        return save();
    case IOCTL_KV_CLEAN:
        return kv_clean(ns);
    case IOCTL_KV_WRITE:
        return kv_write(ns, c);
    case IOCTL_KV_NVM_RECOVER:
        return kv_nvm_recover(ns, (uint32_t)idx, c);
    case IOCTL_KV_NS_INFO: {
        auto *e = reinterpret_cast<ns_entry_x *>(c->addr);
        if (!e)
            return -EFAULT;
        if (c->cdw2 >= QKV_NS_MAX)
            return -EINVAL;
        // A namespace not created yet reads as empty.
        if (c->cdw2 < g_drive->ns_count)
            fill_info(g_drive->ns[c->cdw2], c->cdw2, e);
        else
            memset(e, 0, sizeof(*e));
        return 0;
    }
    case NVME_IOCTL_ADMIN_CMD:
        return admin_cmd(c);
    case 0x1277:  // BLKDISCARD
        return discard(ns, writable, static_cast<const uint64_t *>(arg));
    default:
        return -ENOTTY;
    }
}

ssize_t kvsvc_read(int idx, void *buf, size_t len, uint64_t off)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_drive || idx < 0 || (uint32_t)idx >= g_drive->ns_count)
        return -ENODEV;
    svc_ns &ns = g_drive->ns[idx];
    if (off >= ns_bytes(ns))
        return 0;
    len = (size_t)std::min<uint64_t>(len, ns_bytes(ns) - off);
    int rc = read_data(ns, buf, len, off);
    return rc < 0 ? rc : (ssize_t)len;
}

// ---- test control ----

void kvsvc_test_fail(kvsvc_op op, unsigned skip, unsigned count)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_faults[op].skip = skip;
    g_faults[op].count = count;
}

void kvsvc_test_clear_faults()
{
    std::lock_guard<std::mutex> g(g_lock);
    for (fault &f : g_faults)
        f.skip = f.count = 0;
}

unsigned kvsvc_test_calls(kvsvc_op op)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_faults[op].calls;
}

int kvsvc_test_set_preserve(int idx, unsigned bid, uint8_t preserve)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_drive || idx < 0 || (uint32_t)idx >= g_drive->ns_count)
        return -1;
    auto it = g_drive->ns[idx].blocks.find((uint16_t)bid);
    if (it == g_drive->ns[idx].blocks.end())
        return -1;
    it->second.preserve = preserve;
    return save();
}
