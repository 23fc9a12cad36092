// The user-space packet stack on a TUN device: every TCP connection and UDP
// flow the system sends into the device is terminated here and handed to a
// ConnectionHandler, whatever its destination; pings are answered by the stack
// itself. What the handler gets behaves like sockets: TcpConn is a net::Conn
// (read, write, half-close, close, reset, deadlines), UdpConn carries whole
// datagrams, each marked with the destination the application sent it to.
//
// The protocol work is done by the sans-IO Core (core.hpp); this is the thin
// driver that runs it on a device: one read task, one timer task, and one
// task per connection or flow that calls the handler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "net/conn.hpp"
#include "stack/counters.hpp"
#include "stack/errors.hpp"
#include "tun/tun.hpp"

namespace ovrin::stack {

enum class Network : uint8_t { Tcp, Udp };

// Where the application wanted to go.
struct Destination {
    Network network = Network::Tcp;
    base::AddrPort address;
    // "tcp:1.2.3.4:80", "udp:[::1]:53"
    std::string toString() const;
};

// One TCP connection terminated by the stack. localAddr() is the destination
// the application dialled, remoteAddr() the application's own endpoint.
//
// read() gives base::kEndOfStream once the application sent its FIN, the
// connection's error (kReset, kTimedOut, ...) when it died before that.
// write() returns once all bytes are queued for sending (the send buffer is
// bounded; a full one blocks), closeWrite() sends a FIN after them. close()
// discards unread data and ends the connection gracefully (a FIN, then at most
// 30 s of waiting for the application's acknowledgement), or with a reset when
// unread data was discarded. Deadlines fail blocked and later calls with
// net::kIOTimeout; interrupt() fails them with base::kCanceled.
class TcpConn : public net::Conn {
  public:
    // Sends a reset and ends the connection at once.
    virtual void reset() = 0;
};

// A datagram read from a flow: its length and the destination the
// application sent it to.
struct Datagram {
    size_t size = 0;
    base::AddrPort destination;
};

// One UDP flow: every datagram one application endpoint sends, to any
// destination (full cone). Replies may come from any remote endpoint.
class UdpConn {
  public:
    virtual ~UdpConn() = default;
    // One datagram, blocking while none is queued; base::kEndOfStream once
    // closed and drained. A datagram larger than buf is dropped and fails the
    // call with kShortBuffer (a 65535-byte buffer always fits).
    virtual base::Result<Datagram> readFrom(std::span<uint8_t> buf) = 0;
    // Sends payload to the application as a datagram from `from`; without
    // one, from the flow's first destination. Larger than the MTU: sent in
    // fragments. Never blocks.
    virtual base::Status writeTo(std::span<const uint8_t> payload,
                                 const std::optional<base::AddrPort>& from) = 0;
    // Ends the flow; a later datagram from the application starts a new one.
    virtual void close() = 0;
    // Fails blocked and later reads with base::kCanceled.
    virtual void interrupt() = 0;
    // A passed read deadline fails reads with net::kIOTimeout.
    virtual void setReadDeadline(std::optional<base::SteadyTime> t) = 0;
    // The flow's first destination.
    virtual base::AddrPort localAddr() const = 0;
    // The application's endpoint.
    virtual base::AddrPort remoteAddr() const = 0;
};

// A client UDP socket on an ephemeral port of the stack's own addresses.
class UdpSocket {
  public:
    virtual ~UdpSocket() = default;
    // One datagram and its sender, blocking while none is queued; cut to buf
    // when larger. kClosedPipe once closed.
    virtual base::Result<std::pair<size_t, base::AddrPort>> readFrom(std::span<uint8_t> buf) = 0;
    // Sends from the first of the stack's addresses of to's family.
    virtual base::Result<size_t> writeTo(std::span<const uint8_t> payload,
                                         const base::AddrPort& to) = 0;
    virtual void close() = 0;
    virtual void setReadDeadline(std::optional<base::SteadyTime> t) = 0;
    // The first address with the socket's port.
    virtual base::AddrPort localAddr() const = 0;
};

using Connection = std::variant<std::shared_ptr<TcpConn>, std::shared_ptr<UdpConn>>;

class ConnectionHandler {
  public:
    virtual ~ConnectionHandler() = default;
    // Called on a task of its own for every TCP connection whose handshake
    // completed and for every new UDP flow. The call may block for as long as
    // the connection lives; the stack closes the connection when it returns.
    virtual void HandleConnection(Connection conn, Destination destination) = 0;
};

class Stack {
  public:
    virtual ~Stack() = default;
    // Resets every TCP connection, ends every UDP flow, stops the timers and
    // waits for the handler tasks to return. The read task ends when the
    // device is closed, which is the caller's to do after this; destroying
    // the stack waits for it. Idempotent.
    virtual base::Status Close() = 0;
    // Client use: a TCP connection from one of the stack's addresses to
    // `remote`, once its handshake completed; kRefused, kUnreachable,
    // kTimedOut or the context's error otherwise.
    virtual base::Result<std::shared_ptr<TcpConn>> DialTCP(const base::Context& ctx,
                                                           const base::AddrPort& remote) = 0;
    // Client use: a UDP socket.
    virtual base::Result<std::shared_ptr<UdpSocket>> DialUDP() = 0;
    // Processes one packet as if it had been read from the device.
    virtual void Input(std::span<const uint8_t> packet) = 0;
    // Starts the read task (reading until the device fails) and the timers.
    virtual void Start() = 0;
    // A snapshot of the stack's counters.
    virtual Counters counters() const = 0;
};

struct Options {
    // The largest packet written to the device.
    uint32_t mtu = 1500;
    // Check every checksum (otherwise only those of reassembled packets) and
    // offer timestamps.
    bool verify = false;
    // Answer IPv6 TCP and UDP with refusals and ignore IPv6 pings.
    bool refuseIPv6 = false;
    // The stack's own addresses, for client use (DialTCP, DialUDP; pings to
    // them are answered without a handler).
    std::vector<base::Addr> addresses;
};

// `handler` and `tun` must outlive the stack; without a handler (client use)
// TCP connections from the device are refused and UDP datagrams not for a
// socket dropped. ctx carries the log context.
base::Result<std::unique_ptr<Stack>> NewStack(const base::Context& ctx, ConnectionHandler* handler,
                                              ovrin::tun::Tun& tun, const Options& options);

}  // namespace ovrin::stack
