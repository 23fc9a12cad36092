/*
 * Builds raw IP packets for a Core under test and decodes the packets it answers with. The TCP,
 * UDP and echo builders assemble a transport message and pass it to ipPacket, which fills in the
 * checksum and puts the IP header in front. Harness is both the packet sink and the event receiver
 * of its Core: in() feeds a packet, send() stores what comes out, and take() or segs() drains that
 * store. connect() depends on this cycle and wants exactly one TCP segment back for its SYN, so
 * drain earlier segments before calling it.
 */
#include "stack/stack_testing.hpp"

namespace ovrin::stack::testing {

Bytes ipPacket(const IP& src, const IP& dst, uint8_t proto, Bytes m) {
    // The checksum sits at offset 16 in TCP, 6 in UDP and 2 in ICMP, which also serves for other
    // protocols. A message too short to hold the field goes out as given.
    size_t csum = proto == kTcp ? 16 : proto == kUdp ? 6 : 2;
    if (m.size() >= csum + 2) {
        // The sum runs over the whole message, this field included, so it must be zero first.
        m[csum] = m[csum + 1] = 0;
        // ICMP for IPv4 has no pudo-header in its sum; ICMPv6 has one, like TCP and UDP.
        base::Checksum sum(proto == kIcmp4 ? 0 : pseudoSum(src, dst, proto, m.size()));
        sum.add(m);
        uint16_t c = sum.complement();
        // Zero means "no checksum" in UDP, so a computed zero is sent as its ones' complement
        // twin.
        if (proto == kUdp && c == 0) c = 0xffff;
        putBe16(&m[csum], c);
    }
    Bytes p(src.v6 ? 40 : 20);
    putIP(p.data(), src, dst, proto);
    p.insert(p.end(), m.begin(), m.end());
    setIPLength(p.data(), p.size());
    return p;
}

Bytes tcpPacket(const IP& src, const IP& dst, const Tcp& t) {
    // The header length is counted in 4-byte words, so options are padded with no-ops: 3 bytes
    // become 4, giving a 24-byte header and a length field of 6.
    Bytes opts = t.options;
    while (opts.size() % 4) opts.push_back(1);
    Bytes m(20 + opts.size());
    putBe16(&m[0], t.sport);
    putBe16(&m[2], t.dport);
    putBe32(&m[4], t.seq);
    putBe32(&m[8], t.ack);
    m[12] = uint8_t((20 + opts.size()) / 4) << 4;
    m[13] = t.flags;
    putBe16(&m[14], t.window);
    std::copy(opts.begin(), opts.end(), m.begin() + 20);
    m.insert(m.end(), t.data.begin(), t.data.end());
    return ipPacket(src, dst, kTcp, m);
}

Bytes udpPacket(const IP& src, const IP& dst, uint16_t sport, uint16_t dport, const Bytes& data) {
    Bytes m(8);
    putBe16(&m[0], sport);
    putBe16(&m[2], dport);
    putBe16(&m[4], uint16_t(8 + data.size()));
    m.insert(m.end(), data.begin(), data.end());
    return ipPacket(src, dst, kUdp, m);
}

Bytes echoRequest(const IP& src, const IP& dst, uint16_t id, const Bytes& data) {
    Bytes m(8);
    m[0] = src.v6 ? 128 : 8;
    putBe16(&m[4], id);
    putBe16(&m[6], 1);
    m.insert(m.end(), data.begin(), data.end());
    return ipPacket(src, dst, src.v6 ? kIcmp6 : kIcmp4, m);
}

// The piece size must be a nonzero multiple of 8, since offsets are stored in units of 8 bytes. A
// 100-byte body in pieces of 48 gives offsets 0, 6 and 12, with the more-fragments bit 0x2000 on
// the first two.
std::vector<Bytes> fragment4(const Bytes& packet, size_t piece) {
    std::vector<Bytes> out;
    size_t body = packet.size() - 20;
    for (size_t off = 0; off < body; off += piece) {
        size_t n = std::min(piece, body - off);
        Bytes f(packet.begin(), packet.begin() + 20);
        f.insert(f.end(), packet.begin() + 20 + long(off), packet.begin() + 20 + long(off + n));
        bool more = off + n < body;
        putBe16(&f[6], uint16_t(off / 8 | (more ? 0x2000 : 0)));
        setIPLength(f.data(), f.size());
        out.push_back(f);
    }
    return out;
}

// Expects well-formed options, as Core writes them. The window is returned as it stands in the
// header, without scaling.
std::optional<Seg> decodeTcp(const Bytes& p) {
    auto parsed = parse(p);
    if (!parsed || parsed->proto != kTcp) return std::nullopt;
    EXPECT_TRUE(transportChecksumValid(*parsed)) << "bad checksum on a segment we sent";
    auto s = parsed->payload;
    Seg g;
    g.seq = be32(&s[4]);
    g.ack = be32(&s[8]);
    g.flags = s[13];
    g.window = be16(&s[14]);
    size_t hl = size_t(s[12] >> 4) * 4;
    g.options.assign(s.begin() + 20, s.begin() + long(hl));
    g.data.assign(s.begin() + long(hl), s.end());
    for (size_t i = 0; i < g.options.size();) {
        uint8_t k = g.options[i];
        if (k == 0) break;
        if (k == 1) {
            i++;
            continue;
        }
        uint8_t len = g.options[i + 1];
        if (k == 2) g.mss = be16(&g.options[i + 2]);
        if (k == 3) g.wscale = g.options[i + 2];
        if (k == 4) g.sackOk = true;
        if (k == 5)
            for (size_t b = i + 2; b + 8 <= i + len; b += 8)
                g.sack.push_back({be32(&g.options[b]), be32(&g.options[b + 4])});
        i += len;
    }
    return g;
}

Harness::Harness(Core::Options o) {
    // A counter stands in for randomness, so runs repeat. The lambda keeps a pointer to this
    // Harness, which therefore must stay where it is.
    if (!o.random) o.random = [this] { return rnd += 0x01000193; };
    core = std::make_unique<Core>(o, *this, *this, now);
}

// An accepted connection stays allocated until it is released, so this must happen while core
// still exists. A test that releases one itself has to take it out of the list first.
Harness::~Harness() {
    for (Tcb* c : accepted) core->tcpRelease(*c);
    for (UdpFlow* f : flows) core->udpRelease(*f);
}

void Harness::send(std::span<const uint8_t> head, const Payload& payload, uint16_t gsoSize) {
    gso.push_back(gsoSize);
    Bytes b(head.begin(), head.end());
    for (uint8_t i = 0; i < payload.n; i++)
        b.insert(b.end(), payload.part[i].begin(), payload.part[i].end());
    out.push_back(std::move(b));
}

// The segment sizes in gso are dropped too, so read them before this call.
std::vector<Bytes> Harness::take() {
    std::vector<Bytes> r;
    r.swap(out);
    gso.clear();
    return r;
}

std::vector<Seg> Harness::segs() {
    std::vector<Seg> r;
    for (auto& p : take())
        if (auto s = decodeTcp(p)) r.push_back(*s);
    return r;
}

Tcb* Harness::connect(const Bytes& synOptions, uint16_t window) {
    Tcp syn{.seq = 1000, .flags = 0x02, .window = window, .options = synOptions};
    in(tcpPacket(client, server, syn));
    auto s = segs();
    if (s.size() != 1 || s[0].flags != 0x12) {
        ADD_FAILURE() << "no SYN-ACK";
        return nullptr;
    }
    cliSeq = 1001;
    // The server's SYN takes one sequence number, so its first data byte comes one later.
    srvSeq = s[0].seq + 1;
    in(tcpPacket(client, server, {.seq = cliSeq, .ack = srvSeq, .flags = 0x10, .window = window}));
    if (accepted.empty()) {
        ADD_FAILURE() << "not accepted";
        return nullptr;
    }
    return accepted.back();
}

}  // namespace ovrin::stack::testing
