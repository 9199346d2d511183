// qlmv_sim run as its own process: a bad command line, a card named for an
// image of another card, an image cut short and an image that another
// process has attached each end with a message that names the fault and a
// non-zero exit, before any drive is started; the NAND-log dump of an image
// shows the records of every run over it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simdrive/sim_drive.h"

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

run_result run(const std::vector<std::string> &args)
{
    char errf[] = "/tmp/qlmv_sim_test_err_XXXXXX";
    close(mkstemp(errf));
    char outf[] = "/tmp/qlmv_sim_test_out_XXXXXX";
    close(mkstemp(outf));
    const std::string prog = program();
    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outf, O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errf, O_WRONLY | O_TRUNC, 0);
    pid_t pid = 0;
    run_result r;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.err = take_file(errf);
    r.out = take_file(outf);
    return r;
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
    ~temp_image() { unlink(path.c_str()); }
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

TEST(QlmvSim, RefusalsNameTheFault)
{
    ASSERT_EQ(access(program().c_str(), X_OK), 0) << program();

    run_result r = run({"--wait", "0"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, "--wait takes 1 to 3600 seconds")) << r.err;

    {
        // --card names the card of a new image; another card for an
        // existing image is refused, its own is taken.
        temp_image img;
        img.create(SIM_CARD_T5_SMALL);
        r = run({"--image", img.path, "--card", sim_card_model_name(SIM_CARD_T0_SMALL)});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(has(r.err, "the image holds another card than the one named")) << r.err;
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
        EXPECT_TRUE(has(r.err, "the image is already attached elsewhere")) << r.err;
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
    r = run({"--image", img.path, "--nand-log", "slow"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dumped(r.out, "Nand_log_init_done bit set!"), 1) << r.out;
    r = run({"--image", img.path, "--nand-log", "both"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dumped(r.out, "Nand_log_init_done bit set!"), 2) << "the first run's records are still there";
    EXPECT_TRUE(has(r.out, "NAND log fast file: 0 records")) << r.out;
}
