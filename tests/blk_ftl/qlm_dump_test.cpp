// The console hex dump: lines of 16 bytes or of 8 values of 2 or 4 bytes,
// each led by its address; a length that ends inside a line prints what is
// left and reads nothing past the buffer.
#include "qlm_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "os/os_control.h"

namespace {

std::string addr(const void *p)
{
    char s[24];
    std::snprintf(s, sizeof s, "0x%16llx: ", (unsigned long long)(uintptr_t)p);
    return s;
}

TEST(QlmDump, EachWidthPrintsWholeLinesThenWhatIsLeft)
{
    alignas(8) xt_u8 buf[40];
    for (xt_u32 i = 0; i < sizeof buf; i++) buf[i] = (xt_u8)i;
    struct kase {
        DUMP_WIDTH_T w;
        xt_u32 len;
        std::string first, last;
        xt_u32 last_at;
    } cases[] = {
        {DW_CHAR, 20, "000102030405060708090a0b0c0d0e0f ", "10111213 ", 16},
        {DW_SHORT, 18, " 0100 0302 0504 0706 0908 0b0a 0d0c 0f0e", " 1110", 16},
        {DW_INT, 40, " 03020100 07060504 0b0a0908 0f0e0d0c 13121110 17161514 1b1a1918 1f1e1d1c",
         " 23222120 27262524", 32},
    };
    for (const kase &k : cases) {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
        qlm_dump_buf(nullptr, buf, k.len, k.w);
        const std::string out = qlm_os_console_take();
        qlm_os_console_capture(false);
        char head[80];
        std::snprintf(head, sizeof head, "Dump buffer, addr:0x%16llx, len:0x%x(dec:%d)\n\n",
                      (unsigned long long)(uintptr_t)buf, k.len, (int)k.len);
        EXPECT_EQ(out.find(head), 0u) << out;
        EXPECT_NE(out.find(addr(buf) + k.first + "\n"), std::string::npos) << k.w << "\n" << out;
        EXPECT_NE(out.find(addr(buf + k.last_at) + k.last + "\n"), std::string::npos) << k.w << "\n" << out;
    }
}

}  // namespace
