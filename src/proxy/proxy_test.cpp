#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "connect/config.hpp"
#include "proxy/document.hpp"
#include "proxy/instance.hpp"
#include "proxy/pipe.hpp"

namespace ovrin::proxy {
namespace {

// Sends every byte back: an outbound that needs no network.
class Echo final : public Outbound {
  public:
    base::Status handleTcp(const Session&, net::Conn& app) override {
        std::array<uint8_t, 1024> buf;
        for (;;) {
            auto n = app.read(buf);
            // The end of the application's stream is answered with closeWrite(), so the caller
            // sees its own stream end only after every echoed byte.
            if (!n)
                return n.error().is(base::kEndOfStream) ? app.closeWrite()
                                                        : base::Status(std::unexpected(n.error()));
            if (auto st = app.write(std::span(buf.data(), *n)); !st) return st;
        }
    }
    base::Status handleUdp(const Session&, PacketConn&) override { return {}; }
};

// Registered as "vless" because that is the protocol of the document's "proxy" outbound. The
// factory ignores the outbound's object, so the server settings in it are never used.
Protocols echoing() {
    return {{"vless",
             [](const base::json::Value&, const OutboundEnv&)
                 -> base::Result<std::unique_ptr<Outbound>> { return std::make_unique<Echo>(); }}};
}

// Fixed answers in place of the system's, so results do not depend on the machine: an empty list,
// and the lower bound of whatever range is asked for.
tun::BuildEnv fixedEnv() {
    return {[] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); },
            [](uint32_t lo, uint32_t) { return base::Result<uint32_t>(lo); }};
}

// The document the service writes for a stealth step.
std::string serviceDocument(bool killSwitch = false) {
    connect::Tovo t;
    t.DNS = {"1.1.1.1"};
    t.Outbound.Settings.Vnext = {
        {"198.51.100.4", 443, {{"0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", ""}}}};
    t.Outbound.Stream.Network = "raw";
    t.Outbound.Stream.Security = "reality";
    t.Outbound.Stream.Reality = {"www.example.com", "chrome", "cGs", "0a1b", "/"};
    return *t.TovoConfig(t.Adapter("OVRIN VPN", killSwitch), "eth0");
}

TEST(Document, TheServiceDocumentReads) {
    // The kill switch must not change any of the values checked here, so both documents meet the
    // same expectations.
    for (bool ks : {false, true}) {
        auto d = parseDocument(serviceDocument(ks), fixedEnv());
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->level, LogLevel::Warning);
        EXPECT_EQ(d->inboundTag, "tun");
        EXPECT_EQ(d->tun.Name, "OVRIN VPN");
        EXPECT_EQ(d->tun.MTU, 1500u);
        EXPECT_EQ(d->tun.AutoOutboundsInterface, "eth0");
        EXPECT_EQ(d->tun.Gateway, (std::vector<std::string>{"10.255.83.1/30", "fd00:4a1b::2/128"}));
        ASSERT_EQ(d->outbounds.size(), 2u);
        EXPECT_EQ(d->outbounds[0].protocol, "vless");
        EXPECT_EQ(d->outbounds[0].tag, "proxy");
        EXPECT_EQ(d->outbounds[1].protocol, "blackhole");
        ASSERT_EQ(d->rules.size(), 2u);
        EXPECT_TRUE(d->stats && d->statsOutboundUplink && d->statsOutboundDownlink);
        // The service's document asks for outbound counters only; InboundCountersNeedATag edits
        // the text to switch the inbound ones on.
        EXPECT_FALSE(d->statsInboundUplink || d->statsInboundDownlink);
        EXPECT_EQ(d->dnsServers, std::vector<base::Addr>{*base::Addr::parse("1.1.1.1")});
    }
}

// Anything the core does not implement refuses the document, naming where.
TEST(Document, WhatIsNotBuiltIsRefused) {
    const std::string doc = serviceDocument();
    // Each case replaces the first occurrence of `from` by `to`, and `says` must appear in the
    // error. An empty `says` marks the case that parses and has to fail later, in newInstance().
    struct Case {
        std::string from, to, says;
    } cases[] = {
        {R"("stats":{})", R"("stats":{},"api":{})", "unsupported member \"api\""},
        {R"("sniffing":{"enabled":false})", R"("sniffing":{"enabled":true})", "sniffing"},
        {R"("access":"none")", R"("access":"/tmp/a.log")", "log.access"},
        {R"("protocol":"tun")", R"("protocol":"socks")", "inbounds[0].protocol"},
        {R"("type":"field")", R"("type":"balancer")", "only \"field\""},
        {R"("outboundTag":"block","type":"field")", R"("outboundTag":"nowhere","type":"field")",
         "no outbound tagged \"nowhere\""},
        {R"("::/0")", R"("geoip:private")", "not an IP prefix"},
        {R"("135,137-139,5353,5355")", R"("135,139-137")", "not a port list"},
        {R"("network":"udp")", R"("network":"icmp")", "unknown network"},
        {R"("tag":"block")", R"("settings":{"response":{}},"tag":"block")", ""},
        {R"("loglevel":"warning")", R"("loglevel":"loud")", "unknown level"},
    };
    for (const auto& c : cases) {
        std::string d = doc;
        // A fragment that no longer occurs in the document must fail the test; otherwise the case
        // would check an unchanged document.
        auto at = d.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        d.replace(at, c.from.size(), c.to);
        auto parsed = parseDocument(d, fixedEnv());
        if (!c.says.empty()) {
            ASSERT_FALSE(parsed) << c.to;
            EXPECT_NE(parsed.error().message().find(c.says), std::string::npos)
                << parsed.error().message();
            continue;
        }
        // Outbound members are their factory's to judge: the blackhole refuses.
        ASSERT_TRUE(parsed);
        auto inst = newInstance(d, {.protocols = echoing(), .buildEnv = fixedEnv()});
        ASSERT_FALSE(inst);
        EXPECT_NE(inst.error().message().find("unsupported member \"settings\""),
                  std::string::npos);
    }
    // The unchanged document fails here only for want of a "vless" factory, as no protocols are
    // passed.
    auto inst = newInstance(doc, {.buildEnv = fixedEnv()});
    ASSERT_FALSE(inst) << "no vless protocol was given";
    EXPECT_TRUE(inst.error().is(kUnknownProtocol)) << inst.error().message();
}

TEST(Document, RoutesByPrefixThenNetworkAndPort) {
    auto d = parseDocument(serviceDocument(), fixedEnv());
    ASSERT_TRUE(d);
    // Takes IP literals only, since the parse result is used unchecked; the domain case below
    // builds its Destination directly.
    auto to = [](Network n, const char* ip, uint16_t port) {
        return Destination{n, *base::Addr::parse(ip), {}, port};
    };
    struct Case {
        Destination d;
        std::string tag;
    } cases[] = {
        {to(Network::Tcp, "93.184.216.34", 443), "proxy"},
        {to(Network::Udp, "1.1.1.1", 53), "proxy"},
        {to(Network::Tcp, "2001:db8::1", 443), "block"},
        {to(Network::Tcp, "::ffff:93.184.216.34", 80), "proxy"},  // mapped IPv4 is IPv4
        {to(Network::Udp, "224.0.0.251", 5353), "block"},
        {to(Network::Udp, "239.255.255.250", 1900), "block"},
        {to(Network::Tcp, "255.255.255.255", 80), "block"},
        {to(Network::Udp, "192.168.1.255", 137), "block"},
        {to(Network::Udp, "192.168.1.10", 139), "block"},
        {to(Network::Udp, "192.168.1.10", 140), "proxy"},
        {to(Network::Udp, "10.0.0.1", 5355), "block"},
        {to(Network::Tcp, "10.0.0.1", 135), "proxy"},  // the port rule is UDP only
        {Destination{Network::Tcp, {}, "example.com", 443}, "proxy"},
    };
    // routeIndex() gives a position in the outbounds; comparing tags keeps the cases independent
    // of their order.
    for (const auto& c : cases)
        EXPECT_EQ(d->outbounds[routeIndex(*d, c.d)].tag, c.tag) << c.d.toString();
}

TEST(Relay, PassesHalfClosesBothWays) {
    // relay() gets the inner ends, appPeer and server; the test plays the application on `app` and
    // the remote server on `serverPeer`.
    auto [app, appPeer] = streamPair();
    auto [server, serverPeer] = streamPair();
    Session s;
    base::Status result;
    // On its own thread because relay() blocks until both directions ended. The default time-outs
    // allow one second of quiet after the application's FIN, so the answer below has to follow
    // promptly.
    std::thread t([&] { result = relay(s, *appPeer, *server, Timeouts{}); });

    ASSERT_TRUE(app->write("request"));
    ASSERT_TRUE(app->closeWrite());
    std::string got;
    std::array<uint8_t, 64> buf;
    // Reads to the end of the stream, not just seven bytes: leaving the loop without an error
    // shows that the FIN was passed on after the data.
    for (;;) {
        auto n = serverPeer->read(buf);
        if (!n) {
            EXPECT_TRUE(n.error().is(base::kEndOfStream)) << n.error().message();
            break;
        }
        got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "request");
    // The server still answers after the application's FIN.
    ASSERT_TRUE(serverPeer->write("answer"));
    ASSERT_TRUE(serverPeer->closeWrite());
    auto n = app->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "answer");
    EXPECT_TRUE(app->read(buf).error().is(base::kEndOfStream));
    // The join comes before the check because the thread writes `result`.
    t.join();
    EXPECT_TRUE(result) << result.error().message();
}

TEST(Relay, EndsOnIdleOneSidedQuietAndCancel) {
    using namespace std::chrono_literals;
    // Each case shortens at most one time-out to 100 ms and leaves the others at their defaults,
    // with idle at 300 s. In the second case the uplink ends at once, which puts the silent
    // server's direction on downlinkOnly, counted from the relay's start as no byte ever moves.
    struct Case {
        const char* name;
        Timeouts t;
        bool halfClose, cancel;
        base::Error want;
    } cases[] = {
        {"idle", {.idle = 100ms}, false, false, net::kIOTimeout},
        {"quiet after the app finished", {.downlinkOnly = 100ms}, true, false, net::kIOTimeout},
        {"cancelled", {}, false, true, base::kCanceled},
    };
    for (const auto& c : cases) {
        auto [app, appPeer] = streamPair();
        auto [server, serverPeer] = streamPair();
        auto [ctx, cancel] = base::Context::withCancel(base::Context());
        Session s{.ctx = ctx};
        if (c.halfClose) {
            ASSERT_TRUE(app->closeWrite());
        }
        // Started in every case so that it can be joined in every case; it cancels only where the
        // case asks for it.
        std::thread canceller([&, cancel = cancel] {
            if (c.cancel) {
                std::this_thread::sleep_for(50ms);
                cancel();
            }
        });
        // The outer ends stay open during this call, so no stream ends by itself except the
        // half-closed one: relay() has to return through the time-out or the cancellation.
        auto r = relay(s, *appPeer, *server, c.t);
        canceller.join();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(c.want)) << c.name << ": " << r.error().message();
    }
}

TEST(Instance, OwnDialGoesThroughTheRouterAndIsCounted) {
    auto inst = newInstance(serviceDocument(), {.protocols = echoing(), .buildEnv = fixedEnv()});
    ASSERT_TRUE(inst) << inst.error().message();
    auto conn = (*inst)->dial(base::Context(), "93.184.216.34", 80);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->write("hello, core"));
    // Echo runs until the end of the stream, so without this the read loop below would never
    // finish.
    ASSERT_TRUE((*conn)->closeWrite());
    std::string got;
    std::array<uint8_t, 64> buf;
    while (auto n = (*conn)->read(buf)) got.append(reinterpret_cast<char*>(buf.data()), *n);
    EXPECT_EQ(got, "hello, core");

    // An IPv6 destination goes to the black hole: closed without a byte.
    auto v6 = (*inst)->dial(base::Context(), "2001:db8::1", 80);
    ASSERT_TRUE(v6);
    // Only the failure matters; which error ends the stream is left open.
    auto r = (*v6)->read(buf);
    EXPECT_FALSE(r);
    (*conn)->close();
    (*v6)->close();
    // The instance is closed before the counters are read, so no connection is still adding to
    // them.
    ASSERT_TRUE((*inst)->close());

    std::map<std::string, uint64_t> counters;
    (*inst)->visitCounters([&](const std::string& n, uint64_t v) { counters[n] = v; });
    // "hello, core" is 11 bytes: the outbound read them all (uplink) and wrote them all back
    // (downlink).
    EXPECT_EQ(counters["outbound>>>proxy>>>traffic>>>uplink"], 11u);
    EXPECT_EQ(counters["outbound>>>proxy>>>traffic>>>downlink"], 11u);
    EXPECT_EQ(counters["outbound>>>block>>>traffic>>>uplink"], 0u);
    // count() is needed to show absence, as operator[] would insert a zero for an unknown name.
    EXPECT_EQ(counters.count("inbound>>>tun>>>traffic>>>uplink"), 0u) << "the policy asks none";
}

}  // namespace
}  // namespace ovrin::proxy

namespace ovrin::proxy {
namespace {

// Inbound counters exist only for a tagged inbound whose policy asks for them.
TEST(Instance, InboundCountersNeedATag) {
    struct Case {
        std::string from, to;
        bool counted;
    } cases[] = {
        {R"("statsOutboundDownlink":true)",
         R"("statsInboundDownlink":true,"statsInboundUplink":true,"statsOutboundDownlink":true)",
         true},
        {R"("sniffing":{"enabled":false},"tag":"tun")", R"("sniffing":{"enabled":false})", false},
    };
    // Kept across the cases on purpose of the second one: it starts from the first one's text,
    // which already asks for inbound counters, so only the missing tag can explain their absence.
    std::string doc = serviceDocument();
    for (const auto& c : cases) {
        doc.replace(doc.find(c.from), c.from.size(), c.to);
        auto inst = newInstance(doc, {.protocols = echoing(), .buildEnv = fixedEnv()});
        ASSERT_TRUE(inst) << inst.error().message();
        // The core's own dial is counted for the outbound, not the inbound.
        auto conn = (*inst)->dial(base::Context(), "93.184.216.34", 80);
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->write("abc"));
        std::array<uint8_t, 8> buf;
        // Waiting for the echo makes sure the outbound has read the three bytes before the
        // connection is closed, which the uplink count of 3 relies on.
        ASSERT_TRUE((*conn)->read(buf));
        (*conn)->close();
        ASSERT_TRUE((*inst)->close());
        std::map<std::string, uint64_t> names;
        (*inst)->visitCounters([&](const std::string& n, uint64_t v) { names[n] = v; });
        // These checks come before the lookup with operator[] on the same names, which would
        // create the entries.
        EXPECT_EQ(names.count("inbound>>>tun>>>traffic>>>uplink"), c.counted ? 1u : 0u) << c.to;
        EXPECT_EQ(names.count("inbound>>>tun>>>traffic>>>downlink"), c.counted ? 1u : 0u) << c.to;
        EXPECT_EQ(names["outbound>>>proxy>>>traffic>>>uplink"], 3u);
        if (c.counted) {
            EXPECT_EQ(names["inbound>>>tun>>>traffic>>>uplink"], 0u);
        }
    }
}

}  // namespace
}  // namespace ovrin::proxy

namespace ovrin::proxy {
namespace {

// An outbound that notes a connection handed to it after the instance closed.
class Late final : public Outbound {
  public:
    explicit Late(std::atomic<bool>& closed, std::atomic<int>& late)
        : closed_(closed), late_(late) {}
    base::Status handleTcp(const Session&, net::Conn&) override {
        if (closed_) ++late_;
        return {};
    }
    base::Status handleUdp(const Session&, PacketConn&) override { return {}; }

  private:
    std::atomic<bool>& closed_;
    std::atomic<int>& late_;
};

// close() waits for every dial it let through; none starts after it returns.
TEST(Instance, CloseDuringDialsLeavesNoneBehind) {
    std::atomic<int> late{0};
    for (int round = 0; round < 40; ++round) {
        std::atomic<bool> closed{false};
        Protocols p{{"vless",
                     [&](const base::json::Value&,
                         const OutboundEnv&) -> base::Result<std::unique_ptr<Outbound>> {
                         return std::make_unique<Late>(closed, late);
                     }}};
        auto inst = newInstance(serviceDocument(), {.protocols = p, .buildEnv = fixedEnv()});
        ASSERT_TRUE(inst) << inst.error().message();
        std::atomic<bool> stop{false};
        std::vector<std::thread> dialers;
        for (int i = 0; i < 4; ++i) {
            dialers.emplace_back([&] {
                while (!stop) {
                    if (auto c = (*inst)->dial(base::Context(), "93.184.216.34", 80)) (*c)->close();
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE((*inst)->close());
        closed = true;
        stop = true;
        for (auto& t : dialers) t.join();
        inst->reset();
    }
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace ovrin::proxy
