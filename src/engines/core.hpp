// The engine runner: the one engine that may run at a time and what the
// platform core needs around it. This half runs the WireGuard engine: our
// user-space device on the TUN adapter, its UDP sockets kept on the physical
// interface as the default route moves, and the traffic figures. The check
// that the adapter is up, the socket hooks, resolvers and the WireGuard probe
// belong to the platform core (platform/core.hpp, platform/outside.hpp).
//
// Every start, stop and figures read takes the one process-wide runner mutex;
// probes run outside it. Errors carry the prefix "ovrincore: " where they are
// the runner's own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "connect/config.hpp"
#include "session/core.hpp"

namespace ovrin::wg {
class Device;
}

namespace ovrin::engines {

extern const base::Error kAlreadyRunning;  // "ovrincore: already running"

// ---- traffic figures ---------------------------------------------------------

using session::Figures;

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
base::Status StartWireGuard(const std::string& uapi, const connect::Adapter& adapter);
// Stops whichever engine runs; nothing when none does.
void Stop();
// The figures as JSON; zeros when nothing runs. Never fails.
std::string Stats();
// True while a WireGuard device runs.
bool WireGuardRunning();

// The tunnel adapter's index while it runs (0 when unknown).
uint32_t tunnelIndex();
// The family's (4 or 6) default-route interface other than `exclude`, on an
// operationally up interface, lowest route + interface metric; 0 when none.
uint32_t defaultInterface(int family, uint32_t exclude);

// What the WireGuard sockets are bound to, per family (index 0 = IPv4).
struct Binding {
    bool bound = false;  // never bound yet
    uint32_t index = 0;
    bool blackhole = false;
    friend bool operator==(const Binding&, const Binding&) = default;
};
std::array<Binding, 2> boundInterfaces();

namespace detail {
// Per platform: lets the firewall recognise the device's sockets as the
// service's (before the device is up), and hands a stopped device's memory back.
base::Status markSockets(wg::Device& dev);
void releaseMemory();
}  // namespace detail

}  // namespace ovrin::engines
