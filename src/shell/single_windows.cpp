// One instance per user and session: a named mutex under the application
// identifier and the user's SID, and a hidden message window of a fixed class
// and title that takes the hand-over as WM_COPYDATA. A later start gives its
// arguments only to such a window of its own user and session.
#include <chrono>

#include "base/wide_windows.hpp"
#include "pipe/pipe.hpp"
#include "shell/single.hpp"
#include "shell/window_windows.hpp"

namespace ovrin::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr ULONG_PTR kHandOverData = 0x4F56524E;  // "OVRN": a hand-over, not somebody's probe
constexpr size_t kMaxMessage = 64 * 1024;

std::wstring windowClass() {
    return std::wstring(kAppID) + L".instance";
}

HWND findWindow() {
    return FindWindowExW(HWND_MESSAGE, nullptr, windowClass().c_str(), std::wstring(kAppID).c_str());
}

DWORD sessionOf(DWORD pid) {
    DWORD s = 0;
    return ProcessIdToSessionId(pid, &s) ? s : 0xFFFFFFFF;
}

// The process behind w, when it runs as this user in this session.
DWORD ownProcess(HWND w) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == 0) return 0;
    DWORD self = GetCurrentProcessId();
    std::string me = pipe::Owner(self);
    if (me.empty() || pipe::Owner(pid) != me || sessionOf(pid) != sessionOf(self)) return 0;
    return pid;
}

}  // namespace

struct Instance::State {
    HANDLE mutex = nullptr;
    HWND window = nullptr;
    std::function<void(HandOver)> f;
};

Instance::Instance() : s_(std::make_unique<State>()) {}

void allowForeground() {
    if (HWND w = findWindow())
        if (DWORD pid = ownProcess(w)) AllowSetForegroundWindow(pid);
}

// dir has no part on Windows: the lock is a named object of the session.
base::Result<std::unique_ptr<Instance>> Instance::Take(const fs::path&) {
    std::string sid = pipe::Owner(GetCurrentProcessId());
    std::wstring name = L"Local\\" + std::wstring(kAppID) + L"." + base::wide(sid);
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    DWORD err = GetLastError();
    if (!m) {
        if (err == ERROR_ACCESS_DENIED) return std::unexpected(kHeld);
        return base::failSystem("instance lock", err);
    }
    if (err == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        return std::unexpected(kHeld);
    }
    std::unique_ptr<Instance> in(new Instance());
    in->s_->mutex = m;
    return in;
}

base::Status Instance::Tell(const fs::path&, const HandOver& h) {
    // The first instance may hold the lock a moment before its window exists.
    auto until = std::chrono::steady_clock::now() + 5s;
    HWND w = nullptr;
    while (!(w = findWindow())) {
        if (std::chrono::steady_clock::now() > until)
            return base::fail("no window of the running instance");
        Sleep(50);
    }
    DWORD pid = ownProcess(w);
    if (!pid) return base::fail("the instance window belongs to another user or session");
    AllowSetForegroundWindow(pid);
    std::string text = handOverMessage(h);
    COPYDATASTRUCT cd{kHandOverData, static_cast<DWORD>(text.size()), text.data()};
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd),
                             SMTO_ABORTIFHUNG | SMTO_BLOCK, 10000, &answer))
        return base::failSystem("instance hand-over", GetLastError());
    if (answer != TRUE) return base::fail("instance refused the hand-over");
    return {};
}

namespace {

LRESULT CALLBACK instanceProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
        auto* f = reinterpret_cast<std::function<void(HandOver)>*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        if (!f || cd->dwData != kHandOverData || cd->cbData > kMaxMessage) return FALSE;
        auto h = handOverFrom(std::string_view(static_cast<const char*>(cd->lpData), cd->cbData));
        if (!h) return FALSE;
        // Taken before the answer, so a later start that returns has been acted on.
        (*f)(std::move(*h));
        return TRUE;
    }
    if (msg == WM_CLOSE) {
        DestroyWindow(w);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

base::Status Instance::Serve(std::function<void(HandOver)> f) {
    s_->f = std::move(f);
    HANDLE up = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!up) return base::failSystem("CreateEvent", GetLastError());
    DWORD err = 0;
    thread_ = std::thread([this, up, &err] {
        std::wstring cls = windowClass();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = instanceProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = cls.c_str();
        RegisterClassExW(&wc);
        HWND w = CreateWindowExW(0, cls.c_str(), std::wstring(kAppID).c_str(), 0, 0, 0, 0, 0,
                                 HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        if (!w) err = GetLastError();
        else SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s_->f));
        s_->window = w;
        SetEvent(up);
        if (!w) return;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    WaitForSingleObject(up, INFINITE);
    CloseHandle(up);
    if (!s_->window) {
        thread_.join();
        return base::failSystem("instance window", err);
    }
    return {};
}

Instance::~Instance() {
    if (thread_.joinable()) {
        if (s_->window) PostMessageW(s_->window, WM_CLOSE, 0, 0);
        thread_.join();
    }
    if (s_->mutex) CloseHandle(s_->mutex);
}

}  // namespace ovrin::shell
