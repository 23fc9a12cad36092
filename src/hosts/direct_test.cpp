/*
 * Exercises the direct HTTPS sender, the host failover in Do, the DNS-over-HTTPS lookup and the
 * DNS message code. An nghttpd process, started once and shared by the sender tests, serves files
 * over HTTP/2, while each test that needs HTTP/1.1 or a misbehaving peer builds its own TlsServer
 * around a handler. Names resolve through a fixed table, so the host lookups do not depend on the
 * machine's DNS. A recurring question is whether an error counts as unreached, because Do uses
 * that difference when deciding whether a request may go to another host.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hosts/dns.hpp"
#include "hosts/send.hpp"
#include "net/net_testing.hpp"

using namespace ovrin;
using namespace ovrin::hosts;
using namespace std::chrono_literals;
namespace nt = ovrin::net::testing;

namespace {

base::Duration since(base::SteadyTime t) {
    return base::SteadyClock::now() - t;
}

// The other fields of Request keep their defaults, so tests add a body, headers or a sink to the
// returned copy.
Request get(std::string path, base::Duration timeout = 5s) {
    Request r;
    r.Method = "GET";
    r.Path = std::move(path);
    r.Timeout = timeout;
    return r;
}

// Names in tests resolve through this table; everything else is unknown.
net::Resolver testResolver() {
    return
        [](const base::Context&, const std::string& host) -> base::Result<std::vector<base::Addr>> {
            // The name wrong.test leads to the same loopback address, so a connection succeeds and
            // the mismatch shows up only when the certificate is checked.
            if (host == "localhost" || host == "wrong.test")
                return std::vector{*base::Addr::parse("127.0.0.1")};
            return base::fail("lookup " + host + ": no such host");
        };
}

// nghttpd serving a directory of files over HTTP/2, echoing uploads.
class H2Server {
  public:
    // The files are written before nghttpd is launched, and the constructor then waits for the
    // port. A failed wait is kept in ready_ instead of being raised here, because a constructor
    // cannot use a fatal gtest assertion.
    H2Server() {
        const auto& p = nt::pki();
        dir_ = p.dir + "/htdocs";
        std::filesystem::create_directories(dir_);
        file("hello.txt", "hello over h2");
        // These two files sit on either side of the limit: kAnswerLimit bytes must be accepted and
        // one byte more refused.
        file("exact", std::string(kAnswerLimit, 'e'));
        file("over", std::string(kAnswerLimit + 1, 'o'));
        // 12 << 20 is 12 MiB, well over what a collected answer may hold, so this file can be
        // fetched only through a sink.
        file("big", std::string(12 << 20, 'b'));
        port_ = nt::freePort();
        child_ = std::make_unique<nt::Child>(
            std::vector<std::string>{"nghttpd", "-a", "127.0.0.1", "-d", dir_, "--echo-upload",
                                     std::to_string(port_), p.key, p.cert});
        ready_ = nt::waitForPort(port_);
    }
    bool ready() const { return ready_; }
    std::string host() const { return "localhost:" + std::to_string(port_); }

  private:
    void file(const std::string& name, const std::string& body) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << body;
    }
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<nt::Child> child_;
    bool ready_ = false;
};

// One server is shared by the tests in this process. It starts on the first call, and a failed
// start is remembered rather than tried again.
H2Server& h2() {
    static H2Server s;
    return s;
}

class hostsDirect : public ::testing::Test {
  protected:
    // A failed start fails every test rather than skipping the suite.
    void SetUp() override {
        nt::pki();
        ASSERT_TRUE(h2().ready()) << "nghttpd did not start";
    }
    // gtest builds a new fixture object for each test, so each one gets its own sender and
    // context.
    Sender send = Direct(nullptr, testResolver());
    base::Context ctx;
};

}  // namespace

TEST_F(hostsDirect, Http2Answers) {
    auto r = send(ctx, h2().host(), get("/hello.txt"), "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_TRUE(r->OK());
    EXPECT_EQ(r->Body, "hello over h2");
    // "hello over h2" is 13 bytes long. The lookup uses a lower-case name although the stored
    // names are canonical, so it also covers case-insensitive matching.
    EXPECT_EQ(net::headerValue(r->Header, "content-length"), "13");
    EXPECT_TRUE(r->Header.count("Server")) << "names are canonical";
    EXPECT_EQ(r->Addr, "127.0.0.1");

    auto missing = send(ctx, h2().host(), get("/nothing"), "");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->Status, 404);
    EXPECT_FALSE(missing->OK());

    Request post = get("/hello.txt");
    post.Method = "POST";
    // 100000 bytes is more than HTTP/2's default initial flow-control window of 65535 bytes, so
    // the upload and its echo also exercise larger transfers. The echo comes from nghttpd's
    // --echo-upload option.
    post.Body = std::string(100000, 'p');
    post.Header["content-type"] = "application/json";
    auto echoed = send(ctx, h2().host(), post, "");
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(echoed->Body, post.Body);
}

TEST_F(hostsDirect, Http11Answers) {
    std::map<std::string, std::string> seen;
    nt::TlsServer srv([&](nt::Peer& p) {
        nt::Peer::Req rq;
        if (!p.readRequest(rq)) return;
        seen = rq.header;
        // A header name cannot contain a colon, so this extra key cannot collide with one the
        // client sent. The map is filled before the answer is written, and the test reads it after
        // send has returned.
        seen[":request"] = rq.method + " " + rq.path + " " + rq.body;
        if (rq.path == "/moved") {
            p.write(nt::answer(302, "", {{"Location", "https://elsewhere.test/"}}));
        } else {
            // The two spellings must end up under one canonical name, X-Reply, with both values
            // kept in the order sent.
            p.write(nt::answer(202, "accepted", {{"x-reply", "1"}, {"X-Reply", "2"}}));
        }
    });
    Request post = get("/v1/connect");
    post.Method = "POST";
    post.Body = R"({"a":1})";
    post.Header = {{"authorization", "Bearer t"}, {"x-client-version", "1.0.4"}};
    auto r = send(ctx, srv.host(), post, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 202);
    EXPECT_EQ(r->Body, "accepted");
    EXPECT_EQ(r->Header["X-Reply"], (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r->Addr, "127.0.0.1");
    EXPECT_EQ(seen[":request"], R"(POST /v1/connect {"a":1})");
    EXPECT_EQ(seen["authorization"], "Bearer t");
    EXPECT_EQ(seen["host"], srv.host());
    EXPECT_FALSE(seen.count("user-agent")) << "no header of our own";
    EXPECT_FALSE(seen.count("accept-encoding"));

    // This request makes the handler overwrite seen, which is why the checks on the first request
    // come before it.
    auto moved = send(ctx, srv.host(), get("/moved"), "");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->Status, 302) << "redirects come back as they are";
    EXPECT_EQ(net::headerValue(moved->Header, "Location"), "https://elsewhere.test/");
}

TEST_F(hostsDirect, UnreachedFailures) {
    nt::TlsServer self([](nt::Peer&) {}, {.untrusted = true});
    nt::TlsServer good([](nt::Peer& p) {
        nt::Peer::Req rq;
        if (p.readRequest(rq)) p.write(nt::answer(200, "ok"));
    });
    // The port was free a moment ago and nothing here listens on it, so connecting to it should be
    // refused.
    std::string refused = "localhost:" + std::to_string(nt::freePort());
    // Each row gives a host, a hint and a piece of the expected error text. "onnection refused"
    // leaves out its first letter so that either capitalisation matches. The pinned rows name a
    // working server on another port, yet the error must mention 443: a pin replaces the port as
    // well as the address. They need a machine with no matching server on loopback port 443.
    struct {
        const char* name;
        std::string host, hint, want;
    } cases[] = {
        {"untrusted certificate", self.host(), "", "certificate not trusted"},
        {"wrong name", "wrong.test:" + std::to_string(good.port()), "", "certificate not trusted"},
        {"refused port", refused, "", "onnection refused"},
        {"unresolvable name", "nowhere.test:" + std::to_string(good.port()), "", "no such host"},
        {"pinned IPv4 goes to 443", good.host(), "=127.0.0.1", "127.0.0.1:443"},
        {"pinned IPv6 in brackets", good.host(), "=::1", "[::1]:443"},
        {"bad pin", good.host(), "=not-an-ip", "bad address hint"},
    };
    for (const auto& c : cases) {
        auto r = send(ctx, c.host, get("/"), c.hint);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(IsUnreached(r.error())) << c.name << ": " << r.error().message();
        EXPECT_NE(r.error().message().find(c.want), std::string::npos)
            << c.name << ": " << r.error().message();
    }
}

TEST_F(hostsDirect, ResetAfterConnectIsNotUnreached) {
    nt::TlsServer broken([](nt::Peer& p) {
        nt::Peer::Req rq;
        if (!p.readRequest(rq)) return;
        // The header promises 100 bytes but only the 7 of "partial" follow, so the client is still
        // waiting for the rest when the reset arrives.
        p.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        // The pause gives the client time to read the start of the answer; a reset sent at once
        // could make its system throw away data not yet read.
        std::this_thread::sleep_for(50ms);
        p.reset();
    });
    nt::TlsServer good([](nt::Peer& p) {
        nt::Peer::Req rq;
        if (p.readRequest(rq)) p.write(nt::answer(200, "second"));
    });
    auto r = send(ctx, broken.host(), get("/"), "");
    ASSERT_FALSE(r);
    EXPECT_FALSE(IsUnreached(r.error())) << r.error().message();

    // The broken host comes first, so getting an answer from the good one means moving on after a
    // failure.
    std::vector<std::string> hosts{broken.host(), good.host()};
    Request post = get("/v1/connect");
    post.Method = "POST";
    auto stopped = Do(ctx, hosts, std::nullopt, std::vector<std::string>{}, send, post);
    ASSERT_FALSE(stopped) << "a POST is not repeated on another host once one was reached";
    // This has to be checked before the GET below, which does connect to the good server.
    EXPECT_EQ(good.connections(), 0);

    // Same hosts and same failure as the POST, but a GET may be repeated, so Do goes on to the
    // second host and reports it in Host.
    auto moved = Do(ctx, hosts, std::nullopt, std::vector<std::string>{}, send, get("/v1/hosts"));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->Host, good.host());
    EXPECT_EQ(moved->Resp.Body, "second");
}

TEST_F(hostsDirect, BodyLimitAndSink) {
    nt::TlsServer h1([](nt::Peer& p) {
        nt::Peer::Req rq;
        if (!p.readRequest(rq)) return;
        size_t n = rq.path == "/exact" ? kAnswerLimit : kAnswerLimit + 1;
        p.write(nt::answer(200, std::string(n, 'x')));
    });
    // Both servers offer /exact and /over with the same sizes, so one loop checks the limit over
    // HTTP/2 and HTTP/1.1.
    for (const std::string& host : {h2().host(), h1.host()}) {
        auto exact = send(ctx, host, get("/exact"), "");
        ASSERT_TRUE(exact) << host << ": " << exact.error().message();
        EXPECT_EQ(exact->Body.size(), kAnswerLimit);
        auto over = send(ctx, host, get("/over"), "");
        ASSERT_FALSE(over) << host;
        EXPECT_EQ(over.error().message(), "answer over 4 MiB");
        // The server did answer, so an oversized body must not look like a host that could not be
        // reached.
        EXPECT_FALSE(IsUnreached(over.error()));
    }

    size_t streamed = 0;
    Request big = get("/big");
    // The sink counts bytes without keeping them. At the end the total must be the full 12 MiB and
    // Body must be empty, as the data went to the sink instead.
    big.Sink = [&](std::span<const uint8_t> piece) -> base::Status {
        streamed += piece.size();
        return {};
    };
    auto r = send(ctx, h2().host(), big, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(streamed, size_t{12} << 20);
    EXPECT_TRUE(r->Body.empty());

    // Only a 200 goes to the sink; a sink's error is given back.
    streamed = 0;
    // The copy carries the same sink, and its lambda holds streamed by reference, so a byte
    // wrongly passed to it would still show in the counter.
    Request notFound = big;
    notFound.Path = "/none";
    auto nf = send(ctx, h2().host(), notFound, "");
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->Status, 404);
    EXPECT_EQ(streamed, 0u);
    EXPECT_FALSE(nf->Body.empty());

    base::Error diskFull("disk full");
    big.Sink = [&](std::span<const uint8_t>) -> base::Status { return base::fail(diskFull); };
    auto failed = send(ctx, h2().host(), big, "");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(diskFull)) << failed.error().message();
}

TEST_F(hostsDirect, TimeoutCountsFromTheConnection) {
    auto quick = [](nt::Peer& p) {
        nt::Peer::Req rq;
        if (p.readRequest(rq)) p.write(nt::answer(200, "quick"));
    };
    // The handshake is held back for 1500 ms while Timeout is 1 s, so the request can succeed only
    // if the clock starts once the connection is ready. The lower bound on elapsed time below
    // confirms that the delay took place.
    nt::TlsServer slowAccept(quick, {.delayBeforeHandshakeMs = 1500});
    auto t0 = base::SteadyClock::now();
    auto r = send(ctx, slowAccept.host(), get("/", 1s), "");
    ASSERT_TRUE(r) << "the time before the connection is not part of Timeout: "
                   << r.error().message();
    EXPECT_EQ(r->Body, "quick");
    EXPECT_GE(since(t0), 1500ms);

    // Declared before the server whose handler refers to it, so it is destroyed after that server.
    // It is atomic because it is set here while handlers may be reading it.
    std::atomic<bool> release{false};
    nt::TlsServer stall([&](nt::Peer& p) {
        nt::Peer::Req rq;
        p.readRequest(rq);
        // Holds the answer back for at most 500 steps of 10 ms, about 5 s, and leaves early once
        // release is set. That is longer than the 3 s bounds below, so a client that merely waited
        // for the server to give up would fail them.
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    });
    t0 = base::SteadyClock::now();
    auto cut = send(ctx, stall.host(), get("/", 300ms), "");
    auto took = since(t0);
    ASSERT_FALSE(cut);
    EXPECT_FALSE(IsUnreached(cut.error())) << cut.error().message();
    EXPECT_LT(took, 3s) << "cut at Timeout, not at the outer bound";

    // The caller's context ends the exchange with its own error.
    {
        auto [c, cancel] = base::Context::withCancel(ctx);
        std::thread canceller([cancel = cancel] {
            std::this_thread::sleep_for(100ms);
            cancel();
        });
        t0 = base::SteadyClock::now();
        // With a 30 s Timeout, ending within 3 s must come from the cancel sent after 100 ms.
        auto canceled = send(c, stall.host(), get("/", 30s), "");
        // Joined before the assertions, because a failing ASSERT returns from the test and
        // destroying a thread that is still joinable ends the process.
        canceller.join();
        ASSERT_FALSE(canceled);
        EXPECT_TRUE(canceled.error().is(base::kCanceled)) << canceled.error().message();
        EXPECT_LT(since(t0), 3s);
    }
    // Handlers still waiting leave at their next 10 ms check instead of using up their 5 s.
    release = true;

    // A zero Timeout cancels as soon as the connection is ready.
    auto zero = send(ctx, h2().host(), get("/hello.txt", 0s), "");
    ASSERT_FALSE(zero);
    EXPECT_FALSE(IsUnreached(zero.error()));
}

namespace {

// A DNS-over-HTTPS responder: answers per question name.
struct DohServer {
    // The counter and contentType are declared before srv, so they exist before the handler can
    // run and outlive the server that uses it.
    std::atomic<int> requests{0};
    std::string contentType;
    nt::TlsServer srv{[this](nt::Peer& p) {
        nt::Peer::Req rq;
        if (!p.readRequest(rq)) return;
        ++requests;
        contentType = rq.header["content-type"];
        auto q = dns::unpack(rq.body);
        // A failed unpack is tested first, since q can be read only on success. A query of the
        // wrong shape gets a 400, which makes the lookup under test fail visibly.
        if (!q || q->Questions.size() != 1 || rq.method != "POST" || rq.path != "/dns-query") {
            p.write(nt::answer(400, ""));
            return;
        }
        dns::Message a;
        a.ID = q->ID;
        // 0x8180 sets QR (0x8000), RD (0x0100) and RA (0x0080), and leaves RCODE at zero: a
        // successful response.
        a.Flags = 0x8180;
        a.Questions = q->Questions;
        const std::string& name = q->Questions[0].Name;
        std::string v6(16, '\1');
        if (name == "two.test.") {
            // A record of type 5 and an AAAA record come before the two A records, so lookup has
            // to pick by type and not by position. The explicit length 5 keeps the zero byte that
            // ends the data.
            a.Answers.push_back({name, 5, dns::kClassIN, 60, std::string("\3www\0", 5)});
            a.Answers.push_back({name, dns::kTypeAAAA, dns::kClassIN, 60, v6});
            a.Answers.push_back(
                {name, dns::kTypeA, dns::kClassIN, 60, std::string("\xc0\x00\x02\x07", 4)});
            a.Answers.push_back(
                {name, dns::kTypeA, dns::kClassIN, 60, std::string("\xc0\x00\x02\x08", 4)});
        } else if (name == "six.test.") {
            // Only an IPv6 address is offered, which lookup must report as no address.
            a.Answers.push_back({name, dns::kTypeAAAA, dns::kClassIN, 60, v6});
        }
        p.write(nt::answer(200, *dns::pack(a), {{"Content-Type", "application/dns-message"}}));
    }};
    std::string resolver() const { return "127.0.0.1:" + std::to_string(srv.port()); }
};

}  // namespace

TEST_F(hostsDirect, LookupOverHttps) {
    DohServer doh;
    net::Dialer dialer;
    auto a = lookup(ctx, dialer, doh.resolver(), "two.test");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->toString(), "192.0.2.7") << "the first A record";
    EXPECT_EQ(doh.contentType, "application/dns-message");

    auto six = lookup(ctx, dialer, doh.resolver(), "six.test");
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().message(), "no address for six.test");

    // The name grows to 30 labels of 9 letters with their dots, 300 bytes, and then 304 with
    // "test". Each label is valid, so it is the total length over 255 that gets it refused.
    int before = doh.requests;
    std::string longName;
    while (longName.size() < 300) longName += "abcdefghi.";
    longName += "test";
    auto tooLong = lookup(ctx, dialer, doh.resolver(), longName);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(doh.requests, before) << "refused before any request";

    // Through the sender: the looked-up address is used on port 443.
    auto viaResolver = send(ctx, "two.test", get("/"), doh.resolver());
    ASSERT_FALSE(viaResolver);
    EXPECT_TRUE(IsUnreached(viaResolver.error()));
    EXPECT_NE(viaResolver.error().message().find("192.0.2.7:443"), std::string::npos)
        << viaResolver.error().message();
}

TEST(hostsDns, PackAndUnpack) {
    dns::Message q;
    q.Flags = dns::kFlagRD;
    q.Questions.push_back({"example.com.", dns::kTypeA, dns::kClassIN});
    auto wire = dns::pack(q);
    ASSERT_TRUE(wire);
    // 12 header bytes, 13 for the name (1+7, 1+3 and the closing zero) and 4 for type and class
    // make 29. The length is given because the literal contains zero bytes.
    EXPECT_EQ(*wire, std::string("\0\0\1\0\0\1\0\0\0\0\0\0\7example\3com\0\0\1\0\1", 29));

    // An answer using a compression pointer back to the question's name.
    std::string ans = std::string("\0\0\x81\x80\0\1\0\1\0\0\0\0", 12) +
                      std::string("\7example\3com\0\0\1\0\1", 17) +
                      std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x5d\xb8\xd8\x22", 16);
    // The answer's name is the pointer c0 0c, offset 12, where the question's name starts right
    // after the header. Its TTL of 3c is 60.
    auto m = dns::unpack(ans);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->Answers.size(), 1u);
    EXPECT_EQ(m->Answers[0].Name, "example.com.");
    EXPECT_EQ(m->Answers[0].TTL, 60u);
    EXPECT_EQ(m->Answers[0].Data, "\x5d\xb8\xd8\x22");

    // The first 39 bytes of ans are 12 of header, 17 of question and 10 of the answer up to its
    // TTL, so two rows can append their own data length. The looping pointer sits at offset 12 and
    // points to 12. The label literal is split because "\x3fab" would be read as one longer hex
    // escape.
    struct {
        const char* name;
        std::string wire;
    } bad[] = {
        {"short header", std::string("\0\0\0", 3)},
        {"count beyond data", std::string("\0\0\0\0\0\0\0\1\0\0\0\0", 12)},
        {"pointer loop", std::string("\0\0\0\0\0\1\0\0\0\0\0\0\xc0\x0c\0\1\0\1", 18)},
        {"label past end", std::string("\0\0\0\0\0\1\0\0\0\0\0\0\x3f"
                                       "ab",
                                       15)},
        {"A record of 5 bytes", ans.substr(0, 39) + std::string("\0\5\1\2\3\4\5", 7)},
        {"rdata past end", ans.substr(0, 39) + std::string("\0\x10\1\2", 4)},
    };
    for (const auto& b : bad) EXPECT_FALSE(dns::unpack(b.wire)) << b.name;

    // In turn: an empty label between two dots, a missing final dot, and a label of 64 bytes, one
    // over the limit.
    for (const std::string& name :
         {std::string("a..b."), std::string("no-dot"), std::string(64, 'x') + ".com."}) {
        dns::Message x;
        x.Questions.push_back({name, dns::kTypeA, dns::kClassIN});
        EXPECT_FALSE(dns::pack(x)) << name;
    }
}
