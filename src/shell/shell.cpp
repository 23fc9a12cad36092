/*
 * Sits between the engine, the window and the page, passing events, tray choices and page calls
 * among them. A page call arrives in call(), runs on a thread of its own and returns to the page
 * as a script; engine events go through Emit straight to the window. attach() must come before
 * start(), and shutdown() before the pointers are detached, because the worker threads use them
 * unguarded. callsMu_ guards the count of running calls, mu_ the tray state.
 */
#include "shell/shell.hpp"

#include "base/json.hpp"
#include "shell/bridge.hpp"
#include "shell/single.hpp"

namespace ovrin::shell {

namespace {
constexpr std::string_view kVersion = OVRIN_VERSION;
}

base::Result<std::unique_ptr<desktop::Engine>> newEngine(const EngineSetup& setup) {
    return desktop::Engine::New({.Dir = setup.Dir,
                                 .Version = std::string(kVersion),
                                 .Host = setup.Host,
                                 .BuiltInRoutes = std::string(setup.Routes),
                                 .Platform = setup.Platform,
                                 .Hidden = setup.Hidden,
                                 .Override = setup.Override,
                                 .Licences = setup.Licences});
}

// A hidden start counts as not visible, so the first show() emits "visible".
Shell::Shell(desktop::ServicesConfig cfg, bool hidden)
    : services_(std::move(cfg)), visible_(!hidden) {}

void Shell::attach(desktop::Engine* engine, Window* window) {
    engine_ = engine;
    window_ = window;
}

void Shell::Emit(std::string_view name, std::string_view value) {
    if (name == "tunnel") {
        std::string status;
        // A value that does not parse, or has no status, leaves status empty and so turns the icon
        // off.
        if (auto v = base::json::parse(value)) base::json::Reader(*v).get("status", status);
        icon(status == "connected");
    }
    if (window_) window_->Script(eventScript(name, value));
}

void Shell::icon(bool on) {
    {
        std::lock_guard l(mu_);
        if (!window_ || on_ == on) return;
        on_ = on;
    }
    if (!quitting_) window_->TrayImage(on);
}

void Shell::setVisible(bool on) {
    // The exchange lets only a real change through: showing a window already visible emits
    // nothing.
    if (visible_.exchange(on) != on) Emit("visible", on ? "true" : "false");
}

void Shell::show(std::string activation) {
    if (!window_) return;
    window_->Show(std::move(activation));
    setVisible(true);
}

void Shell::closed() {
    setVisible(false);
    Emit("tray", "");
}

void Shell::SetTray(const desktop::Tray& tray) {
    if (!window_) return;
    {
        std::lock_guard l(mu_);
        // Kept for the menu's Disconnect, which passes it to Stop.
        hold_ = tray.Hold;
    }
    window_->TrayMenu(menuOf(tray), tray.Tooltip);
}

void Shell::menu(Action a) {
    switch (a) {
        case Action::Open:
            show();
            break;
        case Action::Connect:
            Emit("command", "\"connect\"");
            break;
        case Action::Disconnect: {
            Emit("command", "\"disconnect\"");
            bool hold;
            {
                std::lock_guard l(mu_);
                hold = hold_;
            }
            // The engine is stopped directly as well, so disconnecting does not depend on the page
            // acting on the command. The hold flag was copied out first, so mu_ is not held during
            // Stop.
            if (engine_) (void)engine_->Stop(hold);
            break;
        }
        case Action::Unblock:
            if (engine_) (void)engine_->Unblock();
            break;
        case Action::Settings:
            show();
            Emit("command", "\"settings\"");
            break;
        case Action::Quit:
            Quit();
            break;
        case Action::None:
            break;
    }
}

base::Status Shell::Notify(std::string_view title, std::string_view body, std::string_view action,
                           std::string_view actionTitle) {
    if (!window_) return base::fail("no window yet");
    return window_->Notify(title, body, action, actionTitle);
}

void Shell::answered(std::string_view action) {
    show();
    // Other actions only bring the window up.
    if (action == "keepStealth" || action == "reconnect")
        Emit("command", base::json::quote(action));
}

void Shell::handOver(const HandOver& h) {
    // A second launch that asks to start hidden leaves the window as it is.
    if (!startedHidden(h.Args)) show(h.Token);
}

void Shell::Quit() {
    if (window_) window_->Quit();
}

void Shell::call(std::string message) {
    auto m = parseCall(message);
    if (!m || !engine_) return;  // without an id there is no one to answer
    task([this, m = std::move(*m)] {
        auto r = engine_->Call(m.Name, m.Args);
        // No null check is needed: shutdown() waits for this task before the window is detached.
        // Once quitting, the reply is dropped.
        if (!quitting_) window_->Script(replyScript(m.ID, r));
    });
}

void Shell::task(std::function<void()> f) {
    {
        std::lock_guard l(callsMu_);
        // Tested under the lock that shutdown() holds while setting the flag, so a task is either
        // counted before the wait or refused.
        if (quitting_) return;
        ++calls_;
    }
    std::thread([this, f = std::move(f)] {
        f();
        std::lock_guard l(callsMu_);
        // Notifying with the lock held keeps shutdown() from returning while callsCv_ is still in
        // use here.
        if (--calls_ == 0) callsCv_.notify_all();
    }).detach();
}

void Shell::start() {
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    // The loop uses engine_ without a check, so an engine must be attached by now.
    loop_ = std::thread([this, ctx = ctx] { engine_->Run(ctx); });
}

void Shell::shutdown() {
    {
        std::lock_guard l(callsMu_);
        // A repeated shutdown returns at once.
        if (quitting_.exchange(true)) return;
    }
    if (cancel_) cancel_();
    if (engine_) (void)engine_->Stop(false);  // quitting disconnects the tunnel
    // Not joinable when start() never ran, as after a page that failed to load; cancel_ is then
    // empty too.
    if (loop_.joinable()) loop_.join();
    std::unique_lock l(callsMu_);
    callsCv_.wait(l, [this] { return calls_ == 0; });
    if (engine_) engine_->WaitTasks();
}

}  // namespace ovrin::shell
