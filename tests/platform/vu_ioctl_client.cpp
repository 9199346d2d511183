// A program of the tests that sends vendor debug commands to an exported
// drive through its file, as a field tool would through the drive's block
// device.
//
//   vu_ioctl_client FILE          commands in both forms, as an administrator
//   vu_ioctl_client FILE --user   without CAP_SYS_ADMIN: every command refused
//   vu_ioctl_client FILE --readonly 0|1
//                                 read-only mode set or left ("setreadonly")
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
#include <sys/syscall.h>
#include <unistd.h>

#include "qlm_vu_ioctl.h"

namespace {

int fd = -1;
int failures = 0;

void check(bool ok, const char *what, long v)
{
    std::printf("%s: %s (%ld)\n", ok ? "ok" : "WRONG", what, v);
    if (!ok) failures++;
}

// One command: the ioctl's answer (-errno on failure), the command's in *status.
int send(qlm_vu_ioctl_rec &r) { return ioctl(fd, IOCTL_VU_CMD, &r) == 0 ? 0 : -errno; }

qlm_vu_ioctl_rec text(uint64_t id, const char *args)
{
    qlm_vu_ioctl_rec r{};
    r.param.func_id = id;
    std::snprintf(reinterpret_cast<char *>(r.param.cmdline_buf), sizeof r.param.cmdline_buf, "%s", args);
    r.param.result = 0x1234;
    return r;
}

qlm_vu_ioctl_rec script(uint64_t id, const void *in, void *out, uint64_t out_size)
{
    qlm_vu_ioctl_rec r{};
    r.param.func_id = id;
    r.param.databuf_in_addr = reinterpret_cast<uint64_t>(in);
    r.param.databuf_out_addr = reinterpret_cast<uint64_t>(out);
    r.param.databuf_outsize = out_size;
    r.param.result = 0x1234;
    return r;
}

bool drop_cap_sys_admin()
{
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    d[0].effective &= ~(1u << CAP_SYS_ADMIN);
    return syscall(SYS_capset, &h, d) == 0;
}

void as_admin()
{
    // The listing: whole table into room for it, nothing into less.
    std::vector<uint8_t> table(VU_TABLE_BYTES + 64, 0xA5);
    auto r = script(0, nullptr, table.data(), VU_TABLE_BYTES - 1);
    check(send(r) == 0 && r.status == 0 && r.param.result == ~0ull, "ls into 21,999 bytes sets result all ones",
          (long)r.status);
    check(table[0] == 0xA5, "ls copied nothing into 21,999 bytes", table[0]);
    r = script(0, nullptr, table.data(), VU_TABLE_BYTES);
    check(send(r) == 0 && r.status == 0, "ls into 22,000 bytes", (long)r.status);
    const auto *rows = reinterpret_cast<const vu_handler_table_t *>(table.data());
    check(!std::strcmp(rows[0].vu_name, "ls") && rows[124].vu_funcid == -1 && rows[124].vu_name[0] == 0,
          "the table's first row and terminator", rows[124].vu_funcid);
    bool zero = true;
    for (int i = 0; i < VU_TABLE_ROWS; i++) zero = zero && rows[i].vu_handler == 0;
    check(zero, "no handler slot reaches the caller", 0);
    check(table[VU_TABLE_BYTES] == 0xA5, "nothing written past the area", table[VU_TABLE_BYTES]);

    // Text form: a switch set, then read back in the structured form.
    r = text(64, "0 61");
    check(send(r) == 0 && r.status == 0 && r.param.result == 0x1234, "setgcthd 0 61 in text form", (long)r.status);
    uint32_t th[3] = {0, 0, 0xA5A5A5A5};
    r = script(40, nullptr, th, 8);
    check(send(r) == 0 && r.status == 0 && th[0] == 61 && th[2] == 0xA5A5A5A5, "getgcthd answers the start trigger",
          th[0]);
    const uint32_t in[2] = {1, 62};
    r = script(64, in, nullptr, 0);
    check(send(r) == 0 && r.status == 0 && r.param.result == 0, "setgcthd 1 62 in structured form", (long)r.status);
    r = script(40, nullptr, th, 8);
    check(send(r) == 0 && th[1] == 62, "getgcthd answers the stop trigger", th[1]);

    // Bad arguments: refused, nothing changed.
    r = text(3, "999999");
    check(send(r) == 0 && r.status == -14, "geterasecount beyond the card", (long)r.status);
    const uint32_t big = 999999;
    r = script(3, &big, th, 4);
    check(send(r) == 0 && r.status == -14 && r.param.result == 0xFFFFFFF2u, "the same in structured form",
          (long)r.param.result);
    r = text(71, "0 5000001");
    check(send(r) == 0 && r.status == 4101, "gcdelay above 5 s", (long)r.status);
    r = text(64, "zz");
    check(send(r) == 0 && r.status == -14, "setgcthd without numbers", (long)r.status);
    r = script(40, nullptr, th, 8);
    check(send(r) == 0 && th[0] == 61 && th[1] == 62, "the triggers are unchanged", th[0]);

    // Unknown and reserved ids.
    for (uint64_t id : {30ull, 155ull}) {
        r = text(id, "1");
        check(send(r) == 0 && r.status == 0, "an unknown id answers 0", (long)id);
    }
    // The translation of a written block: the drive reads it from the map.
    std::vector<uint8_t> blk(4096, 0x3C);
    check(pwrite(fd, blk.data(), blk.size(), 64 * 4096) == 4096, "write one block", 0);
    fsync(fd);
    uint64_t lba_sec = 64 * 8, info[7] = {};
    r = script(7, &lba_sec, info, sizeof info);
    uint64_t lba_4k = 64;
    qlm_vu_ioctl_rec r4 = script(7, &lba_4k, info, sizeof info);
    const bool sec_ok = send(r) == 0 && r.status == 0;
    const bool k_ok = !sec_ok && send(r4) == 0 && r4.status == 0;
    check((sec_ok || k_ok) && info[1] != ~0ull && info[5] == (info[1] & ((1ull << 36) - 1)),
          "lba2pba finds the written block", (long)info[5]);
}

void as_user()
{
    if (!drop_cap_sys_admin()) {
        check(false, "dropping CAP_SYS_ADMIN", errno);
        return;
    }
    auto r = text(64, "0 99");
    check(send(r) == -EACCES, "a command without CAP_SYS_ADMIN", 0);
    std::vector<uint8_t> table(VU_TABLE_BYTES, 0);
    r = script(0, nullptr, table.data(), table.size());
    check(send(r) == -EACCES && table[0] == 0, "the listing without CAP_SYS_ADMIN", 0);
}

// Read-only mode on (1) or off (0).
void set_readonly(const char *v)
{
    auto r = text(37, v);
    check(send(r) == 0 && r.status == 0, "setreadonly", (long)r.status);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vu_ioctl_client FILE [--user]\n");
        return 2;
    }
    fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (argc > 2 && !std::strcmp(argv[2], "--user")) as_user();
    else if (argc > 3 && !std::strcmp(argv[2], "--readonly")) set_readonly(argv[3]);
    else as_admin();
    close(fd);
    return failures ? 1 : 0;
}
