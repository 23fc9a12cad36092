// The engine's window onto the desktop shell and the operating system. The
// shell implements it; the engine calls it outside its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ovrin::ipc {
struct Request;
struct State;
}  // namespace ovrin::ipc

namespace ovrin::desktop {

// What the backend is told about this computer at device registration.
struct Device {
    std::string Name;
    std::string Model;
    std::string OSVersion;
};

// The interface's tray menu labels; an empty optional label means "no item".
struct Tray {
    std::string Open;
    std::optional<std::string> Connect;
    std::optional<std::string> Disconnect;
    bool Hold = false;
    std::optional<std::string> Unblock;
    std::string Settings;
    std::string Quit;
    std::string Tooltip;
};

struct NetInterface {
    std::string Type = "other";  // "wifi", "cellular" or "other"
    bool HasDefault = false;
};

class Host {
  public:
    virtual ~Host() = default;

    virtual desktop::Device Device() = 0;
    // value is JSON text, or empty for an event without a value.
    virtual void Emit(std::string_view name, std::string_view value) = 0;
    virtual NetInterface Interface() = 0;
    virtual std::vector<std::string> Languages() = 0;
    virtual bool LaunchAtLogin() = 0;
    virtual base::Status SetLaunchAtLogin(bool on) = 0;
    virtual base::Status Notify(std::string_view title, std::string_view body,
                                std::string_view action, std::string_view actionTitle) = 0;
    virtual base::Status Open(std::string_view target) = 0;
    virtual base::Result<std::string> Protect(std::string_view plain) = 0;
    virtual base::Result<std::string> Unprotect(std::string_view sealed) = 0;
    virtual void Quit() = 0;
    virtual base::Result<ipc::State> Service(const ipc::Request& req) = 0;
    virtual void SetTray(const desktop::Tray& tray) = 0;
    virtual bool Visible() = 0;
};

}  // namespace ovrin::desktop
