// Host services: start at sign-in, protection of the secrets, device facts,
// the user's languages, the default-route interface, the pipe call to the
// service and opening links and files. The window, tray and notification part
// of Host lives with the shell.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/host.hpp"

namespace ovrin::desktop {

// Printable ASCII only, white space collapsed, firmware placeholders emptied,
// cut to 64 bytes.
std::string clean(std::string_view text);
// "11 (22631)", "10 (19045)", "6.3 (9600)".
std::string osVersion(int major, int minor, int build);

// Where the services keep and find things. Defaults come from the process's
// environment; tests point them at their own directories and programs.
struct ServicesConfig {
    // The state directory; the protection key lives beside the state in it.
    std::filesystem::path StateDir;
    // The XDG autostart directory (default: $XDG_CONFIG_HOME/autostart or
    // ~/.config/autostart).
    std::filesystem::path AutostartDir;
    // This program's path for the autostart entry (default: /proc/self/exe).
    std::filesystem::path Program;
    // The opener run with the target as its one argument (default "xdg-open").
    std::string Opener = "xdg-open";
    // The machine identity the protection is bound to (default: /etc/machine-id).
    std::string MachineID;
    // Root for firmware facts (default "/"), so tests can fake /sys.
    std::filesystem::path Root = "/";
};

class Services {
  public:
    explicit Services(ServicesConfig cfg);

    bool LaunchAtLogin();
    base::Status SetLaunchAtLogin(bool on);

    // AES-256-GCM under a per-user key kept in a 0600 file in the state
    // directory. The user id and the machine id are bound into every sealed
    // blob as associated data, so a blob (and its key file) copied to another
    // account or machine does not open.
    base::Result<std::string> Protect(std::string_view plain);
    base::Result<std::string> Unprotect(std::string_view sealed);

    desktop::Device Device();
    std::vector<std::string> Languages();
    NetInterface Interface();
    base::Result<ipc::State> Service(const ipc::Request& req);
    // Runs the opener with an argument vector; no shell ever sees the target.
    base::Status Open(std::string_view target);

    const ServicesConfig& config() const { return cfg_; }

  private:
    base::Result<std::string> key();
    std::string boundData() const;
    std::filesystem::path entryPath() const;

    ServicesConfig cfg_;
};

// Languages from POSIX locale variables in the order the user gave them
// ("fa_IR.UTF-8" becomes "fa-IR").
std::vector<std::string> languagesFrom(std::string_view language, std::string_view lcAll,
                                       std::string_view lcMessages, std::string_view lang);

}  // namespace ovrin::desktop
