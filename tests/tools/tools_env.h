// Test environment of the host tools: a test root under /tmp that stands in for
// the machine's own paths (QLM_TOOLS_ROOT), fake commands first in PATH (lsblk
// printing a prepared table; systemctl, chkconfig and service recording their
// arguments), the drive's space ioctls answered by the LD_PRELOAD seam from a
// state file, and the real programs run as child processes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tools_test {

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::trunc);
        f << text;
    }
    chmod(path.c_str(), mode);
}

// Replaces a file whole (a reader never sees it half written).
inline void replace_file(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".new";
    write_file(tmp, text);
    rename(tmp.c_str(), path.c_str());
}

inline std::string majmin(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

struct ToolRoot {
    std::string dir;

    ToolRoot()
    {
        char tmpl[] = "/tmp/qlmt-XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir = d ? d : "/tmp";
        for (const char *sub : {"/dev/shm", "/proc/sys/vm", "/sys/block", "/etc/quillmere", "/run", "/bin", "/drive"})
            std::filesystem::create_directories(dir + sub);
        write_file(dir + "/proc/sys/vm/dirty_bytes", "0\n");
        write_file(dir + "/proc/mounts", "");
        write_file(dir + "/bin/lsblk",
                   "#!/bin/sh\ncase \"$*\" in *UUID*) exec /bin/cat \"$QLM_TOOLS_ROOT/lsblk.fsb\";; *) exec /bin/cat "
                   "\"$QLM_TOOLS_ROOT/lsblk.filesize\";; esac\n",
                   0755);
        write_file(dir + "/lsblk.fsb", "");
        write_file(dir + "/lsblk.filesize", "");
        for (const char *cmd : {"systemctl", "chkconfig", "service"})
            write_file(dir + "/bin/" + cmd, "#!/bin/sh\necho \"${0##*/} $*\" >> \"$QLM_TOOLS_ROOT/commands.log\"\n", 0755);
    }
    ~ToolRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string &p) const { return dir + p; }

    // The drive answers of the space ioctls for /dev/<name>.
    void set_drive(const std::string &name, const std::map<std::string, uint64_t> &values) const
    {
        std::string text;
        for (const auto &[k, v] : values)
            text += k + " " + std::to_string(v) + "\n";
        // Whole or not at all: the seam may read it at any moment.
        std::string tmp = path("/drive/." + name + ".space");
        write_file(tmp, text);
        rename(tmp.c_str(), path("/drive/" + name + ".space").c_str());
    }

    // The environment of a child program.
    std::vector<std::string> env(const std::string &extra_path = "") const
    {
        std::string p = dir + "/bin" + (extra_path.empty() ? "" : ":" + extra_path);
        return {"QLM_TOOLS_ROOT=" + dir, "PATH=" + p, std::string("LD_PRELOAD=") + QLM_SEAM_LIB,
                "ASAN_OPTIONS=verify_asan_link_order=0", "LANG=C"};
    }
};

// In a forked child: runs `argv` with exactly `env`; never returns.
[[noreturn]] inline void exec_child(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    std::vector<char *> a, e;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (const auto &s : env)
        e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
}

// A child program with its standard output (and error) read through a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string seen; // everything read so far

    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool merge_stderr = true)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            if (merge_stderr)
                dup2(p[1], 2);
            exec_child(argv, env);
        }
        close(p[1]);
        out = p[0];
    }
    ~Child()
    {
        stop();
        if (out >= 0)
            close(out);
    }
    // Reads until `text` shows up after position `from` of the output, or the
    // time-out passes: true when it did.
    bool wait_for(const std::string &text, int timeout_ms, size_t from = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (seen.find(text, from) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0 || !read_some(left))
                return false;
        }
        return true;
    }
    bool read_some(int timeout_ms)
    {
        struct pollfd pfd = {out, POLLIN, 0};
        int r;
        while ((r = poll(&pfd, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        if (r <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof(buf));
        if (n <= 0)
            return false;
        seen.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Reads to the end and answers the exit status.
    int finish()
    {
        while (read_some(30000)) {
        }
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs a program to its end with separate standard output and error.
inline Result run_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    char errt[] = "/tmp/qlmt-err-XXXXXX";
    int efd = mkstemp(errt);
    Result r{};
    {
        pid_t pid;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return r;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            dup2(efd, 2);
            exec_child(argv, env);
        }
        close(p[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0)
            r.out.append(buf, static_cast<size_t>(n));
        close(p[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    close(efd);
    r.err = read_file(errt);
    unlink(errt);
    return r;
}

} // namespace tools_test
