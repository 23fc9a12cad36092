#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <cstdlib>

#include "shell/app.hpp"
#include "shell/shell.hpp"
#include "shell/single.hpp"
#include "shell/window_linux.hpp"

namespace ovrin::shell {

namespace fs = std::filesystem;

namespace {

bool gtkUp = false;

// The session ending (SIGTERM from the session manager, SIGHUP, Ctrl-C) quits
// as the tray's "Quit" does, so the tunnel is stopped on the way out.
gboolean onSignal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}
bool dialogs = true;

// The error on standard error and, when there is a display, in a dialog.
int fatal(const std::string& text) {
    std::fprintf(stderr, "OVRIN VPN: %s\n", text.c_str());
    if (gtkUp && dialogs) {
        GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                              GTK_BUTTONS_CLOSE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(d), "OVRIN VPN");
        gtk_dialog_run(GTK_DIALOG(d));
        gtk_widget_destroy(d);
    }
    return 1;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The user's local application data: $XDG_DATA_HOME, else ~/.local/share.
base::Result<fs::path> stateDir() {
    if (auto d = env("XDG_DATA_HOME"); !d.empty() && d[0] == '/') return fs::path(d) / "OVRIN VPN";
    if (auto h = env("HOME"); !h.empty() && h[0] == '/')
        return fs::path(h) / ".local" / "share" / "OVRIN VPN";
    return base::fail("no folder for the program's data (neither XDG_DATA_HOME nor HOME is set)");
}

// Per-session things (the lock, the hand-over socket, the tray images).
fs::path runtimeDir(const fs::path& state) {
    if (auto d = env("XDG_RUNTIME_DIR"); !d.empty() && d[0] == '/')
        return fs::path(d) / "ovrin-vpn";
    return state / "run";
}

}  // namespace

#ifndef OVRIN_AUTOMATION
#define OVRIN_AUTOMATION 0
#endif
constexpr bool kAutomationBuild = OVRIN_AUTOMATION != 0;

int run(int argc, char** argv, const Bundle& bundle) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool hidden = startedHidden(args);
    // Tests start the program under WebDriver; they may also point it at a
    // development backend and another start page. A build for users leaves
    // this out (OVRIN_AUTOMATION=OFF): under automation the page can be driven
    // from a loopback port any local account may reach.
    bool automation = kAutomationBuild &&
                      std::find(args.begin(), args.end(), "-automation") != args.end();
    dialogs = !automation;
    // WebKit opens its inspector on a loopback port that any local account may
    // reach when these name one; only a driven development build keeps them.
    if (!automation) {
        for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"})
            ::unsetenv(name);
    }

    auto state = stateDir();
    if (!state) return fatal(state.error().message());
    auto rt = runtimeDir(*state);
    auto instance = Instance::Take(rt);
    if (!instance) {
        if (!instance.error().is(kHeld)) return fatal(instance.error().message());
        HandOver h{args, env("XDG_ACTIVATION_TOKEN")};
        if (h.Token.empty()) h.Token = env("DESKTOP_STARTUP_ID");
        if (auto st = Instance::Tell(rt, h); !st)
            return fatal("the running OVRIN VPN did not answer: " + st.error().message());
        return 0;
    }

    if (!gtk_init_check(&argc, &argv))
        return fatal("cannot open a window: no display (DISPLAY or WAYLAND_DISPLAY) is reachable");
    gtkUp = true;
    notify_init("OVRIN VPN");

    std::string_view routes;
    if (const Asset* a = find(bundle.Assets, "direct-routes.json")) routes = a->Data;
    std::string licences;
    if (const Asset* a = find(bundle.Assets, "licences.json")) licences = a->Data;

    desktop::ServicesConfig cfg;
    cfg.StateDir = *state;
    Shell shell(cfg, hidden);
    EngineSetup setup{*state, &shell, routes, hidden, "", licences, "linux"};
    if (automation) setup.Override = env("OVRIN_DEV_API");
    auto engine = newEngine(setup);
    if (!engine) return fatal("the engine did not start: " + engine.error().message());

    Server server(bundle.Dist);
    WindowOptions wo;
    wo.Hidden = hidden;
    wo.Automation = automation;
    if (auto p = env("OVRIN_START_PATH"); automation && p.starts_with('/')) wo.StartPath = p;
    wo.DataDir = *state / "WebKit";
    wo.IconDir = rt / "icons";
    int status = 0;
    {
        GtkShellWindow window(shell, server, bundle.Assets, wo);
        shell.attach(engine->get(), &window);
        if (auto st = (*instance)->Serve([&](HandOver h) { shell.handOver(h); }); !st)
            std::fprintf(stderr, "OVRIN VPN: %s\n", st.error().message().c_str());
        if (auto st = window.load(); !st) {
            status = fatal(st.error().message());
        } else {
            for (int sig : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(sig, onSignal, nullptr);
            shell.start();
            gtk_main();
            if (!window.failure().empty()) status = fatal(window.failure());
        }
        instance->reset();  // no hand-over reaches a window that is going
        shell.shutdown();
        shell.attach(nullptr, nullptr);
    }
    notify_uninit();
    return status;
}

}  // namespace ovrin::shell
