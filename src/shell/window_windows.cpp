/*
 * Runs the main window, its tray icon and its notifications on one UI thread, around a WebView2
 * view whose pages come from server_. create() makes window and icon and starts the web view,
 * whose callbacks lead from environment to controller to bridge script to first page; loop()
 * dispatches messages. Show, Script, the tray calls, Quit, and Notify from another thread go
 * through post(), which queues jobs under mu_ for drain(). Scripts wait in queued_ until the page
 * sends kReady. WM_DESTROY is the common end: it removes the icon, closes the view and ends the
 * loop.
 */
#include "shell/window_windows.hpp"

#include <roapi.h>
#include <shlwapi.h>
#include <winstring.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/wide_windows.hpp"
#include "shell/bridge.hpp"

namespace ovrin::shell {

namespace fs = std::filesystem;
using base::narrow;
using base::wide;
using namespace wv2;

namespace {

// The range from WM_APP is reserved for an application's private messages, so these two do not
// collide with system or registered ones.
constexpr UINT kRun = WM_APP + 1;   // jobs posted to the UI thread
constexpr UINT kTray = WM_APP + 2;  // the notification-area icon's callback
// Window handle and this id together name the icon. A call with another pair would not reach the
// icon that trayAdd made.
constexpr UINT kTrayID = 1;
// Must stay above 0, because TrackPopupMenuEx returns 0 when nothing was chosen.
constexpr UINT kFirstItem = 100;  // menu command of items_[0]
constexpr wchar_t kClass[] = L"OVRIN VPN main";
// Sizes at 96 dpi, scaled with MulDiv where used. At 144 dpi the 1040 x 720 window becomes 1560 x
// 1080.
constexpr int kWidth = 1040, kHeight = 720, kMinWidth = 900, kMinHeight = 640;
// The same grey as the web view's default background in onController. Change both together, or the
// colour jumps when the view appears.
constexpr COLORREF kBackground = RGB(246, 246, 246);

// Eight digits with leading zeros: E_FAIL gives "0x80004005". That is ten characters and the
// terminator, within the 16 of buf.
std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

template <size_t N>
void copyTo(wchar_t (&dst)[N], std::wstring_view src) {
    // Cuts the text to leave room for the terminator. A tooltip field of 128 characters takes at
    // most 127 from src.
    size_t n = std::min(src.size(), N - 1);
    src.copy(dst, n);
    dst[n] = 0;
}

// Works for element text and for quoted attributes, hence both kinds of quote. Going through the
// input once keeps the & of a new entity from being escaped again: a & "b" becomes a &amp;
// &quot;b&quot;.
std::wstring xmlEscaped(std::string_view text) {
    std::wstring out;
    for (wchar_t c : wide(text)) {
        switch (c) {
            case L'&': out += L"&amp;"; break;
            case L'<': out += L"&lt;"; break;
            case L'>': out += L"&gt;"; break;
            case L'"': out += L"&quot;"; break;
            case L'\'': out += L"&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// An HSTRING that deletes itself.
class HString {
  public:
    explicit HString(std::wstring_view s) {
        // A null HSTRING is WinRT's empty string, so after a failure the object acts as an empty
        // one and the destructor still works. Copying is disabled because two owners would delete
        // the same handle.
        if (FAILED(WindowsCreateString(s.data(), static_cast<UINT32>(s.size()), &h_))) h_ = nullptr;
    }
    ~HString() { WindowsDeleteString(h_); }
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    HSTRING get() const { return h_; }

  private:
    HSTRING h_ = nullptr;
};

// The request's path on our origin without query or fragment; empty when the
// address is not ours.
std::string ourPath(std::wstring_view uri) {
    // The slash is part of the comparison, so a host name that merely starts like ours does not
    // match.
    std::wstring prefix = std::wstring(kOrigin) + L"/";
    if (!uri.starts_with(prefix)) return {};
    // Stepping back by one keeps the leading slash: kOrigin + "/app/main.js?v=1#top" gives
    // "/app/main.js". Percent escapes stay as they are.
    std::wstring_view rest = uri.substr(prefix.size() - 1);
    rest = rest.substr(0, rest.find_first_of(L"?#"));
    return narrow(rest);
}

// The test for navigation, messages and permissions. Without the slash, an address such as kOrigin
// + ".example/" would pass as ours.
bool ours(std::wstring_view uri) {
    return uri.starts_with(std::wstring(kOrigin) + L"/");
}

HICON loadIcon(int id, int size) {
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace

// Loads the loader DLL, finds its two entry points and asks for the installed runtime's version,
// so a missing runtime shows up before a window exists. dir must be absolute, since
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires a full path. Failures after loading release the DLL;
// on success it stays loaded, because w.Create points into it.
base::Result<WebView2> loadWebView2(const fs::path& dir) {
    fs::path dll = dir / "WebView2Loader.dll";
    std::error_code ec;
    if (!fs::exists(dll, ec)) return base::fail("WebView2Loader.dll is missing beside the program");
    WebView2 w;
    // Its own imports from its folder and System32, never from the search path.
    w.Dll = LoadLibraryExW(dll.wstring().c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!w.Dll) return base::failSystem("WebView2Loader.dll", GetLastError());
    w.Create = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(w.Dll, "CreateCoreWebView2EnvironmentWithOptions")));
    auto version = reinterpret_cast<VersionFn>(
        reinterpret_cast<void*>(GetProcAddress(w.Dll, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!w.Create || !version) {
        FreeLibrary(w.Dll);
        return base::fail("WebView2Loader.dll lacks its entry points");
    }
    LPWSTR v = nullptr;
    // A null folder asks for the runtime installed on the machine. An empty version is treated
    // like an error: there is nothing to run on.
    HRESULT hr = version(nullptr, &v);
    std::wstring text = taken(v);
    if (FAILED(hr) || text.empty()) {
        FreeLibrary(w.Dll);
        return base::fail("no WebView2 runtime is installed (" + hex(hr) + ")");
    }
    w.Version = narrow(text);
    return w;
}

// Construct it on the thread that will call create() and loop(). Notify compares against uiThread_
// to decide whether it may act directly.
Win32Window::Win32Window(Shell& shell, const Server& server, const WebView2& webview,
                         WindowOptions opts)
    : shell_(shell), server_(server), webview_(webview), opts_(std::move(opts)),
      uiThread_(GetCurrentThreadId()) {
    // Until the interface sends its labels.
    items_ = {{Action::Open, "Open"}, {Action::None, ""}, {Action::Quit, "Quit"}};
}

// Runs on the UI thread, as DestroyWindow works only on the thread that made the window. gone_
// comes first so that no new job refers to this object, and the tray images go last because
// WM_DESTROY still removes the icon that shows them.
Win32Window::~Win32Window() {
    {
        std::lock_guard l(mu_);
        gone_ = true;
        jobs_.clear();
    }
    closeWebView();
    if (hwnd_) DestroyWindow(hwnd_);
    if (trayOn_) DestroyIcon(trayOn_);
    if (trayOff_) DestroyIcon(trayOff_);
}

// Makes the window, then the tray icon, then starts the web view. Success does not mean that a
// page is open: the web view starts asynchronously, and only a failure already recorded by then is
// returned here. A later one is in failure_ and ends the loop.
base::Status Win32Window::create() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.hIcon = loadIcon(kIconApp, GetSystemMetrics(SM_CXICON));
    wc.hIconSm = loadIcon(kIconApp, GetSystemMetrics(SM_CXSMICON));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = CreateSolidBrush(kBackground);
    wc.lpszClassName = kClass;
    // The class stays registered for the life of the process, so a second window in the same
    // process finds it there and uses it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return base::failSystem("window class", GetLastError());
    // There is no window yet whose monitor could be asked, so the system dpi decides the first
    // size. WM_DPICHANGED corrects it later.
    UINT dpi = GetDpiForSystem();
    hwnd_ = CreateWindowExW(0, kClass, L"OVRIN VPN", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                            CW_USEDEFAULT, MulDiv(kWidth, dpi, 96), MulDiv(kHeight, dpi, 96),
                            nullptr, nullptr, inst, this);
    if (!hwnd_) return base::failSystem("window", GetLastError());
    // Explorer tells every top-level window when it restarts; an elevated
    // program has to let that message through.
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    ChangeWindowMessageFilterEx(hwnd_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    int small = GetSystemMetrics(SM_CXSMICON);
    // Both images must be loaded before trayAdd, which hands one of them to the notification area.
    trayOn_ = loadIcon(kIconTrayOn, small);
    trayOff_ = loadIcon(kIconTrayOff, small);
    trayAdd();
    if (!opts_.Hidden) {
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        UpdateWindow(hwnd_);
    }
    startWebView();
    if (!failure_.empty()) return base::fail(failure_);
    return {};
}

// Ends on WM_QUIT, for which GetMessageW returns 0, and also on its error value -1.
void Win32Window::loop() {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Ties the window to its object. CreateWindowExW passes this along, WM_NCCREATE stores it, and
// later messages read it back. Messages that come earlier, such as the first WM_GETMINMAXINFO,
// find no object and get the default handling. WM_NCDESTROY clears the link but is itself still
// passed to handle().
LRESULT CALLBACK Win32Window::proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        self->hwnd_ = h;
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_NCDESTROY) SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    if (!self) return DefWindowProcW(h, msg, w, l);
    return self->handle(h, msg, w, l);
}

LRESULT Win32Window::handle(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // The test for 0 matters: RegisterWindowMessageW returns 0 on failure, and WM_NULL, which
    // trayMenu posts, is 0 too.
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
        trayAdd();  // Explorer restarted and forgot every icon
        return 0;
    }
    switch (msg) {
        case kRun:
            drain();
            return 0;
        case kTray:
            // With notification version 4 the event is in the low word of lParam and the icon's id
            // in the high word.
            switch (LOWORD(l)) {
                case NIN_SELECT:
                case NIN_KEYSELECT:
                case WM_LBUTTONUP:
                    shell_.show();
                    return 0;
                case WM_CONTEXTMENU:
                case WM_RBUTTONUP:
                    trayMenu();
                    return 0;
                case NIN_BALLOONUSERCLICK:
                    // An empty answer means that the note itself was clicked, not an action
                    // button; a balloon has no buttons.
                    shell_.answered("");
                    return 0;
            }
            return 0;
        case WM_SIZE:
            // Minimizing counts as hidden. The visibility test in the other branch keeps size
            // messages of a window that is not shown yet from reporting it as visible.
            if (w == SIZE_MINIMIZED) {
                shell_.setVisible(false);
            } else if (IsWindowVisible(hwnd_)) {
                shell_.setVisible(true);
                fit();
            }
            return 0;
        case WM_MOVE:
            // The web view places popups such as drop-down lists by screen position, so it has to
            // hear about moves.
            if (controller_) controller_->v->NotifyParentWindowPositionChanged(controller_.get());
            return 0;
        case WM_SETFOCUS:
            // Passes the keyboard focus on to the page; otherwise it would stay with the frame
            // window.
            if (controller_)
                controller_->v->MoveFocus(controller_.get(), COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_GETMINMAXINFO: {
            UINT dpi = GetDpiForWindow(hwnd_);
            auto* mm = reinterpret_cast<MINMAXINFO*>(l);
            // Dragging stops at the minimum for the window's current dpi: 900 x 640 becomes 1350 x
            // 960 at 144 dpi.
            mm->ptMinTrackSize = {MulDiv(kMinWidth, dpi, 96), MulDiv(kMinHeight, dpi, 96)};
            return 0;
        }
        // lParam holds the rectangle Windows suggests for the new dpi. Taking it as it is keeps
        // the window in place under the pointer while it is dragged between monitors.
        case WM_DPICHANGED: {
            const RECT* r = reinterpret_cast<const RECT*>(l);
            SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            // Closing only hides: the program and the tunnel stay, in the tray.
            ShowWindow(hwnd_, SW_HIDE);
            shell_.closed();
            return 0;
        // Only agrees to the end of the session. Another program may still refuse, so nothing is
        // stopped before WM_ENDSESSION.
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            // wParam 0: the session is not ending after all.
            if (w == 0) return 0;
            // Windows ends the process soon after this returns: stop the tunnel now.
            shell_.shutdown();
            DestroyWindow(hwnd_);
            return 0;
        case WM_DESTROY: {
            // The icon is removed while hwnd_ is still set, as the handle is half of its name.
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = hwnd_;
            nid.uID = kTrayID;
            opts_.NotifyIcon(NIM_DELETE, &nid);
            closeWebView();
            {
                std::lock_guard l(mu_);
                gone_ = true;
                jobs_.clear();
            }
            // From here on post() drops jobs, and fit() and fail() leave the window alone.
            hwnd_ = nullptr;
            PostQuitMessage(0);
            return 0;
        }
    }
    return DefWindowProcW(h, msg, w, l);
}

// Callable from any thread. Once the window is gone the job is dropped without notice, so a caller
// that waits for a result needs a time limit.
void Win32Window::post(std::function<void()> f) {
    std::lock_guard l(mu_);
    if (gone_ || !hwnd_) return;
    jobs_.push_back(std::move(f));
    PostMessageW(hwnd_, kRun, 0, 0);
}

// Empties the whole queue, so with three jobs and three kRun messages the first message may run
// them all and the others find nothing. Each job leaves the queue before it runs and runs without
// the lock, because it may post again or open a nested message loop.
void Win32Window::drain() {
    for (;;) {
        std::function<void()> f;
        {
            std::lock_guard l(mu_);
            if (jobs_.empty()) return;
            f = std::move(jobs_.front());
            jobs_.pop_front();
        }
        f();
    }
}

// ---- the web view

void Win32Window::startWebView() {
    auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        kIID_EnvironmentCompleted, [this](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
            if (FAILED(hr) || !env) {
                fail("the web view did not start (" + hex(hr) + ")");
                return S_OK;
            }
            // Kept beyond this callback because onResource needs it to build its responses.
            env_ = Ref<ICoreWebView2Environment>::share(env);
            auto made = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                kIID_ControllerCompleted,
                [this](HRESULT hr, ICoreWebView2Controller* c) { return onController(hr, c); });
            hr = env->v->CreateCoreWebView2Controller(env, hwnd_, made.get());
            if (FAILED(hr)) fail("the web view did not start (" + hex(hr) + ")");
            return S_OK;
        });
    std::wstring data = opts_.DataDir.wstring();
    // The environment arrives later, through done. A direct error means that the callback cannot
    // be counted on, so it is reported here.
    HRESULT hr = webview_.Create(nullptr, data.c_str(), nullptr, done.get());
    if (FAILED(hr)) fail("the web view did not start (" + hex(hr) + ")");
}

// Sets the view up in a fixed order: settings and event handlers first, then the bridge script,
// and the first page only from the bridge's completed handler. A page opened earlier could run
// without the bridge or miss the handler that serves it. S_OK is returned even after a failure,
// since fail() has already dealt with it.
HRESULT Win32Window::onController(HRESULT hr, ICoreWebView2Controller* c) {
    if (FAILED(hr) || !c) {
        fail("the web view did not start (" + hex(hr) + ")");
        return S_OK;
    }
    if (!hwnd_) {  // the window went meanwhile
        c->v->Close(c);
        return S_OK;
    }
    controller_ = Ref<ICoreWebView2Controller>::share(c);
    // The background colour is optional: a runtime without the second controller version simply
    // keeps its own.
    if (auto c2 = controller_.as<ICoreWebView2Controller2>(kIID_Controller2))
        c2->v->put_DefaultBackgroundColor(c2.get(), {255, 246, 246, 246});
    c->v->get_CoreWebView2(c, view_.put());
    if (!view_) {
        fail("the web view did not start (no view)");
        return S_OK;
    }
    ICoreWebView2* v = view_.get();
    Ref<ICoreWebView2Settings> s;
    v->v->get_Settings(v, s.put());
    if (s) {
        s->v->put_IsScriptEnabled(s.get(), TRUE);
        s->v->put_IsWebMessageEnabled(s.get(), TRUE);
        s->v->put_AreDefaultScriptDialogsEnabled(s.get(), TRUE);
        s->v->put_IsStatusBarEnabled(s.get(), FALSE);
        // Developer tools and the browser's context menu go together, and both stay off unless
        // opts_.DevTools is set.
        s->v->put_AreDevToolsEnabled(s.get(), opts_.DevTools);
        s->v->put_AreDefaultContextMenusEnabled(s.get(), opts_.DevTools);
        s->v->put_AreHostObjectsAllowed(s.get(), FALSE);
        s->v->put_IsZoomControlEnabled(s.get(), FALSE);
        s->v->put_IsBuiltInErrorPageEnabled(s.get(), FALSE);
    }
    // One token serves all registrations, each overwriting the last. That works because handlers
    // are not removed singly; they stay as long as the view.
    EventRegistrationToken token;
    v->v->add_WebResourceRequested(
        v,
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            kIID_WebResourceRequested,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
                onResource(a);
                return S_OK;
            })
            .get(),
        &token);
    // Without this filter onResource would not be called, and requests to our origin would go out
    // to the network.
    v->v->AddWebResourceRequestedFilter(v, (std::wstring(kOrigin) + L"/*").c_str(),
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    v->v->add_WebMessageReceived(
        v,
        handler<ICoreWebView2WebMessageReceivedEventHandler>(
            kIID_WebMessageReceived,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
                onMessage(a);
                return S_OK;
            })
            .get(),
        &token);
    v->v->add_NavigationStarting(
        v,
        handler<ICoreWebView2NavigationStartingEventHandler>(
            kIID_NavigationStarting,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
                LPWSTR uri = nullptr;
                a->v->get_Uri(a, &uri);
                if (!ours(taken(uri))) a->v->put_Cancel(a, TRUE);
                else ready_ = false;  // a new page: scripts wait for its bridge
                return S_OK;
            })
            .get(),
        &token);
    v->v->add_NewWindowRequested(
        v,
        handler<ICoreWebView2NewWindowRequestedEventHandler>(
            kIID_NewWindowRequested,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
                a->v->put_Handled(a, TRUE);  // handled with no window: none opens
                return S_OK;
            })
            .get(),
        &token);
    v->v->add_PermissionRequested(
        v,
        handler<ICoreWebView2PermissionRequestedEventHandler>(
            kIID_PermissionRequested,
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* a) {
                LPWSTR uri = nullptr;
                a->v->get_Uri(a, &uri);
                // The preset -1 is no permission kind, so if the kind cannot be read the request
                // is denied. Clipboard reading is granted to our own pages only.
                int kind = -1;
                a->v->get_PermissionKind(a, &kind);
                bool allow = ours(taken(uri)) && kind == COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ;
                a->v->put_State(a, allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                         : COREWEBVIEW2_PERMISSION_STATE_DENY);
                return S_OK;
            })
            .get(),
        &token);
    v->v->add_ProcessFailed(
        v,
        handler<ICoreWebView2ProcessFailedEventHandler>(
            kIID_ProcessFailed,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
                onFailed(a);
                return S_OK;
            })
            .get(),
        &token);
    controller_->v->put_IsVisible(c, TRUE);
    fit();
    // The bridge goes in before any script of any page of ours; the page is
    // opened once it is in.
    std::wstring bridge = wide(kBridgeScript);
    v->v->AddScriptToExecuteOnDocumentCreated(
        v, bridge.c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            kIID_AddScriptCompleted,
            [this](HRESULT hr, LPCWSTR) -> HRESULT {
                if (FAILED(hr)) {
                    fail("the web view refused the bridge (" + hex(hr) + ")");
                    return S_OK;
                }
                if (view_) view_->v->Navigate(view_.get(), (std::wstring(kOrigin) + L"/").c_str());
                return S_OK;
            })
            .get());
    return S_OK;
}

// Answers a page's request from server_ without any network. A method other than GET or HEAD gets
// 405, and a path outside our origin keeps the 404 set up front. HEAD gets the same status and
// headers as GET, but no body stream.
void Win32Window::onResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceRequest> req;
    args->v->get_Request(args, req.put());
    if (!req || !env_) return;
    LPWSTR u = nullptr, m = nullptr;
    req->v->get_Uri(req.get(), &u);
    req->v->get_Method(req.get(), &m);
    std::wstring uri = taken(u), method = taken(m);
    Answer a{404, "text/plain; charset=utf-8", "404 page not found\n"};
    if (method != L"GET" && method != L"HEAD") a = {405, "text/plain; charset=utf-8", ""};
    else if (std::string path = ourPath(uri); !path.empty()) a = server_.serve(path);
    IStream* stream = method == L"HEAD" ? nullptr
                                        : SHCreateMemStream(reinterpret_cast<const BYTE*>(a.Body.data()),
                                                            static_cast<UINT>(a.Body.size()));
    // The content security policy goes with error answers too, so no answer from here reaches the
    // view without it.
    std::wstring headers = L"Content-Type: " + wide(a.Type) +
                           L"\r\nContent-Security-Policy: " + wide(kSecurityPolicy);
    // Names 200 and 404 and calls any other status Method Not Allowed. A new status would get that
    // phrase too until it has its own branch.
    const wchar_t* reason = a.Status == 200 ? L"OK" : a.Status == 404 ? L"Not Found" : L"Method Not Allowed";
    Ref<ICoreWebView2WebResourceResponse> resp;
    env_->v->CreateWebResourceResponse(env_.get(), stream, a.Status, reason, headers.c_str(),
                                       resp.put());
    // The response holds its own reference to the stream; this gives up ours.
    if (stream) stream->Release();
    if (resp) args->v->put_Response(args, resp.get());
}

// The page's way to the engine. kReady is the bridge's signal and stays here; other text goes on
// to shell_.call. A message that is not a string is dropped.
void Win32Window::onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR src = nullptr;
    args->v->get_Source(args, &src);
    if (!ours(taken(src))) return;  // only our own pages reach the engine
    LPWSTR text = nullptr;
    if (FAILED(args->v->TryGetWebMessageAsString(args, &text))) return;
    std::string message = narrow(taken(text));
    if (message == kReady) {
        ready_ = true;
        // The queue is emptied before the first script runs, so none of these scripts is run
        // twice. They run in the order in which they came.
        for (auto& js : std::exchange(queued_, {})) exec(js);
        return;
    }
    shell_.call(std::move(message));
}

void Win32Window::onFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    int kind = -1;
    args->v->get_ProcessFailedKind(args, &kind);
    wchar_t line[96];
    swprintf(line, 96, L"OVRIN VPN: a web view process failed (kind %d); reloading\n", kind);
    OutputDebugStringW(line);
    // The page's state is lost, so scripts go to queued_ again until the new page sends kReady.
    ready_ = false;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        // The whole runtime went: a new environment and controller.
        closeWebView();
        startWebView();
    } else if (view_) {
        view_->v->Reload(view_.get());
    }
}

// Closes the controller before letting go of it, since releasing references alone does not end the
// browser side. Everything is empty afterwards, so it may be called again, as WM_DESTROY and the
// destructor both do.
void Win32Window::closeWebView() {
    if (controller_) controller_->v->Close(controller_.get());
    view_.reset();
    controller_.reset();
    env_.reset();
}

void Win32Window::fit() {
    // Either may be missing: the window gets its size messages before the controller exists.
    if (!controller_ || !hwnd_) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->v->put_Bounds(controller_.get(), r);
}

// Keeps the first reason, as later errors are mostly its consequences. Destroying the window ends
// loop(), and failure_ remains for the caller to read.
void Win32Window::fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    if (hwnd_) DestroyWindow(hwnd_);
}

void Win32Window::exec(const std::string& js) {
    if (view_) view_->v->ExecuteScript(view_.get(), wide(js).c_str(), nullptr);
}

// ---- Window

void Win32Window::Show(std::string) {
    // SW_SHOW leaves a minimized window minimized, so that case needs SW_RESTORE as well. The
    // focus then moves on into the page.
    post([this] {
        ShowWindow(hwnd_, SW_SHOW);
        if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
        SetForegroundWindow(hwnd_);
        if (controller_)
            controller_->v->MoveFocus(controller_.get(), COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    });
}

void Win32Window::Script(std::string js) {
    // ready_ and queued_ are read and changed on the UI thread only, so they need no lock. A
    // script that comes before kReady waits, because the page could not receive it yet.
    post([this, js = std::move(js)] {
        if (!ready_ || !view_) queued_.push_back(js);
        else exec(js);
    });
}

void Win32Window::TrayImage(bool on) {
    post([this, on] {
        // Remembered so that trayAdd can show the right image again after Explorer restarts.
        on_ = on;
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = kTrayID;
        nid.uFlags = NIF_ICON;
        nid.hIcon = on ? trayOn_ : trayOff_;
        opts_.NotifyIcon(NIM_MODIFY, &nid);
    });
}

void Win32Window::TrayMenu(std::vector<MenuItem> items, std::string tooltip) {
    post([this, items = std::move(items), tooltip = std::move(tooltip)] {
        // items_ and tip_ are kept for later: the menu is built from items_ when it opens, and
        // trayAdd needs tip_ to restore the icon.
        items_ = items;
        tip_ = wide(tooltip);
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = kTrayID;
        // Under version 4 the standard tooltip is suppressed unless NIF_SHOWTIP is given with it.
        nid.uFlags = NIF_TIP | NIF_SHOWTIP;
        copyTo(nid.szTip, tip_);
        opts_.NotifyIcon(NIM_MODIFY, &nid);
    });
}

void Win32Window::trayAdd() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayID;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kTray;
    nid.hIcon = on_ ? trayOn_ : trayOff_;
    copyTo(nid.szTip, tip_);
    opts_.NotifyIcon(NIM_DELETE, &nid);  // after Explorer's restart there is none; harmless
    if (!opts_.NotifyIcon(NIM_ADD, &nid)) return;  // no notification area yet: TaskbarCreated adds it
    // The version must be set after each NIM_ADD, as a new icon starts with the old message
    // format, which handle() does not expect.
    nid.uVersion = NOTIFYICON_VERSION_4;
    opts_.NotifyIcon(NIM_SETVERSION, &nid);
}

void Win32Window::trayMenu() {
    // The list as it is now: jobs run while the menu is open may replace items_.
    std::vector<MenuItem> items = items_;
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (size_t i = 0; i < items.size(); ++i) {
        // An entry without an action becomes a separator but still uses up its number. With the
        // first menu, Open is 100 and Quit is 102, so command 102 leads back to items[2].
        if (items[i].Do == Action::None)
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else
            AppendMenuW(menu, MF_STRING, kFirstItem + i, wide(items[i].Label).c_str());
    }
    POINT at;
    GetCursorPos(&at);
    SetForegroundWindow(hwnd_);  // else the menu does not close when clicked away
    UINT cmd = TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y,
                                hwnd_, nullptr);
    DestroyMenu(menu);
    // An empty message after the menu, the customary step that lets it close properly when the
    // user clicks elsewhere.
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    // 0 means that the menu was left without a choice, and the lower bound turns it away before
    // the subtraction could wrap around.
    if (cmd >= kFirstItem && cmd - kFirstItem < items.size()) shell_.menu(items[cmd - kFirstItem].Do);
}

// Tries a toast where toasts are on and falls back to a balloon, dropping the toast's error. The
// strings are copied because the job may outlive the caller's views.
base::Status Win32Window::Notify(std::string_view title, std::string_view body,
                                 std::string_view action, std::string_view actionTitle) {
    auto now = [this, t = std::string(title), b = std::string(body), a = std::string(action),
                at = std::string(actionTitle)]() -> base::Status {
        if (opts_.Toasts)
            if (auto st = toast(t, b, a, at)) return st;
        return balloon(t, b);
    };
    // On the UI thread the note is shown directly. Waiting here would block the very thread that
    // has to run the job.
    if (GetCurrentThreadId() == uiThread_) return now();
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        std::optional<base::Status> st;
    };
    // Shared with the job, because the caller may give up after five seconds while the job is
    // still queued. It can then still write its result, and the note may yet appear although a
    // failure was returned.
    auto w = std::make_shared<Wait>();
    post([w, now] {
        auto st = now();
        std::lock_guard l(w->m);
        w->st = std::move(st);
        w->cv.notify_all();
    });
    std::unique_lock l(w->m);
    if (!w->cv.wait_for(l, std::chrono::seconds(5), [&] { return w->st.has_value(); }))
        return base::fail("notification: the window is not answering");
    return *w->st;
}

base::Status Win32Window::balloon(std::string_view title, std::string_view body) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayID;
    nid.uFlags = NIF_INFO;
    // Asks Windows to hold the balloon back during quiet time.
    nid.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    copyTo(nid.szInfoTitle, wide(title));
    copyTo(nid.szInfo, wide(body));
    if (!opts_.NotifyIcon(NIM_MODIFY, &nid)) return base::fail("notification: no notification area");
    return {};
}

// Builds a toast through WinRT step by step: notifier, XML document, notification, click handler,
// show. An error in any step is returned, and Notify then uses the balloon. It runs on the UI
// thread, where COM is already in use.
base::Status Win32Window::toast(std::string_view title, std::string_view body,
                                std::string_view action, std::string_view actionTitle) {
    auto failed = [](const char* what, HRESULT hr) {
        return base::fail(std::string("toast: ") + what + " (" + hex(hr) + ")");
    };
    Ref<IToastNotificationManagerStatics> manager;
    HString managerClass(L"Windows.UI.Notifications.ToastNotificationManager");
    HRESULT hr = RoGetActivationFactory(managerClass.get(), kIID_ToastNotificationManagerStatics,
                                        reinterpret_cast<void**>(manager.put()));
    if (FAILED(hr)) return failed("no toast manager", hr);
    Ref<IToastNotifier> notifier;
    HString id(kAppID);
    hr = manager->v->CreateToastNotifierWithId(manager.get(), id.get(), notifier.put());
    if (FAILED(hr)) return failed("no notifier", hr);
    int setting = 0;
    // 0 means enabled. If the setting cannot be read, the toast is tried anyway, and Show has the
    // last word.
    if (SUCCEEDED(notifier->v->get_Setting(notifier.get(), &setting)) && setting != 0)
        return base::fail("toast: notifications are turned off (" + std::to_string(setting) + ")");

    std::wstring xml = L"<toast><visual><binding template=\"ToastGeneric\"><text>" +
                       xmlEscaped(title) + L"</text><text>" + xmlEscaped(body) +
                       L"</text></binding></visual>";
    // The button carries action as its arguments text, which comes back on a click. Without an
    // action the toast has no button.
    if (!action.empty())
        xml += L"<actions><action content=\"" + xmlEscaped(actionTitle) + L"\" arguments=\"" +
               xmlEscaped(action) + L"\" activationType=\"foreground\"/></actions>";
    xml += L"</toast>";
    Ref<IInspectableObject> doc;
    HString docClass(L"Windows.Data.Xml.Dom.XmlDocument");
    hr = RoActivateInstance(docClass.get(), reinterpret_cast<IInspectable**>(doc.put()));
    if (FAILED(hr)) return failed("no XML document", hr);
    // Two interfaces of one object: io reads the text in, and dom is what the toast factory
    // accepts.
    auto io = doc.as<IXmlDocumentIO>(kIID_XmlDocumentIO);
    auto dom = doc.as<IInspectableObject>(kIID_XmlDocument);
    if (!io || !dom) return base::fail("toast: the XML document lacks its interfaces");
    HString text(xml);
    if (hr = io->v->LoadXml(io.get(), text.get()); FAILED(hr)) return failed("bad XML", hr);

    Ref<IToastNotificationFactory> factory;
    HString toastClass(L"Windows.UI.Notifications.ToastNotification");
    hr = RoGetActivationFactory(toastClass.get(), kIID_ToastNotificationFactory,
                                reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr)) return failed("no toast factory", hr);
    Ref<IToastNotification> note;
    hr = factory->v->CreateToastNotification(factory.get(), dom.get(), note.put());
    if (FAILED(hr)) return failed("not made", hr);
    // Clicks come on a thread of the toast platform; the shell takes them from any thread.
    Shell* shell = &shell_;
    EventRegistrationToken token;
    note->v->add_Activated(
        note.get(),
        handler<IToastActivatedHandler>(
            kIID_ToastActivatedHandler,
            [shell](IToastNotification*, IInspectableObject* args) -> HRESULT {
                std::string chosen;
                auto a = Ref<IInspectableObject>::share(args).as<IToastActivatedEventArgs>(
                    kIID_ToastActivatedEventArgs);
                HSTRING s = nullptr;
                // A click on the toast itself has no arguments and leaves chosen empty, as a
                // balloon click does. With the action "reconnect", a click on the button gives
                // "reconnect".
                if (a && SUCCEEDED(a->v->get_Arguments(a.get(), &s))) {
                    UINT32 n = 0;
                    const wchar_t* raw = WindowsGetStringRawBuffer(s, &n);
                    chosen = narrow(std::wstring_view(raw, n));
                    WindowsDeleteString(s);
                }
                if (!shell->quitting()) shell->answered(chosen);
                return S_OK;
            },
            true)
            .get(),
        &token);
    // The handler is already attached at this point, so even a very quick click is not missed.
    if (hr = notifier->v->Show(notifier.get(), note.get()); FAILED(hr)) return failed("not shown", hr);
    // Keeping the notification keeps its click handler working while the toast is on screen. The
    // list is capped: with 16 kept, the next toast pushes out the oldest.
    if (toasts_.size() >= 16) toasts_.erase(toasts_.begin());
    toasts_.push_back(std::move(note));
    return {};
}

void Win32Window::Quit() {
    // Goes through the queue like other jobs, so scripts and tray changes posted before it still
    // run. WM_DESTROY then does the cleaning up.
    post([this] { DestroyWindow(hwnd_); });
}

}  // namespace ovrin::shell
