// The outbound against the lab's server halves (tools/reality-server) on
// loopback: TCP byte-exact both ways, an inner TLS 1.3 session to openssl
// s_server switching to direct copy on both ends, and UDP as length-prefixed
// packets and as XUDP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "net/listener.hpp"
#include "net/net_testing.hpp"
#include "proxy/pipe.hpp"
#include "proxy/vless/outbound.hpp"
#include "proxy/vless/vision.hpp"
#include "reality-server/server.hpp"
#include "reality-server/vless.hpp"
#include "reality-server/xhttp.hpp"
#include "tls/conn.hpp"

namespace ovrin::proxy::vless {
namespace {

namespace nt = net::testing;
// The server's user list and the client's configuration both take this id, so the two ends agree.
constexpr const char* kId = "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Port 0 lets the system choose a free port, which the tests read back from the listener or
// server.
base::AddrPort local(uint16_t port) {
    return {*base::Addr::parse("127.0.0.1"), port};
}

// A server half on loopback plus what is needed to build outbounds that reach it. The log callback
// and env hold pointers into this object, so it has to stay in place while the server or an
// outbound is in use.
struct Lab {
    reality::X25519 key = reality::X25519::generate();
    std::unique_ptr<reality::Server> server;
    // Guards log, which the server's tasks append to while the test thread searches it.
    std::mutex mu;
    std::vector<std::string> log;
    net::Dialer dialer;
    // Points at dialer, which is therefore declared first and destroyed later.
    OutboundEnv env{&dialer, {}, {}};
    std::string xhttpMode;  // the stream over XHTTP in this mode, else raw TCP

    explicit Lab(std::string xhttp = {}) : xhttpMode(std::move(xhttp)) {
        nt::pki();
        reality::ServerOptions o;
        o.auth.key = key;
        o.auth.shortIds = {*reality::parseShortId("0123abcd")};
        o.auth.serverNames = {"localhost"};
        o.target = "127.0.0.1:9";
        auto logf = [this](const std::string& l) {
            std::lock_guard lk(mu);
            log.push_back(l);
        };
        reality::vless::Options vo{
            {*reality::vless::parseId(kId)}, *reality::Policy::parse({"127.0.0.1:*"}), {}, logf};
        if (xhttpMode.empty()) {
            o.handler = reality::vless::handler(vo);
        } else {
            reality::xhttp::Options xo;
            // The client's document spells this path "vl", without slashes, so the XHTTP tests
            // also depend on the outbound bringing it to this form.
            xo.path = "/vl/";
            xo.vless = vo;
            o.handler = reality::xhttp::handler(xo);
        }
        auto s = reality::Server::start(local(0), std::move(o));
        EXPECT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }

    // The server's tasks log here until it has stopped.
    ~Lab() {
        // log and mu are declared after server and so are destroyed before it. Stopping here keeps
        // a late log line from reaching a destroyed vector.
        if (server) server->stop();
    }

    // Assembles the client's JSON from pieces that must match the server: its actual port, the
    // shared id, the public half of its key, and the same transport as the server's handler. An
    // empty flow means plain VLESS.
    std::unique_ptr<Outbound> outbound(const std::string& flow, Xudp xudp = {}) {
        std::string doc =
            R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
            std::to_string(server->addr().port()) + R"(,"users":[{"id":")" + kId +
            R"(","encryption":"none","flow":")" + flow + R"("}]}]},"streamSettings":{"network":")" +
            (xhttpMode.empty() ? "raw" : "xhttp") + R"(",)" +
            (xhttpMode.empty()
                 ? ""
                 : R"("xhttpSettings":{"path":"vl","mode":")" + xhttpMode + R"("},)") +
            R"("security":"reality","realitySettings":{"password":")" +
            base::base64Encode(key.pub, base::Base64::UrlRaw) +
            R"(","serverName":"localhost","shortId":"0123abcd","fingerprint":"chrome"}}})";
        auto ob = factory(xudp)(*base::json::parse(doc), env);
        EXPECT_TRUE(ob) << ob.error().message();
        return std::move(*ob);
    }

    // Matches any part of a line, so tests need not know the rest of the server's wording.
    bool logged(std::string_view what) {
        std::lock_guard lk(mu);
        for (auto& l : log)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
};

// An echo server on loopback.
struct Echo {
    // Declared before the thread, which starts during construction and uses it at once.
    std::unique_ptr<net::Listener> l = *net::Listener::listen(local(0));
    std::thread t{[this] {
        for (;;) {
            auto c = l->accept();
            if (!c) return;
            // The thread is detached and may outlive the Echo, so it captures only its own
            // connection and nothing of the enclosing object.
            std::thread([c = std::shared_ptr<net::Conn>(std::move(*c))] {
                uint8_t buf[65536];
                for (;;) {
                    auto n = c->read(buf);
                    // Either a failed read, which includes the peer's half close, or a failed
                    // write ends the loop. The closeWrite after it passes the end of stream back
                    // once everything read has been echoed.
                    if (!n || !c->write(std::span(buf, *n))) break;
                }
                (void)c->closeWrite();
            }).detach();
        }
    }};
    ~Echo() {
        // Closing the listener makes the blocked accept fail, which lets the thread return;
        // joining first would wait forever.
        l->close();
        t.join();
    }
};

// Runs handleTcp on one end of a pipe; the test gets the other end.
struct TcpRun {
    std::pair<net::ConnPtr, net::ConnPtr> p = streamPair();
    base::Status result;
    std::thread t;
    TcpRun(Outbound& ob, Destination d) {
        // Started in the constructor body, after the pipe and result exist. The outbound is held
        // by reference and must outlive this object.
        t = std::thread([&ob, this, d] {
            Session s{base::Context(), 1, d, std::nullopt, "tun"};
            result = ob.handleTcp(s, *p.second);
            // Lets a test that is still reading its end see the stream finish when the handler
            // returns, also when it returns early with an error.
            p.second->close();
        });
    }
    ~TcpRun() {
        // The pointer is null once a test has moved its end into a TLS connection; closing that
        // connection is then the test's job. The close has to come before the join, because it is
        // what makes handleTcp finish.
        if (p.first) p.first->close();
        t.join();
    }
};

// Test names can't be empty or contain hyphens, so the flow strings can't serve as names
// themselves.
std::string mode(const ::testing::TestParamInfo<std::string>& i) {
    return i.param.empty() ? "plain" : "vision";
}

class Tcp : public ::testing::TestWithParam<std::string> {};

TEST_P(Tcp, BulkByteExactWithHalfClose) {
    Lab lab;
    Echo echo;
    auto ob = lab.outbound(GetParam());
    TcpRun run(*ob, Destination::tcp(local(echo.l->addr().port())));
    Bytes data = base::randomBytes(8 << 20);
    // Writing gets a thread of its own because the echo returns while data is still going out.
    // With one thread, both directions could fill up and each side would wait for the other to
    // read.
    std::thread w([&] {
        EXPECT_TRUE(run.p.first->write(data));
        EXPECT_TRUE(run.p.first->closeWrite());
    });
    Bytes got;
    uint8_t buf[65536];
    for (;;) {
        auto n = run.p.first->read(buf);
        if (!n) {
            // The half close has to travel to the echo and back as an orderly end of stream; a
            // reset or another error here fails the test even if all bytes arrived.
            EXPECT_TRUE(n.error().is(base::kEndOfStream)) << n.error().message();
            break;
        }
        got.insert(got.end(), buf, buf + *n);
    }
    w.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(Flows, Tcp, ::testing::Values("", "xtls-rprx-vision"), mode);

// An application quiet for longer than the first-data wait: the header leaves
// with an empty padding block, and what the application sends later still
// arrives.
TEST(Vision, QuietStartThenData) {
    Lab lab;
    Echo echo;
    auto ob = lab.outbound("xtls-rprx-vision");
    TcpRun run(*ob, Destination::tcp(local(echo.l->addr().port())));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(run.p.first->write(base::asBytes("late")));
    std::string got;
    uint8_t buf[64];
    // A stream read may return fewer than the four bytes, so it repeats until they are there.
    while (got.size() < 4) {
        auto n = run.p.first->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, "late");
}

// An inner TLS 1.3 session through Vision to openssl s_server -rev (each line
// comes back reversed): after the handshake both ends copy the inner records
// directly, and later lines still arrive whole.
TEST(Vision, InnerTls13SwitchesToDirectCopy) {
    Lab lab;
    const auto& pki = nt::pki();
    uint16_t port = nt::freePort();
    nt::Child target({"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki.cert,
                      "-key", pki.key, "-rev", "-quiet", "-tls1_3"});
    ASSERT_TRUE(nt::waitForPort(port));
    auto ob = lab.outbound("xtls-rprx-vision");
    // The counters belong to the process and earlier tests may have raised them, so only the
    // difference is checked.
    auto before = directCounts();
    // On the heap so that it can be destroyed, and its thread joined, before the counters and the
    // log are examined.
    auto run = std::make_unique<TcpRun>(*ob, Destination::tcp(local(port)));
    tls::Config cfg;
    cfg.ServerName = "localhost";
    cfg.ALPN = std::vector<std::string>{"http/1.1"};
    // Takes over the test's end of the pipe: the inner session's records are now what the
    // application writes to the outbound.
    auto inner = tls::ClientConn::handshake(base::Context(), std::move(run->p.first), cfg);
    ASSERT_TRUE(inner) << inner.error().message();
    // Sends one line and reads until its reversal appears. Searching instead of comparing
    // tolerates the newline, which may arrive with this answer or with the next.
    auto line = [&](std::string text) {
        if (!(*inner)->write(base::asBytes(text + "\n"))) return std::string("<write failed>");
        std::string got;
        uint8_t buf[16384];
        std::string want(text.rbegin(), text.rend());
        while (got.find(want) == std::string::npos) {
            auto n = (*inner)->read(buf);
            if (!n) return got + "<" + n.error().message() + ">";
            got.append(reinterpret_cast<char*>(buf), *n);
        }
        return want;
    };
    EXPECT_EQ(line("first line"), "enil tsrif");
    EXPECT_EQ(line("second"), "dnoces");
    std::string big(12000, 'q');
    // The leading A makes the line differ from its own reversal; a run of one letter would match
    // even if it came back unreversed. At 12000 bytes the line is also longer than one padding
    // block could hold.
    big[0] = 'A';
    EXPECT_EQ(line(big), std::string(big.rbegin(), big.rend()));
    (*inner)->close();
    // The handler has returned once this completes, so both counts are final.
    run.reset();
    auto after = directCounts();
    // One connection adds exactly one to each count, however many records it copied.
    EXPECT_EQ(after.reads, before.reads + 1);
    EXPECT_EQ(after.writes, before.writes + 1);
    EXPECT_TRUE(lab.logged("direct copy from the client"));
    EXPECT_TRUE(lab.logged("direct copy to the client"));
}

// The application's side of a UDP flow: datagrams queued by the test, replies
// collected.
class FakeFlow final : public PacketConn {
  public:
    void push(Bytes d, base::AddrPort to) {
        std::lock_guard lk(mu_);
        in_.push_back({std::move(d), to});
        cv_.notify_all();
    }
    void end() {
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }
    base::Result<Datagram> readFrom(std::span<uint8_t> buf) override {
        std::unique_lock lk(mu_);
        for (;;) {
            // Interruption wins over queued datagrams, whereas end of stream is reported only once
            // the queue is empty. A test can therefore push and call end() at once without losing
            // anything.
            if (interrupted_) return base::fail(base::kCanceled);
            if (!in_.empty()) break;
            if (ended_) return base::fail(base::kEndOfStream);
            if (deadline_) {
                // Something may arrive just as the deadline passes. The state is checked again
                // under the lock, and a timeout is reported only if nothing changed; otherwise the
                // loop decides anew.
                if (cv_.wait_until(lk, *deadline_) == std::cv_status::timeout && in_.empty() &&
                    !ended_ && !interrupted_)
                    return base::fail(net::kIOTimeout);
            } else {
                cv_.wait(lk);
            }
        }
        auto [d, to] = std::move(in_.front());
        in_.pop_front();
        // The caller's buffer must be at least as large as the datagram, because the copy takes
        // its length from the datagram.
        std::copy(d.begin(), d.end(), buf.begin());
        return Datagram{d.size(), to};
    }
    base::Status writeTo(std::span<const uint8_t> p, const base::AddrPort& from) override {
        std::lock_guard lk(mu_);
        out_.push_back({Bytes(p.begin(), p.end()), from});
        cv_.notify_all();
        return {};
    }
    void interrupt() override {
        std::lock_guard lk(mu_);
        interrupted_ = true;
        cv_.notify_all();
    }
    void setReadDeadline(std::optional<base::SteadyTime> t) override {
        std::lock_guard lk(mu_);
        deadline_ = t;
    }
    // Waits for n replies.
    std::vector<std::pair<Bytes, base::AddrPort>> replies(size_t n) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return out_.size() >= n; });
        return out_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<Bytes, base::AddrPort>> in_;
    std::vector<std::pair<Bytes, base::AddrPort>> out_;
    bool ended_ = false, interrupted_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A UDP echo on loopback.
struct UdpEcho {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    std::thread t;
    UdpEcho() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The address was bound with port 0, so the port actually assigned has to be read back
        // before the thread starts and tests use it.
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            uint8_t buf[65536];
            for (;;) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n =
                    ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                // An empty datagram also gives 0 here and would end the echo, so tests have to
                // send at least one byte.
                if (n <= 0) return;
                // Reserved for the destructor; a test payload of exactly these four bytes would
                // stop the echo instead of being returned.
                if (n == 4 && std::memcmp(buf, "quit", 4) == 0) return;
                ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                         fl);
            }
        });
    }
    // Besides the shutdown, a datagram to its own port wakes a thread blocked in recvfrom. The
    // descriptor is closed only after the join, since the thread uses it until then.
    ~UdpEcho() {
        ::shutdown(fd, SHUT_RDWR);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(s, "quit", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
        t.join();
        ::close(fd);
    }
};

// Without Vision and full cone off, a flow is length-prefixed (command 2);
// with full cone on it goes as XUDP, and with Vision always. Replies come back
// naming the echo as their source; datagrams too large for their framing are
// dropped. Over XUDP one flow reaches a second address too (full cone).
TEST(Udp, FlowsBothFramings) {
    Lab lab;
    UdpEcho echo, echo2;
    // The three rows are length-prefixed packets, XUDP chosen by full cone, and XUDP under Vision.
    struct Case {
        std::string flow;
        bool coneOff;
    } cases[] = {{"", true}, {"", false}, {"xtls-rprx-vision", false}};
    for (auto& c : cases) {
        auto ob = lab.outbound(c.flow, {.fullCone = !c.coneOff});
        base::AddrPort to = local(echo.port);
        FakeFlow app;
        base::Status result;
        // handleUdp keeps running until the flow ends, so it needs a thread while the test pushes
        // and waits.
        std::thread t([&] {
            result = ob->handleUdp(
                Session{base::Context(), 2, Destination::udp(to), local(40000), "tun"}, app);
        });
        app.push(Bytes{'a', 'b'}, to);
        // The largest datagram of each framing, and one byte more (dropped).
        size_t most = c.coneOff ? 8190 : 8192 - 666;
        // The oversized datagram goes before the one that just fits. If it were let through, it
        // would be the second reply and the comparison with the y bytes would fail. For XUDP these
        // are 7527 and 7526 bytes.
        app.push(Bytes(most + 1, 'x'), to);
        app.push(Bytes(most, 'y'), to);
        auto r = app.replies(2);
        ASSERT_EQ(r.size(), 2u) << c.flow;
        EXPECT_EQ(r[0].first, (Bytes{'a', 'b'}));
        EXPECT_EQ(r[0].second, to);
        EXPECT_EQ(r[1].first, Bytes(most, 'y'));
        if (!c.coneOff) {
            // Full cone: the same flow reaches another address, which answers as itself.
            base::AddrPort to2 = local(echo2.port);
            app.push(Bytes{'c'}, to2);
            auto r2 = app.replies(3);
            ASSERT_EQ(r2.size(), 3u);
            EXPECT_EQ(r2[2].first, Bytes{'c'});
            EXPECT_EQ(r2[2].second, to2);
        }
        // The handler reads this as an orderly end and is expected to return success.
        app.end();
        t.join();
        EXPECT_TRUE(result) << result.error().message();
    }
    auto ob = lab.outbound("xtls-rprx-vision");
    FakeFlow app;
    // Called without a thread and without ending the flow: the refusal has to come before anything
    // is read, or this call would wait.
    auto st =
        ob->handleUdp(Session{base::Context(), 3, Destination::udp(local(443)), {}, "tun"}, app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Vision rejected UDP/443 traffic");
}

// The same VLESS inside XHTTP requests, in each mode the connect result may
// ask for: TCP byte-exact with half close and a UDP flow as XUDP.
class Xhttp : public ::testing::TestWithParam<std::string> {};

TEST_P(Xhttp, TcpAndXudpInsideRequests) {
    Lab lab(GetParam());
    Echo echo;
    UdpEcho uecho;
    auto ob = lab.outbound("");
    {
        // The inner scope closes the TCP session and joins its thread before the UDP part starts
        // on the same outbound.
        TcpRun run(*ob, Destination::tcp(local(echo.l->addr().port())));
        Bytes data = base::randomBytes(8 << 20);
        std::thread w([&] {
            EXPECT_TRUE(run.p.first->write(data));
            EXPECT_TRUE(run.p.first->closeWrite());
        });
        Bytes got;
        uint8_t buf[65536];
        for (;;) {
            auto n = run.p.first->read(buf);
            if (!n) break;
            got.insert(got.end(), buf, buf + *n);
        }
        w.join();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
    base::AddrPort to = local(uecho.port);
    FakeFlow app;
    base::Status result;
    std::thread t([&] {
        result = ob->handleUdp(
            Session{base::Context(), 2, Destination::udp(to), local(40000), "tun"}, app);
    });
    app.push(Bytes{'u', 'd', 'p'}, to);
    auto r = app.replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, (Bytes{'u', 'd', 'p'}));
    EXPECT_EQ(r[0].second, to);
    app.end();
    t.join();
    EXPECT_TRUE(result) << result.error().message();

    // Vision needs the TLS connection itself, which XHTTP does not give.
    auto vision = lab.outbound("xtls-rprx-vision");
    // The call is expected to fail at once, so it runs on the test's own thread with a bare pipe
    // instead of a TcpRun.
    auto [mine, theirs] = streamPair();
    auto refused = vision->handleTcp(
        Session{base::Context(), 3, Destination::tcp(local(echo.l->addr().port())), {}, "tun"},
        *theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Vision only supports TLS and REALITY directly for now.");
}

INSTANTIATE_TEST_SUITE_P(Modes, Xhttp,
                         ::testing::Values("auto", "stream-one", "stream-up", "packet-up"),
                         [](const auto& i) {
                             // Hyphens are not allowed in test names, so "stream-one" becomes
                             // "streamone".
                             std::string n = i.param;
                             std::erase(n, '-');
                             return n;
                         });

}  // namespace
}  // namespace ovrin::proxy::vless
