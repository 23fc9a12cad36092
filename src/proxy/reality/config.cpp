#include "proxy/reality/config.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/encoding.hpp"
#include "tls/hello.hpp"

namespace ovrin::proxy::reality {

using base::Result;

namespace {

// A missing member and one that is not a string both read as empty, so callers test only for
// emptiness; a number given as "shortId" counts as no id.
std::string text(const base::json::Value& obj, std::string_view name) {
    const auto* v = obj.find(name);
    return v && v->isString() ? v->str() : std::string();
}

bool nonEmptyList(const base::json::Value& obj, std::string_view name) {
    const auto* v = obj.find(name);
    return v && v->isArray() && !v->items().empty();
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one query name or value. nullopt marks a '%' without two hex digits after it: "%2F"
// gives "/", while "%2" and "%zz" fail.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The whole text has to be one decimal number: "12" gives 12, but "12ms", an empty text or a value
// too large for int64_t gives 0 and no error.
int64_t number(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

int64_t RandBetween(int64_t a, int64_t b) {
    int64_t lo = std::min(a, b), hi = std::max(a, b);
    uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span < 2) return lo;
    // The limit is a multiple of span, and draws from it upwards are repeated; keeping them would
    // favour the small remainders. With a span of 10, UINT64_MAX ends in 5, so the six highest
    // values are redrawn.
    uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    for (;;) {
        uint64_t v;
        base::randomFill(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
        if (v < limit) return static_cast<int64_t>(static_cast<uint64_t>(lo) + v % span);
    }
}

Result<Config> clientConfig(const base::json::Value& s) {
    Config c;
    c.Fingerprint = lower(text(s, "fingerprint"));
    if (c.Fingerprint == "unsafe" || c.Fingerprint == "hellogolang")
        return base::fail("invalid \"fingerprint\": " + c.Fingerprint);
    if (!c.Fingerprint.empty() && !tls::knownFingerprint(c.Fingerprint))
        return base::fail("unknown \"fingerprint\": " + c.Fingerprint);
    if (nonEmptyList(s, "serverNames"))
        return base::fail("non-empty \"serverNames\", please use \"serverName\" instead");

    std::string key = text(s, "password");
    if (key.empty()) key = text(s, "publicKey");
    if (key.empty()) return base::fail("empty \"password\"");
    auto pub = base::base64Decode(key, base::Base64::UrlRaw);
    if (!pub) return base::fail("invalid \"password\": " + key);
    c.PublicKey = std::move(*pub);

    if (nonEmptyList(s, "shortIds"))
        return base::fail("non-empty \"shortIds\", please use \"shortId\" instead");
    std::string sid = text(s, "shortId");
    if (sid.size() > 16) return base::fail("too long \"shortId\": " + sid);
    // An odd length or a non-hex character cannot be decoded.
    auto bytes = base::hexDecode(sid);
    if (!bytes) return base::fail("invalid \"shortId\": " + sid);
    std::copy(bytes->begin(), bytes->end(), c.ShortId.begin());

    if (std::string m = text(s, "mldsa65Verify"); !m.empty()) {
        auto v = base::base64Decode(m, base::Base64::UrlRaw);
        if (!v) return base::fail("invalid \"mldsa65Verify\": " + m);
        c.Mldsa65Verify = std::move(*v);
    }

    std::string spider = text(s, "spiderX");
    if (spider.empty()) spider = "/";
    if (spider[0] != '/') return base::fail("invalid \"spiderX\": " + spider);
    std::string path = spider, query, fragment;
    if (size_t h = path.find('#'); h != std::string::npos) {
        fragment = path.substr(h);
        path.resize(h);
    }
    if (size_t q = path.find('?'); q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    // The remaining query is written back sorted by name, as an encoder of
    // query values does.
    std::multimap<std::string, std::string> rest;
    constexpr std::string_view kRanges = "pctir";
    std::vector<std::pair<std::string, std::string>> params;
    size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        size_t amp = query.find('&', start);
        std::string_view part(query.data() + start,
                              (amp == std::string::npos ? query.size() : amp) - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            auto k = unescape(part.substr(0, eq));
            auto v = unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
            if (!k || !v) return base::fail("invalid \"spiderX\": " + spider);
            params.emplace_back(*k, *v);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    std::map<std::string, bool> seen;
    for (const auto& [k, v] : params) {
        size_t slot = kRanges.find(k.size() == 1 ? k[0] : '\0');
        if (k.size() != 1 || slot == std::string_view::npos) {
            rest.emplace(k, v);
            continue;
        }
        // The first value of a parameter counts, as a query lookup gives it.
        if (seen[k]) continue;
        seen[k] = true;
        size_t dash = v.find('-', 1);
        int64_t a = number(std::string_view(v).substr(0, dash));
        int64_t b = dash == std::string::npos ? a : number(std::string_view(v).substr(dash + 1));
        c.SpiderY[2 * slot] = std::clamp<int64_t>(a, 0, kSpiderYMax[slot]);
        c.SpiderY[2 * slot + 1] = std::clamp<int64_t>(b, 0, kSpiderYMax[slot]);
    }
    std::string encoded;
    for (const auto& [k, v] : rest)
        encoded += (encoded.empty() ? "" : "&") + escape(k) + "=" + escape(v);
    c.SpiderX = path + (encoded.empty() ? "" : "?" + encoded) + fragment;
    c.ServerName = text(s, "serverName");
    return c;
}

}  // namespace ovrin::proxy::reality
