// The GTK edition of the window, tray and notifications: a GtkWindow with a
// WebKitGTK view that loads the interface from the "ovrin" scheme served from
// memory, an Ayatana AppIndicator and libnotify.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/serve.hpp"
#include "shell/shell.hpp"

typedef struct _AppIndicator AppIndicator;

namespace ovrin::shell {

struct WindowOptions {
    bool Hidden = false;
    // Accepts a WebDriver session (tests only).
    bool Automation = false;
    std::string StartPath = "/";
    std::filesystem::path DataDir;  // WebKit's own data
    std::filesystem::path IconDir;  // where the tray images are put for the indicator
};

class GtkShellWindow : public Window {
  public:
    // Call on the UI thread after gtk_init. failed() reports a page that did not load.
    GtkShellWindow(Shell& shell, const Server& server, Tree assets, WindowOptions opts);
    ~GtkShellWindow() override;

    base::Status load();

    void Show(std::string activation) override;
    void Script(std::string js) override;
    void TrayImage(bool on) override;
    void TrayMenu(std::vector<MenuItem> items, std::string tooltip) override;
    base::Status Notify(std::string_view title, std::string_view body, std::string_view action,
                        std::string_view actionTitle) override;
    void Quit() override;

    // Set when the interface could not be loaded; the message says why.
    const std::string& failure() const { return failure_; }

  private:
    static void onScheme(WebKitURISchemeRequest* req, gpointer self);
    static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                             gpointer self);
    static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer self);
    static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
    static gboolean onFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer self);
    static void onLoad(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onState(GtkWidget*, GdkEventWindowState* e, gpointer self);
    static void onAutomation(WebKitWebContext*, WebKitAutomationSession* s, gpointer self);
    static WebKitWebView* onCreateView(WebKitAutomationSession*, gpointer self);

    // Runs f on the UI thread.
    void post(std::function<void()> f);
    void fail(std::string why);
    GtkWidget* menuWidget(const std::vector<MenuItem>& items);
    void setMenu(const std::vector<MenuItem>& items, const std::string& tooltip);

    Shell& shell_;
    const Server& server_;
    Tree assets_;
    WindowOptions opts_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    bool loaded_ = false;
    std::string failure_;

    // Events wait here until the page's bridge says it is ready.
    bool ready_ = false;
    std::vector<std::string> queued_;
};

}  // namespace ovrin::shell
