// One running proxy core: the document's TUN inbound on the packet stack, the
// dispatcher that routes each connection by the field rules to an outbound,
// the counters, and the core's own dials through the same outbounds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/conn.hpp"
#include "proxy/document.hpp"
#include "proxy/outbound.hpp"

namespace ovrin::proxy {

struct Options {
    // The outbound protocols the document may use besides "blackhole".
    Protocols protocols;
    // Resolves names for the core's own sockets; empty: the system's.
    net::Resolver resolver;
    // Where the log goes (filtered by the document's level); empty: nowhere.
    LogFn log;
    tun::BuildEnv buildEnv = tun::systemBuildEnv();
    // The TUN inbound refuses IPv6 (the engine runner asks it of every
    // stealth tunnel).
    bool refuseIPv6 = false;
};

class Instance {
  public:
    virtual ~Instance() = default;
    // Opens the TUN inbound: the adapter, the interface tracker, the stack.
    virtual base::Status start() = 0;
    // Ends every connection and flow, then closes the inbound; idempotent.
    virtual base::Status close() = 0;
    // A TCP connection to host:port (an IP literal or a name) through the
    // router and the outbounds, as the application's would go. It returns at
    // once; the outbound's own failure shows as the end of the stream.
    virtual base::Result<net::ConnPtr> dial(const base::Context& ctx, const std::string& host,
                                            uint16_t port) = 0;
    // Every counter with its value, in name order.
    virtual void visitCounters(
        const std::function<void(const std::string& name, uint64_t value)>& f) const = 0;
    // The adapter's interface index once started.
    virtual uint32_t tunIndex() const = 0;
};

// Reads the document and builds the outbounds; nothing is opened until start().
base::Result<std::unique_ptr<Instance>> newInstance(std::string_view document, Options options);

extern const base::Error kUnknownProtocol;  // "proxy: unknown outbound protocol"

}  // namespace ovrin::proxy
