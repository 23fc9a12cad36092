// A stand-in WebView2Loader.dll for the tests. It keeps the loader's contract
// (the two entry points, completion handlers called later on the calling
// thread, references counted, strings in CoTaskMemAlloc memory) and hands out
// fake environment, controller, view and settings objects that write every
// call to the file named by OVRIN_FAKE_WEBVIEW2_LOG, one line each.
//
// The test plays the page and the runtime through a hidden window of class
// "OVRIN fake webview" (on the program's UI thread, so handlers run where the
// real runtime runs them): WM_COPYDATA with one command line:
//   post <text>        the page posts a message (source: the program's origin)
//   postfrom <uri> <text>  the same from another origin
//   request <uri>      the page asks for a resource
//   navigate <uri>     a navigation starts
//   newwindow <uri>    the page opens a window
//   permission <kind> <uri>   the page asks for a permission
//   crash <kind>       a web view process fails
#include <windows.h>
// windows.h first: the others build on its types.
#include <objidl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/webview2_windows.hpp"

using namespace ovrin::wv2;

namespace {

// Stands in for a browser engine by attaching hand-filled function tables to small counted objects
// whose methods mostly log the call and return S_OK. Control enters at
// CreateCoreWebView2EnvironmentWithOptions, which queues the handler in gPending and posts
// kComplete; controlProc then invokes it, and a controller request takes the same route and
// creates gView. From then on command turns a line of text into an event arguments object and
// raises it on the handlers registered with gView. The queue, the view and the control window have
// no lock and rely on the UI thread; the log has a mutex.
std::string narrow(std::wstring_view w) {
    // The conversion call fails on a length of zero, so an empty view is answered here.
    if (w.empty()) return {};
    // The first call has no buffer and just returns the size in bytes. With an explicit length
    // there is no terminator in the count, so out gets exactly the converted text.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}
std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

// Held for the whole write, so lines from different threads cannot mix.
std::mutex gLogMu;
// Opens, appends and closes for each line, so a line is on file when record returns and the test
// can read the log while the program still runs. With the variable unset, or the file not opening,
// the line is dropped silently.
void record(const std::string& line) {
    std::lock_guard l(gLogMu);
    const char* path = std::getenv("OVRIN_FAKE_WEBVIEW2_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "ab")) {
        std::string one = line;
        // Page text, scripts and response headers can hold line breaks. They become spaces so that
        // one call stays one line.
        for (char& c : one)
            if (c == '\n' || c == '\r') c = ' ';
        std::fprintf(f, "%s\n", one.c_str());
        std::fclose(f);
    }
}

// Makes the kind of string a COM getter returns: the caller owns it and frees it with
// CoTaskMemFree. The view carries no terminator, so one is added: "abc" takes 4 wide characters, 8
// bytes.
LPWSTR copied(std::wstring_view s) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    s.copy(out, s.size());
    out[s.size()] = 0;
    return out;
}

// A fake object of interface T: counted references, QueryInterface answering
// IUnknown and the IIDs it is given.
template <class T>
struct Fake : T {
    // A new object starts with one reference, which belongs to whoever called new and must be
    // released or handed over.
    std::atomic<ULONG> refs{1};
    // The interfaces answered besides IUnknown. Left empty, a query for anything but IUnknown gets
    // E_NOINTERFACE, even for the object's own interface.
    std::vector<GUID> iids;

    // Hands back the same pointer whichever known interface was asked for, so an IID may be listed
    // only if its table layout fits the one the object carries.
    static HRESULT STDMETHODCALLTYPE query(T* t, REFIID iid, void** out) {
        auto* self = static_cast<Fake*>(t);
        bool known = IsEqualGUID(iid, kIID_Unknown);
        for (const GUID& g : self->iids) known = known || IsEqualGUID(iid, g);
        if (!known) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // The reference handed out is the caller's, as COM requires of QueryInterface.
        addRef(t);
        *out = t;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE addRef(T* t) { return ++static_cast<Fake*>(t)->refs; }
    // Returns the count left after the decrement. The value is taken once into left, so two
    // threads releasing together cannot both see zero.
    static ULONG STDMETHODCALLTYPE release(T* t) {
        ULONG left = --static_cast<Fake*>(t)->refs;
        if (left == 0) delete static_cast<Fake*>(t);
        return left;
    }
};

// Fills the three slots that lead every COM table. T cannot be deduced from the table and has to
// be named by the caller; it must be the interface the table belongs to, since the functions cast
// back to Fake of T.
template <class T, class V>
void unknownSlots(V& v) {
    v.QueryInterface = Fake<T>::query;
    v.AddRef = Fake<T>::addRef;
    v.Release = Fake<T>::release;
}

// ---- event arguments

struct Args {
    std::wstring uri, text, source;
    int kind = 0;
};

template <class T>
Fake<T>* args(const typename T::Vtbl* v) {
    auto* a = new Fake<T>();
    a->v = v;
    return a;
}

struct MessageArgs : Fake<ICoreWebView2WebMessageReceivedEventArgs> {
    Args a;
};
struct NavArgs : Fake<ICoreWebView2NavigationStartingEventArgs> {
    Args a;
};
struct WindowArgs : Fake<ICoreWebView2NewWindowRequestedEventArgs> {
    Args a;
};
struct PermissionArgs : Fake<ICoreWebView2PermissionRequestedEventArgs> {
    Args a;
};
struct FailedArgs : Fake<ICoreWebView2ProcessFailedEventArgs> {
    Args a;
};
struct Request : Fake<ICoreWebView2WebResourceRequest> {
    Args a;
};
struct ResourceArgs : Fake<ICoreWebView2WebResourceRequestedEventArgs> {
    // Borrowed: command owns the request and releases it after raising the event.
    Request* req = nullptr;
};
struct Response : Fake<ICoreWebView2WebResourceResponse> {};

// The lambdas cast the interface pointer to MessageArgs without a check, so this table may be set
// only on a MessageArgs. The same pairing of table and struct holds for the tables below.
const ICoreWebView2WebMessageReceivedEventArgsVtbl kMessageArgs = [] {
    // Slots not assigned below stay null, so a program that starts using another method needs it
    // filled in here first.
    ICoreWebView2WebMessageReceivedEventArgsVtbl v{};
    unknownSlots<ICoreWebView2WebMessageReceivedEventArgs>(v);
    v.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* t, LPWSTR* out) -> HRESULT {
        *out = copied(static_cast<MessageArgs*>(t)->a.source);
        return S_OK;
    };
    v.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* t,
                                    LPWSTR* out) -> HRESULT {
        *out = copied(static_cast<MessageArgs*>(t)->a.text);
        return S_OK;
    };
    return v;
}();

const ICoreWebView2NavigationStartingEventArgsVtbl kNavArgs = [] {
    ICoreWebView2NavigationStartingEventArgsVtbl v{};
    unknownSlots<ICoreWebView2NavigationStartingEventArgs>(v);
    v.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* t, LPWSTR* out) -> HRESULT {
        *out = copied(static_cast<NavArgs*>(t)->a.uri);
        return S_OK;
    };
    // Nothing is stopped; the answer is only logged. BOOL is an int, so TRUE is written as
    // cancelled=1.
    v.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* t, BOOL c) -> HRESULT {
        record("navigation cancelled=" + std::to_string(c) + " " + narrow(static_cast<NavArgs*>(t)->a.uri));
        return S_OK;
    };
    return v;
}();

const ICoreWebView2NewWindowRequestedEventArgsVtbl kWindowArgs = [] {
    ICoreWebView2NewWindowRequestedEventArgsVtbl v{};
    unknownSlots<ICoreWebView2NewWindowRequestedEventArgs>(v);
    v.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* t, LPWSTR* out) -> HRESULT {
        *out = copied(static_cast<WindowArgs*>(t)->a.uri);
        return S_OK;
    };
    // Logs the program's decision with the address that was asked for. No window is opened
    // whatever the value.
    v.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* t, BOOL h) -> HRESULT {
        record("newwindow handled=" + std::to_string(h) + " " + narrow(static_cast<WindowArgs*>(t)->a.uri));
        return S_OK;
    };
    return v;
}();

const ICoreWebView2PermissionRequestedEventArgsVtbl kPermissionArgs = [] {
    ICoreWebView2PermissionRequestedEventArgsVtbl v{};
    unknownSlots<ICoreWebView2PermissionRequestedEventArgs>(v);
    v.get_Uri = [](ICoreWebView2PermissionRequestedEventArgs* t, LPWSTR* out) -> HRESULT {
        *out = copied(static_cast<PermissionArgs*>(t)->a.uri);
        return S_OK;
    };
    v.get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs* t, int* k) -> HRESULT {
        *k = static_cast<PermissionArgs*>(t)->a.kind;
        return S_OK;
    };
    // Writes the kind from the command beside the program's answer, so for kind 3 answered with 2
    // the line is "permission 3 state=2".
    v.put_State = [](ICoreWebView2PermissionRequestedEventArgs* t, int s) -> HRESULT {
        record("permission " + std::to_string(static_cast<PermissionArgs*>(t)->a.kind) +
               " state=" + std::to_string(s));
        return S_OK;
    };
    return v;
}();

const ICoreWebView2ProcessFailedEventArgsVtbl kFailedArgs = [] {
    ICoreWebView2ProcessFailedEventArgsVtbl v{};
    unknownSlots<ICoreWebView2ProcessFailedEventArgs>(v);
    v.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* t, int* k) -> HRESULT {
        *k = static_cast<FailedArgs*>(t)->a.kind;
        return S_OK;
    };
    return v;
}();

const ICoreWebView2WebResourceRequestVtbl kRequest = [] {
    ICoreWebView2WebResourceRequestVtbl v{};
    unknownSlots<ICoreWebView2WebResourceRequest>(v);
    v.get_Uri = [](ICoreWebView2WebResourceRequest* t, LPWSTR* out) -> HRESULT {
        *out = copied(static_cast<Request*>(t)->a.uri);
        return S_OK;
    };
    // The method travels in the text field, which command sets to GET.
    v.get_Method = [](ICoreWebView2WebResourceRequest* t, LPWSTR* out) -> HRESULT {
        *out = copied(static_cast<Request*>(t)->a.text);
        return S_OK;
    };
    return v;
}();

const ICoreWebView2WebResourceResponseVtbl kResponse = [] {
    ICoreWebView2WebResourceResponseVtbl v{};
    unknownSlots<ICoreWebView2WebResourceResponse>(v);
    return v;
}();

const ICoreWebView2WebResourceRequestedEventArgsVtbl kResourceArgs = [] {
    ICoreWebView2WebResourceRequestedEventArgsVtbl v{};
    unknownSlots<ICoreWebView2WebResourceRequestedEventArgs>(v);
    // The caller receives a reference of its own and releases it; without the AddRef that release
    // would use up the one command still holds.
    v.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* t,
                       ICoreWebView2WebResourceRequest** out) -> HRESULT {
        auto* r = static_cast<ResourceArgs*>(t)->req;
        r->v->AddRef(r);
        *out = r;
        return S_OK;
    };
    // The response object is ignored and no reference is taken. Its content was logged when
    // CreateWebResourceResponse built it, so this line only ties an answer to the address
    // requested.
    v.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* t,
                        ICoreWebView2WebResourceResponse*) -> HRESULT {
        record("response set " + narrow(static_cast<ResourceArgs*>(t)->req->a.uri));
        return S_OK;
    };
    return v;
}();

// ---- the view and its settings

template <class H>
struct Registered {
    std::map<int64_t, H*> handlers;
    // Tokens start at 1 and are not reused after a removal, so a zeroed token matches no handler.
    int64_t next = 1;
    HRESULT add(H* h, EventRegistrationToken* token) {
        // This reference keeps the handler alive while it is registered, and remove gives it back.
        h->v->AddRef(h);
        token->value = next;
        handlers[next++] = h;
        return S_OK;
    }
    // An unknown token, or one already removed, gives E_INVALIDARG and leaves the map as it was.
    HRESULT remove(EventRegistrationToken token) {
        auto it = handlers.find(token.value);
        if (it == handlers.end()) return E_INVALIDARG;
        it->second->v->Release(it->second);
        handlers.erase(it);
        return S_OK;
    }
    template <class A>
    void raise(ICoreWebView2* view, A* a) {
        // Walks a copy of the map, so a handler may add or remove registrations without upsetting
        // the iteration. One added during the event is first called for the next event.
        for (auto [_, h] : std::map(handlers)) h->v->Invoke(h, view, a);
    }
};

struct View : Fake<ICoreWebView2> {
    Registered<ICoreWebView2NavigationStartingEventHandler> navigation;
    Registered<ICoreWebView2PermissionRequestedEventHandler> permission;
    Registered<ICoreWebView2ProcessFailedEventHandler> failed;
    Registered<ICoreWebView2WebMessageReceivedEventHandler> message;
    Registered<ICoreWebView2NewWindowRequestedEventHandler> newWindow;
    Registered<ICoreWebView2WebResourceRequestedEventHandler> resource;
};
// Null until controlProc completes a controller request, then the newest view. The creation
// reference stays with this pointer, so command can still use the view after the program has
// released its own references.
View* gView = nullptr;

struct Settings : Fake<ICoreWebView2Settings> {};

// Defines one setter that logs and keeps no value. The slot name is turned into text by the
// preprocessor, so enabling scripts writes "settings put_IsScriptEnabled=1".
#define SETTING(name)                                                         \
    v.name = [](ICoreWebView2Settings*, BOOL b) -> HRESULT {                  \
        record(std::string("settings " #name "=") + std::to_string(b));       \
        return S_OK;                                                          \
    }
const ICoreWebView2SettingsVtbl kSettings = [] {
    ICoreWebView2SettingsVtbl v{};
    unknownSlots<ICoreWebView2Settings>(v);
    SETTING(put_IsScriptEnabled);
    SETTING(put_IsWebMessageEnabled);
    SETTING(put_AreDefaultScriptDialogsEnabled);
    SETTING(put_IsStatusBarEnabled);
    SETTING(put_AreDevToolsEnabled);
    SETTING(put_AreDefaultContextMenusEnabled);
    SETTING(put_AreHostObjectsAllowed);
    SETTING(put_IsZoomControlEnabled);
    SETTING(put_IsBuiltInErrorPageEnabled);
    return v;
}();

// Defines the add and remove slots of one event, pasting its name onto add_ and remove_ and
// forwarding to the matching Registered field of the View. The handler parameter is auto because
// its type follows from the slot the lambda is assigned to. The log line comes first, so a remove
// with an unknown token is logged too.
#define EVENT(field, name)                                                              \
    v.add_##name = [](ICoreWebView2* t, auto* h, EventRegistrationToken* token) -> HRESULT { \
        record("add " #name);                                                           \
        return static_cast<View*>(t)->field.add(h, token);                              \
    };                                                                                  \
    v.remove_##name = [](ICoreWebView2* t, EventRegistrationToken token) -> HRESULT {   \
        record("remove " #name);                                                        \
        return static_cast<View*>(t)->field.remove(token);                              \
    }

const ICoreWebView2Vtbl kView = [] {
    ICoreWebView2Vtbl v{};
    unknownSlots<ICoreWebView2>(v);
    // Each call makes a new object and passes its first reference to the caller. Settings hold no
    // state, so two objects behave alike.
    v.get_Settings = [](ICoreWebView2*, ICoreWebView2Settings** out) -> HRESULT {
        auto* s = new Settings();
        s->v = &kSettings;
        *out = s;
        return S_OK;
    };
    // Raises NavigationStarting before it returns, so the program's own navigations pass its
    // handlers just like those from a navigate command. The call is logged first, which puts
    // "navigate" ahead of any "navigation cancelled" line. No page is loaded, and the result is
    // S_OK even if a handler cancels.
    v.Navigate = [](ICoreWebView2* t, LPCWSTR uri) -> HRESULT {
        record("navigate " + narrow(uri));
        auto* a = new NavArgs();
        a->v = &kNavArgs;
        a->a.uri = uri;
        static_cast<View*>(t)->navigation.raise(t, static_cast<ICoreWebView2NavigationStartingEventArgs*>(a));
        // Drops the creation reference. A handler that wants the arguments after its Invoke has to
        // take its own.
        a->v->Release(a);
        return S_OK;
    };
    EVENT(navigation, NavigationStarting);
    EVENT(permission, PermissionRequested);
    EVENT(failed, ProcessFailed);
    v.AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2*, LPCWSTR js,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) -> HRESULT {
        // Logs the size in UTF-8 bytes, not characters, and whether the script mentions the bridge
        // object, which keeps a long script out of the log.
        std::string text = narrow(js);
        record("script on document created: " + std::to_string(text.size()) + " bytes, " +
               (text.find("window.__ovrin") != std::string::npos ? "the bridge" : "unknown"));
        // The handler, if given, runs before the method returns, without going through gPending.
        // Every script gets the same id.
        if (h) h->v->Invoke(h, S_OK, L"1");
        return S_OK;
    };
    // The script is logged in full but not run, and the result is the JSON text null whatever the
    // script would have returned.
    v.ExecuteScript = [](ICoreWebView2*, LPCWSTR js,
                         ICoreWebView2ExecuteScriptCompletedHandler* h) -> HRESULT {
        record("exec " + narrow(js));
        if (h) h->v->Invoke(h, S_OK, L"null");
        return S_OK;
    };
    v.Reload = [](ICoreWebView2*) -> HRESULT {
        record("reload");
        return S_OK;
    };
    EVENT(message, WebMessageReceived);
    EVENT(newWindow, NewWindowRequested);
    EVENT(resource, WebResourceRequested);
    // The filter is logged and not applied: a request command reaches the resource handlers
    // whatever address it names.
    v.AddWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR uri, int ctx) -> HRESULT {
        record("filter " + narrow(uri) + " context=" + std::to_string(ctx));
        return S_OK;
    };
    return v;
}();

// ---- the controller and the environment

struct Controller : Fake<ICoreWebView2Controller2> {};

// Fills the controller slots on a local table that must be called v. Bounds are logged as a size
// without the position: left 10, top 20, right 810, bottom 620 gives "800x600". get_CoreWebView2
// adds a reference for the caller and dereferences gView, so the view has to exist before a
// controller is handed out. Focus and parent moves succeed without a log line.
#define CONTROLLER_SLOTS(V, T)                                                           \
    v.put_IsVisible = [](T*, BOOL b) -> HRESULT {                                        \
        record("controller visible=" + std::to_string(b));                               \
        return S_OK;                                                                     \
    };                                                                                   \
    v.put_Bounds = [](T*, RECT r) -> HRESULT {                                           \
        record("controller bounds " + std::to_string(r.right - r.left) + "x" +           \
               std::to_string(r.bottom - r.top));                                        \
        return S_OK;                                                                     \
    };                                                                                   \
    v.MoveFocus = [](T*, int) -> HRESULT { return S_OK; };                               \
    v.NotifyParentWindowPositionChanged = [](T*) -> HRESULT { return S_OK; };            \
    v.Close = [](T*) -> HRESULT {                                                        \
        record("controller close");                                                      \
        return S_OK;                                                                     \
    };                                                                                   \
    v.get_CoreWebView2 = [](T*, ICoreWebView2** out) -> HRESULT {                        \
        gView->v->AddRef(gView);                                                         \
        *out = gView;                                                                    \
        return S_OK;                                                                     \
    }

const ICoreWebView2Controller2Vtbl kController = [] {
    ICoreWebView2Controller2Vtbl v{};
    unknownSlots<ICoreWebView2Controller2>(v);
    CONTROLLER_SLOTS(v, ICoreWebView2Controller2);
    // Logs alpha first, then red, green and blue, as decimal numbers.
    v.put_DefaultBackgroundColor = [](ICoreWebView2Controller2*, COREWEBVIEW2_COLOR c) -> HRESULT {
        record("background " + std::to_string(c.A) + "," + std::to_string(c.R) + "," +
               std::to_string(c.G) + "," + std::to_string(c.B));
        return S_OK;
    };
    return v;
}();

struct Environment : Fake<ICoreWebView2Environment> {};
Environment* gEnv = nullptr;
HWND gControl = nullptr;  // the test's way in, on the UI thread
// Tells controlProc to empty gPending. The message carries no data, and one message takes all that
// is queued, so a later one may find nothing to do.
constexpr UINT kComplete = WM_APP + 40;

// Completions arrive later, on the thread that asked: as the runtime does.
std::vector<std::pair<int, IUnknown*>> gPending;

const ICoreWebView2EnvironmentVtbl kEnvironment = [] {
    ICoreWebView2EnvironmentVtbl v{};
    unknownSlots<ICoreWebView2Environment>(v);
    v.CreateCoreWebView2Controller = [](ICoreWebView2Environment*, HWND parent,
                                        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h)
        -> HRESULT {
        // Zeroed, so the log shows an empty name if the class cannot be read. A longer name is cut
        // to 63 characters.
        char cls[64] = {};
        GetClassNameA(parent, cls, sizeof cls);
        record(std::string("create controller in window of class ") + cls);
        // The program may drop its handler as soon as this call returns; controlProc releases this
        // reference after Invoke.
        h->v->AddRef(h);
        // The number records the handler's real type, 2 for a controller and 1 for an environment.
        // The IUnknown pointer is only storage, and controlProc casts it back by that number.
        gPending.push_back({2, reinterpret_cast<IUnknown*>(h)});
        PostMessageW(gControl, kComplete, 0, 0);
        return S_OK;
    };
    // Reads the body at once, so its stream is used up when the program gets the response. The
    // body may be null; reason and headers must be real strings.
    v.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* body, int status,
                                     LPCWSTR reason, LPCWSTR headers,
                                     ICoreWebView2WebResourceResponse** out) -> HRESULT {
        std::string content;
        if (body) {
            // The stream is read in pieces until a read fails or returns nothing. A body of 10000
            // bytes arrives as 4096, 4096 and 1808, and the fourth read ends the loop.
            char buf[4096];
            ULONG n = 0;
            while (SUCCEEDED(body->Read(buf, sizeof buf, &n)) && n > 0) content.append(buf, n);
        }
        // Gives the full size but only the first 40 bytes, enough to recognise the content.
        record("response " + std::to_string(status) + " " + narrow(reason) + " bytes=" +
               std::to_string(content.size()) + " headers=" + narrow(headers) + " start=" +
               content.substr(0, 40));
        auto* r = new Response();
        r->v = &kResponse;
        *out = r;
        return S_OK;
    };
    v.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* out) -> HRESULT {
        *out = copied(L"120.0.0.0-fake");
        return S_OK;
    };
    return v;
}();

// Splits at the first space, so "post hello world" gives the verb post and the text "hello world".
// A line without a space is all verb with an empty rest. The whole rest goes into both text and
// uri, and the verb decides which is read.
Args parse(const std::string& line, std::string& verb) {
    Args a;
    size_t sp = line.find(' ');
    verb = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    a.text = wide(rest);
    a.uri = wide(rest);
    // The default origin, which only postfrom replaces.
    a.source = L"https://app.ovrin.invalid/";
    if (verb == "postfrom" || verb == "permission") {
        // These two verbs take two parts, and only the first space divides them: "postfrom a:b hi
        // there" has source "a:b" and text "hi there". With no second space the second part is
        // empty.
        size_t s2 = rest.find(' ');
        std::string first = rest.substr(0, s2), second = s2 == std::string::npos ? "" : rest.substr(s2 + 1);
        if (verb == "postfrom") {
            a.source = wide(first);
            a.text = wide(second);
        } else {
            // A kind that is not a number becomes 0.
            a.kind = std::atoi(first.c_str());
            a.uri = wide(second);
        }
    }
    if (verb == "crash") a.kind = std::atoi(rest.c_str());
    return a;
}

// Runs on the UI thread inside the test's WM_COPYDATA, so the handlers have returned by the time
// the sender gets its reply.
void command(const std::string& line) {
    // A command can arrive while creation is still pending. It is logged and dropped, not kept for
    // later.
    if (!gView) {
        record("command before the view: " + line);
        return;
    }
    std::string verb;
    Args a = parse(line, verb);
    ICoreWebView2* view = gView;
    // Each branch works alike: create the arguments with one reference, set the table that fits
    // the struct, raise the event, then release.
    if (verb == "post" || verb == "postfrom") {
        auto* m = new MessageArgs();
        m->v = &kMessageArgs;
        m->a = a;
        gView->message.raise(view, static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(m));
        m->v->Release(m);
    } else if (verb == "request") {
        auto* r = new Request();
        r->v = &kRequest;
        r->a.uri = a.uri;
        // The commands have no way to name a method, so every request is a GET.
        r->a.text = L"GET";
        auto* e = new ResourceArgs();
        e->v = &kResourceArgs;
        e->req = r;
        gView->resource.raise(view, static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(e));
        e->v->Release(e);
        r->v->Release(r);
    } else if (verb == "navigate") {
        auto* n = new NavArgs();
        n->v = &kNavArgs;
        n->a = a;
        gView->navigation.raise(view, static_cast<ICoreWebView2NavigationStartingEventArgs*>(n));
        n->v->Release(n);
    } else if (verb == "newwindow") {
        auto* w = new WindowArgs();
        w->v = &kWindowArgs;
        w->a = a;
        gView->newWindow.raise(view, static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(w));
        w->v->Release(w);
    } else if (verb == "permission") {
        auto* p = new PermissionArgs();
        p->v = &kPermissionArgs;
        p->a = a;
        gView->permission.raise(view, static_cast<ICoreWebView2PermissionRequestedEventArgs*>(p));
        p->v->Release(p);
    } else if (verb == "crash") {
        auto* f = new FailedArgs();
        f->v = &kFailedArgs;
        f->a = a;
        gView->failed.raise(view, static_cast<ICoreWebView2ProcessFailedEventArgs*>(f));
        f->v->Release(f);
    } else {
        record("unknown command: " + line);
    }
}

// Serves two messages: kComplete finishes queued creations, and WM_COPYDATA carries a test
// command. The rest goes to the default procedure.
LRESULT CALLBACK controlProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kComplete) {
        // The queue is taken over before any handler runs. An environment handler usually asks for
        // its controller at once, which pushes onto gPending and would invalidate a loop over it;
        // the new entry waits for its own message.
        auto pending = std::move(gPending);
        // A moved-from vector has no promised content, so it is emptied explicitly.
        gPending.clear();
        for (auto [kind, h] : pending) {
            if (kind == 1) {
                auto* eh = reinterpret_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(h);
                gEnv = new Environment();
                gEnv->v = &kEnvironment;
                // The handler gets a borrowed pointer and must take a reference to keep the
                // environment.
                eh->v->Invoke(eh, S_OK, gEnv);
                eh->v->Release(eh);
            } else {
                auto* ch = reinterpret_cast<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*>(h);
                auto* c = new Controller();
                c->v = &kController;
                // Lets the program query the controller it receives for the Controller2 interface,
                // which has the background colour.
                c->iids = {kIID_Controller2};
                // Created before Invoke, because the handler may ask the controller for its view
                // straight away.
                gView = new View();
                gView->v = &kView;
                // The handler expects the older interface. The cast relies on Controller2 starting
                // with the same slots in the same order.
                ch->v->Invoke(ch, S_OK, reinterpret_cast<ICoreWebView2Controller*>(c));
                // From here the controller lives only through references the handler took.
                c->v->Release(c);
                ch->v->Release(ch);
            }
        }
        return 0;
    }
    if (msg == WM_COPYDATA) {
        auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        // The length comes from cbData, so no terminator is needed; one counted by the sender
        // would become part of the command.
        command(std::string(static_cast<const char*>(cd->lpData), cd->cbData));
        return TRUE;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

extern "C" {

// Reports a runtime as present whatever folder is given, and logs a null folder apart from an
// empty one. C linkage keeps the exported name free of C++ mangling.
__declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder,
                                                                                  LPWSTR* version) {
    record(std::string("version asked, folder ") + (folder ? narrow(folder) : "(null)"));
    *version = copied(L"120.0.0.0-fake");
    return S_OK;
}

// Returns before the environment exists; the handler is called only once the calling thread pumps
// messages.
__declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR folder, PCWSTR userData, void* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
    APTTYPE type;
    APTTYPEQUALIFIER q;
    // The query fails on a thread without COM, and a multithreaded apartment does not count
    // either. Both give sta=0.
    bool sta = SUCCEEDED(CoGetApartmentType(&type, &q)) &&
               (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
    record(std::string("create environment folder=") + (folder ? narrow(folder) : "(null)") +
           " userData=" + (userData ? narrow(userData) : "(null)") +
           " options=" + (options ? "set" : "(null)") + " sta=" + (sta ? "1" : "0"));
    // Checked after logging, so a refused call still shows in the log. The handler is neither kept
    // nor called.
    if (!sta) return CO_E_NOTINITIALIZED;
    WNDCLASSW wc{};
    wc.lpfnWndProc = controlProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OVRIN fake webview";
    // A second environment registers the same class again. That fails harmlessly, as the first
    // registration stays in force.
    RegisterClassW(&wc);
    // One window serves all environments, owned by the thread that made the first. It is
    // message-only, so a search for it has to name HWND_MESSAGE as the parent.
    if (!gControl)
        gControl = CreateWindowW(L"OVRIN fake webview", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 wc.hInstance, nullptr);
    // Keeps the handler alive until controlProc has invoked and released it.
    h->v->AddRef(h);
    gPending.push_back({1, reinterpret_cast<IUnknown*>(h)});
    PostMessageW(gControl, kComplete, 0, 0);
    return S_OK;
}

}  // extern "C"
