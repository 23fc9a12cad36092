// Block, gate, bypass routes and the default-route questions in a namespace
// world of their own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "wincore/block.hpp"
#include "wincore/core.hpp"
#include "winnet/testing/world.hpp"

using namespace ovrin;
using namespace ovrin::wincore;
using namespace std::chrono_literals;
using netns::out;
using netns::sh;
using netns::tcpConnect;
using netns::udpEcho;

namespace {

// Every test gets a fresh namespace world and its own directory, named after the world's client
// namespace. The desktop program is a copy of curl, so the rules meet a real executable whose only
// distinctions are its path and its group.
class CoreNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!netns::haveNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        world_ = std::make_unique<netns::World>();
        ASSERT_TRUE(world_->ok());
        dir_ = std::filesystem::temp_directory_path() / ("ovrin-core-" + world_->clientNs);
        std::filesystem::create_directories(dir_);
        // The desktop program: a set-group-id executable of its own group.
        desktop_ = (dir_ / kDesktopImage).string();
        std::filesystem::copy_file("/usr/bin/curl", desktop_);
        // The group is set before the mode because changing a file's group clears the set-group-id
        // bit of an executable; the other way round the copy would run without group 4242.
        ASSERT_EQ(sh("chgrp 4242 '" + desktop_ + "' && chmod 2755 '" + desktop_ + "'"), 0);
    }
    void TearDown() override {
        world_.reset();
        // TearDown also runs after a skipped SetUp, and then dir_ is still empty.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // curl's exit status: 52 when the server closed an open connection, 7 or
    // 28 when it could not connect.
    int curl(const std::string& exe, const std::string& url) {
        return sh("'" + exe + "' -s -o /dev/null --connect-timeout 2 " + url);
    }
    // Taking both codes keeps the tests independent of whether a rule rejects the connection (7)
    // or silently drops it until the 2 second timeout (28).
    static bool refused(int curlStatus) { return curlStatus == 7 || curlStatus == 28; }
    // Counts how often the name occurs in the listing, stepping past each match. A result of 1
    // after a repeated call shows that the table was replaced or kept, not added again under
    // another family.
    int tables(const std::string& name) {
        std::string s = out("nft list tables");
        int n = 0;
        for (size_t p = 0; (p = s.find(name, p)) != std::string::npos; p += name.size()) ++n;
        return n;
    }
    std::unique_ptr<netns::World> world_;
    std::filesystem::path dir_;
    std::string desktop_;
};

}  // namespace

TEST_F(CoreNetns, BlockLetsOnlyTheServiceTheAppAndTheLanThrough) {
    Core core({.desktopExecutable = desktop_});
    ASSERT_EQ(tcpConnect("198.51.100.1", 80), 0) << "world without block";
    ASSERT_TRUE(core.Block(true));
    // Blocking twice must succeed as well and still leave a single table.
    ASSERT_TRUE(core.Block(true));
    EXPECT_EQ(tables("ovrin_block"), 1);

    // Any other program: no public address, no DNS anywhere, the LAN otherwise.
    EXPECT_NE(tcpConnect("198.51.100.1", 80), 0);
    EXPECT_NE(tcpConnect("198.51.100.1", 443), 0);
    EXPECT_NE(udpEcho("198.51.100.1", 53), 0);
    EXPECT_NE(tcpConnect("198.51.100.1", 853), 0);
    EXPECT_EQ(tcpConnect("192.168.77.1", 80), 0);
    EXPECT_NE(udpEcho("192.168.77.1", 53), 0) << "DNS outranks the local network";
    EXPECT_NE(tcpConnect("192.168.77.1", 53), 0);
    // The same curl binary at its usual path, without the group, fails on the very port where the
    // desktop copy gets through below. So port 443 alone opens nothing.
    EXPECT_TRUE(refused(curl("/usr/bin/curl", "http://198.51.100.1:443/")));

    // The service reaches everything, DNS included.
    EXPECT_EQ(tcpConnect("198.51.100.1", 80, kServiceMark), 0);
    EXPECT_EQ(udpEcho("198.51.100.1", 53, kServiceMark), 0);
    EXPECT_EQ(tcpConnect("203.0.113.1", 853, kServiceMark), 0);

    // The desktop program: TCP 443 only.
    EXPECT_EQ(curl(desktop_, "http://198.51.100.1:443/"), 52);
    EXPECT_TRUE(refused(curl(desktop_, "http://198.51.100.1:80/")));

    ASSERT_TRUE(core.Block(false));
    EXPECT_EQ(tables("ovrin_block"), 0);
    EXPECT_EQ(tcpConnect("198.51.100.1", 80), 0);
    EXPECT_EQ(udpEcho("198.51.100.1", 53), 0);
}

TEST_F(CoreNetns, FailingInstallLeavesNothing) {
    // The policy's own filters are valid and come first, so an install that stopped halfway would
    // leave part of a table behind. A Linux interface name holds at most 15 characters; the one
    // added here has 40.
    Policy p = blockPolicy();
    p.name = "ovrin_fail";
    // The last filter names an interface no kernel accepts.
    p.filters.push_back({.name = "bad", .layer = Layer::Accept6, .interface = std::string(40, 'x')});
    auto r = install(p, localIdentities(desktop_));
    ASSERT_FALSE(r);
    EXPECT_FALSE(installed("ovrin_fail"));
    EXPECT_EQ(tcpConnect("198.51.100.1", 80), 0);
}

TEST_F(CoreNetns, BlockGoesWithTheProcess) {
    // A service that dies leaves no table behind.
    pid_t child = fork();
    if (child == 0) {
        Core core({.desktopExecutable = desktop_});
        // _exit runs no destructors, so Core gets no chance to take its table down; only the end
        // of the process can remove it.
        _exit(core.Block(true) && installed("ovrin_block") ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    // Status 0 proves that the table was there while the child lived. Without that, finding none
    // afterwards would say nothing.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(installed("ovrin_block"));
}

TEST_F(CoreNetns, GateLetsOnlyTheServiceLoopbackAndNeighboursOut) {
    Core core({.desktopExecutable = desktop_});
    ASSERT_TRUE(core.Gate(true));
    ASSERT_TRUE(core.Gate(true));
    EXPECT_EQ(tables("ovrin_gate"), 1);
    // The gate is stricter than the block: the local network and the desktop program's port 443,
    // both open there, are closed here.
    EXPECT_NE(tcpConnect("192.168.77.1", 80), 0);
    EXPECT_NE(tcpConnect("198.51.100.1", 443), 0);
    EXPECT_TRUE(refused(curl(desktop_, "http://198.51.100.1:443/")));
    EXPECT_EQ(tcpConnect("198.51.100.1", 443, kServiceMark), 0);
    // IPv6 needs neighbour discovery, which the kernel sends unmarked.
    sh("ip -6 neigh flush dev c0");
    // The neighbour cache has just been emptied, so this connection succeeds only if the kernel's
    // own solicitation and its answer pass the gate.
    EXPECT_EQ(tcpConnect("fd77::1", 80, kServiceMark), 0);
    // Loopback: a listener of our own.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(8080);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No accept is needed: the kernel completes the handshake for connections waiting in the
    // backlog.
    listen(l, 4);
    EXPECT_EQ(tcpConnect("127.0.0.1", 8080), 0);
    close(l);
    ASSERT_TRUE(core.Gate(false));
    EXPECT_EQ(tables("ovrin_gate"), 0);
    EXPECT_EQ(tcpConnect("192.168.77.1", 80), 0);
}

TEST_F(CoreNetns, RoutesReplaceAndPurgeOnlyTheirOwn) {
    Core core;
    // These two routes each share one trait with the core's own, which have protocol boot and
    // metric 2776. The first has the metric but protocol static; the second gets protocol boot,
    // ip's default, but metric 100. Both must survive, so neither trait alone may mark a route as
    // the core's.
    sh("ip route add 198.18.0.0/16 via 192.168.77.1 metric 2776 proto static");
    sh("ip route add 198.19.0.0/16 via 192.168.77.1 metric 100");
    core.Routes({*base::Prefix::parse("203.0.113.0/24"), *base::Prefix::parse("198.51.100.7/32"),
                 *base::Prefix::parse("2001:db8::/32")},
                nullptr);
    std::string r = out("ip route show proto boot");
    EXPECT_NE(r.find("203.0.113.0/24 via 192.168.77.1 dev c0 metric 2776"),
              std::string::npos)
        << r;
    // ip prints a /32 route without its prefix length.
    EXPECT_NE(r.find("198.51.100.7 via 192.168.77.1 dev c0 metric 2776"),
              std::string::npos);
    EXPECT_EQ(out("ip -6 route show").find("2001:db8::/32"), std::string::npos)
        << "no IPv6 default route: nothing routed";

    // A new list replaces the earlier one, so prefixes missing from it lose their routes.
    core.Routes({*base::Prefix::parse("192.0.2.0/24")}, nullptr);
    r = out("ip route show");
    EXPECT_EQ(r.find("203.0.113.0/24"), std::string::npos);
    EXPECT_NE(r.find("192.0.2.0/24 via 192.168.77.1 dev c0 metric 2776"),
              std::string::npos);

    core.Routes({}, nullptr);
    r = out("ip route show");
    EXPECT_EQ(r.find("192.0.2.0/24"), std::string::npos);
    EXPECT_NE(r.find("198.18.0.0/16"), std::string::npos) << "another protocol's route stays";
    EXPECT_NE(r.find("198.19.0.0/16"), std::string::npos);
    EXPECT_NE(r.find("default via 192.168.77.1"), std::string::npos);

    core.Routes({*base::Prefix::parse("192.0.2.0/24")}, nullptr);
    // Purge is called without the Core object and still has to remove the route that it installed.
    Purge();
    EXPECT_EQ(out("ip route show").find("192.0.2.0/24"), std::string::npos);
}

TEST_F(CoreNetns, DefaultRouteMoveCallsOnceAndFlapCallsNothing) {
    world_->secondLink();
    Core core({.debounce = 400ms});
    // Atomic because the callback arrives on another thread while this one sleeps.
    std::atomic<int> calls = 0;
    core.Routes({*base::Prefix::parse("203.0.113.0/24")}, [&] { ++calls; });

    // Gone and back unchanged within the debounce: nothing.
    sh("ip route del default");
    sh("ip route add default via 192.168.77.1 dev c0");
    // Three times the 400 ms debounce, so a pending comparison has run by the time the count is
    // read.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(calls, 0);

    // Two changes close together end in one comparison and one call.
    sh("ip route del default");
    sh("ip route add default via 192.168.78.1 dev c1 metric 5");
    // 150 ms is well inside the 400 ms debounce, so both changes are judged together. At that
    // point c1 with metric 5 beats c0 with metric 50, which differs from the original default over
    // c0: one call.
    std::this_thread::sleep_for(150ms);
    sh("ip route add default via 192.168.77.1 dev c0 metric 50");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(calls, 1);

    // After the empty list the watch is gone.
    core.Routes({}, nullptr);
    // This moves the best default from c1 back to c0, a change that would raise the count if the
    // watch were still running.
    sh("ip route del default via 192.168.78.1");
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(CoreNetns, DefaultRouteQuestions) {
    EXPECT_EQ(winnet::DefaultName(), "c0");
    EXPECT_EQ(winnet::Interface(), (std::pair<std::string, bool>{"other", true}));
    auto h = hops();
    ASSERT_EQ(h.count(4), 1u);
    EXPECT_EQ(h[4].Next.toString(), "192.168.77.1");
    EXPECT_EQ(h.count(6), 0u);

    // An Ethernet default route without a gateway is not a hop.
    sh("ip route replace default dev c0");
    EXPECT_TRUE(winnet::Default(4).found);
    // Here the two answers differ: a default route is found, but it has no next address that a hop
    // could name.
    EXPECT_EQ(hops().count(4), 0u);

    sh("ip route del default");
    EXPECT_EQ(winnet::DefaultName(), "auto");
    EXPECT_EQ(winnet::Interface(), (std::pair<std::string, bool>{"other", false}));
    EXPECT_TRUE(hops().empty());
}

TEST_F(CoreNetns, AliveNeedsTheOwnerAndTheImage) {
    Core core;
    std::string sleeper = (dir_ / "ovrin vpn").string();  // case does not matter
    std::filesystem::copy_file("/bin/sleep", sleeper);
    auto spawn = [](const std::string& exe) {
        pid_t p = fork();
        if (p == 0) {
            execl(exe.c_str(), exe.c_str(), "30", nullptr);
            // If execl fails, the child must end here, or it would carry on as a second copy of
            // the test program.
            _exit(127);
        }
        return p;
    };
    // Both children run the same sleep program as root, so only the name of the image tells them
    // apart.
    pid_t good = spawn(sleeper), other = spawn("/bin/sleep");
    // Until execl has run, a child still shows the test program as its image, so both get time to
    // reach it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(core.Alive(good, "0"));
    EXPECT_FALSE(core.Alive(good, "1000"));
    EXPECT_FALSE(core.Alive(other, "0"));
    kill(good, SIGKILL);
    kill(other, SIGKILL);
    // A killed child remains a zombie with a /proc entry until it is reaped, so the last check has
    // to come after waitpid.
    waitpid(good, nullptr, 0);
    waitpid(other, nullptr, 0);
    EXPECT_FALSE(core.Alive(good, "0"));
}
