// Register scripts against the simulated card's registers: reads into a
// result buffer or printed sixteen a line, writes, the results of bad lines
// (with the lines before them executed), the built-in register list, and the
// NOR monitor dump of the sub-sector of the last power event.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "reg_script.h"

namespace {

class RegScript : public CardFixture {
protected:
    int run(const std::string &text, xt_u32 *mem = nullptr, size_t slots = 0)
    {
        return rvn_reg_put(dev, mem, mem ? mem + slots : nullptr, text.data(), text.data() + text.size());
    }
    static std::string reads(int n, xt_u32 addr = 0x100018)
    {
        std::string s;
        for (int i = 0; i < n; i++) s += "0x" + hex(addr) + " r reg\n";
        return s;
    }
    static std::string hex(xt_u32 v)
    {
        char b[16];
        snprintf(b, sizeof b, "%x", v);
        return b;
    }
};

TEST_F(RegScript, WritesThenReadsIntoTheResultBufferInOrder)
{
    xt_u32 mem[3] = {0xAA, 0xAA, 0xAA};
    const std::string text = "0x20000 w 0x1234 fsm\n0x20000 r fsm\n0x20004 w 0x55 fsm\n0x20004 r fsm\n";
    EXPECT_EQ(run(text, mem, 3), REG_PUT_DONE);
    EXPECT_EQ(mem[0], 0x1234u);
    EXPECT_EQ(mem[1], 0x55u);
    EXPECT_EQ(mem[2], 0xAAu);
    EXPECT_EQ(sim_reg_read(regs(), 0x20004), 0x55u);
}

TEST_F(RegScript, AFullResultBufferEndsTheScriptWithSuccess)
{
    xt_u32 mem[3] = {0, 0, 0xEE};
    sim_regs_poke(regs(), 0x20010, 7);
    EXPECT_EQ(run(reads(3, 0x20010), mem, 2), REG_PUT_DONE);
    EXPECT_EQ(mem[0], 7u);
    EXPECT_EQ(mem[1], 7u);
    EXPECT_EQ(mem[2], 0xEEu);
}

TEST_F(RegScript, PrintedValuesGoSixteenALineWithoutTrailingBlank)
{
    sim_regs_poke(regs(), 0x100018, 5);
    log();
    EXPECT_EQ(run(reads(1)), REG_PUT_DONE);
    EXPECT_TRUE(contains(log(), "       5\n"));

    EXPECT_EQ(run(reads(17)), REG_PUT_DONE);
    const std::string out = log();
    std::string sixteen;
    for (int i = 0; i < 15; i++) sixteen += "       5 ";
    sixteen += "       5\n";
    EXPECT_TRUE(contains(out, sixteen)) << out;
    EXPECT_FALSE(contains(out, "       5 \n")) << out;
}

// Every line form: a good line lets the script go on to the next one; a bad
// one gives its result and message after the lines before it ran, and
// nothing after it runs.
TEST_F(RegScript, EveryLineFormGivesItsResult)
{
    const std::string long_name(600, 'n');
    struct {
        std::string line;
        int rc;
        const char *msg;
    } cases[] = {
        {"0x20020 w 0x1 name\n", REG_PUT_DONE, nullptr},
        {"0x20020 r name\n", REG_PUT_DONE, nullptr},
        {"0x20020 r name and more words\n", REG_PUT_DONE, nullptr},
        {"0x20020 r " + long_name + "\n", REG_PUT_DONE, nullptr},
        {"0x20020 w 0x1 " + long_name + "\n", REG_PUT_DONE, nullptr},
        // Four fields with a letter other than w.
        {"0x20020 r 0x1 name\n", REG_PUT_BAD_WRITE, "rvn_reg_put: bad format: 0x20020 r 0x1 name\n"},
        {"0x20020 x 0x1 name\n", REG_PUT_BAD_WRITE, "rvn_reg_put: bad format: 0x20020 x 0x1 name\n"},
        // Three fields with a letter other than r (a write without its
        // name is one).
        {"0x20020 x name\n", REG_PUT_BAD_READ, "rvn_reg_put: bad format: 0x20020 x name\n"},
        {"0x20020 w name\n", REG_PUT_BAD_READ, "rvn_reg_put: bad format: 0x20020 w name\n"},
        {"0x20020 w 0x1\n", REG_PUT_BAD_READ, "rvn_reg_put: bad format: 0x20020 w 0x1\n"},
        // Neither form.
        {"0x20020 r\n", REG_PUT_UNSUPPORTED, "rvn_reg_put: unsupported format: 0x20020 r\n"},
        {"20020 r name\n", REG_PUT_UNSUPPORTED, "rvn_reg_put: unsupported format: 20020 r name\n"},
        {"hello world\n", REG_PUT_UNSUPPORTED, "rvn_reg_put: unsupported format: hello world\n"},
        {"\n", REG_PUT_UNSUPPORTED, "rvn_reg_put: unsupported format: \n"},
        // No '\n' before the end of the text (or before its first NUL).
        {"0x20020 r name", REG_PUT_INCOMPLETE, "rvn_reg_put: corrupted or incomplete input"},
        {std::string("0x20020 w 0x1 name") + '\0' + "\n", REG_PUT_INCOMPLETE,
         "rvn_reg_put: corrupted or incomplete input"},
    };
    for (const auto &c : cases) {
        sim_regs_poke(regs(), 0x20024, 0);
        sim_regs_poke(regs(), 0x20020, 0);
        log();
        // A line without its newline can only be the last one.
        const std::string after = c.rc == REG_PUT_INCOMPLETE ? "" : "0x20024 w 0x3 after\n";
        const std::string text = "0x20024 w 0x9 first\n" + c.line + after;
        const std::string what = c.line.substr(0, 40);
        EXPECT_EQ(run(text), c.rc) << what;
        const std::string out = log();
        if (c.msg) {
            EXPECT_TRUE(contains(out, c.msg)) << what << out;
        }
        // The line after runs only when the script goes on.
        EXPECT_EQ(sim_reg_read(regs(), 0x20024), c.rc == REG_PUT_DONE ? 0x3u : 0x9u) << what;
        // A refused write line writes nothing.
        if (c.rc != REG_PUT_DONE) {
            EXPECT_EQ(sim_reg_read(regs(), 0x20020), 0u) << what;
        }
    }
    EXPECT_EQ(sim_reg_read(regs(), 0x20020), 0u);
    run("0x20020 w 0x1 " + long_name + "\n");
    EXPECT_EQ(sim_reg_read(regs(), 0x20020), 1u);
}

TEST_F(RegScript, TextEndsAtItsFirstNulAndIsLeftAsGiven)
{
    std::string text = "0x20030 w 0x1 a\n";
    text.push_back('\0');
    text += "0x20030 w 0x2 b\n";
    const std::string before = text;
    EXPECT_EQ(run(text), REG_PUT_DONE);
    EXPECT_EQ(sim_reg_read(regs(), 0x20030), 1u);
    EXPECT_EQ(text, before);
    EXPECT_EQ(run(""), REG_PUT_DONE);
}

TEST_F(RegScript, BuiltInListHasItsOperationsAndRunsToTheLogFile)
{
    size_t len = 0;
    char *list = reg_dump_list(&len);
    ASSERT_NE(list, nullptr);
    size_t lines = 0;
    for (size_t i = 0; i < len; i++) lines += list[i] == '\n';
    EXPECT_EQ(lines, 14965u);
    EXPECT_EQ(std::string(list, 24), "0x8018 r pcie_link_statu");
    xt_u32 first[2];
    EXPECT_EQ(rvn_reg_put(dev, first, first + 2, list, list + len), REG_PUT_DONE);
    qlm_vfree(list);

    char tmpl[] = "/tmp/qlm_regdump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(qlm_os_set_log_dir(tmpl), 0);
    print_reg(dev);
    const std::string path = std::string(tmpl) + "/" + qlm_os_log_file_name(QLM_LOG_REG);
    std::string found;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) found.append(buf, n);
        fclose(f);
    }
    EXPECT_TRUE(contains(found, "Start dumping qlmdriver registers, devid"));
    EXPECT_TRUE(contains(found, "End of qlmdriver registers\n"));
    EXPECT_FALSE(contains(log(), "rvn_reg_put() returns"));
    EXPECT_GT(std::count(found.begin(), found.end(), '\n'), 14965 / 2 / 16);
    std::remove(path.c_str());
    rmdir(tmpl);
}

TEST_F(RegScript, NorDumpReadsTheSubSectorOfTheLastPowerEvent)
{
    bm().pf_cnt = 3;
    bm().gsd_cnt = 15;
    std::vector<xt_u32> rec(64, 0);
    rec[0] = 0x5A5A0001;
    rec[16 + 15] = 0xC60;
    ASSERT_EQ(sim_nor_erase(nor(), 0x07FE1000, 4096), NO_ERROR);
    ASSERT_EQ(sim_nor_program(nor(), 0x07FE1000, 256, rec.data()), NO_ERROR);
    log();
    EXPECT_EQ(nor_flash_dump(ccp(), 16, node), 0u);
    const std::string out = log();
    EXPECT_TRUE(contains(out, "read NOR addr: 0x7fe1000 sub_sector_num 1\n")) << out.substr(0, 400);
    EXPECT_TRUE(contains(out, "read NOR addr: 0x7fe1040 \n"));
    EXPECT_TRUE(contains(out, "signature = 0x5a5a0001 \n"));
    EXPECT_TRUE(contains(out, "p1_mon_c60 = 0xc60 \n"));
    EXPECT_TRUE(contains(out, "DUMMY = 0x"));
    EXPECT_TRUE(contains(out, "read NOR addr: 0x7fe1fc0 \n"));

    // No power event yet: nothing was stored, nothing is read.
    bm().pf_cnt = bm().gsd_cnt = 0;
    EXPECT_EQ(nor_flash_dump(ccp(), 16, node), 0u);
    EXPECT_FALSE(contains(log(), "read NOR addr"));
    bm().gsd_cnt = 1;
    EXPECT_LT((xt_32)nor_flash_dump(ccp(), 16, "/dev/qlmv31"), 0);
    EXPECT_TRUE(contains(log(), "Can't open /dev/qlmv31\n"));
}

}  // namespace
