// The kill-switch block and the gate as rule tables, and the policies made of
// them. Installing a policy is the platform's business (firewall.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/netip.hpp"
#include "firewall/firewall.hpp"

namespace ovrin::firewall {

enum class program : uint8_t { any = 0, service = 1, desktop = 2 };

struct blockRule {
    std::string name;
    uint8_t weight = 0;
    bool permit = false;
    bool hard = false;
    bool out = false;
    bool in = false;
    int family = 0;  // 0 any, 4, 6
    program who = program::any;
    bool loopback = false;
    std::vector<uint8_t> proto;
    std::vector<uint16_t> local;
    std::vector<uint16_t> remote;
    std::vector<base::Prefix> nets;
};

// Display name and description of everything the block installs.
inline constexpr const char* kBlockName = "OVRIN VPN kill switch";

// The LAN prefixes the block lets through, in order.
const std::vector<base::Prefix>& lanPrefixes();

// The kill-switch table (a fresh copy each time).
std::vector<blockRule> blockRules();

// The filters of a rule table on the four layers.
Policy rulesPolicy(const std::string& table, const std::vector<blockRule>& rules);

// The block: blockRules() on every layer.
Policy blockPolicy();

// The gate: only the service, loopback, DHCP and neighbour discovery get out.
Policy gatePolicy();

// The table of the kept kill switch.
inline constexpr const char* kKeptName = "ovrin_keep";

// The kill switch kept while a run with it is up: the block's rules and
// traffic through the tunnel's adapter (interface), lasting. While the service
// lives it stops nothing the tunnel carries; once the service is gone, and its
// adapter with it, it is the block.
Policy keptPolicy(const std::string& interface);

}  // namespace ovrin::firewall
