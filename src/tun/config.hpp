// The TUN inbound's configuration record, its builder from the inbound's
// "settings" object, and the process-wide outbound interface tracker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "routing/iphelper.hpp"

namespace ovrin::tun {

struct Config {
    std::string Name;
    uint32_t MTU = 0;
    std::vector<std::string> Gateway;
    std::vector<std::string> DNS;
    uint32_t UserLevel = 0;
    std::vector<std::string> AutoSystemRoutingTable;
    std::string AutoOutboundsInterface;
    std::string Desc;
    bool AutoSystemDnsToGateway = false;
    std::vector<std::string> AutoSystemWfpBlockLeak;  // expanded, canonical
};

// What the builder asks of the system; tests give their own.
struct BuildEnv {
    std::function<base::Result<std::vector<std::string>>()> interfaceNames;
    // A number drawn uniformly from [lo, hi].
    std::function<base::Result<uint32_t>(uint32_t lo, uint32_t hi)> random;
};
BuildEnv systemBuildEnv();

base::Result<Config> buildConfig(const base::json::Value& settings,
                                 const BuildEnv& env = systemBuildEnv());

// The interface the proxy core's own sockets must leave by.
struct Chosen {
    uint32_t index = 0;
    std::string name;
    friend bool operator==(const Chosen&, const Chosen&) = default;
};

// One default-route row as the tracker sees it.
struct Candidate {
    uint32_t index = 0;
    uint32_t cost = 0;  // route metric + interface metric
    bool wireless = false;
};
// The cheapest wireless candidate, else the cheapest other one; ties go to the
// first seen.
std::optional<uint32_t> chooseInterface(const std::vector<Candidate>& rows);

class InterfaceUpdater {
  public:
    InterfaceUpdater(uint32_t tunIndex, std::string fixedName)
        : tunIndex_(tunIndex), fixedName_(std::move(fixedName)) {}
    std::optional<Chosen> Get();
    void Update();

  private:
    std::mutex mu_;
    uint32_t tunIndex_;
    std::string fixedName_;
    std::optional<Chosen> iface_;
};

// The process-wide tracker: set by a start with an outbound interface, never
// cleared.
std::shared_ptr<InterfaceUpdater> tracker();
void setTracker(std::shared_ptr<InterfaceUpdater> t);

// The proxy core's log, as the TUN code uses it.
enum class Severity { Error, Warning, Info, Debug };
using LogFn = std::function<void(Severity, const std::string&)>;
void setLog(LogFn f);
void log(Severity s, const std::string& text);

}  // namespace ovrin::tun
