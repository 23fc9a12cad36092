// devbridge: the desktop engine and the built web interface on a local HTTP
// port, for development and browser tests. It plays the shell's part: the
// page gets the same `window.__ovrin` (calls go to Engine::Call, events come
// as server-sent events), and the Host it gives the engine forwards Emit to
// the page and keeps notifications, tray menus and opened links for tests to
// read under /_bridge/.
//
//   devbridge --dist DIR --state DIR [--listen 127.0.0.1] [--port 0]
//             [--backend HOST:PORT] [--ca FILE] [--key-id ID --signing-key B64]
//             [--version 1.0.4] [--languages fa-IR,en-US] [--hidden]
//
// The first line on standard output is {"ready":true,"port":N}.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "bridge_script.hpp"
#include "desktop/engine.hpp"
#include "desktop/services.hpp"
#include "hosts/deployment.hpp"

namespace fs = std::filesystem;
using namespace ovrin;

namespace {

// No inline script is allowed, which is why the bridge is served as /ovrin.js and not written into
// the page. connect-src 'self' is what lets it use /call and /events.
constexpr const char* kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src "
    "'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
    "'none'";

// send may take only part of the data, so the loop drops what was sent and goes on with the rest.
// MSG_NOSIGNAL turns a closed peer into an error return. After false, part of the data may already
// be out, so the connection is of no further use.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The page's event stream: every connected /events client gets each event.
class Events {
  public:
    // From here on the set owns the descriptor; broadcast closes it when a write fails.
    void add(int fd) {
        std::lock_guard l(mu_);
        fds_.insert(fd);
    }
    // An empty line ends an event, and the value goes out as a single data line, so it must not
    // contain a line break. "visible" with "true" becomes "event: ovrin:visible", "data: true" and
    // an empty line.
    void send(std::string_view name, std::string_view value) {
        std::string msg =
            "event: ovrin:" + std::string(name) + "\ndata: " + std::string(value) + "\n\n";
        broadcast(msg);
    }
    // A line that starts with a colon is a comment in an event stream, so the page sees nothing,
    // but the write shows whether the peer is still there.
    void ping() { broadcast(": ping\n\n"); }

  private:
    void broadcast(const std::string& msg) {
        // Held during the writes, so events from several threads cannot mix within one stream and
        // arrive in the same order in each.
        std::lock_guard l(mu_);
        for (auto it = fds_.begin(); it != fds_.end();) {
            if (sendAll(*it, msg)) {
                ++it;
            } else {
                ::close(*it);
                // erase returns the next element, so the iterator is not advanced a second time.
                it = fds_.erase(it);
            }
        }
    }
    std::mutex mu_;
    std::set<int> fds_;
};

// The shell's part of Host; the rest is the Linux host services.
class DevHost : public desktop::Host {
  public:
    // Services and events are kept as references and must outlive the host.
    DevHost(desktop::Services& s, Events& e, std::vector<std::string> langs)
        : services_(s), events_(e), langs_(std::move(langs)) {}

    desktop::Device Device() override { return services_.Device(); }
    void Emit(std::string_view name, std::string_view value) override { events_.send(name, value); }
    desktop::NetInterface Interface() override { return services_.Interface(); }
    // Languages from the command line replace the system's list completely; an empty list means
    // that none were given.
    std::vector<std::string> Languages() override {
        return langs_.empty() ? services_.Languages() : langs_;
    }
    bool LaunchAtLogin() override { return services_.LaunchAtLogin(); }
    base::Status SetLaunchAtLogin(bool on) override { return services_.SetLaunchAtLogin(on); }
    base::Status Notify(std::string_view title, std::string_view body, std::string_view action,
                        std::string_view actionTitle) override {
        // The note is stored as finished JSON, so snapshot can insert it without parsing. It is
        // built before the lock is taken, which keeps the locked part short.
        base::json::Writer w;
        w.beginObject()
            .member("title", title)
            .member("body", body)
            .member("action", action)
            .member("actionTitle", actionTitle)
            .endObject();
        std::lock_guard l(mu_);
        notes_.push_back(w.take());
        return {};
    }
    // Links are kept, not opened: a browser test has no desktop to open them on.
    base::Status Open(std::string_view target) override {
        std::lock_guard l(mu_);
        opened_.emplace_back(target);
        return {};
    }
    base::Result<std::string> Protect(std::string_view plain) override {
        return services_.Protect(plain);
    }
    base::Result<std::string> Unprotect(std::string_view sealed) override {
        return services_.Unprotect(sealed);
    }
    // Only a flag is set and the process keeps running, so a test can still read from the snapshot
    // that the engine asked to quit.
    void Quit() override { quit_ = true; }
    base::Result<ipc::State> Service(const ipc::Request& req) override {
        return services_.Service(req);
    }
    void SetTray(const desktop::Tray& t) override {
        // An unset label is written as null and not left out, so the reader finds the same keys in
        // every tray.
        auto opt = [](base::json::Writer& w, std::string_view k,
                      const std::optional<std::string>& v) {
            w.key(k);
            if (v)
                w.string(*v);
            else
                w.null();
        };
        base::json::Writer w;
        w.beginObject().member("open", t.Open);
        opt(w, "connect", t.Connect);
        opt(w, "disconnect", t.Disconnect);
        w.member("hold", t.Hold);
        opt(w, "unblock", t.Unblock);
        w.member("settings", t.Settings).member("quit", t.Quit).member("tooltip", t.Tooltip);
        w.endObject();
        // Only the latest tray is kept; notes and opened links pile up instead.
        std::lock_guard l(mu_);
        tray_ = w.take();
    }
    bool Visible() override { return visible_; }

    void setVisible(bool v) {
        // exchange returns the old value in the same atomic step, so setting the same value twice
        // sends one event, even from two threads.
        if (visible_.exchange(v) != v) events_.send("visible", v ? "true" : "false");
    }
    std::string snapshot() {
        std::lock_guard l(mu_);
        base::json::Writer w;
        w.beginObject().key("notifications").beginArray();
        // Notes and the tray are already JSON and go in raw; opened links are plain text and must
        // be quoted.
        for (const auto& n : notes_) w.raw(n);
        w.endArray().key("opened").beginArray();
        for (const auto& o : opened_) w.string(o);
        w.endArray().key("tray");
        // The text is empty until the engine has set a tray for the first time, and null stands
        // for that.
        if (tray_.empty())
            w.null();
        else
            w.raw(tray_);
        w.member("visible", visible_.load()).member("quit", quit_.load()).endObject();
        return w.take();
    }

  private:
    desktop::Services& services_;
    Events& events_;
    std::vector<std::string> langs_;
    // Guards notes_, opened_ and tray_, which the engine writes while request threads read them.
    // The two flags are atomic and need no lock.
    std::mutex mu_;
    std::vector<std::string> notes_;
    std::vector<std::string> opened_;
    std::string tray_;
    std::atomic<bool> visible_{true};
    std::atomic<bool> quit_{false};
};

struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Reads one request. A closed connection, a read error and an oversized request all give nullopt,
// and the caller then closes without an answer.
std::optional<Request> readRequest(int fd) {
    std::string buf;
    char tmp[8192];
    size_t end;
    // The whole buffer is searched after each read, so an end of headers split between two reads
    // is still found.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Checked before the read, so the buffer can pass 64 KiB by at most one 8 KiB chunk.
        if (buf.size() > 64 * 1024) return std::nullopt;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return std::nullopt;
        buf.append(tmp, static_cast<size_t>(n));
    }
    Request r;
    std::istringstream head(buf.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    // The protocol version is left unread. A malformed first line leaves the strings empty, and
    // routing then refuses it.
    first >> r.method >> r.path;
    // getline splits at the line feed, so the carriage return has to be cut off. "Host:
    // localhost:80" is split at its first colon into "host" and "localhost:80". If a name comes
    // twice, the last value wins.
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        // For a value of spaces only, the search returns npos and erase clears the whole string.
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
    }
    // The last read may have gone past the headers, so the body starts with what is already there.
    r.body = buf.substr(end + 4);
    size_t want = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end())
        want = std::strtoull(it->second.c_str(), nullptr, 10);
    // Checked before reading on, so a large announced length costs no memory.
    if (want > 8 * 1024 * 1024) return std::nullopt;
    while (r.body.size() < want) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return std::nullopt;
        r.body.append(tmp, static_cast<size_t>(n));
    }
    // Cuts off bytes beyond the announced length. With no Content-Length the body becomes empty,
    // even if bytes followed the headers.
    r.body.resize(want);
    return r;
}

void respond(int fd, int status, std::string_view type, std::string_view body,
             std::string_view extra = "") {
    // A status outside this list is worded "Bad Request", so a new code needs its own entry here.
    const char* reason = status == 200   ? "OK"
                         : status == 404 ? "Not Found"
                         : status == 403 ? "Forbidden"
                         : status == 500 ? "Internal Server Error"
                                         : "Bad Request";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Security-Policy: " + kCSP +
                       "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n" +
                       std::string(extra) + "Connection: close\r\n\r\n";
    // The body is skipped when the head could not be sent, since the peer is gone.
    if (sendAll(fd, head)) sendAll(fd, body);
}

std::string contentType(const fs::path& p) {
    // The type has to be right because respond sends nosniff: a browser then refuses a script or
    // style sheet with the wrong type. The lookup is case-sensitive, so ".JS" gets the general
    // binary type.
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".json", "application/json"},
        {".ico", "image/x-icon"}};
    auto it = types.find(p.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

// nullopt means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Options {
    fs::path dist, state;
    std::string listen = "127.0.0.1";
    // 0 lets the kernel choose a free port, which main reads back and prints.
    int port = 0;
    std::string backend, ca, keyId, signingKey, version = "1.0.4";
    std::vector<std::string> languages;
    bool hidden = false;
};

// Answers the page and the test drivers. handle owns the descriptor, checks the host name and
// gives event streams to Events; route answers the rest, sending calls to the engine and test
// requests to DevHost or Events. Connections run on threads of their own, and the fields are not
// changed once accepting begins, so they are read without a lock.
class Server {
  public:
    Server(Options o, desktop::Engine& e, DevHost& h, Events& ev)
        : o_(std::move(o)), engine_(e), host_(h), events_(ev), token_(base::randomId()) {
        auto page = readFile(o_.dist / "index.html");
        index_ = page.value_or("<!doctype html><title>no build</title>");
        // The tag goes right behind "<head>", which is six characters long, and so before the
        // page's own module scripts. Those run in document order, so window.__ovrin exists when
        // they start. A page without a plain "<head>" is served without the bridge.
        auto at = index_.find("<head>");
        std::string tag = "<script type=\"module\" src=\"/ovrin.js\"></script>";
        if (at != std::string::npos) index_.insert(at + 6, tag);
        // Resolved once here, because route compares it with a resolved file path and an
        // unresolved link would make the two differ.
        distRoot_ = fs::weakly_canonical(o_.dist);
    }

    void handle(int fd) {
        auto r = readRequest(fd);
        if (!r) {
            ::close(fd);
            return;
        }
        // Only pages of this origin: a name that is not ours (DNS rebinding) is refused.
        auto host = r->headers["host"];
        // This depends on the Host header and not on --listen: even when listening on another
        // address, only these two names with the real port are accepted.
        if (host != "127.0.0.1:" + std::to_string(port) &&
            host != "localhost:" + std::to_string(port)) {
            respond(fd, 403, "text/plain", "host not allowed");
            ::close(fd);
            return;
        }
        // Without a question mark find returns npos and substr keeps the whole path; "/a.js?v=2"
        // becomes "/a.js".
        std::string path = r->path.substr(0, r->path.find('?'));
        if (r->method == "GET" && path == "/events") {
            // There is no Content-Length because the stream stays open. "retry: 500" tells the
            // browser to reconnect half a second after losing it.
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                "no-store\r\nConnection: keep-alive\r\n\r\nretry: 500\n\n";
            // The head is sent before the descriptor is added, so no event from another thread can
            // get in front of it.
            if (sendAll(fd, head))
                events_.add(fd);
            else
                ::close(fd);
            return;  // the stream keeps the descriptor
        }
        route(fd, *r, path);
        ::close(fd);
    }

    void route(int fd, const Request& r, const std::string& path) {
        // The token is checked before any POST handler, so a new one under /_bridge/ is covered
        // without further code. rfind with position 0 tests for a prefix.
        if (r.method == "POST" && (path == "/call" || path.rfind("/_bridge/", 0) == 0)) {
            // Custom header: a cross-origin page cannot send it without a preflight we never allow.
            auto t = r.headers.find("x-ovrin-token");
            if (t == r.headers.end() || t->second != token_) {
                respond(fd, 403, "text/plain", "token");
                return;
            }
        }
        if (r.method == "POST" && path == "/call") {
            auto v = base::json::parse(r.body);
            // When the body is not valid JSON both pointers are null, so the one check below
            // covers bad JSON, missing fields and wrong types.
            const base::json::Value* name = v ? v->find("name") : nullptr;
            const base::json::Value* args = v ? v->find("args") : nullptr;
            if (!name || !name->isString() || !args || !args->isString()) {
                respond(fd, 400, "text/plain", "bad call");
                return;
            }
            // Runs on the connection's thread, so calls can overlap in the engine. An error goes
            // out as status 500 with its message, which the bridge throws as an Error in the page.
            auto res = engine_.Call(name->str(), args->str());
            if (res)
                respond(fd, 200, "application/json", *res);
            else
                respond(fd, 500, "text/plain; charset=utf-8", res.error().message());
            return;
        }
        if (r.method == "GET" && path == "/_bridge/host") {
            respond(fd, 200, "application/json", host_.snapshot());
            return;
        }
        if (r.method == "GET" && path == "/_bridge/token") {
            // For test drivers on this machine; the page gets it inside /ovrin.js.
            respond(fd, 200, "application/json", base::json::quote(token_));
            return;
        }
        if (r.method == "POST" && path == "/_bridge/visible") {
            // Only the exact body "true" shows the window; any other body hides it.
            host_.setVisible(r.body == "true");
            respond(fd, 200, "application/json", "null");
            return;
        }
        if (r.method == "POST" && path == "/_bridge/emit") {
            auto v = base::json::parse(r.body);
            const base::json::Value* name = v ? v->find("name") : nullptr;
            const base::json::Value* value = v ? v->find("value") : nullptr;
            if (!name || !name->isString()) {
                respond(fd, 400, "text/plain", "bad event");
                return;
            }
            // Only the name is required: a missing value, or one that is not a string, is sent as
            // empty text.
            events_.send(name->str(), value && value->isString() ? value->str() : "");
            respond(fd, 200, "application/json", "null");
            return;
        }
        // From here on only GET requests remain, so the branches below need not check the method.
        if (r.method != "GET") {
            respond(fd, 400, "text/plain", "method");
            return;
        }
        // Both names get the copy in memory, which has the bridge tag; the file on disk does not.
        if (path == "/" || path == "/index.html") {
            respond(fd, 200, "text/html; charset=utf-8", index_);
            return;
        }
        if (path == "/ovrin.js") {
            respond(fd, 200, "text/javascript; charset=utf-8", devbridge::bridgeScript(token_));
            return;
        }
        // relative_path drops the leading slash; joined with an absolute path, the root would be
        // replaced by it. ".." and links are resolved before the check.
        auto file = fs::weakly_canonical(distRoot_ / fs::path(path).relative_path());
        // A path outside the root starts with "..": "/../x" gives "../x" and is answered 404, as
        // is a link in the build that points elsewhere.
        auto rel = file.lexically_relative(distRoot_);
        if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(file)) {
            respond(fd, 404, "text/plain", "not found");
            return;
        }
        auto body = readFile(file);
        if (!body)
            respond(fd, 404, "text/plain", "not found");
        else
            respond(fd, 200, contentType(file), *body);
    }

    // Must be set to the real port before the first connection, because handle compares the Host
    // header with it.
    int port = 0;

  private:
    Options o_;
    desktop::Engine& engine_;
    DevHost& host_;
    Events& events_;
    std::string token_;
    std::string index_;
    fs::path distRoot_;
};

int usage() {
    std::cerr << "usage: devbridge --dist DIR --state DIR [--listen ADDR] [--port N] [--backend "
                 "HOST:PORT] [--ca FILE] [--key-id ID --signing-key B64] [--version V] "
                 "[--languages a,b] [--hidden]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves the loop on. When there is none it gives an empty
        // string, so a final "--dist" without a value ends in the usage text.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--dist")
            o.dist = next();
        else if (a == "--state")
            o.state = next();
        else if (a == "--listen")
            o.listen = next();
        else if (a == "--port")
            o.port = std::atoi(next().c_str());
        else if (a == "--backend")
            o.backend = next();
        else if (a == "--ca")
            o.ca = next();
        else if (a == "--key-id")
            o.keyId = next();
        else if (a == "--signing-key")
            o.signingKey = next();
        else if (a == "--version")
            o.version = next();
        else if (a == "--hidden")
            o.hidden = true;
        else if (a == "--languages") {
            // Empty parts are dropped: "fa-IR,,en-US" gives two languages.
            std::stringstream s(next());
            for (std::string l; std::getline(s, l, ',');)
                if (!l.empty()) o.languages.push_back(l);
        } else
            return usage();
    }
    if (o.dist.empty() || o.state.empty()) return usage();
    ::signal(SIGPIPE, SIG_IGN);

    // Before any TLS connection or thread: the backend's CA and host-list key.
    if (!o.ca.empty()) ::setenv("SSL_CERT_FILE", o.ca.c_str(), 1);
    // Without a key id the built-in deployment stays as it is.
    if (!o.keyId.empty()) {
        hosts::Deployment dep;
        dep.Keys = {{o.keyId, o.signingKey}};
        hosts::useDeployment(dep);
    }

    desktop::ServicesConfig cfg;
    cfg.StateDir = o.state;
    // The order of these objects matters: host refers to services and events, and the engine holds
    // a pointer to host. Destruction runs in reverse, so the engine goes first.
    desktop::Services services(cfg);
    Events events;
    DevHost host(services, events, o.languages);
    auto made = desktop::Engine::New({.Dir = o.state,
                                      .Version = o.version,
                                      .Host = &host,
                                      .Hidden = o.hidden,
                                      .Override = o.backend});
    if (!made) {
        std::cerr << "devbridge: " << made.error().message() << "\n";
        return 1;
    }
    auto engine = std::move(*made);
    // The engine has its own Hidden option; this brings the host's flag, which starts as true,
    // into line with it.
    if (o.hidden) host.setVisible(false);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    // inet_pton accepts only a numeric IPv4 address, so a name such as "localhost" is refused
    // here.
    if (::inet_pton(AF_INET, o.listen.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        std::cerr << "devbridge: cannot listen on " << o.listen << ":" << o.port << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    // Reads the address back, since with port 0 the real number is known only after bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    Server server(o, *engine, host, events);
    server.port = ntohs(addr.sin_port);

    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    // The thread keeps its own copy of the context, and cancel is what ends Run.
    std::thread loop([&, ctx = ctx] { engine->Run(ctx); });
    std::thread pinger([&] {
        for (;;) {  // finds streams whose page has gone
            std::this_thread::sleep_for(std::chrono::seconds(10));
            events.ping();
        }
    });
    // This loop has no end, so it is detached rather than joined.
    pinger.detach();

    // Printed after listen, so a client that connects at once is queued. endl flushes, which a
    // parent reading through a pipe depends on.
    std::cout << "{\"ready\":true,\"port\":" << server.port << "}" << std::endl;
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // A signal is no reason to stop; another error ends the loop and shuts the program
            // down.
            if (errno == EINTR) continue;
            break;
        }
        // The descriptor is captured by value because c is gone in the next round. With a thread
        // per connection, a slow engine call does not hold up other requests.
        std::thread([&server, c] { server.handle(c); }).detach();
    }
    // Must come before join, which would otherwise wait for a Run that nobody has told to stop.
    cancel();
    loop.join();
    return 0;
}
