// The service's store: "kvsvc.state" holds the drive's key-value metadata
// (namespaces, block maps, append orders, staging buffers) and is replaced
// whole by rename, so a process killed at any point leaves either the old or
// the new state; "ns<i>.data" holds namespace i's bytes (sparse).
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "kvsvc_internal.h"

namespace {

// Serialises the drive into one flat byte buffer and parses it back, with field order as the only
// schema. Saving appends the fields through writer, closes with a CRC-32 and puts the file in
// place; loading checks the magic and the CRC before reader takes the fields out in the same
// order. The put calls in svc_store_save and the get calls in svc_store_load must therefore change
// together, in order and in width. Namespace data files are opened separately, on demand.
constexpr char kMagic[8] = {'Q', 'K', 'V', 'S', 'V', 'C', '0', '1'};

struct writer {
    std::vector<uint8_t> b;
    template <class T> void put(const T &v)
    {
        // Copies the value's in-memory bytes, so T must be trivially copyable, and the file
        // carries the host's byte order and struct padding.
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        b.insert(b.end(), p, p + sizeof(T));
    }
    void bytes(const void *p, size_t n)
    {
        const auto *q = static_cast<const uint8_t *>(p);
        b.insert(b.end(), q, q + n);
    }
};

// Failure is sticky: once a read runs past the end, ok stays false and each later get answers a
// zeroed value, so callers may check ok after a run of reads.
struct reader {
    const std::vector<uint8_t> &b;
    size_t at = 0;
    bool ok = true;
    template <class T> T get()
    {
        T v{};
        bytes(&v, sizeof(T));
        return v;
    }
    void bytes(void *p, size_t n)
    {
        if (n == 0)
            return;
        // at never passes b.size(), so the subtraction cannot wrap. With 100 bytes, at 98 and n 4,
        // 2 < 4 fails and at stays 98.
        if (!ok || b.size() - at < n) {
            ok = false;
            return;
        }
        memcpy(p, b.data() + at, n);
        at += n;
    }
};

// write may take only part of the buffer: if 60 of 100 bytes go out, p moves on 60 and the loop
// offers the remaining 40.
int write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

}  // namespace

std::string svc_store_state_path(const std::string &dir)
{
    return dir + "/kvsvc.state";
}

int svc_store_save(const svc_drive &d)
{
    writer w;
    w.bytes(kMagic, sizeof(kMagic));
    w.put(d.cfg);
    w.put(d.ns_count);
    for (const svc_ns &ns : d.ns) {
        w.put(ns.sectors);
        w.put(ns.kv);
        w.put(uint32_t(ns.blocks.size()));
        for (const auto &[bid, b] : ns.blocks) {
            w.put(bid);
            w.put(b.memid);
            w.put(b.stream);
            w.put(b.preserve);
            w.put(b.llsid);
            w.put(b.pad_page);
            w.put(uint32_t(b.data.size()));
            w.bytes(b.data.data(), b.data.size() * sizeof(uint32_t));
        }
        for (const svc_stream &s : ns.streams) {
            w.put(s.cur_bid);
            w.put(s.recorded);
            w.put(s.nvm_cnt);
            w.put(s.nvm_page);
            w.bytes(s.nvm.data(), s.nvm.size());
        }
    }
    // Covers everything before it, the magic included.
    uint32_t crc = (uint32_t)crc32(0, w.b.data(), (uInt)w.b.size());
    w.put(crc);

    std::string final_path = svc_store_state_path(d.dir);
    std::string tmp = final_path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    int rc = write_all(fd, w.b.data(), w.b.size());
    close(fd);
    // Renamed only after a complete write, so a failed save leaves the previous state file
    // untouched.
    if (rc == 0 && rename(tmp.c_str(), final_path.c_str()) < 0)
        rc = -errno;
    return rc;
}

int svc_store_load(svc_drive &d)
{
    int fd = open(svc_store_state_path(d.dir).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof(chunk));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            // Kept before close, which may change errno.
            int e = errno;
            close(fd);
            return -e;
        }
        if (r == 0)
            break;
        buf.insert(buf.end(), chunk, chunk + r);
    }
    close(fd);
    // At least 12 bytes (8 of magic, 4 of CRC), which also keeps the size subtractions below from
    // wrapping.
    if (buf.size() < sizeof(kMagic) + sizeof(uint32_t) || memcmp(buf.data(), kMagic, sizeof(kMagic)) != 0)
        return -EIO;
    uint32_t crc;
    memcpy(&crc, buf.data() + buf.size() - sizeof(crc), sizeof(crc));
    if (crc != (uint32_t)crc32(0, buf.data(), (uInt)(buf.size() - sizeof(crc))))
        return -EIO;
    // Drops the CRC so that the end of buf is the end of the fields, as the last check needs.
    buf.resize(buf.size() - sizeof(crc));
    reader r{buf};
    r.at = sizeof(kMagic);
    d.cfg = r.get<kvsvc_config>();
    d.ns_count = r.get<uint32_t>();
    if (d.ns_count > QKV_NS_MAX)
        return -EIO;
    for (svc_ns &ns : d.ns) {
        ns.sectors = r.get<uint64_t>();
        ns.kv = r.get<uint8_t>();
        uint32_t nblocks = r.get<uint32_t>();
        if (nblocks > QKV_BLOCK_MAX)
            return -EIO;
        ns.blocks.clear();
        for (uint32_t i = 0; i < nblocks && r.ok; i++) {
            uint16_t bid = r.get<uint16_t>();
            svc_block &b = ns.blocks[bid];
            b.memid = r.get<uint16_t>();
            b.stream = r.get<uint8_t>();
            b.preserve = r.get<uint8_t>();
            b.llsid = r.get<uint32_t>();
            b.pad_page = r.get<uint32_t>();
            uint32_t n = r.get<uint32_t>();
            // Bounds the count before it sizes the vector; block_pages comes from the
            // configuration read just above.
            if (!r.ok || n > d.cfg.block_pages)
                return -EIO;
            b.data.resize(n);
            r.bytes(b.data.data(), n * sizeof(uint32_t));
        }
        for (svc_stream &s : ns.streams) {
            // Returns the fields that are not stored to their defaults.
            s = svc_stream{};
            s.cur_bid = r.get<uint16_t>();
            s.recorded = r.get<uint8_t>();
            s.nvm_cnt = r.get<uint64_t>();
            s.nvm_page = r.get<uint32_t>();
            r.bytes(s.nvm.data(), s.nvm.size());
        }
    }
    // Bytes left over are refused as well as missing ones.
    return r.ok && r.at == buf.size() ? 0 : -EIO;
}

int svc_store_open_data(svc_drive &d, int ns)
{
    // A descriptor already open is kept, so repeated calls are harmless; ns must be a valid index.
    if (d.ns[ns].data_fd >= 0)
        return 0;
    std::string p = d.dir + "/ns" + std::to_string(ns) + ".data";
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    d.ns[ns].data_fd = fd;
    return 0;
}
