// Test fixtures for the packet stack: packet builders with correct checksums,
// and a Core wired to a capturing sink and a recording event sink.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "stack/core.hpp"

namespace ovrin::stack::testing {

using Bytes = std::vector<uint8_t>;

inline IP ip4(const char* s) {
    return IP::fromAddr(*base::Addr::parse(s));
}

struct Tcp {
    uint16_t sport = 40000, dport = 80;
    uint32_t seq = 1000, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 65535;
    Bytes options, data;
};

// An IP packet from src to dst with the given transport message; the
// transport checksum is filled for TCP, UDP and ICMP.
Bytes ipPacket(const IP& src, const IP& dst, uint8_t proto, Bytes message);
Bytes tcpPacket(const IP& src, const IP& dst, const Tcp& t);
Bytes udpPacket(const IP& src, const IP& dst, uint16_t sport, uint16_t dport, const Bytes& data);
Bytes echoRequest(const IP& src, const IP& dst, uint16_t id, const Bytes& data);
// The IPv4 fragments of packet (with its IP header of 20 bytes) in pieces of
// `piece` bytes.
std::vector<Bytes> fragment4(const Bytes& packet, size_t piece);

// A TCP segment the stack sent, decoded.
struct Seg {
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint32_t window = 0;
    Bytes options, data;
    uint16_t mss = 0;
    int wscale = -1;
    bool sackOk = false;
    std::vector<std::pair<uint32_t, uint32_t>> sack;
};
std::optional<Seg> decodeTcp(const Bytes& packet);

struct Harness : Sink, Events {
    explicit Harness(Core::Options o = {});
    ~Harness() override;

    void send(std::span<const uint8_t> head, const Payload& payload, uint16_t gsoSize) override;
    std::vector<uint16_t> gso;  // per packet in out
    void tcpAccepted(Tcb& c) override { accepted.push_back(&c); }
    void tcpReadable(Tcb&) override { readable++; }
    void tcpWritable(Tcb&) override { writable++; }
    void udpFlow(UdpFlow& f) override { flows.push_back(&f); }
    void udpReadable(UdpFlow&) override {}
    void socketReadable(Socket&) override {}

    void in(const Bytes& p) { core->input(p, now); }
    void advance(std::chrono::milliseconds d) {
        now += d;
        core->advance(now);
    }
    // Packets sent since the last call.
    std::vector<Bytes> take();
    std::vector<Seg> segs();

    // Completes a handshake from client:40000 to server:80 with the given
    // SYN options; returns the connection.
    Tcb* connect(const Bytes& synOptions = {}, uint16_t window = 65535);
    // Client-side sequence numbers after connect().
    uint32_t cliSeq = 0, srvSeq = 0;

    IP client = ip4("10.0.0.2"), server = ip4("93.184.216.34");
    Time now = Time{} + std::chrono::hours(1);
    std::vector<Bytes> out;
    std::vector<Tcb*> accepted;
    std::vector<UdpFlow*> flows;
    int readable = 0, writable = 0;
    uint32_t rnd = 7;
    std::unique_ptr<Core> core;
};

}  // namespace ovrin::stack::testing
