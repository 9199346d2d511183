/*
 * Maps the application's ini file to and from a qlm_app_cfg. On reading, the ini parser calls
 * qlmini_handle for each entry, which overwrites just the fields it recognises, so earlier values
 * survive. Writing replaces the whole file from the struct, so a caller must read first to keep
 * stored values.
 */
#include "qlm_config.h"

#include "tool_env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

std::string qlmini_path() { return tool_path("/etc/quillmere/qlm_app.ini"); }

int qlmini_handle(void *user, const char *section, const char *name, const char *value)
{
    auto *cfg = static_cast<qlm_app_cfg *>(user);
    if (strcmp(section, "system") == 0) {
        if (strcmp(name, "version") == 0)
            cfg->version = atoi(value);
        else if (strcmp(name, "init-type") == 0)
            cfg->init_type = atoi(value);
    } else if (strcmp(section, "qlm-tools") == 0 && strcmp(name, "fsb-green-zone") == 0) {
        cfg->green_zone = atoi(value);
        // Marks the percentage as present; without it qlmini__write leaves that line out.
        cfg->set = 1;
    }
    // The ini library takes 0 as an error, so unknown names are passed over.
    return 1;
}

qlm_app_cfg &qlmini__read(qlm_app_cfg &cfg)
{
    ini_parse(qlmini_path().c_str(), qlmini_handle, &cfg);
    return cfg;
}

int qlmini__write(const qlm_app_cfg &cfg)
{
    std::string path = qlmini_path();
    // No symbolic link is written through: the file lives in a root-owned directory.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        printf("failed to open (%s) \n", path.c_str());
        return 1;
    }
    fprintf(f, "; Quillmere application configuration\n");
    fprintf(f, "\n");
    fprintf(f, "[system]\n");
    fprintf(f, "version      = %d\n", cfg.version);
    fprintf(f, "init-type    = %d\n", cfg.init_type);
    fprintf(f, "[qlm-tools]\n");
    if (cfg.set == 1)
        fprintf(f, "fsb-green-zone = %d\n", cfg.green_zone);
    // The umask can narrow the mode given to open, and an existing file ignores it, so it is set
    // again here.
    bool ok = fflush(f) == 0 && fchmod(fileno(f), 0640) == 0;
    ok = (fclose(f) == 0) && ok;
    return ok ? 0 : 1;
}
