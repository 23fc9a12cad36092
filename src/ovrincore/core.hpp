// The engine runner: the one engine that may run at a time and what the
// platform core needs around it. This half runs the WireGuard engine: our
// user-space device on the TUN adapter, its UDP sockets kept on the physical
// interface as the default route moves, the traffic figures, the check that
// the adapter is up, and the socket hook and resolver that keep the service's
// own traffic outside the tunnel.
//
// Every start, stop and figures read takes the one process-wide runner mutex;
// probes run outside it. Errors carry the prefix "ovrincore: " where they are
// the runner's own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "net/conn.hpp"
#include "proto/config.hpp"

namespace ovrin::ovrincore {

extern const base::Error kAlreadyRunning;  // "ovrincore: already running"
extern const base::Error kTunnelDNS;       // "ovrincore: a DNS server of the tunnel"

// Adapters that count as ours when the tunnel index is not known.
inline constexpr const char* kTunnelDescription = "OVRIN VPN Tunnel";
inline constexpr const char* kTunnelFriendlyName = "OVRIN VPN";

// ---- traffic figures ---------------------------------------------------------

struct Figures {
    int64_t up = 0;
    int64_t down = 0;
    int64_t handshake = 0;  // Unix seconds of the newest handshake, 0 for none
    friend bool operator==(const Figures&, const Figures&) = default;
};

// Sums "tx_bytes=" into up and "rx_bytes=" into down over every peer of a
// get-operation text; the largest "last_handshake_time_sec=" wins.
// Unparsable numbers count as 0.
Figures scanGet(std::string_view text);
// {"down":…,"up":…,"wgHandshakeAt":…}
std::string figuresJSON(const Figures& f);
// The reverse, missing members counting as 0.
base::Result<Figures> parseFigures(std::string_view json);

// ---- the runner ----------------------------------------------------------------

// Creates the TUN adapter from the description, runs the WireGuard device on
// it with the configuration text, and keeps its sockets on the physical
// interface. Fails with kAlreadyRunning while an engine runs; a failure after
// the adapter exists closes it again.
base::Status StartWireGuard(const std::string& uapi, const proto::Adapter& adapter);
// Stops whichever engine runs; nothing when none does.
void Stop();
// The figures as JSON; zeros when nothing runs. Never fails.
std::string Stats();
// True while a WireGuard device runs.
bool WireGuardRunning();

// The tunnel adapter's index while it runs (0 when unknown).
uint32_t tunnelIndex();
// The first adapter whose friendly name is ours (0 when none).
uint32_t tovoTunIndex();
// The family's (4 or 6) default-route interface other than `exclude`, on an
// operationally up interface, lowest route + interface metric; 0 when none.
uint32_t defaultInterface(int family, uint32_t exclude);
// The IPv4 default interface outside the tunnel; 0 when none.
uint32_t PhysicalInterface();
// The adapter is up and holds the two IPv4 half routes.
bool AdapterUp();

// What the WireGuard sockets are bound to, per family (index 0 = IPv4).
struct Binding {
    bool bound = false;  // never bound yet
    uint32_t index = 0;
    bool blackhole = false;
    friend bool operator==(const Binding&, const Binding&) = default;
};
std::array<Binding, 2> boundInterfaces();

// The socket hook that keeps a socket outside the tunnel: binds it to the
// physical interface and marks it as the service's own. No interface, no
// change. network is "tcp4", "udp6" and so on.
base::Status OutsideTunnel(std::string_view network, std::string_view address, net::Handle fd);
// OutsideTunnel for the dialers of the net module.
net::SocketControl outsideControl();

// ---- name resolution --------------------------------------------------------------

// One datagram conversation with one peer.
class Datagram {
  public:
    virtual ~Datagram() = default;
    virtual base::Status write(std::span<const uint8_t> d) = 0;
    // One datagram, waiting until the context ends.
    virtual base::Result<size_t> read(const base::Context& ctx, std::span<uint8_t> buf) = 0;
    virtual void close() = 0;
};

// A UDP socket connected to `to`; control runs on it before it connects.
base::Result<std::unique_ptr<Datagram>> udpDial(const base::AddrPort& to,
                                                const net::SocketControl& control = {});

// The resend-once wrapper: every write is written again, once, `delay` later
// (the second result is ignored), so one lost query does not cost the whole
// resolver time-out through a tunnel that is just coming up.
std::unique_ptr<Datagram> again(std::unique_ptr<Datagram> inner,
                                std::chrono::milliseconds delay = std::chrono::seconds(1));

// How the resolver reaches one DNS server.
using DatagramDial =
    std::function<base::Result<std::unique_ptr<Datagram>>(const base::AddrPort& server)>;

// Asks the servers in turn for the host's A (and, unless v4only, AAAA)
// records over UDP. A literal address is given back as it is.
net::Resolver stubResolver(std::vector<base::AddrPort> servers, DatagramDial dial, bool v4only);

// The resolver of the service's traffic outside the tunnel: the system's DNS
// servers, dialed with OutsideTunnel; a server that only the tunnel adapter
// has fails with kTunnelDNS.
net::Resolver outsideResolver();

// The WireGuard probe: resolves host through the tunnel's DNS server `dns`
// ("addr:53"), connects over IPv4 to port 443 and completes a verified TLS
// handshake, all bounded by ctx.
base::Status ProbeWireGuard(const base::Context& ctx, const std::string& host,
                            const std::string& dns);

}  // namespace ovrin::ovrincore
