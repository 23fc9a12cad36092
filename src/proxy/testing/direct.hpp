// Test-only: an outbound that goes straight to each destination from this
// machine, through the core's dialer and socket controllers. Tests put it in
// place of the product's "vless" so the whole core runs without a server.
#pragma once

#include "proxy/outbound.hpp"

namespace ovrin::proxy::testing {

// Ignores the outbound's settings (it stands in for any protocol).
OutboundFactory directFactory();

}  // namespace ovrin::proxy::testing
