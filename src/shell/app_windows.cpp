#include "base/wide_windows.hpp"
#include "shell/app.hpp"
#include "shell/shell.hpp"
#include "shell/single.hpp"
#include "shell/text.hpp"
#include "shell/window_windows.hpp"
// After windows.h, which window_windows.hpp brings.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace ovrin::shell {

namespace fs = std::filesystem;
using base::narrow;
using base::wide;

namespace {

constexpr std::string_view kDownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// A message box with no owner window and the program's name as caption.
void message(std::string_view text, UINT flags) {
    MessageBoxW(nullptr, wide(text).c_str(), L"OVRIN VPN", MB_OK | flags);
}

int fatal(std::string_view text) {
    message(text, MB_ICONERROR);
    return 1;
}

base::Result<fs::path> knownFolder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p);
    if (FAILED(hr)) {
        CoTaskMemFree(p);
        return base::failSystem("known folder", static_cast<unsigned long>(hr));
    }
    fs::path out(p);
    CoTaskMemFree(p);
    return out;
}

fs::path programDir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n < buf.size()) return fs::path(buf.substr(0, n)).parent_path();
        buf.resize(buf.size() * 2);
    }
}

// The arguments as UTF-8, from the wide command line (argv is in the ANSI code page).
std::vector<std::string> arguments() {
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 1; w && i < n; ++i) out.push_back(narrow(w[i]));
    LocalFree(w);
    return out;
}

// Toasts reach the screen only for an application identifier that a Start
// menu shortcut carries; the installer makes "OVRIN VPN.lnk" with it.
bool shortcutExists() {
    for (REFKNOWNFOLDERID id : {FOLDERID_Programs, FOLDERID_CommonPrograms}) {
        std::error_code ec;
        if (auto d = knownFolder(id); d && fs::exists(*d / "OVRIN VPN.lnk", ec)) return true;
    }
    return false;
}

}  // namespace

int run(int, char**, const Bundle& bundle) {
    std::vector<std::string> args = arguments();
    bool hidden = startedHidden(args);
    SetCurrentProcessExplicitAppUserModelID(std::wstring(kAppID).c_str());
    // WebView2's loader takes browser arguments from here, a remote-debugging
    // port among them, which any local account could then reach.
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);

    auto local = knownFolder(FOLDERID_LocalAppData);
    if (!local) return fatal("no folder for the program's data: " + local.error().message());
    fs::path state = *local / "OVRIN VPN";

    std::string_view routes;
    if (const Asset* a = find(bundle.Assets, "direct-routes.json")) routes = a->Data;
    std::string licences;
    if (const Asset* a = find(bundle.Assets, "licences.json")) licences = a->Data;

    allowForeground();
    auto instance = Instance::Take(state);
    if (!instance) {
        if (!instance.error().is(kHeld)) return fatal(instance.error().message());
        if (auto st = Instance::Tell(state, {args, ""}); !st)
            return fatal("the running OVRIN VPN did not answer: " + st.error().message());
        return 0;
    }

    desktop::ServicesConfig cfg;
    cfg.StateDir = state;
    auto webview = loadWebView2(programDir());
    if (!webview) {
        Text t = webView2Text(desktop::Services(cfg).Languages(), kDownloadPage);
        message(t.Message, MB_ICONERROR | (t.RightToLeft ? MB_RTLREADING | MB_RIGHT : 0));
        return 1;
    }

    // WebView2 and the toasts live in the UI thread's single-threaded apartment.
    HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(co)) return fatal(base::failSystem("COM", static_cast<unsigned long>(co)).error().message());
    Shell shell(cfg, hidden);
    auto engine = newEngine({state, &shell, routes, hidden, "", licences, ""});
    if (!engine) return fatal("the engine did not start: " + engine.error().message());

    Server server(bundle.Dist);
    WindowOptions wo;
    wo.Hidden = hidden;
    wo.DataDir = state / "WebView2";
    wo.Toasts = shortcutExists();
    int status = 0;
    {
        Win32Window window(shell, server, *webview, wo);
        shell.attach(engine->get(), &window);
        if (auto st = (*instance)->Serve([&](HandOver h) { shell.handOver(h); }); !st)
            OutputDebugStringW(wide("OVRIN VPN: " + st.error().message() + "\n").c_str());
        if (auto st = window.create(); !st) {
            status = fatal(st.error().message());
        } else {
            shell.start();
            window.loop();
            if (!window.failure().empty()) status = fatal(window.failure());
        }
        instance->reset();  // no hand-over reaches a window that is going
        shell.shutdown();
        shell.attach(nullptr, nullptr);
    }
    CoUninitialize();
    return status;
}

}  // namespace ovrin::shell
