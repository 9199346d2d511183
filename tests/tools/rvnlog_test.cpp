// Logging: the line format, level filtering and the system-log priorities,
// sent to a datagram server at the test root's /dev/log.
#include "tools_env.h"

#include "rvnlog.h"

#include <sys/socket.h>
#include <sys/un.h>

using namespace tools_test;

namespace {

time_t fake_seconds;
time_t fake_clock() { return fake_seconds; }

class Log : public ::testing::Test {
protected:
    ToolRoot root;
    int server = -1;

    void SetUp() override { setenv("QLM_TOOLS_ROOT", root.dir.c_str(), 1); }
    void TearDown() override
    {
        if (server >= 0)
            close(server);
        unsetenv("QLM_TOOLS_ROOT");
    }
    void serve()
    {
        server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string p = root.path("/dev/log");
        std::filesystem::create_directories(root.path("/dev"));
        memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(bind(server, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    }
    std::string next_line()
    {
        struct pollfd pfd = {server, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0)
            return "";
        char buf[4096];
        ssize_t n = recv(server, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

// One process, one logging module: the whole story in one test.
TEST_F(Log, PrioritiesFilteringAndReconnect)
{
    rvnlog_clock = fake_clock;
    testing::internal::CaptureStdout();
    _rvnlog(0, RVNLOG_ERR, "before %d", 1); // before initialisation: the bare message
    ASSERT_EQ(rvnlog_init("qlm-test", 0), 0); // no /dev/log yet
    _rvnlog(0, RVNLOG_NOTICE, "qlm-fsb is up and running");
    _rvnlog(0, RVNLOG_DEBUG, "dropped at the default threshold");
    std::string out = testing::internal::GetCapturedStdout();
    std::string tag = "qlm-test[" + std::to_string(getpid()) + "]: QLMPK";
    EXPECT_EQ(out.substr(0, 9), "before 1\n");
    EXPECT_NE(out.find("Failed to connect /dev/log due to No such file or directory(2)"), std::string::npos) << out;
    size_t at = out.find(tag + "NOTIC: qlm-fsb is up and running\n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out[at - 1], ' ');
    EXPECT_EQ(out.find("dropped at"), std::string::npos);

    // The system log comes up: the reconnect schedule tries at once for the first lines.
    serve();
    testing::internal::CaptureStdout();
    _rvnlog(2, RVNLOG_ERR, "failure line");
    std::string line = next_line();
    EXPECT_EQ(line.substr(0, 5), "<171>");
    EXPECT_NE(line.find(tag + "ERROR: failure line"), std::string::npos) << line;
    _rvnlog(4, RVNLOG_NOTICE, "Enter green zone");
    line = next_line();
    EXPECT_EQ(line.substr(0, 5), "<181>");
    EXPECT_NE(line.find(tag + "NOTIC: Enter green zone"), std::string::npos) << line;
    rvnlog_set_level(8);
    _rvnlog(3, RVNLOG_DUMP, "dump line");
    EXPECT_EQ(next_line().substr(0, 5), "<168>"); // 168 | 8 keeps the three digits
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("syslog reconnect OK"), std::string::npos) << out;
    EXPECT_NE(out.find("DUMP : dump line\n"), std::string::npos) << out; // type 3 also prints, short form
    rvnlog_set_level(RVNLOG_NOTICE);

    // The system log goes away: lines are dropped, attempts spaced by the schedule.
    close(server);
    server = -1;
    unlink(root.path("/dev/log").c_str());
    syslog_exit();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; i++)
        _rvnlog(2, RVNLOG_ERR, "lost");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("syslog reconnect failed, retry cnt 4, next retry in 1 sec"), std::string::npos) << out;
    testing::internal::CaptureStdout();
    _rvnlog(2, RVNLOG_ERR, "lost");
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("retry cnt 5"), std::string::npos); // the fifth waits a second
    fake_seconds += 1;
    testing::internal::CaptureStdout();
    serve();
    _rvnlog(2, RVNLOG_ERR, "back");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("syslog reconnect OK"), std::string::npos) << out;
    EXPECT_NE(out.find("Resume the syslog service, 5 message was drop"), std::string::npos) << out;
    line = next_line();
    EXPECT_NE(line.find("ERROR: back"), std::string::npos) << line;
}

} // namespace
