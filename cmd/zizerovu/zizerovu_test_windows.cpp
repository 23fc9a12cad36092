// OVRIN VPN.exe itself under Wine: copied into a folder of its own, alone
// (no WebView2 runtime) or with the stand-in WebView2Loader.dll, which writes
// every call the program makes to a log and plays the page on command. The
// service is a pipe this test serves, owned by LocalSystem as the program
// requires, that answers every request and keeps the operations it got.
#include <windows.h>
// windows.h first: the others build on its types.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/wide_windows.hpp"
#include "ipc/ipc.hpp"
#include "pipe/pipe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovrin::base::narrow;
using ovrin::base::wide;

fs::path tempFolder(const std::string& what) {
    fs::path p = fs::temp_directory_path() /
                 ("ovrin-zz-" + what + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The program in its folder, optionally with the stand-in loader beside it.
class Program {
  public:
    Program(const std::string& name, bool withLoader) : dir_(tempFolder(name)) {
        fs::copy_file(OVRIN_PROGRAM, dir_ / "OVRIN VPN.exe");
        if (withLoader) fs::copy_file(OVRIN_FAKE_LOADER, dir_ / "WebView2Loader.dll");
        log_ = dir_ / "webview2.log";
    }
    ~Program() {
        for (auto& p : running_) {
            if (WaitForSingleObject(p.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(p.hProcess, 9);
            WaitForSingleObject(p.hProcess, 5000);
            CloseHandle(p.hProcess);
            CloseHandle(p.hThread);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts one more instance; its index for wait().
    size_t start(const std::wstring& args = L"") {
        std::wstring cmd = L"\"" + (dir_ / "OVRIN VPN.exe").wstring() + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        SetEnvironmentVariableW(L"OVRIN_FAKE_WEBVIEW2_LOG", log_.wstring().c_str());
        EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   dir_.wstring().c_str(), &si, &pi));
        running_.push_back(pi);
        return running_.size() - 1;
    }
    // The exit code, or STILL_ACTIVE after the limit.
    DWORD wait(size_t i, DWORD ms = 15000) {
        WaitForSingleObject(running_[i].hProcess, ms);
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(running_[i].hProcess, &code);
        return code;
    }

    std::string log() const {
        std::ifstream f(log_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool logged(const std::string& what, std::chrono::milliseconds limit = 15s) const {
        return eventually([&] { return log().find(what) != std::string::npos; }, limit);
    }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_, log_;
    std::vector<PROCESS_INFORMATION> running_;
};

// The service's pipe, answering every request with a disconnected state.
class Service {
  public:
    Service() : where_(R"(\\.\pipe\ovrin-zz-)" + std::to_string(GetCurrentProcessId())) {
        SetEnvironmentVariableA(ovrin::pipe::kPathVariable, where_.c_str());
        auto l = ovrin::pipe::Listener::listen(where_);
        EXPECT_TRUE(l) << l.error().message();
        if (!l) return;
        listener_ = std::move(*l);
        thread_ = std::thread([this] {
            for (;;) {
                auto c = listener_->accept();
                if (!c) return;
                ovrin::ipc::Request req;
                if (!ovrin::ipc::Read(**c, req)) continue;
                {
                    std::lock_guard l(mu_);
                    ops_.push_back(req.Op);
                }
                ovrin::ipc::State st;
                st.V = 1;
                st.Build = "1.0.4";
                st.Run = "zz";
                st.Status = "disconnected";
                (void)ovrin::ipc::Write(**c, st);
            }
        });
    }
    ~Service() {
        if (listener_) listener_->close();
        if (thread_.joinable()) thread_.join();
    }
    size_t count(const std::string& op) {
        std::lock_guard l(mu_);
        return std::count(ops_.begin(), ops_.end(), op);
    }

  private:
    std::string where_;
    std::unique_ptr<ovrin::pipe::Listener> listener_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> ops_;
};

HWND mainWindow() {
    return FindWindowW(L"OVRIN VPN main", nullptr);
}

// One command to the stand-in, which runs it on the program's UI thread.
bool page(const std::string& command) {
    HWND w = FindWindowExW(HWND_MESSAGE, nullptr, L"OVRIN fake webview", nullptr);
    if (!w) return false;
    COPYDATASTRUCT cd{0, static_cast<DWORD>(command.size()), const_cast<char*>(command.data())};
    DWORD_PTR r = 0;
    return SendMessageTimeoutW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd), SMTO_BLOCK,
                               10000, &r) &&
           r == TRUE;
}

// A picture of a window as Wine drew it, as a BMP in the artefacts folder.
void screenshot(HWND w, const std::string& name) {
    RECT r;
    if (!GetWindowRect(w, &r)) return;
    int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(mem, bmp);
    // What the X display shows there, once the window has been drawn.
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(500);
    BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFOHEADER bi{sizeof bi, width, -height, 1, 24, BI_RGB};
    std::vector<char> pixels(((width * 3 + 3) & ~3) * height);
    GetDIBits(mem, bmp, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
    fs::create_directories(OVRIN_ARTEFACTS);
    std::ofstream f(fs::path(OVRIN_ARTEFACTS) / name, std::ios::binary);
    BITMAPFILEHEADER fh{0x4D42, DWORD(sizeof fh + sizeof bi + pixels.size()), 0, 0,
                        DWORD(sizeof fh + sizeof bi)};
    f.write(reinterpret_cast<const char*>(&fh), sizeof fh);
    f.write(reinterpret_cast<const char*>(&bi), sizeof bi);
    f.write(pixels.data(), std::streamsize(pixels.size()));
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
}

std::string windowText(HWND w) {
    wchar_t buf[1024] = {};
    GetWindowTextW(w, buf, 1024);
    return narrow(buf);
}

TEST(ZizerovuWindows, WithoutTheRuntimeAMessageInTheUsersLanguageAndExit1) {
    Program p("alone", false);
    // Wine takes the user's language from the locale of the Unix side, which
    // the build sets to Persian for this program (cmd/zizerovu/CMakeLists.txt).
    size_t i = p.start();
    HWND box = nullptr;
    ASSERT_TRUE(eventually([&] { return (box = FindWindowW(L"#32770", L"OVRIN VPN")) != nullptr; }));
    std::string text;
    EnumChildWindows(
        box,
        [](HWND c, LPARAM out) -> BOOL {
            auto* t = reinterpret_cast<std::string*>(out);
            std::string s = windowText(c);
            if (s.find("WebView2") != std::string::npos) *t = s;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    EXPECT_NE(text.find("OVRIN VPN به Microsoft Edge WebView2 Runtime نیاز دارد"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nhttps://developer.microsoft.com/microsoft-edge/webview2/"),
              std::string::npos)
        << text;
    screenshot(box, "missing-runtime.bmp");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(p.wait(i), 1u);
}

TEST(ZizerovuWindows, TheWholeSequenceWithTheStandInRuntime) {
    Service svc;
    Program p("sequence", true);
    size_t first = p.start();
    ASSERT_TRUE(p.logged("navigate https://app.ovrin.invalid/")) << p.log();
    HWND w = mainWindow();
    ASSERT_TRUE(w);
    EXPECT_TRUE(IsWindowVisible(w));
    screenshot(w, "window.bmp");
    std::string log = p.log();
    // Environment with the user data in the state folder, on the UI thread's apartment.
    EXPECT_NE(log.find("userData="), std::string::npos) << log;
    EXPECT_NE(log.find("OVRIN VPN\\WebView2 options=(null) sta=1"), std::string::npos) << log;
    EXPECT_NE(log.find("create controller in window of class OVRIN VPN main"), std::string::npos);
    EXPECT_NE(log.find("background 255,246,246,246"), std::string::npos);
    EXPECT_NE(log.find("settings put_AreDevToolsEnabled=0"), std::string::npos);
    EXPECT_NE(log.find("settings put_AreHostObjectsAllowed=0"), std::string::npos);
    EXPECT_NE(log.find("filter https://app.ovrin.invalid/* context=0"), std::string::npos);
    // The bridge goes in before the page is opened.
    auto bridge = log.find("script on document created:"), nav = log.find("navigate https://");
    ASSERT_NE(bridge, std::string::npos);
    EXPECT_NE(log.find("bytes, the bridge", bridge), std::string::npos);
    EXPECT_LT(bridge, nav);
    EXPECT_EQ(log.find("navigation cancelled"), std::string::npos) << "our page is let through";

    // Requests are answered from the built-in tree, each with the policy.
    ASSERT_TRUE(page("request https://app.ovrin.invalid/"));
    ASSERT_TRUE(page("request https://app.ovrin.invalid/ovrin.js?v=1"));
    ASSERT_TRUE(page("request https://app.ovrin.invalid/no-such-file"));
    log = p.log();
    const std::string policy = "Content-Security-Policy: default-src 'none'; script-src 'self'";
    EXPECT_NE(log.find("response 200 OK bytes="), std::string::npos) << log;
    EXPECT_NE(log.find("headers=Content-Type: text/html; charset=utf-8  " + policy),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("headers=Content-Type: text/javascript; charset=utf-8  " + policy),
              std::string::npos);
    EXPECT_NE(log.find("response 404 Not Found"), std::string::npos);
    EXPECT_NE(log.find("response set https://app.ovrin.invalid/no-such-file"), std::string::npos);

    // Events wait for the page's bridge; then a call reaches the engine and comes back.
    ASSERT_TRUE(page("post ready"));
    ASSERT_TRUE(page(R"(post {"id":7,"name":"info","args":"[]"})"));
    EXPECT_TRUE(p.logged("exec window.__ovrinHost.reply(7,true,")) << p.log();
    EXPECT_TRUE(p.logged("exec window.__ovrinHost.emit(\"ovrin:info\",")) << p.log();
    // Another origin reaches nothing.
    ASSERT_TRUE(page(R"(postfrom https://evil.example/ {"id":8,"name":"info","args":"[]"})"));

    // Navigation elsewhere and new windows are refused; only clipboard reads are allowed.
    ASSERT_TRUE(page("navigate https://example.com/"));
    ASSERT_TRUE(page("newwindow https://example.com/"));
    ASSERT_TRUE(page("permission 6 https://app.ovrin.invalid/"));
    ASSERT_TRUE(page("permission 2 https://app.ovrin.invalid/"));
    ASSERT_TRUE(page("permission 6 https://example.com/"));
    log = p.log();
    EXPECT_NE(log.find("navigation cancelled=1 https://example.com/"), std::string::npos) << log;
    EXPECT_NE(log.find("newwindow handled=1 https://example.com/"), std::string::npos);
    EXPECT_NE(log.find("permission 6 state=1\npermission 2 state=2\npermission 6 state=2"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("reply(8,"), std::string::npos);

    // A crashed renderer is reloaded.
    ASSERT_TRUE(page("crash 1"));
    EXPECT_TRUE(p.logged("reload"));

    // Closing hides the window, the program stays and the page hears "tray".
    PostMessageW(w, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(w); }));
    ASSERT_TRUE(page("post ready"));  // the reload's page
    EXPECT_TRUE(p.logged("emit(\"ovrin:tray\",\"\")")) << p.log();
    EXPECT_EQ(p.wait(first, 200), STILL_ACTIVE);

    // A second start hands over (the window comes back) and exits 0.
    size_t second = p.start();
    EXPECT_EQ(p.wait(second), 0u);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(w) != FALSE; }));
    // With -hidden it does nothing visible.
    PostMessageW(w, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(w); }));
    size_t third = p.start(L"-hidden");
    EXPECT_EQ(p.wait(third), 0u);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(IsWindowVisible(w));

    // Quitting from the page stops the tunnel and ends the program.
    size_t stops = svc.count("stop");
    ASSERT_TRUE(page(R"(post {"id":9,"name":"quit","args":"[]"})"));
    EXPECT_EQ(p.wait(first), 0u);
    EXPECT_GT(svc.count("stop"), stops);
    EXPECT_GT(svc.count("state"), 0u) << "the engine's loop polled the service";
}

TEST(ZizerovuWindows, HiddenStartOpensNoWindowAndTheSessionsEndStopsTheTunnel) {
    Service svc;
    Program p("hidden", true);
    size_t i = p.start(L"-hidden");
    ASSERT_TRUE(p.logged("navigate https://app.ovrin.invalid/")) << p.log();
    HWND w = mainWindow();
    ASSERT_TRUE(w);
    EXPECT_FALSE(IsWindowVisible(w));
    // The session is not ending after all: answered, nothing happens.
    EXPECT_EQ(SendMessageW(w, WM_ENDSESSION, 0, 0), 0);
    EXPECT_EQ(p.wait(i, 300), STILL_ACTIVE);
    // It ends: the tunnel is stopped before the window goes.
    size_t stops = svc.count("stop");
    SendMessageW(w, WM_ENDSESSION, TRUE, 0);
    EXPECT_GT(svc.count("stop"), stops);
    EXPECT_EQ(p.wait(i), 0u);
}

}  // namespace
