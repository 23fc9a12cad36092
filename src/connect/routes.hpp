// One country's address ranges that may bypass the tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netip.hpp"
#include "base/time.hpp"

namespace ovrin::connect {

inline constexpr size_t kMaxDirectIPv4 = 4000;
inline constexpr size_t kMaxDirectIPv6 = 1000;
inline constexpr std::string_view kDirectCountry = "IR";

struct DirectRoutes {
    int64_t Version = 0;            // "version": higher is newer
    std::string CountryCode;        // "countryCode"
    base::Time BuiltAt;             // "builtAt"
    std::vector<std::string> IPv4;  // "ipv4"
    std::vector<std::string> IPv6;  // "ipv6"

    friend bool operator==(const DirectRoutes&, const DirectRoutes&) = default;

    // Country "IR", version above 0, within the entry limits. Entries are not
    // looked at.
    bool Valid() const;
    // The entries parsed, masked, sorted, with covered prefixes dropped and
    // sibling halves merged (never shorter than /8). Bad entries are skipped.
    std::vector<base::Prefix> Prefixes() const;
};

// Valid of a possibly absent record.
bool Valid(const std::optional<DirectRoutes>& r);

// All five members, always written.
void encode(base::json::Writer& w, const DirectRoutes& r);
base::Result<DirectRoutes> decodeDirectRoutes(const base::json::Value& v);

}  // namespace ovrin::connect
