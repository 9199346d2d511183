// qlm-filesize run for real: FIEMAP on files of the test root's file system
// (ext4 under /tmp), whose device the fake lsblk names as the drive /dev/qldv0n1,
// and the drive's extent ioctl answered by the seam (physical = half the bytes).
#include "tools_env.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace tools_test;

namespace {

// Fixture that lets the tool see real extents and a made-up drive. The files under test live in a
// directory of the test root, and the fake lsblk listing ties the device they lie on to a drive
// name whose extent answers come from set_drive. A test that needs another drive or other answers
// overwrites those settings after SetUp and before it calls run.
class FileSize : public ::testing::Test {
protected:
    ToolRoot root;
    std::string files;

    void SetUp() override
    {
        files = root.path("/files");
        std::filesystem::create_directories(files);
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the drive set up
        // below is not needed in that case.
        if (!fiemap_works(files))
            GTEST_SKIP() << "FIEMAP is not available on the file system of /tmp";
        struct stat st;
        ASSERT_EQ(stat(files.c_str(), &st), 0);
        write_file(root.path("/dev/qldv0n1"), "");
        // Written from st_dev of the files' own directory, so the lookup matches on whatever
        // device /tmp happens to lie.
        write_file(root.path("/lsblk.filesize"), "qldv0n1 " + majmin(st.st_dev) + "\n");
        root.set_drive("qldv0n1", {{"ext_div", 2}});
    }

    static bool fiemap_works(const std::string &dir)
    {
        std::string probe = dir + "/.probe";
        write_file(probe, "x");
        int fd = open(probe.c_str(), O_RDONLY);
        // The kernel writes extent records directly behind the header, hence one buffer with room
        // for both. It is aligned for the 64-bit fields, and zeroed so that the query starts at
        // offset 0 with the reserved fields clear.
        alignas(8) char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
        auto *fm = reinterpret_cast<struct fiemap *>(buf);
        fm->fm_length = ~0ULL;
        // Flushes the probe file first, as its one byte may still be in the page cache without a
        // block.
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = 1;
        bool ok = fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, fm) == 0;
        if (fd >= 0)
            close(fd);
        unlink(probe.c_str());
        return ok;
    }

    // A file of `blocks` written 4 KiB blocks, every other block left a hole so
    // that each written block is its own extent.
    std::string sparse_file(const std::string &name, int blocks)
    {
        std::string p = files + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        std::string block(4096, 'q');
        // The stride is twice the block: block 0 covers bytes 0 to 4095, block 1 starts at 8192,
        // and 4096 to 8191 stay a hole. The logical size is therefore larger than what was
        // written: 3 blocks make 2 * 8192 + 4096 = 20480 bytes.
        for (int i = 0; i < blocks; i++)
            EXPECT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) * 8192), 4096);
        // Forces delayed allocation to happen now, so that the extents have a place on the device
        // before the tool asks for them.
        fsync(fd);
        close(fd);
        return p;
    }

    // Takes the arguments by value because the binary's path is inserted in front of them.
    Result run(std::vector<std::string> args)
    {
        args.insert(args.begin(), QLM_FILESIZE_BIN);
        return run_tool(args, root.env());
    }

    // One line per batch of extents sent to the drive; a line begins with the number of extents,
    // followed by the start of the first.
    std::vector<std::string> extlog() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(root.path("/drive/qldv0n1.extlog")));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
};

TEST_F(FileSize, PrintsLogicalAllocatedPhysicalAndRatio)
{
    std::string p = files + "/data";
    write_file(p, std::string(1 << 20, 'a'));
    Result r = run({p});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever the file system's block size.
    uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    char want[512];
    snprintf(want, sizeof(want), "%15s %15s %15s %7s %s\n%15llu %15llu %15llu %7s %s\n\n", "Logical", "Alocated",
             "Physical", "Ratio", "File", 1048576ULL, static_cast<unsigned long long>(allocated),
             static_cast<unsigned long long>(allocated / 2), "2.00", p.c_str());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

TEST_F(FileSize, ExtentsGoToTheDriveInBatchesOf255AndUnwrittenOnesAreLeftOut)
{
    std::string p = sparse_file("sparse", 600);
    Result r = run({p});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> batches = extlog();
    // 600 extents split as 255 + 255 + 90. The space in the compared prefixes ends the number, so
    // a count of 2550 would not pass for 255.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].substr(0, 4), "255 ");
    EXPECT_EQ(batches[1].substr(0, 4), "255 ");
    EXPECT_EQ(batches[2].substr(0, 3), "90 ");
    EXPECT_NE(r.out.find(" 1228800 "), std::string::npos) << r.out; // 600 blocks of 4 KiB, half of them

    // A preallocated range is unwritten: only the written block counts.
    std::string pre = files + "/prealloc";
    int fd = open(pre.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_EQ(posix_fallocate(fd, 0, 1 << 20), 0);
    ASSERT_EQ(pwrite(fd, std::string(4096, 'z').data(), 4096, 0), 4096);
    fsync(fd);
    close(fd);
    r = run({"-h", pre});
    ASSERT_EQ(r.status, 0) << r.err;
    // posix_fallocate extends the file to 1 MiB, but the drive is asked about 4096 written bytes
    // and answers 2048: 1048576 / 2048 = 512.00. Counting the unwritten range too would give a
    // ratio of 2.00.
    EXPECT_NE(r.out.find("1M        2K  512.00"), std::string::npos) << r.out;
}

TEST_F(FileSize, PartitionExtentsAreShiftedByItsStart)
{
    struct stat st;
    ASSERT_EQ(stat(files.c_str(), &st), 0);
    write_file(root.path("/dev/qldv0n1p1"), "");
    // The files' device now belongs to the partition, and the whole drive gets another number so
    // that the lookup has to pick the partition.
    write_file(root.path("/lsblk.filesize"), "qldv0n1p1 " + majmin(st.st_dev) + "\nqldv0n1 259:77\n");
    write_file(root.path("/sys/block/qldv0n1/qldv0n1p1/start"), "2048\n");
    // A divisor other than the whole drive's 2 shows which device answered: 4096 bytes give 1024
    // here and would give 2048 there.
    root.set_drive("qldv0n1p1", {{"ext_div", 4}});
    std::string p = sparse_file("onpart", 1);
    Result r = run({"-v", p});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Extents of file " + p + ":\n     Seq       Start LBA        Part LBA          Length\n"),
              std::string::npos)
        << r.out;
    // The last two columns are the partition's start and the extent's length in 512-byte sectors,
    // 4096 / 512 = 8.
    EXPECT_NE(r.out.find("            2048               8\n"), std::string::npos) << r.out;
    std::string log = read_file(root.path("/drive/qldv0n1p1.extlog"));
    uint64_t count = 0, start = 0;
    ASSERT_EQ(sscanf(log.c_str(), "%lu %lu", &count, &start), 2);
    EXPECT_EQ(count, 1u);
    // A lower bound, since where the file system put the block is not known; an extent sent
    // without the shift could lie below it.
    EXPECT_GE(start, 2048u);
    EXPECT_NE(r.out.find(" 1024 "), std::string::npos) << r.out; // 4096 / 4
}

TEST_F(FileSize, PathsThatAreNoRegularFileOnTheDrive)
{
    std::string empty = files + "/empty";
    write_file(empty, "");
    std::string link = files + "/link";
    // The target is itself an acceptable regular file, so a tool that followed the link would
    // report it instead of refusing.
    ASSERT_EQ(symlink(empty.c_str(), link.c_str()), 0);
    std::string other = "/proc/version"; // a regular file on no drive device
    Result r = run({"-h", empty, link, files, files + "/missing", other});
    EXPECT_EQ(r.status, 1) << "a path that could not be reported ends the run with 1";
    // An empty file has no extents: physical 0, no ratio, empty human-readable fields.
    char want[256];
    snprintf(want, sizeof(want), "%9s %9s %9s %7s %s\n%9s %9s %9s %7s %s\n\n", "Logical", "Alocated", "Physical",
             "Ratio", "File", "", "", "", "N/A", empty.c_str());
    EXPECT_EQ(r.out, want);
    // Each refusal is followed by what the path is, and a file on no drive by
    // the device it lies on.
    struct stat os {};
    ASSERT_EQ(stat(other.c_str(), &os), 0);
    const std::string dev = std::to_string(major(os.st_dev)) + ":" + std::to_string(minor(os.st_dev));
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"Requested path is not a regular file: " + link,
         "  " + link + " is a symbolic link (a link is not followed: name the file itself)"},
        {"Requested path is not a regular file: " + files, "  " + files + " is a directory"},
        {"Requested path is not a regular file: " + files + "/missing",
         "  " + files + "/missing: No such file or directory"},
        {"Requested file is not on a NRV 4400 device: " + other,
         "  " + other + " lies on device " + dev +
             ", which is no drive here: a drive is a namespace /dev/qldv<n>n<m>, or a file exported by qlmv_sim "
             "--export under a loop device"},
    };
    // Standard error is compared whole, so the pairs above must stay in the order of the
    // arguments.
    std::string want_err;
    for (const auto &[said, why] : lines) want_err += said + "\n" + why + "\n";
    EXPECT_EQ(r.err, want_err);
}

TEST_F(FileSize, RefusedExtentBatchReportsThePartialSum)
{
    std::string p = sparse_file("refused", 2);
    root.set_drive("qldv0n1", {{"ext_fail", 1}});
    Result r = run({p});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid data blocks detected when querying physical size, size may not be accurate for file " +
                         p + ".\n");
    // Both extents fit in the one refused batch, so nothing was summed before it: physical is 0
    // and the ratio N/A.
    EXPECT_NE(r.out.find("               0     N/A " + p), std::string::npos) << r.out;
}

TEST_F(FileSize, EveryFileIsReportedAndAnyFailureEndsWithStatusOne)
{
    std::string p = sparse_file("good", 1);
    std::string missing = files + "/missing";
    // The bad path comes first, then last, so a failure must neither stop the run nor be forgotten
    // after a success. The third run shows that -n still reports it.
    for (const auto &args : std::vector<std::vector<std::string>>{{missing, p}, {p, missing}, {"-n", missing}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "Requested path is not a regular file: " + missing + "\n  " + missing +
                             ": No such file or directory\n");
        EXPECT_EQ(r.out.find(p) != std::string::npos, args[0] != "-n") << r.out;
    }
    Result r = run({"-n", p});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

// The tool runs as root over paths others may own: the file it judged is the
// file it measures, even when the name is replaced between two looks (by a
// link to another file, or by a FIFO that no one writes).
TEST_F(FileSize, APathReplacedUnderTheToolIsNeverFollowedNorWaitedOn)
{
    // Its 20480 bytes differ from the judged file's 8192, so the size printed tells which of the
    // two was measured.
    std::string other = sparse_file("other", 3);
    for (const std::string kind : {"link", "fifo"}) {
        SCOPED_TRACE(kind);
        std::string p = files + "/judged-" + kind;
        write_file(p, std::string(8192, 'j'));
        std::string repl = files + "/replacement-" + kind;
        if (kind == "link")
            ASSERT_EQ(symlink(other.c_str(), repl.c_str()), 0);
        else
            ASSERT_EQ(mkfifo(repl.c_str(), 0644), 0);
        std::vector<std::string> env = root.env();
        env.push_back("QLM_SEAM_SWAP=" + p + "=" + repl);
        Child c({QLM_FILESIZE_BIN, p}, env);
        // Bounded generously: the fault this catches is a wait for ever.
        ASSERT_TRUE(c.wait_for(" " + p + "\n\n", 60000)) << c.seen;
        EXPECT_EQ(c.finish(), 0) << c.seen;
        char want[64];
        snprintf(want, sizeof(want), "%15llu ", 8192ULL);
        EXPECT_NE(c.seen.find(want), std::string::npos) << "the judged file's size: " << c.seen;
        struct stat st;
        // lstat looks at the name itself; stat would follow the link to a regular file. Without
        // this check the test would also pass if no swap had happened.
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "the name was replaced during the run";
    }
}

TEST_F(FileSize, UsageErrorsEndWithStatusOne)
{
    const char *usage = "Usage:\n  qlm-filesize [-v] [-n] [-h] file_path1 [file_path2]\n    -v: print file extents\n   "
                        " -h: human readable numbers\n    -n: do not try to retrieve physical size\n";
    // No arguments, an option without a path, and an unknown option before an existing path.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"-v"}, {"-x", "/tmp"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
