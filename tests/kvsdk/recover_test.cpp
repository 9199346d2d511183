// Recovery: after an orderly exit every block comes back from its recovery
// record; after a power cut (the application killed) from the drive's append
// order; in both cases with every byte an append acknowledged, tails included.
#include "kv_fixture.h"
#include "qkv_recover.h"

namespace {

class KvRecover : public KvTest {
protected:
    static uint32_t init(int flags)
    {
        uint32_t nsid = 0xFFFF;
        resource_t res;
        EXPECT_EQ(resource_dev_info(&nsid, &res, flags), S_OK);
        return nsid;
    }
};

int step(bool ok, int code)
{
    return ok ? 0 : code;
}

TEST_F(KvRecover, OrderlyExitRebuildsEveryNamespaceFromItsRecords)
{
    uint32_t n0 = init(QKV_FLAG_MODE1), n1 = 0, b0, b1, full;
    resource_t res;
    ASSERT_EQ(resource_dev_info_size(&n1, &res, QKV_FLAG_MODE1, (uint32_t)kNsSectors), S_OK);
    ASSERT_EQ(n1, 1u);
    uint64_t sz;
    auto a = pattern(kMiB + kMiB / 2 + 777, 1), b = pattern(5000, 2), c = pattern(4095, 3);
    ASSERT_EQ(resource_allocate_block(n0, &b0, &sz), S_OK);
    ASSERT_EQ(resource_write(n0, b0, 0, a.data(), a.size()), S_OK);
    ASSERT_EQ(resource_allocate_block(n1, &full, &sz), S_OK);
    ASSERT_EQ(resource_write(n1, full, 0, b.data(), b.size()), S_OK);
    ASSERT_EQ(resource_close_block(n1, full), S_OK);
    ASSERT_EQ(resource_allocate_block(n1, &b1, &sz), S_OK);
    ASSERT_EQ(resource_write(n1, b1, 0, c.data(), c.size()), S_OK);
    end_sdk();

    unsigned walked = calls(QLMV_KV_OP_GET_LBA);
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    ASSERT_EQ(init(QKV_FLAG_MODE1), 1u) << "the created namespace is found again";
    EXPECT_EQ(calls(QLMV_KV_OP_GET_LBA), walked) << "rebuilt from the records alone";
    expect_block(0, b0, a);
    expect_block(1, b1, c);
    std::vector<uint8_t> got(b.size());
    ASSERT_EQ(resource_read(1, full, 0, got.data(), got.size()), S_OK);
    EXPECT_TRUE(got == b);
    EXPECT_EQ(resource_write(1, full, 0, b.data(), 1), S_IOERROR) << "still full";

    // The open blocks go on where they stopped.
    auto more = pattern(9000, 4);
    ASSERT_EQ(resource_write(0, b0, a.size(), more.data(), more.size()), S_OK);
    a.insert(a.end(), more.begin(), more.end());
    expect_block(0, b0, a);
    ASSERT_EQ(resource_release_block(1, full), S_OK);
}

TEST_F(KvRecover, PowerCutKeepsEveryAcknowledgedByte)
{
    uint32_t b = 0;
    auto a = pattern(kMiB + 100, 5);  // the tail is staged at the first page of a fresh segment
    power_cut([&] {
        uint64_t sz;
        uint32_t ns = init(QKV_FLAG_MODE1);
        if (resource_allocate_block(ns, &b, &sz) != S_OK)
            return 1;
        return step(resource_write(ns, b, 0, a.data(), a.size()) == S_OK, 2);
    });
    unsigned walked = calls(QLMV_KV_OP_GET_LBA);
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    EXPECT_GT(calls(QLMV_KV_OP_GET_LBA), walked) << "no record: the block is walked";
    expect_block(0, b, a);
    end_sdk();

    // After an orderly exit and more appends, the cut leaves a record that no
    // longer describes the block: the walk finds the data after it.
    auto more = pattern(2 * kMiB + 4095, 6);
    power_cut([&] {
        init(QKV_FLAG_MODE1);
        return step(resource_write(0, b, 0, more.data(), more.size()) == S_OK, 3);
    });
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    a.insert(a.end(), more.begin(), more.end());
    expect_block(0, b, a);
    EXPECT_EQ(ns_arr[0].block_id[b].recover_lba, 10u) << "one record announced";
    end_sdk();

    // The second record lies at pages 10 to 18 of the last segment.
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    EXPECT_EQ(ns_arr[0].block_id[b].recover_lba, 19u);
    expect_block(0, b, a);
}

// The drive's own power is cut under the application, twice: the namespace
// it created and every byte the SDK acknowledged on either namespace come
// back with the drive's start, and the blocks go on taking appends.
TEST_F(KvRecover, DrivePowerCutKeepsEveryAcknowledgedByte)
{
    uint32_t n1 = 0, b0 = 0, b1 = 0;
    auto a = pattern(kMiB + 100, 11), c = pattern(2 * kMiB + 4095, 12);
    drive_power_cut([&] {
        uint64_t sz;
        resource_t res;
        const uint32_t n0 = init(QKV_FLAG_MODE1);
        if (resource_dev_info_size(&n1, &res, QKV_FLAG_MODE1, (uint32_t)kNsSectors) != S_OK) return 1;
        if (resource_allocate_block(n0, &b0, &sz) != S_OK || resource_allocate_block(n1, &b1, &sz) != S_OK) return 2;
        if (resource_write(n0, b0, 0, a.data(), a.size()) != S_OK) return 3;
        return step(resource_write(n1, b1, 0, c.data(), c.size()) == S_OK, 4);
    });
    ASSERT_EQ(n1, 1u);
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    ASSERT_EQ(init(QKV_FLAG_MODE1), 1u) << "the created namespace is found again";
    expect_block(0, b0, a);
    expect_block(1, b1, c);

    auto more = pattern(9000, 13);
    drive_power_cut([&] { return step(resource_write(0, b0, a.size(), more.data(), more.size()) == S_OK, 5); });
    a.insert(a.end(), more.begin(), more.end());
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    ASSERT_EQ(init(QKV_FLAG_MODE1), 1u);
    expect_block(0, b0, a);
    expect_block(1, b1, c);
}

// In a block of 17,968 append points the drive keeps points 16,384 to 16,415:
// data segment 63 starts at point 16,145 and runs across them, segment 64
// would start at 16,433. The cut leaves segment 63 partly written with a tail.
TEST_F(KvRecover, PowerCutInASegmentAcrossTheDrivesOwnPoints)
{
    reformat(16 + 32 + 70 * 256);
    auto a = pattern(63 * kMiB + 250 * 4096 + 100, 13);
    power_cut([&] {
        uint32_t b;
        uint64_t sz;
        init(QKV_FLAG_MODE1);
        if (resource_allocate_block(0, &b, &sz) != S_OK || sz != 69 * kMiB)
            return 1;
        return step(resource_write(0, b, 0, a.data(), a.size()) == S_OK, 2);
    });
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    expect_block(0, 0, a);
    auto more = pattern(7 * 4096, 14);
    ASSERT_EQ(resource_write(0, 0, 0, more.data(), more.size()), S_OK) << "the segment fills up";
    a.insert(a.end(), more.begin(), more.end());
    expect_block(0, 0, a);
}

TEST_F(KvRecover, PowerCutWithSeveralStreams)
{
    auto s0 = pattern(3000, 7), s1 = pattern(kMiB + 4096 * 3 + 17, 8);
    power_cut([&] {
        uint32_t b;
        uint64_t sz;
        uint32_t st[3] = {init(0), init(0), init(0)};
        if (st[0] != 0 || st[1] != 1 || st[2] != 2)
            return 1;
        if (resource_allocate_block(0, &b, &sz) != S_OK || b != 0 || resource_write(0, 0, 0, s0.data(), s0.size()))
            return 2;
        if (resource_allocate_block(1, &b, &sz) != S_OK || b != 1 || resource_write(1, 1, 0, s1.data(), s1.size()))
            return 3;
        return 0;
    });
    ASSERT_EQ(init(0), 0u);
    ASSERT_EQ(init(0), 1u);
    ASSERT_EQ(init(0), 2u);
    expect_block(0, 0, s0);
    expect_block(1, 1, s1);
    uint8_t byte;
    EXPECT_EQ(resource_read(1, 0, 0, &byte, 1), S_IOERROR) << "block 0 belongs to stream 0";
    const qkv_stream &third = ns_arr[0].stream[2];
    EXPECT_EQ(third.bid_idx, 0u);
    EXPECT_TRUE(std::all_of(std::begin(third.stream_bids), std::end(third.stream_bids),
                            [](uint16_t v) { return v == QKV_NONE; }));
    uint64_t sz;
    uint32_t b;
    EXPECT_EQ(resource_allocate_block(2, &b, &sz), S_FULL);
    auto more = pattern(5000, 9);
    ASSERT_EQ(resource_write(0, 0, 0, more.data(), more.size()), S_OK);
    s0.insert(s0.end(), more.begin(), more.end());
    expect_block(0, 0, s0);
}

TEST_F(KvRecover, FullBlockSurvivesAPowerCut)
{
    auto a = pattern(kBlockBytes, 10);
    power_cut([&] {
        uint32_t b;
        uint64_t sz;
        init(QKV_FLAG_MODE1);
        if (resource_allocate_block(0, &b, &sz) != S_OK)
            return 1;
        return step(resource_write(0, b, 0, a.data(), a.size()) == S_OK, 2);
    });
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    uint32_t b = 0;
    std::vector<uint8_t> got(a.size());
    ASSERT_EQ(resource_read(0, b, 0, got.data(), got.size()), S_OK);
    EXPECT_TRUE(got == a);
    uint64_t t, room;
    ASSERT_EQ(resource_check_tail(0, b, &t, &room), S_OK);
    EXPECT_EQ(room, 0u);
    ASSERT_EQ(resource_release_block(0, b), S_OK);
    uint64_t sz;
    ASSERT_EQ(resource_allocate_block(0, &b, &sz), S_OK);
}

TEST_F(KvRecover, UntrustedRecordIsReplacedByTheWalk)
{
    uint32_t b;
    uint64_t sz;
    auto a = pattern(kMiB * 2 + 333, 11);
    init(QKV_FLAG_MODE1);
    ASSERT_EQ(resource_allocate_block(0, &b, &sz), S_OK);
    ASSERT_EQ(resource_write(0, b, 0, a.data(), a.size()), S_OK);
    end_sdk();
    ASSERT_EQ(drive.set_preserve(1, b, QKV_PRESERVE_UNTRUSTED | 1), 0);
    unsigned walked = calls(QLMV_KV_OP_GET_LBA);
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    EXPECT_GT(calls(QLMV_KV_OP_GET_LBA), walked);
    expect_block(0, b, a);
}

// A namespace that cannot be rebuilt completely is not handed out, and the
// failed start changes nothing on the drive.
TEST_F(KvRecover, FailedRecoveryFailsTheStartAndLosesNothing)
{
    uint32_t b = 0;
    auto a = pattern(kMiB + 4000, 12);
    power_cut([&] {
        uint64_t sz;
        init(QKV_FLAG_MODE1);
        if (resource_allocate_block(0, &b, &sz) != S_OK)
            return 1;
        return step(resource_write(0, b, 0, a.data(), a.size()) == S_OK, 2);
    });
    uint32_t nsid;
    resource_t res;
    for (qlmv_kv_op op : {QLMV_KV_OP_BLOCK_SIZE, QLMV_KV_OP_GET_LBA, QLMV_KV_OP_NVM_RECOVER}) {
        fail(op, 0, 1);
        EXPECT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_IOERROR) << op;
        clear_faults();
    }
    ASSERT_EQ(init(QKV_FLAG_MODE1), 0u);
    expect_block(0, b, a);
}

}  // namespace
