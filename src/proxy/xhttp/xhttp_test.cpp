// The XHTTP client: its settings and request rules, the connection pool, and
// each mode against servers that are not ours: the lab's REALITY server with
// a small nghttp2 server behind it, and nghttpd.
#include "proxy/xhttp/xhttp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "net/net_testing.hpp"
#include "net/tls.hpp"
#include "proxy/reality/client.hpp"
#include "proxy/xhttp/testing/h2server.hpp"
#include "reality-server/server.hpp"

namespace ovrin::proxy::xhttp {
namespace {

namespace nt = net::testing;
using base::Bytes;
using testing::H2Server;
using testing::Seen;

// A lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

base::AddrPort local(uint16_t port) {
    return {*base::Addr::parse("127.0.0.1"), port};
}

// For settings that must be accepted: EXPECT_TRUE only records a failure, and the result is read
// straight after it.
Config config(const std::string& json) {
    auto v = base::json::parse(json);
    auto c = buildConfig(&*v);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
}

// The path gains a slash at each end where it lacks one, and what follows the "?" becomes the
// query: "/a/b?ed=2048&x=1" gives "/a/b/" and "ed=2048&x=1". A mode that is "auto", empty or
// absent dials as stream-one.
TEST(xhttpConfig, PathQueryAndMode) {
    struct Case {
        const char* json;
        const char* path;
        const char* query;
        const char* dialMode;
    } cases[] = {
        {R"({"path":"api","mode":"auto"})", "/api/", "", "stream-one"},
        {R"({"path":"/api/","mode":"packet-up"})", "/api/", "", "packet-up"},
        {R"({"path":"/a/b?ed=2048&x=1","mode":"stream-up"})", "/a/b/", "ed=2048&x=1", "stream-up"},
        {R"({"path":"","mode":""})", "/", "", "stream-one"},
        {R"({"mode":"stream-one"})", "/", "", "stream-one"},
    };
    for (const auto& c : cases) {
        auto got = config(c.json);
        EXPECT_EQ(got.Path, c.path) << c.json;
        EXPECT_EQ(got.Query, c.query) << c.json;
        EXPECT_EQ(dialMode(got), c.dialMode) << c.json;
    }
    // Refused in turn: an unknown mode, a "host" setting, a path that is not a string, and
    // settings that are not an object.
    for (const char* bad : {R"({"path":"/","mode":"packet-down"})", R"({"path":"/","host":"x"})",
                            R"({"path":7})", R"([])"}) {
        auto v = base::json::parse(bad);
        EXPECT_FALSE(buildConfig(&*v)) << bad;
    }
}

TEST(xhttpRequest, SessionSequenceQueryAndPadding) {
    Config c = config(R"({"path":"api?ed=1","mode":"packet-up"})");
    // No pool and no log function are needed, as request() touches neither.
    Transport t(c, "www.example.com", nullptr, {});
    std::string sid = newSessionId();
    EXPECT_TRUE(std::regex_match(sid, kUuid)) << sid;
    EXPECT_NE(sid, newSessionId());
    // With a sequence of -1 the path stops at the session id, and with an empty id it stops at the
    // base path. The query comes last in each case.
    EXPECT_EQ(t.request("GET", sid, -1).Path, "/api/" + sid + "?ed=1");
    EXPECT_EQ(t.request("POST", sid, 2).Path, "/api/" + sid + "/2?ed=1");
    EXPECT_EQ(t.request("POST", "", -1).Path, "/api/?ed=1");

    const std::regex referer(R"(https://www\.example\.com/api/\?x_padding=(X+))");
    // Start values outside the possible range, so the first draw replaces both.
    size_t lo = 10000, hi = 0;
    for (int i = 0; i < 300; ++i) {
        auto r = t.request("GET", sid, -1);
        std::string ref;
        for (auto& [k, v] : r.Header)
            if (k == "referer") ref = v;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ref, m, referer)) << ref;
        // length() is signed; adding size_t(0) gives both arguments of std::min the same type.
        lo = std::min(lo, m[1].length() + size_t(0));
        hi = std::max(hi, m[1].length() + size_t(0));
    }
    EXPECT_GE(lo, 100u);
    EXPECT_LE(hi, 999u);
    // Over 300 draws from 900 possible lengths, a spread of 500 or less would mean that part of
    // the range is hardly ever drawn.
    EXPECT_GT(hi - lo, 500u) << "drawn over the whole range";
}

// The pool reads its time from a function given to it, so the test ages clients by moving `now`
// and never sleeps. The dial function always fails, which also shows that getting a client opens
// no connection.
TEST(xhttpXmux, ThreeConnectionsThenRandomReuseAndRetirement) {
    base::SteadyTime now = base::SteadyClock::now();
    std::vector<std::string> log;
    XmuxManager pool(
        [](const base::Context&) -> base::Result<net::ConnPtr> {
            return base::fail("no dial here");
        },
        [&](LogLevel l, const std::string& t) {
            EXPECT_EQ(l, LogLevel::Debug);
            log.push_back(t);
        },
        [&] { return now; });
    auto a = pool.getXmuxClient(), b = pool.getXmuxClient(), c = pool.getXmuxClient();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    // Three calls leave two lines, and the second counts the 2 clients present before the third
    // was added.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1],
              "XMUX: creating xmuxClient because maxConnections was not hit, xmuxClients = 2");
    // The request budget and the lifetime are drawn per client, hence ranges that include the
    // lower bound and leave out the upper one.
    for (auto& x : {a, b, c}) {
        EXPECT_GE(x->LeftRequests, 600);
        EXPECT_LT(x->LeftRequests, 900);
        EXPECT_GE(x->UnreusableAt - now, std::chrono::seconds(1800));
        EXPECT_LT(x->UnreusableAt - now, std::chrono::seconds(3000));
        EXPECT_EQ(x->LeftUsage, -1);
    }
    std::set<XmuxClient*> chosen;
    // A given client is missed by 90 even draws among three with a chance of (2/3)^90, about 1 in
    // 10^16, so the check below does not fail by luck.
    for (int i = 0; i < 90; ++i) {
        auto x = pool.getXmuxClient();
        EXPECT_TRUE(x == a || x == b || x == c);
        chosen.insert(x.get());
    }
    EXPECT_EQ(chosen.size(), 3u) << "the fourth and later streams pick at random";
    EXPECT_EQ(pool.size(), 3u);

    // Out of requests, closed, or past its time: replaced by a new one.
    a->LeftRequests = 0;
    b->Closed = true;
    log.clear();
    auto d = pool.getXmuxClient();
    EXPECT_TRUE(d != a && d != b && d != c);
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("XMUX: removing xmuxClient, IsClosed() = false")) << log[0];
    EXPECT_TRUE(log[1].starts_with("XMUX: removing xmuxClient, IsClosed() = true")) << log[1];
    // Lifetimes are drawn below 3000 seconds, so this step puts both c and d past theirs and
    // leaves the new client alone in the pool.
    now += std::chrono::seconds(3000);
    auto e = pool.getXmuxClient();
    EXPECT_TRUE(e != c && e != d);
    EXPECT_EQ(pool.size(), 1u);
}

// The lab's REALITY server with the nghttp2 test server behind it, and the
// client's own dial: TCP, then our REALITY client.
struct Lab {
    ovrin::reality::X25519 key = ovrin::reality::X25519::generate();
    std::shared_ptr<H2Server> h2 = std::make_shared<H2Server>("/api/");
    std::unique_ptr<ovrin::reality::Server> server;
    std::mutex mu;
    std::vector<std::string> log;
    std::shared_ptr<XmuxManager> pool;
    std::unique_ptr<Transport> t;

    explicit Lab(const std::string& settings) {
        nt::pki();
        ovrin::reality::ServerOptions o;
        o.auth.key = key;
        o.auth.shortIds = {*ovrin::reality::parseShortId("0123abcd")};
        o.auth.serverNames = {"localhost"};
        o.target = "127.0.0.1:9";
        // The handler has its own share of the HTTP/2 server, so that server lives for as long as
        // the handler does.
        o.handler = [h2 = h2](const base::Context&, net::Conn& c, const ovrin::reality::Session&) {
            h2->serve(c);
        };
        // Port 0 lets the system choose a free port; it is read back below for the client's dial.
        server = std::move(*ovrin::reality::Server::start(local(0), std::move(o)));
        // The client's "password" is the server's public key, and its name and short id repeat
        // those in the server options above.
        auto rs = base::json::parse(R"({"password":")" +
                                    base::base64Encode(key.pub, base::Base64::UrlRaw) +
                                    R"(","serverName":"localhost","shortId":"0123abcd"})");
        auto rc = *proxy::reality::clientConfig(*rs);
        uint16_t port = server->addr().port();
        // Locked because the upload threads of packet-up log through it as well as the test's own
        // thread.
        auto logf = [this](LogLevel, const std::string& l) {
            std::lock_guard lk(mu);
            log.push_back(l);
        };
        pool = std::make_shared<XmuxManager>(
            [rc, port](const base::Context& ctx) -> base::Result<net::ConnPtr> {
                // The settings and the port are captured by value, since the pool dials long after
                // this constructor's locals are gone.
                auto raw = net::Dialer{}.dial(ctx, local(port));
                if (!raw) return std::unexpected(raw.error());
                auto c = proxy::reality::RealityClient(std::move(*raw), rc, ctx, "127.0.0.1");
                if (!c) return std::unexpected(c.error());
                return net::ConnPtr(std::move(*c));
            },
            logf);
        t = std::make_unique<Transport>(config(settings), "localhost", pool, logf);
    }
    // The client side goes before the server it talks to. A stream refers to the Transport, so
    // tests declare their streams after the Lab and they are destroyed ahead of it.
    ~Lab() {
        t.reset();
        pool.reset();
        server->stop();
    }
    // The 20 seconds cover opening the stream only; it goes on after cancel(). A failed dial gives
    // null, which callers check before use.
    net::ConnPtr dial() {
        auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(20));
        auto c = t->Dial(ctx, "127.0.0.1:" + std::to_string(server->addr().port()));
        cancel();
        EXPECT_TRUE(c) << c.error().message();
        return c ? std::move(*c) : nullptr;
    }
    bool logged(std::string_view what) {
        std::lock_guard lk(mu);
        for (auto& l : log)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
};

// Reads exactly n bytes, or what comes before the stream ends.
Bytes readN(net::Conn& c, size_t n) {
    Bytes got;
    uint8_t buf[65536];
    // One deadline for the whole call, not one per read, so a stalled server fails the test
    // instead of hanging it.
    c.setReadDeadline(base::SteadyClock::now() + std::chrono::seconds(20));
    while (got.size() < n) {
        auto r = c.read(buf);
        // The end of the stream, a timeout and a broken connection all stop the loop alike;
        // callers tell by the length they get back.
        if (!r) break;
        got.insert(got.end(), buf, buf + *r);
    }
    return got;
}

// at() throws when a header is missing, so an absent header fails the test just as a wrong value
// does.
void expectBrowserRequest(const Seen& s) {
    static const std::regex referer(R"(https://localhost/api/\?x_padding=X{100,999})");
    EXPECT_TRUE(std::regex_match(s.header.at("referer"), referer)) << s.header.at("referer");
    EXPECT_TRUE(s.header.at("user-agent").find("Chrome/") != std::string::npos);
    EXPECT_EQ(s.header.at("sec-fetch-mode"), "cors");
}

class Modes : public ::testing::TestWithParam<std::string> {};

// Three writes 50 ms apart: packet-up sends at least three POSTs.
TEST_P(Modes, CarriesTheUploadBackByteExact) {
    Lab lab(R"({"path":"api","mode":")" + GetParam() + R"("})");
    auto c = lab.dial();
    ASSERT_TRUE(c);
    Bytes sent;
    // 900000 bytes in all, which is under the pipe's 991808. The pauses exceed the 30 ms between
    // POSTs, so each part can leave before the next one is written.
    for (int i = 0; i < 3; ++i) {
        Bytes part = base::randomBytes(300000);
        ASSERT_TRUE(c->write(part));
        sent.insert(sent.end(), part.begin(), part.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ends the upload before anything is read, so the echo must still arrive in full on a stream
    // whose writing side is closed.
    ASSERT_TRUE(c->closeWrite());
    EXPECT_EQ(readN(*c, sent.size()), sent);
    c->close();

    auto seen = lab.h2->seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) expectBrowserRequest(s);
    std::string mode = GetParam();
    // "auto" resolves to stream-one: a single POST with no session id in its path, serving both
    // directions.
    if (mode == "auto" || mode == "stream-one") {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].path, "/api/");
        EXPECT_EQ(seen[0].header.at("content-type"), "application/grpc");
        EXPECT_TRUE(lab.logged(
            "XHTTP is dialing to 127.0.0.1:" + std::to_string(lab.server->addr().port()) +
            ", mode stream-one, HTTP version 2, host localhost"));
        return;
    }
    ASSERT_GE(seen.size(), 2u);
    // Dial opens the download before any upload, so the GET is the first request the server sees.
    EXPECT_EQ(seen[0].method, "GET");
    std::smatch m;
    std::string getPath = seen[0].path;
    ASSERT_TRUE(std::regex_match(getPath, m, std::regex("/api/(.{36})"))) << getPath;
    std::string sid = m[1];
    EXPECT_TRUE(std::regex_match(sid, kUuid));
    EXPECT_FALSE(seen[0].header.count("content-type"));
    // The upload is one long POST under the same session id, with no sequence number after it.
    if (mode == "stream-up") {
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, "POST");
        EXPECT_EQ(seen[1].path, "/api/" + sid);
        EXPECT_EQ(seen[1].header.at("content-type"), "application/grpc");
        return;
    }
    ASSERT_GE(seen.size(), 4u) << "a GET and three POSTs at least";
    // Collected as a set, so the check does not depend on the order in which the server recorded
    // the POSTs.
    std::set<std::string> posts;
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        // Numbered POSTs state their length, while the gRPC content type goes only with streaming
        // bodies.
        EXPECT_FALSE(seen[i].header.count("content-type"));
        EXPECT_TRUE(seen[i].header.count("content-length"));
        posts.insert(seen[i].path);
    }
    // Checks that the first three numbers are there; more POSTs are allowed, as timing decides how
    // the bytes are cut.
    for (int seq : {0, 1, 2}) EXPECT_TRUE(posts.count("/api/" + sid + "/" + std::to_string(seq)));
}

INSTANTIATE_TEST_SUITE_P(xhttp, Modes,
                         ::testing::Values("auto", "stream-one", "stream-up", "packet-up"),
                         [](const auto& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // "stream-one" becomes "streamone".
                             std::string n = i.param;
                             std::erase(n, '-');
                             return n;
                         });

// A large upload written at once: the pipe holds it back and the POSTs carry
// it in order, none larger than the limit, numbered from 0 without gaps.
TEST(xhttpLab, PacketsCutFromThePipe) {
    Lab lab(R"({"path":"/api/","mode":"packet-up"})");
    auto c = lab.dial();
    ASSERT_TRUE(c);
    // More than two full pipes, 2 × 991808 = 1983616 bytes, so at least three POSTs are needed and
    // the writer has to wait for room.
    Bytes data = base::randomBytes(2500000);
    ASSERT_TRUE(c->write(data));
    // Reading the whole echo back first means that the POSTs carrying it have reached the server
    // before its record is examined.
    EXPECT_TRUE(readN(*c, data.size()) == data);
    c->close();
    size_t total = 0;
    std::vector<std::string> paths;
    for (const auto& s : lab.h2->seen()) {
        if (s.method != "POST") continue;
        size_t n = std::stoul(s.header.at("content-length"));
        EXPECT_LE(n, kMaxPostBody);
        EXPECT_GT(n, 0u);
        total += n;
        paths.push_back(s.path.substr(s.path.rfind('/') + 1));
    }
    EXPECT_EQ(total, data.size());
    ASSERT_GE(paths.size(), 3u) << "more than a pipe's worth";
    // Sorted as numbers, because as text "10" would come before "2". A gap or a repeated number
    // then shows up as a mismatch with the index.
    std::sort(paths.begin(), paths.end(),
              [](const auto& a, const auto& b) { return std::stoi(a) < std::stoi(b); });
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], std::to_string(i));
}

TEST(xhttpLab, UploadAnsweredNotFoundEndsTheStream) {
    Lab lab(R"({"path":"/api/","mode":"packet-up"})");
    lab.h2->uploadStatus = 404;
    auto c = lab.dial();
    ASSERT_TRUE(c);
    // Succeeds although the server will refuse it: the write only fills the pipe, and the 404
    // comes back later.
    ASSERT_TRUE(c->write(std::string_view("hello")));
    // The refused POST interrupts the download, so this read returns without data well before its
    // 20 second deadline.
    EXPECT_TRUE(readN(*c, 1).empty()) << "the download ends";
    base::Status st;
    // Allows the error up to about a second, 100 tries 10 ms apart, to reach the writing side.
    for (int i = 0; i < 100 && st; ++i) {
        st = c->write(std::string_view("more"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(st);
    // The writer gets the stored upload error, so the status of the refused POST is visible to the
    // caller.
    EXPECT_EQ(st.error().message(), "bad status code: 404");
    EXPECT_TRUE(lab.logged("failed to send upload"));
}

// The server answers a POST before its body and resets it: the rest of a
// large body cannot be written (and is not taken as sent).
TEST(xhttpLab, BodyOfAnAnsweredPostFailsToWrite) {
    Lab lab(R"({"path":"/api/","mode":"packet-up"})");
    lab.h2->uploadStatus = 404;
    auto client = lab.pool->getXmuxClient();
    // Calls PostPacket directly, without the Uploader and its limit of 1000000 bytes, to get a
    // body of 33554432 bytes that cannot all be sent before the answer comes.
    auto post =
        lab.t->PostPacket(base::Context(), *client, newSessionId(), 0, base::randomBytes(32 << 20));
    // Runs only when the write went through against expectation, and shows what the server
    // answered before the check below fails.
    if (post) {
        auto head = (*post)->head();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->Status, 404);
    }
    EXPECT_FALSE(post) << "32 MiB went into a stream the server ended";
}

// Connections that break under their streams end those streams; the pooled
// clients dial again for the next ones.
TEST(xhttpLab, PooledClientsRedialBrokenConnections) {
    Lab lab(R"({"path":"/api/","mode":"stream-one"})");
    // Sends a text and returns what comes back, so a broken stream shows up as a marker or a
    // shorter text in the comparison.
    auto echo = [&](net::Conn& c, std::string_view what) {
        if (!c.write(what)) return std::string("<write failed>");
        Bytes got = readN(c, what.size());
        return std::string(got.begin(), got.end());
    };
    std::vector<net::ConnPtr> before;
    // The pool creates a client for each of its first three streams, so these cover three separate
    // connections.
    for (int i = 0; i < 3; ++i) {
        before.push_back(lab.dial());
        ASSERT_TRUE(before.back());
        EXPECT_EQ(echo(*before.back(), "before"), "before");
    }
    lab.h2->dropAll();
    for (auto& c : before) EXPECT_TRUE(readN(*c, 1).empty()) << "the stream ends";
    // Destroying the streams closes them and gives back their use of the pooled clients.
    before.clear();
    for (int i = 0; i < 3; ++i) {
        auto c = lab.dial();
        ASSERT_TRUE(c);
        EXPECT_EQ(echo(*c, "after"), "after") << "stream " << i;
    }
    // The same three clients are still there: their streams had been answered before the break,
    // and a read that fails after that does not mark the client closed.
    EXPECT_EQ(lab.pool->size(), 3u);
    // Three connections from before and at least one new one. It is not six, because the later
    // streams pick clients at random and may all land on the same one.
    EXPECT_GE(lab.h2->connections(), 4);
}

TEST(xhttpLab, FourthStreamSharesOneOfThreeConnections) {
    Lab lab(R"({"path":"/api/","mode":"stream-one"})");
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(lab.dial());
        ASSERT_TRUE(streams.back());
    }
    // Each stream sends its own text, so data crossing between two streams on a shared connection
    // would show.
    for (size_t i = 0; i < streams.size(); ++i) {
        std::string msg = "stream " + std::to_string(i);
        ASSERT_TRUE(streams[i]->write(msg));
        Bytes got = readN(*streams[i], msg.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), msg);
    }
    EXPECT_EQ(lab.h2->connections(), 3);
    EXPECT_EQ(lab.pool->size(), 3u);
    // Counts the connections that carried requests, so one that was opened but left idle would not
    // pass.
    std::set<int> used;
    for (auto& s : lab.h2->seen()) used.insert(s.connection);
    EXPECT_EQ(used.size(), 3u);
}

// nghttpd, a server nobody here wrote, over ordinary TLS: it echoes uploads
// and answers 404 for paths it has no file for.
TEST(xhttpNghttpd, RequestsAreHttp2ItAccepts) {
    const auto& p = nt::pki();
    std::string log = p.dir + "/xhttp-nghttpd.log";
    uint16_t port = nt::freePort();
    // With exec the shell becomes nghttpd, so the child process held here is the server itself and
    // not a shell around it.
    nt::Child site({"/bin/sh", "-c",
                    "exec nghttpd -v --echo-upload -a 127.0.0.1 -d '" + p.dir + "' " +
                        std::to_string(port) + " '" + p.key + "' '" + p.cert + "' >'" + log +
                        "' 2>&1"});
    ASSERT_TRUE(nt::waitForPort(port));
    std::vector<std::string> logged;
    // Needs no lock: nothing is written to the packet-up stream below, so its upload threads have
    // nothing to send and nothing to log.
    auto logf = [&](LogLevel, const std::string& l) { logged.push_back(l); };
    auto pool = std::make_shared<XmuxManager>(
        [port](const base::Context& ctx) -> base::Result<net::ConnPtr> {
            auto raw = net::Dialer{}.dial(ctx, local(port));
            if (!raw) return std::unexpected(raw.error());
            // Offers "h2" alone in ALPN, so the server can agree to no other protocol.
            auto c = net::tlsClient(ctx, std::move(*raw), net::TlsConfig{"localhost", {"h2"}, {}});
            if (!c) return std::unexpected(c.error());
            return net::ConnPtr(std::move(*c));
        },
        logf);
    std::vector<std::unique_ptr<Transport>> transports;  // outlive their streams
    auto dial = [&](const std::string& settings) {
        transports.push_back(
            std::make_unique<Transport>(config(settings), "localhost", pool, logf));
        auto c = transports.back()->Dial(base::Context(), "127.0.0.1");
        EXPECT_TRUE(c) << c.error().message();
        return std::move(*c);
    };

    auto one = dial(R"({"path":"api?k=v","mode":"auto"})");
    Bytes data = base::randomBytes(3 << 20);
    ASSERT_TRUE(one->write(data));
    ASSERT_TRUE(one->closeWrite());
    // Asking for one byte more than was sent makes readN go on until the stream ends, so surplus
    // bytes would be noticed too.
    EXPECT_TRUE(readN(*one, data.size() + 1) == data) << "echoed, then the end";

    // The download asks for /api/ and a fresh session id, for which the server has no file. Dial
    // still succeeds, and the 404 appears on the first read.
    auto packets = dial(R"({"path":"/api/","mode":"packet-up"})");
    EXPECT_TRUE(readN(*packets, 1).empty()) << "no file: the download ends";
    EXPECT_EQ(logged.back(), "unexpected status 404");

    // The server's verbose output lists the headers it received, so these checks cover what was
    // decoded on the far side and not what the client meant to send.
    std::ifstream in(log);
    std::string frames(std::istreambuf_iterator<char>(in), {});
    for (const char* want : {":method: POST", ":path: /api/?k=v", "content-type: application/grpc",
                             "referer: https://localhost/api/?x_padding=XXXXXXXXXX",
                             "sec-fetch-mode: cors", ":method: GET"})
        EXPECT_NE(frames.find(want), std::string::npos) << want;
    // The GET path must end after 36 characters of session id, with no query, as its settings have
    // none.
    EXPECT_TRUE(
        std::regex_search(frames, std::regex(":path: /api/" + std::string(36, '.') + "\\s")));
}

}  // namespace
}  // namespace ovrin::proxy::xhttp
