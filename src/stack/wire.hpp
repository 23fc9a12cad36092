// Packet handling below the transports: compact addresses and endpoints,
// parsing of IPv4 and IPv6 packets (never trusting the bytes), transport
// checksums, the IP headers the stack writes, and the reassembly of fragments.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/checksum.hpp"
#include "base/context.hpp"
#include "base/netip.hpp"

namespace ovrin::stack {

inline constexpr uint8_t kIcmp4 = 1, kTcp = 6, kUdp = 17, kIcmp6 = 58;
inline constexpr size_t kIp4Header = 20, kIp6Header = 40;

// The TCP header's fields, by offset from its start; the data offset is the
// high nibble of its byte, in 32-bit words.
inline constexpr size_t kTcpSrcPort = 0, kTcpDstPort = 2, kTcpSeq = 4, kTcpAck = 8,
                        kTcpDataOffset = 12, kTcpFlags = 13, kTcpWindow = 14, kTcpChecksum = 16,
                        kTcpUrgent = 18;
inline constexpr size_t kTcpHeader = 20;  // without options

// Network byte order, from base.
using base::be16;
using base::be32;
using base::putBe16;
using base::putBe32;

// An IP address as it sits in a header: 4 or 16 bytes.
struct IP {
    std::array<uint8_t, 16> b{};
    bool v6 = false;

    static IP from4(const uint8_t* p) {
        IP a;
        std::memcpy(a.b.data(), p, 4);
        return a;
    }
    static IP from6(const uint8_t* p) {
        IP a;
        std::memcpy(a.b.data(), p, 16);
        a.v6 = true;
        return a;
    }
    // IPv4-mapped IPv6 addresses become IPv4.
    static IP fromAddr(const base::Addr& a);
    base::Addr addr() const;
    size_t size() const { return v6 ? 16 : 4; }
    const uint8_t* data() const { return b.data(); }

    bool loopback() const;
    bool unspecified() const;
    bool multicast() const;
    bool mapped() const;  // ::ffff:0:0/96

    friend bool operator==(const IP&, const IP&) = default;
};

struct Endpoint {
    IP ip;
    uint16_t port = 0;
    base::AddrPort addrPort() const { return {ip.addr(), port}; }
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A TCP connection's key: `src` on the device side, `dst` the stack's own.
struct Flow {
    Endpoint src, dst;
    friend bool operator==(const Flow&, const Flow&) = default;
};

struct EndpointHash {
    size_t operator()(const Endpoint& e) const noexcept;
};
struct FlowHash {
    size_t operator()(const Flow& f) const noexcept;
};

// A parsed IP packet: views into the bytes it was parsed from.
struct Packet {
    uint8_t proto = 0;  // for IPv6 the last next-header value reached
    IP src, dst;
    std::span<const uint8_t> header;   // the IP header (IPv6: the fixed 40 bytes)
    std::span<const uint8_t> payload;  // after the IP header and extension headers
    bool fragment = false, more = false;
    uint32_t offset = 0;  // bytes
    uint32_t id = 0;
};

std::optional<Packet> parse(std::span<const uint8_t> bytes);

// The pseudo-header sum of a transport message of `length` bytes.
uint64_t pseudoSum(const IP& src, const IP& dst, uint8_t proto, size_t length);
// Whether the transport checksum of the packet is right (other protocols are).
bool transportChecksumValid(const Packet& p);
// The IPv4 header's own checksum folds to 0xffff.
bool ip4HeaderValid(std::span<const uint8_t> header);

// Writes the stack's IP header (IPv4: 20 bytes, DF only for TCP; IPv6: 40)
// from src to dst; returns its length. The length fields are set later.
size_t putIP(uint8_t* out, const IP& src, const IP& dst, uint8_t proto);
// Sets the total length (and the IPv4 header checksum).
void setIPLength(uint8_t* ip, size_t total);

// The payload of an outgoing packet: up to six consecutive parts.
struct Payload {
    std::array<std::span<const uint8_t>, 6> part{};
    uint8_t n = 0;
    size_t size = 0;
    Payload() = default;
    explicit Payload(std::span<const uint8_t> one) {
        if (!one.empty()) add(one);
    }
    void add(std::span<const uint8_t> p) {
        part[n++] = p;
        size += p.size();
    }
    void sum(base::Checksum& c) const {
        for (uint8_t i = 0; i < n; i++) c.add(part[i]);
    }
};

// Reassembly of fragmented packets, bounded: at most kMaxEntries packets at a
// time (the oldest evicted), each at most 64 KiB (so 4 MiB in all) in at most
// kMaxParts separate pieces, each given up after 30 s.
class Reassembly {
  public:
    static constexpr size_t kMaxEntries = 64;
    // Far above what any real MTU makes of 64 KiB; keeps a flood of tiny
    // fragments from making each one cost a long walk.
    static constexpr size_t kMaxParts = 256;
    static constexpr auto kMaxAge = std::chrono::seconds(30);

    enum class Outcome { Pending, Complete, Dropped };
    struct Result {
        Outcome outcome = Outcome::Pending;
        bool evicted = false, expired = false;
    };
    // Adds a fragment. On Complete, `out` holds the whole payload (valid until
    // the next call) and `p` is rewritten as the unfragmented packet.
    Result add(Packet& p, base::SteadyTime now);
    size_t size() const { return table_.size(); }

  private:
    struct Key {
        IP src, dst;
        uint8_t proto;
        uint32_t id;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept;
    };
    struct Entry {
        std::vector<uint8_t> data;
        std::vector<std::pair<uint32_t, uint32_t>> parts;  // sorted, disjoint [start, end)
        uint32_t size = 0;
        bool known = false;
        base::SteadyTime since;
    };
    std::unordered_map<Key, Entry, KeyHash> table_;
    std::vector<uint8_t> done_;
};

}  // namespace ovrin::stack
