// The sans-IO core's own cost per segment, without a device: in-order data
// received on one connection (and read by the application), data sent and
// acknowledged, and the checksum. The device and the threads around it are
// measured by tools/bench/stack-iperf.sh.
#include <benchmark/benchmark.h>

#include "stack/core.hpp"

using namespace ovrin::stack;

namespace {

// Stands in for both the device and the application: the core's output is counted instead of
// written, and the accepted connection is kept for the benchmarks to use.
struct Quiet : Sink, Events {
    void send(std::span<const uint8_t> head, const Payload& p, uint16_t) override {
        bytes += head.size() + p.size;
        // Only the header bytes are kept, enough for Fixture to read the core's sequence number;
        // assign reuses the vector's capacity on later sends.
        last.assign(head.begin(), head.end());
    }
    void tcpAccepted(Tcb& c) override { conn = &c; }
    void tcpReadable(Tcb&) override {}
    void tcpWritable(Tcb&) override {}
    void udpFlow(UdpFlow&) override {}
    void udpReadable(UdpFlow&) override {}
    void socketReadable(Socket&) override {}
    size_t bytes = 0;
    std::vector<uint8_t> last;
    Tcb* conn = nullptr;
};

const IP kCli = IP::fromAddr(*ovrin::base::Addr::parse("10.0.0.2"));
const IP kSrv = IP::fromAddr(*ovrin::base::Addr::parse("10.0.0.1"));

// Builds a client-to-server IPv4 TCP packet: 20 bytes of IP header, 20 of TCP header, options,
// then filler payload. The size of opts must be a multiple of 4.
std::vector<uint8_t> seg(uint32_t seq, uint32_t ack, uint8_t flags, size_t len,
                         std::span<const uint8_t> opts = {}) {
    std::vector<uint8_t> p(40 + opts.size() + len, 0x61);
    putIP(p.data(), kCli, kSrv, kTcp);
    uint8_t* t = p.data() + 20;
    putBe16(t, 40000);
    putBe16(t + 2, 80);
    putBe32(t + 4, seq);
    putBe32(t + 8, ack);
    // The header length counts 32-bit words in the high nibble: 12 option bytes give 32 / 4 = 8,
    // stored as 0x80.
    t[12] = uint8_t((20 + opts.size()) / 4) << 4;
    t[13] = flags;
    putBe16(t + 14, 65535);
    putBe16(t + 16, 0);
    std::memcpy(t + 20, opts.data(), opts.size());
    setIPLength(p.data(), p.size());
    return p;
}

// A core with one established connection (window scale 7 from the peer).
struct Fixture {
    // Declared before core, which is constructed with references to it.
    Quiet q;
    Core core;
    Time now{};
    uint32_t cli = 1001, srv = 0;
    Fixture() : core(Core::Options{.random = [] { return 1u; }}, q, q, Time{}) {
        static const uint8_t syn[] = {2, 4, 5, 0xb4, 1, 3, 3, 7, 1, 1, 4, 2};
        core.input(seg(1000, 0, 0x02, 0, syn), now);
        // Offset 24 is the sequence number, 4 bytes into the TCP header; the SYN itself uses up
        // one number, hence the 1.
        srv = be32(&q.last[24]) + 1;
        core.input(seg(cli, srv, 0x10, 0), now);
    }
    ~Fixture() { core.tcpRelease(*q.conn); }
};

void BM_ReceiveInOrder(benchmark::State& st) {
    Fixture f;
    size_t len = size_t(st.range(0));
    auto p = seg(f.cli, f.srv, 0x10, len);
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : st) {
        // Patching the sequence number in place keeps packet building out of the measured loop.
        putBe32(&p[24], f.cli);
        f.core.input(p, f.now);
        f.cli += uint32_t(len);
        // With 1460-byte segments this reads on the 90th, at 131400 bytes.
        if (f.q.conn->rcvLen > 128 * 1024) f.core.tcpRead(*f.q.conn, buf, f.now);
    }
    st.SetBytesProcessed(int64_t(st.iterations() * len));
}
BENCHMARK(BM_ReceiveInOrder)->Arg(1460)->Arg(65000);

void BM_SendAndAcknowledge(benchmark::State& st) {
    Fixture f;
    std::vector<uint8_t> data(1460 * 10, 0x62);
    auto ack = seg(f.cli, f.srv, 0x10, 0);
    uint32_t acked = f.srv;
    for (auto _ : st) {
        f.core.tcpWrite(*f.q.conn, data, f.now);
        acked += uint32_t(data.size());
        // Acknowledges the whole 14600-byte write, so unacknowledged data doesn't pile up across
        // iterations.
        putBe32(&ack[28], acked);
        f.core.input(ack, f.now);
    }
    st.SetBytesProcessed(int64_t(st.iterations() * data.size()));
}
BENCHMARK(BM_SendAndAcknowledge);

void BM_Checksum(benchmark::State& st) {
    std::vector<uint8_t> b(size_t(st.range(0)), 0x5a);
    for (auto _ : st) benchmark::DoNotOptimize(ovrin::base::checksumAdd(b));
    st.SetBytesProcessed(int64_t(st.iterations() * b.size()));
}
BENCHMARK(BM_Checksum)->Arg(1460)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
