// The desktop program's host: the engine's Host, made of the host services
// (desktop::Services) and the window, tray and notification part, which goes
// through the Window seam to the platform (GTK on Linux, WebView2 on Windows).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "desktop/engine.hpp"
#include "desktop/services.hpp"
#include "shell/single.hpp"
#include "shell/tray.hpp"

namespace ovrin::shell {

// What the shell needs of the platform. Every operation may be called from any
// thread; the platform carries it over to its UI thread.
class Window {
  public:
    virtual ~Window() = default;
    // Show, un-minimise and focus the window; activation is the desktop's
    // token for a later start that asked for it, empty otherwise.
    virtual void Show(std::string activation = {}) = 0;
    // Runs a script in the page.
    virtual void Script(std::string js) = 0;
    virtual void TrayImage(bool on) = 0;
    virtual void TrayMenu(std::vector<MenuItem> items, std::string tooltip) = 0;
    // A notification; with a non-empty action, one button for it.
    virtual base::Status Notify(std::string_view title, std::string_view body,
                                std::string_view action, std::string_view actionTitle) = 0;
    // Ends the UI loop; the program's shutdown follows.
    virtual void Quit() = 0;
};

// What the program gives its engine.
struct EngineSetup {
    std::filesystem::path Dir;
    desktop::Host* Host = nullptr;
    std::string_view Routes;  // the built-in direct routes
    bool Hidden = false;
    std::string Override;  // an API host tried first, empty for none
    std::string Licences;  // the licence list, empty for none
    std::string Platform;  // as the backend is told; empty is the one built for
};

// The engine is made in this one place, so its options stay together.
base::Result<std::unique_ptr<desktop::Engine>> newEngine(const EngineSetup& setup);

class Shell : public desktop::Host {
  public:
    Shell(desktop::ServicesConfig cfg, bool hidden);

    // Wires the engine and the platform window; events before this are dropped.
    void attach(desktop::Engine* engine, Window* window);

    // ---- desktop::Host
    desktop::Device Device() override { return services_.Device(); }
    void Emit(std::string_view name, std::string_view value) override;
    desktop::NetInterface Interface() override { return services_.Interface(); }
    std::vector<std::string> Languages() override { return services_.Languages(); }
    bool LaunchAtLogin() override { return services_.LaunchAtLogin(); }
    base::Status SetLaunchAtLogin(bool on) override { return services_.SetLaunchAtLogin(on); }
    base::Status Notify(std::string_view title, std::string_view body, std::string_view action,
                        std::string_view actionTitle) override;
    base::Status Open(std::string_view target) override { return services_.Open(target); }
    base::Result<std::string> Protect(std::string_view plain) override {
        return services_.Protect(plain);
    }
    base::Result<std::string> Unprotect(std::string_view sealed) override {
        return services_.Unprotect(sealed);
    }
    void Quit() override;
    base::Result<ipc::State> Service(const ipc::Request& req) override {
        return services_.Service(req);
    }
    void SetTray(const desktop::Tray& tray) override;
    bool Visible() override { return visible_; }

    // ---- from the platform
    // One call text posted by the page; answered on a task of its own.
    void call(std::string message);
    // The window was closed: it is hidden and the program stays in the tray.
    void closed();
    void setVisible(bool on);
    void show(std::string activation = {});
    void menu(Action a);
    // The user answered a notification (action id, empty for the body).
    void answered(std::string_view action);
    // A later start handed over its arguments.
    void handOver(const HandOver& h);

    // Runs the engine's loop on its own thread until shutdown().
    void start();
    // Quitting: the tunnel is stopped, the loop ends, running calls finish.
    // The program calls it before the engine and the window go.
    void shutdown();
    bool quitting() const { return quitting_; }

  private:
    void icon(bool on);
    // Runs f on a task of its own; shutdown() waits for every one.
    void task(std::function<void()> f);

    desktop::Services services_;
    desktop::Engine* engine_ = nullptr;
    Window* window_ = nullptr;
    std::atomic<bool> visible_;
    std::atomic<bool> quitting_{false};
    std::mutex mu_;  // guards on_, hold_
    bool on_ = false;
    bool hold_ = false;

    base::Context ctx_;
    base::CancelFn cancel_;
    std::thread loop_;

    std::mutex callsMu_;  // guards calls_; quitting_ is set under it
    std::condition_variable callsCv_;
    int calls_ = 0;
};

}  // namespace ovrin::shell
