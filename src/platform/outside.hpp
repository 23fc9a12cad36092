// Sockets of the service outside and inside the tunnel, and the small DNS
// client the probes and the outside sender resolve with.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/netip.hpp"
#include "net/conn.hpp"

namespace ovrin::platform {

// The interface index of the tunnel adapter (found by its name); 0 when none.
uint32_t adapterIndex();

// The interface index of the IPv4 default route that is not the tunnel
// adapter's; 0 when there is none.
uint32_t PhysicalInterface();

// Socket hook that keeps a socket outside the tunnel: bound to the physical
// interface (none bound when there is none) and marked as the service's.
base::Status OutsideTunnel(net::Handle fd, const base::AddrPort& remote);
// Socket hook that only marks the socket as the service's (through the tunnel).
base::Status ServiceSocket(net::Handle fd, const base::AddrPort& remote);

extern const base::Error kTunnelDNS;  // "ovrincore: a DNS server of the tunnel"

// Asks one DNS server for the addresses of name (A, then AAAA unless v4only)
// over UDP, sending each query once more after a second without answer.
base::Result<std::vector<base::Addr>> askDNS(const base::Context& ctx, const base::AddrPort& server,
                                             const std::string& name,
                                             const net::SocketControl& hook, bool v4only);

// A resolver that asks only `server`.
net::Resolver serverResolver(base::AddrPort server, net::SocketControl hook, bool v4only);
// The machine's own DNS servers, asked outside the tunnel; servers of the
// tunnel adapter are refused.
net::Resolver outsideResolver();

}  // namespace ovrin::platform
