#include "fsb_shell.h"

#include "event_channel.h"
#include "fsb_balancer.h"
#include "qlm_config.h"
#include "rvnlog.h"
#include "timer_wheel.h"
#include "tool_env.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <functional>
#include <getopt.h>
#include <vector>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *PROGRAM = "/usr/bin/qlm-fsb";
constexpr const char *SERVICE = "qlm-fsb";
constexpr const char *SYSTEMD_DIR = "/etc/systemd/system";
constexpr const char *SYSTEMD_UNIT = "/etc/systemd/system/qlm-fsb.service";
constexpr const char *SYSV_DIR = "/etc/init.d";
constexpr const char *SYSV_SCRIPT = "/etc/init.d/qlm-fsb";
// Under /run (root's own directory) rather than a world-writable one: the
// service manager signals whatever process this file names.
constexpr const char *PID_DIR = "/run";
constexpr const char *PID_NAME = "qlm-fsb.pid";
constexpr const char *SHM_PATH = "/dev/shm/qlm_tpxshm"; // what shm_open("/qlm_tpxshm") names
constexpr size_t SHM_SIZE = 4096;

int installed_kind;     // found at start: 0 none, 1 systemd, 2 SysV
bool daemon_flag;
const char *pid_file;
uint8_t *shm;
// The pid file this daemon wrote, for the termination handler: set before the
// handler is installed and only read afterwards.
char pid_written[PATH_MAX];

bool exists(const char *sys_path)
{
    struct stat st;
    return stat(tool_path(sys_path).c_str(), &st) == 0;
}

bool writable(const char *sys_path) { return access(tool_path(sys_path).c_str(), W_OK) == 0; }

int run(std::initializer_list<std::string> argv)
{
    fflush(stdout);
    int r = run_command(argv);
    return r < 0 ? 1 : r;
}

// The process number a pid file's text names; 0 for anything else. Only
// async-signal-safe work: the termination handler uses it too.
long pid_in(const char *path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] != '\n'; i++) {
        if (buf[i] < '0' || buf[i] > '9' || pid > (LONG_MAX - 9) / 10)
            return 0;
        pid = pid * 10 + (buf[i] - '0');
    }
    return pid;
}

// The program name of process `pid`, or of this process for 0 ("" when it is
// gone). The process table is the machine's own, also under a test root.
std::string process_name(long pid)
{
    std::string path = pid ? "/proc/" + std::to_string(pid) + "/comm" : "/proc/self/comm";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return "";
    char name[64] = "";
    if (fgets(name, sizeof(name), f) == nullptr)
        name[0] = '\0';
    fclose(f);
    name[strcspn(name, "\n")] = '\0';
    return name;
}

// The process a pid file names when that is a running qlm-fsb other than this
// one; 0 otherwise (no file, no number, a process gone, another program: a
// stale file).
long running_daemon(const char *path)
{
    long pid = pid_in(path);
    if (pid <= 0 || pid == static_cast<long>(getpid()))
        return 0;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return 0;
    std::string name = process_name(pid);
    return !name.empty() && name == process_name(0) ? pid : 0;
}

// Where -p's file is: a machine path (under the tools' root when one is set);
// a relative name is taken from "/" by a daemon that detaches, as it changes
// there before writing the file.
std::string pid_path(const char *arg)
{
    if (arg[0] == '/')
        return tool_path(arg);
    return daemon_flag ? std::string("/") + arg : std::string(arg);
}

// SIGTERM and SIGINT: the pid file goes with the daemon (while it still names
// this process), then the signal ends it as it would have.
void on_terminate(int sig)
{
    int e = errno;
    if (pid_in(pid_written) == static_cast<long>(getpid()))
        unlink(pid_written);
    errno = e;
    signal(sig, SIG_DFL);
    raise(sig);
}

void remove_pid_file_at_exit(const std::string &path)
{
    snprintf(pid_written, sizeof(pid_written), "%s", path.c_str());
    struct sigaction sa = {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// One step of a service installation and how to take it back.
struct install_step {
    std::function<int()> run;      // 0 done
    std::function<void()> undo;    // may be empty
};

// Runs the steps in order; when one fails, the ones done are taken back in
// reverse order and the installation answers 1.
int run_install(const std::vector<install_step> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        if (steps[i].run() == 0)
            continue;
        while (i-- > 0)
            if (steps[i].undo)
                steps[i].undo();
        return 1;
    }
    return 0;
}

// The configuration step of an installation: init-type recorded; taken back
// by restoring the file as it was (or removing it when there was none).
install_step record_init_type(const qlm_app_cfg &before, int init_type)
{
    bool had_file = access(qlmini_path().c_str(), F_OK) == 0;
    return {[before, init_type] {
                qlm_app_cfg cfg = before;
                cfg.init_type = init_type;
                if (qlmini__write(cfg) == 0)
                    return 0;
                cli_print("Failed to update %s\n", qlmini_path().c_str());
                return 1;
            },
            [before, had_file] {
                if (had_file)
                    qlmini__write(before);
                else
                    unlink(qlmini_path().c_str());
            }};
}

// The percentage given to -c: a whole number from 0 to 95.
bool parse_percentage(const char *text, int *pct)
{
    if (text == nullptr || *text == '\0' || strlen(text) > 2)
        return false;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    *pct = atoi(text);
    return *pct <= 95;
}

// Writes `text` as the file `sys_path` directly in its directory: a fresh file
// beside it, synced, then renamed over the name, so neither a half-written file
// nor a link planted under the name is ever used. 0 written, 1 not.
int write_in_place(const char *sys_path, const std::string &text, mode_t mode)
{
    std::string path = tool_path(sys_path);
    std::string dir = path.substr(0, path.rfind('/'));
    std::string tmpl = dir + "/.qlm-fsb.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        int e = errno;
        cli_print("Failed to write %s due to %s(%d)\n", path.c_str(), strerror(e), e);
        return 1;
    }
    bool ok = true;
    size_t off = 0;
    while (ok && off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            off += static_cast<size_t>(n);
    }
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmpl.c_str(), path.c_str()) != 0) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmpl.c_str());
        cli_print("Failed to write %s due to %s(%d)\n", path.c_str(), strerror(e), e);
        return 1;
    }
    chmod(qlmini_path().c_str(), 0640);
    return 0;
}

std::string systemd_unit_text()
{
    std::string pid = std::string(PID_DIR) + "/" + PID_NAME;
    return std::string("#!/bin/sh\n"
                       "\n"
                       "[Unit]\n"
                       "Description=Quillmere fsb that manages the quillmere related resource\n"
                       "After=network.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=forking\n") +
           "ExecStart=" + PROGRAM + " -d -p " + pid + "\n" +
           "KillMode=process\n"
           "KillSignal=SIGTERM\n"
           "PIDFile=" +
           pid + "\n" +
           "TimeoutStopSec=600s\n"
           "\n"
           "# Restart every >2 seconds to avoid StartLimitInterval failure\n"
           "RestartSec=5\n"
           "Restart=always\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string sysv_script_text()
{
    std::string pid = std::string(PID_DIR) + "/" + PID_NAME;
    return std::string("#!/bin/bash\n"
                       "# chkconfig: 345 99 99\n"
                       "# description: Quillmere fsb that manages the quillmere related resource.\n"
                       "### BEGIN INIT INFO\n"
                       "# Provides: qlm-fsb\n"
                       "# Required-Start: $local_fs\n"
                       "# Required-Stop: $local_fs\n"
                       "# Default-Start:  3 4 5\n"
                       "# Default-Stop: 0 1 2 6\n"
                       "# Short-Description: Quillmere fsb that manages the quillmere related resource.\n"
                       "# Description: Quillmere fsb that manages the quillmere related resource.\n"
                       "### END INIT INFO\n"
                       "# Source function library.\n"
                       ". /etc/init.d/functions\n"
                       "RETVAL=0\n") +
           "PIDFILE=" + pid + "\n" +
           "\n"
           "prog=qlm-fsb\n"
           "exec=" +
           PROGRAM + "\n" +
           "lockfile=/var/lock/subsys/$prog\n"
           "start() {\n"
           "    [ -x $exec ] || exit 5\n"
           "    umask 077\n"
           "    echo -n \"Starting qlm-fsb: \"\n"
           "    daemon --pidfile=\"$PIDFILE\" $exec -p \"$PIDFILE\" -d\n"
           "    RETVAL=$?\n"
           "    echo\n"
           "    [ $RETVAL -eq 0 ] && touch $lockfile\n"
           "    return $RETVAL\n"
           "}\n"
           "stop() {\n"
           "    echo -n \"Shutting down qlm-fsb: \"\n"
           "    killproc -p \"$PIDFILE\" $exec\n"
           "    RETVAL=$?\n"
           "    echo\n"
           "    [ $RETVAL -eq 0 ] && rm -f $lockfile\n"
           "    return $RETVAL\n"
           "}\n"
           "rhstatus() {\n"
           "        status -p \"$PIDFILE\" -l $prog $exec\n"
           "}\n"
           "case \"$1\" in\n"
           "    start)\n        start\n        ;;\n"
           "    stop)\n        stop\n        ;;\n"
           "    status)\n        rhstatus\n        ;;\n"
           "    restart)\n        stop\n        start\n        ;;\n"
           "    reload)\n        exit 3\n        ;;\n"
           "    condrestart)\n        rhstatus >/dev/null 2>&1 || exit 0\n        stop\n        start\n        ;;\n"
           "    *)\n        echo \"Usage: $0 {start|stop|status|reload|restart|condrestart\"\n        exit 1\n"
           "        ;;\n"
           "esac\n"
           "exit $?\n";
}

} // namespace

void show_help(char **argv)
{
    cli_print("%s <option>+\n  options:\n  -D <debug-level>  Debug-level\n  -d                daemon mode\n  -p "
              "<pid-file>     write pid to this file\n  -i                install and start a service process during "
              "bootup time\n  -u                uninstall qlm-fsb\n  -s                show the [space-balancer] "
              "value:\n  -c <0 -- 95>      space-balancer percentage\n  -h                This message\n",
              argv[0]);
}

int cr_sysd_file() { return write_in_place(SYSTEMD_UNIT, systemd_unit_text(), 0644); }
int cr_sysvini_file() { return write_in_place(SYSV_SCRIPT, sysv_script_text(), 0755); }

int qlmtool_cmdhdlr__install_systemd()
{
    std::string dir = tool_path(SYSTEMD_DIR);
    if (!exists(SYSTEMD_DIR)) {
        cli_print("Failed to find %s dir for systemd\n", dir.c_str());
        return 1;
    }
    if (!writable(SYSTEMD_DIR)) {
        cli_print("No access privilege to install qlm-fsb into %s\n", dir.c_str());
        return 1;
    }
    if (exists(SYSTEMD_UNIT)) {
        cli_print("qlm-fsb for systemd is installed already.\n");
        return 1;
    }
    qlm_app_cfg cfg;
    qlmini__read(cfg);
    if (cfg.init_type == 2) {
        cli_print("qlm-fsb for SysV-init has installed. uninstall it first\n");
        return 1;
    }
    // Everything or nothing: a step that fails takes back the ones before it.
    std::string unit = tool_path(SYSTEMD_UNIT);
    return run_install({
        {cr_sysd_file, [unit] { unlink(unit.c_str()); }},
        record_init_type(cfg, 1),
        // Taken back after a failed start too: a unit that would restart is stopped.
        {[] { return run({"systemctl", "enable", SERVICE}); },
         [] {
             run({"systemctl", "stop", SERVICE});
             run({"systemctl", "disable", SERVICE});
         }},
        {[] { return run({"systemctl", "start", SERVICE}); }, nullptr},
    });
}

int qlmtool_cmdhdlr__install_sysv()
{
    std::string dir = tool_path(SYSV_DIR);
    if (!exists(SYSV_DIR)) {
        cli_print("Failed to find %s dir for SysV-init\n", dir.c_str());
        return 1;
    }
    if (exists(SYSV_SCRIPT)) {
        cli_print("qlm-fsb for SysV-init is installed already.\n");
        return 1;
    }
    if (!writable(SYSV_DIR)) {
        cli_print("No access privilege to install qlm-fsb into %s\n", dir.c_str());
        return 1;
    }
    qlm_app_cfg cfg;
    qlmini__read(cfg);
    if (cfg.init_type == 1) {
        cli_print("qlm-fsb for systemd has installed. uninstall it first\n");
        return 1;
    }
    std::string script = tool_path(SYSV_SCRIPT);
    return run_install({
        {cr_sysvini_file, [script] { unlink(script.c_str()); }},
        record_init_type(cfg, 2),
        {[] { return run({"chkconfig", "--add", SERVICE}); },
         [] {
             run({"service", SERVICE, "stop"});
             run({"chkconfig", "--del", SERVICE});
         }},
        {[] { return run({"service", SERVICE, "start"}); }, nullptr},
    });
}

int qlmtool_cmdhdlr__uninstall()
{
    qlm_app_cfg cfg;
    if (!exists("/etc/quillmere/qlm_app.ini"))
        cfg.init_type = installed_kind;
    else
        qlmini__read(cfg);
    if (cfg.init_type == 0) {
        cli_print("qlm-fsb is not installied yet.\n");
        return 1;
    }
    if (cfg.init_type == 2) {
        if (!writable(SYSV_DIR)) {
            cli_print("No access privilege to uninstall qlm-fsb from %s\n", tool_path(SYSV_DIR).c_str());
            return 1;
        }
        if (exists(SYSV_SCRIPT)) {
            run({"service", SERVICE, "stop"});
            run({"chkconfig", "--del", SERVICE});
            unlink(tool_path(SYSV_SCRIPT).c_str());
        }
    } else if (cfg.init_type == 1) {
        if (!writable(SYSTEMD_DIR)) {
            cli_print("No access privilege to uninstall qlm-fsb from %s\n", tool_path(SYSTEMD_DIR).c_str());
            return 1;
        }
        if (exists(SYSTEMD_UNIT)) {
            run({"systemctl", "stop", SERVICE});
            run({"systemctl", "disable", SERVICE});
            unlink(tool_path(SYSTEMD_UNIT).c_str());
        }
    }
    cfg.init_type = 0;
    if (qlmini__write(cfg) != 0) {
        cli_print("Failed to update %s\n", qlmini_path().c_str());
        return 1;
    }
    return 0;
}

int fsb_opt(int argc, char **argv)
{
    installed_kind = exists(SYSTEMD_UNIT) ? 1 : exists(SYSV_SCRIPT) ? 2 : 0;
    int result = 0;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, "D:p:dhc:isu")) != -1) {
        switch (c) {
        case 'c': {
            int pct;
            // A percentage beyond 95 would turn the balancer's thresholds negative.
            if (!parse_percentage(optarg, &pct)) {
                show_help(argv);
                exit(1);
            }
            if (installed_kind == 0) {
                cli_print("qlm-fsb is not installed\n");
                exit(1);
            }
            qlm_app_cfg cfg;
            qlmini__read(cfg);
            cfg.init_type = installed_kind;
            cfg.set = 1;
            cfg.green_zone = pct;
            // Said set only once it is in the file.
            if (qlmini__write(cfg) != 0) {
                cli_print("Failed to update %s\n", qlmini_path().c_str());
                exit(1);
            }
            cli_print("the projected-percentage is set: %s\n", optarg);
            break;
        }
        case 'd':
            daemon_flag = true;
            result = 2;
            break;
        case 'h':
            result = 1;
            break;
        case 'i':
            if (installed_kind != 0) {
                cli_print("qlm-fsb is installed already\n");
                exit(result);
            }
            if (!exists(PROGRAM)) {
                cli_print("%s doesn't exist, qlm-fsb service couldn't start successfully\n", PROGRAM);
                exit(1);
            }
            if (!exists("/usr"))
                mkdir(tool_path("/usr").c_str(), 0755);
            result = command_exists("systemctl") ? qlmtool_cmdhdlr__install_systemd()
                                                 : qlmtool_cmdhdlr__install_sysv();
            cli_print(result == 1 ? "failed to install qlm-fsb service\n" : "finished to install qlm-fsb service\n");
            break;
        case 'p':
            pid_file = optarg;
            result = 2;
            break;
        case 's': {
            if (installed_kind == 0) {
                cli_print("qlm-fsb is not installed\n");
                exit(1);
            }
            qlm_app_cfg cfg;
            qlmini__read(cfg);
            cli_print("the current [space-balancer] value is: %d\n", cfg.green_zone);
            break;
        }
        case 'u':
            if (installed_kind == 0) {
                cli_print("qlm-fsb is not installed\n");
                exit(1);
            }
            cli_print("will uninstall qlm-fsb \n");
            result = qlmtool_cmdhdlr__uninstall();
            break;
        default:
            break;
        }
    }
    if (result == 1)
        show_help(argv);
    return result;
}

void set_opt(int argc, char **argv)
{
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, "D:p:dh")) != -1) {
        switch (c) {
        case 'D':
            rvnlog_set_level(atoi(optarg));
            break;
        case 'd':
            daemon_flag = true;
            break;
        case 'p':
            pid_file = optarg;
            break;
        case 'h':
            show_help(argv);
            exit(0);
        default:
            break;
        }
    }
}

void run_as_daemon()
{
    fflush(stdout);
    fflush(stderr);
    // The parents leave without exit handlers: the child carries on with the same state.
    pid_t pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        _exit(1);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0)
        _exit(0);
    umask(0);
    if (chdir("/") != 0)
        _exit(1);
    // The daemon's lines reach the system log through /dev/log. A machine
    // without one (no syslog daemon, a container) keeps standard error, also
    // as standard output, so that they go where the start's messages went
    // instead of nowhere.
    struct stat st;
    bool syslog = stat(tool_path("/dev/log").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!syslog && fcntl(2, F_GETFD) >= 0) {
        close_range(3, ~0U, 0);
        close(0);
        dup2(2, 1);
        return;
    }
    close_range(0, ~0U, 0);
}

int create_pid_file(const char *path)
{
    // A file naming a running daemon is left alone: this one does not start.
    // A stale file is removed and the new one made exclusively, never through a
    // link: a file someone else placed there is not taken over. These lines come
    // before logging starts and are printed bare.
    if (long other = running_daemon(path)) {
        rvnlog(RVNLOG_ERR, "qlm-fsb is already running as process %ld (pid file %s)", other, path);
        return 2;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to open file %s due to %s(%d)", path, strerror(e), e);
        return 1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to open file %s due to %s(%d)", path, strerror(e), e);
        return 1;
    }
    int result = 0;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to get flags for file %s due to %s(%d)", path, strerror(e), e);
        result = 1;
    } else if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Could not set flags for file %s due to %s(%d)", path, strerror(e), e);
        result = 1;
    } else if (ftruncate(fd, 0) != 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Could not truncate file %s due to %s(%d)", path, strerror(e), e);
        result = 1;
    } else {
        char buf[32];
        int n = snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(getpid()));
        if (write(fd, buf, static_cast<size_t>(n)) != n) {
            int e = errno;
            rvnlog(RVNLOG_ERR, "Failed to write file %s due to %s(%d)", path, strerror(e), e);
            result = 1;
        }
    }
    close(fd);
    return result;
}

uint8_t *tpxshm_init(bool create)
{
    if (shm)
        return shm;
    std::string path = tool_path(SHM_PATH);
    int fd;
    if (!create) {
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
    } else {
        // A fresh object of our own: one left behind, or placed by someone else,
        // is not reused.
        unlink(path.c_str());
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd < 0) {
            int e = errno;
            rvnlog(RVNLOG_ERR, "Failed to open shared memory object due to %s(%d)", strerror(e), e);
            return nullptr;
        }
    }
    if (ftruncate(fd, SHM_SIZE) != 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to truncate shared memory object due to %s(%d)", strerror(e), e);
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to map shared memory object due to %s(%d)", strerror(e), e);
        close(fd);
        return nullptr;
    }
    if (create && fchmod(fd, 0660) != 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to set the mode of %s due to %s(%d)", path.c_str(), strerror(e), e);
        munmap(p, SHM_SIZE);
        close(fd);
        return nullptr;
    }
    close(fd);
    shm = static_cast<uint8_t *>(p);
    return shm;
}

int crm_shm__init()
{
    uint8_t *obj = tpxshm_init(true);
    if (obj == nullptr) {
        rvnlog(RVNLOG_ERR, "Failed to initialize qlm shared memory device");
        return 1;
    }
    qlm_app_cfg cfg;
    qlmini__read(cfg);
    obj[8] = cfg.set;
    obj[9] = static_cast<uint8_t>(cfg.green_zone);
    memset(obj + 10, 0, 6);
    fsb_shared = obj + 8;
    return 0;
}

int fsb_main(int argc, char **argv)
{
    int r = fsb_opt(argc, argv);
    if (r != 2)
        return r;
    tbcalibrate();
    set_opt(argc, argv);
    std::string pid_at = pid_file ? pid_path(pid_file) : "";
    // Refused in the foreground, where the caller sees it; checked again when
    // the file is written, for a daemon started in between.
    if (long other = pid_file ? running_daemon(pid_at.c_str()) : 0) {
        cli_print("qlm-fsb is already running as process %ld (pid file %s)\n", other, pid_at.c_str());
        return 1;
    }
    if (daemon_flag)
        run_as_daemon();
    if (pid_file) {
        int r = create_pid_file(pid_at.c_str());
        if (r == 2)
            return 1;
        if (r == 0)
            remove_pid_file_at_exit(pid_at);
    }
    // A start that fails ends with a failure status, so the service manager sees it.
    if (rvnlog_init(nullptr, 0) != 0)
        return 1;
    if (ec_init(100, 0) != 0)
        return 1;
    if (crm_shm__init() != 0)
        return 1;
    fsb__init();
    if (fsb_timer__init() != 0)
        return 1;
    rvnlog(RVNLOG_NOTICE, "qlm-fsb is up and running");
    for (;;)
        ec_poll();
}
