// The WireGuard runner against a peer we did not write (wireguard-go), on the
// real TUN adapter, inside the lab.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/encoding.hpp"
#include "connect/config.hpp"
#include "engines/core.hpp"
#include "firewall/firewall.hpp"
#include "lab_fixture.hpp"
#include "platform/core.hpp"
#include "platform/outside.hpp"

using namespace ovrin;
using namespace std::chrono_literals;

namespace {

// The allowed ranges cover all of IPv4 and IPv6, so the whole traffic of the namespace belongs in
// the tunnel. The private key is not part of the record; start passes it to UAPI separately.
connect::WireGuard record(const lab::Lab& l) {
    connect::WireGuard w;
    w.Address = l.clientAddr;
    w.DNS = {l.dns};
    w.MTU = 1420;
    w.PeerPublicKey = l.serverPub;
    w.Endpoint = l.endpoint;
    w.AllowedIPs = {"0.0.0.0/0", "::/0"};
    w.PersistentKeepalive = 25;
    return w;
}

// The tests share one lab, so a test that changes its default routes has to put them back before
// it ends. The routes and firewall rules are noted before each test, which lets expectLeftAsBefore
// show what a run left behind.
class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!lab::current()) GTEST_SKIP() << "needs root and network namespaces";
        l = lab::current();
        lab::sh("ip route; ip -6 route", &routesBefore);
        lab::sh("nft list ruleset", &rulesBefore);
    }
    // Runs after a failed assertion too, so a tunnel does not carry over into the next test.
    void TearDown() override { engines::Stop(); }

    base::Status start(bool killSwitch = false) {
        auto w = record(*l);
        auto key = base::base64Decode(l->clientKey).value();
        return engines::StartWireGuard(w.UAPI(key).value(), w.Adapter("OVRIN VPN", killSwitch));
    }
    static engines::Figures figures() { return engines::parseFigures(engines::Stats()).value(); }
    // The figure stays 0 until the first handshake has completed.
    static bool handshook() { return figures().handshake > 0; }
    base::Status probe(std::chrono::milliseconds budget = 5000ms) {
        auto [ctx, cancel] = base::Context::withTimeout(base::Context(), budget);
        auto st = platform::ProbeWireGuard(ctx, l->host,
                                           base::AddrPort(base::Addr::parse(l->dns).value(), 53));
        cancel();
        return st;
    }
    void expectLeftAsBefore() {
        std::string routes, rules;
        lab::sh("ip route; ip -6 route", &routes);
        lab::sh("nft list ruleset", &rules);
        // The listings are compared as text, so a route that returns with another metric counts as
        // a difference.
        EXPECT_EQ(routes, routesBefore);
        EXPECT_EQ(rules, rulesBefore);
        EXPECT_EQ(lab::ifindex("OVRIN-VPN"), 0u) << "the adapter is gone";
    }

    const lab::Lab* l = nullptr;
    std::string routesBefore, rulesBefore;
};

}  // namespace

TEST_F(Runner, CarriesTrafficThroughWireGuardGoAndStopsClean) {
    ASSERT_TRUE(start()) << "start";
    EXPECT_TRUE(engines::WireGuardRunning());
    // A second start must be refused without disturbing the running tunnel, which the handshake
    // and the traffic below still depend on.
    auto again = start();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(engines::kAlreadyRunning));

    ASSERT_TRUE(lab::eventually(handshook, 5000)) << "no handshake with wireguard-go";
    EXPECT_TRUE(platform::AdapterUp());
    uint32_t c0 = lab::ifindex("c0");
    // The physical interface must remain c0 while the tunnel is up. If it were the adapter, the
    // encrypted packets would be routed into the tunnel that produced them.
    EXPECT_EQ(platform::PhysicalInterface(), c0);
    EXPECT_EQ(engines::tunnelIndex(), lab::ifindex("OVRIN-VPN"));
    EXPECT_EQ(platform::adapterIndex(), engines::tunnelIndex());
    auto b = engines::boundInterfaces();
    // Entry 0 is IPv4 and entry 1 IPv6. The number is the interface index the socket is bound to,
    // and the last flag says that the family drops its packets.
    EXPECT_EQ(b[0], (engines::Binding{true, c0, false}));
    // The lab has no IPv6 default route: that family drops, never leaks.
    EXPECT_EQ(b[1], (engines::Binding{true, 0, true}));

    auto p = probe();
    EXPECT_TRUE(p) << p.error().message();

    auto before = figures();
    std::string out;
    int rc = lab::sh("curl -sS --max-time 20 --cacert " + l->ca +
                         " -o /dev/null -w '%{size_download}' https://" + l->host + "/download.bin",
                     &out);
    ASSERT_EQ(rc, 0) << out;
    // sh mixes error output into out, so this equality also fails if curl prints anything besides
    // the size.
    EXPECT_EQ(out, std::to_string(8 << 20));
    auto after = figures();
    // Strictly more than the file's 8388608 bytes, because headers and the TLS exchange pass
    // through the tunnel as well. The upward count grows from the request and the
    // acknowledgements.
    EXPECT_GT(after.down - before.down, 8 << 20);
    EXPECT_GT(after.up, before.up);

    engines::Stop();
    EXPECT_FALSE(engines::WireGuardRunning());
    EXPECT_FALSE(platform::AdapterUp());
    // The counters belong to a run and read zero once it has stopped.
    EXPECT_EQ(engines::Stats(), R"({"down":0,"up":0,"wgHandshakeAt":0})");
    expectLeftAsBefore();
}

TEST_F(Runner, SocketsFollowTheDefaultRoute) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(lab::eventually(handshook, 5000));
    uint32_t c0 = lab::ifindex("c0"), c1 = lab::ifindex("c1");
    auto v4 = [] { return engines::boundInterfaces()[0]; };

    // The lab has two IPv4 default routes, c0 at metric 100 and c1 at 200. With the first gone, c1
    // is the best one left, and the sockets should move there without a restart.
    ASSERT_EQ(lab::sh("ip route del default via 198.51.100.1 dev c0"), 0);
    EXPECT_TRUE(lab::eventually([&] { return v4() == engines::Binding{true, c1, false}; }, 3000));
    // wireguard-go follows us to the new address; traffic goes on.
    auto p = probe(8000ms);
    EXPECT_TRUE(p) << p.error().message();
    std::string peer;
    // A WireGuard peer takes the endpoint from the source of the packets it receives. Seeing c1's
    // address there shows that the traffic really left through c1, not just that the binding says
    // so.
    lab::in(l->server, "wg show " + l->wg + " endpoints", &peer);
    EXPECT_NE(peer.find("203.0.113.2:"), std::string::npos) << peer;

    // Now no default route is left. The sockets have to switch to dropping, not stay bound to c1
    // or fall back to any other route.
    ASSERT_EQ(lab::sh("ip route del default via 203.0.113.1 dev c1"), 0);
    EXPECT_TRUE(lab::eventually([&] { return v4() == engines::Binding{true, 0, true}; }, 3000));
    EXPECT_EQ(platform::PhysicalInterface(), 0u);

    ASSERT_EQ(lab::sh("ip route add default via 198.51.100.1 dev c0 metric 100"), 0);
    EXPECT_TRUE(lab::eventually([&] { return v4() == engines::Binding{true, c0, false}; }, 3000));
    p = probe(8000ms);
    EXPECT_TRUE(p) << p.error().message();
    // c0's route is already back, so this restores the pair of defaults the other tests start
    // from.
    lab::sh("ip route add default via 203.0.113.1 dev c1 metric 200");
}

TEST_F(Runner, WithoutAPhysicalRouteTheSocketsDropAndOutsideSocketsAreOnlyMarked) {
    ASSERT_EQ(lab::sh("ip route del default dev c0 && ip route del default dev c1"), 0);
    std::string peerBefore, peerAfter;
    // The peer may remember a handshake from an earlier test, so its value is compared before and
    // after and not expected to be zero.
    lab::in(l->server, "wg show " + l->wg + " latest-handshakes", &peerBefore);
    ASSERT_TRUE(start());
    auto b = engines::boundInterfaces();
    EXPECT_EQ(b[0], (engines::Binding{true, 0, true}));
    EXPECT_EQ(b[1], (engines::Binding{true, 0, true}));
    // Gives a stray handshake time to reach the peer, so that an unchanged value afterwards means
    // something.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(handshook()) << "nothing may leave while black-holed";
    lab::in(l->server, "wg show " + l->wg + " latest-handshakes", &peerAfter);
    EXPECT_EQ(peerAfter, peerBefore) << "the peer heard nothing";

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(platform::OutsideTunnel(fd, base::AddrPort::parse("192.0.2.2:443").value()));
    // Zeroed because the kernel writes no name for an unbound socket; the buffer then reads as an
    // empty string.
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
    EXPECT_STREQ(dev, "");
    // The mark is the service's identity to the firewall, bound or not.
    uint32_t mark = 0;
    // getsockopt overwrites len with the size it returned, so it must be set again before each
    // call.
    len = sizeof mark;
    getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
    EXPECT_EQ(mark, firewall::kServiceMark);
    close(fd);

    // A default route coming back rebinds and the handshake follows.
    ASSERT_EQ(lab::sh("ip route add default via 203.0.113.1 dev c1 metric 200"), 0);
    EXPECT_TRUE(lab::eventually(handshook, 8000));
    fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(platform::OutsideTunnel(fd, base::AddrPort::parse("192.0.2.2:443").value()));
    len = sizeof dev;
    getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
    EXPECT_STREQ(dev, "c1");
    close(fd);
    // c1's route came back above; with this one the shared lab has both defaults again.
    lab::sh("ip route add default via 198.51.100.1 dev c0 metric 100");
}

TEST_F(Runner, AFailedStartLeavesNothingBehind) {
    auto w = record(*l);
    auto adapter = w.Adapter("OVRIN VPN", true);
    // The adapter settings are valid, kill switch included, and only the key is not hexadecimal.
    // Whatever the start has set up by the time it rejects the key must be undone.
    auto st = engines::StartWireGuard("public_key=nothex\n", adapter);
    ASSERT_FALSE(st);
    EXPECT_FALSE(engines::WireGuardRunning());
    expectLeftAsBefore();
    // and the runner starts normally afterwards, kill switch leak rules included
    ASSERT_TRUE(start(true));
    // The handshake also shows that the kill switch rules let the runner's own packets out.
    ASSERT_TRUE(lab::eventually(handshook, 5000));
    // Stopped here and not left to TearDown, because the comparison needs the adapter and its
    // rules gone.
    engines::Stop();
    expectLeftAsBefore();
}

// The program brings its own main because the lab has to be entered before any thread starts.
int main(int argc, char** argv) {
    return lab::runTests(argc, argv);
}
