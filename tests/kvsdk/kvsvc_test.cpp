// The key-value service as the SDK sees it through the namespace nodes: the
// block-device rules of the nodes and a store that survives the process.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <fstream>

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

TEST_F(KvService, StoreSurvivesAndIsCheckedWhenRead)
{
    uint32_t nsid, block;
    uint64_t size;
    resource_t res;
    auto a = pattern(6000, 1);
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    ASSERT_EQ(resource_allocate_block(nsid, &block, &size), S_OK);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    end_sdk();
    kvsvc_detach();
    ASSERT_EQ(kvsvc_attach(dir.c_str()), 0);
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    expect_block(nsid, block, a);
    end_sdk();
    kvsvc_detach();

    {
        std::fstream f(dir + "/kvsvc.state", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(40);
        f.put('\x5a');
    }
    EXPECT_EQ(kvsvc_attach(dir.c_str()), -EIO) << "a damaged store is refused";
}

// A second process that opens a namespace in use is refused, whichever
// way it opens it, until the first one lets go (also by ending); the SDK
// says why its initialisation failed.
TEST_F(KvService, NamespaceInUseRefusesASecondProcess)
{
    int held = open("/dev/qld0n1", O_RDWR | O_DIRECT);
    ASSERT_GE(held, 0);
    int second = open("/dev/qld0n1", O_RDONLY);
    ASSERT_GE(second, 0) << "the holder opens it as often as it likes";
    close(second);
    int in_use[2], verdict[2];
    ASSERT_EQ(pipe(in_use), 0);
    ASSERT_EQ(pipe(verdict), 0);
    const std::string out = dir + "/second.out";
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A process of its own: the service as a new process attaches it.
        kvsvc_detach();
        if (kvsvc_attach(dir.c_str()) != 0 || !freopen(out.c_str(), "w", stdout))
            _exit(1);
        char r = 0;
        errno = 0;
        if (open("/dev/qld0n1", O_RDWR | O_DIRECT) != -1 || errno != EBUSY)
            r |= 1;
        errno = 0;
        if (open("/dev/qld0n1", O_RDONLY) != -1 || errno != EBUSY)
            r |= 2;
        uint32_t n = 0xFFFF;
        resource_t res;
        if (resource_dev_info(&n, &res, QKV_FLAG_MODE1) == S_OK)
            r |= 4;
        fflush(stdout);
        (void)!write(verdict[1], &r, 1);
        // Once the first process has let go, the namespace is this one's.
        char go;
        (void)!read(in_use[0], &go, 1);
        if (resource_dev_info(&n, &res, QKV_FLAG_MODE1) != S_OK)
            _exit(8);
        resource_exit(n);
        _exit(0);
    }
    char r = 0x7F;
    ASSERT_EQ(read(verdict[0], &r, 1), 1);
    EXPECT_EQ(r & 1, 0) << "a writable open was let through";
    EXPECT_EQ(r & 2, 0) << "a read-only open was let through";
    EXPECT_EQ(r & 4, 0) << "the SDK started on a namespace in use";
    std::ifstream f(out);
    const std::string said((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("/dev/qld0n1 is in use by another process"), std::string::npos) << said;
    close(held);
    (void)!write(in_use[1], "g", 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the namespace stayed held after the first process let go";
    for (int fd : {in_use[0], in_use[1], verdict[0], verdict[1]})
        close(fd);
}

}  // namespace
