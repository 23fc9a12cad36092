// Our WebView2 and toast declarations against the published ABI: every slot we
// call at its index, every IID as published.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "shell/webview2_windows.hpp"

namespace ovrin::wv2 {
namespace {

// Compares the layout and identifiers declared in the WebView2 header with literal values, without
// creating a COM object or needing a runtime. A Slot holds a printable name, the byte offset the
// compiler gave a table member and the index it should have; the first test turns offsets into
// indexes, and the second turns GUIDs into text. The checks are EXPECT, so one run lists every
// mismatch. A method newly called by the program needs a line in the first table, and a new IID
// one in the second.
struct Slot {
    const char* name;
    size_t offset;
    size_t expected;
};

// The preprocessor turns the two names into the label, so a failure reads like
// "ICoreWebView2Vtbl::Navigate". The offset is in bytes and n counts slots, with QueryInterface as
// 0.
#define SLOT(V, m, n) Slot{#V "::" #m, offsetof(V, m), n}
using Handler = ICoreWebView2WebMessageReceivedEventHandler::Vtbl;

// A COM call goes by position, not by name. One slot missing or added in a declaration shifts all
// those after it, and the code would still compile but call another method. The gaps in the
// numbers are slots not checked here.
TEST(WebView2Abi, EverySlotWeCallIsAtItsPublishedIndex) {
    const Slot slots[] = {
        SLOT(ICoreWebView2EnvironmentVtbl, Release, 2),
        SLOT(ICoreWebView2EnvironmentVtbl, CreateCoreWebView2Controller, 3),
        SLOT(ICoreWebView2EnvironmentVtbl, CreateWebResourceResponse, 4),
        SLOT(ICoreWebView2EnvironmentVtbl, get_BrowserVersionString, 5),
        SLOT(ICoreWebView2ControllerVtbl, put_IsVisible, 4),
        SLOT(ICoreWebView2ControllerVtbl, put_Bounds, 6),
        SLOT(ICoreWebView2ControllerVtbl, MoveFocus, 12),
        SLOT(ICoreWebView2ControllerVtbl, NotifyParentWindowPositionChanged, 23),
        SLOT(ICoreWebView2ControllerVtbl, Close, 24),
        SLOT(ICoreWebView2ControllerVtbl, get_CoreWebView2, 25),
        SLOT(ICoreWebView2Controller2Vtbl, get_CoreWebView2, 25),
        SLOT(ICoreWebView2Controller2Vtbl, put_DefaultBackgroundColor, 27),
        SLOT(ICoreWebView2Vtbl, get_Settings, 3),
        SLOT(ICoreWebView2Vtbl, Navigate, 5),
        SLOT(ICoreWebView2Vtbl, add_NavigationStarting, 7),
        SLOT(ICoreWebView2Vtbl, remove_NavigationStarting, 8),
        SLOT(ICoreWebView2Vtbl, add_PermissionRequested, 23),
        SLOT(ICoreWebView2Vtbl, remove_PermissionRequested, 24),
        SLOT(ICoreWebView2Vtbl, add_ProcessFailed, 25),
        SLOT(ICoreWebView2Vtbl, remove_ProcessFailed, 26),
        SLOT(ICoreWebView2Vtbl, AddScriptToExecuteOnDocumentCreated, 27),
        SLOT(ICoreWebView2Vtbl, ExecuteScript, 29),
        SLOT(ICoreWebView2Vtbl, Reload, 31),
        SLOT(ICoreWebView2Vtbl, add_WebMessageReceived, 34),
        SLOT(ICoreWebView2Vtbl, remove_WebMessageReceived, 35),
        SLOT(ICoreWebView2Vtbl, add_NewWindowRequested, 44),
        SLOT(ICoreWebView2Vtbl, remove_NewWindowRequested, 45),
        SLOT(ICoreWebView2Vtbl, add_WebResourceRequested, 55),
        SLOT(ICoreWebView2Vtbl, remove_WebResourceRequested, 56),
        SLOT(ICoreWebView2Vtbl, AddWebResourceRequestedFilter, 57),
        SLOT(ICoreWebView2SettingsVtbl, put_IsScriptEnabled, 4),
        SLOT(ICoreWebView2SettingsVtbl, put_IsWebMessageEnabled, 6),
        SLOT(ICoreWebView2SettingsVtbl, put_AreDefaultScriptDialogsEnabled, 8),
        SLOT(ICoreWebView2SettingsVtbl, put_IsStatusBarEnabled, 10),
        SLOT(ICoreWebView2SettingsVtbl, put_AreDevToolsEnabled, 12),
        SLOT(ICoreWebView2SettingsVtbl, put_AreDefaultContextMenusEnabled, 14),
        SLOT(ICoreWebView2SettingsVtbl, put_AreHostObjectsAllowed, 16),
        SLOT(ICoreWebView2SettingsVtbl, put_IsZoomControlEnabled, 18),
        SLOT(ICoreWebView2SettingsVtbl, put_IsBuiltInErrorPageEnabled, 20),
        SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, get_Source, 3),
        SLOT(ICoreWebView2WebMessageReceivedEventArgsVtbl, TryGetWebMessageAsString, 5),
        SLOT(ICoreWebView2WebResourceRequestedEventArgsVtbl, get_Request, 3),
        SLOT(ICoreWebView2WebResourceRequestedEventArgsVtbl, put_Response, 5),
        SLOT(ICoreWebView2WebResourceRequestVtbl, get_Uri, 3),
        SLOT(ICoreWebView2WebResourceRequestVtbl, get_Method, 5),
        SLOT(ICoreWebView2NavigationStartingEventArgsVtbl, get_Uri, 3),
        SLOT(ICoreWebView2NavigationStartingEventArgsVtbl, put_Cancel, 8),
        SLOT(ICoreWebView2NewWindowRequestedEventArgsVtbl, get_Uri, 3),
        SLOT(ICoreWebView2NewWindowRequestedEventArgsVtbl, put_Handled, 6),
        SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, get_Uri, 3),
        SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, get_PermissionKind, 4),
        SLOT(ICoreWebView2PermissionRequestedEventArgsVtbl, put_State, 7),
        SLOT(ICoreWebView2ProcessFailedEventArgsVtbl, get_ProcessFailedKind, 3),
        SLOT(Handler, Invoke, 3),
        SLOT(IToastNotificationManagerStaticsVtbl, CreateToastNotifierWithId, 7),
        SLOT(IToastNotifierVtbl, Show, 6),
        SLOT(IToastNotifierVtbl, get_Setting, 8),
        SLOT(IToastNotificationFactoryVtbl, CreateToastNotification, 6),
        SLOT(IToastNotificationVtbl, add_Activated, 11),
        SLOT(IToastActivatedEventArgsVtbl, get_Arguments, 6),
        SLOT(IXmlDocumentIOVtbl, LoadXml, 6),
        SLOT(IToastActivatedHandler::Vtbl, Invoke, 3),
    };
    for (const Slot& s : slots) {
        // The division below rounds down, so an offset between two slots could pass for a right
        // one: with 8-byte pointers both 40 and 44 give 5. This check rules that out.
        EXPECT_EQ(s.offset % sizeof(void*), 0u) << s.name;
        // Dividing by the pointer size makes the same indexes hold for 32-bit and 64-bit builds.
        // Navigate at index 5 is byte 40 with 8-byte pointers and byte 20 with 4-byte ones.
        EXPECT_EQ(s.offset / sizeof(void*), s.expected) << s.name;
    }
    // Structs passed by value.
    EXPECT_EQ(sizeof(COREWEBVIEW2_COLOR), 4u);
    // Together with the size of 4 this leaves exactly one byte ahead of red. A struct that began
    // with red would have the right size and still pass the wrong colours.
    EXPECT_EQ(offsetof(COREWEBVIEW2_COLOR, R), 1u);
    // The token must be 64 bits wide in every build, since it is passed by value to the remove
    // methods.
    EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
}

// Gives the registry form, with braces and upper-case hex digits, so the expected strings must be
// written that way too.
std::string text(const GUID& g) {
    // The text takes 38 characters, 32 digits with 4 hyphens and 2 braces, and a terminator makes
    // 39.
    wchar_t buf[40];
    StringFromGUID2(g, buf, 40);
    // Copies each wide character into a char, which loses nothing because digits, hyphens and
    // braces are ASCII.
    return std::string(buf, buf + wcslen(buf));
}

// A wrong digit in an IID compiles without complaint and shows only at run time, when a query for
// the interface is refused or a handler does not recognise its own.
TEST(WebView2Abi, EveryIIDIsThePublishedOne) {
    const std::pair<GUID, const char*> iids[] = {
        {kIID_EnvironmentCompleted, "{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}"},
        {kIID_ControllerCompleted, "{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}"},
        {kIID_Controller2, "{C979903E-D4CA-4228-92EB-47EE3FA96EAB}"},
        {kIID_WebMessageReceived, "{57213F19-00E6-49FA-8E07-898EA01ECBD2}"},
        {kIID_WebResourceRequested, "{AB00B74C-15F1-4646-80E8-E76341D25D71}"},
        {kIID_NavigationStarting, "{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}"},
        {kIID_NewWindowRequested, "{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}"},
        {kIID_PermissionRequested, "{15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD}"},
        {kIID_ProcessFailed, "{79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}"},
        {kIID_AddScriptCompleted, "{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}"},
        {kIID_ToastNotificationManagerStatics, "{50AC103F-D235-4598-BBEF-98FE4D1A3AD4}"},
        {kIID_ToastNotificationFactory, "{04124B20-82C6-4229-B109-FD9ED4662B53}"},
        {kIID_ToastActivatedEventArgs, "{E3BF92F3-C197-436F-8265-0625824F8DAC}"},
        {kIID_ToastActivatedHandler, "{AB54DE2D-97D9-5528-B6AD-105AFE156530}"},
        {kIID_XmlDocumentIO, "{6CD0E74E-EE65-4489-9EBF-CA43E87BA637}"},
        {kIID_XmlDocument, "{F7F3A506-1E87-42D6-BCFB-B8C809FA5494}"},
        {kIID_AgileObject, "{94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}"},
    };
    // The left side is a std::string, so the characters are compared and not the pointers, and a
    // failure prints both identifiers in full.
    for (const auto& [g, want] : iids) EXPECT_EQ(text(g), want);
}

}  // namespace
}  // namespace ovrin::wv2
