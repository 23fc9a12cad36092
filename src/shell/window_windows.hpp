// The Windows edition of the window, tray and notifications: a Win32 window
// hosting WebView2 (reached through WebView2Loader.dll beside the program), the
// interface served from memory on a fixed host of ours, a notification-area
// icon, and toasts through WinRT with a balloon where toasts are not there.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The project's headers before windows.h, whose "interface" macro they use as a name.
#include "shell/serve.hpp"
#include "shell/shell.hpp"
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include "shell/com_windows.hpp"

namespace ovrin::shell {

// The interface's origin. Nothing resolves .invalid, so a request the program
// does not answer goes nowhere.
inline constexpr std::wstring_view kOrigin = L"https://app.ovrin.invalid";
// The program's identity: single-instance lock, hand-over window, toasts.
inline constexpr std::wstring_view kAppID = L"com.ovrin.vpn";

// Icon resources of the programs' resource script.
inline constexpr int kIconApp = 1;
inline constexpr int kIconTrayOn = 2;
inline constexpr int kIconTrayOff = 3;

// WebView2Loader.dll, loaded by its full path.
struct WebView2 {
    HMODULE Dll = nullptr;
    wv2::CreateEnvironmentFn Create = nullptr;
    std::string Version;  // of the installed runtime
};

// The loader beside the program and the runtime's version; fails when either
// is missing.
base::Result<WebView2> loadWebView2(const std::filesystem::path& dir);

struct WindowOptions {
    bool Hidden = false;
    bool DevTools = false;
    std::filesystem::path DataDir;  // WebView2's user data
    // The notification-area call (tests record it).
    BOOL(WINAPI* NotifyIcon)(DWORD, PNOTIFYICONDATAW) = Shell_NotifyIconW;
    // Whether toasts may be used: the Start-menu shortcut that carries kAppID
    // exists. Without it Windows shows nothing, so a balloon is used.
    bool Toasts = false;
};

class Win32Window : public Window {
  public:
    // On the UI thread, in a single-threaded apartment.
    Win32Window(Shell& shell, const Server& server, const WebView2& webview, WindowOptions opts);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // The window (hidden when asked), the tray icon, and the web view's start.
    base::Status create();
    // Runs the UI loop until Quit or the window's end.
    void loop();
    // Set when the web view could not be made; the program ends with it.
    const std::string& failure() const { return failure_; }
    HWND hwnd() const { return hwnd_; }

    void Show(std::string activation) override;
    void Script(std::string js) override;
    void TrayImage(bool on) override;
    void TrayMenu(std::vector<MenuItem> items, std::string tooltip) override;
    base::Status Notify(std::string_view title, std::string_view body, std::string_view action,
                        std::string_view actionTitle) override;
    void Quit() override;

  private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l);
    LRESULT handle(HWND h, UINT msg, WPARAM w, LPARAM l);
    // Runs f on the UI thread (at once when already there).
    void post(std::function<void()> f);
    void drain();

    void startWebView();
    HRESULT onController(HRESULT hr, wv2::ICoreWebView2Controller* c);
    void onResource(wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
    void onMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
    void onFailed(wv2::ICoreWebView2ProcessFailedEventArgs* args);
    void closeWebView();
    void fit();
    void fail(std::string why);

    void trayAdd();
    void trayMenu();
    base::Status balloon(std::string_view title, std::string_view body);
    base::Status toast(std::string_view title, std::string_view body, std::string_view action,
                       std::string_view actionTitle);
    void exec(const std::string& js);

    Shell& shell_;
    const Server& server_;
    WebView2 webview_;
    WindowOptions opts_;
    HWND hwnd_ = nullptr;
    DWORD uiThread_ = 0;
    UINT taskbarCreated_ = 0;
    HICON trayOn_ = nullptr, trayOff_ = nullptr;
    bool on_ = false;
    std::wstring tip_ = L"OVRIN VPN";
    std::vector<MenuItem> items_;

    wv2::Ref<wv2::ICoreWebView2Environment> env_;
    wv2::Ref<wv2::ICoreWebView2Controller> controller_;
    wv2::Ref<wv2::ICoreWebView2> view_;
    bool ready_ = false;
    std::vector<std::string> queued_;
    std::vector<wv2::Ref<wv2::IToastNotification>> toasts_;  // kept so clicks reach us
    std::string failure_;

    std::mutex mu_;  // guards jobs_, gone_
    std::deque<std::function<void()>> jobs_;
    bool gone_ = false;
};

}  // namespace ovrin::shell
