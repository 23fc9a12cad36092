// Per-packet cost of the protocol machine: sealing and opening data packets of
// typical sizes, and one whole handshake.
#include <benchmark/benchmark.h>

#include <cstring>

#include "wg/machine.hpp"

namespace ovrin::wg {
namespace {

// Two machines joined in memory, with the handshake already carried out when the constructor
// returns. Messages travel through shuttle() instead of a network, and now never advances, so
// elapsed time plays no part in the figures.
struct Peers {
    Machine a, b;
    Key ka = generatePrivate(), kb = generatePrivate();
    Now now{1000 * kSecond, 1'700'000'000 * kSecond};
    std::vector<uint8_t> buf = std::vector<uint8_t>(2048);

    Peers() {
        Actions out;
        DeviceConfig ca, cb;
        ca.privateKey = ka;
        cb.privateKey = kb;
        PeerConfig pa, pb;
        pa.publicKey = publicOf(kb);
        pa.endpoint = Endpoint::from(*base::AddrPort::parse("192.0.2.2:51820"));
        pa.allowedIps.push_back(*base::Prefix::parse("10.0.0.2/32"));
        pb.publicKey = publicOf(ka);
        // b is given no endpoint for a, so the source address that shuttle() attaches is all it
        // has to reply to.
        pb.allowedIps.push_back(*base::Prefix::parse("10.0.0.1/32"));
        ca.peers.push_back(pa);
        cb.peers.push_back(pb);
        a.apply(ca, now, out);
        b.apply(cb, now, out);
        // Handshake by hand: a's packet is staged, the initiation goes to b.
        Packet p = packet(100);
        a.seal(p, now, out);
        shuttle(out, a, b);
    }

    Packet packet(size_t len) {
        std::memset(buf.data(), 0, buf.size());
        uint8_t* ip = buf.data() + kHeadroom;
        // IPv4 with a header of five 32-bit words, 20 bytes.
        ip[0] = 0x45;
        // Total length in network order: 1420 is 0x058C, giving bytes 0x05 and 0x8C.
        ip[2] = uint8_t(len >> 8);
        ip[3] = uint8_t(len);
        uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
        std::memcpy(ip + 12, src, 4);
        std::memcpy(ip + 16, dst, 4);
        return Packet{buf.data(), buf.size(), kHeadroom, len, {}};
    }

    // Carries datagrams back and forth until none are left.
    void shuttle(Actions& out, Machine& from, Machine& to) {
        Machine* src = &from;
        Machine* dst = &to;
        while (!out.send.empty()) {
            // Replies collect in next while out.send is being walked; then the direction flips. A
            // round that produces no datagrams ends the loop.
            Actions next;
            for (auto& d : out.send) {
                std::vector<uint8_t> m = d.bytes;
                Packet p{m.data(), m.size(), 0, m.size(),
                         Endpoint::from(*base::AddrPort::parse(src == &a ? "192.0.2.1:51820"
                                                                         : "192.0.2.2:51820"))};
                dst->open(p, now, next);
            }
            out = std::move(next);
            std::swap(src, dst);
        }
    }
};

void BM_Seal(benchmark::State& st) {
    Peers w;
    Actions out;
    size_t len = size_t(st.range(0));
    for (auto _ : st) {
        // Built anew on each pass because sealing works in place and leaves ciphertext in the
        // buffer; the time to build it is counted too.
        Packet p = w.packet(len);
        benchmark::DoNotOptimize(w.a.seal(p, w.now, out));
    }
    st.SetBytesProcessed(int64_t(st.iterations() * len));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(512)->Arg(1420);

void BM_SealOpen(benchmark::State& st) {
    Peers w;
    Actions out;
    size_t len = size_t(st.range(0));
    Endpoint from = Endpoint::from(*base::AddrPort::parse("192.0.2.1:51820"));
    for (auto _ : st) {
        Packet p = w.packet(len);
        w.a.seal(p, w.now, out);
        // The sealed bytes go to b without a copy; only the address is set to a's, as if the
        // datagram had arrived from there.
        p.ep = from;
        benchmark::DoNotOptimize(w.b.open(p, w.now, out));
    }
    st.SetBytesProcessed(int64_t(st.iterations() * len));
}
BENCHMARK(BM_SealOpen)->Arg(64)->Arg(1420);

void BM_Handshake(benchmark::State& st) {
    for (auto _ : st) {
        // The constructor is the work being timed: key pairs, both configurations and the message
        // exchange.
        Peers w;
        benchmark::DoNotOptimize(w.a.status());
    }
}
BENCHMARK(BM_Handshake);

}  // namespace
}  // namespace ovrin::wg

BENCHMARK_MAIN();
