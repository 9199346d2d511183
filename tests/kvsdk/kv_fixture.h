// The SDK on a simulated drive: the driver's key-value service on the
// drive's namespaces, reached through the SDK's namespace nodes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kv_drive.h"
#include "kvsvc.h"
#include "qkv_block.h"
#include "qlm_kvsdk.h"

// Namespace 0 holds two blocks; a memory block of 1296 append points gives
// four data segments (4 MiB) and the last one.
constexpr uint64_t kNsSectors = 1ull << 25;
constexpr uint32_t kBlockPages = 16 + 5 * 256;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kBlockBytes = 4 * kMiB;
// The drive's namespaces: the SDK's two blocks and the driver's records
// (whole 256 MiB entries), twice: namespace 1 and room for one more.
constexpr uint64_t kEntrySectors = 1ull << 19;
constexpr uint64_t kDriveNsSectors = kNsSectors + kEntrySectors;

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

// A simulated drive in this process, its namespaces served by the driver's
// key-value service, the SDK's own calls reaching it through the namespace
// nodes; and the ways an application ends: an orderly exit, or killed as a
// power cut ends it.
class KvTest : public ::testing::Test {
protected:
    KvDrive drive;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(drive.start(kDriveNsSectors, kBlockPages));
        ASSERT_EQ(drive.kv_sectors(1) >> 24, 2u) << "two blocks in namespace 1";
    }

    void TearDown() override { end_sdk(); }

    // A blank drive whose memory blocks have `block_pages` append points.
    void reformat(uint32_t block_pages) { ASSERT_NO_FATAL_FAILURE(drive.start(kDriveNsSectors, block_pages)); }

    // An orderly stop of the drive and the next start: what the SDK wrote
    // is on the simulated NAND.
    void restart_drive() { ASSERT_NO_FATAL_FAILURE(drive.restart()); }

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

    // Runs `work` as an application that is then killed, as a power cut
    // ends it: what the SDK held in memory is gone (its state is that of a
    // new process, its descriptors closed as the kernel closes a killed
    // process's), the drive keeps what it acknowledged and runs on. `work`
    // answers 0, or a code that fails the test.
    void power_cut(const std::function<int()> &work)
    {
        const int rc = work();
        for (qkv_ns &ns : ns_arr) {
            for (int fd : {ns.fd_w, ns.fd_r, ns.fd_r_bd0})
                if (fd >= 0) close(fd);
            std::destroy_at(&ns);
            std::construct_at(&ns);
        }
        ns_iter = 0;
        ns_count = 0;
        qkv_ms_mode = 0;
        padint = 0;
        dns = 0;
        std::memset(path, 0, sizeof path);
        ASSERT_EQ(rc, 0) << "the application failed at step " << rc;
    }

    // Runs `work` as an application that a power cut of the drive ends
    // with it (as `power_cut`); the drive then starts on its power-fail
    // path.
    void drive_power_cut(const std::function<int()> &work)
    {
        ASSERT_NO_FATAL_FAILURE(power_cut(work));
        ASSERT_NO_FATAL_FAILURE(drive.power_cut_restart());
    }

    // The nodes led to the drive or nowhere; the driver's test control of
    // the key-value service.
    void attach_nodes(bool on) { drive.attach_nodes(on); }
    void fail(qlmv_kv_op op, unsigned skip, unsigned count) { drive.fail(op, skip, count); }
    void clear_faults() { drive.clear_faults(); }
    unsigned calls(qlmv_kv_op op) { return drive.calls(op); }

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
