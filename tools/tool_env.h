// Where the host tools find the system: the files and sockets of the machine
// (under a test root when QLM_TOOLS_ROOT names one, so a test never touches the
// machine's own) and the commands they run (always as an argument vector found
// through PATH, never through a shell).
#pragma once

#include <string>
#include <vector>

// The machine path `sys_path` ("/proc/mounts", "/dev/log", ...) under the tools'
// root directory; the path itself when no root is set.
std::string tool_path(const std::string &sys_path);

// Runs `argv` (argv[0] looked up through PATH) with standard input from
// /dev/null. Its standard output is collected into `out` when `out` is given,
// else inherited; its standard error is dropped when `quiet_stderr`.
// Answers the exit status (0..255), 128 + signal when it was killed, or -1
// with errno set when it could not be started.
int run_command(const std::vector<std::string> &argv, std::string *out = nullptr, bool quiet_stderr = false);

// True when `name` is an executable file in one of PATH's directories.
bool command_exists(const std::string &name);

// The lines of a command's output, each cut to `max_len` characters (as the
// tools read lsblk's table, 254 characters at a time).
std::vector<std::string> output_lines(const std::string &out, size_t max_len);
