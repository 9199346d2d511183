// A test's own directory for drive images and logs, under /tmp and named
// with the test process's id ("/tmp/PREFIX<pid>_XXXXXX"). A test process
// that dies (a crash, a sanitizer's report, the kill at its time limit)
// cannot remove what it left, and a drive image is gigabytes: so making a
// directory first removes those of the same prefix whose process is gone.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The directories under `parent` named PREFIX<pid>_... whose process no
// longer runs.
inline std::vector<std::string> qlm_test_dirs_left(const char *parent, const char *prefix)
{
    std::vector<std::string> left;
    DIR *d = opendir(parent);
    if (!d) return left;
    const size_t plen = std::strlen(prefix);
    while (const dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix, plen) != 0) continue;
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(e->d_name + plen, &end, 10);
        if (errno || end == e->d_name + plen || *end != '_' || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        left.push_back(std::string(parent) + "/" + e->d_name);
    }
    closedir(d);
    return left;
}

// A new directory (empty string when none could be made).
inline std::string qlm_test_dir(const char *prefix, const char *parent = "/tmp")
{
    for (const std::string &p : qlm_test_dirs_left(parent, prefix)) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
    }
    std::string tmpl = std::string(parent) + "/" + prefix + std::to_string(getpid()) + "_XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}
