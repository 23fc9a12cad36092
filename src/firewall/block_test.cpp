/*
 * Checks the rule tables at two stages: the Policy that rulesPolicy builds, compared filter by
 * filter, and the nftables text that renderNft makes of it. Tests reach into a policy through two
 * helpers, one grouping filter names by layer and one picking a single filter. Nothing is
 * installed, so the firewall of the machine running the tests stays as it is.
 */
#include "firewall/block.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace ovrin::firewall;
using ovrin::base::Prefix;

namespace {

// Names of the filters on each layer, in table order.
std::map<Layer, std::vector<std::string>> byLayer(const Policy& p) {
    std::map<Layer, std::vector<std::string>> m;
    // Filters keep the policy's order within a layer, and a layer without filters has no entry
    // until operator[] makes an empty one, which then fails the comparison.
    for (const auto& f : p.filters) m[f.layer].push_back(f.name);
    return m;
}

// The reference points into p, so p must outlive it; a filter taken from a temporary policy has to
// be copied in the same statement. A missing filter throws, which fails the test.
const Filter& find(const Policy& p, Layer l, const std::string& name) {
    for (const auto& f : p.filters)
        if (f.layer == l && f.name == name) return f;
    throw std::runtime_error("no filter " + name);
}

}  // namespace

TEST(BlockRules, FiltersPerLayer) {
    auto m = byLayer(blockPolicy());
    using V = std::vector<std::string>;
    EXPECT_EQ(m[Layer::Connect4], (V{"the service", "loopback", "DNS", "the app",
                                     "the local network", "everything else"}));
    EXPECT_EQ(m[Layer::Accept4], (V{"the service", "loopback", "DNS", "DHCP", "the local network",
                                    "everything else"}));
    EXPECT_EQ(m[Layer::Connect6],
              (V{"the service", "loopback", "DNS", "the app", "neighbour discovery",
                 "the local network", "everything else"}));
    EXPECT_EQ(m[Layer::Accept6],
              (V{"the service", "loopback", "DNS", "DHCPv6", "neighbour discovery",
                 "the local network", "everything else"}));
}

TEST(BlockRules, LocalNetworkCarriesOnlyTheLayersFamily) {
    Policy p = blockPolicy();
    std::vector<std::string> v4, v6;
    for (const auto& n : find(p, Layer::Connect4, "the local network").nets)
        v4.push_back(n.toString());
    for (const auto& n : find(p, Layer::Accept6, "the local network").nets)
        v6.push_back(n.toString());
    EXPECT_EQ(v4,
              (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                        "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"}));
    EXPECT_EQ(v6, (std::vector<std::string>{"fc00::/7", "fe80::/10", "ff00::/8"}));
    // A rule whose ranges are all of the other family adds nothing there.
    Policy only6 = rulesPolicy(
        "t",
        {{.name = "v6 only", .permit = true, .out = true, .nets = {*Prefix::parse("fd00::/8")}}});
    // The rule fits both outbound layers by direction and has no family set; fd00::/8 leaves no
    // range for Connect4, so one filter remains.
    ASSERT_EQ(only6.filters.size(), 1u);
    EXPECT_EQ(only6.filters[0].layer, Layer::Connect6);
}

TEST(BlockRules, FreshCopyAndHardService) {
    auto a = blockRules();
    a[0].name = "changed";
    EXPECT_EQ(blockRules()[0].name, "the service");
    // auto copies the filter before the temporary policy is destroyed.
    auto f = find(blockPolicy(), Layer::Accept4, "the service");
    EXPECT_TRUE(f.permit && f.hard);
    EXPECT_EQ(f.weight, 15);
    EXPECT_EQ(f.who, Who::Service);
}

TEST(Nft, RendersConditionsPerDirection) {
    Identities ids{.serviceMark = 0x6f76, .desktopGroup = 4242};
    std::string s = renderNft(blockPolicy(), ids);
    // The service: packet mark on the way out, the receiving socket's mark on the way in.
    EXPECT_NE(s.find("meta mark 0x6f76 accept comment \"the service\""), std::string::npos);
    EXPECT_NE(s.find("socket mark 0x6f76 accept comment \"the service\""), std::string::npos);
    EXPECT_NE(s.find("meta skgid 4242 meta l4proto 6 th dport 443 accept"), std::string::npos);
    // The same remote ports are the destination (dport) on the way out and the source (sport) on
    // the way in.
    EXPECT_NE(s.find("meta l4proto { 6, 17 } th dport { 53, 853 } drop"), std::string::npos);
    EXPECT_NE(s.find("meta l4proto { 6, 17 } th sport { 53, 853 } drop"), std::string::npos);
    // DHCP comes in, so local port 68 is the destination and remote port 67 the source.
    EXPECT_NE(s.find("meta l4proto 17 th dport 68 th sport 67 accept"), std::string::npos);
    EXPECT_NE(s.find("meta l4proto 58 icmpv6 type { 130, 131, 132, 133, 134, 135, 136, 137, "
                     "143 } icmpv6 code 0 accept"),
              std::string::npos);
    EXPECT_NE(s.find("ip6 saddr { fc00::/7, fe80::/10, ff00::/8 } accept"), std::string::npos);
    // The DNS block is judged before the local network is let through.
    EXPECT_LT(s.find("drop comment \"DNS\""), s.find("accept comment \"the local network\""));
    // Without a desktop group the desktop's permit cannot match anyone and is left out.
    std::string noDesktop = renderNft(blockPolicy(), {.serviceMark = 0x6f76});
    EXPECT_EQ(noDesktop.find("the app"), std::string::npos);
}

// Rule names are collected in a set because a rule such as loopback yields a filter on each of the
// four layers.
TEST(GateRules, OnlyServiceLoopbackDhcpAndNeighbours) {
    Policy g = gatePolicy();
    std::set<std::string> permits;
    for (const auto& f : g.filters) {
        if (f.permit)
            permits.insert(f.name);
        else
            EXPECT_EQ(f.name, "everything else");
    }
    EXPECT_EQ(permits, (std::set<std::string>{"the service", "loopback", "DHCP", "DHCPv6",
                                              "neighbour discovery"}));
}
