// The service as the system's service manager knows it: installing, stopping
// and removing it, the system log, and telling the manager how a start goes.
// On Linux the manager is systemd and the log is the journal (syslog); on
// Windows the service control manager and the Application event log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace ovrin::service {

inline constexpr std::string_view kName = "ZizerOVU";
inline constexpr std::string_view kDisplayName = "OVRIN VPN";
inline constexpr std::string_view kDescription = "Runs the OVRIN VPN tunnel.";

extern const base::Error kNoManager;   // "systemd is not running"
extern const base::Error kDidNotStop;  // "the service did not stop"

// Where the manager lives. The defaults are the machine's; tests point them
// elsewhere.
struct Manager {
    // Windows: the service's name and event source (tests use their own).
    std::string name{kName};
    std::filesystem::path unitDir = "/etc/systemd/system";
    std::string systemctl = "/usr/bin/systemctl";
    // Exists exactly when systemd is the running init system.
    std::filesystem::path booted = "/run/systemd/system";
    // The executable the unit starts; empty means this program.
    std::filesystem::path executable;
    std::chrono::milliseconds stopWait{30000};
    // Removes what an earlier run left behind (bypass routes); may be empty.
    std::function<void()> purge;

    std::filesystem::path unitPath() const;
};

// The executable path as a Windows command line holds it.
using base::quoteArg;

// The unit file for the executable at `exe`; fails when the path cannot be
// written in a unit.
base::Result<std::string> unitText(const std::filesystem::path& exe);

// Writes (or rewrites) and enables the unit, then starts it; a running
// service is left running.
base::Status install(const Manager& m = {});
// Stops the service and waits for its process to end; nothing to do when it
// is not installed.
base::Status stop(const Manager& m = {});
// Stops the service, cleans up and removes the unit.
base::Status uninstall(const Manager& m = {});

// The event text for a failure: "what: error N" when the error carries an
// operating-system error number, else what alone.
std::string reportText(std::string_view what, const base::Error& err);
// Writes a failure to the system log under the name kName.
void report(std::string_view what, const base::Error& err);
void report(std::string_view text);

// True when the service manager started this process as the service.
bool startedByManager();
// Tells the manager about the service's state ("READY=1", "STOPPING=1");
// nothing when it is not listening.
void notify(std::string_view state);

}  // namespace ovrin::service
