// A test's scratch directory goes with the test: removed with what it holds
// at an orderly end, and by its watcher when the test's process is killed
// (ctest's time-out) or is terminated.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/scratch_dir.h"

namespace {

bool exists(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

void put_file(const std::string &p)
{
    FILE *f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    fputs("x", f);
    fclose(f);
}

// What a drive test leaves there: an image and a directory of logs.
void fill(const std::string &dir)
{
    put_file(dir + "/drive.img");
    ASSERT_EQ(mkdir((dir + "/logs").c_str(), 0700), 0);
    put_file(dir + "/logs/slog");
}

// Waits for `p` to go, bounded far beyond the watcher's few system calls.
bool gone_within(const std::string &p, std::chrono::seconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (exists(p)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ScratchDir, AnOrderlyEndRemovesItWithWhatItHolds)
{
    std::string path;
    {
        ScratchDir d("qlm_scratch_test_");
        path = d.path();
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(path.rfind("/tmp/qlm_scratch_test_", 0), 0u) << path;
        fill(path);
        ASSERT_TRUE(exists(path + "/logs/slog"));
    }
    EXPECT_FALSE(exists(path)) << path;
}

// The process that made it ends by a signal it cannot catch, or is terminated.
TEST(ScratchDir, AProcessThatEndsByASignalLeavesNothingBehind)
{
    for (const int sig : {SIGKILL, SIGTERM}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(p[0]);
            ScratchDir d("qlm_scratch_test_");
            if (!d.path().empty()) fill(d.path());
            const std::string msg = d.path() + "\n";
            if (write(p[1], msg.data(), msg.size()) != (ssize_t)msg.size()) _exit(2);
            for (;;) pause();
        }
        close(p[1]);
        std::string path;
        char c;
        while (read(p[0], &c, 1) == 1 && c != '\n') path += c;
        close(p[0]);
        ASSERT_FALSE(path.empty()) << "the child made no directory";
        ASSERT_TRUE(exists(path + "/drive.img")) << path;
        ASSERT_EQ(kill(child, sig), 0);
        int st = 0;
        ASSERT_EQ(waitpid(child, &st, 0), child);
        ASSERT_TRUE(WIFSIGNALED(st)) << st;
        EXPECT_TRUE(gone_within(path, std::chrono::seconds(30))) << path << " left behind after signal " << sig;
    }
}

}  // namespace
