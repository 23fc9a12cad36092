// What the desktop program's tests run it in: a display (Xvfb), a session bus,
// a stand-in for the desktop's tray host (a StatusNotifierWatcher on that bus,
// through which the tray icon and its menu are read and clicked), a scripted
// service on the socket, X11 look-ups of the window, and a WebDriver client.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "desktop/devbackend_testing.hpp"
#include "desktop/engine.hpp"
#include "ipc/framing.hpp"
#include "ipc/records.hpp"
#include "pipe/pipe.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace zizerovu::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovrin::desktop::testing::TempDir;

// Polls f every 50 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. The limit does not interrupt f itself, so a slow f can run past it.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// A child process with its own environment; ended with the test.
class Proc {
  public:
    // Stays -1 until start; alive and stop take that as "no child".
    pid_t pid = -1;
    // Kept because a child can be reaped only once: a later waitpid on the same pid would fail, so
    // wait answers from here.
    std::optional<int> status;

    // Entries in env replace inherited variables of the same name, and an entry with an empty
    // value removes the variable. Standard output and error go to out; keepFd is the one
    // descriptor above 2 that the child may keep.
    void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const fs::path& out, int keepFd = -1) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            // The name is what stands before the first '=': "HOME=/root" is looked up as "HOME".
            // Inherited entries that env names are left out here, so no name appears twice.
            if (!env.contains(s.substr(0, s.find('=')))) envs.push_back(s);
        }
        for (const auto& [k, v] : env)
            if (!v.empty()) envs.push_back(k + "=" + v);
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Appending lets several processes share one log without overwriting each other.
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // The test's own descriptors, such as the read end of a pipe or another child's
            // socket, would otherwise stay open in this process for as long as it runs.
            for (int i = 3; i < 1024; ++i)
                if (i != keepFd) ::close(i);
            std::vector<char*> a, e;
            // The pointers lead into argv and envs, which stay alive until the exec replaces the
            // process. exec takes non-const pointers but does not write through them.
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
            e.push_back(nullptr);
            ::execvpe(a[0], a.data(), e.data());
            // Reached only if the exec failed. _exit skips the exit handlers and buffered output
            // copied from the test process; 127 is what a shell reports for a command it cannot
            // find.
            _exit(127);
        }
    }
    // The exit status once it ended within limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (status) return status;
        auto until = std::chrono::steady_clock::now() + limit;
        // The body runs at least once, so wait(0ms) works as a poll, though it sleeps 20 ms when
        // the child is still running.
        do {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                // Death by a signal is reported the way a shell does it: SIGTERM, number 15, gives
                // 143.
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }
    // Also reaps the child if it has ended. The check on pid matters: waitpid with -1 would wait
    // for any child of the test.
    bool alive() { return pid > 0 && !wait(0ms); }
    // Asks with SIGTERM, then kills after 5 s; the second wait reaps the child. Does nothing if it
    // was never started or has already ended, so the destructor may follow an explicit stop.
    void stop() {
        if (!alive()) return;
        ::kill(pid, SIGTERM);
        if (!wait(5s)) {
            ::kill(pid, SIGKILL);
            wait(5s);
        }
    }
    ~Proc() { stop(); }
};

// Xvfb on a display number it picks itself.
struct Xvfb {
    Proc proc;
    std::string display;
    bool start(const fs::path& log) {
        // Xvfb writes the number it chose into this pipe once it is ready for clients, so reading
        // it also waits for the start-up.
        int fds[2];
        if (::pipe(fds) != 0) return false;
        proc.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                    "-nolisten", "tcp"},
                   {}, log, fds[1]);
        ::close(fds[1]);
        // The parent has closed its write end by now. If Xvfb dies without writing, the read
        // therefore sees the end of the pipe instead of blocking, and n stays empty.
        std::string n;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') n += c;
        ::close(fds[0]);
        if (n.empty()) return false;
        // X clients expect the colon: "99" becomes ":99".
        display = ":" + n;
        return true;
    }
};

// A private session bus.
struct Bus {
    Proc proc;
    std::string address;
    bool start(const fs::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        // --nofork keeps the daemon as the direct child, so that Proc can wait for it and stop it.
        // The address comes back through the pipe, as the display number does in Xvfb.
        proc.start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                    "--print-address=" + std::to_string(fds[1])},
                   {}, log, fds[1]);
        ::close(fds[1]);
        // Reads up to the line feed, or to the end of the pipe if the daemon fails. The characters
        // are appended to address, so start is meant to be called once per object.
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(fds[0]);
        return !address.empty();
    }
};

// The tray host's side of StatusNotifierItem: takes the item's registration
// and reads its properties and menu, as a desktop panel does.
class Watcher {
  public:
    // The order matters: connect, register the object, run the loop, and only then ask for the
    // name. A program that sees the name appear can then call the object at once.
    bool start(const std::string& address) {
        GError* e = nullptr;
        // Opens a connection of its own to the given address instead of the process-wide session
        // bus, so the test is tied to its private bus.
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        if (!conn_) return false;
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vt = {onMethod, onProperty, nullptr, {}};
        loop_ = g_main_loop_new(ctx_ = g_main_context_new(), FALSE);
        // GDBus delivers an object's calls in the context that is the thread's default at
        // registration. With ctx_ pushed here they arrive on thread_; otherwise they would go to
        // the default context, which nothing here runs.
        g_main_context_push_thread_default(ctx_);
        g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0],
                                          &vt, this, nullptr, nullptr);
        g_main_context_pop_thread_default(ctx_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(ctx_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(ctx_);
        });
        // Flag 4 is DO_NOT_QUEUE in the D-Bus specification: if the name has an owner, the bus
        // says so at once instead of putting this connection in a queue. The call waits at most
        // 5000 ms.
        auto* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }
    ~Watcher() {
        // loop_ is set only if start got past the connection, and then thread_ runs in every case.
        // The loop has to quit before the join, and the context is released only after the thread
        // has left it.
        if (loop_) {
            g_main_loop_quit(loop_);
            thread_.join();
            g_main_loop_unref(loop_);
            g_main_context_unref(ctx_);
        }
        if (info_) g_dbus_node_info_unref(info_);
        if (conn_) g_object_unref(conn_);
    }

    // Turns true with the first registration and stays so, even if the item later leaves the bus.
    bool registered() {
        std::lock_guard l(m_);
        return !service_.empty();
    }
    // A property of the item's org.kde.StatusNotifierItem interface as text.
    std::string property(const char* name) {
        // The pair is copied under the lock and the call made without it, so a slow answer cannot
        // block onMethod on the loop thread.
        auto [svc, path] = item();
        auto* r = g_dbus_connection_call_sync(
            conn_, svc.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return "";
        GVariant* v;
        // "v" hands out a new reference to the inner value, released below after the text has been
        // copied into out.
        g_variant_get(r, "(v)", &v);
        // Only strings and object paths are read; a property of another type gives the same empty
        // text as a failed call.
        std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                                  g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                              ? g_variant_get_string(v, nullptr)
                              : "";
        g_variant_unref(v);
        g_variant_unref(r);
        return out;
    }
    // The labels of the item's menu, in order (separators leave no label).
    std::vector<std::pair<int, std::string>> menu() {
        std::vector<std::pair<int, std::string>> out;
        auto [svc, path] = item();
        // Asks for the layout below item 0, the root, with depth -1 for all levels. The empty list
        // of names means all properties.
        auto* r = g_dbus_connection_call_sync(
            conn_, svc.c_str(), property("Menu").c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return out;
        // The reply is (u(ia{sv}av)): a revision, then the root item. Child 1 is therefore the
        // root, and its child 2 the array of its entries.
        GVariant* layout = g_variant_get_child_value(r, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            // Each entry is wrapped in a variant of its own, so it has to be unboxed before its
            // fields can be read.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            int id;
            GVariant* props;
            GVariant* sub;
            // "@" gives new references to props and sub, both released below. sub holds the
            // entry's own submenu and is not walked, so only the top level is listed.
            g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
            const char* label = nullptr;
            // "&s" lends a pointer into props; emplace_back copies the text before props is
            // released.
            if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
            g_variant_unref(props);
            g_variant_unref(sub);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(r);
        return out;
    }
    // Clicks the last labelled item of the menu (quitting, whatever the
    // interface calls it), as the panel does.
    bool clickLast() {
        auto [svc, path] = item();
        auto items = menu();
        // Goes through a reversed copy: for ids 1, 2, 3 it tries 3 first. The copy lives until the
        // loop ends.
        for (const auto& [id, l] : std::vector(items.rbegin(), items.rend())) {
            if (l.empty()) continue;
            // The arguments of Event are the item's id, the kind of event, a data value the click
            // does not need, and a timestamp. The call returns when the item's process has
            // answered or 5 s have passed.
            auto* r = g_dbus_connection_call_sync(
                conn_, svc.c_str(), property("Menu").c_str(), "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!r) return false;
            g_variant_unref(r);
            return true;
        }
        return false;
    }

  private:
    // Returns both under one lock, so the service and the path come from the same registration.
    std::pair<std::string, std::string> item() {
        std::lock_guard l(m_);
        return {service_, path_};
    }
    static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                         gpointer p) {
        // The pointer given at registration. This runs on thread_, while the test reads the same
        // fields from its own thread.
        auto* self = static_cast<Watcher*>(p);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* s;
            g_variant_get(params, "(&s)", &s);
            std::lock_guard l(self->m_);
            // Programs register in two forms. "/org/item" from sender ":1.7" gives service ":1.7"
            // and path "/org/item"; a bus name such as "org.example.Item" is kept as the service,
            // with the standard path. A later registration replaces the earlier one.
            self->service_ = s[0] == '/' ? sender : s;
            self->path_ = s[0] == '/' ? s : "/StatusNotifierItem";
        }
        // Every method is answered, also the registration of a host, as the caller would otherwise
        // wait until its timeout.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer) {
        std::string_view n = name;
        // An item can ask this to learn whether anything will show it, so the watcher reports a
        // host although none has registered.
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        // What is left is the list of registered items, which is always given as empty; the test
        // side asks registered() instead.
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    // Guards service_ and path_, written by onMethod on thread_ and read by the test.
    std::mutex m_;
    std::string service_, path_;
};

// The desktop's notification server (org.freedesktop.Notifications): keeps
// what it is asked to show and can answer as if the user clicked.
class Notifications {
  public:
    struct Note {
        // Given out by onMethod in the reply to Notify; invoke takes the same number.
        uint32_t id;
        std::string summary, body;
        // The flat list as sent, where each action's key is followed by its label.
        std::vector<std::string> actions;
    };

    // Goes through the same steps in the same order as Watcher::start, with its own connection,
    // context and thread.
    bool start(const std::string& address) {
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn_) return false;
        static const char* xml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
            "<method name='GetServerInformation'><arg type='s' direction='out'/>"
            "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
            "<arg type='s' direction='out'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // No property getter is given, as the interface above declares no properties.
        static const GDBusInterfaceVTable vt = {onMethod, nullptr, nullptr, {}};
        loop_ = g_main_loop_new(ctx_ = g_main_context_new(), FALSE);
        g_main_context_push_thread_default(ctx_);
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vt, this, nullptr, nullptr);
        g_main_context_pop_thread_default(ctx_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(ctx_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(ctx_);
        });
        auto* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }
    ~Notifications() {
        if (loop_) {
            g_main_loop_quit(loop_);
            thread_.join();
            g_main_loop_unref(loop_);
            g_main_context_unref(ctx_);
        }
        if (info_) g_dbus_node_info_unref(info_);
        if (conn_) g_object_unref(conn_);
    }
    // Returns a copy, so the test can go through it while further notifications arrive.
    std::vector<Note> notes() {
        std::lock_guard l(m_);
        return notes_;
    }
    // The user clicked the action of notification id.
    void invoke(uint32_t id, const std::string& action) {
        // The signal goes to whoever sent the latest Notify, whatever id is given; with one
        // program on the bus that is the sender of every note.
        std::string to;
        {
            std::lock_guard l(m_);
            to = sender_;
        }
        g_dbus_connection_emit_signal(conn_, to.c_str(), "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, action.c_str()), nullptr);
        // Emitting only queues the message; the flush makes sure it has been written out when
        // invoke returns.
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

  private:
    static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                         gpointer p) {
        auto* self = static_cast<Notifications*>(p);
        std::string_view m = method;
        if (m == "GetCapabilities") {
            // "actions" tells the program that it may offer buttons. "^as" reads a C array up to
            // its null pointer, hence the last element.
            const char* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
            // In order: name, vendor, version and the version of the notification specification.
            g_dbus_method_invocation_return_value(inv,
                                                  g_variant_new("(ssss)", "test", "", "1", "1.2"));
        } else if (m == "Notify") {
            const char *app, *icon, *summary, *body;
            uint32_t replaces;
            GVariant *actions, *hints;
            int32_t timeout;
            // The "&s" texts point into params and are copied into n below. The "@" containers are
            // new references and have to be released here.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                          &actions, &hints, &timeout);
            Note n{0, summary, body, {}};
            for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
                const char* a;
                // Keys and labels alternate: "default", "Open" is one action but two elements, and
                // both are kept.
                g_variant_get_child(actions, i, "&s", &a);
                n.actions.emplace_back(a);
            }
            g_variant_unref(actions);
            g_variant_unref(hints);
            {
                std::lock_guard l(self->m_);
                // The id is the note's position counted from 1, since the protocol does not allow
                // 0. The id to replace is not looked at, so an update becomes a new note with a
                // new id.
                n.id = static_cast<uint32_t>(self->notes_.size() + 1);
                self->notes_.push_back(n);
                self->sender_ = sender;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
        } else {
            // In practice CloseNotification: it is acknowledged, but the note stays in notes_ for
            // the test to see.
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
    }

    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::vector<Note> notes_;
    std::string sender_;
};

// A service on the socket that answers "state" with whatever the test sets
// and keeps every request it was sent.
class FakeService {
  public:
    bool start(const std::string& where) {
        auto l = ovrin::pipe::Listener::listen(where);
        if (!l) return false;
        listener_ = std::move(*l);
        thread_ = std::thread([this] {
            for (;;) {
                auto c = listener_->accept();
                // Any error from accept ends the thread; the destructor brings it about by closing
                // the listener.
                if (!c) return;
                // Connections are served one after another, with one message each. One that cannot
                // be read, parsed or decoded gets no answer and is not recorded.
                auto text = ovrin::ipc::readMessage(**c);
                if (!text) continue;
                auto v = ovrin::base::json::parse(*text);
                if (!v) continue;
                auto req = ovrin::ipc::decodeRequest(*v);
                if (!req) continue;
                ovrin::ipc::State s;
                {
                    // The request is recorded before it is answered, so a client that holds its
                    // answer is already visible in ops(). The state is copied so that the answer
                    // is written without the lock.
                    std::lock_guard l(m);
                    ops_.push_back(req->Op);
                    if (req->Op == "stop") stopHolds.push_back(req->Hold);
                    s = state;
                }
                // Set here so that tests need not fill it in. The same state answers every
                // operation, not just "state".
                s.V = 1;
                (void)ovrin::ipc::writeMessage(**c, ovrin::ipc::encode(s));
            }
        });
        return true;
    }
    ~FakeService() {
        // Closing the listener wakes the thread out of accept, so it has to come before the join.
        // Both checks cover a service whose start failed or was never called.
        if (listener_) listener_->close();
        if (thread_.joinable()) thread_.join();
    }
    void set(ovrin::ipc::State s) {
        std::lock_guard l(m);
        state = std::move(s);
    }
    // One entry per "stop" received, in order, holding that request's Hold flag.
    std::vector<bool> stops() {
        std::lock_guard l(m);
        return stopHolds;
    }
    std::vector<std::string> ops() {
        std::lock_guard l(m);
        return ops_;
    }

  private:
    std::unique_ptr<ovrin::pipe::Listener> listener_;
    std::thread thread_;
    std::mutex m;
    ovrin::ipc::State state;
    std::vector<std::string> ops_;
    std::vector<bool> stopHolds;
};

// The program's top-level window as the X server sees it.
class X {
  public:
    // d_ is null if the display cannot be opened. The look-ups below use it unchecked, so ask ok()
    // first.
    explicit X(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~X() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    // The program's top-level windows by name; the toolkit's hidden leader
    // window carries the name too.
    std::vector<::Window> named(const std::string& title = "OVRIN VPN") {
        std::vector<::Window> out;
        ::Window root = DefaultRootWindow(d_), parent, *kids = nullptr;
        unsigned n = 0;
        // Looks only at the root's direct children. A window manager that wraps windows in frames
        // of its own would move the program's window a level deeper, out of reach of this search.
        if (XQueryTree(d_, root, &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                char* name = nullptr;
                // Xlib allocates the name, so it is freed whether it matched or not. The title has
                // to match exactly.
                if (XFetchName(d_, kids[i], &name) && name) {
                    if (title == name) out.push_back(kids[i]);
                    XFree(name);
                }
            }
            if (kids) XFree(kids);
        }
        return out;
    }
    // The one the user sees, 0 when none is.
    ::Window shown() {
        for (::Window w : named()) {
            XWindowAttributes a;
            // Viewable means that the window and all its ancestors are mapped, which tells the
            // real window from the hidden one of the same name.
            if (XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable) return w;
        }
        return 0;
    }
    bool viewable() { return shown() != 0; }
    // What a window manager sends when the user closes the window.
    bool close() {
        ::Window w = shown();
        if (!w) return false;
        // A WM_DELETE_WINDOW message only asks: the program decides whether to quit or just hide,
        // which destroying the window from here would not let it do.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the X server delivers the event to the client that created the
        // window.
        XSendEvent(d_, w, False, NoEventMask, &e);
        // The event would otherwise wait in Xlib's output buffer until some later call.
        XFlush(d_);
        return true;
    }

  private:
    Display* d_;
};
// A W3C WebDriver client over loopback HTTP.
class WebDriver {
  public:
    // To be set to the driver's port before the first call.
    int port = 0;
    // Filled by open; the commands after it put it into their path.
    std::string session;

    ovrin::base::Result<ovrin::base::json::Value> send(const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body = "") {
        ovrin::hosts::Request req;
        req.Method = method;
        req.Path = path;
        req.Body = body;
        if (!body.empty()) req.Header["Content-Type"] = "application/json";
        // Long, because creating a session starts the program and an async script holds its answer
        // back until it calls its callback.
        req.Timeout = 60s;
        auto r = ovrin::desktop::testing::loopbackSender(port)(ovrin::base::Context(), "127.0.0.1",
                                                               req, "");
        if (!r) return std::unexpected(r.error());
        auto v = ovrin::base::json::parse(r->Body);
        if (!v) return std::unexpected(v.error());
        // WebDriver puts results and errors alike under "value", so a reply without it is refused
        // before the status is looked at.
        const auto* value = v->find("value");
        if (!value) return ovrin::base::fail("webdriver: no value");
        // The whole reply goes into the error, so the driver's own message shows up in the test's
        // output.
        if (r->Status != 200) return ovrin::base::fail("webdriver: " + std::string(v->raw()));
        return *value;
    }
    bool open(const std::string& binary, const std::vector<std::string>& args) {
        ovrin::base::json::Writer w;
        // Builds
        // {"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":…,"args":[…]}}}},
        // which has the driver start this binary instead of its default browser. The four
        // endObject calls below close the four levels.
        w.beginObject().key("capabilities").beginObject().key("alwaysMatch").beginObject();
        w.key("webkitgtk:browserOptions").beginObject().member("binary", binary);
        w.key("args").beginArray();
        for (const auto& a : args) w.string(a);
        w.endArray().endObject().endObject().endObject().endObject();
        auto v = send("POST", "/session", w.str());
        if (!v) return false;
        ovrin::base::json::Reader(*v).get("sessionId", session);
        return !session.empty();
    }
    // Runs an async script (its last argument is the callback); the raw JSON of its value.
    std::string async(const std::string& script) {
        ovrin::base::json::Writer w;
        w.beginObject().member("script", script).key("args").beginArray().endArray().endObject();
        auto v = send("POST", "/session/" + session + "/execute/async", w.str());
        // A string result keeps its JSON quotes. A failure comes back as text starting with
        // "error: ", so a comparison in a test shows the reason.
        return v ? std::string(v->raw()) : "error: " + v.error().message();
    }
    std::string url() {
        auto v = send("GET", "/session/" + session + "/url");
        return v && v->isString() ? v->str() : "";
    }
    std::string screenshot() {
        auto v = send("GET", "/session/" + session + "/screenshot");
        if (!v || !v->isString()) return "";
        // The driver sends the PNG as base64; the result is the raw image bytes, or empty if any
        // step failed.
        auto png = ovrin::base::base64Decode(v->str());
        return png ? std::string(png->begin(), png->end()) : "";
    }
};

}  // namespace zizerovu::testing
