// Questions about the physical default route, asked by both programs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routing/iphelper.hpp"

namespace ovrin::routing {

struct DefaultRoute {
    Luid luid = 0;
    base::Addr next;
    bool found = false;
};

// The family's default route (prefix length 0) on an operationally up
// interface with the lowest route + interface metric; the first wins ties.
DefaultRoute Default(int family);

// The friendly name of the interface of the IPv4 default route, else the IPv6
// one; "auto" when there is neither.
std::string DefaultName();

// True for point-to-point interfaces (types 23, 243, 244).
bool PointToPoint(Luid luid);

// The physical interface's kind: "wifi", "cellular" or "other", and whether a
// default route exists at all.
std::pair<std::string, bool> Interface();

// The choice of Default over given tables (pure).
using InterfaceLookup = std::function<std::optional<IfRow>(uint32_t index)>;
DefaultRoute pickDefault(const std::vector<RouteRow>& routes, const InterfaceLookup& lookup);

// The kind text of an interface type.
std::string kindOf(uint32_t type);

}  // namespace ovrin::routing
