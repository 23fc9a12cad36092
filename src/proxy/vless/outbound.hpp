// The proxy core's "vless" outbound: each connection and UDP flow on a stream
// of its own to the server over REALITY, with the Vision flow when asked.
#pragma once

#include "proxy/outbound.hpp"

namespace ovrin::proxy::vless {

OutboundFactory factory();

}  // namespace ovrin::proxy::vless
