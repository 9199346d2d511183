// A child process killed at a point of its own choosing: it tells the
// parent over a pipe once there and waits for the kill, so that what it
// leaves (an image, say) is what that point left.
#pragma once

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

// A child forked with a pipe to tell its parent on: `*pid` is 0 in the
// child, which keeps only the pipe's write end `fds[1]`, and the child's in
// the parent.
inline void fork_with_pipe(int fds[2], pid_t *pid)
{
    ASSERT_EQ(pipe(fds), 0);
    *pid = fork();
    ASSERT_GE(*pid, 0);
    if (*pid == 0) close(fds[0]);
}

// In the child: tells the parent over `fd` and waits for the kill.
[[noreturn]] inline void wait_for_the_kill(int fd)
{
    const char ch = 1;
    if (::write(fd, &ch, 1) != 1) _exit(4);
    for (;;) pause();
}

// In the parent of the child `pid`, which writes to `fds[1]`: waits for the
// child's word (or its end), kills it and reaps it. Fails unless the child
// got there and died of the kill.
inline void kill_when_there(pid_t pid, int fds[2])
{
    close(fds[1]);
    char ch = 0;
    const bool stopped = ::read(fds[0], &ch, 1) == 1;
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(stopped && WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
}
