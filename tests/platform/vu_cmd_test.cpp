// The vendor debug commands of a running drive through the driver's ioctl:
// the command table and its listing, the gate and the capability check,
// every row in both forms with bad and good arguments (never writing past
// the caller's output area), the range checks and the switches, and the
// LBA translation of written data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_mgmt.h"
#include "driver/qlmv_vu.h"
#include "feature.h"
#include "gc.h"
#include "meta_data_verify.h"
#include "qlm_drv_query.h"
#include "blk_meta.h"
#include "master_table.h"
#include "vendor_blk.h"
#include "platform/drive_process.h"
#include "qlm_space_acct.h"
#include "qlm_vu.h"
#include "wear_level.h"

namespace {

// Counted in 4-KiB blocks, while qlmv_blk_rw takes 512-byte sectors, hence the factor of 8 on
// block numbers below. Valid LBAs end at kLbas - 1, so kLbas itself serves as the first one past
// the drive.
constexpr xt_u64 kLbas = 20480;
// Output areas are prefilled with this byte. If it is still there after a command, the command did
// not write that far.
constexpr xt_u8 kCanary = 0xA5;

// Each test gets a running drive with the gate open and the capability granted, so a refusal seen
// in a test comes from the command itself unless the test closes one of the two.
class VuCmd : public DriveProcess {
protected:
    qlm_mul_drv *d() { return hd_->blk_ftl; }
    // The capability setting goes back to -1 before the base class tears the drive down, so
    // neither the 1 of SetUp nor the 0 of the gate test carries over into a later test of the same
    // process.
    void stop_process() override
    {
        qlm_os_set_capable(-1);
        DriveProcess::stop_process();
    }
    // The order matters: the block FTL needs the running process, and block I/O needs the FTL.
    // map_ is read here, so a derived fixture has to choose its map kind before SetUp runs.
    void SetUp() override
    {
        DriveProcess::SetUp();
        ASSERT_EQ(start_process(), NO_ERROR);
        ASSERT_EQ(qlmv_blk_ftl_start(hd(), map_), NO_ERROR);
        ASSERT_EQ(qlmv_blk_io_start(hd(), kLbas), NO_ERROR);
        qlm_os_set_capable(1);
        qlmv_vu_gate(hd(), 1);
    }
    xt_u32 map_ = 1;   // the map kind the drive is built with
    // Runs command `id` in the text form: the command's answer.
    xt_64 text(xt_u64 id, const char *args, int *ioctl_rc = nullptr)
    {
        qlm_vu_ioctl_rec r{};
        r.param.func_id = id;
        // Copying one byte less than the buffer holds keeps the last byte of the zeroed record as
        // the terminator, even for an overlong argument string.
        std::strncpy(reinterpret_cast<char *>(r.param.cmdline_buf), args, sizeof r.param.cmdline_buf - 1);
        // An arbitrary marker: finding it unchanged after the ioctl shows that the text form
        // reports through status only.
        r.param.result = 0x1234;
        const int rc = qlmv_blk_ioctl(hd(), IOCTL_VU_CMD, reinterpret_cast<unsigned long>(&r));
        // A caller that passes ioctl_rc expects that the ioctl itself may fail; for the others a
        // nonzero return is a test failure.
        if (ioctl_rc) *ioctl_rc = rc;
        else EXPECT_EQ(rc, 0);
        if (id != 0) {
            EXPECT_EQ(r.param.result, 0x1234u) << "the text form leaves result alone, id " << id;
        }
        return r.status;
    }
    // Runs command `id` in the structured form with `in` and an output area of
    // `out.size()` bytes; the result word in *result.
    xt_64 script(xt_u64 id, const void *in, size_t in_len, std::vector<xt_u8> &out, xt_u64 *result = nullptr)
    {
        // The input buffer is 64 bytes whatever in_len says, zero behind the caller's data, so a
        // handler that reads a whole argument record finds zeros there. in_len must not exceed 64.
        std::vector<xt_u8> inbuf(64, 0);
        if (in_len) std::memcpy(inbuf.data(), in, in_len);
        qlm_vu_ioctl_rec r{};
        r.param.func_id = id;
        r.param.databuf_in_addr = reinterpret_cast<xt_u64>(inbuf.data());
        r.param.databuf_insize = in_len;
        r.param.databuf_out_addr = reinterpret_cast<xt_u64>(out.data());
        // The whole vector is declared as output room. Tests that need guard bytes behind the area
        // therefore build their own record.
        r.param.databuf_outsize = out.size();
        r.param.result = 0x1234;
        EXPECT_EQ(qlmv_blk_ioctl(hd(), IOCTL_VU_CMD, reinterpret_cast<unsigned long>(&r)), 0);
        if (result) *result = r.param.result;
        return r.status;
    }
    // Passes the arguments as consecutive 32-bit words, 16 at the most to fit the input buffer of
    // script(). *outp receives the full 64-byte output area, from which callers copy the leading
    // words they need.
    xt_64 script32(xt_u64 id, std::vector<xt_u32> in, xt_u64 *result = nullptr, std::vector<xt_u8> *outp = nullptr)
    {
        std::vector<xt_u8> out(64, 0);
        const xt_64 rc = script(id, in.data(), in.size() * 4, out, result);
        if (outp) *outp = out;
        return rc;
    }
    // Takes the console text away as it returns it. Tests call it with the result unused to drop
    // earlier output, so that the next search sees only what the following command printed.
    std::string log() { return qlm_os_console_take(); }
    // The FPGA temperature "gettemp" answers, whole degrees.
    xt_u32 fpga_temp()
    {
        std::vector<xt_u8> out(16, 0);
        xt_u64 res = 0;
        EXPECT_EQ(script(36, nullptr, 0, out, &res), 0);
        xt_u32 v[4];
        std::memcpy(v, out.data(), 16);
        // The answer is four 32-bit words, and the FPGA figure is the last of them.
        return v[3];
    }
    // The FPGA temperature the health features report, Kelvin.
    xt_u32 kelvin_now()
    {
        xt_u32 k = 0;
        EXPECT_EQ(rvn_get_feature(d()->rvn_devID, FEAT_OP_FPGA_tmp, &k), NO_ERROR);
        return k;
    }
    // Looks a command up by name up to the terminating row, so tests need not repeat the id
    // numbers. The result is null for a name that is not in the table.
    static const vu_row *row(const char *name)
    {
        for (const vu_row *r = g_vu_table; r->id != VU_INVALID_FUNCTION_ID; r++)
            if (!std::strcmp(r->name, name)) return r;
        return nullptr;
    }
    // The name has to be one from the table. The cast on the id selects the overload that takes a
    // number.
    xt_64 text(const char *name, const char *args) { return text((xt_u64)row(name)->id, args); }
};

// Walks the table to its terminator and checks the limits a row must keep. A new command changes
// the row count and possibly the last name, so the figures below must be updated with it.
TEST(VuTable, RowsAreUniqueAndTheReservedIdsAreAbsent)
{
    std::set<int> ids;
    std::set<std::string> names;
    int n = 0;
    for (const vu_row *r = g_vu_table; r->id != VU_INVALID_FUNCTION_ID; r++, n++) {
        // insert() reports false in .second when the value is already in the set, which is how a
        // duplicate id or name shows up.
        EXPECT_TRUE(ids.insert(r->id).second) << r->name;
        EXPECT_TRUE(names.insert(r->name).second) << r->name;
        EXPECT_LT(std::strlen(r->name), 32u);
        EXPECT_LT(std::strlen(r->help), 128u) << r->name;
        // rfind with position 0 can match only at the start, so this requires each help text to
        // begin with two tabs and a blank.
        EXPECT_EQ(std::string(r->help).rfind("\t\t ", 0), 0u) << r->name;
        EXPECT_NE(r->handler, nullptr) << r->name;
        EXPECT_GE(r->id, 0);
        EXPECT_LE(r->id, 154);
    }
    // n counts the rows before the terminator, so index 123 is the last command and index 124 the
    // terminator with its null handler.
    EXPECT_EQ(n, 124);
    EXPECT_EQ(g_vu_table[124].handler, nullptr);
    EXPECT_STREQ(g_vu_table[0].name, "ls");
    EXPECT_STREQ(g_vu_table[123].name, "setmpagegcpad");
    // 124 distinct ids between 0 and 154 leave 31 numbers free. These 13 must stay free, so a new
    // command may not take one of them.
    for (int reserved : {30, 49, 52, 70, 118, 119, 128, 129, 130, 140, 141, 142, 143}) EXPECT_EQ(ids.count(reserved), 0u);
}

// qlm_sscanf reads one value and returns the position behind its token, so a handler can chain
// calls over an argument string. Null means that no value was read.
TEST(VuScanner, BlanksSeparateTabsDoNot)
{
    int a = 0, b = 0;
    const char *t = "  12    34";
    const char *p = qlm_sscanf(t, "%d", &a);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p = qlm_sscanf(p, "%d", &b), nullptr);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    // p stands at the end of the string after the 34, and an exhausted string is a failure rather
    // than a zero value.
    EXPECT_EQ(qlm_sscanf(p, "%d", &b), nullptr) << "nothing left";
    p = qlm_sscanf("7", "%d", &a);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0);
    EXPECT_EQ(qlm_sscanf(p, "%d", &a), nullptr);
    unsigned x = 0;
    p = qlm_sscanf("0x1f\t5", "%x", &x);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(x, 0x1fu);
    // The number ends at the tab and gives 0x1f, but the position moves on to the next blank or
    // the end, so the 5 is swallowed with the token.
    EXPECT_EQ(*p, 0) << "a tab is part of the token";
    // Null input is accepted and gives null again, so the result of a failed call can be passed
    // straight into the next one.
    EXPECT_EQ(qlm_sscanf(nullptr, "%d", &a), nullptr);
    EXPECT_EQ(qlm_sscanf("zz", "%d", &a), nullptr);
}

TEST_F(VuCmd, ListingCopiesTheTableOnlyIntoRoomForAllOfIt)
{
    std::vector<xt_u8> out(VU_TABLE_BYTES + 16, kCanary);
    // The area offered to the command is one byte too short for the table. The 16 bytes behind it
    // are guard bytes that catch a copy made in spite of that.
    std::vector<xt_u8> small(VU_TABLE_BYTES - 1 + 16, kCanary);
    xt_u64 res = 0;
    {
        // Built by hand because script() would declare the whole vector as room, guard bytes
        // included. func_id stays 0 from the initialisation, which is the listing command.
        qlm_vu_ioctl_rec r{};
        r.param.databuf_out_addr = reinterpret_cast<xt_u64>(small.data());
        r.param.databuf_outsize = VU_TABLE_BYTES - 1;
        ASSERT_EQ(qlmv_blk_ioctl(hd(), IOCTL_VU_CMD, reinterpret_cast<unsigned long>(&r)), 0);
        EXPECT_EQ(r.status, 0);
        // Too little room does not show in the status, which stays 0. Only the all-ones result
        // word tells the caller.
        EXPECT_EQ(r.param.result, ~0ull);
        EXPECT_EQ(small, std::vector<xt_u8>(small.size(), kCanary)) << "nothing copied";
    }
    // Drops the 16 spare bytes so that script() declares exactly VU_TABLE_BYTES, the smallest room
    // that is accepted.
    out.resize(VU_TABLE_BYTES);
    EXPECT_EQ(script(0, nullptr, 0, out, &res), 0);
    const auto *rows = reinterpret_cast<const vu_handler_table_t *>(out.data());
    for (int i = 0; i < VU_TABLE_ROWS; i++) {
        // The table's handlers are not null, yet the listing gives 0 in their place: function
        // addresses are not handed to the caller.
        EXPECT_EQ(rows[i].vu_handler, 0u);
        EXPECT_EQ(rows[i].vu_funcid, g_vu_table[i].id);
        EXPECT_STREQ(rows[i].vu_name, g_vu_table[i].name);
    }
    // The terminator is copied too, so a reader of the listing can stop at id -1 without knowing
    // the row count.
    EXPECT_EQ(rows[124].vu_funcid, -1);
    EXPECT_EQ(rows[124].vu_name[0], 0);
    log();
    // The cast is needed: a plain 0 is also a null pointer constant, and the call would be
    // ambiguous between the id and the name overload.
    EXPECT_EQ(text((xt_u64)0, "x"), 0);
    const std::string l = log();
    EXPECT_NE(l.find("All VU Command:"), std::string::npos);
    EXPECT_NE(l.find("\n\tgc \t\t gc mode, En/Dis/query Task"), std::string::npos);
}

TEST_F(VuCmd, ClosedGateNonRootAndUnknownIds)
{
    // This trigger is the witness for the whole test. Command 64 with "0 777" sets it, so an
    // unchanged value means that the handler did not run.
    const xt_u32 start = d()->gc_start_trigger;
    qlmv_vu_gate(hd(), 0);
    log();
    // A known id (64), a reserved one (30) and one past the table (155) get the same answer 128,
    // so a closed gate says nothing about which commands exist.
    for (xt_u64 id : {64ull, 30ull, 155ull}) EXPECT_EQ(text(id, "0 777"), 128);
    EXPECT_NE(log().find("-->>VU function is closed"), std::string::npos);
    EXPECT_EQ(d()->gc_start_trigger, start) << "no handler ran";

    qlmv_vu_gate(hd(), 1);
    qlm_os_set_capable(0);
    int rc = 0;
    text(64, "0 777", &rc);
    // Without the capability the ioctl itself fails with -13 (EACCES), unlike the closed gate,
    // where the ioctl succeeds and the refusal is in the status.
    EXPECT_EQ(rc, -13);
    EXPECT_EQ(d()->gc_start_trigger, start);
    qlm_os_set_capable(1);

    // The last value has 64 in its low 32 bits. It must not be found, which proves that the id is
    // compared in full width and not cut to 32 bits first.
    for (xt_u64 id : {30ull, 155ull, 0xFFFFFFFFull, (1ull << 32) | 64}) {
        // An unknown id still gives status 0, so the console message is the only sign that nothing
        // was run.
        EXPECT_EQ(text(id, "0 777"), 0);
        EXPECT_NE(log().find("!!! VU command not found,func id:"), std::string::npos);
    }
    EXPECT_EQ(d()->gc_start_trigger, start);
    // The same arguments now take effect, which shows that the earlier calls were stopped by the
    // checks and not by a bad argument string.
    EXPECT_EQ(text(64, "0 777"), 0);
    EXPECT_EQ(d()->gc_start_trigger, 777u);
}

// Every row in both forms: text that does not parse is refused and changes
// nothing; zero arguments and an all-ones record run without writing past the
// caller's output area.
TEST_F(VuCmd, EveryRowInBothFormsStaysInsideTheCallersArea)
{
    // Commands whose zero arguments would change the drive's data or media.
    const std::set<std::string> harmful = {"markbb", "mpeh", "earlyswitch", "ersblk", "dblprog", "injecterr",
                                           "setreadonly", "scrub", "startcp"};
    for (const vu_row *r = g_vu_table; r->id != VU_INVALID_FUNCTION_ID; r++) {
        SCOPED_TRACE(r->name);
        const xt_u32 start = d()->gc_start_trigger;
        // Rows with an empty text format take no arguments in this form, so there is nothing to
        // parse and nothing to refuse.
        if (r->tfmt[0]) {
            const xt_64 rc = text((xt_u64)r->id, "zz");
            EXPECT_TRUE(rc == -14 || rc == ERROR_UNKNOWN || rc == 0) << rc;
            EXPECT_EQ(d()->gc_start_trigger, start);
        }
        for (xt_u8 fill : {(xt_u8)0xFF, (xt_u8)0}) {
            if (fill == 0 && harmful.count(r->name)) continue;
            std::vector<xt_u8> in(64, fill);
            // A room of 3 bytes is too small for even one 32-bit word, and 4096 is ample. Both are
            // followed by 64 guard bytes.
            for (size_t room : {(size_t)3, (size_t)4096}) {
                std::vector<xt_u8> out(room + 64, kCanary);
                // Filled in by hand so that databuf_outsize can be smaller than the buffer behind
                // it, which keeps the guard bytes out of the declared area.
                qlm_vu_ioctl_rec q{};
                q.param.func_id = (xt_u64)r->id;
                q.param.databuf_in_addr = reinterpret_cast<xt_u64>(in.data());
                q.param.databuf_out_addr = reinterpret_cast<xt_u64>(out.data());
                q.param.databuf_outsize = room;
                // These three act on a superblock named in the first bytes. Filling 8 bytes with
                // 0x7F makes the 32-bit number 0x7F7F7F7F, or 2,139,062,143, so the command finds
                // no such block to change.
                if (fill == 0xFF && (!std::strcmp(r->name, "ersblk") || !std::strcmp(r->name, "markbb") ||
                                     !std::strcmp(r->name, "dblprog")))
                    std::memset(in.data(), 0x7F, 8);  // a superblock beyond the card
                // The command's own status is not looked at, because it differs from row to row.
                // What counts is that the ioctl returns 0 and the guard bytes survive.
                ASSERT_EQ(qlmv_blk_ioctl(hd(), IOCTL_VU_CMD, reinterpret_cast<unsigned long>(&q)), 0);
                for (size_t k = room; k < out.size(); k++) ASSERT_EQ(out[k], kCanary) << "byte " << k;
            }
        }
    }
    log();
}

TEST_F(VuCmd, RangeChecksRefuseAndChangeNothing)
{
    const xt_u32 sensor = fpga_temp();
    // Blocks are numbered from 0, so nb is the first invalid number and nb - 1 the last valid one.
    // Both sides of the limit are tried.
    const xt_u32 nb = d()->card_info.num_blk;
    ASSERT_GT(nb, 2u);
    log();
    EXPECT_EQ(text("geterasecount", std::to_string(nb).c_str()), -14);
    EXPECT_NE(log().find("!! Invalid block number:" + std::to_string(nb) + ", maxmum block number is:" +
                         std::to_string(nb - 1) + "!"),
              std::string::npos);
    EXPECT_EQ(text("geterasecount", std::to_string(nb - 1).c_str()), 0);
    xt_u64 res = 0;
    EXPECT_EQ(script32(3, {nb}, &res), -14);
    // The result word carries the status as an unsigned 32-bit value: -14 becomes 0xFFFFFFF2 with
    // the upper half zero, not a sign-extended 64-bit number.
    EXPECT_EQ(res, 0xFFFFFFF2u);

    log();
    // Both the ce and the channel argument are out of range here, so the log shows which check
    // comes first and that the second one is not reached.
    EXPECT_EQ(text("getreadcount", "0 99 99 0 0"), -14);
    const std::string l = log();
    EXPECT_NE(l.find("!! Invalid ce:99"), std::string::npos);
    EXPECT_EQ(l.find("!! Invalid ch:"), std::string::npos) << "only the first failed check is reported";

    EXPECT_EQ(text("settempsensor", "1 121"), ERROR_UNKNOWN);
    EXPECT_NE(log().find("temp_val should be 0~120 "), std::string::npos);
    EXPECT_EQ(fpga_temp(), sensor) << "a refused override changes nothing";
    EXPECT_EQ(text("setavailspare", "1 101"), ERROR_UNKNOWN);
    // 100 is the highest value accepted, one below the 101 refused before.
    EXPECT_EQ(text("setavailspare", "1 100"), 0);

    EXPECT_EQ(text("markbb", "1000"), -14);
    EXPECT_NE(log().find("!! Invalid argument (type)!"), std::string::npos);
    EXPECT_EQ(text("markbb", "1000 2"), -14);
    EXPECT_NE(log().find("!! Invalid type: 0x2h"), std::string::npos);

    EXPECT_EQ(text("rdpba", "5 0"), ERROR_UNKNOWN);
    EXPECT_NE(log().find("Read Error"), std::string::npos);
    EXPECT_EQ(text("seterasecount", "3"), -14) << "a second argument is missing";
}

// The temperature override stands in for the sensor in what the drive
// reports (the vendor query and the SMART figure) until it is cleared.
TEST_F(VuCmd, TemperatureOverrideStandsInForTheSensorUntilCleared)
{
    const xt_u32 sensor = fpga_temp();
    const xt_u32 kelvin = kelvin_now();
    // The two ends of the accepted range and a value between them. 0 is a real override as well,
    // so the flag and not the value decides whether the sensor is replaced.
    for (xt_u32 v : {0u, 55u, 120u}) {
        log();
        EXPECT_EQ(text("settempsensor", ("1 " + std::to_string(v)).c_str()), 0) << v;
        EXPECT_NE(log().find("vu set temp. flag: 1 val: " + std::to_string(v)), std::string::npos);
        EXPECT_EQ(fpga_temp(), v);
        // The health feature reports whole Kelvin with an offset of 273, so an override of 55
        // reads back as 328.
        EXPECT_EQ(kelvin_now(), v + 273);
    }
    EXPECT_EQ(script32(88, {0, 0}), 0) << "the structured form clears it";
    EXPECT_EQ(fpga_temp(), sensor);
    EXPECT_EQ(kelvin_now(), kelvin);
}

TEST_F(VuCmd, GcAndWearLevellingSwitches)
{
    // The first argument picks the delay, 0 for vu_mlog_udelay and 1 for vu_clen_udelay. 5,000,000
    // is the largest value taken, and one more is refused and leaves the old value standing.
    EXPECT_EQ(text("gcdelay", "0 5000000"), 0);
    EXPECT_EQ(d()->vu_mlog_udelay, 5000000u);
    EXPECT_EQ(text("gcdelay", "0 5000001"), ERROR_UNKNOWN);
    EXPECT_NE(log().find("delay too long"), std::string::npos);
    EXPECT_EQ(d()->vu_mlog_udelay, 5000000u);
    EXPECT_EQ(text("gcdelay", "1 7"), 0);
    EXPECT_EQ(d()->vu_clen_udelay, 7u);
    // Clears the long delay again so that it does not slow down the rest of the test.
    EXPECT_EQ(text("gcdelay", "0 0"), 0);

    EXPECT_EQ(text("gcstopflag", "0 2"), -14);
    EXPECT_NE(log().find("!! Invalid argument! sub_op: 0, stop_flag: 2"), std::string::npos);
    // The fixture does not insist on a GC context, so the check that the refused flag left
    // collection running is made only when there is one.
    if (auto *gc = static_cast<gc_t *>(d()->gc)) {
        EXPECT_EQ(gc_held(gc), 0u);
    }
    xt_u64 res = 0;
    std::vector<xt_u8> out;
    EXPECT_EQ(script32(77, {1}, &res, &out), 0);
    EXPECT_EQ(res, 0u);

    // On success this command answers with the flag it has just set, so a status of 1 is not an
    // error here.
    EXPECT_EQ(text("stopmigration", "1"), 1);
    EXPECT_EQ(text("stopmigration", "0"), 0);
    EXPECT_EQ(qlm_atomic_read(&d()->vu_dbg.vu_stop_migration), 0);
    EXPECT_EQ(qlm_atomic_read(&d()->vu_dbg.vu_stop_eh_write), 0);
    EXPECT_EQ(text("stopehwrite", "2"), -14);

    EXPECT_EQ(script32(18, {1}), 0);
    // Operation 1 switches the mode on, and operation 2 returns the current state in the first
    // output word.
    EXPECT_EQ(script32(18, {2}, &res, &out), 0);
    xt_u32 on = 0;
    std::memcpy(&on, out.data(), 4);
    EXPECT_EQ(on, 1u);
    EXPECT_EQ(script32(64, {1, 40}), 0);
    EXPECT_EQ(d()->gc_stop_trigger, 40u);
    // The previous value has to follow the new setting as well, so the test checks both fields.
    EXPECT_EQ(d()->gc_stop_trigger_prev, 40u);
    EXPECT_EQ(script32(40, {}, &res, &out), 0);
    xt_u32 th[2];
    std::memcpy(th, out.data(), 8);
    // Command 40 returns a pair of thresholds, and the second word is the stop trigger that was
    // set to 40 above.
    EXPECT_EQ(th[1], 40u);

    // The set form of the wear leveller's pairs takes type and value.
    EXPECT_EQ(script32(79, {0, 1}, &res), 0);
    EXPECT_EQ(d()->vu_dbg.vu_wl_stop_here, 1u);
    // Type 1 reads back the value stored with type 0. Type 2 is unknown and is refused with -14 in
    // the result word.
    EXPECT_EQ(script32(79, {1, 0}, &res, &out), 0);
    std::memcpy(&on, out.data(), 4);
    EXPECT_EQ(on, 1u);
    EXPECT_EQ(script32(79, {2, 0}, &res), 0);
    EXPECT_EQ(res, 0xFFFFFFF2u);
    EXPECT_EQ(text("wlstop", "0"), 0);
    EXPECT_EQ(d()->vu_dbg.vu_wl_stop_here, 0u);

    EXPECT_EQ(text("mpflushstopflag", "2"), -14);
    EXPECT_EQ(d()->vu_mpage_flush_stop_here, 0u);
    EXPECT_EQ(script32(45, {}, &res), 0);
    EXPECT_EQ(res, 1u) << "nothing left to handle";
    EXPECT_EQ(script32(47, {}, &res, &out), 0);
    xt_u32 cnt[4];
    std::memcpy(cnt, out.data(), 16);
    EXPECT_EQ(cnt[3], 2u) << "reserve";
}

TEST_F(VuCmd, LbaTranslationOfWrittenAndUnwrittenBlocks)
{
    std::vector<xt_u8> b(4096 * 4, 0x5A);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 16 * 8, (xt_u32)b.size(), b.data()), 0);
    // Reads the sector size of the drive at a fixed byte offset in the structure behind gpmem_id.
    // The offset depends on that structure's layout and has to move with it.
    const xt_32 ss = reinterpret_cast<const xt_32 &>(*(reinterpret_cast<const xt_u8 *>(d()->gpmem_id) + 63216));
    // The command takes the LBA in the drive's own sectors: block 16 is LBA 128 with 512-byte
    // sectors and LBA 16 otherwise.
    const xt_u64 lba = ss == 512 ? 16 * 8 : 16;
    std::vector<xt_u8> out(56, 0);
    xt_u64 res = 0;
    ASSERT_EQ(script(7, &lba, 8, out, &res), 0);
    xt_u64 f[7];
    std::memcpy(f, out.data(), 56);
    EXPECT_EQ(f[0], lba);
    EXPECT_NE(f[1], ~0ull) << "the map entry";
    EXPECT_NE(f[5], ~0ull) << "software PBA";
    // The software PBA is the low 36 bits of the map entry; the bits above them are not part of
    // the address.
    EXPECT_EQ(f[5], f[1] & ((1ull << 36) - 1));
    EXPECT_EQ(f[3], ~0ull);
    EXPECT_EQ(f[4], ~0ull);

    // A block never written has no entry: refused, nothing copied.
    const xt_u64 never = ss == 512 ? 4000 * 8 : 4000;
    // Refilled with the canary so that a refused query which still copied something would be seen,
    // rather than leaving the earlier answer in place.
    std::fill(out.begin(), out.end(), kCanary);
    EXPECT_EQ(script(7, &never, 8, out, &res), ERROR_UNKNOWN);
    EXPECT_EQ(res, (xt_u64)ERROR_UNKNOWN);
    EXPECT_EQ(out, std::vector<xt_u8>(56, kCanary));
    EXPECT_EQ(script(51, &lba, 8, out, &res), 0) << "flushdata of a mapped block";
    EXPECT_EQ(text("lba2pba", "zz"), -14);

    // The map's tree node of the block, and where its map page lies on
    // flash: a page not yet flushed has no location (all ones, 4101).
    const xt_u64 sec = 16 * 8;
    // Unlike the translation above, this query takes 512-byte sectors whatever the drive's sector
    // size, hence the fixed factor of 8. The zone size is at byte 8 of the 40-byte answer.
    std::vector<xt_u8> node(40, 0);
    ASSERT_EQ(script(75, &sec, 8, node, &res), 0);
    xt_u64 zone_size = 0;
    std::memcpy(&zone_size, node.data() + 8, 8);
    EXPECT_NE(zone_size, 0u);
    EXPECT_EQ(zone_size & (zone_size - 1), 0u) << "a power of two";
    const xt_u64 beyond = (d()->gmap.lba_per_drive + 1) * 8;
    EXPECT_EQ(script(75, &beyond, 8, node, &res), -14);
    std::vector<xt_u8> loc(8, 0);
    // Whether the map page has been flushed by now is not fixed, so both outcomes are accepted.
    // The status and the location must agree, though: an error goes with all ones and success with
    // a real address.
    const xt_64 rc = script(72, &lba, 8, loc, &res);
    xt_u64 at = 0;
    std::memcpy(&at, loc.data(), 8);
    EXPECT_TRUE((rc == ERROR_UNKNOWN && at == ~0ull) || (rc == 0 && at != ~0ull)) << rc;
}

// "getmetapba" of a block the host is filling: the checkpoint copies, the
// newest copy of the system tables (which is where the answer says) and the
// next one, and the map log of the block's open footer.
TEST_F(VuCmd, MetadataLocationsOfAnOpenBlock)
{
    std::vector<xt_u8> b(4096 * 4, 0x6B);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 16 * 8, (xt_u32)b.size(), b.data()), 0);
    const xt_u64 pba = qlm_l2pmap_query(d()->rvn_devID, 16) & ((1ull << 36) - 1);
    // The 76 bytes are eight 64-bit words, a 32-bit word at byte 64 and a 64-bit word at byte 68.
    // The last one is not aligned, so the fields are taken out with memcpy.
    std::vector<xt_u8> out(76, kCanary);
    xt_u64 res = 0;
    log();
    ASSERT_EQ(script(32, &pba, 8, out, &res), 0) << log();
    xt_u64 w[8];
    std::memcpy(w, out.data(), 64);
    xt_u32 one = 0;
    xt_u64 mlog = 0;
    std::memcpy(&one, out.data() + 64, 4);
    std::memcpy(&mlog, out.data() + 68, 8);
    EXPECT_EQ(one, 1u);
    xt_u64 cp[VU_CP_INFO_WORDS];
    (void)get_cp_info(d()->rvn_devID, cp);
    for (int k = 0; k < 4; k++) EXPECT_EQ(w[k], cp[k]) << "checkpoint word " << k;
    ASSERT_NE(w[4], ~0ull);
    // Words 4 and 6 are the primary addresses of the current and the next copy, and words 5 and 7
    // are their mirrors.
    EXPECT_EQ(w[5], fm_get_mirror_pba(d()->rvn_devID, w[4]));
    EXPECT_EQ(w[7], fm_get_mirror_pba(d()->rvn_devID, w[6]));
    EXPECT_GT(w[6], w[4]) << "the next copy follows the current one";
    // The current copy is the live master record as last stored.
    std::vector<xt_u8> copy(4096, 0);
    // Reads the 4-KiB unit at the answered address back from flash, which checks that the address
    // leads to the real tables and is not just plausible.
    ASSERT_EQ(fm_read_sync(d(), w[4], copy.data(), 1), NO_ERROR);
    master_map_t m;
    std::memcpy(&m, copy.data(), sizeof m);
    EXPECT_EQ(m.id, d()->gmap.pmaster->id);
    EXPECT_EQ(m.version, d()->gmap.pmaster->version);
    const xt_u32 sb = get_super_block_of_pba(d()->rvn_devID, pba);
    // The open footer exists while the superblock is still being filled. Without it the map log
    // address could not be compared with its source.
    ASSERT_NE(d()->gmap.popen_footer[sb], nullptr);
    EXPECT_EQ(mlog, static_cast<const qlm_footer_t *>(d()->gmap.popen_footer[sb])->mlog_start);
    const std::string l = log();
    EXPECT_NE(l.find("current block is not sealed, get map log entry from open footer"), std::string::npos) << l;

    const xt_u64 beyond = ~0ull;
    // The text form parses hexadecimal, so sixteen f digits give the same all-ones address as the
    // structured call below.
    EXPECT_EQ(text("getmetapba", "ffffffffffffffff"), ERROR_UNKNOWN);
    EXPECT_NE(log().find("invalid block from pba:"), std::string::npos);
    EXPECT_EQ(script(32, &beyond, 8, out, &res), ERROR_UNKNOWN);
}

// The same running drive, built with the flex map, which "getlbainfo" needs.
class VuCmdFlex : public VuCmd {
protected:
    // Set in the constructor because gtest calls SetUp afterwards, and SetUp hands map_ to the
    // block FTL.
    VuCmdFlex() { map_ = 4; }
    // "getlbainfo" of `lba` in the structured form: {pba, location, bitmap}.
    xt_64 lba_info(xt_u64 lba, xt_u64 *pba, xt_u32 *location, xt_u32 *bitmap)
    {
        // The answer is 16 bytes: the address, then two 32-bit words. If the command is refused,
        // the caller's variables receive the canary bytes, so check the status before using them.
        std::vector<xt_u8> out(16, kCanary);
        const xt_64 rc = script(151, &lba, 8, out, nullptr);
        std::memcpy(pba, out.data(), 8);
        std::memcpy(location, out.data() + 8, 4);
        std::memcpy(bitmap, out.data() + 12, 4);
        return rc;
    }
};

// "getlbainfo" answers where the flex map keeps each LBA: the address the
// map reads for it, in the primary entry's run or in an extended entry once
// part of a group was written again, and no address for a block never
// written.
TEST_F(VuCmdFlex, FlexEntryOfAnLbaFollowsTheMap)
{
    constexpr xt_u64 PBA36 = (1ull << 36) - 1;
    std::vector<xt_u8> b(4096 * 8);
    for (size_t k = 0; k < b.size(); k++) b[k] = (xt_u8)(k / 512 * 7 + k % 3);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 40 * 8, (xt_u32)b.size(), b.data()), 0);
    auto check = [&](xt_u64 lba) {
        xt_u64 pba = 0;
        xt_u32 location = 9, bitmap = 9;
        EXPECT_EQ(lba_info(lba, &pba, &location, &bitmap), 0) << lba;
        EXPECT_EQ(bitmap, 1u) << lba;
        // The expected address comes from the map's own lookup, so the test does not depend on
        // where the data was placed. An address of 36 one bits would mean that the block has none.
        EXPECT_EQ(pba, qlm_l2pmap_query(d()->rvn_devID, lba) & PBA36) << lba;
        EXPECT_NE(pba, PBA36) << lba;
        return location;
    };
    for (xt_u64 lba = 40; lba < 48; lba++) EXPECT_EQ(check(lba), 0u) << "a run written whole, lba " << lba;
    // Overwrites LBA 41 alone, with the data of another block, so the group of LBAs 40 to 43 no
    // longer lies in one run.
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 41 * 8, 4096, b.data() + 4096 * 3), 0);
    std::set<xt_u32> seen;
    for (xt_u64 lba = 40; lba < 44; lba++) seen.insert(check(lba));
    // Location 1 is an extended entry. At least one block of the group must be there; which of
    // them moved is left open.
    EXPECT_EQ(seen.count(1), 1u) << "a group written again in part keeps its blocks in extended entries";

    xt_u64 pba = 0;
    xt_u32 location = 9, bitmap = 9;
    ASSERT_EQ(lba_info(2000, &pba, &location, &bitmap), 0);
    // The answer for an unwritten block is 40 one bits, wider than the 36-bit mask used for mapped
    // blocks, so a comparison with PBA36 would not recognise it.
    EXPECT_EQ(pba, (1ull << 40) - 1) << "never written";
    EXPECT_EQ(location, 0u);
    EXPECT_EQ(bitmap, 0u);
    log();
    EXPECT_EQ(text("getlbainfo", "44"), 0);
    // This command reads its text argument as decimal and prints it in hexadecimal: 44 appears as
    // 2ch.
    EXPECT_NE(log().find("qlm_blk_ftl_vu_getlbainfo primary lba 2ch off 0 pba"), std::string::npos);
    EXPECT_EQ(lba_info(kLbas, &pba, &location, &bitmap), ERROR_UNKNOWN) << "past the drive";
}

// The base fixture uses map kind 1, for which the query is refused and the output area stays
// untouched.
TEST_F(VuCmd, FlexEntryQueryNeedsAFlexMap)
{
    const xt_u64 lba = 40;
    std::vector<xt_u8> out(16, kCanary);
    EXPECT_EQ(script(151, &lba, 8, out, nullptr), ERROR_UNKNOWN);
    EXPECT_EQ(out, std::vector<xt_u8>(16, kCanary));
}

// "lbacheck" reads the chunk the map names for an LBA and finds the LBA in
// its header: no error for written blocks, compressed or not; an LBA with no
// address counts its three errors; a chunk of another LBA is a mismatch.
TEST_F(VuCmd, LbaCheckReadsTheChunkTheMapNames)
{
    std::vector<xt_u8> b(4096 * 4);
    // The multiplicative pattern spreads over the byte range and compresses poorly, while the
    // constant fill written next compresses well, so both kinds of chunk are read back.
    for (size_t k = 0; k < b.size(); k++) b[k] = (xt_u8)((k * 2654435761u) >> 13);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 16 * 8, (xt_u32)b.size(), b.data()), 0);
    std::fill(b.begin(), b.end(), 0x21);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 32 * 8, (xt_u32)b.size(), b.data()), 0);
    log();
    // The first and the last block of each four-block run.
    for (xt_u64 lba : {16, 19, 32, 35}) {
        xt_u64 res = 7;
        std::vector<xt_u8> none;
        EXPECT_EQ(script(126, &lba, 8, none, &res), 0) << lba;
        EXPECT_EQ(res, 0u);
        const std::string l = log();
        EXPECT_EQ(l.find("cross check tool hit error"), std::string::npos) << lba << "\n" << l;
        EXPECT_NE(l.find("0 errrors are found in L2P table scanning"), std::string::npos) << l;
    }
    // "lbacheck" parses hexadecimal: fa0 is LBA 4000, which is inside the drive but was not
    // written. The status stays 0, and the errors are only counted and logged.
    EXPECT_EQ(text("lbacheck", "fa0"), 0) << "never written";
    std::string l = log();
    for (int loc : {15, 1, 9})
        EXPECT_NE(l.find("cross check tool hit error at loc " + std::to_string(loc) + "\n"), std::string::npos) << loc;
    EXPECT_NE(l.find("3 errrors are found"), std::string::npos) << l;
    EXPECT_EQ(text("lbacheck", std::to_string(kLbas).c_str()), ERROR_UNKNOWN) << "past the drive";

    // The chunk of LBA 17 read for LBA 16.
    ASSERT_NE(d()->g_mdata_vfy, nullptr);
    mdata_vfy_init_buffer(d());
    // Slot 0 is told to expect LBA 16, and then the chunk at the address of LBA 17 is read into
    // it. The buffer has to be initialised first, or the expected value would be lost.
    d()->g_mdata_vfy->lba_info[0].l2p_lba = 16;
    ASSERT_EQ(mdata_vfy_reverse_lba(d(), qlm_l2pmap_query(d()->rvn_devID, 17), nullptr), NO_ERROR);
    // The header is compared only once the read has come back, so the slot and the log may not be
    // examined before this wait.
    mdata_vfy_wait_reads_back(d());
    EXPECT_EQ(d()->g_mdata_vfy->lba_info[0].lba, 17u);
    l = log();
    // The message gives both LBAs in hexadecimal: 10h is the 16 expected and 11h the 17 found in
    // the header.
    EXPECT_NE(l.find("lba mismatchl2p-lba=10h header-lba=11h"), std::string::npos) << l;
    EXPECT_NE(l.find("cross check tool hit error at loc 19"), std::string::npos) << l;
}

TEST_F(VuCmd, CompressionRatioThresholdsAndCheckpointOps)
{
    std::vector<xt_u8> b(4096 * 8, 0);
    ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, 100 * 8, (xt_u32)b.size(), b.data()), 0);
    // Start and length in 512-byte sectors: blocks 100 to 107 are sector 800 and a length of 64.
    xt_u64 in[2] = {100 * 8, 8 * 8}, res = 0;
    std::vector<xt_u8> out(4, 0);
    ASSERT_EQ(script(105, in, 16, out, &res), 0);
    xt_u32 ratio = 0;
    std::memcpy(&ratio, out.data(), 4);
    xt_u64 bytes = 0;
    ASSERT_EQ(ext_physical(d(), in[0], in[1], &bytes), NO_ERROR);
    ASSERT_GT(bytes, 0u);
    // 51,200 is 512 bytes times 100, so the ratio is in hundredths: 64 sectors stored in 4,096
    // bytes would give 64 x 51,200 / 4,096 = 800, that is 8 to 1.
    EXPECT_EQ(ratio, (xt_u32)(in[1] * 51200 / bytes)) << "sectors x 51,200 / compressed bytes";
    in[0] = 3000 * 8;
    ASSERT_EQ(script(105, in, 16, out, &res), 0);
    std::memcpy(&ratio, out.data(), 4);
    EXPECT_EQ(ratio, 1u) << "nothing stored";
    in[1] = 0;
    EXPECT_EQ(script(105, in, 16, out, &res), ERROR_UNKNOWN);
    // The start is the first sector past the namespace, so a nonzero length is refused here for
    // its position, whereas the case before was refused for its zero length.
    in[0] = kLbas * 8;
    in[1] = 16;
    EXPECT_EQ(script(105, in, 16, out, &res), ERROR_UNKNOWN) << "a range past the namespace";

    const xt_u32 start = d()->gc_start_trigger, stop = d()->gc_stop_trigger;
    const xt_u32 wmax = get_wl_max_threshold(d()->rvn_devID);
    // Mode 0 saves the current thresholds and mode 1 below puts them back. The save must come
    // before the two changes, or the changed values would be restored.
    EXPECT_EQ(get_all_threshold(d(), 0), 0);
    EXPECT_EQ(text("setgcthd", "0 3"), 0);
    EXPECT_EQ(text("setgcthd", "1 4"), 0);
    EXPECT_EQ(get_all_threshold(d(), 1), 0);
    EXPECT_EQ(d()->gc_start_trigger, start);
    EXPECT_EQ(d()->gc_stop_trigger, stop);
    EXPECT_EQ(get_wl_max_threshold(d()->rvn_devID), wmax);

    std::vector<xt_u8> life(64, 0xEE);
    xt_u32 type = 1;
    ASSERT_EQ(script(101, &type, 4, life, &res), 0) << "the NOR form";
    xt_u32 w[16];
    std::memcpy(w, life.data(), 64);
    EXPECT_EQ(w[0], w[2]) << "B1C1 and B1C2 totals";
    EXPECT_EQ(w[4], w[6]) << "their maxima";
    EXPECT_EQ(w[8], w[0]) << "B2C1";
    type = 2;
    EXPECT_EQ(script(101, &type, 4, life, &res), ERROR_UNKNOWN);

    // An unknown checkpoint operation still returns status 0 and result 0, so the console text is
    // what tells it apart from operation 1, which does take a checkpoint.
    EXPECT_EQ(script32(56, {3}, &res), 0);
    EXPECT_EQ(res, 0u);
    EXPECT_NE(log().find("invalid cp opcode"), std::string::npos);
    EXPECT_EQ(script32(56, {1}, &res), 0);
    EXPECT_NE(log().find("checkpoint done"), std::string::npos);
}

}  // namespace
