// Device discovery helpers: the text-field parsers and the classification of
// drive devices and partitions with their sysfs range.
#include "tools_env.h"

#include "fsb_balancer.h"
#include "fsb_discovery.h"
#include "rvnlog.h"
#include "tool_env.h"

using namespace tools_test;

namespace {

TEST(Parsers, FieldsNumbersAndDeviceIds)
{
    char field[8];
    const char *rest = parse_string("  abcdefghij  next", field, sizeof(field));
    EXPECT_STREQ(field, "abcdefg"); // bounded by the field
    EXPECT_STREQ(rest, "  next");
    uint64_t dev;
    parse_dev_t(" 259:3 ", &dev);
    EXPECT_EQ(dev, makedev(259, 3));
    parse_dev_t("0:0", &dev);
    EXPECT_EQ(dev, 0u);
    uint64_t a, b;
    parse_range("0 to 2559", &a, &b);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 2559u);
    EXPECT_STREQ(parse_uint64("no digits", &a), "");
    EXPECT_EQ(a, 0u);
}

TEST(Discovery, DrivesPartitionsAndOtherDevices)
{
    ToolRoot root;
    setenv("QLM_TOOLS_ROOT", root.dir.c_str(), 1);
    write_file(root.path("/sys/block/qldv0n1/qldv0n1p2/start"), "2048\n");
    write_file(root.path("/sys/block/qldv0n1/qldv0n1p2/size"), "204800\n");
    EXPECT_EQ(fsb__set_dev_type("/dev/qldv0n1", nullptr), FSB_F_DRIVE);
    EXPECT_EQ(fsb__set_dev_type("/dev/dm-0", nullptr), 0);
    EXPECT_TRUE(is_qldv_part("/dev/qldv0n1p2"));
    EXPECT_FALSE(is_qldv_part("/dev/qldv0n1"));

    fsb__init();
    auto *p = new fsb_dev();
    snprintf(p->path, sizeof(p->path), "/dev/qldv0n1p2");
    snprintf(p->uuid, sizeof(p->uuid), "u-part");
    fsb__dev_add(p);
    EXPECT_EQ(p->flags, FSB_F_DRIVE | FSB_F_PART);
    ASSERT_NE(p->part, nullptr);
    EXPECT_EQ(p->part->number, 2u);
    EXPECT_EQ(p->part->index, 1);
    ASSERT_NE(p->part->parent, nullptr);
    EXPECT_STREQ(p->part->parent->path, "/dev/qldv0n1");
    EXPECT_EQ(p->part->pt.pt_id, 2u);
    EXPECT_EQ(p->part->pt.sec_start, 2048u);
    EXPECT_EQ(p->part->pt.cap, 204800u);
    EXPECT_EQ(p->part->pt.sec_end, 2048u + 204800u - 1);
    uint64_t start;
    EXPECT_EQ(part_startlba("/dev/qldv0n1p2", &start), 0);
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(fsb__get_dev_via_path_from_list("/dev/qldv0n1"), p->part->parent);
    fsb__init();
    unsetenv("QLM_TOOLS_ROOT");
}

// The mount scan in-process: a file system whose UUID lsblk does not show yet
// gets a udev change event; one on a device-mapper volume is listed but not
// balanced.
TEST(Discovery, MountScanAsksUdevForUnknownDevicesAndSkipsOtherDisks)
{
    ToolRoot root;
    setenv("QLM_TOOLS_ROOT", root.dir.c_str(), 1);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (root.dir + "/bin:/usr/sbin:/sbin:/usr/bin:/bin").c_str(), 1);
    for (const char *node : {"/dev/qldv0n1", "/dev/dm-0"}) {
        std::string img = root.path(node);
        write_file(img, "");
        ASSERT_EQ(truncate(img.c_str(), 8 << 20), 0);
        ASSERT_EQ(run_command({"mkfs.ext4", "-q", "-F", img}, nullptr, true), 0);
    }
    write_file(root.path("/sys/block/qldv0n1/uevent"), "");
    std::string dm_uuid = get_blk_uuid("/dev/dm-0");
    write_file(root.path("/lsblk.fsb"), dm_uuid + " dm-0 253:0\n");
    write_file(root.path("/proc/mounts"), "/dev/qldv0n1 /mnt/a ext4 rw 0 0\n/dev/dm-0 /mnt/b ext4 rw 0 0\n");
    fsb__init();
    fsb__sync_db(nullptr, nullptr);
    EXPECT_EQ(read_file(root.path("/sys/block/qldv0n1/uevent")), "change\n");
    EXPECT_EQ(fsb_mnt_list, nullptr);
    fsb_dev *dm = fsb__get_dev_from_list(dm_uuid.c_str());
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->flags & (FSB_F_DRIVE | FSB_F_PART), 0);
    EXPECT_EQ(dm->dev, makedev(253, 0));
    fsb__init();
    setenv("PATH", path.c_str(), 1);
    unsetenv("QLM_TOOLS_ROOT");
}

// A machine without udev: lsblk lists the drive with an empty UUID column;
// the UUID is read from the device itself, so that its file system is found.
TEST(Discovery, DeviceWithoutUuidInLsblkIsFoundThroughItsSuperblock)
{
    ToolRoot root;
    setenv("QLM_TOOLS_ROOT", root.dir.c_str(), 1);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (root.dir + "/bin:/usr/sbin:/sbin:/usr/bin:/bin").c_str(), 1);
    const std::string uuid = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    std::string img = root.path("/dev/qldv0n1");
    write_file(img, "");
    ASSERT_EQ(truncate(img.c_str(), 8 << 20), 0);
    ASSERT_EQ(run_command({"mkfs.ext4", "-q", "-F", "-U", uuid, img}, nullptr, true), 0);
    // A node with nothing on it, and one lsblk names that is not there.
    write_file(root.path("/dev/qldv1n1"), "");
    ASSERT_EQ(truncate(root.path("/dev/qldv1n1").c_str(), 1 << 20), 0);
    write_file(root.path("/lsblk.fsb"), "                                     qldv0n1 259:0\n"
                                        "                                     qldv1n1 259:1\n"
                                        "                                     sdz     8:0\n");
    fsb__init();
    fsb_dev *d = fsb__get_dev(uuid.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->path, "/dev/qldv0n1");
    EXPECT_EQ(d->dev, makedev(259, 0));
    EXPECT_EQ(d->flags & FSB_F_DRIVE, FSB_F_DRIVE);
    int listed = 0;
    for (fsb_dev *e = fsb_dev_list; e; e = e->next)
        listed++;
    EXPECT_EQ(listed, 1) << "only the device with a UUID is listed";
    fsb__init();
    setenv("PATH", path.c_str(), 1);
    unsetenv("QLM_TOOLS_ROOT");
}

time_t fake_now;
time_t fake_clock() { return fake_now; }

// A scan that finds no file system on a drive says so, once a minute while it
// lasts.
TEST(Discovery, ScanWithNothingToBalanceSaysSoOnceAMinute)
{
    ToolRoot root;
    setenv("QLM_TOOLS_ROOT", root.dir.c_str(), 1);
    time_t (*clock)() = rvnlog_clock;
    rvnlog_clock = fake_clock;
    fsb__init();
    const std::string line = "No mounted file system on a drive found: nothing to balance";
    struct {
        time_t at;
        bool said;
    } scans[] = {{1000, true}, {1010, false}, {1059, false}, {1060, true}, {1061, false}, {1200, true}};
    for (const auto &s : scans) {
        fake_now = s.at;
        testing::internal::CaptureStdout();
        fsb__sync_db(nullptr, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(line) != std::string::npos, s.said) << "scan at " << s.at << ": " << out;
    }
    fsb__init();
    rvnlog_clock = clock;
    unsetenv("QLM_TOOLS_ROOT");
}

} // namespace
