// The outside of the balancer daemon qlm-fsb: its command line (management
// commands or the daemon start), the service files for systemd and SysV init,
// the shared-memory object that carries the green-zone percentage, detaching,
// the pid file, and the order in which the daemon starts its parts.
#pragma once

#include <cstdint>

int fsb_main(int argc, char **argv);
int fsb_opt(int argc, char **argv);
void set_opt(int argc, char **argv);
void show_help(char **argv);
int qlmtool_cmdhdlr__install_systemd();
int qlmtool_cmdhdlr__install_sysv();
int qlmtool_cmdhdlr__uninstall();
int cr_sysd_file();
int cr_sysvini_file();
void run_as_daemon();
// 0 written, 1 not, 2 refused: the file names another running qlm-fsb.
int create_pid_file(const char *path);
uint8_t *tpxshm_init(bool create);
int crm_shm__init();
