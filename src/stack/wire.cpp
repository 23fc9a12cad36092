/*
 * Turns raw IPv4 and IPv6 bytes into a Packet, checks and writes their headers and checksums, and
 * joins fragments back into whole datagrams. A Packet from parse holds views into the caller's
 * buffer, so that buffer must outlive it. When parse marks a packet as a fragment, Reassembly::add
 * collects it by addresses, protocol and id, and rewrites the same Packet once the last gap
 * closes. Going out, putIP writes a header with blank length fields and setIPLength completes it.
 * The hashes for endpoints, flows and fragment keys share one mixing step.
 */
#include "stack/wire.hpp"

#include <algorithm>

namespace ovrin::stack {

namespace {

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Hashes all 16 bytes even for IPv4, so equal IPv4 addresses must also agree in their 12 unused
// bytes. The v6 flag is mixed in to separate families that hold the same bytes.
uint64_t hashIP(const IP& a, uint64_t h) {
    uint64_t w[2];
    std::memcpy(w, a.b.data(), 16);
    return mix(mix(h, w[0]), w[1] ^ a.v6);
}

}  // namespace

IP IP::fromAddr(const base::Addr& a) {
    base::Addr u = a.unmap();
    if (u.is4()) {
        auto q = u.as4();
        return from4(q.data());
    }
    return from6(u.as16().data());
}

base::Addr IP::addr() const {
    if (!v6) return base::Addr::v4({b[0], b[1], b[2], b[3]});
    return base::Addr::v6(b);
}

bool IP::loopback() const {
    if (!v6) return b[0] == 127;
    static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b.data(), one, 16) == 0;
}

bool IP::unspecified() const {
    static constexpr uint8_t zero[16] = {};
    return std::memcmp(b.data(), zero, v6 ? 16 : 4) == 0;
}

bool IP::multicast() const {
    return v6 ? b[0] == 0xff : (b[0] & 0xf0) == 0xe0;
}

bool IP::mapped() const {
    return v6 && std::memcmp(b.data(), kMapped, 12) == 0;
}

size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
    return size_t(mix(hashIP(e.ip, 0), e.port));
}

// Each step feeds the next, so the order matters: the two directions of one connection are
// different flows here.
size_t FlowHash::operator()(const Flow& f) const noexcept {
    uint64_t h = hashIP(f.src.ip, f.src.port);
    h = hashIP(f.dst.ip, h);
    return size_t(mix(h, f.dst.port));
}

std::optional<Packet> parse(std::span<const uint8_t> b) {
    Packet p;
    if (b.empty()) return std::nullopt;
    uint8_t version = b[0] >> 4;
    if (version == 4) {
        if (b.size() < kIp4Header) return std::nullopt;
        size_t hl = size_t(b[0] & 15) * 4;
        size_t total = be16(&b[2]);
        // total >= hl keeps the payload length from wrapping below zero. A buffer longer than
        // total is fine: 60 bytes with total 46 and hl 20 give a 26-byte payload, and the padding
        // is cut off.
        if (hl < kIp4Header || total < hl || total > b.size()) return std::nullopt;
        p.proto = b[9];
        p.src = IP::from4(&b[12]);
        p.dst = IP::from4(&b[16]);
        p.header = b.subspan(0, hl);
        p.payload = b.subspan(hl, total - hl);
        uint16_t frag = be16(&b[6]);
        bool more = frag & 0x2000;
        // The field counts 8-byte units: 185 means byte 1480.
        uint32_t off = uint32_t(frag & 0x1fff) * 8;
        if (more || off != 0) {
            p.fragment = true;
            p.more = more;
            p.offset = off;
            p.id = be16(&b[4]);
        }
        return p;
    }
    if (version != 6 || b.size() < kIp6Header) return std::nullopt;
    size_t len = be16(&b[4]);
    if (kIp6Header + len > b.size()) return std::nullopt;
    p.src = IP::from6(&b[8]);
    p.dst = IP::from6(&b[24]);
    p.header = b.subspan(0, kIp6Header);
    auto rest = b.subspan(kIp6Header, len);
    uint8_t next = b[6];
    for (;;) {
        if (next == 0 || next == 43 || next == 60) {
            if (rest.size() < 8) return std::nullopt;
            // The length byte leaves out the first 8 bytes, so 1 means 16. Every pass consumes at
            // least 8 bytes, which ends the loop.
            size_t ext = (size_t(rest[1]) + 1) * 8;
            if (rest.size() < ext) return std::nullopt;
            next = rest[0];
            rest = rest.subspan(ext);
            continue;
        }
        if (next == 44) {
            if (rest.size() < 8) return std::nullopt;
            uint16_t fo = be16(&rest[2]);
            p.proto = rest[0];
            p.fragment = true;
            p.more = fo & 1;
            // The offset sits in the upper 13 bits, so masking the low three already gives bytes:
            // 0x05c9 is offset 1480 with more to follow.
            p.offset = fo & 0xfff8;
            p.id = be32(&rest[4]);
            p.payload = rest.subspan(8);
            return p;
        }
        p.proto = next;
        p.payload = rest;
        return p;
    }
}

uint64_t pseudoSum(const IP& src, const IP& dst, uint8_t proto, size_t length) {
    uint64_t acc = base::checksumAdd({src.data(), src.size()});
    acc = base::checksumAdd({dst.data(), dst.size()}, acc);
    // The sum works on 16-bit words, so the length goes in as two halves: 70000 adds 1 and 4464.
    return acc + proto + (length >> 16) + (length & 0xffff);
}

// Data summed together with its own correct checksum folds to 0xffff. The sum spans the whole
// transport message, so a lone fragment can't be judged; reassemble first. Protocols not listed
// pass.
bool transportChecksumValid(const Packet& p) {
    switch (p.proto) {
        case kIcmp4:
            return base::checksumFold(base::checksumAdd(p.payload)) == 0xffff;
        case kUdp: {
            if (p.payload.size() < 8) return false;
            size_t len = be16(&p.payload[4]);
            if (len < 8 || len > p.payload.size()) return false;
            // Over IPv4 a zero UDP checksum means the sender computed none; IPv6 doesn't allow
            // that, so there it is summed like any other.
            if (!p.src.v6 && be16(&p.payload[6]) == 0) return true;
            uint64_t acc = pseudoSum(p.src, p.dst, kUdp, len);
            return base::checksumFold(base::checksumAdd(p.payload.subspan(0, len), acc)) == 0xffff;
        }
        case kTcp:
        case kIcmp6: {
            uint64_t acc = pseudoSum(p.src, p.dst, p.proto, p.payload.size());
            return base::checksumFold(base::checksumAdd(p.payload, acc)) == 0xffff;
        }
        default:
            return true;
    }
}

bool ip4HeaderValid(std::span<const uint8_t> header) {
    return base::checksumFold(base::checksumAdd(header)) == 0xffff;
}

size_t putIP(uint8_t* o, const IP& src, const IP& dst, uint8_t proto) {
    if (!src.v6) {
        o[0] = 0x45;
        o[1] = 0;
        putBe16(o + 2, 0);
        putBe16(o + 4, 0);
        // Sets don't-fragment for TCP only.
        o[6] = proto == kTcp ? 0x40 : 0;
        o[7] = 0;
        o[8] = 64;
        o[9] = proto;
        putBe16(o + 10, 0);
        std::memcpy(o + 12, src.data(), 4);
        std::memcpy(o + 16, dst.data(), 4);
        return kIp4Header;
    }
    putBe32(o, 0x60000000);
    putBe16(o + 4, 0);
    o[6] = proto;
    o[7] = 64;
    std::memcpy(o + 8, src.data(), 16);
    std::memcpy(o + 24, dst.data(), 16);
    return kIp6Header;
}

// total counts the IP header too. Call it after the other header fields are final, since the IPv4
// checksum covers them.
void setIPLength(uint8_t* ip, size_t total) {
    if ((ip[0] >> 4) == 4) {
        putBe16(ip + 2, uint16_t(total));
        // The checksum field must be zero while the header is summed.
        putBe16(ip + 10, 0);
        putBe16(ip + 10, uint16_t(~base::checksumFold(base::checksumAdd({ip, kIp4Header}))));
    } else {
        putBe16(ip + 4, uint16_t(total - kIp6Header));
    }
}

size_t Reassembly::KeyHash::operator()(const Key& k) const noexcept {
    uint64_t h = hashIP(k.src, k.proto);
    h = hashIP(k.dst, h);
    return size_t(mix(h, k.id));
}

// Entry.parts stays sorted, disjoint and merged where ranges touch, so a finished datagram is
// exactly one range from 0 to size.
Reassembly::Result Reassembly::add(Packet& p, base::SteadyTime now) {
    Result r;
    uint32_t start = p.offset, len = uint32_t(p.payload.size()), end = start + len;
    // An IPv4 total of 65535 includes at least 20 header bytes, leaving 65515.
    uint32_t limit = p.src.v6 ? 65535 : 65515;
    if (len == 0 || end > limit || (p.more && len % 8 != 0)) {
        r.outcome = Outcome::Dropped;
        return r;
    }
    Key key{p.src, p.dst, p.proto, p.id};
    auto it = table_.find(key);
    // Age runs from the first fragment and isn't renewed by later ones. It is checked only when
    // the same key arrives again.
    if (it != table_.end() && now - it->second.since > kMaxAge) {
        table_.erase(it);
        it = table_.end();
        r.expired = true;
    }
    if (it == table_.end()) {
        if (table_.size() >= kMaxEntries) {
            auto oldest = std::min_element(table_.begin(), table_.end(), [](auto& a, auto& b) {
                return a.second.since < b.second.since;
            });
            table_.erase(oldest);
            r.evicted = true;
        }
        it = table_.emplace(key, Entry{}).first;
        it->second.since = now;
    }
    Entry& e = it->second;
    for (auto [s, t] : e.parts) {
        if (start >= s && end <= t) return r;  // a duplicate
        // A partial overlap discards the whole datagram: with [0,1480) held, [1472,2000) drops
        // everything.
        if (start < t && end > s) {
            table_.erase(it);
            r.outcome = Outcome::Dropped;
            return r;
        }
    }
    uint32_t received = e.parts.empty() ? 0 : e.parts.back().second;
    // Data may not reach past the known end, nor may a final fragment end before bytes already
    // held.
    if ((e.known && end > e.size) || (!p.more && end < received) || e.parts.size() >= kMaxParts) {
        table_.erase(it);
        r.outcome = Outcome::Dropped;
        return r;
    }
    if (!p.more) {
        e.size = end;
        e.known = true;
    }
    if (e.data.size() < end) e.data.resize(end);
    std::memcpy(e.data.data() + start, p.payload.data(), len);
    auto pos = std::lower_bound(e.parts.begin(), e.parts.end(), std::pair{start, end});
    pos = e.parts.insert(pos, {start, end});
    // Joins the left neighbour, then the right: [1480,2960) landing between [0,1480) and
    // [2960,4000) leaves [0,4000).
    if (pos != e.parts.begin() && std::prev(pos)->second == start) {
        std::prev(pos)->second = pos->second;
        pos = std::prev(e.parts.erase(pos));
    }
    if (std::next(pos) != e.parts.end() && std::next(pos)->first == pos->second) {
        pos->second = std::next(pos)->second;
        e.parts.erase(std::next(pos));
    }
    if (e.known && e.parts.size() == 1 && e.parts[0].first == 0 && e.parts[0].second == e.size) {
        // The payload now points into done_, so it is valid only until the next datagram
        // completes. The size is read before the erase destroys the entry.
        done_.swap(e.data);
        done_.resize(e.size);
        table_.erase(it);
        p.payload = done_;
        p.fragment = p.more = false;
        p.offset = 0;
        r.outcome = Outcome::Complete;
    }
    return r;
}

}  // namespace ovrin::stack
