// A drive served by the key-value service in a fresh store, the SDK's own
// calls reaching it through the namespace nodes, and the ways an application
// ends: an orderly exit, or a process killed as a power cut ends it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kvsvc.h"
#include "kvsvc_test.h"
#include "qkv_block.h"
#include "qlm_kvsdk.h"

// Namespace 0 holds two blocks; a memory block of 1296 append points gives
// four data segments (4 MiB) and the last segment.
constexpr uint64_t kNsSectors = 1ull << 25;
constexpr uint32_t kBlockPages = 16 + 5 * 256;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kBlockBytes = 4 * kMiB;

// Bytes that tell every offset and every writer apart.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (uint8_t)(x >> 16);
    }
    return v;
}

class KvTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kvsdk_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        kvsvc_config cfg{kNsSectors, 4 * kNsSectors, kBlockPages, 64};
        ASSERT_EQ(kvsvc_format(dir.c_str(), &cfg), 0);
        ASSERT_EQ(kvsvc_attach(dir.c_str()), 0);
    }

    // A blank drive whose memory blocks have `block_pages` append points.
    void reformat(uint32_t block_pages)
    {
        kvsvc_detach();
        kvsvc_config cfg{kNsSectors, 4 * kNsSectors, block_pages, 64};
        ASSERT_EQ(kvsvc_format(dir.c_str(), &cfg), 0);
        ASSERT_EQ(kvsvc_attach(dir.c_str()), 0);
    }

    void TearDown() override
    {
        end_sdk();
        kvsvc_detach();
        std::filesystem::remove_all(dir);
    }

    // Ends what the SDK has set up in this process, as an orderly exit does.
    static void end_sdk()
    {
        if (qkv_ms_mode == 2) {
            resource_exit(0);
            return;
        }
        for (uint32_t i = 0; i < QKV_NS_MAX; i++)
            if (ns_arr[i].ncap != 0)
                resource_exit(i);
    }

    // Runs `work` in a child process that is then killed, as a power cut ends
    // the application: what the SDK held in memory is gone, the drive keeps
    // what it acknowledged. `work` answers 0, or a code that fails the test.
    void power_cut(const std::function<int()> &work)
    {
        fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = work();
            if (rc != 0)
                _exit(rc);
            raise(SIGKILL);
            _exit(99);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
            << "the application failed at step " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        // The service of this process reads the drive as the child left it.
        ASSERT_EQ(kvsvc_attach(dir.c_str()), 0);
    }

    // Every byte of `want` reads back from the block, through reads of
    // several sizes and alignments.
    static void expect_block(uint32_t nsid, uint32_t block, const std::vector<uint8_t> &want)
    {
        uint64_t tail = 0, room = 0;
        ASSERT_EQ(resource_check_tail(nsid, block, &tail, &room), S_OK);
        EXPECT_EQ(tail, want.size());
        std::vector<uint8_t> got(want.size());
        ASSERT_EQ(resource_read(nsid, block, 0, got.data(), got.size()), S_OK);
        EXPECT_TRUE(got == want) << "block " << block << " differs";
        if (want.size() > 5000) {
            uint64_t off = want.size() - 4999;
            std::vector<uint8_t> piece(4999);
            ASSERT_EQ(resource_read(nsid, block, off, piece.data(), piece.size()), S_OK);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), want.begin() + (long)off));
        }
    }
};
