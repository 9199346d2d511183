// Ring print and search, the stream-id LRU table and the memory dump.
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <vector>

#include "fake_driver_services.h"
#include "fifo.h"
#include "ftl_fixture.h"

namespace {

// Checks the ring helpers and the memory dump by the text they print, and the stream-id table by
// the indices it returns. The fixture captures the console around a bare controller; a test builds
// a ring over its own array, calls the helper, then takes the captured text and splits it with
// lines(). The table tests use no fixture: they share the global g_hsid_table, so each begins with
// init_lru().
constexpr xt_u8 DEV = 16;

// Console lines of the drive's messages, without the printer's prefix.
std::vector<std::string> lines(const std::string &out)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        size_t at = l.find("] ");
        v.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }
    return v;
}

class FifoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qlm_os_console_capture(true);
        bare_controller(DEV);
    }
    void TearDown() override
    {
        free_bare_controller(DEV);
        qlm_os_console_capture(false);
    }
    // The second field wraps: from 6 with 4 entries in 8 places gives 2. The FIFO points into arr,
    // which must be non-empty, outlive it and not be resized.
    FIFO ring(std::vector<FIFO_TYPE> &arr, xt_u32 from, xt_u32 cnt)
    {
        return FIFO{from, (from + cnt) % (xt_u32)arr.size(), cnt, (xt_u32)arr.size(), arr.data()};
    }
};

TEST_F(FifoTest, PrintWalksTheQueueInOrder)
{
    std::vector<FIFO_TYPE> arr = {10, 11, 12, 13, 14, 15, 16, 17};
    FIFO f = ring(arr, 6, 4);
    fifo_print(&f, DEV);
    auto l = lines(qlm_os_console_take());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "    16    17    10    11 ");
}

TEST_F(FifoTest, PrintStopsAfterThe257thEntry)
{
    for (xt_u32 n : {300u, 257u, 32u}) {
        std::vector<FIFO_TYPE> arr(n);
        std::iota(arr.begin(), arr.end(), 0);
        FIFO f = ring(arr, 0, n);
        fifo_print(&f, DEV);
        auto l = lines(qlm_os_console_take());
        if (n == 32) {
            EXPECT_EQ(l.size(), 2u);
            continue;
        }
        ASSERT_EQ(l.size(), n == 300 ? 17u : 18u) << n;
        // Rows hold 16 entries, so row 15 begins with 15 * 16 = 240.
        EXPECT_EQ(l[15].substr(0, 6), "   240");
        if (n == 257) {
            EXPECT_EQ(l[16], "   256 ");  // the last entry on a line of its own
        }
        EXPECT_EQ(l.back(), "Fifo len is larger than 16") << n;
    }
}

TEST_F(FifoTest, SearchFindsTheEntryNearestTheHead)
{
    std::vector<FIFO_TYPE> arr = {7, 3, 9, 7, 5, 3};
    FIFO f = ring(arr, 3, 5);  // queue: 7 5 3 7 3
    struct {
        FIFO_TYPE value;
        qlmError r;
        // A position in the array, not an offset from the head; a failed search leaves the
        // caller's 99 untouched.
        xt_u32 index;
    } cases[] = {{7, STATUS_SEARCH_FOUND, 3}, {3, STATUS_SEARCH_FOUND, 5}, {9, STATUS_SEARCH_NOT_FOUND, 99}};
    for (auto &c : cases) {
        xt_u32 idx = 99;
        EXPECT_EQ(fifo_search(&f, c.value, &idx), c.r) << c.value;
        EXPECT_EQ(idx, c.index) << c.value;
    }
    // The 9 sits at the start position, yet with a count of 0 it is not part of the queue.
    FIFO empty = ring(arr, 2, 0);
    EXPECT_EQ(fifo_search(&empty, 9, nullptr), STATUS_SEARCH_NOT_FOUND);
}

TEST(Lru, ReplacesTheOldestWhenFull)
{
    init_lru();
    xt_16 old = 0;
    for (xt_16 s = 0; s < LRU_TABLE_SIZE; s++) EXPECT_EQ(set_lru(100 + s, &old), (xt_u16)s);
    EXPECT_EQ(old, -1);
    // A held id takes its own entry again.
    EXPECT_EQ(set_lru(105, &old), 5);
    EXPECT_EQ(old, 105);
    // Full: the entry aged longest (index 0) goes.
    EXPECT_EQ(set_lru(200, &old), 0);
    EXPECT_EQ(old, 100);
    EXPECT_EQ(set_lru(201, &old), 1);
    // Frees index 3 while index 2 is the oldest entry still held, so the next call shows which of
    // the two is preferred.
    clear_lru_value(103);
    EXPECT_EQ(set_lru(202, &old), 3);  // a freed entry first
    EXPECT_EQ(old, -1);
    clear_lru_index(7);
    EXPECT_EQ(g_hsid_table[7].sid, -1);
    lru_test();
    for (auto &e : g_hsid_table) EXPECT_EQ(e.sid, -1);
}

TEST(Lru, AgesStopAt0x8000AndTiesGoToTheLowestIndex)
{
    init_lru();
    xt_16 old = 0;
    for (xt_16 s = 0; s < LRU_TABLE_SIZE; s++) set_lru(s, &old);
    // Puts all entries level at the limit, so age cannot pick the victim.
    for (auto &e : g_hsid_table) e.age = 0x8000;
    EXPECT_EQ(set_lru(50, &old), 0);
    EXPECT_EQ(g_hsid_table[1].age, 0x8000);
}

TEST_F(FifoTest, MemoryDumpLines)
{
    const xt_u32 words[16] = {0x11223344, 0xAABBCCDD, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    dump_mem(DEV, "lbl", words, 8, 3);
    auto l = lines(qlm_os_console_take());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(contains(l[0], "dump_mem lbl ")) << l[0];
    EXPECT_TRUE(contains(l[0], " len 8 byte. size 3")) << l[0];
    EXPECT_EQ(l[1], "   0:11223344 aabbccdd ");

    dump_mem(DEV, "full", words, 64, 0);
    l = lines(qlm_os_console_take());
    ASSERT_EQ(l.size(), 3u);
    // The "   0:" prefix, 16 words of 8 digits and 15 blanks between them: 148 characters.
    EXPECT_EQ(l[1].size(), 5u + 16 * 8 + 15);  // no trailing blank
    EXPECT_EQ(l[1].substr(0, 14), "   0:11223344 ");
    EXPECT_EQ(l[2], "");
}

}  // namespace
