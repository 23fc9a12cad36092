// The Windows window's tray and notifications, in process: the stand-in
// WebView2Loader.dll beside this program, the notification-area call recorded.
#include "shell/window_windows.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/testing.hpp"

namespace ovrin::shell {
namespace {

namespace fs = std::filesystem;

// A copy of what the tests look at. The strings are copied because the NOTIFYICONDATAW belongs to
// the caller and is gone after the call.
struct Call {
    DWORD msg;
    UINT flags;
    std::wstring tip, infoTitle, info;
    bool icon;
};
std::vector<Call> gCalls;

// Takes the place of the real notification-area call. It reports success, so trayAdd goes on from
// NIM_ADD to NIM_SETVERSION.
BOOL WINAPI recordTray(DWORD msg, PNOTIFYICONDATAW d) {
    gCalls.push_back({msg, d->uFlags, d->szTip, d->szInfoTitle, d->szInfo, d->hIcon != nullptr});
    return TRUE;
}

// Handles messages for at least 200 ms, 20 rounds with a 10 ms sleep, so that posted jobs and the
// jobs they post in turn get to run.
void pump() {
    for (int i = 0; i < 20; ++i) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(10);
    }
}

// One shared bit is enough to match: with NIF_MESSAGE | NIF_ICON | NIF_TIP, a call that has only
// NIF_ICON counts as well.
size_t count(DWORD msg, UINT flag) {
    return std::count_if(gCalls.begin(), gCalls.end(),
                         [&](const Call& c) { return c.msg == msg && (c.flags & flag); });
}

fs::path programDir() {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(buf).parent_path();
}

TEST(WindowsTray, IconImageTooltipAndBalloon) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    desktop::testing::TempDir dir;
    auto webview = loadWebView2(programDir());
    ASSERT_TRUE(webview) << webview.error().message();
    Server server(Tree{});
    desktop::ServicesConfig cfg;
    cfg.StateDir = dir.path;
    Shell shell(cfg, true);
    WindowOptions o;
    o.Hidden = true;
    o.DataDir = dir.path / "WebView2";
    o.NotifyIcon = recordTray;
    gCalls.clear();
    {
        Win32Window w(shell, server, *webview, o);
        shell.attach(nullptr, &w);
        auto made = w.create();
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_FALSE(IsWindowVisible(w.hwnd()));
        ASSERT_EQ(count(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP), 1u);
        auto add = std::find_if(gCalls.begin(), gCalls.end(), [](auto& c) { return c.msg == NIM_ADD; });
        EXPECT_EQ(add->tip, L"OVRIN VPN");
        // trayAdd reuses the structure from NIM_ADD, so its flags, NIF_MESSAGE among them, are
        // still set in this call.
        EXPECT_EQ(count(NIM_SETVERSION, NIF_MESSAGE), 1u);

        // The same status twice changes the image once; a new one changes it again.
        shell.Emit("tunnel", R"({"status":"connected"})");
        shell.Emit("tunnel", R"({"status":"connected"})");
        pump();
        EXPECT_EQ(count(NIM_MODIFY, NIF_ICON), 1u);
        shell.Emit("tunnel", R"({"status":"disconnected"})");
        pump();
        EXPECT_EQ(count(NIM_MODIFY, NIF_ICON), 2u);

        // The interface's menu brings its tooltip.
        desktop::Tray tray;
        tray.Open = "Öffnen";
        tray.Settings = "Settings";
        tray.Quit = "Quit";
        tray.Tooltip = "OVRIN VPN – connected";
        shell.SetTray(tray);
        pump();
        // Image changes carry NIF_ICON alone, so they do not add to this count.
        ASSERT_EQ(count(NIM_MODIFY, NIF_TIP), 1u);
        EXPECT_EQ(gCalls.back().tip, L"OVRIN VPN – connected");

        // Explorer restarted: the icon comes back.
        SendMessageW(w.hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        // SendMessageW returns after the window has handled the message, so no pump is needed. The
        // icon is deleted, added and given its version, in that order.
        EXPECT_EQ(count(NIM_ADD, NIF_ICON), 2u);
        EXPECT_EQ(gCalls.back().msg, NIM_SETVERSION);

        // Without toasts a balloon carries the note, also from another thread.
        base::Status st;
        // Notify waits on its thread until this one has run the job. Joining before pumping would
        // leave it waiting until its five seconds are over.
        std::thread t([&] { st = shell.Notify("Connected", "Netherlands", "reconnect", "Again"); });
        while (count(NIM_MODIFY, NIF_INFO) == 0) pump();
        t.join();
        EXPECT_TRUE(st) << st.error().message();
        auto& b = gCalls.back();
        EXPECT_EQ(b.infoTitle, L"Connected");
        EXPECT_EQ(b.info, L"Netherlands");

        // Closing hides and keeps the program; the window's end takes the icon away.
        PostMessageW(w.hwnd(), WM_CLOSE, 0, 0);
        pump();
        EXPECT_TRUE(IsWindow(w.hwnd()));
        EXPECT_FALSE(shell.Visible());
        w.Quit();
        pump();
        EXPECT_EQ(gCalls.back().msg, NIM_DELETE);
        // The shell still points at w, which ends with this block, so it is detached first.
        shell.attach(nullptr, nullptr);
    }
    CoUninitialize();
}

}  // namespace
}  // namespace ovrin::shell
