// A test's own directory under /tmp (drive images, logs), gone when the test
// ends however it ends: the test removes it in order, and a watcher process
// removes it when the test's process ends any other way (a failed assert
// that aborts, a crash, or ctest's kill at the time-out), so that a killed
// test leaves no multi-gigabyte image behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_dir.h"

namespace scratch_detail {

// The watcher is a fork of a threaded process: it calls the kernel alone
// (no allocator, no sanitizer interceptor), with what lives on its stack.
inline bool remove_tree_raw(int parent, const char *name, int depth)
{
    const int fd = (int)syscall(SYS_openat, parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        // Entries removed while listing: list again from the start, as long
        // as a pass removes anything.
        for (bool removed = true; removed;) {
            removed = false;
            (void)syscall(SYS_lseek, fd, 0L, SEEK_SET);
            for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
                for (long off = 0; off < n;) {
                    // A kernel directory entry: its length at byte 16, its
                    // name from byte 19.
                    const long reclen = (unsigned char)buf[off + 16] | (unsigned char)buf[off + 17] << 8;
                    const char *entry = buf + off + 19;
                    off += reclen;
                    if (entry[0] == '.' && (entry[1] == 0 || (entry[1] == '.' && entry[2] == 0))) continue;
                    if (syscall(SYS_unlinkat, fd, entry, 0) == 0 || (depth < 4 && remove_tree_raw(fd, entry, depth + 1)))
                        removed = true;
                }
            }
        }
        (void)syscall(SYS_close, fd);
    }
    return syscall(SYS_unlinkat, parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace scratch_detail

class ScratchDir {
public:
    // `prefix` names the directory under `parent`, e.g. "qlm_restart_" (with
    // the test process's id: a directory left by a process that died even
    // beside its watcher goes when the next one is made, see test_dir.h);
    // path() is empty when it could not be made.
    explicit ScratchDir(const char *prefix, const char *parent = "/tmp")
    {
        path_ = qlm_test_dir(prefix, parent);
        if (path_.empty()) return;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            // Its own process group (a kill of the test's group spares it);
            // it holds no descriptor of the test's but its end of the pipe,
            // which reads end-of-file once the test's process has gone.
            (void)syscall(SYS_setpgid, 0, 0);
            for (int fd = 3; fd < 4096; fd++)
                if (fd != p[0]) (void)syscall(SYS_close, fd);
            char c;
            while (syscall(SYS_read, p[0], &c, 1) < 0 && errno == EINTR) {
            }
            scratch_detail::remove_tree_raw(AT_FDCWD, path_.c_str(), 0);
            syscall(SYS_exit_group, 0);
        }
        close(p[0]);
        if (pid < 0) {
            close(p[1]);
            return;
        }
        watcher_ = pid;
        alive_ = p[1];
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir()
    {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
        if (alive_ >= 0) close(alive_);
        if (watcher_ > 0) {
            int st = 0;
            while (waitpid(watcher_, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    pid_t watcher_ = -1;
    int alive_ = -1;
};
