// The few WebView2 and WinRT toast interfaces the shell calls, declared as C
// vtables: mingw-w64 ships no header for them. Only slot order matters, so
// every interface lists its slots up to the last one we call; slots we never
// call are untyped (void*). webview2_slots_test checks each typed slot's index
// against the published table.
#pragma once

#include <windows.h>
// windows.h first: the others build on its types.
#include <eventtoken.h>
#include <hstring.h>
#include <objidl.h>

namespace ovrin::wv2 {

// The first three slots of a COM vtable, indexes 0 to 2, so an interface's own methods begin at
// index 3. Keep this macro first in a Vtbl struct: one slot too many or too few shifts the later
// ones, and a call then lands in a different method.
#define OVRIN_UNKNOWN_SLOTS(T)                                             \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(T*, REFIID, void**);       \
    ULONG(STDMETHODCALLTYPE* AddRef)(T*);                                  \
    ULONG(STDMETHODCALLTYPE* Release)(T*)
// WinRT interfaces put three more slots after IUnknown, indexes 3 to 5, so their own methods begin
// at index 6. Using the wrong one of these two macros moves the whole interface by three slots.
#define OVRIN_INSPECTABLE_SLOTS(T) \
    OVRIN_UNKNOWN_SLOTS(T);        \
    void* GetIids;                 \
    void* GetRuntimeClassName;     \
    void* GetTrustLevel
// An interface pointer leads to an object whose first field is its vtable pointer, which is all T
// describes. Calls therefore name the object twice, as in view->v->Reload(view). The Vtbl is only
// forward-declared here, so interfaces can refer to one another before their slots are listed.
#define OVRIN_INTERFACE(T) \
    struct T##Vtbl;        \
    struct T {             \
        const T##Vtbl* v;  \
    }

// These declarations come before the vtables because slots and handlers take pointers to
// interfaces that are laid out further down.
OVRIN_INTERFACE(ICoreWebView2Environment);
OVRIN_INTERFACE(ICoreWebView2Controller);
OVRIN_INTERFACE(ICoreWebView2Controller2);
OVRIN_INTERFACE(ICoreWebView2);
OVRIN_INTERFACE(ICoreWebView2Settings);
OVRIN_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs);
OVRIN_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs);
OVRIN_INTERFACE(ICoreWebView2WebResourceRequest);
OVRIN_INTERFACE(ICoreWebView2WebResourceResponse);
OVRIN_INTERFACE(ICoreWebView2NavigationStartingEventArgs);
OVRIN_INTERFACE(ICoreWebView2NewWindowRequestedEventArgs);
OVRIN_INTERFACE(ICoreWebView2PermissionRequestedEventArgs);
OVRIN_INTERFACE(ICoreWebView2ProcessFailedEventArgs);

// Every handler we implement is IUnknown and one Invoke(a, b).
template <class Self, class A, class B>
struct HandlerVtbl {
    OVRIN_UNKNOWN_SLOTS(Self);
    // Index 3, straight after IUnknown. The two arguments differ per handler, so they are template
    // parameters and one layout serves them all.
    HRESULT(STDMETHODCALLTYPE* Invoke)(Self*, A, B);
};
// Besides the vtable pointer, T publishes its Vtbl and the two Invoke argument types, so generic
// code can build an implementation from T alone.
#define OVRIN_HANDLER(T, A, B)                 \
    struct T {                                 \
        using Vtbl = HandlerVtbl<T, A, B>;     \
        using First = A;                       \
        using Second = B;                      \
        const Vtbl* v;                         \
    }

// Invoke gets the result code and the environment. The pointer is only lent for the call, so a
// receiver that keeps it needs a reference of its own.
OVRIN_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
              ICoreWebView2Environment*);
// Second step of the start: it delivers the controller that ties the web view to a window.
OVRIN_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
              ICoreWebView2Controller*);
OVRIN_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
              ICoreWebView2WebMessageReceivedEventArgs*);
OVRIN_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2WebResourceRequestedEventArgs*);
OVRIN_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationStartingEventArgs*);
OVRIN_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2NewWindowRequestedEventArgs*);
OVRIN_HANDLER(ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2PermissionRequestedEventArgs*);
OVRIN_HANDLER(ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
              ICoreWebView2ProcessFailedEventArgs*);
// The string is the id of the added script. The shell ignores it, as it never removes the bridge.
OVRIN_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR);
// Named only to type ExecuteScript's last parameter; the shell passes null there because it does
// not wait for script results.
OVRIN_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR);

// Passed by value, so both the size of four bytes and the field order matter. Alpha comes first:
// {255, 246, 246, 246} is an opaque light grey.
struct COREWEBVIEW2_COLOR {
    BYTE A, R, G, B;
};

// Values from several separate WebView2 enums, which is why 0 occurs more than once. The slots
// below take plain int for them, so the compiler does not notice a constant used with the wrong
// method.
enum : int {
    // Makes a resource filter match whatever kind of request it is: documents, scripts, images and
    // the rest.
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
    COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
    COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ = 6,
    // State 0, not listed here, is the default that leaves the decision to WebView2. The shell
    // sets 1 or 2, so its own answer counts.
    COREWEBVIEW2_PERMISSION_STATE_ALLOW = 1,
    COREWEBVIEW2_PERMISSION_STATE_DENY = 2,
    // The one failure kind that takes the environment down with it. onFailed starts everything
    // anew for it and only reloads the page for other kinds.
    COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
};

struct ICoreWebView2EnvironmentVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2Environment);
    // Asynchronous: the HRESULT says only whether the work was started, and the controller or a
    // later error comes through the handler.
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(
        ICoreWebView2Environment*, HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*);
    // Takes the body stream, status, reason phrase and header block, with headers separated by
    // CRLF. The stream may be null for an answer without a body.
    HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(ICoreWebView2Environment*, IStream*, int,
                                                          LPCWSTR, LPCWSTR,
                                                          ICoreWebView2WebResourceResponse**);
    HRESULT(STDMETHODCALLTYPE* get_BrowserVersionString)(ICoreWebView2Environment*, LPWSTR*);
};

// Shared by both controller versions, because a newer COM interface repeats the slots of the one
// it extends. A slot inserted here would move Controller2's own methods too.
#define OVRIN_CONTROLLER_SLOTS(T)                                                       \
    OVRIN_UNKNOWN_SLOTS(T);                                                             \
    void* get_IsVisible;                                                                \
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(T*, BOOL);                                \
    void* get_Bounds;                                                                   \
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(T*, RECT);                                   \
    void* get_ZoomFactor;                                                               \
    void* put_ZoomFactor;                                                               \
    void* add_ZoomFactorChanged;                                                        \
    void* remove_ZoomFactorChanged;                                                     \
    void* SetBoundsAndZoomFactor;                                                       \
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(T*, int);                                     \
    void* add_MoveFocusRequested;                                                       \
    void* remove_MoveFocusRequested;                                                    \
    void* add_GotFocus;                                                                 \
    void* remove_GotFocus;                                                              \
    void* add_LostFocus;                                                                \
    void* remove_LostFocus;                                                             \
    void* add_AcceleratorKeyPressed;                                                    \
    void* remove_AcceleratorKeyPressed;                                                 \
    void* get_ParentWindow;                                                             \
    void* put_ParentWindow;                                                             \
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(T*);                  \
    HRESULT(STDMETHODCALLTYPE* Close)(T*);                                              \
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(T*, ICoreWebView2**)

struct ICoreWebView2ControllerVtbl {
    OVRIN_CONTROLLER_SLOTS(ICoreWebView2Controller);
};
// The shared slots end at index 25 with get_CoreWebView2, so the two background colour slots are
// 26 and 27. An ICoreWebView2Controller pointer must be queried for this interface first, not cast
// to it.
struct ICoreWebView2Controller2Vtbl {
    OVRIN_CONTROLLER_SLOTS(ICoreWebView2Controller2);
    void* get_DefaultBackgroundColor;
    HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(ICoreWebView2Controller2*,
                                                           COREWEBVIEW2_COLOR);
};

// One event takes two neighbouring slots, add and then remove. The token that add writes is the
// key that remove needs.
#define OVRIN_EVENT(T, Name, H)                                                        \
    HRESULT(STDMETHODCALLTYPE* add_##Name)(T*, H*, EventRegistrationToken*);           \
    HRESULT(STDMETHODCALLTYPE* remove_##Name)(T*, EventRegistrationToken)

// Own slots start at index 3 with get_Settings, so Navigate is index 5, which is byte offset 40 in
// a 64-bit build. An untyped event still needs both its add and its remove line, or the slots
// after it move up.
struct ICoreWebView2Vtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2);
    HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2*, ICoreWebView2Settings**);
    void* get_Source;
    HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2*, LPCWSTR);
    void* NavigateToString;
    // Fills indexes 7 and 8. Raised before a top-level page loads, while it can still be
    // cancelled.
    OVRIN_EVENT(ICoreWebView2, NavigationStarting, ICoreWebView2NavigationStartingEventHandler);
    void* add_ContentLoading;
    void* remove_ContentLoading;
    void* add_SourceChanged;
    void* remove_SourceChanged;
    void* add_HistoryChanged;
    void* remove_HistoryChanged;
    void* add_NavigationCompleted;
    void* remove_NavigationCompleted;
    void* add_FrameNavigationStarting;
    void* remove_FrameNavigationStarting;
    void* add_FrameNavigationCompleted;
    void* remove_FrameNavigationCompleted;
    void* add_ScriptDialogOpening;
    void* remove_ScriptDialogOpening;
    OVRIN_EVENT(ICoreWebView2, PermissionRequested, ICoreWebView2PermissionRequestedEventHandler);
    OVRIN_EVENT(ICoreWebView2, ProcessFailed, ICoreWebView2ProcessFailedEventHandler);
    // Index 27. The script runs in each document created after it was added, ahead of the page's
    // own scripts, so navigation has to wait for the completed handler.
    HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(
        ICoreWebView2*, LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*);
    void* RemoveScriptToExecuteOnDocumentCreated;
    // Index 29. Runs in the document that is current at the moment of the call, so a script sent
    // before the page is ready is lost unless it is held back.
    HRESULT(STDMETHODCALLTYPE* ExecuteScript)(ICoreWebView2*, LPCWSTR,
                                              ICoreWebView2ExecuteScriptCompletedHandler*);
    void* CapturePreview;
    HRESULT(STDMETHODCALLTYPE* Reload)(ICoreWebView2*);
    void* PostWebMessageAsJson;
    void* PostWebMessageAsString;
    // Indexes 34 and 35. Carries what a page posts to the host; web messages must be enabled in
    // the settings.
    OVRIN_EVENT(ICoreWebView2, WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler);
    void* CallDevToolsProtocolMethod;
    void* get_BrowserProcessId;
    void* get_CanGoBack;
    void* get_CanGoForward;
    void* GoBack;
    void* GoForward;
    void* GetDevToolsProtocolEventReceiver;
    void* Stop;
    OVRIN_EVENT(ICoreWebView2, NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler);
    void* add_DocumentTitleChanged;
    void* remove_DocumentTitleChanged;
    void* get_DocumentTitle;
    void* AddHostObjectToScript;
    void* RemoveHostObjectFromScript;
    void* OpenDevToolsWindow;
    void* add_ContainsFullScreenElementChanged;
    void* remove_ContainsFullScreenElementChanged;
    void* get_ContainsFullScreenElement;
    // Indexes 55 and 56. The event stays silent until AddWebResourceRequestedFilter has named the
    // addresses it is wanted for.
    OVRIN_EVENT(ICoreWebView2, WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler);
    // Index 57, the last slot listed. The string is a URI pattern in which * stands for any run of
    // characters.
    HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(ICoreWebView2*, LPCWSTR, int);
};

// Getter and setter alternate from index 3, so setters have the even indexes 4 to 20. Most
// settings take effect with the next navigation, so they are set before the first page is opened.
struct ICoreWebView2SettingsVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2Settings);
    void* get_IsScriptEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(ICoreWebView2Settings*, BOOL);
    void* get_IsWebMessageEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(ICoreWebView2Settings*, BOOL);
    void* get_AreDefaultScriptDialogsEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(ICoreWebView2Settings*, BOOL);
    void* get_IsStatusBarEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(ICoreWebView2Settings*, BOOL);
    void* get_AreDevToolsEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL);
    void* get_AreDefaultContextMenusEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings*, BOOL);
    void* get_AreHostObjectsAllowed;
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(ICoreWebView2Settings*, BOOL);
    void* get_IsZoomControlEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(ICoreWebView2Settings*, BOOL);
    void* get_IsBuiltInErrorPageEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(ICoreWebView2Settings*, BOOL);
};

// Source tells which page posted the message and has to be checked before the text is used.
struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2WebMessageReceivedEventArgs);
    // Strings returned through LPWSTR* here and in the other interfaces are allocated with
    // CoTaskMemAlloc and belong to the caller.
    HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR*);
    void* get_WebMessageAsJson;
    // Fails when the page posted something other than a string, so the HRESULT has to be checked
    // before the text is read.
    HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(ICoreWebView2WebMessageReceivedEventArgs*,
                                                         LPWSTR*);
};

struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2WebResourceRequestedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Request)(ICoreWebView2WebResourceRequestedEventArgs*,
                                            ICoreWebView2WebResourceRequest**);
    void* get_Response;
    // Supplying a response answers the request from memory. If none is set, WebView2 carries on
    // with the request itself.
    HRESULT(STDMETHODCALLTYPE* put_Response)(ICoreWebView2WebResourceRequestedEventArgs*,
                                             ICoreWebView2WebResourceResponse*);
};

// The list stops at get_Method, index 5. The request's body and headers come later in the real
// interface and are not needed to answer GET and HEAD.
struct ICoreWebView2WebResourceRequestVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2WebResourceRequest);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2WebResourceRequest*, LPWSTR*);
    void* put_Uri;
    HRESULT(STDMETHODCALLTYPE* get_Method)(ICoreWebView2WebResourceRequest*, LPWSTR*);
};

// Only released: its headers travel in CreateWebResourceResponse.
struct ICoreWebView2WebResourceResponseVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2WebResourceResponse);
};

// put_Cancel is index 8, so the four slots between it and get_Uri must stay although nothing calls
// them.
struct ICoreWebView2NavigationStartingEventArgsVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2NavigationStartingEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NavigationStartingEventArgs*, LPWSTR*);
    void* get_IsUserInitiated;
    void* get_IsRedirected;
    void* get_RequestHeaders;
    void* get_Cancel;
    HRESULT(STDMETHODCALLTYPE* put_Cancel)(ICoreWebView2NavigationStartingEventArgs*, BOOL);
};

struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2NewWindowRequestedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NewWindowRequestedEventArgs*, LPWSTR*);
    void* put_NewWindow;
    void* get_NewWindow;
    // TRUE tells WebView2 that the host dealt with the request, which keeps it from opening a
    // window of its own.
    HRESULT(STDMETHODCALLTYPE* put_Handled)(ICoreWebView2NewWindowRequestedEventArgs*, BOOL);
};

struct ICoreWebView2PermissionRequestedEventArgsVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2PermissionRequestedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2PermissionRequestedEventArgs*, LPWSTR*);
    // Writes one of the permission kind values through a plain int, so callers can preset a value
    // that matches none of them.
    HRESULT(STDMETHODCALLTYPE* get_PermissionKind)(ICoreWebView2PermissionRequestedEventArgs*, int*);
    void* get_IsUserInitiated;
    void* get_State;
    HRESULT(STDMETHODCALLTYPE* put_State)(ICoreWebView2PermissionRequestedEventArgs*, int);
};

struct ICoreWebView2ProcessFailedEventArgsVtbl {
    OVRIN_UNKNOWN_SLOTS(ICoreWebView2ProcessFailedEventArgs);
    HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ICoreWebView2ProcessFailedEventArgs*, int*);
};

// The loader's two entry points we use.
using CreateEnvironmentFn = HRESULT(WINAPI*)(PCWSTR browserFolder, PCWSTR userDataFolder,
                                             void* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(WINAPI*)(PCWSTR browserFolder, LPWSTR* version);

// ---- WinRT toasts

OVRIN_INTERFACE(IInspectableObject);
// Static methods of a WinRT class sit on an interface of its activation factory; this one comes
// from RoGetActivationFactory.
OVRIN_INTERFACE(IToastNotificationManagerStatics);
OVRIN_INTERFACE(IToastNotifier);
OVRIN_INTERFACE(IToastNotificationFactory);
OVRIN_INTERFACE(IToastNotification);
OVRIN_INTERFACE(IToastActivatedEventArgs);
OVRIN_INTERFACE(IXmlDocumentIO);

// A WinRT delegate derives from IUnknown alone, not from IInspectable, so its Invoke is at index 3
// and the WebView2 handler layout fits it unchanged.
OVRIN_HANDLER(IToastActivatedHandler, IToastNotification*, IInspectableObject*);

// Stands for a WinRT object whose exact interface is not yet known. Query it for a specific one
// before calling any method of its own.
struct IInspectableObjectVtbl {
    OVRIN_INSPECTABLE_SLOTS(IInspectableObject);
};
// The variant without an id holds index 6, which puts CreateToastNotifierWithId at 7.
struct IToastNotificationManagerStaticsVtbl {
    OVRIN_INSPECTABLE_SLOTS(IToastNotificationManagerStatics);
    void* CreateToastNotifier;
    HRESULT(STDMETHODCALLTYPE* CreateToastNotifierWithId)(IToastNotificationManagerStatics*,
                                                          HSTRING, IToastNotifier**);
};
struct IToastNotifierVtbl {
    OVRIN_INSPECTABLE_SLOTS(IToastNotifier);
    HRESULT(STDMETHODCALLTYPE* Show)(IToastNotifier*, IToastNotification*);
    void* Hide;
    // Writes 0 when notifications are enabled; other values give the reason why they are off.
    HRESULT(STDMETHODCALLTYPE* get_Setting)(IToastNotifier*, int*);
};
struct IToastNotificationFactoryVtbl {
    OVRIN_INSPECTABLE_SLOTS(IToastNotificationFactory);
    // The slot really expects an IXmlDocument pointer. The parameter type does not enforce that,
    // so pass the pointer obtained with kIID_XmlDocument, not just any interface of the document.
    HRESULT(STDMETHODCALLTYPE* CreateToastNotification)(IToastNotificationFactory*,
                                                        IInspectableObject* xml,
                                                        IToastNotification**);
};
// add_Activated is index 11: six inherited slots, then five untyped ones. The slots after it are
// left out.
struct IToastNotificationVtbl {
    OVRIN_INSPECTABLE_SLOTS(IToastNotification);
    void* get_Content;
    void* put_ExpirationTime;
    void* get_ExpirationTime;
    void* add_Dismissed;
    void* remove_Dismissed;
    HRESULT(STDMETHODCALLTYPE* add_Activated)(IToastNotification*, IToastActivatedHandler*,
                                              EventRegistrationToken*);
};
struct IToastActivatedEventArgsVtbl {
    OVRIN_INSPECTABLE_SLOTS(IToastActivatedEventArgs);
    // Returns the arguments text of the clicked button as an HSTRING that the caller must delete.
    HRESULT(STDMETHODCALLTYPE* get_Arguments)(IToastActivatedEventArgs*, HSTRING*);
};
// The parsing side of an XML document. It is a separate interface on the same object that is later
// handed to the toast factory.
struct IXmlDocumentIOVtbl {
    OVRIN_INSPECTABLE_SLOTS(IXmlDocumentIO);
    HRESULT(STDMETHODCALLTYPE* LoadXml)(IXmlDocumentIO*, HSTRING);
};

// ---- IIDs (ours: mingw has none of them)

inline constexpr GUID kIID_Unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The IIDs from here on go with the interface of the same name. Code passes type and IID
// separately, as in handler<T>(kIID_...), and the compiler cannot see a mismatch between them.
inline constexpr GUID kIID_EnvironmentCompleted = {
    0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
inline constexpr GUID kIID_ControllerCompleted = {
    0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
// For asking a controller whether it has the second version. A runtime without it refuses the
// query, so callers need a path for that.
inline constexpr GUID kIID_Controller2 = {
    0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
inline constexpr GUID kIID_WebMessageReceived = {
    0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
inline constexpr GUID kIID_WebResourceRequested = {
    0xAB00B74C, 0x15F1, 0x4646, {0x80, 0xE8, 0xE7, 0x63, 0x41, 0xD2, 0x5D, 0x71}};
inline constexpr GUID kIID_NavigationStarting = {
    0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
inline constexpr GUID kIID_NewWindowRequested = {
    0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
inline constexpr GUID kIID_PermissionRequested = {
    0x15E1C6A3, 0xC72A, 0x4DF3, {0x91, 0xD7, 0xD0, 0x97, 0xFB, 0xEC, 0x6B, 0xFD}};
inline constexpr GUID kIID_ProcessFailed = {
    0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};
inline constexpr GUID kIID_AddScriptCompleted = {
    0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};

// Goes to RoGetActivationFactory together with the class name, and must fit the pointer type that
// receives the factory.
inline constexpr GUID kIID_ToastNotificationManagerStatics = {
    0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};
inline constexpr GUID kIID_ToastNotificationFactory = {
    0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};
inline constexpr GUID kIID_ToastActivatedEventArgs = {
    0xE3BF92F3, 0xC197, 0x436F, {0x82, 0x65, 0x06, 0x25, 0x82, 0x4F, 0x8D, 0xAC}};
// The IID of TypedEventHandler for this one pair of argument types, ToastNotification and Object.
// Another pair would have a different IID.
inline constexpr GUID kIID_ToastActivatedHandler = {
    0xAB54DE2D, 0x97D9, 0x5528, {0xB6, 0xAD, 0x10, 0x5A, 0xFE, 0x15, 0x65, 0x30}};
inline constexpr GUID kIID_XmlDocumentIO = {
    0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};
// The document's main interface, the one the toast factory takes, as opposed to kIID_XmlDocumentIO
// for loading.
inline constexpr GUID kIID_XmlDocument = {
    0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};
// A marker without methods of its own. An object that answers to it tells COM that it may be
// called directly from any apartment.
inline constexpr GUID kIID_AgileObject = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

}  // namespace ovrin::wv2
