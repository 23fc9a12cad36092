/*
 * Shows the interface in a WebKitGTK view inside a GTK window, beside a tray indicator and desktop
 * notifications. The page's files come from the Server through onScheme. Its messages reach the
 * Shell through onMessage, and Script sends JavaScript the other way, held in queued_ until the
 * page reports kReady. Calls such as Show, Script, TrayMenu and Notify pass through post, so
 * widgets and page state are touched on the UI thread alone. load follows construction; if the
 * first load fails, the reason is kept in failure_ and the main loop ends.
 */
#include "shell/window_linux.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "base/file.hpp"
#include "shell/bridge.hpp"

namespace ovrin::shell {

namespace {

constexpr const char* kScheme = "ovrin";
constexpr std::string_view kOrigin = "ovrin://app";

// The page's origin and nothing else may be navigated to.
bool ours(std::string_view uri) {
    return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

struct Posted {
    std::function<void()> f;
};

gboolean runPosted(gpointer p) {
    // Takes back the object post allocated, so it is freed once the job has run. G_SOURCE_REMOVE
    // keeps the idle source from running it again.
    std::unique_ptr<Posted> job(static_cast<Posted*>(p));
    job->f();
    return G_SOURCE_REMOVE;
}

// What one menu item needs when it is activated. The signal connection owns it, and freeChoice
// deletes it when the item is destroyed.
struct Choice {
    Shell* shell;
    Action action;
};

void onItem(GtkMenuItem*, gpointer p) {
    auto* c = static_cast<Choice*>(p);
    c->shell->menu(c->action);
}

void freeChoice(gpointer p, GClosure*) {
    delete static_cast<Choice*>(p);
}

void onNoteAction(NotifyNotification* n, char* action, gpointer p) {
    std::string_view id = action ? action : "";
    // A click on the notification itself arrives as "default" and is passed on as an empty id; the
    // id of an extra button goes through unchanged.
    static_cast<Shell*>(p)->answered(id == "default" ? std::string_view() : id);
    notify_notification_close(n, nullptr);
}

// Drops the reference Notify got from notify_notification_new. It is held this long because the
// action callbacks need the object while the notification is on screen.
void onNoteClosed(NotifyNotification* n, gpointer) {
    g_object_unref(n);
}

}  // namespace

GtkShellWindow::GtkShellWindow(Shell& shell, const Server& server, Tree assets, WindowOptions opts)
    : shell_(shell), server_(server), assets_(assets), opts_(std::move(opts)) {
    auto* data = webkit_website_data_manager_new(
        "base-data-directory", (opts_.DataDir / "data").c_str(), "base-cache-directory",
        (opts_.DataDir / "cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager.
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, kScheme, onScheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    // Without this WebKit would not treat the scheme's content as it treats https.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    if (opts_.Automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(onAutomation), this);
    }

    content_ = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no early message is missed. The part after
    // "::" has to equal the registered name, the one the page uses under
    // window.webkit.messageHandlers.
    g_signal_connect(content_, "script-message-received::ovrin", G_CALLBACK(onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, "ovrin");

    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    // The context, the content manager and the automation flag can be set only while the view is
    // constructed, hence g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, "settings", settings,
                                         "is-controlled-by-automation", opts_.Automation, nullptr));
    g_object_unref(settings);
    // Channels run from 0 to 1, so 246 becomes about 0.965. The colour shows until the page
    // paints.
    GdkRGBA bg{246 / 255.0, 246 / 255.0, 246 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onFailed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoad), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermission), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "OVRIN VPN");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1040, 720);
    GdkGeometry min{};
    min.min_width = 900;
    min.min_height = 640;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
    if (const Asset* icon = find(assets_, "app.png")) {
        auto* loader = gdk_pixbuf_loader_new();
        // The image is complete only after a successful close. The window takes its own reference
        // to it, so the loader can be released below.
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->Data.data()),
                                    icon->Data.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr))
            gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
        g_object_unref(loader);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onState), this);
    // The view is shown even for a hidden start, so Show later has to deal with the window alone.
    gtk_widget_show(GTK_WIDGET(view_));
    if (!opts_.Hidden) gtk_widget_show(window_);

    // The indicator finds its images by name in a folder of its own.
    std::error_code ec;
    // Errors here and in the writes below are ignored: a missing tray image should not keep the
    // window from starting.
    std::filesystem::create_directories(opts_.IconDir, ec);
    for (const char* name : {"tray-on.png", "tray-off.png"})
        if (const Asset* a = find(assets_, name))
            (void)base::writeFile(opts_.IconDir / name, a->Data, 0644);
    // "tray-off" is an icon name, looked up in IconDir, so it carries no ".png"; TrayImage uses
    // the same names.
    indicator_ = app_indicator_new_with_path(
        "ovrin-vpn", "tray-off", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, opts_.IconDir.c_str());
    app_indicator_set_title(indicator_, "OVRIN VPN");
    // Until the interface sends its own labels.
    setMenu({{Action::Open, "Open"}, {}, {Action::Quit, "Quit"}}, "OVRIN VPN");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// The view has no release of its own: it is a child of the window and goes with it. The content
// manager and the context it uses are released after that.
GtkShellWindow::~GtkShellWindow() {
    if (indicator_) g_object_unref(indicator_);
    if (window_) gtk_widget_destroy(window_);
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
}

base::Status GtkShellWindow::load() {
    // Asked first, so a program built without its interface gets an error back at once instead of
    // a failed load later.
    if (!server_.hasIndex()) return base::fail("the interface is missing from this program");
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + opts_.StartPath).c_str());
    return {};
}

// May be called from any thread, as g_idle_add may. The jobs share one priority and so run in the
// order they were posted.
void GtkShellWindow::post(std::function<void()> f) {
    // Always queued: the UI thread runs it, never the caller.
    g_idle_add(runPosted, new Posted{std::move(f)});
}

void GtkShellWindow::onScheme(WebKitURISchemeRequest* req, gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    Answer a = self->server_.serve(webkit_uri_scheme_request_get_path(req));
    if (a.Status == 404) {
        // A failed load, so that a missing start page is reported as such.
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found",
                                webkit_uri_scheme_request_get_path(req));
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    // The bytes live as long as the program's tree and the server.
    auto* stream = g_memory_input_stream_new_from_data(a.Body.data(),
                                                       static_cast<gssize>(a.Body.size()), nullptr);
    auto* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.Body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.Status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, std::string(a.Type).c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Goes out with each file served, so the policy doesn't depend on the page declaring it.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kSecurityPolicy).c_str());
    soup_message_headers_append(headers, "Content-Type", std::string(a.Type).c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // The request keeps the response, and the response the stream, so only our own references are
    // dropped here.
    g_object_unref(resp);
    g_object_unref(stream);
}

gboolean GtkShellWindow::onPolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer) {
    // Response decisions are left to WebKit's default by returning FALSE; TRUE below means the
    // decision has been made here.
    if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window is refused even for our own origin, and so is a request without an address.
    if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && ours(uri)) {
        webkit_policy_decision_use(d);
    } else {
        webkit_policy_decision_ignore(d);
    }
    return TRUE;
}

gboolean GtkShellWindow::onPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
    // The interface reads pasted sign-in codes; it asks for nothing else.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(r)) {
        webkit_permission_request_allow(r);
    } else {
        webkit_permission_request_deny(r);
    }
    return TRUE;
}

void GtkShellWindow::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    // Messages are text; a page value of another type is dropped without an answer.
    if (!jsc_value_is_string(v)) return;
    // The caller owns the returned string, so it is copied and then freed with g_free.
    char* s = jsc_value_to_string(v);
    std::string text(s);
    g_free(s);
    // The page can take scripts now. Those held back run in the order they were sent. Script's
    // jobs run on this same thread, so none can slip in between the flush and the clear.
    if (text == kReady) {
        self->ready_ = true;
        for (auto& js : self->queued_)
            webkit_web_view_evaluate_javascript(self->view_, js.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        self->queued_.clear();
        return;
    }
    self->shell_.call(std::move(text));
}

void GtkShellWindow::onLoad(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    // A new document has no listeners until it reports kReady itself, so after a reload scripts
    // are queued again.
    if (ev == WEBKIT_LOAD_STARTED) self->ready_ = false;
    // Never reset: once a page has finished loading, later failures no longer end the program.
    if (ev == WEBKIT_LOAD_FINISHED) self->loaded_ = true;
}

gboolean GtkShellWindow::onFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e,
                                  gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    // A refused navigation or one replaced by another is not a broken page.
    if (g_error_matches(e, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        e->domain == WEBKIT_POLICY_ERROR)
        return FALSE;
    // Only a failure before the first finished load is fatal, since there is no interface to show
    // then.
    if (!self->loaded_)
        self->fail(std::string("the interface did not load (") + (uri ? uri : "") +
                   "): " + e->message);
    return FALSE;
}

void GtkShellWindow::fail(std::string why) {
    // The first reason is kept; a later one would only be its consequence, and the loop has
    // already been told to end.
    if (!failure_.empty()) return;
    failure_ = std::move(why);
    gtk_main_quit();
}

gboolean GtkShellWindow::onDelete(GtkWidget* w, GdkEvent*, gpointer p) {
    gtk_widget_hide(w);
    static_cast<GtkShellWindow*>(p)->shell_.closed();
    return TRUE;  // closing only hides
}

gboolean GtkShellWindow::onState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    // The event also comes for changes such as maximising or focus, so the mask is checked first.
    // Minimising sets the bit and reports false, restoring clears it and reports true.
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
        static_cast<GtkShellWindow*>(p)->shell_.setVisible(
            !(e->new_window_state & GDK_WINDOW_STATE_ICONIFIED));
    return FALSE;
}

void GtkShellWindow::onAutomation(WebKitWebContext*, WebKitAutomationSession* s, gpointer p) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "OVRIN VPN");
    webkit_application_info_set_version(info, 1, 0, 4);
    webkit_automation_session_set_application_info(s, info);
    webkit_application_info_unref(info);
    // Hands the window object on as p, which is where onCreateView finds the view.
    g_signal_connect(s, "create-web-view", G_CALLBACK(onCreateView), p);
}

// Returns the existing view instead of making one, so automation drives the same page and window
// as the user. This needs the view to have been built with the automation property set.
WebKitWebView* GtkShellWindow::onCreateView(WebKitAutomationSession*, gpointer p) {
    auto* self = static_cast<GtkShellWindow*>(p);
    return self->view_;
}

void GtkShellWindow::Show(std::string activation) {
    post([this, activation = std::move(activation)] {
        // With the later start's token the window manager lets us take the focus.
        // (It only lands on a window that exists on the display, hence the realize.)
        if (!activation.empty()) {
            gtk_widget_realize(window_);
            gtk_window_set_startup_id(GTK_WINDOW(window_), activation.c_str());
        }
        // The three calls cover a window that is hidden, one that is minimised and one that lies
        // behind others.
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    });
}

void GtkShellWindow::Script(std::string js) {
    post([this, js = std::move(js)] {
        // Read when the job runs, not when Script is called, so ready_ needs no lock.
        if (!ready_) {
            queued_.push_back(js);
            return;
        }
        webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

void GtkShellWindow::TrayImage(bool on) {
    post([this, on] {
        // The second text describes the image for assistive technology.
        app_indicator_set_icon_full(indicator_, on ? "tray-on" : "tray-off",
                                    on ? "connected" : "not connected");
    });
}

// Builds a new menu on each call instead of changing the old one. It also sets the indicator's
// middle-click target, so indicator_ has to exist already.
GtkWidget* GtkShellWindow::menuWidget(const std::vector<MenuItem>& items) {
    GtkWidget* m = gtk_menu_new();
    GtkWidget* open = nullptr;
    for (const auto& it : items) {
        GtkWidget* w = it.Do == Action::None ? gtk_separator_menu_item_new()
                                             : gtk_menu_item_new_with_label(it.Label.c_str());
        // Separators get no handler. Each other item gets a Choice of its own, which the
        // connection frees together with the item.
        if (it.Do != Action::None)
            g_signal_connect_data(w, "activate", G_CALLBACK(onItem), new Choice{&shell_, it.Do},
                                  freeChoice, GConnectFlags(0));
        if (it.Do == Action::Open) open = w;
        gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
    // GTK widgets start hidden, and the items would stay so if only the menu were shown.
    gtk_widget_show_all(m);
    // The indicator's activation (a middle click on most panels) opens the window.
    if (open) app_indicator_set_secondary_activate_target(indicator_, open);
    return m;
}

// Touches GTK directly, so it runs on the UI thread: from the constructor, or through post from
// TrayMenu.
void GtkShellWindow::setMenu(const std::vector<MenuItem>& items, const std::string& tooltip) {
    GtkWidget* m = menuWidget(items);
    app_indicator_set_menu(indicator_, GTK_MENU(m));
    app_indicator_set_title(indicator_, tooltip.c_str());
    // Destroyed only now that the indicator has the new menu, so it is never left pointing at a
    // dead one.
    if (menu_) gtk_widget_destroy(menu_);
    menu_ = m;
}

void GtkShellWindow::TrayMenu(std::vector<MenuItem> items, std::string tooltip) {
    post([this, items = std::move(items), tooltip = std::move(tooltip)] {
        setMenu(items, tooltip);
    });
}

// Not to be called on the UI thread: the job it waits for runs there, so the wait would block the
// loop until it timed out.
base::Status GtkShellWindow::Notify(std::string_view title, std::string_view body,
                                    std::string_view action, std::string_view actionTitle) {
    // libnotify belongs to the UI thread like the rest; the caller waits for its answer.
    auto done = std::make_shared<std::promise<base::Status>>();
    auto answer = done->get_future();
    // The views are copied into strings, since the caller's text may be gone if the job runs after
    // the timeout.
    post([this, done, title = std::string(title), body = std::string(body),
          action = std::string(action), actionTitle = std::string(actionTitle)] {
        auto* n = notify_notification_new(title.c_str(), body.c_str(), "ovrin-vpn");
        // "default" is the id that desktop notifications use for a click on the body, which
        // onNoteAction turns into an empty id.
        notify_notification_add_action(n, "default", "Open", onNoteAction, &shell_, nullptr);
        if (!action.empty())
            notify_notification_add_action(n, action.c_str(), actionTitle.c_str(), onNoteAction,
                                           &shell_, nullptr);
        g_signal_connect(n, "closed", G_CALLBACK(onNoteClosed), nullptr);
        GError* e = nullptr;
        // A notification that was never shown won't report being closed, so its reference is
        // dropped here instead of in onNoteClosed.
        if (!notify_notification_show(n, &e)) {
            std::string why = e ? e->message : "unknown error";
            if (e) g_error_free(e);
            g_object_unref(n);
            done->set_value(base::fail("notification: " + why));
            return;
        }
        done->set_value({});
    });
    // A UI loop that has already ended never runs it.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return base::fail("notification: the window has gone");
    return answer.get();
}

void GtkShellWindow::Quit() {
    // Queued like the rest, so jobs posted earlier run before the loop ends.
    post([] { gtk_main_quit(); });
}

}  // namespace ovrin::shell
