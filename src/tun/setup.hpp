// The Windows adapter's set-up as portable steps over a small system seam:
// what the record asks of each family (addresses, routes, interface settings,
// DNS), the configuration run with its retries while the adapter is still
// appearing, and the leak list's checks. The Windows file gives IP Helper's
// calls; the tests a recording fake, on every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "firewall/firewall.hpp"
#include "tun/config.hpp"
#include "tun/leak.hpp"

namespace ovrin::tun {

// The system's "element not found" (ERROR_NOT_FOUND): an adapter that is not
// fully there yet answers with it, so the configuration is tried again.
inline constexpr int kNotFound = 1168;
inline constexpr int kMaxRetries = 15;

// The record's entries, parsed.
struct Plan {
    std::vector<base::Prefix> gateways;  // as given, not masked
    std::vector<base::Addr> dns;
    std::vector<base::Prefix> routes;  // masked, each once
    uint32_t mtu = 1500;
    bool routed(int family) const;
    bool hasGateway(int family) const;
    std::vector<base::Prefix> gatewaysOf(int family) const;
    std::vector<base::Prefix> routesOf(int family) const;
    std::vector<base::Addr> dnsOf(int family) const;
};
// Fails on an entry that does not parse ("invalid gateway …" and so on).
base::Result<Plan> planFor(const Config& c);

// The IP interface settings of one family that the set-up and the outbound
// guard read and write.
struct IpInterface {
    bool routerDiscovery = true;
    uint32_t dadTransmits = 1;
    bool managedAddressConfiguration = true;
    bool otherStatefulConfiguration = true;
    uint32_t mtu = 0;
    bool automaticMetric = true;
    uint32_t metric = 0;
    bool weakHostSend = false;
    bool forwarding = false;
    friend bool operator==(const IpInterface&, const IpInterface&) = default;
};

// The adapter's settings of a family as the set-up leaves them.
IpInterface configured(IpInterface in, const Plan& p, int family);

// The calls the configuration makes on the adapter. Each failure carries the
// system's error number.
class AdapterSystem {
  public:
    virtual ~AdapterSystem() = default;
    // The family's routes on the adapter become exactly the list.
    virtual base::Status setRoutes(int family, const std::vector<base::Prefix>& routes) = 0;
    // The family's addresses on the adapter become exactly the list.
    virtual base::Status setAddresses(int family, const std::vector<base::Prefix>& addrs) = 0;
    virtual base::Result<IpInterface> getInterface(int family) = 0;
    virtual base::Status setInterface(int family, const IpInterface& s) = 0;
    // The family's DNS servers of the adapter, no search domains.
    virtual base::Status setDNS(int family, const std::vector<base::Addr>& servers) = 0;
    virtual void sleep(std::chrono::milliseconds d) = 0;
};

// Sets addresses, routes, interface settings and DNS for IPv4 then IPv6,
// again after a second while the adapter answers kNotFound, at most
// kMaxRetries times. With ipv6Off, IPv6 failures are logged and IPv6 left
// alone.
base::Status configureAdapter(AdapterSystem& sys, const Plan& p, bool ipv6Off);

// The adapter's DNS servers that no other adapter (up, with a gateway) has:
// the ones the proxy core's own resolver must not ask. In the plan's order.
std::vector<base::Addr> tunOnlyDNS(const std::vector<base::Addr>& dns,
                                   const std::vector<base::Addr>& others);

// Windows builds whose DNS Client service queries port 53 only.
inline constexpr uint32_t kLastPort53OnlyBuild = 20347;

// The leak filters Start installs, with what it logs on the way, or the error
// that fails Start.
struct LeakPlan {
    leakFilters filters;
    std::string text;  // the canonical entries joined with ", "
};
base::Result<LeakPlan> leakPlan(const Config& c, const Plan& p, bool ipv6Off, uint32_t build);

// The DNS servers queries to which the leak filters block, as no route of the
// adapter carries them (a warning each).
std::vector<base::Addr> strandedDNS(const Plan& p, const leakFilters& filters);

}  // namespace ovrin::tun
