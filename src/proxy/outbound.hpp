// What an outbound of the proxy core is given and what it must do.
//
// The dispatcher hands every TCP connection and every UDP flow of an inbound
// (or of the core's own dials) to exactly one outbound, chosen by the router.
// The outbound gets the destination, the application's side as a stream or a
// packet connection, a context that is cancelled when the instance stops, and
// a dialer that reaches the outbound's server outside the tunnel. The call
// blocks until the connection or flow is done; the dispatcher closes the
// application's side afterwards. Byte counting is the dispatcher's: what the
// outbound reads from the application counts as uplink, what it writes back
// as downlink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netip.hpp"
#include "base/time.hpp"
#include "net/conn.hpp"

namespace ovrin::proxy {

enum class Network : uint8_t { Tcp, Udp };

// The core's log severities (the document's "loglevel").
enum class LogLevel { None, Error, Warning, Info, Debug };
using LogFn = std::function<void(LogLevel, const std::string&)>;

// Where the application (or the core's own dial) wants to go: an IP address,
// or a domain name left for the outbound's server to resolve.
struct Destination {
    Network network = Network::Tcp;
    base::Addr ip;       // valid unless domain is set
    std::string domain;  // non-empty for a name
    uint16_t port = 0;

    static Destination tcp(const base::AddrPort& a) {
        return {Network::Tcp, a.addr(), {}, a.port()};
    }
    static Destination udp(const base::AddrPort& a) {
        return {Network::Udp, a.addr(), {}, a.port()};
    }
    bool isDomain() const { return !domain.empty(); }
    // "1.2.3.4", "::1" or the name.
    std::string host() const { return isDomain() ? domain : ip.toString(); }
    // "tcp:1.2.3.4:80", "udp:[::1]:53", "tcp:example.com:443"
    std::string toString() const;
    friend bool operator==(const Destination&, const Destination&) = default;
};

// One connection or flow as the outbound sees it.
struct Session {
    // Cancelled when the connection must end (the instance stops); outbounds
    // derive their dial and handshake deadlines from it.
    base::Context ctx;
    // Non-zero; the log prefixes every message about this connection with it.
    uint32_t id = 0;
    Destination destination;
    // The application's endpoint, when it came through an inbound (the TUN
    // inbound gives the app's address and port); none for the core's own dials.
    std::optional<base::AddrPort> source;
    std::string inboundTag;  // "tun", or empty for the core's own dials
};

// A datagram read from the application: its length and where the
// application sent it. Within one flow the destination may change from
// datagram to datagram (full cone); the first one is Session::destination.
struct Datagram {
    size_t size = 0;
    base::AddrPort destination;
};

// The application's side of one UDP flow: every datagram one application
// endpoint sends, to any destination. Same threading as net::Conn: one
// reader and one writer at a time, interrupt() and the deadline from anywhere.
class PacketConn {
  public:
    virtual ~PacketConn() = default;
    // One datagram, blocking while none is queued; base::kEndOfStream once
    // the flow ended. One larger than buf is dropped and fails the call
    // (65535 bytes always fit).
    virtual base::Result<Datagram> readFrom(std::span<uint8_t> buf) = 0;
    // A datagram to the application as coming from `from` (any remote; that
    // is what makes the flow full cone). Never blocks; may drop.
    virtual base::Status writeTo(std::span<const uint8_t> payload, const base::AddrPort& from) = 0;
    // Fails blocked and later reads with base::kCanceled.
    virtual void interrupt() = 0;
    // A passed deadline fails reads with net::kIOTimeout.
    virtual void setReadDeadline(std::optional<base::SteadyTime> t) = 0;
};

// Time-outs of one proxied connection (the core's policy for user level 0).
struct Timeouts {
    base::Duration idle = std::chrono::seconds(300);        // nothing moved either way
    base::Duration uplinkOnly = std::chrono::seconds(1);    // quiet after the server finished
    base::Duration downlinkOnly = std::chrono::seconds(1);  // quiet after the app finished
    base::Duration handshake = std::chrono::seconds(60);    // dial and protocol set-up
};

class Outbound {
  public:
    virtual ~Outbound() = default;
    // A TCP connection: `app` reads what the application sent (ending with
    // base::kEndOfStream after its FIN) and writes what goes back;
    // app.closeWrite() sends the application a FIN while reading goes on.
    // Returns when both directions are done or one failed; the error is
    // logged by the dispatcher ("connection closed") and ends only this
    // connection.
    virtual base::Status handleTcp(const Session& s, net::Conn& app) = 0;
    // A UDP flow; returns when the flow ends (an idle time-out, the
    // application side ending, the server's side failing, cancellation).
    virtual base::Status handleUdp(const Session& s, PacketConn& app) = 0;
};

// What an outbound is built with.
struct OutboundEnv {
    // The core's default dialer, to reach the outbound's server: every socket
    // it opens passes the registered socket controllers before it connects
    // (binding it to the physical interface so it does not loop into the
    // adapter), and names resolve outside the tunnel.
    const net::Dialer* dialer = nullptr;
    // The same socket controllers, for a UDP socket the outbound opens itself.
    net::SocketControl udpControl;
    Timeouts timeouts;
    // The core's log, filtered by the document's level; may be empty.
    LogFn log;
};

// Builds an outbound from its object in the document ("protocol", "settings",
// "streamSettings", "tag"). A member it does not understand is an error:
// the document is refused rather than half obeyed.
using OutboundFactory = std::function<base::Result<std::unique_ptr<Outbound>>(
    const base::json::Value& outbound, const OutboundEnv& env)>;

// The outbound protocols an instance may use, by "protocol" name. The core
// knows "blackhole" itself; the product adds "vless".
using Protocols = std::map<std::string, OutboundFactory, std::less<>>;

// Copies both ways between the application and a server-side stream until
// both directions ended, passing each end's FIN on with closeWrite(). `idle`
// without a byte either way ends the connection with net::kIOTimeout; once
// one direction ended, the other may stay quiet only `downlinkOnly` (the
// application finished) or `uplinkOnly` (the server finished).
// Cancelling s.ctx interrupts both. Neither stream is closed.
base::Status relay(const Session& s, net::Conn& app, net::Conn& server, const Timeouts& t);

}  // namespace ovrin::proxy
