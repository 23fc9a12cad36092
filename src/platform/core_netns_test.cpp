// Block, gate, bypass routes and the default-route questions in a namespace
// world of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "firewall/block.hpp"
#include "platform/outside.hpp"
#include "platform/testing/test_core.hpp"
#include "routing/testing/world.hpp"
#include "tun/tun.hpp"

using namespace ovrin;
using namespace ovrin::platform;
using namespace std::chrono_literals;
using netns::out;
using netns::sh;
using netns::tcpConnect;
using netns::udpEcho;

namespace {

// Gives each test its own network world and a copy of curl, set-group-id to group 4242, that
// stands for the desktop program. A skip or a fatal failure in SetUp returns only from that
// function, so a derived SetUp has to check before it uses world_.
class CoreNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!netns::haveNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
        world_ = std::make_unique<netns::World>();
        ASSERT_TRUE(world_->ok());
        dir_ = std::filesystem::temp_directory_path() / ("ovrin-core-" + world_->clientNs);
        std::filesystem::create_directories(dir_);
        // curl runs as nobody, so others must be able to enter the directory whatever the umask
        // is.
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        // The desktop program: a set-group-id executable of its own group.
        desktop_ = (dir_ / kDesktopImage).string();
        std::filesystem::copy_file("/usr/bin/curl", desktop_);
        // The mode is set after the group, because Linux clears the set-group-id bit of an
        // executable when its group changes.
        ASSERT_EQ(sh("chgrp 4242 '" + desktop_ + "' && chmod 2755 '" + desktop_ + "'"), 0);
    }
    void TearDown() override {
        world_.reset();
        // TearDown also runs after a skip, when dir_ was never set.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // curl's exit status: 52 or 56 when the server closed an open connection,
    // 7 or 28 when it could not connect.
    // Runs curl (or the desktop program's copy of it) as an ordinary user.
    int curl(const std::string& exe, const std::string& url) {
        // The quotes keep the space in the desktop program's name within one argument. The connect
        // timeout turns silently dropped packets into status 28 after 2 seconds.
        return sh("runuser -u nobody -- '" + exe + "' -s -o /dev/null --connect-timeout 2 " + url);
    }
    static bool connected(int curlStatus) { return curlStatus == 52 || curlStatus == 56; }
    static bool refused(int curlStatus) { return curlStatus == 7 || curlStatus == 28; }
    int tables(const std::string& name) {
        // Counts occurrences of the name in the listing, stepping past each match, so a policy
        // installed twice under one name would give 2 and not pass for a single one.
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
    TestCore core({.desktopExecutable = desktop_});
    // Shows that the address answers before the block goes on, so the failures below can be laid
    // to the firewall.
    ASSERT_EQ(tcpConnect("198.51.100.1", 80), 0) << "world without block";
    ASSERT_TRUE(core.Block(true));
    // The second call must find the handle set and install nothing, which the table count then
    // confirms.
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
    // The unchanged curl lacks group 4242. The same URL opens for the desktop copy further down,
    // so the difference comes from the program and not from the address or port.
    EXPECT_TRUE(refused(curl("/usr/bin/curl", "http://198.51.100.1:443/")));

    // The service reaches everything, DNS included.
    EXPECT_EQ(tcpConnect("198.51.100.1", 80, firewall::kServiceMark), 0);
    EXPECT_EQ(udpEcho("198.51.100.1", 53, firewall::kServiceMark), 0);
    EXPECT_EQ(tcpConnect("203.0.113.1", 853, firewall::kServiceMark), 0);

    // IPv6 the same way: ULA is local network, documentation space is not.
    ASSERT_EQ(sh("ip -6 route add default via fd77::1 dev c0"), 0);
    EXPECT_EQ(tcpConnect("fd77::1", 80), 0);
    EXPECT_NE(udpEcho("fd77::1", 53), 0);
    EXPECT_NE(tcpConnect("2001:db8::1", 80), 0);
    EXPECT_EQ(tcpConnect("2001:db8::1", 80, firewall::kServiceMark), 0);

    // The desktop program: TCP 443 only.
    EXPECT_TRUE(connected(curl(desktop_, "http://198.51.100.1:443/")));
    EXPECT_TRUE(refused(curl(desktop_, "http://198.51.100.1:80/")));

    ASSERT_TRUE(core.Block(false));
    EXPECT_EQ(tables("ovrin_block"), 0);
    EXPECT_EQ(tcpConnect("198.51.100.1", 80), 0);
    EXPECT_EQ(udpEcho("198.51.100.1", 53), 0);
}

TEST_F(CoreNetns, FailingInstallLeavesNothing) {
    firewall::Policy p = firewall::blockPolicy();
    p.name = "ovrin_fail";
    // The last filter names an interface no kernel accepts.
    p.filters.push_back(
        {.name = "bad", .layer = firewall::Layer::Accept6, .interface = std::string(40, 'x')});
    // Linux interface names hold at most 15 characters, so one of 40 makes the install fail
    // although the other filters are valid. It must be all or nothing: no table may stay, and
    // traffic must flow as before.
    auto r = firewall::install(p, firewall::localIdentities(desktop_));
    ASSERT_FALSE(r);
    EXPECT_FALSE(firewall::installed("ovrin_fail"));
    EXPECT_EQ(tcpConnect("198.51.100.1", 80), 0);
}

TEST_F(CoreNetns, BlockGoesWithTheProcess) {
    // A service that dies leaves no table behind.
    pid_t child = fork();
    if (child == 0) {
        TestCore core({.desktopExecutable = desktop_});
        // _exit runs no destructors, so the child never takes its block down itself and the table
        // can only go because the process ended. The exit status carries the result to the parent,
        // as a failed expectation in the child would not be seen there.
        _exit(core.Block(true) && firewall::installed("ovrin_block") ? 0 : 1);
    }
    int st = 0;
    // Waiting first makes sure the child has ended before its table is looked for.
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(firewall::installed("ovrin_block"));
}

TEST_F(CoreNetns, KeptKillSwitchOutlivesTheProcessUntilReleased) {
    // One record per network namespace, named by this one (the world's, not the machine's).
    struct stat here {};
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &here), 0);
    EXPECT_EQ(defaultKeptRecord().filename(), "kept-" + std::to_string(here.st_ino) + ".json");

    const auto record = dir_ / "keep" / "kept.json";
    // Through the tunnel's adapter (here the uplink itself) everything passes.
    {
        TestCore core({.desktopExecutable = desktop_, .keptRecord = record, .tunnel = "c0"});
        ASSERT_TRUE(core.Keep(session::Keeper{"1000", 42}));
        EXPECT_EQ(tcpConnect("198.51.100.1", 80), 0);
        EXPECT_EQ(udpEcho("198.51.100.1", 53), 0);
        ASSERT_TRUE(core.Keep(std::nullopt));
    }
    EXPECT_FALSE(firewall::installed(firewall::kKeptName));
    EXPECT_FALSE(std::filesystem::exists(record));

    // A service that dies with the kill switch kept leaves it in force.
    pid_t child = fork();
    if (child == 0) {
        TestCore core({.desktopExecutable = desktop_, .keptRecord = record});
        bool ok = core.Keep(session::Keeper{"1000", 42}).has_value() &&
                  core.Keep(session::Keeper{"1000", 43}).has_value();
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(firewall::installed(firewall::kKeptName));
    EXPECT_EQ(std::filesystem::status(record.parent_path()).permissions(),
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(record).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(tcpConnect("198.51.100.1", 80), 0);
    EXPECT_NE(udpEcho("192.168.77.1", 53), 0);
    EXPECT_EQ(tcpConnect("192.168.77.1", 80), 0);
    EXPECT_EQ(tcpConnect("198.51.100.1", 80, firewall::kServiceMark), 0);

    // The next process finds it with its last keeper; released, all is open.
    TestCore next({.desktopExecutable = desktop_, .keptRecord = record});
    EXPECT_EQ(next.Kept(), (session::Keeper{"1000", 43}));
    ASSERT_TRUE(ReleaseKept(record));
    EXPECT_FALSE(firewall::installed(firewall::kKeptName));
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(tcpConnect("198.51.100.1", 80), 0);

    // A record whose block is gone (a reboot, removed by hand) gives nothing and goes.
    ASSERT_TRUE(next.Keep(session::Keeper{"1000", 44}));
    ASSERT_EQ(sh("nft delete table inet ovrin_keep"), 0);
    EXPECT_EQ(next.Kept(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(CoreNetns, GateLetsOnlyTheServiceLoopbackAndNeighboursOut) {
    TestCore core({.desktopExecutable = desktop_});
    ASSERT_TRUE(core.Gate(true));
    ASSERT_TRUE(core.Gate(true));
    EXPECT_EQ(tables("ovrin_gate"), 1);
    // The gate is stricter than the block: the local network on port 80 and the desktop program on
    // port 443 are open under Block but closed here.
    EXPECT_NE(tcpConnect("192.168.77.1", 80), 0);
    EXPECT_NE(tcpConnect("198.51.100.1", 443), 0);
    EXPECT_TRUE(refused(curl(desktop_, "http://198.51.100.1:443/")));
    EXPECT_EQ(tcpConnect("198.51.100.1", 443, firewall::kServiceMark), 0);
    // IPv6 needs neighbour discovery, which the kernel sends unmarked.
    sh("ip -6 neigh flush dev c0");
    // With the neighbour cache flushed, this succeeds only if discovery gets through the gate; a
    // cached entry would hide a blocked one.
    EXPECT_EQ(tcpConnect("fd77::1", 80, firewall::kServiceMark), 0);
    // Loopback: a listener of our own.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(8080);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes handshakes into the backlog, so the connection below succeeds without a
    // call to accept.
    listen(l, 4);
    EXPECT_EQ(tcpConnect("127.0.0.1", 8080), 0);
    close(l);
    ASSERT_TRUE(core.Gate(false));
    EXPECT_EQ(tables("ovrin_gate"), 0);
    EXPECT_EQ(tcpConnect("192.168.77.1", 80), 0);
}

TEST_F(CoreNetns, RoutesReplaceAndPurgeOnlyTheirOwn) {
    // The two routes added next each match half of the purge rule. The first has metric 2776 but
    // protocol static; the second has metric 100 and protocol boot, which ip uses by default. Both
    // must outlive every change below.
    TestCore core;
    sh("ip route add 198.18.0.0/16 via 192.168.77.1 metric 2776 proto static");
    sh("ip route add 198.19.0.0/16 via 192.168.77.1 metric 100");
    core.Routes({*base::Prefix::parse("203.0.113.0/24"), *base::Prefix::parse("198.51.100.7/32"),
                 *base::Prefix::parse("2001:db8::/32")},
                nullptr);
    // ip prints protocol 3 as boot, so this listing includes the routes that carry kRouteProtocol.
    // It shows a /32 as a bare address, which is why the second search has no length.
    std::string r = out("ip route show proto boot");
    EXPECT_NE(r.find("203.0.113.0/24 via 192.168.77.1 dev c0 metric 2776"), std::string::npos) << r;
    EXPECT_NE(r.find("198.51.100.7 via 192.168.77.1 dev c0 metric 2776"), std::string::npos);
    EXPECT_EQ(out("ip -6 route show").find("2001:db8::/32"), std::string::npos)
        << "no IPv6 default route: nothing routed";

    core.Routes({*base::Prefix::parse("192.0.2.0/24")}, nullptr);
    r = out("ip route show");
    EXPECT_EQ(r.find("203.0.113.0/24"), std::string::npos);
    EXPECT_NE(r.find("192.0.2.0/24 via 192.168.77.1 dev c0 metric 2776"), std::string::npos);

    core.Routes({}, nullptr);
    r = out("ip route show");
    EXPECT_EQ(r.find("192.0.2.0/24"), std::string::npos);
    EXPECT_NE(r.find("198.18.0.0/16"), std::string::npos) << "another protocol's route stays";
    EXPECT_NE(r.find("198.19.0.0/16"), std::string::npos);
    EXPECT_NE(r.find("default via 192.168.77.1"), std::string::npos);

    // With an IPv6 default route, IPv6 prefixes go through its gateway.
    ASSERT_EQ(sh("ip -6 route add default via fd77::1 dev c0"), 0);
    core.Routes({*base::Prefix::parse("192.0.2.0/24"), *base::Prefix::parse("2001:db8::/32")},
                nullptr);
    EXPECT_NE(out("ip -6 route show").find("2001:db8::/32 via fd77::1 dev c0 metric 2776"),
              std::string::npos)
        << out("ip -6 route show");
    // Needs no ourRoutes object, as it finds its routes in the table by their marks. Both families
    // are cleared while the IPv6 default stays.
    Purge();
    EXPECT_EQ(out("ip route show").find("192.0.2.0/24"), std::string::npos);
    EXPECT_EQ(out("ip -6 route show").find("2001:db8::/32"), std::string::npos);
    EXPECT_NE(out("ip -6 route show").find("default via fd77::1"), std::string::npos);
}

TEST_F(CoreNetns, DefaultRouteMoveCallsOnceAndFlapCallsNothing) {
    world_->secondLink();
    // A debounce well above what starting `ip` can take on a loaded machine,
    // and each burst of changes from one shell, so only the rule is tested.
    TestCore core({.debounce = 1s});
    std::atomic<int> calls = 0;
    // The counter is atomic because the callback runs while this thread sleeps, and so on another
    // one.
    core.Routes({*base::Prefix::parse("203.0.113.0/24")}, [&] { ++calls; });

    // Gone and back unchanged within the debounce: nothing.
    sh("ip route del default && ip route add default via 192.168.77.1 dev c0");
    // 2.5 seconds outlast the 1 second debounce by a wide margin, so an unwanted call would have
    // been counted by now.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls, 0);

    // Two changes close together end in one comparison and one call.
    sh("ip route del default && ip route add default via 192.168.78.1 dev c1 metric 5 && "
       "sleep 0.15 && ip route add default via 192.168.77.1 dev c0 metric 50");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls, 1);

    // After the empty list the watch is gone.
    core.Routes({}, nullptr);
    sh("ip route del default via 192.168.78.1");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(CoreNetns, HopsFollowTheDefaultRoute) {
    EXPECT_EQ(TestCore().Interface().type, "other");
    auto h = hops();
    ASSERT_EQ(h.count(4), 1u);
    EXPECT_EQ(h[4].Next.toString(), "192.168.77.1");
    // The world starts with an IPv4 default only, so tests that need IPv6 beyond the link add
    // their own default route.
    EXPECT_EQ(h.count(6), 0u);

    // An Ethernet default route without a gateway is not a hop.
    sh("ip route replace default dev c0");
    // c0 is not point-to-point, so its unspecified next hop drops the family from the map.
    // GatewaylessDefaultRouteCountsOnPointToPoint covers the opposite case.
    EXPECT_EQ(hops().count(4), 0u);

    sh("ip route del default");
    EXPECT_TRUE(hops().empty());
}

TEST_F(CoreNetns, AliveNeedsTheOwnerAndTheImage) {
    TestCore core;
    std::string sleeper = (dir_ / "ovrin vpn").string();  // case does not matter
    std::filesystem::copy_file("/bin/sleep", sleeper);
    auto spawn = [](const std::string& exe) {
        pid_t p = fork();
        if (p == 0) {
            // Until this call succeeds the child still shows the test program as its image. The
            // exit below it is reached only when the call fails.
            execl(exe.c_str(), exe.c_str(), "30", nullptr);
            _exit(127);
        }
        return p;
    };
    pid_t good = spawn(sleeper), other = spawn("/bin/sleep");
    // Gives both children time to replace their image before Alive reads it.
    std::this_thread::sleep_for(100ms);
    // The children inherit user id 0 from the test, which needs root. The next two checks each
    // break one condition: the right image with the wrong owner, then the right owner with the
    // wrong image.
    EXPECT_TRUE(core.Alive(good, "0"));
    EXPECT_FALSE(core.Alive(good, "1000"));
    EXPECT_FALSE(core.Alive(other, "0"));
    kill(good, SIGKILL);
    kill(other, SIGKILL);
    std::this_thread::sleep_for(100ms);
    // The child has been killed but not yet reaped, so its process id still exists and only the
    // missing owner tells that it has ended.
    EXPECT_FALSE(core.Alive(good, "0")) << "a zombie has ended";
    waitpid(good, nullptr, 0);
    waitpid(other, nullptr, 0);
    EXPECT_FALSE(core.Alive(good, "0"));
}

namespace {

// openssl s_server in the peer namespace on the DNS answer's address, with a
// certificate for api.ovrin.test that this process trusts.
// The process keeps the trusted roots it read first, so one certificate
// serves every test.
class TlsPeer : public CoreNetns {
  protected:
    static void SetUpTestSuite() {
        certDir_ =
            std::filesystem::temp_directory_path() / ("ovrin-tls-" + std::to_string(getpid()));
        std::filesystem::create_directories(certDir_);
        std::string d = certDir_.string();
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + d +
           "/k.pem' -out '" + d +
           "/c.pem' -days 1 -subj /CN=api.ovrin.test -addext "
           "subjectAltName=DNS:api.ovrin.test");
        setenv("SSL_CERT_FILE", (d + "/c.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        std::filesystem::remove_all(certDir_);
    }
    void SetUp() override {
        CoreNetns::SetUp();
        // Without this check a skipped test would go on to use a null world_.
        if (IsSkipped()) return;
        std::string d = certDir_.string();
        ASSERT_TRUE(std::filesystem::exists(certDir_ / "c.pem"));
        ASSERT_EQ(world_->peer(std::string("ip addr add ") + netns::kDnsAnswer + "/32 dev lo"), 0);
        server_ = fork();
        if (server_ == 0) {
            std::string accept = std::string(netns::kDnsAnswer) + ":443";
            // ip replaces itself with openssl after entering the namespace, so server_ is the
            // process id of the TLS server and the signal in TearDown reaches it directly.
            execlp("ip", "ip", "netns", "exec", world_->peerNs.c_str(), "openssl", "s_server",
                   "-accept", accept.c_str(), "-cert", (d + "/c.pem").c_str(), "-key",
                   (d + "/k.pem").c_str(), "-www", "-quiet", nullptr);
            _exit(127);
        }
        // Polls because openssl needs a moment before it listens. It gives up after 100 attempts
        // with 50 ms pauses, about 5 seconds plus the time spent connecting.
        for (int i = 0;
             i < 100 && tcpConnect(netns::kDnsAnswer, 443, firewall::kServiceMark, 200) != 0; ++i)
            std::this_thread::sleep_for(50ms);
    }
    void TearDown() override {
        // server_ is still -1 when SetUp stopped early, and kill with -1 would signal every
        // process the test may signal.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        // Comes last, so the server is reaped before the world it runs in is taken down.
        CoreNetns::TearDown();
    }
    static inline std::filesystem::path certDir_;
    pid_t server_ = -1;
};

}  // namespace

TEST_F(TlsPeer, WireGuardProbeResolvesThroughTheAdaptersDnsAndShakesHands) {
    TestCore core;
    core.setRunning("wireguard", {"198.51.100.1"});
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 5s);
    auto st = core.Probe(ctx, "api.ovrin.test");
    EXPECT_TRUE(st) << st.error().message();
    // The same server under a name its certificate does not carry.
    EXPECT_FALSE(core.Probe(ctx, "other.ovrin.test"));
    // A DNS server that does not answer ends the probe with the context.
    core.setRunning("wireguard", {"192.0.2.53"});
    auto [short_, c2] = base::Context::withTimeout(base::Context(), 1500ms);
    EXPECT_FALSE(core.Probe(short_, "api.ovrin.test"));
}

TEST_F(TlsPeer, OutsideLeavesByThePhysicalInterfaceThroughDoesNot) {
    // An adapter whose routes cover every address.
    tun::Config c;
    c.Name = kAdapterName;
    c.MTU = 1400;
    c.Gateway = {"10.255.83.1/30"};
    // These are the two routes AdapterUp looks for. They take over IPv4 traffic by longer prefix
    // while the default route through c0 stays in place.
    c.AutoSystemRoutingTable = {"0.0.0.0/1", "128.0.0.0/1"};
    auto tun = tun::NewTun(c);
    ASSERT_TRUE(tun);
    ASSERT_TRUE((*tun)->Start());
    TestCore core;
    ASSERT_TRUE(core.Adapter());
    // The search for the physical interface must not be misled by the half routes, which win for
    // every IPv4 address.
    EXPECT_EQ(PhysicalInterface(), routing::interfaceByName("c0")->index);

    hosts::Request req{.Method = "GET", .Path = "/", .Timeout = 3s};
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), 8s);
    auto r = core.Outside()(ctx, "api.ovrin.test", req, std::string("=") + netns::kDnsAnswer);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);

    auto [shortCtx, c2] = base::Context::withTimeout(base::Context(), 1500ms);
    // No engine was set, so Through falls back to a direct sender whose packets follow the half
    // routes into the adapter. The context ends after 1.5 seconds, before the request's own 3
    // second timeout.
    EXPECT_FALSE(
        core.Through()(shortCtx, "api.ovrin.test", req, std::string("=") + netns::kDnsAnswer))
        << "nobody answers inside the adapter";
    EXPECT_TRUE((*tun)->Close());
}

TEST_F(CoreNetns, BlockReplacesATableLeftWithoutOwner) {
    // A table made by nft has no owner flag, like one left behind by something else. Block must
    // replace it rather than fail or add to it, and the new table must carry the flag that ties it
    // to its process.
    ASSERT_EQ(sh("nft add table inet ovrin_block"), 0);
    TestCore core({.desktopExecutable = desktop_});
    ASSERT_TRUE(core.Block(true));
    EXPECT_EQ(tables("ovrin_block"), 1);
    EXPECT_NE(out("nft list table inet ovrin_block").find("flags owner"), std::string::npos);
    EXPECT_NE(tcpConnect("198.51.100.1", 80), 0);
    ASSERT_TRUE(core.Block(false));
    EXPECT_EQ(tables("ovrin_block"), 0);
}

TEST_F(CoreNetns, GatewaylessDefaultRouteCountsOnPointToPoint) {
    tun::Config c;
    c.Name = "ptp0";
    c.Gateway = {"10.9.9.1/30"};
    auto tun = tun::NewTun(c);
    ASSERT_TRUE(tun);
    ASSERT_TRUE((*tun)->Start());
    // On Linux the interface index also serves as the LUID, so it can be passed to PointToPoint
    // and compared with the hop below.
    uint32_t index = *(*tun)->Index();
    EXPECT_TRUE(routing::PointToPoint(index));
    EXPECT_FALSE(routing::PointToPoint(routing::interfaceByName("c0")->index));
    // The route has no gateway, so it counts only because ptp0 is point-to-point; the same command
    // with c0 gives no hop. The hop then holds the index and an unspecified next address.
    ASSERT_EQ(sh("ip route replace default dev ptp0"), 0);
    auto h = hops();
    ASSERT_EQ(h.count(4), 1u);
    EXPECT_EQ(h[4].LUID, index);
    EXPECT_TRUE(h[4].Next.isUnspecified());
    EXPECT_TRUE((*tun)->Close());
}
