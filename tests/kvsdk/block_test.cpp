// Block store core: geometry, allocation, appends of pages and staged tails,
// reads, check tail, close and free, and how failures of the drive end them.
#include <algorithm>

#include "kv_fixture.h"

namespace {

// One expected row of the geometry: the input page count, then the results. In each row usable +
// padding + 1 is the page count left once fixed overhead is taken off, for example 65,792 + 63 + 1
// = 65,856.
struct geometry_case {
    uint64_t pages;
    uint64_t usable;
    // reserv_lsid is the last of the reserv_ls_cnt segments behind the data. With 256 pages to a
    // segment it equals usable / 256 + reserv_ls_cnt - 1: 1024 usable pages and two reserved
    // segments give 4 + 2 - 1 = 5.
    uint16_t padding, reserv_lsid, reserv_ls_cnt;
};

TEST(KvGeometry, BlockSizesGiveTheReservedLastSegment)
{
    // The rows cover the remainder r of the page count over whole segments: r = 64 and r = 40 are
    // large enough to be the last segment. With r = 5 a whole data segment is given up as well, so
    // padding is 256 + 5 - 1 = 260 and two segments are reserved.
    const geometry_case cases[] = {
        {66000, 65792, 63, 257, 1},  // a = 65,856, r = 64
        {kBlockPages, 1024, 255, 4, 1},  // a multiple of 256 gives up its last 256 pages
        {16 + 1280 + 5, 1024, 260, 5, 2},  // 0 < r < 16
        {16 + 1280 + 40, 1280, 39, 5, 1},
    };
    for (const geometry_case &c : cases) {
        qkv_bid b;
        EXPECT_EQ(qkv_cal_size(&b, c.pages), c.usable) << c.pages;
        EXPECT_EQ(b.padding_cnt, c.padding) << c.pages;
        EXPECT_EQ(b.reserv_lsid, c.reserv_lsid) << c.pages;
        EXPECT_EQ(b.reserv_ls_cnt, c.reserv_ls_cnt) << c.pages;
    }
    qkv_bid b;
    // A size of 0 is how the calculation reports a block that is too small, so a caller has to
    // test for it.
    EXPECT_EQ(qkv_cal_size(&b, 500), 0u) << "no room for a data segment and the last segment";
}

class KvBlock : public KvTest {
protected:
    // Filled by open_block() and passed to each SDK call. Tests that allocate again overwrite
    // block and size.
    uint32_t nsid = 0, block = 0;
    uint64_t size = 0;

    // Sets up one stream and leaves it with an open, empty block. Tests that need a fault armed
    // before the allocation call resource_dev_info() themselves.
    void open_block(int flags = QKV_FLAG_MODE1)
    {
        resource_t res;
        ASSERT_EQ(resource_dev_info(&nsid, &res, flags), S_OK);
        EXPECT_EQ(res.page_size, 4096u);
        EXPECT_EQ(res.block_cnt, 2u);
        ASSERT_EQ(resource_allocate_block(nsid, &block, &size), S_OK);
        EXPECT_EQ(size, kBlockBytes);
    }

    // Returns the block's end, staged bytes included, and checks on each use that end and room add
    // up to the block size. The tests that fill or close a block call resource_check_tail()
    // directly and look at the room alone.
    uint64_t tail()
    {
        uint64_t t = 0, room = 0;
        EXPECT_EQ(resource_check_tail(nsid, block, &t, &room), S_OK);
        EXPECT_EQ(t + room, kBlockBytes);
        return t;
    }
};

TEST_F(KvBlock, PageAndTailAreReadBackFromNamespaceAndStagingBuffer)
{
    open_block();
    auto data = pattern(5000, 1);
    // The counter also holds earlier writes, so the test compares the difference.
    unsigned plain = calls(QLMV_KV_OP_PLAIN_WRITE);
    ASSERT_EQ(resource_write(nsid, block, 0, data.data(), data.size()), S_OK);
    EXPECT_EQ(calls(QLMV_KV_OP_PLAIN_WRITE) - plain, 1u) << "one whole page to the namespace";
    // 5000 - 4096 = 904 bytes do not fill a page and wait in the staging buffer.
    EXPECT_EQ(qkv_get_stream_nvm_cnt(nsid), 904u) << "the rest staged";
    EXPECT_EQ(tail(), 5000u);
    std::vector<uint8_t> staged(904);
    // This range lies wholly in the staged part, so the read has to be served without the
    // namespace holding that page.
    ASSERT_EQ(resource_read(nsid, block, 4096, staged.data(), staged.size()), S_OK);
    EXPECT_TRUE(std::equal(staged.begin(), staged.end(), data.begin() + 4096));
    expect_block(nsid, block, data);

    // 96 bytes complete the staged page, 4 are staged at the next one.
    auto more = pattern(4000 - 904 + 100, 2);
    // Offset 0 is accepted although the block already holds 5000 bytes: a write at 0 appends at
    // the current end. 904 + 3096 = 4000 still stays below a page.
    ASSERT_EQ(resource_write(nsid, block, 0, more.data(), 4000 - 904), S_OK);
    EXPECT_EQ(qkv_get_stream_nvm_cnt(nsid), 4000u);
    ASSERT_EQ(resource_write(nsid, block, 0, more.data() + 4000 - 904, 100), S_OK);
    EXPECT_EQ(qkv_get_stream_nvm_cnt(nsid), 4u);
    data.insert(data.end(), more.begin(), more.end());
    expect_block(nsid, block, data);
}

TEST_F(KvBlock, TailsThatCoverTheInBufferCountAreKeptWhole)
{
    open_block();
    std::vector<uint8_t> data;
    // Both lengths reach into the last 8 bytes of a 4096-byte page. The first append leaves 4089
    // bytes staged; the second spends 7 bytes on completing that page and stages the other 4088.
    for (size_t len : {size_t(4089), size_t(4095)}) {
        auto t = pattern(len, (uint32_t)len);
        ASSERT_EQ(resource_write(nsid, block, 0, t.data(), t.size()), S_OK) << len;
        data.insert(data.end(), t.begin(), t.end());
        expect_block(nsid, block, data);
    }
    EXPECT_EQ(qkv_get_stream_nvm_cnt(nsid), (4089u + 4095u) % 4096u);
}

TEST_F(KvBlock, OffsetIsTheBlockEndAlsoAcrossASegment)
{
    open_block();
    // The end lies 100 bytes before the segment boundary, so the next 200 bytes split evenly over
    // two segments.
    auto a = pattern(kMiB - 100, 3);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    // The end as check tail gives it (staged bytes included), and the page of
    // the append position, are both the block's end.
    auto b = pattern(300, 4);
    ASSERT_EQ(resource_write(nsid, block, tail(), b.data(), 200), S_OK) << "crosses into the next segment";
    // The end is now kMiB + 100, and the offset given is kMiB, the start of the page that holds
    // it. The data still goes to the end, not over the 100 bytes already in that page.
    ASSERT_EQ(resource_write(nsid, block, kMiB + 4096 - 4096, b.data() + 200, 100), S_OK);
    a.insert(a.end(), b.begin(), b.end());
    expect_block(nsid, block, a);

    uint64_t before = tail();
    // 4096 is neither 0, nor the end, nor the page of the end. Such an offset shows that the
    // caller's idea of the block differs from the SDK's, and nothing may be appended.
    EXPECT_EQ(resource_write(nsid, block, 4096, b.data(), 10), S_IOERROR) << "append corrupted";
    EXPECT_EQ(tail(), before);
}

TEST_F(KvBlock, ReadsStopAtTheValidEnd)
{
    open_block();
    auto a = pattern(10000, 5);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    std::vector<uint8_t> got(500, 0);
    EXPECT_EQ(resource_read(nsid, block, 10000, got.data(), 1), S_IOERROR);
    // Only 200 of the 500 bytes exist. The call reports an error yet fills those 200, so a caller
    // cannot take S_IOERROR to mean an untouched buffer.
    EXPECT_EQ(resource_read(nsid, block, 9800, got.data(), 500), S_IOERROR) << "cut at the valid end";
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 200, a.begin() + 9800)) << "the cut range is delivered";
}

TEST_F(KvBlock, DirectReadsOfAnyRangeAndBuffer)
{
    open_block(QKV_FLAG_MODE1 | QKV_FLAG_DIRECT_READ);
    auto a = pattern(3 * kMiB + 12345, 6);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    // Widened offsets, unaligned buffers and reads across segments: the SDK
    // keeps every direct read sector-aligned, or the node refuses it.
    std::unique_ptr<uint8_t[], qkv_free> buf(static_cast<uint8_t *>(aligned_alloc(4096, kMiB + 8192)));
    // kMiB - 3 starts three bytes before a segment boundary and so crosses it at an odd offset; 1
    // and 511 need widening at both ends of the range.
    for (uint64_t off : {uint64_t(0), uint64_t(1), uint64_t(511), kMiB - 3, 2 * kMiB + 4096}) {
        for (size_t shift : {size_t(0), size_t(1), size_t(512)}) {
            uint8_t *dst = buf.get() + shift;
            uint64_t len = std::min<uint64_t>(kMiB, a.size() - off);
            ASSERT_EQ(resource_read(nsid, block, off, dst, len), S_OK) << off << " " << shift;
            EXPECT_TRUE(std::equal(dst, dst + len, a.begin() + (long)off)) << off << " " << shift;
        }
    }
}

TEST_F(KvBlock, CloseFillsTheBlockAndOnlyFullBlocksAreFreed)
{
    open_block();
    auto a = pattern(7000, 7);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    uint32_t other;
    uint64_t sz;
    EXPECT_EQ(resource_allocate_block(nsid, &other, &sz), S_IOERROR) << "the stream's block is open";
    // A failed allocation still writes the output: 0xFFFF marks that no block was given.
    EXPECT_EQ(other, 0xFFFFu);
    EXPECT_EQ(resource_release_block(nsid, block), S_IOERROR) << "an open block is not freed";

    ASSERT_EQ(resource_close_block(nsid, block), S_OK);
    std::vector<uint8_t> got(a.size());
    ASSERT_EQ(resource_read(nsid, block, 0, got.data(), got.size()), S_OK) << "data stays up to its end";
    EXPECT_TRUE(got == a);
    uint64_t t, room;
    ASSERT_EQ(resource_check_tail(nsid, block, &t, &room), S_OK);
    EXPECT_EQ(room, 0u);
    unsigned writes = calls(QLMV_KV_OP_PLAIN_WRITE);
    // Closing a closed block succeeds, so a caller may repeat the call.
    EXPECT_EQ(resource_close_block(nsid, block), S_OK);
    EXPECT_EQ(calls(QLMV_KV_OP_PLAIN_WRITE), writes) << "a full block is closed without writing";
    EXPECT_EQ(resource_write(nsid, block, 0, a.data(), 1), S_IOERROR) << "full";

    ASSERT_EQ(resource_release_block(nsid, block), S_OK);
    EXPECT_EQ(resource_read(nsid, block, 0, got.data(), 1), S_IOERROR);
    ASSERT_EQ(resource_allocate_block(nsid, &other, &sz), S_OK);
    // One of the two blocks is still vacant, but the stream's open block is what decides: the
    // result is S_IOERROR, not S_FULL.
    ASSERT_EQ(resource_allocate_block(nsid, &block, &sz), S_IOERROR);
}

TEST_F(KvBlock, AnAppendBeyondTheRoomIsRefusedWhole)
{
    open_block();
    auto a = pattern(kBlockBytes - 10, 8);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    // Both kinds of write are summed, so a partial append would show whether it went to whole
    // pages or to the staging buffer.
    unsigned writes = calls(QLMV_KV_OP_PLAIN_WRITE) + calls(QLMV_KV_OP_STAGED_WRITE);
    EXPECT_EQ(resource_write(nsid, block, 0, a.data(), 11), S_IOERROR);
    EXPECT_EQ(calls(QLMV_KV_OP_PLAIN_WRITE) + calls(QLMV_KV_OP_STAGED_WRITE), writes);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), 10), S_OK) << "exactly the room fills the block";
    uint64_t t, room;
    ASSERT_EQ(resource_check_tail(nsid, block, &t, &room), S_OK);
    EXPECT_EQ(room, 0u);
    // A block filled by appends counts as full and can be freed without a close.
    ASSERT_EQ(resource_release_block(nsid, block), S_OK);
}

TEST_F(KvBlock, NoVacantBlockIsFull)
{
    resource_t res;
    uint32_t s0, s1, s2, b;
    uint64_t sz;
    // Without QKV_FLAG_MODE1 the streams share one namespace, so three of them compete for its two
    // blocks.
    ASSERT_EQ(resource_dev_info(&s0, &res, 0), S_OK);
    ASSERT_EQ(resource_dev_info(&s1, &res, 0), S_OK);
    ASSERT_EQ(resource_dev_info(&s2, &res, 0), S_OK);
    ASSERT_EQ(resource_allocate_block(s0, &b, &sz), S_OK);
    ASSERT_EQ(resource_allocate_block(s1, &b, &sz), S_OK);
    EXPECT_EQ(resource_allocate_block(s2, &b, &sz), S_FULL);
    // No block is vacant here either, yet a stream that has an open block gets S_IOERROR: that
    // test comes before the search for a vacant one.
    EXPECT_EQ(resource_allocate_block(s0, &b, &sz), S_IOERROR) << "stream 0's block is open";
    EXPECT_EQ(b, 0xFFFFu);
}

// A tail the drive did not take is not power-safe: the append fails and the
// block is as before.
TEST_F(KvBlock, FailedStagedWriteFailsTheAppend)
{
    open_block();
    auto a = pattern(6000, 9);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), 5000), S_OK);
    // The arguments are the calls to let pass and then the calls to fail. 904 + 100 bytes complete
    // no page, so the staged write is the one that matters here.
    fail(QLMV_KV_OP_STAGED_WRITE, 0, 1);
    EXPECT_EQ(resource_write(nsid, block, 0, a.data() + 5000, 100), S_IOERROR);
    EXPECT_EQ(tail(), 5000u);
    EXPECT_EQ(qkv_get_stream_nvm_cnt(nsid), 904u);
    a.resize(5000);
    expect_block(nsid, block, a);
    // Different bytes from the refused ones, so that leftovers of the failed append would show in
    // the comparison.
    auto b = pattern(100, 10);
    ASSERT_EQ(resource_write(nsid, block, 0, b.data(), b.size()), S_OK);
    a.insert(a.end(), b.begin(), b.end());
    expect_block(nsid, block, a);
}

TEST_F(KvBlock, FailedFillOrRecordFailsTheClose)
{
    open_block();
    auto a = pattern(3000, 11);
    ASSERT_EQ(resource_write(nsid, block, 0, a.data(), a.size()), S_OK);
    // The first fill write passes and the second fails, which leaves the close half done.
    fail(QLMV_KV_OP_PLAIN_WRITE, 1, 1);
    EXPECT_EQ(resource_close_block(nsid, block), S_IOERROR);
    clear_faults();
    ASSERT_EQ(resource_close_block(nsid, block), S_OK) << "the close goes on where it stopped";
    ASSERT_EQ(resource_release_block(nsid, block), S_OK);

    ASSERT_EQ(resource_allocate_block(nsid, &block, &size), S_OK);
    fail(QLMV_KV_OP_SET_LAST_LS, 0, 1);
    EXPECT_EQ(resource_close_block(nsid, block), S_IOERROR) << "the final record was not announced";
}

// A failed link leaves nothing taken: the block and its segments are vacant.
TEST_F(KvBlock, FailedLinkFailsTheAllocation)
{
    resource_t res;
    ASSERT_EQ(resource_dev_info(&nsid, &res, QKV_FLAG_MODE1), S_OK);
    // Vacant segments are counted before the fault, since a failed allocation has to return each
    // one it took.
    size_t vacant = ns_arr[0].lsid_vac.size();
    fail(QLMV_KV_OP_LINK, 0, 1);
    EXPECT_EQ(resource_allocate_block(nsid, &block, &size), S_IOERROR);
    EXPECT_EQ(ns_arr[0].lsid_vac.size(), vacant);
    EXPECT_EQ(ns_arr[0].block_allocated, 0u);
    ASSERT_EQ(resource_allocate_block(nsid, &block, &size), S_OK);
    // Allocating twice proves that the failed attempt kept no block: with one lost, only a single
    // vacant block would remain.
    uint32_t second;
    ASSERT_EQ(resource_close_block(nsid, block), S_OK);
    ASSERT_EQ(resource_allocate_block(nsid, &second, &size), S_OK) << "both blocks were vacant";
    EXPECT_NE(second, block);
}

TEST_F(KvBlock, InvalidArgumentsAreRefused)
{
    open_block();
    uint8_t byte = 0;
    uint64_t t, r;
    EXPECT_EQ(resource_write(7, block, 0, &byte, 1), S_INVALIDARGUMENT);
    EXPECT_EQ(resource_write(1, block, 0, &byte, 1), S_INVALIDARGUMENT) << "namespace 1 not set up";
    EXPECT_EQ(resource_read(nsid, 2, 0, &byte, 1), S_INVALIDARGUMENT) << "the namespace has two blocks";
    // Block numbers start at 0 and a namespace holds at most 512 blocks, so 512 is the first
    // number out of range for any namespace.
    EXPECT_EQ(resource_check_tail(nsid, 512, &t, &r), S_INVALIDARGUMENT);
    EXPECT_EQ(resource_write(nsid, block, 0, nullptr, 1), S_INVALIDARGUMENT);
}

}  // namespace
