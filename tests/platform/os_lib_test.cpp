// Kernel library routines and small helpers of the OS layer.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_test_util.h"

namespace {

// Holds kernel-style parsing, bounded printing, sorting, square roots, random draws, atomics and
// lists to fixed expected answers. The parsing and square root tests walk tables and name the
// failing case in the trace or message. The others call the helpers in a set sequence, so a later
// expectation often rests on the state an earlier call left behind. Each test builds its own data
// and needs no fixture.
struct U8Case {
    const char *text;
    unsigned int base;
    int rc;
    xt_u8 value;
};

TEST(OsLib, Kstrtou8FollowsKernelRules)
{
    // Base 0 lets the prefix choose the base: "017" is octal, 1 * 8 + 7 = 15, and "0x1f" is
    // hexadecimal, 31. That is also why "08" is invalid, since 8 is no octal digit. One trailing
    // newline is accepted, a second one or a space is not. A well-formed number that does not fit
    // gets -ERANGE instead of -EINVAL.
    const U8Case cases[] = {
        {"31", 0, 0, 31},       {"0x1f", 0, 0, 31},    {"0X1F", 0, 0, 31},   {"017", 0, 0, 15},
        {"0", 0, 0, 0},         {"255", 0, 0, 255},    {"+7", 0, 0, 7},      {"12\n", 0, 0, 12},
        {"1f", 16, 0, 31},      {"0x1f", 16, 0, 31},   {"77", 8, 0, 63},
        {"3x", 0, -EINVAL, 0},  {"256", 0, -ERANGE, 0}, {"0x100", 0, -ERANGE, 0}, {"", 0, -EINVAL, 0},
        {"-1", 0, -EINVAL, 0},  {" 1", 0, -EINVAL, 0}, {"1 ", 0, -EINVAL, 0}, {"0x", 0, -EINVAL, 0},
        {"08", 0, -EINVAL, 0},  {"12\n\n", 0, -EINVAL, 0}, {"1", 1, -EINVAL, 0},
    };
    for (const U8Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
        // The starting value 0xA5 (165) is the result of no case in the table, so a failed parse
        // that stores something shows up.
        xt_u8 v = 0xA5;
        EXPECT_EQ(kstrtou8(c.text, c.base, &v), c.rc);
        EXPECT_EQ(v, c.rc == 0 ? c.value : 0xA5) << "result untouched on failure";
    }
    xt_u8 v;
    EXPECT_EQ(kstrtou8(nullptr, 0, &v), -EINVAL);
}

TEST(OsLib, KstrtouintCoversTheFullWidth)
{
    struct Case {
        const char *text;
        int rc;
        unsigned int value;
    } cases[] = {
        {"4294967295", 0, UINT_MAX}, {"0xffffffff", 0, UINT_MAX}, {"037777777777", 0, UINT_MAX},
        {"4294967296", -ERANGE, 0},  {"99999999999999999999999", -ERANGE, 0}, {"016", 0, 14},
        {"16", 0, 16},               {"1.6", -EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 7, so a result of 7 means that nothing was stored.
        unsigned int v = 7;
        EXPECT_EQ(kstrtouint(c.text, 0, &v), c.rc);
        EXPECT_EQ(v, c.rc == 0 ? c.value : 7u);
    }
}

int call_vscnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

TEST(OsLib, VscnprintfAnswersCharactersWritten)
{
    // Eight bytes hold seven characters and the terminator, so the ten-letter string answers 7,
    // the characters really stored, where vsnprintf would answer 10. With size 1 only the
    // terminator fits and the answer is 0.
    char buf[8];
    EXPECT_EQ(call_vscnprintf(buf, sizeof buf, "%s", "abc"), 3);
    EXPECT_EQ(call_vscnprintf(buf, sizeof buf, "%s", "abcdefghij"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(call_vscnprintf(buf, 0, "%s", "abc"), 0);
    EXPECT_EQ(scnprintf(buf, 1, "%d", 12345), 0);
    EXPECT_STREQ(buf, "");
}

TEST(OsLib, SortOrdersWithOrWithoutSwap)
{
    std::vector<xt_u32> v;
    // 1009 is prime and does not divide 7919, so the 1000 values are all different and come out of
    // order: 0, 856, 703 and so on.
    for (xt_u32 i = 0; i < 1000; i++) v.push_back((i * 7919u) % 1009u);
    std::vector<xt_u32> expect = v;
    std::sort(expect.begin(), expect.end());
    auto cmp = [](const void *a, const void *b) {
        xt_u32 x = *static_cast<const xt_u32 *>(a), y = *static_cast<const xt_u32 *>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    };
    std::vector<xt_u32> w = v;
    ::sort(w.data(), w.size(), sizeof(xt_u32), +cmp, nullptr);
    EXPECT_EQ(w, expect);
    w = v;
    ::sort(w.data(), w.size(), sizeof(xt_u32), +cmp, [](void *a, void *b, int) { std::swap(*static_cast<xt_u32 *>(a), *static_cast<xt_u32 *>(b)); });
    EXPECT_EQ(w, expect);
    ::sort(nullptr, 5, 4, +cmp, nullptr);  // harmless
}

TEST(OsLib, IntSqrtIsTheFloor)
{
    // ULONG_MAX is 2^64 - 1 here, one short of 4294967296 squared, so its floor root is
    // 4294967295; a routine that rounds would answer one too many.
    const unsigned long cases[][2] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {1000000, 1000},
                                      {999999, 999}, {ULONG_MAX, 4294967295UL}};
    for (const auto &c : cases) EXPECT_EQ(linux_int_sqrt(c[0]), c[1]) << c[0];
}

TEST(OsLib, RandomIsDeterministicPerSeedAndPerThread)
{
    auto draw = [](xt_u32 seed) {
        qlm_srand(seed);
        std::vector<xt_u32> out;
        for (int i = 0; i < 16; i++) out.push_back(qlm_random());
        return out;
    };
    std::vector<xt_u32> a = draw(5);
    EXPECT_EQ(a, draw(5));
    EXPECT_NE(a, draw(6));
    for (xt_u32 x : a) EXPECT_LE(x, 0x7FFFFFFFu);
    // Another thread's draws do not disturb this thread's sequence.
    qlm_srand(5);
    // One draw is taken before the other thread seeds and draws, so the next draw here must still
    // be a[1]; a shared generator would have moved on.
    xt_u32 first = qlm_random();
    std::thread th([] {
        qlm_srand(99);
        for (int i = 0; i < 100; i++) qlm_random();
    });
    th.join();
    EXPECT_EQ(qlm_random(), a[1]);
    EXPECT_EQ(first, a[0]);
}

TEST(OsLib, AtomicsAndCompareExchange)
{
    qlm_atomic_t a = QLM_ATOMIC_INIT(5);
    EXPECT_EQ(qlm_atomic_inc_return(&a), 6);
    // The answer is the value found, stored or not, so both calls give 6; only the read of 9
    // afterwards shows that the second one stored.
    EXPECT_EQ(qlm_atomic_cmpxchg(&a, 5, 9), 6) << "no store when the old value differs";
    EXPECT_EQ(qlm_atomic_cmpxchg(&a, 6, 9), 6);
    EXPECT_EQ(qlm_atomic_read(&a), 9);
    qlm_atomic_set(&a, 1);
    EXPECT_TRUE(qlm_atomic_dec_and_test(&a));
    volatile xt_u32 w = 3;
    EXPECT_EQ(linux_cmpxchg_u32(&w, 3, 4), 3u);
    EXPECT_EQ(linux_cmpxchg_u32(&w, 3, 5), 4u);
    EXPECT_EQ(qlm_sync_fetch(&w), 4u);
    qlm_sync_set_32bit(&w, 11);
    EXPECT_EQ(w, 11u);
    qlm_atomic64_t b = QLM_ATOMIC_INIT(1LL << 40);
    qlm_atomic64_add(2, &b);
    EXPECT_EQ(qlm_atomic64_read(&b), (1LL << 40) + 2);
}

TEST(OsLib, ListHeadsLinkAndUnlink)
{
    struct Item {
        int v;
        qlm_list_head link;
    } items[3] = {{1, {}}, {2, {}}, {3, {}}};
    qlm_list_head head;
    QLM_INIT_LIST_HEAD(&head);
    EXPECT_TRUE(qlm_list_empty(&head));
    for (Item &i : items) qlm_list_add_tail(&i.link, &head);
    qlm_list_del(&items[1].link);
    qlm_list_del(&items[1].link);  // a second unlink is harmless
    std::vector<int> seen;
    qlm_list_head *pos;
    qlm_list_for_each(pos, &head) seen.push_back(qlm_list_entry(pos, Item, link)->v);
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

}  // namespace
