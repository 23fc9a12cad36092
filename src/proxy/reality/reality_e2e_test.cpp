// Our REALITY client against the lab's REALITY server (tools/reality-server)
// with nghttpd as the camouflage site behind it, all on loopback.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "net/net_testing.hpp"
#include "proxy/reality/client.hpp"
#include "tls/crypto.hpp"

using namespace ovrin;
using namespace ovrin::proxy::reality;
namespace nt = ovrin::net::testing;

namespace {

base::Result<net::ConnPtr> dial(uint16_t port) {
    return net::Dialer{}.dial(base::Context(),
                              base::AddrPort(*base::Addr::parse("127.0.0.1"), port));
}

std::string b64(const tls::Bytes& b) {
    return base::base64Encode(b, base::Base64::UrlRaw);
}

// nghttpd on the test PKI's "localhost" leaf, and the REALITY server in
// front of it with an echo handler.
struct Lab {
    // One key pair per lab: the private half goes into the server's file, the public half reaches
    // the client as "password" in settings().
    tls::KeyShare key = *tls::makeShare(tls::kX25519);
    uint16_t sitePort = nt::freePort();
    uint16_t port = nt::freePort();
    std::unique_ptr<nt::Child> site, server;
    std::string siteCert;

    Lab() {
        const auto& p = nt::pki();
        std::string root = p.dir + "/e2e-site";
        std::filesystem::create_directories(root);
        // The temporary stream closes at the end of the statement, so the page is on disk before
        // nghttpd starts. Its one link is what the crawler test later looks for.
        std::ofstream(root + "/index.html") << "<a href=\"/about\">about</a>";
        site = std::make_unique<nt::Child>(std::vector<std::string>{
            "nghttpd", "-a", "127.0.0.1", "-d", root, std::to_string(sitePort), p.key, p.cert});
        std::string cfg = p.dir + "/reality-" + std::to_string(port) + ".json";
        // The short id and server name here have to match those in settings(), or every client
        // would be treated as a stranger.
        std::ofstream(cfg) << "{\"listen\":\"127.0.0.1:" << port << "\",\"privateKey\":\""
                           << b64(key.x25519Private)
                           << "\",\"shortIds\":[\"0123456789abcdef\"],\"serverNames\":"
                              "[\"localhost\"],\"target\":\"127.0.0.1:"
                           << sitePort << "\",\"maxTimeDiff\":60000,\"handler\":\"echo\"}";
        chmod(cfg.c_str(), 0600);
        server = std::make_unique<nt::Child>(
            std::vector<std::string>{REALITY_SERVER_BIN, "-config", cfg});
        // Both ports must accept connections before a test dials. EXPECT is used because gtest's
        // ASSERT macros cannot return from a constructor; a failure is recorded and the test goes
        // on.
        EXPECT_TRUE(nt::waitForPort(sitePort));
        EXPECT_TRUE(nt::waitForPort(port));
        std::ifstream f(p.cert);
        siteCert.assign(std::istreambuf_iterator<char>(f), {});
    }

    // The extra text is placed before the closing brace, so it has to start with a comma, as in
    // ,"fingerprint":"edge". The results are used unchecked: it must leave valid JSON and settings
    // that clientConfig accepts.
    Config settings(const std::string& extra = "") const {
        auto v = base::json::parse("{\"password\":\"" + b64(key.pub) +
                                   "\",\"serverName\":\"localhost\",\"shortId\":"
                                   "\"0123456789abcdef\"" +
                                   extra + "}");
        return *clientConfig(*v);
    }
};

// Sends the whole message, then reads until as many bytes have come back, since one read may
// deliver only a part. Errors are returned as text, so a failed comparison shows the cause.
std::string echo(net::Conn& c, std::string_view msg) {
    if (!c.write(msg)) return "<write failed>";
    std::string got;
    uint8_t buf[4096];
    while (got.size() < msg.size()) {
        auto n = c.read(buf);
        if (!n) return "<read: " + n.error().message() + ">";
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got;
}

}  // namespace

TEST(RealityServer, GenuineHelloIsAuthenticated) {
    Lab lab;
    // All fingerprints use the same server, each on a new connection, and SCOPED_TRACE names the
    // one that failed.
    for (std::string fp : {"chrome", "firefox", "safari", "edge", "qq", "randomized"}) {
        SCOPED_TRACE(fp);
        auto conn = dial(lab.port);
        ASSERT_TRUE(conn);
        auto r = RealityClient(std::move(*conn), lab.settings(",\"fingerprint\":\"" + fp + "\""),
                               base::Context(), "127.0.0.1");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(echo(**r, "through the tunnel"), "through the tunnel");
        // The Ed25519 certificate was taken on the strength of its HMAC.
        EXPECT_EQ((*r)->tls().client().peerCertificates().size(), 1u);
        // A TLS record holds at most 16384 bytes of plaintext, so this message needs at least 13
        // records each way and tests splitting and joining.
        std::string big(200000, 'v');
        EXPECT_EQ(echo(**r, big), big);
        ASSERT_TRUE((*r)->tls().keyUpdate(true));
        // The echo passes only if both directions still decrypt once the keys have changed.
        EXPECT_EQ(echo(**r, "after update"), "after update");
    }
}

TEST(RealityServer, HybridOnlyHelloUsesItsX25519Half) {
    // A Chrome-like hello whose only share is X25519MLKEM768: the REALITY
    // secret comes from its X25519 half; this server then asks for X25519
    // with a HelloRetryRequest, and the second hello keeps the sealed id.
    Lab lab;
    auto spec = tls::helloFor("chrome");
    // Only the shares are replaced. The groups still list X25519, which is what allows the server
    // to ask for it in a retry.
    spec->KeyShares = {tls::kGrease, tls::kX25519MlKem768};
    auto conn = dial(lab.port);
    ASSERT_TRUE(conn);
    auto r = RealityClient(std::move(*conn), lab.settings(), base::Context(), "127.0.0.1",
                           Env{.Hello = spec});
    ASSERT_TRUE(r) << r.error().message();
    // Without this check the test would also pass if the server took the hybrid share directly and
    // the retry never happened.
    EXPECT_TRUE((*r)->tls().client().retried());
    EXPECT_EQ((*r)->tls().client().group(), tls::kX25519);
    EXPECT_EQ(echo(**r, "hybrid"), "hybrid");

    // Without any X25519 key the client cannot take part at all.
    spec->Groups = {tls::kSecp256r1};
    // Groups and shares change together, because TLS 1.3 allows a share only for a group that the
    // hello also lists.
    spec->KeyShares = {tls::kSecp256r1};
    auto conn2 = dial(lab.port);
    ASSERT_TRUE(conn2);
    auto none = RealityClient(std::move(*conn2), lab.settings(), base::Context(), "127.0.0.1",
                              Env{.Hello = spec});
    ASSERT_FALSE(none);
    // The settings name no fingerprint, so the message speaks of the default, chrome, although the
    // hello came from the caller.
    EXPECT_EQ(none.error().message(),
              "Current fingerprint chrome 156 does not support TLS 1.3, REALITY handshake "
              "cannot establish.");
}

TEST(RealityServer, OthersMeetTheSiteAndItsRealCertificate) {
    Lab lab;
    auto other = *tls::makeShare(tls::kX25519);
    struct Case {
        std::string name;
        Config cfg;
        Env env;
    };
    Config wrongId = lab.settings();
    // The remaining five bytes become zero, which gives a well-formed id that the server does not
    // list.
    wrongId.ShortId = {1, 2, 3};
    Config otherKey = lab.settings();
    // A valid X25519 key from a different pair: the client's exchange succeeds locally but yields
    // a secret that the server does not share.
    otherKey.PublicKey = other.pub;
    // A clock an hour off (ahead: the test certificates were made just now).
    Env stale{.Now = [] { return base::systemNow().add(std::chrono::hours(1)); }};
    std::vector<Case> cases = {
        {"wrong short id", wrongId, {}},
        {"stale time", lab.settings(), stale},
        {"other server key", otherKey, {}},
    };
    // Each case spoils one thing only, and the outcome must be the same for all three: a failed
    // connection, the same message and a single logged line.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = dial(lab.port);
        ASSERT_TRUE(conn);
        std::vector<std::string> logged;
        c.env.Error = [&](const std::string& s) { logged.push_back(s); };
        auto r = RealityClient(std::move(*conn), c.cfg, base::Context(), "127.0.0.1", c.env);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "REALITY: processed invalid connection");
        EXPECT_EQ(logged.size(), 1u);
    }
    // The crawler browsed the site behind the server.
    auto deadline = base::SteadyClock::now() + std::chrono::seconds(5);
    // The default SpiderX is "/", which serves index.html; its link adds "/about" to the list that
    // the process keeps for "localhost". Any one of the three crawls is enough.
    auto has = [] {
        auto k = knownPaths("localhost");
        return std::find(k.begin(), k.end(), "/about") != k.end();
    };
    while (!has() && base::SteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(has());

    // A plain browser (no REALITY marker) completes with the site itself.
    auto conn = dial(lab.port);
    ASSERT_TRUE(conn);
    auto plain = tls::ClientConn::handshake(base::Context(), std::move(*conn),
                                            tls::Config{.ServerName = "localhost"});
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ((*plain)->client().alpn(), "h2");
    const auto& der = (*plain)->client().peerCertificates().at(0);
    // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate variable.
    const uint8_t* p = der.data();
    X509* got = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(got, nullptr);
    // The BIO reads siteCert in place without copying it, so the string has to outlive the BIO.
    BIO* bio = BIO_new_mem_buf(lab.siteCert.data(), static_cast<int>(lab.siteCert.size()));
    X509* want = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // X509_cmp gives 0 for equal certificates: the one received through the REALITY server's port
    // is the one nghttpd was started with.
    EXPECT_EQ(X509_cmp(got, want), 0);
    X509_free(got);
    X509_free(want);
    BIO_free(bio);
}
