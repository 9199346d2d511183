// A program of the tests that manages an exported drive through its file,
// as a management tool would through the drive's block device: it opens the
// file, sends the NVMe and space ioctls and checks the drive's answers.
//
//   mgmt_ioctl_client FILE [--fw SIGNED_IMAGE]  every command, as an administrator
//   mgmt_ioctl_client FILE --user  without CAP_SYS_ADMIN: what is refused, and
//                                  that a query holds no read up
//
// Prints one line per check and ends with 1 at the first wrong answer.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qlm_blk_lat_log.h"
#include "qlm_space_ioctl.h"
#include "uapi_nvme.h"

namespace {

int fd = -1;
int failures = 0;
const char *fw_good = nullptr;   // a signed firmware image, when given

std::vector<uint8_t> read_file(const char *path)
{
    std::vector<uint8_t> b;
    FILE *f = std::fopen(path, "rb");
    if (!f) return b;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

void check(bool ok, const char *what, long got)
{
    std::printf("%s: %s (%ld)\n", ok ? "ok" : "WRONG", what, got);
    if (!ok) failures++;
}

// The ioctl's answer: its result, or -errno.
long call(unsigned long nr, void *arg)
{
    const int r = ioctl(fd, nr, arg);
    return r < 0 ? -errno : r;
}

nvme_passthru_cmd cmd(uint8_t op, uint32_t cdw10, void *buf, uint32_t len, uint32_t nsid = 0)
{
    nvme_passthru_cmd c{};
    c.opcode = op;
    c.cdw10 = cdw10;
    c.nsid = nsid;
    c.addr = reinterpret_cast<uint64_t>(buf);
    c.data_len = len;
    return c;
}

bool drop_cap_sys_admin()
{
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    d[0].effective &= ~(1u << CAP_SYS_ADMIN);
    return syscall(SYS_capset, &h, d) == 0;
}

// A query, the largest one may ask (every extent the whole drive), runs
// beside host I/O: one thread sends such queries back to back while this one
// reads a block at a time, until a read began and ended inside one query.
// Were queries run alone, a read issued during one would wait for its end.
void reads_beside_queries()
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        check(false, "the file's size", -errno);
        return;
    }
    // A block every 64 KiB gives the walk a run to look up in each.
    std::vector<uint8_t> data(4096, 0x3C);
    for (off_t at = 0; at + 4096 <= st.st_size; at += 65536)
        if (pwrite(fd, data.data(), data.size(), at) != (ssize_t)data.size()) {
            check(false, "a block for the query to find", -errno);
            return;
        }
    // The query running now (its number), 0 between two.
    std::atomic<long> running{0}, queries{0}, refused{0};
    std::atomic<bool> done{false};
    std::thread asker([&] {
        qlm_ext_ctx e{};
        e.ext_count = QLM_EXT_MAX;
        for (auto &x : e.extents) x = {0, (uint64_t)st.st_size / 512};
        while (!done.load()) {
            running.store(queries.load() + 1);
            if (call(IOCTL_EXT_PHYSICAL, &e) != 0) refused++;
            running.store(0);
            queries++;
        }
    });
    // Many reads in a row inside one query: a few may slip in while a query
    // that runs alone passes to and from the export, hardly 32. A query
    // takes long beside a read: the first whole one holds many; a few more
    // allow for a machine's load.
    std::vector<uint8_t> block(4096);
    bool inside = false;
    for (uint64_t i = 0; !inside && refused.load() == 0 && queries.load() < 8;) {
        const long q = running.load();
        if (q == 0) continue;
        int in = 0;
        for (; in < 32; in++, i++) {
            const ssize_t n = pread(fd, block.data(), block.size(), (off_t)(i % 256) * 4096);
            if (n != (ssize_t)block.size() || running.load() != q) break;
        }
        inside = in == 32;
    }
    done.store(true);
    asker.join();
    check(inside && refused.load() == 0, "a read runs beside a whole-drive extent query", queries.load());
}

void as_user()
{
    std::vector<uint8_t> page(4096);
    auto c = cmd(0x06, 1, page.data(), 4096);
    check(call(NVME_IOCTL_ADMIN_CMD, &c) == 0, "identify answered without CAP_SYS_ADMIN", 0);
    qlm_freespace_ctx f{};
    check(call(IOCTL_GET_FREE_SPACE, &f) == 0, "free space answered without CAP_SYS_ADMIN", (long)f.phy_space);
    for (uint8_t op : {0x80, 0xD4, 0xD5, 0x11, 0x09}) {
        c = cmd(op, 0, page.data(), 4096);
        const long r = call(NVME_IOCTL_ADMIN_CMD, &c);
        check(r == -EACCES, "a changing admin command is refused", r);
    }
    struct {
        uint32_t cattr, nlb;
        uint64_t slba;
    } range{0, 8, 0};
    c = cmd(9, 0, &range, 16);
    c.cdw11 = 4;
    long r = call(NVME_IOCTL_IO_CMD, &c);
    check(r == -EACCES, "a trim is refused", r);
    qlm_pt_ctx p{};
    p.op = PT_CREATE;
    p.pt_id = 5;
    p.sec_end = 4095;
    p.cap = 4096;
    r = call(IOCTL_PARTITION_ADMIN, &p);
    check(r == -EACCES, "registering a partition is refused", r);
    reads_beside_queries();
}

void as_admin()
{
    // Some data first: a MiB of repeated text, which the drive compresses.
    std::vector<uint8_t> text(1 << 20);
    for (size_t i = 0; i < text.size(); i++) text[i] = (uint8_t)"some text, again and again. "[i % 28];
    check(pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size(), "a MiB written", 0);
    std::vector<uint8_t> page(4096);
    auto c = cmd(0x06, 1, page.data(), 4096);
    long r = call(NVME_IOCTL_ADMIN_CMD, &c);
    uint32_t ver = 0;
    std::memcpy(&ver, &page[80], 4);
    check(r == 0 && page[77] == 4 && ver == 0x00010300, "identify controller", r);
    c = cmd(0x06, 0, page.data(), 4096, 1);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    uint64_t nsze = 0;
    std::memcpy(&nsze, page.data(), 8);
    check(r == 0 && nsze > 0 && page[25] == 1, "identify namespace 1", (long)nsze);
    c = cmd(0x06, 0, page.data(), 4096, 2);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0x400B, "identify namespace 2: invalid namespace", r);
    r = call(NVME_IOCTL_ID, nullptr);
    check(r == 1, "namespace id", r);

    nvme_smart_log s{};
    c = cmd(0x02, 2, &s, sizeof s, 0xFFFFFFFFu);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0 && s.temperature[0] | s.temperature[1], "SMART log page", r);
    c = cmd(0x02, 3, page.data(), 512);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0 && page[0] == 1, "firmware slot log page", r);
    c = cmd(0x02, 0x11, page.data(), 512);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0x4109, "unknown log page", r);

    c = cmd(0x0A, 7, nullptr, 0);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0 && c.result == 0x00600060, "get features: queues, result copied back", (long)c.result);
    c = cmd(0x0A, 4 | (3u << 8), nullptr, 0);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0 && c.result == 4, "get features 4, supported capabilities", (long)c.result);
    c = cmd(0x09, 4, nullptr, 0);
    c.cdw11 = 273 + 75;
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0, "set features: temperature threshold", r);
    c = cmd(0x0A, 4, nullptr, 0);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0 && c.result == 273 + 75, "get features: the threshold set", (long)c.result);
    c = cmd(0x09, 7, nullptr, 0);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0x410E, "set features 7: not changeable", r);

    // Firmware: a signed image is written; the same image with one bit of
    // its body flipped, or one the drive's key did not sign, is refused.
    if (fw_good) {
        std::vector<uint8_t> img = read_file(fw_good);
        c = cmd(0x11, 0, img.data(), (uint32_t)img.size());
        r = call(NVME_IOCTL_ADMIN_CMD, &c);
        check(!img.empty() && r == 0, "firmware download of a signed image", r);
        img[img.size() / 2] ^= 0x10;
        c = cmd(0x11, 0, img.data(), (uint32_t)img.size());
        r = call(NVME_IOCTL_ADMIN_CMD, &c);
        check(r == 769, "firmware download of the image with a flipped bit", r);
        c = cmd(0x11, 0, img.data(), (uint32_t)img.size());
        c.cdw11 = 0x1000;
        img[img.size() / 2] ^= 0x10;
        r = call(NVME_IOCTL_ADMIN_CMD, &c);
        check(r == 769, "firmware download of the signed image at another offset", r);
    }
    std::vector<uint8_t> img(4096 + 256, 0x5A);
    c = cmd(0x11, 0, img.data(), (uint32_t)img.size());
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 769, "firmware download of an image the drive's key did not sign", r);

    qlm_freespace_ctx f0{};
    r = call(IOCTL_GET_FREE_SPACE, &f0);
    check(r == 0 && f0.phy_space > 0 && f0.app_written > 0, "free space after the writes", (long)f0.app_written);
    qlm_ext_ctx e{};
    e.ext_count = 1;
    e.extents[0] = {0, 2048};
    r = call(IOCTL_EXT_PHYSICAL, &e);
    check(r == 0 && e.physical_size > 0, "physical size of the first MiB", (long)e.physical_size);
    qlm_pt_ctx p{};
    p.op = PT_CREATE;
    p.pt_id = 7;
    p.sec_end = 2047;
    p.cap = 2048;
    r = call(IOCTL_PARTITION_ADMIN, &p);
    check(r == 0, "register a partition", r);
    p.op = PT_SYNC;
    r = call(IOCTL_PARTITION_ADMIN, &p);
    check(r == 0 && p.app_used > 0, "partition sync", (long)p.app_used);
    p.op = PT_DELETE;
    r = call(IOCTL_PARTITION_ADMIN, &p);
    check(r == 0, "unregister the partition", r);

    // Dataset management: the first MiB trimmed reads back as zeros.
    struct {
        uint32_t cattr, nlb;
        uint64_t slba;
    } range{0, 0, 0};
    c = cmd(0x06, 0, page.data(), 4096, 1);
    (void)call(NVME_IOCTL_ADMIN_CMD, &c);
    const uint32_t lbads = page[26] == 1 ? 4096 : 512;
    range.nlb = (1u << 20) / lbads;
    c = cmd(9, 0, &range, 16);
    c.cdw11 = 4;
    r = call(NVME_IOCTL_IO_CMD, &c);
    std::vector<uint8_t> back(1 << 20, 0xEE);
    const bool zeros = pread(fd, back.data(), back.size(), 0) == (ssize_t)back.size() &&
                       back == std::vector<uint8_t>(back.size(), 0);
    check(r == 0 && zeros, "dataset management deallocate", r);
    e.extents[0] = {0, 2048};
    r = call(IOCTL_EXT_PHYSICAL, &e);
    check(r == 0 && e.physical_size == 0, "the trimmed MiB holds nothing", (long)e.physical_size);

    // Log page 0xC0: the latency of the host's bios so far (the writes and
    // the read above among them), each counted in one bin.
    qlm_blk_lat_log lat{};
    c = cmd(0x02, QLM_BLK_LAT_LOG_ID, &lat, sizeof lat);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    bool bins_add_up = true;
    for (const qlm_blk_lat_kind &k : lat.kind) {
        uint64_t n = 0;
        for (uint32_t b = 0; b < QLM_BLK_LAT_BINS; b++) n += k.bins[b];
        bins_add_up = bins_add_up && n == k.count && k.total_us >= k.max_us;
    }
    check(r == 0 && lat.version == QLM_BLK_LAT_VERSION && lat.kind[QLM_BLK_LAT_READ].count > 0 &&
              lat.kind[QLM_BLK_LAT_WRITE].count > 0 && bins_add_up,
          "block latency log page", (long)lat.kind[QLM_BLK_LAT_WRITE].count);

    // Change capacity: the namespace grows to three times the drive's
    // physical user capacity (a change may ask for one to four times), and
    // the file with it once the kernel asks for its size again.
    const uint64_t target = f0.phy_space / 8 * 3;
    c = cmd(0xD4, (uint32_t)target, nullptr, 0);
    c.cdw11 = (uint32_t)(target >> 32);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    c = cmd(0x06, 0, page.data(), 4096, 1);
    (void)call(NVME_IOCTL_ADMIN_CMD, &c);
    std::memcpy(&nsze, page.data(), 8);
    check(r == 0 && nsze * lbads == target * 4096, "change capacity", (long)nsze);
    sleep(2);
    struct stat st {};
    check(fstat(fd, &st) == 0 && (uint64_t)st.st_size == target * 4096, "the file has the new size", (long)st.st_size);
    c = cmd(0xD4, (uint32_t)(f0.phy_space / 8 * 5), nullptr, 0);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0x4002, "change capacity beyond four times the physical", r);

    // Format NVM: SES 2 refused, SES 0 erases.
    c = cmd(0x80, 2u << 9, nullptr, 0);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    check(r == 0x4002, "format with SES 2 refused", r);
    std::vector<uint8_t> data(1 << 16, 0x77);
    check(pwrite(fd, data.data(), data.size(), 1 << 20) == (ssize_t)data.size(), "write before the format", 0);
    c = cmd(0x80, 0, nullptr, 0);
    r = call(NVME_IOCTL_ADMIN_CMD, &c);
    std::vector<uint8_t> rd(data.size(), 0xEE);
    const bool erased = pread(fd, rd.data(), rd.size(), 1 << 20) == (ssize_t)rd.size() &&
                        rd == std::vector<uint8_t>(rd.size(), 0);
    check(r == 0 && erased, "format NVM erases the user data", r);

    // A provisioned capacity (vendor feature 0xAC, in GB) of 0 or more than
    // the card holds is refused, and nothing is erased.
    check(pwrite(fd, data.data(), data.size(), 1 << 20) == (ssize_t)data.size(), "write before the provisioning", 0);
    for (uint32_t gb : {0u, 100000u}) {
        c = cmd(0xD5, 0xAC, nullptr, 0);
        c.cdw11 = gb;
        r = call(NVME_IOCTL_ADMIN_CMD, &c);
        check(r == 0x4002, "provisioned capacity refused", (long)gb);
    }
    const bool kept = pread(fd, rd.data(), rd.size(), 1 << 20) == (ssize_t)rd.size() && rd == data;
    check(kept, "a refused provisioned capacity erases nothing", 0);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: mgmt_ioctl_client FILE [--user]\n");
        return 2;
    }
    fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    if (argc > 2 && !std::strcmp(argv[2], "--user")) {
        if (!drop_cap_sys_admin()) {
            std::fprintf(stderr, "cannot drop CAP_SYS_ADMIN: %s\n", std::strerror(errno));
            return 2;
        }
        as_user();
    } else {
        if (argc > 3 && !std::strcmp(argv[2], "--fw")) fw_good = argv[3];
        as_admin();
    }
    close(fd);
    return failures ? 1 : 0;
}
