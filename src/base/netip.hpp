// IP addresses, prefixes and address-port pairs as values, with canonical text
// (dotted quad for IPv4, RFC 5952 for IPv6, "::ffff:a.b.c.d" for IPv4-mapped).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::base {

class Addr {
  public:
    Addr() = default;  // the invalid address
    static Addr v4(std::array<uint8_t, 4> b);
    static Addr v6(std::array<uint8_t, 16> b, std::string zone = {});
    static Addr v4(uint32_t hostOrder);

    // Accepts dotted quads (no leading zeros), IPv6 text with an embedded quad,
    // and an IPv6 zone after '%'.
    static std::optional<Addr> parse(std::string_view s);

    bool valid() const { return family_ != 0; }
    bool is4() const { return family_ == 4; }
    bool is6() const { return family_ == 6; }
    bool is4In6() const;
    int bitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
    const std::string& zone() const { return zone_; }
    Addr withoutZone() const;
    // IPv4-mapped IPv6 becomes IPv4; everything else is unchanged.
    Addr unmap() const;

    std::array<uint8_t, 4> as4() const;                         // requires is4() (or is4In6)
    const std::array<uint8_t, 16>& as16() const { return b_; }  // IPv4 as mapped
    uint32_t v4Host() const;                                    // requires is4()

    bool isLoopback() const;
    bool isUnspecified() const;
    bool isPrivate() const;  // RFC 1918 and fc00::/7
    bool isLinkLocalUnicast() const;
    bool isMulticast() const;

    std::string toString() const;  // "invalid IP" for the invalid address

    friend bool operator==(const Addr&, const Addr&) = default;
    friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

  private:
    std::array<uint8_t, 16> b_{};  // IPv4 stored as ::ffff:a.b.c.d
    uint8_t family_ = 0;
    std::string zone_;
};

class Prefix {
  public:
    Prefix() = default;
    Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}
    // "addr/bits"; refuses zones, bits outside 0..bitLen and leading zeros in bits.
    // The address is kept as written; masked() clears the host bits.
    static std::optional<Prefix> parse(std::string_view s);

    bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.bitLen(); }
    const Addr& addr() const { return addr_; }
    int bits() const { return bits_; }
    Prefix masked() const;
    bool isSingleIP() const { return valid() && bits_ == addr_.bitLen(); }
    bool contains(const Addr& a) const;
    bool overlaps(const Prefix& o) const;
    std::string toString() const;

    friend bool operator==(const Prefix&, const Prefix&) = default;
    friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
        if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
        return a.bits_ <=> b.bits_;
    }

  private:
    Addr addr_;
    int bits_ = -1;
};

class AddrPort {
  public:
    AddrPort() = default;
    AddrPort(Addr a, uint16_t port) : addr_(std::move(a)), port_(port) {}
    // "1.2.3.4:80" or "[::1]:80" (a zone inside the brackets is kept).
    static std::optional<AddrPort> parse(std::string_view s);
    const Addr& addr() const { return addr_; }
    uint16_t port() const { return port_; }
    bool valid() const { return addr_.valid(); }
    std::string toString() const;
    friend bool operator==(const AddrPort&, const AddrPort&) = default;

  private:
    Addr addr_;
    uint16_t port_ = 0;
};

// Splits "host:port" / "[host]:port" like a dialer does.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s);
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace ovrin::base
