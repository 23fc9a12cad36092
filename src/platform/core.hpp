// The platform core under the tunnel session: firewall block and gate, the
// routes that bypass the tunnel and their watch, the physical interface, and
// the owner's liveness.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "firewall/firewall.hpp"
#include "hosts/send.hpp"
#include "platform/timer.hpp"
#include "routing/routing.hpp"
#include "session/core.hpp"

namespace ovrin::platform {

inline constexpr uint32_t kRouteMetric = 2776;
// Routes made by network management carry this protocol mark.
inline constexpr uint8_t kRouteProtocol = 3;
inline constexpr auto kRouteDebounce = std::chrono::seconds(2);
inline constexpr int64_t kProbeBudgetMs = 5000;
// The desktop program's executable file name (compared without case): "OVRIN
// VPN" on Linux, "OVRIN VPN.exe" on Windows.
extern const char* const kDesktopImage;
// The friendly name of the tunnel adapter.
inline constexpr const char* kAdapterName = "OVRIN VPN";

struct Hop {
    routing::Luid LUID = 0;
    base::Addr Next;
    friend bool operator==(const Hop&, const Hop&) = default;
};
using Hops = std::map<int, Hop>;  // family (4, 6) -> hop

// The physical default routes: a route with an unspecified next hop counts
// only on a point-to-point interface.
Hops hops();
// Removes every bypass route (metric 2776, our protocol mark, not a default
// route) of both families. Errors are ignored.
void Purge();
// The milliseconds left before the context's deadline (at least 1), or the
// default probe budget without one.
int64_t millis(const base::Context& ctx, base::SteadyTime now = base::SteadyClock::now());

// The bypass routes and the watch on the default route.
class ourRoutes {
  public:
    explicit ourRoutes(std::chrono::steady_clock::duration debounce = kRouteDebounce)
        : debounce_(debounce) {}
    ~ourRoutes();
    void set(const std::vector<base::Prefix>& prefixes, std::function<void()> onChange);

  private:
    std::chrono::steady_clock::duration debounce_;
    std::mutex ops_;
    std::unique_ptr<routing::Watch> watch_;
    std::mutex mu_;
    Timer timer_;
    bool off_ = false;
};

// The proxy core's request and probe, as the engine runner offers them.
using TovoFetchFn = std::function<base::Result<std::string>(
    const std::string& method, const std::string& url, const std::string& headersJson,
    const std::string& body, int64_t timeoutMs)>;
using TovoProbeFn =
    std::function<base::Status(const std::string& host, int port, int64_t timeoutMs)>;

// A sender that makes every request through the proxy core (the address hint
// is ignored, the body always collected).
hosts::Sender tovoSender(TovoFetchFn fetch);

extern const base::Error kNothingRuns;  // "nothing runs"

// The WireGuard probe: resolves host over IPv4 only through the tunnel's DNS
// server `dns`, connects to port 443 and completes a verified TLS handshake,
// all bounded by ctx. Its sockets carry the service's mark.
base::Status ProbeWireGuard(const base::Context& ctx, const std::string& host,
                            const base::AddrPort& dns);

// The tunnel adapter is up and holds the two IPv4 half routes.
bool AdapterUp();
// The tunnel adapter's name in firewall conditions.
std::string tunnelInterface();
// Firewall conditions on the adapter hold the adapter of the moment (Windows:
// its LUID), not its name (Linux).
extern const bool kTunnelFixedAtInstall;

// The record of a kept kill switch: OVRIN_KEEP_PATH, or the platform's place
// (Linux: /run/ZizerOVU-killswitch/kept-<netns inode>.json, gone at a reboot like the table
// it describes).
std::filesystem::path keptRecord();
std::filesystem::path defaultKeptRecord();
// Removes a kept kill switch that no process holds: its block and its record.
// The way out when the service can no longer start, and part of uninstall.
base::Status ReleaseKept(const std::filesystem::path& record = keptRecord());

// The engine starts (StartWireGuard, StartTovo), Stats and Stop belong to the
// engine runner and are added on top of this class.
class Core : public session::Core {
  public:
    struct Options {
        // The desktop program's executable; empty: "OVRIN VPN" beside ours.
        std::string desktopExecutable;
        std::chrono::steady_clock::duration debounce = kRouteDebounce;
        // Where a kept kill switch is recorded; empty: keptRecord().
        std::filesystem::path keptRecord;
        // The tunnel's adapter as the firewall names it; empty: ours.
        std::string tunnel;
    };
    Core();
    explicit Core(Options o);
    ~Core();

    // Interface the proxy core's outbound traffic leaves by; empty = DefaultName.
    std::string Bind;

    bool Adapter() override;
    bool Alive(uint32_t pid, const std::string& owner) override;
    base::Status Block(bool on) override;
    base::Status Keep(const std::optional<session::Keeper>& keeper) override;
    base::Status Gate(bool on) override;
    // The kill switch an earlier process kept when it ended without lifting
    // it: its record, while its block is still in force. A record whose block
    // is gone (a reboot, removed by hand) is removed and gives nothing.
    std::optional<session::Keeper> Kept();
    session::Uplink Interface() override;
    base::Status Probe(const base::Context& ctx, const std::string& host) override;
    void Routes(std::vector<base::Prefix> prefixes, std::function<void()> onChange) override;
    // The backend sender outside the tunnel.
    hosts::Sender Outside() override;
    // The backend sender through the running tunnel.
    hosts::Sender Through() override;

  protected:
    struct TovoEngine {
        TovoFetchFn fetch;
        TovoProbeFn probe;
    };
    // Called by the engine starts once an engine is up: "wireguard" with the
    // adapter's first DNS server, or "tovo" with the proxy core's request and
    // probe; an empty engine when it stopped.
    void setRunning(std::string engine, const std::vector<std::string>& adapterDNS = {},
                    TovoEngine tovo = {});

  private:
    Options opts_;
    std::mutex mu_;
    std::string running_;
    std::string dns_;
    TovoEngine tovo_;
    std::unique_ptr<firewall::Installed> gated_;
    std::unique_ptr<firewall::Installed> block_;
    std::unique_ptr<firewall::Installed> keep_;
    ourRoutes routes_;
};

// The executable path of a process (an executable replaced on disk still
// gives its own path).
base::Result<std::string> processImage(uint32_t pid);
// The path of the running executable.
std::string selfExecutable();

}  // namespace ovrin::platform
