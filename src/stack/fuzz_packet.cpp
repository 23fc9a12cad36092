// Feeds arbitrary bytes to the packet parser and to the whole input path of
// the stack (with and without checksum verification), and checks that what
// the parser accepts lies inside the bytes it was given.
#include <cstdlib>

#include "stack/core.hpp"

using namespace ovrin::stack;

namespace {

struct Null : Sink, Events {
    void send(std::span<const uint8_t> head, const Payload& payload, uint16_t) override {
        if (head.size() + payload.size > 65535) std::abort();
    }
    void tcpAccepted(Tcb& c) override { accepted.push_back(&c); }
    void tcpReadable(Tcb&) override {}
    void tcpWritable(Tcb&) override {}
    void udpFlow(UdpFlow& f) override { flows.push_back(&f); }
    void udpReadable(UdpFlow&) override {}
    void socketReadable(Socket&) override {}
    std::vector<Tcb*> accepted;
    std::vector<UdpFlow*> flows;
};

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    if (auto p = parse(in)) {
        if (!inside(p->payload, in) || !inside(p->header, in)) std::abort();
        (void)transportChecksumValid(*p);
    }
    static uint32_t n = 1;
    for (bool verify : {false, true}) {
        Null null;
        Core::Options o;
        o.verify = verify;
        o.random = [] { return n++; };
        Time t{};
        Core core(o, null, null, t);
        // The bytes as one packet, and as a run of packets with 2-byte lengths.
        core.input(in, t);
        for (size_t at = 0; at + 2 <= size;) {
            size_t len = size_t(data[at]) << 8 | data[at + 1];
            at += 2;
            len = std::min(len, size - at);
            core.input(in.subspan(at, len), t);
            at += len;
            t += std::chrono::milliseconds(50);
            core.advance(t);
        }
        for (Tcb* c : null.accepted) core.tcpRelease(*c);
        for (UdpFlow* f : null.flows) core.udpRelease(*f);
    }
    return 0;
}
