// Console printers and the numbered host log files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_test_util.h"

namespace {

// Checks console capture, the numbered log files and the kernel log file by writing through the
// printers and reading the result back from disk or from the capture buffer. The file tests share
// a fixture that gives each test its own temporary directory, and they read a file whole once it
// has been closed or the console moved away from it. One exception reads the kernel log from
// inside the fatal stop handler, to see what had reached the file by then. Globals carry the path
// to that handler and the text back.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Gives each test a fresh root_ from mkdtemp and the path dir_ below it. SetUp does not create
// dir_, so a test calls qlm_os_set_log_dir before it opens a file there.
class OsLogTest : public OsTest {
protected:
    void SetUp() override
    {
        OsTest::SetUp();
        char tmpl[] = "/tmp/qlm_os_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/logs";
    }
    void TearDown() override
    {
        // Every type is closed, opened by the test or not; the answer for one that is not open is
        // ignored.
        for (int t = 0; t < QLM_LOG_NUMENTRIES; t++) qlm_closelog(t);
        // The inner directory stands before root_ because rmdir takes only an empty directory, and
        // the files are unlinked before both for the same reason.
        std::string dirs[] = {dir_, root_};
        for (int t = 0; t < QLM_LOG_NUMENTRIES; t++) unlink((dir_ + "/" + qlm_os_log_file_name(t)).c_str());
        unlink((root_ + "/target").c_str());
        unlink((root_ + "/linkdir").c_str());
        for (const std::string &p : dirs) rmdir(p.c_str());
        OsTest::TearDown();
    }
    std::string root_, dir_;
};

TEST_F(OsLogTest, LogFilesAreCreatedPrivateAndKeepWhatIsWritten)
{
    ASSERT_EQ(qlm_os_set_log_dir(dir_.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    // The directory did not exist before the call above, so this mode is the one it was created
    // with: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(qlm_initlog(QLM_LOG_SLOG), 0);
    EXPECT_EQ(qlm_initlog(QLM_LOG_SLOG), 0) << "opening an open log is fine";
    EXPECT_EQ(qlm_logprintf(QLM_LOG_SLOG, "snapshot %d\n", 7), 0);
    EXPECT_EQ(qlm_flushlog(QLM_LOG_SLOG), 0);
    EXPECT_EQ(qlm_closelog(QLM_LOG_SLOG), 0);
    std::string path = dir_ + "/" + qlm_os_log_file_name(QLM_LOG_SLOG);
    EXPECT_EQ(ReadFile(path), "snapshot 7\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Reopening appends.
    ASSERT_EQ(qlm_initlog(QLM_LOG_SLOG), 0);
    qlm_log_write(QLM_LOG_SLOG, "more\n", 5);
    qlm_closelog(QLM_LOG_SLOG);
    EXPECT_EQ(ReadFile(path), "snapshot 7\nmore\n");

    // Console lines are kept in log 0 while it is open.
    ASSERT_EQ(qlm_initlog(QLM_LOG_STDOUT), 0);
    qlm_os_console_capture(true);
    // The text has no newline, yet the file is expected to hold one: the console printer ends the
    // line itself.
    qlm_printk("hello %s", "console");
    qlm_closelog(QLM_LOG_STDOUT);
    EXPECT_EQ(ReadFile(dir_ + "/" + qlm_os_log_file_name(QLM_LOG_STDOUT)), "hello console\n");
}

TEST_F(OsLogTest, BadTypesClosedFilesAndMissingDirectoryFail)
{
    // The values lie just below the range, just past its end and far outside. A bad type answers
    // -EINVAL, while a valid type whose log is not open answers -EBADF, so callers can tell the
    // two apart.
    const int bad_types[] = {-1, QLM_LOG_NUMENTRIES, 1000};
    for (int t : bad_types) {
        SCOPED_TRACE(t);
        EXPECT_EQ(qlm_initlog(t), -EINVAL);
        EXPECT_EQ(qlm_flushlog(t), -EINVAL);
        EXPECT_EQ(qlm_closelog(t), -EINVAL);
        EXPECT_EQ(qlm_log_write(t, "x", 1), -EINVAL);
        EXPECT_EQ(qlm_os_log_file_name(t), nullptr);
    }
    ASSERT_EQ(qlm_os_set_log_dir(dir_.c_str()), 0);
    EXPECT_EQ(qlm_flushlog(QLM_LOG_BLOCK), -EBADF) << "not opened";
    EXPECT_EQ(qlm_closelog(QLM_LOG_BLOCK), -EBADF);
    EXPECT_EQ(qlm_log_write(QLM_LOG_BLOCK, "x", 1), -EBADF);
    EXPECT_EQ(qlm_os_set_log_dir(nullptr), -EINVAL);
    EXPECT_EQ(qlm_os_set_log_dir(""), -EINVAL);
    EXPECT_LT(qlm_os_set_log_dir("/proc/no/such/dir"), 0);
}

TEST_F(OsLogTest, SymbolicLinksAreNotFollowed)
{
    ASSERT_EQ(qlm_os_set_log_dir(dir_.c_str()), 0);
    // A link planted where a log file goes must not redirect the writes.
    std::string target = root_ + "/target";
    { std::ofstream(target) << "precious"; }
    std::string file = dir_ + "/" + qlm_os_log_file_name(QLM_LOG_REG);
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    // The open must fail on the link itself with ELOOP. The target is read afterwards because an
    // open that followed the link could already have truncated or extended it.
    EXPECT_EQ(qlm_initlog(QLM_LOG_REG), -ELOOP);
    EXPECT_EQ(ReadFile(target), "precious");

    // Nor may the log directory itself be a link.
    std::string linkdir = root_ + "/linkdir";
    ASSERT_EQ(symlink(dir_.c_str(), linkdir.c_str()), 0);
    EXPECT_EQ(qlm_os_set_log_dir(linkdir.c_str()), -ELOOP);
    // And a plain file is no directory.
    EXPECT_EQ(qlm_os_set_log_dir(target.c_str()), -ENOTDIR);
}

// Turns variable arguments into the va_list both driver printers take. The list is started again
// for the second printer, since the first call may have consumed it and using it further would be
// undefined. The answer is that of the first printer.
int print_from_driver(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = qlm_ftl_vprintk(0, 2, PL_ACT, "BLK", fmt, ap);
    va_end(ap);
    va_start(ap, fmt);
    qlm_ftl_vprintk_extra(0, QLM_NO_DRIVE, PL_ERR, "SYS", fmt, ap);
    va_end(ap);
    return n;
}

TEST_F(OsTest, ConsoleCaptureSeesEveryPrinter)
{
    qlm_os_console_capture(true);
    qlm_printk("plain %d\n", 1);
    EXPECT_GT(print_from_driver("Detect nand type %d, board type %d\n", 0, 1), 0);
    qlm_dump_stack();
    std::string out = qlm_os_console_take();
    EXPECT_NE(out.find("plain 1\n"), std::string::npos);
    // The brackets show the drive, the tag and the level: drive 2, BLK and PL_ACT as 3.
    // QLM_NO_DRIVE appears as a dash in the next check.
    EXPECT_NE(out.find("[2][BLK][3] Detect nand type 0, board type 1\n"), std::string::npos);
    EXPECT_NE(out.find("[-][SYS][0] Detect nand type 0, board type 1\n"), std::string::npos);
    EXPECT_NE(out.find("Call trace:"), std::string::npos);
    EXPECT_EQ(qlm_os_console_take(), "") << "take clears";
    // A long line is kept whole.
    std::string longtext(3000, 'z');
    qlm_printk("%s", longtext.c_str());
    EXPECT_EQ(qlm_os_console_take(), longtext + "\n");
}

// The fatal handler has no context argument, so the path goes in and the text comes out through
// these globals. The path has to be set before a stop can happen.
std::string g_log_at_stop;
std::string g_kernel_log_path;
void read_log_at_stop(qlm_os_fatal_kind, xt_u32, const char *) { g_log_at_stop = ReadFile(g_kernel_log_path); }
// Prints a burst right before the panic, so that lines still waiting to be written would be missed
// by the handler. Nothing is returned after qlm_panic, so the function counts on that call not
// coming back.
int panics_after_lines(void *)
{
    for (int i = 0; i < 50; i++) qlm_printk("before the stop %d\n", i);
    qlm_panic(1, "stop here\n");
}

// The kernel log file gets every console line, stamped, each thread's in
// the order printed; the lines before a fatal stop are in the file when the
// stop's handler runs, and a change of file leaves nothing behind.
TEST_F(OsLogTest, KernelLogFileKeepsEveryLineInOrder)
{
    ASSERT_EQ(qlm_os_set_log_dir(dir_.c_str()), 0);
    g_kernel_log_path = dir_ + "/" + qlm_os_log_file_name(0);
    const std::string second = dir_ + "/" + qlm_os_log_file_name(1);
    ASSERT_EQ(qlm_os_console_to_file(g_kernel_log_path.c_str()), 0);
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; t++)
        printers.emplace_back([t] {
            for (int i = 0; i < kLines; i++) qlm_printk("printer %d line %d\n", t, i);
        });
    for (std::thread &p : printers) p.join();

    qlm_os_set_fatal_handler(read_log_at_stop);
    qlm_task *task = nullptr;
    ASSERT_NE(qlm_thread_create(&task, panics_after_lines, nullptr, "panic"), nullptr);
    // The handler fills g_log_at_stop, so the string is looked at only after this call has
    // returned.
    linux_kthread_stop(task);
    EXPECT_NE(g_log_at_stop.find("before the stop 49\n"), std::string::npos);
    EXPECT_NE(g_log_at_stop.find("stop here"), std::string::npos);

    ASSERT_EQ(qlm_os_console_to_file(second.c_str()), 0);
    qlm_printk("to the second file\n");
    // A null path takes the console off the file; both files are read only after this, when no
    // more lines go to them.
    ASSERT_EQ(qlm_os_console_to_file(nullptr), 0);
    const std::string first = ReadFile(g_kernel_log_path);
    std::istringstream lines(first);
    std::string line;
    int next[kThreads] = {};
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("[", 0), 0u) << "stamped: " << line;
        int t = -1, i = -1;
        const size_t at = line.find("printer ");
        if (at == std::string::npos) continue;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "printer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]) << "printer " << t << " out of order";
        next[t] = i + 1;
    }
    // The loop above cannot notice lines missing at a printer's end, so the final count is
    // compared as well.
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kLines) << "printer " << t;
    EXPECT_EQ(first.find("to the second file"), std::string::npos);
    EXPECT_NE(ReadFile(second).find("to the second file\n"), std::string::npos);
}

// A kernel log file that reaches its cap is renamed to PATH.1 (the one
// before it dropped) and begun again: the two hold at most twice the cap,
// and the newest lines are in the file itself, in order.
TEST_F(OsLogTest, KernelLogFileIsRotatedAtItsCap)
{
    ASSERT_EQ(qlm_os_set_log_dir(dir_.c_str()), 0);
    const std::string path = dir_ + "/kernel.log";
    qlm_os_console_file_cap(16 << 10);
    ASSERT_EQ(qlm_os_console_to_file(path.c_str()), 0);
    // The text alone comes to about 50,000 bytes, more than three times the cap of 16,384, so the
    // file is rotated more than once and the earliest lines are dropped.
    for (int i = 0; i < 2000; i++) qlm_printk("line %d of the rotation\n", i);
    ASSERT_EQ(qlm_os_console_to_file(nullptr), 0);
    qlm_os_console_file_cap(0);
    const std::string now = ReadFile(path), before = ReadFile(path + ".1");
    EXPECT_LE(now.size(), 16u << 10);
    EXPECT_LE(before.size(), 16u << 10);
    EXPECT_GT(before.size(), 8u << 10) << "the older lines are kept once";
    EXPECT_NE(now.find("line 1999 of the rotation\n"), std::string::npos);
    EXPECT_EQ(now.find("line 0 of the rotation\n"), std::string::npos);
    const size_t last_before = before.rfind("line "), first_now = now.find("line ");
    int a = -1, b = -1;
    ASSERT_EQ(std::sscanf(before.c_str() + last_before, "line %d", &a), 1);
    ASSERT_EQ(std::sscanf(now.c_str() + first_now, "line %d", &b), 1);
    EXPECT_EQ(b, a + 1) << "no line lost at the rotation";
}

}  // namespace
