/*
 * These tests pin how leak entries are parsed, expanded, narrowed and turned into a firewall
 * policy, and how the TUN configuration record is built. Leak strings go through
 * ExpandWfpBlockLeak, then newLeakFilters, then leakPolicy, and renderNft gives the text of the
 * result; later tests feed on the earlier stages. The configuration tests run JSON through build
 * with a fake environment, so interface names and random draws are fixed. The last test covers the
 * choice of an outbound interface.
 */
#include "tun/leak.hpp"

#include <gtest/gtest.h>

#include "tun/config.hpp"

using namespace ovrin;
using namespace ovrin::tun;
using V = std::vector<std::string>;

TEST(Leak, CanonicalStrings) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: invalid
    } cases[] = {
        {"UDP/53", "udp/53"},
        {"853", "853"},
        {"[FD00::/8]:tcp/80-90", "[fd00::/8]:tcp/80-90"},
        {"10.0.0.0/8:ALL", "10.0.0.0/8:all"},
        {"10.1.2.3/8:udp/53-53", "10.0.0.0/8:udp/53"},
        {"tcp/1-65535", "tcp"},
        {"1-65535", "1-65535"},
        {"icmp", "icmp"},
        {"[::/0]:misconfigtun", "[::/0]:misconfigtun"},
        {"all/53", nullptr},
        {"10.0.0.0/8", nullptr},
        {"[10.0.0.0/8]:all", nullptr},
        {"fd00::/8:all", nullptr},
        {"[::ffff:10.0.0.0/104]:all", nullptr},
        {"tcp/0", nullptr},
        {"tcp/90-80", nullptr},
        {"udp/65536", nullptr},
        {"tcp/", nullptr},
        {"dns/53", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto l = parseLeak(c.in);
        if (!c.out) {
            // ASSERT rather than EXPECT, because the next statement reads error(), which needs a
            // failed result.
            ASSERT_FALSE(l) << c.in;
            EXPECT_EQ(l.error().message(),
                      std::string("unknown autoSystemWfpBlockLeak value: ") + c.in);
        } else {
            ASSERT_TRUE(l) << c.in;
            EXPECT_EQ(l->String(), c.out);
        }
    }
}

TEST(Leak, Expansion) {
    // "dns" is replaced in place by three entries, so what follows it keeps its position.
    EXPECT_EQ(*ExpandWfpBlockLeak({"dns", "misconfigtun"}),
              (V{"53", "853", "windnsclient", "misconfigtun"}));
    // Names match in any case, and entries that repeat are kept once: the second input alone
    // yields 53, 853 and windnsclient, so the explicit "53" adds nothing.
    EXPECT_EQ(*ExpandWfpBlockLeak({"allexceptlan", "DNS", "53"}),
              (V{"allexceptlan", "53", "853", "windnsclient"}));
    // "allexceptlan" stays and brings the DNS entries along, each under the prefix it was written
    // with.
    EXPECT_EQ(*ExpandWfpBlockLeak({"10.0.0.0/8:allexceptlan"}),
              (V{"10.0.0.0/8:allexceptlan", "10.0.0.0/8:53", "10.0.0.0/8:853",
                 "10.0.0.0/8:windnsclient"}));
    // One unknown entry fails the whole list, and the message quotes it with its original capital
    // letter.
    auto bad = ExpandWfpBlockLeak({"dns", "Bogus"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown autoSystemWfpBlockLeak value: Bogus");
}

TEST(Leak, DnsRelated) {
    // What counts is whether port 53 is covered: "tcp/50-60" contains it, "udp/54-60" misses it by
    // one, and 853 does not count although "dns" expands to it. "allexceptlan" is false by itself,
    // but its expansion adds 53.
    struct Case {
        const char* entry;
        bool dns;
    } cases[] = {{"all", true},          {"windnsclient", true}, {"53", true},
                 {"udp", true},          {"tcp/50-60", true},    {"853", false},
                 {"udp/54-60", false},   {"icmp", false},        {"allexceptlan", false},
                 {"misconfigtun", false}};
    // The parse result is used unchecked, so each entry in the table must be valid.
    for (const auto& c : cases) EXPECT_EQ(parseLeak(c.entry)->dnsRelated(), c.dns) << c.entry;
}

TEST(Leak, FilterListDropsWhatTheTunCarries) {
    auto canon = *ExpandWfpBlockLeak({"dns", "misconfigtun"});
    // The two flags say whether the TUN carries IPv4 and IPv6. With both set, misconfigtun has
    // nothing left to cover and drops out, while the DNS entries stay.
    EXPECT_EQ(String(newLeakFilters(canon, true, true)), "53, 853, windnsclient");
    // With one family carried, misconfigtun narrows to the whole range of the other one.
    EXPECT_EQ(String(newLeakFilters(canon, true, false)),
              "53, 853, windnsclient, [::/0]:misconfigtun");
    EXPECT_EQ(String(newLeakFilters(canon, false, true)),
              "53, 853, windnsclient, 0.0.0.0/0:misconfigtun");
    EXPECT_EQ(String(newLeakFilters(canon, false, false)), "53, 853, windnsclient, misconfigtun");
    EXPECT_TRUE(newLeakFilters({"misconfigtun", "[fd00::/8]:misconfigtun"}, true, true).empty());
    // An entry that already has a prefix is kept or dropped by the family of that prefix, and a
    // kept one is not rewritten.
    EXPECT_EQ(
        String(newLeakFilters({"10.0.0.0/8:misconfigtun", "[fd00::/8]:misconfigtun"}, true, false)),
        "[fd00::/8]:misconfigtun");
}

TEST(Leak, LanPart) {
    auto pfx = [](const char* s) { return *base::Prefix::parse(s); };
    auto str = [](const std::vector<base::Prefix>& v) {
        std::string s;
        for (const auto& p : v) s += p.toString() + " ";
        return s;
    };
    // A prefix that lies inside a local range comes back as it is, not widened to that range.
    EXPECT_EQ(str(lanPart({pfx("10.0.0.0/8")})), "10.0.0.0/8 ");
    EXPECT_EQ(str(lanPart({pfx("10.1.0.0/16"), pfx("0.0.0.0/0")})),
              "10.1.0.0/16 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 224.0.0.0/4 "
              "255.255.255.255/32 ");
    EXPECT_EQ(str(lanPart({pfx("::/0")})), "fc00::/7 fe80::/10 ff00::/8 ");
    EXPECT_EQ(str(lanPart({pfx("8.0.0.0/8")})), "");
}

namespace {

// Lists one layer's filters in policy order with the weight in front, so a comparison checks order
// and weight together.
std::vector<std::string> layerNames(const firewall::Policy& p, firewall::Layer l) {
    std::vector<std::string> v;
    for (const auto& f : p.filters)
        if (f.layer == l) v.push_back(std::to_string(f.weight) + " " + f.name);
    return v;
}

}  // namespace

TEST(Leak, PolicyForAllExceptLan) {
    auto filters = newLeakFilters(*ExpandWfpBlockLeak({"allexceptlan"}), true, true);
    auto p = leakPolicy("ovrin0", filters);
    EXPECT_EQ(p.name, "tovo_tun_ovrin0");
    // The order of the list is not the order of weights: the DNS Client pair with 3 and 2 comes
    // after the catch-all block with 0. The local network permit needs a weight above that block,
    // here 1 against 0.
    EXPECT_EQ(
        layerNames(p, firewall::Layer::Connect4),
        (V{"6 Tovo TUN: permit Tovo", "5 Tovo TUN: permit loopback", "5 Tovo TUN: permit DHCP",
           "5 Tovo TUN: permit through the TUN", "4 Tovo TUN: block 53", "4 Tovo TUN: block 853",
           "1 Tovo TUN: permit the local network", "0 Tovo TUN: block allexceptlan",
           "3 Tovo TUN: permit the DNS Client service's mDNS and LLMNR",
           "2 Tovo TUN: block the DNS Client service"}));
    // This layer has neighbor discovery and DHCPv6 permits, and no filters for the DNS Client
    // service.
    EXPECT_EQ(layerNames(p, firewall::Layer::Accept6),
              (V{"6 Tovo TUN: permit Tovo", "5 Tovo TUN: permit loopback",
                 "5 Tovo TUN: permit IPv6 neighbor and multicast listener discovery",
                 "5 Tovo TUN: permit DHCPv6", "5 Tovo TUN: permit through the TUN",
                 "4 Tovo TUN: block 53", "4 Tovo TUN: block 853",
                 "1 Tovo TUN: permit the local network", "0 Tovo TUN: block allexceptlan"}));
    // The own program's permit is hard only where connections leave.
    for (const auto& f : p.filters)
        if (f.name == "Tovo TUN: permit Tovo") {
            EXPECT_EQ(f.hard, firewall::layerOutbound(f.layer));
        }
    // With IPv4 routes only, "allexceptlan" still covers IPv6.
    auto only4 = leakPolicy("t", newLeakFilters({"allexceptlan"}, true, false));
    // The list is passed here without expansion, so no DNS Client filters follow and back() is the
    // catch-all block itself.
    EXPECT_EQ(layerNames(only4, firewall::Layer::Connect6).back(),
              "0 Tovo TUN: block allexceptlan");
}

TEST(Leak, RenderedBlockHonoursProtocolPortsAndPrefix) {
    auto p =
        leakPolicy("t0", newLeakFilters({"[fd00::/8]:tcp/80-90", "10.0.0.0/8:all"}, true, true));
    std::string s = firewall::renderNft(p, {.serviceMark = 0x6f76});
    // 6 is the IP protocol number of TCP; protocol, ports and prefix must all end up in one rule,
    // or it would block too much.
    EXPECT_NE(s.find("meta l4proto 6 th dport 80-90 ip6 daddr fd00::/8 drop"), std::string::npos)
        << s;
    // "all" leaves only the address match, with no protocol or port in the rule.
    EXPECT_NE(s.find("ip daddr 10.0.0.0/8 drop"), std::string::npos);
    EXPECT_NE(s.find("oifname \"t0\" accept"), std::string::npos);
    EXPECT_NE(s.find("iifname \"t0\" accept"), std::string::npos);
}

// -- configuration record --

namespace {

// The names are captured by value, so the environment may outlive the argument. The random source
// ignores the range it is asked for, so draw must be a number the caller of random can accept.
BuildEnv fakeEnv(std::vector<std::string> names, uint32_t draw) {
    return {.interfaceNames = [names] { return base::Result<std::vector<std::string>>(names); },
            .random = [draw](uint32_t, uint32_t) { return base::Result<uint32_t>(draw); }};
}

// A parse error and a buildConfig error come back in the same Result, so tests read both through
// error(). The default environment has no interfaces and draws 10.
base::Result<Config> build(std::string_view json, const BuildEnv& env = fakeEnv({}, 10)) {
    static std::vector<std::string> keep;
    keep.emplace_back(json);
    auto v = base::json::parse(keep.back());
    if (!v) return std::unexpected(v.error());
    return buildConfig(*v, env);
}

}  // namespace

TEST(TunConfig, BuildErrors) {
    struct Case {
        const char* json;
        const char* err;
    } cases[] = {
        {R"({"autoSystemWfpBlockLeak":["dns"],"dns":["1.1.1.1"]})",
         "autoSystemWfpBlockLeak needs autoSystemRoutingTable to be set"},
        {R"({"autoSystemWfpBlockLeak":["allexceptlan"],"autoSystemRoutingTable":["0.0.0.0/1"]})",
         "autoSystemWfpBlockLeak \"all\", \"allexceptlan\", \"dns\", \"windnsclient\", or TCP or "
         "UDP port 53, needs dns to be set"},
        {R"({"autoSystemWfpBlockLeak":["all"],"autoSystemRoutingTable":["0.0.0.0/1"]})",
         "autoSystemWfpBlockLeak \"all\", \"allexceptlan\", \"dns\", \"windnsclient\", or TCP or "
         "UDP port 53, needs dns to be set"},
        {R"({"autoSystemWfpBlockLeak":["dns/x"]})", "unknown autoSystemWfpBlockLeak value: dns/x"},
    };
    // The last case sets no routing table either, yet the unknown value is reported, so values are
    // checked before that requirement.
    for (const auto& c : cases) {
        auto r = build(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message(), c.err);
    }
    std::vector<std::string> all;
    // Every name from utun10 to utun1024 is taken, so the search fails wherever the draw, here
    // 500, makes it start.
    for (int i = 10; i <= 1024; ++i) all.push_back("utun" + std::to_string(i));
    auto r = build("{}", fakeEnv(all, 500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no available TUN interface name in range utun10-utun1024");
    BuildEnv broken = fakeEnv({}, 10);
    broken.interfaceNames = [] {
        return base::Result<std::vector<std::string>>(base::fail("boom"));
    };
    EXPECT_EQ(build("{}", broken).error().message(),
              "fail to get system interface information: boom");
}

TEST(TunConfig, DefaultsAndOutboundInterface) {
    auto c = build(
        R"({"autoSystemRoutingTable":["0.0.0.0/1"],"autoSystemWfpBlockLeak":["dns","misconfigtun"],"dns":["10.0.0.1"]})",
        fakeEnv({"utun1024", "utun10"}, 1024));
    // The draw of 1024 starts at the top of the range, so finding utun11 also proves that the
    // search wraps round to 10.
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->AutoOutboundsInterface, "auto");
    EXPECT_EQ(c->Name, "utun11") << "1024 and then 10 are taken";
    EXPECT_EQ(c->Desc, "Wintun");
    EXPECT_EQ(c->MTU, 1500u);
    EXPECT_EQ(c->AutoSystemWfpBlockLeak, (V{"53", "853", "windnsclient", "misconfigtun"}));
    auto explicitEmpty =
        build(R"({"name":"x","autoSystemRoutingTable":["0.0.0.0/1"],"autoOutboundsInterface":""})");
    EXPECT_EQ(explicitEmpty->AutoOutboundsInterface, "");
    // Without a routing table the outbound interface does not default to "auto", and the given mtu
    // and desc replace the defaults 1500 and "Wintun".
    auto noRoutes = build(R"({"name":"x","mtu":1400,"desc":"d"})");
    EXPECT_EQ(noRoutes->AutoOutboundsInterface, "");
    EXPECT_EQ(noRoutes->MTU, 1400u);
    EXPECT_EQ(noRoutes->Desc, "d");
}

TEST(Tracker, WirelessBeatsWiredAndFirstWinsTies) {
    // The flag outranks the number: 600 with true beats 10 with false.
    EXPECT_EQ(chooseInterface({{2, 10, false}, {3, 600, true}}), 3u);
    EXPECT_EQ(chooseInterface({{2, 10, false}, {3, 10, false}}), 2u);
    // Among equals in the flag the lower number wins, so 5 beats 10; interfaces 3 and 4 tie on 5
    // and the earlier one is taken.
    EXPECT_EQ(chooseInterface({{2, 10, false}, {3, 5, false}, {4, 5, false}}), 3u);
    EXPECT_EQ(chooseInterface({}), std::nullopt);
}
