// A program of the tests that manages the namespaces of an exported drive
// through its file, as a management tool would through the drive's block
// device: Namespace Management create (printing the new identifier) and
// delete, and Format NVM (which erases the namespaces' data and keeps them).
//
//   ns_ioctl_client FILE create SECTORS
//   ns_ioctl_client FILE delete NSID
//   ns_ioctl_client FILE format
//
// Ends with 0, or 1 with the drive's answer printed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "uapi_nvme.h"

int main(int argc, char **argv)
{
    const bool format = argc == 3 && !strcmp(argv[2], "format");
    if (!format && (argc != 4 || (strcmp(argv[2], "create") && strcmp(argv[2], "delete")))) {
        std::fprintf(stderr, "usage: ns_ioctl_client FILE create SECTORS | FILE delete NSID | FILE format\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    static uint64_t page[512];
    nvme_passthru_cmd c{};
    c.opcode = format ? 0x80 : 0x0D;
    if (format) {
        c.cdw10 = 0;
    } else if (!strcmp(argv[2], "create")) {
        page[0] = page[1] = std::strtoull(argv[3], nullptr, 0);
        c.addr = reinterpret_cast<uint64_t>(page);
        c.data_len = sizeof page;
    } else {
        c.cdw10 = 1;
        c.nsid = (uint32_t)std::strtoul(argv[3], nullptr, 0);
    }
    const int rc = ioctl(fd, NVME_IOCTL_ADMIN_CMD, &c);
    close(fd);
    if (rc != 0) {
        std::printf("%s refused: %d (0x%x)\n", argv[2], rc, rc);
        return 1;
    }
    if (!format && c.cdw10 == 0) std::printf("%u\n", c.result);
    return 0;
}
