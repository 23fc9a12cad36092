/*
 * Checks the adapter settings, server addresses and engine configurations built from two fixture
 * records, whose values the expected results repeat. Tests take fresh records from wireGuard() or
 * tovo() and change only the fields they are about. The full-text comparisons pin line and member
 * order as well as content, so a change to a fixture, to the adapter or to the output needs the
 * expected text changed with it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json.hpp"
#include "connect/config.hpp"

using namespace ovrin;
using namespace ovrin::connect;

namespace {

WireGuard wireGuard() {
    WireGuard w;
    w.Address = "10.64.0.7/32";
    w.DNS = {"10.64.0.1", "1.1.1.1"};
    w.MTU = 1420;
    w.PeerPublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    w.Endpoint = "203.0.113.9:51820";
    w.AllowedIPs = {"0.0.0.0/0", "10.1.2.3/8", "2001:DB8::1/64"};
    w.PersistentKeepalive = 25;
    return w;
}

Tovo tovo(bool xhttp) {
    Tovo t;
    t.DNS = {"1.1.1.1", "8.8.8.8"};
    t.Outbound.Settings.Vnext = {
        {"198.51.100.4", 443, {{"0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", ""}}}};
    auto& s = t.Outbound.Stream;
    // The flag drives both the network name and the optional settings, so the two agree;
    // TovoConfig reads them separately.
    s.Network = xhttp ? "xhttp" : "raw";
    s.Security = "reality";
    if (xhttp) s.XHTTP = XHTTPSettings{"/up", "stream-up"};
    // Filled by position: server name, fingerprint, password, short ID, spiderX. All are given as
    // strings, so a swap would compile and show only in the document.
    s.Reality = {"www.example.com", "chrome", "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM", "0a1b",
                 "/"};
    return t;
}

std::vector<uint8_t> key(size_t n) {
    std::vector<uint8_t> k(n);
    // Byte i is a0 plus i, so 32 bytes run from a0 to bf and a lost or reordered byte shows in the
    // hex.
    for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(0xa0 + i);
    return k;
}

// Every object's members stand in ascending order of their names.
void expectSorted(const base::json::Value& v, const std::string& at) {
    if (v.isObject()) {
        // Starts at the second member, so empty and one-member objects pass; the strict comparison
        // also fails on a repeated name.
        for (size_t i = 1; i < v.members().size(); ++i)
            EXPECT_LT(v.members()[i - 1].first, v.members()[i].first) << "in " << at;
        for (const auto& [k, m] : v.members()) expectSorted(m, at + "." + k);
    } else if (v.isArray()) {
        for (const auto& item : v.items()) expectSorted(item, at + "[]");
    }
}

}  // namespace

TEST(Adapter, WireGuardAndTovo) {
    const std::vector<std::string> cover{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
    auto a = wireGuard().Adapter(kAdapterName, false);
    EXPECT_EQ(a.Name, "OVRIN VPN");
    EXPECT_EQ(a.MTU, 1420);
    EXPECT_EQ(a.Addresses, (std::vector<std::string>{"10.64.0.7/32", "fd00:4a1b::2/128"}));
    EXPECT_EQ(a.DNS, wireGuard().DNS);
    auto routes = cover;
    routes.insert(routes.end(), {"10.64.0.1/32", "1.1.1.1/32"});
    EXPECT_EQ(a.Routes, routes);
    EXPECT_EQ(a.BlockLeak, (std::vector<std::string>{"dns", "misconfigtun"}));
    EXPECT_EQ(wireGuard().Adapter("x", true).BlockLeak, std::vector<std::string>{"allexceptlan"});

    auto t = tovo(false).Adapter(kAdapterName, true);
    EXPECT_EQ(t.MTU, 1500);
    EXPECT_EQ(t.Addresses, (std::vector<std::string>{"10.255.83.1/30", "fd00:4a1b::2/128"}));
    // Starts over from the cover, dropping the WireGuard resolvers' routes, as only this record's
    // own may follow it.
    routes = cover;
    routes.insert(routes.end(), {"1.1.1.1/32", "8.8.8.8/32"});
    EXPECT_EQ(t.Routes, routes);
    EXPECT_EQ(t.BlockLeak, std::vector<std::string>{"allexceptlan"});
}

TEST(Server, AddressWithoutPort) {
    struct Case {
        std::string endpoint, want;
    };
    // Plain IPv4, IPv4 mapped into IPv6, bracketed IPv6, and a host name, which is not resolved
    // and yields the invalid address, printed as "invalid IP".
    for (const auto& c : std::vector<Case>{{"203.0.113.9:51820", "203.0.113.9"},
                                           {"[::ffff:203.0.113.9]:51820", "203.0.113.9"},
                                           {"[2001:db8::9]:51820", "2001:db8::9"},
                                           {"vpn.example.com:1", "invalid IP"}}) {
        auto w = wireGuard();
        w.Endpoint = c.endpoint;
        EXPECT_EQ(w.Server().toString(), c.want) << c.endpoint;
    }
    auto t = tovo(false);
    EXPECT_EQ(t.Server().toString(), "198.51.100.4");
    t.Outbound.Settings.Vnext[0].Address = "::ffff:198.51.100.4";
    EXPECT_TRUE(t.Server().is4());
    t.Outbound.Settings.Vnext[0].Address = "host";
    EXPECT_FALSE(t.Server().valid());
}

TEST(UAPI, Text) {
    auto text = wireGuard().UAPI(key(32));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text,
              "private_key=a0a589e1c46221796c3dafa6d4ebe802c0877f146a01663125035539575b6a6a\n"
              "replace_peers=true\n"
              "public_key=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n"
              "endpoint=203.0.113.9:51820\n"
              "persistent_keepalive_interval=25\n"
              "replace_allowed_ips=true\n"
              "allowed_ip=0.0.0.0/0\n"
              "allowed_ip=10.1.2.3/8\n"
              "allowed_ip=2001:db8::1/64\n");

    auto v6 = wireGuard();
    v6.Endpoint = "[2001:DB8::9]:51820";
    // The newlines on both sides make this match a whole line, with the address lower-cased and
    // its brackets kept.
    EXPECT_NE(v6.UAPI(key(32))->find("\nendpoint=[2001:db8::9]:51820\n"), std::string::npos);
}

TEST(UAPI, RefusesWhatTheRulesRefuse) {
    // No key at all, then one byte short of and one byte past the required 32.
    for (size_t n : {0, 31, 33}) {
        auto r = wireGuard().UAPI(key(n));
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().is(kConfigNotUsable));
    }
    auto bad = wireGuard();
    // Follows three good entries, so the refusal must cover the entire list and no partial text
    // may come back.
    bad.AllowedIPs.push_back("nonsense");
    auto r = bad.UAPI(key(32));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kConfigNotUsable));
}

TEST(TovoConfig, RawDocument) {
    auto t = tovo(false);
    auto a = t.Adapter(kAdapterName, false);
    auto doc = t.TovoConfig(a, "eth0");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(
        *doc,
        R"({"dns":{"servers":["1.1.1.1","8.8.8.8"]},)"
        R"("inbounds":[{"port":0,"protocol":"tun","settings":{"autoOutboundsInterface":"eth0",)"
        R"("autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1","1.1.1.1/32","8.8.8.8/32"],)"
        R"("autoSystemWfpBlockLeak":["dns","misconfigtun"],"desc":"OVRIN VPN","dns":["1.1.1.1","8.8.8.8"],)"
        R"("gateway":["10.255.83.1/30","fd00:4a1b::2/128"],"mtu":1500,"name":"OVRIN VPN"},)"
        R"("sniffing":{"enabled":false},"tag":"tun"}],)"
        R"("log":{"access":"none","loglevel":"warning"},)"
        R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.4","port":443,)"
        R"("users":[{"encryption":"none","flow":"","id":"0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"}]}]},)"
        R"("streamSettings":{"network":"raw","realitySettings":{"fingerprint":"chrome",)"
        R"("password":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM","serverName":"www.example.com",)"
        R"("shortId":"0a1b","spiderX":"/"},"security":"reality"},"tag":"proxy"},)"
        R"({"protocol":"blackhole","tag":"block"}],)"
        R"("policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},)"
        R"("routing":{"rules":[{"ip":["::/0","224.0.0.0/3"],"outboundTag":"block","type":"field"},)"
        R"({"network":"udp","outboundTag":"block","port":"135,137-139,5353,5355","type":"field"}]},)"
        R"("stats":{}})");
    EXPECT_EQ(*t.TovoConfig(a, "eth0"), *doc) << "equal input, equal bytes";
}

TEST(TovoConfig, XhttpDocumentAndEscaping) {
    auto t = tovo(true);
    auto a = t.Adapter("name \"quoted\"\n", true);
    auto doc = t.TovoConfig(a, "wlan0");
    ASSERT_TRUE(doc);
    // The adapter name holds a real newline, so finding none here means the writer escaped it;
    // parsing below must restore it.
    EXPECT_EQ(doc->find('\n'), std::string::npos);
    auto v = base::json::parse(*doc);
    ASSERT_TRUE(v) << v.error().message();
    expectSorted(*v, "");
    const auto& stream = *v->find("outbounds")->items().at(0).find("streamSettings");
    EXPECT_EQ(stream.find("network")->str(), "xhttp");
    // Compares the object's own text, so mode before path is checked even though the fixture gives
    // the path first.
    EXPECT_EQ(stream.find("xhttpSettings")->raw(), R"({"mode":"stream-up","path":"/up"})");
    const auto& settings = *v->find("inbounds")->items().at(0).find("settings");
    EXPECT_EQ(settings.find("name")->str(), "name \"quoted\"\n");
    EXPECT_EQ(settings.find("autoSystemWfpBlockLeak")->raw(), R"(["allexceptlan"])");

    auto broken = t;
    // Leaves the server entry in place, so it is the Users half of the guard that refuses.
    broken.Outbound.Settings.Vnext[0].Users.clear();
    EXPECT_FALSE(broken.TovoConfig(a, "wlan0")) << "no user, no document (and no crash)";
}
