// The XHTTP server half: its routing, reordering and session table on their
// own, and the handler on plain TCP (h2c) against real HTTP/2 clients (curl
// and nghttp) carrying VLESS to an echo target on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "net/http.hpp"
#include "net/listener.hpp"
#include "net/net_testing.hpp"
#include "proxy/reality/client.hpp"
#include "reality-server/xhttp.hpp"

namespace ovrin::reality::xhttp {
namespace {

using base::Bytes;
constexpr const char* kId = "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kSid = "6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f";

TEST(XhttpRoute, Cases) {
    struct Case {
        const char* method;
        const char* path;
        Route::Kind kind;
        int status;
        uint64_t seq = 0;
    };
    const std::string sid = kSid;
    for (const Case& c : std::initializer_list<Case>{
             {"POST", "/p/", Route::StreamOne, 200},
             {"POST", "/p", Route::StreamOne, 200},
             {"POST", "/p/?x=1&y", Route::StreamOne, 200},
             {"GET", "/p/", Route::Reject, 405},
             {"GET", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f", Route::Download, 200},
             {"GET", "/p/6A1C7E0E-3A5B-4C2D-9E8F-0A1B2C3D4E5F?q", Route::Download, 200},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f", Route::Upload, 200},
             {"PUT", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f", Route::Reject, 405},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/0", Route::Packet, 200, 0},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/42?x_padding=XX", Route::Packet, 200,
              42},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/9999999999999999999", Route::Packet,
              200, 9999999999999999999u},
             {"GET", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/0", Route::Reject, 405},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/", Route::Reject, 400},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/01", Route::Reject, 400},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/-1", Route::Reject, 400},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/1x", Route::Reject, 400},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/99999999999999999999", Route::Reject,
              400},
             {"POST", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5f/1/2", Route::Reject, 404},
             {"GET", "/p/6a1c7e0e3a5b4c2d9e8f0a1b2c3d4e5f", Route::Reject, 400},
             {"GET", "/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e5g", Route::Reject, 400},
             {"GET", "/p/..", Route::Reject, 400},
             {"GET", "/", Route::Reject, 404},
             {"POST", "/q/", Route::Reject, 404},
             {"POST", "/pp/", Route::Reject, 404},
             {"GET", "", Route::Reject, 404},
         }) {
        Route r = route("/p/", c.method, c.path);
        EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.path;
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.kind == Route::Packet) {
            EXPECT_EQ(r.seq, c.seq) << c.path;
        }
        if (c.kind == Route::Download || c.kind == Route::Upload || c.kind == Route::Packet) {
            EXPECT_EQ(r.id, sid) << c.path;
        }
    }
    EXPECT_EQ(route("/p/", "GET", "/p/").allow, "POST");
    // The root path: every session id sits right under "/".
    EXPECT_EQ(route("/", "POST", "/").kind, Route::StreamOne);
    EXPECT_EQ(route("/", "GET", std::string("/") + kSid).kind, Route::Download);

    EXPECT_EQ(normalizePath("api"), "/api/");
    EXPECT_EQ(normalizePath("/api/?ed=2048"), "/api/");
    EXPECT_EQ(normalizePath(""), "/");
    EXPECT_EQ(normalizePath("?x"), "/");
}

TEST(XhttpReorder, Cases) {
    struct Case {
        std::vector<uint64_t> order;
        std::string delivered;  // packets are their own number as text
        size_t failAt = SIZE_MAX;
    };
    for (const Case& c : std::initializer_list<Case>{
             {{0, 1, 2}, "012"},
             {{2, 0, 1}, "012"},
             {{1, 3, 2, 0}, "0123"},
             {{3, 2, 1}, ""},
             {{0, 0}, "0", 1},      // a number seen twice
             {{1, 1}, "", 1},       // also while it is held
             {{0, 1, 0}, "01", 2},  // and after it went out
             {{3}, ""},             // the last place in the window
             {{4}, "", 0},          // beyond it
             {{0, 4}, "0"},
             {{0, 5}, "0", 1},
         }) {
        Reorder r(4);
        std::string got;
        size_t taken = 0;
        for (size_t i = 0; i < c.order.size(); ++i) {
            std::string t = std::to_string(c.order[i]);
            auto out = r.put(c.order[i], Bytes(t.begin(), t.end()));
            EXPECT_EQ(!out, i == c.failAt) << "packet " << i;
            if (!out) continue;
            ++taken;
            for (auto& p : *out) got.append(p.begin(), p.end());
        }
        EXPECT_EQ(got, c.delivered);
        EXPECT_EQ(r.held(), taken - got.size()) << "what went out is not kept";
    }
}

TEST(XhttpTable, ClaimExpireAndLimit) {
    struct S {
        int n;
    };
    Table<S> t(std::chrono::seconds(30), 2);
    auto t0 = base::SteadyClock::now();
    int made = 0;
    auto make = [&] { return std::make_shared<S>(S{++made}); };
    auto a = t.open("a", t0, make);
    EXPECT_EQ(t.open("a", t0 + std::chrono::seconds(1), make), a) << "found, not made again";
    auto b = t.open("b", t0 + std::chrono::seconds(10), make);
    EXPECT_EQ(t.open("c", t0, make), nullptr) << "full";
    EXPECT_EQ(made, 2);

    EXPECT_TRUE(t.expire(t0 + std::chrono::seconds(29)).empty());
    t.claim("b");
    auto gone = t.expire(t0 + std::chrono::seconds(45));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0], a);
    EXPECT_TRUE(t.expire(t0 + std::chrono::hours(1)).empty()) << "claimed ones stay";

    auto a2 = t.open("a", t0, make);  // a new session under the old id
    t.drop("a", a.get());
    EXPECT_EQ(t.size(), 2u) << "dropping the old one leaves the new one";
    t.drop("a", a2.get());
    t.drop("b", b.get());
    EXPECT_EQ(t.size(), 0u);
}

// An echo target: writes back what it reads; ends its side at the client's
// end or after a line "END". A silent one only reads.
class Target {
  public:
    explicit Target(bool silent = false) {
        l_ = std::move(*net::Listener::listen(*base::AddrPort::parse("127.0.0.1:0")));
        t_ = std::thread([this, silent] {
            for (;;) {
                auto c = l_->accept();
                if (!c) return;
                std::lock_guard lk(mu_);
                conns_.emplace_back([this, silent, c = std::shared_ptr<net::Conn>(std::move(*c))] {
                    std::string seen;
                    uint8_t buf[65536];
                    for (;;) {
                        auto n = c->read(buf);
                        if (!n && silent) {
                            // Keeps its side open until the test ends.
                            std::unique_lock lk(mu_);
                            stop_.wait(lk, [&] { return stopping_; });
                        }
                        if (!n) break;
                        if (silent) continue;
                        if (!c->write(std::span(buf, *n))) break;
                        seen.append(reinterpret_cast<char*>(buf), *n);
                        if (seen.ends_with("END\n")) break;
                    }
                    (void)c->closeWrite();
                    c->close();
                });
            }
        });
    }
    ~Target() {
        l_->close();
        t_.join();
        std::unique_lock lk(mu_);
        stopping_ = true;
        stop_.notify_all();
        lk.unlock();
        for (auto& t : conns_) t.join();
    }
    uint16_t port() const { return l_->addr().port(); }

  private:
    std::unique_ptr<net::Listener> l_;
    std::thread t_;
    std::mutex mu_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::vector<std::thread> conns_;
};

// The handler on plain TCP, one thread per connection, as the REALITY server
// would run it after the handshake.
class H2c {
  public:
    explicit H2c(Options o) {
        std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context());
        o.vless.log = [this](const std::string& line) {
            std::lock_guard lk(mu_);
            log_ += line + "\n";
        };
        h_ = handler(std::move(o));
        l_ = std::move(*net::Listener::listen(*base::AddrPort::parse("127.0.0.1:0")));
        t_ = std::thread([this] {
            for (;;) {
                auto c = l_->accept();
                if (!c) return;
                std::lock_guard lk(mu_);
                ++active_;
                conns_.emplace_back([this, c = std::shared_ptr<net::Conn>(std::move(*c))] {
                    auto reg = net::interruptOnDone(ctx_, *c);
                    h_(ctx_, *c, Session{});
                    c->close();
                    --active_;
                });
            }
        });
    }
    ~H2c() {
        cancel_();
        l_->close();
        t_.join();
        // Not under mu_: the handlers log while they end.
        for (auto& t : conns_) t.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(l_->addr().port()) + path;
    }
    uint16_t port() const { return l_->addr().port(); }
    // Connections whose handler has not returned.
    int active() const { return active_; }
    std::string log() {
        std::lock_guard lk(mu_);
        return log_;
    }

  private:
    base::Context ctx_;
    base::CancelFn cancel_;
    Handler h_;
    std::unique_ptr<net::Listener> l_;
    std::thread t_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
    std::string log_;
    std::atomic<int> active_{0};
};

Options options() {
    Options o;
    o.path = "/p?ed=1";
    o.vless.users = {*vless::parseId(kId)};
    o.vless.policy = *Policy::parse({"127.0.0.1:*"});
    o.maxPacket = 100000;
    o.reorderWindow = 8;
    return o;
}

// A VLESS request header for TCP to 127.0.0.1:port, then `payload`.
std::string request(uint16_t port, const std::string& payload, const std::string& flow = {}) {
    Bytes id = *base::hexDecode("0f8e4a2c1b3d4e5f8a9b0c1d2e3f4a5b");
    std::string r(1, '\0');
    r.append(id.begin(), id.end());
    if (flow.empty()) {
        r.push_back(0);
    } else {
        r.push_back(static_cast<char>(flow.size() + 2));
        r += "\x0a";
        r.push_back(static_cast<char>(flow.size()));
        r += flow;
    }
    r += "\x01";
    r.push_back(static_cast<char>(port >> 8));
    r.push_back(static_cast<char>(port));
    r += std::string("\x01\x7f\x00\x00\x01", 5);
    return r + payload;
}

class Files {
  public:
    std::string put(const std::string& content) {
        std::string f =
            testing::TempDir() + "xhttp-" + std::to_string(getpid()) + "-" + std::to_string(n_++);
        std::ofstream(f, std::ios::binary) << content;
        made_.push_back(f);
        return f;
    }
    ~Files() {
        for (auto& f : made_) std::remove(f.c_str());
    }

  private:
    int n_ = 0;
    std::vector<std::string> made_;
};

struct Ran {
    int rc;
    std::string out;
};
Ran run(const std::string& cmd) {
    Ran r;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    r.rc = ::pclose(p);
    return r;
}
const std::string kCurl = "curl -sS --http2-prior-knowledge --max-time 10 ";

// One POST to the path carries the upload and the download, whichever real
// client sends it; the query and the Referer padding are accepted.
TEST(XhttpServer, StreamOne) {
    Target target;
    H2c srv(options());
    Files files;
    std::string padding = "Referer: " + srv.url("/p/?x_padding=" + std::string(300, 'X'));
    struct Case {
        std::string what, body, want;
        bool nghttp = false;
    };
    for (const Case& c : std::vector<Case>{
             {"curl", request(target.port(), "hello over xhttp"),
              std::string("\0\0", 2) + "hello over xhttp"},
             {"nghttp", request(target.port(), "and again"), std::string("\0\0", 2) + "and again",
              true},
             {"vision", request(target.port(), "x", "xtls-rprx-vision"), ""},
             {"policy", request(9, "x"), ""},
         }) {
        std::string f = files.put(c.body);
        std::string cmd = c.nghttp ? "nghttp --timeout=10 -H ':method: POST' -H '" + padding +
                                         "' -d " + f + " '" + srv.url("/p/?ed=2048") + "'"
                                   : kCurl + "-H '" + padding + "' --data-binary @" + f + " '" +
                                         srv.url("/p/?ed=2048") + "'";
        auto r = run(cmd);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.out, c.want) << c.what << "\n" << srv.log();
    }
    EXPECT_NE(srv.log().find("vision needs the TLS connection"), std::string::npos);
}

// Users listed in a file come and go while the server runs: each request
// is checked against the file as it is then.
TEST(XhttpServer, UsersFileReadOnChange) {
    Target target;
    Files files;
    std::string list = files.put("");
    Options o = options();
    o.vless.users.clear();
    o.vless.usersFile = list;
    H2c srv(o);
    const std::string hello = std::string("\0\0", 2) + "hello";
    std::string body = files.put(request(target.port(), "hello"));
    auto post = [&] { return run(kCurl + "--data-binary @" + body + " " + srv.url("/p/")).out; };
    struct Step {
        std::string what, content, want;
    };
    for (const Step& s : std::vector<Step>{
             {"empty file", "", ""},
             {"added", "6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e60\n" + std::string(kId) + "\n", hello},
             {"a bad line is skipped", "not-a-uuid\n" + std::string(kId) + "\n", hello},
             {"removed", "6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e60\n", ""},
         }) {
        // Written aside and renamed, as the backend does: a new inode each time.
        std::string tmp = files.put(s.content);
        ASSERT_EQ(std::rename(tmp.c_str(), list.c_str()), 0);
        EXPECT_EQ(post(), s.want) << s.what << "\n" << srv.log();
    }
    std::remove(list.c_str());
    EXPECT_EQ(post(), "") << "file gone";
    EXPECT_NE(srv.log().find("skipped a line"), std::string::npos);
}

// Megabytes both ways at once through small buffers: the upload's window
// opens only as the relay reads, and nothing is lost or reordered.
TEST(XhttpServer, StreamOneBulk) {
    Target target;
    Options o = options();
    o.uploadBuffer = 64 << 10;
    o.downloadBuffer = 64 << 10;
    H2c srv(o);
    Files files;
    std::string payload(8 << 20, '\0');
    uint32_t x = 12345;
    for (char& c : payload) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    std::string f = files.put(request(target.port(), payload + "END\n"));
    auto r = run(kCurl + "--data-binary @" + f + " " + srv.url("/p/"));
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), payload.size() + 6);
    EXPECT_TRUE(r.out == std::string("\0\0", 2) + payload + "END\n");
}

// The streamed upload arrives before its download, on another connection.
TEST(XhttpServer, StreamUpEitherOrder) {
    Target target;
    H2c srv(options());
    Files files;
    std::string url = srv.url(std::string("/p/") + kSid);
    std::string f = files.put(request(target.port(), "up first, then down\nEND\n"));
    auto up = run(kCurl +
                  "-o /dev/null -w '%{http_code}' -H 'Content-Type: application/grpc' "
                  "--data-binary @" +
                  f + " " + url);
    EXPECT_EQ(up.out, "200");
    auto down = run(kCurl + url);
    EXPECT_EQ(down.rc, 0);
    EXPECT_EQ(down.out, std::string("\0\0", 2) + "up first, then down\nEND\n") << srv.log();

    // The download first, with the upload streamed from a pipe.
    std::string sid2 = "6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e60";
    std::string url2 = srv.url("/p/" + sid2);
    auto got = std::async(std::launch::async, [&] { return run(kCurl + url2); });
    std::string f2 = files.put(request(target.port(), "streamed\nEND\n"));
    auto up2 =
        run("cat " + f2 + " | " + kCurl + "-o /dev/null -w '%{http_code}' -T - -X POST " + url2);
    EXPECT_EQ(up2.out, "200");
    EXPECT_EQ(got.get().out, std::string("\0\0", 2) + "streamed\nEND\n") << srv.log();

    // The upload's head comes at once, for a client that waits for it
    // before streaming: here an upload that never ends.
    auto endless =
        run("yes | curl -sS --http2-prior-knowledge --max-time 1 -o /dev/null -w "
            "'%{http_code}' -T - -X POST " +
            srv.url("/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e63") + " 2>/dev/null");
    EXPECT_EQ(endless.out, "200");
}

// A client that goes away takes its session with it, even while the
// target is silent: the connection's handler returns.
TEST(XhttpServer, DownloadGoneEndsTheRelay) {
    Target target(true);
    H2c srv(options());
    Files files;
    std::string url = srv.url(std::string("/p/") + kSid);
    std::string f = files.put(request(target.port(), "anyone there?"));
    EXPECT_EQ(run(kCurl + "-o /dev/null -w '%{http_code}' --data-binary @" + f + " " + url).out,
              "200");
    auto r = run("curl -sS --http2-prior-knowledge --max-time 2 " + url + " 2>/dev/null");
    EXPECT_EQ(r.out, std::string("\0\0", 2)) << "the response header came, then nothing";
    auto until = base::SteadyClock::now() + std::chrono::seconds(10);
    while (srv.active() > 0 && base::SteadyClock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(srv.active(), 0);
}

// Packets sent out of order on two connections are put back in order; the
// session ends when the target does.
TEST(XhttpServer, PacketUpOutOfOrder) {
    Target target;
    H2c srv(options());
    Files files;
    std::string base = srv.url(std::string("/p/") + kSid);
    std::string pkt0 = files.put(request(target.port(), "first, "));
    std::string pkt1 = files.put("second, ");
    std::string pkt2 = files.put("third\nEND\n");
    auto post = [&](const std::string& file, int seq) {
        return run(kCurl + "-o /dev/null -w '%{http_code}' --data-binary @" + file + " '" + base +
                   "/" + std::to_string(seq) + "?x=1'")
            .out;
    };
    // The last packet from nghttp, the middle one from curl, each on its own
    // connection and both ahead of the first.
    auto held = run("nghttp --timeout=10 -n -d " + pkt2 + " " + base + "/2");
    EXPECT_EQ(held.rc, 0) << held.out;
    EXPECT_EQ(post(pkt1, 1), "200");
    auto down = std::async(std::launch::async, [&] { return run(kCurl + base); });
    EXPECT_EQ(post(pkt0, 0), "200");
    auto r = down.get();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string("\0\0", 2) + "first, second, third\nEND\n") << srv.log();
}

// Packets larger than the HTTP/2 window, before there is a reader. One held
// out of order does not count against the read-ahead, so the packet before
// it arrives too; once both are in order and unread, a third is held back in
// its window, and goes on when the download claims the session.
TEST(XhttpServer, PacketUpHeldBackUntilRead) {
    Target target;
    Options o = options();
    o.maxPacket = 1000000;
    o.uploadBuffer = 64 << 10;
    H2c srv(o);
    Files files;
    std::string base = srv.url(std::string("/p/") + kSid);
    std::string a(900000, 'a'), b(900000, 'b'), c(900000, 'c');
    std::string pkt0 = files.put(request(target.port(), a)), pkt1 = files.put(b),
                pkt2 = files.put(c + "END\n");
    auto post = [&](const std::string& f, int seq) {
        return std::async(std::launch::async, [&, f, seq] {
            return run(kCurl + "-o /dev/null -w '%{http_code}' --data-binary @" + f + " " + base +
                       "/" + std::to_string(seq))
                .out;
        });
    };
    EXPECT_EQ(post(pkt1, 1).get(), "200");
    EXPECT_EQ(post(pkt0, 0).get(), "200");
    auto p2 = post(pkt2, 2);
    EXPECT_EQ(p2.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto r = run(kCurl + base);
    EXPECT_EQ(p2.get(), "200");
    EXPECT_TRUE(r.out == std::string("\0\0", 2) + a + b + c + "END\n") << r.out.size();
}

// What a server refuses, each with its status, and a session that nobody
// claims in time.
TEST(XhttpServer, Refusals) {
    Options o = options();
    o.unclaimedFor = std::chrono::seconds(1);
    H2c srv(o);
    Files files;
    std::string sid = std::string("/p/") + kSid;
    std::string big = files.put(std::string(100001, 'b'));
    std::string small = files.put("x");
    auto status = [&](const std::string& args) {
        return run(kCurl + "-o /dev/null -w '%{http_code}' " + args).out;
    };
    struct Case {
        std::string args;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {srv.url("/elsewhere"), "404"},
             {srv.url("/p/"), "405"},
             {"-X PUT " + srv.url(sid), "405"},
             {srv.url(sid + "/3"), "405"},
             {srv.url("/p/not-a-session"), "400"},
             {"--data-binary @" + small + " " + srv.url(sid + "/007"), "400"},
             {"--data-binary @" + small + " " + srv.url(sid + "/3/4"), "404"},
             {"--data-binary @" + big + " " + srv.url(sid + "/0"), "413"},
             {"-T - -X POST " + srv.url(sid + "/0") + " < " + big, "413"},    // no length
             {"--data-binary @" + small + " " + srv.url(sid + "/8"), "400"},  // beyond the window
             {"--data-binary @" + small + " " + srv.url(sid + "/1"), "200"},
             {"--data-binary @" + small + " " + srv.url(sid + "/1"), "400"},  // seen before
             {"--data-binary @" + small + " " + srv.url(sid), "409"},  // packets, now streamed
         })
        EXPECT_EQ(status(c.args), c.want) << c.args;

    // A session with two downloads at once and no upload: one download is
    // refused, the other reset when the session expires unclaimed.
    std::string lone = srv.url("/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e61");
    auto get = [&] {
        return std::async(std::launch::async, [&] {
            return run(kCurl + "-o /dev/null -w '%{http_code}' " + lone + " 2>/dev/null");
        });
    };
    auto first = get(), second = get();
    auto a = first.get(), b = second.get();
    if (a.out == "409") std::swap(a, b);
    EXPECT_EQ(a.out, "200") << "the download's head came at once";
    EXPECT_NE(a.rc, 0) << "then it was reset";
    EXPECT_EQ(b.out, "409");
    EXPECT_EQ(b.rc, 0);

    // An upload larger than what is read ahead, for a session that never
    // gets its download: held back, then reset when the session expires,
    // not left hanging.
    std::string huge = files.put(std::string(6 << 20, 'u'));
    auto stuck = run(kCurl + "-o /dev/null --data-binary @" + huge + " " +
                     srv.url("/p/6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e62") + " 2>/dev/null");
    EXPECT_TRUE(WIFEXITED(stuck.rc) && WEXITSTATUS(stuck.rc) != 0 && WEXITSTATUS(stuck.rc) != 28)
        << stuck.rc;
    EXPECT_NE(srv.log().find("expired unclaimed"), std::string::npos) << srv.log();

    // Not HTTP/2 at all: the connection just ends, and the server goes on.
    auto c = net::Dialer{}.dial(base::Context(),
                                *base::AddrPort::parse("127.0.0.1:" + std::to_string(srv.port())));
    ASSERT_TRUE(c);
    (*c)->setDeadline(base::SteadyClock::now() + std::chrono::seconds(5));
    ASSERT_TRUE((*c)->write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    uint8_t buf[256];
    for (;;) {
        auto n = (*c)->read(buf);
        if (!n) {
            EXPECT_FALSE(n.error().is(net::kIOTimeout));
            break;
        }
    }
    EXPECT_EQ(status(srv.url("/elsewhere")), "404");
}

// A UDP echo on loopback.
class UdpEcho {
  public:
    UdpEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        t_ = std::thread([this] {
            uint8_t buf[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n =
                    ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n > 0)
                    ::sendto(fd_, buf, static_cast<size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        t_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// UDP as length-prefixed datagrams (command 2) and as XUDP frames (command
// 3) in a packet-up session: the answers come back on the download.
TEST(XhttpServer, UdpOverPacketUp) {
    UdpEcho echo;
    H2c srv(options());
    Files files;
    std::string p = {static_cast<char>(echo.port() >> 8), static_cast<char>(echo.port())};
    std::string ip("\x01\x7f\x00\x00\x01", 5);
    std::string head = request(0, "").substr(0, 18);  // version, user, no addons
    struct Case {
        std::string what, sid, packet, want;
    };
    for (const Case& c : std::vector<Case>{
             {"command 2", "6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e80",
              head + "\x02" + p + ip + std::string("\0\4ping", 6), std::string("\0\0\0\4ping", 8)},
             {"xudp", "6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e81",
              head + "\x03" + std::string("\0\x14\0\0\x01\x01\x02", 7) + p + ip +
                  std::string(8, '\x07') + std::string("\0\4pong", 6),
              std::string("\0\0\0\x0c\0\0\x02\x01\x02", 9) + p + ip + std::string("\0\4pong", 6)},
         }) {
        std::string url = srv.url("/p/" + c.sid);
        auto down = std::async(std::launch::async, [&] {
            // The session runs until the client goes away.
            return run("curl -sS --http2-prior-knowledge --max-time 2 " + url + " 2>/dev/null");
        });
        std::string f = files.put(c.packet);
        EXPECT_EQ(
            run(kCurl + "-o /dev/null -w '%{http_code}' --data-binary @" + f + " " + url + "/0")
                .out,
            "200");
        EXPECT_EQ(base::hexEncode(base::asBytes(down.get().out)),
                  base::hexEncode(base::asBytes(c.want)))
            << c.what << "\n"
            << srv.log();
    }
}

// The program with the xhttp handler behind REALITY: stream-one on one
// connection, and a packet-up session whose download and packets come on
// three connections.
TEST(XhttpProgram, OverReality) {
    Target target;
    auto key = X25519::generate();
    uint16_t port = net::testing::freePort();
    std::string file = testing::TempDir() + "xhttp-prog-" + std::to_string(getpid()) + ".json";
    std::ofstream(file) << R"({"listen":"127.0.0.1:)" << port << R"(","privateKey":")"
                        << base::base64Encode(key.priv, base::Base64::UrlRaw)
                        << R"(","shortIds":["0123abcd"],"serverNames":["localhost"],)"
                        << R"("target":"127.0.0.1:9","handler":"xhttp","path":"/api",)"
                        << R"("users":[")" << kId << R"("],"allow":["127.0.0.1:*"]})";
    net::testing::Child server({REALITY_SERVER_BIN, "-config", file});
    ASSERT_TRUE(net::testing::waitForPort(port));
    std::remove(file.c_str());

    auto settings = *proxy::reality::clientConfig(
        *base::json::parse(R"({"password":")" + base::base64Encode(key.pub, base::Base64::UrlRaw) +
                           R"(","serverName":"localhost","shortId":"0123abcd"})"));
    auto connect = [&]() -> std::unique_ptr<proxy::reality::RealityConn> {
        auto tcp = net::Dialer{}.dial(base::Context(),
                                      *base::AddrPort::parse("127.0.0.1:" + std::to_string(port)));
        if (!tcp) return nullptr;
        (*tcp)->setDeadline(base::SteadyClock::now() + std::chrono::seconds(10));
        auto c =
            proxy::reality::RealityClient(std::move(*tcp), settings, base::Context(), "127.0.0.1");
        EXPECT_TRUE(c) << c.error().message();
        return c ? std::move(*c) : nullptr;
    };
    auto exchange = [](net::Http2Client& h, const std::string& method, const std::string& path,
                       const std::string& body) {
        std::string got;
        net::HttpRequest req{method, "localhost", path, {}, body};
        if (!body.empty()) req.Header.push_back({"Content-Type", "application/grpc"});
        auto head = h.roundTrip(req, [&](const net::HttpHead&) -> base::Result<net::BodySink> {
            return net::collectInto(got, 1 << 20, base::Error("too large"));
        });
        return std::make_pair(head ? head->Status : 0, got);
    };

    auto one = connect();
    ASSERT_TRUE(one);
    net::Http2Client h1(*one);
    auto [status, got] =
        exchange(h1, "POST", "/api/?ed=2048", request(target.port(), "through reality\nEND\n"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, std::string("\0\0", 2) + "through reality\nEND\n");

    std::string base = std::string("/api/") + kSid;
    auto down = std::async(std::launch::async, [&] {
        auto c = connect();
        if (!c) return std::make_pair(0, std::string());
        net::Http2Client h(*c);
        return exchange(h, "GET", base, "");
    });
    auto two = connect();
    ASSERT_TRUE(two);
    net::Http2Client h2(*two);
    EXPECT_EQ(exchange(h2, "POST", base + "/1", "second\nEND\n").first, 200);
    EXPECT_EQ(exchange(h2, "POST", base + "/0", request(target.port(), "first, ")).first, 200);
    auto d = down.get();
    EXPECT_EQ(d.first, 200);
    EXPECT_EQ(d.second, std::string("\0\0", 2) + "first, second\nEND\n");
}

}  // namespace
}  // namespace ovrin::reality::xhttp
