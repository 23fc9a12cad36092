
/*
 * Checks the stack's protocol logic packet by packet, in one thread and on a clock that the tests
 * move by hand. Apart from the checksum and reassembly tests, which call their types directly, the
 * tests feed hand-built packets to a Harness, then look at what its core emitted, counted and
 * keeps as connection state. Taking the output with take() or segs() also empties it, so tests
 * drain it between steps to see just the packets a step caused. cliSeq and srvSeq hold the next
 * sequence numbers of both sides; tests move cliSeq on themselves after sending data. An ended Tcb
 * can still be read for its error until tcpRelease, although connections() no longer counts it.
 */
#include <gtest/gtest.h>

#include "stack/errors.hpp"
#include "stack/stack_testing.hpp"

namespace ovrin::stack {
namespace {

using testing::Bytes;
using testing::Harness;
using testing::ip4;
using testing::Seg;
using testing::Tcp;

// Bits of the flags byte in the TCP header. Most checks compare the whole byte, so an unexpected
// extra flag fails them as well.
constexpr uint8_t kF = 0x01, kS = 0x02, kR = 0x04, kP = 0x08, kA = 0x10;

// The parse result is used unchecked, so the argument has to be a valid address literal.
IP ip6(const char* s) {
    return IP::fromAddr(*base::Addr::parse(s));
}

// A pattern in which neighbours differ by 7, modulo 256: seed 1 gives 1, 8, 15 and so on. Since 7
// is odd, a value returns only after 256 bytes, so shifted or swapped pieces show up in a
// comparison. Different seeds tell payloads apart.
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
        // The Internet checksum adds 16-bit words, so a piece starting at an odd offset has its
        // bytes in the other halves of the words. A cut at 7 gives pieces of 7, 1 and 993 bytes at
        // offsets 0, 7 and 8, so the sum must carry the parity over from piece to piece.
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
        // A pointer to the member that this packet has to raise, so that one loop can check
        // different counters.
        uint64_t Counters::*counter;
    };
    Bytes shortIhl = good;
    // Version 4 with a header length of 4 words, 16 bytes, where an IPv4 header has at least 5
    // words.
    shortIhl[0] = 0x44;
    Bytes longTotal = good;
    // The total length at offset 2 claims one byte more than was read.
    putBe16(&longTotal[2], uint16_t(good.size() + 1));
    Bytes badUdpLen = good;
    // Offset 24 is the UDP length, 4 bytes into the header that follows the 20 bytes of IPv4. It
    // claims 200 where 8 + 10 = 18 bytes are present.
    putBe16(&badUdpLen[24], 200);
    Bytes v6 = testing::udpPacket(ip6("fd00::2"), ip6("2001:db8::1"), 5000, 53, bytes(4));
    Bytes v6Ext = v6;
    // Byte 6 is the next-header field and byte 41 the length of the extension that starts at 40. A
    // length of 200 means (200 + 1) * 8 = 1608 bytes, but just 12 follow the IPv6 header.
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
        {"to 0.0.0.0", testing::udpPacket(h.client, ip4("0.0.0.0"), 1, 2, {}), &Counters::martian},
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
        // All cases share one harness and its counters add up, so the rise is checked and not the
        // value.
        uint64_t before = h.core->counters().*c.counter;
        h.in(c.packet);
        EXPECT_EQ(h.core->counters().*c.counter, before + 1) << c.name;
    }
    // Bad packets are dropped in silence: they open no flow and get no answer, not even an ICMP
    // error.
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
        // Echo reply is type 129 in ICMPv6 and 0 in ICMPv4. The identifier at offset 4 and the
        // data after the 8-byte header have to come back unchanged, or the sender could not match
        // the reply.
        EXPECT_EQ(p->payload[0], v6 ? 129 : 0);
        EXPECT_EQ(be16(&p->payload[4]), 77);
        EXPECT_TRUE(transportChecksumValid(*p));
        EXPECT_EQ(Bytes(p->payload.begin() + 8, p->payload.end()), bytes(56));
    }
    // Refusing IPv6 also covers pings: the request stays unanswered.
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
    // The client's address and port make the flow, not the destination: both datagrams from port
    // 5000 share one, the third from 5001 opens another.
    ASSERT_EQ(h.flows.size(), 2u);
    UdpFlow& f = *h.flows[0];
    // The flow keeps the destination of the datagram that opened it; later ones carry their own in
    // the item's `to`.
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
    // h.flows lists the flows opened so far, closed ones included: the two from above and the new
    // one.
    EXPECT_EQ(h.flows.size(), 3u);
}

TEST(Udp, QueueHolds1024Datagrams) {
    std::vector<std::string> said;
    // The debug callback writes to `said`, which is declared first and so outlives the harness.
    Harness h({.debug = [&](const std::string& m) { said.push_back(m); }});
    for (int i = 0; i < 1025; i++) h.in(testing::udpPacket(h.client, h.server, 5000, 53, bytes(4)));
    ASSERT_EQ(h.flows.size(), 1u);
    // With nobody reading, datagram 1025 finds the queue full. The new datagram is dropped, the
    // queued ones stay, and the drop is counted and reported once.
    EXPECT_EQ(h.flows[0]->queue.size(), 1024u);
    EXPECT_EQ(h.core->counters().udpQueueFull, 1u);
    EXPECT_EQ(said, std::vector<std::string>{"drop udp with size 4 to 93.184.216.34:53 original "
                                             "93.184.216.34:53 > queue full"});
}

TEST(Udp, LargeRepliesLeaveInFragmentsThatReassemble) {
    for (bool v6 : {false, true}) {
        Harness h;
        IP a = v6 ? ip6("fd00::2") : h.client, b = v6 ? ip6("2001:db8::1") : h.server;
        h.in(testing::udpPacket(a, b, 5000, 4433, bytes(1)));
        ASSERT_EQ(h.flows.size(), 1u);
        // IPv4 has 1480 bytes of room per fragment, so 2000 + 8 bytes take 1480 + 528. IPv6 also
        // needs 8 bytes for the fragment header, which leaves 1452, rounded down to 1448 as a
        // multiple of 8: 4000 + 8 bytes take 1448 + 1448 + 1112.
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
            // On completion add() turns the packet it was given into the whole datagram, so p is
            // copied after the call.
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
    // Byte 27 is the low byte of the UDP checksum, at 20 + 6 and 20 + 7. Flipping it spoils the
    // sum and leaves the rest of the packet valid.
    bad[27] ^= 0xff;
    Bytes small = testing::udpPacket(h.client, h.server, 5001, 53, bytes(10));
    small[27] ^= 0xff;
    h.in(small);
    // Without `verify` the wrong checksum goes unnoticed and the datagram opens a flow.
    EXPECT_EQ(h.flows.size(), 1u);
    // 3008 bytes of UDP in pieces of at most 1480 make three fragments. The joined datagram is
    // checked even without `verify`, so no second flow appears and the bad checksum is counted.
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
    // The refused packet has 40 + 8 + 1400 = 1448 bytes. An ICMPv6 error may not exceed the
    // minimum IPv6 MTU of 1280, so the quoted packet is cut to fit.
    EXPECT_EQ(out[0].size(), 1280u);
    auto p = parse(out[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto, kIcmp6);
    // Type 1 is destination unreachable and code 4 means the port.
    EXPECT_EQ(p->payload[0], 1);
    EXPECT_EQ(p->payload[1], 4);
    EXPECT_TRUE(transportChecksumValid(*p));
}

// Fragments of one UDP datagram (IPv4, identification `id`).
struct Frag {
    // In bytes, while the header field counts units of 8.
    uint32_t offset;
    size_t len;
    bool more;
};
// The fragment's bytes live in the caller's storage, which the next call with the same storage
// replaces. Tests therefore add a fragment before they build the next one.
Packet fragmentOf(Bytes& storage, const IP& src, const IP& dst, uint16_t id, Frag f) {
    storage = Bytes(20 + f.len, 0xab);
    putIP(storage.data(), src, dst, kUdp);
    putBe16(&storage[4], id);
    // The offset in units of 8 fills the low 13 bits and 0x2000 is the more-fragments bit: offset
    // 8 with more to come gives 1 | 0x2000 = 0x2001.
    putBe16(&storage[6], uint16_t(f.offset / 8 | (f.more ? 0x2000 : 0)));
    setIPLength(storage.data(), storage.size());
    return *parse(storage);
}

TEST(Reassembly, BadFragmentsAreDroppedAndOverlapsDiscardThePacket) {
    using O = Reassembly::Outcome;
    IP a = ip4("10.0.0.2"), b = ip4("10.0.0.1");
    struct Case {
        const char* name;
        std::vector<Frag> frags;
        // One outcome per fragment, in the order they are added.
        std::vector<O> outcomes;
        size_t left;  // entries still pending
    };
    // A dropped fragment takes its whole entry with it. In the overlap case bytes 8 to 16 come
    // twice, so the entry goes; the third fragment then finds none and starts a new one, which
    // leaves 1 pending. An exact duplicate is harmless and keeps the entry. 65512 + 8 = 65520
    // exceeds 65515, the most an IPv4 packet can carry after its 20-byte header.
    std::vector<Case> cases = {
        {"in order", {{0, 8, true}, {8, 8, false}}, {O::Pending, O::Complete}, 0},
        {"last first", {{8, 8, false}, {0, 8, true}}, {O::Pending, O::Complete}, 0},
        {"duplicate ignored",
         {{0, 8, true}, {0, 8, true}, {8, 4, false}},
         {O::Pending, O::Pending, O::Complete},
         0},
        {"overlap discards",
         {{0, 16, true}, {8, 16, true}, {16, 4, false}},
         {O::Pending, O::Dropped, O::Pending},
         1},
        {"middle not a multiple of 8", {{0, 100, true}}, {O::Dropped}, 0},
        {"empty", {{0, 0, true}}, {O::Dropped}, 0},
        {"beyond 65515", {{65512, 8, false}}, {O::Dropped}, 0},
        {"beyond the known end", {{16, 8, false}, {24, 8, true}}, {O::Pending, O::Dropped}, 0},
        {"last before data received", {{24, 8, true}, {8, 8, false}}, {O::Pending, O::Dropped}, 0},
    };
    Time now{};
    for (auto& c : cases) {
        // A fresh table per case, since all cases use identification 7 and would otherwise mix.
        Reassembly r;
        for (size_t i = 0; i < c.frags.size(); i++) {
            Bytes store;
            Packet p = fragmentOf(store, a, b, 7, c.frags[i]);
            EXPECT_EQ(r.add(p, now).outcome, c.outcomes[i]) << c.name << " #" << i;
        }
        EXPECT_EQ(r.size(), c.left) << c.name;
    }
}

TEST(Reassembly, TableIsBoundedByEntriesPiecesAndAge) {
    IP a = ip4("10.0.0.2"), b = ip4("10.0.0.1");
    Reassembly r;
    Time now{};
    Bytes store;
    // 65 packets under way: the oldest is evicted.
    for (uint16_t id = 0; id < 65; id++) {
        Packet p = fragmentOf(store, a, b, id, {0, 8, true});
        // Arrival times rise with the id, so id 0 is the oldest. The table takes 64 entries
        // without loss and id 64 is the first to push one out.
        auto res = r.add(p, now + Ms(id));
        EXPECT_EQ(res.evicted, id == 64) << id;
    }
    EXPECT_EQ(r.size(), Reassembly::kMaxEntries);
    Packet last = fragmentOf(store, a, b, 0, {8, 8, false});
    // Had the first half of id 0 survived, this last fragment would have completed the packet.
    EXPECT_EQ(r.add(last, now).outcome, Reassembly::Outcome::Pending);  // id 0 was evicted
    // A flood of tiny pieces ends the packet at the bound.
    Reassembly flood;
    Reassembly::Outcome o = Reassembly::Outcome::Pending;
    uint32_t n = 0;
    for (; n < 1000 && o == Reassembly::Outcome::Pending; n++) {
        // Pieces of 8 bytes at offsets 0, 16, 32 and so on never touch, so none can be merged and
        // each takes a part of its own.
        Packet p = fragmentOf(store, a, b, 9, {n * 16, 8, true});
        o = flood.add(p, now).outcome;
    }
    EXPECT_EQ(o, Reassembly::Outcome::Dropped);
    // n also counts the piece that was refused: kMaxParts are held and the next one drops the
    // packet.
    EXPECT_EQ(n, Reassembly::kMaxParts + 1);
    // Older than 30 s: started afresh.
    Reassembly aging;
    Packet p1 = fragmentOf(store, a, b, 3, {0, 8, true});
    aging.add(p1, now);
    Packet p2 = fragmentOf(store, a, b, 3, {8, 8, false});
    auto res = aging.add(p2, now + std::chrono::seconds(31));
    // After 31 s the old first half is thrown away. The last fragment opens a new entry and stays
    // pending, although both halves have been seen.
    EXPECT_TRUE(res.expired);
    EXPECT_EQ(res.outcome, Reassembly::Outcome::Pending);
}

// SYN options: MSS, window scale, SACK permitted.
Bytes synOpts(uint16_t mss = 1460, int wscale = 7, bool sack = true) {
    Bytes o = {2, 4, uint8_t(mss >> 8), uint8_t(mss)};
    // A negative wscale leaves the option out. The leading 1 is a no-op that pads the 3-byte
    // option to 4, and the two before SACK-permitted do the same, so the list stays a multiple of
    // 4 bytes as the TCP header needs.
    if (wscale >= 0) o.insert(o.end(), {1, 3, 3, uint8_t(wscale)});
    if (sack) o.insert(o.end(), {1, 1, 4, 2});
    return o;
}

// Blocks run from the first byte held to one past the last. The length byte covers the option
// without its two no-ops: one block gives 2 + 8 = 10, and 12 bytes in all.
Bytes sackOpt(std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    Bytes o = {1, 1, 5, uint8_t(2 + 8 * blocks.size())};
    for (auto [a, b] : blocks) {
        uint8_t w[8];
        putBe32(w, a);
        putBe32(w + 4, b);
        o.insert(o.end(), w, w + 8);
    }
    return o;
}

// The client side of one connection in tests.
struct Peer {
    Harness& h;
    // The raw header value; the stack shifts it by the window scale from the SYN.
    uint16_t window = 65535;
    // Acknowledges everything up to h.srvSeq and takes its own sequence number from the caller. It
    // does not move h.cliSeq, so a test that goes on sending has to add the length itself, plus
    // one for a FIN.
    void seg(uint32_t seq, uint8_t flags, Bytes data = {}, Bytes opts = {}) {
        h.in(testing::tcpPacket(h.client, h.server,
                                {.seq = seq,
                                 .ack = h.srvSeq,
                                 .flags = flags,
                                 .window = window,
                                 .options = opts,
                                 .data = data}));
    }
    // The counterpart of seg(): the acknowledgement is chosen by the caller and the sequence
    // number is h.cliSeq. h.srvSeq stays as it was, and wnd is the unscaled header value.
    void ack(uint32_t a, Bytes opts = {}, uint16_t wnd = 65535) {
        h.in(testing::tcpPacket(
            h.client, h.server,
            {.seq = h.cliSeq, .ack = a, .flags = kA, .window = wnd, .options = opts}));
    }
};

// Reads until tcpRead returns 0, which happens when nothing more is waiting, with or without a
// FIN. Freeing buffer space can make the stack send a window update, so drain the output before
// checking later segments.
std::string readAll(Harness& h, Tcb& c) {
    std::string s;
    uint8_t buf[70000];
    while (size_t n = h.core->tcpRead(c, buf, h.now)) s.append(reinterpret_cast<char*>(buf), n);
    return s;
}

TEST(TcpHandshake, SynOptionsAreTakenAndAnswered) {
    Harness h({.mtu = 1500});
    Bytes o = synOpts(536, 8, true);
    o.insert(o.end(), {8, 10, 0, 0, 0, 1, 0, 0, 0, 0});  // timestamps, not offered back
    h.in(testing::tcpPacket(h.client, h.server, {.seq = 1000, .flags = kS, .options = o}));
    auto s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].flags, kS | kA);
    EXPECT_EQ(s[0].ack, 1001u);
    // The stack announces its own limit, 1500 - 40 bytes of headers, whatever the client offered.
    // The client's 536 limits what the stack sends and is found in c->mss below.
    EXPECT_EQ(s[0].mss, 1460);
    EXPECT_EQ(s[0].wscale, 5);
    EXPECT_TRUE(s[0].sackOk);
    EXPECT_EQ(s[0].options.size() % 4, 0u);
    // The window in a SYN-ACK is never scaled, so 65535 is the most it can say.
    EXPECT_EQ(s[0].window, 65535u);
    Tcb* c = h.core->find(Flow{{h.client, 40000}, {h.server, 80}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mss, 536u);
    EXPECT_EQ(c->sndShift, 8);
    EXPECT_TRUE(c->sack);
    EXPECT_FALSE(c->stamps);

    // The same SYN again gets the same SYN-ACK; a wrong ACK is ignored.
    h.in(testing::tcpPacket(h.client, h.server, {.seq = 1000, .flags = kS, .options = o}));
    auto again = h.segs();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].seq, s[0].seq);
    // An acknowledgement of something never sent must not open the connection. Here it is passed
    // over without a reset, and the handshake can still complete.
    h.in(testing::tcpPacket(h.client, h.server, {.seq = 1001, .ack = s[0].seq + 7, .flags = kA}));
    EXPECT_TRUE(h.accepted.empty());
    EXPECT_TRUE(h.segs().empty());

    // Data carrying the right ACK completes it and is delivered.
    h.in(testing::tcpPacket(
        h.client, h.server,
        {.seq = 1001, .ack = s[0].seq + 1, .flags = kA | kP, .data = {'h', 'i'}}));
    // The connection is handed over once the SYN-ACK is acknowledged, not on the SYN, and its
    // handshake stops counting in opening().
    ASSERT_EQ(h.accepted.size(), 1u);
    EXPECT_EQ(readAll(h, *c), "hi");
    EXPECT_EQ(h.core->opening(), 0u);
}

TEST(TcpHandshake, StrayAndRefusedSegmentsGetResets) {
    Harness h({.refuseIPv6 = true});
    // An ACK for nothing: RST with its acknowledgement as sequence number.
    h.in(testing::tcpPacket(h.client, h.server, {.seq = 5, .ack = 999, .flags = kA}));
    auto s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].flags, kR);
    EXPECT_EQ(s[0].seq, 999u);
    // A refused IPv6 SYN: RST|ACK acknowledging it.
    h.in(testing::tcpPacket(ip6("fd00::2"), ip6("2001:db8::1"), {.seq = 41, .flags = kS}));
    s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].flags, kR | kA);
    // The SYN takes one sequence number, so 41 is acknowledged with 42; the client would not
    // accept a reset that does not cover its SYN.
    EXPECT_EQ(s[0].ack, 42u);
    // A stray reset gets nothing.
    h.in(testing::tcpPacket(h.client, h.server, {.seq = 5, .flags = kR}));
    EXPECT_TRUE(h.segs().empty());
}

TEST(TcpHandshake, UnansweredSynAckIsRetriedThenGivenUp) {
    Harness h;
    h.in(testing::tcpPacket(h.client, h.server, {.seq = 1000, .flags = kS}));
    // Removes the first SYN-ACK, so the count below covers the retries alone.
    h.take();
    int synAcks = 0;
    // At most 400 steps of 100 ms, 40 s of test time; the loop ends earlier once the connection is
    // gone.
    for (int i = 0; i < 400 && h.core->connections(); i++) {
        h.advance(Ms(100));
        for (auto& g : h.segs()) synAcks += g.flags == (kS | kA);
    }
    EXPECT_EQ(synAcks, 5);
    EXPECT_EQ(h.core->connections(), 0u);
    EXPECT_EQ(h.core->opening(), 0u);
}

TEST(TcpHandshake, PendingHandshakesAreBounded) {
    Harness h;
    for (uint32_t i = 0; i < kMaxOpening + 10; i++) {
        // The port wraps after 65536 SYNs. The bits above it go into the address, so that each SYN
        // belongs to a flow of its own and is not taken for a repeat.
        Tcp syn{.sport = uint16_t(i), .seq = 1, .flags = kS};
        IP src = ip4("10.0.0.2");
        src.b[2] = uint8_t(i >> 16);
        h.in(testing::tcpPacket(src, h.server, syn));
        h.out.clear();
    }
    EXPECT_EQ(h.core->opening(), kMaxOpening);
    // The ten SYNs beyond the limit are dropped; pending handshakes are not pushed out for them.
    EXPECT_EQ(h.core->counters().tcpSynDropped, 10u);
}

TEST(TcpData, InOrderDataIsAcknowledgedEvery64KiBOrWithinATick) {
    Harness h;
    Tcb* c = h.connect(synOpts());
    ASSERT_TRUE(c);
    Peer p{h};
    p.seg(h.cliSeq, kA | kP, bytes(1000));
    EXPECT_TRUE(h.segs().empty());  // delayed
    h.advance(Ms(100));
    auto s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].ack, h.cliSeq + 1000);
    h.cliSeq += 1000;
    // 64 KiB (kAckBytes) in 1000-byte segments: an ACK at once.
    int acks = 0;
    for (int i = 0; i < 66; i++) {
        p.seg(h.cliSeq, kA, bytes(1000, uint8_t(i)));
        h.cliSeq += 1000;
        acks += int(h.segs().size());
    }
    // 65 segments make 65000 bytes, still below 65536. The 66th brings 66000 and triggers the
    // single ACK. No time passes in the loop, so the delayed ACK cannot add one.
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(readAll(h, *c).size(), 67000u);
}

TEST(TcpData, OutOfOrderIsHeldAndAnsweredWithSackMostRecentFirst) {
    Harness h;
    Tcb* c = h.connect(synOpts());
    ASSERT_TRUE(c);
    Peer p{h};
    uint32_t base = h.cliSeq;
    Bytes all = bytes(5000);
    auto part = [&](size_t a, size_t b) {
        return Bytes(all.begin() + long(a), all.begin() + long(b));
    };
    p.seg(base + 1000, kA, part(1000, 2000));
    p.seg(base + 3000, kA, part(3000, 4000));
    auto s = h.segs();
    // Both segments leave a gap before them and are answered at once, without the delay for data
    // in order.
    ASSERT_EQ(s.size(), 2u);
    // The cumulative ACK stays at the first missing byte; the SACK blocks tell the sender what
    // need not be sent again.
    EXPECT_EQ(s[1].ack, base);
    ASSERT_EQ(s[1].sack.size(), 2u);
    EXPECT_EQ(s[1].sack[0], std::make_pair(base + 3000, base + 4000));
    EXPECT_EQ(s[1].sack[1], std::make_pair(base + 1000, base + 2000));
    // Overlapping retransmission and the holes filled: acknowledged at once.
    p.seg(base + 1500, kA, part(1500, 3500));
    p.seg(base, kA, part(0, 1000));
    s = h.segs();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].ack, base + 4000);
    EXPECT_TRUE(s[1].sack.empty());
    p.seg(base + 4000, kA | kF, part(4000, 5000));
    std::string got = readAll(h, *c);
    EXPECT_EQ(Bytes(got.begin(), got.end()), all);
    EXPECT_TRUE(c->rcvFin);
    // 5000 bytes of data and one sequence number for the FIN.
    EXPECT_EQ(h.segs().back().ack, base + 5001);
}

TEST(TcpData, HeldRangesAreBoundedAndStillAcknowledged) {
    Harness h;
    Tcb* c = h.connect(synOpts());
    ASSERT_TRUE(c);
    Peer p{h};
    // 1025 one-byte islands inside the window.
    for (uint32_t i = 0; i < kMaxHeld + 1; i++) p.seg(h.cliSeq + 2 + 2 * i, kA, {1});
    EXPECT_EQ(c->rcvHeld.size(), kMaxHeld);
    EXPECT_EQ(h.core->counters().tcpHeldDropped, 1u);
    // The segment that was not kept gets its ACK too, so the sender learns what is still missing
    // and can send it again.
    EXPECT_EQ(h.segs().size(), kMaxHeld + 1);
}

TEST(TcpData, DataBeyondTheWindowIsCut) {
    Harness h;
    // Without the window-scale option the window field is taken as it stands and cannot say more
    // than 65535.
    Tcb* c = h.connect(synOpts(1460, -1, false));
    ASSERT_TRUE(c);
    Peer p{h};
    uint32_t seq = h.cliSeq;
    // Two segments more than kWindow / 60000 surely exceed the window. The one that crosses its
    // end is cut there, so exactly kWindow bytes are kept and acknowledged.
    for (uint32_t i = 0; i < kWindow / 60000 + 2; i++, seq += 60000) p.seg(seq, kA, bytes(60000));
    EXPECT_EQ(c->rcvLen, kWindow);
    auto s = h.segs();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().window, 0u);
    EXPECT_EQ(s.back().ack, h.cliSeq + kWindow);
    // Reading opens it again.
    uint8_t buf[65536];
    h.core->tcpRead(*c, buf, h.now);
    // Two reads free 131072 bytes, more than the unscaled field can express, so the window is
    // reported as 65535.
    h.core->tcpRead(*c, buf, h.now);
    s = h.segs();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().window, 65535u);
}

TEST(TcpReset, OnlyResetsInsideTheWindowEndTheConnection) {
    Harness h;
    Tcb* c = h.connect(synOpts());
    ASSERT_TRUE(c);
    Peer p{h};
    // Ten bytes past the end of the window: the reset is counted and has no other effect, so a
    // guessed sequence number far off does no harm.
    p.seg(h.cliSeq + kWindow + 10, kR);
    EXPECT_FALSE(c->dead());
    EXPECT_EQ(h.core->counters().tcpResetsIgnored, 1u);
    // The reset need not hit the next expected number exactly; 100 bytes further on is inside the
    // window and counts.
    p.seg(h.cliSeq + 100, kR);
    ASSERT_TRUE(c->dead());
    EXPECT_TRUE(c->err->is(kReset));
    EXPECT_EQ(h.core->connections(), 0u);
}

TEST(TcpClose, FinWithDataThenCloseEndsCleanly) {
    Harness h;
    Tcb* c = h.connect(synOpts());
    ASSERT_TRUE(c);
    Peer p{h};
    p.seg(h.cliSeq, kA | kP | kF, {'b', 'y', 'e'});
    auto s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    // Three bytes and the FIN take four sequence numbers. The FIN is acknowledged without waiting
    // for the tick.
    EXPECT_EQ(s[0].ack, h.cliSeq + 4);
    EXPECT_EQ(readAll(h, *c), "bye");
    EXPECT_TRUE(c->rcvFin);
    Bytes reply = {'o', 'k'};
    EXPECT_EQ(h.core->tcpWrite(*c, reply, h.now), 2u);
    // Everything received has been read, so closing sends a FIN after the queued reply and not a
    // reset.
    h.core->tcpClose(*c, false, h.now);
    s = h.segs();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].data, reply);
    EXPECT_EQ(s[1].flags, kF | kA);
    EXPECT_EQ(s[1].seq, h.srvSeq + 2);
    h.cliSeq += 4;
    // Covers the two bytes of the reply and the FIN. The client's FIN has already arrived, so the
    // connection ends here without a further wait.
    p.ack(h.srvSeq + 3);
    EXPECT_TRUE(c->dead());
    EXPECT_EQ(h.core->connections(), 0u);
}

TEST(TcpClose, UnreadDataOrDataAfterCloseResets) {
    {
        Harness h;
        Tcb* c = h.connect(synOpts());
        ASSERT_TRUE(c);
        Peer{h}.seg(h.cliSeq, kA, bytes(10));
        h.take();
        // Ten received bytes were never read. A FIN would let the client believe they had been
        // taken, so closing sends a reset.
        h.core->tcpClose(*c, false, h.now);
        auto s = h.segs();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].flags, kR | kA);
    }
    {
        Harness h;
        Tcb* c = h.connect(synOpts());
        ASSERT_TRUE(c);
        h.core->tcpClose(*c, false, h.now);
        EXPECT_EQ(h.segs().back().flags, kF | kA);
        // After the close nobody is left to read, so new data is answered with a reset and ends
        // the connection.
        Peer{h}.seg(h.cliSeq, kA, bytes(10));
        auto s = h.segs();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back().flags, kR | kA);
        EXPECT_TRUE(c->dead());
    }
}

TEST(TcpClose, DataForAReleasedConnectionResetsIt) {
    Harness h;
    Tcb* c = h.connect(synOpts());
    ASSERT_TRUE(c);
    h.core->tcpClose(*c, false, h.now);
    // The owner gives up its handle and c must not be used from here on. The core keeps the
    // connection on its own until the FIN is settled, so the rest of the test goes by counters and
    // output.
    h.core->tcpRelease(*c);
    h.accepted.clear();
    h.take();
    EXPECT_EQ(h.core->connections(), 1u);  // its FIN is outstanding
    Peer{h}.seg(h.cliSeq, kA, bytes(10));
    auto s = h.segs();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().flags, kR | kA);
    EXPECT_EQ(h.core->connections(), 0u);
}

TEST(TcpClose, SilentPeerIsResetAfterTheLinger) {
    Harness h;
    Tcb* c = h.connect(synOpts());
    ASSERT_TRUE(c);
    h.core->tcpClose(*c, false, h.now);
    h.take();
    // The stack's FIN is acknowledged but the client never sends its own, which leaves the
    // connection half closed.
    Peer{h}.ack(h.srvSeq + 1);
    h.advance(Ms(100));  // nothing outstanding: the linger starts
    h.advance(Ms(29800));
    EXPECT_FALSE(c->dead());
    // 29.8 s + 0.3 s = 30.1 s after the linger started. The check before, at 29.8 s, shows that it
    // does not end early.
    h.advance(Ms(300));
    EXPECT_TRUE(c->dead());
    EXPECT_EQ(h.segs().back().flags, kR | kA);
}

// Sends n bytes from the stack and returns the segments it emitted.
std::vector<Seg> push(Harness& h, Tcb& c, size_t n) {
    Bytes data = bytes(n, 3);
    EXPECT_EQ(h.core->tcpWrite(c, data, h.now), n);
    return h.segs();
}

TEST(TcpSend, InitialWindowIsTenSegmentsAndGrowsWithAcks) {
    Harness h;
    Tcb* c = h.connect(synOpts(1000, 7));
    ASSERT_TRUE(c);
    auto s = push(h, *c, 30000);
    // 30000 bytes are queued, but the congestion window starts at ten segments of 1000 bytes.
    ASSERT_EQ(s.size(), 10u);
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].seq, h.srvSeq + 1000 * i);
        EXPECT_EQ(s[i].data.size(), 1000u);
    }
    Peer{h}.ack(h.srvSeq + 10000, {}, 4096);  // window 4096 << 7
    s = h.segs();
    // Ten acknowledged segments raise the congestion window from 10 to 20, just enough for the
    // remaining 20000 bytes. The advertised window of 4096 << 7 = 524288 bytes does not limit it.
    EXPECT_EQ(s.size(), 20u);  // slow start: cwnd 20 segments
}

TEST(TcpSend, ASegmentingDeviceGetsWholeSegmentsInLargePackets) {
    Harness h({.gsoMax = 65535});
    Tcb* c = h.connect(synOpts(1000, 7));
    ASSERT_TRUE(c);
    Peer{h}.ack(h.srvSeq, {}, 4096);  // a large window, so that cwnd decides
    h.take();
    Bytes data = bytes(25500);
    ASSERT_EQ(h.core->tcpWrite(*c, data, h.now), data.size());
    // h.gso notes a segment size per emitted packet. 25500 bytes are waiting, but the congestion
    // window lets ten full segments out, and they leave as one packet for the device to cut every
    // 1000 bytes.
    ASSERT_EQ(h.gso, std::vector<uint16_t>{1000});  // one packet of the ten segments cwnd allows
    auto out = h.take();
    auto p = parse(out[0]);
    ASSERT_TRUE(p);
    // One TCP header of 20 bytes stands before the data of all ten segments.
    EXPECT_EQ(p->payload.size(), 20 + 10000u);
    // The checksum field holds the pseudo-header sum for the device to finish.
    EXPECT_EQ(be16(&p->payload[16]),
              base::checksumFold(pseudoSum(p->src, p->dst, kTcp, p->payload.size())));
    // Retransmissions stay single segments.
    h.advance(Ms(300));
    // 0 marks a packet that the device need not cut.
    EXPECT_EQ(h.gso, std::vector<uint16_t>{0});
}

TEST(TcpSend, SackedHoleIsRetransmittedAtOnce) {
    Harness h;
    Tcb* c = h.connect(synOpts(1000, 7));
    ASSERT_TRUE(c);
    auto s = push(h, *c, 10000);
    ASSERT_EQ(s.size(), 10u);
    uint32_t b = h.srvSeq;
    // Segment 0 lost; 1 and 2 arrived.
    Peer{h}.ack(b, sackOpt({{b + 1000, b + 3000}}), 4096);
    s = h.segs();
    ASSERT_FALSE(s.empty());
    // One ACK that reports 2000 bytes beyond the gap is enough: the missing segment goes out
    // first, with no time passed and so without a time-out.
    EXPECT_EQ(s[0].seq, b);
    EXPECT_EQ(s[0].data.size(), 1000u);
    EXPECT_TRUE(c->recovering);
    EXPECT_EQ(h.core->counters().tcpRecoveries, 1u);
    EXPECT_GE(h.core->counters().tcpRetransmits, 1u);
    // The whole flight acknowledged: recovery ends.
    Peer{h}.ack(b + 10000, {}, 4096);
    EXPECT_FALSE(c->recovering);
}

TEST(TcpSend, TimeoutRetransmitsWithBackoffAndGivesUp) {
    Harness h;
    Tcb* c = h.connect(synOpts(1000, 7));
    ASSERT_TRUE(c);
    push(h, *c, 3000);
    std::vector<int> at;
    int tick = 1;
    // 3000 ticks of 100 ms, 300 s, bound the loop in case the connection never gives up.
    for (; tick <= 3000 && !c->dead(); tick++) {
        h.advance(Ms(100));
        // Only segments that start at the first unacknowledged byte are noted, so that the gaps
        // between the ticks are the time-outs themselves.
        for (auto& g : h.segs())
            if (g.seq == h.srvSeq && !g.data.empty()) at.push_back(tick);
    }
    ASSERT_GE(at.size(), 4u);
    // The first time-out comes after 3 ticks, 300 ms, and the next waits double to 600 and 1200
    // ms.
    EXPECT_EQ(at[0], 3);
    EXPECT_EQ(at[1], 3 + 6);
    EXPECT_EQ(at[2], 3 + 6 + 12);
    // Even late, a retransmission at least every 2 s in the first minute.
    for (size_t i = 1; i < at.size() && at[i] < 600; i++) EXPECT_LE(at[i] - at[i - 1], 24);
    ASSERT_TRUE(c->dead());
    EXPECT_TRUE(c->err->is(kTimedOut));
    // Given up after more than 240 s of time-outs, not much later.
    EXPECT_GT(tick, 2400);
    EXPECT_LT(tick, 2700);
}

TEST(TcpSend, ZeroWindowIsProbedOncePerSecond) {
    Harness h;
    // The client opens with a window of 0, so the 100 bytes written below stay queued.
    Tcb* c = h.connect(synOpts(1000, 7), 0);
    ASSERT_TRUE(c);
    auto s = push(h, *c, 100);
    EXPECT_TRUE(s.empty());
    int probes = 0;
    for (int i = 0; i < 30; i++) {
        h.advance(Ms(100));
        for (auto& g : h.segs()) {
            // The probe repeats a sequence number the client has already acknowledged and carries
            // no data. That makes the client answer with its current window without taking
            // anything.
            EXPECT_EQ(g.seq, h.srvSeq - 1);
            EXPECT_TRUE(g.data.empty());
            probes++;
        }
    }
    // 30 ticks are 3 s, with one probe in each second.
    EXPECT_EQ(probes, 3);
    // 100 << 7 = 12800 bytes open the window, and the queued data leaves on this ACK without
    // waiting for the next probe.
    Peer{h}.ack(h.srvSeq, {}, 100);
    s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].data.size(), 100u);
}

TEST(TcpSend, FragmentationNeededLowersTheSegmentSize) {
    Harness h;
    Tcb* c = h.connect(synOpts(1460, 7));
    ASSERT_TRUE(c);
    auto s = push(h, *c, 2920);
    ASSERT_EQ(s.size(), 2u);
    // ICMP fragmentation needed, MTU 1200, quoting our first segment.
    auto sent = testing::tcpPacket(h.server, h.client,
                                   {.sport = 80, .dport = 40000, .seq = h.srvSeq, .flags = kA});
    // Type 3, code 4; the last two bytes are the MTU of the next hop, 0x04b0 = 1200.
    Bytes icmp = {3, 4, 0, 0, 0, 0, 0x04, 0xb0};
    // The quote holds the 20-byte IP header and 8 bytes of TCP: the ports and the sequence number,
    // by which the stack finds the connection. The quoted segment runs from server to client
    // because the stack speaks for the server.
    icmp.insert(icmp.end(), sent.begin(), sent.begin() + 28);
    h.in(testing::ipPacket(ip4("10.9.9.9"), h.server, kIcmp4, icmp));
    // 1200 - 20 bytes of IP - 20 bytes of TCP.
    EXPECT_EQ(c->mss, 1160u);
    s = h.segs();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].seq, h.srvSeq);
    // The data sent in segments of 1460 goes out again from its first byte, cut to the new size,
    // without waiting for a time-out.
    EXPECT_EQ(s[0].data.size(), 1160u);
}

TEST(TcpClient, DialSendsSynAndTheSynAckEstablishes) {
    IP local = ip4("10.0.0.9");
    // No handler, just an address of the stack's own: it acts as a client and does not accept
    // connections.
    Harness h({.handler = false, .addresses = {local}});
    Endpoint remote{ip4("10.0.0.1"), 7000};
    auto c = h.core->tcpDial(remote, h.now);
    ASSERT_TRUE(c);
    auto s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].flags, kS);
    EXPECT_EQ(s[0].mss, 1460);
    EXPECT_EQ(s[0].wscale, 5);
    EXPECT_TRUE(s[0].sackOk);
    // A flow is written as seen from the other end, so dst is the stack's own side even for a
    // connection it dialled.
    uint16_t port = (*c)->flow.dst.port;
    EXPECT_GE(port, 32768);
    // The answer from the remote: SYN-ACK for our SYN.
    h.in(testing::tcpPacket(remote.ip, local,
                            {.sport = 7000,
                             .dport = port,
                             .seq = 5000,
                             .ack = s[0].seq + 1,
                             .flags = kS | kA,
                             .options = synOpts(1400, 7)}));
    EXPECT_TRUE((*c)->established);
    // The smaller of the two limits holds: the remote's 1400 against the 1460 the stack could
    // send.
    EXPECT_EQ((*c)->mss, 1400u);
    s = h.segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].flags, kA);
    EXPECT_EQ(s[0].ack, 5001u);
    EXPECT_EQ(h.core->opening(), 0u);
    // The dialler holds the connection and has to release it; the stack does not do so for it.
    h.core->tcpRelease(**c);

    // No IPv6 address: nothing to dial from.
    auto none = h.core->tcpDial(Endpoint{ip6("2001:db8::1"), 80}, h.now);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no address to reach [2001:db8::1]:80 from");
}

TEST(TcpClient, DialEndsOnResetUnreachableOrSilence) {
    IP local = ip4("10.0.0.9");
    Endpoint remote{ip4("10.0.0.1"), 7000};
    {
        Harness h({.handler = false, .addresses = {local}});
        Tcb* c = *h.core->tcpDial(remote, h.now);
        auto syn = h.segs()[0];
        h.in(testing::tcpPacket(
            remote.ip, local,
            {.sport = 7000, .dport = c->flow.dst.port, .ack = syn.seq + 1, .flags = kR | kA}));
        ASSERT_TRUE(c->dead());
        // A reset that acknowledges the SYN means that nobody listens, so the error is kRefused
        // and not the kReset of an open connection.
        EXPECT_TRUE(c->err->is(kRefused));
        h.core->tcpRelease(*c);
    }
    {
        Harness h({.handler = false, .addresses = {local}});
        Tcb* c = *h.core->tcpDial(remote, h.now);
        auto syn = testing::tcpPacket(
            local, remote.ip,
            {.sport = c->flow.dst.port, .dport = 7000, .seq = h.segs()[0].seq, .flags = kS});
        Bytes icmp = {3, 1, 0, 0, 0, 0, 0, 0};  // host unreachable
        // The IP header and the first 8 bytes of the SYN, enough for the core to match the error
        // to this dial.
        icmp.insert(icmp.end(), syn.begin(), syn.begin() + 28);
        h.in(testing::ipPacket(ip4("10.0.0.254"), local, kIcmp4, icmp));
        // During the handshake an unreachable host ends the dial at once, with no further SYNs.
        ASSERT_TRUE(c->dead());
        EXPECT_TRUE(c->err->is(kUnreachable));
        h.core->tcpRelease(*c);
    }
    {
        Harness h({.handler = false, .addresses = {local}});
        Tcb* c = *h.core->tcpDial(remote, h.now);
        int syns = 0;
        for (int i = 0; i < 400 && !c->dead(); i++) {
            h.advance(Ms(100));
            for (auto& g : h.segs()) syns += g.flags == kS;
        }
        ASSERT_TRUE(c->dead());
        EXPECT_TRUE(c->err->is(kTimedOut));
        // The first SYN is still in the output when the loop starts, so it is counted along with
        // the retries.
        EXPECT_EQ(syns, 6);  // the first and five retransmissions
        h.core->tcpRelease(*c);
    }
}

TEST(UdpClient, SocketsTakeDatagramsForTheirPortOnEveryAddress) {
    IP a4 = ip4("10.0.0.9"), a6 = ip6("fd00::9");
    Harness h({.handler = false, .addresses = {a4, a6}});
    auto k = h.core->udpOpen();
    ASSERT_TRUE(k);
    uint16_t port = (*k)->port;
    EXPECT_GE(port, 32768);
    h.in(testing::udpPacket(ip4("10.0.0.1"), a4, 53, port, bytes(5)));
    h.in(testing::udpPacket(ip6("fd00::1"), a6, 53, port, bytes(6)));
    // Flipping the lowest bit gives the neighbouring port, which no socket holds. The datagram is
    // dropped: the queue stays at two and no flow opens.
    h.in(testing::udpPacket(ip4("10.0.0.1"), a4, 53, uint16_t(port ^ 1), bytes(7)));  // no socket
    ASSERT_EQ((*k)->queue.size(), 2u);
    EXPECT_EQ((*k)->queue[0].from.ip, ip4("10.0.0.1"));
    EXPECT_TRUE(h.flows.empty());
    ASSERT_TRUE(h.core->socketSend(**k, bytes(3), Endpoint{ip6("fd00::1"), 53}));
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    auto p = parse(out[0]);
    ASSERT_TRUE(p);
    // The socket is not bound to one address, so the source is picked to match the family of the
    // destination.
    EXPECT_EQ(p->src, a6);
    EXPECT_EQ(be16(&p->payload[0]), port);
    // A ping to an own address is answered without a handler; others are not.
    h.in(testing::echoRequest(ip4("10.0.0.1"), a4, 1, {}));
    h.in(testing::echoRequest(ip4("10.0.0.1"), ip4("10.0.0.7"), 1, {}));
    EXPECT_EQ(h.take().size(), 1u);
    h.core->socketClose(**k);
}

}  // namespace
}  // namespace ovrin::stack
