// The REALITY client's settings, its sealed session id as a server opens it,
// and its behaviour when a real certificate comes back (nghttpd as the site).
#include <gtest/gtest.h>

#include <algorithm>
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

// The result goes back unchecked, so the same helper serves accepted settings and the refusals
// whose error text is compared.
base::Result<Config> settings(const std::string& json) {
    auto v = base::json::parse(json);
    EXPECT_TRUE(v) << json;
    return clientConfig(*v);
}

// A server key pair: the public half as the settings carry it.
struct ServerKey {
    // A fresh pair for each object. The private half stays here so a test can derive the server's
    // side of the secret.
    tls::KeyShare key = *tls::makeShare(tls::kX25519);
    // URL alphabet without padding: the 32 key bytes become 43 characters.
    std::string password() const { return base::base64Encode(key.pub, base::Base64::UrlRaw); }
};

base::Result<net::ConnPtr> dial(uint16_t port) {
    return net::Dialer{}.dial(base::Context(),
                              base::AddrPort(*base::Addr::parse("127.0.0.1"), port));
}

// Accepts one connection, keeps the first record (the ClientHello) and hangs up.
struct HelloCatcher {
    // Declared before srv, so it exists before the handler can write to it. The handler fills it,
    // so call srv.join() before reading it.
    tls::Bytes hello;
    nt::PlainServer srv{[this](nt::Socket& c) {
        tls::Bytes buf;
        uint8_t chunk[4096];
        // A record is a 5-byte header whose bytes 3 and 4 hold the body length, high byte first:
        // 02 00 means 512, so reading goes on until 517 bytes are in. The first size test keeps
        // buf[3] and buf[4] from being read before they arrive.
        while (buf.size() < 5 || buf.size() < 5u + (buf[3] << 8 | buf[4])) {
            long r = c.read(chunk, sizeof chunk);
            if (r <= 0) break;
            buf.insert(buf.end(), chunk, chunk + r);
        }
        // Without the record header, index 0 is the handshake message type, and the offsets in the
        // tests below count from there. If the peer sent no body, hello stays empty.
        if (buf.size() > 5) hello.assign(buf.begin() + 5, buf.end());
    }};
    const uint16_t port = srv.port;
};

}  // namespace

TEST(Settings, BuildsAndRefuses) {
    ServerKey k;
    std::string pw = "\"password\":\"" + k.password() + "\"";
    auto c = settings("{" + pw + ",\"fingerprint\":\"Firefox\",\"serverName\":\"example.com\"}");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Fingerprint, "firefox");
    EXPECT_EQ(c->PublicKey, k.key.pub);
    EXPECT_EQ(c->ServerName, "example.com");
    EXPECT_EQ(c->SpiderX, "/");
    EXPECT_EQ(c->ShortId, (std::array<uint8_t, 8>{}));

    // The older key name is read only when "password" is empty.
    auto old = settings("{\"publicKey\":\"" + k.password() + "\"}");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->PublicKey, k.key.pub);

    c = settings("{" + pw + ",\"shortId\":\"0123456789abcdef\"}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ShortId, (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    c = settings("{" + pw + ",\"shortId\":\"ab\"}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ShortId, (std::array<uint8_t, 8>{0xab}));

    c = settings("{" + pw + ",\"spiderX\":\"/?p=10-20&r=1000&x=1\"}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->SpiderX, "/?x=1");
    EXPECT_EQ(c->SpiderY, (std::array<int64_t, 10>{10, 20, 0, 0, 0, 0, 0, 0, 1000, 1000}));
    c = settings("{" + pw + ",\"spiderX\":\"/path?c=x-3&t=2&z=a%20b\"}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->SpiderX, "/path?z=a+b");
    EXPECT_EQ(c->SpiderY, (std::array<int64_t, 10>{0, 0, 0, 3, 2, 2, 0, 0, 0, 0}));
    // Each end is held to its range's bounds.
    c = settings("{" + pw + ",\"spiderX\":\"/?p=99999999&c=5-1000000&t=-3&i=0-9999999&r=99999\"}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->SpiderY,
              (std::array<int64_t, 10>{8192, 8192, 5, 8, 0, 0, 0, 60000, 30000, 30000}));

    struct Bad {
        std::string json, error;
    };
    std::vector<Bad> bad = {
        {"{\"fingerprint\":\"unsafe\"," + pw + "}", "invalid \"fingerprint\": unsafe"},
        {"{\"fingerprint\":\"HelloGolang\"," + pw + "}", "invalid \"fingerprint\": hellogolang"},
        {"{\"fingerprint\":\"netscape\"," + pw + "}", "unknown \"fingerprint\": netscape"},
        {"{\"serverNames\":[\"a\"]," + pw + "}",
         "non-empty \"serverNames\", please use \"serverName\" instead"},
        {"{}", "empty \"password\""},
        {"{\"password\":\"a+b/\"}", "invalid \"password\": a+b/"},
        {"{\"shortIds\":[\"ab\"]," + pw + "}",
         "non-empty \"shortIds\", please use \"shortId\" instead"},
        {"{\"shortId\":\"0123456789abcdef01\"," + pw + "}",
         "too long \"shortId\": 0123456789abcdef01"},
        {"{\"shortId\":\"xyz\"," + pw + "}", "invalid \"shortId\": xyz"},
        {"{\"mldsa65Verify\":\"!!\"," + pw + "}", "invalid \"mldsa65Verify\": !!"},
        {"{\"spiderX\":\"path\"," + pw + "}", "invalid \"spiderX\": path"},
    };
    for (const auto& b : bad) {
        auto r = settings(b.json);
        ASSERT_FALSE(r) << b.json;
        EXPECT_EQ(r.error().message(), b.error);
    }
}

TEST(Settings, RandBetween) {
    for (int i = 0; i < 50; ++i) {
        // The range is half open, so 5 to 6 can give only 5, while an empty range gives its own
        // bound.
        EXPECT_EQ(RandBetween(5, 6), 5);
        EXPECT_EQ(RandBetween(0, 0), 0);
        int64_t v = RandBetween(10, 3);  // ends in either order
        EXPECT_GE(v, 3);
        EXPECT_LT(v, 10);  // the high end is never drawn
    }
}

// The client's X25519 public key from a ClientHello's key_share.
tls::Bytes x25519Share(const tls::Bytes& hello) {
    // Skips the handshake header, one byte of type and three of length. The reads that follow pass
    // over the version and random, the session id, the cipher suites and the compression methods,
    // to arrive at the extensions.
    tls::Reader r(tls::View(hello).subspan(4));
    r.bytes(2 + 32);
    r.vec(1);
    r.vec(2);
    r.vec(1);
    tls::Reader ex(r.vec(2));
    while (!ex.empty()) {
        uint16_t t = ex.u16();
        tls::Reader body(ex.vec(2));
        // 0x0033 is key_share. The body has already been taken from ex, so continue lands on the
        // next extension.
        if (t != 0x0033) continue;
        tls::Reader list(body.vec(2));
        while (!list.empty()) {
            uint16_t g = list.u16();
            tls::View k = list.vec(2);
            // Browser-like hellos may offer several groups; entries for the others are read and
            // passed over.
            if (g == tls::kX25519) return {k.begin(), k.end()};
        }
    }
    return {};
}

TEST(SessionId, SealedWithTheRawHelloAsAssociatedData) {
    // The fingerprints shape the hello differently, but the session id must sit at the same offset
    // in each.
    for (std::string fp : {"chrome", "firefox", "safari", "randomized"}) {
        SCOPED_TRACE(fp);
        ServerKey k;
        auto cfg = settings("{\"password\":\"" + k.password() + "\",\"fingerprint\":\"" + fp +
                            "\",\"shortId\":\"a1b2c3\",\"serverName\":\"example.com\"}");
        ASSERT_TRUE(cfg);
        tls::Bytes hello;
        {
            HelloCatcher server;
            auto conn = dial(server.port);
            ASSERT_TRUE(conn);
            // A fixed clock makes the time inside the sealed id predictable.
            Env env{.Now = [] { return base::Time::fromUnix(0x6a0b0c0d); }};
            auto r = RealityClient(std::move(*conn), *cfg, base::Context(), "127.0.0.1", env);
            // The catcher hangs up after the hello, so failure is the expected end here; only the
            // captured bytes matter.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "tls: connection closed during the handshake");
            server.srv.join();
            hello = server.hello;
        }
        ASSERT_GT(hello.size(), 71u);
        // The session id's length byte follows 4 bytes of header, 2 of version and 32 of random,
        // so the id itself takes up offsets 39 to 70.
        ASSERT_EQ(hello[38], 32);
        // What the server does: the same X25519 secret, the same key.
        auto shared = tls::x25519(k.key.x25519Private, x25519Share(hello));
        ASSERT_TRUE(shared);
        // The hello's random does two jobs: its first 20 bytes salt the key derivation and its
        // last 12 are the nonce.
        tls::View random(hello.data() + 6, 32);
        tls::Bytes auth =
            tls::hkdfExpand(tls::HashKind::Sha256,
                            tls::hkdfExtract(tls::HashKind::Sha256, random.first(20), *shared),
                            base::asBytes("REALITY"), 32);
        // The seal cannot cover its own output, so the associated data is the hello with the
        // session id zeroed.
        tls::Bytes aad = hello;
        std::fill(aad.begin() + 39, aad.begin() + 71, 0);
        tls::Aead aead(tls::kAes256Gcm, auth, random.subspan(20, 12));
        tls::Bytes plain;
        ASSERT_TRUE(aead.open(0, aad, tls::View(hello).subspan(39, 32), plain));
        // 16 bytes of plaintext and a 16-byte tag fill the 32-byte id. Bytes 4 to 7 are the Env
        // clock, high byte first, and bytes 8 to 15 the short id a1b2c3 padded with zeros.
        EXPECT_EQ(plain, (tls::Bytes{26, 11, 9, 0, 0x6a, 0x0b, 0x0c, 0x0d, 0xa1, 0xb2, 0xc3, 0, 0,
                                     0, 0, 0}));
        // Any other byte of the hello breaks the seal.
        aad[100] ^= 1;
        EXPECT_FALSE(aead.open(0, aad, tls::View(hello).subspan(39, 32), plain));
    }
}

TEST(SessionId, UnusablePublicKeyAndUnknownFingerprint) {
    Config cfg;
    // One byte short of an X25519 key.
    cfg.PublicKey = tls::Bytes(31, 1);
    HelloCatcher server;
    auto conn = dial(server.port);
    ASSERT_TRUE(conn);
    auto r = RealityClient(std::move(*conn), cfg, base::Context(), "127.0.0.1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("REALITY: nil publicKey: ")) << r.error().message();
    // The key is still unusable, so getting the fingerprint error shows that the fingerprint is
    // looked up first.
    cfg.Fingerprint = "netscape";
    auto conn2 = dial(server.port);
    // The catcher serves one connection, so the second dial may fail. Null is passed then, as this
    // refusal does not need a working connection.
    r = RealityClient(conn2 ? std::move(*conn2) : nullptr, cfg, base::Context(), "127.0.0.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "REALITY: failed to get fingerprint");
}

TEST(RealCertificate, CrawlsTheSiteThenFails) {
    const auto& p = nt::pki();
    std::string root = p.dir + "/site";
    std::filesystem::create_directories(root);
    {
        // Beside the links that matter, more than the crawler keeps: 400 paths
        // and one too long to learn.
        std::ofstream index(root + "/index.html");
        index << "<html><a href=\"/about\">a</a> <a href=\"https://localhost/news\">n</a>"
                 " <a href=\"/style.css\">s</a> <a href=\"http://other.example/x\">o</a>";
        for (int i = 0; i < 400; ++i) index << "<a href=\"/p" << i << "\">p</a>";
        index << "<a href=\"/" << std::string(2000, 'z') << "\">long</a></html>";
    }
    std::ofstream(root + "/about") << "<a href=\"/team\">t</a>";
    uint16_t port = nt::freePort();
    nt::Child site({"nghttpd", "-a", "127.0.0.1", "-d", root, std::to_string(port), p.key, p.cert});
    ASSERT_TRUE(nt::waitForPort(port));

    ServerKey k;
    auto cfg = settings("{\"password\":\"" + k.password() +
                        "\",\"serverName\":\"localhost\",\"spiderX\":\"/?c=1-1&t=2-2&r=300\"}");
    ASSERT_TRUE(cfg);
    auto conn = dial(port);
    ASSERT_TRUE(conn);
    std::vector<std::string> logged;
    Env env{.Error = [&](const std::string& s) { logged.push_back(s); }};
    auto start = base::SteadyClock::now();
    auto r = RealityClient(std::move(*conn), *cfg, base::Context(), "127.0.0.1", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "REALITY: processed invalid connection");
    EXPECT_GE(base::SteadyClock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(logged, std::vector<std::string>{
                          "REALITY: received real certificate (potential MITM or redirection)"});
    // The crawler read the page over the same session and learnt its links:
    // site paths with the base cut off, nothing with a dot.
    // (The extra crawler may also have reached "/team" through "/about".)
    auto learnt = [] {
        auto k = knownPaths("localhost");
        return std::vector<std::string>(k.begin(), k.begin() + std::min<size_t>(k.size(), 3));
    };
    std::vector<std::string> want = {"/", "/about", "/news"};
    auto deadline = base::SteadyClock::now() + std::chrono::seconds(5);
    while (learnt() != want && base::SteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(learnt(), want);
    for (const auto& path : knownPaths("localhost")) EXPECT_EQ(path.find('.'), std::string::npos);
    auto known = knownPaths("localhost");
    EXPECT_EQ(known.size(), 256u);
    EXPECT_EQ(std::ranges::count_if(known, [](const auto& k) { return k.size() > 1024; }), 0);

    // A certificate that fails the ordinary check fails the handshake itself.
    auto conn2 = dial(port);
    ASSERT_TRUE(conn2);
    cfg->ServerName = "example.com";
    r = RealityClient(std::move(*conn2), *cfg, base::Context(), "127.0.0.1", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tls: certificate is not valid for example.com");
}
