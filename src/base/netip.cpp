/*
 * Turns text into IP addresses, prefixes and address-port pairs and back, and answers range
 * questions about them. Addresses live in one 16-byte array with IPv4 in its ::ffff:a.b.c.d form,
 * and the family, not the bytes, tells the two apart. Hence the Prefix code shifts IPv4 bit
 * positions by 96, and an IPv4 address differs from its mapped IPv6 twin until unmap() is called.
 * Parsing is layered: AddrPort and Prefix cut off their own part and hand the rest to Addr::parse,
 * which picks the IPv4 or IPv6 reader.
 */
#include "base/netip.hpp"

#include <charconv>
#include <cstdio>

namespace ovrin::base {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
    std::array<uint8_t, 4> out{};
    size_t field = 0, pos = 0;
    while (field < 4) {
        size_t start = pos;
        unsigned v = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            v = v * 10 + static_cast<unsigned>(s[pos] - '0');
            // Checked digit by digit, so v never goes past 2559 and cannot overflow; "256" stops
            // at its third digit and "0001" at its fourth.
            if (v > 255 || pos - start >= 3) return std::nullopt;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        if (pos - start > 1 && s[start] == '0') return std::nullopt;  // no leading zeros
        out[field++] = static_cast<uint8_t>(v);
        if (field < 4) {
            if (pos >= s.size() || s[pos] != '.') return std::nullopt;
            ++pos;
        }
    }
    if (pos != s.size()) return std::nullopt;
    return out;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
    std::array<uint8_t, 16> out{};
    int ellipsis = -1;
    size_t i = 0;  // byte index
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) return out;
    }
    while (!s.empty()) {
        size_t n = 0;
        unsigned v = 0;
        // The first field of an embedded quad also consists of hex digits, so it is scanned here
        // too; s is not yet cut, and parse4 can read the quad from its first digit.
        while (n < s.size() && hexval(s[n]) >= 0) {
            v = v << 4 | static_cast<unsigned>(hexval(s[n]));
            ++n;
            if (n > 4) return std::nullopt;
        }
        if (n == 0) return std::nullopt;
        if (n < s.size() && s[n] == '.') {
            // embedded IPv4 at the end
            if (ellipsis < 0 && i != 12) return std::nullopt;
            if (i + 4 > 16) return std::nullopt;
            auto q = parse4(s);
            if (!q) return std::nullopt;
            for (int k = 0; k < 4; ++k) out[i++] = (*q)[k];
            s = {};
            break;
        }
        if (i + 2 > 16) return std::nullopt;
        out[i++] = static_cast<uint8_t>(v >> 8);
        out[i++] = static_cast<uint8_t>(v);
        s.remove_prefix(n);
        if (s.empty()) break;
        if (s[0] != ':') return std::nullopt;
        if (s.size() == 1) return std::nullopt;  // trailing single colon
        s.remove_prefix(1);
        // The size check above guarantees a character here. A colon means "::", whose byte
        // position is remembered until the number of groups after it is known.
        if (s[0] == ':') {
            if (ellipsis >= 0) return std::nullopt;
            ellipsis = static_cast<int>(i);
            s.remove_prefix(1);
            if (s.empty()) break;
        }
        if (i == 16) return std::nullopt;
    }
    if (ellipsis < 0) {
        if (i != 16) return std::nullopt;
        return out;
    }
    if (i == 16) return std::nullopt;  // "::" must stand for at least one group
    // Bytes written after the "::" move to the end and the gap is zeroed. For "1::2", i is 4 and
    // ellipsis 2, so n is 12: bytes 3 and 2 go to 15 and 14, then 2 to 13 become zero. Copying
    // runs backwards because source and target can overlap.
    size_t n = 16 - i;
    for (int k = static_cast<int>(i) - 1; k >= ellipsis; --k)
        out[static_cast<size_t>(k) + n] = out[static_cast<size_t>(k)];
    for (size_t k = static_cast<size_t>(ellipsis); k < static_cast<size_t>(ellipsis) + n; ++k)
        out[k] = 0;
    return out;
}

}  // namespace

Addr Addr::v4(std::array<uint8_t, 4> b) {
    Addr a;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.b_.begin());
    std::copy(b.begin(), b.end(), a.b_.begin() + 12);
    a.family_ = 4;
    return a;
}

Addr Addr::v4(uint32_t h) {
    return v4({static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
               static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)});
}

Addr Addr::v6(std::array<uint8_t, 16> b, std::string zone) {
    Addr a;
    a.b_ = b;
    a.family_ = 6;
    a.zone_ = std::move(zone);
    return a;
}

std::optional<Addr> Addr::parse(std::string_view s) {
    if (s.find(':') == std::string_view::npos) {
        auto q = parse4(s);
        if (!q) return std::nullopt;
        return v4(*q);
    }
    std::string zone;
    // Only text with a colon gets here, so an IPv4 address cannot carry a zone. The first '%'
    // splits, and one with nothing after it is refused.
    if (auto pct = s.find('%'); pct != std::string_view::npos) {
        zone = std::string(s.substr(pct + 1));
        if (zone.empty()) return std::nullopt;
        s = s.substr(0, pct);
    }
    auto b = parse6(s);
    if (!b) return std::nullopt;
    return v6(*b, std::move(zone));
}

bool Addr::is4In6() const {
    return family_ == 6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

Addr Addr::withoutZone() const {
    Addr a = *this;
    a.zone_.clear();
    return a;
}

// The zone is lost when a mapped address becomes IPv4, since v4() starts from a fresh Addr.
Addr Addr::unmap() const {
    if (!is4In6()) return *this;
    return v4(as4());
}

std::array<uint8_t, 4> Addr::as4() const {
    return {b_[12], b_[13], b_[14], b_[15]};
}

uint32_t Addr::v4Host() const {
    return uint32_t(b_[12]) << 24 | uint32_t(b_[13]) << 16 | uint32_t(b_[14]) << 8 | b_[15];
}

bool Addr::isLoopback() const {
    if (is4()) return b_[12] == 127;
    if (is6()) {
        for (int i = 0; i < 15; ++i)
            if (b_[i]) return false;
        return b_[15] == 1;
    }
    return false;
}

bool Addr::isUnspecified() const {
    if (is4()) return v4Host() == 0;
    if (is6()) {
        for (auto x : b_)
            if (x) return false;
        return true;
    }
    return false;
}

bool Addr::isPrivate() const {
    if (is4()) {
        // The mask 0xf0 keeps the second byte's upper half, so 172.16 to 172.31 match and 172.32
        // does not.
        return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
               (b_[12] == 192 && b_[13] == 168);
    }
    return is6() && (b_[0] & 0xfe) == 0xfc;
}

bool Addr::isLinkLocalUnicast() const {
    if (is4()) return b_[12] == 169 && b_[13] == 254;
    return is6() && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool Addr::isMulticast() const {
    if (is4()) return (b_[12] & 0xf0) == 0xe0;
    return is6() && b_[0] == 0xff;
}

std::string Addr::toString() const {
    char buf[64];
    if (family_ == 0) return "invalid IP";
    if (family_ == 4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
        return buf;
    }
    std::string out;
    if (is4In6()) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
        out = buf;
    } else {
        // RFC 5952: compress the longest run (of at least two) of zero groups, the first on ties.
        uint16_t g[8];
        for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
        // Starting at length 1 leaves a lone zero group written as 0, and the strict comparison
        // below keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
        int best = -1, bestLen = 1;
        for (int i = 0; i < 8;) {
            if (g[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && g[j] == 0) ++j;
            if (j - i > bestLen) {
                best = i;
                bestLen = j - i;
            }
            i = j;
        }
        for (int i = 0; i < 8; ++i) {
            if (i == best) {
                out += "::";
                i += bestLen - 1;
                continue;
            }
            if (!out.empty() && out.back() != ':') out += ':';
            std::snprintf(buf, sizeof buf, "%x", g[i]);
            out += buf;
        }
    }
    if (!zone_.empty()) out += "%" + zone_;
    return out;
}

// Sorts invalid before IPv4 before IPv6, then by bytes, then by zone, which agrees with the
// memberwise ==.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.bitLen() <=> b.bitLen(); c != 0) return c;
    if (auto c = a.b_ <=> b.b_; c != 0) return c;
    return a.zone_ <=> b.zone_;
}

std::optional<Prefix> Prefix::parse(std::string_view s) {
    auto slash = s.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addrText = s.substr(0, slash);
    if (addrText.find('%') != std::string_view::npos) return std::nullopt;
    auto a = Addr::parse(addrText);
    if (!a) return std::nullopt;
    auto bitsText = s.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0'))
        return std::nullopt;
    int bits = 0;
    auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (ec != std::errc() || p != bitsText.data() + bitsText.size()) return std::nullopt;
    if (bits < 0 || bits > a->bitLen()) return std::nullopt;
    return Prefix(*a, bits);
}

Prefix Prefix::masked() const {
    if (!valid()) return {};
    auto b = addr_.as16();
    int offset = addr_.is4() ? 96 : 0;
    for (int i = offset + bits_; i < 128; ++i) b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
    Addr a = addr_.is4() ? Addr::v4({b[12], b[13], b[14], b[15]}) : Addr::v6(b);
    return Prefix(a, bits_);
}

bool Prefix::contains(const Addr& a) const {
    // Families must match, so a mapped IPv6 address is outside every IPv4 prefix, and an address
    // with a zone is in no prefix.
    if (!valid() || !a.valid() || a.bitLen() != addr_.bitLen() || !a.zone().empty()) return false;
    int offset = addr_.is4() ? 96 : 0;
    const auto& x = addr_.as16();
    const auto& y = a.as16();
    // Only the leading bits are compared, so the prefix need not be masked, and /0 holds each
    // zoneless address of its family.
    for (int i = offset; i < offset + bits_; ++i) {
        uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
        if ((x[i / 8] & m) != (y[i / 8] & m)) return false;
    }
    return true;
}

bool Prefix::overlaps(const Prefix& o) const {
    if (!valid() || !o.valid() || addr_.bitLen() != o.addr_.bitLen()) return false;
    // Two prefixes either nest or are disjoint, so testing one address against the shorter is
    // enough. The zone goes because contains() would refuse it.
    Prefix shorter = bits_ <= o.bits_ ? *this : o;
    const Prefix& longer = bits_ <= o.bits_ ? o : *this;
    return shorter.contains(longer.addr_.withoutZone());
}

std::string Prefix::toString() const {
    if (!valid()) return "invalid Prefix";
    return addr_.toString() + "/" + std::to_string(bits_);
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
    std::string_view host, port;
    if (!s.empty() && s[0] == '[') {
        auto end = s.find(']');
        if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':')
            return std::nullopt;
        // For "[::1]:80", end is 4, so the host is the 3 characters from 1 and the port starts at
        // 6. Neither part is checked here, and either may be empty.
        host = s.substr(1, end - 1);
        port = s.substr(end + 2);
    } else {
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = s.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
        port = s.substr(colon + 1);
    }
    return std::pair{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos)
        return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

std::optional<AddrPort> AddrPort::parse(std::string_view s) {
    auto hp = splitHostPort(s);
    if (!hp) return std::nullopt;
    bool bracketed = !s.empty() && s[0] == '[';
    auto a = Addr::parse(hp->first);
    // Equal values mean brackets around IPv4 or none around IPv6; both are refused.
    if (!a || a->is4() == bracketed) return std::nullopt;
    const auto& p = hp->second;
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) return std::nullopt;
    return AddrPort(*a, static_cast<uint16_t>(port));
}

std::string AddrPort::toString() const {
    if (addr_.is4()) return addr_.toString() + ":" + std::to_string(port_);
    return "[" + addr_.toString() + "]:" + std::to_string(port_);
}

}  // namespace ovrin::base
