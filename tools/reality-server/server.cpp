/*
 * Accepts TCP connections and decides, from the first bytes of each, whether to serve the client
 * or to pass it on to the target. Server::start checks the options and launches acceptLoop, which
 * gives each connection a detached thread running serve. There a hello that parses and
 * authenticates leads to serverHandshake and then the handler; the other outcomes before that
 * point mostly end in relay, which replays the bytes already read and splices the rest. The
 * context ctx_ reaches blocked connections through interruptOnDone, and active_, guarded by mu_,
 * lets stop wait for the detached threads.
 */
#include "reality-server/server.hpp"

#include <algorithm>

#include "reality-server/tls13.hpp"

namespace ovrin::reality {

namespace {

// One direction of a splice; false when it ended in an error.
bool pump(net::Conn& from, net::Conn& to) {
    // The buffer lives on the heap because pump also runs on connection threads, two per splice.
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
        auto n = from.read(buf);
        if (!n) {
            if (!n.error().is(base::kEndOfStream)) return false;
            // A clean end closes the other side's write half alone, so the opposite direction can
            // go on until it ends by itself.
            return static_cast<bool>(to.closeWrite());
        }
        if (!to.write(std::span(buf.data(), *n))) return false;
    }
}

std::string peer(const net::Conn& c) {
    auto a = c.remoteAddr();
    return a ? a->toString() : "?";
}

}  // namespace

void splice(net::Conn& a, net::Conn& b) {
    // The b to a direction runs here and a to b on the calling thread. Either may be blocked in a
    // read when the other fails, so a failure interrupts both connections to wake it.
    std::thread back([&] {
        if (!pump(b, a)) {
            a.interrupt();
            b.interrupt();
        }
    });
    if (!pump(a, b)) {
        a.interrupt();
        b.interrupt();
    }
    // The thread holds references to a and b, so it must end before the caller may close or
    // destroy them.
    back.join();
}

Handler echoHandler() {
    return [](const base::Context&, net::Conn& c, const Session&) {
        std::vector<uint8_t> buf(32 * 1024);
        for (;;) {
            auto n = c.read(buf);
            if (!n) break;
            if (!c.write(std::span(buf.data(), *n))) return;
        }
        (void)c.closeWrite();
    };
}

Handler connectHandler(Policy policy, net::Dialer dialer) {
    return [policy = std::move(policy), dialer](const base::Context& ctx, net::Conn& c,
                                                const Session&) {
        std::string line;
        uint8_t ch = 0;
        // Reading a byte at a time leaves whatever follows the newline unread, so splice forwards
        // it. The bound keeps the line from growing without limit.
        while (line.size() < 300) {
            auto n = c.read(std::span(&ch, 1));
            if (!n) return;
            if (ch == '\n') break;
            line.push_back(static_cast<char>(ch));
        }
        // Lets a line end in CRLF as well: "example.com:443\r\n" gives "example.com:443".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto dest = parseHostPort(line);
        if (!dest || !policy.allows(dest->host, dest->port)) return;
        auto out = dialer.dial(ctx, dest->host, dest->port);
        if (!out) return;
        // Covers the outgoing connection during shutdown. It is declared after out and so is
        // released before the connection it refers to.
        auto reg = net::interruptOnDone(ctx, **out);
        splice(c, **out);
        (*out)->close();
    };
}

base::Result<std::unique_ptr<Server>> Server::start(const base::AddrPort& listen,
                                                    ServerOptions opts) {
    if (!opts.handler) return base::fail("reality server: no handler");
    auto target = parseHostPort(opts.target);
    if (!target) return base::failWrap("reality server: target", target.error());
    // Must be read before opts is moved into the server below.
    std::string cn = opts.auth.serverNames.empty() ? "localhost" : *opts.auth.serverNames.begin();
    auto cert = CertTemplate::make(cn);
    if (!cert) return base::fail(cert.error());
    auto l = net::Listener::listen(listen);
    if (!l) return base::fail(l.error());
    std::unique_ptr<Server> s(
        new Server(std::move(*l), std::move(opts), std::move(*target), std::move(*cert)));
    // The thread starts after the constructor has set ctx_, so acceptLoop and serve find the whole
    // object ready.
    s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
    return s;
}

Server::Server(std::unique_ptr<net::Listener> l, ServerOptions opts, HostPort target,
               CertTemplate cert)
    : listener_(std::move(l)),
      opts_(std::move(opts)),
      target_(std::move(target)),
      cert_(std::move(cert)) {
    std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context());
}

Server::~Server() {
    stop();
}

// The order matters: closing the listener lets accept return, cancelling wakes the connections,
// and joining the acceptor ensures that active_ can't rise again before the wait for zero. The
// lock is dropped in between because acceptLoop and the connection threads need mu_ to finish.
void Server::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    listener_->close();
    cancel_();
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return active_ == 0; });
}

void Server::log(const std::string& line) const {
    if (opts_.log) opts_.log(line);
}

void Server::acceptLoop() {
    for (;;) {
        auto c = listener_->accept();
        if (!c) {
            if (!c.error().is(base::kCanceled)) log("accept: " + c.error().message());
            return;
        }
        std::lock_guard lk(mu_);
        // Counted before the thread exists, so stop can't miss a connection that was accepted but
        // has not begun to run.
        ++active_;
        std::thread([this, conn = std::move(*c)]() mutable {
            serve(std::move(conn));
            std::lock_guard lk(mu_);
            // Notifying while mu_ is held keeps the waiter in stop, and so the destructor, from
            // going on until this thread has finished with idle_.
            if (--active_ == 0) idle_.notify_all();
        }).detach();
    }
}

void Server::serve(net::ConnPtr conn) {
    std::optional<base::Context::Registration> reg;
    reg.emplace(net::interruptOnDone(ctx_, *conn));
    // Taken now because a successful handshake moves conn away, while the log lines below still
    // need the name.
    std::string who = peer(*conn);
    conn->setDeadline(base::SteadyClock::now() + opts_.helloTimeout);
    HelloCollector collector;
    auto state = collectHello(*conn, collector);
    if (!state) {
        // A client that stops early or stalls meets the target as it is; one
        // that went without a word is just closed.
        const auto& raw = collector.flight().raw;
        bool stalled = state.error().is(net::kIOTimeout);
        if (stalled || (state.error().is(base::kEndOfStream) && !raw.empty())) {
            conn->setDeadline(std::nullopt);
            relay(*conn, raw, stalled ? "no hello in time" : "incomplete hello");
        }
        return;
    }
    conn->setDeadline(std::nullopt);
    FirstFlight& flight = collector.flight();
    // From here to the end of authentication a refusal relays flight.raw, the bytes as they came,
    // not the parsed message.
    if (*state == HelloCollector::State::NotTls) return relay(*conn, flight.raw, "not a hello");

    auto hello = parseClientHello(flight.message);
    if (!hello) return relay(*conn, flight.raw, hello.error().message());
    auto auth = authenticate(*hello, flight.message, opts_.auth, opts_.clock());
    if (!auth) return relay(*conn, flight.raw, auth.error().message());

    HandshakeConfig hc;
    hc.key = &cert_.key();
    hc.certificate = cert_.signedFor(auth->authKey);
    hc.alpn = opts_.alpn;
    hc.timeout = opts_.helloTimeout;
    // Outlives the handshake call, as the retry check refers to it.
    std::string name = hello->serverName;
    hc.checkRetry = [&name](const ClientHello& again) -> base::Status {
        if (again.serverName != name) return base::fail("second hello names another server");
        return {};
    };
    // The flight is moved away here, so a failure past this point is logged and the connection
    // closed instead of relayed.
    auto tls = serverHandshake(conn, std::move(flight), *hello, hc);
    if (!tls) {
        log(who + ": handshake: " + tls.error().message());
        return;
    }
    // The TLS connection owns the TCP one now and ends before `reg` would.
    auto treg = net::interruptOnDone(ctx_, **tls);
    reg.reset();
    // Catches a shutdown that came during the handshake or the change of registrations, before the
    // handler starts.
    if (ctx_.done()) return;
    Session s{hello->serverName, (*tls)->alpn(), auth->shortId, (*tls)->remoteAddr()};
    log(who + ": authenticated for " + s.serverName);
    opts_.handler(ctx_, **tls, s);
    (*tls)->close();
}

void Server::relay(net::Conn& client, const base::Bytes& firstBytes, const std::string& why) {
    std::string who = peer(client);
    net::Dialer d = opts_.dialer;
    // Changes the local copy; opts_ is shared by the connection threads.
    if (d.ConnectTimeout == base::Duration::zero()) d.ConnectTimeout = std::chrono::seconds(10);
    auto target = d.dial(ctx_, target_.host, target_.port);
    if (!target) {
        log(who + ": relay: " + target.error().message());
        return;
    }
    auto reg = net::interruptOnDone(ctx_, **target);
    log(who + ": relayed (" + why + ")");
    // The target must get these bytes before splice adds later ones, or its stream would start in
    // the middle.
    if (!(*target)->write(firstBytes)) return;
    splice(client, **target);
    (*target)->close();
}

}  // namespace ovrin::reality
