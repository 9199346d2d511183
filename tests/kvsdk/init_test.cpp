// Initialisation: modes, namespaces, the clean start, and the README's
// example program.
#include "kv_fixture.h"

// The example is linked in under this name in place of main, so the test can run it in its own
// process.
extern "C" int kvsdk_example_main(void);

namespace {

using KvInit = KvTest;

// The first successful start fixes the mode for all later ones; only leaving the SDK, as end_sdk()
// does, lets the other mode be chosen.
TEST_F(KvInit, ModesDoNotMix)
{
    uint32_t nsid;
    resource_t res;
    ASSERT_EQ(resource_dev_info(&nsid, &res, 0), S_OK);
    EXPECT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_IOERROR);
    end_sdk();
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    EXPECT_EQ(resource_dev_info(&nsid, &res, 0), S_IOERROR);
}

TEST_F(KvInit, AtMostFourStreams)
{
    uint32_t nsid;
    resource_t res;
    for (uint32_t s = 0; s < 4; s++) {
        ASSERT_EQ(resource_dev_info(&nsid, &res, 0), S_OK);
        // In this mode the number returned counts streams, 0 to 3, and they all report the same
        // two blocks. With QKV_FLAG_MODE1 each further call asks for another namespace instead.
        EXPECT_EQ(nsid, s);
        EXPECT_EQ(res.block_cnt, 2u);
    }
    EXPECT_EQ(resource_dev_info(&nsid, &res, 0), S_IOERROR);
}

TEST_F(KvInit, FurtherNamespacesAreCreatedWithASize)
{
    uint32_t nsid;
    resource_t res;
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    EXPECT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_IOERROR) << "no size for the new namespace";
    // The reason for the refusal appears only on standard output; the return code is the same
    // S_IOERROR as for other failures.
    testing::internal::CaptureStdout();
    ASSERT_EQ(resource_dev_info_size(&nsid, &res, QKV_FLAG_MODE1, (uint32_t)(kNsSectors / 4)), S_IOERROR)
        << "less than a block";
    // Said with the namespace's number, its node and the sizes that would do.
    const std::string said = testing::internal::GetCapturedStdout();
    // The SDK counts namespaces from 0 and the drive from 1, so the SDK's namespace 1 is reported
    // as namespace 2.
    EXPECT_NE(said.find("namespace 2 (" + std::string(path[1]) + ") of " + std::to_string(kNsSectors / 4) +
                        " sectors"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("holds 0 key-value blocks: a block is 16777216 sectors (8 GiB), a namespace holds 1 to 512 of"
                        " them (16777216 to 8589934592 sectors)"),
              std::string::npos)
        << said;
    // Just one creation fails. The same request then succeeds and still gets number 1, so the
    // refused attempts used up no namespace number.
    fail(QLMV_KV_OP_CREATE_NS, 0, 1);
    EXPECT_EQ(resource_dev_info_size(&nsid, &res, QKV_FLAG_MODE1, (uint32_t)kNsSectors), S_IOERROR)
        << "the drive refused the namespace";
    ASSERT_EQ(resource_dev_info_size(&nsid, &res, QKV_FLAG_MODE1, (uint32_t)kNsSectors), S_OK);
    EXPECT_EQ(nsid, 1u);
    EXPECT_EQ(res.block_cnt, 2u);
    uint32_t block;
    uint64_t size;
    ASSERT_EQ(resource_allocate_block(1, &block, &size), S_OK);
    EXPECT_TRUE(kvsvc_ns_exists(1));
}

TEST_F(KvInit, CleanStartDiscardsTheDrivesContent)
{
    uint32_t nsid, block;
    uint64_t size;
    resource_t res;
    // One whole segment and 5 bytes more, so there is content in the namespace as well as a staged
    // tail to discard.
    auto a = pattern(kMiB + 5, 1);
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    ASSERT_EQ(resource_allocate_block(nsid, &block, &size), S_OK);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    end_sdk();

    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1 | QKV_FLAG_CLEAN), S_OK);
    ASSERT_EQ(ns_arr[0].block_allocated, 0u);
    // The tail starts at 1 so that the 0 expected below must come from the call. Check tail
    // accepts a vacant block, while a read of it fails.
    uint64_t tail = 1, room = 0;
    ASSERT_EQ(resource_check_tail(nsid, block, &tail, &room), S_OK);
    EXPECT_EQ(tail, 0u) << "the block is vacant";
    uint8_t byte;
    EXPECT_EQ(resource_read(nsid, block, 0, &byte, 1), S_IOERROR);
    end_sdk();

    // The drive forgot the content: the next start finds a new namespace.
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    EXPECT_EQ(ns_arr[0].block_allocated, 0u);
    ASSERT_EQ(resource_allocate_block(nsid, &block, &size), S_OK);
}

TEST_F(KvInit, NamespaceWithoutDriveFailsCleanly)
{
    // Takes the nodes away while the drive keeps running. The second start must succeed without
    // end_sdk(), so the failed one may leave no mode or stream behind.
    attach_nodes(false);
    uint32_t nsid;
    resource_t res;
    EXPECT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_IOERROR) << "no node";
    attach_nodes(true);
    EXPECT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
}

TEST_F(KvInit, ExampleProgramRuns)
{
    EXPECT_EQ(kvsdk_example_main(), 0);
    // A mode of 0 means that no start is in force; otherwise the example's mode would carry over
    // into the next test.
    EXPECT_EQ(qkv_ms_mode, 0) << "the example exits the SDK";
}

}  // namespace
