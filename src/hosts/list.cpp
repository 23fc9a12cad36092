/*
 * Turns host-list records into JSON and back, and decides which list to believe, when to fetch one
 * and which hosts to try. An envelope's fields go through Verify, which checks the signature,
 * parses and applies Valid; Accept then compares the result with the list held, and Order turns
 * the kept State into a sequence of hosts. Due uses version numbers and ages to tell when a fetch
 * is worthwhile. Nothing is stored here: the caller passes in the state and the time, and must
 * save what it accepts.
 */
#include "hosts/list.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "base/encoding.hpp"
#include "base/patterns.hpp"

namespace ovrin::hosts {

using base::Error;
using base::Result;
using base::Time;
using namespace std::chrono_literals;
namespace json = base::json;

// ---- codecs ------------------------------------------------------------------

void encode(json::Writer& w, const List& l) {
    w.beginObject();
    w.member("v", l.V);
    w.member("issuedAt", base::formatRFC3339(l.IssuedAt));
    w.member("expiresAt", base::formatRFC3339(l.ExpiresAt));
    w.key("hosts").beginArray();
    // Each host is wrapped in an object because decodeHostEntry reads a "host" member and refuses
    // a bare string.
    for (const auto& h : l.Hosts) w.beginObject().member("host", h).endObject();
    w.endArray();
    w.endObject();
}

void encode(json::Writer& w, const Envelope& e) {
    w.beginObject()
        .member("payload", e.Payload)
        .member("signature", e.Signature)
        .member("keyId", e.KeyID)
        .endObject();
}

void encode(json::Writer& w, const State& s) {
    w.beginObject();
    if (s.List) {
        w.key("list");
        encode(w, *s.List);
    }
    // Leaving these out loses nothing: decodeState starts from a default State, so an absent
    // member reads back as empty or zero.
    if (!s.LastGood.empty()) w.member("lastGood", s.LastGood);
    if (!s.LastGoodAt.isZero()) w.member("lastGoodAt", base::formatRFC3339(s.LastGoodAt));
    w.endObject();
}

namespace {

// A null entry yields an empty string, not an error; Valid is what refuses such a host later.
Result<std::string> decodeHostEntry(const json::Value& v) {
    std::string host;
    json::Reader rd(v);
    rd.get("host", host);
    if (auto st = rd.status(); !st) return base::fail(st.error());
    return host;
}

// Parse errors and decode errors come back through the decoder's own Result type. The parsed value
// is destroyed on return, so a decoder must return data it owns, not views into the value.
template <typename F>
auto parseWith(std::string_view text, F&& decode) -> decltype(decode(std::declval<json::Value>())) {
    auto v = json::parse(text);
    if (!v) return base::fail(v.error());
    return decode(*v);
}

}  // namespace

// Checks the JSON types but not the content: an absent version stays 0, and an empty host list
// decodes. Callers that need a usable list must also call Valid.
Result<List> decodeList(const json::Value& v) {
    List l;
    json::Reader rd(v);
    rd.get("v", l.V).get("issuedAt", l.IssuedAt).get("expiresAt", l.ExpiresAt);
    rd.getList("hosts", l.Hosts, decodeHostEntry);
    if (auto st = rd.status(); !st) return base::fail(st.error());
    return l;
}

Result<Envelope> decodeEnvelope(const json::Value& v) {
    Envelope e;
    json::Reader rd(v);
    rd.get("payload", e.Payload).get("signature", e.Signature).get("keyId", e.KeyID);
    if (auto st = rd.status(); !st) return base::fail(st.error());
    return e;
}

Result<State> decodeState(const json::Value& v) {
    State s;
    json::Reader rd(v);
    // decodeList returns a plain List, so it is wrapped to fit the optional field. Its error is
    // passed on, so a broken list fails the whole state.
    rd.getWith("list", s.List, [](const json::Value& x) -> Result<std::optional<List>> {
        auto l = decodeList(x);
        if (!l) return base::fail(l.error());
        return std::optional<List>(std::move(*l));
    });
    rd.get("lastGood", s.LastGood).get("lastGoodAt", s.LastGoodAt);
    if (auto st = rd.status(); !st) return base::fail(st.error());
    return s;
}

Result<List> parseList(std::string_view text) {
    return parseWith(text, decodeList);
}
Result<Envelope> parseEnvelope(std::string_view text) {
    return parseWith(text, decodeEnvelope);
}
Result<State> parseState(std::string_view text) {
    return parseWith(text, decodeState);
}

// ---- checks and order --------------------------------------------------------

bool Valid(const List& l) {
    // The empty case needs its own test, since the loop below would accept a list without hosts.
    if (l.Hosts.empty() || l.Hosts.size() > kMaxHosts) return false;
    for (const auto& h : l.Hosts)
        if (!base::patterns::hostName(h)) return false;
    return true;
}

namespace {

// Strips every trailing "=" without counting them, so "cA" and "cA==" both reach the unpadded
// decoder as "cA".
std::string_view trimPadding(std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    return s;
}

// Any failure in OpenSSL, including a failed allocation, is reported as a bad signature. The
// unique_ptrs free the key and context on every return path.
bool ed25519Verify(std::span<const uint8_t> key, std::span<const uint8_t> sig,
                   std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest here.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // OpenSSL can return a negative value on error, so the result is compared with 1; used as a
    // bool, an error would count as a match.
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace

// The signature is checked over the undecoded text before the payload is decoded or parsed, so the
// JSON parser sees only signed content. Keep that order.
std::optional<List> Verify(std::string_view payload, std::string_view signature,
                           std::string_view keyID, const KeyTable& keys) {
    std::string keyText;
    // An unknown id leaves no key text and is turned away by the 32-byte check below, like a key
    // of the wrong length.
    if (auto it = keys.find(std::string(keyID)); it != keys.end()) keyText = it->second;
    auto key = base::base64Decode(keyText, base::Base64::UrlRaw);
    auto sig = base::base64Decode(trimPadding(signature), base::Base64::UrlRaw);
    if (!key || !sig || key->size() != 32) return std::nullopt;
    if (!ed25519Verify(*key, *sig, payload)) return std::nullopt;
    auto body = base::base64Decode(trimPadding(payload), base::Base64::UrlRaw);
    if (!body) return std::nullopt;
    auto list = parseList(base::asText(*body));
    if (!list || !Valid(*list)) return std::nullopt;
    return std::move(*list);
}

bool Accept(const std::optional<List>& incoming, const std::optional<List>& current, Time now) {
    if (!incoming || !incoming->ExpiresAt.after(now)) return false;
    if (!current) return true;
    // The issue time matters only between equal versions. An identical list is not accepted again,
    // as its issue time is not later.
    if (incoming->V != current->V) return incoming->V > current->V;
    return incoming->IssuedAt.after(current->IssuedAt);
}

bool Due(int64_t advertised, int64_t tried, Time fetchedAt, Time now,
         const std::optional<List>& current) {
    bool stale = now - fetchedAt >= 24h;
    // Holding no list counts as version 0, so an advertised 1 is newer and an advertised 0 gives
    // no reason to fetch.
    int64_t have = current ? current->V : 0;
    // A newer version is fetched at once if it was not tried yet, otherwise once 24h have passed
    // since the last fetch. This keeps a version that fails to verify from being fetched on every
    // call.
    if (have < advertised) return stale || advertised != tried;
    // With nothing newer advertised, a list within 30 days of expiry, or past it, is fetched again
    // at most once per 24h.
    return current && stale && current->ExpiresAt - now < std::chrono::hours(24 * 30);
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, whatever the locale: 'B' (66) becomes 'b' (98).
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> Order(const State& s, Time now) {
    auto d = deployment();
    return Order(s, now, d->Fallbacks);
}

std::vector<std::string> Order(const State& s, Time now, std::span<const std::string> fallbacks) {
    std::vector<std::string> out;
    // The first spelling added is kept, so LastGood "B.Example.com" suppresses a later
    // "b.example.com".
    auto add = [&](const std::string& h) {
        for (const auto& have : out)
            if (equalFold(have, h)) return;
        out.push_back(h);
    };
    // At exactly one hour LastGood loses its place in front, but it can still enter through the
    // list or the fallbacks.
    if (!s.LastGood.empty() && now - s.LastGoodAt < 1h) add(s.LastGood);
    if (s.List && s.List->ExpiresAt.after(now))
        for (const auto& h : s.List->Hosts) add(h);
    for (const auto& h : fallbacks) add(h);
    return out;
}

}  // namespace ovrin::hosts
