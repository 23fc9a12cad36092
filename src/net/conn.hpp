// Stream connections: one interface for plain TCP, for TLS over any stream and
// for streams carried by the proxy core, so that everything above (TLS, HTTP)
// is written once.
//
// Contract: one reader and one writer may run at the same time on different
// threads; interrupt(), close() and the deadline setters are safe from any
// thread. A blocked read or write returns when its deadline passes
// (kDeadlineExceeded), when interrupt() is called (kCanceled) or when the
// peer goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "base/stream.hpp"
#include "net/errors.hpp"

namespace ovrin::net {

// The OS handle of a socket (a file descriptor here, a SOCKET on Windows).
using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// A connection is a base::Stream (so the pipe records and anything else written
// against streams run over it) with interruption, split deadlines and addresses.
class Conn : public base::Stream {
  public:
    // Reads at least one byte; base::kEndOfStream once the peer has finished.
    base::Result<size_t> read(std::span<uint8_t> buf) override = 0;
    // Writes all of `data` or fails.
    base::Status write(std::span<const uint8_t> data) override = 0;
    base::Status write(std::string_view s) {
        return write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    // Ends the sending direction; reading goes on.
    base::Status closeWrite() override = 0;
    // Releases the connection; later calls fail.
    void close() override = 0;
    // Makes blocked and later reads and writes fail with base::kCanceled.
    virtual void interrupt() = 0;

    virtual void setReadDeadline(std::optional<base::SteadyTime> t) = 0;
    virtual void setWriteDeadline(std::optional<base::SteadyTime> t) = 0;
    void setDeadline(std::optional<base::SteadyTime> t) override {
        setReadDeadline(t);
        setWriteDeadline(t);
    }

    virtual std::optional<base::AddrPort> localAddr() const = 0;
    virtual std::optional<base::AddrPort> remoteAddr() const = 0;
    // The OS handle underneath, when there is one.
    virtual Handle handle() const { return kNoHandle; }
};

using ConnPtr = std::unique_ptr<Conn>;

// Interrupts `conn` when `ctx` is done, for as long as the registration lives.
[[nodiscard]] base::Context::Registration interruptOnDone(const base::Context& ctx, Conn& conn);

// The error to report for a failed operation: the context's own error once it
// is done (so callers see "context canceled"/"deadline exceeded"), else `e`.
base::Error contextError(const base::Context& ctx, const base::Error& e);

// Resolves a host name to addresses, in the order to try them.
using Resolver =
    std::function<base::Result<std::vector<base::Addr>>(const base::Context&, const std::string&)>;
// The process's resolver (getaddrinfo), cancellable through the context.
Resolver systemResolver();

// Runs on the socket after it is made and before it connects; may set options
// (binding to an interface, marks). An error aborts that attempt.
using SocketControl = std::function<base::Status(Handle, const base::AddrPort& remote)>;

class Dialer {
  public:
    base::Duration ConnectTimeout{};  // zero: no limit but the context's
    SocketControl Control;            // may be empty
    Resolver Resolve;                 // empty: systemResolver()
    // The TCP congestion control to ask for ("bbr"); empty, or one the system
    // lacks: its default. Linux only: Windows has one system-wide choice.
    std::string Congestion;

    // Resolves `host` (an IP literal is used as it is) and connects to its
    // addresses in turn, splitting the time left between them.
    base::Result<ConnPtr> dial(const base::Context& ctx, const std::string& host,
                               uint16_t port) const;
    base::Result<ConnPtr> dial(const base::Context& ctx, const base::AddrPort& to) const;
};

}  // namespace ovrin::net
