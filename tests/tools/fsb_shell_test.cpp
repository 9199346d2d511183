// qlm-fsb's management commands run for real against a test root: service
// install and uninstall through recording stand-ins of systemctl, chkconfig and
// service, the configuration file, and the command-line rules.
#include "tools_env.h"

using namespace tools_test;

namespace {

class FsbShell : public ::testing::Test {
protected:
    ToolRoot root;

    Result fsb(std::vector<std::string> args, const std::string &extra_path = "")
    {
        args.insert(args.begin(), QLM_FSB_BIN);
        return run_tool(args, root.env(extra_path));
    }
    std::string commands() const { return read_file(root.path("/commands.log")); }
    std::string config() const { return read_file(root.path("/etc/quillmere/qlm_app.ini")); }
    void provide_program() const { write_file(root.path("/usr/bin/qlm-fsb"), "#!/bin/sh\n", 0755); }
    static std::string usage()
    {
        return std::string(QLM_FSB_BIN) +
               " <option>+\n  options:\n  -D <debug-level>  Debug-level\n  -d                daemon mode\n  -p "
               "<pid-file>     write pid to this file\n  -i                install and start a service process during "
               "bootup time\n  -u                uninstall qlm-fsb\n  -s                show the [space-balancer] "
               "value:\n  -c <0 -- 95>      space-balancer percentage\n  -h                This message\n";
    }
};

TEST_F(FsbShell, NoOptionOrOnlyTheDebugLevelDoesNothing)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"-D", "7"}}) {
        Result r = fsb(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(commands(), "");
}

TEST_F(FsbShell, NotInstalledRefusesShowSetAndUninstall)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-s"}, {"-c", "80"}, {"-u"}}) {
        Result r = fsb(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "qlm-fsb is not installed\n");
    }
}

TEST_F(FsbShell, OrderOfHelpAndDaemonOptionsDecides)
{
    Result r = fsb({"-d", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage());
}

TEST_F(FsbShell, SystemdInstallShowSetAndUninstall)
{
    std::filesystem::create_directories(root.path("/etc/systemd/system"));
    Result r = fsb({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "/usr/bin/qlm-fsb doesn't exist, qlm-fsb service couldn't start successfully\n");

    provide_program();
    r = fsb({"-i"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "finished to install qlm-fsb service\n");
    EXPECT_EQ(commands(), "systemctl enable qlm-fsb\nsystemctl start qlm-fsb\n");
    std::string unit = read_file(root.path("/etc/systemd/system/qlm-fsb.service"));
    EXPECT_NE(unit.find("[Service]\nType=forking\nExecStart=/usr/bin/qlm-fsb -d -p /run/qlm-fsb.pid\nKillMode=process\n"
                        "KillSignal=SIGTERM\nPIDFile=/run/qlm-fsb.pid\nTimeoutStopSec=600s\n"),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.substr(0, 20), "#!/bin/sh\n\n[Unit]\nDe");
    EXPECT_EQ(config(), "; Quillmere application configuration\n\n[system]\nversion      = 1\ninit-type    = 1\n"
                        "[qlm-tools]\n");
    struct stat st;
    ASSERT_EQ(stat(root.path("/etc/quillmere/qlm_app.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing is staged anywhere else.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path("/etc/systemd/system")),
                            std::filesystem::directory_iterator()),
              1);

    r = fsb({"-i"});
    EXPECT_EQ(r.out, "qlm-fsb is installed already\n");
    r = fsb({"-s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "the current [space-balancer] value is: 85\n");

    r = fsb({"-c", "80"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "the projected-percentage is set: 80\n");
    EXPECT_NE(config().find("init-type    = 1\n[qlm-tools]\nfsb-green-zone = 80\n"), std::string::npos) << config();
    EXPECT_EQ(fsb({"-s"}).out, "the current [space-balancer] value is: 80\n");

    // A percentage outside 0..95 (or no number) is refused and nothing changes.
    for (const char *bad : {"96", "200", "-1", "8x", ""}) {
        r = fsb({"-c", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, usage()) << bad;
    }
    EXPECT_NE(config().find("fsb-green-zone = 80\n"), std::string::npos);

    r = fsb({"-u"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "will uninstall qlm-fsb \n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/etc/systemd/system/qlm-fsb.service")));
    EXPECT_EQ(commands(), "systemctl enable qlm-fsb\nsystemctl start qlm-fsb\nsystemctl stop qlm-fsb\n"
                          "systemctl disable qlm-fsb\n");
    EXPECT_NE(config().find("init-type    = 0\n"), std::string::npos);
}

TEST_F(FsbShell, SysvInstallWithoutSystemctlAndRefusalsAcrossKinds)
{
    std::filesystem::remove(root.path("/bin/systemctl"));
    std::filesystem::create_directories(root.path("/etc/init.d"));
    provide_program();
    Result r = fsb({"-i"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commands(), "chkconfig --add qlm-fsb\nservice qlm-fsb start\n");
    std::string script = read_file(root.path("/etc/init.d/qlm-fsb"));
    EXPECT_NE(script.find(". /etc/init.d/functions\nRETVAL=0\nPIDFILE=/run/qlm-fsb.pid\n\nprog=qlm-fsb\n"
                          "exec=/usr/bin/qlm-fsb\n"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("    *)\n        echo \"Usage: $0 {start|stop|status|reload|restart|condrestart\"\n"
                          "        exit 1\n        ;;\nesac\nexit $?\n"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(root.path("/etc/init.d/qlm-fsb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);

    r = fsb({"-u"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(commands(), "chkconfig --add qlm-fsb\nservice qlm-fsb start\nservice qlm-fsb stop\n"
                          "chkconfig --del qlm-fsb\n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/etc/init.d/qlm-fsb")));

    // A SysV installation recorded in the configuration blocks a systemd one.
    write_file(root.path("/bin/systemctl"), "#!/bin/sh\necho \"systemctl $*\" >> \"$QLM_TOOLS_ROOT/commands.log\"\n",
               0755);
    std::filesystem::create_directories(root.path("/etc/systemd/system"));
    write_file(root.path("/etc/quillmere/qlm_app.ini"), "[system]\ninit-type = 2\n");
    r = fsb({"-i"});
    EXPECT_EQ(r.status, 1);
    // A failed command leaves the result 1, which also prints the usage text.
    EXPECT_EQ(r.out,
              "qlm-fsb for SysV-init has installed. uninstall it first\nfailed to install qlm-fsb service\n" + usage());
    EXPECT_FALSE(std::filesystem::exists(root.path("/etc/systemd/system/qlm-fsb.service")));
}

TEST_F(FsbShell, ServiceFileIsWrittenInPlaceNotThroughALink)
{
    std::filesystem::create_directories(root.path("/etc/init.d"));
    std::filesystem::remove(root.path("/bin/systemctl"));
    provide_program();
    // A dangling link planted under the script's name would make a root-owned
    // file wherever it points when written through.
    std::string target = root.path("/made-through-link");
    ASSERT_EQ(symlink(target.c_str(), root.path("/etc/init.d/qlm-fsb").c_str()), 0);
    Result r = fsb({"-i"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root.path("/etc/init.d/qlm-fsb"))));
}

// A failed write of the configuration is a failure: -c says nothing was set,
// -u says the uninstall did not finish, both end with 1.
TEST_F(FsbShell, ConfigurationThatCannotBeWrittenFailsSetAndUninstall)
{
    std::filesystem::create_directories(root.path("/etc/systemd/system"));
    write_file(root.path("/etc/systemd/system/qlm-fsb.service"), "");
    std::filesystem::remove_all(root.path("/etc/quillmere"));
    std::string ini = root.path("/etc/quillmere/qlm_app.ini");
    std::string failed = "failed to open (" + ini + ") \nFailed to update " + ini + "\n";
    Result r = fsb({"-c", "80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, failed);
    r = fsb({"-u"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "will uninstall qlm-fsb \n" + failed + usage()); // a result of 1 shows the usage
}

// An installation that fails at any step takes back the steps before it: no
// unit or script, no service enabled or running, the configuration as it was.
TEST_F(FsbShell, InstallThatFailsUndoesWhatItDid)
{
    provide_program();
    std::filesystem::create_directories(root.path("/etc/systemd/system"));
    std::string unit = root.path("/etc/systemd/system/qlm-fsb.service");
    std::string ini = root.path("/etc/quillmere/qlm_app.ini");

    // No configuration directory: nothing is started.
    std::filesystem::remove_all(root.path("/etc/quillmere"));
    Result r = fsb({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "failed to open (" + ini + ") \nFailed to update " + ini +
                         "\nfailed to install qlm-fsb service\n" + usage());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(unit)));
    EXPECT_EQ(commands(), "");

    // The service does not start: stopped, disabled, unit removed, and the
    // configuration written back as it was.
    std::filesystem::create_directories(root.path("/etc/quillmere"));
    std::string before = "[qlm-tools]\nfsb-green-zone = 70\n";
    write_file(ini, before);
    write_file(root.path("/bin/systemctl"),
               "#!/bin/sh\necho \"systemctl $*\" >> \"$QLM_TOOLS_ROOT/commands.log\"\n[ \"$1\" != start ]\n", 0755);
    r = fsb({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "failed to install qlm-fsb service\n" + usage());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(unit)));
    EXPECT_EQ(commands(), "systemctl enable qlm-fsb\nsystemctl start qlm-fsb\nsystemctl stop qlm-fsb\n"
                          "systemctl disable qlm-fsb\n");
    EXPECT_EQ(config(), "; Quillmere application configuration\n\n[system]\nversion      = 1\ninit-type    = 0\n"
                        "[qlm-tools]\nfsb-green-zone = 70\n");

    // A missing service directory says so on a line of its own.
    std::filesystem::remove(root.path("/bin/systemctl"));
    r = fsb({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed to find " + root.path("/etc/init.d") +
                         " dir for SysV-init\nfailed to install qlm-fsb service\n" + usage());
}

// The daemon's pid file: a machine path under the tools' root, refused to a
// second daemon while the first runs, removed when the daemon is stopped.
TEST_F(FsbShell, PidFileBelongsToOneRunningDaemonAndGoesWithIt)
{
    write_file(root.path("/proc/cpuinfo"), "processor\t: 0\ncpu MHz\t\t: 2000.000\n");
    std::string pidfile = root.path("/run/qlm-fsb.pid");
    // A stale file naming a process that is no qlm-fsb (this test) is replaced.
    write_file(pidfile, std::to_string(getpid()) + "\n");
    std::vector<std::string> args = {QLM_FSB_BIN, "-D", "7", "-p", "/run/qlm-fsb.pid"};
    Child first(args, root.env());
    ASSERT_TRUE(first.wait_for("qlm-fsb is up and running", 60000)) << first.seen;
    ASSERT_EQ(read_file(pidfile), std::to_string(first.pid) + "\n");

    Result second = run_tool(args, root.env());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "qlm-fsb is already running as process " + std::to_string(first.pid) + " (pid file " +
                              pidfile + ")\n");
    EXPECT_EQ(kill(first.pid, 0), 0);
    EXPECT_EQ(read_file(pidfile), std::to_string(first.pid) + "\n");

    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    int st = 0;
    ASSERT_EQ(waitpid(first.pid, &st, 0), first.pid);
    first.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    EXPECT_FALSE(std::filesystem::exists(pidfile));
}

// A detached daemon on a machine without /dev/log: its lines go to the
// standard error it was started with, not nowhere.
TEST_F(FsbShell, DetachedDaemonWithoutSystemLogWritesToStandardError)
{
    write_file(root.path("/proc/cpuinfo"), "processor\t: 0\ncpu MHz\t\t: 2000.000\n");
    std::string pidfile = root.path("/run/qlm-fsb.pid");
    // A daemon left by a failing check is ended with the test.
    struct EndDaemon {
        std::string file;
        ~EndDaemon()
        {
            std::string p = read_file(file);
            if (!p.empty())
                kill(static_cast<pid_t>(std::stol(p)), SIGKILL);
        }
    } end_daemon{pidfile};
    Child start({QLM_FSB_BIN, "-d", "-p", "/run/qlm-fsb.pid"}, root.env());
    ASSERT_TRUE(start.wait_for("qlm-fsb is up and running", 60000)) << start.seen;
    EXPECT_NE(start.seen.find("Failed to connect /dev/log due to No such file or directory(2)"), std::string::npos)
        << start.seen;
    // The starting process has ended; the line came from the detached one.
    int st = 0;
    ASSERT_EQ(waitpid(start.pid, &st, 0), start.pid);
    start.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string pid = read_file(pidfile);
    ASSERT_FALSE(pid.empty());
    const pid_t daemon = static_cast<pid_t>(std::stol(pid));
    EXPECT_NE(start.seen.find("qlm-fsb[" + std::to_string(daemon) + "]: QLMPKNOTIC: qlm-fsb is up and running"),
              std::string::npos)
        << start.seen;
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // The pid file goes with the daemon: its end, awaited.
    for (int i = 0; i < 6000 && std::filesystem::exists(pidfile); i++)
        usleep(10000);
    EXPECT_FALSE(std::filesystem::exists(pidfile));
}

} // namespace
