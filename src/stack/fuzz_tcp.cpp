// Drives one established TCP connection with arbitrary segments (any flags,
// sequence and acknowledgement numbers near the connection's, options, data),
// the application's reads, writes and closes, and the passing of time. The
// segments carry valid checksums so that they reach the connection.
#include <cstdlib>
#include <cstring>

#include "stack/core.hpp"

using namespace ovrin::stack;

namespace {

// Keeps the last packet the core sent and the connection it accepted. The target needs both: the
// packet to learn the stack's initial sequence number, the connection to read its state between
// steps.
struct Capture : Sink, Events {
    void send(std::span<const uint8_t> head, const Payload& payload, uint16_t) override {
        last.assign(head.begin(), head.end());
        for (uint8_t i = 0; i < payload.n; i++)
            last.insert(last.end(), payload.part[i].begin(), payload.part[i].end());
    }
    void tcpAccepted(Tcb& c) override { conn = &c; }
    void tcpReadable(Tcb&) override {}
    void tcpWritable(Tcb&) override {}
    void udpFlow(UdpFlow& f) override { flows.push_back(&f); }
    void udpReadable(UdpFlow&) override {}
    void socketReadable(Socket&) override {}
    std::vector<uint8_t> last;
    Tcb* conn = nullptr;
    std::vector<UdpFlow*> flows;
};

const IP kClient = IP::fromAddr(*ovrin::base::Addr::parse("10.0.0.2"));
const IP kServer = IP::fromAddr(*ovrin::base::Addr::parse("10.0.0.1"));

// Builds a whole IPv4 packet from client to server: 20 bytes of IP header, 20 of TCP header, the
// padded options, then the data. The options must not exceed 40 bytes, or the header length no
// longer fits its four bits.
std::vector<uint8_t> segment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                             std::span<const uint8_t> opts, std::span<const uint8_t> data) {
    // The TCP header length is counted in 4-byte words, so 5 bytes of options take 8 and the
    // header becomes 28 bytes, 7 words.
    size_t ol = (opts.size() + 3) / 4 * 4;
    std::vector<uint8_t> p(20 + 20 + ol, 0);
    putIP(p.data(), kClient, kServer, kTcp);
    uint8_t* t = p.data() + 20;
    putBe16(t, 40000);
    putBe16(t + 2, 443);
    putBe32(t + 4, seq);
    putBe32(t + 8, ack);
    t[12] = uint8_t((20 + ol) / 4) << 4;
    t[13] = flags;
    putBe16(t + 14, window);
    std::memcpy(t + 20, opts.data(), opts.size());
    // Fills the padding with no-operation options.
    for (size_t i = opts.size(); i < ol; i++) t[20 + i] = 1;
    p.insert(p.end(), data.begin(), data.end());
    // The insert may have moved the buffer, so the pointer is taken again.
    t = p.data() + 20;
    setIPLength(p.data(), p.size());
    // Summed while the checksum field is still zero, and after the data is in place, as the sum
    // covers both.
    ovrin::base::Checksum sum(pseudoSum(kClient, kServer, kTcp, p.size() - 20));
    sum.add({p.data() + 20, p.size() - 20});
    putBe16(t + 16, sum.complement());
    return p;
}

// Reads the input as a script. Past its end numbers read as zero and spans come out short, so an
// input cut anywhere still runs.
struct Reader {
    const uint8_t* p;
    size_t n;
    bool has(size_t k) const { return n >= k; }
    uint8_t u8() { return n ? (n--, *p++) : 0; }
    uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
    uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
    std::span<const uint8_t> bytes(size_t k) {
        k = std::min(k, n);
        std::span<const uint8_t> s(p, k);
        p += k;
        n -= k;
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Capture cap;
    uint32_t rnd = 12345;
    Core::Options o;
    o.mtu = 1500;
    o.verify = size > 0 && (data[0] & 1);
    // A fixed sequence in place of real randomness, so that the same input replays the same run.
    o.random = [&] { return rnd += 0x9e3779b9; };
    Time now{};
    Core core(o, cap, cap, now);
    static const uint8_t syn[] = {2, 4, 5, 0xb4, 1, 3, 3, 7, 1, 1, 4, 2};
    core.input(segment(1000, 0, 0x02, 65535, syn, {}), now);
    if (cap.last.size() < 40) std::abort();
    // The sequence number sits 4 bytes into the TCP header, at 20 + 4 = 24 of the packet. The SYN
    // uses up one number, hence iss + 1 in the acknowledgement below.
    uint32_t iss = be32(&cap.last[24]);
    core.input(segment(1001, iss + 1, 0x10, 65535, {}, {}), now);
    if (!cap.conn) std::abort();
    // After the application releases the connection (it may linger in the
    // table) segments go on near its last numbers.
    Tcb* c = cap.conn;
    uint32_t rcvNxt = c->rcvNxt, sndUna = c->sndUna;
    Reader r{data + (size ? 1 : 0), size ? size - 1 : 0};
    std::vector<uint8_t> buf(70000);
    while (r.has(1)) {
        uint8_t op = r.u8();
        if (c) {
            rcvNxt = c->rcvNxt;
            sndUna = c->sndUna;
        }
        switch (op % 6) {
            case 0:
            case 1:
            case 2: {  // a segment near the connection's numbers
                // The signed 16-bit offset times 64 reaches about 2 MiB to either side: 0xffff is
                // -1 and gives rcvNxt - 64. The unsigned sum wraps as sequence numbers do.
                // Acknowledgements are spread the same way over about 512 KiB.
                uint32_t seq = rcvNxt + uint32_t(int32_t(int16_t(r.u16())) * 64);
                uint32_t ack = sndUna + uint32_t(int32_t(int16_t(r.u16())) * 16);
                uint8_t flags = r.u8();
                uint16_t wnd = r.u16();
                // Modulo 41 gives 0 to 40 bytes, all that a TCP header has room for.
                auto opts = r.bytes(r.u8() % 41);
                auto payload = r.bytes(size_t(r.u16()) % 9000);
                core.input(segment(seq, ack, flags, wnd, opts, payload), now);
                break;
            }
            case 3:
                now += std::chrono::milliseconds(r.u16());
                core.advance(now);
                break;
            case 4: {
                size_t n = r.u16();
                if (!c) break;
                std::vector<uint8_t> w(n * 16, 0x5a);
                core.tcpWrite(*c, w, now);
                core.tcpRead(*c, buf, now);
                break;
            }
            case 5: {
                uint8_t what = r.u8() % 4;
                if (!c) break;
                if (what == 0) core.tcpShutdown(*c, now);
                if (what == 1) core.tcpClose(*c, false, now);
                if (what == 2) core.tcpReset(*c, now);
                if (what == 3) {
                    core.tcpClose(*c, false, now);
                    core.tcpRelease(*c);
                    // After the release the core may drop the connection, so the pointer is not
                    // used again; later segments use the numbers saved last.
                    c = nullptr;
                }
                break;
            }
        }
        // Limits that have to hold after every step, whatever the segments said: received data
        // within the window, sent data within its buffer, and both lists within their maximum.
        if (c && (c->rcvLen > c->window || c->sndLen > kSendBuffer ||
                  c->rcvHeld.size() > kMaxHeld || c->sacked.size() > kMaxSacked))
            std::abort();
    }
    if (c) core.tcpRelease(*c);
    for (UdpFlow* f : cap.flows) core.udpRelease(*f);
    return 0;
}
