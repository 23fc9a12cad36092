/*
 * Tests the tunnel's building blocks singly (crypto, replay window, pipeline, allowed-IP table,
 * configuration text) and then whole Machine objects that exchange datagrams in memory. In the
 * second half sealOn and openOn pass one packet through a machine, an Actions object collects what
 * the machine wants sent, and route carries that back and forth until nothing is left. Time is a
 * plain value moved by advance, which sends nothing by itself: a tick or another call on a machine
 * has to follow. Tests that expect a packet to go out at once run handshake first, because without
 * a session a packet is only staged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "wg/allowed_ips.hpp"
#include "wg/crypto.hpp"
#include "wg/machine.hpp"
#include "wg/pipeline.hpp"
#include "wg/replay.hpp"
#include "wg/uapi.hpp"

namespace ovrin::wg {
namespace {

// A literal that does not parse marks the test as failed but does not end it, since EXPECT_TRUE is
// not fatal; the caller then goes on with whatever k holds.
Key keyOf(std::string_view hex) {
    Key k{};
    EXPECT_TRUE(parseKeyHex(hex, k));
    return k;
}

TEST(wgCrypto, KnownVectors) {
    EXPECT_EQ(base::hexEncode(hash({base::asBytes("abc")})),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // RFC 7748 section 6.1.
    Key alice = keyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Key bob = keyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(keyHex(publicOf(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Key shared{};
    // The secret is worked out from Alice's side alone and compared with the published value, so
    // no second computation from Bob's side is needed.
    ASSERT_TRUE(dh(alice, publicOf(bob), shared));
    EXPECT_EQ(keyHex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // A low-order point gives the zero secret, which is refused.
    EXPECT_FALSE(dh(alice, Key{}, shared));
}

TEST(wgCrypto, AeadRoundTripAndTamper) {
    Key k = generatePrivate();
    // Small and large messages take different libraries; both must agree.
    for (size_t n : {0, 100, 511, 512, 1420}) {
        // The box has 16 bytes more than the message for the authentication tag. The spare byte in
        // back gives data() a real address even when n is 0.
        std::vector<uint8_t> msg(n, 7), box(n + 16), back(n + 1);
        aeadSeal(k, 42, msg, base::asBytes("ad"), box.data());
        EXPECT_TRUE(aeadOpen(k, 42, box, base::asBytes("ad"), back.data())) << n;
        // Dropping the spare byte makes the sizes equal, as the vector comparison below needs.
        back.resize(n);
        EXPECT_EQ(back, msg);
        // Same key, text and associated data, but counter 43 instead of 42: the counter is part of
        // what the tag vouches for.
        EXPECT_FALSE(aeadOpen(k, 43, box, base::asBytes("ad"), back.data())) << n;
        // For n = 100 this flips a bit in byte 50 of the ciphertext; for n = 0 the box is nothing
        // but the tag, so byte 0 of the tag is hit.
        box[n / 2] ^= 1;
        EXPECT_FALSE(aeadOpen(k, 42, box, base::asBytes("ad"), back.data())) << n;
    }
    std::vector<uint8_t> msg(100, 7), back(100);
    std::array<uint8_t, 24> nonce{1};
    std::vector<uint8_t> xbox(116);
    xseal(k, nonce, msg, {}, xbox.data());
    EXPECT_TRUE(xopen(k, nonce, xbox, {}, back.data()));
    // The nonce began as a 1 followed by 23 zero bytes; one changed byte has to be enough for
    // xopen to refuse the box.
    nonce[0] = 2;
    EXPECT_FALSE(xopen(k, nonce, xbox, {}, back.data()));
}

TEST(wgReplay, Window) {
    // W is 8128. After W + 16 = 8144 is accepted, counter 16 lies exactly 8128 behind and still
    // passes, while 15 lies 8129 behind and fails.
    constexpr uint64_t W = ReplayWindow::kUsable;
    struct Step {
        uint64_t counter;
        bool accepted;
    };
    // The steps share one window, so their order matters. The jump to 3 * W moves on by more than
    // the 128 blocks, which clears the whole bitmap. The refused kRejectAfterMessages must leave
    // the window untouched; the counter just below it is accepted and moves the window so far that
    // 3 * W + 1 is out of reach.
    const std::vector<Step> steps = {
        {0, true},
        {0, false},
        {1, true},
        {3, true},
        {2, true},
        {3, false},
        {W + 16, true},
        {16, true},
        {15, false},  // exactly one past the window
        {17, true},
        {3 * W, true},
        {2 * W, true},
        {2 * W - 1, false},
        {3 * W - 1, true},
        {3 * W - 1, false},
        {kRejectAfterMessages, false},
        {kRejectAfterMessages - 1, true},
        {3 * W + 1, false},  // now far too old
    };
    ReplayWindow w;
    for (const auto& s : steps) EXPECT_EQ(w.accept(s.counter), s.accepted) << s.counter;
}

// Every lane sees every slot in fill order, and a lane that is held up does
// not hold up the others: lane 1 waits inside its first emit until lane 0 has
// emitted five slots (it can run up to the ring's eight ahead).
TEST(wgPipeline, LanesKeepOrderAndRunApart) {
    struct Slot {
        int seq = 0;
    };
    // With eight ring entries, 64 slots use each entry eight times, so the reuse of freed entries
    // is covered as well.
    constexpr int kSlots = 64;
    // The pipeline calls emit without holding its own lock, and the two lanes may run on different
    // workers, so got and stalled need a mutex of their own.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> got[2];
    bool stalled = false;
    Pipeline<Slot> pipe(
        8, 2, [] { return Slot{}; },
        [](Slot& s) {
            // Finish out of order.
            std::this_thread::sleep_for(std::chrono::microseconds((s.seq * 7) % 5 * 100));
        },
        [&](Slot& s, size_t lane) {
            // The wait below gives up mu while it sleeps, which lets lane 0 record its slots. No
            // slot is freed before lane 1 has emitted it too, so lane 0 can reach at most eight
            // slots here; waiting for five is within that. A timeout makes wait_for return false
            // and sets stalled.
            std::unique_lock l(mu);
            if (lane == 1 && s.seq == 0)
                stalled = !cv.wait_for(l, std::chrono::seconds(10),
                                       [&] { return got[0].size() >= 5; });
            got[lane].push_back(s.seq);
            cv.notify_all();
        },
        "wg-test", 2);
    for (int i = 0; i < kSlots; ++i) {
        Slot* s = pipe.acquire();
        ASSERT_NE(s, nullptr);
        // Between acquire and submit the slot belongs to this thread, so it can be written without
        // a lock; after submit a worker may already be reading it.
        s->seq = i;
        pipe.submit(s);
    }
    {
        std::unique_lock l(mu);
        // A total of 128 emits is expected, 64 in each lane. The time limit turns a lost slot into
        // a failure here.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] {
            return got[0].size() == kSlots && got[1].size() == kSlots;
        }));
    }
    // stop() joins the workers, so got and stalled can be read below without taking mu.
    pipe.stop();
    EXPECT_FALSE(stalled);
    std::vector<int> want(kSlots);
    for (int i = 0; i < kSlots; ++i) want[i] = i;
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[1], want);
}

TEST(wgAllowedIps, LongestPrefixBothFamiliesAndMoves) {
    AllowedIps<int> t;
    // Both helpers dereference the parse result unchecked, so the literals given to them must be
    // valid.
    auto P = [](const char* s) { return *base::Prefix::parse(s); };
    auto A = [](const char* s) { return *base::Addr::parse(s); };
    t.insert(P("0.0.0.0/0"), 1);
    t.insert(P("10.0.0.0/8"), 2);
    t.insert(P("10.1.2.99/24"), 3);  // host bits ignored
    t.insert(P("::/0"), 4);
    t.insert(P("fd00::/16"), 5);
    EXPECT_EQ(t.lookup(A("8.8.8.8")), 1);
    EXPECT_EQ(t.lookup(A("10.9.9.9")), 2);
    EXPECT_EQ(t.lookup(A("10.1.2.3")), 3);
    // An IPv4-mapped IPv6 address has to find the IPv4 entry; matched as plain IPv6 it would fall
    // to ::/0 and give 4.
    EXPECT_EQ(t.lookup(A("::ffff:10.1.2.3")), 3);
    EXPECT_EQ(t.lookup(A("2001:db8::1")), 4);
    EXPECT_EQ(t.lookup(A("fd00:1::1")), 5);
    t.insert(P("10.0.0.0/8"), 5);  // a prefix moves to its new peer
    EXPECT_EQ(t.lookup(A("10.9.9.9")), 5);
    t.removeValue(5);
    EXPECT_EQ(t.lookup(A("10.9.9.9")), 1);
    EXPECT_EQ(t.lookup(A("fd00:1::1")), 4);
    std::vector<std::string> all;
    t.forEach([&](const base::Prefix& p, int) { all.push_back(p.toString()); });
    EXPECT_EQ(all, (std::vector<std::string>{"0.0.0.0/0", "10.1.2.0/24", "::/0"}));
    t.removeValue(1);
    EXPECT_EQ(t.lookup(A("8.8.8.8")), 0);
}

TEST(wgUapi, ParsesTheServiceText) {
    std::string text = "private_key=" + std::string(64, 'a') +
                       "\n"
                       "replace_peers=true\n"
                       "public_key=" +
                       std::string(64, 'b') +
                       "\n"
                       "endpoint=[2001:db8::1]:51820\n"
                       "persistent_keepalive_interval=25\n"
                       "replace_allowed_ips=true\n"
                       "allowed_ip=0.0.0.0/0\n"
                       "allowed_ip=10.1.2.3/24\n"
                       "allowed_ip=::/0\n";
    // The text ends without an empty line, which the parser has to accept as the end of the last
    // peer.
    auto cfg = parseSet(text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->privateKey.has_value());
    EXPECT_TRUE(cfg->replacePeers);
    ASSERT_EQ(cfg->peers.size(), 1u);
    const auto& p = cfg->peers[0];
    EXPECT_EQ(p.endpoint->toAddrPort().toString(), "[2001:db8::1]:51820");
    EXPECT_EQ(*p.persistentKeepalive, 25);
    EXPECT_TRUE(p.replaceAllowedIps);
    ASSERT_EQ(p.allowedIps.size(), 3u);
    // Parsing keeps the host bits as written; it is the allowed-IP table that clears them.
    EXPECT_EQ(p.allowedIps[1].toString(), "10.1.2.3/24");
}

TEST(wgUapi, RefusesBadInput) {
    const char* cases[] = {
        "private_key=abc\n",   "listen_port=70000\n", "bogus=1\n",
        "replace_peers=yes\n", "no equals sign\n",
    };
    for (const char* c : cases) EXPECT_FALSE(parseSet(c)) << c;
    // A valid peer line comes first so that the refusal must be due to the line after it. That
    // matters most for listen_port=1, a device key with a good value that is wrong only because a
    // peer has already begun.
    std::string peer = "public_key=" + std::string(64, 'b') + "\n";
    const char* peerCases[] = {"endpoint=1.2.3.4\n", "allowed_ip=10.0.0.0/33\n", "listen_port=1\n",
                               "persistent_keepalive_interval=-1\n", "protocol_version=2\n"};
    for (const char* c : peerCases) EXPECT_FALSE(parseSet(peer + c)) << c;
}

// ---- two machines talking in memory ----

struct Side {
    Machine m;
    Key priv = generatePrivate();
    // Members are initialised in the order they are declared, so pub must stay below priv, from
    // which it is derived.
    Key pub = publicOf(priv);
    Endpoint ep;
};

// Gives 192.0.2.last, a range reserved for documentation; the bytes of addr after the fourth
// become zero.
Endpoint ep4(uint8_t last, uint16_t port) {
    Endpoint e;
    e.family = 4;
    e.addr = {192, 0, 2, last};
    e.port = port;
    return e;
}

// An IPv4 packet from src to dst with a payload of n bytes.
std::vector<uint8_t> ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t n) {
    std::vector<uint8_t> p(20 + n, 0xab);
    // Version 4 and a header of five 32-bit words, 20 bytes. Fields not set here, the checksum
    // among them, keep the 0xab filler.
    p[0] = 0x45;
    p[1] = 0;
    // Total length in network byte order: n = 1300 gives 1320, stored as 0x05 0x28. It has to be
    // right because the message is padded on the wire and this field tells the receiver where the
    // packet really ends.
    p[2] = uint8_t((20 + n) >> 8);
    p[3] = uint8_t(20 + n);
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
    return p;
}

// Two machines that know each other as peers, with a shared clock and a shared scratch buffer.
// openOn and sealOn both overwrite buf, so each copies its result out before it returns.
struct wgPair : ::testing::Test {
    Side a, b;
    // The monotonic and wall clocks start far apart, so a time taken from the wrong one does not
    // pass for the other in a comparison.
    Now now{1'000 * kSecond, 1'700'000'000 * kSecond};
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    std::vector<std::vector<uint8_t>> deliveredA, deliveredB;

    void SetUp() override {
        a.ep = ep4(1, 1111);
        b.ep = ep4(2, 2222);
        // Only a is told where its peer is. b has to learn a's endpoint from a's messages, so the
        // first handshake must start at a.
        configure(a, b, "10.0.0.2/32", true);
        configure(b, a, "10.0.0.1/32", false);
    }

    void configure(Side& self, Side& peer, const char* allowed, bool withEndpoint,
                   int keepalive = 0) {
        // Neither replacePeers nor replaceAllowedIps is set, so a further call adds a peer or
        // updates a known one and leaves the others in place. A keepalive of 0 leaves the field
        // unset and does not ask for zero.
        DeviceConfig cfg;
        cfg.privateKey = self.priv;
        PeerConfig pc;
        pc.publicKey = peer.pub;
        if (withEndpoint) pc.endpoint = peer.ep;
        pc.allowedIps.push_back(*base::Prefix::parse(allowed));
        if (keepalive) pc.persistentKeepalive = keepalive;
        cfg.peers.push_back(pc);
        Actions out;
        self.m.apply(cfg, now, out);
        // Whatever apply wants sent at once is carried straight away, such as the first persistent
        // keepalive.
        route(self, out);
    }

    void advance(int64_t d) {
        now.mono += d;
        now.wall += d;
    }

    // Any side other than a maps to a. Datagrams of a third side would thus reach a, so tests with
    // such a side hand its bytes to openOn themselves.
    Side& other(Side& s) { return &s == &a ? b : a; }

    // Carries datagrams until nothing more is sent; returns how many went.
    int route(Side& from, Actions& out, int limit = 100) {
        int n = 0;
        std::vector<std::pair<Side*, Datagram>> q;
        for (auto& d : out.send) q.push_back({&from, std::move(d)});
        out.send.clear();
        // The limit ends the loop if the two machines keep answering each other.
        while (!q.empty() && n < limit) {
            auto [src, d] = std::move(q.front());
            q.erase(q.begin());
            ++n;
            Side& dst = other(*src);
            // The receiver is picked by other() and sees the sender's ep as the source; the
            // destination stored in the datagram is not looked at. Replies land in the same out,
            // which is why it is emptied before this call and again after they are queued.
            OpenResult r = openOn(dst, d.bytes, src->ep, out);
            if (r == OpenResult::Deliver)
                (&dst == &a ? deliveredA : deliveredB).push_back(lastOpened);
            for (auto& o : out.send) q.push_back({&dst, std::move(o)});
            out.send.clear();
        }
        return n;
    }

    std::vector<uint8_t> lastOpened;
    OpenResult openOn(Side& s, const std::vector<uint8_t>& bytes, Endpoint from, Actions& out) {
        // The machine works on a copy, so the caller's bytes stay intact and can be opened a
        // second time as a replay.
        std::memcpy(buf.data(), bytes.data(), bytes.size());
        Packet p{buf.data(), buf.size(), 0, bytes.size(), from};
        OpenResult r = s.m.open(p, now, out);
        // After Deliver, off and len describe the inner packet. With other results lastOpened
        // keeps its earlier content.
        if (r == OpenResult::Deliver) lastOpened.assign(p.buf + p.off, p.buf + p.off + p.len);
        return r;
    }

    // Seals a packet on s; returns the result and the datagram when Sent.
    SealResult sealOn(Side& s, const std::vector<uint8_t>& ip, Actions& out,
                      std::vector<uint8_t>* wire = nullptr) {
        // The packet starts kHeadroom bytes in, which leaves room in front for the message header.
        // The copy is unchecked, so headroom, packet, padding and tag must fit in the 4096 bytes
        // of buf.
        std::memcpy(buf.data() + kHeadroom, ip.data(), ip.size());
        Packet p{buf.data(), buf.size(), kHeadroom, ip.size(), {}};
        SealResult r = s.m.seal(p, now, out);
        if (r == SealResult::Sent) {
            std::vector<uint8_t> d(p.buf + p.off, p.buf + p.off + p.len);
            if (wire) *wire = d;
            // The data message goes behind anything seal itself put in out, such as an initiation.
            // A staged packet is not added; out then holds at most what the machine asked to send.
            out.send.push_back({p.ep, std::move(d)});
        }
        return r;
    }

    std::vector<uint8_t> aToB(size_t n = 100) { return ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, n); }
    std::vector<uint8_t> bToA(size_t n = 100) { return ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, n); }

    // Leaves one packet in deliveredB, which later counts include. A failed ASSERT here returns
    // from this helper only, and the calling test carries on.
    void handshake() {
        Actions out;
        ASSERT_EQ(sealOn(a, aToB(), out), SealResult::Staged);
        route(a, out);
        ASSERT_EQ(deliveredB.size(), 1u);
    }

    std::string get(Side& s) { return formatGet(s.m.status(), 0, 0); }
};

TEST_F(wgPair, HandshakeThenDataBothWays) {
    handshake();  // initiation, response, then the staged packet
    EXPECT_EQ(deliveredB[0], aToB());
    Actions out;
    ASSERT_EQ(sealOn(b, bToA(1300), out), SealResult::Sent);  // b learned a's endpoint
    route(b, out);
    ASSERT_EQ(deliveredA.size(), 1u);
    EXPECT_EQ(deliveredA[0], bToA(1300));
    for (Side* s : {&a, &b}) {
        auto st = s->m.status();
        ASSERT_EQ(st.peers.size(), 1u);
        // The clock has not moved since the handshake, so its time must equal now.wall exactly.
        EXPECT_EQ(st.peers[0].lastHandshakeWall, now.wall);
        EXPECT_GT(st.peers[0].txBytes, 0u);
        EXPECT_GT(st.peers[0].rxBytes, 0u);
    }
    EXPECT_NE(get(a).find("last_handshake_time_sec=1700000000\n"), std::string::npos);
}

TEST_F(wgPair, PaddingStaysWithinTheMtu) {
    handshake();
    a.m.setMtu(1420);
    // Content is padded to a multiple of 16 but not beyond the MTU, and 32 bytes of header and tag
    // are added. 1401 grows to 1408 and 21 to 32, whereas 1419 would grow to 1424 and is held at
    // 1420.
    struct Case {
        size_t ipLen, wireLen;
    } cases[] = {
        {1420, 1420 + 32}, {1419, 1420 + 32}, {1408, 1408 + 32}, {1401, 1408 + 32}, {21, 32 + 32}};
    for (const auto& c : cases) {
        Actions out;
        std::vector<uint8_t> wire;
        ASSERT_EQ(sealOn(a, aToB(c.ipLen - 20), out, &wire), SealResult::Sent);
        EXPECT_EQ(wire.size(), c.wireLen) << c.ipLen;
        out.send.clear();
        EXPECT_EQ(openOn(b, wire, a.ep, out), OpenResult::Deliver);
        EXPECT_EQ(lastOpened, aToB(c.ipLen - 20));
    }
}

TEST_F(wgPair, BatchesGiveWhatSinglePacketsGive) {
    handshake();
    std::vector<std::vector<uint8_t>> ips = {aToB(10),
                                             aToB(1300),
                                             ipv4({10, 0, 0, 1}, {10, 0, 0, 77}, 5),
                                             ipv4({10, 0, 0, 9}, {10, 0, 0, 2}, 5),
                                             aToB(0),
                                             aToB(600)};
    // Packets are sealed in place and the results stay there, so each one needs memory of its own
    // until it has been copied to wire.
    std::vector<std::vector<uint8_t>> mem(ips.size(), std::vector<uint8_t>(2048));
    std::vector<Packet> pk(ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
        std::memcpy(mem[i].data() + kHeadroom, ips[i].data(), ips[i].size());
        pk[i] = Packet{mem[i].data(), mem[i].size(), kHeadroom, ips[i].size(), {}};
    }
    Actions out;
    std::vector<SealResult> sr(pk.size());
    a.m.sealBatch(pk, now, out, sr);
    EXPECT_EQ(sr, (std::vector<SealResult>{SealResult::Sent, SealResult::Sent, SealResult::NoRoute,
                                           SealResult::Sent, SealResult::Sent, SealResult::Sent}));
    // sealBatch leaves the data messages in pk; out would hold only extra messages, and a fresh
    // session needs none.
    EXPECT_TRUE(out.send.empty());
    // To b: every sealed one, the first again (a replay) and a forged copy.
    std::vector<std::vector<uint8_t>> wire;
    for (size_t i = 0; i < pk.size(); ++i)
        if (sr[i] == SealResult::Sent)
            wire.emplace_back(pk[i].buf + pk[i].off, pk[i].buf + pk[i].off + pk[i].len);
    wire.push_back(wire[0]);
    wire.push_back(wire[1]);
    wire.back()[40] ^= 1;
    std::vector<Packet> in(wire.size());
    for (size_t i = 0; i < wire.size(); ++i)
        in[i] = Packet{wire[i].data(), wire[i].size(), 0, wire[i].size(), a.ep};
    std::vector<OpenResult> orr(in.size());
    b.m.openBatch(in, now, out, orr);
    EXPECT_EQ(orr, (std::vector<OpenResult>{OpenResult::Deliver, OpenResult::Deliver,
                                            OpenResult::Drop,  // source outside b's allowed IPs
                                            OpenResult::Deliver, OpenResult::Deliver,
                                            OpenResult::Drop,     // replay
                                            OpenResult::Drop}));  // forged
    // Indexes here are those of wire, which has no entry for the unrouted packet: wire 3 is ips 4,
    // the empty payload, and wire 4 is ips 5.
    auto inner = [&](size_t i) {
        return std::vector<uint8_t>(in[i].buf + in[i].off, in[i].buf + in[i].off + in[i].len);
    };
    EXPECT_EQ(inner(0), aToB(10));
    EXPECT_EQ(inner(1), aToB(1300));
    EXPECT_EQ(inner(3), aToB(0));
    EXPECT_EQ(inner(4), aToB(600));
    // Handshake messages go through a batch as well: a fresh peer's first packet.
    Side c;
    configure(c, b, "10.0.0.2/32", true);
    Actions cout;
    ASSERT_EQ(sealOn(c, ipv4({10, 0, 0, 3}, {10, 0, 0, 2}, 5), cout), SealResult::Staged);
    auto init = cout.send[0].bytes;
    Packet hp{init.data(), init.size(), 0, init.size(), ep4(3, 3333)};
    OpenResult hr;
    b.m.openBatch(std::span(&hp, 1), now, out, std::span(&hr, 1));
    EXPECT_EQ(hr, OpenResult::Drop);  // b does not know c
}

TEST_F(wgPair, ReplayedAndForgedDataAreDropped) {
    handshake();
    Actions out;
    std::vector<uint8_t> wire;
    ASSERT_EQ(sealOn(a, aToB(), out, &wire), SealResult::Sent);
    out.send.clear();
    EXPECT_EQ(openOn(b, wire, a.ep, out), OpenResult::Deliver);
    EXPECT_EQ(openOn(b, wire, a.ep, out), OpenResult::Drop);  // replay
    // A newly sealed packet carries an unused counter, so it is the failed tag and not the replay
    // window that gets the altered copy dropped.
    ASSERT_EQ(sealOn(a, aToB(), out, &wire), SealResult::Sent);
    wire[30] ^= 0x40;
    EXPECT_EQ(openOn(b, wire, a.ep, out), OpenResult::Drop);  // forged
}

TEST_F(wgPair, SourceOutsideAllowedIpsIsDropped) {
    handshake();
    Actions out;
    std::vector<uint8_t> wire;
    // b routes 10.0.0.1 to a, so a's packet claiming 10.0.0.9 must not get in.
    ASSERT_EQ(sealOn(a, ipv4({10, 0, 0, 9}, {10, 0, 0, 2}, 50), out, &wire), SealResult::Sent);
    // sealOn also queued the datagram in out; it is opened by hand below, so the queued copy is
    // discarded.
    out.send.clear();
    EXPECT_EQ(openOn(b, wire, a.ep, out), OpenResult::Drop);
    // And nothing routes 10.0.0.77 from a.
    EXPECT_EQ(sealOn(a, ipv4({10, 0, 0, 1}, {10, 0, 0, 77}, 50), out), SealResult::NoRoute);
}

TEST_F(wgPair, WrongPeerKeyNeverCompletes) {
    Side c;  // b believes its peer is c, a believes its peer is b
    DeviceConfig cfg;
    // Without this, a would remain a known peer of b next to c and its handshake would succeed.
    cfg.replacePeers = true;
    PeerConfig pc;
    pc.publicKey = c.pub;
    pc.allowedIps.push_back(*base::Prefix::parse("10.0.0.1/32"));
    cfg.peers.push_back(pc);
    Actions out;
    b.m.apply(cfg, now, out);
    ASSERT_EQ(sealOn(a, aToB(), out), SealResult::Staged);
    EXPECT_EQ(route(a, out), 1);  // the initiation only, never answered
    // Forty seconds leave time for several retries, and none of them may be answered either.
    for (int i = 0; i < 40; ++i) {
        advance(kSecond);
        a.m.tick(now, out);
        route(a, out);
    }
    EXPECT_TRUE(deliveredB.empty());
    EXPECT_EQ(a.m.status().peers[0].lastHandshakeWall, 0);
}

TEST_F(wgPair, CookieUnderLoadThenHandshake) {
    b.m.setUnderLoad(true);
    Actions out;
    ASSERT_EQ(sealOn(a, aToB(), out), SealResult::Staged);
    route(a, out);  // initiation -> cookie reply, no handshake yet
    EXPECT_TRUE(deliveredB.empty());
    // The next try carries mac2 from the cookie and gets through.
    advance(kRekeyTimeout + kSecond / 2);
    // The retry timer is acted on in tick. The extra half second covers the small random delay
    // that WireGuard adds between tries.
    a.m.tick(now, out);
    route(a, out);
    ASSERT_EQ(deliveredB.size(), 1u);
    EXPECT_EQ(deliveredB[0], aToB());
}

TEST_F(wgPair, UnderLoadOneSourceGetsABurstOfHandshakesOnly) {
    b.m.setUnderLoad(true);
    // Held by pointer so that each Side stays at its address while the vector grows.
    std::vector<std::unique_ptr<Side>> cs;
    for (int i = 0; i < 8; ++i) {
        cs.push_back(std::make_unique<Side>());
        Side& c = *cs.back();
        c.ep = ep4(9, uint16_t(1000 + i));  // one address, many ports
        std::string allowed = "10.0.1." + std::to_string(i + 1) + "/32";
        configure(c, b, "10.0.0.2/32", true);
        configure(b, c, allowed.c_str(), false);
        // First try: b answers with a cookie.
        Actions out, reply;
        ASSERT_EQ(sealOn(c, ipv4({10, 0, 1, uint8_t(i + 1)}, {10, 0, 0, 2}, 5), out),
                  SealResult::Staged);
        ASSERT_EQ(openOn(b, out.send[0].bytes, c.ep, reply), OpenResult::Drop);
        ASSERT_EQ(reply.send.size(), 1u);
        ASSERT_EQ(reply.send[0].bytes[0], kTypeCookie);
        Actions none;
        ASSERT_EQ(openOn(c, reply.send[0].bytes, b.ep, none), OpenResult::Consumed);
    }
    // Lets each client's timer run and counts the initiations b accepts. The responses are handed
    // back so that the clients served stop retrying; otherwise they would compete again in the
    // next round.
    auto retryAll = [&] {
        int answered = 0;
        for (auto& c : cs) {
            Actions out, reply;
            c->m.tick(now, out);
            for (auto& d : out.send)
                if (d.bytes[0] == kTypeInitiation &&
                    openOn(b, d.bytes, c->ep, reply) == OpenResult::Consumed)
                    ++answered;
            Actions confirm;
            for (auto& r : reply.send) openOn(*c, r.bytes, b.ep, confirm);  // done: no more tries
        }
        return answered;
    };
    advance(kRekeyTimeout + kSecond / 2);
    EXPECT_EQ(retryAll(), 5);  // the burst; the other three wait
    advance(kRekeyTimeout + kSecond / 2);
    // The three left over from 8 - 5 get through now, since the source's allowance has had time to
    // refill.
    EXPECT_EQ(retryAll(), 3);
}

TEST_F(wgPair, RetransmitsThenGivesUpAndDropsStaged) {
    Actions out;
    ASSERT_EQ(sealOn(a, aToB(), out), SealResult::Staged);
    ASSERT_EQ(out.send.size(), 1u);
    out.send.clear();
    int initiations = 0;
    for (int i = 0; i < 1200; ++i) {  // two minutes in 100 ms steps, nothing answers
        advance(kSecond / 10);
        a.m.tick(now, out);
        initiations += int(out.send.size());
        out.send.clear();
    }
    // The first initiation was cleared above and is not counted. In WireGuard's standard timing
    // retries go out about every 5 s for 90 s, so 90 / 5 = 18 is the most that fits, and jitter
    // can lower the count.
    EXPECT_GE(initiations, 16);
    EXPECT_LE(initiations, 18);
    // Staged packet was dropped: a later handshake delivers nothing old.
    ASSERT_EQ(sealOn(a, aToB(7), out), SealResult::Staged);
    route(a, out);
    ASSERT_EQ(deliveredB.size(), 1u);
    EXPECT_EQ(deliveredB[0], aToB(7));
}

TEST_F(wgPair, RekeysAfterTimeAndRejectsOldKeys) {
    handshake();
    Actions out;
    std::vector<uint8_t> old;
    ASSERT_EQ(sealOn(a, aToB(), out, &old), SealResult::Sent);
    out.send.clear();
    advance(kRekeyAfterTime + kSecond);
    // Sending on an old session still works but asks for a new handshake.
    ASSERT_EQ(sealOn(a, aToB(), out), SealResult::Sent);
    ASSERT_EQ(out.send.size(), 2u);  // an initiation and the data
    route(a, out);
    EXPECT_EQ(a.m.status().peers[0].lastHandshakeWall, now.wall);
    // Keys past the reject time open nothing.
    advance(kRejectAfterTime);
    // b has never seen this message, so its age and not the replay window is the reason to refuse
    // it.
    EXPECT_EQ(openOn(b, old, a.ep, out), OpenResult::Drop);
    out.send.clear();
    // The newer session is now exactly kRejectAfterTime old, and that already counts as expired,
    // so the packet waits for another handshake.
    EXPECT_EQ(sealOn(a, aToB(), out), SealResult::Staged);
}

// After a rekey the responder moves onto the new session when the first data
// message on it arrives, alone or in a batch: its next packet goes to the
// initiator's new index, and it starts no handshake of its own.
struct wgRekey : wgPair, ::testing::WithParamInterface<bool> {};

TEST_P(wgRekey, ResponderMovesToTheNewSessionOnItsFirstData) {
    const bool batch = GetParam();
    handshake();
    advance(kRekeyAfterTime + kSecond);
    Actions out;
    ASSERT_EQ(sealOn(a, aToB(), out), SealResult::Sent);
    // Takes the index a chose for its side of the new session out of the initiation; 0 stands for
    // no initiation found.
    uint32_t fresh = 0;
    for (const auto& d : out.send)
        if (d.bytes[0] == kTypeInitiation) fresh = base::le32(&d.bytes[kInitSender]);
    ASSERT_NE(fresh, 0u);
    // Only the initiation goes to b, and the response back to a.
    std::erase_if(out.send, [](const Datagram& d) { return d.bytes[0] != kTypeInitiation; });
    route(a, out);
    out.send.clear();

    std::vector<std::vector<uint8_t>> wire(batch ? 3 : 1);
    for (auto& w : wire) ASSERT_EQ(sealOn(a, aToB(), out, &w), SealResult::Sent);
    out.send.clear();
    if (batch) {
        std::vector<Packet> in;
        for (auto& w : wire) in.push_back(Packet{w.data(), w.size(), 0, w.size(), a.ep});
        std::vector<OpenResult> res(in.size());
        b.m.openBatch(in, now, out, res);
        for (auto r : res) EXPECT_EQ(r, OpenResult::Deliver);
    } else {
        EXPECT_EQ(openOn(b, wire[0], a.ep, out), OpenResult::Deliver);
    }

    std::vector<uint8_t> reply;
    ASSERT_EQ(sealOn(b, bToA(), out, &reply), SealResult::Sent);
    // The receiver field names the session at a that the reply is meant for. Had b stayed on the
    // old session, the old index would appear here.
    EXPECT_EQ(base::le32(&reply[kDataReceiver]), fresh);
    for (const auto& d : out.send) EXPECT_NE(d.bytes[0], kTypeInitiation);
}

INSTANTIATE_TEST_SUITE_P(Delivery, wgRekey, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Batch" : "Single"; });

TEST_F(wgPair, ZeroPrivateKeyStopsHandshakes) {
    DeviceConfig cfg;
    cfg.privateKey = Key{};
    Actions out;
    a.m.apply(cfg, now, out);
    EXPECT_FALSE(a.m.status().privateKey.has_value());
    EXPECT_EQ(sealOn(a, aToB(), out), SealResult::Staged);
    EXPECT_TRUE(out.send.empty());  // nothing to sign an initiation with
}

TEST_F(wgPair, InitiationReplayIsRefused) {
    Actions out;
    ASSERT_EQ(sealOn(a, aToB(), out), SealResult::Staged);
    // The copy must be made before route, which moves the datagrams out of the list.
    auto init = out.send[0].bytes;
    route(a, out);
    ASSERT_EQ(deliveredB.size(), 1u);
    advance(kSecond);
    // These are the same bytes with the same timestamp, and a responder takes an initiation only
    // if its timestamp is newer than the last one accepted from that peer.
    EXPECT_EQ(openOn(b, init, a.ep, out), OpenResult::Drop);
}

TEST_F(wgPair, PassiveAndPersistentKeepalives) {
    handshake();
    Actions out;
    // b got data and sent nothing back: after the keepalive timeout it sends one.
    advance(kKeepaliveTimeout + kSecond / 10);
    b.m.tick(now, out);
    ASSERT_EQ(out.send.size(), 1u);
    // A keepalive is a data message with no content, so header and tag are its whole size.
    EXPECT_EQ(out.send[0].bytes.size(), kDataHeader + kTagSize);
    route(b, out);
    // A persistent keepalive set on a configured peer starts at once and repeats.
    uint64_t rx = b.m.status().peers[0].rxBytes;
    // configure routes what apply sends, so b has already received the first keepalive when the
    // call returns.
    configure(a, b, "10.0.0.2/32", true, 5);
    EXPECT_EQ(b.m.status().peers[0].rxBytes, rx + kDataHeader + kTagSize);
    advance(5 * kSecond + kSecond / 10);
    a.m.tick(now, out);
    ASSERT_EQ(out.send.size(), 1u);
    route(a, out);
    EXPECT_EQ(b.m.status().peers[0].rxBytes, rx + 2 * (kDataHeader + kTagSize));
}

TEST_F(wgPair, ResponderRestartRehandshakes) {
    handshake();
    // b loses all state (a restart) and comes back with the same key.
    b.m.~Machine();
    // The machine is rebuilt in the same place, so b keeps its keys and endpoint in Side but loses
    // its sessions and peers, which are then configured again.
    new (&b.m) Machine();
    configure(b, a, "10.0.0.1/32", false);
    Actions out;
    std::vector<uint8_t> wire;
    // a still holds its session and cannot know that b lost its own, so the packet is sent and not
    // staged.
    ASSERT_EQ(sealOn(a, aToB(), out, &wire), SealResult::Sent);
    route(a, out);  // unknown index at b: dropped
    EXPECT_EQ(deliveredB.size(), 1u);
    // a hears nothing back and starts a new handshake after 15 s.
    for (int i = 0; i < 170 && deliveredB.size() < 2; ++i) {
        advance(kSecond / 10);
        a.m.tick(now, out);
        route(a, out);
        // Step 160 comes after 161 steps of 100 ms, or 16.1 s, which is past the 15 s mark. The
        // new handshake has been routed by then, so this packet travels on a session b knows.
        if (i == 160) {
            ASSERT_EQ(sealOn(a, aToB(9), out), SealResult::Sent);
            route(a, out);
        }
    }
    ASSERT_EQ(deliveredB.size(), 2u);
    EXPECT_EQ(deliveredB[1], aToB(9));
}

}  // namespace
}  // namespace ovrin::wg
