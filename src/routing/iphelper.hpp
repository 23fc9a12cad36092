// The machine's routing and interface tables: the small seam under the
// default-route questions, the bypass routes and the TUN device set-up.
// Linux: rtnetlink in the caller's network namespace. An interface's "LUID"
// is its index there; Linux has no interface metric, so it counts as 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace ovrin::routing {

using Luid = uint64_t;

// Interface types as the system reports them (IANA ifType numbers).
inline constexpr uint32_t kTypeEthernet = 6;
inline constexpr uint32_t kTypePpp = 23;
inline constexpr uint32_t kTypeLoopback = 24;
inline constexpr uint32_t kTypeWifi = 71;
inline constexpr uint32_t kTypeWwan = 243;
inline constexpr uint32_t kTypeWwan2 = 244;

struct RouteRow {
    int family = 4;  // 4 or 6
    base::Prefix dest;
    base::Addr next;  // unspecified when the route has no gateway
    uint32_t index = 0;
    uint32_t metric = 0;
    uint8_t protocol = 0;
};

struct IfRow {
    uint32_t index = 0;
    std::string name;
    std::string alias;  // the friendly name; the name when none is set
    bool up = false;    // operationally up
    uint32_t type = kTypeEthernet;
    uint32_t mtu = 0;
    uint32_t metric = 0;
};

base::Result<std::vector<RouteRow>> routeTable(int family);
base::Result<std::vector<IfRow>> interfaces();
base::Result<IfRow> interfaceRow(uint32_t index);
base::Result<IfRow> interfaceByName(std::string_view name);

base::Status addRoute(const RouteRow& r);
base::Status deleteRoute(const RouteRow& r);
base::Status addAddress(uint32_t index, const base::Prefix& p);
base::Status deleteAddress(uint32_t index, const base::Prefix& p);
base::Result<std::vector<base::Prefix>> addresses(uint32_t index, int family);
// Sets the MTU (when not 0), the friendly name (when not empty) and brings the
// link up.
base::Status setLink(uint32_t index, uint32_t mtu, std::string_view alias);

// A change notification, delivered on a thread of its own until destroyed.
class Watch {
  public:
    virtual ~Watch() = default;
};
// Calls f, on the watch's thread, whenever the default routes may have
// changed: a default route came or went, or a link or an address changed
// (which can take routes with it unannounced). Several changes read at once
// give one call; f looks the tables up itself.
base::Result<std::unique_ptr<Watch>> watchDefault(std::function<void()> f);

}  // namespace ovrin::routing
