// Generic memory pool: borrowing by position, linear writes and reads across
// chunks, arrays, returns, the index FIFO and the limits.
#include "gen_mem_pool.h"

#include <vector>

#include "blk_ftl/blk_ftl_rig.h"

namespace {

// Gives each test a fresh pool of 128 chunks tied to the rig's driver. Console capture and the
// clock are global, so teardown restores both for the tests that follow.
class GenPool : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_gen_mm *g = nullptr;
    void SetUp() override
    {
        qlm_os_console_capture(true);
        g = new_gen_mem_pool(128, MM_VAR_ARRAY, &rig.d);
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override
    {
        // The pool was built on rig.d. The rig is a member and is destroyed only after TearDown,
        // so the driver is still there when the pool goes.
        del_gen_mem(g);
        qlm_os_console_capture(false);
        qlm_os_clock_use_real();
    }
    qlm_mm *cli(xt_u32 b = 0, xt_u32 k = 0) { return g->mm_cli[b][k]; }
};

TEST_F(GenPool, WriteEndingOnAChunkBoundaryBorrowsTheNextStepAndReadsBack)
{
    // Starting at offset 100, this length ends at 100 + (2 * chunk - 100), which is position {2,
    // 0}, the first byte not written.
    std::vector<xt_u8> data(QLM_MM_CHUNK * 2 - 100);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<xt_u8>(i * 7);
    const qlm_mm_data_ptr at{0, 100};  // ends exactly at chunk 2
    ASSERT_EQ(write_mem_cli_var_array(cli(), data.data(), at, static_cast<xt_u32>(data.size())), NO_ERROR);
    // Chunk 2 is reached, so the client fills up to chunk 2 + 31.
    EXPECT_EQ(cli()->avil_size, 2u + QLM_MM_STEP_SIZE);
    // What the client gained the pool lost: with a step of 32 the client holds 34 chunks and 94 of
    // the 128 remain.
    EXPECT_EQ(g->mm_pool->avil_size, 128u - 2 - QLM_MM_STEP_SIZE);
    EXPECT_EQ(static_cast<qlm_mm_cli_var_array *>(cli()->mm_handle)->tail_ptr.index_l2, 2u);
    std::vector<xt_u8> back(data.size());
    ASSERT_EQ(read_mem_cli_var_array(cli(), back.data(), at, static_cast<xt_u32>(back.size())), NO_ERROR);
    EXPECT_EQ(back, data);
}

TEST_F(GenPool, ThirdClientOfABufferIsFilledWithOnes)
{
    xt_u8 b = 0;
    ASSERT_EQ(write_big_array(cli(0, 2), 1, 5, &b), NO_ERROR);
    xt_u8 other = 0;
    // Element 6 was never written, but the write of element 5 already borrowed the chunk both lie
    // in, so the read succeeds and returns the fill.
    ASSERT_EQ(read_big_array(cli(0, 2), 1, 6, &other), NO_ERROR);
    EXPECT_EQ(other, 0xFF);
}

TEST_F(GenPool, BeyondTheClientAndShortReadsAreRefused)
{
    xt_u8 buf[16] = {};
    // The end lies at the client's capacity: nothing is borrowed or copied.
    EXPECT_EQ(write_mem_cli_var_array(cli(), buf, qlm_mm_data_ptr{127, 4090}, 16), ERROR_MALLOC);
    EXPECT_EQ(cli()->avil_size, 0u);
    // A read beyond what the client holds is an error, not an empty success.
    EXPECT_EQ(read_mem_cli_var_array(cli(), buf, qlm_mm_data_ptr{0, 0}, 16), ERROR_ASSERT);
    void *addr = nullptr;
    // Chunk 3 is within the client's capacity but not borrowed yet, while 200 is past the capacity
    // of 128. Both give the same error and leave addr untouched.
    EXPECT_EQ(addr_mem_cli_var_array(cli(), qlm_mm_data_ptr{3, 0}, &addr), ERROR_MALLOC);
    EXPECT_EQ(addr_mem_cli_var_array(cli(), qlm_mm_data_ptr{200, 0}, &addr), ERROR_MALLOC);
    EXPECT_EQ(addr, nullptr);
}

TEST_F(GenPool, ArrayElementSizeMustDivideTheChunk)
{
    const xt_u8 e24[24] = {}, e16[16] = {1}, e8[8] = {2};
    EXPECT_EQ(write_big_array(cli(1), 24, 0, e24), ERROR_ASSERT);
    EXPECT_NE(qlm_os_console_take().find("write_big_array, elem_size: 24"), std::string::npos);
    // Element 300 of 16 bytes starts at byte 4800 and element 1 of 8 bytes covers bytes 8 to 15,
    // so two element sizes share one client without overlapping.
    EXPECT_EQ(write_big_array(cli(1), 16, 300, e16), NO_ERROR);
    EXPECT_EQ(write_big_array(cli(1), 8, 1, e8), NO_ERROR);
    xt_u8 r16[16] = {}, r8[8] = {};
    EXPECT_EQ(read_big_array(cli(1), 16, 300, r16), NO_ERROR);
    EXPECT_EQ(read_big_array(cli(1), 8, 1, r8), NO_ERROR);
    EXPECT_EQ(r16[0], 1);
    EXPECT_EQ(r8[0], 2);
}

TEST_F(GenPool, PutAndFreeReturnEveryChunkToThePool)
{
    xt_u8 b = 1;
    ASSERT_EQ(write_mem_cli_var_array(cli(), &b, qlm_mm_data_ptr{0, 0}, 1), NO_ERROR);
    ASSERT_EQ(cli()->avil_size, static_cast<xt_u64>(QLM_MM_STEP_SIZE));
    // The one-byte write borrowed a whole step of 32, so returning 12 chunks from chunk 20 on
    // gives back exactly the tail and leaves 0 to 19.
    ASSERT_EQ(put_mem_cli_var_array(cli(), qlm_mm_data_ptr{20, 0}, 12), NO_ERROR);
    EXPECT_EQ(cli()->avil_size, 20u);
    EXPECT_EQ(free_mem_cli_var_array(cli()), NO_ERROR);
    EXPECT_EQ(cli()->avil_size, 0u);
    EXPECT_EQ(g->mm_pool->avil_size, 128u);
    EXPECT_EQ(static_cast<qlm_mm_pool_int *>(g->mm_pool->mm_handle)->full_flag, 1u);
}

TEST_F(GenPool, BorrowingMoreThanThePoolHasWaitsFiveSecondsThenAsserts)
{
    // The retry wait runs on virtual time, so the test can check for five seconds without spending
    // them.
    qlm_os_clock_use_virtual(0, true);
    // Leaves 28 of 128 chunks, too few for the second request of 100.
    ASSERT_EQ(get_mem_from_pool_var_array(cli(0), 100), NO_ERROR);
    EXPECT_EQ(get_mem_from_pool_var_array(cli(1), 100), ERROR_ASSERT);
    EXPECT_GE(qlm_gettimeus(), 5000000u);
    const std::string log = qlm_os_console_take();
    EXPECT_NE(log.find("not enough page in shared pool, retry get size 100"), std::string::npos);
    EXPECT_NE(log.find("retry get size 100 ERROR!"), std::string::npos);
    // A failed borrow is all or nothing: the 28 chunks left are not handed out as a part.
    EXPECT_EQ(cli(1)->avil_size, 0u);
    EXPECT_EQ(rig.d.ml_th, 1u);  // 28 chunks left: the pool runs low
}

TEST_F(GenPool, IndexFifoHoldsTenIndexes)
{
    // The FIFO starts full with 0 to 9 in order. Pulling 0 frees one place and pushing it back
    // puts it behind 9, so the later pulls give 1 to 9, then 0, then the bad index.
    EXPECT_EQ(pull_mm_cli_fifo(&rig.d, g), 0u);
    EXPECT_EQ(push_mm_cli_fifo(&rig.d, g, 0), NO_ERROR);
    EXPECT_EQ(push_mm_cli_fifo(&rig.d, g, 11), ERROR_ASSERT);  // the eleventh
    for (xt_u32 i = 1; i < 10; i++) EXPECT_EQ(pull_mm_cli_fifo(&rig.d, g), i);
    EXPECT_EQ(pull_mm_cli_fifo(&rig.d, g), 0u);
    EXPECT_EQ(pull_mm_cli_fifo(&rig.d, g), QLM_MM_BAD_INDEX);
}

TEST(GenPoolLimits, SizesAboveTheTableAreRefused)
{
    qlm_mm *m = nullptr;
    EXPECT_EQ(new_mm_pool(&m, QLM_MM_MAX_CHUNKS + 1), ERROR_MALLOC);
    EXPECT_EQ(new_mm_cli_var_array(&m, QLM_MM_MAX_CHUNKS + 1, nullptr), ERROR_MALLOC);
    // The limit itself is accepted; only one above it is refused.
    ASSERT_EQ(new_mm_cli_var_array(&m, QLM_MM_MAX_CHUNKS, nullptr), NO_ERROR);  // tables only
    EXPECT_EQ(m->mem_size, static_cast<xt_u64>(QLM_MM_MAX_CHUNKS));
    EXPECT_EQ(del_mem_cli_var_array(m), NO_ERROR);
    EXPECT_EQ(new_gen_mem_pool(QLM_MM_MAX_CHUNKS + 1, MM_VAR_ARRAY, nullptr), nullptr);
    EXPECT_EQ(del_mem_pool(nullptr), ERROR_MALLOC);
}

TEST(GenPoolLimits, AllocationFailureAtBuildLeavesNothing)
{
    // Each count lets a different number of allocations succeed first, so the build fails at
    // different depths.
    for (xt_u32 skip : {0u, 3u, 40u, 100u}) {
        // Three in a row: a table page is tried three times.
        qlm_os_inject_alloc_failure(skip, 3);
        EXPECT_EQ(new_gen_mem_pool(64, MM_VAR_ARRAY, nullptr), nullptr) << skip;
        qlm_os_clear_alloc_failure();
    }
}

}  // namespace
