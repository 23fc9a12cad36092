// Our browser hellos against ClientHellos captured from the browsers
// themselves (Debian's chromium 156 and firefox-esr 153, kept in testdata/):
// the same JA4 (and JA3 for Firefox, whose order is fixed), the same
// extension bodies apart from random values, and Chrome's shuffling.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "base/encoding.hpp"
#include "tls/hello.hpp"

using namespace ovrin;
using namespace ovrin::tls;

namespace {

struct Parsed {
    uint16_t legacy = 0;
    std::vector<uint16_t> ciphers;
    std::vector<std::pair<uint16_t, Bytes>> exts;
    const Bytes* ext(uint16_t t) const {
        for (const auto& [type, body] : exts)
            if (type == t) return &body;
        return nullptr;
    }
};

Parsed parse(const Bytes& hello) {
    Parsed p;
    Reader r(View(hello).subspan(4));
    p.legacy = r.u16();
    r.bytes(32);
    r.vec(1);
    Reader cs(r.vec(2));
    while (!cs.empty()) p.ciphers.push_back(cs.u16());
    r.vec(1);
    Reader ex(r.vec(2));
    while (!ex.empty()) {
        uint16_t t = ex.u16();
        View b = ex.vec(2);
        p.exts.emplace_back(t, Bytes(b.begin(), b.end()));
    }
    EXPECT_TRUE(r.done() && ex.done());
    return p;
}

std::vector<uint16_t> u16s(View b, int prefix) {
    Reader r(b);
    Reader l(r.vec(prefix));
    std::vector<uint16_t> out;
    while (!l.empty()) out.push_back(l.u16());
    return out;
}

std::string hex4(uint16_t v) {
    char b[5];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

std::string hashHex(const EVP_MD* md, const std::string& s, size_t chars) {
    uint8_t out[64];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
    return base::hexEncode(View(out, n)).substr(0, chars);
}

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

std::string ja4(const Parsed& p) {
    std::vector<std::string> ciphers, exts, sigs;
    for (uint16_t c : p.ciphers)
        if (!isGrease(c)) ciphers.push_back(hex4(c));
    size_t extCount = 0;
    for (const auto& [t, b] : p.exts) {
        if (isGrease(t)) continue;
        ++extCount;
        if (t != 0x0000 && t != 0x0010) exts.push_back(hex4(t));
    }
    std::string version = "12";
    if (const Bytes* sv = p.ext(0x002b))
        for (uint16_t v : u16s(*sv, 1))
            if (v == 0x0304) version = "13";
    std::string alpn = "00";
    if (const Bytes* a = p.ext(0x0010)) {
        Reader r(*a);
        Reader l(r.vec(2));
        View first = l.vec(1);
        alpn = {static_cast<char>(first.front()), static_cast<char>(first.back())};
    }
    if (const Bytes* s = p.ext(0x000d))
        for (uint16_t v : u16s(*s, 2))
            if (!isGrease(v)) sigs.push_back(hex4(v));
    char a[16];
    std::snprintf(a, sizeof a, "t%s%c%02zu%02zu", version.c_str(), p.ext(0x0000) ? 'd' : 'i',
                  std::min<size_t>(ciphers.size(), 99), std::min<size_t>(extCount, 99));
    std::sort(ciphers.begin(), ciphers.end());
    std::sort(exts.begin(), exts.end());
    std::string c = join(exts, ",");
    if (!sigs.empty()) c += "_" + join(sigs, ",");
    return std::string(a) + alpn + "_" + hashHex(EVP_sha256(), join(ciphers, ","), 12) + "_" +
           hashHex(EVP_sha256(), c, 12);
}

std::string ja3(const Parsed& p) {
    auto dec = [](const std::vector<uint16_t>& v) {
        std::vector<std::string> out;
        for (uint16_t x : v)
            if (!isGrease(x)) out.push_back(std::to_string(x));
        return join(out, "-");
    };
    std::vector<uint16_t> types;
    for (const auto& [t, b] : p.exts) types.push_back(t);
    std::string formats;
    if (const Bytes* f = p.ext(0x000b)) {
        std::vector<std::string> v;
        for (size_t i = 1; i < f->size(); ++i) v.push_back(std::to_string((*f)[i]));
        formats = join(v, "-");
    }
    std::string s = std::to_string(p.legacy) + "," + dec(p.ciphers) + "," + dec(types) + "," +
                    dec(p.ext(0x000a) ? u16s(*p.ext(0x000a), 2) : std::vector<uint16_t>{}) + "," +
                    formats;
    return hashHex(EVP_md5(), s, 32);
}

// GREASE values in a body become 0x0a0a, so bodies compare across connections.
Bytes ungreased(Bytes b) {
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == b[i + 1] && (b[i] & 0x0f) == 0x0a) b[i] = b[i + 1] = 0x0a;
    return b;
}

// Key share groups and lengths, GREASE as 0x0a0a.
std::vector<std::pair<uint16_t, size_t>> shares(const Bytes& body) {
    Reader r(body);
    Reader l(r.vec(2));
    std::vector<std::pair<uint16_t, size_t>> out;
    while (!l.empty()) {
        uint16_t g = l.u16();
        out.emplace_back(isGrease(g) ? kGrease : g, l.vec(2).size());
    }
    return out;
}

Bytes capture(const std::string& name) {
    std::ifstream f(std::string(OVRIN_SOURCE_DIR) + "/src/tls/testdata/" + name + ".hex");
    std::string hex;
    f >> hex;
    auto b = base::hexDecode(hex);
    EXPECT_TRUE(b) << name;
    return b ? *b : Bytes{};
}

Bytes ours(const std::string& fingerprint, const std::string& sni) {
    auto spec = helloFor(fingerprint);
    HelloState st = newHelloState(*spec);
    for (uint16_t g : spec->KeyShares)
        if (g != kGrease) st.Shares.push_back(*makeShare(g));
    return buildHello(*spec, st, sni, spec->ALPN);
}

// Everything but the random parts must match the browser's: each
// extension's body (GREASE aside), the key share groups and sizes, and the
// ECH GREASE header.
void expectSameShape(const Parsed& want, const Parsed& got) {
    std::map<uint16_t, Bytes> w, g;
    for (const auto& [t, b] : want.exts) w[isGrease(t) ? kGrease : t] = b;
    for (const auto& [t, b] : got.exts) g[isGrease(t) ? kGrease : t] = b;
    ASSERT_EQ(w.size(), g.size());
    for (const auto& [t, body] : w) {
        SCOPED_TRACE("extension " + hex4(t));
        ASSERT_TRUE(g.contains(t));
        if (t == 0x0033) {
            EXPECT_EQ(shares(body), shares(g[t]));
        } else if (t == 0xfe0d) {
            EXPECT_EQ(Bytes(body.begin(), body.begin() + 3), Bytes(g[t].begin(), g[t].begin() + 3));
            EXPECT_EQ(Bytes(body.begin() + 6, body.begin() + 8),
                      Bytes(g[t].begin() + 6, g[t].begin() + 8));
        } else {
            EXPECT_EQ(ungreased(body), ungreased(g[t]));
        }
    }
    std::vector<uint16_t> wc, gc;
    for (uint16_t c : want.ciphers) wc.push_back(isGrease(c) ? kGrease : c);
    for (uint16_t c : got.ciphers) gc.push_back(isGrease(c) ? kGrease : c);
    EXPECT_EQ(wc, gc);
}

}  // namespace

TEST(Fingerprint, FirefoxMatchesCaptures) {
    for (auto [file, sni] : {std::pair{"firefox153_0", "localhost"},
                             {"firefox153_1", "localhost"},
                             {"firefox153_longname", "averyveryverylongsubdomainname.localhost"}}) {
        SCOPED_TRACE(file);
        Parsed want = parse(capture(file));
        Parsed got = parse(ours("firefox", sni));
        EXPECT_EQ(ja4(got), ja4(want));
        EXPECT_EQ(ja3(got), ja3(want));
        // Firefox's order is fixed: the types line up one for one.
        ASSERT_EQ(got.exts.size(), want.exts.size());
        for (size_t i = 0; i < got.exts.size(); ++i)
            EXPECT_EQ(got.exts[i].first, want.exts[i].first);
        expectSameShape(want, got);
    }
}

TEST(Fingerprint, ChromeMatchesCapturesAndShuffles) {
    std::set<std::string> captureJa3;
    for (int i = 0; i < 4; ++i) {
        std::string file = "chrome156_" + std::to_string(i);
        SCOPED_TRACE(file);
        Parsed want = parse(capture(file));
        captureJa3.insert(ja3(want));
        Parsed got = parse(ours("chrome", "localhost"));
        EXPECT_EQ(ja4(got), ja4(want));
        expectSameShape(want, got);
        // GREASE first and last, as the browser sends it.
        EXPECT_TRUE(isGrease(got.exts.front().first));
        EXPECT_TRUE(isGrease(got.exts.back().first));
        EXPECT_EQ(got.exts.back().second, Bytes{0});
    }
    // The browser's JA3 changes between connections, and so does ours.
    EXPECT_EQ(captureJa3.size(), 4u);
    std::set<std::string> orders, ja3s;
    std::set<size_t> firstMoved;
    for (int i = 0; i < 30; ++i) {
        Parsed p = parse(ours("chrome", "localhost"));
        ja3s.insert(ja3(p));
        std::string order;
        for (const auto& [t, b] : p.exts) order += hex4(isGrease(t) ? kGrease : t);
        orders.insert(order);
        firstMoved.insert(p.exts[1].first);
    }
    EXPECT_GT(orders.size(), 25u);
    EXPECT_GT(ja3s.size(), 25u);
    // Any extension may come first: not just a rotation of a fixed list.
    EXPECT_GT(firstMoved.size(), 8u);
}

TEST(Fingerprint, EveryUsableNameBuildsAHelloWithAnX25519Share) {
    for (std::string name :
         {"chrome", "firefox", "safari", "ios", "android", "edge", "qq", "random", "randomized",
          "randomizednoalpn", "hellorandomized", "hellorandomizedalpn", "hellorandomizednoalpn"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(knownFingerprint(name));
        Parsed p = parse(ours(name, "example.com"));
        ASSERT_NE(p.ext(0x0033), nullptr);
        auto s = shares(*p.ext(0x0033));
        EXPECT_TRUE(std::any_of(s.begin(), s.end(), [](auto& x) {
            return (x.first == kX25519 && x.second == 32) ||
                   (x.first == kX25519MlKem768 && x.second == 1216);
        }));
        bool alpn = p.ext(0x0010) != nullptr;
        if (name.ends_with("noalpn")) {
            EXPECT_FALSE(alpn);
        } else if (name.ends_with("alpn")) {
            EXPECT_TRUE(alpn);
        }
    }
    EXPECT_FALSE(knownFingerprint("hellogolang"));
    EXPECT_FALSE(knownFingerprint("unsafe"));
}

TEST(Fingerprint, NoSniForAnAddressAndBoringSslPadding) {
    Parsed p = parse(ours("chrome", "192.0.2.1"));
    EXPECT_EQ(p.ext(0x0000), nullptr);
    // QQ's hello (no hybrid share, no ECH GREASE) lands in 256..511 bytes and
    // is padded to 512 as BoringSSL does.
    Bytes qq = ours("qq", "example.com");
    EXPECT_EQ(qq.size(), 512u);
    EXPECT_NE(parse(qq).ext(0x0015), nullptr);
}

TEST(Fingerprint, ChromeAnswersARetryAsTheBrowserDoes) {
    // Captured: chromium's two hellos to a server that asked for P-384. The
    // second keeps the order, the GREASE values and the ECH GREASE body of
    // the first and carries one share, of the group asked for.
    auto sameButShares = [](const Parsed& first, const Parsed& second) {
        ASSERT_EQ(first.exts.size(), second.exts.size());
        for (size_t i = 0; i < first.exts.size(); ++i) {
            EXPECT_EQ(first.exts[i].first, second.exts[i].first);
            if (first.exts[i].first != 0x0033) {
                EXPECT_EQ(first.exts[i].second, second.exts[i].second);
            }
        }
        EXPECT_EQ(first.ciphers, second.ciphers);
        EXPECT_EQ(shares(*second.ext(0x0033)),
                  (std::vector<std::pair<uint16_t, size_t>>{{kSecp384r1, 97}}));
    };
    sameButShares(parse(capture("chrome156_retry_first")),
                  parse(capture("chrome156_retry_second")));

    auto spec = helloFor("chrome");
    HelloState st = newHelloState(*spec);
    for (uint16_t g : spec->KeyShares)
        if (g != kGrease) st.Shares.push_back(*makeShare(g));
    Bytes first = buildHello(*spec, st, "localhost", spec->ALPN);
    st.Retry = true;
    st.Shares = {*makeShare(kSecp384r1)};
    Bytes second = buildHello(*spec, st, "localhost", spec->ALPN);
    sameButShares(parse(first), parse(second));
}
