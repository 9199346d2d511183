// The driver's key-value service as the SDK sees it through the namespace
// nodes: the block-device rules of the nodes, and blocks that outlive a stop
// and start of the drive. (A namespace in use refused to a second process is
// the export's: tests/platform/fuse_kv_test.sh.)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kv_fixture.h"
#include <linux/nvme_ioctl.h>

namespace {

using KvService = KvTest;

TEST_F(KvService, DirectNodeRefusesUnalignedReads)
{
    int fd = open("/dev/qld0n1", O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    std::unique_ptr<uint8_t[], qkv_free> buf(static_cast<uint8_t *>(aligned_alloc(4096, 8192)));
    EXPECT_EQ(pread64(fd, buf.get(), 4096, 0), 4096);
    struct {
        size_t shift, len;
        off_t off;
    } bad[] = {{1, 4096, 0}, {0, 4095, 0}, {0, 4096, 100}};
    for (const auto &c : bad) {
        errno = 0;
        EXPECT_EQ(pread64(fd, buf.get() + c.shift, c.len, c.off), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    close(fd);
    fd = open("/dev/qld0n1", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread64(fd, buf.get() + 1, 100, 3), 100) << "only direct I/O needs alignment";
    close(fd);
    EXPECT_EQ(open("/dev/qld0n2", O_RDONLY), -1) << "namespace 2 does not exist";
}

// With QLM_DEV_DIR the nodes lead to an exported drive's files: a namespace
// the export does not have is named by the file that is missing.
TEST_F(KvService, NodeOfAnExportWithoutTheNamespaceNamesTheMissingFile)
{
    char dir[] = "/tmp/qlm_kvsvc_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(setenv("QLM_DEV_DIR", dir, 1), 0);
    testing::internal::CaptureStderr();
    errno = 0;
    const int fd = open("/dev/qld0n1", O_RDONLY);
    const int err = errno;
    const std::string said = testing::internal::GetCapturedStderr();
    unsetenv("QLM_DEV_DIR");
    rmdir(dir);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_NE(said.find("/dev/qld0n1 is " + std::string(dir) + "/qld0n1 here (QLM_DEV_DIR), which does not exist"),
              std::string::npos)
        << said;
}

TEST_F(KvService, NodeAnswersOnlyItsCalls)
{
    int fd = open("/dev/qld0n1", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t range[2] = {0, 1 << 20};
    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x1277, range), -1) << "discard needs a node open for writing";
    EXPECT_EQ(errno, EBADF);
    uint32_t v = 0;
    EXPECT_EQ(ioctl(fd, 0xC0084E32u, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    nvme_passthru_cmd c{};
    c.opcode = 0x06;  // Identify is not the service's
    EXPECT_EQ(ioctl(fd, NVME_IOCTL_ADMIN_CMD, &c), 0x4001);
    close(fd);
    fd = open("/dev/qld0n1", O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, 0x1277, range), 0);
    close(fd);
}

// What the SDK wrote is on the simulated NAND: it comes back after an
// orderly stop and start of the drive, and after a power cut of the
// application followed by one.
TEST_F(KvService, BlocksSurviveAStopAndStartOfTheDrive)
{
    uint32_t nsid, block;
    uint64_t size;
    resource_t res;
    auto a = pattern(6000, 1), b = pattern(kMiB + 300, 2);
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    ASSERT_EQ(resource_allocate_block(nsid, &block, &size), S_OK);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    end_sdk();
    ASSERT_NO_FATAL_FAILURE(restart_drive());
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    expect_block(nsid, block, a);
    power_cut([&] { return resource_write(nsid, block, a.size(), b.data(), b.size()) == S_OK ? 0 : 1; });
    a.insert(a.end(), b.begin(), b.end());
    ASSERT_NO_FATAL_FAILURE(restart_drive());
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    expect_block(nsid, block, a);
}

}  // namespace
