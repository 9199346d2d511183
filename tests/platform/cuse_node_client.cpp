// A program of the tests that sends the NVMe ioctls to a drive's character
// node and checks that each gets the answer the drive's exported file gives:
// the namespace id, identify pages, the SMART page, a feature's result (the
// record copied back), the free-space ioctl, and an unknown ioctl refused
// alike.
//
//   cuse_node_client NODE FILE          as an administrator
//   cuse_node_client NODE FILE --user   without CAP_SYS_ADMIN: reads answered,
//                                       changing commands refused as on FILE
//
// Prints one line per check and ends with 1 at the first wrong answer.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qlm_space_ioctl.h"
#include "uapi_nvme.h"

namespace {

int failures = 0;

void check(bool ok, const char *what, long got)
{
    std::printf("%s: %s (%ld)\n", ok ? "ok" : "WRONG", what, got);
    if (!ok) failures++;
}

long call(int fd, unsigned long nr, void *arg)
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

// One admin command on both; answers the two data pages, after checking the
// results agree.
struct pair_answer {
    std::vector<uint8_t> node, file;
    long rn = 0, rf = 0;
    uint32_t res_n = 0, res_f = 0;
};

pair_answer both(int node, int file, uint8_t op, uint32_t cdw10, uint32_t len, uint32_t nsid = 0, uint32_t cdw11 = 0)
{
    pair_answer a;
    a.node.assign(len, 0xA5);
    a.file.assign(len, 0x5A);
    auto cn = cmd(op, cdw10, len ? a.node.data() : nullptr, len, nsid);
    auto cf = cmd(op, cdw10, len ? a.file.data() : nullptr, len, nsid);
    cn.cdw11 = cf.cdw11 = cdw11;
    a.rn = call(node, NVME_IOCTL_ADMIN_CMD, &cn);
    a.rf = call(file, NVME_IOCTL_ADMIN_CMD, &cf);
    a.res_n = cn.result;
    a.res_f = cf.result;
    return a;
}

bool drop_cap_sys_admin()
{
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    d[0].effective &= ~(1u << CAP_SYS_ADMIN);
    return syscall(SYS_capset, &h, d) == 0;
}

void reads(int node, int file)
{
    const long idn = call(node, NVME_IOCTL_ID, nullptr), idf = call(file, NVME_IOCTL_ID, nullptr);
    check(idn > 0 && idn == idf, "the namespace id is the file's", idn);

    pair_answer a = both(node, file, 0x06, 1, 4096);
    check(a.rn == 0 && a.rf == 0, "identify controller answered", a.rn);
    check(a.node == a.file, "identify controller holds the file's page", 0);
    const bool sn_set = a.node[4] != 0 && a.node[4] != ' ';
    check(sn_set && (a.node[0] | a.node[1]) != 0, "the page names the drive (vendor id, serial number)",
          a.node[0] | a.node[1] << 8);

    a = both(node, file, 0x06, 0, 4096, 1);
    check(a.rn == 0 && a.node == a.file, "identify namespace 1 holds the file's page", a.rn);

    // SMART / health page, all namespaces: 512 bytes.
    a = both(node, file, 0x02, 0x02 | (127u << 16), 512, 0xFFFFFFFFu);
    check(a.rn == 0 && a.rf == 0, "the SMART page answered", a.rn);
    const unsigned temp = a.node[1] | a.node[2] << 8;
    check(temp > 0 && a.node[0] == a.file[0] && a.node[3] == a.file[3] && a.node[5] == a.file[5],
          "the SMART page holds a temperature and the file's warning, spare and wear", (long)temp);

    // Get Features, number of queues: the answer is the record's result,
    // which must come back through the node.
    a = both(node, file, 0x0A, 7, 0);
    check(a.rn == a.rf && a.res_n == a.res_f, "a feature's result comes back in the record", (long)a.res_n);

    qlm_freespace_ctx fn{}, ff{};
    const long sn = call(node, IOCTL_GET_FREE_SPACE, &fn), sf = call(file, IOCTL_GET_FREE_SPACE, &ff);
    check(sn == 0 && sf == 0 && fn.phy_cap > 0 && fn.phy_cap == ff.phy_cap && fn.user_space == ff.user_space,
          "the free-space record comes back with the file's capacities", (long)fn.phy_cap);

    int dummy = 0;
    const long un = call(node, _IOWR('N', 0x7F, int), &dummy), uf = call(file, _IOWR('N', 0x7F, int), &dummy);
    check(un < 0 && un == uf, "an unknown ioctl is refused as on the file", un);
}

void as_user(int node, int file)
{
    for (uint8_t op : {0x80, 0x11, 0x09}) {
        std::vector<uint8_t> page(4096);
        auto cn = cmd(op, 0, page.data(), 4096), cf = cn;
        const long rn = call(node, NVME_IOCTL_ADMIN_CMD, &cn), rf = call(file, NVME_IOCTL_ADMIN_CMD, &cf);
        check(rn == -EACCES && rf == rn, "a changing admin command is refused as on the file", rn);
    }
    qlm_pt_ctx p{};
    p.op = PT_CREATE;
    p.pt_id = 5;
    p.sec_end = 4095;
    p.cap = 4096;
    const long rp = call(node, IOCTL_PARTITION_ADMIN, &p);
    check(rp == -EACCES, "registering a partition is refused", rp);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: cuse_node_client NODE FILE [--user]\n");
        return 2;
    }
    const int node = open(argv[1], O_RDWR), file = open(argv[2], O_RDWR);
    if (node < 0 || file < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", node < 0 ? argv[1] : argv[2], std::strerror(errno));
        return 2;
    }
    struct stat st {};
    check(fstat(node, &st) == 0 && S_ISCHR(st.st_mode), "the node is a character device", (long)st.st_mode);
    const bool user = argc > 3 && !std::strcmp(argv[3], "--user");
    if (user && !drop_cap_sys_admin()) {
        std::fprintf(stderr, "cannot drop CAP_SYS_ADMIN: %s\n", std::strerror(errno));
        return 2;
    }
    reads(node, file);
    if (user) as_user(node, file);
    close(node);
    close(file);
    return failures ? 1 : 0;
}
