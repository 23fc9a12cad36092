/*
 * Runs the connection layer against real peers on loopback: dialing and listening, deadlines and
 * cancellation, TLS verification, HTTP/1.1 exchanges and HTTP/2 sessions. A test starts its peer
 * first, either a server with a handler written in the test or an nghttpd child process, then
 * dials it and compares the bytes or the error text that comes back. Ports are picked at run time.
 * Where a call is expected to block, a second thread wakes it after a short sleep, and the HTTP/2
 * session tests also search nghttpd's frame log for what went over the wire.
 */
#include <gtest/gtest.h>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "base/encoding.hpp"
#include "net/conn.hpp"
#include "net/http.hpp"
#include "net/listener.hpp"
#include "net/net_testing.hpp"
#include "net/tls.hpp"

using namespace ovrin;
using namespace ovrin::net;
using namespace std::chrono_literals;
namespace nt = ovrin::net::testing;

namespace {

using nt::PlainServer;

base::AddrPort loop(uint16_t port) {
    return base::AddrPort(*base::Addr::parse("127.0.0.1"), port);
}

// Stops at any error, not only the end of the stream, so a broken connection shows up as text that
// is too short.
std::string readAll(Conn& c) {
    std::string out;
    uint8_t buf[4096];
    for (;;) {
        auto n = c.read(buf);
        if (!n) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

}  // namespace

TEST(netHeader, CanonicalKeys) {
    // The space in "a b" is not a token character, so that name comes back untouched, while "-x-"
    // shows that a letter after a hyphen is raised even when the hyphen comes first.
    struct {
        const char* in;
        const char* want;
    } cases[] = {{"content-type", "Content-Type"},
                 {"X-FORWARDED-for", "X-Forwarded-For"},
                 {"etag", "Etag"},
                 {"a b", "a b"},
                 {"-x-", "-X-"},
                 {"", ""}};
    for (auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(netTcp, EchoHalfCloseAndAddresses) {
    PlainServer srv([](nt::Socket& c) {
        std::string got;
        char buf[256];
        long n;
        while ((n = c.read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        // The client's half-close ended our reading; answer after it.
        c.write("got:" + got);
    });
    // Starts at a value no descriptor has, so the later match with handle() proves that Control
    // ran, and on the very socket that became the connection.
    int hooked = -1;
    Dialer d;
    d.Control = [&](Handle h, const base::AddrPort& to) -> base::Status {
        hooked = static_cast<int>(h);
        // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile
        // in a lambda that returns a Status.
        EXPECT_EQ(to.port(), srv.port);
        return {};
    };
    auto c = d.dial(base::Context(), "127.0.0.1", srv.port);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(hooked, (*c)->handle());
    EXPECT_EQ((*c)->remoteAddr()->toString(), "127.0.0.1:" + std::to_string(srv.port));
    EXPECT_TRUE((*c)->localAddr()->addr().isLoopback());
    ASSERT_TRUE((*c)->write("ping"));
    // The server reads until the end before it answers; without this half-close both sides would
    // wait for each other.
    ASSERT_TRUE((*c)->closeWrite());
    EXPECT_EQ(readAll(**c), "got:ping");
}

#ifdef __linux__
// Only Linux lets a socket choose; the name the kernel lacks leaves its default.
TEST(netTcp, DialerAsksForItsCongestionControl) {
    // The default differs between machines, so the expected name is read from the kernel.
    std::string system;
    std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> system;
    auto l = Listener::listen(loop(0));
    ASSERT_TRUE(l) << l.error().message();
    for (auto [asked, want] : {std::pair<std::string, std::string>{"reno", "reno"},
                               {"no-such-control", system},
                               {"", system}}) {
        std::string got;
        Dialer d;
        d.Congestion = asked;
        // Reads the option back inside Control, so the test also fixes the order: the Dialer has
        // to ask for the algorithm before it runs the hook.
        d.Control = [&](Handle h, const base::AddrPort&) -> base::Status {
            char name[32] = {};
            socklen_t len = sizeof name;
            ::getsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_CONGESTION, name, &len);
            got = name;
            return {};
        };
        auto c = d.dial(base::Context(), (*l)->addr());
        ASSERT_TRUE(c) << asked << ": " << c.error().message();
        EXPECT_EQ(got, want) << asked;
        // Takes this turn's connection off the queue, so that the next turn starts with none
        // waiting.
        ASSERT_TRUE((*l)->accept());
    }
}
#endif

TEST(netTcp, ListenerAcceptsAndCloseWakesAccept) {
    auto l = Listener::listen(loop(0));
    ASSERT_TRUE(l) << l.error().message();
    // Port 0 was asked for, so the real number is known only from addr().
    uint16_t port = (*l)->addr().port();
    ASSERT_NE(port, 0);
    // The port is the listener's alone.
    EXPECT_FALSE(Listener::listen(loop(port)));
    auto c = Dialer{}.dial(base::Context(), loop(port));
    ASSERT_TRUE(c);
    auto s = (*l)->accept();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*c)->write("ping"));
    uint8_t buf[8];
    auto n = (*s)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
    // Both ends must name the same address: what the server sees as its peer is what the client
    // calls its own.
    EXPECT_EQ((*s)->remoteAddr()->toString(), (*c)->localAddr()->toString());

    // The sleep gives accept() time to block first. Should close() win the race, accept() still
    // has to give kCanceled, so the test does not hang on the timing.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        (*l)->close();
    });
    auto none = (*l)->accept();
    // Joined before the ASSERT, since leaving the test with a joinable thread would end the whole
    // process.
    closer.join();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(base::kCanceled));
}

TEST(netTcp, DialFailures) {
    Dialer d;
    // The port was free a moment ago, so nothing should be listening there and the connect is
    // refused.
    auto refused = d.dial(base::Context(), loop(nt::freePort()));
    ASSERT_FALSE(refused);
    // The first letter is left out so that "Connection" and "connection" both match.
    EXPECT_NE(refused.error().message().find("onnection refused"), std::string::npos)
        << refused.error().message();

    // The hook runs before the connect, so its error ends the attempt and it does not matter
    // whether anything listens on port 1.
    d.Control = [](Handle, const base::AddrPort&) -> base::Status { return base::fail("vetoed"); };
    auto vetoed = d.dial(base::Context(), loop(1));
    ASSERT_FALSE(vetoed);
    EXPECT_NE(vetoed.error().message().find("vetoed"), std::string::npos);

    Dialer r;
    // Replaces the lookup, so the test needs no DNS and can compare the whole message, including
    // the "dial tcp host:port" prefix that dial puts before the resolver's error.
    r.Resolve = [](const base::Context&,
                   const std::string& h) -> base::Result<std::vector<base::Addr>> {
        return base::fail("lookup " + h + ": no such host");
    };
    auto unresolved = r.dial(base::Context(), "nowhere.test", 443);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message(),
              "dial tcp nowhere.test:443: lookup nowhere.test: no such host");

    // The process resolver knows localhost from the hosts file.
    auto sys = systemResolver()(base::Context(), "localhost");
    ASSERT_TRUE(sys) << sys.error().message();
    EXPECT_TRUE(sys->front().isLoopback());
}

TEST(netTcp, DeadlineAndCancelUnblockRead) {
    // Holds the server's handler, and with it the connection, open without sending a byte, so a
    // read can end only by deadline or interruption until this is set.
    std::atomic<bool> release{false};
    PlainServer srv([&](nt::Socket&) {
        while (!release) std::this_thread::sleep_for(10ms);
    });
    auto c = Dialer{}.dial(base::Context(), loop(srv.port));
    ASSERT_TRUE(c);
    uint8_t buf[8];
    (*c)->setReadDeadline(base::SteadyClock::now() + 50ms);
    auto r = (*c)->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kIOTimeout));

    // A deadline set while a read waits takes effect at once; before, the
    // read slept on until the peer ended and saw the end of stream.
    (*c)->setReadDeadline(std::nullopt);
    std::thread shortener([&] {
        std::this_thread::sleep_for(50ms);
        (*c)->setReadDeadline(base::SteadyClock::now() + 20ms);
    });
    std::atomic<bool> returned{false};
    // A guard against hanging: after 300 turns of 10 ms, about 3 s, it lets the server go, and a
    // read that missed the new deadline then ends with the end of stream and fails the check
    // below.
    std::thread ender([&] {
        for (int i = 0; i < 300 && !returned; i++) std::this_thread::sleep_for(10ms);
        if (!returned) release = true;
    });
    r = (*c)->read(buf);
    // Tells ender to stop without setting release; the server must keep the connection open for
    // the cancellation part.
    returned = true;
    shortener.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kIOTimeout)) << r.error().message();
    ender.join();

    (*c)->setReadDeadline(std::nullopt);
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    // The registration has to stay alive through the read, since dropping it ends the link between
    // ctx and the connection. The read deadline was cleared above, so only the cancel can end this
    // read.
    auto reg = interruptOnDone(ctx, **c);
    // The thread gets its own copy of cancel, because capturing a structured binding by reference
    // is not accepted by every compiler.
    std::thread canceller([&, cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    r = (*c)->read(buf);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::kCanceled));
    // Ends the handler's loop, which would otherwise run on after the test is done.
    release = true;
}

TEST(netTls, VerifiesNameAndTrust) {
    nt::pki();
    nt::TlsServer good([](nt::Peer& p) { p.write("hi"); });
    nt::TlsServer self([](nt::Peer&) {}, {.untrusted = true});
    // Waits 1500 ms before its handshake, well past the 200 ms that the last case allows.
    nt::TlsServer slow([](nt::Peer&) {}, {.delayBeforeHandshakeMs = 1500});
    auto connect = [](uint16_t port, std::string name, base::Duration timeout = {}) {
        auto c = Dialer{}.dial(base::Context(), loop(port));
        EXPECT_TRUE(c);
        return tlsClient(base::Context(), std::move(*c),
                         TlsConfig{std::move(name), {"h2", "http/1.1"}, timeout});
    };
    auto ok = connect(good.port(), "localhost");
    ASSERT_TRUE(ok) << ok.error().message();
    // The client offers h2 first, then http/1.1; this server settles on the second.
    EXPECT_EQ((*ok)->alpn(), "http/1.1");
    EXPECT_EQ(readAll(**ok), "hi");

    auto byIP = connect(good.port(), "127.0.0.1");
    EXPECT_TRUE(byIP) << byIP.error().message();

    // A bad issuer and a bad name must both fail with the same text; the first uses the untrusted
    // server, the other two the good one.
    struct {
        const char* name;
        uint16_t port;
        std::string serverName;
        const char* want;
    } bad[] = {
        {"self-signed", self.port(), "localhost", "certificate not trusted"},
        {"wrong name", good.port(), "other.example", "certificate not trusted"},
        {"wrong IP", good.port(), "127.0.0.2", "certificate not trusted"},
    };
    for (auto& b : bad) {
        auto r = connect(b.port, b.serverName);
        ASSERT_FALSE(r) << b.name;
        EXPECT_NE(r.error().message().find(b.want), std::string::npos)
            << b.name << ": " << r.error().message();
    }
    auto timedOut = connect(slow.port(), "localhost", 200ms);
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().message(), "tls: handshake timeout");
}

TEST(netHttp1, ChunkedInformationalAndHeaderChecks) {
    nt::pki();
    // Sends an informational answer first, then a chunked one whose header repeats a name in two
    // spellings, so one exchange covers skipping, merging and chunk decoding.
    nt::TlsServer srv([](nt::Peer& p) {
        nt::Peer::Req rq;
        if (!p.readRequest(rq)) return;
        p.write("HTTP/1.1 100 Continue\r\n\r\n");
        p.write(
            "HTTP/1.1 201 Created\r\nx-one: a\r\nX-ONE: b\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The chunk size 5 is written out by hand, so the method has to have five letters, as
        // PATCH does.
        p.write("5\r\n" + rq.method + "\r\n");
        // Chunk sizes are hexadecimal but to_string writes decimal; the two agree only for bodies
        // of 1 to 9 bytes, such as the 6 of "abcdef".
        p.write(std::to_string(rq.body.size()) + "\r\n" + rq.body + "\r\n0\r\n\r\n");
    });
    HttpsDialer hd;
    auto c = hd.connect(base::Context(), "localhost", srv.port(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(versionFor(**c), HttpVersion::Http11);
    std::string body;
    HttpRequest rq{"PATCH", srv.host(), "/x", {{"x-test", "1"}}, "abcdef"};
    auto head = roundTrip(base::Context(), **c, versionFor(**c), rq, [&](const HttpHead&) {
        return base::Result<BodySink>(collectInto(body, 100, base::Error("too big")));
    });
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->Status, 201);
    EXPECT_EQ(head->Header["X-One"], (std::vector<std::string>{"a", "b"}));
    // The two chunks, 5 and 6 bytes, reach the sink as one run of 11, well under its limit of 100.
    EXPECT_EQ(body, "PATCHabcdef");

    // Sent as it is, this value would end the X-A line and add an Evil header. The connection has
    // already had its one exchange, so the exact message also shows that the value was refused and
    // not the stream.
    HttpRequest inject{"GET", srv.host(), "/", {{"X-A", "1\r\nEvil: yes"}}, ""};
    auto refused = roundTrip(base::Context(), **c, HttpVersion::Http11, inject,
                             [](const HttpHead&) { return base::Result<BodySink>(BodySink{}); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "http: invalid header value for X-A");
}

TEST(netHttp1, ClosedBeforeAnAnswerIsAnError) {
    nt::pki();
    // Reads the request and leaves without writing, so the client sees the end of the stream
    // before the first byte of an answer. Beast alone would take that for a complete message with
    // status 0.
    nt::TlsServer srv([](nt::Peer& p) {
        nt::Peer::Req rq;
        (void)p.readRequest(rq);
    });
    HttpsDialer hd;
    auto c = hd.connect(base::Context(), "localhost", srv.port(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    HttpRequest rq{"POST", srv.host(), "/v1/connect", {}, "{}"};
    auto head = roundTrip(base::Context(), **c, HttpVersion::Http11, rq,
                          [](const HttpHead&) { return base::Result<BodySink>(BodySink{}); });
    ASSERT_FALSE(head) << "status " << head->Status;
    EXPECT_EQ(head.error().message(), "http: connection closed before an answer");
}

TEST(netTls, FullDuplexFromTwoThreads) {
    nt::pki();
    nt::TlsServer echo([](nt::Peer& p) {
        char buf[16384];
        int n;
        while ((n = SSL_read(p.ssl(), buf, sizeof buf)) > 0)
            if (!p.write(std::string_view(buf, static_cast<size_t>(n)))) return;
    });
    HttpsDialer hd;
    auto c = hd.connect(base::Context(), "localhost", echo.port(), std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    // 8,388,608 bytes, 128 chunks of 65,536. With one thread the echo would fill the buffers, the
    // server would stop reading, and the client's write would never return.
    const size_t total = 8 << 20;  // far more than socket buffers hold
    std::thread writer([&] {
        std::string chunk(65536, 'd');
        for (size_t sent = 0; sent < total; sent += chunk.size()) ASSERT_TRUE((*c)->write(chunk));
    });
    size_t got = 0;
    uint8_t buf[65536];
    // Counts bytes and does not wait for the end of the stream, because the client never closes
    // its sending side.
    while (got < total) {
        auto n = (*c)->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        got += *n;
    }
    writer.join();
    EXPECT_EQ(got, total);
}

TEST(netHttp2, SeveralRequestsInTurnOnOneSession) {
    const auto& p = nt::pki();
    std::string root = p.dir + "/h2-turns";
    std::filesystem::create_directories(root);
    std::ofstream(root + "/a") << "first";
    uint16_t port = nt::freePort();
    nt::Child site({"nghttpd", "-a", "127.0.0.1", "-d", root, std::to_string(port), p.key, p.cert});
    // The child starts on its own time; dialing before it listens would be refused.
    ASSERT_TRUE(nt::waitForPort(port));
    auto c = Dialer{}.dial(base::Context(), loop(port));
    ASSERT_TRUE(c);
    auto tls = tlsClient(base::Context(), std::move(*c), TlsConfig{"localhost", {"h2"}, {}});
    ASSERT_TRUE(tls) << tls.error().message();
    // Borrows the TLS connection, so it is declared after it and is destroyed first.
    Http2Client h2(**tls);
    // The second "/a" shows that a 404 leaves the session usable. Only the 200 answers have their
    // body compared.
    for (auto [path, status, body] :
         {std::tuple{"/a", 200, "first"}, {"/missing", 404, ""}, {"/a", 200, "first"}}) {
        std::string got;
        auto head =
            h2.roundTrip(HttpRequest{.Method = "GET", .Authority = "localhost", .Path = path},
                         [&](const HttpHead&) -> base::Result<BodySink> {
                             return collectInto(got, 1 << 20, base::Error("too large"));
                         });
        ASSERT_TRUE(head) << head.error().message();
        EXPECT_EQ(head->Status, status) << path;
        if (status == 200) {
            EXPECT_EQ(got, body);
        }
    }
}

namespace {

// nghttpd over TLS with its frame log in `log`; echoes uploads.
struct Nghttpd {
    std::string root, log;
    uint16_t port = nt::freePort();
    std::unique_ptr<nt::Child> child;
    // The shell is there for the redirection into the log; exec then puts nghttpd in its place, so
    // the child is the server itself. The "sh" after the script is $0, which makes root $1, the
    // port $2, the key $3, the certificate $4 and the log $5.
    explicit Nghttpd(const std::string& name) {
        const auto& p = nt::pki();
        root = p.dir + "/" + name;
        log = root + ".log";
        std::filesystem::create_directories(root);
        // The paths as arguments of their own: under Wine they are given as the host's.
        child = std::make_unique<nt::Child>(
            std::vector<std::string>{"sh", "-c",
                                     "exec nghttpd -v --echo-upload -a 127.0.0.1 -d \"$1\" \"$2\" "
                                     "\"$3\" \"$4\" >\"$5\" 2>&1",
                                     "sh", root, std::to_string(port), p.key, p.cert, log});
        EXPECT_TRUE(nt::waitForPort(port));
    }
    // Each call dials a new connection and offers only h2. The session takes the connection over,
    // so the caller holds nothing else.
    std::shared_ptr<Http2Session> session(Http2Options o = {}) {
        auto c = Dialer{}.dial(base::Context(), loop(port));
        EXPECT_TRUE(c);
        auto tls = tlsClient(base::Context(), std::move(*c), TlsConfig{"localhost", {"h2"}, {}});
        EXPECT_TRUE(tls) << tls.error().message();
        auto s = Http2Session::start(std::move(*tls), o);
        EXPECT_TRUE(s);
        return *s;
    }
    // Reads the log afresh each time while the server may still be writing, so ask only after the
    // frames looked for must have been exchanged.
    std::string frames() const {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

TEST(netHttp2Session, ConcurrentStreamsWithBodiesBeyondTheWindows) {
    Nghttpd site("h2-session");
    std::ofstream(site.root + "/small") << "file body";
    auto s = site.session();
    // Uploads larger than any window, echoed back, on three streams at once,
    // with a GET and a missing file in between.
    const size_t size = 8 << 20;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
        // i is copied because the loop changes it while the threads run; s, size and the rest
        // outlive the join below.
        ts.emplace_back([&, i] {
            auto st = s->open({.Method = "POST",
                               .Authority = "localhost",
                               .Path = "/echo" + std::to_string(i),
                               .Header = {{"content-type", "application/grpc"}}},
                              true);
            ASSERT_TRUE(st) << st.error().message();
            base::Bytes data = base::randomBytes(size);
            // Writing needs its own thread: the server echoes while it receives, and if nobody
            // read the echo, flow control would stop both directions.
            std::thread w([&] {
                // Pieces of 100,000 bytes do not line up with frames or windows; 83 full ones are
                // followed by a last one of 88,608.
                for (size_t at = 0; at < size; at += 100000)
                    ASSERT_TRUE((*st)->write(
                        std::span(data).subspan(at, std::min<size_t>(100000, size - at))));
                ASSERT_TRUE((*st)->closeWrite());
            });
            auto head = (*st)->head();
            if (!head) {
                w.join();  // a failed stream fails the writer too; nothing is left running
                FAIL() << head.error().message();
            }
            EXPECT_EQ(head->Status, 200);
            base::Bytes got;
            uint8_t buf[32768];
            for (;;) {
                auto n = (*st)->read(buf);
                if (!n) {
                    EXPECT_TRUE(n.error().is(base::kEndOfStream)) << n.error().message();
                    break;
                }
                got.insert(got.end(), buf, buf + *n);
            }
            w.join();
            EXPECT_TRUE(got == data) << "stream " << i << ": " << got.size() << " bytes";
        });
    }
    // Runs on the test's own thread while the uploads may still be going, so a busy stream must
    // not hold up a small one.
    for (auto [path, status] : {std::pair{"/small", 200}, {"/missing", 404}}) {
        auto st = s->open({.Method = "GET", .Authority = "localhost", .Path = path}, false);
        ASSERT_TRUE(st);
        auto head = (*st)->head();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->Status, status);
    }
    // All streams have to be done before the session and the log are looked at.
    for (auto& t : ts) t.join();
    EXPECT_TRUE(s->usable());
    std::string frames = site.frames();
    EXPECT_NE(frames.find(":path: /echo2"), std::string::npos);
    EXPECT_NE(frames.find("content-type: application/grpc"), std::string::npos);
}

TEST(netHttp2Session, PingsWhenQuietAndClosesWhenIdle) {
    Nghttpd site("h2-idle");
    Http2Options o;
    // Pings are frequent and idle time is longer, so the two can be told apart; PingTimeout keeps
    // its default of 15 s and plays no part.
    o.PingAfter = 100ms;
    o.IdleTimeout = 1500ms;
    auto s = site.session(o);
    // Long enough for several 100 ms quiet spells, yet well short of the 1500 ms after which the
    // session closes.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(s->usable()) << "answered pings keep it";
    EXPECT_NE(site.frames().find("recv PING frame"), std::string::npos);
    // Polls for up to 5 s. No stream was ever opened, so the idle time runs from the start, and
    // answered pings must not extend it.
    for (int i = 0; i < 100 && s->usable(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(s->usable());
    EXPECT_EQ(s->failure()->message(), "http2: idle connection closed");
    // A session that has ended must refuse a new request at once.
    auto st = s->open({.Method = "GET", .Authority = "localhost", .Path = "/"}, false);
    EXPECT_FALSE(st);
}
