// qlmv_sim run as its own process: a bad command line, a card named for an
// image of another card, an image cut short, an image that another process
// has attached and an export that cannot be mounted each end with a message
// that names the fault and a non-zero exit, before any drive is started; the
// help names every option on its first line; the kernel log goes beside the
// image or into the temporary directory; a start reports ready once the drive
// runs; an idle drive's log does not grow by a line a second; the NAND-log
// dump of an image shows the records of every run over it; a start whose
// block FTL does not bring its map up is not closed as an orderly stop.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blk_ftl/blk_stack_rig.h"
#include "blk_ftl/image_units.h"
#include "l2p_mpage.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_image.h"

extern char **environ;

namespace {

// The program beside this test in the build tree.
std::string program()
{
    char self[PATH_MAX] = "";
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string dir(self, (size_t)n);
    dir.resize(dir.rfind('/'));
    return dir + "/../platform/qlmv_sim";
}

struct run_result {
    int exit_code = -1;
    std::string err;
    std::string out;
};

std::string take_file(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

// How a run is started: its working directory, one variable added to its
// environment, and a user it runs as (root only).
struct run_opts {
    std::string cwd;
    std::string env;
    uid_t uid = 0;
    bool as_user = false;
    pid_t *started = nullptr;   // the child's pid, when the caller ends it itself
    bool wait = true;
};

run_result run(const std::vector<std::string> &args, const run_opts &ro = {})
{
    char errf[] = "/tmp/qlmv_sim_test_err_XXXXXX";
    close(mkstemp(errf));
    char outf[] = "/tmp/qlmv_sim_test_out_XXXXXX";
    close(mkstemp(outf));
    const std::string prog = program();
    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; e++) envp.push_back(*e);
    if (!ro.env.empty()) envp.push_back(const_cast<char *>(ro.env.c_str()));
    envp.push_back(nullptr);
    // Only what is safe between fork and exec in a threaded process.
    const int out_fd = open(outf, O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int err_fd = open(errf, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (ro.as_user) {
        fchown(out_fd, ro.uid, ro.uid);
        fchown(err_fd, ro.uid, ro.uid);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!ro.cwd.empty() && chdir(ro.cwd.c_str()) != 0) _exit(126);
        if (ro.as_user && (setgid(ro.uid) != 0 || setuid(ro.uid) != 0)) _exit(126);
        execve(prog.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    run_result r;
    if (ro.started) *ro.started = pid;
    if (pid > 0 && ro.wait) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (!ro.wait) {
        // The child writes through the descriptors it was given: the names
        // are not needed any more.
        unlink(errf);
        unlink(outf);
        return r;
    }
    r.err = take_file(errf);
    r.out = take_file(outf);
    return r;
}

// A directory of the test's own, removed with what it holds.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char buf[] = "/tmp/qlmv_sim_test_dir_XXXXXX";
        path = mkdtemp(buf);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

bool file_exists(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

struct temp_image {
    std::string path;
    temp_image()
    {
        char buf[] = "/tmp/qlmv_sim_test_img_XXXXXX";
        close(mkstemp(buf));
        unlink(buf);
        path = buf;
    }
    ~temp_image()
    {
        // The image, its kernel log and its block device's size.
        for (const char *what : {"", ".log", ".blkdev"}) unlink((path + what).c_str());
    }
    // A new image of this card, closed again.
    void create(sim_card_model model) const
    {
        sim_drive_config cfg;
        sim_drive_default_config(&cfg);
        cfg.model = model;
        cfg.image_path = path.c_str();
        sim_drive *d = nullptr;
        ASSERT_EQ(sim_drive_open(&cfg, &d), NO_ERROR);
        sim_drive_close(d);
    }
};

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

// The program gives a drive 10 s to come up by default; a start under the
// sanitizers on a loaded machine has taken longer (the whole process held
// still for two minutes once, with the machine short of memory). The tests
// that need a drive running give it a minute.
constexpr const char *kStartWait = "60";

TEST(QlmvSim, RefusalsNameTheFault)
{
    ASSERT_EQ(access(program().c_str(), X_OK), 0) << program();

    run_result r = run({"--wait", "0"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, "--wait takes 1 to 3600 seconds")) << r.err;
    for (const char *mib : {"0", "1048577", "x"}) {
        r = run({"--map-mib", mib});
        EXPECT_EQ(r.exit_code, 2) << mib;
        EXPECT_TRUE(has(r.err, "--map-mib takes 1 to 1048576 MiB")) << r.err;
    }

    {
        // --card names the card of a new image; another card for an
        // existing image is refused, its own is taken.
        temp_image img;
        img.create(SIM_CARD_T5_SMALL);
        r = run({"--image", img.path, "--card", sim_card_model_name(SIM_CARD_T0_SMALL)});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(has(r.err, "the image holds card t5-small, not the one named")) << r.err;
    }
    {
        temp_image img;
        img.create(SIM_CARD_T0_SMALL);
        ASSERT_EQ(truncate(img.path.c_str(), 8192), 0);
        r = run({"--image", img.path});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(has(r.err, "image file is 8192 bytes, its card needs")) << r.err;
    }
    {
        // An image this process holds open cannot be attached by another.
        temp_image img;
        sim_drive_config cfg;
        sim_drive_default_config(&cfg);
        cfg.image_path = img.path.c_str();
        sim_drive *held = nullptr;
        ASSERT_EQ(sim_drive_open(&cfg, &held), NO_ERROR);
        r = run({"--image", img.path});
        sim_drive_close(held);
        EXPECT_EQ(r.exit_code, 1);
        // It names the process that holds it.
        EXPECT_TRUE(has(r.err, ("the image is already attached elsewhere by process " + std::to_string(getpid()) + " (")
                                   .c_str()))
            << r.err;
    }
    {
        // A log directory that is a file.
        temp_image f;
        std::ofstream(f.path) << "x";
        r = run({"--logdir", f.path});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(has(r.err, "cannot use log directory")) << r.err;
    }
}

// A command line that names what is not there is refused before anything is
// written beside the image: an unknown card leaves no kernel log, an image
// in a directory that does not exist is named with that directory.
TEST(QlmvSim, RefusalsOfTheNamedCardAndImageLeaveNothingBehind)
{
    temp_dir t;
    const std::string image = t.path + "/drive.img";
    run_result r = run({"--card", "nope", "--image", image});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, "unknown card nope")) << r.err;
    EXPECT_FALSE(file_exists(image + ".log"));
    EXPECT_FALSE(file_exists(image));

    r = run({"--image", t.path + "/none/drive.img"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, ("cannot create the image " + t.path + "/none/drive.img: " + t.path +
                            "/none is not a directory (it does not exist)")
                               .c_str()))
        << r.err;
    EXPECT_FALSE(has(r.err, "kernel log")) << r.err;
}

// The first line of the help names every option the help describes.
TEST(QlmvSim, HelpFirstLineListsEveryOption)
{
    const run_result r = run({"--help"});
    ASSERT_EQ(r.exit_code, 0);
    std::istringstream in(r.out);
    std::string first, line;
    std::getline(in, first);
    int options = 0;
    while (std::getline(in, line)) {
        if (line.rfind("  --", 0) != 0) continue;
        const std::string opt = line.substr(2, line.find(' ', 2) - 2);
        options++;
        EXPECT_TRUE(has(first, ("[" + opt).c_str())) << opt << " is missing from: " << first;
    }
    EXPECT_GE(options, 13);
}

// An export that cannot be mounted is refused before any drive starts, each
// with a message that says what to do; a --size that the image's block
// device does not have, too; a --size larger than the card is found once the
// card's data capacity is known (it depends on its bad blocks), before the
// export, and the drive closes in order.
TEST(QlmvSim, ExportRefusalsComeBeforeTheDriveStarts)
{
    if (geteuid() != 0) GTEST_SKIP() << "the export's checks are reached as root";
    temp_dir t;
    const std::string file = t.path + "/file", full = t.path + "/full", empty = t.path + "/empty";
    std::ofstream(file) << "x";
    mkdir(full.c_str(), 0700);
    std::ofstream(full + "/something") << "x";
    mkdir(empty.c_str(), 0700);
    struct refusal {
        std::vector<std::string> args;
        int code;
        const char *says;
        bool needs_fuse;
    };
    const std::string image = t.path + "/drive.img";
    const std::vector<refusal> table = {
        {{"--export", file}, 1, "is not a directory", true},
        {{"--export", t.path + "/missing"}, 1, "does not exist (mkdir -p", true},
        {{"--export", full}, 1, "is not empty", true},
        {{"--null-export", full}, 1, "is not empty", true},
        {{"--image", image, "--export", empty, "--size", "2048"}, 2, "--size 2048 does not match it", true},
        {{"--card", "t0-small", "--log", t.path + "/kernel.log", "--export", empty, "--size", "4000000"}, 1,
         "does not fit the card", true},
    };
    const bool fuse = access("/dev/fuse", R_OK | W_OK) == 0;
    if (!fuse) std::printf("SKIP part: /dev/fuse is absent, the directory checks come after it\n");
    // The image keeps a block device of 1024 MiB.
    {
        temp_image img;
        img.create(SIM_CARD_T0_SMALL);
        ASSERT_EQ(rename(img.path.c_str(), image.c_str()), 0);
        std::ofstream(image + ".blkdev") << "lbas 262144\n";
    }
    for (const refusal &c : table) {
        if (c.needs_fuse && !fuse) continue;
        const run_result r = run(c.args);
        std::string cmd;
        for (const std::string &a : c.args) cmd += a + " ";
        EXPECT_EQ(r.exit_code, c.code) << cmd << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << cmd << ": " << r.err;
        if (has(c.says, "does not fit"))
            EXPECT_TRUE(has(r.out, "closed in order")) << r.out;
        else
            EXPECT_FALSE(has(r.out, "attached")) << cmd << "started a drive: " << r.out;
    }
    // No /dev/fuse: in a mount namespace of the test's own whose /dev is
    // empty.
    if (!std::system("command -v unshare >/dev/null")) {
        const std::string err = t.path + "/nofuse.err";
        const std::string cmd = "unshare -m sh -c 'mount -t tmpfs none /dev && exec " + program() + " --export " +
                                empty + "' 2>" + err + " >/dev/null";
        const int st = std::system(cmd.c_str());
        std::ifstream in(err);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << ss.str();
        EXPECT_TRUE(has(ss.str(), "/dev/fuse is missing or not usable")) << ss.str();
    }
    // Not root: said at once.
    const run_result r = run({"--export", empty}, {.uid = 65534, .as_user = true});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "the export needs root")) << r.err;
    EXPECT_FALSE(has(r.out, "attached"));
}

// A mount left behind by an export that was killed is named as such, with
// the command that clears it.
TEST(QlmvSim, DeadFuseMountIsNamed)
{
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v fusermount3 >/dev/null"))
        GTEST_SKIP() << "needs root, /dev/fuse and fusermount3";
    temp_dir t;
    const std::string mnt = t.path + "/mnt";
    mkdir(mnt.c_str(), 0700);
    pid_t pid = 0;
    (void)run({"--null-export", mnt, "--size", "16"}, {.started = &pid, .wait = false});
    ASSERT_GT(pid, 0);
    bool up = false;
    for (int i = 0; i < 600 && !up; i++) {
        up = file_exists(mnt + "/qlmv0");
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(up) << "the null export did not come up";
    const run_result r = run({"--export", mnt});
    std::system(("fusermount3 -u '" + mnt + "'").c_str());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "is a dead FUSE mount")) << r.err;
    EXPECT_TRUE(has(r.err, ("fusermount3 -u " + mnt).c_str())) << r.err;
}

// The kernel log goes beside the image, or for a drive in memory into the
// temporary directory; never into the working directory; the terminal names
// it.
TEST(QlmvSim, KernelLogGoesBesideTheImageOrIntoTheTemporaryDirectory)
{
    temp_dir t, cwd, tmp;
    const std::string image = t.path + "/drive.img";
    run_result r = run({"--image", image, "--wait", kStartWait}, {.cwd = cwd.path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(file_exists(image + ".log"));
    EXPECT_TRUE(has(r.out, ("log " + image + ".log").c_str())) << r.out;
    r = run({"--wait", kStartWait}, {.cwd = cwd.path, .env = "TMPDIR=" + tmp.path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, ("log " + tmp.path + "/qlmv_sim.").c_str())) << r.out;
    int in_tmp = 0;
    if (DIR *d = opendir(tmp.path.c_str())) {
        for (dirent *e; (e = readdir(d));) in_tmp += std::string(e->d_name).rfind("qlmv_sim.", 0) == 0;
        closedir(d);
    }
    EXPECT_EQ(in_tmp, 1);
    EXPECT_FALSE(file_exists(cwd.path + "/qlmv_sim.log")) << "nothing in the working directory";
}

// Ready means running: every start of a drive over one image reports the
// running state (the open answers ready a few steps before it).
TEST(QlmvSim, ReadyIsReportedOnceTheDriveRuns)
{
    temp_dir t;
    const std::string image = t.path + "/drive.img";
    for (int i = 0; i < 6; i++) {
        const run_result r = run({"--image", image, "--wait", kStartWait});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(has(r.out, "system state 11 (running), data capacity ")) << "start " << i << ": " << r.out;
    }
}

// An idle drive's threads sleep until their next duty; a pass after such a
// sleep is not reported as a wait for the CPU (that came once a second from
// two threads and filled the log of a drive left running).
TEST(QlmvSim, IdleDriveAddsNoLineASecond)
{
    temp_dir t;
    const std::string log = t.path + "/kernel.log";
    const run_result r = run({"--stay", "4", "--log", log, "--wait", kStartWait});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(log);
    int waits = 0;
    for (std::string line; std::getline(in, line);) waits += has(line, "get cpu wait");
    EXPECT_LE(waits, 2) << "lines about a wait for the CPU in 4 s of idling";
}

}  // namespace

// Lines of the slow file's dump that carry `text`.
int dumped(const std::string &out, const char *text)
{
    int n = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        n += line.rfind("nand log slow ", 0) == 0 && has(line, text);
    return n;
}

TEST(QlmvSim, NandLogDumpShowsEveryRunOverAnImage)
{
    run_result r = run({"--nand-log", "all"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, "--nand-log takes slow, fast or both")) << r.err;

    temp_image img;
    r = run({"--image", img.path, "--nand-log", "slow", "--wait", kStartWait});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dumped(r.out, "Nand_log_init_done bit set!"), 1) << r.out;
    r = run({"--image", img.path, "--nand-log", "both", "--wait", kStartWait});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dumped(r.out, "Nand_log_init_done bit set!"), 2) << "the first run's records are still there";
    EXPECT_TRUE(has(r.out, "NAND log fast file: 0 records")) << r.out;
}

// The in-process passes of host I/O through the driver's bio entry: a pass
// written on one start reads back on the next, after an orderly stop; a
// check for another generation names the first block that does not hold it;
// the options that go together are checked before a drive starts. (These
// tests' names carry "HostIo": under ThreadSanitizer the drive's host I/O
// holds more locks at once than its deadlock detector tracks, and the CI
// runs such tests without it.)
TEST(QlmvSim, HostIoPassReadsBackAfterAnOrderlyRestart)
{
    temp_dir t;
    const std::string image = t.path + "/drive.img";
    const std::vector<std::string> drive{"--image", image, "--card", "t0-small", "--size", "64",
                                         "--bio-blocks", "5000", "--wait", kStartWait};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = drive;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    run_result r = run(with({"--bio-write", "1"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "bio: generation 1 acknowledged through LBA 4095\n")) << r.out;
    EXPECT_TRUE(has(r.out, "bio: wrote generation 1 over 5000 blocks")) << r.out;
    EXPECT_TRUE(has(r.out, "of flash: compression ratio ")) << r.out;

    r = run(with({"--bio-check", "1"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "came up after an orderly stop")) << r.out;
    EXPECT_TRUE(has(r.out, "bio: all 5000 blocks read back as acknowledged")) << r.out;

    // Generation 2 was never written: the very first block lacks it.
    r = run(with({"--bio-check", "2"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "bio: 5000 of 5000 blocks do not hold what was acknowledged, the first at LBA 0 "
                           "(generation 1)"))
        << r.out;

    struct refusal {
        std::vector<std::string> args;
        const char *says;
    } const refusals[] = {
        {{"extra"}, "extra is not an option (every option starts with --)"},
        {{"--bio-write", "0"}, "--bio-write takes a generation from 1"},
        {{"--bio-check", "1", "--bio-acked", "x"}, "--bio-acked takes an LBA or none"},
        {{"--bio-blocks", "0"}, "--bio-blocks takes a number of blocks from 1"},
        {{"--bio-write", "1", "--bio-acked", "5"}, "--bio-acked goes with --bio-check"},
        {{"--bio-write", "1", "--export", t.path}, "the bio passes run in this process: leave --export out"},
    };
    for (const refusal &c : refusals) {
        r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args[0];
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
    // More blocks than the block device has: said once the drive is up.
    r = run({"--image", image, "--bio-check", "1", "--bio-blocks", "16385", "--wait", kStartWait});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "--bio-blocks 16385 is more than the block device's 16384 blocks")) << r.err;
}

// A pass whose process is killed (a power cut) while it writes generation
// `gen` (after the passes before it, each on a start of its own): the next
// start takes the power-loss path and every block the pass had acknowledged
// holds `gen`, each block above it `gen` or the generation before.
static void kill_a_pass_midway(unsigned gen)
{
    temp_dir t;
    const std::string image = t.path + "/drive.img";
    const std::vector<std::string> drive{"--image", image, "--card", "t0-small", "--size", "128", "--wait", kStartWait};
    std::vector<std::string> a;
    for (unsigned g = 1; g < gen; g++) {
        a = drive;
        a.insert(a.end(), {"--bio-write", std::to_string(g)});
        ASSERT_EQ(run(a).exit_code, 0);
    }

    // The killed pass writes its console to a file this test reads as it
    // grows.
    const std::string console = t.path + "/killed_pass.out";
    const std::string prog = program();
    a = drive;
    a.insert(a.end(), {"--bio-write", std::to_string(gen)});
    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    for (std::string &s : a) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    const int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(fd);
    ASSERT_GT(pid, 0);
    // The kill comes once the first run of the pass is acknowledged.
    const std::string key = "generation " + std::to_string(gen) + " acknowledged through LBA ";
    auto console_now = [&] {
        std::ifstream in(console);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    std::string out;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!has(out, key.c_str()) && !ended && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        out = console_now();
        if (!has(out, key.c_str())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    out = console_now();
    ASSERT_FALSE(has(out, "bio: wrote generation ")) << "the pass ended before the kill: " << out;
    const size_t at = out.rfind(key);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string acked = std::to_string(std::stoull(out.substr(at + key.size())));

    a = drive;
    a.insert(a.end(), {"--bio-check", std::to_string(gen), "--bio-acked", acked});
    const run_result r = run(a);
    EXPECT_TRUE(has(r.out, "came up after a power loss")) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "bio: all 32768 blocks read back as acknowledged")) << r.out;
}

TEST(QlmvSim, HostIoPassKilledMidwayOnANewDriveKeepsEveryAcknowledgedBlock) { kill_a_pass_midway(1); }

// The same after an orderly stop and start: the card's power-fail save is
// armed again by that start, so what its buffer held at the kill is saved.
TEST(QlmvSim, HostIoPassKilledMidwayAfterAnOrderlyRestartKeepsEveryAcknowledgedBlock)
{
    kill_a_pass_midway(2);
}

// The host memory a start counts as free is --free-mem's when given, not
// what the host has: in a mount namespace whose /proc/meminfo shows 1 MiB
// available (a shared machine whose other jobs hold the memory), the start
// of a used drive (the check guards loading its map) comes up with
// --free-mem above what the map asks and is refused, naming the memory,
// below it or without it. The export's tests start the drive this way, so
// other processes' memory never decides whether their drive starts.
TEST(QlmvSim, FreeMemoryTheStartCountsIsTheOneGiven)
{
    if (geteuid() != 0) GTEST_SKIP() << "the mount namespace needs root";
    if (std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "needs unshare";
    temp_dir t;
    const std::string used = t.path + "/used.img";
    const std::vector<std::string> drive{"--card", "t0-small", "--size", "64", "--bio-blocks", "100",
                                         "--wait", kStartWait, "--free-mem", "8192"};
    std::vector<std::string> write{"--image", used, "--bio-write", "1"};
    write.insert(write.end(), drive.begin(), drive.end());
    const run_result w = run(write);
    ASSERT_EQ(w.exit_code, 0) << w.out << w.err;
    const std::string meminfo = t.path + "/meminfo";
    std::ofstream(meminfo) << "MemTotal: 1024 kB\nMemFree: 1024 kB\nMemAvailable: 1024 kB\n";
    struct Case {
        const char *free_mem;   // nullptr: the option left out
        bool starts;
    } cases[] = {{nullptr, false}, {"1024", false}, {"8192", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.free_mem ? c.free_mem : "no --free-mem");
        // Each case on a copy of the used drive.
        const std::string image = t.path + "/drive" + (c.free_mem ? c.free_mem : "") + ".img";
        ASSERT_EQ(std::system(("cp --sparse=always " + used + " " + image + " && cp " + used + ".blkdev " + image +
                               ".blkdev").c_str()),
                  0);
        const std::string out = t.path + "/out";
        std::string prog = program() + " --image " + image + " --bio-check 1 --bio-blocks 100 --wait " + kStartWait;
        if (c.free_mem) prog += std::string(" --free-mem ") + c.free_mem;
        const std::string cmd =
            "unshare -m sh -c 'mount --bind " + meminfo + " /proc/meminfo && exec " + prog + "' >" + out + " 2>&1";
        const int st = std::system(cmd.c_str());
        const std::string said = take_file(out.c_str());
        const std::string log = take_file((image + ".log").c_str());
        ASSERT_TRUE(WIFEXITED(st)) << said;
        if (c.starts) {
            EXPECT_EQ(WEXITSTATUS(st), 0) << said;
            EXPECT_TRUE(has(said, "bio: all 100 blocks read back as acknowledged")) << said;
        } else {
            EXPECT_NE(WEXITSTATUS(st), 0) << said;
            EXPECT_TRUE(has(log, "probe rejected, no enough free memory")) << log;
            EXPECT_TRUE(has(log, c.free_mem ? "required, 1073741824 found" : "required, 1048576 found")) << log;
        }
    }
}

// The block device's size is the drive's own: a start whose sidecar was lost
// or says another size serves the drive's, says so and keeps that one in the
// sidecar again; a --size the drive does not have is refused by name.
TEST(QlmvSim, HostIoServesTheBlockDeviceSizeTheDriveKeeps)
{
    temp_dir t;
    const std::string image = t.path + "/drive.img", sidecar = image + ".blkdev";
    const std::vector<std::string> check{"--image", image, "--bio-check", "1", "--bio-blocks", "100", "--wait",
                                         kStartWait};
    auto sidecar_line = [&] {
        std::ifstream in(sidecar);
        std::string line;
        std::getline(in, line);
        return line;
    };
    run_result r = run({"--image", image, "--card", "t0-small", "--size", "64", "--bio-write", "1", "--bio-blocks",
                        "100", "--wait", kStartWait});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, ("block device of 64 MiB (size kept in " + sidecar + "); a new drive").c_str())) << r.out;

    ASSERT_EQ(unlink(sidecar.c_str()), 0);
    r = run(check);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, ("block device of 64 MiB (the drive's own size; " + sidecar + " was missing").c_str()))
        << r.out;
    EXPECT_EQ(sidecar_line(), "lbas 16384");

    std::ofstream(sidecar, std::ios::trunc) << "lbas 1968128\n";
    r = run(check);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, ("block device of 64 MiB (the drive's own size; " + sidecar + " said 7688 MiB").c_str()))
        << r.out;
    EXPECT_EQ(sidecar_line(), "lbas 16384");

    ASSERT_EQ(unlink(sidecar.c_str()), 0);
    std::vector<std::string> sized = check;
    sized.insert(sized.end(), {"--size", "128"});
    r = run(sized);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, ("the drive in " + image + " holds a block device of 64 MiB; --size 128 does not match it")
                               .c_str()))
        << r.err;
    EXPECT_TRUE(has(r.out, "closed in order")) << r.out;
}

// A used image whose ROUTE pages (where the orderly stop saved each map
// page) were overwritten with random bytes: the first run's block FTL
// refuses in one line, with the count and what to do; the same command run
// again rebuilds the map from the blocks, says what it rebuilt and lost, and
// every block written reads back; the run after that loads the map it saved.
TEST(QlmvSim, DamagedRoutingPagesAreRebuiltFromTheBlocksOnTheNextRun)
{
    temp_dir t;
    const std::string image = t.path + "/drive.img";
    run_result r = run({"--image", image, "--card", "t0-small", "--size", "64", "--bio-write", "1", "--bio-blocks",
                        "100", "--wait", kStartWait});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<image_unit> route = image_units_tagged(image, ROUTE_HEADER_MAGIC);
    ASSERT_GE(route.size(), 2u) << "ROUTE pages on the image";
    // All but the first in the file: the first page the stop wrote, which
    // the device layer's own open checks as the end of the open system
    // block, stays whole.
    ASSERT_TRUE(image_scramble_units(image, std::vector<image_unit>(route.begin() + 1, route.end()), 7));
    const std::vector<std::string> check{"--image", image, "--bio-check", "1", "--bio-blocks", "100", "--wait",
                                         kStartWait};
    r = run(check);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "routing pages did not read (no map page loaded); the next start rebuilds the map from the"
                           " blocks' map logs and chunk headers: run the same command again"))
        << r.out;
    EXPECT_FALSE(has(r.out, "closed in order")) << r.out;
    r = run(check);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "the map rebuilt from the blocks: ")) << r.out;
    EXPECT_TRUE(has(r.out, " LBAs rebuilt, 0 lost")) << r.out;
    r = run(check);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "map pages loaded")) << r.out;
    unlink((image + ".blkdev").c_str());
}

// A used drive (written and stopped in order in this process) exported by
// the program on a host that seems to have too little memory for the map:
// the block FTL refuses to load it. The run says so, does not say "closed in
// order", and the next start does not take the stop for an orderly one (it
// checks the drive as after a power loss); on the same short memory it
// fails the same way, and without the export the drive comes up and closes
// in order again.
class QlmvSimUsedImage : public BlkStackRig {};

TEST_F(QlmvSimUsedImage, AStartWhoseMapDidNotComeUpIsNotTakenForAnOrderlyStop)
{
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "the export needs root and /dev/fuse";
    if (std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "needs unshare";
    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    std::vector<xt_u8> b(kBioLbas * 4096);
    for (xt_u64 lba = 0; lba < 4 * kBioLbas; lba += kBioLbas) {
        for (xt_u32 i = 0; i < kBioLbas; i++) fill(lba + i, 0, &b[i * 4096]);
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0) << lba;
    }
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    temp_dir t;
    const std::string empty = t.path + "/export", meminfo = t.path + "/meminfo";
    mkdir(empty.c_str(), 0700);
    std::ofstream(meminfo) << "MemTotal: 1024 kB\nMemFree: 1024 kB\nMemAvailable: 1024 kB\n";
    // One run of the program; `short_of_memory`: in a mount namespace of
    // the test's own whose /proc/meminfo shows 1 MiB available.
    auto start = [&](int i, bool short_of_memory) {
        const std::string log = t.path + "/kernel" + std::to_string(i) + ".log";
        const std::string out = t.path + "/out" + std::to_string(i);
        const std::string prog = program() + " --image " + image_ + " --log " + log + " --wait " + kStartWait;
        const std::string cmd =
            short_of_memory ? "unshare -m sh -c 'mount --bind " + meminfo + " /proc/meminfo && exec " + prog +
                                  " --export " + empty + "' >" + out + " 2>&1"
                            : prog + " >" + out + " 2>&1";
        const int st = std::system(cmd.c_str());
        run_result r;
        r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = take_file(out.c_str());
        r.err = take_file(log.c_str());   // the kernel log
        return r;
    };
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const run_result r = start(i, true);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_TRUE(has(r.out, "the block FTL did not start")) << r.out;
        // Why, and what to do about it, in the same line.
        EXPECT_TRUE(has(r.out, "the block FTL did not start: the host has")) << r.out;
        EXPECT_TRUE(has(r.out, "give --free-mem MIB")) << r.out;
        EXPECT_FALSE(has(r.out, "closed in order")) << r.out;
        EXPECT_TRUE(has(r.out, "the next start checks the drive as after a power loss")) << r.out;
        EXPECT_TRUE(has(r.err, i == 0 ? "It's a graceful shutdown" : "It's a power loss")) << "start " << i;
    }
    const run_result r = start(2, false);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(has(r.err, "It's a power loss")) << "the failed start before was not taken for an orderly stop";
    EXPECT_TRUE(has(r.out, "closed in order")) << r.out;
    unlink((image_ + ".blkdev").c_str());
}


// A used image whose first system superblock (the checkpoints) was
// overwritten with random bytes wherever it was programmed: the program's
// open fails and says in one line which stored structure did not load and
// what to do (keep the image, start a new one); a second run answers the
// same, and neither takes its stop for an orderly one.
TEST_F(QlmvSimUsedImage, AFailedOpenSaysWhatDidNotLoadAndWhatToDoTheSameEachTime)
{
    ASSERT_EQ(start_process(), NO_ERROR);
    start_blk(false);
    std::vector<xt_u8> b(kBioLbas * 4096);
    for (xt_u64 lba = 0; lba < 4 * kBioLbas; lba += kBioLbas) {
        for (xt_u32 i = 0; i < kBioLbas; i++) fill(lba + i, 0, &b[i * 4096]);
        ASSERT_EQ(qlmv_blk_rw(hd(), QLM_BIO_WRITE, lba * 8, (xt_u32)b.size(), b.data()), 0) << lba;
    }
    qlmv_blk_ftl_stop(hd());
    close_in_order();

    qlm_board_nand_type desc{};
    sim_geometry g{};
    ASSERT_EQ(sim_card_descriptor(model_, &desc), NO_ERROR);
    ASSERT_EQ(sim_card_geometry(&desc, &g), NO_ERROR);
    const int fd = open(image_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    sim_image_header hdr{};
    ASSERT_EQ(pread(fd, &hdr, sizeof hdr, 0), (ssize_t)sizeof hdr);
    std::vector<xt_u8> junk(hdr.record_bytes);
    unsigned seed = 5;
    for (xt_u32 die = 0; die < g.num_dies; die++)
        for (xt_u32 pl = 0; pl < g.num_planes; pl++)
            for (xt_u32 pg = 0; pg < g.num_pg; pg++) {
                const xt_u64 idx = ((xt_u64)(die * g.num_planes + pl) * g.num_blk) * g.num_pg + pg;   // block 0
                const off_t at = (off_t)(hdr.data_off + idx * hdr.record_bytes);
                if (lseek(fd, at, SEEK_DATA) != at) continue;
                for (auto &c : junk) c = (xt_u8)rand_r(&seed);
                ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), at), (ssize_t)junk.size());
            }
    close(fd);

    std::string first;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const run_result r = run({"--image", image_, "--wait", kStartWait});
        EXPECT_NE(r.exit_code, 0) << r.out;
        EXPECT_FALSE(has(r.out, "closed in order")) << r.out;
        // The one line, without its time.
        const size_t at = r.out.find(": open failed after ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_TRUE(has(line, "no checkpoint loads: ")) << line;
        EXPECT_TRUE(has(line, ("keep " + image_ + " as it is").c_str())) << line;
        EXPECT_TRUE(has(line, "start a new image")) << line;
        const std::string why = line.substr(std::min(line.find(" s "), line.size()));
        if (i == 0) first = why;
        else EXPECT_EQ(why, first);
    }
    unlink((image_ + ".blkdev").c_str());
}
