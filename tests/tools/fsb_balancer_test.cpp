// The balancer: its zone decision in-process on the worked figures, and the
// real daemon run against a test mount (a tmpfs in a private mount namespace)
// whose drive answers come from the seam. The daemon balances every 3 s times
// its level (3 at first) and scans the mounts every 10 s, in real time.
#include "tools_env.h"

#include "fsb_balancer.h"
#include "tool_env.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <x86intrin.h>

using namespace tools_test;

namespace {

// How long a test waits for a line of the daemon: its mount scan runs every
// 10 s and its balancer every 3 s, on a machine that may be busy.
constexpr int kDaemonWaitMs = 45000;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MARGIN = 1 * GiB; // the daemon keeps 1 GiB of every drive answer back

// ---- zone decision, in-process ----

class Zone : public ::testing::Test {
protected:
    ToolRoot root; // dirty bytes 0
    uint8_t shared[8] = {0, 85};
    fsb_dev dev{};
    fsb_mnt mnt{};

    void SetUp() override
    {
        setenv("QLM_TOOLS_ROOT", root.dir.c_str(), 1);
        fsb_shared = shared;
        dev.fs.phy_space = 1024 * GiB / 512;
        dev.fs.user_space = 2048 * GiB / 512;
        dev.ratio = 256;
        mnt.dev = &dev;
        mnt.st.f_bsize = 4096;
        mnt.st.f_blocks = 2048 * GiB / 4096;
        mnt.st.f_bfree = 800 * GiB / 4096;
        fsb_zone__adjust(&mnt);
    }
    void TearDown() override
    {
        fsb_shared = nullptr;
        unsetenv("QLM_TOOLS_ROOT");
    }
    uint64_t next(uint64_t dev_free)
    {
        mnt.dev_free = dev_free;
        return fsb_zone__next_eat_space(&mnt);
    }
};

TEST_F(Zone, WorkedExampleThresholdsAndZones)
{
    EXPECT_EQ(dev.zone.green_fs, 15 * 2048 * GiB / 100);
    EXPECT_EQ(dev.zone.green_cap, 15 * 1024 * GiB / 100);
    EXPECT_EQ(dev.zone.yellow_cap, 12 * 1024 * GiB / 100);
    EXPECT_EQ(dev.zone.red_cap, 5 * 1024 * GiB / 100);
    EXPECT_EQ(next(500 * GiB), 0u);
    EXPECT_EQ(dev.zone.state, FSB_ZONE_GREEN);
    EXPECT_EQ(next(350 * GiB), 100 * GiB);
    // Yellow: the file system shows the drive's free space.
    EXPECT_EQ(next(100 * GiB), 700 * GiB);
    EXPECT_EQ(dev.zone.state, FSB_ZONE_YELLOW);
    // Red never gives back: a smaller size keeps the current one.
    mnt.eat_space = 780 * GiB;
    mnt.st.f_bfree = 20 * GiB / 4096;
    EXPECT_EQ(next(40 * GiB), 780 * GiB);
    EXPECT_EQ(dev.zone.state, FSB_ZONE_RED);
}

TEST_F(Zone, GreenYellowFadesFromTheRatioToThePlainFreeSpace)
{
    // Between the yellow (122.88 GiB) and green (153.6 GiB) capacity thresholds.
    uint64_t at_green = next(dev.zone.green_cap);
    EXPECT_EQ(dev.zone.state, FSB_ZONE_GREEN_YELLOW);
    EXPECT_EQ(at_green, (800 * GiB - dev.zone.green_cap * 2) & ~(64 * MiB - 1));
    uint64_t above_yellow = next(dev.zone.yellow_cap + 1);
    EXPECT_EQ(above_yellow, (800 * GiB - dev.zone.yellow_cap - 1) & ~(64 * MiB - 1));
    uint64_t mid = next((dev.zone.green_cap + dev.zone.yellow_cap) / 2);
    EXPECT_LT(mid, above_yellow);
    EXPECT_GT(mid, at_green);
}

TEST_F(Zone, SizesAreWhole64MiBAndThePercentageComesFromSharedMemory)
{
    mnt.st.f_bsize = 1;
    mnt.st.f_bfree = 64 * MiB - 1;
    mnt.st.f_blocks = 2048 * GiB;
    fsb_zone__adjust(&mnt);
    EXPECT_EQ(next(0), 0u); // red, H = 64 MiB - 1 floored to 0

    // p = 92 or more: the yellow boundary is capped at 95 % and meets the red one.
    shared[1] = 92;
    next(0);
    EXPECT_EQ(dev.zone.yellow_cap, dev.zone.red_cap);
    EXPECT_EQ(dev.zone.green_cap, 8 * 1024 * GiB / 100);

    // A percentage beyond 95 is not taken: the thresholds stay those of 92.
    shared[1] = 200;
    next(0);
    EXPECT_EQ(dev.zone.pct, 92);
    EXPECT_EQ(dev.zone.green_cap, 8 * 1024 * GiB / 100);
}

TEST(Level, AdaptsToHowOftenTheReservedSizeChanges)
{
    // Level 3 waits 3 ticks and decides after 5 balancings.
    fsb_mnt m{};
    m.wait_level = 3;
    int due = 0;
    for (int tick = 0; tick < 9; tick++)
        due += fsb__level_due(&m);
    EXPECT_EQ(due, 3);
    for (bool changed : {true, true, false, true, false})
        fsb__level_step(&m, changed);
    EXPECT_EQ(m.wait_level, 2); // 3 changes in 5: balance more often
    m = fsb_mnt{};
    m.wait_level = 3;
    for (bool changed : {true, false, false, false, false})
        fsb__level_step(&m, changed);
    EXPECT_EQ(m.wait_level, 4); // at most one change: less often
    m = fsb_mnt{};
    m.wait_level = 3;
    for (bool changed : {true, true, false, false, false})
        fsb__level_step(&m, changed);
    EXPECT_EQ(m.wait_level, 3);
    // Level 20 never goes up; level 1 never goes down (6 changes in 5 tries).
    m = fsb_mnt{};
    m.wait_level = 20;
    for (int i = 0; i < 4; i++)
        fsb__level_step(&m, false);
    EXPECT_EQ(m.wait_level, 20);
    m = fsb_mnt{};
    m.wait_level = 1;
    for (int i = 0; i < 5; i++)
        fsb__level_step(&m, true);
    EXPECT_EQ(m.wait_level, 1);
}

// ---- the daemon, run for real ----

uint64_t tsc_hz()
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    uint64_t t0 = __rdtsc();
    struct timespec nap = {0, 200 * 1000 * 1000};
    nanosleep(&nap, nullptr);
    uint64_t t1 = __rdtsc();
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    return static_cast<uint64_t>(static_cast<double>(t1 - t0) / s);
}

bool private_mounts()
{
    static int state = 0; // 0 not tried, 1 ready, 2 unavailable
    if (state == 0)
        state = (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) ? 1 : 2;
    return state == 1;
}

class Daemon : public ::testing::Test {
protected:
    ToolRoot root;
    std::string mnt;
    std::string uuid = "5f0c6a3e-2b1d-4c8e-9a77-3d1e0b9c4f21";
    std::unique_ptr<Child> fsb;
    bool mounted = false;

    void SetUp() override
    {
        if (!private_mounts())
            GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN): the daemon needs a small test mount";
        mnt = root.path("/mnt");
        std::filesystem::create_directories(mnt);
        mount_fs();
        // The drive node: an ext4 image, so that its UUID is found as on a drive.
        std::string img = root.path("/dev/qldv0n1");
        ASSERT_EQ(truncate_new(img, 8 * MiB), 0);
        setenv("PATH", "/usr/sbin:/sbin:/usr/bin:/bin", 1);
        ASSERT_EQ(run_command({"mkfs.ext4", "-q", "-F", "-U", uuid, img}, nullptr, true), 0);
        // The daemon's time base, as the machine's time-stamp counter really runs.
        write_file(root.path("/proc/cpuinfo"),
                   "processor\t: 0\ncpu MHz\t\t: " + std::to_string(static_cast<double>(tsc_hz()) / 1e6) + "\n");
        drive(200 * MiB);
        list_mount(true);
    }
    void TearDown() override
    {
        fsb.reset();
        if (mounted)
            umount2(mnt.c_str(), MNT_DETACH);
    }
    static int truncate_new(const std::string &p, uint64_t size)
    {
        int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        int r = fd >= 0 ? ftruncate(fd, static_cast<off_t>(size)) : -1;
        if (fd >= 0)
            close(fd);
        return r;
    }
    void mount_fs()
    {
        ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512m,mode=0755"), 0) << strerror(errno);
        mounted = true;
        struct stat st;
        ASSERT_EQ(stat(mnt.c_str(), &st), 0);
        write_file(root.path("/lsblk.fsb"), uuid + " qldv0n1 " + majmin(st.st_dev) + "\n" +
                                                "                                     loop9 7:9\n");
    }
    void list_mount(bool on)
    {
        replace_file(root.path("/proc/mounts"),
                     std::string("proc /proc proc rw 0 0\n") + (on ? "/dev/qldv0n1 " + mnt + " ext4 rw 0 0\n" : ""));
    }
    // Drive of 1 GiB physical and 2 GiB logical with `free` bytes free after the margin.
    // With `part_free`, partition 1 has that many bytes free after the margin.
    void drive(uint64_t free, bool fail = false, uint64_t part_free = 0)
    {
        std::map<std::string, uint64_t> v = {{"free_space", (free + MARGIN) / 512},
                                             {"phy_cap", GiB / 512},
                                             {"phy_space", GiB / 512},
                                             {"user_space", 2 * GiB / 512},
                                             {"space_fail", fail ? 1 : 0}};
        if (part_free)
            v["pt1_free"] = (part_free + MARGIN) / 512;
        root.set_drive("qldv0n1", v);
    }
    void start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {QLM_FSB_BIN, "-D", "7", "-p", "/run/qlm-fsb.pid"}; // under the root
        args.insert(args.end(), extra.begin(), extra.end());
        fsb = std::make_unique<Child>(args, root.env());
    }
    std::string balancer() const { return mnt + "/.qlm_reserved/balancer"; }
    uint64_t reserved() const
    {
        struct stat st;
        return stat(balancer().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~0ull;
    }
    // What the file system could show free without the reserved file.
    uint64_t room() const
    {
        struct statfs st;
        statfs(mnt.c_str(), &st);
        uint64_t eat = reserved() == ~0ull ? 0 : reserved();
        return eat + static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    }
    static uint64_t grain(uint64_t v) { return v & ~(64 * MiB - 1); }
    // Waits for the start-up line of the mount (2 GiB logical, 1 GiB physical),
    // which comes after its first decision: green.
    void expect_added(const std::string &dev, const std::string &id)
    {
        ASSERT_TRUE(fsb->wait_for("add " + dev + " device, " + id + ", at " + mnt +
                                      " mount point, size 2 GiB, hw size 1 GiB, capacity enlarge ratio 256/128",
                                  kDaemonWaitMs))
            << fsb->seen;
        EXPECT_NE(fsb->seen.find("Enter green zone"), std::string::npos);
    }
    // Waits for the zone line and then the resize that follows it.
    void expect_zone(const std::string &zone, uint64_t size)
    {
        size_t from = fsb->seen.size();
        ASSERT_TRUE(fsb->wait_for("Enter " + zone + " zone", kDaemonWaitMs, from)) << fsb->seen;
        from = fsb->seen.find("Enter " + zone + " zone", from);
        ASSERT_TRUE(fsb->wait_for("Adjust " + balancer() + " size", kDaemonWaitMs, from)) << fsb->seen;
        EXPECT_EQ(reserved(), size) << zone;
    }
};

TEST_F(Daemon, KeepsTheReservedFileAtTheZoneSizeFromGreenToRedAndBack)
{
    // A pid file path taken by a planted link: the link is replaced, its target kept.
    std::string victim = root.path("/victim");
    write_file(victim, "x");
    ASSERT_EQ(symlink(victim.c_str(), root.path("/run/qlm-fsb.pid").c_str()), 0);

    uint64_t R = room();
    start();
    ASSERT_NO_FATAL_FAILURE(expect_added("/dev/qldv0n1", uuid));
    // Green: the file system shows twice the drive's free space.
    EXPECT_EQ(reserved(), grain(R - 400 * MiB));
    struct stat st;
    ASSERT_EQ(stat((mnt + "/.qlm_reserved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(balancer().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(victim), "x");
    EXPECT_EQ(read_file(root.path("/run/qlm-fsb.pid")), std::to_string(fsb->pid) + "\n");

    drive(40 * MiB); // below 5 % of the capacity
    expect_zone("red", grain(R - 40 * MiB));
    drive(100 * MiB); // between 5 % and 12 %: the plain free space
    expect_zone("yellow", grain(R - 100 * MiB));
    drive(200 * MiB);
    expect_zone("green", grain(R - 400 * MiB));
    EXPECT_EQ(fsb->seen.find("Failed to fallocate"), std::string::npos) << fsb->seen;
    EXPECT_EQ(fsb->seen.find("Failed to ftruncate"), std::string::npos) << fsb->seen;
}

TEST_F(Daemon, SurvivesTheMountDisappearingAndTakesItBackWhenItReturns)
{
    start();
    ASSERT_TRUE(fsb->wait_for("add /dev/qldv0n1 device", kDaemonWaitMs)) << fsb->seen;
    size_t from = fsb->seen.size();
    list_mount(false);
    ASSERT_TRUE(fsb->wait_for("delete /dev/qldv0n1 device at " + mnt + " mount point", kDaemonWaitMs, from)) << fsb->seen;
    // The file system comes back empty, on the same device as a drive's
    // does (a new tmpfs would take whatever device number is free, which
    // tests mounting beside this one change): nothing of the reserved
    // directory is left on it.
    std::filesystem::remove_all(mnt + "/.qlm_reserved");
    from = fsb->seen.size();
    list_mount(true);
    ASSERT_TRUE(fsb->wait_for("add /dev/qldv0n1 device", kDaemonWaitMs, from)) << fsb->seen;
    EXPECT_EQ(reserved(), grain(room() - 400 * MiB)) << fsb->seen;
    EXPECT_EQ(kill(fsb->pid, 0), 0);
}

TEST_F(Daemon, RefusesReservedPathsItDoesNotOwn)
{
    std::string trap = mnt + "/trap";
    std::filesystem::create_directories(trap);
    write_file(trap + "/balancer", "precious");
    ASSERT_EQ(symlink(trap.c_str(), (mnt + "/.qlm_reserved").c_str()), 0);
    start();
    std::string refused = "Failed to open/create space balancer " + balancer() + " due to Operation not permitted(1)";
    ASSERT_TRUE(fsb->wait_for(refused, kDaemonWaitMs)) << fsb->seen;
    EXPECT_EQ(read_file(trap + "/balancer"), "precious");

    // A directory someone else owns, whose "balancer" is a hard link to another file.
    std::string victim = mnt + "/victim";
    write_file(victim, "precious");
    // Built aside and swapped in for the symlink in one step: the daemon keeps
    // retrying and would make the directory itself in any gap.
    std::string dir = mnt + "/.qlm_reserved";
    std::string aside = mnt + "/.aside";
    ASSERT_EQ(mkdir(aside.c_str(), 0777), 0);
    ASSERT_EQ(chmod(aside.c_str(), 0777), 0);
    ASSERT_EQ(chown(aside.c_str(), 65534, 65534), 0);
    ASSERT_EQ(link(victim.c_str(), (aside + "/balancer").c_str()), 0);
    ASSERT_EQ(renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE), 0) << strerror(errno);
    std::filesystem::remove(aside);
    size_t from = fsb->seen.size();
    ASSERT_TRUE(fsb->wait_for(refused, kDaemonWaitMs, from)) << fsb->seen;
    // Ours again, but the file still has a second name.
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    from = fsb->seen.size();
    ASSERT_TRUE(fsb->wait_for(refused, kDaemonWaitMs, from)) << fsb->seen;
    EXPECT_EQ(read_file(victim), "precious");

    // Once the link is gone the daemon makes its own file and sizes it.
    std::filesystem::remove(dir + "/balancer");
    from = fsb->seen.size();
    ASSERT_TRUE(fsb->wait_for("Adjust " + balancer() + " size", kDaemonWaitMs, from)) << fsb->seen;
    EXPECT_EQ(reserved(), grain(room() - 400 * MiB));
    EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(Daemon, DriveThatCannotAnswerYetGetsNoReservedFileUntilItDoes)
{
    drive(200 * MiB, true);
    start();
    ASSERT_TRUE(fsb->wait_for("capacity enlarge ratio 128/128", kDaemonWaitMs)) << fsb->seen;
    EXPECT_NE(fsb->seen.find("Failed to get free space from disk /dev/qldv0n1 due to Bad address(14)"),
              std::string::npos);
    EXPECT_EQ(reserved(), 0u);
    size_t from = fsb->seen.size();
    drive(200 * MiB);
    ASSERT_TRUE(fsb->wait_for("Adjust " + balancer() + " size", kDaemonWaitMs, from)) << fsb->seen;
    EXPECT_EQ(reserved(), grain(room() - 400 * MiB));
}

TEST_F(Daemon, DetachedDaemonLogsToTheSystemLog)
{
    std::string log = root.path("/dev/log");
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(log.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, log.c_str(), log.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    start({"-d"});
    EXPECT_EQ(fsb->finish(), 0); // the starting process ends once the daemon is detached
    std::string lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonWaitMs);
    while (lines.find("qlm-fsb is up and running") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n > 0)
            lines.append(buf, static_cast<size_t>(n));
    }
    close(s);
    std::string pid = read_file(root.path("/run/qlm-fsb.pid"));
    if (!pid.empty())
        kill(std::stoi(pid), SIGTERM);
    EXPECT_NE(lines.find("QLMPKNOTIC: qlm-fsb is up and running\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("QLMPKNOTIC: Enter green zone\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("qlm-fsb[" + pid.substr(0, pid.size() - 1) + "]: QLMPK"), std::string::npos) << lines;
}

TEST_F(Daemon, PartitionIsRegisteredWithItsDriveAndBalancedOnItsOwnFreeSpace)
{
    // The file system lies on partition 1 (2 GiB from sector 2048) of the drive.
    std::string part_uuid = "0c9d1e2f-3a4b-4c5d-8e6f-708192a3b4c5";
    std::string img = root.path("/dev/qldv0n1p1");
    ASSERT_EQ(truncate_new(img, 8 * MiB), 0);
    ASSERT_EQ(run_command({"mkfs.ext4", "-q", "-F", "-U", part_uuid, img}, nullptr, true), 0);
    struct stat st;
    ASSERT_EQ(stat(mnt.c_str(), &st), 0);
    write_file(root.path("/lsblk.fsb"), part_uuid + " qldv0n1p1 " + majmin(st.st_dev) + "\n" +
                                            "                                     qldv0n1 259:0\n");
    write_file(root.path("/sys/block/qldv0n1/qldv0n1p1/start"), "2048\n");
    write_file(root.path("/sys/block/qldv0n1/qldv0n1p1/size"), std::to_string(2 * GiB / 512) + "\n");
    replace_file(root.path("/proc/mounts"), "/dev/qldv0n1p1 " + mnt + " ext4 rw 0 0\n");
    drive(200 * MiB, false, 400 * MiB); // above 15 % of the partition's 2 GiB
    uint64_t R = room();
    start();
    ASSERT_NO_FATAL_FAILURE(expect_added("/dev/qldv0n1p1", part_uuid));
    EXPECT_EQ(reserved(), 0u); // twice 400 MiB is more than the file system holds
    // Registered (create, then the initial sync), then queried at every pull.
    std::string ops = read_file(root.path("/drive/qldv0n1.ptlog"));
    EXPECT_EQ(ops.substr(0, 8), "0 1\n3 1\n") << ops;
    EXPECT_NE(ops.find("2 1\n"), std::string::npos) << ops;

    drive(200 * MiB, false, 60 * MiB); // below 5 %
    expect_zone("red", grain(R - 60 * MiB));

    // A daemon that ended without deregistering: the next one finds the slot taken
    // (the drive answers EFAULT), queries it and takes the registration as it is.
    fsb.reset();
    replace_file(root.path("/drive/qldv0n1.ptlog"), "");
    start();
    ASSERT_TRUE(fsb->wait_for("add /dev/qldv0n1p1 device", kDaemonWaitMs)) << fsb->seen;
    ops = read_file(root.path("/drive/qldv0n1.ptlog"));
    EXPECT_EQ(ops.substr(0, 8), "0 1\n2 1\n") << ops;
    EXPECT_EQ(ops.find("3 1\n"), std::string::npos) << ops;

    size_t from = fsb->seen.size();
    list_mount(false);
    ASSERT_TRUE(fsb->wait_for("delete /dev/qldv0n1p1 device at " + mnt + " mount point", kDaemonWaitMs, from)) << fsb->seen;
    // The deregistration follows the line; the next scan shows it is done.
    from = fsb->seen.find("delete /dev/qldv0n1p1", from);
    ASSERT_TRUE(fsb->wait_for("Scanning new tc-dev mount points", kDaemonWaitMs, from)) << fsb->seen;
    ops = read_file(root.path("/drive/qldv0n1.ptlog"));
    EXPECT_EQ(ops.substr(ops.size() - 4), "1 1\n") << ops; // deregistered from the drive
}

TEST_F(Daemon, StartUpFailureEndsWithAFailureStatus)
{
    std::filesystem::remove_all(root.path("/dev/shm")); // no shared-memory object can be made
    start();
    EXPECT_EQ(fsb->finish(), 1);
    EXPECT_NE(fsb->seen.find("Failed to initialize qlm shared memory device"), std::string::npos) << fsb->seen;
}

} // namespace
