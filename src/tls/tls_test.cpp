// The TLS 1.3 client against OpenSSL's own server (openssl s_server).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/conn.hpp"
#include "net/net_testing.hpp"
#include "net/sockets.hpp"
#include "tls/conn.hpp"

using namespace ovrin;
using namespace ovrin::tls;
namespace nt = ovrin::net::testing;

namespace {

// openssl s_server on a port of its own, echoing lines reversed (-rev).
struct SServer {
    uint16_t port = nt::freePort();
    std::unique_ptr<nt::Child> child;
    explicit SServer(std::vector<std::string> extra, std::string cert = {}, std::string key = {}) {
        const auto& p = nt::pki();
        std::vector<std::string> argv = {"openssl", "s_server",
                                         "-quiet",  "-rev",
                                         "-accept", std::to_string(port),
                                         "-cert",   cert.empty() ? p.cert : cert,
                                         "-key",    key.empty() ? p.key : key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<nt::Child>(argv);
        EXPECT_TRUE(nt::waitForPort(port));
    }
};

base::Result<net::ConnPtr> dial(uint16_t port) {
    return net::Dialer{}.dial(base::Context(),
                              base::AddrPort(*base::Addr::parse("127.0.0.1"), port));
}

base::Result<std::unique_ptr<ClientConn>> connect(uint16_t port, Config cfg,
                                                  net::ConnPtr conn = nullptr) {
    if (!conn) {
        auto c = dial(port);
        if (!c) return base::fail(c.error());
        conn = std::move(*c);
    }
    if (cfg.ServerName.empty()) cfg.ServerName = "localhost";
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::seconds(10));
    auto r = ClientConn::handshake(ctx, std::move(conn), std::move(cfg));
    cancel();
    return r;
}

// Sends a line and reads the server's reversed copy.
std::string echo(ClientConn& c, const std::string& line) {
    if (!c.write(line + "\n")) return "<write failed>";
    std::string got;
    uint8_t buf[256];
    while (got.find('\n') == std::string::npos) {
        auto n = c.read(buf);
        if (!n) return "<read: " + n.error().message() + ">";
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got;
}

std::string reversed(std::string s) {
    return {s.rbegin(), s.rend()};
}

// A leaf with an RSA key, signed by the test CA, for RSA-PSS signatures.
std::pair<std::string, std::string> rsaLeaf() {
    const auto& p = nt::pki();
    auto f = [&](const char* n) { return p.dir + "/" + n; };
    std::string cert = f("rsa.pem"), key = f("rsa.key");
    if (!std::filesystem::exists(cert)) {
        EXPECT_EQ(nt::run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                           "-out", f("rsa.csr"), "-subj", "/CN=localhost"}),
                  0);
        EXPECT_EQ(nt::run({"openssl", "x509", "-req", "-in", f("rsa.csr"), "-CA", p.caCert,
                           "-CAkey", f("ca.key"), "-CAcreateserial", "-out", cert, "-days", "2",
                           "-extfile", f("ext.cnf")}),
                  0);
    }
    return {cert, key};
}

// A stream that flips one bit of the next read once armed.
class Tamper final : public net::Conn {
  public:
    explicit Tamper(net::ConnPtr inner) : inner_(std::move(inner)) {}
    std::atomic<bool> armed{false};
    base::Result<size_t> read(std::span<uint8_t> buf) override {
        auto n = inner_->read(buf);
        if (n && *n > 0 && armed.exchange(false)) buf[*n - 1] ^= 1;
        return n;
    }
    base::Status write(std::span<const uint8_t> d) override { return inner_->write(d); }
    base::Status closeWrite() override { return inner_->closeWrite(); }
    void close() override { inner_->close(); }
    void interrupt() override { inner_->interrupt(); }
    void setReadDeadline(std::optional<base::SteadyTime> t) override { inner_->setReadDeadline(t); }
    void setWriteDeadline(std::optional<base::SteadyTime> t) override {
        inner_->setWriteDeadline(t);
    }
    std::optional<base::AddrPort> localAddr() const override { return inner_->localAddr(); }
    std::optional<base::AddrPort> remoteAddr() const override { return inner_->remoteAddr(); }

  private:
    net::ConnPtr inner_;
};

}  // namespace

TEST(Handshake, SuitesGroupsAndRetry) {
    struct Case {
        std::string fingerprint, suite, groups;
        uint16_t wantSuite, wantGroup;
        bool wantRetry;
    };
    // Chrome offers shares for X25519MLKEM768 and X25519 only, Firefox also
    // for P-256: a server that wants P-256 or P-384 answers Chrome with a
    // HelloRetryRequest.
    std::vector<Case> cases = {
        {"chrome", "TLS_AES_128_GCM_SHA256", "X25519", kAes128Gcm, kX25519, false},
        {"chrome", "TLS_AES_256_GCM_SHA384", "P-384", kAes256Gcm, kSecp384r1, true},
        {"chrome", "TLS_CHACHA20_POLY1305_SHA256", "P-256", kChaCha20Poly1305, kSecp256r1, true},
        {"firefox", "TLS_AES_256_GCM_SHA384", "P-256", kAes256Gcm, kSecp256r1, false},
        {"firefox", "TLS_CHACHA20_POLY1305_SHA256", "P-521", kChaCha20Poly1305, kSecp521r1, true},
        {"firefox", "TLS_AES_128_GCM_SHA256", "ffdhe2048", kAes128Gcm, kFfdhe2048, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerprint + " " + c.suite + " " + c.groups);
        SServer s({"-ciphersuites", c.suite, "-groups", c.groups});
        auto conn = connect(s.port, Config{.Hello = helloFor(c.fingerprint)});
        ASSERT_TRUE(conn) << conn.error().message();
        EXPECT_EQ((*conn)->client().cipherSuite(), c.wantSuite);
        EXPECT_EQ((*conn)->client().group(), c.wantGroup);
        EXPECT_EQ((*conn)->client().retried(), c.wantRetry);
        EXPECT_EQ(echo(**conn, "hello there"), reversed("hello there") + "\n");
    }
}

TEST(Handshake, AlpnRsaPssAndKeyUpdate) {
    {
        // A server that asks for a client certificate gets an empty one.
        SServer s({"-alpn", "h2", "-verify", "1"});
        auto conn = connect(s.port, {});
        ASSERT_TRUE(conn) << conn.error().message();
        EXPECT_EQ((*conn)->client().alpn(), "h2");
        EXPECT_EQ(echo(**conn, "no cert"), reversed("no cert") + "\n");
    }
    auto [cert, key] = rsaLeaf();
    SServer s({"-alpn", "http/1.1"}, cert, key);
    auto conn = connect(s.port, {});
    ASSERT_TRUE(conn) << conn.error().message();
    auto& c = **conn;
    EXPECT_EQ(c.client().alpn(), "http/1.1");
    EXPECT_EQ(echo(c, "before"), reversed("before") + "\n");
    // Our update asks the server for one of its own: both directions move on.
    ASSERT_TRUE(c.keyUpdate(true));
    EXPECT_EQ(echo(c, "after one"), reversed("after one") + "\n");
    EXPECT_EQ(c.client().peerKeyUpdates(), 1);
    ASSERT_TRUE(c.keyUpdate(false));
    ASSERT_TRUE(c.keyUpdate(true));
    EXPECT_EQ(echo(c, "after three"), reversed("after three") + "\n");
    EXPECT_EQ(c.client().peerKeyUpdates(), 2);
}

TEST(Handshake, Refusals) {
    const auto& p = nt::pki();
    {
        SServer s({}, p.untrustedCert, p.untrustedKey);
        auto conn = connect(s.port, {});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message(), "tls: certificate not trusted: self-signed certificate");
    }
    {
        SServer s({});
        auto conn = connect(s.port, Config{.ServerName = "example.com"});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message(), "tls: certificate is not valid for example.com");
    }
    {
        // One that requires it says so with an alert, which the next read names.
        SServer s({"-Verify", "1"});
        auto conn = connect(s.port, {});
        ASSERT_TRUE(conn) << conn.error().message();
        EXPECT_EQ(echo(**conn, "x"), "<read: tls: remote error: certificate_required>");
    }
    {
        SServer s({"-tls1_2"});
        auto conn = connect(s.port, {});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message(), "tls: server chose TLS 1.2; only TLS 1.3 is supported");
    }
    {
        // The server sees our refusal as an alert, not as a hang-up.
        SServer s({"-ciphersuites", "TLS_AES_128_GCM_SHA256"});
        auto conn =
            connect(s.port, Config{.Hello = helloFor("firefox"),
                                   .Verify = [](std::span<const Bytes>) -> base::Result<Verdict> {
                                       return base::fail("not this one");
                                   }});
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message(), "not this one");
    }
    {
        SServer s({});
        auto raw = dial(s.port);
        ASSERT_TRUE(raw);
        auto* tamper = new Tamper(std::move(*raw));
        auto conn = connect(s.port, {}, net::ConnPtr(tamper));
        ASSERT_TRUE(conn) << conn.error().message();
        ASSERT_TRUE((*conn)->write(std::string_view("abc\n")));
        tamper->armed = true;
        uint8_t buf[64];
        auto n = (*conn)->read(buf);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message(), "tls: record authentication failed");
    }
}

TEST(Verify, ChainAgainstName) {
    const auto& p = nt::pki();
    std::string der = p.dir + "/leaf.der";
    ASSERT_EQ(nt::run({"openssl", "x509", "-in", p.cert, "-outform", "DER", "-out", der}), 0);
    std::ifstream f(der, std::ios::binary);
    Bytes leaf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Bytes> certs{leaf};
    struct Case {
        std::string name, want;
    } cases[] = {
        {"localhost", ""},
        {"example.com", "tls: certificate is not valid for example.com"},
        // An empty name must not turn the host check off.
        {"", "tls: no server name to check the certificate against"},
    };
    for (const auto& c : cases) {
        auto st = verifyChain(certs, c.name, base::systemNow());
        EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
    }
}

TEST(Handshake, HookReplacesTheChainCheck) {
    const auto& p = nt::pki();
    SServer s({}, p.untrustedCert, p.untrustedKey);
    size_t seen = 0;
    auto conn = connect(
        s.port, Config{.Verify = [&](std::span<const Bytes> certs) -> base::Result<Verdict> {
            seen = certs.size();
            return Verdict{};
        }});
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ((*conn)->client().peerCertificates().size(), 1u);
    EXPECT_EQ(echo(**conn, "ok"), "ko\n");
}

TEST(Handshake, FullDuplexWithKeyUpdatesFromTwoThreads) {
    SServer s({});
    auto conn = connect(s.port, {});
    ASSERT_TRUE(conn) << conn.error().message();
    auto& c = **conn;
    constexpr int kLines = 120;
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) {
            ASSERT_TRUE(c.write("line " + std::to_string(i) + "\n"));
            // Each asks the server for an update of its own, which the
            // reading thread takes and answers while this one writes on.
            // (s_server stalls about a second after each update, so few.)
            if (i % 40 == 20) {
                ASSERT_TRUE(c.keyUpdate(true));
            }
        }
    });
    std::string got;
    uint8_t buf[4096];
    int lines = 0;
    while (lines < kLines) {
        auto n = c.read(buf);
        ASSERT_TRUE(n) << n.error().message();
        got.append(reinterpret_cast<char*>(buf), *n);
        lines = static_cast<int>(std::count(got.begin(), got.end(), '\n'));
    }
    writer.join();
    EXPECT_EQ(got.substr(0, got.find('\n')), reversed("line 0"));
    EXPECT_EQ(c.client().peerKeyUpdates(), 3);
}

namespace {

// Bytes received and not yet read on a socket.
size_t queued(net::Handle h) {
#ifdef _WIN32
    u_long n = 0;
    ioctlsocket(static_cast<SOCKET>(h), FIONREAD, &n);
#else
    int n = 0;
    ioctl(static_cast<int>(h), FIONREAD, &n);
#endif
    return static_cast<size_t>(n);
}

}  // namespace

// The server's last answer and its close_notify are in the socket together
// (s_server -WWW then waits for ours): the read after the answer ends the
// stream instead of waiting on the socket.
TEST(Records, CloseNotifyBehindTheLastAnswerEndsTheStream) {
    const auto& p = nt::pki();
    std::string dir = p.dir + "/www-close";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/small") << "ok";
    uint16_t port = nt::freePort();
    nt::Child server({"openssl", "s_server", "-quiet", "-WWW", "-accept", std::to_string(port),
                      "-cert", p.cert, "-key", p.key},
                     dir);
    ASSERT_TRUE(nt::waitForPort(port));
    auto conn = connect(port, {});
    ASSERT_TRUE(conn) << conn.error().message();
    auto& c = **conn;
    ASSERT_TRUE(c.write(std::string_view("GET /small HTTP/1.0\r\n\r\n")));
    // Everything the server sends is in the socket before the first read.
    size_t held = 0;
    for (int i = 0, still = 0; i < 500 && still < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        size_t now = queued(c.raw().handle());
        still = now > 0 && now == held ? still + 1 : 0;
        held = now;
    }
    c.setReadDeadline(base::SteadyClock::now() + std::chrono::seconds(5));
    std::string got;
    uint8_t buf[4096];
    base::Result<size_t> n;
    while ((n = c.read(buf))) got.append(reinterpret_cast<char*>(buf), *n);
    EXPECT_TRUE(n.error().is(base::kEndOfStream)) << n.error().message();
    EXPECT_TRUE(got.ends_with("ok")) << got;
}

// s_server answers each line in a record of its own. A read opens one record
// unless read-ahead is on; then one read opens every whole record received.
TEST(Records, ReadAheadOpensEveryWholeRecord) {
    SServer s({});
    auto conn = connect(s.port, {});
    ASSERT_TRUE(conn) << conn.error().message();
    auto& c = **conn;
    // The session tickets come before this answer, so they are out of the way.
    ASSERT_EQ(echo(c, "warm"), reversed("warm") + "\n");
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(100 + i) + "\n";
    ASSERT_TRUE(c.write(lines));
    // Every answer is in the socket: 20 records of 9 bytes, each with 22 of
    // framing, type and tag.
    size_t held = 0;
    for (int i = 0; i < 500 && held < 20 * 31; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = queued(c.raw().handle());
    }
    ASSERT_GE(held, 20u * 31);
    uint8_t buf[4096];
    auto one = c.read(buf);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *one), reversed("line 100") + "\n");
    c.setReadAhead(true);
    auto rest = c.read(buf);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, 19u * 9);
}
