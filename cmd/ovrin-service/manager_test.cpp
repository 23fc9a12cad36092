// install, stop and uninstall against a stand-in systemctl that records its
// arguments and answers "show" from files the test writes.
#include "manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.hpp"

namespace ovrin::service {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a log that was never written looks
// like no calls.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own temporary directory with the script, its answer files, its log and the
// unit directory. m_ points every path there, so the machine's own systemd is never touched.
class serviceSystemd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "ovrin-manager-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, which is why t is a modifiable
        // string and not a literal.
        dir_ = ::mkdtemp(t.data());
        fs::create_directories(dir_ / "units");
        fs::create_directories(dir_ / "booted");
        // The stand-in: logs each call, answers "show" from load/pid, and on
        // "stop" ends the service process when the file "obeys" exists.
        std::string script =
            "#!/bin/sh\n"
            "d=" +
            dir_.string() +
            "\n"
            "echo \"$*\" >> $d/log\n"
            "case \"$1\" in\n"
            "show) printf 'LoadState=%s\\nMainPID=%s\\n' \"$(cat $d/load)\" \"$(cat $d/pid)\" ;;\n"
            "stop) [ -f $d/obeys ] && kill \"$(cat $d/pid)\" ;;\n"
            "start) [ -f $d/nostart ] && { echo 'Job failed.' >&2; exit 1; } ;;\n"
            "esac\n"
            "exit 0\n";
        // The unnamed stream closes at the end of the statement, so the script is complete on disk
        // and no longer open for writing when it is first run.
        std::ofstream(dir_ / "systemctl") << script;
        fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
        state("not-found", 0);
        m_.unitDir = dir_ / "units";
        m_.systemctl = (dir_ / "systemctl").string();
        m_.booted = dir_ / "booted";
        // Never executed, since the script only logs "start"; the space makes the path depend on
        // the quoting in ExecStart.
        m_.executable = "/opt/ovrin vpn/ovrin-service";
        // Bounds the wait in the test where the process ignores the stop; the default would hold
        // it for 30 seconds.
        m_.stopWait = std::chrono::milliseconds(300);
    }
    void TearDown() override {
        // The guard matters: kill with -1 would signal every process the user may signal. It also
        // covers a fork that failed.
        if (service_ > 0) {
            ::kill(service_, SIGKILL);
            ::waitpid(service_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    // Sets what the next "show" answers. With pid 0, stop opens no pidfd and so waits for nothing.
    void state(const std::string& load, pid_t pid) {
        std::ofstream(dir_ / "load") << load;
        std::ofstream(dir_ / "pid") << pid;
    }
    // A process standing in for the running service.
    pid_t startService() {
        // The child must never leave the loop, or it would go on running the tests as a second
        // copy. SIGTERM keeps its default action, so the script's plain kill ends it.
        service_ = ::fork();
        if (service_ == 0) {
            for (;;) ::pause();
        }
        state("loaded", service_);
        return service_;
    }
    std::string calls() { return slurp(dir_ / "log"); }

    fs::path dir_;
    Manager m_;
    pid_t service_ = -1;
};

TEST(serviceUnit, TextRunsTheProgramWithTheRestartPolicy) {
    auto t = unitText("/usr/lib/ovrin/ovrin-service");
    ASSERT_TRUE(t);
    // The trailing newline in each entry pins the end of the value, so "RestartSec=0" would not
    // match "RestartSec=05".
    for (const char* line :
         {"Description=OVRIN VPN\n", "Type=notify\n", "Restart=on-failure\n", "RestartSec=0\n",
          "ExecStart=\"/usr/lib/ovrin/ovrin-service\"\n", "WantedBy=multi-user.target\n",
          "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_PTRACE\n", "PrivateTmp=yes\n",
          "ProtectHome=yes\n", "DeviceAllow=/dev/net/tun rw\n"}) {
        EXPECT_NE(t->find(line), std::string::npos) << line;
    }
    // Quoting keeps odd paths literal: no specifier, variable or escape survives.
    struct Case {
        const char* path;
        const char* exec;
    };
    for (auto c : {Case{"/a b/x", "ExecStart=\"/a b/x\"\n"},
                   Case{"/a%n/$HOME", "ExecStart=\"/a%%n/$$HOME\"\n"},
                   Case{"/a\"b\\c", "ExecStart=\"/a\\\"b\\\\c\"\n"}}) {
        auto u = unitText(c.path);
        ASSERT_TRUE(u) << c.path;
        EXPECT_NE(u->find(c.exec), std::string::npos) << *u;
    }
    // A newline would end the ExecStart line and turn the rest of the path into a directive of its
    // own, so control characters are refused, not escaped.
    EXPECT_FALSE(unitText("/a\nExecStartPre=/bin/evil"));
    EXPECT_FALSE(unitText("relative/ovrin-service"));
}

TEST_F(serviceSystemd, InstallWritesEnablesAndStarts) {
    ASSERT_TRUE(install(m_));
    auto unit = slurp(m_.unitPath());
    EXPECT_EQ(unit, *unitText(m_.executable));
    struct stat st {};
    ASSERT_EQ(::stat(m_.unitPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The whole log is compared, so order counts: systemd has to reload before it can enable and
    // start the unit just written. It also shows that install never asks for the unit's state.
    EXPECT_EQ(calls(), "daemon-reload\nenable ZizerOVU.service\nstart ZizerOVU.service\n");

    // Again over the installed one: rewritten, and start (a no-op on a
    // running unit) rather than restart.
    m_.executable = "/usr/bin/ovrin-service";
    ASSERT_TRUE(install(m_));
    EXPECT_NE(slurp(m_.unitPath()).find("ExecStart=\"/usr/bin/ovrin-service\""), std::string::npos);
    EXPECT_EQ(calls().find("restart"), std::string::npos);

    // Creating the empty file is enough, as the script tests only for its existence; "start" then
    // prints to stderr and exits with 1.
    std::ofstream(dir_ / "nostart");
    auto r = install(m_);
    ASSERT_FALSE(r);
    // Built in layers: the script's stderr loses its newline, systemctl() puts "systemctl start: "
    // before it, and install wraps that with "start: ".
    EXPECT_EQ(r.error().message(), "start: systemctl start: Job failed.");
}

TEST_F(serviceSystemd, StopWaitsForTheProcess) {
    // Not installed: nothing to do, no stop sent.
    ASSERT_TRUE(stop(m_));
    EXPECT_EQ(calls(), "show --property=LoadState --property=MainPID ZizerOVU.service\n");

    startService();
    std::ofstream(dir_ / "obeys");
    // The child is not reaped yet, but a pidfd becomes readable as soon as the process terminates,
    // so stop returns without needing the waitpid below.
    ASSERT_TRUE(stop(m_));
    EXPECT_NE(calls().find("stop --no-block ZizerOVU.service\n"), std::string::npos);
    ::waitpid(service_, nullptr, 0);
    // The number is free for reuse once reaped, so TearDown must not kill it.
    service_ = -1;

    // A process that ignores the stop.
    fs::remove(dir_ / "obeys");
    startService();
    // The script still exits with 0, so the stop request itself succeeds; the failure comes from
    // the poll on the pidfd running out after 300 ms.
    auto r = stop(m_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kDidNotStop));
}

TEST_F(serviceSystemd, UninstallStopsAndRemoves) {
    ASSERT_TRUE(install(m_));
    // Also switches the answer to "loaded"; while it says "not-found", stop would return before
    // sending anything.
    startService();
    std::ofstream(dir_ / "obeys");
    bool purged = false;
    m_.purge = [&] { purged = true; };
    // Drops the calls made by install. Its "daemon-reload" would otherwise be the first match
    // below and come before "disable".
    fs::remove(dir_ / "log");
    ASSERT_TRUE(uninstall(m_));
    EXPECT_TRUE(purged);
    EXPECT_FALSE(fs::exists(m_.unitPath()));
    auto log = calls();
    auto at = [&](const char* s) { return log.find(s); };
    // A call that is absent gives npos, the largest position, so a missing "stop" or "disable"
    // fails one of these two comparisons.
    EXPECT_LT(at("stop --no-block"), at("disable ZizerOVU.service"));
    EXPECT_LT(at("disable ZizerOVU.service"), at("daemon-reload"));

    // Nothing installed: success, nothing purged or removed.
    ::waitpid(service_, nullptr, 0);
    service_ = -1;
    // Uninstall goes ahead if either systemd knows the unit or its file exists. The file went in
    // the first uninstall, so this answer makes both false.
    state("not-found", 0);
    purged = false;
    fs::remove(dir_ / "log");
    ASSERT_TRUE(uninstall(m_));
    EXPECT_FALSE(purged);
    EXPECT_EQ(calls().find("disable"), std::string::npos);
}

TEST_F(serviceSystemd, WithoutSystemdNothingChanges) {
    fs::remove(m_.booted);
    // The default argument is not part of a function pointer's type, so all three fit one list and
    // m_ is passed explicitly.
    for (auto op : {install, stop, uninstall}) {
        auto r = op(m_);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(kNoManager));
        EXPECT_EQ(r.error().message(), "systemd is not running");
    }
    // Install checks for systemd before it writes the unit, and the absent log shows that
    // systemctl was not run even for "show".
    EXPECT_TRUE(fs::is_empty(m_.unitDir));
    EXPECT_FALSE(fs::exists(dir_ / "log"));
}

TEST(serviceReport, TextCarriesOnlyTheErrorNumber) {
    // The operation and its path are dropped from the text; 98 is EADDRINUSE on Linux.
    EXPECT_EQ(reportText("pipe", base::Error::os("listen /run/ZizerOVU/pipe", EADDRINUSE)),
              "pipe: error 98");
    // The number is found through the wrapping error too: EPERM is 1.
    EXPECT_EQ(reportText("block", base::Error::wrap("nft", base::Error::os("netlink", EPERM))),
              "block: error 1");
    EXPECT_EQ(reportText("block", base::Error("no table")), "block");
}

}  // namespace
}  // namespace ovrin::service
