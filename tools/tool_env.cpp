/*
 * Locates system files under an optional root and runs external commands, capturing what they
 * print. A command passes through fork and exec with up to two pipes, one for its output and one
 * that reports a failed exec. The parent drains both before it reaps the child, and the collected
 * text can then be cut into lines.
 */
#include "tool_env.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

std::string tool_path(const std::string &sys_path)
{
    const char *root = getenv("QLM_TOOLS_ROOT");
    if (root == nullptr || root[0] == '\0')
        return sys_path;
    std::string path(root);
    // Joined without a separator, so sys_path must bring its own leading slash.
    path.append(sys_path);
    return path;
}

bool command_exists(const std::string &name)
{
    const char *path = getenv("PATH");
    const char *p = path ? path : "/usr/bin:/bin";
    for (;;) {
        const char *colon = strchr(p, ':');
        size_t len = colon ? static_cast<size_t>(colon - p) : strlen(p);
        char candidate[4096];
        // An empty entry is the current directory.
        int n = snprintf(candidate, sizeof(candidate), "%.*s/%s", static_cast<int>(len ? len : 1), len ? p : ".",
                         name.c_str());
        // A result at or above the buffer size means the path was cut, so that entry is skipped.
        if (n > 0 && static_cast<size_t>(n) < sizeof(candidate) && access(candidate, X_OK) == 0)
            return true;
        if (colon == nullptr)
            return false;
        p = colon + 1;
    }
}

int run_command(const std::vector<std::string> &argv, std::string *out, bool quiet_stderr)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    int outp[2] = {-1, -1};
    int errp[2]; // carries the child's exec failure back; closed on a good exec
    if (out != nullptr && pipe2(outp, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(errp, O_CLOEXEC) != 0) {
        int e = errno;
        if (out != nullptr) {
            close(outp[0]);
            close(outp[1]);
        }
        errno = e;
        return -1;
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            if (quiet_stderr)
                dup2(devnull, 2);
        }
        // The copy made by dup2 lacks the close-on-exec flag, so it survives exec while the pipe
        // ends close.
        if (out != nullptr)
            dup2(outp[1], 1);
        execvp(args[0], args.data());
        int e = errno;
        (void)!write(errp[1], &e, sizeof(e));
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    int fork_errno = errno;
    // The parent's write ends must go, or the reads below would never reach end of file.
    close(errp[1]);
    if (out != nullptr)
        close(outp[1]);
    if (pid < 0) {
        close(errp[0]);
        if (out != nullptr)
            close(outp[0]);
        errno = fork_errno;
        return -1;
    }
    // Read before waiting: a child blocked on a full pipe would never exit.
    if (out != nullptr) {
        out->clear();
        char buf[4096];
        for (;;) {
            ssize_t n = read(outp[0], buf, sizeof(buf));
            if (n > 0)
                out->append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        close(outp[0]);
    }
    int exec_errno = 0;
    ssize_t got;
    // A successful exec closes the pipe and yields 0 bytes; a failed one yields the child's errno.
    do {
        got = read(errp[0], &exec_errno, sizeof(exec_errno));
    } while (got < 0 && errno == EINTR);
    close(errp[0]);
    int status = 0;
    // Reaps the child even when exec failed, so no zombie remains.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof(exec_errno))) {
        errno = exec_errno;
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by signal 9 gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Text beyond max_len is dropped, not carried over: "ab\n\ncdef" with max_len 3 gives "ab", "" and
// "cde". A final newline adds no empty line.
std::vector<std::string> output_lines(const std::string &out, size_t max_len)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        lines.push_back(out.substr(pos, std::min(end - pos, max_len)));
        pos = end + 1;
    }
    return lines;
}
