#include <gtest/gtest.h>

#include "stack/stack_testing.hpp"

namespace ovrin::stack {
namespace {

using testing::Bytes;
using testing::Harness;
using testing::Seg;
using testing::Tcp;
using testing::ip4;

constexpr uint8_t kF = 0x01, kS = 0x02, kR = 0x04, kP = 0x08, kA = 0x10;

IP ip6(const char* s) {
    return IP::fromAddr(*base::Addr::parse(s));
}

Bytes bytes(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

TEST(Checksum, PiecesOfAnyLengthSumLikeTheWhole) {
    Bytes m = bytes(1001);
    uint16_t whole = base::checksumFold(base::checksumAdd(m));
    for (size_t cut : {0, 1, 2, 7, 500, 999, 1001}) {
        base::Checksum c;
        c.add({m.data(), cut});
        c.add({m.data() + cut, 1});
        if (cut + 1 < m.size()) c.add({m.data() + cut + 1, m.size() - cut - 1});
        EXPECT_EQ(c.fold(), whole) << cut;
    }
}

TEST(Parse, BadHeadersAndMartiansAreDroppedAndCounted) {
    Harness h;
    Bytes good = testing::udpPacket(h.client, h.server, 5000, 53, bytes(10));
    struct Case {
        const char* name;
        Bytes packet;
        uint64_t Counters::*counter;
    };
    Bytes shortIhl = good;
    shortIhl[0] = 0x44;
    Bytes longTotal = good;
    put16(&longTotal[2], uint16_t(good.size() + 1));
    Bytes badUdpLen = good;
    put16(&badUdpLen[24], 200);
    Bytes v6 = testing::udpPacket(ip6("fd00::2"), ip6("2001:db8::1"), 5000, 53, bytes(4));
    Bytes v6Ext = v6;
    v6Ext[6] = 0;  // hop-by-hop claiming more bytes than are there
    v6Ext[41] = 200;
    std::vector<Case> cases = {
        {"empty", {}, &Counters::malformed},
        {"truncated", Bytes(good.begin(), good.begin() + 19), &Counters::malformed},
        {"ihl below 5", shortIhl, &Counters::malformed},
        {"total beyond read", longTotal, &Counters::malformed},
        {"udp length beyond payload", badUdpLen, &Counters::malformed},
        {"v6 extension beyond payload", v6Ext, &Counters::malformed},
        {"from loopback", testing::udpPacket(ip4("127.0.0.1"), h.server, 1, 2, {}),
         &Counters::martian},
        {"to ::1", testing::udpPacket(ip6("fd00::2"), ip6("::1"), 1, 2, {}), &Counters::martian},
        {"to 0.0.0.0", testing::udpPacket(h.client, ip4("0.0.0.0"), 1, 2, {}),
         &Counters::martian},
        {"from multicast", testing::udpPacket(ip4("224.0.0.1"), h.server, 1, 2, {}),
         &Counters::martian},
        {"mapped",
         testing::udpPacket(IP::from6(base::Addr::parse("::ffff:10.0.0.2")->as16().data()),
                            ip6("2001:db8::1"), 1, 2, {}),
         &Counters::martian},
        {"unknown protocol", testing::ipPacket(h.client, h.server, 47, bytes(8)),
         &Counters::unsupported},
    };
    for (auto& c : cases) {
        uint64_t before = h.core->counters().*c.counter;
        h.in(c.packet);
        EXPECT_EQ(h.core->counters().*c.counter, before + 1) << c.name;
    }
    EXPECT_TRUE(h.flows.empty());
    EXPECT_TRUE(h.take().empty());
    // A multicast destination is handled like any other.
    h.in(testing::udpPacket(h.client, ip4("239.1.2.3"), 5000, 1900, bytes(3)));
    EXPECT_EQ(h.flows.size(), 1u);
}

TEST(Icmp, EchoIsAnsweredByTheStack) {
    for (bool v6 : {false, true}) {
        Harness h;
        IP a = v6 ? ip6("fd00::2") : h.client, b = v6 ? ip6("2001:db8::1") : h.server;
        h.in(testing::echoRequest(a, b, 77, bytes(56)));
        auto out = h.take();
        ASSERT_EQ(out.size(), 1u) << v6;
        auto p = parse(out[0]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->src, b);
        EXPECT_EQ(p->dst, a);
        EXPECT_EQ(p->payload[0], v6 ? 129 : 0);
        EXPECT_EQ(be16(&p->payload[4]), 77);
        EXPECT_TRUE(transportChecksumValid(*p));
        EXPECT_EQ(Bytes(p->payload.begin() + 8, p->payload.end()), bytes(56));
    }
    Harness refusing({.refuseIPv6 = true});
    refusing.in(testing::echoRequest(ip6("fd00::2"), ip6("2001:db8::1"), 1, {}));
    EXPECT_TRUE(refusing.take().empty());
}

TEST(Udp, OneFlowPerApplicationEndpointWithEachDatagramsOwnDestination) {
    Harness h;
    IP dns1 = ip4("1.1.1.1"), dns2 = ip4("8.8.8.8");
    h.in(testing::udpPacket(h.client, dns1, 5000, 53, bytes(20, 1)));
    h.in(testing::udpPacket(h.client, dns2, 5000, 53, bytes(30, 2)));
    h.in(testing::udpPacket(h.client, dns1, 5001, 53, bytes(5, 3)));
    ASSERT_EQ(h.flows.size(), 2u);
    UdpFlow& f = *h.flows[0];
    EXPECT_EQ(f.dst.ip, dns1);
    UdpFlow::Item a, b;
    ASSERT_TRUE(h.core->udpPop(f, a));
    ASSERT_TRUE(h.core->udpPop(f, b));
    EXPECT_EQ(a.data, bytes(20, 1));
    EXPECT_EQ(a.to.ip, dns1);
    EXPECT_EQ(b.data, bytes(30, 2));
    EXPECT_EQ(b.to.ip, dns2);

    // A reply from the second server goes out from it.
    ASSERT_TRUE(h.core->udpSend(f, bytes(40, 4), Endpoint{dns2, 53}));
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    auto p = parse(out[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src, dns2);
    EXPECT_EQ(p->dst, h.client);
    EXPECT_EQ(be16(&p->payload[2]), 5000);
    EXPECT_TRUE(transportChecksumValid(*p));

    // Closed, the next datagram starts a new flow.
    h.core->udpClose(f);
    h.in(testing::udpPacket(h.client, dns1, 5000, 53, bytes(1)));
    EXPECT_EQ(h.flows.size(), 3u);
}

TEST(Udp, QueueHolds1024Datagrams) {
    Harness h;
    for (int i = 0; i < 1025; i++) h.in(testing::udpPacket(h.client, h.server, 5000, 53, bytes(4)));
    ASSERT_EQ(h.flows.size(), 1u);
    EXPECT_EQ(h.flows[0]->queue.size(), 1024u);
    EXPECT_EQ(h.core->counters().udpQueueFull, 1u);
}

TEST(Udp, LargeRepliesLeaveInFragmentsThatReassemble) {
    for (bool v6 : {false, true}) {
        Harness h;
        IP a = v6 ? ip6("fd00::2") : h.client, b = v6 ? ip6("2001:db8::1") : h.server;
        h.in(testing::udpPacket(a, b, 5000, 4433, bytes(1)));
        ASSERT_EQ(h.flows.size(), 1u);
        Bytes big = bytes(v6 ? 4000 : 2000, 9);
        ASSERT_TRUE(h.core->udpSend(*h.flows[0], big, std::nullopt));
        auto out = h.take();
        ASSERT_EQ(out.size(), v6 ? 3u : 2u);
        Reassembly r;
        std::optional<Packet> whole;
        for (auto& f : out) {
            EXPECT_LE(f.size(), 1500u);
            auto p = parse(f);
            ASSERT_TRUE(p && p->fragment);
            if (r.add(*p, h.now).outcome == Reassembly::Outcome::Complete) whole = p;
        }
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->proto, kUdp);
        EXPECT_TRUE(transportChecksumValid(*whole));
        EXPECT_EQ(Bytes(whole->payload.begin() + 8, whole->payload.end()), big);
    }
}

TEST(Udp, ChecksumsAreCheckedOnlyWhenVerifyingOrReassembled) {
    Harness h;
    Bytes bad = testing::udpPacket(h.client, h.server, 5000, 53, bytes(3000));
    bad[27] ^= 0xff;
    Bytes small = testing::udpPacket(h.client, h.server, 5001, 53, bytes(10));
    small[27] ^= 0xff;
    h.in(small);
    EXPECT_EQ(h.flows.size(), 1u);
    for (auto& f : testing::fragment4(bad, 1480)) h.in(f);
    EXPECT_EQ(h.flows.size(), 1u);
    EXPECT_EQ(h.core->counters().badChecksum, 1u);

    Harness v({.verify = true});
    v.in(small);
    EXPECT_TRUE(v.flows.empty());
}

TEST(Udp, RefusedIPv6GetsPortUnreachable) {
    Harness h({.refuseIPv6 = true});
    h.in(testing::udpPacket(ip6("fd00::2"), ip6("2001:db8::1"), 5000, 53, bytes(1400)));
    EXPECT_TRUE(h.flows.empty());
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 1280u);
    auto p = parse(out[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto, kIcmp6);
    EXPECT_EQ(p->payload[0], 1);
    EXPECT_EQ(p->payload[1], 4);
    EXPECT_TRUE(transportChecksumValid(*p));
}

}  // namespace
}  // namespace ovrin::stack
