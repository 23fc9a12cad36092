// The backend client: the request pipeline with authorisation, device facts,
// token refresh and what the engine learns from answers; sign-in and device
// registration; the device key, the latency probe and the link allow-list.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/patterns.hpp"
#include "desktop/engine.hpp"
#include "net/conn.hpp"
#include "net/header.hpp"

namespace ovrin::desktop {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// RE2 matches in linear time: a path of any length from the page is safe.
const RE2& apiPath() {
    // FullMatch ties the pattern to the whole string. Dots and percent signs are accepted only
    // after the question mark, so a path with ".." or "%2F" before the query does not match.
    static const RE2 re("/v1/[A-Za-z0-9/_-]+(\\?[A-Za-z0-9=&_%.-]*)?");
    return re;
}
const RE2& swapPath() {
    static const RE2 re("/v1/me/devices/[A-Za-z0-9_-]+/swap");
    return re;
}
const RE2& tokenPath() {
    // The group captures the device id, which take() compares with the stored one.
    static const RE2 re("/v1/me/devices/([A-Za-z0-9_-]+)/connect-token");
    return re;
}

bool matches(std::string_view s, const RE2& re) {
    return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool isSignIn(std::string_view method, std::string_view path) {
    return method == "POST" && (path == "/v1/auth/otp/verify" || path == "/v1/auth/password");
}
bool isRegister(std::string_view method, std::string_view path) {
    return method == "POST" && (path == "/v1/me/devices" || matches(path, swapPath()));
}
bool isConnect(std::string_view method, std::string_view path) {
    return method == "POST" && path == "/v1/connect";
}

// The object's members except `drop`, with `add` after them, as compact JSON.
std::string rewrite(const json::Value& obj, const std::vector<std::string>& drop,
                    const std::vector<std::pair<std::string, std::string>>& add) {
    json::Writer w;
    w.beginObject();
    for (const auto& [k, v] : obj.members()) {
        bool skip = std::find(drop.begin(), drop.end(), k) != drop.end();
        // A member named in add is dropped from the original too, so the engine's value wins and
        // the key appears once: {"platform":"x","a":1} with platform added as "linux" becomes
        // {"a":1,"platform":"linux"}. The values in add are written raw, so callers must pass
        // finished JSON.
        for (const auto& a : add) skip = skip || a.first == k;
        if (!skip) w.key(k).raw(v.raw());
    }
    for (const auto& [k, raw] : add) w.key(k).raw(raw);
    w.endObject();
    return w.take();
}

std::optional<int64_t> headerInt(const net::Header& h, std::string_view name) {
    auto v = net::headerValue(h, name);
    // Eighteen digits are at most 999999999999999999, which fits in int64_t, so stoll below cannot
    // throw. An absent header and an empty one both give nullopt.
    if (v.empty() || v.size() > 18) return std::nullopt;
    for (char c : v)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoll(v);
}

}  // namespace

// Accepts both forms of Retry-After, a count of seconds or an HTTP date, and gives seconds from
// now. Text that is neither yields nullopt.
std::optional<int64_t> retryAfter(std::string_view value, base::Time now) {
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // The cap keeps stoll within range; a longer count is treated as no value.
        if (value.size() > 12) return std::nullopt;
        return std::stoll(std::string(value));
    }
    auto t = base::parseHTTPDate(value);
    if (!t) return std::nullopt;
    // The added second, followed by floor, keeps the wait from ending before the date: 29.4
    // seconds ahead becomes 30, and exactly 30 becomes 31. A date 5 seconds past gives -4 and is
    // returned as 0.
    double secs = std::chrono::duration<double>(*t - now).count() + 1;
    if (secs < 0) return 0;
    return static_cast<int64_t>(std::floor(secs));
}

std::string Engine::userAgent() const {
    std::string os = Platform;
    os[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(os[0])));
    return "OVRIN VPN/" + Version + " (" + os + ")";
}

// ---- API -----------------------------------------------------------------------------

base::Result<APIAnswer> Engine::API(const base::Context& ctx, const APIRequest& req) {
    // The method list and the path pattern limit what a caller may reach. Refresh paths are
    // refused because refresh() handles the token exchange itself, under its own lock.
    static const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(methods.begin(), methods.end(), req.Method) == methods.end() ||
        !matches(req.Path, apiPath()) || req.Path.starts_with("/v1/auth/refresh"))
        return std::unexpected(kNotAllowed);
    auto body = fill(req.Method, req.Path, req.Body);
    if (!body) return std::unexpected(body.error());
    std::map<std::string, std::string> extra;
    uint64_t ep;
    {
        // The epoch is read before the request goes out, so take() can tell whether the session
        // changed while the answer was on its way. The lock ends before the network call.
        base::Lock l(mu);
        if (req.Conditional) {
            auto it = store.p.ETags.find(req.Path);
            if (it != store.p.ETags.end()) extra["If-None-Match"] = it->second;
        }
        ep = backend.epoch;
    }
    auto resp = request(ctx, req.Method, req.Path, req.Auth.value_or(true), extra, *body);
    if (!resp) return std::unexpected(resp.error());
    APIAnswer a;
    a.Status = resp->Status;
    a.Body = resp->Body;
    a.RetryAfter = retryAfter(net::headerValue(resp->Header, "Retry-After"), Now());
    // Anything outside 2xx goes back with its body untouched and teaches the engine nothing. A 304
    // to a conditional request ends here too, leaving the stored ETag as it was.
    if (resp->Status < 200 || resp->Status > 299) return a;
    if (auto tag = net::headerValue(resp->Header, "ETag"); !tag.empty()) {
        base::Lock l(mu);
        // The key is the full path with its query, so each query variant has its own tag.
        store.p.ETags[req.Path] = tag;
    }
    auto taken = take(std::move(a.Body), ep, req.Method, req.Path);
    if (!taken) return std::unexpected(taken.error());
    a.Body = std::move(*taken);
    return a;
}

// Builds the body that is really sent. Sign-in, registration and connect get facts the engine
// knows, overriding members of the same name from the caller; other calls keep their body as
// given.
base::Result<std::string> Engine::fill(std::string_view method, std::string_view path,
                                       std::string_view body) {
    std::string b(body);
    // An empty body and a literal null are the same here: GET and DELETE then send nothing, while
    // other methods send an empty object that members can be added to.
    if (b.empty() || b == "null") {
        if (method == "GET" || method == "DELETE") return std::string();
        b = "{}";
    }
    std::vector<std::pair<std::string, std::string>> add;
    const std::string& platform = Platform;
    if (isSignIn(method, path)) {
        add = {{"platform", json::quote(platform)}, {"appVersion", json::quote(Version)}};
    } else if (isRegister(method, path)) {
        // publicKey() takes mu itself and may create the key, so it runs before the lock below.
        auto key = publicKey();
        if (!key) return std::unexpected(key.error());
        auto d = Host->Device();
        std::string inst;
        {
            base::Lock l(mu);
            inst = store.p.InstallationID;
        }
        add = {{"platform", json::quote(platform)},    {"appVersion", json::quote(Version)},
               {"installationId", json::quote(inst)},  {"wgPublicKey", json::quote(*key)},
               {"name", json::quote(d.Name)},          {"model", json::quote(d.Model)},
               {"osVersion", json::quote(d.OSVersion)}};
    } else if (isConnect(method, path)) {
        base::Lock l(mu);
        add = {{"deviceId", json::quote(store.s.DeviceID)}};
        // With "ZZ" stored, no country is added, and a countryCode supplied by the caller stays in
        // the body.
        if (store.p.Country != "ZZ") add.push_back({"countryCode", json::quote(store.p.Country)});
    } else {
        // Other paths return before parsing, so their bodies need not be objects.
        return b;
    }
    auto v = json::parse(b);
    if (!v) return std::unexpected(v.error());
    if (!v->isObject()) return std::unexpected(json::decodeError("body: want an object"));
    return rewrite(*v, {}, add);
}

// Stores the credentials found in a successful answer and returns the body with them removed. ep
// is the epoch read before the request; if it has moved on, the answer belongs to an ended session
// and is refused with kSignedOut.
base::Result<std::string> Engine::take(std::string body, uint64_t ep, std::string_view method,
                                       std::string_view path) {
    std::string tokenDevice;
    bool tok = method == "POST" && RE2::FullMatch(re2::StringPiece(path.data(), path.size()),
                                                  tokenPath(), &tokenDevice);
    if (!isSignIn(method, path) && !isRegister(method, path) && !tok && !isConnect(method, path))
        return body;
    {
        base::Lock l(mu);
        // This early check is repeated under the lock of each store below, because a sign-out can
        // happen while the body is being parsed.
        if (backend.epoch != ep) return std::unexpected(kSignedOut);
    }
    auto v = json::parse(body);
    if (isSignIn(method, path)) {
        std::string access, refreshTok;
        if (v && v->isObject())
            json::Reader(*v).get("accessToken", access).get("refreshToken", refreshTok);
        // A body that failed to parse or is no object leaves both strings empty, so it ends here
        // as well, and the rewrite below has an object to work on. Nothing is stored unless both
        // tokens came.
        if (access.empty() || refreshTok.empty()) return std::unexpected(kNoTokens);
        {
            base::Lock l(mu);
            if (backend.epoch != ep) return std::unexpected(kSignedOut);
            store.s.Access = access;
            store.s.Refresh = refreshTok;
        }
        auto rest = rewrite(*v, {"accessToken", "refreshToken"}, {});
        info();
        persist();
        return rest;
    }
    if (isRegister(method, path)) {
        if (!v) return std::unexpected(v.error());
        if (!v->isObject()) return std::unexpected(json::decodeError("answer: want an object"));
        std::string id, ct;
        json::Reader(*v).get("id", id).get("connectToken", ct);
        {
            base::Lock l(mu);
            if (backend.epoch != ep) return std::unexpected(kSignedOut);
            store.s.DeviceID = id;
            store.s.ConnectToken = ct;
        }
        // pushAccount() takes mu, so it runs after the block above has released it. A tunnel that
        // is up gets the new device id and token this way.
        pushAccount();
        auto rest = rewrite(*v, {"connectToken"}, {});
        info();
        persist();
        return rest;
    }
    if (tok) {
        std::string ct;
        if (v && v->isObject()) json::Reader(*v).get("connectToken", ct);
        {
            base::Lock l(mu);
            if (backend.epoch != ep) return std::unexpected(kSignedOut);
            // The token may have been requested for another device of the account. It is then
            // dropped, and the caller gets the same empty object either way.
            if (tokenDevice == store.s.DeviceID) store.s.ConnectToken = ct;
        }
        pushAccount();
        info();
        persist();
        return std::string("{}");
    }
    // "/v1/connect"
    auto r = connect::ParseConnect(body);
    if (!r) return std::unexpected(r.error());
    {
        base::Lock l(mu);
        if (backend.epoch != ep) return std::unexpected(kSignedOut);
    }
    // keep() is given the full answer, before the rewrite below cuts the engine settings out of
    // the caller's copy.
    keep(body, *r);
    std::string out;
    // Of the WireGuard settings the caller sees just the address: a wireguard object with address,
    // endpoint and dns comes back holding address alone. When wireguard is absent or null, the
    // member is left out altogether.
    if (const auto* wg = v->find("wireguard"); wg && !wg->isNull()) {
        std::string address;
        if (wg->isObject())
            if (const auto* a = wg->find("address")) address = std::string(a->raw());
        json::Writer w;
        w.beginObject();
        if (!address.empty()) w.key("address").raw(address);
        w.endObject();
        out = rewrite(*v, {"tovo", "tovoXhttp"}, {{"wireguard", w.take()}});
    } else {
        out = rewrite(*v, {"wireguard", "tovo", "tovoXhttp"}, {});
    }
    persist();
    return out;
}

// ---- request pipeline -------------------------------------------------------------------

base::Result<hosts::Response> Engine::request(const base::Context& ctx, std::string_view method,
                                              std::string_view path, bool auth,
                                              std::map<std::string, std::string> extra,
                                              std::string_view body) {
    // Connect is allowed 12 seconds per send and other paths 10. The limit applies to each round
    // of the loop, not to the whole call.
    auto timeout = path == "/v1/connect" ? base::Duration(12s) : base::Duration(10s);
    bool retried = false;
    for (;;) {
        // Headers are rebuilt from extra in each round, so the retry after a refresh carries the
        // new token.
        auto headers = extra;
        headers["User-Agent"] = userAgent();
        if (auto b = buildNumber(Version); b > 0)
            headers["X-Ovrin-App"] = Platform + "/" + Version + "/" + std::to_string(b);
        if (!body.empty()) headers["Content-Type"] = "application/json";
        std::string sent;
        if (auth) {
            // The token is copied into sent because refresh() needs to know which one was refused,
            // and store.s.Access may change meanwhile.
            base::Lock l(mu);
            sent = store.s.Access;
        }
        if (!sent.empty()) headers["Authorization"] = "Bearer " + sent;
        auto resp = send(ctx, method, path, body, headers, timeout, nullptr);
        if (!resp) return resp;
        if (resp->OK()) return resp;
        auto code = errorCode(resp->Body);
        // For a blocked account the local data is handled first, then the tunnel process is told
        // to stop with Hold set. The caller still receives the original answer.
        if (code == "ACCOUNT_BLOCKED") {
            forget();
            ipc::Request stop;
            stop.Op = "stop";
            stop.Hold = true;
            if (auto a = pipe(stop)) apply(*a);
            return resp;
        }
        if (code == "SESSION_REVOKED") {
            revoked();
            return resp;
        }
        // One refresh and one repeat at most: a second UNAUTHENTICATED finds retried set and is
        // returned as it is. A call sent without a token does not refresh.
        if (code == "UNAUTHENTICATED" && !sent.empty() && !retried) {
            retried = true;
            if (auto st = refresh(ctx, sent); !st) return std::unexpected(st.error());
            continue;
        }
        return resp;
    }
}

base::Result<hosts::Response> Engine::send(const base::Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view body,
                                           std::map<std::string, std::string> headers,
                                           base::Duration timeout, hosts::Sink sink) {
    bool direct;
    {
        base::Lock l(mu);
        // Sampled before sending and checked again in note(), so the country and network headers
        // are believed only when the tunnel was down at both ends of the exchange. An unknown
        // state counts as not direct.
        direct = tunnel.known && tunnel.state.Status == "disconnected";
    }
    auto a = reachWith(ctx, Send, method, path, body, std::move(headers), timeout, std::move(sink));
    if (!a) return std::unexpected(a.error());
    if (a->Resp.OK()) note(a->Resp, a->Host, direct);
    return std::move(a->Resp);
}

base::Result<hosts::Answer> Engine::reachWith(const base::Context& ctx, const hosts::Sender& sender,
                                              std::string_view method, std::string_view path,
                                              std::string_view body,
                                              std::map<std::string, std::string> headers,
                                              base::Duration timeout, hosts::Sink sink) {
    if (!sender) return std::unexpected(base::Error("no sender"));
    std::vector<std::string> order;
    std::optional<hosts::Pinned> pinned;
    {
        base::Lock l(mu);
        order = hosts::Order(store.p.Hosts, Now());
        // Remembered addresses are handed on only while the tunnel state says traffic is blocked.
        if (tunnel.state.Blocked) pinned = store.p.Addresses;
    }
    if (!Override.empty()) {
        // The override is removed from its old place before going to the front, so it is not tried
        // twice.
        order.erase(std::remove_if(order.begin(), order.end(),
                                   [&](const std::string& h) { return h == Override; }),
                    order.end());
        order.insert(order.begin(), Override);
    }
    hosts::Request req;
    req.Method = std::string(method);
    req.Path = std::string(path);
    req.Body = std::string(body);
    req.Header = std::move(headers);
    req.Timeout = timeout;
    req.Sink = std::move(sink);
    auto a = hosts::Do(ctx, order, pinned, true, sender, req);
    // Only GET gets the second pass, since repeating it is harmless by HTTP's rules, whereas a
    // POST may have taken effect although its answer was lost. A finished context skips it.
    if (!a && method == "GET" && !ctx.done()) a = hosts::Do(ctx, order, pinned, false, sender, req);
    if (!a) return a;
    if (!a->Resp.Addr.empty()) {
        bool fresh = false;
        {
            base::Lock l(mu);
            // Only the first address learned for a host is saved at once. A changed one is updated
            // in memory and reaches disk with a later save.
            fresh = !store.p.Addresses.contains(a->Host);
            store.p.Addresses[a->Host] = a->Resp.Addr;
        }
        if (fresh) persist();
    }
    return a;
}

// Learns from the headers of a successful answer and starts background work that has come due.
// Timestamps and flags are set under mu before each spawn, so the next answer does not start the
// same job again.
void Engine::note(const hosts::Response& resp, const std::string& host, bool direct) {
    auto iface = Host->Interface();
    bool doSave = false;
    {
        base::Lock l(mu);
        auto now = Now();
        store.p.Hosts.LastGood = host;
        store.p.Hosts.LastGoodAt = now;
        auto date = base::parseHTTPDate(net::headerValue(resp.Header, "Date"));
        // The server's clock is preferred; the local time stands in when the Date header is
        // missing or malformed.
        store.p.LastSyncAt = date ? *date : now;
        if (direct && tunnel.known && tunnel.state.Status == "disconnected") {
            auto c = net::headerValue(resp.Header, "X-Client-Country");
            std::transform(c.begin(), c.end(), c.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
            if (base::patterns::country(c)) store.p.Country = c;
            auto n = net::headerValue(resp.Header, "X-Client-Network");
            if (base::patterns::networkLabel(n)) store.p.Networks[iface.Type] = n;
        }
        // The stored version only rises, so an answer with a lower number does not undo it.
        if (auto u = headerInt(resp.Header, "X-App-Update-Version"); u && *u > store.p.UpdateSeen)
            store.p.UpdateSeen = *u;
        if (auto hv = headerInt(resp.Header, "X-Api-Hosts-Version")) {
            if (hosts::Due(*hv, store.p.HostsTried, store.p.HostsFetchedAt, now,
                           store.p.Hosts.List)) {
                store.p.HostsTried = *hv;
                store.p.HostsFetchedAt = now;
                spawn([this] { fetchHosts(); });
            }
        }
        auto pending = connect::PruneReports(store.p.Reports, now);
        store.p.Reports = pending;
        // Reports go out when some are left after pruning, an access token exists, no batch is
        // being sent and the last one started at least 60 seconds ago. The task gets its own copy
        // of the list.
        if (!pending.empty() && !store.s.Access.empty() && !backend.sending &&
            now - backend.reports >= std::chrono::seconds(60)) {
            backend.reports = now;
            backend.sending = true;
            spawn([this, pending] { sendReports(pending); });
        }
        if (now - store.p.RoutesAt >= std::chrono::hours(24)) {
            store.p.RoutesAt = now;
            spawn([this] { fetchRoutes(); });
        }
        // Learned facts are saved at most once a minute from here. The save itself waits for
        // doSave below, after mu is released.
        if (now - backend.saved >= std::chrono::seconds(60)) {
            backend.saved = now;
            doSave = true;
        }
    }
    if (doSave) persist();
    info();
}

// Exchanges the refresh token for a new pair, one caller at a time. failed is the access token
// that was refused. Success means a token other than failed is now stored. Lock order is
// refreshMu, then mu.
base::Status Engine::refresh(const base::Context& ctx, const std::string& failed) {
    base::Lock rl(refreshMu);
    std::string access, refreshTok;
    uint64_t ep;
    {
        base::Lock l(mu);
        access = store.s.Access;
        refreshTok = store.s.Refresh;
        ep = backend.epoch;
    }
    if (access.empty()) return std::unexpected(kSignedOut);
    // Another caller has already refreshed. If two requests fail with token A, the first swaps it
    // for B; the second then gets the lock, reads B and returns without spending the new refresh
    // token.
    if (access != failed) return {};
    if (refreshTok.empty()) {
        revoked();
        return base::fail("no refresh token");
    }
    json::Writer w;
    w.beginObject().member("refreshToken", refreshTok).endObject();
    auto body = w.take();
    auto first = base::SteadyClock::now();
    base::Result<hosts::Response> resp = std::unexpected(base::Error("no attempt"));
    // Up to three attempts, repeated only when no answer came; any HTTP status ends the loop.
    // RefreshGiveUp counts from the first attempt and is checked before a new one starts, so a
    // running attempt may outlast it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            if (ctx.waitFor(Timing.RefreshRetryGap)) break;
            if (base::SteadyClock::now() - first >= Timing.RefreshGiveUp) break;
        }
        // send() is used rather than request(), whose handling of UNAUTHENTICATED would call back
        // into refresh() while refreshMu is held.
        resp = send(ctx, "POST", "/v1/auth/refresh", body, {{"Content-Type", "application/json"}},
                    10s, nullptr);
        if (resp) break;
        if (ctx.done()) break;
    }
    if (!resp) return std::unexpected(resp.error());
    if (resp->Status == 200) {
        std::string na, nr;
        if (auto v = json::parse(resp->Body); v && v->isObject())
            json::Reader(*v).get("accessToken", na).get("refreshToken", nr);
        if (na.empty() || nr.empty()) return base::fail("refresh answer");
        {
            base::Lock l(mu);
            // After a sign-out during the exchange the new tokens are discarded; storing them
            // would bring the ended session back.
            if (backend.epoch != ep) return std::unexpected(kSignedOut);
            store.s.Access = na;
            store.s.Refresh = nr;
        }
        // The old refresh token is spent: the new one is kept in memory and
        // saved again by the loop until it lands, and the call goes on with it.
        persist();
        return {};
    }
    auto code = errorCode(resp->Body);
    // Only these two codes end the session. Other refusals, such as a server error, keep the
    // tokens so that a later call can try again.
    if (code == "SESSION_REVOKED" || code == "UNAUTHENTICATED") revoked();
    return base::fail("refresh refused");
}

void Engine::revoked() {
    bool had;
    {
        base::Lock l(mu);
        // Read before signOut(), so the event is sent only if there was still a session to lose.
        had = !store.s.Access.empty() || !store.s.Refresh.empty();
    }
    (void)signOut(false, true);
    if (had) Host->Emit("revoked", "");
}

// ---- device key ---------------------------------------------------------------------------

base::Status Engine::NewKey() {
    auto k = base::randomBytes(32);
    // The usual clamping, so the key reads the same to every WireGuard tool.
    k[0] &= 248;
    // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
    k[31] = (k[31] & 127) | 64;
    {
        base::Lock l(mu);
        store.s.WGKey = std::move(k);
    }
    return save();
}

// Derives the X25519 public key from the stored private key on each call, creating the private key
// first if none of the right length exists.
base::Result<std::string> Engine::publicKey() {
    std::vector<uint8_t> priv;
    {
        base::Lock l(mu);
        priv = store.s.WGKey;
    }
    if (priv.size() != 32) {
        if (auto st = NewKey(); !st) return std::unexpected(st.error());
        base::Lock l(mu);
        priv = store.s.WGKey;
    }
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    if (!key) return base::fail("device key unusable");
    uint8_t pub[32];
    size_t n = sizeof pub;
    // n goes in as the buffer size and comes back as the length written. The key object is freed
    // before the result is checked, so both outcomes release it.
    int ok = EVP_PKEY_get_raw_public_key(key, pub, &n);
    EVP_PKEY_free(key);
    if (ok != 1 || n != 32) return base::fail("device key unusable");
    return base::base64Encode(std::span<const uint8_t>(pub, 32));
}

void Engine::pushAccount() {
    ipc::Request req;
    {
        base::Lock l(mu);
        // Nothing is sent unless the account is complete and the tunnel is not disconnected. The
        // request is filled under mu and sent after the lock is gone.
        if (store.s.DeviceID.empty() || store.s.ConnectToken.empty() ||
            store.s.WGKey.size() != 32 || tunnel.state.Status == "disconnected")
            return;
        req.Op = "update";
        req.Update = ipc::Update{};
        req.Update->Account = ipc::Account{store.s.DeviceID, store.s.ConnectToken, store.s.WGKey};
    }
    (void)pipe(req);
}

// ---- probe and links ------------------------------------------------------------------------

std::optional<double> Engine::Probe(const base::Context& ctx, std::string_view host, int port) {
    if (!base::patterns::hostName(host) || port < 1 || port > 65535) return std::nullopt;
    std::vector<double> times;
    std::string h(host);
    net::Dialer dialer;
    for (int i = 0; i < 3 && !ctx.done(); ++i) {
        // The 2 s cover the name lookup as well as the connection.
        auto [attempt, cancel] = base::Context::withTimeout(ctx, 2s);
        auto start = base::SteadyClock::now();
        auto conn = dialer.dial(attempt, h, static_cast<uint16_t>(port));
        cancel();
        // A failed attempt adds no time, so the result rests on the connections that succeeded;
        // with none, it is nullopt.
        if (!conn) continue;
        (*conn)->close();
        times.push_back(
            std::chrono::duration<double, std::milli>(base::SteadyClock::now() - start).count());
    }
    if (times.empty()) return std::nullopt;
    std::sort(times.begin(), times.end());
    // The middle of the sorted times, so one slow attempt does not distort the result: 20, 35 and
    // 90 give 35. With two times the index is 1, which picks the slower.
    return times[times.size() / 2];
}

bool Engine::Allowed(std::string_view link) const {
    // Spaces, control characters and non-ASCII bytes are refused before the link is taken apart.
    for (unsigned char c : link)
        if (c <= 32 || c >= 127) return false;
    // The address must match exactly, so a mail link with a subject or other parameters is
    // refused.
    if (link.starts_with("mailto:")) return link.substr(7) == Deploy.SupportMail;
    if (!link.starts_with("https://")) return false;
    auto rest = link.substr(8);
    // The authority ends at the first slash, question mark or hash; without one, it is the whole
    // remainder.
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // Text before an @ is user information and the real host comes after it, so such a link could
    // show one host and open another.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    std::string hostPart(authority);
    if (auto colon = hostPart.rfind(':'); colon != std::string::npos) {
        // Port 443 is the https default and is cut off before the comparison; any other port, or a
        // colon with nothing after it, is refused.
        if (hostPart.substr(colon + 1) != "443") return false;
        hostPart.resize(colon);
    }
    // Host names ignore case but the comparison below does not, so entries in LinkHosts must be
    // lower case to match. Subdomains need entries of their own.
    std::transform(hostPart.begin(), hostPart.end(), hostPart.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(Deploy.LinkHosts.begin(), Deploy.LinkHosts.end(), hostPart) !=
           Deploy.LinkHosts.end();
}

}  // namespace ovrin::desktop
