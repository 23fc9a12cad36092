// The engine interface the tunnel session drives. The session reaches the
// machine (engines, firewall, routes, probes, HTTP senders) only through this;
// the platform modules implement it and tests substitute a fake.
//
// Contract for implementers:
// - Every operation may be called from several threads at once (pipe tasks read
//   Stats, the run task starts and stops engines, the guard task calls Alive and
//   Block). The session never holds its own locks while calling in, so an
//   implementation may block (Probe, engine starts) without stalling requests.
// - Block and Gate are idempotent: switching on what is on, or off what is off,
//   succeeds and changes nothing.
// - Stop with no engine running does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "hosts/send.hpp"

namespace ovrin::connect {
struct Adapter;
struct Tovo;
}  // namespace ovrin::connect

namespace ovrin::session {

// Traffic figures of the running engine.
struct Figures {
    int64_t up = 0;         // bytes sent since the engine started
    int64_t down = 0;       // bytes received since the engine started
    int64_t handshake = 0;  // last WireGuard handshake, Unix seconds; 0 when none or not WireGuard
    friend bool operator==(const Figures&, const Figures&) = default;
};

// The physical interface that holds the default route.
struct Uplink {
    std::string type;  // "wifi", "cellular" or "other"
    bool up = false;   // false when no interface holds a default route
};

// Whose kill switch is kept: the owner (user id text) and the process of
// their desktop program, as the session knew them.
struct Keeper {
    std::string owner;
    uint32_t pid = 0;
    friend bool operator==(const Keeper&, const Keeper&) = default;
};

class Core {
  public:
    virtual ~Core() = default;

    // True while the tunnel's network adapter exists and is up.
    virtual bool Adapter() = 0;
    // True while process pid still runs as owner (the user id text) and is the
    // desktop program.
    virtual bool Alive(uint32_t pid, const std::string& owner) = 0;
    // on: block all traffic outside the tunnel (kill switch); off: remove it.
    virtual base::Status Block(bool on) = 0;
    // A keeper: the kill switch outlives the service. A root-only record names
    // the keeper, and a block that lets through only the service, the tunnel's
    // adapter and what Block lets through stays in force if the service dies
    // (the next start takes it over). None: both removed. Idempotent.
    virtual base::Status Keep(const std::optional<Keeper>& keeper) = 0;
    // on: let traffic leave only through the tunnel while engines are switched;
    // off: remove that.
    virtual base::Status Gate(bool on) = 0;
    virtual Uplink Interface() = 0;
    // An HTTP sender for the backend whose connections leave outside the tunnel.
    virtual hosts::Sender Outside() = 0;
    // Succeeds when a test request to the API host through the running engine
    // succeeds before ctx ends.
    virtual base::Status Probe(const base::Context& ctx, const std::string& host) = 0;
    // Routes prefixes outside the tunnel, replacing the previous set; an empty
    // list removes them. onChange is called (from any thread, without locks held)
    // when the system's default routes change afterwards.
    virtual void Routes(std::vector<base::Prefix> prefixes, std::function<void()> onChange) = 0;
    // Starts WireGuard with UAPI configuration text on the adapter.
    virtual base::Status StartWireGuard(const std::string& uapi,
                                        const connect::Adapter& adapter) = 0;
    // Starts the proxy core for the record on the adapter.
    virtual base::Status StartTovo(const connect::Tovo& tovo, const connect::Adapter& adapter) = 0;
    virtual Figures Stats() = 0;
    // Stops whatever engine runs.
    virtual void Stop() = 0;
    // An HTTP sender whose connections go through the running tunnel.
    virtual hosts::Sender Through() = 0;
};

}  // namespace ovrin::session
