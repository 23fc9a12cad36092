// The platform core under the tunnel session: firewall block and gate, the
// routes that bypass the tunnel and their watch, the physical interface, and
// the owner's liveness.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/netip.hpp"
#include "wincore/firewall.hpp"
#include "wincore/timer.hpp"
#include "winnet/winnet.hpp"

namespace ovrin::wincore {

inline constexpr uint32_t kRouteMetric = 2776;
// Routes made by network management carry this protocol mark.
inline constexpr uint8_t kRouteProtocol = 3;
inline constexpr auto kRouteDebounce = std::chrono::seconds(2);
inline constexpr int64_t kProbeBudgetMs = 5000;
// The desktop program's executable file name (compared without case).
inline constexpr const char* kDesktopImage = "OVRIN VPN";
// The friendly name of the tunnel adapter.
inline constexpr const char* kAdapterName = "OVRIN VPN";

struct Hop {
    winnet::Luid LUID = 0;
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
int64_t millis(const base::Context& ctx,
               base::SteadyTime now = base::SteadyClock::now());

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
    std::unique_ptr<winnet::Watch> watch_;
    std::mutex mu_;
    Timer timer_;
    bool off_ = false;
};

class Core {
public:
    struct Options {
        // The desktop program's executable; empty: "OVRIN VPN" beside ours.
        std::string desktopExecutable;
        std::chrono::steady_clock::duration debounce = kRouteDebounce;
    };
    Core();
    explicit Core(Options o);
    ~Core();

    // Interface the proxy core's outbound traffic leaves by; empty = DefaultName.
    std::string Bind;

    bool Adapter();
    bool Alive(uint32_t pid, const std::string& owner);
    base::Status Block(bool on);
    base::Status Gate(bool on);
    std::pair<std::string, bool> Interface();
    void Routes(const std::vector<base::Prefix>& prefixes, std::function<void()> onChange);

private:
    Options opts_;
    std::mutex mu_;
    std::string running_;
    std::string dns_;
    std::unique_ptr<Installed> gated_;
    std::unique_ptr<Installed> block_;
    ourRoutes routes_;
};

// The owner (user id as text) and the executable path of a process.
base::Result<std::string> processOwner(uint32_t pid);
base::Result<std::string> processImage(uint32_t pid);
// The path of the running executable.
std::string selfExecutable();

}  // namespace ovrin::wincore
