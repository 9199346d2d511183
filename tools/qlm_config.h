// The application configuration file /etc/quillmere/qlm_app.ini: the service
// kind the daemon is installed as and the green-zone percentage.
#pragma once

#include <string>

struct qlm_app_cfg {
    int version = 1;
    int init_type = 0;         // 0 not installed, 1 systemd, 2 SysV init
    unsigned char set = 0;     // 1 once the file held the percentage or -c set it
    int green_zone = 85;       // percentage, 0..95
};

// The configuration file's path (under the tools' root).
std::string qlmini_path();
// Lays the file's values over `cfg` (a missing or unreadable file leaves it).
qlm_app_cfg &qlmini__read(qlm_app_cfg &cfg);
// Rewrites the whole file from `cfg`, mode 0640: 0 written, 1 not.
int qlmini__write(const qlm_app_cfg &cfg);
int qlmini_handle(void *user, const char *section, const char *name, const char *value);
