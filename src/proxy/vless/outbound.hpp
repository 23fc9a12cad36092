// The proxy core's "vless" outbound: each connection and UDP flow on a stream
// of its own to the server over REALITY, with the Vision flow when asked.
#pragma once

#include "proxy/outbound.hpp"
#include "proxy/vless/wire.hpp"

namespace ovrin::proxy::vless {

// Every outbound it builds uses these XUDP settings.
OutboundFactory factory(Xudp xudp);

}  // namespace ovrin::proxy::vless
