// End to end: the service program (lab build, with the platform core and its
// engine runner) in the lab's client namespace, driven over its socket as the
// desktop program drives it, against wireguard-go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/context.hpp"
#include "base/json.hpp"
#include "ipc/ipc.hpp"
#include "lab_fixture.hpp"
#include "pipe/pipe.hpp"

#ifndef OVRIN_SERVICE
#error "OVRIN_SERVICE must name the service program"
#endif

using namespace ovrin;
using namespace std::chrono_literals;

namespace {

// An unreadable file gives the same empty string as an empty one, so a caller compares the text
// itself and gets no separate error.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Each test gets its own service process and socket, while the lab namespace is shared by them
// all. SetUp records routes and firewall before the fork, the test drives the service through
// call() and state(), and leftAsBefore() compares against that record. A test that changes the
// lab's links or routes therefore has to put them back for the next one.
class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtest still runs TearDown after a skip; pid is then -1 and nothing has failed, so
        // TearDown touches neither a process nor the null l.
        if (!lab::current()) GTEST_SKIP() << "needs root and network namespaces";
        l = lab::current();
        pipeDir = l->dir + "/pipe";
        mkdir(pipeDir.c_str(), 0755);
        // The client run under another uid by ctlAs() has to pass through this directory to reach
        // the socket and the start record.
        chmod(l->dir.c_str(), 0755);
        sock = pipeDir + "/ZizerOVU";
        // Both records are taken before the service starts, so anything it changes while merely
        // starting up also counts as a difference.
        lab::sh("ip route; ip -6 route", &routesBefore);
        lab::sh("nft list ruleset", &rulesBefore);
        startService();
    }

    // Also called in mid-test to replace a killed service. It leaves routesBefore and rulesBefore
    // alone, so a second run is still measured against the state before the first.
    void startService() {
        pid = fork();
        if (pid == 0) {
            setenv("OVRIN_PIPE_PATH", sock.c_str(), 1);
            std::string log = l->dir + "/service.log";
            // Append mode keeps the output of an earlier, killed run in the log that TearDown
            // prints.
            freopen(log.c_str(), "a", stderr);
            execl(OVRIN_SERVICE, "ovrin-service", "run", nullptr);
            // Reached only when the exec fails. _exit skips the atexit handlers copied by fork; a
            // plain exit would run lab::leave in the child and tear down the lab under the tests.
            _exit(127);
        }
        // An answered "state" is the sign of readiness: until the socket is being served, each
        // dial fails and is tried again, for up to 5 s.
        ASSERT_TRUE(lab::eventually([&] { return call("state").has_value(); }, 5000));
    }

    void TearDown() override {
        // With pid at -1, kill would signal every process it may reach, so the guard matters after
        // a skip or a failed fork.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st = 0;
            // Waiting for the exit lets the service finish its own shutdown before the log is read
            // and before the next test records routes and firewall.
            waitpid(pid, &st, 0);
        }
        if (HasFailure()) {
            std::string log;
            lab::sh("cat " + l->dir + "/service.log", &log);
            std::fprintf(stderr, "service log:\n%s\n", log.c_str());
        }
    }

    // Every call dials a connection of its own, so calls keep working across a restart of the
    // service. A transport failure comes back as the error; a refusal by the service arrives
    // inside the State, in its Error field.
    base::Result<ipc::State> call(const std::string& op, bool hold = false,
                                  std::optional<ipc::Start> start = std::nullopt) {
        auto conn = pipe::Dial(sock);
        if (!conn) return std::unexpected(conn.error());
        ipc::Request req;
        req.V = ipc::kVersion;
        req.Op = op;
        req.Hold = hold;
        req.Start = std::move(start);
        return ipc::Call(**conn, req);
    }

    ipc::Start startRecord(bool killSwitch) {
        std::string text;
        EXPECT_EQ(lab::sh(std::string(OVRIN_LAB_SCRIPT) + " start-json " + l->dir +
                              (killSwitch ? " killswitch" : "") + " | tr -d '\\n'",
                          &text),
                  0);
        auto v = base::json::parse(text);
        EXPECT_TRUE(v) << text;
        return ipc::decodeStart(*v).value();
    }

    // One line as it stands on the socket, and the answer's line.
    std::string raw(const std::string& line) {
        auto conn = pipe::Dial(sock);
        // Failures are returned as plain text instead of failing here. Such text is not JSON, so
        // the caller's parse check fails and prints it.
        if (!conn) return "dial: " + conn.error().message();
        (*conn)->setDeadline(base::SteadyClock::now() + 5s);
        if (!ipc::writeMessage(**conn, line)) return "write failed";
        auto answer = ipc::readMessage(**conn);
        return answer ? *answer : "no answer: " + answer.error().message();
    }

    // ovrinctl's output when run as uid `who`.
    std::string ctlAs(int who, const std::string& args) {
        std::string out;
        // --clear-groups drops root's supplementary groups, so the process keeps no group right
        // beyond its new gid. Standard error is merged in, so a failure of the client itself shows
        // in the compared text.
        lab::sh("OVRIN_PIPE_PATH=" + sock + " setpriv --reuid=" + std::to_string(who) +
                    " --regid=" + std::to_string(who) + " --clear-groups " + OVRIN_CTL + " " +
                    args + " 2>&1",
                &out);
        return out;
    }

    ipc::State state() {
        auto st = call("state");
        // When this runs inside lab::eventually, a single failed call marks the test as failed
        // even if a later poll succeeds. The empty State returned then matches no status, so
        // polling simply goes on.
        EXPECT_TRUE(st) << st.error().message();
        return st ? *st : ipc::State{};
    }

    bool connected() { return state().Status == "connected"; }

    // Routes and firewall as they were before the service did anything.
    bool leftAsBefore() {
        std::string routes, rules;
        lab::sh("ip route; ip -6 route", &routes);
        lab::sh("nft list ruleset", &rules);
        // The comparison is of the exact listing, so a route put back with another metric or in
        // another position counts as a change.
        return routes == routesBefore && rules == rulesBefore;
    }

    // A TCP connection to the server's own address, outside the tunnel.
    int outside() { return lab::sh("timeout 3 bash -c 'exec 3<>/dev/tcp/192.0.2.2/443'"); }

    std::string download() {
        std::string out;
        // curl prints the number of body bytes it received, so a complete file reads "8388608" (8
        // << 20) and a broken transfer gives a smaller number.
        lab::sh("curl -sS --max-time 20 --cacert " + l->ca +
                    " -o /dev/null -w '%{size_download}' https://" + l->host + "/download.bin",
                &out);
        return out;
    }

    // The device the service's WireGuard socket is pinned to ("" when none).
    std::string pinned() {
        std::string out;
        lab::sh(
            "ss -uanpH | grep ovrin-service | grep -o '0.0.0.0%[a-z0-9]*' | head -1 | cut -d% -f2",
            &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    const lab::Lab* l = nullptr;
    std::string pipeDir, sock, routesBefore, rulesBefore;
    // -1 means there is no child to signal or reap.
    pid_t pid = -1;
};

}  // namespace

TEST_F(Service, StartCarriesTrafficAndStopLeavesTheMachineAsItWas) {
    auto first = call("start", false, startRecord(false));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Error, "");
    // The answer to "start" does not mean that the tunnel is up, so the status is polled.
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000)) << "not connected";
    auto up = state();
    EXPECT_EQ(up.Protocol, "wireguard");
    EXPECT_EQ(up.LocationID, "lab-1");
    EXPECT_FALSE(up.Blocked);

    EXPECT_EQ(download(), std::to_string(8 << 20));
    auto after = state();
    // Strictly more than the payload: the counter is expected to include the overhead around the
    // file's bytes. The earlier figure is subtracted because traffic may have been counted before
    // the download.
    EXPECT_GT(after.Down - up.Down, 8 << 20);
    EXPECT_GT(after.Up, up.Up);

    auto stopped = call("stop");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(lab::eventually([&] { return state().Status == "disconnected"; }, 10000));
    // Polled apart from the status, so routes and firewall may settle a little after
    // "disconnected" is reported.
    EXPECT_TRUE(lab::eventually([&] { return leftAsBefore(); }, 5000))
        << "routes or firewall changed";
    EXPECT_EQ(lab::ifindex("OVRIN-VPN"), 0u);
    EXPECT_EQ(outside(), 0);
}

// A tunnel that stops carrying says so within the monitor's bounds, and says
// "connected" again once it carries, here with the service's own 10 s passes.
TEST_F(Service, ADeadTunnelIsReportedAsReasserting) {
    ASSERT_TRUE(call("start", false, startRecord(false)));
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000)) << "not connected";
    auto seconds = [](auto since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };

    // The peer stops answering while traffic goes out.
    const std::string drop = "nft add table inet labdrop && nft add chain inet labdrop inp "
                             "\"{ type filter hook input priority -10; }\" && nft add rule inet "
                             "labdrop inp udp dport 51820 drop";
    // Priority -10 puts this chain ahead of the usual filter priority 0. Only UDP to port 51820 is
    // dropped on arrival at the server, so the client's links and routes stay intact and only the
    // peer falls silent.
    ASSERT_EQ(lab::in(l->server, drop), 0);
    std::string ping;
    // The redirection detaches the background ping from the command's output, which then holds
    // just its process id. -w 60 ends the ping even if the test leaves before the kill below.
    ASSERT_EQ(lab::sh("ping -q -i 0.2 -s 1000 -w 60 10.204.0.1 >/dev/null 2>&1 & echo $!", &ping),
              0);
    auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(lab::eventually([&] { return state().Status == "reasserting"; }, 35000));
    std::fprintf(stderr, "silent peer: reasserting after %.1f s\n", seconds(t));
    ASSERT_EQ(lab::in(l->server, "nft delete table inet labdrop"), 0);
    EXPECT_TRUE(lab::eventually([&] { return connected(); }, 30000));
    lab::sh("kill " + ping);

    // The adapter goes away: reported before the rebuild brings it back.
    ASSERT_EQ(lab::sh("ip link del OVRIN-VPN"), 0);
    t = std::chrono::steady_clock::now();
    EXPECT_TRUE(lab::eventually([&] { return state().Status == "reasserting"; }, 15000));
    std::fprintf(stderr, "adapter gone: reasserting after %.1f s\n", seconds(t));
    EXPECT_TRUE(lab::eventually([&] { return connected(); }, 40000));
    EXPECT_EQ(download(), std::to_string(8 << 20));
}

TEST_F(Service, AHeldKillSwitchBlocksUntilOpen) {
    // Started with the lab's command-line client from the record as a file
    // (several lines, as people write it).
    std::string file = l->dir + "/start.json", out;
    ASSERT_EQ(
        lab::sh(std::string(OVRIN_LAB_SCRIPT) + " start-json " + l->dir + " killswitch > " + file),
        0);
    ASSERT_EQ(lab::sh("OVRIN_PIPE_PATH=" + sock + " " + OVRIN_CTL + " start " + file, &out), 0)
        << out;
    EXPECT_NE(out.find("\"v\":1"), std::string::npos) << out;
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000));
    // While connected the adapter's leak filters keep traffic in the tunnel.
    EXPECT_EQ(download(), std::to_string(8 << 20)) << "the tunnel passes the filters";
    // A non-zero status is a refused connection or one cut off by the 3 s timeout; either way
    // nothing got through.
    EXPECT_NE(outside(), 0) << "nothing passes outside the tunnel";

    auto held = call("stop", true);
    ASSERT_TRUE(held);
    ASSERT_TRUE(lab::eventually([&] { return state().Status == "disconnected"; }, 10000));
    EXPECT_TRUE(state().Blocked);
    EXPECT_EQ(lab::ifindex("OVRIN-VPN"), 0u);
    EXPECT_NE(outside(), 0) << "the held block stays";
    // A second look after a pause catches a block that is merely slow to go away after the stop.
    std::this_thread::sleep_for(1s);
    EXPECT_NE(outside(), 0);

    auto opened = call("open");
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->Blocked);
    EXPECT_TRUE(lab::eventually([&] { return leftAsBefore(); }, 5000));
    EXPECT_EQ(outside(), 0);
}

TEST_F(Service, TheTunnelSocketFollowsTheDefaultRoute) {
    ASSERT_TRUE(call("start", false, startRecord(false)));
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000));
    // The later change to c1 proves something only if the socket starts out pinned to c0.
    EXPECT_EQ(pinned(), "c0");

    ASSERT_EQ(lab::sh("ip route del default via 198.51.100.1 dev c0"), 0);
    EXPECT_TRUE(lab::eventually([&] { return pinned() == "c1"; }, 5000)) << pinned();
    // The session may rebuild the tunnel on the new network; either way it
    // ends up connected over c1 and carries traffic.
    EXPECT_TRUE(lab::eventually([&] { return connected(); }, 30000));
    EXPECT_EQ(download(), std::to_string(8 << 20));
    std::string peer;
    lab::in(l->server, "wg show " + l->wg + " endpoints", &peer);
    EXPECT_NE(peer.find("203.0.113.2:"), std::string::npos) << peer;

    ASSERT_TRUE(call("stop"));
    EXPECT_TRUE(lab::eventually([&] { return state().Status == "disconnected"; }, 10000));
    lab::sh("ip route add default via 198.51.100.1 dev c0 metric 100");
}

TEST_F(Service, LosingTheMainUplinkMovesTheTunnelToTheSecond) {
    // A destructor puts the link and route back even when an ASSERT returns early. It uses
    // "replace" because the default route may or may not exist by then, and "add" fails on an
    // existing one.
    struct Restore {
        ~Restore() {
            lab::sh(
                "ip link set c0 up; ip route replace default via 198.51.100.1 dev c0 metric 100");
        }
    } restore;
    auto bypass = [] {
        std::string out;
        // 2776 is kRouteMetric, the mark of the service's own bypass routes. "exact" keeps the
        // default route out of the listing, so the text is empty when there is no bypass.
        lab::sh("ip route show exact 192.0.2.2/32 metric 2776", &out);
        return out;
    };
    ASSERT_TRUE(call("start", false, startRecord(false)));
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000));
    EXPECT_EQ(pinned(), "c0");
    EXPECT_NE(bypass().find("dev c0"), std::string::npos) << bypass();

    // The kernel flushes c0's routes without a word; c1 keeps its own default.
    ASSERT_EQ(lab::sh("ip link set c0 down"), 0);
    EXPECT_TRUE(lab::eventually([&] { return pinned() == "c1"; }, 3000)) << pinned();
    // The status may still read "connected" from before the link was lost, so a full download has
    // to succeed as well. One attempt can take curl's 20 s, and the 30 s limit is checked only
    // between attempts.
    EXPECT_TRUE(lab::eventually(
        [&] { return connected() && download() == std::to_string(8 << 20); }, 30000))
        << "no traffic over c1";
    EXPECT_TRUE(
        lab::eventually([&] { return bypass().find("dev c1") != std::string::npos; }, 10000))
        << bypass();
    EXPECT_FALSE(state().Blocked);

    // c0 comes back with its default route: the tunnel returns to it.
    ASSERT_EQ(
        lab::sh("ip link set c0 up && ip route add default via 198.51.100.1 dev c0 metric 100"), 0);
    EXPECT_TRUE(lab::eventually([&] { return pinned() == "c0"; }, 3000)) << pinned();
    EXPECT_TRUE(lab::eventually(
        [&] { return connected() && download() == std::to_string(8 << 20); }, 30000));
    EXPECT_TRUE(
        lab::eventually([&] { return bypass().find("dev c0") != std::string::npos; }, 10000))
        << bypass();
    std::string peer;
    lab::in(l->server, "wg show " + l->wg + " endpoints", &peer);
    EXPECT_NE(peer.find("198.51.100.2:"), std::string::npos) << peer;

    ASSERT_TRUE(call("stop"));
    EXPECT_TRUE(lab::eventually([&] { return state().Status == "disconnected"; }, 10000));
}

TEST_F(Service, AKilledServiceLeavesTheResolverFileToTheNextStart) {
    std::string original = slurp("/etc/resolv.conf");
    // The text must be free of an earlier run's mark, or the comparisons below would accept a
    // leftover as the original.
    ASSERT_EQ(original.find("OVRIN"), std::string::npos) << original;
    ASSERT_TRUE(call("start", false, startRecord(false)));
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000));
    EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver " + l->dns), std::string::npos);

    // SIGKILL cannot be handled, so the service gets no chance to restore the resolver file or
    // remove its routes.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    startService();
    // No tunnel has been started in this run, so the repair has to come from startup itself,
    // before the first "state" is answered.
    EXPECT_EQ(slurp("/etc/resolv.conf"), original);
    // makeServing calls wincore::Purge before it hands out a handler, which removes the bypass
    // routes left by the killed run.
    EXPECT_TRUE(leftAsBefore()) << "the bypass routes of the killed run stay";

    // The next run keeps the true original and puts it back.
    ASSERT_TRUE(call("start", false, startRecord(false)));
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000));
    ASSERT_TRUE(call("stop"));
    EXPECT_TRUE(lab::eventually([&] { return state().Status == "disconnected"; }, 10000));
    EXPECT_EQ(slurp("/etc/resolv.conf"), original);

    // Killed again, and a tunnel started over the text it left: stopping it
    // still puts back the original, not that text.
    ASSERT_TRUE(call("start", false, startRecord(false)));
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000));
    std::string left = slurp("/etc/resolv.conf");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    startService();
    std::ofstream("/etc/resolv.conf") << left;  // as if the start had not repaired it
    ASSERT_TRUE(call("start", false, startRecord(false)));
    ASSERT_TRUE(lab::eventually([&] { return connected(); }, 20000));
    ASSERT_TRUE(call("stop"));
    EXPECT_TRUE(lab::eventually([&] { return state().Status == "disconnected"; }, 10000));
    EXPECT_EQ(slurp("/etc/resolv.conf"), original);
}

TEST_F(Service, VersionsPastTheIntegerTypesAreAnsweredInvalid) {
    // 4294967297 is 2^32 + 1 and 18446744073709551617 is 2^64 + 1: cut to 32 or 64 bits, each
    // would become 1 and pass as the supported version. 9223372036854775807 is the largest signed
    // 64-bit value, and 2 is an ordinary wrong version.
    for (std::string v : {"4294967297", "9223372036854775807", "18446744073709551617", "2"}) {
        // Sent as raw text because call() always fills in ipc::kVersion.
        auto answer = raw("{\"v\":" + v + ",\"op\":\"state\"}");
        auto doc = base::json::parse(answer);
        ASSERT_TRUE(doc) << v << ": " << answer;
        auto st = ipc::decodeState(*doc);
        ASSERT_TRUE(st) << answer;
        EXPECT_EQ(st->V, 1);
        EXPECT_EQ(st->Error, "invalid") << v;
    }
}

TEST_F(Service, OnlyPeopleAndTheSystemMayDriveIt) {
    std::string file = l->dir + "/start.json";
    // Mode 644 lets the other account read the record, so the refusal below comes from the service
    // and not from the file's permissions.
    ASSERT_EQ(lab::sh(std::string(OVRIN_LAB_SCRIPT) + " start-json " + l->dir + " killswitch > " +
                      file + " && chmod 644 " + file),
              0);
    // A daemon account can neither start a tunnel with its own record nor look.
    for (std::string what : {"start " + file, std::string("state"), std::string("open")}) {
        std::string out = ctlAs(65534, what);
        EXPECT_EQ(out,
                  "{\"v\":1,\"error\":\"access denied\",\"status\":\"\",\"up\":0,\"down\":0}\n")
            << what;
    }
    // Gives a start that was wrongly accepted time to show in the status, the block or the routes.
    std::this_thread::sleep_for(500ms);
    auto st = state();
    EXPECT_EQ(st.Status, "disconnected");
    EXPECT_FALSE(st.Blocked);
    EXPECT_TRUE(leftAsBefore());
    // A person is served.
    std::string out = ctlAs(1000, "state");
    EXPECT_NE(out.find("\"status\":\"disconnected\""), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

int main(int argc, char** argv) {
    return lab::runTests(argc, argv);
}
