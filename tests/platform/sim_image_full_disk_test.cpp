// An image on a host disk with no room left: its attach refuses it and says
// why, where the process used to end by SIGBUS at its first store into the
// mapped tables (or into the capacitor section at a cut).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_image.h"

namespace {

constexpr int kNoMount = 77;  // the child could not mount a file system of its own

TEST(SimImageFullDisk, AnImageOnAFullDiskIsRefusedWithItsReason)
{
    ScratchDir scratch("qlm_fulldisk_");
    const std::string mnt = scratch.path();
    ASSERT_FALSE(mnt.empty());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[0]);
        // A small file system in a mount namespace of the child's own: gone
        // with the child, whatever becomes of it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(kNoMount);
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) _exit(3);
        std::vector<char> b(4096, 1);
        while (write(fd, b.data(), b.size()) > 0) {
        }
        close(fd);
        qlm_board_nand_type desc;
        if (sim_card_descriptor(SIM_CARD_T0_SMALL, &desc) != NO_ERROR) _exit(4);
        sim_image *img = nullptr;
        bool fresh = false;
        char why[256] = "";
        const qlmError e = sim_image_open((mnt + "/drive.img").c_str(), &desc, &img, &fresh, why, sizeof why);
        if (e == NO_ERROR) {
            sim_image_close(img);
            _exit(5);
        }
        const ssize_t n = write(p[1], why, strlen(why));
        _exit(n >= 0 ? 0 : 6);
    }
    close(p[1]);
    std::string why;
    char c;
    while (read(p[0], &c, 1) == 1) why += c;
    close(p[0]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    if (WIFEXITED(st) && WEXITSTATUS(st) == kNoMount) GTEST_SKIP() << "no file system of its own to fill here";
    ASSERT_FALSE(WIFSIGNALED(st)) << "the attach ended by signal " << WTERMSIG(st);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << (WEXITSTATUS(st) == 5 ? "the image was taken on a full disk" : "child failed");
    EXPECT_NE(why.find("no room on the host's disk"), std::string::npos) << why;
}

}  // namespace
