/*
 * Finds the interface that carries the system's default route and tells its name and kind. Default
 * passes a family's route table and a live lookup to pickDefault, which makes the choice from its
 * arguments alone. DefaultName and Interface ask for IPv4 first, then IPv6, and read the interface
 * row again afterwards, so that second read can fail even though a route was found.
 */
#include "routing/routing.hpp"

namespace ovrin::routing {

DefaultRoute pickDefault(const std::vector<RouteRow>& routes, const InterfaceLookup& lookup) {
    DefaultRoute best;
    uint64_t bestCost = 0;
    for (const auto& r : routes) {
        if (r.dest.bits() != 0) continue;
        auto row = lookup(r.index);
        if (!row || !row->up) continue;
        uint64_t cost = uint64_t(r.metric) + row->metric;
        // bestCost starts at 0, below any cost, so found must be tested first or no route would be
        // taken.
        if (!best.found || cost < bestCost) {
            best = {r.index, r.next, true};
            bestCost = cost;
        }
    }
    return best;
}

namespace {

InterfaceLookup systemLookup() {
    return [](uint32_t index) -> std::optional<IfRow> {
        auto r = interfaceRow(index);
        if (!r) return std::nullopt;
        return *r;
    };
}

}  // namespace

DefaultRoute Default(int family) {
    auto routes = routeTable(family);
    if (!routes) return {};
    return pickDefault(*routes, systemLookup());
}

std::string DefaultName() {
    DefaultRoute d = Default(4);
    if (!d.found) d = Default(6);
    if (!d.found) return "auto";
    // pickDefault puts the interface index into luid, so the cast gives that index back.
    auto row = interfaceRow(static_cast<uint32_t>(d.luid));
    if (!row) return "auto";
    // Sockets are bound by the kernel's name, so that is the name given out.
    return row->name;
}

bool PointToPoint(Luid luid) {
    auto row = interfaceRow(static_cast<uint32_t>(luid));
    if (!row) return false;
    return row->type == kTypePpp || row->type == kTypeWwan || row->type == kTypeWwan2;
}

std::string kindOf(uint32_t type) {
    if (type == kTypeWifi) return "wifi";
    if (type == kTypeWwan || type == kTypeWwan2) return "cellular";
    return "other";
}

std::pair<std::string, bool> Interface() {
    DefaultRoute d = Default(4);
    if (!d.found) d = Default(6);
    if (!d.found) return {"other", false};
    auto row = interfaceRow(static_cast<uint32_t>(d.luid));
    return {row ? kindOf(row->type) : "other", true};
}

}  // namespace ovrin::routing
