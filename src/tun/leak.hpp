// Leak-blocking entries ("autoSystemWfpBlockLeak"): their grammar, the
// canonical list they expand to, and the firewall policy built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "firewall/firewall.hpp"

namespace ovrin::tun {

struct leak {
    std::optional<base::Prefix> prefix;  // masked; absent = both families
    std::string name;                    // "", "tcp", "udp", "all", "icmp", "misconfigtun",
                                         // "allexceptlan", "windnsclient" (or "dns" when parsed)
    uint16_t low = 0, high = 0;          // remote ports; 0 and 0 = every port

    std::string String() const;
    bool appliesTo(int family) const;
    // Entries that catch DNS queries.
    bool dnsRelated() const;
    friend bool operator==(const leak&, const leak&) = default;
};
using leakFilters = std::vector<leak>;

std::string String(const leakFilters& l);

base::Result<leak> parseLeak(std::string_view entry);

// The de-duplicated canonical list of the entries; "dns" stands for "53",
// "853" and "windnsclient", which "allexceptlan" brings as well.
base::Result<std::vector<std::string>> ExpandWfpBlockLeak(const std::vector<std::string>& entries);

// The entries to install, given whether the TUN carries each family.
leakFilters newLeakFilters(const std::vector<std::string>& canonical, bool v4Routed, bool v6Active);

// For each LAN prefix in order, its overlap with each prefix of p (the more
// specific of the two), each result once.
std::vector<base::Prefix> lanPart(const std::vector<base::Prefix>& p);

// The filters of the leak blocking around the interface.
firewall::Policy leakPolicy(const std::string& interface, const leakFilters& filters);

inline constexpr const char* kLeakDisplay = "Tovo TUN";

}  // namespace ovrin::tun
